/* Wave assignment without comparing every pair of calls. A call's wave is
 * one more than the highest wave among the earlier calls it conflicts
 * with, and each conflict rule reduces to a maximum kept per key: fences
 * (unknown, serialised or serial tools), exclusive effect bits, serial
 * groups, and resources. Resource texts are interned as chains of the
 * segments between path boundaries, so "a is a path prefix of b" becomes
 * "a's node lies on b's chain" and costs one walk of b. */
#include "tarn_internal.h"

#include <tuz/error.h>

#include <new>

namespace tarn {

namespace {

constexpr tarn_tool_effects kExclusiveEffects =
    TARN_TOOL_EFFECT_PROCESS | TARN_TOOL_EFFECT_SCHEDULE | TARN_TOOL_EFFECT_AGENT_DELEGATION;
constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kKinds = TARN_RESOURCE_AGENT + 1; /* node i < kKinds roots kind i */
/* Beyond this many interned prefixes a call is fenced instead: the index
 * stays bounded whatever the texts, at the price of an extra wave. */
constexpr uint32_t kMaxNodes = uint32_t(1) << 22;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool separator(char c) { return c == '/' || c == '\\'; }

/* Highest waves of earlier calls, +1 stored so 0 means none. */
struct Waves {
    uint32_t any;
    uint32_t write;
};

void raise(uint32_t &slot, uint32_t wave) { slot = slot > wave + 1 ? slot : wave + 1; }

struct Node {
    uint32_t parent;
    uint32_t length;
    const char *segment;
    uint64_t hash;
    Waves exact; /* resources equal to this text */
    Waves under; /* paths this text is a path prefix of, themselves included */
};

}  // namespace

struct WaveIndex {
    Node *nodes = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t *slots = nullptr;
    uint32_t slotMask = 0;
    uint32_t fence = 0;       /* highest fenced wave + 1 */
    uint32_t exclusive[8] = {}; /* per effect bit */
    struct Group {
        const char *name;
        uint32_t wave;
    } *groups = nullptr;
    size_t groupCount = 0;
    size_t groupCapacity = 0;

    ~WaveIndex()
    {
        tuzFree(nodes);
        tuzFree(slots);
        tuzFree(groups);
    }

    static uint64_t hashOf(uint32_t parent, const char *segment, uint32_t length)
    {
        uint64_t h = 0xcbf29ce484222325ull ^ parent;
        for (uint32_t i = 0; i < length; i++)
            h = (h ^ static_cast<unsigned char>(fold(segment[i]))) * 0x100000001b3ull;
        return h;
    }

    bool same(const Node &n, uint32_t parent, const char *segment, uint32_t length, uint64_t hash) const
    {
        if (n.hash != hash || n.parent != parent || n.length != length)
            return false;
        for (uint32_t i = 0; i < length; i++)
            if (fold(n.segment[i]) != fold(segment[i]))
                return false;
        return true;
    }

    bool rehash(uint32_t size)
    {
        auto *fresh = static_cast<uint32_t *>(tuzMalloc(size_t(size) * sizeof(uint32_t)));
        if (!fresh)
            return false;
        memset(fresh, 0xFF, size_t(size) * sizeof(uint32_t));
        for (uint32_t id = kKinds; id < count; id++) {
            uint32_t s = static_cast<uint32_t>(nodes[id].hash) & (size - 1);
            while (fresh[s] != kNone)
                s = (s + 1) & (size - 1);
            fresh[s] = id;
        }
        tuzFree(slots);
        slots = fresh;
        slotMask = size - 1;
        return true;
    }

    bool init()
    {
        capacity = 1024;
        nodes = static_cast<Node *>(tuzCalloc(capacity, sizeof(Node)));
        if (!nodes || !rehash(2048))
            return false;
        for (uint32_t k = 0; k < kKinds; k++)
            nodes[k].parent = kNone;
        count = kKinds;
        return true;
    }

    /* The node of parent + segment; kNone when absent and not created.
     * *failed tells memory running out apart from the budget. */
    uint32_t find(uint32_t parent, const char *segment, uint32_t length, bool create, bool *failed)
    {
        uint64_t hash = hashOf(parent, segment, length);
        uint32_t s = static_cast<uint32_t>(hash) & slotMask;
        for (; slots[s] != kNone; s = (s + 1) & slotMask)
            if (same(nodes[slots[s]], parent, segment, length, hash))
                return slots[s];
        if (!create || count >= kMaxNodes)
            return kNone;
        if (count == capacity) {
            void *grown = tuzRealloc(nodes, size_t(capacity) * 2 * sizeof(Node));
            if (!grown) {
                *failed = true;
                return kNone;
            }
            nodes = static_cast<Node *>(grown);
            capacity *= 2;
        }
        uint32_t id = count++;
        nodes[id] = Node{parent, length, segment, hash, {}, {}};
        if (uint64_t(count) * 2 > uint64_t(slotMask) + 1) {
            if (!rehash((slotMask + 1) * 2)) {
                *failed = true;
                return kNone;
            }
        } else {
            slots[s] = id;
        }
        return id;
    }

    uint32_t *groupSlot(const char *name, bool create, bool *failed)
    {
        for (size_t g = 0; g < groupCount; g++)
            if (strcmp(groups[g].name, name) == 0)
                return &groups[g].wave;
        if (!create)
            return nullptr;
        if (groupCount == groupCapacity) {
            size_t n = groupCapacity ? groupCapacity * 2 : 8;
            void *grown = tuzRealloc(groups, n * sizeof(Group));
            if (!grown) {
                *failed = true;
                return nullptr;
            }
            groups = static_cast<Group *>(grown);
            groupCapacity = n;
        }
        groups[groupCount] = Group{name, 0};
        return &groups[groupCount++].wave;
    }
};

namespace {

/* Visits the interned prefixes of one resource: for a path every boundary
 * (before or after a separator, and the end), for other kinds the whole
 * text. Returns false when a prefix is missing (lookup) or cannot be made. */
template <class Visit>
bool walk(WaveIndex &index, const tarn_permission_resource &r, const char *text, bool create, bool *failed,
          Visit visit)
{
    uint32_t node = static_cast<uint32_t>(r.eKind);
    size_t length = strlen(text);
    if (r.eKind != TARN_RESOURCE_PATH) {
        node = index.find(node, text, static_cast<uint32_t>(length), create, failed);
        if (node == kNone)
            return false;
        visit(index.nodes[node], true);
        return true;
    }
    size_t previous = 0;
    for (size_t k = 0; k <= length; k++) {
        bool boundary = k == length || (k && separator(text[k - 1])) || separator(text[k]);
        if (!boundary)
            continue;
        if (k > previous) {
            node = index.find(node, text + previous, static_cast<uint32_t>(k - previous), create, failed);
            if (node == kNone)
                return false;
            previous = k;
        }
        visit(index.nodes[node], k == length);
    }
    return true;
}

bool fenced(const PlanItem &item) { return !item.entry || item.serialize || !item.entry->parallelSafe; }

}  // namespace

WaveIndex *waveIndexCreate()
{
    void *block = tuzCalloc(1, sizeof(WaveIndex));
    if (!block)
        return nullptr;
    auto *index = new (block) WaveIndex();
    if (!index->init()) {
        waveIndexDestroy(index);
        return nullptr;
    }
    return index;
}

void waveIndexDestroy(WaveIndex *index)
{
    if (!index)
        return;
    index->~WaveIndex();
    tuzFree(index);
}

bool waveIndexAssign(WaveIndex *index, PlanItem *item, uint32_t waveCount)
{
    bool failed = false;
    uint32_t w = 0; /* the wave, from the maxima (which hold wave + 1) */
    const CatalogEntry *e = item->entry;
    bool fence = fenced(*item);
    if (!fence) {
        w = index->fence;
        tarn_tool_effects exclusive = e->tool.effects & kExclusiveEffects;
        for (uint32_t bit = 0; bit < 8; bit++)
            if (exclusive & (tarn_tool_effects(1) << bit))
                w = w > index->exclusive[bit] ? w : index->exclusive[bit];
        if (e->serialGroup) {
            uint32_t *g = index->groupSlot(e->serialGroup, false, &failed);
            if (g)
                w = w > *g ? w : *g;
        }
        /* Reads the maxima and interns this call's resources in one walk:
         * a node made here holds zeros until the call is recorded, and a
         * budget overflow fences the call whatever was read. */
        for (size_t k = 0; k < item->writer.count && !fence; k++) {
            const tarn_permission_resource &r = item->writer.resources[k];
            bool writes = r.uAccess != TARN_RESOURCE_ACCESS_READ;
            fence = !walk(*index, r, item->compared[k], true, &failed, [&](const Node &n, bool whole) {
                uint32_t exact = writes ? n.exact.any : n.exact.write;
                w = w > exact ? w : exact;
                if (whole) {
                    uint32_t under = writes ? n.under.any : n.under.write;
                    w = w > under ? w : under;
                }
            });
        }
        if (failed)
            return false;
    }
    if (fence) {
        w = waveCount;
        item->serialize = true;
    }
    item->wave = w;
    if (fence) {
        raise(index->fence, w);
        return true;
    }
    tarn_tool_effects exclusive = e->tool.effects & kExclusiveEffects;
    for (uint32_t bit = 0; bit < 8; bit++)
        if (exclusive & (tarn_tool_effects(1) << bit))
            raise(index->exclusive[bit], w);
    if (e->serialGroup) {
        uint32_t *g = index->groupSlot(e->serialGroup, true, &failed);
        if (!g)
            return false;
        raise(*g, w);
    }
    for (size_t k = 0; k < item->writer.count; k++) {
        const tarn_permission_resource &r = item->writer.resources[k];
        bool writes = r.uAccess != TARN_RESOURCE_ACCESS_READ;
        walk(*index, r, item->compared[k], false, &failed, [&](Node &n, bool whole) {
            raise(n.under.any, w);
            if (writes)
                raise(n.under.write, w);
            if (whole) {
                raise(n.exact.any, w);
                if (writes)
                    raise(n.exact.write, w);
            }
        });
    }
    return true;
}

}  // namespace tarn
