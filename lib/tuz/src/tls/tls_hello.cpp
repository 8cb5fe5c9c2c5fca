/* ClientHello, ServerHello (and HelloRetryRequest, told apart by its fixed
 * random) and EncryptedExtensions bodies. Parsers check the fixed fields in
 * wire order, then the extension rules, and publish the view last; size
 * functions apply the same rules to a caller's view, and encoders size first,
 * refuse inputs that overlap the output, and only then write. */
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/hello_internal.h"

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::storeBe16;

namespace {

/* Appends a view at the cursor. */
uint8_t *put(uint8_t *at, xbytesview v)
{
    // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes,
    // so the copy is skipped and the cursor stays where it was.
    if (v.Size)
        std::memcpy(at, v.Data, v.Size);
    return at + v.Size;
}

/* The extensions field after the fixed fields: absent, or a 16-bit length
 * equal to the rest of the body. */
bool extensionsField(const uint8_t *p, size_t n, size_t at, cstr operation, cstr truncated, cstr inconsistent,
                     xbytesview *out)
{
    // Callers must pass `at` no greater than n, or this subtraction wraps. Both hello parsers have
    // already checked their fixed fields up to `at`.
    size_t left = n - at;
    // A hello that ends after its fixed fields is accepted. The view is then empty but still
    // points at the end of the body.
    if (!left) {
        *out = xbytesview{p + n, 0};
        return true;
    }
    // A single leftover byte cannot hold the 16-bit length, and loading it would read past the
    // body.
    if (left == 1)
        return parseError(XTLS_ERROR_HANDSHAKE, operation, truncated, at);
    // The test is for equality, so trailing bytes are refused as well as a short vector: with 10
    // bytes left the field must say 8.
    if (loadBe16(p + at) != left - 2)
        return parseError(XTLS_ERROR_HANDSHAKE, operation, inconsistent, at);
    *out = xbytesview{p + at + 2, left - 2};
    return true;
}

// Only the views themselves are checked here; their sizes are judged later, in
// tuzTlsClientHelloSize, so that a bad pointer and a bad length give different errors.
bool clientFieldsValid(const xtlsclienthello *h)
{
    return viewValid(h->Random) && viewValid(h->SessionId) && viewValid(h->CipherSuites.Data) &&
           viewValid(h->CompressionMethods) && viewValid(h->Extensions);
}

// The size test comes first so that memchr is not called on an empty view, whose pointer may be
// null.
bool offersNull(xbytesview methods)
{
    return methods.Size && std::memchr(methods.Data, 0, methods.Size) != nullptr;
}

}  // namespace

namespace tuz::tls {

// `at` moves through the body one field at a time, and each length read from the wire is compared
// with the bytes left before it is used. The caller's output stays untouched on failure. On
// success its views point into the body, so the body must outlive them.
bool clientHelloRead(xbytesview body, ClientHelloView *out)
{
    constexpr cstr op = "parse-client-hello";
    if (!out || !viewValid(body))
        return argumentError(op, "TLS ClientHello input or output is invalid");
    const uint8_t *p = body.Data;
    size_t n = body.Size;
    // The shortest possible body is 41 bytes: 2 for the version, 32 random, 1 session length, 2
    // cipher length, one 2-byte suite, 1 compression length and 1 method. This check also makes
    // the fixed-offset reads up to p[34] valid.
    if (n <= 40)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello fixed fields are truncated", n);
    if (loadBe16(p) != XTLS_VERSION_1_2)
        return parseError(XTLS_ERROR_VERSION, op, "TUZ requires TLS ClientHello legacy_version 0x0303", 0);
    // Offset 34 follows the 2-byte version and the 32-byte random.
    size_t sid = p[34];
    // The cap of 32 is tested together with the bound on n, so the subtraction of `at` from n
    // below cannot wrap.
    if (sid > 32 || 35 + sid > n)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello session identifier is invalid", 34);
    size_t at = 35 + sid;
    // The minimum length does not cover a long session identifier: with sid 32 and n 68, `at` is
    // 67 and one byte is left, too few for the list length.
    if (n - at < 2)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello cipher list is truncated", at);
    size_t suites = loadBe16(p + at);
    // Suites take two bytes each, so the length must be even and hold at least one. The remaining
    // space is found by subtraction, which cannot wrap after the check above: with `at` 35 and n
    // 41, up to 4 bytes would fit.
    if (suites < 2 || (suites & 1) || suites > n - at - 2)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello cipher list length is invalid", at);
    size_t suitesAt = at + 2;
    at = suitesAt + suites;
    // The suites may have used up the body exactly, in which case there is no compression length
    // byte to read at p[at].
    if (at == n)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello compression list is truncated", n);
    size_t methods = p[at];
    if (!methods || methods > n - at - 1)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello compression list length is invalid", at);
    xbytesview compression{p + at + 1, methods};
    // The error offset names the first method, one past the length byte.
    if (!offersNull(compression))
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello does not offer null compression", at + 1);
    at += 1 + methods;
    // The initializers are positional and must follow the field order of xtlsclienthello.
    // Extensions starts empty and is filled by the call below.
    xtlsclienthello view{XTLS_VERSION_1_2, {p + 2, 32}, {p + 35, sid}, {{p + suitesAt, suites}}, compression, {}};
    if (!extensionsField(p, n, at, op, "TLS ClientHello extension length is truncated",
                         "TLS ClientHello extension length is inconsistent", &view.Extensions))
        return false;
    // The validation must run before the compression check, because it fills the index in which
    // that check looks up supported_versions.
    ExtensionIndex index;
    if (!helloExtensionsValidate(view.Extensions, false, false, &index) || !clientHelloCompressionCheck(&view, index))
        return false;
    *out = ClientHelloView{view, index};
    return true;
}

}  // namespace tuz::tls

extern "C" {

// Runs the full reader and hands out only the hello, dropping the extension index that
// clientHelloRead also produces.
bool tuzTlsClientHelloParse(xbytesview body, xtlsclienthello *hello)
{
    // The reader is given a local view, so it could not notice a null output of the caller; the
    // test has to be made here.
    if (!hello)
        return argumentError("parse-client-hello", "TLS ClientHello input or output is invalid");
    ClientHelloView view;
    if (!clientHelloRead(body, &view))
        return false;
    *hello = view.Hello;
    return true;
}

// Returns 0 for every refusal, with an error raised. Zero is unambiguous because the smallest
// accepted hello takes 41 bytes. The encoder relies on this call for all its field checks.
size_t tuzTlsClientHelloSize(const xtlsclienthello *hello)
{
    constexpr cstr op = "write-client-hello";
    if (!hello || !clientFieldsValid(hello)) {
        argumentError(op, "TLS ClientHello view is invalid");
        return 0;
    }
    if (hello->LegacyVersion != XTLS_VERSION_1_2) {
        raise(XERR_VALUE, XTLS_ERROR_VERSION, op, "TLS ClientHello legacy_version must be 0x0303", 0);
        return 0;
    }
    size_t suites = hello->CipherSuites.Data.Size, methods = hello->CompressionMethods.Size;
    size_t ext = hello->Extensions.Size;
    // The upper limits come from the width of the length fields: one byte for methods, two for
    // extensions, and 65534 as the largest even 16-bit value for suites. They also make the
    // narrowing casts in the encoder lossless.
    if (hello->Random.Size != 32 || hello->SessionId.Size > 32 || (suites & 1) || suites < 2 || suites > 65534 ||
        !methods || methods > 255 || ext > 65535) {
        encodingError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello field length is not encodable");
        return 0;
    }
    if (!offersNull(hello->CompressionMethods)) {
        encodingError(XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello must offer null compression");
        return 0;
    }
    ExtensionIndex index;
    if (!helloExtensionsValidate(hello->Extensions, false, false, &index) || !clientHelloCompressionCheck(hello, index))
        return 0;
    // The 38 is version 2, random 32, session length 1, cipher length 2 and compression length 1.
    // An empty extensions vector adds nothing, since its length field is left out too.
    return 38 + hello->SessionId.Size + suites + methods + (ext ? 2 + ext : 0);
}

bool tuzTlsClientHelloEncode(const xtlsclienthello *hello, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-client-hello";
    // The sizing call validates the view and raises any error itself, so a zero only needs passing
    // on.
    size_t size = tuzTlsClientHelloSize(hello);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS ClientHello output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, op, "TLS ClientHello output buffer is too small");
    // The hello structure is tested as well as the buffers it points to: the writes below still
    // read its sizes and pointers, and an output lying over it would change them midway.
    if (regionsOverlap(output, size, bytesOf(hello, sizeof *hello)) || regionsOverlap(output, size, hello->Random) ||
        regionsOverlap(output, size, hello->SessionId) || regionsOverlap(output, size, hello->CipherSuites.Data) ||
        regionsOverlap(output, size, hello->CompressionMethods) || regionsOverlap(output, size, hello->Extensions))
        return argumentError(op, "TLS ClientHello input overlaps its output");
    uint8_t *at = output;
    storeBe16(at, (uint16_t)hello->LegacyVersion);
    // The cursor skips the two bytes just stored, then put() moves it past the random. Each later
    // field is written in the same way, length first.
    at = put(at + 2, hello->Random);
    *at++ = (uint8_t)hello->SessionId.Size;
    at = put(at, hello->SessionId);
    storeBe16(at, (uint16_t)hello->CipherSuites.Data.Size);
    at = put(at + 2, hello->CipherSuites.Data);
    *at++ = (uint8_t)hello->CompressionMethods.Size;
    at = put(at, hello->CompressionMethods);
    // This must match the sizing rule: writing a zero length here would put two bytes past the
    // computed size.
    if (hello->Extensions.Size) {
        storeBe16(at, (uint16_t)hello->Extensions.Size);
        put(at + 2, hello->Extensions);
    }
    return true;
}

// The caller's view is assigned only after the last check. Its Retry flag is derived from the
// random, and its other views point into the body.
bool tuzTlsServerHelloParse(xbytesview body, xtlsserverhello *hello)
{
    constexpr cstr op = "parse-server-hello";
    if (!hello || !viewValid(body))
        return argumentError(op, "TLS ServerHello input or output is invalid");
    const uint8_t *p = body.Data;
    size_t n = body.Size;
    // The minimum is 38 bytes: version 2, random 32, session length 1, cipher suite 2 and
    // compression method 1.
    if (n <= 37)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ServerHello fixed fields are truncated", n);
    if (loadBe16(p) != XTLS_VERSION_1_2)
        return parseError(XTLS_ERROR_VERSION, op, "TUZ requires TLS ServerHello legacy_version 0x0303", 0);
    // This has to be known before the extensions are checked, since cookie and key_share follow
    // different rules in a retry.
    bool retry = isRetryRandom(xbytesview{p + 2, 32});
    size_t sid = p[34];
    if (sid > 32 || 35 + sid > n)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ServerHello session identifier is invalid", 34);
    size_t at = 35 + sid;
    // Three bytes are needed: the 2-byte suite and a single compression method. Unlike in the
    // ClientHello, neither has a length in front.
    if (n - at < 3)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ServerHello cipher or compression is truncated", at);
    if (p[at + 2])
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS ServerHello selected a non-null compression method", at + 2);
    xtlsserverhello view{XTLS_VERSION_1_2, {p + 2, 32}, {p + 35, sid}, loadBe16(p + at), 0, {}, retry};
    if (!extensionsField(p, n, at + 3, op, "TLS ServerHello extension length is truncated",
                         "TLS ServerHello extension length is inconsistent", &view.Extensions))
        return false;
    if (!helloExtensionsValidate(view.Extensions, true, retry))
        return false;
    *hello = view;
    return true;
}

// Like the client counterpart it returns 0 with an error raised on refusal. The smallest success
// is 38, so the encoder can test for zero.
size_t tuzTlsServerHelloSize(const xtlsserverhello *hello)
{
    constexpr cstr op = "write-server-hello";
    if (!hello || !viewValid(hello->Random) || !viewValid(hello->SessionId) || !viewValid(hello->Extensions)) {
        argumentError(op, "TLS ServerHello view is invalid");
        return 0;
    }
    if (hello->LegacyVersion != XTLS_VERSION_1_2) {
        raise(XERR_VALUE, XTLS_ERROR_VERSION, op, "TLS ServerHello legacy_version must be 0x0303", 0);
        return 0;
    }
    // Retry must agree with the random, because a reader has only the random to tell the two
    // messages apart. A flag that disagreed would also select the wrong extension rules below.
    if (hello->Random.Size != 32 || hello->SessionId.Size > 32 || hello->CompressionMethod ||
        hello->Extensions.Size > 65535 || hello->Retry != isRetryRandom(hello->Random)) {
        encodingError(XTLS_ERROR_HANDSHAKE, op, "TLS ServerHello field value is not encodable");
        return 0;
    }
    if (!helloExtensionsValidate(hello->Extensions, true, hello->Retry))
        return 0;
    size_t ext = hello->Extensions.Size;
    return 38 + hello->SessionId.Size + (ext ? 2 + ext : 0);
}

bool tuzTlsServerHelloEncode(const xtlsserverhello *hello, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-server-hello";
    size_t size = tuzTlsServerHelloSize(hello);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS ServerHello output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, op, "TLS ServerHello output buffer is too small");
    if (regionsOverlap(output, size, bytesOf(hello, sizeof *hello)) || regionsOverlap(output, size, hello->Random) ||
        regionsOverlap(output, size, hello->SessionId) || regionsOverlap(output, size, hello->Extensions))
        return argumentError(op, "TLS ServerHello input overlaps its output");
    uint8_t *at = output;
    storeBe16(at, (uint16_t)hello->LegacyVersion);
    at = put(at + 2, hello->Random);
    *at++ = (uint8_t)hello->SessionId.Size;
    at = put(at, hello->SessionId);
    storeBe16(at, hello->CipherSuite);
    // Sizing has already refused a nonzero CompressionMethod, so the constant loses nothing.
    at[2] = 0;
    at += 3;
    if (hello->Extensions.Size) {
        storeBe16(at, (uint16_t)hello->Extensions.Size);
        put(at + 2, hello->Extensions);
    }
    return true;
}

bool tuzTlsEncryptedExtensionsParse(xbytesview body, xbytesview *extensions)
{
    constexpr cstr op = "parse-encrypted-extensions";
    if (!extensions || !viewValid(body))
        return argumentError(op, "TLS EncryptedExtensions input or output is invalid");
    // The length field is mandatory here, unlike in the hellos: an empty vector is sent as the two
    // bytes 00 00, and an empty body is an error.
    if (body.Size < 2)
        return extensionError(op, "TLS EncryptedExtensions length is truncated", 0);
    if (loadBe16(body.Data) != body.Size - 2)
        return extensionError(op, "TLS EncryptedExtensions length is inconsistent", 0);
    xbytesview vector{body.Data + 2, body.Size - 2};
    if (!encryptedExtensionsValidate(vector))
        return false;
    *extensions = vector;
    return true;
}

// Returns 0 when the vector is refused; an accepted empty vector gives 2.
size_t tuzTlsEncryptedExtensionsSize(xbytesview extensions)
{
    if (!viewValid(extensions) || extensions.Size > 65535) {
        encodingError(XTLS_ERROR_EXTENSION, "size-encrypted-extensions", "TLS EncryptedExtensions vector is not encodable");
        return 0;
    }
    return encryptedExtensionsValidate(extensions) ? 2 + extensions.Size : 0;
}

bool tuzTlsEncryptedExtensionsEncode(xbytesview extensions, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-encrypted-extensions";
    // The limit on the size also keeps the addition in the capacity test below from wrapping.
    if (!output || !viewValid(extensions) || extensions.Size > 65535)
        return argumentError(op, "TLS EncryptedExtensions input or output is invalid");
    if (capacity < 2 + extensions.Size)
        return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS EncryptedExtensions output buffer is too small");
    if (!encryptedExtensionsValidate(extensions))
        return false;
    // Input and output may overlap here, so the data is moved before the length is stored. With
    // extensions starting at output itself, storing the length first would overwrite their first
    // two bytes.
    if (extensions.Size)
        std::memmove(output + 2, extensions.Data, extensions.Size);
    storeBe16(output, (uint16_t)extensions.Size);
    return true;
}

}  // extern "C"
