// The host API's small services: the fixed answers and the extension table,
// the process id, free disk space against python3's shutil.disk_usage, URLs
// handed to a stand-in desktop opener (and every refused one never starting
// it), and renames inside an anchored root (kinds, messages, nothing changed
// on refusal, the inode kept on success, checked with stat).
#include "nuvo/core/host_process.h"

#include <nuvo/nuvobase.h>

#include <tuz/error.h>
#include <tuz/file.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using namespace hosttest;

namespace {

// Holds copies of the error's strings, so the values stay usable after current() has cleared the
// error they came from.
struct ErrorSeen {
    xerrkind Kind;
    int32_t Code;
    std::string Domain, Message;
};

// Takes the pending error: it copies the kind, code and strings and then clears it, so each
// expected failure calls this once, before the next host call. A null domain or message becomes an
// empty string.
ErrorSeen current()
{
    const xerror *e = tuzGetError();
    ErrorSeen seen{tuzErrorKind(e), tuzErrorCode(e), tuzErrorDomain(e) ? tuzErrorDomain(e) : "",
                   tuzErrorMessage(e) ? tuzErrorMessage(e) : ""};
    // Clearing comes last because the strings above are read through e; it also keeps this error
    // from being taken for that of a later call.
    tuzClearError();
    return seen;
}

// stat without -L reports a link's own inode rather than its target's. The result is compared only
// as text, and the path must hold no single quote.
std::string inode(const fs::path &path) { return capture("stat -c %i '" + path.string() + "'"); }

}  // namespace

TEST(AppServices, FixedAnswersAndTheExtensionTable)
{
    EXPECT_FALSE(nuvoAppRequestRestart());
    EXPECT_FALSE(nuvoAppConfirm("sure?"));
    EXPECT_FALSE(nuvoAppInstallPackage("/tmp/x", "00"));
    EXPECT_FALSE(nuvoAppPackageInstallPending());
    EXPECT_EQ(nuvoBackgroundLeaseAcquire(1000), 0u);
    EXPECT_FALSE(nuvoBackgroundLeaseRenew(1, 1000));
    // Lease 1 was never handed out; releasing it must still leave no error behind, as the last
    // check of this test shows.
    nuvoBackgroundLeaseRelease(1);
    EXPECT_EQ(nuvoWebviewAvailable(), 0);
    EXPECT_EQ(nuvoWebviewVersion(), 0);
    EXPECT_EQ(nuvoCurrentProcessId(), uint64_t(getpid()));
    EXPECT_EQ(nuvoAppArgumentCount(), 0u);
    EXPECT_EQ(nuvoAppArgument(0), nullptr);  // at the count

    // The order counts: index i must give names[i], so 0 to 7 are valid and 8 is the first index
    // to give null.
    const char *names[] = {"pova", "pova-session", "tarn", "md4c", "plov", "webview", "image", "dasko"};
    ASSERT_EQ(nuvoExtensionCount(), 8u);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_STREQ(nuvoExtensionName(i), names[i]);
    EXPECT_EQ(nuvoExtensionName(8), nullptr);
    EXPECT_EQ(nuvoExtensionName(UINT32_MAX), nullptr);
    // Names match without regard to ASCII case, but only as a whole: "POVA-SESSION" is found,
    // while the prefix "pov" and a name with a space before or after it are not.
    for (const char *yes : {"pova", "POVA-SESSION", "WebView", "dasko"})
        EXPECT_TRUE(nuvoExtensionEnabled(yes)) << yes;
    for (const char *no : {"pova ", " pova", "pov", "pova-sessionx", "", "p\xc3\xb6va"})
        EXPECT_FALSE(nuvoExtensionEnabled(no)) << no;
    EXPECT_FALSE(nuvoExtensionEnabled(nullptr));
    // Covers the whole test: neither the refusals nor the failed lookups, the null name included,
    // may set an error.
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(AppServices, DiskAvailableAgreesWithPython)
{
    TempDir dir;
    uint64_t bytes = 0;
    ASSERT_TRUE(nuvoDiskAvailableBytes(dir.path().c_str(), &bytes));
    // The path goes in as an argument, not as part of the Python source; stoull stops at the
    // newline that print adds.
    uint64_t python = std::stoull(
        capture("python3 -c 'import shutil,sys; print(shutil.disk_usage(sys.argv[1]).free)' '" + dir.path().string() + "'"));
    // Other processes write meanwhile: agree within 256 MiB.
    uint64_t diff = bytes > python ? bytes - python : python - bytes;
    EXPECT_LT(diff, 256ull << 20) << bytes << " vs " << python;

    // A null result pointer is refused even though the path is good.
    EXPECT_FALSE(nuvoDiskAvailableBytes(dir.path().c_str(), nullptr));
    EXPECT_EQ(current().Kind, XERR_ARGUMENT);
    struct Bad {
        const char *Path;
        xerrkind Kind;
    } bad[] = {{nullptr, XERR_ARGUMENT}, {"", XERR_ARGUMENT}, {"/tmp/\xff", XERR_VALUE},
               {"/nonexistent/nuvo-disk", XERR_NOT_FOUND}};
    for (const Bad &b : bad) {
        // A value other than zero beforehand shows that a failed call itself sets the result to 0.
        bytes = 7;
        EXPECT_FALSE(nuvoDiskAvailableBytes(b.Path, &bytes)) << (b.Path ? b.Path : "null");
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(current().Kind, b.Kind) << (b.Path ? b.Path : "null");
    }
    std::string longPath = "/" + std::string(32767, 'a');  // 32768 units with the terminator is one too many
    EXPECT_FALSE(nuvoDiskAvailableBytes(longPath.c_str(), &bytes));
    // An overlong path is a value error, not the "not found" that looking it up would give.
    EXPECT_EQ(current().Kind, XERR_VALUE);
}

TEST(AppServices, ExternalUrlsReachTheOpenerOnlyWhenAccepted)
{
    TempDir dir;
    fs::path log = dir / "opened";
    // The opener runs on after the call returns; it reports through a FIFO.
    fs::path done = dir / "done";
    // The FIFO must exist before the opener runs, or the script's redirection would create a
    // regular file and nothing would make the reader wait.
    ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
    writeFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\necho > '" +
                                    done.string() + "'\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // Waits only for an accepted URL: opening a FIFO to read blocks until a writer opens it, and
    // after a refusal no opener would come.
    auto openUrl = [&](const char *url) {
        bool accepted = nuvoOpenExternalUrl(url);
        if (accepted) {
            std::string line;
            std::getline(std::ifstream(done), line);
        }
        return accepted;
    };
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The test's directory goes first, so that its xdg-open is found before an installed one.
    setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);

    // The prefix has 20 characters, so 16364 more make exactly 16384, the longest URL accepted;
    // tooBig, with 16385, is refused.
    std::string big = "https://example.com/" + std::string(16384 - 20, 'a');
    ASSERT_EQ(big.size(), 16384u);
    std::string tooBig = big + "a";
    const char *refused[] = {nullptr, "", "HTTPS://example.com/", "Http://example.com/", "ftp://example.com/",
                             "https:/example.com", "https://example.com/a\\b", "https://example.com/\r\nx",
                             "https://example.com/\n", "file:///etc/passwd", tooBig.c_str()};
    // Called directly rather than through openUrl, so a URL accepted by mistake fails the check
    // instead of waiting on the FIFO.
    for (const char *url : refused)
        EXPECT_FALSE(nuvoOpenExternalUrl(url)) << (url ? std::string(url).substr(0, 40) : "null");
    EXPECT_FALSE(fs::exists(log));

    // The space and the quotes must reach the opener unchanged, in one argument.
    EXPECT_TRUE(openUrl("https://example.com/a?b=c d&e='f'"));
    EXPECT_TRUE(openUrl("http://127.0.0.1:8080/"));
    EXPECT_TRUE(openUrl(big.c_str()));
    // Each accepted call waited for its opener, so the lines stand in call order; the exact match
    // also rules out a line from a refused URL.
    EXPECT_EQ(readFile(log), "https://example.com/a?b=c d&e='f'\nhttp://127.0.0.1:8080/\n" + big + "\n");
    setenv("PATH", oldPath.c_str(), 1);
}

TEST(AppServices, RootRenames)
{
    TempDir dir;
    fs::path site = dir / "root";
    writeFile(site / "a.txt", "a");
    writeFile(site / "b.txt", "b");
    writeFile(site / "sub/c.txt", "c");
    writeFile(dir / "outside.txt", "o");
    // The link's text is the relative "sub", which resolves beside the link itself.
    fs::create_directory_symlink("sub", site / "link");
    xroot *root = tuzRootOpen(site.c_str());
    ASSERT_NE(root, nullptr);

    // Replace picks the function under test. With a null Message only the kind and the domain are
    // checked.
    struct Refusal {
        bool Replace;
        const char *Source, *Target;
        xerrkind Kind;
        const char *Message;  // null: the walk's own refusal
    } refusals[] = {
        {false, "a.txt", "b.txt", XERR_EXISTS, "the rename target already exists"},
        {false, "a.txt", "sub", XERR_EXISTS, "the rename target already exists"},
        {false, ".", "x", XERR_ARGUMENT, "the source must name a root-relative object"},
        {false, "sub/..", "x", XERR_ARGUMENT, "the source must name a root-relative object"},
        {false, "a.txt", ".", XERR_ARGUMENT, "the target must name a root-relative object"},
        {true, "a.txt", "sub/..", XERR_ARGUMENT, "the target must name a root-relative object"},
        {true, "sub", "b.txt", XERR_TYPE, "replacement source must be a regular file"},
        {true, "link", "b.txt", XERR_TYPE, "replacement source must be a regular file"},
        {true, "a.txt", "sub", XERR_TYPE, "replacement target must be a regular file"},
        {true, "a.txt", "link", XERR_TYPE, "replacement target must be a regular file"},
        {false, "../outside.txt", "x", XERR_PERMISSION, nullptr},
        {false, "a.txt", "../moved.txt", XERR_PERMISSION, nullptr},
        {true, "missing.txt", "b.txt", XERR_NOT_FOUND, nullptr},
    };
    for (const Refusal &r : refusals) {
        bool ok = r.Replace ? nuvoRootReplaceFile(root, r.Source, r.Target)
                            : nuvoRootRenameNoReplace(root, r.Source, r.Target);
        // Read before the checks, so that the error belongs to this call and is cleared for the
        // next row, whatever the checks find.
        ErrorSeen e = current();
        EXPECT_FALSE(ok) << r.Source << " -> " << r.Target;
        EXPECT_EQ(e.Kind, r.Kind) << r.Source << " -> " << r.Target << ": " << e.Message;
        EXPECT_EQ(e.Domain, "tuz.root");
        if (r.Message) {
            EXPECT_EQ(e.Message, r.Message);
            EXPECT_EQ(e.Code, 30001);
        }
    }
    // Checked after the whole table: no refused rename may have moved, replaced or created
    // anything, inside the root or beside it.
    EXPECT_EQ(readFile(site / "a.txt"), "a");
    EXPECT_EQ(readFile(site / "b.txt"), "b");
    EXPECT_TRUE(fs::is_symlink(site / "link"));
    EXPECT_FALSE(fs::exists(dir / "moved.txt"));
    // The cast gives both list elements the type const char *; a bare nullptr would leave auto
    // without a common type.
    for (auto *bad : {(const char *)nullptr, ""}) {
        EXPECT_FALSE(nuvoRootRenameNoReplace(root, bad, "x"));
        EXPECT_EQ(current().Kind, XERR_ARGUMENT);
        EXPECT_FALSE(nuvoRootReplaceFile(root, "a.txt", bad));
        EXPECT_EQ(current().Kind, XERR_ARGUMENT);
    }
    EXPECT_FALSE(nuvoRootRenameNoReplace(nullptr, "a.txt", "x"));
    EXPECT_EQ(current().Kind, XERR_ARGUMENT);

    // Without replacement a directory and a final link move themselves, the
    // inode going along; with it a file replaces a file.
    std::string subInode = inode(site / "sub"), aInode = inode(site / "a.txt");
    // The streamed current() is evaluated only when the assertion fails, so it takes no error on
    // success.
    ASSERT_TRUE(nuvoRootRenameNoReplace(root, "sub", "moved")) << current().Message;
    EXPECT_EQ(inode(site / "moved"), subInode);
    // By now "sub" has been renamed and the link dangles, so the move succeeds only if the link is
    // not followed.
    ASSERT_TRUE(nuvoRootRenameNoReplace(root, "link", "moved/link2")) << current().Message;
    EXPECT_TRUE(fs::is_symlink(site / "moved/link2"));
    // The text is still "sub" although nothing of that name lies beside the link any more: a move
    // does not rewrite it.
    EXPECT_EQ(fs::read_symlink(site / "moved/link2"), "sub");
    ASSERT_TRUE(nuvoRootReplaceFile(root, "a.txt", "b.txt")) << current().Message;
    EXPECT_EQ(readFile(site / "b.txt"), "a");
    // The inode of the former a.txt shows that the file itself was renamed over b.txt, not its
    // content copied.
    EXPECT_EQ(inode(site / "b.txt"), aInode);
    EXPECT_FALSE(fs::exists(site / "a.txt"));
    // Moves a file between directories, by way of the directory's new name.
    ASSERT_TRUE(nuvoRootRenameNoReplace(root, "moved/c.txt", "c.txt")) << current().Message;
    EXPECT_EQ(readFile(site / "c.txt"), "c");
    tuzRootClose(root);
}
