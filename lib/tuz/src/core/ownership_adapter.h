/* One way to put a type into the ownership graph. A type describes itself in
 * a small Spec struct (its strong count, edges, hold and drop, when it is
 * quiet, how a plan claims it, what clearing and finishing do, how it is
 * prepared) and Ownership<Spec> builds the Count/Trace table, the adapter,
 * the quiescence and preparation tables and the lookups the C faces return.
 * The pieces (count reads, plan claims, policy lists) serve the adapters
 * whose shape is their own. */
#ifndef TUZ_CORE_OWNERSHIP_ADAPTER_H
#define TUZ_CORE_OWNERSHIP_ADAPTER_H

#include <tuz/core.h>

#include <atomic>
#include <type_traits>

namespace tuz::core {

template <class T>
T *ownedOf(const void *data)
{
    return static_cast<T *>(const_cast<void *>(data));
}

/* A positive count reads; 0 (dying) and below never do. */
inline bool countRead(const std::atomic<int32_t> &refs, size_t *count)
{
    int32_t n = refs.load(std::memory_order_acquire);
    if (n <= 0 || !count)
        return false;
    *count = (size_t)n;
    return true;
}

inline bool countRead(const volatile int32_t &refs, size_t *count) { return tuzOwnershipCountRead(&refs, count); }

/* A plan's claim on a record: the token is stored only over no claim, and a
 * restore gives back only the claim that token holds. */
inline bool planClaim(std::atomic<const void *> &claim, const void *token)
{
    const void *none = nullptr;
    return token && claim.compare_exchange_strong(none, token, std::memory_order_acq_rel);
}

inline void planRestore(std::atomic<const void *> &claim, const void *token)
{
    const void *held = token;
    claim.compare_exchange_strong(held, nullptr, std::memory_order_acq_rel);
}

inline void ownershipNothing(const void *, const void *) {}

/* The adapter of a record a plan may claim only once it is quiet (Claim
 * checks that), with nothing to restore or clear. */
template <bool (*Hold)(const void *), void (*Drop)(const void *), bool (*Claim)(const void *, const void *)>
inline constexpr tuzownershipadapterv1 kQuietAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = Hold,
    .Drop = Drop,
    .Claim = Claim,
    .Restore = ownershipNothing,
    .Finalize = nullptr,
    .Clear = ownershipNothing,
    .Finish = nullptr,
};

/* An immutable leaf (address lists, byte blocks): a claim needs only a token. */
inline bool leafClaim(const void *data, const void *token) { return data && token; }
template <bool (*Hold)(const void *), void (*Drop)(const void *)>
inline constexpr const tuzownershipadapterv1 &kLeafAdapter = kQuietAdapter<Hold, Drop, leafClaim>;

/* An edge that may be empty. */
inline bool visitIf(tuzownershipref ref, tuzownershipvisitor visitor, ptr context)
{
    return !ref.Data || visitor(ref, context);
}

/* Whether bound is among the count policies a plan admits (policies may be
 * null only when count is 0). */
template <class Policy>
bool policyListed(const Policy *bound, const Policy *const *policies, size_t count)
{
    for (size_t i = 0; i < count && policies; i++)
        if (policies[i] == bound)
            return true;
    return false;
}

/* Spec members; those marked optional may be left out. Each function may
 * take the record const or not.
 *   using Type;
 *   static bool busy(Type *)                  optional: work in flight; the
 *                                             quiescence table's Busy
 *   static bool certified(Type *)             optional: when Count, Trace,
 *                                             claims and lookups answer
 *                                             (default: not busy); true for
 *                                             a type whose count and edges
 *                                             certify it themselves
 *   static constexpr auto Refs = &Type::X     the strong count, or instead
 *   static bool count(Type *, size_t *)
 *   static bool edges(Type *, tuzownershipvisitor, ptr)
 *   static constexpr bool EdgesCertify        optional (false): edges check
 *                                             certification themselves (under
 *                                             the lock they read under)
 *   static bool hold(Type *), drop(Type *)
 *   static constexpr auto Plan = &Type::X     optional: the plan's claim word
 *                                             (std::atomic<const void *>)
 *   static constexpr bool ClaimCertified      optional (true): a claim needs
 *                                             the record certified
 *   static bool claim(Type *, token)          optional: replaces the above
 *   static void restore(Type *, token)        optional
 *   static void clear(Type *, token)          optional: nothing by default
 *   static bool finalize/finish(Type *, token) optional: null by default
 *   static bool ready(Type *)                 with prepare: the preparation
 *   static tuzownershipprepareresult prepare(Type *, token)
 *   static tuzownershipfinishresult step(Type *, token)
 *                                             optional: the stepped completion,
 *                                             whose adapter has no Finish
 * Adapter<Spec> is the collector's side alone (for a type whose Count and
 * Trace live elsewhere, or one adapter of several versions); Ownership<Spec>
 * adds the Count/Trace table, quiescence and the lookups. */
template <class Spec>
struct Adapter {
    using T = typename Spec::Type;
    static T *of(const void *data) { return ownedOf<T>(data); }

    static constexpr bool kQuiescent = requires(T *t) { Spec::busy(t); };
    static constexpr bool kPrepared = requires(T *t) { Spec::ready(t); };

    static bool busy(const void *data)
    {
        if constexpr (kQuiescent)
            return Spec::busy(of(data));
        else
            return false;
    }

    static bool certified(const void *data)
    {
        if constexpr (requires(T *t) { Spec::certified(t); })
            return Spec::certified(of(data));
        else
            return !busy(data);
    }

    static bool hold(const void *data) { return Spec::hold(of(data)); }
    static void drop(const void *data) { Spec::drop(of(data)); }

    static bool claimCertified()
    {
        if constexpr (requires { Spec::ClaimCertified; })
            return Spec::ClaimCertified;
        else
            return true;
    }

    static bool claim(const void *data, const void *token)
    {
        if constexpr (requires(T *t) { Spec::claim(t, nullptr); })
            return Spec::claim(of(data), token);
        else if constexpr (requires { Spec::Plan; })
            return token && (!claimCertified() || certified(data)) && planClaim(of(data)->*Spec::Plan, token);
        else
            return data && token && (!claimCertified() || certified(data));
    }

    static void restore(const void *data, const void *token)
    {
        if constexpr (requires(T *t) { Spec::restore(t, nullptr); })
            Spec::restore(of(data), token);
        else if constexpr (requires { Spec::Plan; })
            planRestore(of(data)->*Spec::Plan, token);
    }

    static void clear(const void *data, const void *token)
    {
        if constexpr (requires(T *t) { Spec::clear(t, nullptr); })
            Spec::clear(of(data), token);
    }

    static bool finish(const void *data, const void *token) { return Spec::finish(of(data), token); }
    static bool finalize(const void *data, const void *token) { return Spec::finalize(of(data), token); }
    static bool ready(const void *data) { return Spec::ready(of(data)); }
    static tuzownershipprepareresult prepare(const void *data, const void *token)
    {
        return Spec::prepare(of(data), token);
    }
    static tuzownershipfinishresult step(const void *data, const void *token) { return Spec::step(of(data), token); }

    /* The optional steps: null where the Spec has none. */
    static constexpr auto finishStep()
    {
        if constexpr (requires(T *t) { Spec::finish(t, nullptr); })
            return &finish;
        else
            return static_cast<bool (*)(const void *, const void *)>(nullptr);
    }
    static constexpr auto finalizeStep()
    {
        if constexpr (requires(T *t) { Spec::finalize(t, nullptr); })
            return &finalize;
        else
            return static_cast<bool (*)(const void *, const void *)>(nullptr);
    }
    static constexpr auto readyStep()
    {
        if constexpr (kPrepared)
            return &ready;
        else
            return static_cast<bool (*)(const void *)>(nullptr);
    }
    static constexpr auto prepareStep()
    {
        if constexpr (kPrepared)
            return &prepare;
        else
            return static_cast<tuzownershipprepareresult (*)(const void *, const void *)>(nullptr);
    }

    static constexpr tuzownershipadapterv1 kAdapter = {
        .size = sizeof(tuzownershipadapterv1),
        .Hold = hold,
        .Drop = drop,
        .Claim = claim,
        .Restore = restore,
        .Finalize = finalizeStep(),
        .Clear = clear,
        .Finish = finishStep(),
    };
    /* The same steps for a collector that finishes through Step. */
    static constexpr tuzownershipadapterv1 kSteppedAdapter = {
        .size = sizeof(tuzownershipadapterv1),
        .Hold = hold,
        .Drop = drop,
        .Claim = claim,
        .Restore = restore,
        .Finalize = finalizeStep(),
        .Clear = clear,
        .Finish = nullptr,
    };
    static constexpr tuzownershipfinishv1 kCompletion = {
        .size = sizeof(tuzownershipfinishv1),
        .Adapter = &kSteppedAdapter,
        .Step = step,
    };
    static constexpr tuzownershippreparationv1 kPreparation = {
        .size = sizeof(tuzownershippreparationv1),
        .Adapter = &kAdapter,
        .Ready = readyStep(),
        .Prepare = prepareStep(),
    };
};

template <class Spec>
struct Ownership : Adapter<Spec> {
    using Base = Adapter<Spec>;
    using T = typename Base::T;
    using Base::certified;
    using Base::of;

    static bool countOf(const T *t, size_t *count)
    {
        if constexpr (requires { Spec::Refs; }) {
            static_assert(!requires { Spec::count(t, count); }, "a spec names Refs or count, not both");
            return countRead(t->*Spec::Refs, count);
        } else {
            return Spec::count(of(t), count);
        }
    }

    static bool count(const void *data, size_t *count)
    {
        return data && count && certified(data) && countOf(of(data), count);
    }

    static bool trace(const void *data, tuzownershipvisitor visitor, ptr context)
    {
        if constexpr (requires { Spec::EdgesCertify; })
            if (Spec::EdgesCertify)
                return data && visitor && Spec::edges(of(data), visitor, context);
        return data && visitor && certified(data) && Spec::edges(of(data), visitor, context);
    }

    static constexpr tuzownershipops kOps = {.Count = count, .Trace = trace};
    static constexpr tuzownershipquiescencev1 kQuiescence = {
        .size = sizeof(tuzownershipquiescencev1),
        .Ops = &kOps,
        .Busy = Base::busy,
    };

    static tuzownershipref ref(const T *t) { return t ? tuzownershipref{t, &kOps} : tuzownershipref{nullptr, nullptr}; }

    /* The record behind ref when it is of this type and certified, else null. */
    static const T *certifiedOf(tuzownershipref ref)
    {
        return ref.Ops == &kOps && ref.Data && certified(ref.Data) ? of(ref.Data) : nullptr;
    }

    /* The adapter when admitted, with the preparation where the caller asks
     * for it (null on refusal). */
    static const tuzownershipadapterv1 *offer(bool admitted, const tuzownershippreparationv1 **preparation)
    {
        if (preparation)
            *preparation = admitted ? &Base::kPreparation : nullptr;
        return admitted ? &Base::kAdapter : nullptr;
    }

    /* The usual lookup: any certified record of this type. */
    static const tuzownershipadapterv1 *adapter(tuzownershipref ref, const tuzownershippreparationv1 **preparation)
    {
        return offer(certifiedOf(ref) != nullptr, preparation);
    }
};

}  // namespace tuz::core

#endif
