/* The event-stream writer: validity of an event, of a last event ID and of a
 * comment, and one composer per record that runs once to count (with
 * overflow checks) and once to write, behind the size, write and build
 * forms. */
#include <tuz/memory.h>

#include "sse/sse_internal.h"

namespace tuz::rimo::sse {

namespace {

constexpr uint32_t kEventFlags = RIMO_SSE_EVENT_DATA | RIMO_SSE_EVENT_TYPE | RIMO_SSE_EVENT_ID | RIMO_SSE_EVENT_RETRY;

bool contains(xstrview v, char c) { return v.Size && memchr(v.Data, c, v.Size); }

bool textValid(xstrview v, bool lineBreaks)
{
    return viewValid(v) && !contains(v, '\r') && (lineBreaks || !contains(v, '\n')) && utf8Valid(v);
}

bool idValid(xstrview v) { return textValid(v, false) && !contains(v, '\0'); }

bool eventValid(const rimosseevent &e)
{
    return e.Flags <= kEventFlags && (!(e.Flags & RIMO_SSE_EVENT_TYPE) || textValid(e.Event, false)) &&
           (!(e.Flags & RIMO_SSE_EVENT_DATA) || textValid(e.Data, true)) &&
           (!(e.Flags & RIMO_SSE_EVENT_ID) || idValid(e.Id));
}

/* Copies a caller's record, which may be unaligned. */
bool loadEvent(const rimosseevent *p, rimosseevent &out)
{
    if (!p || !extentValid(p, sizeof *p))
        return false;
    memcpy(&out, p, sizeof out);
    return true;
}

/* "name:", then " value" unless the value is empty, then LF. */
void putField(Out &o, xstrview name, xstrview value)
{
    o.put(name);
    o.put(':');
    if (value.Size) {
        o.put(' ');
        o.put(value);
    }
    o.put('\n');
}

/* One field line per LF-separated line of text. */
void putLines(Out &o, xstrview name, xstrview text)
{
    const char *p = text.Data, *end = text.Data + text.Size;
    for (;;) {
        auto *lf = static_cast<const char *>(p == end ? nullptr : memchr(p, '\n', size_t(end - p)));
        putField(o, name, {p, size_t((lf ? lf : end) - p)});
        if (!lf)
            return;
        p = lf + 1;
    }
}

void composeEvent(Out &o, const rimosseevent &e)
{
    if (e.Flags & RIMO_SSE_EVENT_ID)
        putField(o, TUZ_STR_LITERAL("id"), e.Id);
    if (e.Flags & RIMO_SSE_EVENT_TYPE)
        putField(o, TUZ_STR_LITERAL("event"), e.Event);
    if (e.Flags & RIMO_SSE_EVENT_RETRY) {
        char digits[20];
        size_t n = sizeof digits;
        uint64_t v = e.Retry;
        do {
            digits[--n] = char('0' + v % 10);
            v /= 10;
        } while (v);
        putField(o, TUZ_STR_LITERAL("retry"), {digits + n, sizeof digits - n});
    }
    if (e.Flags & RIMO_SSE_EVENT_DATA)
        putLines(o, TUZ_STR_LITERAL("data"), e.Data);
    o.put('\n');
}

void composeComment(Out &o, xstrview comment) { putLines(o, {"", 0}, comment); }

/* The texts a writer keeps apart from its outputs: the present ones of an
 * event, or the comment. */
struct Inputs {
    const void *record = nullptr;
    size_t recordSize = 0;
    xstrview texts[3] = {};
    size_t count = 0;

    explicit Inputs(xstrview comment) : texts{comment}, count(1) {}
    Inputs(const rimosseevent *p, const rimosseevent &e) : record(p), recordSize(sizeof *p)
    {
        if (e.Flags & RIMO_SSE_EVENT_TYPE)
            texts[count++] = e.Event;
        if (e.Flags & RIMO_SSE_EVENT_DATA)
            texts[count++] = e.Data;
        if (e.Flags & RIMO_SSE_EVENT_ID)
            texts[count++] = e.Id;
    }
    bool apart(const void *p, size_t n) const
    {
        if (overlaps(p, n, record, recordSize))
            return false;
        for (size_t i = 0; i < count; ++i)
            if (overlaps(p, n, texts[i]))
                return false;
        return true;
    }
};

/* The writer contract once the record is loaded and valid: pSize required
 * and apart from everything, output null only with capacity 0 and apart from
 * the inputs; then count, publish the size, refuse a short capacity, write. */
template <class Compose>
bool writeWith(cstr operation, const Inputs &in, Compose &&compose, void *output, size_t capacity, size_t *pSize)
{
    if (!pSize || !extentValid(pSize, sizeof *pSize) || (!output && capacity) || !extentValid(output, capacity) ||
        !in.apart(pSize, sizeof *pSize) || !in.apart(output, capacity) ||
        overlaps(output, capacity, pSize, sizeof *pSize))
        return argumentError(operation);
    Out count;
    compose(count);
    if (count.overflow)
        return sizeOverflow(operation);
    memcpy(pSize, &count.size, sizeof count.size);
    if (!output)
        return true;
    if (capacity < count.size)
        return outOfRange(operation);
    Out write{static_cast<char *>(output)};
    compose(write);
    return true;
}

/* Sizes, allocates size + 1, writes and appends the NUL. */
template <class Compose>
str buildWith(cstr operation, const Inputs &in, Compose &&compose, size_t *pSize)
{
    if (pSize && (!extentValid(pSize, sizeof *pSize) || !in.apart(pSize, sizeof *pSize))) {
        argumentError(operation);
        return nullptr;
    }
    Out count;
    compose(count);
    if (count.overflow || count.size == SIZE_MAX) {
        sizeOverflow(operation);
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMalloc(count.size + 1));
    if (!text)
        return nullptr;
    Out write{text};
    compose(write);
    text[write.size] = 0;
    if (pSize)
        memcpy(pSize, &write.size, sizeof write.size);
    return text;
}

/* Runs fn(event, inputs) on a loaded, valid event, or raises. */
template <class R, class Fn>
R withEvent(cstr operation, const rimosseevent *pEvent, Fn &&fn)
{
    rimosseevent e;
    if (!loadEvent(pEvent, e) || !eventValid(e)) {
        argumentError(operation);
        return {};
    }
    return fn(e, Inputs(pEvent, e));
}

template <class R, class Fn>
R withComment(cstr operation, xstrview comment, Fn &&fn)
{
    if (!textValid(comment, true)) {
        argumentError(operation);
        return {};
    }
    return fn(Inputs(comment));
}

}  // namespace

}  // namespace tuz::rimo::sse

using namespace tuz::rimo;
using namespace tuz::rimo::sse;

extern "C" {

bool tuzHttpSseEventValid(const rimosseevent *pEvent)
{
    rimosseevent e;
    return loadEvent(pEvent, e) && eventValid(e);
}

bool tuzHttpSseLastEventIdValid(xstrview Id) { return idValid(Id); }

bool tuzHttpSseEventSize(const rimosseevent *pEvent, size_t *pSize)
{
    return tuzHttpSseEventWrite(pEvent, nullptr, 0, pSize);
}

bool tuzHttpSseEventWrite(const rimosseevent *pEvent, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr operation = "sse-event-write";
    return withEvent<bool>(operation, pEvent, [&](const rimosseevent &e, const Inputs &in) {
        return writeWith(operation, in, [&](Out &o) { composeEvent(o, e); }, pOutput, iCapacity, pSize);
    });
}

str tuzHttpSseEventBuild(const rimosseevent *pEvent, size_t *pSize)
{
    cstr operation = "sse-event-build";
    return withEvent<str>(operation, pEvent, [&](const rimosseevent &e, const Inputs &in) {
        return buildWith(operation, in, [&](Out &o) { composeEvent(o, e); }, pSize);
    });
}

bool tuzHttpSseCommentSize(xstrview Comment, size_t *pSize)
{
    return tuzHttpSseCommentWrite(Comment, nullptr, 0, pSize);
}

bool tuzHttpSseCommentWrite(xstrview Comment, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr operation = "sse-comment-write";
    return withComment<bool>(operation, Comment, [&](const Inputs &in) {
        return writeWith(operation, in, [&](Out &o) { composeComment(o, Comment); }, pOutput, iCapacity, pSize);
    });
}

str tuzHttpSseCommentBuild(xstrview Comment, size_t *pSize)
{
    cstr operation = "sse-comment-build";
    return withComment<str>(operation, Comment, [&](const Inputs &in) {
        return buildWith(operation, in, [&](Out &o) { composeComment(o, Comment); }, pSize);
    });
}

}  // extern "C"
