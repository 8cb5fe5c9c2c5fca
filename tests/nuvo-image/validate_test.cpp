// Image validation: the committed fixtures' verdicts, argument and MIME
// checks, the caps on input, dimensions, pixels and memory, cancellation at
// every check, the budgeted allocator itself, re-entry, and the WebP flag
// released on every path.
#include "image_internal.h"
#include "image_test_util.h"

#include <gtest/gtest.h>

#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace imagetest;

namespace {

// Drives nuvoImageValidate with fixtures and hand-built inputs, and in one test calls the
// allocator directly on a DecodeContext of the test's own. Several tests run an input undisturbed
// to learn its memory peak or its number of checks, then repeat it with a budget or a cancellation
// placed from that figure, which relies on equal input taking equal steps. Hook makes the Cancel
// callback a place where a test can count, cancel, allocate or validate again.
constexpr size_t kMiB = 1024 * 1024;

// Text other than the PNG and JPEG types falls through to WebP, so this is meant for the
// manifest's own MIME values.
nuvo_image_format formatOf(const std::string &mime)
{
    return mime == "image/png"    ? NUVO_IMAGE_FORMAT_PNG
           : mime == "image/jpeg" ? NUVO_IMAGE_FORMAT_JPEG
                                  : NUVO_IMAGE_FORMAT_WEBP;
}

// The small valid fixture of each decoder path.
const Fixture kDecodable[] = {
    {"rgb8.png", "image/png", "ok", 37, 23},          {"palette4.png", "image/png", "ok", 40, 30},
    {"gray16.png", "image/png", "ok", 20, 20},        {"baseline.jpg", "image/jpeg", "ok", 64, 48},
    {"progressive.jpg", "image/jpeg", "ok", 64, 48},  {"lossy.webp", "image/webp", "ok", 48, 32},
    {"lossless.webp", "image/webp", "ok", 48, 32},    {"alpha.webp", "image/webp", "ok", 48, 32},
};

// A Cancel that runs a test's function on every check.
struct Hook {
    // Left empty, the hook counts the checks and lets the validation go on; a non-zero result
    // cancels it.
    std::function<int()> OnCheck;
    // Raised before OnCheck runs, so the function sees 1 on the first check.
    size_t Calls = 0;
    // Static because the limits take a plain function pointer; the object comes back through
    // Context.
    static int call(void *context)
    {
        auto *h = static_cast<Hook *>(context);
        ++h->Calls;
        return h->OnCheck ? h->OnCheck() : 0;
    }
    // The result points at this Hook, which must therefore stay in place and outlive the
    // validation.
    nuvo_image_limits limits()
    {
        nuvo_image_limits l = defaults();
        l.Cancel = call;
        l.Context = this;
        return l;
    }
};

// Size is the caller's input, so it has to survive the clearing and still read 32.
bool factsCleared(const nuvo_image_info &info)
{
    return info.Size == 32 && info.Format == 0 && info.Width == 0 && info.Height == 0 && info.RgbaBytes == 0 &&
           info.PeakMemoryBytes == 0;
}

TEST(ImageStatus, NamesAndDefaultLimits)
{
    // The position in this list is the numeric status, so a reordered enum fails here too.
    const char *names[] = {"ok", "invalid_argument", "invalid_data", "unsupported", "limit",
                           "out_of_memory", "cancelled", "busy", "internal"};
    for (uint32_t s = 0; s < 9; ++s)
        EXPECT_STREQ(nuvoImageStatusName(s), names[s]);
    EXPECT_STREQ(nuvoImageStatusName(9), "unknown");
    EXPECT_STREQ(nuvoImageStatusName(UINT32_MAX), "unknown");

    nuvo_image_limits l;
    // A non-zero fill exposes a field that the init call leaves unset.
    memset(&l, 0xA5, sizeof l);
    nuvoImageLimitsInit(&l);
    EXPECT_EQ(l.Size, 56u);
    EXPECT_EQ(l.InputBytes, 8 * kMiB);
    // 16777216 pixels at 4 bytes each are 64 MiB, half of the default memory budget.
    EXPECT_EQ(l.Pixels, 16777216u);
    EXPECT_EQ(l.MemoryBytes, 128 * kMiB);
    EXPECT_EQ(l.Width, 16384u);
    EXPECT_EQ(l.Height, 16384u);
    EXPECT_EQ(l.Cancel, nullptr);
    EXPECT_EQ(l.Context, nullptr);
    // A null pointer has to be accepted and ignored; returning at all is the check.
    nuvoImageLimitsInit(nullptr);
}

TEST(ImageFixtures, EveryFixtureGivesItsVerdict)
{
    auto fixtures = manifest();
    // An unreadable manifest yields no rows, and the loop below would then pass without testing
    // anything.
    ASSERT_GT(fixtures.size(), 30u);
    for (const Fixture &f : fixtures) {
        SCOPED_TRACE(f.Name);
        Result r = validate(fixture(f.Name), f.Mime.c_str());
        EXPECT_STREQ(nuvoImageStatusName(r.Status), f.Status.c_str());
        if (r.Status != NUVO_IMAGE_OK) {
            EXPECT_TRUE(factsCleared(r.Info));
            continue;
        }
        EXPECT_EQ(r.Info.Format, formatOf(f.Mime));
        EXPECT_EQ(r.Info.Width, f.Width);
        EXPECT_EQ(r.Info.Height, f.Height);
        // For rgb8.png this is 37 x 23 x 4 = 3404 bytes, which puts the least acceptable peak
        // below at 3436.
        EXPECT_EQ(r.Info.RgbaBytes, size_t(f.Width) * f.Height * 4);
        // The pixels alone, with their header, were live at once.
        EXPECT_GE(r.Info.PeakMemoryBytes, r.Info.RgbaBytes + 32);
        EXPECT_LE(r.Info.PeakMemoryBytes, 128 * kMiB);
    }
}

TEST(ImageArguments, RefusedBeforeAnythingElse)
{
    auto png = fixture("rgb8.png");
    nuvo_image_info info;
    memset(&info, 0x5A, sizeof info);
    // 24 is less than the struct's 32 bytes. An info of the wrong size must be left untouched,
    // even by the clearing, which the byte comparison with the saved copy proves.
    info.Size = 24;
    nuvo_image_info before = info;
    EXPECT_EQ(nuvoImageValidate(png.data(), png.size(), "image/png", nullptr, &info), NUVO_IMAGE_INVALID_ARGUMENT);
    EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
    EXPECT_EQ(nuvoImageValidate(png.data(), png.size(), "image/png", nullptr, nullptr), NUVO_IMAGE_INVALID_ARGUMENT);

    // Once the info is usable every failure leaves its facts cleared.
    nuvo_image_limits small = defaults();
    // The limits struct is 56 bytes, so 48 stands for one that is too short.
    small.Size = 48;
    struct Case {
        const void *Data;
        const char *Mime;
        const nuvo_image_limits *Limits;
    } cases[] = {{png.data(), "image/png", &small}, {png.data(), nullptr, nullptr}, {nullptr, "image/png", nullptr}};
    for (const Case &c : cases) {
        memset(&info, 0x5A, sizeof info);
        info.Size = 32;
        // The length stays that of the PNG even in the case with null data, so the null pointer
        // itself is what gets refused.
        EXPECT_EQ(nuvoImageValidate(c.Data, png.size(), c.Mime, c.Limits, &info), NUVO_IMAGE_INVALID_ARGUMENT);
        EXPECT_TRUE(factsCleared(info));
    }
}

TEST(ImageMime, MustNameTheRecognisedFormatExactly)
{
    // Covers another format's type, a change of case, a trailing space, empty text and the common
    // misspelling image/jpg. The comparison has to be exact, with no trimming or folding.
    struct Case {
        const char *File;
        std::string Mime;
    } cases[] = {{"rgb8.png", "image/jpeg"}, {"rgb8.png", "image/webp"}, {"rgb8.png", "image/PNG"},
                 {"rgb8.png", "image/png "}, {"rgb8.png", ""},          {"baseline.jpg", "image/jpg"},
                 {"baseline.jpg", "image/png"}, {"lossy.webp", "image/jpeg"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.File) + " as " + c.Mime);
        EXPECT_EQ(validate(fixture(c.File), c.Mime.c_str()).Status, NUVO_IMAGE_INVALID_DATA);
    }
    // Too short for any signature, or no signature at all.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 0xD8},
                                       std::vector<uint8_t>{137, 'P', 'N', 'G', 13, 10, 26},
                                       std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'},
                                       std::vector<uint8_t>(64, 'x')}) {
        std::vector<uint8_t> data = bytes;
        data.reserve(1);  // a valid pointer even when empty
        nuvo_image_info info{};
        // Set once for the three calls, because a failed validation keeps Size while it clears the
        // facts.
        info.Size = 32;
        for (const char *mime : {"image/png", "image/jpeg", "image/webp"})
            EXPECT_EQ(nuvoImageValidate(data.data(), data.size(), mime, nullptr, &info), NUVO_IMAGE_INVALID_DATA);
    }
}

TEST(ImageLimits, CapDimensionsPixelsAndInput)
{
    auto wide = fixture("width101.png");  // 101 x 10
    // Each pair of rows sits on either side of one cap: width 100 against 101, height 9 against
    // 10, and pixels 1009 against 101 x 10 = 1010. The last two rows show that a limit of 0 admits
    // nothing and does not mean unlimited.
    struct Case {
        uint32_t Width, Height;
        size_t Pixels;
        nuvo_image_status Want;
    } cases[] = {
        {100, 16384, SIZE_MAX, NUVO_IMAGE_LIMIT}, {101, 16384, SIZE_MAX, NUVO_IMAGE_OK},
        {16384, 9, SIZE_MAX, NUVO_IMAGE_LIMIT},   {16384, 10, SIZE_MAX, NUVO_IMAGE_OK},
        {16384, 16384, 1009, NUVO_IMAGE_LIMIT},   {16384, 16384, 1010, NUVO_IMAGE_OK},
        {0, 16384, SIZE_MAX, NUVO_IMAGE_LIMIT},   {16384, 16384, 0, NUVO_IMAGE_LIMIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " pixels " << c.Pixels);
        nuvo_image_limits l = defaults();
        l.Width = c.Width;
        l.Height = c.Height;
        l.Pixels = c.Pixels;
        EXPECT_EQ(validate(wide, "image/png", &l).Status, c.Want);
    }

    // Limits above the caps are lowered to them, never raise them.
    nuvo_image_limits huge = defaults();
    huge.InputBytes = huge.Pixels = huge.MemoryBytes = SIZE_MAX;
    huge.Width = huge.Height = UINT32_MAX;
    EXPECT_EQ(validate(fixture("bomb.png"), "image/png", &huge).Status, NUVO_IMAGE_LIMIT);
    std::vector<uint8_t> big(8 * kMiB + 1, 0);
    // A true PNG signature keeps a MIME mismatch from being the reason for the refusal below.
    memcpy(big.data(), "\x89PNG\r\n\x1a\n", 8);
    EXPECT_EQ(validate(big, "image/png", &huge).Status, NUVO_IMAGE_LIMIT);
    big.pop_back();  // exactly the cap: admitted, then refused by its framing
    EXPECT_EQ(validate(big, "image/png", &huge).Status, NUVO_IMAGE_INVALID_DATA);
    nuvo_image_limits input = defaults();
    input.InputBytes = 975;
    EXPECT_EQ(validate(fixture("rgb8.png"), "image/png", &input).Status, NUVO_IMAGE_LIMIT);  // 976 bytes
}

TEST(ImageLimits, EveryMemoryBudgetBelowThePeakFailsCleanly)
{
    for (const Fixture &f : kDecodable) {
        SCOPED_TRACE(f.Name);
        auto data = fixture(f.Name);
        Result full = validate(data, f.Mime.c_str());
        ASSERT_EQ(full.Status, NUVO_IMAGE_OK);
        size_t peak = full.Info.PeakMemoryBytes;
        nuvo_image_limits l = defaults();
        // 0 holds nothing, 32 just a block's header and 33 the smallest block, one byte with its
        // header. The fractions run out partway through the decode, and peak - 1 misses by a
        // single byte.
        for (size_t budget : {size_t(0), size_t(32), size_t(33), peak / 3, peak / 2, peak - 1}) {
            l.MemoryBytes = budget;
            Result r = validate(data, f.Mime.c_str(), &l);
            EXPECT_EQ(r.Status, NUVO_IMAGE_LIMIT) << "budget " << budget;
            EXPECT_TRUE(factsCleared(r.Info));
        }
        // The reported peak is itself a sufficient budget, and a tighter budget must not change
        // the figure.
        l.MemoryBytes = peak;
        Result exact = validate(data, f.Mime.c_str(), &l);
        EXPECT_EQ(exact.Status, NUVO_IMAGE_OK);
        EXPECT_EQ(exact.Info.PeakMemoryBytes, peak);
    }
}

TEST(ImageLimits, BombFailsBeforeItsPixelsAreAllocated)
{
    // The heap this thread allocates through, and the process's resident peak.
    xallocationbudget *budget = nullptr;
    // The budget is far too large to be reached; it serves as a gauge of the heap use in this
    // scope.
    ASSERT_TRUE(tuzAllocationBudgetCreate(SIZE_MAX / 2, &budget));
    xallocationscope scope{};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    // On Linux, writing 5 here resets the process's peak resident size, so earlier tests do not
    // hide growth in this one.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Gives the figure after the VmHWM: label, in KiB, or 0 when there is no such line.
    auto residentPeakKiB = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stoul(line.substr(6));
        return 0ul;
    };
    // Loaded before the first reading, so the file's own bytes do not count as growth during
    // validation.
    auto bomb = fixture("bomb.png");
    size_t before = residentPeakKiB();
    Result r = validate(bomb, "image/png");
    size_t after = residentPeakKiB();
    xallocationbudgetinfo info{};
    info.Size = sizeof info;
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_TRUE(tuzAllocationBudgetLeave(&scope));
    tuzAllocationBudgetFree(budget);

    EXPECT_EQ(r.Status, NUVO_IMAGE_LIMIT);
    EXPECT_LT(info.PeakBytes, 64 * 1024u);  // 1 GiB of RGBA would be the decode
    EXPECT_LT(after - before, 16 * 1024u);

    // At the pixel cap a small memory budget stops the decode at its first
    // large buffer, long before the 64 MiB of pixels.
    nuvo_image_limits l = defaults();
    l.MemoryBytes = kMiB;
    EXPECT_EQ(validate(fixture("pixels16mi.png"), "image/png", &l).Status, NUVO_IMAGE_LIMIT);
}

TEST(ImageCancel, EveryCheckCanCancel)
{
    for (const Fixture &f : kDecodable) {
        SCOPED_TRACE(f.Name);
        auto data = fixture(f.Name);
        Hook count;
        nuvo_image_limits l = count.limits();
        // This undisturbed run counts the checks; the loop then repeats the validation once for
        // each of them.
        ASSERT_EQ(validate(data, f.Mime.c_str(), &l).Status, NUVO_IMAGE_OK);
        ASSERT_GE(count.Calls, 3u);
        for (size_t k = 1; k <= count.Calls; ++k) {
            Hook at;
            // Calls already includes the current check, so k = 1 cancels at the very first one.
            at.OnCheck = [&] { return at.Calls == k; };
            nuvo_image_limits c = at.limits();
            Result r = validate(data, f.Mime.c_str(), &c);
            EXPECT_EQ(r.Status, NUVO_IMAGE_CANCELLED) << "cancelled at check " << k;
            EXPECT_TRUE(factsCleared(r.Info));
            // A higher count would mean the callback was asked again after it had cancelled.
            EXPECT_EQ(at.Calls, k) << "a recorded cancellation is sticky";
        }
    }
}

TEST(ImageCancel, LongRunsAreCheckedEvery64KiB)
{
    // A 1 MiB ancillary PNG chunk (CRC work) and a 1 MiB JPEG scan.
    auto png = fixture("rgb8.png");
    // A PNG chunk adds 12 bytes to its data: length, type and CRC, 4 bytes each.
    std::vector<uint8_t> extra(12 + kMiB, 0);
    // The length is big-endian, 0x00100000 = 1 MiB. The lower case first letter marks the chunk as
    // ancillary, so a decoder that does not know it may skip it.
    const uint8_t head[8] = {0x00, 0x10, 0x00, 0x00, 'z', 'z', 'z', 'z'};
    memcpy(extra.data(), head, 8);
    uint32_t crc = 0xFFFFFFFF;
    // A chunk's CRC covers the type and the data but not the length, hence the start at 4.
    for (size_t i = 4; i < 8 + kMiB; ++i) {
        crc ^= extra[i];
        for (int b = 0; b < 8; ++b)
            crc = crc >> 1 ^ (0xEDB88320 & -(crc & 1));
    }
    crc = ~crc;
    // Stored with the highest byte first, as PNG requires.
    for (int i = 0; i < 4; ++i)
        extra[8 + kMiB + i] = uint8_t(crc >> (24 - 8 * i));
    // The signature is 8 bytes and IHDR 12 + 13 = 25, together 33. IHDR has to remain the first
    // chunk, so the long one goes right after it.
    std::vector<uint8_t> bigPng(png.begin(), png.begin() + 33);  // signature and IHDR
    bigPng.insert(bigPng.end(), extra.begin(), extra.end());
    bigPng.insert(bigPng.end(), png.begin() + 33, png.end());

    // Start of image, then a scan header whose length of 2 covers only the length field itself.
    // The filler 0x11 contains no 0xFF, so no marker interrupts the run before the end of image.
    std::vector<uint8_t> bigJpeg = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    bigJpeg.resize(bigJpeg.size() + kMiB, 0x11);
    bigJpeg.insert(bigJpeg.end(), {0xFF, 0xD9});
    const std::vector<uint8_t> emptyScan = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};

    struct Case {
        // Plain is the same input without the long run, so the difference in checks is what the
        // run itself adds.
        const std::vector<uint8_t> &Data, &Plain;
        const char *Mime;
        // The JPEG has no frame header and is refused in the end; the number of checks still shows
        // that the long scan was walked.
        nuvo_image_status Whole;
    } cases[] = {{bigPng, png, "image/png", NUVO_IMAGE_OK},
                 {bigJpeg, emptyScan, "image/jpeg", NUVO_IMAGE_INVALID_DATA}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Mime);
        Hook plain, big;
        nuvo_image_limits lp = plain.limits(), lb = big.limits();
        validate(c.Plain, c.Mime, &lp);
        EXPECT_EQ(validate(c.Data, c.Mime, &lb).Status, c.Whole);
        // 1 MiB in steps of 64 KiB makes 16 checks; asking for 15 leaves room for where the steps
        // happen to fall.
        EXPECT_GE(big.Calls, plain.Calls + 15);
        // Stopped in the middle of the long run.
        Hook mid;
        // The whole input makes at least 15 checks more than the plain one, so the third extra
        // check is sure to be reached.
        mid.OnCheck = [&] { return mid.Calls == plain.Calls + 3; };
        nuvo_image_limits lm = mid.limits();
        EXPECT_EQ(validate(c.Data, c.Mime, &lm).Status, NUVO_IMAGE_CANCELLED);
    }
}

TEST(ImageReentry, ValidationFromCancelIsBusy)
{
    auto png = fixture("rgb8.png");
    Hook hook;
    nuvo_image_status inner = NUVO_IMAGE_OK;
    // The nested call happens on the first check alone. It must be refused without disturbing the
    // outer validation, which still has to end OK.
    hook.OnCheck = [&] {
        if (hook.Calls == 1)
            inner = validate(png, "image/png").Status;
        return 0;
    };
    nuvo_image_limits l = hook.limits();
    EXPECT_EQ(validate(png, "image/png", &l).Status, NUVO_IMAGE_OK);
    EXPECT_EQ(inner, NUVO_IMAGE_BUSY);
}

TEST(ImageBudget, BlocksLeftLiveTurnSuccessIntoInternal)
{
    auto png = fixture("rgb8.png");
    // The two rounds differ only in the free, so a changed status can come only from the block
    // left live.
    for (bool freeIt : {false, true}) {
        Hook hook;
        hook.OnCheck = [&] {
            // The allocation runs this hook again; without the guard each nested check would
            // allocate once more, without end.
            if (hook.Calls == 1) {
                void *kept = nuvoImageAlloc(100);  // checks again, so Calls is 2 inside
                if (freeIt)
                    nuvoImageFree(kept);
            }
            return 0;
        };
        nuvo_image_limits l = hook.limits();
        EXPECT_EQ(validate(png, "image/png", &l).Status, freeIt ? NUVO_IMAGE_OK : NUVO_IMAGE_INTERNAL);
    }
}

TEST(ImageBudget, AllocatorChargesHeadersAndFailsStickily)
{
    using namespace nuvo::image;
    EXPECT_EQ(nuvoImageAlloc(16), nullptr);  // no validation on this thread
    EXPECT_EQ(nuvoImageCheckCancel(), 0);
    size_t rgba = 1;
    EXPECT_EQ(nuvoImageCheckDimensions(1, 1, &rgba), NUVO_IMAGE_INVALID_ARGUMENT);

    DecodeContext c{};
    nuvoImageLimitsInit(&c.Limits);
    c.Limits.MemoryBytes = 1000;
    // Makes c the context that the allocator calls on this thread charge, with a budget of 1000
    // bytes.
    publishContext(&c);
    auto *a = static_cast<uint8_t *>(nuvoImageAlloc(0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(c.InUse, 33u);  // a zero size is one byte, plus the header
    auto *b = static_cast<uint8_t *>(nuvoImageCalloc(10, 10));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0] | b[99], 0);
    memset(b, 7, 100);
    b = static_cast<uint8_t *>(nuvoImageRealloc(b, 200));  // grows with a copy
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0] + b[99], 14);
    EXPECT_EQ(c.InUse, 33u + 232u);
    // Growing holds the old and the new block at once while copying: 33 + 132 + 232 = 397 bytes.
    EXPECT_EQ(c.Peak, 33u + 132u + 232u);
    b = static_cast<uint8_t *>(nuvoImageRealloc(b, 50));
    EXPECT_EQ(b[49], 7);
    // A size of 0 frees the block. The null result is no failure here, as the OK status below
    // confirms.
    EXPECT_EQ(nuvoImageRealloc(b, 0), nullptr);
    EXPECT_EQ(c.InUse, 33u);
    // The zero-size block, the calloc and the two resizes make 4; shrinking counts as an
    // allocation as well.
    EXPECT_EQ(c.Allocations, 4u);
    nuvoImageFree(nullptr);
    EXPECT_EQ(c.Status, NUVO_IMAGE_OK);

    // The request is 936 bytes, 968 with its header. On top of the 33 in use that makes 1001, one
    // byte over the budget.
    EXPECT_EQ(nuvoImageAlloc(1000 - 33 - 31), nullptr);  // the header does not fit
    EXPECT_EQ(c.Status, NUVO_IMAGE_LIMIT);
    // 33 bytes would still fit, but the recorded LIMIT refuses every later request in this
    // context.
    EXPECT_EQ(nuvoImageAlloc(1), nullptr);  // sticky
    EXPECT_EQ(nuvoImageCheckCancel(), 0);
    // The first block, a, is the one still live, since b was freed by the resize to 0.
    EXPECT_EQ(freeLiveBlocks(c), 1u);
    EXPECT_EQ(c.InUse, 0u);

    // Sizes whose arithmetic would wrap: the product in calloc, and the header added to the
    // others. SIZE_MAX - 31 + 32 wraps to 0, which would pass any budget if the sum were not
    // guarded.
    for (auto fail : {std::function<void *()>([] { return nuvoImageCalloc(SIZE_MAX / 2, 3); }),
                      std::function<void *()>([] { return nuvoImageAlloc(SIZE_MAX - 31); }),
                      std::function<void *()>([] { return nuvoImageRealloc(nullptr, SIZE_MAX); })}) {
        // Overwriting c in place clears the sticky status and keeps the published pointer valid.
        c = DecodeContext{};
        nuvoImageLimitsInit(&c.Limits);
        EXPECT_EQ(fail(), nullptr);
        EXPECT_EQ(c.Status, NUVO_IMAGE_LIMIT);
    }

    c.Status = NUVO_IMAGE_OK;
    c.Limits.Width = 100;
    c.Limits.Pixels = 10;
    // With width capped at 100 and pixels at 10, 101 x 1 fails on width and 11 x 1 on pixels,
    // while 5 x 2 fits exactly and needs 40 bytes. Zero or negative sides are bad data, not a
    // limit.
    struct Case {
        int W, H;
        nuvo_image_status Want;
        size_t Rgba;
    } dims[] = {{0, 1, NUVO_IMAGE_INVALID_DATA, 0}, {1, -1, NUVO_IMAGE_INVALID_DATA, 0},
                {101, 1, NUVO_IMAGE_LIMIT, 0},      {5, 2, NUVO_IMAGE_OK, 40},
                {11, 1, NUVO_IMAGE_LIMIT, 0},       {3, 4, NUVO_IMAGE_LIMIT, 0},
                {1, 10, NUVO_IMAGE_OK, 40}};
    for (const Case &d : dims) {
        // One refusal does not carry over to the next call: 5 x 2 passes right after 101 x 1 was
        // refused. A refusal also sets the byte count to 0.
        EXPECT_EQ(nuvoImageCheckDimensions(d.W, d.H, &rgba), d.Want) << d.W << "x" << d.H;
        EXPECT_EQ(rgba, d.Rgba);
    }
    // c is a local, so the thread must not keep a pointer to it.
    publishContext(nullptr);
}

TEST(ImageErrors, CallersCurrentErrorSurvives)
{
    // The error set here must outlast both a successful validation and one that runs out of
    // memory.
    tuzSetErrorInfo(XERR_STATE, "test", 42, "kept");
    validate(fixture("rgb8.png"), "image/png");
    nuvo_image_limits l = defaults();
    l.MemoryBytes = 0;
    validate(fixture("lossy.webp"), "image/webp", &l);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 42);
    // Keeps the planted error from reaching later tests on this thread.
    tuzClearError();
}

TEST(ImageWebp, BusyFlagIsReleasedOnEveryPath)
{
    auto lossy = fixture("lossy.webp"), animated = fixture("animated.webp"),
         badStart = fixture("bad_start_code.webp");
    nuvo_image_limits noMemory = defaults(), narrow = defaults();
    noMemory.MemoryBytes = 0;
    narrow.Width = 10;
    Hook late;
    // Cancels at the third check, so the validation is stopped after it has begun its work.
    late.OnCheck = [&] { return late.Calls % 3 == 0; };
    nuvo_image_limits cancelLate = late.limits();
    // Each of the 5 paths is taken 600 times. A flag left set would make the next WebP call answer
    // BUSY, and the assertion of the following round would fail.
    for (int i = 0; i < 3000; ++i) {
        switch (i % 5) {
        case 0: ASSERT_EQ(validate(animated, "image/webp").Status, NUVO_IMAGE_UNSUPPORTED); break;
        case 1: ASSERT_EQ(validate(badStart, "image/webp").Status, NUVO_IMAGE_INVALID_DATA); break;
        case 2: ASSERT_EQ(validate(lossy, "image/webp", &noMemory).Status, NUVO_IMAGE_LIMIT); break;
        case 3: ASSERT_EQ(validate(lossy, "image/webp", &narrow).Status, NUVO_IMAGE_LIMIT); break;
        case 4:
            // Restarts the count, so every round is cancelled at the same check.
            late.Calls = 0;
            ASSERT_EQ(validate(lossy, "image/webp", &cancelLate).Status, NUVO_IMAGE_CANCELLED);
            break;
        }
    }
    EXPECT_EQ(validate(lossy, "image/webp").Status, NUVO_IMAGE_OK);
}

}  // namespace
