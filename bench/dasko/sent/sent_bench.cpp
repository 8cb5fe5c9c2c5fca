// The sent-packet ledger at its largest (4,096 + 32 records): one ACK of 32
// ranges and a loss pass with nothing due, against a naive linear scan of the
// same records doing the same checks.
#include <dasko/dasko.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint32_t kRecords = DASKO_SENT_CAPACITY_MAX + DASKO_SENT_PROBE_RESERVE;

// Ranges of four packets, 100 apart, highest first; packet 1 stays pending so
// nothing is popped and every pass sees the full ledger.
daskoack ackOf32()
{
    daskoack ack{};
    ack.Count = 32;
    for (uint16_t i = 0; i < 32; i++) {
        uint64_t last = kRecords - 100ull * i;
        ack.Ranges[i] = {last - 3, last};
    }
    return ack;
}

daskosentwindow *fullLedger()
{
    daskosentwindow *w = nullptr;
    tuzRudpSentCreate(DASKO_SENT_CAPACITY_MAX, &w);
    for (uint64_t pn = 1; pn <= kRecords; pn++) {
        uint32_t flags = pn > DASKO_SENT_CAPACITY_MAX ? DASKO_SENT_ACK_ELICITING | DASKO_SENT_PROBE
                                                      : DASKO_SENT_ACK_ELICITING;
        tuzRudpSentRecord(w, pn, pn, 1200, flags, pn);
    }
    return w;
}

struct NaiveRecord {
    uint64_t packetNumber, sentAtUs;
    uint32_t bytes, flags, kind;
};

std::vector<NaiveRecord> naiveRecords()
{
    std::vector<NaiveRecord> records;
    for (uint64_t pn = 1; pn <= kRecords; pn++)
        records.push_back({pn, pn, 1200, DASKO_SENT_ACK_ELICITING, 0});
    return records;
}

void ledgerAcknowledge(benchmark::State &state)
{
    daskosentwindow *w = fullLedger();
    daskoack ack = ackOf32();
    std::vector<daskosentevent> events(kRecords);
    for (auto _ : state) {
        uint32_t count = 0;
        daskoackchange change;
        if (tuzRudpSentAcknowledge(w, &ack, kRecords, events.data(), kRecords, &count, &change) != DASKO_OK) {
            state.SkipWithError("acknowledge failed");
            break;
        }
        benchmark::DoNotOptimize(change);
    }
    tuzRudpSentDestroy(w);
}

// Every range scans the whole record list: its gap check and its matches.
void naiveAcknowledge(benchmark::State &state)
{
    std::vector<NaiveRecord> records = naiveRecords();
    daskoack ack = ackOf32();
    std::vector<daskosentevent> events(kRecords);
    for (auto _ : state) {
        uint32_t n = 0;
        bool malformed = false;
        for (uint16_t i = 0; i < ack.Count; i++) {
            const daskoackrange &r = ack.Ranges[i];
            uint64_t stored = 0;
            for (const NaiveRecord &rec : records)
                stored += rec.packetNumber >= r.First && rec.packetNumber <= r.Last;
            malformed |= stored != r.Last - r.First + 1;
            for (NaiveRecord &rec : records)
                if (rec.packetNumber >= r.First && rec.packetNumber <= r.Last && rec.kind == 0) {
                    rec.kind = 1;
                    events[n++] = {rec.packetNumber, 0, rec.sentAtUs, rec.bytes, rec.flags, 1, 0};
                }
        }
        benchmark::DoNotOptimize(malformed);
        benchmark::DoNotOptimize(n);
    }
}

// A loss pass in steady state: the oldest 2,000 packets were acknowledged
// and the ring refilled, so 4,128 packets are outstanding above the largest
// acknowledged number and none is due.
constexpr uint64_t kAcked = 2000, kNewest = kAcked + kRecords;

void ledgerDetectLoss(benchmark::State &state)
{
    daskosentwindow *w = nullptr;
    tuzRudpSentCreate(DASKO_SENT_CAPACITY_MAX, &w);
    std::vector<daskosentevent> events(kRecords);
    daskoack ack{};
    ack.Count = 1;
    ack.Ranges[0] = {1, kAcked};
    uint32_t count = 0;
    daskoackchange change;
    for (uint64_t pn = 1; pn <= kNewest; pn++) {
        uint32_t flags = pn > kAcked + DASKO_SENT_CAPACITY_MAX ? DASKO_SENT_ACK_ELICITING | DASKO_SENT_PROBE
                                                               : DASKO_SENT_ACK_ELICITING;
        tuzRudpSentRecord(w, pn, pn, 1200, flags, pn);
        if (pn == kAcked)
            tuzRudpSentAcknowledge(w, &ack, pn, events.data(), kRecords, &count, &change);
    }
    daskosentstate st;
    tuzRudpSentState(w, &st);
    if (st.StoredPackets != kRecords || st.LargestAcked != kAcked)
        state.SkipWithError("ledger not full");
    for (auto _ : state) {
        if (tuzRudpSentDetectLoss(w, 100000, 100000, kNewest, events.data(), kRecords, &count) != DASKO_DONE) {
            state.SkipWithError("unexpected loss");
            break;
        }
    }
    tuzRudpSentDestroy(w);
}

// The same pass checking every record.
void naiveDetectLoss(benchmark::State &state)
{
    std::vector<NaiveRecord> records;
    for (uint64_t pn = kAcked + 1; pn <= kNewest; pn++)
        records.push_back({pn, pn, 1200, DASKO_SENT_ACK_ELICITING, 0});
    uint64_t largestAcked = kAcked, now = kNewest, delay = 100000, ackOnlyAge = 100000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(largestAcked);
        benchmark::DoNotOptimize(records.data());
        uint32_t due = 0;
        for (const NaiveRecord &r : records) {
            if (r.kind != 0)
                continue;
            if (r.flags & (DASKO_SENT_ACK_ELICITING | DASKO_SENT_PADDING))
                due += r.packetNumber < largestAcked &&
                       (largestAcked - r.packetNumber >= 3 || now - r.sentAtUs >= delay);
            else
                due += now - r.sentAtUs >= ackOnlyAge;
        }
        benchmark::DoNotOptimize(due);
    }
}

BENCHMARK(ledgerAcknowledge);
BENCHMARK(naiveAcknowledge);
BENCHMARK(ledgerDetectLoss);
BENCHMARK(naiveDetectLoss);

} // namespace

BENCHMARK_MAIN();
