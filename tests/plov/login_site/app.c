/* A site that signs its visitor in with an OAuth2 provider: /login starts
 * the flow and redirects to the provider, /callback completes it on a
 * thread of its own (the token request blocks, so it never runs on the
 * request's worker) and shows the user's name. provider.h, written beside
 * this file, says where the provider is and which CA it is trusted by. */
#include <nuvobase.h>
#include <plov.h>
#include <tuz/error.h>
#include <tuz/http1.h>
#include <tuz/tcp.h>
#include <tuz/thread.h>
#include <tcclib.h>

#include "provider.h"

#ifndef NUVO_USE_PLOV
#error "the host defines NUVO_USE_PLOV for scripts"
#endif

/* Serves two paths and leaves all others to the host. A request first makes sure the shared client
   is configured, then either redirects the browser to the provider or takes the code and state
   from the provider's redirect back. For the latter a Job carries the input to a new thread and
   the user's name or an error text back; the handler waits for the thread and builds the page from
   the Job. The client is kept in static storage because the login begun by one request is
   completed by a later one. */
static plovclient client;
static char authorizeUrl[256], tokenUrl[256], userInfoUrl[256];
static bool configured;

/* Passes one login between the request handler and its thread. The handler fills code and state;
   the thread fills name on success or error on failure, and an empty name means the login failed. */
typedef struct Job {
    char code[256];
    char state[128];
    char name[256];
    char error[512];
} Job;

/* Fills the client on the first request and returns at once on later ones. The URLs are built in
   static buffers, so they outlast this call even though the config struct does not. No transport
   is set here; completeLogin supplies one. */
static void configure(void)
{
    plovconfig k;
    if (configured)
        return;
    snprintf(authorizeUrl, sizeof authorizeUrl, "%s/authorize", PROVIDER);
    snprintf(tokenUrl, sizeof tokenUrl, "%s/token", PROVIDER);
    snprintf(userInfoUrl, sizeof userInfoUrl, "%s/userinfo", PROVIDER);
    plovConfigInit(&k);
    k.AuthorizeUrl = authorizeUrl;
    k.TokenUrl = tokenUrl;
    k.UserInfoUrl = userInfoUrl;
    k.ClientId = "web-app";
    k.ClientSecret = "s3cret pass/+";
    k.RedirectUri = SITE "/callback";
    k.Scope = "openid profile";
    k.AuthStyle = PLOV_AUTH_BASIC;
    plovUseCustom(&client, &k);
    configured = true;
}

/* Writes a complete response, head first and then body. The extra argument goes straight in front
   of Content-Type, so it has to be empty or hold whole header lines that each end in CR LF. The
   length is counted in bytes: "<p id=\"user\">no code</p>" gives 24. */
static void send(NUVO_HttpReq *req, const char *status, const char *extra, const char *body)
{
    char head[2048];
    size_t size = strlen(body);
    int n = snprintf(head, sizeof head, "HTTP/1.1 %s\r\n%sContent-Type: text/html\r\nContent-Length: %u\r\n\r\n",
                     status, extra, (unsigned)size);
    tuzNetStreamSend(req->tcp, head, (size_t)n);
    tuzNetStreamSend(req->tcp, body, size);
}

/* Copies the query parameter name of the request target into out. */
static bool parameter(const rimo1head *h, const char *name, char *out, size_t size)
{
    /* The target is a pointer with a size, so every read below is checked against end instead of
       looking for a terminating zero. */
    const char *t = h->Target.Data, *end = t + h->Target.Size;
    size_t n = strlen(name), i = 0;
    const char *p = t;
    while (p < end && *p != '?')
        ++p;
    /* Each round begins on the "?" or a "&" and steps over it. Looking for code in
       "/callback?state=s&code=c", the first round sees "state=s" and skips to the "&", and the
       second one matches. */
    while (p < end) {
        ++p;
        /* The strict comparison keeps p[n] inside the target, and requiring "=" there stops code
           from matching a longer name such as "codes". */
        if ((size_t)(end - p) > n && memcmp(p, name, n) == 0 && p[n] == '=') {
            p += n + 1;
            /* Stops one byte before size to leave room for the terminating zero, so a 256-byte
               buffer takes at most 255 bytes of the value. */
            while (p < end && *p != '&' && i + 1 < size)
                out[i++] = *p++;
            out[i] = 0;
            /* The first match decides, and an empty value counts as a missing parameter. */
            return i > 0;
        }
        while (p < end && *p != '&')
            ++p;
    }
    return false;
}

/* Copies the error text into the Job so that the waiting handler can show it. It is called right
   after the failing call, before cleanup could change the current error. */
static void describeError(Job *job, const char *what)
{
    const xerror *e = tuzGetError();
    snprintf(job->error, sizeof job->error, "%s failed: code %d, %s", what, plovLastError(),
             e ? tuzErrorMessage(e) : "no error");
}

/* Runs the blocking half of the login. The transport lives only for this call: it is attached to
   the client, used for the token and user info requests, detached and then destroyed. The handler
   ignores the return value and reads the Job. */
static int32_t completeLogin(void *data)
{
    Job *job = data;
    /* NULL asks for a private engine and 0 for the default time-out. */
    plovhttptuz *http = plovHttpTuzCreate(NULL, CA_PEM, 0);
    plovtoken *token;
    xvalue *info;
    xstrview name;
    if (!http) {
        describeError(job, "transport");
        return 1;
    }
    client.Config.Http = plovHttpTuz;
    client.Config.HttpContext = http;
    token = plovCompleteLogin(&client, job->code, job->state);
    if (!token) {
        describeError(job, "login");
    } else {
        /* The access token belongs to token, which is therefore freed only after this request. */
        info = plovGetUserInfo(&client, token->AccessToken);
        if (!info)
            describeError(job, "user info");
        else if (tuzValueGetString(tuzValueObjectGet(info, TUZ_STR_LITERAL("name")), &name))
            snprintf(job->name, sizeof job->name, "%.*s", (int)name.Size, name.Data);
        tuzValueRelease(info);
        plovTokenFree(token);
    }
    /* Detached before the transport is destroyed, so the client is not left pointing at a freed
       handle. */
    client.Config.Http = NULL;
    client.Config.HttpContext = NULL;
    plovHttpTuzDestroy(http);
    return 0;
}

/* Needs both code and state; without either it answers 400 and starts no thread. */
static void callback(NUVO_HttpReq *req)
{
    Job job;
    xthread *thread;
    char page[1024];
    /* Zeroing makes name and error empty strings, which the test on name below depends on. */
    memset(&job, 0, sizeof job);
    if (!parameter(req->head, "code", job.code, sizeof job.code) ||
        !parameter(req->head, "state", job.state, sizeof job.state)) {
        send(req, "400 Bad Request", "", "<p id=\"user\">no code</p>");
        return;
    }
    thread = tuzThreadCreate(completeLogin, &job, 0);
    if (!thread) {
        send(req, "500 Internal Server Error", "", "<p id=\"user\">no thread</p>");
        return;
    }
    /* The Job is on this function's stack, so the thread must have ended before the function reads
       the result or returns. */
    tuzThreadWait(thread);
    tuzThreadRelease(thread);
    if (job.name[0])
        snprintf(page, sizeof page, "<!doctype html><title>Signed in</title><p id=\"user\">Signed in as %s</p>",
                 job.name);
    else
        snprintf(page, sizeof page, "<!doctype html><title>Failed</title><p id=\"user\">%s</p>", job.error);
    send(req, job.name[0] ? "200 OK" : "502 Bad Gateway", "", page);
}

/* Starts a login and sends the browser to the resulting URL. The URL is owned here and is freed
   once it has been copied into the Location line. */
static void login(NUVO_HttpReq *req)
{
    char location[2048];
    char *url = plovBeginLogin(&client);
    if (!url) {
        send(req, "500 Internal Server Error", "", "<p id=\"user\">no login</p>");
        return;
    }
    snprintf(location, sizeof location, "Location: %s\r\n", url);
    tuzFree(url);
    send(req, "302 Found", location, "");
}

/* Compares the path without its query: "/login" matches "/login" and "/login?x=1" but not
   "/loginx". The size is checked first, so neither the comparison nor the look at the next byte
   leaves the target. */
static bool at(const rimo1head *h, const char *path)
{
    size_t n = strlen(path);
    return h->Target.Size >= n && memcmp(h->Target.Data, path, n) == 0 &&
           (h->Target.Size == n || h->Target.Data[n] == '?');
}

/* Configures first because both handlers use the client. NUVO_OK means that a response has been
   sent; for other paths nothing is written before NUVO_FALLBACK is returned. */
NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    configure();
    if (at(req->head, "/login")) {
        login(req);
        return NUVO_OK;
    }
    if (at(req->head, "/callback")) {
        callback(req);
        return NUVO_OK;
    }
    return NUVO_FALLBACK;
}
