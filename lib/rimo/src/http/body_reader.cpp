/* Body readers: one opening of a body. Fixed bodies lease chunks straight
 * from their memory, each lease a body reference; factory readers call the
 * source with the caller's error set aside and hold it to the reader
 * contract and the declared length. A failed reader keeps its error and
 * replays it; an ended one keeps answering EOF. */
#include "http/body_internal.h"

namespace tuz::rimo::body {
namespace {

// Opening a body takes a body reference and, for a factory body, gets the source's operations and
// context. Each Next then runs nextFixed or nextFactory, and Read is a Next followed by a copy and
// a release. The published count holds the bytes handed out so far and is what a declared length
// is checked against. Reader fields are plain values without a lock, so calls on one reader must
// not run at the same time.
constexpr cstr kBadChunk = "HTTP body source returned an invalid status or chunk";

// Drops the body reference nextFixed took for this chunk, so a leased chunk stays readable even
// after its reader was destroyed.
void leaseEnd(ptr context, const uint8 *, size_t) { tuzHttpBodyDestroy(static_cast<rimobody *>(context)); }

/* Runs the source's Close with the caller's error set aside. */
void closeSource(const rimobodyreaderops &ops, ptr context)
{
    if (!ops.Close)
        return;
    ErrorAside aside;
    ops.Close(context);
}

/* Fails the reader for good with the current error, which it keeps. */
rimobodystatus fail(rimobodyreader *r)
{
    // Keeps whatever error is current, so callers raise or restore one first.
    r->error.keepCurrent();
    return RIMO_BODY_ERROR;
}

/* A reader failure the source caused; the error it left is the cause. */
rimobodystatus failSource(rimobodyreader *r, xerrkind kind, int32_t code, cstr message, xerror *left)
{
    // The source's error goes in as the cause and is freed only afterwards; left is owned here and
    // may be null.
    raise(kind, RIMO_BODY_DOMAIN, code, "next", message, left);
    tuzErrorFree(left);
    return fail(r);
}

/* Regions a caller's output may not touch: the reader, its body record and a
 * fixed body's bytes. */
bool touchesReader(const rimobodyreader *r, const void *p, size_t n)
{
    const rimobody *b = r->body;
    return overlaps(p, n, r, sizeof *r) || overlaps(p, n, b, sizeof *b) ||
           (b->kind == kBodyFixed && overlaps(p, n, b->data, b->size));
}

rimobodystatus nextFixed(rimobodyreader *r, size_t max, rimobodychunk &chunk)
{
    rimobody *b = r->body;
    size_t left = b->size - r->position;
    if (!left) {
        r->ended = true;
        return RIMO_BODY_EOF;
    }
    // The reference comes before the position moves: if it fails, the reader is unchanged and has
    // stored no error, so a later Next can try again.
    if (!tuzHttpBodyRef(b))
        return RIMO_BODY_ERROR;
    // With 10 bytes and a max of 4 the chunks are 4, 4 and 2 bytes, and the fourth call answers
    // EOF.
    size_t n = left < max ? left : max;
    chunk = rimobodychunk{b->data + r->position, n, leaseEnd, b};
    r->position += n;
    r->published += n;
    return RIMO_BODY_DATA;
}

rimobodystatus nextFactory(rimobodyreader *r, size_t max, rimobodychunk &chunk)
{
    // Starts out zeroed, so a source that returns without touching it counts as having given an
    // empty chunk.
    rimobodychunk c{};
    rimobodystatus status;
    xerror *left;
    {
        // This scope closes before anything below raises, so the reader's own errors are not set
        // aside along with the source's.
        ErrorAside aside;
        status = r->ops.Next(r->context, max, &c);
        left = aside.takeRaised();
    }
    // The source may hand back any number; read it without an enum load.
    int32_t raw;
    memcpy(&raw, &status, sizeof raw);
    bool empty = !c.Data && !c.Size && !c.Release;
    // DATA must bring a non-empty chunk within max and with a release; the other statuses must
    // leave the chunk fully empty. DATA with size 0 is therefore a contract failure, not an end.
    bool valid = raw == RIMO_BODY_DATA
                     ? c.Data && c.Size && c.Size <= max && extentValid(c.Data, c.Size) && c.Release
                     : raw >= RIMO_BODY_ERROR && raw <= RIMO_BODY_AGAIN && empty;
    if (!valid) {
        // A refused chunk may still carry a live lease, which nobody else would end.
        releaseLease(c);
        return failSource(r, XERR_INTERNAL, RIMO_BODY_ERROR_CONTRACT, kBadChunk, left);
    }
    uint64_t length = r->body->length;
    // With 100 bytes declared and 90 published, a chunk of 11 fails because only 10 remain, and
    // EOF fails because 90 is not 100. The subtraction cannot wrap, as published grows only after
    // this check. An unknown length skips both tests.
    if (length != RIMO_BODY_UNKNOWN && ((raw == RIMO_BODY_DATA && c.Size > length - r->published) ||
                                        (raw == RIMO_BODY_EOF && r->published != length))) {
        releaseLease(c);
        return failSource(r, XERR_PROTOCOL, RIMO_BODY_ERROR_LENGTH, "HTTP body source did not match its declared length",
                          left);
    }
    switch (raw) {
    case RIMO_BODY_ERROR:
        if (left) {
            tuzSetErrorTake(left);
            return fail(r);
        }
        return failSource(r, XERR_IO, RIMO_BODY_ERROR_SOURCE, "HTTP body source failed while reading", nullptr);
    case RIMO_BODY_AGAIN:
        if (!r->ops.Wait)
            return failSource(r, XERR_INTERNAL, RIMO_BODY_ERROR_CONTRACT,
                              "HTTP body source returned AGAIN without a wait operation", left);
        // readerWait refuses to hand out a future unless this is set; the next DATA clears it.
        r->waiting = true;
        break;
    case RIMO_BODY_DATA:
        r->published += c.Size;
        r->waiting = false;
        chunk = c;
        break;
    default:
        r->ended = true;
        break;
    }
    if (left)
        tuzSetErrorTake(left); // a source that succeeded but left an error
    return static_cast<rimobodystatus>(raw);
}

}  // namespace

xfuture *readerWait(rimobodyreader *reader)
{
    if (!reader || !reader->waiting || !reader->ops.Wait) {
        stateError("body-wait");
        return nullptr;
    }
    xfuture *future;
    xerror *left;
    {
        ErrorAside aside;
        future = reader->ops.Wait(reader->context);
        left = aside.takeRaised();
    }
    // A future makes any error left beside it irrelevant, so that error is freed; without a future
    // it becomes the caller's current error.
    if (!future && left)
        tuzSetErrorTake(left);
    else
        tuzErrorFree(left);
    return future;
}

}  // namespace tuz::rimo::body

using namespace tuz::rimo;
using namespace tuz::rimo::body;

extern "C" {

rimobodyreader *tuzHttpBodyOpen(rimobody *pBody)
{
    if (!pBody) {
        argumentError("open");
        return nullptr;
    }
    uint32_t closed = 0;
    // Of two threads opening the same one-shot body, only one wins the exchange. The mark is not
    // taken back when a later step fails, so a failed open uses up the body too.
    if (!(pBody->flags & RIMO_BODY_REPLAYABLE) && !pBody->opened.compare_exchange_strong(closed, 1)) {
        raise(XERR_STATE, RIMO_BODY_DOMAIN, RIMO_BODY_ERROR_REOPEN, "open", "non-replayable HTTP body was already opened");
        return nullptr;
    }
    if (!tuzHttpBodyRef(pBody))
        return nullptr;
    rimobodyreaderops ops{};
    ptr context = nullptr;
    if (pBody->kind == kBodyFactory) {
        bool opened;
        xerror *left;
        {
            ErrorAside aside;
            opened = pBody->ops.Open(pBody->factory, &ops, &context);
            left = aside.takeRaised();
        }
        if (!opened || !ops.Next) {
            // Open reported success, so its context must be closed even though the operations are
            // unusable; after a failed Open, Close is not called.
            if (opened)
                closeSource(ops, context);
            tuzHttpBodyDestroy(pBody);
            if (!opened && left)
                tuzSetErrorTake(left);
            else {
                if (opened)
                    raise(XERR_INTERNAL, RIMO_BODY_DOMAIN, RIMO_BODY_ERROR_CONTRACT, "open",
                          "HTTP body source returned invalid reader operations", left);
                else
                    raise(XERR_IO, RIMO_BODY_DOMAIN, RIMO_BODY_ERROR_SOURCE, "open", "HTTP body source failed to open");
                tuzErrorFree(left);
            }
            return nullptr;
        }
        tuzErrorFree(left);
    }
    auto *r = static_cast<rimobodyreader *>(tuzCalloc(1, sizeof(rimobodyreader)));
    if (!r) {
        // Undo in reverse: first the source's context, then the body reference.
        closeSource(ops, context);
        tuzHttpBodyDestroy(pBody);
        return nullptr;
    }
    r->body = pBody;
    r->ops = ops;
    r->context = context;
    return r;
}

rimobodystatus tuzHttpBodyNext(rimobodyreader *pReader, size_t iMax, rimobodychunk *pChunk)
{
    // Checked before the first write, because clearing a chunk that overlaps the reader or its
    // body would destroy them.
    if (!pChunk || !extentValid(pChunk, sizeof *pChunk) ||
        (pReader && touchesReader(pReader, pChunk, sizeof *pChunk))) {
        argumentError("next");
        return RIMO_BODY_ERROR;
    }
    rimobodychunk chunk{};
    // Cleared ahead of the remaining checks, so errors and EOF from here on leave an empty chunk.
    memcpy(pChunk, &chunk, sizeof chunk);
    if (!pReader || !iMax) {
        argumentError("next");
        return RIMO_BODY_ERROR;
    }
    if (pReader->error.failed()) {
        pReader->error.reraise();
        return RIMO_BODY_ERROR;
    }
    if (pReader->ended)
        return RIMO_BODY_EOF;
    rimobodystatus status = pReader->body->kind == kBodyFixed ? nextFixed(pReader, iMax, chunk)
                                                               : nextFactory(pReader, iMax, chunk);
    memcpy(pChunk, &chunk, sizeof chunk);
    return status;
}

rimobodystatus tuzHttpBodyRead(rimobodyreader *pReader, void *pOutput, size_t iCapacity, size_t *pSize)
{
    if (!pSize || !extentValid(pSize, sizeof *pSize) || (pOutput && !extentValid(pOutput, iCapacity)) ||
        overlaps(pOutput, iCapacity, pSize, sizeof *pSize) ||
        (pReader && (touchesReader(pReader, pSize, sizeof *pSize) || touchesReader(pReader, pOutput, iCapacity)))) {
        argumentError("read");
        return RIMO_BODY_ERROR;
    }
    size_t none = 0;
    memcpy(pSize, &none, sizeof none);
    if (!pOutput || !iCapacity || !pReader) {
        argumentError("read");
        return RIMO_BODY_ERROR;
    }
    rimobodychunk chunk;
    // The capacity serves as max, so the chunk fits the output whole and no remainder has to be
    // stored.
    rimobodystatus status = tuzHttpBodyNext(pReader, iCapacity, &chunk);
    if (status == RIMO_BODY_DATA) {
        // touchesReader knows nothing of a factory's own memory, so the output may overlap the
        // chunk; memmove copes with that.
        memmove(pOutput, chunk.Data, chunk.Size);
        memcpy(pSize, &chunk.Size, sizeof chunk.Size);
        tuzHttpBodyChunkRelease(&chunk);
    }
    return status;
}

void tuzHttpBodyChunkRelease(rimobodychunk *pChunk)
{
    if (!pChunk)
        return;
    rimobodychunk chunk, none{};
    memcpy(&chunk, pChunk, sizeof chunk);
    // Emptied before the release runs, so releasing the same chunk record twice does not end the
    // lease twice.
    memcpy(pChunk, &none, sizeof none);
    releaseLease(chunk);
}

uint64 tuzHttpBodyReaderBytes(const rimobodyreader *pReader)
{
    if (!pReader) {
        argumentError("reader-bytes");
        return 0;
    }
    return pReader->published;
}

// The error still belongs to the reader and goes away with it.
const xerror *tuzHttpBodyReaderError(const rimobodyreader *pReader) { return pReader ? pReader->error.error : nullptr; }

void tuzHttpBodyReaderDestroy(rimobodyreader *pReader)
{
    if (!pReader)
        return;
    // Close runs while the reader still holds its body reference, so the body record outlives the
    // source's context.
    if (pReader->body->kind == kBodyFactory)
        closeSource(pReader->ops, pReader->context);
    pReader->error.release();
    tuzHttpBodyDestroy(pReader->body);
    tuzFree(pReader);
}

}  // extern "C"
