/* Header lists: configuration, life cycle and the changes that move bytes
 * (reserve, compact, add, set, remove). Every change allocates what it needs
 * first and commits only when nothing can fail any more, so a failure leaves
 * the list as it was; the array and the store never grow past the limits of
 * the configuration. */
#include "http/headers_internal.h"

namespace tuz::rimo::headers {
namespace {

constexpr size_t kDefaultFields = 8;
constexpr size_t kDefaultStore = 512;
constexpr size_t kDefaultLimit = 1048576;

/* The size on the doubling path from `start` that holds `need`, never
 * beyond `limit` (need <= limit). */
size_t doubled(size_t start, size_t need, size_t limit)
{
    size_t n = start < limit ? start : limit;
    while (n < need)
        n = n > limit / 2 ? limit : n * 2;
    return n;
}

size_t arraySize(const rimoheadersconfig &c, size_t need)
{
    return doubled(c.InitialFields ? c.InitialFields : kDefaultFields, need, c.MaxFields);
}

size_t storeSize(const rimoheadersconfig &c, size_t need)
{
    size_t start = 2 * c.InitialFields + c.InitialBytes;
    return doubled(start ? start : kDefaultStore, need, storeLimit(c));
}

/* Copies a string and its NUL to `out`; `placed` views the copy. */
char *place(char *out, xstrview v, xstrview &placed)
{
    if (v.Size)
        memcpy(out, v.Data, v.Size);
    out[v.Size] = 0;
    placed = xstrview{out, v.Size};
    return out + v.Size + 1;
}

char *placeField(char *out, rimofield &f)
{
    out = place(out, f.Name, f.Name);
    return place(out, f.Value, f.Value);
}

/* Storage allocated ahead of a change; freed unless committed. */
struct Pending {
    rimofield *fields = nullptr;
    size_t fieldCapacity = 0;
    char *store = nullptr;
    size_t storeCapacity = 0;

    bool allocFields(size_t n)
    {
        fields = static_cast<rimofield *>(tuzMalloc(n * sizeof(rimofield)));
        fieldCapacity = n;
        return fields != nullptr;
    }
    bool allocStore(size_t n)
    {
        store = static_cast<char *>(tuzMalloc(n));
        storeCapacity = n;
        return store != nullptr;
    }
    ~Pending()
    {
        tuzFree(fields);
        tuzFree(store);
    }
};

/* Makes `p`'s array (when there is one) the list's, keeping the fields. */
void commitFields(rimoheaders *h, Pending &p)
{
    if (!p.fields)
        return;
    if (h->count)
        memcpy(p.fields, h->fields, h->count * sizeof(rimofield));
    tuzFree(h->fields);
    h->fields = p.fields;
    h->fieldCapacity = p.fieldCapacity;
    p.fields = nullptr;
}

/* Copies every field into `p`'s store without holes, then `extra` when
 * given (which may still lie in the old store), and makes the block the
 * list's. */
void commitStore(rimoheaders *h, Pending &p, rimofield *extra = nullptr)
{
    char *out = p.store;
    for (size_t i = 0; i < h->count; ++i)
        out = placeField(out, h->fields[i]);
    if (extra)
        out = placeField(out, *extra);
    tuzFree(h->store);
    h->store = p.store;
    h->storeCapacity = p.storeCapacity;
    h->storeUsed = size_t(out - p.store);
    p.store = nullptr;
}

bool fieldsNeeded(const rimoheaders *h, Pending &p, size_t need)
{
    if (need <= h->fieldCapacity)
        return true;
    return p.allocFields(arraySize(h->config, need));
}

/* Removes the fields of the name, keeping order; the byte counts drop with
 * them. Returns how many went. */
size_t removeNamed(rimoheaders *h, xstrview name)
{
    size_t kept = 0, removed = 0;
    for (size_t i = 0; i < h->count; ++i) {
        rimofield f = h->fields[i];
        if (tuzHttpFieldNameEqual(f.Name, name)) {
            h->logical -= f.Name.Size + f.Value.Size;
            h->live -= f.Name.Size + f.Value.Size + 2;
            ++removed;
            continue;
        }
        h->fields[kept++] = f;
    }
    h->count = kept;
    return removed;
}

bool configOk(const rimoheadersconfig *c, cstr operation)
{
    if (!c || !extentValid(c, sizeof *c))
        return argumentError(operation);
    rimoheadersconfig v;
    memcpy(&v, c, sizeof v);
    if (v.MaxFields > (SIZE_MAX - v.MaxBytes) / 2)
        return sizeOverflow(operation);
    if (v.MaxFields < v.InitialFields || v.MaxBytes < v.InitialBytes)
        return valueError(operation);
    return true;
}

}  // namespace

bool reserve(rimoheaders *h, size_t fields, size_t bytes)
{
    if (fields > h->config.MaxFields || bytes > h->config.MaxBytes)
        return outOfRange("headers-reserve");
    size_t need = bytes + 2 * fields;
    Pending p;
    if (!fieldsNeeded(h, p, fields) || (need > h->storeCapacity && !p.allocStore(storeSize(h->config, need))))
        return false;
    commitFields(h, p);
    if (p.store)
        commitStore(h, p);
    return true;
}

bool listOk(const rimoheaders *h)
{
    if (!h || !extentValid(h, sizeof *h))
        return argumentError("headers");
    return true;
}

bool nameOk(xstrview name)
{
    if (!viewValid(name))
        return argumentError("headers-name");
    if (!tuzHttpTokenValid(name))
        return valueError("headers-name");
    return true;
}

bool pairOk(const rimoheaders *h, xstrview name, xstrview value)
{
    if (!viewValid(value))
        return argumentError("headers-value");
    if (!nameOk(name))
        return false;
    if (!tuzHttpFieldValueValid(value))
        return valueError("headers-value");
    const rimoheadersconfig &c = h->config;
    if (name.Size > c.MaxName || value.Size > c.MaxValue || name.Size > c.MaxBytes ||
        value.Size > c.MaxBytes - name.Size)
        return outOfRange("headers-add");
    return true;
}

bool append(rimoheaders *h, xstrview name, xstrview value)
{
    size_t bytes = name.Size + value.Size;
    if (h->count == h->config.MaxFields || bytes > h->config.MaxBytes - h->logical)
        return outOfRange("headers-add");
    size_t pair = bytes + 2;
    Pending p;
    if (!fieldsNeeded(h, p, h->count + 1))
        return false;
    // A store with holes is compacted, one without grows; both copy the
    // live fields into a new block, which may read the pair from the old.
    if (h->storeCapacity - h->storeUsed < pair && !p.allocStore(storeSize(h->config, h->live + pair)))
        return false;
    commitFields(h, p);
    rimofield f{name, value};
    if (p.store)
        commitStore(h, p, &f);
    else // the pair may lie in the store's used part; the free part is apart
        h->storeUsed = size_t(placeField(h->store + h->storeUsed, f) - h->store);
    h->fields[h->count++] = f;
    h->logical += bytes;
    h->live += pair;
    return true;
}

rimoheaders *create(const rimoheadersconfig &config)
{
    auto *h = static_cast<rimoheaders *>(tuzCalloc(1, sizeof(rimoheaders)));
    if (!h)
        return nullptr;
    h->config = config;
    if (!reserve(h, config.InitialFields, config.InitialBytes)) {
        tuzFree(h);
        return nullptr;
    }
    return h;
}

void release(rimoheaders &h)
{
    tuzFree(h.fields);
    tuzFree(h.store);
}

}  // namespace tuz::rimo::headers

using namespace tuz::rimo;
using namespace tuz::rimo::headers;

extern "C" {

void tuzHttpHeadersConfigInit(rimoheadersconfig *pConfig)
{
    if (!pConfig || !extentValid(pConfig, sizeof *pConfig)) {
        argumentError("headers-config");
        return;
    }
    rimoheadersconfig c{};
    c.InitialFields = kDefaultFields;
    c.InitialBytes = kDefaultStore;
    c.MaxFields = 1024;
    c.MaxName = kDefaultLimit;
    c.MaxValue = kDefaultLimit;
    c.MaxBytes = kDefaultLimit;
    memcpy(pConfig, &c, sizeof c);
}

bool tuzHttpHeadersConfigValid(const rimoheadersconfig *pConfig) { return configOk(pConfig, "headers-config"); }

rimoheaders *tuzHttpHeadersCreate(const rimoheadersconfig *pConfig)
{
    rimoheadersconfig c;
    if (pConfig) {
        if (!configOk(pConfig, "headers-create"))
            return nullptr;
        memcpy(&c, pConfig, sizeof c);
    } else {
        tuzHttpHeadersConfigInit(&c);
    }
    return create(c);
}

void tuzHttpHeadersDestroy(rimoheaders *pHeaders)
{
    if (!pHeaders)
        return;
    release(*pHeaders);
    tuzFree(pHeaders);
}

void tuzHttpHeadersClear(rimoheaders *pHeaders)
{
    if (!listOk(pHeaders))
        return;
    pHeaders->count = pHeaders->storeUsed = pHeaders->logical = pHeaders->live = 0;
}

bool tuzHttpHeadersReserve(rimoheaders *pHeaders, size_t iFields, size_t iBytes)
{
    return listOk(pHeaders) && reserve(pHeaders, iFields, iBytes);
}

bool tuzHttpHeadersCompact(rimoheaders *pHeaders)
{
    if (!listOk(pHeaders))
        return false;
    rimoheaders *h = pHeaders;
    if (h->live == h->storeUsed)
        return true;
    if (!h->count) {
        h->storeUsed = 0;
        return true;
    }
    Pending p;
    if (!p.allocStore(storeSize(h->config, h->live)))
        return false;
    commitStore(h, p);
    return true;
}

bool tuzHttpHeadersAdd(rimoheaders *pHeaders, xstrview Name, xstrview Value)
{
    return listOk(pHeaders) && pairOk(pHeaders, Name, Value) && append(pHeaders, Name, Value);
}

bool tuzHttpHeadersSet(rimoheaders *pHeaders, xstrview Name, xstrview Value)
{
    if (!listOk(pHeaders) || !pairOk(pHeaders, Name, Value))
        return false;
    rimoheaders *h = pHeaders;
    size_t first = h->count, matched = 0, matches = 0;
    for (size_t i = 0; i < h->count; ++i) {
        rimofield f = h->fields[i];
        if (!tuzHttpFieldNameEqual(f.Name, Name))
            continue;
        if (first == h->count)
            first = i;
        matched += f.Name.Size + f.Value.Size;
        ++matches;
    }
    if (!matches)
        return append(h, Name, Value);
    size_t bytes = Name.Size + Value.Size, pair = bytes + 2;
    if (bytes > h->config.MaxBytes - (h->logical - matched))
        return outOfRange("headers-set");
    Pending p;
    if (h->storeCapacity - h->storeUsed < pair && !p.allocStore(storeSize(h->config, h->live - matched - 2 * matches + pair)))
        return false;
    rimofield f{Name, Value};
    char *out = p.store;
    if (!out) // room at the end: the replaced strings become holes
        h->storeUsed = size_t(placeField(h->store + h->storeUsed, f) - h->store);
    // One pass over the array; with a new store it also copies every
    // survivor, leaving no holes. Name may lie in the old store, which lives
    // until the pass ends.
    size_t kept = 0;
    for (size_t i = 0; i < h->count; ++i) {
        rimofield g = h->fields[i];
        if (i == first)
            g = f;
        else if (tuzHttpFieldNameEqual(g.Name, Name))
            continue;
        if (out)
            out = placeField(out, g);
        h->fields[kept++] = g;
    }
    if (out) {
        tuzFree(h->store);
        h->store = p.store;
        h->storeCapacity = p.storeCapacity;
        h->storeUsed = size_t(out - p.store);
        p.store = nullptr;
    }
    h->count = kept;
    h->logical += bytes - matched;
    h->live += pair - matched - 2 * matches;
    return true;
}

size_t tuzHttpHeadersRemove(rimoheaders *pHeaders, xstrview Name)
{
    if (!listOk(pHeaders) || !nameOk(Name))
        return 0;
    size_t removed = removeNamed(pHeaders, Name);
    if (!pHeaders->live)
        pHeaders->storeUsed = 0;
    return removed;
}

}  // extern "C"
