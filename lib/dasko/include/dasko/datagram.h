/* Datagram channels: a fixed pool of unreliable datagram queues for one
 * session, with a send queue per channel and one receive queue for the pool.
 * Channels are agreed by the two applications beforehand: incoming traffic
 * never opens one, and a configured ID lives until the pool is destroyed, so
 * stale sequences cannot return after a reconfiguration. Modes: INDEPENDENT
 * (no sequence), ORDERED (newer arrivals only, gaps skipped) and LATEST (one
 * unread record, replaced by newer ones). Sending is weighted round robin
 * between channels; nothing is retransmitted. Times are the owner's monotonic
 * microseconds. Create allocates once; nothing else does. Payloads are erased
 * as records leave. Single owner; caller buffers must not overlap the pool. */
#ifndef DASKO_DATAGRAM_H
#define DASKO_DATAGRAM_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_DATAGRAM
#define DASKO_FEATURE_RUDP_DATAGRAM 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_DATAGRAM) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_DATAGRAM requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_DATAGRAM

TUZ_BEGIN_DECLS

#define DASKO_DATAGRAM_CHANNELS_MAX 64
#define DASKO_DATAGRAM_QUEUE_MAX 256
/* Packet header, tag, frame and DATAGRAM body headers and the KEY_CONFIRM
 * frame every datagram packet carries: 48 + 16 + 16 + 8. */
#define DASKO_DATAGRAM_OVERHEAD 88
#define DASKO_DATAGRAM_PAYLOAD_MAX 1112
#define DASKO_DATAGRAM_LIFETIME_MAX_US 600000000ull

#define DASKO_DATAGRAM_INDEPENDENT 0
#define DASKO_DATAGRAM_ORDERED 1
#define DASKO_DATAGRAM_LATEST 2

typedef struct daskodatagrams daskodatagrams;

typedef struct daskodatagramconfig {
    uint32_t Channels;        /* 1..64 */
    uint32_t SendCapacity;    /* 1..256 records */
    uint32_t ReceiveCapacity; /* 1..256 records */
    uint32_t PayloadCapacity; /* 1..1112 bytes per record */
} daskodatagramconfig;

typedef struct daskodatagramchannel {
    uint32_t Id;                /* nonzero */
    uint8_t Mode;               /* DASKO_DATAGRAM_... */
    uint8_t Priority;           /* 0 (most service) .. 3 */
    uint16_t Weight;            /* 1..16 */
    bool ReplacePending;        /* a new write replaces the channel's one unsent record */
    uint64_t ReceiveLifetimeUs; /* from arrival; 0: none; at most 10 minutes */
} daskodatagramchannel;

typedef struct daskodatagraminfo {
    uint32_t Channel;
    uint32_t Size;
    uint64_t Sequence;   /* 0 for INDEPENDENT */
    uint64_t Ticket;     /* unique per direction, never reused */
    uint64_t AtUs;       /* local write or arrival time */
    uint64_t DeadlineUs; /* 0: none */
    bool Sequenced;
} daskodatagraminfo;

typedef struct daskodatagramview {
    daskodatagraminfo Info;
    const uint8_t *Data; /* borrowed until the pool next changes */
} daskodatagramview;

typedef struct daskodatagramstate {
    daskodatagramconfig Config;
    uint32_t Channels; /* configured so far */
    uint32_t SendQueued;
    uint32_t ReceiveQueued;
    uint32_t SendBytes;
    uint32_t ReceiveBytes;
    /* Saturating counters. */
    uint64_t Sent;
    uint64_t Received;
    uint64_t Accepted;
    uint64_t Read;
    uint64_t SendExpired;
    uint64_t ReceiveExpired;
    uint64_t SendReplaced;
    uint64_t ReceiveReplaced;
    uint64_t DroppedUnknown;
    uint64_t DroppedMode;
    uint64_t DroppedStale;
    uint64_t DroppedCapacity;
    uint64_t LastNowUs;
    uint64_t NextDeadlineUs; /* earliest nonzero deadline queued; 2^64 - 1: none */
    uint64_t SendCancelled;
    uint64_t ReceiveCancelled;
    uint64_t SendSizeDropped;
    bool Stopped;
} daskodatagramstate;

typedef struct daskodatagramchannelstate {
    daskodatagramchannel Config;
    uint64_t SendSequence;    /* last sequence written */
    uint64_t ReceiveSequence; /* highest sequence accepted: the high-water mark */
    uint32_t SendQueued;
    uint32_t ReceiveQueued;
    uint32_t Deficit; /* unused service credit in bytes */
} daskodatagramchannelstate;

/* Defaults: 16 channels, 32 send and 32 receive records of 1112 bytes. */
void tuzRudpDatagramConfigInit(daskodatagramconfig *config);
/* Defaults: ID 0, INDEPENDENT, priority 1, weight 1, no replacement, no
 * lifetime. */
void tuzRudpDatagramChannelInit(daskodatagramchannel *channel);
daskoresult tuzRudpDatagramAllocationSize(const daskodatagramconfig *config, size_t *size);
daskoresult tuzRudpDatagramCreate(const daskodatagramconfig *config, daskodatagrams **pool);
/* Erases and frees; null ignored. */
void tuzRudpDatagramDestroy(daskodatagrams *pool);
/* Drops every queued record and refuses later changes; DONE when stopped. */
daskoresult tuzRudpDatagramAbort(daskodatagrams *pool);
/* Adds a channel for good: DUPLICATE for the same settings again, ARGUMENT
 * for different ones, LIMIT when the configured count is reached. */
daskoresult tuzRudpDatagramConfigure(daskodatagrams *pool, const daskodatagramchannel *channel);
daskoresult tuzRudpDatagramChannelState(const daskodatagrams *pool, uint32_t id, daskodatagramchannelstate *state);
daskoresult tuzRudpDatagramState(const daskodatagrams *pool, daskodatagramstate *state);

/* Queues one datagram (empty ones too) with an optional deadline at most 10
 * minutes ahead; the sequence written (0 for INDEPENDENT) is returned.
 * LIMIT for an oversized payload, TIMEOUT for a deadline already past,
 * BACKPRESSURE when no record is free. */
daskoresult tuzRudpDatagramWrite(daskodatagrams *pool, uint32_t channel, const void *data, size_t size,
                                 uint64_t nowUs, uint64_t deadlineUs, uint64_t *sequence);
/* Drops the records whose deadline has come. */
daskoresult tuzRudpDatagramMaintain(daskodatagrams *pool, uint64_t nowUs);
/* The datagram to send next, in service order; BACKPRESSURE when none. */
daskoresult tuzRudpDatagramPeekSend(const daskodatagrams *pool, daskodatagramview *view);
/* After real admission of the packet carrying the datagram PeekSend gave:
 * removes it and charges wireSize (its size + 88 at least, 1200 at most)
 * to the channel's service credit. */
daskoresult tuzRudpDatagramSent(daskodatagrams *pool, uint64_t ticket, uint32_t wireSize);
/* Drops queued datagrams larger than maximumPayload (the path shrank). */
daskoresult tuzRudpDatagramTrimSend(daskodatagrams *pool, uint32_t maximumPayload, uint32_t *count);

/* One authenticated DATAGRAM frame. Policy drops (unknown channel, wrong
 * mode, stale sequence, no room) are counted and still return OK. */
daskoresult tuzRudpDatagramInput(daskodatagrams *pool, uint32_t channel, bool sequenced, uint64_t sequence,
                                 const void *data, size_t size, uint64_t nowUs);
/* The oldest received datagram's info; BACKPRESSURE when none. */
daskoresult tuzRudpDatagramPeek(const daskodatagrams *pool, daskodatagraminfo *info);
/* Takes the oldest received datagram; TRUNCATED (info filled, nothing
 * taken) when it does not fit. Null output with capacity 0 takes an empty
 * one. */
daskoresult tuzRudpDatagramRead(daskodatagrams *pool, void *output, size_t capacity, uint64_t nowUs,
                                daskodatagraminfo *info);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_DATAGRAM */

#endif
