/* The stdio transport of an MCP server: the child process, the output
 * capture its two pump threads fill, writing whole messages, cutting the
 * output into lines, and stopping the child. Every byte the child sends is
 * bounded: each capture stream keeps at most four message limits and the
 * line buffer one message limit plus one read. */
#include "mcp_internal.h"

#include <tuz/json.h>

#include <new>

namespace tarn {

namespace {

constexpr int64_t kStopGraceMs = 200;
constexpr int64_t kPumpGraceMs = 500;
/* How long an exited child's pipes may stay open (a grandchild holding
 * them) before its output counts as complete. */
constexpr uint64_t kExitSettleUs = 100000;

/* Copies a chunk into the ring, growing it until it reaches the limit. */
bool ringReserve(McpStream *s, size_t needed)
{
    if (needed <= s->capacity)
        return true;
    size_t capacity = s->capacity ? s->capacity : 8192;
    while (capacity < needed && capacity < s->limit)
        capacity = capacity > s->limit / 2 ? s->limit : capacity * 2;
    if (capacity > s->limit)
        capacity = s->limit;
    uint8_t *grown = static_cast<uint8_t *>(tuzMalloc(capacity));
    if (!grown) {
        tuzClearError();
        return false;
    }
    size_t tail = s->capacity - s->head < s->size ? s->capacity - s->head : s->size;
    if (s->size) {
        memcpy(grown, s->ring + s->head, tail);
        memcpy(grown + tail, s->ring, s->size - tail);
    }
    tuzFree(s->ring);
    s->ring = grown;
    s->capacity = capacity;
    s->head = 0;
    return true;
}

void ringCopyOut(const McpStream *s, size_t index, uint8_t *out, size_t n)
{
    size_t at = (s->head + index) % s->capacity;
    size_t first = s->capacity - at < n ? s->capacity - at : n;
    memcpy(out, s->ring + at, first);
    memcpy(out + first, s->ring, n - first);
}

void ringKeep(McpStream *s, const uint8_t *chunk, size_t n)
{
    if (n >= s->limit) {
        s->first += s->size + (n - s->limit);
        s->size = 0;
        s->head = 0;
        chunk += n - s->limit;
        n = s->limit;
    } else if (s->size + n > s->limit) {
        size_t drop = s->size + n - s->limit;
        s->head = (s->head + drop) % s->capacity;
        s->size -= drop;
        s->first += drop;
    }
    if (!ringReserve(s, s->size + n)) {
        /* Without room the bytes are lost exactly as an overrun loses them. */
        s->first += s->size + n;
        s->size = 0;
        s->head = 0;
        return;
    }
    size_t at = (s->head + s->size) % s->capacity;
    size_t first = s->capacity - at < n ? s->capacity - at : n;
    memcpy(s->ring + at, chunk, first);
    memcpy(s->ring, chunk + first, n - first);
    s->size += n;
}

/* The last holder frees the capture and its process reference. */
void captureRelease(McpCapture *capture)
{
    if (!refDrop(capture->refs))
        return;
    for (McpStream &s : capture->streams)
        tuzFree(s.ring);
    tuzCondDestroy(capture->arrived);
    tuzMutexDestroy(capture->mutex);
    tuzProcessDestroy(capture->process);
    capture->~McpCapture();
    tuzFree(capture);
}

int32_t pump(ptr data)
{
    McpStream *s = static_cast<McpStream *>(data);
    uint8_t chunk[kMcpPumpChunk];
    for (;;) {
        int64_t n = tuzProcessRead(s->process, s->stream, chunk, sizeof chunk);
        if (n <= 0)
            break;
        {
            LockGuard lock(s->capture->mutex);
            ringKeep(s, chunk, static_cast<size_t>(n));
        }
        /* Signalled after unlocking, so the woken reader finds the lock free. */
        tuzCondBroadcast(s->capture->arrived);
    }
    tuzClearError();
    McpCapture *capture = s->capture;
    {
        LockGuard lock(capture->mutex);
        s->finished = true;
        tuzCondBroadcast(capture->arrived);
    }
    captureRelease(capture);
    return 0;
}

size_t pending(const tarn_mcp_client *client) { return client->lineBuffer.size - client->lineStart; }

void dropPending(tarn_mcp_client *client)
{
    client->lineStart = client->lineBuffer.size = 0;
    client->lineScanned = 0;
}

/* Consumes n unread bytes. */
void consume(tarn_mcp_client *client, size_t n)
{
    client->lineStart += n;
    client->lineScanned = 0;
    if (client->lineStart == client->lineBuffer.size)
        dropPending(client);
}

enum class Line { None, Empty, Ready, Oversized };

/* Takes the next complete line; CR LF counts as LF. Taking a line only
 * moves the start, so a buffer of many short lines costs one pass. A line
 * longer than the message limit is reported once and dropped whole,
 * however its bytes arrive: complete, or cut off while still coming, in
 * which case the rest is skipped up to its line feed as it arrives. */
Line takeLine(tarn_mcp_client *client, char **line)
{
    for (;;) {
        const char *start = client->lineBuffer.data + client->lineStart;
        size_t unread = pending(client);
        const void *end = nullptr;
        if (unread > client->lineScanned)
            end = memchr(start + client->lineScanned, '\n', unread - client->lineScanned);
        if (!end) {
            if (!client->lineSkipping && unread <= client->maxMessageBytes) {
                client->lineScanned = unread;
                return Line::None;
            }
            bool fresh = !client->lineSkipping;
            client->lineSkipping = true;
            dropPending(client);
            return fresh ? Line::Oversized : Line::None;
        }
        size_t n = static_cast<size_t>(static_cast<const char *>(end) - start);
        size_t length = n && start[n - 1] == '\r' ? n - 1 : n;
        if (client->lineSkipping) {
            client->lineSkipping = false;
            consume(client, n + 1);
            continue;
        }
        if (length > client->maxMessageBytes) {
            consume(client, n + 1);
            return Line::Oversized;
        }
        *line = length ? copyBytes(start, length) : nullptr;
        consume(client, n + 1);
        return length ? Line::Ready : Line::Empty;
    }
}

/* Moves the unread bytes to the front before the buffer grows. */
void compact(tarn_mcp_client *client)
{
    if (!client->lineStart)
        return;
    tarn_text &buffer = client->lineBuffer;
    memmove(buffer.data, buffer.data + client->lineStart, pending(client));
    buffer.size = pending(client);
    buffer.data[buffer.size] = '\0';
    client->lineStart = 0;
}

enum class Pull { Nothing, Read, Lost, Failed };

/* Moves the new stdout bytes into the line buffer. Output the capture
 * dropped before we read it (Lost) takes the partial line with it: reading
 * resumes at the next line feed. Failed comes with the error. */
Pull pull(tarn_mcp_client *client, const char *noMemory, tarn_error *error)
{
    uint64_t first = 0, end = 0;
    size_t n = 0;
    uint8_t *bytes =
        tarnMcpCaptureRead(client->capture, XPROCESS_STDOUT, client->stdoutCursor, client->maxMessageBytes + 1, &first,
                           &end, &n);
    Owned<uint8_t> owned(bytes);
    if (!bytes) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, noMemory);
        return Pull::Failed;
    }
    bool lost = client->stdoutCursor < first;
    if (lost) {
        dropPending(client);
        client->lineSkipping = true;
    }
    if (n) {
        compact(client);
        if (!textAppend(&client->lineBuffer, bytes, n)) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, noMemory);
            return Pull::Failed;
        }
    }
    client->stdoutCursor = end;
    return lost ? Pull::Lost : n ? Pull::Read : Pull::Nothing;
}

/* A line that holds a request of the server's own. */
bool holdsServerRequest(const tarn_mcp_client *client, const char *line)
{
    xvalue *parsed = tuzJsonParse(xstrview{line, strlen(line)});
    tuzClearError();
    bool request = mcpMessageCount(client, parsed, mcpIsServerRequest) != 0;
    tuzValueRelease(parsed);
    return request;
}

/* Waits up to one polling round for stdout to move past the cursor. */
void awaitOutput(tarn_mcp_client *client)
{
    McpCapture *capture = client->capture;
    LockGuard lock(capture->mutex);
    const McpStream &out = capture->streams[0];
    if (out.first + out.size <= client->stdoutCursor && !out.finished)
        tuzCondWaitFor(capture->arrived, capture->mutex, kMcpPollMs);
}

/* The exit failure with the tail of the child's stderr. */
void exitFailure(tarn_mcp_client *client, tarn_error *error)
{
    McpCapture *capture = client->capture;
    uint64_t until = povaClockUs() + kExitSettleUs;
    {
        LockGuard lock(capture->mutex);
        while (!capture->streams[1].finished && povaClockUs() < until)
            tuzCondWaitFor(capture->arrived, capture->mutex, kMcpPollMs);
    }
    uint64_t first = 0, end = 0;
    size_t n = 0;
    Owned<uint8_t> all(tarnMcpCaptureRead(capture, XPROCESS_STDERR, 0, SIZE_MAX - 1, &first, &end, &n));
    const char *text = reinterpret_cast<const char *>(all.p);
    if (n > kMcpStderrTail) {
        text += n - kMcpStderrTail;
        n = kMcpStderrTail;
    }
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    if (!text || !n)
        tarnErrorSet(error, TARN_ERROR_IO, "MCP server exited before responding");
    else
        errorSetFormat(error, TARN_ERROR_IO, "MCP server exited before responding: %.*s",
                       static_cast<int>(n < 900 ? n : 900), text);
}

bool outputComplete(const McpCapture *capture) { return capture->streams[0].finished; }

}  // namespace

McpCapture *tarnMcpCapture(xprocess *process, size_t limit)
{
    void *block = tuzCalloc(1, sizeof(McpCapture));
    McpCapture *capture = block ? new (block) McpCapture() : nullptr;
    if (!capture || !(capture->mutex = tuzMutexCreate()) || !(capture->arrived = tuzCondCreate())) {
        tuzClearError();
        if (capture)
            tuzMutexDestroy(capture->mutex);
        tuzFree(block);
        return nullptr;
    }
    capture->refs.store(1);
    capture->process = tuzProcessRef(process);
    for (int i = 0; i < 2; i++) {
        McpStream &s = capture->streams[i];
        s.capture = capture;
        s.process = process;
        s.stream = i == 0 ? XPROCESS_STDOUT : XPROCESS_STDERR;
        s.limit = limit;
    }
    for (McpStream &s : capture->streams) {
        refAdd(capture->refs);
        if (!(s.thread = tuzThreadCreate(pump, &s, 0))) {
            refDrop(capture->refs);
            tuzClearError();
            /* The started pump ends once the child's group is gone. */
            tuzProcessKillTree(process);
            tuzProcessWait(process);
            mcpCaptureFree(capture);
            return nullptr;
        }
    }
    return capture;
}

void mcpCaptureFree(McpCapture *capture)
{
    if (!capture)
        return;
    /* A pump whose pipe a process outside the group still holds open is
     * left to finish on its own; it keeps the capture until then. */
    for (McpStream &s : capture->streams) {
        if (!s.thread)
            continue;
        tuzThreadWaitFor(s.thread, kPumpGraceMs);
        tuzThreadRelease(s.thread);
        s.thread = nullptr;
    }
    tuzClearError();
    captureRelease(capture);
}

uint8_t *tarnMcpCaptureRead(McpCapture *capture, int stream, uint64_t from, size_t max, uint64_t *first,
                            uint64_t *end, size_t *size)
{
    *first = *end = 0;
    *size = 0;
    if (!capture || stream < XPROCESS_STDOUT || stream > XPROCESS_STDERR)
        return nullptr;
    LockGuard lock(capture->mutex);
    const McpStream &s = capture->streams[stream - XPROCESS_STDOUT];
    uint64_t start = from > s.first ? from : s.first;
    uint64_t last = s.first + s.size;
    size_t n = start < last ? static_cast<size_t>(last - start) : 0;
    if (n > max)
        n = max;
    uint8_t *copy = static_cast<uint8_t *>(tuzMalloc(n + 1));
    if (!copy) {
        tuzClearError();
        return nullptr;
    }
    if (n)
        ringCopyOut(&s, static_cast<size_t>(start - s.first), copy, n);
    copy[n] = 0;
    *first = s.first;
    *end = start + n;
    *size = n;
    return copy;
}

bool mcpStdioStart(tarn_mcp_client *client, tarn_error *error)
{
    xprocessenv *env = static_cast<xprocessenv *>(
        tuzCalloc(client->environmentCount ? client->environmentCount : 1, sizeof(xprocessenv)));
    if (!env) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_IO, "failed to start MCP stdio server");
        return false;
    }
    for (size_t i = 0; i < client->environmentCount; i++)
        env[i] = xprocessenv{client->environmentNames[i], client->environmentValues[i]};
    xprocessconfig config;
    tuzProcessConfigInit(&config);
    config.Target = XPROCESS_EXEC;
    config.Program = client->program;
    config.Args = client->arguments;
    config.ArgCount = client->argumentCount;
    config.WorkDir = client->workingDirectory;
    config.Env = env;
    config.EnvCount = client->environmentCount;
    config.InheritEnv = client->inheritEnvironment;
    config.NewGroup = true;
    config.HideWindow = true;
    config.Stdin = xprocessio{XPROCESS_IO_PIPE, 0};
    config.Stdout = xprocessio{XPROCESS_IO_PIPE, 0};
    config.Stderr = xprocessio{XPROCESS_IO_PIPE, 0};
    xprocess *process = tuzProcessSpawn(&config);
    tuzFree(env);
    if (!process) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_IO, "failed to start MCP stdio server");
        return false;
    }
    size_t limit = client->maxMessageBytes > SIZE_MAX / 4 ? client->maxMessageBytes : client->maxMessageBytes * 4;
    McpCapture *capture = tarnMcpCapture(process, limit);
    if (!capture) {
        tuzProcessKillTree(process);
        tuzProcessWait(process);
        tuzProcessDestroy(process);
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to create MCP output capture");
        return false;
    }
    client->process = process;
    client->capture = capture;
    return true;
}

bool mcpStdioWrite(tarn_mcp_client *client, const char *text, size_t size, xcancel *cancel, uint64_t deadline)
{
    if (!client->process)
        return false;
    uint64_t bound = mcpAddMs(povaClockUs(), client->requestTimeoutMs);
    if (client->deadline < bound)
        bound = client->deadline;
    if (deadline < bound)
        bound = deadline;
    return processSend(client->process, text, size, cancel ? cancel : client->cancel, bound) == size;
}

char *mcpStdioNextLine(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, uint64_t requestDeadline,
                       tarn_error *error)
{
    if (!client->capture) {
        tarnErrorSet(error, TARN_ERROR_IO, "MCP server exited before responding");
        return nullptr;
    }
    if (char *deferred = client->deferredLine) {
        client->deferredLine = nullptr;
        return deferred;
    }
    uint64_t exitSeen = 0;
    for (;;) {
        /* Checked for every message too: a server that never stops
         * talking cannot hold the request past its deadline. */
        if (mcpAbortError(mcpAbortState(client, cancel, deadline), error))
            return nullptr;
        if (povaClockUs() >= requestDeadline) {
            tarnErrorSet(error, TARN_ERROR_TIMEOUT, "MCP request timed out");
            return nullptr;
        }
        char *line = nullptr;
        switch (takeLine(client, &line)) {
        case Line::Ready:
            if (!line)
                tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to buffer MCP response");
            return line;
        case Line::Empty:
            tarnErrorSet(error, TARN_ERROR_TOOL, "MCP stdout contained an empty non-message line");
            return nullptr;
        case Line::Oversized:
            /* Charged to the request in flight; the connection goes on. */
            tarnErrorSet(error, TARN_ERROR_TOOL, "MCP message exceeds configured byte limit");
            return nullptr;
        case Line::None:
            break;
        }
        Pull pulled = pull(client, "failed to buffer MCP response", error);
        if (pulled == Pull::Failed)
            return nullptr;
        if (pulled == Pull::Lost) {
            tarnErrorSet(error, TARN_ERROR_IO, "MCP stdout capture was truncated");
            return nullptr;
        }
        if (pulled == Pull::Read)
            continue;
        if (tuzProcessState(client->process) == XPROCESS_EXITED) {
            uint64_t now = povaClockUs();
            if (!exitSeen)
                exitSeen = now;
            bool complete;
            {
                LockGuard lock(client->capture->mutex);
                complete = outputComplete(client->capture);
            }
            /* One more pull after the pumps finished sees their last bytes. */
            if (complete || now - exitSeen >= kExitSettleUs) {
                Pull last = pull(client, "failed to buffer MCP response", error);
                if (last == Pull::Read)
                    continue;
                if (last != Pull::Failed)
                    exitFailure(client, error);
                return nullptr;
            } else {
                awaitOutput(client);
            }
            continue;
        }
        awaitOutput(client);
    }
}

bool mcpStdioDrain(tarn_mcp_client *client, tarn_error *error)
{
    if (!client->capture || client->deferredLine)
        return true;
    for (size_t lines = 0, pulls = 0; lines < kMcpDrainLines && pulls < kMcpDrainLines;) {
        char *line = nullptr;
        Line kind = takeLine(client, &line);
        if (kind == Line::None) {
            Pull pulled = pull(client, "failed to buffer MCP notifications", error);
            if (pulled == Pull::Failed)
                return false;
            /* A lost tool-list change must not leave a stale schema. */
            if (pulled == Pull::Lost)
                client->toolListChanged = true;
            if (pulled == Pull::Nothing)
                break;
            pulls++;
            continue;
        }
        lines++;
        /* A request of the server waits for the operation about to run,
         * which answers it in its own context. */
        if (line && holdsServerRequest(client, line)) {
            client->deferredLine = line;
            break;
        }
        if (line)
            mcpNoteListChange(client, line);
        tuzFree(line);
    }
    return true;
}

}  // namespace tarn

using namespace tarn;

void tarn::tarnMcpCloseTransport(tarn_mcp_client *client)
{
    if (!client)
        return;
    if (client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP) {
        /* Not connected from here on: the DELETE's wait opens no stream. */
        client->connected = false;
        mcpListenForget(client);
        tarnMcpDeleteSession(client);
    }
    if (client->process) {
        xprocess *process = client->process;
        tuzProcessClose(process, XPROCESS_STDIN);
        if (tuzProcessWaitFor(process, kStopGraceMs) != XWAIT_OK) {
            tuzProcessKillTree(process);
            tuzProcessWait(process);
        } else {
            /* Stragglers of the group would keep the pumps' pipes open. */
            tuzProcessKillTree(process);
        }
        mcpCaptureFree(client->capture);
        tuzProcessDestroy(process);
        tuzClearError();
    }
    client->process = nullptr;
    client->capture = nullptr;
    client->stdoutCursor = 0;
    client->lineBuffer.size = 0;
    client->lineStart = 0;
    client->lineScanned = 0;
    client->lineSkipping = false;
    tuzFree(client->deferredLine);
    client->deferredLine = nullptr;
    tuzFree(client->httpSessionId);
    client->httpSessionId = nullptr;
    client->httpBody.size = 0;
    client->connected = false;
}
