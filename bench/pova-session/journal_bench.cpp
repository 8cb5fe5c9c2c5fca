// Journal appends against SQLite on the same disk: 10,000 add_message
// records of 1 KiB with APPEND durability against WAL inserts with
// synchronous=NORMAL, and with FLUSH durability against synchronous=FULL
// (one flush per record on both sides). Also the statistics of a
// 10,000-entry session, cached and recomputed.
#include "session_internal.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// BigSession splits this count into turns of two messages, 5,000 turns × 2 = 10,000 entries, so
// the value must stay even for the statistics rows to cover the full number.
constexpr int kRecords = 10000;
const std::string kBody(1024, 'm');

// mkdtemp overwrites the XXXXXX in place, hence the writable tmpl.data(), and returns a pointer
// into tmpl. The return statement copies it into a new string before tmpl goes away.
// JOURNAL_BENCH_DIR moves both the journal and the database, which keeps the comparison on one
// disk.
std::string scratchDir()
{
    const char *base = getenv("JOURNAL_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/journal-bench-XXXXXX";
    return mkdtemp(tmpl.data());
}

void removeDir(const std::string &dir) { (void)!system(("rm -rf '" + dir + "'").c_str()); }

void journalAppends(benchmark::State &state, pova_session_durability durability)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = scratchDir();
        pova_session_config config;
        povaSessionConfigInit(&config);
        config.eJournalDurability = durability;
        pova_error error;
        pova_session *s = povaSessionCreate(&config, &error);
        povaSessionEnableJournal(s, (dir + "/session.journal").c_str(), &error);
        uint64_t turn = povaSessionBeginTurn(s);
        state.ResumeTiming();
        for (int i = 0; i < kRecords; i++)
            if (!povaSessionAddText(s, turn, POVA_ROLE_USER, kBody.c_str(), 0))
                state.SkipWithError("append failed");
        // Destroying the session and deleting its directory stay outside the measured time, in
        // that order, so the session is gone before its journal is removed.
        state.PauseTiming();
        povaSessionDestroy(s);
        removeDir(dir);
        // The timer has to be running again when the pass ends, because the next pass starts with
        // PauseTiming.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void sqliteInserts(benchmark::State &state, const char *synchronous)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = scratchDir();
        sqlite3 *db = nullptr;
        sqlite3_open((dir + "/session.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str(), nullptr, nullptr, nullptr);
        // An INTEGER PRIMARY KEY is the table's rowid itself, so an insert maintains one tree and
        // no separate index.
        sqlite3_exec(db, "CREATE TABLE records(sequence INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO records(sequence, body) VALUES(?, ?)", -1, &insert, nullptr);
        state.ResumeTiming();
        // No BEGIN surrounds the loop, so each insert commits as its own transaction. That is what
        // makes a row comparable to one journal append.
        for (int i = 0; i < kRecords; i++) {
            sqlite3_bind_int64(insert, 1, i + 1);
            // SQLITE_STATIC lets SQLite read kBody without copying it, which is valid because
            // kBody outlives the statement.
            sqlite3_bind_text(insert, 2, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            // A stepped statement must be reset before new values can be bound for the next
            // record.
            sqlite3_reset(insert);
        }
        state.PauseTiming();
        // The statement is finalized first because sqlite3_close refuses to close a connection
        // that still has one.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        removeDir(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_JournalAppend(benchmark::State &state) { journalAppends(state, POVA_SESSION_DURABILITY_APPEND); }
void BM_SqliteWalNormal(benchmark::State &state) { sqliteInserts(state, "NORMAL"); }
void BM_JournalFlush(benchmark::State &state) { journalAppends(state, POVA_SESSION_DURABILITY_FLUSH); }
void BM_SqliteWalFull(benchmark::State &state) { sqliteInserts(state, "FULL"); }

BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteWalNormal)->Unit(benchmark::kMillisecond)->Iterations(3);
// The flushing rows run one pass instead of three, since a pass already waits for a flush per
// record.
BENCHMARK(BM_JournalFlush)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteWalFull)->Unit(benchmark::kMillisecond)->Iterations(1);

struct BigSession {
    pova_session *s;
    BigSession()
    {
        s = povaSessionCreate(nullptr, nullptr);
        for (int i = 0; i < kRecords / 2; i++) {
            uint64_t turn = povaSessionBeginTurn(s);
            povaSessionAddText(s, turn, POVA_ROLE_USER, kBody.c_str(), 0);
            povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, kBody.c_str(), 0);
        }
    }
    ~BigSession() { povaSessionDestroy(s); }
};

void BM_StatsCached(benchmark::State &state)
{
    BigSession big;
    pova_session_stats st;
    for (auto _ : state)
        benchmark::DoNotOptimize(povaSessionGetStats(big.s, &st));
}

void BM_StatsDirty(benchmark::State &state)
{
    BigSession big;
    pova_session_stats st;
    for (auto _ : state) {
        // Set on every pass, so that no pass can be answered from the statistics the previous one
        // left behind.
        big.s->statsDirty = true;
        benchmark::DoNotOptimize(povaSessionGetStats(big.s, &st));
    }
}

BENCHMARK(BM_StatsCached);
BENCHMARK(BM_StatsDirty)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
