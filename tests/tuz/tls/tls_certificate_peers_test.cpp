// Certificate messages and handshake signatures against openssl. A ClientHello
// built with the hello writer goes to a TLS 1.2 `openssl s_server` holding a
// P-256, P-384, RSA, RSA-PSS or Ed25519 key; the plaintext flight's
// Certificate must parse to the server's certificate and its ServerKeyExchange
// signature must verify, and fail once a bit is flipped. TLS 1.3
// CertificateVerify signatures made by `openssl pkeyutl` over our content
// verify for the right role only. A chain openssl accepts does not rescue a
// signature made by another key. Keys and certificates are made at test time
// by certificate_peers.py.
#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/tls_codec.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tls/certificate_internal.h"
#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/peer_script.h"

namespace {

using namespace hello_fixtures;

// Runs the peer script and returns its output without trailing line ends, so the text can go
// straight into hex(). The script argument string is built by hand, which is why callers put the
// directory in single quotes.
std::string run(const std::string &args)
{
    std::string out = runPeerScript("certificate_peers.py", args);
    // The empty check has to come first, because back() on an empty string is undefined. Output of
    // "3045\r\n" becomes "3045", and output made of line ends alone becomes the empty string.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A file that cannot be opened gives an empty result and no error, since the stream iterator is
// then at its end from the start. load turns that into a test failure that names the certificate.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A certificate and the public key view that borrows it.
struct Certificate {
    // load parses cert from these bytes and then takes key from cert. Reload the whole record
    // rather than changing der alone, or the three no longer belong together.
    Bytes der;
    xx509cert cert{};
    xx509pubkey key{};
};

// The keys are made once for the suite, not once per test. The tests share them through dir_ and
// pick a key or certificate by its bare name, such as "p256" or "leaf".
class CertificatePeers : public ::testing::Test {
protected:
    // Creates a private temporary directory and has the script fill it. The script's output is not
    // looked at here, so a certificate that was not written shows up later, in load.
    static void SetUpTestSuite()
    {
        std::string base = std::filesystem::temp_directory_path() / "tuz_tls_certificate_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable copy of the name
        // with its own terminating zero.
        std::vector<char> name(base.begin(), base.end());
        name.push_back(0);
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        // The final name exists only after mkdtemp has run, so dir_ is taken from the changed
        // buffer and not from base.
        dir_ = name.data();
        run("keys '" + dir_ + "'");
    }
    // Deletes the directory with its contents. This has to wait for the last test, because
    // signatures are still made from the key files while the tests run.
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // Static because the suite hooks run without a fixture object. It is set once in
    // SetUpTestSuite and read by load, sign and the script calls in the tests.
    static std::string dir_;

    // Loads NAME.der and its key view; the record must stay where it is.
    static void load(const std::string &name, Certificate &c)
    {
        c.der = readFile(dir_ + "/" + name + ".der");
        // A failed ASSERT returns from load but not from the test that called it, so that test
        // goes on with a partly filled record and the failure already noted.
        ASSERT_FALSE(c.der.empty()) << name;
        ASSERT_TRUE(tuzX509Parse(c.der.data(), c.der.size(), &c.cert)) << name;
        ASSERT_TRUE(tuzX509PublicKey(&c.cert, &c.key)) << name;
    }

    // Signs content with the private key called name and returns the raw signature. Content and
    // signature both cross the script boundary as hex. The "-" holds the place of the padding
    // argument, so the content stays in the same position with or without PSS.
    static Bytes sign(const std::string &name, const std::string &digest, bool pss, const Bytes &content)
    {
        return hex(run("sign '" + dir_ + "' " + name + " " + digest + " " + (pss ? "pss" : "-") + " " +
                       toHex(content.data(), content.size())));
    }
};

std::string CertificatePeers::dir_;

// The current error is the signature refusal, with the X.509 check as cause.
void expectSignatureRefused(cstr operation, cstr message)
{
    // Call this directly after the refused check, because it reads the current error and a later
    // failing call could replace it.
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << message;
    const xerror *cause = tuzErrorCause(e);
    ASSERT_NE(cause, nullptr) << message;
    EXPECT_STREQ(tuzErrorDomain(cause), "tuz.x509");
    EXPECT_EQ(tuzErrorCode(cause), X509_ERROR_SIGNATURE);
    // The expected kind is taken from the cause, so this requires the outer TLS error to carry the
    // same kind as the X.509 error beneath it. The -1 says that no byte offset is reported.
    expectTls({tuzErrorKind(cause), XTLS_ERROR_VERIFY, operation, message, -1});
}

// Takes its bytes by value, so the caller's copy stays intact for the next check. The index must
// be below the size. The lowest bit changes, for example 0x30 becomes 0x31.
Bytes flipped(Bytes b, size_t at)
{
    b[at] ^= 0x01;
    return b;
}

// ---- TLS 1.2 flights ----

// A TLS 1.2 ClientHello record offering ECDHE suites, the three curves and
// exactly one signature scheme, built with the landed writer and encoders.
Bytes clientHelloRecord(uint16_t scheme, const Bytes &random)
{
    // The four extensions need 12 + 6 + 8 + 5 = 31 bytes, so there is ample room. The hello below
    // refers to this array through the writer, so it must live until the body is encoded.
    uint8_t extensions[256];
    xtlswriter w;
    // These checks are EXPECT and not ASSERT because ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(tuzTlsWriterInit(&w, extensions, sizeof extensions));
    const uint16_t groups[] = {0x001D, 0x0017, 0x0018};
    EXPECT_TRUE(tuzTlsWriterIds(&w, XTLS_EXTENSION_SUPPORTED_GROUPS, groups, 3));
    // The extension call takes the finished extension body, so the one-byte list length is written
    // by hand here: a length of 1, then the single format 0.
    const uint8_t formats[] = {1, 0};
    EXPECT_TRUE(tuzTlsWriterExtension(&w, XTLS_EXTENSION_EC_POINT_FORMATS, {formats, 2}));
    // With one scheme on offer the server has no other to choose, which lets the test demand
    // exactly this scheme in the ServerKeyExchange.
    EXPECT_TRUE(tuzTlsWriterIds(&w, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, &scheme, 1));
    const uint8_t renegotiation[] = {0};
    EXPECT_TRUE(tuzTlsWriterExtension(&w, XTLS_EXTENSION_RENEGOTIATION_INFO, {renegotiation, 1}));
    // Both lists need names because the hello stores views. A view of a temporary would dangle
    // before the encode call.
    const Bytes suites = u16(0xC02B) + u16(0xC02C) + u16(0xC02F) + u16(0xC030), compression = {0};
    xtlsclienthello h{0x0303, view(random), {}, {view(suites)}, view(compression), tuzTlsWriterData(&w)};
    // The message is wrapped from the inside out: hello body, handshake header, record header.
    // Each buffer gets the exact size its size function reports, so the next layer carries no
    // spare bytes.
    Bytes body(tuzTlsClientHelloSize(&h));
    EXPECT_TRUE(tuzTlsClientHelloEncode(&h, body.data(), body.size()));
    Bytes message(tuzTlsHandshakeSize(body.size()));
    EXPECT_TRUE(tuzTlsHandshakeEncode(XTLS_HANDSHAKE_CLIENT_HELLO, view(body), message.data(), message.size()));
    Bytes record(tuzTlsRecordSize(message.size()));
    EXPECT_TRUE(tuzTlsRecordEncode(XTLS_RECORD_HANDSHAKE, 0x0301, view(message), record.data(), record.size()));
    return record;
}

// For each key and scheme, sends a hello through the script, splits the returned flight, compares
// its Certificate with the file on disk and then checks the signature with that certificate's key.
TEST_F(CertificatePeers, Tls12FlightsParseAndTheirKeyExchangeSignaturesVerify)
{
    // In TLS 1.2 an ECDSA scheme fixes the hash but not the curve, so the P-256 key is also run
    // with 0x0503, the scheme used for the P-384 key.
    struct Case {
        const char *name;
        uint16_t scheme;
    } cases[] = {
        {"p256", 0x0403}, {"p384", 0x0503}, {"p256", 0x0503}, {"rsa", 0x0401}, {"rsa", 0x0601},
        {"rsa", 0x0804},  {"rsapss", 0x0809}, {"ed25519", 0x0807},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.scheme));
        Certificate leaf;
        load(c.name, leaf);
        // The pattern depends on the scheme, so cases with different schemes send different
        // randoms. For 0x0403 it starts 3, 16, 29, with the sum cut to one byte.
        Bytes clientRandom(32);
        for (size_t i = 0; i < 32; ++i)
            clientRandom[i] = uint8_t(i * 13 + c.scheme);
        Bytes hello = clientHelloRecord(c.scheme, clientRandom);
        Bytes flight = hex(run("flight '" + dir_ + "' " + c.name + " " + toHex(hello.data(), hello.size())));
        ASSERT_FALSE(flight.empty());

        // These are views into flight, so flight must stay alive and unchanged until the last
        // signature check of this round.
        xbytesview serverRandom{}, certificateBody{}, keyExchangeBody{};
        std::vector<uint8_t> types;
        // Each step cuts one message off the front. The loop ends when the size reaches exactly
        // zero, and a message that does not parse completely ends the test.
        for (xbytesview rest = view(flight); rest.Size;) {
            xtlshandshake m;
            ASSERT_EQ(tuzTlsHandshakeParse(rest, &m, nullptr), XTLS_OK);
            types.push_back(m.Type);
            if (m.Type == XTLS_HANDSHAKE_SERVER_HELLO) {
                xtlsserverhello sh;
                ASSERT_TRUE(tuzTlsServerHelloParse(m.Body, &sh));
                serverRandom = sh.Random;
            } else if (m.Type == XTLS_HANDSHAKE_CERTIFICATE) {
                certificateBody = m.Body;
            } else if (m.Type == XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE) {
                keyExchangeBody = m.Body;
            }
            rest = {rest.Data + m.EncodedSize, rest.Size - m.EncodedSize};
        }
        // Pins both the order and the absence of further messages. From here on the three views
        // are known to be set, as types 2, 11 and 12 were all seen.
        ASSERT_EQ(types, (std::vector<uint8_t>{2, 11, 12, 14}));

        // The Certificate holds the server's certificate and re-encodes to
        // the same bytes.
        xtlscertificatemessage message;
        ASSERT_TRUE(tuzTlsCertificateParse(XTLS_VERSION_1_2, certificateBody, &message));
        xtlscertificatecursor cursor;
        ASSERT_TRUE(tuzTlsCertificateEntries(&message, &cursor));
        std::vector<xtlscertificateentry> entries;
        xtlscertificateentry e;
        while (tuzTlsCertificatesRead(&cursor, &e) == XTLS_ITEM_VALUE)
            entries.push_back(e);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(bytesOf(entries[0].Data), leaf.der);
        Bytes again(tuzTlsCertificateSize(XTLS_VERSION_1_2, {}, entries.data(), entries.size()));
        ASSERT_EQ(again.size(), certificateBody.Size);
        ASSERT_TRUE(tuzTlsCertificateEncode(XTLS_VERSION_1_2, {}, entries.data(), entries.size(), again.data(),
                                            again.size()));
        EXPECT_EQ(again, bytesOf(certificateBody));

        // The ServerKeyExchange signature verifies with the certificate's key.
        xtls12serverkeyexchange ske;
        ASSERT_TRUE(tuz::tls::tls12ServerKeyExchangeParse(keyExchangeBody, &ske));
        ASSERT_EQ(ske.Verify.Scheme, c.scheme);
        // The signature covers client random, server random and parameters in that order, which is
        // why the two randoms are separate arguments that must not change places.
        EXPECT_TRUE(tuzTls12ServerKeyExchangeVerify(ske.Verify.Scheme, view(clientRandom), serverRandom, ske.Parameters,
                                                    ske.Verify.Signature, &leaf.key))
            << tuzErrorMessage(tuzGetError());

        // Any flipped bit, or the randoms swapped, and it does not.
        const cstr op = "verify-tls12-server-key-exchange", bad = "TLS 1.2 ServerKeyExchange signature is invalid";
        Bytes signature = bytesOf(ske.Verify.Signature), parameters = bytesOf(ske.Parameters);
        // Tries the first, middle and last byte. For a 64-byte Ed25519 signature these are the
        // indexes 0, 32 and 63.
        for (size_t at : {size_t(0), signature.size() / 2, signature.size() - 1}) {
            Bytes s = flipped(signature, at);
            EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(c.scheme, view(clientRandom), serverRandom, ske.Parameters,
                                                         view(s), &leaf.key));
            // A flipped DER header may already fail the signature's
            // decoding; any refusal is a signature refusal.
            expectTls({tuzErrorKind(tuzGetError()), XTLS_ERROR_VERIFY, op, bad, -1});
        }
        // The last byte belongs to the server's public point, so the parameters keep their shape
        // and the refusal has to come from the signature check itself.
        Bytes p = flipped(parameters, parameters.size() - 1);
        EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(c.scheme, view(clientRandom), serverRandom, view(p),
                                                     ske.Verify.Signature, &leaf.key));
        expectSignatureRefused(op, bad);
        EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(c.scheme, serverRandom, view(clientRandom), ske.Parameters,
                                                     ske.Verify.Signature, &leaf.key));
        expectSignatureRefused(op, bad);
    }
}

// ---- TLS 1.3 CertificateVerify ----

TEST_F(CertificatePeers, Tls13CertificateVerifySignaturesFromOpensslVerifyForTheirRoleOnly)
{
    struct Case {
        const char *name;
        uint16_t scheme;
        const char *digest;
        bool pss;
        // Length of the transcript hash, which is independent of the digest used by the signature:
        // 0x0806 signs with SHA-512 here over a 48-byte transcript hash.
        size_t hashSize;
    } cases[] = {
        {"p256", 0x0403, "sha256", false, 32}, {"p384", 0x0503, "sha384", false, 48},
        {"rsa", 0x0804, "sha256", true, 32},   {"rsa", 0x0806, "sha512", true, 48},
        {"rsapss", 0x0809, "sha256", true, 32}, {"rsapss", 0x080A, "sha384", true, 48},
        {"ed25519", 0x0807, "none", false, 48},
    };
    const cstr op = "verify-tls13-certificate-signature", bad = "TLS 1.3 CertificateVerify signature is invalid";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.scheme));
        Certificate leaf;
        load(c.name, leaf);
        Bytes hash(c.hashSize);
        // Gives 0xC0, 0xC5, 0xCA and so on. The varied bytes make a shifted or shortened hash
        // differ from the right one.
        for (size_t i = 0; i < hash.size(); ++i)
            hash[i] = uint8_t(0xC0 ^ (i * 5));
        Bytes content(tuzTls13CertificateVerifyContentSize(XTLS_SERVER, hash.size()));
        ASSERT_TRUE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, view(hash), content.data(), content.size()));
        Bytes signature = sign(c.name, c.digest, c.pss, content);
        ASSERT_FALSE(signature.empty());

        // Through the wire form and back, as a session receives it.
        xtlscertificateverify out{c.scheme, view(signature)}, in;
        Bytes body(tuzTlsCertificateVerifySize(&out));
        ASSERT_TRUE(tuzTlsCertificateVerifyEncode(&out, body.data(), body.size()));
        ASSERT_TRUE(tuzTlsCertificateVerifyParse(view(body), &in));
        EXPECT_TRUE(tuzTls13CertificateVerifySignature(XTLS_SERVER, in.Scheme, view(hash), in.Signature, &leaf.key))
            << tuzErrorMessage(tuzGetError());

        // The client's context string, another transcript or a flipped
        // signature bit are refused.
        EXPECT_FALSE(tuzTls13CertificateVerifySignature(XTLS_CLIENT, c.scheme, view(hash), view(signature), &leaf.key));
        expectSignatureRefused(op, bad);
        Bytes otherHash = flipped(hash, 7);
        EXPECT_FALSE(tuzTls13CertificateVerifySignature(XTLS_SERVER, c.scheme, view(otherHash), view(signature), &leaf.key));
        expectSignatureRefused(op, bad);
        Bytes s = flipped(signature, signature.size() - 1);
        EXPECT_FALSE(tuzTls13CertificateVerifySignature(XTLS_SERVER, c.scheme, view(hash), view(s), &leaf.key));
        expectTls({tuzErrorKind(tuzGetError()), XTLS_ERROR_VERIFY, op, bad, -1});
    }

    // A PKCS#1 signature is refused by its scheme in TLS 1.3, however sound.
    Certificate rsa;
    load("rsa", rsa);
    Bytes hash(32, 0x44), content(130);
    ASSERT_TRUE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, view(hash), content.data(), content.size()));
    // openssl makes this signature over the right content, so the refusal below comes from the
    // scheme and not from a bad signature.
    Bytes pkcs1 = sign("rsa", "sha256", false, content);
    EXPECT_FALSE(tuzTls13CertificateVerifySignature(XTLS_SERVER, 0x0401, view(hash), view(pkcs1), &rsa.key));
    expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS signature scheme and certificate key are incompatible", -1});
    // And a P-256 key cannot stand behind the P-384 scheme.
    Certificate p256;
    load("p256", p256);
    // The content is 64 + 33 + 1 + 48 = 146 bytes for a 48-byte hash, and 130 for the 32-byte hash
    // used above.
    Bytes hash48(48, 0x45), content48(146);
    ASSERT_TRUE(tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, view(hash48), content48.data(), content48.size()));
    Bytes ecdsa = sign("p256", "sha384", false, content48);
    EXPECT_FALSE(tuzTls13CertificateVerifySignature(XTLS_SERVER, 0x0503, view(hash48), view(ecdsa), &p256.key));
    expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, op, "TLS signature scheme and certificate key are incompatible", -1});
}

// ---- Trust is no substitute for the signature ----

TEST_F(CertificatePeers, AcceptedChainDoesNotRescueASignatureByAnotherKey)
{
    // openssl, as the verifier will, accepts the chain for "localhost".
    EXPECT_NE(run("verify '" + dir_ + "'").find(": OK"), std::string::npos);
    Certificate root, leaf;
    load("root", root);
    load("leaf", leaf);
    EXPECT_TRUE(tuzX509CertificateVerify(&leaf.cert, &root.cert)) << tuzErrorMessage(tuzGetError());

    Bytes hash(32, 0x5A), content(130);
    // One content buffer serves both roles, since the two context strings are 33 characters long
    // each and the total stays at 130 bytes.
    for (xtlsrole role : {XTLS_SERVER, XTLS_CLIENT}) {
        ASSERT_TRUE(tuzTls13CertificateVerifyContentEncode(role, view(hash), content.data(), content.size()));
        // Both signatures cover the same content and differ in the key alone, so the refusal of
        // the second can only come from the leaf's public key.
        Bytes own = sign("leaf", "sha256", false, content), other = sign("other", "sha256", false, content);
        EXPECT_TRUE(tuzTls13CertificateVerifySignature(role, 0x0403, view(hash), view(own), &leaf.key));
        EXPECT_FALSE(tuzTls13CertificateVerifySignature(role, 0x0403, view(hash), view(other), &leaf.key));
        expectSignatureRefused("verify-tls13-certificate-signature", "TLS 1.3 CertificateVerify signature is invalid");
    }

    Bytes clientRandom(32, 1), serverRandom(32, 2), parameters = u8(3) + u16(0x001D) + vec8(fill(32, 9));
    // Puts the signed bytes together by hand, 32 + 32 + 36 = 100 of them, so the order the library
    // uses is checked against a separate construction.
    Bytes signed12 = clientRandom + serverRandom + parameters;
    Bytes own = sign("leaf", "sha256", false, signed12), other = sign("other", "sha256", false, signed12);
    EXPECT_TRUE(tuzTls12ServerKeyExchangeVerify(0x0403, view(clientRandom), view(serverRandom), view(parameters),
                                                view(own), &leaf.key));
    EXPECT_FALSE(tuzTls12ServerKeyExchangeVerify(0x0403, view(clientRandom), view(serverRandom), view(parameters),
                                                 view(other), &leaf.key));
    expectSignatureRefused("verify-tls12-server-key-exchange", "TLS 1.2 ServerKeyExchange signature is invalid");
}

} // namespace
