// The execution pipeline driven through the executor binding: decisions,
// denials, tool failures, result checks, the inline body and its artifact,
// hooks, cancellation, and the list-tools view.
#include "tarn/pipeline/pipeline_fixture.h"

#include <tuz/charset.h>
#include <tuz/error.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace tarntest;

constexpr tarn_tool_effects kRead = TARN_TOOL_EFFECT_READ;
constexpr tarn_tool_effects kWrite = TARN_TOOL_EFFECT_WORKSPACE_WRITE;

// What the host callbacks answer and saw.
struct Host {
    // Kept as an int so a test can give a number outside the enumeration, which onPermission casts
    // and returns unchanged.
    int permission = -1; // -1: absent
    int approval = -1;   // -1: absent, else the answer
    int permissionCalls = 0;
    int approvalCalls = 0;
    // Read at the moment a hook fires, so a test can change the answers between calls on the same
    // bench.
    tarn_hook_action before = TARN_HOOK_CONTINUE;
    tarn_hook_action after = TARN_HOOK_CONTINUE;
    const char *hookMessage = "";
    // The resource texts of the latest request, joined without a separator.
    std::string lastResources;
    tarn_risk_level lastRisk = TARN_RISK_LOW;
};

// Records what the pipeline asked, then gives the prepared answer. The resources are cleared first
// so that they describe this request alone, while the call counter keeps adding up.
tarn_permission_decision onPermission(void *data, const tarn_permission_request *r)
{
    auto *h = static_cast<Host *>(data);
    h->permissionCalls++;
    h->lastResources.clear();
    h->lastRisk = r->eRisk;
    for (size_t i = 0; i < r->iResourceCount; i++)
        h->lastResources += r->pResources[i].sResource;
    return static_cast<tarn_permission_decision>(h->permission);
}

bool onApproval(void *data, const char *, tarn_tool_effects, const char *)
{
    auto *h = static_cast<Host *>(data);
    h->approvalCalls++;
    return h->approval == 1;
}

tarn_hook_action onHook(void *data, const tarn_hook_event *event, tarn_error *error)
{
    auto *h = static_cast<Host *>(data);
    // Any phase other than before-tool counts as the after phase.
    tarn_hook_action a = event->ePhase == TARN_HOOK_BEFORE_TOOL ? h->before : h->after;
    // The error is filled in for every answer but CONTINUE. An empty hookMessage therefore reaches
    // the pipeline as an error without text, which lets a test see the pipeline's own wording.
    if (a != TARN_HOOK_CONTINUE)
        setError(error, TARN_ERROR_POLICY, h->hookMessage);
    return a;
}

// Does nothing; its presence is what matters, since the decision table shows delegation in
// read-only mode running with an extension callback and denied without one.
tarn_result onExtension(void *, tarn_agent_extension_context *, tarn_error *) { return TARN_RESULT_OK; }

// Whether a callback is installed is decided here, from the values at this moment: raising
// permission from -1 afterwards has no effect. The agent keeps the Host pointer, so the Host must
// be declared before the Bench and outlive it. The hook is not covered, and a test that needs it
// sets onHook itself.
Settings hostSettings(Host *h, tarn_approval_mode mode, bool extension = false)
{
    Settings s;
    s.mode = mode;
    s.userData = h;
    if (h->permission >= 0)
        s.onPermission = onPermission;
    if (h->approval >= 0)
        s.onApproval = onApproval;
    if (extension)
        s.onExtension = onExtension;
    return s;
}

// Runs one tool per row on a fresh agent and checks both whether it ran and what text came back.
// The rows show the precedence: read-only mode refuses a write even with ALLOW and an approval of
// 1, DENY beats an approval of 1, and ALLOW makes the approval callback unnecessary. DEFAULT
// behaves like an absent permission callback and leaves the choice to the mode.
TEST(Pipeline, DecisionTable)
{
    struct Case {
        const char *name;
        tarn_tool_effects effects;
        tarn_approval_mode mode;
        int permission; // -1 absent
        int approval;   // -1 absent
        bool extension;
        bool runs;
    };
    // In callback mode a read runs with no callback at all, while a write with no approval
    // callback is denied, as it is when the callback answers 0.
    const Case cases[] = {
        {"read", kRead, TARN_APPROVAL_CALLBACK, -1, -1, false, true},
        {"read", kRead, TARN_APPROVAL_READ_ONLY, TARN_PERMISSION_DEFAULT, -1, false, true},
        {"read", kRead, TARN_APPROVAL_AUTO, TARN_PERMISSION_ALLOW, -1, false, true},
        {"write", kWrite, TARN_APPROVAL_CALLBACK, TARN_PERMISSION_ALLOW, -1, false, true},
        {"write", kWrite, TARN_APPROVAL_AUTO, TARN_PERMISSION_ALLOW, -1, false, true},
        {"read", kRead, TARN_APPROVAL_AUTO, TARN_PERMISSION_DENY, -1, false, false},
        {"write", kWrite, TARN_APPROVAL_AUTO, TARN_PERMISSION_DENY, 1, false, false},
        {"write", kWrite, TARN_APPROVAL_AUTO, -1, -1, false, true},
        {"write", kWrite, TARN_APPROVAL_AUTO, TARN_PERMISSION_DEFAULT, -1, false, true},
        {"write", kWrite, TARN_APPROVAL_CALLBACK, -1, -1, false, false},
        {"write", kWrite, TARN_APPROVAL_CALLBACK, TARN_PERMISSION_DEFAULT, 0, false, false},
        {"write", kWrite, TARN_APPROVAL_CALLBACK, -1, 1, false, true},
        {"write", kWrite, TARN_APPROVAL_READ_ONLY, TARN_PERMISSION_ALLOW, 1, false, false},
        {"agent", TARN_TOOL_EFFECT_AGENT_DELEGATION, TARN_APPROVAL_READ_ONLY, -1, -1, true, true},
        {"agent", TARN_TOOL_EFFECT_AGENT_DELEGATION, TARN_APPROVAL_READ_ONLY, TARN_PERMISSION_ALLOW, -1, true, true},
        {"agent", TARN_TOOL_EFFECT_AGENT_DELEGATION, TARN_APPROVAL_READ_ONLY, -1, -1, false, false},
        // Answers outside the enumeration deny.
        {"read", kRead, TARN_APPROVAL_AUTO, 7, -1, false, false},
    };
    for (const Case &c : cases) {
        // New for each row, so the counters start at zero, and declared before the bench that
        // points to it.
        Host h;
        h.permission = c.permission;
        h.approval = c.approval;
        Bench b(hostSettings(&h, c.mode, c.extension));
        // Counted inside the tool, because a denial text alone would not prove that the tool
        // stayed idle.
        int ran = 0;
        b.add(c.name, c.effects, {.v1 = [&](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
                  ran++;
                  return tarnToolOutputSet(o, true, "done") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
              }});
        Bench::Outcome o = b.call(c.name);
        std::string what = std::string(c.name) + " mode " + std::to_string(c.mode) + " permission " +
                           std::to_string(c.permission) + " approval " + std::to_string(c.approval);
        // A denial is still a delivered result: the call succeeds and the refusal travels in the
        // text.
        ASSERT_TRUE(o.ok) << what;
        EXPECT_EQ(ran, c.runs ? 1 : 0) << what;
        EXPECT_EQ(o.text, c.runs ? framed(c.name, true, "done")
                                 : framed(c.name, false, "tool execution denied by approval policy"))
            << what;
        // The write row with ALLOW is the one that can fail here. The delegation row without an
        // extension has no permission callback, so its count is zero in any case.
        if (c.mode == TARN_APPROVAL_READ_ONLY && c.effects != kRead && !c.extension) {
            EXPECT_EQ(h.permissionCalls, 0) << "read-only mode decides first: " << what;
        }
    }
}

// The tool is registered as "status" and reached through two other names. The result is framed
// with the name the caller used, not the registered one, and an unknown name gives an error text
// instead of a failed call.
TEST(Pipeline, NamesUnknownToolsAndResolvesAliases)
{
    Bench b;
    b.add("status", kRead, {.v1 = answer("running")});
    EXPECT_EQ(b.call("task_status").text, framed("task_status", true, "running"));
    EXPECT_EQ(b.call("poll").text, framed("poll", true, "running"));
    Bench::Outcome o = b.call("nosuch");
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.text, framed("nosuch", false, "unknown tool name"));
}

// First checks what the permission callback receives, then that a failing describer denies the
// call even though the host would answer ALLOW.
TEST(Pipeline, PermissionSeesDescribedResourcesAndDescriberFailuresDeny)
{
    Host h;
    h.permission = TARN_PERMISSION_ALLOW;
    Bench b(hostSettings(&h, TARN_APPROVAL_CALLBACK));
    b.add("write", kWrite, {.v1 = answer("ok")});
    // The default describer turns "p:w:a.txt" into one path resource with the text "a.txt", which
    // is what the callback records.
    EXPECT_EQ(b.call("write", "p:w:a.txt").text, framed("write", true, "ok"));
    EXPECT_EQ(h.lastResources, "a.txt");
    EXPECT_EQ(h.lastRisk, TARN_RISK_MEDIUM);
    // Adding the process effect to the same write effect raises the reported risk from medium to
    // high.
    b.add("run", TARN_TOOL_EFFECT_PROCESS | kWrite, {.v1 = answer("ran")});
    EXPECT_EQ(b.call("run", "c:w:ls").text, framed("run", true, "ran"));
    EXPECT_EQ(h.lastRisk, TARN_RISK_HIGH);

    struct Case {
        tarn_error_code code;
        const char *message;
        const char *body;
    };
    // The error code selects the prefix of the text and the message follows it. The last row fails
    // without any reason, and the pipeline supplies one.
    const Case cases[] = {
        {TARN_ERROR_POLICY, "no", "tool execution denied by permission policy: no"},
        {TARN_ERROR_INVALID_ARGUMENT, "bad", "invalid tool arguments: bad"},
        {TARN_ERROR_IO, "disk", "tool permission preparation failed: disk"},
        {TARN_ERROR_NONE, "", "tool permission preparation failed: permission descriptor failed without an error "
                              "reason"},
    };
    for (const Case &c : cases) {
        // The code makes the name unique, since every row registers its tool on the same bench.
        std::string name = "fails" + std::to_string(c.code);
        b.add(name.c_str(), kWrite,
              {.v1 = answer("never"),
               .describe = [c](const tarn_tool_context *, const char *, tarn_permission_resource_writer *,
                               tarn_error *e) {
                   // For TARN_ERROR_NONE the error is left untouched, which gives the case of a
                   // describer failing without a reason.
                   if (c.code)
                       setError(e, c.code, c.message);
                   return TARN_RESULT_ERROR;
               }});
        EXPECT_EQ(b.call(name.c_str()).text, framed(name.c_str(), false, c.body));
    }
}

// Separates three outcomes: a failure turned into text for the model, a tool that returns OK
// without output, and codes that end the call with no text at all.
TEST(Pipeline, ToolFailuresBecomePresentableText)
{
    Bench b;
    // Makes tools that fail in a chosen way. The message is captured as a pointer, so it has to be
    // a literal or something else that outlives the bench.
    auto failing = [](tarn_result r, tarn_error_code code, const char *message) {
        return [=](const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *e) {
            if (code)
                setError(e, code, message);
            return r;
        };
    };
    b.add("io", kWrite, {.v1 = failing(TARN_RESULT_ERROR, TARN_ERROR_IO, "disk full")});
    b.add("silent", kRead, {.v1 = failing(TARN_RESULT_ERROR, TARN_ERROR_NONE, "")});
    b.add("empty", kRead, {.v1 = failing(TARN_RESULT_OK, TARN_ERROR_NONE, "")});
    // Follows the texts that begin with tool_failure. The missing-output text below does not carry
    // it.
    constexpr const char *kTail = "\nThe tool did not complete successfully. Inspect the reason and existing state "
                                  "before choosing a correction; do not blindly repeat a command that may have "
                                  "applied effects.";
    Bench::Outcome io = b.call("io");
    EXPECT_EQ(io.text, framed("io", false, std::string("tool_failure: code=6\ndisk full") + kTail));
    // A failed write counts as possibly applied, since it may have changed something before the
    // error; the failed read below does not.
    EXPECT_TRUE(io.applied);
    Bench::Outcome silent = b.call("silent");
    // The tool gave neither code nor message, so the pipeline fills in code 4 and a stock reason.
    EXPECT_EQ(silent.text, framed("silent", false, std::string("tool_failure: code=4\ntool executor failed") + kTail));
    EXPECT_FALSE(silent.applied);
    EXPECT_EQ(b.call("empty").text, framed("empty", false, "tool returned no output"));

    // Cancellation, timeouts and durable uncertainty end the call.
    for (tarn_error_code code : {TARN_ERROR_CANCELLED, TARN_ERROR_TIMEOUT, TARN_ERROR_RECOVERY_REQUIRED}) {
        std::string name = "end" + std::to_string(code);
        // The tool does supply the message "stop", yet the call fails as a whole instead of
        // presenting it as a tool failure.
        b.add(name.c_str(), kRead, {.v1 = failing(TARN_RESULT_ERROR, code, "stop")});
        EXPECT_FALSE(b.call(name.c_str()).ok) << name;
    }
    // The return value alone is enough to end the call; no error code is set here.
    b.add("cancelled", kRead, {.v1 = failing(TARN_RESULT_CANCELLED, TARN_ERROR_NONE, "")});
    EXPECT_FALSE(b.call("cancelled").ok);
    // Memory running out goes to the recovery wait, which gives up for now.
    b.add("oom", kRead, {.v1 = failing(TARN_RESULT_ERROR, TARN_ERROR_OUT_OF_MEMORY, "no memory")});
    EXPECT_FALSE(b.call("oom").ok);
}

// Covers tools that write through a result writer, where the writer's own state decides the
// outcome along with the return value.
TEST(Pipeline, V2WriterResults)
{
    Bench b;
    // Returning OK is not enough: without an explicit success flag the written text is replaced by
    // a failure with code 4.
    b.add("nosuccess", kRead, {.v2 = [](const tarn_tool_context *, const char *, tarn_tool_result_writer *w,
                                        tarn_error *) {
                                   tarnToolResultWriterWriteText(w, "text");
                                   return TARN_RESULT_OK;
                               }});
    b.add("fine", kRead, {.v2 = [](const tarn_tool_context *, const char *, tarn_tool_result_writer *w, tarn_error *) {
                              tarnToolResultWriterWriteText(w, "héllo");
                              tarnToolResultWriterSetSuccess(w, true);
                              return TARN_RESULT_OK;
                          }});
    // Writes 16 bytes against a limit of 8 and ignores what the write returns. The tool then fails
    // without a reason of its own, and the text names the writer's overrun with code 11 instead of
    // the stock code 4 reason.
    b.add("overrun", kRead,
          {.v2 = [](const tarn_tool_context *, const char *, tarn_tool_result_writer *w, tarn_error *) {
               tarnToolResultWriterWriteText(w, "0123456789abcdef");
               return TARN_RESULT_ERROR;
           }},
          8);
    Bench::Outcome o = b.call("nosuccess");
    // Searches for a part of the text, as this test does not pin down what follows the reason.
    EXPECT_NE(o.text.find("tool_failure: code=4\ntool result writer did not set success\n"), std::string::npos)
        << o.text;
    EXPECT_EQ(b.call("fine").text, framed("fine", true, "héllo"));
    EXPECT_NE(b.call("overrun").text.find("code=11\ntool result writer byte limit was exceeded\n"), std::string::npos);
}

// The byte limit is inclusive and covers text and image together. With a limit of 16, text of 16
// bytes passes and 17 fails; four bytes of text with a 12-byte image make 16 and pass, with a
// 13-byte image they make 17 and fail.
TEST(Pipeline, ResultChecksKeepBadOutputFromTheModel)
{
    Bench b;
    constexpr size_t kLimit = 16;
    b.add("exact", kRead, {.v1 = answer(std::string(kLimit, 'a'))}, kLimit);
    b.add("over", kRead, {.v1 = answer(std::string(kLimit + 1, 'a'))}, kLimit);
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the string ends right after it,
    // so the text is invalid.
    b.add("latin1", kRead, {.v1 = answer("caf\xe9")});
    b.add("image", kRead,
          {.v1 = [](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
               const std::string bytes(12, 'x');
               tarnToolOutputSet(o, true, "four");
               tarnToolOutputSetImage(o, bytes.data(), bytes.size(), "image/png");
               return TARN_RESULT_OK;
           }},
          kLimit);
    b.add("bigimage", kRead,
          {.v1 = [](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
               const std::string bytes(13, 'x');
               tarnToolOutputSet(o, true, "four");
               tarnToolOutputSetImage(o, bytes.data(), bytes.size(), "image/png");
               return TARN_RESULT_OK;
           }},
          kLimit);
    EXPECT_EQ(b.call("exact").text, framed("exact", true, std::string(kLimit, 'a')));
    Bench::Outcome over = b.call("over");
    EXPECT_NE(over.text.find("status: error\ntool: over\ntool_failure: result_limit\n"), std::string::npos);
    // The tool is registered as a read, yet the flag is set, unlike for the failed read in the
    // failure test.
    EXPECT_TRUE(over.applied) << "the tool reported success: its effects may have happened";
    EXPECT_NE(b.call("latin1").text.find("tool_failure: invalid_encoding\n"), std::string::npos);
    Bench::Outcome image = b.call("image");
    EXPECT_EQ(image.text, framed("image", true, "four"));
    EXPECT_EQ(image.imageSize, 12u);
    Bench::Outcome big = b.call("bigimage");
    EXPECT_NE(big.text.find("result_limit"), std::string::npos);
    // The rejected result loses its image as well as its text.
    EXPECT_EQ(big.imageSize, 0u);
}

// The inline limit is inclusive too: ten bytes stay in the result, eleven go to the store and
// leave a notice in their place.
TEST(Pipeline, LongOutputIsSavedAsAnArtifact)
{
    Settings s;
    s.inlineBytes = 10;
    s.store = true;
    Bench b(s);
    b.add("ten", kRead, {.v1 = answer("0123456789")});
    b.add("eleven", kRead, {.v1 = answer("0123456789x")});
    EXPECT_EQ(b.call("ten").text, framed("ten", true, "0123456789"));
    Bench::Outcome o = b.call("eleven");
    ASSERT_TRUE(o.ok);
    // rfind with position 0 acts as a starts-with test, which leaves the rest of the path after
    // "@results/" open.
    EXPECT_EQ(o.text.rfind("status: success\ntool: eleven\n[tool output truncated in context: 11 bytes; full output "
                           "saved as artifact 1 at @results/",
                           0),
              0u)
        << o.text;
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    // Id 1 belongs to the eleven-byte output, so the ten-byte call before it did not use up an
    // artifact.
    ASSERT_TRUE(tarnRuntimeArtifactGetInfo(b.runtime, 1, &info));
    EXPECT_EQ(info.uSizeBytes, 11u);
    EXPECT_STREQ(info.sSource, "eleven");
}

TEST(Pipeline, HeadAndTailNeverSplitACharacter)
{
    Settings s;
    s.inlineBytes = 9; // head 6 bytes, tail 3
    s.artifactWrites = false;
    Bench b(s);
    // "ééééé" is 10 bytes: the head end (6) and tail start (7) fall inside
    // and between characters.
    b.add("multi", kRead, {.v1 = answer("aééééé")});
    Bench::Outcome o = b.call("multi");
    const std::string expected =
        "[tool output truncated: 11 bytes; artifact writes disabled]\n--- head ---\naéé\n--- tail ---\né";
    EXPECT_EQ(o.text, framed("multi", true, expected));
    // Checks the complete text, frame and notice included, so a cut through a character at either
    // edge would show up.
    EXPECT_TRUE(tuzUtf8Valid(xstrview{o.text.data(), o.text.size()}, nullptr));
}

// Drives one bench through a series of hook answers by changing the shared Host between calls. The
// run counter shows on which side of the tool each answer took effect.
TEST(Pipeline, HooksDenyAndCancel)
{
    Host h;
    Settings s = hostSettings(&h, TARN_APPROVAL_AUTO);
    // Added by hand, since hostSettings does not install the hook.
    s.onHook = onHook;
    Bench b(s);
    int ran = 0;
    b.add("edit", kWrite, {.v1 = [&](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
              ran++;
              return tarnToolOutputSet(o, true, "edited") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
          }});

    // The after-tool hook comes too late to stop the tool. The result turns into an error with the
    // hook's message first, keeps the original output below it and stays marked as applied.
    h.after = TARN_HOOK_DENY;
    h.hookMessage = "looks wrong";
    Bench::Outcome o = b.call("edit");
    EXPECT_EQ(o.text, framed("edit", false,
                             "looks wrong\nafter-tool hook rejected this result; the tool may already have completed "
                             "side effects\n--- original result ---\nedited"));
    EXPECT_TRUE(o.applied);

    h.after = TARN_HOOK_CONTINUE;
    h.before = TARN_HOOK_DENY;
    // With no message from the hook, the pipeline's default denial text appears.
    h.hookMessage = "";
    EXPECT_EQ(b.call("edit").text, framed("edit", false, "tool execution denied by before-tool hook"));
    // Still one from the first call: a before-tool denial stops the tool from running.
    EXPECT_EQ(ran, 1);

    // A value outside the enumeration is treated as a denial, as it is for permission answers.
    h.before = static_cast<tarn_hook_action>(9);
    EXPECT_EQ(b.call("edit").text, framed("edit", false, "tool execution denied by before-tool hook"));

    // Cancelling differs from denying: the call itself fails and no text is delivered to the
    // model.
    h.before = TARN_HOOK_CANCEL;
    EXPECT_FALSE(b.call("edit").ok);
    EXPECT_EQ(ran, 1);
}

// Cancels from a second thread while the tool is running. The token passed in the executor context
// must reach the tool as c->pCancel, otherwise its loop would not end and the test would hang.
TEST(Pipeline, ToolHangingUntilCancelledEndsTheCall)
{
    Bench b;
    std::promise<void> started;
    b.add("hang", kRead, {.v1 = [&](const tarn_tool_context *c, const char *, tarn_tool_output *, tarn_error *e) {
              // Tells the canceller that the tool is really running; a request made earlier could
              // be refused before the tool starts and leave the loop untested. A promise can be
              // set once, so a second run of this tool would throw.
              started.set_value();
              while (!tuzCancelRequested(c->pCancel))
                  std::this_thread::yield();
              setError(e, TARN_ERROR_CANCELLED, "cancelled");
              return TARN_RESULT_CANCELLED;
          }});
    // Needed because this test uses the executor directly; call() would bind by itself but passes
    // no context.
    b.bind();
    xcancel *token = tuzCancelCreate();
    pova_executor_ctx ctx{};
    ctx.pCancel = token;
    std::thread canceller([&] {
        started.get_future().wait();
        tuzCancelRequest(token);
    });
    // Null arguments are accepted here: the tool still starts.
    pova_tool_call call{const_cast<char *>("1"), const_cast<char *>("hang"), nullptr};
    pova_executor_result r;
    EXPECT_FALSE(b.executor.pExecute(b.executor.pUserData, &call, &ctx, &r));
    // Joined before the token is used again, so the request has finished and the second call sees
    // a token that is already cancelled.
    canceller.join();
    EXPECT_EQ(r.sContent, nullptr);
    // A cancelled context is refused before anything runs.
    EXPECT_FALSE(b.executor.pExecute(b.executor.pUserData, &call, &ctx, &r));
    // Destroyed after both calls and the canceller thread are done with it.
    tuzCancelDestroy(token);
}

// Runs two writes in one batch and expects the first to be denied by the describer and the second
// to run. Approval is automatic and there is no permission callback, so the refusal comes from the
// path alone.
TEST(Pipeline, ResultsPathWritesAreDeniedWhenPlanned)
{
    Bench b;
    tarn_tool_definition d{};
    d.sName = "write";
    d.sDescription = "d";
    d.sParametersJson = "{}";
    d.uEffects = kWrite;
    // The built-in describer gets the agent as its user data. The bench's trampolines expect a
    // ToolBody there, which is why the definition is filled in by hand instead of through add().
    d.pUserData = b.agent;
    d.OnDescribePermissions = tarnBuiltinDescribePermissions;
    // A lambda without captures converts to the plain function pointer the field needs.
    d.OnExecute = [](void *, const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
        return tarnToolOutputSet(o, true, "wrote") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
    };
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &d, &e));
    Calls calls;
    calls.add("write", "{\"path\":\"@results/x\"}");
    calls.add("write", "{\"path\":\"fine.txt\"}");
    // One slot per call, in the order the calls were added.
    tarn_tool_batch_result results[2] = {};
    // The batch as a whole succeeds although one of its calls is denied; the denial appears in
    // that call's slot.
    ASSERT_TRUE(tarnToolBatchRun(b.agent, calls.data(), calls.size(), nullptr, results, &e)) << e.sMessage;
    EXPECT_STREQ(results[0].sText, framed("write", false,
                                          "tool execution denied by permission policy: result paths are read-only")
                                       .c_str());
    EXPECT_STREQ(results[1].sText, framed("write", true, "wrote").c_str());
    for (auto &r : results)
        tuzFree(r.sText);
}

// Listing twice without a change must hand out the same view, and registering a tool must produce
// a new one. The earlier requests stay alive across the change and are released at the end.
TEST(Pipeline, ListToolsKeepsItsViewUntilTheCatalogueChanges)
{
    Bench b;
    b.add("a", kRead, {.v1 = answer("x")});
    b.bind();
    pova_request first, second, third;
    povaRequestInit(&first);
    povaRequestInit(&second);
    povaRequestInit(&third);
    ASSERT_TRUE(b.executor.pListTools(b.executor.pUserData, &first));
    ASSERT_TRUE(b.executor.pListTools(b.executor.pUserData, &second));
    ASSERT_EQ(first.iToolCount, 1u);
    // Compares the pointers, not the characters: equal addresses show that both requests share one
    // view instead of each getting a copy.
    EXPECT_EQ(first.pTools[0].sName, second.pTools[0].sName);
    // Registering still works after binding, in contrast to the directory mount refused further
    // down.
    b.add("b", kRead, {.v1 = answer("y")});
    ASSERT_TRUE(b.executor.pListTools(b.executor.pUserData, &third));
    ASSERT_EQ(third.iToolCount, 2u);
    EXPECT_STREQ(third.pTools[1].sName, "b");
    povaRequestUnit(&first);
    povaRequestUnit(&second);
    povaRequestUnit(&third);

    // Binding sealed the file configuration.
    tarn_error e;
    EXPECT_FALSE(tarnAgentMountDirectory(b.agent, "more", b.root.c_str(), &e));
    // Pins the binary layout: a change to the executor's size or version number makes this fail.
    EXPECT_EQ(b.executor.uStructSize, 56u);
    EXPECT_EQ(b.executor.uAbiVersion, 1u);
}

// Calls the same tool with a repeated id and then with a new one. The repeat returns the stored
// text without running the tool; the new id runs it again although the arguments are equal, so the
// id takes part in the match.
TEST(Pipeline, CompletedResultsAreReusedForRetrySafeReads)
{
    Settings s;
    s.store = true;
    Bench b(s);
    int ran = 0;
    // Uses define() because the tool goes to the runtime instead of the agent. add() is bypassed,
    // so the describer has to be given explicitly.
    tarn_tool_definition d = b.define("fetch", kRead | TARN_TOOL_EFFECT_NETWORK,
                                      {.v1 = [&](const tarn_tool_context *, const char *, tarn_tool_output *o,
                                                 tarn_error *) {
                                           ran++;
                                           return tarnToolOutputSet(o, true, "page") ? TARN_RESULT_OK
                                                                                     : TARN_RESULT_ERROR;
                                       },
                                       .describe = declareFromArguments()});
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterTool(b.runtime, &d, &e));
    // Recovery is configured by name, so the tool must already be registered with the runtime. The
    // agent adopts the catalogue last, with both steps in place.
    ASSERT_TRUE(tarnRuntimeConfigureToolRecovery(b.runtime, "fetch", true, &e));
    ASSERT_TRUE(tarnAgentAdoptRuntimeToolCatalog(b.agent, &e));
    EXPECT_EQ(b.call("fetch", "{}", "same").text, framed("fetch", true, "page"));
    EXPECT_EQ(b.call("fetch", "{}", "same").text, framed("fetch", true, "page"));
    EXPECT_EQ(ran, 1) << "the second call reuses the receipt";
    b.call("fetch", "{}", "other");
    EXPECT_EQ(ran, 2);
}

// Each entry point gets missing arguments and must fail with its own message.
TEST(Pipeline, BadArguments)
{
    Bench b;
    // A non-null value that must not be dereferenced. It makes the null check below meaningful:
    // the function has to clear its output even when it rejects the call.
    char *text = reinterpret_cast<char *>(1);
    bool success;
    tarn_error e;
    EXPECT_EQ(tarnToolExecute(b.agent, nullptr, 0, nullptr, 0, nullptr, &text, &success, nullptr, nullptr, nullptr,
                              nullptr, &e),
              TARN_RESULT_ERROR);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(e.sMessage, "invalid tool execution arguments");
    // Claims one call but gives neither the calls nor a place for results.
    EXPECT_FALSE(tarnToolBatchRun(b.agent, nullptr, 1, nullptr, nullptr, &e));
    EXPECT_STREQ(e.sMessage, "invalid tool batch execution arguments");
    pova_executor x;
    EXPECT_FALSE(tarnExecutorBind(&x, nullptr, &e));
    EXPECT_STREQ(e.sMessage, "executor binding requires an output executor and an agent");
}

}  // namespace
