/* The application of the HTTPS end-to-end test: /api paths answered by the
 * script over whichever stream the request came on, naming the host, the
 * transport and the body size; /api/take answers, takes the connection over
 * and closes it; /api/silent says it answered and sends nothing; everything
 * else falls back to the static site. */
#include <nuvobase.h>
#include <tuz/http1.h>
#include <tuz/tls_stream.h>
#include <tcclib.h>

static bool put(NUVO_HttpReq *req, const void *data, size_t size)
{
    if (req->tls) {
        size_t written = 0;
        return tuzTlsStreamSend(req->tls, data, size, &written) == XTLS_OK && written == size;
    }
    return tuzNetStreamSend(req->tcp, data, size) == XNET_RESULT_OK;
}

/* The whole body is buffered before the call: read it through the request's reader. */
static unsigned long long readBody(NUVO_HttpReq *req)
{
    const xnetbuf *in = req->tls ? tuzTlsStreamBuffer(req->tls) : tuzNetStreamBuffer(req->tcp);
    unsigned long long start = req->body->WireBytes, total = 0;
    char piece[4096];
    for (;;) {
        size_t n = tuzNetBufPeek(in, req->body->WireBytes - start, piece, sizeof piece), used = 0;
        xbytesview data;
        rimo1bodystatus s = tuzHttp1BodyRead(req->body, (xbytesview){(const uint8_t *)piece, n}, false, &used, &data, 0);
        if (s == RIMO1_BODY_DATA)
            total += data.Size;
        if (s == RIMO1_BODY_DONE || s == RIMO1_BODY_ERROR || (s == RIMO1_BODY_MORE && used == 0))
            return total;
    }
}

NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    const rimo1head *h = req->head;
    if (h->Target.Size < 4 || memcmp(h->Target.Data, "/api", 4) != 0)
        return NUVO_FALLBACK;
    if (h->Target.Size == 9 && memcmp(h->Target.Data, "/api/take", 9) == 0) {
        static const char took[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ntook";
        if (!put(req, took, sizeof took - 1))
            return 7;
        if (req->tls)
            tuzTlsStreamClose(req->tls);
        else
            tuzNetStreamClose(req->tcp);
        return NUVO_TAKEOVER;
    }
    if (h->Target.Size == 11 && memcmp(h->Target.Data, "/api/silent", 11) == 0)
        return NUVO_OK;
    unsigned long long body = readBody(req);
    char text[256], head[128];
    int size = snprintf(text, sizeof text, "api %.*s %.*s host=%s tls=%d body=%llu", (int)h->Method.Size,
                        h->Method.Data, (int)h->Target.Size, h->Target.Data, req->host->Name, req->tls != 0, body);
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", size);
    return put(req, head, (size_t)n) && put(req, text, (size_t)size) ? NUVO_OK : 7;
}
