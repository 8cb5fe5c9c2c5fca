/* Line and length framers: allocation-free, incremental finders of the next
 * complete frame at the head of an input buffer chain (typically a stream's
 * receive buffer). A framer only describes a frame; the caller copies its
 * payload with tuzNetFrameCopy and removes it with tuzNetFrameConsume. The
 * records live in caller storage; their fields are not for callers to set. */
#ifndef TUZ_NET_FRAME_H
#define TUZ_NET_FRAME_H

#include <tuz/core.h>
#include <tuz/net.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NET_FRAME
#define TUZ_FEATURE_NET_FRAME 1
#endif
#else
#if defined(TUZ_FEATURE_NET_FRAME) && !defined(TUZ_FEATURE_NET)
#error "TUZ_FEATURE_NET_FRAME requires net"
#endif
#endif

#ifdef TUZ_FEATURE_NET_FRAME

TUZ_BEGIN_DECLS

typedef enum xnetframestatus {
    XNET_FRAME_ERROR = -1,
    XNET_FRAME_MORE = 0,
    XNET_FRAME_READY = 1
} xnetframestatus;

/* Offsets relative to the current input head. */
typedef struct xnetframe {
    size_t PayloadOffset;
    size_t PayloadSize;
    size_t FrameSize; /* bytes to consume */
    uint64_t Declared; /* line length without delimiter, or the raw length field */
} xnetframe;

typedef struct xnetlineconfig {
    xbytesview Delimiter; /* borrowed; must outlive the framer */
    size_t MaxPayload;
    bool IncludeDelimiter;
} xnetlineconfig;

typedef struct xnetlineframer {
    xnetlineconfig Config;
    const xnetbuf *Input;
    const xnetblock *Cursor;
    size_t CursorOffset;
    size_t Search;
    size_t PreviousSize;
    uint64_t PreviousEpoch;
    uint32_t Guard;
} xnetlineframer;

typedef enum xnetframeorder {
    XNET_FRAME_BIG_ENDIAN = 0,
    XNET_FRAME_LITTLE_ENDIAN = 1
} xnetframeorder;

/* Frame size = LengthOffset + LengthSize + declared length + Adjustment. */
typedef struct xnetlengthconfig {
    size_t LengthOffset;
    size_t LengthSize;
    int64_t Adjustment;
    size_t Strip;
    size_t MaxFrame;
    uint32_t Order;
} xnetlengthconfig;

typedef struct xnetlengthframer {
    xnetlengthconfig Config;
    uint32_t Guard;
} xnetlengthframer;

void tuzNetLineConfigInit(xnetlineconfig *config);
bool tuzNetLineInit(xnetlineframer *framer, const xnetlineconfig *config);
bool tuzNetLineReset(xnetlineframer *framer);
xnetframestatus tuzNetLineNext(xnetlineframer *framer, const xnetbuf *input, xnetframe *frame);
void tuzNetLengthConfigInit(xnetlengthconfig *config);
bool tuzNetLengthInit(xnetlengthframer *framer, const xnetlengthconfig *config);
xnetframestatus tuzNetLengthNext(xnetlengthframer *framer, const xnetbuf *input, xnetframe *frame);
/* Copies min(PayloadSize, capacity) payload bytes without consuming. */
size_t tuzNetFrameCopy(const xnetbuf *input, const xnetframe *frame, void *output, size_t capacity);
bool tuzNetFrameConsume(xnetbuf *input, const xnetframe *frame);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_NET_FRAME */

#endif
