// The event ledger under contention: appends of 64-byte and 64 KiB texts
// from 8 threads against a plain mutex-protected ring of pointers to heap
// copies with the same id assignment and eviction (the ledger also cuts
// texts and metadata and counts bytes), and paging through
// 4096 retained events with snapshots of 1024. Run with --tuz-debug=off for
// the heap without its tracking.
#include "tarn_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

// Thread 0 sets up before the loop and tears down after it; the loop's
// start and stop barriers order the other threads around both.
tarn_runtime *sharedRuntime;

void LedgerAppend(benchmark::State &state)
{
    if (state.thread_index() == 0)
        sharedRuntime = tarnRuntimeCreate(nullptr, nullptr);
    std::string text(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        tarn_event ev{};
        ev.eKind = TARN_EVENT_MODEL_TEXT_DELTA;
        ev.sText = text.c_str();
        ev.iTextLength = text.size();
        ev.sToolName = "exec";
        tarn::tarnEventLedgerAppend(sharedRuntime, &ev);
        benchmark::DoNotOptimize(ev.uEventId);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    if (state.thread_index() == 0) {
        tarnRuntimeRelease(sharedRuntime);
        sharedRuntime = nullptr;
    }
}
BENCHMARK(LedgerAppend)->Arg(64)->Arg(64 << 10)->Threads(8)->UseRealTime();

// The baseline: a ring of pointers to plain heap copies of the event and
// its text under one mutex, evicting (and freeing) the oldest when full.
struct PointerRing {
    std::mutex lock;
    std::vector<tarn_event *> ring = std::vector<tarn_event *>(4096);
    size_t head = 0, count = 0;
    uint64_t nextId = 1, dropped = 0;
    ~PointerRing()
    {
        for (size_t i = 0; i < count; i++)
            free(ring[(head + i) % ring.size()]);
    }
    void append(tarn_event *ev)
    {
        auto *copy = static_cast<tarn_event *>(malloc(sizeof *ev + ev->iTextLength + 1));
        *copy = *ev;
        memcpy(copy + 1, ev->sText, ev->iTextLength + 1);
        copy->sText = reinterpret_cast<char *>(copy + 1);
        tarn_event *evicted = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            ev->uEventId = copy->uEventId = nextId++;
            if (count == ring.size()) {
                evicted = ring[head];
                head = (head + 1) % ring.size();
                count--;
                dropped++;
            }
            ring[(head + count) % ring.size()] = copy;
            count++;
        }
        free(evicted);
    }
};

PointerRing *sharedRing;

void PointerRingAppend(benchmark::State &state)
{
    if (state.thread_index() == 0)
        sharedRing = new PointerRing;
    std::string text(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        tarn_event ev{};
        ev.sText = text.c_str();
        ev.iTextLength = text.size();
        sharedRing->append(&ev);
        benchmark::DoNotOptimize(ev.uEventId);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    if (state.thread_index() == 0) {
        delete sharedRing;
        sharedRing = nullptr;
    }
}
BENCHMARK(PointerRingAppend)->Arg(64)->Arg(64 << 10)->Threads(8)->UseRealTime();

// Pages through a full ring of 4096 events, 1024 at a time.
void SnapshotPaging(benchmark::State &state)
{
    tarn_runtime *rt = tarnRuntimeCreate(nullptr, nullptr);
    std::string text(200, 'p');
    for (int i = 0; i < 4096; i++) {
        tarn_event ev{};
        ev.sText = text.c_str();
        ev.iTextLength = text.size();
        tarn::tarnEventLedgerAppend(rt, &ev);
    }
    size_t seen = 0;
    for (auto _ : state) {
        uint64_t cursor = 0;
        for (;;) {
            tarn_event_snapshot *snap = tarnRuntimeEventSnapshot(rt, cursor, 1024, nullptr);
            size_t n = tarnEventSnapshotCount(snap);
            tarn_event ev;
            for (size_t i = 0; i < n; i++)
                tarnEventSnapshotAt(snap, i, &ev);
            seen += n;
            cursor = tarnEventSnapshotNextCursor(snap);
            tarnEventSnapshotRelease(snap);
            if (!n)
                break;
        }
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(int64_t(state.iterations()) * 4096);
    tarnRuntimeRelease(rt);
}
BENCHMARK(SnapshotPaging);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
