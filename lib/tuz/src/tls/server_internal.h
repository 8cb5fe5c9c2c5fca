/* The server role of a TLS session: the role state that follows the session
 * record, the handshake steps the public drive feeds one complete message at
 * a time (ClientHello selection and flights, the client Finished, a client
 * KeyUpdate), the wait rule, and the points where the TLS 1.2 handshake and
 * ticket acceptance plug into the ClientHello processing and the drive. */
#ifndef TUZ_TLS_SERVER_INTERNAL_H
#define TUZ_TLS_SERVER_INTERNAL_H

#include <tuz/temp.h>
#include <tuz/tls.h>

#include "tls/hello_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"


namespace tuz::tls {

struct SessionRecord;

/* Handshake steps of the server. */
enum ServerStep : uint32_t {
    kServerExpectClientHello = 1,
    kServerExpectClientKeyExchange = 2, /* TLS 1.2 */
    kServerExpectChangeCipherSpec = 3,  /* TLS 1.2 */
    kServerExpectFinished = 4,
    kServerConnected = 5,
};

inline constexpr size_t kServerRandomSize = 32;
inline constexpr size_t kServerEphemeralKeyMax = 56;
inline constexpr size_t kServerScratchBlock = 4096;
inline constexpr size_t kServerScratchLimit = 65536;

/* The role-state tail of a server session, zeroed at creation. The copied
 * ALPN names (views first, then their bytes) follow it in the same
 * allocation. Secrets live in slots of SecretSize bytes (the largest hash of
 * the enabled suites); only HashSize bytes of each are in use once a suite
 * is chosen. */
struct ServerState {
    xtlshandshakereader Reader;
    ::tuz::tls::Transcript Transcript;
    xtemparena Scratch; /* builds flights; wiped after every flight */

    const xstrview *Protocols; /* configuration order, into the tail */
    size_t ProtocolCount;
    size_t Protocol; /* chosen index or XTLS_SERVER_PROTOCOL_NONE */

    char *ServerName; /* heap copy of the SNI host name, NUL-terminated */
    size_t ServerNameSize;
    bool ServerNameReceived;

    uint8_t *FirstHello; /* heap copy (header included) while a retry is pending */
    size_t FirstHelloSize;

    uint8_t ClientHandshakeSecret[kMaxHashSize];
    uint8_t ClientTrafficSecret[kMaxHashSize]; /* client application traffic */
    uint8_t ServerTrafficSecret[kMaxHashSize]; /* server application traffic */
    uint8_t MasterSecret[kMaxHashSize];
    uint8_t ResumptionSecret[kMaxHashSize];
    size_t SecretSize;
    size_t HashSize;

    size_t RecordOffset; /* bytes of the pending record the reader has taken */
    uint64_t Cookie;
    xtlsidentity *Identity; /* retained */

    xtlsserverselectproc Select; /* borrowed until the first flight */
    void *SelectContext;

    /* TLS 1.2 */
    RecordKey PendingReadKey;
    RecordKey PendingWriteKey;
    uint8_t ClientRandom[kServerRandomSize];
    uint8_t ServerRandom[kServerRandomSize];
    uint8_t EphemeralKey[kServerEphemeralKeyMax];
    size_t EphemeralKeySize;
    uint8_t Tls12MasterSecret[kTls12MasterSecretSize];

    xtlsversion Version;
    xtlscipher Cipher;
    xtlssignature Signature;
    xtlscipher RetryCipher;
    uint16_t Group; /* TLS 1.2 key exchange group */
    uint16_t RetryGroup;

    uint32_t Step;
    bool RequireProtocol;
    bool RetryPending;

    xtlsserverresumeproc Resume; /* borrowed until the first flight */
    xtlsserverresumeownedprocV1 ResumeOwned;
    void *ResumeContext;
    uint32_t ResumeAgeTolerance; /* milliseconds */

    bool TicketReady; /* ResumptionSecret holds the resumption master secret */
    bool Resumed;
};

inline bool policyHasVersion(const xtlspolicy &policy, xtlsversion version)
{
    for (size_t i = 0; i < policy.VersionCount; ++i)
        if (policy.Versions[i] == version)
            return true;
    return false;
}

/* The role state of a server session; null for null or another role. */
ServerState *serverState(xtlssession *session);
const ServerState *serverState(const xtlssession *session);

/* ---- Handshake steps (each fails the session on error) ---- */

/* Step 1: a ClientHello, answered with a HelloRetryRequest, the TLS 1.3
 * flight or the TLS 1.2 flight. `message` is the whole message, header
 * included. */
xtlsresult serverFlight(xtlssession *session, ServerState *state, const xtlshandshake *message,
                        xbytesview encoded);
/* Step 4 of TLS 1.3: verifies the client Finished and moves to READY. */
xtlsresult serverClientFinished(xtlssession *session, ServerState *state, const xtlshandshake *message,
                                xbytesview encoded);
/* Whether the session got past its first ClientHello (answered or
 * refused); false for a null session or another role. */
bool serverHelloTaken(const xtlssession *session);
/* The wait bits after a step ("drive-tls-server"). */
bool serverWait(xtlssession *session, bool wantInput);

/* Destroy hook: wipes and releases everything the role state holds. */
void serverDestroyRole(xtlssession *session, void *roleState);
/* Whether the ownership walk may follow this session: a server with its own
 * destroy hook whose identity signs with a built-in key. */
bool serverTraceable(const xtlssession *session);

/* ---- Support ---- */

struct ResumeSelection;

/* What the ClientHello processing chose for a TLS 1.3 flight; everything
 * is borrowed (the flight retains the identity when it commits). */
struct ServerFlightInput {
    xbytesview Encoded; /* the ClientHello, header included */
    const xtlsclienthello *Hello;
    xtlscipher Cipher;
    xtlssignature Signature; /* 0 with an accepted ticket */
    xtlskeyshare ClientShare;
    xtlsidentity *Identity;
    size_t Protocol;
    uint64_t Cookie;
    xstrview ServerName;
    bool ServerNameReceived;
    const ResumeSelection *Resume;
};

/* ServerHello … Finished, queued as one block ("build-server-flight"). */
xtlsresult serverTls13Flight(xtlssession *session, ServerState *state, const ServerFlightInput *input);
/* A HelloRetryRequest for `group` ("build-hello-retry-request"). */
xtlsresult serverHelloRetry(xtlssession *session, ServerState *state, xbytesview encoded,
                            const xtlsclienthello &hello, xtlscipher cipher, uint16_t group);

/* The data of an extension the server requires; absent: PROTOCOL/EXTENSION
 * "TLS ClientHello is missing a required extension". */
bool serverRequireExtension(const ExtensionIndex &index, uint16_t type, xbytesview *data);
/* RANGE/LIMIT with `message` when the body exceeds the context's
 * HandshakeLimit. */
bool serverMessageFits(const xtlscontext *context, size_t encodedSize, cstr operation, cstr message);
/* Writes the 4-byte header in front of a body already in place at
 * buffer + 4; `size` is the whole message. */
bool serverHandshakeHeader(uint8_t type, uint8_t *buffer, size_t size);
/* *total += size, refusing overflow with RANGE/LIMIT "TLS server flight size
 * overflows" under `operation`. */
bool serverSizeAdd(size_t *total, size_t size, cstr operation);

/* ---- Seams of the TLS 1.2 handshake and of ticket acceptance ---- */

/* The hook the session runs before the write key's last record. */
xtlsresult (*serverKeyUpdateRole())(xtlssession *session, xtlskeyupdate request);

/* The first policy version the client offers among those this server
 * speaks; DONE when none. */
xtlsitemresult serverVersionSelect(const ClientHelloView &hello, const xtlspolicy *policy, xtlsversion *version);

/* Ticket acceptance result: the PSK, the accepted identity's index. */
struct ResumeSelection {
    uint8_t Secret[kMaxHashSize];
    size_t SecretSize;
    uint16_t Index;
    bool Accepted;
};

/* Step 9 of the ClientHello processing ("select-server-resume"): true when
 * processing goes on (with or without an accepted ticket), false when the
 * handshake must fail. `encoded` is the whole ClientHello message. */
bool serverSelectResume(xbytesview encoded, const ClientHelloView &hello, ServerState *state, xstrview serverName,
                        xbytesview protocols, xtlscipher cipher, size_t protocol, ResumeSelection *selection);

/* What the ClientHello processing hands the TLS 1.2 flight. The identity is
 * borrowed: the flight retains it when it commits. */
struct Tls12Selection {
    const ClientHelloView *Hello;
    xstrview ServerName;
    bool ServerNameReceived;
    size_t Protocol;
    xtlsidentity *Identity;
    uint64_t Cookie;
    xtlscipher Cipher;
    xtlssignature Signature;
    uint16_t Group;
};

/* Step 12: builds and queues ServerHello … ServerHelloDone and moves to
 * step 2 ("build-tls12-server-flight"). */
xtlsresult tls12ServerFlight(xtlssession *session, ServerState *state, xbytesview encoded,
                             const Tls12Selection *selection);
/* Steps 2 and 4 of TLS 1.2 ("drive-tls12-server"). */
xtlsresult tls12ServerStep(xtlssession *session, ServerState *state, const xtlshandshake *message,
                           xbytesview encoded);
/* The client's ChangeCipherSpec, the session's pending record. */
xtlsresult tls12ServerChangeCipherSpec(xtlssession *session, ServerState *state, const SessionRecord *record);
/* OK when the server's ChangeCipherSpec and Finished fit the send queue,
 * AGAIN when not yet. */
xtlsresult tls12ServerFinishedFits(xtlssession *session, ServerState *state);

}  // namespace tuz::tls

#endif
