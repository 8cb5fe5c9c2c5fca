// The session driver with a scripted test call: binding and forwarding,
// dispatch, one-shot completion, a whole turn, and the tool loop with its
// serial and batch executors, resume of pending calls, policy stops, round
// limits, cancellation and the failures of executors and drivers.
#include "session_internal.h"

#include "pova-session/session_test_util.h"
#include "pova/pova_test_util.h"

#include <tuz/memory.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace sessiontest;

namespace {

// The size includes the terminating NUL, so an empty text still gives a one-byte block. The copy
// comes from the tuz allocator because povaResponseDestroy has to release it along with the rest
// of the response.
char *dup(const std::string &text) { return static_cast<char *>(tuzMemDup(text.c_str(), text.size() + 1)); }

// The three strings become sId, sName and sArgumentsJson of a tool call. The arguments are raw
// JSON text, copied as given without any check.
struct Call {
    std::string id, name, args;
};

// One scripted model answer: text, tool calls, or a failure.
struct Reply {
    std::string text;
    std::vector<Call> calls;
    pova_result result = POVA_RESULT_OK;
    // Makes the scripted call return OK while leaving the response slot untouched, which the
    // driver has to treat as a failure of its own.
    bool noResponse = false;
};

// NULL when an allocation failed.
pova_response *makeResponse(const Reply &reply)
{
    auto *r = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
    if (!r)
        return nullptr;
    // An empty text leaves sContent NULL instead of allocating an empty string. The loop scenario
    // with a default Reply relies on this to reach the final answer without text.
    bool ok = reply.text.empty() || (r->sContent = dup(reply.text)) != nullptr;
    if (ok && !reply.calls.empty()) {
        r->pToolCalls = static_cast<pova_tool_call *>(tuzCalloc(reply.calls.size(), sizeof(pova_tool_call)));
        ok = r->pToolCalls != nullptr;
        for (size_t i = 0; ok && i < reply.calls.size(); i++) {
            // The count grows before the strings of that call are copied. If the second of three
            // calls fails half way, the count is 2 and povaResponseDestroy covers the partly
            // filled record, whose missing strings are still NULL from tuzCalloc.
            r->iToolCallCount = r->iToolCallCap = i + 1;
            pova_tool_call &c = r->pToolCalls[i];
            ok = (c.sId = dup(reply.calls[i].id)) && (c.sName = dup(reply.calls[i].name)) &&
                 (c.sArgumentsJson = dup(reply.calls[i].args));
        }
    }
    // Fixed usage for each response. The tests look for the 100 input tokens in the run summary
    // and for an exact fill after a recorded answer.
    r->tUsage.uInputTokens = 100;
    r->tUsage.uOutputTokens = 10;
    if (!ok) {
        // All partial allocations hang off r by now, so this one call undoes them. The allocation
        // failure test depends on that to find no block left over.
        povaResponseDestroy(r);
        return nullptr;
    }
    return r;
}

// What each model call saw of its request.
struct Seen {
    size_t messages;
    std::string last; /* content of the last message */
    pova_role lastRole;
    size_t tools;
    std::string model;
    bool cancel;
    uint64_t deadline;
};

// The fake model behind a session. Its call proc plays the replies in order, one for each model
// call, and notes what every request looked like. The session holds a raw pointer to the Script as
// user data, so the Script has to stay in place and outlive the use of the session.
struct Script {
    std::vector<Reply> replies;
    size_t next = 0;
    std::vector<Seen> seen;
    pova_session *session = nullptr;       /* set: try mutations from inside the call */
    const pova_executor *executor = nullptr; /* for the nested run */
    bool mutated = false; /* a mutation tried from inside the call */

    static pova_result call(void *data, const pova_request *request, const pova_stream_callbacks *,
                            pova_response **out, pova_error *error)
    {
        auto *script = static_cast<Script *>(data);
        // Relies on a request with at least one message; with a count of zero the index would wrap
        // around.
        const pova_message &last = request->pMessages[request->iMessageCount - 1];
        // Recorded before any outcome is chosen, so seen also counts calls that fail or find the
        // script exhausted. Its size is therefore the number of times the driver really reached
        // the model.
        script->seen.push_back({request->iMessageCount, last.sContent ? last.sContent : "", last.eRole,
                                request->iToolCount, request->sModel ? request->sModel : "",
                                request->pCancel != nullptr, request->uDeadline});
        if (script->session) {
            // Nothing that changes the session gets through from here.
            pova_response *inner = nullptr;
            pova_error innerError;
            // Becomes true as soon as one attempt gets through. It stays false when the turn
            // number is 0 and both the send and the run return an error with the hook code. The
            // code is read after its call because || evaluates from left to right.
            script->mutated = povaSessionBeginTurn(script->session) != 0 ||
                              povaSessionSend(script->session, "nested", nullptr, &inner, &innerError) !=
                                  POVA_RESULT_ERROR ||
                              innerError.eCode != POVA_ERROR_HOOK ||
                              povaSessionRunWithTools(script->session, "nested", script->executor, nullptr, nullptr,
                                                      nullptr, &innerError) != POVA_RESULT_ERROR ||
                              innerError.eCode != POVA_ERROR_HOOK;
        }
        // Running out of replies is a reported error, not a crash, so a driver that makes one call
        // too many shows up as a failed result with its own text.
        if (script->next >= script->replies.size()) {
            povaErrorSet(error, POVA_ERROR_UPSTREAM, "script exhausted");
            return POVA_RESULT_ERROR;
        }
        // The position moves on before the outcome is known, so a scripted failure is used up as
        // well and the next call gets the reply after it.
        const Reply &reply = script->replies[script->next++];
        if (reply.result != POVA_RESULT_OK) {
            povaErrorSet(error, POVA_ERROR_NETWORK, "scripted failure");
            return reply.result;
        }
        if (reply.noResponse)
            return POVA_RESULT_OK;
        *out = makeResponse(reply);
        if (!*out) {
            povaErrorSet(error, POVA_ERROR_OUT_OF_MEMORY, "scripted response");
            return POVA_RESULT_ERROR;
        }
        return POVA_RESULT_OK;
    }
};

// Owns a session together with the script that answers for it. The destructor body destroys the
// session before the members go, so the script is still alive at that point. Copying is off
// because the session points at this object's script and both copies would destroy the same
// session.
struct TestSession {
    Script script;
    pova_session *s = nullptr;
    TestSession()
    {
        pova_error error;
        // EXPECT and not ASSERT, since a constructor cannot return early with a value. The message
        // shows why the creation failed.
        s = povaSessionCreateForTest(nullptr, Script::call, &script, &error);
        EXPECT_NE(s, nullptr) << error.sMessage;
    }
    ~TestSession() { povaSessionDestroy(s); }
    TestSession(const TestSession &) = delete;
    TestSession &operator=(const TestSession &) = delete;
    // Lets a TestSession be passed straight to the API functions. Fields of the session still need
    // t.s, as the conversion does not apply to the arrow operator.
    operator pova_session *() const { return s; }
};

// An executor that answers every call with "<name>:<args>", counting how it
// was driven. Its texts live until the next call or the batch unit.
struct Tools {
    // kSerial has no batch proc, kBatch has both procs, and kLegacy starts from a record of zeros
    // in place of an initialized one.
    enum Mode { kSerial, kBatch, kLegacy } mode = kSerial;
    std::vector<std::string> executed;
    // Copies of the contexts handed to the executor: one per call when run serially, one per batch
    // when run as a batch.
    std::vector<pova_executor_ctx> contexts;
    size_t batches = 0, units = 0, listed = 0;
    std::vector<std::string> texts;
    bool listOk = true;
    bool executeOk = true;
    bool withoutContent = false;
    bool batchOk = true;
    bool failed = false; /* bSuccess false for every result */
    // SIZE_MAX matches no index, so by default no batch result is left without content.
    size_t missingAt = SIZE_MAX; /* batch result left without content */
    const char *image = nullptr;
    pova_executor x{};

    Tools(Mode m = kSerial) : mode(m)
    {
        // A legacy record keeps version and size at zero and gets just the list and execute procs
        // below. The driver has to accept it and fall back to serial execution.
        if (mode == kLegacy) {
            memset(&x, 0, sizeof x);
        } else {
            povaExecutorInit(&x);
        }
        x.pListTools = [](void *data, pova_request *request) {
            auto *t = static_cast<Tools *>(data);
            // Counted before listOk is looked at, so a refused listing counts too. With listOk
            // false the tool is not added and the proc reports failure.
            t->listed++;
            return t->listOk && povaRequestAddTool(request, "read", "reads a file", "{\"type\":\"object\"}", false);
        };
        x.pExecute = [](void *data, const pova_tool_call *call, const pova_executor_ctx *ctx,
                        pova_executor_result *result) {
            auto *t = static_cast<Tools *>(data);
            t->executed.push_back(call->sId);
            t->contexts.push_back(*ctx);
            // assign replaces the previous text, so a pointer given out for an earlier call dies
            // here. The driver must have recorded that result before it asks for the next one.
            t->texts.assign(1, std::string(call->sName) + ":" + call->sArgumentsJson);
            // The failure switches are independent: NULL content with a true return is one
            // failure, a false return with content is another, and bSuccess false is an ordinary
            // result that still gets recorded.
            result->sContent = t->withoutContent ? nullptr : t->texts[0].c_str();
            result->bSuccess = !t->failed;
            if (t->image) {
                result->pImageBytes = t->image;
                result->iImageSize = strlen(t->image);
                result->sImageMime = "image/png";
            }
            return t->executeOk;
        };
        if (mode == kBatch) {
            x.pExecuteBatch = [](void *data, const pova_tool_call *calls, size_t count, const pova_executor_ctx *ctx,
                                 pova_executor_result *results) {
                auto *t = static_cast<Tools *>(data);
                t->batches++;
                t->contexts.push_back(*ctx);
                // All strings are created before any c_str() is handed out. The vector does not
                // grow during the loop, so pointers stored in earlier results stay valid until the
                // next assign.
                t->texts.assign(count, "");
                // Produced last to first, as concurrent calls may finish.
                for (size_t i = count; i-- > 0;) {
                    // For three calls the order noted here is 2, 1, 0, while the ledger has to
                    // come out as 0, 1, 2.
                    t->executed.push_back(calls[i].sId);
                    t->texts[i] = std::string(calls[i].sName) + ":" + calls[i].sArgumentsJson;
                    results[i].sContent = i == t->missingAt ? nullptr : t->texts[i].c_str();
                    results[i].bSuccess = true;
                }
                return t->batchOk;
            };
            // Counts releases of batch results. Tests compare it with batches to prove that a
            // batch is released once, also when the run fails.
            x.pBatchResultsUnit = [](void *data, pova_executor_result *, size_t) {
                static_cast<Tools *>(data)->units++;
            };
        }
        // The procs find their state through this pointer, which is why a Tools object can be
        // neither copied nor assigned.
        x.pUserData = this;
    }
    Tools(const Tools &) = delete;
    Tools &operator=(const Tools &) = delete;
};

// The TOOL entries of the ledger as "id=content".
std::vector<std::string> toolEntries(const pova_session *s)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < s->entryCount; i++) {
        const pova_message &m = s->entries[i].message;
        // Plain content wins. A message made of parts, as for an image result, shows the text of
        // its first part, and "<null>" marks one with neither.
        if (m.eRole == POVA_ROLE_TOOL)
            out.push_back(std::string(m.sToolCallId) + "=" +
                          (m.sContent ? m.sContent : m.iPartCount ? m.pParts[0].sText : "<null>"));
    }
    return out;
}

// A reply that asks for tools, so the loop goes on to another round. The text is optional and
// stands for what a model says next to its calls.
Reply tools(std::vector<Call> calls, std::string text = "")
{
    Reply r;
    r.calls = std::move(calls);
    r.text = std::move(text);
    return r;
}

// A reply without tool calls, which ends the loop and makes its text the final one.
Reply answer(std::string text)
{
    Reply r;
    r.text = std::move(text);
    return r;
}

// Results of one run. The summary starts zeroed and the destructor releases it, so a test that
// leaves early through an ASSERT still frees the final text.
struct RunOutcome {
    pova_result result;
    pova_run_summary summary{};
    pova_error error;
    ~RunOutcome() { povaRunSummaryUnit(&summary); }
};

// A NULL prompt resumes the session from its present tail instead of adding a user message.
// Without a policy the driver gets NULL and uses its own defaults.
void run(RunOutcome &out, pova_session *s, const char *prompt, const Tools &t, const pova_run_policy *policy = nullptr)
{
    out.result = povaSessionRunWithTools(s, prompt, &t.x, nullptr, policy, &out.summary, &out.error);
}

TEST(SessionDriver, ExecutorRecordIsFiftySixBytes)
{
    pova_executor x;
    // The pattern makes a field that povaExecutorInit forgot stand out, since a stack record might
    // happen to hold zeros.
    memset(&x, 0xAB, sizeof x);
    povaExecutorInit(&x);
    // Pins the size of the public record. A field added, removed or widened changes it and fails
    // here, before a caller with the old layout notices.
    EXPECT_EQ(sizeof(pova_executor), 56u);
    EXPECT_EQ(x.uAbiVersion, 1u);
    EXPECT_EQ(x.uStructSize, 56u);
    EXPECT_EQ(x.pExecute, nullptr);
    EXPECT_EQ(x.pBatchResultsUnit, nullptr);
}

TEST(SessionDriver, BindingAndForwarding)
{
    pova_error error;
    EXPECT_EQ(povaSessionCreateForTest(nullptr, nullptr, nullptr, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "a test session requires a call proc");
    EXPECT_EQ(povaSessionCreateBound(nullptr, nullptr, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "a bound session requires a client");
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);

    TestSession t;
    Session plain;
    EXPECT_TRUE(povaSessionHasDriver(t));
    EXPECT_FALSE(povaSessionHasDriver(plain));
    EXPECT_FALSE(povaSessionHasDriver(nullptr));
    // The first argument receives the driver and the second supplies it. A source without a driver
    // is refused, so the driver t already has is not wiped.
    EXPECT_FALSE(povaSessionForwardDriver(t, plain)) << "the source has no driver";
    EXPECT_FALSE(povaSessionBindClient(plain, nullptr));
    ASSERT_TRUE(povaSessionForwardDriver(plain, t));
    // Forwarding copies the proc together with its user data, so both sessions now play from the
    // same script.
    EXPECT_EQ(plain->testCall, t.s->testCall);
    EXPECT_EQ(plain->testCallUserData, &t.script);

    // Refused during a model call, on either side of a forward.
    ASSERT_NE(povaSessionBeginTurn(t), 0u);
    ASSERT_TRUE(povaSessionAddText(t, 1, POVA_ROLE_USER, "hi", 0));
    ASSERT_TRUE(povaSessionBeginModelCall(t, &error));
    // With a call in flight even clearing the driver is refused. The two forwards below show that
    // it is enough for either side, source or target, to be busy.
    EXPECT_FALSE(povaSessionSetTestCall(t, nullptr, nullptr));
    EXPECT_FALSE(povaSessionForwardDriver(plain, t));
    EXPECT_FALSE(povaSessionForwardDriver(t, plain));
    // Leaves the in-flight state, so that the next step tests the recovery state alone.
    ASSERT_TRUE(povaSessionAbortModelCall(t, &error));

    // A session awaiting recovery may be bound.
    t.s->state = POVA_SESSION_STATE_RECOVERY_REQUIRED;
    EXPECT_TRUE(povaSessionSetTestCall(t, Script::call, &t.script));
    t.s->state = POVA_SESSION_STATE_USER_APPENDED;

    // The data pointer is deliberately not NULL, to show that it is dropped together with the
    // proc.
    ASSERT_TRUE(povaSessionSetTestCall(plain, nullptr, &t.script));
    EXPECT_EQ(plain->testCallUserData, nullptr) << "clearing the proc clears its data";
}

TEST(SessionDriver, DispatchAndCompleteLeaveTheLedgerAlone)
{
    TestSession t;
    t.script.replies = {answer("one"), answer("two")};
    // A pointer that is never dereferenced. It differs from NULL, so the test can tell a slot that
    // was cleared from one that was left alone.
    pova_response *response = reinterpret_cast<pova_response *>(1);
    pova_error error;

    Session plain;
    povatest::Request req;
    ASSERT_TRUE(povaRequestAddTextMessage(&req.r, POVA_ROLE_USER, "ping"));
    struct Case {
        pova_session *session;
        const pova_request *request;
        pova_response **slot;
        const char *message;
    } cases[] = {
        {nullptr, &req.r, &response, "session, request, and response slot are required"},
        {t, nullptr, &response, "session, request, and response slot are required"},
        {t, &req.r, nullptr, "session, request, and response slot are required"},
        {plain, &req.r, &response, "the session has no bound model driver"},
    };
    for (const Case &c : cases) {
        // Set again for each row, because the row before has cleared it.
        response = reinterpret_cast<pova_response *>(1);
        EXPECT_EQ(povaSessionDispatchRequest(c.session, c.request, nullptr, c.slot, &error), POVA_RESULT_ERROR);
        EXPECT_STREQ(error.sMessage, c.message);
        // The row with a NULL slot has nothing to clear; there the error alone is checked.
        if (c.slot) {
            EXPECT_EQ(response, nullptr) << "the slot is cleared first";
        }
    }
    // The refused rows never reached the script, so this first real dispatch gets "one". The
    // request was built by hand and leaves no entry in the session.
    ASSERT_EQ(povaSessionDispatchRequest(t, &req.r, nullptr, &response, &error), POVA_RESULT_OK);
    EXPECT_STREQ(response->sContent, "one");
    povaResponseDestroy(response);
    EXPECT_EQ(povaSessionEntryCount(t), 0u);

    // The missing driver is reported before the state is looked at, since this plain session has
    // no turn either.
    EXPECT_EQ(povaSessionComplete(plain, nullptr, &response, &error), POVA_RESULT_ERROR);
    EXPECT_STREQ(error.sMessage, "no bound client; use the core-layer APIs and drive the call yourself");
    // Nothing to render a call from yet: the state guard speaks.
    EXPECT_EQ(povaSessionComplete(t, nullptr, &response, &error), POVA_RESULT_ERROR);
    EXPECT_STREQ(error.sMessage, "begin model call requires state user_appended (current: idle)");

    ASSERT_NE(povaSessionBeginTurn(t), 0u);
    ASSERT_TRUE(povaSessionAddText(t, 1, POVA_ROLE_USER, "hi", 0));
    // Complete builds the request from the ledger, so the model sees "hi". The answer goes to the
    // caller alone: there is still one entry and the state still waits for an answer.
    ASSERT_EQ(povaSessionComplete(t, nullptr, &response, &error), POVA_RESULT_OK) << error.sMessage;
    EXPECT_STREQ(response->sContent, "two");
    povaResponseDestroy(response);
    EXPECT_EQ(povaSessionEntryCount(t), 1u);
    EXPECT_EQ(povaSessionGetState(t), POVA_SESSION_STATE_USER_APPENDED);
    EXPECT_EQ(t.script.seen.back().last, "hi");
}

TEST(SessionDriver, SendRecordsATurn)
{
    TestSession t;
    Reply failure;
    failure.result = POVA_RESULT_TIMEOUT;
    t.script.replies = {answer("hello"), failure};
    pova_response *response = nullptr;
    pova_error error;
    // Unlike Complete, Send records both sides: the user text and the answer make two entries and
    // the turn is complete.
    ASSERT_EQ(povaSessionSend(t, "hi", nullptr, &response, &error), POVA_RESULT_OK) << error.sMessage;
    EXPECT_STREQ(response->sContent, "hello");
    EXPECT_EQ(error.eCode, POVA_ERROR_NONE);
    povaResponseDestroy(response);
    EXPECT_EQ(povaSessionEntryCount(t), 2u);
    EXPECT_EQ(povaSessionGetState(t), POVA_SESSION_STATE_TURN_COMPLETE);
    EXPECT_TRUE(stats(t).bFillExactValid) << "the answer's usage anchors the fill";

    // A failed call keeps the user text and returns the driver's result.
    EXPECT_EQ(povaSessionSend(t, "again", nullptr, &response, &error), POVA_RESULT_TIMEOUT);
    EXPECT_EQ(response, nullptr);
    EXPECT_STREQ(error.sMessage, "scripted failure");
    // Two entries from the first turn plus the new user text. No answer is recorded, so the state
    // stays user_appended and the call could be tried again.
    EXPECT_EQ(povaSessionEntryCount(t), 3u);
    EXPECT_EQ(povaSessionGetState(t), POVA_SESSION_STATE_USER_APPENDED);

    EXPECT_EQ(povaSessionSend(t, nullptr, nullptr, &response, &error), POVA_RESULT_ERROR);
    EXPECT_STREQ(error.sMessage, "session, user text, and response slot are required");

    // A user cap refuses the text after the turn began.
    pova_session_config c;
    povaSessionConfigInit(&c);
    // "too long" has 8 bytes against a cap of 4. The script of this session is empty, as the
    // refusal comes before any model call.
    c.uUserMessageCapBytes = 4;
    Script script;
    pova_session *capped = povaSessionCreateForTest(&c, Script::call, &script, &error);
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(povaSessionSend(capped, "too long", nullptr, &response, &error), POVA_RESULT_ERROR);
    EXPECT_EQ(error.eCode, POVA_ERROR_UPSTREAM);
    EXPECT_STREQ(error.sMessage, "failed to record the user message");
    EXPECT_EQ(povaSessionEntryCount(capped), 0u);
    povaSessionDestroy(capped);
}

TEST(SessionDriver, TheTestCallRunsUnderTheHookGuard)
{
    TestSession t;
    Tools x;
    // Arms the attempts from inside the call. The nested run gets a complete executor, so the hook
    // guard is the thing that refuses it and not the check of its arguments.
    t.script.session = t;
    t.script.executor = &x.x;
    // One reply is enough because nested attempts must not reach the script. One that did would
    // find it exhausted.
    t.script.replies = {answer("fine")};
    pova_response *response = nullptr;
    pova_error error;
    ASSERT_EQ(povaSessionSend(t, "hi", nullptr, &response, &error), POVA_RESULT_OK);
    povaResponseDestroy(response);
    EXPECT_FALSE(t.script.mutated);
    // Had the nested BeginTurn got through, the turn would be 2.
    EXPECT_EQ(povaSessionCurrentTurn(t), 1u);
}

TEST(SessionDriver, ToolLoopRunsUntilAFinalAnswer)
{
    TestSession t;
    // Three replies make three rounds: two calls in the first, one in the second and the answer in
    // the third, which gives the 3 rounds and 3 tool calls checked below.
    t.script.replies = {
        tools({{"a", "read", "{\"p\":1}"}, {"b", "read", "{\"p\":2}"}}, "looking"),
        tools({{"c", "grep", "{}"}}),
        answer("all done"),
    };
    Tools x;
    x.failed = true;  // unsuccessful results are recorded like any other
    RunOutcome out;
    run(out, t, "fix it", x);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.error.sMessage;
    EXPECT_EQ(out.summary.uRounds, 3u);
    EXPECT_EQ(out.summary.uToolCalls, 3u);
    EXPECT_FALSE(out.summary.bStoppedByPolicy);
    EXPECT_STREQ(out.summary.sFinalText, "all done");
    EXPECT_EQ(out.summary.tLastUsage.uInputTokens, 100u);
    EXPECT_EQ(povaSessionGetState(t), POVA_SESSION_STATE_TURN_COMPLETE);
    EXPECT_EQ(toolEntries(t), (std::vector<std::string>{"a=read:{\"p\":1}", "b=read:{\"p\":2}", "c=grep:{}"}));
    ASSERT_EQ(x.contexts.size(), 3u);
    // The contexts follow the calls a, b, c. The first two belong to round 1 and the third to
    // round 2, all in turn 1.
    EXPECT_EQ(x.contexts[0].uRound, 1u);
    EXPECT_EQ(x.contexts[2].uRound, 2u);
    EXPECT_EQ(x.contexts[2].uTurn, 1u);
    // Tools are listed afresh for each model request, the one that brings the final answer
    // included.
    EXPECT_EQ(x.listed, 3u);
    ASSERT_EQ(t.script.seen.size(), 3u);
    EXPECT_EQ(t.script.seen[0].tools, 1u);
    EXPECT_EQ(t.script.seen[1].last, "read:{\"p\":2}");
    EXPECT_EQ(t.script.seen[1].lastRole, POVA_ROLE_TOOL);
    // The third request carries the user text, the assistant with a and b, their two results, the
    // assistant with c, and its result: 6 messages.
    EXPECT_EQ(t.script.seen[2].messages, 6u);

    // A final answer without text still gives a text.
    t.script.replies.push_back(Reply{});
    RunOutcome empty;
    run(empty, t, "again", x);
    ASSERT_EQ(empty.result, POVA_RESULT_OK) << empty.error.sMessage;
    EXPECT_STREQ(empty.summary.sFinalText, "");
}

TEST(SessionDriver, RoundLimitPolicyStopAndResume)
{
    // One round allowed and a model that keeps asking: the tool runs, then
    // the limit.
    {
        TestSession t;
        t.script.replies = {tools({{"a", "read", "{}"}}), tools({{"b", "read", "{}"}})};
        Tools x;
        pova_run_policy policy;
        povaRunPolicyInit(&policy);
        // The limit is checked before a new round starts and not right after the first. Tool a
        // therefore runs, the second reply is never fetched, and the run ends with one round
        // counted.
        policy.uMaxRounds = 1;
        RunOutcome out;
        run(out, t, "go", x, &policy);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR);
        EXPECT_EQ(out.error.eCode, POVA_ERROR_LIMIT);
        EXPECT_STREQ(out.error.sMessage, "run exceeded the maximum model rounds before a final answer");
        EXPECT_EQ(out.summary.uRounds, 1u);
        EXPECT_EQ(x.executed, (std::vector<std::string>{"a"}));
    }

    // pOnRound stops with the calls pending; a resume runs exactly those
    // before the next round of the same turn.
    TestSession t;
    t.script.replies = {tools({{"a", "read", "{}"}, {"b", "read", "{}"}}, "wait"), answer("resumed")};
    Tools x;
    pova_run_policy policy;
    povaRunPolicyInit(&policy);
    size_t pendingSeen = 0;
    policy.pUserData = &pendingSeen;
    policy.pOnRound = [](pova_session *, uint32_t round, const pova_response *, size_t pending, void *data) {
        *static_cast<size_t *>(data) = pending;
        // False for round 1 asks the driver to stop. That counts as a success with
        // bStoppedByPolicy set, not as an error.
        return round != 1;
    };
    RunOutcome stopped;
    run(stopped, t, "go", x, &policy);
    ASSERT_EQ(stopped.result, POVA_RESULT_OK) << stopped.error.sMessage;
    EXPECT_TRUE(stopped.summary.bStoppedByPolicy);
    EXPECT_STREQ(stopped.summary.sFinalText, "wait");
    EXPECT_EQ(pendingSeen, 2u);
    EXPECT_EQ(povaSessionGetState(t), POVA_SESSION_STATE_TOOLS_PENDING);
    EXPECT_EQ(povaSessionPendingToolCallCount(t), 2u);
    EXPECT_TRUE(x.executed.empty());

    RunOutcome resumed;
    // No policy this time, so nothing stops the run. The two pending calls run first, then one
    // model round brings the answer, which is why the summary shows 1 round but 2 tool calls.
    run(resumed, t, nullptr, x);
    ASSERT_EQ(resumed.result, POVA_RESULT_OK) << resumed.error.sMessage;
    EXPECT_EQ(x.executed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(x.contexts[0].uRound, 1u);
    EXPECT_EQ(x.contexts[0].uTurn, 1u);
    EXPECT_EQ(resumed.summary.uRounds, 1u);
    EXPECT_EQ(resumed.summary.uToolCalls, 2u);
    EXPECT_STREQ(resumed.summary.sFinalText, "resumed");
    EXPECT_EQ(povaSessionCurrentTurn(t), 1u);
    EXPECT_EQ(povaSessionGetState(t), POVA_SESSION_STATE_TURN_COMPLETE);

    Session empty;
    // The empty session needs a driver, or the run would be refused for lacking one before the
    // missing tail is noticed.
    ASSERT_TRUE(povaSessionForwardDriver(empty, t));
    RunOutcome nothing;
    run(nothing, empty, nullptr, x);
    EXPECT_EQ(nothing.result, POVA_RESULT_ERROR);
    EXPECT_STREQ(nothing.error.sMessage, "resuming a run requires an existing session tail");
}

TEST(SessionDriver, BatchExecutorsRecordInInputOrder)
{
    struct Case {
        Tools::Mode mode;
        size_t calls;
        size_t batches;
    } cases[] = {
        {Tools::kBatch, 1, 0},   // one call goes through pExecute
        {Tools::kBatch, 3, 1},   // more through pExecuteBatch
        {Tools::kLegacy, 3, 0},  // a zero-filled older record runs serially
    };
    for (const Case &c : cases) {
        TestSession t;
        std::vector<Call> calls;
        std::vector<std::string> expected;
        // With three calls the ledger should read id0=tool0:{}, id1=tool1:{}, id2=tool2:{}. Each
        // name differs, so a result stored under the wrong id shows up too.
        for (size_t i = 0; i < c.calls; i++) {
            std::string id = "id" + std::to_string(i);
            calls.push_back({id, "tool" + std::to_string(i), "{}"});
            expected.push_back(id + "=tool" + std::to_string(i) + ":{}");
        }
        t.script.replies = {tools(calls), answer("ok")};
        Tools x(c.mode);
        RunOutcome out;
        run(out, t, "go", x);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << out.error.sMessage;
        EXPECT_EQ(x.batches, c.batches);
        // Releases match batches: 1 after a real batch and 0 when pExecuteBatch was not used.
        EXPECT_EQ(x.units, c.batches);
        EXPECT_EQ(out.summary.uToolCalls, c.calls);
        EXPECT_EQ(toolEntries(t), expected);
    }
}

TEST(SessionDriver, ImageResultsBecomeParts)
{
    TestSession t;
    t.script.replies = {tools({{"a", "shot", "{}"}}), answer("seen")};
    Tools x;
    x.image = "PNGBYTES";
    RunOutcome out;
    run(out, t, "look", x);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.error.sMessage;
    // Entry 0 is the user text, entry 1 the assistant with its call, and entry 2 the tool result.
    // Its text comes first and the image follows as a second part.
    const pova_message &m = t.s->entries[2].message;
    ASSERT_EQ(m.eRole, POVA_ROLE_TOOL);
    ASSERT_EQ(m.iPartCount, 2u);
    EXPECT_STREQ(m.pParts[0].sText, "shot:{}");
    EXPECT_EQ(m.pParts[1].eKind, POVA_PART_IMAGE);
}

// Each failure returns its code and text, leaves the ledger consistent
// (no half-recorded batch, no call in flight) and leaks nothing.
TEST(SessionDriver, FailuresMidLoop)
{
    Reply broken;
    broken.result = POVA_RESULT_ERROR;
    Reply silent;
    silent.noResponse = true;
    std::vector<Call> three = {{"a", "r", "{}"}, {"b", "r", "{}"}, {"c", "r", "{}"}};
    struct Case {
        const char *name;
        Tools::Mode mode;
        std::vector<Reply> replies;
        // Switches one fault on in an executor that already exists, since Tools cannot be copied
        // into the table. It is NULL where the scripted replies cause the failure by themselves.
        void (*adjust)(Tools &);
        pova_error_code code;
        const char *message;
        size_t toolEntries;
        pova_session_state state;
    } cases[] = {
        {"execute false", Tools::kSerial, {tools(three)}, [](Tools &x) { x.executeOk = false; },
         POVA_ERROR_UPSTREAM, "executor infrastructure failure while running a tool call", 0,
         POVA_SESSION_STATE_TOOLS_PENDING},
        {"no content", Tools::kSerial, {tools(three)}, [](Tools &x) { x.withoutContent = true; },
         POVA_ERROR_UPSTREAM, "executor infrastructure failure while running a tool call", 0,
         POVA_SESSION_STATE_TOOLS_PENDING},
        {"batch false", Tools::kBatch, {tools(three)}, [](Tools &x) { x.batchOk = false; }, POVA_ERROR_UPSTREAM,
         "executor infrastructure failure while running a tool batch", 0, POVA_SESSION_STATE_TOOLS_PENDING},
        {"batch result without content", Tools::kBatch, {tools(three)}, [](Tools &x) { x.missingAt = 1; },
         POVA_ERROR_UPSTREAM, "failed to record an ordered tool batch result", 0, POVA_SESSION_STATE_TOOLS_PENDING},
        {"list false", Tools::kSerial, {}, [](Tools &x) { x.listOk = false; }, POVA_ERROR_UPSTREAM,
         "executor failed to list tools for the model request", 0, POVA_SESSION_STATE_USER_APPENDED},
        {"driver fails in round two", Tools::kSerial, {tools(three), broken}, nullptr, POVA_ERROR_NETWORK,
         "scripted failure", 3, POVA_SESSION_STATE_USER_APPENDED},
        {"no response", Tools::kSerial, {silent}, nullptr, POVA_ERROR_UPSTREAM, "the model call produced no response",
         0, POVA_SESSION_STATE_USER_APPENDED},
    };
    for (const Case &c : cases) {
        // Taken before the session exists and compared after the inner block has closed. The
        // destructors of the outcome, the executor and the session have then run, so any
        // difference is a leak.
        size_t live = povatest::liveBlocks();
        {
            TestSession t;
            t.script.replies = c.replies;
            Tools x(c.mode);
            if (c.adjust)
                c.adjust(x);
            RunOutcome out;
            run(out, t, "go", x);
            EXPECT_EQ(out.result, POVA_RESULT_ERROR) << c.name;
            EXPECT_EQ(out.error.eCode, c.code) << c.name;
            EXPECT_STREQ(out.error.sMessage, c.message) << c.name;
            // In the batch row with result 1 missing, result 0 was usable, yet the count must be
            // 0: a batch is recorded whole or not at all. The driver failure in round two keeps
            // the 3 results of round one.
            EXPECT_EQ(toolEntries(t).size(), c.toolEntries) << c.name;
            EXPECT_EQ(povaSessionGetState(t), c.state) << c.name;
            EXPECT_EQ(out.summary.sFinalText, nullptr) << c.name;
            // Holds for the serial rows as 0 == 0, and for the batch rows shows that a failed
            // batch is released as well.
            EXPECT_EQ(x.units, x.batches) << c.name << ": every batch is released";
        }
        EXPECT_EQ(povatest::liveBlocks(), live) << c.name;
    }
}

TEST(SessionDriver, PolicyCancelDeadlineAndModel)
{
    xcancel *cancel = tuzCancelCreate();
    ASSERT_NE(cancel, nullptr);
    TestSession t;
    t.script.replies = {answer("ok")};
    Tools x;
    pova_run_policy policy;
    povaRunPolicyInit(&policy);
    policy.pCancel = cancel;
    // 3600 times 1000000 microseconds is one hour, far enough not to expire during the test. The
    // ull suffix keeps the product of 3.6 billion out of int, where it would overflow.
    policy.uDeadline = povaDeadlineAfterUs(3600ull * 1000000);
    policy.sModel = "other-model";
    RunOutcome out;
    run(out, t, "go", x, &policy);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.error.sMessage;
    ASSERT_EQ(t.script.seen.size(), 1u);
    EXPECT_EQ(t.script.seen[0].model, "other-model");
    EXPECT_TRUE(t.script.seen[0].cancel);
    // The deadline must arrive unchanged as an absolute value, not recomputed for each round.
    EXPECT_EQ(t.script.seen[0].deadline, policy.uDeadline);

    // Requested before the run starts, so the check ahead of the first round catches it and the
    // script sees no second call.
    tuzCancelRequest(cancel);
    RunOutcome cancelled;
    run(cancelled, t, "again", x, &policy);
    EXPECT_EQ(cancelled.result, POVA_RESULT_CANCELLED);
    EXPECT_EQ(cancelled.error.eCode, POVA_ERROR_CANCELLED);
    EXPECT_STREQ(cancelled.error.sMessage, "run cancelled before a model round");
    tuzCancelDestroy(cancel);

    // The cancel object is gone, so the policy must let go of it before its next use. Clearing it
    // also leaves the deadline as the one reason to stop.
    policy.pCancel = nullptr;
    // Deadlines are absolute, so 1 lies in the distant past and the run times out at once.
    policy.uDeadline = 1;
    RunOutcome late;
    run(late, t, nullptr, x, &policy);
    EXPECT_EQ(late.result, POVA_RESULT_TIMEOUT);
    EXPECT_STREQ(late.error.sMessage, "run deadline expired before a model round");
    EXPECT_EQ(t.script.seen.size(), 1u) << "no model call after either";
}

TEST(SessionDriver, RunRefusesIncompleteSetups)
{
    TestSession t;
    Session plain;
    Tools x;
    Tools noExecute;
    // Everything else in this record is in order, so the missing execute proc alone makes it
    // incomplete.
    noExecute.x.pExecute = nullptr;
    pova_error error;
    struct Case {
        pova_session *session;
        const pova_executor *executor;
        const char *message;
    } cases[] = {
        {nullptr, &x.x, "session and a complete executor are required"},
        {t, nullptr, "session and a complete executor are required"},
        {t, &noExecute.x, "session and a complete executor are required"},
        {plain, &x.x, "RunWithTools requires a bound client or a test call"},
    };
    for (const Case &c : cases) {
        pova_run_summary summary;
        // Filled with ones so that the zero rounds and the NULL text below prove that the summary
        // is reset even when the run is refused.
        memset(&summary, 0xFF, sizeof summary);
        EXPECT_EQ(povaSessionRunWithTools(c.session, "go", c.executor, nullptr, nullptr, &summary, &error),
                  POVA_RESULT_ERROR);
        EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(error.sMessage, c.message);
        EXPECT_EQ(summary.uRounds, 0u);
        EXPECT_EQ(summary.sFinalText, nullptr);
    }
    // The refused runs left no user text behind; the setup is checked before the prompt is
    // recorded.
    EXPECT_EQ(povaSessionEntryCount(t), 0u);
}

// A run with any one allocation of the model-record library failing ends
// in a result (OK when the failure was absorbed), leaves no call in flight
// and frees every block it made.
TEST(SessionDriver, AllocationFailuresMidRunLeakNothing)
{
    std::vector<Call> three = {{"a", "r", "{}"}, {"b", "r", "{}"}, {"c", "r", "{}"}};
    for (Tools::Mode mode : {Tools::kSerial, Tools::kBatch}) {
        // Each pass moves the failing allocation one further along. The loop has no upper bound
        // and ends with the first run that finishes before the failure point is reached.
        for (uint64_t n = 0;; n++) {
            size_t live = povatest::liveBlocks();
            bool triggered;
            {
                TestSession t;
                t.script.replies = {tools(three, "working"), answer("done")};
                Tools x(mode);
                // Armed after session, script and executor are built, so the failures fall into
                // the run itself and not into its setup.
                ASSERT_TRUE(tuzMemDebugFailAfter(n));
                RunOutcome out;
                run(out, t, "go", x);
                // Read before the clear, which ends the failure mode so that the checks and
                // destructors below work with a normal allocator.
                triggered = tuzMemDebugFailTriggered();
                tuzMemDebugFailClear();
                EXPECT_NE(povaSessionGetState(t), POVA_SESSION_STATE_MODEL_IN_FLIGHT) << n;
                // A run in which nothing failed has to be a full success. For the others the
                // result is left open, since some failures are absorbed and others end the run.
                if (!triggered) {
                    EXPECT_EQ(out.result, POVA_RESULT_OK) << out.error.sMessage;
                    EXPECT_EQ(toolEntries(t).size(), 3u);
                }
            }
            EXPECT_EQ(povatest::liveBlocks(), live) << "allocation " << n << " failed";
            if (!triggered) {
                // Guards against a test that proves nothing: if the run hardly used this
                // allocator, the loop would end after a few passes and still look fine.
                EXPECT_GT(n, 20u) << "the run allocates through the runtime";
                break;
            }
        }
    }
}

}  // namespace
