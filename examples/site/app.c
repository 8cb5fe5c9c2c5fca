/* The sample site's application: GET /api/hello answers a JSON greeting with
 * the request count, the uptime and the time, and HEAD the same head without
 * the body, over HTTP and HTTPS alike; every other request falls back to the
 * static files under public/. A host timer ticks the uptime. */
#include <nuvobase.h>
/* Only the runtime modules it uses, not all of <tuz.h>: a start compiles
 * every header it reads, and the whole runtime is most of that time. */
#include <tuz/atomic.h>
#include <tuz/http1.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/time.h>
#include <tuz/tls_stream.h>
#include <tcclib.h>

static xatomic32 requests = TUZ_ATOMIC32_INIT(0);
static xatomic32 uptime = TUZ_ATOMIC32_INIT(0);
static NUVO_HostInfo *self;

static void tick(void *data)
{
    (void)data;
    tuzAtomic32FetchAdd(&uptime, 1, XMEMORY_RELAXED);
    nuvoTimerAfter(self, 1000, tick, NULL);
}

void ServiceInit(NUVO_HostInfo *host)
{
    self = host;
    nuvoTimerAfter(host, 1000, tick, NULL);
    printf("[site] ready: GET /api/hello\n");
}

void ServiceUnit(NUVO_HostInfo *host)
{
    printf("[site] stopped after %u requests\n", (unsigned)tuzAtomic32Load(&requests, XMEMORY_RELAXED));
}

static bool is(xstrview text, const char *literal)
{
    size_t i = 0;
    for (; literal[i]; ++i)
        if (i >= text.Size || text.Data[i] != literal[i])
            return false;
    return i == text.Size;
}

static xstrview view(const char *text) { return (xstrview){text, strlen(text)}; }

NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    bool head = is(req->head->Method, "HEAD");
    if ((!head && !is(req->head->Method, "GET")) || !is(req->head->Target, "/api/hello"))
        return NUVO_FALLBACK;
    uint32_t count = tuzAtomic32FetchAdd(&requests, 1, XMEMORY_RELAXED) + 1;
    char now[40];
    tuzTimeWrite(now, sizeof now, tuzNow(), 0, view("%FT%TZ"));

    xjsonwriteconfig config;
    tuzJsonWriteConfigInit(&config);
    xjsonwriter *w = tuzJsonWriterCreate(&config);
    tuzJsonWriterObject(w);
    tuzJsonWriterName(w, view("greeting"));
    tuzJsonWriterString(w, view("Hello from nuvo"));
    tuzJsonWriterName(w, view("requests"));
    tuzJsonWriterUInt(w, count);
    tuzJsonWriterName(w, view("uptime"));
    tuzJsonWriterUInt(w, tuzAtomic32Load(&uptime, XMEMORY_RELAXED));
    tuzJsonWriterName(w, view("time"));
    tuzJsonWriterString(w, view(now));
    tuzJsonWriterEnd(w);
    size_t size = 0;
    char *body = tuzJsonWriterFinish(w) ? tuzJsonWriterTake(w, &size) : NULL;
    tuzJsonWriterFree(w);
    if (!body)
        return NUVO_FALLBACK;

    /* An answer of the application's own carries Date like the host's; the
     * host clears the keep-alive flag when this answer ends the connection
     * (a reload retired this code), and the client is told. */
    char date[32];
    tuzTimeWriteHTTPDate(date, sizeof date, tuzNow());
    char fields[220];
    int n = snprintf(fields, sizeof fields,
                     "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                     "Content-Length: %u\r\n%s\r\n",
                     date, (unsigned)size, req->head->Flags & RIMO1_KEEP_ALIVE ? "" : "Connection: close\r\n");
    /* Head and body leave together: one send, one packet, on whichever
     * transport the request came (tls over HTTPS, tcp otherwise). */
    xnetspan spans[2] = {{(const uint8_t *)fields, (size_t)n}, {(const uint8_t *)body, size}};
    size_t written = 0;
    if (req->tls)
        tuzTlsStreamSendVec(req->tls, spans, head ? 1 : 2, &written);
    else
        tuzNetStreamSendVec(req->tcp, spans, head ? 1 : 2);
    tuzFree(body);
    return NUVO_OK;
}
