// Helpers of the process capture and exec tests: a scratch artifact root,
// python3 as the JSON reader of every result and receipt, and the process
// groups still alive under /proc.
#ifndef TARN_EXEC_FIXTURE_H
#define TARN_EXEC_FIXTURE_H

#include "tarn_internal.h"

#include <tuz/json.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tarntest {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const fs::path &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

inline unsigned modeOf(const fs::path &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// python3 json.loads of the text; "" when it parses, else its complaint.
inline std::string pythonJsonError(const std::string &text)
{
    char name[] = "/tmp/tarn_json_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return "mkstemp";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return "write";
    }
    close(fd);
    std::string command = std::string(NUVO_PYTHON) +
                          " -c 'import json,sys; json.loads(open(sys.argv[1],encoding=\"utf-8\").read())' " + name +
                          " 2>&1";
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[512];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int status = pipe ? pclose(pipe) : -1;
    unlink(name);
    return status == 0 ? "" : (out.empty() ? "python3 failed" : out);
}

inline std::string stringify(const xvalue *value)
{
    size_t size = 0;
    char *text = tuzJsonStringify(value, false, &size);
    std::string out = text ? std::string(text, size) : std::string();
    tuzFree(text);
    return out;
}

// A fresh directory per test, removed afterwards, with an anchored handle.
struct ScratchRoot {
    fs::path dir;
    xroot *root = nullptr;

    explicit ScratchRoot(const char *tag = "root")
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / ("tarn_exec_" + std::to_string(::getpid()) + "_" +
                                                info->test_suite_name() + "_" + info->name() + "_" + tag);
        fs::remove_all(dir);
        fs::create_directories(dir);
        dir = fs::canonical(dir);
        root = tuzRootOpen(dir.c_str());
        EXPECT_NE(root, nullptr);
    }
    ~ScratchRoot()
    {
        tuzRootClose(root);
        fs::remove_all(dir);
    }
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    // Names of the capture directories in the store.
    std::vector<std::string> captures() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir / "process", ec))
            if (e.path().filename().string()[0] != '.')
                out.push_back(e.path().filename().string());
        return out;
    }
};

}  // namespace tarntest

#endif
