/* Ticket acceptance on the server, step 9 of the ClientHello processing:
 * the pre_shared_key offer is checked (last extension, psk_dhe_ke offered),
 * each offered identity is looked up through the application's borrowed or
 * owned lookup, the credential is held to the acceptance rules, and the
 * binder is verified in constant time over the truncated ClientHello (after
 * the retry transcript when a HelloRetryRequest went out). Tickets the
 * server cannot use fall through to the next identity and finally to a full
 * handshake; only a misplaced or malformed offer, a bad binder and a failed
 * lookup end the handshake. */
#include <tuz/error.h>
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/resume_internal.h"
#include "tls/server_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kOp = "select-server-resume";

bool equalBytes(const void *a, size_t aSize, const void *b, size_t bSize)
{
    return aSize == bSize && (aSize == 0 || std::memcmp(a, b, aSize) == 0);
}

/* What a credential must match besides its binder. */
struct Offer {
    xstrview ServerName;
    xbytesview Protocol; /* the name chosen for this connection, empty for none */
    const xtlscipherinfo *Suite;
    xtlspsk Psk;
    xtime Now;
    uint32_t Tolerance;
};

bool acceptable(const xtlsresume *resume, const Offer &offer)
{
    const xtlsresumeinfo &info = resume->Info;
    const xtlscipherinfo *suite = tuzTlsCipherInfo(info.Cipher);
    if (info.Version != XTLS_VERSION_1_3 || !suite || !offer.Suite || suite->Hash != offer.Suite->Hash ||
        info.Secret.Size != offer.Suite->HashSize || !tuzTlsResumeValidAt(resume, offer.Now))
        return false;
    if (!equalBytes(info.Ticket.Data, info.Ticket.Size, offer.Psk.Identity.Data, offer.Psk.Identity.Size) ||
        !equalBytes(info.ServerName.Data, info.ServerName.Size, offer.ServerName.Data, offer.ServerName.Size) ||
        !equalBytes(info.Protocol.Data, info.Protocol.Size, offer.Protocol.Data, offer.Protocol.Size))
        return false;
    int64_t clientAge = (uint32_t)(offer.Psk.ObfuscatedAge - info.AgeAdd);
    int64_t serverAge = offer.Now - info.IssuedAt;
    int64_t skew = clientAge > serverAge ? clientAge - serverAge : serverAge - clientAge;
    return skew <= (int64_t)offer.Tolerance && offer.Psk.Binder.Size == offer.Suite->HashSize;
}

/* One lookup: false ends the selection (the callback's error, or ours, is
 * current); *resume is one reference of ours or null for a miss. */
bool lookUp(ServerState *state, const xtlsserverresumerequest &request, xtlsresume **resume)
{
    *resume = nullptr;
    if (state->ResumeOwned) {
        xtlsresume *owned = nullptr;
        bool ok = state->ResumeOwned(&request, &owned, state->ResumeContext);
        /* A failed owned lookup hands over nothing: whatever it wrote is
         * still the application's. */
        if (!ok) {
            if (!tuzGetError())
                raise(XERR_INTERNAL, XTLS_ERROR_RESUME, kOp, "TLS server resume lookup failed");
            return false;
        }
        if (tuzGetError()) {
            tuzTlsResumeRelease(owned);
            return false;
        }
        *resume = owned;
        return true;
    }
    xtlsresume *borrowed = state->Resume(&request, state->ResumeContext);
    if (tuzGetError())
        return false;
    if (borrowed && !(*resume = tuzTlsResumeRetain(borrowed)))
        return false;
    return true;
}

}  // namespace

bool serverSelectResume(xbytesview encoded, const ClientHelloView &hello, ServerState *state, xstrview serverName,
                        xbytesview protocols, xtlscipher cipher, size_t protocol, ResumeSelection *selection)
{
    std::memset(selection, 0, sizeof *selection);
    xbytesview psk;
    if (!hello.Index.find(XTLS_EXTENSION_PRE_SHARED_KEY, &psk))
        return true;
    if (hello.Index.last() != XTLS_EXTENSION_PRE_SHARED_KEY)
        return extensionError(kOp, "TLS pre_shared_key extension is not last in ClientHello",
                              (uint64_t)(psk.Data - encoded.Data));
    xtlspskcursor cursor;
    if (!tuzTlsClientPsks(psk, &cursor))
        return false;
    xbytesview modes;
    if (!hello.Index.find(XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES, &modes))
        return extensionError(kOp, "TLS ClientHello with PSK is missing psk_key_exchange_modes", kNoOffset);
    xbytesview modeList;
    if (!tuzTlsPskModes(modes, &modeList))
        return false;
    // The truncated ClientHello ends just before the binders list's length.
    const uint8_t *bindersAt = cursor.Binders.Data;
    if (!bindersAt || bindersAt < encoded.Data + 2 || bindersAt > encoded.Data + encoded.Size)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kOp, "TLS PSK binder vector lies outside ClientHello");
    xbytesview truncated{encoded.Data, (size_t)(bindersAt - 2 - encoded.Data)};
    if (!std::memchr(modeList.Data, XTLS_PSK_DHE_KE, modeList.Size) || (!state->Resume && !state->ResumeOwned))
        return true;

    Offer offer{};
    offer.ServerName = serverName;
    if (protocol != XTLS_SERVER_PROTOCOL_NONE && protocol < state->ProtocolCount)
        offer.Protocol = xbytesview{(const uint8_t *)state->Protocols[protocol].Data, state->Protocols[protocol].Size};
    offer.Suite = tuzTlsCipherInfo(cipher);
    offer.Tolerance = state->ResumeAgeTolerance;
    uint32_t selector = offer.Suite ? scheduleHash(offer.Suite->Hash) : 0;
    const Transcript *running = state->RetryPending ? &state->Transcript : nullptr;

    for (uint16_t index = 0;; ++index) {
        xtlsitemresult next = tuzTlsPsksRead(&cursor, &offer.Psk);
        if (next == XTLS_ITEM_DONE)
            return true;
        if (next == XTLS_ITEM_ERROR)
            return false;
        offer.Now = resumeClockHook ? resumeClockHook() : tuzNow();
        if (tuzGetError())
            return false;
        xtlsserverresumerequest request{serverName, protocols, offer.Psk.Identity, offer.Psk.ObfuscatedAge};
        xtlsresume *resume = nullptr;
        if (!lookUp(state, request, &resume))
            return false;
        if (!resume)
            continue;
        if (!selector || !acceptable(resume, offer)) {
            tuzTlsResumeRelease(resume);
            continue;
        }
        size_t hashSize = offer.Suite->HashSize;
        uint8_t binder[kMaxHashSize];
        bool computed = tls13ResumptionBinder(selector, resume->Info.Secret, running, truncated, binder, hashSize);
        bool match = computed && tuzConstTimeEqual(binder, offer.Psk.Binder.Data, hashSize);
        tuzSecureZero(binder, sizeof binder);
        if (match) {
            std::memcpy(selection->Secret, resume->Info.Secret.Data, hashSize);
            selection->SecretSize = hashSize;
            selection->Index = index;
            selection->Accepted = true;
        }
        tuzTlsResumeRelease(resume);
        if (!computed)
            return false;
        if (!match)
            return raise(XERR_PROTOCOL, XTLS_ERROR_VERIFY, kOp, "TLS client PSK binder verification failed");
        return true;
    }
}

}  // namespace tuz::tls
