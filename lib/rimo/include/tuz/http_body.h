/* Request bodies: rimobody is an immutable, reference-counted description of
 * the bytes to send, either fixed memory or a factory that opens readers on
 * demand; a rimobodyreader walks one opening and hands out chunks, each with
 * its own lease, so a chunk stays valid after its reader and body are gone.
 * A body tells whether it can be read again from the start (replayable) and
 * declares its length, which every reader enforces against its source.
 * Argument errors are "invalid argument" of domain "rimo"; body failures use
 * domain "http.body" with a rimobodyerror code. Callbacks run with the
 * caller's current error set aside. */
#ifndef TUZ_HTTP_BODY_H
#define TUZ_HTTP_BODY_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/future.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_BODY
#define RIMO_FEATURE_HTTP_BODY 1
#endif
#endif

#ifdef RIMO_FEATURE_HTTP_BODY

TUZ_BEGIN_DECLS

#define RIMO_BODY_DOMAIN "http.body"

/* A length not known in advance. */
#define RIMO_BODY_UNKNOWN UINT64_MAX

#define RIMO_BODY_NONE 0x0u
/* The body may be opened any number of times, also concurrently. */
#define RIMO_BODY_REPLAYABLE 0x1u

typedef enum rimobodystatus {
    RIMO_BODY_ERROR = -1,
    RIMO_BODY_EOF = 0,
    RIMO_BODY_DATA = 1,
    RIMO_BODY_AGAIN = 2 /* nothing now; the reader's Wait tells when to retry */
} rimobodystatus;

typedef enum rimobodyerror {
    RIMO_BODY_ERROR_REOPEN = 1,   /* a non-replayable body was opened twice */
    RIMO_BODY_ERROR_SOURCE = 2,   /* the source failed to open or to read */
    RIMO_BODY_ERROR_CONTRACT = 3, /* the source broke the reader contract */
    RIMO_BODY_ERROR_LENGTH = 4    /* the source gave more or fewer bytes than declared */
} rimobodyerror;

typedef struct rimobody rimobody;
typedef struct rimobodyreader rimobodyreader;

/* Ends one chunk lease. */
typedef void (*rimobodyreleaseproc)(ptr Context, const uint8 *Data, size_t Size);

/* One lease on Size bytes at Data, ended exactly once through
 * tuzHttpBodyChunkRelease. */
typedef struct rimobodychunk {
    const uint8 *Data;
    size_t Size;
    rimobodyreleaseproc Release;
    ptr Context;
} rimobodychunk;

/* At most iMax bytes: DATA with a chunk, EOF, AGAIN or ERROR with an empty
 * chunk. */
typedef rimobodystatus (*rimobodynextproc)(ptr Reader, size_t iMax, rimobodychunk *pChunk);
/* Runs once per reader. */
typedef void (*rimobodycloseproc)(ptr Reader);
/* An owned future that completes when Next should be retried. */
typedef xfuture *(*rimobodywaitproc)(ptr Reader);

/* Copied when used. Wait may stay NULL for synchronous sources. */
typedef struct rimobodyreaderops {
    rimobodynextproc Next;
    rimobodycloseproc Close;
    rimobodywaitproc Wait;
} rimobodyreaderops;

/* Opens one reader; fast and non-blocking; frees what it made when it
 * fails. */
typedef bool (*rimobodyopenproc)(ptr Factory, rimobodyreaderops *pOps, ptr *ppReader);
/* Runs once, when the last reference to the body goes. */
typedef void (*rimobodydestroyproc)(ptr Factory);

/* Copied when used; Destroy is optional. */
typedef struct rimobodyops {
    rimobodyopenproc Open;
    rimobodydestroyproc Destroy;
} rimobodyops;

/* ---- Bodies ------------------------------------------------------------- */

/* A factory body; iLength may be RIMO_BODY_UNKNOWN; iFlags is NONE or
 * REPLAYABLE. On success the body owns the factory's Destroy. */
rimobody *tuzHttpBodyCreate(const rimobodyops *pOps, ptr Factory, uint64 iLength, uint32 iFlags);
/* Fixed bodies, all replayable. */
rimobody *tuzHttpBodyEmpty(void);
/* The bytes copied into the body's own allocation. */
rimobody *tuzHttpBodyCopy(xbytesview Data);
/* Caller memory that outlives the body and every chunk. */
rimobody *tuzHttpBodyBorrow(xbytesview Data);
/* tuzMalloc memory freed with tuzFree when the last reference goes; on
 * failure the caller keeps it. */
rimobody *tuzHttpBodyTake(ptr Data, size_t iSize);
/* Release (required) runs once when the last body or chunk reference goes. */
rimobody *tuzHttpBodyReference(xbytesview Data, rimobodyreleaseproc Release, ptr Context);

rimobody *tuzHttpBodyRef(rimobody *pBody);
void tuzHttpBodyDestroy(rimobody *pBody);
uint64 tuzHttpBodyLength(const rimobody *pBody);
uint32 tuzHttpBodyFlags(const rimobody *pBody);
bool tuzHttpBodyReplayable(const rimobody *pBody);
/* The bytes of a fixed body; a factory body clears the view and returns
 * false without an error. */
bool tuzHttpBodyView(const rimobody *pBody, xbytesview *pView);

/* ---- Readers ------------------------------------------------------------ */

/* A body without RIMO_BODY_REPLAYABLE opens once in its life. */
rimobodyreader *tuzHttpBodyOpen(rimobody *pBody);
/* The next chunk of at most iMax bytes, leased to the caller. */
rimobodystatus tuzHttpBodyNext(rimobodyreader *pReader, size_t iMax, rimobodychunk *pChunk);
/* The next chunk of at most iCapacity bytes copied to the output. */
rimobodystatus tuzHttpBodyRead(rimobodyreader *pReader, void *pOutput, size_t iCapacity, size_t *pSize);
/* Clears the chunk, then ends its lease; NULL and empty chunks are safe. */
void tuzHttpBodyChunkRelease(rimobodychunk *pChunk);
/* Body bytes handed out so far. */
uint64 tuzHttpBodyReaderBytes(const rimobodyreader *pReader);
/* The error of a failed reader (borrowed), else NULL. */
const xerror *tuzHttpBodyReaderError(const rimobodyreader *pReader);
/* Chunks not yet released stay valid. */
void tuzHttpBodyReaderDestroy(rimobodyreader *pReader);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_BODY */

#endif
