// The python tool against Debian's python3: state kept between calls and
// dropped by reset, time-outs and exits that reset the interpreter and its
// process group, CRLF output, floods beyond the output bound, printed fake
// markers, background snippets as spawned tasks, a missing or broken
// interpreter path, short option records, and calls from two threads.
// ctest-label: concurrency
#include "tarn/exec/exec_fixture.h"
#include "tarn/paths/paths_fixture.h"

#include <tuz/json.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace tarntest;

namespace {

// Copy of one call's outcome. The result code and success are separate: a snippet that times out
// gives TARN_RESULT_OK with success false, while a passed run deadline gives TARN_RESULT_TIMEOUT.
// The defaults describe a failure, so a field left unset cannot pass for success.
struct Call {
    tarn_result code = TARN_RESULT_ERROR;
    tarn_error error{};
    bool success = false;
    std::string text;
};

// Calls the tool function directly, without the pipeline, so the text is the tool's own output
// with no framing around it.
Call python(tarn_agent *agent, const std::string &args, const tarn_tool_context *context = nullptr)
{
    Call c;
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    c.code = tarnToolPython(agent, context, args.c_str(), &out, &c.error);
    c.success = out.bSuccess;
    // Copied before the output record is released below; missing content reads as an empty string.
    c.text = out.sContent ? out.sContent : "";
    tarnToolOutputUnit(&out);
    return c;
}

// Quotes the snippet as JSON and pastes extra behind it unchanged, so extra must begin with a
// comma, as in ,"timeout_ms":1000.
Call code(tarn_agent *agent, const std::string &snippet, const std::string &extra = "")
{
    return python(agent, "{\"code\":" + quoted(snippet) + extra + "}");
}

Options withPython() { return Options{.store = true, .pythonPath = NUVO_PYTHON}; }


// The process id keeps test programs running at the same time from finding each other's children;
// the tag keeps the tests of one program apart.
std::string uniqueToken(const char *tag) { return std::string("tarn-py-") + tag + "-" + std::to_string(getpid()); }

// A snippet that leaves a sleeping child in the interpreter's group whose
// command line carries the token.
std::string childSnippet(const std::string &token)
{
    return "import subprocess; _child = subprocess.Popen(['/bin/sh', '-c', 'sleep 60 # " + token + "'])";
}

}  // namespace

// Walks one interpreter through set, read, exception and reset. Each step relies on the state the
// previous one left, so the order matters.
TEST(Python, StateSurvivesBetweenCallsUntilReset)
{
    Workspace w(withPython());
    Call set = code(w.agent, "x = 41\nimport os");
    ASSERT_EQ(set.code, TARN_RESULT_OK) << set.error.sMessage;
    EXPECT_TRUE(set.success) << set.text;
    EXPECT_EQ(set.text, "");

    // Uses both the variable and the import of the earlier call; the working directory must be the
    // workspace root.
    Call read = code(w.agent, "print(x + 1)\nprint(os.getcwd())");
    EXPECT_TRUE(read.success) << read.text;
    EXPECT_EQ(read.text, "42\n" + w.root + "\n");

    // Exceptions are printed output: the interpreter goes on.
    Call raised = code(w.agent, "raise ValueError('boom')");
    EXPECT_TRUE(raised.success);
    EXPECT_NE(raised.text.find("ValueError: boom"), std::string::npos) << raised.text;
    EXPECT_EQ(code(w.agent, "print(x)").text, "41\n");

    // With reset set, the code is not run: the reply is the fixed reset note and nothing of the
    // snippet shows.
    Call reset = code(w.agent, "ignored", ",\"reset\":true");
    EXPECT_EQ(reset.code, TARN_RESULT_OK);
    EXPECT_TRUE(reset.success);
    EXPECT_EQ(reset.text, "{\"state\":\"reset\",\"note\":\"interpreter cleared; next call starts fresh\"}");

    // The lookup fails in the new interpreter, yet the call succeeds, because the NameError is
    // printed output like any other exception.
    Call gone = code(w.agent, "print(x)");
    EXPECT_TRUE(gone.success);
    EXPECT_NE(gone.text.find("NameError"), std::string::npos) << gone.text;
}

TEST(Python, OutputIsExactAcrossLineEndsQuotesAndMultiLineCode)
{
    Workspace w(withPython());
    // The cases share one interpreter, so an exact match also shows that no output of one call
    // leaks into the next. CRLF arrives as a plain line feed, stderr lands in the same text as
    // stdout, and output without a final newline gets none added.
    struct Case {
        const char *snippet;
        const char *expected;
    } cases[] = {
        {"print('a\\r\\nb', end='\\r\\n')", "a\nb\n"},
        {"import sys; sys.stdout.write('no newline')", "no newline"},
        {"import sys; sys.stderr.write('to stderr\\n')", "to stderr\n"},
        {"for i in range(3):\n    if i:\n        print(i)\n", "1\n2\n"},
        {"print(\"quote \\\" backslash \\\\ unicode \\u00e9\")", "quote \" backslash \\ unicode \xc3\xa9\n"},
        {"1 + 1", ""},  // exec mode echoes no values
    };
    for (const Case &c : cases) {
        Call r = code(w.agent, c.snippet);
        EXPECT_TRUE(r.success) << c.snippet << ": " << r.text;
        EXPECT_EQ(r.text, c.expected) << c.snippet;
    }
}

TEST(Python, TimeoutResetsTheInterpreterAndItsGroup)
{
    Workspace w(withPython());
    std::string token = uniqueToken("timeout");
    ASSERT_TRUE(code(w.agent, "kept = 1\n" + childSnippet(token)).success);
    // Proves that the child is running; otherwise the later check for survivors would pass without
    // testing anything.
    ASSERT_FALSE(holding(token).empty());

    // Sleeps far longer than the 1000 ms allowed, so only the time-out can end the call.
    Call slow = code(w.agent, "import time; time.sleep(30)", ",\"timeout_ms\":1000");
    EXPECT_EQ(slow.code, TARN_RESULT_OK);
    EXPECT_FALSE(slow.success);
    EXPECT_EQ(slow.text, "timeout: code did not finish; interpreter was reset (state lost)");
    EXPECT_TRUE(noSurvivor(token));

    // Asks for the name instead of using it, so a lost state prints False rather than a traceback.
    Call fresh = code(w.agent, "print('kept' in globals())");
    EXPECT_TRUE(fresh.success);
    EXPECT_EQ(fresh.text, "False\n");
}

// Covers exits that Python can unwind and os._exit, which ends the process at once. The exit
// status makes no difference: status 0 also counts as a failed call, since the state is lost.
TEST(Python, ExitingCodeResetsAndTheNextCallStartsFresh)
{
    Workspace w(withPython());
    for (const char *snippet : {"import sys; sys.exit(3)", "exit()", "import os; os._exit(0)"}) {
        std::string token = uniqueToken("exit");
        // Each round sets the state and starts a child anew, because the previous round's exit
        // cleared both. The token can be reused since the round before has checked that no process
        // holds it.
        ASSERT_TRUE(code(w.agent, "kept = 1\n" + childSnippet(token)).success);
        Call ended = code(w.agent, snippet);
        EXPECT_EQ(ended.code, TARN_RESULT_OK);
        EXPECT_FALSE(ended.success) << snippet;
        EXPECT_EQ(ended.text, "python interpreter exited during execution; state was reset") << snippet;
        // What the snippet started goes with the interpreter.
        EXPECT_TRUE(noSurvivor(token)) << snippet;
        EXPECT_EQ(code(w.agent, "print('kept' in globals())").text, "False\n") << snippet;
    }
}

TEST(Python, FloodBeyondOneMebibyteKeepsTheTailAndTheNextCallIsClean)
{
    Workspace w(withPython());
    // 3 MiB of numbered lines, then a last line.
    Call flood = code(w.agent, "import sys\n"
                               "for i in range(49152):\n"
                               "    sys.stdout.write('%063d\\n' % i)\n"
                               "print('END')");
    ASSERT_EQ(flood.code, TARN_RESULT_OK);
    EXPECT_TRUE(flood.success);
    // The snippet writes 49152 lines of 64 bytes, exactly 3 MiB. At most 1 MiB may come back, and
    // at least half of that must, so a result holding only the last few lines would fail too.
    EXPECT_LE(flood.text.size(), size_t(1) << 20);
    EXPECT_GE(flood.text.size(), size_t(512) << 10);
    // The last number, 49151, has 5 digits and is padded to 63 characters, hence 58 zeros.
    std::string last = std::string(58, '0') + "49151\nEND\n";
    // Must hold before the subtraction in the next check, which would wrap around on a shorter
    // text.
    ASSERT_GE(flood.text.size(), last.size());
    EXPECT_EQ(flood.text.substr(flood.text.size() - last.size()), last);

    Call after = code(w.agent, "print('after')");
    EXPECT_TRUE(after.success);
    EXPECT_EQ(after.text, "after\n");
}

// The end of a call is found in the same stream as the snippet's output, so text that merely
// resembles the marker must be passed on. The lines lack the closing \x02 byte, carry another
// number or put a space before that byte, and all must come back unchanged.
TEST(Python, PrintedMarkersDoNotEndTheCall)
{
    Workspace w(withPython());
    // The first call's marker is 1: near misses of every kind.
    Call fake = code(w.agent, "print('QUONDONE1')\n"
                              "print('QUONDONE0\\x02')\n"
                              "print('QUONDONE12\\x02')\n"
                              "print('QUONDONE1 \\x02')\n"
                              "print('tail')");
    EXPECT_TRUE(fake.success);
    EXPECT_EQ(fake.text, "QUONDONE1\nQUONDONE0\x02\nQUONDONE12\x02\nQUONDONE1 \x02\ntail\n");
    // Had a fake marker ended the first call early, its remaining lines would turn up here.
    EXPECT_EQ(code(w.agent, "print('next')").text, "next\n");
}

TEST(Python, BackgroundRunsAFreshInterpreterAsATask)
{
    Workspace w(withPython());
    // Set in the shared interpreter so that the background snippet can show that it does not see
    // it.
    ASSERT_TRUE(code(w.agent, "shared = 1").success);
    Call started = code(w.agent,
                        "print('from background', 'shared' in globals())\nprint('crlf\\r')\n"
                        "import sys; print('on stderr', file=sys.stderr)",
                        ",\"background\":true");
    ASSERT_EQ(started.code, TARN_RESULT_OK) << started.error.sMessage;
    ASSERT_TRUE(started.success) << started.text;
    EXPECT_EQ(pythonJsonError(started.text), "");
    // The reply is a JSON status object, not the snippet's output; its task_id is the handle for
    // waiting and for reading the output.
    xvalue *status = tuzJsonParse(xstrview{started.text.data(), started.text.size()});
    int64_t taskId = 0;
    ASSERT_TRUE(tuzValueGetInt(tuzValueObjectGet(status, xstrview{"task_id", 7}), &taskId)) << started.text;
    uint64_t id = static_cast<uint64_t>(taskId);
    xstrview state{};
    tuzValueGetString(tuzValueObjectGet(status, xstrview{"state", 5}), &state);
    // Copies the text while the parsed value is still held; it is released on the next line.
    EXPECT_EQ(std::string(state.Data, state.Size), "running");
    tuzValueRelease(status);

    tarn_error e;
    uint64_t done = 0;
    // The output is read only after the task has ended, so the comparisons below see all of it.
    // The wait has no deadline.
    ASSERT_EQ(tarnRuntimeWaitTasks(w.runtime, &id, 1, TARN_TASK_WAIT_ALL, POVA_DEADLINE_NEVER, nullptr, &done, &e),
              TARN_RESULT_OK)
        << e.sMessage;
    tarn_task_output out;
    tarnTaskOutputInit(&out);
    ASSERT_TRUE(tarnRuntimeReadTaskOutput(w.runtime, id, 0, 0, 0, 0, &out, &e)) << e.sMessage;
    std::string logged(reinterpret_cast<const char *>(out.pStdout), out.iStdoutSize);
    std::string errors(reinterpret_cast<const char *>(out.pStderr), out.iStderrSize);
    // Unlike a foreground call, a task keeps its two streams apart and leaves CRLF as written.
    EXPECT_EQ(logged, "from background False\ncrlf\r\n");
    EXPECT_EQ(errors, "on stderr\n");
    EXPECT_TRUE(out.bComplete);
    tarnTaskOutputUnit(&out);
}

TEST(Python, RefusalsAndStartFailures)
{
    Workspace w(withPython());
    struct Case {
        const char *args;
        bool success;
        const char *text;
    } cases[] = {
        {"[1]", false, "invalid arguments: expected a JSON object"},
        {"not json", false, "invalid arguments: expected a JSON object"},
        {"{}", false, "code is required"},
        {"{\"code\":\"\"}", false, "code is required"},
        {"{\"code\":7}", false, "code is required"},
        // Wrong types read as the defaults: the code runs in the foreground.
        {"{\"code\":\"print(5)\",\"reset\":\"yes\",\"background\":1,\"timeout_ms\":5}", true, "5\n"},
        {"{\"code\":\"print(6)\",\"timeout_ms\":-1}", true, "6\n"},
    };
    // Bad arguments are reported in the text with TARN_RESULT_OK, not as an error code. A negative
    // timeout_ms does not expire at once: the snippet still runs to its end.
    for (const Case &c : cases) {
        Call r = python(w.agent, c.args);
        EXPECT_EQ(r.code, TARN_RESULT_OK) << c.args;
        EXPECT_EQ(r.success, c.success) << c.args;
        EXPECT_EQ(r.text, c.text) << c.args;
    }

    struct Start {
        const char *path;
        const char *error;
    } starts[] = {
        {nullptr, "failed to spawn python (check sPythonPath)"},
        {"/nonexistent/python3", "failed to spawn python (check sPythonPath)"},
        {"/bin/true", "python interpreter did not respond to bootstrap"},
    };
    // No path and a missing program fail at the spawn, while /bin/true starts but ends without
    // answering the bootstrap. The tool text is the same for all three; only the error record
    // tells them apart.
    for (const Start &s : starts) {
        Workspace broken(Options{.pythonPath = s.path});
        Call r = code(broken.agent, "print(1)");
        EXPECT_EQ(r.code, TARN_RESULT_OK) << (s.path ? s.path : "none");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.text, "python interpreter failed to start (check sPythonPath)");
        EXPECT_EQ(r.error.eCode, TARN_ERROR_CONTEXT);
        EXPECT_STREQ(r.error.sMessage, s.error);
    }
    // A workspace with default options has no interpreter. The background path must refuse as
    // well, and must leave no task behind.
    Workspace none;
    Call background = code(none.agent, "print(1)", ",\"background\":true");
    EXPECT_FALSE(background.success);
    EXPECT_EQ(background.text, "python interpreter failed to start (check sPythonPath)");
    EXPECT_EQ(tarnRuntimeTaskCount(none.runtime), 0u);
}

// Callers state the size of the record they were built with, and fields beyond that size must not
// be read. Both ways of creating an agent are checked, first with options and then with the full
// configuration.
TEST(Python, RecordsFromOlderHostsMeanNoInterpreter)
{
    Workspace w(withPython());
    pova_session *session = povaSessionCreate(nullptr, nullptr);
    tarn_error e;

    tarn_agent_options o;
    tarnAgentOptionsInit(&o);
    o.pSession = session;
    o.sWorkspaceRoot = w.root.c_str();
    o.sPythonPath = NUVO_PYTHON;
    // The path is set in memory, but the stated size ends just before it, so the agent must behave
    // as if none were given.
    o.uSize = offsetof(tarn_agent_options, sPythonPath);
    tarn_agent *shortOptions = tarnAgentCreateWithRuntime(w.runtime, w.definition, &o, &e);
    ASSERT_NE(shortOptions, nullptr) << e.sMessage;
    EXPECT_EQ(code(shortOptions, "print(1)").text, "python interpreter failed to start (check sPythonPath)");
    tarnAgentDestroy(shortOptions);
    // One byte less cuts into the layout before sPythonPath and is refused outright.
    o.uSize = offsetof(tarn_agent_options, sPythonPath) - 1;
    EXPECT_EQ(tarnAgentCreateWithRuntime(w.runtime, w.definition, &o, &e), nullptr);

    // A full record whose memory ends right after the older layout.
    tarn_agent_config full;
    tarnAgentConfigInit(&full);
    full.pSession = session;
    full.sWorkspaceRoot = w.root.c_str();
    constexpr size_t kOld = offsetof(tarn_agent_config, sPythonPath);
    // The block is exactly as long as the older layout, so that a memory checker can catch a read
    // of sPythonPath.
    auto *older = static_cast<tarn_agent_config *>(malloc(kOld));
    memcpy(older, &full, kOld);
    older->uSize = kOld;
    tarn_agent *shortConfig = tarnAgentCreate(older, &e);
    // Freed before the agent is used: the agent must not depend on the record once it is created.
    free(older);
    ASSERT_NE(shortConfig, nullptr) << e.sMessage;
    EXPECT_EQ(code(shortConfig, "print(1)").text, "python interpreter failed to start (check sPythonPath)");
    tarnAgentDestroy(shortConfig);

    // The same record with its full size and a path gives a working interpreter, which shows that
    // the failures above come from the missing field.
    full.sPythonPath = NUVO_PYTHON;
    tarn_agent *configured = tarnAgentCreate(&full, &e);
    ASSERT_NE(configured, nullptr) << e.sMessage;
    EXPECT_EQ(code(configured, "print(2)").text, "2\n");
    tarnAgentDestroy(configured);
    // Destroyed last, after the agents that were created with it.
    povaSessionDestroy(session);
}

TEST(Python, RegisteredToolRunsThroughThePipeline)
{
    Workspace w(withPython());
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterPythonTool(w.agent, &e)) << e.sMessage;
    EXPECT_FALSE(tarnAgentRegisterPythonTool(w.agent, &e));  // one tool of that name

    tarn_tool_catalog *catalog = tarnAgentToolCatalogSnapshot(w.agent);
    bool found = false;
    for (size_t i = 0; i < tarnToolCatalogCount(catalog); i++) {
        tarn_tool_info info;
        // The record is filled only if the first call succeeds, so the name is compared second.
        if (!tarnToolCatalogToolAt(catalog, i, &info) || strcmp(info.sName, "python") != 0)
            continue;
        found = true;
        EXPECT_STREQ(info.sSource, "builtin-python");
        EXPECT_EQ(info.uEffects, TARN_TOOL_EFFECT_PROCESS);
        EXPECT_TRUE(info.bStrict);
        EXPECT_EQ(pythonJsonError(info.sParametersJson), "");
    }
    // Released after the loop, once the strings of the entries have been read.
    tarnToolCatalogRelease(catalog);
    EXPECT_TRUE(found);

    // The call record takes pointers to mutable characters, hence arrays and a std::string instead
    // of literals.
    char id[] = "call-1", name[] = "python";
    std::string arguments = "{\"code\":\"y = 6 * 7\\nprint(y)\"}";
    pova_tool_call call{id, name, arguments.data()};
    char *text = nullptr;
    bool success = false, applied = false;
    tarn_result r = tarnToolExecute(w.agent, &call, 1, nullptr, 0, nullptr, &text, &success, &applied, nullptr,
                                    nullptr, nullptr, &e);
    EXPECT_EQ(r, TARN_RESULT_OK) << e.sMessage;
    EXPECT_TRUE(success);
    // Looks for the number within the text, since the pipeline puts framing around what the tool
    // returns.
    EXPECT_NE(std::string(text ? text : "").find("42"), std::string::npos) << (text ? text : "");
    // The result text belongs to the caller and is freed here.
    tuzFree(text);
}

// Snippets from both threads run in one interpreter, one at a time. Each call must get its own
// output only, and the counter must reach 40, so no increment is lost.
TEST(Python, CallsFromTwoThreadsAreSerialised)
{
    Workspace w(withPython());
    ASSERT_TRUE(code(w.agent, "import threading; counter = 0").success);
    constexpr int kCalls = 20;
    auto worker = [&](int tag, std::vector<std::string> *seen) {
        // Each thread fills its own vector, so the test itself needs no lock.
        for (int i = 0; i < kCalls; i++)
            seen->push_back(code(w.agent, "counter += 1\nprint(" + std::to_string(tag) + ")").text);
    };
    std::vector<std::string> a, b;
    std::thread first(worker, 1, &a), second(worker, 2, &b);
    first.join();
    second.join();
    for (const std::string &text : a)
        EXPECT_EQ(text, "1\n");
    for (const std::string &text : b)
        EXPECT_EQ(text, "2\n");
    EXPECT_EQ(code(w.agent, "print(counter)").text, std::to_string(2 * kCalls) + "\n");
}

// A snippet longer than the run may take ends with the run's deadline, not
// its own ten-minute time-out, and the interpreter is reset.
TEST(Python, RunDeadlineBoundsTheCall)
{
    Workspace w(withPython());
    // Also starts the interpreter before the deadline is set, so that its start does not use up
    // the 300 ms.
    ASSERT_TRUE(code(w.agent, "kept = 1").success);
    tarn_tool_context context{};
    context.pAgent = w.agent;
    // 300000 microseconds are 300 ms, against the 600000 ms the call asks for itself, so the
    // nearer limit must win.
    context.uDeadline = povaDeadlineAfterUs(300000);
    Call slow = python(w.agent, "{\"code\":\"import time; time.sleep(600)\",\"timeout_ms\":600000}", &context);
    // A passed run deadline is reported through the result code and the error record, unlike the
    // snippet's own time-out, which returns TARN_RESULT_OK.
    EXPECT_EQ(slow.code, TARN_RESULT_TIMEOUT);
    EXPECT_EQ(slow.error.eCode, TARN_ERROR_TIMEOUT);
    EXPECT_FALSE(slow.success);
    EXPECT_EQ(slow.text, "timeout: the run's deadline passed before the code finished; interpreter was reset "
                         "(state lost)");
    EXPECT_EQ(code(w.agent, "print('kept' in globals())").text, "False\n");
}

// One call holds the interpreter on a FIFO; four more wait for it, a fifth
// is refused at once, a waiter whose token is cancelled or whose time-out
// passes gives up without running, and the four run once the first ends.
TEST(Python, CallsQueueBehindABusyInterpreterWithinABound)
{
    Workspace w(withPython());
    // The snippet opens ready to say that it is running and then blocks on gate until the test
    // writes to it. No sleeps are needed to get the order right.
    std::string gate = (w.dir / "gate").string(), ready = (w.dir / "ready").string();
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
    ASSERT_TRUE(code(w.agent, "counter = 0").success);
    Call held;
    std::thread holder([&] {
        held = code(w.agent, "open(" + tarntest::quoted(ready) + ", 'w').close()\nprint(open(" + tarntest::quoted(gate) + ").read())");
    });
    // Opening a FIFO for reading blocks until a writer opens it, which the snippet does only once
    // it runs.
    close(open(ready.c_str(), O_RDONLY)); // the snippet runs: the interpreter is taken
    constexpr int kQueued = 4;
    std::vector<Call> queued(kQueued);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kQueued; i++)
        waiters.emplace_back([&, i] { queued[i] = code(w.agent, "counter += 1\nprint('ran')"); });
    // The count is changed by other threads, so it is read under the interpreter's own lock.
    auto waiting = [&] {
        tarn::LockGuard lock(w.agent->python->lock);
        return w.agent->python->queued;
    };
    // The next call is refused only when all four places are taken; sent earlier, it could join
    // the queue instead and block.
    while (waiting() < kQueued)
        std::this_thread::yield();

    Call refused = code(w.agent, "print('never')");
    EXPECT_EQ(refused.code, TARN_RESULT_OK);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.text, "python interpreter is busy: 4 calls are already waiting; try again later");

    int fd = open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go", 2), 2);
    // The snippet reads up to end of file, so it goes on only once the writing end is closed.
    close(fd);
    // The results are written by the threads, so they are read only after the joins.
    holder.join();
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(held.text, "go\n");
    for (const Call &c : queued)
        EXPECT_EQ(c.text, "ran\n");
    // Exactly 4: each waiter ran once.
    EXPECT_EQ(code(w.agent, "print(counter)").text, "4\n");

    // Waiters that give up never run their code.
    std::thread again([&] {
        held = code(w.agent, "open(" + tarntest::quoted(ready) + ", 'w').close()\nprint(open(" + tarntest::quoted(gate) + ").read())");
    });
    // Waits until the interpreter is taken again; otherwise the two calls below could run at once
    // instead of queueing.
    close(open(ready.c_str(), O_RDONLY));
    xcancel *token = tuzCancelCreate();
    // Requested before the call is made, so the call gives up in the queue without waiting for the
    // interpreter.
    tuzCancelRequest(token);
    tarn_tool_context cancelled{};
    cancelled.pAgent = w.agent;
    cancelled.pCancel = token;
    Call gaveUp = python(w.agent, "{\"code\":\"counter += 100\"}", &cancelled);
    EXPECT_EQ(gaveUp.code, TARN_RESULT_CANCELLED);
    EXPECT_EQ(gaveUp.text, "cancelled: the code never started; the interpreter is unchanged");
    tuzCancelDestroy(token);
    // The time-out covers the wait as well: the holder keeps the interpreter until gate is
    // written, so the 1000 ms pass in the queue.
    Call late = code(w.agent, "counter += 100", ",\"timeout_ms\":1000");
    EXPECT_EQ(late.code, TARN_RESULT_OK);
    EXPECT_FALSE(late.success);
    EXPECT_EQ(late.text, "timeout: the interpreter stayed busy with earlier calls; the code did not run");
    fd = open(gate.c_str(), O_WRONLY);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    again.join();
    // Still 4: neither of the calls that gave up added its 100, not even after the interpreter
    // became free.
    EXPECT_EQ(code(w.agent, "print(counter)").text, "4\n");
}

TEST(Python, DestroyingTheAgentEndsTheInterpreterAndItsChildren)
{
    std::string token = uniqueToken("destroy");
    {
        // The inner scope destroys the workspace, and its agent with it, before the survivors are
        // counted.
        Workspace w(withPython());
        ASSERT_TRUE(code(w.agent, childSnippet(token)).success);
        ASSERT_FALSE(holding(token).empty());
    }
    EXPECT_TRUE(noSurvivor(token));
}

// A child in a session of its own escapes the group kill and keeps the
// output pipe open, so the reader outlives the agent's bounded join: it
// must find its state alive when the pipe finally ends.
TEST(Python, ReaderOutlivingTheAgentFindsItsState)
{
    std::string token = uniqueToken("session");
    Workspace w(withPython());
    std::string fifo = (w.dir / "release").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The new session puts the shell outside the interpreter's process group. It inherits the
    // output pipe and stays blocked on the FIFO until the test writes to it.
    ASSERT_TRUE(code(w.agent, "import subprocess; subprocess.Popen(['/bin/sh', '-c', 'read x < " + fifo + " # " +
                                  token + "'], start_new_session=True)")
                    .success);
    ASSERT_FALSE(holding(token).empty());
    size_t live = liveBlocks();
    tarnAgentDestroy(w.agent);
    // Cleared because the workspace goes on living and must not destroy the agent a second time.
    w.agent = nullptr;
    size_t held = liveBlocks();
    EXPECT_LT(held, live);  // the agent went; the reader still holds its state
    // Ends the shell's read; the shell exits and closes the last writing end of the output pipe,
    // so the reader sees its end.
    writeAll(fifo, "go\n");
    EXPECT_TRUE(noSurvivor(token));
    // The reader frees its state on its own thread some time later, so the block count is polled
    // rather than checked once.
    EXPECT_TRUE(eventually([&] { return liveBlocks() < held; }));
}

TEST(Python, JsonStringBodies)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\n\t\x01\x1f", "\\u000a\\u0009\\u0001\\u001f"},
        {"\x7f \xc3\xa9", "\x7f \xc3\xa9"},
    };
    for (const Case &c : cases) {
        tarn::tarn_text t{};
        ASSERT_TRUE(tarn::tarnJsonStringBodyWrite(&t, c.in));
        // Empty input may leave the buffer without data, so a null pointer reads as an empty
        // string.
        EXPECT_EQ(std::string(t.data ? t.data : "", t.size), c.out) << c.in;
        // The writer produces only the inside of a string, so quotes are added before Python's
        // JSON parser checks it.
        EXPECT_EQ(pythonJsonError("\"" + std::string(t.data ? t.data : "", t.size) + "\""), "") << c.in;
        tarn::textUnit(&t);
    }
}
