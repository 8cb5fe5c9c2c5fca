// WebSocket codecs: masking 64 MiB at payload offsets 0 to 3 against a
// byte-at-a-time XOR loop and against memcpy of the same size (the
// near-limit of a pass over memory); text validation of 64 MiB through the
// message reader against the bare UTF-8 validator; and the server side of
// one opening handshake (request check with permessage-deflate offered,
// accept value, 101 fields and the response head written) per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <tuz/charset.h>
#include <tuz/http1.h>
#include <tuz/websocket.h>

namespace {

// Measures the WebSocket codec routines one at a time, with a plain baseline beside the masking
// and text rows. The masking and memcpy rows work on one shared 64 MiB buffer and the two text
// rows on one shared string; both are built at first use, ahead of the timed loops. Masking
// changes the buffer in place and leaves it changed for the next row, which is harmless because
// the cost of an XOR does not depend on the data. The handshake row stands apart, with its own
// parsed request and output array.
constexpr size_t kSize = 64u << 20;
const uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

std::vector<uint8_t> &buffer()
{
    // Filling the vector writes to its pages once, so a timed loop does not pay for first-touch
    // page faults.
    static std::vector<uint8_t> b(kSize, 0x5A);
    return b;
}

void BM_Mask(benchmark::State &state)
{
    auto &b = buffer();
    uint64_t offset = uint64_t(state.range(0));
    for (auto _ : state) {
        // Each pass XORs over the result of the one before, so two passes with the same offset
        // cancel out: 0x5A ^ 0x37 = 0x6D, then 0x6D ^ 0x37 = 0x5A.
        tuzWsMask(b.data(), b.size(), kKey, offset);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
// Offsets 0 to 3 cover each starting position in the four-byte key; offset 4 would begin at the
// same key byte as 0.
BENCHMARK(BM_Mask)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The baseline one byte at a time, kept from being vectorised.
__attribute__((optimize("no-tree-vectorize"), noinline)) void maskBytes(uint8_t *p, size_t n, uint64_t offset)
{
    // The key repeats every four bytes, so the low two bits of the payload position pick the key
    // byte. With offset 1 the bytes use kKey[1], kKey[2], kKey[3], kKey[0] and so on.
    for (size_t i = 0; i < n; ++i)
        p[i] ^= kKey[(offset + i) & 3];
}

void BM_MaskByteLoop(benchmark::State &state)
{
    auto &b = buffer();
    for (auto _ : state) {
        maskBytes(b.data(), b.size(), 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_MaskByteLoop)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State &state)
{
    auto &b = buffer();
    // Static, so that the destination is allocated and zeroed once rather than each time the
    // library calls this function to settle its iteration count.
    static std::vector<uint8_t> to(kSize);
    for (auto _ : state) {
        std::memcpy(to.data(), b.data(), kSize);
        // Nothing reads the destination, so this barrier makes the compiler treat the copied bytes
        // as observed and keep the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Mostly ASCII with two-, three- and four-byte sequences, like chat text.
const std::string &text()
{
    static std::string t = [] {
        const std::string unit = "The quick brown fox jumps over the lazy dog \xC3\xA9t\xC3\xA9 "
                                 "\xE2\x82\xAC 42 \xF0\x9F\x98\x80 {\"id\": 17, \"ok\": true}\n";
        std::string s;
        s.reserve(kSize + unit.size());
        // Only whole units are added, so the text cannot end inside a multi-byte sequence. A unit
        // is 85 bytes and 789516 of them fit, giving 67108860 bytes, 4 short of kSize; the text
        // rows therefore report t.size().
        while (s.size() + unit.size() <= kSize)
            s += unit;
        return s;
    }();
    return t;
}

void BM_ReaderText(benchmark::State &state)
{
    const std::string &t = text();
    size_t piece = size_t(state.range(0));
    // One reader serves all iterations. Each iteration sends a complete single-frame message, with
    // FIN set and the frame ended, before the next one begins.
    xwsmessagestate reader;
    tuzWsMessageInit(&reader, nullptr);
    for (auto _ : state) {
        xwsframe f{XWS_FRAME_FIN, XWS_OPCODE_TEXT, {0, 0, 0, 0}, t.size(), 2};
        xwsmessageinfo info;
        bool ok = tuzWsMessageFrameBegin(&reader, &f, &info, nullptr);
        // Pieces are cut without regard to character boundaries, so the validation has to carry
        // over from one call to the next. With 16 KiB pieces the tenth cut, at byte 163840, falls
        // 45 bytes into a unit, between the two bytes of its first C3 A9.
        for (size_t at = 0; ok && at < t.size(); at += piece) {
            // The last piece is shorter: 16380 bytes when pieces are 16 KiB.
            size_t n = std::min(piece, t.size() - at);
            ok = tuzWsMessagePayload(&reader, xbytesview{reinterpret_cast<const uint8_t *>(t.data()) + at, n}, nullptr);
        }
        ok = ok && tuzWsMessageFrameEnd(&reader, nullptr);
        if (!ok)
            state.SkipWithError("reader refused valid text");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_ReaderText)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Utf8Valid(benchmark::State &state)
{
    const std::string &t = text();
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzUtf8Valid(xstrview{t.data(), t.size()}, nullptr));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_Utf8Valid)->Unit(benchmark::kMillisecond);

// What headless Chromium sends (tests/tuz/websocket/data).
const std::string kRequest = "GET /chat HTTP/1.1\r\n"
                             "Host: 127.0.0.1:59825\r\n"
                             "Connection: Upgrade\r\n"
                             "Pragma: no-cache\r\n"
                             "Cache-Control: no-cache\r\n"
                             "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                             "HeadlessChrome/156.0.0.0 Safari/537.36\r\n"
                             "Upgrade: websocket\r\n"
                             "Origin: http://127.0.0.1:59825\r\n"
                             "Sec-WebSocket-Version: 13\r\n"
                             "Accept-Encoding: gzip, deflate, br, zstd\r\n"
                             "Accept-Language: en-US,en;q=0.9\r\n"
                             "Sec-WebSocket-Key: vMAe3oxCFHQHMkcIJl6DBA==\r\n"
                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                             "Sec-WebSocket-Protocol: chat, superchat\r\n"
                             "\r\n";

void BM_ServerHandshake(benchmark::State &state)
{
    // Room for 32 fields; kRequest carries 13.
    rimofield fields[32];
    rimo1head head;
    tuzHttp1HeadInit(&head, fields, 32);
    // The request is parsed once, before the loop, so parsing is not part of the handshake figure.
    if (tuzHttp1RequestParse(xbytesview{reinterpret_cast<const uint8_t *>(kRequest.data()), kRequest.size()}, &head,
                             nullptr, nullptr) != RIMO1_READY) {
        state.SkipWithError("request does not parse");
        return;
    }
    xwsupgradeserverconfig config;
    tuzWsUpgradeServerConfigInit(&config);
    config.Protocols = TUZ_STR_LITERAL("superchat, chat");
    config.EnableDeflate = true;
    char out[512];
    for (auto _ : state) {
        xwsupgrade up;
        rimofield answer[XWS_UPGRADE_RESPONSE_FIELDS_MAX];
        size_t count = 0, size = 0;
        // The order matters: the check fills up, the response fields are built from views of the
        // buffers inside up, and the write takes the count set by the step before. A failure at
        // one step skips the rest, so nothing reads results that were not produced.
        bool ok = tuzWsUpgradeRequestCheck(&head, &config, &up) &&
                  tuzWsUpgradeResponseFields(xstrview{up.Accept, XWS_ACCEPT_SIZE}, up.Protocol,
                                             xstrview{up.Extensions, up.ExtensionSize}, answer,
                                             XWS_UPGRADE_RESPONSE_FIELDS_MAX, &count) &&
                  tuzHttp1ResponseWrite(RIMO_VERSION_1_1, 101, TUZ_STR_LITERAL("Switching Protocols"), answer, count,
                                        out, sizeof out, &size);
        if (!ok)
            state.SkipWithError("handshake refused");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ServerHandshake);

} // namespace

BENCHMARK_MAIN();
