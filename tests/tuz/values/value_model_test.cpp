// Model-based check of copy on write: random clone, mutate, edit, merge,
// extend, set algebra, iterate and release sequences run against a plain C++
// model in which every shell is an independent value. After every step each
// live shell must read exactly as its model, and every open iterator and
// cursor must go on returning the snapshot it started with. The fixture then
// checks that every shell and backing was freed.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tuz/values/value_test_util.h"

namespace {

enum Kind { kInt, kArray, kObject, kIntMap, kSet };

struct Model {
    // Defined below the class: its members hold Model, complete only there.
    Model();
    Model(const Model &);
    Model(Model &&) noexcept;
    Model &operator=(const Model &);
    Model &operator=(Model &&) noexcept;
    ~Model();

    Kind kind = kInt;
    int64 i = 0;
    std::vector<Model> items;                           // array
    std::vector<std::pair<std::string, Model>> fields;  // object, first-insertion order
    std::map<int64, Model> entries;                     // int map
    std::vector<int64> members;                         // set of ints, insertion order

    size_t count() const
    {
        switch (kind) {
        case kArray:
            return items.size();
        case kObject:
            return fields.size();
        case kIntMap:
            return entries.size();
        case kSet:
            return members.size();
        default:
            return 0;
        }
    }
    Model *field(const std::string &k)
    {
        for (auto &f : fields)
            if (f.first == k)
                return &f.second;
        return nullptr;
    }
    std::string dump() const
    {
        std::string out;
        bool first = true;
        auto sep = [&] {
            if (!first)
                out += ",";
            first = false;
        };
        switch (kind) {
        case kInt:
            return std::to_string(i);
        case kArray:
            out = "[";
            for (auto &m : items)
                sep(), out += m.dump();
            return out + "]";
        case kObject:
            out = "{";
            for (auto &f : fields)
                sep(), out += f.first + ":" + f.second.dump();
            return out + "}";
        case kIntMap:
            out = "i{";
            for (auto &e : entries)
                sep(), out += std::to_string(e.first) + ":" + e.second.dump();
            return out + "}";
        case kSet:
            out = "#{";
            for (int64 m : members)
                sep(), out += std::to_string(m);
            return out + "}";
        }
        return out;
    }
    // Element dumps in iteration order.
    std::vector<std::string> elements() const
    {
        std::vector<std::string> out;
        switch (kind) {
        case kArray:
            for (auto &m : items)
                out.push_back(m.dump());
            break;
        case kObject:
            for (auto &f : fields)
                out.push_back(f.second.dump());
            break;
        case kIntMap:
            for (auto &e : entries)
                out.push_back(e.second.dump());
            break;
        case kSet:
            for (int64 m : members)
                out.push_back(std::to_string(m));
            break;
        default:
            break;
        }
        return out;
    }
    bool operator==(const Model &o) const
    {
        if (kind != o.kind)
            return false;
        switch (kind) {
        case kInt:
            return i == o.i;
        case kArray:
            return items == o.items;
        case kObject: {
            if (fields.size() != o.fields.size())
                return false;
            for (auto &f : fields) {
                auto it = std::find_if(o.fields.begin(), o.fields.end(), [&](auto &g) { return g.first == f.first; });
                if (it == o.fields.end() || !(it->second == f.second))
                    return false;
            }
            return true;
        }
        case kIntMap:
            return entries == o.entries;
        case kSet: {
            auto a = members, b = o.members;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            return a == b;
        }
        }
        return false;
    }
};

Model::Model() = default;
Model::Model(const Model &) = default;
Model::Model(Model &&) noexcept = default;
Model &Model::operator=(const Model &) = default;
Model &Model::operator=(Model &&) noexcept = default;
Model::~Model() = default;

struct Slot {
    Val value;
    Model model;
};

struct Walk {
    xvalueiter *iter = nullptr;
    xvaluecursor *cursor = nullptr;
    std::vector<std::string> expected;
    size_t at = 0;
};

class ModelRun {
public:
    explicit ModelRun(uint32_t seed) : rng_(seed) {}
    ~ModelRun()
    {
        for (Walk &w : walks_) {
            tuzValueIterDestroy(w.iter);
            tuzValueCursorRelease(w.cursor);
        }
    }

    void run(int steps)
    {
        for (int step = 0; step < steps; step++) {
            const int op = pick(16);
            opName_ = "op " + std::to_string(op) + " at step " + std::to_string(step);
            apply(op);
            ASSERT_EQ(takeKind(), XERR_NONE) << opName_;
            for (size_t s = 0; s < slots_.size(); s++)
                ASSERT_EQ(dump(slots_[s].value), slots_[s].model.dump()) << opName_ << " slot " << s;
            if (::testing::Test::HasFatalFailure())
                return;
        }
        while (!walks_.empty())
            advanceWalk(0, true);
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string key() { return std::string(1, (char)('a' + pick(5))); }

    Slot *any(Kind kind)
    {
        std::vector<Slot *> match;
        for (auto &s : slots_)
            if (s.model.kind == kind)
                match.push_back(&s);
        return match.empty() ? nullptr : match[pick((int)match.size())];
    }

    Slot *anyContainer()
    {
        std::vector<Slot *> match;
        for (auto &s : slots_)
            if (s.model.kind != kInt)
                match.push_back(&s);
        return match.empty() ? nullptr : match[pick((int)match.size())];
    }

    // A fresh item to insert and its model: an int, or a clone of a live
    // shell (never a live shell itself, so no insertion can make a cycle).
    std::pair<xvalue *, Model> item(bool scalarOnly)
    {
        if (scalarOnly || slots_.empty() || pick(3) == 0) {
            Model m;
            m.i = pick(50);
            return {Int(m.i), m};
        }
        Slot &s = slots_[pick((int)slots_.size())];
        if (s.model.count() > 12)
            return item(true);
        return {tuzValueClone(s.value), s.model};
    }

    void create()
    {
        const Kind kind = (Kind)pick(5);
        Slot s;
        s.model.kind = kind;
        switch (kind) {
        case kInt:
            s.model.i = pick(50);
            s.value = Val(Int(s.model.i));
            break;
        case kArray:
            s.value = Val(tuzValueArray());
            break;
        case kObject:
            s.value = Val(tuzValueObject());
            break;
        case kIntMap:
            s.value = Val(tuzValueIntMap());
            break;
        case kSet:
            s.value = Val(tuzValueSet());
            break;
        }
        slots_.push_back(std::move(s));
    }

    void insert(Slot &s)
    {
        switch (s.model.kind) {
        case kArray: {
            auto [v, m] = item(false);
            const size_t at = pick((int)s.model.items.size() + 1);
            ASSERT_TRUE(tuzValueArrayInsertNew(s.value, at, v)) << opName_;
            s.model.items.insert(s.model.items.begin() + (ptrdiff_t)at, m);
            break;
        }
        case kObject: {
            auto [v, m] = item(false);
            const std::string k = key();
            ASSERT_TRUE(tuzValueObjectSetNew(s.value, sv(k), v)) << opName_;
            if (Model *f = s.model.field(k))
                *f = m;
            else
                s.model.fields.emplace_back(k, m);
            break;
        }
        case kIntMap: {
            auto [v, m] = item(false);
            const int64 k = pick(8);
            ASSERT_TRUE(tuzValueIntMapSetNew(s.value, k, v)) << opName_;
            s.model.entries[k] = m;
            break;
        }
        case kSet: {
            const int64 n = pick(20);
            ASSERT_TRUE(tuzValueSetAddNew(s.value, Int(n))) << opName_;
            if (std::find(s.model.members.begin(), s.model.members.end(), n) == s.model.members.end())
                s.model.members.push_back(n);
            break;
        }
        default:
            break;
        }
    }

    void remove(Slot &s)
    {
        switch (s.model.kind) {
        case kArray:
            if (!s.model.items.empty()) {
                const size_t at = pick((int)s.model.items.size());
                if (pick(2)) {
                    Val taken(tuzValueArrayTake(s.value, at));
                    ASSERT_EQ(dump(taken), s.model.items[at].dump());
                } else {
                    ASSERT_TRUE(tuzValueArrayRemove(s.value, at, 1));
                }
                s.model.items.erase(s.model.items.begin() + (ptrdiff_t)at);
            }
            break;
        case kObject: {
            const std::string k = key();
            const bool present = s.model.field(k) != nullptr;
            ASSERT_EQ(tuzValueObjectRemove(s.value, sv(k)), present);
            std::erase_if(s.model.fields, [&](auto &f) { return f.first == k; });
            break;
        }
        case kIntMap: {
            const int64 k = pick(8);
            ASSERT_EQ(tuzValueIntMapRemove(s.value, k), s.model.entries.count(k) == 1);
            s.model.entries.erase(k);
            break;
        }
        case kSet: {
            const int64 n = pick(20);
            const bool present = std::erase(s.model.members, n) > 0;
            ASSERT_EQ(tuzValueSetRemove(s.value, Val(Int(n))), present);
            break;
        }
        default:
            break;
        }
    }

    // Edits a container element in place through the path.
    void edit(Slot &s)
    {
        xvalue *child = nullptr;
        Model *m = nullptr;
        if (s.model.kind == kArray && !s.model.items.empty()) {
            const size_t at = pick((int)s.model.items.size());
            if (s.model.items[at].kind != kArray)
                return;
            child = tuzValueArrayEdit(s.value, at);
            m = &s.model.items[at];
        } else if (s.model.kind == kObject && !s.model.fields.empty()) {
            auto &f = s.model.fields[pick((int)s.model.fields.size())];
            if (f.second.kind != kArray)
                return;
            child = tuzValueObjectEdit(s.value, sv(f.first));
            m = &f.second;
        } else {
            return;
        }
        ASSERT_NE(child, nullptr) << opName_;
        const int64 n = pick(50);
        ASSERT_TRUE(tuzValueArrayAppendNew(child, Int(n)));
        Model leaf;
        leaf.i = n;
        m->items.push_back(leaf);
    }

    void bulk(Slot &s)
    {
        Slot *other = any(s.model.kind);
        if (!other)
            return;
        switch (s.model.kind) {
        case kArray: {
            ASSERT_TRUE(tuzValueArrayExtend(s.value, other->value));
            auto copy = other->model.items;
            s.model.items.insert(s.model.items.end(), copy.begin(), copy.end());
            break;
        }
        case kObject: {
            const auto policy = (xvaluemergepolicy)pick(2);
            ASSERT_TRUE(tuzValueObjectMerge(s.value, other->value, policy));
            auto source = other->model.fields;
            for (auto &f : source) {
                if (Model *mine = s.model.field(f.first)) {
                    if (policy == XVALUE_MERGE_REPLACE)
                        *mine = f.second;
                } else {
                    s.model.fields.push_back(f);
                }
            }
            break;
        }
        case kIntMap: {
            ASSERT_TRUE(tuzValueIntMapMerge(s.value, other->value, XVALUE_MERGE_REPLACE));
            auto source = other->model.entries;
            for (auto &e : source)
                s.model.entries[e.first] = e.second;
            break;
        }
        case kSet: {
            Val u(tuzValueSetUnion(s.value, other->value));
            Model m = s.model;
            for (int64 n : other->model.members)
                if (std::find(m.members.begin(), m.members.end(), n) == m.members.end())
                    m.members.push_back(n);
            slots_.push_back(Slot{std::move(u), m});
            break;
        }
        default:
            break;
        }
    }

    void startWalk(Slot &s)
    {
        Walk w;
        w.expected = s.model.elements();
        if (pick(2))
            w.iter = tuzValueIterCreate(s.value);
        else
            w.cursor = tuzValueCursorCreate(s.value);
        ASSERT_TRUE(w.iter || w.cursor);
        walks_.push_back(std::move(w));
    }

    // One step of a walk; to the end when finish is set. A finished walk goes.
    void advanceWalk(size_t index, bool finish)
    {
        Walk &w = walks_[index];
        do {
            xvalue *v = nullptr;
            xvaluekey k;
            const xvalueiterresult r =
                w.iter ? tuzValueIterAdvance(w.iter, &k, &v) : tuzValueCursorAdvance(w.cursor, &k, &v);
            ASSERT_NE(r, XVALUE_ITER_ERROR) << opName_;
            if (r == XVALUE_ITER_END) {
                ASSERT_EQ(w.at, w.expected.size()) << opName_;
                tuzValueIterDestroy(w.iter);
                tuzValueCursorRelease(w.cursor);
                walks_.erase(walks_.begin() + (ptrdiff_t)index);
                return;
            }
            ASSERT_LT(w.at, w.expected.size()) << opName_;
            ASSERT_EQ(dump(v), w.expected[w.at++]) << opName_;
        } while (finish);
    }

    void apply(int op)
    {
        if (slots_.size() < 3 || op == 0) {
            create();
            return;
        }
        Slot &s = slots_[pick((int)slots_.size())];
        switch (op) {
        case 1:
        case 2: {
            Slot c{Val(tuzValueClone(s.value)), s.model};
            slots_.push_back(std::move(c));
            break;
        }
        case 3:
        case 4:
        case 5:
            insert(s);
            break;
        case 6:
        case 7:
            remove(s);
            break;
        case 8:
            edit(s);
            break;
        case 9:
            bulk(s);
            break;
        case 10:
            if (s.model.kind != kInt && walks_.size() < 6)
                startWalk(s);
            break;
        case 11:
        case 12:
            if (!walks_.empty())
                advanceWalk(pick((int)walks_.size()), false);
            break;
        case 13:
            if (slots_.size() > 4)
                slots_.erase(slots_.begin() + pick((int)slots_.size()));
            break;
        case 14: {
            Slot &o = slots_[pick((int)slots_.size())];
            ASSERT_EQ(tuzValueEqual(s.value, o.value), s.model == o.model) << opName_;
            break;
        }
        case 15:
            if (s.model.kind != kInt && pick(4) == 0) {
                ASSERT_TRUE(tuzValueClear(s.value));
                Model empty;
                empty.kind = s.model.kind;
                s.model = empty;
            }
            break;
        default:
            break;
        }
        if (slots_.size() > 40)
            slots_.erase(slots_.begin());
    }

    std::mt19937 rng_;
    std::vector<Slot> slots_;
    std::vector<Walk> walks_;
    std::string opName_;
};

using ValueModel = ValueTest;

TEST_F(ValueModel, NoShellIteratorOrCursorSeesAnotherShellsChange)
{
    for (uint32_t seed : {1u, 2u, 3u, 42u}) {
        SCOPED_TRACE(seed);
        ModelRun run(seed);
        run.run(4000);
        if (HasFatalFailure())
            return;
    }
}

}  // namespace
