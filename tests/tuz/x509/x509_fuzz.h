// One fuzz input through the DER validator and cursor (every typed reader on
// every primitive value), the certificate parser and the standalone parsers,
// the Name comparison and every extension reader of a parsed certificate, and
// the PEM reader with decoding, checking that every view stays inside the
// input, that ERROR always comes with an error and that failures leave outputs
// alone. Shared by the libFuzzer target and the corpus test, so the corpus
// runs in every ordinary test run.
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
#include <initializer_list>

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

// A three-way result: ERROR exactly when an error is current; cleared after.
inline bool settled(xx509result r, const char *what)
{
    require((r == X509_ERROR) == (tuzGetError() != nullptr), what);
    tuzClearError();
    return r == X509_VALUE;
}

inline void generalNames(xx509gencursor cursor, const uint8_t *data, size_t size)
{
    xx509genname n;
    xx509result r;
    while ((r = tuzX509GeneralNameRead(&cursor, &n)) == X509_VALUE) {
        require(inside(n.Raw, data, size) && inside(n.Value, data, size), "GeneralName outside its input");
        if (n.Type == X509_NAME_DIRECTORY)
            settled(tuzX509NameEqual(n.Value, n.Value), "directoryName against itself");
    }
    settled(r, "GeneralName read");
}

inline void names(const xx509cert &cert, const uint8_t *data, size_t size)
{
    xx509namecursor c;
    require(tuzX509NameInit(cert.Subject, &c), "the parsed subject fails to initialise");
    xx509nameattr a;
    xx509result r;
    while ((r = tuzX509NameRead(&c, &a)) == X509_VALUE)
        require(inside(a.Raw, data, size) && inside(a.Value, data, size), "Name attribute outside its input");
    settled(r, "Name read");
    xx509result self = tuzX509NameEqual(cert.Subject, cert.Subject);
    require(self != X509_DONE, "a Name differs from itself");
    settled(self, "Name against itself");
    settled(tuzX509NameEqual(cert.Issuer, cert.Subject), "issuer against subject");
    settled(tuzX509NameWithin(cert.Subject, cert.Issuer), "subject within issuer");
}

inline void extensions(const xx509cert &cert, const uint8_t *data, size_t size)
{
    xx509extcursor list;
    require(tuzX509ExtensionInit(&cert, &list), "the parsed extensions fail to initialise");
    xx509ext e;
    xx509result r;
    while ((r = tuzX509ExtensionRead(&list, &e)) == X509_VALUE)
        require(inside(e.Raw, data, size) && inside(e.Value, data, size), "Extension outside its input");
    settled(r, "Extension read");
    uint16_t bits;
    settled(tuzX509KeyUsage(&cert, &bits), "KeyUsage");
    xx509basicconstraints bc;
    settled(tuzX509BasicConstraints(&cert, &bc), "BasicConstraints");
    xbytesview id;
    if (settled(tuzX509SubjectKeyId(&cert, &id), "SubjectKeyId"))
        require(inside(id, data, size), "SubjectKeyId outside its input");
    xx509authoritykeyid aki;
    if (settled(tuzX509AuthorityKeyId(&cert, &aki), "AuthorityKeyId") && aki.HasIssuer)
        generalNames(aki.Issuer, data, size);
    xx509gencursor g;
    if (settled(tuzX509SubjectAltName(&cert, &g), "SubjectAltName"))
        generalNames(g, data, size);
    if (settled(tuzX509IssuerAltName(&cert, &g), "IssuerAltName"))
        generalNames(g, data, size);
    xx509oidcursor oids;
    if (settled(tuzX509ExtendedKeyUsage(&cert, &oids), "ExtendedKeyUsage")) {
        xbytesview oid;
        while ((r = tuzX509OidRead(&oids, &oid)) == X509_VALUE)
            require(inside(oid, data, size), "OID outside its input");
        settled(r, "OID read");
    }
    xx509distributioncursor points;
    for (int which = 0; which < 2; ++which) {
        r = which ? tuzX509FreshestCrl(&cert, &points) : tuzX509CrlPoints(&cert, &points);
        if (!settled(r, "distribution points"))
            continue;
        xx509distributionpoint p;
        while ((r = tuzX509DistributionRead(&points, &p)) == X509_VALUE) {
            require(inside(p.Raw, data, size), "DistributionPoint outside its input");
            if (p.HasName && p.Name.Type == X509_DISTRIBUTION_FULL_NAME)
                generalNames(p.Name.FullNames, data, size);
            if (p.HasIssuer)
                generalNames(p.Issuer, data, size);
        }
        settled(r, "DistributionPoint read");
    }
}

// The standalone readers of names and extension values on the whole input.
inline void standalone(const uint8_t *data, size_t size, bool valid)
{
    xbytesview whole{data, size};
    xx509namecursor name;
    xx509extcursor list;
    xx509gencursor g;
    xx509oidcursor oids;
    xx509distributioncursor points;
    xx509distributionpoint point;
    xx509authoritykeyid aki;
    xbytesview id;
    require(!tuzX509NameInit(whole, &name) || valid, "Name from invalid DER");
    require(!tuzX509ExtensionListInit(whole, &list) || valid, "Extensions from invalid DER");
    require(!tuzX509GeneralNameInit(whole, &g) || valid, "GeneralNames from invalid DER");
    require(!tuzX509OidInit(whole, &oids) || valid, "OID list from invalid DER");
    require(!tuzX509DistributionInit(whole, &points) || valid, "distribution points from invalid DER");
    require(!tuzX509DistributionPointParse(whole, &point) || valid, "DistributionPoint from invalid DER");
    require(!tuzX509AuthorityKeyIdParse(whole, &aki) || valid, "AuthorityKeyId from invalid DER");
    require(!tuzX509SubjectKeyIdParse(whole, &id) || valid, "SubjectKeyId from invalid DER");
    xx509issuingpoint issuing;
    xx509crlreason reason;
    xtime when;
    require(!tuzX509IssuingPointParse(whole, &issuing) || valid, "IssuingDistributionPoint from invalid DER");
    require(!tuzX509CrlNumberParse(whole, &id) || valid, "CRL number from invalid DER");
    require(!tuzX509CrlReasonParse(whole, &reason) || valid, "CRLReason from invalid DER");
    require(!tuzX509CrlInvalidityDateParse(whole, &when) || valid, "InvalidityDate from invalid DER");
    tuzClearError();
    if (valid) {
        settled(tuzX509NameEqual(whole, whole), "input as a Name");
        settled(tuzX509NameWithin(whole, whole), "input within itself");
    }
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
    names(cert, data, size);
    extensions(cert, data, size);
}

// A CRL: views inside the input, every entry and accessor settled, every listed serial found.
inline void crl(const uint8_t *data, size_t size)
{
    xx509crl list;
    if (!tuzX509CrlParse(data, size, &list)) {
        require(tuzGetError() != nullptr, "failed CRL parse without an error");
        tuzClearError();
        return;
    }
    for (const xbytesview &v : {list.Raw, list.Tbs, list.Issuer, list.Revoked, list.Extensions, list.Signature})
        require(inside(v, data, size), "CRL view outside its input");
    xbytesview number;
    xx509authoritykeyid aki;
    xx509issuingpoint point;
    xx509distributioncursor freshest;
    settled(tuzX509CrlNumber(&list, &number), "CRL number");
    settled(tuzX509CrlDeltaBase(&list, &number), "delta base");
    settled(tuzX509CrlAuthorityKeyId(&list, &aki), "CRL AuthorityKeyIdentifier");
    settled(tuzX509CrlIssuingPoint(&list, &point), "issuing point");
    settled(tuzX509CrlFreshest(&list, &freshest), "FreshestCRL");
    xx509crlcursor cursor;
    require(tuzX509CrlEntryInit(&list, &cursor), "entries of a parsed CRL");
    xx509crlentry entry, found;
    xx509result r;
    while ((r = tuzX509CrlEntryRead(&cursor, &entry)) == X509_VALUE) {
        require(inside(entry.Raw, data, size) && inside(entry.Extensions, data, size), "entry view outside its input");
        require(tuzX509CrlFind(&list, entry.Serial, &found) == X509_VALUE, "listed serial not found");
        xx509crlreason reason;
        xtime when;
        xx509gencursor names;
        settled(tuzX509CrlEntryReason(&entry, &reason), "entry reason");
        settled(tuzX509CrlEntryInvalidityDate(&entry, &when), "entry invalidity date");
        settled(tuzX509CrlEntryIssuer(&entry, &names), "entry issuer");
    }
    require(r == X509_DONE, "entries of a parsed CRL fail to read");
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
    crl(data, size);
    xx509algorithm algorithm;
    xtime time;
    xx509pubkey key;
    xbytesview whole{data, size};
    require(!tuzX509AlgorithmParse(whole, &algorithm) || valid, "algorithm parsed from invalid DER");
    require(!tuzX509TimeParse(whole, &time) || valid, "time parsed from invalid DER");
    require(!tuzX509PublicKeyParse(whole, &key) || valid, "key parsed from invalid DER");
    tuzClearError();
    standalone(data, size, valid);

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
            crl(exact, n);
        }
        tuzClearError();
        std::free(exact);
    }
    if (r == XPEM_ERROR)
        tuzClearError();
}

}  // namespace x509fuzz

#endif
