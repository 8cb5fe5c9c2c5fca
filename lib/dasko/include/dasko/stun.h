/* STUN Binding messages: a bounded codec that decodes one UDP datagram into
 * a flat view and encodes Binding requests, indications, success and error
 * responses, with an optional FINGERPRINT. It checks structure only: it
 * never verifies message integrity, holds no credentials, allocates nothing,
 * performs no I/O and draws no random numbers. A mapped address it returns is
 * a candidate, never an identity proof. On failure outputs are unchanged,
 * except that an encoder's written count is zeroed on entry; input and output
 * buffers of an encoder may overlap, counters must not alias them. */
#ifndef DASKO_STUN_H
#define DASKO_STUN_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_STUN
#define DASKO_FEATURE_RUDP_STUN 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_STUN) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_STUN requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_STUN

TUZ_BEGIN_DECLS

#define DASKO_STUN_HEADER_SIZE 20
#define DASKO_STUN_TRANSACTION_SIZE 12
#define DASKO_STUN_PACKET_MAX 512
#define DASKO_STUN_ATTRIBUTES_MAX 64
#define DASKO_STUN_UNKNOWN_MAX 16
#define DASKO_STUN_MAGIC_COOKIE 0x2112A442u

#define DASKO_STUN_BINDING_REQUEST 0x0001
#define DASKO_STUN_BINDING_INDICATION 0x0011
#define DASKO_STUN_BINDING_SUCCESS 0x0101
#define DASKO_STUN_BINDING_ERROR 0x0111

/* A decoded message. Mapped comes from the first XOR-MAPPED-ADDRESS, or from
 * a valid MAPPED-ADDRESS of older servers when the message has no
 * XOR-MAPPED-ADDRESS. Integrity means an integrity attribute was present,
 * never that it was verified. */
typedef struct daskostunmessage {
    daskoaddress Mapped; /* zone 0 */
    uint8_t Transaction[DASKO_STUN_TRANSACTION_SIZE];
    uint16_t Type;
    uint16_t ErrorCode; /* class * 100 + number; 0 when absent */
    uint16_t Unknown[DASKO_STUN_UNKNOWN_MAX]; /* comprehension-required types not understood, each once */
    uint8_t UnknownCount;
    bool HasMapped;
    bool Fingerprint; /* a FINGERPRINT was present and correct */
    bool Integrity;
} daskostunmessage;

/* One datagram must be exactly one Binding message of at most 512 bytes. */
daskoresult tuzRudpStunDecode(const void *data, size_t size, daskostunmessage *message);
/* 20 bytes, 28 with FINGERPRINT. */
daskoresult tuzRudpStunRequest(const uint8_t *transaction, bool fingerprint, void *output, size_t capacity,
                               size_t *written);
/* Same sizes; every indication is meant to carry a fresh transaction ID. */
daskoresult tuzRudpStunIndication(const uint8_t *transaction, bool fingerprint, void *output, size_t capacity,
                                  size_t *written);
/* One XOR-MAPPED-ADDRESS: 32 bytes for IPv4, 44 for IPv6, +8 with FINGERPRINT. */
daskoresult tuzRudpStunResponse(const uint8_t *transaction, const daskoaddress *mapped, bool fingerprint,
                                void *output, size_t capacity, size_t *written);
/* ERROR-CODE 300..699 without reason text; code 420 alone carries the
 * nonempty list of unknown comprehension-required types. */
daskoresult tuzRudpStunError(const uint8_t *transaction, uint16_t code, const uint16_t *unknown,
                             size_t unknownCount, bool fingerprint, void *output, size_t capacity, size_t *written);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_STUN */

#endif
