/* Channels: pointer values (null included) passed between threads and
 * coroutines through caller storage, either buffered on an exact-capacity
 * ring (owned or the caller's) or synchronous (a rendezvous through one
 * offer slot). Sends and receives try, block, block with a deadline or a
 * cancel token, or park a scheduled coroutine; select waits on several send
 * and receive cases and commits exactly one of them. */
#ifndef TUZ_CHANNEL_H
#define TUZ_CHANNEL_H

#include <tuz/core.h>
#include <tuz/wait.h>
#include <tuz/cancel.h>
#include <tuz/sync.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CHANNEL
#define TUZ_FEATURE_CHANNEL 1
#endif
#else
#if defined(TUZ_FEATURE_CHANNEL) &&                                                            \
    (!defined(TUZ_FEATURE_MUTEX) || !defined(TUZ_FEATURE_COND) || !defined(TUZ_FEATURE_EVENT) || \
     !defined(TUZ_FEATURE_CANCEL) || !defined(TUZ_FEATURE_WAIT))
#error "TUZ_FEATURE_CHANNEL requires mutex, cond, event, cancel and wait"
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_CHANNEL

#if defined(_WIN32)
#define TUZ_CHANNEL_STORAGE_SIZE 192
#else
#define TUZ_CHANNEL_STORAGE_SIZE 384
#endif

/* Caller storage of a channel; must be 8-byte aligned. */
typedef union xchannel {
    uint64_t Align;
    uint8_t Opaque[TUZ_CHANNEL_STORAGE_SIZE];
} xchannel;

typedef enum xchannelresult {
    XCHANNEL_ERROR = -1,
    XCHANNEL_OK = 0,
    XCHANNEL_EMPTY = 1,
    XCHANNEL_FULL = 2,
    XCHANNEL_CLOSED = 3
} xchannelresult;

typedef void (*xchanneldrainfn)(ptr pItem, ptr pContext);

typedef enum xchannelop {
    XCHANNEL_OP_RECV = 0,
    XCHANNEL_OP_SEND = 1
} xchannelop;

/* One case of a select; owns neither the channel nor the message. */
typedef struct xchannelcase {
    xchannel *Channel;
    xchannelop Operation;
    ptr Value;   /* sent by a send case */
    ptr *Output; /* receives the value of a receive case */
} xchannelcase;

/* No case was chosen. */
#define XCHANNEL_SELECT_NONE SIZE_MAX

typedef struct xchannelselectresult {
    xwaitresult Wait;
    size_t Index;
    xchannelresult Result;
} xchannelselectresult;

bool tuzChannelInit(xchannel *channel, size_t iCapacity);
bool tuzChannelInitBuffer(xchannel *channel, ptr *pItems, size_t iCapacity);
xchannel *tuzChannelCreate(size_t iCapacity);
bool tuzChannelDestroy(xchannel *channel);
bool tuzChannelUnit(xchannel *channel);

xchannelresult tuzChannelTrySend(xchannel *channel, ptr value);
xchannelresult tuzChannelTryRecv(xchannel *channel, ptr *out);

xwaitresult tuzChannelSend(xchannel *channel, ptr value);
xwaitresult tuzChannelSendFor(xchannel *channel, ptr value, int64_t milliseconds);
xwaitresult tuzChannelSendCancel(xchannel *channel, ptr value, xcancel *token);
xwaitresult tuzChannelSendForCancel(xchannel *channel, ptr value, int64_t milliseconds,
                                    xcancel *token);
xwaitresult tuzChannelRecv(xchannel *channel, ptr *out);
xwaitresult tuzChannelRecvFor(xchannel *channel, ptr *out, int64_t milliseconds);
xwaitresult tuzChannelRecvCancel(xchannel *channel, ptr *out, xcancel *token);
xwaitresult tuzChannelRecvForCancel(xchannel *channel, ptr *out, int64_t milliseconds,
                                    xcancel *token);

/* Park the current scheduled coroutine instead of the thread. */
xwaitresult tuzChannelSendAwait(xchannel *channel, ptr value);
xwaitresult tuzChannelSendAwaitFor(xchannel *channel, ptr value, int64_t milliseconds);
xwaitresult tuzChannelRecvAwait(xchannel *channel, ptr *out);
xwaitresult tuzChannelRecvAwaitFor(xchannel *channel, ptr *out, int64_t milliseconds);

size_t tuzChannelCount(xchannel *channel);
size_t tuzChannelCapacity(xchannel *channel);
bool tuzChannelIsClosed(xchannel *channel);
bool tuzChannelIsDrained(xchannel *channel);
void tuzChannelClose(xchannel *channel);
size_t tuzChannelDrain(xchannel *channel, xchanneldrainfn fn, ptr context);
bool tuzChannelReset(xchannel *channel);

xchannelcase tuzChannelCaseSend(xchannel *channel, ptr value);
xchannelcase tuzChannelCaseRecv(xchannel *channel, ptr *out);

xchannelselectresult tuzChannelSelectTry(const xchannelcase *cases, size_t count);
xchannelselectresult tuzChannelSelect(const xchannelcase *cases, size_t count);
xchannelselectresult tuzChannelSelectFor(const xchannelcase *cases, size_t count,
                                         int64_t milliseconds);
xchannelselectresult tuzChannelSelectForCancel(const xchannelcase *cases, size_t count,
                                               int64_t milliseconds, xcancel *token);
xchannelselectresult tuzChannelSelectAwait(const xchannelcase *cases, size_t count);
xchannelselectresult tuzChannelSelectAwaitFor(const xchannelcase *cases, size_t count,
                                              int64_t milliseconds);

#endif /* TUZ_FEATURE_CHANNEL */

TUZ_END_DECLS

#endif
