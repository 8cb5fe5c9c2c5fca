// Time text against the C library: the HTTP-date writer against
// gmtime_r + strftime, the RFC 3339 parser against strptime + timegm, over
// the same 1024 instants; and the event waiter's lateness past 1 ms and 5 ms
// deadlines (the plain event wait alongside for scale).
#include <tuz/event_waiter.h>
#include <tuz/time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kUnixEpochMs = TUZ_TIME_UNIX_EPOCH;

const std::vector<xtime> &instants()
{
    static const std::vector<xtime> all = [] {
        std::mt19937_64 rng(119);
        std::uniform_int_distribution<int64_t> ms(0, 4102444800000LL);  // 1970..2100
        std::vector<xtime> v(1024);
        for (xtime &t : v)
            t = kUnixEpochMs + ms(rng);
        return v;
    }();
    return all;
}

const std::vector<std::string> &rfc3339Texts()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (xtime t : instants()) {
            char buf[40];
            tuzTimeWriteRFC3339(buf, sizeof buf, t - t % 1000, 0);  // whole seconds, "Z": strptime's shape
            v.emplace_back(buf);
        }
        return v;
    }();
    return all;
}

void TuzWriteHTTPDate(benchmark::State &state)
{
    const auto &times = instants();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tuzTimeWriteHTTPDate(buf, sizeof buf, times[i++ & 1023]));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(TuzWriteHTTPDate);

void GmtimeStrftime(benchmark::State &state)
{
    const auto &times = instants();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        time_t seconds = (time_t)((times[i++ & 1023] - kUnixEpochMs) / 1000);
        struct tm tm;
        gmtime_r(&seconds, &tm);
        benchmark::DoNotOptimize(strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(GmtimeStrftime);

void TuzParseRFC3339(benchmark::State &state)
{
    const auto &texts = rfc3339Texts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &s = texts[i++ & 1023];
        xtime t;
        benchmark::DoNotOptimize(tuzTimeParseRFC3339(xstrview{s.data(), s.size()}, &t));
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(TuzParseRFC3339);

void StrptimeTimegm(benchmark::State &state)
{
    const auto &texts = rfc3339Texts();
    size_t i = 0;
    for (auto _ : state) {
        struct tm tm = {};
        benchmark::DoNotOptimize(strptime(texts[i++ & 1023].c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm));
        benchmark::DoNotOptimize(timegm(&tm));
    }
}
BENCHMARK(StrptimeTimegm);

/* Time past the deadline, reported as mean and worst microseconds. */
template <class Wait>
void lateness(benchmark::State &state, Wait wait)
{
    int64_t ms = state.range(0);
    double total = 0, worst = 0;
    for (auto _ : state) {
        double start = tuzTimer();
        wait(ms);
        double late = (tuzTimer() - start) * 1e6 - (double)ms * 1000;
        total += late;
        worst = std::max(worst, late);
    }
    state.counters["late_us"] = total / (double)state.iterations();
    state.counters["worst_us"] = worst;
}

void WaiterLateness(benchmark::State &state)
{
    xevent event;
    xeventwaiter waiter;
    tuzEventInit(&event, false, false);
    tuzEventWaiterInit(&waiter, &event, TUZ_EVENT_WAITER_REQUIRE_PRECISE);
    lateness(state, [&](int64_t ms) { tuzEventWaiterWaitFor(&waiter, ms); });
    tuzEventWaiterUnit(&waiter);
    tuzEventUnit(&event);
}
BENCHMARK(WaiterLateness)->Arg(1)->Arg(5)->Iterations(200)->UseRealTime();

void EventWaitLateness(benchmark::State &state)
{
    xevent event;
    tuzEventInit(&event, false, false);
    lateness(state, [&](int64_t ms) { tuzEventWaitFor(&event, ms); });
    tuzEventUnit(&event);
}
BENCHMARK(EventWaitLateness)->Arg(1)->Arg(5)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
