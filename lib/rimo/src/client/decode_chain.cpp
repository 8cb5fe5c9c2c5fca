/* The decoding chain of one response: set up from its Content-Encoding
 * fields, fed the wire body as it arrives and flushed at its end. */
#include "decode_internal.h"

#include "http/message_internal.h"

#include <tuz/compress.h>
#include <tuz/http1.h>
#include <tuz/memory.h>

namespace tuz::rimo {

namespace {

// Undoes the content codings of a response while its body streams in. decodeHeaders plans the
// codings and builds the chain, decodeBody writes each wire chunk into it, and the output comes
// back through deliver to the call's body handler or, without one, into the response. decodeFinish
// must follow the last chunk to flush the chain. A decoding error sets `failed` and is staged,
// while a refusal by the call's handler sets `stopped`, so the two can be told apart.
constexpr cstr kParse = "parse-http-content-encoding";
constexpr cstr kCreate = "create-http-content-decoders";

/* A set-up or finish failure: staged for decodeReport, current for the
 * exchange; false stops it. */
bool fail(DecodeState &s)
{
    s.failed = true;
    // An error staged earlier is let go before the current one takes its place.
    s.staged.release();
    s.staged.keepCurrent();
    return false;
}

bool failWith(DecodeState &s, std::initializer_list<xerrkind> found, xerrkind fallback, cstr operation,
              cstr message)
{
    clientRaise(RIMO_CLIENT_ERROR_DECOMPRESSION, found, fallback, operation, message);
    return fail(s);
}

bool forwardHeaders(const DecodeState &s, rimoresponse *r)
{
    return s.inner.Headers ? s.inner.Headers(r, s.inner.Data) : true;
}

/* The last stage's output, delivered to the call. */
bool deliver(xbytesview piece, ptr data)
{
    auto &s = *static_cast<DecodeState *>(data);
    // Set before the piece is handed on, so the handler sees the bytes delivered so far: for
    // pieces of 4096 and 1000 bytes it reads 0, then 4096.
    tuzHttpResponseSetBodyBytes(s.response, s.total);
    if (s.inner.Body) {
        if (!s.inner.Body(s.response, piece, s.inner.Data)) {
            // Marks the stop as the call's own, so decodeBody and decodeFinish do not stage it as
            // a decoding failure.
            s.stopped = true;
            return false;
        }
    } else if (!tuzHttpResponseAppendDecoded(s.response, piece)) {
        return false;
    }
    // Compared by subtraction, since adding first could wrap around.
    if (piece.Size > UINT64_MAX - s.total)
        return sizeOverflow("decode-http-response");
    s.total += piece.Size;
    return true;
}

/* The chain for a planned list, the coding applied last undone first. */
bool chainSetup(DecodeState &s, const rimofield *fields, size_t count)
{
    rimodecodeconfig c{s.maxBody, XINFLATE_GZIP_HEADER_DEFAULT, RIMO_CONTENT_CODINGS_MAX, 0};
    // A chain left from an earlier response is reset and reused; only the first one is created.
    if (s.chain ? tuzHttpDecodeReset(s.chain, fields, count, &c)
                : (s.chain = tuzHttpDecodeCreate(fields, count, &c)) != nullptr)
        return true;
    return failWith(s, {XERR_MEMORY}, XERR_INTERNAL, kCreate, "HTTP content decoder creation failed");
}

/* The original list, joined for tuzHttpResponseOriginalEncoding. */
char *joinCodings(const rimofield *fields, size_t count, size_t size)
{
    // One byte more than the planned length, for the terminator. A written length other than the
    // planned one counts as failure.
    auto *text = static_cast<char *>(tuzMalloc(size + 1));
    size_t written = 0;
    if (text && tuzHttpContentEncodingWrite(fields, count, text, size, &written) && written == size) {
        text[size] = '\0';
        return text;
    }
    tuzFree(text);
    return nullptr;
}

}  // namespace

bool decodeHeaders(rimoresponse *r, ptr data)
{
    auto &s = *static_cast<DecodeState *>(data);
    s.active = false;
    s.response = nullptr;
    // An answer to HEAD may name a coding yet carries no body, so no chain is set up and nothing
    // is flushed later.
    if (!tuzHttpResponseContentAllowed(tuzHttpRequestMethod(s.request), tuzHttpResponseStatus(r)))
        return forwardHeaders(s, r);
    const rimofield *fields = tuzHttpResponseHeaderData(r);
    size_t count = tuzHttpResponseHeaderCount(r);
    rimocontentencodingplan plan;
    if (!tuzHttpContentEncodingPlan(fields, count, &plan))
        return failWith(s, {XERR_RANGE}, XERR_PROTOCOL, kParse, "HTTP Content-Encoding list is invalid");
    // One unknown coding leaves the whole list alone, and the body reaches the call still encoded.
    if (!(plan.Flags & RIMO_CONTENT_ENCODING_PRESENT) || plan.UnknownCount || !plan.DecoderCount)
        return forwardHeaders(s, r);
    // With a limit of 2, a list of three codings is refused before any decoder is made.
    if (plan.CodingCount > s.maxCodings) {
        // clientRaise takes the current error as cause, so an unrelated leftover must go first.
        tuzClearError();
        return failWith(s, {}, XERR_RANGE, kParse, "HTTP Content-Encoding nesting exceeds its limit");
    }
    if (!chainSetup(s, fields, count))
        return false;
    char *joined = joinCodings(fields, count, plan.JoinedSize);
    if (!joined) {
        tuzHttpDecodeDestroy(s.chain);
        s.chain = nullptr;
        return failWith(s, {XERR_RANGE}, XERR_MEMORY, "copy-http-content-encoding",
                        "HTTP Content-Encoding copy failed");
    }
    // Set only once both the chain and the joined text exist; until then decodeBody passes chunks
    // through unchanged.
    s.active = true;
    s.response = r;
    s.count = uint32(plan.DecoderCount);
    s.total = 0;
    // Done before the headers are forwarded, so the call's handler already sees the response as
    // decoded.
    tuzHttpResponseSetDecoded(r, joined);
    return forwardHeaders(s, r);
}

bool decodeBody(rimoresponse *r, xbytesview chunk, ptr data)
{
    auto &s = *static_cast<DecodeState *>(data);
    if (!s.active)
        return s.inner.Body ? s.inner.Body(r, chunk, s.inner.Data) : tuzHttpResponseAppendDecoded(r, chunk);
    if (tuzHttpDecodeWrite(s.chain, chunk, false, deliver, &s))
        return true;
    // A stop by the call returns false with its own error untouched; anything else is staged.
    return s.stopped ? false : fail(s);
}

bool decodeFinish(DecodeState &s, rimoresponse *r)
{
    if (!s.active)
        return true;
    // Cleared first, so a repeated finish returns true without flushing again.
    s.active = false;
    if (r != s.response || !s.chain || !s.count) {
        raise(XERR_INTERNAL, kClientDomain, RIMO_CLIENT_ERROR_DECOMPRESSION, "finish-http-content-decoders",
              "HTTP content decoder state is inconsistent");
        return fail(s);
    }
    // A chain that has already reached its end needs no flush; otherwise an empty final write
    // signals the end of input and may still deliver output.
    bool ok = tuzHttpDecodeDone(s.chain) || tuzHttpDecodeWrite(s.chain, xbytesview{}, true, deliver, &s);
    // deliver stores the count before adding its piece, so the last piece is included only here.
    tuzHttpResponseSetBodyBytes(r, s.total);
    return ok || (s.stopped ? false : fail(s));
}

}  // namespace tuz::rimo
