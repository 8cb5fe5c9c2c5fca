// ALPN choice against real peers: the protocols offered in ClientHellos of
// openssl s_client and python3's ssl module, captured live, go through the
// server-side selection with several local preference lists, and each
// choice must be the one `openssl s_server -alpn` makes for the same hello
// and the same list (read from its TLS 1.2 ServerHello, where ALPN is in
// the clear). The SNI host name of the same hellos is read as well.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/peer_script.h"

namespace {

using namespace hello_fixtures;

const std::string kDir = std::string(NUVO_BINARY_DIR) + "/tls_alpn_peers";

std::string run(const std::string &args) { return runPeerScript("hello_peers.py", args); }

std::string str(xstrview v) { return std::string(v.Data, v.Size); }

// A ClientHello body in one handshake record.
Bytes framed(const Bytes &body)
{
    Bytes message = u8(XTLS_HANDSHAKE_CLIENT_HELLO) + u24(body.size()) + body;
    return u8(XTLS_RECORD_HANDSHAKE) + u16(0x0301) + vec16(message);
}

// What s_server chose: the name of its ALPN answer, "" when the ServerHello
// carries none, "alert" when it refused the hello.
std::string serverChoice(const Bytes &hello, const std::string &preferred)
{
    Bytes answer = hex(run("serve '" + kDir + "' " + toHex(hello.data(), hello.size()) + " -tls1_2 -alpn " +
                           preferred));
    xtlsrecord record;
    EXPECT_EQ(tuzTlsRecordParse(view(answer), &record, nullptr), XTLS_OK);
    if (record.Type == XTLS_RECORD_ALERT)
        return "alert";
    xtlshandshake message;
    EXPECT_EQ(tuzTlsHandshakeParse(record.Payload, &message, nullptr), XTLS_OK);
    EXPECT_EQ(message.Type, XTLS_HANDSHAKE_SERVER_HELLO);
    xtlsserverhello sh{};
    EXPECT_TRUE(tuzTlsServerHelloParse(message.Body, &sh)) << tuzErrorMessage(tuzGetError());
    xtlsextension e;
    if (tuzTlsExtensionsFind(sh.Extensions, XTLS_EXTENSION_ALPN, &e) != XTLS_ITEM_VALUE)
        return "";
    xstrview name{nullptr, 0};
    EXPECT_TRUE(tuzTlsProtocolSelected(e.Data, &name)) << tuzErrorMessage(tuzGetError());
    return str(name);
}

// A comma-separated list as ALPN extension data.
Bytes alpnOf(const std::string &commaList)
{
    std::vector<std::string> names;
    size_t at = 0;
    for (size_t comma; (comma = commaList.find(',', at)) != std::string::npos; at = comma + 1)
        names.push_back(commaList.substr(at, comma - at));
    names.push_back(commaList.substr(at));
    return alpn(names);
}

TEST(TlsAlpnPeers, ServerOrderChoiceAgreesWithOpenssl)
{
    struct Client {
        std::string capture, host;
    } clients[] = {
        {"openssl -servername alpn.example -alpn h2,http/1.1", "alpn.example"},
        {"openssl -alpn http/1.1,h2,spdy/3.1", ""},
        {"python h2,http/1.1", "python.example"},
        {"python http/1.1,acme-tls/1", "python.example"},
    };
    const char *preferences[] = {"http/1.1,h2", "h2,http/1.1", "h3,acme-tls/1,http/1.1", "h3"};
    for (const Client &c : clients) {
        SCOPED_TRACE(c.capture);
        Bytes body = hex(run("capture '" + kDir + "' " + c.capture));
        xtlsclienthello h{};
        ASSERT_TRUE(tuzTlsClientHelloParse(view(body), &h)) << tuzErrorMessage(tuzGetError());

        xtlsextension sni;
        xstrview host{nullptr, 0};
        if (c.host.empty()) {
            EXPECT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_SERVER_NAME, &sni), XTLS_ITEM_DONE);
        } else {
            ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_SERVER_NAME, &sni), XTLS_ITEM_VALUE);
            ASSERT_EQ(tuzTlsHostName(sni.Data, &host), XTLS_ITEM_VALUE);
            EXPECT_EQ(str(host), c.host);
        }

        xtlsextension offered;
        ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_ALPN, &offered), XTLS_ITEM_VALUE);
        for (const char *preferred : preferences) {
            SCOPED_TRACE(preferred);
            Bytes local = alpnOf(preferred);
            xstrview ours{nullptr, 0};
            xtlsitemresult r = tuzTlsProtocolSelect(offered.Data, view(local), &ours);
            ASSERT_NE(r, XTLS_ITEM_ERROR) << tuzErrorMessage(tuzGetError());
            std::string theirs = serverChoice(framed(body), preferred);
            if (r == XTLS_ITEM_DONE) {
                // s_server answers a failed match with no_application_protocol.
                EXPECT_TRUE(theirs == "alert" || theirs.empty()) << theirs;
            } else {
                EXPECT_EQ(str(ours), theirs);
            }
        }
    }
}

} // namespace
