// Credential sealing from a hosted script of the built nuvo: the script seals
// its argument, opens the envelope again and prints both; the independent
// OpenSSL reader opens the printed envelope with the key file, and a second
// run opens it again (the key persists).
#include "nuvo/core/host_process.h"
#include "nuvo/core/start/credential_reader.h"

using namespace hosttest;

namespace {

// Both modes end in the same unseal call: "seal" copies its fresh envelope into the local buffer,
// "open" fills that buffer from hex. An envelope must fit its 256 bytes.
const std::string kScript = R"(#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
static void hex(const uint8_t *data, size_t size)
{
    size_t i;
    for (i = 0; i < size; ++i)
        printf("%02x", data[i]);
    printf("\n");
}
static int unhex(const char *text, uint8_t *out)
{
    int n = 0;
    unsigned byte;
    while (text[2 * n] && sscanf(text + 2 * n, "%2x", &byte) == 1)
        out[n++] = (uint8_t)byte;
    return n;
}
void ServiceInit(NUVO_HostInfo *host)
{
    const char *mode = nuvoAppArgument(0), *scope = nuvoAppArgument(1), *text = nuvoAppArgument(2);
    uint8_t *out = NULL, envelope[256];
    size_t size = 0;
    (void)host;
    printf("AVAILABLE %d\n", nuvoCredentialProtectionAvailable());
    if (strcmp(mode, "seal") == 0 && nuvoCredentialSeal(scope, text, strlen(text), &out, &size)) {
        printf("ENVELOPE ");
        hex(out, size);
        memcpy(envelope, out, size);
        tuzFree(out);
        text = (const char *)envelope;
    } else if (strcmp(mode, "open") == 0) {
        size = (size_t)unhex(text, envelope);
    }
    if (nuvoCredentialUnseal(scope, envelope, size, &out, &size)) {
        printf("OPENED %s\n", (const char *)out);
        tuzSecureZero(out, size);
        tuzFree(out);
    } else {
        printf("REFUSED\n");
    }
    fflush(stdout);
    nuvoAppRequestStop();
}
)";

// Returns the rest of the line after the first "name ", or an empty string if there is none. From
// "OPENED hunter2" it skips 6 + 1 characters and returns "hunter2".
std::string field(const std::string &out, const std::string &name)
{
    size_t at = out.find(name + " ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 1;
    // Without a newline the count is still huge, and substr cuts it at the end of the output.
    return out.substr(at, out.find('\n', at) - at);
}

std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> out;
    // Stops before an unpaired last digit; empty text gives an empty vector.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(CredentialRun, ScriptSealsWhatOpenSslOpens)
{
    TempDir dir;
    writeJobSite(dir.path(), kScript);
    // Set before the first run so that the key file is created under the temporary directory,
    // where the test reads it, and all three runs share it.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    Result sealedRun = run({(dir / "nuvo.json").string(), "--", "seal", "site:token", "hunter2"}, dir.path().string());
    ASSERT_EQ(sealedRun.Code, 0) << sealedRun.Out;
    EXPECT_EQ(field(sealedRun.Out, "AVAILABLE"), "1");
    EXPECT_EQ(field(sealedRun.Out, "OPENED"), "hunter2") << sealedRun.Out;
    std::string hex = field(sealedRun.Out, "ENVELOPE");
    std::vector<uint8_t> envelope = unhex(hex);
    // The 7 bytes of "hunter2" plus 32 of magic, nonce and tag make 39, printed as 78 hex digits.
    ASSERT_EQ(envelope.size(), 7u + 32u) << sealedRun.Out;

    std::string key = readFile(dir / "data/nuvo/credential.key");
    // The reader takes 32 key bytes without a length, so a shorter file must stop the test here.
    ASSERT_EQ(key.size(), 32u);
    unsigned char plain[64];
    size_t size = 0;
    ASSERT_TRUE(credentialReaderOpen(reinterpret_cast<const unsigned char *>(key.data()), "site:token",
                                     envelope.data(), envelope.size(), plain, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), size), "hunter2");

    // This process gets only the scope and the hex, so it can open the envelope only with the key
    // the first run left on disk.
    Result again = run({(dir / "nuvo.json").string(), "--", "open", "site:token", hex}, dir.path().string());
    EXPECT_EQ(field(again.Out, "OPENED"), "hunter2") << again.Out;
    // One letter of the scope differs. The scope is part of the associated data, so the tag no
    // longer matches although key and ciphertext are the same.
    Result wrong = run({(dir / "nuvo.json").string(), "--", "open", "site:tokem", hex}, dir.path().string());
    EXPECT_NE(wrong.Out.find("REFUSED"), std::string::npos) << wrong.Out;
    EXPECT_EQ(wrong.Out.find("OPENED"), std::string::npos) << wrong.Out;
    unsetenv("XDG_DATA_HOME");
}
