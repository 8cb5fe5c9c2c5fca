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

/* permessage-deflate (RFC 7692) for one connection: the deflater turns an
 * outgoing message into wire payload, the inflater an incoming compressed
 * payload back into the message. Each takes input in pieces and hands its
 * output to a callback as it is produced; neither holds a message (the
 * deflater keeps back the last 4 bytes it made). The DEFLATE objects are
 * made when a compressed message first needs them. Objects are used on one
 * thread; the callback may not call into its own object (only Size).
 * Domain "tuz.websocket.deflate", shared with the negotiation below. */

typedef enum xwsdeflateerror {
    XWS_DEFLATE_ERROR_ARGUMENT = 1,
    XWS_DEFLATE_ERROR_EXTENSION = 2,
    XWS_DEFLATE_ERROR_PARAMETER = 3,
    XWS_DEFLATE_ERROR_DUPLICATE = 4,
    XWS_DEFLATE_ERROR_WINDOW = 5,
    XWS_DEFLATE_ERROR_RESPONSE = 6,
    XWS_DEFLATE_ERROR_OUTPUT = 7,
    XWS_DEFLATE_ERROR_CONFIG = 8,
    XWS_DEFLATE_ERROR_STATE = 9,
    XWS_DEFLATE_ERROR_DATA = 10,
    XWS_DEFLATE_ERROR_LIMIT = 11,
    XWS_DEFLATE_ERROR_CODEC = 12
} xwsdeflateerror;

#define XWS_DEFLATE_WINDOW_MIN 8
#define XWS_DEFLATE_WINDOW_MAX 15
#define XWS_INFLATE_OUTPUT_DEFAULT 67108864ull

/* The negotiated parameters of one direction; owns nothing. */
typedef struct xwsdeflatedirection {
    uint8 WindowBits;
    bool NoContextTakeover;
} xwsdeflatedirection;

/* Data is valid only during the call; false stops the transform (with the
 * callback's own error when it set one). */
typedef bool (*xwsoutputproc)(xbytesview Data, ptr pData);

/* OutputLimit: decoded bytes per message. Retain keeps the reset DEFLATE
 * object between messages without context takeover instead of freeing it. */
typedef struct xwsinflaterconfig {
    uint64 OutputLimit;
    uint8 WindowBits;
    bool NoContextTakeover;
    bool Retain;
} xwsinflaterconfig;

/* OutputLimit: wire bytes per message, the tails of Flush included and the
 * dropped final tail not. Level 0 to 10, Strategy 0 to 4. */
typedef struct xwsdeflaterconfig {
    uint64 OutputLimit;
    int32 Level;
    xdeflatestrategy Strategy;
    uint8 WindowBits;
    bool NoContextTakeover;
    bool Retain;
} xwsdeflaterconfig;

typedef struct xwsinflater xwsinflater;
typedef struct xwsdeflater xwsdeflater;

/* Limit XWS_INFLATE_OUTPUT_DEFAULT, window 15, context takeover. */
void tuzWsInflaterConfigInit(xwsinflaterconfig *pConfig);
/* Unlimited output, level 6, default strategy, window 15, context takeover. */
void tuzWsDeflaterConfigInit(xwsdeflaterconfig *pConfig);
/* Copies the window and context takeover of a negotiated direction into a
 * valid configuration; nothing changes on failure. */
bool tuzWsInflaterConfigApply(xwsinflaterconfig *pConfig, const xwsdeflatedirection *pDirection);
bool tuzWsDeflaterConfigApply(xwsdeflaterconfig *pConfig, const xwsdeflatedirection *pDirection);

/* NULL config: the defaults. */
xwsinflater *tuzWsInflaterCreate(const xwsinflaterconfig *pConfig);
/* For a new connection: not while a message is open (unless the object
 * failed) nor from the callback. Keeps the DEFLATE object's memory. */
bool tuzWsInflaterReset(xwsinflater *pInflater, const xwsinflaterconfig *pConfig);
/* Opens a message; bCompressed false passes it through unchanged. */
bool tuzWsInflaterBegin(xwsinflater *pInflater, bool bCompressed);
bool tuzWsInflaterWrite(xwsinflater *pInflater, xbytesview Input, xwsoutputproc pOutput, ptr pData);
/* Feeds the 00 00 FF FF tail and closes the message. A payload that ends
 * its DEFLATE stream with a final block is taken; the next message then
 * starts a new stream (what follows the final block is ignored). */
bool tuzWsInflaterEnd(xwsinflater *pInflater, xwsoutputproc pOutput, ptr pData);
/* Bytes delivered for the current or last message; 0 for no object. */
uint64 tuzWsInflaterSize(const xwsinflater *pInflater);
void tuzWsInflaterDestroy(xwsinflater *pInflater);

xwsdeflater *tuzWsDeflaterCreate(const xwsdeflaterconfig *pConfig);
bool tuzWsDeflaterReset(xwsdeflater *pDeflater, const xwsdeflaterconfig *pConfig);
/* The caller sets RSV1 on the first frame of a compressed message. */
bool tuzWsDeflaterBegin(xwsdeflater *pDeflater, bool bCompressed);
bool tuzWsDeflaterWrite(xwsdeflater *pDeflater, xbytesview Input, xwsoutputproc pOutput, ptr pData);
/* A sync boundary: everything so far is delivered, ending 00 00 FF FF, so the
 * message can continue in another frame. */
bool tuzWsDeflaterFlush(xwsdeflater *pDeflater, xwsoutputproc pOutput, ptr pData);
/* Delivers the rest without the 00 00 FF FF tail; an empty message is 0x00. */
bool tuzWsDeflaterEnd(xwsdeflater *pDeflater, xwsoutputproc pOutput, ptr pData);
/* Drops the open (or last, unsent) message and the compression history. */
bool tuzWsDeflaterAbort(xwsdeflater *pDeflater);
/* The most wire bytes one Write of iSize bytes and a Flush or End make:
 * n + ceil(n/8) + ceil(n/64) + 64. */
bool tuzWsDeflaterBound(size_t iSize, size_t *pBound);
uint64 tuzWsDeflaterSize(const xwsdeflater *pDeflater);
void tuzWsDeflaterDestroy(xwsdeflater *pDeflater);

/* ---- Negotiation -------------------------------------------------------- */

/* The Sec-WebSocket-Extensions list, the permessage-deflate parameters and
 * the Sec-WebSocket-Protocol list, over caller text with no allocation.
 * Iterators start at offset 0 and leave offset and item untouched on ERROR.
 * The extension and subprotocol lists report in "tuz.websocket.handshake",
 * permessage-deflate in "tuz.websocket.deflate". */

typedef enum xwshandshakeerror {
    XWS_HANDSHAKE_ERROR_ARGUMENT = 1,
    XWS_HANDSHAKE_ERROR_KEY = 2,
    XWS_HANDSHAKE_ERROR_ACCEPT = 3,
    XWS_HANDSHAKE_ERROR_PROTOCOL = 4,
    XWS_HANDSHAKE_ERROR_EXTENSION = 5,
    XWS_HANDSHAKE_ERROR_METHOD = 6,
    XWS_HANDSHAKE_ERROR_VERSION = 7,
    XWS_HANDSHAKE_ERROR_HOST = 8,
    XWS_HANDSHAKE_ERROR_UPGRADE = 9,
    XWS_HANDSHAKE_ERROR_CONNECTION = 10,
    XWS_HANDSHAKE_ERROR_BODY = 11,
    XWS_HANDSHAKE_ERROR_STATUS = 12,
    XWS_HANDSHAKE_ERROR_FIELD = 13,
    XWS_HANDSHAKE_ERROR_OUTPUT = 14,
    XWS_HANDSHAKE_ERROR_RANDOM = 15
} xwshandshakeerror;

/* One list item, borrowing the field value; Parameters starts after the
 * first ';' behind the name and is empty without one. */
typedef struct xwsextension {
    xstrview Name;
    xstrview Parameters;
} xwsextension;

#define XWS_DEFLATE_NAME "permessage-deflate"
#define XWS_DEFLATE_MAX_SIZE 128 /* the longest item the writers make */

typedef enum xwsdeflateflag {
    XWS_DEFLATE_SERVER_NO_CONTEXT = 0x01,
    XWS_DEFLATE_CLIENT_NO_CONTEXT = 0x02,
    XWS_DEFLATE_SERVER_MAX_WINDOW = 0x04,
    XWS_DEFLATE_CLIENT_MAX_WINDOW = 0x08,
    XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY = 0x10 /* an offer's client_max_window_bits without a value */
} xwsdeflateflag;

/* An offer or a response. Flags say which parameters are present; a window
 * is 15 when its parameter is absent or has no value. */
typedef struct xwsdeflate {
    uint32 Flags;
    uint8 ServerMaxWindowBits;
    uint8 ClientMaxWindowBits;
} xwsdeflate;

/* Empty members are skipped; a value of blanks and commas only is refused. */
rimonext tuzWsExtensionNext(xstrview Extensions, size_t *pOffset, xwsextension *pExtension);
/* An empty view (no field) counts 0. */
bool tuzWsExtensionCount(xstrview Extensions, size_t *pCount);
rimonext tuzWsExtensionParamNext(const xwsextension *pExtension, size_t *pOffset, rimoparam *pParam);
/* Parameters: serialised parameter text without the leading ';'. A NULL
 * output with capacity 0 asks for the size. */
bool tuzWsExtensionWrite(xstrview Name, xstrview Parameters, void *pOutput, size_t iCapacity,
                         size_t *pSize);

/* No parameters, both windows 15. */
void tuzWsDeflateInit(xwsdeflate *pConfig);
/* Sets no error. */
bool tuzWsDeflateIs(const xwsextension *pExtension);
bool tuzWsDeflateOfferParse(const xwsextension *pExtension, xwsdeflate *pOffer);
bool tuzWsDeflateResponseParse(const xwsextension *pExtension, xwsdeflate *pResponse);
/* The smallest response complying with the offer; the two may be one record. */
bool tuzWsDeflateAccept(const xwsdeflate *pOffer, xwsdeflate *pResponse);
bool tuzWsDeflateResponseCheck(const xwsdeflate *pOffer, const xwsdeflate *pResponse);
/* Canonical item text without NUL; a NULL output with capacity 0 asks for
 * the size. */
bool tuzWsDeflateOfferWrite(const xwsdeflate *pOffer, void *pOutput, size_t iCapacity, size_t *pSize);
bool tuzWsDeflateResponseWrite(const xwsdeflate *pResponse, void *pOutput, size_t iCapacity,
                               size_t *pSize);
/* The parameters of the local sending (bSend) or receiving direction. */
bool tuzWsDeflateDirection(const xwsdeflate *pResponse, xwsrole iRole, bool bSend,
                           xwsdeflatedirection *pDirection);

/* Tokens separated by single commas with optional blanks; an empty text is
 * an empty list. END gives an empty view. */
rimonext tuzWsProtocolNext(xstrview Protocols, size_t *pOffset, xstrview *pProtocol);
/* The list rule with every token unique. Set no error. */
bool tuzWsProtocolsValid(xstrview Protocols);
bool tuzWsProtocolListValid(xstrview Protocols);
/* Case-sensitive; false for an invalid list or a protocol that is no token. */
bool tuzWsProtocolsHas(xstrview Protocols, xstrview Protocol);
/* The first client protocol the server lists; none: success, empty view. */
bool tuzWsProtocolSelect(xstrview Client, xstrview Server, xstrview *pSelected);

/* ---- Stream configuration ----------------------------------------------- */

/* The settings of a WebSocket stream, filled by the opening handshake.
 * Domain "tuz.websocket.stream". */

typedef enum xwsstreamerror {
    XWS_STREAM_ERROR_ARGUMENT = 1,
    XWS_STREAM_ERROR_CONFIG = 2,
    XWS_STREAM_ERROR_MEMORY = 3,
    XWS_STREAM_ERROR_STATE = 4,
    XWS_STREAM_ERROR_FRAME = 5,
    XWS_STREAM_ERROR_MESSAGE = 6,
    XWS_STREAM_ERROR_RANDOM = 7,
    XWS_STREAM_ERROR_SEND = 8,
    XWS_STREAM_ERROR_LIMIT = 9,
    XWS_STREAM_ERROR_TRANSPORT = 10,
    XWS_STREAM_ERROR_TIMEOUT = 11
} xwsstreamerror;

#define XWS_STREAM_MESSAGE_LIMIT_DEFAULT 1048576
#define XWS_STREAM_FRAME_LIMIT_DEFAULT 1048576
#define XWS_STREAM_SEND_LIMIT_DEFAULT 1048576
#define XWS_STREAM_CONTROL_RESERVE_DEFAULT 512
#define XWS_STREAM_CLOSE_TIMEOUT_DEFAULT 5000 /* milliseconds */

/* Copied whole when a stream is made. ControlReserve is the part of
 * SendLimit kept for Ping, Pong and Close (at least three largest control
 * frames: 393 bytes for a client, 381 for a server); CloseTimeout 0 means
 * no timer. With DeflateEnabled, Deflate is the negotiated response and
 * the stream applies its directions to Inflater and Deflater. */
typedef struct xwsstreamconfig {
    xwsrole Role;
    xstrview Protocol;
    size_t MessageLimit;
    uint64 FrameLimit;
    size_t SendLimit;
    size_t ControlReserve;
    int64 CloseTimeout;
    bool AutoPong;
    xwsdeflate Deflate;
    xwsinflaterconfig Inflater;
    xwsdeflaterconfig Deflater;
    bool DeflateEnabled;
} xwsstreamconfig;

/* Server role, 1 MiB limits, reserve 512, close time-out 5000 ms, automatic
 * Pong, no deflate. */
void tuzWsStreamConfigInit(xwsstreamconfig *pConfig);
/* Sets no error. */
bool tuzWsStreamConfigValid(const xwsstreamconfig *pConfig);

/* ---- Opening handshake -------------------------------------------------- */

/* RFC 6455 section 4 over parsed HTTP/1 heads, without I/O: key and accept
 * values, the server's check of an upgrade request (which also settles the
 * answer), the client's check of the 101 response, the standard fields of
 * both messages and the stream configuration of a negotiated upgrade.
 * Domain "tuz.websocket.handshake" with the xwshandshakeerror codes. */

#define XWS_VERSION 13
#define XWS_KEY_BYTES 16
#define XWS_KEY_SIZE 24
#define XWS_KEY_CAPACITY 25
#define XWS_ACCEPT_SIZE 28
#define XWS_ACCEPT_CAPACITY 29
#define XWS_UPGRADE_REQUEST_FIELDS_MAX 7
#define XWS_UPGRADE_RESPONSE_FIELDS_MAX 5

/* The server's compression policy: gets the offer and the response
 * tuzWsDeflateAccept made, and may change the response. True accepts it;
 * false without an error declines compression; false with an error fails
 * the negotiation. */
typedef bool (*xwsupgradeacceptproc)(const xwsdeflate *pOffer, xwsdeflate *pResponse, ptr pData);

typedef struct xwsupgradeserverconfig {
    xstrview Protocols; /* the subprotocols the server supports */
    xwsupgradeacceptproc AcceptDeflate;
    ptr DeflateData;
    bool EnableDeflate;
    bool RequireDeflate;
} xwsupgradeserverconfig;

typedef struct xwsupgradeclientconfig {
    xstrview Protocols; /* what the client offered */
    xwsdeflate Deflate; /* the offer it sent */
    bool EnableDeflate;
    bool RequireDeflate;
} xwsupgradeclientconfig;

/* The negotiated facts of one handshake. Protocol borrows the checked
 * head; Extensions is the canonical Sec-WebSocket-Extensions answer. */
typedef struct xwsupgrade {
    char Accept[XWS_ACCEPT_CAPACITY];
    xstrview Protocol;
    xwsdeflate Deflate;
    char Extensions[XWS_DEFLATE_MAX_SIZE + 1];
    size_t ExtensionSize;
    bool DeflateEnabled;
} xwsupgrade;

/* Blanks at both ends aside: 22 Base64 characters carrying 16 bytes and
 * "==". Sets no error. */
bool tuzWsKeyValid(xstrview Key);
/* 16 secure random bytes, Base64, NUL-terminated; capacity above 24. */
bool tuzWsKeyGenerate(char *pKey, size_t iCapacity);
/* Base64(SHA-1(trimmed key + GUID)) and a NUL; capacity above 28. The
 * output may overlap the key. */
bool tuzWsAccept(xstrview Key, char *pOutput, size_t iCapacity);
/* Compares all 28 bytes without an early exit. Sets no error. */
bool tuzWsAcceptValid(xstrview Key, xstrview Accept);

/* No subprotocol, no callback, compression off. */
void tuzWsUpgradeServerConfigInit(xwsupgradeserverconfig *pConfig);
/* No subprotocol, the default offer, compression off. */
void tuzWsUpgradeClientConfigInit(xwsupgradeclientconfig *pConfig);
/* Set no error. */
bool tuzWsUpgradeServerConfigValid(const xwsupgradeserverconfig *pConfig);
bool tuzWsUpgradeClientConfigValid(const xwsupgradeclientconfig *pConfig);

/* Both checks take NULL for the default configuration, leave the result
 * untouched on failure and refuse a result overlapping their inputs. */
bool tuzWsUpgradeRequestCheck(const rimo1head *pRequest, const xwsupgradeserverconfig *pConfig,
                              xwsupgrade *pUpgrade);
/* Key: the one this client sent. */
bool tuzWsUpgradeResponseCheck(const rimo1head *pResponse, xstrview Key, const xwsupgradeclientconfig *pConfig,
                               xwsupgrade *pUpgrade);
/* The standard fields (names and constants static, other values borrowed);
 * the caller may append more after *pCount. NULL fields with capacity 0
 * ask for the count; a short capacity writes no field. */
bool tuzWsUpgradeRequestFields(xstrview Host, xstrview Key, xstrview Protocols, xstrview Extensions,
                               rimofield *pFields, size_t iCapacity, size_t *pCount);
bool tuzWsUpgradeResponseFields(xstrview Accept, xstrview Protocol, xstrview Extensions, rimofield *pFields,
                                size_t iCapacity, size_t *pCount);
/* The stream defaults with the role, the subprotocol and the negotiated
 * compression; validated as a stream would. */
bool tuzWsUpgradeStreamConfig(xwsstreamconfig *pConfig, xwsrole iRole, const xwsupgrade *pUpgrade);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_WEBSOCKET */

#endif
