// Ticket acceptance in memory: hand-built ClientHellos offering tickets
// whose credentials the test made itself (known PSK, issue time and age
// offset on a fixed clock), against the acceptance rules, the binder check,
// the placement and mode rules of the offer, and both lookup contracts. Each
// case ends in a resumed flight, a full one, or a failure with its alert
// and message.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tls/key_schedule_internal.h"
#include "tls/resume_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/identity_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace tuz::tls;

// Both sides count from this constant: clientHello() derives the claimed age from it, and the
// server reads it through resumeClockHook during run(). Edges such as 10000 against 10001 ms are
// therefore exact and do not depend on how fast the test runs.
constexpr xtime kNow = 63900000000000; // a fixed server clock
xtime fixedClock() { return kNow; }

// Big-endian, as on the wire: 0x1234 gives 12 34. Bits above the low 16 are dropped, so a size
// over 65535 would be written wrapped.
void put16(Bytes &b, size_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes ext(uint16_t type, const Bytes &data)
{
    Bytes b;
    put16(b, type);
    put16(b, data.size());
    append(b, data);
    return b;
}
// The prefix counts bytes, not entries: two values are preceded by 4.
Bytes list16(const std::vector<uint16_t> &values)
{
    Bytes b;
    put16(b, values.size() * 2);
    for (uint16_t v : values)
        put16(b, v);
    return b;
}

// With no current error this yields an empty string, so it can be streamed into any assertion.
std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

// Built on the first call and kept until the process ends, so every caller borrows the same
// identity and none releases it.
xtlsidentity *p256Identity()
{
    static xtlsidentity *identity = [] {
        auto &m = identity_fixtures::material();
        const identity_fixtures::Bytes &cert = m["p256.crt"], &key = m["p256.p8"];
        xbytesview c{cert.data(), cert.size()};
        return tuzTlsIdentityP256(&c, 1, {key.data(), key.size()});
    }();
    return identity;
}

// One offered ticket: its identity, the age the client claims relative to
// the credential, and its binder (computed unless forced).
struct Offered {
    Bytes ticket;
    int64_t ageOffset = 0; // added to the true age
    // A size other than the hash size of the ticket's credential makes clientHello() leave the
    // binder as zeros, since there is no MAC of that length to compute.
    size_t binderSize = 32;
    // Flips one bit after the binder has been computed, so its length stays right and just the
    // value is wrong.
    bool corruptBinder = false;
};

// The test tables fill this by position, as in {tickets, modes, modesExtension, pskLast,
// serverName, protocols}; reordering fields would silently change the cases.
struct Offer {
    std::vector<Offered> tickets;
    // 1 is psk_dhe_ke, the mode that goes with the key share sent below; the "psk_ke only" case
    // puts 0 here.
    std::vector<uint8_t> modes{1};
    bool modesExtension = true;
    // When false, a padding extension follows pre_shared_key, so that it is no longer the last
    // one.
    bool pskLast = true;
    std::string serverName{};
    std::vector<std::string> protocols{};
};

// The credential side: what the lookup returns for a ticket.
struct Credential {
    Bytes ticket{};
    xtlscipher cipher = XTLS_AES_128_GCM_SHA256;
    std::string serverName{};
    std::string protocol{};
    // In seconds, while issuedAt and the clock are in milliseconds.
    uint32_t lifetime = 3600;
    xtime issuedAt = kNow - 60000;
    uint32_t ageAdd = 0x89ABCDEF;
};

// Sized to the two hash lengths. makeCredential() and clientHello() pick between them by the same
// HashSize test, which is what makes a computed binder agree with the server's.
const Bytes kPsk32(32, 0x42), kPsk48(48, 0x43);

// The config carries views into c and the constant PSK, both of which outlive the create call. The
// returned reference belongs to the caller; run() puts it in the Lookup table, whose destructor
// releases it.
xtlsresume *makeCredential(const Credential &c)
{
    xtlsresumeconfig config;
    tuzTlsResumeConfigInit(&config);
    config.Cipher = c.cipher;
    config.Ticket = {c.ticket.data(), c.ticket.size()};
    const Bytes &psk = tuzTlsCipherInfo(c.cipher)->HashSize == 48 ? kPsk48 : kPsk32;
    config.Secret = {psk.data(), psk.size()};
    config.ServerName = {c.serverName.data(), c.serverName.size()};
    config.Protocol = {(const uint8_t *)c.protocol.data(), c.protocol.size()};
    config.Lifetime = c.lifetime;
    config.IssuedAt = c.issuedAt;
    config.AgeAdd = c.ageAdd;
    xtlsresume *r = tuzTlsResumeCreate(&config);
    EXPECT_NE(r, nullptr) << errorMessage();
    return r;
}

// A TLS 1.3 ClientHello with an x25519 share offering the tickets; binders
// are computed over the truncated message with each credential's PSK.
Bytes clientHello(const Offer &o, const std::map<Bytes, const Credential *> &credentials)
{
    // The private half is thrown away: this client stops at the ServerHello, which is plaintext,
    // and never derives a shared secret.
    static Bytes share = [] {
        Bytes priv(32), pub(32);
        tuzTlsKeyShareGenerate(XTLS_GROUP_X25519, priv.data(), priv.size(), pub.data(), pub.size());
        return pub;
    }();
    Bytes exts;
    append(exts, ext(XTLS_EXTENSION_SUPPORTED_VERSIONS, {2, 0x03, 0x04}));
    append(exts, ext(XTLS_EXTENSION_SUPPORTED_GROUPS, list16({XTLS_GROUP_X25519})));
    append(exts, ext(XTLS_EXTENSION_SIGNATURE_ALGORITHMS, list16({XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256})));
    Bytes ks;
    // 36 is the length of the share list: 2 bytes of group, 2 of key length and 32 of key.
    put16(ks, 36);
    put16(ks, XTLS_GROUP_X25519);
    put16(ks, 32);
    append(ks, share);
    append(exts, ext(XTLS_EXTENSION_KEY_SHARE, ks));
    if (!o.serverName.empty()) {
        Bytes name{0};
        put16(name, o.serverName.size());
        name.insert(name.end(), o.serverName.begin(), o.serverName.end());
        Bytes list;
        put16(list, name.size());
        append(list, name);
        append(exts, ext(XTLS_EXTENSION_SERVER_NAME, list));
    }
    if (!o.protocols.empty()) {
        Bytes names;
        for (const std::string &p : o.protocols) {
            names.push_back((uint8_t)p.size());
            names.insert(names.end(), p.begin(), p.end());
        }
        Bytes list;
        put16(list, names.size());
        append(list, names);
        append(exts, ext(XTLS_EXTENSION_ALPN, list));
    }
    if (o.modesExtension) {
        Bytes modes{(uint8_t)o.modes.size()};
        modes.insert(modes.end(), o.modes.begin(), o.modes.end());
        append(exts, ext(XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES, modes));
    }
    // Identities and binders are parallel lists, so both are filled in one pass to keep entry i of
    // one matched to entry i of the other. Binders start as zeros of their final size, because the
    // length fields in front of them are part of what is hashed.
    Bytes identities, binders;
    for (const Offered &t : o.tickets) {
        put16(identities, t.ticket.size());
        append(identities, t.ticket);
        auto it = credentials.find(t.ticket);
        // A ticket without a credential is sent with age 0. Otherwise the true age plus the offset
        // is added to ageAdd modulo 2^32: 60000 + 0x89ABCDEF gives 0x89ACB84F, and with ageAdd
        // 0xFFFFFFFF the sum wraps to 59999.
        uint32_t age = 0;
        if (it != credentials.end())
            age = (uint32_t)(kNow - it->second->issuedAt + t.ageOffset) + it->second->ageAdd;
        put32(identities, age);
        binders.push_back((uint8_t)t.binderSize);
        binders.insert(binders.end(), t.binderSize, 0);
    }
    Bytes psk;
    put16(psk, identities.size());
    append(psk, identities);
    put16(psk, binders.size());
    append(psk, binders);
    Bytes pskExt = ext(XTLS_EXTENSION_PRE_SHARED_KEY, psk);
    Bytes padding = ext(XTLS_EXTENSION_PADDING, {0, 0});
    // In the misplaced case the PSK extension joins the ordinary ones here and padding becomes the
    // tail. In the normal case it stays apart as the tail, and is emptied when no ticket is
    // offered, so the hello then has no PSK extension.
    if (!o.pskLast)
        append(exts, pskExt);
    else if (o.tickets.empty())
        pskExt.clear();
    Bytes body{0x03, 0x03};
    body.insert(body.end(), 32, 0x11);
    body.push_back(0);
    // The one suite on offer uses SHA-256, so a ticket bound to a SHA-384 suite cannot be resumed
    // even when its binder is right.
    append(body, list16({XTLS_AES_128_GCM_SHA256}));
    body.push_back(1);
    body.push_back(0);
    Bytes tail = o.pskLast ? pskExt : padding;
    put16(body, exts.size() + tail.size());
    append(body, exts);
    append(body, tail);
    Bytes message{XTLS_HANDSHAKE_CLIENT_HELLO, (uint8_t)(body.size() >> 16), (uint8_t)(body.size() >> 8),
                  (uint8_t)body.size()};
    append(message, body);
    // Binders: each over the message up to the binders list.
    size_t bindersAt = message.size() - (o.pskLast ? binders.size() + 2 : padding.size() + binders.size() + 2);
    // Skips the 2-byte length of the binders list. With one 32-byte binder the list is 33 bytes,
    // so bindersAt lies 35 bytes before the end, or 41 when the 6-byte padding extension follows.
    size_t at = bindersAt + 2;
    for (const Offered &t : o.tickets) {
        auto it = credentials.find(t.ticket);
        // The hash covers the message up to bindersAt, whose length fields already count the
        // binders. The result goes to at + 1, behind the entry's own length byte. Unknown tickets
        // and binders of another length keep their zeros.
        if (it != credentials.end() && t.binderSize == tuzTlsCipherInfo(it->second->cipher)->HashSize) {
            const xtlscipherinfo *info = tuzTlsCipherInfo(it->second->cipher);
            const Bytes &key = info->HashSize == 48 ? kPsk48 : kPsk32;
            EXPECT_TRUE(tls13ResumptionBinder(scheduleHash(info->Hash), {key.data(), key.size()}, nullptr,
                                              {message.data(), bindersAt}, message.data() + at + 1, t.binderSize));
        }
        if (t.corruptBinder)
            message[at + 1] ^= 1;
        // Advances past skipped entries too, otherwise the binder of the next ticket would land in
        // the wrong slot.
        at += 1 + t.binderSize;
    }
    return message;
}

// Lookups over a table of credentials, with switches for misbehaviour.
struct Lookup {
    // Holds one reference per credential for the whole case; a count above 1 after run() means the
    // server kept one.
    std::map<Bytes, xtlsresume *> table;
    // Counts both lookup forms, so a case can prove that the server refused or ignored an offer
    // before asking.
    int calls = 0;
    bool ownedFails = false;   // owned form returns false (after writing)
    bool raises = false;       // raises an error of its own
    ~Lookup()
    {
        for (auto &kv : table)
            tuzTlsResumeRelease(kv.second);
    }
    xtlsresume *find(const xtlsserverresumerequest *request)
    {
        ++calls;
        // The search goes on after raising, so a known ticket is still returned. The raising cases
        // thus show that a current error outweighs a credential that was found.
        if (raises)
            tuzSetErrorInfo(XERR_IO, "test.lookup", 77, "lookup store is down");
        auto it = table.find(Bytes(request->Ticket.Data, request->Ticket.Data + request->Ticket.Size));
        return it == table.end() ? nullptr : it->second;
    }
};

// Hands out the table's pointer without a retain; the table keeps the reference.
xtlsresume *borrowed(const xtlsserverresumerequest *request, void *context)
{
    return static_cast<Lookup *>(context)->find(request);
}

// On success the server receives a reference of its own and has to release it. A miss is also a
// success, with null in *resume; false is reserved for a failing lookup.
bool owned(const xtlsserverresumerequest *request, xtlsresume **resume, void *context)
{
    auto *lookup = static_cast<Lookup *>(context);
    xtlsresume *found = lookup->find(request);
    if (lookup->ownedFails) {
        *resume = found; // not a reference handed over
        return false;
    }
    *resume = found ? tuzTlsResumeRetain(found) : nullptr;
    return true;
}

enum Outcome { kResumed, kFull, kFailed };

struct Result {
    Outcome outcome;
    // Position in the client's list of offered tickets, meaningful just for kResumed.
    uint16_t index = 0;
    int alert = -1;
    std::string message{};
};

// Runs one ClientHello against a fresh server; the outcome of its flight.
Result run(const Offer &offer, const std::vector<Credential> &credentials, Lookup &lookup, bool useOwned,
           bool alpn = false)
{
    // Points into the caller's credentials, which stay alive for the whole call.
    std::map<Bytes, const Credential *> byTicket;
    for (const Credential &c : credentials) {
        byTicket[c.ticket] = &c;
        // Use a fresh Lookup for each run: storing under a ticket already in the table would
        // overwrite the earlier pointer without releasing it.
        lookup.table[c.ticket] = makeCredential(c);
    }
    static const xstrview protocols[] = {{"h2", 2}, {"http/1.1", 8}};
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = p256Identity();
    config.ResumeContext = &lookup;
    if (useOwned)
        config.ResumeOwnedV1 = owned;
    else
        config.Resume = borrowed;
    if (alpn) {
        config.Protocols = protocols;
        config.ProtocolCount = 2;
    }
    xtlssession *session = tuzTlsServerCreate(&config, nullptr);
    EXPECT_NE(session, nullptr) << errorMessage();
    Bytes message = clientHello(offer, byTicket);
    Bytes wire{XTLS_RECORD_HANDSHAKE, 0x03, 0x01, (uint8_t)(message.size() >> 8), (uint8_t)message.size()};
    append(wire, message);
    // The hook is a global, so it is set just around feeding and driving, and reset so that later
    // tests do not inherit the fixed clock.
    resumeClockHook = fixedClock;
    EXPECT_EQ(tuzTlsSessionFeed(session, wire.data(), wire.size()), XTLS_OK);
    xtlsresult r = tuzTlsServerDrive(session);
    resumeClockHook = nullptr;
    Result result{kFailed};
    if (r == XTLS_ERROR) {
        // The message is copied before the calls below can touch the current error.
        result.message = errorMessage();
        xnetspan span;
        Bytes out;
        while (tuzTlsSessionSendFront(session, &span) && span.Size) {
            out.insert(out.end(), span.Data, span.Data + span.Size);
            tuzTlsSessionSendConsume(session, span.Size);
        }
        // The alert comes before any traffic keys, so it is readable: 5 bytes of record header,
        // the level at index 5 and the description at index 6.
        if (out.size() >= 7 && out[0] == XTLS_RECORD_ALERT)
            result.alert = out[6];
    } else {
        // The ServerHello says whether a ticket was taken, and which.
        xnetspan span;
        EXPECT_TRUE(tuzTlsSessionSendFront(session, &span));
        xtlsrecord rec;
        size_t need = 0;
        EXPECT_EQ(tuzTlsRecordParse({span.Data, span.Size}, &rec, &need), XTLS_OK);
        xtlshandshake hs;
        EXPECT_EQ(tuzTlsHandshakeParse(rec.Payload, &hs, nullptr), XTLS_OK);
        xtlsserverhello sh;
        EXPECT_TRUE(tuzTlsServerHelloParse(hs.Body, &sh));
        xtlsextension e;
        // A pre_shared_key extension in the ServerHello is how TLS 1.3 tells the client its ticket
        // was taken; its value is the index of that ticket.
        if (tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_PRE_SHARED_KEY, &e) == XTLS_ITEM_VALUE) {
            EXPECT_TRUE(tuzTlsServerPsk(e.Data, &result.index));
            result.outcome = kResumed;
        } else {
            result.outcome = kFull;
        }
        // Holds the server's own report against what it put on the wire.
        EXPECT_EQ(tuzTlsServerResumed(session), result.outcome == kResumed);
    }
    tuzClearError();
    // Destroyed before returning, so the callers' reference counts also cover whatever the session
    // held.
    tuzTlsSessionDestroy(session);
    return result;
}

// The first bytes differ, so the table keeps them apart.
const Bytes kTicketA(16, 0xA1), kTicketB(24, 0xB2), kTicketC(16, 0xC3);

TEST(TlsServerResume, AcceptanceRules)
{
    struct Case {
        const char *what;
        Offer offer;
        std::vector<Credential> credentials;
        Outcome outcome;
        uint16_t index;
        bool alpn;
    };
    Credential a{kTicketA};
    Credential otherName = a;
    otherName.serverName = "other.test";
    Credential named = a;
    named.serverName = "www.test";
    Credential h2 = a;
    h2.protocol = "h2";
    Credential expired = a;
    expired.lifetime = 60; // issued 60000 ms ago: just past its end
    // clientHello() computes a correct 48-byte binder for this one, so what stands in the way is
    // the hash of the suite.
    Credential sha384 = a;
    sha384.cipher = XTLS_AES_256_GCM_SHA384;
    Credential wrapped = a;
    wrapped.ageAdd = 0xFFFFFFFF; // the obfuscated age wraps
    // These mismatches end in a full handshake, not an error: the ticket is passed over. The age
    // tolerance is inclusive, 10000 ms either way being accepted and 10001 not, and the expected
    // index counts passed-over tickets, which is why the second case expects 1.
    std::vector<Case> cases = {
        {"valid ticket", {{{kTicketA}}}, {a}, kResumed, 0, false},
        {"unknown first, valid second", {{{kTicketC}, {kTicketA}}}, {a}, kResumed, 1, false},
        {"two valid: the first wins", {{{kTicketA}, {kTicketB}}}, {a, Credential{kTicketB}}, kResumed, 0, false},
        {"age wraps modulo 2^32", {{{kTicketA}}}, {wrapped}, kResumed, 0, false},
        {"client age 10000 ms ahead", {{{kTicketA, 10000}}}, {a}, kResumed, 0, false},
        {"client age 10000 ms behind", {{{kTicketA, -10000}}}, {a}, kResumed, 0, false},
        {"client age 10001 ms ahead", {{{kTicketA, 10001}}}, {a}, kFull, 0, false},
        {"client age 10001 ms behind", {{{kTicketA, -10001}}}, {a}, kFull, 0, false},
        {"binder of the wrong length", {{{kTicketA, 0, 48}}}, {a}, kFull, 0, false},
        {"another server name", {{{kTicketA}}, {1}, true, true, "www.test"}, {otherName}, kFull, 0, false},
        {"same server name", {{{kTicketA}}, {1}, true, true, "www.test"}, {named}, kResumed, 0, false},
        {"name on the ticket, none sent", {{{kTicketA}}}, {named}, kFull, 0, false},
        {"ALPN of the ticket chosen again", {{{kTicketA}}, {1}, true, true, "", {"h2"}}, {h2}, kResumed, 0, true},
        {"another ALPN chosen now", {{{kTicketA}}, {1}, true, true, "", {"http/1.1"}}, {h2}, kFull, 0, true},
        {"expired credential", {{{kTicketA}}}, {expired}, kFull, 0, false},
        {"hash of another suite", {{{kTicketA, 0, 48}}}, {sha384}, kFull, 0, false},
        {"psk_ke only", {{{kTicketA}}, {0}}, {a}, kFull, 0, false},
        {"unknown ticket", {{{kTicketC}}}, {a}, kFull, 0, false},
    };
    for (bool useOwned : {false, true}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (useOwned ? " (owned)" : " (borrowed)"));
            Lookup lookup;
            Result r = run(k.offer, k.credentials, lookup, useOwned, k.alpn);
            EXPECT_EQ(r.outcome, k.outcome) << r.message;
            if (k.outcome == kResumed) {
                EXPECT_EQ(r.index, k.index);
            }
            // Whatever happened, the server kept no reference.
            for (auto &kv : lookup.table)
                EXPECT_EQ(kv.second->Refs, 1);
            // Without a usable mode the tickets must not even be looked up.
            if (k.offer.modes == std::vector<uint8_t>{0}) {
                EXPECT_EQ(lookup.calls, 0);
            }
        }
    }
}

TEST(TlsServerResume, RefusalsFailTheHandshake)
{
    Credential a{kTicketA};
    struct Case {
        const char *what;
        Offer offer;
        bool useOwned;
        std::function<void(Lookup &)> setup;
        int alert;
        const char *message;
        // 0 means that the offer was refused while the ClientHello was checked, before any lookup.
        int calls;
    };
    Offer valid{{{kTicketA}}};
    // The binder has the right length and a wrong value. Unlike the wrong length in
    // AcceptanceRules, this is fatal and does not fall back to a full handshake.
    Offer wrongBinder{{{kTicketA, 0, 32, true}}};
    Offer notLast{{{kTicketA}}};
    notLast.pskLast = false;
    Offer noModes{{{kTicketA}}};
    noModes.modesExtension = false;
    std::vector<Case> cases = {
        {"wrong binder", wrongBinder, false, nullptr, XTLS_ALERT_DECRYPT_ERROR,
         "TLS client PSK binder verification failed", 1},
        {"wrong binder, owned", wrongBinder, true, nullptr, XTLS_ALERT_DECRYPT_ERROR,
         "TLS client PSK binder verification failed", 1},
        // The ClientHello parser already holds pre_shared_key to the end.
        {"pre_shared_key not last", notLast, false, nullptr, XTLS_ALERT_DECODE_ERROR,
         "TLS pre_shared_key must be the final extension", 0},
        {"no psk_key_exchange_modes", noModes, false, nullptr, XTLS_ALERT_DECODE_ERROR,
         "TLS ClientHello with PSK is missing psk_key_exchange_modes", 0},
        {"owned lookup fails", valid, true, [](Lookup &l) { l.ownedFails = true; }, XTLS_ALERT_INTERNAL_ERROR,
         "TLS server resume lookup failed", 1},
        {"owned lookup raises", valid, true, [](Lookup &l) { l.raises = true; }, XTLS_ALERT_INTERNAL_ERROR,
         "lookup store is down", 1},
        {"borrowed lookup raises", valid, false, [](Lookup &l) { l.raises = true; }, XTLS_ALERT_INTERNAL_ERROR,
         "lookup store is down", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Lookup lookup;
        // The table's nullptr entries become empty functions, and calling one would throw.
        if (k.setup)
            k.setup(lookup);
        Result r = run(k.offer, {a}, lookup, k.useOwned);
        EXPECT_EQ(r.outcome, kFailed);
        EXPECT_EQ(r.alert, k.alert);
        EXPECT_EQ(r.message, k.message);
        EXPECT_EQ(lookup.calls, k.calls);
        // A failed owned lookup handed nothing over: its entry is intact.
        for (auto &kv : lookup.table)
            EXPECT_EQ(kv.second->Refs, 1);
    }
}

}  // namespace
