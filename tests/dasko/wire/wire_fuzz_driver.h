// One fuzz input through the reliable-UDP decoders, the protector's Open with
// a known key and the handshake's Read. The first byte picks the decoder. What must hold for any
// bytes: a refusal leaves every output (and the protector) untouched, and
// whatever decodes encodes back to the same bytes. Shared by the libFuzzer
// target and the corpus test, which defines DASKO_FUZZ_FAIL first.
#ifndef DASKO_TESTS_WIRE_FUZZ_DRIVER_H
#define DASKO_TESTS_WIRE_FUZZ_DRIVER_H

#include <dasko/dasko.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#ifndef DASKO_FUZZ_FAIL
// Aborting ends the process at the first broken promise. A file that defines its own version may
// return from it, so the code after a failed check can still run.
#define DASKO_FUZZ_FAIL(what) abort()
#endif
// The do-while makes each use a single statement, which lets it stand unbraced between an if and
// its else, as in frames().
#define DASKO_FUZZ_CHECK(cond)      \
    do {                            \
        if (!(cond))                \
            DASKO_FUZZ_FAIL(#cond); \
    } while (0)

namespace daskofuzz {

// The receiving side's keys and id; the corpus seals with the sender's.
inline const uint8_t kSendKey[32] = {0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E,
                                     0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E,
                                     0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E};
inline const uint8_t kReceiveKey[32] = {0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B,
                                        0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B,
                                        0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B, 0x4B};
// Both ids, like both keys, are constants because a saved sealed input opens only under the values
// it was sealed with.
inline const uint8_t kLocalId[16] = {0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D,
                                     0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D, 0x1D};
inline const uint8_t kPeerId[16] = {0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D,
                                    0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D};

// Fills a record with a known byte so that a decoder's partial write shows up. The fill and the
// comparison cover raw bytes, padding included, so T must be a plain record without constructors
// or owned memory.
template <class T>
struct Sentinel {
    T value;
    Sentinel() { std::memset(&value, 0xA5, sizeof value); }
    bool untouched() const
    {
        T fresh;
        std::memset(&fresh, 0xA5, sizeof fresh);
        return std::memcmp(&fresh, &value, sizeof value) == 0;
    }
};

inline void packet(const uint8_t *data, size_t size)
{
    Sentinel<daskowirepacket> p;
    if (tuzRudpPacketDecode(data, size, &p.value) != DASKO_OK) {
        DASKO_FUZZ_CHECK(p.untouched());
        return;
    }
    // Exactly as large as the input, so an encoding that came out longer would be refused for lack
    // of room.
    std::vector<uint8_t> again(size);
    size_t written = 0;
    DASKO_FUZZ_CHECK(tuzRudpPacketEncode(again.data(), again.size(), &written, &p.value.Header, p.value.Payload,
                                         p.value.Header.PayloadSize) == DASKO_OK);
    DASKO_FUZZ_CHECK(written == size && std::memcmp(again.data(), data, size) == 0);
}

inline void frames(const uint8_t *data, size_t size)
{
    size_t offset = 0, frames = 0, count = 0;
    daskoresult r;
    for (;;) {
        size_t before = offset;
        // A new filled record for each round; reusing one would leave the previous frame's fields
        // in it and make the untouched check fail at the end of the walk.
        Sentinel<daskowireframe> f;
        r = tuzRudpFrameNext(data, size, &offset, &f.value);
        if (r != DASKO_OK) {
            DASKO_FUZZ_CHECK(offset == before && f.untouched());
            break;
        }
        frames++;
        uint8_t out[DASKO_FRAME_AREA_MAX];
        size_t written = 0;
        DASKO_FUZZ_CHECK(tuzRudpFrameAppend(out, sizeof out, &written, f.value.Type, f.value.Flags, f.value.Data,
                                            f.value.Size) == DASKO_OK);
        // The offset must have advanced by exactly the encoded size of this frame, header
        // included.
        DASKO_FUZZ_CHECK(written == offset - before && std::memcmp(out, data + before, written) == 0);
    }
    // Validate must agree with the walk above: it accepts only when the walk reached the end after
    // 1 to DASKO_FRAMES_MAX frames. An empty payload ends the walk with DASKO_DONE and zero
    // frames, and must still be refused here.
    daskoresult v = tuzRudpFramesValidate(data, size, &count);
    if (r == DASKO_DONE && frames >= 1 && frames <= DASKO_FRAMES_MAX)
        DASKO_FUZZ_CHECK(v == DASKO_OK && count == frames);
    else
        DASKO_FUZZ_CHECK(v != DASKO_OK);
}

inline void ack(const uint8_t *data, size_t size)
{
    Sentinel<daskoack> a;
    if (tuzRudpAckDecode(data, size, &a.value) != DASKO_OK) {
        DASKO_FUZZ_CHECK(a.untouched());
        return;
    }
    // Checked first because the loops below index Ranges by Count.
    DASKO_FUZZ_CHECK(a.value.Count >= 1 && a.value.Count <= DASKO_ACK_RANGES_MAX);
    // Recording every acknowledged number (in small ranges) rebuilds the ranges.
    daskoackset set;
    tuzRudpAckSetInit(&set);
    bool small = true;
    // A range may span almost 2^64 numbers, so only those of at most 64 are replayed one by one.
    // With 32 ranges that caps the work at 2048 records.
    for (uint16_t i = 0; i < a.value.Count; i++)
        small &= a.value.Ranges[i].Last - a.value.Ranges[i].First < 64;
    if (!small)
        return;
    // The ranges are stored highest first, so walking them backwards records the numbers in rising
    // order. The time is 0 throughout, which never counts as running backwards.
    for (int i = a.value.Count - 1; i >= 0; i--)
        for (uint64_t pn = a.value.Ranges[i].First;; pn++) {
            DASKO_FUZZ_CHECK(tuzRudpAckSetRecord(&set, pn, 0) == DASKO_OK);
            // The end test sits after the record, not in the loop header: if Last were the largest
            // 64-bit value, pn <= Last would hold forever and pn would wrap to 0.
            if (pn == a.value.Ranges[i].Last)
                break;
        }
    DASKO_FUZZ_CHECK(set.Count == a.value.Count);
    // Compares the whole array, not just Count entries, so the unused slots of both records must
    // match as well.
    DASKO_FUZZ_CHECK(std::memcmp(set.Ranges, a.value.Ranges, sizeof set.Ranges) == 0);
}

inline void parameters(const uint8_t *data, size_t size)
{
    Sentinel<daskoparameters> p;
    if (tuzRudpParametersDecode(data, size, &p.value) != DASKO_OK) {
        DASKO_FUZZ_CHECK(p.untouched());
        return;
    }
    uint8_t again[32];
    DASKO_FUZZ_CHECK(tuzRudpParametersEncode(&p.value, again, sizeof again) == DASKO_OK);
    // Reading 32 bytes is in bounds because the decoder accepts no other size.
    DASKO_FUZZ_CHECK(std::memcmp(again, data, 32) == 0);
}

// Compares named fields, so padding cannot cause a false difference. A field added to the state is
// not checked until it is added here.
inline bool sameState(const daskocipherstate &a, const daskocipherstate &b)
{
    return a.SendEpoch == b.SendEpoch && a.ReceiveEpoch == b.ReceiveEpoch &&
           a.PreviousReceiveEpoch == b.PreviousReceiveEpoch && a.NextPacketNumber == b.NextPacketNumber &&
           a.PacketsInSendEpoch == b.PacketsInSendEpoch && a.LargestReceivedPacket == b.LargestReceivedPacket &&
           a.SendKeyPending == b.SendKeyPending;
}

// Open and Inspect agree; a refusal writes nothing and commits nothing.
inline void open(const uint8_t *data, size_t size)
{
    // Each input gets its own cipher, so no packet number or epoch carries over from an earlier
    // input.
    daskocipher *c = nullptr;
    if (tuzRudpCipherCreate(kSendKey, kReceiveKey, kLocalId, kPeerId, 0, &c) != DASKO_OK)
        return;
    daskocipherstate before, after;
    tuzRudpCipherState(c, &before);
    std::vector<uint8_t> out(1200, 0xA5), inspected(1200);
    size_t written = 7, seen = 7;
    // Inspect must run before Open. An accepted Open records the packet, and the two results are
    // comparable only when both calls start from the same state.
    daskoresult i = tuzRudpCipherInspect(c, data, size, inspected.data(), inspected.size(), &seen);
    // Holds for accepted packets too: Inspect may decrypt, but it never advances the state.
    DASKO_FUZZ_CHECK(tuzRudpCipherState(c, &after) == DASKO_OK && sameState(before, after));
    daskoresult r = tuzRudpCipherOpen(c, data, size, out.data(), out.size(), &written);
    tuzRudpCipherState(c, &after);
    DASKO_FUZZ_CHECK(i == r && seen == written);
    if (r != DASKO_OK) {
        // Both sizes start at 7, so a refusal that forgot to reset them would pass the equality
        // check above but fail here.
        DASKO_FUZZ_CHECK(written == 0 && out == std::vector<uint8_t>(1200, 0xA5));
        DASKO_FUZZ_CHECK(sameState(before, after));
    } else {
        size_t count;
        DASKO_FUZZ_CHECK(tuzRudpFramesValidate(out.data(), written, &count) == DASKO_OK);
        DASKO_FUZZ_CHECK(std::memcmp(out.data(), inspected.data(), written) == 0);
        // The same datagram a second time must be caught as a replay. This stays last because the
        // call may change written.
        DASKO_FUZZ_CHECK(tuzRudpCipherOpen(c, data, size, out.data(), out.size(), &written) == DASKO_DUPLICATE);
    }
    tuzRudpCipherDestroy(c);
}

inline bool trustAll(const uint8_t *, void *) { return true; }

// A responder reads the bytes as message 1, an initiator as message 2: a
// refusal leaves the handshake where it was.
inline void noise(const uint8_t *data, size_t size)
{
    static const uint8_t kStatic[32] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                        0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                        0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    uint8_t pin[32];
    daskonoiseconfig responder = {DASKO_RESPONDER, kStatic, nullptr, nullptr, 0, trustAll, nullptr};
    // The configuration holds only a pointer to pin, so filling pin on the next line is early
    // enough: nothing reads it before the create call in the loop.
    daskonoiseconfig initiator = {DASKO_INITIATOR, kStatic, pin, nullptr, 0, nullptr, nullptr};
    std::memcpy(pin, kStatic, sizeof pin); // any 32 bytes serve as the peer's key
    for (const daskonoiseconfig *config : {&responder, &initiator}) {
        daskonoise *n = nullptr;
        if (tuzRudpNoiseCreate(config, &n) != DASKO_OK)
            continue;
        // An initiator can read message 2 only after writing message 1. This happens before the
        // first snapshot, so the write does not count as a change made by Read.
        if (config == &initiator) {
            uint8_t m1[DASKO_NOISE_MESSAGE_MAX];
            size_t written;
            DASKO_FUZZ_CHECK(tuzRudpNoiseWrite(n, nullptr, 0, m1, sizeof m1, &written) == DASKO_OK);
        }
        daskonoiseinfo before, after;
        tuzRudpNoiseInfo(n, &before);
        daskoresult r = tuzRudpNoiseRead(n, data, size);
        tuzRudpNoiseInfo(n, &after);
        if (r != DASKO_OK)
            DASKO_FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0);
        else
            DASKO_FUZZ_CHECK(after.PeerVerified && after.MessageIndex == before.MessageIndex + 1);
        tuzRudpNoiseDestroy(n);
    }
}

inline void run(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    // Every byte value maps to a decoder, for example 6 to packet and 255 to parameters. Changing
    // the divisor or the order of the cases sends saved corpus inputs to other decoders.
    switch (data[0] % 6) {
    // The selector byte is not passed on, so a one-byte input tests its decoder with size 0.
    case 0: packet(data + 1, size - 1); break;
    case 1: frames(data + 1, size - 1); break;
    case 2: ack(data + 1, size - 1); break;
    case 3: parameters(data + 1, size - 1); break;
    case 4: open(data + 1, size - 1); break;
    default: noise(data + 1, size - 1); break;
    }
}

} // namespace daskofuzz

#endif
