// The session block: this header, then the packet references, the event
// scratch, the send history and the stream slots, all sized at Create. The
// buffers each slot owns, the ledger, the pool and the protector are separate
// blocks created once and kept for the session's life.
#ifndef DASKO_SESSION_INTERNAL_H
#define DASKO_SESSION_INTERNAL_H

#include <dasko/session.h>

#include <cstddef>
#include <cstdint>

namespace dasko::session {

// a + b held at UINT64_MAX, so times and deadlines never wrap.
inline uint64_t addSaturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline constexpr uint32_t kNoSlot = UINT32_MAX;
inline constexpr uint32_t kRecentPackets = 1024;
inline constexpr uint64_t kNever = UINT64_MAX;

struct Slot {
    uint32_t id; // 0: free
    uint8_t kind;
    uint8_t priority;
    uint16_t weight;
    bool local;
    uint64_t initialCredit;   // announced in our OPEN
    uint64_t openCredit;      // announced in the peer's OPEN of a remote stream
    uint64_t acknowledgedCredit; // the largest stream limit the peer is known to have
    uint64_t controlResendUs;  // next OPEN, RESET or MAX_STREAM_DATA
    uint64_t stopResendUs;
    uint32_t references; // sent packets whose references name this slot
    bool openInFlight;
    bool openAcknowledged;
    bool resetQueued;
    bool resetInFlight;
    bool resetAcknowledged;
    bool stopQueued;
    bool stopInFlight;
    bool stopComplete;
    bool peerStopped;
    bool stopAnchor;  // the receive-stop deadline starts at the next clock
    bool resetAnchor; // likewise the reset deadline
    uint64_t resetFinal;
    uint32_t resetReason;
    uint32_t peerStopReason;
    uint64_t stopDeadlineUs; // 0: none
    uint64_t resetDeadlineUs;
    uint32_t quantum; // unused service quantum
    uint32_t events;  // pending event bits
    bool readReady;   // last reported levels
    bool readDone;
    bool writeDone;
    bool readEof;
    bool retireReady;
    bool stageMessage;
    daskoreceive *receive;
    daskotransmit *transmit;
    daskomessage *message; // null for slot 0 and without message streams
};

// What one sent packet carried; the ledger's user tag is the index + 1.
struct PacketRef {
    uint64_t packetNumber;
    uint64_t sentUs;
    uint64_t streamOffset;
    uint64_t maxData;
    uint64_t maxStreamData;
    uint32_t streamSize;
    uint32_t flags;
    uint32_t slot; // kNoSlot: no stream
    uint32_t maxStreams;
    bool inUse;
    bool fin;
    bool open;
    bool reset;
    bool stopSending;
    bool datagram;
    bool shutdown;
    bool drained;
};

struct HistoryEntry {
    uint64_t packetNumber;
    uint64_t sentUs;
    uint32_t flags;
    uint8_t kind; // daskosenteventkind once known, 0 before
    bool rttSampled; // an RTT sample existed when it was sent
    bool lost;       // by loss detection
};

// Every packet sent, for proving persistent congestion only.
struct SendHistory {
    HistoryEntry *entries;
    uint32_t capacity;
    uint32_t head;  // oldest entry
    uint32_t count;
    uint64_t highestPopped;
    uint64_t congestionFirst; // persistent-congestion tracker
    uint64_t congestionStartUs;
    uint64_t congestionEndUs;
    bool congestionCollapsed;
};

struct Counters {
    uint64_t receivedPackets;
    uint64_t sentPackets;
    uint64_t lostPackets;
    uint64_t probeTimeouts;
    uint64_t keyUpdates;
    uint64_t persistentCongestion;
    uint64_t invalidPackets;
    uint64_t outputBackpressure;
    uint64_t datagramAcknowledged;
    uint64_t datagramLost;
    uint64_t datagramDisabledDropped;
};

// A PATH_RESPONSE owed to one address.
struct PendingResponse {
    daskoaddress address;
    uint8_t token[16];
    bool pending;
};

// Path validation state the owner never sees.
struct PathPrivate {
    uint8_t token[16]; // the outstanding challenge
    PendingResponse active, candidate;
    uint64_t candidateHighest; // the highest fresh packet number from the candidate
    uint64_t watermark;        // the largest admitted on the active path, or where it last switched
    uint64_t otherHighest;     // the highest seen from any other address
    uint64_t nextOutputUs;
    uint64_t second; // the clock second the admission counters belong to
    uint32_t pathPackets, otherPackets;
    uint32_t allowance; // unvalidated bytes granted before the candidate spoke
    bool trusted;
};

inline void bump(uint64_t &counter)
{
    if (counter != UINT64_MAX)
        counter++;
}

} // namespace dasko::session

struct daskosession {
    daskosessionconfig config;
    size_t blockSize;
    daskocipher *cipher; // null once terminal
    daskosentwindow *sent;
    daskodatagrams *datagrams; // null without datagrams
    daskosessionsendproc send;
    daskopathsendproc pathSend; // set once paths are enabled
    void *context;
    daskoresult reason; // sticky; OK while active
    bool inCallback;

    dasko::session::Slot *slots; // 2N - 1
    uint32_t slotCount;
    dasko::session::PacketRef *refs; // PacketCapacity + 32
    uint32_t refCount;
    daskosentevent *events; // scratch, refCount entries
    dasko::session::SendHistory history;

    daskocongestion congestion;
    daskortt rtt;

    daskoackset acks;
    bool ackPending;
    uint64_t ackDueUs;
    uint64_t nextAckOnlyUs;
    uint32_t elicitingSinceAck;
    uint64_t recentEliciting[dasko::session::kRecentPackets]; // slot = packet number mod 1024

    // Connection credit.
    uint64_t receiveLimit;
    uint64_t receiveLimitAcknowledged;
    uint64_t receivedConnection;
    uint64_t peerLimit;
    uint64_t sentConnection;
    // Stream limits and ordinals.
    uint32_t incomingLimit;
    uint32_t incomingLimitAcknowledged;
    uint32_t outgoingLimit;
    uint64_t nextLocalOrdinal;
    uint64_t nextRemoteOrdinal;
    uint32_t activeStreams;
    uint32_t pendingReceiveStops;
    uint32_t pendingSendResets;
    uint64_t creditResendUs;
    uint64_t maxStreamsResendUs;

    // Clock and deadlines.
    uint64_t lastNowUs;
    uint64_t lastActivityUs; // last admitted authenticated packet
    uint64_t progressAtUs;
    bool progressArmed;
    bool progressAnchor; // take progressAtUs at the next clock
    uint64_t idleTimeoutUs;
    uint64_t ptoDeadlineUs; // 0: none
    uint32_t ptoBackoff;
    uint32_t outstandingProbes;
    bool keyConfirmPending;
    uint64_t previousKeyRetireUs; // 0: none
    uint64_t lastElicitingUs;

    // Service order.
    bool datagramTurn;
    uint32_t serviceCursor;
    uint32_t eventCursor;
    uint32_t stagingCursor;

    daskopathstate path;
    dasko::session::PathPrivate paths;
    daskomtustate mtu;
    daskoshutdownstate shutdown;
    dasko::session::Counters counters;

    // recovery and output
    uint64_t shutdownResendUs; // next SHUTDOWN or DRAINED
    uint64_t pollDueUs;        // the due time Poll is lowering
    bool outputRefused;        // the send callback refused during this Poll
    uint32_t refCursor;        // where the search for a free reference starts
    uint32_t ackOnlyPending;   // ACK-only packets the ledger still holds
    // input and drain
    uint64_t localDrainDeadlineUs; // 0 until the first clock after Shutdown
    uint64_t peerDrainDeadlineUs;
    uint64_t peerDrainedPacket;    // the largest packet that carried the peer's DRAINED
    bool drainAnchor;              // the local drain deadline starts at the next clock
    bool transportFailed;          // the send callback failed the last packet for good
    uint8_t plain[DASKO_PACKET_MAX]; // scratch: frames being built, then sealed over in place
    uint8_t stage[512];              // scratch: message bytes being staged
};

namespace dasko::session {

// Every configuration rule; AllocationSize and Create refuse what fails.
bool validConfig(const daskosessionconfig &config);

// Null session or a call from inside the send callback.
inline bool refused(const daskosession *s) { return !s || s->inCallback; }

// The reasons a session can end with, exactly those Abort accepts.
bool terminalReason(daskoresult reason);
// Ends the session: DONE when already terminal.
daskoresult terminate(daskosession &s, daskoresult reason);

// The prelude of every clocked entry point: ARGUMENT for time going
// backwards, then the clock, the linger end (when asked) and the deadlines;
// anything but OK is what the call returns.
daskoresult prelude(daskosession &s, uint64_t nowUs, bool lingerEnd);
// The clock step alone.
void clock(daskosession &s, uint64_t nowUs);
// True when a deadline has passed (the caller terminates with TIMEOUT).
bool deadlineExpired(const daskosession &s, uint64_t nowUs);

// The slot of a live stream ID, kNoSlot when none holds it.
uint32_t slotOf(const daskosession &s, uint32_t id);
// Ordinal of an ID on its side: floor(id / 2) + 1.
inline uint64_t ordinalOf(uint32_t id) { return (uint64_t)(id / 2) + 1; }
// True for IDs of streams the initiator opens (odd), stream 1 included.
inline bool initiatorId(uint32_t id) { return (id & 1) != 0; }
// The ID of ordinal n on the given side.
inline uint64_t idOf(daskorole role, uint64_t ordinal)
{
    return role == DASKO_INITIATOR ? 2 * ordinal - 1 : 2 * ordinal - 2;
}
// Fills a free slot for a new stream; peerCredit is the sending limit.
void initStream(daskosession &s, uint32_t slot, uint32_t id, uint8_t kind, uint8_t priority, uint16_t weight,
                bool local, uint64_t peerCredit);
// The levels behind the event bits, computed from the buffers.
struct Levels {
    bool readReady, readEof, readDone, writeDone, retireReady;
};
Levels levelsOf(const Slot &slot);
// Recomputes the stream's levels, raising event bits on rising edges.
void streamEvents(daskosession &s, uint32_t slot);
// The slot of a stream a call names: ARGUMENT for a refused call or an ID
// never opened, the terminal reason, CLOSED for a retired ID.
daskoresult lookupStream(const daskosession *s, uint32_t id, uint32_t &slot);

// The largest datagram payload a write takes: min(pool payload, packet size - 88).
uint32_t datagramSendLimit(const daskosession &s);

// The local drain deadline from the first clock after Shutdown.
void anchorDrain(daskosession &s, uint64_t nowUs);
// Advances a drain both sides requested: Ready once everything is done,
// the linger once both DRAINED frames are acknowledged.
void drainStep(daskosession &s, uint64_t nowUs);

// Address rules for paths: a usable unicast destination, and equality of
// every field (never of the padding).
bool addressUsable(const daskoaddress &a);
bool addressEqual(const daskoaddress &a, const daskoaddress &b);

// The path-size state at creation and after a path switch.
void resetMtu(daskosession &s, uint64_t nowUs);

// Path validation (session_path.cpp). The clock step fails a validation
// past its deadline; clearing erases tokens and responses on termination.
void pathClock(daskosession &s, uint64_t nowUs);
void pathClear(daskosession &s);
// Starts validating a candidate: DUPLICATE, BACKPRESSURE, IO_ERROR or OK.
daskoresult pathStart(daskosession &s, const daskoaddress &candidate, uint64_t nowUs, bool trusted);
void pathFail(daskosession &s, daskoresult reason, uint64_t nowUs);
// A packet from an address other than the active one, after the prelude.
daskoresult pathInput(daskosession &s, const daskoaddress &source, const void *packet, size_t size, uint64_t nowUs);

} // namespace dasko::session

#endif
