// permessage-deflate against python3's zlib on the other end of a connection
// (tests/tuz/websocket/ws_deflate_peers.py): it decodes every message our
// deflater makes at windows 8 to 15, with and without context takeover, and
// we decode what its compressor makes, sync-split and final-block messages
// included.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tuz/peer_util.h"
#include "websocket_test_util.h"

namespace {

namespace fs = std::filesystem;

// Both tests append a verb and a directory to this prefix: `read` has the script check files
// written here, `make` has it fill the directory for us.
const std::string kPeer = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/tests/tuz/websocket/ws_deflate_peers.py";

using Pairs = std::vector<std::pair<std::string, std::string>>; // text, wire

// Each string becomes a 4-byte little-endian length followed by its bytes, text before wire.
// "Hello" with its 7-byte payload takes 4 + 5 + 4 + 7 = 20 bytes, starting 05 00 00 00.
std::string pack(const Pairs &pairs)
{
    std::string out;
    auto put = [&](const std::string &s) {
        uint32_t n = uint32_t(s.size());
        for (int i = 0; i < 4; ++i)
            out.push_back(char(n >> (8 * i)));
        out += s;
    };
    for (const auto &[text, wire] : pairs) {
        put(text);
        put(wire);
    }
    return out;
}

// Reads back the layout pack() writes. A length running past the end is cut to what is left, fewer
// than four trailing bytes end the loop, and a text without its wire is dropped.
Pairs unpack(const std::string &blob)
{
    std::vector<std::string> items;
    for (size_t i = 0; i + 4 <= blob.size();) {
        uint32_t n = 0;
        // The cast through uint8_t matters where char is signed: a byte above 0x7F would otherwise
        // sign-extend over the higher bits of n.
        for (int k = 0; k < 4; ++k)
            n |= uint32_t(uint8_t(blob[i + k])) << (8 * k);
        items.push_back(blob.substr(i + 4, n));
        i += 4 + n;
    }
    Pairs out;
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        out.emplace_back(items[i], items[i + 1]);
    return out;
}

// The fixed seed makes the texts identical on each run. Order matters: the second "Hello" can
// refer back to the first under context takeover.
std::vector<std::string> corpus()
{
    std::mt19937 rng(42);
    std::vector<std::string> out = {"", "Hello", "Hello"};
    for (size_t n : {1, 40, 900, 6000, 50000, 6000}) {
        std::string s;
        while (s.size() < n)
            s += "{\"user\": " + std::to_string(rng() % 500) + ", \"text\": \"msg" + std::to_string(rng() % 70) +
                 "\"}, ";
        s.resize(n);
        out.push_back(s);
    }
    std::string noise(4000, '\0');
    for (auto &c : noise)
        c = char(rng());
    out.push_back(noise);
    // Repeats the 900-byte text after 66000 other bytes, so even a 32768-byte window no longer
    // holds the first copy.
    out.push_back(out[5]);
    return out;
}

// Output callback for both directions; `self` is the string that gathers one message, and
// returning true lets the transform go on.
bool collect(xbytesview d, ptr self)
{
    static_cast<std::string *>(self)->append(reinterpret_cast<const char *>(d.Data), d.Size);
    return true;
}

TEST(WsDeflatePeer, PythonDecodesOurMessages)
{
    TempDir dir("ws_deflate_peer");
    const auto texts = corpus();
    size_t cases = 0;
    for (uint8_t window = 8; window <= 15; ++window)
        for (bool takeover : {true, false})
            for (int level : {1, 6, 10}) {
                // Level 6 runs at all eight windows, levels 1 and 10 only at 8 and 12. With both
                // takeover modes that is 16 + 8 = 24 files.
                if (level != 6 && window % 4 != 0)
                    continue;
                xwsdeflaterconfig c;
                tuzWsDeflaterConfigInit(&c);
                c.WindowBits = window;
                c.Level = level;
                c.NoContextTakeover = !takeover;
                xwsdeflater *d = tuzWsDeflaterCreate(&c);
                ASSERT_NE(d, nullptr);
                Pairs pairs;
                for (size_t i = 0; i < texts.size(); ++i) {
                    const std::string &t = texts[i];
                    std::string wire;
                    ASSERT_TRUE(tuzWsDeflaterBegin(d, true));
                    // Every third message goes out in two frames.
                    size_t half = i % 3 == 2 ? t.size() / 2 : t.size();
                    ASSERT_TRUE(tuzWsDeflaterWrite(d, bv(t.substr(0, half)), collect, &wire));
                    if (half < t.size()) {
                        ASSERT_TRUE(tuzWsDeflaterFlush(d, collect, &wire));
                    }
                    // For an unsplit message `half` equals the size, so this write carries an
                    // empty piece.
                    ASSERT_TRUE(tuzWsDeflaterWrite(d, bv(t.substr(half)), collect, &wire));
                    ASSERT_TRUE(tuzWsDeflaterEnd(d, collect, &wire));
                    pairs.emplace_back(t, wire);
                }
                tuzWsDeflaterDestroy(d);
                std::string name = std::to_string(window) + (takeover ? "-takeover-" : "-fresh-") +
                                   std::to_string(level) + ".bin";
                // The temporary stream closes at the end of the statement, so the file is complete
                // before the peer is started.
                std::ofstream(dir.path / name, std::ios::binary) << pack(pairs);
                ++cases;
            }
    std::istringstream lines(runCommand(kPeer + " read " + dir.path.string()));
    size_t ok = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.substr(0, 3), "ok ") << line;
        ok += line.substr(0, 3) == "ok ";
    }
    // Comparing with the number of files catches a peer that prints nothing, which the loop alone
    // would let pass.
    EXPECT_EQ(ok, cases);
}

TEST(WsDeflatePeer, WeDecodePythonsMessages)
{
    TempDir dir("ws_deflate_peer");
    runCommand(kPeer + " make " + dir.path.string());
    std::istringstream manifest(slurp(dir.path / "manifest.txt"));
    size_t cases = 0;
    for (std::string line; std::getline(manifest, line); ++cases) {
        std::istringstream words(line);
        std::string name, mode;
        int window = 0;
        words >> name >> window >> mode;
        SCOPED_TRACE(line);
        xwsinflaterconfig c;
        tuzWsInflaterConfigInit(&c);
        c.WindowBits = uint8_t(window);
        c.NoContextTakeover = mode == "fresh";
        xwsinflater *f = tuzWsInflaterCreate(&c);
        ASSERT_NE(f, nullptr);
        // Steps run from 97 to 146 bytes, so piece boundaries fall at different places from one
        // case to the next.
        size_t step = 97 + cases % 50;
        // One inflater takes the file's messages in order, since with takeover a later one may
        // refer back to an earlier one.
        for (const auto &[text, wire] : unpack(slurp(dir.path / (name + ".bin")))) {
            std::string out;
            ASSERT_TRUE(tuzWsInflaterBegin(f, true));
            for (size_t i = 0; i < wire.size(); i += step)
                ASSERT_TRUE(tuzWsInflaterWrite(f, bv(wire.substr(i, step)), collect, &out))
                    << tuzErrorMessage(tuzGetError());
            ASSERT_TRUE(tuzWsInflaterEnd(f, collect, &out)) << tuzErrorMessage(tuzGetError());
            // Comparing inside ASSERT_TRUE keeps a mismatch from printing both texts in full.
            ASSERT_TRUE(out == text);
        }
        tuzWsInflaterDestroy(f);
    }
    // A fixed count, because an empty manifest would otherwise pass without decoding anything.
    EXPECT_EQ(cases, 80u);
}

}  // namespace
