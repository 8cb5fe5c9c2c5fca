// ctest-label: concurrency
// Terminal sessions on pseudo-terminals: the exact bytes a session writes
// (modes, queued output, the reset on close) read back from the master, the
// input sequences tput and xterm produce decoded into events, stty's view of
// the terminal before and after a session, and a child in its own session on
// the terminal so that resizing the master sends it a real SIGWINCH and its
// exit runs the restore hook.
#include <tuz/console.h>
#include <tuz/io.h>
#include <tuz/time.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "tuz/console/console_test_util.h"
#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

// Runs console library sessions against real pseudo-terminals and compares both directions as
// readable strings. Within the test process, Terminal puts a pseudo-terminal on descriptors 0 and
// 1, the test opens a session, types on the master, and checks the lines that next() makes of the
// events; written bytes are compared after finish(). TerminalChild covers what needs a controlling
// terminal or a process exit: it executes this same binary with TUZ_SESSION_CHILD set, and the
// initializer of kChild then runs childMain, which answers over descriptor 3. An open session
// holds the process's standard input, so a test must end its session before another can open.
constexpr uint32_t kRaw = XCONSOLE_SESSION_RAW;
constexpr uint32_t kMouse = XCONSOLE_SESSION_MOUSE;
constexpr uint32_t kPaste = XCONSOLE_SESSION_PASTE;
constexpr uint32_t kAlternate = XCONSOLE_SESSION_ALTERNATE_SCREEN;

std::string keyName(uint32_t key)
{
    // Indexed by the distance from XCONSOLE_KEY_ESCAPE, so the order of the names has to follow
    // the order of the key codes.
    static const char *const kNames[] = {"escape", "enter", "tab",  "backspace", "up",     "down",
                                         "left",   "right", "home", "end",       "insert", "delete",
                                         "pageup", "pagedown"};
    // The ranges are tested from the highest down, since a function key would also pass the escape
    // test below. XCONSOLE_KEY_F1 + 9 gives "F10".
    if (key >= XCONSOLE_KEY_F1)
        return "F" + std::to_string(key - XCONSOLE_KEY_F1 + 1);
    if (key >= XCONSOLE_KEY_ESCAPE)
        return kNames[key - XCONSOLE_KEY_ESCAPE];
    // Keys below the named ones are plain characters, so byte 0x01 decoded as Ctrl+A prints as "A"
    // with "+ctrl" added by describe().
    return std::string(1, char(key));
}

// An event as one line: "key up+ctrl", "text é U+00E9", "mouse left down 9,4".
std::string describe(const xconsoleevent *e)
{
    std::string d;
    // Copied by size into a string of its own, because next() destroys the event before it returns
    // the line. Events without text give an empty string.
    std::string text = e->Text ? std::string(reinterpret_cast<const char *>(e->Text->Data), e->Text->Size) : "";
    // The longest result is a space, "U+", eight hex digits and the terminating zero, 12 bytes in
    // all.
    char hex[16];
    switch (e->Kind) {
    case XCONSOLE_EVENT_TEXT:
        d = "text " + text;
        // Only characters beyond ASCII get their code point, padded to at least four digits: 0xE9
        // prints as U+00E9, 0x1F600 as U+1F600.
        if (e->Key >= 0x80) {
            snprintf(hex, sizeof hex, " U+%04X", e->Key);
            d += hex;
        }
        break;
    case XCONSOLE_EVENT_KEY:
        d = "key " + keyName(e->Key);
        break;
    case XCONSOLE_EVENT_MOUSE:
        d = "mouse ";
        // A wheel step is described by its direction alone, so the button and the up or down state
        // are looked at only when Wheel is zero.
        if (e->Wheel)
            d += e->Wheel > 0 ? "wheel+1" : "wheel-1";
        else
            d += std::string(e->Key == XCONSOLE_MOUSE_LEFT    ? "left"
                             : e->Key == XCONSOLE_MOUSE_RIGHT ? "right"
                             : e->Key == XCONSOLE_MOUSE_MIDDLE ? "middle"
                                                              : "none") +
                 (e->Down ? " down" : " up");
        d += " " + std::to_string(e->X) + "," + std::to_string(e->Y);
        break;
    case XCONSOLE_EVENT_PASTE:
        d = "paste " + text;
        break;
    case XCONSOLE_EVENT_RESIZE:
        d = "resize " + std::to_string(e->Columns) + "x" + std::to_string(e->Rows);
        break;
    case XCONSOLE_EVENT_CLOSED:
        d = "closed";
        break;
    }
    // The suffixes have a fixed order, shift, ctrl, alt, then the repeat count. Expected strings
    // must use the same order, as in "key down+shift+ctrl+alt".
    if (e->Modifiers & XCONSOLE_MOD_SHIFT)
        d += "+shift";
    if (e->Modifiers & XCONSOLE_MOD_CTRL)
        d += "+ctrl";
    if (e->Modifiers & XCONSOLE_MOD_ALT)
        d += "+alt";
    if (e->Repeat != 1)
        d += " repeat " + std::to_string(e->Repeat);
    return d;
}

// The next event as a line, "timeout" or "error <message>" (the error cleared).
std::string next(xconsolesession *s, int timeoutMs = 5000)
{
    xconsoleevent *e = tuzConsoleSessionRead(s, timeoutMs);
    if (!e) {
        // A null event means either a timeout or a failure, and only a pending error tells them
        // apart. An error left over from an earlier call would therefore turn a plain timeout into
        // "error ...".
        xerror *err = tuzTakeError();
        std::string d = err ? std::string("error ") + tuzErrorMessage(err) : "timeout";
        tuzErrorFree(err);
        return d;
    }
    std::string d = describe(e);
    tuzConsoleEventDestroy(e);
    return d;
}

// Repeats the write because a terminal may take only part of a long string. It returns void
// because ASSERT_GT leaves the function with a bare return; after such a failure the remaining
// bytes are not sent and the caller carries on.
void writeAll(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

// Replaces only ESC, so that a failure message shows the sequences instead of sending them to the
// developer's terminal. Other control bytes and UTF-8 pass unchanged.
std::string visible(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        out += c == 0x1B ? std::string("\\e") : std::string(1, char(c));
    return out;
}

// Standard input and output on a pseudo-terminal for one test, the master's
// output collected by a thread. gtest prints to descriptor 1, so a failure
// seen meanwhile lands in the output, which is shown when the test failed.
class Terminal {
public:
    // Tests that compare line settings or rely on line input pass raw as false; otherwise the
    // terminal would already have the settings that a raw session is supposed to bring.
    explicit Terminal(bool raw = true, unsigned short columns = 80, unsigned short rows = 24)
        : pty_(columns, rows, raw), path_(ttyname(pty_.slave))
    {
        in_.emplace(0, pty_.slave);
        out_.emplace(1, pty_.slave);
        // The master is read all the time, since a session writing more than the terminal can
        // buffer, such as the 16 MiB test, would otherwise block in its flush. Until the thread is
        // joined, output_ belongs to it.
        reader_ = std::thread([this] { output_ = readToEnd(pty_.master); });
    }
    ~Terminal()
    {
        // Must come first: it joins the reader, as destroying a joinable std::thread ends the
        // process, and it makes output_ complete before it is printed.
        finish();
        if (::testing::Test::HasFailure())
            fprintf(stderr, "terminal output: %s\n", visible(output_).c_str());
    }
    void type(const std::string &bytes) { writeAll(pty_.master, bytes); }
    void resize(unsigned short columns, unsigned short rows)
    {
        // The kernel's structure has rows before columns, the reverse of this method's parameters;
        // the two zeros are the pixel sizes.
        winsize ws{rows, columns, 0, 0};
        ASSERT_EQ(ioctl(pty_.master, TIOCSWINSZ, &ws), 0);
    }
    std::string stty() const { return runCommand("stty -a -F " + path_); }
    // Gives the standard descriptors back; everything the session wrote.
    const std::string &finish()
    {
        // The reader ends only when the last descriptor of the slave is gone, so both redirections
        // and the slave itself are given up before the join; joining earlier would wait forever. A
        // second call finds the thread joined and just returns the same output, which lets the
        // destructor call it again.
        if (reader_.joinable()) {
            out_.reset();
            in_.reset();
            close(pty_.slave);
            pty_.slave = -1;
            reader_.join();
        }
        return output_;
    }

private:
    // Declared before path_ because members are initialized in this order and ttyname() needs the
    // open slave.
    Pty pty_;
    std::string path_;
    // Optional so that finish() can undo the redirections while the object is still alive.
    std::optional<Redirect> in_, out_;
    std::thread reader_;
    std::string output_;
};

// Resets colours and attributes. It starts what a session writes on close; the sequences that undo
// cursor and modes follow it where the session used them.
constexpr char kLeaveBase[] = "\033[0m";

class ConsoleSessionTest : public ::testing::Test {
protected:
    // A pending error from an earlier test would be taken for this test's own by next() and by the
    // checks that no error is set.
    void SetUp() override { tuzClearError(); }
    void TearDown() override { tuzClearError(); }
};

TEST_F(ConsoleSessionTest, QueuedOutputReachesTheTerminalOnlyOnFlush)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kMouse | kPaste | kAlternate);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(tuzConsoleSessionPasteSupported(s));
    // The size counts bytes, not characters: five letters, one of them two bytes long, make 6.
    EXPECT_TRUE(tuzConsoleSessionWrite(s, {"h\xC3\xA9llo", 6}));
    EXPECT_TRUE(tuzConsoleSessionMove(s, 0, 0));
    // Positions are zero-based with the column first, while the terminal counts from 1 with the
    // row first, so (4, 9) is sent as "\033[10;5H".
    EXPECT_TRUE(tuzConsoleSessionMove(s, 4, 9));
    EXPECT_TRUE(tuzConsoleSessionClear(s, 0));
    EXPECT_TRUE(tuzConsoleSessionClear(s, 1));
    EXPECT_TRUE(tuzConsoleSessionClear(s, 2));
    EXPECT_TRUE(tuzConsoleSessionCursor(s, false));
    // Expected as one sequence that starts with a reset: 0, then 1 and 4 for bold and underline,
    // 31 for foreground colour 1, and 48;2;1;2;3 for the RGB background.
    EXPECT_TRUE(tuzConsoleSessionStyle(s, 1, XCONSOLE_RGB(1, 2, 3), XCONSOLE_BOLD | XCONSOLE_UNDERLINE));
    // A direct write overtakes everything still queued.
    EXPECT_TRUE(tuzConsoleWrite(XCONSOLE_STDOUT, {"|", 1}));
    EXPECT_TRUE(tuzConsoleSessionFlush(s));
    // Left unflushed on purpose: closing has to send what is queued before it writes the reset, so
    // "tail" must appear ahead of kLeaveBase.
    EXPECT_TRUE(tuzConsoleSessionWrite(s, {"tail", 4}));
    EXPECT_TRUE(tuzConsoleSessionClose(s));
    EXPECT_TRUE(tuzConsoleSessionClosed(s));
    EXPECT_FALSE(tuzConsoleSessionPasteSupported(s));
    tuzConsoleSessionDestroy(s);
    // The mode sequences stand before the "|" because opening sends them at once, without a flush.
    // On close the modes are switched off in the reverse order of switching on, after the style
    // reset and the cursor.
    EXPECT_EQ(visible(t.finish()), visible(std::string("\033[?1049h\033[?1000h\033[?1006h\033[?2004h|h\xC3\xA9llo"
                                                       "\033[1;1H\033[10;5H\033[2J\033[H\033[2K\033[J\033[?25l"
                                                       "\033[0;1;4;31;48;2;1;2;3m") +
                                           "tail" + kLeaveBase + "\033[?25h\033[?2004l\033[?1006l\033[?1000l\033[?1049l"));
}

TEST_F(ConsoleSessionTest, RefusedArgumentsQueueNothing)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(tuzConsoleSessionPasteSupported(s));
    struct Case {
        const char *what;
        std::function<bool()> call;
        xerrkind kind;
        int32_t code;
        cstr operation;
        cstr message;
    };
    // Since the terminal counts from 1, position UINT32_MAX would need a number one too large for
    // 32 bits. A colour of -1 is accepted, as the attributes row gets past it to its own error,
    // while -2 and 256 are refused.
    const Case cases[] = {
        {"move x", [&] { return tuzConsoleSessionMove(s, UINT32_MAX, 0); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL,
         "terminal", "cursor position overflow"},
        {"move y", [&] { return tuzConsoleSessionMove(s, 0, UINT32_MAX); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL,
         "terminal", "cursor position overflow"},
        {"clear 3", [&] { return tuzConsoleSessionClear(s, 3); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL, "terminal",
         "invalid clear mode"},
        {"clear -1", [&] { return tuzConsoleSessionClear(s, -1); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL, "terminal",
         "invalid clear mode"},
        {"timeout", [&] { return tuzConsoleSessionRead(s, -2) != nullptr; }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL,
         "terminal", "invalid event timeout"},
        {"colour 256", [&] { return tuzConsoleSessionStyle(s, 256, -1, 0); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL,
         "terminal", "invalid terminal color"},
        {"colour -2", [&] { return tuzConsoleSessionStyle(s, -1, -2, 0); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL,
         "terminal", "invalid terminal color"},
        {"attributes", [&] { return tuzConsoleSessionStyle(s, -1, -1, 32); }, XERR_RANGE, XCONSOLE_ERROR_TERMINAL,
         "terminal", "invalid text attributes"},
        {"utf-8", [&] { return tuzConsoleSessionWrite(s, {"ok\xC3", 3}); }, XERR_VALUE, XCONSOLE_ERROR_UTF8, "write",
         "console text is not valid UTF-8"},
        {"surrogate", [&] { return tuzConsoleSessionWrite(s, {"\xED\xA0\x80", 3}); }, XERR_VALUE,
         XCONSOLE_ERROR_UTF8, "write", "console text is not valid UTF-8"},
        {"null text", [&] { return tuzConsoleSessionWrite(s, {nullptr, 1}); }, XERR_ARGUMENT, 1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        // Code 1 doubles as the mark of the null text row, whose error is expected without the
        // "tuz.console" name.
        expectError({c.kind, c.code == 1 ? nullptr : "tuz.console", c.code, c.operation, c.message});
    }
    // This is what proves that nothing was queued. Had the invalid text "ok\xC3" left its valid
    // first two bytes behind, the terminal would show "okok".
    EXPECT_TRUE(tuzConsoleSessionWrite(s, {"ok", 2}));
    EXPECT_TRUE(tuzConsoleSessionFlush(s));
    EXPECT_TRUE(tuzConsoleSessionClose(s));
    tuzConsoleSessionDestroy(s);
    EXPECT_EQ(visible(t.finish()), visible(std::string("ok") + kLeaveBase));
}

TEST_F(ConsoleSessionTest, OutputQueueHoldsSixteenMebibytes)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(0);
    ASSERT_NE(s, nullptr);
    const std::string full(0x1000000, 'a');
    // One byte above the limit of 0x1000000, or 16777216. It is refused as a whole even though the
    // queue is empty, while exactly the limit is accepted next.
    const std::string over(0x1000001, 'b');
    EXPECT_FALSE(tuzConsoleSessionWrite(s, {over.data(), over.size()}));
    expectError({XERR_RANGE, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", "terminal output queue limit exceeded"});
    EXPECT_TRUE(tuzConsoleSessionWrite(s, {full.data(), full.size()}));
    EXPECT_FALSE(tuzConsoleSessionWrite(s, {"x", 1}));
    expectError({XERR_RANGE, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", "terminal output queue limit exceeded"});
    // Cursor movement goes through the same queue as text, so a full queue refuses it too. The
    // flush below makes room again.
    EXPECT_FALSE(tuzConsoleSessionMove(s, 0, 0));
    tuzClearError();
    EXPECT_TRUE(tuzConsoleSessionFlush(s));
    EXPECT_TRUE(tuzConsoleSessionWrite(s, {"x", 1}));
    EXPECT_TRUE(tuzConsoleSessionClose(s));
    tuzConsoleSessionDestroy(s);
    const std::string &out = t.finish();
    // sizeof counts the terminating zero, hence the - 1: 16777216 + 1 + 4 gives 16777221 bytes.
    EXPECT_EQ(out.size(), full.size() + 1 + sizeof kLeaveBase - 1);
    // A plain truth check, because EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(out == full + "x" + kLeaveBase) << "output differs";
}

TEST_F(ConsoleSessionTest, ClosedAndForeignSessionsAreRefused)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw);
    ASSERT_NE(s, nullptr);
    struct Call {
        const char *what;
        std::function<bool(xconsolesession *)> run;
    };
    // The "bad clear" entry has an invalid mode as well, yet must report the same error as the
    // others. This fixes the order of checks: thread and closed state come before the arguments.
    const Call calls[] = {
        {"write", [](xconsolesession *x) { return tuzConsoleSessionWrite(x, {"a", 1}); }},
        {"flush", [](xconsolesession *x) { return tuzConsoleSessionFlush(x); }},
        {"move", [](xconsolesession *x) { return tuzConsoleSessionMove(x, 1, 1); }},
        {"clear", [](xconsolesession *x) { return tuzConsoleSessionClear(x, 0); }},
        {"bad clear", [](xconsolesession *x) { return tuzConsoleSessionClear(x, 9); }},
        {"cursor", [](xconsolesession *x) { return tuzConsoleSessionCursor(x, false); }},
        {"style", [](xconsolesession *x) { return tuzConsoleSessionStyle(x, 1, 2, 0); }},
        {"read", [](xconsolesession *x) { return tuzConsoleSessionRead(x, 0) != nullptr; }},
    };
    const ExpectedError foreign{XERR_STATE, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal",
                                "terminal session belongs to another thread"};
    const ExpectedError closed{XERR_CLOSED, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal",
                               "terminal session is closed"};
    // The session belongs to the thread that opened it, so everything here is refused except
    // asking whether it is closed. Even a refused close must leave it open, which the last check
    // confirms.
    std::thread([&] {
        for (const Call &c : calls) {
            SCOPED_TRACE(c.what);
            EXPECT_FALSE(c.run(s));
            expectError(foreign);
        }
        EXPECT_FALSE(tuzConsoleSessionClose(s));
        expectError(foreign);
        EXPECT_FALSE(tuzConsoleSessionClosed(s));
    }).join();
    // Closing is repeatable and accepts null, and null counts as closed. None of these calls may
    // leave an error behind.
    EXPECT_TRUE(tuzConsoleSessionClose(s));
    EXPECT_TRUE(tuzConsoleSessionClose(s));
    EXPECT_TRUE(tuzConsoleSessionClose(nullptr));
    EXPECT_TRUE(tuzConsoleSessionClosed(nullptr));
    EXPECT_FALSE(tuzGetError());
    // A null session has to fail exactly like a closed one, with the same error and no crash.
    for (xconsolesession *target : {s, static_cast<xconsolesession *>(nullptr)})
        for (const Call &c : calls) {
            SCOPED_TRACE(c.what);
            EXPECT_FALSE(c.run(target));
            expectError(closed);
        }
    tuzConsoleSessionDestroy(s);
    tuzConsoleSessionDestroy(nullptr);
    EXPECT_EQ(visible(t.finish()), visible(kLeaveBase));
}

TEST_F(ConsoleSessionTest, OpenNeedsTerminalsAndTheStandardInput)
{
    // The flags are refused whatever descriptors 0 and 1 happen to be here, so they have to be
    // checked before the terminals.
    EXPECT_EQ(tuzConsoleSessionOpen(16), nullptr);
    expectError({XERR_RANGE, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal", "invalid terminal session flags"});
    {
        // Standard output redirected to a pipe, input a terminal.
        Pty pty(80, 24, false);
        std::string before = runCommand(std::string("stty -a -F ") + ttyname(pty.slave));
        Pipe pipe;
        // Declared outside the inner block so that the expectations run after the redirections
        // end. A gtest message printed earlier would go into the pipe and spoil the check that it
        // stayed empty.
        xconsolesession *s;
        {
            Redirect in(0, pty.slave), out(1, pipe.write);
            s = tuzConsoleSessionOpen(kRaw | kMouse);
        }
        EXPECT_EQ(s, nullptr);
        expectError({XERR_UNSUPPORTED, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal",
                     "terminal session requires interactive stdin and stdout"});
        EXPECT_EQ(runCommand(std::string("stty -a -F ") + ttyname(pty.slave)), before);
        EXPECT_EQ(pipe.drain(), "");
    }
    {
        // Standard input a pipe, output a terminal.
        Pipe pipe;
        Pty pty(80, 24);
        Redirect in(0, pipe.read), out(1, pty.slave);
        EXPECT_EQ(tuzConsoleSessionOpen(0), nullptr);
        expectError({XERR_UNSUPPORTED, "tuz.console", XCONSOLE_ERROR_TERMINAL, "terminal",
                     "terminal session requires interactive stdin and stdout"});
    }
    // The failures gave the standard input back; a session holds it.
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(0);
    ASSERT_NE(s, nullptr);
    // The session, the character reader and the stream reader compete for one claim on standard
    // input. While the session has it the others fail, and destroying the session without closing
    // it first is enough to release it.
    const ExpectedError inUse{XERR_STATE, nullptr, 0, nullptr, "standard input is already in use"};
    EXPECT_EQ(tuzConsoleSessionOpen(kRaw), nullptr);
    checkError(inUse);
    tuzClearError();
    uint32_t c;
    EXPECT_EQ(tuzConsoleReadChar(&c), -1);
    checkError(inUse);
    tuzClearError();
    EXPECT_EQ(tuzReaderStdin(), nullptr);
    tuzClearError();
    tuzConsoleSessionDestroy(s);
    xreader *r = tuzReaderStdin();
    EXPECT_NE(r, nullptr);
    tuzReaderDestroy(r);
}

TEST_F(ConsoleSessionTest, SttySeesRawModeOnlyWhileOpen)
{
    Terminal t(false);
    const std::string before = t.stty();
    // The two rounds leave the session in different ways. Closing is reserved for the owner
    // thread, but destroying is allowed from another one and has to restore the settings just the
    // same.
    for (bool closeOnOwner : {true, false}) {
        SCOPED_TRACE(closeOnOwner ? "close" : "destroy on another thread");
        xconsolesession *s = tuzConsoleSessionOpen(kRaw | kMouse);
        ASSERT_NE(s, nullptr);
        std::string during = t.stty();
        std::istringstream words(during);
        // Split into whole words because a substring search for "-echo" would also be satisfied by
        // "-echok" or "-echonl".
        std::set<std::string> settings(std::istream_iterator<std::string>{words}, {});
        for (const char *flag : {"-icanon", "-echo", "-isig", "-ixon", "-icrnl"})
            EXPECT_TRUE(settings.count(flag)) << flag << " in " << during;
        EXPECT_NE(during.find("min = 1; time = 0;"), std::string::npos) << during;
        if (closeOnOwner) {
            EXPECT_TRUE(tuzConsoleSessionClose(s));
            tuzConsoleSessionDestroy(s);
        } else
            std::thread([s] { tuzConsoleSessionDestroy(s); }).join();
        EXPECT_EQ(t.stty(), before);
    }
    // Without the raw flag the line discipline stays as it was.
    xconsolesession *s = tuzConsoleSessionOpen(kPaste);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t.stty(), before);
    tuzConsoleSessionDestroy(s);
}

// The system call a thread is blocked in, as /proc shows it ("7" for poll).
std::string blockedIn(pid_t tid)
{
    // The first field is the number of the system call, or the word "running" while the thread is
    // not blocked. If the file cannot be read the result is empty, which the waiting loop treats
    // as not blocked yet.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    file >> number;
    return number;
}

TEST_F(ConsoleSessionTest, DestroyFromAnotherThreadEndsABlockedRead)
{
    Terminal t(false);
    const std::string before = t.stty();
    // Without a limit, and with one of ten minutes: in both rounds only the destroy can plausibly
    // end the read.
    for (int timeoutMs : {-1, 600000}) {
        SCOPED_TRACE(timeoutMs);
        // Hands over the session together with the kernel's thread id, which /proc needs and
        // std::thread::id does not give. It is set even when opening failed, so the waiting test
        // thread is always released.
        std::promise<std::pair<xconsolesession *, pid_t>> opened;
        std::string result;
        std::thread owner([&] {
            xconsolesession *s = tuzConsoleSessionOpen(kRaw);
            opened.set_value({s, gettid()});
            if (s)
                result = next(s, timeoutMs);
        });
        auto [s, tid] = opened.get_future().get();
        if (s) {
            // Once the owner sleeps in poll it is inside Read.
            for (std::string call = blockedIn(tid); call != "7" && call != "271"; call = blockedIn(tid))
                std::this_thread::yield();
            tuzConsoleSessionDestroy(s);
        }
        // The owner writes result, so it may be read only after the join. The assertion on s also
        // has to wait until here, because leaving the test with a joinable thread would end the
        // process.
        owner.join();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(result, "error terminal session is closed");
        EXPECT_EQ(t.stty(), before);
    }
    // One reset for each of the two rounds, although neither session was closed explicitly.
    EXPECT_EQ(visible(t.finish()), visible(std::string(kLeaveBase) + kLeaveBase));
}

struct InputCase {
    // A std::string rather than a C string, because one case contains a zero byte.
    std::string bytes;
    std::vector<std::string> events;
};

// The cases share one session and its input, so a surplus event is not lost: it turns up as the
// first event of the following case and fails there.
void expectEvents(Terminal &t, xconsolesession *s, const std::vector<InputCase> &cases)
{
    for (const InputCase &c : cases) {
        SCOPED_TRACE(visible(c.bytes));
        t.type(c.bytes);
        for (const std::string &want : c.events)
            EXPECT_EQ(next(s), want);
    }
}

// In the key sequences the second parameter is 1 plus a sum of shift 1, alt 2 and ctrl 4: 5 is
// ctrl, 3 is alt, 8 is all three. Control bytes are reported as the character 0x40 higher, so 0x01
// is A and 0x1C is a backslash; the zero byte is reported as space. An ESC directly before a key
// adds alt, even before a whole sequence.
TEST_F(ConsoleSessionTest, DecodesKeysTextMouseAndPaste)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw | kMouse | kPaste);
    ASSERT_NE(s, nullptr);
    // Mouse positions arrive counted from 1 and are reported from 0, so 10;5 becomes 9,4. The
    // button number carries modifiers as added values, shift 4, alt 8, ctrl 16: 20 is the left
    // button with shift and ctrl. After invalid UTF-8, decoding resumes at the first byte that can
    // start a character, so the "(" after \xE2 survives and \xC0\xAF gives two errors. An invalid
    // byte inside a paste costs the whole paste but gives one error.
    const std::vector<InputCase> cases = {
        {"a", {"text a"}},
        {"\xC3\xA9", {"text \xC3\xA9 U+00E9"}},
        {"\xF0\x9F\x98\x80", {"text \xF0\x9F\x98\x80 U+1F600"}},
        {"ab\033[Ac", {"text a", "text b", "key up", "text c"}},
        {"\033[1;5C", {"key right+ctrl"}},
        {"\033[1;3D", {"key left+alt"}},
        {"\033[1;8B", {"key down+shift+ctrl+alt"}},
        {"\033[1;2H\033[F", {"key home+shift", "key end"}},
        {"\033[1~\033[4~", {"key home", "key end"}},
        {"\033[2~\033[3;5~", {"key insert", "key delete+ctrl"}},
        {"\033[5~\033[6;2~", {"key pageup", "key pagedown+shift"}},
        {"\033[11~\033[21~\033[34~", {"key F1", "key F10", "key F20"}},
        {"\033[[A\033[[E", {"key F1", "key F5"}},
        {"\033OM", {"key enter"}},
        {"\t\r\n\x7f\x08", {"key tab", "key enter", "key enter", "key backspace", "key backspace+ctrl"}},
        {std::string("\x01\x03\x1a\x1c\x00", 5), {"key A+ctrl", "key C+ctrl", "key Z+ctrl", "key \\+ctrl", "key  +ctrl"}},
        {"\033a\033\x01\033\033[A\033\xC3\xA9",
         {"text a+alt", "key A+ctrl+alt", "key up+alt", "text \xC3\xA9 U+00E9+alt"}},
        {"\033[<0;10;5M\033[<0;10;5m", {"mouse left down 9,4", "mouse left up 9,4"}},
        {"\033[<2;1;1M\033[<1;300;200M", {"mouse right down 0,0", "mouse middle down 299,199"}},
        {"\033[<64;3;4M\033[<65;3;4M", {"mouse wheel+1 2,3", "mouse wheel-1 2,3"}},
        {"\033[<20;1;1M\033[<40;5;6M", {"mouse left down 0,0+shift+ctrl", "mouse left down 4,5+alt"}},
        {"\033[200~hi\n\033[Athere\033[201~", {"paste hi\n\033[Athere"}},
        {"\033[200~\033[201~", {"paste "}},
        // Reports and sequences without a key are passed over.
        {"\033[?1;2c\033[I\033[O\033[99~\033[<1;2Mx", {"text x"}},
        {"\xFFz", {"error invalid UTF-8 input", "text z"}},
        {"\xE2(", {"error invalid UTF-8 input", "text ("}},
        {"\xC0\xAFy", {"error invalid UTF-8 input", "error invalid UTF-8 input", "text y"}},
        {"\033[200~\xFF\033[201~w", {"error invalid UTF-8 input", "text w"}},
    };
    expectEvents(t, s, cases);
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, DecodesWhatTputSendsForXtermKeys)
{
    // Terminfo numbers modified function keys onward from the twelve real ones: kf13 to kf24 are
    // F1 to F12 with shift, and kf25 starts again with ctrl. So kf20 is 20 - 12, F8 with shift.
    const std::vector<std::pair<const char *, const char *>> keys = {
        {"kcuu1", "key up"},        {"kcud1", "key down"},        {"kcub1", "key left"},
        {"kcuf1", "key right"},     {"khome", "key home"},        {"kend", "key end"},
        {"kich1", "key insert"},    {"kdch1", "key delete"},      {"kpp", "key pageup"},
        {"knp", "key pagedown"},    {"kcbt", "key tab+shift"},    {"kbs", "key backspace"},
        {"kf1", "key F1"},          {"kf4", "key F4"},            {"kf5", "key F5"},
        {"kf9", "key F9"},          {"kf12", "key F12"},          {"kf13", "key F1+shift"},
        {"kf20", "key F8+shift"},   {"kf24", "key F12+shift"},    {"kf25", "key F1+ctrl"},
        {"kLFT", "key left+shift"}, {"kDC", "key delete+shift"},  {"kRIT", "key right+shift"},
    };
    // Filled before the Terminal exists, so tput runs while descriptors 0 and 1 are still the
    // ordinary ones.
    std::vector<InputCase> cases;
    for (auto [name, event] : keys)
        cases.push_back({runCommand(std::string("tput -T xterm-256color ") + name), {event}});
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw);
    ASSERT_NE(s, nullptr);
    expectEvents(t, s, cases);
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, SequencesSplitAcrossReadsWaitForTheirRest)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw | kMouse | kPaste);
    ASSERT_NE(s, nullptr);
    // The first part alone gives nothing (a paste waits for its end however
    // long the input is quiet); the rest completes the event.
    struct Split {
        std::string first;
        int waitMs;
        std::string rest, event;
    };
    // The escape prefixes are read with no waiting time, because an unfinished one is taken for
    // Alt and a character once the input stays quiet, as the last check of this test shows for ESC
    // [. An incomplete character or paste has to survive a real pause.
    const Split splits[] = {
        {"\033[1;", 0, "5A", "key up+ctrl"},
        {"\xE2\x82", 100, "\xAC", "text \xE2\x82\xAC U+20AC"},
        {"\033[<0;12", 0, ";7M", "mouse left down 11,6"},
        {"\033[200~ab", 150, "c\033[201~", "paste abc"},
    };
    for (const Split &c : splits) {
        SCOPED_TRACE(visible(c.first));
        t.type(c.first);
        EXPECT_EQ(next(s, c.waitMs), "timeout");
        t.type(c.rest);
        EXPECT_EQ(next(s), c.event);
    }
    // A lone ESC is the Escape key once nothing follows; ESC [ or ESC O then is Alt.
    expectEvents(t, s, {{"\033", {"key escape"}}, {"\033[", {"text [+alt"}}, {"\033O", {"text O+alt"}}});
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, PasteWithoutEndStopsAtSixteenMebibytes)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw | kPaste);
    ASSERT_NE(s, nullptr);
    // 0x2000 bytes, or 8192, beyond the limit, so the paste overflows while input is still
    // arriving. The "!" marks the end of the data for the loop below.
    const std::string paste = "\033[200~" + std::string(0x1000000 + 0x2000, 'p') + "!";
    // Written by a second thread because the terminal buffers far less than 16 MiB: without a
    // reader at the same time the write would never finish.
    std::thread writer([&] { t.type(paste); });
    // 16 MiB through a terminal takes seconds under a sanitizer on a loaded
    // machine: the bound only stops a hang.
    constexpr int kPasteWaitMs = 120000;
    EXPECT_EQ(next(s, kPasteWaitMs), "error terminal input limit exceeded");
    // Input goes on after the dropped paste: the rest arrives as text.
    size_t texts = 0;
    std::string event;
    // How many letters are dropped with the paste is left open, so they are counted and only zero
    // is a failure. A timeout or an error also ends the loop and then fails the comparison with
    // "!".
    while ((event = next(s, kPasteWaitMs)) == "text p")
        texts++;
    EXPECT_EQ(event, "text !");
    EXPECT_GT(texts, 0u);
    writer.join();
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, ReadTimesOutWithoutAnError)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw);
    ASSERT_NE(s, nullptr);
    double start = tuzTimer();
    // Called directly rather than through next(), which would take the error away that the
    // following line looks for. The timeout is in milliseconds, the timer in seconds.
    EXPECT_EQ(tuzConsoleSessionRead(s, 100), nullptr);
    EXPECT_GE(tuzTimer() - start, 0.1);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzConsoleSessionRead(s, 0), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, LineModeDeliversWholeLinesAndTheEnd)
{
    Terminal t(false);
    xconsolesession *s = tuzConsoleSessionOpen(0);
    ASSERT_NE(s, nullptr);
    // With the terminal in line mode the kernel hands over nothing before the newline, and the
    // newline itself arrives as the enter key.
    t.type("ab\n");
    EXPECT_EQ(next(s), "text a");
    EXPECT_EQ(next(s), "text b");
    EXPECT_EQ(next(s), "key enter");
    t.type("\x04");  // VEOF at the start of a line: the end of input
    EXPECT_EQ(next(s), "closed");
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, ResizeSignalGivesAnEventOnlyForANewSize)
{
    Terminal t;
    xconsolesession *s = tuzConsoleSessionOpen(kRaw);
    ASSERT_NE(s, nullptr);
    // The terminal is nobody's controlling terminal here, so the signal is sent by hand.
    t.resize(100, 40);
    kill(getpid(), SIGWINCH);
    EXPECT_EQ(next(s), "resize 100x40");
    // The size is still 100x40, so the signal may wake the read but must not end it: the call has
    // to go on to its timeout. The key typed next shows that input still works afterwards.
    kill(getpid(), SIGWINCH);
    EXPECT_EQ(next(s, 100), "timeout");
    t.type("k");
    EXPECT_EQ(next(s), "text k");
    tuzConsoleSessionDestroy(s);
}

TEST_F(ConsoleSessionTest, HangUpEndsInputAndCloseStillRestores)
{
    // Uses a bare Pty instead of Terminal, whose reader thread would be reading from the master
    // that this test closes.
    Pty pty(80, 24);
    xconsolesession *s;
    std::string event;
    bool closed = false, sessionClosed = false;
    xerror *closeError = nullptr;
    {
        Redirect in(0, pty.slave), out(1, pty.slave);
        s = tuzConsoleSessionOpen(kRaw | kMouse);
        if (s) {
            // Closing the only master hangs up the terminal: reads on the slave then report the
            // end and writes fail. Results are kept in variables and checked after the block,
            // since descriptor 1 leads to this dead terminal until then.
            close(pty.master);
            pty.master = -1;
            event = next(s);
            tuzConsoleSessionWrite(s, {"lost", 4});
            // Fails because "lost" and the reset cannot be written, yet the session must still
            // count as closed and give standard input back.
            closed = tuzConsoleSessionClose(s);
            closeError = tuzTakeError();
            sessionClosed = tuzConsoleSessionClosed(s);
            tuzConsoleSessionDestroy(s);
        }
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(event, "closed");
    EXPECT_FALSE(closed);
    ASSERT_NE(closeError, nullptr);
    EXPECT_EQ(tuzErrorCode(closeError), XCONSOLE_ERROR_WRITE);
    tuzErrorFree(closeError);
    EXPECT_TRUE(sessionClosed);
    xreader *r = tuzReaderStdin();
    EXPECT_NE(r, nullptr);
    tuzReaderDestroy(r);
}

TEST_F(ConsoleSessionTest, OpenFailingAfterTheModeSwitchPutsItBack)
{
    // Standard output is the terminal opened for reading only: its modes can
    // be saved, but the mode sequences cannot be written.
    Pty pty(80, 24, false);
    termios before, after;
    tcgetattr(pty.slave, &before);
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process,
    // which would change who receives its signals.
    int readOnly = open(ttyname(pty.slave), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    xconsolesession *s;
    xerror *error;
    {
        Redirect in(0, pty.slave), out(1, readOnly);
        s = tuzConsoleSessionOpen(kRaw | kMouse);
        error = tuzTakeError();
    }
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tuzErrorCode(error), XCONSOLE_ERROR_WRITE);
    EXPECT_STREQ(tuzErrorOperation(error), "write");
    tuzErrorFree(error);
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    // These are the fields that a raw session changes: canonical mode, echo and signals in
    // c_lflag, flow control and newline translation in c_iflag, and the minimum and time in c_cc.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    close(readOnly);
    xreader *r = tuzReaderStdin();
    EXPECT_NE(r, nullptr);
    tuzReaderDestroy(r);
}

// A child of this test in its own session with the terminal as its
// controlling terminal; it reports one line per step on descriptor 3.
class TerminalChild {
public:
    explicit TerminalChild(const char *scenario) : pty_(80, 24, false), path_(ttyname(pty_.slave))
    {
        // Taken before the fork, so the child cannot have changed anything yet.
        before_ = stty();
        std::string env = std::string("TUZ_SESSION_CHILD=") + scenario;
        // The environment is put together before the fork because this allocates memory, which is
        // not safe in the child of a process that may have other threads. The pointers stay valid
        // until execve, as env lives to the end of the constructor.
        std::vector<char *> envp;
        for (char **e = environ; *e; e++)
            envp.push_back(*e);
        envp.push_back(env.data());
        envp.push_back(nullptr);
        char exe[] = "/proc/self/exe";
        char *argv[] = {exe, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            close(pty_.master);  // first: it may be descriptor 3
            // Only a session leader without a controlling terminal can acquire one, so setsid()
            // has to come before TIOCSCTTY.
            setsid();
            ioctl(pty_.slave, TIOCSCTTY, 0);
            dup2(pty_.slave, 0);
            dup2(pty_.slave, 1);
            dup2(report_.write, 3);
            execve(exe, argv, envp.data());
            // Reached only when execve failed. _exit skips the exit handlers and buffered output
            // copied from the parent, and 127 tells this apart from the child's own status 0 or 1.
            _exit(127);
        }
        // With the parent's copy closed, the end of the child closes the pipe and line() returns
        // at once instead of waiting out its 10 s.
        report_.closeWrite();
    }
    ~TerminalChild()
    {
        // Reaps the child when an assertion left the test early. wait() resets pid_, so a child
        // already waited for is not waited for twice.
        if (pid_ > 0)
            wait();
    }
    // The next report line; "" when none comes within 10 s.
    std::string line()
    {
        std::string out;
        for (char c;;) {
            pollfd p{report_.read, POLLIN, 0};
            // Reads single bytes so that nothing after the newline is taken from the pipe and lost
            // to the next call. At a timeout or the end of the pipe, the part read so far is
            // returned.
            if (poll(&p, 1, 10000) != 1 || ::read(report_.read, &c, 1) != 1 || c == '\n')
                return out;
            out += c;
        }
    }
    void type(const std::string &bytes) { writeAll(pty_.master, bytes); }
    void resize(unsigned short columns, unsigned short rows)
    {
        winsize ws{rows, columns, 0, 0};
        ASSERT_EQ(ioctl(pty_.master, TIOCSWINSZ, &ws), 0);
    }
    // Not to be called after wait(), which sets pid_ to -1, a value that kill() takes as every
    // process it may signal.
    void signal(int signo) { kill(pid_, signo); }
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // Death by a signal is reported as the shell does it, 128 plus the signal number, so an
        // abort with signal 6 gives 134 and cannot pass for a normal 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string stty() const { return runCommand("stty -a -F " + path_); }
    const std::string &before() const { return before_; }
    std::string output() { return pty_.drain(); }

private:
    Pty pty_;
    std::string path_, before_;
    Pipe report_;
    pid_t pid_ = -1;
};

TEST_F(ConsoleSessionTest, ControllingTerminalResizeSendsOneResize)
{
    TerminalChild child("resize");
    ASSERT_EQ(child.line(), "open 80x24");
    child.type("a");
    EXPECT_EQ(child.line(), "text a");
    // Here the kernel itself sends SIGWINCH, to the foreground process group of the terminal,
    // because the child made it its controlling terminal.
    child.resize(100, 40);
    EXPECT_EQ(child.line(), "resize 100x40");
    // The same size again sends nothing; a signal without a change gives no event.
    child.resize(100, 40);
    child.signal(SIGWINCH);
    // Reports come in order, so reading "text b" next proves that neither the repeated size nor
    // the bare signal produced an event.
    child.type("b");
    EXPECT_EQ(child.line(), "text b");
    child.type("q");
    EXPECT_EQ(child.line(), "text q");
    EXPECT_EQ(child.line(), "closed");
    EXPECT_EQ(child.wait(), 0);
    child.resize(80, 24);  // stty reports the size too
    EXPECT_EQ(child.stty(), child.before());
}

TEST_F(ConsoleSessionTest, ExitWithAnOpenSessionRestoresTheTerminal)
{
    TerminalChild child("exit");
    ASSERT_EQ(child.line(), "open");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stty(), child.before());
    std::string out = child.output();
    const std::string enter = "\033[?1049h\033[?1000h\033[?1006h";
    // Written by the exit hook, not by a close. The cursor is shown again although this child
    // never hid it, and there is no paste sequence because the session was opened without that
    // flag.
    const std::string leave = std::string(kLeaveBase) + "\033[?25h\033[?1006l\033[?1000l\033[?1049l";
    EXPECT_EQ(visible(out), visible(enter + leave));
}

// The child's side of TerminalChild, run before gtest starts.
void report(const std::string &line)
{
    std::string l = line + "\n";
    ssize_t n = ::write(3, l.data(), l.size());
    (void)n;
}

// Still reachable when the exit scenario ends with the session open.
xconsolesession *gChildSession;

int childMain(const std::string &scenario)
{
    uint32_t flags = scenario == "exit" ? kRaw | kMouse | kAlternate : kRaw;
    xconsolesession *s = gChildSession = tuzConsoleSessionOpen(flags);
    if (!s) {
        report(std::string("error ") + tuzErrorMessage(tuzGetError()));
        return 1;
    }
    if (scenario == "exit") {
        report("open");
        // Returned to the initializer of kChild, which passes it to exit(). That runs the exit
        // handlers, and the restore under test depends on them.
        return 0;  // exit() with the session open
    }
    uint32_t columns, rows;
    tuzConsoleSize(XCONSOLE_STDOUT, &columns, &rows);
    report("open " + std::to_string(columns) + "x" + std::to_string(rows));
    for (std::string event; event != "text q";) {
        event = next(s, 10000);
        // Reported before the check, so the parent sees the timeout or the error text instead of
        // just a missing line. The timeout also ensures that an abandoned child ends by itself.
        report(event);
        if (event == "timeout" || event.rfind("error", 0) == 0)
            return 1;
    }
    report(tuzConsoleSessionClose(s) ? "closed" : "close failed");
    tuzConsoleSessionDestroy(s);
    return 0;
}

[[maybe_unused]] const int kChild = [] {
    // Runs during static initialization, before main, so in the child exit() is reached before any
    // test starts. Without the variable it just yields 0 and the tests run as usual.
    if (const char *scenario = getenv("TUZ_SESSION_CHILD"))
        exit(childMain(scenario));
    return 0;
}();

}  // namespace
