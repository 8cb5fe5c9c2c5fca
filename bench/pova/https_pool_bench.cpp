// The model client over https against the python3 ssl mock provider:
// 100 sequential calls with the idle pool ("ours/pooled-calls") against the
// same calls on a fresh connection each ("ours/fresh-calls", the answer
// carries a close token); and the streaming byte rate of one large event
// stream ("ours/stream") against curl -N fetching the same stream from the
// same mock ("curl/stream"). The pooled row reports its ratio to the fresh
// one in the counter "per_call_vs_fresh".
#include "peer_ratio.h"
#include "tuz_bench_main.h"

#include "pova/client/mock_process.h"
#include "pova/tls/test_pki.h"

#include <pova/pova.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int kCalls = 100;
constexpr int kStreamDeltas = 200000; // about 24 MiB of events

struct Peer {
    povatest::MockProvider mock{ povatest::TestPki::get().serve("server") };
    std::string ca = povatest::TestPki::get().caPem();
};

Peer &peer()
{
    static Peer p;
    return p;
}

pova_client *makeClient(const std::string &scenario, pova_error *err)
{
    std::string url = "https://localhost:" + std::to_string(peer().mock.port()) + "/" + scenario;
    pova_client_config config;
    povaClientConfigInit(&config);
    config.sBaseUrl = url.c_str();
    config.sModel = "bench";
    config.sReasoningEffort = "off";
    config.sCaPem = peer().ca.c_str();
    config.uMaxIdleConnections = 4;
    return povaClientCreate(&config, err);
}

// A client at one scenario and a one-message request.
struct Caller {
    pova_client *client;
    pova_request request;
    pova_error err;
    Caller(benchmark::State &state, const std::string &scenario, bool stream)
    {
        client = makeClient(scenario, &err);
        if (!client)
            state.SkipWithError(err.sMessage);
        povaRequestInit(&request);
        povaRequestAddTextMessage(&request, POVA_ROLE_USER, "go");
        request.bStream = stream;
    }
    ~Caller()
    {
        povaRequestUnit(&request);
        povaClientDestroy(client);
    }
    // One call to its end; the response, if any, is the caller's.
    pova_result call(const pova_stream_callbacks *callbacks, pova_response **response)
    {
        pova_call *c = povaClientStart(client, &request, callbacks, &err);
        pova_result result = c ? povaCallWait(c, response, &err) : POVA_RESULT_ERROR;
        povaCallDestroy(c);
        return result;
    }
};

double gFreshPerCallMs;

// One row of 100 sequential calls; time per call and time to first byte.
void calls(benchmark::State &state, const char *scenario, bool pooled)
{
    Caller caller(state, scenario, false);
    if (!caller.client)
        return;
    double firstByteMs = 0, totalMs = 0;
    uint64_t n = 0, reused = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; i++) {
            auto start = std::chrono::steady_clock::now();
            pova_response *response = nullptr;
            pova_result result = caller.call(nullptr, &response);
            totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (response) {
                firstByteMs += double(response->tStats.uFirstByteMs);
                reused += response->tStats.bReusedConnection;
            }
            povaResponseDestroy(response);
            if (result != POVA_RESULT_OK) {
                state.SkipWithError(caller.err.sMessage);
                break;
            }
            n++;
        }
    }
    if (n) {
        state.counters["per_call_ms"] = totalMs / double(n);
        state.counters["first_byte_ms"] = firstByteMs / double(n);
        state.counters["reused"] = double(reused) / double(n);
        if (!pooled)
            gFreshPerCallMs = totalMs / double(n);
        else if (gFreshPerCallMs > 0)
            state.counters["per_call_vs_fresh"] = totalMs / double(n) / gFreshPerCallMs;
    }
}

void FreshCalls(benchmark::State &state) { calls(state, "jsonlast", false); }
BENCHMARK(FreshCalls)->Name("ours/fresh-calls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void PooledCalls(benchmark::State &state) { calls(state, "json", true); }
BENCHMARK(PooledCalls)->Name("ours/pooled-calls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::string streamScenario() { return "stream-" + std::to_string(kStreamDeltas); }

void OursStream(benchmark::State &state)
{
    Caller caller(state, streamScenario(), true);
    if (!caller.client)
        return;
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint64_t text = 0;
        pova_stream_callbacks callbacks = { &text, [](void *data, const pova_event *e) {
                                               if (e->eKind == POVA_EVENT_TEXT_DELTA)
                                                   *static_cast<uint64_t *>(data) += e->u.tText.iLen;
                                               return true;
                                           } };
        pova_response *response = nullptr;
        pova_result result = caller.call(&callbacks, &response);
        if (response)
            bytes += response->tStats.uResponseBytes;
        povaResponseDestroy(response);
        if (result != POVA_RESULT_OK) {
            state.SkipWithError(caller.err.sMessage);
            break;
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(OursStream)->Name("ours/stream")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// curl -N posts the same body and discards the stream; the byte count is
// the decoded body curl reports.
void CurlStream(benchmark::State &state)
{
    std::string url = "https://localhost:" + std::to_string(peer().mock.port()) + "/" + streamScenario() +
                      "/chat/completions";
    std::string command = "curl -N -s -o /dev/null -w '%{size_download}' --cacert '" +
                          povatest::TestPki::get().path("ca.pem") +
                          "' -H 'Content-Type: application/json' -H 'Accept: text/event-stream' "
                          "--data '{\"model\":\"bench\",\"stream\":true}' '" +
                          url + "'";
    uint64_t bytes = 0;
    for (auto _ : state) {
        FILE *p = popen(command.c_str(), "r");
        unsigned long long size = 0;
        if (!p || fscanf(p, "%llu", &size) != 1 || pclose(p) != 0 || !size) {
            state.SkipWithError("curl failed");
            break;
        }
        bytes += size;
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(CurlStream)->Name("curl/stream")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv)
{
    if (!povatest::TestPki::get().ok()) {
        fprintf(stderr, "openssl could not make the test PKI\n");
        return 1;
    }
    PeerRatioReporter reporter("streaming over TLS ours / curl -N (target >= 0.7)", "curl");
    return tuzBenchMain(argc, argv, &reporter);
}
