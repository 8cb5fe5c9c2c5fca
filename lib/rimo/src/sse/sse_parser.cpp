/* The event-stream parser's life cycle: its configuration, the record check
 * every operation starts with, caller-storage and heap forms, the queries,
 * Reconnect, Reset and Trim. Reading is sse_read.cpp. */
#include <tuz/memory.h>

#include "sse/sse_internal.h"

namespace tuz::rimo::sse {

namespace {

// Sets up, checks, queries, rewinds and releases an event-stream parser record. A configuration is
// copied and checked before a parser adopts it, and later operations pass one gate that checks the
// whole record before using it. Validation, release and trimming share one walk over the five
// buffers. Reconnect and Reset share the same rewind and differ in whether the last event ID and
// retry time survive. Init or Create comes first, Unit or Destroy last.
constexpr rimosseparserconfig kDefaults = {
    .MaxLine = RIMO_SSE_MAX_LINE_DEFAULT,
    .MaxData = RIMO_SSE_MAX_DATA_DEFAULT,
    .MaxEvent = RIMO_SSE_MAX_EVENT_DEFAULT,
    .MaxId = RIMO_SSE_MAX_ID_DEFAULT,
    .Retry = RIMO_SSE_RETRY_DEFAULT,
    .Utf8 = RIMO_SSE_UTF8_REPLACE,
    .EmitComments = false,
    .EmitRetry = true,
};

// A null pointer and zero capacity must occur together, so an empty buffer passes and a half-set
// one does not.
bool bufferValid(const xbuffer &b, size_t limit)
{
    return b.Size <= b.Capacity && (b.Capacity == 0) == (b.Data == nullptr) && extentValid(b.Data, b.Capacity) &&
           b.Size <= limit;
}

/* The buffers in declaration order with the most each may hold: a line may
 * carry a BOM beyond MaxLine, and the data keeps the LF after its last line. */
template <class P, class Fn>
bool eachBuffer(P &p, Fn &&fn)
{
    // The chain stops at the first false from fn, so a callback that must reach all five buffers
    // has to return true. With MaxData 10, a single 10-byte data line stores 11 bytes, hence the
    // extra one.
    const rimosseparserconfig &c = p.Config;
    return fn(p.Line, c.MaxLine + 3) && fn(p.Scratch, c.MaxLine) && fn(p.Data, c.MaxData + 1) &&
           fn(p.Event, c.MaxEvent) && fn(p.Id, c.MaxId);
}

/* Runs fn on a valid parser, or raises "invalid argument" and returns R{}. */
template <class R, class P, class Fn>
R withParser(cstr operation, P *p, Fn &&fn)
{
    if (!parserValid(p)) {
        argumentError(operation);
        return R{};
    }
    return fn(*p);
}

bool loadConfig(const rimosseparserconfig *p, rimosseparserconfig &out)
{
    if (!p) {
        out = kDefaults;
        return true;
    }
    if (!extentValid(p, sizeof *p))
        return false;
    // The check runs on the copy, so the values accepted are the values used; on failure out may
    // already be overwritten.
    memcpy(&out, p, sizeof out);
    return configValid(out);
}

}  // namespace

bool configValid(const rimosseparserconfig &c)
{
    // Keeps the buffer limits from wrapping: the largest MaxLine allowed is SIZE_MAX - 3, and
    // adding 3 for the BOM gives exactly SIZE_MAX.
    return c.MaxLine < SIZE_MAX - 2 && c.MaxData != SIZE_MAX && c.MaxEvent != SIZE_MAX && c.MaxId != SIZE_MAX &&
           (c.Utf8 == RIMO_SSE_UTF8_STRICT || c.Utf8 == RIMO_SSE_UTF8_REPLACE);
}

bool parserValid(const rimosseparser *p)
{
    if (!p || reinterpret_cast<uintptr_t>(p) % 8 || !extentValid(p, sizeof *p))
        return false;
    if (p->State != RIMO_SSE_PARSER_OPEN && p->State != RIMO_SSE_PARSER_FAILED && p->State != RIMO_SSE_PARSER_CLOSED)
        return false;
    // Line numbers start at 1, so a record zeroed by Unit is refused here at the latest.
    return (p->Flags & ~uint32_t(kAllFlags)) == 0 && configValid(p->Config) && p->LineNumber != 0 &&
           eachBuffer(*p, [](const xbuffer &b, size_t limit) { return bufferValid(b, limit); });
}

// Sizes drop to zero but capacities stay for reuse; Id and Retry are left to the caller.
void restart(rimosseparser &p)
{
    p.Line.Size = p.Scratch.Size = p.Data.Size = p.Event.Size = 0;
    p.Offset = p.LineStart = 0;
    p.LineNumber = 1;
    p.State = RIMO_SSE_PARSER_OPEN;
    p.Flags = kBomPossible;
}

}  // namespace tuz::rimo::sse

using namespace tuz::rimo;
using namespace tuz::rimo::sse;

extern "C" {

void tuzHttpSseParserConfigInit(rimosseparserconfig *pConfig)
{
    if (!pConfig || !extentValid(pConfig, sizeof *pConfig)) {
        argumentError("sse-parser-config-init");
        return;
    }
    memcpy(pConfig, &kDefaults, sizeof kDefaults);
}

bool tuzHttpSseParserConfigValid(const rimosseparserconfig *pConfig)
{
    rimosseparserconfig c;
    // Null is refused first because loadConfig would accept it as a request for the defaults.
    return pConfig && loadConfig(pConfig, c);
}

// Old contents are overwritten unread, so a parser that still owns buffers must go through Unit
// before being initialised again.
bool tuzHttpSseParserInit(rimosseparser *pParser, const rimosseparserconfig *pConfig)
{
    rimosseparserconfig c;
    if (!pParser || reinterpret_cast<uintptr_t>(pParser) % 8 || !extentValid(pParser, sizeof *pParser) ||
        !loadConfig(pConfig, c) || (pConfig && overlaps(pParser, sizeof *pParser, pConfig, sizeof *pConfig)))
        return argumentError("sse-parser-init");
    *pParser = rimosseparser{};
    pParser->Config = c;
    pParser->Retry = c.Retry;
    restart(*pParser);
    return true;
}

rimosseparser *tuzHttpSseParserCreate(const rimosseparserconfig *pConfig)
{
    rimosseparserconfig c;
    if (!loadConfig(pConfig, c)) {
        argumentError("sse-parser-create");
        return nullptr;
    }
    auto *p = static_cast<rimosseparser *>(tuzMalloc(sizeof(rimosseparser)));
    if (p)
        tuzHttpSseParserInit(p, &c);
    return p;
}

void tuzHttpSseParserUnit(rimosseparser *pParser)
{
    withParser<bool>("sse-parser-unit", pParser, [](rimosseparser &p) {
        eachBuffer(p, [](xbuffer &b, size_t) {
            tuzBufferUnit(&b);
            return true;
        });
        // Leaves no buffer pointers behind; a second Unit then fails the record check instead of
        // freeing twice.
        memset(&p, 0, sizeof p);
        return true;
    });
}

void tuzHttpSseParserDestroy(rimosseparser *pParser)
{
    // Null is a silent no-op here, while Unit reports it as an invalid argument.
    if (!pParser)
        return;
    withParser<bool>("sse-parser-destroy", pParser, [](rimosseparser &p) {
        tuzHttpSseParserUnit(&p);
        tuzFree(&p);
        return true;
    });
}

xstrview tuzHttpSseParserLastEventId(const rimosseparser *pParser)
{
    // The view borrows the Id buffer, so copy it before reading on, trimming or releasing the
    // parser.
    return withParser<xstrview>("sse-parser-last-event-id", pParser,
                                [](const rimosseparser &p) { return view(p.Id); });
}

uint64 tuzHttpSseParserRetry(const rimosseparser *pParser)
{
    // Zero is ambiguous: an invalid parser yields it, but so does a stream that sent "retry: 0".
    return withParser<uint64>("sse-parser-retry", pParser, [](const rimosseparser &p) { return p.Retry; });
}

// Reopens a failed or closed parser too, dropping any partial line or event.
bool tuzHttpSseParserReconnect(rimosseparser *pParser)
{
    return withParser<bool>("sse-parser-reconnect", pParser, [](rimosseparser &p) {
        restart(p);
        return true;
    });
}

bool tuzHttpSseParserReset(rimosseparser *pParser)
{
    return withParser<bool>("sse-parser-reset", pParser, [](rimosseparser &p) {
        restart(p);
        p.Id.Size = 0;
        p.Retry = p.Config.Retry;
        return true;
    });
}

bool tuzHttpSseParserTrim(rimosseparser *pParser)
{
    return withParser<bool>("sse-parser-trim", pParser, [](rimosseparser &p) {
        // Stops at the first buffer that fails to trim; those before it stay trimmed.
        return eachBuffer(p, [](xbuffer &b, size_t) { return tuzBufferTrim(&b); });
    });
}

}  // extern "C"
