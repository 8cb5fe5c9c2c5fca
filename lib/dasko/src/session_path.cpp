// Path validation: the active address and at most one candidate, challenges
// within the unvalidated budget, and the switch on an authenticated echo.
// Input from other addresses arrives here from PathInput; path output is the
// first step of Poll's output.
#include "input_internal.h"
#include "poll_internal.h"

#include <cstring>

using namespace dasko::session;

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
