// ctest-label: concurrency
// Console output against real peers: od shows the bytes that reach a pipe, a
// raw pseudo-terminal shows the styled output byte for byte and reports the
// size set on it; a pipe without reader must fail with 109 instead of killing
// the process; locked writers on threads never interleave; the standard
// writers of the readers-and-writers module keep the C stream's order too.
#include <tuz/console.h>
#include <tuz/io.h>

#include <sys/ioctl.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "console/console_internal.h"
#include "tuz/console/console_test_util.h"
#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

// The current error, taken while a standard descriptor is redirected (no
// assertion may print then) and compared afterwards.
struct Caught {
    bool any = false;
    xerrkind kind = XERR_NONE;
    std::string domain, operation, message;
    int32_t code = 0, system = 0;
};

Caught take()
{
    Caught c;
    if (xerror *e = tuzTakeError()) {
        c = {true, tuzErrorKind(e), tuzErrorDomain(e), tuzErrorOperation(e), tuzErrorMessage(e), tuzErrorCode(e),
             tuzErrorSystemCode(e)};
        tuzErrorFree(e);
    }
    return c;
}

void expectCaught(const Caught &c, cstr domain, int32_t code, cstr operation, cstr message, int32_t system = -1)
{
    ASSERT_TRUE(c.any) << message;
    EXPECT_EQ(c.domain, domain);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.operation, operation);
    EXPECT_EQ(c.message, message);
    if (system >= 0) {
        EXPECT_EQ(c.system, system);
        EXPECT_EQ(c.kind, tuzErrKindFromWin32(uint32_t(system)));
    }
}

xstrview sv(const std::string &s) { return {s.data(), s.size()}; }

// od's hex listing as one line of space-separated bytes.
std::string odBytes(const std::string &listing)
{
    std::istringstream in(listing);
    std::string out, word;
    while (in >> word)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { tuzClearError(); }
    void TearDown() override { tuzClearError(); }
};

TEST_F(ConsoleTest, PipeReceivesExactBytesAfterBufferedStdio)
{
    TempDir dir("tuz_console");
    std::string listing = (dir.path / "od").string();
    FILE *od = popen(("od -An -tx1 > '" + listing + "'").c_str(), "w");
    ASSERT_NE(od, nullptr);
    bool wrote, refused, line, viaWriter;
    Caught bad;
    {
        Redirect out(1, fileno(od));
        printf("A");  // still in the C library's buffer: must come out first
        wrote = tuzConsoleWrite(XCONSOLE_STDOUT, sv("\xc3\xa9"));
        refused = !tuzConsoleWrite(XCONSOLE_STDOUT, sv("ok\xff"));
        bad = take();
        line = tuzConsoleWriteLine(XCONSOLE_STDOUT, sv("z"));
        printf("B");
        xwriter *w = tuzWriterStdout();
        viaWriter = tuzWriterWriteFull(w, "C", 1, nullptr) && tuzWriterDestroy(w);
        printf("D");
        tuzConsoleFlush(XCONSOLE_STDOUT);
    }
    pclose(od);
    EXPECT_TRUE(wrote && refused && line && viaWriter);
    expectCaught(bad, "tuz.console", XCONSOLE_ERROR_UTF8, "write", "console text is not valid UTF-8");
    EXPECT_EQ(bad.kind, XERR_VALUE);
    EXPECT_EQ(odBytes(slurp(listing)), "41 c3 a9 7a 0a 42 43 44");
}

TEST_F(ConsoleTest, ClosedPipeIsAnErrorNotADeadProcess)
{
    Pipe p;
    p.closeRead();
    bool console, writer, flushed, locked, flushedConsole;
    Caught consoleError, writerError, lockError, flushError, flushConsoleError;
    {
        Redirect err(2, p.write);
        console = tuzConsoleWrite(XCONSOLE_STDERR, sv("x"));
        consoleError = take();
        xwriter *w = tuzWriterStderr();
        writer = tuzWriterWrite(w, "x", 1, nullptr);
        writerError = take();
        tuzWriterDestroy(w);
    }
    {
        Redirect out(1, p.write);
        printf("pending");
        flushed = tuzConsoleFlush(XCONSOLE_STDOUT);
        flushConsoleError = take();
        printf("pending");
        locked = tuzConsoleWrite(XCONSOLE_STDOUT, sv("y"));
        lockError = take();
        printf("pending");
        xwriter *w = tuzWriterStdout();
        flushedConsole = tuzWriterFlush(w);
        flushError = take();
        tuzWriterDestroy(w);
    }
    EXPECT_FALSE(console || writer || flushed || locked || flushedConsole);
    expectCaught(consoleError, "tuz.console", XCONSOLE_ERROR_WRITE, "write",
                 "failed to write redirected console stream", 109);
    expectCaught(writerError, "tuz.io", XIO_ERROR_WRITE, "write-standard", "standard output write failed", 109);
    expectCaught(flushConsoleError, "tuz.console", XCONSOLE_ERROR_FLUSH, "flush", "failed to flush console", 109);
    expectCaught(lockError, "tuz.console", XCONSOLE_ERROR_FLUSH, "open",
                 "failed to flush console before direct write", 109);
    expectCaught(flushError, "tuz.io", XIO_ERROR_FLUSH, "flush-standard", "standard output flush failed", 109);
}

struct Style {
    int32_t fg, bg;
    uint32_t attributes;
    const char *prefix;
};

const Style kStyles[] = {
    {-1, -1, 0, "\33[0m"},
    {196, -1, 0, "\33[0;38;5;196m"},
    {0x1FF8000, -1, 0, "\33[0;38;2;255;128;0m"},
    {-1, 9, 0, "\33[0;101m"},
    {1, 4, XCONSOLE_BOLD | XCONSOLE_UNDERLINE, "\33[0;1;4;31;44m"},
    {15, 0, 31, "\33[0;1;2;3;4;7;97;40m"},
    {8, 7, XCONSOLE_DIM, "\33[0;2;90;47m"},
    {-1, XCONSOLE_RGB(1, 2, 3), XCONSOLE_REVERSE, "\33[0;7;48;2;1;2;3m"},
    {255, 16, XCONSOLE_ITALIC, "\33[0;3;38;5;255;48;5;16m"},
};

TEST_F(ConsoleTest, TerminalGetsStyleTextAndReset)
{
    EnvScope noColor("NO_COLOR", nullptr), term("TERM", "xterm-256color");
    Pty pty(120, 40);
    std::vector<bool> ok;
    bool terminal, resized;
    int mode;
    uint32_t columns = 0, rows = 0, columns2 = 0, rows2 = 0;
    {
        Redirect out(1, pty.slave);
        terminal = tuzConsoleIsTerminal(XCONSOLE_STDOUT);
        mode = tuzConsoleColorMode(XCONSOLE_STDOUT);
        tuzConsoleSize(XCONSOLE_STDOUT, &columns, &rows);
        winsize ws{25, 80, 0, 0};
        resized = ioctl(pty.master, TIOCSWINSZ, &ws) == 0;
        tuzConsoleSize(XCONSOLE_STDOUT, &columns2, &rows2);
        for (const Style &s : kStyles)
            ok.push_back(tuzConsoleWriteStyled(XCONSOLE_STDOUT, sv("h\xc3\xa9"), s.fg, s.bg, s.attributes));
        ok.push_back(tuzConsoleWrite(XCONSOLE_STDOUT, sv("|plain")));
    }
    std::string expected;
    for (const Style &s : kStyles)
        expected += std::string(s.prefix) + "h\xc3\xa9\33[0m";
    EXPECT_EQ(pty.drain(), expected + "|plain");
    EXPECT_EQ(ok, std::vector<bool>(std::size(kStyles) + 1, true));
    EXPECT_TRUE(terminal);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(columns, 120u);
    EXPECT_EQ(rows, 40u);
    ASSERT_TRUE(resized);
    EXPECT_EQ(columns2, 80u);
    EXPECT_EQ(rows2, 25u);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(ConsoleTest, NoColourMeansPlainText)
{
    struct Case {
        const char *name;
        bool terminal;
        const char *noColor, *term;
    } cases[] = {
        {"NO_COLOR empty", true, "", "xterm"},
        {"NO_COLOR set", true, "1", "xterm"},
        {"TERM dumb", true, nullptr, "dumb"},
        {"pipe", false, nullptr, "xterm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope noColor("NO_COLOR", c.noColor), term("TERM", c.term);
        Pty pty;
        Pipe pipe;
        int mode;
        bool terminal, styled, sized;
        uint32_t columns = 9, rows = 9;
        {
            Redirect out(1, c.terminal ? pty.slave : pipe.write);
            mode = tuzConsoleColorMode(XCONSOLE_STDOUT);
            terminal = tuzConsoleIsTerminal(XCONSOLE_STDOUT);
            styled = tuzConsoleWriteStyled(XCONSOLE_STDOUT, sv("text"), 1, 2, XCONSOLE_BOLD);
            sized = tuzConsoleSize(XCONSOLE_STDOUT, &columns, &rows);
        }
        EXPECT_EQ(mode, 0);
        EXPECT_EQ(terminal, c.terminal);
        EXPECT_TRUE(styled);
        EXPECT_EQ(c.terminal ? pty.drain() : pipe.drain(), "text");
        EXPECT_TRUE(sized);
        if (!c.terminal) {
            EXPECT_EQ(columns, 0u);
            EXPECT_EQ(rows, 0u);
        }
    }
}

TEST_F(ConsoleTest, BadArgumentsWriteNothing)
{
    Pipe pipe;
    struct Styled {
        int32_t fg, bg;
        uint32_t attributes;
        cstr message;
    } styles[] = {
        {-1, -1, 32, "invalid text attributes"},   {256, -1, 0, "invalid terminal color"},
        {-2, -1, 0, "invalid terminal color"},     {-1, 0xFFFFFF, 0, "invalid terminal color"},
        {0x2000000, -1, 0, "invalid terminal color"},
    };
    std::vector<Caught> styleErrors;
    Caught stream, view, lockStream, unbound, sizeOut, sizeStream, colorStream, terminalStream, flushStream;
    int colorMode;
    {
        Redirect out(1, pipe.write);
        for (const Styled &s : styles) {
            tuzConsoleWriteStyled(XCONSOLE_STDOUT, sv("x"), s.fg, s.bg, s.attributes);
            styleErrors.push_back(take());
        }
        tuzConsoleWrite(xconsolestream(3), sv("x"));
        stream = take();
        tuzConsoleWriteLine(XCONSOLE_STDOUT, {nullptr, 1});
        view = take();
        tuzconsolestreamlock record;
        tuzConsoleStreamLock(xconsolestream(0), &record);
        lockStream = take();
        record.Stream = 0;
        tuzConsoleStreamWrite(&record, "x", 1);
        unbound = take();
        tuzConsoleSize(XCONSOLE_STDOUT, nullptr, nullptr);
        sizeOut = take();
        uint32_t c, r;
        tuzConsoleSize(xconsolestream(7), &c, &r);
        sizeStream = take();
        colorMode = tuzConsoleColorMode(xconsolestream(-1));
        colorStream = take();
        tuzConsoleIsTerminal(xconsolestream(0));
        terminalStream = take();
        tuzConsoleFlush(xconsolestream(4));
        flushStream = take();
    }
    EXPECT_EQ(pipe.drain(), "");
    for (size_t i = 0; i < std::size(styles); i++) {
        expectCaught(styleErrors[i], "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", styles[i].message);
        EXPECT_EQ(styleErrors[i].kind, XERR_RANGE);
    }
    for (const Caught *c : {&stream, &lockStream, &terminalStream, &flushStream}) {
        expectCaught(*c, "tuz.console", XCONSOLE_ERROR_STREAM, "stream", "invalid console stream");
        EXPECT_EQ(c->kind, XERR_ARGUMENT);
    }
    expectCaught(view, "tuz.core", 1, "validate", "invalid argument");
    expectCaught(unbound, "tuz.core", 1, "validate", "invalid argument");
    expectCaught(sizeOut, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", "invalid terminal size argument");
    expectCaught(sizeStream, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", "invalid terminal size argument");
    expectCaught(colorStream, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", "invalid console stream");
    EXPECT_EQ(colorMode, -1);
}

TEST_F(ConsoleTest, LockedWritersOnThreadsNeverInterleave)
{
    Pipe pipe;
    std::string received;
    std::thread reader([&] { received = readToEnd(pipe.read); });
    constexpr int kThreads = 4, kLines = 40;
    const std::string payload(6000, '.');  // longer than the pipe's atomic write
    std::atomic<int> failures{0};
    {
        Redirect err(2, pipe.write);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; t++)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; i++) {
                    // The logger's way: one lock around several writes.
                    tuzconsolestreamlock record;
                    if (!tuzConsoleStreamLock(XCONSOLE_STDERR, &record)) {
                        failures++;
                        continue;
                    }
                    std::string head = "[" + std::to_string(t) + ":";
                    bool ok = tuzConsoleStreamWrite(&record, head.data(), head.size()) &&
                              tuzConsoleStreamWrite(&record, payload.data(), payload.size()) &&
                              tuzConsoleStreamWrite(&record, "]\n", 2) && tuzConsoleStreamFlush(&record);
                    tuzConsoleStreamUnlock(&record);
                    // And whole lines from the public call.
                    ok = ok && tuzConsoleWriteLine(XCONSOLE_STDERR, sv("<" + std::to_string(t) + payload + ">"));
                    failures += !ok;
                }
            });
        for (auto &w : writers)
            w.join();
    }
    pipe.closeWrite();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<std::string, int> seen;
    std::istringstream lines(received);
    for (std::string line; std::getline(lines, line);)
        seen[line]++;
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(seen["[" + std::to_string(t) + ":" + payload + "]"], kLines);
        EXPECT_EQ(seen["<" + std::to_string(t) + payload + ">"], kLines);
    }
    EXPECT_EQ(seen.size(), size_t(2 * kThreads));  // any interleaving makes a line of its own
}

}  // namespace
