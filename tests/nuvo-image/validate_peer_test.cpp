// Image validation against Debian's own tools: pngcheck's verdict on every
// PNG fixture and dwebp's on every WebP fixture agree with ours, and the
// RGBA byte count equals what dwebp writes as a PAM image.
#include "image_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace imagetest;

namespace {

// Uses the installed command line tools as independent judges of the fixtures. Each test walks the
// manifest, keeps the rows of its own MIME type, validates the bytes in process and hands the same
// file to the tool by path, taking exit status 0 as acceptance. A test is skipped when its tool
// cannot be executed, and the row count at the end keeps an empty manifest from passing.
bool installed(const char *tool) { return access((std::string("/usr/bin/") + tool).c_str(), X_OK) == 0; }

// The result is a wait status, so callers compare it with 0 and read nothing else from it.
int runQuiet(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(ImagePeers, PngcheckAgreesOnEveryPng)
{
    if (!installed("pngcheck"))
        GTEST_SKIP() << "pngcheck is not installed";
    size_t checked = 0;
    for (const Fixture &f : manifest()) {
        if (f.Mime != "image/png")
            continue;
        SCOPED_TRACE(f.Name);
        Result r = validate(fixture(f.Name), "image/png");
        // Our LIMIT and UNSUPPORTED name well-formed files pngcheck accepts.
        bool ours = r.Status != NUVO_IMAGE_INVALID_DATA;
        EXPECT_EQ(runQuiet("/usr/bin/pngcheck -q " + fixturePath(f.Name)) == 0, ours)
            << nuvoImageStatusName(r.Status);
        ++checked;
    }
    EXPECT_GT(checked, 10u);
}

TEST(ImagePeers, DwebpAgreesOnEveryWebpAndItsPixels)
{
    if (!installed("dwebp"))
        GTEST_SKIP() << "dwebp is not installed";
    // The process id keeps test processes running at the same time off each other's output.
    std::string pam = (std::filesystem::temp_directory_path() / ("nuvo-image-" + std::to_string(getpid()) + ".pam"));
    size_t checked = 0;
    for (const Fixture &f : manifest()) {
        if (f.Mime != "image/webp")
            continue;
        SCOPED_TRACE(f.Name);
        Result r = validate(fixture(f.Name), "image/webp");
        // Output left by the previous row must not be measured as this row's.
        std::filesystem::remove(pam);
        bool decoded = runQuiet("/usr/bin/dwebp " + fixturePath(f.Name) + " -pam -o " + pam) == 0;
        EXPECT_EQ(decoded, r.Status == NUVO_IMAGE_OK) << nuvoImageStatusName(r.Status);
        ++checked;
        if (!decoded || r.Status != NUVO_IMAGE_OK)
            continue;
        std::ifstream in(pam, std::ios::binary);
        std::string line;
        uint32_t width = 0, height = 0, depth = 0;
        while (std::getline(in, line) && line != "ENDHDR") {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "WIDTH")
                fields >> width;
            else if (key == "HEIGHT")
                fields >> height;
            else if (key == "DEPTH")
                fields >> depth;
        }
        // getline has consumed the newline after ENDHDR, so this is the offset of the first pixel
        // byte.
        std::streamoff start = in.tellg();
        in.seekg(0, std::ios::end);
        EXPECT_EQ(depth, 4u);
        EXPECT_EQ(width, r.Info.Width);
        EXPECT_EQ(height, r.Info.Height);
        EXPECT_EQ(size_t(in.tellg() - start), r.Info.RgbaBytes);
    }
    std::filesystem::remove(pam);
    EXPECT_GT(checked, 6u);
}

}  // namespace
