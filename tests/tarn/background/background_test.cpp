// The background process tools against real children: spawn answering at
// once with its log files, status objects python3 reads, wait in its two
// modes, input written and closed, every stop mode including children that
// ignore termination and leave grandchildren, teardown that leaves no
// process behind, and the refusals the model sees.
// ctest-label: concurrency
#include "tarn/exec/exec_fixture.h"
#include "tarn/paths/paths_fixture.h"

#include <tuz/json.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace tarntest;

namespace {

using Handler = tarn_result (*)(void *, const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *);

// Outcome of one tool call. It owns the parsed json and releases it on destruction, so it is
// passed by reference, and each run gets a new Call because run overwrites the pointer.
struct Call {
    tarn_result code = TARN_RESULT_ERROR;
    tarn_error error{};
    bool success = false;
    std::string text;
    xvalue *json = nullptr;
    ~Call() { tuzValueRelease(json); }

    // Follows the keys from the root object downwards. The value returned belongs to json and is
    // valid as long as this Call lives.
    const xvalue *at(std::initializer_list<const char *> path) const
    {
        const xvalue *v = json;
        for (const char *key : path)
            v = tuzValueObjectGet(v, xstrview{key, strlen(key)});
        return v;
    }
    // The view starts out empty, so a null data pointer is turned into "" before a string is built
    // from it.
    std::string str(std::initializer_list<const char *> path) const
    {
        xstrview s{};
        tuzValueGetString(at(path), &s);
        return std::string(s.Data ? s.Data : "", s.Size);
    }
    // Tries the signed reading first and the unsigned one second. The start value of -999 is one
    // no test expects, so a missing number shows up as a mismatch.
    int64_t num(std::initializer_list<const char *> path) const
    {
        int64_t n = -999;
        uint64_t u = 0;
        if (!tuzValueGetInt(at(path), &n) && tuzValueGetUInt(at(path), &u))
            n = static_cast<int64_t>(u);
        return n;
    }
};

// Calls a tool handler directly, as the agent would, and copies its answer into the Call before
// the output is released. The context is optional and null by default.
void run(Handler handler, Workspace &w, const std::string &args, Call &c, const tarn_tool_context *context = nullptr)
{
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    c.code = handler(w.agent, context, args.c_str(), &out, &c.error);
    c.success = out.bSuccess;
    c.text = out.sContent ? out.sContent : "";
    tarnToolOutputUnit(&out);
    // Refusals are plain text, so only an answer starting with a brace is parsed; otherwise json
    // stays null. The parser reads the copied text, as the handler's buffer is already gone.
    if (!c.text.empty() && c.text[0] == '{')
        c.json = tuzJsonParse(xstrview{c.text.data(), c.text.size()});
}

// Builds a JSON array of quoted strings. The size exceeds 1 once something follows the bracket,
// which puts a comma before each element but the first.
std::string argvJson(std::initializer_list<std::string> argv)
{
    std::string out = "[";
    for (const std::string &a : argv)
        out += (out.size() > 1 ? "," : "") + quoted(a);
    return out + "]";
}

// For tests in which the start itself must work. It uses expectations rather than assertions
// because GoogleTest's fatal assertions need a function returning void; a failed start gives id 0.
uint64_t spawn(Workspace &w, const std::string &args)
{
    Call c;
    run(tarnToolSpawn, w, args, c);
    EXPECT_EQ(c.code, TARN_RESULT_OK) << c.error.sMessage;
    EXPECT_TRUE(c.success) << c.text;
    EXPECT_EQ(c.str({"state"}), "running") << c.text;
    int64_t id = c.num({"task_id"});
    return id > 0 ? static_cast<uint64_t>(id) : 0;
}

// Waits up to 30 seconds for one task and returns its state. On a time-out that is the state at
// that moment, so callers compare it with the final state they expect.
std::string waitAll(Workspace &w, uint64_t id, Call &c)
{
    run(tarnToolWait, w, "{\"task_ids\":[" + std::to_string(id) + "],\"timeout_ms\":30000}", c);
    const xvalue *task = tuzValueArrayGet(c.at({"tasks"}), 0);
    xstrview state{};
    tuzValueGetString(tuzValueObjectGet(task, xstrview{"state", 5}), &state);
    return std::string(state.Data ? state.Data : "", state.Size);
}

// The process id separates test programs running at the same time, and the counter separates
// tokens within one. The token goes into the child's arguments, which a forked grandchild shares,
// so both can be found by it.
std::string uniqueToken()
{
    static int n = 0;
    return "tarn-bg-survivor-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Ignores SIGTERM, leaves a grandchild in its group, prints its pid and
// tells the fifo in argv[2] once both run.
const char *kStubborn = "import os,signal,sys,time\n"
                        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                        "if os.fork() == 0:\n"
                        "    time.sleep(60); sys.exit(0)\n"
                        "print(os.getpid(), flush=True)\n"
                        "with open(sys.argv[2], 'w') as f: f.write('ready')\n"
                        "time.sleep(60)\n";

// Starts the stubborn child and returns once it and its grandchild run.
uint64_t spawnStubborn(Workspace &w, const std::string &token)
{
    // The token in the name gives each child a fifo of its own.
    std::string fifo = (w.dir / ("ready-" + token)).string();
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Under python -c, argv[0] is "-c", so the token is argv[1] and the fifo argv[2], the one the
    // script opens.
    uint64_t id = spawn(w, "{\"argv\":" + argvJson({NUVO_PYTHON, "-c", kStubborn, token, fifo}) + "}");
    // Blocks until the child opens the fifo for writing. The child does that after ignoring
    // SIGTERM and forking, so neither step can still be pending when a test sends its signal.
    EXPECT_EQ(readAll(fifo), "ready");
    return id;
}


}  // namespace

TEST(Background, SpawnAnswersAtOnceAndTheExitWaiterCompletesTheTask)
{
    Workspace w(Options{.store = true});
    Call started;
    // The child waits in readline until the test sends a line, so it is certain to be running for
    // the checks of the log files and the status.
    run(tarnToolSpawn, w,
        "{\"argv\":" + argvJson({NUVO_PYTHON, "-c", "import sys; sys.stdin.readline(); print('done')"}) + "}",
        started);
    ASSERT_EQ(started.code, TARN_RESULT_OK) << started.error.sMessage;
    EXPECT_TRUE(started.success);
    EXPECT_EQ(pythonJsonError(started.text), "");
    EXPECT_EQ(started.str({"state"}), "running");
    EXPECT_EQ(started.str({"kind"}), "process");
    // The log files exist before the child wrote anything.
    for (const char *stream : {"stdout", "stderr"}) {
        // Finding the prefix at position 0 is a starts-with test.
        EXPECT_EQ(started.str({stream, "path"}).rfind("@results/process/", 0), 0u) << started.text;
        EXPECT_TRUE(fs::exists(started.str({stream, "native_path"}))) << started.text;
    }
    uint64_t id = static_cast<uint64_t>(started.num({"task_id"}));

    Call status;
    run(tarnToolStatus, w, "{\"task_id\":" + std::to_string(id) + "}", status);
    EXPECT_EQ(pythonJsonError(status.text), "");
    size_t at = 0;
    for (const char *k : {"stdout", "stderr", "output_complete", "stderr_merged", "output_error",
                          "output_system_code", "task_id", "state", "kind", "finished"}) {
        // Each search begins where the previous key was found, so a key that moved ahead of its
        // predecessor is not found and the test fails.
        size_t next = status.text.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(next, std::string::npos) << k << " in order in " << status.text;
        at = next;
    }

    Call input;
    // An empty input with append_newline sends a single byte, the newline. That ends the child's
    // readline, and it goes on to print and exit.
    run(tarnToolStdin, w, "{\"task_id\":" + std::to_string(id) + ",\"input\":\"\",\"append_newline\":true}", input);
    EXPECT_TRUE(input.success);
    EXPECT_EQ(input.text, "task_id: " + std::to_string(id) + "\nwrote: 1 bytes\nstdin: open\n");

    Call waited;
    EXPECT_EQ(waitAll(w, id, waited), "succeeded") << waited.text;
    EXPECT_EQ(pythonJsonError(waited.text), "");
    const xvalue *task = tuzValueArrayGet(waited.at({"tasks"}), 0);
    std::string finalStatus = stringify(task);
    // One search for four neighbouring members fixes their order as well as their values.
    EXPECT_NE(finalStatus.find("\"finished\":true,\"exit_code\":0,\"signal\":0,\"stop_reason\":0"),
              std::string::npos)
        << finalStatus;
    EXPECT_NE(finalStatus.find("\"output_complete\":true"), std::string::npos) << finalStatus;
    EXPECT_NE(waited.text.find("\"ready\":true"), std::string::npos);
    // Read after the wait reported success and complete output, so no polling is needed here.
    EXPECT_EQ(readAll(started.str({"stdout", "native_path"})), "done\n");

    Call late;
    // The task is finished but not released, so the refusal speaks of the exited process and not
    // of an unknown id.
    run(tarnToolStdin, w, "{\"task_id\":" + std::to_string(id) + ",\"input\":\"x\"}", late);
    EXPECT_FALSE(late.success);
    EXPECT_EQ(late.text, "process has already exited");
}

TEST(Background, InputIsWrittenThenClosedOnce)
{
    Workspace w(Options{.store = true});
    // The child reads up to the end of its input and then sleeps. Being still alive, it lets the
    // third call meet a closed stdin instead of an exited process.
    uint64_t id = spawn(w, "{\"argv\":" +
                               argvJson({NUVO_PYTHON, "-c",
                                         "import sys,time; d=sys.stdin.read(); print(len(d), d, flush=True); "
                                         "time.sleep(60)"}) +
                               "}");
    std::string task = std::to_string(id);
    Call first, closing, again;
    // The word has 5 characters but 6 bytes, because the accented letter takes two in UTF-8. With
    // the newline that makes the 7 bytes reported below.
    run(tarnToolStdin, w, "{\"task_id\":" + task + ",\"input\":\"h\xc3\xa9llo\",\"append_newline\":true}", first);
    EXPECT_EQ(first.text, "task_id: " + task + "\nwrote: 7 bytes\nstdin: open\n");
    // Closing without input writes nothing, hence 0 bytes; it is also what lets the child's read
    // return.
    run(tarnToolStdin, w, "{\"task_id\":" + task + ",\"close_stdin\":true}", closing);
    EXPECT_EQ(closing.text, "task_id: " + task + "\nwrote: 0 bytes\nstdin: closed\n");
    run(tarnToolStdin, w, "{\"task_id\":" + task + ",\"input\":\"more\"}", again);
    EXPECT_EQ(again.text, "process stdin is already closed");
    Call status;
    run(tarnToolStatus, w, "{\"task_id\":" + task + "}", status);
    std::string log = status.str({"stdout", "native_path"});
    // Python counts characters, so it prints 6: five letters and the newline. That newline and the
    // one print adds end the log. The child writes in its own time, so the log is polled.
    EXPECT_TRUE(eventually([&] { return readAll(log) == "6 h\xc3\xa9llo\n\n"; })) << readAll(log);

    Call stopped;
    run(tarnToolStop, w, "{\"task_id\":" + task + ",\"mode\":\"kill_tree\"}", stopped);
    EXPECT_TRUE(stopped.success) << stopped.text;
    // Fatal, because taking the last character of an empty string is undefined.
    ASSERT_FALSE(stopped.text.empty());
    EXPECT_EQ(stopped.text.back(), '\n');
    EXPECT_EQ(stopped.str({"state"}), "cancelled");
}

// Input the child never reads fills the pipe: the call's deadline, its
// token or, without either, the command time-out ends the write, and the
// task stays to be stopped.
TEST(Background, InputToAChildThatNeverReadsEndsAtTheCallsBound)
{
    Workspace w(Options{.store = true});
    uint64_t id = spawn(w, "{\"argv\":[\"/bin/sleep\",\"60\"]}");
    std::string task = std::to_string(id);
    // One mebibyte is more than a Linux pipe holds by default (64 KiB), and sleep never reads its
    // input, so the write must block.
    const std::string args = "{\"task_id\":" + task + ",\"input\":\"" + std::string(size_t(1) << 20, 'i') + "\"}";
    xcancel *cancelled = tuzCancelCreate();
    // Requested before the loop, so the cancelled case starts with its token already set.
    tuzCancelRequest(cancelled);
    // Each case makes one bound short and leaves the others absent or at 120 seconds, so the quick
    // return can be credited to that bound. The deadline is fixed when the table is built, 100 ms
    // ahead, which is why that case comes first.
    struct {
        const char *what;
        xcancel *cancel;
        uint64_t deadline;
        uint32_t commandMs;
    } cases[] = {
        {"deadline", nullptr, povaDeadlineAfterUs(100000), 120000},
        {"cancelled", cancelled, 0, 120000},
        {"command time-out", nullptr, 0, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set in every round because the agent is shared between the cases.
        w.agent->policy.commandTimeoutMs = c.commandMs;
        tarn_tool_context context{};
        context.pCancel = c.cancel;
        context.uDeadline = c.deadline;
        Call input;
        run(tarnToolStdin, w, args, input, &context);
        // An incomplete write is reported as an unsuccessful tool result, not as an error of the
        // handler.
        EXPECT_EQ(input.code, TARN_RESULT_OK);
        EXPECT_FALSE(input.success);
        EXPECT_EQ(input.text, "failed to write complete input to process");
    }
    // The context held a plain pointer to the token, so it is destroyed after the last case.
    tuzCancelDestroy(cancelled);
    Call stopped;
    // Succeeds because the three failed writes left the task known and its process running.
    run(tarnToolStop, w, "{\"task_id\":" + task + ",\"mode\":\"kill_tree\"}", stopped);
    EXPECT_TRUE(stopped.success) << stopped.text;
}

TEST(Background, WaitAnyReturnsWithOneFinishedAndAllTimesOut)
{
    Workspace w(Options{.store = true});
    uint64_t quick = spawn(w, "{\"argv\":[\"/bin/true\"]}");
    uint64_t slow = spawn(w, "{\"argv\":[\"/bin/sleep\",\"60\"]}");
    Call first;
    // Makes sure the quick task has finished, so the wait for any of the two finds one ready on
    // entry.
    EXPECT_EQ(waitAll(w, quick, first), "succeeded");
    std::string ids = "[" + std::to_string(quick) + "," + std::to_string(slow) + "]";

    Call any;
    // No mode is given, and one finished task is enough. If the wait needed both, it would last
    // until the sleeper ended after 60 seconds and not return at once.
    run(tarnToolWait, w, "{\"task_ids\":" + ids + ",\"timeout_ms\":600000}", any);
    EXPECT_TRUE(any.success);
    EXPECT_NE(any.text.find("\"ready\":true"), std::string::npos) << any.text;

    Call all;
    // A time-out of 0 turns the wait into a single look. It still counts as a success, and "ready"
    // tells that the condition was not met.
    run(tarnToolWait, w, "{\"task_ids\":" + ids + ",\"mode\":\"all\",\"timeout_ms\":0}", all);
    EXPECT_TRUE(all.success);
    EXPECT_EQ(pythonJsonError(all.text), "");
    EXPECT_NE(all.text.find("\"ready\":false"), std::string::npos) << all.text;
    const xvalue *tasks = all.at({"tasks"});
    // Fatal, since the next line takes the second element, which is the slow task as the ids were
    // given in that order.
    ASSERT_EQ(tuzValueCount(tasks), 2u);
    EXPECT_NE(stringify(tuzValueArrayGet(tasks, 1)).find("\"state\":\"running\""), std::string::npos);

    // A finished task can be released with its stop; waiting on it then fails.
    Call released;
    run(tarnToolStop, w, "{\"task_id\":" + std::to_string(quick) + ",\"release\":true}", released);
    EXPECT_TRUE(released.success) << released.text;
    Call gone;
    // One released id fails the whole call, although the other task is still running, and the
    // message names the id at fault.
    run(tarnToolWait, w, "{\"task_ids\":" + ids + "}", gone);
    EXPECT_EQ(gone.text, "unknown or released task_id " + std::to_string(quick));
    Call stopped;
    run(tarnToolStop, w, "{\"task_id\":" + std::to_string(slow) + ",\"mode\":\"kill\"}", stopped);
    EXPECT_TRUE(stopped.success) << stopped.text;
}

// Uses a child that ignores SIGTERM to show that success means the task has stopped, not merely
// that a signal was sent. The later steps build on the state the earlier ones leave.
TEST(Background, StopModesReportWhetherTheTaskStopped)
{
    Workspace w(Options{.store = true});
    std::string token = uniqueToken();
    uint64_t id = spawnStubborn(w, token);
    std::string task = std::to_string(id);

    // Termination is ignored: with no wait the task still runs.
    Call asked;
    // No mode is given, so this asks for termination. The child ignores it, and with no time to
    // wait the answer is unsuccessful with the state still running.
    run(tarnToolStop, w, "{\"task_id\":" + task + ",\"wait_ms\":0}", asked);
    EXPECT_EQ(asked.code, TARN_RESULT_OK);
    EXPECT_FALSE(asked.success) << asked.text;
    EXPECT_EQ(asked.str({"state"}), "running");
    Call input;
    // The process is alive at this point, so the refusal can only come from its input having been
    // closed by the stop above.
    run(tarnToolStdin, w, "{\"task_id\":" + task + ",\"input\":\"x\"}", input);
    EXPECT_EQ(input.text, "process stdin is already closed") << "termination closes the input first";

    Call killed;
    // SIGKILL cannot be ignored, so the stubborn child ends here, and the reported signal shows
    // how.
    run(tarnToolStop, w, "{\"task_id\":" + task + ",\"mode\":\"kill\"}", killed);
    EXPECT_TRUE(killed.success) << killed.text;
    EXPECT_EQ(killed.str({"state"}), "cancelled");
    EXPECT_EQ(killed.num({"signal"}), SIGKILL);
    EXPECT_EQ(pythonJsonError(killed.text), "");
    // The grandchild went with the rest of the group.
    EXPECT_TRUE(noSurvivor(token));

    Call again;
    // Stopping a finished task succeeds and changes nothing: the state stays cancelled, and no new
    // signal is needed.
    run(tarnToolStop, w, "{\"task_id\":" + task + ",\"mode\":\"interrupt\"}", again);
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.str({"state"}), "cancelled");

    // The sleep program leaves SIGINT at its default action, so the reported signal proves which
    // one the interrupt mode sent.
    uint64_t sleeper = spawn(w, "{\"argv\":[\"/bin/sleep\",\"60\"]}");
    Call interrupted;
    run(tarnToolStop, w, "{\"task_id\":" + std::to_string(sleeper) + ",\"mode\":\"interrupt\"}", interrupted);
    EXPECT_TRUE(interrupted.success) << interrupted.text;
    EXPECT_EQ(interrupted.num({"signal"}), SIGINT);
}

// Cancels through the runtime interface the host uses, not through the stop tool the model calls.
TEST(Background, HostCancelStopsTheWholeTree)
{
    Workspace w(Options{.store = true});
    std::string token = uniqueToken();
    uint64_t id = spawnStubborn(w, token);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeCancelTask(w.runtime, id, &e)) << e.sMessage;
    Call done;
    // The wait, and not the return of the cancel call, is taken as the point where the task has
    // ended.
    EXPECT_EQ(waitAll(w, id, done), "cancelled") << done.text;
    EXPECT_TRUE(noSurvivor(token));
    // Once the child is gone, cancelling again still succeeds.
    EXPECT_TRUE(tarnRuntimeCancelTask(w.runtime, id, &e)) << e.sMessage;
}

TEST(Background, TeardownLeavesNoProcessBehind)
{
    std::string token = uniqueToken();
    {
        // The inner scope destroys the workspace while child and grandchild are still running,
        // which is the case under test.
        Workspace w(Options{.store = true});
        spawnStubborn(w, token);
        // Shows that the search does find the processes while they live; without it, finding none
        // afterwards would prove nothing.
        EXPECT_FALSE(holding(token).empty());
    }
    EXPECT_TRUE(noSurvivor(token));
}

// Checks what surrounds a process task: the lease taken from the host, the notice with its
// preview, the label, and what is left when the host refuses a lease.
TEST(Background, LabelNoticeAndLeaseFollowTheTask)
{
    // Counts the slots taken and given back through the owner callbacks, and can be told to
    // refuse. It is declared before the workspace so that it is still there if a callback runs
    // during teardown.
    struct Lease {
        int acquired = 0, released = 0;
        bool refuse = false;
    } lease;
    Workspace w(Options{.store = true});
    tarn_error e;
    ASSERT_TRUE(tarnAgentSetProcessOwner(
        w.agent,
        [](void *data, void **slot) {
            auto *l = static_cast<Lease *>(data);
            if (l->refuse) {
                // The refusal leaves its reason as error information before returning false.
                tuzSetErrorInfo(XERR_AGAIN, "host.lease", 7, "no process slots left");
                return false;
            }
            // The lease itself serves as the slot value, which the release callback ignores
            // because it works on data.
            l->acquired++;
            *slot = l;
            return true;
        },
        [](void *data, void *) { static_cast<Lease *>(data)->released++; }, &lease, &e))
        << e.sMessage;

    // The trailing empty argument is there for the label check below. The command writes one line
    // to each stream, and merging puts both into one log.
    uint64_t id = spawn(w, "{\"argv\":[\"/bin/sh\",\"-c\",\"echo out; echo err >&2\",\"\"],\"merge_stderr\":true,"
                           "\"notify\":\"build done\",\"remind_after_ms\":5}");
    Call done;
    EXPECT_EQ(waitAll(w, id, done), "succeeded");
    EXPECT_EQ(lease.acquired, 1);
    // One release for one acquisition, already done by the time the wait has returned.
    EXPECT_EQ(lease.released, 1);

    tarn_task_notice notices[4];
    // There is room for four notices, but exactly one is delivered, although a reminder after 5 ms
    // was requested as well.
    ASSERT_EQ(tarnAgentTakeTaskNotices(w.agent, notices, 4), 1u);
    EXPECT_STREQ(notices[0].sNotify, "build done");
    std::string preview = notices[0].sPreview;
    EXPECT_EQ(pythonJsonError(preview), "");
    EXPECT_NE(preview.find("\"stderr_merged\":true"), std::string::npos) << preview;
    // "out" and "err" with their newlines are 4 bytes each, so 8 in total shows that the merged
    // log holds both streams.
    EXPECT_NE(preview.find("\"bytes\":8"), std::string::npos) << preview;
    tarn_task_snapshot *snapshot = tarnRuntimeTaskSnapshot(w.runtime, 0, &e);
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    ASSERT_TRUE(tarnTaskSnapshotFind(snapshot, id, &info));
    // The label joins the arguments with spaces and shows the empty one as a pair of quotes, so it
    // does not vanish.
    EXPECT_STREQ(info.sLabel, "/bin/sh -c echo out; echo err >&2 \"\"");
    tarnTaskSnapshotRelease(snapshot);

    lease.refuse = true;
    Call refused;
    // The program exists and could run, so the failure comes from the refused lease. It is
    // reported as a tool result with the stage and the program, not as a handler error.
    run(tarnToolSpawn, w, "{\"argv\":[\"/bin/true\"]}", refused);
    EXPECT_EQ(refused.code, TARN_RESULT_OK);
    EXPECT_EQ(refused.text.rfind("process_failure: stage=spawn/resources reason=unknown\nprogram: /bin/true\n", 0),
              0u)
        << refused.text;
    // The one task left is the finished build from above, which was never released.
    EXPECT_EQ(tarnRuntimeTaskCount(w.runtime), 1u) << "the refused task is gone";
}

// A start can fail at the program or at its directory; both answer with a process_failure text and
// leave the runtime's task count at 0.
TEST(Background, FailedStartsLeaveNoTask)
{
    Workspace w(Options{.store = true});
    Call missing;
    run(tarnToolSpawn, w, "{\"argv\":[\"/nonexistent/program\"]}", missing);
    EXPECT_EQ(missing.code, TARN_RESULT_OK);
    EXPECT_FALSE(missing.success);
    // Only the stage is fixed here; the reason is left open because the comparison stops at the
    // equals sign.
    EXPECT_EQ(missing.text.rfind("process_failure: stage=spawn reason=", 0), 0u) << missing.text;
    Call nowhere;
    // The program is a valid one, so the missing directory is the sole cause of the failure.
    run(tarnToolSpawn, w, "{\"argv\":[\"/bin/true\"],\"cwd\":\"no/such/dir\"}", nowhere);
    EXPECT_EQ(nowhere.text.rfind("process_failure: stage=spawn/cwd reason=not_found\n", 0), 0u) << nowhere.text;
    EXPECT_EQ(tarnRuntimeTaskCount(w.runtime), 0u);
}

TEST(Background, RefusalsNameTheProblem)
{
    Workspace w(Options{.store = true});
    // A scheduled task provides a valid id that is not a process. The cases using it get past the
    // id check and reach the refusal they are meant for.
    tarn_scheduled_task_config sc;
    tarnScheduledTaskConfigInit(&sc);
    sc.sLabel = "nightly";
    uint64_t scheduled = 0;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeCreateScheduledTask(w.runtime, &sc, &scheduled, &e)) << e.sMessage;
    std::string s = std::to_string(scheduled);
    // Holds 33 ids, one more than allowed. Most of them do not exist, so the expected message also
    // shows that the count is checked before the ids are looked up.
    std::string ids33 = "[";
    for (int i = 1; i <= 33; i++)
        ids33 += (i > 1 ? "," : "") + std::to_string(i);
    ids33 += "]";

    // Several values sit just past a limit the answer names: 33 ids against 32, 600001 ms against
    // 600000 and 30001 ms against 30000.
    struct Case {
        Handler handler;
        std::string args;
        std::string text;
    } cases[] = {
        {tarnToolSpawn, "[1]", "invalid arguments: expected a JSON object"},
        {tarnToolSpawn, "{\"argv\":[]}", "argv must contain 1-256 strings"},
        {tarnToolSpawn, "{\"argv\":[\"/bin/true\"],\"notify\":\"" + std::string(501, 'n') + "\"}",
         "invalid merge_stderr, notify or remind_after_ms"},
        {tarnToolSpawn, "{\"argv\":[\"/bin/true\"],\"remind_after_ms\":3600001}",
         "invalid merge_stderr, notify or remind_after_ms"},
        {tarnToolSpawn, "{\"argv\":[\"/bin/true\"],\"merge_stderr\":1}",
         "invalid merge_stderr, notify or remind_after_ms"},
        {tarnToolStatus, "{}", "positive task_id is required"},
        {tarnToolStatus, "\"7\"", "positive task_id is required"},
        {tarnToolStatus, "{\"task_id\":-3}", "positive task_id is required"},
        {tarnToolStatus, "{\"task_id\":999}", "unknown task_id"},
        {tarnToolWait, "{\"task_ids\":" + ids33 + "}", "task_ids must be an array of 1-32 integers"},
        {tarnToolWait, "{\"task_ids\":[]}", "task_ids must be an array of 1-32 integers"},
        {tarnToolWait, "{\"task_ids\":[0]}", "task_ids must contain positive integers"},
        {tarnToolWait, "{\"task_ids\":[1.5]}", "task_ids must contain positive integers"},
        {tarnToolWait, "{\"task_ids\":[999]}", "unknown or released task_id 999"},
        {tarnToolWait, "{\"task_ids\":[" + s + "],\"mode\":\"some\"}", "mode must be any or all"},
        {tarnToolWait, "{\"task_ids\":[" + s + "],\"timeout_ms\":600001}", "timeout_ms must be between 0 and 600000"},
        {tarnToolStdin, "{\"task_id\":" + s + "}", "input or close_stdin=true is required"},
        {tarnToolStdin, "{\"task_id\":" + s + ",\"input\":\"x\",\"append_newline\":\"yes\"}",
         "append_newline must be boolean"},
        {tarnToolStdin, "{\"task_id\":" + s + ",\"close_stdin\":0}", "close_stdin must be boolean"},
        {tarnToolStdin, "{\"task_id\":999,\"input\":\"x\"}", "unknown or released task_id"},
        {tarnToolStdin, "{\"task_id\":" + s + ",\"input\":\"x\"}", "stdin applies to process tasks only"},
        {tarnToolStop, "{\"task_id\":0}", "positive task_id is required"},
        {tarnToolStop, "{\"task_id\":" + s + ",\"mode\":\"hard\"}", "mode must be interrupt, terminate, kill, or kill_tree"},
        {tarnToolStop, "{\"task_id\":" + s + ",\"wait_ms\":30001}", "wait_ms must be between 0 and 30000"},
        {tarnToolStop, "{\"task_id\":" + s + ",\"release\":\"x\"}", "release must be boolean"},
        {tarnToolStop, "{\"task_id\":999}", "unknown or released task_id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Call r;
        run(c.handler, w, c.args, r);
        // A refusal is still a completed tool call: the code is OK and the text carries the
        // problem, so the model can read it.
        EXPECT_EQ(r.code, TARN_RESULT_OK) << r.error.sMessage;
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.text, c.text);
    }
    // The one task is the scheduled one made above, so no refused spawn left an entry and no
    // refused stop removed it.
    EXPECT_EQ(tarnRuntimeTaskCount(w.runtime), 1u) << "nothing was started";

    // A pending scheduled task is stopped by cancelling it.
    Call stopped;
    // Stops and releases in one call. The answer still describes the cancelled task, while the
    // count below shows that it is already gone.
    run(tarnToolStop, w, "{\"task_id\":" + s + ",\"release\":true}", stopped);
    EXPECT_TRUE(stopped.success) << stopped.text;
    EXPECT_EQ(stopped.str({"state"}), "cancelled");
    EXPECT_EQ(stopped.str({"kind"}), "scheduled");
    EXPECT_EQ(tarnRuntimeTaskCount(w.runtime), 0u);
}

TEST(Background, FinishedResultsAreReportedInlineOrAsAFile)
{
    Workspace w(Options{.store = true});
    tarn_error e;
    // Takes a scheduled task through create, start and finish in that order, with the given text
    // as its result, and returns the id ready for the arguments. No process is involved.
    auto finished = [&](const std::string &result) {
        tarn_scheduled_task_config sc;
        tarnScheduledTaskConfigInit(&sc);
        sc.sLabel = "job";
        uint64_t id = 0;
        EXPECT_TRUE(tarnRuntimeCreateScheduledTask(w.runtime, &sc, &id, &e)) << e.sMessage;
        EXPECT_TRUE(tarnRuntimeStartScheduledTask(w.runtime, id, &e)) << e.sMessage;
        EXPECT_TRUE(tarnRuntimeFinishScheduledTask(w.runtime, id, TARN_RESULT_OK, result.c_str(), &e));
        return std::to_string(id);
    };
    Call small;
    run(tarnToolStatus, w, "{\"task_id\":" + finished("all good") + "}", small);
    // Compares the whole text, so member order and the absence of further members are fixed too.
    // The id is taken from the answer itself, as the lambda's return value was used up in the
    // arguments.
    EXPECT_EQ(small.text, "{\"task_id\":" + std::to_string(small.num({"task_id"})) +
                              ",\"state\":\"succeeded\",\"kind\":\"scheduled\",\"finished\":true,"
                              "\"result_truncated\":false,\"result_offset\":0,\"result\":\"all good\"}");

    std::string big(70000, 'r');
    std::string id = finished(big);
    // Asks twice for the same task, so a repeated status has to give the full result again and not
    // just the first time.
    for (int round = 0; round < 2; round++) {
        Call large;
        run(tarnToolStatus, w, "{\"task_id\":" + id + "}", large);
        EXPECT_EQ(pythonJsonError(large.text), "");
        // The result is now an object describing a file instead of a string, with the size under
        // its stdout member.
        EXPECT_EQ(large.num({"result", "stdout", "bytes"}), 70000) << large.text;
        std::string file = large.str({"result", "stdout", "native_path"});
        EXPECT_EQ(readAll(file), big);
        // The limit is far below the 70000 bytes of the result, so the text cannot have been
        // included.
        EXPECT_LT(large.text.size(), 4096u) << "the result stays out of the status";
    }
}

TEST(Background, StatusSurvivesEveryAllocationFailure)
{
    Workspace w(Options{.store = true});
    tarn_scheduled_task_config sc;
    tarnScheduledTaskConfigInit(&sc);
    sc.sLabel = "job";
    uint64_t id = 0;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeCreateScheduledTask(w.runtime, &sc, &id, &e)) << e.sMessage;
    // Built outside the callback, so this allocation is not among those made to fail.
    std::string args = "{\"task_id\":" + std::to_string(id) + "}";
    size_t failures = failEachAllocation([&] {
        // Output and error are new in each run, so nothing left by a failed run can affect the
        // next, and the output is released after failures too.
        tarn_tool_output out;
        tarnToolOutputInit(&out);
        tarn_error error;
        tarn_result code = tarnToolStatus(w.agent, nullptr, args.c_str(), &out, &error);
        bool ok = code == TARN_RESULT_OK && out.bSuccess;
        if (code != TARN_RESULT_OK) {
            // Wherever the allocation fails, a handler error must carry this one message and not a
            // partly built status.
            EXPECT_STREQ(error.sMessage, "cannot build task status");
        }
        tarnToolOutputUnit(&out);
        return ok;
    });
    // Guards against a run in which no allocation was made to fail, which would have tested
    // nothing.
    EXPECT_GT(failures, 0u);
}
