// The libcrypto side of AEAD benchmarks: the key schedule done once, as a
// record layer keeps it, and each block setting the nonce, the additional
// data, the content and the 16-byte tag.
#ifndef NUVO_BENCH_EVP_AEAD_H
#define NUVO_BENCH_EVP_AEAD_H

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

inline void evpAeadLoop(benchmark::State &state, const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *nonce,
                        const uint8_t *aad, int aadSize, const uint8_t *data, size_t size, bool open)
{
    std::vector<uint8_t> sealed(size + 16), plain(size);
    EVP_CIPHER_CTX *seal = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, cipher, nullptr, key, nonce);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key, nonce);
    int len;
    auto sealOnce = [&] {
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(seal, nullptr, &len, aad, aadSize);
        EVP_EncryptUpdate(seal, sealed.data(), &len, data, (int)size);
        EVP_EncryptFinal_ex(seal, sealed.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size);
    };
    sealOnce();
    for (auto _ : state) {
        if (open) {
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(dec, nullptr, &len, aad, aadSize);
            EVP_DecryptUpdate(dec, plain.data(), &len, sealed.data(), (int)size);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size);
            if (EVP_DecryptFinal_ex(dec, plain.data() + len, &len) != 1)
                state.SkipWithError("libcrypto open failed");
        } else {
            sealOnce();
        }
        benchmark::DoNotOptimize(sealed.data());
        benchmark::DoNotOptimize(plain.data());
    }
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed((int64_t)(state.iterations() * size));
}

#endif
