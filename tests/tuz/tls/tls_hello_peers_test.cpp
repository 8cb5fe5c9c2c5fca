// Hellos against real peers. ClientHellos from openssl s_client (TLS 1.3 and
// 1.2, server name, ALPN, groups, a resumed session), python3's ssl module and
// gnutls-cli, captured live by hello_peers.py and from the committed
// captures in data/, parse and re-encode to the same bytes. Hellos built with
// the writer and the encoder go to openssl s_server, whose ServerHello,
// HelloRetryRequest or alert must parse.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/peer_script.h"

namespace {

using namespace hello_fixtures;

// The capture and serve commands both get this path as their first argument, so live captures and
// server runs share one directory.
const std::string kDir = std::string(NUVO_BINARY_DIR) + "/tls_hello_peers";

std::string run(const std::string &args) { return runPeerScript("hello_peers.py", args); }

// What a client's command line makes it offer, as checkClientHello must find it. An empty name or
// list, or a false flag, skips that check; it doesn't assert that the extension is absent. The
// defaults let a row leave out its trailing fields.
struct Offered {
    std::string serverName;            // empty: no server_name
    std::vector<std::string> protocols; // empty: no ALPN
    bool psk = false;
    bool tls13 = true;
};

std::vector<std::string> protocolsOf(xbytesview data)
{
    // The names are copied into strings because the cursor yields views. The loop stops on the end
    // of the list and on an error alike, so a broken list shows up as missing names when the
    // caller compares the result.
    std::vector<std::string> names;
    xtlsprotocolcursor c;
    EXPECT_TRUE(tuzTlsProtocols(data, &c));
    xstrview n;
    while (tuzTlsProtocolsRead(&c, &n) == XTLS_ITEM_VALUE)
        names.emplace_back(n.Data, n.Size);
    return names;
}

// Parses a captured body, re-encodes it and checks what the client offered.
void checkClientHello(const Bytes &body, const Offered &want, const std::string &what)
{
    // Names the client in the failures below. The ASSERT macros leave just this function, so the
    // loop in the calling test still goes on to the next client.
    SCOPED_TRACE(what);
    // The shortest ClientHello has 41 bytes: version 2, random 32, session id length 1, one suite
    // with its length 4, one compression method with its count 2. A capture that yielded nothing
    // stops here, not in the parser.
    ASSERT_GT(body.size(), 40u);
    xtlsclienthello h{};
    ASSERT_TRUE(tuzTlsClientHelloParse(view(body), &h)) << tuzErrorMessage(tuzGetError()) << " "
                                                         << tuzErrorData(tuzGetError());
    ASSERT_EQ(tuzTlsClientHelloSize(&h), body.size());
    Bytes out(body.size());
    ASSERT_TRUE(tuzTlsClientHelloEncode(&h, out.data(), out.size()));
    // Equality with the captured bytes is stronger than a second parse would be: a field reordered
    // or dropped by both the parser and the encoder would still show up here.
    EXPECT_EQ(out, body);

    xtlsextension e;
    if (!want.serverName.empty()) {
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_SERVER_NAME, &e), XTLS_ITEM_VALUE);
        xtlsservernamecursor c;
        ASSERT_TRUE(tuzTlsServerNames(e.Data, &c));
        xtlsservername n;
        ASSERT_EQ(tuzTlsServerNamesRead(&c, &n), XTLS_ITEM_VALUE);
        EXPECT_EQ(std::string(n.Name.Data, n.Name.Size), want.serverName);
    }
    if (!want.protocols.empty()) {
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_ALPN, &e), XTLS_ITEM_VALUE);
        EXPECT_EQ(protocolsOf(e.Data), want.protocols);
    }
    if (want.tls13) {
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_SUPPORTED_VERSIONS, &e), XTLS_ITEM_VALUE);
        xtlsids versions;
        // The list must parse, but its contents aren't compared. Likewise just the first key share
        // is read below and its group is left open, since that choice belongs to the peer.
        ASSERT_TRUE(tuzTlsClientVersions(e.Data, &versions));
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
        xtlskeysharecursor shares;
        ASSERT_TRUE(tuzTlsClientKeyShares(e.Data, &shares));
        xtlskeyshare s;
        ASSERT_EQ(tuzTlsKeySharesRead(&shares, &s), XTLS_ITEM_VALUE);
        EXPECT_GT(s.Key.Size, 0u);
    }
    if (want.psk) {
        // pre_shared_key is the last extension and holds one identity.
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_PRE_SHARED_KEY, &e), XTLS_ITEM_VALUE);
        // The views point into the same body, so equal end addresses mean that nothing follows
        // this extension. TLS 1.3 needs that, because the binders at its end are computed over the
        // hello that comes before them.
        EXPECT_EQ(e.Data.Data + e.Data.Size, h.Extensions.Data + h.Extensions.Size);
        xtlspskcursor c;
        ASSERT_TRUE(tuzTlsClientPsks(e.Data, &c));
        xtlspsk p;
        ASSERT_EQ(tuzTlsPsksRead(&c, &p), XTLS_ITEM_VALUE);
        // A binder is an HMAC as long as the hash of its suite, and 32 bytes, the SHA-256 length,
        // is the least that TLS 1.3 permits.
        EXPECT_GE(p.Binder.Size, 32u);
        EXPECT_EQ(tuzTlsPsksRead(&c, &p), XTLS_ITEM_DONE);
        // A client that sends pre_shared_key must also send its key exchange modes, so a missing
        // extension here is a failure and not a variant.
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES, &e), XTLS_ITEM_VALUE);
        xbytesview modes;
        EXPECT_TRUE(tuzTlsPskModes(e.Data, &modes));
    }
}

// One peer in two forms: fixture names the committed .hex file and args is the command line for a
// live capture. Both are checked against the same offered values, so a change to args that alters
// the hello needs a new fixture too.
struct Client {
    const char *fixture;
    std::string args;
    Offered offered;
};

const std::vector<Client> &clients()
{
    // In the openssl_12 row the trailing {}, false, false mean no ALPN check, no PSK and no TLS
    // 1.3 checks. The openssl_psk row sets psk and keeps the tls13 default, so it goes through
    // both blocks.
    static const std::vector<Client> list = {
        {"openssl_13", "openssl -tls1_3 -servername openssl.example -alpn h2,http/1.1 -groups X25519:P-256",
         {"openssl.example", {"h2", "http/1.1"}}},
        {"openssl_12", "openssl -tls1_2 -servername openssl.example", {"openssl.example", {}, false, false}},
        {"openssl_psk", "openssl -tls1_3 -sess_in SESSION", {"", {}, true}},
        {"python", "python", {"python.example", {"h2", "http/1.1"}}},
        {"gnutls", "gnutls --alpn h2", {"", {"h2"}}},
    };
    return list;
}

TEST(TlsHelloPeers, CommittedCapturesParseAndReencode)
{
    for (const Client &c : clients()) {
        std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/data/" + c.fixture + ".hex");
        std::stringstream text;
        // A file that can't be opened leaves text empty and throws nothing, so the size check in
        // checkClientHello is what has to reveal it.
        text << in.rdbuf();
        checkClientHello(hex(text.str()), c.offered, std::string("fixture ") + c.fixture);
    }
}

TEST(TlsHelloPeers, LiveClientHellosParseAndReencode)
{
    for (const Client &c : clients())
        checkClientHello(hex(run("capture '" + kDir + "' " + c.args)), c.offered, "live " + c.args);
}

// A handshake message in one record, both framed by the record codecs.
Bytes framed(uint8_t type, const Bytes &body)
{
    // The 9 bytes are the 5-byte record header and the 4-byte handshake header. A 200-byte body
    // gives 209 bytes: the body at offset 9, the handshake message at 5 with 204 bytes, and the
    // record at 0.
    Bytes out(9 + body.size());
    std::memcpy(out.data() + 9, body.data(), body.size());
    // Both encoders move their payload first, so framing in place works.
    EXPECT_TRUE(tuzTlsHandshakeEncode(type, {out.data() + 9, body.size()}, out.data() + 5, out.size() - 5));
    // The payload is the body plus its 4-byte handshake header, so this call has to come after the
    // handshake encoder. TLS 1.3 allows 0x0301 as the record version of a first ClientHello, for
    // old peers.
    EXPECT_TRUE(tuzTlsRecordEncode(XTLS_RECORD_HANDSHAKE, 0x0301, {out.data() + 5, body.size() + 4}, out.data(),
                                   out.size()));
    return out;
}

// A ClientHello built with the writer and the encoder, in its record.
Bytes builtHello(bool tls13, const std::vector<uint16_t> &suites, uint16_t shareGroup = 0x1d)
{
    uint8_t buffer[512];
    xtlswriter w;
    EXPECT_TRUE(tuzTlsWriterInit(&w, buffer, sizeof buffer));
    EXPECT_TRUE(tuzTlsWriterHostName(&w, TUZ_STR_LITERAL("localhost")));
    // Both groups are offered but a share is sent for one of them. That gap is what lets a server
    // that insists on 0x17 answer with a HelloRetryRequest.
    uint16_t groups[] = {0x1d, 0x17};
    uint16_t schemes[] = {0x0403, 0x0804, 0x0807};
    uint8_t formats[] = {1, 0};
    // Without supported_versions the hello offers TLS 1.2 at most, as its legacy version 0x0303
    // says. The key share further down depends on the same flag.
    if (tls13) {
        xtlsversion versions[] = {0x0304};
        EXPECT_TRUE(tuzTlsWriterClientVersions(&w, versions, 1));
    }
    EXPECT_TRUE(tuzTlsWriterIds(&w, XTLS_EXTENSION_SUPPORTED_GROUPS, groups, 2));
    EXPECT_TRUE(tuzTlsWriterIds(&w, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, schemes, 3));
    EXPECT_TRUE(tuzTlsWriterExtension(&w, XTLS_EXTENSION_EC_POINT_FORMATS, {formats, 2}));
    EXPECT_TRUE(tuzTlsWriterExtension(&w, XTLS_EXTENSION_RENEGOTIATION_INFO, view(u8(0))));
    xstrview protocols[] = {TUZ_STR_LITERAL("http/1.1")};
    EXPECT_TRUE(tuzTlsWriterProtocols(&w, protocols, 1));
    // Any 32 bytes are an X25519 public key.
    Bytes key(32, 0x5A);
    xtlskeyshare share{shareGroup, view(key)};
    if (tls13) {
        EXPECT_TRUE(tuzTlsWriterClientKeyShares(&w, &share, 1));
    }
    // The suites go out in wire order, high byte first: {0x1301, 0x1302} becomes 13 01 13 02.
    Bytes suiteBytes;
    for (uint16_t s : suites)
        suiteBytes = suiteBytes + u16(s);
    // The session id is filled so that the test can see the server echo 32 bytes; an empty one
    // would be echoed as empty.
    Bytes random(32, 0x42), sid(32, 0x24);
    uint8_t nullCompression = 0;
    // The hello holds views of the local arrays and of the writer's data, so it must be encoded
    // into body before this function returns.
    xtlsclienthello h{0x0303, view(random), view(sid), {view(suiteBytes)}, {&nullCompression, 1}, tuzTlsWriterData(&w)};
    size_t size = tuzTlsClientHelloSize(&h);
    EXPECT_GT(size, 0u) << tuzErrorMessage(tuzGetError());
    Bytes body(size);
    EXPECT_TRUE(tuzTlsClientHelloEncode(&h, body.data(), body.size()));
    return framed(XTLS_HANDSHAKE_CLIENT_HELLO, body);
}

// The server's records, read with the record parser.
struct Answer {
    // The parsed records hold views into these bytes, so the two members must be kept and replaced
    // together.
    Bytes bytes;
    std::vector<xtlsrecord> records;
};

Answer serve(const Bytes &hello, const std::string &serverArgs)
{
    Answer a;
    a.bytes = hex(run("serve '" + kDir + "' " + toHex(hello.data(), hello.size()) + " " + serverArgs));
    xbytesview rest = view(a.bytes);
    xtlsrecord r;
    // Parsing stops at the end of the bytes or at the first record that is cut off or malformed.
    // In the second case rest isn't empty, and the check after the loop reports it.
    while (rest.Size && tuzTlsRecordParse(rest, &r, nullptr) == XTLS_OK) {
        a.records.push_back(r);
        rest = {rest.Data + r.EncodedSize, rest.Size - r.EncodedSize};
    }
    EXPECT_EQ(rest.Size, 0u) << tuzErrorMessage(tuzGetError());
    return a;
}

// The ServerHello body of an answer (s_server sends it in its first record).
Bytes serverHelloBody(const Answer &a)
{
    EXPECT_FALSE(a.records.empty());
    // ASSERT macros can't be used in a function that returns a value, so the empty case is
    // reported above and left by hand before records[0] is touched.
    if (a.records.empty())
        return {};
    EXPECT_EQ(a.records[0].Type, XTLS_RECORD_HANDSHAKE);
    xtlshandshake m;
    EXPECT_EQ(tuzTlsHandshakeParse(a.records[0].Payload, &m, nullptr), XTLS_OK);
    EXPECT_EQ(m.Type, XTLS_HANDSHAKE_SERVER_HELLO);
    // A copy, so that the body outlives the answer it came from.
    return bytesOf(m.Body);
}

TEST(TlsHelloPeers, OpensslServerAnswersBuiltHellos)
{
    // TLS 1.3 with an X25519 share: a ServerHello choosing it.
    Answer a = serve(builtHello(true, {0x1301, 0x1302}), "-tls1_3");
    // The parsed sh points into body, so body has to stay a named variable for as long as sh is
    // read.
    Bytes body = serverHelloBody(a);
    xtlsserverhello sh{};
    ASSERT_TRUE(tuzTlsServerHelloParse(view(body), &sh)) << tuzErrorMessage(tuzGetError());
    EXPECT_FALSE(sh.Retry);
    EXPECT_EQ(sh.SessionId.Size, 32u); // the legacy id is echoed
    xtlsextension e;
    ASSERT_EQ(tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
    xtlskeyshare share;
    ASSERT_TRUE(tuzTlsServerKeyShare(e.Data, &share));
    EXPECT_EQ(share.Group, 0x1d);
    EXPECT_EQ(share.Key.Size, 32u);
    ASSERT_EQ(tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_SUPPORTED_VERSIONS, &e), XTLS_ITEM_VALUE);
    xtlsversion v;
    ASSERT_TRUE(tuzTlsServerVersion(e.Data, &v));
    EXPECT_EQ(v, 0x0304u);
    Bytes again(body.size());
    ASSERT_TRUE(tuzTlsServerHelloEncode(&sh, again.data(), again.size()));
    EXPECT_EQ(again, body);

    // The server wants P-256 only: a HelloRetryRequest naming it.
    a = serve(builtHello(true, {0x1301}), "-tls1_3 -groups P-256");
    // Assigning body leaves the views in sh stale until the next line parses it again. Nothing may
    // read sh between the two.
    body = serverHelloBody(a);
    ASSERT_TRUE(tuzTlsServerHelloParse(view(body), &sh)) << tuzErrorMessage(tuzGetError());
    EXPECT_TRUE(sh.Retry);
    ASSERT_EQ(tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
    uint16_t group = 0;
    // In a retry the key_share holds just the two-byte group, with no key, so it needs this parser
    // and not tuzTlsServerKeyShare.
    ASSERT_TRUE(tuzTlsRetryGroup(e.Data, &group));
    EXPECT_EQ(group, 0x17);

    // TLS 1.2 only: an ECDHE-ECDSA suite for the P-256 certificate.
    a = serve(builtHello(false, {0xC02B, 0xC02F}), "-tls1_2");
    body = serverHelloBody(a);
    ASSERT_TRUE(tuzTlsServerHelloParse(view(body), &sh)) << tuzErrorMessage(tuzGetError());
    EXPECT_FALSE(sh.Retry);
    EXPECT_EQ(sh.CipherSuite, 0xC02B);
    EXPECT_EQ(tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_RENEGOTIATION_INFO, &e), XTLS_ITEM_VALUE);

    // No suite in common: a fatal handshake_failure alert.
    a = serve(builtHello(true, {0x1303}), "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256");
    // The hello offers 0x1303 alone while the server is held to one other suite. The check for an
    // empty list guards records[0] on the next line.
    ASSERT_FALSE(a.records.empty());
    ASSERT_EQ(a.records[0].Type, XTLS_RECORD_ALERT);
    xtlsalertlevel level;
    uint8_t alert = 0;
    ASSERT_TRUE(tuzTlsAlertParse(a.records[0].Payload, &level, &alert));
    EXPECT_EQ(level, XTLS_ALERT_FATAL);
    EXPECT_EQ(alert, XTLS_ALERT_HANDSHAKE_FAILURE);
}

} // namespace
