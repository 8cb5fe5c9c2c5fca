/* Header lists: queries by position and by name, deep copies and swaps.
 * Lookups compare names ASCII case-insensitively and borrow the list's
 * fields, which stay valid until its next change. */
#include "http/headers_internal.h"

namespace tuz::rimo::headers {
namespace {

/* Index of the n-th field of the name, or the count. */
size_t nth(const rimoheaders *h, xstrview name, size_t n)
{
    // n is decremented only on a matching name, since && skips it otherwise. With names A, B, a
    // and n = 1, index 0 lowers n to 0, index 1 is skipped and index 2 is returned.
    for (size_t i = 0; i < h->count; ++i)
        if (tuzHttpFieldNameEqual(h->fields[i].Name, name) && n-- == 0)
            return i;
    return h->count;
}

size_t matches(const rimoheaders *h, xstrview name)
{
    size_t n = 0;
    for (size_t i = 0; i < h->count; ++i)
        n += tuzHttpFieldNameEqual(h->fields[i].Name, name);
    return n;
}

// Null stands for a rejected list or name as well as for a field that is absent; only the
// rejections raise an error.
const rimofield *nthField(const rimoheaders *h, xstrview name, size_t n)
{
    if (!listOk(h) || !nameOk(name))
        return nullptr;
    size_t i = nth(h, name, n);
    return i < h->count ? &h->fields[i] : nullptr;
}

}  // namespace
}  // namespace tuz::rimo::headers

using namespace tuz::rimo;
using namespace tuz::rimo::headers;

extern "C" {

size_t tuzHttpHeadersCount(const rimoheaders *pHeaders) { return listOk(pHeaders) ? pHeaders->count : 0; }

// Counts name and value bytes only, not the separators or line ends a written block adds.
size_t tuzHttpHeadersBytes(const rimoheaders *pHeaders) { return listOk(pHeaders) ? pHeaders->logical : 0; }

// An empty list answers null even when its field array is already allocated.
const rimofield *tuzHttpHeadersData(const rimoheaders *pHeaders)
{
    return listOk(pHeaders) && pHeaders->count ? pHeaders->fields : nullptr;
}

const rimofield *tuzHttpHeadersAt(const rimoheaders *pHeaders, size_t iIndex)
{
    return listOk(pHeaders) && iIndex < pHeaders->count ? &pHeaders->fields[iIndex] : nullptr;
}

// A rejected list or name also answers false, so false alone does not prove the field absent.
bool tuzHttpHeadersHas(const rimoheaders *pHeaders, xstrview Name) { return nthField(pHeaders, Name, 0) != nullptr; }

size_t tuzHttpHeadersCountName(const rimoheaders *pHeaders, xstrview Name)
{
    return listOk(pHeaders) && nameOk(Name) ? matches(pHeaders, Name) : 0;
}

const rimofield *tuzHttpHeadersGet(const rimoheaders *pHeaders, xstrview Name)
{
    return nthField(pHeaders, Name, 0);
}

// n counts from zero among the fields of that name, in list order.
const rimofield *tuzHttpHeadersGetNth(const rimoheaders *pHeaders, xstrview Name, size_t n)
{
    return nthField(pHeaders, Name, n);
}

// Tells absent (END), exactly one (ITEM) and rejected or repeated (ERROR) apart. Except when the
// slot itself or the list is rejected, ppField is null unless ITEM is returned.
rimonext tuzHttpHeadersGetUnique(const rimoheaders *pHeaders, xstrview Name, const rimofield **ppField)
{
    // The slot is cleared before Name is read, so it may not share bytes with the name or the
    // list.
    if (!listOk(pHeaders) || !ppField || !extentValid(ppField, sizeof *ppField) ||
        touchesList(pHeaders, ppField, sizeof *ppField) || overlaps(ppField, sizeof *ppField, Name.Data, Name.Size)) {
        argumentError("headers-get");
        return RIMO_NEXT_ERROR;
    }
    const rimofield *none = nullptr;
    memcpy(ppField, &none, sizeof none);
    if (!nameOk(Name))
        return RIMO_NEXT_ERROR;
    size_t first = nth(pHeaders, Name, 0);
    if (first == pHeaders->count)
        return RIMO_NEXT_END;
    // A second match makes the name ambiguous, which is an error instead of a silent choice of the
    // first.
    if (nth(pHeaders, Name, 1) < pHeaders->count) {
        valueError("headers-get");
        return RIMO_NEXT_ERROR;
    }
    const rimofield *found = &pHeaders->fields[first];
    memcpy(ppField, &found, sizeof found);
    return RIMO_NEXT_ITEM;
}

// Returns the number of matches, not of views stored: three matches with capacity 2 store two
// views and return 3. Capacity 0 with null pValues just counts. The stored views borrow the list's
// bytes.
size_t tuzHttpHeadersGetAll(const rimoheaders *pHeaders, xstrview Name, xstrview *pValues, size_t iCapacity)
{
    if (!listOk(pHeaders) || !nameOk(Name))
        return 0;
    // Keeps the product below from wrapping: with 16-byte views, 2^60 of them would take 2^64
    // bytes.
    if (iCapacity >= (size_t(1) << 60)) {
        sizeOverflow("headers-get-all");
        return 0;
    }
    size_t bytes = iCapacity * sizeof(xstrview);
    if ((iCapacity && !pValues) || !extentValid(pValues, bytes) || touchesList(pHeaders, pValues, bytes) ||
        overlaps(pValues, bytes, Name.Data, Name.Size)) {
        argumentError("headers-get-all");
        return 0;
    }
    size_t n = 0;
    for (size_t i = 0; i < pHeaders->count; ++i) {
        const rimofield &f = pHeaders->fields[i];
        if (!tuzHttpFieldNameEqual(f.Name, Name))
            continue;
        // Only the store is bounded; n goes on counting past the capacity.
        if (n < iCapacity)
            memcpy(reinterpret_cast<char *>(pValues) + n * sizeof(xstrview), &f.Value, sizeof f.Value);
        ++n;
    }
    return n;
}

// Rebuilds the list field by field under the same configuration, so the copy passes through the
// same limits as the original.
rimoheaders *tuzHttpHeadersClone(const rimoheaders *pHeaders)
{
    if (!listOk(pHeaders))
        return nullptr;
    rimoheaders *copy = create(pHeaders->config);
    if (!copy)
        return nullptr;
    // Reserving the totals first spares the appends below from growing the storage step by step.
    bool ok = reserve(copy, pHeaders->count, pHeaders->logical);
    for (size_t i = 0; ok && i < pHeaders->count; ++i) {
        rimofield f;
        ok = tuzHttpFieldAt(pHeaders->fields, pHeaders->count, i, &f) && append(copy, f.Name, f.Value);
    }
    if (!ok) {
        tuzHttpHeadersDestroy(copy);
        return nullptr;
    }
    return copy;
}

// Exchanges the whole records, configuration and limits included, without allocating.
bool tuzHttpHeadersSwap(rimoheaders *pLeft, rimoheaders *pRight)
{
    if (!listOk(pLeft) || !listOk(pRight))
        return false;
    if (pLeft == pRight)
        return true;
    // Two different pointers whose records partly overlap would corrupt each other in the
    // exchange.
    if (overlaps(pLeft, sizeof *pLeft, pRight, sizeof *pRight))
        return argumentError("headers-swap");
    // The arrays stay in place and only their pointers change hands, so a field borrowed from one
    // list belongs to the other afterwards.
    rimoheaders t = *pLeft;
    *pLeft = *pRight;
    *pRight = t;
    return true;
}

}  // extern "C"
