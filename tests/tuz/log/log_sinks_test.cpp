// The built-in sinks: the file sink (rotation, limits, syncs, close and
// reopen, re-entry from its formatter), the console sink with its colours on
// a redirected stream, the asynchronous wrapper (full policies, barriers,
// stop, background errors, re-entry) and the ring wrapper (slots, drops,
// barriers, stop). JSON lines are read back with python3.
// ctest-label: concurrency
#include <tuz/logger.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

// The view borrows the characters and its size leaves out the terminating zero, so the string
// passed in has to outlive every use of the view. The callers in these tests pass literals or
// strings that stay in scope.
xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

// Reads the bytes unchanged through a string stream. A file that cannot be opened gives the same
// empty string as an empty file, so use exists() where that difference matters.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Owns a fresh directory under /tmp and removes it with its whole content on destruction. Each
// test declares it before the sinks it creates, so the paths stay valid for the body of the test.
struct TempDir {
    std::string path;
    TempDir()
    {
        // This has to be a writable array and not a pointer to a literal, because mkdtemp replaces
        // the six X characters in place and returns the same buffer.
        char name[] = "/tmp/tuz_logsinks_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const char *name) const { return path + "/" + name; }
};

// Builds a record with zeroed fields apart from level, logger name and message. The logger name is
// the single character "t", which counts as one byte in the record size limits tested further
// down. The message is borrowed, so a std::string behind it must stay alive until the submit
// returns.
xlogrecord record(xloglevel level, const char *message)
{
    xlogrecord r{};
    r.Level = level;
    r.Logger = sv("t");
    r.Message = sv(message);
    return r;
}

// Message-only lines: a record of n bytes is n-1 characters and a newline.
xlogtextconfig messageOnly()
{
    xlogtextconfig text;
    tuzLogTextConfigInit(&text, XLOG_TEXT_MESSAGE);
    return text;
}

// Without tune the sink gets the default options at TRACE level. With tune the whole structure
// replaces those defaults, Level included, and only Path comes from the first argument. The path
// is also written back into the caller's structure, where it points into the string passed as path
// and is valid only as long as that string.
xlogsink *textFile(const std::string &path, xlogfileoptions *tune = nullptr)
{
    xlogfileoptions o;
    tuzLogFileOptionsInit(&o, path.c_str());
    o.Level = XLOG_TRACE;
    if (tune) {
        tune->Path = o.Path;
        o = *tune;
    }
    xlogtextconfig text = messageOnly();
    return tuzLogTextFile(&o, &text);
}

// Path points into the argument, so callers pass a named string that outlives the options and not
// a temporary.
xlogfileoptions options(const std::string &path)
{
    xlogfileoptions o;
    tuzLogFileOptionsInit(&o, path.c_str());
    o.Level = XLOG_TRACE;
    return o;
}

TEST(LogFileSink, RotationBySizeKeepsRecordsWholeAndBackupsNumbered)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    xlogfileoptions o = options(path);
    // Each record is 60 bytes with its newline, so a second one would bring the file to 120, above
    // 100. Record 2 moves '1' to .1; record 3 moves '1' to .2 and '2' to .1; record 4 pushes '1'
    // out, leaving '2' in .2 and '3' in .1. That makes three rotations for four records, and 240
    // bytes written in total with 60 in the live file.
    o.MaxBytes = 100;
    o.BackupCount = 2;
    xlogsink *sink = textFile(path, &o);
    ASSERT_NE(sink, nullptr);
    const std::string line59(59, 'a');
    for (char c : {'1', '2', '3', '4'}) {
        std::string m(59, c);
        xlogrecord r = record(XLOG_INFO, m.c_str());
        ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    }
    // Every 60-byte record after the first rotates first and lands alone.
    EXPECT_EQ(slurp(path), std::string(59, '4') + "\n");
    EXPECT_EQ(slurp(path + ".1"), std::string(59, '3') + "\n");
    EXPECT_EQ(slurp(path + ".2"), std::string(59, '2') + "\n");
    EXPECT_FALSE(exists(path + ".3"));
    xlogfilestats st;
    ASSERT_TRUE(tuzLogFileStats(sink, &st));
    EXPECT_EQ(st.Rotations, 3u);
    EXPECT_EQ(st.Records, 4u);
    EXPECT_EQ(st.WrittenBytes, 240u);
    EXPECT_EQ(st.CurrentBytes, 60u);

    // A record larger than MaxBytes goes whole into a fresh file.
    std::string big(499, 'b');
    xlogrecord r = record(XLOG_INFO, big.c_str());
    ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(slurp(path), big + "\n");
    tuzLogSinkFree(sink);
}

TEST(LogFileSink, RotationWithoutBackupsEmptiesTheFile)
{
    TempDir dir;
    const std::string path = dir.file("a.log");
    // The default options are used on purpose: with them a rotation leaves no numbered copy, so
    // the record is gone and the live file starts empty again.
    xlogsink *sink = textFile(path);
    xlogrecord r = record(XLOG_INFO, "kept?");
    ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    ASSERT_TRUE(tuzLogFileRotate(sink));
    EXPECT_EQ(slurp(path), "");
    EXPECT_FALSE(exists(path + ".1"));
    tuzLogSinkFree(sink);
}

TEST(LogFileSink, RecordLimitAtTheBoundAndOneBeyond)
{
    TempDir dir;
    const std::string path = dir.file("limit.log");
    xlogfileoptions o = options(path);
    // The newline counts towards the limit: nine digits make 10 bytes and fit, ten digits make 11
    // and fail. The refused record must leave no partial bytes behind and must not disable the
    // sink, which is why the fitting record is submitted again afterwards.
    o.RecordLimit = 10;
    o.BufferLimit = 0;  // freed after every record
    xlogsink *sink = textFile(path, &o);
    xlogrecord fits = record(XLOG_INFO, "123456789");
    xlogrecord over = record(XLOG_INFO, "1234567890");
    EXPECT_EQ(tuzLogSinkSubmit(sink, &fits), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(tuzLogSinkSubmit(sink, &over), XLOG_RESULT_ERROR);
    expectError({XERR_RANGE, "tuz.log", XLOG_ERROR_FILE_LIMIT, "file-format",
                 "formatted log record exceeds the configured byte limit"});
    EXPECT_EQ(tuzLogSinkSubmit(sink, &fits), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(slurp(path), "123456789\n123456789\n");
    tuzLogSinkFree(sink);
}

TEST(LogFileSink, CloseIsIdempotentAndReopenAppends)
{
    TempDir dir;
    const std::string path = dir.file("c.log");
    { std::ofstream(path) << "old\n"; }
    xlogfileoptions o = options(path);
    // Truncation belongs to the creation of the sink alone. It removes "old" here, but the reopen
    // further down must append although the mode is still TRUNCATE, otherwise "one" would be lost
    // from the final content.
    o.Mode = XLOG_FILE_TRUNCATE;
    xlogsink *sink = textFile(path, &o);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(slurp(path), "");
    xlogrecord r = record(XLOG_INFO, "one");
    ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    EXPECT_TRUE(tuzLogFileClose(sink));
    // A second close succeeds without doing the work again, which the sync count of 1 at the end
    // confirms.
    EXPECT_TRUE(tuzLogFileClose(sink));
    // On a closed sink, submit, flush and rotate fail with the same kind and code and differ in
    // the operation name. Reopen is the one call here that brings the sink back.
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_ERROR);
    expectError({XERR_CLOSED, "tuz.log", XLOG_ERROR_FILE_CLOSE, "file-write", "log file sink is closed"});
    EXPECT_FALSE(tuzLogSinkFlush(sink));
    expectError({XERR_CLOSED, "tuz.log", XLOG_ERROR_FILE_CLOSE, "file-flush"});
    EXPECT_FALSE(tuzLogFileRotate(sink));
    expectError({XERR_CLOSED, "tuz.log", XLOG_ERROR_FILE_CLOSE, "file-rotate"});
    ASSERT_TRUE(tuzLogFileReopen(sink));
    xlogrecord two = record(XLOG_INFO, "two");
    ASSERT_EQ(tuzLogSinkSubmit(sink, &two), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(slurp(path), "one\ntwo\n");
    xlogfilestats st;
    ASSERT_TRUE(tuzLogFileStats(sink, &st));
    EXPECT_EQ(st.Reopens, 1u);
    EXPECT_EQ(st.Syncs, 1u);  // the close
    EXPECT_STREQ(tuzLogFilePath(sink), path.c_str());
    tuzLogSinkFree(sink);
}

TEST(LogFileSink, SyncPoliciesAndExternalRotation)
{
    TempDir dir;
    const std::string path = dir.file("s.log");
    xlogfileoptions o = options(path);
    o.Sync = XLOG_FILE_SYNC_INTERVAL;
    // Longer than any monotonic clock reading: the first record still syncs,
    // whatever the clock's origin and the machine's uptime.
    o.SyncInterval = INT64_MAX;
    xlogsink *sink = textFile(path, &o);
    xlogrecord r = record(XLOG_INFO, "x");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    xlogfilestats st;
    tuzLogFileStats(sink, &st);
    EXPECT_EQ(st.Syncs, 1u);  // only the first record within the interval

    // An external tool renames the file; reopen continues in a new one.
    ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
    ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    ASSERT_TRUE(tuzLogFileReopen(sink));
    xlogrecord after = record(XLOG_INFO, "after");
    ASSERT_EQ(tuzLogSinkSubmit(sink, &after), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(slurp(path + ".moved"), "x\nx\nx\nx\n");
    EXPECT_EQ(slurp(path), "after\n");
    tuzLogSinkFree(sink);

    const std::string everyPath = dir.file("r.log");
    xlogfileoptions every = options(everyPath);
    // With a sync per record the count follows the records exactly, three for three, in contrast
    // to the single sync of the interval policy above.
    every.Sync = XLOG_FILE_SYNC_RECORD;
    sink = textFile(every.Path, &every);
    for (int i = 0; i < 3; ++i)
        tuzLogSinkSubmit(sink, &r);
    tuzLogFileStats(sink, &st);
    EXPECT_EQ(st.Syncs, 3u);
    tuzLogSinkFree(sink);
}

// Runs the command through the shell and returns its standard output; standard error is included
// only if the command redirects it. A failed start or a nonzero exit status is reported as a test
// failure, but execution goes on and the output read so far is still returned.
std::string runCommand(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[4096];
    // The test of p comes first in the condition, so a failed popen skips the read loop and
    // reaches the failure report below, which in turn avoids calling pclose on null.
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (!p || pclose(p) != 0)
        ADD_FAILURE() << command << " failed: " << out;
    return out;
}

// logrotate either renames the live file and creates a fresh one ("create",
// after which the sink reopens) or copies it and empties it in place
// ("copytruncate", after which the append offset carries on at 0). Either
// way jq reads every record back exactly once and in order.
TEST(LogFileSink, LogrotateRotatesALiveFile)
{
    if (access("/usr/sbin/logrotate", X_OK) != 0)
        GTEST_SKIP() << "logrotate is not installed (scripts/packages.txt lists it)";
    // Three batches of 50 are logged, with the rotation after the first. With "create" the second
    // batch still follows the renamed file, so .1 holds 100 records and the live file 50. With
    // "copytruncate" the copy is taken after the first batch, so .1 holds 50 and the live file
    // 100.
    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "create" : "copytruncate");
        TempDir dir;
        const std::string path = dir.file("app.log");
        xlogfileoptions o = options(path);
        xlogsink *sink = tuzLogJsonFile(&o, nullptr);
        ASSERT_NE(sink, nullptr);
        xlogger *logger = tuzLogCreate(sv("app"), XLOG_TRACE);
        ASSERT_TRUE(tuzLogAttach(logger, sink));
        // The counter runs on across the batches, so the values are 0 to 149 and a lost, repeated
        // or reordered record shows up in the comparison with jq's output.
        int next = 0;
        auto logSome = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const xlogfield field = tuzLogFieldInt(sv("i"), next++);
                ASSERT_EQ(tuzLogFields(logger, XLOG_INFO, sv("r"), &field, 1), XLOG_RESULT_WRITTEN);
            }
        };
        logSome(50);
        const std::string config = dir.file("rotate.conf");
        std::ofstream(config) << path << " {\n  rotate 3\n  " << (create ? "create 0640" : "copytruncate")
                              << "\n  nocompress\n  missingok\n}\n";
        // The -f switch forces a rotation although none is due, and -s keeps the state file inside
        // the temporary directory so that the machine's own logrotate state is left alone.
        runCommand("/usr/sbin/logrotate -f -s " + dir.file("state") + " " + config + " 2>&1");
        ASSERT_TRUE(exists(path + ".1"));
        logSome(50);  // create: still into the renamed file
        if (create) {
            ASSERT_TRUE(tuzLogFileReopen(sink));
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);  // logrotate's file, appended to, not replaced
        }
        logSome(50);
        // Both handles are released before the files are read back, the logger first and then the
        // test's own reference to the sink.
        tuzLogFree(logger);
        tuzLogSinkFree(sink);
        std::string expected;
        for (int i = 0; i < next; ++i)
            expected += std::to_string(i) + "\n";
        // The rotated file is named first because it holds the older records; jq reads its
        // arguments in order, so the output can be compared directly with the ascending list.
        EXPECT_EQ(runCommand("jq -c .fields.i " + path + ".1 " + path), expected);
        EXPECT_EQ(runCommand("wc -l < " + path + ".1"), create ? "100\n" : "50\n");
    }
}

TEST(LogFileSink, ConfigurationAndOpenFailures)
{
    TempDir dir;
    const std::string xPath = dir.file("x.log"), missingPath = dir.file("no/such/dir.log");
    xlogfileoptions o = options(xPath);
    // Each case changes a fresh copy of valid options, so a refusal can be put down to that one
    // tweak. The enum values 7, 2 and 3 lie outside what the sink accepts, and the zero interval
    // is tried together with the interval policy.
    struct Case {
        const char *what;
        void (*tweak)(xlogfileoptions &);
    } cases[] = {
        {"level", [](xlogfileoptions &x) { x.Level = (xloglevel)7; }},
        {"mode", [](xlogfileoptions &x) { x.Mode = (xlogfilemode)2; }},
        {"sync", [](xlogfileoptions &x) { x.Sync = (xlogfilesync)3; }},
        {"record limit", [](xlogfileoptions &x) { x.RecordLimit = 0; }},
        {"interval", [](xlogfileoptions &x) {
             x.Sync = XLOG_FILE_SYNC_INTERVAL;
             x.SyncInterval = 0;
         }},
        {"empty path", [](xlogfileoptions &x) { x.Path = ""; }},
    };
    for (const Case &c : cases) {
        xlogfileoptions bad = o;
        c.tweak(bad);
        EXPECT_EQ(tuzLogTextFile(&bad, nullptr), nullptr) << c.what;
        expectError({XERR_ARGUMENT, "tuz.log", XLOG_ERROR_FILE_CONFIG, "file-create", "invalid log file configuration"});
    }
    // The parent directories do not exist and the sink does not create them, so this is an I/O
    // failure and not a configuration error.
    xlogfileoptions missing = options(missingPath);
    EXPECT_EQ(tuzLogTextFile(&missing, nullptr), nullptr);
    // The error has to stay in place after this check, because the next line reads its cause; it
    // is cleared explicitly afterwards.
    checkError({XERR_IO, "tuz.log", XLOG_ERROR_FILE_OPEN, "file-create", "failed to open the log file"});
    EXPECT_NE(tuzErrorCause(tuzGetError()), nullptr);
    tuzClearError();
    xlogjsonconfig json;
    tuzLogJsonConfigInit(&json);
    json.MaxErrorDepth = 0;
    EXPECT_EQ(tuzLogJsonFile(&o, &json), nullptr);
    expectError({XERR_ARGUMENT, "tuz.log", XLOG_ERROR_FILE_CONFIG, "file-create", "invalid log JSON configuration"});
    EXPECT_EQ(tuzLogFilePath(nullptr), nullptr);
    expectArgument();
}

// A formatter that re-enters its own file sink.
struct Reenter {
    xlogsink *sink = nullptr;
    xlogresult nested = XLOG_RESULT_ERROR;
    bool rotate = true;
    bool flush = false;
    bool statsRefused = false;
};

// Calls back into the sink that is currently formatting, when one is set, and stores each answer
// for the test. It then writes the bare message without a newline, so the outer submit can still
// complete normally.
bool reenterFormat(const xlogrecord *r, xlogwriteproc write, ptr writeUser, ptr user)
{
    auto *p = static_cast<Reenter *>(user);
    if (p->sink) {
        p->nested = tuzLogSinkSubmit(p->sink, r);
        p->rotate = tuzLogFileRotate(p->sink);
        // The refused calls leave an error behind. It is cleared after the rotation and again
        // after the statistics, so that it does not linger into the rest of the outer submit.
        tuzClearError();
        xlogfilestats st;
        p->statsRefused = !tuzLogFileStats(p->sink, &st);
        tuzClearError();
        p->flush = tuzLogSinkFlush(p->sink);
    }
    return write(xbytesview{(const uint8_t *)r->Message.Data, r->Message.Size}, writeUser);
}

TEST(LogFileSink, ReentryFromTheFormatterNeverDeadlocks)
{
    TempDir dir;
    Reenter probe;
    const std::string path = dir.file("re.log");
    xlogfileconfig config{options(path), reenterFormat, nullptr, &probe};
    xlogsink *sink = tuzLogFile(&config);
    ASSERT_NE(sink, nullptr);
    // The sink does not exist yet when its configuration needs the probe's address, so the pointer
    // is filled in after creation and before the first record. It is reset before the sink is
    // freed, so a formatter call from then on would not touch the sink.
    probe.sink = sink;
    xlogrecord r = record(XLOG_INFO, "m");
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    // The nested record is dropped and not queued or written recursively, while the outer one
    // still succeeds. Rotation and statistics are refused during formatting, but a nested flush
    // reports success.
    EXPECT_EQ(probe.nested, XLOG_RESULT_DROPPED);
    EXPECT_FALSE(probe.rotate);
    EXPECT_TRUE(probe.statsRefused);
    EXPECT_TRUE(probe.flush);
    probe.sink = nullptr;
    tuzLogSinkFree(sink);
}

TEST(LogFileSink, JsonLinesReadBackWithPython)
{
    TempDir dir;
    const std::string path = dir.file("j.log");
    xlogfileoptions o = options(path);
    xlogger *logger = tuzLogCreate(sv("app"), XLOG_TRACE);
    ASSERT_TRUE(tuzLogAddJsonFile(logger, &o, nullptr));
    // The string value holds a double quote, which JSON has to escape, and a two-byte UTF-8
    // character, so a formatter that copied the bytes without escaping would produce a line Python
    // cannot parse.
    xlogfield fields[] = {tuzLogFieldInt(sv("n"), 42), tuzLogFieldString(sv("s"), sv("quote \" and \xc3\xa9"))};
    ASSERT_EQ(tuzLogFields(logger, XLOG_WARN, sv("hello"), fields, 2), XLOG_RESULT_WRITTEN);
    tuzLogFree(logger);
    // The script parses every line first, so one malformed line ends it with a nonzero status, and
    // then checks the message and the quoted field on the first line. Single quotes keep the shell
    // from touching the script; the path follows as its first argument.
    const std::string cmd = "python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]; "
                            "d=json.loads(open(sys.argv[1]).readline()); "
                            "sys.exit(0 if d[\"message\"]==\"hello\" and \"quote\" in json.dumps(d) else 1)' " +
                            path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(path);
}

// ---- console -----------------------------------------------------------

// Runs body with standard output redirected to a file; returns what arrived.
template <class Body>
std::string captureStdout(const TempDir &dir, Body body)
{
    const std::string path = dir.file("out.txt");
    // Flushing first keeps text already buffered by the test program out of the capture file.
    fflush(stdout);
    int saved = dup(1);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    body();
    // Flush again while descriptor 1 still refers to the file. After dup2 restores the saved
    // descriptor, buffered output from body would go to the real standard output and be missing
    // from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    return slurp(path);
}

TEST(LogConsoleSink, ColoursOnRedirectedOutputOnlyWhenAlways)
{
    TempDir dir;
    xlogconsoleconfig c;
    ASSERT_TRUE(tuzLogConsoleConfigInit(&c));
    c.Level = XLOG_TRACE;
    c.Target = XLOG_CONSOLE_STDOUT;
    c.Text = messageOnly();
    xlogrecord warn = record(XLOG_WARN, "careful \xc3\xa9");
    // The configuration structure is reused for both sinks, changing only the colour. The first
    // sink must keep ALWAYS although the structure says AUTO by the time records are submitted.
    c.Color = XLOG_CONSOLE_COLOR_ALWAYS;
    xlogsink *always = tuzLogConsole(&c);
    c.Color = XLOG_CONSOLE_COLOR_AUTO;
    xlogsink *autoSink = tuzLogConsole(&c);
    // Both sinks were created before the redirect. When the tests run from a terminal, AUTO
    // therefore comes out plain only if the sink judges the stream at the time it writes.
    std::string out = captureStdout(dir, [&] {
        EXPECT_EQ(tuzLogSinkSubmit(always, &warn), XLOG_RESULT_WRITTEN);
        EXPECT_EQ(tuzLogSinkSubmit(autoSink, &warn), XLOG_RESULT_WRITTEN);
    });
    // The yellow sequence precedes the message and the reset follows the newline. The second line,
    // from the AUTO sink, has no sequences at all because the target is a file.
    EXPECT_EQ(out, "\x1b[33mcareful \xc3\xa9\n\x1b[0mcareful \xc3\xa9\n");
    tuzLogSinkFree(always);
    tuzLogSinkFree(autoSink);

    // SPLIT at ERROR: WARN to standard output, ERROR to standard error.
    c.Target = XLOG_CONSOLE_SPLIT;
    c.Color = XLOG_CONSOLE_COLOR_NEVER;
    xlogsink *split = tuzLogConsole(&c);
    xlogrecord err = record(XLOG_ERROR, "bad");
    // Only standard output is captured, so the missing "bad" in the result shows that the ERROR
    // record went elsewhere; it appears on the test program's real standard error.
    out = captureStdout(dir, [&] {
        tuzLogSinkSubmit(split, &warn);
        tuzLogSinkSubmit(split, &err);
    });
    EXPECT_EQ(out, "careful \xc3\xa9\n");
    tuzLogSinkFree(split);

    c.Target = (xlogconsoletarget)3;
    EXPECT_EQ(tuzLogConsole(&c), nullptr);
    expectError({XERR_ARGUMENT, "tuz.log", XLOG_ERROR_CONSOLE_CONFIG, "console-create",
                 "invalid log console configuration"});
}

TEST(LogConsoleSink, InvalidUtf8FailsWithTheConsoleCause)
{
    TempDir dir;
    xlogconsoleconfig c;
    tuzLogConsoleConfigInit(&c);
    c.Target = XLOG_CONSOLE_STDOUT;
    c.Text = messageOnly();
    // The byte 0xff can never occur in valid UTF-8. With the raw flag it gets past text
    // formatting, so the failure is reported by the console write step.
    c.Text.Flags |= XLOG_TEXT_RAW_MESSAGE;
    xlogsink *sink = tuzLogConsole(&c);
    xlogrecord bad = record(XLOG_INFO, "\xff");
    captureStdout(dir, [&] { EXPECT_EQ(tuzLogSinkSubmit(sink, &bad), XLOG_RESULT_ERROR); });
    checkError({XERR_VALUE, "tuz.log", XLOG_ERROR_CONSOLE_WRITE, "console-write", "failed to write log console"});
    tuzClearError();
    tuzLogSinkFree(sink);
}

// ---- wrappers ----------------------------------------------------------

// A target that can hold the worker inside a write until released, fail,
// and log back into a wrapper.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool stalled = false;
    int inside = 0;
    std::vector<std::string> seen;
    bool fail = false;
    bool flushFail = false;
    xlogsink *loopBack = nullptr;
    xlogresult loopResult = XLOG_RESULT_ERROR;
    int flushes = 0;

    // Has to be called before the first submit, otherwise the worker may pass through the target
    // before the test has filled the queue behind it.
    void stall()
    {
        std::lock_guard<std::mutex> l(m);
        stalled = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        stalled = false;
        cv.notify_all();
    }
    // The counter inside goes up on each write and never down, so waiting for 1 means that a first
    // record has reached the target, not that one is there at this moment.
    void awaitInside(int n)
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return inside >= n; });
    }
};

// Runs on the wrapper's worker thread. Waiting on the condition variable gives up the mutex, so
// the test can still call release() or awaitInside() while the write is held. The message is added
// to seen only after the release, and also when the write is then made to fail.
xlogresult gateWrite(const xlogrecord *r, ptr user)
{
    auto *g = static_cast<Gate *>(user);
    if (g->loopBack)
        g->loopResult = tuzLogSinkSubmit(g->loopBack, r);
    std::unique_lock<std::mutex> l(g->m);
    g->inside++;
    // The arrival is announced before the wait below; in the other order a test in awaitInside()
    // would wait for a worker that is itself waiting to be released. Both sides share one
    // condition variable, hence notify_all.
    g->cv.notify_all();
    g->cv.wait(l, [&] { return !g->stalled; });
    g->seen.emplace_back(r->Message.Data, r->Message.Size);
    if (g->fail) {
        // Leaves an error for the wrapper to pick up; TargetFailuresStayInTheBackground expects to
        // find it as the cause of the wrapper's own error.
        tuzSetErrorTake(tuzErrorCreate(XERR_IO, "gate", 1, "target down"));
        return XLOG_RESULT_ERROR;
    }
    return XLOG_RESULT_WRITTEN;
}

// Takes the mutex but does not wait for the gate, so a flush is held back by a stalled write ahead
// of it and not by this function.
bool gateFlush(ptr user)
{
    auto *g = static_cast<Gate *>(user);
    std::lock_guard<std::mutex> l(g->m);
    g->flushes++;
    return !g->flushFail;
}

// The sink keeps the address of the gate as its user pointer, so the gate is declared first in
// each test and the sink is freed before the gate goes out of scope.
xlogsink *gateSink(Gate &g)
{
    xlogsinkconfig c{sv("gate"), XLOG_TRACE, gateWrite, gateFlush, nullptr, &g};
    return tuzLogSinkCreate(&c);
}

xlogasyncconfig asyncConfig(xlogasyncfull full, size_t capacity)
{
    xlogasyncconfig c;
    tuzLogAsyncConfigInit(&c);
    c.Full = full;
    c.Capacity = capacity;
    return c;
}

// Record 0 sits with the worker while 1 and 2 fill the two places, so record 3 meets a full queue.
// DROP_NEWEST refuses 3 and delivers 0, 1, 2; DROP_OLDEST gives up 1 and delivers 0, 2, 3; BLOCK
// waits for room and delivers all four.
TEST(LogAsyncSink, FullQueuePolicies)
{
    for (xlogasyncfull full : {XLOG_ASYNC_DROP_NEWEST, XLOG_ASYNC_DROP_OLDEST, XLOG_ASYNC_BLOCK}) {
        Gate g;
        g.stall();
        xlogsink *target = gateSink(g);
        xlogasyncconfig c = asyncConfig(full, 2);
        xlogsink *sink = tuzLogAsync(target, &c);
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(tuzLogSinkName(sink).Size, 4u);  // the target's name
        xlogrecord r0 = record(XLOG_INFO, "0"), r1 = record(XLOG_INFO, "1"), r2 = record(XLOG_INFO, "2"),
                   r3 = record(XLOG_INFO, "3");
        ASSERT_EQ(tuzLogSinkSubmit(sink, &r0), XLOG_RESULT_WRITTEN);
        g.awaitInside(1);  // the worker holds r0; the queue is empty
        ASSERT_EQ(tuzLogSinkSubmit(sink, &r1), XLOG_RESULT_WRITTEN);
        ASSERT_EQ(tuzLogSinkSubmit(sink, &r2), XLOG_RESULT_WRITTEN);
        xlogasyncstats st;
        if (full == XLOG_ASYNC_BLOCK) {
            // A blocking submit needs its own thread, because it may not return until the worker
            // moves on, and only this thread can open the gate. If the gate opens before the
            // writer gets there, the outcome is the same.
            std::thread writer([&] { EXPECT_EQ(tuzLogSinkSubmit(sink, &r3), XLOG_RESULT_WRITTEN); });
            g.release();
            writer.join();
        } else {
            EXPECT_EQ(tuzLogSinkSubmit(sink, &r3), full == XLOG_ASYNC_DROP_NEWEST ? XLOG_RESULT_DROPPED
                                                                                  : XLOG_RESULT_WRITTEN);
            g.release();
        }
        // The flush is a barrier: once it returns, the accepted records have reached the target,
        // so the message list and the counters below are settled.
        ASSERT_TRUE(tuzLogSinkFlush(sink));
        ASSERT_TRUE(tuzLogAsyncStats(sink, &st));
        std::vector<std::string> want = full == XLOG_ASYNC_DROP_NEWEST   ? std::vector<std::string>{"0", "1", "2"}
                                        : full == XLOG_ASYNC_DROP_OLDEST ? std::vector<std::string>{"0", "2", "3"}
                                                                         : std::vector<std::string>{"0", "1", "2", "3"};
        EXPECT_EQ(g.seen, want);
        EXPECT_EQ(st.DroppedNewest, full == XLOG_ASYNC_DROP_NEWEST ? 1u : 0u);
        EXPECT_EQ(st.DroppedOldest, full == XLOG_ASYNC_DROP_OLDEST ? 1u : 0u);
        EXPECT_EQ(st.PeakQueued, 2u);
        EXPECT_EQ(st.Queued, 0u);
        EXPECT_EQ(st.Flushes, 1u);
        EXPECT_TRUE(tuzLogAsyncStop(sink));
        EXPECT_EQ(tuzLogAsyncTarget(sink), target);
        tuzLogSinkFree(sink);
        tuzLogSinkFree(target);
    }
}

TEST(LogAsyncSink, DropOldestNeverDiscardsABarrier)
{
    Gate g;
    g.stall();
    xlogsink *target = gateSink(g);
    // With a single place in the queue, the flush barrier fills it completely. DROP_OLDEST would
    // have to evict that barrier to admit record 1, which would leave the flusher without its
    // answer, so the new record is dropped and counted under DroppedNewest.
    xlogasyncconfig c = asyncConfig(XLOG_ASYNC_DROP_OLDEST, 1);
    xlogsink *sink = tuzLogAsync(target, &c);
    xlogrecord r0 = record(XLOG_INFO, "0"), r1 = record(XLOG_INFO, "1");
    ASSERT_EQ(tuzLogSinkSubmit(sink, &r0), XLOG_RESULT_WRITTEN);
    g.awaitInside(1);
    std::atomic<bool> flushed{false};
    // The flush cannot return while the gate is stalled, so it runs on a thread of its own and the
    // main thread stays free to submit and release.
    std::thread flusher([&] { flushed = tuzLogSinkFlush(sink); });
    xlogasyncstats st;
    do {  // the barrier is queued once Queued shows it
        std::this_thread::yield();
        tuzLogAsyncStats(sink, &st);
    } while (st.Queued == 0);
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r1), XLOG_RESULT_DROPPED);
    g.release();
    flusher.join();
    EXPECT_TRUE(flushed);
    tuzLogAsyncStats(sink, &st);
    EXPECT_EQ(st.DroppedNewest, 1u);
    EXPECT_EQ(st.DroppedOldest, 0u);
    tuzLogSinkFree(sink);
    tuzLogSinkFree(target);
}

TEST(LogAsyncSink, RecordLimitAndConfigurationBounds)
{
    Gate g;
    xlogsink *target = gateSink(g);
    xlogasyncconfig c = asyncConfig(XLOG_ASYNC_DROP_NEWEST, 4);
    c.RecordLimit = 136 + 5;  // a message of 5 bytes fits exactly
    c.ByteLimit = c.RecordLimit;
    xlogsink *sink = tuzLogAsync(target, &c);
    ASSERT_NE(sink, nullptr);
    // The one-byte logger name counts too. "t" and "1234" make 5 bytes on top of 136, exactly the
    // limit of 141 that PeakBytes shows later; "12345" makes 142 and is refused with an error
    // before it is queued.
    xlogrecord r = record(XLOG_INFO, "1234"), over = record(XLOG_INFO, "12345");
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(tuzLogSinkSubmit(sink, &over), XLOG_RESULT_ERROR);
    expectError({XERR_RANGE, "tuz.log", XLOG_ERROR_ASYNC_RECORD, "async-copy",
                 "asynchronous log record exceeds the configured byte limit"});
    ASSERT_TRUE(tuzLogSinkFlush(sink));
    xlogasyncstats st;
    tuzLogAsyncStats(sink, &st);
    EXPECT_EQ(st.Enqueued, 1u);
    EXPECT_EQ(st.PeakBytes, 141u);
    tuzLogSinkFree(sink);

    // The cases sit on the edges: a capacity of 1 with both limits at 136 is the smallest accepted
    // here. The others fail for a capacity of 0, for a record limit one below 136, and for a byte
    // limit of 199 that could not hold a single record of 200.
    struct Case {
        size_t capacity, recordLimit, byteLimit;
        bool ok;
    } cases[] = {{1, 136, 136, true}, {0, 136, 136, false}, {1, 135, 1000, false}, {1, 200, 199, false}};
    for (const Case &k : cases) {
        xlogasyncconfig b = asyncConfig(XLOG_ASYNC_BLOCK, k.capacity);
        b.RecordLimit = k.recordLimit;
        b.ByteLimit = k.byteLimit;
        xlogsink *s = tuzLogAsync(target, &b);
        EXPECT_EQ(s != nullptr, k.ok) << k.capacity << " " << k.recordLimit << " " << k.byteLimit;
        if (s)
            tuzLogSinkFree(s);
        else
            expectError({XERR_ARGUMENT, "tuz.log", XLOG_ERROR_ASYNC_CONFIG, "async-create",
                         "invalid asynchronous log sink configuration"});
    }
    EXPECT_EQ(tuzLogAsync(nullptr, nullptr), nullptr);
    tuzClearError();
    tuzLogSinkFree(target);
}

TEST(LogAsyncSink, TargetFailuresStayInTheBackground)
{
    Gate g;
    g.fail = true;
    g.flushFail = true;
    xlogsink *target = gateSink(g);
    xlogsink *sink = tuzLogAsync(target, nullptr);
    xlogrecord r = record(XLOG_INFO, "x");
    // The submit reports success because it answers only for the queueing; the target rejects the
    // record later, on the worker.
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    EXPECT_FALSE(tuzLogSinkFlush(sink));
    checkError({XERR_IO, "tuz.log", XLOG_ERROR_ASYNC_FLUSH, "async-flush", "asynchronous log target flush failed"});
    tuzClearError();
    // This is changed without the lock, which works because the failed flush has returned and
    // nothing is queued that could call the target at the same time.
    g.flushFail = false;
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
    // The second record fails as well, yet this flush succeeds: a rejected record does not fail
    // the barrier. It shows up through the last error here and in the result of the stop below.
    ASSERT_TRUE(tuzLogSinkFlush(sink));
    // The returned error belongs to the caller and is freed below, after its cause has been read;
    // the cause is part of it and is not freed separately.
    xerror *last = tuzLogAsyncLastError(sink);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(tuzErrorMessage(last), "asynchronous log target rejected a record");
    ASSERT_NE(tuzErrorCause(last), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(last)), "target down");
    tuzErrorFree(last);
    // The stop returns false because of the earlier target failures, but it still takes effect:
    // the next submit finds the sink closed.
    EXPECT_FALSE(tuzLogAsyncStop(sink));
    checkError({XERR_IO, "tuz.log", XLOG_ERROR_ASYNC_TARGET, "async-target"});
    tuzClearError();
    EXPECT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_ERROR);
    expectError({XERR_CLOSED, "tuz.log", XLOG_ERROR_ASYNC_CLOSED, "async-enqueue", "asynchronous log sink is closed"});
    xlogasyncstats st;
    tuzLogAsyncStats(sink, &st);
    EXPECT_EQ(st.Failed, 3u);  // two records and a flush
    tuzLogSinkFree(sink);
    tuzLogSinkFree(target);
    EXPECT_EQ(tuzLogAsyncStats(target, &st), false);
    expectArgument();
}

TEST(LogAsyncSink, DiscardAtStopFailsAWaitingFlush)
{
    Gate g;
    g.stall();
    xlogsink *target = gateSink(g);
    xlogasyncconfig c = asyncConfig(XLOG_ASYNC_BLOCK, 8);
    c.Shutdown = XLOG_ASYNC_DISCARD;
    xlogsink *sink = tuzLogAsync(target, &c);
    xlogrecord r = record(XLOG_INFO, "x");
    for (int i = 0; i < 3; ++i)
        tuzLogSinkSubmit(sink, &r);
    g.awaitInside(1);
    // Starts as true so that only a flush that really returned false can satisfy the check at the
    // end.
    std::atomic<bool> flushed{true};
    std::string message;
    std::thread flusher([&] {
        flushed = tuzLogSinkFlush(sink);
        // The message is copied on the thread whose flush failed, before the error is cleared. The
        // main thread reads it after the join.
        message = tuzErrorMessage(tuzGetError());
        tuzClearError();
    });
    xlogasyncstats st;
    // One record is held by the worker and two are queued; a count of 3 therefore means that the
    // barrier has been queued behind them. Stopping earlier could let the flush find a closed sink
    // and fail with a different error.
    do {
        std::this_thread::yield();
        tuzLogAsyncStats(sink, &st);
    } while (st.Queued < 3);
    std::thread stopper([&] { EXPECT_TRUE(tuzLogAsyncStop(sink)); });
    // The order matters: the flusher is joined while the gate is still closed, which shows that
    // discarding the queue answers the waiting flush without the target's help. The stop runs on
    // its own thread because it may wait for the held write, which ends only with the release that
    // follows.
    flusher.join();
    g.release();
    stopper.join();
    EXPECT_FALSE(flushed);
    EXPECT_EQ(message, "asynchronous log sink closed before flush");
    tuzLogAsyncStats(sink, &st);
    // The two queued records count as discarded, the barrier does not. The record already in the
    // target's hands is still completed, so exactly one message was seen.
    EXPECT_EQ(st.Discarded, 2u);
    EXPECT_EQ(g.seen.size(), 1u);
    tuzLogSinkFree(sink);
    tuzLogSinkFree(target);
}

// Records the wrapper answers inside its own worker.
struct Loop {
    xlogsink *wrapper = nullptr;
    xlogresult write = XLOG_RESULT_ERROR;
    bool flush = true;
    bool stop = true;
    std::string flushMessage, stopMessage;
    bool ring = false;
};

// Runs on the wrapper's own worker. A flush or stop from here would wait for the very thread that
// makes the call, so the wrapper has to refuse both at once, and each message is copied before its
// error is cleared. Returning WRITTEN keeps these refusals from counting as a target failure.
xlogresult loopWrite(const xlogrecord *r, ptr user)
{
    auto *l = static_cast<Loop *>(user);
    l->write = tuzLogSinkSubmit(l->wrapper, r);
    l->flush = tuzLogSinkFlush(l->wrapper);
    l->flushMessage = tuzErrorMessage(tuzGetError());
    tuzClearError();
    l->stop = l->ring ? tuzLogRingStop(l->wrapper) : tuzLogAsyncStop(l->wrapper);
    l->stopMessage = tuzErrorMessage(tuzGetError());
    tuzClearError();
    return XLOG_RESULT_WRITTEN;
}

TEST(LogWrappers, TargetLoggingBackIntoItsWrapper)
{
    for (bool ring : {false, true}) {
        Loop l;
        l.ring = ring;
        xlogsinkconfig tc{sv("loop"), XLOG_TRACE, loopWrite, nullptr, nullptr, &l};
        xlogsink *target = tuzLogSinkCreate(&tc);
        xlogsink *sink = ring ? tuzLogRing(target, nullptr) : tuzLogAsync(target, nullptr);
        ASSERT_NE(sink, nullptr);
        // Must be set before the first submit, because the worker reads it as soon as a record
        // arrives. The flush below then ensures the callback has finished before its results are
        // read.
        l.wrapper = sink;
        xlogrecord r = record(XLOG_INFO, "x");
        ASSERT_EQ(tuzLogSinkSubmit(sink, &r), XLOG_RESULT_WRITTEN);
        ASSERT_TRUE(tuzLogSinkFlush(sink));
        EXPECT_EQ(l.write, XLOG_RESULT_DROPPED);
        EXPECT_FALSE(l.flush);
        EXPECT_FALSE(l.stop);
        if (ring) {
            EXPECT_EQ(l.flushMessage, "ring log target cannot flush its own queue");
            EXPECT_EQ(l.stopMessage, "ring worker cannot stop its own queue");
            xlogringstats st;
            tuzLogRingStats(sink, &st);
            EXPECT_EQ(st.ReentrantDrops, 1u);
        } else {
            EXPECT_EQ(l.flushMessage, "asynchronous log target cannot flush its own queue");
            EXPECT_EQ(l.stopMessage, "async worker cannot stop its own queue");
            xlogasyncstats st;
            tuzLogAsyncStats(sink, &st);
            EXPECT_EQ(st.ReentrantDrops, 1u);
        }
        tuzLogSinkFree(sink);
        tuzLogSinkFree(target);
    }
}

TEST(LogRingSink, FullRingOversizedRecordsAndStop)
{
    Gate g;
    g.stall();
    xlogsink *target = gateSink(g);
    xlogringconfig c;
    ASSERT_TRUE(tuzLogRingConfigInit(&c));
    // The capacity is rounded up to a power of two: 1000 becomes 1024, the number of records
    // accepted below.
    c.Capacity = 1000;
    c.RecordLimit = 112 + 1 + 4;  // logger "t" and a message of 4 bytes
    xlogsink *sink = tuzLogRing(target, &c);
    ASSERT_NE(sink, nullptr);
    // With the logger name, "abcd" takes 112 + 1 + 4 = 117 bytes and just fits, while "abcde"
    // takes 118. The ring answers an oversized record with DROPPED, where the asynchronous queue
    // returns an error, and the record uses up no slot.
    xlogrecord fits = record(XLOG_INFO, "abcd"), over = record(XLOG_INFO, "abcde");
    EXPECT_EQ(tuzLogSinkSubmit(sink, &over), XLOG_RESULT_DROPPED);
    // All 1024 submits succeed while the target is stalled. A record handed to the worker keeps
    // its slot until the target is done with it, so the worker's progress does not make room for
    // one more.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(tuzLogSinkSubmit(sink, &fits), XLOG_RESULT_WRITTEN) << i;
    g.awaitInside(1);
    EXPECT_EQ(tuzLogSinkSubmit(sink, &fits), XLOG_RESULT_DROPPED);  // every slot is in flight
    xlogringstats st;
    tuzLogRingStats(sink, &st);
    EXPECT_EQ(st.Oversized, 1u);
    EXPECT_EQ(st.Dropped, 1u);
    EXPECT_EQ(st.PeakQueued, 1024u);
    // The gate has to open before the stop, since the stop delivers what is still queued and would
    // otherwise wait for the stalled target.
    g.release();
    ASSERT_TRUE(tuzLogRingStop(sink));
    EXPECT_EQ(g.seen.size(), 1024u);
    EXPECT_EQ(tuzLogSinkSubmit(sink, &fits), XLOG_RESULT_ERROR);
    expectError({XERR_CLOSED, "tuz.log", XLOG_ERROR_RING_CLOSED, "ring-write", "ring log sink is closed"});
    EXPECT_FALSE(tuzLogSinkFlush(sink));
    expectError({XERR_CLOSED, "tuz.log", XLOG_ERROR_RING_CLOSED, "ring-flush", "ring log sink is closed"});
    // Stopping a second time succeeds and changes nothing, unlike submit and flush, which fail
    // once the ring is closed.
    EXPECT_TRUE(tuzLogRingStop(sink));
    tuzLogRingStats(sink, &st);
    EXPECT_EQ(st.Processed, 1024u);
    EXPECT_EQ(st.Queued, 0u);
    EXPECT_GE(st.Flushes, 1u);
    EXPECT_EQ(tuzLogRingTarget(sink), target);
    tuzLogSinkFree(sink);
    tuzLogSinkFree(target);
}

TEST(LogRingSink, ConfigurationBounds)
{
    Gate g;
    xlogsink *target = gateSink(g);
    // Valid values meet their bounds here: the record limit starts at 112 and the batch runs from
    // 1 to 256. The shift binds tighter than the bitwise or, so the large capacity is 2^30 + 1,
    // one more than the power of two below it.
    struct Case {
        size_t capacity, recordLimit, batch;
        bool ok;
    } cases[] = {{1, 112, 256, true}, {0, 112, 1, false}, {(size_t)1 << 30 | 1, 112, 1, false},
                 {1, 111, 1, false},  {1, 112, 257, false}, {1, 112, 0, false}};
    for (const Case &k : cases) {
        xlogringconfig c;
        tuzLogRingConfigInit(&c);
        c.Capacity = k.capacity;
        c.RecordLimit = k.recordLimit;
        c.Batch = k.batch;
        xlogsink *s = tuzLogRing(target, &c);
        EXPECT_EQ(s != nullptr, k.ok) << k.capacity << " " << k.recordLimit << " " << k.batch;
        if (s)
            tuzLogSinkFree(s);
        else
            expectError({XERR_ARGUMENT, "tuz.log", XLOG_ERROR_RING_CONFIG, "ring-create",
                         "invalid ring log sink configuration"});
    }
    tuzLogSinkFree(target);
}

TEST(LogRingSink, ManyProducersAndConcurrentFlushesIntoAFile)
{
    TempDir dir;
    const std::string path = dir.file("ring.log");
    xlogfileoptions o = options(path);
    xlogtextconfig text = messageOnly();
    xlogsink *file = tuzLogTextFile(&o, &text);
    xlogger *logger = tuzLogCreate(sv("r"), XLOG_TRACE);
    xlogringconfig c;
    tuzLogRingConfigInit(&c);
    c.IdleWait = 0;
    ASSERT_TRUE(tuzLogAddRing(logger, file, &c));
    // Counts the accepted records only. The ring drops records when it is full, so the file is
    // compared with this number and not with the 2000 attempts.
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (tuzLog(logger, XLOG_INFO, sv("line")) == XLOG_RESULT_WRITTEN)
                    written++;
            // Each producer flushes after its own last record, while others may still be writing.
            // Once all have been joined, every accepted record has passed through, so the file
            // statistics can be read without another flush.
            EXPECT_TRUE(tuzLogFlush(logger));
        });
    for (auto &t : threads)
        t.join();
    xlogfilestats st;
    tuzLogFileStats(file, &st);
    EXPECT_EQ(st.Records, (uint64_t)written.load());
    tuzLogFree(logger);
    // Each line is the four characters of "line" and a newline, so 5 bytes per accepted record.
    EXPECT_EQ(slurp(path).size(), written.load() * 5u);
    tuzLogSinkFree(file);
}

TEST(LogWrappers, OwnershipPoliciesAndAdapters)
{
    Gate g;
    xlogsink *target = gateSink(g);
    xlogsink *async = tuzLogAsync(target, nullptr);
    // The same target sits behind two wrappers here, each of which identifies itself by its own
    // policy, compared by address.
    xlogsink *ring = tuzLogRing(target, nullptr);
    EXPECT_EQ(tuzLogSinkOwnershipPolicyV1Get(async), tuzLogAsyncSinkOwnershipV1Get());
    EXPECT_EQ(tuzLogSinkOwnershipPolicyV1Get(ring), tuzLogRingSinkOwnershipV1Get());
    EXPECT_NE(tuzLogAsyncSinkOwnershipV1Get(), tuzLogRingSinkOwnershipV1Get());
    // The adapter belongs to the wrapper's inner state and not to the sink around it, so a
    // reference to the sink itself yields null. The next test obtains the state's reference by
    // tracing the sink.
    EXPECT_EQ(tuzLogAsyncOwnershipAdapterV1(tuzLogSinkOwnership(async)), nullptr);
    EXPECT_EQ(tuzLogRingTarget(async), nullptr);
    expectArgument();
    tuzLogSinkFree(async);
    tuzLogSinkFree(ring);
    tuzLogSinkFree(target);
}

}  // namespace

namespace {

// Visitor that appends each reported reference to the vector passed as context; returning true
// lets the trace continue.
bool collectRef(tuzownershipref ref, ptr context)
{
    static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
    return true;
}

// Reports no slots but succeeds, which declares the target a leaf. That is different from a target
// without a policy, where the inspector cannot tell what it holds and fails.
bool leafTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const xlogsinkownershipv1 kLeaf = {sizeof(xlogsinkownershipv1), leafTrace, nullptr};
xlogresult acceptWrite(const xlogrecord *, ptr) { return XLOG_RESULT_WRITTEN; }

// The inspector walks logger -> sink list -> wrapper sink -> wrapper state ->
// target; a target without a policy stops the walk; the state's adapter
// hands the target back exactly once.
TEST(LogWrappers, InspectorWalksThroughTheWrapperToItsTarget)
{
    for (bool ring : {false, true}) {
        SCOPED_TRACE(ring ? "ring" : "async");
        auto wrap = [ring](xlogsink *t) { return ring ? tuzLogRing(t, nullptr) : tuzLogAsync(t, nullptr); };
        xlogsinkconfig tc{sv("leaf"), XLOG_TRACE, acceptWrite, nullptr, nullptr, nullptr};
        xlogsink *target = tuzLogSinkCreate(&tc);
        ASSERT_TRUE(tuzLogSinkBindOwnershipV1(target, &kLeaf));
        xlogsink *wrapper = wrap(target);
        ASSERT_NE(wrapper, nullptr);
        xlogger *logger = tuzLogCreate(sv("app"), XLOG_TRACE);
        ASSERT_TRUE(tuzLogAttach(logger, wrapper));

        // The state is the wrapper sink's one slot and reports the target.
        const tuzownershipref sr = tuzLogSinkOwnership(wrapper);
        std::vector<tuzownershipref> slots;
        ASSERT_TRUE(sr.Ops->Trace(sr.Data, collectRef, &slots));
        ASSERT_EQ(slots.size(), 1u);
        const tuzownershipref state = slots[0];
        const tuzownershipadapterv1 *adapter =
            ring ? tuzLogRingOwnershipAdapterV1(state) : tuzLogAsyncOwnershipAdapterV1(state);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(ring ? tuzLogAsyncOwnershipAdapterV1(state) : tuzLogRingOwnershipAdapterV1(state), nullptr);
        std::vector<tuzownershipref> inner;
        ASSERT_TRUE(state.Ops->Trace(state.Data, collectRef, &inner));
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_EQ(inner[0].Data, tuzLogSinkOwnership(target).Data);
        size_t count = 0;
        ASSERT_TRUE(state.Ops->Count(state.Data, &count));
        EXPECT_EQ(count, 2u);  // the sink's and the worker's

        const tuzownershipref anchors[] = {tuzLogOwnership(logger)};
        // The graph is a straight chain of five nodes, hence four edges. Only the logger is given
        // as an anchor; the remaining nodes have to be found by tracing.
        tuzownershipresult r{};
        ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r)) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(r.NodeCount, 5u);  // logger, list, wrapper sink, state, target
        EXPECT_EQ(r.EdgeCount, 4u);
        // Ours: the logger, the wrapper and the target; the worker's state reference.
        EXPECT_EQ(r.ExternalRootCount, 4u);
        // Gives up the test's own reference only, so the external count goes from 4 to 3. The
        // logger is still attached to the wrapper and keeps it alive, which is why the pointer can
        // still be used for the stop below.
        tuzLogSinkFree(wrapper);
        ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
        EXPECT_EQ(r.ExternalRootCount, 3u);

        // A target that reports no slots cannot be walked through.
        xlogsink *plain = tuzLogSinkCreate(&tc);
        xlogsink *blind = wrap(plain);
        ASSERT_TRUE(tuzLogAttach(logger, blind));
        EXPECT_FALSE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
        tuzClearError();
        ASSERT_TRUE(tuzLogDetach(logger, blind));
        tuzLogSinkFree(blind);
        tuzLogSinkFree(plain);

        // Once stopped, Finish gives the target's reference back, once.
        ASSERT_TRUE(ring ? tuzLogRingStop(wrapper) : tuzLogAsyncStop(wrapper));
        const tuzownershipref tr = tuzLogSinkOwnership(target);
        ASSERT_TRUE(tr.Ops->Count(tr.Data, &count));
        // One reference is the test's own and the other is held by the wrapper's state, which
        // keeps the target even after its worker has stopped.
        EXPECT_EQ(count, 2u);
        // The address of this variable identifies the claim, so Claim, Clear and Finish must all
        // be given the same one, in that order. After Clear the state no longer answers Count.
        int token = 0;
        ASSERT_TRUE(adapter->Claim(state.Data, &token));
        adapter->Clear(state.Data, &token);
        EXPECT_FALSE(state.Ops->Count(state.Data, &count));
        EXPECT_TRUE(adapter->Finish(state.Data, &token));
        // A repeated Finish also returns true but must not release the target again: the count
        // below is 1 after both calls, where a second release would have taken the test's own
        // reference.
        EXPECT_TRUE(adapter->Finish(state.Data, &token));
        ASSERT_TRUE(tr.Ops->Count(tr.Data, &count));
        EXPECT_EQ(count, 1u);
        tuzLogFree(logger);
        tuzLogSinkFree(target);
    }
}

}  // namespace
