/* The TLS 1.2 side of the server role (ECDHE with the extended master
 * secret and the renegotiation indication): the pieces of the first flight
 * (renegotiation answer, server random with the downgrade value, ServerHello
 * extensions, the signed ServerKeyExchange), the
 * keys a ClientKeyExchange yields, and the Finished exchange. The pieces are
 * pure functions over caller storage; the steps that change a session are
 * declared with the server role state. */
#ifndef TUZ_TLS_TLS12_SERVER_INTERNAL_H
#define TUZ_TLS_TLS12_SERVER_INTERNAL_H

#include <tuz/temp.h>
#include <tuz/tls.h>

#include "tls/hello_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"
#include "tls/tls12_internal.h"

namespace tuz::tls {

/* Curve type, group, key length and the key. */
inline constexpr size_t kTls12ParametersMax = 4 + kTls12PublicKeyMax;
/* The renegotiation signalling suite. */
inline constexpr uint16_t kRenegotiationScsv = 0x00FF;

/* What the ServerHello carries besides extended_master_secret. */
struct Tls12HelloAnswer {
    bool Renegotiation; /* renegotiation_info with an empty renegotiated_connection */
    bool ServerName;    /* the empty server_name acknowledgement */
    xstrview Protocol;  /* the chosen ALPN name; empty for none */
};

/* Whether the ServerHello answers renegotiation_info: the client sent it
 * (then it must be the single zero byte) or listed the signalling suite. */
bool tls12RenegotiationAnswer(const ClientHelloView *hello, bool *answer);

/* 32 secure random bytes; with `downgrade` the last 8 are the downgrade
 * value. */
bool tls12ServerRandom(uint8_t *random, bool downgrade);
/* The extension vector in the order extended_master_secret,
 * renegotiation_info, server_name, ALPN; `size` is the bytes written. */
bool tls12ServerHelloExtensions(const Tls12HelloAnswer &answer, uint8_t *output, size_t capacity, size_t *size);
/* The ECDHE parameters (named_curve, group, key length, key). */
bool tls12EcdheParameters(uint16_t group, xbytesview publicKey, uint8_t *output, size_t capacity, size_t *size);
/* Signs client random, server random and parameters with the identity; the
 * signature lives in `arena`. */
bool tls12ServerKeyExchangeSign(const xtlsidentity *identity, xtlssignature scheme, xbytesview clientRandom,
                                xbytesview serverRandom, xbytesview parameters, xtemparena *arena,
                                xtlscertificateverify *verify);

/* Header in front of a body already in place at buffer + 4; `size` is the
 * whole message ("build-tls12-server-flight"). */
bool tls12ServerHandshakeHeader(uint32_t type, uint8_t *buffer, size_t size);
/* A message body above the context's HandshakeLimit is RANGE/LIMIT with
 * `message`. */
bool tls12ServerMessageFits(const xtlscontext *context, size_t bodySize, cstr message);
/* a + b, refusing an overflow. */
bool tls12ServerSizeAdd(size_t a, size_t b, size_t *sum);

/* What the first flight is built from: the selection of the ClientHello
 * processing, borrowed for the call. */
struct Tls12FlightInput {
    const xtlscontext *Context; /* HandshakeLimit */
    const xtlsidentity *Identity;
    const ClientHelloView *Hello;
    xtlscipher Cipher;
    xtlssignature Signature;
    uint16_t Group;
    bool ServerName;   /* the client sent a host name */
    xstrview Protocol; /* the chosen ALPN name; empty for none */
    bool Downgrade;    /* the policy also offers TLS 1.3 */
};

/* The built flight. Records is a heap block of plaintext handshake records
 * (at most 16384 bytes of the stream each) that the send queue can take;
 * Stream, in the arena, is the same messages for the transcript. */
struct Tls12Flight {
    uint8_t ServerRandom[kTls12RandomSize];
    uint8_t PrivateKey[kTls12PrivateKeyMax];
    size_t PrivateKeySize;
    xbytesview Stream;
    uint8_t *Records;
    size_t RecordsSize;
};

/* ServerHello, Certificate, ServerKeyExchange and ServerHelloDone; nothing
 * is left behind on failure. */
bool tls12FlightBuild(const Tls12FlightInput &input, xtemparena *arena, Tls12Flight *flight);
/* Wipes the private key and the records block and frees the block. */
void tls12FlightDiscard(Tls12Flight *flight);

/* What a ClientKeyExchange yields before ChangeCipherSpec: the transcript
 * through it, both pending keys and the extended master secret. */
struct Tls12ClientKeys {
    Transcript Hash; /* through the ClientKeyExchange */
    RecordKey ReadKey;
    RecordKey WriteKey;
    uint8_t MasterSecret[kTls12MasterSecretSize];
};

/* The ECDHE shared secret with the client's public key, the session hash
 * over a copy of `transcript` fed `message`, and the key material; `keys`
 * is written only on success and every temporary is wiped. */
bool tls12ClientKeyExchangeDerive(xtlscipher cipher, uint16_t group, xbytesview privateKey,
                                  const xtlshandshake *message, const Transcript *transcript,
                                  xbytesview clientRandom, xbytesview serverRandom, Tls12ClientKeys *keys);

}  // namespace tuz::tls

#endif
