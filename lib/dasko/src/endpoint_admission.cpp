// Handshake admission by rate: a global budget per clock second and a fixed
// table of 64 per-address budgets, spent before the packet type is looked
// at, so a flood from many addresses costs no allocation and no key work.
#include "endpoint_internal.h"

#include <cstring>

namespace dasko::endpoint {

namespace {

bool sameAddress(const daskoaddress &a, const daskoaddress &b)
{
    return a.Family == b.Family && a.Zone == b.Zone && memcmp(a.Address, b.Address, sizeof a.Address) == 0;
}

} // namespace

bool daskoEndpointRateAdmit(daskoendpoint *e, const daskoaddress &source, uint64_t second)
{
    if (e->GlobalSecond != second) {
        e->GlobalSecond = second;
        e->GlobalCount = 0;
    }
    if (e->GlobalCount >= e->Config.HandshakesPerSecond) {
        e->Info.RateDropped++;
        return false;
    }
    Bucket *bucket = nullptr;
    for (Bucket &b : e->Buckets)
        if (b.InUse && sameAddress(b.Address, source)) {
            bucket = &b;
            break;
        }
    if (!bucket) {
        for (Bucket &b : e->Buckets)
            if (!b.InUse || b.Second < second)
                bucket = &b;
        if (!bucket) {
            e->Info.RateDropped++;
            return false;
        }
        memset(bucket, 0, sizeof *bucket);
        bucket->Address = source;
        bucket->Address.Port = 0;
        bucket->InUse = true;
        bucket->Second = second;
    }
    if (bucket->Second != second) {
        bucket->Second = second;
        bucket->Count = 0;
    }
    if (bucket->Count >= e->Config.AddressHandshakesPerSecond) {
        e->Info.RateDropped++;
        return false;
    }
    bucket->Count++;
    e->GlobalCount++;
    return true;
}

} // namespace dasko::endpoint
