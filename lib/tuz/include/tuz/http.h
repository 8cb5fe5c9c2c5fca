/* HTTP field grammar (RFC 9110, RFC 9112): byte classes, tokens and token
 * lists, field values, lines and blocks, lookups in field arrays, iteration
 * across repeated fields, Content-Length; quoted strings, parameters,
 * directives, quality values and weighted tokens; methods, status texts,
 * hosts, authorities and request targets.
 * Every function reads borrowed views and caller records (which may sit in
 * unaligned storage); nothing allocates except the ...Build forms, whose text
 * is freed with tuzFree. Failures set the runtime's preset errors: ARGUMENT
 * for invalid arguments, VALUE for refused syntax, RANGE (after storing the
 * needed size) for a short writer buffer. Writers take (output, capacity,
 * size) last: a NULL output with capacity 0 asks for the size, and nothing is
 * written unless all of it fits. Readers clear their output and keep their
 * offset on failure. */
#ifndef TUZ_HTTP_H
#define TUZ_HTTP_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP
#define TUZ_FEATURE_HTTP 1
#endif
#endif

#ifdef TUZ_FEATURE_HTTP

TUZ_BEGIN_DECLS

/* ---- Shared records ----------------------------------------------------- */

/* One field as two borrowed views; names compare ASCII case-insensitively. */
typedef struct rimofield {
    xstrview Name;
    xstrview Value;
} rimofield;

/* Result of every HTTP list iterator and finder. */
typedef enum rimonext {
    RIMO_NEXT_ERROR = -1,
    RIMO_NEXT_END = 0,
    RIMO_NEXT_ITEM = 1
} rimonext;

typedef enum rimoversion {
    RIMO_VERSION_1_0 = 10,
    RIMO_VERSION_1_1 = 11
} rimoversion;

/* One token list spread over repeated same-name fields. Zeroed by
 * tuzHttpFieldTokenCursorInit, bound on the first call, never edited by the
 * caller. */
typedef struct rimofieldtokencursor {
    const rimofield *Source;
    xstrview Name;
    size_t Count;
    size_t Field;
    size_t Offset;
    uint8 Validated;
    uint8 Required;
} rimofieldtokencursor;

/* ---- Tokens and lists --------------------------------------------------- */

bool tuzHttpTokenChar(uint8 iByte);
bool tuzHttpTokenValid(xstrview Text);
bool tuzHttpTokenEqual(xstrview Left, xstrview Right);
/* Byte-exact equality. */
bool tuzHttpViewEqual(xstrview Left, xstrview Right);
xstrview tuzHttpOwsTrim(xstrview Text);
rimonext tuzHttpTokenNext(xstrview List, size_t *pOffset, xstrview *pToken);
/* Any comma list: commas inside quoted strings do not split; elements are
 * trimmed and empty ones skipped; never fails on content. */
rimonext tuzHttpListNext(xstrview Value, size_t iOffset, size_t *pNext, xstrview *pElement);
bool tuzHttpTokenListCount(xstrview List, size_t *pCount);
bool tuzHttpTokenListHas(xstrview List, xstrview Token);
bool tuzHttpTokenListWrite(const xstrview *pTokens, size_t iCount, void *pOutput, size_t iCapacity,
                           size_t *pSize);
str tuzHttpTokenListBuild(const xstrview *pTokens, size_t iCount, size_t *pSize);

/* ---- Fields ------------------------------------------------------------- */

bool tuzHttpFieldValueValid(xstrview Value);
bool tuzHttpFieldParse(xstrview Line, rimofield *pField);
rimonext tuzHttpFieldNext(xstrview Block, size_t *pOffset, rimofield *pField);
bool tuzHttpFieldBlockCount(xstrview Block, size_t *pCount);
bool tuzHttpFieldWrite(const rimofield *pField, void *pOutput, size_t iCapacity, size_t *pSize);
bool tuzHttpFieldBlockWrite(const rimofield *pFields, size_t iCount, void *pOutput, size_t iCapacity,
                            size_t *pSize);
bool tuzHttpFieldNameEqual(xstrview Left, xstrview Right);
/* Copies the field at iIndex (RANGE when iIndex >= iCount). */
bool tuzHttpFieldAt(const rimofield *pFields, size_t iCount, size_t iIndex, rimofield *pField);
size_t tuzHttpFieldFind(const rimofield *pFields, size_t iCount, xstrview Name, size_t iStart);
const rimofield *tuzHttpFieldGet(const rimofield *pFields, size_t iCount, xstrview Name);
rimonext tuzHttpFieldGetUnique(const rimofield *pFields, size_t iCount, xstrview Name,
                               const rimofield **ppField);
size_t tuzHttpFieldCount(const rimofield *pFields, size_t iCount, xstrview Name);

void tuzHttpFieldTokenCursorInit(rimofieldtokencursor *pCursor);
/* Validates every field of the name before the first token comes out. */
rimonext tuzHttpFieldTokenNext(const rimofield *pFields, size_t iCount, xstrview Name,
                               rimofieldtokencursor *pCursor, xstrview *pToken);
bool tuzHttpFieldTokenCount(const rimofield *pFields, size_t iCount, xstrview Name,
                            size_t *pTokenCount);
rimonext tuzHttpFieldTokenFind(const rimofield *pFields, size_t iCount, xstrview Name,
                               xstrview Token);

/* Comma-separated repeats succeed only when all are equal. */
bool tuzHttpContentLengthParse(xstrview Value, uint64 *pLength);

/* ---- Quoted strings, parameters and weights ----------------------------- */

typedef enum rimoparamflags {
    RIMO_PARAM_NONE = 0,
    RIMO_PARAM_HAS_VALUE = 0x01,
    RIMO_PARAM_QUOTED = 0x02 /* always with HAS_VALUE */
} rimoparamflags;

/* A quoted Value is the text between the quotes, escapes still in it. */
typedef struct rimoparam {
    xstrview Name;
    xstrview Value;
    uint32 Flags;
} rimoparam;

/* Byte-wise reading of a decoded value; zeroed by
 * tuzHttpParamValueCursorInit, never edited by the caller. */
typedef struct rimoparamvaluecursor {
    const rimoparam *Source;
    const char *Value;
    size_t ValueSize;
    size_t Offset;
    uint32 Flags;
    uint8 Validated;
} rimoparamvaluecursor;

#define RIMO_QUALITY_MAX 1000

/* Quality in thousandths, 0..1000. */
typedef struct rimoweightedtoken {
    xstrview Token;
    uint16 Quality;
} rimoweightedtoken;

bool tuzHttpQuotedValid(xstrview Quoted);
bool tuzHttpQuotedRead(xstrview Quoted, void *pOutput, size_t iCapacity, size_t *pSize);
bool tuzHttpQuotedWrite(xstrview Value, void *pOutput, size_t iCapacity, size_t *pSize);
str tuzHttpQuotedBuild(xstrview Value, size_t *pSize);

/* iSeparator is ';' or ','. */
rimonext tuzHttpNameValueNext(xstrview Parameters, size_t *pOffset, rimoparam *pParam,
                              char iSeparator, bool bIgnoreEmpty);
rimonext tuzHttpParamNext(xstrview Parameters, size_t *pOffset, rimoparam *pParam);
bool tuzHttpParamCount(xstrview Parameters, size_t *pCount);
rimonext tuzHttpParamFind(xstrview Parameters, xstrview Name, rimoparam *pParam);
rimonext tuzHttpDirectiveNext(xstrview Directives, size_t *pOffset, rimoparam *pDirective);
bool tuzHttpDirectiveCount(xstrview Directives, size_t *pCount);
rimonext tuzHttpDirectiveFind(xstrview Directives, xstrview Name, rimoparam *pDirective);

/* Pure predicates: they leave the current error alone. */
bool tuzHttpParamTokenValid(const rimoparam *pParam);
bool tuzHttpParamTokenEqual(const rimoparam *pParam, xstrview Token);

void tuzHttpParamValueCursorInit(rimoparamvaluecursor *pCursor);
rimonext tuzHttpParamValueNext(const rimoparam *pParam, rimoparamvaluecursor *pCursor,
                               uint8 *pByte);
bool tuzHttpParamValueWrite(const rimoparam *pParam, void *pOutput, size_t iCapacity,
                            size_t *pSize);
/* iFlags is 0, RIMO_PARAM_HAS_VALUE or HAS_VALUE | QUOTED. */
bool tuzHttpParamWrite(xstrview Name, xstrview Value, uint32 iFlags, void *pOutput,
                       size_t iCapacity, size_t *pSize);
str tuzHttpParamBuild(xstrview Name, xstrview Value, uint32 iFlags, size_t *pSize);
bool tuzHttpParamHostValid(const rimoparam *pParam);

bool tuzHttpQualityParse(xstrview Text, uint16 *pQuality);
rimonext tuzHttpWeightedTokenNext(xstrview List, size_t *pOffset, rimoweightedtoken *pItem);

/* ---- Methods and status texts ------------------------------------------- */

/* One bit per method, so that values also serve as method sets. */
typedef enum rimomethod {
    RIMO_METHOD_INVALID = 0,
    RIMO_METHOD_OTHER = 0x1,
    RIMO_METHOD_GET = 0x2,
    RIMO_METHOD_HEAD = 0x4,
    RIMO_METHOD_POST = 0x8,
    RIMO_METHOD_PUT = 0x10,
    RIMO_METHOD_DELETE = 0x20,
    RIMO_METHOD_CONNECT = 0x40,
    RIMO_METHOD_OPTIONS = 0x80,
    RIMO_METHOD_TRACE = 0x100,
    RIMO_METHOD_PATCH = 0x200,
    RIMO_METHOD_CRUD = 0x2 | 0x8 | 0x10 | 0x200 | 0x20,
    RIMO_METHOD_ANY = 0x3FF
} rimomethod;

typedef enum rimostatus {
    RIMO_STATUS_CONTINUE = 100,
    RIMO_STATUS_SWITCHING_PROTOCOLS = 101,
    RIMO_STATUS_PROCESSING = 102,
    RIMO_STATUS_EARLY_HINTS = 103,
    RIMO_STATUS_OK = 200,
    RIMO_STATUS_CREATED = 201,
    RIMO_STATUS_ACCEPTED = 202,
    RIMO_STATUS_NON_AUTHORITATIVE_INFORMATION = 203,
    RIMO_STATUS_NO_CONTENT = 204,
    RIMO_STATUS_RESET_CONTENT = 205,
    RIMO_STATUS_PARTIAL_CONTENT = 206,
    RIMO_STATUS_MULTI_STATUS = 207,
    RIMO_STATUS_ALREADY_REPORTED = 208,
    RIMO_STATUS_IM_USED = 226,
    RIMO_STATUS_MULTIPLE_CHOICES = 300,
    RIMO_STATUS_MOVED_PERMANENTLY = 301,
    RIMO_STATUS_FOUND = 302,
    RIMO_STATUS_SEE_OTHER = 303,
    RIMO_STATUS_NOT_MODIFIED = 304,
    RIMO_STATUS_USE_PROXY = 305,
    RIMO_STATUS_TEMPORARY_REDIRECT = 307,
    RIMO_STATUS_PERMANENT_REDIRECT = 308,
    RIMO_STATUS_BAD_REQUEST = 400,
    RIMO_STATUS_UNAUTHORIZED = 401,
    RIMO_STATUS_PAYMENT_REQUIRED = 402,
    RIMO_STATUS_FORBIDDEN = 403,
    RIMO_STATUS_NOT_FOUND = 404,
    RIMO_STATUS_METHOD_NOT_ALLOWED = 405,
    RIMO_STATUS_NOT_ACCEPTABLE = 406,
    RIMO_STATUS_PROXY_AUTHENTICATION_REQUIRED = 407,
    RIMO_STATUS_REQUEST_TIMEOUT = 408,
    RIMO_STATUS_CONFLICT = 409,
    RIMO_STATUS_GONE = 410,
    RIMO_STATUS_LENGTH_REQUIRED = 411,
    RIMO_STATUS_PRECONDITION_FAILED = 412,
    RIMO_STATUS_CONTENT_TOO_LARGE = 413,
    RIMO_STATUS_URI_TOO_LONG = 414,
    RIMO_STATUS_UNSUPPORTED_MEDIA_TYPE = 415,
    RIMO_STATUS_RANGE_NOT_SATISFIABLE = 416,
    RIMO_STATUS_EXPECTATION_FAILED = 417,
    RIMO_STATUS_MISDIRECTED_REQUEST = 421,
    RIMO_STATUS_UNPROCESSABLE_CONTENT = 422,
    RIMO_STATUS_LOCKED = 423,
    RIMO_STATUS_FAILED_DEPENDENCY = 424,
    RIMO_STATUS_TOO_EARLY = 425,
    RIMO_STATUS_UPGRADE_REQUIRED = 426,
    RIMO_STATUS_PRECONDITION_REQUIRED = 428,
    RIMO_STATUS_TOO_MANY_REQUESTS = 429,
    RIMO_STATUS_REQUEST_HEADER_FIELDS_TOO_LARGE = 431,
    RIMO_STATUS_UNAVAILABLE_FOR_LEGAL_REASONS = 451,
    RIMO_STATUS_INTERNAL_SERVER_ERROR = 500,
    RIMO_STATUS_NOT_IMPLEMENTED = 501,
    RIMO_STATUS_BAD_GATEWAY = 502,
    RIMO_STATUS_SERVICE_UNAVAILABLE = 503,
    RIMO_STATUS_GATEWAY_TIMEOUT = 504,
    RIMO_STATUS_HTTP_VERSION_NOT_SUPPORTED = 505,
    RIMO_STATUS_VARIANT_ALSO_NEGOTIATES = 506,
    RIMO_STATUS_INSUFFICIENT_STORAGE = 507,
    RIMO_STATUS_LOOP_DETECTED = 508,
    RIMO_STATUS_NOT_EXTENDED = 510,
    RIMO_STATUS_NETWORK_AUTHENTICATION_REQUIRED = 511
} rimostatus;

/* Case-sensitive: GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE,
 * PATCH; OTHER for any other token, INVALID for empty text or a non-token. */
rimomethod tuzHttpMethodParse(xstrview Method);
bool tuzHttpMethodEqual(xstrview Left, xstrview Right);
bool tuzHttpMethodSafe(xstrview Method);
bool tuzHttpMethodIdempotent(xstrview Method);
/* The registered reason phrase, or an empty view (NULL data). For people
 * only: no protocol logic may depend on it. */
xstrview tuzHttpStatusText(uint16 iStatus);

/* ---- Hosts, authorities and request targets ----------------------------- */

#define RIMO_AUTHORITY_HAS_PORT 0x1u   /* a port separator is present */
#define RIMO_AUTHORITY_IP_LITERAL 0x2u /* IPv6 or IPvFuture; Host without brackets */
#define RIMO_AUTHORITY_PORT_EMPTY 0x4u /* a colon with no digits */
#define RIMO_AUTHORITY_PORT_VALUE 0x8u /* Port holds the port (fits in 16 bits) */

/* A split authority borrowing its text; userinfo is never accepted. */
typedef struct rimoauthority {
    uint32 Flags;
    uint16 Port;
    xstrview Text;
    xstrview Host;
    xstrview PortText;
} rimoauthority;

typedef enum rimotargetform {
    RIMO_TARGET_ORIGIN = 1,
    RIMO_TARGET_ABSOLUTE = 2,
    RIMO_TARGET_AUTHORITY = 3,
    RIMO_TARGET_ASTERISK = 4
} rimotargetform;

#define RIMO_TARGET_HAS_SCHEME 0x1u
#define RIMO_TARGET_HAS_AUTHORITY 0x2u
#define RIMO_TARGET_HAS_QUERY 0x4u /* also for an explicitly empty query */

/* Views into the target; Query without its '?'; a fragment is never
 * accepted. Host is parsed from the authority when there is one. */
typedef struct rimotarget {
    rimotargetform Form;
    uint32 Flags;
    xstrview Method;
    xstrview Text;
    xstrview Scheme;
    xstrview Authority;
    xstrview Path;
    xstrview Query;
    rimoauthority Host;
} rimotarget;

bool tuzHttpHostParse(xstrview Value, rimoauthority *pHost);
bool tuzHttpHostValid(xstrview Value);
bool tuzHttpHostEqual(xstrview Left, xstrview Right);
bool tuzHttpIpv4Valid(xstrview Value);
bool tuzHttpIpv6Valid(xstrview Value);
bool tuzHttpAuthorityValid(const rimoauthority *pAuthority);
bool tuzHttpAuthorityPort(const rimoauthority *pAuthority, uint16 iDefaultPort, uint16 *pPort);

bool tuzHttpTargetParse(xstrview Method, xstrview Text, rimotarget *pTarget);
/* The effective authority: the target's own, else the Host field value. */
bool tuzHttpTargetAuthority(const rimotarget *pTarget, xstrview Host, rimoauthority *pAuthority);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP */

#endif
