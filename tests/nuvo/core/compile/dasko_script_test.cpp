// Reliable UDP from a hosted script of the built nuvo: <dasko/dasko.h> is
// served with every module switch on, and ServiceInit binds a listening
// endpoint on a loopback port through the server's engine. The script's
// HTTP answers report the endpoint from its worker, a peer of the test's own
// completes a handshake with it, and a request closes it.
#include "nuvo/core/host_process.h"

#include <dasko/endpoint.h>
#include <tuz/net.h>
#include <tuz/random.h>

#include <condition_variable>
#include <mutex>

using namespace hosttest;

namespace {

const char *const kScript = R"(#include <nuvobase.h>
#include <dasko/dasko.h>
#include <tuz/http1.h>
#include <tuz/random.h>
#include <tuz/sync.h>
#include <stdio.h>
#include <string.h>
#if !defined(NUVO_USE_DASKO) || !defined(DASKO_MODULE_ALL) || !defined(DASKO_FEATURE_RUDP_STUN) || \
    !defined(DASKO_FEATURE_RUDP_TIMING) || !defined(DASKO_FEATURE_RUDP_ENDPOINT) || DASKO_FEATURE_RUDP_WIRE != 1
#error the reliable UDP macros are not defined
#endif
static daskoendpoint *endpoint;
static daskoresult bound = DASKO_ARGUMENT;
static uint16_t port;
static uint32_t confirmed;
static xevent opened;
static uint8_t key[32];
static void onOpen(daskoendpoint *e, void *context)
{
    daskoendpointinfo info;
    (void)context;
    if (tuzRudpEndpointInfo(e, &info) == DASKO_OK)
        port = info.Local.Port;
    tuzEventSet(&opened);
}
static void onConfirmed(daskoendpoint *e, daskopeer *peer, void *context)
{
    (void)e;
    (void)peer;
    (void)context;
    confirmed++;
    printf("DASKO confirmed\n");
    fflush(stdout);
}
static void onClose(daskoendpoint *e, daskoresult reason, const xerror *error, void *context)
{
    (void)error;
    (void)context;
    printf("DASKO closed %d state %d\n", (int)reason, (int)tuzRudpEndpointState(e));
    fflush(stdout);
    tuzRudpEndpointDestroy(e);
    endpoint = NULL;
}
static bool trust(const uint8_t *peerPublic, void *context)
{
    (void)peerPublic;
    (void)context;
    return true;
}
static void bindOnWorker(xnetworker *worker, ptr data)
{
    static const daskoendpointevents events = {
        .Open = onOpen,
        .Confirmed = onConfirmed,
        .PeerClose = NULL,
        .Close = onClose,
        .Changed = NULL,
        .StreamChanged = NULL,
    };
    daskoendpointconfig config;
    xnetaddr local;
    (void)data;
    tuzRudpEndpointConfigInit(&config);
    config.StaticPrivate = key;
    config.Listen = true;
    config.Trust = trust;
    tuzNetAddrLoopback(&local, 4, UDP_PORT);
    bound = tuzRudpEndpointBind(worker, &local, &config, &events, NULL, &endpoint);
    if (bound != DASKO_OK)
        tuzEventSet(&opened);
}
static void hex(char *out, const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++)
        snprintf(out + 2 * i, 3, "%02x", data[i]);
}
void ServiceInit(NUVO_HostInfo *host)
{
    tuzEventInit(&opened, true, false);
    tuzSecureRandom(key, sizeof key);
    if (!tuzNetEnginePost(host->Server->Engine, 0, bindOnWorker, NULL))
        printf("DASKO post failed\n");
    else if (tuzEventWaitFor(&opened, 30000) != XWAIT_OK)
        printf("DASKO no open\n");
    printf("DASKO bound %d port %u\n", (int)bound, (unsigned)port);
    fflush(stdout);
}
NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    char body[256], head[96], pub[65], scope[33];
    daskoendpointinfo info;
    int n = 0;
    if (req->head->Target.Size == 6 && memcmp(req->head->Target.Data, "/close", 6) == 0)
        n = snprintf(body, sizeof body, "close %d", endpoint ? (int)tuzRudpEndpointClose(endpoint) : -1);
    else if (!endpoint || tuzRudpEndpointInfo(endpoint, &info) != DASKO_OK)
        n = snprintf(body, sizeof body, "none");
    else {
        hex(pub, info.Public, sizeof info.Public);
        hex(scope, info.Scope, sizeof info.Scope);
        n = snprintf(body, sizeof body, "state %d port %u confirmed %u public %s scope %s",
                     (int)tuzRudpEndpointState(endpoint), (unsigned)info.Local.Port, confirmed, pub, scope);
    }
    int h = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", n);
    tuzNetStreamSend(req->tcp, head, h);
    tuzNetStreamSend(req->tcp, body, n);
    return NUVO_OK;
}
)";

std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The word after name in text.
std::string field(const std::string &text, const std::string &name)
{
    size_t at = text.find(name + " ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 1;
    return text.substr(at, text.find(' ', at) - at);
}

// An initiator endpoint on an engine of the test's own, connecting to the
// script's endpoint until the handshake is confirmed or refused.
class Initiator {
public:
    bool confirm(uint16_t port, const std::vector<uint8_t> &peerPublic, const std::vector<uint8_t> &scope)
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        Engine = tuzNetEngineCreate(&ec);
        if (!Engine || !tuzNetEngineStart(Engine) || peerPublic.size() != 32 || scope.size() != 16)
            return false;
        Port = port;
        PeerPublic = peerPublic;
        Scope = scope;
        tuzSecureRandom(Key, sizeof Key);
        if (!tuzNetEnginePost(Engine, 0, start, this))
            return false;
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, std::chrono::seconds(30), [&] { return Confirmed || Failed; }) && Confirmed;
    }
    ~Initiator()
    {
        if (!Engine)
            return;
        if (Endpoint) {
            tuzRudpEndpointClose(Endpoint);
            std::unique_lock<std::mutex> lock(M);
            Cv.wait_for(lock, std::chrono::seconds(30), [&] { return Closed; });
        }
        tuzNetEngineStop(Engine);
        if (Peer)
            tuzRudpPeerDestroy(Peer);
        if (Endpoint)
            tuzRudpEndpointDestroy(Endpoint);
        tuzNetEngineDestroy(Engine);
    }

private:
    static void start(xnetworker *worker, ptr data)
    {
        auto *self = static_cast<Initiator *>(data);
        static const daskoendpointevents events = {
            .Open = [](daskoendpoint *e, void *c) { static_cast<Initiator *>(c)->connect(e); },
            .Confirmed = [](daskoendpoint *, daskopeer *, void *c) {
                static_cast<Initiator *>(c)->set(&Initiator::Confirmed);
            },
            .PeerClose = [](daskoendpoint *, daskopeer *, daskoresult, void *c) {
                static_cast<Initiator *>(c)->set(&Initiator::Failed);
            },
            .Close = [](daskoendpoint *, daskoresult, const xerror *, void *c) {
                static_cast<Initiator *>(c)->set(&Initiator::Closed);
            },
            .Changed = nullptr,
            .StreamChanged = nullptr,
        };
        daskoendpointconfig config;
        tuzRudpEndpointConfigInit(&config);
        config.StaticPrivate = self->Key;
        xnetaddr local;
        tuzNetAddrLoopback(&local, 4, 0);
        if (tuzRudpEndpointBind(worker, &local, &config, &events, self, &self->Endpoint) != DASKO_OK)
            self->set(&Initiator::Failed);
    }
    // Connecting waits for Open.
    void connect(daskoendpoint *e)
    {
        xnetaddr remote;
        tuzNetAddrLoopback(&remote, 4, Port);
        daskoconnectconfig config{};
        config.PeerPublic = PeerPublic.data();
        config.Scope = Scope.data();
        if (tuzRudpEndpointConnect(e, &remote, &config, &Peer) != DASKO_OK)
            set(&Initiator::Failed);
    }
    void set(bool Initiator::*flag)
    {
        std::lock_guard<std::mutex> lock(M);
        this->*flag = true;
        Cv.notify_all();
    }

    xnetengine *Engine = nullptr;
    daskoendpoint *Endpoint = nullptr;
    daskopeer *Peer = nullptr;
    uint8_t Key[32];
    uint16_t Port = 0;
    std::vector<uint8_t> PeerPublic, Scope;
    std::mutex M;
    std::condition_variable Cv;
    bool Confirmed = false, Failed = false, Closed = false;
};

TEST(DaskoScript, BindsAnEndpointFromServiceInitAndServesAHandshake)
{
    TempDir dir;
    uint16_t web = freePort(), udp = freePort(SOCK_DGRAM);
    std::string script = kScript;
    script.replace(script.find("UDP_PORT"), 8, std::to_string(udp));
    writeFile(dir / "main.c", script);
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1}, "services": [
 {"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" + std::to_string(web) +
                                     R"(, "devfile": "main.c"}]})");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    KillAfter bound(p.pid(), 120);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_NE(p.output().find("DASKO bound 0 port " + std::to_string(udp) + "\n"), std::string::npos) << p.output();
    EXPECT_NE(listening(udp, "-lun"), "");

    const std::string url = "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(web);
    std::string info = capture(url + "/state");
    EXPECT_EQ(field(info, "state"), std::to_string(DASKO_ENDPOINT_OPEN)) << info;
    EXPECT_EQ(field(info, "port"), std::to_string(udp)) << info;
    {
        Initiator peer;
        ASSERT_TRUE(peer.confirm(udp, unhex(field(info, "public")), unhex(field(info, "scope"))));
        EXPECT_TRUE(p.waitFor("DASKO confirmed")) << p.output();
    }
    info = capture(url + "/state");
    EXPECT_EQ(field(info, "confirmed"), "1") << info;

    EXPECT_EQ(capture(url + "/close"), "close 0");
    EXPECT_TRUE(p.waitFor("DASKO closed")) << p.output();
    EXPECT_EQ(capture(url + "/state"), "none");
    EXPECT_EQ(listening(udp, "-lun"), "");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("DASKO closed " + std::to_string(DASKO_CANCELLED) + " state " +
                         std::to_string(DASKO_ENDPOINT_CLOSED) + "\n"), std::string::npos) << r.Out;
}

}  // namespace
