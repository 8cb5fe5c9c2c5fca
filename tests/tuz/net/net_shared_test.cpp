// ctest-label: concurrency
// What networking shares across threads: byte blocks and address lists
// referenced and released from many threads at once, and a pool destroyed
// from another thread while its own thread keeps taking and returning
// blocks (the destroy either refuses or wins between two leases, never
// under one).
#include <tuz/net.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer_internal.h"
#include "net/net_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using SharedTest = NetTest;

TEST_F(SharedTest, BytesAndListsAreReferencedFromManyThreads)
{
    xnetbytes *bytes = tuzNetBytesCopy("shared payload", 14);
    xnetaddr one = addr("192.0.2.7", 9);
    xnetaddrlist *list = tuzNetAddrListCreate(&one, 1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
            xnetbuf chain;
            tuzNetBufInit(&chain, pool);
            for (int i = 0; i < 2000; i++) {
                ASSERT_TRUE(tuzNetBufAppendBytes(&chain, bytes, 7, 7));
                xnetaddrlist *mine = tuzNetAddrListRef(list);
                ASSERT_EQ(mine, list);
                EXPECT_EQ(tuzNetAddrListGet(mine, 0)->Port, 9);
                tuzNetAddrListDestroy(mine);
                if (i % 16 == 15)
                    tuzNetBufClear(&chain);
            }
            tuzNetBufClear(&chain);
            EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
        });
    }
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bytes->RefCount, 1);
    EXPECT_EQ(list->RefCount, 1);
    tuzNetBytesDestroy(bytes);
    tuzNetAddrListDestroy(list);
}

TEST_F(SharedTest, DestroyElsewhereNeverRacesALease)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    const tuzownershipadapterv1 *adapter =
        tuzNetBufPoolOwnershipAdapterV1(tuzNetBufPoolOwnership(pool), nullptr);
    ASSERT_TRUE(adapter->Hold(pool));  // the owner's own reference
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        while (!tuzNetBufPoolDestroy(pool)) {
            tuzClearError();
            std::this_thread::yield();
        }
        destroyed = true;
    });
    xnetbuf chain;
    tuzNetBufInit(&chain, pool);
    uint64_t rounds = 0;
    for (;; rounds++) {
        if (!tuzNetBufAppend(&chain, "abc", 3)) {
            expectState();
            break;
        }
        tuzNetBufClear(&chain);
        if (rounds % 64 == 0)
            std::this_thread::yield();
    }
    destroyer.join();
    EXPECT_TRUE(destroyed);
    tuzNetBufClear(&chain);
    adapter->Drop(pool);
}

}  // namespace
