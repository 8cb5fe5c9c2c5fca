// Path validation: the active address and at most one candidate, challenges
// within the unvalidated budget, and the switch on an authenticated echo.
// Input from other addresses arrives here from PathInput; path output is the
// first step of Poll's output.
#include "crypto_internal.h"
#include "input_internal.h"
#include "poll_internal.h"

#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/random.h>

#include <cstring>

using namespace dasko::session;

namespace {

constexpr uint64_t kValidationUs = 3000000; // deadline and cooldown
constexpr uint64_t kFirstChallengeUs = 200000;
constexpr uint64_t kOutputGapUs = 50000;
constexpr uint32_t kChallenges = 3;
constexpr uint32_t kTrustedAllowance = 336;
constexpr uint32_t kCandidateReceivedMax = 1200;
constexpr uint32_t kUnvalidatedMax = 3600;
constexpr uint32_t kPathPerSecond = 8;
constexpr uint32_t kOtherPerSecond = 24;
constexpr uint32_t kOverhead = DASKO_HEADER_SIZE + DASKO_TAG_SIZE;

using dasko::session::addSaturating;

void clearResponse(PendingResponse &r)
{
    tuzSecureZeroRaw(&r, sizeof r);
}

// What the frames of an inspected packet hold, for the switch decision.
struct PathScan {
    bool matching = false;  // a PATH_RESPONSE echoing our outstanding challenge
    bool pathOnly = true;   // nothing but path frames, PADDING and KEY_CONFIRM
    const uint8_t *challenge = nullptr;
};

PathScan scanPathFrames(const daskosession &s, const daskoaddress &source, const uint8_t *plain, size_t size)
{
    PathScan scan;
    bool fromCandidate = s.path.Validating && s.path.Attempts > 0 && addressEqual(source, s.path.Candidate);
    size_t offset = 0;
    daskowireframe f;
    while (offset < size && tuzRudpFrameNext(plain, size, &offset, &f) == DASKO_OK) {
        switch (f.Type) {
        case DASKO_FRAME_PATH_RESPONSE:
            if (fromCandidate && tuzConstTimeEqual(f.Data, s.paths.token, sizeof s.paths.token))
                scan.matching = true;
            break;
        case DASKO_FRAME_PATH_CHALLENGE:
            if (scan.challenge && memcmp(scan.challenge, f.Data, 16) != 0)
                scan.pathOnly = false;
            scan.challenge = f.Data;
            break;
        case DASKO_FRAME_PADDING:
        case DASKO_FRAME_KEY_CONFIRM:
            break;
        default:
            scan.pathOnly = false;
            break;
        }
    }
    if (offset != size)
        scan.pathOnly = false;
    return scan;
}

// Per clock second: at most 8 PATH and 24 other packets from other addresses.
bool pathAdmit(daskosession &s, const daskoaddress &source, bool pathPacket, uint64_t nowUs)
{
    daskopathstate &p = s.path;
    PathPrivate &q = s.paths;
    bool address = p.Validating ? addressEqual(source, p.Candidate) : nowUs >= p.CooldownUntilUs;
    if (!address) {
        bump(p.AddressDropped);
        return false;
    }
    uint64_t second = nowUs / 1000000;
    if (second != q.second) {
        q.second = second;
        q.pathPackets = q.otherPackets = 0;
    }
    uint32_t &count = pathPacket ? q.pathPackets : q.otherPackets;
    if (count >= (pathPacket ? kPathPerSecond : kOtherPerSecond)) {
        bump(p.RateDropped);
        return false;
    }
    count++;
    return true;
}

// The candidate becomes the active address.
void pathSwitch(daskosession &s)
{
    daskopathstate &p = s.path;
    PathPrivate &q = s.paths;
    p.Active = p.Candidate;
    p.Validating = false;
    p.CooldownUntilUs = 0;
    p.DeadlineUs = 0;
    p.NextProbeUs = kNever;
    daskocipherstate cs{};
    tuzRudpCipherState(s.cipher, &cs);
    q.watermark = cs.LargestReceivedPacket;
    bump(p.Validations);
    q.trusted = false;
    if (q.candidate.pending) {
        q.active = q.candidate;
        q.active.address = p.Active;
    }
    clearResponse(q.candidate);
    tuzSecureZeroRaw(q.token, sizeof q.token);
}

// Everything that depended on the old path starts over on the new one.
daskoresult followSwitch(daskosession &s, uint64_t nowUs)
{
    daskoresult r = discardPath(s, nowUs);
    if (r != DASKO_OK)
        return r;
    uint64_t largest = s.congestion.LargestSent;
    tuzRudpCongestionInit(&s.congestion, s.config.MaximumWindow);
    s.congestion.LargestSent = largest;
    s.congestion.LastNowUs = nowUs;
    tuzRudpRttInit(&s.rtt, s.config.InitialRttUs, s.config.Peer.MaxAckDelayUs);
    s.history.congestionFirst = s.history.congestionStartUs = s.history.congestionEndUs = 0;
    s.history.congestionCollapsed = false;
    s.ptoDeadlineUs = 0;
    s.ptoBackoff = 0;
    s.outstandingProbes = 0;
    s.creditResendUs = s.maxStreamsResendUs = nowUs;
    s.progressAtUs = nowUs;
    pathSwitch(s);
    resetMtu(s, nowUs);
    r = trimDatagrams(s);
    if (r != DASKO_OK)
        return r;
    s.ackPending = true;
    s.ackDueUs = nowUs;
    return DASKO_OK;
}

// A packet from elsewhere that selects nothing; it may start a validation and
// feeds the candidate's budget, but nothing of it is admitted.
void pathHeard(daskosession &s, const daskoaddress &source, uint64_t number, size_t size, const PathScan &scan,
               uint64_t nowUs)
{
    daskopathstate &p = s.path;
    PathPrivate &q = s.paths;
    if (number <= q.watermark)
        return;
    if (!p.Validating && number > q.otherHighest)
        pathStart(s, source, nowUs, false);
    if (p.Validating && addressEqual(source, p.Candidate) && number > q.candidateHighest &&
        number > q.otherHighest) {
        q.candidateHighest = number;
        p.ReceivedUnvalidated = addSaturating(p.ReceivedUnvalidated, size);
        uint64_t received = (uint64_t)p.CandidateReceived + size;
        p.CandidateReceived = received > kCandidateReceivedMax ? kCandidateReceivedMax : (uint32_t)received;
        if (scan.pathOnly && scan.challenge) {
            q.candidate.address = source;
            memcpy(q.candidate.token, scan.challenge, sizeof q.candidate.token);
            q.candidate.pending = true;
        }
    }
    if (number > q.otherHighest)
        q.otherHighest = number;
}

} // namespace

namespace dasko::session {

bool addressUsable(const daskoaddress &a)
{
    if (a.Port == 0 || (a.Family != 4 && a.Family != 6))
        return false;
    bool zero = true;
    for (uint8_t b : a.Address)
        zero &= b == 0;
    if (zero)
        return false;
    if (a.Family == 4) {
        for (int i = 4; i < 16; i++)
            if (a.Address[i] != 0)
                return false;
        return a.Zone == 0 && a.Address[0] >= 1 && a.Address[0] <= 223;
    }
    if (a.Address[0] == 0xff)
        return false;
    if (a.Address[0] == 0xfe && (a.Address[1] & 0xc0) == 0x80 && a.Zone == 0)
        return false;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.Address, kMapped, sizeof kMapped) != 0;
}

bool addressEqual(const daskoaddress &a, const daskoaddress &b)
{
    return a.Family == b.Family && a.Port == b.Port && a.Zone == b.Zone &&
           memcmp(a.Address, b.Address, sizeof a.Address) == 0;
}

void pathClock(daskosession &s, uint64_t nowUs)
{
    if (s.path.Validating && nowUs >= s.path.DeadlineUs)
        pathFail(s, DASKO_TIMEOUT, nowUs);
}

void pathClear(daskosession &s)
{
    tuzSecureZeroRaw(s.paths.token, sizeof s.paths.token);
    clearResponse(s.paths.active);
    clearResponse(s.paths.candidate);
    s.path.Validating = false;
}

daskoresult pathStart(daskosession &s, const daskoaddress &candidate, uint64_t nowUs, bool trusted)
{
    daskopathstate &p = s.path;
    PathPrivate &q = s.paths;
    if (addressEqual(candidate, p.Active))
        return DASKO_DUPLICATE;
    if (p.Validating)
        return addressEqual(candidate, p.Candidate) ? DASKO_DUPLICATE : DASKO_BACKPRESSURE;
    if (nowUs < p.CooldownUntilUs)
        return DASKO_BACKPRESSURE;
    p.Candidate = candidate;
    p.Attempts = 0;
    p.CandidateReceived = p.CandidateSent = 0;
    q.candidateHighest = 0;
    q.trusted = trusted;
    q.allowance = trusted ? kTrustedAllowance : 0;
    if (!tuzSecureRandom(q.token, sizeof q.token)) {
        pathFail(s, DASKO_IO_ERROR, nowUs);
        return DASKO_IO_ERROR;
    }
    p.Validating = true;
    p.Failure = DASKO_OK;
    p.NextProbeUs = nowUs;
    p.DeadlineUs = addSaturating(nowUs, kValidationUs);
    clearResponse(q.candidate);
    return DASKO_OK;
}

void pathFail(daskosession &s, daskoresult reason, uint64_t nowUs)
{
    daskopathstate &p = s.path;
    p.Failure = reason;
    p.CooldownUntilUs = addSaturating(nowUs, kValidationUs);
    bump(p.Failures);
    tuzSecureZeroRaw(s.paths.token, sizeof s.paths.token);
    clearResponse(s.paths.candidate);
    p.Validating = false;
    p.DeadlineUs = 0;
    p.NextProbeUs = kNever;
    s.paths.trusted = false;
}

daskoresult pathInput(daskosession &s, const daskoaddress &source, const void *packet, size_t size, uint64_t nowUs)
{
    if (s.shutdown.Ready)
        return DASKO_BACKPRESSURE;
    daskowirepacket header;
    if (tuzRudpPacketDecode(packet, size, &header) != DASKO_OK) {
        bump(s.path.Invalid);
        return DASKO_AUTH_FAILED;
    }
    if (!pathAdmit(s, source, header.Header.Type == DASKO_PACKET_PATH, nowUs))
        return DASKO_BACKPRESSURE;
    if (size > s.config.Local.DatagramSize) {
        bump(s.path.Invalid);
        return DASKO_BACKPRESSURE;
    }
    uint8_t plain[DASKO_PACKET_MAX];
    dasko::crypto::Wipe wipe{plain, sizeof plain};
    size_t plainSize = 0;
    daskoresult r = tuzRudpCipherInspect(s.cipher, packet, size, plain, sizeof plain, &plainSize);
    if (r != DASKO_OK) {
        bump(s.path.Invalid);
        return r == DASKO_AUTH_FAILED ? DASKO_AUTH_FAILED : DASKO_BACKPRESSURE;
    }
    uint64_t number = header.Header.PacketNumber;
    PathScan scan = scanPathFrames(s, source, plain, plainSize);
    if (scan.matching && scan.pathOnly && (s.paths.trusted || number > s.paths.watermark)) {
        r = processPacket(s, &source, packet, size, nowUs);
        if (r != DASKO_OK)
            return r;
        daskoresult f = followSwitch(s, nowUs);
        if (f != DASKO_OK) {
            f = terminalReason(f) ? f : DASKO_IO_ERROR;
            terminate(s, f);
            return f;
        }
        return r;
    }
    pathHeard(s, source, number, size, scan, nowUs);
    return DASKO_BACKPRESSURE;
}

daskoresult pathOutput(daskosession &s, uint64_t nowUs, Built &built)
{
    built = Built::Nothing;
    daskopathstate &p = s.path;
    PathPrivate &q = s.paths;
    if (!p.Enabled || s.shutdown.Ready || nowUs < q.nextOutputUs)
        return DASKO_OK;
    PendingResponse *response = nullptr;
    bool challenge = false, toCandidate = false;
    if (q.active.pending) {
        response = &q.active;
    } else if (p.Validating) {
        challenge = p.Attempts < kChallenges && p.NextProbeUs <= nowUs;
        response = q.candidate.pending ? &q.candidate : nullptr;
        toCandidate = true;
    }
    if (!response && !challenge)
        return DASKO_OK;
    uint32_t used = 0;
    if (response)
        memcpy(appendFrame(s, used, DASKO_FRAME_PATH_RESPONSE, 0, 16), response->token, 16);
    if (challenge)
        memcpy(appendFrame(s, used, DASKO_FRAME_PATH_CHALLENGE, 0, 16), q.token, 16);
    appendKeyConfirm(s, used);
    uint32_t bytes = used + kOverhead;
    uint32_t flags = DASKO_SENT_ACK_ELICITING | (s.outstandingProbes > 0 ? DASKO_SENT_PROBE : 0);
    bool admitted = true;
    if (toCandidate) {
        uint64_t budget = 3ull * p.CandidateReceived + q.allowance;
        budget = budget > kUnvalidatedMax ? kUnvalidatedMax : budget;
        admitted = budget >= p.CandidateSent && budget - p.CandidateSent >= (uint64_t)bytes + kOverhead;
    }
    if (!admitted || !admitEliciting(s, bytes, flags, nowUs)) {
        tuzSecureZeroRaw(s.plain, used);
        built = Built::Blocked;
        return DASKO_OK;
    }
    uint32_t index = 0;
    daskoaddress destination = toCandidate ? p.Candidate : p.Active;
    daskoresult r = seal(s, used, flags, nowUs, index, &destination);
    if (r == DASKO_BACKPRESSURE)
        return DASKO_OK;
    if (r != DASKO_OK) {
        if (toCandidate && s.transportFailed) {
            pathFail(s, DASKO_IO_ERROR, nowUs);
            return DASKO_OK;
        }
        return r;
    }
    if (toCandidate) {
        p.CandidateSent += bytes;
        p.SentUnvalidated = addSaturating(p.SentUnvalidated, bytes);
    }
    if (response)
        clearResponse(*response);
    if (challenge) {
        p.NextProbeUs = addSaturating(nowUs, kFirstChallengeUs << p.Attempts);
        p.Attempts++;
    }
    q.nextOutputUs = addSaturating(nowUs, kOutputGapUs);
    if ((flags & DASKO_SENT_PROBE) && s.outstandingProbes > 0)
        s.outstandingProbes--;
    armPto(s, false);
    built = Built::Sent;
    return DASKO_OK;
}

void pathDue(const daskosession &s, uint64_t nowUs, uint64_t &due)
{
    const daskopathstate &p = s.path;
    const PathPrivate &q = s.paths;
    if (!p.Enabled || s.shutdown.Ready)
        return;
    if (p.Validating) {
        if (p.DeadlineUs < due)
            due = p.DeadlineUs;
        uint64_t next = q.nextOutputUs > p.NextProbeUs ? q.nextOutputUs : p.NextProbeUs;
        if (p.Attempts < kChallenges && next > nowUs && next < p.DeadlineUs && next < due)
            due = next;
    }
    if ((q.active.pending || q.candidate.pending) && q.nextOutputUs > nowUs && q.nextOutputUs < due)
        due = q.nextOutputUs;
}

} // namespace dasko::session

daskoresult tuzRudpSessionEnablePaths(daskosession *session, const daskoaddress *address, daskopathsendproc send)
{
    if (refused(session) || !address || !send || !addressUsable(*address))
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    if (s.reason != DASKO_OK)
        return s.reason;
    daskocipherstate cs;
    if (s.path.Enabled || s.counters.receivedPackets > 0 || s.counters.sentPackets > 0 || s.shutdown.Requested ||
        tuzRudpCipherState(s.cipher, &cs) != DASKO_OK || cs.NextPacketNumber != 2 || cs.LargestReceivedPacket != 1)
        return DASKO_ARGUMENT;
    s.path.Enabled = true;
    s.path.Active = *address;
    s.paths.watermark = 1;
    s.paths.nextOutputUs = s.lastNowUs;
    s.path.NextProbeUs = kNever;
    s.pathSend = send;
    return DASKO_OK;
}

daskoresult tuzRudpSessionProbePath(daskosession *session, const daskoaddress *candidate, uint64_t nowUs)
{
    if (refused(session) || !candidate || !addressUsable(*candidate) || nowUs < session->lastNowUs ||
        !session->path.Enabled)
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    if (s.reason != DASKO_OK)
        return s.reason;
    if (s.shutdown.Requested)
        return DASKO_CLOSED;
    daskoresult r = prelude(s, nowUs, true);
    if (r != DASKO_OK)
        return r;
    return pathStart(s, *candidate, nowUs, true);
}
