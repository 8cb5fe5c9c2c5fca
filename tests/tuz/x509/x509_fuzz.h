// One fuzz input through the DER validator and cursor (every typed reader on
// every primitive value), the certificate parser and the standalone parsers,
// and the PEM reader with decoding, checking that every view stays inside the
// input and that failures leave outputs alone. Shared by the libFuzzer target
// and the corpus test, so the corpus runs in every ordinary test run.
#ifndef TUZ_TESTS_X509_FUZZ_H
#define TUZ_TESTS_X509_FUZZ_H

#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/pem.h>
#include <tuz/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace x509fuzz {

inline void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

inline bool inside(xbytesview v, const uint8_t *data, size_t size)
{
    return v.Size == 0 || (v.Data >= data && v.Data + v.Size <= data + size);
}

inline void readers(const xdervalue &v)
{
    bool b;
    xbytesview view;
    uint8_t unused;
    uint64_t u;
    int64_t i;
    xbuffer text{};
    tuzDerBoolean(&v, &b);
    tuzDerUnsigned(&v, &view);
    tuzDerUInt64(&v, &u);
    tuzDerInt64(&v, &i);
    tuzDerBitString(&v, &view, &unused);
    tuzDerOctets(&v, &view);
    if (tuzDerOid(&v, &view))
        require(tuzDerOidDecode(view, &text) || tuzGetError(), "OID decode fails without an error");
    tuzBufferReset(&text);
    tuzClearError();
}

inline void walk(xdercursor cursor, const uint8_t *data, size_t size, int depth)
{
    xdervalue v;
    xderresult r;
    while ((r = tuzDerRead(&cursor, &v)) == XDER_VALUE) {
        require(inside(v.Raw, data, size) && inside(v.Value, data, size), "DER value outside its input");
        require(v.Raw.Size == v.HeaderSize + v.Value.Size, "DER sizes disagree");
        readers(v);
        xdercursor child;
        if (v.Tag.Constructed && depth < TUZ_DER_MAX_DEPTH && tuzDerEnter(&v, &child))
            walk(child, data, size, depth + 1);
    }
    if (r == XDER_ERROR)
        tuzClearError();
}

inline void certificate(const uint8_t *data, size_t size)
{
    xx509cert cert;
    std::memset(&cert, 0xA5, sizeof cert);
    if (!tuzX509Parse(data, size, &cert)) {
        for (size_t k = 0; k < sizeof cert; ++k)
            require(reinterpret_cast<const uint8_t *>(&cert)[k] == 0xA5, "failed parse wrote its output");
        require(tuzGetError() != nullptr, "failed parse without an error");
        tuzClearError();
        return;
    }
    const xbytesview views[] = {cert.Raw, cert.Tbs, cert.Serial, cert.TbsSignature.Raw, cert.Issuer, cert.Subject,
                                cert.SubjectPublicKeyInfo, cert.IssuerUniqueId, cert.SubjectUniqueId, cert.Extensions,
                                cert.SignatureAlgorithm.Raw, cert.Signature};
    for (const xbytesview &v : views)
        require(inside(v, data, size), "certificate view outside its input");
    require(cert.Raw.Data == data && cert.Raw.Size == size, "certificate Raw is not the input");
    require(tuzX509ValidAt(&cert, cert.NotBefore) && tuzX509ValidAt(&cert, cert.NotAfter), "validity bounds");
    xx509pubkey key;
    require(tuzX509PublicKey(&cert, &key), "the parsed certificate's key fails to parse");
    require(inside(key.Key, data, size) && inside(key.Modulus, data, size), "key view outside its input");
}

inline void one(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    bool valid = tuzDerValidate(data, size);
    tuzClearError();
    xdercursor cursor;
    tuzDerInit(&cursor, data, size);
    walk(cursor, data, size, 0);
    certificate(data, size);
    xx509algorithm algorithm;
    xtime time;
    xx509pubkey key;
    xbytesview whole{data, size};
    require(!tuzX509AlgorithmParse(whole, &algorithm) || valid, "algorithm parsed from invalid DER");
    require(!tuzX509TimeParse(whole, &time) || valid, "time parsed from invalid DER");
    require(!tuzX509PublicKeyParse(whole, &key) || valid, "key parsed from invalid DER");
    tuzClearError();

    xpemcursor pem;
    tuzPemInit(&pem, reinterpret_cast<const char *>(data), size);
    xpemblock block;
    xpemresult r;
    while ((r = tuzPemRead(&pem, &block)) == XPEM_BLOCK) {
        require(block.Raw.Data + block.Raw.Size == reinterpret_cast<const char *>(data) + pem.Offset, "PEM offset");
        size_t n = 0;
        bytes der = tuzPemDecodeNew(&block, &n);
        if (!der) {
            tuzClearError();
            continue;
        }
        // An exact-size copy, so a read past the decoded bytes is caught.
        auto *exact = static_cast<uint8_t *>(std::malloc(n ? n : 1));
        std::memcpy(exact, der, n);
        tuzFree(der);
        if (n) {
            tuzDerValidate(exact, n);
            certificate(exact, n);
        }
        tuzClearError();
        std::free(exact);
    }
    if (r == XPEM_ERROR)
        tuzClearError();
}

}  // namespace x509fuzz

#endif
