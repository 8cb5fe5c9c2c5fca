// The key schedule: RFC 8448's three traces (simple 1-RTT, the resumed
// ClientHello's binder, HelloRetryRequest) reproduced secret by secret from
// their handshake messages, the transcript's snapshot reads and retry, the
// KeyUpdate planners, and a bad-input table per function whose outputs must
// stay byte for byte untouched on every failure.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tls/key_schedule_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace tuz::tls;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSha256 = XCRYPTO_HASH_SHA256;
constexpr uint32_t kSha384 = XCRYPTO_HASH_SHA384;

// The view borrows the vector's storage, so the vector must outlive the call it is passed to. A
// temporary such as view(Bytes(32, 0)) lives until the end of the full expression, which is long
// enough for an argument.
xbytesview view(const Bytes &v) { return {v.data(), v.size()}; }
xstrview str(const std::string &s) { return {s.data(), s.size()}; }

// Two digits make one byte, and the loop condition drops an unpaired last character: "0aff"
// followed by a carriage return still gives 0a, ff. A pair that does not start with a number makes
// std::stoi throw.
Bytes unhex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The committed RFC 8448 values by name.
const std::map<std::string, Bytes> &trace()
{
    // A function-local static, so the file is read once on first use and the references handed out
    // by tv() stay valid for the rest of the run. If the file cannot be opened the map is empty
    // and every lookup through tv() reports a failure.
    static const std::map<std::string, Bytes> values = [] {
        std::map<std::string, Bytes> m;
        std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/data/rfc8448_traces.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            // The name runs up to the first space and the rest of the line is hex. When a name is
            // repeated the later line wins, because the assignment replaces the stored value.
            size_t space = line.find(' ');
            m[line.substr(0, space)] = unhex(line.substr(space + 1));
        }
        return m;
    }();
    return values;
}

// An unknown name is a non-fatal failure, so the caller carries on. The static empty vector gives
// it something valid to refer to instead of dereferencing end().
const Bytes &tv(const std::string &name)
{
    auto it = trace().find(name);
    EXPECT_NE(it, trace().end()) << name;
    static const Bytes none;
    return it == trace().end() ? none : it->second;
}

// The size comes from the transcript's own selector, so the helper serves both hashes. Taking the
// digest leaves the transcript open for more messages, which the tests below rely on when they
// read it between updates.
Bytes digestOf(const Transcript &t)
{
    Bytes out(scheduleHashSize(t.Hash));
    EXPECT_TRUE(transcriptDigest(&t, out.data(), out.size()));
    return out;
}

Bytes expandLabel(uint32_t selector, const Bytes &secret, const std::string &label, const Bytes &context,
                  size_t size)
{
    Bytes out(size);
    EXPECT_TRUE(tls13ExpandLabel(selector, view(secret), str(label), view(context), out.data(), size));
    return out;
}

// The hash is chosen from the secret's length: 32 bytes means SHA-256 and anything else SHA-384.
// Pass only 32- or 48-byte secrets here; a refusal case has to call tls13DeriveSecret directly.
Bytes deriveSecret(const Bytes &secret, const std::string &label, const Bytes &hash)
{
    Bytes out(secret.size());
    EXPECT_TRUE(tls13DeriveSecret(secret.size() == 32 ? kSha256 : kSha384, view(secret), str(label), view(hash),
                                  out.data(), out.size()));
    return out;
}

// Fixed to SHA-256 and its 32-byte output, the hash of the traces that use it.
Bytes finishedMac(const Bytes &key, const Bytes &hash)
{
    Bytes out(32);
    EXPECT_TRUE(tls13FinishedMac(kSha256, view(key), view(hash), out.data(), out.size()));
    return out;
}

Bytes ivOf(const RecordKey &key) { return Bytes(key.Iv, key.Iv + key.IvSize); }

// A failing call: kind, code, operation and message.
struct Fault {
    xerrkind kind;
    int32_t code;
    cstr operation;
    cstr message;
};

// The domain is filled in here, so a Fault carries only what differs between cases. Call it
// straight after the failing call, before another library call can replace the error.
void expectFault(const Fault &f) { expectError({f.kind, TUZ_TLS_DOMAIN, f.code, f.operation, f.message}); }

Fault argument(cstr operation, cstr message) { return {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, message}; }
// An unusable hash selector gives the same kind, code and message whichever function refuses it,
// transcript-init included; only the operation differs.
Fault unsupported(cstr operation)
{
    return {XERR_UNSUPPORTED, XTLS_ERROR_KEY_DERIVATION, operation, "TLS hash schedule backend is not enabled"};
}

// Runs a failing call against a patterned output buffer; the buffer must
// come back unchanged and the error must be the expected one.
void expectRefused(const Fault &f, const std::function<bool(uint8_t *)> &call, size_t bufferSize = 256)
{
    // With the default 256 bytes the pattern holds each byte value once, so zeroing, a constant
    // fill or a shifted copy would all show up in the comparison. The buffer may be larger than
    // the size the call is told, and then a write past that size is caught too.
    Bytes out(bufferSize);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (uint8_t)(0xA5 ^ i);
    Bytes before = out;
    EXPECT_FALSE(call(out.data())) << f.message;
    EXPECT_EQ(out, before) << f.message;
    expectFault(f);
}

// ---- RFC 8448 ----

TEST(TlsKeyScheduleRfc8448, SimpleHandshakeReproducesEverySecretKeyAndFinished)
{
    const Bytes &ch = tv("s3.client_hello"), &sh = tv("s3.server_hello"), &flight = tv("s3.server_flight");
    // Fatal on purpose: the iterator arithmetic below needs 621 bytes before the Finished message.
    // 40 + 445 + 136 = 621, and 621 + 36 = 657.
    ASSERT_EQ(flight.size(), 657u);
    // The flight: EncryptedExtensions (40), Certificate (445),
    // CertificateVerify (136), Finished (36).
    Bytes toCertificateVerify(flight.begin(), flight.begin() + 621);
    // Kept apart from the rest of the flight because the server's MAC must not cover its own
    // message, while the client's MAC must.
    Bytes serverFinished(flight.begin() + 621, flight.end());

    Transcript t{};
    ASSERT_TRUE(transcriptInit(&t, kSha256));
    ASSERT_TRUE(transcriptUpdate(&t, view(ch)));
    ASSERT_TRUE(transcriptUpdate(&t, view(sh)));
    Bytes helloHash = digestOf(t);
    EXPECT_EQ(helloHash, tv("s3.hello_hash"));

    Bytes early(32);
    // Without a PSK the early secret is an extract with no salt over 32 zero bytes.
    // tls13HandshakeSchedule does not return this step, so it is checked on its own here.
    ASSERT_TRUE(tls13Extract(kSha256, {}, view(Bytes(32, 0)), early.data(), 32));
    EXPECT_EQ(early, tv("s3.early_secret"));

    Bytes hs(32), chts(32), shts(32);
    // The three outputs are the handshake secret, then the client's and the server's traffic
    // secret. Swapping the last two would still compile, but would give each side the other's
    // keys.
    ASSERT_TRUE(tls13HandshakeSchedule(kSha256, {}, view(tv("s3.shared")), view(helloHash), hs.data(), chts.data(),
                                       shts.data(), 32));
    EXPECT_EQ(hs, tv("s3.handshake_secret"));
    EXPECT_EQ(chts, tv("s3.client_hs_traffic"));
    EXPECT_EQ(shts, tv("s3.server_hs_traffic"));

    // The test reads only the IV and state fields of a RecordKey, so the key bytes are checked
    // through the "key" label and the derived record through its IV.
    EXPECT_EQ(expandLabel(kSha256, shts, "key", {}, 16), tv("s3.server_hs_key"));
    EXPECT_EQ(expandLabel(kSha256, chts, "key", {}, 16), tv("s3.client_hs_key"));
    RecordKey serverKey{}, clientKey{};
    ASSERT_TRUE(tls13RecordKeyDerive(XTLS_AES_128_GCM_SHA256, view(shts), &serverKey));
    ASSERT_TRUE(tls13RecordKeyDerive(XTLS_AES_128_GCM_SHA256, view(chts), &clientKey));
    EXPECT_EQ(ivOf(serverKey), tv("s3.server_hs_iv"));
    EXPECT_EQ(ivOf(clientKey), tv("s3.client_hs_iv"));
    EXPECT_TRUE(serverKey.Ready);
    EXPECT_EQ(serverKey.Version, XTLS_VERSION_1_3);
    // A new traffic secret starts its record numbering at zero.
    EXPECT_EQ(serverKey.Sequence, 0u);

    // The server's Finished is the MAC over the transcript through its
    // CertificateVerify; the client's over the transcript through the
    // server's Finished.
    ASSERT_TRUE(transcriptUpdate(&t, view(toCertificateVerify)));
    Bytes serverFinishedKey = expandLabel(kSha256, shts, "finished", {}, 32);
    EXPECT_EQ(serverFinishedKey, tv("s3.server_finished_key"));
    Bytes serverVerify = finishedMac(serverFinishedKey, digestOf(t));
    // The first four bytes are the handshake header, a type and a three-byte length; the 32 bytes
    // after them are the MAC.
    EXPECT_EQ(serverVerify, Bytes(serverFinished.begin() + 4, serverFinished.end()));
    EXPECT_TRUE(tuzConstTimeEqual(serverVerify.data(), serverFinished.data() + 4, 32));

    // The order matters: the digest for the server's MAC was taken before this update. The digest
    // taken after it serves twice, for the client's Finished and for the application secrets.
    ASSERT_TRUE(transcriptUpdate(&t, view(serverFinished)));
    Bytes finishedHash = digestOf(t);
    EXPECT_EQ(finishedHash, tv("s3.server_finished_hash"));
    Bytes clientVerify = finishedMac(expandLabel(kSha256, chts, "finished", {}, 32), finishedHash);
    const Bytes &clientFinished = tv("s3.client_finished");
    EXPECT_EQ(clientVerify, Bytes(clientFinished.begin() + 4, clientFinished.end()));

    Bytes master(32), cats(32), sats(32);
    // Continues from the handshake secret computed above, so an error there would surface here as
    // well. The context stops at the server's Finished; the client's Finished is added to the
    // transcript later, for resumption only.
    ASSERT_TRUE(tls13ApplicationSchedule(kSha256, view(hs), view(finishedHash), master.data(), cats.data(),
                                         sats.data(), 32));
    EXPECT_EQ(master, tv("s3.master_secret"));
    EXPECT_EQ(cats, tv("s3.client_ap_traffic"));
    EXPECT_EQ(sats, tv("s3.server_ap_traffic"));
    EXPECT_EQ(expandLabel(kSha256, sats, "key", {}, 16), tv("s3.server_ap_key"));
    EXPECT_EQ(expandLabel(kSha256, cats, "key", {}, 16), tv("s3.client_ap_key"));
    RecordKey apKey{};
    ASSERT_TRUE(tls13RecordKeyDerive(XTLS_AES_128_GCM_SHA256, view(sats), &apKey));
    EXPECT_EQ(ivOf(apKey), tv("s3.server_ap_iv"));
    // Derives over the server's record, so apKey holds the client's application key from here on.
    ASSERT_TRUE(tls13RecordKeyDerive(XTLS_AES_128_GCM_SHA256, view(cats), &apKey));
    EXPECT_EQ(ivOf(apKey), tv("s3.client_ap_iv"));

    // Resumption: "res master" over the transcript through the client's
    // Finished, then the ticket PSK from the ticket nonce.
    ASSERT_TRUE(transcriptUpdate(&t, view(clientFinished)));
    Bytes clientFinishedHash = digestOf(t);
    EXPECT_EQ(clientFinishedHash, tv("s3.client_finished_hash"));
    Bytes resumption = deriveSecret(master, "res master", clientFinishedHash);
    EXPECT_EQ(resumption, tv("s3.resumption_master"));
    // The ticket nonce is the label's context, so two tickets with different nonces from one
    // connection get different PSKs.
    EXPECT_EQ(expandLabel(kSha256, resumption, "resumption", tv("s3.ticket_nonce"), 32), tv("s3.psk"));

    for (RecordKey *k : {&serverKey, &clientKey, &apKey})
        recordKeyClear(k);
    transcriptWipe(&t);
    // Compares the whole record with a zeroed one, so neither the hash state nor the selector may
    // survive the wipe.
    Transcript zero{};
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
}

TEST(TlsKeyScheduleRfc8448, ResumedClientHelloBinder)
{
    const Bytes &hello = tv("s4.client_hello");
    // The binder covers the ClientHello up to its binders list. The 35 bytes cut off are a
    // two-byte list length, a one-byte entry length and the 32-byte binder itself.
    Bytes prefix(hello.begin(), hello.end() - 35);
    Bytes binder(32);
    // A null transcript means there was no earlier exchange, so the binder covers the prefix
    // alone.
    ASSERT_TRUE(tls13ResumptionBinder(kSha256, view(tv("s3.psk")), nullptr, view(prefix), binder.data(), 32));
    EXPECT_EQ(binder, tv("s4.binder"));
    EXPECT_EQ(Bytes(hello.end() - 32, hello.end()), binder);

    // With a running transcript holding an earlier exchange the binder
    // covers it too, and the running transcript is left as it was.
    Transcript running{};
    ASSERT_TRUE(transcriptInit(&running, kSha256));
    ASSERT_TRUE(transcriptUpdate(&running, view(tv("s5.client_hello1"))));
    // The retry must come before the HelloRetryRequest is added: it replaces what has been hashed
    // so far, here the first ClientHello, by a message holding its hash.
    ASSERT_TRUE(transcriptRetry(&running));
    ASSERT_TRUE(transcriptUpdate(&running, view(tv("s5.hello_retry_request"))));
    Transcript before = running;
    Bytes retried(32);
    ASSERT_TRUE(tls13ResumptionBinder(kSha256, view(tv("s3.psk")), &running, view(prefix), retried.data(), 32));
    // The PSK and the prefix belong to other traces than this transcript, so there is no published
    // binder to compare with. The test first asks that the result differs, then rebuilds it by
    // hand below.
    EXPECT_NE(retried, binder);
    EXPECT_EQ(std::memcmp(&before, &running, sizeof running), 0);

    // The same binder from a transcript fed the same bytes by hand.
    Transcript manual = running;
    ASSERT_TRUE(transcriptUpdate(&manual, view(prefix)));
    Bytes early(32), binderKey, finishedKey, empty(32);
    ASSERT_TRUE(tls13Extract(kSha256, {}, view(tv("s3.psk")), early.data(), 32));
    // The binder key is derived with the hash of no messages as its context. The ClientHello
    // enters only in the final MAC.
    ASSERT_TRUE(tls13EmptyHash(kSha256, empty.data(), 32));
    // The chain is the early secret from the PSK, then "res binder", then "finished", then the MAC
    // over the transcript. tls13ResumptionBinder must agree with it step by step.
    binderKey = deriveSecret(early, "res binder", empty);
    finishedKey = expandLabel(kSha256, binderKey, "finished", {}, 32);
    EXPECT_EQ(finishedMac(finishedKey, digestOf(manual)), retried);
}

TEST(TlsKeyScheduleRfc8448, HelloRetryRequestTranscript)
{
    const Bytes &ch1 = tv("s5.client_hello1");
    Transcript t{};
    ASSERT_TRUE(transcriptInit(&t, kSha256));
    ASSERT_TRUE(transcriptUpdate(&t, view(ch1)));
    ASSERT_TRUE(transcriptRetry(&t));

    // The retried transcript is the hash of 254, 0, 0, 32 and the first
    // ClientHello's hash.
    Bytes first(32);
    ASSERT_TRUE(tuzSha256(ch1.data(), ch1.size(), first.data()));
    Bytes expected(32);
    Bytes messageHash = cat({{254, 0, 0, 32}, first});
    ASSERT_TRUE(tuzSha256(messageHash.data(), messageHash.size(), expected.data()));
    EXPECT_EQ(digestOf(t), expected);

    // Handshake order. The digest depends on the sequence of bytes, so changing it would change
    // both traffic secrets below.
    for (const char *name : {"s5.hello_retry_request", "s5.client_hello2", "s5.server_hello"})
        ASSERT_TRUE(transcriptUpdate(&t, view(tv(name))));
    Bytes hs(32), chts(32), shts(32);
    ASSERT_TRUE(tls13HandshakeSchedule(kSha256, {}, view(tv("s5.shared")), view(digestOf(t)), hs.data(),
                                       chts.data(), shts.data(), 32));
    EXPECT_EQ(chts, tv("s5.client_hs_traffic"));
    EXPECT_EQ(shts, tv("s5.server_hs_traffic"));
}

// ---- transcript ----

TEST(TlsTranscript, ReadingDoesNotEndItAndRetryUsesTheSelectorSize)
{
    // Running both hashes shows that the digest size and the length byte of the retry message
    // follow the selector and are not fixed at 32.
    for (uint32_t selector : {kSha256, kSha384}) {
        size_t n = scheduleHashSize(selector);
        Transcript t{};
        ASSERT_TRUE(transcriptInit(&t, selector));
        // Shaped like handshake messages, a type, a three-byte length and a body: the first is
        // type 1 with the single body byte 7, the second type 2 with no body.
        Bytes a = {1, 0, 0, 1, 7}, b = {2, 0, 0, 0};
        ASSERT_TRUE(transcriptUpdate(&t, view(a)));
        Bytes first = digestOf(t), again = digestOf(t);
        EXPECT_EQ(first, again);
        ASSERT_TRUE(transcriptUpdate(&t, view(b)));
        Bytes both = cat({a, b}), want(n);
        if (selector == kSha256)
            tuzSha256(both.data(), both.size(), want.data());
        else
            tuzSha384(both.data(), both.size(), want.data());
        // The digest over both messages matches although the transcript was read twice between
        // them, so reading did not finalize the running state.
        EXPECT_EQ(digestOf(t), want);

        Bytes header = {254, 0, 0, (uint8_t)n};
        // Built before the retry check reuses want: at this point want is still the hash of both
        // messages, and below it becomes the hash of the replacement message.
        Bytes retried = cat({header, want});
        ASSERT_TRUE(transcriptRetry(&t));
        if (selector == kSha256)
            tuzSha256(retried.data(), retried.size(), want.data());
        else
            tuzSha384(retried.data(), retried.size(), want.data());
        EXPECT_EQ(digestOf(t), want);
        EXPECT_EQ(t.Hash, selector);
    }
}

TEST(TlsTranscript, BadInput)
{
    // fresh is all zero bytes, a record that was never initialized; ready must come through every
    // refusal below unchanged.
    Transcript ready{}, fresh{};
    ASSERT_TRUE(transcriptInit(&ready, kSha256));
    Transcript before = ready;
    // The operation is filled in before each group, since the same state fault is reported under
    // the name of the function called.
    Fault notInit{XERR_STATE, XTLS_ERROR_TRANSCRIPT, nullptr, "TLS transcript is not initialized"};

    EXPECT_FALSE(transcriptInit(nullptr, kSha256));
    expectFault(argument("transcript-init", "TLS transcript destination is null"));
    for (uint32_t selector : {0u, (uint32_t)XCRYPTO_HASH_SHA1, (uint32_t)XCRYPTO_HASH_SHA512}) {
        // Starts as a copy of a working transcript, so a refused init that cleared or half-wrote
        // the record would be noticed.
        Transcript t = ready;
        EXPECT_FALSE(transcriptInit(&t, selector));
        expectFault(unsupported("transcript-init"));
        EXPECT_EQ(std::memcmp(&t, &ready, sizeof t), 0) << "a refused init leaves the record";
    }

    notInit.operation = "transcript-update";
    EXPECT_FALSE(transcriptUpdate(&fresh, {}));
    expectFault(notInit);
    // A null transcript is reported as not initialized, the same fault as a zeroed one, and not as
    // a bad argument.
    EXPECT_FALSE(transcriptUpdate(nullptr, {}));
    expectFault(notInit);
    // A null pointer with a length of 3 is a bad message, checked here on an initialized
    // transcript so that the state fault does not come first.
    EXPECT_FALSE(transcriptUpdate(&ready, {nullptr, 3}));
    expectFault(argument("transcript-update", "TLS transcript message is invalid"));

    notInit.operation = "transcript-digest";
    expectRefused(notInit, [&](uint8_t *out) { return transcriptDigest(&fresh, out, 32); });
    Fault buffer = argument("transcript-digest", "TLS transcript digest buffer is invalid");
    // The size must equal the hash size exactly. A larger buffer is refused as well, including 48,
    // which would be right for SHA-384.
    for (size_t size : {0u, 31u, 33u, 48u})
        expectRefused(buffer, [&](uint8_t *out) { return transcriptDigest(&ready, out, size); });
    EXPECT_FALSE(transcriptDigest(&ready, nullptr, 32));
    expectFault(buffer);
    // The digest must not land on the record it reads.
    EXPECT_FALSE(transcriptDigest(&ready, (uint8_t *)&ready + 8, 32));
    expectFault(buffer);

    notInit.operation = "transcript-retry";
    EXPECT_FALSE(transcriptRetry(&fresh));
    expectFault(notInit);
    EXPECT_EQ(std::memcmp(&before, &ready, sizeof ready), 0);
    // Wiping null must simply return, so cleanup code needs no check of its own.
    transcriptWipe(nullptr);
}

// ---- TLS 1.3 primitives ----

TEST(TlsExpandLabel, BoundsAreThePartsOfHkdfLabel)
{
    Bytes secret(32, 7), secret48(48, 7);
    // The label is stored behind a one-byte length together with the prefix "tls13 ", six bytes
    // long. 6 + 249 = 255 still fits and 6 + 250 = 256 does not.
    std::string label249(249, 'x'), label250(250, 'x');
    // The context also has a one-byte length, so 255 bytes is the longest that can be encoded.
    Bytes context255(255, 1), context256(256, 1);
    // HKDF-Expand yields at most 255 blocks: 255 * 32 = 8160 bytes under SHA-256 and 255 * 48 =
    // 12240 under SHA-384. The buffer fits the larger one.
    Bytes out(12240);
    EXPECT_TRUE(tls13ExpandLabel(kSha256, view(secret), str(label249), {}, out.data(), 32));
    EXPECT_TRUE(tls13ExpandLabel(kSha256, view(secret), str("k"), view(context255), out.data(), 32));
    EXPECT_TRUE(tls13ExpandLabel(kSha256, view(secret), str("k"), {}, out.data(), 8160));
    EXPECT_TRUE(tls13ExpandLabel(kSha384, view(secret48), str("k"), {}, out.data(), 12240));
    // Asking for no bytes succeeds even with a null output; null is refused below once the size is
    // not zero.
    EXPECT_TRUE(tls13ExpandLabel(kSha256, view(secret), str("k"), {}, nullptr, 0));

    const Fault bad = argument("tls13-expand-label", "TLS 1.3 HkdfLabel arguments are invalid");
    struct Case {
        const char *what;
        uint32_t selector;
        Bytes secret;
        std::string label;
        Bytes context;
        size_t size;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"250-byte label", kSha256, secret, label250, {}, 32, bad},
        {"empty label", kSha256, secret, "", {}, 32, bad},
        {"256-byte context", kSha256, secret, "k", context256, 32, bad},
        {"8161 bytes under SHA-256", kSha256, secret, "k", {}, 8161, bad},
        {"12241 bytes under SHA-384", kSha384, secret48, "k", {}, 12241, bad},
        {"secret of the other hash", kSha256, secret48, "k", {}, 32, bad},
        {"SHA-512", XCRYPTO_HASH_SHA512, Bytes(64, 7), "k", {}, 32, unsupported("tls13-expand-label")},
        {"no selector", 0, secret, "k", {}, 32, unsupported("tls13-expand-label")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer is sized from the case, because the default 256 bytes would be too small for
        // the 8161- and 12241-byte requests if one were wrongly accepted.
        expectRefused(
            c.fault,
            [&](uint8_t *o) {
                return tls13ExpandLabel(c.selector, view(c.secret), str(c.label), view(c.context), o, c.size);
            },
            c.size);
    }
    EXPECT_FALSE(tls13ExpandLabel(kSha256, view(secret), str("k"), {}, nullptr, 32));
    expectFault(bad);
    // The output may overlap none of the inputs.
    Bytes buf(64, 3);
    // The secret takes bytes 0 to 31 and the output 31 to 62, so one shared byte is enough for a
    // refusal.
    EXPECT_FALSE(tls13ExpandLabel(kSha256, {buf.data(), 32}, str("k"), {}, buf.data() + 31, 32));
    expectFault(bad);
    // The same edge for the context: it starts at byte 32, the last byte of a 33-byte output
    // starting at 0.
    EXPECT_FALSE(tls13ExpandLabel(kSha256, view(secret), str("k"), {buf.data() + 32, 8}, buf.data(), 33));
    expectFault(bad);
}

TEST(TlsKeySchedule13, DeriveExtractAndFinishedRefusals)
{
    Bytes secret(32, 1), hash48(48, 2), hash32(32, 2);
    const Fault size = argument("tls13-derive-secret", "TLS 1.3 secret size is invalid");
    // Both the transcript hash and the output must have the selector's hash size, so the two cases
    // each break one of them and leave the other right.
    expectRefused(size, [&](uint8_t *o) {
        return tls13DeriveSecret(kSha256, view(secret), str("derived"), view(hash48), o, 32);
    });
    expectRefused(size, [&](uint8_t *o) {
        return tls13DeriveSecret(kSha256, view(secret), str("derived"), view(hash32), o, 48);
    });
    expectRefused(unsupported("tls13-derive-secret"), [&](uint8_t *o) {
        return tls13DeriveSecret(XCRYPTO_HASH_SHA1, view(secret), str("derived"), view(hash32), o, 32);
    });

    const Fault extract = argument("tls13-extract", "TLS 1.3 extract arguments are invalid");
    expectRefused(extract, [&](uint8_t *o) { return tls13Extract(kSha256, {}, view(secret), o, 48); });
    Bytes buf(64, 9);
    // The salt takes bytes 16 to 47 and the output 0 to 31, so the extract would write over half
    // of its own salt.
    EXPECT_FALSE(tls13Extract(kSha256, {buf.data() + 16, 32}, view(secret), buf.data(), 32));
    expectFault(extract);

    const Fault finished = argument("tls13-finished", "TLS 1.3 Finished arguments are invalid");
    // One case has a key of the wrong length and the next a transcript hash of the wrong length.
    // Each runs with an output size that fits its selector, so the output is not what gets
    // refused.
    expectRefused(finished, [&](uint8_t *o) { return tls13FinishedMac(kSha256, view(hash48), view(hash32), o, 32); });
    expectRefused(finished, [&](uint8_t *o) { return tls13FinishedMac(kSha384, view(hash48), view(hash32), o, 48); });
    EXPECT_FALSE(tls13FinishedMac(kSha256, {buf.data(), 32}, view(hash32), buf.data() + 8, 32));
    expectFault(finished);

    Bytes empty(48);
    ASSERT_TRUE(tls13EmptyHash(kSha384, empty.data(), 48));
    Bytes want(48);
    tuzSha384("", 0, want.data());
    EXPECT_EQ(empty, want);
}

TEST(TlsKeySchedule13, HandshakeScheduleEmptyPskIsTheZeroPsk)
{
    for (uint32_t selector : {kSha256, kSha384}) {
        size_t n = scheduleHashSize(selector);
        // The shared secret stays at 32 bytes for both hashes, since its length comes from the key
        // exchange; the transcript hash must follow the selector.
        Bytes shared(32, 0x5A), hash(n, 0x11), zero(n, 0);
        // The three outputs lie back to back in one buffer, so a single comparison covers the
        // handshake secret and both traffic secrets.
        Bytes a(3 * n), b(3 * n);
        ASSERT_TRUE(tls13HandshakeSchedule(selector, {}, view(shared), view(hash), a.data(), a.data() + n,
                                           a.data() + 2 * n, n));
        ASSERT_TRUE(tls13HandshakeSchedule(selector, view(zero), view(shared), view(hash), b.data(), b.data() + n,
                                           b.data() + 2 * n, n));
        EXPECT_EQ(a, b);
        // A PSK that is not zero must change the outputs. Without this step a schedule that
        // ignored its PSK would pass the comparison above.
        Bytes psk(n, 0x77);
        ASSERT_TRUE(tls13HandshakeSchedule(selector, view(psk), view(shared), view(hash), b.data(), b.data() + n,
                                           b.data() + 2 * n, n));
        EXPECT_NE(a, b);
    }
}

TEST(TlsKeySchedule13, ScheduleRefusals)
{
    Bytes shared(32, 1), hash(32, 2), secret(32, 3), psk(32, 4);
    const cstr hsOp = "tls13-handshake-schedule";
    const Fault input = argument(hsOp, "TLS 1.3 handshake schedule input is invalid");
    struct Case {
        const char *what;
        uint32_t selector;
        Bytes psk, shared, hash;
        size_t size;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"empty shared secret", kSha256, {}, {}, hash, 32, input},
        {"hash of the other size", kSha256, {}, shared, Bytes(48, 2), 32, input},
        {"size of the other hash", kSha256, {}, shared, hash, 48, input},
        {"PSK of 31 bytes", kSha256, Bytes(31, 4), shared, hash, 32,
         argument(hsOp, "TLS 1.3 PSK size does not match its hash")},
        {"SHA-224", XCRYPTO_HASH_SHA224, {}, shared, hash, 32, unsupported(hsOp)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(c.fault, [&](uint8_t *o) {
            // The outputs are 48 bytes apart, so they would not overlap even in the case that asks
            // for 48 bytes: 3 * 48 = 144, within the 256-byte buffer.
            return tls13HandshakeSchedule(c.selector, view(c.psk), view(c.shared), view(c.hash), o, o + 48, o + 96,
                                          c.size);
        });
    }
    expectRefused(argument("tls13-application-schedule", "TLS 1.3 application schedule input is invalid"),
                  [&](uint8_t *o) {
                      return tls13ApplicationSchedule(kSha256, view(secret), view(Bytes(48)), o, o + 48, o + 96, 32);
                  });
    const cstr binderOp = "tls13-resumption-binder";
    expectRefused(argument(binderOp, "TLS 1.3 resumption binder input is invalid"), [&](uint8_t *o) {
        return tls13ResumptionBinder(kSha256, view(Bytes(48)), nullptr, view(hash), o, 32);
    });
    // Two prefixes a SHA-256 binder cannot continue: a transcript running under SHA-384 and one
    // that was never initialized. Both give the same fault.
    Transcript other{}, unset{};
    ASSERT_TRUE(transcriptInit(&other, kSha384));
    for (const Transcript *t : {&other, &unset})
        expectRefused(argument(binderOp, "TLS 1.3 binder transcript prefix is invalid"), [&](uint8_t *o) {
            return tls13ResumptionBinder(kSha256, view(psk), t, view(hash), o, 32);
        });
}

// ---- KeyUpdate ----

TEST(TlsKeyUpdate, PlannersDeriveTheNextSecretsAndTheMessage)
{
    const xtlscipher suite = XTLS_AES_256_GCM_SHA384;
    Bytes read(48, 0x21), write(48, 0x42);
    Bytes nextRead = expandLabel(kSha384, read, "traffic upd", {}, 48);
    Bytes nextWrite = expandLabel(kSha384, write, "traffic upd", {}, 48);

    // Left unset on purpose. The planner has to fill the fields checked below, including the false
    // Ready flag and the zero message size.
    KeyUpdatePlan plan;
    // Request 0 means the peer changed its sending key and wants nothing back, so only the read
    // side moves on and no message is planned.
    ASSERT_TRUE(tls13KeyUpdateReceive(suite, view(read), view(write), 0, &plan, "key-update"));
    EXPECT_EQ(Bytes(plan.ReadSecret, plan.ReadSecret + 48), nextRead);
    EXPECT_TRUE(plan.ReadKey.Ready);
    EXPECT_FALSE(plan.WriteKey.Ready);
    EXPECT_EQ(plan.MessageSize, 0u);
    EXPECT_EQ(ivOf(plan.ReadKey), expandLabel(kSha384, nextRead, "iv", {}, 12));

    // Request 1 asks for an answer, so the write side moves on too and a KeyUpdate is planned.
    // Reusing the plan also shows that the earlier result does not leak into this one.
    ASSERT_TRUE(tls13KeyUpdateReceive(suite, view(read), view(write), 1, &plan, "key-update"));
    EXPECT_TRUE(plan.ReadKey.Ready);
    EXPECT_TRUE(plan.WriteKey.Ready);
    EXPECT_EQ(Bytes(plan.WriteSecret, plan.WriteSecret + 48), nextWrite);
    // Type 24, length 1, then the request value. An answer carries 0, since asking again would
    // make the two peers answer each other forever.
    EXPECT_EQ(Bytes(plan.Message, plan.Message + plan.MessageSize), (Bytes{24, 0, 0, 1, 0}));

    // A KeyUpdate started on this side touches the write direction only. The request value 1
    // passed in is the last byte of the message.
    ASSERT_TRUE(tls13KeyUpdateSend(suite, view(write), 1, &plan, "key-update"));
    EXPECT_FALSE(plan.ReadKey.Ready);
    EXPECT_EQ(Bytes(plan.WriteSecret, plan.WriteSecret + 48), nextWrite);
    EXPECT_EQ(Bytes(plan.Message, plan.Message + plan.MessageSize), (Bytes{24, 0, 0, 1, 1}));
    recordKeyClear(&plan.WriteKey);

    // A traffic update may write its next secret over the current one.
    Bytes inPlace = read;
    RecordKey key{};
    ASSERT_TRUE(tls13TrafficUpdate(suite, view(inPlace), inPlace.data(), 48, &key, "key-update"));
    EXPECT_EQ(inPlace, nextRead);
    recordKeyClear(&key);
}

TEST(TlsKeyUpdate, FailuresWipeThePlan)
{
    Bytes secret(32, 5);
    KeyUpdatePlan zero{};
    struct Case {
        const char *what;
        std::function<bool(KeyUpdatePlan *)> call;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"receive request 2",
         [&](KeyUpdatePlan *p) {
             return tls13KeyUpdateReceive(XTLS_AES_128_GCM_SHA256, view(secret), view(secret), 2, p, "ku");
         },
         argument("ku", "TLS KeyUpdate receive arguments are invalid")},
        {"receive without a tag",
         [&](KeyUpdatePlan *p) {
             // Without an operation name the fault is still reported, under the function's own
             // default name.
             return tls13KeyUpdateReceive(XTLS_AES_128_GCM_SHA256, view(secret), view(secret), 0, p, nullptr);
         },
         argument("tls13-key-update-receive", "TLS KeyUpdate receive arguments are invalid")},
        {"send request 2",
         [&](KeyUpdatePlan *p) { return tls13KeyUpdateSend(XTLS_AES_128_GCM_SHA256, view(secret), 2, p, "ku"); },
         {XERR_VALUE, XTLS_ERROR_HANDSHAKE, "ku", "TLS KeyUpdate request value is invalid"}},
        {"write secret of the other hash",
         [&](KeyUpdatePlan *p) {
             // The read secret is valid and only the write secret has the wrong length, so the
             // read half must not remain in the plan when the write half is refused.
             return tls13KeyUpdateReceive(XTLS_AES_128_GCM_SHA256, view(secret), view(Bytes(48)), 1, p, "ku");
         },
         argument("ku", "TLS KeyUpdate traffic state is inconsistent")},
        {"TLS 1.2 suite",
         [&](KeyUpdatePlan *p) { return tls13KeyUpdateSend(XTLS_ECDHE_RSA_AES_128_GCM_SHA256, view(secret), 0, p, "ku"); },
         argument("ku", "TLS KeyUpdate traffic state is inconsistent")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KeyUpdatePlan plan;
        // Filled with a value other than zero, so that a plan left untouched cannot pass for a
        // wiped one.
        std::memset(&plan, 0xCC, sizeof plan);
        // Compares the text, as one operand is a std::string. For the receive argument faults only
        // the error is checked; the other failures must also leave the plan all zero.
        bool argumentFault = c.fault.message == std::string("TLS KeyUpdate receive arguments are invalid");
        EXPECT_FALSE(c.call(&plan));
        expectFault(c.fault);
        if (!argumentFault) {
            EXPECT_EQ(std::memcmp(&plan, &zero, sizeof plan), 0) << "a failed plan is wiped";
        }
    }
}

// ---- TLS 1.2 ----

TEST(TlsPrf12, SizesOverlapAndKeyMaterialLayout)
{
    Bytes secret(48, 1), seed(64, 2);
    Bytes out(100, 0xEE), before = out;
    EXPECT_TRUE(tls12Prf(kSha256, view(secret), str("key expansion"), view(seed), out.data(), 0));
    EXPECT_EQ(out, before) << "size 0 touches nothing";

    // A longer output starts with the shorter one (P_hash is a stream).
    Bytes a(100), b(33);
    // 100 bytes span three SHA-384 blocks and 33 stop inside the first. The requested length does
    // not enter the computation, unlike in TLS 1.3, where it is part of HkdfLabel.
    ASSERT_TRUE(tls12Prf(kSha384, view(secret), str("x"), view(seed), a.data(), a.size()));
    ASSERT_TRUE(tls12Prf(kSha384, view(secret), str("x"), view(seed), b.data(), b.size()));
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 33), b);

    const Fault bad = argument("tls12-prf", "TLS 1.2 PRF arguments are invalid");
    Bytes buf(128, 4);
    // The seed starts at byte 10 and an 11-byte output ends there, so they share exactly one byte.
    EXPECT_FALSE(tls12Prf(kSha256, view(secret), str("x"), {buf.data() + 10, 20}, buf.data(), 11));
    expectFault(bad);
    expectRefused(bad, [&](uint8_t *o) { return tls12Prf(kSha256, view(secret), str(""), view(seed), o, 12); });
    // The buffer is only 256 bytes long, so the size must be refused before anything is written.
    expectRefused(bad, [&](uint8_t *o) { return tls12Prf(kSha256, view(secret), str("x"), view(seed), o, 65536); });
    expectRefused(unsupported("tls12-prf"),
                  [&](uint8_t *o) { return tls12Prf(XCRYPTO_HASH_SHA512, view(secret), str("x"), view(seed), o, 12); });

    // The two randoms have different fill bytes, so mixing up client and server would change the
    // derived keys.
    Bytes pms(32, 9), hash32(32, 3), hash48(48, 3), cr(32, 0xC1), sr(32, 0x51);
    struct Layout {
        xtlscipher suite;
        // The IV is the fixed part of the nonce that comes from the key block: 4 bytes for
        // AES-GCM, whose records carry the other 8, and the full 12 for ChaCha20-Poly1305.
        size_t key, iv;
    };
    for (Layout l : {Layout{XTLS_ECDHE_RSA_AES_128_GCM_SHA256, 16, 4},
                     Layout{XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256, 32, 12}}) {
        Tls12KeyMaterial m;
        ASSERT_TRUE(tls12KeyMaterial(l.suite, view(pms), view(hash32), view(cr), view(sr), &m));
        EXPECT_EQ(m.KeySize, l.key);
        EXPECT_EQ(m.IvSize, l.iv);
        // Two keys and two IVs: 2 * (16 + 4) = 40 bytes for the AES suite and 2 * (32 + 12) = 88
        // for ChaCha20.
        Bytes master(48), block(2 * (l.key + l.iv));
        // The extended master secret is seeded with the session hash, not with the randoms, which
        // enter only in the key expansion.
        ASSERT_TRUE(tls12Prf(kSha256, view(pms), str("extended master secret"), view(hash32), master.data(), 48));
        EXPECT_EQ(Bytes(m.MasterSecret, m.MasterSecret + 48), master);
        // The key expansion puts the server's random first, the reverse of the argument order of
        // tls12KeyMaterial.
        Bytes randoms = cat({sr, cr});
        ASSERT_TRUE(tls12Prf(kSha256, view(master), str("key expansion"), view(randoms), block.data(), block.size()));
        // The key block is cut in this order: client key, server key, client IV, server IV.
        // Joining the fields again must give the block without gaps.
        Bytes split = cat({Bytes(m.ClientWriteKey, m.ClientWriteKey + l.key),
                           Bytes(m.ServerWriteKey, m.ServerWriteKey + l.key),
                           Bytes(m.ClientWriteIv, m.ClientWriteIv + l.iv), Bytes(m.ServerWriteIv, m.ServerWriteIv + l.iv)});
        EXPECT_EQ(split, block);
    }

    const cstr kmOp = "tls12-key-material";
    const Fault kmBad = argument(kmOp, "TLS 1.2 key material arguments are invalid");
    struct Case {
        const char *what;
        xtlscipher suite;
        Bytes pms, hash, cr, sr;
        Fault fault;
    };
    // The session hash has two kinds of refusal: 20 bytes is a bad argument, while 48 bytes with a
    // SHA-256 suite is reported as unsupported.
    const std::vector<Case> cases = {
        {"TLS 1.3 suite", XTLS_AES_128_GCM_SHA256, pms, hash32, cr, sr, kmBad},
        {"unknown suite", 0x009C, pms, hash32, cr, sr, kmBad},
        {"empty pre-master", XTLS_ECDHE_RSA_AES_128_GCM_SHA256, {}, hash32, cr, sr, kmBad},
        {"short client random", XTLS_ECDHE_RSA_AES_128_GCM_SHA256, pms, hash32, Bytes(31), sr, kmBad},
        {"session hash of 20", XTLS_ECDHE_RSA_AES_128_GCM_SHA256, pms, Bytes(20), cr, sr, kmBad},
        {"SHA-384 hash for a SHA-256 suite", XTLS_ECDHE_RSA_AES_128_GCM_SHA256, pms, hash48, cr, sr,
         unsupported(kmOp)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The patterned buffer stands in for the struct and has exactly its size, so an untouched
        // buffer means that no field was written on failure.
        expectRefused(
            c.fault,
            [&](uint8_t *o) {
                return tls12KeyMaterial(c.suite, view(c.pms), view(c.hash), view(c.cr), view(c.sr),
                                        (Tls12KeyMaterial *)o);
            },
            sizeof(Tls12KeyMaterial));
    }

    Bytes verify(12), other(12);
    // The flag selects the label: true gives "server finished", and false must give another value
    // from the same secret and hash.
    ASSERT_TRUE(tls12Finished(kSha256, view(secret), true, view(hash32), verify.data(), 12));
    ASSERT_TRUE(tls12Prf(kSha256, view(secret), str("server finished"), view(hash32), other.data(), 12));
    EXPECT_EQ(verify, other);
    ASSERT_TRUE(tls12Finished(kSha256, view(secret), false, view(hash32), other.data(), 12));
    EXPECT_NE(verify, other);
    const Fault finBad = argument("tls12-finished", "TLS 1.2 Finished arguments are invalid");
    // Each of the three calls breaks one length: a 48-byte transcript hash under SHA-256, a master
    // secret of 32 bytes instead of 48, and an output of 11 bytes instead of 12.
    expectRefused(finBad, [&](uint8_t *o) { return tls12Finished(kSha256, view(secret), true, view(hash48), o, 12); });
    expectRefused(finBad, [&](uint8_t *o) { return tls12Finished(kSha256, view(pms), true, view(hash32), o, 12); });
    expectRefused(finBad, [&](uint8_t *o) { return tls12Finished(kSha256, view(secret), true, view(hash32), o, 11); });
}

}  // namespace
