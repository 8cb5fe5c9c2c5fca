/* Internal half of permessage-deflate and the negotiation readers: the
 * delivery step both message transforms share (limit, callback, in-callback
 * guard), the texts that tell the two transforms apart in their errors,
 * loads of caller records whose bool fields a C caller may have set to any
 * byte, and the stream configuration with its negotiated directions applied
 * (what a stream runs with). */
#ifndef TUZ_WS_DEFLATE_INTERNAL_H
#define TUZ_WS_DEFLATE_INTERNAL_H

#include "websocket/websocket_internal.h"

#include <cstddef>

namespace tuz::ws {

inline constexpr cstr kStreamDomain = "tuz.websocket.stream";

/* Raises with `kind` whatever the cause's kind; the current error (taken)
 * becomes the cause. */
bool raiseCause(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message);

/* ---- Caller records ---- */

/* A field of a record that may sit in unaligned storage, as a pointer for
 * the loads below (never dereferenced as such). */
template <class Field, class T>
inline const Field *fieldAt(const T *record, size_t offset)
{
    return reinterpret_cast<const Field *>(reinterpret_cast<const uint8_t *>(record) + offset);
}

/* A bool field read as a byte: anything but 0 is true. */
template <class T>
inline bool loadFlag(const T *record, size_t offset)
{
    return load<uint8_t>(fieldAt<uint8_t>(record, offset)) != 0;
}

/* Copies a config record, normalising its bool fields. */
xwsinflaterconfig inflaterConfigLoad(const xwsinflaterconfig *p);
xwsdeflaterconfig deflaterConfigLoad(const xwsdeflaterconfig *p);
xwsdeflatedirection directionLoad(const xwsdeflatedirection *p);

inline bool windowOk(uint8_t bits) { return bits >= XWS_DEFLATE_WINDOW_MIN && bits <= XWS_DEFLATE_WINDOW_MAX; }
bool inflaterConfigOk(const xwsinflaterconfig &c);
bool deflaterConfigOk(const xwsdeflaterconfig &c);

/* ---- Message transforms ---- */

/* What tells the inflater and the deflater apart in their errors. */
struct TransformText {
    cstr range;      // object null or wrapping
    cstr busy;       // Begin refused
    cstr noMessage;  // Write, Flush, End refused
    cstr processing; // Reset refused
    cstr input;      // bad input view
    cstr config;     // configuration out of range
    cstr destroy;    // Destroy from the callback
    cstr create;     // codec creation failed
    cstr reset;      // codec reset failed
    cstr outputOp;   // tag of delivery failures
    cstr stopped;    // the callback said stop without an error
};

/* The state both transforms keep for the open message. */
struct Transform {
    const TransformText *text;
    uint64_t limit;
    uint64_t size; // delivered for the current or last message
    xwsoutputproc proc;
    ptr data;
    bool active, compressed, inCallback, outputFailed, failed;
};

/* Hands one piece on under the limit; marks output-failed when the limit
 * or the callback stops it. */
bool deliver(Transform &t, const uint8_t *p, size_t n);

/* Runs one step of a Write, Flush or End with the caller's callback
 * installed for the call; a failure marks the message failed. */
template <class Step>
bool transformRun(Transform &t, xwsoutputproc output, ptr data, Step step)
{
    t.proc = output;
    t.data = data;
    bool ok = step();
    t.proc = nullptr;
    t.data = nullptr;
    t.failed |= !ok;
    return ok;
}

/* Null or wrapping objects: ARGUMENT under `operation`. */
bool objectOk(const void *object, size_t size, const TransformText &text, cstr operation);

/* A Write's checks: the input view, then the message state. */
bool writeOk(const Transform &t, const void *object, size_t size, xbytesview input, cstr operation);

/* STATE code 9: the callback runs, or the message state refuses the call. */
bool stateError(cstr operation, cstr message);

/* ---- Stream configuration ---- */

/* The configuration a stream runs with: a valid copy whose Inflater and
 * Deflater carry the negotiated directions when deflate is enabled. False,
 * with no error, when the record is not valid. */
bool streamConfigResolve(const xwsstreamconfig *p, xwsstreamconfig &out);

}  // namespace tuz::ws

#endif
