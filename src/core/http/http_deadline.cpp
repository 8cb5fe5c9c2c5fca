/* Deadlines of HTTP connections: how long a server waits for a request to
 * begin (keep-alive idle, also a connection that never sends), for the rest
 * of a head once its first byte came, for each further piece of a body, and
 * for a client to take more of a queued response. Connections stamp what
 * they wait for on their worker; the server's sweep timer (the idle sweep's)
 * compares the stamps and the send queues with the clock and closes the
 * late ones, so no timer is armed per request and a deadline is late by at
 * most one sweep period. */
#include "core/http/http_server.h"

#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/value.h>

#include <cmath>
#include <cstring>

namespace {

// Defaults for a server nobody tuned, in milliseconds.
constexpr uint64_t kHeadTimeout = 60000;
constexpr uint64_t kKeepAliveTimeout = 75000;
constexpr uint64_t kSendTimeout = 60000;
constexpr uint64_t kBodyTimeout = 60000;
// A day: anything longer is a mistake in the unit, not a wish.
constexpr int64_t kMaxTimeout = 86400000;

constexpr int kKindShift = 60;
constexpr uint64_t kSinceMask = (uint64_t(1) << kKindShift) - 1;

bool readTimeout(const NUVO_ServerInfo *server, const char *key, uint64_t fallback, uint64_t *out, char *error)
{
    int64_t value = 0;
    char message[NUVO_MESSAGE_SIZE];
    if (!nuvoConfigCustomInt(server->Custom, key, &value, message)) {
        nuvoFormatMessage(error, "http server '%s' %s", server->Name, message);
        return false;
    }
    if (value > kMaxTimeout) {
        nuvoFormatMessage(error, "http server '%s' custom field '%s' expect at most %lld milliseconds", server->Name,
                          key, static_cast<long long>(kMaxTimeout));
        return false;
    }
    bool present = server->Custom && tuzValueObjectGet(server->Custom, xstrview{key, strlen(key)});
    *out = present ? uint64_t(value) : fallback;
    return true;
}

// A deadline of limit milliseconds from since has passed at now.
bool passed(int64_t now, int64_t since, uint64_t limit)
{
    return limit != 0 && now > since && uint64_t(now - since) > limit;
}

struct Sweep {
    const nuvohttpserver *Server;
    int64_t Now;
};

void check(nuvoconn *base, void *context)
{
    const nuvohttpserver *s = static_cast<Sweep *>(context)->Server;
    int64_t now = static_cast<Sweep *>(context)->Now;
    // The record starts with its registry prefix.
    auto *c = reinterpret_cast<nuvohttpconn *>(base);
    nuvotransport *transport = &base->Transport;
    xnetstreamstats stats;
    if (!nuvoTransportAttached(transport) || base->TakenOver.load() != 0)
        return;
    if (!nuvoTransportStats(transport, &stats)) {
        tuzClearError();
        return;
    }
    if (stats.State == XNET_STREAM_CLOSED)
        return;
    bool queued = stats.QueuedBytes != 0;
    if (!queued || stats.SentBytes != c->SweepSent) {
        c->SweepSent = stats.SentBytes;
        c->SweepSendSeen = now;
    }
    if (queued)
        c->SweepPendingSeen = now;
    // A client that takes nothing of a queued answer: the graceful close
    // would wait for it, so the connection is cut.
    if (queued && passed(now, c->SweepSendSeen, s->SendTimeout)) {
        if (!nuvoTransportAbort(transport))
            tuzClearError();
        return;
    }
    uint64_t wait = c->Wait.load(std::memory_order_acquire);
    auto since = int64_t(wait & kSinceMask);
    bool late = false;
    switch (uint32_t(wait >> kKindShift)) {
    case NUVO_HTTP_WAIT_REQUEST:
        // Idle from when the last answer stopped being sent.
        late = !queued && passed(now, since > c->SweepPendingSeen ? since : c->SweepPendingSeen, s->KeepAliveTimeout);
        break;
    case NUVO_HTTP_WAIT_HEAD:
        late = passed(now, since, s->HeadTimeout);
        break;
    case NUVO_HTTP_WAIT_BODY:
        late = passed(now, since, s->BodyTimeout);
        break;
    default:
        break;
    }
    if (late && !(queued ? nuvoTransportAbort(transport) : nuvoTransportClose(transport)))
        tuzClearError();
}

struct IdleClose {
    int64_t Now;
    int64_t Limit;
    uint32_t Left;
};

void closeIfIdle(nuvoconn *base, void *context)
{
    auto *idle = static_cast<IdleClose *>(context);
    uint64_t wait = reinterpret_cast<nuvohttpconn *>(base)->Wait.load(std::memory_order_acquire);
    bool waiting = uint32_t(wait >> kKindShift) == NUVO_HTTP_WAIT_REQUEST;
    if (nuvoTransportAttached(&base->Transport) && base->TakenOver.load() == 0 && waiting &&
        passed(idle->Now, int64_t(wait & kSinceMask), uint64_t(idle->Limit)))
        nuvoTransportClose(&base->Transport);
    else
        ++idle->Left;
}

}  // namespace

extern "C" {

bool nuvoHttpDeadlinesRead(nuvohttpserver *s, char *error)
{
    const NUVO_ServerInfo *server = s->Base.Server;
    return readTimeout(server, "head_timeout", kHeadTimeout, &s->HeadTimeout, error) &&
           readTimeout(server, "keepalive_timeout", kKeepAliveTimeout, &s->KeepAliveTimeout, error) &&
           readTimeout(server, "send_timeout", kSendTimeout, &s->SendTimeout, error) &&
           readTimeout(server, "body_timeout", kBodyTimeout, &s->BodyTimeout, error);
}

uint64_t nuvoHttpSweepTimeout(const nuvohttpserver *s)
{
    uint64_t shortest = 0;
    for (uint64_t t : {s->IdleTimeout, s->HeadTimeout, s->KeepAliveTimeout, s->SendTimeout, s->BodyTimeout})
        if (t != 0 && (shortest == 0 || t < shortest))
            shortest = t;
    return shortest;
}

void nuvoHttpDeadlineSweep(nuvohttpserver *s)
{
    if (!s->HeadTimeout && !s->KeepAliveTimeout && !s->SendTimeout && !s->BodyTimeout)
        return;
    Sweep sweep{s, nuvoHttpClockMs()};
    nuvoConnRegistryVisit(&s->Registry, check, &sweep);
}

uint32_t nuvoHttpCloseIdle(nuvohttpserver *s, int64_t idleMs)
{
    IdleClose idle{nuvoHttpClockMs(), idleMs, 0};
    nuvoConnRegistryVisit(&s->Registry, closeIfIdle, &idle);
    return idle.Left;
}

int64_t nuvoHttpClockMs(void) { return int64_t(std::llround(tuzTimer() * 1000.0)); }

void nuvoHttpWaitSet(nuvohttpconn *c, uint32_t kind)
{
    c->Wait.store(uint64_t(kind) << kKindShift | (uint64_t(nuvoHttpClockMs()) & kSinceMask),
                  std::memory_order_release);
}

uint32_t nuvoHttpWaitKind(const nuvohttpconn *c)
{
    return uint32_t(c->Wait.load(std::memory_order_relaxed) >> kKindShift);
}

}  // extern "C"
