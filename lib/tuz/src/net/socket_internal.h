/* Internal half of the native sockets: the socket record, the object, buffer
 * and vector checks every socket and port call shares, option and address
 * helpers, datagram control encoding and metadata decoding, and the hook by
 * which a closing socket leaves the completion port it is bound to. */
#ifndef TUZ_NET_SOCKET_INTERNAL_H
#define TUZ_NET_SOCKET_INTERNAL_H

#include <tuz/net.h>

#include "platform/socket.h"

struct xnetsocket {
    int Handle;              /* -1 once closed */
    uint16_t Family;         /* 4 or 6 */
    uint8_t Type;            /* XNET_SOCKET_STREAM or XNET_SOCKET_DGRAM */
    uint8_t OpenFlags;       /* XNET_SOCKET_NONBLOCK */
    uint32_t MetaEnabled;    /* receive metadata switched on */
    uint8_t ConnectActive;   /* a port connect is in flight */
    uint8_t ConnectPending;  /* a synchronous connect is under way */
    uint8_t KernelNonblock;  /* the descriptor is non-blocking */
    uint8_t Exclusive;       /* EXCLUSIVE_ADDRESS: stored, no meaning on Linux */
    uint64_t PortSerial;     /* completion port bound to (never changes), 0 unbound */
    void *PortLink;          /* that port's record of the socket while it lives */
};

/* Room for the control data of one received datagram. */
#define TUZ_NET_CONTROL_RECEIVE 256

TUZ_BEGIN_DECLS

bool tuzNetSocketValid(const xnetsocket *socket, int32_t code, cstr operation);
bool tuzNetSocketTypeIs(const xnetsocket *socket, xnetsockettype type, int32_t code, cstr operation,
                        cstr message);
bool tuzNetSocketDgramOnly(const xnetsocket *socket, cstr operation, cstr message);
/* Takes a close-on-exec descriptor whose blocking mode matches flags; closes
 * it when the record cannot be allocated. */
xnetsocket *tuzNetSocketWrap(intptr_t handle, uint16_t family, xnetsockettype type, uint32_t flags);
/* FIONREAD; false with the system code (no error raised). */
bool tuzNetSocketAvailableCore(xnetsocket *socket, size_t *bytes, uint32_t *system);
bool tuzNetSocketBufferCheck(const void *data, size_t size, int32_t code, cstr operation);
/* Read and write spans share one layout; receive selects the code. */
bool tuzNetSocketVectorCheck(const xnetspan *spans, size_t count, bool receive, cstr operation,
                             size_t *total);
/* Copies spans into native I/O vectors; returns the count. */
size_t tuzNetSocketVectorToWsa(const xnetspan *spans, size_t count, xnetwspan *out);
/* 0 sent, 1 again, -1 error ("sending socket data failed"). */
int tuzNetSocketSendResult(tuzsyserr err, size_t bytes, size_t *sent, cstr operation);
bool tuzNetSocketSetInt(xnetsocket *socket, tuzplatformsockopt option, int64_t value);
bool tuzNetSocketGetInt(xnetsocket *socket, tuzplatformsockopt option, int *value);
/* Whether the option can be read: capability probes. */
bool tuzNetSocketProbe(xnetsocket *socket, tuzplatformsockopt option);
bool tuzNetSocketMetaToggle(xnetsocket *socket, tuzplatformsockopt option, uint32_t bits, bool on);
void tuzNetSocketUnsupported(cstr operation);
bool tuzNetSocketAddress(xnetsocket *socket, bool remote, xnetaddr *address);
bool tuzNetSocketAddrNative(const xnetsocket *socket, const xnetaddr *address, void *native,
                            size_t *length, int32_t code, cstr operation);
/* recvmsg and sendmsg always exist: the loading steps succeed. */
bool tuzNetSocketRecvMsgFn(xnetsocket *socket, bool raise);
bool tuzNetSocketSendMsgFn(xnetsocket *socket, bool raise);
bool tuzNetSocketMembership(xnetsocket *socket, const xnetaddr *group, const xnetaddr *iface,
                            bool join);
/* Datagram sockets only; unconnected Linux UDP sockets see no ICMP errors,
 * so there is nothing to switch. */
bool tuzNetSocketConnReset(xnetsocket *socket, bool enabled);
bool tuzNetDgramControlEncode(xnetsocket *socket, const xnetdgramcontrol *control, size_t payload,
                              void *buffer, size_t capacity, size_t *length, int32_t code,
                              cstr operation);
void tuzNetDgramMetaDecode(const xnetsocket *socket, xnetdgrammeta *meta, const void *control,
                           size_t length, uint32_t messageFlags);

TUZ_END_DECLS

namespace tuz::net {

/* Raises a socket failure the platform reported: kind from the socket table,
 * its data ("errno=N"). */
void raiseSocket(int32_t code, cstr operation, cstr message, const tuzsyserr &err);
/* A blocking socket whose descriptor is non-blocking (bound to a completion
 * port) waits for readiness itself; true when the call should be retried. */
bool waitBlocking(const xnetsocket *socket, const tuzsyserr &err, bool write);
/* Detaches a closing socket from its completion port (port_iocp.cpp). */
void portSocketClosing(xnetsocket *socket);

}  // namespace tuz::net

#endif
