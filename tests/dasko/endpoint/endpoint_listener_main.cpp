// A listening endpoint in its own process for the two-process tests and the
// benchmark: it prints "ready PORT PUBLIC SCOPE", hashes everything that
// arrives on stream 1 of one peer, answers with the 32-byte SHA-256 and FIN,
// prints "received BYTES DIGEST" and exits once the answer is acknowledged.
//
//     dasko_endpoint_listener 4|6
#include <dasko/endpoint.h>
#include <tuz/crypto.h>
#include <tuz/random.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Listener {
    daskoendpoint *Endpoint = nullptr;
    xsha256 Hash;
    uint64_t Bytes = 0;
    bool Answered = false;
    std::mutex M;
    std::condition_variable Cv;
    bool Bound = false;
    bool Done = false;
    daskoresult BindResult = DASKO_ARGUMENT;
    uint16_t Family = 4;

    void signal(bool Listener::*flag)
    {
        std::lock_guard<std::mutex> lock(M);
        this->*flag = true;
        Cv.notify_all();
    }
};

std::string hexOf(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

void changed(daskoendpoint *, daskopeer *p, uint32_t bits, void *context)
{
    auto *l = static_cast<Listener *>(context);
    uint8_t buf[65536];
    size_t n = 0;
    for (;;) {
        daskoresult r = tuzRudpPeerRead(p, buf, sizeof buf, &n);
        if (r == DASKO_OK) {
            tuzSha256Update(&l->Hash, buf, n);
            l->Bytes += n;
            continue;
        }
        if (r == DASKO_DONE && !l->Answered) {
            uint8_t digest[32];
            tuzSha256Final(&l->Hash, digest);
            size_t w = 0;
            if (tuzRudpPeerWrite(p, digest, sizeof digest, &w) != DASKO_OK || w != sizeof digest ||
                tuzRudpPeerFinish(p) != DASKO_OK) {
                fprintf(stderr, "answer refused\n");
                exit(3);
            }
            l->Answered = true;
            printf("received %llu %s\n", (unsigned long long)l->Bytes, hexOf(digest, 32).c_str());
            fflush(stdout);
        }
        break;
    }
    if (l->Answered && (bits & DASKO_PEER_WRITE_DONE))
        tuzRudpEndpointClose(l->Endpoint);
}

void peerClosed(daskoendpoint *e, daskopeer *, daskoresult, void *context)
{
    // The client went away: nothing more to serve.
    if (static_cast<Listener *>(context)->Answered)
        tuzRudpEndpointClose(e);
}

void opened(daskoendpoint *e, void *)
{
    daskoendpointinfo info;
    if (tuzRudpEndpointInfo(e, &info) != DASKO_OK)
        exit(2);
    printf("ready %u %s %s\n", info.Local.Port, hexOf(info.Public, 32).c_str(), hexOf(info.Scope, 16).c_str());
    fflush(stdout);
}

void closed(daskoendpoint *, daskoresult, const xerror *, void *context)
{
    static_cast<Listener *>(context)->signal(&Listener::Done);
}

} // namespace

int main(int argc, char **argv)
{
    uint16_t family = argc > 1 && strcmp(argv[1], "6") == 0 ? 6 : 4;
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&ec);
    if (!engine || !tuzNetEngineStart(engine))
        return 2;
    static uint8_t privateKey[32];
    tuzSecureRandom(privateKey, sizeof privateKey);
    privateKey[0] |= 1;
    Listener listener;
    tuzSha256Init(&listener.Hash);
    listener.Family = family;
    auto task = [](xnetworker *worker, ptr data) {
        auto *l = static_cast<Listener *>(data);
        daskoendpointconfig c;
        tuzRudpEndpointConfigInit(&c);
        c.StaticPrivate = privateKey;
        c.Listen = true;
        c.Trust = [](const uint8_t *, void *) { return true; };
        static const daskoendpointevents events = {
            .Open = opened,
            .Confirmed = nullptr,
            .PeerClose = peerClosed,
            .Close = closed,
            .Changed = changed,
            .StreamChanged = nullptr,
        };
        xnetaddr local;
        tuzNetAddrLoopback(&local, l->Family, 0);
        l->BindResult = tuzRudpEndpointBind(worker, &local, &c, &events, l, &l->Endpoint);
        l->signal(&Listener::Bound);
    };
    if (!tuzNetEnginePost(engine, 0, task, &listener))
        return 2;
    int status;
    {
        std::unique_lock<std::mutex> lock(listener.M);
        listener.Cv.wait(lock, [&] { return listener.Bound; });
        if (listener.BindResult != DASKO_OK)
            return 2;
        // The client drives everything; give up after ten minutes.
        status = listener.Cv.wait_for(lock, std::chrono::minutes(10), [&] { return listener.Done; }) ? 0 : 4;
    }
    tuzNetEngineStop(engine);
    tuzRudpEndpointDestroy(listener.Endpoint);
    tuzNetEngineDestroy(engine);
    return status;
}
