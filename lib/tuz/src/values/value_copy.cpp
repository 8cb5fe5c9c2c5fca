/* Graph copy: deep clones and configured copies of value graphs. Scalars
 * are shared, containers copied into new backings; a memo from source
 * shells to copies keeps aliases as aliases and finds cycles met through
 * hooks. Containers are walked with an explicit frame stack; hooks, handle
 * Clone and releases run while every source node on the current path is
 * marked busy, so user code reaches the source only through the
 * continuation it was given. A failure releases everything made for it. */
#include "containers/map_internal.h"
#include "core/prefetch.h"
#include "values/value_internal.h"

#include <algorithm>
#include <utility>

namespace tuz::value {
class GraphCopy;
}

/* The continuation a hook receives: valid while that hook runs. */
struct xvaluegraphnextv1 {
    tuz::value::GraphCopy *Copy;
    const xvalue *Source;
    size_t Depth;
    size_t PathLength;
};

namespace tuz::value {

namespace {

constexpr size_t kPathMax = kDepthMax + 1;
constexpr size_t kSequenceLimit = size_t(1) << 60;
// How many array elements ahead the walk fetches shells; from kAhead
// elements ahead on, it fetches an element's tree one level deeper with every
// step closer, looking at up to kFetchWidth elements of each container on the
// way. The gap between the two leaves a shell time to arrive even when the
// steps are quick (scalars). Nothing read ahead outlives user code (see
// Lookahead), so nothing it reads can be stale.
constexpr size_t kShellsAhead = 16;
constexpr size_t kAhead = 9;
constexpr size_t kFetchWidth = 8;
// A run of scalars takes a few nanoseconds a step: its shells are asked for
// further ahead, with write intent, as each takes a locked increment that
// waits for its line and holds back the loads behind it.
constexpr size_t kRunAhead = 48;
// The copy writes its containers into arena chunks last written by some
// earlier copy: their lines are asked for about two records ahead, or each
// store waits for its line and every locked retain waits for the stores.
constexpr size_t kWriteAhead = 2048;

// The continuation of the hook running on this thread, if any.
thread_local xvaluegraphnextv1 *tCurrent = nullptr;

// Memo entry flags.
constexpr uint8_t kInProgress = 0x1;
constexpr uint8_t kSourcePinned = 0x2;
constexpr uint8_t kTargetPinned = 0x4;

struct MemoEntry {
    const xvalue *A;  // the source shell
    const xvalue *B;  // unused second key
    xvalue *Target;   // NULL while in progress or after a decline
    uint8_t Flags;
};

// One container being copied: its source, its target and where the walk
// over the source's elements stands.
struct Frame {
    const xvalue *Source;
    const xvaluebacking *From;
    xvalue *Target;
    size_t Memo;
    size_t Depth;
    const xvalue *Child;  // the source element being copied
    size_t Index;         // ARRAY position
    int64 Key;            // INT_MAP key of Child
    xbytesview Name;      // OBJECT name of Child
    union {
        xintmapiter IntMap;
        xsetiter Set;
        xmapiter Map;
    } It;
};

enum class Step { Failed, Done, Pushed };
enum class Hooked { Failed, Done, Declined };

bool lifoObject(const xvaluebacking *b) { return b->Type == XVALUE_OBJECT && tuzMapReverseDropGet(&b->C.Map); }

// The backing of a container shell the read-ahead may follow, else NULL.
// Busy: in the middle of a change; the walk itself refuses it.
const xvaluebacking *fetchable(const xvalue *v)
{
    return v && isContainer(v) && !(flagsOf(v) & kBusy) ? v->P.Box.Backing : nullptr;
}

// The lines a backing's elements are reached through: an array's first
// items, an object's first pair and buckets.
void fetchStorage(const xvaluebacking *b)
{
    if (b->Type == XVALUE_ARRAY) {
        __builtin_prefetch(b->C.Array.Data);
    } else if (b->Type == XVALUE_OBJECT) {
        __builtin_prefetch(b->C.Map.First);
        core::prefetchRange(b->C.Map.Buckets, std::min(b->C.Map.BucketCount, 2 * kFetchWidth) * sizeof(void *));
    }
}

/* The copy is bound by memory latency: one miss after the other down the
 * tree. This asks for the lines of v's tree at one level of indirection
 * (v's shell at level 0, its backing at 1, element storage at 2, ...),
 * reading only lines asked for on earlier steps. Shells with write intent:
 * shared scalars get retained. */
void prefetchLevel(const xvalue *v, size_t level)
{
    if (level == 0) {
        __builtin_prefetch(v, 1);
        return;
    }
    const xvaluebacking *b = fetchable(v);
    if (!b)
        return;
    if (level == 1) {
        core::prefetchRange(b, sizeof *b);
    } else if (level == 2) {
        fetchStorage(b);
    } else if (b->Type == XVALUE_ARRAY) {
        auto *items = reinterpret_cast<xvalue *const *>(b->C.Array.Data);
        for (size_t i = 0, n = std::min(b->C.Array.Count, kFetchWidth); i < n; i++)
            prefetchLevel(items[i], level - 3);
    } else if (b->Type == XVALUE_OBJECT) {
        if (level == 3) {
            containers::mapPrefetchEntries(&b->C.Map, kFetchWidth);
        } else {
            void *children[kFetchWidth];
            for (size_t i = 0, n = containers::mapPointees(&b->C.Map, children, kFetchWidth); i < n; i++)
                prefetchLevel(static_cast<const xvalue *>(children[i]), level - 4);
        }
    }
}

// The fields after an object walk's current one (next: the iterator's Next):
// as along an array, their values' trees a level deeper with every step
// closer, the value kAhead fields ahead and the pair after it.
void prefetchFields(const xmap *m, const xmapentry *next)
{
    const xmapentry *e = next;
    for (size_t d = 1; e && d < kAhead; d++, e = containers::mapEntryAfter(e)) {
        const auto *v = static_cast<const xvalue *>(containers::mapEntryPointee(m, e));
        if (isContainer(v))
            prefetchLevel(v, kAhead - d);
    }
    if (e) {
        __builtin_prefetch(containers::mapEntryPointee(m, e), 1);
        if (const xmapentry *after = containers::mapEntryAfter(e))
            core::prefetchRange(after, 128);
    }
}

/* The trees of the elements ahead of an array walk, as prefetchLevel asks
 * for them, but with each node read once: a step expands the nodes the step
 * before queued, whose lines have had that step's time to arrive, asking for
 * the lines they lead to and queuing those. Walking every tree down from its
 * root again at each step cost more than the misses it hid once the lines
 * were cached. Only hints: a full queue drops nodes, and the queue is
 * emptied whenever user code may run, so it never holds a node that could
 * have gone meanwhile. */
class Lookahead {
public:
    // A step of the walk of the array whose element storage is items (n
    // elements), about to take element i; a walk of another array starts
    // the queue afresh.
    void step(xvalue *const *items, size_t n, size_t i)
    {
        if (items != owner_) {
            clear();
            owner_ = items;
        }
        const unsigned end = tail_;
        while (head_ != end) {
            const Item it = ring_[head_++ & kMask];
            expand(it.Node, it.Is);
        }
        // Its shell was asked for kShellsAhead steps ago.
        if (i + kAhead - 1 < n)
            expand(items[i + kAhead - 1], Kind::Shell);
    }

    void clear()
    {
        head_ = tail_ = 0;
        owner_ = nullptr;
    }

private:
    enum class Kind : uint8_t { Shell, Backing, Items, Buckets, Entries };
    struct Item {
        const void *Node;
        Kind Is;
    };
    static constexpr unsigned kSize = 256;
    static constexpr unsigned kMask = kSize - 1;

    void add(const void *node, Kind kind)
    {
        if (tail_ - head_ < kSize)
            ring_[tail_++ & kMask] = Item{node, kind};
    }

    void expand(const void *node, Kind kind)
    {
        switch (kind) {
        case Kind::Shell:
            if (const xvaluebacking *b = fetchable(static_cast<const xvalue *>(node))) {
                core::prefetchRange(b, sizeof *b);
                add(b, Kind::Backing);
            }
            return;
        case Kind::Backing: {
            const auto *b = static_cast<const xvaluebacking *>(node);
            fetchStorage(b);
            if (b->Type == XVALUE_ARRAY)
                add(b, Kind::Items);
            else if (b->Type == XVALUE_OBJECT)
                add(b, Kind::Buckets);
            return;
        }
        case Kind::Items: {
            const auto *b = static_cast<const xvaluebacking *>(node);
            auto *items = reinterpret_cast<xvalue *const *>(b->C.Array.Data);
            for (size_t i = 0, n = std::min(b->C.Array.Count, kFetchWidth); i < n; i++)
                child(items[i]);
            return;
        }
        case Kind::Buckets:
            containers::mapPrefetchEntries(&static_cast<const xvaluebacking *>(node)->C.Map, kFetchWidth);
            add(node, Kind::Entries);
            return;
        case Kind::Entries: {
            void *children[kFetchWidth];
            const xmap *m = &static_cast<const xvaluebacking *>(node)->C.Map;
            for (size_t i = 0, n = containers::mapPointees(m, children, kFetchWidth); i < n; i++)
                child(static_cast<const xvalue *>(children[i]));
            return;
        }
        }
    }

    // With write intent: shared scalars get retained.
    void child(const xvalue *v)
    {
        __builtin_prefetch(v, 1);
        add(v, Kind::Shell);
    }

    Item ring_[kSize];
    unsigned head_ = 0;
    unsigned tail_ = 0;
    const void *owner_ = nullptr;
};

}  // namespace

class GraphCopy {
public:
    GraphCopy(const xvaluegraphcopyv1 *config, const xvaluegraphsequencev1 *sequences, size_t sequenceCount,
              Mutation &m)
        : m_(m), sequences_(sequences), sequenceCount_(sequenceCount)
    {
        if (config) {
            pins_ = true;
            data_ = config->Flags & XVALUE_GRAPH_COPY_DATA_V1;
            copyHandle_ = config->CopyHandle;
            copyObject_ = config->CopyObject;
            user_ = config->UserData;
        }
    }
    GraphCopy(const GraphCopy &) = delete;
    GraphCopy &operator=(const GraphCopy &) = delete;

    // Gives back the memo's pins, newest first, keeping the copy's error.
    ~GraphCopy()
    {
        TuzErrorAside aside;
        for (size_t i = memo_.size(); i-- > 0;) {
            MemoEntry &e = memo_[i];
            if (e.Flags & kTargetPinned)
                releaseShell(e.Target, m_);
            if (e.Flags & kSourcePinned)
                releaseShell(mut(e.A), m_);
        }
        arenaDone(&arena_);
    }

    // Copies s at depth; NULL on failure, with everything made for it
    // released and the copy's state as it was before the call.
    xvalue *copy(const xvalue *s, size_t depth)
    {
        const size_t base = frames_.size();
        xvalue *item = nullptr;
        // Without a configuration nothing but the walk reaches a node, and
        // the top is reached once (the graph is acyclic).
        Step step = node(s, depth, !pins_, &item);
        // item is a container this walk just made, seen by nobody else.
        bool made = false;
        for (;;) {
            if (step == Step::Failed) {
                unwind(base);
                return nullptr;
            }
            if (step == Step::Done) {
                if (frames_.size() == base)
                    return item;
                if (!insert(frames_.size() - 1, item, made)) {
                    unwind(base);
                    return nullptr;
                }
            }
            const size_t top = frames_.size() - 1;
            const xvalue *child = nextChild(frames_[top]);
            made = !child;
            if (child)
                step = node(child, frames_[top].Depth + 1, reachedOnce(frames_[top], child), &item);
            else
                step = finish(&item) ? Step::Done : Step::Failed;
        }
    }

    // The continuation's recursive entry: the source is open to our own
    // walk again while it runs.
    xvalue *next(const xvaluegraphnextv1 *k, const xvalue *child)
    {
        if (path_.size() != k->PathLength) {
            tuzRaiseState();
            return nullptr;
        }
        unmarkPath();
        // Only hooks of the nested walk get a continuation while it runs.
        xvaluegraphnextv1 *outer = std::exchange(tCurrent, nullptr);
        xvalue *result = copy(child, k->Depth + 1);
        tCurrent = outer;
        if (!markPath()) {
            if (result) {
                TuzErrorAside aside;
                releaseShell(result, m_);
            }
            return nullptr;
        }
        return result;
    }

private:
    /* ---- nodes ---- */

    // A walk without hooks reaches a child again only through another
    // reference to it, or through another shell of its parent's backing:
    // with neither, the child needs no memo entry.
    bool reachedOnce(const Frame &parent, const xvalue *child) const
    {
        return !pins_ && refsOf(parent.From) == 1 && strongOf(child) == 1;
    }

    Step node(const xvalue *s, size_t depth, bool once, xvalue **out)
    {
        if (!readable(s))
            return Step::Failed;
        if (depth >= kDepthMax) {
            tuzRaiseValue();
            return Step::Failed;
        }
        const int type = s->Type;
        const xvaluegraphsequencev1 *listed = listedAs(s);
        if (listed && tuzEnumRaw(listed->Type) != type) {
            if (type == XVALUE_HANDLE && copyHandle_)
                return handle(s, depth, true, false, out);
            tuzRaiseType();
            return Step::Failed;
        }
        if (type == XVALUE_HANDLE)
            return handle(s, depth, false, once, out);
        if (!isContainerType(type)) {
            if (!retainShared(mut(s))) {
                tuzRaiseState();
                return Step::Failed;
            }
            *out = mut(s);
            return Step::Done;
        }
        size_t at = ShellMemo<MemoEntry>::kNone;
        if (once)
            return container(s, depth, at, false, true);
        if (const Step seen = lookup(s, &at, out); seen != Step::Pushed)
            return seen;
        if (type == XVALUE_OBJECT && copyObject_) {
            const Hooked h = hook(s, depth, &at, false, out);
            if (h != Hooked::Declined)
                return h == Hooked::Done ? Step::Done : Step::Failed;
        }
        return container(s, depth, at, listed != nullptr, false);
    }

    const xvaluegraphsequencev1 *listedAs(const xvalue *s) const
    {
        if (!sequenceCount_ || !s->TypeId)
            return nullptr;
        const xvaluegraphsequencev1 *end = sequences_ + sequenceCount_;
        const xvaluegraphsequencev1 *at = std::lower_bound(
            sequences_, end, s->TypeId, [](const xvaluegraphsequencev1 &e, uint64 id) { return e.TypeId < id; });
        return at != end && at->TypeId == s->TypeId ? at : nullptr;
    }

    // Done with the earlier copy, Failed for a node still in progress (a
    // cycle), Pushed when s is to be copied (at: its entry, if any).
    Step lookup(const xvalue *s, size_t *at, xvalue **out)
    {
        *at = memo_.find(s);
        if (*at == ShellMemo<MemoEntry>::kNone)
            return Step::Pushed;
        const MemoEntry &e = memo_[*at];
        if (e.Flags & kInProgress) {
            tuzRaiseValue();
            return Step::Failed;
        }
        if (!e.Target)
            return Step::Pushed;
        if (!retainRaw(e.Target)) {
            tuzRaiseState();
            return Step::Failed;
        }
        *out = e.Target;
        return Step::Done;
    }

    // Marks s in progress, adding (and pinning) its entry when it has none.
    bool open(const xvalue *s, size_t *at)
    {
        if (*at == ShellMemo<MemoEntry>::kNone) {
            uint8_t flags = kInProgress;
            if (pins_) {
                if (!retainRaw(mut(s))) {
                    tuzRaiseState();
                    return false;
                }
                flags |= kSourcePinned;
            }
            if (!memo_.add(MemoEntry{s, nullptr, nullptr, flags})) {
                if (pins_)
                    releaseShell(mut(s), m_);
                return false;
            }
            *at = memo_.size() - 1;
            return true;
        }
        memo_[*at].Flags |= kInProgress;
        memo_[*at].Target = nullptr;
        return true;
    }

    bool complete(size_t at, xvalue *target)
    {
        MemoEntry &e = memo_[at];
        if (pins_) {
            if (!retainRaw(target)) {
                tuzRaiseState();
                return false;
            }
            e.Flags |= kTargetPinned;
        }
        e.Target = target;
        e.Flags &= ~kInProgress;
        return true;
    }

    // A node whose copy failed may be met again and copied then.
    void abandon(size_t at)
    {
        if (at == ShellMemo<MemoEntry>::kNone)
            return;
        memo_[at].Target = nullptr;
        memo_[at].Flags &= ~kInProgress;
    }

    /* ---- handles ---- */

    Step handle(const xvalue *s, size_t depth, bool listed, bool once, xvalue **out)
    {
        size_t at = ShellMemo<MemoEntry>::kNone;
        if (!once) {
            if (const Step seen = lookup(s, &at, out); seen != Step::Pushed)
                return seen;
        }
        if (copyHandle_) {
            const Hooked h = hook(s, depth, &at, listed, out);
            if (h != Hooked::Declined)
                return h == Hooked::Done ? Step::Done : Step::Failed;
        }
        if (listed) {
            tuzRaiseType();  // a listed handle nobody projected
            return Step::Failed;
        }
        xvalue *copy = nullptr;
        if (data_) {
            if (!retainRaw(mut(s))) {
                tuzRaiseState();
                return Step::Failed;
            }
            copy = mut(s);
        } else if (!(copy = cloneHandle(s))) {
            return Step::Failed;
        }
        if (!once && (!open(s, &at) || !complete(at, copy))) {
            if (at != ShellMemo<MemoEntry>::kNone)
                abandon(at);
            releaseMarked(copy);
            return Step::Failed;
        }
        *out = copy;
        return Step::Done;
    }

    // A new HANDLE with the policy's Clone of the payload and the source's
    // policy, user data, trace, phasing and TypeId.
    xvalue *cloneHandle(const xvalue *s)
    {
        const xvaluehandleops *ops = s->P.Handle.Ops;
        if (!ops->Clone) {
            tuzRaiseUnsupported();
            return nullptr;
        }
        ptr fresh = nullptr;
        if (s->P.Handle.Handle) {
            if (!pushPath(s))
                return nullptr;
            bool ok = markPath();
            if (ok) {
                TuzErrorAside aside;
                ok = ops->Clone(s->P.Handle.Handle, &fresh, s->P.Handle.User);
                if (ok)
                    ok = aside.keepRaised();
                else if (aside.keepRaised())
                    tuzRaiseState();  // failed without saying why
                unmarkPath();
            }
            path_.pop();
            if (!ok) {
                if (fresh) {
                    TuzErrorAside aside;
                    ops->Drop(fresh, s->P.Handle.User);
                }
                return nullptr;
            }
        }
        xvalue *copy = tuzValueHandleTake(&fresh, ops, s->P.Handle.User);
        if (!copy) {
            if (fresh) {
                TuzErrorAside aside;
                ops->Drop(fresh, s->P.Handle.User);
            }
            return nullptr;
        }
        copy->TypeId = s->TypeId;
        copy->P.Handle.Trace = s->P.Handle.Trace;
        if (flagsOf(s) & kPhased)
            copy->Flags |= kPhased;
        return copy;
    }

    /* ---- hooks ---- */

    Hooked hook(const xvalue *s, size_t depth, size_t *at, bool listed, xvalue **out)
    {
        if (!open(s, at))
            return Hooked::Failed;
        if (!pushPath(s)) {
            abandon(*at);
            return Hooked::Failed;
        }
        if (!markPath()) {
            path_.pop();
            abandon(*at);
            return Hooked::Failed;
        }
        xvaluegraphnextv1 k{this, s, depth, path_.size()};
        xvaluegraphnextv1 *outer = tCurrent;
        tCurrent = &k;
        xvalue *result = nullptr;
        int answer;
        bool raised;
        {
            TuzErrorAside aside;
            answer = s->Type == XVALUE_HANDLE ? copyHandle_(s->P.Handle.Ops, s->P.Handle.Handle, s->P.Handle.User,
                                                            s->TypeId, &k, &result, user_)
                                              : copyObject_(s->TypeId, &k, &result, user_);
            raised = !aside.keepRaised();
        }
        tCurrent = outer;
        unmarkPath();
        Hooked outcome = Hooked::Failed;
        if (answer == 1 && result && !raised) {
            if (listed && result->Type != XVALUE_ARRAY)
                tuzRaiseType();
            else if (alive(result) && complete(*at, result))
                outcome = Hooked::Done;
        } else if (answer == 0 && !result && !raised) {
            memo_[*at].Flags &= ~kInProgress;
            outcome = Hooked::Declined;
        } else if (!raised) {
            tuzRaiseState();  // a broken answer, or a failure without an error
        }
        if (outcome == Hooked::Failed) {
            abandon(*at);
            if (result)
                releaseMarked(result);
        }
        path_.pop();
        if (outcome == Hooked::Done)
            *out = result;
        return outcome;
    }

    /* ---- containers ---- */

    // once: s gets no memo entry (see reachedOnce).
    Step container(const xvalue *s, size_t depth, size_t at, bool listed, bool once)
    {
        const xvaluebacking *from = s->P.Box.Backing;
        if (!from || from->Type != s->Type || refsOf(from) < 1) {
            tuzRaiseState();
            return Step::Failed;
        }
        if (frames_.size() == 0)
            prefetchLevel(s, from->Type == XVALUE_ARRAY ? 3 : 4);
        const bool plain = data_ || listed;
        xvaluebacking *to = listed  ? backingCreate(XVALUE_ARRAY, false, &arena_)
                            : plain ? backingCreate(from->Type, lifoObject(from), &arena_)
                                    : backingCreateLike(from, &arena_);
        if (!to)
            return Step::Failed;
        const size_t n = elementCount(from);
        xvalue *target = buildReserve(to, n, &arena_) ? shellForBacking(to, plain ? nullptr : s, &arena_) : nullptr;
        if (!target) {
            TuzErrorAside aside;
            backingRelease(to, nullptr, m_);
            return Step::Failed;
        }
        if (!once && !open(s, &at)) {
            releaseMarked(target);
            return Step::Failed;
        }
        if (!pushPath(s)) {
            abandon(at);
            releaseMarked(target);
            return Step::Failed;
        }
        // Made in place: the iterator union is large, and only the member
        // the walk uses gets set.
        Frame *f = frames_.pushUnset();
        if (!f) {
            path_.pop();
            abandon(at);
            releaseMarked(target);
            return Step::Failed;
        }
        f->Source = s;
        f->From = from;
        f->Target = target;
        f->Memo = at;
        f->Depth = depth;
        f->Child = nullptr;
        f->Index = 0;
        f->Key = 0;
        f->Name = xbytesview{};
        auto *src = const_cast<xvaluebacking *>(from);
        switch (from->Type) {
        case XVALUE_INT_MAP:
            tuzIntMapIterBegin(src->C.IntMap, &f->It.IntMap);
            break;
        case XVALUE_SET:
            tuzSetIterBegin(src->C.Set, &f->It.Set);
            break;
        case XVALUE_OBJECT:
            tuzMapIterBegin(&src->C.Map, &f->It.Map);
            break;
        default:
            break;
        }
        return Step::Pushed;
    }

    // A run of shared scalars along an array is stored in one pass, each
    // retained in place, instead of one walk step per element. The run ends
    // before anything the walk must look at on its own: containers, handles,
    // busy or NULL elements, TypeIds a sequence table may list, a count that
    // cannot take another reference; the walk then raises what it finds.
    void scalarRun(Frame &f)
    {
        xptrarray *out = &f.Target->P.Box.Backing->C.Array;
        if (f.Depth + 1 >= kDepthMax)
            return;
        auto *items = reinterpret_cast<xvalue *const *>(f.From->C.Array.Data);
        const size_t n = f.From->C.Array.Count;
        const size_t end = std::min(n, f.Index + (out->Capacity - out->Count));
        auto *slot = reinterpret_cast<xvalue **>(out->Data) + out->Count;
        size_t i = f.Index;
        for (; i < end; i++) {
            if (i + kRunAhead < n)
                core::prefetchForWrite(items[i + kRunAhead]);
            xvalue *v = items[i];
            if (!runnable(v) || !retainInRun(v))
                break;
            *slot++ = v;
        }
        out->Count += i - f.Index;
        f.Index = i;
    }

    bool runnable(const xvalue *v) const
    {
        return v && !isContainerType(v->Type) && v->Type != XVALUE_HANDLE && !(sequenceCount_ && v->TypeId) &&
               !(flagsOf(v) & kBusy);
    }

    static bool retainInRun(xvalue *v)
    {
        if (!retainShared(v))
            return false;
        if (!(flagsOf(v) & (kStored | kStatic)))
            flagsSet(v, kStored);
        return true;
    }

    // retainRaw, inline: the walk retains every scalar it shares.
    static bool retainShared(xvalue *v)
    {
        if (flagsOf(v) & kStatic)
            return true;
        int32_t count = __atomic_load_n(&v->Strong, __ATOMIC_RELAXED);
        do {
            if (count < 1 || count >= kPinnedCount)
                return false;
        } while (!__atomic_compare_exchange_n(&v->Strong, &count, count + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
        return true;
    }

    // The next source element of the frame, or NULL once all were copied.
    const xvalue *nextChild(Frame &f)
    {
        const void *slot = nullptr;
        switch (f.From->Type) {
        case XVALUE_ARRAY: {
            scalarRun(f);
            auto *items = reinterpret_cast<xvalue *const *>(f.From->C.Array.Data);
            const size_t n = f.From->C.Array.Count;
            if (f.Index + kShellsAhead < n)
                __builtin_prefetch(items[f.Index + kShellsAhead], 1);
            if (n > kAhead) {
                lookahead_.step(items, n, f.Index);
                containers::arenaWriteAhead(&arena_, kWriteAhead);
            } else {
                for (size_t d = 1; d < kAhead && f.Index + d < n; d++)
                    if (isContainer(items[f.Index + d]))
                        prefetchLevel(items[f.Index + d], kAhead - d);
            }
            if (f.Index < n)
                slot = items + f.Index++;
            break;
        }
        case XVALUE_INT_MAP:
            slot = tuzIntMapIterNext(&f.It.IntMap, &f.Key);
            break;
        case XVALUE_SET:
            slot = tuzSetIterNext(&f.It.Set);
            break;
        default:
            slot = tuzMapIterNext(&f.It.Map, &f.Name);
            if (f.From->C.Map.Count > kAhead)
                prefetchFields(&f.From->C.Map, f.It.Map.Next);
            break;
        }
        f.Child = slot ? *static_cast<xvalue *const *>(slot) : nullptr;
        return f.Child;
    }

    static void endWalk(Frame &f)
    {
        switch (f.From->Type) {
        case XVALUE_INT_MAP:
            tuzIntMapIterEnd(&f.It.IntMap);
            break;
        case XVALUE_SET:
            tuzSetIterEnd(&f.It.Set);
            break;
        case XVALUE_OBJECT:
            tuzMapIterEnd(&f.It.Map);
            break;
        default:
            break;
        }
    }

    // Stores the copy of the frame's current child in its target; on
    // failure the copy is released. made: see copy.
    bool insert(size_t index, xvalue *item, bool made)
    {
        Frame &f = frames_[index];
        xvaluebacking *to = f.Target->P.Box.Backing;
        bool stored = true;
        if (isContainer(item) && heightOf(item) >= kDepthMax) {
            tuzRaiseValue();
            stored = false;
        } else {
            switch (to->Type) {
            case XVALUE_ARRAY:
                stored = buildArrayPush(to, item);
                break;
            case XVALUE_INT_MAP:
                stored = place<IntKeys>(to, f.Key, item);
                break;
            case XVALUE_OBJECT:
                stored = placeName(f.From, to, f.Name, item);
                break;
            default:
                return addMember(f, to, item);
            }
        }
        if (!stored) {
            releaseMarked(item);
            return false;
        }
        if (made) {
            noteIn(to, item);
            item->Flags |= kStored;  // no locked change: nobody else sees it yet
        } else {
            noteStored(to, item);
        }
        return true;
    }

    template <class K>
    static bool place(xvaluebacking *to, typename K::Key key, xvalue *item)
    {
        xvalue **slot = K::add(to, key, nullptr);
        if (slot)
            *slot = item;
        return slot != nullptr;
    }

    // Names go into a map carved from the copy's arena while it is fresh;
    // they are the source's own, so neither hashed again nor looked up.
    bool placeName(const xvaluebacking *from, xvaluebacking *to, xbytesview name, xvalue *item)
    {
        xvalue **slot = nullptr;
        if (to->C.Map.Count == 0 || containers::mapCarved(&to->C.Map))
            slot = static_cast<xvalue **>(containers::mapCopyPairCarved(&to->C.Map, &arena_, &from->C.Map, name));
        else
            slot = NameKeys::add(to, xstrview{reinterpret_cast<const char *>(name.Data), name.Size}, nullptr);
        if (slot)
            *slot = item;
        return slot != nullptr;
    }

    static void noteStored(xvaluebacking *to, xvalue *item)
    {
        noteIn(to, item);
        if (!(flagsOf(item) & (kStored | kStatic)))
            flagsSet(item, kStored);
    }

    // A set hashes and compares its members through user callbacks: the
    // path is marked while it runs.
    bool addMember(const Frame &f, xvaluebacking *to, xvalue *item)
    {
        bool isNew = false;
        bool ok = hashable(item) && markPath();
        if (ok) {
            ok = tuzSetGetOrAdd(to->C.Set, &item, &isNew) != nullptr;
            unmarkPath();
        }
        if (!ok) {
            releaseMarked(item);
            return false;
        }
        if (isNew) {
            noteStored(to, item);
            return true;
        }
        // An equal member is there already: the copy is not needed, but a
        // memo entry that does not own it must not be left pointing at it.
        const size_t at = memo_.find(f.Child);
        if (at != ShellMemo<MemoEntry>::kNone && memo_[at].Target == item && !(memo_[at].Flags & kTargetPinned))
            memo_[at].Flags |= kTargetPinned;
        else
            releaseMarked(item);
        return true;
    }

    // The top frame is complete: its target is the copy.
    bool finish(xvalue **out)
    {
        Frame &f = frames_.top();
        endWalk(f);
        if (f.Memo != ShellMemo<MemoEntry>::kNone && !complete(f.Memo, f.Target)) {
            unwindTop();
            return false;
        }
        *out = f.Target;
        path_.pop();
        frames_.pop();
        return true;
    }

    void unwindTop()
    {
        Frame &f = frames_.top();
        endWalk(f);
        abandon(f.Memo);
        xvalue *target = f.Target;
        frames_.pop();
        releaseMarked(target);  // its source is still on the path
        path_.pop();
    }

    void unwind(size_t base)
    {
        while (frames_.size() > base)
            unwindTop();
    }

    /* ---- the guard path ---- */

    bool pushPath(const xvalue *s)
    {
        if (path_.size() >= kPathMax) {
            tuzRaiseValue();
            return false;
        }
        return path_.push(s);
    }

    // Marks every node of the path busy, or none (STATE when one was).
    bool markPath()
    {
        lookahead_.clear();
        for (size_t i = 0; i < path_.size(); i++)
            if (!busyMark(path_[i])) {
                for (size_t j = 0; j < i; j++)
                    busyClear(path_[j]);
                return false;
            }
        return true;
    }

    void unmarkPath()
    {
        for (size_t i = 0; i < path_.size(); i++)
            busyClear(path_[i]);
    }

    // Releases a copy with the path marked, keeping the current error.
    void releaseMarked(xvalue *v)
    {
        TuzErrorAside aside;
        const bool marked = markPath();
        releaseShell(v, m_);
        if (marked)
            unmarkPath();
    }

    Mutation &m_;
    const xvaluegraphsequencev1 *sequences_;
    size_t sequenceCount_;
    bool pins_ = false;
    bool data_ = false;
    xvaluegraphhandlecopyv1 copyHandle_ = nullptr;
    xvaluegraphobjectcopyv1 copyObject_ = nullptr;
    ptr user_ = nullptr;
    ShellMemo<MemoEntry> memo_;
    SmallStack<const xvalue *, 32> path_;
    SmallStack<Frame, 8> frames_;
    Lookahead lookahead_;
    // The copied containers' shells and backings; the builder's reference.
    Arena arena_ = {};
};

namespace {

// The sequence table sorted by TypeId, checked: NULL with ARGUMENT (or
// MEMORY) when it is not acceptable.
bool sortedSequences(const xvaluegraphcopyv1 *config, xvaluegraphsequencev1 **out, size_t *count)
{
    const size_t base = offsetof(xvaluegraphcopyv1, Sequences);
    *out = nullptr;
    *count = 0;
    if ((config->Size != sizeof *config && config->Size != base) || config->Flags > XVALUE_GRAPH_COPY_DATA_V1) {
        tuzRaiseArgument();
        return false;
    }
    const size_t n = config->Size == base ? 0 : config->SequenceCount;
    if (!n)
        return true;
    if (!(config->Flags & XVALUE_GRAPH_COPY_DATA_V1) || !config->Sequences || n >= kSequenceLimit) {
        tuzRaiseArgument();
        return false;
    }
    auto *sorted = static_cast<xvaluegraphsequencev1 *>(tuzMallocAt(n * sizeof(xvaluegraphsequencev1), TUZ_HERE));
    if (!sorted)
        return false;
    std::copy(config->Sequences, config->Sequences + n, sorted);
    std::sort(sorted, sorted + n, [](const auto &a, const auto &b) { return a.TypeId < b.TypeId; });
    for (size_t i = 0; i < n; i++) {
        const int32_t type = tuzEnumRaw(sorted[i].Type);
        if (!sorted[i].TypeId || (type != XVALUE_INT_MAP && type != XVALUE_SET) ||
            (i && sorted[i - 1].TypeId == sorted[i].TypeId)) {
            tuzFreeAt(sorted, TUZ_HERE);
            tuzRaiseArgument();
            return false;
        }
    }
    *out = sorted;
    *count = n;
    return true;
}

xvalue *graphCopy(const xvalue *value, const xvaluegraphcopyv1 *config)
{
    xvaluegraphsequencev1 *sequences = nullptr;
    size_t count = 0;
    if (config && !sortedSequences(config, &sequences, &count))
        return nullptr;
    xvalue *result;
    // A hook's continuation does not reach into a copy the hook started.
    xvaluegraphnextv1 *outer = std::exchange(tCurrent, nullptr);
    {
        Mutation m;
        GraphCopy copy(config, sequences, count, m);
        result = copy.copy(value, 0);
    }
    tCurrent = outer;
    tuzFreeAt(sequences, TUZ_HERE);
    return result;
}

// The continuation of the hook now running, or NULL with STATE.
xvaluegraphnextv1 *current(xvaluegraphnextv1 *next)
{
    if (!next || next != tCurrent) {
        tuzRaiseState();
        return nullptr;
    }
    return next;
}

}  // namespace

}  // namespace tuz::value

using namespace tuz::value;

extern "C" {

xvalue *tuzValueDeepClone(const xvalue *value) { return graphCopy(value, nullptr); }

xvalue *tuzValueGraphCopyV1(const xvalue *value, const xvaluegraphcopyv1 *config)
{
    if (!value) {
        tuzRaiseArgument();
        return nullptr;
    }
    return graphCopy(value, config);
}

xvalue *tuzValueGraphNextV1(xvaluegraphnextv1 *next, const xvalue *child)
{
    xvaluegraphnextv1 *k = current(next);
    return k ? k->Copy->next(k, child) : nullptr;
}

const xvalue *tuzValueGraphObjectGetV1(xvaluegraphnextv1 *next, xstrview key)
{
    xvaluegraphnextv1 *k = current(next);
    if (!k || !NameKeys::valid(key))
        return nullptr;
    if (k->Source->Type != XVALUE_OBJECT) {
        tuzRaiseType();
        return nullptr;
    }
    // A read of the marked source's own backing; the field is not on the
    // path, so the hook may hand it to tuzValueGraphNextV1.
    xvalue **slot = NameKeys::find(k->Source->P.Box.Backing, key);
    return slot ? *slot : nullptr;
}

}  // extern "C"
