/* Trust stores: owned DER copies of trusted certificates with their parsed
 * views and extracted anchors, kept in two parallel arrays so the anchors
 * form one contiguous run a path source can borrow. Imports from DER, PEM,
 * files and other stores are transactions that roll back on failure;
 * duplicates are recognised by exact DER. */
#include "core/error_internal.h"
#include "x509/x509_internal.h"
#include "x509/x509_store.h"

#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/pem.h>
#include <tuz/string.h>

#include <cstring>

namespace tuz::x509 {

namespace {

using Entry = xx509store::Entry;

// Collects trusted certificates from several input forms and funnels each one through storeAddOne,
// which drops duplicates, takes or makes an owned copy, parses it and appends to both arrays. Slot
// i of entries and slot i of anchors describe the same certificate, and count covers both. Batch
// imports wrap the calls in a Transaction, which cuts the store back to its earlier count unless
// commit runs. Growth replaces the arrays, so pointers handed out earlier last only until the next
// growth or the release of the store.
constexpr size_t kInitialCapacity = 8;
constexpr cstr kAdd = "x509-store-add";
constexpr cstr kAddPem = "x509-store-add-pem";
constexpr cstr kAddData = "x509-store-add-data";
constexpr cstr kAddFile = "x509-store-add-file";
constexpr cstr kMerge = "x509-store-merge";
constexpr cstr kClone = "x509-store-clone";

bool raiseStore(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, TUZ_X509_DOMAIN, code, operation, message, nullptr);
    return false;
}

/* The step's error becomes the cause; its kind carries over. */
bool wrapStep(cstr operation, cstr message)
{
    tuzRaiseWrapCurrent(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_TRUST_STORE, operation, message);
    return false;
}

// A linear scan, so importing n new certificates costs on the order of n squared size checks.
// Comparing sizes first keeps memcmp within both buffers.
bool present(const xx509store &store, xbytesview der)
{
    for (size_t i = 0; i < store.count; ++i)
        if (store.entries[i].size == der.Size && memcmp(store.entries[i].der, der.Data, der.Size) == 0)
            return true;
    return false;
}

/* Room for one more entry: new arrays, items copied, old arrays freed. */
bool grow(xx509store &store)
{
    if (store.count < store.capacity)
        return true;
    // Capacity runs 0, 8, 16, 32 and so on. The test below catches a doubling that wrapped round.
    size_t capacity = store.capacity ? store.capacity * 2 : kInitialCapacity;
    if (capacity < store.capacity || capacity > SIZE_MAX / sizeof(Entry)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    // Both new arrays are obtained before the store is touched, so a failed allocation leaves it
    // usable with its old contents.
    auto *entries = static_cast<Entry *>(tuzMallocAt(capacity * sizeof(Entry), TUZ_HERE));
    auto *anchors = static_cast<xx509anchor *>(tuzMallocAt(capacity * sizeof(xx509anchor), TUZ_HERE));
    if (!entries || !anchors) {
        tuzFreeAt(entries, TUZ_HERE);
        tuzFreeAt(anchors, TUZ_HERE);
        return false;
    }
    // A new store has no arrays yet, and memcpy must not be given null pointers even for zero
    // bytes.
    if (store.count) {
        memcpy(entries, store.entries, store.count * sizeof(Entry));
        memcpy(anchors, store.anchors, store.count * sizeof(xx509anchor));
    }
    // Only the arrays are freed. The DER blocks stay where they are, so views into them survive
    // the move.
    tuzFreeAt(store.entries, TUZ_HERE);
    tuzFreeAt(store.anchors, TUZ_HERE);
    store.entries = entries;
    store.anchors = anchors;
    store.capacity = capacity;
    return true;
}

/* A multi-certificate import: rolls back unless committed. */
class Transaction {
public:
    // Remembers the count at the start. With 3 entries and 2 added, the mark is 3: a rollback
    // frees slots 3 and 4, while commit reports 2.
    explicit Transaction(xx509store &store) : store_(store), mark_(store.count) {}
    ~Transaction()
    {
        if (!committed_)
            storeRollback(store_, mark_);
    }
    bool commit(size_t *added)
    {
        committed_ = true;
        // Duplicates leave the count alone, so they are not part of the reported number.
        if (added)
            *added = store_.count - mark_;
        return true;
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

private:
    xx509store &store_;
    size_t mark_;
    bool committed_ = false;
};

// Needs at least one byte, which addData ensures. A leading 0x30 is the DER SEQUENCE tag and
// settles the matter without a scan.
bool isPemText(xbytesview data)
{
    static constexpr char kBegin[] = "-----BEGIN ";
    constexpr size_t n = sizeof kBegin - 1;
    if (data.Data[0] == 0x30 || data.Size <= 10)
        return false;
    for (size_t i = 0; i + n <= data.Size; ++i) {
        // The marker counts only at the start of a line, so text may come before it: in "x",
        // newline, marker, it is found at index 2.
        bool lineStart = i == 0 || data.Data[i - 1] == '\r' || data.Data[i - 1] == '\n';
        if (lineStart && memcmp(data.Data + i, kBegin, n) == 0)
            return true;
    }
    return false;
}

bool addPem(xx509store &store, const char *text, size_t size, size_t *added)
{
    xpemcursor cursor;
    if (!tuzPemInit(&cursor, text, size))
        return false;
    Transaction transaction(store);
    bool sawCertificate = false;
    xpemblock block;
    for (;;) {
        xpemresult r = tuzPemRead(&cursor, &block);
        if (r == XPEM_ERROR)
            return wrapStep(kAddPem, "PEM trust store parsing failed");
        if (r == XPEM_DONE)
            break;
        // Blocks with another label are skipped, so a file that also holds keys can be imported.
        if (!tuzStrEqual(block.Label, TUZ_STR_LITERAL("CERTIFICATE")))
            continue;
        // Set before the duplicate check, so a text whose certificates are already stored succeeds
        // with 0 added, while one with no certificate is an error.
        sawCertificate = true;
        size_t derSize = 0;
        bytes der = tuzPemDecodeNew(&block, &derSize);
        if (!der)
            return wrapStep(kAddPem, "PEM certificate decoding failed");
        // storeAddOne takes over the decoded buffer on every path, so it must not be freed here.
        // X509_DONE, a duplicate, does not stop the import.
        if (storeAddOne(store, xbytesview{der, derSize}, der, kAddPem) == X509_ERROR)
            return false;
    }
    if (!sawCertificate)
        return raiseStore(XERR_NOT_FOUND, X509_ERROR_TRUST_STORE, kAddPem, "PEM text contains no CERTIFICATE block");
    return transaction.commit(added);
}

bool addData(xx509store &store, xbytesview data, size_t *added)
{
    if (data.Size == 0)
        return raiseStore(XERR_PROTOCOL, X509_ERROR_TRUST_STORE, kAddData, "encoded trust store input is empty");
    if (isPemText(data))
        return addPem(store, reinterpret_cast<const char *>(data.Data), data.Size, added);
    // One DER certificate needs no Transaction, since storeAddOne changes the store only as its
    // last step.
    xx509result r = storeAddOne(store, data, nullptr, kAddData);
    if (r == X509_ERROR)
        return false;
    if (added)
        *added = r == X509_VALUE;
    return true;
}

bool addFile(xx509store &store, cstr path, size_t *added)
{
    size_t size = 0;
    bytes data = tuzFileReadAll(path, &size);
    if (!data) {
        tuzRaiseWrapCurrent(XERR_IO, TUZ_X509_DOMAIN, X509_ERROR_TRUST_STORE_FILE, kAddFile,
                            "trust store file reading failed");
        return false;
    }
    // An empty file is reported here under the file error code, before addData could raise its
    // own.
    bool ok = size != 0;
    if (!ok)
        raiseStore(XERR_PROTOCOL, X509_ERROR_TRUST_STORE_FILE, kAddFile, "trust store file is empty");
    else if (!(ok = addData(store, xbytesview{data, size}, added)))
        tuzRaiseWrapCurrent(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_TRUST_STORE_FILE, kAddFile,
                            "trust store file import failed");
    // Safe to release after success too: the DER path copies the bytes, and the PEM path decodes
    // into new buffers.
    tuzFreeAt(data, TUZ_HERE);
    return ok;
}

/* Every entry of source in order, copied and parsed again. */
bool addAll(xx509store &store, const xx509store &source, cstr operation, size_t *added)
{
    Transaction transaction(store);
    for (size_t i = 0; i < source.count; ++i) {
        const Entry &e = source.entries[i];
        if (storeAddOne(store, xbytesview{e.der, e.size}, nullptr, operation) == X509_ERROR)
            return false;
    }
    return transaction.commit(added);
}

bool holds(const xx509store *store, size_t index)
{
    if (!store) {
        tuzRaiseArgument();
        return false;
    }
    if (index >= store->count) {
        tuzRaiseRange();
        return false;
    }
    return true;
}

}  // namespace

// Passing owned hands over that buffer: it is freed for a duplicate or a failure and kept by the
// store on success. With null, the bytes are copied and the caller keeps its own. Returns
// X509_DONE for a duplicate.
xx509result storeAddOne(xx509store &store, xbytesview der, uint8_t *owned, cstr operation)
{
    if (present(store, der)) {
        tuzFreeAt(owned, TUZ_HERE);
        return X509_DONE;
    }
    uint8_t *copy = owned;
    if (!copy) {
        copy = static_cast<uint8_t *>(tuzMallocAt(der.Size, TUZ_HERE));
        if (!copy) {
            wrapStep(operation, "trust anchor DER copy failed");
            return X509_ERROR;
        }
        memcpy(copy, der.Data, der.Size);
    }
    Entry entry{copy, der.Size, {}};
    xx509anchor anchor;
    cstr failure = nullptr;
    // Parses the copy rather than the caller's bytes, so the stored views refer to memory the
    // store owns. Growing comes last, and a failure in any of the three steps leaves the count
    // unchanged.
    if (!tuzX509Parse(copy, der.Size, &entry.cert))
        failure = "trust anchor certificate parsing failed";
    else if (!tuzX509Anchor(&entry.cert, &anchor))
        failure = "trust anchor extraction failed";
    else if (!grow(store))
        failure = "trust store growth failed";
    if (failure) {
        tuzFreeAt(copy, TUZ_HERE);
        wrapStep(operation, failure);
        return X509_ERROR;
    }
    store.entries[store.count] = entry;
    store.anchors[store.count] = anchor;
    ++store.count;
    return X509_VALUE;
}

// Frees the DER of entries from mark on and lowers the count. Arrays keep their capacity for later
// adds, and a mark of 0 empties the store.
void storeRollback(xx509store &store, size_t mark)
{
    TUZ_ASSERT(mark <= store.count);
    for (size_t i = mark; i < store.count; ++i)
        tuzFreeAt(store.entries[i].der, TUZ_HERE);
    store.count = mark;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

xx509store *tuzX509StoreCreate(void)
{
    auto *store = static_cast<xx509store *>(tuzCallocAt(1, sizeof(xx509store), TUZ_HERE));
    // The zeroed store has count and capacity 0, so this call allocates the first 8 slots.
    if (store && !grow(*store)) {
        tuzFreeAt(store, TUZ_HERE);
        return nullptr;
    }
    return store;
}

void tuzX509StoreFree(xx509store *store)
{
    if (!store)
        return;
    storeRollback(*store, 0);
    tuzFreeAt(store->entries, TUZ_HERE);
    tuzFreeAt(store->anchors, TUZ_HERE);
    tuzFreeAt(store, TUZ_HERE);
}

xx509store *tuzX509StoreClone(const xx509store *store)
{
    if (!store) {
        tuzRaiseArgument();
        return nullptr;
    }
    xx509store *copy = tuzX509StoreCreate();
    // A failed addAll has already rolled the copy back, which leaves an empty store to free.
    if (copy && !addAll(*copy, *store, kClone, nullptr)) {
        tuzX509StoreFree(copy);
        return nullptr;
    }
    return copy;
}

size_t tuzX509StoreCount(const xx509store *store)
{
    if (!store) {
        tuzRaiseArgument();
        return 0;
    }
    return store->count;
}

const xx509cert *tuzX509StoreCertificate(const xx509store *store, size_t index)
{
    // Points into the entries array, so an add that grows the store invalidates it.
    return holds(store, index) ? &store->entries[index].cert : nullptr;
}

const xx509anchor *tuzX509StoreAnchor(const xx509store *store, size_t index)
{
    return holds(store, index) ? &store->anchors[index] : nullptr;
}

xx509result tuzX509StoreAdd(xx509store *store, const void *der, size_t size)
{
    if (!store || !der || size == 0) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return storeAddOne(*store, xbytesview{static_cast<const uint8_t *>(der), size}, nullptr, kAdd);
}

bool tuzX509StoreAddData(xx509store *store, xbytesview data, size_t *added)
{
    if (!store || !tuzBytesViewValid(data)) {
        tuzRaiseArgument();
        return false;
    }
    return addData(*store, data, added);
}

bool tuzX509StoreAddPem(xx509store *store, const char *text, size_t size, size_t *added)
{
    if (!store || (!text && size)) {
        tuzRaiseArgument();
        return false;
    }
    return addPem(*store, text, size, added);
}

bool tuzX509StoreAddFile(xx509store *store, cstr path, size_t *added)
{
    if (!store || !path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    return addFile(*store, path, added);
}

bool tuzX509StoreMerge(xx509store *store, const xx509store *source, size_t *added)
{
    if (!store || !source) {
        tuzRaiseArgument();
        return false;
    }
    // Merging a store with itself would find each entry present and add none; this gives the same
    // answer without the scans.
    if (store == source) {
        if (added)
            *added = 0;
        return true;
    }
    return addAll(*store, *source, kMerge, added);
}

// The source borrows the issuer list and the anchors array and records the present count. Build it
// again after adding to the store, because growth frees that array and new anchors are not
// counted.
bool tuzX509StoreSource(const xx509store *store, const xx509cert *const *issuers, size_t count,
                        xx509pathsource *source)
{
    if (!store || !source || (!issuers && count)) {
        tuzRaiseArgument();
        return false;
    }
    *source = xx509pathsource{issuers, count, store->anchors, store->count};
    return true;
}

}  // extern "C"
