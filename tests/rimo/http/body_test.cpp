// Bodies and body readers: fixed chunks leased by body references (valid
// after reader and body are gone), the one opening of a non-replayable body,
// factory sources held to the reader contract and their declared length,
// and callbacks that never see or change the caller's current error.
// ctest-label: concurrency
#include <tuz/http_body.h>
#include <tuz/memory.h>

#include "http/body_internal.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the bytes, so the string stays good after the chunk is released.
std::string text(const rimobodychunk &c) { return std::string(reinterpret_cast<const char *>(c.Data), c.Size); }
// The view only points into the string, so a string behind a borrowed or referenced body must live
// until the last chunk is released.
xbytesview bytes(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// The message is left out where a test has already checked the same error's text, as for a second
// REOPEN.
void expectBody(xerrkind kind, int32_t code, cstr message = nullptr)
{
    expectError({kind, RIMO_BODY_DOMAIN, code, nullptr, message});
}
void expectArgument() { expectError({XERR_ARGUMENT, "rimo", 1}); }

// A marker error the caller holds while calling in.
xerror *marker() { return tuzErrorCreate(XERR_IO, "test", 77, "caller's error"); }

// ---- A scripted factory source ----

struct Step {
    // A plain number and not the enumeration, so that a script can also return statuses such as 3
    // and -2.
    int32_t status;
    std::string data;
    bool release = true;
    // A size given here counts even when it is 0: with empty data it makes a chunk that has a
    // Release but no bytes.
    size_t size = SIZE_MAX; // SIZE_MAX: the data's size
    const char *error = nullptr; // raised by the source before it returns
};

// One object is the factory context, the script and the counters. It lives on the test's stack and
// must outlast its body, readers and chunks. The counters are atomic because several threads open
// one body at once; the script and the switches are set before the body is opened and only read
// afterwards.
struct Source {
    std::vector<Step> steps;
    bool wait = false;
    bool openFails = false;
    // Left null, a failed opening raises nothing, and the library has to supply the error itself.
    const char *openError = nullptr;
    bool noNext = false;
    std::atomic<int> opens{0}, closes{0}, destroys{0}, releases{0};
    std::atomic<bool> sawCallerError{false};
};

// Each reader has its own position, so every opening of a replayable body starts again at step 0,
// while the script itself is shared.
struct ReaderState {
    Source *source;
    size_t step = 0;
};

// Open, Next, Close, Destroy and Release call this before they raise anything of their own; called
// later, it would take the callback's own error for the caller's. The flag is never reset, so one
// check at the end of a test covers all the calls.
void noteCallerError(Source *s)
{
    if (tuzGetError())
        s->sawCallerError = true;
}

// The context is the Source and not the ReaderState, because a chunk may be released after its
// reader has been closed and the state deleted.
void sourceRelease(ptr context, const uint8 *, size_t)
{
    auto *s = static_cast<Source *>(context);
    noteCallerError(s);
    ++s->releases;
    tuzSetErrorInfo(XERR_INTERNAL, "test", 1, "left by release"); // must not leak out
}

// The maximum is ignored on purpose of the script: a step of five bytes is returned whole even
// when the reader asked for four, which is how the limit gets tested.
rimobodystatus sourceNext(ptr reader, size_t, rimobodychunk *chunk)
{
    auto *r = static_cast<ReaderState *>(reader);
    noteCallerError(r->source);
    // Reading past the last step throws, so a script needs a step for each time the reader asks
    // its source, and a reader that should have stopped asking is noticed.
    const Step &s = r->source->steps.at(r->step++);
    // The error does not depend on the status, so a DATA step can leave one behind as well as an
    // ERROR step.
    if (s.error)
        tuzSetErrorInfo(XERR_IO, "source", 9, s.error);
    // A step with neither data nor a size leaves the chunk as the reader passed it in. A step with
    // data fills it whatever its status, which gives EOF or AGAIN with a chunk.
    if (!s.data.empty() || s.size != SIZE_MAX) {
        chunk->Data = reinterpret_cast<const uint8 *>(s.data.data());
        chunk->Size = s.size == SIZE_MAX ? s.data.size() : s.size;
        chunk->Release = s.release ? sourceRelease : nullptr;
        chunk->Context = r->source;
    }
    // Copying the bits avoids a cast, which can be undefined for a number beyond the enumeration's
    // range.
    rimobodystatus status;
    memcpy(&status, &s.status, sizeof status); // also numbers outside the enumeration
    return status;
}

// Frees the state made by sourceOpen, so it must run exactly once for each opening that returned
// true. The counter is reached through the state and is therefore raised before the delete.
void sourceClose(ptr reader)
{
    auto *r = static_cast<ReaderState *>(reader);
    noteCallerError(r->source);
    ++r->source->closes;
    delete r;
}

// Having a Wait operation is what makes AGAIN a permitted status; this one has no future to offer.
xfuture *sourceWait(ptr) { return nullptr; }

bool sourceOpen(ptr factory, rimobodyreaderops *ops, ptr *reader)
{
    auto *s = static_cast<Source *>(factory);
    noteCallerError(s);
    // Counted before the failure branch, so failed openings show in the number too.
    ++s->opens;
    // On failure neither the operations nor the reader are written, and there is no state for
    // Close to free.
    if (s->openFails) {
        if (s->openError)
            tuzSetErrorInfo(XERR_PERMISSION, "source", 5, s->openError);
        return false;
    }
    *ops = rimobodyreaderops{.Next = s->noNext ? nullptr : sourceNext, .Close = sourceClose,
                             .Wait = s->wait ? sourceWait : nullptr};
    *reader = new ReaderState{s};
    // With noNext set this still reports success and has allocated a state, so the library must
    // call Close although it refuses the operations.
    return true;
}

void sourceDestroy(ptr factory)
{
    auto *s = static_cast<Source *>(factory);
    noteCallerError(s);
    ++s->destroys;
}

const rimobodyops kSourceOps = {.Open = sourceOpen, .Destroy = sourceDestroy};

rimobody *factoryBody(Source &s, uint64_t length, uint32_t flags = RIMO_BODY_REPLAYABLE)
{
    return tuzHttpBodyCreate(&kSourceOps, &s, length, flags);
}

// Reads a reader to its end through tuzHttpBodyNext.
std::string drain(rimobodyreader *r, size_t max, rimobodystatus *last = nullptr)
{
    std::string out;
    rimobodychunk c;
    rimobodystatus st;
    // Stops at the first status that is not DATA, AGAIN included, so it suits only sources that
    // never ask to wait. Callers that care how the reading ended look at last.
    while ((st = tuzHttpBodyNext(r, max, &c)) == RIMO_BODY_DATA) {
        // The bytes are copied out before the release, after which the chunk's data may be gone.
        out += text(c);
        tuzHttpBodyChunkRelease(&c);
    }
    if (last)
        *last = st;
    return out;
}

// ---- Fixed bodies ----

struct Released {
    std::atomic<int> count{0};
    static void proc(ptr context, const uint8 *, size_t) { ++static_cast<Released *>(context)->count; }
};

TEST(HttpBody, FixedChunksOutliveTheirReaderAndBody)
{
    const std::string ten = "0123456789";
    Released released;
    // Allocated with tuzMalloc because tuzHttpBodyTake takes the memory over; the test does not
    // free it itself.
    auto *taken = static_cast<uint8_t *>(tuzMalloc(10));
    memcpy(taken, ten.data(), 10);
    struct Kind {
        const char *name;
        rimobody *body;
    } kinds[] = {
        {"copy", tuzHttpBodyCopy(bytes(ten))},
        {"borrow", tuzHttpBodyBorrow(bytes(ten))},
        {"take", tuzHttpBodyTake(taken, 10)},
        {"reference", tuzHttpBodyReference(bytes(ten), Released::proc, &released)},
    };
    for (auto &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.body, nullptr);
        EXPECT_EQ(tuzHttpBodyLength(k.body), 10u);
        EXPECT_TRUE(tuzHttpBodyReplayable(k.body));
        rimobodyreader *r = tuzHttpBodyOpen(k.body);
        ASSERT_NE(r, nullptr);
        // Ten bytes read at most four at a time make three chunks of 4, 4 and 2 bytes, all held at
        // once.
        rimobodychunk chunks[3];
        for (size_t i = 0; i < 3; ++i)
            ASSERT_EQ(tuzHttpBodyNext(r, 4, &chunks[i]), RIMO_BODY_DATA);
        rimobodychunk end;
        EXPECT_EQ(tuzHttpBodyNext(r, 4, &end), RIMO_BODY_EOF);
        EXPECT_EQ(tuzHttpBodyNext(r, 4, &end), RIMO_BODY_EOF);
        EXPECT_EQ(end.Data, nullptr);
        EXPECT_EQ(tuzHttpBodyReaderBytes(r), 10u);
        // After the next two calls the three chunks are the only holders of the bytes, so the
        // reads below depend on their leases alone.
        tuzHttpBodyReaderDestroy(r);
        tuzHttpBodyDestroy(k.body);
        EXPECT_EQ(released.count, 0);
        // Under AddressSanitizer these reads fail if a lease let go early.
        EXPECT_EQ(text(chunks[0]) + text(chunks[1]) + text(chunks[2]), ten);
        EXPECT_EQ(chunks[2].Size, 2u);
        // Released out of order, to show that the bytes last until the last lease goes and not
        // just until the first or the newest one does.
        tuzHttpBodyChunkRelease(&chunks[1]);
        tuzHttpBodyChunkRelease(&chunks[0]);
        EXPECT_EQ(chunks[0].Data, nullptr);
        EXPECT_EQ(text(chunks[2]), "89");
        EXPECT_EQ(released.count, 0);
        tuzHttpBodyChunkRelease(&chunks[2]);
        tuzHttpBodyChunkRelease(&chunks[2]); // cleared: a second release is safe
    }
    // Only the reference body has this callback. It ran once, with the last lease, and the
    // repeated release of the same chunk did not run it again.
    EXPECT_EQ(released.count, 1);
    tuzHttpBodyChunkRelease(nullptr);
}

TEST(HttpBody, EmptyAndViewAndQueries)
{
    rimobody *empty = tuzHttpBodyEmpty();
    ASSERT_NE(empty, nullptr);
    rimobodyreader *r = tuzHttpBodyOpen(empty);
    rimobodychunk c;
    EXPECT_EQ(tuzHttpBodyNext(r, 1, &c), RIMO_BODY_EOF);
    tuzHttpBodyReaderDestroy(r);
    EXPECT_EQ(tuzHttpBodyLength(empty), 0u);
    EXPECT_EQ(tuzHttpBodyFlags(empty), RIMO_BODY_REPLAYABLE);

    const std::string data = "payload";
    rimobody *fixed = tuzHttpBodyBorrow(bytes(data));
    xbytesview view{};
    ASSERT_TRUE(tuzHttpBodyView(fixed, &view));
    // The same address, not just equal bytes: a borrowed body is viewed in place without a copy.
    EXPECT_EQ(view.Data, bytes(data).Data);
    EXPECT_EQ(view.Size, data.size());
    // Ref returns the same handle with one more reference, which is why two destroys follow.
    EXPECT_EQ(tuzHttpBodyRef(fixed), fixed);
    tuzHttpBodyDestroy(fixed);
    tuzHttpBodyDestroy(fixed);

    Source s;
    rimobody *factory = factoryBody(s, RIMO_BODY_UNKNOWN, RIMO_BODY_NONE);
    EXPECT_FALSE(tuzHttpBodyReplayable(factory));
    EXPECT_EQ(tuzHttpBodyLength(factory), RIMO_BODY_UNKNOWN);
    tuzSetErrorTake(marker());
    // Filled beforehand, so that the null afterwards proves the failed call cleared it. Having no
    // view is an answer and not an error: the marker stays current.
    view = bytes(data);
    EXPECT_FALSE(tuzHttpBodyView(factory, &view));
    EXPECT_EQ(view.Data, nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 77); // untouched
    tuzClearError();
    tuzHttpBodyDestroy(factory);
    // A body that was never opened still destroys its factory, once.
    EXPECT_EQ(s.destroys, 1);

    EXPECT_EQ(tuzHttpBodyLength(nullptr), RIMO_BODY_UNKNOWN);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyFlags(nullptr), 0u);
    expectArgument();
    // Unlike the length and the flags, this question answers false for null without raising; the
    // previous check has cleared the error, so a new one would show.
    EXPECT_FALSE(tuzHttpBodyReplayable(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzHttpBodyRef(nullptr), nullptr);
    expectArgument();
    tuzHttpBodyDestroy(nullptr);
    tuzHttpBodyReaderDestroy(nullptr);
}

TEST(HttpBody, AnExhaustedReferenceCountRefusesMoreLeases)
{
    const std::string data = "abc";
    rimobody *b = tuzHttpBodyBorrow(bytes(data));
    rimobodyreader *r = tuzHttpBodyOpen(b);
    // The count is set by hand to its upper limit, where one more reference would wrap it to 0 and
    // let the body be freed while in use.
    b->refs.store(UINT32_MAX);
    EXPECT_EQ(tuzHttpBodyRef(b), nullptr);
    expectError({XERR_STATE, "rimo", 3});
    rimobodychunk c;
    EXPECT_EQ(tuzHttpBodyNext(r, 2, &c), RIMO_BODY_ERROR); // no lease, no progress
    expectError({XERR_STATE, "rimo", 3});
    EXPECT_EQ(tuzHttpBodyReaderBytes(r), 0u);
    // Back to the true count, one for the body handle and one for the reader. Without this the
    // destroys below would not bring it to zero.
    b->refs.store(2);
    // The read succeeds and starts at the first byte: a refused lease is not stored in the reader
    // as its final error, unlike a failure of the source.
    ASSERT_EQ(tuzHttpBodyNext(r, 2, &c), RIMO_BODY_DATA);
    EXPECT_EQ(text(c), "ab");
    tuzHttpBodyChunkRelease(&c);
    tuzHttpBodyReaderDestroy(r);
    tuzHttpBodyDestroy(b);
}

TEST(HttpBody, CreationRefusesBadArguments)
{
    Source s;
    rimobodyops noOpen = {.Open = nullptr, .Destroy = sourceDestroy};
    EXPECT_EQ(tuzHttpBodyCreate(nullptr, &s, 1, 0), nullptr);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyCreate(&noOpen, &s, 1, 0), nullptr);
    expectArgument();
    // Creation refuses flag bits it does not know instead of ignoring them.
    EXPECT_EQ(tuzHttpBodyCreate(&kSourceOps, &s, 1, 0x2), nullptr);
    expectArgument();
    EXPECT_EQ(s.destroys, 0); // a refused factory stays the caller's
    EXPECT_EQ(tuzHttpBodyBorrow(xbytesview{nullptr, 3}), nullptr);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyCopy(xbytesview{nullptr, 3}), nullptr);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyTake(nullptr, 3), nullptr);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyReference(bytes("x"), nullptr, nullptr), nullptr);
    expectArgument();
    // Address 8 must never be read. The size has to be refused first: with anything more than 60
    // bytes added for the body itself the sum wraps, as SIZE_MAX - 60 + 61 gives 0.
    EXPECT_EQ(tuzHttpBodyCopy(xbytesview{reinterpret_cast<const uint8_t *>(8), SIZE_MAX - 60}), nullptr);
    expectError({XERR_RANGE, "rimo", 4});
}

TEST(HttpBody, ReadCopiesAndKeepsOutputsApart)
{
    const std::string hello = "hello";
    rimobody *b = tuzHttpBodyBorrow(bytes(hello));
    rimobodyreader *r = tuzHttpBodyOpen(b);
    char out[3];
    // Starts at a value no read here can produce, so it shows whether a call wrote the size.
    size_t n = 9;
    ASSERT_EQ(tuzHttpBodyRead(r, out, 3, &n), RIMO_BODY_DATA);
    EXPECT_EQ(std::string(out, n), "hel");

    // Output records overlapping each other, the reader, the body or the
    // fixed bytes: refused without moving the reader or the size.
    n = 9;
    // The size record lies inside the data buffer, so writing one would destroy the other.
    EXPECT_EQ(tuzHttpBodyRead(r, out, 3, reinterpret_cast<size_t *>(out)), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyRead(r, const_cast<char *>(hello.data()), 3, &n), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyRead(r, out, 3, reinterpret_cast<size_t *>(r)), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyRead(r, b, 3, &n), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(n, 9u);
    // The record would be written over the bytes the body lends out, and every other reader would
    // see them change.
    rimobodychunk *inBytes = reinterpret_cast<rimobodychunk *>(const_cast<char *>(hello.data()));
    EXPECT_EQ(tuzHttpBodyNext(r, 4, inBytes), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyNext(r, 4, reinterpret_cast<rimobodychunk *>(r)), RIMO_BODY_ERROR);
    expectArgument();
    xbytesview *viewInBytes = reinterpret_cast<xbytesview *>(const_cast<char *>(hello.data()));
    EXPECT_FALSE(tuzHttpBodyView(b, viewInBytes));
    expectArgument();
    // Still the three bytes of the first read, after all the refused calls above.
    EXPECT_EQ(tuzHttpBodyReaderBytes(r), 3u);

    // Apart but unusable: the size is cleared first.
    EXPECT_EQ(tuzHttpBodyRead(r, nullptr, 3, &n), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzHttpBodyRead(r, out, 0, &n), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyRead(nullptr, out, 3, &n), RIMO_BODY_ERROR);
    expectArgument();
    rimobodychunk c;
    EXPECT_EQ(tuzHttpBodyNext(r, 0, &c), RIMO_BODY_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpBodyNext(r, 4, nullptr), RIMO_BODY_ERROR);
    expectArgument();

    // Five bytes less the three already read leave two, so the read comes back short with DATA,
    // and only the next one reports EOF with a size of 0.
    ASSERT_EQ(tuzHttpBodyRead(r, out, 3, &n), RIMO_BODY_DATA);
    EXPECT_EQ(std::string(out, n), "lo");
    EXPECT_EQ(tuzHttpBodyRead(r, out, 3, &n), RIMO_BODY_EOF);
    EXPECT_EQ(n, 0u);
    tuzHttpBodyReaderDestroy(r);
    tuzHttpBodyDestroy(b);
}

// ---- Factory bodies ----

TEST(HttpBody, NonReplayableBodiesOpenOnce)
{
    Source s;
    s.steps = {{RIMO_BODY_EOF, ""}};
    rimobody *b = factoryBody(s, RIMO_BODY_UNKNOWN, RIMO_BODY_NONE);
    rimobodyreader *first = tuzHttpBodyOpen(b);
    ASSERT_NE(first, nullptr);
    // Refused while the first reader is still open; below it is refused again after that reader is
    // gone.
    EXPECT_EQ(tuzHttpBodyOpen(b), nullptr);
    expectBody(XERR_STATE, RIMO_BODY_ERROR_REOPEN, "non-replayable HTTP body was already opened");
    EXPECT_EQ(drain(first, 16), "");
    tuzHttpBodyReaderDestroy(first);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(tuzHttpBodyOpen(b), nullptr); // also after the first reader died
    expectBody(XERR_STATE, RIMO_BODY_ERROR_REOPEN);
    // The refused openings never reached the source.
    EXPECT_EQ(s.opens, 1);
    tuzHttpBodyDestroy(b);
    EXPECT_EQ(s.destroys, 1);

    // The mark stays even when the first opening failed.
    Source failing;
    // No openError is set, so the error checked below is the library's own.
    failing.openFails = true;
    b = factoryBody(failing, 0, RIMO_BODY_NONE);
    EXPECT_EQ(tuzHttpBodyOpen(b), nullptr);
    expectBody(XERR_IO, RIMO_BODY_ERROR_SOURCE, "HTTP body source failed to open");
    EXPECT_EQ(tuzHttpBodyOpen(b), nullptr);
    expectBody(XERR_STATE, RIMO_BODY_ERROR_REOPEN);
    EXPECT_EQ(failing.opens, 1);
    tuzHttpBodyDestroy(b);
}

TEST(HttpBody, ConcurrentOpensOfOneBody)
{
    constexpr int kThreads = 8;
    for (uint32_t flags : {RIMO_BODY_NONE, RIMO_BODY_REPLAYABLE}) {
        Source s;
        s.steps = {{RIMO_BODY_EOF, ""}};
        rimobody *b = factoryBody(s, RIMO_BODY_UNKNOWN, flags);
        std::atomic<int> opened{0};
        // Holds each thread until all eight have arrived, so that the openings really compete.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (rimobodyreader *r = tuzHttpBodyOpen(b)) {
                    ++opened;
                    tuzHttpBodyReaderDestroy(r);
                } else {
                    tuzClearError();
                }
            });
        // All threads must be done before the counters are compared and the body is destroyed.
        for (auto &t : threads)
            t.join();
        // A replayable body opens for all eight threads. Of the others exactly one wins, whatever
        // the order.
        EXPECT_EQ(opened, flags ? kThreads : 1);
        EXPECT_EQ(s.closes, opened.load());
        EXPECT_EQ(s.destroys, 0);
        tuzHttpBodyDestroy(b);
        EXPECT_EQ(s.destroys, 1);
    }
}

TEST(HttpBody, OpenFailuresKeepTheSourcesError)
{
    Source withError;
    withError.openFails = true;
    withError.openError = "no such file";
    rimobody *b = factoryBody(withError, 3);
    EXPECT_EQ(tuzHttpBodyOpen(b), nullptr);
    expectError({XERR_PERMISSION, "source", 5, nullptr, "no such file"});
    tuzHttpBodyDestroy(b);
    EXPECT_EQ(withError.destroys, 1); // the failed opening let its reference go

    Source noNext;
    noNext.noNext = true;
    b = factoryBody(noNext, 3);
    EXPECT_EQ(tuzHttpBodyOpen(b), nullptr);
    expectBody(XERR_INTERNAL, RIMO_BODY_ERROR_CONTRACT, "HTTP body source returned invalid reader operations");
    // The opening itself had succeeded, so the reader is closed once even though its operations
    // were refused.
    EXPECT_EQ(noNext.closes, 1);
    tuzHttpBodyDestroy(b);
    EXPECT_EQ(noNext.destroys, 1);
    EXPECT_EQ(tuzHttpBodyOpen(nullptr), nullptr);
    expectArgument();
}

TEST(HttpBody, DeclaredLengthIsEnforced)
{
    struct Case {
        const char *name;
        std::vector<Step> steps;
        // Only whole chunks that fit come out. With 5 declared, "abc" is delivered and "def" would
        // make 6, so it is refused entirely and not cut to "de".
        std::string before; // what comes out before the failure
    } cases[] = {
        {"six of five", {{RIMO_BODY_DATA, "abc"}, {RIMO_BODY_DATA, "def"}}, "abc"},
        {"four of five", {{RIMO_BODY_DATA, "abcd"}, {RIMO_BODY_EOF, ""}}, "abcd"},
        {"six at once", {{RIMO_BODY_DATA, "abcdef"}}, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.steps = c.steps;
        rimobody *b = factoryBody(s, 5);
        rimobodyreader *r = tuzHttpBodyOpen(b);
        rimobodystatus last;
        EXPECT_EQ(drain(r, 16, &last), c.before);
        EXPECT_EQ(last, RIMO_BODY_ERROR);
        // The reader keeps this error itself: the pointer is compared again below, after the
        // current error has been cleared.
        const xerror *stored = tuzHttpBodyReaderError(r);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(tuzGetError(), stored);
        expectBody(XERR_PROTOCOL, RIMO_BODY_ERROR_LENGTH, "HTTP body source did not match its declared length");
        // Every later call replays the same error without asking the source.
        rimobodychunk chunk;
        EXPECT_EQ(tuzHttpBodyNext(r, 16, &chunk), RIMO_BODY_ERROR);
        EXPECT_EQ(tuzGetError(), stored);
        tuzClearError();
        // One release for each DATA step, so 2, 1 and 1. A refused chunk counts too: the caller
        // never gets it, so the library must let it go.
        EXPECT_EQ(s.releases, int(c.steps.size()) - (c.steps.back().status == RIMO_BODY_EOF ? 1 : 0));
        tuzHttpBodyReaderDestroy(r);
        tuzHttpBodyDestroy(b);
    }
    Source exact;
    // 2 and 3 bytes make the declared 5, and the EOF after them is accepted.
    exact.steps = {{RIMO_BODY_DATA, "ab"}, {RIMO_BODY_DATA, "cde"}, {RIMO_BODY_EOF, ""}};
    rimobody *b = factoryBody(exact, 5);
    rimobodyreader *r = tuzHttpBodyOpen(b);
    rimobodystatus last;
    EXPECT_EQ(drain(r, 16, &last), "abcde");
    EXPECT_EQ(last, RIMO_BODY_EOF);
    EXPECT_EQ(tuzHttpBodyReaderBytes(r), 5u);
    tuzHttpBodyReaderDestroy(r);
    tuzHttpBodyDestroy(b);
}

TEST(HttpBody, SourcesBreakingTheContractFailTheReader)
{
    struct Case {
        const char *name;
        Step step;
        bool wait;
        // Null stands for the text shared by all invalid statuses and chunks.
        const char *message;
        // A refused chunk is still released if it came with a Release; without one there is
        // nothing to call.
        int releases;
    } cases[] = {
        {"AGAIN without Wait", {RIMO_BODY_AGAIN, ""}, false, "HTTP body source returned AGAIN without a wait operation", 0},
        {"DATA above the maximum", {RIMO_BODY_DATA, "12345"}, true, nullptr, 1},
        {"DATA without Release", {RIMO_BODY_DATA, "12", false}, true, nullptr, 0},
        {"DATA without bytes", {RIMO_BODY_DATA, "", true, 0}, true, nullptr, 1},
        {"status 3", {3, ""}, true, nullptr, 0},
        {"status -2", {-2, ""}, true, nullptr, 0},
        {"EOF with a chunk", {RIMO_BODY_EOF, "12"}, true, nullptr, 1},
        {"AGAIN with a chunk", {RIMO_BODY_AGAIN, "12"}, true, nullptr, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.steps = {c.step};
        s.wait = c.wait;
        rimobody *b = factoryBody(s, RIMO_BODY_UNKNOWN);
        rimobodyreader *r = tuzHttpBodyOpen(b);
        rimobodychunk chunk;
        // The maximum of 4 makes the step of five bytes too large, while the steps of two bytes
        // fail for other reasons.
        EXPECT_EQ(tuzHttpBodyNext(r, 4, &chunk), RIMO_BODY_ERROR);
        EXPECT_EQ(chunk.Data, nullptr);
        expectBody(XERR_INTERNAL, RIMO_BODY_ERROR_CONTRACT,
                   c.message ? c.message : "HTTP body source returned an invalid status or chunk");
        EXPECT_EQ(s.releases, c.releases);
        // The script has a single step, so this second answer must come from the reader's stored
        // error and not from the source.
        EXPECT_EQ(tuzHttpBodyNext(r, 4, &chunk), RIMO_BODY_ERROR);
        tuzClearError();
        tuzHttpBodyReaderDestroy(r);
        tuzHttpBodyDestroy(b);
    }
}

TEST(HttpBody, AgainWaitsAndSourceErrorsAreKept)
{
    Source s;
    s.wait = true;
    s.steps = {{RIMO_BODY_AGAIN, ""}, {RIMO_BODY_DATA, "xy"}, {RIMO_BODY_ERROR, "", true, SIZE_MAX, "disk gone"}};
    rimobody *b = factoryBody(s, RIMO_BODY_UNKNOWN);
    rimobodyreader *r = tuzHttpBodyOpen(b);
    rimobodychunk c;
    EXPECT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_AGAIN);
    EXPECT_EQ(tuzGetError(), nullptr);
    // AGAIN marks the reader as waiting and raises nothing; the next DATA takes the mark off.
    EXPECT_TRUE(r->waiting);
    EXPECT_EQ(tuz::rimo::body::readerWait(r), nullptr); // this source's wait has no future
    ASSERT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_DATA);
    EXPECT_FALSE(r->waiting);
    tuzHttpBodyChunkRelease(&c);
    EXPECT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_ERROR);
    // The source's error comes through with its own domain and code, not replaced by one of the
    // body's.
    expectError({XERR_IO, "source", 9, nullptr, "disk gone"});
    EXPECT_EQ(tuzErrorCode(tuzHttpBodyReaderError(r)), 9);
    tuzHttpBodyReaderDestroy(r);
    tuzHttpBodyDestroy(b);

    Source silent;
    // An ERROR without any error raised: the library fills in its own, so that a failed read is
    // never without a reason.
    silent.steps = {{RIMO_BODY_ERROR, ""}};
    b = factoryBody(silent, RIMO_BODY_UNKNOWN);
    r = tuzHttpBodyOpen(b);
    EXPECT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_ERROR);
    expectBody(XERR_IO, RIMO_BODY_ERROR_SOURCE, "HTTP body source failed while reading");
    tuzHttpBodyReaderDestroy(r);
    tuzHttpBodyDestroy(b);
}

TEST(HttpBody, CallbacksRunWithTheCallersErrorAside)
{
    Source s;
    s.steps = {{RIMO_BODY_DATA, "ab"}, {RIMO_BODY_DATA, "cd", true, SIZE_MAX, "a warning"}, {RIMO_BODY_EOF, ""}};
    rimobody *b = factoryBody(s, 4);
    tuzSetErrorTake(marker());
    rimobodyreader *r = tuzHttpBodyOpen(b);
    ASSERT_NE(r, nullptr);
    rimobodychunk c;
    ASSERT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_DATA);
    // Open and Next both ran callbacks, and the caller's marker is still current after them.
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 77);
    tuzHttpBodyChunkRelease(&c); // its release raises, which must not show
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 77);
    // A source that succeeds but leaves an error hands it on.
    ASSERT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_DATA);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "a warning");
    tuzHttpBodyChunkRelease(&c);
    // The warning has replaced the first marker, so a new one is set to watch the EOF, the close
    // and the destroy.
    tuzSetErrorTake(marker());
    EXPECT_EQ(tuzHttpBodyNext(r, 8, &c), RIMO_BODY_EOF);
    tuzHttpBodyReaderDestroy(r);
    tuzHttpBodyDestroy(b);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 77);
    tuzClearError();
    // Covers every callback of this test, as the flag stays set once any of them has seen an
    // error.
    EXPECT_FALSE(s.sawCallerError);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.destroys, 1);
}

}  // namespace
