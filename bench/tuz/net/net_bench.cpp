// Networking vocabulary against its peers: parse plus canonical text of
// random IPv4 and IPv6 addresses against glibc's inet_pton plus inet_ntop,
// the line framer over 1 MiB of 80-byte lines against a memchr loop that
// does the same work on flat memory (find, copy the payload, advance), and
// the 2 KiB append/reserve/commit/consume cycle through a warm pool.
#include <tuz/net.h>
#include <tuz/net_frame.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

std::vector<std::string> addressTexts(int family)
{
    std::mt19937 rng(42);
    std::vector<std::string> texts;
    for (int i = 0; i < 1024; i++) {
        uint8_t b[16];
        for (uint8_t &x : b)
            x = (uint8_t)rng();
        if (family == 6 && i % 3 == 0)
            memset(b + 4, 0, 6);  // a zero run, as real addresses have
        char text[INET6_ADDRSTRLEN];
        inet_ntop(family == 4 ? AF_INET : AF_INET6, b, text, sizeof text);
        texts.push_back(text);
    }
    return texts;
}

void BM_TuzParseText(benchmark::State &state)
{
    auto texts = addressTexts((int)state.range(0));
    size_t i = 0;
    char out[XNET_ADDRESS_TEXT_MAX];
    for (auto _ : state) {
        xnetaddr a;
        tuzNetAddrParse(&a, texts[i++ & 1023].c_str(), 0);
        benchmark::DoNotOptimize(tuzNetAddrText(&a, out, sizeof out));
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_GlibcPtonNtop(benchmark::State &state)
{
    auto texts = addressTexts((int)state.range(0));
    size_t i = 0;
    char out[INET6_ADDRSTRLEN];
    for (auto _ : state) {
        const char *text = texts[i++ & 1023].c_str();
        int family = strchr(text, ':') ? AF_INET6 : AF_INET;
        uint8_t b[16];
        inet_pton(family, text, b);
        benchmark::DoNotOptimize(inet_ntop(family, b, out, sizeof out));
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

constexpr size_t kLine = 80, kLines = (1 << 20) / kLine, kChunk = 32768;

const std::string &lineText()
{
    static const std::string text = [] {
        std::string s;
        for (size_t i = 0; i < kLines; i++)
            s += std::string(kLine - 1, (char)('a' + i % 26)) + "\n";
        return s;
    }();
    return text;
}

void BM_TuzLineFramer(benchmark::State &state)
{
    const std::string &text = lineText();
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetlineconfig config;
    tuzNetLineConfigInit(&config);
    xnetlineframer framer;
    tuzNetLineInit(&framer, &config);
    char line[kLine];
    for (auto _ : state) {
        xnetbuf input;
        tuzNetBufInit(&input, pool);
        for (size_t at = 0; at < text.size(); at += kChunk)
            tuzNetBufAppendBorrow(&input, text.data() + at, std::min(kChunk, text.size() - at));
        xnetframe frame;
        while (tuzNetLineNext(&framer, &input, &frame) == XNET_FRAME_READY) {
            benchmark::DoNotOptimize(tuzNetFrameCopy(&input, &frame, line, sizeof line));
            tuzNetFrameConsume(&input, &frame);
        }
        tuzNetLineReset(&framer);
        tuzNetBufClear(&input);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
    tuzNetBufPoolDestroy(pool);
}

void BM_MemchrLines(benchmark::State &state)
{
    const std::string &text = lineText();
    char line[kLine];
    for (auto _ : state) {
        const char *p = text.data(), *end = p + text.size();
        while (const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)))) {
            size_t n = (size_t)(nl - p);
            memcpy(line, p, n < sizeof line ? n : sizeof line);
            benchmark::DoNotOptimize(line);
            p = nl + 1;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}

void BM_TuzBufferCycle2K(benchmark::State &state)
{
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    xnetbuf chain;
    tuzNetBufInit(&chain, pool);
    std::string data(2048, 'd');
    for (auto _ : state) {
        tuzNetBufAppend(&chain, data.data(), data.size());
        xnetwspan span;
        tuzNetBufReserve(&chain, data.size(), &span);
        memcpy(span.Data, data.data(), data.size());
        tuzNetBufCommit(&chain, data.size());
        benchmark::DoNotOptimize(tuzNetBufConsume(&chain, 2 * data.size()));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * 2 * data.size()));
    tuzNetBufClear(&chain);
    tuzNetBufPoolDestroy(pool);
}

BENCHMARK(BM_TuzParseText)->Arg(4)->Arg(6);
BENCHMARK(BM_GlibcPtonNtop)->Arg(4)->Arg(6);
BENCHMARK(BM_TuzLineFramer);
BENCHMARK(BM_MemchrLines);
BENCHMARK(BM_TuzBufferCycle2K);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
