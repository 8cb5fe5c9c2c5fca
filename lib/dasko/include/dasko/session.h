/* The session daskosession: one established connection after a completed
 * handshake. It owns the handshake's packet protector, the sent-packet
 * ledger, congestion control and RTT, the ACK history, a fixed pool of
 * bidirectional streams (byte and message streams) and optional datagram
 * channels. It is sans-IO: no thread, socket, timer or allocation after
 * Create. The owner feeds it packets, calls Poll at the due time it returns
 * and receives output only through the send callback, invoked from inside
 * Poll; every session call made from inside that callback returns ARGUMENT.
 * A terminal reason is sticky: later calls return it, State still works.
 * Refusals change nothing. Single owner, no locks. */
#ifndef DASKO_SESSION_H
#define DASKO_SESSION_H

#include <dasko/congestion.h>
#include <dasko/crypto.h>
#include <dasko/datagram.h>
#include <dasko/message.h>
#include <dasko/noise.h>
#include <dasko/receive.h>
#include <dasko/transmit.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_SESSION
#define DASKO_FEATURE_RUDP_SESSION 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_SESSION) &&                                                                       \
    (!defined(DASKO_FEATURE_RUDP_CONGESTION) || !defined(DASKO_FEATURE_RUDP_CRYPTO) ||                           \
     !defined(DASKO_FEATURE_RUDP_DATAGRAM) || !defined(DASKO_FEATURE_RUDP_MESSAGE) ||                            \
     !defined(DASKO_FEATURE_RUDP_NOISE) || !defined(DASKO_FEATURE_RUDP_RECEIVE) ||                               \
     !defined(DASKO_FEATURE_RUDP_TRANSMIT))
#error "DASKO_FEATURE_RUDP_SESSION requires congestion, crypto, datagram, message, noise, receive and transmit"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_SESSION

TUZ_BEGIN_DECLS

#define DASKO_SESSION_STREAM_CAPACITY_MAX 64
#define DASKO_SESSION_PACKETS_MAX 256

#define DASKO_STREAM_BYTES 0
#define DASKO_STREAM_MESSAGES 1

/* Stream event bits, coalesced per stream until NextEvent reports them. */
#define DASKO_STREAM_OPENED 1u
#define DASKO_STREAM_READ_READY 2u
#define DASKO_STREAM_WRITE_READY 4u
#define DASKO_STREAM_WRITE_DONE 8u
#define DASKO_STREAM_READ_EOF 16u
#define DASKO_STREAM_RETIRE_READY 32u
#define DASKO_STREAM_WRITE_STOPPED 64u
#define DASKO_STREAM_READ_DONE 128u

typedef struct daskosession daskosession;

typedef struct daskosessionconfig {
    daskoparameters Local;          /* what this side advertised */
    daskoparameters Peer;           /* the authenticated peer parameters */
    daskodatagramconfig Datagrams;  /* all zero: no datagrams */
    daskorole Role;                 /* the trusted handshake role */
    uint32_t StreamCapacity;        /* 1..64, at least Local.MaxStreams */
    uint32_t ReceiveCapacity;       /* per stream; at least Local.StreamCredit */
    uint32_t TransmitCapacity;      /* per stream */
    uint32_t PacketCapacity;        /* 1..256 ledger slots; 32 probe slots are added */
    uint32_t ControlPerSecond;      /* 40..4096 ACK-only packets per second */
    uint64_t MaximumWindow;         /* 0 (4 MiB) or 12000..64 MiB */
    uint64_t InitialRttUs;          /* 0: 333 ms */
    uint64_t ProgressTimeoutUs;     /* 1 s..600 s */
    uint64_t KeyUpdatePackets;      /* 8..2^24: local send-key rotation */
    bool DiscoverMtu;               /* only without IP fragmentation */
    uint64_t KeepAliveUs;           /* 0 (off) or 1 s..1 h */
} daskosessionconfig;

typedef struct daskostreamconfig {
    uint8_t Kind;     /* DASKO_STREAM_BYTES or DASKO_STREAM_MESSAGES */
    uint8_t Priority; /* 0..3 */
    uint16_t Weight;  /* 1..16, local policy */
} daskostreamconfig;

typedef struct daskostreamevent {
    uint32_t Id;
    uint32_t Events; /* DASKO_STREAM_... bits */
} daskostreamevent;

typedef struct daskostreamstate {
    uint32_t Id;
    uint32_t References; /* sent packets still naming the stream */
    uint16_t Weight;
    uint8_t Priority;
    uint8_t Kind;
    bool Local;
    bool OpenAcknowledged;
    bool ReadReady;
    bool ReadDone;
    bool WriteDone;
    bool RetireReady;
    bool ResetQueued;
    bool ResetAcknowledged;
    bool StopQueued;
    bool StopSent;
    bool StopComplete; /* our STOP_SENDING acknowledged, or the real final size arrived */
    bool PeerStopped;
    uint32_t ResetReason;
    uint32_t PeerStopReason;
    uint64_t ResetFinal;
    uint64_t ReceiveStopDeadlineUs; /* 0 before the next clock observation and once done */
    uint64_t ResetDeadlineUs;
    uint32_t SendMessageLimit; /* message streams: the largest message a write takes */
    daskomessagestate Message; /* zero for byte streams */
    daskoreceivestate Receive;
    daskotransmitstate Transmit;
} daskostreamstate;

typedef struct daskoshutdownstate {
    uint32_t LocalFinalOrdinal;
    uint32_t PeerFinalOrdinal;
    uint32_t LocalTimeoutMs;
    uint32_t PeerTimeoutMs;
    uint64_t DeadlineUs;
    uint64_t LingerUntilUs;
    bool Requested;
    bool PeerRequested;
    bool Ready;
    bool DeclarationAcknowledged;
    bool DrainedAcknowledged;
    bool PeerDrained;
    bool PeerDrainedAcknowledged;
    bool Succeeded;
} daskoshutdownstate;

typedef struct daskopathstate {
    daskoaddress Active;
    daskoaddress Candidate;
    daskoresult Failure; /* the last candidate failure */
    uint64_t DeadlineUs;
    uint64_t NextProbeUs;
    uint64_t CooldownUntilUs;
    uint64_t Validations;
    uint64_t Failures;
    uint64_t AddressDropped;
    uint64_t Invalid;
    uint64_t RateDropped;
    uint64_t ReceivedUnvalidated;
    uint64_t SentUnvalidated;
    uint32_t Attempts;
    uint32_t CandidateReceived;
    uint32_t CandidateSent;
    bool Enabled;
    bool Validating;
} daskopathstate;

/* Sizes are UDP payload bytes. */
typedef struct daskomtustate {
    uint32_t Effective; /* the current packet size */
    uint32_t Ceiling;   /* min of both DatagramSize parameters */
    uint32_t ProbeSize;
    uint32_t Attempts;
    uint32_t LargeSize;
    uint64_t ProbePacket;
    uint64_t ProbeDeadlineUs;
    uint64_t NextProbeUs;
    uint64_t RaiseAfterUs;
    uint64_t LargePacket;
    uint64_t LargeDeadlineUs;
    uint64_t ProbesSent;
    uint64_t ProbesAcknowledged;
    uint64_t ProbeFailures;
    uint64_t Fallbacks;
    daskoresult Failure;
    bool Enabled;
    bool BaseConfirmed;
} daskomtustate;

typedef struct daskosessionstate {
    daskoresult Reason; /* OK while active */
    daskoshutdownstate Shutdown;
    daskopathstate Path;
    daskomtustate Mtu;
    daskoreceivestate Receive;   /* stream 1 */
    daskotransmitstate Transmit; /* stream 1 */
    daskosentstate Sent;
    daskocongestion Congestion;
    daskortt Rtt;
    daskodatagramstate Datagrams; /* zero but NextDeadlineUs = 2^64 - 1 without a pool */
    uint64_t DatagramAcknowledged;
    uint64_t DatagramLost;
    uint64_t DatagramDisabledDropped;
    uint32_t DatagramSendLimit;
    uint64_t ReceivedConnection;
    uint64_t ReceiveLimit;
    uint64_t SentConnection;
    uint64_t PeerLimit;
    uint64_t LastNowUs;
    uint64_t LastActivityUs;
    uint64_t ProgressAtUs;
    uint64_t ReceivedPackets;
    uint64_t SentPackets;
    uint64_t LostPackets;
    uint64_t ProbeTimeouts;
    uint64_t KeyUpdates;
    uint64_t PersistentCongestion;
    uint64_t InvalidPackets;
    uint64_t OutputBackpressure;
    uint32_t PtoBackoff;
    uint32_t OutstandingProbes;
    uint32_t ActiveStreams;
    uint32_t PendingStreamEvents;
    uint32_t PendingReceiveStops;
    uint32_t PendingSendResets;
    uint32_t IncomingLimit;
    uint32_t OutgoingLimit;
    uint32_t WriteStopReason;
    bool AckPending;
    bool ReadReady;
    bool ReadDone;
    bool WriteDone;
    bool WriteStopped;
} daskosessionstate;

/* Called only from Poll. Copies the datagram before returning OK (UDP
 * admission, not delivery); BACKPRESSURE or NO_MEMORY refuse for now, any
 * other result ends the session. It must not call into the session. */
typedef daskoresult (*daskosessionsendproc)(const void *packet, size_t size, void *context);

void tuzRudpSessionConfigInit(daskosessionconfig *config);
/* Every byte the session will own, the protector taken at Create included. */
daskoresult tuzRudpSessionAllocationSize(const daskosessionconfig *config, size_t *size);
/* The protector must come straight from a handshake proof and becomes the
 * session's on success only. */
daskoresult tuzRudpSessionCreate(const daskosessionconfig *config, daskocipher *cipher, uint64_t nowUs,
                                 daskosessionsendproc send, void *context, daskosession **session);
/* Ends the session with CANCELLED when still active, erases and frees; null
 * ignored, and so is a call from inside the send callback. */
void tuzRudpSessionDestroy(daskosession *session);
daskoresult tuzRudpSessionState(const daskosession *session, daskosessionstate *state);
/* Local cancellation without output: DONE when already terminal. */
daskoresult tuzRudpSessionAbort(daskosession *session, daskoresult reason);

/* Streams. None of these sends anything: the owner polls afterwards. An
 * unknown ID is CLOSED once retired, ARGUMENT when it never existed. */
void tuzRudpStreamConfigInit(daskostreamconfig *config);
daskoresult tuzRudpSessionStreamOpen(daskosession *session, const daskostreamconfig *config, uint32_t *id);
/* Byte streams: a prefix may be taken; BACKPRESSURE when nothing fits. */
daskoresult tuzRudpSessionStreamWrite(daskosession *session, uint32_t id, const void *data, size_t size,
                                      size_t *written);
/* OK, BACKPRESSURE (nothing contiguous), DONE at the clean end, CANCELLED
 * after a reset or stop; reading returns credit to the peer. */
daskoresult tuzRudpSessionStreamRead(daskosession *session, uint32_t id, void *output, size_t capacity,
                                     size_t *read);
daskoresult tuzRudpSessionStreamFinish(daskosession *session, uint32_t id);
/* Abandons the sending half; the RESET carries the highest offset sent. */
daskoresult tuzRudpSessionStreamReset(daskosession *session, uint32_t id, uint32_t reason);
/* Cancels local reception only. */
daskoresult tuzRudpSessionStreamStop(daskosession *session, uint32_t id, uint32_t reason);
/* Frees the slot of a retire-ready stream; BACKPRESSURE before that. */
daskoresult tuzRudpSessionStreamRetire(daskosession *session, uint32_t id);
daskoresult tuzRudpSessionStreamState(const daskosession *session, uint32_t id, daskostreamstate *state);
/* The next stream with pending event bits, round robin; DONE when none. */
daskoresult tuzRudpSessionStreamNextEvent(daskosession *session, daskostreamevent *event);

/* Message streams. After every successful read the owner polls so that the
 * next record is staged and credit returned. */
daskoresult tuzRudpSessionMessageWrite(daskosession *session, uint32_t id, const void *data, size_t size);
daskoresult tuzRudpSessionMessagePeek(const daskosession *session, uint32_t id, size_t *size);
daskoresult tuzRudpSessionMessageRead(daskosession *session, uint32_t id, void *output, size_t capacity,
                                      size_t *size);

/* Stream 1, the byte stream the handshake admitted. */
daskoresult tuzRudpSessionWrite(daskosession *session, const void *data, size_t size, size_t *written);
daskoresult tuzRudpSessionRead(daskosession *session, void *output, size_t capacity, size_t *read);
daskoresult tuzRudpSessionFinish(daskosession *session);
daskoresult tuzRudpSessionStop(daskosession *session, uint32_t reason);

/* Datagrams: PROTOCOL_MISMATCH without a configured pool, CLOSED once this
 * side requested shutdown. Writes above DatagramSendLimit are LIMIT. */
daskoresult tuzRudpSessionDatagramConfigure(daskosession *session, const daskodatagramchannel *channel);
daskoresult tuzRudpSessionDatagramChannelState(const daskosession *session, uint32_t id,
                                               daskodatagramchannelstate *state);
daskoresult tuzRudpSessionDatagramPeek(const daskosession *session, daskodatagraminfo *info);
daskoresult tuzRudpSessionDatagramRead(daskosession *session, void *output, size_t capacity, uint64_t nowUs,
                                       daskodatagraminfo *info);
daskoresult tuzRudpSessionDatagramWrite(daskosession *session, uint32_t channel, const void *data, size_t size,
                                        uint64_t nowUs, uint64_t deadlineUs, uint64_t *sequence);

/* Output */

#define DASKO_SESSION_POLL_BURST 8
#define DASKO_SESSION_MESSAGE_STAGE_BYTES 4096

/* Maintenance and output: loss detection, the probe timer, message staging
 * and at most DASKO_SESSION_POLL_BURST packets through the send callback.
 * OK with the next time to call (also when the callback refused output), or
 * the terminal reason. Time must never go backwards. */
daskoresult tuzRudpSessionPoll(daskosession *session, uint64_t nowUs, uint64_t *dueUs);

/* Input */

/* One received datagram from the address the handshake verified, for
 * sessions without path support: OK (admitted), DUPLICATE or TOO_OLD
 * (replays; at most a fresh ACK), AUTH_FAILED (noise), BACKPRESSURE
 * (authenticated but refused for now: nothing applied, never acknowledged),
 * MALFORMED (a protocol violation ends the session), CLOSED (the peer's
 * CLOSE, after its data), or the terminal reason. */
daskoresult tuzRudpSessionInput(daskosession *session, const void *packet, size_t size, uint64_t nowUs);
/* The same with the source address, once paths are enabled; packets from
 * other addresses are refused until path validation hears them. */
daskoresult tuzRudpSessionPathInput(daskosession *session, const daskoaddress *source, const void *packet,
                                    size_t size, uint64_t nowUs);

/* Paths */

/* The send callback once paths are enabled: the same contract as
 * daskosessionsendproc, with the address the packet goes to. */
typedef daskoresult (*daskopathsendproc)(const void *packet, size_t size, const daskoaddress *destination,
                                         void *context);

/* Before any packet was received or sent: the handshake-proven address
 * becomes the active path and all later output goes through `send` with an
 * explicit destination; input then comes through PathInput. */
daskoresult tuzRudpSessionEnablePaths(daskosession *session, const daskoaddress *address, daskopathsendproc send);
/* Starts validating an address that trusted discovery found: DUPLICATE for
 * the active address or the current candidate, BACKPRESSURE while another
 * is validated or after a failure (3 s), CLOSED once this side requested
 * shutdown, IO_ERROR without randomness. No frame from the peer ever picks
 * an address. */
daskoresult tuzRudpSessionProbePath(daskosession *session, const daskoaddress *candidate, uint64_t nowUs);

/* Shutdown */

#define DASKO_SHUTDOWN_TIMEOUT_MIN_MS 1000
#define DASKO_SHUTDOWN_TIMEOUT_MAX_MS 600000

/* Starts the two-sided drain: every live stream gets its FIN, queued
 * datagrams are cancelled, and the drain deadline starts at the next clocked
 * call. DUPLICATE when repeated with the same time-out, ARGUMENT with
 * another. The session ends CLOSED with Shutdown.Succeeded after the
 * linger, or TIMEOUT at the deadline. */
daskoresult tuzRudpSessionShutdown(daskosession *session, uint32_t timeoutMs);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_SESSION */

#endif
