// A session fresh from a real in-memory handshake, the peer's protector to
// open what it sends, and the input steps that turn acknowledgements and
// received packets into session state, on a virtual clock.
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

    // Bytes arriving on a slot's receiving half, in frame-sized pieces.
    void arrive(uint32_t slot, const Bytes &data)
    {
        daskoreceivechange change;
        for (size_t at = 0; at < data.size(); at += DASKO_STREAM_CHUNK_MAX) {
            size_t n = std::min<size_t>(DASKO_STREAM_CHUNK_MAX, data.size() - at);
            ASSERT_EQ(tuzRudpReceivePush(s->slots[slot].receive, at, data.data() + at, n, false, &change), DASKO_OK);
        }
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

    // The ACK step of input: the ledger's events, an RTT sample, loss
    // detection and the probe timer.
    daskoresult ack(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges, uint32_t delayUs = 0)
    {
        daskoack a{};
        a.DelayUs = delayUs;
        for (auto [first, last] : ranges)
            a.Ranges[a.Count++] = {first, last};
        dasko::session::clock(*s, now);
        if (dasko::session::ackCoversUnsent(*s, a))
            return DASKO_MALFORMED;
        uint32_t count = 0;
        daskoackchange change{};
        daskoresult r = tuzRudpSentAcknowledge(s->sent, &a, now, s->events, s->refCount, &count, &change);
        if (r != DASKO_OK)
            return r;
        if (change.RttSampleValid)
            tuzRudpRttSample(&s->rtt, change.RttSampleUs, change.PeerAckDelayUs);
        r = dasko::session::detectLoss(*s, count);
        dasko::session::armPto(*s, change.NewlyAckedEliciting > 0);
        dasko::session::armProgress(*s);
        return r;
    }

    // An admitted ACK-eliciting packet from the peer: an ACK becomes due.
    void receive(uint64_t number)
    {
        dasko::session::clock(*s, now);
        tuzRudpAckSetRecord(&s->acks, number, now);
        s->elicitingSinceAck++;
        uint64_t due = s->elicitingSinceAck > 1 ? now : now + s->config.Local.MaxAckDelayUs;
        if (due < s->ackDueUs)
            s->ackDueUs = due;
        s->ackPending = true;
        s->lastActivityUs = now;
    }
};

inline uint32_t streamId(const Frame &f) { return (uint32_t)f.field(0, 4); }
inline uint64_t streamOffset(const Frame &f) { return f.field(4, 8); }
inline size_t streamSize(const Frame &f) { return f.body.size() - 12; }

} // namespace dasko_test

#endif
