// Shared by the dialect tests: a client view with the defaults a client
// would carry, a call's assembly state that records every event as a line of
// text, a small event-stream splitter for fixture files, and the python3
// JSON check of serialized bodies.
#ifndef POVA_DIALECT_TEST_UTIL_H
#define POVA_DIALECT_TEST_UTIL_H

#include "assemble_internal.h"
#include "dialect_internal.h"

#include "pova/pova_test_util.h"

#include <tuz/memory.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace povatest {

struct Client {
    pova::DialectClient c = {};
    explicit Client(pova_provider provider = POVA_PROVIDER_OPENAI_COMPAT)
    {
        c.provider = provider;
        c.model = "gpt-x";
        // What povaClientCreate makes of an unset effort.
        c.reasoningEffort = provider == POVA_PROVIDER_GLM ? "enabled" : "";
        c.apiKey = "";
        c.maxOutputTokens = 65536;
    }
    ~Client() { pova::prefixCacheUnit(c.cache); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    const pova_dialect &dialect() const { return *povaDialectForProvider(c.provider); }
};

// Serializes through the cache logic; "" with the error's message in *error
// when the build fails.
inline std::string serialize(Client &client, const pova_request *request, pova_error *error = nullptr)
{
    pova_error local;
    pova_error *err = error ? error : &local;
    povaErrorInit(err);
    char *body = pova::serializeRequest(client.dialect(), client.c, request, err);
    std::string s = body ? body : "";
    povaFree(body);
    return s;
}

inline std::string eventText(const pova_event &e)
{
    auto opt = [](const char *s) { return s ? std::string(s) : std::string("-"); };
    switch (e.eKind) {
    case POVA_EVENT_RESPONSE_START:
        return "start " + std::to_string(e.u.tResponse.uHttpStatus) + " " + opt(e.u.tResponse.sRequestId);
    case POVA_EVENT_TEXT_DELTA:
    case POVA_EVENT_REASONING_DELTA:
        return std::string(e.eKind == POVA_EVENT_TEXT_DELTA ? "text " : "reasoning ") +
               std::to_string(e.u.tText.iBlock) + " " + std::string(e.u.tText.sData, e.u.tText.iLen);
    case POVA_EVENT_TOOL_CALL_DELTA:
        return "tool " + std::to_string(e.u.tToolCall.iIndex) + "@" + std::to_string(e.u.tToolCall.iBlock) + " " +
               opt(e.u.tToolCall.sIdDelta) + " " + opt(e.u.tToolCall.sNameDelta) + " " +
               opt(e.u.tToolCall.sArgumentsDelta);
    case POVA_EVENT_BLOCK_META:
        return "block " + std::to_string(e.u.tBlockMeta.iBlock) + " " + std::to_string(e.u.tBlockMeta.eKind);
    case POVA_EVENT_USAGE:
        return "usage " + std::to_string(e.u.tUsage.uInputTokens) + "/" + std::to_string(e.u.tUsage.uOutputTokens) +
               "/" + std::to_string(e.u.tUsage.uTotalTokens) + " cached " +
               std::to_string(e.u.tUsage.uCachedInputTokens) + " write " +
               std::to_string(e.u.tUsage.uCacheWriteTokens) + " reasoning " +
               std::to_string(e.u.tUsage.uReasoningTokens);
    case POVA_EVENT_RESPONSE_DONE:
        return "done " + std::to_string(e.u.tResponse.uHttpStatus) + " " + opt(e.u.tResponse.sRequestId);
    }
    return "?";
}

// A call's assembly state with its own error record; events are kept as
// text, and the callback refuses the event numbered refuseAt (from 0).
struct Call {
    pova::Assembly a;
    pova_error err;
    std::vector<std::string> events;
    long refuseAt = -1;
    pova_response *taken = nullptr;

    explicit Call(uint32_t status = 200, const char *requestId = "req-1", const char *model = "gpt-x")
    {
        pova::assemblyInit(a);
        povaErrorInit(&err);
        a.error = &err;
        a.callbacks = pova_stream_callbacks{this, &Call::onEvent};
        a.httpStatus = status;
        a.requestId = requestId;
        a.model = model;
    }
    ~Call()
    {
        pova::assemblyUnit(a);
        povaResponseDestroy(taken);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    static bool onEvent(void *self, const pova_event *e)
    {
        auto *c = static_cast<Call *>(self);
        c->events.push_back(eventText(*e));
        return static_cast<long>(c->events.size()) - 1 != c->refuseAt;
    }

    const pova_response *response() const { return taken ? taken : a.response; }
    bool finalize()
    {
        if (!pova::povaResponseFinalize(a))
            return false;
        taken = pova::assemblyTake(a);
        return true;
    }
};

// Splits an event stream the way the transport does (blank line ends an
// event, "event:" and "data:" lines, one optional space) and hands each
// event to the dialect. Returns false at the first refusal.
inline bool feedStream(const pova_dialect &d, pova::Assembly &a, const std::string &stream)
{
    std::string name, data;
    bool hasData = false;
    std::istringstream in(stream);
    std::string line;
    auto dispatch = [&]() {
        bool ok = true;
        if (hasData && !data.empty())
            ok = d.stream_event(a, pova::SseEvent{name.c_str(), name.size(), data.c_str(), data.size()});
        name.clear();
        data.clear();
        hasData = false;
        return ok;
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            if (!dispatch())
                return false;
            continue;
        }
        auto value = [&](size_t n) { return line.substr(line.size() > n && line[n] == ' ' ? n + 1 : n); };
        if (line.compare(0, 5, "data:") == 0) {
            data += (hasData ? "\n" : "") + value(5);
            hasData = true;
        } else if (line.compare(0, 6, "event:") == 0) {
            name += (name.empty() ? "" : "\n") + value(6);
        }
    }
    return dispatch();
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string fixture(const std::string &name)
{
    return readFile(std::string(NUVO_SOURCE_DIR) + "/tests/data/pova/" + name);
}

// python3's json module parses every text: the bodies a provider receives.
inline bool pythonParsesAll(const std::vector<std::string> &bodies, std::string *verdict)
{
    char path[] = "/tmp/pova-bodies-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    FILE *f = fdopen(fd, "w");
    for (const std::string &b : bodies)
        fprintf(f, "%s\n", b.c_str());
    fclose(f);
    std::string cmd = std::string(NUVO_PYTHON) +
                      " -c 'import json,sys\nfor i,l in enumerate(open(sys.argv[1])): json.loads(l); print(i, end=\" \")' " +
                      path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    int rc = p ? pclose(p) : -1;
    remove(path);
    *verdict = out;
    return rc == 0;
}

}  // namespace povatest

#endif
