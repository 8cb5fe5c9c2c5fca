/* Functions of the client still to be built: each fails as not built yet. */
#include "plov_internal.h"

using tuz::plov::notBuilt;

extern "C" {

// Gives the client's C entry points bodies that do no work: each passes its own name to notBuilt
// and leaves its arguments untouched. Functions that return a pointer then yield null, while those
// that return bool hand on the result of notBuilt itself.
void plovConfigInit(plovconfig *) { notBuilt("plovConfigInit"); }
void plovUseGithub(plovclient *, cstr, cstr, cstr) { notBuilt("plovUseGithub"); }
void plovUseGoogle(plovclient *, cstr, cstr, cstr) { notBuilt("plovUseGoogle"); }
void plovUseMicrosoft(plovclient *, cstr, cstr, cstr, cstr) { notBuilt("plovUseMicrosoft"); }
void plovUseWechat(plovclient *, cstr, cstr, cstr) { notBuilt("plovUseWechat"); }
void plovUseCustom(plovclient *, const plovconfig *) { notBuilt("plovUseCustom"); }
void plovClientUnit(plovclient *) { notBuilt("plovClientUnit"); }
// The comma operator runs notBuilt first, drops its result and then yields the null pointer.
char *plovBeginLogin(plovclient *) { return notBuilt("plovBeginLogin"), nullptr; }
plovtoken *plovCompleteLogin(plovclient *, cstr, cstr) { return notBuilt("plovCompleteLogin"), nullptr; }
plovtoken *plovRefresh(plovclient *, cstr) { return notBuilt("plovRefresh"), nullptr; }
void plovTokenFree(plovtoken *) { notBuilt("plovTokenFree"); }
bool plovTokenExpiring(const plovtoken *, int64) { return notBuilt("plovTokenExpiring"); }
// The int32 behind the last pointer is not written, so it keeps its earlier value and only the
// null return tells the caller anything.
char *plovHttpGet(plovclient *, cstr, cstr, int32 *) { return notBuilt("plovHttpGet"), nullptr; }
bool plovNonceConsume(plovclient *, cstr) { return notBuilt("plovNonceConsume"); }
xvalue *plovGetUserInfo(plovclient *, cstr) { return notBuilt("plovGetUserInfo"), nullptr; }
xvalue *plovGetWechatUserInfo(plovclient *, const plovtoken *) { return notBuilt("plovGetWechatUserInfo"), nullptr; }
// Neither buffer is written, not even with a terminator, so the result must be checked before
// reading them as text.
bool plovPkceGenerate(char *, size_t, char *, size_t) { return notBuilt("plovPkceGenerate"); }
bool plovStateGenerate(char *, size_t) { return notBuilt("plovStateGenerate"); }
char *plovUrlEncode(cstr) { return notBuilt("plovUrlEncode"), nullptr; }

}
