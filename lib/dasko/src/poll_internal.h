// Recovery, timers, credit and output: what the lifecycle, input and stream
// calls need from the Poll side of a session. None of these allocates; only
// Poll sends.
#ifndef DASKO_POLL_INTERNAL_H
#define DASKO_POLL_INTERNAL_H

#include "session_internal.h"

#include <cstdint>

namespace dasko::session {

// At most this many datagrams leave one Poll.
inline constexpr uint32_t kPollBurst = DASKO_SESSION_POLL_BURST;
// Message bytes staged per call, in pieces of at most kStagePiece.
inline constexpr uint32_t kStageBytes = DASKO_SESSION_MESSAGE_STAGE_BYTES;
inline constexpr uint32_t kStagePiece = 512;
// Ranges a piggybacked ACK frame carries at most.
inline constexpr uint32_t kAckRangesPiggyback = 19;

// PTO(backoff), saturating.
uint64_t pto(const daskosession &s, uint32_t backoff);
// 3 x PTO(0): the persistent-congestion span and the ACK-only age floor.
uint64_t threePto(const daskosession &s);

// Applies final ledger events (their tags name packet references); anything
// but OK is an internal inconsistency the caller turns into termination.
daskoresult applyEvents(daskosession &s, const daskosentevent *events, uint32_t count, bool lostByDetection);
// Loss detection after `ackEvents` ACK events already sit in the event
// scratch: appends the losses, feeds congestion and applies everything.
daskoresult detectLoss(daskosession &s, uint32_t ackEvents);
// True when the ACK covers a packet number this side never sent, such as
// one spent on a packet the send callback refused.
bool ackCoversUnsent(const daskosession &s, const daskoack &ack);
// True when the sendable backlog is below the window.
bool applicationLimited(const daskosession &s);

// Re-arms the probe timer; reset after an ACK newly acknowledged an
// ACK-eliciting packet, or after a path change.
void armPto(daskosession &s, bool reset);
// Re-evaluates the useful-progress deadline at the last clock observation.
void armProgress(daskosession &s);
// The same for a local operation: a fresh arming takes ProgressAtUs at the
// next clock observation.
void anchorProgress(daskosession &s);
// A progress event: ProgressAtUs = the last clock observation.
void progressMade(daskosession &s);
// When the keep-alive is due, kNever for none.
uint64_t keepAliveDue(const daskosession &s);

// Stages message streams marked for staging, at most kStageBytes per call;
// MALFORMED for a framing error, other failures are internal.
daskoresult stageMessages(daskosession &s);
// The next length prefix of a message stream against its buffered bytes:
// MALFORMED for an oversized length or a clean end inside a record.
daskoresult checkMessagePrefix(daskosession &s, uint32_t slot);
// Returns credit for `bytes` consumed from the slot's stream.
void releaseCredit(daskosession &s, uint32_t slot, uint64_t bytes);

// What one call of the packet builder did.
enum class Built { Nothing, Sent, Blocked };

// Appends a frame header to the scratch at `used` and returns its body.
uint8_t *appendFrame(daskosession &s, uint32_t &used, daskoframetype type, uint8_t flags, uint32_t body);
// KEY_CONFIRM with the current receive epoch.
void appendKeyConfirm(daskosession &s, uint32_t &used);
// Window, pacing and ledger admission of an eliciting packet; a pacing wait
// lowers the due time.
bool admitEliciting(daskosession &s, uint32_t bytes, uint32_t flags, uint64_t nowUs);
// Finishes every pending packet and re-queues what it carried, as after a
// path change; failures are internal.
daskoresult discardPath(daskosession &s, uint64_t nowUs);
// Drops queued datagrams that no longer fit the packet size; IO_ERROR when
// the pool failed and no shutdown was requested.
daskoresult trimDatagrams(daskosession &s);

// Path output, the first packet of Poll's output: Sent, Nothing or Blocked.
daskoresult pathOutput(daskosession &s, uint64_t nowUs, Built &built);
// Lowers `due` with the path timer.
void pathDue(const daskosession &s, uint64_t nowUs, uint64_t &due);

// Path-size discovery (session_mtu.cpp): the retry interval max(1 s, 3 x PTO(0));
// Poll's maintenance (probe timeout, base failure, black hole); the probe;
// and the outcome of one ledger event.
uint64_t mtuInterval(const daskosession &s);
daskoresult mtuMaintain(daskosession &s, uint64_t nowUs);
daskoresult mtuProbe(daskosession &s, uint64_t nowUs, Built &built);
void mtuEvent(daskosession &s, const daskosentevent &e);

// Lowers the due time Poll will return.
void lowerDue(daskosession &s, uint64_t atUs);
// Builds, admits, seals and sends at most one packet; failures are what
// the caller terminates with.
daskoresult buildPacket(daskosession &s, uint64_t nowUs, Built &built);
// Seals the assembled frames, hands them to the send callback and records
// the packet; BACKPRESSURE when the callback refused it (nothing recorded).
// With paths, the packet goes to `destination`, null for the active address.
daskoresult seal(daskosession &s, uint32_t size, uint32_t flags, uint64_t nowUs, uint32_t &index,
                 const daskoaddress *destination = nullptr);

} // namespace dasko::session

#endif
