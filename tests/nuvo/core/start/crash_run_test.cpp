// Crash dumps of the built nuvo: a script faults in each of the ways the host
// dumps (null pointer, integer division by zero, illegal instruction, stack
// overflow), each in a run of its own; the committed reader checks every
// dump against its summary. Signals outside the list write nothing, two
// faulting threads write one dump, and a full dump that cannot be written
// leaves a normal one in the same file. Dumps are never served, whatever
// directory they are in, and a start keeps only the newest few.
#include "nuvo/core/host_process.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <sys/stat.h>

using namespace hosttest;

namespace {

const std::string kScript = R"(#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
static int depth(int n)
{
    volatile char pad[512];
    pad[0] = (char)n;
    return depth(n + 1) + pad[0];
}
static int32_t recurseOnThread(ptr data)
{
    (void)data;
    return depth(0);
}
static int32_t faultOnThread(ptr data)
{
    (void)data;
    *(volatile int *)0 = 1;
    return 0;
}
void ServiceInit(NUVO_HostInfo *host)
{
    const char *what = nuvoAppArgument(0);
    volatile int zero = 0;
    (void)host;
    if (!what)
        return;
    if (strcmp(what, "null") == 0)
        *(volatile int *)0 = 1;
    else if (strcmp(what, "divide") == 0)
        printf("%d\n", 1 / zero);
    else if (strcmp(what, "ud2") == 0)
        __asm__ volatile("ud2");
    else if (strcmp(what, "recurse") == 0)
        printf("%d\n", depth(0));
    else if (strcmp(what, "recurse-thread") == 0)
        tuzThreadWait(tuzThreadCreate(recurseOnThread, NULL, 0));
    else if (strcmp(what, "trap") == 0)
        __asm__ volatile("int3");
    else if (strcmp(what, "threads") == 0) {
        xthread *a = tuzThreadCreate(faultOnThread, NULL, 0);
        xthread *b = tuzThreadCreate(faultOnThread, NULL, 0);
        tuzThreadWait(a);
        tuzThreadWait(b);
    }
}
)";

struct Site {
    TempDir Dir;
    Site()
    {
        writeJobSite(Dir.path(), kScript);
        fs::create_directories(Dir / "dumps");
    }
    std::string config() const { return (Dir / "nuvo.json").string(); }
    fs::path dumps() const { return Dir / "dumps"; }
    // Runs exe with NUVO_CRASH_DUMP_DIR and a umask that lets everyone read.
    std::unique_ptr<Process> start(const std::string &exe, const std::vector<std::string> &args,
                                   const std::string &directory = "") const
    {
        setenv("NUVO_CRASH_DUMP_DIR", directory.empty() ? dumps().c_str() : directory.c_str(), 1);
        mode_t old = umask(0);
        auto p = std::make_unique<Process>(exe, args, Dir.path().string());
        umask(old);
        unsetenv("NUVO_CRASH_DUMP_DIR");
        return p;
    }
    std::vector<fs::path> files() const
    {
        std::vector<fs::path> out;
        for (const auto &entry : fs::directory_iterator(dumps()))
            out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Empty after a good check, else what went wrong.
    std::string checkOneDump(const std::string &code, int signal, const std::string &kind, pid_t pid) const
    {
        std::vector<fs::path> all = files();
        if (all.size() != 2 || all[0].extension() != ".dmp" || all[1].extension() != ".txt" ||
            all[0].stem() != all[1].stem())
            return "files: " + std::to_string(all.size());
        if (all[0].filename().string().rfind("crash_" + std::to_string(pid) + "_", 0) != 0)
            return "name " + all[0].filename().string();
        for (const fs::path &p : all) {
            struct stat st{};
            if (stat(p.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600)
                return p.filename().string() + " mode " + std::to_string(st.st_mode & 07777);
        }
        std::string verdict = capture(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR
                                      "/tests/nuvo/core/start/crash_check.py " + all[0].string() + " " +
                                      all[1].string() + " " + code + " " + std::to_string(signal) + " " + kind);
        return verdict == "ok\n" ? "" : verdict;
    }
};

}  // namespace

TEST(CrashRun, EachDumpedFaultWritesADumpAndEndsByItsSignal)
{
    const struct {
        const char *What;
        const char *Code;
        int Signal;
    } cases[] = {
        {"null", "c0000005", SIGSEGV},
        {"divide", "c0000094", SIGFPE},
        {"ud2", "c000001d", SIGILL},
        {"recurse", "c00000fd", SIGSEGV},
        // A runtime thread's overflow runs the handler on its own alternate stack.
        {"recurse-thread", "c00000fd", SIGSEGV},
    };
    // A disk that a loaded machine makes slow may end a full dump at its
    // bound, and the normal one is written instead: that is allowed for a
    // case, as long as most cases show a whole full dump.
    size_t fallbacks = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        Site site;
        auto p = site.start(NUVO_EXE, {site.config(), "--", c.What});
        KillAfter guard(p->pid(), 120);
        pid_t pid = p->pid();
        Result r = p->finish();
        EXPECT_EQ(r.Code, 128 + c.Signal) << r.Out;
        std::string full = site.checkOneDump(c.Code, c.Signal, "full", pid);
        if (!full.empty()) {
            ++fallbacks;
            EXPECT_EQ(site.checkOneDump(c.Code, c.Signal, "normal", pid), "") << full;
        }
    }
    EXPECT_LT(fallbacks * 2, std::size(cases));
}

// Two threads fault at once: the second waits for the first one's dump, so
// it is complete, and only one is written. Its kind is not the point here: a
// disk that a loaded machine makes slow may end the full dump at its bound,
// and the normal one is written instead.
TEST(CrashRun, TwoFaultingThreadsWriteOneDump)
{
    Site site;
    auto p = site.start(NUVO_EXE, {site.config(), "--", "threads"});
    KillAfter guard(p->pid(), 120);
    pid_t pid = p->pid();
    Result r = p->finish();
    EXPECT_EQ(r.Code, 128 + SIGSEGV) << r.Out;
    EXPECT_EQ(site.checkOneDump("c0000005", SIGSEGV, "any", pid), "");
    std::vector<fs::path> all = site.files();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(readFile(all[1]).find("thread=" + std::to_string(pid) + " "), std::string::npos)
        << "a worker thread faulted, not the main one";
}

// With files capped at 16 MiB the full dump fails and the normal one (the
// faulting thread's stack) is written in its place, without registers.
TEST(CrashRun, NormalDumpWhenTheFullOneCannotBeWritten)
{
    Site site;
    auto p = site.start("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 16384; exec \"$0\" \"$@\"", NUVO_EXE,
                                    site.config(), "--", "null"});
    KillAfter guard(p->pid(), 120);
    pid_t pid = p->pid();
    Result r = p->finish();
    EXPECT_EQ(r.Code, 128 + SIGSEGV) << r.Out;
    EXPECT_EQ(site.checkOneDump("c0000005", SIGSEGV, "normal", pid), "");
}

// A breakpoint, an abort and a fault signal sent by another process end the
// run by their signal and write nothing.
TEST(CrashRun, SignalsOutsideTheListWriteNothing)
{
    {
        Site site;
        auto p = site.start(NUVO_EXE, {site.config(), "--", "trap"});
        KillAfter guard(p->pid(), 120);
        Result r = p->finish();
        EXPECT_EQ(r.Code, 128 + SIGTRAP) << r.Out;
        EXPECT_TRUE(site.files().empty());
    }
    for (int signal : {SIGABRT, SIGSEGV}) {
        SCOPED_TRACE(signal);
        Site site;
        auto p = site.start(NUVO_EXE, {site.config()});
        KillAfter guard(p->pid(), 120);
        ASSERT_TRUE(p->waitFor("[nuvo] running, press Ctrl+C to stop")) << p->output();
        p->signal(signal);
        Result r = p->finish();
        EXPECT_EQ(r.Code, 128 + signal) << r.Out;
        EXPECT_TRUE(site.files().empty());
    }
}

// A dump directory that leaves no room for the name writes nothing, not even
// in the current directory.
TEST(CrashRun, OverlongDirectoryWritesNothing)
{
    Site site;
    std::string directory = site.dumps().string() + "/" + std::string(480, 'd');
    auto p = site.start(NUVO_EXE, {site.config(), "--", "null"}, directory);
    KillAfter guard(p->pid(), 120);
    Result r = p->finish();
    EXPECT_EQ(r.Code, 128 + SIGSEGV) << r.Out;
    EXPECT_TRUE(site.files().empty());
    for (const auto &entry : fs::directory_iterator(site.Dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("crash_", 0), std::string::npos) << entry.path();
}

namespace {

// A site whose "files" server serves the application directory itself, and
// whose job faults on demand; the dumps go where the environment says, or
// to the state directory under a home of the test's own.
struct ServedSite : Site {
    TempDir Home;
    uint16_t Port = freePort();
    ServedSite()
    {
        writeFile(Dir / "nuvo.json", R"({"engine": {"workers": 1}, "services": [
            {"class": "custom", "name": "job", "devfile": "main.c"},
            {"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" +
                                         std::to_string(Port) + "}]}");
        writeFile(Dir / "index.html", "home\n");
    }
    std::unique_ptr<Process> startIn(const std::string &dumps, const std::vector<std::string> &args)
    {
        const char *home = getenv("HOME");
        std::string saved = home ? home : "";
        setenv("HOME", Home.path().c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        if (!dumps.empty())
            setenv("NUVO_CRASH_DUMP_DIR", dumps.c_str(), 1);
        auto p = std::make_unique<Process>(NUVO_EXE, args, Dir.path().string());
        unsetenv("NUVO_CRASH_DUMP_DIR");
        if (home)
            setenv("HOME", saved.c_str(), 1);
        return p;
    }
    std::string status(const std::string &path) const
    {
        return capture("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(Port) + path);
    }
};

// The dump's path from the line the crash printed; empty without one.
std::string dumpNamed(const std::string &out)
{
    const std::string marker = "[nuvo] crash dump written: ";
    size_t at = out.find(marker);
    if (at == std::string::npos)
        return "";
    size_t end = out.find('\n', at);
    return out.substr(at + marker.size(), end - at - marker.size());
}

}  // namespace

// By default dumps go to a private directory of the state home, never one
// the host serves; a dump directory inside the static root is not served
// either, nor its files under any spelling, nor a hard link to one.
TEST(CrashRun, DumpsAreNeverServedAfterARestart)
{
    ServedSite site;
    {
        auto p = site.startIn("", {site.config(), "--", "null"});
        KillAfter guard(p->pid(), 120);
        Result r = p->finish();
        EXPECT_EQ(r.Code, 128 + SIGSEGV) << r.Out;
        fs::path dump = dumpNamed(r.Out);
        fs::path state = site.Home / ".local/state/nuvo/crash";
        EXPECT_EQ(dump.parent_path(), state) << r.Out;
        EXPECT_TRUE(fs::is_regular_file(dump)) << dump;
        EXPECT_TRUE(fs::is_regular_file(fs::path(dump).replace_extension(".txt"))) << dump;
        struct stat st{};
        ASSERT_EQ(stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Into the static root: the crash, then a restart serving that root.
    {
        auto p = site.startIn(site.dumps().string(), {site.config(), "--", "null"});
        KillAfter guard(p->pid(), 120);
        Result r = p->finish();
        ASSERT_EQ(r.Code, 128 + SIGSEGV) << r.Out;
    }
    std::vector<fs::path> all = site.files();
    ASSERT_EQ(all.size(), 2u);
    std::string name = all[0].filename().string();
    fs::create_directories(site.Dir / "copies");
    fs::create_hard_link(all[0], site.Dir / "copies/page.html");
    fs::copy_file(all[0], site.Dir / "moved_crash_1_20240101_000000.dmp");
    fs::rename(site.Dir / "moved_crash_1_20240101_000000.dmp", site.Dir / "crash_1_20240101_000000.dmp");
    auto p = site.startIn(site.dumps().string(), {site.config()});
    KillAfter guard(p->pid(), 120);
    ASSERT_TRUE(p->waitFor("[nuvo] running, press Ctrl+C to stop")) << p->output();
    EXPECT_EQ(site.status("/index.html"), "200");
    std::string upper = name;
    for (char &c : upper)
        c = char(toupper(c));
    const std::string paths[] = {"/dumps/" + name,   "/DUMPS/" + upper, "/dumps/" + all[1].filename().string(),
                                 "/copies/page.html", "/crash_1_20240101_000000.dmp", "/CRASH_1_20240101_000000.DMP"};
    for (const std::string &path : paths)
        EXPECT_EQ(site.status(path), "404") << path;
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish().Code, 0);
}

// A directory that already holds many dumps keeps the newest few: after the
// start at most four remain, so the next crash leaves five.
TEST(CrashRun, AStartKeepsOnlyTheNewestDumps)
{
    ServedSite site;
    for (int i = 0; i < 7; ++i) {
        std::string stem = "crash_" + std::to_string(100 + i) + "_20240101_00000" + std::to_string(i);
        writeFile(site.dumps() / (stem + ".dmp"), "old dump\n");
        writeFile(site.dumps() / (stem + ".txt"), "old summary\n");
        fs::last_write_time(site.dumps() / (stem + ".dmp"),
                            fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    writeFile(site.dumps() / "notes.txt", "kept\n");
    auto p = site.startIn(site.dumps().string(), {site.config()});
    KillAfter guard(p->pid(), 120);
    ASSERT_TRUE(p->waitFor("[nuvo] running, press Ctrl+C to stop")) << p->output();
    EXPECT_NE(p->output().find("[nuvo] crash dumps: removed the 3 oldest from " + site.dumps().string() +
                               " (at most 5 are kept)"),
              std::string::npos)
        << p->output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish().Code, 0);
    std::vector<std::string> left;
    for (const fs::path &f : site.files())
        left.push_back(f.filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"crash_103_20240101_000003.dmp", "crash_103_20240101_000003.txt",
                                              "crash_104_20240101_000004.dmp", "crash_104_20240101_000004.txt",
                                              "crash_105_20240101_000005.dmp", "crash_105_20240101_000005.txt",
                                              "crash_106_20240101_000006.dmp", "crash_106_20240101_000006.txt",
                                              "notes.txt"}));
}
