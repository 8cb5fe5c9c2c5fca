// Shared by the image validation tests: the committed fixtures and their
// manifest (scripts/make_image_fixtures.py), and a call with fresh info.
#ifndef NUVO_TESTS_IMAGE_TEST_UTIL_H
#define NUVO_TESTS_IMAGE_TEST_UTIL_H

#include <nuvo_image.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace imagetest {

// Turns manifest names into paths and bytes under NUVO_SOURCE_DIR, and wraps the C call so that a
// test gets a status together with facts from that call alone. Tests walk manifest(), load each
// row's bytes with fixture() and pass them to validate().
inline std::string fixturePath(const std::string &name) { return std::string(NUVO_SOURCE_DIR) + "/tests/data/image/" + name; }

inline std::vector<uint8_t> fixture(const std::string &name)
{
    std::ifstream in(fixturePath(name), std::ios::binary);
    // A file that cannot be opened gives an empty vector here, with no error of its own.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
    std::string Name, Mime, Status;
    uint32_t Width = 0, Height = 0;
};

inline std::vector<Fixture> manifest()
{
    std::vector<Fixture> out;
    std::ifstream in(fixturePath("fixtures.txt"));
    for (std::string line; std::getline(in, line);) {
        // Blank lines and # comments carry no row.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Fixture f;
        fields >> f.Name >> f.Mime >> f.Status >> f.Width >> f.Height;
        out.push_back(f);
    }
    return out;
}

struct Result {
    nuvo_image_status Status;
    nuvo_image_info Info;
};

inline Result validate(const std::vector<uint8_t> &data, const char *mime, const nuvo_image_limits *limits = nullptr)
{
    Result r{};
    // The call reads Size to learn how large the caller's struct is, so it must be set first.
    r.Info.Size = sizeof r.Info;
    r.Status = nuvoImageValidate(data.data(), data.size(), mime, limits, &r.Info);
    return r;
}

inline nuvo_image_limits defaults()
{
    nuvo_image_limits l;
    nuvoImageLimitsInit(&l);
    return l;
}

}  // namespace imagetest

#endif
