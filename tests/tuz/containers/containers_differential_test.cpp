// Differential test: a million random operations spread over arrays, hash
// maps and sets, each mirrored on std::vector, std::unordered_map and
// std::unordered_set, comparing the whole contents after every step (slot
// maps too, against a handle-keyed std::unordered_map). Key spaces stay small
// so full comparisons stay cheap and removals often hit.
#include <tuz/array.h>
#include <tuz/map.h>
#include <tuz/set.h>
#include <tuz/slot_map.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tuz/containers/container_test_util.h"

namespace {

using Differential = ContainerTest;

constexpr int kArraySteps = 400000;
constexpr int kMapSteps = 300000;
constexpr int kSetSteps = 300000;
constexpr int kSlotSteps = 50000;

bool sameArray(const xarray &a, const std::vector<int64_t> &v)
{
    return a.Count == v.size() && (v.empty() || memcmp(a.Data, v.data(), v.size() * sizeof(int64_t)) == 0);
}

TEST_F(Differential, ArrayMatchesVector)
{
    std::mt19937_64 rng(1);
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int64_t)));
    std::vector<int64_t> v;
    auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
    for (int step = 0; step < kArraySteps; step++) {
        int64_t x = (int64_t)rng();
        const size_t n = v.size();
        // Bias towards shrinking once the array is long, so it hovers around 40 items.
        unsigned op = (unsigned)(rng() % 12);
        if (n > 40 && op < 4)
            op += 4;
        switch (op) {
        case 0:
        case 1:
            ASSERT_TRUE(tuzArrayPush(&a, &x));
            v.push_back(x);
            break;
        case 2: {
            size_t at = pick(n + 1);
            ASSERT_TRUE(tuzArrayInsert(&a, at, &x, 1));
            v.insert(v.begin() + at, x);
            break;
        }
        case 3: {
            // A run of the array's own items inserted anywhere, also straddling the point.
            if (!n)
                break;
            size_t from = pick(n), len = 1 + pick(n - from), at = pick(n + 1);
            std::vector<int64_t> run(v.begin() + from, v.begin() + from + len);
            ASSERT_TRUE(tuzArrayInsert(&a, at, tuzArrayGet(&a, from), len));
            v.insert(v.begin() + at, run.begin(), run.end());
            break;
        }
        case 4: {
            int64_t out = 0;
            if (n) {
                ASSERT_TRUE(tuzArrayPop(&a, &out));
                ASSERT_EQ(out, v.back());
                v.pop_back();
            } else {
                ASSERT_FALSE(tuzArrayPop(&a, &out));
                ASSERT_EQ(takePreset(), Preset::Index);
            }
            break;
        }
        case 5: {
            size_t at = pick(n + 2), len = 1 + pick(4);
            bool ok = at < n && n - at >= len;
            ASSERT_EQ(tuzArrayRemove(&a, at, len), ok);
            if (ok)
                v.erase(v.begin() + at, v.begin() + at + len);
            else
                ASSERT_EQ(takePreset(), Preset::Index);
            break;
        }
        case 6: {
            size_t at = pick(n + 1);
            bool ok = at < n;
            ASSERT_EQ(tuzArrayRemoveSwap(&a, at), ok);
            if (ok) {
                v[at] = v.back();
                v.pop_back();
            } else {
                ASSERT_EQ(takePreset(), Preset::Index);
            }
            break;
        }
        case 7: {
            size_t at = pick(n + 1);
            bool ok = at < n;
            ASSERT_EQ(tuzArraySet(&a, at, &x), ok);
            if (ok)
                v[at] = x;
            else
                ASSERT_EQ(takePreset(), Preset::Index);
            break;
        }
        case 8:
            if (n) {
                size_t l = pick(n), r = pick(n);
                ASSERT_TRUE(tuzArraySwap(&a, l, r));
                std::swap(v[l], v[r]);
            }
            break;
        case 9: {
            size_t to = pick(n + 8);
            ASSERT_TRUE(tuzArrayResize(&a, to));
            v.resize(to, 0);
            break;
        }
        case 10:
            if (n) {
                size_t from = pick(n), len = 1 + pick(n - from);
                std::vector<int64_t> run(v.begin() + from, v.begin() + from + len);
                ASSERT_TRUE(tuzArrayAppend(&a, tuzArrayGet(&a, from), len));
                v.insert(v.end(), run.begin(), run.end());
            }
            break;
        default:
            if (rng() % 8 == 0)
                ASSERT_TRUE(tuzArrayTrim(&a));
            else
                ASSERT_TRUE(tuzArrayReserve(&a, pick(80)));
            break;
        }
        ASSERT_TRUE(sameArray(a, v)) << "step " << step << " op " << op;
        ASSERT_EQ(tuzGetError(), nullptr) << "step " << step;
    }
    tuzArrayUnit(&a);
}

constexpr uint64_t kKeys = 48;

// Key 0 is the empty key; others carry trailing NULs so lengths vary.
std::string keyText(uint64_t k) { return k == 0 ? std::string() : "key-" + std::to_string(k) + std::string(k % 5, '\0'); }
xbytesview view(const std::string &s) { return xbytesview{(const uint8_t *)s.data(), s.size()}; }

// The slot keeps the key's number next to the value, so the comparison below
// can find the peer's pair without rebuilding key strings.
struct Slot {
    int64_t value;
    uint64_t id;
};

struct Model {
    int64_t value;
    uint64_t order;
};

// The map must hold exactly the peer's pairs, in insertion order.
bool sameMap(xmap *m, const std::unordered_map<uint64_t, Model> &peer, const std::vector<std::string> &keys)
{
    if (tuzMapCount(m) != peer.size())
        return false;
    xmapiter it;
    tuzMapIterBegin(m, &it);
    xbytesview k;
    uint64_t last = 0;
    size_t seen = 0;
    while (const void *p = tuzMapIterNext(&it, &k)) {
        const Slot &slot = *(const Slot *)p;
        auto hit = peer.find(slot.id);
        if (hit == peer.end() || hit->second.value != slot.value || hit->second.order <= last ||
            k.Size != keys[slot.id].size() || memcmp(k.Data, keys[slot.id].data(), k.Size) != 0)
            return false;
        last = hit->second.order;
        seen++;
    }
    return seen == peer.size();
}

TEST_F(Differential, MapMatchesUnorderedMap)
{
    std::mt19937_64 rng(2);
    std::vector<std::string> keys;
    for (uint64_t k = 0; k < kKeys; k++)
        keys.push_back(keyText(k));
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(Slot)));
    std::unordered_map<uint64_t, Model> peer;
    uint64_t order = 0;
    for (int step = 0; step < kMapSteps; step++) {
        const uint64_t id = rng() % kKeys;
        const xbytesview k = view(keys[id]);
        Slot x{(int64_t)rng(), id};
        auto hit = peer.find(id);
        unsigned op = (unsigned)(rng() % 10);
        switch (op) {
        case 0:
        case 1:
        case 2:
            ASSERT_TRUE(tuzMapSet(&m, k, &x));
            if (hit == peer.end())
                peer[id] = Model{x.value, ++order};
            else
                hit->second.value = x.value;
            break;
        case 3: {
            bool isNew = false;
            auto *slot = (Slot *)tuzMapGetOrAdd(&m, k, &isNew);
            ASSERT_NE(slot, nullptr);
            ASSERT_EQ(isNew, hit == peer.end());
            if (isNew) {
                slot->id = id;
                peer[id] = Model{0, ++order};
            }
            ASSERT_EQ(slot->value, peer[id].value);
            break;
        }
        case 4:
        case 5:
            ASSERT_EQ(tuzMapRemove(&m, k), hit != peer.end());
            if (hit != peer.end())
                peer.erase(hit);
            break;
        case 6: {
            Slot out{};
            ASSERT_EQ(tuzMapTake(&m, k, &out), hit != peer.end());
            if (hit != peer.end()) {
                ASSERT_EQ(out.value, hit->second.value);
                peer.erase(hit);
            }
            break;
        }
        case 7: {
            const void *slot = tuzMapConstGet(&m, k);
            ASSERT_EQ(slot != nullptr, hit != peer.end());
            if (slot) {
                ASSERT_EQ(((const Slot *)slot)->value, hit->second.value);
            }
            ASSERT_EQ(tuzMapHas(&m, k), slot != nullptr);
            break;
        }
        case 8:
            if (rng() % 2)
                ASSERT_TRUE(tuzMapTrim(&m));
            else
                ASSERT_TRUE(tuzMapReserve(&m, rng() % 64));
            break;
        default:
            if (rng() % 64 == 0) {
                tuzMapClear(&m);
                peer.clear();
            }
            break;
        }
        ASSERT_TRUE(sameMap(&m, peer, keys)) << "step " << step << " op " << op;
        ASSERT_EQ(tuzGetError(), nullptr) << "step " << step;
    }
    tuzMapUnit(&m);
}

bool sameSet(xset *s, const std::unordered_set<int32_t> &peer)
{
    if (tuzSetCount(s) != peer.size())
        return false;
    xsetiter it;
    tuzSetIterBegin(s, &it);
    size_t seen = 0;
    while (const void *item = tuzSetIterNext(&it)) {
        if (!peer.count(*(const int32_t *)item))
            return false;
        seen++;
    }
    return seen == peer.size();
}

TEST_F(Differential, SetMatchesUnorderedSet)
{
    std::mt19937_64 rng(3);
    xset s;
    ASSERT_TRUE(tuzSetInit(&s, sizeof(int32_t)));
    std::unordered_set<int32_t> peer;
    for (int step = 0; step < kSetSteps; step++) {
        int32_t x = (int32_t)(rng() % 48) - 24;
        const bool present = peer.count(x) != 0;
        unsigned op = (unsigned)(rng() % 8);
        switch (op) {
        case 0:
        case 1:
        case 2: {
            bool isNew = false;
            const void *stored = tuzSetGetOrAdd(&s, &x, &isNew);
            ASSERT_NE(stored, nullptr);
            ASSERT_EQ(isNew, !present);
            ASSERT_EQ(*(const int32_t *)stored, x);
            peer.insert(x);
            break;
        }
        case 3:
        case 4:
            ASSERT_EQ(tuzSetRemove(&s, &x), present);
            peer.erase(x);
            break;
        case 5: {
            int32_t out = 0;
            ASSERT_EQ(tuzSetTake(&s, &x, &out), present);
            if (present) {
                ASSERT_EQ(out, x);
            }
            peer.erase(x);
            break;
        }
        case 6: {
            bool found = false;
            ASSERT_TRUE(tuzSetContains(&s, &x, &found));
            ASSERT_EQ(found, present);
            ASSERT_EQ(tuzSetHas(&s, &x), present);
            break;
        }
        default:
            if (rng() % 64 == 0) {
                tuzSetClear(&s);
                peer.clear();
            } else {
                ASSERT_TRUE(tuzSetTrim(&s));
            }
            break;
        }
        ASSERT_TRUE(sameSet(&s, peer)) << "step " << step << " op " << op;
        ASSERT_EQ(tuzGetError(), nullptr) << "step " << step;
    }
    tuzSetUnit(&s);
}

// Live handles must be exactly the peer's; every handle ever removed stays dead.
TEST_F(Differential, SlotMapMatchesHandleMap)
{
    std::mt19937_64 rng(4);
    static int targets[64];
    xslotmap m;
    ASSERT_TRUE(tuzSlotMapInit(&m));
    std::unordered_map<xslot, ptr> peer;
    std::vector<xslot> dead;
    for (int step = 0; step < kSlotSteps; step++) {
        unsigned op = (unsigned)(rng() % 6);
        if (peer.size() > 32 && op <= 1)
            op = 2;  // keep the map small so the full comparison stays cheap
        ptr value = &targets[rng() % 64];
        xslot pickLive = 0;
        if (!peer.empty()) {
            auto it = peer.begin();
            std::advance(it, rng() % std::min<size_t>(peer.size(), 8));
            pickLive = it->first;
        }
        if (op <= 1 || (peer.size() < 4 && op < 4)) {
            xslot h = tuzSlotMapInsert(&m, value);
            ASSERT_NE(h, TUZ_SLOT_INVALID);
            ASSERT_EQ(peer.count(h), 0u);
            peer[h] = value;
        } else if (op == 2 && pickLive) {
            ptr out = nullptr;
            ASSERT_TRUE(tuzSlotMapRemove(&m, pickLive, &out));
            ASSERT_EQ(out, peer[pickLive]);
            peer.erase(pickLive);
            dead.push_back(pickLive);
        } else if (op == 3 && pickLive) {
            ASSERT_TRUE(tuzSlotMapSet(&m, pickLive, value));
            peer[pickLive] = value;
        } else if (op == 4 && !dead.empty()) {
            xslot h = dead[rng() % dead.size()];
            ASSERT_FALSE(tuzSlotMapContains(&m, h));
            ASSERT_EQ(tuzSlotMapGet(&m, h), nullptr);
            ASSERT_EQ(takePreset(), Preset::Index);
        } else if (rng() % 256 == 0) {
            for (auto &pair : peer)
                dead.push_back(pair.first);
            tuzSlotMapClear(&m);
            peer.clear();
        }
        ASSERT_EQ(m.Count, peer.size());
        xslotmapiter it;
        ASSERT_TRUE(tuzSlotMapIterBegin(&m, &it));
        xslot h = 0;
        size_t seen = 0;
        while (ptr v = tuzSlotMapIterNext(&it, &h)) {
            auto hit = peer.find(h);
            ASSERT_TRUE(hit != peer.end() && hit->second == v) << "step " << step;
            seen++;
        }
        ASSERT_EQ(seen, peer.size()) << "step " << step;
        ASSERT_EQ(tuzGetError(), nullptr) << "step " << step;
    }
    tuzSlotMapUnit(&m);
}

}  // namespace
