// Image validation on several threads: PNG and JPEG validations run side by
// side with their own contexts; WebP validations are admitted one at a time,
// a second one answering BUSY at once rather than waiting.
// ctest-label: concurrency
#include "image_test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace imagetest;

namespace {

TEST(ImageThreads, PngAndJpegValidateSideBySide)
{
    const char *files[][2] = {{"rgb8.png", "image/png"}, {"palette4.png", "image/png"},
                              {"baseline.jpg", "image/jpeg"}, {"progressive.jpg", "image/jpeg"}};
    std::vector<std::vector<uint8_t>> data;
    std::vector<nuvo_image_info> expected;
    for (auto &f : files) {
        data.push_back(fixture(f[0]));
        Result r = validate(data.back(), f[1]);
        ASSERT_EQ(r.Status, NUVO_IMAGE_OK) << f[0];
        expected.push_back(r.Info);
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                size_t k = (t + i) % data.size();
                Result r = validate(data[k], files[k][1]);
                if (r.Status != NUVO_IMAGE_OK || memcmp(&r.Info, &expected[k], sizeof r.Info) != 0)
                    ++mismatches[t];
            }
        });
    for (auto &t : threads)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

// One WebP validation pauses inside every cancellation check while the other
// thread tries its own: refused with BUSY exactly while the first holds the
// decoder, admitted before and after.
TEST(ImageThreads, SecondWebpAtOnceIsBusy)
{
    auto lossy = fixture("lossy.webp");
    std::mutex m;
    std::condition_variable cv;
    bool paused = false, resume = false, done = false;
    struct Pause {
        std::mutex *M;
        std::condition_variable *Cv;
        bool *Paused, *Resume;
    } pause{&m, &cv, &paused, &resume};
    nuvo_image_limits l = defaults();
    l.Context = &pause;
    l.Cancel = [](void *context) {
        auto *p = static_cast<Pause *>(context);
        std::unique_lock<std::mutex> lock(*p->M);
        *p->Paused = true;
        p->Cv->notify_all();
        p->Cv->wait(lock, [&] { return *p->Resume; });
        *p->Resume = false;
        return 0;
    };
    nuvo_image_status first = NUVO_IMAGE_INTERNAL;
    std::thread holder([&] {
        first = validate(lossy, "image/webp", &l).Status;
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    int busy = 0, admitted = 0, other = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return paused || done; });
            if (done)
                break;
            paused = false;
        }
        nuvo_image_status second = validate(lossy, "image/webp").Status;
        (second == NUVO_IMAGE_BUSY ? busy : second == NUVO_IMAGE_OK ? admitted : other)++;
        std::lock_guard<std::mutex> lock(m);
        resume = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_EQ(first, NUVO_IMAGE_OK);
    EXPECT_GT(busy, 0);
    EXPECT_GT(admitted, 0);  // the checks before the header query
    EXPECT_EQ(other, 0);
    EXPECT_EQ(validate(lossy, "image/webp").Status, NUVO_IMAGE_OK);
}

}  // namespace
