/* Until the call object lands no call is ever listed. */
#include "client/client_object_internal.h"

namespace tuz::rimo {

bool callAbortMark(rimocall *) { return false; }
void callAbortFinish(rimocall *) {}

}  // namespace tuz::rimo
