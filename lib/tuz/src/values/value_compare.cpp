/* Equality, hashing and truthiness of values. Numbers of any type compare
 * and hash by mathematical value; containers with an identity policy compare
 * and hash through it. Structural equality walks both trees with an explicit
 * stack (the guard path) and a memo of compared pairs, so shared sub-trees
 * are compared once and deep trees cost no native stack. */
#include "values/value_internal.h"

#include <tuz/hash.h>

#include <cmath>
#include <utility>

using namespace tuz::value;

namespace {

// The tag is XORed into a payload before mixing, so equal bits of different types hash apart. INT,
// CHAR, UINT below 2^63 and integral floats share kTagInteger because they can compare equal.
constexpr uint64_t kTagBool = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kTagInteger = 0x3C6EF372FE94F82Aull;
constexpr uint64_t kTagHighInteger = 0x08D12E6B76C84D11ull;
constexpr uint64_t kTagFloat = 0xDAA66D2C7DDF743Full;
constexpr uint64_t kTagString = 0x78DDE6E5FD29F054ull;
constexpr uint64_t kTagBytes = 0x1715609F7C746C69ull;
constexpr uint64_t kTagTime = 0xB54CDA58FBBEE87Eull;
constexpr uint64_t kTagPointer = 0x538454127B096493ull;
constexpr uint64_t kTagHandle = 0xF1BBCDCBFA53E0A8ull;
constexpr uint64_t kQuietNaN = 0x7FF8000000000000ull;
constexpr size_t kGuardPathMax = kDepthMax + 1;

bool exactInt(double d, int64_t *out)
{
    // NaN fails the negated range test and infinities fall outside it. The upper bound is
    // exclusive because 2^63 has no int64_t value, and the cast below would be undefined for it.
    if (!(d >= -0x1p63 && d < 0x1p63) || std::floor(d) != d)
        return false;
    *out = (int64_t)d;
    return true;
}

bool exactUInt(double d, uint64_t *out)
{
    // The result below is built in two ways, since a value from 2^63 up does not fit the signed
    // cast: for 2^63 + 2048 the subtraction leaves 2048 and the OR puts bit 63 back. -0.0 passes
    // as 0.
    if (!(d >= 0 && d < 0x1p64) || std::floor(d) != d)
        return false;
    *out = d >= 0x1p63 ? (uint64_t)(int64_t)(d - 0x1p63) | (uint64_t(1) << 63) : (uint64_t)(int64_t)d;
    return true;
}

uint64_t unsignedPayload(const xvalue *v) { return v->Type == XVALUE_CHAR ? v->P.Scalar.Char : v->P.Scalar.UInt; }

// Both operands must be numbers. Integers are never converted to double, which would round: INT
// 9007199254740993 would then match FLOAT 9007199254740992.0, whereas exactInt yields
// 9007199254740992 and the comparison fails.
bool numbersEqual(const xvalue *l, const xvalue *r)
{
    if (r->Type == XVALUE_FLOAT && l->Type != XVALUE_FLOAT)
        std::swap(l, r);
    const double f = l->P.Scalar.Float;
    if (l->Type == XVALUE_FLOAT) {
        // The NaN clause makes a NaN equal to itself. +0.0 and -0.0 are equal through ==, and
        // hashValue sends both through exactInt to 0.
        if (r->Type == XVALUE_FLOAT)
            return f == r->P.Scalar.Float || (std::isnan(f) && std::isnan(r->P.Scalar.Float));
        if (r->Type == XVALUE_INT) {
            int64_t n;
            return exactInt(f, &n) && n == r->P.Scalar.Int;
        }
        uint64_t u;
        return exactUInt(f, &u) && u == unsignedPayload(r);
    }
    if (l->Type == XVALUE_INT && r->Type == XVALUE_INT)
        return l->P.Scalar.Int == r->P.Scalar.Int;
    // Without the sign test, INT -1 would convert to 2^64 - 1 and equal the largest UINT.
    if (l->Type == XVALUE_INT)
        return l->P.Scalar.Int >= 0 && (uint64_t)l->P.Scalar.Int == unsignedPayload(r);
    if (r->Type == XVALUE_INT)
        return r->P.Scalar.Int >= 0 && (uint64_t)r->P.Scalar.Int == unsignedPayload(l);
    return unsignedPayload(l) == unsignedPayload(r);
}

bool hasIdentity(const xvalue *v) { return isContainer(v) && v->P.Box.Equal; }

// One side's callback judges both shells, so equality needs the same non-zero TypeId, and both
// callbacks and the user data must match.
bool sameIdentityDomain(const xvalue *l, const xvalue *r)
{
    return hasIdentity(l) && hasIdentity(r) && l->TypeId && l->TypeId == r->TypeId &&
           l->P.Box.Hash == r->P.Box.Hash && l->P.Box.Equal == r->P.Box.Equal && l->P.Box.User == r->P.Box.User;
}

// A user callback run with the current error aside: false when it raised one.
template <class Call>
bool guarded(Call call)
{
    TuzErrorAside aside;
    call();
    return aside.keepRaised();
}

// Handle Equal with both shells marked busy.
bool handlesEqual(const xvalue *l, const xvalue *r, bool *out)
{
    const xvalue *pair[2] = {l, r};
    if (!busyMarkAll(pair, 2))
        return false;
    // Only l's policy is called, so callers check sameHandlePolicy before coming here.
    const bool ok = guarded([&] {
        *out = l->P.Handle.Ops->Equal(l->P.Handle.Handle, r->P.Handle.Handle, l->P.Handle.User);
    });
    busyClearAll(pair, 2);
    return ok;
}

bool sameHandlePolicy(const xvalue *l, const xvalue *r)
{
    return l->P.Handle.Ops == r->P.Handle.Ops && l->P.Handle.User == r->P.Handle.User;
}

bool busy(const xvalue *l, const xvalue *r)
{
    if ((flagsOf(l) | flagsOf(r)) & kBusy) {
        tuzRaiseState();
        return true;
    }
    return false;
}

/* ---- structural equality ---- */

// Pairs of shells compared or being compared; a done pair compared equal.
struct Pair {
    const xvalue *A;
    const xvalue *B;
    bool Done;
};
using PairMemo = ShellMemo<Pair>;

struct Frame {
    const xvalue *L;
    const xvalue *R;
    const xvaluebacking *LB;
    const xvaluebacking *RB;
    size_t Index;  // ARRAY position
    int64 Key;     // INT_MAP: last key compared
    bool Started;
    xmapiter Names; // OBJECT: the left side's fields
};

// kUnequal and kEqual match false and true, so node, handle and sets can return a bool as their
// answer.
constexpr int kError = -1, kUnequal = 0, kEqual = 1, kDescend = 2;

// One object serves one comparison. The first unequal pair or error ends the run, so the memo
// needs no state for pairs that differ.
class Comparison {
public:
    int run(const xvalue *l, const xvalue *r)
    {
        // For [1] against [1.0], node pushes a frame, step hands out the elements, node finds them
        // equal, and the next step pops the frame at Index 1; with no frame left the answer is
        // kEqual.
        int v = node(l, r, 0);
        while (v == kEqual || v == kDescend) {
            if (frames_.empty())
                return kEqual;
            const xvalue *a = nullptr, *b = nullptr;
            v = step(&a, &b);
            if (v == kDescend)
                v = node(a, b, frames_.size());
        }
        return v;
    }

private:
    // Compares one pair; kDescend when a container frame was pushed.
    int node(const xvalue *l, const xvalue *r, size_t depth)
    {
        // Tested before the same-shell shortcut, so a shell in use by a callback raises STATE even
        // against itself.
        if (busy(l, r))
            return kError;
        if (l == r)
            return kEqual;
        // A policy on either side takes the pair away from the structural walk: a container with
        // one never equals a container without, even with the same elements.
        if (hasIdentity(l) || hasIdentity(r)) {
            bool equal = false;
            return scalarEqual(l, r, &equal) ? (int)equal : kError;
        }
        if (depth >= kDepthMax) {
            tuzRaiseValue();
            return kError;
        }
        const bool ln = isNumberType(l->Type), rn = isNumberType(r->Type);
        if (ln || rn)
            return ln && rn && numbersEqual(l, r);
        if (l->Type != r->Type)
            return kUnequal;
        if (l->Type == XVALUE_HANDLE)
            return handle(l, r);
        if (!isContainer(l)) {
            bool equal = false;
            return scalarEqual(l, r, &equal) ? (int)equal : kError;
        }
        const xvaluebacking *lb = l->P.Box.Backing, *rb = r->P.Box.Backing;
        if (!lb || !rb) {
            tuzRaiseState();
            return kError;
        }
        if (lb == rb)
            return kEqual;
        // Beyond being cheap, equal counts let step walk only the left keys: if each is found on
        // the right, the right can have no extra one.
        if (elementCount(lb) != elementCount(rb))
            return kUnequal;
        int seen = memo(l, r);
        if (seen != kDescend)
            return seen;
        if (l->Type == XVALUE_SET)
            return sets(l, r, lb, rb);
        Frame f{};
        f.L = l;
        f.R = r;
        f.LB = lb;
        f.RB = rb;
        if (l->Type == XVALUE_OBJECT && !tuzMapIterBegin(&const_cast<xvaluebacking *>(lb)->C.Map, &f.Names))
            return kError;
        if (!guardRoom() || !frames_.push(f))
            return kError;
        return kDescend;
    }

    // kDescend: not compared yet (now in progress); otherwise the answer.
    int memo(const xvalue *l, const xvalue *r)
    {
        const size_t at = memo_.find(l, r);
        if (at != PairMemo::kNone) {
            if (memo_[at].Done)
                return kEqual;
            tuzRaiseValue();  // a pair reached again while in progress
            return kError;
        }
        return memo_.add({l, r, false}) ? kDescend : kError;
    }

    void markDone(const xvalue *l, const xvalue *r)
    {
        const size_t i = memo_.find(l, r);
        if (i != PairMemo::kNone)
            memo_[i].Done = true;
    }

    bool guardRoom()
    {
        if (frames_.size() + 1 > kGuardPathMax) {
            tuzRaiseValue();
            return false;
        }
        return true;
    }

    int handle(const xvalue *l, const xvalue *r)
    {
        // Different policies mean unequal rather than an error, even when Equal is missing; only a
        // shared policy without Equal raises TYPE.
        if (!sameHandlePolicy(l, r))
            return kUnequal;
        if (!l->P.Handle.Ops->Equal) {
            tuzRaiseType();
            return kError;
        }
        // The memo keeps a handle pair shared by several parents from running the user's Equal
        // more than once.
        int seen = memo(l, r);
        if (seen != kDescend)
            return seen;
        bool equal = false;
        if (!guardRoom() || !handlesEqual(l, r, &equal))
            return kError;
        if (equal)
            markDone(l, r);
        return equal;
    }

    int sets(const xvalue *l, const xvalue *r, const xvaluebacking *lb, const xvaluebacking *rb)
    {
        const xvalue *pair[2] = {l, r};
        // Both shells are marked because comparing members can call user Hash and Equal, which
        // must not change the sets meanwhile.
        if (!guardRoom() || !busyMarkAll(pair, 2))
            return kError;
        bool equal = false;
        const bool ok = guarded([&] { equal = tuzSetEqual(lb->C.Set, rb->C.Set); });
        busyClearAll(pair, 2);
        if (!ok)
            return kError;
        if (equal)
            markDone(l, r);
        return equal;
    }

    // The next pair of children of the top frame: kDescend with the pair,
    // kEqual when the frame is finished (and popped), kUnequal for a key the
    // right side lacks.
    int step(const xvalue **a, const xvalue **b)
    {
        Frame &f = frames_.top();
        // A handle or set comparison marks only its own pair busy, not the containers above it, so
        // user code may have altered those since the last step.
        if (f.L->P.Box.Backing != f.LB || f.R->P.Box.Backing != f.RB || elementCount(f.LB) != elementCount(f.RB)) {
            tuzRaiseState();  // a callback changed a container under comparison
            return kError;
        }
        switch (f.L->Type) {
        case XVALUE_ARRAY:
            if (f.Index < f.LB->C.Array.Count) {
                *a = reinterpret_cast<xvalue *const *>(f.LB->C.Array.Data)[f.Index];
                *b = reinterpret_cast<xvalue *const *>(f.RB->C.Array.Data)[f.Index];
                f.Index++;
                return kDescend;
            }
            break;
        case XVALUE_OBJECT: {
            // A field removed and another added leaves the count unchanged; the version shows it
            // before the iterator moves on.
            if (f.Names.Map && f.Names.Version != f.LB->C.Map.Version) {
                tuzRaiseState();
                return kError;
            }
            xbytesview key;
            if (ptr slot = tuzMapIterNext(&f.Names, &key)) {
                *a = *static_cast<xvalue **>(slot);
                auto *other = static_cast<xvalue **>(tuzMapGet(&const_cast<xvaluebacking *>(f.RB)->C.Map, key));
                if (!other)
                    return kUnequal;
                *b = *other;
                return kDescend;
            }
            break;
        }
        case XVALUE_INT_MAP: {
            auto *lm = f.LB->C.IntMap;
            int64 key = 0;
            // The position is a key, not an iterator, so nothing is held open while user code
            // runs. With keys 2 and 5, the first step gets 2, the upper bound of 2 is 5, and that
            // of 5 is none.
            ptr slot = f.Started ? tuzIntMapUpperBound(lm, f.Key, &key) : tuzIntMapFirst(lm, &key);
            if (slot) {
                f.Started = true;
                f.Key = key;
                *a = *static_cast<xvalue **>(slot);
                auto *other = static_cast<xvalue **>(tuzIntMapGet(f.RB->C.IntMap, key));
                if (!other)
                    return kUnequal;
                *b = *other;
                return kDescend;
            }
            break;
        }
        default:
            break;
        }
        // f refers to the top of the stack and ends with the pop, so markDone has to read L and R
        // before it.
        markDone(f.L, f.R);
        frames_.pop();
        return kEqual;
    }

    SmallStack<Frame, 8> frames_;
    PairMemo memo_;
};

}  // namespace

namespace tuz::value {

// Raises TYPE for a value that cannot be hashed. Equal is required along with Hash because a hash
// alone cannot settle whether two values are the same; containers also need a TypeId, so plain
// ones are refused.
bool hashable(const xvalue *v)
{
    bool ok;
    switch (v->Type) {
    case XVALUE_HANDLE:
        ok = v->P.Handle.Ops->Hash && v->P.Handle.Ops->Equal;
        break;
    case XVALUE_ARRAY:
    case XVALUE_INT_MAP:
    case XVALUE_SET:
    case XVALUE_OBJECT:
        ok = v->TypeId && v->P.Box.Hash && v->P.Box.Equal;
        break;
    default:
        ok = true;
    }
    if (!ok)
        tuzRaiseType();
    return ok;
}

// Values that scalarEqual calls equal must hash alike: INT 3, CHAR 3, UINT 3 and FLOAT 3.0 all
// give mix64(kTagInteger ^ 3). On failure *out is left unwritten.
bool hashValue(const xvalue *v, uint64_t *out)
{
    if (!hashable(v))
        return false;
    const auto &s = v->P.Scalar;
    switch (v->Type) {
    case XVALUE_NULL:
        *out = 0;
        return true;
    case XVALUE_BOOL:
        *out = mix64(kTagBool ^ s.Bool);
        return true;
    case XVALUE_INT:
        *out = mix64(kTagInteger ^ (uint64_t)s.Int);
        return true;
    case XVALUE_CHAR:
        *out = mix64(kTagInteger ^ s.Char);
        return true;
    // UINT 2^64 - 1 has the same bits as INT -1, so values with bit 63 set take another tag.
    case XVALUE_UINT:
        *out = mix64((s.UInt >> 63 ? kTagHighInteger : kTagInteger) ^ s.UInt);
        return true;
    case XVALUE_FLOAT: {
        int64_t n;
        uint64_t u;
        // Signed is tried first, so exactUInt succeeds only from 2^63 up, just where UINT changes
        // tag: FLOAT 2^63 then hashes like UINT 2^63.
        if (exactInt(s.Float, &n))
            *out = mix64(kTagInteger ^ (uint64_t)n);
        else if (exactUInt(s.Float, &u))
            *out = mix64(kTagHighInteger ^ u);
        else {
            // Fractions, infinities, NaNs and integers beyond both 64-bit ranges end here. None
            // can equal an INT, CHAR or UINT, so raw bits serve, except that all NaNs take one
            // pattern because numbersEqual holds them equal.
            uint64_t bits = kQuietNaN;
            if (!std::isnan(s.Float))
                memcpy(&bits, &s.Float, sizeof bits);
            *out = mix64(kTagFloat ^ bits);
        }
        return true;
    }
    case XVALUE_STRING:
        *out = mix64(tuzHash64(v->P.Text.Data, v->P.Text.Size) ^ kTagString);
        return true;
    case XVALUE_BYTES:
        *out = mix64(tuzHash64(v->P.Text.Data, v->P.Text.Size) ^ kTagBytes);
        return true;
    case XVALUE_TIME:
        *out = mix64(kTagTime ^ (uint64_t)s.Time);
        return true;
    case XVALUE_POINTER:
        *out = mix64(kTagPointer ^ (uint64_t)(uintptr_t)s.Pointer);
        return true;
    case XVALUE_HANDLE: {
        if (!busyMark(v))
            return false;
        uint64_t h = 0;
        const bool ok = guarded([&] { h = v->P.Handle.Ops->Hash(v->P.Handle.Handle, v->P.Handle.User); });
        busyClear(v);
        if (ok)
            *out = mix64(h ^ kTagHandle);
        return ok;
    }
    default: {
        // hashable has already checked TypeId and both callbacks. The callback gets the shell
        // itself, which is not marked busy here, unlike a handle. TypeId is stirred in to separate
        // types whose callbacks return the same hash.
        uint64_t h = 0;
        if (!guarded([&] { h = v->P.Box.Hash(v, v->P.Box.User); }))
            return false;
        *out = h ^ (v->TypeId + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
        return true;
    }
    }
}

// The return value tells success and *out the answer, so unequal values return true. Containers
// without identity are equal only as the same shell, since the walk into elements belongs to
// Comparison.
bool scalarEqual(const xvalue *l, const xvalue *r, bool *out)
{
    *out = false;
    if (l == r) {
        *out = true;
        return true;
    }
    if (hasIdentity(l) || hasIdentity(r)) {
        if (!sameIdentityDomain(l, r))
            return true;
        return guarded([&] { *out = l->P.Box.Equal(l, r, l->P.Box.User); });
    }
    const bool ln = isNumberType(l->Type), rn = isNumberType(r->Type);
    if (ln || rn) {
        *out = ln && rn && numbersEqual(l, r);
        return true;
    }
    if (l->Type != r->Type)
        return true;
    switch (l->Type) {
    case XVALUE_NULL:
        *out = true;
        return true;
    case XVALUE_BOOL:
        *out = l->P.Scalar.Bool == r->P.Scalar.Bool;
        return true;
    case XVALUE_STRING:
    // The size test keeps memcmp from being given the data pointer of an empty value.
    case XVALUE_BYTES:
        *out = l->P.Text.Size == r->P.Text.Size &&
               (l->P.Text.Size == 0 || memcmp(l->P.Text.Data, r->P.Text.Data, l->P.Text.Size) == 0);
        return true;
    case XVALUE_TIME:
    case XVALUE_POINTER:
        *out = l->P.Scalar.UInt == r->P.Scalar.UInt;
        return true;
    case XVALUE_HANDLE:
        if (!sameHandlePolicy(l, r))
            return true;
        if (!l->P.Handle.Ops->Equal) {
            tuzRaiseType();
            return false;
        }
        return handlesEqual(l, r, out);
    default:
        return true;
    }
}

}  // namespace tuz::value

extern "C" {

// false stands for unequal as well as for a raised error, so a caller that must tell them apart
// has to look at the error.
bool tuzValueEqual(const xvalue *left, const xvalue *right)
{
    if (!left || !right) {
        tuzRaiseArgument();
        return false;
    }
    Comparison comparison;
    return comparison.run(left, right) == kEqual;
}

bool tuzValueScalarEqual(const xvalue *left, const xvalue *right)
{
    if (!left || !right) {
        tuzRaiseArgument();
        return false;
    }
    if (busy(left, right))
        return false;
    // Refused before the same-shell test, so a container raises TYPE even against itself.
    if (isContainer(left) || isContainer(right)) {
        tuzRaiseType();
        return false;
    }
    if (left == right)
        return true;
    // Either side lacking Equal raises, even against a string, where scalarEqual would just answer
    // unequal.
    if ((left->Type == XVALUE_HANDLE && !left->P.Handle.Ops->Equal) ||
        (right->Type == XVALUE_HANDLE && !right->P.Handle.Ops->Equal)) {
        tuzRaiseType();
        return false;
    }
    bool equal = false;
    return scalarEqual(left, right, &equal) && equal;
}

bool tuzValueHash(const xvalue *value, uint64 *out)
{
    if (!readable(value) || !outputValid(value, out, sizeof *out))
        return false;
    uint64_t h = 0;
    if (!hashValue(value, &h))
        return false;
    *out = h;
    return true;
}

bool tuzValueTruthy(const xvalue *value)
{
    if (!value)
        return false;
    if (flagsOf(value) & kBusy) {
        tuzRaiseState();
        return false;
    }
    const auto &s = value->P.Scalar;
    switch (value->Type) {
    case XVALUE_NULL:
        return false;
    case XVALUE_BOOL:
        return s.Bool != 0;
    case XVALUE_INT:
        return s.Int != 0;
    case XVALUE_UINT:
        return s.UInt != 0;
    case XVALUE_CHAR:
        return s.Char != 0;
    case XVALUE_FLOAT:
        // NaN == 0.0 is false, so NaN is truthy, while +0.0 and -0.0 are not.
        return !(s.Float == 0.0);
    case XVALUE_STRING:
    case XVALUE_BYTES:
        return value->P.Text.Size != 0;
    case XVALUE_ARRAY:
    case XVALUE_INT_MAP:
    case XVALUE_SET:
    case XVALUE_OBJECT:
        return value->P.Box.Backing && elementCount(value->P.Box.Backing) != 0;
    default:
        return true;  // TIME, POINTER, HANDLE
    }
}

}  // extern "C"
