/* Content codings: the names of the built-in codings, the Content-Encoding
 * walk (token lists over every field of the name, validated as they go), its
 * plan and the writer of the joined value, and Accept-Encoding: a record of
 * the best quality per coding built from weighted tokens, the quality rules
 * for absent members and the choice of a response coding. */
#include <tuz/http_encoding.h>

#include "http/http_internal.h"

using namespace tuz::http;

namespace {

constexpr xstrview kContentEncoding = TUZ_STR_INIT("Content-Encoding");
constexpr xstrview kAcceptEncoding = TUZ_STR_INIT("Accept-Encoding");
constexpr xstrview kIdentity = TUZ_STR_INIT("identity");
constexpr xstrview kGzip = TUZ_STR_INIT("gzip");
constexpr xstrview kLegacyGzip = TUZ_STR_INIT("x-gzip");
constexpr xstrview kDeflate = TUZ_STR_INIT("deflate");

rimocoding codingOf(xstrview token)
{
    if (tokenEqual(token, kGzip) || tokenEqual(token, kLegacyGzip))
        return RIMO_CODING_GZIP;
    if (tokenEqual(token, kDeflate))
        return RIMO_CODING_DEFLATE;
    if (tokenEqual(token, kIdentity))
        return RIMO_CODING_IDENTITY;
    return RIMO_CODING_NONE;
}

/* ---- Content-Encoding ---- */

rimonext encodingRule(xstrview value, size_t &offset, rimocontentencodingitem &item)
{
    size_t at = offset;
    xstrview token;
    rimonext r = tokenRead(value, at, token);
    if (r == RIMO_NEXT_ERROR)
        return r;
    if (r == RIMO_NEXT_ITEM)
        item = rimocontentencodingitem{token, codingOf(token)};
    offset = at;
    return r;
}

const MemberRule<rimocontentencodingitem> kEncodingRule = encodingRule;

/* The plan; raises VALUE on syntax and size overflow on a joined size that
 * would wrap. */
bool planRead(const rimofield *fields, size_t count, rimocontentencodingplan &plan)
{
    plan = rimocontentencodingplan{};
    for (size_t i = namedFrom(fields, count, kContentEncoding, 0); i < count;
         i = namedFrom(fields, count, kContentEncoding, i + 1)) {
        xstrview value = fieldAt(fields, i).Value;
        if ((plan.FieldCount++ && !grow(plan.JoinedSize, kListSeparator.Size)) || !grow(plan.JoinedSize, value.Size))
            return false;
        size_t offset = 0;
        rimocontentencodingitem item{};
        for (rimonext r; (r = encodingRule(value, offset, item)) != RIMO_NEXT_END;) {
            if (r == RIMO_NEXT_ERROR) {
                tuzRaiseValue();
                return false;
            }
            ++plan.CodingCount;
            switch (item.Coding) {
            case RIMO_CODING_IDENTITY:
                plan.Flags |= RIMO_CONTENT_ENCODING_IDENTITY;
                break;
            case RIMO_CODING_GZIP:
            case RIMO_CODING_DEFLATE:
                ++plan.DecoderCount;
                break;
            default:
                ++plan.UnknownCount;
                plan.Flags |= RIMO_CONTENT_ENCODING_UNKNOWN;
                break;
            }
            if (tokenEqual(item.Token, kLegacyGzip))
                plan.Flags |= RIMO_CONTENT_ENCODING_LEGACY;
        }
    }
    if (plan.FieldCount)
        plan.Flags |= RIMO_CONTENT_ENCODING_PRESENT;
    return true;
}

bool encodingTouched(const rimofield *fields, size_t count, Region r)
{
    if (touches(r, Region{fields, count * sizeof(rimofield)}))
        return true;
    for (size_t i = namedFrom(fields, count, kContentEncoding, 0); i < count;
         i = namedFrom(fields, count, kContentEncoding, i + 1))
        if (touches(r, region(fieldAt(fields, i).Value)))
            return true;
    return false;
}

/* ---- Accept-Encoding ---- */

constexpr uint32_t kAcceptFlags = RIMO_ACCEPT_ENCODING_PRESENT | RIMO_ACCEPT_ENCODING_GZIP |
                                  RIMO_ACCEPT_ENCODING_DEFLATE | RIMO_ACCEPT_ENCODING_IDENTITY |
                                  RIMO_ACCEPT_ENCODING_WILDCARD;

/* A record some sequence of adds can produce: known flags, explicit members
 * only with PRESENT, qualities in range and non-zero only when explicit. */
bool acceptValid(const rimoacceptencoding &r)
{
    if ((r.Flags & ~kAcceptFlags) ||
        ((r.Flags & ~uint32_t(RIMO_ACCEPT_ENCODING_PRESENT)) && !(r.Flags & RIMO_ACCEPT_ENCODING_PRESENT)))
        return false;
    const struct {
        uint16_t quality;
        uint32_t flag;
    } slots[] = {{r.Gzip, RIMO_ACCEPT_ENCODING_GZIP},
                 {r.Deflate, RIMO_ACCEPT_ENCODING_DEFLATE},
                 {r.Identity, RIMO_ACCEPT_ENCODING_IDENTITY},
                 {r.Wildcard, RIMO_ACCEPT_ENCODING_WILDCARD}};
    for (auto s : slots)
        if (s.quality > RIMO_QUALITY_MAX || (s.quality && !(r.Flags & s.flag)))
            return false;
    return true;
}

/* One field value into the record; false on syntax (record then undefined). */
bool acceptAdd(rimoacceptencoding &r, xstrview value)
{
    r.Flags |= RIMO_ACCEPT_ENCODING_PRESENT;
    size_t offset = 0;
    rimoweightedtoken t;
    for (rimonext n; (n = weightedTokenRead(value, offset, t)) != RIMO_NEXT_END;) {
        if (n == RIMO_NEXT_ERROR)
            return false;
        uint16_t *slot = nullptr;
        uint32_t flag = 0;
        if (t.Token.Size == 1 && t.Token.Data[0] == '*') {
            slot = &r.Wildcard;
            flag = RIMO_ACCEPT_ENCODING_WILDCARD;
        } else if (tokenEqual(t.Token, kGzip)) {
            slot = &r.Gzip;
            flag = RIMO_ACCEPT_ENCODING_GZIP;
        } else if (tokenEqual(t.Token, kDeflate)) {
            slot = &r.Deflate;
            flag = RIMO_ACCEPT_ENCODING_DEFLATE;
        } else if (tokenEqual(t.Token, kIdentity)) {
            slot = &r.Identity;
            flag = RIMO_ACCEPT_ENCODING_IDENTITY;
        } else {
            continue;
        }
        if (t.Quality > *slot)
            *slot = t.Quality;
        r.Flags |= flag;
    }
    return true;
}

uint16_t acceptQuality(const rimoacceptencoding &r, int32_t coding)
{
    if (!(r.Flags & RIMO_ACCEPT_ENCODING_PRESENT))
        return RIMO_QUALITY_MAX;
    bool wildcard = r.Flags & RIMO_ACCEPT_ENCODING_WILDCARD;
    switch (coding) {
    case RIMO_CODING_GZIP:
        return (r.Flags & RIMO_ACCEPT_ENCODING_GZIP) ? r.Gzip : wildcard ? r.Wildcard : 0;
    case RIMO_CODING_DEFLATE:
        return (r.Flags & RIMO_ACCEPT_ENCODING_DEFLATE) ? r.Deflate : wildcard ? r.Wildcard : 0;
    default: // identity stays acceptable unless refused by name or by "*;q=0"
        return (r.Flags & RIMO_ACCEPT_ENCODING_IDENTITY) ? r.Identity
               : wildcard && r.Wildcard == 0             ? 0
                                                         : RIMO_QUALITY_MAX;
    }
}

bool oneCoding(int32_t c) { return c == RIMO_CODING_IDENTITY || c == RIMO_CODING_GZIP || c == RIMO_CODING_DEFLATE; }

/* A caller's record, checked; ARGUMENT otherwise. */
bool acceptLoad(const rimoacceptencoding *p, rimoacceptencoding &r)
{
    if (!p || !tuzMemRangeValid(p, sizeof *p) || !acceptValid(r = load<rimoacceptencoding>(p))) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

xstrview tuzHttpCodingName(rimocoding iCoding)
{
    switch (tuzEnumRaw(iCoding)) {
    case RIMO_CODING_IDENTITY:
        return kIdentity;
    case RIMO_CODING_GZIP:
        return kGzip;
    case RIMO_CODING_DEFLATE:
        return kDeflate;
    default:
        return xstrview{nullptr, 0};
    }
}

rimocoding tuzHttpCodingParse(xstrview Token)
{
    if (!viewOk(Token)) {
        tuzRaiseArgument();
        return RIMO_CODING_NONE;
    }
    return codingOf(Token);
}

void tuzHttpContentEncodingCursorInit(rimocontentencodingcursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimocontentencodingcursor{});
}

rimonext tuzHttpContentEncodingNext(const rimofield *pFields, size_t iCount, rimocontentencodingcursor *pCursor,
                                    rimocontentencodingitem *pItem)
{
    if (!outputsApart({region(pCursor), region(pItem)}, {}) ||
        !fieldsOk(pFields, iCount, {region(pCursor), region(pItem)}))
        return RIMO_NEXT_ERROR;
    store(pItem, rimocontentencodingitem{});
    auto c = load<rimocontentencodingcursor>(pCursor);
    // A cursor rests on a field of the name, or off one with offset 0, or at the end.
    bool onField = c.Field < iCount && tokenEqual(fieldAt(pFields, c.Field).Name, kContentEncoding);
    if (c.Field > iCount || (onField ? c.Offset > fieldAt(pFields, c.Field).Value.Size : c.Offset != 0)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!onField)
        c.Field = namedFrom(pFields, iCount, kContentEncoding, c.Field);
    rimocontentencodingitem item{};
    rimonext r = namedMemberStep(pFields, iCount, kContentEncoding, c.Field, c.Offset, item, kEncodingRule);
    if (r == RIMO_NEXT_ERROR) {
        tuzRaiseValue();
        return r;
    }
    store(pCursor, c);
    store(pItem, item);
    return r;
}

bool tuzHttpContentEncodingPlan(const rimofield *pFields, size_t iCount, rimocontentencodingplan *pPlan)
{
    if (!outputsApart({region(pPlan)}, {}) || !fieldsOk(pFields, iCount, {region(pPlan)}))
        return false;
    store(pPlan, rimocontentencodingplan{});
    rimocontentencodingplan plan;
    if (!planRead(pFields, iCount, plan))
        return false;
    store(pPlan, plan);
    return true;
}

bool tuzHttpContentEncodingWrite(const rimofield *pFields, size_t iCount, void *pOutput, size_t iCapacity,
                                 size_t *pSize)
{
    rimocontentencodingplan plan;
    if (!outputArgs(pOutput, iCapacity, pSize) || !fieldsOk(pFields, iCount) || !planRead(pFields, iCount, plan))
        return false;
    return outputFinish(
        pOutput, iCapacity, pSize, plan.JoinedSize, [&](Region r) { return encodingTouched(pFields, iCount, r); },
        [&](char *out) {
            bool first = true;
            for (size_t i = namedFrom(pFields, iCount, kContentEncoding, 0); i < iCount;
                 i = namedFrom(pFields, iCount, kContentEncoding, i + 1)) {
                out = put(first ? out : put(out, kListSeparator), fieldAt(pFields, i).Value);
                first = false;
            }
        });
}

void tuzHttpAcceptEncodingInit(rimoacceptencoding *pRecord)
{
    if (outputsApart({region(pRecord)}, {}))
        store(pRecord, rimoacceptencoding{});
}

bool tuzHttpAcceptEncodingValid(const rimoacceptencoding *pRecord)
{
    return pRecord && tuzMemRangeValid(pRecord, sizeof *pRecord) && acceptValid(load<rimoacceptencoding>(pRecord));
}

bool tuzHttpAcceptEncodingAdd(rimoacceptencoding *pRecord, xstrview Value)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    rimoacceptencoding r;
    if (!outputsApart({region(pRecord)}, {region(Value)}) || !acceptLoad(pRecord, r))
        return false;
    if (!acceptAdd(r, Value)) {
        tuzRaiseValue();
        return false;
    }
    store(pRecord, r);
    return true;
}

bool tuzHttpAcceptEncodingParse(const rimofield *pFields, size_t iCount, rimoacceptencoding *pRecord)
{
    if (!outputsApart({region(pRecord)}, {}) || !fieldsOk(pFields, iCount, {region(pRecord)}))
        return false;
    store(pRecord, rimoacceptencoding{});
    rimoacceptencoding r{};
    for (size_t i = namedFrom(pFields, iCount, kAcceptEncoding, 0); i < iCount;
         i = namedFrom(pFields, iCount, kAcceptEncoding, i + 1))
        if (!acceptAdd(r, fieldAt(pFields, i).Value)) {
            tuzRaiseValue();
            return false;
        }
    store(pRecord, r);
    return true;
}

uint16 tuzHttpAcceptEncodingQuality(const rimoacceptencoding *pRecord, rimocoding iCoding)
{
    rimoacceptencoding r;
    if (!acceptLoad(pRecord, r))
        return 0;
    if (!oneCoding(tuzEnumRaw(iCoding))) {
        tuzRaiseArgument();
        return 0;
    }
    return acceptQuality(r, tuzEnumRaw(iCoding));
}

rimocoding tuzHttpAcceptEncodingSelect(const rimoacceptencoding *pRecord, uint32 iAvailable, rimocoding iPreferred)
{
    rimoacceptencoding r;
    if (!acceptLoad(pRecord, r))
        return RIMO_CODING_NONE;
    int32_t preferred = tuzEnumRaw(iPreferred);
    if ((iAvailable & ~uint32_t(0x7)) || (preferred != RIMO_CODING_NONE && !oneCoding(preferred))) {
        tuzRaiseArgument();
        return RIMO_CODING_NONE;
    }
    int32_t best = RIMO_CODING_NONE;
    uint16_t bestQuality = 0;
    if (preferred & iAvailable) {
        bestQuality = acceptQuality(r, preferred);
        best = bestQuality ? preferred : RIMO_CODING_NONE;
    }
    for (int32_t c : {RIMO_CODING_GZIP, RIMO_CODING_DEFLATE, RIMO_CODING_IDENTITY}) {
        uint16_t q = (c & iAvailable) ? acceptQuality(r, c) : 0;
        if (q > bestQuality) {
            best = c;
            bestQuality = q;
        }
    }
    return rimocoding(best);
}

}  // extern "C"
