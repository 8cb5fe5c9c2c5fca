#!/usr/bin/env python3
"""Derives the expected values of tests/tuz/hash/hash_test.cpp.

A transcription of the documented algorithms, written apart from the C++:
tuzHash64 (rapidhash, seven-lane 112-byte loop), tuzHash32 (the runtime's own
32-bit hash; its long-input table is read from the XXH3 default secret of the
installed xxhash.h) and SipHash-2-4. The inputs are the test's: pattern(n)
bytes (i * 131 + 7) mod 256, and for SipHash the bytes 0, 1, 2, ... under the
key 00..0F. Prints the C++ tables the test holds. Usage:
    make_hash_golden.py [XXHASH_HEADER]   (default /usr/include/xxhash.h)
"""
import re
import sys

M32, M64 = (1 << 32) - 1, (1 << 64) - 1
LENGTHS = [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 24, 31, 32, 33, 48, 64, 80, 96, 112, 113, 127,
           200, 224, 225, 255, 256, 257, 300, 512, 513, 1000]


def pattern(n):
    return bytes((i * 131 + 7) & 0xFF for i in range(n))


def r16(p, i):
    return int.from_bytes(p[i:i + 2], 'little')


def r32(p, i):
    return int.from_bytes(p[i:i + 4], 'little')


def r64(p, i):
    return int.from_bytes(p[i:i + 8], 'little')


# ---- tuzHash64: rapidhash ----

K = [0x2D358DCCAA6C78A5, 0x8BB84B93962EACC9, 0x4B33A62ED433D4A3, 0x4D5A2DA51DE1AA47,
     0xA0761D6478BD642F, 0xE7037ED1A0B428DB, 0x90ED1765281C388C, 0xAAAAAAAAAAAAAAAA]


def mul128(a, b):
    r = a * b
    return r & M64, r >> 64


def mix(a, b):
    lo, hi = mul128(a, b)
    return lo ^ hi


def hash64(data, seed=0):
    n = len(data)
    seed ^= mix(seed ^ K[2], K[1])
    if n <= 16:
        if n >= 4:
            seed ^= n
            if n >= 8:
                a, b = r64(data, 0), r64(data, n - 8)
            else:
                a, b = r32(data, 0), r32(data, n - 4)
        elif n > 0:
            a, b = (data[0] << 45) | data[n - 1], data[n // 2]
        else:
            a = b = 0
        rest = n
    else:
        p, rest = 0, n
        if rest > 112:
            lanes = [seed] * 7
            while rest > 112:
                for j in range(7):
                    lanes[j] = mix(r64(data, p + 16 * j) ^ K[j], r64(data, p + 16 * j + 8) ^ lanes[j])
                p += 112
                rest -= 112
            seed = 0
            for s in lanes:
                seed ^= s
        keys = [K[2], K[2], K[1], K[1], K[2], K[1]]
        limits = [16, 32, 48, 64, 80, 96]
        for step, (k, limit) in enumerate(zip(keys, limits)):
            if rest <= limit:
                break
            o = 16 * step
            seed = mix(r64(data, p + o) ^ k, r64(data, p + o + 8) ^ seed)
        a = r64(data, p + rest - 16) ^ rest
        b = r64(data, p + rest - 8)
    a ^= K[1]
    b ^= seed
    a, b = mul128(a, b)
    return mix(a ^ 0xAAAAAAAAAAAAAAAA, b ^ K[1] ^ rest)


# ---- tuzHash32 ----

P1, P2, P3 = 0x11049A7D, 0xBCCCDC7B, 0x065E9DAD


def rotl(v, r):
    return ((v << r) | (v >> (32 - r))) & M32


def rotr(v, r):
    return ((v >> r) | (v << (32 - r))) & M32


def mul(a, b):
    return (a * b) & M32


def mul16(v, k):
    lo = ((v & 0xFFFF) * (k & 0xFFFF)) & 0xFFFF
    hi = ((v >> 16) * (k >> 16)) & 0xFFFF
    return (hi << 16) | lo


def stir_table(header):
    text = open(header).read()
    body = re.search(r'XXH3_kSecret\[[^\]]*\]\s*=\s*\{(.*?)\};', text, re.S).group(1)
    secret = bytes(int(x, 16) for x in re.findall(r'0x([0-9a-fA-F]{2})', body))
    return [int.from_bytes(secret[4 * w:4 * w + 4], 'big') for w in range(32)]


def hash32(data, table, seed=0):
    n = len(data)
    if n <= 4:
        v = [0, data[0] if n else 0, r16(data, 0), (data[2] << 16 | r16(data, 0)) if n == 3 else 0, r32(data, 0)][n]
        s = (seed - [0x7A143589, 0x79143587, 0x78143585, 0x77143583, 0x61C8864F][n]) & M32
        h = (mul(v ^ s, 0xBDAB1EA9) + rotr(s, 1)) & M32
        h ^= h >> 18
        h = mul(h, 0xA7896A1B)
        h ^= h >> 12
        h = mul(h, 0x83796A2D)
        h ^= h >> 16
        return h
    if n <= 8:
        k = seed ^ r32(data, n - 4)
        x = ((r32(data, 0) ^ 0xC2B2AE3D) + k) & M32
        x ^= x >> n
        x = mul(x, P1)
        x ^= x >> 23
        x = mul(x, P2)
        y = rotl(k, 3) ^ x
        y ^= y >> 12
        y = mul(y, P3)
        return y ^ (y >> 12)
    if n <= 255:
        A, B, C, D = 0x27D4EB2F, 0xC2B2AE3D, seed, seed
        blocks = (n - 1) // 16
        def lane(acc, key, word, keyword, rot):
            key ^= keyword
            acc = mul(acc ^ word ^ key, P1)
            key = rotl(key, rot)
            acc ^= acc >> 23
            acc = mul(acc, P2)
            acc ^= key
            acc ^= acc >> 12
            acc = mul(acc, P3)
            return acc ^ (acc >> 12), key

        for i in range(blocks):
            w = [r32(data, 16 * i + 4 * j) for j in range(4)]
            B, C = lane(B, C, w[0], w[1], 4)
            A, D = lane(A, D, w[2], w[3], 3)
        q, t = 16 * blocks, (n - 1) % 16
        if t >= 8:
            x0 = r32(data, q)
            if t & 4:
                D ^= r32(data, q + 4)
                T = mul(x0 ^ A ^ D, P1)
                D = rotl(D, 4)
                T ^= T >> 23
                T = mul(T, P2)
                D ^= T
                D ^= D >> 12
                A = mul(D, P3)
            else:
                A ^= (x0 + D) & M32
                A ^= A >> 16
                A = mul(A, 0xA52FB2CD)
                A ^= A >> 15
                A = mul(A, 0x551E4D49)
            C ^= r32(data, n - 4)
            B = B ^ r32(data, n - 8) ^ C
            C = rotl(C, 3)
            B = mul(B, P1)
            B ^= B >> 23
            B = mul(B, P2)
            B ^= C
            B ^= B >> 12
            B = mul(B, P3)
        else:
            if t & 4:
                D = (D + r32(data, q)) & M32
                D ^= A
                D ^= D >> 16
                D = mul(D, 0xA52FB2CD)
                D ^= D >> 15
                A = mul(D, 0x551E4D49)
            C = (C + r32(data, n - 4)) & M32
            C ^= B
            C ^= C >> 16
            B = mul(C, 0xA52FB2CD)
            B ^= B >> 15
            B = mul(B, 0x551E4D49)
        B ^= n & M32
        h = rotr(A, 5) ^ B
        h ^= h >> 14
        return mul(h, 0x141CC535)
    acc, lanes = list(table), [seed] * 32

    def stir(b):
        for w in range(32):
            x = r32(data, b + 128 + 4 * w) ^ lanes[w]
            y = ((r32(data, b + 4 * w) ^ acc[w]) + x) & M32
            x ^= y >> 1
            lanes[w] = x
            y = mul16(y, 0xF0D9649B)
            y ^= (y >> 13) ^ ((y << 5) & M32)
            y = mul16(y, 0x29A7935D)
            x ^= y
            x ^= (x >> 9) ^ ((x << 11) & M32)
            x = mul16(x, 0x55D35831)
            x ^= (x >> 10) ^ (x >> 20)
            acc[w] = x

    for i in range((n - 1) // 256):
        stir(256 * i)
    stir(n - 256)
    total = sum(a ^ t for a, t in zip(acc, table)) & M32
    h = ((total + (n >> 32)) & M32) ^ (n & M32)
    h ^= h >> 15
    h = mul(h, 0xD168AAAD)
    h ^= h >> 15
    h = mul(h, 0xAF723597)
    return h ^ (h >> 15)


# ---- SipHash-2-4 ----

def siphash(data, k0, k1):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rotl64(x, r):
        return ((x << r) | (x >> (64 - r))) & M64

    def rounds(count):
        for _ in range(count):
            v[0] = (v[0] + v[1]) & M64; v[1] = rotl64(v[1], 13); v[1] ^= v[0]; v[0] = rotl64(v[0], 32)
            v[2] = (v[2] + v[3]) & M64; v[3] = rotl64(v[3], 16); v[3] ^= v[2]
            v[0] = (v[0] + v[3]) & M64; v[3] = rotl64(v[3], 21); v[3] ^= v[0]
            v[2] = (v[2] + v[1]) & M64; v[1] = rotl64(v[1], 17); v[1] ^= v[2]; v[2] = rotl64(v[2], 32)

    n = len(data)
    whole = n - n % 8
    words = [r64(data, i) for i in range(0, whole, 8)]
    words.append(((n & 0xFF) << 56) | int.from_bytes(data[whole:], 'little'))
    for m in words:
        v[3] ^= m
        rounds(2)
        v[0] ^= m
    v[2] ^= 0xFF
    rounds(4)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def main():
    table = stir_table(sys.argv[1] if len(sys.argv) > 1 else '/usr/include/xxhash.h')
    data = pattern(1000)
    print('const Golden kGolden[] = {')
    for n in LENGTHS:
        print('{%d, 0x%016XULL, 0x%08Xu},' % (n, hash64(data[:n]), hash32(data[:n], table)))
    print('};')
    print('tuzHash64Seed(pattern, 50, 0x1234) = 0x%016xull' % hash64(data[:50], 0x1234))
    print('tuzHash32Seed(pattern, 50, 0x1234) = 0x%08xu' % hash32(data[:50], table, 0x1234))
    print('tuzHash32Seed(pattern, 300, 0x1234) = 0x%08xu' % hash32(data[:300], table, 0x1234))
    msg = bytes(range(64))
    print('const uint64_t kSipVectors[64] = {')
    vectors = ['0x%016XULL' % siphash(msg[:n], 0x0706050403020100, 0x0F0E0D0C0B0A0908) for n in range(64)]
    for i in range(0, 64, 4):
        print(', '.join(vectors[i:i + 4]) + ',')
    print('};')


if __name__ == '__main__':
    main()
