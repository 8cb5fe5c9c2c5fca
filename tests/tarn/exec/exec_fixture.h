// Helpers of the process capture and exec tests: a scratch artifact root,
// python3 as the JSON reader of every result and receipt, and the process
// groups still alive under /proc.
#ifndef TARN_EXEC_FIXTURE_H
#define TARN_EXEC_FIXTURE_H

#include "tarn_internal.h"

#include <tuz/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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

// The string as a JSON string literal.
inline std::string quoted(const std::string &s)
{
    tarn::tarn_text t{};
    tarn::tarnJsonStringWrite(&t, s.c_str());
    std::string out(t.data, t.size);
    tarn::textUnit(&t);
    return out;
}

// A live (not zombie) process under /proc: its pid, group and command line.
struct LiveProcess {
    int pid, pgrp;
    std::string cmdline;
};

// A /proc file read with plain reads: a process may vanish mid-read.
inline std::string readProc(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return out;
}

inline std::vector<LiveProcess> liveProcesses()
{
    std::vector<LiveProcess> out;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        int pid = atoi(e->d_name);
        std::string base = std::string("/proc/") + e->d_name;
        std::string stat = pid > 0 ? readProc(base + "/stat") : "";
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && state != 'Z')
            out.push_back({pid, pgrp, readProc(base + "/cmdline")});
    }
    if (proc)
        closedir(proc);
    return out;
}

inline std::vector<int> groupMembers(int pgid)
{
    std::vector<int> pids;
    for (const LiveProcess &p : liveProcesses())
        if (p.pgrp == pgid)
            pids.push_back(p.pid);
    return pids;
}

// Processes whose command line holds the token.
inline std::vector<int> holding(const std::string &token)
{
    std::vector<int> pids;
    for (const LiveProcess &p : liveProcesses())
        if (p.cmdline.find(token) != std::string::npos)
            pids.push_back(p.pid);
    return pids;
}

// Polls for up to five seconds: what another process or a detached thread
// does shows up late, and /proc has no event to wait on.
template <class Fn> bool eventually(Fn fn)
{
    for (int i = 0; i < 500; i++) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Killed processes leave /proc a moment after their pipes close.
inline bool noSurvivor(const std::string &token)
{
    return eventually([&] { return holding(token).empty(); });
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
