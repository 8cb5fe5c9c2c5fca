// The client side of the HTTP client benchmarks: a one-worker engine and a
// client on it (the defaults, adjusted by the caller), torn down in order:
// the client closed, every engine object gone, then the engine.
#ifndef RIMO_BENCH_ONE_WORKER_CLIENT_H
#define RIMO_BENCH_ONE_WORKER_CLIENT_H

#include <tuz/future.h>
#include <tuz/http_client.h>

#include <thread>

namespace rimo_bench {

struct OneWorkerClient {
    xnetengine *engine = nullptr;
    rimoclient *client = nullptr;

    template <class Adjust>
    explicit OneWorkerClient(Adjust adjust)
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        engine = tuzNetEngineCreate(&ec);
        if (!engine || !tuzNetEngineStart(engine))
            return;
        rimoclientconfig c;
        tuzHttpClientConfigInit(&c);
        adjust(c);
        client = tuzHttpClientCreate(engine, &c);
    }
    ~OneWorkerClient()
    {
        if (client) {
            xfuture *closed = tuzHttpClientWaitAsync(client);
            tuzHttpClientDestroy(client);
            tuzFutureWait(closed);
            tuzFutureDestroy(closed);
        }
        if (engine) {
            xnetenginestats s;
            while (tuzNetEngineStats(engine, &s) && s.LiveObjects != 0)
                std::this_thread::yield();
            tuzNetEngineDestroy(engine);
        }
    }
    OneWorkerClient(const OneWorkerClient &) = delete;
    OneWorkerClient &operator=(const OneWorkerClient &) = delete;
};

}  // namespace rimo_bench

#endif
