/* The error model: immutable reference-counted xerror objects in one heap
 * block, the eighteen immortal presets, the current error of each execution
 * context (a fiber slot, or the frame a coroutine or task installs) and the
 * process-wide handler that sees every error as it becomes current. Count
 * changes run inside ownership mutation scopes; errors are graph nodes whose
 * only edge is their cause. */
#include <tuz/error.h>
#include <tuz/error_format.h>
#include <tuz/memory.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "platform/syserr.h"
#include "core/format_internal.h"
#include "core/spin_internal.h"

struct xerror {
    int32_t Count; /* changed only by compare-exchange */
    uint32_t Flags;
    xerrkind Kind;
    int32_t Code;
    int32_t SystemCode;
    xstrview Domain;
    xstrview Operation;
    xstrview Message;
    xstrview Data;
    xstrview File;
    int32_t Line;
    int32_t Column;
    const xerror *Cause;
};

namespace {

constexpr uint32_t kImmortal = 1;
constexpr int32_t kImmortalCount = 0x7FFFFFFF;
constexpr size_t kStackFormat = 512;
const char kEmpty[] = "";

#define TUZ_PRESET(kind, domain, code, operation, message)                                    \
    {kImmortalCount, kImmortal, kind, code, 0, TUZ_STR_INIT(domain), TUZ_STR_INIT(operation),  \
     TUZ_STR_INIT(message), {kEmpty, 0}, {kEmpty, 0}, 0, 0, nullptr}

enum Preset {
    kArgument, kType, kValue, kRange, kSizeOverflow, kState, kMemory, kIo, kNotFound, kExists,
    kPermission, kAgain, kTimeout, kCancelled, kClosed, kProtocol, kUnsupported, kInternal
};

xerror gPresets[] = {
    TUZ_PRESET(XERR_ARGUMENT, "tuz.core", 1, "validate", "invalid argument"),
    TUZ_PRESET(XERR_TYPE, "tuz.core", 1, "type", "value has an incompatible type"),
    TUZ_PRESET(XERR_VALUE, "tuz.core", 1, "value", "value is not valid for this operation"),
    TUZ_PRESET(XERR_RANGE, "tuz.core", 2, "index", "index or range is out of bounds"),
    TUZ_PRESET(XERR_RANGE, "tuz.memory", 1, "size", "memory size overflow"),
    TUZ_PRESET(XERR_STATE, "tuz.core", 1, "state", "operation is not valid in the current state"),
    TUZ_PRESET(XERR_MEMORY, "tuz.memory", 1, "allocate", "memory allocation failed"),
    TUZ_PRESET(XERR_IO, "tuz.io", 1, "io", "input or output operation failed"),
    TUZ_PRESET(XERR_NOT_FOUND, "tuz.core", 1, "lookup", "requested value was not found"),
    TUZ_PRESET(XERR_EXISTS, "tuz.core", 1, "insert", "value already exists"),
    TUZ_PRESET(XERR_PERMISSION, "tuz.core", 1, "access", "operation is not permitted"),
    TUZ_PRESET(XERR_AGAIN, "tuz.core", 1, "capacity", "operation cannot continue without available capacity"),
    TUZ_PRESET(XERR_TIMEOUT, "tuz.core", 1, "wait", "operation timed out"),
    TUZ_PRESET(XERR_CANCELLED, "tuz.core", 1, "cancel", "operation was cancelled"),
    TUZ_PRESET(XERR_CLOSED, "tuz.core", 1, "close", "resource is closed"),
    TUZ_PRESET(XERR_PROTOCOL, "tuz.core", 1, "protocol", "protocol contract was violated"),
    TUZ_PRESET(XERR_UNSUPPORTED, "tuz.core", 1, "operation", "operation is not supported"),
    TUZ_PRESET(XERR_INTERNAL, "tuz.core", 1, "invariant", "internal contract was violated"),
};

/* Preset of each kind 1..17 as tuzSetErrorKind publishes it. */
constexpr Preset kKindPreset[] = {kArgument, kArgument, kType, kValue, kRange, kState, kMemory,
                                  kIo, kNotFound, kExists, kPermission, kAgain, kTimeout,
                                  kCancelled, kClosed, kProtocol, kUnsupported, kInternal};

/* ---- current-error storage ---- */

tuzslotrecord gOwnCell;  /* fiber: the context's current error */
tuzslotrecord gFrame;    /* thread: installed error frame */
tuzslotrecord gGuard;    /* fiber: non-NULL while the handler runs */
volatile uint32_t gStorageState;

/* Keeps a handler that raises from recursing even when the slots could not be
 * set up (the fiber guard then does not exist). */
thread_local bool tFallbackGuard;

volatile uint32_t gHandlerWord;
xerrorhandler gHandler;
ptr gHandlerUser;

void freeOwnCell(ptr value) { tuzErrorFree(static_cast<xerror *>(value)); }

bool buildStorage()
{
    bool own = tuzThreadSlotAlloc(&gOwnCell, freeOwnCell, 1, true) >= 0;
    bool frame = own && tuzThreadSlotAlloc(&gFrame, nullptr, 3, false) >= 0;
    bool guard = frame && tuzThreadSlotAlloc(&gGuard, nullptr, 3, true) >= 0;
    if (guard)
        return true;
    if (frame)
        tuzThreadSlotFree(&gFrame);
    if (own)
        tuzThreadSlotFree(&gOwnCell);
    gOwnCell.index = gFrame.index = gGuard.index = -1;
    return false;
}

bool storageReady()
{
    return tuzSetupOnce(&gStorageState, buildStorage) == TUZ_SETUP_READY;
}

xerror **installedFrame() { return static_cast<xerror **>(tuzPlatformTlsGet(gFrame.index)); }

xerror *rawGet(bool ready)
{
    if (!ready)
        return nullptr;
    if (xerror **frame = installedFrame())
        return *frame;
    return static_cast<xerror *>(tuzPlatformFlsGet(gOwnCell.index));
}

/* False when nothing could be stored (no storage, or the own cell's slot was
 * given back by retirement): the caller still owns `error` then. */
bool rawSet(bool ready, xerror *error)
{
    if (!ready)
        return false;
    if (xerror **frame = installedFrame()) {
        *frame = error;
        return true;
    }
    return tuzPlatformFlsSet(gOwnCell.index, error);
}

bool immortal(const xerror *e) { return e->Flags & kImmortal; }

void publishPreset(Preset p) { tuzErrorPublish(&gPresets[p]); }

xstrview viewOf(cstr s) { return s ? xstrview{s, strlen(s)} : xstrview{kEmpty, 0}; }

cstr textOf(const xerror *e, xstrview xerror::*field) { return e ? (e->*field).Data : kEmpty; }

xstrview viewOfField(const xerror *e, xstrview xerror::*field)
{
    return e ? e->*field : xstrview{kEmpty, 0};
}

void buildAndPublish(xerrkind kind, cstr domain, int32_t code, int32_t system, cstr operation,
                     cstr message, cstr data, const xerror *cause)
{
    xerrordesc desc{kind, code, system, domain, operation, message, data, cause};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
}

/* ---- errors as ownership-graph nodes ---- */

bool errorCount(const void *data, size_t *count)
{
    if (!data || !count)
        return false;
    auto *e = static_cast<const xerror *>(data);
    return tuzOwnershipCountRead(&e->Count, count);
}

bool errorTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    const xerror *cause = static_cast<const xerror *>(data)->Cause;
    return !cause || visitor(tuzErrorOwnership(cause), context);
}

bool errorHold(const void *data) { return tuzErrorRef(static_cast<const xerror *>(data)) != nullptr; }
void errorDrop(const void *data) { tuzErrorFree(static_cast<const xerror *>(data)); }
bool errorClaim(const void *data, const void *token) { return data && token; }
void errorNothing(const void *, const void *) {}

const tuzownershipops kErrorOps = {.Count = errorCount, .Trace = errorTrace};

}  // namespace

extern "C" {

/* ---- building and releasing ---- */

xerror *tuzErrorBuildViewAt(const xerrordescview *desc, const xerrorlocationview *location)
{
    if (!desc || tuzEnumRaw(desc->Kind) < XERR_ARGUMENT || tuzEnumRaw(desc->Kind) > XERR_INTERNAL ||
        (location && (location->Line < 0 || location->Column < 0))) {
        tuzRaiseArgument();
        return nullptr;
    }
    const xstrview texts[5] = {desc->Domain, desc->Operation, desc->Message, desc->Data,
                               location ? location->File : xstrview{nullptr, 0}};
    size_t total = sizeof(xerror);
    for (const xstrview &t : texts) {
        if (!tuzStrViewValid(t)) {
            tuzRaiseArgument();
            return nullptr;
        }
        if (!tuzSizeAddChecked(&total, t.Size) || !tuzSizeAddChecked(&total, 1))
            return nullptr;
    }
    auto *e = static_cast<xerror *>(tuzMallocAt(total, TUZ_HERE));
    if (!e)
        return nullptr;
    e->Count = 1;
    e->Flags = 0;
    e->Kind = desc->Kind;
    e->Code = desc->Code;
    e->SystemCode = desc->SystemCode;
    e->Line = location ? location->Line : 0;
    e->Column = location ? location->Column : 0;
    e->Cause = nullptr;
    if (desc->Cause && !(e->Cause = tuzErrorRef(desc->Cause))) {
        tuzFreeAt(e, TUZ_HERE);
        tuzRaiseState();
        return nullptr;
    }
    char *cursor = reinterpret_cast<char *>(e + 1);
    xstrview *fields[5] = {&e->Domain, &e->Operation, &e->Message, &e->Data, &e->File};
    for (int i = 0; i < 5; i++) {
        if (texts[i].Size)
            memcpy(cursor, texts[i].Data, texts[i].Size);
        cursor[texts[i].Size] = 0;
        *fields[i] = {cursor, texts[i].Size};
        cursor += texts[i].Size + 1;
    }
    return e;
}

xerror *tuzErrorBuildView(const xerrordescview *desc) { return tuzErrorBuildViewAt(desc, nullptr); }

xerror *tuzErrorBuildAt(const xerrordesc *desc, const xerrorlocation *location)
{
    if (!desc) {
        tuzRaiseArgument();
        return nullptr;
    }
    xerrordescview view{desc->Kind, desc->Code, desc->SystemCode, viewOf(desc->Domain),
                        viewOf(desc->Operation), viewOf(desc->Message), viewOf(desc->Data),
                        desc->Cause};
    if (!location)
        return tuzErrorBuildViewAt(&view, nullptr);
    xerrorlocationview where{viewOf(location->File), location->Line, location->Column};
    return tuzErrorBuildViewAt(&view, &where);
}

xerror *tuzErrorBuild(const xerrordesc *desc) { return tuzErrorBuildAt(desc, nullptr); }

xerror *tuzErrorCreate(xerrkind kind, cstr domain, int32_t code, cstr message)
{
    xerrordesc desc{kind, code, 0, domain, nullptr, message, nullptr, nullptr};
    return tuzErrorBuild(&desc);
}

xerror *tuzErrorWrap(const xerror *cause, xerrkind kind, cstr domain, int32_t code, cstr message)
{
    xerrordesc desc{kind, code, 0, domain, nullptr, message, nullptr, cause};
    return tuzErrorBuild(&desc);
}

xerror *tuzErrorRef(const xerror *error)
{
    if (!error)
        return nullptr;
    auto *e = const_cast<xerror *>(error);
    if (immortal(e))
        return e;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return nullptr;
    int32_t n = tuzRefTryRetain(&e->Count);
    tuzOwnershipMutationLeave(&scope);
    return n < 0 ? nullptr : e;
}

void tuzErrorFree(const xerror *error)
{
    if (!error || immortal(error))
        return;
    TuzMutationScope scope;
    /* Iterative, so a long cause chain cannot exhaust the stack. */
    while (error) {
        auto *e = const_cast<xerror *>(error);
        if (tuzRefTryRelease(&e->Count) != 0)
            break;
        error = e->Cause;
        tuzFreeAt(e, TUZ_HERE);
        if (error && immortal(error))
            break;
    }
}

tuzownershipref tuzErrorOwnership(const xerror *error)
{
    if (!error || immortal(error) || __atomic_load_n(&error->Count, __ATOMIC_ACQUIRE) <= 0)
        return tuzownershipref{nullptr, nullptr};
    return tuzownershipref{error, &kErrorOps};
}

const tuzownershipadapterv1 *tuzErrorOwnershipAdapterV1(tuzownershipref ref)
{
    static const tuzownershipadapterv1 adapter = {
        .size = sizeof(tuzownershipadapterv1),
        .Hold = errorHold,
        .Drop = errorDrop,
        .Claim = errorClaim,
        .Restore = errorNothing,
        .Finalize = nullptr,
        .Clear = errorNothing,
        .Finish = nullptr,
    };
    size_t count;
    if (ref.Ops != &kErrorOps || !ref.Data || immortal(static_cast<const xerror *>(ref.Data)) ||
        !errorCount(ref.Data, &count))
        return nullptr;
    return &adapter;
}

/* ---- accessors ---- */

xerrkind tuzErrorKind(const xerror *e) { return e ? e->Kind : XERR_NONE; }
int32_t tuzErrorCode(const xerror *e) { return e ? e->Code : 0; }
int32_t tuzErrorSystemCode(const xerror *e) { return e ? e->SystemCode : 0; }

cstr tuzErrorSystemText(const xerror *e)
{
    for (; e; e = e->Cause)
        if (const char *text = e->SystemCode ? tuzSysErrText((uint32_t)e->SystemCode) : nullptr)
            return text;
    return nullptr;
}
int32_t tuzErrorLine(const xerror *e) { return e ? e->Line : 0; }
int32_t tuzErrorColumn(const xerror *e) { return e ? e->Column : 0; }
cstr tuzErrorDomain(const xerror *e) { return textOf(e, &xerror::Domain); }
cstr tuzErrorOperation(const xerror *e) { return textOf(e, &xerror::Operation); }
cstr tuzErrorMessage(const xerror *e) { return textOf(e, &xerror::Message); }
cstr tuzErrorData(const xerror *e) { return textOf(e, &xerror::Data); }
cstr tuzErrorFile(const xerror *e) { return textOf(e, &xerror::File); }
xstrview tuzErrorDomainView(const xerror *e) { return viewOfField(e, &xerror::Domain); }
xstrview tuzErrorOperationView(const xerror *e) { return viewOfField(e, &xerror::Operation); }
xstrview tuzErrorMessageView(const xerror *e) { return viewOfField(e, &xerror::Message); }
xstrview tuzErrorDataView(const xerror *e) { return viewOfField(e, &xerror::Data); }
xstrview tuzErrorFileView(const xerror *e) { return viewOfField(e, &xerror::File); }
const xerror *tuzErrorCause(const xerror *e) { return e ? e->Cause : nullptr; }

const xerror *tuzErrorIs(const xerror *error, xerrkind kind)
{
    int32_t raw = tuzEnumRaw(kind);
    for (; error; error = error->Cause)
        if (error->Kind == raw)
            return error;
    return nullptr;
}

const xerror *tuzErrorFind(const xerror *error, cstr domain, int32_t code)
{
    if (!domain)
        return nullptr;
    size_t size = strlen(domain);
    for (; error; error = error->Cause)
        if (error->Code == code && error->Domain.Size == size &&
            memcmp(error->Domain.Data, domain, size) == 0)
            return error;
    return nullptr;
}

/* ---- current error ---- */

xerror *tuzErrorSlotGet(void) { return rawGet(storageReady()); }

xerror **tuzErrorFrameGet(void) { return storageReady() ? installedFrame() : nullptr; }

xerror **tuzErrorFrameSwap(xerror **cell)
{
    if (!storageReady())
        return nullptr;
    xerror **previous = installedFrame();
    tuzPlatformTlsSet(gFrame.index, cell);
    return previous;
}

xerror *tuzErrorSwap(xerror *error)
{
    bool ready = storageReady();
    xerror *old = rawGet(ready);
    if (!rawSet(ready, error)) {
        /* Nowhere to keep it: the reference we were given goes. */
        tuzErrorFree(error);
        return nullptr;
    }
    return old;
}

void tuzErrorPublish(xerror *error)
{
    bool ready = storageReady();
    xerror *old = rawGet(ready);
    bool stored = rawSet(ready, error);
    if (!stored)
        old = nullptr; /* the cell kept its value */
    xerrorhandler handler;
    ptr user;
    {
        TuzSpinGuard guard(&gHandlerWord);
        handler = gHandler;
        user = gHandlerUser;
    }
    if (handler && error && !tFallbackGuard && !(ready && tuzPlatformFlsGet(gGuard.index))) {
        xerror *held = tuzErrorRef(error);
        /* The thread flag stands in when the fiber guard cannot be set. */
        bool fiberGuard = ready && tuzPlatformFlsSet(gGuard.index, reinterpret_cast<ptr>(1));
        if (!fiberGuard)
            tFallbackGuard = true;
        handler(error, user);
        if (fiberGuard)
            tuzPlatformFlsSet(gGuard.index, nullptr);
        else
            tFallbackGuard = false;
        if (held)
            tuzErrorFree(tuzErrorSwap(held));
    }
    if (!stored)
        tuzErrorFree(error); /* the dropped write still owned a reference */
    tuzErrorFree(old);
}

const xerror *tuzGetError(void) { return tuzErrorSlotGet(); }
xerror *tuzTakeError(void) { return tuzErrorSwap(nullptr); }
void tuzClearError(void) { tuzErrorFree(tuzErrorSwap(nullptr)); }

void tuzSetError(const xerror *error) { tuzErrorPublish(tuzErrorRef(error)); }
void tuzSetErrorTake(xerror *error) { tuzErrorPublish(error); }

void tuzSetErrorInfo(xerrkind kind, cstr domain, int32_t code, cstr message)
{
    if (xerror *e = tuzErrorCreate(kind, domain, code, message))
        tuzErrorPublish(e);
}

void tuzSetErrorKind(xerrkind kind)
{
    int32_t raw = tuzEnumRaw(kind);
    if (raw == XERR_NONE)
        tuzClearError();
    else if (raw > XERR_NONE && raw <= XERR_INTERNAL)
        publishPreset(kKindPreset[raw]);
    else
        publishPreset(kArgument);
}

void tuzSetErrorFormat(xerrkind kind, cstr domain, int32_t code, cstr format, ...)
{
    if (!format) {
        tuzRaiseArgument();
        return;
    }
    if (tuz::core::formatHasPercentN(format)) {
        tuzSetErrorInfo(XERR_VALUE, "tuz.error", 1, "%n is not allowed by the safe error formatter");
        return;
    }
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int measured = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (measured < 0) {
        va_end(again);
        tuzSetErrorInfo(XERR_VALUE, "tuz.error", 2, "invalid error format");
        return;
    }
    char stack[kStackFormat];
    char *text = stack;
    size_t size = (size_t)measured + 1;
    if (size > kStackFormat && !(text = static_cast<char *>(tuzMallocAt(size, TUZ_HERE)))) {
        va_end(again);
        return;
    }
    int written = vsnprintf(text, size, format, again);
#pragma GCC diagnostic pop
    va_end(again);
    if (written != measured) {
        if (text != stack)
            tuzFreeAt(text, TUZ_HERE);
        tuzSetErrorInfo(XERR_VALUE, "tuz.error", 3, "error format result changed while writing");
        return;
    }
    xerrordescview desc{kind, code, 0, viewOf(domain), {kEmpty, 0}, {text, (size_t)measured},
                        {kEmpty, 0}, nullptr};
    if (xerror *e = tuzErrorBuildView(&desc))
        tuzErrorPublish(e);
    if (text != stack)
        tuzFreeAt(text, TUZ_HERE);
}

void tuzSetErrorHandler(xerrorhandler handler, ptr user)
{
    TuzSpinGuard guard(&gHandlerWord);
    gHandler = handler;
    gHandlerUser = user;
}

cstr tuzVersion(void) { return TUZ_VERSION_TEXT; }

/* ---- raise operations ---- */

void tuzRaiseArgument(void) { publishPreset(kArgument); }
void tuzRaiseType(void) { publishPreset(kType); }
void tuzRaiseValue(void) { publishPreset(kValue); }
void tuzRaiseRange(void) { publishPreset(kRange); }
void tuzRaiseSizeOverflow(void) { publishPreset(kSizeOverflow); }
void tuzRaiseState(void) { publishPreset(kState); }
void tuzRaiseMemory(void) { publishPreset(kMemory); }
void tuzRaiseExists(void) { publishPreset(kExists); }
void tuzRaiseAgain(void) { publishPreset(kAgain); }
void tuzRaiseTimeout(void) { publishPreset(kTimeout); }
void tuzRaiseCancelled(void) { publishPreset(kCancelled); }
void tuzRaiseClosed(void) { publishPreset(kClosed); }
void tuzRaiseUnsupported(void) { publishPreset(kUnsupported); }
void tuzRaiseInternal(void) { publishPreset(kInternal); }

void tuzRaiseErrorCause(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
                        const xerror *cause)
{
    buildAndPublish(kind, domain, code, 0, operation, message, nullptr, cause);
}

void tuzRaiseErrorData(xerrkind kind, cstr domain, int32_t code, int32_t system, cstr operation,
                       cstr message, cstr data)
{
    buildAndPublish(kind, domain, code, system, operation, message, data, nullptr);
}

void tuzRaiseSystem(cstr domain, int32_t code, cstr operation, uint32_t win32, cstr message)
{
    tuzRaiseSystemData(domain, code, operation, win32, message, nullptr);
}

void tuzRaiseSystemData(cstr domain, int32_t code, cstr operation, uint32_t win32, cstr message, cstr data)
{
    tuzRaiseErrorData(tuzErrKindFromWin32(win32), domain, code, (int32_t)win32, operation, message, data);
}

void tuzRaiseWrapCurrent(xerrkind defaultKind, cstr domain, int32_t code, cstr operation,
                         cstr message)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(cause ? cause->Kind : defaultKind, domain, code, operation, message, cause);
    if (cause && !tuzGetError())
        tuzErrorFree(tuzErrorSwap(tuzErrorRef(cause)));
    tuzErrorFree(cause);
}

void tuzRaiseAt(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
                uint64_t offset, bool wrapCurrent)
{
    char data[32];
    data[0] = 0;
    if (offset != UINT64_MAX)
        snprintf(data, sizeof data, "offset=%llu", (unsigned long long)offset);
    xerror *cause = wrapCurrent ? tuzTakeError() : nullptr;
    xerrordesc desc{kind, code, 0, domain, operation, message, data[0] ? data : nullptr, cause};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
    else if (cause && !tuzGetError())
        tuzErrorFree(tuzErrorSwap(tuzErrorRef(cause)));
    tuzErrorFree(cause);
}

/* ---- shared small functions ---- */

bool tuzStrViewValid(xstrview view) { return view.Data || view.Size == 0; }
bool tuzBytesViewValid(xbytesview view) { return view.Data || view.Size == 0; }

bool tuzBytesViewEqual(xbytesview a, xbytesview b)
{
    return a.Size == b.Size && (a.Size == 0 || memcmp(a.Data, b.Data, a.Size) == 0);
}

void tuzBytesViewCopyInto(xbytesview *out, uint8_t **cursor, xbytesview view)
{
    if (!out || !cursor)
        return;
    if (view.Size)
        memcpy(*cursor, view.Data, view.Size);
    *out = xbytesview{*cursor, view.Size};
    *cursor += view.Size;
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

bool tuzUnicodeSpanCheck(const void *data, size_t size)
{
    if (data || size == 0)
        return true;
    tuzRaiseArgument();
    return false;
}

void tuzResourceLimitsInit(tuzresourcelimits *limits)
{
    if (!limits)
        return;
    *limits = tuzresourcelimits{};
    limits->iSize = (uint32_t)sizeof(tuzresourcelimits);
    limits->iVersion = TUZ_RESOURCE_LIMITS_VERSION;
    limits->iMaxInputBytes = 268435456;
    limits->iMaxOutputBytes = 536870912;
    limits->iMaxItemBytes = 268435456;
    limits->iMaxEntries = 100000;
    limits->iMaxNodes = 1000000;
    limits->iMaxDepth = 128;
    limits->iMaxCompressionRatio = 1000;
}

}  // extern "C"
