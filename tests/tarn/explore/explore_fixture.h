// The exploration tools' fixtures: the generated tree, files and notes.
#ifndef TARN_EXPLORE_FIXTURE_H
#define TARN_EXPLORE_FIXTURE_H

#include "explore_internal.h"
#include "tarn/paths/paths_fixture.h"

#include <sys/stat.h>

#include <string>

namespace tarntest {

inline void touch(const fs::path &path, const std::string &data = "")
{
    fs::create_directories(path.parent_path());
    spit(path, data);
}

// The generated tree of every entry kind (scripts/make_explore_tree.py).
inline void generateTree(const std::string &dest)
{
    std::string command = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/scripts/make_explore_tree.py '" + dest + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

// The output without its trailing notes in brackets.
inline std::string withoutNotes(const std::string &text)
{
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[start] != '[')
            kept.append(text, start, end - start);
        start = end;
    }
    return kept;
}

}  // namespace tarntest

#endif
