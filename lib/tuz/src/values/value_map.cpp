/* INT_MAP and OBJECT values: keyed access, the insertion forms, removal,
 * edit of a shared path and the failure-atomic merges. Both containers run
 * the same templates over a key policy (int64 keys in an xintmap, byte-string
 * names in an xmap kept in first-insertion order). */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

// Any count other than one means that a write has to go to a copy.
inline bool shared(const xvaluebacking *b) { return sharersOf(b) != 1; }

// Stores item under key. When retain is false the caller's own reference moves into the map;
// otherwise a new one is taken. Kept means that the same pointer was already there and nothing
// changed.
template <class K>
Stored setKey(xvalue *map, typename K::Key key, xvalue *item, Mutation &m, bool retain)
{
    if (!K::valid(key))
        return Stored::Failed;
    xvaluebacking *b = containerOf(map, K::kType);
    if (!b)
        return Stored::Failed;
    if (shared(b)) {
        // The same pointer already stored is kept without a copy.
        xvalue **slot = K::find(b, key);
        if (slot && *slot == item)
            return alive(item) ? Stored::Kept : Stored::Failed;
    }
    // The backing returned may be a fresh copy, so the slot found above is no longer usable and
    // the key is looked up again through add.
    if (!(b = prepareStore(map, item, retain, m)))
        return Stored::Failed;
    bool isNew = false;
    xvalue **slot = K::add(b, key, &isNew);
    // The item was adopted before the slot was requested, so a failed add has to undo that.
    if (!slot) {
        unadopt(item, retain);
        return Stored::Failed;
    }
    if (isNew) {
        *slot = item;
        noteIn(b, item);
        return Stored::Yes;
    }
    xvalue *old = *slot;
    // The map already owns one reference to this pointer, so the one just adopted is surplus.
    if (old == item) {
        unadopt(item, retain);
        return Stored::Kept;
    }
    *slot = item;
    noteOut(b, old);
    noteIn(b, item);
    // The old value is released last, after the slot and the notes describe the new one, because
    // its release may run code that looks at this map.
    releaseReplaced(map, old, m);
    return Stored::Yes;
}

// The result is borrowed from the map. An invalid key and a missing key both give NULL.
template <class K>
xvalue *getKey(const xvalue *map, typename K::Key key)
{
    if (!K::valid(key))
        return nullptr;
    const xvaluebacking *b = containerOf(map, K::kType);
    xvalue **slot = b ? K::find(b, key) : nullptr;
    return slot ? *slot : nullptr;
}

template <class K>
bool hasKey(const xvalue *map, typename K::Key key)
{
    if (!K::valid(key))
        return false;
    const xvaluebacking *b = containerOf(map, K::kType);
    return b && K::find(b, key);
}

// Unlinks a key; the caller gets the value's reference. NULL when missing.
template <class K>
xvalue *takeKey(xvalue *map, typename K::Key key, Mutation &m)
{
    xvaluebacking *b = containerOf(map, K::kType);
    // The key is looked up before detach, so removing a missing key never copies a shared backing.
    // Callers have already validated the key.
    if (!b || !K::find(b, key) || !(b = detach(map, m)))
        return nullptr;
    // detach may have moved the map to its own copy, so the slot is found again. The copy has the
    // same keys, which is why the result is used unchecked.
    xvalue *item = *K::find(b, key);
    K::remove(b, key);
    noteOut(b, item);
    return item;
}

// Drops the reference that takeKey hands over. A missing key returns false and raises nothing
// here.
template <class K>
bool removeKey(xvalue *map, typename K::Key key)
{
    if (!K::valid(key))
        return false;
    Mutation m;
    xvalue *item = takeKey<K>(map, key, m);
    if (item)
        releaseReplaced(map, item, m);
    return item != nullptr;
}

// Unlike removeKey, this passes the unlinked reference on to the caller, who must release it.
template <class K>
xvalue *takeKeyPublic(xvalue *map, typename K::Key key)
{
    if (!K::valid(key))
        return nullptr;
    Mutation m;
    return takeKey<K>(map, key, m);
}

template <class K>
xvalue *editKey(xvalue *map, typename K::Key key)
{
    if (!K::valid(key))
        return nullptr;
    xvaluebacking *b = containerOf(map, K::kType);
    xvalue **slot = b ? K::find(b, key) : nullptr;
    if (!slot)
        return nullptr;
    // The slot found above belongs to the current backing. The lambda finds the same key again in
    // whichever backing editChild passes in, since that may be a private copy.
    return editChild(map, *slot, [&](xvaluebacking *own) { return K::find(own, key); });
}

// Works in two passes. The first only reads: it classifies the keys and collects the incoming
// values for the checks. The second fills a copy of the target's backing, which replaces the old
// one only when complete, so a failure at any point leaves the target as it was.
template <class K>
bool mergeKeys(xvalue *target, const xvalue *source, xvaluemergepolicy policy)
{
    xvaluebacking *tb = containerOf(target, K::kType);
    const xvaluebacking *sb = tb ? containerOf(source, K::kType) : nullptr;
    if (!sb)
        return false;
    const int32_t rule = tuzEnumRaw(policy);
    if (rule < XVALUE_MERGE_KEEP || rule > XVALUE_MERGE_ERROR) {
        tuzRaiseArgument();
        return false;
    }
    if (elementCount(sb) == 0)
        return true;
    // With one backing every key collides with itself and holds the same value, so only the ERROR
    // rule has anything to report.
    if (tb == sb) {
        if (rule != XVALUE_MERGE_ERROR)
            return true;
        tuzRaiseExists();
        return false;
    }
    Mutation m;
    // An empty INT_MAP target can share the source's backing outright. Objects are left out
    // because their backing also carries lifecycle state, which would come along with the fields.
    const bool takeWhole = K::kType == XVALUE_INT_MAP && elementCount(tb) == 0;
    size_t missing = 0;
    bool common = false, differs = false;
    // The values that will enter the target, for the cycle check.
    SmallStack<xvalue *, 32> entering;
    bool ok = true;
    // Take target {1:a, 2:b} and source {2:c, 3:d}. Key 2 sets common and differs, and key 3 makes
    // missing 1. Under KEEP only d enters; under the other rules c and d do. The later total is 2
    // + 1 = 3.
    K::each(sb, [&](typename K::Key key, xvalue *v) {
        xvalue **slot = takeWhole ? nullptr : K::find(tb, key);
        if (slot) {
            common = true;
            differs |= *slot != v;
        } else {
            missing++;
        }
        if (!slot || rule != XVALUE_MERGE_KEEP)
            ok = entering.push(v);
        return ok;
    });
    if (!ok)
        return false;
    // A common key is an error even if both sides hold the same pointer.
    if (rule == XVALUE_MERGE_ERROR && common) {
        tuzRaiseExists();
        return false;
    }
    // Nothing would change, so the target keeps its backing and no copy is made.
    if (missing == 0 && (rule == XVALUE_MERGE_KEEP || !differs))
        return true;
    size_t total = 0;
    if (__builtin_add_overflow(elementCount(tb), missing, &total)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    // entering has at least one element here: either a key was missing, or the rule is not KEEP
    // and the common keys were pushed. Taking the address of element 0 therefore holds.
    if (!acyclic(&entering[0], entering.size(), target, nullptr))
        return false;
    // objectFinalize sets this flag on the shell it lends out, and a backing must not be swapped
    // while its finalizer is running.
    if (flagsOf(target) & kFinalizing) {
        tuzRaiseState();
        return false;
    }
    xvaluebacking *fresh;
    if (takeWhole) {
        // The cast serves only to count the reference. The contents stay shared, and a later write
        // through either map copies first.
        fresh = const_cast<xvaluebacking *>(sb);
        if (!backingRetain(fresh)) {
            tuzRaiseState();
            return false;
        }
        return backingReplace(target, fresh, m);
    }
    if (!(fresh = backingCopy(tb, m)))
        return false;
    // Room for the final count is reserved before any value is retained.
    ok = K::reserve(fresh, total) && K::each(sb, [&](typename K::Key key, xvalue *v) {
        bool isNew = false;
        if (rule == XVALUE_MERGE_KEEP && K::find(fresh, key))
            return true;
        // The reference is taken before the slot exists, so the copy never holds a value it does
        // not own; a failed add gives it back.
        if (!retainRaw(v)) {
            tuzRaiseState();
            return false;
        }
        xvalue **slot = K::add(fresh, key, &isNew);
        if (!slot) {
            unadopt(v, true);
            return false;
        }
        // For a key already present, the copy's reference to the old value is exchanged for the
        // new one. If both are the same pointer, the retain and the release cancel out.
        xvalue *old = isNew ? nullptr : *slot;
        *slot = v;
        noteIn(fresh, v);
        if (old) {
            noteOut(fresh, old);
            releaseShell(old, m);  // the target's own backing still holds it
        }
        return true;
    });
    if (!ok) {
        // Keeps the merge's own error current while the half-filled copy and its references are
        // released.
        TuzErrorAside aside;
        backingRelease(fresh, nullptr, m);
        return false;
    }
    return backingReplace(target, fresh, m);
}

// The field at a position in first-insertion order.
xvalue *objectAt(const xvaluebacking *b, size_t index, xstrview *key)
{
    // Walks from the first field, so the cost grows with index. The caller must have checked index
    // against Count, because the slot is dereferenced without a test.
    xmapiter it;
    if (!tuzMapIterBegin(&const_cast<xvaluebacking *>(b)->C.Map, &it))
        return nullptr;
    xbytesview name{};
    ptr slot = nullptr;
    // Index 2 takes three steps, since the first call to Next yields field 0.
    for (size_t i = 0; i <= index; i++)
        slot = tuzMapIterNext(&it, &name);
    tuzMapIterEnd(&it);
    if (key)
        *key = xstrview{reinterpret_cast<const char *>(name.Data), name.Size};
    return *static_cast<xvalue **>(slot);
}

template <Form F>
bool objectSet(xvalue *object, xstrview key, xvalue **slot, xvalue *item)
{
    return insertWith(F, object, slot, item, [&](xvalue *v, Mutation &m, bool retain) {
        return setKey<NameKeys>(object, key, v, m, retain);
    });
}

template <Form F>
bool intMapSet(xvalue *map, int64 key, xvalue **slot, xvalue *item)
{
    return insertWith(F, map, slot, item, [&](xvalue *v, Mutation &m, bool retain) {
        return setKey<IntKeys>(map, key, v, m, retain);
    });
}

}  // namespace

extern "C" {

/* ---- INT_MAP ---- */

xvalue *tuzValueIntMapGet(const xvalue *map, int64 key) { return getKey<IntKeys>(map, key); }
bool tuzValueIntMapHas(const xvalue *map, int64 key) { return hasKey<IntKeys>(map, key); }

bool tuzValueIntMapSet(xvalue *map, int64 key, xvalue *item)
{
    return intMapSet<Form::Plain>(map, key, nullptr, item);
}

bool tuzValueIntMapSetTake(xvalue *map, int64 key, xvalue **slot)
{
    return intMapSet<Form::Take>(map, key, slot, nullptr);
}

bool tuzValueIntMapSetNew(xvalue *map, int64 key, xvalue *item)
{
    return intMapSet<Form::New>(map, key, nullptr, item);
}

bool tuzValueIntMapRemove(xvalue *map, int64 key) { return removeKey<IntKeys>(map, key); }
xvalue *tuzValueIntMapTake(xvalue *map, int64 key) { return takeKeyPublic<IntKeys>(map, key); }
xvalue *tuzValueIntMapEdit(xvalue *map, int64 key) { return editKey<IntKeys>(map, key); }

bool tuzValueIntMapMerge(xvalue *target, const xvalue *source, xvaluemergepolicy policy)
{
    return mergeKeys<IntKeys>(target, source, policy);
}

/* ---- OBJECT ---- */

xvalue *tuzValueObjectGet(const xvalue *object, xstrview key) { return getKey<NameKeys>(object, key); }
bool tuzValueObjectHas(const xvalue *object, xstrview key) { return hasKey<NameKeys>(object, key); }

// Both the returned value and the key view are borrowed from the object. An index equal to Count
// is already out of range.
xvalue *tuzValueObjectAt(const xvalue *object, size_t index, xstrview *key)
{
    const xvaluebacking *b = containerOf(object, XVALUE_OBJECT);
    if (!b)
        return nullptr;
    // Writing the key into the object's own shell would damage it, so that is refused before any
    // lookup.
    if (key && tuzMemRangesOverlap(key, sizeof *key, object, shellBytes(object))) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (index >= b->C.Map.Count) {
        tuzRaiseRange();
        return nullptr;
    }
    return objectAt(b, index, key);
}

bool tuzValueObjectSet(xvalue *object, xstrview key, xvalue *item)
{
    return objectSet<Form::Plain>(object, key, nullptr, item);
}

bool tuzValueObjectSetTake(xvalue *object, xstrview key, xvalue **slot)
{
    return objectSet<Form::Take>(object, key, slot, nullptr);
}

bool tuzValueObjectSetNew(xvalue *object, xstrview key, xvalue *item)
{
    return objectSet<Form::New>(object, key, nullptr, item);
}

// Uses up the caller's reference to item whether or not the store succeeds. Unlike setKey, it
// releases the replaced value only after the first Mutation scope has closed.
bool tuzValueObjectSetNewPostCommit(xvalue *object, xstrview key, xvalue *item)
{
    if (!item)
        return false;  // the failed constructor's error stays current
    xvalue *old = nullptr;
    bool ok = false;
    bool held = false;
    {
        Mutation m;
        // This extra reference keeps the object alive until the end, even if releasing the old
        // value drops every other one.
        held = retainChecked(object);
        xvaluebacking *b = nullptr;
        // The tests run in order and the first failure skips the rest. Passing false to
        // prepareStore moves the caller's reference in without taking another.
        if (held && NameKeys::valid(key) && (b = containerOf(object, XVALUE_OBJECT)) &&
            (b = prepareStore(object, item, false, m))) {
            bool isNew = false;
            if (xvalue **slot = NameKeys::add(b, key, &isNew)) {
                // The same pointer stored again: "old" is the caller's reference.
                old = isNew ? nullptr : *slot;
                *slot = item;
                if (old)
                    noteOut(b, old);
                noteIn(b, item);
                ok = true;
            }
        }
        // Every failed path above ends here, so item is given up exactly once.
        if (!ok)
            consume(item, m);
    }
    // The former value goes after the scope, with the object not marked busy,
    // so its destructor may use independent references to the object.
    TuzErrorAside aside;
    Mutation m;
    if (old)
        releaseShell(old, m);
    // The object goes after the old value, whose destructor may still use it, and only if the
    // retain at the start succeeded.
    if (held)
        releaseShell(object, m);
    return ok;
}

bool tuzValueObjectRemove(xvalue *object, xstrview key) { return removeKey<NameKeys>(object, key); }
xvalue *tuzValueObjectTake(xvalue *object, xstrview key) { return takeKeyPublic<NameKeys>(object, key); }
xvalue *tuzValueObjectEdit(xvalue *object, xstrview key) { return editKey<NameKeys>(object, key); }

bool tuzValueObjectMerge(xvalue *target, const xvalue *source, xvaluemergepolicy policy)
{
    return mergeKeys<NameKeys>(target, source, policy);
}

}  // extern "C"
