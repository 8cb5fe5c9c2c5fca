/* The application of the HTTP end-to-end test: /api paths answered by the
 * script (the body read through the request's reader), /api/ignore leaving
 * the body to the host, /api/take taking the connection over, /api/seven
 * an unknown result; everything else falls back to the static site. */
#include <nuvobase.h>
#include <tuz/http1.h>
#include <tcclib.h>

static bool prefix(const char *t, size_t size, const char *p)
{
    size_t i = 0;
    for (; p[i]; ++i)
        if (i >= size || t[i] != p[i])
            return false;
    return true;
}

/* The path of an origin-form or absolute-form target starts with p. */
static bool starts(const rimo1head *h, const char *p)
{
    const char *t = h->Target.Data;
    size_t size = h->Target.Size, i = 7;
    if (prefix(t, size, "http://")) {
        while (i < size && t[i] != '/')
            ++i;
        t += i;
        size -= i;
    }
    return prefix(t, size, p);
}

static void answer(NUVO_HttpReq *req, const char *body, size_t size)
{
    char head[128];
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n", (unsigned)size);
    tuzNetStreamSend(req->tcp, head, n);
    tuzNetStreamSend(req->tcp, body, size);
}

/* Reads the whole body through the request's reader; the host consumes what it read. */
static unsigned long long readBody(NUVO_HttpReq *req)
{
    const xnetbuf *in = tuzNetStreamBuffer(req->tcp);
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
    char text[512];
    if (starts(h, "/api/seven"))
        return 7;
    if (starts(h, "/api/ignore")) {
        answer(req, "ignored", 7);
        return NUVO_OK;
    }
    if (starts(h, "/api/take")) {
        static const char r[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\ntaken:";
        char rest[64];
        size_t n = tuzNetStreamRead(req->tcp, rest, sizeof rest);
        tuzNetStreamSend(req->tcp, r, sizeof r - 1);
        tuzNetStreamSend(req->tcp, rest, n);
        tuzNetStreamClose(req->tcp);
        return NUVO_TAKEOVER;
    }
    if (starts(h, "/api")) {
        unsigned long long body = readBody(req);
        int n = snprintf(text, sizeof text, "api %.*s %.*s host=%s body=%llu", (int)h->Method.Size, h->Method.Data,
                         (int)h->Target.Size, h->Target.Data, req->host->Name, body);
        answer(req, text, n);
        return NUVO_OK;
    }
    return NUVO_FALLBACK;
}
