// Application files in process: the /app path mapping, the VFS runtime with
// the site directory hiding the archive's files (ASCII case-insensitive),
// snapshots, the locator on short files, and the embedding entry's records,
// single active run, package path and app addresses.
#include "core/host_internal.h"
#include "nuvo/core/host_process.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/value.h>
#include <tuz/json.h>

#include <atomic>
#include <thread>

using namespace hosttest;

namespace {

std::string mapped(const char *root, const char *path)
{
    char *m = nuvoAppPathMap(root, path);
    std::string out = m ? m : "<refused>";
    tuzFree(m);
    return out;
}

std::string readApp(const char *path)
{
    size_t size = 0;
    uint8_t *data = nuvoAppReadAll(path, &size);
    std::string out = data ? std::string(reinterpret_cast<char *>(data), size) : "<none>";
    tuzFree(data);
    return out;
}

}  // namespace

TEST(AppFiles, PathMap)
{
    struct Case {
        const char *Root;
        const char *Path;
        const char *Want;
    } cases[] = {
        {nullptr, "/app", "/app"},
        {nullptr, "/app/a/b.txt", "/app/a/b.txt"},
        {nullptr, "/app/a\\b.txt", "/app/a/b.txt"},
        {nullptr, "/app\\a", "<refused>"},
        {nullptr, "/app/", "<refused>"},
        {nullptr, "/app//a", "<refused>"},
        {nullptr, "/app/a/../b", "<refused>"},
        {nullptr, "/app/./a", "<refused>"},
        {nullptr, "/application", "<refused>"},
        {nullptr, ".", "/app"},
        {nullptr, "www/index.html", "/app/www/index.html"},
        {nullptr, "../x", "<refused>"},
        {nullptr, "a/../../x", "<refused>"},
        {nullptr, "", "<refused>"},
        {nullptr, nullptr, "<refused>"},
        {"/srv/site", "/srv/site/www/a.css", "/app/www/a.css"},
        {"/srv/site", "/srv/site", "/app"},
        {"/srv/site", "/srv/other/a.css", "<refused>"},
        {"/srv/site", "/srv/sitex/a", "<refused>"},
        {nullptr, "/srv/site/a", "<refused>"},
        {"relative", "/srv/site/a", "<refused>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mapped(c.Root, c.Path), c.Want) << (c.Path ? c.Path : "null");
}

TEST(AppFiles, RuntimeMountsAndSnapshot)
{
    TempDir dir;
    writeFile(dir / "site/nuvo.json", "disk");
    writeFile(dir / "site/only-disk.txt", "d");
    std::string archive = (dir / "archive").string();
    writeFile(dir / "empty", "");
    ASSERT_EQ(python("build " + archive + " " + (dir / "empty").string() + " zoz"), 0);

    ASSERT_TRUE(nuvoVfsRuntimeInit());
    ASSERT_TRUE(nuvoVfsRuntimeInit());  // a second call keeps the runtime
    EXPECT_NE(nuvoSdkVfs(), nullptr);
    EXPECT_FALSE(nuvoVfsMountConfigDir(""));
    ASSERT_TRUE(nuvoVfsMountConfigDir((dir / "site").c_str()));
    EXPECT_EQ(std::string(nuvoApplicationRoot()), (dir / "site").string());
    char message[NUVO_MESSAGE_SIZE];
    ASSERT_EQ(nuvoAppPackMountFile(archive.c_str(), message, sizeof message), 1) << message;
    EXPECT_TRUE(nuvoVfsPackMounted());
    EXPECT_EQ(nuvoVfsPackEntryCount(), 2u);
    EXPECT_EQ(nuvoVfsPackFormat(), 1u);

    EXPECT_EQ(readApp("nuvo.json"), "disk");  // the directory hides the archive
    EXPECT_EQ(readApp("/app/ONLY-DISK.txt"), "d");
    EXPECT_EQ(readApp("WWW/Index.HTML").substr(0, 14), "<p>archive</p>");
    EXPECT_EQ(readApp((dir / "site/only-disk.txt").c_str()), "d");
    EXPECT_EQ(readApp("../site/only-disk.txt"), "<none>");
    xfileinfo info;
    EXPECT_TRUE(nuvoAppStat("www", true, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    EXPECT_FALSE(nuvoAppStat("www", true, nullptr));
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ;
    xfile *file = nuvoAppOpen("/app/nuvo.json", &options);
    ASSERT_NE(file, nullptr);
    tuzClose(file);
    options.Flags = XFILE_WRITE | XFILE_CREATE;
    EXPECT_EQ(nuvoAppOpen("/app/new.txt", &options), nullptr);  // the site is read-only

    nuvovfssnapshot snap;
    ASSERT_TRUE(nuvoVfsSnapshotTake(&snap));
    EXPECT_EQ(std::string(snap.Root), (dir / "site").string());
    size_t size = 0;
    uint8_t *data = nuvoVfsReadMapped(snap.Vfs, snap.Root, "NUVO.JSON", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "disk");
    tuzFree(data);
    nuvoVfsRuntimeShutdown();  // the snapshot keeps its own namespace
    data = nuvoVfsReadMapped(snap.Vfs, snap.Root, "www/index.html", &size);
    EXPECT_NE(data, nullptr);
    tuzFree(data);
    nuvoVfsSnapshotFree(&snap);
    EXPECT_EQ(nuvoApplicationVfs(), nullptr);
    EXPECT_EQ(readApp("nuvo.json"), "<none>");
}

TEST(AppFiles, LocatorShortFiles)
{
    TempDir dir;
    char message[NUVO_MESSAGE_SIZE];
    nuvoapppack record;
    // Under 24 bytes there is no archive; 24 to 31 bytes can only be legacy.
    writeFile(dir / "tiny", std::string(23, 'T'));
    EXPECT_EQ(nuvoAppPackLocate((dir / "tiny").c_str(), &record, message, sizeof message), 0);
    std::string legacy = std::string("NVOPACK") + '\0' + std::string(16, '\0');
    writeFile(dir / "legacy", legacy);
    EXPECT_EQ(nuvoAppPackLocate((dir / "legacy").c_str(), &record, message, sizeof message), -1);
    EXPECT_STREQ(message, "invalid legacy pack range in executable trailer");
    EXPECT_EQ(nuvoAppPackLocate((dir / "absent").c_str(), &record, message, sizeof message), -1);
    EXPECT_STREQ(message, "cannot open application pack source");
    EXPECT_EQ(nuvoAppPackLocate("", &record, message, sizeof message), -1);
    EXPECT_STREQ(message, "invalid application pack path");
    char small[8];
    EXPECT_EQ(nuvoAppPackLocate("", &record, small, sizeof small), -1);
    EXPECT_STREQ(small, "invalid");
}

TEST(Embed, RecordsAndSingleRun)
{
    TempDir dir;
    writeFile(dir / "nuvo.json", R"({"services": [], "engine": {"workers": 1}})");
    std::string app = dir.path().string();
    const char *args[65] = {};
    for (auto &a : args)
        a = "arg";
    nuvoembed good{56, app.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr};
    struct Case {
        const char *Name;
        nuvoembed Record;
    } bad[] = {
        {"55 bytes", {55, app.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr}},
        {"relative", {56, "site", nullptr, 0, nullptr, nullptr, nullptr, nullptr}},
        {"no app", {56, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}},
        {"relative pack", {56, app.c_str(), "a.pack", 0, nullptr, nullptr, nullptr, nullptr}},
        {"65 args", {56, app.c_str(), nullptr, 65, args, nullptr, nullptr, nullptr}},
        {"args missing", {56, app.c_str(), nullptr, 1, nullptr, nullptr, nullptr, nullptr}},
        {"relative package", {64, app.c_str(), nullptr, 0, nullptr, nullptr, nullptr, "pkg"}},
    };
    for (const Case &c : bad)
        EXPECT_EQ(nuvoEmbedRun(&c.Record), 1) << c.Name;
    EXPECT_EQ(nuvoEmbedRun(nullptr), 1);
    const char *withNull[] = {"a", nullptr};
    nuvoembed nullArg = good;
    nullArg.ArgCount = 2;
    nullArg.Args = withNull;
    EXPECT_EQ(nuvoEmbedRun(&nullArg), 1);
    EXPECT_EQ(nuvoEmbedState, 0);

    // A 56-byte record has no package path, whatever its last field holds.
    for (uint64_t size : {56u, 64u}) {
        nuvoembed record = good;
        record.Size = size;
        record.PackagePath = "/pkg/app.nvpk";
        record.ArgCount = 64;
        record.Args = args;
        std::atomic<int> code{-1};
        testing::internal::CaptureStdout();
        std::thread runner([&] { code = nuvoEmbedRun(&record); });
        // The run mounts its application directory before its main loop.
        while (nuvoEmbedState != 1 || !nuvoProcessRoot())
            std::this_thread::yield();
        EXPECT_EQ(nuvoEmbedRun(&good), 2);
        EXPECT_EQ(std::string(nuvoAppDir()), app);
        EXPECT_EQ(std::string(nuvoProcessRoot()), app);
        const char *package = nuvoAppPackagePath();
        EXPECT_EQ(package ? std::string(package) : "<null>", size == 64 ? "/pkg/app.nvpk" : "<null>");
        EXPECT_EQ(nuvoEmbedRequestStop(), 1);
        runner.join();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(nuvoEmbedState, 0);
        EXPECT_EQ(nuvoEmbedRequestStop(), 0);  // idle: nothing changes
        EXPECT_NE(out.find("[nuvo] bye\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("app pack"), std::string::npos);
    }
    EXPECT_EQ(nuvoAppPackagePath(), nullptr);
}

TEST(Embed, AppUrlAndWindowFields)
{
    auto custom = [](const std::string &json) { return tuzJsonParse(xstrview{json.data(), json.size()}); };
    NUVO_ServerInfo s{};
    s.Port = 5390;
    s.Custom = custom(R"({"window": {"url": "/ui?x=1"}})");
    char url[1024];
    nuvoAppUrl(&s, url);
    EXPECT_STREQ(url, "http://127.0.0.1:5390/ui?x=1");
    s.PortBound = 40000;
    char ip[] = "::1";
    s.IP = ip;
    nuvoAppUrl(&s, url);
    EXPECT_STREQ(url, "http://[::1]:40000/ui?x=1");
    tuzValueRelease(s.Custom);
    s.Custom = custom(R"({"window": {"url": "https://example.test/app"}})");
    nuvoAppUrl(&s, url);
    EXPECT_STREQ(url, "https://example.test/app");
    tuzValueRelease(s.Custom);
    std::string longUrl = "/" + std::string(767, 'u');
    s.Custom = custom(R"({"window": {"url": ")" + longUrl + "\"}}");
    s.IP = nullptr;
    nuvoAppUrl(&s, url);
    EXPECT_STREQ(url, "http://127.0.0.1:40000/");

    char name[] = "ui";
    s.Name = name;
    xvalue *same = custom(R"({"window": {"url": ")" + longUrl + "\"}}");
    xvalue *changed = custom(R"({"window": {"url": "/other"}})");
    xvalue *none = custom("{}");
    testing::internal::CaptureStdout();
    nuvoWindowFieldsCheck(same, &s);
    nuvoWindowFieldsCheck(changed, &s);
    nuvoWindowFieldsCheck(none, &s);
    tuzValueRelease(s.Custom);
    s.Custom = nullptr;
    nuvoWindowFieldsCheck(none, &s);
    std::string changeLine = "[nuvo] app 'ui': window fields changed; restart required to apply\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), changeLine + changeLine);
    for (xvalue *v : {same, changed, none})
        tuzValueRelease(v);

    testing::internal::CaptureStderr();
    nuvoFrontendFailed("");
    nuvoFrontendFailed("TLS 运行时初始化失败");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[nuvo] app frontend: startup failed: unknown error\n"
              "[nuvo] app frontend: startup failed: TLS 运行时初始化失败\n");
}
