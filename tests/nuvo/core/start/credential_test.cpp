// Credential sealing in process: round trips at the size limits, the refused
// inputs (outputs null and 0, the caller's current error kept), envelopes
// that must not open, key files that must be refused and left alone, and
// sixteen processes creating the key at once. An independent OpenSSL reader
// opens what the host sealed with the key file's bytes.
#include "nuvo/core/host_process.h"
#include "nuvo/core/start/credential_reader.h"

#include <nuvo/nuvobase.h>

#include <tuz/error.h>
#include <tuz/memory.h>

#include <sys/stat.h>

using namespace hosttest;

namespace {

using Bytes = std::vector<uint8_t>;

// A key home of its own per test: $XDG_DATA_HOME points into a fresh directory.
class KeyHome {
public:
    KeyHome() { setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1); }
    ~KeyHome() { unsetenv("XDG_DATA_HOME"); }
    fs::path keyFile() const { return dir_ / "data" / "nuvo" / "credential.key"; }
    fs::path root() const { return dir_.path(); }

private:
    TempDir dir_;
};

struct Owned {
    uint8_t *Data = nullptr;
    size_t Size = 0;
    ~Owned() { tuzFree(Data); }
    Bytes bytes() const { return Data ? Bytes(Data, Data + Size) : Bytes(); }
};

Bytes sealed(const char *scope, const std::string &plain)
{
    Owned out;
    if (!nuvoCredentialSeal(scope, plain.data(), plain.size(), &out.Data, &out.Size))
        return {};
    return out.bytes();
}

std::string opened(const char *scope, const Bytes &envelope)
{
    Owned out;
    if (!nuvoCredentialUnseal(scope, envelope.data(), envelope.size(), &out.Data, &out.Size))
        return "<refused>";
    EXPECT_EQ(out.Data[out.Size], 0);
    return std::string(reinterpret_cast<char *>(out.Data), out.Size);
}

// What the independent reader makes of an envelope under the key file.
std::string readerOpens(const fs::path &keyFile, const char *scope, const Bytes &envelope)
{
    std::string key = readFile(keyFile);
    if (key.size() != 32 || envelope.size() < 32)
        return "<no key>";
    std::string plain(envelope.size() - 32, '\0');
    size_t size = 0;
    if (!credentialReaderOpen(reinterpret_cast<const unsigned char *>(key.data()), scope, envelope.data(),
                              envelope.size(), reinterpret_cast<unsigned char *>(plain.data()), &size))
        return "<refused>";
    return plain.substr(0, size);
}

// A sentinel the calls must leave current.
void raiseSentinel() { tuzSetErrorInfo(XERR_STATE, "test.sentinel", 4242, "the caller's own"); }
bool sentinelKept()
{
    const xerror *e = tuzGetError();
    bool kept = e && tuzErrorCode(e) == 4242;
    tuzClearError();
    return kept;
}

}  // namespace

TEST(Credential, SealsAndOpensAtTheLimits)
{
    KeyHome home;
    EXPECT_TRUE(nuvoCredentialProtectionAvailable());
    EXPECT_FALSE(fs::exists(home.keyFile())) << "asking creates nothing";

    Bytes envelope = sealed("app:token", "refresh-secret");
    ASSERT_EQ(envelope.size(), 14u + 32u);
    EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 4), "NVC1");
    EXPECT_EQ(opened("app:token", envelope), "refresh-secret");
    EXPECT_EQ(readerOpens(home.keyFile(), "app:token", envelope), "refresh-secret");
    EXPECT_NE(sealed("app:token", "refresh-secret"), envelope) << "a fresh nonce each time";

    struct stat st;
    ASSERT_EQ(stat(home.keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(home.keyFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    std::string largest(NUVO_CREDENTIAL_PLAIN_LIMIT, 'x');
    largest[0] = '\0';  // binary secrets keep every byte
    Bytes big = sealed(std::string(512, 's').c_str(), largest);
    ASSERT_EQ(big.size(), 32800u);
    EXPECT_EQ(opened(std::string(512, 's').c_str(), big), largest);
    EXPECT_EQ(opened("\xc3\xa9t\xc3\xa9", sealed("\xc3\xa9t\xc3\xa9", "1")), "1");
}

TEST(Credential, RefusedInputsLeaveNothingBehind)
{
    KeyHome home;
    std::string over(NUVO_CREDENTIAL_PLAIN_LIMIT + 1, 'x');
    std::string scope513(513, 's');
    struct Case {
        const char *Name;
        const char *Scope;
        const void *Plain;
        size_t Size;
    } cases[] = {
        {"32769 bytes", "s", over.data(), over.size()},
        {"empty input", "s", "x", 0},
        {"null input", "s", nullptr, 1},
        {"null scope", nullptr, "x", 1},
        {"empty scope", "", "x", 1},
        {"513-byte scope", scope513.c_str(), "x", 1},
        {"tab", "a\tb", "x", 1},
        {"line feed", "a\nb", "x", 1},
        {"byte 127", "a\x7f", "x", 1},
        {"byte 1", "\x01", "x", 1},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, a surrogate, a byte that never occurs.
        {"continuation byte", "a\x80", "x", 1},
        {"cut sequence", "caf\xc3", "x", 1},
        {"overlong slash", "\xc0\xaf", "x", 1},
        {"surrogate", "\xed\xa0\x80", "x", 1},
        {"byte 255", "\xff", "x", 1},
    };
    for (const Case &c : cases) {
        for (bool sealing : {true, false}) {
            uint8_t *out = reinterpret_cast<uint8_t *>(1);
            size_t size = 7;
            raiseSentinel();
            bool ok = sealing ? nuvoCredentialSeal(c.Scope, c.Plain, c.Size, &out, &size)
                              : nuvoCredentialUnseal(c.Scope, c.Plain, c.Size, &out, &size);
            EXPECT_FALSE(ok) << c.Name;
            EXPECT_EQ(out, nullptr) << c.Name;
            EXPECT_EQ(size, 0u) << c.Name;
            EXPECT_TRUE(sentinelKept()) << c.Name;
        }
    }
    size_t size = 0;
    uint8_t *out = nullptr;
    EXPECT_FALSE(nuvoCredentialSeal("s", "x", 1, nullptr, &size));
    EXPECT_FALSE(nuvoCredentialSeal("s", "x", 1, &out, nullptr));
    EXPECT_FALSE(fs::exists(home.keyFile())) << "refused before the key is needed";
    // Opening before any key exists creates none.
    EXPECT_EQ(opened("s", Bytes(40, 0)), "<refused>");
    EXPECT_FALSE(fs::exists(home.keyFile()));
}

TEST(Credential, DamagedOrForeignEnvelopesDoNotOpen)
{
    KeyHome home;
    Bytes good = sealed("scope-a", "secret");
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(opened("scope-b", good), "<refused>");
    EXPECT_EQ(opened("scope-a ", good), "<refused>");
    for (size_t at = 0; at < good.size(); ++at) {
        Bytes flipped = good;
        flipped[at] ^= 0x10;
        raiseSentinel();
        EXPECT_EQ(opened("scope-a", flipped), "<refused>") << "bit flipped at " << at;
        EXPECT_TRUE(sentinelKept());
    }
    Bytes cut(good.begin(), good.end() - 1);
    EXPECT_EQ(opened("scope-a", cut), "<refused>");
    EXPECT_EQ(opened("scope-a", Bytes(good.begin(), good.begin() + 32)), "<refused>") << "nothing sealed";
    Bytes huge = good;
    huge.resize(NUVO_CREDENTIAL_ENVELOPE_LIMIT + 1);
    EXPECT_EQ(opened("scope-a", huge), "<refused>");

    // Sealed under another key file.
    KeyHome other;
    EXPECT_EQ(opened("scope-a", good), "<refused>");
    Bytes theirs = sealed("scope-a", "secret");
    EXPECT_EQ(opened("scope-a", theirs), "secret");
}

TEST(Credential, UnfitKeyFilesAreRefusedAndKept)
{
    struct Case {
        const char *Name;
        void (*Spoil)(const fs::path &key, const fs::path &root);
    } cases[] = {
        {"mode 0644", [](const fs::path &key, const fs::path &) { chmod(key.c_str(), 0644); }},
        {"group read", [](const fs::path &key, const fs::path &) { chmod(key.c_str(), 0640); }},
        {"31 bytes", [](const fs::path &key, const fs::path &) { fs::resize_file(key, 31); }},
        {"33 bytes", [](const fs::path &key, const fs::path &) { fs::resize_file(key, 33); }},
        {"symbolic link",
         [](const fs::path &key, const fs::path &root) {
             fs::rename(key, root / "elsewhere.key");
             fs::create_symlink(root / "elsewhere.key", key);
         }},
        {"a directory",
         [](const fs::path &key, const fs::path &) {
             fs::remove(key);
             fs::create_directory(key);
         }},
        {"another owner",
         [](const fs::path &key, const fs::path &) { EXPECT_EQ(chown(key.c_str(), 65534, 65534), 0); }},
    };
    for (const Case &c : cases) {
        if (std::string(c.Name) == "another owner" && geteuid() != 0)
            continue;  // only root can give a file away
        KeyHome home;
        Bytes envelope = sealed("s", "secret");
        ASSERT_FALSE(envelope.empty());
        c.Spoil(home.keyFile(), home.root());
        std::string before = fs::is_regular_file(home.keyFile()) ? readFile(home.keyFile()) : "";
        EXPECT_FALSE(nuvoCredentialProtectionAvailable()) << c.Name;
        EXPECT_TRUE(sealed("s", "secret").empty()) << c.Name;
        EXPECT_EQ(opened("s", envelope), "<refused>") << c.Name;
        if (!before.empty()) {
            EXPECT_EQ(readFile(home.keyFile()), before) << c.Name << ": nothing overwritten";
        }
    }
}

TEST(Credential, NoHomeMeansNoProtection)
{
    const char *saved = getenv("HOME");
    std::string home = saved ? saved : "";
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", "relative/dir", 1);  // ignored: not absolute
    unsetenv("HOME");
    EXPECT_FALSE(nuvoCredentialProtectionAvailable());
    EXPECT_TRUE(sealed("s", "x").empty());
    TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_TRUE(nuvoCredentialProtectionAvailable());
    Bytes envelope = sealed("s", "x");
    EXPECT_EQ(opened("s", envelope), "x");
    EXPECT_TRUE(fs::is_regular_file(dir / ".local/share/nuvo/credential.key"));
    unsetenv("XDG_DATA_HOME");
    if (saved)
        setenv("HOME", home.c_str(), 1);
}

// Sixteen processes seal for the first time at once, released together by
// the close of one pipe: every envelope opens with the one key that remains.
TEST(Credential, RacingFirstSealsShareOneKey)
{
    KeyHome home;
    constexpr int kProcesses = 16;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            close(out[0]);
            char byte;
            (void)!read(gate[0], &byte, 1);  // returns at the parent's close
            std::string secret = "secret-" + std::to_string(i);
            uint8_t *envelope = nullptr;
            size_t size = 0;
            bool ok = nuvoCredentialSeal("race", secret.data(), secret.size(), &envelope, &size);
            bool written = ok && write(out[1], envelope, size) == ssize_t(size);
            _exit(written ? 0 : 1);
        }
        close(out[1]);
        children.emplace_back(pid, out[0]);
    }
    close(gate[0]);
    close(gate[1]);
    for (int i = 0; i < kProcesses; ++i) {
        auto [pid, fd] = children[size_t(i)];
        Bytes envelope;
        uint8_t buffer[256];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            envelope.insert(envelope.end(), buffer, buffer + n);
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i;
        std::string secret = "secret-" + std::to_string(i);
        EXPECT_EQ(opened("race", envelope), secret) << "process " << i;
        EXPECT_EQ(readerOpens(home.keyFile(), "race", envelope), secret) << "process " << i;
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(home.keyFile().parent_path()))
        ++files;
    EXPECT_EQ(files, 1u) << "no private file left behind";
}
