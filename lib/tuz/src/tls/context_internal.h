/* The TLS context record, shared by the context functions and their tests:
 * a reference count, the policy and limits snapshots, and the policy's four
 * arrays copied into the same allocation right behind the record. */
#ifndef TUZ_TLS_CONTEXT_INTERNAL_H
#define TUZ_TLS_CONTEXT_INTERNAL_H

#include <tuz/tls.h>

struct xtlscontext {
    volatile int32_t Refs; /* 1 at creation; changed only by compare-and-swap */
    xtlspolicy Policy;     /* array pointers point behind the record */
    xtlslimits Limits;
};

namespace tuz::tls {

/* Adds count × width to *size; on overflow RANGE/LIMIT under
 * "create-tls-context" and *size unchanged. */
bool contextSizeAdd(size_t *size, size_t count, size_t width);

}  // namespace tuz::tls

#endif
