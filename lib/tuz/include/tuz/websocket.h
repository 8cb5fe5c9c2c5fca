/* WebSocket below the connection (RFC 6455, RFC 7692), sans-I/O: frame heads
 * and masking, Close payloads, the receive-side message reader, the
 * permessage-deflate transforms, the negotiation headers, the stream
 * configuration and the opening handshake over parsed HTTP/1 heads.
 * Nothing performs I/O and only the two compression transforms allocate.
 * Records may sit in unaligned storage. Failures make one error current in
 * the domain of the section ("tuz.websocket.frame", ".close", ".message",
 * ".deflate", ".handshake") with the section's code and an operation tag;
 * outputs are left untouched on failure unless a function says otherwise. */
#ifndef TUZ_WEBSOCKET_H
#define TUZ_WEBSOCKET_H

#include <tuz/core.h>
#include <tuz/charset.h>
#include <tuz/compress.h>
#include <tuz/http.h>
#include <tuz/http1.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_WEBSOCKET
#define TUZ_FEATURE_WEBSOCKET 1
#endif
#else
#if defined(TUZ_FEATURE_WEBSOCKET) && (!defined(TUZ_FEATURE_UNICODE) || !defined(TUZ_FEATURE_COMPRESS) || \
                                       !defined(TUZ_FEATURE_HTTP) || !defined(TUZ_FEATURE_HTTP1))
#error "TUZ_FEATURE_WEBSOCKET requires unicode, compress, http and http1"
#endif
#endif

#ifdef TUZ_FEATURE_WEBSOCKET

TUZ_BEGIN_DECLS

/* Decides masking, which permessage-deflate parameters apply to each
 * direction, and a stream's defaults. */
typedef enum xwsrole {
    XWS_ROLE_CLIENT = 0,
    XWS_ROLE_SERVER = 1
} xwsrole;

/* ---- Frames ------------------------------------------------------------- */

/* Opcodes with bit 3 set (8 to 15) are control opcodes. */
typedef enum xwsopcode {
    XWS_OPCODE_CONTINUATION = 0x0,
    XWS_OPCODE_TEXT = 0x1,
    XWS_OPCODE_BINARY = 0x2,
    XWS_OPCODE_CLOSE = 0x8,
    XWS_OPCODE_PING = 0x9,
    XWS_OPCODE_PONG = 0xA
} xwsopcode;

/* Logical bits, independent of the wire layout. */
typedef enum xwsframeflag {
    XWS_FRAME_FIN = 0x01,
    XWS_FRAME_MASKED = 0x02,
    XWS_FRAME_RSV1 = 0x04,
    XWS_FRAME_RSV2 = 0x08,
    XWS_FRAME_RSV3 = 0x10
} xwsframeflag;

typedef enum xwsmaskpolicy {
    XWS_MASK_ANY = 0,       /* tools and intermediaries */
    XWS_MASK_REQUIRED = 1,  /* a server reading client frames, a client writing */
    XWS_MASK_FORBIDDEN = 2
} xwsmaskpolicy;

typedef enum xwsframestatus {
    XWS_FRAME_ERROR = -1,
    XWS_FRAME_MORE = 0, /* the head is not complete yet */
    XWS_FRAME_READY = 1 /* the head is complete; the payload need not have arrived */
} xwsframestatus;

typedef enum xwsframeerror {
    XWS_FRAME_ERROR_ARGUMENT = 1,
    XWS_FRAME_ERROR_CONFIG = 2,
    XWS_FRAME_ERROR_RSV = 3,
    XWS_FRAME_ERROR_OPCODE = 4,
    XWS_FRAME_ERROR_MASK = 5,
    XWS_FRAME_ERROR_LENGTH = 6,
    XWS_FRAME_ERROR_CONTROL = 7,
    XWS_FRAME_ERROR_CLOSE = 8,
    XWS_FRAME_ERROR_OUTPUT = 9
} xwsframeerror;

#define XWS_OPCODES_STANDARD 0x0707u /* bit n allows opcode n: 0, 1, 2, 8, 9, 10 */
#define XWS_FRAME_HEAD_MAX 14
#define XWS_MASK_SIZE 4
#define XWS_FRAME_PAYLOAD_MAX 0x7FFFFFFFFFFFFFFFull

/* Holds no resources. Valid when MaxPayload <= XWS_FRAME_PAYLOAD_MAX,
 * AllowedOpcodes != 0, AllowedRsv within the RSV bits and Mask a policy. An
 * enabled opcode of 11 to 15 counts as a control opcode. */
typedef struct xwsframeconfig {
    uint64 MaxPayload;
    uint16 AllowedOpcodes; /* bit n allows opcode n */
    uint16 AllowedRsv;     /* XWS_FRAME_RSV* bits */
    xwsmaskpolicy Mask;
} xwsframeconfig;

/* One head; borrows nothing and does not hold the payload. */
typedef struct xwsframe {
    uint32 Flags; /* xwsframeflag bits */
    uint8 Opcode;
    uint8 Mask[4];    /* zero when the frame is not masked */
    uint64 PayloadSize;
    size_t HeadSize;  /* set by parsing, ignored by writing */
} xwsframe;

/* Offset counts from the first byte of the head. */
typedef struct xwsframeerrorinfo {
    xwsframeerror Code;
    size_t Offset;
} xwsframeerrorinfo;

void tuzWsFrameConfigInit(xwsframeconfig *pConfig);
/* Clears to an empty continuation frame (all fields zero). */
void tuzWsFrameInit(xwsframe *pFrame);
/* Parses at most one head from the start of Input (which may already hold
 * payload and further frames). A head that breaks a rule is refused as soon
 * as its length field is complete; MORE sets no error: call again with more
 * bytes from the same start. pConfig NULL: the defaults; pError optional. */
xwsframestatus tuzWsFrameParse(xbytesview Input, xwsframe *pFrame, const xwsframeconfig *pConfig,
                               xwsframeerrorinfo *pError);
/* Writes the head in the shortest form. pSize is required; a NULL output
 * with capacity 0 asks for the length; a short capacity stores the length
 * and writes nothing. */
bool tuzWsFrameWrite(const xwsframe *pFrame, const xwsframeconfig *pConfig, void *pOutput, size_t iCapacity,
                     size_t *pSize);
/* XORs byte i with key byte (iOffset + i) mod 4, iOffset being the data's
 * position in the payload, so consecutive pieces mask as one. Masks and
 * unmasks; the key may lie inside the data. */
bool tuzWsMask(void *pData, size_t iSize, const uint8 *pMask, uint64 iOffset);

/* ---- Close payloads ----------------------------------------------------- */

/* ---- Messages ----------------------------------------------------------- */

/* ---- Compression -------------------------------------------------------- */

/* ---- Negotiation -------------------------------------------------------- */

/* ---- Stream configuration ----------------------------------------------- */

/* ---- Opening handshake -------------------------------------------------- */

TUZ_END_DECLS

#endif /* TUZ_FEATURE_WEBSOCKET */

#endif
