// Deflate and inflate against real peers: python3's zlib (matching wbits),
// its gzip module and the gzip program read what we write; we read what they
// write, gzip members concatenated by the program included, and refuse a
// reference beyond our window (tests/tuz/compress/compress_peers.py).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "compress_test_util.h"
#include "tuz/peer_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kPeers = std::string(NUVO_SOURCE_DIR) + "/tests/tuz/compress/compress_peers.py";

void spit(const fs::path &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(CompressPeer, PeersReadOurStreams)
{
    TempDir dir("compress_peer");
    std::string data = mixedText(120000, 31) + randomText(3000, 32) + std::string(5000, 'z');
    spit(dir.path / "data.bin", data);
    const struct {
        xdeflateformat format;
        const char *name;
    } formats[] = {{XDEFLATE_RAW, "raw"}, {XDEFLATE_ZLIB, "zlib"}, {XDEFLATE_GZIP, "gzip"}};
    size_t written = 0;
    for (auto f : formats)
        for (int window = 8; window <= 15; ++window)
            for (int level : {0, 1, 6, 10})
                for (int strategy : {0, 1, 2, 3, 4}) {
                    if (strategy && (level != 6 || window % 3))
                        continue;
                    std::string name = std::string(f.name) + "-" + std::to_string(window) + "-" +
                                       std::to_string(level) + "-" + std::to_string(strategy) + ".bin";
                    spit(dir.path / name,
                         deflateAll(data, deflateConfig(f.format, level, window, xdeflatestrategy(strategy))));
                    ++written;
                }
    std::istringstream lines(runCommand(std::string(NUVO_PYTHON) + " " + kPeers + " read " + dir.path.string()));
    size_t ok = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.substr(0, 3), "ok ") << line;
        ok += line.substr(0, 3) == "ok ";
    }
    EXPECT_EQ(ok, written);
}

TEST(CompressPeer, WeReadPeerStreams)
{
    TempDir dir("compress_peer");
    runCommand(std::string(NUVO_PYTHON) + " " + kPeers + " make " + dir.path.string());
    std::istringstream manifest(slurp(dir.path / "manifest.txt"));
    size_t cases = 0;
    for (std::string line; std::getline(manifest, line); ++cases) {
        std::istringstream words(line);
        std::string name, format, expect;
        int window = 0;
        words >> name >> format >> window >> expect;
        SCOPED_TRACE(line);
        const std::string stream = slurp(dir.path / (name + ".z")), orig = slurp(dir.path / (name + ".orig"));
        xinflateformat f = format == "raw"    ? XINFLATE_RAW
                           : format == "zlib" ? XINFLATE_ZLIB
                           : format == "gzip" ? XINFLATE_GZIP
                                              : XINFLATE_DEFLATE;
        for (size_t step : {size_t(61) + cases % 13, stream.size() + 1}) {
            Inflated r = inflatePieces(stream, inflateConfig(f, window), step);
            if (expect == "ok") {
                EXPECT_TRUE(r.ok && r.done) << tuzErrorMessage(tuzGetError());
                EXPECT_TRUE(r.out == orig);
            } else {
                EXPECT_FALSE(r.ok);
                expectError({XERR_PROTOCOL, "tuz.inflate", XINFLATE_ERROR_DATA, nullptr,
                             "DEFLATE stream is corrupt or truncated"});
            }
            tuzClearError();
        }
    }
    EXPECT_GT(cases, 150u);
}

}  // namespace
