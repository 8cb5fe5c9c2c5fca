// Snapshot documents and recovery against python3's json on the same bytes,
// measured in the same run: saving and loading a 10,000-entry session of
// about 20 MiB (python: json.dumps and writing the file with the same flush,
// reading it and json.loads), and recovering a snapshot plus a journal of
// about 60,000 records (python: json.loads of every line). Rates are bytes
// of the document or journal per second of wall time on both sides; the
// ratio table is ours / python.
#include "session_internal.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds session files once, then times saving, loading and recovering them beside a python3
// process that does the matching JSON work on the same files. The function fixture() writes a
// large snapshot, a small one and a journal into scratchDir(), and the benchmarks on both sides
// take paths and sizes from it. Our side runs in the benchmark loop, while python clocks its own
// runs and pythonJob replays the printed seconds as manual times. Both sides count the same bytes
// for a job, so the ratio RatioReporter prints is in effect python's time divided by ours.
constexpr int kTurns = 2500; // four entries each
// The journal is filled by whole turns until its sequence number reaches this, so the last turn
// may carry it slightly past.
constexpr uint64_t kJournalRecords = 60000;

std::string scratchDir()
{
    // Created on the first call and shared by later ones. mkdtemp writes the final name over the
    // X's, so it needs the string's own writable buffer.
    static const std::string dir = [] {
        const char *base = getenv("DOC_BENCH_DIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/doc-bench-XXXXXX";
        return std::string(mkdtemp(tmpl.data()));
    }();
    return dir;
}

/* Prose with the bytes a conversation has: quotes, newlines, tabs,
 * backslashes and some non-ASCII text. */
std::string prose(std::mt19937 &random, size_t size)
{
    static const char *const words[] = {"the", "session", "\"quoted\"", "line\n", "tab\t", "path\\to", "caf\xc3\xa9",
                                        "\xe2\x86\x92", "value", "{json: 1}", "return", "build"};
    std::string out;
    // Appends whole words, so a UTF-8 sequence is never cut. The result may overshoot by up to
    // nine bytes: a size of 300 gives 300 to 309.
    while (out.size() < size) {
        out += words[random() % (sizeof words / sizeof *words)];
        out += ' ';
    }
    return out;
}

pova_session_config benchConfig()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uToolResultCapBytes = 0;
    c.eJournalDurability = POVA_SESSION_DURABILITY_APPEND;
    return c;
}

/* One turn: a request, a tool call, its result and an answer. */
bool addTurn(pova_session *s, std::mt19937 &random, double scale)
{
    // A turn number of 0 means the turn could not be opened. At scale 1 the four texts and the
    // reasoning come to about 6,500 bytes, so 2,500 turns hold some 16 MB before JSON escaping and
    // framing.
    uint64_t turn = povaSessionBeginTurn(s);
    if (!turn || !povaSessionAddText(s, turn, POVA_ROLE_USER, prose(random, size_t(1800 * scale)).c_str(), 0))
        return false;
    pova_message m;
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    // The turn number makes the id unique in the session, and the tool result below must name the
    // same id to match its call.
    std::string id = "call_" + std::to_string(turn);
    bool ok = povaMessageSetReasoning(&m, prose(random, size_t(300 * scale)).c_str()) &&
              povaMessageAddToolCall(&m, id.c_str(), "read_file", "{\"path\":\"/src/main.c\",\"limit\":200}") &&
              povaSessionAddMessage(s, turn, &m, 0);
    // Released whether or not the calls above succeeded, before ok is looked at.
    povaMessageUnit(&m);
    return ok && povaSessionAddToolResult(s, turn, id.c_str(), prose(random, size_t(2400 * scale)).c_str()) &&
           povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, prose(random, size_t(2000 * scale)).c_str(), 0);
}

// Paths of the files both sides read, and the sizes that turn times into rates. When ok is false
// some step failed, and BM_Save and rebuild skip their runs.
struct Fixture {
    std::string snapshot;       // the 10,000-entry session
    size_t snapshotBytes = 0;
    std::string recoverSnapshot; // a small snapshot the journal continues
    std::string journal;
    size_t journalBytes = 0;
    bool ok = false;
};

const Fixture &fixture()
{
    static const Fixture f = [] {
        Fixture f;
        std::string dir = scratchDir();
        f.snapshot = dir + "/big.snap";
        f.recoverSnapshot = dir + "/small.snap";
        f.journal = dir + "/session.journal";
        // A fixed seed gives the same prose on every run, so results of separate runs compare like
        // with like.
        std::mt19937 random(7);
        pova_session_config config = benchConfig();
        pova_error error;
        pova_session *s = povaSessionCreate(&config, &error);
        bool ok = s != nullptr;
        for (int t = 0; ok && t < kTurns; t++)
            ok = addTurn(s, random, 1);
        ok = ok && povaSessionSave(s, f.snapshot.c_str(), &error);
        povaSessionDestroy(s);

        // A short history checkpointed, then about 60,000 records after it.
        s = povaSessionCreate(&config, &error);
        // The journal is enabled before the checkpoint, and the turns added afterwards go on in
        // the journal, so recovery needs the small snapshot and the journal together.
        ok = ok && s && addTurn(s, random, 1) && povaSessionEnableJournal(s, f.journal.c_str(), &error) &&
             povaSessionCheckpoint(s, f.recoverSnapshot.c_str(), &error);
        // Scale 0.55 shortens the request, for instance, from 1,800 to 990 bytes, which keeps the
        // journal smaller for its number of records.
        while (ok && s->journalSequence < kJournalRecords)
            ok = addTurn(s, random, 0.55);
        povaSessionDestroy(s);
        FILE *in = fopen(f.snapshot.c_str(), "rb");
        if (in) {
            fseek(in, 0, SEEK_END);
            f.snapshotBytes = static_cast<size_t>(ftell(in));
            fclose(in);
        }
        in = fopen(f.journal.c_str(), "rb");
        if (in) {
            fseek(in, 0, SEEK_END);
            f.journalBytes = static_cast<size_t>(ftell(in));
            fclose(in);
        }
        f.ok = ok;
        return f;
    }();
    return f;
}

void BM_Save(benchmark::State &state)
{
    const Fixture &f = fixture();
    pova_error error;
    // The session is loaded once, outside the timed loop. Saves go to a file of their own, so the
    // fixture's snapshot stays as it was for the load runs.
    pova_session *s = povaSessionLoad(f.snapshot.c_str(), &error);
    if (!f.ok || !s) {
        state.SkipWithError("fixture failed");
        return;
    }
    std::string out = scratchDir() + "/saved.snap";
    for (auto _ : state)
        if (!povaSessionSave(s, out.c_str(), &error))
            state.SkipWithError(error.sMessage);
    povaSessionDestroy(s);
    state.SetBytesProcessed(int64_t(state.iterations() * f.snapshotBytes));
}

/* Rebuilds a session open(f) times over, bytes of the input each. */
template <class Open> void rebuild(benchmark::State &state, size_t Fixture::*bytes, Open &&open)
{
    const Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixture failed");
        return;
    }
    pova_error error;
    for (auto _ : state) {
        pova_session *s = open(f, &error);
        if (!s)
            state.SkipWithError(error.sMessage);
        // Freeing the session counts as part of the rebuild. Python likewise drops each parsed
        // document before it reads its clock again.
        povaSessionDestroy(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * (f.*bytes)));
}

void BM_Load(benchmark::State &state)
{
    rebuild(state, &Fixture::snapshotBytes,
            [](const Fixture &f, pova_error *error) { return povaSessionLoad(f.snapshot.c_str(), error); });
}

void BM_Recover(benchmark::State &state)
{
    state.counters["records"] = double(kJournalRecords);
    // The rate counts journal bytes alone, though the small snapshot is read as well. The python
    // recover job does and counts the same.
    rebuild(state, &Fixture::journalBytes, [](const Fixture &f, pova_error *error) {
        return povaSessionRecover(f.recoverSnapshot.c_str(), f.journal.c_str(), nullptr, error);
    });
}

/* Seconds of each python run of one job over the fixture's files. */
std::vector<double> pythonTimes(const char *job, int runs)
{
    const Fixture &f = fixture();
    std::string cmd = std::string("python3 -c '\n"
                                  "import json, os, sys, time\n"
                                  "job, snap, journal, out, runs = sys.argv[1:6]\n"
                                  "doc = json.loads(open(snap, \"rb\").read())\n"
                                  "for _ in range(int(runs)):\n"
                                  "    t = time.perf_counter()\n"
                                  "    if job == \"save\":\n"
                                  "        with open(out, \"wb\") as o:\n"
                                  "            o.write(json.dumps(doc, separators=(\",\", \":\"), ensure_ascii=False).encode())\n"
                                  "            o.flush(); os.fsync(o.fileno())\n"
                                  "    elif job == \"load\":\n"
                                  "        json.loads(open(snap, \"rb\").read())\n"
                                  "    else:\n"
                                  "        json.loads(open(snap, \"rb\").read())\n"
                                  "        for line in open(journal, \"rb\").read().splitlines():\n"
                                  "            json.loads(line)\n"
                                  "    print(time.perf_counter() - t, flush=True)\n"
                                  "' ") +
                      job + " '" + (strcmp(job, "recover") == 0 ? f.recoverSnapshot : f.snapshot) + "' '" + f.journal +
                      "' '" + scratchDir() + "/python.snap' " + std::to_string(runs);
    std::vector<double> times;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return times;
    // Reading stops at end of output or at anything that is not a number, so a python failure
    // shows as fewer times than runs.
    for (double t; fscanf(p, "%lf", &t) == 1;)
        times.push_back(t);
    pclose(p);
    return times;
}

void pythonJob(benchmark::State &state, const char *job)
{
    const Fixture &f = fixture();
    size_t bytes = strcmp(job, "recover") == 0 ? f.journalBytes : f.snapshotBytes;
    // All runs happen here, before the benchmark loop, in one python process. The count is known
    // in advance because each registration fixes it with Iterations.
    std::vector<double> times = pythonTimes(job, int(state.max_iterations));
    // An exact match is required, since the loop below takes one entry of times per iteration.
    if (times.size() != size_t(state.max_iterations)) {
        state.SkipWithError("python3 did not run");
        return;
    }
    size_t k = 0;
    for (auto _ : state)
        state.SetIterationTime(times[k++]);
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

}  // namespace

// Wall time is used because a save also waits for the disk, which CPU time would miss, and
// python's perf_counter measures wall time too.
BENCHMARK(BM_Save)->Name("ours/save")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pythonJob, save, "save")
    ->Name("python3/save")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Name("ours/load")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pythonJob, load, "load")
    ->Name("python3/load")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover)->Name("ours/recover")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pythonJob, recover, "recover")
    ->Name("python3/recover")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace {

/* The usual table, then ours / python3 for each job ("ours/<job>/..." against
 * "python3/<job>/..."). */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            std::string name = r.benchmark_name();
            // The library appends run options to names, and these differ between the sides. From
            // "ours/save/iterations:5/real_time" side is 4 and job is 9, giving the key "save" and
            // the side "ours". Without a second slash job is npos, and substr takes the rest of
            // the name.
            size_t side = name.find('/'), job = name.find('/', side + 1);
            if (side != std::string::npos && r.counters.count("bytes_per_second"))
                rates_[name.substr(side + 1, job - side - 1)][name.substr(0, side)] =
                    r.counters.at("bytes_per_second");
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\nsession documents, ours / python3 json (bytes per second):\n");
        // The map is ordered, so jobs print as load, recover, save. A job lacking a rate for
        // either side gets no line.
        for (auto &[job, sides] : rates_)
            if (sides.count("ours") && sides.count("python3"))
                printf("  %-10s %6.2f  (%.1f vs %.1f MB/s)\n", job.c_str(), sides["ours"] / sides["python3"],
                       sides["ours"] / 1e6, sides["python3"] / 1e6);
    }

private:
    // Job name, then side ("ours" or "python3"), to bytes per second.
    std::map<std::string, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The fixture is built by the first benchmark that asks for it, and the scratch directory may
    // go only after this returns, since later benchmarks read the same files.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    (void)!system(("rm -rf '" + scratchDir() + "'").c_str());
    return 0;
}
