/* Certificate extensions read on demand: cursors and lookups over extension
 * lists, the certificate lookup every accessor starts with (absence is DONE),
 * and the decoders of KeyUsage, BasicConstraints, ExtendedKeyUsage and the
 * two key identifiers, each strict about DER, criticality and the minimal
 * encodings RFC 5280 asks for. Nothing is allocated; results borrow the input. */
#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

// lookup accepts these as arrays of exactly three bytes and derives the length with sizeof. They
// hold OID content without tag and length, the same form as Extension's oid.Value.
constexpr uint8_t kSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kAuthorityKeyId[] = {0x55, 0x1D, 0x23};
constexpr uint8_t kExtendedKeyUsage[] = {0x55, 0x1D, 0x25};

// Checks the whole list before the cursor is set, so walking it later meets extensions that have
// already passed checkExtensions. The cursor points into the caller's bytes, which must outlive
// it.
bool initList(const Context &context, xbytesview extensions, xx509extcursor *cursor)
{
    // An empty view stands for a list without extensions and is not an error. Offset and size are
    // both 0, so the first read is already at the end.
    if (extensions.Size == 0) {
        cursor->Items = xdercursor{extensions.Data, 0, 0};
        return true;
    }
    if (!requireDer(context, extensions, X509_ERROR_DER, "Extensions is not one complete canonical DER value",
                    nullptr))
        return false;
    xdercursor whole{extensions.Data, extensions.Size, 0};
    xdervalue list;
    // The result can be ignored because requireDer has just accepted the same bytes as one
    // complete value.
    next(whole, &list);
    if (!checkExtensions(context, list))
        return false;
    cursor->Items = enter(list);
    return true;
}

/* The first Extension with the OID; NOT_FOUND when none has it. */
bool findInList(const Context &context, xbytesview extensions, const void *oid, size_t size, xx509ext *out)
{
    xx509extcursor cursor;
    // The full check runs before the search, so a malformed extension fails the call even when the
    // wanted one stands earlier in the list. findInExtensions differs: it stops at the first
    // match.
    if (!initList(context, extensions, &cursor))
        return false;
    xdervalue item;
    while (next(cursor.Items, &item)) {
        Extension e;
        parseExtension(context, item, &e); // cannot fail: the list was checked
        if (sameBytes(e.oid.Value, static_cast<const uint8_t *>(oid), size)) {
            *out = xx509ext{e.raw, e.oid.Value, e.critical, e.value};
            return true;
        }
    }
    // Here absence is a raised error and a false return, while the certificate accessors report it
    // as X509_DONE without raising one. An empty list also ends here.
    tuzRaiseAt(XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_NOT_FOUND, "x509-extension-list-find",
               "requested X.509 extension was not found", UINT64_MAX, false);
    return false;
}

// Just null and zero length are refused. The bytes are not decoded, so an OID that no extension
// carries ends as not found.
bool validOid(const void *oid, size_t size) { return oid && size > 0; }

/* The KeyUsage BIT STRING in its minimal named-bit form. */
bool decodeKeyUsage(const Context &context, xbytesview value, uint16_t *out)
{
    xdervalue v;
    xbytesview bits;
    uint8_t unused;
    if (!standalone(context, value, X509_ERROR_KEY_USAGE, "KeyUsage is not one valid DER BIT STRING", &v))
        return false;
    if (!tuzDerBitString(&v, &bits, &unused))
        return fail(context, X509_ERROR_KEY_USAGE, "KeyUsage is not a DER BIT STRING", v.Raw.Data, true);
    // Nine bits are defined, so a second octet may use its top bit alone; 0x7F masks the seven
    // positions that must be clear.
    if (bits.Size < 1 || bits.Size > 2 || (bits.Size == 2 && (bits.Data[1] & 0x7F)))
        return fail(context, X509_ERROR_KEY_USAGE, "KeyUsage contains invalid bits", v.Raw.Data);
    uint16_t usage = 0;
    int highest = -1;
    // Bit n counts from the top of the first octet and lands at 1 << n. One octet 0x06 sets n = 5
    // and n = 6, giving usage 0x60 and highest 6. The size test keeps n = 8 from reading past a
    // single octet.
    for (int n = 0; n < 9; ++n) {
        if ((size_t)n / 8 < bits.Size && (bits.Data[n / 8] & (0x80 >> (n % 8)))) {
            usage |= (uint16_t)(1u << n);
            highest = n;
        }
    }
    constexpr uint16_t kAgreementOnly = X509_USAGE_ENCIPHER_ONLY | X509_USAGE_DECIPHER_ONLY;
    // The encipher-only and decipher-only bits qualify key agreement and mean nothing without it.
    // Refusing zero usage here also guarantees that highest is at least 0 in the next test.
    if (usage == 0 || ((usage & kAgreementOnly) && !(usage & X509_USAGE_KEY_AGREEMENT)))
        return fail(context, X509_ERROR_KEY_USAGE, "KeyUsage is empty or uses agreement-only bits without keyAgreement",
                    v.Raw.Data);
    // The length must follow from the highest set bit. For 0x06, highest 6 demands 6 / 8 + 1 = 1
    // octet and 7 - 6 = 1 unused bit. Octets 80 00 fail, because highest 0 allows one octet.
    if (bits.Size != (size_t)highest / 8 + 1 || unused != 7 - highest % 8)
        return fail(context, X509_ERROR_KEY_USAGE, "KeyUsage named bits are not minimally encoded", v.Raw.Data);
    *out = usage;
    return true;
}

// Walks the two optional fields in their fixed order, with more telling whether item holds a field
// not yet consumed. An empty sequence is valid and means no CA and no path limit.
bool decodeBasicConstraints(const Context &context, xbytesview value, xx509basicconstraints *out)
{
    constexpr cstr kInvalid = "BasicConstraints has invalid defaults, path limit or trailing fields";
    xdervalue v;
    if (!standalone(context, value, X509_ERROR_BASIC_CONSTRAINTS, "BasicConstraints is not one valid DER sequence",
                    &v))
        return false;
    if (!isSequence(v))
        return fail(context, X509_ERROR_BASIC_CONSTRAINTS, "BasicConstraints is not one valid DER sequence",
                    v.Raw.Data);
    xx509basicconstraints result{false, false, 0};
    xdercursor c = enter(v);
    xdervalue item;
    bool more = next(c, &item);
    if (more && isUniversal(item, XASN1_BOOLEAN)) {
        // DER leaves the DEFAULT FALSE out.
        if (item.Value.Data[0] == 0)
            return fail(context, X509_ERROR_BASIC_CONSTRAINTS, kInvalid, item.Raw.Data);
        result.CA = true;
        more = next(c, &item);
    }
    if (more && isUniversal(item, XASN1_INTEGER)) {
        xbytesview n = item.Value;
        // DER puts a zero octet before a positive number whose top bit is set. It is dropped so
        // that the four-octet limit applies to the magnitude: 00 FF FF FF FF is accepted as
        // 4294967295.
        if (n.Size > 1 && n.Data[0] == 0)
            n = xbytesview{n.Data + 1, n.Size - 1};
        // A path limit is refused unless CA is true. The sign is tested on the original content,
        // not on n, because stripping 00 80 to 80 would make 128 look negative.
        if (!result.CA || (item.Value.Data[0] & 0x80) || n.Size > 4)
            return fail(context, X509_ERROR_BASIC_CONSTRAINTS, kInvalid, item.Raw.Data);
        // Big-endian accumulation: 01 00 gives 1, then 1 << 8 | 0 = 256. HasPathLimit separates an
        // explicit limit of 0 from no limit at all.
        for (size_t i = 0; i < n.Size; ++i)
            result.PathLimit = result.PathLimit << 8 | n.Data[i];
        result.HasPathLimit = true;
        more = next(c, &item);
    }
    // Whatever is still pending is an unknown field, a repeated one or one out of order, such as a
    // BOOLEAN after the INTEGER.
    if (more)
        return fail(context, X509_ERROR_BASIC_CONSTRAINTS, kInvalid, item.Raw.Data);
    *out = result;
    return true;
}

bool decodeSubjectKeyId(const Context &context, xbytesview value, xbytesview *out)
{
    xdervalue v;
    xbytesview id;
    if (!standalone(context, value, X509_ERROR_KEY_IDENTIFIER, "SubjectKeyIdentifier is not one DER OCTET STRING", &v))
        return false;
    if (!tuzDerOctets(&v, &id))
        return fail(context, X509_ERROR_KEY_IDENTIFIER, "SubjectKeyIdentifier is not an OCTET STRING", v.Raw.Data,
                    true);
    // An empty OCTET STRING is valid DER, so the length needs its own test. The returned
    // identifier is the string's content, without its tag and length.
    if (id.Size == 0)
        return fail(context, X509_ERROR_KEY_IDENTIFIER, "SubjectKeyIdentifier must be a nonempty OCTET STRING",
                    v.Raw.Data);
    *out = id;
    return true;
}

/* A non-empty INTEGER content without a redundant leading octet. */
bool minimalInteger(xbytesview n)
{
    // 00 7F and FF 80 are refused because the first octet merely repeats the sign of the second.
    // 00 80 and FF 7F pass, since dropping their first octet would change the sign. Zero and
    // negative numbers are accepted.
    return n.Size > 0 &&
           (n.Size == 1 || !((n.Data[0] == 0 && !(n.Data[1] & 0x80)) || (n.Data[0] == 0xFF && (n.Data[1] & 0x80))));
}

}  // namespace

// Fields are collected in a local result and copied to *out after the pairing rule holds, so a
// failure leaves the caller's structure alone. Key identifier, issuer names and serial all refer
// to the input bytes.
bool decodeAuthorityKeyId(const Context &context, xbytesview value, xx509authoritykeyid *out)
{
    constexpr cstr kInvalid = "AuthorityKeyIdentifier has invalid fields, order or issuer/serial pair";
    xdervalue v;
    if (!standalone(context, value, X509_ERROR_KEY_IDENTIFIER, "AuthorityKeyIdentifier is not one DER sequence", &v))
        return false;
    if (!isSequence(v))
        return fail(context, X509_ERROR_KEY_IDENTIFIER, "AuthorityKeyIdentifier is not one DER sequence", v.Raw.Data);
    xx509authoritykeyid result{};
    xdercursor c = enter(v);
    xdervalue item;
    int previous = -1;
    while (next(c, &item)) {
        int number = (int)item.Tag.Number;
        // Rising numbers rule out duplicates and reordering together, while an omitted field is
        // still allowed. Starting previous at -1 lets field 0 through.
        if (item.Tag.Class != XASN1_CONTEXT || number > 2 || number <= previous)
            return fail(context, X509_ERROR_KEY_IDENTIFIER, kInvalid, item.Raw.Data);
        previous = number;
        bool ok;
        if (number == 0) {
            // The field is recorded before ok is tested. That does no harm, because a false ok
            // returns below without copying result out.
            ok = !item.Tag.Constructed && item.Value.Size > 0;
            result.HasKeyId = true;
            result.KeyId = item.Value;
        } else if (number == 1) {
            if (!item.Tag.Constructed)
                return fail(context, X509_ERROR_KEY_IDENTIFIER, kInvalid, item.Raw.Data);
            if (!checkGeneralNames(context, enter(item), item.Raw.Data))
                return fail(context, X509_ERROR_KEY_IDENTIFIER, kInvalid, item.Raw.Data, true);
            ok = true;
            result.HasIssuer = true;
            result.Issuer.Items = enter(item);
        } else {
            // The context tag hides that this is an INTEGER, so its minimal form is checked here
            // by hand. The serial is kept as raw content octets, including any leading zero for
            // the sign.
            ok = !item.Tag.Constructed && minimalInteger(item.Value);
            result.HasSerial = true;
            result.Serial = item.Value;
        }
        if (!ok)
            return fail(context, X509_ERROR_KEY_IDENTIFIER, kInvalid, item.Raw.Data);
    }
    // Three shapes pass: a key identifier alone, issuer with serial, or all three. An empty
    // sequence and a lone serial fail the first half; a key identifier with just one of the pair
    // fails the second.
    if ((!result.HasKeyId && !result.HasIssuer) || result.HasIssuer != result.HasSerial)
        return fail(context, X509_ERROR_KEY_IDENTIFIER, kInvalid, v.Raw.Data);
    *out = result;
    return true;
}

namespace {

/* The accessor's lookup, then its criticality rule (nullptr: any). */
xx509result lookup(const xx509cert &cert, const uint8_t (&oid)[3], Extension *out, const Context &context,
                   int32_t code, cstr mustBeNonCritical)
{
    xx509result r = findExtension(cert, oid, sizeof oid, out);
    // out is filled when the result is X509_VALUE, so criticality may be read only then. Callers
    // that pass nullptr can give 0 as code, because it is used nowhere else.
    if (r == X509_VALUE && mustBeNonCritical && out->critical) {
        fail(context, code, mustBeNonCritical, out->raw.Data);
        return X509_ERROR;
    }
    return r;
}

}  // namespace

// Returns the first match, X509_DONE when there is none, and X509_ERROR for a broken view. Unlike
// initList it does not check the whole list first, so the accessors avoid that pass on each
// lookup.
xx509result findInExtensions(const Context &context, xbytesview list, const uint8_t *oid, size_t size,
                             Extension *out)
{
    if (list.Size == 0)
        return X509_DONE;
    auto invalid = [&] {
        fail(context, X509_ERROR_EXTENSION, "validated X.509 object contains an invalid Extensions view", list.Data);
        return X509_ERROR;
    };
    // A parsed object's view is valid; a hand-made one is walked safely.
    der::Fault fault;
    xdervalue sequence, item, id;
    // The outer SEQUENCE must fill the view exactly, so trailing bytes after it make the view
    // invalid.
    if (!list.Data || !der::parseItem(list.Data, list.Size, 0, &sequence, &fault) || sequence.Raw.Size != list.Size ||
        !isSequence(sequence))
        return invalid();
    xdercursor c = enter(sequence);
    while (c.Offset < c.Size) {
        if (!der::parseItem(c.Data, c.Size, c.Offset, &item, &fault) || !isSequence(item))
            return invalid();
        // Raw covers tag, length and content, so adding its size moves to the start of the next
        // extension.
        c.Offset += item.Raw.Size;
        xdercursor parts = enter(item);
        if (!next(parts, &id) || !isUniversal(id, XASN1_OBJECT_IDENTIFIER))
            return invalid();
        // Extensions that do not match are read no further than their OID. The matching one goes
        // through parseExtension, whose failure is an error and not absence.
        if (sameBytes(id.Value, oid, size))
            return parseExtension(context, item, out) ? X509_VALUE : X509_ERROR;
    }
    return X509_DONE;
}

xx509result findExtension(const xx509cert &cert, const uint8_t *oid, size_t size, Extension *out)
{
    // Failures inside the lookup are reported under the name x509-profile, not under the calling
    // accessor's own operation name, which appears in its later decoding errors.
    return findInExtensions(certificateContext(cert, "x509-profile"), cert.Extensions, oid, size, out);
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509ExtensionListInit(xbytesview extensions, xx509extcursor *cursor)
{
    if (!cursor || !tuzBytesViewValid(extensions)) {
        tuzRaiseArgument();
        return false;
    }
    return initList(Context{extensions.Data, extensions.Size, "x509-extension-list"}, extensions, cursor);
}

bool tuzX509ExtensionInit(const xx509cert *cert, xx509extcursor *cursor)
{
    if (!cert || !cursor || !tuzBytesViewValid(cert->Extensions)) {
        tuzRaiseArgument();
        return false;
    }
    return initList(certificateContext(*cert, "x509-extension-list"), cert->Extensions, cursor);
}

xx509result tuzX509ExtensionRead(xx509extcursor *cursor, xx509ext *extension)
{
    if (!cursor || !extension || !validCursor(cursor->Items)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    // The copy is stored back after the extension has parsed. A failed read therefore leaves the
    // caller's cursor where it was, and *extension is not written.
    xdercursor c = cursor->Items;
    xdervalue v;
    xderresult r = tuzDerRead(&c, &v);
    // The end of the list and a read failure both arrive here and must stay distinct, or a
    // caller's loop would take damaged input for a finished list.
    if (r != XDER_VALUE)
        return r == XDER_DONE ? X509_DONE : X509_ERROR;
    Extension e;
    if (!parseExtension(Context{c.Data, c.Size, "x509-extension-read"}, v, &e))
        return X509_ERROR;
    *extension = xx509ext{e.raw, e.oid.Value, e.critical, e.value};
    cursor->Items = c;
    return X509_VALUE;
}

bool tuzX509ExtensionListFind(xbytesview extensions, const void *oid, size_t size, xx509ext *extension)
{
    if (!extension || !tuzBytesViewValid(extensions) || !validOid(oid, size)) {
        tuzRaiseArgument();
        return false;
    }
    return findInList(Context{extensions.Data, extensions.Size, "x509-extension-list"}, extensions, oid, size,
                      extension);
}

bool tuzX509ExtensionFind(const xx509cert *cert, const void *oid, size_t size, xx509ext *extension)
{
    if (!cert || !extension || !tuzBytesViewValid(cert->Extensions) || !validOid(oid, size)) {
        tuzRaiseArgument();
        return false;
    }
    return findInList(certificateContext(*cert, "x509-extension-list"), cert->Extensions, oid, size, extension);
}

// Check the result before using *bits: an absent extension gives X509_DONE and leaves *bits as it
// was. Either criticality is accepted.
xx509result tuzX509KeyUsage(const xx509cert *cert, uint16_t *bits)
{
    if (!cert || !bits) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = certificateContext(*cert, "x509-key-usage");
    Extension e;
    xx509result r = lookup(*cert, kKeyUsage, &e, context, 0, nullptr);
    if (r != X509_VALUE)
        return r;
    return decodeKeyUsage(context, e.value, bits) ? X509_VALUE : X509_ERROR;
}

// A missing extension is reported as X509_DONE with *constraints untouched, which differs from a
// present but empty one, where X509_VALUE comes with CA false.
xx509result tuzX509BasicConstraints(const xx509cert *cert, xx509basicconstraints *constraints)
{
    if (!cert || !constraints) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = certificateContext(*cert, "x509-basic-constraints");
    Extension e;
    xx509result r = lookup(*cert, kBasicConstraints, &e, context, 0, nullptr);
    if (r != X509_VALUE)
        return r;
    return decodeBasicConstraints(context, e.value, constraints) ? X509_VALUE : X509_ERROR;
}

xx509result tuzX509ExtendedKeyUsage(const xx509cert *cert, xx509oidcursor *cursor)
{
    if (!cert || !cursor) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = certificateContext(*cert, "x509-extended-key-usage");
    Extension e;
    xx509result r = lookup(*cert, kExtendedKeyUsage, &e, context, 0, nullptr);
    if (r != X509_VALUE)
        return r;
    // The OID list is read under its own operation name, x509-oids, and a failure there is then
    // reported again under this accessor's context with the extended-key-usage code.
    if (!initOids(retag(context, "x509-oids"), e.value, cursor)) {
        fail(context, X509_ERROR_EXTENDED_KEY_USAGE, "ExtendedKeyUsage contains an invalid OID list", e.value.Data,
             true);
        return X509_ERROR;
    }
    return X509_VALUE;
}

// A critical extension is refused before its content is decoded. On success *keyId is a view into
// the certificate's bytes, so it must not outlive them.
xx509result tuzX509SubjectKeyId(const xx509cert *cert, xbytesview *keyId)
{
    if (!cert || !keyId) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = certificateContext(*cert, "x509-subject-key-id");
    Extension e;
    xx509result r =
        lookup(*cert, kSubjectKeyId, &e, context, X509_ERROR_KEY_IDENTIFIER, "SubjectKeyIdentifier must be non-critical");
    if (r != X509_VALUE)
        return r;
    return decodeSubjectKeyId(context, e.value, keyId) ? X509_VALUE : X509_ERROR;
}

// Takes the bare extension value, the DER OCTET STRING itself. With no surrounding Extension there
// is no critical flag to check, so just the content rules of decodeSubjectKeyId apply.
bool tuzX509SubjectKeyIdParse(xbytesview der, xbytesview *keyId)
{
    if (!keyId || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return decodeSubjectKeyId(Context{der.Data, der.Size, "x509-subject-key-id"}, der, keyId);
}

// Adds the lookup and the non-critical rule to the decoder that tuzX509AuthorityKeyIdParse also
// uses, so a change to the field rules affects both.
xx509result tuzX509AuthorityKeyId(const xx509cert *cert, xx509authoritykeyid *keyId)
{
    if (!cert || !keyId) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = certificateContext(*cert, "x509-authority-key-id");
    Extension e;
    xx509result r = lookup(*cert, kAuthorityKeyId, &e, context, X509_ERROR_KEY_IDENTIFIER,
                           "AuthorityKeyIdentifier must be non-critical");
    if (r != X509_VALUE)
        return r;
    return decodeAuthorityKeyId(context, e.value, keyId) ? X509_VALUE : X509_ERROR;
}

bool tuzX509AuthorityKeyIdParse(xbytesview der, xx509authoritykeyid *keyId)
{
    if (!keyId || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return decodeAuthorityKeyId(Context{der.Data, der.Size, "x509-authority-key-id"}, der, keyId);
}

}  // extern "C"
