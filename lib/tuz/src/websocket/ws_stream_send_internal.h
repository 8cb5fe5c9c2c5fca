/* Internal half of a WebSocket stream's output, shared by the send forms:
 * the budgets of the send classes, frame admission, the checks every
 * message passes, the flow-control rules and the transport's refusals.
 * Everything but the budget arithmetic runs on the stream's worker. */
#ifndef TUZ_WS_STREAM_SEND_INTERNAL_H
#define TUZ_WS_STREAM_SEND_INTERNAL_H

#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

inline constexpr cstr kMessageOp = "send-websocket-message";
inline constexpr cstr kFrameOp = "send-websocket-frame";

/* SendLimit less the class's reserve; over TCP also within the TCP
 * stream's WriteLimit. */
size_t permanentBudget(const xwsstream *s, SendClass c);
/* What the class may queue now, after the pending bytes. */
size_t currentBudget(const xwsstream *s, SendClass c);
/* OK, AGAIN (Backpressure for data) or ERROR with the error current (not
 * stored): the class's limits for a frame of that payload. */
xnetresult admitFrame(xwsstream *s, SendClass c, uint64_t payload);

/* ERROR off the worker, CLOSED unless OPEN, else OK. */
xnetresult sendGate(xwsstream *s, cstr tag);
/* The checks of every Text or Binary message; false with the error current. */
bool messageCheck(xwsstream *s, xwsopcode opcode, xbytesview payload, bool compressed);

/* The head of a final unmasked data frame; 0 with an error of the stream's
 * domain (code FRAME, the given tag and message). */
size_t dataHeadWrite(xwsopcode opcode, uint64_t payload, bool rsv1, uint8_t (&out)[XWS_FRAME_HEAD_MAX], cstr tag,
                     cstr message);

/* Data-frame admission, then the head into `head` (the zero-copy paths
 * send it apart from the payload). */
xnetresult admitWithHead(xwsstream *s, xwsopcode opcode, uint64_t payload, bool rsv1, uint8_t (&head)[XWS_FRAME_HEAD_MAX],
                         size_t &headSize, cstr tag, cstr message);

/* Backpressure once per refusal streak; Writable when room returns after
 * it; Drain when everything has left. */
void reportBackpressure(xwsstream *s);
void writableRule(xwsstream *s);
void drainRule(xwsstream *s);
inline void markSent(xwsstream *s) { s->SentSinceDrain = true; }

/* The TCP stream refused a frame with ERROR: `message` with the TCP
 * stream's error (else the current one) as cause and kind, stored on the
 * stream once the TCP stream is no longer open. */
void tcpRefused(xwsstream *s, xnetstream *tcp, cstr message);
/* A zero-copy TCP send's result and its consequences. */
xnetresult tcpOutcome(xwsstream *s, xnetstream *tcp, xnetresult r, cstr refused);

}  // namespace tuz::ws

#endif
