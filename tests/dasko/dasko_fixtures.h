// Builders for packets and frames the dasko tests feed to the codecs.
#ifndef NUVO_TESTS_DASKO_FIXTURES_H
#define NUVO_TESTS_DASKO_FIXTURES_H

#include <dasko/dasko.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace dasko_test {

using Bytes = std::vector<uint8_t>;

// Writes the high nibble first, two lowercase digits per byte with no separator: {0x5A, 0x01}
// gives "5a01", which unhex turns back into the same bytes.
inline std::string hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Bytes unhex(const std::string &s)
{
    Bytes b;
    // The i + 1 bound leaves out an unpaired last digit, so "abc" gives the single byte 0xAB. A
    // pair with no hex digit, such as "zz", makes std::stoi throw.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return b;
}

// Appends the low n bytes of v, most significant first: putBe(b, 0x1234, 2) adds 0x12, 0x34.
// Higher bits are cut off silently, and n must not exceed 8 because the shift would reach the
// width of v.
inline void putBe(Bytes &b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// One frame as bytes: type, flags, u16 size, body.
inline Bytes frame(uint8_t type, uint8_t flags, const Bytes &body)
{
    Bytes b = {type, flags};
    // The size counts the body alone, not these four leading bytes.
    putBe(b, body.size(), 2);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A body of big-endian fields given as (value, width) pairs.
inline Bytes fields(std::initializer_list<std::pair<uint64_t, int>> list)
{
    Bytes b;
    for (auto [v, n] : list)
        putBe(b, v, n);
    return b;
}

inline Bytes ackBody(uint32_t delay, std::initializer_list<std::pair<uint64_t, uint64_t>> ranges)
{
    // The range count comes from the list, followed by two zero bytes. Ranges are neither sorted
    // nor checked; one range gives 8 + 16 = 24 bytes.
    Bytes b = fields({{delay, 4}, {ranges.size(), 2}, {0, 2}});
    for (auto [first, last] : ranges) {
        putBe(b, first, 8);
        putBe(b, last, 8);
    }
    return b;
}

inline Bytes pathChallenge(uint8_t fill = 0x5A) { return frame(DASKO_FRAME_PATH_CHALLENGE, 0, Bytes(16, fill)); }
inline Bytes ping() { return frame(DASKO_FRAME_PING, 0, {}); }
inline Bytes keyConfirm(uint32_t epoch) { return frame(DASKO_FRAME_KEY_CONFIRM, 0, fields({{epoch, 4}})); }
inline Bytes stream(uint32_t id, uint64_t offset, const Bytes &data, uint8_t flags = 0)
{
    Bytes body = fields({{id, 4}, {offset, 8}});
    body.insert(body.end(), data.begin(), data.end());
    return frame(DASKO_FRAME_STREAM, flags, body);
}

// A raw header: no rule is applied, so tests can break any field.
struct RawHeader {
    uint8_t type = DASKO_PACKET_DATA;
    uint8_t reserved9 = 0;
    // Independent of the payloadBytes given to rawPacket, so the two can disagree.
    uint16_t payloadSize = 16;
    uint32_t epoch = 1;
    uint8_t id = 7; // every byte of the connection id
    uint64_t number = 2;
    uint8_t reserved40 = 0;
};

inline Bytes rawPacket(const RawHeader &h, size_t payloadBytes)
{
    // The header is 48 bytes: magic 0-7, type 8, reserved9 at 9, size 10, epoch 12, id 16-31,
    // number 32-39, reserved40 at 40, then seven zeros.
    Bytes b = {'D', 'A', 'S', 'K', 'O', '0', '0', '1', h.type, h.reserved9};
    putBe(b, h.payloadSize, 2);
    putBe(b, h.epoch, 4);
    b.insert(b.end(), 16, h.id);
    putBe(b, h.number, 8);
    b.push_back(h.reserved40);
    b.insert(b.end(), 7, 0);
    b.insert(b.end(), payloadBytes, 0xAB);
    return b;
}

// Runs the python reference peer (scripts/dasko_ref.py) on a script of
// lines and returns its output lines.
inline std::vector<std::string> referenceLines(const char *mode, const std::string &script)
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/dasko_ref_" + mode + "_" + std::to_string(getpid()) + ".txt";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // python starts.
    std::ofstream(path) << script;
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_ref.py " + mode + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    // Not fatal: a failed popen falls through, which is why the loop and pclose below test f.
    EXPECT_NE(f, nullptr);
    std::vector<std::string> lines;
    char buffer[8192];
    while (f && fgets(buffer, sizeof buffer, f)) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    EXPECT_EQ(f ? pclose(f) : -1, 0);
    std::remove(path.c_str());
    return lines;
}

} // namespace dasko_test

#endif
