// An agent on a real workspace whose model turns come from a real model
// client answering offline: each scripted step is a chat-completions body
// handed in by the client's response-body hook, or a model error handed
// back by the agent's model callback before the client is asked.
#ifndef TARN_LOOP_FIXTURE_H
#define TARN_LOOP_FIXTURE_H

#include "loop_internal.h"
#include "tarn/paths/paths_fixture.h"

#include <tuz/memory.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarntest {

// One scripted model answer.
struct Step {
    std::string body;           // a chat-completions body, or
    int status = 0;             // a failed call with this HTTP status,
    std::string providerCode;   // provider code,
    bool delivered = false;     // and data-delivered flag
    pova_result result = POVA_RESULT_ERROR;
};

inline std::string jsonQuote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

inline Step bodyStep(const std::string &body)
{
    Step s;
    s.body = body;
    return s;
}

inline Step text(const std::string &content)
{
    return bodyStep("{\"id\":\"c\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
                "\"finish_reason\":\"stop\",\"message\":{\"role\":\"assistant\",\"content\":" +
                jsonQuote(content) + "}}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2,\"total_tokens\":12}}");
}

// Calls as {name, arguments JSON}; ids are "call-<n>" in order.
inline Step tools(const std::vector<std::pair<std::string, std::string>> &calls)
{
    std::string list;
    for (size_t i = 0; i < calls.size(); i++) {
        if (i)
            list += ",";
        list += "{\"id\":\"call-" + std::to_string(i) + "\",\"type\":\"function\",\"function\":{\"name\":\"" +
                calls[i].first + "\",\"arguments\":" + jsonQuote(calls[i].second) + "}}";
    }
    return bodyStep("{\"id\":\"c\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
                "\"finish_reason\":\"tool_calls\",\"message\":{\"role\":\"assistant\",\"content\":null,"
                "\"tool_calls\":[" + list + "]}}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2,"
                "\"total_tokens\":12}}");
}

inline Step failure(int status, const std::string &code = "", bool delivered = false,
                    pova_result result = POVA_RESULT_ERROR)
{
    Step s;
    s.status = status;
    s.providerCode = code;
    s.delivered = delivered;
    s.result = result;
    return s;
}

struct Seen {
    tarn_event_kind kind;
    std::string text;
    bool success;
    std::string code;
    std::string fingerprint;
};

// A fresh "<prefix>_<pid>_<suite>_<test>" directory in the test's temporary
// directory, holding an empty "ws"; returned in canonical form.
inline fs::path scratchDirectory(const std::string &prefix)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(::testing::TempDir()) /
                   (prefix + "_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "ws");
    return fs::canonical(dir);
}

// A real model client that never reaches the network: before sending, its
// response-body hook hands in Pending(data) when that is not empty.
template <std::string &(*Pending)(void *)> pova_client *offlineClient(pova_hooks *hooks, void *data)
{
    pova_client_config cc;
    povaClientConfigInit(&cc);
    cc.sBaseUrl = "http://127.0.0.1:9/v1";
    cc.sModel = "m";
    cc.uMaxAttempts = 1;
    pova_error pe;
    pova_client *client = povaClientCreate(&cc, &pe);
    EXPECT_NE(client, nullptr) << pe.sMessage;
    hooks->pOnResponseBody = [](pova_client *, pova_wire *wire, void *d) {
        std::string &body = Pending(d);
        if (wire->sBody || body.empty())
            return true;
        wire->sBody = static_cast<char *>(tuzMemDup(body.c_str(), body.size() + 1));
        wire->iBodySize = body.size();
        return true;
    };
    hooks->pUserData = data;
    povaClientSetHooks(client, hooks);
    return client;
}

struct LoopWorld {
    fs::path dir;
    std::string root;
    std::string sessionPath;
    pova_session *session = nullptr;
    pova_client *client = nullptr;
    pova_hooks hooks{};
    tarn_agent *agent = nullptr;
    tarn_agent_config config;

    std::mutex lock;
    std::vector<Step> script;
    size_t next = 0;
    std::string pendingBody;
    std::vector<Seen> events;
    int refuseKind = -1; // the event callback answers false to this kind
    std::function<void(const pova_request *)> onModel;

    explicit LoopWorld(const std::function<void(tarn_agent_config &)> &adjust = nullptr,
                       const std::function<void(pova_session_config &)> &sessionAdjust = nullptr)
    {
        dir = scratchDirectory("tarn_loop");
        root = (dir / "ws").string();
        sessionPath = (dir / "state" / "session.json").string();
        pova_error pe;
        pova_session_config sc;
        povaSessionConfigInit(&sc);
        if (sessionAdjust)
            sessionAdjust(sc);
        session = povaSessionCreate(&sc, &pe);
        EXPECT_NE(session, nullptr) << pe.sMessage;
        client = offlineClient<bodyOf>(&hooks, this);

        tarnAgentConfigInit(&config);
        config.pClient = client;
        config.pSession = session;
        config.sWorkspaceRoot = root.c_str();
        config.sSessionPath = sessionPath.c_str();
        config.OnModelComplete = model;
        config.pModelUserData = this;
        config.OnEvent = onEvent;
        config.pEventUserData = this;
        if (adjust)
            adjust(config);
        tarn_error e;
        agent = tarnAgentCreate(&config, &e);
        EXPECT_NE(agent, nullptr) << e.sMessage;
    }
    ~LoopWorld()
    {
        tarnAgentDestroy(agent);
        povaClientDestroy(client);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }
    LoopWorld(const LoopWorld &) = delete;
    static std::string &bodyOf(void *data) { return static_cast<LoopWorld *>(data)->pendingBody; }
    LoopWorld &operator=(const LoopWorld &) = delete;

    // The next scripted step: a body goes through the real client, an
    // error comes back at once.
    static pova_result model(void *data, const pova_request *request, const pova_stream_callbacks *callbacks,
                             pova_response **response, pova_error *error)
    {
        auto *w = static_cast<LoopWorld *>(data);
        if (w->onModel)
            w->onModel(request);
        Step step;
        {
            std::lock_guard<std::mutex> guard(w->lock);
            if (w->script.empty())
                return POVA_RESULT_ERROR;
            step = w->script[w->next < w->script.size() ? w->next : w->script.size() - 1];
            w->next++;
        }
        if (step.body.empty()) {
            povaErrorInit(error);
            error->eCode = step.result == POVA_RESULT_TIMEOUT ? POVA_ERROR_TIMEOUT : POVA_ERROR_UPSTREAM;
            error->iHttpStatus = step.status;
            snprintf(error->sProviderCode, sizeof error->sProviderCode, "%s", step.providerCode.c_str());
            snprintf(error->sMessage, sizeof error->sMessage, "scripted failure %d", step.status);
            error->tDiagnostics.bModelDataDelivered = step.delivered;
            return step.result;
        }
        w->pendingBody = step.body;
        return povaClientComplete(w->client, request, callbacks, response, error);
    }

    static bool onEvent(void *data, const tarn_event *event)
    {
        auto *w = static_cast<LoopWorld *>(data);
        std::lock_guard<std::mutex> guard(w->lock);
        w->events.push_back(Seen{event->eKind, event->sText ? std::string(event->sText, event->iTextLength) : "",
                                 event->bSuccess, event->sProviderCode ? event->sProviderCode : "",
                                 event->sRequestFingerprint ? event->sRequestFingerprint : ""});
        return int(event->eKind) != w->refuseKind;
    }

    size_t count(tarn_event_kind kind)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Seen &s : events)
            n += s.kind == kind;
        return n;
    }

    // A host tool; handler gets the arguments and fills the output.
    using ToolFn = std::function<bool(const std::string &args, std::string &out)>;
    std::vector<std::unique_ptr<ToolFn>> handlers;
    void addTool(const char *name, tarn_tool_effects effects, ToolFn fn)
    {
        handlers.push_back(std::make_unique<ToolFn>(std::move(fn)));
        tarn_tool_definition d{};
        d.sName = name;
        d.sDescription = name;
        d.sParametersJson = "{\"type\":\"object\"}";
        d.uEffects = effects;
        d.pUserData = handlers.back().get();
        d.OnExecute = [](void *data, const tarn_tool_context *, const char *args, tarn_tool_output *output,
                         tarn_error *) {
            std::string out;
            bool ok = (*static_cast<ToolFn *>(data))(args ? args : "", out);
            tarnToolOutputSet(output, ok, out.c_str());
            return TARN_RESULT_OK;
        };
        tarn_error e;
        ASSERT_TRUE(tarnAgentRegisterTool(agent, &d, &e)) << name << ": " << e.sMessage;
    }

    struct Outcome {
        tarn_result result;
        tarn_run_result record{};
        tarn_error error;
        ~Outcome() { tarnRunResultUnit(&record); }
        std::string final() const { return record.sFinalText ? record.sFinalText : ""; }
    };

    std::unique_ptr<Outcome> run(const char *prompt, std::vector<Step> steps)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            script = std::move(steps);
            next = 0;
        }
        auto o = std::make_unique<Outcome>();
        o->result = tarnAgentRun(agent, prompt, &o->record, &o->error);
        return o;
    }

    std::unique_ptr<Outcome> resume(std::vector<Step> steps)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            script = std::move(steps);
            next = 0;
        }
        auto o = std::make_unique<Outcome>();
        o->result = tarnAgentResume(agent, &o->record, &o->error);
        return o;
    }

    // Completed turns of filler words, so that a prefix can be compacted.
    void chat(size_t turns, size_t words)
    {
        std::string filler;
        for (size_t i = 0; i < words; i++)
            filler += "word" + std::to_string(i % 97) + " ";
        for (size_t i = 0; i < turns; i++) {
            uint64_t turn = povaSessionBeginTurn(session);
            ASSERT_TRUE(povaSessionAddText(session, turn, POVA_ROLE_USER, filler.c_str(), 0));
            ASSERT_TRUE(povaSessionAddText(session, turn, POVA_ROLE_ASSISTANT, filler.c_str(), 0));
        }
    }

    // Texts of the ledger's entries, "role:flags:text" each.
    std::vector<std::string> ledger()
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < povaSessionEntryCount(session); i++) {
            pova_session_entry_view v{};
            v.iSize = sizeof v;
            if (!povaSessionEntryAt(session, i, &v) || !v.pMessage)
                continue;
            std::string t = v.pMessage->sContent ? v.pMessage->sContent : "";
            if (t.empty() && v.pMessage->iPartCount && v.pMessage->pParts[0].sText)
                t = v.pMessage->pParts[0].sText;
            out.push_back(std::to_string(int(v.pMessage->eRole)) + ":" + std::to_string(v.uFlags) + ":" + t);
        }
        return out;
    }
};

}  // namespace tarntest

#endif
