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

/* 1005, 1006 and 1015 only describe what a local endpoint observed and are
 * never written into a Close frame. */
typedef enum xwsclosecode {
    XWS_CLOSE_NORMAL = 1000,
    XWS_CLOSE_GOING_AWAY = 1001,
    XWS_CLOSE_PROTOCOL = 1002,
    XWS_CLOSE_UNSUPPORTED = 1003,
    XWS_CLOSE_NO_STATUS = 1005,
    XWS_CLOSE_ABNORMAL = 1006,
    XWS_CLOSE_INVALID_DATA = 1007,
    XWS_CLOSE_POLICY = 1008,
    XWS_CLOSE_TOO_BIG = 1009,
    XWS_CLOSE_EXTENSION_REQUIRED = 1010,
    XWS_CLOSE_INTERNAL = 1011,
    XWS_CLOSE_RESTART = 1012,
    XWS_CLOSE_TRY_AGAIN = 1013,
    XWS_CLOSE_BAD_GATEWAY = 1014,
    XWS_CLOSE_TLS = 1015
} xwsclosecode;

typedef enum xwscloseerror {
    XWS_CLOSE_ERROR_ARGUMENT = 1,
    XWS_CLOSE_ERROR_SIZE = 2,
    XWS_CLOSE_ERROR_CODE = 3,
    XWS_CLOSE_ERROR_UTF8 = 4,
    XWS_CLOSE_ERROR_OUTPUT = 5
} xwscloseerror;

#define XWS_CLOSE_PAYLOAD_MAX 125
#define XWS_CLOSE_REASON_MAX 123

/* Code 0: the payload was empty. Reason borrows the payload after the code. */
typedef struct xwsclose {
    uint16 Code;
    xstrview Reason;
} xwsclose;

/* 1000 to 1003, 1007 to 1014 and 3000 to 4999. Sets no error. */
bool tuzWsCloseCodeValid(uint32 iCode);
/* A whole payload: empty, or a valid code and a UTF-8 reason. */
bool tuzWsCloseParse(xbytesview Payload, xwsclose *pClose);
/* Code 0 with an empty reason writes the empty payload. pSize is required;
 * a NULL output with capacity 0 asks for the length; the output may overlap
 * the reason. */
bool tuzWsCloseWrite(uint32 iCode, xstrview Reason, void *pOutput, size_t iCapacity, size_t *pSize);

/* ---- Messages ----------------------------------------------------------- */

/* The reader sets the first four; the stream sets COMPRESSED on messages it
 * inflates. */
typedef enum xwsmessageflag {
    XWS_MESSAGE_BEGIN = 0x01,
    XWS_MESSAGE_END = 0x02,
    XWS_MESSAGE_CONTROL = 0x04,
    XWS_MESSAGE_EXTENDED = 0x08,
    XWS_MESSAGE_COMPRESSED = 0x10
} xwsmessageflag;

typedef enum xwsmessageerror {
    XWS_MESSAGE_ERROR_ARGUMENT = 1,
    XWS_MESSAGE_ERROR_CONFIG = 2,
    XWS_MESSAGE_ERROR_STATE = 3,
    XWS_MESSAGE_ERROR_OPCODE = 4,
    XWS_MESSAGE_ERROR_FRAGMENT = 5,
    XWS_MESSAGE_ERROR_RSV = 6,
    XWS_MESSAGE_ERROR_PAYLOAD = 7,
    XWS_MESSAGE_ERROR_SIZE = 8,
    XWS_MESSAGE_ERROR_UTF8 = 9,
    XWS_MESSAGE_ERROR_CLOSE = 10
} xwsmessageerror;

#define XWS_MESSAGE_SIZE_SAFE_DEFAULT ((size_t)16777216)

/* MaxSize: largest semantic message (after extension decoding; 0 allows
 * only empty messages). The RSV maps name the XWS_FRAME_RSV* bits an
 * extension may set on the first frame of a data message, on its
 * continuation frames and on control frames. */
typedef struct xwsmessageconfig {
    size_t MaxSize;
    uint16 FirstRsv;
    uint16 ContinuationRsv;
    uint16 ControlRsv;
    bool ValidateText;
} xwsmessageconfig;

/* Published when a frame begins; borrows nothing. Opcode is the message's
 * (also on continuation frames; the frame's own for control frames), Offset
 * the semantic bytes of the message before this frame (0 for control). */
typedef struct xwsmessageinfo {
    uint32 Flags; /* xwsmessageflag bits */
    uint16 Rsv;
    uint8 Opcode;
    uint8 FrameOpcode;
    uint64 PayloadSize;
    size_t Offset;
} xwsmessageinfo;

/* CloseCode: the status the caller should send in its Close (0: none).
 * Success stores code 0, close code 0, offset TUZ_NPOS. */
typedef struct xwsmessageerrorinfo {
    xwsmessageerror Code;
    uint16 CloseCode;
    size_t Offset;
} xwsmessageerrorinfo;

/* Held by value in the connection; edited only through the calls below. */
typedef struct xwsmessagestate {
    xwsmessageconfig Config;
    xutf8state Utf8;      /* the current text message */
    xutf8state CloseUtf8; /* the current Close reason */
    size_t Size;          /* semantic bytes of the current message */
    size_t FrameSize;     /* semantic bytes of the current frame */
    uint64 FramePayloadSize;
    uint32 MessageRsv;
    uint32 FrameRsv;
    uint8 Opcode; /* of the open data message, 0 when none */
    uint8 FrameOpcode;
    uint8 CloseHead[2];
    uint8 CloseHeadSize;
    bool Fragmented;
    bool FrameActive;
    bool FrameFinal;
    bool Initialized;
    bool Failed;
    bool Closed;
} xwsmessagestate;

/* MaxSize unlimited: a layer that assembles whole messages must set its own
 * limit. */
void tuzWsMessageConfigInit(xwsmessageconfig *pConfig);
/* MaxSize XWS_MESSAGE_SIZE_SAFE_DEFAULT, for untrusted peers. */
void tuzWsMessageConfigInitSafe(xwsmessageconfig *pConfig);
/* pConfig NULL: the defaults. The state is unchanged on failure. */
bool tuzWsMessageInit(xwsmessagestate *pState, const xwsmessageconfig *pConfig);
/* Keeps the configuration and starts over, for a new connection. */
bool tuzWsMessageReset(xwsmessagestate *pState);
/* Per frame: FrameBegin with a head the frame codec accepted, any number of
 * Payload calls with its semantic bytes, FrameEnd. Control frames may come
 * between the frames of a fragmented message. A failure commits nothing but
 * the failed mark and tells in pError the Close code to send. */
bool tuzWsMessageFrameBegin(xwsmessagestate *pState, const xwsframe *pFrame, xwsmessageinfo *pInfo,
                            xwsmessageerrorinfo *pError);
bool tuzWsMessagePayload(xwsmessagestate *pState, xbytesview Payload, xwsmessageerrorinfo *pError);
bool tuzWsMessageFrameEnd(xwsmessagestate *pState, xwsmessageerrorinfo *pError);

/* ---- Compression -------------------------------------------------------- */

/* ---- Negotiation -------------------------------------------------------- */

/* ---- Stream configuration ----------------------------------------------- */

/* ---- Opening handshake -------------------------------------------------- */

TUZ_END_DECLS

#endif /* TUZ_FEATURE_WEBSOCKET */

#endif
