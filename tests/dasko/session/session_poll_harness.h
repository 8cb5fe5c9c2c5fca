// A session fresh from a real in-memory handshake and the peer's protector,
// which opens what the session sends and seals what it receives, on a
// virtual clock.
#ifndef NUVO_TESTS_DASKO_SESSION_POLL_HARNESS_H
#define NUVO_TESTS_DASKO_SESSION_POLL_HARNESS_H

#include "crypto_internal.h"
#include "dasko/session/session_harness.h"
#include "poll_internal.h"
#include "sent_internal.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace dasko_test {

struct Frame {
    uint8_t type;
    uint8_t flags;
    Bytes body;
    uint64_t field(size_t at, int width) const
    {
        uint64_t v = 0;
        for (int i = 0; i < width; i++)
            v = v << 8 | body[at + i];
        return v;
    }
};

struct Packet {
    uint64_t number;
    uint32_t epoch;
    size_t size;
    Bytes wire;
    Bytes plain;
    std::vector<Frame> frames;
    const Frame *find(uint8_t type) const
    {
        for (const Frame &f : frames)
            if (f.type == type)
                return &f;
        return nullptr;
    }
    bool eliciting() const
    {
        for (const Frame &f : frames)
            if (f.type != DASKO_FRAME_ACK && f.type != DASKO_FRAME_PADDING && f.type != DASKO_FRAME_KEY_CONFIRM)
                return true;
        return false;
    }
};

struct PollSession {
    daskosession *s = nullptr;
    daskocipher *peer = nullptr;
    Bytes sendKey, peerId; // for the reference peer
    std::vector<Bytes> wire;
    daskoresult answer = DASKO_OK;         // what the send callback returns
    size_t refuseAbove = SIZE_MAX;         // larger datagrams fail for good
    std::function<void()> onSend;          // runs inside the callback
    uint64_t now = 1000000;

    explicit PollSession(const std::function<void(daskosessionconfig &)> &adjust = {})
    {
        Established pair(parameters(), parameters());
        daskocipher *mine = pair.initiator;
        peer = pair.responder;
        pair.initiator = pair.responder = nullptr;
        if (!mine || !peer)
            return;
        sendKey.assign(mine->SendKey, mine->SendKey + DASKO_KEY_SIZE);
        peerId.assign(mine->PeerId, mine->PeerId + DASKO_CONNECTION_ID_SIZE);
        daskosessionconfig c;
        tuzRudpSessionConfigInit(&c);
        c.Local.MaxStreams = 4;
        c.Peer.MaxStreams = 4;
        c.StreamCapacity = 4;
        if (adjust)
            adjust(c);
        EXPECT_EQ(tuzRudpSessionCreate(&c, mine, now, &PollSession::send, this, &s), DASKO_OK);
        if (!s)
            tuzRudpCipherDestroy(mine);
    }
    ~PollSession()
    {
        tuzRudpSessionDestroy(s);
        tuzRudpCipherDestroy(peer);
    }
    PollSession(const PollSession &) = delete;
    PollSession &operator=(const PollSession &) = delete;

    static daskoresult send(const void *packet, size_t size, void *context)
    {
        auto *self = static_cast<PollSession *>(context);
        if (self->onSend)
            self->onSend();
        if (size > self->refuseAbove)
            return DASKO_IO_ERROR; // a carrier that refuses large datagrams outright
        if (self->answer == DASKO_OK)
            self->wire.emplace_back((const uint8_t *)packet, (const uint8_t *)packet + size);
        return self->answer;
    }

    // The pacer admits every packet: no delay between sends.
    void openPacer()
    {
        s->congestion.Window = s->congestion.MaximumWindow;
        s->congestion.PacerNextUs = 0;
        onSend = [this] { s->congestion.PacerNextUs = 0; };
    }

    uint64_t poll(daskoresult expect = DASKO_OK)
    {
        uint64_t due = 0;
        EXPECT_EQ(tuzRudpSessionPoll(s, now, &due), expect);
        return due;
    }

    // Opens and decodes every captured packet with the peer's protector.
    std::vector<Packet> take()
    {
        std::vector<Packet> out;
        for (const Bytes &w : wire) {
            Packet p{};
            daskowirepacket header;
            EXPECT_EQ(tuzRudpPacketDecode(w.data(), w.size(), &header), DASKO_OK);
            p.number = header.Header.PacketNumber;
            p.epoch = header.Header.KeyEpoch;
            p.size = w.size();
            p.wire = w;
            uint8_t plain[DASKO_PACKET_MAX];
            size_t n = 0;
            EXPECT_EQ(tuzRudpCipherOpen(peer, w.data(), w.size(), plain, sizeof plain, &n), DASKO_OK);
            p.plain.assign(plain, plain + n);
            size_t offset = 0;
            daskowireframe f;
            while (tuzRudpFrameNext(plain, n, &offset, &f) == DASKO_OK)
                p.frames.push_back({(uint8_t)f.Type, f.Flags, Bytes(f.Data, f.Data + f.Size)});
            EXPECT_EQ(offset, n) << "undecodable frames";
            out.push_back(std::move(p));
        }
        wire.clear();
        return out;
    }

    daskosessionstate state() const
    {
        daskosessionstate st{};
        EXPECT_EQ(tuzRudpSessionState(s, &st), DASKO_OK);
        return st;
    }

    // Queues bytes on a slot's stream through the stream interface.
    void write(uint32_t slot, size_t size, uint8_t fill = 'a')
    {
        Bytes data(size, fill);
        size_t written = 0;
        ASSERT_EQ(tuzRudpSessionStreamWrite(s, s->slots[slot].id, data.data(), size, &written), DASKO_OK);
        ASSERT_EQ(written, size);
    }

    // Whether the ledger holds a packet with the flag.
    bool flagged(uint64_t number, uint32_t flag) const
    {
        const daskosentwindow *w = s->sent;
        for (uint32_t i = 0; i < w->State.StoredPackets; i++) {
            const auto &r = w->ring()[(w->Head + i) % w->State.TotalCapacity];
            if (r.packetNumber == number)
                return (r.flags & flag) != 0;
        }
        return false;
    }

    // Seals frames with the peer's key and feeds them to the session.
    daskoresult input(const Bytes &frames)
    {
        uint8_t packet[DASKO_PACKET_MAX];
        size_t n = 0;
        EXPECT_EQ(tuzRudpCipherSeal(peer, frames.data(), frames.size(), packet, sizeof packet, &n), DASKO_OK);
        return tuzRudpSessionInput(s, packet, n, now);
    }

    // Bytes arriving on a slot's receiving half, in frame-sized pieces;
    // the result of the first packet that was not admitted, else OK.
    daskoresult arrive(uint32_t slot, const Bytes &data)
    {
        constexpr size_t kPiece = 1000;
        for (size_t at = 0; at < data.size(); at += kPiece) {
            size_t n = std::min(kPiece, data.size() - at);
            Bytes f = {DASKO_FRAME_STREAM, 0, (uint8_t)((12 + n) >> 8), (uint8_t)(12 + n)};
            uint32_t id = s->slots[slot].id;
            for (int i = 3; i >= 0; i--)
                f.push_back((uint8_t)(id >> (8 * i)));
            for (int i = 7; i >= 0; i--)
                f.push_back((uint8_t)((uint64_t)at >> (8 * i)));
            f.insert(f.end(), data.begin() + (long)at, data.begin() + (long)(at + n));
            daskoresult r = input(f);
            if (r != DASKO_OK)
                return r;
        }
        return DASKO_OK;
    }

    // Opens a byte stream; returns its slot.
    uint32_t open(uint8_t priority = 1, uint16_t weight = 1)
    {
        daskostreamconfig c;
        tuzRudpStreamConfigInit(&c);
        c.Priority = priority;
        c.Weight = weight;
        uint32_t id = 0;
        EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_OK);
        return dasko::session::slotOf(*s, id);
    }

    // An ACK from the peer for the given ranges, through input.
    daskoresult ack(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges, uint32_t delayUs = 0)
    {
        daskoackset set;
        tuzRudpAckSetInit(&set);
        for (auto [first, last] : ranges)
            for (uint64_t n = first; n <= last; n++)
                tuzRudpAckSetRecord(&set, n, now - delayUs);
        uint8_t frame[DASKO_PACKET_MAX];
        size_t n = 0;
        EXPECT_EQ(tuzRudpAckSetEncode(&set, now, frame, sizeof frame, &n), DASKO_OK);
        return input(Bytes(frame, frame + n));
    }

    // True when an ACK for the ranges would be refused: it covers a packet
    // number this side never sent.
    bool refusesAck(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) const
    {
        daskoack a{};
        for (auto [first, last] : ranges)
            a.Ranges[a.Count++] = {first, last};
        return dasko::session::ackCoversUnsent(*s, a);
    }

    // An ACK-eliciting packet (a PING) from the peer under the given number;
    // numbers the peer skips are spent unseen.
    void receive(uint64_t number)
    {
        daskocipherstate cs;
        tuzRudpCipherState(peer, &cs);
        ASSERT_LE(cs.NextPacketNumber, number) << "the peer already used that number";
        const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
        uint8_t packet[DASKO_PACKET_MAX];
        size_t n = 0;
        for (uint64_t skip = cs.NextPacketNumber; skip < number; skip++)
            tuzRudpCipherSeal(peer, ping, sizeof ping, packet, sizeof packet, &n);
        ASSERT_EQ(input(Bytes(ping, ping + 4)), DASKO_OK);
    }
};

inline uint32_t streamId(const Frame &f) { return (uint32_t)f.field(0, 4); }
inline uint64_t streamOffset(const Frame &f) { return f.field(4, 8); }
inline size_t streamSize(const Frame &f) { return f.body.size() - 12; }

} // namespace dasko_test

#endif
