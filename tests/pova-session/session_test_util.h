// Shared by the session library's journal and statistics tests: a session
// owner, a scratch directory removed at scope end, file helpers, and the
// python3 reader that checks every journal a test writes.
#ifndef POVA_SESSION_TEST_UTIL_H
#define POVA_SESSION_TEST_UTIL_H

#include <pova/session.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sessiontest {

struct Session {
    pova_session *s = nullptr;
    explicit Session(const pova_session_config *config = nullptr)
    {
        pova_error error;
        s = povaSessionCreate(config, &error);
        EXPECT_NE(s, nullptr) << error.sMessage;
    }
    ~Session() { povaSessionDestroy(s); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    operator pova_session *() const { return s; }
    pova_session *operator->() const { return s; }
};

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char tmpl[] = "/tmp/pova-session-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline pova_session_stats stats(const pova_session *s)
{
    pova_session_stats st{};
    EXPECT_TRUE(povaSessionGetStats(s, &st));
    return st;
}

struct ReaderOutput {
    int status;
    std::string text;
};

// What an outside reader makes of a journal (read_journal.py beside the
// journal tests): status 0 and one line per verified record.
inline ReaderOutput readJournal(const std::string &path)
{
    std::string command = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR +
                          "/tests/pova-session/journal/read_journal.py '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ReaderOutput out{-1, {}};
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.text.append(buffer, n);
    out.status = pclose(pipe);
    return out;
}

}  // namespace sessiontest

#endif
