/* The Linux calls behind platform/socket.h. Descriptors are created with
 * SOCK_CLOEXEC so that no socket reaches a child process; sends carry
 * MSG_NOSIGNAL; control messages are walked and written with the kernel's
 * cmsghdr layout (CMSG_FIRSTHDR/CMSG_NXTHDR and their alignment). */
#include "platform/socket.h"

#include <fcntl.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#ifndef UDP_SEGMENT
// Wraps the Linux socket calls so that each failure comes back as a tuzsyserr and results go
// through out parameters. Message calls turn a tuzplatformmsg into a msghdr, or skip the header
// for a single plain span, and repeat when a signal interrupts them. A connect that reports itself
// under way is followed up with tuzPlatformSocketConnectState. Control data is built one record at
// a time with tuzPlatformCmsgPut before a send and taken apart with tuzPlatformCmsgNext after a
// receive, both moving an offset the caller keeps. The descriptors belong to the caller, and no
// state is kept between calls.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

using tuz::platform::kDgramBatchMax;
using tuz::platform::WriteSpan;

// headerOf passes an array of WriteSpan to the kernel as an iovec array without copying it, so
// size and field offsets must match exactly.
static_assert(sizeof(WriteSpan) == sizeof(struct iovec), "spans are iovecs");
static_assert(offsetof(WriteSpan, Data) == offsetof(struct iovec, iov_base), "iovec base");
static_assert(offsetof(WriteSpan, Size) == offsetof(struct iovec, iov_len), "iovec length");
static_assert(TUZ_PLATFORM_SOCKADDR_MAX >= sizeof(sockaddr_in6), "native address room");
// Room for one IPv6 packet info and three integer records. On a 64-bit target that is 40 + 3 * 24
// = 112 bytes.
static_assert(TUZ_PLATFORM_CMSG_SEND_MAX >=
                  CMSG_SPACE(sizeof(in6_pktinfo)) + 3 * CMSG_SPACE(sizeof(int)),
              "send control room");

namespace {

tuzsyserr socketError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_SOCKET); }

// Only 6 selects IPv6; any other value gives an IPv4 socket.
int familyOf(uint16_t family) { return family == 6 ? AF_INET6 : AF_INET; }

// Repeats a call while a signal interrupts it, then returns 0 or the errno value. The call's own
// result is not returned, so the lambdas that need it assign it to an outer n. Only a negative
// result is a failure: a recv of 0 bytes at the end of a stream counts as success.
template <typename Call> int retry(Call call)
{
    for (;;) {
        if (call() >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// The kernel's name for an option; byte marks those that tuzPlatformSocketSetOption passes as one
// unsigned char instead of an int.
struct Option {
    int level, name;
    bool byte;
};

Option optionOf(tuzplatformsockopt option)
{
    switch (option) {
    case TUZ_SOCKOPT_REUSEADDR: return {SOL_SOCKET, SO_REUSEADDR, false};
    case TUZ_SOCKOPT_REUSEPORT: return {SOL_SOCKET, SO_REUSEPORT, false};
    case TUZ_SOCKOPT_NODELAY: return {IPPROTO_TCP, TCP_NODELAY, false};
    case TUZ_SOCKOPT_KEEPALIVE: return {SOL_SOCKET, SO_KEEPALIVE, false};
    case TUZ_SOCKOPT_BROADCAST: return {SOL_SOCKET, SO_BROADCAST, false};
    case TUZ_SOCKOPT_V6ONLY: return {IPPROTO_IPV6, IPV6_V6ONLY, false};
    case TUZ_SOCKOPT_RCVBUF: return {SOL_SOCKET, SO_RCVBUF, false};
    case TUZ_SOCKOPT_SNDBUF: return {SOL_SOCKET, SO_SNDBUF, false};
    case TUZ_SOCKOPT_ERROR: return {SOL_SOCKET, SO_ERROR, false};
    case TUZ_SOCKOPT_IP_TTL: return {IPPROTO_IP, IP_TTL, false};
    case TUZ_SOCKOPT_IP_TOS: return {IPPROTO_IP, IP_TOS, false};
    case TUZ_SOCKOPT_IP_MTU: return {IPPROTO_IP, IP_MTU, false};
    case TUZ_SOCKOPT_IP_PKTINFO: return {IPPROTO_IP, IP_PKTINFO, false};
    case TUZ_SOCKOPT_IP_RECVTTL: return {IPPROTO_IP, IP_RECVTTL, false};
    case TUZ_SOCKOPT_IP_RECVTOS: return {IPPROTO_IP, IP_RECVTOS, false};
    case TUZ_SOCKOPT_IP_MULTICAST_LOOP: return {IPPROTO_IP, IP_MULTICAST_LOOP, true};
    case TUZ_SOCKOPT_IP_MULTICAST_TTL: return {IPPROTO_IP, IP_MULTICAST_TTL, true};
    case TUZ_SOCKOPT_IPV6_UNICAST_HOPS: return {IPPROTO_IPV6, IPV6_UNICAST_HOPS, false};
    case TUZ_SOCKOPT_IPV6_TCLASS: return {IPPROTO_IPV6, IPV6_TCLASS, false};
    case TUZ_SOCKOPT_IPV6_MTU: return {IPPROTO_IPV6, IPV6_MTU, false};
    case TUZ_SOCKOPT_IPV6_RECVPKTINFO: return {IPPROTO_IPV6, IPV6_RECVPKTINFO, false};
    case TUZ_SOCKOPT_IPV6_RECVHOPLIMIT: return {IPPROTO_IPV6, IPV6_RECVHOPLIMIT, false};
    case TUZ_SOCKOPT_IPV6_RECVTCLASS: return {IPPROTO_IPV6, IPV6_RECVTCLASS, false};
    case TUZ_SOCKOPT_IPV6_MULTICAST_LOOP: return {IPPROTO_IPV6, IPV6_MULTICAST_LOOP, false};
    case TUZ_SOCKOPT_IPV6_MULTICAST_HOPS: return {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, false};
    case TUZ_SOCKOPT_UDP_GRO: return {IPPROTO_UDP, UDP_GRO, false};
    case TUZ_SOCKOPT_UDP_SEGMENT: return {IPPROTO_UDP, UDP_SEGMENT, false};
    }
    // Reached for a value outside the enum. The kernel refuses this level, so the caller gets an
    // ordinary option error.
    return {-1, -1, false};
}

// Indexed by the caller's mode number, whose order differs from the kernel's: mode 0 is
// IP_PMTUDISC_WANT, which Linux numbers 1. The IPv6 table must keep the same order.
constexpr int kPmtuModes[4] = {IP_PMTUDISC_WANT, IP_PMTUDISC_DO, IP_PMTUDISC_DONT, IP_PMTUDISC_PROBE};
constexpr int kPmtuModes6[4] = {IPV6_PMTUDISC_WANT, IPV6_PMTUDISC_DO, IPV6_PMTUDISC_DONT,
                                IPV6_PMTUDISC_PROBE};

// The result only borrows the name, spans and control buffer, so these must outlive the system
// call. A missing name or control buffer gets length 0 whatever size msg states.
msghdr headerOf(const tuzplatformmsg *msg)
{
    msghdr h = {};
    h.msg_name = msg->Name;
    h.msg_namelen = msg->Name ? (socklen_t)msg->NameSize : 0;
    // msg_iov has no const form; the kernel reads the span array but does not change it.
    h.msg_iov = reinterpret_cast<iovec *>(const_cast<WriteSpan *>(msg->Spans));
    h.msg_iovlen = msg->Count;
    h.msg_control = msg->Control;
    h.msg_controllen = msg->Control ? msg->ControlSize : 0;
    return h;
}

/* One span without name or control: recv/send spare the kernel the message
 * header and vector copies. */
bool plain(const tuzplatformmsg *msg) { return msg->Count == 1 && !msg->Name && !msg->Control; }

}  // namespace

extern "C" {

tuzsyserr tuzPlatformSocketOpen(uint16_t family, int type, bool nonblock, int *fd)
{
    // Type 1 is a stream and anything else a datagram socket. Setting close-on-exec in the socket
    // call itself leaves no moment in which a fork and exec on another thread could inherit the
    // descriptor.
    int kind = (type == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0);
    int s = socket(familyOf(family), kind, type == 1 ? IPPROTO_TCP : IPPROTO_UDP);
    if (s < 0)
        return socketError(errno);
    *fd = s;
    return {};
}

tuzsyserr tuzPlatformSocketClose(int fd)
{
    /* Linux releases the descriptor even when close reports EINTR. */
    if (close(fd) == 0 || errno == EINTR)
        return {};
    return socketError(errno);
}

tuzsyserr tuzPlatformSocketSetNonblock(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return socketError(errno);
    int next = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // The second system call is skipped when the flag already has the wanted value. The other
    // status flags are carried over, since F_SETFL replaces the whole set.
    if (next != flags && fcntl(fd, F_SETFL, next) < 0)
        return socketError(errno);
    return {};
}

tuzsyserr tuzPlatformSocketBind(int fd, const void *native, size_t size)
{
    return socketError(bind(fd, static_cast<const sockaddr *>(native), (socklen_t)size) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketListen(int fd, int backlog)
{
    return socketError(listen(fd, backlog) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketAccept(int fd, bool nonblock, int *client, void *native, size_t *size)
{
    for (;;) {
        // Set again on every attempt, because accept4 uses it both as the buffer's capacity and as
        // the returned length.
        socklen_t len = (socklen_t)*size;
        int c = accept4(fd, static_cast<sockaddr *>(native), &len,
                        SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0));
        if (c >= 0) {
            *client = c;
            *size = len;
            return {};
        }
        // These errors concern a signal or one connection that failed before it was taken, as
        // Linux hands a new connection's pending network errors to accept. The listener itself
        // still works, so the next connection is tried. Others, such as EAGAIN on a non-blocking
        // listener, go to the caller.
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            continue;
        default:
            return socketError(errno);
        }
    }
}

tuzsyserr tuzPlatformSocketConnect(int fd, const void *native, size_t size)
{
    /* An interrupted connect keeps running: report it as under way. */
    if (connect(fd, static_cast<const sockaddr *>(native), (socklen_t)size) == 0)
        return {};
    return socketError(errno == EINTR ? EINPROGRESS : errno);
}

// Finds out how a started connect stands without waiting. The return value reports a failure of
// the query itself, while *err holds the error of the connect.
tuzsyserr tuzPlatformSocketConnectState(int fd, tuzplatformconnect *state, tuzsyserr *err)
{
    int value = 0;
    socklen_t len = sizeof value;
    // Reading SO_ERROR also clears it, so a failure is seen here only once; the poll below covers
    // later calls.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return socketError(errno);
    *err = socketError(value);
    if (value != 0) {
        *state = TUZ_PLATFORM_CONNECT_FAILED;
        return {};
    }
    sockaddr_storage peer;
    len = sizeof peer;
    // No pending error does not yet mean connected. Only a connected socket has a peer name, and
    // ENOTCONN leaves two cases: still connecting, or failed earlier.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0) {
        *state = TUZ_PLATFORM_CONNECTED;
        return {};
    }
    if (errno != ENOTCONN)
        return socketError(errno);
    // A timeout of 0 makes this a pure query. A connect still under way shows neither POLLERR nor
    // POLLHUP.
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0)
        return socketError(errno);
    if (p.revents & (POLLERR | POLLHUP)) {
        /* Failed, and its error was already taken by an earlier reader. */
        *state = TUZ_PLATFORM_CONNECT_FAILED;
        *err = socketError(ENOTCONN);
    } else {
        *state = TUZ_PLATFORM_CONNECTING;
    }
    return {};
}

tuzsyserr tuzPlatformSocketShutdown(int fd, int how)
{
    // 1 closes the receiving side, 2 the sending side, and any other value both.
    int native = how == 1 ? SHUT_RD : how == 2 ? SHUT_WR : SHUT_RDWR;
    return socketError(shutdown(fd, native) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketName(int fd, bool peer, void *native, size_t *size)
{
    // Goes in as the buffer's capacity and comes back as the address's real length, which can be
    // larger than the capacity if the kernel had to cut the address.
    socklen_t len = (socklen_t)*size;
    int rc = peer ? getpeername(fd, static_cast<sockaddr *>(native), &len)
                  : getsockname(fd, static_cast<sockaddr *>(native), &len);
    if (rc != 0)
        return socketError(errno);
    *size = len;
    return {};
}

// For a stream this is the number of unread bytes, for a UDP socket the size of the next datagram,
// so 0 can also mean an empty datagram.
tuzsyserr tuzPlatformSocketAvailable(int fd, size_t *bytes)
{
    int value = 0;
    if (ioctl(fd, FIONREAD, &value) != 0)
        return socketError(errno);
    *bytes = (size_t)value;
    return {};
}

tuzsyserr tuzPlatformSocketWaitReady(int fd, bool write)
{
    // Waits without a time limit. An error or hang-up also ends the wait and counts as success
    // here; the next read or write then reports it.
    pollfd p = {fd, (short)(write ? POLLOUT : POLLIN), 0};
    return socketError(retry([&] { return poll(&p, 1, -1); }));
}

tuzsyserr tuzPlatformSocketRecvMsg(int fd, tuzplatformmsg *msg, uint32_t mode, size_t *bytes)
{
    int flags = (mode & TUZ_PLATFORM_IO_DONTWAIT ? MSG_DONTWAIT : 0) |
                (mode & TUZ_PLATFORM_IO_PEEK ? MSG_PEEK : 0);
    ssize_t n;
    /* A datagram's truncation is only told by recvmsg. */
    if (plain(msg) && (mode & TUZ_PLATFORM_IO_STREAM)) {
        // A result of 0 for a non-empty span is the end of the stream and is returned as success
        // with *bytes 0.
        int err = retry([&] { return n = recv(fd, msg->Spans[0].Data, msg->Spans[0].Size, flags); });
        if (err)
            return socketError(err);
        *bytes = (size_t)n;
        // This path has no name, control data or truncation to report, so the fields are reset
        // rather than left with values from an earlier receive.
        msg->NameSize = msg->ControlSize = 0;
        msg->Flags = 0;
        return {};
    }
    msghdr h = headerOf(msg);
    // Descriptors that arrive in control data are made close-on-exec too, in the same step that
    // creates them.
    flags |= MSG_CMSG_CLOEXEC;
    int err = retry([&] { return n = recvmsg(fd, &h, flags); });
    if (err)
        return socketError(err);
    *bytes = (size_t)n;
    // The kernel writes the lengths it used into the header copy, so they are carried back to msg;
    // without a buffer the size is 0. On an error msg stays as it was.
    msg->NameSize = msg->Name ? h.msg_namelen : 0;
    msg->ControlSize = msg->Control ? h.msg_controllen : 0;
    msg->Flags = (h.msg_flags & MSG_TRUNC ? TUZ_PLATFORM_MSG_TRUNC : 0) |
                 (h.msg_flags & MSG_CTRUNC ? TUZ_PLATFORM_MSG_CTRUNC : 0);
    return {};
}

tuzsyserr tuzPlatformSocketSendMsg(int fd, const tuzplatformmsg *msg, uint32_t mode, size_t *bytes)
{
    int flags = MSG_NOSIGNAL | (mode & TUZ_PLATFORM_IO_DONTWAIT ? MSG_DONTWAIT : 0) |
                (mode & TUZ_PLATFORM_IO_MORE ? MSG_MORE : 0);
    ssize_t n;
    // Unlike on receive, datagrams may take this path too, as a send has no truncation flag to
    // return. *bytes may be less than the span's size on a stream, and the caller sends the rest.
    if (plain(msg)) {
        int err = retry([&] { return n = send(fd, msg->Spans[0].Data, msg->Spans[0].Size, flags); });
        if (err)
            return socketError(err);
        *bytes = (size_t)n;
        return {};
    }
    msghdr h = headerOf(msg);
    int err = retry([&] { return n = sendmsg(fd, &h, flags); });
    if (err)
        return socketError(err);
    *bytes = (size_t)n;
    return {};
}

// Sends up to kDgramBatchMax messages with one system call. Success may cover only the first *sent
// of them, and only that many entries of bytes are filled, so the caller goes on from msgs +
// *sent. TUZ_PLATFORM_IO_MORE has no effect here.
tuzsyserr tuzPlatformSocketSendBatch(int fd, const tuzplatformmsg *msgs, size_t count, uint32_t mode,
                                     size_t *sent, size_t *bytes)
{
    mmsghdr h[kDgramBatchMax];
    // The header array has a fixed size on the stack; a longer batch is shortened, not refused.
    if (count > kDgramBatchMax)
        count = kDgramBatchMax;
    for (size_t i = 0; i < count; i++)
        h[i] = {headerOf(&msgs[i]), 0};
    int flags = MSG_NOSIGNAL | (mode & TUZ_PLATFORM_IO_DONTWAIT ? MSG_DONTWAIT : 0);
    int n = 0;
    *sent = 0;
    // sendmmsg fails only if the first message fails. An error at a later one ends the batch early
    // and shows up as a smaller count.
    if (int err = retry([&] { return n = sendmmsg(fd, h, (unsigned)count, flags); }))
        return socketError(err);
    for (int i = 0; i < n; i++)
        bytes[i] = h[i].msg_len;
    *sent = (size_t)n;
    return {};
}

// Sends from the given file offset without moving the file's own position. *offset advances by the
// bytes sent: a call at 1000 that sends 400 leaves 1400. Fewer than count may go out, and 0 for a
// non-zero count means the file's end was reached.
tuzsyserr tuzPlatformSocketSendFile(int fd, intptr_t file, int64_t *offset, size_t count, size_t *sent)
{
    off_t at = (off_t)*offset;
    ssize_t n;
    // at is a local copy, so a failed call leaves the caller's *offset unchanged.
    int err = retry([&] { return n = sendfile(fd, (int)file, &at, count); });
    if (err)
        return socketError(err);
    *offset = at;
    *sent = (size_t)n;
    return {};
}

tuzsyserr tuzPlatformSocketSetOption(int fd, tuzplatformsockopt option, int value)
{
    Option o = optionOf(option);
    if (o.byte) {
        // Narrowed to one byte, so the value has to be within 0 to 255; 256 would arrive as 0.
        unsigned char b = (unsigned char)value;
        return socketError(setsockopt(fd, o.level, o.name, &b, sizeof b) == 0 ? 0 : errno);
    }
    return socketError(setsockopt(fd, o.level, o.name, &value, sizeof value) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketGetOption(int fd, tuzplatformsockopt option, int *value)
{
    Option o = optionOf(option);
    // Starts as zero and is passed with its full size; the kernel shortens len when it returns
    // less. Buffer sizes read back doubled, as Linux doubles what SO_RCVBUF and SO_SNDBUF are
    // given.
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, o.level, o.name, &v, &len) != 0)
        return socketError(errno);
    /* Byte options may come back as one byte. */
    *value = len == 1 ? (int)*reinterpret_cast<unsigned char *>(&v) : v;
    /* The pending error is handed up in Winsock numbering like every failure. */
    if (option == TUZ_SOCKOPT_ERROR)
        *value = (int)tuzSysErrFromErrno(*value, TUZ_SYSERR_SOCKET);
    return {};
}

tuzsyserr tuzPlatformSocketSetLinger(int fd, bool on, int seconds)
{
    // The time is forced to 0 when lingering is off. On with 0 seconds is a different setting:
    // close then drops unsent data and resets a TCP connection.
    linger l = {on ? 1 : 0, on ? seconds : 0};
    return socketError(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketGetLinger(int fd, bool *on, int *seconds)
{
    linger l = {};
    socklen_t len = sizeof l;
    if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0)
        return socketError(errno);
    *on = l.l_onoff != 0;
    *seconds = l.l_linger;
    return {};
}

tuzsyserr tuzPlatformSocketSetPmtuMode(int fd, uint16_t family, int mode)
{
    // mode is used as an index without a check, so the caller must pass 0 to 3.
    int v = family == 6 ? kPmtuModes6[mode] : kPmtuModes[mode];
    int level = family == 6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int name = family == 6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
    return socketError(setsockopt(fd, level, name, &v, sizeof v) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketGetPmtuMode(int fd, uint16_t family, int *mode)
{
    int v = 0;
    socklen_t len = sizeof v;
    int level = family == 6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int name = family == 6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
    if (getsockopt(fd, level, name, &v, &len) != 0)
        return socketError(errno);
    const int *table = family == 6 ? kPmtuModes6 : kPmtuModes;
    *mode = -1;
    // Maps the kernel's value back by searching the table, so IP_PMTUDISC_DO gives mode 1. A
    // kernel mode that is not in the table leaves -1, and the call still succeeds.
    for (int i = 0; i < 4; i++)
        if (table[i] == v)
            *mode = i;
    return {};
}

tuzsyserr tuzPlatformSocketMembership(int fd, uint16_t family, bool join, const uint8_t group[16],
                                const uint8_t local[4], uint32_t index)
{
    if (family == 6) {
        ipv6_mreq m = {};
        memcpy(&m.ipv6mr_multiaddr, group, 16);
        m.ipv6mr_interface = index;
        int name = join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP;
        return socketError(setsockopt(fd, IPPROTO_IPV6, name, &m, sizeof m) == 0 ? 0 : errno);
    }
    ip_mreq m = {};
    memcpy(&m.imr_multiaddr, group, 4);
    memcpy(&m.imr_interface, local, 4);
    int name = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    return socketError(setsockopt(fd, IPPROTO_IP, name, &m, sizeof m) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformSocketMulticastInterface(int fd, uint16_t family, const uint8_t local[4],
                                        uint32_t index)
{
    if (family == 6) {
        // IPv6 takes the interface index in host byte order, while IPv4 below takes the
        // interface's address in network order as it stands in local.
        unsigned v = index;
        return socketError(setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &v, sizeof v) == 0 ? 0 : errno);
    }
    in_addr a;
    memcpy(&a, local, 4);
    return socketError(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0 ? 0 : errno);
}

// Decodes the record at *offset and moves the offset to the next one; start with 0 and call until
// it returns false. False stands for the end as well as for a record that does not fit, and leaves
// *offset and *out unchanged. Unknown records are still returned, as TUZ_CMSG_OTHER, so the walk
// goes on past them.
bool tuzPlatformCmsgNext(const void *control, size_t length, size_t *offset, tuzplatformcmsg *out)
{
    const uint8_t *base = static_cast<const uint8_t *>(control);
    size_t at = *offset;
    if (!control || at >= length || length - at < sizeof(cmsghdr))
        return false;
    cmsghdr h;
    memcpy(&h, base + at, sizeof h);
    // A length below the header's own size would make the payload size wrap around, and one beyond
    // the buffer would lead the reads below outside it.
    if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > length - at)
        return false;
    const uint8_t *data = base + at + CMSG_LEN(0);
    size_t size = h.cmsg_len - CMSG_LEN(0);
    // Records start at aligned offsets. A one-byte IP_TOS record on a 64-bit target has length 16
    // + 1 = 17 and a step of 24. The last record may lack its padding, so the offset is held at
    // length instead of passing it.
    size_t step = CMSG_ALIGN(h.cmsg_len);
    *offset = step > length - at ? length : at + step;

    memset(out, 0, sizeof *out);
    // Any level but IPPROTO_IPV6 gives 4, so a UDP_GRO record reads as family 4 on an IPv6 socket
    // too.
    out->Family = h.cmsg_level == IPPROTO_IPV6 ? 6 : 4;
    /* Integer payloads: an int, or a single byte (IP_TOS on receive). */
    auto value = [&] {
        int v = 0;
        if (size >= sizeof v)
            memcpy(&v, data, sizeof v);
        else if (size >= 1)
            v = data[0];
        return (uint32_t)v;
    };
    if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_PKTINFO && size >= sizeof(in_pktinfo)) {
        in_pktinfo p;
        memcpy(&p, data, sizeof p);
        out->Kind = TUZ_CMSG_PKTINFO;
        out->Interface = (uint32_t)p.ipi_ifindex;
        // On receive, ipi_addr is the destination address from the packet's header.
        memcpy(out->Address, &p.ipi_addr, 4);
    } else if (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_PKTINFO &&
               size >= sizeof(in6_pktinfo)) {
        in6_pktinfo p;
        memcpy(&p, data, sizeof p);
        out->Kind = TUZ_CMSG_PKTINFO;
        out->Interface = p.ipi6_ifindex;
        memcpy(out->Address, &p.ipi6_addr, 16);
    } else if ((h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_TTL) ||
               (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_HOPLIMIT)) {
        out->Kind = TUZ_CMSG_HOP_LIMIT;
        out->Value = value();
    } else if ((h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_TOS) ||
               (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_TCLASS)) {
        out->Kind = TUZ_CMSG_TRAFFIC_CLASS;
        out->Value = value() & 0xFF;
    } else if (h.cmsg_level == IPPROTO_UDP && h.cmsg_type == UDP_GRO && size >= 1) {
        out->Kind = TUZ_CMSG_SEGMENT_SIZE;
        out->Value = value();
    } else {
        out->Kind = TUZ_CMSG_OTHER;
    }
    return true;
}

// Appends one record at *offset and moves the offset past it, padding included. When it returns
// false, because the kind cannot be sent or the room is too small, the buffer and *offset are
// unchanged. The final *offset is the control size to send.
bool tuzPlatformCmsgPut(void *control, size_t capacity, size_t *offset, const tuzplatformcmsg *in)
{
    int level, type;
    // Sized for in6_pktinfo, the largest payload written here: 20 bytes against 12 for in_pktinfo.
    uint8_t payload[sizeof(in6_pktinfo)] = {};
    size_t size;
    switch (in->Kind) {
    case TUZ_CMSG_PKTINFO:
        if (in->Family == 6) {
            in6_pktinfo p = {};
            memcpy(&p.ipi6_addr, in->Address, 16);
            p.ipi6_ifindex = in->Interface;
            memcpy(payload, &p, sizeof p);
            level = IPPROTO_IPV6, type = IPV6_PKTINFO, size = sizeof p;
        } else {
            /* ipi_spec_dst is the source a send uses. */
            in_pktinfo p = {};
            memcpy(&p.ipi_spec_dst, in->Address, 4);
            p.ipi_ifindex = (int)in->Interface;
            memcpy(payload, &p, sizeof p);
            level = IPPROTO_IP, type = IP_PKTINFO, size = sizeof p;
        }
        break;
    case TUZ_CMSG_HOP_LIMIT:
    case TUZ_CMSG_TRAFFIC_CLASS: {
        int v = (int)in->Value;
        memcpy(payload, &v, sizeof v);
        size = sizeof v;
        level = in->Family == 6 ? IPPROTO_IPV6 : IPPROTO_IP;
        if (in->Kind == TUZ_CMSG_HOP_LIMIT)
            type = in->Family == 6 ? IPV6_HOPLIMIT : IP_TTL;
        else
            type = in->Family == 6 ? IPV6_TCLASS : IP_TOS;
        break;
    }
    case TUZ_CMSG_SEGMENT_SIZE: {
        // The kernel expects exactly 16 bits for UDP_SEGMENT on a send, although it delivers
        // UDP_GRO as an int.
        uint16_t v = (uint16_t)in->Value;
        memcpy(payload, &v, sizeof v);
        size = sizeof v;
        level = IPPROTO_UDP, type = UDP_SEGMENT;
        break;
    }
    default:
        return false;
    }
    size_t at = CMSG_ALIGN(*offset);
    // at is compared with capacity first, so the subtraction cannot wrap around.
    if (!control || at > capacity || capacity - at < CMSG_SPACE(size))
        return false;
    uint8_t *base = static_cast<uint8_t *>(control) + at;
    // Clears the padding too, so no old buffer content is passed along with the record.
    memset(base, 0, CMSG_SPACE(size));
    cmsghdr h = {};
    // The length leaves out the trailing padding but the offset includes it: an int payload on a
    // 64-bit target gives cmsg_len 20 and moves *offset by 24.
    h.cmsg_len = CMSG_LEN(size);
    h.cmsg_level = level;
    h.cmsg_type = type;
    memcpy(base, &h, sizeof h);
    memcpy(base + CMSG_LEN(0), payload, size);
    *offset = at + CMSG_SPACE(size);
    return true;
}

}  // extern "C"
