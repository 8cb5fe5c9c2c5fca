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
 * system code; data is the platform's text ("errno=N") or NULL. */
void tuzRaiseSystem(cstr domain, int32_t code, cstr operation, uint32_t win32, cstr message, cstr data);
void tuzRaiseWrapCurrent(xerrkind defaultKind, cstr domain, int32_t code, cstr operation,
                         cstr message);
/* Publishes an error of a parser: data "offset=N" unless offset is UINT64_MAX,
 * and the current error as cause when wrapCurrent is set. */
void tuzRaiseAt(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
                uint64_t offset, bool wrapCurrent);

void tuzErrorPublish(xerror *error);
xerror *tuzErrorSwap(xerror *error);
xerror *tuzErrorSlotGet(void);
void tuzErrorSlotSet(xerror *error);
xerror **tuzErrorFrameGet(void);
xerror **tuzErrorFrameSwap(xerror **cell);

bool tuzSizeAddChecked(size_t *total, size_t n);
bool tuzUnicodeSpanCheck(const void *data, size_t size);
void tuzBytesViewCopyInto(xbytesview *out, uint8_t **cursor, xbytesview view);

TUZ_END_DECLS

#ifdef __cplusplus
#include <cstring>

/* Keeps the caller's current error across a callback whose errors are dropped. */
class TuzErrorKeep {
public:
    TuzErrorKeep() : saved_(tuzErrorSwap(nullptr)) {}
    ~TuzErrorKeep() { tuzErrorFree(tuzErrorSwap(saved_)); }
    TuzErrorKeep(const TuzErrorKeep &) = delete;
    TuzErrorKeep &operator=(const TuzErrorKeep &) = delete;

private:
    xerror *saved_;
};

/* Sets the current error aside while user code runs; keepRaised() then puts
 * it back unless the user code raised one of its own (which stays current). */
class TuzErrorAside {
public:
    TuzErrorAside() : saved_(tuzErrorSwap(nullptr)) {}
    ~TuzErrorAside()
    {
        if (saved_)
            tuzErrorFree(tuzErrorSwap(saved_));
    }
    TuzErrorAside(const TuzErrorAside &) = delete;
    TuzErrorAside &operator=(const TuzErrorAside &) = delete;
    /* True when nothing was raised; the earlier error is current again. */
    bool keepRaised()
    {
        if (tuzErrorSlotGet()) {
            tuzErrorFree(saved_);
            saved_ = nullptr;
            return false;
        }
        tuzErrorSwap(saved_);
        saved_ = nullptr;
        return true;
    }

private:
    xerror *saved_;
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

/* Source position the runtime passes to the ...At allocation forms. */
#define TUZ_HERE "lib/tuz", (uint32_t)__LINE__

#endif
