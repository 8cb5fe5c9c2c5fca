/* The synchronous data path of native sockets: stream receives and sends,
 * their vector forms, datagram receives with source addresses and
 * metadata, datagram sends with destinations and control, and batches of up
 * to 64 datagrams. Every call is one recvmsg or sendmsg (a send batch one
 * sendmmsg); outcomes are xnetresult values and only ERROR raises. */
#include <climits>

#include "core/error_internal.h"
#include "net/native_internal.h"
#include "net/net_internal.h"
#include "net/socket_internal.h"
#include "platform/syserr.h"

namespace {

using tuz::net::raiseSocket;
using tuz::net::waitBlocking;

bool wouldBlock(const tuzsyserr &err) { return tuz::platform::wouldBlock(err.Code); }

const xnetspan *readOnly(const xnetwspan *spans) { return reinterpret_cast<const xnetspan *>(spans); }

tuzsyserr receive(xnetsocket *s, tuzplatformmsg *msg, size_t *bytes)
{
    tuzsyserr err;
    uint32_t mode = s->Type == XNET_SOCKET_STREAM ? TUZ_PLATFORM_IO_STREAM : 0;
    do
        err = tuzPlatformSocketRecvMsg(s->Handle, msg, mode, bytes);
    while (err.Code && waitBlocking(s, err, false));
    return err;
}

tuzsyserr send(xnetsocket *s, const tuzplatformmsg *msg, size_t *bytes)
{
    tuzsyserr err;
    do
        err = tuzPlatformSocketSendMsg(s->Handle, msg, 0, bytes);
    while (err.Code && waitBlocking(s, err, true));
    return err;
}

/* One stream receive into spans (total > 0). */
xnetresult streamReceive(xnetsocket *s, const xnetwspan *spans, size_t count, size_t *received,
                         cstr op)
{
    tuzplatformmsg msg = {tuz::net::platformSpans(spans), count, nullptr, 0, nullptr, 0, 0};
    size_t n = 0;
    if (tuzsyserr err = receive(s, &msg, &n); err.Code) {
        if (wouldBlock(err))
            return XNET_RESULT_AGAIN;
        raiseSocket(XNET_ERROR_SOCKET_READ, op, "receiving socket data failed", err);
        return XNET_RESULT_ERROR;
    }
    if (n == 0)
        return XNET_RESULT_CLOSED;
    if (received)
        *received = n;
    return XNET_RESULT_OK;
}

/* One datagram with its source and, when meta is given, its metadata. An
 * empty span list receives into a one-byte scratch (the datagram is taken
 * and reported as truncated unless it was empty). */
xnetresult datagramReceive(xnetsocket *s, const xnetwspan *spans, size_t count, size_t *received,
                           xnetaddr *remote, xnetdgrammeta *meta, cstr op)
{
    uint8_t scratch[1];
    xnetwspan one = {scratch, sizeof scratch};
    bool empty = count == 0;
    uint8_t name[TUZ_PLATFORM_SOCKADDR_MAX];
    alignas(8) uint8_t control[TUZ_NET_CONTROL_RECEIVE];
    tuzplatformmsg msg = {tuz::net::platformSpans(empty ? &one : spans), empty ? 1 : count, name, sizeof name,
                          meta ? control : nullptr, meta ? sizeof control : 0, 0};
    size_t n = 0;
    if (tuzsyserr err = receive(s, &msg, &n); err.Code) {
        if (wouldBlock(err))
            return XNET_RESULT_AGAIN;
        raiseSocket(XNET_ERROR_SOCKET_READ, op, "receiving socket data failed", err);
        return XNET_RESULT_ERROR;
    }
    if (remote) {
        xnetaddr source = {};
        if (msg.NameSize && !tuzNetAddrFromNative(&source, name, msg.NameSize))
            return XNET_RESULT_ERROR;
        *remote = source;
    }
    if (meta)
        tuzNetDgramMetaDecode(s, meta, control, msg.ControlSize, msg.Flags);
    bool cut = (msg.Flags & TUZ_PLATFORM_MSG_TRUNC) || (empty && n > 0);
    if (received)
        *received = empty ? 0 : n;
    return cut ? XNET_RESULT_TRUNCATED : XNET_RESULT_OK;
}

xnetresult transmit(xnetsocket *s, const xnetspan *spans, size_t count, const xnetaddr *remote,
                    const void *control, size_t controlSize, size_t *sent, cstr op)
{
    xnetwspan iov[XNET_DGRAM_BATCH_MAX];
    uint8_t name[TUZ_PLATFORM_SOCKADDR_MAX];
    size_t nameSize = sizeof name;
    if (remote && !tuzNetSocketAddrNative(s, remote, name, &nameSize, XNET_ERROR_SOCKET_WRITE, op))
        return XNET_RESULT_ERROR;
    size_t used = tuzNetSocketVectorToWsa(spans, count, iov);
    tuzplatformmsg msg = {tuz::net::platformSpans(iov), used, remote ? name : nullptr, nameSize,
                          const_cast<void *>(control), controlSize, 0};
    size_t n = 0;
    tuzsyserr err = send(s, &msg, &n);
    switch (tuzNetSocketSendResult(err, n, sent, op)) {
    case 0: return XNET_RESULT_OK;
    case 1: return XNET_RESULT_AGAIN;
    default: return XNET_RESULT_ERROR;
    }
}

/* Entry of the datagram calls: clears the size output, then checks the
 * object and its type. */
bool datagramEntry(xnetsocket *s, size_t *size, int32_t code, cstr op, cstr message)
{
    if (size)
        *size = 0;
    return tuzNetSocketValid(s, code, op) && tuzNetSocketTypeIs(s, XNET_SOCKET_DGRAM, code, op, message);
}

xnetresult recvFromVec(xnetsocket *s, const xnetwspan *spans, size_t count, size_t *received,
                       xnetaddr *remote, cstr op)
{
    size_t total = 0;
    if (!tuzNetSocketVectorCheck(readOnly(spans), count, true, op, &total))
        return XNET_RESULT_ERROR;
    if (total == 0)
        return tuzNetSocketRecvFrom(s, nullptr, 0, received, remote);
    return datagramReceive(s, spans, count, received, remote, nullptr, op);
}

xnetresult recvMsg(xnetsocket *s, const xnetwspan *spans, size_t count, size_t *received,
                   xnetaddr *remote, xnetdgrammeta *meta)
{
    constexpr cstr op = "recv-message";
    if (!datagramEntry(s, received, XNET_ERROR_SOCKET_READ, op, "recv-message requires a datagram socket"))
        return XNET_RESULT_ERROR;
    if (!meta) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    *meta = {};
    if (!s->MetaEnabled)
        return recvFromVec(s, spans, count, received, remote, op);
    size_t total = 0;
    if (!tuzNetSocketVectorCheck(readOnly(spans), count, true, op, &total))
        return XNET_RESULT_ERROR;
    return datagramReceive(s, total ? spans : nullptr, total ? count : 0, received, remote, meta, op);
}

xnetresult sendMsg(xnetsocket *s, const xnetspan *spans, size_t count, size_t *sent,
                   const xnetaddr *remote, const xnetdgramcontrol *control)
{
    constexpr cstr op = "send-message";
    if (!datagramEntry(s, sent, XNET_ERROR_SOCKET_WRITE, op, "send-message requires a datagram socket"))
        return XNET_RESULT_ERROR;
    if (!control || !control->Flags)
        return remote ? tuzNetSocketSendToVec(s, spans, count, sent, remote)
                      : tuzNetSocketSendVec(s, spans, count, sent);
    size_t total = 0;
    if (!tuzNetSocketVectorCheck(spans, count, false, op, &total))
        return XNET_RESULT_ERROR;
    alignas(8) uint8_t buffer[TUZ_PLATFORM_CMSG_SEND_MAX];
    size_t length = 0;
    if (!tuzNetDgramControlEncode(s, control, total, buffer, sizeof buffer, &length,
                                  XNET_ERROR_SOCKET_WRITE, op))
        return XNET_RESULT_ERROR;
    return transmit(s, spans, count, remote, buffer, length, sent, op);
}

}  // namespace

extern "C" {

bool tuzNetSocketBufferCheck(const void *data, size_t size, int32_t code, cstr operation)
{
    if ((!data && size) || size > INT32_MAX) {
        tuzNetRaise(XERR_ARGUMENT, code, operation, "invalid socket buffer or size");
        return false;
    }
    return true;
}

bool tuzNetSocketVectorCheck(const xnetspan *spans, size_t count, bool receive, cstr operation,
                             size_t *total)
{
    int32_t code = receive ? XNET_ERROR_SOCKET_READ : XNET_ERROR_SOCKET_WRITE;
    *total = 0;
    if (count > XNET_DGRAM_BATCH_MAX || (count && !spans)) {
        tuzNetRaise(XERR_ARGUMENT, code, operation, "invalid socket vector");
        return false;
    }
    size_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        if ((!spans[i].Data && spans[i].Size) || spans[i].Size > INT32_MAX) {
            tuzNetRaise(XERR_RANGE, code, operation, "socket vector size is out of range");
            return false;
        }
        sum += spans[i].Size; /* at most 64 terms below 2^31: no overflow */
    }
    if (sum > INT32_MAX) {
        tuzNetRaise(XERR_RANGE, code, operation, "socket vector total is out of range");
        return false;
    }
    *total = sum;
    return true;
}

size_t tuzNetSocketVectorToWsa(const xnetspan *spans, size_t count, xnetwspan *out)
{
    for (size_t i = 0; i < count; i++)
        out[i] = {const_cast<uint8_t *>(spans[i].Data), spans[i].Size};
    return count;
}

int tuzNetSocketSendResult(tuzsyserr err, size_t bytes, size_t *sent, cstr operation)
{
    if (err.Code) {
        if (wouldBlock(err))
            return 1;
        raiseSocket(XNET_ERROR_SOCKET_WRITE, operation, "sending socket data failed", err);
        return -1;
    }
    if (sent)
        *sent = bytes;
    return 0;
}

xnetresult tuzNetSocketRecv(xnetsocket *socket, void *data, size_t size, size_t *received)
{
    constexpr cstr op = "recv";
    if (received)
        *received = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_READ, op))
        return XNET_RESULT_ERROR;
    if (socket->Type == XNET_SOCKET_DGRAM)
        return tuzNetSocketRecvFrom(socket, data, size, received, nullptr);
    if (!tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_READ, op))
        return XNET_RESULT_ERROR;
    if (size == 0)
        return XNET_RESULT_OK;
    xnetwspan span = {static_cast<uint8_t *>(data), size};
    return streamReceive(socket, &span, 1, received, op);
}

xnetresult tuzNetSocketSend(xnetsocket *socket, const void *data, size_t size, size_t *sent)
{
    constexpr cstr op = "send";
    if (sent)
        *sent = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_WRITE, op) ||
        !tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_WRITE, op))
        return XNET_RESULT_ERROR;
    if (size == 0 && socket->Type == XNET_SOCKET_STREAM)
        return XNET_RESULT_OK;
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return transmit(socket, &span, 1, nullptr, nullptr, 0, sent, op);
}

xnetresult tuzNetSocketRecvVec(xnetsocket *socket, const xnetwspan *spans, size_t count,
                               size_t *received)
{
    constexpr cstr op = "recv-vec";
    if (received)
        *received = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_READ, op))
        return XNET_RESULT_ERROR;
    if (socket->Type == XNET_SOCKET_DGRAM)
        return tuzNetSocketRecvFromVec(socket, spans, count, received, nullptr);
    size_t total = 0;
    if (!tuzNetSocketVectorCheck(readOnly(spans), count, true, op, &total))
        return XNET_RESULT_ERROR;
    return total ? streamReceive(socket, spans, count, received, op) : XNET_RESULT_OK;
}

xnetresult tuzNetSocketSendVec(xnetsocket *socket, const xnetspan *spans, size_t count, size_t *sent)
{
    constexpr cstr op = "send-vec";
    if (sent)
        *sent = 0;
    size_t total = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_WRITE, op) ||
        !tuzNetSocketVectorCheck(spans, count, false, op, &total))
        return XNET_RESULT_ERROR;
    if (total == 0 && socket->Type == XNET_SOCKET_STREAM)
        return XNET_RESULT_OK;
    return transmit(socket, spans, count, nullptr, nullptr, 0, sent, op);
}

xnetresult tuzNetSocketRecvFrom(xnetsocket *socket, void *data, size_t size, size_t *received,
                                xnetaddr *remote)
{
    constexpr cstr op = "recv-from";
    if (!datagramEntry(socket, received, XNET_ERROR_SOCKET_READ, op, "recv-from requires a datagram socket") ||
        !tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_READ, op))
        return XNET_RESULT_ERROR;
    xnetwspan span = {static_cast<uint8_t *>(data), size};
    return datagramReceive(socket, &span, data ? 1 : 0, received, remote, nullptr, op);
}

xnetresult tuzNetSocketRecvFromVec(xnetsocket *socket, const xnetwspan *spans, size_t count,
                                   size_t *received, xnetaddr *remote)
{
    constexpr cstr op = "recv-from-vec";
    if (!datagramEntry(socket, received, XNET_ERROR_SOCKET_READ, op, "recv-from requires a datagram socket"))
        return XNET_RESULT_ERROR;
    return recvFromVec(socket, spans, count, received, remote, op);
}

xnetresult tuzNetSocketRecvMsg(xnetsocket *socket, void *data, size_t size, size_t *received,
                               xnetaddr *remote, xnetdgrammeta *meta)
{
    if (received)
        *received = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_READ, "recv-message") ||
        !tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_READ, "recv-message"))
        return XNET_RESULT_ERROR;
    xnetwspan span = {static_cast<uint8_t *>(data), size};
    return recvMsg(socket, &span, 1, received, remote, meta);
}

xnetresult tuzNetSocketRecvMsgVec(xnetsocket *socket, const xnetwspan *spans, size_t count,
                                  size_t *received, xnetaddr *remote, xnetdgrammeta *meta)
{
    return recvMsg(socket, spans, count, received, remote, meta);
}

xnetresult tuzNetSocketSendTo(xnetsocket *socket, const void *data, size_t size, size_t *sent,
                              const xnetaddr *remote)
{
    constexpr cstr op = "send-to";
    if (!datagramEntry(socket, sent, XNET_ERROR_SOCKET_WRITE, op, "send-to requires a datagram socket") ||
        !tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_WRITE, op))
        return XNET_RESULT_ERROR;
    if (!remote) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return transmit(socket, &span, 1, remote, nullptr, 0, sent, op);
}

xnetresult tuzNetSocketSendToVec(xnetsocket *socket, const xnetspan *spans, size_t count,
                                 size_t *sent, const xnetaddr *remote)
{
    constexpr cstr op = "send-to-vec";
    size_t total = 0;
    if (!datagramEntry(socket, sent, XNET_ERROR_SOCKET_WRITE, op, "send-to-vec requires a datagram socket") ||
        !tuzNetSocketVectorCheck(spans, count, false, op, &total))
        return XNET_RESULT_ERROR;
    if (!remote) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    return transmit(socket, spans, count, remote, nullptr, 0, sent, op);
}

xnetresult tuzNetSocketSendMsg(xnetsocket *socket, const void *data, size_t size, size_t *sent,
                               const xnetaddr *remote, const xnetdgramcontrol *control)
{
    if (sent)
        *sent = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_WRITE, "send-message") ||
        !tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_WRITE, "send-message"))
        return XNET_RESULT_ERROR;
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return sendMsg(socket, &span, 1, sent, remote, control);
}

xnetresult tuzNetSocketSendMsgVec(xnetsocket *socket, const xnetspan *spans, size_t count,
                                  size_t *sent, const xnetaddr *remote,
                                  const xnetdgramcontrol *control)
{
    return sendMsg(socket, spans, count, sent, remote, control);
}

xnetresult tuzNetSocketRecvBatch(xnetsocket *socket, xnetdgramrecv *items, size_t capacity,
                                 size_t *received)
{
    constexpr cstr op = "recv-batch";
    if (received)
        *received = 0;
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_READ, op))
        return XNET_RESULT_ERROR;
    if (capacity > XNET_DGRAM_BATCH_MAX || (capacity && !items)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_READ, op, "invalid datagram receive batch");
        return XNET_RESULT_ERROR;
    }
    for (size_t i = 0; i < capacity; i++)
        if (!tuzNetSocketBufferCheck(items[i].Data, items[i].Capacity, XNET_ERROR_SOCKET_READ, op))
            return XNET_RESULT_ERROR;
    for (size_t i = 0; i < capacity; i++) {
        items[i].Remote = {};
        items[i].Meta = {};
        items[i].Size = 0;
        items[i].Result = XNET_RESULT_AGAIN;
    }
    if (!tuzNetSocketTypeIs(socket, XNET_SOCKET_DGRAM, XNET_ERROR_SOCKET_READ, op, "recv-batch requires a datagram socket"))
        return XNET_RESULT_ERROR;
    size_t count = 0;
    for (size_t i = 0; i < capacity; i++) {
        xnetdgramrecv &item = items[i];
        xnetresult r = socket->MetaEnabled
                           ? tuzNetSocketRecvMsg(socket, item.Data, item.Capacity, &item.Size,
                                                 &item.Remote, &item.Meta)
                           : tuzNetSocketRecvFrom(socket, item.Data, item.Capacity, &item.Size, &item.Remote);
        item.Result = r;
        if (r == XNET_RESULT_AGAIN)
            break;
        if (r == XNET_RESULT_ERROR) {
            if (received)
                *received = count;
            return XNET_RESULT_ERROR;
        }
        count++;
        if (!(socket->OpenFlags & XNET_SOCKET_NONBLOCK))
            break; /* a blocking socket waits for one datagram only */
    }
    if (received)
        *received = count;
    return count || capacity == 0 ? XNET_RESULT_OK : XNET_RESULT_AGAIN;
}

xnetresult tuzNetSocketSendBatch(xnetsocket *socket, const xnetdgramsend *items, size_t count,
                                 size_t *sent)
{
    constexpr cstr op = "send-batch";
    if (!datagramEntry(socket, sent, XNET_ERROR_SOCKET_WRITE, op, "send-batch requires a datagram socket"))
        return XNET_RESULT_ERROR;
    if (count > XNET_DGRAM_BATCH_MAX || (count && !items)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_WRITE, op, "invalid datagram send batch");
        return XNET_RESULT_ERROR;
    }
    tuz::platform::WriteSpan iov[XNET_DGRAM_BATCH_MAX];
    uint8_t names[XNET_DGRAM_BATCH_MAX][TUZ_PLATFORM_SOCKADDR_MAX];
    tuzplatformmsg msgs[XNET_DGRAM_BATCH_MAX];
    for (size_t i = 0; i < count; i++) {
        const xnetdgramsend &item = items[i];
        size_t nameSize = sizeof names[i];
        if (!tuzNetSocketBufferCheck(item.Data, item.Size, XNET_ERROR_SOCKET_WRITE, op) ||
            (item.Remote &&
             !tuzNetSocketAddrNative(socket, item.Remote, names[i], &nameSize, XNET_ERROR_SOCKET_WRITE, op)))
            return XNET_RESULT_ERROR;
        iov[i] = {const_cast<uint8_t *>(item.Data), item.Size};
        msgs[i] = {&iov[i], 1, item.Remote ? names[i] : nullptr, nameSize, nullptr, 0, 0};
    }
    /* One sendmmsg carries the batch. The kernel fails a call only for its
     * first datagram, so after a short count the next call starts at the
     * datagram that stopped it and reports that one's own outcome. */
    size_t done = 0;
    while (done < count) {
        size_t n = 0, bytes[XNET_DGRAM_BATCH_MAX];
        tuzsyserr err = tuzPlatformSocketSendBatch(socket->Handle, msgs + done, count - done, 0, &n, bytes);
        if (err.Code && waitBlocking(socket, err, true))
            continue;
        if (err.Code && wouldBlock(err))
            return done ? XNET_RESULT_OK : XNET_RESULT_AGAIN;
        if (err.Code) {
            raiseSocket(XNET_ERROR_SOCKET_WRITE, items[done].Remote ? "send-to" : "send", "sending socket data failed",
                        err);
            return XNET_RESULT_ERROR;
        }
        for (size_t i = 0; i < n; i++, done++) {
            if (bytes[i] != items[done].Size) {
                tuzNetRaise(XERR_IO, XNET_ERROR_SOCKET_WRITE, op, "datagram batch item was only partially sent");
                return XNET_RESULT_ERROR;
            }
            if (sent)
                *sent = done + 1;
        }
    }
    return done || count == 0 ? XNET_RESULT_OK : XNET_RESULT_AGAIN;
}

}  // extern "C"
