// The pack sub-command through the executable: python reads every field and
// entry of the output on its own, the packed copy starts from its archive,
// packing a packed copy keeps one archive, strip gives back the base bytes,
// list and extract (also of a legacy archive), and misuse and failures, a
// failure part-way leaving the previous output whole.
#include "nuvo/core/host_process.h"

#include <algorithm>
#include <random>

#include <sys/stat.h>

using namespace hosttest;

namespace {

const char *kPackUsage =
    "usage:\n"
    "  nuvo pack <site-dir> -o <out>              pack site onto nuvo\n"
    "  nuvo pack --list <executable>              list archive entries\n"
    "  nuvo pack --extract <executable> -d <dir>  extract archive\n"
    "  nuvo pack --strip <executable> -o <out>    restore base binary\n";

std::string noise(size_t n)
{
    std::mt19937 gen(7);
    std::string s(n, 0);
    for (char &c : s)
        c = char(gen());
    return s;
}

// A site whose entries exercise both codecs and the byte order of paths.
void makeSite(const fs::path &site)
{
    writeFile(site / "nuvo.json", R"({"services": [], "engine": {"workers": 1}})");
    writeFile(site / "Big.txt", std::string(64, 'a'));            // 64 bytes: always stored
    writeFile(site / "a/long.txt", std::string(4000, 'b') + "x"); // compresses
    writeFile(site / "a/noise.bin", noise(3000));                 // does not shrink: stored
    writeFile(site / "a/.DS_Store", "skipped");
    writeFile(site / "Thumbs.db", "skipped");
    writeFile(site / "z/empty", "");
}

bool sameBytes(const fs::path &a, const fs::path &b) { return readFile(a) == readFile(b); }

}  // namespace

TEST(Pack, WriteVerifyRunStrip)
{
    TempDir dir;
    makeSite(dir / "site");
    std::string out = (dir / "packed").string();
    Result r = run({"pack", (dir / "site").string(), "-o", out});
    ASSERT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[pack] base "), std::string::npos);
    EXPECT_NE(r.Out.find(" + 5 files, compressing...\n"), std::string::npos);
    EXPECT_NE(r.Out.find("[pack] " + out + ": 5 entries (lzma 1, store 4), archive "), std::string::npos) << r.Out;
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Every header, index and trailer field and every entry, read by python.
    std::string site = (dir / "site").string();
    fs::remove(dir / "site/a/.DS_Store");
    fs::remove(dir / "site/Thumbs.db");
    ASSERT_EQ(python("check " + out + " " + NUVO_EXE + " " + site), 0);

    Process p(out, {});
    ASSERT_TRUE(p.waitFor("[nuvo] running"));
    p.signal(SIGTERM);
    Result ran = p.finish();
    EXPECT_EQ(ran.Code, 0);
    EXPECT_EQ(hostLines(ran.Out)[0], "[nuvo] app pack: 5 entries (tuz-v1)");

    // Packing from a packed copy cuts the old archive off.
    writeFile(dir / "site/nuvo.json", R"({"services": []})");
    std::string again = (dir / "again").string();
    Result second = run({"pack", site, "-o", again}, "", out);
    ASSERT_EQ(second.Code, 0) << second.Out;
    EXPECT_NE(second.Out.find("[pack] base already packed, stripping previous archive\n"), std::string::npos);
    ASSERT_EQ(python("check " + again + " " + NUVO_EXE + " " + site), 0);

    std::string base = (dir / "base").string();
    Result strip = run({"pack", "--strip", again, "-o", base});
    EXPECT_EQ(strip.Code, 0) << strip.Out;
    EXPECT_NE(strip.Out.find("[pack] stripped "), std::string::npos);
    EXPECT_TRUE(sameBytes(base, NUVO_EXE));
    Result none = run({"pack", "--strip", base, "-o", (dir / "other").string()});
    EXPECT_EQ(none.Code, 1);
    EXPECT_EQ(none.Out, "[pack] no app pack appended\n");
    EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(Pack, ListAndExtract)
{
    TempDir dir;
    makeSite(dir / "site");
    std::string out = (dir / "packed").string();
    ASSERT_EQ(run({"pack", (dir / "site").string(), "-o", out}).Code, 0);
    Result list = run({"pack", "--list", out});
    EXPECT_EQ(list.Code, 0);
    EXPECT_EQ(list.Out, "        size path\n"
                        "          64 Big.txt\n"
                        "        4001 a/long.txt\n"
                        "        3000 a/noise.bin\n"
                        "          42 nuvo.json\n"
                        "           0 z/empty\n"
                        "-- 5 entries, 7107 bytes (tuz-v1)\n")
        << list.Out;
    Result extract = run({"pack", "--extract", out, "-d", (dir / "x/y").string()});
    EXPECT_EQ(extract.Code, 0) << extract.Out;
    EXPECT_EQ(extract.Out, "[pack] extracted 5 entries to " + (dir / "x/y").string() + "\n");
    for (const char *name : {"nuvo.json", "Big.txt", "a/long.txt", "a/noise.bin", "z/empty"})
        EXPECT_TRUE(sameBytes(dir / "site" / name, dir / "x/y" / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "x/y/Thumbs.db"));

    std::string legacy = (dir / "legacy").string();
    ASSERT_EQ(python("build " + legacy + " " + NUVO_EXE + " legacy"), 0);
    Result old = run({"pack", "--list", legacy});
    EXPECT_EQ(old.Code, 0);
    EXPECT_NE(old.Out.find("-- 2 entries, "), std::string::npos);
    EXPECT_NE(old.Out.find(" bytes (nvopack-v1)\n"), std::string::npos) << old.Out;
    Result bad = run({"pack", "--list", NUVO_EXE});
    EXPECT_EQ(bad.Code, 1);
    EXPECT_EQ(bad.Out, "[pack] no app pack appended\n");
}

TEST(Pack, MisuseShowsUsage)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"pack"},
                                          {"pack", "--bogus", "x"},
                                          {"pack", "site"},
                                          {"pack", "site", "-o"},
                                          {"pack", "a", "b", "-o", "x"},
                                          {"pack", "site", "-o", "x", "-z"},
                                          {"pack", "site", "-o", "x", "-o", "y"},
                                          {"pack", "--list"},
                                          {"pack", "--extract", "exe"},
                                          {"pack", "--strip", "exe", "-d", "dir"}}) {
        Result r = run(args);
        EXPECT_EQ(r.Code, 2) << args.size();
        EXPECT_EQ(r.Out, kPackUsage);
    }
}

TEST(Pack, FailuresLeaveNoOutput)
{
    TempDir dir;
    fs::create_directories(dir / "bare");
    writeFile(dir / "bare/index.html", "x");
    Result noConfig = run({"pack", (dir / "bare").string(), "-o", (dir / "out").string()});
    EXPECT_EQ(noConfig.Code, 1);
    EXPECT_EQ(noConfig.Out, "[pack] site directory must contain nuvo.json: " + (dir / "bare").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));

    // The output may not be the running executable, under any name.
    makeSite(dir / "site");
    std::string self = (dir / "self").string();
    fs::copy_file(NUVO_EXE, self);
    fs::create_symlink(self, dir / "alias");
    Result same = run({"pack", (dir / "site").string(), "-o", (dir / "alias").string()}, "", self);
    EXPECT_EQ(same.Code, 1);
    EXPECT_EQ(same.Out, "[pack] output must differ from the running executable\n");
    EXPECT_TRUE(sameBytes(self, NUVO_EXE));

    Result noDir = run({"pack", (dir / "site").string(), "-o", (dir / "missing/out").string()});
    EXPECT_EQ(noDir.Code, 1);
    EXPECT_EQ(noDir.Out.substr(noDir.Out.find("[pack] cannot")),
              "[pack] cannot create output: " + (dir / "missing/out").string() + "\n");
}

// A pack or a strip onto an existing file that fails part-way (here a file
// size limit, as a disk that fills) leaves the previous file whole and no
// partial file beside it; one that succeeds replaces it.
TEST(Pack, AFailedWriteKeepsThePreviousOutput)
{
    TempDir dir;
    makeSite(dir / "site");
    writeFile(dir / "out/previous", "the previous executable\n");
    fs::copy_file(dir / "out/previous", dir / "out/app");
    std::string app = (dir / "out/app").string();
    // Under a limit well below the executable's size the copy fails.
    auto limited = [&](const std::string &args) {
        return capture("sh -c 'trap \"\" XFSZ; ulimit -f 1024; exec \"$0\" \"$@\"' " + std::string(NUVO_EXE) + " " +
                       args + " 2>&1; echo \"exit $?\"");
    };
    std::string packed = limited("pack " + (dir / "site").string() + " -o " + app);
    EXPECT_NE(packed.find("[pack] cannot write output: " + app + "\nexit 1\n"), std::string::npos) << packed;
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir / "out"))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"app", "previous"}));
    EXPECT_TRUE(sameBytes(dir / "out/app", dir / "out/previous"));

    ASSERT_EQ(run({"pack", (dir / "site").string(), "-o", (dir / "packed").string()}).Code, 0);
    std::string stripped = limited("pack --strip " + (dir / "packed").string() + " -o " + app);
    EXPECT_NE(stripped.find("[pack] write failed: " + app + "\nexit 1\n"), std::string::npos) << stripped;
    EXPECT_TRUE(sameBytes(dir / "out/app", dir / "out/previous"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);

    // Without the limit the same pack replaces it.
    Result r = run({"pack", (dir / "site").string(), "-o", app});
    ASSERT_EQ(r.Code, 0) << r.Out;
    fs::remove(dir / "site/a/.DS_Store");
    fs::remove(dir / "site/Thumbs.db");
    ASSERT_EQ(python("check " + app + " " + NUVO_EXE + " " + (dir / "site").string()), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);
}
