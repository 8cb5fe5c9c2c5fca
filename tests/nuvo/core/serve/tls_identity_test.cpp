// ctest-label: concurrency
// TLS identities of hosts from PEM files made with openssl: the key kinds and
// labels the host takes (P-256 PKCS#8, P-384 SEC1 with an intermediate from
// tls_ca, RSA PKCS#1, RSA in PKCS#8), the refusals with their messages
// (unsupported leaf keys, mismatched pairs, two key blocks, unbalanced
// markers, files missing, unreadable or not PEM, each named with its key),
// files reached through links or outside the application directory (read,
// and private by name and by inode), and identity sets in configuration order with
// the tls_cert/tls_key pairing rule; SNI selection over a slot's set (aliases
// in any letter case, ports and blanks, the first entry by default, the
// generation's number as cookie, the session's own reference); and the
// handshake-failure log's window; and refresh's refusals, the set it
// installs in place of the previous one, and the slot it holds while a
// stop frees everything else that held it.
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/tls_identity.h"
#include "core/serve/tls_runtime.h"
#include "core/serve/topology.h"
#include "nuvo/core/scratch_site.h"
#include "tuz/peer_util.h"

#include <tuz/error.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hosttest;

namespace {

class TlsIdentity : public ::testing::Test {
protected:
    static inline std::string Site;
    static void SetUpTestSuite()
    {
        Site = ScratchSite::create("tls-identity");
        ASSERT_FALSE(Site.empty());
        // Keys and self-signed leaves; "chain" is a P-384 leaf signed by an
        // intermediate (the CA file) signed by a root.
        runCommand("cd " + Site +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout p256.key"
                   " -out p256.pem -subj /CN=a.test -days 2 2>/dev/null"
                   " && openssl ecparam -name secp384r1 -genkey -noout -out p384.key"
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout root.key"
                   " -out root.pem -subj /CN=root -days 2 2>/dev/null"
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout mid.key -out mid.csr"
                   " -subj /CN=mid 2>/dev/null"
                   " && printf 'basicConstraints=critical,CA:true\\n' > ca.ext"
                   " && openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -out mid.pem"
                   " -days 2 -extfile ca.ext 2>/dev/null"
                   " && openssl req -new -key p384.key -out p384.csr -subj /CN=b.test 2>/dev/null"
                   " && openssl x509 -req -in p384.csr -CA mid.pem -CAkey mid.key -CAcreateserial -out p384.pem"
                   " -days 2 2>/dev/null"
                   " && openssl genrsa -traditional -out rsa.key 2048 2>/dev/null"
                   " && openssl req -x509 -new -key rsa.key -out rsa.pem -subj /CN=c.test -days 2 2>/dev/null"
                   " && openssl pkcs8 -topk8 -nocrypt -in rsa.key -out rsa8.key"
                   " && openssl req -x509 -newkey ed25519 -nodes -keyout ed.key -out ed.pem -subj /CN=d -days 2"
                   " 2>/dev/null"
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-521 -nodes -keyout p521.key"
                   " -out p521.pem -subj /CN=e -days 2 2>/dev/null"
                   " && cat rsa.key p256.key > two.key"
                   " && head -n -1 p256.pem > cut.pem"
                   " && openssl ecparam -name prime256v1 -genkey -noout -out other.key"
                   " && mkdir keys pki archive archive/a.test live live/a.test"
                   " && cp p256.pem p256.key pki/ && ln -s pki certs"
                   " && cp p256.pem archive/a.test/fullchain1.pem && cp p256.key archive/a.test/privkey1.pem"
                   " && ln -s ../../archive/a.test/fullchain1.pem live/a.test/fullchain.pem"
                   " && ln -s ../../archive/a.test/privkey1.pem live/a.test/privkey.pem"
                   " && ln -s nowhere.key dangling.key"
                   " && cp p256.key locked.key && chmod 000 locked.key");
        ASSERT_TRUE(ScratchSite::mount(Site));
    }
    static void TearDownTestSuite() { ScratchSite::unmount(Site); }

    static std::string path(const std::string &name) { return name.empty() ? "" : Site + "/" + name; }

    // A host whose files are named relative to the site ("" leaves one out).
    struct Host {
        std::string name, cert, key, ca;
        NUVO_HostInfo info{};
        Host(std::string n, const std::string &c, const std::string &k, const std::string &a = "")
            : name(std::move(n)), cert(path(c)), key(path(k)), ca(path(a))
        {
            info.Enabled = true;
            info.Name = name.data();
            info.TlsCert = cert.empty() ? nullptr : cert.data();
            info.TlsKey = key.empty() ? nullptr : key.data();
            info.TlsCA = ca.empty() ? nullptr : ca.data();
        }
    };
};

TEST_F(TlsIdentity, SupportedKindsBuildWithTheirWholeChain)
{
    struct Case {
        const char *cert, *key, *ca;
        xtlsidentitytype type;
        size_t chain;
    } cases[] = {
        {"p256.pem", "p256.key", "", XTLS_IDENTITY_ECDSA_P256, 1},
        {"p384.pem", "p384.key", "mid.pem", XTLS_IDENTITY_ECDSA_P384, 2},
        {"rsa.pem", "rsa.key", "", XTLS_IDENTITY_RSA, 1},
        {"rsa.pem", "rsa8.key", "", XTLS_IDENTITY_RSA, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.key);
        Host h("h", c.cert, c.key, c.ca);
        char message[NUVO_MESSAGE_SIZE] = "";
        xtlsidentity *id = nuvoTlsHostIdentity(&h.info, message);
        ASSERT_NE(id, nullptr) << message;
        EXPECT_EQ(tuzTlsIdentityType(id), c.type);
        EXPECT_EQ(tuzTlsIdentityCertificateCount(id), c.chain);
        tuzTlsIdentityRelease(id);
    }
}

TEST_F(TlsIdentity, RefusalsSayWhy)
{
    struct Case {
        const char *cert, *key, *ca, *message;
    } cases[] = {
        {"ed.pem", "ed.key", "", "tls leaf certificate key is unsupported: Ed25519"},
        {"p521.pem", "p521.key", "", "tls leaf certificate key is unsupported: EC P-521"},
        {"rsa.pem", "p256.key", "", "tls certificate uses RSA but private key uses EC P-256"},
        {"p256.pem", "rsa.key", "", "tls certificate uses EC P-256 but private key uses RSA"},
        {"p384.pem", "p256.key", "", "tls certificate uses EC P-384 but private key uses EC P-256"},
        {"p256.pem", "two.key", "", "tls private key expects exactly one supported PEM block; found 2"},
        {"p256.pem", "p256.pem", "", "tls private key expects exactly one supported PEM block; found 0"},
        // A key of the right kind that is not the certificate's.
        {"p256.pem", "other.key", "",
         "tls identity build failed for EC P-256 certificate: P-256 private key does not match the leaf certificate"},
        {"p256.pem", "root.key", "", "tls certificate uses EC P-256 but private key uses EC P-384"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.key + " " + c.ca);
        Host h("h", c.cert, c.key, c.ca);
        char message[NUVO_MESSAGE_SIZE] = "";
        xtlsidentity *id = nuvoTlsHostIdentity(&h.info, message);
        EXPECT_EQ(id, nullptr);
        tuzTlsIdentityRelease(id);
        // Both files are named: either may be the wrong one.
        EXPECT_EQ(std::string(message),
                  "tls_key file '" + h.key + "' with tls_cert file '" + h.cert + "': " + c.message)
            << message;
        tuzClearError();
    }
}

// A file that cannot be used is named with its key and the reason.
TEST_F(TlsIdentity, FileFaultsNameTheFileAndTheReason)
{
    struct Case {
        const char *cert, *key, *ca, *which, *file, *reason;
    } cases[] = {
        {"missing.pem", "p256.key", "", "tls_cert", "missing.pem", "does not exist"},
        {"p256.pem", "missing.key", "", "tls_key", "missing.key", "does not exist"},
        {"p256.pem", "p256.key", "missing.pem", "tls_ca", "missing.pem", "does not exist"},
        {"p256.pem", "keys", "", "tls_key", "keys", "is a directory, not a file"},
        {"cut.pem", "p256.key", "", "tls_cert", "cut.pem", "is not a PEM certificate list"},
        {"p256.key", "p256.key", "", "tls_cert", "p256.key", "is not a PEM certificate list"},
        {"p256.pem", "p256.key", "cut.pem", "tls_ca", "cut.pem", "is not a PEM certificate list"},
        {"p256.pem", "dangling.key", "", "tls_key", "dangling.key", "does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.key + " " + c.ca);
        Host h("h", c.cert, c.key, c.ca);
        char message[NUVO_MESSAGE_SIZE] = "";
        EXPECT_EQ(nuvoTlsHostIdentity(&h.info, message), nullptr);
        EXPECT_EQ(std::string(message), std::string(c.which) + " file '" + path(c.file) + "' " + c.reason);
        tuzClearError();
    }
    // Without the right to read it (root reads everything).
    if (geteuid() != 0) {
        Host h("h", "p256.pem", "locked.key");
        char message[NUVO_MESSAGE_SIZE] = "";
        EXPECT_EQ(nuvoTlsHostIdentity(&h.info, message), nullptr);
        EXPECT_EQ(std::string(message), "tls_key file '" + h.key + "' cannot be read: permission denied");
        tuzClearError();
    }
}

// Key material lives where its tools put it: certbot's live/ names are links
// into archive/, a certs directory may be a link, and a key may sit outside
// the application directory altogether. Each is read, and each is private.
TEST_F(TlsIdentity, LinkedAndOutsideFilesAreRead)
{
    std::string outside = ScratchSite::create("tls-outside");
    ASSERT_FALSE(outside.empty());
    runCommand("cp " + path("p256.key") + " " + outside + "/site.key");
    const struct {
        std::string cert, key;
    } cases[] = {
        {path("live/a.test/fullchain.pem"), path("live/a.test/privkey.pem")},
        {path("certs/p256.pem"), path("certs/p256.key")},
        {path("p256.pem"), outside + "/site.key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        NUVO_HostInfo info{};
        info.Enabled = true;
        info.Name = const_cast<char *>("h");
        info.TlsCert = const_cast<char *>(c.cert.c_str());
        info.TlsKey = const_cast<char *>(c.key.c_str());
        char message[NUVO_MESSAGE_SIZE] = "";
        xtlsidentity *id = nuvoTlsHostIdentity(&info, message);
        ASSERT_NE(id, nullptr) << message;
        EXPECT_EQ(tuzTlsIdentityType(id), XTLS_IDENTITY_ECDSA_P256);
        tuzTlsIdentityRelease(id);
        for (const std::string &name : {c.cert, c.key}) {
            struct stat st{};
            ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
            xfileinfo file{};
            file.Available = XFILE_INFO_IDENTITY;
            file.Device = st.st_dev;
            file.Identity = st.st_ino;
            EXPECT_TRUE(nuvoAppPrivateIdentity(&file)) << name;
        }
    }
    EXPECT_TRUE(nuvoAppPrivate("/app/live/a.test/privkey.pem"));
    EXPECT_TRUE(nuvoAppPrivate("/app/CERTS/P256.KEY"));
    std::filesystem::remove_all(outside);
}

TEST_F(TlsIdentity, IncompleteKeyBlocksAndNoLeaf)
{
    char message[NUVO_MESSAGE_SIZE] = "";
    const std::string cut = "-----BEGIN PRIVATE KEY-----\nAAAA\n";
    EXPECT_EQ(nuvoTlsIdentityLoad(nullptr, 0, cut.data(), cut.size(), message), nullptr);
    EXPECT_STREQ(message, "tls identity requires a leaf certificate");
    // The leaf's DER, from the PEM the suite made.
    std::vector<uint8_t> bytes(8192);
    FILE *p = popen(("openssl x509 -in " + path("p256.pem") + " -outform DER").c_str(), "r");
    ASSERT_NE(p, nullptr);
    size_t size = fread(bytes.data(), 1, bytes.size(), p);
    ASSERT_EQ(pclose(p), 0);
    xbytesview cert{bytes.data(), size};
    EXPECT_EQ(nuvoTlsIdentityLoad(&cert, 1, cut.data(), cut.size(), message), nullptr);
    EXPECT_STREQ(message, "tls private key PEM block is incomplete: PRIVATE KEY");
    const std::string garbage = "-----BEGIN EC PRIVATE KEY-----\n!!!!\n-----END EC PRIVATE KEY-----\n";
    EXPECT_EQ(nuvoTlsIdentityLoad(&cert, 1, garbage.data(), garbage.size(), message), nullptr);
    EXPECT_EQ(std::string(message).rfind("tls private key PEM decode failed: ", 0), 0u) << message;
    tuzClearError();
}

TEST_F(TlsIdentity, SetsFollowConfigurationOrderAndPairing)
{
    Host def("default", "p256.pem", "p256.key");
    Host plain("plain", "", "");
    Host second("second", "rsa.pem", "rsa.key");
    Host off("off", "ed.pem", "ed.key"); // disabled: never loaded
    off.info.Enabled = false;
    NUVO_HostInfo *hosts[] = {&plain.info, &off.info, &second.info};
    NUVO_ServerInfo server{};
    server.Name = const_cast<char *>("s");
    server.DefaultHost = &def.info;
    server.Hosts = hosts;
    server.HostCount = 3;
    nuvotlsidentityset set;
    char message[NUVO_MESSAGE_SIZE] = "";
    ASSERT_TRUE(nuvoTlsIdentitySetLoad(&server, &set, message)) << message;
    ASSERT_EQ(set.Count, 2u);
    EXPECT_EQ(set.Entries[0].Host, &def.info);
    EXPECT_EQ(set.Entries[1].Host, &second.info);
    nuvoTlsIdentitySetFree(&set);
    EXPECT_EQ(set.Count, 0u);

    for (Host *bad : {new Host("half", "p256.pem", ""), new Host("ca-only", "", "", "mid.pem")}) {
        NUVO_HostInfo *list[] = {&bad->info};
        server.Hosts = list;
        server.HostCount = 1;
        EXPECT_FALSE(nuvoTlsIdentitySetLoad(&server, &set, message));
        EXPECT_EQ("tls host '" + bad->name + "' requires tls_cert/tls_key before tls_ca", message);
        EXPECT_EQ(set.Count, 0u);
        EXPECT_EQ(set.Entries, nullptr);
        delete bad;
    }
}

TEST_F(TlsIdentity, SelectionByServerNameAndAlias)
{
    Host def("default", "p256.pem", "p256.key");
    Host api("api", "rsa.pem", "rsa.key");
    std::string aliases = " api.test:8443 ;\tAPI.Example ; [::1]";
    api.info.Host = aliases.data();
    NUVO_HostInfo *hosts[] = {&api.info};
    NUVO_ServerInfo server{};
    server.Name = const_cast<char *>("s");
    server.DefaultHost = &def.info;
    server.Hosts = hosts;
    server.HostCount = 1;
    nuvotlsidentityset set;
    char message[NUVO_MESSAGE_SIZE] = "";
    ASSERT_TRUE(nuvoTlsIdentitySetLoad(&server, &set, message)) << message;
    nuvoconfig config{};
    ASSERT_TRUE(nuvoTopologyStart(&config));
    nuvogeneration generation{};
    generation.Number = 42;
    nuvolistenerslot *slot = nuvoListenerSlotCreate(nullptr, &generation, &set);
    ASSERT_NE(slot, nullptr);
    slot->Accepting = 1;

    struct Case {
        const char *name;
        xtlsidentity *expected;
    } cases[] = {
        {"", set.Entries[0].Identity},             // no SNI: the default host
        {"api.example", set.Entries[1].Identity},  // alias, other case
        {"API.EXAMPLE", set.Entries[1].Identity},
        {"api.test", set.Entries[0].Identity},     // that alias carries a port
        {"other.test", set.Entries[0].Identity},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xtlsserverrequest request{xstrview{c.name, strlen(c.name)}, xbytesview{}};
        xtlsserverchoice choice{};
        ASSERT_TRUE(nuvoTlsSelectIdentity(&request, &choice, slot));
        EXPECT_EQ(choice.Identity, c.expected);
        EXPECT_EQ(choice.IdentityOwnerV1, c.expected);
        EXPECT_EQ(choice.Cookie, 42u);
        tuzTlsIdentityRelease(choice.IdentityOwnerV1);
    }
    // A slot that stopped accepting, or holds an empty set, chooses nothing.
    xtlsserverrequest request{};
    xtlsserverchoice choice{};
    slot->Accepting = 0;
    EXPECT_FALSE(nuvoTlsSelectIdentity(&request, &choice, slot));
    slot->Accepting = 1;
    nuvotlsidentityset empty{};
    slot->Context = &empty;
    EXPECT_FALSE(nuvoTlsSelectIdentity(&request, &choice, slot));
    // The chosen identity outlives the set: the session holds its own.
    slot->Context = &set;
    ASSERT_TRUE(nuvoTlsSelectIdentity(&request, &choice, slot));
    nuvoTlsIdentitySetFree(&set);
    EXPECT_EQ(tuzTlsIdentityType(choice.IdentityOwnerV1), XTLS_IDENTITY_ECDSA_P256);
    tuzTlsIdentityRelease(choice.IdentityOwnerV1);
    tuzMutexUnit(&slot->Mutex);
    tuzFree(slot);
    nuvoTopologyShutdown();
}

TEST_F(TlsIdentity, RefreshInstallsANewSetOrSaysWhyNot)
{
    Host good("good", "p256.pem", "p256.key"), broken("broken", "p256.pem", "two.key");
    auto server = [](const char *name, bool tls, NUVO_HostInfo *host) {
        NUVO_ServerInfo s{};
        s.Name = const_cast<char *>(name);
        s.Class = const_cast<char *>("tcp");
        s.TLS = tls;
        s.DefaultHost = host;
        return s;
    };
    NUVO_ServerInfo noSlot = server("no-slot", true, &good.info), plain = server("plain", false, &good.info),
                    bad = server("bad", true, &broken.info), none = server("none", true, nullptr),
                    ok = server("ok", true, &good.info);
    // One generation that the test holds, so leases never finalise it.
    nuvogeneration generation{};
    generation.Number = 7;
    generation.Refs = 1;
    for (NUVO_ServerInfo *s : {&noSlot, &plain, &bad, &none, &ok})
        s->Generation = &generation;
    nuvoprotocolserver protocol{};
    nuvolistenerslot *slot = nuvoListenerSlotCreate(&protocol, &generation, nullptr);
    ASSERT_NE(slot, nullptr);
    slot->Accepting = 1;
    protocol.Slot = slot;
    for (NUVO_ServerInfo *s : {&plain, &bad, &none, &ok})
        s->Runtime = &protocol;
    NUVO_ServerInfo *servers[] = {&noSlot, &plain, &bad, &none, &ok};
    nuvoconfig config{};
    config.Servers = servers;
    config.ServerCount = 5;
    ASSERT_TRUE(nuvoTopologyStart(&config));

    struct Case {
        const char *name, *message;
    } cases[] = {
        {nullptr, "tls refresh: server name required"},
        {"", "tls refresh: server name required"},
        {"nope", "tls refresh: server 'nope' not found"},
        {"no-slot", "tls refresh: no listener slot for 'no-slot'"},
        {"plain", "tls refresh: server 'plain' has no TLS endpoint"},
        {"bad", "' with tls_cert file '"},
        {"none", "tls refresh: no usable identity for server 'none'"},
    };
    char message[NUVO_MESSAGE_SIZE];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        strcpy(message, "stale");
        EXPECT_FALSE(nuvoTlsRefresh(c.name, message, sizeof message));
        if (c.message[0] == '\'')
            EXPECT_NE(std::string(message).find(c.message), std::string::npos) << message;
        else
            EXPECT_STREQ(message, c.message);
        EXPECT_EQ(slot->Context, nullptr);
    }
    // Each refresh becomes the context; the one it replaced is freed.
    ASSERT_TRUE(nuvoTlsRefresh("ok", message, sizeof message)) << message;
    EXPECT_STREQ(message, "");
    auto *first = static_cast<nuvotlsidentityset *>(slot->Context);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Count, 1u);
    ASSERT_TRUE(nuvoTlsRefresh("ok", message, sizeof message)) << message;
    auto *second = static_cast<nuvotlsidentityset *>(slot->Context);
    EXPECT_NE(second, first);
    EXPECT_EQ(slot->Refreshed, second);
    EXPECT_EQ(second->Next, nullptr);
    slot->Accepting = 0;
    EXPECT_FALSE(nuvoTlsRefresh("ok", message, sizeof message));
    EXPECT_STREQ(message, "tls refresh: slot not accepting");
    EXPECT_EQ(slot->Context, second);
    EXPECT_EQ(nuvoTopologyLeaseCount(), 0u);
    nuvoTopologyShutdown();
    nuvoTlsIdentitySetListFree(second);
    tuzMutexUnit(&slot->Mutex);
    tuzFree(slot);
}

// A refresh holds the slot it installs into: a stop that detaches the slot
// and closes its last endpoint while the refresh reads its files (here a
// key file that is a pipe, so the read waits for the test) frees nothing the
// refresh still uses, and the install is refused.
TEST_F(TlsIdentity, RefreshRacingAStopKeepsItsSlot)
{
    std::string key = path("fifo.key");
    ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    Host host("h", "p256.pem", "fifo.key");
    NUVO_ServerInfo server{};
    server.Name = const_cast<char *>("s");
    server.Class = const_cast<char *>("tcp");
    server.TLS = true;
    server.DefaultHost = &host.info;
    nuvogeneration generation{};
    generation.Number = 3;
    generation.Refs = 1;
    server.Generation = &generation;
    nuvoprotocolserver protocol{};
    protocol.Server = &server;
    server.Runtime = &protocol;
    nuvolistenerslot *slot = nuvoListenerSlotCreate(&protocol, &generation, nullptr);
    ASSERT_NE(slot, nullptr);
    protocol.Slot = protocol.SlotHold = slot;
    ASSERT_TRUE(nuvoListenerSlotBegin(slot, NUVO_ENDPOINT_TLS));
    ASSERT_TRUE(nuvoListenerSlotActivate(slot, &protocol));
    NUVO_ServerInfo *servers[] = {&server};
    nuvoconfig config{};
    config.Servers = servers;
    config.ServerCount = 1;
    ASSERT_TRUE(nuvoTopologyStart(&config));

    char message[NUVO_MESSAGE_SIZE] = "";
    bool refreshed = true;
    std::thread refresh([&] { refreshed = nuvoTlsRefresh("s", message, sizeof message); });
    // The open for writing returns once the refresh opened the key to read
    // it: its hold on the slot is taken by then.
    int fifo = open(key.c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    // The stop: detached, the last endpoint closed, the object's hold gone.
    nuvoProtocolServerDetach(&protocol);
    EXPECT_EQ(protocol.Slot, nullptr);
    nuvoListenerSlotEndpointClosed(slot, NUVO_ENDPOINT_TLS);
    nuvoListenerSlotRelease(protocol.SlotHold);
    // Only the refresh holds the slot now: it lives on, detached.
    ASSERT_TRUE(tuzMutexLock(&slot->Mutex));
    EXPECT_EQ(slot->Holds, 1u);
    EXPECT_EQ(slot->Alive, 0u);
    tuzMutexUnlock(&slot->Mutex);
    std::string pem = runCommand("cat " + path("p256.key"));
    EXPECT_EQ(write(fifo, pem.data(), pem.size()), ssize_t(pem.size()));
    close(fifo);
    refresh.join();
    EXPECT_FALSE(refreshed);
    EXPECT_STREQ(message, "tls refresh: slot not accepting");
    EXPECT_EQ(nuvoTopologyLeaseCount(), 0u);
    nuvoTopologyShutdown();
    unlink(key.c_str());
}

TEST_F(TlsIdentity, FailureLogKeepsEightLinesAWindow)
{
    ASSERT_TRUE(nuvoTlsRuntimeInit());
    ASSERT_NE(nuvoTlsRuntimeContext(), nullptr);
    EXPECT_EQ(tuzTlsContextLimits(nuvoTlsRuntimeContext())->PlainLimit, 256u * 1024);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i)
        nuvoTlsHandshakeFailed(nullptr, nullptr, nullptr);
    std::string first = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = first.find("[nuvo] tls handshake failed: unknown error\n"); at != std::string::npos;
         at = first.find("[nuvo] tls handshake failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 8u) << first;
    EXPECT_EQ(first.find("suppressed"), std::string::npos);
    // A fresh window at a given time: 10 failures within a second print 8;
    // the first after the window closes tells of the 2 left out first.
    nuvoTlsRuntimeShutdown();
    ASSERT_TRUE(nuvoTlsRuntimeInit());
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i)
        nuvoTlsHandshakeFailedAt(nullptr, 1000000 + i * 100);
    (void)testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    nuvoTlsHandshakeFailedAt(nullptr, 1000000 + 10000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nuvo] tls handshake failures suppressed: 2 in previous window\n"
              "[nuvo] tls handshake failed: unknown error\n");
    // A clock that went backwards opens a new window as well.
    testing::internal::CaptureStdout();
    nuvoTlsHandshakeFailedAt(nullptr, 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[nuvo] tls handshake failed: unknown error\n");
    // Handshakes their clients abandoned have a window of their own: one
    // line a minute, whatever the faults around them.
    const xerror *gone[] = {
        tuzErrorCreate(XERR_PROTOCOL, "tuz.tls", 22, "TLS transport ended without close_notify"),
        tuzErrorCreate(XERR_CLOSED, "tuz.net", 1, "closed by the peer"),
        tuzErrorCreate(XERR_TIMEOUT, "tuz.tls", 1, "handshake timed out"),
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i)
        nuvoTlsHandshakeFailedAt(gone[i % 3], 100 + i * 1000);
    nuvoTlsHandshakeFailedAt(nullptr, 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nuvo] tls handshake failed: TLS transport ended without close_notify\n"
              "[nuvo] tls handshake failed: unknown error\n");
    testing::internal::CaptureStdout();
    nuvoTlsHandshakeFailedAt(gone[1], 100 + 60000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nuvo] tls handshakes abandoned by their clients: 29 more in the previous minute\n"
              "[nuvo] tls handshake failed: closed by the peer\n");
    for (const xerror *e : gone)
        tuzErrorFree(e);
    nuvoTlsRuntimeShutdown();
    EXPECT_EQ(nuvoTlsRuntimeContext(), nullptr);
}

}  // namespace
