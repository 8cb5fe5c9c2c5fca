// STREAM frames into the receive ring: the single-frame preflight and commit,
// and the batch that validates every STREAM frame of one packet across its
// streams before committing any. All work is bounded by the frames' bytes:
// the bitmap is walked a word at a time over the frame's own range only.
#include "receive_internal.h"

#include <cstring>
#include <utility>

namespace dasko::receive {

namespace {

constexpr uint64_t kFrameOverhead = 16; // 12-byte STREAM body header and 4-byte frame header

// False when a present byte of [from, to) differs from the frame's byte;
// counts the absent ones.
bool agreesWithRing(const daskoreceive *r, uint64_t offset, const uint8_t *data, uint64_t from, uint64_t to,
                    uint64_t &absent)
{
    const uint8_t *bytes = ring(r);
    return eachPiece(r, from, to, [&](size_t piece, uint64_t at, size_t n) {
        if (!anyPresent(bitmap(r), Words(piece, n))) {
            absent += n;
            return true;
        }
        const uint8_t *src = data + (at - offset);
        return eachWord(bitmap(r), piece, n, [&](size_t pos, size_t take, uint64_t word) {
            if (word == 0) {
                absent += take;
                return true;
            }
            if (word == lowBits(take))
                return std::memcmp(bytes + pos, src + (pos - piece), take) == 0;
            absent += take - size_t(std::popcount(word));
            for (; word; word &= word - 1) {
                size_t k = pos + size_t(std::countr_zero(word));
                if (bytes[k] != src[k - piece])
                    return false;
            }
            return true;
        });
    });
}

// One distinct stream of a batch with its running highest offset and final size.
struct BatchStream {
    const daskoreceive *receive;
    uint64_t highest;
    uint64_t final;
    bool hasFinal;
};

struct Range {
    uint64_t from, to;
};

// Bytes of [from, to) that are absent from the ring and outside every range
// of `covered` (which it sorts).
uint64_t newBytesOutside(const daskoreceive *r, uint64_t from, uint64_t to, Range *covered, size_t count)
{
    for (size_t i = 1; i < count; i++)
        for (size_t j = i; j && covered[j].from < covered[j - 1].from; j--)
            std::swap(covered[j], covered[j - 1]);
    uint64_t fresh = 0, cursor = from;
    for (size_t i = 0; i < count && cursor < to; i++) {
        if (covered[i].from > cursor)
            fresh += countAbsent(r, cursor, covered[i].from < to ? covered[i].from : to);
        if (covered[i].to > cursor)
            cursor = covered[i].to;
    }
    if (cursor < to)
        fresh += countAbsent(r, cursor, to);
    return fresh;
}

daskoresult checkBatch(const daskoreceiveframe *frames, size_t count, uint64_t credit,
                       daskoreceivebatchchange &change)
{
    if (!frames || count == 0 || count > DASKO_FRAMES_MAX)
        return DASKO_ARGUMENT;
    uint64_t budget = 0;
    for (size_t i = 0; i < count; i++) {
        const daskoreceiveframe &f = frames[i];
        daskoreceivechange single;
        daskoresult r = checkFrame(f.Receive, f.Offset, static_cast<const uint8_t *>(f.Data), f.Size, f.Fin, single);
        if (r != DASKO_OK && r != DASKO_DUPLICATE)
            return r;
        budget += f.Size + kFrameOverhead;
        if (budget > DASKO_FRAME_AREA_MAX)
            return DASKO_LIMIT;
    }

    // Every frame is now within its stream's credit (no offset overflows) and
    // the data of all frames together fits one packet.
    BatchStream streams[DASKO_FRAMES_MAX];
    size_t streamCount = 0;
    daskoreceivebatchchange out = {};
    for (size_t i = 0; i < count; i++) {
        const daskoreceiveframe &f = frames[i];
        const daskoreceive *r = f.Receive;
        size_t s = 0;
        while (s < streamCount && streams[s].receive != r)
            s++;
        if (s == streamCount)
            streams[streamCount++] = {r, r->HighestOffset, r->FinalOffset, r->HasFinal};
        BatchStream &st = streams[s];
        uint64_t end = f.Offset + f.Size;
        if (st.hasFinal && end > st.final)
            return DASKO_MALFORMED;
        if (f.Fin) {
            if ((st.hasFinal && end != st.final) || end < st.highest)
                return DASKO_MALFORMED;
            if (!st.hasFinal) {
                st.hasFinal = true;
                st.final = end;
                out.NewFinals++;
            }
        }
        if (end > st.highest)
            st.highest = end;
        if (r->Reset || r->Stopped)
            continue;

        // Earlier frames of the same stream must carry the same bytes where
        // they overlap; what they cover is not new a second time.
        uint64_t from = f.Offset > r->ReadOffset ? f.Offset : r->ReadOffset;
        const uint8_t *data = static_cast<const uint8_t *>(f.Data);
        Range covered[DASKO_FRAMES_MAX];
        size_t coveredCount = 0;
        for (size_t j = 0; j < i && from < end; j++) {
            const daskoreceiveframe &e = frames[j];
            if (e.Receive != r)
                continue;
            uint64_t lo = e.Offset > from ? e.Offset : from, eEnd = e.Offset + e.Size;
            uint64_t hi = eEnd < end ? eEnd : end;
            if (lo >= hi)
                continue;
            if (std::memcmp(data + (lo - f.Offset), static_cast<const uint8_t *>(e.Data) + (lo - e.Offset),
                            size_t(hi - lo)) != 0)
                return DASKO_MALFORMED;
            covered[coveredCount++] = {lo, hi};
        }
        if (from < end)
            out.NewBytes += newBytesOutside(r, from, end, covered, coveredCount);
    }

    uint64_t growth = 0;
    for (size_t s = 0; s < streamCount; s++) {
        uint64_t grown = streams[s].highest - streams[s].receive->HighestOffset;
        if (grown > credit - growth)
            return DASKO_MALFORMED;
        growth += grown;
        if (streams[s].receive->Stopped)
            out.ConsumedDelta += grown;
    }
    out.HighestDelta = growth;
    out.Streams = uint32_t(streamCount);
    change = out;
    return out.NewBytes || out.NewFinals || out.HighestDelta ? DASKO_OK : DASKO_DUPLICATE;
}

} // namespace

daskoresult checkFrame(const daskoreceive *r, uint64_t offset, const uint8_t *data, size_t size, bool fin,
                       daskoreceivechange &change)
{
    if (!r || (!data && size) || size > DASKO_STREAM_CHUNK_MAX)
        return DASKO_ARGUMENT;
    uint64_t end = offset + size;
    if (end < offset || end > r->Limit)
        return DASKO_MALFORMED;
    if (r->HasFinal ? end > r->FinalOffset || (fin && end != r->FinalOffset) : fin && end < r->HighestOffset)
        return DASKO_MALFORMED;
    daskoreceivechange c = {};
    if (r->Reset) {
        change = c;
        return DASKO_DUPLICATE;
    }
    c.NewFinal = fin && !r->HasFinal;
    c.HighestDelta = end > r->HighestOffset ? end - r->HighestOffset : 0;
    if (r->Stopped) {
        c.ConsumedDelta = c.HighestDelta; // released at once: a stopped stream keeps nothing
    } else {
        uint64_t from = offset > r->ReadOffset ? offset : r->ReadOffset; // below it was consumed
        if (from < end && !agreesWithRing(r, offset, data, from, end, c.NewBytes))
            return DASKO_MALFORMED;
    }
    bool changed = c.NewBytes || c.HighestDelta || c.NewFinal;
    change = changed ? c : daskoreceivechange{};
    return changed ? DASKO_OK : DASKO_DUPLICATE;
}

void commitFrame(daskoreceive *r, uint64_t offset, const uint8_t *data, size_t size, bool fin, const uint64_t *fresh)
{
    if (r->Reset)
        return;
    uint64_t end = offset + size;
    if (r->Stopped) {
        if (end > r->HighestOffset)
            r->HighestOffset = r->ReadOffset = end;
    } else {
        uint64_t from = offset > r->ReadOffset ? offset : r->ReadOffset;
        uint64_t *bits = bitmap(r);
        // Present bytes were checked equal, so the whole range is copied.
        uint64_t counted = 0;
        eachPiece(r, from, end, [&](size_t piece, uint64_t at, size_t n) {
            std::memcpy(ring(r) + piece, data + (at - offset), n);
            Words w(piece, n);
            if (!fresh)
                counted += n - (anyPresent(bits, w) ? presentCount(bits, w) : 0);
            setWords(bits, w);
            return true;
        });
        r->BufferedBytes += fresh ? *fresh : counted;
        if (end > r->HighestOffset)
            r->HighestOffset = end;
    }
    if (fin) {
        r->HasFinal = true;
        r->FinalOffset = end;
    }
}

} // namespace dasko::receive

using namespace dasko::receive;

extern "C" {

daskoresult tuzRudpReceiveCheck(const daskoreceive *receive, uint64_t offset, const void *data, size_t size,
                                bool fin, daskoreceivechange *change)
{
    if (!change)
        return DASKO_ARGUMENT;
    return checkFrame(receive, offset, static_cast<const uint8_t *>(data), size, fin, *change);
}

daskoresult tuzRudpReceivePush(daskoreceive *receive, uint64_t offset, const void *data, size_t size, bool fin,
                               daskoreceivechange *change)
{
    if (!change)
        return DASKO_ARGUMENT;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    daskoresult r = checkFrame(receive, offset, bytes, size, fin, *change);
    if (r == DASKO_OK)
        commitFrame(receive, offset, bytes, size, fin, &change->NewBytes);
    return r;
}

daskoresult tuzRudpReceiveCheckBatch(const daskoreceiveframe *frames, size_t count,
                                     uint64_t remainingConnectionCredit, daskoreceivebatchchange *change)
{
    if (!change)
        return DASKO_ARGUMENT;
    return checkBatch(frames, count, remainingConnectionCredit, *change);
}

daskoresult tuzRudpReceivePushBatch(const daskoreceiveframe *frames, size_t count,
                                    uint64_t remainingConnectionCredit, daskoreceivebatchchange *change)
{
    if (!change)
        return DASKO_ARGUMENT;
    daskoresult r = checkBatch(frames, count, remainingConnectionCredit, *change);
    if (r == DASKO_OK)
        for (size_t i = 0; i < count; i++)
            commitFrame(frames[i].Receive, frames[i].Offset, static_cast<const uint8_t *>(frames[i].Data),
                        frames[i].Size, frames[i].Fin, nullptr);
    return r;
}

} // extern "C"
