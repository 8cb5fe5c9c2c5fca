// The TLS 1.2 server's building blocks on their own: the renegotiation
// indication, the server random with and without the downgrade value,
// the ServerHello extensions, the ServerKeyExchange signature as a client
// checks it, and the keys a ClientKeyExchange yields against a client-side
// derivation of the same handshake.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/temp.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hash/random_internal.h"
#include "tls/certificate_internal.h"
#include "tls/hello_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/tls12_server_internal.h"
#include "tuz/peer_util.h"
#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/tls12_client_fixture.h"

using namespace hello_fixtures;
using namespace tuz::tls;

namespace {

// Reads the hello with EXPECT rather than ASSERT, because gtest's ASSERT macros return void and
// cannot be used in a function that returns a value. A body that does not parse is recorded as a
// failure and the caller still gets a hello. Callers hold the body in a named local while they use
// the result, since it is read through a view of that buffer.
ClientHelloView parseHello(const Bytes &body)
{
    ClientHelloView hello{};
    EXPECT_TRUE(clientHelloRead(view(body), &hello)) << tuzErrorMessage(tuzGetError());
    return hello;
}

// Neither entry is the signalling suite 0x00FF, so a hello with this list asks for
// renegotiation_info only if a case appends that value or adds the extension.
const Bytes kSuites12 = u16(0xC02B) + u16(0xC02F);

TEST(Tls12ServerParts, RenegotiationInfoIsAnsweredOnlyWhenSignalled)
{
    // Extension 0xFF01 holds one length byte and then that many bytes. {0} is therefore the empty
    // form of a first handshake, while a length of 12 with 12 bytes claims an earlier handshake's
    // verify data, which a server building its first flight has to refuse.
    struct Case {
        const char *name;
        Bytes suites;
        Bytes extensions;
        int answer; // 1 answer, 0 none, -1 refused
    } cases[] = {
        {"neither", kSuites12, ext(23, {}), 0},
        {"signalling suite", kSuites12 + u16(0x00FF), ext(23, {}), 1},
        {"empty extension", kSuites12, ext(23, {}) + ext(0xFF01, {0}), 1},
        {"both", kSuites12 + u16(0x00FF), ext(0xFF01, {0}), 1},
        {"renegotiated connection", kSuites12, ext(0xFF01, u8(12) + fill(12, 0xAB)), -1},
    };
    for (const Case &c : cases) {
        Bytes body = clientHello(c.extensions, {}, c.suites);
        ClientHelloView hello = parseHello(body);
        bool answer = false;
        bool ok = tls12RenegotiationAnswer(&hello, &answer);
        EXPECT_EQ(ok, c.answer >= 0) << c.name;
        // The answer is compared only when the call succeeds; a refused hello is judged by its
        // error alone.
        if (ok)
            EXPECT_EQ(answer, c.answer == 1) << c.name;
        else
            expectTls({XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "build-tls12-server-flight",
                       "TLS initial renegotiation_info is not empty", -1},
                      c.name);
    }
}

// Fills every request with the same byte, so a random value becomes predictable and any byte that
// differs must have been written by the code under test.
tuzsyserr fixedRandom(void *data, size_t size)
{
    std::memset(data, 0x5A, size);
    return tuzsyserr{};
}

TEST(Tls12ServerParts, ServerRandomCarriesTheDowngradeValueOnlyWhenAsked)
{
    // With the source fixed, all 32 bytes are known in advance. The marked random must keep its
    // first 24 bytes and replace only the last 8, while the plain one keeps all 32.
    tuzSecureRandomSetSource(fixedRandom);
    uint8_t plain[32], marked[32];
    ASSERT_TRUE(tls12ServerRandom(plain, false));
    ASSERT_TRUE(tls12ServerRandom(marked, true));
    tuzSecureRandomSetSource(nullptr);
    EXPECT_EQ(Bytes(plain, plain + 32), fill(32, 0x5A));
    EXPECT_EQ(Bytes(marked, marked + 24), fill(24, 0x5A));
    // These eight bytes are the mark TLS 1.3 defines for a server that could speak it but settles
    // on TLS 1.2. A client able to use TLS 1.3 looks for them at the end of the random.
    EXPECT_EQ(toHex(marked + 24, 8), "444f574e47524401");
}

TEST(Tls12ServerParts, ServerHelloExtensionsInTheirOrder)
{
    // Extension 23 is in every answer. The first flag adds the empty 0xFF01, the second an empty
    // server name acknowledgement (0), and a protocol with a non-zero size adds ALPN (16). The
    // comparison is byte for byte, so a changed order fails even if the same extensions are
    // present.
    struct Case {
        const char *name;
        Tls12HelloAnswer answer;
        Bytes want;
    } cases[] = {
        {"bare", {false, false, {nullptr, 0}}, ext(23, {})},
        {"renegotiation", {true, false, {nullptr, 0}}, ext(23, {}) + ext(0xFF01, {0})},
        {"all", {true, true, {"h2", 2}}, ext(23, {}) + ext(0xFF01, {0}) + ext(0, {}) + ext(16, alpn({"h2"}))},
        {"name and protocol", {false, true, {"http/1.1", 8}}, ext(23, {}) + ext(0, {}) + ext(16, alpn({"http/1.1"}))},
    };
    for (const Case &c : cases) {
        uint8_t out[64];
        size_t size = 0;
        ASSERT_TRUE(tls12ServerHelloExtensions(c.answer, out, sizeof out, &size)) << c.name;
        EXPECT_EQ(Bytes(out, out + size), c.want) << c.name;
        // The vector must make a valid ServerHello.
        Bytes hello = serverHello(c.want, false, {}, 0xC02B);
        xtlsserverhello parsed;
        EXPECT_TRUE(tuzTlsServerHelloParse(view(hello), &parsed)) << c.name;
    }
}

// Self-signed identities made by openssl once per program.
struct Identities {
    // Holds the key and certificate files. Commands run inside it and file() reads from it, so
    // names passed around are bare file names.
    TempDir dir{"tuz_tls12_parts"};
    // The quotes keep a path with spaces in one piece, and && keeps the command from running
    // elsewhere if the directory cannot be entered.
    std::string run(const std::string &cmd) { return runCommand("cd '" + dir.path.string() + "' && " + cmd); }
    Bytes file(const std::string &name)
    {
        std::string s = slurp(dir.path / name);
        return Bytes(s.begin(), s.end());
    }
    // Generates a private key with the given genpkey options, converts it to DER, signs a
    // certificate for it with itself, and passes both to the build function that fits the key
    // type. The steps are joined with &&, so a failed one stops those after it. The caller owns
    // the identity and releases it with tuzTlsIdentityRelease. Names also serve as file names, so
    // two identities in one directory need different ones.
    xtlsidentity *make(const char *name, const char *genkey, xtlsidentity *(*build)(const xbytesview *, size_t,
                                                                                       xbytesview))
    {
        run(std::string("openssl genpkey ") + genkey + " -out " + name + ".pem 2>/dev/null && openssl pkey -in " +
            name + ".pem -outform DER -out " + name + ".key && openssl req -x509 -new -key " + name +
            ".pem -subj /CN=" + name + " -days 2 -outform DER -out " + name + ".crt 2>/dev/null");
        Bytes cert = file(std::string(name) + ".crt"), key = file(std::string(name) + ".key");
        // A chain of one: the self-signed certificate is also the leaf. The bytes and this view
        // are locals, so the identity must not depend on them once make returns.
        xbytesview chain = view(cert);
        xtlsidentity *id = build(&chain, 1, view(key));
        EXPECT_NE(id, nullptr) << name << ": " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        return id;
    }
};

TEST(Tls12ServerParts, ServerKeyExchangeSignatureVerifiesAsTheClientChecksIt)
{
    Identities ids;
    struct Case {
        const char *name;
        xtlsidentity *identity;
        xtlssignature scheme;
    } cases[] = {
        {"p256", ids.make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", tuzTlsIdentityP256),
         XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256},
        {"ed25519", ids.make("ed", "-algorithm ed25519", tuzTlsIdentityEd25519), XTLS_SIGNATURE_ED25519},
        {"rsa-pss", ids.make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", tuzTlsIdentityRsa),
         XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256},
    };
    // The two fills differ on purpose. With equal randoms the swapped check below would verify and
    // prove nothing about their order.
    Bytes clientRandom = fill(32, 0xC1), serverRandom = fill(32, 0x5E);
    for (const Case &c : cases) {
        ASSERT_NE(c.identity, nullptr);
        // Sized for the largest supported group in each role: an X448 private key takes 56 bytes,
        // and an uncompressed P-384 point takes 1 + 48 + 48 = 97.
        uint8_t priv[56], pub[97];
        ASSERT_TRUE(tuzTlsKeyShareGenerate(XTLS_GROUP_X25519, priv, sizeof priv, pub, sizeof pub));
        uint8_t params[kTls12ParametersMax];
        size_t paramsSize = 0;
        ASSERT_TRUE(tls12EcdheParameters(XTLS_GROUP_X25519, {pub, 32}, params, sizeof params, &paramsSize));
        // The header ahead of the key: 3 says a named curve follows, 0x001D is X25519, and 32 is
        // the key's length. The signature covers these bytes as well as the key.
        EXPECT_EQ(Bytes(params, params + 4), (Bytes{3, 0x00, 0x1D, 32}));
        // The arena is kept until both verifications have read verify.Signature, and is given up
        // only after them.
        xtemparena arena{};
        xtlscertificateverify verify{};
        ASSERT_TRUE(tls12ServerKeyExchangeSign(c.identity, c.scheme, view(clientRandom), view(serverRandom),
                                               {params, paramsSize}, &arena, &verify))
            << c.name << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(verify.Scheme, c.scheme);
        xx509pubkey key;
        ASSERT_TRUE(tuzTlsIdentityPublicKey(c.identity, &key));
        EXPECT_TRUE(tuzTls12ServerKeyExchangeVerify(c.scheme, view(clientRandom), view(serverRandom),
                                                    {params, paramsSize}, verify.Signature, &key))
            << c.name;
        // Swapped randoms must not verify: the order is part of the content.
        EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(c.scheme, view(serverRandom), view(clientRandom),
                                                     {params, paramsSize}, verify.Signature, &key))
            << c.name;
        // The refused check is expected, so its error is cleared to keep it out of the next case's
        // messages.
        tuzClearError();
        tuzTempUnit(&arena);
        tuzTlsIdentityRelease(c.identity);
    }
}

// The client's side of one handshake: its key share and the key material it
// derives on its own from the same transcript.
struct ClientSide {
    uint16_t group;
    // Large enough for every group used here; only the first PrivateSize and PublicSize bytes
    // belong to the key.
    uint8_t priv[56], pub[97];
    const xtlsgroupinfo *info;

    // The group must be one tuzTlsGroupInfo knows, because keyExchange reads the public key's size
    // through info without checking it.
    explicit ClientSide(uint16_t g) : group(g), info(tuzTlsGroupInfo(g))
    {
        EXPECT_TRUE(tuzTlsKeyShareGenerate(g, priv, sizeof priv, pub, sizeof pub));
    }
    // The body of a ClientKeyExchange: one length byte and the public key. For P-256 that is 65
    // followed by 65 bytes, 66 in all.
    Bytes keyExchange() const { return vec8(Bytes(pub, pub + info->PublicSize)); }
};

// Puts the four-byte handshake header, type and 24-bit length, before the body. Tests that build
// an xtlshandshake by hand rely on this when they skip four bytes to reach the body.
Bytes handshake(uint8_t type, const Bytes &body) { return u8(type) + u24(body.size()) + body; }

TEST(Tls12ServerParts, ClientKeyExchangeGivesTheKeysTheClientDerives)
{
    const xtlscipher cipher = XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256;
    for (uint16_t group : {XTLS_GROUP_X25519, XTLS_GROUP_SECP256R1, XTLS_GROUP_SECP384R1, XTLS_GROUP_X448}) {
        const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
        ASSERT_NE(info, nullptr);
        uint8_t serverPriv[56], serverPub[97];
        ASSERT_TRUE(tuzTlsKeyShareGenerate(group, serverPriv, sizeof serverPriv, serverPub, sizeof serverPub));
        ClientSide client(group);
        // Stands for all messages before the ClientKeyExchange. Its content is arbitrary; both
        // sides only have to hash the same bytes.
        Bytes earlier = handshake(1, fill(40, 0x01));
        Transcript transcript{};
        ASSERT_TRUE(transcriptInit(&transcript, XCRYPTO_HASH_SHA256));
        ASSERT_TRUE(transcriptUpdate(&transcript, view(earlier)));
        Bytes cke = handshake(16, client.keyExchange());
        // Filled in as a parser would: the body view starts after the header, while the last field
        // counts the whole message. For X25519 the message is 4 + 1 + 32 = 37 bytes and its body
        // 33.
        xtlshandshake message{16, {cke.data() + 4, cke.size() - 4}, cke.size()};
        Bytes cr = fill(32, 0xC1), sr = fill(32, 0x5E);
        Tls12ClientKeys keys{};
        // The transcript passed in ends before the ClientKeyExchange. The function has to add that
        // message itself, because the master secret depends on the hash through it.
        ASSERT_TRUE(tls12ClientKeyExchangeDerive(cipher, group, {serverPriv, info->PrivateSize}, &message,
                                                 &transcript, view(cr), view(sr), &keys))
            << tuzErrorMessage(tuzGetError());

        // The client's own derivation: shared secret, session hash through
        // its ClientKeyExchange, then the same key block.
        uint8_t shared[56], hash[32];
        // The client combines its private key with the server's public one, the mirror of what the
        // server did. The largest shared secret here is X448's 56 bytes.
        ASSERT_TRUE(tuzTlsKeyShareDerive(group, {client.priv, info->PrivateSize}, {serverPub, info->PublicSize},
                                         shared, sizeof shared));
        // Copied after the server's derivation on purpose. Had that call added the
        // ClientKeyExchange to the caller's transcript, the message would be hashed twice here and
        // the master secrets would differ.
        Transcript mine = transcript;
        ASSERT_TRUE(transcriptUpdate(&mine, view(cke)));
        ASSERT_TRUE(transcriptDigest(&mine, hash, 32));
        Tls12KeyMaterial material{};
        ASSERT_TRUE(tls12KeyMaterial(cipher, {shared, info->SharedSize}, {hash, 32}, view(cr), view(sr), &material));
        EXPECT_EQ(0, std::memcmp(keys.MasterSecret, material.MasterSecret, 48));
        uint8_t theirs[32];
        ASSERT_TRUE(transcriptDigest(&keys.Hash, theirs, 32));
        // The returned hash must already include the ClientKeyExchange, since the Finished checks
        // continue from it.
        EXPECT_EQ(Bytes(theirs, theirs + 32), Bytes(hash, hash + 32));

        // A record the client seals opens under the server's read key, and
        // the other way round.
        RecordKey clientWrite{}, clientRead{};
        // The directions cross: the client writes with the client key and reads with the server's
        // write key. A server that mixed up its two keys would fail to open the first record
        // below.
        ASSERT_TRUE(recordKeyInit(&clientWrite, XTLS_VERSION_1_2, cipher, {material.ClientWriteKey, material.KeySize},
                                  {material.ClientWriteIv, material.IvSize}));
        ASSERT_TRUE(recordKeyInit(&clientRead, XTLS_VERSION_1_2, cipher, {material.ServerWriteKey, material.KeySize},
                                  {material.ServerWriteIv, material.IvSize}));
        // The first pair runs from client to server, the second from server to client. Type 23 is
        // application data.
        for (auto [seal, open] : {std::pair{&clientWrite, &keys.ReadKey}, std::pair{&keys.WriteKey, &clientRead}}) {
            uint8_t record[64];
            size_t written = 0;
            const uint8_t text[5] = {'h', 'e', 'l', 'l', 'o'};
            ASSERT_TRUE(recordSeal(seal, 23, {text, 5}, 0, record, sizeof record, &written));
            xtlsrecord parsed;
            ASSERT_EQ(tuzTlsRecordParse({record, written}, &parsed, nullptr), XTLS_OK);
            uint8_t plain[64];
            uint32_t type = 0;
            size_t size = 0;
            ASSERT_TRUE(recordOpen(open, &parsed, plain, sizeof plain, &type, &size)) << group;
            EXPECT_EQ(Bytes(plain, plain + size), Bytes(text, text + 5));
        }
        recordKeyClear(&clientWrite);
        recordKeyClear(&clientRead);
        recordKeyClear(&keys.ReadKey);
        recordKeyClear(&keys.WriteKey);
    }
}

TEST(Tls12ServerParts, BadClientKeyExchangeLeavesTheKeysUnwritten)
{
    const uint16_t group = XTLS_GROUP_SECP256R1;
    uint8_t serverPriv[56], serverPub[97];
    ASSERT_TRUE(tuzTlsKeyShareGenerate(group, serverPriv, sizeof serverPriv, serverPub, sizeof serverPub));
    ClientSide client(group);
    // An uncompressed P-256 point: one format byte, 32 bytes of X and 32 bytes of Y.
    Bytes point(client.pub, client.pub + 65);
    Bytes offCurve = point;
    // Changes the lowest bit of Y. For a given X only Y and its negative lie on the curve, so a Y
    // that is off by one is in practice neither, while the size and format byte stay valid.
    offCurve[64] ^= 1;
    // The codes separate two kinds of failure. A wrong type, an empty key or a length byte of 64
    // before 65 bytes is a malformed message, XTLS_ERROR_HANDSHAKE. A well-framed key of 33 bytes,
    // or one off the curve, only fails as a key, XTLS_ERROR_KEY_EXCHANGE.
    struct Case {
        const char *name;
        uint8_t type;
        Bytes body;
        int32_t code;
    } cases[] = {
        {"not a ClientKeyExchange", 20, vec8(point), XTLS_ERROR_HANDSHAKE},
        {"length byte disagrees", 16, u8(64) + point, XTLS_ERROR_HANDSHAKE},
        {"empty key", 16, u8(0), XTLS_ERROR_HANDSHAKE},
        {"compressed size", 16, vec8(Bytes(point.begin(), point.begin() + 33)), XTLS_ERROR_KEY_EXCHANGE},
        {"point off the curve", 16, vec8(offCurve), XTLS_ERROR_KEY_EXCHANGE},
    };
    Transcript transcript{};
    ASSERT_TRUE(transcriptInit(&transcript, XCRYPTO_HASH_SHA256));
    Bytes cr = fill(32, 1), sr = fill(32, 2);
    for (const Case &c : cases) {
        Bytes cke = handshake(c.type, c.body);
        xtlshandshake message{c.type, {cke.data() + 4, cke.size() - 4}, cke.size()};
        Tls12ClientKeys keys;
        // Every byte gets a known pattern, so a failed call that wrote even part of the keys, or
        // zeroed them, shows up in the scan below.
        std::memset(&keys, 0xA5, sizeof keys);
        EXPECT_FALSE(tls12ClientKeyExchangeDerive(XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, group, {serverPriv, 32},
                                                  &message, &transcript, view(cr), view(sr), &keys))
            << c.name;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(tuzErrorCode(e), c.code) << c.name << ": " << tuzErrorMessage(e);
        tuzClearError();
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&keys);
        EXPECT_TRUE(std::all_of(raw, raw + sizeof keys, [](uint8_t b) { return b == 0xA5; })) << c.name;
    }
}

TEST(Tls12ServerParts, FinishedExchangeChecksTheClientAndSealsTheServer)
{
    Transcript transcript{};
    ASSERT_TRUE(transcriptInit(&transcript, XCRYPTO_HASH_SHA384));
    Bytes earlier = handshake(1, fill(70, 0x33));
    ASSERT_TRUE(transcriptUpdate(&transcript, view(earlier)));
    Bytes master = fill(48, 0x4D);
    uint8_t hash[48], verify[12];
    ASSERT_TRUE(transcriptDigest(&transcript, hash, 48));
    // The flag picks the label: false for the client's Finished, true for the server's. Both take
    // the transcript hash at their own point in the handshake.
    ASSERT_TRUE(tls12Finished(XCRYPTO_HASH_SHA384, view(master), false, {hash, 48}, verify, 12));

    Bytes good = handshake(20, Bytes(verify, verify + 12));
    xtlshandshake message{20, {good.data() + 4, 12}, good.size()};
    EXPECT_TRUE(tls12FinishedCheck(&transcript, view(master), XTLS_CLIENT, &message));
    // Bits from the start, middle and end of the 96-bit value. Bit 47 is the top bit of byte 5, so
    // bad[9] is changed by 0x80; bit 95 is the top bit of byte 11, the last one. A comparison that
    // stopped early would accept one of them.
    for (size_t bit : {0u, 47u, 95u}) {
        Bytes bad = good;
        bad[4 + bit / 8] ^= uint8_t(1u << (bit % 8));
        xtlshandshake flipped{20, {bad.data() + 4, 12}, bad.size()};
        EXPECT_FALSE(tls12FinishedCheck(&transcript, view(master), XTLS_CLIENT, &flipped)) << bit;
        expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, "process-tls12-client-finished",
                   "TLS 1.2 client Finished verification failed", -1});
    }
    // The header agrees with the shorter body, so only the length of the verify data is wrong.
    // Eleven matching bytes must not pass as a match.
    Bytes shortened = handshake(20, Bytes(verify, verify + 11));
    xtlshandshake truncated{20, {shortened.data() + 4, 11}, shortened.size()};
    EXPECT_FALSE(tls12FinishedCheck(&transcript, view(master), XTLS_CLIENT, &truncated));
    expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, "process-tls12-client-finished",
               "TLS 1.2 client Finished verification failed", -1});

    // The server's block: 14 03 03 00 01 01, then the sealed Finished that a
    // reader with the same key opens to the server label's verify data.
    ASSERT_TRUE(transcriptUpdate(&transcript, view(good)));
    // Four header bytes and twelve of verify data.
    uint8_t finished[16];
    ASSERT_TRUE(tls12FinishedMessage(&transcript, view(master), XTLS_SERVER, finished));
    // Hashed after the client's Finished was added, since the server's covers it. The equality
    // below also shows that building the server's message did not add it to the transcript.
    ASSERT_TRUE(transcriptDigest(&transcript, hash, 48));
    ASSERT_TRUE(tls12Finished(XCRYPTO_HASH_SHA384, view(master), true, {hash, 48}, verify, 12));
    EXPECT_EQ(Bytes(finished, finished + 16), handshake(20, Bytes(verify, verify + 12)));

    // AES-256-GCM in TLS 1.2 takes a 32-byte key and a 4-byte fixed nonce part; the other 8 nonce
    // bytes travel in each record.
    Bytes key = fill(32, 7), iv = fill(4, 9);
    RecordKey write{}, read{};
    ASSERT_TRUE(recordKeyInit(&write, XTLS_VERSION_1_2, XTLS_ECDHE_RSA_AES_256_GCM_SHA384, view(key), view(iv)));
    ASSERT_TRUE(recordKeyInit(&read, XTLS_VERSION_1_2, XTLS_ECDHE_RSA_AES_256_GCM_SHA384, view(key), view(iv)));
    size_t total = tls12FinishedBlockSize(&write);
    // The ChangeCipherSpec record takes 6 bytes. The sealed record adds a 5-byte header, 8 bytes
    // of explicit nonce, the 16-byte Finished and a 16-byte tag, 51 in total.
    EXPECT_EQ(total, 6u + 5 + 8 + 16 + 16);
    Bytes block(total);
    size_t written = 0;
    ASSERT_TRUE(tls12FinishedBlock(&write, finished, block.data(), block.size(), &written));
    EXPECT_EQ(written, total);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), hex("140303000101"));
    xtlsrecord record;
    // Parsing starts after the ChangeCipherSpec, which is sent in the clear.
    ASSERT_EQ(tuzTlsRecordParse({block.data() + 6, total - 6}, &record, nullptr), XTLS_OK);
    uint8_t plain[32];
    uint32_t type = 0;
    size_t size = 0;
    ASSERT_TRUE(recordOpen(&read, &record, plain, sizeof plain, &type, &size));
    EXPECT_EQ(type, 22u);
    EXPECT_EQ(Bytes(plain, plain + size), Bytes(finished, finished + 16));

    // A record key that was never initialised means there is no pending write epoch: the size is
    // zero and building the block is refused.
    RecordKey none{};
    EXPECT_EQ(tls12FinishedBlockSize(&none), 0u);
    EXPECT_FALSE(tls12FinishedBlock(&none, finished, block.data(), block.size(), &written));
    expectTls({XERR_INTERNAL, XTLS_ERROR_INTERNAL, nullptr, "TLS 1.2 pending write epoch is unavailable", -1});
    recordKeyClear(&write);
    recordKeyClear(&read);
}

// Walks a block of plaintext handshake records and returns the handshake
// stream they carry.
Bytes recordStream(const uint8_t *data, size_t size)
{
    Bytes stream;
    size_t at = 0;
    while (at < size) {
        xtlsrecord record;
        EXPECT_EQ(tuzTlsRecordParse({data + at, size - at}, &record, nullptr), XTLS_OK);
        EXPECT_EQ(record.Type, XTLS_RECORD_HANDSHAKE);
        EXPECT_EQ(record.LegacyVersion, 0x0303);
        // TLS allows at most 2^14 bytes of plaintext in a record, so longer messages have to be
        // split.
        EXPECT_LE(record.Payload.Size, 16384u);
        // Payloads are joined before any message is parsed, because a handshake message may span
        // records and a record may hold several messages.
        stream = stream + bytesOf(record.Payload);
        at += record.EncodedSize;
    }
    return stream;
}

TEST(Tls12ServerParts, FlightCarriesTheFourMessagesInRecords)
{
    Identities ids;
    xtlsidentity *identity =
        ids.make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", tuzTlsIdentityP256);
    ASSERT_NE(identity, nullptr);
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    ASSERT_NE(context, nullptr);
    // The empty 0xFF01 extension is what makes the flight answer renegotiation, as the expected
    // extensions further down require; the flight input has no flag for it.
    Bytes body = clientHello(ext(0, sniList("example.test")) + ext(23, {}) + ext(0xFF01, {0}), {}, kSuites12);
    ClientHelloView hello = parseHello(body);
    for (bool downgrade : {false, true}) {
        Tls12FlightInput input{context, identity, &hello, XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256,
                               XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, XTLS_GROUP_SECP256R1, true, {"h2", 2},
                               downgrade};
        xtemparena arena{};
        Tls12Flight flight{};
        ASSERT_TRUE(tls12FlightBuild(input, &arena, &flight)) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(flight.PrivateKeySize, 32u);
        Bytes stream = recordStream(flight.Records, flight.RecordsSize);
        // flight.Stream must be exactly what the records carry, because the server hashes it into
        // the transcript while the client hashes what it receives.
        EXPECT_EQ(stream, bytesOf(flight.Stream));

        // The parsed messages refer to bytes in stream, so stream has to outlive this list.
        std::vector<xtlshandshake> messages;
        for (size_t at = 0; at < stream.size();) {
            xtlshandshake m;
            ASSERT_EQ(tuzTlsHandshakeParse({stream.data() + at, stream.size() - at}, &m, nullptr), XTLS_OK);
            messages.push_back(m);
            at += m.EncodedSize;
        }
        // ServerHello, Certificate, ServerKeyExchange and ServerHelloDone, in that order; the last
        // has no body.
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[0].Type, 2);
        EXPECT_EQ(messages[1].Type, 11);
        EXPECT_EQ(messages[2].Type, 12);
        EXPECT_EQ(messages[3].Type, 14);
        EXPECT_EQ(messages[3].Body.Size, 0u);

        xtlsserverhello sh;
        ASSERT_TRUE(tuzTlsServerHelloParse(messages[0].Body, &sh));
        EXPECT_EQ(sh.CipherSuite, 0xC02B);
        EXPECT_EQ(sh.SessionId.Size, 0u);
        EXPECT_EQ(bytesOf(sh.Random), Bytes(flight.ServerRandom, flight.ServerRandom + 32));
        // Compared with the flag in both directions, so the value must be present when asked for
        // and absent otherwise.
        EXPECT_EQ(toHex(sh.Random.Data + 24, 8) == "444f574e47524401", downgrade);
        EXPECT_EQ(bytesOf(sh.Extensions), ext(23, {}) + ext(0xFF01, {0}) + ext(0, {}) + ext(16, alpn({"h2"})));

        xtlscertificatemessage certificate;
        ASSERT_TRUE(tuzTlsCertificateParse(XTLS_VERSION_1_2, messages[1].Body, &certificate));
        xtlscertificatecursor cursor;
        ASSERT_TRUE(tuzTlsCertificateEntries(&certificate, &cursor));
        xtlscertificateentry entry;
        ASSERT_EQ(tuzTlsCertificatesRead(&cursor, &entry), XTLS_ITEM_VALUE);
        xbytesview leaf;
        ASSERT_TRUE(tuzTlsIdentityCertificate(identity, 0, &leaf));
        EXPECT_EQ(bytesOf(entry.Data), bytesOf(leaf));
        // A second read must report the end, so the certificate list holds the leaf and nothing
        // else.
        EXPECT_EQ(tuzTlsCertificatesRead(&cursor, &entry), XTLS_ITEM_DONE);

        xtls12serverkeyexchange exchange;
        ASSERT_TRUE(tls12ServerKeyExchangeParse(messages[2].Body, &exchange));
        EXPECT_EQ(exchange.Group, XTLS_GROUP_SECP256R1);
        EXPECT_EQ(exchange.PublicKey.Size, 65u);
        xx509pubkey key;
        ASSERT_TRUE(tuzTlsIdentityPublicKey(identity, &key));
        // Verified against the randoms that actually went over the wire, which ties the signature
        // to this ServerHello.
        EXPECT_TRUE(tuzTls12ServerKeyExchangeVerify(exchange.Verify.Scheme, hello.Hello.Random, sh.Random,
                                                    exchange.Parameters, exchange.Verify.Signature, &key));
        // The private key belongs to the public key sent.
        uint8_t shared[32];
        EXPECT_TRUE(tuzTlsKeyShareDerive(XTLS_GROUP_SECP256R1, {flight.PrivateKey, 32}, exchange.PublicKey, shared,
                                         sizeof shared));
        tls12FlightDiscard(&flight);
        EXPECT_EQ(flight.Records, nullptr);
        tuzTempUnit(&arena);
    }
    tuzTlsContextRelease(context);
    tuzTlsIdentityRelease(identity);
}

TEST(Tls12ServerParts, FlightRefusesMessagesAboveTheHandshakeLimit)
{
    Identities ids;
    xtlsidentity *identity =
        ids.make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", tuzTlsIdentityP256);
    ASSERT_NE(identity, nullptr);
    xbytesview leaf;
    ASSERT_TRUE(tuzTlsIdentityCertificate(identity, 0, &leaf));
    Bytes body = clientHello(ext(23, {}), {}, kSuites12);
    ClientHelloView hello = parseHello(body);
    // The limit applies to a message's body, without its four-byte header. The ServerHello body
    // here is 2 + 32 + 1 + 2 + 1 + 2 + 4 = 44 bytes, above 40. The Certificate body adds a 3-byte
    // list length and a 3-byte entry length to the leaf, so leaf.Size + 6 just fits and one byte
    // less does not.
    struct Case {
        size_t limit;
        const char *message; // null: builds
    } cases[] = {
        {40, "TLS 1.2 ServerHello exceeds the handshake limit"},
        {leaf.Size + 5, "TLS 1.2 Certificate exceeds the handshake limit"},
        {leaf.Size + 6, nullptr},
    };
    for (const Case &c : cases) {
        xtlscontextconfig config;
        ASSERT_TRUE(tuzTlsContextConfigInit(&config));
        config.Limits.HandshakeLimit = c.limit;
        xtlscontext *context = tuzTlsContextCreate(&config);
        ASSERT_NE(context, nullptr) << tuzErrorMessage(tuzGetError());
        Tls12FlightInput input{context, identity, &hello, XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256,
                               XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, XTLS_GROUP_X25519, false, {nullptr, 0}, false};
        xtemparena arena{};
        Tls12Flight flight;
        // Starts from a pattern instead of zeros, so the builder cannot count on a cleared output
        // structure.
        std::memset(&flight, 0xA5, sizeof flight);
        bool ok = tls12FlightBuild(input, &arena, &flight);
        EXPECT_EQ(ok, c.message == nullptr) << c.limit;
        if (ok)
            tls12FlightDiscard(&flight);
        else
            expectTls({XERR_RANGE, XTLS_ERROR_LIMIT, "build-tls12-server-flight", c.message, -1});
        tuzTempUnit(&arena);
        tuzTlsContextRelease(context);
    }
    tuzTlsIdentityRelease(identity);
}

// The pieces strung together as the session steps do, against the test
// client: every suite with an identity that fits it.
TEST(Tls12ServerParts, PiecesCompleteAHandshakeWithTheTestClient)
{
    Identities ids;
    xtlsidentity *p256 = ids.make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", tuzTlsIdentityP256);
    xtlsidentity *rsa = ids.make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", tuzTlsIdentityRsa);
    ASSERT_TRUE(p256 && rsa);
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    // The six suites together use all four groups, and the RSA rows each take a different
    // signature scheme.
    struct Case {
        xtlscipher cipher;
        xtlsidentity *identity;
        xtlssignature scheme;
        uint16_t group;
    } cases[] = {
        {0xC02B, p256, 0x0403, XTLS_GROUP_X25519},  {0xC02C, p256, 0x0403, XTLS_GROUP_SECP384R1},
        {0xCCA9, p256, 0x0403, XTLS_GROUP_X448},    {0xC02F, rsa, 0x0804, XTLS_GROUP_SECP256R1},
        {0xC030, rsa, 0x0401, XTLS_GROUP_X25519},   {0xCCA8, rsa, 0x0805, XTLS_GROUP_X25519},
    };
    for (const Case &c : cases) {
        tls12_client::Client client;
        Bytes helloRecord = client.hello();
        // The client returns a whole record. Dropping its 5-byte header leaves the message as the
        // transcript needs it; dropping 4 more leaves the body that parseHello reads.
        Bytes encoded(helloRecord.begin() + 5, helloRecord.end());
        Bytes body(encoded.begin() + 4, encoded.end());
        ClientHelloView hello = parseHello(body);
        Tls12FlightInput input{context, c.identity, &hello, c.cipher, c.scheme, c.group, false, {nullptr, 0}, true};
        xtemparena arena{};
        Tls12Flight flight{};
        ASSERT_TRUE(tls12FlightBuild(input, &arena, &flight)) << tuzErrorMessage(tuzGetError());
        Transcript transcript{};
        // The hash follows the suite, so the SHA-384 suites need a different transcript from the
        // others. The ClientHello and then the server's flight must be in it before the keys are
        // derived.
        ASSERT_TRUE(transcriptInit(&transcript, scheduleHash(tuzTlsCipherInfo(c.cipher)->Hash)));
        ASSERT_TRUE(transcriptUpdate(&transcript, view(encoded)));
        ASSERT_TRUE(transcriptUpdate(&transcript, flight.Stream));
        ASSERT_TRUE(client.readFlight(Bytes(flight.Records, flight.Records + flight.RecordsSize))) << c.cipher;
        EXPECT_EQ(client.cipher, c.cipher);
        EXPECT_EQ(client.group, c.group);

        Bytes cke = client.keyExchange();
        // Unlike the hand-built messages above, this one still has its record header: the body
        // starts at 5 + 4 = 9, and the encoded size leaves out only the 5.
        xtlshandshake m{16, {cke.data() + 9, cke.size() - 9}, cke.size() - 5};
        Tls12ClientKeys keys{};
        ASSERT_TRUE(tls12ClientKeyExchangeDerive(c.cipher, c.group, {flight.PrivateKey, flight.PrivateKeySize}, &m,
                                                 &transcript, {client.random, 32}, {flight.ServerRandom, 32}, &keys))
            << tuzErrorMessage(tuzGetError());
        Bytes fin = client.finished();
        xtlsrecord r;
        ASSERT_EQ(tuzTlsRecordParse(view(fin), &r, nullptr), XTLS_OK);
        uint8_t plain[64];
        uint32_t type = 0;
        size_t size = 0;
        ASSERT_TRUE(recordOpen(&keys.ReadKey, &r, plain, sizeof plain, &type, &size));
        xtlshandshake finished{20, {plain + 4, size - 4}, size};
        ASSERT_TRUE(tls12FinishedCheck(&keys.Hash, {keys.MasterSecret, 48}, XTLS_CLIENT, &finished));
        // Added only after the check, which needs the hash without this message, and before the
        // server's Finished, which needs it included. The whole message goes in, header too.
        ASSERT_TRUE(transcriptUpdate(&keys.Hash, {plain, size}));
        uint8_t serverFinished[16];
        ASSERT_TRUE(tls12FinishedMessage(&keys.Hash, {keys.MasterSecret, 48}, XTLS_SERVER, serverFinished));
        Bytes block(tls12FinishedBlockSize(&keys.WriteKey));
        size_t written = 0;
        ASSERT_TRUE(tls12FinishedBlock(&keys.WriteKey, serverFinished, block.data(), block.size(), &written));
        EXPECT_TRUE(client.readFinished(block).empty());
        recordKeyClear(&keys.ReadKey);
        recordKeyClear(&keys.WriteKey);
        tls12FlightDiscard(&flight);
        tuzTempUnit(&arena);
    }
    tuzTlsContextRelease(context);
    tuzTlsIdentityRelease(p256);
    tuzTlsIdentityRelease(rsa);
}

} // namespace
