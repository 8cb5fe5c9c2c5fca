// The driver bound to a real model client: scripted chat-completions bodies
// handed in by the client's response-body hook run tool loops offline, and
// the python3 mock provider carries a turn and a streamed tool round over
// HTTP.
#include "session_internal.h"

#include "pova-session/session_test_util.h"
#include "pova/client/client_mock.h"

#include <tuz/memory.h>

#include <string.h>

#include <string>
#include <vector>

using namespace sessiontest;

namespace {

// The client's bodies: each request is recorded, each answer taken from
// the script in turn.
struct Wire {
    std::vector<std::string> answers;
    // Index of the next unused answer. Past the end the response hook supplies nothing.
    size_t next = 0;
    std::vector<std::string> requests;
    pova_hooks hooks{};

    // The hooks are plain function pointers without captures and find their Wire through
    // pUserData. A Wire must therefore stay where it was built, as a copy's hooks would still
    // write to the first one.
    Wire()
    {
        hooks.pOnRequestBody = [](pova_client *, pova_wire *wire, void *data) {
            static_cast<Wire *>(data)->requests.emplace_back(wire->sBody, wire->iBodySize);
            return true;
        };
        hooks.pOnResponseBody = [](pova_client *, pova_wire *wire, void *data) {
            auto *w = static_cast<Wire *>(data);
            // Leaves a body that is already there alone and does not use up an answer for it.
            if (wire->sBody || w->next >= w->answers.size())
                return true;
            const std::string &body = w->answers[w->next++];
            // Hands over a separate copy from the tuz allocator, so the script keeps its own
            // strings. The closing zero byte is copied too, but iBodySize does not count it.
            wire->sBody = static_cast<char *>(tuzMemDup(body.c_str(), body.size() + 1));
            wire->iBodySize = body.size();
            return true;
        };
        hooks.pUserData = this;
    }
};

// The arguments go in as they are, so args must already be a complete JSON string with its quotes
// and escapes, for example "{\"q\":\"tea\"}". id and name get their quotes here.
std::string toolBody(const char *id, const char *name, const char *args)
{
    return std::string("{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
                       "\"finish_reason\":\"tool_calls\",\"message\":{\"role\":\"assistant\",\"content\":null,"
                       "\"tool_calls\":[{\"id\":\"") +
           id + "\",\"type\":\"function\",\"function\":{\"name\":\"" + name + "\",\"arguments\":" + args +
           "}}]}}],\"usage\":{\"prompt_tokens\":40,\"completion_tokens\":5,\"total_tokens\":45}}";
}

// The text is put between quotes without escaping, so it must hold no quote or backslash. Its 60
// prompt tokens differ from the 40 of toolBody, which lets a test tell whose usage was reported.
std::string textBody(const char *text)
{
    return std::string("{\"id\":\"chatcmpl-2\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
                       "\"finish_reason\":\"stop\",\"message\":{\"role\":\"assistant\",\"content\":\"") +
           text + "\"}}],\"usage\":{\"prompt_tokens\":60,\"completion_tokens\":3,\"total_tokens\":63}}";
}

// Answers every call with its arguments.
struct Echo {
    // Holds the text that sContent points to after pExecute returns. A local string would be gone
    // by then, and the next call overwrites this one.
    std::string last;
    pova_executor x{};
    Echo()
    {
        povaExecutorInit(&x);
        // Offers a single tool, lookup, but pExecute below does not check the name and answers any
        // call, which the mock provider test relies on.
        x.pListTools = [](void *, pova_request *request) {
            return povaRequestAddTool(request, "lookup", "looks a word up", "{\"type\":\"object\"}", false);
        };
        x.pExecute = [](void *data, const pova_tool_call *call, const pova_executor_ctx *, pova_executor_result *r) {
            auto *e = static_cast<Echo *>(data);
            e->last = std::string("result of ") + call->sName + " " + call->sArgumentsJson;
            r->sContent = e->last.c_str();
            r->bSuccess = true;
            return true;
        };
        x.pUserData = this;
    }
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(SessionClientDriver, OfflineBodiesRunAToolLoop)
{
    // Declared before the client and so destroyed after it, because the hooks the client uses
    // point back to this object.
    Wire wire;
    wire.answers = {toolBody("call_1", "lookup", "\"{\\\"q\\\":\\\"tea\\\"}\""),
                    toolBody("call_2", "lookup", "\"{\\\"q\\\":\\\"milk\\\"}\""), textBody("Tea with milk.")};
    povatest::Client client("http://127.0.0.1:9");
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    povaClientSetHooks(client.c, &wire.hooks);
    pova_error error;
    pova_session *s = povaSessionCreateBound(nullptr, client.c, &error);
    ASSERT_NE(s, nullptr) << error.sMessage;
    EXPECT_EQ(s->client, client.c);
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "Be brief.", &error));

    Echo echo;
    pova_run_summary summary{};
    ASSERT_EQ(povaSessionRunWithTools(s, "What goes with tea?", &echo.x, nullptr, nullptr, &summary, &error),
              POVA_RESULT_OK)
        << error.sMessage;
    // Two answers that ask for a tool and one with text make three rounds.
    EXPECT_EQ(summary.uRounds, 3u);
    EXPECT_EQ(summary.uToolCalls, 2u);
    EXPECT_STREQ(summary.sFinalText, "Tea with milk.");
    // The usage is that of the last round, 60, and not the sum of all three, which would be 140.
    EXPECT_EQ(summary.tLastUsage.uInputTokens, 60u);
    povaRunSummaryUnit(&summary);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_TURN_COMPLETE);
    EXPECT_EQ(povaSessionEntryCount(s), 7u);

    // Every round carries the whole conversation so far and the tools; the
    // last one the two results in order after the stamped prefix.
    ASSERT_EQ(wire.requests.size(), 3u);
    EXPECT_TRUE(contains(wire.requests[0], "\"Be brief.\"")) << wire.requests[0];
    EXPECT_TRUE(contains(wire.requests[0], "\"lookup\"")) << wire.requests[0];
    const std::string &last = wire.requests[2];
    // The search includes the key tool_call_id because the bare id also appears in the assistant's
    // own tool call.
    size_t first = last.find("\"tool_call_id\":\"call_1\"");
    size_t second = last.find("\"tool_call_id\":\"call_2\"");
    // Both finds are checked before they are compared. npos is the largest size_t, so a missing
    // second result would otherwise pass as coming later.
    EXPECT_NE(first, std::string::npos) << last;
    EXPECT_NE(second, std::string::npos) << last;
    EXPECT_LT(first, second);
    // The result is itself a string in the request, so the quotes of the echoed arguments appear
    // escaped.
    EXPECT_TRUE(contains(last, "result of lookup {\\\"q\\\":\\\"milk\\\"}")) << last;
    // Takes the second request up to its first tool result and asks whether the third one starts
    // with exactly that; rfind at position 0 makes it a prefix test. Prompt caches of providers
    // match on an unchanged beginning, so even a reordered key here would matter.
    EXPECT_EQ(last.rfind(wire.requests[1].substr(0, wire.requests[1].find("\"tool_call_id\":\"call_1\"")), 0), 0u)
        << "the head of the previous round repeats byte for byte";
    EXPECT_EQ(povatest::strictRefusals("chat_completions", wire.requests), "");
    povaSessionDestroy(s);
}

// A thinking model on the Messages dialect calls a tool without writing
// text, then answers: every round the session renders is one the strict
// provider takes (no empty text block, the signed thinking before its
// tool_use, the result right after).
TEST(SessionClientDriver, MessagesToolLoopWithThinkingStaysStrict)
{
    Wire wire;
    wire.answers = {
        "{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m\",\"content\":["
        "{\"type\":\"thinking\",\"thinking\":\"Look it up.\",\"signature\":\"c2ln\"},{\"type\":\"tool_use\","
        "\"id\":\"toolu_1\",\"name\":\"lookup\",\"input\":{\"q\":\"tea\"}}],\"stop_reason\":\"tool_use\","
        "\"usage\":{\"input_tokens\":40,\"output_tokens\":5}}",
        "{\"id\":\"msg_2\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m\",\"content\":["
        "{\"type\":\"text\",\"text\":\"Milk.\"}],\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":60,"
        "\"output_tokens\":3}}"};
    // The bodies above are in the Messages format, so the client must be set to that provider to
    // parse them and to render its requests the same way.
    povatest::Client client("http://127.0.0.1:9", [](pova_client_config &c) {
        c.eProvider = POVA_PROVIDER_ANTHROPIC;
        c.uMaxOutputTokens = 4096;
    });
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    povaClientSetHooks(client.c, &wire.hooks);
    pova_error error;
    pova_session *s = povaSessionCreateBound(nullptr, client.c, &error);
    ASSERT_NE(s, nullptr) << error.sMessage;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "Be brief.", &error));
    Echo echo;
    pova_run_summary summary{};
    ASSERT_EQ(povaSessionRunWithTools(s, "What goes with tea?", &echo.x, nullptr, nullptr, &summary, &error),
              POVA_RESULT_OK)
        << error.sMessage;
    EXPECT_STREQ(summary.sFinalText, "Milk.");
    povaRunSummaryUnit(&summary);
    // One round for the tool call and one for the answer. The strict check below covers both
    // requests.
    ASSERT_EQ(wire.requests.size(), 2u);
    EXPECT_EQ(povatest::strictRefusals("messages", wire.requests), "");
    // The search text spans the end of one block and the start of the next, so it proves two
    // things at once: the signature came back unchanged, and nothing stands between the signed
    // thinking and its tool_use.
    EXPECT_TRUE(contains(wire.requests[1], "\"signature\":\"c2ln\"},{\"type\":\"tool_use\"")) << wire.requests[1];
    povaSessionDestroy(s);
}

TEST(SessionClientDriver, BoundSessionsTakeTheClientsProfile)
{
    auto withProfile = [](pova_client_config &c) {
        c.pModelProfile = povaModelProfileBuiltin("glm-5.1-coding");
        c.sModel = "";
    };
    povatest::Client client("http://127.0.0.1:9", withProfile);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    pova_error error;
    pova_session *s = povaSessionCreateBound(nullptr, client.c, &error);
    ASSERT_NE(s, nullptr) << error.sMessage;
    pova_session_budget budget;
    povaSessionBudgetInit(&budget);
    ASSERT_TRUE(povaSessionGetBudget(s, &budget));
    EXPECT_EQ(budget.uMaxInputTokens, 204799u);
    // The session carries a mark of the profile it was bound with. A snapshot stores it inside
    // context_usage as profile_fingerprint.
    EXPECT_NE(s->profileFingerprint, 0u);
    povaSessionDestroy(s);

    // Overrides may narrow the profile but not widen it.
    pova_session_config narrow;
    // Starts from the defaults, so only the two limits set next differ from an ordinary
    // configuration.
    povaSessionConfigInit(&narrow);
    narrow.uContextWindowTokens = 100000;
    narrow.uMaxOutputTokens = 16000;
    s = povaSessionCreateBound(&narrow, client.c, &error);
    ASSERT_NE(s, nullptr) << error.sMessage;
    povaSessionDestroy(s);
    // Only the window changes from the configuration accepted a moment ago, so the window alone
    // causes the refusal.
    narrow.uContextWindowTokens = 300000;
    EXPECT_EQ(povaSessionCreateBound(&narrow, client.c, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "session overrides exceed or change the model profile");
}

TEST(SessionClientDriver, MockProviderCarriesATurnAndAToolRound)
{
    povatest::MockProvider mock;
    ASSERT_GT(mock.port(), 0);
    povatest::Client chat(mock.url("chat"));
    ASSERT_NE(chat.c, nullptr) << chat.err.sMessage;
    pova_error error;
    pova_session *s = povaSessionCreateBound(nullptr, chat.c, &error);
    ASSERT_NE(s, nullptr) << error.sMessage;
    povatest::Recorder rec;
    pova_stream_callbacks callbacks = rec.callbacks();
    pova_response *response = nullptr;
    ASSERT_EQ(povaSessionSend(s, "hello there", &callbacks, &response, &error), POVA_RESULT_OK) << error.sMessage;
    // The same text is checked twice, once in the finished response and once as the recorder
    // gathered it through the callbacks.
    EXPECT_STREQ(response->sContent, "Hello, world");
    EXPECT_EQ(rec.text, "Hello, world");
    povaResponseDestroy(response);
    EXPECT_TRUE(contains(mock.body(0), "\"hello there\"")) << mock.body(0);
    EXPECT_EQ(stats(s).uFillExact, 18u);

    // A streamed answer asking for two tools, with one round allowed.
    povatest::Client tools(mock.url("fixture-chat_tool_stream.sse"));
    // The same session moves to a second client and keeps its history. That client is declared
    // after the session, so the session is destroyed by hand at the end, before the client goes
    // out of scope.
    ASSERT_TRUE(povaSessionBindClient(s, tools.c));
    Echo echo;
    pova_run_policy policy;
    povaRunPolicyInit(&policy);
    // With one round allowed the tools still run, but there is no second round in which the model
    // could use their results.
    policy.uMaxRounds = 1;
    pova_run_summary summary{};
    EXPECT_EQ(povaSessionRunWithTools(s, "search", &echo.x, nullptr, &policy, &summary, &error), POVA_RESULT_ERROR);
    EXPECT_EQ(error.eCode, POVA_ERROR_LIMIT);
    // The summary is filled in although the run failed, so the work done before the limit can
    // still be read.
    EXPECT_EQ(summary.uToolCalls, 2u);
    // The last of the two calls, to a tool named read with empty arguments, which shows that Echo
    // answers names it never listed.
    EXPECT_EQ(echo.last, "result of read {}");
    // Both results are in the history and the model is to speak next, so the limit does not leave
    // the session stuck in the middle of a call.
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_USER_APPENDED);
    povaRunSummaryUnit(&summary);
    povaSessionDestroy(s);
}

}  // namespace
