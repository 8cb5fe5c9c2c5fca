/* Until the call object lands no call is ever listed. */
#include "client/client_object_internal.h"

namespace tuz::rimo {

bool callAbortMark(rimocall *) { return false; }
void callAbortFinish(rimocall *) {}
bool callPoolCancelled(PoolSlot *) { return false; }
void callPoolResume(xnetworker *, PoolSlot *) {}
void callPoolResumeFailed(PoolSlot *) {}

}  // namespace tuz::rimo
