/* Reading an event stream: line ends found a vector at a time, a line whole
 * inside the piece processed where it lies (only a line split across pieces
 * is gathered in the line buffer), UTF-8 checked or repaired per line, then
 * the field rules and dispatch. Every failure after the argument check
 * leaves the parser failed and names the stream offset and line. */
#include <tuz/error.h>

#include <stdio.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sse/sse_internal.h"

namespace tuz::rimo::sse {

namespace {

constexpr cstr kOperation = "parse-sse";

inline uint64_t satAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

/* The first CR or LF in [p, end), or end; ascii tells whether every byte
 * before it is below 0x80, so a line found here needs no UTF-8 decoding. */
struct Break {
    const uint8_t *at;
    bool ascii;
};
inline Break findBreak(const uint8_t *p, const uint8_t *end)
{
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    // Two vectors a turn while the line runs on: data lines are long.
    while (end - p >= 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        __m128i ha = _mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(a, cr));
        __m128i hb = _mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, cr));
        if (_mm_movemask_epi8(_mm_or_si128(ha, hb)))
            break;
        high |= unsigned(_mm_movemask_epi8(_mm_or_si128(a, b)));
        p += 32;
    }
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned hit = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        unsigned top = unsigned(_mm_movemask_epi8(v));
        if (hit) {
            unsigned at = unsigned(__builtin_ctz(hit));
            return {p + at, !(high | (top & ((1u << at) - 1)))};
        }
        high |= top;
        p += 16;
    }
#endif
    for (; p < end && *p != '\n' && *p != '\r'; ++p)
        high |= *p & 0x80u;
    return {p, !high};
}

/* A failure of reading: the code with its kind and message, where it lies. */
struct Fault {
    rimosseerror code = RIMO_SSE_ERROR_ARGUMENT;
    uint64_t offset = 0;
    uint64_t line = 0;
};

struct Text {
    xerrkind kind;
    cstr message;
};

constexpr Text kText[] = {
    {XERR_ARGUMENT, "SSE parser arguments are invalid"},
    {XERR_ARGUMENT, "SSE parser arguments are invalid"},
    {XERR_STATE, "SSE parser is not open"},
    {XERR_PROTOCOL, "SSE line contains invalid UTF-8"},
    {XERR_RANGE, "SSE line exceeds its configured limit"},
    {XERR_RANGE, "SSE event data exceeds its configured limit"},
    {XERR_RANGE, "SSE event type exceeds its configured limit"},
    {XERR_RANGE, "SSE event ID exceeds its configured limit"},
    {XERR_MEMORY, "SSE parser could not grow a dynamic buffer"},
};

/* Makes the fault's error current; a memory fault takes the allocator's
 * error (current) as its cause and its kind. */
void raiseFault(const Fault &f)
{
    Text t = kText[f.code];
    xerror *cause = f.code == RIMO_SSE_ERROR_MEMORY ? tuzTakeError() : nullptr;
    if (cause && tuzErrorKind(cause) != XERR_NONE)
        t.kind = tuzErrorKind(cause);
    char data[64];
    snprintf(data, sizeof data, "offset=%llu line=%llu", (unsigned long long)f.offset, (unsigned long long)f.line);
    xerrordesc desc{t.kind, int32_t(f.code), 0, RIMO_SSE_DOMAIN, kOperation, t.message, data, cause};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzSetErrorTake(e);
    tuzErrorFree(cause);
}

/* One call of Read over an open parser. */
class Reader {
public:
    Reader(rimosseparser &p, rimosserecord &record)
        : p_(p), c_(p.Config), record_(record), offset_(p.Offset), lineStart_(p.LineStart),
          lineNumber_(p.LineNumber), flags_(p.Flags)
    {
    }

    /* Takes bytes from the piece until a record, its end or a fault; pos is
     * advanced past what was taken. */
    rimossestatus run(const uint8_t *in, size_t n, bool final, size_t &pos)
    {
        rimossestatus status = take(in, n, final, pos);
        p_.Offset = offset_;
        p_.LineStart = lineStart_;
        p_.LineNumber = lineNumber_;
        p_.Flags = flags_;
        return status;
    }

    const Fault &fault() const { return fault_; }

private:
    rimossestatus take(const uint8_t *in, size_t n, bool final, size_t &pos)
    {
        const uint8_t *end = in + n;
        while (pos < n) {
            if (flags_ & kCrSeen) {
                flags_ &= ~uint32_t(kCrSeen);
                if (in[pos] == '\n') {
                    ++pos;
                    offset_ = lineStart_ = satAdd(offset_, 1);
                    continue;
                }
            }
            const uint8_t *at = in + pos;
            Break found = findBreak(at, end);
            const uint8_t *stop = found.at;
            size_t span = size_t(stop - at), have = p_.Line.Size, limit = lineLimit(at, span);
            if (have + span > limit) {
                pos += limit - have;
                return fail(RIMO_SSE_ERROR_LINE, satAdd(offset_, limit - have));
            }
            if (stop == end) {
                if (!append(p_.Line, at, span))
                    return fail(RIMO_SSE_ERROR_MEMORY, offset_);
                offset_ = satAdd(offset_, span);
                pos = n;
                break;
            }
            const uint8_t *line = at;
            if (have) {
                if (!append(p_.Line, at, span))
                    return fail(RIMO_SSE_ERROR_MEMORY, offset_);
                line = p_.Line.Data;
                span = p_.Line.Size;
            }
            pos += size_t(stop - at) + 1;
            offset_ = satAdd(offset_, uint64_t(stop - at) + 1);
            if (*stop == '\r')
                flags_ |= kCrSeen;
            rimossestatus status = processLine(line, span, line != at, found.ascii && line == at);
            if (status == RIMO_SSE_ERROR)
                return status;
            if (!(flags_ & kCommentReturned))
                p_.Line.Size = 0;
            lineNumber_ = satAdd(lineNumber_, 1);
            lineStart_ = offset_;
            if (status == RIMO_SSE_RECORD)
                return status;
        }
        if (!final)
            return RIMO_SSE_MORE;
        p_.Line.Size = p_.Scratch.Size = p_.Data.Size = p_.Event.Size = 0;
        p_.State = RIMO_SSE_PARSER_CLOSED;
        return RIMO_SSE_CLOSED;
    }

    rimossestatus fail(rimosseerror code, uint64_t offset)
    {
        fault_ = {code, offset, lineNumber_};
        return RIMO_SSE_ERROR;
    }

    /* The most bytes the current line may hold once span more bytes at at
     * join it: MaxLine, plus 3 while the stream's first line starts with the
     * BOM. Bytes that are still a prefix of the BOM are always let in. */
    size_t lineLimit(const uint8_t *at, size_t span) const
    {
        if (!(flags_ & kBomPossible))
            return c_.MaxLine;
        size_t have = p_.Line.Size, matched = 0;
        while (matched < 3 && matched < have + span) {
            uint8_t b = matched < have ? p_.Line.Data[matched] : at[matched - have];
            if (b != kBom[matched])
                break;
            ++matched;
        }
        return matched == 3 ? c_.MaxLine + 3 : (matched > c_.MaxLine ? matched : c_.MaxLine);
    }

    /* One complete line without its terminator; buffered says it lies in
     * the line buffer rather than in the caller's piece, ascii that it is
     * known to hold ASCII only. */
    rimossestatus processLine(const uint8_t *line, size_t size, bool buffered, bool ascii)
    {
        uint64_t at = lineStart_;
        if (flags_ & kBomPossible) {
            flags_ &= ~uint32_t(kBomPossible);
            if (size >= 3 && !memcmp(line, kBom, 3)) {
                line += 3;
                size -= 3;
                at = satAdd(at, 3);
            }
        }
        size_t bad = ascii ? TUZ_NPOS : firstInvalidUtf8(line, size);
        if (bad != TUZ_NPOS) {
            if (c_.Utf8 == RIMO_SSE_UTF8_STRICT)
                return fail(RIMO_SSE_ERROR_UTF8, satAdd(at, bad));
            if (!repair(line, size, at))
                return RIMO_SSE_ERROR;
            line = p_.Scratch.Data;
            size = p_.Scratch.Size;
            buffered = true;
        }
        auto *text = reinterpret_cast<const char *>(line);
        if (size == 0)
            return dispatch();
        if (text[0] == ':')
            return comment(text, size, buffered);
        // Field names are short: a plain loop beats a call to memchr.
        size_t nameSize = 0;
        while (nameSize < size && text[nameSize] != ':')
            ++nameSize;
        const char *colon = nameSize < size ? text + nameSize : nullptr;
        const char *value = colon ? colon + 1 : text + size;
        size_t valueSize = size - (colon ? nameSize + 1 : nameSize);
        if (valueSize && *value == ' ') {
            ++value;
            --valueSize;
        }
        return field({text, nameSize}, {value, valueSize});
    }

    /* Rebuilds the line in the scratch buffer with U+FFFD for every invalid
     * sequence (its maximal valid prefix, at least one byte); the result is
     * held to MaxLine too. */
    bool repair(const uint8_t *line, size_t size, uint64_t at)
    {
        static constexpr uint8_t kReplacement[3] = {0xEF, 0xBF, 0xBD};
        xbuffer &s = p_.Scratch;
        s.Size = 0;
        auto put = [&](const uint8_t *bytes, size_t n, size_t i) {
            if (n > c_.MaxLine - s.Size) {
                fail(RIMO_SSE_ERROR_LINE, satAdd(at, i));
                return false;
            }
            if (!append(s, bytes, n)) {
                fail(RIMO_SSE_ERROR_MEMORY, satAdd(at, i));
                return false;
            }
            return true;
        };
        for (size_t i = 0; i < size;) {
            size_t bad = firstInvalidUtf8(line + i, size - i);
            size_t good = bad == TUZ_NPOS ? size - i : bad;
            if (good && !put(line + i, good, i + (good > c_.MaxLine - s.Size ? c_.MaxLine - s.Size : 0)))
                return false;
            i += good;
            if (i == size)
                break;
            size_t length = 0;
            tuzUtf8DecodeOne(line + i, size - i, nullptr, &length);
            if (!put(kReplacement, sizeof kReplacement, i))
                return false;
            i += length ? length : 1;
        }
        return true;
    }

    rimossestatus dispatch()
    {
        if (p_.Data.Size == 0) {
            p_.Event.Size = 0;
            return RIMO_SSE_MORE;
        }
        record_.Kind = RIMO_SSE_RECORD_EVENT;
        record_.Data = {reinterpret_cast<const char *>(p_.Data.Data), p_.Data.Size - 1};
        record_.Event = p_.Event.Size ? view(p_.Event) : TUZ_STR_LITERAL("message");
        record_.Id = view(p_.Id);
        record_.Retry = p_.Retry;
        flags_ |= kEventReturned;
        return RIMO_SSE_RECORD;
    }

    rimossestatus comment(const char *text, size_t size, bool buffered)
    {
        if (!c_.EmitComments)
            return RIMO_SSE_MORE;
        if (!buffered) {
            // The record must borrow the parser, not the caller's piece.
            if (!assign(p_.Line, text, size))
                return fail(RIMO_SSE_ERROR_MEMORY, lineStart_);
            text = reinterpret_cast<const char *>(p_.Line.Data);
        }
        size_t skip = size > 1 && text[1] == ' ' ? 2 : 1;
        record_.Kind = RIMO_SSE_RECORD_COMMENT;
        record_.Comment = {text + skip, size - skip};
        flags_ |= kCommentReturned;
        return RIMO_SSE_RECORD;
    }

    rimossestatus field(xstrview name, xstrview value)
    {
        auto is = [&](xstrview known) { return name.Size == known.Size && !memcmp(name.Data, known.Data, known.Size); };
        if (is(TUZ_STR_LITERAL("data"))) {
            // The buffer keeps a LF after each line, so it may already hold MaxData + 1.
            if (p_.Data.Size > c_.MaxData || value.Size > c_.MaxData - p_.Data.Size)
                return fail(RIMO_SSE_ERROR_DATA, lineStart_);
            xbuffer &d = p_.Data;
            if (d.Capacity - d.Size <= value.Size && !tuzBufferReserve(&d, d.Size + value.Size + 1))
                return fail(RIMO_SSE_ERROR_MEMORY, lineStart_);
            if (value.Size)
                memcpy(d.Data + d.Size, value.Data, value.Size);
            d.Data[d.Size + value.Size] = '\n';
            d.Size += value.Size + 1;
        } else if (is(TUZ_STR_LITERAL("event"))) {
            if (value.Size > c_.MaxEvent)
                return fail(RIMO_SSE_ERROR_EVENT, lineStart_);
            if (!assign(p_.Event, value.Data, value.Size))
                return fail(RIMO_SSE_ERROR_MEMORY, lineStart_);
        } else if (is(TUZ_STR_LITERAL("id"))) {
            if (value.Size && memchr(value.Data, 0, value.Size))
                return RIMO_SSE_MORE;
            if (value.Size > c_.MaxId)
                return fail(RIMO_SSE_ERROR_ID, lineStart_);
            if (!assign(p_.Id, value.Data, value.Size))
                return fail(RIMO_SSE_ERROR_MEMORY, lineStart_);
        } else if (is(TUZ_STR_LITERAL("retry"))) {
            return retry(value);
        }
        return RIMO_SSE_MORE;
    }

    rimossestatus retry(xstrview value)
    {
        if (!value.Size)
            return RIMO_SSE_MORE;
        uint64_t v = 0;
        for (size_t i = 0; i < value.Size; ++i) {
            unsigned d = unsigned(uint8_t(value.Data[i])) - '0';
            if (d > 9 || v > (UINT64_MAX - d) / 10)
                return RIMO_SSE_MORE;
            v = v * 10 + d;
        }
        p_.Retry = v;
        if (!c_.EmitRetry)
            return RIMO_SSE_MORE;
        record_.Kind = RIMO_SSE_RECORD_RETRY;
        record_.Value = v;
        return RIMO_SSE_RECORD;
    }

    /* The parser's position and flags live here during the call, apart from
     * the buffers the bytes are copied into. */
    rimosseparser &p_;
    const rimosseparserconfig c_;
    rimosserecord &record_;
    uint64_t offset_, lineStart_, lineNumber_;
    uint32_t flags_;
    Fault fault_;
};

/* The outputs and the input lie apart from the parser, its buffers and
 * each other. Read runs once per record, so the common case (outputs
 * together on the caller's stack, buffers elsewhere) is settled by testing
 * each range against the hull of the three outputs first. */
bool readArgsValid(const rimosseparser *p, xbytesview input, const size_t *consumed, const rimosserecord *record,
                   const rimosseerrorinfo *error)
{
    if (!parserValid(p) || !extentValid(input.Data, input.Size) || !consumed || !record ||
        !extentValid(consumed, sizeof *consumed) || !extentValid(record, sizeof *record) ||
        (error && !extentValid(error, sizeof *error)))
        return false;
    struct Range {
        const void *at;
        size_t size;
    };
    const Range outputs[] = {{consumed, sizeof *consumed}, {record, sizeof *record}, {error, error ? sizeof *error : 0}};
    const Range others[] = {{p, sizeof *p},
                            {input.Data, input.Size},
                            {p->Line.Data, p->Line.Capacity},
                            {p->Scratch.Data, p->Scratch.Capacity},
                            {p->Data.Data, p->Data.Capacity},
                            {p->Event.Data, p->Event.Capacity},
                            {p->Id.Data, p->Id.Capacity}};
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (const Range &o : outputs) {
        if (!o.size)
            continue;
        auto at = reinterpret_cast<uintptr_t>(o.at);
        lo = at < lo ? at : lo;
        hi = at + o.size > hi ? at + o.size : hi;
    }
    for (const Range &r : others) {
        if (!overlaps(r.at, r.size, reinterpret_cast<const void *>(lo), hi - lo))
            continue;
        for (const Range &o : outputs)
            if (overlaps(o.at, o.size, r.at, r.size))
                return false;
    }
    return !overlaps(outputs[0].at, outputs[0].size, outputs[1].at, outputs[1].size) &&
           !overlaps(outputs[0].at, outputs[0].size, outputs[2].at, outputs[2].size) &&
           !overlaps(outputs[1].at, outputs[1].size, outputs[2].at, outputs[2].size);
}

}  // namespace

}  // namespace tuz::rimo::sse

using namespace tuz::rimo;
using namespace tuz::rimo::sse;

extern "C" {

rimossestatus tuzHttpSseParserRead(rimosseparser *pParser, xbytesview Input, bool bFinal, size_t *pConsumed,
                                   rimosserecord *pRecord, rimosseerrorinfo *pError)
{
    if (!readArgsValid(pParser, Input, pConsumed, pRecord, pError)) {
        raiseFault(Fault{});
        return RIMO_SSE_ERROR;
    }
    rimosseparser &p = *pParser;
    rimosserecord record{};
    rimosseerrorinfo info{};
    size_t pos = 0;
    rimossestatus status = RIMO_SSE_CLOSED;
    if (p.State == RIMO_SSE_PARSER_FAILED) {
        Fault f{RIMO_SSE_ERROR_STATE, p.Offset, p.LineNumber};
        raiseFault(f);
        info = {f.code, f.offset, f.line};
        status = RIMO_SSE_ERROR;
    } else if (p.State == RIMO_SSE_PARSER_OPEN) {
        if (p.Flags & kCommentReturned)
            p.Line.Size = p.Scratch.Size = 0;
        if (p.Flags & kEventReturned)
            p.Data.Size = p.Event.Size = 0;
        p.Flags &= ~uint32_t(kCommentReturned | kEventReturned);
        Reader reader(p, record);
        status = reader.run(Input.Data, Input.Size, bFinal, pos);
        if (status == RIMO_SSE_ERROR) {
            const Fault &f = reader.fault();
            raiseFault(f);
            info = {f.code, f.offset, f.line};
            p.State = RIMO_SSE_PARSER_FAILED;
            record = rimosserecord{};
        }
    }
    memcpy(pConsumed, &pos, sizeof pos);
    memcpy(pRecord, &record, sizeof record);
    if (pError)
        memcpy(pError, &info, sizeof info);
    return status;
}

}  // extern "C"
