/* The TLS 1.2 steps of a server session: version selection with TLS 1.2
 * enabled, the first flight queued and committed (step 1 to 2), the
 * ClientKeyExchange (2 to 3), the client's ChangeCipherSpec (3 to 4) and the
 * client Finished answered by the server's ChangeCipherSpec and Finished (4
 * to 5, READY). A failing step fails the session with its alert and changes
 * no key, transcript or step. There is no resumption, renegotiation or
 * post-handshake message in TLS 1.2. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"
#include "tls/tls12_server_internal.h"

namespace tuz::tls {

namespace {

// The handshake advances through ServerState, and state->Step decides which input is acceptable
// next. serverVersionSelect picks the version; tls12ServerFlight then stores the randoms, group,
// ephemeral key and transcript that clientKeyExchange turns into pending keys and a master secret.
// tls12ServerChangeCipherSpec puts the read key to use, and clientFinished does the same with the
// write key once its reply is queued. Work is done on local copies first and moved into the state
// late, so an early failure has only locals to clean up. ChangeCipherSpec has its own entry point
// because it is a record type, not a handshake message.
constexpr cstr kFlightOp = "build-tls12-server-flight";
constexpr cstr kDriveOp = "drive-tls12-server";
constexpr cstr kChangeOp = "process-tls12-change-cipher-spec";
constexpr cstr kFinishedOp = "process-tls12-client-finished";

xbytesview view(const uint8_t *data, size_t size) { return xbytesview{data, size}; }

bool policyOffers(const xtlspolicy *policy, xtlsversion version)
{
    // The null test sits in the loop condition, so a missing policy simply offers nothing.
    for (size_t i = 0; policy && i < policy->VersionCount; ++i)
        if (policy->Versions[i] == version)
            return true;
    return false;
}

/* In TLS 1.2 the client's supported_groups also names the curves it
 * accepts in an ECDSA certificate (RFC 8422, section 5.1); a flight with
 * another curve would only be refused by the client after the work. */
bool certificateCurveOffered(const ClientHelloView *hello, const xtlsidentity *identity)
{
    uint16_t curve = 0;
    switch (tuzTlsIdentityType(identity)) {
    case XTLS_IDENTITY_ECDSA_P256:
        curve = XTLS_GROUP_SECP256R1;
        break;
    case XTLS_IDENTITY_ECDSA_P384:
        curve = XTLS_GROUP_SECP384R1;
        break;
    case XTLS_IDENTITY_ECDSA_P521:
        curve = XTLS_GROUP_SECP521R1;
        break;
    // Identities outside these three ECDSA types put no curve requirement on the client, so its
    // groups are not even looked up.
    default:
        return true;
    }
    xbytesview found;
    xtlsids groups;
    // A missing extension, a malformed one and a list without the curve all end in the same
    // refusal.
    if (!hello->Index.find(XTLS_EXTENSION_SUPPORTED_GROUPS, &found) || !tuzTlsGroups(found, &groups) ||
        !tuzTlsIdsContain(&groups, curve)) {
        // Drops whatever error the lookup or parser left, so that the negotiation error is the one
        // reported.
        tuzClearError();
        return raise(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, "select-server-flight",
                     "TLS 1.2 client does not accept the curve of the server certificate");
    }
    return true;
}

/* Bytes the send queue still takes under SendLimit. */
size_t sendRoom(const xtlssession *session)
{
    size_t queued = tuzNetBufSize(&session->Send);
    size_t limit = session->Limits->SendLimit;
    // The comparison guards the unsigned subtraction: with a limit of 100 and 120 bytes queued the
    // room is 0, not a huge wrapped value.
    return queued < limit ? limit - queued : 0;
}

xtlsresult clientKeyExchange(xtlssession *session, ServerState *state, const xtlshandshake *message)
{
    // The results are collected here, so a failed derivation leaves the state's transcript and
    // keys as they were.
    Tls12ClientKeys keys = {};
    if (!tls12ClientKeyExchangeDerive(state->Cipher, state->Group, view(state->EphemeralKey, state->EphemeralKeySize),
                                      message, &state->Transcript, view(state->ClientRandom, kTls12RandomSize),
                                      view(state->ServerRandom, kTls12RandomSize), &keys))
        return sessionFail(session);
    // This hash already covers the ClientKeyExchange, which is why the encoded message is not
    // needed here and must not be added again.
    state->Transcript = keys.Hash;
    // The old pending keys are wiped before the assignments replace them.
    recordKeyClear(&state->PendingReadKey);
    recordKeyClear(&state->PendingWriteKey);
    state->PendingReadKey = keys.ReadKey;
    state->PendingWriteKey = keys.WriteKey;
    std::memcpy(state->Tls12MasterSecret, keys.MasterSecret, sizeof state->Tls12MasterSecret);
    // The state now has its own copies, so the secrets on the stack can go.
    tuzSecureZero(&keys, sizeof keys);
    // The ephemeral key has served its single purpose. Erasing it now means a later leak of the
    // state cannot reveal this connection's shared secret.
    tuzSecureZero(state->EphemeralKey, sizeof state->EphemeralKey);
    state->EphemeralKeySize = 0;
    // From here a handshake message is an error in tls12ServerStep until the ChangeCipherSpec has
    // moved the step on.
    state->Step = kServerExpectChangeCipherSpec;
    return serverWait(session, true) ? XTLS_OK : sessionFail(session);
}

xtlsresult clientFinished(xtlssession *session, ServerState *state, const xtlshandshake *message,
                          xbytesview encoded)
{
    xbytesview master = view(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret);
    // The client computed its Finished over the messages before it, so the check must run before
    // `encoded` enters the transcript.
    if (!tls12FinishedCheck(&state->Transcript, master, XTLS_CLIENT, message))
        return sessionFail(session);
    // The reply is prepared on copies; the state keeps its transcript and pending key until the
    // block is queued and the write key installed.
    Transcript transcript = state->Transcript;
    RecordKey write = state->PendingWriteKey;
    uint8_t finished[kTls12FinishedMessageSize];
    uint8_t *block = nullptr;
    size_t size = tls12FinishedBlockSize(&write), written = 0;
    // Usable from any point below: `block` is null before the allocation and again after the queue
    // has taken it, so it is freed only while this function owns it.
    auto fail = [&]() {
        transcriptWipe(&transcript);
        recordKeyClear(&write);
        tuzSecureZero(finished, sizeof finished);
        if (block) {
            tuzSecureZeroRaw(block, size);
            tuzFree(block);
        }
        return sessionFail(session);
    };
    // The order matters: the server's Finished covers the client's Finished, and only then is it
    // added to the transcript itself.
    if (!transcriptUpdate(&transcript, encoded) || !tls12FinishedMessage(&transcript, master, XTLS_SERVER, finished) ||
        !transcriptUpdate(&transcript, view(finished, sizeof finished)))
        return fail();
    if (!size) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFinishedOp, "TLS 1.2 pending server write epoch is unavailable");
        return fail();
    }
    block = (uint8_t *)tuzMalloc(size);
    if (!block) {
        handshakeError(kFinishedOp, "TLS 1.2 server Finished allocation failed");
        return fail();
    }
    if (!tls12FinishedBlock(&write, finished, block, size, &written))
        return fail();
    // XTLS_AGAIN is turned into a hard limit error because this step has no way to resume and send
    // the reply later. tls12ServerFinishedFits answers the question of room beforehand.
    xtlsresult taken = sessionTakeSend(session, block, size);
    if (taken != XTLS_OK) {
        if (taken == XTLS_AGAIN)
            raise(XERR_RANGE, XTLS_ERROR_LIMIT, "queue-tls12-server-finished",
                  "TLS send limit cannot hold the mandatory TLS 1.2 server Finished");
        return fail();
    }
    block = nullptr;  // the send queue owns it now
    // The key is installed after the block is queued because the block is already in its final
    // form. The local copy that built the block is used, not the one in the state, so any record
    // state advanced by the sealing carries on.
    if (!sessionInstallWriteKey(session, &write))
        return fail();
    recordKeyClear(&state->PendingWriteKey);
    state->Transcript = transcript;
    transcriptWipe(&transcript);
    tuzSecureZero(finished, sizeof finished);
    // Both Finished messages are done and there is no resumption, so nothing needs the master
    // secret any more.
    tuzSecureZero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret);
    state->Step = kServerConnected;
    // The locals are already wiped and the state is committed, so a failure here bypasses the
    // cleanup lambda.
    if (!sessionSetState(session, XTLS_STATE_READY) || !serverWait(session, true))
        return sessionFail(session);
    return XTLS_OK;
}

}  // namespace

xtlsitemresult serverVersionSelect(const ClientHelloView &hello, const xtlspolicy *policy, xtlsversion *version)
{
    // The policy's order among the versions this server speaks.
    xtlsversion spoken[2];
    size_t count = 0;
    // The policy must not be null here. Duplicates are dropped, and with two slots a comparison
    // with the first is enough: a policy of 1.2, 1.2, 1.3 gives 1.2, 1.3.
    for (size_t i = 0; i < policy->VersionCount && count < 2; ++i) {
        xtlsversion v = policy->Versions[i];
        if ((v == XTLS_VERSION_1_3 || v == XTLS_VERSION_1_2) && (count == 0 || spoken[0] != v))
            spoken[count++] = v;
    }
    // The policy names no version this server speaks; *version is not written.
    if (!count)
        return XTLS_ITEM_DONE;
    // Without supported_versions a client can only speak TLS 1.2.
    static const uint8_t kLegacyOnly[2] = {0x03, 0x03};
    xtlsids offered{{kLegacyOnly, sizeof kLegacyOnly}};
    xbytesview versions;
    // When the extension is present its list replaces the legacy one. A malformed list is an error
    // and does not fall back to TLS 1.2.
    if (hello.Index.find(XTLS_EXTENSION_SUPPORTED_VERSIONS, &versions) && !tuzTlsClientVersions(versions, &offered))
        return XTLS_ITEM_ERROR;
    return tuzTlsVersionSelect(&offered, spoken, count, version);
}

xtlsresult tls12ServerFlight(xtlssession *session, ServerState *state, xbytesview encoded,
                             const Tls12Selection *selection)
{
    // A null selection yields a null suite, so the first test below stops before any field of it
    // is read.
    const xtlscipherinfo *suite = selection ? tuzTlsCipherInfo(selection->Cipher) : nullptr;
    uint32_t hash = suite ? scheduleHash(suite->Hash) : 0;
    // Protocol is either the NONE marker or an index into state->Protocols, which is checked
    // before it is used.
    if (!suite || !hash || !selection->Identity || !selection->Hello ||
        (selection->Protocol != XTLS_SERVER_PROTOCOL_NONE && selection->Protocol >= state->ProtocolCount)) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS 1.2 server selection state is invalid");
        return sessionFail(session);
    }
    const xtlspolicy *policy = tuzTlsContextPolicy(session->Context);
    uint16_t group = selection->Group;
    if (!certificateCurveOffered(selection->Hello, selection->Identity))
        return sessionFail(session);
    xstrview protocol{nullptr, 0};
    if (selection->Protocol != XTLS_SERVER_PROTOCOL_NONE)
        protocol = state->Protocols[selection->Protocol];
    // The last field asks for the downgrade marker in the server random: this connection settled
    // on TLS 1.2 although the policy also lists TLS 1.3.
    Tls12FlightInput input{session->Context,
                           selection->Identity,
                           selection->Hello,
                           selection->Cipher,
                           selection->Signature,
                           group,
                           selection->ServerNameReceived,
                           protocol,
                           policyOffers(policy, XTLS_VERSION_1_3)};
    // Everything the cleanup touches starts out empty, so it can run however far the function got.
    Tls12Flight flight = {};
    Transcript transcript = {};
    char *name = nullptr;
    xtlsidentity *identity = nullptr;
    auto fail = [&]() {
        tls12FlightDiscard(&flight);
        transcriptWipe(&transcript);
        if (name) {
            tuzSecureZeroRaw(name, selection->ServerName.Size + 1);
            tuzFree(name);
        }
        tuzTlsIdentityRelease(identity);
        return sessionFail(session);
    };
    if (!tls12FlightBuild(input, &state->Scratch, &flight))
        return fail();
    // The hash depends on the chosen suite, so the transcript starts only now, with the
    // ClientHello first and the server's messages after it.
    if (!transcriptInit(&transcript, hash) || !transcriptUpdate(&transcript, encoded) ||
        !transcriptUpdate(&transcript, flight.Stream))
        return fail();
    if (selection->ServerNameReceived) {
        // The selection only lends the name, so a terminated copy is made. The extra byte also
        // means an empty name still gets a block of its own.
        name = (char *)tuzMalloc(selection->ServerName.Size + 1);
        if (!name) {
            handshakeError(kFlightOp, "TLS 1.2 server name allocation failed");
            return fail();
        }
        if (selection->ServerName.Size)
            std::memcpy(name, selection->ServerName.Data, selection->ServerName.Size);
        name[selection->ServerName.Size] = 0;
    }
    // The flight is queued whole or not at all, and this is tested before the session is told the
    // negotiated values.
    if (flight.RecordsSize > sendRoom(session)) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp,
              "TLS send limit cannot hold the mandatory TLS 1.2 server flight");
        return fail();
    }
    // The new reference is taken before the old one is released below, so the identity survives
    // even if both are the same object.
    identity = tuzTlsIdentityRetain(selection->Identity);
    if (!identity || !sessionSetNegotiated(session, XTLS_VERSION_1_2, selection->Cipher) ||
        (protocol.Size && !sessionSetProtocol(session, view((const uint8_t *)protocol.Data, protocol.Size))))
        return fail();
    // XTLS_AGAIN counts as failure here too. This is the last call that can fail before the state
    // is overwritten.
    if (sessionTakeSend(session, flight.Records, flight.RecordsSize) != XTLS_OK)
        return fail();
    flight.Records = nullptr;  // the send queue owns it now

    state->Transcript = transcript;
    transcriptWipe(&transcript);
    std::memcpy(state->ClientRandom, selection->Hello->Hello.Random.Data, kTls12RandomSize);
    std::memcpy(state->ServerRandom, flight.ServerRandom, kTls12RandomSize);
    // The private key must be copied out before the discard below wipes it. With Records null that
    // discard no longer touches the queued block.
    std::memcpy(state->EphemeralKey, flight.PrivateKey, flight.PrivateKeySize);
    state->EphemeralKeySize = flight.PrivateKeySize;
    tls12FlightDiscard(&flight);
    state->Version = XTLS_VERSION_1_2;
    state->Signature = selection->Signature;
    state->Cipher = selection->Cipher;
    state->Group = group;
    state->HashSize = suite->HashSize;
    state->Cookie = selection->Cookie;
    state->Protocol = selection->Protocol;
    tuzTlsIdentityRelease(state->Identity);
    state->Identity = identity;
    // A name from an earlier selection is wiped together with its terminator before the new one
    // takes its place.
    if (state->ServerName) {
        tuzSecureZeroRaw(state->ServerName, state->ServerNameSize + 1);
        tuzFree(state->ServerName);
    }
    state->ServerName = name;
    state->ServerNameSize = name ? selection->ServerName.Size : 0;
    state->ServerNameReceived = selection->ServerNameReceived;
    state->Step = kServerExpectClientKeyExchange;
    // The name and identity belong to the state by now, so a failure must not run the cleanup
    // lambda, which would release them.
    if (!sessionSetWait(session, XTLS_WAIT_INPUT | XTLS_WAIT_OUTPUT))
        return sessionFail(session);
    return XTLS_OK;
}

xtlsresult tls12ServerStep(xtlssession *session, ServerState *state, const xtlshandshake *message,
                           xbytesview encoded)
{
    // Only these two steps take a handshake message; one that arrives while a ChangeCipherSpec is
    // due ends in the default branch.
    switch (state->Step) {
    case kServerExpectClientKeyExchange:
        return clientKeyExchange(session, state, message);
    case kServerExpectFinished:
        return clientFinished(session, state, message, encoded);
    default:
        raise(XERR_PROTOCOL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS 1.2 server handshake step is invalid");
        return sessionFail(session);
    }
}

xtlsresult tls12ServerChangeCipherSpec(xtlssession *session, ServerState *state, const SessionRecord *pending)
{
    const SessionRecord &record = pending ? *pending : session->Record;
    // The message is a single unprotected byte of value 1, with the size tested before the byte is
    // read. Requiring a ready read key ensures that the ClientKeyExchange has been processed.
    if (!session->RecordPending || record.Type != XTLS_RECORD_CHANGE_CIPHER_SPEC ||
        state->Step != kServerExpectChangeCipherSpec || record.Protected || record.Payload.Size != 1 ||
        record.Payload.Data[0] != 1 || !state->PendingReadKey.Ready) {
        raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kChangeOp, "TLS 1.2 ChangeCipherSpec is malformed or out of order");
        return sessionFail(session);
    }
    // The record is finished before the key changes because it arrived unprotected, while the
    // Finished that follows is read under the new key.
    if (sessionFinishRecord(session, false) != XTLS_OK || !sessionInstallReadKey(session, &state->PendingReadKey))
        return sessionFail(session);
    recordKeyClear(&state->PendingReadKey);
    state->Step = kServerExpectFinished;
    return serverWait(session, true) ? XTLS_OK : sessionFail(session);
}

xtlsresult tls12ServerFinishedFits(xtlssession *session, ServerState *state)
{
    size_t size = tls12FinishedBlockSize(&state->PendingWriteKey);
    if (!size) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "size-tls12-server-finished",
              "TLS 1.2 pending server write epoch is unavailable");
        return sessionFail(session);
    }
    // Larger than the whole limit can never fit, even in an empty queue, so waiting would not
    // help. With a limit of 100, a block of 120 fails the session; a block of 80 with 50 bytes
    // queued gives XTLS_AGAIN until the queue drains.
    if (size > session->Limits->SendLimit) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, "queue-tls12-server-finished",
              "TLS send limit cannot hold the mandatory TLS 1.2 server Finished");
        return sessionFail(session);
    }
    return size <= sendRoom(session) ? XTLS_OK : XTLS_AGAIN;
}

}  // namespace tuz::tls
