// Stack depth of the RSA and curve operations, measured on a thread whose
// stack is painted first: the bytes it overwrote beyond the depth of an
// empty call are the operation's. The deepest RSA path (an 8192-bit CRT
// private operation with blinding and both re-checks, here inside PKCS#1
// signing) must fit TUZ_RSA_STACK_SIZE, which must fit a 32 KiB coroutine
// stack. Built optimised and without sanitizers, as the library ships.
#include <tuz/crypto.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Eight times the 32 KiB target, so an operation that exceeds its bound still has room to finish
// and be measured.
constexpr size_t kStack = 256 * 1024;
constexpr uint8_t kPaint = 0xA5;

// Shared by every measurement, which works because depth() joins its thread before the buffer is
// painted again.
alignas(64) uint8_t gStack[kStack];

void *trampoline(void *fn)
{
    reinterpret_cast<void (*)()>(fn)();
    return nullptr;
}

// Bytes of the painted stack the call overwrote, thread start-up included.
size_t depth(void (*fn)())
{
    // Repainted for each run, otherwise the marks of an earlier, deeper call would be counted
    // again.
    memset(gStack, kPaint, sizeof gStack);
    pthread_attr_t attr;
    pthread_t thread;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, gStack, sizeof gStack);
    if (pthread_create(&thread, &attr, trampoline, reinterpret_cast<void *>(fn)) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        fprintf(stderr, "stack check: cannot run a thread\n");
        exit(1);
    }
    pthread_attr_destroy(&attr);
    // The stack grows down from the high end, so the scan starts at the lowest address and stops
    // at the deepest byte changed. With 250000 bytes still painted, the depth is 262144 - 250000 =
    // 12144. Space reserved at the deep end but never written does not count.
    size_t untouched = 0;
    while (untouched < sizeof gStack && gStack[untouched] == kPaint)
        ++untouched;
    return sizeof gStack - untouched;
}

// Reads two digits per byte, so "010001" gives 01 00 01; a last unpaired digit is dropped.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

struct Key {
    Bytes n, e, d, p, q, dp, dq, qinv;
} gKey, gKey2048;

bool gOk = true;

// Takes the first line that starts with "key " and splits the rest into name=value words; names
// outside the table are ignored.
void loadKey(const char *file, Key &key, size_t size)
{
    std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/data/crypto/" + file);
    std::string line;
    while (std::getline(in, line) && line.rfind("key ", 0) != 0) {
    }
    std::istringstream words(line.substr(4));
    for (std::string w; words >> w;) {
        std::string name = w.substr(0, w.find('=')), value = w.substr(w.find('=') + 1);
        Bytes *fields[] = {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
        const char *names[] = {"n", "e", "d", "p", "q", "dp", "dq", "qinv"};
        for (int i = 0; i < 8; ++i)
            if (name == names[i])
                *fields[i] = hex(value);
    }
    if (key.n.size() != size) {
        fprintf(stderr, "stack check: no %zu-bit key in tests/data/crypto/%s\n", 8 * size, file);
        exit(1);
    }
}

// The result only points into the vectors of key, which must outlive it and stay unmodified; the
// callers pass globals. Without crt the prime fields stay null and zero.
xrsaprivatekey privateKey(bool crt, const Key &key = gKey)
{
    xrsaprivatekey k{};
    k.Public = {key.n.data(), key.n.size(), key.e.data(), key.e.size()};
    k.PrivateExponent = key.d.data();
    k.PrivateExponentSize = key.d.size();
    if (crt) {
        k.Prime1 = key.p.data();
        k.Prime1Size = key.p.size();
        k.Prime2 = key.q.data();
        k.Prime2Size = key.q.size();
        k.Exponent1 = key.dp.data();
        k.Exponent1Size = key.dp.size();
        k.Exponent2 = key.dq.data();
        k.Exponent2Size = key.dq.size();
        k.Coefficient = key.qinv.data();
        k.CoefficientSize = key.qinv.size();
    }
    return k;
}

// gSig carries the signature from pkcs1Crt to pkcs1Verify; its 1024 bytes match the 8192-bit
// modulus.
uint8_t gDigest[64] = {1, 2, 3}, gSig[1024];

void nothing() {}

void pkcs1Crt()
{
    xrsaprivatekey k = privateKey(true);
    // The &= makes a failure stick, so one later success cannot hide it.
    gOk &= tuzRsaPkcs1Sign(&k, XCRYPTO_HASH_SHA512, gDigest, gSig);
}

// 2048 bits take the paired 52-bit exponentiation where the processor has it.
void pkcs1Crt2048()
{
    // Static, so the buffer does not add to the measured stack.
    static uint8_t sig[256];
    xrsaprivatekey k = privateKey(true, gKey2048);
    gOk &= tuzRsaPkcs1Sign(&k, XCRYPTO_HASH_SHA256, gDigest, sig);
}

void pssPlain()
{
    xrsaprivatekey k = privateKey(false);
    gOk &= tuzRsaPssSign(&k, XCRYPTO_HASH_SHA512, XCRYPTO_HASH_SHA512, gDigest, gSig);
}

void pkcs1Verify()
{
    xrsapublickey k = {gKey.n.data(), gKey.n.size(), gKey.e.data(), gKey.e.size()};
    gOk &= tuzRsaPkcs1Verify(&k, XCRYPTO_HASH_SHA512, gDigest, gSig, sizeof gSig);
}

// The local buffers, 48 + 97 + 96 = 241 bytes, count towards the reported depth.
void ecdsaP384()
{
    uint8_t key[48] = {7}, pub[97], sig[96];
    gOk &= tuzP384Public(key, pub) && tuzEcdsaP384Sign(XCRYPTO_HASH_SHA384, gDigest, key, sig) &&
           tuzEcdsaP384Verify(gDigest, 48, sig, pub);
}

} // namespace

int main()
{
    loadKey("rsa_8192.txt", gKey, 1024);
    loadKey("rsa_2048.txt", gKey2048, 256);
    // Thread start-up and the trampoline cost the same in each run, so subtracting this leaves the
    // operation's share.
    size_t base = depth(nothing);
    struct Row {
        const char *name;
        void (*fn)();
        bool rsaBound;
    };
    // Order matters: verification needs the signature left by the first row, and PSS signing then
    // overwrites it.
    const Row rows[] = {
        {"8192-bit CRT private operation (PKCS#1 signing)", pkcs1Crt, true},
        {"2048-bit CRT private operation (PKCS#1 signing)", pkcs1Crt2048, true},
        {"8192-bit PKCS#1 verification", pkcs1Verify, true},
        {"8192-bit PSS signing with the private exponent", pssPlain, true},
        {"P-384 public key, ECDSA signing and verification", ecdsaP384, false},
    };
    int failed = 0;
    for (const Row &r : rows) {
        // gOk never returns to true, so only the first failing row is named.
        bool before = gOk;
        size_t used = depth(r.fn) - base;
        if (before && !gOk)
            fprintf(stderr, "stack check: %s failed\n", r.name);
        // The curve row is printed for information and cannot exceed a limit.
        bool fits = !r.rsaBound || used <= TUZ_RSA_STACK_SIZE;
        printf("stack check: %-52s %6zu bytes%s\n", r.name, used, fits ? "" : "  (over TUZ_RSA_STACK_SIZE)");
        failed += !fits;
    }
    // A failed operation may have returned early, so its depth proves nothing and the run fails
    // even if every row fits.
    if (!gOk) {
        fprintf(stderr, "stack check: an operation failed\n");
        return 1;
    }
    static_assert(TUZ_RSA_STACK_SIZE <= 32768, "RSA must fit a 32 KiB stack");
    return failed ? 1 : 0;
}
