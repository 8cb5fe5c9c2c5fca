// A small TLS 1.2 ECDHE client for the server tests, built from the
// library's own codecs and key schedule: it writes a ClientHello with the
// extensions a test asks for, reads the server's flight, and then writes each
// later message on its own so that a test can send a wrong one in its place
// (a bad point, a ChangeCipherSpec out of order, a flipped Finished). It
// checks what the server sends: the ServerKeyExchange signature, the server
// Finished, and opens application records.
#ifndef TUZ_TESTS_TLS_TLS12_CLIENT_FIXTURE_H
#define TUZ_TESTS_TLS_TLS12_CLIENT_FIXTURE_H

#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tls/certificate_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"
#include "tuz/tls/hello_fixtures.h"

namespace tls12_client {

using hello_fixtures::Bytes;
using namespace hello_fixtures;
using namespace tuz::tls;

// Frames a plaintext record: one type byte, version 0x0303 and a 16-bit length before the payload.
// record(20, {1}) gives 14 03 03 00 01 01, the six bytes that readFinished compares against.
inline Bytes record(uint8_t type, const Bytes &payload) { return u8(type) + u16(0x0303) + vec16(payload); }
// The handshake header is a type byte and a 24-bit length, so a Finished with 12 bytes of verify
// data is 16 bytes long. The transcript takes this form, without the record header.
inline Bytes message(uint8_t type, const Bytes &body) { return u8(type) + u24(body.size()) + body; }

// The steps build on each other's state: hello, readFlight, keyExchange, changeCipherSpec,
// finished, readFinished, then seal and open for application data. Nothing enforces the order,
// which is what lets a test leave a step out or swap two.
struct Client {
    // What the ClientHello offers.
    std::vector<uint16_t> suites{0xC02B, 0xC02C, 0xCCA9, 0xC02F, 0xC030, 0xCCA8};
    std::vector<uint16_t> groups{0x001D, 0x0017, 0x0018, 0x001E};
    std::vector<uint16_t> signatures{0x0403, 0x0503, 0x0807, 0x0804, 0x0805, 0x0809, 0x0401};
    bool extendedMasterSecret = true;
    // Without a value the extension is left out, while an empty value still sends it with an empty
    // body. The bytes go out as given, so the caller supplies any inner length byte.
    std::optional<Bytes> renegotiation; // renegotiation_info data
    std::string serverName;
    std::vector<std::string> protocols;
    std::vector<uint16_t> versions; // supported_versions when not empty

    // Handshake state.
    uint8_t random[32];
    Bytes serverRandom;
    uint16_t cipher = 0, group = 0;
    Bytes serverHelloExtensions, serverPublic, leaf;
    // Unusable until take() has seen the ServerHello, because the hash depends on the chosen
    // suite.
    Transcript transcript{};
    Tls12KeyMaterial material{};
    RecordKey readKey{}, writeKey{};
    // Keeps the tail of a message between calls to readFlight when its records arrive in separate
    // pieces.
    Bytes pendingHandshake; // handshake bytes not yet parsed

    // With a fixed random the ClientHello depends on the fields above alone; the key share in
    // keyExchange is still generated for each call.
    Client() { std::memset(random, 0xC7, sizeof random); }
    ~Client()
    {
        recordKeyClear(&readKey);
        recordKeyClear(&writeKey);
    }

    Bytes helloMessage() const
    {
        Bytes ext;
        if (!serverName.empty())
            ext = ext + hello_fixtures::ext(0, sniList(serverName));
        ext = ext + hello_fixtures::ext(10, vec16(ids(groups))) + hello_fixtures::ext(11, vec8({0})) +
              hello_fixtures::ext(13, vec16(ids(signatures)));
        if (!protocols.empty())
            ext = ext + hello_fixtures::ext(16, alpn(protocols));
        // This extension is a bare flag, so its body is empty.
        if (extendedMasterSecret)
            ext = ext + hello_fixtures::ext(23, {});
        if (!versions.empty())
            ext = ext + hello_fixtures::ext(43, vec8(ids(versions)));
        if (renegotiation)
            ext = ext + hello_fixtures::ext(0xFF01, *renegotiation);
        // The fields are version, random, an empty session id, suites, the null compression method
        // and extensions. No session is offered for resumption, and take() expects an empty
        // session id back.
        Bytes body = u16(0x0303) + Bytes(random, random + 32) + vec8({}) + vec16(ids(suites)) + vec8({0}) + vec16(ext);
        return message(1, body);
    }

    // The ClientHello record; the transcript starts with the hash of the
    // suite the server picks, so the message is kept until then.
    Bytes hello()
    {
        // Kept without its record header, since the transcript covers handshake messages and not
        // their framing. A second call replaces the stored message, so the bytes sent last must be
        // the ones the server answers.
        hello_ = helloMessage();
        return record(22, hello_);
    }

    // Reads plaintext records of the server's first flight; true once
    // ServerHelloDone arrived and everything checked out.
    bool readFlight(const Bytes &wire)
    {
        // Two passes: the first strips the record framing into pendingHandshake, the second cuts
        // that buffer into messages. This handles both a message split over records and several
        // messages in one record.
        size_t at = 0;
        while (at < wire.size()) {
            xtlsrecord r;
            // A message may be incomplete at the end of `wire`, but a record may not: a partial
            // record fails here, as does an alert.
            if (tuzTlsRecordParse({wire.data() + at, wire.size() - at}, &r, nullptr) != XTLS_OK ||
                r.Type != XTLS_RECORD_HANDSHAKE) {
                ADD_FAILURE() << "flight record type " << (int)wire[at];
                return false;
            }
            pendingHandshake = pendingHandshake + bytesOf(r.Payload);
            at += r.EncodedSize;
        }
        size_t used = 0;
        bool done = false;
        while (used < pendingHandshake.size()) {
            xtlshandshake m;
            if (tuzTlsHandshakeParse({pendingHandshake.data() + used, pendingHandshake.size() - used}, &m, nullptr) !=
                XTLS_OK)
                break;
            // take() needs the header as well as the body, because the whole encoded message is
            // hashed.
            Bytes encoded(pendingHandshake.begin() + (long)used,
                          pendingHandshake.begin() + (long)(used + m.EncodedSize));
            if (!take(m, encoded))
                return false;
            used += m.EncodedSize;
            // Set anew for each message, so the result is true only if ServerHelloDone is the last
            // whole message read.
            done = m.Type == XTLS_HANDSHAKE_SERVER_HELLO_DONE;
        }
        pendingHandshake.erase(pendingHandshake.begin(), pendingHandshake.begin() + (long)used);
        return done;
    }

    // The ClientKeyExchange record for `point` (default: our own public key),
    // and the keys it gives.
    Bytes keyExchange(std::optional<Bytes> point = std::nullopt)
    {
        // `group` comes from the ServerKeyExchange, so readFlight must have succeeded first.
        const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
        // Room for the largest offered groups: X448 has 56-byte private keys and secrets, and an
        // uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes.
        uint8_t priv[56], pub[97], shared[56];
        EXPECT_TRUE(tuzTlsKeyShareGenerate(group, priv, sizeof priv, pub, sizeof pub));
        Bytes cke = message(16, vec8(point ? *point : Bytes(pub, pub + info->PublicSize)));
        EXPECT_TRUE(transcriptUpdate(&transcript, view(cke)));
        // A caller's point has no private key here, so no secret can be derived: the message still
        // enters the transcript, but `material` and both record keys stay as they were.
        if (!point) {
            const xtlscipherinfo *suite = tuzTlsCipherInfo(cipher);
            uint8_t hash[48];
            size_t hashSize = suite->HashSize;
            EXPECT_TRUE(tuzTlsKeyShareDerive(group, {priv, info->PrivateSize}, view(serverPublic), shared,
                                             sizeof shared));
            // The digest must cover everything from ClientHello through this ClientKeyExchange,
            // since the master secret is bound to it. Hashing before the update above would give
            // keys the server does not share.
            EXPECT_TRUE(transcriptDigest(&transcript, hash, hashSize));
            EXPECT_TRUE(tls12KeyMaterial(cipher, {shared, info->SharedSize}, {hash, hashSize}, {random, 32},
                                         view(serverRandom), &material));
            // The client writes with the client key and reads with the server key. Both are ready
            // before any ChangeCipherSpec is sent; whether a message goes out protected depends on
            // the test calling seal or record.
            EXPECT_TRUE(recordKeyInit(&writeKey, 0x0303, cipher, {material.ClientWriteKey, material.KeySize},
                                      {material.ClientWriteIv, material.IvSize}));
            EXPECT_TRUE(recordKeyInit(&readKey, 0x0303, cipher, {material.ServerWriteKey, material.KeySize},
                                      {material.ServerWriteIv, material.IvSize}));
        }
        return record(22, cke);
    }

    // Not added to the transcript, because ChangeCipherSpec is a record type of its own and not a
    // handshake message.
    static Bytes changeCipherSpec(uint8_t value = 1) { return record(20, {value}); }

    // The client Finished, sealed; `flip` changes one bit of verify data.
    Bytes finished(bool flip = false)
    {
        uint8_t hash[48], verify[12];
        size_t hashSize = tuzTlsCipherInfo(cipher)->HashSize;
        // Covers the messages up to the ClientKeyExchange; this Finished itself is added
        // afterwards, for the server's Finished to cover.
        EXPECT_TRUE(transcriptDigest(&transcript, hash, hashSize));
        EXPECT_TRUE(tls12Finished(transcript.Hash, {material.MasterSecret, 48}, false, {hash, hashSize}, verify, 12));
        if (flip)
            verify[5] ^= 0x10;
        Bytes fin = message(20, Bytes(verify, verify + 12));
        // A flipped Finished stays out of the transcript, so a later finished() still computes the
        // correct verify data.
        if (!flip) {
            EXPECT_TRUE(transcriptUpdate(&transcript, view(fin)));
        }
        return seal(22, fin);
    }

    Bytes seal(uint8_t type, const Bytes &plain)
    {
        // The 64 spare bytes cover the record overhead: with AES-GCM that is a 5-byte header, an
        // 8-byte explicit nonce and a 16-byte tag, 29 in all.
        Bytes out(plain.size() + 64);
        size_t written = 0;
        EXPECT_TRUE(recordSeal(&writeKey, type, view(plain), 0, out.data(), out.size(), &written));
        out.resize(written);
        return out;
    }

    // Expects the server's ChangeCipherSpec and Finished at the front of
    // `wire`; returns the bytes after them.
    Bytes readFinished(const Bytes &wire)
    {
        EXPECT_GE(wire.size(), 6u);
        // EXPECT_GE records a failure but does not stop, so this return keeps the iterators below
        // within `wire`.
        if (wire.size() < 6)
            return {};
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), hex("140303000101"));
        Bytes rest(wire.begin() + 6, wire.end());
        uint32_t type = 0;
        Bytes fin = open(rest, &type);
        EXPECT_EQ(type, 22u);
        uint8_t hash[48], verify[12];
        size_t hashSize = tuzTlsCipherInfo(cipher)->HashSize;
        // The server's verify data covers the client Finished too, so finished() must have run
        // unflipped before this.
        EXPECT_TRUE(transcriptDigest(&transcript, hash, hashSize));
        EXPECT_TRUE(tls12Finished(transcript.Hash, {material.MasterSecret, 48}, true, {hash, hashSize}, verify, 12));
        EXPECT_EQ(fin, message(20, Bytes(verify, verify + 12)));
        return rest;
    }

    // Opens the first record of `wire` and removes it.
    Bytes open(Bytes &wire, uint32_t *type)
    {
        xtlsrecord r;
        if (tuzTlsRecordParse(view(wire), &r, nullptr) != XTLS_OK) {
            ADD_FAILURE() << "no whole record";
            return {};
        }
        // The plaintext is no longer than the protected payload, so the payload size is enough;
        // the buffer is cut to the real size after opening.
        Bytes plain(r.Payload.Size);
        size_t size = 0;
        EXPECT_TRUE(recordOpen(&readKey, &r, plain.data(), plain.size(), type, &size));
        plain.resize(size);
        // Removed last, because `r` was parsed out of these bytes.
        wire.erase(wire.begin(), wire.begin() + (long)r.EncodedSize);
        return plain;
    }

private:
    Bytes hello_;

    static Bytes ids(const std::vector<uint16_t> &values)
    {
        Bytes out;
        for (uint16_t v : values)
            out = out + u16(v);
        return out;
    }

    // Handles one message of the flight and, if it is accepted, adds it to the transcript at the
    // end, so the hash follows wire order. Returning false stops readFlight; a failed EXPECT marks
    // the test but lets the flight go on.
    bool take(const xtlshandshake &m, const Bytes &encoded)
    {
        switch (m.Type) {
        case XTLS_HANDSHAKE_SERVER_HELLO: {
            xtlsserverhello sh;
            if (!tuzTlsServerHelloParse(m.Body, &sh)) {
                ADD_FAILURE() << tuzErrorMessage(tuzGetError());
                return false;
            }
            serverRandom = bytesOf(sh.Random);
            cipher = sh.CipherSuite;
            serverHelloExtensions = bytesOf(sh.Extensions);
            EXPECT_EQ(sh.SessionId.Size, 0u);
            const xtlscipherinfo *suite = tuzTlsCipherInfo(cipher);
            EXPECT_TRUE(suite && suite->Version == 0x0303);
            // The EXPECT above does not stop on an unknown suite, and suite->Hash is read next.
            if (!suite)
                return false;
            // The suite is now known, so the hash can start with the stored ClientHello. The
            // ServerHello follows at the end of this function.
            EXPECT_TRUE(transcriptInit(&transcript, scheduleHash(suite->Hash)));
            EXPECT_TRUE(transcriptUpdate(&transcript, view(hello_)));
            break;
        }
        case XTLS_HANDSHAKE_CERTIFICATE: {
            xtlscertificatemessage c;
            xtlscertificatecursor cursor;
            xtlscertificateentry entry;
            EXPECT_TRUE(tuzTlsCertificateParse(0x0303, m.Body, &c) && tuzTlsCertificateEntries(&c, &cursor) &&
                        tuzTlsCertificatesRead(&cursor, &entry) == XTLS_ITEM_VALUE);
            // Only the first entry is kept: it holds the server's own key, which the
            // ServerKeyExchange signature is checked with.
            leaf = bytesOf(entry.Data);
            break;
        }
        case XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE: {
            xtls12serverkeyexchange ske;
            if (!tls12ServerKeyExchangeParse(m.Body, &ske)) {
                ADD_FAILURE() << tuzErrorMessage(tuzGetError());
                return false;
            }
            group = ske.Group;
            serverPublic = bytesOf(ske.PublicKey);
            xx509cert cert;
            xx509pubkey key;
            if (tuzX509Parse(leaf.data(), leaf.size(), &cert) && tuzX509PublicKey(&cert, &key)) {
                // The signature covers both randoms and the key exchange parameters, so it ties
                // the server's public key to this handshake. It needs the ServerHello and
                // Certificate to have been taken already.
                EXPECT_TRUE(tuzTls12ServerKeyExchangeVerify(ske.Verify.Scheme, {random, 32}, view(serverRandom),
                                                            ske.Parameters, ske.Verify.Signature, &key))
                    << "ServerKeyExchange signature";
            } else {
                ADD_FAILURE() << "leaf does not parse";
            }
            break;
        }
        case XTLS_HANDSHAKE_SERVER_HELLO_DONE:
            EXPECT_EQ(m.Body.Size, 0u);
            break;
        // A CertificateRequest lands here as well, so this client cannot follow a server that asks
        // for a client certificate.
        default:
            ADD_FAILURE() << "unexpected message " << (int)m.Type;
            return false;
        }
        return transcriptUpdate(&transcript, view(encoded));
    }
};

} // namespace tls12_client

#endif
