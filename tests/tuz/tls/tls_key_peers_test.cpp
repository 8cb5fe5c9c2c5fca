// The key schedule and record protection against python3 `cryptography`
// (key_peers.py): the TLS 1.2 PRF and extended-master-secret key block
// against a P_hash written over its HMAC, the TLS 1.3 handshake schedule
// under both hashes against its HKDF, and records of every suite sealed
// here and opened there, and sealed there and opened here.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tls/key_schedule_internal.h"
#include "tuz/peer_util.h"

namespace {

using namespace tuz::tls;
using Bytes = std::vector<uint8_t>;

xbytesview view(const Bytes &v) { return {v.data(), v.size()}; }
xstrview str(const std::string &s) { return {s.data(), s.size()}; }

// Writes two lowercase digits per byte, so 0x0F becomes 0f. Empty input becomes a dash, because an
// empty field would vanish from the space-separated request line and shift the fields after it.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}
std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

// Reverses hex, including the dash for empty input. An odd last digit is dropped, and a pair that
// does not start with a number makes stoi throw, which fails the test.
Bytes unhex(const std::string &text)
{
    Bytes out;
    if (text == "-")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Repeatable filler bytes: the same size and seed give the same data, so a test can recompute an
// expected plaintext instead of storing it. Seed 1 starts with 131 >> 1 = 65, then 160 >> 1 = 80.
Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)((seed * 131 + i * 29) >> 1);
    return b;
}

// Sends the requests to the peer in one run; one answer line per request.
std::vector<std::string> askPeer(const std::vector<std::string> &requests)
{
    // The directory must exist until the command has run, because the peer reads the request file
    // through shell redirection.
    TempDir dir("tls_key_peers");
    std::string path = (dir.path / "requests").string();
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    for (const std::string &r : requests)
        fprintf(f, "%s\n", r.c_str());
    // Closing flushes the buffered lines, so this must come before the peer starts.
    fclose(f);
    std::string out = runCommand(std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/tests/tuz/tls/key_peers.py < " +
                                 path);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), requests.size());
    // If the peer fails or stops early, the missing answers become empty strings. Callers can then
    // index by request and get a mismatch instead of reading past the end.
    lines.resize(requests.size());
    return lines;
}

TEST(TlsKeyPeers, Tls12PrfAndKeyMaterialAgree)
{
    struct Prf {
        uint32_t selector;
        Bytes secret;
        std::string label;
        Bytes seed;
        size_t size;
    };
    std::vector<Prf> prfs;
    // Sizes 32 and 48 are the exact output lengths of the two hashes. 1 and 12 cut the first block
    // short, and 100 and 1000 need several rounds.
    for (uint32_t selector : {XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA384})
        for (size_t size : {1u, 12u, 32u, 48u, 100u, 1000u})
            prfs.push_back({selector, pattern(size % 7 * 11, size), "test label", pattern(64, size + 1), size});
    // SHA-256 has a 64-byte block, so HMAC must first hash this 200-byte secret. The secrets in
    // the loop above are at most 66 bytes long.
    prfs.push_back({XCRYPTO_HASH_SHA256, pattern(200, 5), "a key longer than the block", pattern(3, 2), 77});

    struct Material {
        xtlscipher suite;
        Bytes pms, session, cr, sr;
    };
    std::vector<Material> materials;
    for (xtlscipher suite : {XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, XTLS_ECDHE_RSA_AES_256_GCM_SHA384,
                             XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256}) {
        size_t hash = tuzTlsCipherInfo(suite)->HashSize;
        // The session hash is as long as the suite's hash output, since the extended master secret
        // is derived from a transcript hash. The premaster length varies with the suite between 32
        // and 48 bytes.
        materials.push_back({suite, pattern(32 + suite % 17, suite), pattern(hash, suite + 1), pattern(32, suite + 2),
                             pattern(32, suite + 3)});
    }

    std::vector<std::string> requests;
    for (const Prf &p : prfs)
        requests.push_back("prf " + std::to_string(p.selector) + " " + hex(p.secret) + " " +
                           hex((const uint8_t *)p.label.data(), p.label.size()) + " " + hex(p.seed) + " " +
                           std::to_string(p.size));
    for (const Material &m : materials) {
        const xtlscipherinfo *row = tuzTlsCipherInfo(m.suite);
        requests.push_back("keys " + std::to_string(scheduleHash(row->Hash)) + " " + hex(m.pms) + " " +
                           hex(m.session) + " " + hex(m.cr) + " " + hex(m.sr) + " " + std::to_string(row->KeySize) +
                           " " + std::to_string(row->IvSize));
    }
    std::vector<std::string> answers = askPeer(requests);

    // Runs on through both loops, because the answers follow the request order: the PRF cases
    // first, then the key material.
    size_t at = 0;
    for (const Prf &p : prfs) {
        Bytes out(p.size);
        ASSERT_TRUE(tls12Prf(p.selector, view(p.secret), str(p.label), view(p.seed), out.data(), out.size()));
        EXPECT_TRUE(hex(out) == answers[at++]) << p.selector << " " << p.size;
    }
    for (const Material &m : materials) {
        Tls12KeyMaterial km;
        ASSERT_TRUE(tls12KeyMaterial(m.suite, view(m.pms), view(m.session), view(m.cr), view(m.sr), &km));
        size_t k = km.KeySize, iv = km.IvSize;
        // TLS 1.2 cuts the key block in this order: client key, server key, client IV, server IV.
        // Comparing the joined text catches swapped directions as well as wrong bytes.
        std::string block = hex(km.ClientWriteKey, k) + hex(km.ServerWriteKey, k) + hex(km.ClientWriteIv, iv) +
                            hex(km.ServerWriteIv, iv);
        EXPECT_EQ(hex(km.MasterSecret, 48) + " " + block, answers[at++]) << m.suite;
    }
}

TEST(TlsKeyPeers, Tls13HandshakeScheduleAgrees)
{
    struct Case {
        uint32_t selector;
        Bytes psk, shared, hash;
    };
    std::vector<Case> cases;
    for (uint32_t selector : {XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA384}) {
        size_t n = scheduleHashSize(selector);
        // The first case has no PSK, which travels as a dash to the peer and as an empty view to
        // the schedule. The second adds a PSK as long as the hash output.
        cases.push_back({selector, {}, pattern(32, selector), pattern(n, 9)});
        cases.push_back({selector, pattern(n, 4), pattern(97, selector), pattern(n, 10)});
    }
    std::vector<std::string> requests;
    for (const Case &c : cases)
        requests.push_back("hs " + std::to_string(c.selector) + " " + hex(c.psk) + " " + hex(c.shared) + " " +
                           hex(c.hash));
    std::vector<std::string> answers = askPeer(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        size_t n = scheduleHashSize(c.selector);
        Bytes hs(n), client(n), server(n);
        // The handshake, client and server secrets are n bytes each, and the peer answers with
        // them in the same order.
        ASSERT_TRUE(tls13HandshakeSchedule(c.selector, view(c.psk), view(c.shared), view(c.hash), hs.data(),
                                           client.data(), server.data(), n));
        EXPECT_EQ(hex(hs) + " " + hex(client) + " " + hex(server), answers[i]) << i;
    }
}

// One record of the interop matrix.
struct RecordCase {
    xtlscipher suite;
    uint64_t sequence;
    uint32_t type;
    size_t size, padding;
    Bytes key, iv;
    xtlsversion version;
    uint32_t aead;
};

std::vector<RecordCase> recordCases()
{
    std::vector<RecordCase> out;
    for (xtlscipher suite : {XTLS_AES_128_GCM_SHA256, XTLS_AES_256_GCM_SHA384, XTLS_CHACHA20_POLY1305_SHA256,
                             XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, XTLS_ECDHE_RSA_AES_128_GCM_SHA256,
                             XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384, XTLS_ECDHE_RSA_AES_256_GCM_SHA384,
                             XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256, XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256}) {
        const xtlscipherinfo *row = tuzTlsCipherInfo(suite);
        bool v13 = row->Version == XTLS_VERSION_1_3;
        uint64_t n = 0;
        // Past 2^24 too: a TLS 1.3 AES-GCM key opens such records (it only
        // refuses to seal them).
        for (uint64_t sequence : {(uint64_t)0, (uint64_t)1, ((uint64_t)1 << 24) - 1, (uint64_t)0x0102030405060708})
            for (size_t size : {0u, 1u, 1000u, 16384u})
                for (size_t padding : v13 ? std::vector<size_t>{0, 9} : std::vector<size_t>{0}) {
                    // Content, padding and the inner type byte may take at most 16384 + 1 bytes in
                    // TLS 1.3. A full 16384-byte record therefore fits without padding, and the
                    // variant with 9 bytes of padding is left out.
                    if (size + padding + 1 > 16385 || (size == 0 && !v13 && n % 2))
                        continue;
                    // Cycles through 21, 22 and 23, which are alert, handshake and application
                    // data. The counter also feeds the key and IV seeds below, so adding or
                    // removing a case changes the material of the later cases of that suite.
                    uint32_t type = 21 + (uint32_t)(n++ % 3);
                    out.push_back({suite, sequence, type, size, padding, pattern(row->KeySize, suite + n),
                                   pattern(row->IvSize, suite * 3 + n), row->Version, row->Aead});
                }
    }
    return out;
}

RecordKey keyFor(const RecordCase &c)
{
    // The sequence is set after initialisation, which lets a record be sealed or opened at any
    // position without processing the ones before it. The caller clears the key when done.
    RecordKey key{};
    EXPECT_TRUE(recordKeyInit(&key, c.version, c.suite, view(c.key), view(c.iv)));
    key.Sequence = c.sequence;
    return key;
}

std::string head(const RecordCase &c)
{
    char version[8];
    snprintf(version, sizeof version, "%04x", c.version);
    return std::string(version) + " " + std::to_string(c.aead) + " " + hex(c.key) + " " + hex(c.iv) + " " +
           std::to_string(c.sequence);
}

TEST(TlsKeyPeers, RecordsSealedHereOpenThere)
{
    std::vector<RecordCase> cases = recordCases();
    std::vector<std::string> requests;
    std::vector<RecordCase> sealable;
    for (const RecordCase &c : cases) {
        RecordKey key = keyFor(c);
        // Keys past their sealing limit produce no request, so sealable, and not cases, lines up
        // with the answers.
        if (recordKeyExhausted(&key))
            continue;
        sealable.push_back(c);
        Bytes plain = pattern(c.size, (uint32_t)c.sequence + c.type);
        Bytes out(recordProtectedSize(&key, c.size, c.padding));
        size_t written = 0;
        EXPECT_TRUE(recordSeal(&key, c.type, view(plain), c.padding, out.data(), out.size(), &written));
        recordKeyClear(&key);
        requests.push_back("open " + head(c) + " " + hex(out));
    }
    // At least one case must have been skipped, or the sealing limit was never reached.
    EXPECT_LT(sealable.size(), cases.size());
    std::vector<std::string> answers = askPeer(requests);
    for (size_t i = 0; i < sealable.size(); ++i) {
        const RecordCase &c = sealable[i];
        // The plaintext is rebuilt from the same size and seed that were used for sealing, so the
        // two expressions must stay in step. Padding is absent from the expected answer. Comparing
        // inside EXPECT_TRUE keeps a mismatch from printing up to 32768 hex digits.
        EXPECT_TRUE(answers[i] == std::to_string(c.type) + " " + hex(pattern(c.size, (uint32_t)c.sequence + c.type)))
            << c.suite << " at " << c.sequence << ", " << c.size << " bytes: " << answers[i].substr(0, 80);
    }
}

TEST(TlsKeyPeers, RecordsSealedThereOpenHere)
{
    std::vector<RecordCase> cases = recordCases();
    std::vector<std::string> requests;
    // The peer seals these, so cases beyond the local sealing limit are included and show that
    // such records still open.
    for (const RecordCase &c : cases)
        requests.push_back("seal " + head(c) + " " + std::to_string(c.type) + " " +
                           hex(pattern(c.size, (uint32_t)c.sequence + 7)) + " " + std::to_string(c.padding));
    std::vector<std::string> answers = askPeer(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const RecordCase &c = cases[i];
        SCOPED_TRACE(std::to_string(c.suite) + " at " + std::to_string(c.sequence));
        Bytes wire = unhex(answers[i]);
        xtlsrecord r{};
        ASSERT_EQ(tuzTlsRecordParse(view(wire), &r, nullptr), XTLS_OK);
        RecordKey key = keyFor(c);
        uint32_t type = 0;
        size_t size = 0;
        // In place, into the record's own payload.
        uint8_t *payload = wire.data() + 5;
        // The payload starts after the five-byte record header, and r.Payload views these same
        // bytes. The plaintext is shorter than the protected payload, so the payload's size is
        // enough capacity.
        ASSERT_TRUE(recordOpen(&key, &r, payload, r.Payload.Size, &type, &size));
        EXPECT_EQ(type, c.type);
        EXPECT_TRUE(Bytes(payload, payload + size) == pattern(c.size, (uint32_t)c.sequence + 7)) << size;
        // A successful open moves the sequence on by exactly one, ready for the next record.
        EXPECT_EQ(key.Sequence, c.sequence + 1);
        recordKeyClear(&key);
    }
}

}  // namespace
