// The exec tool against real children: argument rules, the environment,
// exit codes and signals, raw output bytes, spilling into the store,
// explicit destinations, time-outs, deadlines and cancellation that leave
// no member of the process group alive, and the process-failure text.
// ctest-label: concurrency
#include "tarn/exec/exec_fixture.h"
#include "tarn/paths/paths_fixture.h"

#include <tuz/cancel.h>
#include <tuz/json.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

using namespace tarntest;

namespace {

struct Result {
    tarn_result code = TARN_RESULT_ERROR;
    tarn_error error{};
    bool success = false;
    bool stored = false;
    std::string text;
    xvalue *json = nullptr;
    ~Result() { tuzValueRelease(json); }

    std::string str(const char *key, const char *stream = nullptr) const
    {
        const xvalue *o = stream ? tuzValueObjectGet(json, xstrview{stream, strlen(stream)}) : json;
        xstrview s{};
        tuzValueGetString(tuzValueObjectGet(o, xstrview{key, strlen(key)}), &s);
        return std::string(s.Data ? s.Data : "", s.Size);
    }
    int64_t num(const char *key, const char *stream = nullptr) const
    {
        const xvalue *o = stream ? tuzValueObjectGet(json, xstrview{stream, strlen(stream)}) : json;
        const xvalue *v = tuzValueObjectGet(o, xstrview{key, strlen(key)});
        int64_t n = -999;
        uint64_t u = 0;
        if (!tuzValueGetInt(v, &n) && tuzValueGetUInt(v, &u))
            n = static_cast<int64_t>(u);
        return n;
    }
    bool flag(const char *key, const char *stream = nullptr) const
    {
        const xvalue *o = stream ? tuzValueObjectGet(json, xstrview{stream, strlen(stream)}) : json;
        bool b = false;
        tuzValueGetBool(tuzValueObjectGet(o, xstrview{key, strlen(key)}), &b);
        return b;
    }
};

void exec(Workspace &w, const std::string &args, Result &r, const tarn_tool_context *context = nullptr)
{
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    r.code = tarnToolExec(w.agent, context, args.c_str(), &out, &r.error);
    r.stored = out.sContent != nullptr;
    r.success = out.bSuccess;
    r.text = out.sContent ? out.sContent : "";
    tarnToolOutputUnit(&out);
    if (!r.text.empty() && r.text[0] == '{')
        r.json = tuzJsonParse(xstrview{r.text.data(), r.text.size()});
}

std::string python(const std::string &code, const std::string &rest = "",
                   const std::vector<std::string> &arguments = {})
{
    std::string argv = "{\"argv\":[\"" NUVO_PYTHON "\",\"-c\"," + quoted(code);
    for (const std::string &a : arguments)
        argv += "," + quoted(a);
    return argv + "]" + rest + "}";
}

std::string uniqueToken()
{
    static int n = 0;
    return "tarn-exec-survivor-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// A child that leads its group, prints its pid, leaves a grandchild that
// ignores SIGTERM like itself, and sleeps for a minute. argv[1] is a token
// naming both on their command lines; argv[2], when given, a fifo told
// once both run.
const char *kStubborn = "import os,signal,sys,time\n"
                        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                        "if os.fork() == 0:\n"
                        "    time.sleep(60); sys.exit(0)\n"
                        "print(os.getpid(), flush=True)\n"
                        "if len(sys.argv) > 2:\n"
                        "    with open(sys.argv[2], 'w') as f: f.write('ready')\n"
                        "time.sleep(60)\n";

// Nothing of the stopped child's group is left: neither a process with its
// token nor, when it printed its pid, a member of its group.
void expectNoSurvivor(const Result &r, const std::string &token)
{
    EXPECT_TRUE(holding(token).empty()) << token;
    int pid = atoi(r.str("text", "stdout").c_str());
    if (pid > 0) {
        EXPECT_TRUE(groupMembers(pid).empty());
    }
}

}  // namespace

TEST(Exec, RunsArgvDirectlyAndReportsInKeyOrder)
{
    Workspace w;
    Result r;
    exec(w, "{\"argv\":[\"/bin/echo\",\"hi\",\"\",\"$HOME\"]}", r);
    EXPECT_EQ(r.code, TARN_RESULT_OK);
    EXPECT_TRUE(r.success) << r.text;
    EXPECT_EQ(pythonJsonError(r.text), "");
    ASSERT_NE(r.json, nullptr) << r.text;
    std::vector<std::string> keys;
    for (const char *k : {"stdout", "stderr", "output_complete", "stderr_merged", "output_error", "output_system_code",
                          "exit_code", "signal", "duration_ms", "exit_expected", "state"})
        keys.push_back(std::string("\"") + k + "\":");
    size_t at = 0;
    for (const auto &k : keys) {
        size_t next = r.text.find(k, at);
        ASSERT_NE(next, std::string::npos) << k << " in order in " << r.text;
        at = next;
    }
    EXPECT_EQ(r.str("text", "stdout"), "hi  $HOME\n") << "no shell, empty argument kept";
    EXPECT_EQ(r.num("exit_code"), 0);
    EXPECT_EQ(r.num("signal"), 0);
    EXPECT_EQ(r.str("state"), "succeeded");
    EXPECT_TRUE(r.flag("exit_expected"));
    EXPECT_TRUE(r.flag("output_complete"));
    EXPECT_FALSE(fs::exists(w.dir / "ws" / ".hadro" / "artifacts" / "process"))
        << "short output leaves no capture directory";
}

TEST(Exec, ArgumentErrorsStartNothing)
{
    Workspace w;
    fs::path marker = w.dir / "ws" / "ran";
    fs::path existing = w.dir / "ws" / "existing.txt";
    writeAll(existing, "keep");
    fs::create_directories(w.dir / "ws" / ".hadro" / "artifacts");
    std::string touch = "\"argv\":[\"/usr/bin/touch\",\"" + marker.string() + "\"]";
    const std::string kArgv = "argv must contain 1-256 strings";
    const std::string kTimeout = "timeout_ms must be between 1 and 3600000";
    const std::string kExpected = "expected_exit_codes must contain 1-32 signed 32-bit integers";
    const std::string kCapture = "invalid output paths, merge mode, or max_output_bytes (1..1073741824)";
    std::string many = "\"argv\":[\"/usr/bin/touch\"";
    for (int i = 0; i < 256; i++)
        many += ",\"x\"";
    many += "]";
    std::string codes33 = "[0";
    for (int i = 0; i < 32; i++)
        codes33 += ",1";
    codes33 += "]";
    struct Case {
        std::string args, text;
    } cases[] = {
        {"not json", "invalid arguments: expected a JSON object"},
        {"[1]", "invalid arguments: expected a JSON object"},
        {"{}", kArgv},
        {"{\"argv\":[]}", kArgv},
        {"{\"argv\":[\"\"]}", kArgv},
        {"{\"argv\":[\"/usr/bin/touch\",\"a\\u0000b\"]}", kArgv},
        {"{\"argv\":[\"/usr/bin/touch\",1]}", kArgv},
        {"{" + many + "}", kArgv},
        {"{" + touch + ",\"timeout_ms\":0}", kTimeout},
        {"{" + touch + ",\"timeout_ms\":3600001}", kTimeout},
        {"{" + touch + ",\"timeout_ms\":-5}", kTimeout},
        {"{" + touch + ",\"timeout_ms\":\"5\"}", kTimeout},
        {"{" + touch + ",\"merge_stderr\":1}", "merge_stderr must be boolean"},
        {"{" + touch + ",\"expected_exit_codes\":[]}", kExpected},
        {"{" + touch + ",\"expected_exit_codes\":" + codes33 + "}", kExpected},
        {"{" + touch + ",\"expected_exit_codes\":[2147483648]}", kExpected},
        {"{" + touch + ",\"expected_exit_codes\":[-2147483649]}", kExpected},
        {"{" + touch + ",\"expected_exit_codes\":[\"1\"]}", kExpected},
        {"{" + touch + ",\"stdout_path\":\"@results/x\"}", kCapture},
        {"{" + touch + ",\"stdout_path\":\"\"}", kCapture},
        {"{" + touch + ",\"cwd\":\"@results\",\"stdout_path\":\"x\"}", kCapture},
        {"{" + touch + ",\"max_output_bytes\":0}", kCapture},
        {"{" + touch + ",\"max_output_bytes\":1073741825}", kCapture},
        {"{" + touch + ",\"merge_stderr\":true,\"stderr_path\":\"e.txt\"}", kCapture},
        {"{" + touch + ",\"stdout_path\":\"same.txt\",\"stderr_path\":\"./same.txt\"}", kCapture},
        {"{" + touch + ",\"stdout_path\":\"existing.txt\"}",
         "cannot exclusively create process output files (existing files are preserved)"},
    };
    for (const Case &c : cases) {
        Result r;
        exec(w, c.args, r);
        EXPECT_EQ(r.code, TARN_RESULT_OK) << c.args;
        EXPECT_FALSE(r.success) << c.args;
        EXPECT_EQ(r.text, c.text) << c.args;
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(readAll(existing), "keep");

    // An invalid env answers ERROR without any text.
    for (const char *env : {"[]", "[\"\"]", "[\"A\\u0000=b\"]", "[\"=b\"]", "\"A=b\""}) {
        Result r;
        exec(w, "{" + touch + ",\"env\":" + env + "}", r);
        EXPECT_EQ(r.code, TARN_RESULT_ERROR) << env;
        EXPECT_FALSE(r.stored) << env;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Exec, EnvironmentOverridesAreCaseSensitiveAndPagerTermWin)
{
    Workspace w;
    Result r;
    exec(w,
         python("import os,json; print(json.dumps({k: os.environ.get(k) for k in "
                "['PAGER','TERM','Path','PATH','X','NOEQUALS','LAST']}))",
                ",\"env\":[\"PAGER=less\",\"Path=/nowhere\",\"X=a=b\",\"NOEQUALS\",\"TERM=xterm\",\"LAST=1\","
                "\"LAST=2\"]"),
         r);
    ASSERT_TRUE(r.success) << r.text;
    xvalue *env = tuzJsonParse(xstrview{r.str("text", "stdout").data(), r.str("text", "stdout").size()});
    ASSERT_NE(env, nullptr);
    auto get = [&](const char *k) {
        xstrview s{};
        return tuzValueGetString(tuzValueObjectGet(env, xstrview{k, strlen(k)}), &s) ? std::string(s.Data, s.Size)
                                                                                      : std::string("<none>");
    };
    EXPECT_EQ(get("PAGER"), "cat");
    EXPECT_EQ(get("TERM"), "dumb");
    EXPECT_EQ(get("Path"), "/nowhere");
    EXPECT_EQ(get("PATH"), getenv("PATH") ? getenv("PATH") : "<none>");
    EXPECT_EQ(get("X"), "a=b");
    EXPECT_EQ(get("NOEQUALS"), "<none>");
    EXPECT_EQ(get("LAST"), "2");
    tuzValueRelease(env);
}

TEST(Exec, ExitCodesSignalsAndRawBytes)
{
    Workspace w;
    struct Case {
        std::string args;
        int64_t code, signal;
        const char *state;
    } cases[] = {
        {python("import sys; sys.exit(3)"), 3, 0, "failed"},
        {python("import sys; sys.exit(3)", ",\"expected_exit_codes\":[1,3]"), 3, 0, "succeeded"},
        {python("pass", ",\"expected_exit_codes\":[1]"), 0, 0, "failed"},
        {python("import os,signal; os.kill(os.getpid(), signal.SIGKILL)"), -1, 9, "failed"},
    };
    for (const Case &c : cases) {
        Result r;
        exec(w, c.args, r);
        EXPECT_EQ(r.code, TARN_RESULT_OK) << c.args;
        EXPECT_EQ(r.num("exit_code"), c.code) << c.args;
        EXPECT_EQ(r.num("signal"), c.signal) << c.args;
        EXPECT_EQ(r.str("state"), c.state) << c.args;
        EXPECT_EQ(r.success, std::string(c.state) == "succeeded") << c.args;
    }

    Result r;
    exec(w, "{\"argv\":[\"printf\",\"ok\\\\377\\\\000z\\\\n\"],\"merge_stderr\":true}", r);
    ASSERT_NE(r.json, nullptr) << r.text;
    EXPECT_EQ(r.str("text", "stdout"), "ok\\xFF\\x00z\n");
    EXPECT_TRUE(r.flag("stderr_merged"));
    EXPECT_EQ(pythonJsonError(r.text), "");
}

TEST(Exec, LargeOutputSpillsIntoTheStore)
{
    Workspace w(Options{.store = true});
    Result r;
    exec(w,
         python("import sys; sys.stdout.write('o' * 5000); sys.stdout.flush(); "
                "sys.stderr.write('e' * 3000000); sys.exit(0)"),
         r);
    ASSERT_NE(r.json, nullptr) << r.text;
    EXPECT_TRUE(r.success);
    EXPECT_EQ(pythonJsonError(r.text), "");
    EXPECT_EQ(r.num("bytes", "stdout"), 5000);
    EXPECT_EQ(r.num("saved_bytes", "stderr"), 3000000);
    EXPECT_TRUE(r.flag("preview_omitted", "stdout"));
    std::string path = r.str("path", "stderr");
    ASSERT_EQ(path.rfind("@results/process/", 0), 0u) << path;
    std::string id = path.substr(17, 32);
    fs::path dir = fs::path(w.storePath) / "process" / id;
    EXPECT_EQ(r.str("native_path", "stderr"), (dir / "stderr.log").string());
    EXPECT_EQ(fs::file_size(dir / "stderr.log"), 3000000u);
    EXPECT_EQ(readAll(dir / "stdout.log"), std::string(5000, 'o'));
    EXPECT_EQ(pythonJsonError(readAll(dir / ".receipt.json")), "");
    EXPECT_EQ(pythonJsonError(readAll(dir / ".finished.json")), "") << "finished before the result is formed";
    EXPECT_TRUE(tarnProcessOutputCollect(w.store->root, 1, 0));
    EXPECT_FALSE(fs::exists(dir));

    // A small bound cuts the output; the command still succeeded.
    Result cut;
    exec(w, python("print('x' * 100)", ",\"max_output_bytes\":10"), cut);
    EXPECT_EQ(cut.str("state"), "succeeded");
    EXPECT_FALSE(cut.success);
    EXPECT_EQ(cut.str("output_error"), "output_limit");
    EXPECT_EQ(cut.num("saved_bytes", "stdout"), 10);
}

TEST(Exec, ExplicitDestinationsRelativeToCwd)
{
    Workspace w;
    Result r;
    exec(w,
         python("import sys; print('out'); print('err', file=sys.stderr)",
                ",\"cwd\":\"sub\",\"stdout_path\":\"o.txt\",\"stderr_path\":\"e.txt\""),
         r);
    ASSERT_TRUE(r.success) << r.text;
    EXPECT_EQ(readAll(w.dir / "ws" / "sub" / "o.txt"), "out\n");
    EXPECT_EQ(readAll(w.dir / "ws" / "sub" / "e.txt"), "err\n");
    EXPECT_EQ(modeOf(w.dir / "ws" / "sub" / "o.txt"), 0600u);
    EXPECT_EQ(r.str("path", "stdout"), (w.dir / "ws" / "sub" / "o.txt").string());
    Result again;
    exec(w, python("print('new')", ",\"cwd\":\"sub\",\"stdout_path\":\"o.txt\""), again);
    EXPECT_FALSE(again.success);
    EXPECT_EQ(readAll(w.dir / "ws" / "sub" / "o.txt"), "out\n");
}

TEST(Exec, MissingWorkingDirectoryAndStartFailure)
{
    Workspace w;
    Result r;
    exec(w, "{\"argv\":[\"/bin/echo\"],\"cwd\":\"missing\"}", r);
    EXPECT_EQ(r.code, TARN_RESULT_OK);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text, "process_failure: stage=exec/cwd reason=not_found\n"
                      "program: /bin/echo\n"
                      "cwd: " + (w.dir / "ws" / "missing").string() + "\n"
                      "cause: reason=not_found domain=tarn.process code=0 system_code=0 operation=\n"
                      "working directory does not exist\n");

    Result outside;
    exec(w, "{\"argv\":[\"/bin/echo\"],\"cwd\":\"" + w.outside + "\"}", outside);
    EXPECT_EQ(outside.code, TARN_RESULT_OK);
    EXPECT_FALSE(outside.success);
    std::string refusal = w.resolve(w.outside.c_str());
    EXPECT_EQ(outside.text, refusal.substr(refusal.find(": ") + 2)) << "the resolver's own refusal";

    Result start;
    exec(w, "{\"argv\":[\"/nonexistent/program\"]}", start);
    EXPECT_EQ(start.code, TARN_RESULT_OK);
    EXPECT_FALSE(start.success);
    ASSERT_EQ(start.text.rfind("process_failure: stage=exec/start-or-capture reason=", 0), 0u) << start.text;
    size_t blank = start.text.find("\n\n{");
    ASSERT_NE(blank, std::string::npos) << start.text;
    std::string json = start.text.substr(blank + 2);
    EXPECT_EQ(pythonJsonError(json), "");
    EXPECT_NE(json.find("\"output_error\":\"process_capture_failed\""), std::string::npos) << json;
}

TEST(Exec, TimeOutStopsTheWholeGroup)
{
    Workspace w;
    Result r;
    std::string token = uniqueToken();
    exec(w, python(kStubborn, ",\"timeout_ms\":400", {token}), r);
    EXPECT_EQ(r.code, TARN_RESULT_OK);
    ASSERT_NE(r.json, nullptr) << r.text;
    EXPECT_EQ(r.str("state"), "timed_out");
    EXPECT_FALSE(r.success);
    expectNoSurvivor(r, token);
}

TEST(Exec, AgentDeadlineAnswersTimeout)
{
    Workspace w;
    tarn_tool_context context{};
    context.pAgent = w.agent;
    context.uDeadline = povaClockUs() + 400000;
    Result r;
    std::string token = uniqueToken();
    exec(w, python(kStubborn, "", {token}), r, &context);
    EXPECT_EQ(r.code, TARN_RESULT_TIMEOUT);
    EXPECT_EQ(r.error.eCode, TARN_ERROR_TIMEOUT);
    EXPECT_STREQ(r.error.sMessage, "agent operation deadline exceeded during execution");
    EXPECT_EQ(r.str("state"), "timed_out");
    expectNoSurvivor(r, token);
}

TEST(Exec, CancellationStopsTheWholeGroup)
{
    Workspace w;
    fs::path fifo = w.dir / "ws" / "ready";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    xcancel *cancel = tuzCancelCreate();
    tarn_tool_context context{};
    context.pAgent = w.agent;
    context.pCancel = cancel;
    std::string token = uniqueToken();
    size_t runningBefore = 0;
    std::thread canceller([&] {
        // Opening the fifo waits for the child; its write says it runs.
        int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[8];
        ssize_t n = read(fd, buffer, sizeof buffer);
        (void)n;
        close(fd);
        runningBefore = holding(token).size();
        tuzCancelRequest(cancel);
    });
    Result r;
    exec(w, python(kStubborn, "", {token, fifo.string()}), r, &context);
    canceller.join();
    EXPECT_EQ(runningBefore, 2u) << "child and grandchild were seen running";
    EXPECT_EQ(r.code, TARN_RESULT_CANCELLED) << r.text;
    EXPECT_EQ(r.error.eCode, TARN_ERROR_CANCELLED);
    EXPECT_STREQ(r.error.sMessage, "agent operation cancelled during execution");
    EXPECT_EQ(r.str("state"), "cancelled");
    expectNoSurvivor(r, token);
    tuzCancelDestroy(cancel);
}

namespace {

struct Lease {
    bool grant;
    int acquired = 0, released = 0;
};

bool leaseAcquire(void *data, void **lease)
{
    auto *l = static_cast<Lease *>(data);
    if (!l->grant) {
        tuzSetErrorInfo(XERR_AGAIN, "host.lease", 7, "no process slots left");
        return false;
    }
    l->acquired++;
    *lease = l;
    return true;
}

void leaseRelease(void *data, void *lease)
{
    auto *l = static_cast<Lease *>(data);
    EXPECT_EQ(lease, data);
    l->released++;
}

}  // namespace

TEST(Exec, ProcessOwnerLeaseWrapsTheRun)
{
    Workspace w;
    Lease lease{true};
    tarn_error e;
    ASSERT_TRUE(tarnAgentSetProcessOwner(w.agent, leaseAcquire, leaseRelease, &lease, &e));
    Result ok;
    exec(w, "{\"argv\":[\"/bin/true\"]}", ok);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(lease.acquired, 1);
    EXPECT_EQ(lease.released, 1);

    lease.grant = false;
    fs::path marker = w.dir / "ws" / "ran";
    Result refused;
    exec(w, "{\"argv\":[\"/usr/bin/touch\",\"" + marker.string() + "\"]}", refused);
    EXPECT_EQ(refused.code, TARN_RESULT_OK);
    EXPECT_EQ(refused.text, "process_failure: stage=exec/resources reason=unknown\n"
                            "program: /usr/bin/touch\n"
                            "cwd: " + w.root + "\n"
                            "cause: reason=unknown domain=host.lease code=7 system_code=0 operation=\n"
                            "no process slots left\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(lease.released, 1);
}

TEST(ProcessFailure, TextLinesCutsAndCauses)
{
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    EXPECT_EQ(tarn::tarnProcessFailureWrite(&out, "spawn", nullptr, nullptr, nullptr), TARN_RESULT_OK);
    EXPECT_STREQ(out.sContent, "process_failure: stage=spawn reason=unknown\n"
                               "Native runtime did not provide a cause; this is not an approval-policy denial.\n");
    EXPECT_FALSE(out.bSuccess);

    // Five records in a chain: four are written. The innermost carries a
    // system code with a message; the program is cut before a split "é".
    xerror *chain = tuzErrorCreate(XERR_NOT_FOUND, "tuz.file", 1, "open failed");
    for (int i = 0; i < 4; i++) {
        xerror *outer = tuzErrorWrap(chain, i % 2 ? XERR_IO : XERR_PERMISSION, "tarn.test", 10 + i, "wrapped");
        tuzErrorFree(chain);
        chain = outer;
    }
    std::string program = std::string(511, 'p') + "\xc3\xa9";
    EXPECT_EQ(tarn::tarnProcessFailureWrite(&out, "exec/start-or-capture", program.c_str(), "/w", chain),
              TARN_RESULT_OK);
    std::string text = out.sContent;
    EXPECT_EQ(text.rfind("process_failure: stage=exec/start-or-capture reason=io_error\nprogram: " +
                             std::string(511, 'p') + "\ncwd: /w\n",
                         0),
              0u)
        << text;
    size_t causes = 0;
    for (size_t at = text.find("cause: "); at != std::string::npos; at = text.find("cause: ", at + 1))
        causes++;
    EXPECT_EQ(causes, 4u);
    EXPECT_EQ(text.find("open failed"), std::string::npos) << "the fifth record is left out";
    tuzErrorFree(chain);

    // A system code adds its message line.
    xerrordesc d{};
    d.Kind = XERR_NOT_FOUND;
    d.Code = 1;
    d.SystemCode = ENOENT;
    d.Domain = "tuz.file";
    d.Operation = "open";
    d.Message = "cannot open";
    xerror *sys = tuzErrorBuild(&d);
    EXPECT_EQ(tarn::tarnProcessFailureWrite(&out, "spawn/cwd", "p", nullptr, sys), TARN_RESULT_OK);
    EXPECT_STREQ(out.sContent, "process_failure: stage=spawn/cwd reason=not_found\n"
                               "program: p\n"
                               "cause: reason=not_found domain=tuz.file code=1 system_code=2 operation=open\n"
                               "cannot open\n"
                               "system_message: No such file or directory\n");
    tuzErrorFree(sys);
    tarnToolOutputUnit(&out);

    for (auto [kind, word] : std::vector<std::pair<xerrkind, const char *>>{
             {XERR_NONE, "unknown"}, {XERR_ARGUMENT, "invalid_argument"}, {XERR_RANGE, "invalid_argument"},
             {XERR_CLOSED, "invalid_state"}, {XERR_MEMORY, "out_of_memory"}, {XERR_IO, "io_error"},
             {XERR_NOT_FOUND, "not_found"}, {XERR_PERMISSION, "permission_denied"}, {XERR_TIMEOUT, "timeout"},
             {XERR_CANCELLED, "cancelled"}, {XERR_UNSUPPORTED, "unsupported"}, {XERR_EXISTS, "unknown"},
             {XERR_PROTOCOL, "unknown"}, {XERR_INTERNAL, "unknown"}})
        EXPECT_STREQ(tarn::tarnErrorKindReason(kind), word) << kind;
}
