/* The ready transport, still to be built: each function fails as not built
 * yet. */
#include "plov_internal.h"

using tuz::plov::notBuilt;

extern "C" {

// Fills the transport's C interface with placeholders that report through notBuilt under their own
// names and touch none of their arguments, so output pointers stay unwritten. plovHttpTuzCreate
// returns null, plovHttpTuzDestroy returns nothing, and the others pass on notBuilt's result.
bool plovHttpTuzInit(plovhttptuz *, xnetengine *, cstr, uint64) { return notBuilt("plovHttpTuzInit"); }
bool plovHttpTuzUnit(plovhttptuz *) { return notBuilt("plovHttpTuzUnit"); }
bool plovHttpTuzCleanup(plovhttptuz *) { return notBuilt("plovHttpTuzCleanup"); }
plovhttptuz *plovHttpTuzCreate(xnetengine *, cstr, uint64) { return notBuilt("plovHttpTuzCreate"), nullptr; }
void plovHttpTuzDestroy(plovhttptuz *) { notBuilt("plovHttpTuzDestroy"); }
bool plovHttpTuzCleanupPending(uint64, size_t *) { return notBuilt("plovHttpTuzCleanupPending"); }
bool plovHttpTuz(cstr, cstr, cstr, cstr, char **, int32 *, ptr) { return notBuilt("plovHttpTuz"); }

}
