// Poll producing packets for 64 MiB of stream-1 data into a send callback
// that copies each datagram into a ring, with the window and the pacer held
// wide open and every packet acknowledged in batches, against sealing the
// same number of full packets directly with a protector into the same ring.
// The ratio of the two byte rates is the cost of packet assembly; with
// othersTimed 0 the application's writes and the acknowledgements standing
// in for input are left out of the measured time, so Poll alone counts.
#include "poll_internal.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kTotal = 64ull << 20;
constexpr size_t kRingSlots = 64;

struct Ring {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kRingSlots * DASKO_PACKET_MAX);
    size_t next = 0;
    uint64_t packets = 0;
    void put(const void *packet, size_t size)
    {
        std::memcpy(bytes.data() + next * DASKO_PACKET_MAX, packet, size);
        next = (next + 1) % kRingSlots;
        packets++;
    }
};

// A protector in the state a handshake proof leaves: packet 1 used both ways.
daskocipher *freshCipher()
{
    uint8_t a[32], b[32], idA[16], idB[16];
    std::memset(a, 0x3C, sizeof a);
    std::memset(b, 0xC3, sizeof b);
    std::memset(idA, 0x11, sizeof idA);
    std::memset(idB, 0x22, sizeof idB);
    daskocipher *mine = nullptr, *peer = nullptr;
    if (tuzRudpCipherCreate(a, b, idA, idB, 0, &mine) != DASKO_OK ||
        tuzRudpCipherCreate(b, a, idB, idA, 0, &peer) != DASKO_OK)
        return nullptr;
    const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
    uint8_t packet[DASKO_PACKET_MAX], plain[DASKO_PACKET_MAX];
    size_t n = 0, m = 0;
    tuzRudpCipherSeal(peer, ping, sizeof ping, packet, sizeof packet, &n);
    tuzRudpCipherOpen(mine, packet, n, plain, sizeof plain, &m);
    tuzRudpCipherSeal(mine, ping, sizeof ping, packet, sizeof packet, &n);
    tuzRudpCipherDestroy(peer);
    return mine;
}

struct Context {
    Ring ring;
    daskosession *session = nullptr;
};

daskoresult copyOut(const void *packet, size_t size, void *context)
{
    auto *c = static_cast<Context *>(context);
    c->ring.put(packet, size);
    c->session->congestion.PacerNextUs = 0; // the pacer held wide open
    return DASKO_OK;
}

// Acknowledges everything the ledger holds, as input would.
void acknowledgeAll(daskosession &s, uint64_t nowUs)
{
    daskosentstate st;
    tuzRudpSentState(s.sent, &st);
    if (st.PendingPackets == 0)
        return;
    daskoack ack{};
    ack.Count = 1;
    ack.Ranges[0] = {s.history.highestPopped + 1, st.LargestSent};
    uint32_t count = 0;
    daskoackchange change{};
    if (tuzRudpSentAcknowledge(s.sent, &ack, nowUs, s.events, s.refCount, &count, &change) != DASKO_OK)
        return;
    dasko::session::detectLoss(s, count);
    dasko::session::armPto(s, change.NewlyAckedEliciting > 0);
}

void sessionPoll(benchmark::State &state)
{
    const bool othersTimed = state.range(0) != 0;
    daskosessionconfig config;
    tuzRudpSessionConfigInit(&config);
    config.TransmitCapacity = DASKO_TRANSMIT_CAPACITY_MAX;
    config.Peer.StreamCredit = 1048576;
    config.Peer.ConnectionCredit = 67108864;
    config.MaximumWindow = 67108864;
    config.PacketCapacity = DASKO_SESSION_PACKETS_MAX;
    config.InitialRttUs = 1000;
    std::vector<uint8_t> data(DASKO_TRANSMIT_CAPACITY_MAX, 0x5A);
    uint64_t bytes = 0, packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Context context;
        daskocipher *cipher = freshCipher();
        uint64_t now = 1000000;
        if (!cipher || tuzRudpSessionCreate(&config, cipher, now, copyOut, &context, &context.session) != DASKO_OK) {
            tuzRudpCipherDestroy(cipher);
            state.SkipWithError("create failed");
            break;
        }
        daskosession &s = *context.session;
        s.congestion.Window = s.congestion.MaximumWindow;
        uint64_t queued = 0;
        state.ResumeTiming();
        while (true) {
            daskotransmitstate ts;
            tuzRudpTransmitState(s.slots[0].transmit, &ts);
            size_t room = ts.Capacity - (size_t)(ts.QueuedEnd - ts.BaseOffset);
            if (queued < kTotal && (room >= ts.Capacity / 2 || ts.QueuedEnd == ts.HighestSent)) {
                size_t written = 0;
                room = room < kTotal - queued ? room : (size_t)(kTotal - queued);
                if (!othersTimed)
                    state.PauseTiming();
                if (room && tuzRudpSessionWrite(&s, data.data(), room, &written) == DASKO_OK)
                    queued += written;
                if (!othersTimed)
                    state.ResumeTiming();
            } else if (queued == kTotal && ts.BaseOffset == kTotal) {
                break;
            }
            // The peer grants stream credit as fast as data leaves.
            tuzRudpTransmitSetLimit(s.slots[0].transmit, ts.HighestSent + 1048576);
            uint64_t due = 0;
            now++;
            if (tuzRudpSessionPoll(&s, now, &due) != DASKO_OK) {
                state.SkipWithError("poll failed");
                break;
            }
            daskosentstate st;
            tuzRudpSentState(s.sent, &st);
            if (st.PendingPackets >= 128 || queued >= kTotal) {
                if (!othersTimed)
                    state.PauseTiming();
                acknowledgeAll(s, now);
                if (!othersTimed)
                    state.ResumeTiming();
            }
        }
        state.PauseTiming();
        bytes += kTotal;
        packets += context.ring.packets;
        tuzRudpSessionDestroy(context.session);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["packets"] = benchmark::Counter((double)packets, benchmark::Counter::kAvgIterations);
}

void directSeal(benchmark::State &state)
{
    // As many full packets as Poll needs for 64 MiB.
    const uint64_t count = (kTotal + DASKO_STREAM_CHUNK_MAX - 9) / (DASKO_STREAM_CHUNK_MAX - 8);
    // What a full stream packet carries: STREAM with 1112 bytes, KEY_CONFIRM.
    std::vector<uint8_t> plain(DASKO_FRAME_AREA_MAX, 0x5A);
    const uint8_t stream[16] = {DASKO_FRAME_STREAM, 0, (12 + 1112) >> 8, (12 + 1112) & 0xFF, 0, 0, 0, 1};
    const uint8_t confirm[8] = {DASKO_FRAME_KEY_CONFIRM, 0, 0, 4, 0, 0, 0, 1};
    std::memcpy(plain.data(), stream, sizeof stream);
    std::memcpy(plain.data() + plain.size() - sizeof confirm, confirm, sizeof confirm);
    uint8_t packet[DASKO_PACKET_MAX];
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Ring ring;
        daskocipher *cipher = freshCipher();
        state.ResumeTiming();
        for (uint64_t i = 0; i < count; i++) {
            size_t n = 0;
            if (tuzRudpCipherSeal(cipher, plain.data(), plain.size(), packet, sizeof packet, &n) != DASKO_OK) {
                state.SkipWithError("seal failed");
                break;
            }
            ring.put(packet, n);
        }
        state.PauseTiming();
        tuzRudpCipherDestroy(cipher);
        bytes += kTotal;
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)bytes);
}

BENCHMARK(sessionPoll)->ArgName("othersTimed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(directSeal)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
