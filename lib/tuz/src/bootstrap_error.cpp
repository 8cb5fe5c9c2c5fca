/* Bootstrap of the error model so that modules can be built and tested in
 * parallel; replaced by the real error module. */
#include <tuz/error.h>
#include <tuz/error_format.h>
#include <tuz/memory.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_internal.h"

struct xerror {
    std::atomic<int32_t> Count;
    uint32_t Flags;
    xerrkind Kind;
    int32_t Code;
    int32_t SystemCode;
    xstrview Domain, Operation, Message, Data, File;
    int32_t Line, Column;
    const xerror *Cause;
};

namespace {

constexpr int32_t kImmortal = 0x7FFFFFFF;

#define PRESET(kind, dom, code, op, msg) \
    { {kImmortal}, 1, kind, code, 0, TUZ_STR_INIT(dom), TUZ_STR_INIT(op), TUZ_STR_INIT(msg), {"", 0}, {"", 0}, 0, 0, nullptr }

xerror gPresets[] = {
    PRESET(XERR_ARGUMENT, "tuz.core", 1, "validate", "invalid argument"),
    PRESET(XERR_TYPE, "tuz.core", 1, "type", "value has an incompatible type"),
    PRESET(XERR_VALUE, "tuz.core", 1, "value", "value is not valid for this operation"),
    PRESET(XERR_RANGE, "tuz.core", 2, "index", "index or range is out of bounds"),
    PRESET(XERR_RANGE, "tuz.memory", 1, "size", "memory size overflow"),
    PRESET(XERR_STATE, "tuz.core", 1, "state", "operation is not valid in the current state"),
    PRESET(XERR_MEMORY, "tuz.memory", 1, "allocate", "memory allocation failed"),
    PRESET(XERR_IO, "tuz.io", 1, "io", "input or output operation failed"),
    PRESET(XERR_NOT_FOUND, "tuz.core", 1, "lookup", "requested value was not found"),
    PRESET(XERR_EXISTS, "tuz.core", 1, "insert", "value already exists"),
    PRESET(XERR_PERMISSION, "tuz.core", 1, "access", "operation is not permitted"),
    PRESET(XERR_AGAIN, "tuz.core", 1, "capacity", "operation cannot continue without available capacity"),
    PRESET(XERR_TIMEOUT, "tuz.core", 1, "wait", "operation timed out"),
    PRESET(XERR_CANCELLED, "tuz.core", 1, "cancel", "operation was cancelled"),
    PRESET(XERR_CLOSED, "tuz.core", 1, "close", "resource is closed"),
    PRESET(XERR_PROTOCOL, "tuz.core", 1, "protocol", "protocol contract was violated"),
    PRESET(XERR_UNSUPPORTED, "tuz.core", 1, "operation", "operation is not supported"),
    PRESET(XERR_INTERNAL, "tuz.core", 1, "invariant", "internal contract was violated"),
};

thread_local xerror *tCurrent;

xstrview viewOf(cstr s) { return s ? xstrview{s, strlen(s)} : xstrview{"", 0}; }

void publishPreset(int i) { tuzErrorPublish(&gPresets[i]); }

}  // namespace

extern "C" {

void tuzRaiseArgument(void) { publishPreset(0); }
void tuzRaiseType(void) { publishPreset(1); }
void tuzRaiseValue(void) { publishPreset(2); }
void tuzRaiseRange(void) { publishPreset(3); }
void tuzRaiseSizeOverflow(void) { publishPreset(4); }
void tuzRaiseState(void) { publishPreset(5); }
void tuzRaiseMemory(void) { publishPreset(6); }
void tuzRaiseExists(void) { publishPreset(9); }
void tuzRaiseAgain(void) { publishPreset(11); }
void tuzRaiseTimeout(void) { publishPreset(12); }
void tuzRaiseCancelled(void) { publishPreset(13); }
void tuzRaiseClosed(void) { publishPreset(14); }
void tuzRaiseUnsupported(void) { publishPreset(16); }
void tuzRaiseInternal(void) { publishPreset(17); }

xerror *tuzErrorBuildViewAt(const xerrordescview *d, const xerrorlocationview *loc)
{
    if (!d || d->Kind < XERR_ARGUMENT || d->Kind > XERR_INTERNAL) {
        tuzRaiseArgument();
        return nullptr;
    }
    xstrview texts[5] = {d->Domain, d->Operation, d->Message, d->Data, loc ? loc->File : xstrview{"", 0}};
    size_t total = sizeof(xerror);
    for (auto &t : texts) {
        if (!t.Data && t.Size) {
            tuzRaiseArgument();
            return nullptr;
        }
        total += t.Size + 1;
    }
    auto *e = static_cast<xerror *>(malloc(total));
    if (!e) {
        tuzRaiseMemory();
        return nullptr;
    }
    new (&e->Count) std::atomic<int32_t>(1);
    e->Flags = 0;
    e->Kind = d->Kind;
    e->Code = d->Code;
    e->SystemCode = d->SystemCode;
    e->Line = loc ? loc->Line : 0;
    e->Column = loc ? loc->Column : 0;
    e->Cause = d->Cause ? tuzErrorRef(d->Cause) : nullptr;
    char *p = reinterpret_cast<char *>(e + 1);
    xstrview *outs[5] = {&e->Domain, &e->Operation, &e->Message, &e->Data, &e->File};
    for (int i = 0; i < 5; i++) {
        if (texts[i].Size)
            memcpy(p, texts[i].Data, texts[i].Size);
        p[texts[i].Size] = 0;
        *outs[i] = {p, texts[i].Size};
        p += texts[i].Size + 1;
    }
    return e;
}

xerror *tuzErrorBuildView(const xerrordescview *d) { return tuzErrorBuildViewAt(d, nullptr); }

xerror *tuzErrorBuild(const xerrordesc *d)
{
    if (!d) {
        tuzRaiseArgument();
        return nullptr;
    }
    xerrordescview v{d->Kind, d->Code, d->SystemCode, viewOf(d->Domain), viewOf(d->Operation),
                     viewOf(d->Message), viewOf(d->Data), d->Cause};
    return tuzErrorBuildViewAt(&v, nullptr);
}

xerror *tuzErrorCreate(xerrkind kind, cstr domain, int32_t code, cstr message)
{
    xerrordesc d{kind, code, 0, domain, nullptr, message, nullptr, nullptr};
    return tuzErrorBuild(&d);
}

xerror *tuzErrorRef(const xerror *e)
{
    if (!e)
        return nullptr;
    auto *m = const_cast<xerror *>(e);
    if (m->Flags & 1)
        return m;
    m->Count.fetch_add(1);
    return m;
}

void tuzErrorFree(const xerror *e)
{
    while (e && !(e->Flags & 1)) {
        auto *m = const_cast<xerror *>(e);
        if (m->Count.fetch_sub(1) != 1)
            return;
        e = m->Cause;
        free(m);
    }
}

xerrkind tuzErrorKind(const xerror *e) { return e ? e->Kind : XERR_NONE; }
int32_t tuzErrorCode(const xerror *e) { return e ? e->Code : 0; }
int32_t tuzErrorSystemCode(const xerror *e) { return e ? e->SystemCode : 0; }
cstr tuzErrorDomain(const xerror *e) { return e ? e->Domain.Data : ""; }
cstr tuzErrorOperation(const xerror *e) { return e ? e->Operation.Data : ""; }
cstr tuzErrorMessage(const xerror *e) { return e ? e->Message.Data : ""; }
cstr tuzErrorData(const xerror *e) { return e ? e->Data.Data : ""; }
xstrview tuzErrorDataView(const xerror *e) { return e ? e->Data : xstrview{"", 0}; }
xstrview tuzErrorMessageView(const xerror *e) { return e ? e->Message : xstrview{"", 0}; }
const xerror *tuzErrorCause(const xerror *e) { return e ? e->Cause : nullptr; }

void tuzErrorPublish(xerror *e)
{
    xerror *old = tCurrent;
    tCurrent = e;
    tuzErrorFree(old);
}

xerror *tuzErrorSwap(xerror *e)
{
    xerror *old = tCurrent;
    tCurrent = e;
    return old;
}

const xerror *tuzGetError(void) { return tCurrent; }
xerror *tuzTakeError(void) { return tuzErrorSwap(nullptr); }
void tuzClearError(void) { tuzErrorPublish(nullptr); }
void tuzSetError(const xerror *e) { tuzErrorPublish(tuzErrorRef(e)); }
void tuzSetErrorTake(xerror *e) { tuzErrorPublish(e); }

void tuzSetErrorInfo(xerrkind kind, cstr domain, int32_t code, cstr message)
{
    if (xerror *e = tuzErrorCreate(kind, domain, code, message))
        tuzErrorPublish(e);
}

void tuzRaiseErrorCause(xerrkind kind, cstr domain, int32_t code, cstr op, cstr message, const xerror *cause)
{
    xerrordesc d{kind, code, 0, domain, op, message, nullptr, cause};
    if (xerror *e = tuzErrorBuild(&d))
        tuzErrorPublish(e);
}

void tuzRaiseSystem(cstr domain, int32_t code, cstr op, uint32_t win32, cstr message)
{
    xerrordesc d{XERR_IO, code, (int32_t)win32, domain, op, message, nullptr, nullptr};
    if (xerror *e = tuzErrorBuild(&d))
        tuzErrorPublish(e);
}

void tuzSetErrorFormat(xerrkind kind, cstr domain, int32_t code, cstr format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    tuzSetErrorInfo(kind, domain, code, buf);
}

bool tuzStrViewValid(xstrview v) { return v.Data || v.Size == 0; }
bool tuzBytesViewValid(xbytesview v) { return v.Data || v.Size == 0; }
bool tuzBytesViewEqual(xbytesview a, xbytesview b)
{
    return a.Size == b.Size && (a.Size == 0 || memcmp(a.Data, b.Data, a.Size) == 0);
}

bool tuzSizeAddChecked(size_t *total, size_t n)
{
    if (*total + n < *total) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *total += n;
    return true;
}

}  // extern "C"
