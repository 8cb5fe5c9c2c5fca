// The RTT estimator. Products are taken in 128 bits, so the smoothing steps
// are exact floors and every sum saturates instead of wrapping.
#include <dasko/congestion.h>

#include <algorithm>

namespace {

__extension__ typedef unsigned __int128 Wide;

uint64_t saturate(Wide v) { return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v; }

bool valid(const daskortt *rtt) { return rtt && rtt->SmoothedUs != 0 && rtt->MaxAckDelayUs <= DASKO_ACK_DELAY_MAX_US; }

} // namespace

extern "C" {

daskoresult tuzRudpRttInit(daskortt *rtt, uint64_t initialRttUs, uint32_t maxAckDelayUs)
{
    if (!rtt || maxAckDelayUs > DASKO_ACK_DELAY_MAX_US)
        return DASKO_ARGUMENT;
    uint64_t initial = initialRttUs ? initialRttUs : DASKO_INITIAL_RTT_US;
    *rtt = daskortt{.LatestUs = 0,
                    .MinimumUs = 0,
                    .SmoothedUs = initial,
                    .VariationUs = initial / 2,
                    .MaxAckDelayUs = maxAckDelayUs,
                    .HasSample = false};
    return DASKO_OK;
}

daskoresult tuzRudpRttSample(daskortt *rtt, uint64_t measuredUs, uint32_t peerAckDelayUs)
{
    if (!valid(rtt))
        return DASKO_ARGUMENT;
    uint64_t c = std::max<uint64_t>(measuredUs, 1);
    rtt->LatestUs = c;
    if (!rtt->HasSample) {
        rtt->MinimumUs = rtt->SmoothedUs = c;
        rtt->VariationUs = measuredUs / 2;
        rtt->HasSample = true;
        return DASKO_OK;
    }
    rtt->MinimumUs = std::min(rtt->MinimumUs, c);
    // The peer's delay only counts while the sample stays at or above the minimum.
    uint64_t delay = std::min<uint64_t>(rtt->MaxAckDelayUs, peerAckDelayUs);
    if (c - rtt->MinimumUs >= delay)
        c -= delay;
    uint64_t smoothed = rtt->SmoothedUs;
    uint64_t deviation = smoothed > c ? smoothed - c : c - smoothed;
    rtt->VariationUs = (uint64_t)(((Wide)3 * rtt->VariationUs + deviation) / 4);
    rtt->SmoothedUs = (uint64_t)(((Wide)7 * smoothed + c) / 8);
    return DASKO_OK;
}

daskoresult tuzRudpRttPto(const daskortt *rtt, uint32_t backoff, uint64_t *intervalUs)
{
    if (!valid(rtt) || !intervalUs)
        return DASKO_ARGUMENT;
    Wide base = (Wide)rtt->SmoothedUs +
                std::max<Wide>((Wide)4 * rtt->VariationUs, DASKO_TIMER_GRANULARITY_US) + rtt->MaxAckDelayUs;
    // A 64-bit step shifted by at most 63 still fits 128 bits.
    *intervalUs = backoff >= 64 ? UINT64_MAX : saturate((Wide)saturate(base) << backoff);
    return DASKO_OK;
}

daskoresult tuzRudpRttLossDelay(const daskortt *rtt, uint64_t *intervalUs)
{
    if (!valid(rtt) || !intervalUs)
        return DASKO_ARGUMENT;
    uint64_t b = std::max(rtt->LatestUs, rtt->SmoothedUs);
    uint64_t delay = saturate((Wide)b + b / 8 + (b % 8 != 0));
    *intervalUs = std::max<uint64_t>(DASKO_TIMER_GRANULARITY_US, delay);
    return DASKO_OK;
}

} // extern "C"
