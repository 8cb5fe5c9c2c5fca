/* Hash sets of fixed-size items, the map's twin for items: one heap entry per
 * item, chains and insertion order through the shared table templates. User
 * hash and equality callbacks run inside an error boundary, copies are checked
 * to stay equal to their source, and every building operation (insert, merge,
 * clone, algebra) prepares all entries before linking any, so failures leave
 * targets and operands unchanged. */
#include <tuz/set.h>

#include <cstring>

#include "containers/container_hash.h"
#include "containers/hash_table_internal.h"

struct xsetentry {
    xsetentry *ChainNext;
    xsetentry *OrderPrev;
    xsetentry *OrderNext;
    void *Base;
    uint64 Hash;
};

namespace {

constexpr uint32 kInit = TUZ_SET_FLAG_INITIALISED;
constexpr uint32 kAllocated = TUZ_SET_FLAG_ALLOCATED;
constexpr uint32 kCallback = TUZ_SET_FLAG_CALLBACK;
constexpr uint32 kReading = TUZ_SET_FLAG_READING;

// The default policies get the set itself as user data, which gives them the item size.
uint64 defaultHash(const void *item, ptr set) { return tuz::containerHash(item, ((const xset *)set)->ItemSize); }
bool defaultEqual(const void *a, const void *b, ptr set) { return memcmp(a, b, ((const xset *)set)->ItemSize) == 0; }
bool defaultCopy(ptr target, const void *source, ptr set)
{
    memcpy(target, source, ((const xset *)set)->ItemSize);
    return true;
}

xset *mut(const xset *s) { return const_cast<xset *>(s); }

bool setValid(const xset *s, bool write)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    size_t end = 0;
    const bool defaultKeys = s->Hash == defaultHash;
    const bool defaultLife = s->Copy == defaultCopy;
    bool ok = (s->Flags & ~(kAllocated | kCallback | kReading)) == kInit && s->ItemSize != 0 &&
              tuz::core::isPowerOfTwo(s->Alignment) && s->ItemOffset >= sizeof(xsetentry) &&
              s->ItemOffset % s->Alignment == 0 && !__builtin_add_overflow(s->ItemOffset, s->ItemSize, &end) &&
              s->Hash && s->Equal && s->Copy && s->Version != 0 && defaultKeys == (s->Equal == defaultEqual) &&
              (!defaultKeys || s->KeyUserData == s) &&
              (defaultLife ? !s->Drop && s->LifecycleUserData == s : s->Drop != nullptr) &&
              tuz::tableShapeValid(s) && !(s->Flags & kCallback) && !(write && (s->Flags & kReading));
    if (!ok)
        tuzRaiseState();
    return ok;
}

bool compatible(const xset *a, const xset *b)
{
    bool ok = a->ItemSize == b->ItemSize && a->Alignment == b->Alignment && a->Hash == b->Hash &&
              a->Equal == b->Equal && a->Copy == b->Copy && a->Drop == b->Drop &&
              (a->Hash == defaultHash || a->KeyUserData == b->KeyUserData) &&
              (a->Copy == defaultCopy || a->LifecycleUserData == b->LifecycleUserData);
    if (!ok)
        tuzRaiseArgument();
    return ok;
}

bool pairValid(const xset *a, const xset *b)
{
    return setValid(a, false) && setValid(b, false) && compatible(a, b);
}

// Marks a user callback as running; the set refuses every call meanwhile.
struct CallbackScope {
    xset *set;
    explicit CallbackScope(const xset *s) : set(mut(s)) { set->Flags |= kCallback; }
    ~CallbackScope() { set->Flags &= ~kCallback; }
};

// Marks an operand as read by a Visit or an algebra operation, unless an outer one already did.
struct ReadMark {
    xset *set;
    explicit ReadMark(const xset *s) : set(s->Flags & kReading ? nullptr : mut(s))
    {
        if (set)
            set->Flags |= kReading;
    }
    ~ReadMark()
    {
        if (set)
            set->Flags &= ~kReading;
    }
};

inline bytes itemOf(const xset *s, const xsetentry *e) { return (bytes)e + s->ItemOffset; }

bool hashItem(const xset *s, const void *item, uint64 *out)
{
    if (s->Hash == defaultHash) {
        *out = tuz::containerHash(item, s->ItemSize);
        return true;
    }
    TuzErrorAside aside;
    {
        CallbackScope scope(s);
        *out = s->Hash(item, s->KeyUserData);
    }
    return aside.keepRaised();
}

bool equalItems(const xset *s, const void *a, const void *b, bool *out)
{
    if (s->Equal == defaultEqual) {
        *out = memcmp(a, b, s->ItemSize) == 0;
        return true;
    }
    TuzErrorAside aside;
    {
        CallbackScope scope(s);
        *out = s->Equal(a, b, s->KeyUserData);
    }
    return aside.keepRaised();
}

struct Lookup {
    xsetentry *entry = nullptr;
    xsetentry **link = nullptr;
    uint64 hash = 0;
};

// hashed: r->hash already holds the item's hash (an entry of a compatible set).
bool lookup(const xset *s, const void *item, bool hashed, Lookup *r)
{
    r->entry = nullptr;
    r->link = nullptr;
    if (!hashed && !hashItem(s, item, &r->hash))
        return false;
    if (!s->BucketCount)
        return true;
    xsetentry **link = &s->Buckets[r->hash & (s->BucketCount - 1)];
    for (xsetentry *e = *link; e; link = &e->ChainNext, e = e->ChainNext) {
        if (e->Hash != r->hash)
            continue;
        bool equal = false;
        if (!equalItems(s, item, itemOf(s, e), &equal))
            return false;
        if (equal) {
            r->entry = e;
            r->link = link;
            return true;
        }
    }
    return true;
}

bool touchesTable(const xset *s, const void *p, size_t n) { return tuz::tableTouches(s, p, n); }

bool itemArgument(const xset *s, const void *item)
{
    if (!item || touchesTable(s, item, s->ItemSize)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

void dropItem(const xset *s, xsetentry *e)
{
    if (s->Drop) {
        CallbackScope scope(s);
        s->Drop(itemOf(s, e), s->LifecycleUserData);
    }
}

// Releases an entry that never got linked, keeping the failure's error current.
void discardEntry(const xset *s, xsetentry *e)
{
    {
        TuzErrorAside aside;
        dropItem(s, e);
    }
    tuzFreeAt(e->Base, TUZ_HERE);
}

// Builds an unlinked entry holding a copy of item; a custom copy must stay
// equal to its source and hash the same.
xsetentry *buildEntry(const xset *s, const void *item, uint64 hash)
{
    auto *e = tuz::entryAllocate<xsetentry>(s->ItemOffset + s->ItemSize, s->Alignment);
    if (!e)
        return nullptr;
    e->Hash = hash;
    bytes slot = itemOf(s, e);
    memset(slot, 0, s->ItemSize);
    if (s->Copy == defaultCopy) {
        memcpy(slot, item, s->ItemSize);
        return e;
    }
    bool copied;
    {
        TuzErrorAside aside;
        {
            CallbackScope scope(s);
            copied = s->Copy(slot, item, s->LifecycleUserData);
        }
        if (!copied && aside.keepRaised())
            tuzRaiseState();  // a silent copier still fails visibly
    }
    if (!copied) {
        tuzFreeAt(e->Base, TUZ_HERE);
        return nullptr;
    }
    uint64 again = 0;
    bool equal = false;
    if (!hashItem(s, slot, &again) || !equalItems(s, item, slot, &equal)) {
        discardEntry(s, e);
        return nullptr;
    }
    if (again != hash || !equal) {
        tuzRaiseState();
        discardEntry(s, e);
        return nullptr;
    }
    return e;
}

// Links a chain of unlinked entries (through OrderNext) after growing the buckets.
bool linkPending(xset *s, xsetentry *pending, size_t count)
{
    xsetentry **buckets = nullptr;
    size_t bucketCount = 0;
    if (!tuz::tablePrepareGrowth(s, count, &buckets, &bucketCount)) {
        for (xsetentry *e = pending; e;) {
            xsetentry *next = e->OrderNext;
            discardEntry(s, e);
            e = next;
        }
        return false;
    }
    if (buckets)
        tuz::tableInstall(s, buckets, bucketCount);
    for (xsetentry *e = pending; e;) {
        xsetentry *next = e->OrderNext;
        tuz::tableLink(s, e);
        e = next;
    }
    return true;
}

// Pending entries built for a merge-like operation, released unless linked.
struct Pending {
    const xset *owner;
    xsetentry *head = nullptr;
    xsetentry *tail = nullptr;
    size_t count = 0;
    explicit Pending(const xset *s) : owner(s) {}
    void push(xsetentry *e)
    {
        e->OrderNext = nullptr;
        (tail ? tail->OrderNext : head) = e;
        tail = e;
        count++;
    }
    bool commit(xset *s)
    {
        xsetentry *h = head;
        head = tail = nullptr;
        return linkPending(s, h, count);
    }
    ~Pending()
    {
        for (xsetentry *e = head; e;) {
            xsetentry *next = e->OrderNext;
            discardEntry(owner, e);
            e = next;
        }
    }
};

// Adds to target each item of source whose presence in other equals want
// (other NULL: every item absent from target).
bool collect(xset *target, const xset *source, const xset *other, bool want)
{
    Pending pending(target);
    for (xsetentry *e = source->First; e; e = e->OrderNext) {
        const void *item = itemOf(source, e);
        Lookup r;
        r.hash = e->Hash;
        if (other) {
            if (!lookup(other, item, true, &r))
                return false;
            if ((r.entry != nullptr) != want)
                continue;
            r.hash = e->Hash;
        }
        if (!lookup(target, item, true, &r))
            return false;
        if (r.entry)
            continue;
        xsetentry *built = buildEntry(target, item, e->Hash);
        if (!built)
            return false;
        pending.push(built);
    }
    return pending.count == 0 || pending.commit(target);
}

void releaseAll(xset *s)
{
    for (xsetentry *e = s->First; e;) {
        xsetentry *next = e->OrderNext;
        dropItem(s, e);
        tuzFreeAt(e->Base, TUZ_HERE);
        e = next;
    }
}

// A new heap set with the same layout, policies and user data as s.
xset *createLike(const xset *s)
{
    xset *n = tuzSetCreateAligned(s->ItemSize, s->Alignment);
    if (!n)
        return nullptr;
    if (s->Hash != defaultHash) {
        n->Hash = s->Hash;
        n->Equal = s->Equal;
        n->KeyUserData = s->KeyUserData;
    }
    if (s->Copy != defaultCopy) {
        n->Copy = s->Copy;
        n->Drop = s->Drop;
        n->LifecycleUserData = s->LifecycleUserData;
    }
    return n;
}

// Destroys a partial result without disturbing the error that made it fail.
void destroyKeepingError(xset *s)
{
    TuzErrorAside aside;
    tuzSetDestroy(s);
}

xset *finish(xset *result, bool ok)
{
    if (ok)
        return result;
    destroyKeepingError(result);
    return nullptr;
}

// A new set of the left items whose presence in the right equals present;
// symmetric adds the right items absent from the left.
xset *filtered(const xset *left, const xset *right, bool present, bool symmetric)
{
    if (!pairValid(left, right))
        return nullptr;
    ReadMark markLeft(left), markRight(right);
    xset *result = createLike(left);
    if (!result)
        return nullptr;
    bool ok = tuzSetReserve(result, left->Count) && collect(result, left, right, present) &&
              (!symmetric || collect(result, right, left, false));
    return finish(result, ok);
}

bool iterStart(xset *s, xsetiter *it, int direction)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xsetiter{};
    if (!setValid(s, false))
        return false;
    tuz::iterOpen(s, it, &xsetiter::Set, direction);
    return true;
}

bool policyArguments(const xset *s, const void *a, const void *b)
{
    if (!setValid(s, true))
        return false;
    if (s->Count) {
        tuzRaiseState();
        return false;
    }
    if (!a != !b) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzSetInit(xset *s, size_t itemSize) { return tuzSetInitAligned(s, itemSize, TUZ_SET_ALIGNMENT_DEFAULT); }

bool tuzSetInitAligned(xset *s, size_t itemSize, size_t alignment)
{
    if (!s || itemSize == 0 || !tuz::core::isPowerOfTwo(alignment)) {
        tuzRaiseArgument();
        return false;
    }
    size_t offset = 0, end = 0;
    if (!tuz::payloadOffset(sizeof(xsetentry), alignment, &offset) ||
        __builtin_add_overflow(offset, itemSize, &end) || __builtin_add_overflow(end, alignment, &end)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *s = xset{};
    s->ItemSize = itemSize;
    s->ItemOffset = offset;
    s->Alignment = alignment;
    s->Version = 1;
    s->Hash = defaultHash;
    s->Equal = defaultEqual;
    s->Copy = defaultCopy;
    s->KeyUserData = s;
    s->LifecycleUserData = s;
    s->Flags = kInit;
    return true;
}

xset *tuzSetCreate(size_t itemSize) { return tuzSetCreateAligned(itemSize, TUZ_SET_ALIGNMENT_DEFAULT); }

xset *tuzSetCreateAligned(size_t itemSize, size_t alignment)
{
    auto *s = (xset *)tuzMallocAt(sizeof(xset), TUZ_HERE);
    if (!s)
        return nullptr;
    if (!tuzSetInitAligned(s, itemSize, alignment)) {
        tuzFreeAt(s, TUZ_HERE);
        return nullptr;
    }
    s->Flags |= kAllocated;
    return s;
}

bool tuzSetSetKeyPolicy(xset *s, xsethash hash, xsetequal equal, ptr user)
{
    if (!policyArguments(s, (const void *)hash, (const void *)equal))
        return false;
    s->Hash = hash ? hash : defaultHash;
    s->Equal = equal ? equal : defaultEqual;
    s->KeyUserData = hash ? user : s;
    return true;
}

bool tuzSetSetLifecycle(xset *s, xsetcopy copy, xsetdrop drop, ptr user)
{
    if (!policyArguments(s, (const void *)copy, (const void *)drop))
        return false;
    s->Copy = copy ? copy : defaultCopy;
    s->Drop = drop;
    s->LifecycleUserData = copy ? user : s;
    return true;
}

void tuzSetUnit(xset *s)
{
    // A record already unit (all zero) is left alone quietly.
    if (!s || (s->Flags == 0 && !s->Buckets && !s->First) || !setValid(s, true))
        return;
    releaseAll(s);
    tuzFreeAt(s->Buckets, TUZ_HERE);
    *s = xset{};
}

void tuzSetDestroy(xset *s)
{
    // A record already unit (all zero) is left alone quietly.
    if (!s || (s->Flags == 0 && !s->Buckets && !s->First) || !setValid(s, true))
        return;
    const bool allocated = s->Flags & kAllocated;
    tuzSetUnit(s);
    if (allocated)
        tuzFreeAt(s, TUZ_HERE);
}

void tuzSetClear(xset *s)
{
    if (!setValid(s, true) || s->Count == 0)
        return;
    releaseAll(s);
    tuz::tableEmpty(s);
}

bool tuzSetReserve(xset *s, size_t capacity)
{
    return setValid(s, true) && tuz::tableResize<xset, xsetentry>(s, capacity, true);
}

bool tuzSetTrim(xset *s) { return setValid(s, true) && tuz::tableResize<xset, xsetentry>(s, s->Count, false); }

size_t tuzSetCount(const xset *s) { return setValid(s, false) ? s->Count : 0; }
size_t tuzSetCapacity(const xset *s) { return setValid(s, false) ? s->Threshold : 0; }

const void *tuzSetGetOrAdd(xset *s, const void *item, bool *isNew)
{
    if (isNew)
        *isNew = false;
    if (!setValid(s, true) || !itemArgument(s, item))
        return nullptr;
    Lookup r;
    if (!lookup(s, item, false, &r))
        return nullptr;
    if (r.entry)
        return itemOf(s, r.entry);
    if (s->Count == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xsetentry *e = buildEntry(s, item, r.hash);
    if (!e)
        return nullptr;
    e->OrderNext = nullptr;
    if (!linkPending(s, e, 1))
        return nullptr;
    if (isNew)
        *isNew = true;
    return itemOf(s, e);
}

bool tuzSetAdd(xset *s, const void *item) { return tuzSetGetOrAdd(s, item, nullptr) != nullptr; }

const void *tuzSetGet(const xset *s, const void *item)
{
    if (!setValid(s, false) || !itemArgument(s, item))
        return nullptr;
    Lookup r;
    if (!lookup(s, item, false, &r) || !r.entry)
        return nullptr;
    return itemOf(s, r.entry);
}

bool tuzSetHas(const xset *s, const void *item) { return tuzSetGet(s, item) != nullptr; }

bool tuzSetContains(const xset *s, const void *item, bool *found)
{
    if (!found) {
        tuzRaiseArgument();
        return false;
    }
    *found = false;
    if (!setValid(s, false) || !itemArgument(s, item))
        return false;
    Lookup r;
    if (!lookup(s, item, false, &r))
        return false;
    *found = r.entry != nullptr;
    return true;
}

bool tuzSetRemove(xset *s, const void *item)
{
    if (!setValid(s, true) || !itemArgument(s, item))
        return false;
    Lookup r;
    if (!lookup(s, item, false, &r) || !r.entry)
        return false;
    tuz::tableUnlink(s, r.link, r.entry);
    dropItem(s, r.entry);
    tuzFreeAt(r.entry->Base, TUZ_HERE);
    return true;
}

bool tuzSetTake(xset *s, const void *item, void *out)
{
    if (!setValid(s, true))
        return false;
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    if (!itemArgument(s, item))
        return false;
    Lookup r;
    if (!lookup(s, item, false, &r) || !r.entry)
        return false;
    bool touches = touchesTable(s, out, s->ItemSize);
    for (const xsetentry *e = s->First; e && !touches; e = e->OrderNext)
        touches = tuzMemRangesOverlap(out, s->ItemSize, e->Base, (size_t)(itemOf(s, e) - (bytes)e->Base) + s->ItemSize);
    if (touches) {
        tuzRaiseArgument();
        return false;
    }
    memcpy(out, itemOf(s, r.entry), s->ItemSize);
    tuz::tableUnlink(s, r.link, r.entry);
    tuzFreeAt(r.entry->Base, TUZ_HERE);
    return true;
}

size_t tuzSetVisit(xset *s, xsetvisitor visitor, ptr user)
{
    if (!setValid(s, true))
        return 0;
    if (!visitor) {
        tuzRaiseArgument();
        return 0;
    }
    ReadMark mark(s);
    size_t handed = 0;
    for (xsetentry *e = s->First; e; e = e->OrderNext) {
        handed++;
        if (!visitor(itemOf(s, e), user))
            break;
    }
    return handed;
}

bool tuzSetIterBegin(xset *s, xsetiter *it) { return iterStart(s, it, 1); }
bool tuzSetIterRBegin(xset *s, xsetiter *it) { return iterStart(s, it, -1); }

const void *tuzSetIterNext(xsetiter *it)
{
    if (!it) {
        tuzRaiseArgument();
        return nullptr;
    }
    const xset *s = it->Set;
    xsetentry *e = tuz::iterStep(it, &xsetiter::Set);
    return e ? itemOf(s, e) : nullptr;
}

void tuzSetIterEnd(xsetiter *it)
{
    if (it)
        *it = xsetiter{};
}

xset *tuzSetClone(const xset *s)
{
    if (!setValid(s, false))
        return nullptr;
    ReadMark mark(s);
    xset *clone = createLike(s);
    if (!clone)
        return nullptr;
    return finish(clone, tuzSetReserve(clone, s->Count) && collect(clone, s, nullptr, false));
}

bool tuzSetMerge(xset *target, const xset *source)
{
    if (!setValid(target, true) || !setValid(source, false) || !compatible(target, source))
        return false;
    if (target == source)
        return true;
    size_t total = 0;
    if (__builtin_add_overflow(target->Count, source->Count, &total)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    ReadMark mark(source);
    return collect(target, source, nullptr, false);
}

xset *tuzSetUnion(const xset *left, const xset *right)
{
    size_t total = 0;
    if (!pairValid(left, right))
        return nullptr;
    if (__builtin_add_overflow(left->Count, right->Count, &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xset *result = tuzSetClone(left);
    if (!result)
        return nullptr;
    ReadMark mark(right);
    return finish(result, collect(result, right, nullptr, false));
}

xset *tuzSetIntersection(const xset *left, const xset *right) { return filtered(left, right, true, false); }
xset *tuzSetDifference(const xset *left, const xset *right) { return filtered(left, right, false, false); }
xset *tuzSetSymmetricDifference(const xset *left, const xset *right) { return filtered(left, right, false, true); }

bool tuzSetIsSubset(const xset *left, const xset *right, bool proper)
{
    if (!pairValid(left, right))
        return false;
    if (right->Count < left->Count || (right->Count == left->Count && proper))
        return false;
    if (left == right)
        return true;
    ReadMark markLeft(left), markRight(right);
    for (xsetentry *e = left->First; e; e = e->OrderNext) {
        Lookup r;
        r.hash = e->Hash;
        if (!lookup(right, itemOf(left, e), true, &r) || !r.entry)
            return false;
    }
    return true;
}

bool tuzSetIsSuperset(const xset *left, const xset *right, bool proper)
{
    return tuzSetIsSubset(right, left, proper);
}

bool tuzSetIsDisjoint(const xset *left, const xset *right)
{
    if (!pairValid(left, right))
        return false;
    if (left == right)
        return left->Count == 0;
    const xset *small = right->Count < left->Count ? right : left;
    const xset *large = small == left ? right : left;
    ReadMark markSmall(small), markLarge(large);
    for (xsetentry *e = small->First; e; e = e->OrderNext) {
        Lookup r;
        r.hash = e->Hash;
        if (!lookup(large, itemOf(small, e), true, &r) || r.entry)
            return false;
    }
    return true;
}

bool tuzSetEqual(const xset *left, const xset *right)
{
    if (!pairValid(left, right))
        return false;
    return left->Count == right->Count && tuzSetIsSubset(left, right, false);
}

}  // extern "C"
