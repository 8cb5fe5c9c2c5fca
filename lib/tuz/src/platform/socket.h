/* Linux socket calls of the network layer: descriptors opened close-on-exec,
 * accept4, non-blocking connects and their state, scatter/gather messages
 * with names and control data, sendfile, options by a neutral name, linger,
 * path MTU modes, multicast, and the kernel's control-message layout behind
 * a reader and a writer of neutral records. Failures come back as tuzsyserr
 * in Winsock numbering (EINTR is retried); the module raises them. */
#ifndef TUZ_PLATFORM_SOCKET_H
#define TUZ_PLATFORM_SOCKET_H

#include <tuz/core.h>

#include "platform/syserr.h"

namespace tuz::platform {

/* A writable span, laid out as struct iovec. */
struct WriteSpan {
    uint8_t *Data;
    size_t Size;
};

/* Messages one batch send hands the kernel at most. */
constexpr size_t kDgramBatchMax = 64;

/* A connection accepted on Linux starts with the listening socket's TCP
 * no-delay and keep-alive settings. */
constexpr bool kAcceptInheritsOptions = true;

}  // namespace tuz::platform

TUZ_BEGIN_DECLS

/* Native socket address capacity: sockaddr_in6 with room to spare. */
#define TUZ_PLATFORM_SOCKADDR_MAX 32

/* type: 1 stream (TCP), 2 datagram (UDP). */
tuzsyserr tuzPlatformSocketOpen(uint16_t family, int type, bool nonblock, int *fd);
tuzsyserr tuzPlatformSocketClose(int fd);
tuzsyserr tuzPlatformSocketSetNonblock(int fd, bool on);
tuzsyserr tuzPlatformSocketBind(int fd, const void *native, size_t size);
tuzsyserr tuzPlatformSocketListen(int fd, int backlog);
/* accept4 with SOCK_CLOEXEC (and SOCK_NONBLOCK); *size holds the capacity on
 * entry and the address length on return. Connections the kernel reports as
 * failed before they were taken are skipped, as accept(2) advises. */
tuzsyserr tuzPlatformSocketAccept(int fd, bool nonblock, int *client, void *native, size_t *size);
tuzsyserr tuzPlatformSocketConnect(int fd, const void *native, size_t size);

typedef enum tuzplatformconnect {
    TUZ_PLATFORM_CONNECTED = 0,
    TUZ_PLATFORM_CONNECTING = 1,
    TUZ_PLATFORM_CONNECT_FAILED = 2 /* *err holds the connection's failure */
} tuzplatformconnect;
/* State of a non-blocking connect: SO_ERROR, then the peer name, then a
 * zero-time poll tell a failed, established or still running connect apart
 * (SO_ERROR alone reads 0 while the handshake runs). */
tuzsyserr tuzPlatformSocketConnectState(int fd, tuzplatformconnect *state, tuzsyserr *err);

/* how: 1 receive, 2 send, 3 both. */
tuzsyserr tuzPlatformSocketShutdown(int fd, int how);
/* getsockname (peer false) or getpeername; *size as for accept. */
tuzsyserr tuzPlatformSocketName(int fd, bool peer, void *native, size_t *size);
/* Bytes queued for reading (FIONREAD). */
tuzsyserr tuzPlatformSocketAvailable(int fd, size_t *bytes);
/* Blocks until the descriptor is readable (or writable) or has an error or a
 * hang-up; blocking calls on a descriptor switched to non-blocking use it. */
tuzsyserr tuzPlatformSocketWaitReady(int fd, bool write);

/* One message for recvmsg/sendmsg; Spans has the layout of struct iovec. */
typedef struct tuzplatformmsg {
    const tuz::platform::WriteSpan *Spans;
    size_t Count;
    void *Name;          /* source (receive) or destination (send); NULL for none */
    size_t NameSize;     /* capacity or length; receive: length out */
    void *Control;       /* NULL for none */
    size_t ControlSize;  /* capacity or length; receive: length out */
    uint32_t Flags;      /* receive out: TUZ_PLATFORM_MSG_ bits */
} tuzplatformmsg;

#define TUZ_PLATFORM_MSG_TRUNC 0x01u  /* the datagram was longer than the buffers */
#define TUZ_PLATFORM_MSG_CTRUNC 0x02u /* the control data was cut */

#define TUZ_PLATFORM_IO_DONTWAIT 0x01u
#define TUZ_PLATFORM_IO_PEEK 0x02u
#define TUZ_PLATFORM_IO_STREAM 0x04u /* a stream socket: no datagram flags wanted */
#define TUZ_PLATFORM_IO_MORE 0x08u   /* send: more follows at once, hold a partial segment for it */

tuzsyserr tuzPlatformSocketRecvMsg(int fd, tuzplatformmsg *msg, uint32_t mode, size_t *bytes);
/* Always MSG_NOSIGNAL: a reset peer is an error, never a signal. */
tuzsyserr tuzPlatformSocketSendMsg(int fd, const tuzplatformmsg *msg, uint32_t mode, size_t *bytes);
/* sendmmsg of count messages (at most kDgramBatchMax), MSG_NOSIGNAL;
 * *sent counts the messages the kernel took and bytes[i] holds each one's
 * length. The kernel reports only a first message's failure: after a short
 * count, sending from message *sent on tells whether it failed or would
 * block. */
tuzsyserr tuzPlatformSocketSendBatch(int fd, const tuzplatformmsg *msgs, size_t count, uint32_t mode,
                                     size_t *sent, size_t *bytes);
/* sendfile of count bytes of file from *offset, which advances; *sent is 0 at
 * the end of the file. */
tuzsyserr tuzPlatformSocketSendFile(int fd, intptr_t file, int64_t *offset, size_t count, size_t *sent);

/* Integer socket options by neutral name. */
typedef enum tuzplatformsockopt {
    TUZ_SOCKOPT_REUSEADDR,
    TUZ_SOCKOPT_REUSEPORT,
    TUZ_SOCKOPT_NODELAY,
    TUZ_SOCKOPT_KEEPALIVE,
    TUZ_SOCKOPT_BROADCAST,
    TUZ_SOCKOPT_V6ONLY,
    TUZ_SOCKOPT_RCVBUF,
    TUZ_SOCKOPT_SNDBUF,
    TUZ_SOCKOPT_ERROR,
    TUZ_SOCKOPT_IP_TTL,
    TUZ_SOCKOPT_IP_TOS,
    TUZ_SOCKOPT_IP_MTU,
    TUZ_SOCKOPT_IP_PKTINFO,
    TUZ_SOCKOPT_IP_RECVTTL,
    TUZ_SOCKOPT_IP_RECVTOS,
    TUZ_SOCKOPT_IP_MULTICAST_LOOP, /* one byte */
    TUZ_SOCKOPT_IP_MULTICAST_TTL,  /* one byte */
    TUZ_SOCKOPT_IPV6_UNICAST_HOPS,
    TUZ_SOCKOPT_IPV6_TCLASS,
    TUZ_SOCKOPT_IPV6_MTU,
    TUZ_SOCKOPT_IPV6_RECVPKTINFO,
    TUZ_SOCKOPT_IPV6_RECVHOPLIMIT,
    TUZ_SOCKOPT_IPV6_RECVTCLASS,
    TUZ_SOCKOPT_IPV6_MULTICAST_LOOP,
    TUZ_SOCKOPT_IPV6_MULTICAST_HOPS,
    TUZ_SOCKOPT_UDP_GRO,
    TUZ_SOCKOPT_UDP_SEGMENT
} tuzplatformsockopt;

tuzsyserr tuzPlatformSocketSetOption(int fd, tuzplatformsockopt option, int value);
/* TUZ_SOCKOPT_ERROR reads the pending error in Winsock numbering. */
tuzsyserr tuzPlatformSocketGetOption(int fd, tuzplatformsockopt option, int *value);
tuzsyserr tuzPlatformSocketSetLinger(int fd, bool on, int seconds);
tuzsyserr tuzPlatformSocketGetLinger(int fd, bool *on, int *seconds);
/* Path MTU discovery: mode 0 want, 1 do, 2 don't, 3 probe; Get gives -1 for
 * any other kernel value. */
tuzsyserr tuzPlatformSocketSetPmtuMode(int fd, uint16_t family, int mode);
tuzsyserr tuzPlatformSocketGetPmtuMode(int fd, uint16_t family, int *mode);
/* IPv4: group and interface address (first 4 bytes); IPv6: group and index. */
tuzsyserr tuzPlatformSocketMembership(int fd, uint16_t family, bool join, const uint8_t group[16],
                                const uint8_t local[4], uint32_t index);
tuzsyserr tuzPlatformSocketMulticastInterface(int fd, uint16_t family, const uint8_t local[4],
                                        uint32_t index);

/* Control messages in neutral form. */
typedef enum tuzplatformcmsgkind {
    TUZ_CMSG_OTHER = 0,
    TUZ_CMSG_PKTINFO = 1,       /* Address (destination or source), Interface */
    TUZ_CMSG_HOP_LIMIT = 2,     /* Value: IP_TTL or IPV6_HOPLIMIT */
    TUZ_CMSG_TRAFFIC_CLASS = 3, /* Value: IP_TOS or IPV6_TCLASS */
    TUZ_CMSG_SEGMENT_SIZE = 4   /* Value: UDP_GRO on receive, UDP_SEGMENT on send */
} tuzplatformcmsgkind;

typedef struct tuzplatformcmsg {
    tuzplatformcmsgkind Kind;
    uint16_t Family;    /* 4 or 6: the level the message came from or goes to */
    uint32_t Interface;
    uint32_t Value;
    uint8_t Address[16];
} tuzplatformcmsg;

/* Room a control buffer needs for every message a send may carry. */
#define TUZ_PLATFORM_CMSG_SEND_MAX 128

/* The message at *offset of a received control buffer; advances *offset and
 * returns false at the end (or when a header is cut). */
bool tuzPlatformCmsgNext(const void *control, size_t length, size_t *offset, tuzplatformcmsg *out);
/* Appends a message to a send control buffer at *offset (aligned); false
 * when it does not fit. */
bool tuzPlatformCmsgPut(void *control, size_t capacity, size_t *offset, const tuzplatformcmsg *in);

TUZ_END_DECLS

#endif
