/* Raise operations every runtime module calls to report failures. They publish
 * the preset or a built error as the current error of the calling context. */
#ifndef TUZ_ERROR_INTERNAL_H
#define TUZ_ERROR_INTERNAL_H

#include <tuz/error.h>

TUZ_BEGIN_DECLS

void tuzRaiseArgument(void);
void tuzRaiseType(void);
void tuzRaiseValue(void);
void tuzRaiseRange(void);
void tuzRaiseSizeOverflow(void);
void tuzRaiseState(void);
void tuzRaiseMemory(void);
void tuzRaiseExists(void);
void tuzRaiseAgain(void);
void tuzRaiseTimeout(void);
void tuzRaiseCancelled(void);
void tuzRaiseClosed(void);
void tuzRaiseUnsupported(void);
void tuzRaiseInternal(void);
void tuzRaiseErrorCause(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
                        const xerror *cause);
/* Builds {kind, domain, code, system code, operation, message, data} and
 * makes it the current error; data may be NULL. */
void tuzRaiseErrorData(xerrkind kind, cstr domain, int32_t code, int32_t system, cstr operation,
                       cstr message, cstr data);
/* A system failure: the kind follows the Win32 number, which is also the
 * system code. */
void tuzRaiseSystem(cstr domain, int32_t code, cstr operation, uint32_t win32, cstr message);
/* The same with the platform's data text ("errno=N", or NULL). */
void tuzRaiseSystemData(cstr domain, int32_t code, cstr operation, uint32_t win32, cstr message, cstr data);
void tuzRaiseWrapCurrent(xerrkind defaultKind, cstr domain, int32_t code, cstr operation,
                         cstr message);
/* Publishes an error of a parser: data "offset=N" unless offset is UINT64_MAX,
 * and the current error as cause when wrapCurrent is set. */
void tuzRaiseAt(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
                uint64_t offset, bool wrapCurrent);

void tuzErrorPublish(xerror *error);
xerror *tuzErrorSwap(xerror *error);
xerror *tuzErrorSlotGet(void);
xerror **tuzErrorFrameGet(void);
xerror **tuzErrorFrameSwap(xerror **cell);

bool tuzSizeAddChecked(size_t *total, size_t n);
bool tuzUnicodeSpanCheck(const void *data, size_t size);
void tuzBytesViewCopyInto(xbytesview *out, uint8_t **cursor, xbytesview view);

TUZ_END_DECLS

#ifdef __cplusplus
#include <cstring>

/* Sets the caller's current error aside while other code runs (callbacks,
 * cleanup after a failure). When the guard ends the set-aside error comes
 * back and anything raised meanwhile is dropped; a guard built with
 * keepRaised = true lets an error raised meanwhile stay instead. */
class TuzErrorAside {
public:
    explicit TuzErrorAside(bool keepRaised = false) : saved_(takeCurrent()), keep_(keepRaised) {}
    ~TuzErrorAside() { end(keep_); }
    /* Puts the set-aside error back now, dropping anything raised meanwhile. */
    void restore() { end(false); }
    /* Ends the guard now: an error raised meanwhile stays current and false
     * comes back; otherwise the set-aside error is current again. */
    bool keepRaised() { return end(true); }
    /* Ends the guard by a call's outcome: success puts the set-aside error
     * back, failure keeps the one raised meanwhile. Returns ok. */
    bool settle(bool ok)
    {
        end(!ok);
        return ok;
    }
    TuzErrorAside(const TuzErrorAside &) = delete;
    TuzErrorAside &operator=(const TuzErrorAside &) = delete;

private:
    /* Most guards run with no error current and end with none: reads only. */
    static xerror *takeCurrent() { return tuzErrorSlotGet() ? tuzErrorSwap(nullptr) : nullptr; }
    bool end(bool keep)
    {
        if (ended_)
            return true;
        ended_ = true;
        xerror *const now = tuzErrorSlotGet();
        if (keep && now) {
            tuzErrorFree(saved_);
            return false;
        }
        if (now || saved_)
            tuzErrorFree(tuzErrorSwap(saved_));
        return true;
    }
    xerror *saved_;
    bool keep_;
    bool ended_ = false;
};

/* The raw value of an enumeration a C caller may have set to anything; read
 * without an enum-typed load, which C++ leaves undefined out of range. */
template <class E>
static inline int32_t tuzEnumRaw(const E &value)
{
    static_assert(sizeof(E) == sizeof(int32_t), "32-bit enumeration");
    int32_t raw;
    memcpy(&raw, &value, sizeof raw);
    return raw;
}
#endif

/* An internal invariant a later change could break: checked in debug builds,
 * compiled out in release (NDEBUG). Never an input check: inputs raise. */
#include <assert.h>
#define TUZ_ASSERT(condition) assert(condition)

/* Source position the runtime passes to the ...At allocation forms. */
#define TUZ_HERE "lib/tuz", (uint32_t)__LINE__

#endif
