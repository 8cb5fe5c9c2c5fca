/* The error model: immutable reference-counted xerror objects, the current
 * error of each execution context and the process-wide handler. */
#ifndef TUZ_ERROR_H
#define TUZ_ERROR_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

typedef enum xerrkind {
    XERR_NONE = 0,
    XERR_ARGUMENT = 1,
    XERR_TYPE = 2,
    XERR_VALUE = 3,
    XERR_RANGE = 4,
    XERR_STATE = 5,
    XERR_MEMORY = 6,
    XERR_IO = 7,
    XERR_NOT_FOUND = 8,
    XERR_EXISTS = 9,
    XERR_PERMISSION = 10,
    XERR_AGAIN = 11,
    XERR_TIMEOUT = 12,
    XERR_CANCELLED = 13,
    XERR_CLOSED = 14,
    XERR_PROTOCOL = 15,
    XERR_UNSUPPORTED = 16,
    XERR_INTERNAL = 17
} xerrkind;

typedef struct xerror xerror;

typedef struct xerrordesc {
    xerrkind Kind;
    int32_t Code;
    int32_t SystemCode;
    cstr Domain;
    cstr Operation;
    cstr Message;
    cstr Data;
    const xerror *Cause;
} xerrordesc;

typedef struct xerrorlocation {
    cstr File;
    int32_t Line;
    int32_t Column;
} xerrorlocation;

typedef struct xerrordescview {
    xerrkind Kind;
    int32_t Code;
    int32_t SystemCode;
    xstrview Domain;
    xstrview Operation;
    xstrview Message;
    xstrview Data;
    const xerror *Cause;
} xerrordescview;

typedef struct xerrorlocationview {
    xstrview File;
    int32_t Line;
    int32_t Column;
} xerrorlocationview;

typedef void (*xerrorhandler)(const xerror *error, ptr user);

xerror *tuzErrorBuild(const xerrordesc *desc);
xerror *tuzErrorBuildAt(const xerrordesc *desc, const xerrorlocation *location);
xerror *tuzErrorBuildView(const xerrordescview *desc);
xerror *tuzErrorBuildViewAt(const xerrordescview *desc, const xerrorlocationview *location);
xerror *tuzErrorCreate(xerrkind kind, cstr domain, int32_t code, cstr message);
xerror *tuzErrorWrap(const xerror *cause, xerrkind kind, cstr domain, int32_t code, cstr message);
xerror *tuzErrorRef(const xerror *error);
void tuzErrorFree(const xerror *error);
/* The error as an ownership-graph node: {error, error operations} for a live
 * heap error, {NULL, NULL} for NULL and presets. */
tuzownershipref tuzErrorOwnership(const xerror *error);
const tuzownershipadapterv1 *tuzErrorOwnershipAdapterV1(tuzownershipref ref);

xerrkind tuzErrorKind(const xerror *error);
int32_t tuzErrorCode(const xerror *error);
int32_t tuzErrorSystemCode(const xerror *error);
/* A few words naming the system failure behind the error, its own or its
 * nearest cause's ("connection refused"); NULL when none is known. */
cstr tuzErrorSystemText(const xerror *error);
int32_t tuzErrorLine(const xerror *error);
int32_t tuzErrorColumn(const xerror *error);
cstr tuzErrorDomain(const xerror *error);
cstr tuzErrorOperation(const xerror *error);
cstr tuzErrorMessage(const xerror *error);
cstr tuzErrorData(const xerror *error);
cstr tuzErrorFile(const xerror *error);
xstrview tuzErrorDomainView(const xerror *error);
xstrview tuzErrorOperationView(const xerror *error);
xstrview tuzErrorMessageView(const xerror *error);
xstrview tuzErrorDataView(const xerror *error);
xstrview tuzErrorFileView(const xerror *error);
const xerror *tuzErrorCause(const xerror *error);
const xerror *tuzErrorIs(const xerror *error, xerrkind kind);
const xerror *tuzErrorFind(const xerror *error, cstr domain, int32_t code);

const xerror *tuzGetError(void);
xerror *tuzTakeError(void);
void tuzClearError(void);
void tuzSetError(const xerror *error);
void tuzSetErrorTake(xerror *error);
void tuzSetErrorInfo(xerrkind kind, cstr domain, int32_t code, cstr message);
void tuzSetErrorKind(xerrkind kind);
void tuzSetErrorHandler(xerrorhandler handler, ptr user);
cstr tuzVersion(void);

xerrkind tuzErrKindFromWin32(uint32_t code);

bool tuzStrViewValid(xstrview view);
bool tuzBytesViewValid(xbytesview view);
bool tuzBytesViewEqual(xbytesview a, xbytesview b);

TUZ_END_DECLS

#endif
