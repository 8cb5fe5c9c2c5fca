// The scheduler with its full default registry of 256 schedules: a claim
// that finds one due occurrence (and its task finished and released again,
// so the task table never fills), and an idle claim that only computes the
// next wake. Run with --tuz-debug=off for the heap without its tracking.
#include <tarn/tarn.h>

#include <string>

#include "tuz_bench_main.h"

namespace {

constexpr int kSchedules = 256;
constexpr int64_t kStart = 1767780000000000;  // 2026-01-07 10:00 UTC
constexpr int64_t kHour = 3600ll * 1000000;

// Hourly schedules a second apart, so every claim has exactly one due.
tarn_runtime *filledRuntime()
{
    tarn_runtime *rt = tarnRuntimeCreate(nullptr, nullptr);
    for (int i = 0; i < kSchedules; i++) {
        std::string id = "schedule-" + std::to_string(i);
        tarn_schedule_config c;
        tarnScheduleConfigInit(&c);
        c.sScheduleId = id.c_str();
        c.sLabel = "benchmark";
        c.eFrequency = TARN_SCHEDULE_HOURLY;
        c.iStartAtUs = kStart + int64_t(i) * 1000000;
        c.uMisfireGraceSeconds = 31622400;
        tarnRuntimeRegisterSchedule(rt, &c, nullptr);
    }
    return rt;
}

void ClaimDue(benchmark::State &state)
{
    tarn_runtime *rt = filledRuntime();
    tarn_schedule_claim claim;
    tarnScheduleClaimInit(&claim);
    int64_t now = kStart + 1000 * kHour;  // everything due, within the grace
    for (auto _ : state) {
        bool claimed = false;
        int64_t wake = 0;
        tarnRuntimeClaimDueSchedule(rt, now, &claim, &claimed, &wake, nullptr);
        if (!claimed) {
            state.SkipWithError("nothing was due");
            break;
        }
        tarnRuntimeFinishScheduledTask(rt, claim.uTaskId, TARN_RESULT_OK, "", nullptr);
        tarnRuntimeReleaseTask(rt, claim.uTaskId, nullptr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    tarnRuntimeRelease(rt);
}
BENCHMARK(ClaimDue);

void ClaimIdle(benchmark::State &state)
{
    tarn_runtime *rt = filledRuntime();
    tarn_schedule_claim claim;
    tarnScheduleClaimInit(&claim);
    for (auto _ : state) {
        bool claimed = true;
        int64_t wake = 0;
        tarnRuntimeClaimDueSchedule(rt, kStart - 1, &claim, &claimed, &wake, nullptr);
        benchmark::DoNotOptimize(wake);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    tarnRuntimeRelease(rt);
}
BENCHMARK(ClaimIdle);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
