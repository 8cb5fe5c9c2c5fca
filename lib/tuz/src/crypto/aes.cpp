/* The AES block cipher (FIPS 197) over caller-owned key states: the key
 * schedule, built in local storage with the constant-time S-box and copied
 * out only when complete, the state check every AES and AES-GCM call starts
 * with, and single-block encryption and decryption on the back end the
 * state was made for (processor instructions or bitsliced software). */
#include "crypto/aes_internal.h"
#include "core/error_internal.h"
#include "core/bytes.h"
#include "platform/cpu.h"

#include <bit>
#include <cstring>

namespace tuz::crypto {

using core::loadBe32;
using core::storeBe32;

namespace {

constexpr size_t kBlock = TUZ_AES_BLOCK_SIZE;

// FIPS 197 section 5.2 over big-endian words; the round constants are public.
void expandKey(xaes &state, const uint8_t *key, size_t keySize)
{
    const uint32_t nk = (uint32_t)keySize / 4, rounds = nk + 6, total = 4 * (rounds + 1);
    uint32_t w[60];
    for (uint32_t i = 0; i < nk; ++i)
        w[i] = loadBe32(key + 4 * i);
    uint32_t rcon = 1;
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = aesSubWord(std::rotl(t, 8)) ^ (rcon << 24);
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11B);
        } else if (nk == 8 && i % nk == 4) {
            t = aesSubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    std::memset(state.RoundKey, 0, sizeof state.RoundKey);
    for (uint32_t i = 0; i < total; ++i)
        storeBe32(state.RoundKey + 4 * i, w[i]);
    tuzSecureZeroRaw(w, sizeof w);
    state.Rounds = rounds;
}

bool keySizeValid(size_t keySize)
{
    return keySize == TUZ_AES128_KEY_SIZE || keySize == TUZ_AES192_KEY_SIZE || keySize == TUZ_AES256_KEY_SIZE;
}

// The shared argument and state check of the block operations.
bool blockArgumentsValid(const xaes *state, const void *input, const void *output)
{
    if (!state || !input || !output || tuzMemRangesOverlap(input, kBlock, state, sizeof *state) ||
        tuzMemRangesOverlap(output, kBlock, state, sizeof *state) ||
        (input != output && tuzMemRangesOverlap(input, kBlock, output, kBlock))) {
        tuzRaiseArgument();
        return false;
    }
    return aesStateValid(state);
}

enum class Direction { Encrypt, Decrypt };

void cryptBlock(const xaes &state, const void *input, void *output, Direction direction)
{
    uint8_t block[kBlock];
    Wipe wipeBlock(block);
    const auto *in = static_cast<const uint8_t *>(input);
    if (state.Backend & TUZ_AES_BACKEND_AES) {
        if (direction == Direction::Encrypt)
            aesNiEncryptBlock(state, in, block);
        else
            aesNiDecryptBlock(state, in, block);
    } else {
        AesBitsliced key;
        Wipe wipeKey(key);
        aesBitslicedSchedule(key, state);
        if (direction == Direction::Encrypt)
            aesBitslicedEncrypt(key, in, block, 1);
        else
            aesBitslicedDecrypt(key, in, block, 1);
    }
    burnStack<2048>();
    std::memcpy(output, block, kBlock);
}

} // namespace

uint32_t aesBackendSupported()
{
    uint32_t bits = 0;
    if (cpuHas(kCpuAes))
        bits |= TUZ_AES_BACKEND_AES;
    if (cpuHas(kCpuPclmul | kCpuSsse3))
        bits |= TUZ_AES_BACKEND_CLMUL;
    return bits;
}

bool aesStateValid(const xaes *state)
{
    if (!state || state->Guard != TUZ_AES_GUARD ||
        (state->Rounds != 10 && state->Rounds != 12 && state->Rounds != 14) ||
        (state->Backend & ~aesBackendSupported()) != 0) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// Builds a whole state in `out` (caller's local storage).
bool aesBuild(xaes &out, const void *key, size_t keySize)
{
    if (!key || !keySizeValid(keySize)) {
        tuzRaiseArgument();
        return false;
    }
    expandKey(out, static_cast<const uint8_t *>(key), keySize);
    out.Guard = TUZ_AES_GUARD;
    out.Backend = aesBackendSupported();
    return true;
}

} // namespace tuz::crypto

using namespace tuz::crypto;

extern "C" {

bool tuzAesInit(xaes *state, const void *key, size_t keySize)
{
    if (!state) {
        tuzRaiseArgument();
        return false;
    }
    xaes local;
    Wipe wipe(local);
    if (!aesBuild(local, key, keySize))
        return false;
    std::memcpy(state, &local, sizeof local);
    return true;
}

void tuzAesClear(xaes *state)
{
    if (state)
        tuzSecureZeroRaw(state, sizeof *state);
}

bool tuzAesEncrypt(const xaes *state, const void *input, void *output)
{
    if (!blockArgumentsValid(state, input, output))
        return false;
    cryptBlock(*state, input, output, Direction::Encrypt);
    return true;
}

bool tuzAesDecrypt(const xaes *state, const void *input, void *output)
{
    if (!blockArgumentsValid(state, input, output))
        return false;
    cryptBlock(*state, input, output, Direction::Decrypt);
    return true;
}

} // extern "C"
