/* The redirect layer's configuration, its event table and the hand-over
 * of a prepared request; the decision itself is in redirect_decide.cpp. */
#include "redirect_internal.h"

#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

// redirectConfigure refuses a configuration that sets a bit outside this mask.
constexpr uint32 kKnownFlags =
    RIMO_REDIRECT_POST_TO_GET | RIMO_REDIRECT_FORWARD_CREDENTIALS | RIMO_REDIRECT_ALLOW_DOWNGRADE;

bool redirectInformational(rimoresponse *r, ptr data)
{
    auto &s = *static_cast<RedirectState *>(data);
    // No null check is needed here: redirectWrap installs this event only when the inner one is
    // set.
    return s.inner.Informational(r, s.inner.Data);
}

/* A drained redirect's bytes go nowhere; the connection stays reusable. */
bool redirectBody(rimoresponse *r, xbytesview chunk, ptr data)
{
    auto &s = *static_cast<RedirectState *>(data);
    // Returning true without passing the chunk on keeps the exchange reading, so the call's own
    // Body event sees nothing of a redirect that is being followed.
    if (s.pending)
        return true;
    if (s.inner.Body)
        return s.inner.Body(r, chunk, s.inner.Data);
    return tuzHttpResponseAppendDecoded(r, chunk);
}

}  // namespace

bool redirectConfigure(RedirectState &s, const rimoredirectconfig *client, rimoredirectmode mode)
{
    rimoredirectconfig c;
    if (client)
        c = *client;
    else
        tuzHttpRedirectConfigInit(&c);
    // Both checks come before the first write, so a refused configuration leaves the record as it
    // was.
    if ((c.Flags & ~kKnownFlags) || uint32(mode) > RIMO_REDIRECT_ERROR)
        return argumentError("configure-http-redirect");
    redirectRelease(s);
    s.config = c;
    s.mode = mode;
    s.followed = 0;
    return true;
}

rimo1exchangeevents redirectWrap(RedirectState &s, const rimorequest *current, const rimo1exchangeevents &inner)
{
    // The returned events carry the address of `s` as their Data, so the record must stay in place
    // while the exchange can still raise them.
    s.current = current;
    s.inner = inner;
    // No inner Informational: the exchange then builds no response for it.
    return rimo1exchangeevents{
        .Informational = inner.Informational ? redirectInformational : nullptr,
        .Headers = redirectHeaders,
        .Body = redirectBody,
        .Data = &s,
    };
}

rimorequest *redirectFollow(RedirectState &s)
{
    if (!s.pending)
        return nullptr;
    rimorequest *next = s.next;
    s.next = nullptr;
    s.pending = false;
    // The hop is counted when the call takes the request, not when it is prepared; redirectHeaders
    // compares this count with the limit and stores it in each response.
    ++s.followed;
    return next;
}

void redirectDrop(RedirectState &s)
{
    tuzHttpRequestDestroy(s.next);
    s.next = nullptr;
    s.pending = false;
}

// Leaves config, mode and followed alone, because redirectHeaders also runs this on every final
// head and the hop count has to survive from one hop to the next.
void redirectRelease(RedirectState &s)
{
    redirectDrop(s);
    s.staged.release();
    s.error = RIMO_CLIENT_ERROR_NONE;
}

bool redirectReport(const RedirectState &s)
{
    // With no staged error to raise again, a general redirect error is raised, so the caller finds
    // an error current either way.
    if (!s.staged.failed())
        return raise(XERR_PROTOCOL, kClientDomain, RIMO_CLIENT_ERROR_REDIRECT, "follow-http-redirect",
                     "HTTP redirect is invalid");
    return s.staged.reraise();
}

}  // namespace tuz::rimo

extern "C" void tuzHttpRedirectConfigInit(rimoredirectconfig *pConfig)
{
    if (!tuz::rimo::recordValid(pConfig, sizeof *pConfig)) {
        tuz::rimo::argumentError("init-http-redirect-config");
        return;
    }
    *pConfig = rimoredirectconfig{RIMO_REDIRECT_POST_TO_GET, RIMO_REDIRECT_MAX_DEFAULT};
}
