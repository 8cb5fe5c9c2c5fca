/* The system's trusted roots: Debian's CA bundle, or where it was never
 * generated every *.pem file of the certificate directory in name order,
 * read through the files module. One transaction over everything; a
 * certificate the parser or the anchor extraction refuses is skipped, any
 * other failure (memory, growth, reading) undoes the whole import. */
#include "core/error_internal.h"
#include "platform/trust.h"
#include "x509/x509_store.h"

#include <tuz/array.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/pem.h>
#include <tuz/string.h>

#include <cstring>

namespace tuz::x509 {

namespace {

// Serves both as the operation in errors raised here and as the one passed to storeAddOne, so a
// failed step carries the same name.
constexpr cstr kSystem = "x509-store-add-system";
constexpr cstr kReadFailed = "system CA bundle reading failed";
constexpr cstr kImportFailed = "system CA certificate import failed";

// Wraps the current error as the cause and yields false, so a failing bool step can raise and
// return in one statement.
bool raiseSystem(xerrkind defaultKind, cstr message)
{
    tuzRaiseWrapCurrent(defaultKind, TUZ_X509_DOMAIN, X509_ERROR_TRUST_STORE_SYSTEM, kSystem, message);
    return false;
}

/* The parser or the anchor extraction refused the certificate: the first
 * X.509 error below the store's own wrappers is malformed or unsupported input. */
bool refused(const xerror *error)
{
    // Walks from the outermost error towards its causes. With a TRUST_STORE error over an X.509
    // XERR_PROTOCOL error, the first is passed over and the second answers true. Errors of other
    // domains are passed over too, so a chain without a deeper X.509 error ends in false and
    // aborts the import.
    for (; error; error = tuzErrorCause(error)) {
        int32_t code = tuzErrorCode(error);
        if (strcmp(tuzErrorDomain(error), TUZ_X509_DOMAIN) != 0 || code == X509_ERROR_TRUST_STORE ||
            code == X509_ERROR_TRUST_STORE_SYSTEM)
            continue;
        xerrkind kind = tuzErrorKind(error);
        return kind == XERR_PROTOCOL || kind == XERR_UNSUPPORTED;
    }
    return false;
}

// One instance spans the whole import, so the count accumulates over files. It never undoes
// additions itself: after a failure, earlier certificates stay in the store until
// storeAddSystemFrom rolls back.
class Import {
public:
    explicit Import(xx509store &store) : store_(store) {}

    /* Certificates of the text now in the store, added or already there. */
    size_t seen() const { return seen_; }

    // Reaching the end is success even when no certificate was found; storeAddSystemFrom judges
    // the total.
    bool text(const char *text, size_t size)
    {
        xpemcursor cursor;
        if (!tuzPemInit(&cursor, text, size))
            return raiseSystem(XERR_IO, kImportFailed);
        xpemblock block;
        for (;;) {
            xpemresult r = tuzPemRead(&cursor, &block);
            if (r == XPEM_ERROR)
                return raiseSystem(XERR_IO, kImportFailed);
            if (r == XPEM_DONE)
                return true;
            if (!tuzStrEqual(block.Label, TUZ_STR_LITERAL("CERTIFICATE")))
                continue;
            size_t size = 0;
            bytes der = tuzPemDecodeNew(&block, &size);
            if (!der)
                return raiseSystem(XERR_IO, kImportFailed);
            // The store takes der whatever the result, so no branch may free it here. A duplicate
            // (DONE) counts as seen as well, which keeps a repeated import from looking like an
            // empty bundle.
            if (storeAddOne(store_, xbytesview{der, size}, der, kSystem) != X509_ERROR) {
                ++seen_;
            } else if (refused(tuzGetError())) {
                // A skipped certificate must not leave its error current when the import goes on
                // to succeed.
                tuzClearError();
            } else {
                return raiseSystem(XERR_IO, kImportFailed);
            }
        }
    }

    /* DONE when the file does not exist and `mayBeMissing`. */
    xx509result file(cstr path, bool mayBeMissing)
    {
        size_t size = 0;
        bytes data = tuzFileReadAll(path, &size);
        if (!data) {
            // Only a missing file opens the way to the directory; a bundle that exists but can't
            // be read fails the import.
            if (mayBeMissing && tuzErrorKind(tuzGetError()) == XERR_NOT_FOUND) {
                tuzClearError();
                return X509_DONE;
            }
            raiseSystem(XERR_IO, kReadFailed);
            return X509_ERROR;
        }
        bool ok = text(reinterpret_cast<const char *>(data), size);
        tuzFreeAt(data, TUZ_HERE);
        return ok ? X509_VALUE : X509_ERROR;
    }

    bool directory(cstr path)
    {
        xptrarray names;
        tuzPtrArrayInit(&names);
        bool ok = list(path, names);
        if (ok) {
            // The comparator receives pointers to the array's slots, hence the extra dereference.
            // The order is by byte: "10.pem" comes before "2.pem".
            tuzPtrArraySort(&names, [](const void *a, const void *b) {
                return strcmp(*static_cast<const cstr *>(a), *static_cast<const cstr *>(b));
            });
            // A listed file that has vanished by now is an error, unlike a missing bundle.
            for (size_t i = 0; ok && i < names.Count; ++i)
                ok = file(static_cast<cstr>(tuzPtrArrayGet(&names, i)), false) != X509_ERROR;
        }
        // Runs after a failed listing too, releasing the paths gathered before the failure.
        for (size_t i = 0; i < names.Count; ++i)
            tuzFreeAt(tuzPtrArrayGet(&names, i), TUZ_HERE);
        tuzPtrArrayUnit(&names);
        return ok;
    }

private:
    /* Paths of the directory's *.pem entries into `names`. */
    static bool list(cstr path, xptrarray &names)
    {
        xdir *dir = tuzDirOpen(path, 0);
        if (!dir)
            return raiseSystem(XERR_IO, kReadFailed);
        xdirentry entry;
        xdirnext next = XDIR_NEXT_END;
        bool ok = true;
        while (ok && (next = tuzDirNext(dir, &entry)) == XDIR_NEXT_ITEM) {
            if (!tuzStrEnds(entry.Name, TUZ_STR_LITERAL(".pem")))
                continue;
            str full = tuzDirEntryPath(dir, &entry);
            // A path that could not be pushed is not in the array, so directory() would never free
            // it; the next statement does.
            ok = full && tuzPtrArrayPush(&names, full);
            if (full && !ok)
                tuzFreeAt(full, TUZ_HERE);
        }
        // The loop also ends on a read error, which must not pass for a complete listing.
        ok = ok && next != XDIR_NEXT_ERROR;
        if (!ok) {
            raiseSystem(XERR_IO, kReadFailed);
            TuzErrorAside aside;
            tuzDirClose(dir);
            return false;
        }
        return tuzDirClose(dir) || raiseSystem(XERR_IO, kReadFailed);
    }

    xx509store &store_;
    size_t seen_ = 0;
};

}  // namespace

bool storeAddSystemFrom(xx509store *store, cstr bundle, cstr directory, size_t *added)
{
    if (!store) {
        tuzRaiseArgument();
        return false;
    }
    // Entries from before the import lie below the mark: with 5 present and a failure after 3
    // additions, the rollback returns to 5.
    size_t mark = store->count;
    Import import(*store);
    xx509result r = import.file(bundle, true);
    // The directory is read only on DONE. A bundle that exists without certificates gives VALUE
    // and ends in the error below.
    bool ok = r != X509_ERROR && (r == X509_VALUE || import.directory(directory));
    if (ok && import.seen() == 0) {
        tuzRaiseErrorCause(XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_TRUST_STORE_SYSTEM, kSystem,
                           "system CA bundle contains no certificates", nullptr);
        ok = false;
    }
    if (!ok) {
        storeRollback(*store, mark);
        return false;
    }
    // Counts new entries only, so it can be 0 on success when every certificate was already
    // present.
    if (added)
        *added = store->count - mark;
    return true;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509StoreAddSystem(xx509store *store, size_t *added)
{
    return storeAddSystemFrom(store, TUZ_PLATFORM_CA_BUNDLE, TUZ_PLATFORM_CA_DIRECTORY, added);
}

xx509store *tuzX509StoreSystem(void)
{
    xx509store *store = tuzX509StoreCreate();
    // The caller gets either a filled store or null, never an empty one.
    if (store && !tuzX509StoreAddSystem(store, nullptr)) {
        tuzX509StoreFree(store);
        return nullptr;
    }
    return store;
}

}  // extern "C"
