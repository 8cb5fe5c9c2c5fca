/* Native file I/O on network workers: positioned reads and writes of files
 * opened for asynchronous I/O, submitted to a worker's completion port so
 * they complete on the worker like socket operations. The raw calls run on
 * the worker only and end through an xnetcompletion; the owned xnetfile
 * (net_file_future.h) wraps them in futures callable from any thread. */
#ifndef TUZ_NET_FILE_H
#define TUZ_NET_FILE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/net.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NET_FILE
#define TUZ_FEATURE_NET_FILE 1
#endif
#else
#if defined(TUZ_FEATURE_NET_FILE) && (!defined(TUZ_FEATURE_NET) || !defined(TUZ_FEATURE_FILE))
#error "TUZ_FEATURE_NET_FILE requires net and file"
#endif
#endif

#ifdef TUZ_FEATURE_NET_FILE

TUZ_BEGIN_DECLS

#define XNET_FILE_ERROR_DOMAIN "net-file"

/* Codes of the "net-file" domain (completion failures and the missing
 * diagnostic). */
typedef enum xnetfileerror {
    XNET_FILE_ERROR_READ = 2,
    XNET_FILE_ERROR_WRITE = 3,
    XNET_FILE_ERROR_DIAGNOSTIC = 43
} xnetfileerror;

typedef struct xnetfile xnetfile;

/* Opens with XFILE_ASYNC added; NULL options mean XFILE_READ, mode 0666 and
 * XFILE_SHARE_ALL. Close it with tuzClose once every operation ended. */
xfile *tuzNetFileOpen(cstr path, const xfileoptions *options);
/* On worker's thread only: the operation's identity, or 0 with the error.
 * File, data and completion stay valid until the completion's single
 * terminal event; end of file is OK with 0 bytes. */
uint64_t tuzNetFileRead(xnetworker *worker, xfile *file, int64_t offset, void *data, size_t size,
                        const xnetcompletion *completion);
uint64_t tuzNetFileWrite(xnetworker *worker, xfile *file, int64_t offset, const void *data, size_t size,
                         const xnetcompletion *completion);
/* On the worker only; the operation still ends through its completion. */
bool tuzNetFileCancel(xnetworker *worker, uint64_t id);

/* An owned file on worker index % the worker count of a running engine. */
xnetfile *tuzNetFileCreate(xnetengine *engine, uint32_t worker, cstr path, const xfileoptions *options);
/* NULL with the STATE preset once close was requested. */
xnetfile *tuzNetFileRef(xnetfile *file);
/* Drops one reference; never closes and never blocks. */
void tuzNetFileDestroy(xnetfile *file);

/* Collector views; call them while holding a freeze of the whole graph. */
tuzownershipref tuzNetFileOwnership(const xnetfile *file);
const tuzownershipadapterv1 *tuzNetFileOwnershipAdapterV1(tuzownershipref ref,
                                                          const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetFileOwnershipQuiescenceV1Get(void);
const xnetruntimeownershipv1 *tuzNetFileRuntimeOwnershipV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_NET_FILE */

#endif
