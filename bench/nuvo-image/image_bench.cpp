// Image validation against the decoders it wraps, called directly with the
// system allocator on the same files: stb_image for a 12-megapixel JPEG and
// a 4-megapixel PNG, libwebp for a 4-megapixel lossy WebP, and the dwebp
// tool (one process per decode, PAM to /dev/null) on the WebP. The inputs
// come from scripts/make_image_fixtures.py --bench.
#include "peer_ratio.h"

#include <nuvo_image.h>
#include <tuz/memory_debug.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <webp/decode.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_dir;

std::vector<uint8_t> input(const char *name)
{
    std::ifstream in(g_dir + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ours(benchmark::State &state, const char *name, const char *mime)
{
    auto data = input(name);
    nuvo_image_info info{};
    for (auto _ : state) {
        info.Size = sizeof info;
        if (nuvoImageValidate(data.data(), data.size(), mime, nullptr, &info) != NUVO_IMAGE_OK) {
            state.SkipWithError("validation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["peak_MiB"] = double(info.PeakMemoryBytes) / (1 << 20);
}

void stb(benchmark::State &state, const char *name)
{
    auto data = input(name);
    for (auto _ : state) {
        int w, h, n;
        stbi_uc *pixels = stbi_load_from_memory(data.data(), int(data.size()), &w, &h, &n, 4);
        if (!pixels) {
            state.SkipWithError("stb_image failed");
            break;
        }
        benchmark::DoNotOptimize(pixels[0]);
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations());
}

void webp(benchmark::State &state)
{
    auto data = input("bench_4mp.webp");
    for (auto _ : state) {
        int w, h;
        uint8_t *pixels = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
        if (!pixels) {
            state.SkipWithError("libwebp failed");
            break;
        }
        benchmark::DoNotOptimize(pixels[0]);
        WebPFree(pixels);
    }
    state.SetItemsProcessed(state.iterations());
}

void dwebp(benchmark::State &state)
{
    std::string command = "/usr/bin/dwebp -quiet " + g_dir + "/bench_4mp.webp -pam -o /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("dwebp failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv)
{
    // The runtime heap's debug tracking (on unless switched off) fills every
    // freed block; --tuz-debug=on keeps it to see its cost.
    bool debug = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--tuz-debug=on") == 0) {
            debug = true;
            argv[i--] = argv[--argc];
        }
    tuzMemDebugEnable(debug);
    char dir[] = "/tmp/nuvo-image-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    g_dir = dir;
    std::string make = "/usr/bin/python3 " NUVO_SOURCE_DIR "/scripts/make_image_fixtures.py --bench " + g_dir;
    if (std::system(make.c_str()) != 0)
        return 1;
    benchmark::RegisterBenchmark("ours/jpeg-12mp", ours, "bench_12mp.jpg", "image/jpeg")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("direct/jpeg-12mp", stb, "bench_12mp.jpg")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/png-4mp", ours, "bench_4mp.png", "image/png")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("direct/png-4mp", stb, "bench_4mp.png")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/webp-4mp", ours, "bench_4mp.webp", "image/webp")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("direct/webp-4mp", webp)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dwebp/webp-4mp", dwebp)->Unit(benchmark::kMillisecond)->UseRealTime();
    int status = peerRatioMain(argc, argv, "image validation / the decoder called directly (higher is better)",
                               "direct");
    std::system(("rm -rf " + g_dir).c_str());
    return status;
}
