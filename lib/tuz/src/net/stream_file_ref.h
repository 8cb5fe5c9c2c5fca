/* The host's file send: a range on the file's own handle, borrowed instead
 * of duplicated, so a static file costs no second descriptor or size query.
 * Not part of the SDK: the caller vouches that the range lies in the file (a
 * range past its end fails the stream when sent) and keeps the file open
 * until release(context, NULL, size) has run. It runs exactly once whatever
 * the result: on the worker after the range left the queue or the stream
 * dropped it, or before the call returns when the range was never queued. */
#ifndef TUZ_NET_STREAM_FILE_REF_H
#define TUZ_NET_STREAM_FILE_REF_H

#include <tuz/tcp.h>

#ifdef __cplusplus
extern "C" {
#endif

xnetresult tuzNetStreamSendFileRef(xnetstream *stream, xfile *file, uint64_t offset, size_t size,
                                   xnetreleaseproc release, ptr context);

#ifdef __cplusplus
}
#endif

#endif
