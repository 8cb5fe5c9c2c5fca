/* The redirect decision, run on every final response head: is it a
 * redirect to follow, and what is the next request. */
#include "redirect_internal.h"

#include "http/message_internal.h"

#include <tuz/memory.h>

#include <string.h>

namespace tuz::rimo {

namespace {

// The hop limit when MaxHops is 0 but the call's mode still asks to follow; in the default mode a
// MaxHops of 0 hands the redirect to the caller instead.
constexpr size_t kFollowMax = 10;

constexpr xstrview kLocation{"Location", 8};

/* Fields that describe the body a rewrite to GET drops. */
constexpr xstrview kBodyFields[] = {
    {"Content-Length", 14},   {"Transfer-Encoding", 17},  {"Trailer", 7},           {"Expect", 6},
    {"Content-Type", 12},     {"Content-Encoding", 16},   {"Content-Language", 16}, {"Content-Location", 16},
    {"Content-Disposition", 19}, {"Content-Range", 13},   {"Content-MD5", 11},      {"Digest", 6},
    {"Content-Digest", 14},   {"Repr-Digest", 11},
};

// Removed by rewrite when the next URL has another origin, unless
// RIMO_REDIRECT_FORWARD_CREDENTIALS is set.
constexpr xstrview kCredentials[] = {{"Authorization", 13}, {"Proxy-Authorization", 19}, {"Cookie", 6}};

struct Failure {
    xerrkind kind;
    cstr message;
};

Failure failureOf(rimoclienterror code)
{
    switch (code) {
    case RIMO_CLIENT_ERROR_REDIRECT_LIMIT:
        return {XERR_RANGE, "HTTP redirect limit was reached"};
    case RIMO_CLIENT_ERROR_REDIRECT_REPLAY:
        return {XERR_STATE, "HTTP redirect requires a replayable request body"};
    case RIMO_CLIENT_ERROR_REDIRECT_DOWNGRADE:
        return {XERR_PERMISSION, "HTTPS redirect to HTTP is disabled"};
    default:
        return {XERR_PROTOCOL, "HTTP redirect is invalid"};
    }
}

/* Stages the failure the call reports and leaves it current, so the
 * exchange keeps it as the cause of its own; false stops the exchange. */
bool stage(RedirectState &s, rimoclienterror code)
{
    Failure f = failureOf(code);
    // Only the general code can stem from a failed allocation, such as the clone or the resolved
    // URL; the other three come from plain checks.
    if (code == RIMO_CLIENT_ERROR_REDIRECT)
        clientRaise(code, {XERR_MEMORY}, f.kind, "follow-http-redirect", f.message);
    else
        clientRaise(code, {}, f.kind, "follow-http-redirect", f.message);
    s.error = code;
    s.staged.release();
    s.staged.keepCurrent();
    return false;
}

// Other 3xx statuses, such as 300 and 304, reach the caller as ordinary responses.
bool isRedirect(uint16 status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hostsEqual(xstrview a, xstrview b)
{
    if (a.Size != b.Size)
        return false;
    for (size_t i = 0; i < a.Size; ++i) {
        // Folds ASCII letters only: 'A' (65) becomes 'a' (97), and other bytes must match exactly.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (fold(a.Data[i]) != fold(b.Data[i]))
            return false;
    }
    return true;
}

// A port that cannot be determined makes the origins differ, so in doubt rewrite removes the
// credentials.
bool sameOrigin(const xurl *a, const xurl *b)
{
    uint16 pa = 0, pb = 0;
    return tuzUrlEffectivePort(a, &pa) && tuzUrlEffectivePort(b, &pb) && tuzUrlSecure(a) == tuzUrlSecure(b) &&
           pa == pb && hostsEqual(a->Host, b->Host);
}

/* The Location resolved against the current URL, with the current fragment
 * when the Location has none; a tuzMalloc'd text or null. */
char *resolveLocation(const xurl *current, xstrview location, size_t &size)
{
    // Parsed for its fragment flag; a Location that does not parse ends the redirect here.
    xurl ref;
    if (!tuzUrlParse(location, &ref))
        return nullptr;
    char *resolved = tuzUrlResolveBuild(current, location, &size);
    // The text is returned as built when resolving failed, when the Location brings its own
    // fragment, or when the current URL has none to pass on.
    if (!resolved || (ref.Flags & XURL_HAS_FRAGMENT) || !(current->Flags & XURL_HAS_FRAGMENT))
        return resolved;
    // Room for the text, '#', the fragment and the final NUL. With a size of 20 and a fragment of
    // 3, total is 25: '#' goes to index 20, the fragment to 21 through 23, the NUL to 24, and the
    // new size is 24.
    size_t total = size;
    if (!addSize(total, 1) || !addSize(total, current->Fragment.Size) || !addSize(total, 1)) {
        tuzFree(resolved);
        sizeOverflow("follow-http-redirect");
        return nullptr;
    }
    auto *grown = static_cast<char *>(tuzRealloc(resolved, total));
    if (!grown) {
        tuzFree(resolved);
        return nullptr;
    }
    grown[size] = '#';
    // A fragment that is present but empty adds just the '#'.
    if (current->Fragment.Size)
        memcpy(grown + size + 1, current->Fragment.Data, current->Fragment.Size);
    size = total - 1;
    grown[size] = '\0';
    return grown;
}

// The comparison is case-sensitive, so "post" is not taken for "POST".
bool methodIs(const rimorequest *r, const char *method)
{
    xstrview m = tuzHttpRequestMethod(r);
    return m.Size == strlen(method) && memcmp(m.Data, method, m.Size) == 0;
}

/* Method, body and field rules of one hop; the code of a refusal, else NONE. */
rimoclienterror rewrite(const RedirectState &s, uint16 status, rimorequest *next)
{
    // 303 drops the body for every method. 301 and 302 do so only for POST with the flag set, so a
    // PUT answered with 302 stays a PUT with its body; 307 and 308 never change the method.
    bool toGet = status == 303 || ((status == 301 || status == 302) && methodIs(next, "POST") &&
                                   (s.config.Flags & RIMO_REDIRECT_POST_TO_GET));
    if (toGet) {
        // HEAD stays HEAD, since turning it into GET would ask for a body the caller did not want.
        if (!methodIs(next, "HEAD") && !tuzHttpRequestSetMethod(next, xstrview{"GET", 3}))
            return RIMO_CLIENT_ERROR_REDIRECT;
        tuzHttpRequestSetBody(next, nullptr);
        for (xstrview name : kBodyFields)
            tuzHttpRequestRemoveHeader(next, name);
    } else if (rimobody *body = tuzHttpRequestBody(next); body && !tuzHttpBodyReplayable(body)) {
        // A kept body has to be sent a second time, which a one-shot body cannot do. A request
        // without a body passes.
        return RIMO_CLIENT_ERROR_REDIRECT_REPLAY;
    }
    // A Host field copied from the current request would still name the old target.
    tuzHttpRequestRemoveHeader(next, xstrview{"Host", 4});
    // The origins compared are those of this hop, not of the first request. Fields removed here
    // are also absent from later clones of `next`, so a redirect back to the first origin does not
    // restore them.
    if (!(s.config.Flags & RIMO_REDIRECT_FORWARD_CREDENTIALS) &&
        !sameOrigin(tuzHttpRequestUrl(s.current), tuzHttpRequestUrl(next)))
        for (xstrview name : kCredentials)
            tuzHttpRequestRemoveHeader(next, name);
    return RIMO_CLIENT_ERROR_NONE;
}

/* The next request of a redirect (steps after the mode): NONE and the
 * prepared request, or the code of the failure. */
rimoclienterror prepare(RedirectState &s, rimoresponse *r, size_t maxHops, rimorequest *&out)
{
    const rimofield *location = nullptr;
    // redirectHeaders has already seen a Location, so any result but an item is a failure here,
    // not a missing field.
    if (tuzHttpHeadersGetUnique(tuzHttpResponseHeaders(r), kLocation, &location) != RIMO_NEXT_ITEM)
        return RIMO_CLIENT_ERROR_REDIRECT;
    // `followed` counts the hops already taken: with a limit of 10, the tenth redirect arrives
    // with 9 and is followed, the eleventh arrives with 10 and is refused.
    if (s.followed >= maxHops)
        return RIMO_CLIENT_ERROR_REDIRECT_LIMIT;
    const xurl *current = tuzHttpRequestUrl(s.current);
    size_t size = 0;
    char *target = current ? resolveLocation(current, location->Value, size) : nullptr;
    if (!target)
        return RIMO_CLIENT_ERROR_REDIRECT;
    // Working on a clone leaves s.current intact; its URL is still needed below for the downgrade
    // and origin checks.
    rimorequest *next = tuzHttpRequestClone(s.current);
    bool set = next && tuzHttpRequestSetUrl(next, xstrview{target, size});
    tuzFree(target);
    if (!set) {
        tuzHttpRequestDestroy(next);
        return RIMO_CLIENT_ERROR_REDIRECT;
    }
    rimoclienterror code = RIMO_CLIENT_ERROR_NONE;
    // Checked before rewrite, so a downgrade is the failure reported even when the body could not
    // be replayed either.
    if (tuzUrlSecure(current) && !tuzUrlSecure(tuzHttpRequestUrl(next)) &&
        !(s.config.Flags & RIMO_REDIRECT_ALLOW_DOWNGRADE))
        code = RIMO_CLIENT_ERROR_REDIRECT_DOWNGRADE;
    else
        code = rewrite(s, tuzHttpResponseStatus(r), next);
    // On failure the clone is destroyed here and `out` stays untouched; on success it passes to
    // the caller.
    if (code != RIMO_CLIENT_ERROR_NONE)
        tuzHttpRequestDestroy(next);
    else
        out = next;
    return code;
}

}  // namespace

bool redirectHeaders(rimoresponse *r, ptr data)
{
    auto &s = *static_cast<RedirectState *>(data);
    // Clears a request or failure left from an earlier head, so that redirectFailed and
    // redirectFollow speak only about this response.
    redirectRelease(s);
    tuzHttpResponseSetRedirects(r, s.followed);
    // A redirect status without a Location is passed on as an ordinary response.
    bool redirect = isRedirect(tuzHttpResponseStatus(r)) && tuzHttpResponseHeader(r, kLocation);
    bool pass = !redirect || s.mode == RIMO_REDIRECT_MANUAL ||
                (s.mode == RIMO_REDIRECT_DEFAULT && s.config.MaxHops == 0);
    if (pass)
        return s.inner.Headers ? s.inner.Headers(r, s.inner.Data) : true;
    // This mode fails on the redirect itself; the Location is not examined and no request is
    // prepared.
    if (s.mode == RIMO_REDIRECT_ERROR)
        return stage(s, RIMO_CLIENT_ERROR_REDIRECT);
    size_t maxHops = s.config.MaxHops ? s.config.MaxHops : kFollowMax;
    rimorequest *next = nullptr;
    rimoclienterror code = prepare(s, r, maxHops, next);
    if (code != RIMO_CLIENT_ERROR_NONE)
        return stage(s, code);
    // From here redirectBody discards the chunks, and the call's own Headers event is not run for
    // this response.
    s.next = next;
    s.pending = true;
    return true;
}

}  // namespace tuz::rimo
