// The process capture: inline heads, spilling into the store, the byte
// bound, explicit destinations, snapshots, reads, and the collector's
// rules for what it may remove.
#include "tarn/exec/exec_fixture.h"

#include <tuz/json.h>

#include "tarn/tarn_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>

using namespace tarntest;

namespace {

struct Capture {
    tarn_process_output *p = nullptr;
    ~Capture() { tarnProcessOutputDestroy(p); }
};

tarn_process_output *create(xroot *root, uint64_t maxBytes = 0, const char *out = nullptr, const char *err = nullptr,
                            bool merge = false, tarn_error *error = nullptr)
{
    tarn_process_output_options o;
    tarnProcessOutputOptionsInit(&o);
    o.pDirectory = root;
    if (maxBytes)
        o.uMaxBytes = maxBytes;
    o.sStdoutPath = out;
    o.sStderrPath = err;
    o.bMergeStderr = merge;
    tarn_error local;
    return tarnProcessOutputCreate(&o, error ? error : &local);
}

struct Snapshot {
    xvalue *v;
    explicit Snapshot(tarn_process_output *c, bool text = true) : v(tarnProcessOutputSnapshot(c, text)) {}
    ~Snapshot() { tuzValueRelease(v); }
    const xvalue *stream(const char *name) const { return tuzValueObjectGet(v, xstrview{name, strlen(name)}); }
    static std::string str(const xvalue *o, const char *key)
    {
        xstrview s{};
        tuzValueGetString(tuzValueObjectGet(o, xstrview{key, strlen(key)}), &s);
        return std::string(s.Data ? s.Data : "", s.Size);
    }
    static uint64_t num(const xvalue *o, const char *key)
    {
        uint64_t n = 0;
        tarn::jsonGetUInt(o, key, &n);
        return n;
    }
    static bool flag(const xvalue *o, const char *key)
    {
        bool b = false;
        tuzValueGetBool(tuzValueObjectGet(o, xstrview{key, strlen(key)}), &b);
        return b;
    }
};

std::string bytesOf(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// A capture directory written by hand, as another process would leave it.
void fakeCapture(const fs::path &store, const std::string &name, const std::string &receipt, size_t logBytes,
                 const std::string &finished = "")
{
    fs::create_directories(store / name);
    writeAll(store / name / ".receipt.json", receipt);
    writeAll(store / name / ".active.lock", "");
    if (logBytes)
        writeAll(store / name / "stdout.log", std::string(logBytes, 'z'));
    if (!finished.empty())
        writeAll(store / name / ".finished.json", finished);
}

std::string receipt(uint64_t limit, uint64_t ended)
{
    return "{\"format\":1,\"limit\":" + std::to_string(limit) + ",\"ended_ms\":" + std::to_string(ended) + "}\n";
}

}  // namespace

TEST(ProcessOutput, SmallOutputStaysInline)
{
    ScratchRoot s;
    Capture c{create(s.root)};
    ASSERT_NE(c.p, nullptr);
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, "0123456789", 10));
    tarnProcessOutputFinish(c.p);
    tarnProcessOutputFinish(c.p);
    EXPECT_FALSE(tarnProcessOutputWrite(c.p, false, "x", 1));
    Snapshot snap(c.p);
    ASSERT_NE(snap.v, nullptr);
    std::string json = stringify(snap.v);
    EXPECT_EQ(pythonJsonError(json), "");
    EXPECT_EQ(json, "{\"stdout\":{\"bytes\":10,\"saved_bytes\":10,\"complete\":true,\"preview_omitted\":false,"
                    "\"path\":\"\",\"native_path\":\"\",\"text\":\"0123456789\"},"
                    "\"stderr\":{\"bytes\":0,\"saved_bytes\":0,\"complete\":true,\"preview_omitted\":false,"
                    "\"path\":\"\",\"native_path\":\"\",\"text\":\"\"},"
                    "\"output_complete\":true,\"stderr_merged\":false,\"output_error\":\"\",\"output_system_code\":0}");
    EXPECT_FALSE(fs::exists(s.dir / "process"));
}

TEST(ProcessOutput, SpillWritesHeadThenRestAndPreviewsBothEnds)
{
    ScratchRoot s;
    Capture c{create(s.root)};
    ASSERT_NE(c.p, nullptr);
    std::string data = bytesOf(5000);
    // Several chunks: the first stay inline, the one that overflows opens the file.
    for (size_t at = 0; at < data.size(); at += 1000)
        ASSERT_TRUE(tarnProcessOutputWrite(c.p, false, data.data() + at, 1000));
    auto ids = s.captures();
    ASSERT_EQ(ids.size(), 1u);
    fs::path dir = s.dir / "process" / ids[0];
    EXPECT_EQ(ids[0].size(), 32u);
    EXPECT_EQ(ids[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(modeOf(s.dir / "process"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "stdout.log"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "stderr.log"));
    EXPECT_EQ(readAll(dir / ".receipt.json"), receipt(67108864, 0));
    EXPECT_EQ(pythonJsonError(readAll(dir / ".receipt.json")), "");
    EXPECT_FALSE(fs::exists(dir / ".finished.json"));

    // The active lock is held until the capture finishes.
    int fd = open((dir / ".active.lock").c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lk), -1);
    tarnProcessOutputFinish(c.p);
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
    close(fd);

    EXPECT_EQ(readAll(dir / "stdout.log"), data);
    std::string finished = readAll(dir / ".finished.json");
    EXPECT_EQ(finished.rfind("{\"format\":1,\"limit\":67108864,\"ended_ms\":", 0), 0u) << finished;
    EXPECT_EQ(pythonJsonError(finished), "");

    Snapshot snap(c.p);
    const xvalue *out = snap.stream("stdout");
    EXPECT_EQ(Snapshot::num(out, "bytes"), 5000u);
    EXPECT_EQ(Snapshot::num(out, "saved_bytes"), 5000u);
    EXPECT_TRUE(Snapshot::flag(out, "complete"));
    EXPECT_TRUE(Snapshot::flag(out, "preview_omitted"));
    EXPECT_EQ(Snapshot::str(out, "path"), "@results/process/" + ids[0] + "/stdout.log");
    EXPECT_EQ(Snapshot::str(out, "native_path"), (dir / "stdout.log").string());
    EXPECT_EQ(Snapshot::str(out, "text"), data.substr(0, 512) +
                                              "\n...[preview omitted; read file for full output]...\n" +
                                              data.substr(5000 - 512));
    EXPECT_EQ(pythonJsonError(stringify(snap.v)), "");

    // Reads come from the file after it was closed, clamped to what it holds.
    uint8_t *bytes = nullptr;
    size_t size = 0;
    uint64_t next = 0;
    bool dropped = true;
    ASSERT_TRUE(tarnProcessOutputRead(c.p, XPROCESS_STDOUT, 4990, 100, &bytes, &size, &next, &dropped));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), size), data.substr(4990));
    EXPECT_EQ(next, 5000u);
    EXPECT_FALSE(dropped);
    tuzFree(bytes);
    ASSERT_TRUE(tarnProcessOutputRead(c.p, XPROCESS_STDOUT, 9000, 100, &bytes, &size, &next, &dropped));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(next, 5000u);
    tuzFree(bytes);
}

TEST(ProcessOutput, ByteBoundCutsTheStream)
{
    ScratchRoot s;
    Capture c{create(s.root, 100)};
    ASSERT_NE(c.p, nullptr);
    std::string data = bytesOf(150);
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, data.data(), data.size()));
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, true, "late", 4));
    tarnProcessOutputFinish(c.p);
    Snapshot snap(c.p);
    const xvalue *out = snap.stream("stdout");
    EXPECT_EQ(Snapshot::num(out, "bytes"), 150u);
    EXPECT_EQ(Snapshot::num(out, "saved_bytes"), 100u);
    EXPECT_FALSE(Snapshot::flag(out, "complete"));
    EXPECT_EQ(Snapshot::str(out, "text"), data.substr(0, 100));
    const xvalue *err = snap.stream("stderr");
    EXPECT_EQ(Snapshot::num(err, "bytes"), 4u);
    EXPECT_EQ(Snapshot::num(err, "saved_bytes"), 0u);
    EXPECT_FALSE(Snapshot::flag(snap.v, "output_complete"));
    EXPECT_EQ(Snapshot::str(snap.v, "output_error"), "output_limit");

    uint8_t *bytes = nullptr;
    size_t size = 0;
    uint64_t next = 0;
    bool dropped = false;
    ASSERT_TRUE(tarnProcessOutputRead(c.p, XPROCESS_STDOUT, 0, 1000, &bytes, &size, &next, &dropped));
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(dropped);
    tuzFree(bytes);
}

TEST(ProcessOutput, MemoryNeverGrowsPastTheInlineBudget)
{
    ScratchRoot s;
    Capture c{create(s.root)};
    ASSERT_NE(c.p, nullptr);
    std::string piece = bytesOf(65536);
    for (int i = 0; i < 64; i++)
        ASSERT_TRUE(tarnProcessOutputWrite(c.p, i % 2, piece.data(), piece.size()));
    EXPECT_LE(c.p->streams[0].head.capacity, 2 * 4096u);
    EXPECT_LE(c.p->streams[1].head.capacity, 2 * 4096u);
    EXPECT_EQ(c.p->streams[0].head.size, 4096u);
}

TEST(ProcessOutput, WithoutARootOnlyHeadsSurvive)
{
    Capture c{create(nullptr)};
    ASSERT_NE(c.p, nullptr);
    std::string data = bytesOf(5000);
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, data.data(), data.size()));
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, "ab", 2));
    tarnProcessOutputFinish(c.p);
    Snapshot snap(c.p);
    EXPECT_EQ(Snapshot::str(snap.v, "output_error"), "output_open_failed");
    EXPECT_EQ(Snapshot::num(snap.stream("stdout"), "bytes"), 5002u);
    EXPECT_FALSE(Snapshot::flag(snap.stream("stdout"), "complete"));
}

TEST(ProcessOutput, MergedStderrAndTextConversion)
{
    ScratchRoot s;
    Capture c{create(s.root, 0, nullptr, nullptr, true)};
    ASSERT_NE(c.p, nullptr);
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, "ok\n", 3));
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, true, "\xff\x00z\t", 4));
    tarnProcessOutputFinish(c.p);
    Snapshot snap(c.p);
    EXPECT_TRUE(Snapshot::flag(snap.v, "stderr_merged"));
    EXPECT_EQ(Snapshot::str(snap.stream("stdout"), "text"), "ok\n\\xFF\\x00z\t");
    EXPECT_EQ(Snapshot::num(snap.stream("stderr"), "bytes"), 0u);
    EXPECT_EQ(pythonJsonError(stringify(snap.v)), "");
}

TEST(ProcessOutput, ExplicitDestinations)
{
    ScratchRoot s;
    fs::path existing = s.dir / "existing.txt", out = s.dir / "out.txt", err = s.dir / "err.txt";
    writeAll(existing, "keep me");

    tarn_error e;
    EXPECT_EQ(create(s.root, 0, out.c_str(), existing.c_str(), false, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(e.sMessage, "cannot exclusively create process output files (existing files are preserved)");
    EXPECT_EQ(readAll(existing), "keep me");
    EXPECT_FALSE(fs::exists(out)) << "the file this call created is removed again";

    Capture c{create(s.root, 0, out.c_str(), err.c_str())};
    ASSERT_NE(c.p, nullptr);
    EXPECT_EQ(modeOf(out), 0600u);
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, "hello", 5));
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, true, "oops", 4));
    tarnProcessOutputFinish(c.p);
    EXPECT_EQ(readAll(out), "hello");
    EXPECT_EQ(readAll(err), "oops");
    EXPECT_FALSE(fs::exists(s.dir / "process"));
    Snapshot snap(c.p);
    EXPECT_EQ(Snapshot::str(snap.stream("stdout"), "path"), out.string());
    EXPECT_EQ(Snapshot::str(snap.stream("stdout"), "native_path"), out.string());
    EXPECT_EQ(Snapshot::num(snap.stream("stdout"), "saved_bytes"), 5u);
}

TEST(ProcessOutput, InvalidOptions)
{
    struct Case {
        const char *name;
        void (*edit)(tarn_process_output_options &);
    } cases[] = {
        {"size", [](tarn_process_output_options &o) { o.uSize = 48; }},
        {"inline low", [](tarn_process_output_options &o) { o.iInlineBytes = 255; }},
        {"inline high", [](tarn_process_output_options &o) { o.iInlineBytes = 1048577; }},
        {"max zero", [](tarn_process_output_options &o) { o.uMaxBytes = 0; }},
        {"max high", [](tarn_process_output_options &o) { o.uMaxBytes = 1073741825; }},
        {"merge with path", [](tarn_process_output_options &o) { o.bMergeStderr = true, o.sStderrPath = "/tmp/x"; }},
        {"same paths", [](tarn_process_output_options &o) { o.sStdoutPath = o.sStderrPath = "/tmp/same"; }},
    };
    for (const Case &c : cases) {
        tarn_process_output_options o;
        tarnProcessOutputOptionsInit(&o);
        c.edit(o);
        tarn_error e;
        EXPECT_EQ(tarnProcessOutputCreate(&o, &e), nullptr) << c.name;
        EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_STREQ(e.sMessage, "invalid process output options or overlapping destinations") << c.name;
    }
    EXPECT_FALSE(tarnProcessOutputWrite(nullptr, false, "x", 1));
}

TEST(ProcessOutput, CollectorRemovesOnlyFreeRecognisedCaptures)
{
    ScratchRoot s;
    fs::path store = s.dir / "process";
    const std::string oldA = std::string(32, 'a'), oldB = std::string(32, 'b'), fresh = std::string(32, 'c');
    fakeCapture(store, oldA, receipt(1000, 0), 300, receipt(1000, 1000));
    fakeCapture(store, oldB, receipt(1000, 0), 300, receipt(1000, 2000));
    fakeCapture(store, fresh, receipt(1000, 0), 300);
    // Left alone whatever their age: junk names, foreign or oversized
    // receipts, a link in place of a directory, a held lock.
    fakeCapture(store, std::string(32, 'A'), receipt(1000, 0), 300, receipt(1000, 1));
    fakeCapture(store, std::string(31, 'd'), receipt(1000, 0), 300, receipt(1000, 1));
    fakeCapture(store, std::string(32, 'e'), receipt(1073741825, 0), 300, receipt(1000, 1));
    fakeCapture(store, std::string(32, 'f'), "{\"format\":2,\"limit\":5,\"ended_ms\":0}", 300, receipt(1000, 1));
    fakeCapture(store, "0" + std::string(31, 'f'), receipt(5, 0) + std::string(300, ' '), 300, receipt(1000, 1));
    fakeCapture(store, "1" + std::string(31, 'f'), receipt(1000, 0), 300, receipt(1000, 1));
    fs::create_directories(s.dir / "elsewhere");
    fakeCapture(s.dir / "elsewhere", "target", receipt(1000, 0), 300, receipt(1000, 1));
    fs::create_directory_symlink(s.dir / "elsewhere" / "target", store / ("2" + std::string(31, 'f')));
    int held = open((store / ("1" + std::string(31, 'f')) / ".active.lock").c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lk), 0);

    // Everything fits: only age removes, and the two finished long ago go.
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 0, 3600));
    EXPECT_FALSE(fs::exists(store / oldA));
    EXPECT_FALSE(fs::exists(store / oldB));
    EXPECT_TRUE(fs::exists(store / fresh));
    for (const char *kept : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "ddddddddddddddddddddddddddddddd",
                             "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "ffffffffffffffffffffffffffffffff",
                             "0fffffffffffffffffffffffffffffff", "1fffffffffffffffffffffffffffffff",
                             "2fffffffffffffffffffffffffffffff"})
        EXPECT_TRUE(fs::exists(store / kept)) << kept;
    EXPECT_TRUE(fs::exists(s.dir / "elsewhere" / "target" / "stdout.log"));

    // Over budget: the held capture counts its limit (1000) and stays; the
    // free one is removed to make room.
    EXPECT_FALSE(tarnProcessOutputCollect(s.root, 500, 0));
    EXPECT_FALSE(fs::exists(store / fresh));
    EXPECT_TRUE(fs::exists(store / ("1" + std::string(31, 'f'))));
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 1000, 0));
    close(held);
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 1, 0));
    EXPECT_FALSE(fs::exists(store / ("1" + std::string(31, 'f'))));
    EXPECT_TRUE(fs::exists(store / ".quota.lock"));

    ScratchRoot empty("empty");
    EXPECT_TRUE(tarnProcessOutputCollect(empty.root, 0, 0)) << "no store yet";
}

TEST(ProcessOutput, LiveCapturesOfThisProcessCountTheirLimit)
{
    ScratchRoot s;
    Capture c{create(s.root, 4096)};
    ASSERT_NE(c.p, nullptr);
    ASSERT_TRUE(tarnProcessOutputOpenStream(c.p, XPROCESS_STDERR));
    EXPECT_FALSE(tarnProcessOutputCollect(s.root, 4095, 0));
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 4096, 0));
    EXPECT_EQ(s.captures().size(), 1u);
    ASSERT_TRUE(tarnProcessOutputWrite(c.p, true, bytesOf(4096).data(), 4096));
    tarnProcessOutputFinish(c.p);
    // Finished, it counts its files and goes once they exceed the budget.
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 4096, 0));
    EXPECT_EQ(s.captures().size(), 1u);
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 4095, 0));
    EXPECT_TRUE(s.captures().empty());
}

TEST(ProcessOutput, FullStoreRefusesANewCaptureDirectory)
{
    ScratchRoot s;
    fs::path store = s.dir / "process";
    // A live capture of another holder that claims the whole store.
    fakeCapture(store, std::string(32, '9'), receipt(1073741824, 0), 0);
    int held = open((store / std::string(32, '9') / ".active.lock").c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lk), 0);
    Capture c{create(s.root, 1)};
    ASSERT_NE(c.p, nullptr);
    EXPECT_FALSE(tarnProcessOutputOpenStream(c.p, XPROCESS_STDOUT));
    EXPECT_TRUE(tarnProcessOutputWrite(c.p, false, bytesOf(5000).data(), 5000));
    tarnProcessOutputFinish(c.p);
    Snapshot snap(c.p, false);
    EXPECT_EQ(Snapshot::str(snap.v, "output_error"), "store_limit");
    EXPECT_EQ(s.captures().size(), 1u);
    close(held);
}

TEST(ProcessOutput, TwoProcessesCollectAroundEachOthersLiveCaptures)
{
    ScratchRoot s;
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: its own capture, then a collection while the
        // parent's capture is live.
        xroot *root = tuzRootOpen(s.dir.c_str());
        tarn_process_output *mine = create(root);
        std::string data = bytesOf(5000);
        bool ok = mine && tarnProcessOutputWrite(mine, false, data.data(), data.size()) && mine->id[0];
        if (!ok || write(toParent[1], mine->id, 32) != 32)
            _exit(2);
        char go;
        if (read(toChild[0], &go, 1) != 1)
            _exit(3);
        char verdict = tarnProcessOutputCollect(root, 1, 0) ? 'T' : 'F';
        tarnProcessOutputDestroy(mine);
        tuzRootClose(root);
        _exit(write(toParent[1], &verdict, 1) == 1 ? 0 : 4);
    }
    char theirs[33] = {};
    ASSERT_EQ(read(toParent[0], theirs, 32), 32);
    Capture mine{create(s.root)};
    ASSERT_NE(mine.p, nullptr);
    ASSERT_TRUE(tarnProcessOutputWrite(mine.p, false, bytesOf(5000).data(), 5000));
    EXPECT_FALSE(tarnProcessOutputCollect(s.root, 1, 0)) << "both live captures count their limits";
    EXPECT_EQ(s.captures().size(), 2u);
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    char verdict = 0;
    ASSERT_EQ(read(toParent[0], &verdict, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(verdict, 'F');
    EXPECT_TRUE(fs::exists(s.dir / "process" / mine.p->id)) << "the other process left our live capture alone";
    EXPECT_TRUE(fs::exists(s.dir / "process" / theirs / ".finished.json"));
    // Theirs is finished and free now; ours still holds its lock.
    EXPECT_FALSE(tarnProcessOutputCollect(s.root, 1, 0));
    EXPECT_FALSE(fs::exists(s.dir / "process" / theirs));
    EXPECT_TRUE(fs::exists(s.dir / "process" / mine.p->id));
    tarnProcessOutputFinish(mine.p);
    EXPECT_TRUE(tarnProcessOutputCollect(s.root, 1, 0));
    EXPECT_TRUE(s.captures().empty());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

TEST(ProcessOutput, CreationFailsCleanlyWhenMemoryRunsOut)
{
    ScratchRoot s;
    fs::path out = s.dir / "o.txt";
    size_t failures = failEachAllocation([&] {
        fs::remove(out);
        tarn_error e;
        tarn_process_output *c = create(s.root, 0, out.c_str(), nullptr, false, &e);
        if (!c)
            return false;
        tarnProcessOutputDestroy(c);
        return true;
    });
    EXPECT_GT(failures, 0u);
}

TEST(ProcessOutput, PreviewCutsKeepWholeCharacters)
{
    ScratchRoot s;
    Capture c{create(s.root)};
    ASSERT_NE(c.p, nullptr);
    // "x" then two-byte characters: byte 512 falls inside one at both ends.
    std::string data = "x";
    while (data.size() < 5001)
        data += "\xc3\xa9";
    data += "z";
    ASSERT_TRUE(tarnProcessOutputWrite(c.p, false, data.data(), data.size()));
    tarnProcessOutputFinish(c.p);
    Snapshot snap(c.p);
    std::string text = Snapshot::str(snap.stream("stdout"), "text");
    EXPECT_EQ(text.find("\\x"), std::string::npos) << "nothing escaped";
    EXPECT_EQ(text, data.substr(0, 511) + "\n...[preview omitted; read file for full output]...\n" +
                        data.substr(data.size() - 511));
}
