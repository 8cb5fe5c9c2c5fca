// The embedded compiler's file-system hook: the binding table's contract
// (EINVAL, EBUSY, Retain before Release, one Release per binding), inputs
// served through a bound table and closed exactly once, include search
// continuing past a miss, the read and name rules, and direct file access
// restored by a null binding.
#include "core/compile/libtcc_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// An in-memory file system that counts every call.
struct MemFs {
    std::map<std::string, std::string> Files;
    int Retains = 0, Releases = 0, Opens = 0, Closes = 0;
    std::vector<std::string> Log;  // "retain"/"release"/"open <path>"
    size_t ReadExtra = 0;          // a Read that reports more than asked
    TCCState *RebindFrom = nullptr;
    std::vector<int> OwnFds;  // descriptors the process opened during reads

    ~MemFs()
    {
        for (int fd : OwnFds)
            close(fd);
    }
    int RebindResult = 0, RebindErrno = 0;

    struct File {
        MemFs *Fs;
        std::string Data;
        size_t Pos = 0;
    };

    static MemFs *of(void *c) { return static_cast<MemFs *>(c); }
    TCCFileSystem table()
    {
        TCCFileSystem t{};
        t.Size = sizeof t;
        t.Version = TCC_FILE_SYSTEM_VERSION;
        t.Context = this;
        t.Retain = [](void *c) {
            of(c)->Retains++;
            of(c)->Log.push_back("retain");
        };
        t.Release = [](void *c) {
            of(c)->Releases++;
            of(c)->Log.push_back("release");
        };
        t.Open = [](void *c, const char *path, uint32_t flags, TCCFile **out) {
            MemFs *fs = of(c);
            fs->Log.push_back(std::string("open ") + path);
            if (flags != TCC_FILE_OPEN_READ)
                return TCC_FILE_ERROR;
            auto it = fs->Files.find(path);
            if (it == fs->Files.end())
                return TCC_FILE_NOT_FOUND;
            fs->Opens++;
            *out = reinterpret_cast<TCCFile *>(new File{fs, it->second});
            return TCC_FILE_SUCCESS;
        };
        t.Read = [](TCCFile *file, void *buffer, size_t size, size_t *read) {
            auto *f = reinterpret_cast<File *>(file);
            f->Fs->OwnFds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (f->Fs->RebindFrom) {
                TCCFileSystem other = f->Fs->table();
                f->Fs->RebindResult = tcc_set_file_system(f->Fs->RebindFrom, &other);
                f->Fs->RebindErrno = errno;
                f->Fs->RebindFrom = nullptr;
            }
            size_t n = std::min(size, f->Data.size() - f->Pos);
            memcpy(buffer, f->Data.data() + f->Pos, n);
            f->Pos += n;
            *read = f->Fs->ReadExtra ? size + f->Fs->ReadExtra : n;
            return TCC_FILE_SUCCESS;
        };
        t.Seek = [](TCCFile *file, int64_t offset, int origin, uint64_t *pos) {
            auto *f = reinterpret_cast<File *>(file);
            int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(f->Pos) : int64_t(f->Data.size());
            f->Pos = size_t(base + offset);
            if (pos)
                *pos = f->Pos;
            return TCC_FILE_SUCCESS;
        };
        t.Stat = [](void *, const char *, TCCFileStat *) { return TCC_FILE_NOT_FOUND; };
        t.Close = [](TCCFile *file) {
            auto *f = reinterpret_cast<File *>(file);
            f->Fs->Closes++;
            delete f;
        };
        return t;
    }
};

struct State {
    TCCState *S = tcc_new();
    std::string Errors;
    State()
    {
        tcc_set_error_func(S, this, [](void *self, const char *msg) {
            static_cast<State *>(self)->Errors += std::string(msg) + "\n";
        });
        tcc_set_options(S, "-nostdlib -nostdinc");
        tcc_set_output_type(S, TCC_OUTPUT_MEMORY);
    }
    ~State()
    {
        if (S)
            tcc_delete(S);
    }
};

int setFs(TCCState *s, const TCCFileSystem *t, int *err)
{
    errno = 0;
    int r = tcc_set_file_system(s, t);
    *err = errno;
    return r;
}

}  // namespace

TEST(TccHook, TableContract)
{
    MemFs fs;
    State st;
    int err;
    struct Case {
        const char *Name;
        void (*Edit)(TCCFileSystem &);
    } cases[] = {
        {"size 64", [](TCCFileSystem &t) { t.Size = 64; }},
        {"version 2", [](TCCFileSystem &t) { t.Version = 2; }},
        {"retain without release", [](TCCFileSystem &t) { t.Release = nullptr; }},
        {"release without retain", [](TCCFileSystem &t) { t.Retain = nullptr; }},
        {"no open", [](TCCFileSystem &t) { t.Open = nullptr; }},
        {"no stat", [](TCCFileSystem &t) { t.Stat = nullptr; }},
        {"no close", [](TCCFileSystem &t) { t.Close = nullptr; }},
    };
    for (const Case &c : cases) {
        TCCFileSystem t = fs.table();
        c.Edit(t);
        EXPECT_EQ(setFs(st.S, &t, &err), -1) << c.Name;
        EXPECT_EQ(err, EINVAL) << c.Name;
    }
    TCCFileSystem t = fs.table();
    EXPECT_EQ(setFs(nullptr, &t, &err), -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(fs.Retains, 0);

    // A larger table is accepted; neither Retain nor Release is fine too.
    t.Size = 96;
    EXPECT_EQ(setFs(st.S, &t, &err), 0);
    TCCFileSystem bare = fs.table();
    bare.Retain = bare.Release = nullptr;
    EXPECT_EQ(setFs(st.S, &bare, &err), 0);
    EXPECT_EQ(fs.Retains, 1);
    EXPECT_EQ(fs.Releases, 1);
}

TEST(TccHook, RetainBeforeReleaseAndOneReleasePerBinding)
{
    MemFs fs;
    {
        State st;
        TCCFileSystem t = fs.table();
        ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
        ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
        EXPECT_EQ(fs.Log, (std::vector<std::string>{"retain", "retain", "release"}));
    }
    EXPECT_EQ(fs.Retains, 2);
    EXPECT_EQ(fs.Releases, 2);

    // A null binding releases; a state deleted without a binding calls nothing.
    MemFs other;
    {
        State st;
        TCCFileSystem t = other.table();
        ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
        ASSERT_EQ(tcc_set_file_system(st.S, nullptr), 0);
        EXPECT_EQ(other.Releases, 1);
    }
    EXPECT_EQ(other.Releases, 1);
}

TEST(TccHook, InputsComeThroughTheTable)
{
    MemFs fs;
    fs.Files["/a/one.h"] = "#define ONE 1\n";
    fs.Files["/b/two.h"] = "#define TWO 2\n";
    fs.Files["/src/main.c"] = "#include \"one.h\"\n#include <two.h>\nint answer(void) { return ONE + TWO; }\n";
    State st;
    TCCFileSystem t = fs.table();
    ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
    // Each include search tries /a then /b: a miss moves on to the next directory.
    tcc_add_quote_include_path(st.S, "/a;/b");
    tcc_add_sysinclude_path(st.S, "/b");
    ASSERT_EQ(tcc_add_file(st.S, "/src/main.c"), 0) << st.Errors;
    ASSERT_EQ(tcc_relocate(st.S, TCC_RELOCATE_AUTO), 0) << st.Errors;
    auto answer = reinterpret_cast<int (*)(void)>(tcc_get_symbol(st.S, "answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 3);
    EXPECT_EQ(fs.Opens, 3);
    EXPECT_EQ(fs.Closes, 3);
    EXPECT_NE(std::find(fs.Log.begin(), fs.Log.end(), "open /a/two.h"), fs.Log.end());

    // The hook's descriptors are real numbers: files the process opened while
    // they were in use never share one, so the compiler's closes left them open.
    ASSERT_FALSE(fs.OwnFds.empty());
    for (int fd : fs.OwnFds)
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
}

TEST(TccHook, FailedCompileClosesEveryInputOnce)
{
    MemFs fs;
    fs.Files["/inc/bad.h"] = "int broken( {\n";
    fs.Files["/src/main.c"] = "#include \"bad.h\"\nint x;\n";
    {
        State st;
        TCCFileSystem t = fs.table();
        ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
        tcc_add_include_path(st.S, "/inc");
        EXPECT_EQ(tcc_add_file(st.S, "/src/main.c"), -1);
        EXPECT_NE(st.Errors.find("bad.h"), std::string::npos) << st.Errors;
    }
    EXPECT_EQ(fs.Opens, 2);
    EXPECT_EQ(fs.Closes, 2);
    EXPECT_EQ(fs.Releases, 1);
}

TEST(TccHook, RebindingWhileAnInputIsOpenIsBusy)
{
    MemFs fs;
    fs.Files["/src/main.c"] = "int x;\n";
    State st;
    TCCFileSystem t = fs.table();
    ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
    fs.RebindFrom = st.S;
    ASSERT_EQ(tcc_add_file(st.S, "/src/main.c"), 0) << st.Errors;
    EXPECT_EQ(fs.RebindResult, -1);
    EXPECT_EQ(fs.RebindErrno, EBUSY);
    // The old binding stayed: one Retain, nothing released yet.
    EXPECT_EQ(fs.Retains, 1);
    EXPECT_EQ(fs.Releases, 0);
}

TEST(TccHook, ReadAndNameRules)
{
    MemFs fs;
    fs.Files["/src/main.c"] = "int x = 1;\n";
    fs.ReadExtra = 1;
    State st;
    TCCFileSystem t = fs.table();
    ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
    // The compiler takes a failed read for the end of its input: nothing of
    // the file is compiled, and nothing past the buffer was written.
    tcc_add_file(st.S, "/src/main.c");
    ASSERT_EQ(tcc_relocate(st.S, TCC_RELOCATE_AUTO), 0) << st.Errors;
    EXPECT_EQ(tcc_get_symbol(st.S, "x"), nullptr);
    EXPECT_EQ(fs.Closes, fs.Opens);

    // A name that is not UTF-8 never reaches the table.
    fs.Log.clear();
    EXPECT_EQ(tcc_add_file(st.S, "/src/\xff.c"), -1);
    EXPECT_TRUE(fs.Log.empty());
}

TEST(TccHook, NullBindingRestoresDirectAccess)
{
    char dir[] = "/tmp/nuvo-hook-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/direct.c";
    FILE *f = fopen(path.c_str(), "w");
    fputs("int direct(void) { return 7; }\n", f);
    fclose(f);

    MemFs fs;
    State st;
    TCCFileSystem t = fs.table();
    ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
    EXPECT_EQ(tcc_add_file(st.S, path.c_str()), -1);  // the table has no such file
    ASSERT_EQ(tcc_set_file_system(st.S, nullptr), 0);
    ASSERT_EQ(tcc_add_file(st.S, path.c_str()), 0) << st.Errors;
    ASSERT_EQ(tcc_relocate(st.S, TCC_RELOCATE_AUTO), 0) << st.Errors;
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(tcc_get_symbol(st.S, "direct"))(), 7);
    unlink(path.c_str());
    rmdir(dir);
}

// The numbers the hook reserves for its inputs are kept for later inputs:
// a compile that opens many headers, a few at a time, holds a few numbers
// and gives them back, and a second compile reserves none.
TEST(TccHook, InputNumbersAreReusedNotLeaked)
{
    auto reserved = [] {
        int n = 0;
        char link[64];
        for (int fd = 0; fd < 4096; ++fd) {
            std::string path = "/proc/self/fd/" + std::to_string(fd);
            ssize_t size = readlink(path.c_str(), link, sizeof link - 1);
            n += size > 0 && std::string(link, size_t(size)) == "anon_inode:[eventfd]";
        }
        return n;
    };
    MemFs fs;
    std::string main;
    for (int i = 0; i < 40; ++i) {
        std::string name = "h" + std::to_string(i) + ".h";
        // Chains of four headers: several inputs open at once.
        std::string next = i % 4 != 3 ? "#include \"h" + std::to_string(i + 1) + ".h\"\n" : "";
        fs.Files["/inc/" + name] = "#pragma once\n" + next + "int v" + std::to_string(i) + ";\n";
        main += "#include \"" + name + "\"\n";
    }
    fs.Files["/src/main.c"] = main + "int last(void) { return 1; }\n";
    auto compile = [&] {
        State st;
        TCCFileSystem t = fs.table();
        ASSERT_EQ(tcc_set_file_system(st.S, &t), 0);
        tcc_add_include_path(st.S, "/inc");
        ASSERT_EQ(tcc_add_file(st.S, "/src/main.c"), 0) << st.Errors;
    };
    int before = reserved();
    compile();
    int held = reserved();
    EXPECT_LE(held - before, 16);
    compile();
    EXPECT_EQ(reserved(), held);
    EXPECT_EQ(fs.Closes, fs.Opens);
}
