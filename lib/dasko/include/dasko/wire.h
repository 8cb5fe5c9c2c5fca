/* Reliable UDP on the wire: the result codes of every dasko function, the
 * fixed 48-byte packet header ("DASKO001"), the frames carried inside
 * protected packets and the 32-byte transport-parameter block. Wire integers
 * are big-endian and written byte by byte; no record is ever copied onto the
 * wire. The codecs check structure only: they never authenticate, allocate,
 * log or set the thread's error. On failure outputs and cursors are left
 * unchanged, except that an encoder's written count is zeroed on entry.
 * Decoded views borrow the input. */
#ifndef DASKO_WIRE_H
#define DASKO_WIRE_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_WIRE
#define DASKO_FEATURE_RUDP_WIRE 1
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_WIRE

TUZ_BEGIN_DECLS

typedef enum daskoresult {
    DASKO_OK = 0,
    DASKO_DONE = 1,              /* nothing more to do */
    DASKO_ARGUMENT = 2,          /* invalid argument or call order */
    DASKO_TRUNCATED = 3,         /* input ends before a declared length */
    DASKO_PROTOCOL_MISMATCH = 4, /* wrong magic or unsupported message */
    DASKO_MALFORMED = 5,         /* structural rule broken */
    DASKO_LIMIT = 6,             /* size or count limit, or output capacity */
    DASKO_DUPLICATE = 7,         /* already seen */
    DASKO_TOO_OLD = 8,           /* below the retained history */
    DASKO_AUTH_FAILED = 9,       /* unauthenticated or unmatched input */
    DASKO_BACKPRESSURE = 10,     /* temporarily not possible; retry later */
    DASKO_CANCELLED = 11,
    DASKO_TIMEOUT = 12,          /* deadline reached, or not yet due */
    DASKO_CLOSED = 13,
    DASKO_NO_MEMORY = 14,
    DASKO_IO_ERROR = 15          /* I/O, random source or cryptographic primitive */
} daskoresult;

#define DASKO_HEADER_SIZE 48
#define DASKO_TAG_SIZE 16
#define DASKO_PACKET_MAX 1200
#define DASKO_PAYLOAD_MAX 1152
#define DASKO_FRAME_HEADER_SIZE 4
#define DASKO_FRAME_BODY_MAX 1132      /* 1200 - 48 - 16 - 4 */
#define DASKO_FRAME_AREA_MAX 1136      /* 1152 - 16: a decrypted payload */
#define DASKO_STREAM_CHUNK_MAX 1120    /* stream data in one STREAM frame */
#define DASKO_ACK_RANGES_MAX 32
#define DASKO_FRAMES_MAX 64
#define DASKO_MESSAGE_SIZE_MAX 1048576
#define DASKO_CONNECTION_ID_SIZE 16
#define DASKO_PARAMETERS_SIZE 32

/* An endpoint address for the API; never put on the wire as a record. */
typedef struct daskoaddress {
    uint8_t Family;    /* 4 or 6 */
    uint16_t Port;     /* host order */
    uint32_t Zone;     /* IPv6 scope, host order; 0 for IPv4 */
    uint8_t Address[16]; /* IPv4: four bytes, then twelve zero bytes */
} daskoaddress;

typedef enum daskopackettype {
    DASKO_PACKET_HELLO = 1,     /* HELLO, RETRY, HANDSHAKE: unprotected, epoch 0 */
    DASKO_PACKET_RETRY = 2,
    DASKO_PACKET_HANDSHAKE = 3,
    DASKO_PACKET_DATA = 4,      /* protected */
    DASKO_PACKET_PATH = 5       /* protected path-only control, 84..128 bytes */
} daskopackettype;

typedef struct daskowireheader {
    daskopackettype Type;
    uint16_t PayloadSize; /* bytes after the header, tag included */
    uint32_t KeyEpoch;
    uint8_t ConnectionId[DASKO_CONNECTION_ID_SIZE];
    uint64_t PacketNumber;
} daskowireheader;

typedef struct daskowirepacket {
    daskowireheader Header;
    const uint8_t *Payload; /* borrows the decoded datagram */
} daskowirepacket;

typedef enum daskoframetype {
    DASKO_FRAME_PADDING = 0,
    DASKO_FRAME_PING = 1,
    DASKO_FRAME_ACK = 2,
    DASKO_FRAME_STREAM = 3,
    DASKO_FRAME_RESET = 4,
    DASKO_FRAME_MAX_DATA = 5,
    DASKO_FRAME_MAX_STREAM_DATA = 6,
    DASKO_FRAME_MAX_STREAMS = 7,
    DASKO_FRAME_DATAGRAM = 8,
    DASKO_FRAME_CLOSE = 9,
    DASKO_FRAME_PATH_CHALLENGE = 10,
    DASKO_FRAME_PATH_RESPONSE = 11,
    DASKO_FRAME_KEY_CONFIRM = 12,
    DASKO_FRAME_OPEN = 13,
    DASKO_FRAME_STOP_SENDING = 14,
    DASKO_FRAME_SHUTDOWN = 15,
    DASKO_FRAME_DRAINED = 16
} daskoframetype;

#define DASKO_STREAM_FIN 1         /* flag of STREAM */
#define DASKO_DATAGRAM_SEQUENCED 1 /* flag of DATAGRAM */

typedef struct daskowireframe {
    daskoframetype Type;
    uint8_t Flags;
    uint16_t Size;       /* body bytes */
    const uint8_t *Data; /* the body, borrowing the input */
} daskowireframe;

typedef struct daskoparameters {
    uint64_t ConnectionCredit; /* 0..64 MiB, default 1 MiB */
    uint32_t StreamCredit;     /* 0..1 MiB, default 65536 */
    uint32_t MaxStreams;       /* 1..1024, default 16 */
    uint32_t IdleTimeoutMs;    /* 1000..3600000, default 30000 */
    uint32_t MaxAckDelayUs;    /* 0..25000, default 25000 */
    uint32_t DatagramSize;     /* 512..1200, default 1200 */
    uint32_t MaxMessageSize;   /* 0..1 MiB; 0 disables message streams */
} daskoparameters;

/* Parses one whole datagram, which must be exactly one packet. */
daskoresult tuzRudpPacketDecode(const void *data, size_t size, daskowirepacket *packet);
/* Writes the header and the payload (moved to offset 48 first, so it may
 * already sit in output); written = 48 + payloadSize. */
daskoresult tuzRudpPacketEncode(void *output, size_t capacity, size_t *written, const daskowireheader *header,
                                const void *payload, size_t payloadSize);

/* Reads the frame at *offset and advances it; DONE when *offset == size. */
daskoresult tuzRudpFrameNext(const void *data, size_t size, size_t *offset, daskowireframe *frame);
/* Writes one validated frame; written = 4 + size. */
daskoresult tuzRudpFrameAppend(void *output, size_t capacity, size_t *written, daskoframetype type, uint8_t flags,
                               const void *data, size_t size);
/* Validates a whole decrypted payload: 1..64 frames, each by its rules. */
daskoresult tuzRudpFramesValidate(const void *data, size_t size, size_t *count);

/* The defaults of the table above. */
void tuzRudpParametersDefault(daskoparameters *parameters);
/* Writes the 32-byte block; ARGUMENT for a record out of bounds. */
daskoresult tuzRudpParametersEncode(const daskoparameters *parameters, void *output, size_t capacity);
/* Reads exactly 32 bytes; the record is written only on success. */
daskoresult tuzRudpParametersDecode(const void *data, size_t size, daskoparameters *parameters);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_WIRE */

#endif
