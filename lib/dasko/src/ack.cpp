// The receive history (newest 32 ranges) and the ACK frame it produces.
#include <dasko/ack.h>

#include "wire_internal.h"

#include <cstring>

using namespace dasko::wire;

namespace {

constexpr size_t kMaxRanges = DASKO_ACK_RANGES_MAX;

bool holds(const daskoackset &set, uint64_t number)
{
    for (uint16_t i = 0; i < set.Count; i++)
        if (set.Ranges[i].First <= number && number <= set.Ranges[i].Last)
            return true;
    return false;
}

} // namespace

extern "C" {

daskoresult tuzRudpAckSetInit(daskoackset *set)
{
    if (!set)
        return DASKO_ARGUMENT;
    std::memset(set, 0, sizeof *set);
    return DASKO_OK;
}

bool tuzRudpAckSetContains(const daskoackset *set, uint64_t packetNumber)
{
    return set && packetNumber && set->Count <= kMaxRanges && holds(*set, packetNumber);
}

daskoresult tuzRudpAckSetRecord(daskoackset *set, uint64_t packetNumber, uint64_t nowUs)
{
    if (!set || packetNumber == 0 || set->Count > kMaxRanges || (set->Count && nowUs < set->LargestAtUs))
        return DASKO_ARGUMENT;
    if (holds(*set, packetNumber))
        return DASKO_DUPLICATE;
    // Insert [pn, pn] in descending order, then fold adjacent ranges in one pass.
    daskoackrange merged[kMaxRanges + 1];
    size_t count = 0;
    bool inserted = false;
    auto push = [&](daskoackrange r) {
        if (count && merged[count - 1].First - r.Last == 1)
            merged[count - 1].First = r.First;
        else
            merged[count++] = r;
    };
    for (uint16_t i = 0; i < set->Count; i++) {
        if (!inserted && set->Ranges[i].Last <= packetNumber) {
            push({packetNumber, packetNumber});
            inserted = true;
        }
        push(set->Ranges[i]);
    }
    if (!inserted)
        push({packetNumber, packetNumber});
    if (count > kMaxRanges) {
        if (packetNumber < merged[kMaxRanges - 1].First)
            return DASKO_TOO_OLD;
        count = kMaxRanges;
    }
    if (set->Count == 0 || packetNumber > set->Ranges[0].Last)
        set->LargestAtUs = nowUs;
    std::memset(set->Ranges, 0, sizeof set->Ranges);
    std::memcpy(set->Ranges, merged, count * sizeof merged[0]);
    set->Count = (uint16_t)count;
    return DASKO_OK;
}

daskoresult tuzRudpAckSetEncode(const daskoackset *set, uint64_t nowUs, void *output, size_t capacity,
                                size_t *written)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!set || !output || set->Count > kMaxRanges)
        return DASKO_ARGUMENT;
    if (set->Count == 0)
        return DASKO_DONE;
    if (nowUs < set->LargestAtUs)
        return DASKO_ARGUMENT;
    uint64_t delay = nowUs - set->LargestAtUs;
    uint8_t body[8 + 16 * kMaxRanges];
    storeBe<4>(body, delay > UINT32_MAX ? UINT32_MAX : delay);
    storeBe<2>(body + 4, set->Count);
    storeBe<2>(body + 6, 0);
    for (uint16_t i = 0; i < set->Count; i++) {
        storeBe<8>(body + 8 + 16 * i, set->Ranges[i].First);
        storeBe<8>(body + 16 + 16 * i, set->Ranges[i].Last);
    }
    return tuzRudpFrameAppend(output, capacity, written, DASKO_FRAME_ACK, 0, body, 8 + 16 * (size_t)set->Count);
}

daskoresult tuzRudpAckDecode(const void *frame, size_t size, daskoack *ack)
{
    if (!ack)
        return DASKO_ARGUMENT;
    size_t offset = 0;
    daskowireframe f;
    daskoresult r = tuzRudpFrameNext(frame, size, &offset, &f);
    if (r == DASKO_DONE)
        return DASKO_MALFORMED;
    if (r != DASKO_OK)
        return r;
    if (f.Type != DASKO_FRAME_ACK || offset != size)
        return DASKO_MALFORMED;
    daskoack out = {};
    out.DelayUs = be32(f.Data);
    out.Count = be16(f.Data + 4);
    for (uint16_t i = 0; i < out.Count; i++) {
        out.Ranges[i].First = be64(f.Data + 8 + 16 * i);
        out.Ranges[i].Last = be64(f.Data + 16 + 16 * i);
    }
    *ack = out;
    return DASKO_OK;
}

} // extern "C"
