// Coroutine switch costs against the raw Boost.Context switch they stand on:
// a resume+yield round trip against a jump_fcontext pair (also with the pair
// behind one function call per side, the least any call-and-return API pays:
// each side's return after a switch is mispredicted), a detached spawn run to
// its end by the scheduler against a fresh mapped stack entered and left with
// a raw pair, and one scheduler step of a yielding coroutine.
#include <tuz/coroutine.h>

#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>

#include "tuz_bench_main.h"

namespace {

namespace fctx = boost::context::detail;

constexpr size_t kStack = 128 * 1024;

void echo(fctx::transfer_t t)
{
    for (;;)
        t = fctx::jump_fcontext(t.fctx, nullptr);
}

void RawJumpPair(benchmark::State &state)
{
    void *stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fctx::fcontext_t ctx = fctx::make_fcontext(static_cast<char *>(stack) + kStack, kStack, echo);
    for (auto _ : state)
        ctx = fctx::jump_fcontext(ctx, nullptr).fctx;
    munmap(stack, kStack);
}
BENCHMARK(RawJumpPair);

fctx::fcontext_t gOther;

[[gnu::noinline]] void jumpOver() { gOther = fctx::jump_fcontext(gOther, nullptr).fctx; }

[[gnu::noinline]] void jumpBack(fctx::transfer_t &t)
{
    t = fctx::jump_fcontext(t.fctx, nullptr);
    benchmark::ClobberMemory();
}

void echoBehindCall(fctx::transfer_t t)
{
    for (;;)
        jumpBack(t);
}

void RawJumpPairBehindCalls(benchmark::State &state)
{
    void *stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    gOther = fctx::make_fcontext(static_cast<char *>(stack) + kStack, kStack, echoBehindCall);
    for (auto _ : state)
        jumpOver();
    munmap(stack, kStack);
}
BENCHMARK(RawJumpPairBehindCalls);

bool gStop;

ptr yieldUntilStopped(ptr)
{
    while (!gStop)
        tuzCoYield();
    return nullptr;
}

void CoroutineResumeYield(benchmark::State &state)
{
    gStop = false;
    xcoro *co = tuzCoCreate(yieldUntilStopped, nullptr, nullptr);
    for (auto _ : state)
        tuzCoResume(co);
    gStop = true;
    tuzCoResume(co);
    tuzCoDestroy(co);
}
BENCHMARK(CoroutineResumeYield);

void leave(fctx::transfer_t t) { fctx::jump_fcontext(t.fctx, nullptr); }

void RawFreshStackPair(benchmark::State &state)
{
    for (auto _ : state) {
        void *stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        fctx::fcontext_t ctx = fctx::make_fcontext(static_cast<char *>(stack) + kStack, kStack, leave);
        benchmark::DoNotOptimize(fctx::jump_fcontext(ctx, nullptr).fctx);
        munmap(stack, kStack);
    }
}
BENCHMARK(RawFreshStackPair);

ptr nothing(ptr) { return nullptr; }

void GoSpawnToFinish(benchmark::State &state)
{
    xcosched *sched = tuzCoSchedCreate();
    for (auto _ : state) {
        tuzCoGo(sched, nothing, nullptr, nullptr);
        tuzCoSchedStep(sched);
    }
    tuzCoSchedDestroy(sched);
}
BENCHMARK(GoSpawnToFinish);

void SchedYieldStep(benchmark::State &state)
{
    gStop = false;
    xcosched *sched = tuzCoSchedCreate();
    tuzCoGo(sched, yieldUntilStopped, nullptr, nullptr);
    for (auto _ : state)
        tuzCoSchedStep(sched);
    gStop = true;
    tuzCoSchedRun(sched);
    tuzCoSchedDestroy(sched);
}
BENCHMARK(SchedYieldStep);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
