/* Internal half of module core: the slot registry through which every module
 * obtains its thread-local and fiber-local slots (so that all of them can be
 * given back in retirement order), and the aborting ownership-scope helpers.
 * A slot record lives in static storage of the module that owns the slot and
 * is normally allocated once through a set-up word (spin_internal.h). */
#ifndef TUZ_CORE_INTERNAL_H
#define TUZ_CORE_INTERNAL_H

#include <tuz/core.h>

#include "platform/slots.h"

TUZ_BEGIN_DECLS

typedef struct tuzslotrecord {
    struct tuzslotrecord *next;
    int32_t index;
    int32_t order; /* 0..3: retirement order, 0 retired first */
    bool fiber;    /* true: fiber-local with optional destructor; false: thread-local */
} tuzslotrecord;

/* Registers a slot; returns its index, or -1 with the platform last error set
 * (87 once retirement has begun or for a bad argument, 8 when exhausted). */
int32_t tuzThreadSlotAlloc(tuzslotrecord *record, tuzslotdestructor destructor, int32_t order,
                           bool fiber);
/* Gives a registered slot back; false when the record is not registered. */
bool tuzThreadSlotFree(tuzslotrecord *record);

/* Begin/end an ownership mutation scope, ending the process on failure. */
void tuzOwnershipMutationEnter(tuzownershipscope *scope);
void tuzOwnershipMutationLeave(tuzownershipscope *scope);

TUZ_END_DECLS

static inline ptr tuzThreadSlotGet(const tuzslotrecord *record)
{
    return record->fiber ? tuzPlatformFlsGet(record->index) : tuzPlatformTlsGet(record->index);
}

static inline bool tuzThreadSlotSet(const tuzslotrecord *record, ptr value)
{
    return record->fiber ? tuzPlatformFlsSet(record->index, value)
                         : tuzPlatformTlsSet(record->index, value);
}

#ifdef __cplusplus
/* A mutation scope for the guard's lifetime; aborts when it cannot be
 * entered or left, since a half-done count change cannot be repaired. */
class TuzMutationScope {
public:
    TuzMutationScope() { tuzOwnershipMutationEnter(&scope_); }
    ~TuzMutationScope() { tuzOwnershipMutationLeave(&scope_); }
    TuzMutationScope(const TuzMutationScope &) = delete;
    TuzMutationScope &operator=(const TuzMutationScope &) = delete;

private:
    tuzownershipscope scope_ = {};
};
#endif

#endif
