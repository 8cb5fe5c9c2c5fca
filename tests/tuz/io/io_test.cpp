// Readers and writers: the end-of-file latch, the limit probe whose byte stays
// pending (and the positions around it), bounded copies, reading everything,
// callbacks that break their contract, the memory, buffer, discard and file
// adapters, and the argument rules shared by every operation.
#include <tuz/buffer.h>
#include <tuz/file.h>
#include <tuz/io.h>
#include <tuz/memory.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

xbytesview view(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
std::string text(const xbuffer *b) { return std::string(reinterpret_cast<const char *>(b->Data), b->Size); }

void expectIo(xerrkind kind, xioerror code, cstr operation, cstr message)
{
    expectError({kind, "tuz.io", code, operation, message});
}

class IoTest : public ::testing::Test {
protected:
    void SetUp() override { tuzClearError(); }
    void TearDown() override
    {
        EXPECT_EQ(tuzGetError(), nullptr) << tuzErrorMessage(tuzGetError());
        tuzClearError();
    }
};

// Reads everything left, in requests of at most `chunk` bytes.
std::string drain(xreader *r, size_t chunk = 7)
{
    std::string out;
    std::vector<char> buf(chunk);
    size_t n;
    while (tuzReaderRead(r, buf.data(), chunk, &n) && n)
        out.append(buf.data(), n);
    return out;
}

TEST_F(IoTest, MemoryReaderLatchesEndOfFileUntilASeek)
{
    const std::string data = "0123456789";
    xreader *r = tuzReaderFromMemory(view(data));
    ASSERT_NE(r, nullptr);
    char buf[4];
    std::vector<size_t> counts;
    for (int i = 0; i < 5; i++) {
        size_t n = 99;
        ASSERT_TRUE(tuzReaderRead(r, buf, sizeof buf, &n));
        counts.push_back(n);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2, 0, 0}));
    EXPECT_TRUE(tuzReaderEOF(r));

    // The latch holds even if the source would have more again.
    uint64_t pos = 0;
    ASSERT_TRUE(tuzReaderSeek(r, -3, XSEEK_END, &pos));
    EXPECT_EQ(pos, 7u);
    EXPECT_FALSE(tuzReaderEOF(r));
    EXPECT_EQ(drain(r), "789");

    // Seeks stay within [0, size].
    EXPECT_FALSE(tuzReaderSeek(r, 11, XSEEK_START, &pos));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_FALSE(tuzReaderSeek(r, -1, XSEEK_START, &pos));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    ASSERT_TRUE(tuzReaderSeek(r, 0, XSEEK_START, &pos));
    uint64_t size = 0;
    ASSERT_TRUE(tuzReaderSize(r, &size));
    EXPECT_EQ(size, 10u);
    ASSERT_TRUE(tuzReaderDestroy(r));
}

struct CopyCase {
    const char *name;
    bool (*copy)(xreader *, xwriter *, uint64_t, uint64_t *);
    uint64_t bound;
    bool ok;
    uint64_t copied;
    std::string rest;  // what the reader still gives afterwards
    const char *message;
};

TEST_F(IoTest, BoundedCopiesOverElevenBytes)
{
    const std::string data = "abcdefghijk";
    const CopyCase cases[] = {
        {"limit hit", tuzReaderCopyLimit, 10, false, 10, "k", "reader exceeds the configured limit"},
        {"limit exact", tuzReaderCopyLimit, 11, true, 11, "", nullptr},
        {"limit zero", tuzReaderCopyLimit, 0, false, 0, "abcdefghijk", "reader exceeds the configured limit"},
        {"up to", tuzReaderCopyUpTo, 10, true, 10, "k", nullptr},
        {"up to beyond", tuzReaderCopyUpTo, 20, true, 11, "", nullptr},
        {"exact", tuzReaderCopyN, 11, true, 11, "", nullptr},
        {"exact short", tuzReaderCopyN, 12, false, 11, "", "reader reached EOF before the requested copy size"},
        {"exact none", tuzReaderCopyN, 0, true, 0, "abcdefghijk", nullptr},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        xreader *r = tuzReaderFromMemory(view(data));
        xbuffer *out = tuzBufferCreate();
        xwriter *w = tuzWriterFromBuffer(out);
        uint64_t copied = 99;
        EXPECT_EQ(c.copy(r, w, c.bound, &copied), c.ok);
        EXPECT_EQ(copied, c.copied);
        if (!c.ok) {
            bool limit = c.copy == tuzReaderCopyLimit;
            expectIo(limit ? XERR_RANGE : XERR_IO, limit ? XIO_ERROR_LIMIT : XIO_ERROR_EOF,
                     limit ? "copy-limit" : "copy-n", c.message);
        }
        EXPECT_EQ(text(out), data.substr(0, c.copied));
        uint64_t pos = 99;
        ASSERT_TRUE(tuzReaderTell(r, &pos));
        EXPECT_EQ(pos, c.copied);  // a probed byte is still the reader's
        EXPECT_EQ(drain(r), c.rest);
        EXPECT_TRUE(tuzWriterDestroy(w));
        EXPECT_TRUE(tuzReaderDestroy(r));
        tuzBufferDestroy(out);
    }
}

TEST_F(IoTest, CopyMovesLargeDataExactly)
{
    std::string data(100000, 0);
    std::mt19937 rng(7);
    for (char &c : data)
        c = char(rng());
    xreader *r = tuzReaderFromMemory(view(data));
    xbuffer *out = tuzBufferCreate();
    xwriter *w = tuzWriterFromBuffer(out);
    uint64_t copied = 0;
    ASSERT_TRUE(tuzReaderCopy(r, w, &copied));
    EXPECT_EQ(copied, data.size());
    EXPECT_TRUE(text(out) == data);
    tuzWriterDestroy(w);
    tuzReaderDestroy(r);
    tuzBufferDestroy(out);
}

TEST_F(IoTest, ReadAllUnderALimit)
{
    struct Case {
        size_t size, limit;
        bool ok;
    } cases[] = {{0, 0, true}, {1, 0, false}, {5, 5, true}, {6, 5, false}, {200000, 200000, true},
                 {200001, 200000, false}, {200000, SIZE_MAX, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " under " + std::to_string(c.limit));
        std::string data(c.size, 'x');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char('a' + i % 26);
        xreader *r = tuzReaderFromMemory(view(data));
        xbuffer *b = tuzReaderReadAll(r, c.limit);
        if (c.ok) {
            ASSERT_NE(b, nullptr);
            EXPECT_TRUE(text(b) == data);
            tuzBufferDestroy(b);
        } else {
            EXPECT_EQ(b, nullptr);
            expectIo(XERR_RANGE, XIO_ERROR_LIMIT, "read-all", "reader exceeds the configured limit");
            // The byte after the limit is the next one read.
            char next = 0;
            size_t n = 0;
            ASSERT_TRUE(tuzReaderRead(r, &next, 1, &n));
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(next, data[c.limit]);
        }
        tuzReaderDestroy(r);
    }
}

// A reader over a scripted source, to break the callback contract on purpose.
struct Scripted {
    std::string data;
    size_t pos = 0;
    size_t extra = 0;        // bytes claimed beyond the request
    bool fail = false;       // fail without an error
    bool failRaising = false;
    uint64_t tellAt = 0;
    int closes = 0;
    bool closeFails = false;
};

bool scriptedRead(ptr c, void *buf, size_t size, size_t *read)
{
    auto *s = static_cast<Scripted *>(c);
    if (s->failRaising) {
        tuzSetErrorInfo(XERR_PERMISSION, "test.source", 42, "source refused");
        return false;
    }
    if (s->fail)
        return false;
    size_t n = std::min(size, s->data.size() - s->pos);
    memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    *read = n + s->extra;
    return true;
}

bool scriptedTell(ptr c, uint64_t *p)
{
    *p = static_cast<Scripted *>(c)->tellAt;
    return true;
}

bool scriptedSeek(ptr c, int64_t offset, xseek origin, uint64_t *p)
{
    auto *s = static_cast<Scripted *>(c);
    int64_t base = origin == XSEEK_START ? 0 : origin == XSEEK_CURRENT ? int64_t(s->pos) : int64_t(s->data.size());
    s->pos = size_t(base + offset);
    *p = s->pos;
    return true;
}

bool scriptedClose(ptr c)
{
    auto *s = static_cast<Scripted *>(c);
    s->closes++;
    return !s->closeFails;
}

TEST_F(IoTest, ReaderCallbackContract)
{
    const xreaderops ops = {scriptedRead, scriptedSeek, scriptedTell, nullptr, scriptedClose};
    char buf[8];
    size_t n = 99;

    Scripted greedy{"abcdef"};
    greedy.extra = 1;
    xreader *r = tuzReaderCreate(&ops, &greedy);
    EXPECT_FALSE(tuzReaderRead(r, buf, 2, &n));
    expectIo(XERR_INTERNAL, XIO_ERROR_CALLBACK, "read", "reader callback returned more bytes than requested");
    EXPECT_EQ(n, 0u);

    // A failure without an error gets the substitute; one with an error keeps
    // it; success leaves the caller's earlier error alone.
    greedy.extra = 0;
    greedy.fail = true;
    EXPECT_FALSE(tuzReaderReadFull(r, buf, 2, &n));
    expectIo(XERR_IO, XIO_ERROR_READ, "read", "reader callback failed");
    greedy.fail = false;
    greedy.failRaising = true;
    EXPECT_FALSE(tuzReaderRead(r, buf, 2, &n));
    expectError({XERR_PERMISSION, "test.source", 42, nullptr, "source refused"});
    greedy.failRaising = false;
    tuzSetErrorInfo(XERR_VALUE, "test.caller", 7, "earlier");
    EXPECT_TRUE(tuzReaderRead(r, buf, 2, &n));
    EXPECT_EQ(n, 2u);
    expectError({XERR_VALUE, "test.caller", 7, nullptr, "earlier"});

    EXPECT_FALSE(tuzReaderReadFull(r, buf, 3, &n));
    expectIo(XERR_IO, XIO_ERROR_EOF, "read-full", "reader reached EOF before filling the output");
    EXPECT_EQ(n, 2u);

    EXPECT_FALSE(tuzReaderSize(r, nullptr));
    expectIo(XERR_UNSUPPORTED, XIO_ERROR_SIZE, "size", "reader does not support size queries");
    EXPECT_TRUE(tuzReaderCanSeek(r));
    EXPECT_FALSE(tuzReaderCanSize(r));

    // Close runs once; its failure is reported and the reader still freed.
    greedy.closeFails = true;
    EXPECT_FALSE(tuzReaderDestroy(r));
    expectIo(XERR_IO, XIO_ERROR_CLOSE, "close", "reader close failed");
    EXPECT_EQ(greedy.closes, 1);
}

TEST_F(IoTest, PendingByteShiftsPositions)
{
    const xreaderops ops = {scriptedRead, scriptedSeek, scriptedTell, nullptr, nullptr};
    Scripted s{"xy"};
    xreader *r = tuzReaderCreate(&ops, &s);
    xbuffer *b = tuzReaderReadAll(r, 0);
    EXPECT_EQ(b, nullptr);
    expectIo(XERR_RANGE, XIO_ERROR_LIMIT, "read-all", "reader exceeds the configured limit");

    // The source says 0 although a byte is pending: that cannot be a position.
    s.tellAt = 0;
    uint64_t pos = 99;
    EXPECT_FALSE(tuzReaderTell(r, &pos));
    expectIo(XERR_INTERNAL, XIO_ERROR_TELL, "tell", "reader position precedes pending byte");
    EXPECT_EQ(pos, 99u);
    EXPECT_FALSE(tuzReaderSeek(r, INT64_MIN, XSEEK_CURRENT, &pos));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});

    // Seeking from the current place starts at the logical position (0), not
    // at the source's (1), and drops the pending byte.
    ASSERT_TRUE(tuzReaderSeek(r, 1, XSEEK_CURRENT, &pos));
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(drain(r), "y");
    tuzReaderDestroy(r);
}

struct Sink {
    size_t accept;             // bytes taken per call; SIZE_MAX: claims one more than asked
    bool fail = false;         // fails without an error
    bool failLater = false;    // fails once something was taken
    std::string got = {};
};

bool sinkWrite(ptr c, const void *data, size_t size, size_t *written)
{
    auto *s = static_cast<Sink *>(c);
    if (s->fail || (s->failLater && !s->got.empty()))
        return false;
    if (s->accept == SIZE_MAX) {
        *written = size + 1;
        return true;
    }
    size_t n = std::min(size, s->accept);
    s->got.append(static_cast<const char *>(data), n);
    *written = n;
    return true;
}

TEST_F(IoTest, WriterCallbackContract)
{
    const xwriterops ops = {sinkWrite, nullptr, nullptr, nullptr, nullptr, nullptr};
    struct Case {
        size_t accept;
        bool fail;
        xerrkind kind;
        xioerror code;
        cstr message;
        size_t written;
    } cases[] = {
        {0, false, XERR_IO, XIO_ERROR_NO_PROGRESS, "writer callback made no progress", 0},
        {SIZE_MAX, false, XERR_INTERNAL, XIO_ERROR_CALLBACK, "writer callback consumed more bytes than requested", 0},
        {3, true, XERR_IO, XIO_ERROR_WRITE, "writer callback failed", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Sink s{c.accept, c.fail};
        xwriter *w = tuzWriterCreate(&ops, &s);
        size_t n = 99;
        EXPECT_FALSE(tuzWriterWriteFull(w, "hello", 5, &n));
        expectIo(c.kind, c.code, "write", c.message);
        EXPECT_EQ(n, c.written);
        EXPECT_TRUE(tuzWriterDestroy(w));
    }

    // Short writes are repeated until done; a zero-length write calls nothing.
    Sink s{2};
    xwriter *w = tuzWriterCreate(&ops, &s);
    size_t n = 0;
    ASSERT_TRUE(tuzWriterWriteFull(w, "hello", 5, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(s.got, "hello");
    s.fail = true;
    EXPECT_TRUE(tuzWriterWrite(w, nullptr, 0, &n));
    EXPECT_TRUE(tuzWriterFlush(w));  // no Flush callback: nothing to do
    uint64_t pos;
    const struct {
        bool (*call)(xwriter *, uint64_t *);
        xioerror code;
        cstr operation, message;
    } unsupported[] = {
        {tuzWriterTell, XIO_ERROR_TELL, "tell", "writer does not support position queries"},
        {tuzWriterSize, XIO_ERROR_SIZE, "size", "writer does not support size queries"},
    };
    for (const auto &u : unsupported) {
        EXPECT_FALSE(u.call(w, &pos));
        expectIo(XERR_UNSUPPORTED, u.code, u.operation, u.message);
    }
    EXPECT_FALSE(tuzWriterSeek(w, 0, XSEEK_START, &pos));
    expectIo(XERR_UNSUPPORTED, XIO_ERROR_SEEK, "seek", "writer does not support seeking");
    EXPECT_TRUE(tuzWriterDestroy(w));

    // A copy counts what a failing writer did take.
    Sink partial{4};
    partial.failLater = true;
    w = tuzWriterCreate(&ops, &partial);
    const std::string data = "0123456789";
    xreader *r = tuzReaderFromMemory(view(data));
    uint64_t copied = 0;
    EXPECT_FALSE(tuzReaderCopy(r, w, &copied));
    expectIo(XERR_IO, XIO_ERROR_WRITE, "write", "writer callback failed");
    EXPECT_EQ(copied, 4u);
    tuzWriterDestroy(w);
    tuzReaderDestroy(r);
}

TEST_F(IoTest, MemoryWriterFillsGapsAndStopsAtCapacity)
{
    uint8_t mem[8];
    memset(mem, 0xEE, sizeof mem);
    xwriter *w = tuzWriterFromMemory(mem, sizeof mem);
    uint64_t pos = 0, size = 0;
    ASSERT_TRUE(tuzWriterSeek(w, 4, XSEEK_START, &pos));
    size_t n = 0;
    ASSERT_TRUE(tuzWriterWrite(w, "ab", 2, &n));
    ASSERT_TRUE(tuzWriterSize(w, &size));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mem), 6), std::string("\0\0\0\0ab", 6));
    ASSERT_TRUE(tuzWriterWrite(w, "cdef", 4, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(tuzWriterWrite(w, "g", 1, &n));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_EQ(mem[7], 'd');

    // END is the logical size; positions stay within the capacity.
    ASSERT_TRUE(tuzWriterSeek(w, 2, XSEEK_START, nullptr));
    ASSERT_TRUE(tuzWriterWrite(w, "Z", 1, &n));
    ASSERT_TRUE(tuzWriterSeek(w, -1, XSEEK_END, &pos));
    EXPECT_EQ(pos, 7u);
    EXPECT_FALSE(tuzWriterSeek(w, 9, XSEEK_START, &pos));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    ASSERT_TRUE(tuzWriterTell(w, &pos));
    EXPECT_EQ(pos, 7u);
    tuzWriterDestroy(w);
}

TEST_F(IoTest, BufferAdapters)
{
    xbuffer *b = tuzBufferFrom(view("head"));
    xwriter *w = tuzWriterFromBuffer(b);
    uint64_t pos = 0;
    ASSERT_TRUE(tuzWriterTell(w, &pos));
    EXPECT_EQ(pos, 4u);  // appends after what is there
    ASSERT_TRUE(tuzWriterWriteFull(w, "+tail", 5, nullptr));
    ASSERT_TRUE(tuzWriterSeek(w, 2, XSEEK_END, &pos));
    ASSERT_TRUE(tuzWriterWriteFull(w, "!", 1, nullptr));
    EXPECT_EQ(text(b), std::string("head+tail\0\0!", 12));
    EXPECT_FALSE(tuzWriterSeek(w, -13, XSEEK_END, &pos));
    expectError({XERR_RANGE, "tuz.memory", 1, "size", "memory size overflow"});
    tuzWriterDestroy(w);

    // A borrowed buffer that shrinks under its reader.
    xreader *r = tuzReaderFromBuffer(b);
    char buf[10];
    size_t n;
    ASSERT_TRUE(tuzReaderRead(r, buf, 10, &n));
    ASSERT_TRUE(tuzBufferResize(b, 4));
    EXPECT_FALSE(tuzReaderRead(r, buf, 1, &n));
    expectIo(XERR_STATE, XIO_ERROR_READ, "read-buffer", "borrowed buffer changed while a reader was active");
    // A record that breaks its own rules is refused on every call.
    size_t saved = b->Size;
    b->Size = b->Capacity + 1;
    EXPECT_FALSE(tuzReaderRead(r, buf, 1, &n));
    expectArgument();
    b->Size = saved;
    ASSERT_TRUE(tuzReaderSeek(r, 1, XSEEK_START, nullptr));
    EXPECT_EQ(drain(r), "ead");
    tuzReaderDestroy(r);

    // Taken buffers go with their reader (the leak check sees it) and the slot empties.
    r = tuzReaderTakeBuffer(&b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(drain(r), "head");
    EXPECT_TRUE(tuzReaderDestroy(r));
}

TEST_F(IoTest, DiscardCounts)
{
    xwriter *w = tuzWriterDiscard();
    std::string big(40000, 'q');
    xreader *r = tuzReaderFromMemory(view(big));
    ASSERT_TRUE(tuzReaderCopy(r, w, nullptr));
    ASSERT_TRUE(tuzWriterWriteFull(w, "abc", 3, nullptr));
    uint64_t tell = 0, size = 0;
    ASSERT_TRUE(tuzWriterTell(w, &tell));
    ASSERT_TRUE(tuzWriterSize(w, &size));
    EXPECT_EQ(tell, 40003u);
    EXPECT_EQ(size, 40003u);
    EXPECT_FALSE(tuzWriterCanSeek(w));
    tuzReaderDestroy(r);
    tuzWriterDestroy(w);
}

TEST_F(IoTest, FileAdapters)
{
    TempDir dir("tuz_io");
    std::string src = (dir.path / "src").string(), dst = (dir.path / "dst").string();
    std::string data(300001, 0);
    std::mt19937 rng(11);
    for (char &c : data)
        c = char(rng());
    {
        std::ofstream(src, std::ios::binary) << data;
    }
    xreader *r = tuzReaderOpen(src.c_str());
    xwriter *w = tuzWriterOpen(dst.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(tuzReaderCanSeek(r) && tuzReaderCanSize(r));
    uint64_t size = 0, copied = 0;
    ASSERT_TRUE(tuzReaderSize(r, &size));
    EXPECT_EQ(size, data.size());
    ASSERT_TRUE(tuzReaderCopy(r, w, &copied));
    EXPECT_EQ(copied, data.size());
    EXPECT_TRUE(tuzWriterFlush(w));
    EXPECT_TRUE(tuzWriterDestroy(w));
    EXPECT_TRUE(slurp(dst) == data);

    // Append keeps what is there; open truncates.
    w = tuzWriterOpenAppend(dst.c_str());
    ASSERT_TRUE(tuzReaderSeek(r, -5, XSEEK_END, nullptr));
    ASSERT_TRUE(tuzReaderCopy(r, w, &copied));
    EXPECT_EQ(copied, 5u);
    tuzWriterDestroy(w);
    EXPECT_TRUE(slurp(dst) == data + data.substr(data.size() - 5));
    tuzWriterDestroy(tuzWriterOpen(dst.c_str()));
    EXPECT_EQ(slurp(dst), "");
    EXPECT_TRUE(tuzReaderDestroy(r));

    // A file must be open for the direction of its adapter; Take empties the slot.
    xfile *f = tuzOpen(dst.c_str(), XFILE_WRITE);
    EXPECT_EQ(tuzReaderFromFile(f), nullptr);
    expectIo(XERR_STATE, XIO_ERROR_READ, "reader-file", "file was not opened for reading");
    w = tuzWriterTakeFile(&f);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(f, nullptr);
    ASSERT_TRUE(tuzWriterWriteFull(w, "x", 1, nullptr));
    EXPECT_TRUE(tuzWriterDestroy(w));
    f = tuzOpen(dst.c_str(), XFILE_READ);
    EXPECT_EQ(tuzWriterFromFile(f), nullptr);
    expectIo(XERR_STATE, XIO_ERROR_WRITE, "writer-file", "file was not opened for writing");
    r = tuzReaderFromFile(f);
    EXPECT_EQ(drain(r), "x");
    tuzReaderDestroy(r);
    EXPECT_TRUE(tuzClose(f));  // borrowed: still open

    EXPECT_EQ(tuzReaderOpen((dir.path / "missing").c_str()), nullptr);
    expectError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_OPEN, nullptr});
}

TEST_F(IoTest, ArgumentRules)
{
    const std::string data = "abcdef";
    xreader *r = tuzReaderFromMemory(view(data));
    xwriter *w = tuzWriterDiscard();
    char buf[8];
    size_t n = 5;
    uint64_t pos;
    const std::vector<std::pair<const char *, std::function<bool()>>> refused = {
        {"null reader", [&] { return tuzReaderRead(nullptr, buf, 1, &n); }},
        {"null buffer", [&] { return tuzReaderRead(r, nullptr, 1, &n); }},
        {"wrapping buffer", [&] { return tuzReaderRead(r, reinterpret_cast<void *>(~uintptr_t(0) - 2), 8, &n); }},
        {"count in buffer", [&] { return tuzReaderRead(r, buf, 8, reinterpret_cast<size_t *>(buf)); }},
        {"count in reader", [&] { return tuzReaderReadFull(r, buf, 1, reinterpret_cast<size_t *>(r)); }},
        {"buffer in reader", [&] { return tuzReaderRead(r, r, 1, &n); }},
        {"origin", [&] { return tuzReaderSeek(r, 0, xseek(3), &pos); }},
        {"position in reader", [&] { return tuzReaderTell(r, reinterpret_cast<uint64_t *>(r)); }},
        {"null writer", [&] { return tuzWriterWrite(nullptr, buf, 1, &n); }},
        {"null data", [&] { return tuzWriterWriteFull(w, nullptr, 1, &n); }},
        {"count in writer", [&] { return tuzWriterWrite(w, buf, 1, reinterpret_cast<size_t *>(w)); }},
        {"writer origin", [&] { return tuzWriterSeek(w, 0, xseek(-1), &pos); }},
        {"copy count in writer", [&] { return tuzReaderCopy(r, w, reinterpret_cast<uint64_t *>(w)); }},
        {"copy without writer", [&] { return tuzReaderCopyN(r, nullptr, 1, nullptr); }},
        {"null ops", [&] { return tuzReaderCreate(nullptr, nullptr) != nullptr; }},
        {"no read", [&] {
             xreaderops ops = {};
             return tuzReaderCreate(&ops, nullptr) != nullptr;
         }},
        {"memory null", [&] { return tuzWriterFromMemory(nullptr, 4) != nullptr; }},
        {"take null slot", [&] { return tuzReaderTakeFile(nullptr) != nullptr; }},
        {"null destroy", [&] { return tuzWriterDestroy(nullptr); }},
    };
    for (const auto &[name, call] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call());
        expectArgument();
    }
    EXPECT_EQ(n, 0u);  // a count that may be written starts at 0 even when refused

    // A Take slot inside the object it holds.
    xbuffer *holder = tuzBufferCreate();
    holder->Data = reinterpret_cast<bytes>(holder);  // still a valid empty record
    EXPECT_EQ(tuzReaderTakeBuffer(reinterpret_cast<xbuffer **>(&holder->Data)), nullptr);
    expectArgument();
    holder->Data = nullptr;
    tuzBufferDestroy(holder);
    EXPECT_EQ(drain(r), data);  // nothing above consumed any byte
    tuzReaderDestroy(r);
    tuzWriterDestroy(w);
}

}  // namespace
