// ctest-label: concurrency
// One credential retained, read and released from several threads at once,
// and two credentials sharing one peer chain released on different threads:
// every block is freed exactly once, after its last reference, wiped.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tls/resume_internal.h"
#include "tuz/peer_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Atomic because the hook runs on whichever thread drops a last reference, and in the second test
// two threads can free blocks at the same time.
std::atomic<int> freedBlocks{0};
std::atomic<int> dirtyBlocks{0};

// Must be called while the block is still readable, since it scans every byte for a nonzero one.
// The break counts a block as dirty at most once, however many bytes were left in it.
void onFree(const void *block, size_t size)
{
    auto *p = (const uint8_t *)block;
    for (size_t i = 0; i < size; ++i) {
        if (p[i]) {
            dirtyBlocks++;
            break;
        }
    }
    freedBlocks++;
}

// The views in the config point into the caller's vectors, so both must live through the create
// call. EXPECT is used because ASSERT cannot return from a function with a result.
xtlsresume *make(const Bytes &ticket, const Bytes &secret)
{
    xtlsresumeconfig c;
    EXPECT_TRUE(tuzTlsResumeConfigInit(&c));
    c.Cipher = XTLS_AES_128_GCM_SHA256;
    c.Ticket = xbytesview{ticket.data(), ticket.size()};
    c.Secret = xbytesview{secret.data(), secret.size()};
    c.Lifetime = 60;
    return tuzTlsResumeCreate(&c);
}

// Clears both counters before installing the hook, so each test counts from zero. The destructor
// also removes it when an ASSERT leaves the test early.
struct Hook {
    Hook()
    {
        freedBlocks = 0;
        dirtyBlocks = 0;
        tuz::tls::resumeFreeHook = onFree;
    }
    ~Hook() { tuz::tls::resumeFreeHook = nullptr; }
};

TEST(TlsResumeThreads, SharedCredentialIsFreedOnceAfterTheLastRelease)
{
    Hook hook;
    const Bytes ticket(32, 7), secret(32, 9);
    xtlsresume *r = make(ticket, secret);
    ASSERT_NE(r, nullptr);
    constexpr int kThreads = 4, kRounds = 20000;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Each thread holds its own reference for the whole run and takes more.
    for (int t = 0; t < kThreads; ++t) {
        // Taken before the thread starts, so the credential is alive for it even if the release
        // after this loop runs first.
        ASSERT_EQ(tuzTlsResumeRetain(r), r);
        threads.emplace_back([r, &mismatches, &secret] {
            for (int i = 0; i < kRounds; ++i) {
                xtlsresume *mine = tuzTlsResumeRetain(r);
                xtlsresumeinfo info;
                if (mine != r || !tuzTlsResumeInfo(mine, &info) || info.Secret.Size != secret.size() ||
                    info.Secret.Data[0] != secret[0])
                    mismatches++;
                tuzTlsResumeRelease(mine);
            }
            tuzTlsResumeRelease(r);
        });
    }
    // Drops the creating reference while the threads may still be running, so the last release can
    // fall on any of the five threads.
    tuzTlsResumeRelease(r);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(freedBlocks.load(), 1);
    EXPECT_EQ(dirtyBlocks.load(), 0);
}

TEST(TlsResumeThreads, SharedPeerChainGoesWithTheLastCredential)
{
    TempDir dir("tuz_resume_threads");
    runCommand("cd '" + dir.path.string() +
               "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
               "-subj /CN=peer -days 2 -outform DER -out c.der 2>/dev/null");
    std::string der = slurp(dir.path / "c.der");
    ASSERT_FALSE(der.empty());
    xbytesview view{(const uint8_t *)der.data(), der.size()};
    const Bytes ticket(16, 1), secret(32, 2);
    constexpr int kPairs = 200;
    Hook hook;
    for (int round = 0; round < kPairs; ++round) {
        tuz::tls::ClientPeer *peer = tuz::tls::clientPeerNew(&view, 1, "test");
        ASSERT_NE(peer, nullptr);
        xtlsresume *a = make(ticket, secret), *b = make(ticket, secret);
        ASSERT_TRUE(tuz::tls::resumeAttachPeer(a, peer));
        ASSERT_TRUE(tuz::tls::resumeAttachPeer(b, peer));
        // From here only the two credentials keep the peer alive, and whichever is released second
        // takes it along.
        tuz::tls::clientPeerRelease(peer);
        std::thread ta([a] { tuzTlsResumeRelease(a); });
        std::thread tb([b] { tuzTlsResumeRelease(b); });
        ta.join();
        tb.join();
    }
    // One credential alone is one block, as the first test shows; here each round frees two plus
    // the shared chain, so 200 rounds give 600.
    EXPECT_EQ(freedBlocks.load(), 3 * kPairs);
    EXPECT_EQ(dirtyBlocks.load(), 0);
}

}  // namespace
