// The ws servers' test script: echoes text and binary messages, counts
// pings, prints every close; host "greet" greets in WsOpen. "pings" answers
// the count so far, "reload NAME" and "query" drive a reload. "flood N SIZE"
// sends N binary messages of SIZE bytes (each starting with its index) as
// fast as the stream takes them, going on in WsWritable after a refusal,
// then "flooded" with the number of refusals.
#include <nuvobase.h>
#include <tcclib.h>
#include <tuz/websocket_stream.h>

static int pings;
static NUVO_ReloadId last;
// One flood at a time: what is left of it and how often the stream refused.
static int floodNext, floodCount, floodSize, floodRefused;

static void flood(xwsstream *ws)
{
    static uint8_t block[1 << 20];
    while (floodNext < floodCount) {
        memcpy(block, &floodNext, sizeof floodNext);
        xnetresult r = tuzWsStreamBinary(ws, (xbytesview){block, (size_t)floodSize});
        if (r == XNET_RESULT_AGAIN) {
            ++floodRefused;
            return;
        }
        if (r != XNET_RESULT_OK)
            return;
        ++floodNext;
    }
    char out[64];
    int size = snprintf(out, sizeof out, "flooded %d", floodRefused);
    floodCount = 0;
    tuzWsStreamText(ws, (xstrview){out, (size_t)size});
}

static void say(xwsstream *ws, const char *text, int size)
{
    if (size > 0)
        tuzWsStreamText(ws, (xstrview){text, (size_t)size});
}

void WsOpen(NUVO_HostInfo *host, xwsstream *ws)
{
    if (host->Name && strcmp(host->Name, "greet") == 0)
        say(ws, "open", 4);
}

void WsText(NUVO_HostInfo *host, xwsstream *ws, xstrview text)
{
    char out[400];
    if (text.Size == 5 && memcmp(text.Data, "pings", 5) == 0) {
        say(ws, out, snprintf(out, sizeof out, "pings %d", pings));
    } else if (text.Size > 7 && text.Size < 64 && memcmp(text.Data, "reload ", 7) == 0) {
        char name[64];
        memcpy(name, text.Data + 7, text.Size - 7);
        name[text.Size - 7] = 0;
        last = nuvoReloadServerSubmit(name);
        say(ws, out, snprintf(out, sizeof out, "reload %s", last ? "submitted" : "refused"));
    } else if (text.Size > 6 && text.Size < 64 && memcmp(text.Data, "flood ", 6) == 0) {
        char args[64];
        memcpy(args, text.Data + 6, text.Size - 6);
        args[text.Size - 6] = 0;
        floodNext = floodRefused = 0;
        if (sscanf(args, "%d %d", &floodCount, &floodSize) == 2 && floodSize >= 4 && floodSize <= (1 << 20))
            flood(ws);
    } else if (text.Size == 5 && memcmp(text.Data, "query", 5) == 0) {
        NUVO_ReloadResult r;
        if (!nuvoReloadQuery(last, &r))
            r.State = NUVO_RELOAD_UNKNOWN, r.Message[0] = 0;
        say(ws, out, snprintf(out, sizeof out, "state %d %s", (int)r.State, r.Message));
    } else {
        tuzWsStreamText(ws, text);
    }
}

void WsBinary(NUVO_HostInfo *host, xwsstream *ws, xbytesview data) { tuzWsStreamBinary(ws, data); }

void WsPing(NUVO_HostInfo *host, xwsstream *ws, xbytesview payload) { ++pings; }

void WsWritable(NUVO_HostInfo *host, xwsstream *ws)
{
    if (floodCount)
        flood(ws);
}

void WsClose(NUVO_HostInfo *host, xwsstream *ws, uint16_t code, xstrview reason)
{
    printf("ws close %u '%.*s'\n", (unsigned)code, (int)reason.Size, reason.Data);
}
