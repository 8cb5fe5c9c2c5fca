// Rendering a 10,000-entry session of about 20 MiB: a view render (borrowed
// entries, stamped), the same render unstamped (a pass-through message
// hook), an owned render, and render plus serialization through a client
// with and without the stamp that lets it reuse the serialized prefix.
// Recorded on one pinned core of a loaded 8-core machine: view 0.84 ms,
// unstamped hooked view 26.7 ms, owned 19.6 ms; render and serialize
// 8.3 ms stamped against 22.0 ms unstamped.
#include "session_internal.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

constexpr int kEntries = 10000;

/* Words of text about 2 KiB long, different per entry. */
std::string body(int i)
{
    std::string text = "entry " + std::to_string(i) + ":";
    while (text.size() < 2048)
        text += " lorem ipsum dolor sit amet " + std::to_string(text.size());
    return text;
}

pova_session *bigSession()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uContextWindowTokens = 100000000;
    c.uToolResultCapBytes = 0;
    pova_error error;
    pova_session *s = povaSessionCreate(&c, &error);
    if (!s || !povaSessionSetSystemPrompt(s, "You are a careful assistant.", &error))
        abort();
    for (int i = 0; i < kEntries; i += 2) {
        uint64_t turn = povaSessionBeginTurn(s);
        if (!povaSessionAddText(s, turn, POVA_ROLE_USER, body(i).c_str(), 0) ||
            !povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, body(i + 1).c_str(), 0))
            abort();
    }
    return s;
}

pova_session *session()
{
    static pova_session *s = bigSession();
    return s;
}

pova_render_action keep(pova_session *, uint64_t, uint64_t, uint32_t, pova_message *, void *)
{
    return POVA_RENDER_KEEP;
}

enum Mode { kView, kHooked, kOwned };

void render(benchmark::State &state, Mode mode)
{
    pova_session *s = session();
    pova_session_hooks hooks{};
    hooks.pRenderMessage = keep;
    povaSessionSetHooks(s, mode == kHooked ? &hooks : nullptr);
    for (auto _ : state) {
        pova_request request;
        povaRequestInit(&request);
        pova_error error;
        bool ok = mode == kOwned ? povaSessionBuildRequest(s, &request, &error)
                                 : povaSessionBuildRequestView(s, &request, &error);
        if (!ok || request.iMessageCount != kEntries + 1u)
            state.SkipWithError(error.sMessage);
        if ((request.iStableMessages != 0) != (mode == kView))
            state.SkipWithError("unexpected stamp");
        benchmark::DoNotOptimize(request.pMessages);
        povaRequestUnit(&request);
    }
    povaSessionSetHooks(s, nullptr);
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void renderAndSerialize(benchmark::State &state, bool stamped)
{
    pova_session *s = session();
    pova_client_config config;
    povaClientConfigInit(&config);
    config.sBaseUrl = "http://127.0.0.1:9";
    config.sModel = "bench-model";
    pova_error error;
    pova_client *client = povaClientCreate(&config, &error);
    if (!client) {
        state.SkipWithError(error.sMessage);
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        pova_request request;
        povaRequestInit(&request);
        if (!povaSessionBuildRequestView(s, &request, &error))
            state.SkipWithError(error.sMessage);
        if (!stamped)
            request.pStablePrefixOwner = nullptr;
        char *json = povaSerializeRequest(client, &request, &error);
        if (!json)
            state.SkipWithError(error.sMessage);
        bytes = json ? strlen(json) : 0;
        povaFree(json);
        povaRequestUnit(&request);
    }
    povaClientDestroy(client);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK_CAPTURE(render, view_stamped, kView)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render, view_unstamped_hook, kHooked)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render, owned, kOwned)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderAndSerialize, stamped, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderAndSerialize, unstamped, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
