/* Inside of a trust store, shared by its imports and the system roots: the
 * parallel entry and anchor arrays, the one-certificate procedure every
 * import runs, and the rollback that makes each import all-or-nothing. */
#ifndef TUZ_X509_STORE_H
#define TUZ_X509_STORE_H

#include <tuz/x509.h>

/* The DER copies never move; the two arrays do when they grow. */
struct xx509store {
    struct Entry {
        uint8_t *der;
        size_t size;
        xx509cert cert;
    };
    Entry *entries;
    xx509anchor *anchors;
    size_t count;
    size_t capacity;
};

namespace tuz::x509 {

/* Adds one certificate under `operation`: VALUE added, DONE when byte-identical
 * DER is present, ERROR (code TRUST_STORE, the step's error as cause).
 * `owned`, when set, holds der's bytes in a tuzMalloc block the store takes
 * (freed when not kept); otherwise the bytes are copied. */
xx509result storeAddOne(xx509store &store, xbytesview der, uint8_t *owned, cstr operation);
/* Frees the entries from `mark` on and makes `mark` the count again. */
void storeRollback(xx509store &store, size_t mark);
/* The system import from a bundle file, or the *.pem files of a directory
 * in name order when the bundle does not exist. */
bool storeAddSystemFrom(xx509store *store, cstr bundle, cstr directory, size_t *added);

}  // namespace tuz::x509

#endif
