/* ARRAY values: indexed access, the three insertion forms, removal, edit of
 * a shared path, and the failure-atomic Extend and Concat, which build on a
 * copy and exchange backings only once everything succeeded. */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

inline xvalue **itemsOf(xvaluebacking *b) { return reinterpret_cast<xvalue **>(b->C.Array.Data); }
inline size_t countOf(const xvaluebacking *b) { return b->C.Array.Count; }

// The array's backing when index names an element: RANGE otherwise.
xvaluebacking *indexed(const xvalue *array, size_t index)
{
    xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
    if (b && index >= countOf(b)) {
        tuzRaiseRange();
        return nullptr;
    }
    return b;
}

bool resolve(const xvaluebacking *b, int64 index, size_t *out)
{
    const size_t n = countOf(b);
    const uint64_t magnitude = index < 0 ? 0 - (uint64_t)index : (uint64_t)index;
    if (index < 0 ? magnitude > n : magnitude >= n) {
        tuzRaiseRange();
        return false;
    }
    *out = index < 0 ? n - (size_t)magnitude : (size_t)magnitude;
    return true;
}

Stored insertAt(xvalue *array, size_t position, bool append, xvalue *item, Mutation &m, bool retain)
{
    xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
    if (!b)
        return Stored::Failed;
    if (append)
        position = countOf(b);
    else if (position > countOf(b)) {
        tuzRaiseRange();
        return Stored::Failed;
    }
    if (!(b = prepareStore(array, item, retain, m)))
        return Stored::Failed;
    if (!(append ? tuzPtrArrayPush(&b->C.Array, item) : tuzPtrArrayInsert(&b->C.Array, position, item))) {
        unadopt(item, retain);
        return Stored::Failed;
    }
    noteIn(b, item);
    return Stored::Yes;
}

Stored setAt(xvalue *array, size_t index, xvalue *item, Mutation &m, bool retain)
{
    xvaluebacking *b = indexed(array, index);
    if (!b)
        return Stored::Failed;
    if (itemsOf(b)[index] == item)
        return alive(item) ? Stored::Kept : Stored::Failed;
    if (!(b = prepareStore(array, item, retain, m)))
        return Stored::Failed;
    xvalue *old = itemsOf(b)[index];
    itemsOf(b)[index] = item;
    noteOut(b, old);
    noteIn(b, item);
    releaseReplaced(array, old, m);
    return Stored::Yes;
}

// Removes one element and hands its reference to the caller.
xvalue *takeAt(xvalue *array, bool last, size_t index)
{
    if (last) {
        const xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
        if (!b)
            return nullptr;
        index = countOf(b) - 1;  // an empty array wraps out of range
    }
    xvaluebacking *b = indexed(array, index);
    if (!b)
        return nullptr;
    Mutation m;
    if (!(b = detach(array, m)))
        return nullptr;
    xvalue *item = itemsOf(b)[index];
    tuzPtrArrayRemove(&b->C.Array, index, 1);
    noteOut(b, item);
    return item;
}

// Appends every element of source to b, each with its own reference.
bool appendAll(xvaluebacking *b, const xvaluebacking *source)
{
    const size_t n = countOf(source);
    auto *items = reinterpret_cast<xvalue *const *>(source->C.Array.Data);
    for (size_t i = 0; i < n; i++) {
        if (!retainRaw(items[i])) {
            tuzRaiseState();
            return false;
        }
        tuzPtrArrayPush(&b->C.Array, items[i]);
        noteIn(b, items[i]);
    }
    return true;
}

// A copy of left with the elements of right appended, or NULL.
xvaluebacking *joined(const xvaluebacking *left, const xvaluebacking *right, Mutation &m)
{
    size_t total = 0;
    if (__builtin_add_overflow(countOf(left), countOf(right), &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xvaluebacking *b = backingCopy(left, m);
    if (!b)
        return nullptr;
    if (!tuzPtrArrayReserve(&b->C.Array, total) || !appendAll(b, right)) {
        TuzErrorAside aside;
        backingRelease(b, nullptr, m);
        return nullptr;
    }
    return b;
}

}  // namespace

extern "C" {

xvalue *tuzValueArrayGet(const xvalue *array, size_t index)
{
    xvaluebacking *b = indexed(array, index);
    return b ? itemsOf(b)[index] : nullptr;
}

xvalue *tuzValueArrayAt(const xvalue *array, int64 index)
{
    xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
    size_t at = 0;
    return b && resolve(b, index, &at) ? itemsOf(b)[at] : nullptr;
}

bool tuzValueArrayResolve(const xvalue *array, int64 index, size_t *out)
{
    if (!out || (array && tuzMemRangesOverlap(out, sizeof *out, array, shellBytes(array)))) {
        tuzRaiseArgument();
        return false;
    }
    xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
    size_t at = 0;
    if (!b || !resolve(b, index, &at))
        return false;
    *out = at;
    return true;
}

bool tuzValueArrayAppend(xvalue *array, xvalue *item)
{
    return insertWith(Form::Plain, array, nullptr, item, [&](xvalue *v, Mutation &m, bool retain) {
        return insertAt(array, 0, true, v, m, retain);
    });
}

bool tuzValueArrayAppendTake(xvalue *array, xvalue **slot)
{
    return insertWith(Form::Take, array, slot, nullptr, [&](xvalue *v, Mutation &m, bool retain) {
        return insertAt(array, 0, true, v, m, retain);
    });
}

bool tuzValueArrayAppendNew(xvalue *array, xvalue *item)
{
    return insertWith(Form::New, array, nullptr, item, [&](xvalue *v, Mutation &m, bool retain) {
        return insertAt(array, 0, true, v, m, retain);
    });
}

bool tuzValueArrayInsert(xvalue *array, size_t position, xvalue *item)
{
    return insertWith(Form::Plain, array, nullptr, item, [&](xvalue *v, Mutation &m, bool retain) {
        return insertAt(array, position, false, v, m, retain);
    });
}

bool tuzValueArrayInsertTake(xvalue *array, size_t position, xvalue **slot)
{
    return insertWith(Form::Take, array, slot, nullptr, [&](xvalue *v, Mutation &m, bool retain) {
        return insertAt(array, position, false, v, m, retain);
    });
}

bool tuzValueArrayInsertNew(xvalue *array, size_t position, xvalue *item)
{
    return insertWith(Form::New, array, nullptr, item, [&](xvalue *v, Mutation &m, bool retain) {
        return insertAt(array, position, false, v, m, retain);
    });
}

bool tuzValueArraySet(xvalue *array, size_t index, xvalue *item)
{
    return insertWith(Form::Plain, array, nullptr, item,
                      [&](xvalue *v, Mutation &m, bool retain) { return setAt(array, index, v, m, retain); });
}

bool tuzValueArraySetTake(xvalue *array, size_t index, xvalue **slot)
{
    return insertWith(Form::Take, array, slot, nullptr,
                      [&](xvalue *v, Mutation &m, bool retain) { return setAt(array, index, v, m, retain); });
}

bool tuzValueArraySetNew(xvalue *array, size_t index, xvalue *item)
{
    return insertWith(Form::New, array, nullptr, item,
                      [&](xvalue *v, Mutation &m, bool retain) { return setAt(array, index, v, m, retain); });
}

bool tuzValueArrayRemove(xvalue *array, size_t start, size_t count)
{
    xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
    if (!b)
        return false;
    if (start > countOf(b) || countOf(b) - start < count) {
        tuzRaiseRange();
        return false;
    }
    if (count == 0)
        return true;
    // The elements leave the array before their releases run, so no
    // destructor or collector ever sees a released slot.
    SmallStack<xvalue *, 16> removed;
    for (size_t i = 0; i < count; i++)
        if (!removed.push(itemsOf(b)[start + i]))
            return false;
    Mutation m;
    if (!(b = detach(array, m)))
        return false;
    tuzPtrArrayRemove(&b->C.Array, start, count);
    BusyGuard busy(array);
    for (size_t i = 0; i < count; i++) {
        noteOut(b, removed[i]);
        releaseShell(removed[i], m);
    }
    return true;
}

xvalue *tuzValueArrayTake(xvalue *array, size_t index) { return takeAt(array, false, index); }
xvalue *tuzValueArrayPop(xvalue *array) { return takeAt(array, true, 0); }

bool tuzValueArraySwap(xvalue *array, size_t left, size_t right)
{
    xvaluebacking *b = containerOf(array, XVALUE_ARRAY);
    if (!b)
        return false;
    if (left >= countOf(b) || right >= countOf(b)) {
        tuzRaiseRange();
        return false;
    }
    if (left == right)
        return true;
    Mutation m;
    if (!(b = detach(array, m)))
        return false;
    xvalue **items = itemsOf(b);
    xvalue *t = items[left];
    items[left] = items[right];
    items[right] = t;
    return true;
}

xvalue *tuzValueArrayEdit(xvalue *array, size_t index)
{
    xvaluebacking *b = indexed(array, index);
    if (!b)
        return nullptr;
    return editChild(array, itemsOf(b)[index], [&](xvaluebacking *own) { return &itemsOf(own)[index]; });
}

bool tuzValueArrayExtend(xvalue *target, const xvalue *source)
{
    xvaluebacking *tb = containerOf(target, XVALUE_ARRAY);
    const xvaluebacking *sb = tb ? containerOf(source, XVALUE_ARRAY) : nullptr;
    if (!sb)
        return false;
    if (countOf(sb) == 0)
        return true;
    size_t total = 0;
    if (__builtin_add_overflow(countOf(tb), countOf(sb), &total)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    Mutation m;
    // The source's elements must not contain the target: they become its own.
    if (!acyclic(reinterpret_cast<xvalue *const *>(sb->C.Array.Data), countOf(sb), target, nullptr))
        return false;
    if (flagsOf(target) & kFinalizing) {
        tuzRaiseState();
        return false;
    }
    xvaluebacking *fresh;
    if (countOf(tb) == 0) {
        fresh = const_cast<xvaluebacking *>(sb);
        if (!backingRetain(fresh)) {
            tuzRaiseState();
            return false;
        }
    } else if (!(fresh = joined(tb, sb, m))) {
        return false;
    }
    return backingReplace(target, fresh, m);
}

xvalue *tuzValueArrayConcat(const xvalue *left, const xvalue *right)
{
    const xvaluebacking *lb = containerOf(left, XVALUE_ARRAY);
    const xvaluebacking *rb = lb ? containerOf(right, XVALUE_ARRAY) : nullptr;
    if (!rb)
        return nullptr;
    Mutation m;
    if (countOf(lb) == 0)
        return cloneShell(right, m);
    if (countOf(rb) == 0)
        return cloneShell(left, m);
    xvaluebacking *b = joined(lb, rb, m);
    if (!b)
        return nullptr;
    xvalue *v = shellForBacking(b, left);
    if (!v) {
        TuzErrorAside aside;
        backingRelease(b, nullptr, m);
    }
    return v;
}

}  // extern "C"
