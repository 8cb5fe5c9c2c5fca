/* The message assembler: records of a u32 big-endian payload length and the
 * payload, pulled from a stream's receive buffer one record at a time into a
 * fixed staging area of Maximum bytes. It never reorders or retransmits;
 * staging lets partial records on several streams progress without holding
 * a whole record of connection credit. One block allocated at creation,
 * nothing afterwards. MALFORMED (oversized length, record cut by the clean
 * end) and CANCELLED are sticky until Restart and erase what was staged. One
 * owner serialises all calls; caller buffers must be disjoint from it. */
#ifndef DASKO_MESSAGE_H
#define DASKO_MESSAGE_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_MESSAGE
#define DASKO_FEATURE_RUDP_MESSAGE 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_MESSAGE) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_MESSAGE requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_MESSAGE

TUZ_BEGIN_DECLS

typedef struct daskomessage daskomessage;

typedef struct daskomessagestate {
    daskoresult Reason;   /* sticky: 0 while usable, MALFORMED or CANCELLED */
    uint32_t Maximum;     /* largest accepted payload */
    uint32_t Expected;    /* the length being assembled */
    uint32_t Buffered;    /* payload bytes staged */
    uint32_t HeaderBytes; /* length bytes taken, 0..4 */
    bool Ready;           /* a complete record is staged and unread */
    bool Finished;        /* the clean end came at a record boundary */
} daskomessagestate;

/* The block: header plus Maximum bytes (at most DASKO_MESSAGE_SIZE_MAX). */
daskoresult tuzRudpMessageAllocationSize(uint32_t maximum, size_t *size);
daskoresult tuzRudpMessageCreate(uint32_t maximum, daskomessage **message);
void tuzRudpMessageDestroy(daskomessage *message);
daskoresult tuzRudpMessageState(const daskomessage *message, daskomessagestate *state);
/* Consumes stream bytes through the end of the current record only; the
 * caller keeps the rest. BACKPRESSURE while a complete record is unread. */
daskoresult tuzRudpMessagePush(daskomessage *message, const void *data, size_t size, size_t *consumed);
/* OK with the payload size when a record is ready; DONE after the clean end,
 * BACKPRESSURE while incomplete. */
daskoresult tuzRudpMessagePeek(const daskomessage *message, size_t *size);
/* Takes the ready record; TRUNCATED reports the size needed and keeps it. */
daskoresult tuzRudpMessageRead(daskomessage *message, void *output, size_t capacity, size_t *size);
/* The stream's clean end; MALFORMED (sticky) inside a record. */
daskoresult tuzRudpMessageFinish(daskomessage *message);
/* A local or peer reset: later calls return CANCELLED. */
daskoresult tuzRudpMessageReset(daskomessage *message);
/* Reuses fresh, failed, reset or finished storage for a new stream. */
daskoresult tuzRudpMessageRestart(daskomessage *message);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_MESSAGE */

#endif
