// Children on a pseudo-terminal: the child leads its own session with the
// terminal as 0-2, sees the configured size, gets resized, prints what it
// prints under script(1), and ends a terminal run's input at ^D.
// ctest-label: concurrency
#include <tuz/process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tuz/expect_error.h"
#include "tuz/process/process_test_util.h"

namespace {

// Runs children on a pseudo-terminal in two ways. The session and resize tests spawn a child and
// talk to it through the process object. The other three hand a config to tuzProcessRun and
// inspect the captured bytes and wait result, giving each result back with tuzProcessResultUnit. A
// terminal merges both outputs into the stdout stream, so line order and the \r\n endings are part
// of what is compared. Refused calls are checked right after they are made, against the domain
// declared here.
constexpr const char *kDomain = "tuz.process";

TEST(ProcessTerminal, ChildLeadsASessionOnTheTerminalOfTheGivenSize)
{
    ASSERT_TRUE(tuzProcessTerminalSupported());
    // Python is a child of the shell, so the first True means the shell's pid is the session id,
    // and the second that their shared process group is the terminal's foreground group.
    Command cmd = sh("tty; stty size; echo to-stderr >&2; "
                     "python3 -c 'import os; print(os.getsid(0) == os.getppid(), os.tcgetpgrp(0) == os.getpgrp())'; "
                     "exit 5");
    cmd.config.Terminal = true;
    // The two sizes differ so that a swap would show: stty prints rows first, hence "17 91".
    cmd.config.Columns = 91;
    cmd.config.Rows = 17;
    ProcessPtr p = spawn(cmd.config);
    EXPECT_EQ(tuzProcessStreamNative(p.get(), XPROCESS_STDERR), -1);
    EXPECT_GE(tuzProcessStreamNative(p.get(), XPROCESS_STDIN), 0);
    // rfind at position 0 works as a prefix test, because the number of the pts varies.
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT).rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT), "17 91");
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT), "to-stderr");
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT), "True True");
    // The end of output arrives once the terminal's last holder is gone.
    EXPECT_EQ(readAll(p.get(), XPROCESS_STDOUT), "");
    ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_EQ(tuzProcessStatus(p.get(), nullptr), false);
    tuzClearError();
    xprocessstatus s = statusOf(p.get());
    EXPECT_EQ(s.Kind, XPROCESS_EXIT_CODE);
    EXPECT_EQ(s.Code, 5);
}

TEST(ProcessTerminal, ResizeReachesTheChild)
{
    // The child takes the signal synchronously: a handler printing could
    // land while a print of the main code holds stdout and fail re-entering it.
    Command cmd = python("import os, signal, sys\n"
                         "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGWINCH])\n"
                         "print('ready', flush=True)\n"
                         "signal.sigwait([signal.SIGWINCH])\n"
                         "print('size', *os.get_terminal_size(), flush=True)\n"
                         "sys.stdin.readline()\n");
    cmd.config.Terminal = true;
    ProcessPtr p = spawn(cmd.config);
    // Resizing before this line could deliver SIGWINCH while it is not yet blocked; its default
    // action is to be ignored, and sigwait would then never return.
    ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
    ASSERT_TRUE(tuzProcessResize(p.get(), 100, 40));
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT), "size 100 40");
    struct Case {
        uint32_t columns, rows;
    };
    // Each pair breaks one bound of 1 to 32767 while the other dimension stays valid.
    for (Case k : {Case{0, 24}, Case{24, 0}, Case{32768, 24}, Case{80, 32768}}) {
        EXPECT_FALSE(tuzProcessResize(p.get(), k.columns, k.rows));
        expectError({XERR_RANGE, kDomain, XPROCESS_ERROR_TERMINAL, "terminal.resize",
                     "terminal dimensions must be between 1 and 32767"});
    }
    // Ends the child's readline, so the next resize meets a terminal that has closed rather than a
    // bad size.
    writeAll(p.get(), "\n");
    ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_FALSE(tuzProcessResize(p.get(), 80, 24));
    expectError({XERR_CLOSED, kDomain, XPROCESS_ERROR_TERMINAL, "terminal.resize", "process terminal is closed"});

    EXPECT_FALSE(tuzProcessResize(nullptr, 80, 24));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "terminal.resize", "process is null"});
    Command plain = sh("true");
    ProcessPtr q = spawn(plain.config);
    EXPECT_FALSE(tuzProcessResize(q.get(), 80, 24));
    expectError({XERR_STATE, kDomain, XPROCESS_ERROR_TERMINAL, "terminal.resize", "process is not attached to a terminal"});
    EXPECT_EQ(tuzProcessWait(q.get()), XWAIT_OK);
}

TEST(ProcessTerminal, RunPrintsWhatScriptShows)
{
    const char *script = "printf 'a\\nb\\tc\\n'; printf 'err\\n' >&2";
    xprocessresult ours;
    Command cmd = sh(script);
    cmd.config.Terminal = true;
    ASSERT_TRUE(tuzProcessRun(&cmd.config, nullptr, &ours));
    EXPECT_TRUE(tuzProcessResultSuccess(&ours));
    EXPECT_EQ(ours.Stderr, nullptr);

    xprocessresult peer;
    Command viaScript("script", {"-q", "-c", script, "/dev/null"});
    viaScript.config.Stdin.Mode = XPROCESS_IO_NULL;
    ASSERT_TRUE(tuzProcessRun(&viaScript.config, nullptr, &peer));
    std::string a((const char *)ours.Stdout, ours.StdoutSize), b((const char *)peer.Stdout, peer.StdoutSize);
    // The terminal turns each \n into \r\n and leaves the tab alone; err follows on the same
    // stream.
    EXPECT_EQ(a, "a\r\nb\tc\r\nerr\r\n");
    EXPECT_EQ(a, b);
    tuzProcessResultUnit(&ours);
    tuzProcessResultUnit(&peer);
}

TEST(ProcessTerminal, RunEndsItsInputWithALineEndAndEof)
{
    // Without the final line end the last line would sit in the line
    // discipline and ^D would only hand it over, not end the input.
    struct Case {
        std::string input;
        std::string read;
    };
    // A line end is added only to an unfinished last line: "abc\ndef" gains one, "abc\n" and empty
    // input gain none.
    const Case cases[] = {
        {"abc\ndef", "'abc\\ndef\\n'"},
        {"abc\n", "'abc\\n'"},
        {"", "''"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.input);
        Command cmd = python("import sys; print('read', repr(sys.stdin.read()))");
        cmd.config.Terminal = true;
        xprocessrunoptions options;
        tuzProcessRunOptionsInit(&options);
        options.Input = {(const uint8_t *)k.input.data(), k.input.size()};
        options.Timeout = 20000;
        xprocessresult r;
        ASSERT_TRUE(tuzProcessRun(&cmd.config, &options, &r));
        EXPECT_EQ(r.Wait, XWAIT_OK);
        std::string out((const char *)r.Stdout, r.StdoutSize);
        // Searches instead of comparing, as the output may also hold the terminal's echo of the
        // input.
        EXPECT_NE(out.find("read " + k.read + "\r\n"), std::string::npos) << out;
        // Counts the caller's bytes only: 7 for "abc\ndef", without the added line end.
        EXPECT_EQ(r.InputWritten, k.input.size());
        tuzProcessResultUnit(&r);
    }
}

TEST(ProcessTerminal, StagedStopReachesTheSession)
{
    Command cmd = sh("echo ready; exec sleep 300");
    cmd.config.Terminal = true;
    xprocessrunoptions options;
    tuzProcessRunOptionsInit(&options);
    options.Timeout = 50;
    xprocessresult r;
    ASSERT_TRUE(tuzProcessRun(&cmd.config, &options, &r));
    EXPECT_EQ(r.Wait, XWAIT_TIMEOUT);
    // sleep dies of the first, mildest signal, so no stronger one shows up in the status.
    EXPECT_EQ(r.Status.Signal, SIGINT);
    tuzProcessResultUnit(&r);
}

}  // namespace
