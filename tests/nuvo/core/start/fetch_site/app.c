/* A site that fetches: a thread of its own runs nuvoFetch against the origin
 * whose port is the first application argument and prints what came back;
 * it then asks for the system proxy of a few targets and calls the origin
 * through each endpoint it was given. GET /worker calls nuvoFetch right in
 * RequestProc, on an engine worker, and answers with the refusal. */
#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>

static char base[64];
static NUVO_HostInfo *self;
static xthread *fetcher;

static void say(const char *format, const char *a, const char *b)
{
    printf(format, a, b);
    fflush(stdout);
}

static NUVO_FetchRequest make(const char *path, char *url)
{
    NUVO_FetchRequest r;
    memset(&r, 0, sizeof r);
    snprintf(url, 128, "%s%s", base, path);
    r.Size = sizeof r;
    r.Version = NUVO_FETCH_REQUEST_VERSION;
    r.Url = url;
    r.Timeout = 10000000;
    r.IdleTimeout = 10000000;
    r.MaxBodyBytes = 1 << 20;
    r.MaxRedirects = 5;
    return r;
}

/* "name status redirects type size body", or the failure's code and the
 * messages of its causes. */
static void report(const char *name, const NUVO_FetchRequest *r)
{
    NUVO_FetchResponse response;
    if (!nuvoFetch(r, &response)) {
        const xerror *e = tuzGetError();
        printf("[fetch] %s failed %d", name, (int)tuzErrorCode(e));
        for (; e; e = tuzErrorCause(e))
            printf(" | %s", tuzErrorMessage(e));
        printf("\n");
        fflush(stdout);
        tuzClearError();
        return;
    }
    printf("[fetch] %s %u %u %s %u zero=%d %.40s\n", name, (unsigned)response.Status, (unsigned)response.Redirects,
           response.ContentType ? response.ContentType : "-", (unsigned)response.BodySize,
           response.Body[response.BodySize] == 0, (const char *)response.Body);
    fflush(stdout);
    nuvoFetchResponseUnit(&response);
}

static void observe(void *data, uint16_t status, xstrview name, xstrview value)
{
    (void)data;
    if (name.Size > 2 && name.Data[0] == 'X' && name.Data[1] == '-')
        printf("[field] %u %.*s: %.*s\n", (unsigned)status, (int)name.Size, name.Data, (int)value.Size, value.Data);
}

/* Calls the origin through the endpoint the system named for target; with
 * spoil, with a wrong password, which only a proxy in the path notices. */
static void throughProxy(const char *target, bool spoil)
{
    NUVO_SystemProxyInfo info;
    memset(&info, 0, sizeof info);
    info.Size = sizeof info;
    info.Version = NUVO_SYSTEM_PROXY_VERSION;
    if (!nuvoSystemProxyResolve(target, 1000, &info)) {
        say("[proxy] %s refused: %s\n", target, info.Reason);
        return;
    }
    if (spoil)
        strcpy(info.Password, "wrong");
    else
        printf("[proxy] %s kind=%u host=%s port=%u user=%s password=%s\n", target, (unsigned)info.Kind, info.Host,
               (unsigned)info.Port, info.User, info.Password);
    fflush(stdout);
    if (info.Kind == NUVO_SYSTEM_PROXY_DIRECT)
        return;
    xnetproxyconfig pc;
    tuzNetProxyConfigInit(&pc);
    pc.Type = info.Kind == NUVO_SYSTEM_PROXY_SOCKS5 ? XNET_PROXY_SOCKS5 : XNET_PROXY_HTTP_CONNECT;
    pc.Host = (xstrview){info.Host, strlen(info.Host)};
    pc.Port = info.Port;
    pc.Username = (xbytesview){(const uint8_t *)info.User, strlen(info.User)};
    pc.Password = (xbytesview){(const uint8_t *)info.Password, strlen(info.Password)};
    xnetproxy *proxy = tuzNetProxyCreate(&pc);
    /* The record held the credentials: the proxy has its own copy now. */
    memset(&info, 0, sizeof info);
    rimoclientconfig cc;
    tuzHttpClientConfigInit(&cc);
    cc.Proxy = proxy;
    rimoclient *client = proxy ? tuzHttpClientCreate(self->Server->Engine, &cc) : NULL;
    tuzNetProxyRelease(proxy);
    char url[128];
    snprintf(url, sizeof url, "%s/hello", base);
    rimorequest *request = tuzHttpRequestCreate((xstrview){"GET", 3}, (xstrview){url, strlen(url)});
    rimoresult *result = client && request ? tuzHttpClientDoSync(client, request, NULL) : NULL;
    rimoresponse *response = result ? tuzHttpResultResponse(result) : NULL;
    if (response) {
        xbytesview body = tuzHttpResponseBody(response);
        printf("[proxy] through %s%s: %u %.*s\n", target, spoil ? " spoiled" : "",
               (unsigned)tuzHttpResponseStatus(response), (int)body.Size, (const char *)body.Data);
    } else {
        printf("[proxy] through %s%s failed\n", target, spoil ? " spoiled" : "");
    }
    fflush(stdout);
    tuzClearError();
    tuzHttpResultDestroy(result);
    tuzHttpRequestDestroy(request);
    tuzHttpClientDestroy(client);
}

static int32_t fetchAll(void *data)
{
    char url[128];
    (void)data;
    NUVO_FetchRequest r = make("/hello", url);
    r.Size = 72;
    r.Version = 1;
    report("v1", &r);

    r = make("/hello", url);
    r.OnResponseHeader = observe;
    report("v3", &r);

    NUVO_FetchHeader headers[] = {{"X-Zeta", "1"}, {"X-Alpha", "2"}};
    r = make("/echo", url);
    r.Method = "POST";
    r.Body = "posted";
    r.BodySize = 6;
    r.Headers = headers;
    r.HeaderCount = 2;
    NUVO_FetchResponse response;
    if (nuvoFetch(&r, &response)) {
        const char *text = (const char *)response.Body;
        printf("[fetch] echo %s %s %s\n", strncmp(text, "POST\n", 5) == 0 ? "post" : "other",
               strstr(text, "X-Zeta: 1\nX-Alpha: 2\n") ? "ordered" : "unordered",
               strcmp(text + response.BodySize - 8, "\n\nposted") == 0 ? "body" : "nobody");
        fflush(stdout);
        nuvoFetchResponseUnit(&response);
    }

    r = make("/hops/2", url);
    report("manual", &r);
    r.Flags = NUVO_FETCH_FOLLOW_REDIRECTS;
    report("follow", &r);
    r = make("/gzip", url);
    r.Flags = NUVO_FETCH_DECOMPRESS;
    report("gzip", &r);
    r = make("/cut", url);
    report("cut", &r);
    r = make("/hello", url);
    r.Flags = NUVO_FETCH_PUBLIC_ADDRESSES_ONLY;
    report("public", &r);

    throughProxy(base, false);
    throughProxy(base, true);
    throughProxy("https://secure.test/", false);
    throughProxy("https://secure.test/", true);
    throughProxy("http://db.internal:8080/", false);
    say("[fetch] done%s%s\n", "", "");
    return 0;
}

void ServiceInit(NUVO_HostInfo *host)
{
    self = host;
    snprintf(base, sizeof base, "http://127.0.0.1:%s", nuvoAppArgumentCount() ? nuvoAppArgument(0) : "9");
    fetcher = tuzThreadCreate(fetchAll, NULL, 0);
}

void ServiceUnit(NUVO_HostInfo *host)
{
    (void)host;
    if (fetcher) {
        tuzThreadWait(fetcher);
        tuzThreadDestroy(fetcher);
    }
}

NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    char url[128];
    NUVO_FetchRequest r = make("/hello", url);
    NUVO_FetchResponse response;
    const char *answer = "fetched";
    if (!nuvoFetch(&r, &response))
        answer = tuzErrorMessage(tuzGetError());
    else
        nuvoFetchResponseUnit(&response);
    char head[160];
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %u\r\n\r\n",
                     (unsigned)strlen(answer));
    tuzNetStreamSend(req->tcp, head, n);
    tuzNetStreamSend(req->tcp, answer, strlen(answer));
    tuzClearError();
    return NUVO_OK;
}
