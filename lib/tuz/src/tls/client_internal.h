/* The client role of a TLS session: the role state that follows the session
 * record (offers, key share, secrets, the peer chain, the received-ticket
 * ring), the handshake steps, the ClientHello builder and the seams where
 * the drive, the handshake handlers, ticket publishing and key updates plug
 * in. Everything the role state points to lives in the session's single
 * allocation except a retry ClientHello, the peer chain and credentials. */
#ifndef TUZ_TLS_CLIENT_INTERNAL_H
#define TUZ_TLS_CLIENT_INTERNAL_H

#include <tuz/tls.h>

#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"

namespace tuz::tls {

struct ClientAuthState;
struct ClientPeer;
struct SessionRecord;

/* Handshake steps of the client. */
enum ClientStep : uint32_t {
    kClientExpectServerHello = 1, /* or a HelloRetryRequest */
    kClientExpectEncryptedExtensions = 2,
    kClientExpectCertificate = 3, /* or a TLS 1.3 CertificateRequest */
    kClientExpectCertificateVerify = 4,
    kClientExpectFinished = 5,
    kClientExpectServerKeyExchange = 6, /* TLS 1.2 */
    kClientExpectServerHelloDone = 7,   /* TLS 1.2 */
    kClientExpectChangeCipherSpec = 8,  /* TLS 1.2 */
    kClientConnected = 9,
};

inline constexpr size_t kClientRandomSize = 32;
inline constexpr size_t kClientSessionIdSize = 32;
inline constexpr size_t kClientMaxVersions = 2;
inline constexpr size_t kClientMaxCiphers = 16;
inline constexpr size_t kClientMaxGroups = 8;
inline constexpr size_t kClientMaxSignatures = 32;
inline constexpr size_t kClientSharedSecretMax = 56;
inline constexpr size_t kClientLeafHashSize = 32;

/* The role-state tail of a client session, zeroed at creation. The tail
 * behind it holds, in order: the ALPN views, the ticket slots, the private
 * and public key buffers, the first ClientHello, then the name and ALPN
 * bytes. Secrets live in kMaxHashSize slots; only HashSize bytes of each are
 * in use once a suite is chosen. */
struct ClientState {
    xtlshandshakereader Reader;
    ::tuz::tls::Transcript Transcript;

    /* What is offered, in policy order. */
    xtlsversion Versions[kClientMaxVersions];
    size_t VersionCount;
    xtlscipher Ciphers[kClientMaxCiphers];
    size_t CipherCount;
    uint16_t Groups[kClientMaxGroups];
    size_t GroupCount;
    uint16_t Signatures[kClientMaxSignatures];
    size_t SignatureCount;
    bool Tls13Offered;
    bool Tls12Offered;
    bool ResumeOnly;

    xstrview ServerName; /* SNI host name, empty: none sent; into the tail */
    xstrview VerifyName; /* what the chain must match; tickets are bound to it */
    const xstrview *Protocols; /* offered ALPN names, into the tail */
    size_t ProtocolCount;

    /* The one key share: the first offered group, or the retry's group. */
    uint16_t Group;
    uint8_t *PrivateKey; /* into the tail, PrivateCapacity bytes */
    size_t PrivateKeySize;
    size_t PrivateCapacity;
    uint8_t *PublicKey;
    size_t PublicKeySize;
    size_t PublicCapacity;
    uint8_t SharedSecret[kClientSharedSecretMax];
    size_t SharedSecretSize;

    uint8_t ClientRandom[kClientRandomSize]; /* kept for a retry */
    uint8_t SessionId[kClientSessionIdSize];
    uint8_t ServerRandom[kClientRandomSize]; /* TLS 1.2 */

    /* The ClientHello last queued (header included): the first one in the
     * tail, or after a HelloRetryRequest the RetryHello heap block. */
    uint8_t *Hello;
    size_t HelloSize;
    uint8_t *FirstHello; /* tail buffer of FirstHelloSize bytes */
    size_t FirstHelloSize;
    uint8_t *RetryHello; /* owned, wiped at destruction */
    size_t RetryHelloSize;

    xtlsversion Version; /* negotiated, 0 until chosen */
    xtlscipher Cipher;
    xtlscipher RetryCipher; /* the HelloRetryRequest's suite, 0 without one */
    size_t HashSize;   /* of the negotiated suite */
    size_t SecretSize; /* largest hash size of the offered suites */
    uint32_t Step;
    size_t RecordOffset; /* bytes of the pending record the reader has taken */
    bool Retried;
    bool Tls12Chosen;
    bool CertificateRequested;
    ClientAuthState *Auth; /* client certificates; null without */
    bool Resumed; /* the server accepted the offered ticket */
    bool ResumptionReady; /* ResumptionSecret holds "res master" */

    uint8_t HandshakeSecret[kMaxHashSize];
    uint8_t ClientHandshakeSecret[kMaxHashSize];
    uint8_t ServerHandshakeSecret[kMaxHashSize];
    uint8_t ClientTrafficSecret[kMaxHashSize]; /* client application traffic */
    uint8_t ServerTrafficSecret[kMaxHashSize]; /* server application traffic */
    uint8_t ResumptionSecret[kMaxHashSize];

    xtlsverifier *Verifier; /* retained; null only with ResumeOnly */
    xtlsresume *Resume;     /* the offered ticket, retained */
    uint32_t ObfuscatedAge;
    bool TicketOffered; /* the hello last queued carries Resume */
    ClientPeer *Peer; /* the server chain (full handshake) or the ticket's */
    uint8_t LeafHash[kClientLeafHashSize]; /* SHA-256 of the leaf DER */
    bool LeafHashSet;

    /* Received tickets: a ring of TicketCapacity slots in the tail. */
    xtlsresume **Tickets;
    size_t TicketCapacity;
    size_t TicketHead;
    size_t TicketCount;
    uint64_t TicketsDropped;
    uint64_t TicketsPublished;

    /* TLS 1.2 (later). */
    RecordKey PendingReadKey;
    uint8_t Tls12MasterSecret[kTls12MasterSecretSize];
};

/* Whether `value` is among the first `count` of `values`: what the
 * client offered. */
template <typename T, typename V>
bool clientListed(const T *values, size_t count, V value)
{
    for (size_t i = 0; i < count; ++i)
        if (values[i] == (T)value)
            return true;
    return false;
}

/* The role state of a client session; null for null or another role. */
ClientState *clientState(xtlssession *session);
const ClientState *clientState(const xtlssession *session);
/* The same with the queries' errors under `operation`: ARGUMENT "TLS client
 * session is null", STATE "TLS session does not contain a client role
 * state". */
const ClientState *clientRoleState(const xtlssession *session, cstr operation);

/* ---- Creation, ClientHello, release (tls_client.cpp, tls_client_hello.cpp) ---- */

/* Builds and queues a ClientHello (in records of at most 16384 bytes) and
 * moves to step 1 ("build-client-hello"). The first call comes from
 * creation; after a HelloRetryRequest the drive sets Group, RetryCipher,
 * Retried and the running Transcript (message_hash of the first hello, then
 * the HelloRetryRequest) and calls it with `retry` and the request's cookie
 * (empty without one; it may borrow the pending record). A retry keeps the
 * random and the session id, draws a fresh key pair and binds the ticket
 * over the running transcript; a ticket whose hash is not the transcript's
 * is no longer offered (TicketOffered says what went out). False with the
 * error raised (the caller fails the session), also when Send has no room
 * for the hello: only an alert can be queued ahead of it. */
bool clientHelloBuild(xtlssession *session, ClientState *state, xbytesview cookie, bool retry);
/* The exact extension vector and whole-message sizes of a ClientHello for
 * the state's offers with a key share of `publicSize` bytes, a cookie of
 * `cookieSize` bytes and the ticket (null: none), checked against 65535 and
 * the handshake limit under `operation`. */
bool clientHelloSize(const ClientState &state, size_t publicSize, size_t cookieSize,
                     const xtlsresumeinfo *ticket, size_t handshakeLimit, size_t *extensions, size_t *message,
                     cstr operation);
/* Fills the zero binder at the end of `message`, a whole ClientHello
 * ending in the one-identity pre_shared_key of the offered ticket, over
 * `running` (null: a fresh transcript) and the hello up to its binders
 * ("write-tls-client-binder"). */
bool clientBinderWrite(const ClientState *state, const Transcript *running, uint8_t *message, size_t size);
/* Finds a server's ALPN choice among the offered names and gives the
 * state's own copy; PROTOCOL/EXTENSION "TLS server selected an ALPN
 * protocol that the client did not offer" otherwise. */
bool clientProtocolCheck(const ClientState *state, xstrview selected, xbytesview *out, cstr operation);
/* PROTOCOL/`code` under `operation`, then fails the session; ERROR. */
xtlsresult clientFail(xtlssession *session, int32_t code, cstr operation, cstr message);
/* Wipes the ephemeral key, every secret slot and the transcript: what a
 * failed handshake must not keep. */
void clientWipeSecrets(ClientState *state);
/* Destroy hook: wipes every secret and releases everything the role state
 * holds (reader, transcript, keys, peer chain, verifier, retry hello,
 * queued tickets, the offered ticket). */
void clientDestroyRole(xtlssession *session, void *roleState);
/* The role's part of the ownership trace: the verifier edge. */
bool clientOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context);

/* ---- Drive and handshake steps (tls_client_drive.cpp,
 *      tls_client_handshake.cpp, tls_client_flight.cpp) ---- */

/* Wait bits: INPUT when asked and the input side is open, plus OUTPUT
 * while Send holds ciphertext. */
bool clientUpdateWait(xtlssession *session, bool input);
/* Step 3: the server's Certificate ("process-server-certificate"). */
xtlsresult clientServerCertificate(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                   xbytesview encoded);
/* Step 3 (TLS 1.3): a CertificateRequest ("process-certificate-request"). */
xtlsresult clientCertificateRequest(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                    xbytesview encoded);
/* Step 5 (TLS 1.3): the server Finished and the final flight
 * ("process-server-finished"); AGAIN, nothing changed, when Send has no
 * room for the flight yet. */
xtlsresult clientServerFinished(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                xbytesview encoded);
/* Step 1: a HelloRetryRequest (answered with the second ClientHello) or
 * the TLS 1.3 ServerHello with the handshake keys ("process-server-hello"). */
xtlsresult clientServerHello(xtlssession *session, ClientState *state, const xtlshandshake *message,
                             xbytesview encoded);
/* Step 2: EncryptedExtensions ("process-encrypted-extensions"). */
xtlsresult clientEncryptedExtensions(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                     xbytesview encoded);
/* Step 4: the server's CertificateVerify ("process-server-certificate-verify"). */
xtlsresult clientCertificateVerify(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                   xbytesview encoded);
/* Plaintext bytes of the client's final flight (an empty Certificate when
 * one was requested, then Finished); 0 before a suite is chosen. */
size_t clientFinalFlightSize(const ClientState *state);

/* ---- Tickets, resumption and key update (tls_client_ticket.cpp,
 *      tls_key_update.cpp) ---- */

/* The ServerHello's pre_shared_key answer (`selected` false when absent):
 * identity 0 of a ticket that was offered, the suite's hash, ResumeOnly
 * refusing a full handshake; on acceptance the ticket's chain becomes the
 * session's (re-verified under XTLS_VERIFY_RESUME_PEER_V1) and Resumed is
 * set. The drive calls it before deriving the handshake keys. */
bool clientResumeAccept(xtlssession *session, ClientState *state, bool selected, uint16_t identity);
/* A TLS 1.3 NewSessionTicket after the handshake, published into the ring
 * ("publish-tls-client-resume"). */
bool clientTicketPublish(xtlssession *session, ClientState *state, const xtlssessionticket *ticket);
/* Releases every queued credential; the destroy hook runs it. */
void clientTicketsDrain(ClientState *state);
/* How many tickets the session published, 0 for anything else. */
uint64_t clientTicketsPublished(const xtlssession *session);
/* The hook the session runs before the write key's last record. */
xtlsresult (*clientKeyUpdateRole())(xtlssession *session, xtlskeyupdate request);

}  // namespace tuz::tls

#endif
