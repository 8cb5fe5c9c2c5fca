// A parent agent with a roster over a real workspace whose model turns, and
// those of every child it delegates to, come from a real model client
// answering offline. Each request is told apart by the system prompt it
// carries: a child's prompt selects that child's script, anything else the
// parent's. Every request is recorded with its tools and tool results.
#ifndef TARN_DELEGATION_FIXTURE_H
#define TARN_DELEGATION_FIXTURE_H

#include "tarn/loop/loop_fixture.h"

#include <condition_variable>
#include <map>

namespace tarntest {

// Blocks model calls until opened; counts who waits, so a test can wait
// for a child to be inside its model call.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    size_t waiting = 0;
    void pass()
    {
        std::unique_lock<std::mutex> guard(lock);
        waiting++;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
        waiting--;
    }
    void awaitWaiting(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return waiting >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

inline std::string messageText(const pova_message &m)
{
    if (m.sContent)
        return m.sContent;
    if (m.iPartCount && m.pParts[0].sText)
        return m.pParts[0].sText;
    return "";
}

struct DelegationWorld {
    struct Request {
        std::string role;
        std::vector<std::string> tools;
        std::string user;                     // the first user message
        std::vector<std::string> toolResults; // in order
    };
    struct Script {
        std::vector<Step> steps;
        size_t next = 0;
        Gate *gate = nullptr;
    };
    struct Seen {
        tarn_event_kind kind;
        uint32_t depth;
        uint64_t delegationId;
        uint64_t taskId;
    };

    fs::path dir;
    std::string root;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    pova_session *session = nullptr;
    pova_client *client = nullptr;
    pova_hooks hooks{};
    tarn_agent *agent = nullptr;

    std::mutex lock;
    std::map<std::string, Script> scripts; // "" is the parent's
    std::vector<Request> requests;
    std::vector<Seen> events;

    // Parent and children call the model from their own threads.
    static std::string &pendingBody()
    {
        thread_local std::string body;
        return body;
    }
    static std::string &bodyOf(void *) { return pendingBody(); }

    explicit DelegationWorld(const std::function<void(tarn_agent_definition_config &)> &adjust = nullptr,
                             const std::function<void(tarn_runtime_config &)> &runtimeAdjust = nullptr,
                             const std::function<void(tarn_agent_options &)> &optionsAdjust = nullptr)
    {
        dir = scratchDirectory("tarn_deleg");
        root = (dir / "ws").string();
        pova_error pe;
        session = povaSessionCreate(nullptr, &pe);
        EXPECT_NE(session, nullptr) << pe.sMessage;
        client = offlineClient<bodyOf>(&hooks, this);

        tarn_runtime_config rc;
        tarnRuntimeConfigInit(&rc);
        if (runtimeAdjust)
            runtimeAdjust(rc);
        tarn_error e;
        runtime = tarnRuntimeCreate(&rc, &e);
        EXPECT_NE(runtime, nullptr) << e.sMessage;
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bAutoSaveSession = false;
        dc.bRequireVerificationAfterWrite = false;
        if (adjust)
            adjust(dc);
        definition = tarnAgentDefinitionCreate(&dc, &e);
        EXPECT_NE(definition, nullptr) << e.sMessage;
        tarn_agent_options o;
        tarnAgentOptionsInit(&o);
        o.pClient = client;
        o.pSession = session;
        o.sWorkspaceRoot = root.c_str();
        o.OnModelComplete = model;
        o.pModelUserData = this;
        o.OnEvent = onEvent;
        o.pEventUserData = this;
        if (optionsAdjust)
            optionsAdjust(o);
        agent = tarnAgentCreateWithRuntime(runtime, definition, &o, &e);
        EXPECT_NE(agent, nullptr) << e.sMessage;
    }
    ~DelegationWorld()
    {
        tarnAgentDestroy(agent);
        tarnAgentDefinitionRelease(definition);
        // Background children hold the runtime; waiting for them first
        // keeps their model calls inside this world.
        drain();
        tarnRuntimeRelease(runtime);
        povaClientDestroy(client);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }
    DelegationWorld(const DelegationWorld &) = delete;
    DelegationWorld &operator=(const DelegationWorld &) = delete;

    // Waits until no task of the runtime is active.
    void drain()
    {
        std::vector<uint64_t> ids = taskIds();
        if (ids.empty())
            return;
        tarn_error e;
        tarnRuntimeWaitTasks(runtime, ids.data(), ids.size(), TARN_TASK_WAIT_ALL, POVA_DEADLINE_NEVER, nullptr,
                             nullptr, &e);
    }

    std::vector<uint64_t> taskIds()
    {
        std::vector<uint64_t> ids;
        tarn_error e;
        tarn_task_snapshot *snapshot = tarnRuntimeTaskSnapshot(runtime, 0, &e);
        tarn_task_info info;
        tarnTaskInfoInit(&info);
        for (size_t i = 0; tarnTaskSnapshotTaskAt(snapshot, i, &info); i++)
            ids.push_back(info.uTaskId);
        tarnTaskSnapshotRelease(snapshot);
        return ids;
    }

    void roster(const std::vector<tarn_subagent_definition_config> &definitions)
    {
        tarn_error e;
        ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(agent, definitions.data(), definitions.size(), &e))
            << e.sMessage;
    }

    void script(const std::string &role, std::vector<Step> steps, Gate *gate = nullptr)
    {
        std::lock_guard<std::mutex> guard(lock);
        scripts[role] = Script{std::move(steps), 0, gate};
    }

    std::vector<Request> requestsOf(const std::string &role)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Request> out;
        for (const Request &r : requests)
            if (r.role == role)
                out.push_back(r);
        return out;
    }

    static pova_result model(void *data, const pova_request *request, const pova_stream_callbacks *callbacks,
                             pova_response **response, pova_error *error)
    {
        auto *w = static_cast<DelegationWorld *>(data);
        Request seen;
        for (size_t i = 0; i < request->iToolCount; i++)
            seen.tools.push_back(request->pTools[i].sName);
        for (size_t i = 0; i < request->iMessageCount; i++) {
            const pova_message &m = request->pMessages[i];
            std::string text = messageText(m);
            if (m.eRole == POVA_ROLE_SYSTEM && seen.role.empty())
                seen.role = text;
            else if (m.eRole == POVA_ROLE_USER && seen.user.empty())
                seen.user = text;
            else if (m.eRole == POVA_ROLE_TOOL)
                seen.toolResults.push_back(text);
        }
        Step step;
        Gate *gate = nullptr;
        {
            std::lock_guard<std::mutex> guard(w->lock);
            auto it = w->scripts.find(seen.role);
            if (it == w->scripts.end() || seen.role.empty()) {
                seen.role = "";
                it = w->scripts.find("");
            }
            w->requests.push_back(seen);
            if (it == w->scripts.end() || it->second.steps.empty())
                return POVA_RESULT_ERROR;
            Script &s = it->second;
            step = s.steps[s.next < s.steps.size() ? s.next : s.steps.size() - 1];
            s.next++;
            gate = s.gate;
        }
        if (gate)
            gate->pass();
        if (step.body.empty()) {
            povaErrorInit(error);
            error->eCode = POVA_ERROR_UPSTREAM;
            error->iHttpStatus = step.status;
            snprintf(error->sMessage, sizeof error->sMessage, "model call failed");
            return step.result;
        }
        pendingBody() = step.body;
        pova_result r = povaClientComplete(w->client, request, callbacks, response, error);
        pendingBody().clear();
        return r;
    }

    static bool onEvent(void *data, const tarn_event *event)
    {
        auto *w = static_cast<DelegationWorld *>(data);
        std::lock_guard<std::mutex> guard(w->lock);
        w->events.push_back(Seen{event->eKind, event->uAgentDepth, event->uDelegationId, event->uTaskId});
        return true;
    }

    using Outcome = LoopWorld::Outcome;

    std::unique_ptr<Outcome> run(const char *prompt)
    {
        auto o = std::make_unique<Outcome>();
        o->result = tarnAgentRun(agent, prompt, &o->record, &o->error);
        return o;
    }

    // The tool handler called directly, outside any run.
    struct Call {
        tarn_result result;
        bool success;
        std::string text;
        tarn_error error;
    };
    Call call(const std::string &args, tarn_agent *target = nullptr)
    {
        Call c;
        tarn_tool_output out;
        tarnToolOutputInit(&out);
        c.result = tarnToolAgent(target ? target : agent, nullptr, args.c_str(), &out, &c.error);
        c.success = out.bSuccess;
        c.text = out.sContent ? out.sContent : "";
        tarnToolOutputUnit(&out);
        return c;
    }
};

inline tarn_subagent_definition_config subagent(const char *name, const char *prompt)
{
    tarn_subagent_definition_config c;
    tarnSubagentDefinitionConfigInit(&c);
    c.sName = name;
    c.sDescription = "helps";
    c.sSystemPrompt = prompt;
    return c;
}

inline std::string agentArgs(const std::string &name, const std::string &prompt, const std::string &extra = "")
{
    return "{\"name\":" + jsonQuote(name) + ",\"prompt\":" + jsonQuote(prompt) + extra + "}";
}

inline bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace tarntest

#endif
