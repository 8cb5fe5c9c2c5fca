/* Dynamic values (xvalue): reference-counted shells of fifteen types. Scalars
 * are immutable; the four containers (array, int map, set, object) keep their
 * elements in a backing that clones share until the first mutation copies it.
 * Object lifecycles (finalizers, owned contexts, lifetime nodes, two-step
 * construction), structural equality, hashing, truthiness, deep copies and a
 * collector's view of values (ownership adapters, certified objects, field
 * transactions) live here too.
 * Failures return false / NULL / XVALUE_INVALID with a preset error current. */
#ifndef TUZ_VALUE_H
#define TUZ_VALUE_H

#include <tuz/core.h>
#include <tuz/map.h>
#include <tuz/set.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_VALUE
#define TUZ_FEATURE_VALUE 1
#endif
#else
#if defined(TUZ_FEATURE_VALUE) && \
    (!defined(TUZ_FEATURE_MAP) || !defined(TUZ_FEATURE_INT_MAP) || !defined(TUZ_FEATURE_SET))
#error "TUZ_FEATURE_VALUE requires map, int_map and set"
#endif
#endif

#ifdef TUZ_FEATURE_VALUE

TUZ_BEGIN_DECLS

/* Nesting bound of every recursive walk (equality, copies, cycle search). */
#define TUZ_VALUE_DEPTH_MAX 256

/* The numbers are published and never change. */
typedef enum xvaluetype {
    XVALUE_INVALID = -1,
    XVALUE_NULL = 0,
    XVALUE_BOOL = 1,
    XVALUE_INT = 2,
    XVALUE_FLOAT = 3,
    XVALUE_STRING = 4,
    XVALUE_BYTES = 5,
    XVALUE_TIME = 6,
    XVALUE_POINTER = 7,
    XVALUE_HANDLE = 8,
    XVALUE_ARRAY = 9,
    XVALUE_INT_MAP = 10,
    XVALUE_SET = 11,
    XVALUE_OBJECT = 12,
    XVALUE_UINT = 13,
    XVALUE_CHAR = 14
} xvaluetype;

typedef struct xvalue xvalue;
typedef struct xvaluebacking xvaluebacking;
typedef struct xvaluecursor xvaluecursor;

/* Policy of a HANDLE value; must outlive every value that uses it. Drop is
 * mandatory; Hash and Equal come together or not at all. */
typedef struct xvaluehandleops {
    bool (*Clone)(ptr handle, ptr *newHandle, ptr userData);
    void (*Drop)(ptr handle, ptr userData);
    uint64 (*Hash)(ptr handle, ptr userData);
    bool (*Equal)(ptr left, ptr right, ptr userData);
} xvaluehandleops;

/* Identity policy of a container: the callbacks read the values, never
 * change, retain or release them. */
typedef uint64 (*xvalueidentityhash)(const xvalue *value, ptr userData);
typedef bool (*xvalueidentityequal)(const xvalue *left, const xvalue *right, ptr userData);

/* Reports the strong edges of a HANDLE's payload to the ownership graph. */
typedef bool (*xvalueownershiptrace)(const xvalue *value, tuzownershipvisitor visitor, ptr context);

typedef enum xvaluekeytype {
    XVALUE_KEY_NONE = 0,
    XVALUE_KEY_INDEX = 1,
    XVALUE_KEY_INT = 2,
    XVALUE_KEY_STRING = 3
} xvaluekeytype;

/* Key of the element an iteration step returned; valid until the next step. */
typedef struct xvaluekey {
    xvaluekeytype Type;
    union {
        size_t Index;    /* ARRAY */
        int64 Integer;   /* INT_MAP */
        xstrview String; /* OBJECT */
    } As;
} xvaluekey;

typedef enum xvalueiterresult {
    XVALUE_ITER_ERROR = -1,
    XVALUE_ITER_END = 0,
    XVALUE_ITER_ITEM = 1
} xvalueiterresult;

/* A snapshot iteration in caller storage: zero it before the first Begin
 * (zeroed means inactive); End makes it inactive again. */
typedef struct xvalueiter {
    xvaluebacking *Backing; /* retained snapshot; NULL when inactive */
    int32 Type;             /* xvaluetype of the container */
    int32 Direction;        /* 1 forward, -1 reverse */
    size_t Index;           /* ARRAY position */
    union {
        struct {
            xmapiter Iter;
            xvalue *FinalizerOwner; /* retained source of an object with a finalizer */
        } Object;
        xintmapiter IntMap;
        xsetiter Set;
    } State;
} xvalueiter;

typedef enum xvaluemergepolicy {
    XVALUE_MERGE_KEEP = 0,
    XVALUE_MERGE_REPLACE = 1,
    XVALUE_MERGE_ERROR = 2
} xvaluemergepolicy;

/* Object lifecycles: the finalizer borrows the last shell of the object. */
typedef void (*xvalueobjectfinalizer)(xvalue *object, ptr userData);
typedef void (*xvalueobjectfinalizerrelease)(ptr userData);

/* ---- constructors: a new owned reference, or NULL ---------------------- */

xvalue *tuzValueNull(void);
xvalue *tuzValueBool(bool value);
xvalue *tuzValueInt(int64 value);
xvalue *tuzValueUInt(uint64 value);
xvalue *tuzValueFloat(double value);
xvalue *tuzValueTime(xtime value);
xvalue *tuzValuePointer(ptr value);
xvalue *tuzValueChar(uint32 value);
xvalue *tuzValueString(xstrview text);
xvalue *tuzValueBytes(xbytesview data);
/* Take over a runtime allocation; *slot becomes NULL on success. */
xvalue *tuzValueStringTake(str *slot, size_t size);
xvalue *tuzValueBytesTake(bytes *slot, size_t size);
xvalue *tuzValueHandleTake(ptr *slot, const xvaluehandleops *ops, ptr userData);
xvalue *tuzValueWeakRef(xvalue *target);

/* ---- lifetime ---------------------------------------------------------- */

xvalue *tuzValueRetain(xvalue *value);
void tuzValueRelease(xvalue *value);
xvalue *tuzValueClone(xvalue *value);

/* ---- type queries (NULL sets no error) --------------------------------- */

xvaluetype tuzValueType(const xvalue *value);
bool tuzValueIs(const xvalue *value, xvaluetype type);
bool tuzValueIsContainer(const xvalue *value);
bool tuzValueIsNumber(const xvalue *value);
bool tuzValueIsWeakRef(const xvalue *value);
cstr tuzValueTypeName(xvaluetype type);
uint64 tuzValueTypeId(const xvalue *value);
uint32 tuzValueScalarDomainV1(const xvalue *value);

/* ---- exact accessors: outputs written only on success ------------------ */

bool tuzValueGetBool(const xvalue *value, bool *out);
bool tuzValueGetInt(const xvalue *value, int64 *out);
bool tuzValueGetUInt(const xvalue *value, uint64 *out);
bool tuzValueGetChar(const xvalue *value, uint32 *out);
bool tuzValueGetFloat(const xvalue *value, double *out);
bool tuzValueGetTime(const xvalue *value, xtime *out);
bool tuzValueGetPointer(const xvalue *value, ptr *out);
/* The views borrow the value's storage while the caller's reference lives. */
bool tuzValueGetString(const xvalue *value, xstrview *out);
bool tuzValueGetBytes(const xvalue *value, xbytesview *out);
bool tuzValueGetHandle(const xvalue *value, ptr *handle, const xvaluehandleops **ops, ptr *userData);

/* ---- handles and weak references --------------------------------------- */

bool tuzValueTakeHandle(xvalue *value, ptr *handle);
bool tuzValueHandleOwnershipBind(xvalue *value, xvalueownershiptrace trace);
bool tuzValueHandleOwnershipBindPhased(xvalue *value, xvalueownershiptrace trace);
bool tuzValueWeakRefExpired(const xvalue *weak);
/* A strong reference to the target, or the null singleton once it expired. */
xvalue *tuzValueWeakRefLock(const xvalue *weak);

/* ---- semantic identity -------------------------------------------------- */

bool tuzValueTypeIdBind(xvalue *value, uint64 id);
bool tuzValueTypeIdRebind(xvalue *value, uint64 id);
bool tuzValueScalarDomainBindV1(xvalue *value, uint64 id, uint32 domain);
bool tuzValueIdentityBind(xvalue *value, xvalueidentityhash hash, xvalueidentityequal equal, ptr userData);

/* The shell as a node of the ownership graph (ops set even for NULL). */
tuzownershipref tuzValueOwnership(const xvalue *value);

/* ---- containers --------------------------------------------------------- */

xvalue *tuzValueArray(void);
xvalue *tuzValueIntMap(void);
xvalue *tuzValueSet(void);
xvalue *tuzValueObject(void);
/* An object whose values are released last-inserted first. */
xvalue *tuzValueObjectLifo(void);

size_t tuzValueCount(const xvalue *container);
size_t tuzValueCapacity(const xvalue *container);
bool tuzValueReserve(xvalue *container, size_t capacity);
bool tuzValueTrim(xvalue *container);
size_t tuzValueIntMapTrim(xvalue *map, size_t keepEmptyPages);
bool tuzValueClear(xvalue *container);

/* Insertions come in three forms: plain (the item is borrowed), Take (the
 * reference in *slot moves in on success) and New (the item is consumed
 * whatever the outcome; a NULL item fails without a new error). */

xvalue *tuzValueArrayGet(const xvalue *array, size_t index);
xvalue *tuzValueArrayAt(const xvalue *array, int64 index);
bool tuzValueArrayResolve(const xvalue *array, int64 index, size_t *out);
bool tuzValueArrayAppend(xvalue *array, xvalue *item);
bool tuzValueArrayAppendTake(xvalue *array, xvalue **slot);
bool tuzValueArrayAppendNew(xvalue *array, xvalue *item);
bool tuzValueArrayInsert(xvalue *array, size_t position, xvalue *item);
bool tuzValueArrayInsertTake(xvalue *array, size_t position, xvalue **slot);
bool tuzValueArrayInsertNew(xvalue *array, size_t position, xvalue *item);
bool tuzValueArraySet(xvalue *array, size_t index, xvalue *item);
bool tuzValueArraySetTake(xvalue *array, size_t index, xvalue **slot);
bool tuzValueArraySetNew(xvalue *array, size_t index, xvalue *item);
bool tuzValueArrayRemove(xvalue *array, size_t start, size_t count);
xvalue *tuzValueArrayTake(xvalue *array, size_t index);
xvalue *tuzValueArrayPop(xvalue *array);
bool tuzValueArraySwap(xvalue *array, size_t left, size_t right);
xvalue *tuzValueArrayEdit(xvalue *array, size_t index);
bool tuzValueArrayExtend(xvalue *target, const xvalue *source);
xvalue *tuzValueArrayConcat(const xvalue *left, const xvalue *right);

xvalue *tuzValueIntMapGet(const xvalue *map, int64 key);
bool tuzValueIntMapHas(const xvalue *map, int64 key);
bool tuzValueIntMapSet(xvalue *map, int64 key, xvalue *item);
bool tuzValueIntMapSetTake(xvalue *map, int64 key, xvalue **slot);
bool tuzValueIntMapSetNew(xvalue *map, int64 key, xvalue *item);
bool tuzValueIntMapRemove(xvalue *map, int64 key);
xvalue *tuzValueIntMapTake(xvalue *map, int64 key);
xvalue *tuzValueIntMapEdit(xvalue *map, int64 key);
bool tuzValueIntMapMerge(xvalue *target, const xvalue *source, xvaluemergepolicy policy);

xvalue *tuzValueObjectGet(const xvalue *object, xstrview key);
bool tuzValueObjectHas(const xvalue *object, xstrview key);
xvalue *tuzValueObjectAt(const xvalue *object, size_t index, xstrview *key);
bool tuzValueObjectSet(xvalue *object, xstrview key, xvalue *item);
bool tuzValueObjectSetTake(xvalue *object, xstrview key, xvalue **slot);
bool tuzValueObjectSetNew(xvalue *object, xstrview key, xvalue *item);
/* Releases a replaced value only after the call's own scope and guard. */
bool tuzValueObjectSetNewPostCommit(xvalue *object, xstrview key, xvalue *item);
bool tuzValueObjectRemove(xvalue *object, xstrview key);
xvalue *tuzValueObjectTake(xvalue *object, xstrview key);
xvalue *tuzValueObjectEdit(xvalue *object, xstrview key);
bool tuzValueObjectMerge(xvalue *target, const xvalue *source, xvaluemergepolicy policy);

bool tuzValueSetAdd(xvalue *set, xvalue *item);
bool tuzValueSetAddTake(xvalue *set, xvalue **slot);
bool tuzValueSetAddNew(xvalue *set, xvalue *item);
bool tuzValueSetHas(const xvalue *set, const xvalue *item);
bool tuzValueSetRemove(xvalue *set, const xvalue *item);
xvalue *tuzValueSetTake(xvalue *set, const xvalue *item);
bool tuzValueSetMerge(xvalue *target, const xvalue *source);
xvalue *tuzValueSetUnion(const xvalue *left, const xvalue *right);
xvalue *tuzValueSetIntersection(const xvalue *left, const xvalue *right);
xvalue *tuzValueSetDifference(const xvalue *left, const xvalue *right);
xvalue *tuzValueSetSymmetricDifference(const xvalue *left, const xvalue *right);
bool tuzValueSetIsSubset(const xvalue *left, const xvalue *right, bool proper);
bool tuzValueSetIsSuperset(const xvalue *left, const xvalue *right, bool proper);
bool tuzValueSetIsDisjoint(const xvalue *left, const xvalue *right);
bool tuzValueSetEqual(const xvalue *left, const xvalue *right);

/* ---- iteration over a snapshot ------------------------------------------ */

bool tuzValueIterBegin(const xvalue *container, xvalueiter *iter);
bool tuzValueIterRBegin(const xvalue *container, xvalueiter *iter);
xvalueiter *tuzValueIterCreate(const xvalue *container);
xvalueiter *tuzValueIterRCreate(const xvalue *container);
void tuzValueIterDestroy(xvalueiter *iter);
xvalue *tuzValueIterNext(xvalueiter *iter, xvaluekey *key);
xvalueiterresult tuzValueIterAdvance(xvalueiter *iter, xvaluekey *key, xvalue **value);
void tuzValueIterEnd(xvalueiter *iter);

xvaluecursor *tuzValueCursorCreate(const xvalue *container);
xvaluecursor *tuzValueCursorRCreate(const xvalue *container);
xvaluecursor *tuzValueCursorRetain(xvaluecursor *cursor);
void tuzValueCursorRelease(xvaluecursor *cursor);
xvalueiterresult tuzValueCursorAdvance(xvaluecursor *cursor, xvaluekey *key, xvalue **value);

/* ---- comparison, hashing, truthiness ------------------------------------ */

bool tuzValueEqual(const xvalue *left, const xvalue *right);
bool tuzValueScalarEqual(const xvalue *left, const xvalue *right);
bool tuzValueHash(const xvalue *value, uint64 *out);
bool tuzValueTruthy(const xvalue *value);

/* ---- object lifecycles -------------------------------------------------- */

bool tuzValueObjectFinalizerBind(xvalue *object, xvalueobjectfinalizer finalizer, ptr userData);
/* Consumes the object on failure and returns NULL. */
xvalue *tuzValueObjectFinalizerBindTake(xvalue *object, xvalueobjectfinalizer finalizer, ptr userData);
bool tuzValueObjectFinalizerBindOwned(xvalue *object, xvalueobjectfinalizer finalizer, ptr context,
                                      tuzownershiptrace trace, xvalueobjectfinalizerrelease release);
bool tuzValueObjectFinalizerPrepareOwned(xvalue *object, xvalueobjectfinalizer finalizer, ptr context,
                                         tuzownershiptrace trace, xvalueobjectfinalizerrelease release);
bool tuzValueObjectFinalizerCommit(xvalue *object);
bool tuzValueObjectFinalizerOwnershipBind(xvalue *object, tuzownershiptrace trace);
bool tuzValueObjectLifetimeBindOwned(xvalue *object, ptr context, tuzownershiptrace trace,
                                     xvalueobjectfinalizerrelease release);
bool tuzValueObjectConstructionPrepare(xvalue *object);
bool tuzValueObjectConstructionCommit(xvalue *object);

/* ---- graph copy ---------------------------------------------------------- */

/* Deep copies share scalars, copy every container into a new backing and keep
 * aliases: a sub-value reached twice is one copied value reached twice. */
xvalue *tuzValueDeepClone(const xvalue *value);

/* Copies container data only: no TypeId, identity policy or lifecycle. */
#define XVALUE_GRAPH_COPY_DATA_V1 1u

/* The copy in progress, handed to a hook for the length of that call only. */
typedef struct xvaluegraphnextv1 xvaluegraphnextv1;

/* Hooks answer 1 with an owned value in *out (success), 0 with *out left
 * NULL (declined: the ordinary rule applies) or -1 (failure). The copier
 * owns whatever *out holds afterwards, also on failure. */
typedef int (*xvaluegraphhandlecopyv1)(const xvaluehandleops *policy, ptr handle, ptr handleUserData,
                                       uint64 typeId, xvaluegraphnextv1 *next, xvalue **out, ptr userData);
typedef int (*xvaluegraphobjectcopyv1)(uint64 typeId, xvaluegraphnextv1 *next, xvalue **out, ptr userData);

/* A nominal INT_MAP or SET type that a data copy projects to an array. */
typedef struct xvaluegraphsequencev1 {
    uint64 TypeId;
    xvaluetype Type; /* XVALUE_INT_MAP or XVALUE_SET */
} xvaluegraphsequencev1;

/* Size is the whole record's size, or offsetof(xvaluegraphcopyv1, Sequences)
 * for a record without the sequence table. */
typedef struct xvaluegraphcopyv1 {
    size_t Size;
    uint32 Flags;
    xvaluegraphhandlecopyv1 CopyHandle;
    ptr UserData;
    xvaluegraphobjectcopyv1 CopyObject;
    const xvaluegraphsequencev1 *Sequences; /* borrowed; needs the data flag */
    size_t SequenceCount;
} xvaluegraphcopyv1;

xvalue *tuzValueGraphCopyV1(const xvalue *value, const xvaluegraphcopyv1 *config);
/* From a hook only: an owned copy of child made by the same copy. */
xvalue *tuzValueGraphNextV1(xvaluegraphnextv1 *next, const xvalue *child);
/* From an object hook only: one field of the object being copied, borrowed
 * to be passed straight to tuzValueGraphNextV1; NULL when absent. */
const xvalue *tuzValueGraphObjectGetV1(xvaluegraphnextv1 *next, xstrview key);

/* ---- ownership graph nodes and adapters --------------------------------- */

/* Iterators, cursors and field-transaction records as graph nodes; NULL
 * gives the empty reference. */
tuzownershipref tuzValueIterOwnership(const xvalueiter *iter);
tuzownershipref tuzValueCursorOwnership(const xvaluecursor *cursor);

/* Lifecycle adapters for a collector. Lookups change nothing and raise no
 * error: NULL means the node is refused. A broken collector contract (a
 * wrong or missing token, Drop without Hold, Clear or Finish of a node in
 * the wrong state, a Clear that would destroy something) is refused with
 * the STATE error and leaves every value as it was. */
const tuzownershipadapterv1 *tuzValueOwnershipAdapterV1(tuzownershipref ref);
const tuzownershipadapterv1 *tuzValueHandleOwnershipAdapterV1(tuzownershipref ref, const xvaluehandleops *policy,
                                                              xvalueownershiptrace trace);
const tuzownershipadapterv1 *tuzValueCursorOwnershipAdapterV1(tuzownershipref ref);

/* Lifecycle policy of objects certified for a collector. FinalizeChecked
 * is the collector's finalizer; Finalize is the one a terminal release runs. */
typedef bool (*xvalueobjectfinalizechecked)(xvalue *object, ptr userData);

typedef struct xvalueobjectownershipv1 {
    size_t size; /* sizeof(xvalueobjectownershipv1) */
    xvalueobjectfinalizer Finalize;
    tuzownershiptrace FinalizerTrace;
    xvalueobjectfinalizerrelease FinalizerRelease;
    tuzownershiptrace LifetimeTrace;
    xvalueobjectfinalizerrelease LifetimeRelease;
    xvalueobjectfinalizechecked FinalizeChecked;
} xvalueobjectownershipv1;

const tuzownershipadapterv1 *tuzValueObjectOwnershipAdapterV1(tuzownershipref ref,
                                                              const xvalueobjectownershipv1 *policy);

/* Certifies a prepared, unpublished object (construction pending, a lifetime
 * node and a finalizer lifecycle matching the policy). */
bool tuzValueObjectOwnershipBindV1(xvalue *object, const xvalueobjectownershipv1 *policy);
bool tuzValueObjectIdentityBindV1(xvalue *object, xvalueidentityhash hash, xvalueidentityequal equal,
                                  const xvalueobjectownershipv1 *policy);

/* Guarded reads of certified objects: the views live for the visit only. */
typedef struct xvalueobjectreadv1 xvalueobjectreadv1;
/* right is NULL when one object is read. */
typedef bool (*xvalueobjectreadvisitorv1)(const xvalueobjectreadv1 *left, const xvalueobjectreadv1 *right,
                                          ptr context);

bool tuzValueObjectReadV1(const xvalue *left, const xvalue *right, const xvalueobjectownershipv1 *policy,
                          xvalueobjectreadvisitorv1 visitor, ptr context);
const xvalue *tuzValueObjectReadGetV1(const xvalueobjectreadv1 *view, xstrview key);
ptr tuzValueObjectReadLifetimeV1(const xvalueobjectreadv1 *view);
uint64 tuzValueObjectReadTypeIdV1(const xvalueobjectreadv1 *view);

/* Every certified object backing of a policy, newest first, with its
 * lifetime context. Call it holding the ownership domain's freeze. */
typedef bool (*xvalueobjectdiscoverv1)(tuzownershipref backing, ptr lifetime, ptr context);
bool tuzValueObjectOwnershipDiscoverV1(const xvalueobjectownershipv1 *policy, xvalueobjectdiscoverv1 visitor,
                                       ptr context);

/* ---- field transactions --------------------------------------------------- */

/* Replaces the fields of objects as one step: prepare a record per object,
 * set fields on its private store, commit the batch, free the records (the
 * old fields are released there). */
typedef struct xvalueobjectfieldsv1 xvalueobjectfieldsv1;

typedef enum xvalueobjectfieldsresultv1 {
    XVALUE_OBJECT_FIELDS_ERROR_V1 = -1,
    XVALUE_OBJECT_FIELDS_BUSY_V1 = 0,      /* the domain could not be frozen at once */
    XVALUE_OBJECT_FIELDS_COMMITTED_V1 = 1,
    XVALUE_OBJECT_FIELDS_SHARED_V1 = 2     /* a receiver is reachable from outside */
} xvalueobjectfieldsresultv1;

xvalueobjectfieldsv1 *tuzValueObjectFieldsPrepareV1(xvalue *object);
bool tuzValueObjectFieldsSetTakeV1(xvalueobjectfieldsv1 *record, xstrview key, xvalue **slot);
/* slots are the caller's internal references; admit decides about every
 * node of the graph that is not one of the records. */
xvalueobjectfieldsresultv1 tuzValueObjectFieldsCommitV1(xvalueobjectfieldsv1 *const *records, size_t count,
                                                        const tuzownershipref *slots, size_t slotCount,
                                                        tuzownershipadmitproc admit, ptr context);
/* As V1; SHARED also writes the index of the first shared record. */
xvalueobjectfieldsresultv1 tuzValueObjectFieldsCommitV2(xvalueobjectfieldsv1 *const *records, size_t count,
                                                        const tuzownershipref *slots, size_t slotCount,
                                                        tuzownershipadmitproc admit, ptr context,
                                                        size_t *sharedIndex);
void tuzValueObjectFieldsFreeV1(xvalueobjectfieldsv1 *record);
tuzownershipref tuzValueObjectFieldsOwnershipV1(const xvalueobjectfieldsv1 *record);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_VALUE */

#endif
