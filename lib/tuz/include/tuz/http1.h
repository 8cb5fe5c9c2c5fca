/* HTTP/1.0 and HTTP/1.1 messages (RFC 9112): the head parser with its
 * resumable end-of-head finder, body framing plans, the byte-driven body
 * reader (fixed, close-delimited and chunked bodies with their trailers), a
 * whole-message layer over one contiguous buffer, and the writers of heads
 * and chunks. Nothing allocates or performs I/O: heads, fields, bodies and
 * trailers are views into the caller's input and arrays, which must outlive
 * them. Failures raise errors of domain "tuz.http1" whose code is a
 * rimo1error and whose data is "offset=N;line=N"; the parsers also fill an
 * optional rimo1errorinfo. Records may sit in unaligned storage. */
#ifndef TUZ_HTTP1_H
#define TUZ_HTTP1_H

#include <tuz/core.h>
#include <tuz/forward.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP1
#define TUZ_FEATURE_HTTP1 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP1) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP1 requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP1

TUZ_BEGIN_DECLS

#define TUZ_HTTP1_DOMAIN "tuz.http1"

/* ---- Heads -------------------------------------------------------------- */

typedef enum rimo1status {
    RIMO1_ERROR = -1,
    RIMO1_MORE = 0,  /* the final empty line has not arrived yet */
    RIMO1_READY = 1, /* head complete, fields stored */
    RIMO1_FIELDS = 2 /* head complete and valid; FieldCount slots are needed */
} rimo1status;

typedef enum rimokind {
    RIMO_REQUEST = 1,
    RIMO_RESPONSE = 2
} rimokind;

/* What the wire says; the framing decision is the body plan's. */
typedef enum rimo1flag {
    RIMO1_KEEP_ALIVE = 0x01,        /* no close option, and 1.1 or a keep-alive option */
    RIMO1_CONNECTION_CLOSE = 0x02,  /* a close option in some Connection field */
    RIMO1_UPGRADE = 0x04,           /* an upgrade option and an Upgrade protocol */
    RIMO1_CONTENT_LENGTH = 0x08,    /* ContentLength holds the agreed value */
    RIMO1_CHUNKED = 0x10,           /* the last transfer coding is chunked */
    RIMO1_TRANSFER_ENCODING = 0x20, /* some Transfer-Encoding field */
    RIMO1_TRANSFER_OTHER = 0x40     /* some coding other than chunked */
} rimo1flag;

struct rimo1head {
    rimokind Kind;
    rimoversion Version;
    uint32 Flags;         /* rimo1flag bits */
    uint16 Status;        /* 100..999 for responses, 0 for requests */
    uint64 ContentLength; /* 0 when absent */
    size_t Bytes;         /* the head with its final empty line; the body starts here */
    xstrview Method;      /* requests */
    xstrview Target;      /* requests */
    xstrview Reason;      /* responses, may be empty */
    rimofield *Fields;    /* the caller's array */
    size_t FieldCount;    /* after RIMO1_FIELDS: the slots needed */
    size_t FieldCapacity;
    rimomethod MethodCode; /* RIMO_METHOD_INVALID for responses */
};

/* Sizes in bytes; the start and field lines without their CRLF, the head
 * with its final empty line. */
typedef struct rimo1limits {
    size_t MaxHead;
    size_t MaxStartLine;
    size_t MaxFieldLine;
    size_t MaxFields;
} rimo1limits;

typedef enum rimo1error {
    RIMO1_ERROR_ARGUMENT = 1,
    RIMO1_ERROR_HEAD_INCOMPLETE = 2,
    RIMO1_ERROR_HEAD_TOO_LARGE = 3,
    RIMO1_ERROR_START_LINE_TOO_LARGE = 4,
    RIMO1_ERROR_FIELD_LINE_TOO_LARGE = 5,
    RIMO1_ERROR_TOO_MANY_FIELDS = 6,
    RIMO1_ERROR_LINE_END = 7,
    RIMO1_ERROR_START_LINE = 8,
    RIMO1_ERROR_METHOD = 9,
    RIMO1_ERROR_TARGET = 10,
    RIMO1_ERROR_VERSION = 11,
    RIMO1_ERROR_STATUS = 12,
    RIMO1_ERROR_REASON = 13,
    RIMO1_ERROR_FIELD_NAME = 14,
    RIMO1_ERROR_FIELD_VALUE = 15,
    RIMO1_ERROR_CONTENT_LENGTH = 16,
    RIMO1_ERROR_CONFLICTING_CONTENT_LENGTH = 17,
    RIMO1_ERROR_TRANSFER_LENGTH = 18,
    RIMO1_ERROR_TRANSFER_ENCODING = 19,
    RIMO1_ERROR_UNSUPPORTED_TRANSFER_ENCODING = 20,
    RIMO1_ERROR_CONNECTION = 21,
    RIMO1_ERROR_OUTPUT_SIZE = 22,
    RIMO1_ERROR_REQUEST_TRANSFER_ENCODING = 23,
    RIMO1_ERROR_BODY_TOO_LARGE = 24,
    RIMO1_ERROR_BODY_INCOMPLETE = 25,
    RIMO1_ERROR_CHUNK_LINE_TOO_LARGE = 26,
    RIMO1_ERROR_CHUNK_SIZE = 27,
    RIMO1_ERROR_CHUNK_EXTENSION = 28,
    RIMO1_ERROR_CHUNK_TERMINATOR = 29,
    RIMO1_ERROR_TRAILER_TOO_LARGE = 30,
    RIMO1_ERROR_TRAILER_LINE_TOO_LARGE = 31,
    RIMO1_ERROR_TOO_MANY_TRAILERS = 32,
    RIMO1_ERROR_FORBIDDEN_TRAILER = 33,
    RIMO1_ERROR_UPGRADE = 34
} rimo1error;

/* Offset from the first byte of the message (of the body for the reader);
 * Line 1 is the start line (the first trailer line for trailers), 0 where
 * no line applies. Cleared by every call that takes one. */
typedef struct rimo1errorinfo {
    rimo1error Code;
    size_t Offset;
    size_t Line;
} rimo1errorinfo;

/* One member of a Transfer-Encoding value; Parameters is the raw text after
 * the first ';' (NULL data when there is none). */
typedef struct rimo1transfercoding {
    xstrview Name;
    xstrview Parameters;
} rimo1transfercoding;

/* Where the search for the end of a head stopped; zeroed by
 * tuzHttp1HeadFinderInit, never edited by the caller. */
typedef struct rimo1headfinder {
    size_t Scanned;   /* bytes looked at */
    size_t LineStart; /* of the line the search is in */
    size_t Lines;     /* lines complete before it */
    uint32 Found;     /* the parser's verdict is reached */
} rimo1headfinder;

/* Defaults for public input: 65536, 8192, 8192, 100. */
void tuzHttp1LimitsInit(rimo1limits *pLimits);
void tuzHttp1HeadInit(rimo1head *pHead, rimofield *pFields, size_t iCapacity);

/* The parsers keep no state: after RIMO1_MORE present the same bytes plus the
 * new ones from the first byte; after RIMO1_FIELDS bind FieldCount slots and
 * parse the same input again. pLimits NULL means the defaults. */
rimo1status tuzHttp1RequestParse(xbytesview Input, rimo1head *pHead, const rimo1limits *pLimits,
                                 rimo1errorinfo *pError);
rimo1status tuzHttp1ResponseParse(xbytesview Input, rimo1head *pHead, const rimo1limits *pLimits,
                                  rimo1errorinfo *pError);

/* The resumable end-of-head search for callers that receive a head in pieces:
 * each call carries on where the last one stopped (Input must be the earlier
 * bytes plus the new ones), so a head costs linear work however it is cut.
 * RIMO1_MORE: the parser would answer MORE too; RIMO1_READY: the parser now
 * reaches its verdict on Input (a complete head, or a broken line rule or
 * limit), so call it once. pLimits must be the limits the parser gets. */
void tuzHttp1HeadFinderInit(rimo1headfinder *pFinder);
rimo1status tuzHttp1HeadFind(rimo1headfinder *pFinder, xbytesview Input, const rimo1limits *pLimits);

/* The first field of the name, compared case-insensitively; NULL when none. */
const rimofield *tuzHttp1Field(const rimo1head *pHead, xstrview Name);
/* Non-empty, with no byte 0x00..0x20, 0x7F or '#'. */
bool tuzHttp1TargetValid(xstrview Target);
/* The member of a Transfer-Encoding value at *pOffset (0 at first). */
rimonext tuzHttp1TransferCodingNext(xstrview Value, size_t *pOffset, rimo1transfercoding *pCoding);

/* ---- Bodies ------------------------------------------------------------- */

typedef enum rimo1bodymode {
    RIMO1_BODY_NONE = 0,
    RIMO1_BODY_FIXED = 1,
    RIMO1_BODY_CHUNKED = 2,
    RIMO1_BODY_CLOSE = 3, /* ends with the connection */
    RIMO1_BODY_TUNNEL = 4 /* the bytes after the head are no longer HTTP */
} rimo1bodymode;

typedef enum rimo1bodystatus {
    RIMO1_BODY_ERROR = -1,
    RIMO1_BODY_MORE = 0,
    RIMO1_BODY_DATA = 1,
    RIMO1_BODY_DONE = 2,
    RIMO1_BODY_FIELDS = 3 /* trailers complete; TrailerCount slots are needed */
} rimo1bodystatus;

typedef enum rimo1bodystate {
    RIMO1_BODY_STATE_SIZE_FIRST = 1,
    RIMO1_BODY_STATE_SIZE = 2,
    RIMO1_BODY_STATE_EXT_START = 3,
    RIMO1_BODY_STATE_EXT_NAME = 4,
    RIMO1_BODY_STATE_EXT_NAME_END = 5,
    RIMO1_BODY_STATE_EXT_VALUE_START = 6,
    RIMO1_BODY_STATE_EXT_TOKEN = 7,
    RIMO1_BODY_STATE_EXT_QUOTED = 8,
    RIMO1_BODY_STATE_EXT_ESCAPE = 9,
    RIMO1_BODY_STATE_EXT_QUOTED_END = 10,
    RIMO1_BODY_STATE_EXT_VALUE_END = 11,
    RIMO1_BODY_STATE_LINE_LF = 12,
    RIMO1_BODY_STATE_CHUNK_DATA = 13,
    RIMO1_BODY_STATE_DATA_CR = 14,
    RIMO1_BODY_STATE_DATA_LF = 15,
    RIMO1_BODY_STATE_TRAILERS = 16,
    RIMO1_BODY_STATE_FIXED = 17,
    RIMO1_BODY_STATE_CLOSE = 18,
    RIMO1_BODY_STATE_DONE = 19,
    RIMO1_BODY_STATE_FAILED = 20
} rimo1bodystate;

typedef struct rimo1bodyplan {
    rimo1bodymode Mode;
    uint64 Length; /* FIXED only */
} rimo1bodyplan;

/* MaxBody counts decoded body bytes; the chunk and trailer lines are without
 * their CRLF, MaxTrailer is the whole section with its final empty line.
 * Defaults: MaxBody unlimited (UINT64_MAX), 8192, 16384, 8192, 100. Every
 * caller that reads bodies from the network must set MaxBody. */
typedef struct rimo1bodylimits {
    uint64 MaxBody;
    size_t MaxChunkLine;
    size_t MaxTrailer;
    size_t MaxTrailerLine;
    size_t MaxTrailers;
} rimo1bodylimits;

/* The body reader; caller-owned, never allocates. The counters are for
 * progress and diagnostics, the rest is the reader's own. */
struct rimo1body {
    rimo1bodymode Mode;
    uint64 Remaining; /* of the fixed body or the current chunk */
    uint64 Received;  /* decoded body bytes delivered */
    uint64 WireBytes; /* wire bytes consumed: body, chunk framing, trailers */
    rimofield *Trailers;
    size_t TrailerCount; /* after RIMO1_BODY_FIELDS: the slots needed */
    size_t TrailerCapacity;
    rimo1bodylimits Limits;
    uint64 ChunkSize;
    size_t ChunkLineBytes;
    uint32 State; /* rimo1bodystate */
};

/* The first complete message of a contiguous buffer. */
typedef struct rimo1message {
    rimo1head Head;
    rimo1bodyplan Plan;
    rimo1bodylimits Limits; /* the limits used */
    xbytesview Wire;        /* head, body and trailers of the message */
    rimofield *Trailers;
    size_t TrailerCount;
    size_t TrailerCapacity;
    size_t BodyBytes; /* the body without chunk framing */
} rimo1message;

void tuzHttp1BodyLimitsInit(rimo1bodylimits *pLimits);
bool tuzHttp1RequestBodyPlan(const rimo1head *pHead, rimo1bodyplan *pPlan);
/* RequestMethod is the method of the request answered (HEAD and CONNECT
 * change the framing). */
bool tuzHttp1ResponseBodyPlan(const rimo1head *pHead, xstrview RequestMethod, rimo1bodyplan *pPlan);

/* Trailer storage may be NULL (capacity 0) and bound after RIMO1_BODY_FIELDS
 * with tuzHttp1BodyTrailers. pLimits NULL means the defaults. */
bool tuzHttp1BodyInit(rimo1body *pBody, const rimo1bodyplan *pPlan, rimofield *pTrailers,
                      size_t iTrailerCapacity, const rimo1bodylimits *pLimits);
bool tuzHttp1BodyTrailers(rimo1body *pBody, rimofield *pTrailers, size_t iCapacity);
/* Drop *pConsumed bytes from the front of Input after each call (set also on
 * failure); DATA pieces in *pData point into Input. bEnd: the transport
 * ended normally and nothing follows Input. */
rimo1bodystatus tuzHttp1BodyRead(rimo1body *pBody, xbytesview Input, bool bEnd, size_t *pConsumed,
                                 xbytesview *pData, rimo1errorinfo *pError);
bool tuzHttp1BodyDone(const rimo1body *pBody);

/* A trailer section from its first line to its empty line. */
rimo1status tuzHttp1TrailersParse(xbytesview Input, rimofield *pFields, size_t iCapacity,
                                  const rimo1bodylimits *pLimits, size_t *pBytes, size_t *pCount,
                                  rimo1errorinfo *pError);

void tuzHttp1MessageInit(rimo1message *pMessage, rimofield *pFields, size_t iFieldCapacity,
                         rimofield *pTrailers, size_t iTrailerCapacity);
/* Stateless like the head parsers; a close-delimited body completes only
 * with bEnd. */
rimo1status tuzHttp1RequestMessageParse(xbytesview Input, bool bEnd, rimo1message *pMessage,
                                        const rimo1limits *pHeadLimits,
                                        const rimo1bodylimits *pBodyLimits, rimo1errorinfo *pError);
rimo1status tuzHttp1ResponseMessageParse(xbytesview Input, bool bEnd, xstrview RequestMethod,
                                         rimo1message *pMessage, const rimo1limits *pHeadLimits,
                                         const rimo1bodylimits *pBodyLimits, rimo1errorinfo *pError);
/* Fixed and close-delimited bodies in place; empty for chunked ones. */
xbytesview tuzHttp1MessageBodyView(const rimo1message *pMessage);
bool tuzHttp1MessageBodyCopy(const rimo1message *pMessage, void *pOutput, size_t iCapacity,
                             size_t *pSize);

/* Whether a response with this status, answering this method, has content. */
bool tuzHttpResponseContentAllowed(xstrview Method, uint16 iStatus);

/* ---- Writers ------------------------------------------------------------ */

/* Every writer validates all it is given and adds nothing of its own. A NULL
 * output with capacity 0 asks for the size; nothing is written unless all of
 * it fits; the output may not overlap any input or the size slot. */
bool tuzHttp1RequestWrite(xstrview Method, xstrview Target, rimoversion Version, const rimofield *pFields,
                          size_t iFieldCount, void *pOutput, size_t iCapacity, size_t *pSize);
bool tuzHttp1ResponseWrite(rimoversion Version, uint16 iStatus, xstrview Reason, const rimofield *pFields,
                           size_t iFieldCount, void *pOutput, size_t iCapacity, size_t *pSize);
/* The chunk-size line only (size, extensions, CRLF): send the data and its
 * CRLF separately. Extensions are empty or start with ';'. */
bool tuzHttp1ChunkLineWrite(uint64 iSize, xstrview Extensions, void *pOutput, size_t iCapacity,
                            size_t *pSize);
/* A whole chunk; empty data writes nothing (it would end the body). */
bool tuzHttp1ChunkWrite(xbytesview Data, void *pOutput, size_t iCapacity, size_t *pSize);
/* The last chunk, the trailers and the final empty line. */
bool tuzHttp1ChunkEndWrite(const rimofield *pTrailers, size_t iTrailerCount, void *pOutput,
                           size_t iCapacity, size_t *pSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP1 */

#endif
