/* Value shells: the three static singletons, scalar, text and handle
 * constructors, strong and storage counts, clones, exact accessors, weak
 * references and the one-time identity bindings. Container contents are in
 * value_backing.cpp and the container sources; a shell's death hands its
 * backing there. */
#include "values/value_internal.h"

#include <cstring>

using namespace tuz::value;

namespace {

// The pinned counts and kStatic go together: retain and release test kStatic first and leave the
// counts alone, so these shells can be handed out without bookkeeping.
constexpr xvalue staticShell(uint16_t type, uint8_t bit)
{
    xvalue v{};
    v.Strong = kPinnedCount;
    v.Storage = kPinnedCount;
    v.Type = type;
    v.Flags = kStatic;
    v.P.Scalar.Bool = bit;
    return v;
}

xvalue gNull = staticShell(XVALUE_NULL, 0);
xvalue gTrue = staticShell(XVALUE_BOOL, 1);
xvalue gFalse = staticShell(XVALUE_BOOL, 0);

// Requests too big for an arena block go to the heap even when an arena is given, and kArena
// records which of the two happened. The payload is not set here, so the caller must fill it
// before the shell can be read or released. The block may be shorter than a full xvalue;
// shellBytes tells how much of it exists.
xvalue *shellAlloc(uint16_t type, size_t bytes, Arena *arena = nullptr)
{
    const bool carved = arena && bytes <= kArenaBlockMax;
    auto *v = static_cast<xvalue *>(carved ? arenaAlloc(arena, bytes) : tuzMallocAt(bytes, TUZ_HERE));
    if (!v)
        return nullptr;
    v->Strong = 1;
    v->Storage = 1;
    v->Type = type;
    v->Flags = carved ? kArena : 0;
    v->Domain = 0;
    v->TypeId = 0;
    v->Claim = nullptr;
    return v;
}

// The payload is cleared first because value may be narrower than it: a char writes four bytes,
// and the rest must not hold leftovers. The copy is bitwise, without numeric conversion.
template <class T>
xvalue *scalarShell(uint16_t type, T value, Arena *arena = nullptr)
{
    xvalue *v = shellAlloc(type, kScalarShell, arena);
    if (v) {
        v->P.Scalar.UInt = 0;
        memcpy(&v->P.Scalar, &value, sizeof value);
    }
    return v;
}

// A copied text: the bytes and a NUL live in the shell's own block.
xvalue *textShell(uint16_t type, const void *data, size_t size, Arena *arena = nullptr)
{
    if (!data && size) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Both additions are checked, since a wrapped sum would allocate a small block and the copy
    // would run past it. Five bytes of text need kTextShell + 6.
    size_t bytes = 0;
    if (__builtin_add_overflow(kTextShell, size, &bytes) || __builtin_add_overflow(bytes, 1, &bytes)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xvalue *v = shellAlloc(type, bytes, arena);
    if (!v)
        return nullptr;
    auto *inlineBytes = reinterpret_cast<uint8_t *>(v) + kTextShell;
    if (size)
        memcpy(inlineBytes, data, size);
    // Bytes values get the NUL as well, and it is not counted in Size. Empty text thus still has a
    // non-null Data.
    inlineBytes[size] = 0;
    v->P.Text.Data = inlineBytes;
    v->P.Text.Size = size;
    return v;
}

// Frees the block once neither the strong side nor a weak reference needs it.
void storageRelease(xvalue *v)
{
    if (tuzRefTryRelease(&v->Storage) == 0)
        shellFree(v);
}

// Weak references: a HANDLE whose payload is the target shell and whose
// reference keeps only the target's memory.
bool weakClone(ptr handle, ptr *out, ptr)
{
    auto *target = static_cast<xvalue *>(handle);
    if (tuzRefTryRetain(&target->Storage) < 0) {
        tuzRaiseState();
        return false;
    }
    *out = handle;
    return true;
}

// Releases the target's memory count, not its strong count, so dropping a weak reference does not
// run the target's own cleanup.
void weakDrop(ptr handle, ptr) { storageRelease(static_cast<xvalue *>(handle)); }

// The address of this table is what marks a handle as a weak reference in isWeakRef, so there must
// be just one instance.
const xvaluehandleops kWeakOps = {.Clone = weakClone, .Drop = weakDrop, .Hash = nullptr, .Equal = nullptr};

// The last strong reference went: payload, backing, then the storage side.
void die(xvalue *v, Mutation &m)
{
    flagsSet(v, kBusy);
    switch (v->Type) {
    case XVALUE_STRING:
    case XVALUE_BYTES:
        // Only a taken text has a separate buffer; a copied one lies inside the shell and goes
        // with it.
        if (flagsOf(v) & kOwned)
            tuzFreeAt(const_cast<uint8_t *>(v->P.Text.Data), TUZ_HERE);
        break;
    case XVALUE_HANDLE:
        // The field is emptied before Drop runs, so the callback cannot find the handle in the
        // shell. A null handle, as tuzValueTakeHandle leaves behind, skips Drop.
        if (ptr handle = v->P.Handle.Handle) {
            v->P.Handle.Handle = nullptr;
            UserCall call;
            Outside outside(m, flagsOf(v) & kPhased);
            v->P.Handle.Ops->Drop(handle, v->P.Handle.User);
        }
        break;
    case XVALUE_ARRAY:
    case XVALUE_INT_MAP:
    case XVALUE_SET:
    case XVALUE_OBJECT:
        if (xvaluebacking *b = v->P.Box.Backing) {
            backingRelease(b, v, m);
            v->P.Box.Backing = nullptr;
        }
        break;
    default:
        break;
    }
    storageRelease(v);
}

// The type must match exactly: an INT is not readable as UINT, even for a value both could hold.
// out is written last, so it keeps its old content on failure.
template <class T, class Read>
bool getExact(const xvalue *v, int type, T *out, Read read)
{
    if (!readable(v))
        return false;
    if (v->Type != type) {
        tuzRaiseType();
        return false;
    }
    if (!outputValid(v, out, sizeof *out))
        return false;
    *out = read(v);
    return true;
}

// Common checks of the bindings that need a live, non-static shell.
bool bindable(const xvalue *v)
{
    if (!v) {
        tuzRaiseArgument();
        return false;
    }
    if (flagsOf(v) & (kStatic | kBusy)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// Binding works once and only while the caller holds the sole strong reference, so no other holder
// sees the trace appear. A phased bind also leaves kPhased on the shell, which die later passes on
// when it drops the handle.
bool handleTraceBind(xvalue *v, xvalueownershiptrace trace, bool phased)
{
    if (!v) {
        tuzRaiseArgument();
        return false;
    }
    Mutation m;
    if (v->Type != XVALUE_HANDLE || !trace || (flagsOf(v) & (kStatic | kBusy | kFinalizing)) ||
        strongOf(v) != 1 || v->P.Handle.Trace) {
        tuzRaiseState();
        return false;
    }
    v->P.Handle.Trace = trace;
    if (phased)
        flagsSet(v, kPhased);
    return true;
}

}  // namespace

namespace tuz::value {

// bits is copied as it stands, so a float has to arrive as its bit pattern: 1.0 as
// 0x3FF0000000000000, not as the integer 1.
xvalue *newScalar(Arena *a, uint16_t type, uint64_t bits) { return scalarShell(type, bits, a); }
xvalue *newText(Arena *a, uint16_t type, const void *data, size_t size) { return textShell(type, data, size, a); }

bool isWeakRef(const xvalue *v) { return v->Type == XVALUE_HANDLE && v->P.Handle.Ops == &kWeakOps; }

// The size of the shell's own block, used for copies and overlap tests. Inline text counts with
// its NUL, so "abc" gives kTextShell + 4; an owned buffer lies elsewhere and is left out.
size_t shellBytes(const xvalue *v)
{
    switch (v->Type) {
    case XVALUE_STRING:
    case XVALUE_BYTES:
        return kTextShell + ((flagsOf(v) & kOwned) ? 0 : v->P.Text.Size + 1);
    case XVALUE_HANDLE:
        return kHandleShell;
    case XVALUE_ARRAY:
    case XVALUE_INT_MAP:
    case XVALUE_SET:
    case XVALUE_OBJECT:
        return kBoxShell;
    default:
        return kScalarShell;
    }
}

// The fetch-or returns the old flags, so of several threads just one finds the bit clear and wins;
// the others get an error and must not call busyClear. Static shells succeed without being marked.
// The acquire order pairs with the release in busyClear, so the winner sees the previous holder's
// writes.
bool busyMark(const xvalue *v)
{
    if (flagsOf(v) & kStatic)
        return true;
    if (__atomic_fetch_or(&mut(v)->Flags, kBusy, __ATOMIC_ACQUIRE) & kBusy) {
        tuzRaiseState();
        return false;
    }
    return true;
}

void busyClear(const xvalue *v)
{
    if (!(flagsOf(v) & kStatic))
        __atomic_fetch_and(&mut(v)->Flags, (uint16_t)~kBusy, __ATOMIC_RELEASE);
}

// Gives the caller a temporary copy while the original stays busy until lendEnd. The copy is
// marked static, so releasing it neither counts nor runs Drop on the handle, which it shares with
// the original. It must not be used after lendEnd.
bool lendBegin(const xvalue *v, xvalue *copy)
{
    TUZ_ASSERT(v->Type == XVALUE_POINTER || v->Type == XVALUE_HANDLE);
    if (!busyMark(v))
        return false;
    // The source block may be shorter than an xvalue, so only its real bytes are copied and the
    // rest of the copy is zero.
    memset(static_cast<void *>(copy), 0, sizeof *copy);
    memcpy(static_cast<void *>(copy), v, shellBytes(v));
    copy->Strong = kPinnedCount;
    copy->Storage = kPinnedCount;
    copy->Flags = kStatic;
    copy->Claim = nullptr;
    return true;
}

void lendEnd(const xvalue *v) { busyClear(v); }

// All or nothing: on failure the marks already set are taken back. A shell may appear more than
// once, as in a, b, a; the second a is skipped, since marking it again would fail on our own mark.
bool busyMarkAll(const xvalue *const *shells, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (!shells[i]) {
            busyClearAll(shells, i);
            tuzRaiseArgument();
            return false;
        }
        bool seen = false;
        for (size_t j = 0; j < i && !seen; j++)
            seen = shells[j] == shells[i];
        if (!seen && !busyMark(shells[i])) {
            // Passing i clears the shells before the failing one, whose mark belongs to somebody
            // else.
            busyClearAll(shells, i);
            return false;
        }
    }
    return true;
}

// Repeats are cleared once, because after the first clear another thread may have marked the
// shell, and a second clear would remove that mark. The list must hold no null.
void busyClearAll(const xvalue *const *shells, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; j++)
            seen = shells[j] == shells[i];
        if (!seen)
            busyClear(shells[i]);
    }
}

// Rejects null and busy shells, but not finalizing or cleared ones; callers that care test those
// flags themselves.
bool readable(const xvalue *v)
{
    if (!v) {
        tuzRaiseArgument();
        return false;
    }
    if (flagsOf(v) & kBusy) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// The count is read just to learn whether it can be read; its value is not used. Static shells
// pass without it.
bool alive(const xvalue *item)
{
    if (!readable(item))
        return false;
    if (flagsOf(item) & kStatic)
        return true;
    size_t count = 0;
    if (!tuzOwnershipCountRead(&item->Strong, &count)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// The slot may lie neither in the receiver's shell nor in the shell it points to, so a store to
// the slot cannot change either. The order of tests matters: slot is checked before it is
// dereferenced, and *slot before its size is taken.
bool takeSlotValid(const xvalue *receiver, xvalue *const *slot)
{
    if (!receiver || !slot || tuzMemRangesOverlap(slot, sizeof *slot, receiver, shellBytes(receiver)) || !*slot ||
        tuzMemRangesOverlap(*slot, shellBytes(*slot), slot, sizeof *slot)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// An output may not lie on anything the value is made of, since writing the result would damage
// the value being read.
bool outputValid(const xvalue *v, const void *out, size_t size)
{
    bool bad = !out || tuzMemRangesOverlap(out, size, v, shellBytes(v));
    // A string's NUL is protected too, so 5 characters cover 6 bytes; bytes values cover exactly
    // Size.
    if (!bad && (v->Type == XVALUE_STRING || v->Type == XVALUE_BYTES))
        bad = tuzMemRangesOverlap(out, size, v->P.Text.Data,
                                  v->P.Text.Size + (v->Type == XVALUE_STRING && v->P.Text.Data ? 1 : 0));
    // The size of the object behind a handle is unknown here, so just its first byte is tested.
    if (!bad && v->Type == XVALUE_HANDLE && v->P.Handle.Handle)
        bad = tuzMemRangesOverlap(out, size, v->P.Handle.Handle, 1);
    if (bad)
        tuzRaiseArgument();
    return !bad;
}

// Reports failure by its result alone and does not look at kBusy or kFinalizing; retainChecked
// does both and raises.
bool retainRaw(xvalue *v)
{
    return (flagsOf(v) & kStatic) || tuzRefTryRetain(&v->Strong) > 0;
}

bool retainChecked(xvalue *v)
{
    if (!v) {
        tuzRaiseArgument();
        return false;
    }
    const uint16_t f = flagsOf(v);
    if (f & kStatic)
        return true;
    if ((f & (kBusy | kFinalizing)) || tuzRefTryRetain(&v->Strong) < 0) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// The flags are tested before the count is touched, so a refused release leaves the reference in
// place. The caller that brings the count to zero runs the whole teardown inside this call.
bool releaseShell(xvalue *v, Mutation &m)
{
    const uint16_t f = flagsOf(v);
    if (f & kStatic)
        return true;
    int32_t left;
    if ((f & (kBusy | kFinalizing)) || (left = tuzRefTryRelease(&v->Strong)) < 0) {
        tuzRaiseState();
        return false;
    }
    if (left == 0)
        die(v, m);
    return true;
}

// The result is dropped, so a refused release is not reported to the caller.
void consume(xvalue *item, Mutation &m)
{
    TuzErrorAside aside;
    releaseShell(item, m);
}

}  // namespace tuz::value

extern "C" {

/* ---- constructors ---- */

xvalue *tuzValueNull(void) { return &gNull; }
// Hands out shared shells, so it allocates nothing and cannot fail.
xvalue *tuzValueBool(bool value) { return value ? &gTrue : &gFalse; }

// These constructors return a new shell with one reference owned by the caller, or null when the
// allocation fails.
xvalue *tuzValueInt(int64 value) { return scalarShell(XVALUE_INT, value); }
xvalue *tuzValueUInt(uint64 value) { return scalarShell(XVALUE_UINT, value); }
xvalue *tuzValueFloat(double value) { return scalarShell(XVALUE_FLOAT, value); }
xvalue *tuzValueTime(xtime value) { return scalarShell(XVALUE_TIME, value); }
xvalue *tuzValuePointer(ptr value) { return scalarShell(XVALUE_POINTER, value); }

// Accepts Unicode scalar values: 0xD7FF and 0xE000 pass, while the surrogates between them and
// values above 0x10FFFF do not.
xvalue *tuzValueChar(uint32 value)
{
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        tuzRaiseValue();
        return nullptr;
    }
    return scalarShell(XVALUE_CHAR, value);
}

// The input is copied and may contain NUL bytes, as Size decides the length.
xvalue *tuzValueString(xstrview text) { return textShell(XVALUE_STRING, text.Data, text.Size); }
xvalue *tuzValueBytes(xbytesview data) { return textShell(XVALUE_BYTES, data.Data, data.Size); }

// Takes over the caller's buffer, which must come from the allocator that tuzReallocAt uses. *slot
// becomes null only on success; on failure this function leaves the slot as it was.
xvalue *tuzValueStringTake(str *slot, size_t size)
{
    if (!slot || (!*slot && size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Refused before size + 1 is computed below.
    if (size == TUZ_NPOS) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    // If the slot lay inside its own buffer, setting it to null would overwrite the text.
    if (*slot && tuzMemRangesOverlap(slot, sizeof *slot, *slot, size + 1)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The shell is allocated before the buffer is touched, so running out of memory here leaves
    // the caller's text unchanged.
    xvalue *v = shellAlloc(XVALUE_STRING, kTextShell);
    if (!v)
        return nullptr;
    // Resizing makes room for the NUL, and the text may move. An empty null slot asks for a
    // one-byte block.
    auto *text = static_cast<char *>(tuzReallocAt(*slot, size + 1, TUZ_HERE));
    if (!text) {
        tuzFreeAt(v, TUZ_HERE);
        return nullptr;
    }
    text[size] = 0;
    *slot = nullptr;
    v->Flags = kOwned;
    v->P.Text.Data = reinterpret_cast<const uint8_t *>(text);
    v->P.Text.Size = size;
    return v;
}

// Unlike the string form this keeps the buffer at its address and adds no NUL. An empty null slot
// gives a value whose Data is null.
xvalue *tuzValueBytesTake(bytes *slot, size_t size)
{
    if (!slot || (!*slot && size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (size == TUZ_NPOS) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (*slot && tuzMemRangesOverlap(slot, sizeof *slot, *slot, size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xvalue *v = shellAlloc(XVALUE_BYTES, kTextShell);
    if (!v)
        return nullptr;
    v->Flags = kOwned;
    v->P.Text.Data = *slot;
    v->P.Text.Size = size;
    *slot = nullptr;
    return v;
}

// Drop is required, and Hash and Equal must come together or not at all. The table is kept by
// pointer, so it must outlive the value. A null handle is accepted and will not be dropped.
xvalue *tuzValueHandleTake(ptr *slot, const xvaluehandleops *ops, ptr userData)
{
    if (!slot || !ops || !ops->Drop || !ops->Hash != !ops->Equal ||
        (*slot && tuzMemRangesOverlap(slot, sizeof *slot, *slot, 1))) {
        tuzRaiseArgument();
        return nullptr;
    }
    xvalue *v = shellAlloc(XVALUE_HANDLE, kHandleShell);
    if (!v)
        return nullptr;
    v->P.Handle.Handle = *slot;
    v->P.Handle.Ops = ops;
    v->P.Handle.User = userData;
    v->P.Handle.Trace = nullptr;
    *slot = nullptr;
    return v;
}

// The new handle adds to the target's storage count and not to its strong count, so it does not
// keep the target's content alive. Static shells are refused.
xvalue *tuzValueWeakRef(xvalue *target)
{
    if (!readable(target))
        return nullptr;
    size_t count = 0;
    if ((flagsOf(target) & (kStatic | kFinalizing)) || !tuzOwnershipCountRead(&target->Strong, &count)) {
        tuzRaiseState();
        return nullptr;
    }
    xvalue *v = shellAlloc(XVALUE_HANDLE, kHandleShell);
    if (!v)
        return nullptr;
    Mutation m;
    // The new shell has no payload yet, so on failure it is freed directly; a normal release would
    // read an unset handle.
    if (tuzRefTryRetain(&target->Storage) < 0) {
        tuzFreeAt(v, TUZ_HERE);
        tuzRaiseState();
        return nullptr;
    }
    v->P.Handle.Handle = target;
    v->P.Handle.Ops = &kWeakOps;
    v->P.Handle.User = nullptr;
    v->P.Handle.Trace = nullptr;
    return v;
}

/* ---- lifetime ---- */

xvalue *tuzValueRetain(xvalue *value)
{
    Mutation m;
    return retainChecked(value) ? value : nullptr;
}

// Null and static values return early, so releasing a shared null or bool is harmless. A refused
// release raises an error but has no result to show it.
void tuzValueRelease(xvalue *value)
{
    if (!value || (flagsOf(value) & kStatic))
        return;
    Mutation m;
    releaseShell(value, m);
}

// Values other than containers are not copied: the same pointer comes back with one more
// reference. The caller must release the result in either case.
xvalue *tuzValueClone(xvalue *value)
{
    if (!value) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!isContainer(value))
        return tuzValueRetain(value);
    if (flagsOf(value) & (kBusy | kFinalizing)) {
        tuzRaiseState();
        return nullptr;
    }
    if (!containerOf(value, -1))
        return nullptr;
    Mutation m;
    return cloneShell(value, m);
}

/* ---- type queries ---- */

xvaluetype tuzValueType(const xvalue *value)
{
    if (!value)
        return XVALUE_INVALID;
    if (flagsOf(value) & kBusy) {
        tuzRaiseState();
        return XVALUE_INVALID;
    }
    return (xvaluetype)value->Type;
}

bool tuzValueIs(const xvalue *value, xvaluetype type)
{
    xvaluetype t = tuzValueType(value);
    return t != XVALUE_INVALID && t == type;
}

bool tuzValueIsContainer(const xvalue *value)
{
    xvaluetype t = tuzValueType(value);
    return t != XVALUE_INVALID && isContainerType(t);
}

bool tuzValueIsNumber(const xvalue *value)
{
    xvaluetype t = tuzValueType(value);
    return t != XVALUE_INVALID && isNumberType(t);
}

// False can also mean an error, since busy and cleared shells raise.
bool tuzValueIsWeakRef(const xvalue *value)
{
    if (!value)
        return false;
    if (flagsOf(value) & (kBusy | kCleared)) {
        tuzRaiseState();
        return false;
    }
    return isWeakRef(value);
}

cstr tuzValueTypeName(xvaluetype type)
{
    // The position in this table must equal the raw enum value, so new types go where their number
    // puts them; raw 13 gives "uint".
    static const char *const names[] = {"null",    "bool",  "int",     "float", "string",
                                        "bytes",   "time",  "pointer", "handle", "array",
                                        "int_map", "set",   "object",  "uint",  "char"};
    const int32_t raw = tuzEnumRaw(type);
    return raw >= 0 && raw < (int32_t)(sizeof names / sizeof names[0]) ? names[raw] : "invalid";
}

// Zero means no id is bound, which is unambiguous because the bind functions refuse zero.
uint64 tuzValueTypeId(const xvalue *value)
{
    if (!value)
        return 0;
    if (flagsOf(value) & kBusy) {
        tuzRaiseState();
        return 0;
    }
    return value->TypeId;
}

uint32 tuzValueScalarDomainV1(const xvalue *value)
{
    if (!value)
        return 0;
    if (flagsOf(value) & kBusy) {
        tuzRaiseState();
        return 0;
    }
    return value->Domain;
}

/* ---- exact accessors ---- */

bool tuzValueGetBool(const xvalue *value, bool *out)
{
    return getExact(value, XVALUE_BOOL, out, [](const xvalue *v) { return v->P.Scalar.Bool != 0; });
}

bool tuzValueGetInt(const xvalue *value, int64 *out)
{
    return getExact(value, XVALUE_INT, out, [](const xvalue *v) { return v->P.Scalar.Int; });
}

bool tuzValueGetUInt(const xvalue *value, uint64 *out)
{
    return getExact(value, XVALUE_UINT, out, [](const xvalue *v) { return v->P.Scalar.UInt; });
}

bool tuzValueGetChar(const xvalue *value, uint32 *out)
{
    return getExact(value, XVALUE_CHAR, out, [](const xvalue *v) { return v->P.Scalar.Char; });
}

bool tuzValueGetFloat(const xvalue *value, double *out)
{
    return getExact(value, XVALUE_FLOAT, out, [](const xvalue *v) { return v->P.Scalar.Float; });
}

bool tuzValueGetTime(const xvalue *value, xtime *out)
{
    return getExact(value, XVALUE_TIME, out, [](const xvalue *v) { return v->P.Scalar.Time; });
}

bool tuzValueGetPointer(const xvalue *value, ptr *out)
{
    return getExact(value, XVALUE_POINTER, out, [](const xvalue *v) { return v->P.Scalar.Pointer; });
}

// The view borrows the value's memory, so it is good only while the caller keeps a reference.
bool tuzValueGetString(const xvalue *value, xstrview *out)
{
    return getExact(value, XVALUE_STRING, out, [](const xvalue *v) {
        return xstrview{reinterpret_cast<const char *>(v->P.Text.Data), v->P.Text.Size};
    });
}

bool tuzValueGetBytes(const xvalue *value, xbytesview *out)
{
    return getExact(value, XVALUE_BYTES, out, [](const xvalue *v) { return xbytesview{v->P.Text.Data, v->P.Text.Size}; });
}

// ops and userData may be null, handle may not. The handle still belongs to the value.
bool tuzValueGetHandle(const xvalue *value, ptr *handle, const xvaluehandleops **ops, ptr *userData)
{
    if (!readable(value))
        return false;
    if (value->Type != XVALUE_HANDLE) {
        tuzRaiseType();
        return false;
    }
    if (!outputValid(value, handle, sizeof *handle) || (ops && !outputValid(value, ops, sizeof *ops)) ||
        (userData && !outputValid(value, userData, sizeof *userData)))
        return false;
    // The outputs must also be apart from one another, or a later store would spoil an earlier
    // one. All tests come before the first store.
    if ((ops && tuzMemRangesOverlap(ops, sizeof *ops, handle, sizeof *handle)) ||
        (userData && tuzMemRangesOverlap(userData, sizeof *userData, handle, sizeof *handle)) ||
        (ops && userData && tuzMemRangesOverlap(ops, sizeof *ops, userData, sizeof *userData))) {
        tuzRaiseArgument();
        return false;
    }
    *handle = value->P.Handle.Handle;
    if (ops)
        *ops = value->P.Handle.Ops;
    if (userData)
        *userData = value->P.Handle.User;
    return true;
}

/* ---- handles and weak references ---- */

bool tuzValueTakeHandle(xvalue *value, ptr *handle)
{
    if (!readable(value))
        return false;
    if (value->Type != XVALUE_HANDLE) {
        tuzRaiseType();
        return false;
    }
    if (!outputValid(value, handle, sizeof *handle))
        return false;
    Mutation m;
    *handle = value->P.Handle.Handle;
    value->P.Handle.Handle = nullptr;
    return true;
}

bool tuzValueHandleOwnershipBind(xvalue *value, xvalueownershiptrace trace)
{
    return handleTraceBind(value, trace, false);
}

bool tuzValueHandleOwnershipBindPhased(xvalue *value, xvalueownershiptrace trace)
{
    return handleTraceBind(value, trace, true);
}

// Invalid input also answers true, with an error raised. Reading the target's count is possible
// after its death because the weak reference still holds its memory.
bool tuzValueWeakRefExpired(const xvalue *weak)
{
    if (!readable(weak))
        return true;
    if (!isWeakRef(weak)) {
        tuzRaiseType();
        return true;
    }
    Mutation m;
    const auto *target = static_cast<const xvalue *>(weak->P.Handle.Handle);
    return !target || strongOf(target) < 1;
}

// Returns the target with a new strong reference that the caller must release. An expired or
// unavailable target gives the static null value, while nullptr is kept for errors; the static
// null needs no special care on release.
xvalue *tuzValueWeakRefLock(const xvalue *weak)
{
    if (!readable(weak))
        return nullptr;
    if (!isWeakRef(weak)) {
        tuzRaiseType();
        return nullptr;
    }
    Mutation m;
    auto *target = static_cast<xvalue *>(weak->P.Handle.Handle);
    // A claimed target stays quarantined for its collector without expiring.
    if (!target || __atomic_load_n(&target->Claim, __ATOMIC_ACQUIRE) ||
        (flagsOf(target) & (kBusy | kFinalizing)) || tuzRefTryRetain(&target->Strong) < 0)
        return &gNull;
    return target;
}

/* ---- semantic identity ---- */

bool tuzValueTypeIdBind(xvalue *value, uint64 id)
{
    if (!id) {
        tuzRaiseArgument();
        return false;
    }
    if (!bindable(value))
        return false;
    if (value->TypeId && value->TypeId != id) {
        tuzRaiseState();
        return false;
    }
    value->TypeId = id;
    return true;
}

// Replaces an id already bound, for instance 5 by 7, while nothing depends on it: one strong
// reference, no scalar domain and no identity callback or user data on a container. Giving the
// current id succeeds before these conditions are tested.
bool tuzValueTypeIdRebind(xvalue *value, uint64 id)
{
    if (!id) {
        tuzRaiseArgument();
        return false;
    }
    if (!bindable(value))
        return false;
    if (value->TypeId == id)
        return true;
    const bool identity = isContainer(value) && (value->P.Box.Hash || value->P.Box.User);
    if (strongOf(value) != 1 || value->Domain || identity) {
        tuzRaiseState();
        return false;
    }
    value->TypeId = id;
    return true;
}

// Binds id and domain as a pair. If TypeId is already 7, then 7 with domain 2 is accepted and 8
// with domain 2 is refused. Repeating the same pair succeeds even when the value is shared; the
// first bind needs a sole reference.
bool tuzValueScalarDomainBindV1(xvalue *value, uint64 id, uint32 domain)
{
    if (!value || !id || !domain) {
        tuzRaiseArgument();
        return false;
    }
    if ((flagsOf(value) & (kStatic | kBusy | kFinalizing | kCleared)) || value->Claim) {
        tuzRaiseState();
        return false;
    }
    if (value->Type == XVALUE_HANDLE || isContainer(value)) {
        tuzRaiseType();
        return false;
    }
    if (value->Domain) {
        if (value->Domain == domain && value->TypeId == id)
            return true;
        tuzRaiseState();
        return false;
    }
    if (strongOf(value) != 1 || (value->TypeId && value->TypeId != id)) {
        tuzRaiseState();
        return false;
    }
    value->TypeId = id;
    value->Domain = domain;
    return true;
}

// Gives a container its own hash and equality callbacks, which must come as a pair. The type id
// has to be bound first. The same three arguments again succeed, a different set is refused, and
// userData may be null.
bool tuzValueIdentityBind(xvalue *value, xvalueidentityhash hash, xvalueidentityequal equal, ptr userData)
{
    if (!value || !hash || !equal) {
        tuzRaiseArgument();
        return false;
    }
    if (!bindable(value))
        return false;
    if (!isContainer(value)) {
        tuzRaiseType();
        return false;
    }
    auto &box = value->P.Box;
    if (!value->TypeId) {
        tuzRaiseState();
        return false;
    }
    if (box.Hash || box.Equal || box.User) {
        if (box.Hash == hash && box.Equal == equal && box.User == userData)
            return true;
        tuzRaiseState();
        return false;
    }
    box.Hash = hash;
    box.Equal = equal;
    box.User = userData;
    return true;
}

}  // extern "C"
