/* The request side of an exchange: lends the plan's head, then the body as
 * its reader produces it (chunk-size lines, chunks and their CR LF, the last
 * chunk for chunked framing), straight from the plan and the body chunks.
 * A lend stays outstanding until confirmed, so short writes resume inside
 * the same piece; an "Expect: 100-continue" body waits for Continue. */
#include <tuz/http1.h>

#include "http/exchange_internal.h"

using namespace tuz::rimo;

namespace {

// Namespace scope gives the bytes static lifetime: the terminator and the lend cut from it still
// point here after pieceSent returns.
const uint8 kCrLf[2] = {'\r', '\n'};

bool argument()
{
    return raisePreset(XERR_ARGUMENT, kExchangeContract, 1, "invalid argument");
}

// Reached with nothing lent, since bodyNext runs only without a lend and consume clears it first.
// That is why the body can be released at once; outputStopped then answers later output calls with
// DONE.
void completeRequest(rimo1exchange *x)
{
    x->requestComplete = true;
    x->outputStopped = true;
    x->outPhase = OutPhase::Done;
    exchangeReleaseBody(x);
}

/* The current piece of a phase that lends. */
xbytesview currentPiece(const rimo1exchange *x)
{
    switch (x->outPhase) {
    case OutPhase::Head:
        return tuzHttp1RequestPlanHead(x->plan);
    case OutPhase::ChunkLine:
        // The line sits in the exchange itself, so a view of it stays good between output and
        // consume calls.
        return xbytesview{x->scratch, x->scratchSize};
    case OutPhase::Data:
        return xbytesview{static_cast<const uint8 *>(x->chunk.Data), x->chunk.Size};
    case OutPhase::End:
        return x->terminator;
    default:
        return xbytesview{nullptr, 0};
    }
}

/* BODY_NEXT: fetches the next chunk and picks the phase that sends it.
 * Returns DATA when a phase with a piece was entered, anything else ends
 * the output call with that status. */
rimo1outputstatus bodyNext(rimo1exchange *x, size_t iMax)
{
    rimorequestbodymode mode = tuzHttp1RequestPlanBodyMode(x->plan);
    if (mode == RIMO_REQUEST_BODY_NONE) {
        completeRequest(x);
        return RIMO1_OUTPUT_DONE;
    }
    // Nothing has changed yet, neither reader nor phase, so each later call comes back here until
    // continueAllowed is set.
    if (!x->continueAllowed)
        return RIMO1_OUTPUT_CONTINUE;
    rimobody *body = tuzHttp1RequestPlanBody(x->plan);
    if (!x->opened) {
        // Set before the open, so the body is opened at most once. Without a body object the
        // reader stays null and the status below remains EOF.
        x->opened = true;
        if (body && !(x->reader = tuzHttpBodyOpen(body))) {
            exchangeFailOver(x, XERR_IO, false, RIMO1_EXCHANGE_ERROR_REQUEST_BODY, "open-http-request-body",
                             "HTTP request body could not be opened");
            return RIMO1_OUTPUT_ERROR;
        }
    }
    rimobodystatus st = RIMO_BODY_EOF;
    if (x->reader) {
        size_t ask = iMax;
        // The comparison is made in 64 bits, so the cast to size_t only sees a value below iMax.
        // With 100 bytes remaining and iMax 4096, ask is 100.
        if (mode == RIMO_REQUEST_BODY_FIXED)
            ask = x->remaining < ask ? size_t(x->remaining) : ask;
        // With nothing remaining the reader is still asked for one byte: it must either report EOF
        // or show that the body is longer than declared.
        st = tuzHttpBodyNext(x->reader, ask ? ask : 1, &x->chunk);
    }
    x->waiting = false;
    switch (st) {
    case RIMO_BODY_AGAIN:
        // The phase stays BodyNext, so the next output call asks the reader again.
        x->waiting = true;
        return RIMO1_OUTPUT_AGAIN;
    case RIMO_BODY_DATA:
        x->haveChunk = true;
        x->outPos = 0;
        if (mode == RIMO_REQUEST_BODY_CHUNKED) {
            if (!tuzHttp1ChunkLineWrite(x->chunk.Size, xstrview{nullptr, 0}, x->scratch, sizeof x->scratch,
                                        &x->scratchSize)) {
                exchangeFailOver(x, XERR_PROTOCOL, false, RIMO1_EXCHANGE_ERROR_REQUEST_BODY, "frame-http-request-body",
                                 "HTTP request body chunk could not be framed");
                return RIMO1_OUTPUT_ERROR;
            }
            x->outPhase = OutPhase::ChunkLine;
        } else {
            // Checked before a byte of the chunk is lent. After a full body remaining is 0, so
            // even a 1-byte chunk fails here. Passing it also keeps the subtraction in consume
            // from wrapping.
            if (x->chunk.Size > x->remaining) {
                exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_REQUEST_LENGTH, "read-http-request-body",
                             "HTTP request body exceeded its declared length");
                return RIMO1_OUTPUT_ERROR;
            }
            x->outPhase = OutPhase::Data;
        }
        return RIMO1_OUTPUT_DATA;
    case RIMO_BODY_EOF:
        if (mode == RIMO_REQUEST_BODY_CHUNKED) {
            x->terminator = tuzHttp1RequestPlanEnd(x->plan);
            // Tells pieceSent that this End piece closes the request; the CR LF after a chunk uses
            // the same phase but leads back to BodyNext.
            x->terminatorIsEnd = true;
            x->outPos = 0;
            x->outPhase = OutPhase::End;
            return RIMO1_OUTPUT_DATA;
        }
        // Remaining drops only as Data bytes are confirmed, and the previous chunk is wholly
        // confirmed by now, so a rest here means the source ended short.
        if (x->remaining) {
            exchangeFail(x, XERR_PROTOCOL, RIMO1_EXCHANGE_ERROR_REQUEST_LENGTH, "read-http-request-body",
                         "HTTP request body ended before its declared length");
            return RIMO1_OUTPUT_ERROR;
        }
        completeRequest(x);
        return RIMO1_OUTPUT_DONE;
    default:
        exchangeFailOver(x, XERR_IO, false, RIMO1_EXCHANGE_ERROR_REQUEST_BODY, "read-http-request-body",
                         "HTTP request body source failed");
        return RIMO1_OUTPUT_ERROR;
    }
}

/* The piece of the current phase has been sent whole. */
void pieceSent(rimo1exchange *x)
{
    x->outPos = 0;
    switch (x->outPhase) {
    case OutPhase::Head:
        x->outPhase = OutPhase::BodyNext;
        break;
    case OutPhase::ChunkLine:
        x->outPhase = OutPhase::Data;
        break;
    case OutPhase::Data:
        // Only now may the chunk go, because lends point straight into its data.
        tuzHttpBodyChunkRelease(&x->chunk);
        x->haveChunk = false;
        if (tuzHttp1RequestPlanBodyMode(x->plan) == RIMO_REQUEST_BODY_CHUNKED) {
            x->terminator = xbytesview{kCrLf, sizeof kCrLf};
            x->terminatorIsEnd = false;
            x->outPhase = OutPhase::End;
        } else {
            x->outPhase = OutPhase::BodyNext;
        }
        break;
    case OutPhase::End:
        if (x->terminatorIsEnd)
            completeRequest(x);
        else
            x->outPhase = OutPhase::BodyNext;
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {

// Loops over phases until there is a piece to lend or a status to return. Lending does not advance
// outPos; only tuzHttp1ExchangeOutputConsume does, so the two calls alternate.
rimo1outputstatus tuzHttp1ExchangeOutput(rimo1exchange *pExchange, size_t iMax, xbytesview *pOut)
{
    if (!recordValid(pOut, sizeof *pOut)) {
        argument();
        return RIMO1_OUTPUT_ERROR;
    }
    *pOut = xbytesview{nullptr, 0};
    rimo1exchange *x = pExchange;
    if (!x || !iMax) {
        argument();
        return RIMO1_OUTPUT_ERROR;
    }
    if (x->failure.error) {
        exchangeRaiseAgain(x);
        return RIMO1_OUTPUT_ERROR;
    }
    // Tested before the lend: after a stop the outstanding piece is not handed out again, though
    // consume still accepts its confirmation.
    if (x->outputStopped)
        return RIMO1_OUTPUT_DONE;
    // An unconfirmed lend is returned unchanged, whatever iMax is this time.
    if (x->lent) {
        *pOut = x->lend;
        return RIMO1_OUTPUT_DATA;
    }
    for (;;) {
        switch (x->outPhase) {
        case OutPhase::BodyNext: {
            rimo1outputstatus st = bodyNext(x, iMax);
            // DATA from bodyNext means only that a sending phase was entered; the next turn of the
            // loop lends its piece.
            if (st != RIMO1_OUTPUT_DATA)
                return st;
            continue;
        }
        case OutPhase::Done:
            return RIMO1_OUTPUT_DONE;
        case OutPhase::Head:
        case OutPhase::ChunkLine:
        case OutPhase::Data:
        case OutPhase::End:
            break;
        default:
            exchangeFail(x, XERR_INTERNAL, RIMO1_EXCHANGE_ERROR_STATE, "output-http1-request",
                         "HTTP/1 request output state is invalid");
            return RIMO1_OUTPUT_ERROR;
        }
        xbytesview piece = currentPiece(x);
        if (x->outPos >= piece.Size) {
            // A terminator always has bytes to send, so an empty one is a state error and must not
            // be skipped like an empty chunk.
            if (x->outPhase == OutPhase::End) {
                exchangeFail(x, XERR_INTERNAL, RIMO1_EXCHANGE_ERROR_STATE, "output-http1-request",
                             "HTTP/1 request chunk terminator is invalid");
                return RIMO1_OUTPUT_ERROR;
            }
            // An empty chunk sends nothing.
            pieceSent(x);
            continue;
        }
        size_t n = piece.Size - x->outPos;
        // For a 10-byte piece with outPos 4 and iMax 3, this lends bytes 4 to 6; once they are
        // confirmed, the next lend starts at 7.
        x->lend = xbytesview{piece.Data + x->outPos, n < iMax ? n : iMax};
        x->lent = true;
        *pOut = x->lend;
        return RIMO1_OUTPUT_DATA;
    }
}

// Confirms n bytes of the lend, which may be fewer than were lent. After 40 of 100, outPos moves
// by 40 and the next output call lends from there.
bool tuzHttp1ExchangeOutputConsume(rimo1exchange *pExchange, size_t n)
{
    rimo1exchange *x = pExchange;
    if (!x)
        return argument();
    if (x->failure.error)
        return exchangeRaiseAgain(x);
    // Zero confirms nothing and leaves the lend outstanding.
    if (!n)
        return true;
    if (!x->lent || n > x->lend.Size)
        return argument();
    // An unsigned sum smaller than its operand has wrapped; testing it first leaves the count and
    // lend untouched on failure.
    if (x->wireBytes + n < x->wireBytes)
        return exchangeFail(x, XERR_RANGE, RIMO1_EXCHANGE_ERROR_REQUEST_LENGTH, "consume-http1-request",
                            "HTTP/1 request wire byte count overflowed");
    x->wireBytes += n;
    x->lent = false;
    x->lend = xbytesview{nullptr, 0};
    // Output was stopped while this piece was lent, so the body it may point into is released now
    // and the phase no longer moves.
    if (x->outputStopped) {
        exchangeReleaseBody(x);
        return true;
    }
    xbytesview piece = currentPiece(x);
    // Phases that lend have a non-empty piece, so an empty one means phase and lend disagree.
    if (!piece.Size)
        return exchangeFail(x, XERR_INTERNAL, RIMO1_EXCHANGE_ERROR_STATE, "consume-http1-request",
                            "HTTP/1 request output cannot be consumed in this state");
    x->outPos += n;
    // Head bytes count towards wireBytes but not towards the declared body length.
    if (x->outPhase == OutPhase::Data && tuzHttp1RequestPlanBodyMode(x->plan) == RIMO_REQUEST_BODY_FIXED)
        x->remaining -= n;
    if (x->outPos >= piece.Size)
        pieceSent(x);
    return true;
}

}  // extern "C"
