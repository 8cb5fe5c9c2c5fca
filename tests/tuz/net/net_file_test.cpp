// Files on network workers: the raw worker-only calls and their checks, the
// owned file's read, write and close futures (end of file, zero sizes,
// access, cancellation, close with reads in flight, inputs by reference),
// and a python3 peer that reads back what write futures wrote.
// ctest-label: concurrency
#include <tuz/buffer.h>
#include <tuz/error.h>
#include <tuz/net_file.h>
#include <tuz/net_file_future.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "net_engine_test.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path Path;
    TempDir()
    {
        Path = fs::temp_directory_path() / ("nuvo_netfile_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(Path);
    }
    ~TempDir() { fs::remove_all(Path); }
    std::string file(const char *name) const { return (Path / name).string(); }
};

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

xfileoptions options(uint32_t flags) { return xfileoptions{flags, 0644, XFILE_SHARE_ALL}; }

struct Fixture : ::testing::Test {
    TempDir dir;
    xnetengine *engine = nullptr;
    void SetUp() override { engine = startEngine(2); }
    void TearDown() override
    {
        EXPECT_TRUE(tuzNetEngineStop(engine));
        EXPECT_TRUE(tuzNetEngineDestroy(engine));
    }
    xnetfile *create(const std::string &path, uint32_t flags)
    {
        xfileoptions o = options(flags);
        xnetfile *f = tuzNetFileCreate(engine, 1, path.c_str(), &o);
        EXPECT_NE(f, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        return f;
    }
    void close(xnetfile *f)
    {
        xfuture *c = tuzNetFileCloseFuture(f);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(tuzFutureWait(c), XWAIT_OK);
        EXPECT_EQ(tuzFutureState(c), XFUTURE_RESOLVED);
        tuzFutureRelease(c);
        tuzNetFileDestroy(f);
    }
};

// Writes size random bytes to path and returns them.
std::string writeRandom(const std::string &path, size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    for (char &c : bytes)
        c = static_cast<char>(rng());
    writeFile(path, bytes);
    return bytes;
}

std::string bytesOf(xfuture *f)
{
    EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED) << (tuzFutureError(f) ? tuzErrorMessage(tuzFutureError(f)) : "");
    auto *b = static_cast<xbuffer *>(tuzFutureValue(f));
    return b ? std::string(reinterpret_cast<const char *>(b->Data), b->Size) : std::string("<null>");
}

uint64_t countOf(xfuture *f)
{
    EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED) << (tuzFutureError(f) ? tuzErrorMessage(tuzFutureError(f)) : "");
    return reinterpret_cast<uintptr_t>(tuzFutureValue(f));
}

void expectError(xerrkind kind, const char *message = nullptr)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), kind) << tuzErrorMessage(e);
    if (message) {
        EXPECT_STREQ(tuzErrorMessage(e), message);
    }
    tuzClearError();
}

TEST_F(Fixture, ReadsWritesEndOfFileAndZeroSizes)
{
    std::string path = dir.file("a.bin");
    writeFile(path, "hello, worker");
    xnetfile *f = create(path, XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);

    struct Case {
        int64_t Offset;
        size_t Size;
        std::string Expect;
    } reads[] = {{0, 5, "hello"}, {7, 100, "worker"}, {13, 4, ""}, {1000, 4, ""}, {3, 0, ""}};
    for (const Case &c : reads) {
        xfuture *r = tuzNetFileReadFuture(f, c.Offset, c.Size, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(bytesOf(r), c.Expect) << c.Offset << "+" << c.Size;
        tuzFutureRelease(r);
    }

    xfuture *w = tuzNetFileWriteFuture(f, 20, xbytesview{reinterpret_cast<const uint8_t *>("XY"), 2}, nullptr);
    xfuture *z = tuzNetFileWriteFuture(f, 0, xbytesview{nullptr, 0}, nullptr);
    ASSERT_TRUE(w && z);
    EXPECT_EQ(countOf(w), 2u);
    EXPECT_EQ(countOf(z), 0u);
    tuzFutureRelease(w);
    tuzFutureRelease(z);
    close(f);
    EXPECT_EQ(readFile(path), std::string("hello, worker") + std::string(7, '\0') + "XY");
}

TEST_F(Fixture, CloseFutureIsSharedAndEndsAdmission)
{
    std::string path = dir.file("c.bin");
    writeFile(path, "abc");
    xnetfile *f = create(path, XFILE_READ);
    ASSERT_NE(f, nullptr);
    xfuture *c1 = tuzNetFileCloseFuture(f);
    xfuture *c2 = tuzNetFileCloseFuture(f);
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(tuzNetFileReadFuture(f, 0, 1, nullptr), nullptr);
    expectError(XERR_STATE);
    EXPECT_EQ(tuzNetFileRef(f), nullptr);
    expectError(XERR_STATE);
    EXPECT_EQ(tuzFutureWait(c1), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(c1), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzNetFileReadFuture(f, 0, 1, nullptr), nullptr);
    expectError(XERR_STATE);
    tuzFutureRelease(c1);
    tuzFutureRelease(c2);
    tuzNetFileDestroy(f);
}

TEST_F(Fixture, FutureArgumentsRangesAndAccess)
{
    std::string path = dir.file("r.bin");
    writeFile(path, "read only");
    xnetfile *ro = create(path, XFILE_READ);
    xnetfile *wo = create(dir.file("w.bin"), XFILE_WRITE | XFILE_CREATE);
    ASSERT_TRUE(ro && wo);
    const uint8_t byte = 1;
    struct Case {
        const char *Name;
        std::function<xfuture *()> Call;
        xerrkind Kind;
    } cases[] = {
        {"null file", [&] { return tuzNetFileReadFuture(nullptr, 0, 1, nullptr); }, XERR_ARGUMENT},
        {"write without data", [&] { return tuzNetFileWriteFuture(wo, 0, xbytesview{nullptr, 3}, nullptr); },
         XERR_ARGUMENT},
        {"negative offset", [&] { return tuzNetFileReadFuture(ro, -1, 1, nullptr); }, XERR_RANGE},
        {"size 2^31", [&] { return tuzNetFileReadFuture(ro, 0, 2147483648u, nullptr); }, XERR_RANGE},
        {"past 2^63-1", [&] { return tuzNetFileReadFuture(ro, INT64_MAX, 2, nullptr); }, XERR_RANGE},
        {"zero write on read-only", [&] { return tuzNetFileWriteFuture(ro, 0, xbytesview{&byte, 0}, nullptr); },
         XERR_STATE},
        {"write on read-only", [&] { return tuzNetFileWriteFuture(ro, 0, xbytesview{&byte, 1}, nullptr); },
         XERR_STATE},
        {"read on write-only", [&] { return tuzNetFileReadFuture(wo, 0, 1, nullptr); }, XERR_STATE},
        {"reference write without policy",
         [&] { return tuzNetFileWriteRefPolicyV1(wo, 0, xbytesview{&byte, 1}, (ptr)&byte, nullptr, nullptr); },
         XERR_ARGUMENT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Call(), nullptr);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), c.Kind) << tuzErrorMessage(e);
        tuzClearError();
    }
    // The last byte at exactly 2^63 - 1 is inside the range.
    xfuture *edge = tuzNetFileReadFuture(ro, INT64_MAX, 1, nullptr);
    ASSERT_NE(edge, nullptr);
    tuzFutureWait(edge);
    EXPECT_NE(tuzFutureState(edge), XFUTURE_PENDING);
    tuzFutureRelease(edge);
    close(ro);
    close(wo);
}

// The input of a reference write goes back exactly once: after the real
// completion on success, never on a refused call.
std::atomic<int> gDrops{0};
bool noCount(const void *, size_t *) { return false; }
bool noTrace(const void *, tuzownershipvisitor, ptr) { return false; }
const tuzownershipops kInputOps = {noCount, noTrace};
void inputDrop(ptr, ptr) { gDrops++; }
const xnetfiledataownershipv1 kInput = {sizeof(xnetfiledataownershipv1), inputDrop, &kInputOps};

TEST_F(Fixture, ReferenceWritesGiveTheInputBackOnce)
{
    std::string path = dir.file("ref.bin");
    xnetfile *f = create(path, XFILE_WRITE | XFILE_CREATE | XFILE_READ);
    ASSERT_NE(f, nullptr);
    static const char text[] = "by reference";
    xbytesview view{reinterpret_cast<const uint8_t *>(text), sizeof text - 1};
    gDrops = 0;

    xnetfiledataownershipv1 shortPolicy = kInput;
    shortPolicy.size = 16;
    EXPECT_EQ(tuzNetFileWriteRefPolicyV1(f, 0, view, (ptr)text, &shortPolicy, nullptr), nullptr);
    expectError(XERR_ARGUMENT);
    EXPECT_EQ(tuzNetFileWriteRefPolicyV1(f, -5, view, (ptr)text, &kInput, nullptr), nullptr);
    tuzClearError();
    EXPECT_EQ(gDrops.load(), 0);

    xfuture *w = tuzNetFileWriteRefPolicyV1(f, 0, view, (ptr)text, &kInput, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(countOf(w), view.Size);
    EXPECT_EQ(gDrops.load(), 1);
    tuzFutureRelease(w);
    close(f);
    EXPECT_EQ(readFile(path), "by reference");
    EXPECT_EQ(gDrops.load(), 1);
}

TEST_F(Fixture, CancelledTokenDoesNoIo)
{
    std::string path = dir.file("cancel.bin");
    xnetfile *f = create(path, XFILE_WRITE | XFILE_CREATE);
    ASSERT_NE(f, nullptr);
    xcancel *token = tuzCancelCreate();
    tuzCancelRequest(token);
    xfuture *w = tuzNetFileWriteFuture(f, 0, xbytesview{reinterpret_cast<const uint8_t *>("data"), 4}, token);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(tuzFutureWait(w), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(w), XFUTURE_CANCELLED);
    tuzFutureRelease(w);
    tuzCancelDestroy(token);
    close(f);
    EXPECT_EQ(fs::file_size(path), 0u);

    // A read its worker could answer at once from the cache still honours
    // the token.
    std::string cached = dir.file("cached.bin");
    writeFile(cached, "cached bytes");
    EXPECT_EQ(readFile(cached), "cached bytes");
    f = create(cached, XFILE_READ);
    ASSERT_NE(f, nullptr);
    token = tuzCancelCreate();
    tuzCancelRequest(token);
    xfuture *r = nullptr;
    runOn(engine, 1, [&](xnetworker *) { r = tuzNetFileReadFuture(f, 0, 12, token); });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzFutureWait(r), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(r), XFUTURE_CANCELLED);
    tuzFutureRelease(r);
    tuzCancelDestroy(token);
    close(f);

    // Without a token, a read on the worker that a write in flight keeps
    // from being answered at once takes the post; cancelling its future
    // before the post runs still cancels it.
    f = create(cached, XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    w = nullptr;
    r = nullptr;
    runOn(engine, 1, [&](xnetworker *) {
        w = tuzNetFileWriteFuture(f, 0, xbytesview{reinterpret_cast<const uint8_t *>("C"), 1}, nullptr);
        r = tuzNetFileReadFuture(f, 0, 12, nullptr);
        if (r) {
            EXPECT_EQ(tuzFutureState(r), XFUTURE_PENDING);
            tuzFutureCancel(r);
        }
    });
    ASSERT_TRUE(w && r);
    EXPECT_EQ(countOf(w), 1u);
    EXPECT_EQ(tuzFutureWait(r), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(r), XFUTURE_CANCELLED);
    tuzFutureRelease(w);
    tuzFutureRelease(r);
    close(f);
}

// A small read of cached pages is answered at once, on the file's own
// worker and on any other thread: its future is settled when the call
// returns, with the bytes and end of file the port would give. Past the
// size bound, reads take the post and the port as before, with the same
// bytes; whichever way, what the read left of the block carries the heap's
// new fill. The file still closes after all of them.
TEST_F(Fixture, CachedSmallReadsSettleBeforeTheCallReturns)
{
    std::string path = dir.file("warm.bin");
    std::string bytes = writeRandom(path, 300000, 3);
    EXPECT_EQ(readFile(path).size(), bytes.size()); // in the page cache now
    xnetfile *f = create(path, XFILE_READ);
    ASSERT_NE(f, nullptr);
    struct Case {
        int64_t Offset;
        size_t Size;
        size_t Expect;
        bool Direct;
    } cases[] = {{0, 65536, 65536, true},      {1, 4096, 4096, true},       {299000, 4096, 1000, true},
                 {300000, 10, 0, true},        {0, 256 << 10, 256 << 10, true}, {0, 300000, 300000, false}};
    for (const Case &c : cases) {
        auto newFillPast = [&c](xfuture *f) {
            auto *b = static_cast<xbuffer *>(tuzFutureValue(f));
            ASSERT_GE(b->Capacity, c.Size);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data) + c.Expect, c.Size - c.Expect),
                      std::string(c.Size - c.Expect, '\xCD'))
                << c.Offset << "+" << c.Size;
        };
        xfuture *r = nullptr;
        xfuturestate atReturn = XFUTURE_PENDING;
        runOn(engine, 1, [&](xnetworker *) {
            r = tuzNetFileReadFuture(f, c.Offset, c.Size, nullptr);
            if (r)
                atReturn = tuzFutureState(r);
        });
        ASSERT_NE(r, nullptr);
        if (c.Direct)
            EXPECT_EQ(atReturn, XFUTURE_RESOLVED) << c.Offset << "+" << c.Size;
        else
            EXPECT_EQ(atReturn, XFUTURE_PENDING) << c.Offset << "+" << c.Size; // settles on a later turn
        EXPECT_EQ(bytesOf(r), bytes.substr((size_t)c.Offset, c.Expect)) << c.Offset << "+" << c.Size;
        newFillPast(r);
        tuzFutureRelease(r);
        xfuture *other = tuzNetFileReadFuture(f, c.Offset, c.Size, nullptr);
        ASSERT_NE(other, nullptr);
        if (c.Direct) {
            EXPECT_EQ(tuzFutureState(other), XFUTURE_RESOLVED) << c.Offset << "+" << c.Size;
        }
        EXPECT_EQ(bytesOf(other), bytes.substr((size_t)c.Offset, c.Expect)) << c.Offset << "+" << c.Size;
        newFillPast(other);
        tuzFutureRelease(other);
    }
    close(f);
}

// Close while reads are in flight: each read ends cancelled or with its
// bytes (whichever the port saw first), then the close resolves; cancels
// racing completions settle every future once.
TEST_F(Fixture, CloseAndCancelRaceReadsInFlight)
{
    std::string path = dir.file("big.bin");
    writeFile(path, std::string(1 << 20, 'q'));
    for (int round = 0; round < 20; round++) {
        xnetfile *f = create(path, XFILE_READ);
        ASSERT_NE(f, nullptr);
        // Odd reads are past the size a cached read is answered in at once.
        std::vector<xfuture *> reads;
        for (int i = 0; i < 16; i++)
            reads.push_back(tuzNetFileReadFuture(f, i * 4096, i % 2 ? 300000 : 65536, nullptr));
        tuzFutureCancel(reads[round % 16]);
        xfuture *c = tuzNetFileCloseFuture(f);
        ASSERT_NE(c, nullptr);
        for (size_t i = 0; i < reads.size(); i++) {
            xfuture *r = reads[i];
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(tuzFutureWait(r), XWAIT_OK);
            xfuturestate s = tuzFutureState(r);
            if (s == XFUTURE_RESOLVED)
                EXPECT_EQ(static_cast<xbuffer *>(tuzFutureValue(r))->Size, i % 2 ? 300000u : 65536u);
            else
                EXPECT_EQ(s, XFUTURE_CANCELLED);
            tuzFutureRelease(r);
        }
        ASSERT_EQ(tuzFutureWait(c), XWAIT_OK);
        EXPECT_EQ(tuzFutureState(c), XFUTURE_RESOLVED);
        tuzFutureRelease(c);
        tuzNetFileDestroy(f);
    }
}

// A read answered partly from the page cache finishes on the blocking path
// from where the cached part stopped: every byte lands at its own place,
// whichever part of the file the kernel still holds.
TEST_F(Fixture, ReadsSpanningCachedAndEvictedPagesKeepTheirBytes)
{
    std::string path = dir.file("split.bin");
    std::string bytes = writeRandom(path, 1 << 20, 7);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0); // clean pages can be evicted
    xnetfile *f = create(path, XFILE_READ);
    ASSERT_NE(f, nullptr);
    struct Case {
        off_t EvictFrom, EvictSize; // dropped from the cache before the read
        int64_t Offset;
        size_t Size;
    } cases[] = {
        {0, 0, 100, 300000},           // all cached
        {1 << 19, 1 << 19, 0, 1 << 20}, // cached head, evicted tail
        {0, 1 << 20, 12345, 200000},    // nothing cached
        {4096, 8192, 0, 65536},         // a hole in the middle
        {0, 1 << 20, 1000000, 100000},  // evicted and running past the end
    };
    for (const Case &c : cases) {
        std::vector<char> warm(1 << 20);
        ASSERT_EQ(::pread(fd, warm.data(), warm.size(), 0), (ssize_t)warm.size());
        if (c.EvictSize)
            ::posix_fadvise(fd, c.EvictFrom, c.EvictSize, POSIX_FADV_DONTNEED);
        xfuture *r = tuzNetFileReadFuture(f, c.Offset, c.Size, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(bytesOf(r), bytes.substr((size_t)c.Offset, c.Size)) << c.Offset << "+" << c.Size;
        tuzFutureRelease(r);
    }
    ::close(fd);
    close(f);
}

// A read from another thread that finds its pages gone takes the worker's
// blocking path, and so do that thread's next reads of the file for a while,
// though the pages are back: under memory pressure each of them would
// otherwise pay a failed try first. Reads settle at once again later, and
// every read carries its bytes.
TEST_F(Fixture, AMissSendsTheNextReadsThroughTheWorker)
{
    std::string path = dir.file("cold.bin");
    std::string bytes = writeRandom(path, 1 << 20, 11);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0); // clean pages can be evicted
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char probe; // at the end: a failed try may start reading ahead from where it looked
    iovec v = {&probe, 1};
    if (::preadv2(fd, &v, 1, (off_t)bytes.size() - 1, RWF_NOWAIT) >= 0) {
        ::close(fd);
        GTEST_SKIP() << "the file system keeps the pages cached";
    }
    xnetfile *f = create(path, XFILE_READ);
    ASSERT_NE(f, nullptr);
    // The worker is held in a task while the read is asked for, so a read
    // it has to carry is still pending when the call returns.
    auto read = [&](int64_t offset, xfuturestate *atReturn) {
        struct Hold {
            std::latch held{1}, release{1};
        };
        auto *hold = new Hold; // the task frees it: it wakes after this call may have returned
        ASSERT_TRUE(tuzNetEnginePost(
            engine, 1,
            [](xnetworker *, ptr d) {
                auto *h = static_cast<Hold *>(d);
                h->held.count_down();
                h->release.wait();
                delete h;
            },
            hold));
        hold->held.wait();
        xfuture *r = tuzNetFileReadFuture(f, offset, 4096, nullptr);
        *atReturn = r ? tuzFutureState(r) : XFUTURE_CANCELLED;
        hold->release.count_down();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(bytesOf(r), bytes.substr((size_t)offset, 4096)) << offset;
        tuzFutureRelease(r);
    };
    xfuturestate state;
    read(0, &state);
    EXPECT_EQ(state, XFUTURE_PENDING); // missed: the worker read it
    std::vector<char> warm(bytes.size());
    ASSERT_EQ(::pread(fd, warm.data(), warm.size(), 0), (ssize_t)warm.size());
    read(4096, &state);
    EXPECT_EQ(state, XFUTURE_PENDING); // cached, but right after a miss
    int after = 0;
    for (state = XFUTURE_PENDING; state == XFUTURE_PENDING && after < 1000; after++)
        read((int64_t)(after % 256) * 4096, &state);
    EXPECT_EQ(state, XFUTURE_RESOLVED) << "after " << after << " reads";
    ::close(fd);
    close(f);
}

TEST_F(Fixture, RawCallsCheckWorkerAccessAndRange)
{
    std::string path = dir.file("raw.bin");
    writeFile(path, "raw bytes here");
    xfile *async = tuzNetFileOpen(path.c_str(), nullptr);
    xfileoptions plainOptions = options(XFILE_READ);
    xfile *plainFile = tuzFileOpen(path.c_str(), &plainOptions);
    ASSERT_TRUE(async && plainFile);
    EXPECT_TRUE(tuzFileFlags(async) & XFILE_ASYNC);
    char buf[64];
    xnetcompletion none = {};
    struct Done {
        std::latch Latch{1};
        xnetportevent Event;
    } done;
    xnetcompletion completion;
    tuzNetCompletionInit(
        &completion,
        [](xnetworker *, xnetportevent *event, ptr d) {
            auto *x = static_cast<Done *>(d);
            x->Event = *event;
            x->Latch.count_down();
        },
        &done);

    xnetworker *w0 = tuzNetEngineWorker(engine, 0);
    EXPECT_EQ(tuzNetFileRead(w0, async, 0, buf, 4, &completion), 0u); // not on the worker
    expectError(XERR_STATE);
    EXPECT_FALSE(tuzNetFileCancel(w0, 1));
    expectError(XERR_STATE);
    EXPECT_FALSE(tuzNetFileCancel(nullptr, 1));
    expectError(XERR_ARGUMENT);
    runOn(engine, 0, [&](xnetworker *w) {
        EXPECT_EQ(tuzNetFileRead(w, async, 0, buf, 4, &none), 0u);
        expectError(XERR_ARGUMENT);
        EXPECT_EQ(tuzNetFileRead(w, plainFile, 0, buf, 4, &completion), 0u);
        expectError(XERR_STATE);
        EXPECT_EQ(tuzNetFileWrite(w, async, 0, buf, 4, &completion), 0u); // read-only
        expectError(XERR_STATE);
        EXPECT_EQ(tuzNetFileRead(w, async, 0, buf, 0, &completion), 0u);
        expectError(XERR_ARGUMENT);
        EXPECT_EQ(tuzNetFileRead(w, async, 0, buf, 2147483648u, &completion), 0u);
        expectError(XERR_RANGE, "native file operation range is too large");
        EXPECT_EQ(tuzNetFileRead(w, async, -1, buf, 4, &completion), 0u);
        expectError(XERR_RANGE, "native file operation range is too large");
        EXPECT_NE(tuzNetFileRead(w, async, 4, buf, sizeof buf, &completion), 0u);
    });
    done.Latch.wait();
    EXPECT_EQ(done.Event.Result, XNET_RESULT_OK);
    EXPECT_EQ(done.Event.Bytes, 10u);
    EXPECT_EQ(std::string(buf, 10), "bytes here");
    EXPECT_TRUE(tuzClose(async));
    EXPECT_TRUE(tuzClose(plainFile));
}

TEST(NetFileSelect, CreateRefusesBeforeTouchingTheFile)
{
    TempDir dir;
    xnetengine *e = startEngine(1, XNET_PORT_SELECT);
    std::string path = dir.file("never.bin");
    xfileoptions o = options(XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE);
    EXPECT_EQ(tuzNetFileCreate(e, 0, path.c_str(), &o), nullptr);
    expectError(XERR_UNSUPPORTED, "selected network worker has no native file I/O capability");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(tuzNetFileCreate(nullptr, 0, path.c_str(), &o), nullptr);
    expectError(XERR_ARGUMENT);
    EXPECT_TRUE(tuzNetEngineStop(e));
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

// Write futures at random offsets; python3 hashes the file independently.
TEST_F(Fixture, RandomWritesMatchPythonDigest)
{
    std::string path = dir.file("random.bin");
    xnetfile *f = create(path, XFILE_WRITE | XFILE_CREATE | XFILE_READ);
    ASSERT_NE(f, nullptr);
    std::mt19937_64 rng(33);
    std::string expect(1 << 20, '\0');
    std::vector<xfuture *> writes;
    for (int i = 0; i < 64; i++) {
        size_t size = 1 + rng() % 20000;
        size_t offset = rng() % (expect.size() - size);
        std::string chunk(size, '\0');
        for (char &ch : chunk)
            ch = static_cast<char>(rng());
        // Later writes may overlap earlier ones: wait for each in turn.
        xfuture *w = tuzNetFileWriteFuture(f, (int64_t)offset, xbytesview{(const uint8_t *)chunk.data(), size}, nullptr);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(countOf(w), size);
        tuzFutureRelease(w);
        expect.replace(offset, size, chunk);
    }
    xfuture *tail = tuzNetFileWriteFuture(f, (int64_t)expect.size() - 1, xbytesview{(const uint8_t *)"\0", 1}, nullptr);
    EXPECT_EQ(countOf(tail), 1u);
    tuzFutureRelease(tail);
    xfuture *back = tuzNetFileReadFuture(f, 0, expect.size(), nullptr);
    EXPECT_EQ(bytesOf(back) == expect, true);
    tuzFutureRelease(back);
    close(f);

    std::string expectPath = dir.file("expect.bin");
    writeFile(expectPath, expect);
    std::string cmd = "python3 -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()"
                      " == hashlib.sha256(open(sys.argv[2],'rb').read()).hexdigest())\" " +
                      path + " " + expectPath;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[16] = {};
    ASSERT_NE(fgets(out, sizeof out, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(out, "True\n");
}

}  // namespace
