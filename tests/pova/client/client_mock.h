// A client pointed at one of the mock provider's scenarios, and a stream
// callback that records what it saw.
#ifndef POVA_CLIENT_MOCK_H
#define POVA_CLIENT_MOCK_H

#include "pova/client/mock_process.h"
#include "pova/pova_test_util.h"

#include <tuz/memory.h>

#include <functional>
#include <mutex>

namespace povatest {

// Drives one client against a mock scenario and keeps what came of it. Client fills a config for
// the base URL and owns the resulting handle, Chat supplies the request, and Recorder hands out
// stream callbacks that write into its own fields. The run function takes a call from start
// through wait to destroy and leaves result, error and response in an Outcome. Outcome destroys
// its response, so a test may read it only while the Outcome lives.
struct Client {
    pova_client *c = nullptr;
    pova_error err;
    Client(const std::string &baseUrl, void (*adjust)(pova_client_config &) = nullptr)
    {
        pova_client_config config;
        povaClientConfigInit(&config);
        config.sBaseUrl = baseUrl.c_str();
        // Runs after the defaults, URL and model are set, so it can override them, and before the
        // client is created from the config.
        config.sModel = "mock-model";
        if (adjust)
            adjust(config);
        c = povaClientCreate(&config, &err);
    }
    ~Client() { povaClientDestroy(c); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
};

// Records every event; refuses the one numbered refuseAt (from 0).
struct Recorder {
    std::mutex lock;
    std::vector<pova_event_kind> kinds;
    std::string text;
    std::string reasoning;
    int refuseAt = -1;
    int refuseKind = -1;
    std::function<void(const pova_event *)> onEvent;
    pova_stream_callbacks callbacks()
    {
        // The recorder's own address is the user data, so it must stay in place until the call has
        // ended.
        return pova_stream_callbacks{ this, [](void *data, const pova_event *event) {
                                         auto *r = static_cast<Recorder *>(data);
                                         std::lock_guard<std::mutex> guard(r->lock);
                                         r->kinds.push_back(event->eKind);
                                         if (event->eKind == POVA_EVENT_TEXT_DELTA)
                                             r->text.append(event->u.tText.sData, event->u.tText.iLen);
                                         if (event->eKind == POVA_EVENT_REASONING_DELTA)
                                             r->reasoning.append(event->u.tText.sData, event->u.tText.iLen);
                                         // Runs with the lock held; a hook that locks the recorder
                                         // again would deadlock.
                                         if (r->onEvent)
                                             r->onEvent(event);
                                         // The event just stored has index size - 1: with refuseAt
                                         // 2, the third event gives 3 - 1 = 2 and the callback
                                         // returns 0. The default -1 matches no index.
                                         return int(r->kinds.size()) - 1 != r->refuseAt &&
                                                int(event->eKind) != r->refuseKind;
                                     } };
    }
};

// A one-message streaming request.
struct Chat : Request {
    explicit Chat(bool stream = true)
    {
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "hi");
        r.bStream = stream;
    }
};

// Runs one call to completion; the response (if any) is the caller's.
struct Outcome {
    pova_result result = POVA_RESULT_ERROR;
    pova_response *response = nullptr;
    pova_error err;
    ~Outcome() { povaResponseDestroy(response); }
    const pova_diagnostics &diag() const { return err.tDiagnostics; }
};

inline void run(pova_client *client, const pova_request *request, Outcome &out,
                const pova_stream_callbacks *callbacks = nullptr)
{
    pova_call *call = povaClientStart(client, request, callbacks, &out.err);
    if (!call) {
        out.result = POVA_RESULT_ERROR;
        return;
    }
    out.result = povaCallWait(call, &out.response, &out.err);
    povaCallDestroy(call);
}

}  // namespace povatest

#endif
