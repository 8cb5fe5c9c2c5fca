/* Trailer fields: the names that may never travel in a trailer section
 * (framing, routing, request modifiers, authentication, response controls and
 * payload processing would be acted on too late or smuggled past checks), the
 * Trailer declaration, checks of a section and the Trailer value writer. */
#include <tuz/http_trailer.h>

#include "http/http_internal.h"

using namespace tuz::http;

namespace {

constexpr xstrview kTrailer = TUZ_STR_INIT("Trailer");

constexpr xstrview kForbidden[] = {
    TUZ_STR_INIT("age"),
    TUZ_STR_INIT("authorization"),
    TUZ_STR_INIT("cache-control"),
    TUZ_STR_INIT("connection"),
    TUZ_STR_INIT("content-encoding"),
    TUZ_STR_INIT("content-language"),
    TUZ_STR_INIT("content-length"),
    TUZ_STR_INIT("content-location"),
    TUZ_STR_INIT("content-range"),
    TUZ_STR_INIT("content-type"),
    TUZ_STR_INIT("cookie"),
    TUZ_STR_INIT("date"),
    TUZ_STR_INIT("expect"),
    TUZ_STR_INIT("expires"),
    TUZ_STR_INIT("host"),
    TUZ_STR_INIT("if-match"),
    TUZ_STR_INIT("if-modified-since"),
    TUZ_STR_INIT("if-none-match"),
    TUZ_STR_INIT("if-range"),
    TUZ_STR_INIT("if-unmodified-since"),
    TUZ_STR_INIT("keep-alive"),
    TUZ_STR_INIT("location"),
    TUZ_STR_INIT("max-forwards"),
    TUZ_STR_INIT("pragma"),
    TUZ_STR_INIT("proxy-authenticate"),
    TUZ_STR_INIT("proxy-authorization"),
    TUZ_STR_INIT("proxy-connection"),
    TUZ_STR_INIT("range"),
    TUZ_STR_INIT("retry-after"),
    TUZ_STR_INIT("set-cookie"),
    TUZ_STR_INIT("te"),
    TUZ_STR_INIT("trailer"),
    TUZ_STR_INIT("transfer-encoding"),
    TUZ_STR_INIT("upgrade"),
    TUZ_STR_INIT("vary"),
    TUZ_STR_INIT("warning"),
    TUZ_STR_INIT("www-authenticate"),
};
static_assert(sizeof kForbidden / sizeof kForbidden[0] == 37);

}  // namespace

bool tuz::http::trailerNameAllowed(xstrview name)
{
    if (!tokenValid(name))
        return false;
    for (xstrview f : kForbidden)
        if (tokenEqual(f, name))
            return false;
    return true;
}

namespace {

bool sectionOk(const rimofield *trailers, size_t count)
{
    if (!fieldsOk(trailers, count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        rimofield f = fieldAt(trailers, i);
        if (!trailerNameAllowed(f.Name) || !fieldValueValid(u8(f.Value), f.Value.Size)) {
            tuzRaiseValue();
            return false;
        }
    }
    return true;
}

/* True when an earlier trailer has the same name: each name is written once. */
bool repeated(const rimofield *trailers, size_t i)
{
    xstrview name = fieldAt(trailers, i).Name;
    for (size_t j = 0; j < i; ++j)
        if (tokenEqual(fieldAt(trailers, j).Name, name))
            return true;
    return false;
}

bool trailersTouched(const rimofield *trailers, size_t count, Region r)
{
    if (touches(r, Region{trailers, count * sizeof(rimofield)}))
        return true;
    for (size_t i = 0; i < count; ++i)
        if (touches(r, region(fieldAt(trailers, i).Name)))
            return true;
    return false;
}

}  // namespace

extern "C" {

bool tuzHttpTrailerNameValid(xstrview Name)
{
    if (!viewOk(Name)) {
        tuzRaiseArgument();
        return false;
    }
    if (!trailerNameAllowed(Name)) {
        tuzRaiseValue();
        return false;
    }
    return true;
}

bool tuzHttpTrailerSectionValid(const rimofield *pTrailers, size_t iCount) { return sectionOk(pTrailers, iCount); }

bool tuzHttpTrailerCount(const rimofield *pFields, size_t iCount, size_t *pCount)
{
    if (!outputsApart({region(pCount)}, {}) || !fieldsOk(pFields, iCount, {region(pCount)}))
        return false;
    store(pCount, size_t(0));
    size_t n = 0;
    for (size_t i = namedFrom(pFields, iCount, kTrailer, 0); i < iCount;
         i = namedFrom(pFields, iCount, kTrailer, i + 1)) {
        xstrview value = fieldAt(pFields, i).Value, name;
        size_t offset = 0;
        for (rimonext r; (r = tokenRead(value, offset, name)) != RIMO_NEXT_END; ++n)
            if (r == RIMO_NEXT_ERROR || !trailerNameAllowed(name)) {
                tuzRaiseValue();
                return false;
            }
    }
    store(pCount, n);
    return true;
}

rimonext tuzHttpTrailerFind(const rimofield *pFields, size_t iCount, xstrview Name)
{
    if (!viewOk(Name)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!fieldsOk(pFields, iCount))
        return RIMO_NEXT_ERROR;
    if (!trailerNameAllowed(Name)) {
        tuzRaiseValue();
        return RIMO_NEXT_ERROR;
    }
    return fieldTokenFind(pFields, iCount, kTrailer, Name);
}

bool tuzHttpTrailerNamesWrite(const rimofield *pTrailers, size_t iCount, void *pOutput, size_t iCapacity,
                              size_t *pSize)
{
    if (!outputArgs(pOutput, iCapacity, pSize) || !sectionOk(pTrailers, iCount))
        return false;
    size_t need = 0;
    for (size_t i = 0, written = 0; i < iCount; ++i) {
        if (repeated(pTrailers, i))
            continue;
        if (!grow(need, fieldAt(pTrailers, i).Name.Size) || (written++ && !grow(need, 2)))
            return false;
    }
    return outputFinish(
        pOutput, iCapacity, pSize, need, [&](Region r) { return trailersTouched(pTrailers, iCount, r); },
        [&](char *out) {
            char *start = out;
            for (size_t i = 0; i < iCount; ++i) {
                if (repeated(pTrailers, i))
                    continue;
                out = put(out != start ? put(out, kListSeparator) : out, fieldAt(pTrailers, i).Name);
            }
        });
}

str tuzHttpTrailerNamesBuild(const rimofield *pTrailers, size_t iCount, size_t *pSize)
{
    if (!sectionOk(pTrailers, iCount))
        return nullptr;
    return buildText(
        pSize, [&](Region r) { return trailersTouched(pTrailers, iCount, r); },
        [&](void *out, size_t cap, size_t *n) { return tuzHttpTrailerNamesWrite(pTrailers, iCount, out, cap, n); });
}

}  // extern "C"
