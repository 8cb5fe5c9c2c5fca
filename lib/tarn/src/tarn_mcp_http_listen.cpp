/* The standalone event stream of a Streamable HTTP session: after the
 * handshake the client opens a GET on the endpoint, on which the server
 * sends its own requests and notifications outside any POST. A network
 * worker only buffers what arrives (four message limits at most); the
 * thread holding the request slot reads it while its requests wait and at
 * every ready check, so server requests are answered in the context of the
 * operation that runs. A 405 means the server offers no such stream; an
 * ended or failed stream is opened again with Last-Event-ID after a pause
 * that doubles up to 30 seconds. */
#include "mcp_internal.h"

#include <tuz/json.h>
#include <tuz/time.h>

#include <new>

namespace tarn {

namespace {

constexpr uint32_t kFirstPauseMs = 500;
constexpr uint32_t kLongestPauseMs = 30000;
/* Silence after which the stream is given up and opened again. */
constexpr uint64_t kIdleUs = 300ull * 1000 * 1000;
/* Events handled per visit, so a chatty stream cannot hold a request. */
constexpr size_t kEventsPerVisit = 64;

xstrview view(const char *text) { return xstrview{text, text ? strlen(text) : 0}; }

uint64_t messageLimits(const tarn_mcp_client *client, uint64_t times)
{
    return client->maxMessageBytes > UINT64_MAX / times ? client->maxMessageBytes : client->maxMessageBytes * times;
}

bool onHead(rimocall *, rimoresponse *response, ptr data)
{
    McpListen *l = static_cast<McpListen *>(data);
    const rimofield *type = tuzHttpResponseHeader(response, view("Content-Type"));
    LockGuard lock(l->mutex);
    l->status = tuzHttpResponseStatus(response);
    l->eventStream = type && mcpMediaIs(type->Value, "text/event-stream");
    return true;
}

bool onBody(rimocall *, rimoresponse *, xbytesview chunk, ptr data)
{
    McpListen *l = static_cast<McpListen *>(data);
    LockGuard lock(l->mutex);
    /* Unread for too long: the stream is dropped and resumed later. */
    if (l->received.size + chunk.Size > l->limit) {
        tuzSetErrorKind(XERR_RANGE);
        return false;
    }
    if (!textAppend(&l->received, chunk.Data, chunk.Size)) {
        tuzSetErrorKind(XERR_MEMORY);
        return false;
    }
    return true;
}

void listenFree(McpListen *l)
{
    if (l->parserReady)
        tuzHttpSseParserUnit(&l->parser);
    textUnit(&l->received);
    textUnit(&l->unread);
    tuzCancelDestroy(l->cancel);
    tuzMutexDestroy(l->mutex);
    l->~McpListen();
    tuzFree(l);
}

void pauseBeforeReopening(tarn_mcp_client *client)
{
    uint32_t pause = client->listenPauseMs ? client->listenPauseMs : kFirstPauseMs;
    client->listenRetryAt = mcpAddMs(povaClockUs(), pause);
    client->listenPauseMs = pause >= kLongestPauseMs / 2 ? kLongestPauseMs : pause * 2;
}

/* Ends the stream that finished or that we give up: its last event id is
 * where the next one resumes. */
void listenEnd(tarn_mcp_client *client, uint16_t status)
{
    McpListen *l = client->listen;
    xstrview last = l->parserReady ? tuzHttpSseParserLastEventId(&l->parser) : xstrview{};
    if (last.Size) {
        tuzFree(client->listenLastEventId);
        client->listenLastEventId = copyBytes(last.Data, last.Size);
    }
    mcpListenStop(client);
    if (status == 405) {
        client->listenRefused = true;
        return;
    }
    client->listenRefresh = status == 401;
    pauseBeforeReopening(client);
}

/* One message of the stream: requests are answered, notifications noted,
 * anything else dropped. A request the caller asked to defer stays for the
 * next request's wait; false then stops the visit. */
bool handle(tarn_mcp_client *client, char *text, bool deferRequests, uint64_t deadline)
{
    xvalue *parsed = tuzJsonParse(view(text));
    tuzClearError();
    bool request = mcpMessageCount(client, parsed, mcpIsServerRequest) != 0;
    tuzValueRelease(parsed);
    if (request && deferRequests) {
        client->listenDeferred = text;
        return false;
    }
    tarn_error ignored;
    tarnErrorInit(&ignored);
    xvalue *response = nullptr;
    /* No request of ours has id 0: responses on this stream are skipped. */
    mcpProcessMessage(client, text, 0, deadline, &response, &ignored);
    tuzValueRelease(response);
    tuzFree(text);
    return true;
}

}  // namespace

void mcpListenOpen(tarn_mcp_client *client)
{
    if (client->listen || client->listenRefused || client->modern ||
        client->transport != TARN_MCP_TRANSPORT_STREAMABLE_HTTP || !client->httpClient)
        return;
    void *block = tuzCalloc(1, sizeof(McpListen));
    McpListen *l = block ? new (block) McpListen() : nullptr;
    rimosseparserconfig config;
    mcpSseConfig(client, &config);
    /* The server's ceiling token ends it too. */
    if (!l || !(l->mutex = tuzMutexCreate()) || !(l->cancel = tuzCancelChild(client->cancel)) ||
        !(l->parserReady = tuzHttpSseParserInit(&l->parser, &config))) {
        tuzClearError();
        if (l)
            listenFree(l);
        pauseBeforeReopening(client);
        return;
    }
    l->limit = messageLimits(client, 4);
    tarn_error error;
    tarnErrorInit(&error);
    bool provided = false;
    rimorequest *request =
        mcpHttpAuthorizedRequest(client, "GET", nullptr, nullptr, nullptr, client->listenLastEventId, client->cancel,
                                 mcpAddMs(povaClockUs(), client->requestTimeoutMs), client->listenRefresh, &provided,
                                 &error);
    rimocalloptions options;
    tuzHttpCallOptionsInit(&options);
    options.Cancel = l->cancel;
    options.Timeout = RIMO_CLIENT_TIMEOUT_NONE;
    options.IdleTimeout = kIdleUs;
    options.ResponseBodyLimit = messageLimits(client, 64);
    options.Redirect = RIMO_REDIRECT_MANUAL;
    options.Events.Headers = onHead;
    options.Events.Body = onBody;
    options.Events.Data = l;
    if (request)
        l->future = tuzHttpClientDoAsync(static_cast<rimoclient *>(client->httpClient), request, &options);
    if (request)
        mcpHttpRequestDestroy(request, provided);
    tuzClearError();
    if (!l->future) {
        listenFree(l);
        pauseBeforeReopening(client);
        return;
    }
    client->listen = l;
    client->listenRefresh = false;
}

void mcpListenStop(tarn_mcp_client *client)
{
    McpListen *l = client->listen;
    if (!l)
        return;
    client->listen = nullptr;
    tuzCancelRequest(l->cancel);
    /* Once the call is over the worker no longer touches the stream. */
    tuzFutureWait(l->future);
    tuzFutureDestroy(l->future);
    tuzClearError();
    listenFree(l);
}

void mcpListenForget(tarn_mcp_client *client)
{
    mcpListenStop(client);
    tuzFree(client->listenLastEventId);
    client->listenLastEventId = nullptr;
    tuzFree(client->listenDeferred);
    client->listenDeferred = nullptr;
    client->listenRefused = false;
    client->listenRefresh = false;
    client->listenPauseMs = 0;
    client->listenRetryAt = 0;
}

void mcpListenService(tarn_mcp_client *client, bool deferRequests, uint64_t deadline)
{
    if (client->listenServicing || !client->connected || client->modern ||
        client->transport != TARN_MCP_TRANSPORT_STREAMABLE_HTTP)
        return;
    /* Answers are posted from here, and their waits visit again. */
    client->listenServicing = true;
    if (!deferRequests && client->listenDeferred) {
        char *text = client->listenDeferred;
        client->listenDeferred = nullptr;
        handle(client, text, false, deadline);
    }
    if (!client->listen && !client->listenRefused && povaClockUs() >= client->listenRetryAt)
        mcpListenOpen(client);
    McpListen *l = client->listen;
    if (l && !client->listenDeferred) {
        bool done = tuzFutureDone(l->future);
        uint16_t status = 0;
        bool eventStream = false;
        {
            LockGuard lock(l->mutex);
            status = l->status;
            eventStream = l->eventStream;
            if (l->received.size && textAppend(&l->unread, l->received.data, l->received.size))
                l->received.size = 0;
        }
        bool open = status == 200 && eventStream;
        bool drained = !open;
        xbytesview rest{reinterpret_cast<const uint8_t *>(l->unread.data), l->unread.size};
        for (size_t events = 0; open && events < kEventsPerVisit;) {
            char *text = nullptr;
            McpEvent event = mcpNextEvent(&l->parser, &rest, done, &text);
            if (event != McpEvent::Message) {
                open = event == McpEvent::End;
                drained = true;
                break;
            }
            events++;
            client->listenPauseMs = 0; /* a working stream starts the pauses over */
            if (text && !handle(client, text, deferRequests, deadline))
                break;
        }
        if (size_t used = l->unread.size - rest.Size) {
            memmove(l->unread.data, l->unread.data + used, rest.Size);
            l->unread.size = rest.Size;
        }
        /* Over once the call ended and everything it brought was read, or
         * at once when the answer is not an event stream or is malformed. */
        if ((done && drained) || (!open && status))
            listenEnd(client, status);
    }
    client->listenServicing = false;
}

}  // namespace tarn
