// Ephemeral shares against openssl: for each group openssl makes a key pair
// and we make one; openssl derives from its private key and our public key
// (wrapped in an SPKI), we derive from ours and its raw public key, and the
// two secrets must be equal.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "hello_fixtures.h"

namespace {

using namespace hello_fixtures;

// The table drives one round per group through files named after the group code: openssl writes
// its key pair, its raw public key is cut out of the DER, ours goes back under the same prefix,
// and the two secrets are compared as hex. The prefix is checked against openssl's own output
// before it is used to wrap our key. Each step reads what the ones before it left, so a failed
// step ends the test at once.
const std::string kDir = std::string(NUVO_BINARY_DIR) + "/tls_key_share_peers";

struct Group {
    uint16_t code;
    const char *genpkey; // openssl genpkey arguments
    // DER lengths count the bytes that follow them, so a prefix fits only a raw key of exactly the
    // group's PublicSize.
    const char *spki;    // DER prefix of the SubjectPublicKeyInfo before the raw key
};

const Group kGroups[] = {
    {XTLS_GROUP_X25519, "-algorithm X25519", "302a300506032b656e032100"},
    {XTLS_GROUP_X448, "-algorithm X448", "3042300506032b656f033900"},
    {XTLS_GROUP_SECP256R1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
     "3059301306072a8648ce3d020106082a8648ce3d030107034200"},
    {XTLS_GROUP_SECP384R1, "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
     "3076301006072a8648ce3d020106052b81040022036200"},
};

// Callers compare the result with 0 only, because system() returns a wait status rather than a
// plain exit code.
int sh(const std::string &command) { return std::system((command + " 2>/dev/null").c_str()); }

// A file that cannot be opened reads as empty, so callers must check the size before slicing.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so the bytes are in the file before the next openssl command
// opens it.
void writeFile(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

TEST(TlsKeySharePeers, OpensslDerivesTheSameSecretBothWays)
{
    // The result is ignored because the directory may exist from an earlier run, whose files are
    // then written over.
    mkdir(kDir.c_str(), 0700);
    for (const Group &g : kGroups) {
        SCOPED_TRACE(g.genpkey);
        const xtlsgroupinfo *info = tuzTlsGroupInfo(g.code);
        ASSERT_NE(info, nullptr);
        std::string base = kDir + "/" + std::to_string(g.code);
        ASSERT_EQ(sh("openssl genpkey " + std::string(g.genpkey) + " -out " + base + "-theirs.pem"), 0);
        ASSERT_EQ(sh("openssl pkey -in " + base + "-theirs.pem -pubout -outform DER -out " + base + "-theirs.der"), 0);
        Bytes theirSpki = readFile(base + "-theirs.der");
        Bytes prefix = hex(g.spki);
        // This must come before the slices below, which would run past the end of a short file.
        // For X25519 it expects 12 + 32 = 44 bytes.
        ASSERT_EQ(theirSpki.size(), prefix.size() + info->PublicSize);
        ASSERT_EQ(Bytes(theirSpki.begin(), theirSpki.begin() + prefix.size()), prefix);
        Bytes theirPublic(theirSpki.begin() + prefix.size(), theirSpki.end());

        Bytes ourPrivate(info->PrivateSize), ourPublic(info->PublicSize);
        ASSERT_TRUE(tuzTlsKeyShareGenerate(g.code, ourPrivate.data(), ourPrivate.size(), ourPublic.data(),
                                           ourPublic.size()));
        writeFile(base + "-ours.der", prefix + ourPublic);
        ASSERT_EQ(sh("openssl pkeyutl -derive -inkey " + base + "-theirs.pem -peerkey " + base +
                     "-ours.der -peerform DER -out " + base + "-secret.bin"),
                  0);
        Bytes theirSecret = readFile(base + "-secret.bin");

        Bytes ourSecret(info->SharedSize);
        ASSERT_TRUE(tuzTlsKeyShareDerive(g.code, view(ourPrivate), view(theirPublic), ourSecret.data(),
                                         ourSecret.size()));
        EXPECT_EQ(toHex(ourSecret.data(), ourSecret.size()), toHex(theirSecret.data(), theirSecret.size()));
    }
}

}  // namespace
