/* Snapshot iteration: an iterator holds one reference to the backing it
 * started on, so any mutation through any shell copies first and the
 * snapshot never changes under it. Iterating an object with a finalizer also
 * holds its shell, so the finalizer cannot run while fields are borrowed.
 * Cursors are counted heap iterations that several owners may share. */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

// Shared start for stack iterators, heap iterators and cursors; direction must be 1 or -1, which
// next() checks later. The iterator must be zeroed or ended beforehand, because Backing is read
// before anything is written. If begin fails, the iterator is left unwritten and no reference
// stays held.
bool begin(const xvalue *container, xvalueiter *it, int direction)
{
    if (!it || (container && tuzMemRangesOverlap(it, sizeof *it, container, shellBytes(container)))) {
        tuzRaiseArgument();
        return false;
    }
    xvaluebacking *b = containerOf(container, -1);
    if (!b)
        return false;
    // Starting over a live iterator would overwrite its Backing and lose that reference, so
    // tuzValueIterEnd has to come first.
    if (it->Backing) {
        tuzRaiseState();
        return false;
    }
    Mutation m;
    if (!backingRetain(b)) {
        tuzRaiseState();
        return false;
    }
    xvalue *owner = nullptr;
    // Only an object with a finalizer needs its shell held as well. The backing was retained
    // first, so a refused shell retain has to give that reference back.
    if (b->Type == XVALUE_OBJECT && lifeOf(b)->Finalizer) {
        owner = mut(container);
        if (!retainChecked(owner)) {
            backingRelease(b, nullptr, m);
            return false;
        }
    }
    *it = xvalueiter{};
    it->Backing = b;
    it->Type = b->Type;
    it->Direction = direction;
    switch (b->Type) {
    case XVALUE_ARRAY:
        // A reverse walk starts one past the last element because next() decrements before
        // reading. With Count 3 it yields 2, 1, 0 and ends at Index 0; a forward walk yields 0, 1,
        // 2 and ends at Index 3.
        it->Index = direction > 0 ? 0 : b->C.Array.Count;
        break;
    case XVALUE_INT_MAP:
        (direction > 0 ? tuzIntMapIterBegin : tuzIntMapIterRBegin)(b->C.IntMap, &it->State.IntMap);
        break;
    case XVALUE_SET:
        (direction > 0 ? tuzSetIterBegin : tuzSetIterRBegin)(b->C.Set, &it->State.Set);
        break;
    default:
        (direction > 0 ? tuzMapIterBegin : tuzMapIterRBegin)(&b->C.Map, &it->State.Object.Iter);
        it->State.Object.FinalizerOwner = owner;
        break;
    }
    return true;
}

// Steps the iterator and returns a borrowed item; no reference is taken for the caller. NULL means
// either the end or a raised error, which advance() tells apart. The caller must have checked that
// Backing is set.
xvalue *next(xvalueiter *it, xvaluekey *key)
{
    if (key)
        *key = xvaluekey{};
    const xvaluebacking *b = it->Backing;
    // Compares the iterator with what begin() recorded, so a corrupted or never started direction,
    // a changed type or a dead backing raises an error before any element is read.
    if ((it->Direction != 1 && it->Direction != -1) || b->Type != it->Type || refsOf(b) < 1) {
        tuzRaiseState();
        return nullptr;
    }
    xvaluekey k{};
    xvalue *item = nullptr;
    switch (b->Type) {
    case XVALUE_ARRAY: {
        auto *items = reinterpret_cast<xvalue *const *>(b->C.Array.Data);
        // At the end Index is left alone, so further calls keep reporting the end.
        if (it->Direction > 0 ? it->Index >= b->C.Array.Count : it->Index == 0)
            return nullptr;
        const size_t at = it->Direction > 0 ? it->Index++ : --it->Index;
        item = items[at];
        k.Type = XVALUE_KEY_INDEX;
        k.As.Index = at;
        break;
    }
    case XVALUE_INT_MAP: {
        int64 at = 0;
        auto *slot = static_cast<xvalue **>(tuzIntMapIterNext(&it->State.IntMap, &at));
        if (!slot)
            return nullptr;
        item = *slot;
        k.Type = XVALUE_KEY_INT;
        k.As.Integer = at;
        break;
    }
    // A set has no key to report, so k stays zeroed and only the item is returned.
    case XVALUE_SET: {
        auto *slot = static_cast<xvalue *const *>(tuzSetIterNext(&it->State.Set));
        if (!slot)
            return nullptr;
        item = *slot;
        break;
    }
    default: {
        xbytesview name;
        auto *slot = static_cast<xvalue **>(tuzMapIterNext(&it->State.Object.Iter, &name));
        if (!slot)
            return nullptr;
        item = *slot;
        k.Type = XVALUE_KEY_STRING;
        // The name is a view and is not copied here, so use it only while the iterator still holds
        // the backing.
        k.As.String = xstrview{reinterpret_cast<const char *>(name.Data), name.Size};
        break;
    }
    }
    if (key)
        *key = k;
    return item;
}

xvalueiterresult advance(xvalueiter *it, xvaluekey *key, xvalue **value)
{
    // The outputs are written at different moments, so value may not share memory with the
    // iterator or with key.
    if (!it || !value || tuzMemRangesOverlap(value, sizeof *value, it, sizeof *it) ||
        (key && tuzMemRangesOverlap(key, sizeof *key, value, sizeof *value))) {
        tuzRaiseArgument();
        return XVALUE_ITER_ERROR;
    }
    if (!it->Backing) {
        tuzRaiseState();
        return XVALUE_ITER_ERROR;
    }
    // The caller may already have an error current. Setting it aside first means that keepRaised()
    // reports only what next() raised, which separates a failure from a plain end. On failure
    // *value is not written; at the end it becomes NULL.
    TuzErrorAside aside;
    xvalue *item = next(it, key);
    if (!aside.keepRaised())
        return XVALUE_ITER_ERROR;
    *value = item;
    return item ? XVALUE_ITER_ITEM : XVALUE_ITER_END;
}

xvalueiter *create(const xvalue *container, int direction)
{
    // Zeroed memory gives begin() the empty Backing it requires.
    auto *it = static_cast<xvalueiter *>(tuzCallocAt(1, sizeof(xvalueiter), TUZ_HERE));
    if (it && !begin(container, it, direction)) {
        tuzFreeAt(it, TUZ_HERE);
        return nullptr;
    }
    return it;
}

// Zeroed memory also leaves Finished, Advancing and Saved clear. Count becomes 1 only once the
// iteration has started, so a failed start can free the cursor directly.
xvaluecursor *cursorCreate(const xvalue *container, int direction)
{
    auto *c = static_cast<xvaluecursor *>(tuzCallocAt(1, sizeof(xvaluecursor), TUZ_HERE));
    if (!c)
        return nullptr;
    if (!begin(container, &c->Iter, direction)) {
        tuzFreeAt(c, TUZ_HERE);
        return nullptr;
    }
    c->Count = 1;
    return c;
}

}  // namespace

extern "C" {

bool tuzValueIterBegin(const xvalue *container, xvalueiter *iter) { return begin(container, iter, 1); }
bool tuzValueIterRBegin(const xvalue *container, xvalueiter *iter) { return begin(container, iter, -1); }
xvalueiter *tuzValueIterCreate(const xvalue *container) { return create(container, 1); }
xvalueiter *tuzValueIterRCreate(const xvalue *container) { return create(container, -1); }

void tuzValueIterDestroy(xvalueiter *iter)
{
    if (!iter)
        return;
    tuzValueIterEnd(iter);
    tuzFreeAt(iter, TUZ_HERE);
}

// Quiet form: a null, unstarted or ended iterator gives NULL without an error, where
// tuzValueIterAdvance raises one.
xvalue *tuzValueIterNext(xvalueiter *iter, xvaluekey *key)
{
    if (key)
        *key = xvaluekey{};
    if (!iter || !iter->Backing)
        return nullptr;
    return next(iter, key);
}

xvalueiterresult tuzValueIterAdvance(xvalueiter *iter, xvaluekey *key, xvalue **value)
{
    return advance(iter, key, value);
}

void tuzValueIterEnd(xvalueiter *iter)
{
    if (!iter || !iter->Backing)
        return;
    xvaluebacking *b = iter->Backing;
    // FinalizerOwner is set only for objects, so the type is checked before it is read. The
    // iterator is then cleared before any release, so code run by a release finds it already ended
    // and a second End does nothing.
    xvalue *owner = iter->Type == XVALUE_OBJECT ? iter->State.Object.FinalizerOwner : nullptr;
    *iter = xvalueiter{};
    Mutation m;
    // The backing goes before the shell. While the shell is held it keeps its own backing
    // reference, so this release is not the last; releasing the shell can then lend it to the
    // finalizer, which objectFinalize requires.
    backingRelease(b, nullptr, m);
    if (owner)
        releaseShell(owner, m);
}

xvaluecursor *tuzValueCursorCreate(const xvalue *container) { return cursorCreate(container, 1); }
xvaluecursor *tuzValueCursorRCreate(const xvalue *container) { return cursorCreate(container, -1); }

xvaluecursor *tuzValueCursorRetain(xvaluecursor *cursor)
{
    if (!cursor)
        return nullptr;
    Mutation m;
    // A finished cursor or a count that cannot be raised is refused, so an owner cannot revive a
    // cursor that is being torn down.
    if (__atomic_load_n(&cursor->Finished, __ATOMIC_ACQUIRE) || tuzRefTryRetain(&cursor->Count) < 0) {
        tuzRaiseState();
        return nullptr;
    }
    return cursor;
}

void tuzValueCursorRelease(xvaluecursor *cursor)
{
    if (!cursor)
        return;
    Mutation m;
    const int32_t left = tuzRefTryRelease(&cursor->Count);
    if (left < 0) {
        tuzRaiseState();
        return;
    }
    if (left)
        return;
    // Finished is set before the iterators end, because ending them can run a finalizer; a retain
    // or advance attempted from there fails.
    __atomic_store_n(&cursor->Finished, 1, __ATOMIC_RELEASE);
    tuzValueIterEnd(&cursor->Iter);
    // Ending a zeroed iterator does nothing, so Saved needs no check of its own.
    tuzValueIterEnd(&cursor->Saved);
    tuzFreeAt(cursor, TUZ_HERE);
}

xvalueiterresult tuzValueCursorAdvance(xvaluecursor *cursor, xvaluekey *key, xvalue **value)
{
    if (!cursor || !value) {
        tuzRaiseArgument();
        return XVALUE_ITER_ERROR;
    }
    // One advance at a time: an overlapping or reentrant call fails at once and does not wait. The
    // acquire here pairs with the release store below, so the next caller sees the position this
    // one left.
    if (__atomic_exchange_n(&cursor->Advancing, 1, __ATOMIC_ACQUIRE)) {
        tuzRaiseState();
        return XVALUE_ITER_ERROR;
    }
    xvalueiterresult result;
    if (__atomic_load_n(&cursor->Finished, __ATOMIC_ACQUIRE) || __atomic_load_n(&cursor->Count, __ATOMIC_ACQUIRE) < 1) {
        tuzRaiseState();
        result = XVALUE_ITER_ERROR;
    } else {
        result = advance(&cursor->Iter, key, value);
    }
    __atomic_store_n(&cursor->Advancing, 0, __ATOMIC_RELEASE);
    return result;
}

}  // extern "C"
