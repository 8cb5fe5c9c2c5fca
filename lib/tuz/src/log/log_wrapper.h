/* What the asynchronous and ring sinks share: the reference-counted state
 * behind a wrapper, held by the sink and its worker, in the ownership graph
 * as one strong slot of the sink with the target as its only owned
 * reference, and the shell around it:
 * configuration defaults, the worker check, drop, stop and state lookup. */
#ifndef TUZ_LOG_WRAPPER_H
#define TUZ_LOG_WRAPPER_H

#include <tuz/thread.h>
#include <tuz/time.h>

#include <cstring>

#include "log/log_internal.h"

namespace tuz::log {

/* State is a struct with Refs, Own, Target, Thread, Worker and Exited;
 * destroy frees it. */
template <class State, void (*destroy)(State *)>
struct Wrapper {
    static State *of(const void *data) { return static_cast<State *>(const_cast<void *>(data)); }

    static bool onWorker(const State *s) { return s->Worker.load(std::memory_order_acquire) == tuzThreadCurrentId(); }

    /* The state behind a sink made with write; null with the argument error
     * for any other sink. */
    static State *stateOf(const xlogsink *sink, xlogsinkwriteproc write)
    {
        if (!sink || sink->Write != write) {
            tuzRaiseArgument();
            return nullptr;
        }
        return static_cast<State *>(sink->UserData);
    }

    /* The state for a statistics call: both arguments checked. */
    template <class Stats>
    static State *statsOf(const xlogsink *sink, xlogsinkwriteproc write, Stats *stats)
    {
        State *s = stateOf(sink, write);
        if (s && !stats) {
            tuzRaiseArgument();
            return nullptr;
        }
        return s;
    }

    /* The sink's Drop: closes admission, joins the worker unless called
     * from it, and gives up the sink's reference. */
    template <void (*close)(State *)>
    static void dropSink(ptr user)
    {
        auto *s = static_cast<State *>(user);
        close(s);
        if (!onWorker(s))
            tuzThreadWait(s->Thread);
        tuzThreadRelease(s->Thread);
        s->Thread = nullptr;
        release(s);
    }

    /* The worker's last step after its final flush. */
    static void workerExit(State *s)
    {
        tuzErrorFree(tuzErrorSwap(nullptr));
        s->Exited.store(1, std::memory_order_release);
        release(s);
    }

    /* Stop: refused on the worker; otherwise closes admission, waits for the
     * worker's final flush, then fails with the last background error when
     * there is one. */
    static bool stop(State *s, void (*close)(State *), xerror *(*lastError)(State *), xlogerror code, cstr operation,
                     cstr message)
    {
        if (onWorker(s)) {
            raiseLog(XERR_STATE, code, operation, message);
            return false;
        }
        close(s);
        while (!s->Exited.load(std::memory_order_acquire))
            tuzSleep(1);
        xerror *last = lastError(s);
        if (!last)
            return true;
        tuzErrorFree(tuzErrorSwap(last));
        return false;
    }

    static void release(State *s)
    {
        if (releaseLast(&s->Refs))
            destroy(s);
    }

    /* The state as a node: its only owned reference is the target. */
    struct Spec : OwnedSpec<State> {
        static bool edges(const State *s, tuzownershipvisitor visitor, ptr context)
        {
            xlogsink *target = s->Target.load(std::memory_order_acquire);
            if (!target)
                return true;
            const tuzownershipref ref = tuzLogSinkOwnership(target);
            return ref.Ops && visitor(ref, context);
        }
        static bool hold(State *s) { return retain(&s->Refs, s->Own); }
        static void drop(State *s) { Wrapper::release(s); }
        static bool finish(State *s, const void *token)
        {
            if (ownFinishOnce(s->Own, token)) {
                TuzErrorAside aside;
                tuzLogSinkFree(s->Target.exchange(nullptr, std::memory_order_acq_rel));
            }
            return true;
        }
    };
    using Node = core::Ownership<Spec>;

    /* The sink's policy: its state as one strong slot. */
    static bool sinkTrace(const void *user, tuzownershipvisitor visitor, ptr context)
    {
        return user && visitor && visitor(tuzownershipref{const_cast<void *>(user), &Node::kOps}, context);
    }
    static bool workerSafe(const void *user)
    {
        State *s = of(user);
        return tuzLogSinkWorkerSafe(s->Target.load(std::memory_order_acquire));
    }
    static constexpr xlogsinkownershipv1 kPolicy = {
        .size = sizeof(xlogsinkownershipv1),
        .Trace = sinkTrace,
        .WorkerSafe = workerSafe,
    };

    static const tuzownershipadapterv1 *adapter(tuzownershipref ref)
    {
        return ref.Ops == &Node::kOps ? &Node::kAdapter : nullptr;
    }
};

/* The sink's name: the configured one, or the target's when it is empty. */
inline xstrview wrapperName(xstrview name, const xlogsink *target) { return name.Size ? name : target->Name; }

/* A configuration's defaults: fill sets what the two kinds do not share. */
template <class Config, class Fill>
bool configInit(Config *config, Fill fill)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    memset(static_cast<void *>(config), 0, sizeof *config);
    config->Name = xstrview{"", 0};
    config->Level = XLOG_TRACE;
    fill(*config);
    return true;
}

/* The configuration a wrapper is made with: the defaults when config is
 * null; null with the configuration error when the target is missing or a
 * field is out of range. */
template <class Config>
const Config *configChecked(const xlogsink *target, const Config *config, Config &defaults,
                            bool (*init)(Config *), bool (*valid)(const Config &), xlogerror code, cstr operation,
                            cstr message)
{
    if (!config) {
        init(&defaults);
        config = &defaults;
    }
    if (target && valid(*config))
        return config;
    tuzErrorFree(tuzErrorSwap(nullptr));
    raiseLog(XERR_ARGUMENT, code, operation, message);
    return nullptr;
}

/* A copy of the last background error, or null. */
inline xerror *lastErrorRef(xmutex *mutex, xerror *const &last)
{
    tuzMutexLock(mutex);
    xerror *copy = last ? tuzErrorRef(last) : nullptr;
    tuzMutexUnlock(mutex);
    return copy;
}

}  // namespace tuz::log

#endif
