// 8 producer threads log a message with two fields through the ring and the
// asynchronous sink into a text file sink, against spdlog's asynchronous
// logger into its file sink with the same queue size (8192), the same line
// shape and the matching overflow policy. One iteration is a fixed run: every
// producer writes its records, then the wrapper is stopped (spdlog: its pool
// joined), so the time covers the records reaching the file. Counters:
// producer call latency (p50, p99, ns) and the share of records delivered.
// "Lossless" runs block on a full queue (the ring's producers retry a dropped
// record, the ring has no blocking mode); "Lossy" runs drop: the ring the new
// record, the asynchronous sink and spdlog the oldest.
#include <tuz/logger.h>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 25000;
constexpr size_t kQueue = 8192;

enum Kind { kRing, kAsync, kSpdlog };
enum Target { kFile, kNull };

using Clock = std::chrono::steady_clock;

xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

std::string gDir;

std::string logPath(const char *name) { return gDir + "/" + name; }

// One run's producer latencies, per thread to keep the timed path private.
struct Samples {
    std::vector<std::vector<uint32_t>> perThread = std::vector<std::vector<uint32_t>>(kThreads);
    std::vector<uint32_t> all;

    void merge()
    {
        for (auto &v : perThread) {
            all.insert(all.end(), v.begin(), v.end());
            v.clear();
        }
    }
    double quantile(double q)
    {
        if (all.empty())
            return 0;
        const size_t at = std::min(all.size() - 1, size_t(q * all.size()));
        std::nth_element(all.begin(), all.begin() + at, all.end());
        return all[at];
    }
};

template <class Call>
void produce(Samples &samples, Call call)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<uint32_t> &mine = samples.perThread[t];
            mine.reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                const auto start = Clock::now();
                call();
                const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
                mine.push_back(uint32_t(took.count()));
            }
        });
    for (auto &t : threads)
        t.join();
}

xlogresult discardWrite(const xlogrecord *, ptr) { return XLOG_RESULT_WRITTEN; }

// Our side of one iteration: logger -> wrapper -> file (or discarding) sink.
double runTuz(Kind kind, Target to, bool lossless, Samples &samples, uint64_t &delivered)
{
    const std::string path = logPath("tuz.log");
    unlink(path.c_str());
    xlogsink *target;
    if (to == kFile) {
        xlogfileoptions o;
        tuzLogFileOptionsInit(&o, path.c_str());
        xlogtextconfig text;
        tuzLogTextConfigInit(&text, XLOG_TEXT_FULL);
        target = tuzLogTextFile(&o, &text);
    } else {
        xlogsinkconfig c{sv("null"), XLOG_TRACE, discardWrite, nullptr, nullptr, nullptr};
        target = tuzLogSinkCreate(&c);
    }
    xlogsink *wrapper;
    if (kind == kRing) {
        xlogringconfig c;
        tuzLogRingConfigInit(&c);
        c.Capacity = kQueue;
        wrapper = tuzLogRing(target, &c);
    } else {
        xlogasyncconfig c;
        tuzLogAsyncConfigInit(&c);
        c.Capacity = kQueue;
        c.Full = lossless ? XLOG_ASYNC_BLOCK : XLOG_ASYNC_DROP_OLDEST;
        wrapper = tuzLogAsync(target, &c);
    }
    xlogger *logger = tuzLogCreate(sv("app"), XLOG_INFO);
    tuzLogAttach(logger, wrapper);

    const xlogfield fields[] = {tuzLogFieldInt(sv("n"), 42), tuzLogFieldString(sv("user"), sv("alice"))};
    const xstrview message = sv("disk full");
    const bool retry = lossless && kind == kRing;
    const auto start = Clock::now();
    produce(samples, [&] {
        while (tuzLogFields(logger, XLOG_INFO, message, fields, 2) == XLOG_RESULT_DROPPED && retry)
            std::this_thread::yield();
    });
    const bool stopped = kind == kRing ? tuzLogRingStop(wrapper) : tuzLogAsyncStop(wrapper);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!stopped)
        std::abort();

    if (to == kFile) {
        xlogfilestats st;
        tuzLogFileStats(target, &st);
        delivered += st.Records;
    } else if (kind == kRing) {
        xlogringstats st;
        tuzLogRingStats(wrapper, &st);
        delivered += st.Written;
    } else {
        xlogasyncstats st;
        tuzLogAsyncStats(wrapper, &st);
        delivered += st.Written;
    }
    tuzLogFree(logger);
    tuzLogSinkFree(wrapper);
    tuzLogSinkFree(target);
    return seconds;
}

double runSpdlog(Target to, bool lossless, Samples &samples, uint64_t &delivered)
{
    const std::string path = logPath("spdlog.log");
    unlink(path.c_str());
    spdlog::sink_ptr sink;
    if (to == kFile)
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    else
        sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    auto pool = std::make_shared<spdlog::details::thread_pool>(kQueue, 1);
    const auto policy = lossless ? spdlog::async_overflow_policy::block : spdlog::async_overflow_policy::overrun_oldest;
    auto logger = std::make_shared<spdlog::async_logger>("app", sink, pool, policy);
    logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n - %v", spdlog::pattern_time_type::utc));
    logger->set_level(spdlog::level::info);

    const auto start = Clock::now();
    produce(samples, [&] { logger->info("disk full n={} user=\"{}\"", 42, "alice"); });
    const size_t overrun = pool->overrun_counter();
    logger.reset();
    pool.reset();  // joins the worker once every queued message is written
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delivered += uint64_t(kThreads) * kPerThread - overrun;
    return seconds;
}

void Sinks(benchmark::State &state, Kind kind, Target to, bool lossless)
{
    Samples samples;
    uint64_t delivered = 0;
    for (auto _ : state) {
        const double seconds = kind == kSpdlog ? runSpdlog(to, lossless, samples, delivered)
                                               : runTuz(kind, to, lossless, samples, delivered);
        state.SetIterationTime(seconds);
        samples.merge();
    }
    const double records = double(state.iterations()) * kThreads * kPerThread;
    state.SetItemsProcessed(int64_t(records));
    state.counters["p50_ns"] = samples.quantile(0.50);
    state.counters["p99_ns"] = samples.quantile(0.99);
    state.counters["delivered"] = double(delivered) / records;
}

struct TempDir {
    TempDir()
    {
        char name[] = "/tmp/tuz_log_bench_XXXXXX";
        gDir = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf " + gDir).c_str()); }
} gTempDir;

#define SINKS(name, ...)                                                                  \
    BENCHMARK_CAPTURE(Sinks, name, __VA_ARGS__)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)

SINKS(RingFileLossless, kRing, kFile, true);
SINKS(AsyncFileLossless, kAsync, kFile, true);
SINKS(SpdlogFileLossless, kSpdlog, kFile, true);
SINKS(RingFileLossy, kRing, kFile, false);
SINKS(AsyncFileLossy, kAsync, kFile, false);
SINKS(SpdlogFileLossy, kSpdlog, kFile, false);
// The queues alone: a target that discards the record.
SINKS(RingNullLossless, kRing, kNull, true);
SINKS(AsyncNullLossless, kAsync, kNull, true);
SINKS(SpdlogNullLossless, kSpdlog, kNull, true);

}  // namespace

BENCHMARK_MAIN();
