/* Internal half of the networking vocabulary: the raisers of "tuz.net"
 * errors and the system-code kind tables, the numeric parser core and the
 * endpoint pieces, address-list construction, the measured text allocator,
 * and the interface lookups the parser and the interface module share. */
#ifndef TUZ_NET_INTERNAL_H
#define TUZ_NET_INTERNAL_H

#include <tuz/error.h>
#include <tuz/net.h>
#include <tuz/net_frame.h>

#include "platform/syserr.h"

/* One heap block: this header, then Capacity entries. */
struct xnetaddrlist {
    volatile int32_t RefCount;
    uint32_t Reserved;
    size_t Count;
    size_t Capacity;
};

TUZ_BEGIN_DECLS

/* Raise a "tuz.net" error without / with a system (Win32 or Winsock) code. */
void tuzNetRaise(xerrkind kind, int32_t code, cstr operation, cstr message);
void tuzNetRaiseSystem(xerrkind kind, int32_t code, cstr operation, cstr message,
                       uint32_t system);
/* Kind from the Winsock table first, else from the Win32 table. */
void tuzNetRaiseWin32(int32_t code, cstr operation, cstr message, uint32_t system);
xerrkind tuzNetSocketErrorKind(uint32_t system);
xerrkind tuzNetDnsErrorKind(uint32_t system);

/* 1 parsed, 0 not a numeric address, 2 bad scope; raises nothing and
 * writes *address only on 1. */
int tuzNetIpParse(xnetaddr *address, xstrview text, uint16_t port, bool allowNames);
bool tuzNetIpv4Parse(xstrview text, uint8_t out[4]);
/* Digits only, at least one, value <= max; -1 otherwise. */
int64_t tuzNetDecimalParse(xstrview text, uint64_t max);
/* Endpoint pieces, raising under "parse-endpoint". */
bool tuzNetEndpointHostParse(xnetaddr *address, xstrview text, uint16_t port);
bool tuzNetEndpointPortParse(xstrview text, uint16_t *port);

xnetaddrlist *tuzNetAddrListAlloc(size_t capacity);
/* Appends unless an equal endpoint is present; *holder may move when full. */
bool tuzNetAddrListAddUnique(xnetaddrlist **holder, const xnetaddr *address);
size_t tuzNetAddrFamilySize(const xnetaddr *address);

/* Writes the text of object into buffer as the address text functions do. */
typedef size_t (*xnettextwriter)(const void *object, char *buffer, size_t capacity);
/* Measures, allocates and fills; measures again when the text grew. */
str tuzNetTextAlloc(const void *object, xnettextwriter writer);

/* Whether frame lies inside input (copy and consume check it first). */
bool tuzNetFrameCheck(const xnetbuf *input, const xnetframe *frame);
/* Raises under the length framer's operation tag. */
void tuzNetLengthFrameRaise(xerrkind kind, int32_t code, cstr message);

bool tuzNetFamilySelectorValid(uint16_t family);
bool tuzNetViewEqualsText(xstrview view, cstr text);
/* Index of the interface named by view for the family selector; raises
 * nothing. */
bool tuzNetInterfaceIndexView(xstrview name, uint16_t family, uint32_t *index);
uint32_t tuzNetInterfaceRank(uint32_t flags);
/* The preferred hardware address in a new block; NULL with the error. */
bytes tuzNetHardwareAlloc(size_t *length);

TUZ_END_DECLS

#ifdef __cplusplus
#include "core/ownership_adapter.h"

namespace tuz::net {

using core::kLeafAdapter;
using core::planClaim;
using core::planRestore;

/* Measures with writer(object, NULL, 0), allocates the size plus extra
 * (at least 1 byte) and fills; measures again when the size grew in
 * between. The caller's current error stays unless the call fails. */
void *measuredAlloc(const void *object, xnettextwriter writer, size_t extra, size_t *size);

/* The same raise for a failure the platform layer reported (its Winsock
 * number and data); kind XERR_NONE derives the kind from the number. */
void raiseSystemFailure(xerrkind kind, int32_t code, cstr operation, cstr message, const tuzsyserr &err);

}  // namespace tuz::net
#endif

#endif
