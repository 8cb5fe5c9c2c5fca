// The upgrade decisions of a ws server object in process: the status each
// refused request gets (the host check, the loopback Host and Origin rules,
// a required subprotocol, a host whose current script has no message entry
// point, which a reload plan never lets through), and the Origin rule alone.
#include "core/http/http_server.h"
#include "core/serve/script.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void wsText(NUVO_HostInfo *, xwsstream *, xstrview) {}

struct Request {
    std::string text;
    rimofield fields[NUVO_WS_FIELD_SLOTS];
    rimo1head head;
    explicit Request(const std::string &host, const std::string &extra = "")
        : text("GET /chat HTTP/1.1\r\n" + (host.empty() ? std::string() : "Host: " + host + "\r\n") +
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n" +
               extra + "\r\n")
    {
        tuzHttp1HeadInit(&head, fields, NUVO_WS_FIELD_SLOTS);
        EXPECT_EQ(tuzHttp1RequestParse(xbytesview{reinterpret_cast<const uint8_t *>(text.data()), text.size()}, &head,
                                       nullptr, nullptr),
                  RIMO1_READY)
            << text;
    }
};

// A loopback server: the default host's script exports WsText, host "bare"
// (alias bare.test) has a script with no message entry point, host "gone"
// (gone.test) none at all.
struct Server {
    nuvoscript withText{}, without{};
    NUVO_HostInfo def{}, bare{}, gone{};
    NUVO_HostInfo *hosts[2] = {&bare, &gone};
    NUVO_ServerInfo info{};
    nuvowsserver s{};
    explicit Server(const char *protocols = nullptr)
    {
        // Held by their hosts: the checks' releases never free them.
        withText.Count = without.Count = 1;
        withText.Entries[NUVO_SCRIPT_WS_TEXT] = reinterpret_cast<void *>(wsText);
        def = NUVO_HostInfo{};
        def.Enabled = true;
        def.Name = const_cast<char *>("default");
        def.Runtime = &withText;
        bare.Enabled = gone.Enabled = true;
        bare.Name = const_cast<char *>("bare");
        bare.Host = const_cast<char *>("bare.test");
        bare.Runtime = &without;
        gone.Name = const_cast<char *>("gone");
        gone.Host = const_cast<char *>("gone.test");
        info.DefaultHost = &def;
        info.Hosts = hosts;
        info.HostCount = 2;
        char error[256] = "";
        EXPECT_TRUE(nuvoVhostTableBuild(&info, &s.Vhosts, error)) << error;
        s.LoopbackOnly = true;
        s.Protocols = const_cast<char *>(protocols);
    }
    ~Server() { nuvoVhostTableFree(&s.Vhosts); }
    uint16_t check(const Request &r, NUVO_HostInfo **host = nullptr)
    {
        NUVO_HostInfo *chosen = nullptr;
        nuvoscript *script = nullptr;
        xwsupgrade upgrade;
        uint16_t status = nuvoWsUpgradeCheck(&s, &r.head, &chosen, &script, &upgrade, nullptr);
        EXPECT_EQ(script != nullptr, status == 0);
        nuvoScriptRelease(script);
        if (host)
            *host = chosen;
        return status;
    }
};

TEST(WsServer, UpgradeStatuses)
{
    struct Case {
        const char *host, *extra;
        uint16_t status;
    } cases[] = {
        {"127.0.0.1:8080", "", 0},
        {"localhost", "Origin: http://localhost:3000\r\n", 0},
        {"bare.test", "", 503},
        {"gone.test", "Origin: https://gone.test\r\n", 503},
        {"", "", 400},
        {"evil.example", "", 421},
        {"127.0.0.1", "Origin: http://evil.example\r\n", 403},
        {"127.0.0.1", "Origin: null\r\n", 403},
        {"127.0.0.1", "Sec-WebSocket-Version: 8\r\n", 400},
    };
    Server server;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.host) + " " + k.extra);
        EXPECT_EQ(server.check(Request(k.host, k.extra)), k.status);
    }
    NUVO_HostInfo *host = nullptr;
    EXPECT_EQ(server.check(Request("127.0.0.1"), &host), 0);
    EXPECT_EQ(host, &server.def);
    // Without a default host a name no alias matches has no host.
    server.def.Enabled = false;
    nuvoVhostTableFree(&server.s.Vhosts);
    char error[256] = "";
    ASSERT_TRUE(nuvoVhostTableBuild(&server.info, &server.s.Vhosts, error)) << error;
    EXPECT_EQ(server.check(Request("localhost")), 404);
    // The checks off, any name and origin pass.
    Server open;
    open.s.LoopbackOnly = false;
    EXPECT_EQ(open.check(Request("evil.example", "Origin: null\r\n")), 0);
}

TEST(WsServer, RequiredSubprotocol)
{
    Server server("chat.v2, chat.v1");
    EXPECT_EQ(server.check(Request("localhost")), 400);
    EXPECT_EQ(server.check(Request("localhost", "Sec-WebSocket-Protocol: other\r\n")), 400);
    EXPECT_EQ(server.check(Request("localhost", "Sec-WebSocket-Protocol: other, chat.v1\r\n")), 0);
}

TEST(WsServer, LoopbackOrigins)
{
    NUVO_HostInfo def{};
    def.Enabled = true;
    def.Name = const_cast<char *>("default");
    def.Host = const_cast<char *>("app.test");
    NUVO_ServerInfo info{};
    info.DefaultHost = &def;
    nuvovhosttable table;
    char error[256] = "";
    ASSERT_TRUE(nuvoVhostTableBuild(&info, &table, error)) << error;
    struct Case {
        const char *origin;
        bool passes;
    } cases[] = {
        {nullptr, true},
        {"http://localhost", true},
        {"http://api.localhost:8080", true},
        {"https://[::1]:443", true},
        {"http://127.0.0.2", true},
        {"https://APP.test", true},
        {"null", false},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://localhost/path", false},
        {"http://", false},
        {"localhost", false},
        {"http://user@localhost", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.origin ? k.origin : "(none)");
        Request r("localhost", k.origin ? std::string("Origin: ") + k.origin + "\r\n" : "");
        EXPECT_EQ(nuvoVhostLoopbackOrigin(&table, &r.head), k.passes);
    }
    nuvoVhostTableFree(&table);
}

}  // namespace
