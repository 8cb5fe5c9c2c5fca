/* Native sockets: the process start-up word, the socket record's life (open,
 * wrap, close), binding, listening, accepting and connecting, addresses,
 * options and multicast. Every descriptor is close-on-exec; a blocking
 * socket whose descriptor a completion port switched to non-blocking keeps
 * blocking through waitBlocking. The data path is in socket_io.cpp, datagram
 * metadata and control in socket_dgram.cpp. */
#include <tuz/memory.h>

#include <atomic>
#include <climits>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/socket_internal.h"
#include "platform/sched.h"
#include "platform/syserr.h"

namespace {

using tuz::net::raiseSocket;

/* 0 not started, 1 starting, 2 ready. Linux needs no start-up call; the word
 * still orders the process's one-time set-up (SIGPIPE ignored). */
std::atomic<uint32_t> gStartup{0};

using tuz::platform::wouldBlock;

// Narrowed to the width of OpenFlags, so masks and complements stay within one byte.
constexpr uint8_t kNonblock = XNET_SOCKET_NONBLOCK;

/* The descriptor's mode: non-blocking when asked or bound to a port. */
tuzsyserr applyMode(xnetsocket *s)
{
    // A port forces the descriptor to non-blocking even if the caller wants blocking calls. With
    // OpenFlags 0 and PortSerial set, the kernel mode becomes non-blocking while OpenFlags still
    // says blocking, which is the case waitBlocking handles.
    bool on = (s->OpenFlags & kNonblock) || s->PortSerial;
    tuzsyserr err = tuzPlatformSocketSetNonblock(s->Handle, on);
    // Recorded only after success, so KernelNonblock keeps describing the descriptor's real mode
    // when the call fails.
    if (!err.Code)
        s->KernelNonblock = on;
    return err;
}

// Limits values to 32 bits, so the later casts to int lose nothing. 2147483647 passes, while
// 2147483648 raises a range error instead of wrapping to a negative number.
bool optionRange(int64_t value, cstr operation)
{
    if (value < INT32_MIN || value > INT32_MAX) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_SOCKET_OPTION, operation, "socket option value is out of range");
        return false;
    }
    return true;
}

// Raises on a mismatch and returns false, so callers can chain it with && and skip the system
// call.
bool streamOption(xnetsocket *s, cstr operation, cstr message)
{
    return tuzNetSocketTypeIs(s, XNET_SOCKET_STREAM, XNET_ERROR_SOCKET_OPTION, operation, message);
}

// Checked before the system call, so an IPv4 socket gets an argument error that names the real
// cause.
bool familyOption(xnetsocket *s, cstr operation)
{
    if (s->Family == 6)
        return true;
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, operation, "IPv6-only option requires an IPv6 socket");
    return false;
}

// Covers unicast only; the limit for multicast is set through tuzNetSocketMulticastHopLimit.
tuzplatformsockopt hopOption(const xnetsocket *s)
{
    return s->Family == 6 ? TUZ_SOCKOPT_IPV6_UNICAST_HOPS : TUZ_SOCKOPT_IP_TTL;
}

// The same setting has a different option in each family: the traffic class in IPv6, the type of
// service in IPv4.
tuzplatformsockopt classOption(const xnetsocket *s)
{
    return s->Family == 6 ? TUZ_SOCKOPT_IPV6_TCLASS : TUZ_SOCKOPT_IP_TOS;
}

// The result is false in every case, so a failing branch can raise and return in one statement.
bool setFailed(const tuzsyserr &err, cstr message)
{
    raiseSocket(XNET_ERROR_SOCKET_OPTION, "set-option", message, err);
    return false;
}

// Relies on tuzNetSocketSet for a valid socket, a known option and a value within 32 bits.
// Switch-like options reduce the value to 0 or 1, so 5 means on; sizes and limits are passed on as
// they are.
bool setOption(xnetsocket *s, int32_t o, int64_t value)
{
    constexpr cstr op = "set-option";
    switch (o) {
    case XNET_OPTION_NONBLOCK: {
        // applyMode reads the wanted mode from OpenFlags, so the new flags must be stored first.
        // The old ones are put back if the system call fails, which keeps the record equal to what
        // the caller last achieved. On a socket bound to a port, clearing the flag leaves the
        // descriptor non-blocking and only changes how calls wait.
        uint8_t before = s->OpenFlags;
        s->OpenFlags = value ? (before | kNonblock) : (before & ~kNonblock);
        if (tuzsyserr err = applyMode(s); err.Code) {
            s->OpenFlags = before;
            return setFailed(err, "setting nonblocking mode failed");
        }
        return true;
    }
    case XNET_OPTION_REUSE_ADDRESS: return tuzNetSocketSetInt(s, TUZ_SOCKOPT_REUSEADDR, value != 0);
    case XNET_OPTION_REUSE_PORT: return tuzNetSocketSetInt(s, TUZ_SOCKOPT_REUSEPORT, value != 0);
    // Only noted in the record, from which getOption reads it back; no system call is made here.
    case XNET_OPTION_EXCLUSIVE_ADDRESS: s->Exclusive = value != 0; return true;
    case XNET_OPTION_NO_DELAY:
        // The type check comes first, so a datagram socket gets this argument error and the option
        // call is not reached.
        return streamOption(s, op, "no-delay requires a stream socket") &&
               tuzNetSocketSetInt(s, TUZ_SOCKOPT_NODELAY, value != 0);
    case XNET_OPTION_KEEP_ALIVE:
        return streamOption(s, op, "keep-alive requires a stream socket") &&
               tuzNetSocketSetInt(s, TUZ_SOCKOPT_KEEPALIVE, value != 0);
    case XNET_OPTION_BROADCAST:
        return tuzNetSocketDgramOnly(s, op, "broadcast requires a datagram socket") &&
               tuzNetSocketSetInt(s, TUZ_SOCKOPT_BROADCAST, value != 0);
    case XNET_OPTION_IPV6_ONLY:
        return familyOption(s, op) && tuzNetSocketSetInt(s, TUZ_SOCKOPT_V6ONLY, value != 0);
    case XNET_OPTION_RECEIVE_BUFFER: return tuzNetSocketSetInt(s, TUZ_SOCKOPT_RCVBUF, value);
    case XNET_OPTION_SEND_BUFFER: return tuzNetSocketSetInt(s, TUZ_SOCKOPT_SNDBUF, value);
    case XNET_OPTION_LINGER:
        if (!streamOption(s, op, "linger requires a stream socket"))
            return false;
        // The sign carries the on/off switch: -1 turns lingering off, 0 turns it on with no
        // waiting time, and 5 turns it on with 5 seconds. Reading gives -1 for off, whichever
        // negative value was set.
        if (tuzsyserr err = tuzPlatformSocketSetLinger(s->Handle, value >= 0, value >= 0 ? (int)value : 0); err.Code)
            return setFailed(err, "setting linger failed");
        return true;
    case XNET_OPTION_HOP_LIMIT: return tuzNetSocketSetInt(s, hopOption(s), value);
    case XNET_OPTION_TRAFFIC_CLASS: return tuzNetSocketSetInt(s, classOption(s), value);
    case XNET_OPTION_PATH_MTU_MODE:
        // The mode is checked against the ends of the public range, because the platform call
        // expects one of these modes and not a free number.
        if (value < XNET_PMTU_SYSTEM || value > XNET_PMTU_PROBE) {
            tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "invalid path MTU mode");
            return false;
        }
        if (tuzsyserr err = tuzPlatformSocketSetPmtuMode(s->Handle, s->Family, (int)value); err.Code)
            return setFailed(err, "setting socket option failed");
        return true;
    case XNET_OPTION_PATH_MTU:
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "path MTU is a read-only option");
        return false;
    case XNET_OPTION_DGRAM_ERRORS:
        // A stream socket gets the type error and a datagram socket gets the unsupported error, so
        // exactly one error is raised before false is returned.
        if (tuzNetSocketDgramOnly(s, op, "datagram errors require a datagram socket"))
            tuzNetSocketUnsupported(op);
        return false;
    default: /* XNET_OPTION_ERROR */
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "socket error is a read-only option");
        return false;
    }
}

// Relies on tuzNetSocketGet for the checks on the socket, the option and the output pointer. The
// output is written only when the query succeeded.
bool getOption(xnetsocket *s, int32_t o, int64_t *value)
{
    constexpr cstr op = "get-option";
    int v = 0;
    // Shared path for plain integer options. It goes through the int v, because the platform call
    // fills an int while the public result has 64 bits.
    auto read = [&](tuzplatformsockopt option) {
        if (!tuzNetSocketGetInt(s, option, &v))
            return false;
        *value = v;
        return true;
    };
    switch (o) {
    // Answers with the mode the caller asked for, not the kernel's. A blocking socket that a port
    // switched to non-blocking still reads 0 here.
    case XNET_OPTION_NONBLOCK: *value = (s->OpenFlags & kNonblock) != 0; return true;
    case XNET_OPTION_REUSE_ADDRESS: return read(TUZ_SOCKOPT_REUSEADDR);
    case XNET_OPTION_REUSE_PORT: return read(TUZ_SOCKOPT_REUSEPORT);
    case XNET_OPTION_EXCLUSIVE_ADDRESS: *value = s->Exclusive; return true;
    case XNET_OPTION_NO_DELAY:
        return streamOption(s, op, "no-delay requires a stream socket") && read(TUZ_SOCKOPT_NODELAY);
    case XNET_OPTION_KEEP_ALIVE:
        return streamOption(s, op, "keep-alive requires a stream socket") && read(TUZ_SOCKOPT_KEEPALIVE);
    case XNET_OPTION_BROADCAST:
        return tuzNetSocketDgramOnly(s, op, "broadcast requires a datagram socket") &&
               read(TUZ_SOCKOPT_BROADCAST);
    case XNET_OPTION_IPV6_ONLY: return familyOption(s, op) && read(TUZ_SOCKOPT_V6ONLY);
    case XNET_OPTION_RECEIVE_BUFFER: return read(TUZ_SOCKOPT_RCVBUF);
    case XNET_OPTION_SEND_BUFFER: return read(TUZ_SOCKOPT_SNDBUF);
    case XNET_OPTION_LINGER: {
        if (!streamOption(s, op, "linger requires a stream socket"))
            return false;
        // The switch and the seconds come back separately and are folded into one number: off
        // becomes -1, on with 0 seconds becomes 0. This matches the values setOption takes.
        bool on = false;
        if (tuzsyserr err = tuzPlatformSocketGetLinger(s->Handle, &on, &v); err.Code) {
            raiseSocket(XNET_ERROR_SOCKET_OPTION, op, "querying linger failed", err);
            return false;
        }
        *value = on ? v : -1;
        return true;
    }
    case XNET_OPTION_HOP_LIMIT: return read(hopOption(s));
    case XNET_OPTION_TRAFFIC_CLASS: return read(classOption(s));
    case XNET_OPTION_PATH_MTU_MODE:
        if (tuzsyserr err = tuzPlatformSocketGetPmtuMode(s->Handle, s->Family, &v); err.Code) {
            raiseSocket(XNET_ERROR_SOCKET_OPTION, op, "querying socket option failed", err);
            return false;
        }
        // A negative mode has no public equivalent, so it becomes an error instead of reaching the
        // caller as a setting.
        if (v < 0) {
            tuzNetRaise(XERR_VALUE, XNET_ERROR_SOCKET_OPTION, op, "platform returned an unknown path MTU mode");
            return false;
        }
        *value = v;
        return true;
    case XNET_OPTION_PATH_MTU:
        return read(s->Family == 6 ? TUZ_SOCKOPT_IPV6_MTU : TUZ_SOCKOPT_IP_MTU);
    case XNET_OPTION_DGRAM_ERRORS:
        if (tuzNetSocketDgramOnly(s, op, "datagram errors require a datagram socket"))
            tuzNetSocketUnsupported(op);
        return false;
    default: /* XNET_OPTION_ERROR: the pending error in Winsock numbering */
        // The value is widened as unsigned, so a code with its top bit set does not turn into a
        // negative 64-bit number.
        if (!tuzNetSocketGetInt(s, TUZ_SOCKOPT_ERROR, &v))
            return false;
        *value = (uint32_t)v;
        return true;
    }
}

// The order matters: the type check reads the socket without a null test, so the validity check
// has to come first.
bool multicastSocket(xnetsocket *s, cstr operation, cstr message)
{
    return tuzNetSocketValid(s, XNET_ERROR_SOCKET_OPTION, operation) &&
           tuzNetSocketDgramOnly(s, operation, message);
}

/* Sets the IPv4 or IPv6 form of a multicast option by the socket's family. */
bool multicastOption(xnetsocket *s, tuzplatformsockopt v4, tuzplatformsockopt v6, int value, cstr operation,
                     cstr message)
{
    // The caller passes both forms of the option and the family picks one; anything other than 6
    // takes the IPv4 form.
    if (tuzsyserr err = tuzPlatformSocketSetOption(s->Handle, s->Family == 6 ? v6 : v4, value); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_OPTION, operation, message, err);
        return false;
    }
    return true;
}

}  // namespace

namespace tuz::net {

// The error kind is derived from the system code, while the caller supplies the library code, the
// operation and the message.
void raiseSocket(int32_t code, cstr operation, cstr message, const tuzsyserr &err)
{
    raiseSystemFailure(tuzNetSocketErrorKind(err.Code), code, operation, message, err);
}

// Returns true only if the caller should repeat its call. That requires a caller who wants
// blocking, a descriptor that is non-blocking in the kernel, and a would-block error. With
// OpenFlags 0, KernelNonblock set and a would-block code it waits; with the non-blocking flag set
// it returns false at once, and the caller reports AGAIN.
bool waitBlocking(const xnetsocket *s, const tuzsyserr &err, bool write)
{
    if ((s->OpenFlags & kNonblock) || !s->KernelNonblock || !wouldBlock(err.Code))
        return false;
    // If the wait itself fails, false sends the caller back to its original error, so a retry loop
    // cannot spin on a broken descriptor.
    return tuzPlatformSocketWaitReady(s->Handle, write).Code == 0;
}

}  // namespace tuz::net

extern "C" {

// Runs the set-up once per process. If two threads arrive at state 0, one changes it to 1 and runs
// the set-up, while the other yields until it reads 2. The set-up must not call this function
// itself, since it would wait for its own state 1 forever.
bool tuzNetStartup(void)
{
    uint32_t state = gStartup.load(std::memory_order_acquire);
    while (state != 2) {
        uint32_t expected = 0;
        if (state == 0 && gStartup.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            tuzPlatformRuntimeInit();
            // The release store pairs with the acquire loads, so a thread that reads 2 also sees
            // the effects of the set-up.
            gStartup.store(2, std::memory_order_release);
            return true;
        }
        tuzPlatformYield();
        state = gStartup.load(std::memory_order_acquire);
    }
    return true;
}

// The common entry check: it accepts null and raises for it. The helpers below that take a socket
// without this check depend on their callers having made it.
bool tuzNetSocketValid(const xnetsocket *socket, int32_t code, cstr operation)
{
    if (socket && socket->Handle >= 0)
        return true;
    tuzNetRaise(XERR_ARGUMENT, code, operation, "invalid socket object");
    return false;
}

// Reads the socket without a null test, so validity must be checked before this call. The caller's
// code and message go into the error unchanged.
bool tuzNetSocketTypeIs(const xnetsocket *socket, xnetsockettype type, int32_t code, cstr operation,
                        cstr message)
{
    if (socket->Type == type)
        return true;
    tuzNetRaise(XERR_ARGUMENT, code, operation, message);
    return false;
}

bool tuzNetSocketDgramOnly(const xnetsocket *socket, cstr operation, cstr message)
{
    return tuzNetSocketTypeIs(socket, XNET_SOCKET_DGRAM, XNET_ERROR_SOCKET_OPTION, operation, message);
}

// Takes over the handle in every case: if the record cannot be allocated, the descriptor is closed
// here, so callers must not close it after a null result. Memory comes zeroed, so the new socket
// starts with no port, no pending connection and no datagram metadata.
xnetsocket *tuzNetSocketWrap(intptr_t handle, uint16_t family, xnetsockettype type, uint32_t flags)
{
    auto *s = static_cast<xnetsocket *>(tuzCallocAt(1, sizeof(xnetsocket), TUZ_HERE));
    if (!s) {
        tuzPlatformSocketClose((int)handle);
        return nullptr;
    }
    s->Handle = (int)handle;
    s->Family = family;
    s->Type = (uint8_t)type;
    s->OpenFlags = (uint8_t)(flags & kNonblock);
    // No system call is made, so the descriptor must already be in the mode that the flags
    // describe. Otherwise waitBlocking would decide on a wrong mode.
    s->KernelNonblock = s->OpenFlags;
    return s;
}

xnetsocket *tuzNetSocketOpen(uint16_t family, xnetsockettype type, uint32_t flags)
{
    // The raw number is compared, so a value outside the enumeration is refused as well. Any flags
    // value above the one known flag is also an argument error.
    int32_t t = tuzEnumRaw(type);
    if ((family != 4 && family != 6) || (t != XNET_SOCKET_STREAM && t != XNET_SOCKET_DGRAM) ||
        flags > XNET_SOCKET_NONBLOCK) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Must come before the first descriptor is opened, so that the process set-up is complete by
    // then.
    tuzNetStartup();
    int fd = -1;
    // The mode is requested at creation, so the record made by tuzNetSocketWrap matches the
    // descriptor without a further call.
    if (tuzsyserr err = tuzPlatformSocketOpen(family, t, flags & kNonblock, &fd); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_OPEN, "open", "opening socket failed", err);
        return nullptr;
    }
    return tuzNetSocketWrap(fd, family, type, flags);
}

bool tuzNetSocketClose(xnetsocket *socket)
{
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_CLOSE, "close"))
        return false;
    // The port is told while the handle and the record are still intact; after the close, the
    // descriptor number could already belong to another file.
    if (socket->PortLink)
        tuz::net::portSocketClosing(socket);
    // The error is kept in a local and raised only after the record is freed. A failed close
    // therefore also ends the socket: false with a close error does not mean that the pointer can
    // be used again or closed a second time.
    tuzsyserr err = tuzPlatformSocketClose(socket->Handle);
    socket->Handle = -1;
    tuzFree(socket);
    if (err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_CLOSE, "close", "closing socket failed", err);
        return false;
    }
    return true;
}

// The descriptor stays owned by the socket, so the caller must not close it. An invalid socket
// raises an error and gives -1.
intptr_t tuzNetSocketNative(const xnetsocket *socket)
{
    return tuzNetSocketValid(socket, XNET_ERROR_NATIVE, "native") ? socket->Handle : -1;
}

// Gives 4 or 6 for sockets from tuzNetSocketOpen, and 0 together with a raised error for an
// invalid one.
uint16_t tuzNetSocketFamily(const xnetsocket *socket)
{
    return tuzNetSocketValid(socket, XNET_ERROR_NATIVE, "family") ? socket->Family : 0;
}

xnetsockettype tuzNetSocketType(const xnetsocket *socket)
{
    return tuzNetSocketValid(socket, XNET_ERROR_NATIVE, "type") ? (xnetsockettype)socket->Type
                                                                 : (xnetsockettype)0;
}

// The quiet form: it neither checks its arguments nor raises, and hands back the system code for
// the caller to judge.
bool tuzNetSocketAvailableCore(xnetsocket *socket, size_t *bytes, uint32_t *system)
{
    tuzsyserr err = tuzPlatformSocketAvailable(socket->Handle, bytes);
    *system = err.Code;
    return err.Code == 0;
}

bool tuzNetSocketAvailable(xnetsocket *socket, size_t *size)
{
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_READ, "available"))
        return false;
    if (!size) {
        tuzRaiseArgument();
        return false;
    }
    // Read into a local first, so the caller's variable keeps its old value when the query fails.
    size_t bytes = 0;
    if (tuzsyserr err = tuzPlatformSocketAvailable(socket->Handle, &bytes); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_READ, "available", "querying available socket data failed", err);
        return false;
    }
    *size = bytes;
    return true;
}

// The length goes in as the size of the buffer and comes out as the size of the converted address.
// A family mismatch is caught here, so an IPv6 address on an IPv4 socket does not reach the
// system.
bool tuzNetSocketAddrNative(const xnetsocket *socket, const xnetaddr *address, void *native,
                            size_t *length, int32_t code, cstr operation)
{
    if (!address) {
        tuzRaiseArgument();
        return false;
    }
    if (address->Family != socket->Family) {
        tuzNetRaise(XERR_ARGUMENT, code, operation, "socket address family mismatch");
        return false;
    }
    return tuzNetAddrToNative(address, native, length);
}

bool tuzNetSocketBind(xnetsocket *socket, const xnetaddr *address)
{
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_BIND, "bind"))
        return false;
    uint8_t native[TUZ_PLATFORM_SOCKADDR_MAX];
    size_t length = sizeof native;
    if (!tuzNetSocketAddrNative(socket, address, native, &length, XNET_ERROR_SOCKET_BIND, "bind"))
        return false;
    if (tuzsyserr err = tuzPlatformSocketBind(socket->Handle, native, length); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_BIND, "bind", "binding socket failed", err);
        return false;
    }
    return true;
}

bool tuzNetSocketListen(xnetsocket *socket, int32_t backlog)
{
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_LISTEN, "listen"))
        return false;
    // A backlog of 0 or less is refused here rather than left to the platform to interpret.
    if (socket->Type != XNET_SOCKET_STREAM || backlog <= 0) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_LISTEN, "listen",
                    "listen requires a stream socket and positive backlog");
        return false;
    }
    if (tuzsyserr err = tuzPlatformSocketListen(socket->Handle, backlog); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_LISTEN, "listen", "listening on socket failed", err);
        return false;
    }
    return true;
}

xnetresult tuzNetSocketAccept(xnetsocket *socket, xnetsocket **client, xnetaddr *remote)
{
    constexpr cstr op = "accept";
    // Cleared before any check, so each error path leaves the caller with null instead of an old
    // pointer.
    if (client)
        *client = nullptr;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_ACCEPT, op))
        return XNET_RESULT_ERROR;
    if (!client) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (!tuzNetSocketTypeIs(socket, XNET_SOCKET_STREAM, XNET_ERROR_SOCKET_ACCEPT, op,
                            "accept requires a stream socket"))
        return XNET_RESULT_ERROR;
    uint8_t native[TUZ_PLATFORM_SOCKADDR_MAX];
    size_t size;
    int fd = -1;
    tuzsyserr err;
    do {
        // The size is reset on each round, because the call replaces the buffer's capacity with
        // the length of the address. After a wait, the connection may already have gone to another
        // accept, so the loop tries again and can wait again.
        size = sizeof native;
        // Only the caller's own flag is passed, not the mode a port forced on the listener. The
        // new descriptor thus matches the flags given to tuzNetSocketWrap below.
        err = tuzPlatformSocketAccept(socket->Handle, socket->OpenFlags & kNonblock, &fd, native, &size);
    } while (err.Code && tuz::net::waitBlocking(socket, err, false));
    if (err.Code) {
        // Reached by a non-blocking caller, or after a wait that failed; no error is raised for
        // AGAIN.
        if (wouldBlock(err.Code))
            return XNET_RESULT_AGAIN;
        raiseSocket(XNET_ERROR_SOCKET_ACCEPT, op, "accepting socket failed", err);
        return XNET_RESULT_ERROR;
    }
    xnetaddr peer;
    // The address is converted only if the caller wants it. On failure the descriptor is closed by
    // hand, because no socket record owns it yet.
    if (remote && !tuzNetAddrFromNative(&peer, native, size)) {
        tuzPlatformSocketClose(fd);
        return XNET_RESULT_ERROR;
    }
    // If this fails, the descriptor has already been closed inside, so there is nothing left to
    // undo.
    xnetsocket *accepted = tuzNetSocketWrap(fd, socket->Family, XNET_SOCKET_STREAM, socket->OpenFlags);
    if (!accepted)
        return XNET_RESULT_ERROR;
    *client = accepted;
    if (remote)
        *remote = peer;
    return XNET_RESULT_OK;
}

xnetresult tuzNetSocketFinishConnect(xnetsocket *socket)
{
    constexpr cstr op = "finish-connect";
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_CONNECT, op))
        return XNET_RESULT_ERROR;
    // The flag is set by tuzNetSocketConnect and cleared by every outcome except AGAIN. A second
    // call after success or failure therefore raises this error instead of repeating the result.
    if (!socket->ConnectPending) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_CONNECT, op, "socket has no pending connection");
        return XNET_RESULT_ERROR;
    }
    tuzplatformconnect state;
    // Two errors are kept apart: err means that the state could not be queried, failure is the
    // reason the connection itself failed.
    tuzsyserr failure = {};
    if (tuzsyserr err = tuzPlatformSocketConnectState(socket->Handle, &state, &failure); err.Code) {
        socket->ConnectPending = 0;
        raiseSocket(XNET_ERROR_SOCKET_CONNECT, op, "querying socket connection failed", err);
        return XNET_RESULT_ERROR;
    }
    // A failure that carries a would-block code counts as still in progress, and the pending flag
    // stays set for the next call.
    if (state == TUZ_PLATFORM_CONNECTING ||
        (state == TUZ_PLATFORM_CONNECT_FAILED && wouldBlock(failure.Code)))
        return XNET_RESULT_AGAIN;
    socket->ConnectPending = 0;
    if (state == TUZ_PLATFORM_CONNECTED)
        return XNET_RESULT_OK;
    raiseSocket(XNET_ERROR_SOCKET_CONNECT, op, "socket connection failed", failure);
    return XNET_RESULT_ERROR;
}

xnetresult tuzNetSocketConnect(xnetsocket *socket, const xnetaddr *remote)
{
    constexpr cstr op = "connect";
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_CONNECT, op))
        return XNET_RESULT_ERROR;
    uint8_t native[TUZ_PLATFORM_SOCKADDR_MAX];
    size_t length = sizeof native;
    if (!tuzNetSocketAddrNative(socket, remote, native, &length, XNET_ERROR_SOCKET_CONNECT, op))
        return XNET_RESULT_ERROR;
    tuzsyserr err = tuzPlatformSocketConnect(socket->Handle, native, length);
    uint32_t code = err.Code;
    // A system answer of already connected counts as success, so repeating the call on a finished
    // connection does no harm.
    if (code == 0 || code == TUZ_SYSERR_WSA_IS_CONNECTED) {
        socket->ConnectPending = 0;
        return XNET_RESULT_OK;
    }
    if (wouldBlock(code)) {
        // Set before the loop, because tuzNetSocketFinishConnect refuses a socket without it. A
        // non-blocking caller gets AGAIN at once and finishes later by calling that function. For
        // a blocking caller whose descriptor a port switched, the loop waits until the socket is
        // writable and then asks for the outcome, repeating while it is still AGAIN.
        socket->ConnectPending = 1;
        xnetresult r = XNET_RESULT_AGAIN;
        while (r == XNET_RESULT_AGAIN && tuz::net::waitBlocking(socket, err, true))
            r = tuzNetSocketFinishConnect(socket);
        return r;
    }
    socket->ConnectPending = 0;
    raiseSocket(XNET_ERROR_SOCKET_CONNECT, op, "connecting socket failed", err);
    return XNET_RESULT_ERROR;
}

bool tuzNetSocketShutdown(xnetsocket *socket, xnetshutdown direction)
{
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_SHUTDOWN, "shutdown"))
        return false;
    // The raw number is checked against both ends, so a value cast from outside the enumeration
    // does not reach the system.
    int32_t how = tuzEnumRaw(direction);
    if (how < XNET_SHUTDOWN_READ || how > XNET_SHUTDOWN_BOTH) {
        tuzRaiseArgument();
        return false;
    }
    if (tuzsyserr err = tuzPlatformSocketShutdown(socket->Handle, how); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_SHUTDOWN, "shutdown", "shutting down socket failed", err);
        return false;
    }
    return true;
}

// The one flag selects both the queried end and the operation name in errors; tuzNetSocketLocal
// and tuzNetSocketRemote only fix its value.
bool tuzNetSocketAddress(xnetsocket *socket, bool remote, xnetaddr *address)
{
    cstr op = remote ? "remote-address" : "local-address";
    if (!tuzNetSocketValid(socket, XNET_ERROR_NATIVE, op))
        return false;
    if (!address) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t native[TUZ_PLATFORM_SOCKADDR_MAX];
    size_t size = sizeof native;
    if (tuzsyserr err = tuzPlatformSocketName(socket->Handle, remote, native, &size); err.Code) {
        raiseSocket(XNET_ERROR_NATIVE, op, "querying socket address failed", err);
        return false;
    }
    // Converted into a local, so the caller's address is unchanged if the conversion fails.
    xnetaddr out;
    if (!tuzNetAddrFromNative(&out, native, size))
        return false;
    *address = out;
    return true;
}

bool tuzNetSocketLocal(xnetsocket *socket, xnetaddr *address)
{
    return tuzNetSocketAddress(socket, false, address);
}

bool tuzNetSocketRemote(xnetsocket *socket, xnetaddr *address)
{
    return tuzNetSocketAddress(socket, true, address);
}

// The range is checked here as well, since this function can be called without passing through
// tuzNetSocketSet. The socket itself must already be known to be valid.
bool tuzNetSocketSetInt(xnetsocket *socket, tuzplatformsockopt option, int64_t value)
{
    if (!optionRange(value, "set-option"))
        return false;
    if (tuzsyserr err = tuzPlatformSocketSetOption(socket->Handle, option, (int)value); err.Code)
        return setFailed(err, "setting socket option failed");
    return true;
}

bool tuzNetSocketGetInt(xnetsocket *socket, tuzplatformsockopt option, int *value)
{
    if (tuzsyserr err = tuzPlatformSocketGetOption(socket->Handle, option, value); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_OPTION, "get-option", "querying socket option failed", err);
        return false;
    }
    return true;
}

// Asks whether the option can be read at all: the value is thrown away, and a failure gives false
// without raising an error.
bool tuzNetSocketProbe(xnetsocket *socket, tuzplatformsockopt option)
{
    int value;
    return tuzPlatformSocketGetOption(socket->Handle, option, &value).Code == 0;
}

bool tuzNetSocketMetaToggle(xnetsocket *socket, tuzplatformsockopt option, uint32_t bits, bool on)
{
    if (tuzsyserr err = tuzPlatformSocketSetOption(socket->Handle, option, on ? 1 : 0); err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_OPTION, "set-datagram-metadata", "setting socket option failed", err);
        return false;
    }
    // Changed only after the system accepted the option, so the mask shows what is really switched
    // on. With a mask of 1 and bits of 2, switching on gives 3 and switching off again gives 1.
    socket->MetaEnabled = on ? socket->MetaEnabled | bits : socket->MetaEnabled & ~bits;
    return true;
}

// Only raises; callers still have to return their own failure value.
void tuzNetSocketUnsupported(cstr operation)
{
    tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_SOCKET_OPTION, operation,
                "socket option is not supported on this platform");
}

bool tuzNetSocketSet(xnetsocket *socket, xnetoption option, int64_t value)
{
    constexpr cstr op = "set-option";
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_OPTION, op))
        return false;
    int32_t o = tuzEnumRaw(option);
    // This check is what lets the default branches of setOption and getOption stand for
    // XNET_OPTION_ERROR alone.
    if (o < XNET_OPTION_NONBLOCK || o > XNET_OPTION_ERROR) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "unknown socket option");
        return false;
    }
    // Only the upper end is tested, because negative values mean off. A linger of 3000000000 gets
    // this specific message; a value below the 32-bit range falls through to the general check.
    if (o == XNET_OPTION_LINGER && value > INT32_MAX) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_SOCKET_OPTION, op, "linger value is out of range");
        return false;
    }
    return optionRange(value, op) && setOption(socket, o, value);
}

bool tuzNetSocketGet(xnetsocket *socket, xnetoption option, int64_t *value)
{
    constexpr cstr op = "get-option";
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_OPTION, op))
        return false;
    int32_t o = tuzEnumRaw(option);
    if (o < XNET_OPTION_NONBLOCK || o > XNET_OPTION_ERROR) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "unknown socket option");
        return false;
    }
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    // Collected in a local, so a failed query leaves the caller's value as it was.
    int64_t out = 0;
    if (!getOption(socket, o, &out))
        return false;
    *value = out;
    return true;
}

// Makes no system call and ignores the requested state. The result only says whether the socket is
// a valid datagram socket.
bool tuzNetSocketConnReset(xnetsocket *socket, bool enabled)
{
    (void)enabled;
    constexpr cstr op = "set-udp-connreset";
    return tuzNetSocketValid(socket, XNET_ERROR_SOCKET_OPTION, op) &&
           tuzNetSocketDgramOnly(socket, op, "UDP connection reset control requires a datagram socket");
}

bool tuzNetSocketMembership(xnetsocket *socket, const xnetaddr *group, const xnetaddr *iface, bool join)
{
    cstr op = join ? "join-multicast" : "leave-multicast";
    if (!multicastSocket(socket, op, "multicast membership requires a datagram socket"))
        return false;
    // The interface is optional, but if given it must have the socket's family, just like the
    // group. The null test on the group has to stand first, as the later tests read it.
    if (!group || group->Family != socket->Family || !tuzNetAddrIsMulticast(group) ||
        (iface && iface->Family != socket->Family)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "invalid multicast group or interface");
        return false;
    }
    // Without an interface, a zero address and scope 0 are passed, which leaves the choice of
    // interface to the system.
    static const uint8_t kAny[4] = {};
    tuzsyserr err = tuzPlatformSocketMembership(socket->Handle, socket->Family, join, group->Address,
                                          iface ? iface->Address : kAny, iface ? iface->Scope : 0);
    if (err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_OPTION, op,
                    join ? "joining multicast group failed" : "leaving multicast group failed", err);
        return false;
    }
    return true;
}

bool tuzNetSocketMulticastJoin(xnetsocket *socket, const xnetaddr *group, const xnetaddr *iface)
{
    return tuzNetSocketMembership(socket, group, iface, true);
}

bool tuzNetSocketMulticastLeave(xnetsocket *socket, const xnetaddr *group, const xnetaddr *iface)
{
    return tuzNetSocketMembership(socket, group, iface, false);
}

bool tuzNetSocketMulticastLoop(xnetsocket *socket, bool enabled)
{
    constexpr cstr op = "set-multicast-loop";
    if (!multicastSocket(socket, op, "multicast loop requires a datagram socket"))
        return false;
    // The flag becomes 1 or 0 on its way into the integer option.
    return multicastOption(socket, TUZ_SOCKOPT_IP_MULTICAST_LOOP, TUZ_SOCKOPT_IPV6_MULTICAST_LOOP, enabled, op,
                           "setting multicast loop failed");
}

bool tuzNetSocketMulticastHopLimit(xnetsocket *socket, uint32_t limit)
{
    constexpr cstr op = "set-multicast-hop-limit";
    if (!multicastSocket(socket, op, "multicast hop limit requires a datagram socket"))
        return false;
    // The hop limit is a single byte in the packet header, so 0 to 255 is accepted and 256 raises
    // a range error. Testing before the cast also keeps large unsigned values from becoming
    // negative.
    if (limit > 255) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_SOCKET_OPTION, op, "multicast hop limit is out of range");
        return false;
    }
    return multicastOption(socket, TUZ_SOCKOPT_IP_MULTICAST_TTL, TUZ_SOCKOPT_IPV6_MULTICAST_HOPS, (int)limit, op,
                           "setting multicast hop limit failed");
}

bool tuzNetSocketMulticastInterface(xnetsocket *socket, const xnetaddr *iface)
{
    constexpr cstr op = "set-multicast-interface";
    if (!multicastSocket(socket, op, "multicast interface requires a datagram socket"))
        return false;
    // A null interface passes this test on purpose: it selects the system's default with the zero
    // address and scope 0 below.
    if (iface && iface->Family != socket->Family) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op,
                    "multicast interface family does not match the socket");
        return false;
    }
    static const uint8_t kAny[4] = {};
    tuzsyserr err = tuzPlatformSocketMulticastInterface(socket->Handle, socket->Family,
                                                  iface ? iface->Address : kAny, iface ? iface->Scope : 0);
    if (err.Code) {
        raiseSocket(XNET_ERROR_SOCKET_OPTION, op, "setting multicast interface failed", err);
        return false;
    }
    return true;
}

}  // extern "C"
