/* The event-stream splitter of a model call: body bytes are cut into lines,
 * "data:" and "event:" fields gather into one pending event, and a blank
 * line hands it to the call's dialect. Deliberately narrower than a general
 * event-stream parser: lines shorter than 5 bytes are ignored and several
 * "event:" lines are joined with a newline, as providers rely on. */
#include "client_internal.h"

namespace pova {

namespace {

bool startsWith(const char *line, size_t size, const char *prefix, size_t prefixSize)
{
    return size >= prefixSize && memcmp(line, prefix, prefixSize) == 0;
}

/* The field value after its name and one optional space. */
void fieldValue(const char *&line, size_t &size, size_t nameSize)
{
    // Callers have already matched the prefix, so size is at least nameSize and the subtraction
    // cannot wrap. Only one space is dropped: "data:  x" keeps the second.
    line += nameSize;
    size -= nameSize;
    if (size && *line == ' ') {
        line++;
        size--;
    }
}

bool fieldsOutOfMemory(pova_call *call)
{
    povaErrorSet(&call->error, POVA_ERROR_OUT_OF_MEMORY, "failed to buffer provider event fields");
    return false;
}

/* Appends one field line to a joined field, '\n' between lines. */
bool joinField(pova_call *call, ByteBuffer &field, bool &present, const char *value, size_t size, size_t limit,
               const char *limitMessage)
{
    // present, not the length, decides on the newline, so an empty first line still counts:
    // "data:" followed by "data: x" gives "\nx". The newline is included in the limit.
    size_t joined = field.length + (present ? 1 : 0) + size;
    if (joined > limit) {
        povaErrorSet(&call->error, POVA_ERROR_LIMIT, limitMessage);
        return false;
    }
    if (present && !bufferAppend(field, "\n", 1))
        return fieldsOutOfMemory(call);
    if (!bufferAppend(field, value, size))
        return fieldsOutOfMemory(call);
    present = true;
    return true;
}

}  // namespace

// Accepts body bytes cut at arbitrary points. Complete lines are handled straight from the input;
// only the tail after the last newline is copied to partialLine, where it waits for the next call.
// Returns false as soon as a line, a limit or an allocation fails, with the error set on the call
// in the latter two cases.
bool povaSseFeed(pova_call *call, const char *bytes, size_t size)
{
    CallTransport &t = call->transport;
    const char *end = bytes + size;
    while (bytes < end) {
        const char *newline = static_cast<const char *>(memchr(bytes, '\n', size_t(end - bytes)));
        if (!newline)
            break;
        bool ok;
        // A line begun in an earlier call is completed first. If "data: a" is waiting and "b\n"
        // arrives, the line handled is "data: ab".
        if (t.partialLine.length) {
            if (!bufferAppend(t.partialLine, bytes, size_t(newline - bytes))) {
                povaErrorSet(&call->error, POVA_ERROR_OUT_OF_MEMORY, "failed to buffer provider event stream");
                return false;
            }
            ok = povaSseLine(call, t.partialLine.data, t.partialLine.length);
            // Reset even when the line failed, so its bytes are not prefixed to a later line.
            t.partialLine.length = 0;
        } else {
            ok = povaSseLine(call, bytes, size_t(newline - bytes));
        }
        if (!ok)
            return false;
        bytes = newline + 1;
    }
    size_t rest = size_t(end - bytes);
    if (!rest)
        return true;
    // Checked before buffering, so a stream that sends no newline cannot grow partialLine past the
    // limit.
    if (t.partialLine.length + rest > call->limits.sseLineBytes) {
        povaErrorSet(&call->error, POVA_ERROR_LIMIT, "provider event exceeds the configured SSE line limit");
        return false;
    }
    if (!bufferAppend(t.partialLine, bytes, rest)) {
        povaErrorSet(&call->error, POVA_ERROR_OUT_OF_MEMORY, "failed to buffer provider event stream");
        return false;
    }
    return true;
}

bool povaSseLine(pova_call *call, const char *line, size_t size)
{
    CallTransport &t = call->transport;
    // Strips the CR of a CRLF ending. This must come before the empty test, or a blank line sent
    // as "\r\n" would not end the event.
    if (size && line[size - 1] == '\r')
        size--;
    if (!size)
        return povaSseDispatch(call);
    // Lines starting with a colon are comments. The size test also drops a bare "data" without its
    // colon, while "data:" with 5 bytes passes and adds an empty value.
    if (line[0] == ':' || size < 5)
        return true;
    if (startsWith(line, size, "data:", 5)) {
        fieldValue(line, size, 5);
        return joinField(call, t.eventData, t.eventHasData, line, size, call->limits.sseEventBytes,
                         "provider event exceeds the configured SSE event limit");
    }
    if (startsWith(line, size, "event:", 6)) {
        fieldValue(line, size, 6);
        return joinField(call, t.eventName, t.eventHasName, line, size, call->limits.sseLineBytes,
                         "provider event name exceeds the configured SSE line limit");
    }
    return true;
}

bool povaSseDispatch(pova_call *call)
{
    CallTransport &t = call->transport;
    bool ok = true;
    // An event without data is not delivered, and its name is dropped by the reset below. A single
    // empty "data:" line counts as no data, but two of them join to "\n" and are delivered.
    if (t.eventData.length) {
        SseEvent event = {
            .name = t.eventHasName && t.eventName.data ? t.eventName.data : "",
            .nameLength = t.eventHasName ? t.eventName.length : 0,
            .data = t.eventData.data,
            .dataLength = t.eventData.length,
        };
        // The event only points into the call's buffers, which are emptied right after this, so
        // the handler must copy whatever it wants to keep.
        ok = call->dialect->stream_event(call->assembly, event);
    }
    // The reset runs whether or not the handler succeeded, so no field leaks into the next event.
    // The buffers keep their memory and are terminated again at offset 0.
    t.eventData.length = 0;
    t.eventName.length = 0;
    if (t.eventData.data)
        t.eventData.data[0] = '\0';
    if (t.eventName.data)
        t.eventName.data[0] = '\0';
    t.eventHasData = false;
    t.eventHasName = false;
    return ok;
}

// Call once after the last body bytes. It treats an unterminated last line as complete and then
// dispatches, so a final event is delivered even if the stream ended without the closing blank
// line.
bool povaSseFinish(pova_call *call)
{
    CallTransport &t = call->transport;
    if (t.partialLine.length) {
        bool ok = povaSseLine(call, t.partialLine.data, t.partialLine.length);
        t.partialLine.length = 0;
        if (!ok)
            return false;
    }
    return povaSseDispatch(call);
}

}  // namespace pova
