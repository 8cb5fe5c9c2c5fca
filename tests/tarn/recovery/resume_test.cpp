// Runs killed while the model was answering, and between the model's
// workspace-writing tool call and its journalled result, resumed in this
// process (under each decision for the pending call).
#include "tarn/tarn_test_util.h"

#include "pova/client/client_mock.h"
#include "tarn/recovery/scripted_client.h"

#include <pova/session.h>
#include <tuz/memory.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tarntest;
namespace fs = std::filesystem;

namespace {

// Builds a complete chat-completion reply whose one choice calls put under the id call_w. The id,
// the tool name and the arguments reappear literally in kUncertain, in the decision's sToolCallId
// and in the recovery checks, so they have to change together.
std::string toolCallBody()
{
    return "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
           "\"finish_reason\":\"tool_calls\",\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{"
           "\"id\":\"call_w\",\"type\":\"function\",\"function\":{\"name\":\"put\",\"arguments\":"
           "\"{\\\"path\\\":\\\"out.txt\\\"}\"}}]}}],\"usage\":{\"prompt_tokens\":40,\"completion_tokens\":5,"
           "\"total_tokens\":45}}";
}



// The workspace-writing tool: writes out.txt, and in the doomed child
// dies right after, before its result can reach the session.
struct Put {
    std::string root;
    bool die = false;
    // Counts runs in this process only: the child increments its own copy after the fork, so a
    // resuming Host starts from 0 even though out.txt already exists.
    int runs = 0;
};

tarn_result putRun(void *data, const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *)
{
    auto *put = static_cast<Put *>(data);
    put->runs++;
    // The text tells which process wrote last, and opening the file truncates it, so a retry
    // leaves just "resume". The stream is a temporary that closes at the end of this statement,
    // which puts the bytes in the file before the kill below; a named stream would still be
    // holding them.
    std::ofstream(put->root + "/out.txt") << (put->die ? "child\n" : "resume\n");
    if (put->die)
        raise(SIGKILL);
    return tarnToolOutputSet(o, true, "wrote out.txt") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
}

// Declares the fixed path putRun writes, whatever the arguments say, so the two must name the same
// file.
tarn_result putDescribe(void *, const tarn_tool_context *, const char *, tarn_permission_resource_writer *w,
                        tarn_error *)
{
    return tarnPermissionResourceWriterAdd(w, TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_WRITE, "out.txt")
               ? TARN_RESULT_OK
               : TARN_RESULT_ERROR;
}

struct Seen {
    std::vector<tarn_event_kind> kinds;
};

bool onEvent(void *data, const tarn_event *e)
{
    static_cast<Seen *>(data)->kinds.push_back(e->eKind);
    return true;
}

// An agent on the session in dir (snapshot "session.json", journal
// "session.journal"), with the put tool and a scripted client.
struct Host {
    fs::path dir;
    Script script;
    Put put;
    Seen seen;
    // Declared after script, so it is destroyed first, while the hooks it was given still exist.
    povatest::Client client{"http://127.0.0.1:9"};
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_agent *agent = nullptr;
    std::string snapshot, journal;

    // With recover false it starts a new journalled session, as the doomed child does; with
    // recover true it rebuilds the session from what that child left. The agent and the tool get
    // pointers to put and seen, so a Host must stay where it was constructed.
    Host(const fs::path &d, bool recover) : dir(d)
    {
        // Only a recovering Host deletes its directory, because what a doomed child leaves there
        // is the input of the resume.
        removeAfter = recover;
        fs::create_directories(dir / "ws");
        put.root = (dir / "ws").string();
        snapshot = (dir / "session.json").string();
        journal = (dir / "session.journal").string();
        povaClientSetHooks(client.c, &script.hooks);
        pova_error pe;
        if (recover) {
            // A killed run may have left no snapshot; null then leaves the journal as the sole
            // source.
            session = povaSessionRecover(fs::exists(snapshot) ? snapshot.c_str() : nullptr, journal.c_str(), nullptr,
                                         &pe);
        } else {
            session = povaSessionCreate(nullptr, &pe);
            if (session && !povaSessionEnableJournal(session, journal.c_str(), &pe)) {
                // Dropping the session turns a failed journal into the null that the check below
                // reports; without a journal the child would leave nothing to recover its pending
                // call from.
                povaSessionDestroy(session);
                session = nullptr;
            }
        }
        EXPECT_NE(session, nullptr) << pe.sMessage;
        runtime = createRuntime();
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        // No test saves the session itself, yet pythonMessages reads the snapshot after a resume,
        // so the file at sSessionPath has to come from this setting.
        dc.bAutoSaveSession = true;
        dc.bRequireVerificationAfterWrite = false; // no build to verify here
        tarn_error e;
        definition = tarnAgentDefinitionCreate(&dc, &e);
        tarn_agent_options ao;
        tarnAgentOptionsInit(&ao);
        ao.pSession = session;
        ao.sWorkspaceRoot = put.root.c_str();
        ao.sSessionPath = snapshot.c_str();
        ao.pClient = client.c;
        ao.OnEvent = onEvent;
        ao.pEventUserData = &seen;
        agent = tarnAgentCreateWithRuntime(runtime, definition, &ao, &e);
        EXPECT_NE(agent, nullptr) << e.sMessage;
        tarn_tool_definition td{};
        td.sName = "put";
        td.sDescription = "writes out.txt";
        td.sParametersJson = "{\"type\":\"object\"}";
        td.uEffects = TARN_TOOL_EFFECT_WORKSPACE_WRITE;
        td.pUserData = &put;
        td.OnExecute = putRun;
        td.OnDescribePermissions = putDescribe;
        EXPECT_TRUE(tarnAgentRegisterTool(agent, &td, &e)) << e.sMessage;
    }
    // Tears down in reverse of construction: the agent goes before the definition, runtime and
    // session it was built on, and the directory goes last because the journal and snapshot live
    // in it.
    ~Host()
    {
        tarnAgentDestroy(agent);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
        if (removeAfter)
            fs::remove_all(dir);
    }
    bool removeAfter = false;
};

// Directories of killed runs, kept until all tests have finished since copyOfCrash can copy from
// the same one again.
struct Crashes {
    std::vector<fs::path> dirs;
};
Crashes crashes;

struct RemoveCrashed : ::testing::Environment {
    void TearDown() override
    {
        for (const fs::path &dir : crashes.dirs)
            fs::remove_all(dir);
    }
};
// The initializer registers the environment before main runs; googletest takes ownership of the
// object, so nothing here deletes it.
const auto *removeCrashed = ::testing::AddGlobalTestEnvironment(new RemoveCrashed);

// Dies as the model's answer arrives, before the run can record it.
bool dieOnAnswer(pova_client *, pova_wire *, void *)
{
    raise(SIGKILL);
    return false;
}

// Runs a doomed child in a fresh directory, killed inside the tool or, with
// inModel, while the model answers; the directory holds what it left.
fs::path crashedRun(const char *name, bool inModel)
{
    // The process id keeps test processes running at the same time apart; the removal below clears
    // leftovers from an earlier process that had the same id.
    fs::path dir = fs::path(::testing::TempDir()) / ("tarn_resume_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir);
    crashes.dirs.push_back(dir);
    pid_t pid = fork();
    if (pid == 0) {
        Host host(dir, false);
        host.put.die = true;
        // The first answer makes the agent call put. The second is there for a put that returns,
        // in which case the run ends normally and the child reaches _exit.
        host.script.answers = {toolCallBody(), textBody("never reached")};
        if (inModel) {
            host.script.hooks.pOnResponseBody = dieOnAnswer;
            // Installed again because the Host constructor had already set the hooks before this
            // one was added.
            povaClientSetHooks(host.client.c, &host.script.hooks);
        }
        tarn_run_result result{};
        tarn_error e;
        tarnAgentRun(host.agent, "write out.txt", &result, &e);
        // Skips exit handlers and destructors, so the child can't run the parent's test teardown.
        // The parent then sees a normal exit instead of a SIGKILL, and its check fails.
        _exit(3); // the tool or the model should have killed us
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return dir;
}

// A fresh copy of the run killed inside the tool, for one resume.
fs::path copyOfCrash(const char *name)
{
    // The static runs the doomed child once, on the first call; later calls reuse its directory.
    // Each resume changes the session files and out.txt, so it works on a copy, which the
    // recovering Host removes.
    static fs::path from = crashedRun("crashed", false);
    fs::path to = fs::path(::testing::TempDir()) / ("tarn_resume_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    return to;
}

std::string readFile(const fs::path &path)
{
    std::ifstream f(path);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The texts of the saved session's tool and assistant messages as python
// reads them from the snapshot, one per line.
std::string pythonMessages(const std::string &snapshot)
{
    // Prints string values of objects that contain "status: " or equal "done.", with newlines
    // turned into '|' so each message stays on one line. If the text isn't a single JSON document,
    // parsing fails before anything is printed and each line is parsed on its own.
    std::string script = "import json,sys\n"
                         "def walk(v):\n"
                         "    if isinstance(v, dict):\n"
                         "        for k, x in v.items():\n"
                         "            if isinstance(x, str) and ('status: ' in x or x == 'done.'):\n"
                         "                print(x.replace(chr(10), '|'))\n"
                         "            else:\n"
                         "                walk(x)\n"
                         "    elif isinstance(v, list):\n"
                         "        for x in v: walk(x)\n"
                         "text = open(sys.argv[1]).read()\n"
                         "try:\n"
                         "    walk(json.loads(text))\n"
                         "except ValueError:\n"
                         "    for line in text.splitlines():\n"
                         "        if line.strip(): walk(json.loads(line))\n";
    fs::path py = fs::path(snapshot).parent_path() / "read.py";
    std::ofstream(py) << script;
    // Python's error output joins the captured text, so a failed parse shows up in the message of
    // the exit check.
    std::string command = std::string(NUVO_PYTHON) + " '" + py.string() + "' '" + snapshot + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << out;
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The \\n here is a backslash followed by n, as a newline looks inside the JSON of a request body.
// The snapshot check compares decoded text instead and so uses '|'.
const char kUncertain[] = "status: uncertain\\nrecovery: not_retried\\ntool: put\\ncall_id: call_w\\n";

TEST(ResumeAfterKill, PendingWriteIsVisibleAndNeedsADecision)
{
    fs::path dir = copyOfCrash("default");
    EXPECT_EQ(readFile(dir / "ws" / "out.txt"), "child\n");
    Host host(dir, true);
    ASSERT_EQ(povaSessionPendingToolCallCount(host.session), 1u);

    tarn_error e;
    tarn_recovery_snapshot *snap = tarnAgentRecoverySnapshot(host.agent, &e);
    ASSERT_NE(snap, nullptr) << e.sMessage;
    tarn_recovery_call_info info;
    tarnRecoveryCallInfoInit(&info);
    ASSERT_TRUE(tarnRecoverySnapshotAt(snap, 0, &info));
    EXPECT_STREQ(info.sToolName, "put");
    EXPECT_STREQ(info.sToolCallId, "call_w");
    EXPECT_STREQ(info.sArgumentsJson, "{\"path\":\"out.txt\"}");
    EXPECT_EQ(info.uEffects, TARN_TOOL_EFFECT_WORKSPACE_WRITE);
    EXPECT_FALSE(info.bAutomaticRetrySafe);
    tarnRecoverySnapshotRelease(snap);

    // An answer is ready, so the empty request list below shows that the resume stopped before
    // asking the model, not that the script ran out.
    host.script.answers = {textBody("done.")};
    tarn_run_result result{};
    EXPECT_EQ(tarnAgentResume(host.agent, &result, &e), TARN_RESULT_ERROR);
    EXPECT_EQ(e.eCode, TARN_ERROR_RECOVERY_REQUIRED);
    EXPECT_STREQ(e.sMessage, "recovery decision required for pending tool 'put' (call 'call_w')");
    tarnRunResultUnit(&result);
    EXPECT_EQ(host.put.runs, 0);
    EXPECT_TRUE(host.script.requests.empty());
    // The refused resume leaves the call pending, so a decision can still be given afterwards.
    EXPECT_EQ(povaSessionPendingToolCallCount(host.session), 1u);
    EXPECT_EQ(readFile(dir / "ws" / "out.txt"), "child\n");
}

TEST(ResumeAfterKill, EachDecision)
{
    // Recording uncertainty leaves put unrun, so out.txt keeps "child" and the model is told the
    // outcome is unknown. Retrying runs put once, so out.txt becomes "resume" and the model gets
    // the tool's ordinary output.
    struct Case {
        const char *name;
        tarn_recovery_action action;
        int runs;
        const char *result; // what the next model request carries
    } cases[] = {
        {"uncertain", TARN_RECOVERY_RECORD_UNCERTAIN, 0, kUncertain},
        {"retry", TARN_RECOVERY_RETRY, 1, "wrote out.txt"},
    };
    for (const Case &c : cases) {
        fs::path dir = copyOfCrash(c.name);
        Host host(dir, true);
        host.script.answers = {textBody("done.")};
        tarn_recovery_decision d;
        tarnRecoveryDecisionInit(&d);
        d.sToolCallId = "call_w";
        d.eAction = c.action;
        tarn_resume_options o;
        tarnResumeOptionsInit(&o);
        o.pDecisions = &d;
        o.iDecisionCount = 1;
        tarn_run_result result{};
        tarn_error e;
        ASSERT_EQ(tarnAgentResumeWithOptions(host.agent, &o, &result, &e), TARN_RESULT_OK)
            << c.name << ": " << e.sMessage;
        EXPECT_STREQ(result.sFinalText, "done.") << c.name;
        tarnRunResultUnit(&result);
        EXPECT_EQ(host.put.runs, c.runs) << c.name;
        EXPECT_EQ(readFile(dir / "ws" / "out.txt"), c.runs ? "resume\n" : "child\n") << c.name;
        // The result reached the session before the model was asked again.
        ASSERT_EQ(host.script.requests.size(), 1u) << c.name;
        EXPECT_TRUE(has(host.script.requests[0], c.result)) << c.name << ": " << host.script.requests[0];
        EXPECT_EQ(povaSessionPendingToolCallCount(host.session), 0u) << c.name;
        std::vector<tarn_event_kind> &k = host.seen.kinds;
        EXPECT_NE(std::find(k.begin(), k.end(), TARN_EVENT_RECOVERY_RESOLVED), k.end()) << c.name;

        // Has to be read while host is alive, since its destructor removes the directory.
        std::string saved = pythonMessages(host.snapshot);
        EXPECT_TRUE(has(saved, "done.")) << c.name << ": " << saved;
        // Checked in both directions: the uncertain text must be saved for that decision and must
        // be absent after a retry.
        EXPECT_EQ(has(saved, "status: uncertain|recovery: not_retried|tool: put|call_id: call_w"),
                  c.action == TARN_RECOVERY_RECORD_UNCERTAIN)
            << c.name << ": " << saved;
    }
}

TEST(ResumeAfterKill, KilledWhileTheModelAnsweredAsksAgain)
{
    fs::path dir = crashedRun("model", true);
    Host host(dir, true);
    // The child died before the answer with the tool call was recorded, so there is nothing to
    // decide and a plain resume is enough.
    EXPECT_EQ(povaSessionPendingToolCallCount(host.session), 0u);
    host.script.answers = {textBody("done.")};
    tarn_run_result result{};
    tarn_error e;
    ASSERT_EQ(tarnAgentResume(host.agent, &result, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_STREQ(result.sFinalText, "done.");
    tarnRunResultUnit(&result);
    EXPECT_EQ(host.put.runs, 0);
    EXPECT_FALSE(fs::exists(dir / "ws" / "out.txt"));
    // The prompt the killed run journalled is what the model is asked again.
    ASSERT_EQ(host.script.requests.size(), 1u);
    // The resume is given no prompt, and the tool's description says "writes out.txt", which
    // doesn't match, so this text has to come from the recovered session.
    EXPECT_TRUE(has(host.script.requests[0], "write out.txt")) << host.script.requests[0];
    EXPECT_TRUE(has(pythonMessages(host.snapshot), "done."));
}

}  // namespace
