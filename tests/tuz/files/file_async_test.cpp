// ctest-label: concurrency
// Asynchronous files on a task pool: positional reads and writes (copied,
// lent and taken), flush, size and resize, the close that waits for every
// accepted operation, refusals that transfer nothing, cancellation before
// the work starts, and the path-based operations with their wrapped errors.
#include "tuz/files/fs_fixture.h"

#include <atomic>
#include <cstring>
#include <vector>

extern "C" {
#include <tuz/file_async.h>
#include <tuz/sync.h>
}

using namespace fs_test;

namespace {

// A task that holds the pool's one worker until released, so operations
// queue up behind it deterministically.
struct Gate {
    xevent *Started = tuzEventCreate(true, false);
    xevent *Open = tuzEventCreate(true, false);
    xfuture *Held = nullptr;
    ~Gate()
    {
        Release();
        if (Held) {
            tuzFutureWait(Held);
            tuzFutureRelease(Held);
        }
        tuzEventDestroy(Open);
        tuzEventDestroy(Started);
    }
    static xtaskoutcome Hold(xcancel *, ptr data, xtaskvalue *)
    {
        auto *gate = static_cast<Gate *>(data);
        tuzEventSet(gate->Started);
        tuzEventWait(gate->Open);
        return XTASK_SUCCESS;
    }
    void Block(xtaskpool *pool)
    {
        Held = tuzTaskSubmit(pool, Hold, this, nullptr);
        ASSERT_NE(Held, nullptr);
        tuzEventWait(Started);
    }
    void Release() { tuzEventSet(Open); }
};

class AsyncFileTest : public ScratchTest {
protected:
    xtaskpool *pool = nullptr;
    void SetUp() override
    {
        ScratchTest::SetUp();
        xtaskpoolconfig config = {1, 4, 0};
        pool = tuzTaskPoolCreate(&config);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(tuzTaskPoolDestroy(pool));
        ScratchTest::TearDown();
    }
    // Waits and returns the state; the future stays with the caller.
    static xfuturestate Settle(xfuture *f)
    {
        EXPECT_NE(f, nullptr);
        if (!f)
            return XFUTURE_PENDING;
        EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
        return tuzFutureState(f);
    }
    static void Done(xfuture *f) { tuzFutureRelease(f); }
    xasyncfile *Open(const std::string &name, uint32_t flags)
    {
        xfileoptions options = {flags, 0666, XFILE_SHARE_ALL};
        return tuzAsyncFileOpen(pool, P(name).c_str(), &options);
    }
    void Close(xasyncfile *file)
    {
        xfuture *f = tuzAsyncFileClose(file);
        EXPECT_EQ(Settle(f), XFUTURE_RESOLVED);
        Done(f);
    }
};

TEST_F(AsyncFileTest, ReadWriteSizeResizeFlush)
{
    xasyncfile *file = Open("f", XFILE_READ | XFILE_WRITE | XFILE_CREATE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(tuzAsyncFileFlags(file), XFILE_READ | XFILE_WRITE | XFILE_CREATE);

    char buffer[] = "hello world";
    xfuture *w = tuzAsyncFileWriteAt(file, 3, {reinterpret_cast<const uint8_t *>(buffer), 11});
    memset(buffer, '!', sizeof buffer - 1);  // copied: reusable at once
    ASSERT_EQ(Settle(w), XFUTURE_RESOLVED);
    auto *change = static_cast<xfilechange *>(tuzFutureValue(w));
    EXPECT_EQ(change->Offset, 3u);
    EXPECT_EQ(change->Size, 11u);
    Done(w);

    struct ReadCase {
        uint64_t Offset;
        size_t Size;
        std::string Data;
        bool End;
    };
    for (const ReadCase &r : std::vector<ReadCase>{{3, 5, "hello", false}, {9, 100, "world", true}, {14, 4, "", true},
                                            {5, 0, "", false}, {0, 3, std::string(3, '\0'), false}}) {
        SCOPED_TRACE(r.Offset);
        xfuture *f = tuzAsyncFileReadAt(file, r.Offset, r.Size);
        ASSERT_EQ(Settle(f), XFUTURE_RESOLVED);
        auto *data = static_cast<xfiledata *>(tuzFutureValue(f));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data->Data), data->Size), r.Data);
        EXPECT_EQ(data->Data[data->Size], 0);
        EXPECT_EQ(data->Offset, r.Offset);
        EXPECT_EQ(data->End, r.End);
        Done(f);
    }

    xfuture *s = tuzAsyncFileSize(file);
    ASSERT_EQ(Settle(s), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<xfilesize *>(tuzFutureValue(s))->Size, 14u);
    Done(s);
    xfuture *r = tuzAsyncFileResize(file, 5);
    ASSERT_EQ(Settle(r), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<xfilechange *>(tuzFutureValue(r))->Size, 5u);
    Done(r);
    xfuture *fl = tuzAsyncFileFlush(file);
    EXPECT_EQ(Settle(fl), XFUTURE_RESOLVED);
    Done(fl);
    Close(file);
    EXPECT_EQ(Read("f"), std::string("\0\0\0he", 5));

    // Range and argument refusals come back at once.
    file = Open("f", XFILE_READ);
    EXPECT_EQ(tuzAsyncFileReadAt(file, uint64_t(INT64_MAX), 1), nullptr);
    expectError({XERR_RANGE});
    EXPECT_EQ(tuzAsyncFileResize(file, uint64_t(INT64_MAX) + 1), nullptr);
    expectError({XERR_RANGE});
    EXPECT_EQ(tuzAsyncFileWriteAtRef(file, 0, {reinterpret_cast<const uint8_t *>("x"), 1}, nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzAsyncFileWriteAtTake(file, 0, nullptr, 3), nullptr);
    expectError({XERR_ARGUMENT});
    // Flush of a read-only file succeeds without touching it; a write fails
    // with the file error as cause.
    xfuture *flush = tuzAsyncFileFlush(file);
    EXPECT_EQ(Settle(flush), XFUTURE_RESOLVED);
    Done(flush);
    xfuture *bad = tuzAsyncFileWriteAt(file, 0, {reinterpret_cast<const uint8_t *>("x"), 1});
    ASSERT_EQ(Settle(bad), XFUTURE_FAILED);
    const xerror *e = tuzFutureError(bad);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.file.async");
    EXPECT_EQ(tuzErrorCode(e), XFILE_ASYNC_ERROR_WRITE);
    EXPECT_STREQ(tuzErrorMessage(e), "failed to write the asynchronous file");
    EXPECT_NE(tuzErrorCause(e), nullptr);
    Done(bad);
    Close(file);

    xfileoptions append = {XFILE_WRITE | XFILE_APPEND | XFILE_CREATE, 0666, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzAsyncFileOpen(pool, P("f").c_str(), &append), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzAsyncFileOpen(pool, P("missing").c_str(), nullptr), nullptr);
    expectError({XERR_NOT_FOUND, "tuz.file.async", XFILE_ASYNC_ERROR_OPEN, "open-file", "failed to open the asynchronous file"});
}

struct Lent {
    std::atomic<int> Calls{0};
    const void *Data = nullptr;
    size_t Size = 0;
    static void Release(ptr context, const void *data, size_t size)
    {
        auto *l = static_cast<Lent *>(context);
        l->Calls++;
        l->Data = data;
        l->Size = size;
    }
};

TEST_F(AsyncFileTest, CloseWaitsForAcceptedOperationsAndRefusesTwice)
{
    xasyncfile *file = Open("f", XFILE_READ | XFILE_WRITE | XFILE_CREATE);
    ASSERT_NE(file, nullptr);
    Gate gate;
    gate.Block(pool);

    static const char lentText[] = "lent";
    Lent lent;
    xfuture *w1 = tuzAsyncFileWriteAtRef(file, 0, {reinterpret_cast<const uint8_t *>(lentText), 4}, Lent::Release, &lent);
    void *taken = tuzMalloc(5);
    memcpy(taken, "taken", 5);
    xfuture *w2 = tuzAsyncFileWriteAtTake(file, 4, taken, 5);
    xfuture *empty = tuzAsyncFileWriteAtRef(file, 0, {nullptr, 0}, Lent::Release, &lent);
    ASSERT_NE(w1, nullptr);
    ASSERT_NE(w2, nullptr);
    ASSERT_NE(empty, nullptr);
    // The queue (4) now holds three operations: one more fits, the next is
    // refused and the lent data stays with the caller.
    xfuture *w3 = tuzAsyncFileWriteAt(file, 9, {reinterpret_cast<const uint8_t *>("!"), 1});
    ASSERT_NE(w3, nullptr);
    Lent refused;
    EXPECT_EQ(tuzAsyncFileWriteAtRef(file, 0, {reinterpret_cast<const uint8_t *>(lentText), 4}, Lent::Release, &refused),
              nullptr);
    expectError({XERR_AGAIN, "tuz.file.async", XFILE_ASYNC_ERROR_SUBMIT, "submit-file-operation",
                 "failed to submit the asynchronous file operation"});
    EXPECT_EQ(refused.Calls.load(), 0);

    xfuture *closed = tuzAsyncFileClose(file);
    ASSERT_NE(closed, nullptr);
    // Still alive (operations in flight): a second close and new work are refused.
    EXPECT_EQ(tuzAsyncFileClose(file), nullptr);
    expectError({XERR_CLOSED, nullptr, 0, nullptr, "resource is closed"});
    EXPECT_EQ(tuzAsyncFileFlush(file), nullptr);
    expectError({XERR_CLOSED});
    EXPECT_EQ(tuzFutureState(closed), XFUTURE_PENDING);
    EXPECT_EQ(lent.Calls.load(), 0);

    gate.Release();
    EXPECT_EQ(Settle(closed), XFUTURE_RESOLVED);
    // Everything accepted settled before the close did.
    for (xfuture *f : {w1, w2, empty, w3}) {
        EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
        Done(f);
    }
    EXPECT_EQ(lent.Calls.load(), 1);
    EXPECT_EQ(lent.Data, lentText);
    EXPECT_EQ(lent.Size, 4u);
    EXPECT_EQ(Read("f"), "lenttaken!");
    Done(closed);
}

TEST_F(AsyncFileTest, CancelledBeforeStartLeavesFileUntouched)
{
    Write("f", "data");
    xasyncfile *file = Open("f", XFILE_READ | XFILE_WRITE);
    ASSERT_NE(file, nullptr);
    Gate gate;
    gate.Block(pool);
    Lent lent;
    xfuture *w = tuzAsyncFileWriteAtRef(file, 0, {reinterpret_cast<const uint8_t *>("XXXX"), 4}, Lent::Release, &lent);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(tuzFutureCancel(w));
    gate.Release();
    EXPECT_EQ(Settle(w), XFUTURE_CANCELLED);
    Close(file);
    EXPECT_EQ(lent.Calls.load(), 1);  // given back although never written
    EXPECT_EQ(Read("f"), "data");
    Done(w);
}

TEST_F(AsyncFileTest, AsyncHandleFailsWithStateCause)
{
    Write("f", "data");
    xfile *handle = tuzOpen(P("f").c_str(), XFILE_READ | XFILE_ASYNC);
    ASSERT_NE(handle, nullptr);
    xasyncfile *file = tuzAsyncFileAdopt(pool, handle);
    ASSERT_NE(file, nullptr);
    xfuture *r = tuzAsyncFileReadAt(file, 0, 4);
    ASSERT_EQ(Settle(r), XFUTURE_FAILED);
    const xerror *e = tuzFutureError(r);
    EXPECT_EQ(tuzErrorCode(e), XFILE_ASYNC_ERROR_READ);
    ASSERT_NE(tuzErrorCause(e), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzErrorCause(e)), XERR_STATE);
    Done(r);
    Close(file);
}

TEST_F(AsyncFileTest, PathOperations)
{
    auto wait = [](xfuture *f) {
        xfuturestate s = Settle(f);
        return s;
    };
    xfuture *f = tuzDirCreateAllAsync(pool, P("a/b").c_str());
    EXPECT_EQ(wait(f), XFUTURE_RESOLVED);
    Done(f);
    f = tuzFileWriteAllAsync(pool, P("a/b/x").c_str(), {reinterpret_cast<const uint8_t *>("12345"), 5});
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<xfilechange *>(tuzFutureValue(f))->Size, 5u);
    Done(f);
    f = tuzFileAppendAsync(pool, P("a/b/x").c_str(), {reinterpret_cast<const uint8_t *>("67"), 2});
    EXPECT_EQ(wait(f), XFUTURE_RESOLVED);
    Done(f);
    f = tuzFileReadAllAsync(pool, P("a/b/x").c_str());
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    auto *data = static_cast<xfiledata *>(tuzFutureValue(f));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data->Data), data->Size), "1234567");
    EXPECT_TRUE(data->End);
    Done(f);
    Write("empty", "");
    f = tuzFileReadAllAsync(pool, P("empty").c_str());
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    data = static_cast<xfiledata *>(tuzFutureValue(f));
    EXPECT_EQ(data->Size, 0u);
    EXPECT_EQ(data->Data[0], 0);
    EXPECT_TRUE(data->End);
    Done(f);

    f = tuzDirCopyAsync(pool, P("a").c_str(), P("c").c_str(), false);
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<xwalkstats *>(tuzFutureValue(f))->Items, 3u);
    Done(f);
    EXPECT_EQ(Read("c/b/x"), "1234567");
    f = tuzDirSizeAsync(pool, P("c").c_str(), true);
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<xfilesize *>(tuzFutureValue(f))->Size, 7u);
    Done(f);
    f = tuzDirEmptyAsync(pool, P("c/b").c_str());
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    EXPECT_FALSE(static_cast<xdirquery *>(tuzFutureValue(f))->Empty);
    Done(f);
    f = tuzDirMoveAsync(pool, P("c").c_str(), P("d").c_str(), false);
    EXPECT_EQ(wait(f), XFUTURE_RESOLVED);
    Done(f);
    f = tuzDirRemoveAllAsync(pool, P("d").c_str());
    ASSERT_EQ(wait(f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<xwalkstats *>(tuzFutureValue(f))->Files, 1u);
    Done(f);
    EXPECT_FALSE(Exists("d"));

    // A failure is wrapped with the synchronous error as cause.
    f = tuzDirCopyAsync(pool, P("a").c_str(), P("a/b/inside").c_str(), false);
    ASSERT_EQ(wait(f), XFUTURE_FAILED);
    const xerror *e = tuzFutureError(f);
    EXPECT_EQ(tuzErrorKind(e), XERR_ARGUMENT);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.file.async");
    EXPECT_EQ(tuzErrorCode(e), XFILE_ASYNC_ERROR_TREE);
    EXPECT_STREQ(tuzErrorOperation(e), "copy-directory-tree");
    EXPECT_EQ(tuzErrorCode(tuzErrorCause(e)), XTREE_ERROR_DESCENDANT);
    Done(f);

    EXPECT_EQ(tuzFileCopyAsync(pool, P("a/b/x").c_str(), "", false), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzDirCreateAsync(nullptr, P("z").c_str()), nullptr);
    expectError({XERR_ARGUMENT});
}

}  // namespace
