// A 24 KiB gzip body holding about 10 GiB of deflated zeros: every stage
// of the chain stops at MaxBody, so the call fails with a decoding error
// and memory stays near the limit. Alone in its executable so the peak the
// memory debugger reports is this test's.
#include <tuz/memory_debug.h>

#include "client_test_util.h"

namespace {

size_t peakBytes()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    EXPECT_TRUE(s.Enabled);
    return s.PeakBytes;
}

void expectBombRefused(LayeredCall &call, const std::string &bomb, uint64 maxBody)
{
    ASSERT_EQ(call.hop(okResponse(bomb, {{"Content-Encoding", "deflate, gzip"}}), 4096), Outcome::Failed);
    EXPECT_EQ(call.code, RIMO_CLIENT_ERROR_DECOMPRESSION) << call.error;
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE) << call.error;
    EXPECT_LE(call.decode.total, maxBody);
    tuzClearError();
}

TEST(DecodeBomb, EveryStageStopsAtMaxBody)
{
    const std::string bomb = pythonBody("bomb");
    ASSERT_GT(bomb.size(), 0u);
    ASSERT_LT(bomb.size(), 100u * 1024);
    size_t base = peakBytes();

    // Streamed with the default limit: nothing holds more than the windows.
    uint64 streamed = 0;
    {
        LayeredCall call(makeRequest("GET", "http://a.example/"));
        call.user = rimo1exchangeevents{
            .Informational = nullptr,
            .Headers = nullptr,
            .Body = [](rimoresponse *, xbytesview chunk, ptr d) {
                *static_cast<uint64 *>(d) += chunk.Size;
                return true;
            },
            .Data = &streamed,
        };
        expectBombRefused(call, bomb, RIMO_DECOMPRESS_BODY_DEFAULT);
    }
    EXPECT_LE(streamed, RIMO_DECOMPRESS_BODY_DEFAULT);
    EXPECT_LT(peakBytes(), base + (4u << 20));

    // Buffered under 8 MiB: the body buffer is the only large block.
    rimodecompressconfig dc;
    tuzHttpDecompressConfigInit(&dc);
    dc.MaxBody = 8u << 20;
    {
        LayeredCall call(makeRequest("GET", "http://a.example/"), nullptr, RIMO_REDIRECT_DEFAULT, &dc);
        expectBombRefused(call, bomb, dc.MaxBody);
    }
    EXPECT_LT(peakBytes(), base + 2 * dc.MaxBody + (4u << 20));
}

}  // namespace
