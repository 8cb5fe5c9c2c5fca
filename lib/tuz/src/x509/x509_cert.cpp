/* Certificate parsing: validates the whole input as DER once, then walks the
 * Certificate and TBSCertificate with cursors, applying the profile rules in
 * order, into a local view that is copied to the caller only when every rule
 * passed. The view borrows the caller's bytes; nothing is allocated. */
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

constexpr uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};

/* A subject-less certificate names its subject in a critical, non-empty SAN. */
bool hasCriticalSan(xbytesview extensions)
{
    if (extensions.Size == 0)
        return false;
    xdercursor list{extensions.Data, extensions.Size, 0};
    xdervalue sequence, value;
    next(list, &sequence);
    xdercursor c = enter(sequence);
    Context quiet{nullptr, 0, nullptr};
    while (next(c, &value)) {
        Extension extension;
        if (!parseExtension(quiet, value, &extension)) // cannot fail: the list was checked
            return false;
        if (!extension.critical || !sameBytes(extension.oid.Value, kSubjectAltName, sizeof kSubjectAltName))
            continue;
        xdercursor inner{extension.value.Data, extension.value.Size, 0};
        xdervalue names;
        return next(inner, &names) && isSequence(names) && names.Value.Size > 0;
    }
    return false;
}

/* The body of [1] or [2]: a BIT STRING's content. */
bool canonicalBits(xbytesview v)
{
    if (v.Size == 0 || v.Data[0] > 7)
        return false;
    uint8_t unused = v.Data[0];
    return unused == 0 || (v.Size > 1 && !(v.Data[v.Size - 1] & ((1u << unused) - 1)));
}

bool parseTbs(const Context &context, const xdervalue &tbs, xx509cert *cert)
{
    xdercursor c = enter(tbs);
    xdervalue v;
    next(c, &v);
    cert->Version = X509_VERSION_1;
    if (tuzDerIs(&v, XASN1_CONTEXT, 0, true)) {
        xdercursor inner = enter(v);
        xdervalue number, extra;
        next(inner, &number);
        bool known = isUniversal(number, XASN1_INTEGER) && number.Value.Size == 1 &&
                     (number.Value.Data[0] == 1 || number.Value.Data[0] == 2);
        if (!known || next(inner, &extra))
            return fail(context, X509_ERROR_VERSION, "explicit certificate version must be v2 or v3", v.Raw.Data);
        cert->Version = number.Value.Data[0] == 1 ? X509_VERSION_2 : X509_VERSION_3;
        if (!next(c, &v))
            return fail(context, X509_ERROR_CERTIFICATE, "TBSCertificate ends after its version", nullptr);
    }
    if (!isUniversal(v, XASN1_INTEGER))
        return fail(context, X509_ERROR_SERIAL, "serial number must be a canonical DER integer", v.Raw.Data);
    cert->Serial = v.Value;

    Algorithm signature;
    next(c, &v);
    if (!parseAlgorithm(context, v, &signature))
        return false;
    cert->TbsSignature = signature.view;

    next(c, &v);
    if (!parseName(context, v, false))
        return false;
    cert->Issuer = v.Raw;

    next(c, &v);
    xdercursor validity = enter(v);
    xdervalue notBefore, notAfter, extra;
    if (!isSequence(v) || !next(validity, &notBefore) || !next(validity, &notAfter) || next(validity, &extra))
        return fail(context, X509_ERROR_TIME, "certificate validity must contain exactly two times", v.Raw.Data);
    if (!parseTime(context, notBefore, &cert->NotBefore) || !parseTime(context, notAfter, &cert->NotAfter))
        return false;
    if (cert->NotAfter < cert->NotBefore)
        return fail(context, X509_ERROR_TIME, "certificate notAfter precedes notBefore", notAfter.Raw.Data);

    next(c, &v);
    if (!parseName(context, v, true))
        return false;
    cert->Subject = v.Raw;

    next(c, &v);
    xx509pubkey key;
    if (!parsePublicKey(context, v, &key))
        return false;
    cert->SubjectPublicKeyInfo = v.Raw;

    uint32_t previous = 0;
    while (next(c, &v)) {
        uint32_t number = v.Tag.Number;
        if (tuzEnumRaw(v.Tag.Class) != XASN1_CONTEXT || number < 1 || number > 3 || number <= previous)
            return fail(context, X509_ERROR_CERTIFICATE, "TBSCertificate optional fields are unknown or out of order",
                        v.Raw.Data);
        previous = number;
        if (number == 3) {
            if (!v.Tag.Constructed || cert->Version != X509_VERSION_3)
                return fail(context, X509_ERROR_VERSION, "extensions require a v3 explicit encoding", v.Raw.Data);
            xdercursor wrapper = enter(v);
            xdervalue list, more;
            if (!next(wrapper, &list) || !isSequence(list) || next(wrapper, &more))
                return fail(context, X509_ERROR_EXTENSION, "extensions field must explicitly wrap one DER sequence",
                            v.Raw.Data);
            if (!checkExtensions(context, list))
                return false;
            cert->Extensions = list.Raw;
            continue;
        }
        if (v.Tag.Constructed || cert->Version == X509_VERSION_1)
            return fail(context, X509_ERROR_VERSION,
                        number == 1 ? "issuerUniqueID requires v2 or v3 primitive encoding"
                                    : "subjectUniqueID requires v2 or v3 primitive encoding",
                        v.Raw.Data);
        if (!canonicalBits(v.Value))
            return fail(context, X509_ERROR_CERTIFICATE, "certificate unique identifier is not a canonical BIT STRING",
                        v.Raw.Data);
        xbytesview id{v.Value.Data + 1, v.Value.Size - 1};
        if (number == 1) {
            cert->IssuerUniqueId = id;
            cert->IssuerUniqueIdUnusedBits = v.Value.Data[0];
        } else {
            cert->SubjectUniqueId = id;
            cert->SubjectUniqueIdUnusedBits = v.Value.Data[0];
        }
    }
    return true;
}

bool parseCertificate(const Context &context, xx509cert *cert)
{
    xdercursor whole{context.base, context.size, 0};
    xdervalue root, tbs, algorithm, signature, extra;
    next(whole, &root);
    xdercursor c = enter(root);
    if (!isSequence(root) || !next(c, &tbs) || !next(c, &algorithm) || !next(c, &signature) || next(c, &extra))
        return fail(context, X509_ERROR_CERTIFICATE, "Certificate must contain exactly TBS, algorithm and signature",
                    context.base);
    if (!isSequence(tbs) || tbs.Value.Size == 0)
        return fail(context, X509_ERROR_CERTIFICATE, "TBSCertificate must be a nonempty DER sequence", tbs.Raw.Data);
    cert->Raw = root.Raw;
    cert->Tbs = tbs.Raw;
    if (!parseTbs(context, tbs, cert))
        return false;
    // An empty Name is exactly 30 00.
    if (cert->Subject.Size == 2 && !hasCriticalSan(cert->Extensions))
        return fail(context, X509_ERROR_NAME, "empty certificate subject requires a nonempty critical SAN",
                    cert->Subject.Data);
    Algorithm outer;
    if (!parseAlgorithm(context, algorithm, &outer))
        return false;
    if (!tuzBytesViewEqual(outer.view.Raw, cert->TbsSignature.Raw))
        return fail(context, X509_ERROR_ALGORITHM, "TBS and outer signature AlgorithmIdentifier differ",
                    algorithm.Raw.Data);
    cert->SignatureAlgorithm = outer.view;
    if (!isUniversal(signature, XASN1_BIT_STRING) || signature.Value.Data[0] != 0 || signature.Value.Size < 2)
        return fail(context, X509_ERROR_SIGNATURE, "certificate signature must be a nonempty octet-aligned BIT STRING",
                    signature.Raw.Data);
    cert->Signature = xbytesview{signature.Value.Data + 1, signature.Value.Size - 1};
    return true;
}

}  // namespace

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509Parse(const void *der, size_t size, xx509cert *cert)
{
    if (!der || size == 0 || !cert) {
        tuzRaiseArgument();
        return false;
    }
    Context context{static_cast<const uint8_t *>(der), size, "x509-parse"};
    if (!tuzDerValidate(der, size))
        return fail(context, X509_ERROR_DER, "certificate is not one complete canonical DER value", nullptr, true);
    xx509cert view{};
    if (!parseCertificate(context, &view))
        return false;
    *cert = view;
    return true;
}

bool tuzX509ValidAt(const xx509cert *cert, xtime time)
{
    if (!cert) {
        tuzRaiseArgument();
        return false;
    }
    return cert->NotBefore <= time && time <= cert->NotAfter;
}

}  // extern "C"
