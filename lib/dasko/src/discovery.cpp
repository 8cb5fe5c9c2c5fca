// The discovery object: one Binding request repeated on a fixed schedule
// until a matching response, an error, the 8 s grace after the last attempt
// or the absolute deadline ends it. Every call starts with the clock step,
// so deadlines win over whatever the call was about to do. The endpoint
// drives it from its auxiliary turn and its receive dispatch.
#include "crypto_internal.h"
#include "session_internal.h"

#include <dasko/discovery.h>
#include <tuz/memory.h>

#include <cstring>

using dasko::session::addressEqual;
using dasko::session::addressUsable;

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kFirstGapUs = 500000;
constexpr uint64_t kGraceUs = 8000000;

using dasko::session::addSaturating;

bool finished(const daskodiscovery &d) { return d.State.Reason != DASKO_OK; }

void daskoDiscoveryFinish(daskodiscovery &d, daskoresult reason)
{
    d.State.Reason = reason;
    d.State.NextUs = kNever;
    d.Offered = false;
    tuzSecureZeroRaw(d.Transaction, sizeof d.Transaction);
    tuzSecureZeroRaw(d.Request, sizeof d.Request);
    d.RequestSize = 0;
}

// OK while the job goes on, else its (possibly new) terminal reason.
daskoresult daskoDiscoveryClock(daskodiscovery &d, uint64_t now)
{
    d.LastUs = now;
    if (finished(d))
        return d.State.Reason;
    if (now >= d.State.DeadlineUs || (d.FinishUs != 0 && now >= d.FinishUs))
        daskoDiscoveryFinish(d, DASKO_TIMEOUT);
    return d.State.Reason;
}

// Input that can end the job; anything else is noise.
bool matches(const daskodiscovery &d, const daskoaddress &source, const uint8_t *data, size_t size,
             daskostunmessage &m)
{
    if (d.State.Attempts == 0 || !addressEqual(source, d.State.Server))
        return false;
    if (size < DASKO_STUN_HEADER_SIZE || size > DASKO_STUN_PACKET_MAX)
        return false;
    if (std::memcmp(data + 8, d.Transaction, sizeof d.Transaction) != 0)
        return false;
    if (tuzRudpStunDecode(data, size, &m) != DASKO_OK || (d.State.Fingerprint && !m.Fingerprint))
        return false;
    return m.Type == DASKO_STUN_BINDING_SUCCESS || m.Type == DASKO_STUN_BINDING_ERROR;
}

} // namespace

extern "C" {

daskoresult tuzRudpDiscoveryInit(daskodiscovery *discovery, const daskoaddress *server, uint64_t nowUs,
                                 uint32_t timeoutMs, bool fingerprint)
{
    if (!discovery || !server || !addressUsable(*server))
        return DASKO_ARGUMENT;
    if (timeoutMs != 0 && (timeoutMs < 1000 || timeoutMs > 60000))
        return DASKO_ARGUMENT;
    daskodiscovery d = {};
    dasko::crypto::Wipe wipe{&d, sizeof d};
    d.State.Server = *server;
    d.State.StartedUs = d.State.NextUs = d.LastUs = d.SendUs = nowUs;
    d.State.DeadlineUs = addSaturating(nowUs, uint64_t{timeoutMs ? timeoutMs : DASKO_DISCOVERY_DEFAULT_TIMEOUT_MS} * 1000);
    d.State.Fingerprint = fingerprint;
    if (!dasko::crypto::primitives().random(d.Transaction, sizeof d.Transaction))
        return DASKO_IO_ERROR;
    size_t written;
    daskoresult r = tuzRudpStunRequest(d.Transaction, fingerprint, d.Request, sizeof d.Request, &written);
    if (r != DASKO_OK)
        return r;
    d.RequestSize = (uint8_t)written;
    *discovery = d;
    return DASKO_OK;
}

daskoresult tuzRudpDiscoveryNext(daskodiscovery *discovery, uint64_t nowUs, void *output, size_t capacity,
                                 size_t *written, uint64_t *next)
{
    if (written)
        *written = 0;
    if (!discovery || !output || !written || !next || nowUs < discovery->LastUs)
        return DASKO_ARGUMENT;
    daskodiscovery &d = *discovery;
    daskoresult r = daskoDiscoveryClock(d, nowUs);
    *next = d.State.NextUs;
    if (r != DASKO_OK)
        return r;
    if (nowUs < d.SendUs || d.State.Attempts >= DASKO_DISCOVERY_ATTEMPTS_MAX)
        return DASKO_TIMEOUT;
    if (capacity < d.RequestSize)
        return DASKO_LIMIT;
    std::memcpy(output, d.Request, d.RequestSize);
    *written = d.RequestSize;
    d.Offered = true;
    return DASKO_OK;
}

daskoresult tuzRudpDiscoverySent(daskodiscovery *discovery, uint64_t nowUs)
{
    if (!discovery || nowUs < discovery->LastUs || !discovery->Offered)
        return DASKO_ARGUMENT;
    daskodiscovery &d = *discovery;
    daskoresult r = daskoDiscoveryClock(d, nowUs);
    if (r != DASKO_OK)
        return r;
    d.Offered = false;
    uint32_t before = d.State.Attempts++;
    if (d.State.Attempts == DASKO_DISCOVERY_ATTEMPTS_MAX) {
        d.SendUs = kNever;
        d.FinishUs = addSaturating(nowUs, kGraceUs);
    } else {
        d.SendUs = addSaturating(nowUs, kFirstGapUs << before);
    }
    uint64_t wake = d.FinishUs != 0 ? d.FinishUs : d.SendUs;
    d.State.NextUs = wake < d.State.DeadlineUs ? wake : d.State.DeadlineUs;
    return DASKO_OK;
}

daskoresult tuzRudpDiscoveryInput(daskodiscovery *discovery, const daskoaddress *source, const void *data,
                                  size_t size, uint64_t nowUs)
{
    if (!discovery || !source || !data || nowUs < discovery->LastUs)
        return DASKO_ARGUMENT;
    daskodiscovery &d = *discovery;
    daskoresult r = daskoDiscoveryClock(d, nowUs);
    if (r != DASKO_OK)
        return r;
    daskostunmessage m;
    if (matches(d, *source, static_cast<const uint8_t *>(data), size, m)) {
        bool error = m.Type == DASKO_STUN_BINDING_ERROR && m.ErrorCode != 0;
        if (error)
            d.State.RemoteError = m.ErrorCode;
        if (m.UnknownCount != 0 || m.Integrity || error) {
            daskoDiscoveryFinish(d, DASKO_PROTOCOL_MISMATCH);
            return DASKO_PROTOCOL_MISMATCH;
        }
        if (m.Type == DASKO_STUN_BINDING_SUCCESS && m.HasMapped) {
            d.State.Mapped = m.Mapped;
            daskoDiscoveryFinish(d, DASKO_DONE);
            return DASKO_DONE;
        }
    }
    if (d.State.Discarded != UINT64_MAX)
        d.State.Discarded++;
    return DASKO_BACKPRESSURE;
}

daskoresult tuzRudpDiscoveryCancel(daskodiscovery *discovery)
{
    if (!discovery)
        return DASKO_ARGUMENT;
    if (finished(*discovery))
        return DASKO_DONE;
    daskoDiscoveryFinish(*discovery, DASKO_CANCELLED);
    return DASKO_CANCELLED;
}

daskoresult tuzRudpDiscoveryState(const daskodiscovery *discovery, daskodiscoverystate *state)
{
    if (!discovery || !state)
        return DASKO_ARGUMENT;
    *state = discovery->State;
    return DASKO_OK;
}

} // extern "C"
