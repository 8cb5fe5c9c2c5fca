// Runs and pipelines: captures under each overflow policy, output callbacks,
// input feeding, the deadline and token with the staged stop, the kill of a
// group's leftovers after a normal exit, and pipelines of real programs.
// ctest-label: concurrency
#include <tuz/process.h>
#include <tuz/signal.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tuz/expect_error.h"
#include "tuz/peer_util.h"
#include "process/process_internal.h"
#include "tuz/process/process_test_util.h"

namespace {

constexpr const char *kDomain = "tuz.process";

std::string text(bytes data, size_t size) { return data ? std::string((const char *)data, size) : std::string(); }

// A byte pattern python and the test both produce quickly: a block of the
// prime length 65537 (so a shifted window never matches), repeated.
constexpr size_t kPeriod = 65537;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        size_t j = i % kPeriod;
        s[i] = (char)((j * 7 + j / 251) & 0xFF);
    }
    return s;
}

// python writing pattern(n) to stdout in chunks of varying size.
Command patternWriter(size_t n)
{
    return python("import sys\n"
                  "n = " + std::to_string(n) + "\n"
                  "block = bytes((j * 7 + j // 251) & 255 for j in range(65537))\n"
                  "data = (block * (n // 65537 + 1))[:n]\n"
                  "i, step = 0, 1\n"
                  "while i < n:\n"
                  "    sys.stdout.buffer.write(data[i:i + step]); sys.stdout.buffer.flush()\n"
                  "    i += step; step = step * 3 % 70001 + 1\n");
}

struct RunCall {
    xprocessrunoptions options;
    xprocessresult result;
    RunCall() { tuzProcessRunOptionsInit(&options); }
    ~RunCall() { tuzProcessResultUnit(&result); }
    bool operator()(const xprocessconfig &config) { return tuzProcessRun(&config, &options, &result); }
    std::string out() const { return text(result.Stdout, result.StdoutSize); }
    std::string err() const { return text(result.Stderr, result.StderrSize); }
};

TEST(ProcessRun, OptionsInitAndArgumentErrors)
{
    xprocessrunoptions o;
    memset(&o, 0x5A, sizeof o);
    ASSERT_TRUE(tuzProcessRunOptionsInit(&o));
    EXPECT_EQ(o.Timeout, TUZ_WAIT_FOREVER);
    EXPECT_EQ(o.StopGrace, 250);
    EXPECT_EQ(o.StdoutLimit, XPROCESS_CAPTURE_LIMIT_DEFAULT);
    EXPECT_EQ(o.StderrLimit, (size_t)0x1000000);
    EXPECT_EQ(o.Overflow, XPROCESS_OVERFLOW_ERROR);
    EXPECT_EQ(o.Input.Data, nullptr);
    EXPECT_EQ(o.Output, nullptr);
    EXPECT_FALSE(tuzProcessRunOptionsInit(nullptr));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "run.config", "process run options output is null"});
    xprocesspipelineoptions po;
    ASSERT_TRUE(tuzProcessPipelineOptionsInit(&po));
    EXPECT_EQ(po.StopGrace, 250);
    EXPECT_FALSE(tuzProcessPipelineOptionsInit(nullptr));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "pipeline.config", "pipeline options output is null"});

    xprocessresult r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_FALSE(tuzProcessRun(nullptr, nullptr, &r));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "run", "process run argument is null"});
    EXPECT_EQ(r.Wait, XWAIT_ERROR);  // reset to the empty result
    EXPECT_EQ(r.Status.Code, -1);
    EXPECT_EQ(r.Stdout, nullptr);
    Command cmd = sh("true");
    EXPECT_FALSE(tuzProcessRun(&cmd.config, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "run", "process run argument is null"});
}

TEST(ProcessRun, RefusedOptionsAndEarlyCancelStartNothing)
{
    TempDir dir("process_run_nothing");
    std::string marker = (dir.path / "started").string();
    Command cmd = sh("touch '" + marker + "'");
    xcancel *requested = tuzCancelCreate();
    tuzCancelRequest(requested);
    struct Case {
        const char *what;
        void (*change)(xprocessrunoptions &, xcancel *);
        bool ok;
    };
    const Case cases[] = {
        {"input size without data", [](xprocessrunoptions &o, xcancel *) { o.Input.Size = 3; }, false},
        {"overflow 3", [](xprocessrunoptions &o, xcancel *) { o.Overflow = (xprocessoverflow)3; }, false},
        {"negative grace", [](xprocessrunoptions &o, xcancel *) { o.StopGrace = -1; }, false},
        {"token already requested", [](xprocessrunoptions &o, xcancel *t) { o.Cancel = t; }, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RunCall run;
        k.change(run.options, requested);
        EXPECT_EQ(run(cmd.config), k.ok);
        if (k.ok) {
            EXPECT_EQ(run.result.Wait, XWAIT_CANCELLED);
            EXPECT_EQ(run.result.Status.Kind, XPROCESS_EXIT_NONE);
        } else {
            expectError({XERR_VALUE, kDomain, XPROCESS_ERROR_CONFIG, "run.config", "process run options are invalid"});
        }
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    RunCall bad;
    bad.options.Timeout = -2;
    EXPECT_FALSE(bad(cmd.config));
    expectWaitError();
    EXPECT_FALSE(std::filesystem::exists(marker));
    tuzCancelDestroy(requested);
}

TEST(ProcessRun, ExitCodeIsAResultNotAFailure)
{
    Command cmd = sh("printf out; printf err >&2; exit 3");
    RunCall run;
    ASSERT_TRUE(run(cmd.config));
    EXPECT_EQ(run.result.Wait, XWAIT_OK);
    EXPECT_EQ(run.result.Status.Kind, XPROCESS_EXIT_CODE);
    EXPECT_EQ(run.result.Status.Code, 3);
    EXPECT_FALSE(tuzProcessResultSuccess(&run.result));
    EXPECT_EQ(run.out(), "out");
    EXPECT_EQ(run.err(), "err");
    EXPECT_EQ(run.result.Stdout[run.result.StdoutSize], 0);  // NUL after the bytes
    EXPECT_FALSE(run.result.StdoutTruncated);
    EXPECT_GE(run.result.Duration, 0);

    tuzProcessResultUnit(&run.result);
    EXPECT_EQ(run.result.Stdout, nullptr);
    EXPECT_EQ(run.result.Wait, XWAIT_ERROR);
    EXPECT_EQ(run.result.Status.Code, -1);
    tuzProcessResultUnit(nullptr);
    EXPECT_FALSE(tuzProcessResultSuccess(nullptr));

    xprocessresult r;
    const cstr args[] = {"%s|", "a  b", "c"};
    ASSERT_TRUE(tuzProcessCapture("printf", args, 3, &r));  // found on PATH
    EXPECT_TRUE(tuzProcessResultSuccess(&r));
    EXPECT_EQ(text(r.Stdout, r.StdoutSize), "a  b|c|");
    tuzProcessResultUnit(&r);
    ASSERT_TRUE(tuzProcessShell("cat; echo done; echo oops >&2", &r));  // stdin is the null device
    EXPECT_EQ(text(r.Stdout, r.StdoutSize), "done\n");
    EXPECT_EQ(text(r.Stderr, r.StderrSize), "oops\n");
    tuzProcessResultUnit(&r);
}

// exec keeps ignored dispositions, so a signal the application ignores
// through the runtime must come back to its default in the child.
TEST(ProcessRun, ChildrenDoNotInheritSignalsTheRuntimeIgnores)
{
    ASSERT_TRUE(tuzSignalIgnore(XSIGNAL_INT));
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    Command cmd = sh("grep SigIgn /proc/self/status");
    RunCall run;
    ASSERT_TRUE(run(cmd.config));
    EXPECT_TRUE(tuzSignalRestore(XSIGNAL_INT));
    std::string line = run.out();
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << line;
}

TEST(ProcessRun, CapturePoliciesKeepTheRightBytes)
{
    struct Case {
        size_t produced;
        size_t limit;
        xprocessoverflow policy;
        bool ok;
        size_t keptFrom; // offset of the kept bytes in the output
        size_t kept;
    };
    const size_t MiB = 1 << 20;
    const Case cases[] = {
        {20 * MiB, XPROCESS_CAPTURE_LIMIT_DEFAULT, XPROCESS_OVERFLOW_KEEP_FIRST, true, 0, 16 * MiB},
        {20 * MiB, XPROCESS_CAPTURE_LIMIT_DEFAULT, XPROCESS_OVERFLOW_KEEP_LAST, true, 4 * MiB, 16 * MiB},
        {100000, 1000, XPROCESS_OVERFLOW_KEEP_LAST, true, 99000, 1000},
        {100000, 100000, XPROCESS_OVERFLOW_ERROR, true, 0, 100000},  // exactly the limit
        {100000, 77777, XPROCESS_OVERFLOW_KEEP_FIRST, true, 0, 77777},
        {5, 0, XPROCESS_OVERFLOW_KEEP_LAST, true, 0, 0},
        {300000, 1, XPROCESS_OVERFLOW_KEEP_LAST, true, 299999, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.produced << " limit " << k.limit << " policy " << k.policy);
        Command cmd = patternWriter(k.produced);
        RunCall run;
        run.options.StdoutLimit = k.limit;
        run.options.Overflow = k.policy;
        ASSERT_EQ(run(cmd.config), k.ok);
        EXPECT_EQ(run.result.Wait, XWAIT_OK);
        EXPECT_EQ(run.result.StdoutTruncated, k.kept < k.produced);
        EXPECT_EQ(run.result.StdoutSize, k.kept);
        EXPECT_TRUE(run.out() == pattern(k.produced).substr(k.keptFrom, k.kept));
    }
}

TEST(ProcessRun, OverflowErrorFailsTheRunAndStopsTheChild)
{
    // The child would write 20 MiB; the run fails at the 16 MiB limit and the
    // child, facing a broken pipe, does not block the call.
    Command cmd = patternWriter(20 << 20);
    RunCall run;
    EXPECT_FALSE(run(cmd.config));
    expectError({XERR_RANGE, kDomain, XPROCESS_ERROR_LIMIT, "run.capture", "process output exceeded its capture limit"});
    EXPECT_EQ(run.result.Wait, XWAIT_ERROR);
    EXPECT_TRUE(run.result.StdoutTruncated);
    EXPECT_LE(run.result.StdoutSize, XPROCESS_CAPTURE_LIMIT_DEFAULT);
    EXPECT_NE(run.result.Status.Kind, XPROCESS_EXIT_NONE);
}

struct Seen {
    std::mutex lock;
    std::string out, err;
    int rejectAfter = -1;
    bool setOwnError = false;
};

bool collect(xprocessstream stream, xbytesview chunk, ptr user)
{
    auto *seen = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    (stream == XPROCESS_STDOUT ? seen->out : seen->err).append((const char *)chunk.Data, chunk.Size);
    if (seen->rejectAfter >= 0 && seen->out.size() >= (size_t)seen->rejectAfter) {
        if (seen->setOwnError)
            tuzSetErrorInfo(XERR_PROTOCOL, "test.callback", 42, "callback says no");
        return false;
    }
    return true;
}

TEST(ProcessRun, OutputCallbackSeesEveryChunkAndCanStopTheRun)
{
    {
        Command cmd = patternWriter(200000);
        Seen seen;
        RunCall run;
        run.options.Output = collect;
        run.options.UserData = &seen;
        run.options.StdoutLimit = 0;
        run.options.Overflow = XPROCESS_OVERFLOW_KEEP_FIRST;  // stream only
        ASSERT_TRUE(run(cmd.config));
        EXPECT_TRUE(seen.out == pattern(200000));
        EXPECT_EQ(run.result.StdoutSize, 0u);
        EXPECT_TRUE(run.result.StdoutTruncated);
    }
    for (bool own : {false, true}) {
        Command cmd = patternWriter(1 << 20);
        Seen seen;
        seen.rejectAfter = 1000;
        seen.setOwnError = own;
        RunCall run;
        run.options.Output = collect;
        run.options.UserData = &seen;
        EXPECT_FALSE(run(cmd.config));
        if (own)
            expectError({XERR_PROTOCOL, "test.callback", 42, nullptr, "callback says no"});
        else
            expectError({XERR_IO, kDomain, XPROCESS_ERROR_CALLBACK, "run.output",
                         "process output callback rejected a chunk"});
        EXPECT_EQ(run.result.Wait, XWAIT_ERROR);
    }
}

TEST(ProcessRun, InputIsWrittenWhileOutputDrains)
{
    std::string input = pattern(3 << 20);
    Command cat("/bin/cat", {});
    RunCall run;
    run.options.Input = {(const uint8_t *)input.data(), input.size()};
    ASSERT_TRUE(run(cat.config));
    EXPECT_EQ(run.result.InputWritten, input.size());
    EXPECT_TRUE(run.out() == input);

    // A child that never reads: the run still completes and tells how much
    // the pipe accepted.
    Command quit = sh("exit 0");
    RunCall early;
    early.options.Input = run.options.Input;
    ASSERT_TRUE(early(quit.config));
    EXPECT_TRUE(tuzProcessResultSuccess(&early.result));
    EXPECT_LT(early.result.InputWritten, input.size());

    // Data with size 0 still feeds stdin: the child sees its end at once.
    Command wc("/usr/bin/wc", {"-c"});
    RunCall empty;
    empty.options.Input = {(const uint8_t *)"", 0};
    ASSERT_TRUE(empty(wc.config));
    EXPECT_EQ(empty.out(), "0\n");
}

bool cancelOnReady(xprocessstream, xbytesview chunk, ptr user)
{
    if (std::string((const char *)chunk.Data, chunk.Size).find("ready") != std::string::npos)
        tuzCancelRequest(static_cast<xcancel *>(user));
    return true;
}

TEST(ProcessRun, TimeoutStopsInStagesUpToKill)
{
    // The stop begins once the child reports that it ignores both signals
    // (a deadline could fire before python has installed its handlers).
    Command stubborn = python(
        "import signal, sys, time\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print('ready', flush=True)\n"
        "while True: time.sleep(60)\n");
    xcancel *token = tuzCancelCreate();
    RunCall run;
    run.options.Cancel = token;
    run.options.Output = cancelOnReady;
    run.options.UserData = token;
    ASSERT_TRUE(run(stubborn.config));
    tuzCancelDestroy(token);
    EXPECT_EQ(run.result.Wait, XWAIT_CANCELLED);
    EXPECT_EQ(run.result.Status.Kind, XPROCESS_EXIT_SIGNAL);
    EXPECT_EQ(run.result.Status.Signal, SIGKILL);
    EXPECT_EQ(run.result.Status.Stop, XPROCESS_STOP_KILL_TREE);
    EXPECT_GE(run.result.Duration, 250 + 250);
    EXPECT_EQ(run.out(), "ready\n");

    Command polite = sh("exec sleep 300");
    RunCall second;
    second.options.Timeout = 50;
    ASSERT_TRUE(second(polite.config));
    EXPECT_EQ(second.result.Wait, XWAIT_TIMEOUT);
    EXPECT_EQ(second.result.Status.Signal, SIGINT);
    EXPECT_EQ(second.result.Status.Stop, XPROCESS_STOP_INTERRUPT);
}

TEST(ProcessRun, WithoutAGroupTheStopGoesStraightToTerminate)
{
    // Interrupt needs a group; with none it reaches nobody and its grace is
    // skipped, so SIGTERM to the child alone ends it.
    Command cmd = sh("exec sleep 300");
    cmd.config.NewGroup = false;
    RunCall run;
    run.options.Timeout = 30;
    run.options.StopGrace = 60000;
    ASSERT_TRUE(run(cmd.config));
    EXPECT_EQ(run.result.Wait, XWAIT_TIMEOUT);
    EXPECT_EQ(run.result.Status.Signal, SIGTERM);
    EXPECT_EQ(run.result.Status.Stop, XPROCESS_STOP_TERMINATE);
    EXPECT_LT(run.result.Duration, 60000);  // the Interrupt grace was not waited out
}

TEST(ProcessRun, CancellationDuringTheRunEndsIt)
{
    Command cmd = sh("echo ready; exec sleep 300");
    xcancel *token = tuzCancelCreate();
    RunCall run;
    run.options.Cancel = token;
    run.options.Output = cancelOnReady;
    run.options.UserData = token;
    ASSERT_TRUE(run(cmd.config));
    EXPECT_EQ(run.result.Wait, XWAIT_CANCELLED);
    EXPECT_EQ(run.result.Status.Stop, XPROCESS_STOP_INTERRUPT);
    tuzCancelDestroy(token);
}

TEST(ProcessRun, GroupLeftoversAreKilledAfterANormalExit)
{
    // The background sleep keeps the stdout pipe open; only the kill of the
    // group after the exit lets the pumps see the end.
    Command cmd = sh("sleep 300 & echo $!");
    RunCall run;
    ASSERT_TRUE(run(cmd.config));
    EXPECT_TRUE(tuzProcessResultSuccess(&run.result));
    int grandchild = std::stoi(run.out());
    waitGone(grandchild);
    EXPECT_FALSE(alive(grandchild));
}

TEST(ProcessRun, DeadlineBoundsADescendantOutsideTheGroup)
{
    // Without a group the background sleep survives the child and holds
    // its stdout; the deadline still ends the call, with what was written.
    Command cmd = sh("sleep 300 & echo $!");
    cmd.config.NewGroup = false;
    RunCall run;
    // Long enough for the shell to print and exit on a loaded machine.
    run.options.Timeout = 2000;
    ASSERT_TRUE(run(cmd.config));
    EXPECT_EQ(run.result.Wait, XWAIT_TIMEOUT);
    EXPECT_EQ(run.result.Status.Kind, XPROCESS_EXIT_CODE);
    EXPECT_EQ(run.result.Status.Code, 0);
    int grandchild = std::stoi(run.out());
    EXPECT_TRUE(alive(grandchild));
    kill(grandchild, SIGKILL);
    waitGone(grandchild);
}

TEST(ProcessRun, KeepsTheCallersErrorOnSuccess)
{
    tuzSetErrorInfo(XERR_PROTOCOL, "test.caller", 7, "set before the run");
    Command cmd = sh("echo x; echo y >&2; exit 1");
    RunCall run;
    ASSERT_TRUE(run(cmd.config));
    expectError({XERR_PROTOCOL, "test.caller", 7, nullptr, "set before the run"});
}

TEST(ProcessRun, WithoutExitDescriptorsTheWaiterThreadReportsTheExit)
{
    tuz::process::gUseExitFd = false;
    Command cmd = sh("cat; echo done; exit 9");
    RunCall run;
    std::string input = "in\n";
    run.options.Input = {(const uint8_t *)input.data(), input.size()};
    EXPECT_TRUE(run(cmd.config));
    EXPECT_EQ(run.result.Status.Code, 9);
    EXPECT_EQ(run.out(), "in\ndone\n");
    Command slow = sh("exec sleep 300");
    RunCall stopped;
    stopped.options.Timeout = 30;
    EXPECT_TRUE(stopped(slow.config));
    EXPECT_EQ(stopped.result.Wait, XWAIT_TIMEOUT);
    EXPECT_EQ(stopped.result.Status.Signal, SIGINT);
    tuz::process::gUseExitFd = true;
}

TEST(ProcessRun, SpawnFailureIsTheRunsFailure)
{
    Command cmd("/nonexistent/program", {});
    RunCall run;
    EXPECT_FALSE(run(cmd.config));
    expectError({XERR_NOT_FOUND, kDomain, XPROCESS_ERROR_COMMAND, "spawn.command",
                 "process program could not be resolved"});
    EXPECT_EQ(run.result.Wait, XWAIT_ERROR);
    EXPECT_EQ(run.result.Status.Kind, XPROCESS_EXIT_NONE);
}

// ---- pipelines ----

struct PipelineCall {
    xprocesspipelineoptions options;
    xprocesspipelineresult result;
    PipelineCall() { tuzProcessPipelineOptionsInit(&options); }
    ~PipelineCall() { tuzProcessPipelineResultUnit(&result); }
    bool operator()(const std::vector<xprocessconfig> &stages)
    {
        return tuzProcessPipeline(stages.data(), stages.size(), &options, &result);
    }
    std::string out() const { return text(result.Stdout, result.StdoutSize); }
    std::string err(size_t k) const { return text(result.Stages[k].Stderr, result.Stages[k].StderrSize); }
};

TEST(ProcessPipeline, ThreeStagesPassDataThrough)
{
    Command first = sh("cat; printf 'world\\n'; echo e0 >&2");
    Command second("/usr/bin/tr", {"a-z", "A-Z"});
    Command third = sh("sed s/O/0/g; echo e2 >&2");
    PipelineCall pipe;
    std::string input = "hello\n";
    pipe.options.Input = {(const uint8_t *)input.data(), input.size()};
    ASSERT_TRUE(pipe({first.config, second.config, third.config}));
    EXPECT_TRUE(tuzProcessPipelineSuccess(&pipe.result));
    EXPECT_EQ(pipe.result.Wait, XWAIT_OK);
    ASSERT_EQ(pipe.result.StageCount, 3u);
    EXPECT_EQ(pipe.out(), "HELL0\nW0RLD\n");
    EXPECT_EQ(pipe.err(0), "e0\n");
    EXPECT_EQ(pipe.err(1), "");
    EXPECT_EQ(pipe.err(2), "e2\n");
    EXPECT_EQ(pipe.result.InputWritten, input.size());
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(pipe.result.Stages[k].Status.Code, 0);
}

TEST(ProcessPipeline, LargeDataAndMergedStderrFlowThroughConnectors)
{
    Command gen = patternWriter(4 << 20);
    Command merge = sh("cat; echo tail >&2");
    merge.config.Stderr.Mode = XPROCESS_IO_MERGE;
    Command count("/usr/bin/wc", {"-c"});
    PipelineCall pipe;
    ASSERT_TRUE(pipe({gen.config, merge.config, count.config}));
    EXPECT_EQ(pipe.out(), std::to_string((4 << 20) + 5) + "\n");
    EXPECT_EQ(pipe.result.Stages[1].Stderr, nullptr);
    EXPECT_TRUE(tuzProcessPipelineSuccess(&pipe.result));
}

TEST(ProcessPipeline, AStageThatCannotStartStopsTheOthers)
{
    Command first = sh("exec sleep 300");
    Command missing("/nonexistent/program", {});
    Command last("/bin/cat", {});
    PipelineCall pipe;
    EXPECT_FALSE(pipe({first.config, missing.config, last.config}));
    expectError({XERR_NOT_FOUND, kDomain, XPROCESS_ERROR_COMMAND, "spawn.command",
                 "process program could not be resolved"});
    EXPECT_EQ(pipe.result.Wait, XWAIT_ERROR);
    ASSERT_EQ(pipe.result.StageCount, 3u);
    EXPECT_EQ(pipe.result.Stages[0].Status.Stop, XPROCESS_STOP_INTERRUPT);
    EXPECT_EQ(pipe.result.Stages[0].Status.Signal, SIGINT);
    EXPECT_EQ(pipe.result.Stages[1].Status.Kind, XPROCESS_EXIT_NONE);
    EXPECT_EQ(pipe.result.Stages[2].Status.Code, -1);
    EXPECT_FALSE(tuzProcessPipelineSuccess(&pipe.result));
}

TEST(ProcessPipeline, AStagesLeftoversDoNotHoldItsConnector)
{
    // The first stage's background sleep shares its group and its stdout;
    // killing the group as the stage exits lets the next stage see its end.
    Command first = sh("sleep 300 & echo x");
    Command second("/bin/cat", {});
    PipelineCall pipe;
    ASSERT_TRUE(pipe({first.config, second.config}));
    EXPECT_TRUE(tuzProcessPipelineSuccess(&pipe.result));
    EXPECT_EQ(pipe.out(), "x\n");
}

TEST(ProcessPipeline, ManyStages)
{
    std::vector<std::unique_ptr<Command>> commands;
    std::vector<xprocessconfig> stages;
    for (int k = 0; k < 40; k++) {
        commands.push_back(std::make_unique<Command>("/bin/cat", std::vector<std::string>{}));
        stages.push_back(commands.back()->config);
    }
    PipelineCall pipe;
    std::string input = pattern(200000);
    pipe.options.Input = {(const uint8_t *)input.data(), input.size()};
    ASSERT_TRUE(pipe(stages));
    EXPECT_TRUE(tuzProcessPipelineSuccess(&pipe.result));
    EXPECT_TRUE(pipe.out() == input);
}

TEST(ProcessPipeline, TimeoutStopsEveryStage)
{
    Command a = sh("exec sleep 300");
    Command b = sh("exec sleep 300");
    PipelineCall pipe;
    pipe.options.Timeout = 50;
    ASSERT_TRUE(pipe({a.config, b.config}));
    EXPECT_EQ(pipe.result.Wait, XWAIT_TIMEOUT);
    for (size_t k = 0; k < 2; k++)
        EXPECT_EQ(pipe.result.Stages[k].Status.Signal, SIGINT);
}

bool stageTagger(size_t stage, xprocessstream stream, xbytesview chunk, ptr user)
{
    auto *seen = static_cast<std::vector<std::string> *>(user);
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    (*seen)[stage * 3 + stream].append((const char *)chunk.Data, chunk.Size);
    return true;
}

TEST(ProcessPipeline, CallbackKnowsTheStage)
{
    Command a = sh("echo one; echo a-err >&2");
    Command b = sh("cat; echo b-err >&2");
    std::vector<std::string> seen(6);
    PipelineCall pipe;
    pipe.options.Output = stageTagger;
    pipe.options.UserData = &seen;
    ASSERT_TRUE(pipe({a.config, b.config}));
    EXPECT_EQ(seen[0 * 3 + 2], "a-err\n");
    EXPECT_EQ(seen[1 * 3 + 1], "one\n");
    EXPECT_EQ(seen[1 * 3 + 2], "b-err\n");
    EXPECT_EQ(seen[0 * 3 + 1], "");  // stage 0's stdout goes to stage 1, not to a pump
}

TEST(ProcessPipeline, RefusedArguments)
{
    Command a = sh("true");
    xprocesspipelineresult r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_FALSE(tuzProcessPipeline(nullptr, 1, nullptr, &r));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "pipeline", "pipeline stages or result are invalid"});
    EXPECT_EQ(r.Wait, XWAIT_ERROR);
    EXPECT_EQ(r.Stages, nullptr);
    EXPECT_FALSE(tuzProcessPipeline(&a.config, 0, nullptr, &r));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "pipeline", "pipeline stages or result are invalid"});
    EXPECT_FALSE(tuzProcessPipeline(&a.config, SIZE_MAX, nullptr, &r));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "pipeline", "pipeline stages or result are invalid"});
    EXPECT_FALSE(tuzProcessPipeline(&a.config, 1, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDomain, XPROCESS_ERROR_ARGUMENT, "pipeline", "pipeline stages or result are invalid"});

    xprocessconfig stages[2] = {a.config, a.config};
    stages[1].Terminal = true;
    EXPECT_FALSE(tuzProcessPipeline(stages, 2, nullptr, &r));
    expectError({XERR_VALUE, kDomain, XPROCESS_ERROR_CONFIG, "pipeline.config",
                 "terminal processes cannot be pipeline stages"});
    xprocesspipelineoptions o;
    tuzProcessPipelineOptionsInit(&o);
    o.StopGrace = -5;
    EXPECT_FALSE(tuzProcessPipeline(&a.config, 1, &o, &r));
    expectError({XERR_VALUE, kDomain, XPROCESS_ERROR_CONFIG, "pipeline.config", "pipeline options are invalid"});
    tuzProcessPipelineOptionsInit(&o);
    o.Cancel = tuzCancelCreate();
    tuzCancelRequest(o.Cancel);
    EXPECT_TRUE(tuzProcessPipeline(&a.config, 1, &o, &r));
    EXPECT_EQ(r.Wait, XWAIT_CANCELLED);
    EXPECT_EQ(r.StageCount, 0u);
    tuzCancelDestroy(o.Cancel);
    tuzProcessPipelineResultUnit(&r);
    tuzProcessPipelineResultUnit(nullptr);
    EXPECT_FALSE(tuzProcessPipelineSuccess(nullptr));
}

}  // namespace
