/* An envelope reader written from the envelope's layout alone, on OpenSSL's
 * AES-256-GCM: "NVC1", 12-byte nonce, ciphertext, 16-byte tag; associated
 * data "nuvo application credential", a zero byte, the scope. */
#include "credential_reader.h"

#include <openssl/evp.h>
#include <string.h>

/* Returns 0 for a malformed envelope, a scope over 512 bytes or a failed tag check. */
int credentialReaderOpen(const unsigned char key[32], const char *scope, const unsigned char *envelope, size_t size,
                         unsigned char *plain, size_t *plainSize)
{
    static const char description[] = "nuvo application credential";
    /* sizeof counts the terminating zero, so the 27 letters and spaces take 28 bytes and the zero
       byte before the scope needs no step of its own. */
    unsigned char ad[sizeof description + 512];
    size_t scopeSize = strlen(scope);
    /* 32 is 4 + 12 + 16, an envelope with empty ciphertext; a smaller size would wrap the
       subtraction below. */
    if (size < 32 || memcmp(envelope, "NVC1", 4) != 0 || scopeSize > 512)
        return 0;
    memcpy(ad, description, sizeof description);
    memcpy(ad + sizeof description, scope, scopeSize);
    size_t cipherSize = size - 32;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    /* The nonce length is set before the key and nonce are loaded, and the update with a NULL
       output feeds the associated data, which must precede the ciphertext. */
    int n = 0, ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, NULL, NULL) &&
                     EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, NULL) &&
                     EVP_DecryptInit_ex(ctx, NULL, NULL, key, envelope + 4) &&
                     EVP_DecryptUpdate(ctx, NULL, &n, ad, (int)(sizeof description + scopeSize)) &&
                     EVP_DecryptUpdate(ctx, plain, &n, envelope + 16, (int)cipherSize) &&
                     EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, (void *)(envelope + 16 + cipherSize));
    int last = 0;
    /* Only this call compares the tag; until it succeeds, the bytes already in plain are
       unverified. */
    ok = ok && EVP_DecryptFinal_ex(ctx, plain + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    *plainSize = ok ? (size_t)n + (size_t)last : 0;
    return ok;
}
