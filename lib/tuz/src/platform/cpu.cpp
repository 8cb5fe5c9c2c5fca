/* CPUID leaf 1 and 7 and XGETBV behind cpuFeatures. The word starts at -1
 * and is set by compare-and-swap, so concurrent first callers agree on one
 * answer; TUZ_CRYPTO_CPU is read under the environment lock. */
#include "platform/cpu.h"
#include "platform/environment.h"

#include <atomic>
#include <cpuid.h>

namespace {

std::atomic<int64_t> gFeatures{-1};

uint32_t detect()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    uint32_t out = 0;
    if (c & bit_AES)
        out |= tuz::kCpuAes;
    if (c & bit_PCLMUL)
        out |= tuz::kCpuPclmul;
    if (c & bit_SSSE3)
        out |= tuz::kCpuSsse3;
    if (c & bit_SSE4_1)
        out |= tuz::kCpuSse41;
    // AVX needs the OS to save XMM and YMM state (XCR0 bits 1 and 2).
    // AVX-512 also needs the mask and upper ZMM state (bits 5 to 7).
    bool ymm = false, zmm = false;
    if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm = (lo & 6) == 6;
        zmm = ymm && (lo & 0xE0) == 0xE0;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (b & bit_SHA)
            out |= tuz::kCpuSha;
        if ((b & bit_AVX2) && ymm)
            out |= tuz::kCpuAvx2;
        if (b & bit_BMI2)
            out |= tuz::kCpuBmi2;
        if (b & bit_ADX)
            out |= tuz::kCpuAdx;
        if ((c & bit_VAES) && (b & bit_AVX2) && ymm)
            out |= tuz::kCpuVaes;
        if ((c & bit_VPCLMULQDQ) && (b & bit_AVX2) && ymm)
            out |= tuz::kCpuVpclmul;
        const unsigned avx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
        if ((b & avx512) == avx512 && zmm)
            out |= tuz::kCpuAvx512;
        if ((b & avx512) == avx512 && zmm && (b & bit_AVX512IFMA))
            out |= tuz::kCpuIfma;
    }
    return out;
}

bool portableRequested() { return tuzPlatformEnvMatches("TUZ_CRYPTO_CPU", "portable"); }

} // namespace

namespace tuz {

uint32_t cpuFeatures()
{
    int64_t v = gFeatures.load(std::memory_order_acquire);
    if (v >= 0)
        return (uint32_t)v;
    int64_t found = portableRequested() ? 0 : (int64_t)detect();
    int64_t expected = -1;
    if (!gFeatures.compare_exchange_strong(expected, found, std::memory_order_acq_rel))
        return (uint32_t)expected;
    return (uint32_t)found;
}

} // namespace tuz
