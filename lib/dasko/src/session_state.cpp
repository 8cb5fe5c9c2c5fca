// The session's state snapshot.
#include "session_internal.h"

#include <cstring>

using namespace dasko::session;

namespace {

void datagramState(const daskosession &s, daskosessionstate &st)
{
    if (!s.datagrams) {
        st.Datagrams.NextDeadlineUs = UINT64_MAX;
        return;
    }
    tuzRudpDatagramState(s.datagrams, &st.Datagrams);
    st.DatagramSendLimit = datagramSendLimit(s);
}

} // namespace

daskoresult tuzRudpSessionState(const daskosession *session, daskosessionstate *state)
{
    if (refused(session) || !state)
        return DASKO_ARGUMENT;
    const daskosession &s = *session;
    daskosessionstate st;
    memset(&st, 0, sizeof st);
    st.Reason = s.reason;
    st.Shutdown = s.shutdown;
    st.Path = s.path;
    st.Mtu = s.mtu;
    const Slot &one = s.slots[0];
    tuzRudpReceiveState(one.receive, &st.Receive);
    tuzRudpTransmitState(one.transmit, &st.Transmit);
    tuzRudpSentState(s.sent, &st.Sent);
    st.Congestion = s.congestion;
    st.Rtt = s.rtt;
    datagramState(s, st);
    const Counters &c = s.counters;
    st.DatagramAcknowledged = c.datagramAcknowledged;
    st.DatagramLost = c.datagramLost;
    st.DatagramDisabledDropped = c.datagramDisabledDropped;
    st.ReceivedConnection = s.receivedConnection;
    st.ReceiveLimit = s.receiveLimit;
    st.SentConnection = s.sentConnection;
    st.PeerLimit = s.peerLimit;
    st.LastNowUs = s.lastNowUs;
    st.LastActivityUs = s.lastActivityUs;
    st.ProgressAtUs = s.progressAtUs;
    st.ReceivedPackets = c.receivedPackets;
    st.SentPackets = c.sentPackets;
    st.LostPackets = c.lostPackets;
    st.ProbeTimeouts = c.probeTimeouts;
    st.KeyUpdates = c.keyUpdates;
    st.PersistentCongestion = c.persistentCongestion;
    st.InvalidPackets = c.invalidPackets;
    st.OutputBackpressure = c.outputBackpressure;
    st.PtoBackoff = s.ptoBackoff;
    st.OutstandingProbes = s.outstandingProbes;
    st.ActiveStreams = s.activeStreams;
    for (uint32_t i = 0; i < s.slotCount; i++)
        if (s.slots[i].id != 0 && s.slots[i].events != 0)
            st.PendingStreamEvents++;
    st.PendingReceiveStops = s.pendingReceiveStops;
    st.PendingSendResets = s.pendingSendResets;
    st.IncomingLimit = s.incomingLimit;
    st.OutgoingLimit = s.outgoingLimit;
    st.WriteStopReason = one.peerStopReason;
    st.AckPending = s.ackPending;
    Levels levels = levelsOf(one);
    st.ReadReady = levels.readReady;
    st.ReadDone = levels.readDone;
    st.WriteDone = levels.writeDone;
    st.WriteStopped = one.peerStopped;
    *state = st;
    return DASKO_OK;
}
