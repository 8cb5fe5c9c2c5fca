// ctest-label: concurrency
// One handle shared by threads: positional reads never disturb the position
// that streaming reads advance, and racing binders bind a handle to one key.
#include "tuz/files/fs_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

class FileConcurrencyTest : public ScratchTest {};

TEST_F(FileConcurrencyTest, PositionalReadsLeaveTheStreamAlone)
{
    std::string data;
    for (int i = 0; i < 65536; i++)
        data.push_back(char(i * 7));
    Write("f", data);
    xfile *f = tuzOpen(P("f").c_str(), XFILE_READ);
    ASSERT_NE(f, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> badPositional{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            char buf[64];
            uint64_t off = uint64_t(t) * 1000;
            while (!stop.load()) {
                size_t n = 0;
                if (!tuzReadAtFull(f, off, buf, sizeof buf, &n) || memcmp(buf, data.data() + off, n) != 0)
                    badPositional++;
                off = (off + 4099) % (data.size() - sizeof buf);
            }
        });
    std::string streamed;
    char buf[333];
    size_t n = 0;
    while (tuzRead(f, buf, sizeof buf, &n) && n)
        streamed.append(buf, n);
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(badPositional.load(), 0);
    EXPECT_EQ(streamed, data);
    tuzClose(f);
}

TEST_F(FileConcurrencyTest, RacingBindersAgreeOnOneKey)
{
    Write("a", "a");
    for (int round = 0; round < 20; round++) {
        xfile *f = tuzOpen(P("a").c_str(), XFILE_READ | XFILE_ASYNC);
        ASSERT_NE(f, nullptr);
        std::atomic<int> wins{0};
        std::vector<std::thread> binders;
        std::vector<ptr> markers(8, nullptr);
        for (int k = 1; k <= 8; k++)
            binders.emplace_back([&, k] {
                if (tuzFileAsyncBind(f, uint64_t(k), &markers[k - 1]))
                    wins++;
                tuzClearError();
            });
        for (auto &b : binders)
            b.join();
        EXPECT_EQ(wins.load(), 1);
        tuzClose(f);
    }
}

}  // namespace
