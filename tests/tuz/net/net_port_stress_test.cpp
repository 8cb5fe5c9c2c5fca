// The completion port's promise under load: threads, each with its own port,
// submit random receives, sends, probes, datagram and file operations on
// many socket pairs, cancel at random, close sockets with operations queued
// and destroy ports with operations in flight, while other threads post user
// events and wakes. Every accepted Id must end in exactly one event, every
// post must be delivered once, and no buffer may be touched after its event
// or after the port's destruction (AddressSanitizer, ThreadSanitizer).
// ctest-label: concurrency
#include <tuz/net.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"

namespace {

constexpr uint64_t kUserBit = 1ull << 63;

struct Buffer {
    std::unique_ptr<uint8_t[]> Data;
    size_t Size;
};

class Round {
public:
    Round(uint32_t seed, bool destroyInFlight) : rng_(seed), destroy_(destroyInFlight) {}

    void run(int steps)
    {
        port_ = tuzNetPortCreate(nullptr);
        ASSERT_NE(port_, nullptr);
        for (int i = 0; i < 12; i++)
            addPair(-1);
        for (auto &d : datagrams_)
            d = std::make_unique<Datagram>();
        std::string path = std::string(testing::TempDir()) + "port_stress_" + std::to_string(getpid()) + "_" +
                           std::to_string(rng_());
        file_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(ftruncate(file_, 1 << 20), 0);
        unlink(path.c_str());

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> posted{0};
        std::thread poster([&] {
            uint64_t id = 0;
            while (!stop.load()) {
                if (tuzNetPortPost(port_, kUserBit | ++id, nullptr))
                    posted++;
                else
                    tuzClearError(); /* AGAIN at PostLimit */
                tuzNetPortWake(port_);
                std::this_thread::yield();
            }
        });

        for (int step = 0; step < steps; step++)
            this->step();
        stop = true;
        poster.join();

        if (destroy_) {
            EXPECT_TRUE(tuzNetPortDestroy(port_));
        } else {
            for (const auto &entry : buffers_)
                tuzNetPortCancel(port_, entry.first);
            while (!buffers_.empty() || users_ < posted.load())
                if (!collect(5000))
                    break;
            EXPECT_TRUE(buffers_.empty()) << buffers_.size() << " operations never ended";
            EXPECT_EQ(users_, posted.load());
            EXPECT_TRUE(tuzNetPortDestroy(port_));
        }
        buffers_.clear(); /* after the port: nothing may still use them */
        for (xnetsocket *s : streams_)
            tuzNetSocketClose(s);
        for (xnetsocket *s : accepted_)
            tuzNetSocketClose(s);
        close(file_);
    }

private:
    void addPair(int at)
    {
        StreamPair pair;
        if (at < 0) {
            streams_.push_back(pair.Client);
            streams_.push_back(pair.Server);
        } else {
            streams_[at] = pair.Client;
            streams_[at + 1] = pair.Server;
        }
        pair.Client = pair.Server = nullptr;
    }

    Buffer *buffer(uint64_t id, size_t size)
    {
        Buffer &b = buffers_[id];
        b.Size = size;
        b.Data.reset(new uint8_t[size ? size : 1]);
        return &b;
    }

    void keep(uint64_t id, bool ok)
    {
        if (!ok) {
            buffers_.erase(id);
            tuzClearError();
        }
    }

    size_t pick(size_t n) { return rng_() % n; }

    void step()
    {
        uint64_t id = ++nextId_;
        xnetsocket *s = streams_[pick(streams_.size())];
        Datagram &d = *datagrams_[pick(std::size(datagrams_))];
        Datagram &e = *datagrams_[pick(std::size(datagrams_))];
        unsigned r = rng_() % 100;
        if (r < 25) {
            Buffer *b = buffer(id, 1 + pick(4096));
            keep(id, tuzNetPortRecv(port_, s, b->Data.get(), b->Size, id, nullptr));
        } else if (r < 45) {
            Buffer *b = buffer(id, pick(16384));
            keep(id, tuzNetPortSend(port_, s, b->Data.get(), b->Size, id, nullptr));
        } else if (r < 50) {
            buffer(id, 0);
            keep(id, tuzNetPortReadProbe(port_, s, id, nullptr));
        } else if (r < 56) {
            Buffer *b = buffer(id, 1 + pick(1500));
            keep(id, tuzNetPortRecvFrom(port_, d.Socket, b->Data.get(), b->Size, id, nullptr));
        } else if (r < 62) {
            Buffer *b = buffer(id, pick(1500));
            keep(id, tuzNetPortSendTo(port_, d.Socket, b->Data.get(), b->Size, &e.Address, id, nullptr));
        } else if (r < 67) {
            Buffer *b = buffer(id, 1 + pick(65536));
            bool write = rng_() & 1;
            int64_t offset = (int64_t)pick(1 << 20);
            keep(id, write ? tuzNetPortFileWrite(port_, file_, offset, b->Data.get(), b->Size, id, nullptr)
                               : tuzNetPortFileRead(port_, file_, offset, b->Data.get(), b->Size, id, nullptr));
        } else if (r < 69) {
            buffer(id, 0);
            keep(id, tuzNetPortSendFile(port_, s, file_, (int64_t)pick(1 << 19), 1 + pick(1 << 18), id, nullptr));
        } else if (r < 82) {
            if (!buffers_.empty()) {
                auto it = buffers_.begin();
                std::advance(it, (long)pick(buffers_.size()));
                EXPECT_TRUE(tuzNetPortCancel(port_, it->first)) << tuzErrorMessage(tuzGetError());
            }
        } else if (r < 84) {
            /* Close a pair with whatever it has queued, and replace it. */
            size_t at = pick(streams_.size()) & ~(size_t)1;
            tuzNetSocketClose(streams_[at]);
            tuzNetSocketClose(streams_[at + 1]);
            addPair((int)at);
        } else {
            collect(0);
        }
    }

    // One wait; false when it timed out.
    bool collect(int64_t timeoutMs)
    {
        xnetportevent events[16];
        size_t n = 0;
        xnetresult r = tuzNetPortWait(port_, events, 1 + pick(16), timeoutMs, &n);
        if (r == XNET_RESULT_TIMEOUT)
            return false;
        EXPECT_EQ(r, XNET_RESULT_OK);
        for (size_t i = 0; i < n; i++) {
            const xnetportevent &e = events[i];
            if (e.Type == XNET_PORT_EVENT_USER) {
                users_++;
                continue;
            }
            if (e.Type == XNET_PORT_EVENT_WAKE)
                continue;
            auto it = buffers_.find(e.Id);
            EXPECT_NE(it, buffers_.end()) << "second or unknown event for Id " << e.Id;
            if (it == buffers_.end())
                continue;
            EXPECT_LE(e.Bytes, std::max<size_t>(it->second.Size, e.Type == XNET_PORT_EVENT_SEND_FILE ? 1 << 18 : 0));
            if (e.Accepted)
                accepted_.push_back(e.Accepted);
            buffers_.erase(it);
        }
        return true;
    }

    std::mt19937 rng_;
    bool destroy_;
    xnetport *port_ = nullptr;
    std::vector<xnetsocket *> streams_;
    std::vector<xnetsocket *> accepted_;
    std::unique_ptr<Datagram> datagrams_[4];
    std::map<uint64_t, Buffer> buffers_;
    uint64_t nextId_ = 0;
    uint64_t users_ = 0;
    int file_ = -1;
};

TEST(PortStressTest, OneTerminalEventPerAcceptedOperation)
{
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < 3; t++) {
        workers.emplace_back([t] {
            for (uint32_t round = 0; round < 6; round++) {
                Round r(1000 * t + round, round % 2 == 1);
                r.run(5000);
            }
            tuzClearError();
        });
    }
    for (std::thread &w : workers)
        w.join();
}

}  // namespace
