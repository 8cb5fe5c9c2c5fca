/* Deadlines of HTTP connections: how long a server waits for a request to
 * begin (keep-alive idle, also a connection that never sends), for the rest
 * of a head once its first byte came, for each further piece of a body and
 * for the whole body at a minimum rate, and for a client to take more of a
 * queued response; the key reading and wait stamps ws servers share. Connections stamp what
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

// Defaults for a server nobody tuned, in milliseconds (the rate in bytes a
// second).
constexpr uint64_t kHeadTimeout = 60000;
constexpr uint64_t kKeepAliveTimeout = 75000;
constexpr uint64_t kSendTimeout = 60000;
constexpr uint64_t kBodyTimeout = 60000;
constexpr uint64_t kBodyMinRate = 4096;
// A day: anything longer is a mistake in the unit, not a wish.
constexpr int64_t kMaxTimeout = 86400000;
constexpr int64_t kMaxRate = int64_t(1) << 30;

constexpr int kKindShift = 60;
constexpr uint64_t kSinceMask = (uint64_t(1) << kKindShift) - 1;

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
    if (queued && nuvoDeadlinePassed(now, c->SweepSendSeen, s->SendTimeout)) {
        if (!nuvoTransportAbort(transport))
            tuzClearError();
        return;
    }
    uint64_t wait = c->Wait.load(std::memory_order_acquire);
    int64_t since = nuvoWaitSinceOf(wait);
    bool late = false;
    switch (nuvoWaitKindOf(wait)) {
    case NUVO_HTTP_WAIT_REQUEST:
        // Idle from when the last answer stopped being sent.
        late = !queued &&
               nuvoDeadlinePassed(now, since > c->SweepPendingSeen ? since : c->SweepPendingSeen, s->KeepAliveTimeout);
        break;
    case NUVO_HTTP_WAIT_HEAD:
        late = nuvoDeadlinePassed(now, since, s->HeadTimeout);
        break;
    case NUVO_HTTP_WAIT_BODY:
        // A pause too long, or a body too slow on the whole.
        late = nuvoDeadlinePassed(now, since, s->BodyTimeout) ||
               (s->BodyMinRate != 0 && now > c->BodyDeadline.load(std::memory_order_relaxed));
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
    bool waiting = nuvoWaitKindOf(wait) == NUVO_HTTP_WAIT_REQUEST;
    if (nuvoTransportAttached(&base->Transport) && base->TakenOver.load() == 0 && waiting &&
        nuvoDeadlinePassed(idle->Now, nuvoWaitSinceOf(wait), uint64_t(idle->Limit)))
        nuvoTransportClose(&base->Transport);
    else
        ++idle->Left;
}

}  // namespace

extern "C" {

bool nuvoDeadlineRead(const NUVO_ServerInfo *server, const char *scheme, const char *key, uint64_t fallback,
                      uint64_t *out, char *error)
{
    // Rates are the keys in bytes a second; the others are milliseconds.
    bool rate = strstr(key, "_rate") != nullptr;
    int64_t value = 0;
    char message[NUVO_MESSAGE_SIZE];
    if (!nuvoConfigCustomInt(server->Custom, key, &value, message)) {
        nuvoFormatMessage(error, "%s server '%s' %s", scheme, server->Name, message);
        return false;
    }
    if (value > (rate ? kMaxRate : kMaxTimeout)) {
        nuvoFormatMessage(error, "%s server '%s' custom field '%s' expect at most %lld %s", scheme, server->Name, key,
                          static_cast<long long>(rate ? kMaxRate : kMaxTimeout),
                          rate ? "bytes a second" : "milliseconds");
        return false;
    }
    bool present = server->Custom && tuzValueObjectGet(server->Custom, xstrview{key, strlen(key)});
    *out = present ? uint64_t(value) : fallback;
    return true;
}

bool nuvoHeadDeadlinesRead(const NUVO_ServerInfo *server, const char *scheme, uint64_t *head, uint64_t *keepAlive,
                           char *error)
{
    return nuvoDeadlineRead(server, scheme, "head_timeout", kHeadTimeout, head, error) &&
           nuvoDeadlineRead(server, scheme, "keepalive_timeout", kKeepAliveTimeout, keepAlive, error);
}

bool nuvoHttpDeadlinesRead(nuvohttpserver *s, char *error)
{
    const NUVO_ServerInfo *server = s->Base.Server;
    return nuvoHeadDeadlinesRead(server, "http", &s->HeadTimeout, &s->KeepAliveTimeout, error) &&
           nuvoDeadlineRead(server, "http", "send_timeout", kSendTimeout, &s->SendTimeout, error) &&
           nuvoDeadlineRead(server, "http", "body_timeout", kBodyTimeout, &s->BodyTimeout, error) &&
           nuvoDeadlineRead(server, "http", "body_min_rate", kBodyMinRate, &s->BodyMinRate, error);
}

bool nuvoDeadlinePassed(int64_t now, int64_t since, uint64_t limit)
{
    return limit != 0 && now > since && uint64_t(now - since) > limit;
}

uint64_t nuvoWaitWord(uint32_t kind)
{
    return uint64_t(kind) << kKindShift | (uint64_t(nuvoHttpClockMs()) & kSinceMask);
}

uint32_t nuvoWaitKindOf(uint64_t word) { return uint32_t(word >> kKindShift); }

int64_t nuvoWaitSinceOf(uint64_t word) { return int64_t(word & kSinceMask); }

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

void nuvoHttpWaitSet(nuvohttpconn *c, uint32_t kind) { c->Wait.store(nuvoWaitWord(kind), std::memory_order_release); }

uint32_t nuvoHttpWaitKind(const nuvohttpconn *c) { return nuvoWaitKindOf(c->Wait.load(std::memory_order_relaxed)); }

void nuvoHttpBodyWait(nuvohttpconn *c, uint64_t received)
{
    const nuvohttpserver *s = c->Server;
    int64_t now = nuvoHttpClockMs();
    if (nuvoHttpWaitKind(c) != NUVO_HTTP_WAIT_BODY)
        c->BodyStart = now;
    if (s->BodyMinRate != 0) {
        // The grace of one body timeout, then a millisecond per rate/1000
        // bytes; saturating, since a body is at most a receive limit.
        uint64_t earned = received > UINT64_MAX / 1000 ? UINT64_MAX : received * 1000 / s->BodyMinRate;
        uint64_t allowance = earned + s->BodyTimeout;
        if (allowance < earned || allowance > uint64_t(INT64_MAX - c->BodyStart))
            allowance = uint64_t(INT64_MAX - c->BodyStart);
        c->BodyDeadline.store(c->BodyStart + int64_t(allowance), std::memory_order_relaxed);
    }
    nuvoHttpWaitSet(c, NUVO_HTTP_WAIT_BODY);
}

}  // extern "C"
