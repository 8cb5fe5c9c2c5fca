// A 100 MiB download from nginx on loopback (nginx_origin.h, keep-alive)
// through the HTTP client, with a body callback that only counts and with
// the body buffered into the response, against libcurl's easy interface
// writing to a callback that only counts (what `curl -o /dev/null` does
// without the process start; both our rows are set against it) and against
// the curl tool itself ("curl-tool/", for reference). The ratios ours/curl
// print after the table; the faults counter is the minor page faults per
// download. Run with --tuz-debug=off for the heap without its debug tracking.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <tuz/error.h>
#include <tuz/http_client.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "keepalive_peer.h"
#include "nginx_origin.h"
#include "one_worker_client.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

extern char **environ;

namespace {

constexpr size_t kDownload = size_t(100) << 20;

rimo_bench::NginxOrigin &nginx()
{
    static rimo_bench::NginxOrigin origin(true, kDownload);
    return origin;
}

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

// Minor page faults of the whole process so far: fresh memory, which a
// buffered body takes and a counting callback does not.
double pageFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_minflt);
}

std::string errorText()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "?";
}

void download(benchmark::State &state, bool callback)
{
    rimo_bench::OneWorkerClient ours([](rimoclientconfig &) {});
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    if (!ours.client) {
        state.SkipWithError(("client: " + errorText()).c_str());
        return;
    }
    std::string url = nginx().url();
    size_t counted = 0;
    rimocalloptions options;
    tuzHttpCallOptionsInit(&options);
    options.ResponseBodyLimit = kDownload;
    if (callback) {
        options.Events.Data = &counted;
        options.Events.Body = [](rimocall *, rimoresponse *, xbytesview chunk, ptr data) {
            *static_cast<size_t *>(data) += chunk.Size;
            return true;
        };
    }
    double faults = pageFaults();
    for (auto _ : state) {
        counted = 0;
        rimoresult *r = tuzHttpClientGetSync(ours.client, sv(url), &options);
        size_t size = callback ? counted : tuzHttpResponseBody(tuzHttpResultResponse(r)).Size;
        if (r)
            tuzHttpResultDestroy(r);
        if (!r || size != kDownload) {
            state.SkipWithError(("GET: " + errorText()).c_str());
            return;
        }
    }
    state.counters["faults"] = benchmark::Counter(pageFaults() - faults, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDownload));
}

void curlDownload(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    CURL *curl = curl_easy_init();
    size_t bytes = 0;
    std::string url = nginx().url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepalive_bench::curlSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    double faults = pageFaults();
    for (auto _ : state) {
        bytes = 0;
        if (curl_easy_perform(curl) != CURLE_OK || bytes != kDownload) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.counters["faults"] = benchmark::Counter(pageFaults() - faults, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDownload));
}

// The tool as a user runs it: a new process and connection per download.
void curlTool(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::string url = nginx().url();
    const char *argv[] = {"curl", "-s", "-f", "-o", "/dev/null", url.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl tool failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDownload));
}

// Each of our rows is followed by the peer under the same name, so both
// see the same moment of a loaded machine.
void registerRows()
{
    for (bool callback : {true, false}) {
        std::string name = std::string("download-100MiB-") + (callback ? "callback" : "buffered");
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), download, callback)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("curl/" + name).c_str(), curlDownload)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("curl-tool/download-100MiB", curlTool)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    nginx();
    registerRows();
    PeerRatioReporter reporter("100 MiB download / libcurl easy (target >= 0.8)", "curl");
    int status = tuzBenchMain(argc, argv, &reporter);
    curl_global_cleanup();
    return status;
}
