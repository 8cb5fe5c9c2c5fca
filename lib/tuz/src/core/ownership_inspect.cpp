/* The ownership-graph inspector: discovers the physical graph from anchors
 * through each node's Trace, subtracts internal edges from the real counts to
 * find external roots, and marks what those roots reach. Snapshots hand the
 * discovered nodes to a collector. The caller keeps the graph quiescent
 * (normally under a freeze); the inspector itself takes no lock. */
#include <tuz/memory.h>

#include "core/error_internal.h"

struct tuzownershipsnapshot {
    size_t Count;
    tuzownershipnode Nodes[1];
};

namespace {

constexpr size_t kNone = SIZE_MAX;

struct Node {
    tuzownershipref Ref;
    size_t Internal;
    size_t Strong;
    size_t FirstEdge;
    bool Anchor;
    bool Reachable;
};

struct Edge {
    size_t To;
    size_t Next;
};

/* Growable array on the runtime heap; capacity starts at `first` and doubles. */
template <class T>
bool reserve(T *&items, size_t &capacity, size_t needed, size_t first)
{
    if (needed <= capacity)
        return true;
    size_t next = capacity ? capacity : first;
    while (next < needed) {
        if (next > SIZE_MAX / 2 / sizeof(T)) {
            tuzRaiseSizeOverflow();
            return false;
        }
        next *= 2;
    }
    auto *grown = static_cast<T *>(tuzReallocAt(items, next * sizeof(T), TUZ_HERE));
    if (!grown)
        return false;
    items = grown;
    capacity = next;
    return true;
}

class Graph {
public:
    Graph(tuzownershipadmitproc admit, ptr admitContext) : admit_(admit), admitContext_(admitContext) {}
    ~Graph()
    {
        tuzFreeAt(nodes_, TUZ_HERE);
        tuzFreeAt(index_, TUZ_HERE);
        tuzFreeAt(edges_, TUZ_HERE);
    }
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    bool discover(const tuzownershipref *anchors, size_t anchorCount, const tuzownershipref *slots,
                  size_t slotCount);
    bool count(tuzownershiprootproc rootPolicy, ptr rootContext);
    bool reach();

    size_t nodeCount() const { return count_; }
    const Node &node(size_t i) const { return nodes_[i]; }
    size_t edgeCount() const { return internalSlots_ + edgeCount_; }
    size_t roots() const { return roots_; }
    size_t find(const void *data) const;

private:
    static size_t hash(const void *data)
    {
        uint64_t d = (uint64_t)(uintptr_t)data;
        uint64_t h = (d ^ (d >> 9)) * 0x9E3779B1ull;
        return (size_t)(h ^ (h >> 13));
    }
    bool grow();
    size_t intern(tuzownershipref ref);
    bool addEdge(size_t from, size_t to);
    static bool visit(tuzownershipref ref, ptr context);

    tuzownershipadmitproc admit_;
    ptr admitContext_;
    Node *nodes_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
    size_t *index_ = nullptr; /* node number + 1; 0 is an empty bucket */
    size_t indexCapacity_ = 0;
    Edge *edges_ = nullptr;
    size_t edgeCount_ = 0, edgeCapacity_ = 0;
    size_t internalSlots_ = 0;
    size_t roots_ = 0;
    size_t tracing_ = 0;
    bool failed_ = false;
};

size_t Graph::find(const void *data) const
{
    if (!indexCapacity_)
        return kNone;
    for (size_t i = hash(data) & (indexCapacity_ - 1);; i = (i + 1) & (indexCapacity_ - 1)) {
        if (!index_[i])
            return kNone;
        if (nodes_[index_[i] - 1].Ref.Data == data)
            return index_[i] - 1;
    }
}

bool Graph::grow()
{
    size_t capacity = indexCapacity_ ? indexCapacity_ * 2 : 32;
    auto *fresh = static_cast<size_t *>(tuzCallocAt(capacity, sizeof(size_t), TUZ_HERE));
    if (!fresh)
        return false;
    for (size_t n = 0; n < count_; n++) {
        size_t i = hash(nodes_[n].Ref.Data) & (capacity - 1);
        while (fresh[i])
            i = (i + 1) & (capacity - 1);
        fresh[i] = n + 1;
    }
    tuzFreeAt(index_, TUZ_HERE);
    index_ = fresh;
    indexCapacity_ = capacity;
    return true;
}

size_t Graph::intern(tuzownershipref ref)
{
    if (!ref.Data || !ref.Ops || !ref.Ops->Count || !ref.Ops->Trace) {
        tuzRaiseState();
        return kNone;
    }
    size_t found = find(ref.Data);
    if (found != kNone) {
        if (nodes_[found].Ref.Ops != ref.Ops) {
            tuzRaiseState();
            return kNone;
        }
        return found;
    }
    if (admit_ && !admit_(ref, admitContext_)) {
        tuzRaiseState();
        return kNone;
    }
    if ((count_ + 1 > indexCapacity_ / 2 && !grow()) || !reserve(nodes_, capacity_, count_ + 1, 16))
        return kNone;
    nodes_[count_] = Node{ref, 0, 0, kNone, false, false};
    size_t i = hash(ref.Data) & (indexCapacity_ - 1);
    while (index_[i])
        i = (i + 1) & (indexCapacity_ - 1);
    index_[i] = ++count_;
    return count_ - 1;
}

bool Graph::addEdge(size_t from, size_t to)
{
    if (!reserve(edges_, edgeCapacity_, edgeCount_ + 1, 16))
        return false;
    edges_[edgeCount_] = Edge{to, nodes_[from].FirstEdge};
    nodes_[from].FirstEdge = edgeCount_++;
    nodes_[to].Internal++;
    return true;
}

bool Graph::visit(tuzownershipref ref, ptr context)
{
    auto *g = static_cast<Graph *>(context);
    if (g->failed_)
        return false;
    if (!ref.Data)
        return true;
    size_t to = g->intern(ref);
    if (to == kNone || !g->addEdge(g->tracing_, to)) {
        g->failed_ = true;
        return false;
    }
    return true;
}

bool Graph::discover(const tuzownershipref *anchors, size_t anchorCount,
                     const tuzownershipref *slots, size_t slotCount)
{
    for (size_t a = 0; a < anchorCount; a++) {
        if (!anchors[a].Data)
            continue;
        size_t n = intern(anchors[a]);
        if (n == kNone)
            return false;
        nodes_[n].Anchor = true;
    }
    for (size_t s = 0; s < slotCount; s++) {
        if (!slots[s].Data)
            continue;
        size_t n = intern(slots[s]);
        if (n == kNone)
            return false;
        nodes_[n].Internal++;
        internalSlots_++;
    }
    /* Nodes found while tracing are appended and traced in turn. */
    for (tracing_ = 0; tracing_ < count_; tracing_++) {
        tuzownershipref ref = nodes_[tracing_].Ref;
        if (!ref.Ops->Trace(ref.Data, visit, this) || failed_) {
            if (!failed_)
                tuzRaiseState();
            return false;
        }
    }
    if (internalSlots_ + edgeCount_ < internalSlots_) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool Graph::count(tuzownershiprootproc rootPolicy, ptr rootContext)
{
    for (size_t n = 0; n < count_; n++) {
        Node &node = nodes_[n];
        size_t strong = 0;
        if (!node.Ref.Ops->Count(node.Ref.Data, &strong) || strong == 0 || strong < node.Internal) {
            tuzRaiseState();
            return false;
        }
        node.Strong = strong;
        node.Reachable = strong > node.Internal || (rootPolicy && rootPolicy(node.Ref, rootContext));
        roots_ += node.Reachable;
    }
    return true;
}

bool Graph::reach()
{
    auto *queue = static_cast<size_t *>(tuzMallocAt((count_ ? count_ : 1) * sizeof(size_t), TUZ_HERE));
    if (!queue)
        return false;
    size_t head = 0, tail = 0;
    for (size_t n = 0; n < count_; n++)
        if (nodes_[n].Reachable)
            queue[tail++] = n;
    while (head < tail) {
        for (size_t e = nodes_[queue[head++]].FirstEdge; e != kNone; e = edges_[e].Next) {
            Node &target = nodes_[edges_[e].To];
            if (!target.Reachable) {
                target.Reachable = true;
                queue[tail++] = edges_[e].To;
            }
        }
    }
    tuzFreeAt(queue, TUZ_HERE);
    return true;
}

bool argumentsOk(const tuzownershipref *anchors, size_t anchorCount, const tuzownershipref *slots,
                 size_t slotCount)
{
    return (anchors || !anchorCount) && (slots || !slotCount);
}

}  // namespace

extern "C" {

bool tuzOwnershipInspectReachable(const tuzownershipref *anchors, size_t anchorCount,
                                  const tuzownershipref *slots, size_t slotCount, bool *reachable,
                                  tuzownershipresult *result, tuzownershiprootproc rootPolicy,
                                  ptr rootContext)
{
    if (!result || (anchorCount && !reachable) || !argumentsOk(anchors, anchorCount, slots, slotCount)) {
        tuzRaiseArgument();
        return false;
    }
    Graph graph(nullptr, nullptr);
    if (!graph.discover(anchors, anchorCount, slots, slotCount) || !graph.count(rootPolicy, rootContext) ||
        !graph.reach())
        return false;
    size_t reachableAnchors = 0;
    for (size_t a = 0; a < anchorCount; a++) {
        bool r = anchors[a].Data && graph.node(graph.find(anchors[a].Data)).Reachable;
        reachable[a] = r;
        reachableAnchors += r;
    }
    *result = tuzownershipresult{graph.nodeCount(), graph.edgeCount(), graph.roots(), reachableAnchors};
    return true;
}

bool tuzOwnershipInspect(const tuzownershipref *anchors, size_t anchorCount,
                         const tuzownershipref *slots, size_t slotCount, tuzownershipresult *result)
{
    if (!result || !argumentsOk(anchors, anchorCount, slots, slotCount)) {
        tuzRaiseArgument();
        return false;
    }
    bool *flags = nullptr;
    if (anchorCount && !(flags = static_cast<bool *>(tuzCallocAt(anchorCount, sizeof(bool), TUZ_HERE))))
        return false;
    bool ok = tuzOwnershipInspectReachable(anchors, anchorCount, slots, slotCount, flags, result,
                                           nullptr, nullptr);
    tuzFreeAt(flags, TUZ_HERE);
    return ok;
}

bool tuzOwnershipSnapshotCreate(const tuzownershipref *anchors, size_t anchorCount,
                                const tuzownershipref *slots, size_t slotCount,
                                tuzownershipadmitproc admit, ptr admitContext,
                                tuzownershipsnapshot **ppSnapshot)
{
    if (!ppSnapshot || !argumentsOk(anchors, anchorCount, slots, slotCount)) {
        tuzRaiseArgument();
        return false;
    }
    Graph graph(admit, admitContext);
    if (!graph.discover(anchors, anchorCount, slots, slotCount) || !graph.count(nullptr, nullptr) ||
        !graph.reach())
        return false;
    size_t n = graph.nodeCount();
    size_t size = sizeof(tuzownershipnode);
    if (n > 1 && n - 1 > (SIZE_MAX - sizeof(tuzownershipsnapshot)) / size) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto *snapshot = static_cast<tuzownershipsnapshot *>(
        tuzMallocAt(sizeof(tuzownershipsnapshot) + (n ? n - 1 : 0) * size, TUZ_HERE));
    if (!snapshot)
        return false;
    snapshot->Count = n;
    for (size_t i = 0; i < n; i++) {
        const Node &node = graph.node(i);
        snapshot->Nodes[i] = tuzownershipnode{node.Ref, node.Strong, node.Internal, node.Reachable};
    }
    *ppSnapshot = snapshot;
    return true;
}

size_t tuzOwnershipSnapshotNodeCount(const tuzownershipsnapshot *snapshot)
{
    return snapshot ? snapshot->Count : 0;
}

bool tuzOwnershipSnapshotNode(const tuzownershipsnapshot *snapshot, size_t index,
                              tuzownershipnode *node)
{
    if (!snapshot || !node || index >= snapshot->Count) {
        tuzRaiseArgument();
        return false;
    }
    *node = snapshot->Nodes[index];
    return true;
}

void tuzOwnershipSnapshotDestroy(tuzownershipsnapshot *snapshot)
{
    tuzFreeAt(snapshot, TUZ_HERE);
}

}  // extern "C"
