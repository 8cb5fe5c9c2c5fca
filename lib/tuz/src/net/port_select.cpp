/* The readiness backend "select": one-shot watches over poll(2) (select(2)
 * breaks at descriptor 1024) beside an eventfd wake channel. At most 63
 * sockets are watched, the 64th slot being the wake channel's; a reported
 * direction leaves the watch, an error or a hang-up ends it, and callers
 * watch again to re-arm. */
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "net/socket_internal.h"
#include "platform/completion.h"
#include "platform/syserr.h"

namespace {

// Sizes the stack array that selectWait hands to poll. The clamp in selectCreate is what keeps its
// slot index in range.
constexpr size_t kSetSize = 64;

// A heap node owned by the list in Select, one per socket. selectWait frees it once no direction
// is left armed.
struct Watch {
    Watch *Next;
    xnetsocket *Socket;
    // Copied from the socket when it is watched, so waiting polls this value and a changed handle
    // needs a new watch call.
    int Native;
    uint64_t Id;
    // Directions still armed. They go to poll unchanged and are cleared with port event bits, so
    // the three sets of read and write flags must agree.
    uint32_t Events;
    ptr User;
};

struct Select {
    int Wake;
    Watch *Head; /* newest first */
    size_t Count;
    size_t Capacity;
};

Select *stateOf(xnetport *port) { return static_cast<Select *>(port->State); }

// Returns the link that points at the socket's node, or the terminating null link. Callers can
// therefore unlink a node without tracking its predecessor.
Watch **findWatch(Select *st, const xnetsocket *socket)
{
    Watch **at = &st->Head;
    while (*at && (*at)->Socket != socket)
        at = &(*at)->Next;
    return at;
}

bool selectCreate(xnetport *port)
{
    auto *st = static_cast<Select *>(tuzCallocAt(1, sizeof(Select), TUZ_HERE));
    if (!st)
        return false;
    if (tuzsyserr err = tuzPlatformEventOpen(&st->Wake); err.Code) {
        tuzFree(st);
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_CREATE, "create-port", "creating select wake channel failed", err);
        return false;
    }
    // A limit of 10 stays 10, while 1000 becomes 63.
    st->Capacity = port->WatchLimit < kSetSize - 1 ? port->WatchLimit : kSetSize - 1;
    port->State = st;
    return true;
}

bool selectDestroy(xnetport *port)
{
    Select *st = stateOf(port);
    while (Watch *w = st->Head) {
        st->Head = w->Next;
        tuzFree(w);
    }
    tuzPlatformEventClose(st->Wake);
    tuzFree(st);
    port->State = nullptr;
    return true;
}

bool selectWatch(xnetport *port, xnetsocket *socket, uint64_t id, uint32_t events, ptr user)
{
    Select *st = stateOf(port);
    Watch **at = findWatch(st, socket);
    // A socket already present is overwritten in place: the new events replace the old ones
    // instead of adding to them, and Next is carried over so the list stays whole.
    if (*at) {
        **at = {(*at)->Next, socket, socket->Handle, id, events, user};
        return true;
    }
    // Tested after the lookup, so re-arming a watched socket succeeds even when the list is full.
    if (st->Count >= st->Capacity) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PORT_WATCH, "watch", "socket exceeds select watch capacity");
        return false;
    }
    auto *w = static_cast<Watch *>(tuzMallocAt(sizeof(Watch), TUZ_HERE));
    if (!w)
        return false;
    *w = {st->Head, socket, socket->Handle, id, events, user};
    st->Head = w;
    st->Count++;
    return true;
}

void selectUnwatch(xnetport *port, xnetsocket *socket)
{
    Select *st = stateOf(port);
    Watch **at = findWatch(st, socket);
    if (Watch *w = *at) {
        *at = w->Next;
        tuzFree(w);
        st->Count--;
    }
}

// Error and hang-up are reported whatever was asked for. A hang-up also counts as readable for a
// read watch: READ armed with a hang-up gives READ and HANGUP, WRITE armed gives HANGUP alone.
uint32_t flagsOf(const Watch *w, uint32_t got)
{
    uint32_t flags = 0;
    bool read = w->Events & XNET_POLL_READ, write = w->Events & XNET_POLL_WRITE;
    if (read && (got & (TUZ_POLL_READ | TUZ_POLL_HANGUP)))
        flags |= XNET_PORT_EVENT_READ;
    if (write && (got & TUZ_POLL_WRITE))
        flags |= XNET_PORT_EVENT_WRITE;
    if (got & (TUZ_POLL_ERROR | TUZ_POLL_INVALID))
        flags |= XNET_PORT_EVENT_ERROR;
    if (got & TUZ_POLL_HANGUP)
        flags |= XNET_PORT_EVENT_HANGUP;
    return flags;
}

xnetresult selectWait(xnetport *port, xnetportevent *events, size_t capacity, int64_t timeoutMs,
                      size_t *count)
{
    Select *st = stateOf(port);
    *count = 0;
    tuzplatformpollfd fds[kSetSize];
    size_t n = 0;
    fds[n++] = {st->Wake, TUZ_POLL_READ, 0};
    for (Watch *w = st->Head; w; w = w->Next)
        fds[n++] = {w->Native, w->Events, 0};
    // -1 waits without limit, -5 becomes 0, and 5000000000 is cut to 2147483647 so that the int
    // conversion cannot overflow.
    int timeout = timeoutMs == -1 ? -1 : timeoutMs < 0 ? 0 : timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : (int)timeoutMs;
    size_t ready = 0;
    if (tuzsyserr err = tuzPlatformPoll(fds, n, timeout, &ready); err.Code) {
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_WAIT, "wait", "select network port wait failed", err);
        return XNET_RESULT_ERROR;
    }
    // An empty poll with a zero timeout is a plain success with no events.
    if (ready == 0)
        return timeout != 0 ? XNET_RESULT_TIMEOUT : XNET_RESULT_OK;
    // The wake channel stays readable until drained, and later waits would return at once. A wait
    // ended only by a wake returns OK with a count of zero.
    if (fds[0].Got) {
        if (tuzsyserr err = tuzPlatformEventDrain(st->Wake); err.Code) {
            tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_WAIT, "wait", "draining select wake channel failed", err);
            return XNET_RESULT_ERROR;
        }
    }
    // The walk repeats the order in which the array was filled, so slot must advance once per
    // visited node. When events runs out of room, the remaining watches stay armed and poll
    // reports them again next time.
    size_t out = 0, slot = 1;
    Watch **at = &st->Head;
    while (*at && out < capacity) {
        Watch *w = *at;
        uint32_t flags = flagsOf(w, fds[slot++].Got);
        if (!flags) {
            at = &w->Next;
            continue;
        }
        xnetportevent &e = events[out++];
        tuz::net::eventClear(&e);
        e.Type = XNET_PORT_EVENT_READY;
        e.Flags = flags;
        e.Id = w->Id;
        e.Socket = w->Socket;
        e.User = w->User;
        // With READ and WRITE armed, a writable socket leaves READ armed. An error clears both,
        // since poll would keep reporting it whatever the armed events.
        if (flags & (XNET_PORT_EVENT_ERROR | XNET_PORT_EVENT_HANGUP))
            w->Events = 0;
        else
            w->Events &= ~(flags & (XNET_PORT_EVENT_READ | XNET_PORT_EVENT_WRITE));
        // After an unlink, the link already names the following node, so it is not advanced.
        if (w->Events) {
            at = &w->Next;
        } else {
            *at = w->Next;
            tuzFree(w);
            st->Count--;
        }
    }
    *count = out;
    return XNET_RESULT_OK;
}

bool selectWake(xnetport *port)
{
    if (tuzsyserr err = tuzPlatformEventSignal(stateOf(port)->Wake); err.Code) {
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_POST, "wake", "waking select network port failed", err);
        return false;
    }
    return true;
}

}  // namespace

namespace tuz::net {

constexpr PortBackend kSelectBackend = {
    .Name = "select",
    .Backend = XNET_PORT_SELECT,
    .Caps = 0x75,
    .Create = selectCreate,
    .Destroy = selectDestroy,
    .Watch = selectWatch,
    .Unwatch = selectUnwatch,
    .Submit = nullptr,
    .Cancel = nullptr,
    .Wait = selectWait,
    .Wake = selectWake,
};

const PortBackend *selectBackend() { return &kSelectBackend; }

}  // namespace tuz::net
