// Image validation from a hosted script: the header served as
// <nuvo_image.h>, its feature macro defined, its three functions linked from
// the extension table, the allocator's names not.
#include "core/compile/tcc_internal.h"
#include "nuvo/core/scratch_site.h"

#include <gtest/gtest.h>

#include <tuz/error.h>

#include <fstream>
#include <iterator>
#include <vector>

using namespace hosttest;

namespace {

std::string g_diagnostics;

TCCState *create()
{
    nuvo_tcc_config c;
    nuvoTccConfigInit(&c);
    TCCState *s = nuvoTccCreate(&c, nullptr, nullptr, 0, nullptr);
    if (s)
        tcc_set_error_func(s, nullptr, [](void *, const char *msg) { g_diagnostics += std::string(msg) + "\n"; });
    g_diagnostics.clear();
    return s;
}

TEST(ImageScript, ValidatesThroughTheExtensionTable)
{
    std::string site = ScratchSite::create("image");
    ASSERT_FALSE(site.empty());
    ASSERT_TRUE(ScratchSite::mount(site));
    const char *source = R"(#include <nuvo_image.h>
#ifndef NUVO_USE_IMAGE
#error macro
#endif
int run(const void *data, size_t size, uint32_t *width, int narrow)
{
    nuvo_image_limits limits;
    nuvo_image_info info;
    nuvoImageLimitsInit(&limits);
    if (narrow)
        limits.Width = 10;
    info.Size = sizeof info;
    nuvo_image_status s = nuvoImageValidate(data, size, "image/png", &limits, &info);
    *width = info.Width;
    return nuvoImageStatusName(s)[0] == (s == NUVO_IMAGE_OK ? 'o' : 'l') ? (int)s : -1;
})";
    TCCState *s = create();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tcc_compile_string(s, source), 0) << g_diagnostics;
    ASSERT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << g_diagnostics;
    auto run = reinterpret_cast<int (*)(const void *, size_t, uint32_t *, int)>(tcc_get_symbol(s, "run"));
    ASSERT_NE(run, nullptr);
    std::ifstream in(NUVO_SOURCE_DIR "/tests/data/image/rgb8.png", std::ios::binary);
    std::vector<char> png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    uint32_t width = 0;
    EXPECT_EQ(run(png.data(), png.size(), &width, 0), 0);
    EXPECT_EQ(width, 37u);
    EXPECT_EQ(run(png.data(), png.size(), &width, 1), 4);
    EXPECT_EQ(width, 0u);
    tcc_delete(s);

    // The decoders' allocator is the library's own, not the scripts'.
    s = create();
    ASSERT_EQ(tcc_compile_string(s, "void *nuvoImageAlloc(size_t);\nvoid *run(void) { return nuvoImageAlloc(1); }\n"),
              0)
        << g_diagnostics;
    EXPECT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), -1);
    tcc_delete(s);
    tuzClearError();
    ScratchSite::unmount(site);
}

}  // namespace
