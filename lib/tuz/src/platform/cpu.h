/* Processor features the cryptographic code can use, asked once per process
 * with CPUID and XGETBV. TUZ_CRYPTO_CPU=portable in the environment at the
 * first ask turns every feature off, so the portable code can be run and
 * measured on any machine. */
#ifndef TUZ_PLATFORM_CPU_H
#define TUZ_PLATFORM_CPU_H

#include <cstdint>

namespace tuz {

enum CpuFeature : uint32_t {
    kCpuAes = 1u << 0,    // AES-NI
    kCpuPclmul = 1u << 1, // PCLMULQDQ
    kCpuSsse3 = 1u << 2,
    kCpuSse41 = 1u << 3,
    kCpuSha = 1u << 4,    // SHA-1 and SHA-256 extensions
    kCpuAvx2 = 1u << 5,   // with the operating system saving the YMM state
    kCpuBmi2 = 1u << 6,
    kCpuAdx = 1u << 7,
    kCpuVaes = 1u << 8,   // AES rounds on 256-bit registers (with AVX2)
    kCpuAvx512 = 1u << 9, // AVX-512 F, BW and VL, with the OS saving the ZMM and mask state
    kCpuVpclmul = 1u << 10, // carry-less multiply on 256-bit registers (with AVX2)
    kCpuIfma = 1u << 11,    // 52-bit multiply-add (AVX512IFMA), only with kCpuAvx512
};

// The feature bits, detected on the first call and fixed for the process.
uint32_t cpuFeatures();

inline bool cpuHas(uint32_t features) { return (cpuFeatures() & features) == features; }

} // namespace tuz

#endif
