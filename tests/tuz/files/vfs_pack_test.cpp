// Archive provider: fixtures written by scripts/make_pack_fixtures.py (stored
// and LZMA1 entries with and without end marker, appended archives, layout
// faults), every header/index/trailer byte flipped, limits, the entry cache,
// and the raw LZMA1 decoder against streams made by xz.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <lzma.h>

#include <tuz/crc32.h>
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/vfs.h>

#include "core/error_internal.h"
#include "files/lzma1.h"
#include "files/pack_format.h"
#include "tuz/files/vfs_test_util.h"

using namespace vfs_test;

namespace {

// Drives the pack provider end to end: fixture archives are generated once for the suite, loaded
// into memory, turned into packs, mounted in a per-test namespace and read back against recorded
// contents. Damage is applied to in-memory copies, so the generated files stay intact for later
// tests. Checksums are recomputed where a test must get past them to the field behind. Expected
// results come from two tables that the suite setup fills and the tests share, so it has to run
// before them. The last tests call the LZMA1 functions directly, without a pack.
const std::string kDir = std::string(NUVO_BINARY_DIR) + "/vfs_pack_fixtures";

// One row of cases.txt. Stage and Message are the error expected when Ok is false. BadEntry is set
// when the archive itself is accepted but that one entry must fail to open, and a BadMessage of
// "*" accepts any text.
struct Case {
    std::string File;
    int Format;
    bool Ok;
    int Code;
    std::string Stage, Message, BadEntry, BadMessage;
};

// Pads the result to eight fields because getline yields nothing for an empty last column. A row
// such as "a<tab>1<tab>ok<tab>0" gives four fields and four empty strings, so callers can index up
// to 7 without a check.
std::vector<std::string> SplitTabs(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t'))
        out.push_back(field);
    while (out.size() < 8)
        out.emplace_back();
    return out;
}

// Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string rather
// than an error, so a missing fixture shows up later as a failed comparison or a refused archive.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes two digits at a time, so "4a4b" becomes "JK". A leftover single digit is dropped and empty
// input gives an empty string, which is how an entry without content is represented.
std::string FromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Owns what a test builds: the namespace, its mounts and the packs behind them. Anything
// registered in the two vectors is destroyed in TearDown, so a test can leave early through a
// failed assertion without leaking it.
class PackTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. If the generator fails, the assertion returns
    // before either table is filled.
    static void SetUpTestSuite()
    {
        // The link has to be resolved in this process. Passed on unresolved, /proc/self/exe would
        // name the interpreter that runs the script.
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_pack_fixtures.py " + kDir + " " + self;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream cases(kDir + "/cases.txt");
        for (std::string line; std::getline(cases, line);) {
            auto f = SplitTabs(line);
            // Columns 1 and 3 must hold numbers on every row, because stoi throws on an empty
            // field.
            Cases().push_back({f[0], std::stoi(f[1]), f[2] == "ok", std::stoi(f[3]), f[4], f[5], f[6], f[7]});
        }
        std::ifstream entries(kDir + "/entries.txt");
        for (std::string line; std::getline(entries, line);) {
            auto f = SplitTabs(line);
            // Maps an entry's path to its decoded content; column 1 is not used here.
            Entries()[f[0]] = FromHex(f[2]);
        }
    }

    // A function-local static is built on first use and outlives the individual fixture objects,
    // so rows loaded by the static setup are visible to each test.
    static std::vector<Case> &Cases()
    {
        static std::vector<Case> c;
        return c;
    }
    static std::map<std::string, std::string> &Entries()
    {
        static std::map<std::string, std::string> e;
        return e;
    }

    // Teardown runs opposite to use: mounts leave the namespace first, then the namespace goes,
    // and the packs that served the mounts are destroyed last.
    void TearDown() override
    {
        for (xvfsmount *m : mounts)
            tuzVfsMountDestroy(m);
        tuzVfsDestroy(vfs);
        for (xvfspack *p : packs)
            tuzVfsPackDestroy(p);
    }

    // Creates a pack over a whole fixture file; nullptr leaves the error.
    xvfspack *Create(const std::string &name, const xvfspackoptions *options = nullptr)
    {
        return CreateBytes(Slurp(kDir + "/" + name), options);
    }

    // A length of 0 means all of the bytes; another value declares a range that may differ from
    // the real size, which the range tests rely on. On success the source is left to the pack and
    // the pack to TearDown. On failure the source still belongs to the caller and is closed here.
    xvfspack *CreateBytes(const std::string &bytes, const xvfspackoptions *options = nullptr, uint64_t length = 0)
    {
        xfile *source = OpenBytes(bytes);
        xvfspack *pack = tuzVfsPackCreate(source, 0, length ? length : bytes.size(), options);
        if (!pack) {
            // Closing the source could replace the error the test wants to inspect. The error is
            // therefore taken out first and put back afterwards, and whatever the close left in
            // its place is freed.
            xerror *kept = tuzErrorSwap(nullptr);
            tuzClose(source);
            tuzErrorFree(tuzErrorSwap(kept));
            return nullptr;
        }
        packs.push_back(pack);
        return pack;
    }

    // Registers the mount for TearDown. The assertion returns from this helper only, so after a
    // failed mount the calling test continues without it.
    void Mount(xvfspack *pack, const char *prefix, xvfscase mode = XVFS_CASE_SENSITIVE)
    {
        xvfsmount *m = tuzVfsPackMount(vfs, prefix, 0, mode, pack, 0);
        ASSERT_NE(m, nullptr) << Message();
        mounts.push_back(m);
    }

    // The struct starts zeroed, so a failed query reports zeros next to the failed expectation
    // instead of indeterminate values.
    xvfspackstats Stats(xvfspack *pack)
    {
        xvfspackstats s{};
        EXPECT_TRUE(tuzVfsPackStats(pack, &s));
        return s;
    }

    // The test framework constructs a new fixture object per test, so each test starts with an
    // empty namespace and may reuse prefixes such as "/p".
    xvfs *vfs = tuzVfsCreate();
    std::vector<xvfsmount *> mounts;
    std::vector<xvfspack *> packs;
};

// Exceeding a limit is reported as a range error, while the other codes in the case table count as
// malformed archive data.
xerrkind KindOf(int code) { return code == XVFS_ERROR_LIMIT ? XERR_RANGE : XERR_PROTOCOL; }

// Walks the case table: refused archives must report the exact stage and message, and accepted
// ones may still name one damaged entry that fails only when it is opened.
TEST_F(PackTest, FixtureCases)
{
    // An empty or shortened table would let the loop pass without checking anything.
    ASSERT_GT(Cases().size(), 30u);
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.File);
        // These files carry an archive behind other data, so they do not parse from offset 0; the
        // locator test covers them.
        if (c.File.rfind("app_", 0) == 0)
            continue;
        xvfspack *pack = Create(c.File);
        if (!c.Ok) {
            ASSERT_EQ(pack, nullptr);
            ExpectVfsError(KindOf(c.Code), c.Code, c.Stage.c_str(), c.Message.c_str());
            continue;
        }
        ASSERT_NE(pack, nullptr) << Message();
        EXPECT_EQ(tuzVfsPackFormat(pack), xvfspackformat(c.Format));
        if (c.BadEntry.empty())
            continue;
        // The number of existing mounts gives each archive its own prefix: "/0", then "/1", and so
        // on.
        std::string prefix = "/" + std::to_string(mounts.size());
        Mount(pack, prefix.c_str());
        std::string bad = prefix + "/" + c.BadEntry;
        // Repeated opens must all fail in the same way. Together with the counters below this
        // shows that a failed load is remembered and not decoded again.
        for (int attempt = 0; attempt < 3; attempt++) {
            EXPECT_EQ(tuzVfsOpen(vfs, bad.c_str(), nullptr), nullptr);
            const xerror *e = tuzGetError();
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(tuzErrorDomain(e), "tuz.vfs");
            if (c.BadMessage != "*") {
                EXPECT_STREQ(tuzErrorMessage(e), c.BadMessage.c_str());
            }
            EXPECT_TRUE(tuzErrorCode(e) == XVFS_ERROR_CHECKSUM || tuzErrorCode(e) == XVFS_ERROR_CORRUPT);
            tuzClearError();
        }
        // The counters are sampled before the good entry is read, since that read would add a
        // second load. Three attempts on the bad entry must have cost one load and one failure.
        xvfspackstats s = Stats(pack);
        EXPECT_EQ(s.Loads, 1u);
        EXPECT_EQ(s.Failures, 1u);
        // Damage in one entry must not make its neighbours unreadable.
        EXPECT_EQ(ReadAll(vfs, (prefix + "/big/text.txt").c_str()), Entries()["big/text.txt"]);
    }
}

// Both archive formats hold the same tree, so a single table of contents checks both. The first
// letter of the file name gives the prefix, "/z" or "/n".
TEST_F(PackTest, BothFormatsServeEveryEntry)
{
    for (const char *name : {"zoz_basic.pack", "nvo_basic.pack"}) {
        SCOPED_TRACE(name);
        xvfspack *pack = Create(name);
        ASSERT_NE(pack, nullptr) << Message();
        std::string prefix = std::string("/") + name[0];
        Mount(pack, prefix.c_str());
        for (const auto &[path, content] : Entries()) {
            std::string full = prefix + "/" + path;
            EXPECT_EQ(ReadAll(vfs, full.c_str()), content) << path;
            xfileinfo info;
            ASSERT_TRUE(tuzVfsStat(vfs, full.c_str(), true, &info));
            // The size reported by stat must be the decoded length, not the number of bytes stored
            // in the archive.
            EXPECT_EQ(info.Size, content.size());
        }
        // The expected order is by byte value: "R" (0x52) comes before "a" (0x61), "a" before its
        // extension "a-b.txt", and the UTF-8 name starting with 0xC3 comes last.
        EXPECT_EQ(List(vfs, prefix.c_str()), (std::vector<std::string>{"README", "a", "a-b.txt", "big", "empty", "web",
                                                                       "\xc3\xbcn\xc3\xaf"}));
        EXPECT_EQ(List(vfs, (prefix + "/web").c_str()), (std::vector<std::string>{"css", "index.html"}));
        EXPECT_EQ(List(vfs, (prefix + "/a").c_str()), (std::vector<std::string>{"x.txt", "y.bin"}));
    }
}

TEST_F(PackTest, SmallestArchiveIsValid)
{
    std::string bytes = Slurp(kDir + "/zoz_empty.pack");
    // An 80-byte header and a 32-byte trailer with nothing in between: 80 + 32 = 112.
    EXPECT_EQ(bytes.size(), 112u);
    xvfspack *pack = CreateBytes(bytes);
    ASSERT_NE(pack, nullptr);
    Mount(pack, "/e");
    EXPECT_EQ(List(vfs, "/e"), std::vector<std::string>{});
}

// Every byte outside the data region is covered by a check or a CRC.
TEST_F(PackTest, EveryMetadataByteIsChecked)
{
    for (const char *name : {"zoz_basic.pack", "nvo_basic.pack"}) {
        SCOPED_TRACE(name);
        std::string bytes = Slurp(kDir + "/" + name);
        bool zoz = name[0] == 'z';
        size_t header = zoz ? 80 : 64;
        // The index offset is a little-endian 64-bit header field, at byte 40 in one format and at
        // byte 24 in the other.
        size_t indexOffset = tuzLoadLe64(reinterpret_cast<const uint8_t *>(bytes.data()) + (zoz ? 40 : 24));
        std::vector<size_t> offsets;
        for (size_t i = 0; i < header; i++)
            offsets.push_back(i);
        // Runs to the end of the file, so the trailer is included. Only the bytes between header
        // and index are left out; entry data is checked when an entry is opened, not when the pack
        // is created.
        for (size_t i = indexOffset; i < bytes.size(); i++)
            offsets.push_back(i);
        for (size_t at : offsets) {
            // Flips the lowest and then the highest bit of the byte, giving a small and a large
            // change. XOR with a non-zero mask always alters the byte, so no round tests the
            // original archive by accident.
            for (uint8_t flip : {0x01, 0x80}) {
                std::string bad = bytes;
                bad[at] = char(bad[at] ^ flip);
                ASSERT_EQ(CreateBytes(bad), nullptr) << "byte " << at;
                const xerror *e = tuzGetError();
                ASSERT_NE(e, nullptr);
                EXPECT_STREQ(tuzErrorDomain(e), "tuz.vfs") << at << tuzErrorMessage(e);
                int code = tuzErrorCode(e);
                // A limit error is acceptable too, because a flipped high bit in a count or size
                // can exceed a limit before a checksum gets compared.
                EXPECT_TRUE(code == XVFS_ERROR_CORRUPT || code == XVFS_ERROR_CHECKSUM || code == XVFS_ERROR_LIMIT)
                    << at;
                tuzClearError();
            }
        }
    }
}

// Naming a format turns detection off: a valid archive of the other format is refused with a
// message for the requested one. Without a requested format, unknown leading bytes give a
// different message.
TEST_F(PackTest, FormatSelectionNeverFallsBack)
{
    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    EXPECT_EQ(o.Size, 48u);
    // 64 MiB, that is 64 * 1024 * 1024.
    EXPECT_EQ(o.CacheBytes, 67108864u);
    o.Format = XVFS_PACK_TUZ_V1;
    EXPECT_EQ(Create("nvo_basic.pack", &o), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-header",
                   "the source does not contain the requested TUZ pack format");
    o.Format = XVFS_PACK_NVOPACK_V1;
    EXPECT_EQ(Create("zoz_basic.pack", &o), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-header",
                   "the source does not contain the requested NVOPACK format");
    EXPECT_EQ(CreateBytes(std::string(200, 'x')), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-header", "the archive header magic is unknown");
}

TEST_F(PackTest, ArgumentAndRangeChecks)
{
    std::string bytes = Slurp(kDir + "/zoz_basic.pack");
    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    // A limit of zero is rejected as a bad argument; it does not mean unlimited.
    o.MaxEntryBytes = 0;
    EXPECT_EQ(CreateBytes(bytes, &o), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    // One byte less than a 64-byte header plus a 24-byte trailer (88), so no format can fit. That
    // is the caller's mistake and gives an argument error, not a corrupt archive.
    EXPECT_EQ(CreateBytes(bytes, nullptr, 87), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(tuzVfsPackCreate(nullptr, 0, 200, nullptr), nullptr);
    tuzClearError();
    // The declared range runs past the end of the source.
    EXPECT_EQ(CreateBytes(bytes.substr(0, bytes.size() - 10), nullptr, bytes.size()), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-trailer",
                   "the archive source ended before the declared range");
    // Here the source does hold the missing byte, but the declared range stops one short. The
    // sections must fill the range exactly, so the header's layout check refuses it.
    EXPECT_EQ(CreateBytes(bytes, nullptr, bytes.size() - 1), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-header", "the TUZ pack physical layout is not exact");
}

// A forged entry count behind valid checksums fails on the index bytes
// instead of sizing tables by it.
TEST_F(PackTest, ForgedEntryCountIsBoundedByTheIndex)
{
    std::string bytes = Slurp(kDir + "/zoz_basic.pack");
    auto *b = reinterpret_cast<uint8_t *>(bytes.data());
    uint32_t count = 0xFFFFFFFFu;
    // The entry count is a 32-bit field at byte 20. The index bytes stay unchanged, so their own
    // CRC still matches and only the metadata CRC has to be recomputed.
    memcpy(b + 20, &count, 4);
    uint8_t *trailer = b + bytes.size() - 32;
    // The metadata CRC runs over the first 24 trailer bytes and continues over the 80 header
    // bytes. It is stored right behind that trailer part, so it never covers itself.
    uint32_t meta = tuzCrc32Update(tuzCrc32(trailer, 24), b, 80);
    memcpy(trailer + 24, &meta, 4);
    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    // With the default limit the forged count could be stopped at the header. Raising the limit to
    // the same value lets parsing reach the index records.
    o.MaxEntries = 0xFFFFFFFFu;
    EXPECT_EQ(CreateBytes(bytes, &o), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_CORRUPT, "pack-index", "the archive index record is truncated");
}

TEST_F(PackTest, LimitsAreHardBounds)
{
    std::string zoz = Slurp(kDir + "/zoz_basic.pack"), nvo = Slurp(kDir + "/nvo_basic.pack");
    // Each limit is derived from the fixtures themselves, so the test keeps working when their
    // contents change.
    uint64_t decoded = 0, biggest = 0;
    for (const auto &[path, content] : Entries()) {
        decoded += content.size();
        biggest = std::max<uint64_t>(biggest, content.size());
    }
    uint64_t zozIndex = tuzLoadLe64(reinterpret_cast<const uint8_t *>(zoz.data()) + 48);
    // This format has no index length at hand here, so it is computed: the index reaches from its
    // offset up to the 24-byte trailer.
    uint64_t nvoIndex = nvo.size() - 24 - tuzLoadLe64(reinterpret_cast<const uint8_t *>(nvo.data()) + 24);
    // One row per limit: the archive, a setter for the option, a value one below what the archive
    // needs, and the expected error. Lambdas without captures convert to the plain function
    // pointer. The stage shows where the limit bites: the total decoded size is caught at the
    // header in one format and only while reading the index in the other.
    struct Limit {
        const std::string *bytes;
        void (*set)(xvfspackoptions &, uint64_t);
        uint64_t value;
        const char *stage;
        const char *message;
    } limits[] = {
        {&zoz, [](xvfspackoptions &o, uint64_t v) { o.MaxEntries = uint32_t(v); }, Entries().size() - 1, "pack-header",
         "the archive entry count exceeds the configured limit"},
        {&nvo, [](xvfspackoptions &o, uint64_t v) { o.MaxEntries = uint32_t(v); }, Entries().size() - 1, "pack-header",
         "the archive entry count exceeds the configured limit"},
        {&zoz, [](xvfspackoptions &o, uint64_t v) { o.MaxIndexBytes = v; }, zozIndex - 1, "pack-index",
         "the archive index exceeds the configured limit"},
        {&nvo, [](xvfspackoptions &o, uint64_t v) { o.MaxIndexBytes = v; }, nvoIndex - 1, "pack-index",
         "the archive index exceeds the configured limit"},
        {&zoz, [](xvfspackoptions &o, uint64_t v) { o.MaxEntryBytes = v; }, biggest - 1, "pack-index",
         "an archive entry exceeds the decoded size limit"},
        {&zoz, [](xvfspackoptions &o, uint64_t v) { o.MaxDecodedBytes = v; }, decoded - 1, "pack-header",
         "the archive decoded size exceeds the configured limit"},
        {&nvo, [](xvfspackoptions &o, uint64_t v) { o.MaxDecodedBytes = v; }, decoded - 1, "pack-index",
         "the archive exceeds the total decoded size limit"},
    };
    for (const Limit &l : limits) {
        SCOPED_TRACE(l.message);
        xvfspackoptions o;
        tuzVfsPackOptionsInit(&o);
        l.set(o, l.value);
        EXPECT_EQ(CreateBytes(*l.bytes, &o), nullptr);
        ExpectVfsError(XERR_RANGE, XVFS_ERROR_LIMIT, l.stage, l.message);
        // One more is exactly what the archive needs and must be accepted, so the bounds are
        // inclusive. With five entries, for example, a limit of 4 fails and 5 passes.
        l.set(o, l.value + 1);
        EXPECT_NE(CreateBytes(*l.bytes, &o), nullptr) << Message();
    }
}

TEST_F(PackTest, CacheHitsLoadsAndEvictions)
{
    xvfspack *cached = Create("zoz_basic.pack");
    ASSERT_NE(cached, nullptr);
    Mount(cached, "/c");
    // The first read misses and loads the entry; the next two are served from the cache, giving
    // one load, one miss and two hits.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ReadAll(vfs, "/c/a/x.txt"), Entries()["a/x.txt"]);
    xvfspackstats s = Stats(cached);
    EXPECT_EQ(s.Loads, 1u);
    EXPECT_EQ(s.Misses, 1u);
    EXPECT_EQ(s.Hits, 2u);
    EXPECT_EQ(s.ResidentBytes, 700u);

    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    // A zero budget turns caching off: each open decodes again and nothing stays resident, yet the
    // content is the same.
    o.CacheBytes = 0;
    xvfspack *uncached = Create("zoz_basic.pack", &o);
    ASSERT_NE(uncached, nullptr);
    Mount(uncached, "/u");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ReadAll(vfs, "/u/a/x.txt"), Entries()["a/x.txt"]);
    s = Stats(uncached);
    EXPECT_EQ(s.Loads, 3u);
    EXPECT_EQ(s.Misses, 3u);
    EXPECT_EQ(s.ResidentBytes, 0u);

    o.CacheBytes = 700;  // exactly a/x.txt
    xvfspack *tight = Create("zoz_basic.pack", &o);
    ASSERT_NE(tight, nullptr);
    Mount(tight, "/t");
    // Kept open across the eviction below, to show that evicting an entry does not pull the data
    // from under a reader.
    xfile *held = tuzVfsOpen(vfs, "/t/a/x.txt", nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(ReadAll(vfs, "/t/a/y.bin"), Entries()["a/y.bin"]);  // too big to cache
    // An entry larger than the whole budget is served without being cached, so it must not push
    // out what is already there.
    EXPECT_EQ(Stats(tight).Evictions, 0u);
    EXPECT_EQ(ReadAll(vfs, "/t/README"), Entries()["README"]);  // evicts a/x.txt
    s = Stats(tight);
    EXPECT_EQ(s.Evictions, 1u);
    EXPECT_EQ(s.ResidentBytes, Entries()["README"].size());
    char buf[8];
    size_t n = 0;
    ASSERT_TRUE(tuzRead(held, buf, 8, &n));  // the open file keeps its blob
    EXPECT_EQ(std::string(buf, n), Entries()["a/x.txt"].substr(0, 8));
    tuzClose(held);
    EXPECT_EQ(ReadAll(vfs, "/t/a/x.txt"), Entries()["a/x.txt"]);
    // a/x.txt, a/y.bin, README and a/x.txt again after its eviction make four loads.
    EXPECT_EQ(Stats(tight).Loads, 4u);
}

TEST_F(PackTest, ReadOnlySeekAndCaseRules)
{
    xvfspack *pack = Create("zoz_basic.pack");
    ASSERT_NE(pack, nullptr);
    Mount(pack, "/p");
    // Asking for write access is enough to be refused, even together with read access and on an
    // existing entry.
    xfileoptions write{XFILE_READ | XFILE_WRITE, 0, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzVfsOpen(vfs, "/p/README", &write), nullptr);
    ExpectVfsError(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "pack-open", "the pack provider is read-only");
    xfile *f = tuzVfsOpen(vfs, "/p/README", nullptr);
    ASSERT_NE(f, nullptr);
    uint64_t pos;
    EXPECT_FALSE(tuzSeek(f, -1, XSEEK_START, &pos));
    ExpectVfsError(XERR_RANGE, XVFS_ERROR_OPEN, "pack-seek", "the requested position is out of range");
    tuzClose(f);

    xvfspack *both = Create("zoz_case.pack");
    ASSERT_NE(both, nullptr);
    Mount(both, "/cs");
    EXPECT_EQ(ReadAll(vfs, "/cs/readme"), "lower");
    // The same pack is fine under a case-sensitive mount. The collision matters only for a folding
    // mount, so it is reported at mount time and not when the pack is created.
    EXPECT_EQ(tuzVfsPackMount(vfs, "/ci", 0, XVFS_CASE_ASCII_INSENSITIVE, both, 0), nullptr);
    ExpectVfsError(XERR_EXISTS, XVFS_ERROR_MOUNT, "pack-mount", "the pack contains paths that collide under ASCII folding");
    // One pack can serve several mounts with different case rules; it is still mounted at "/p".
    // The upper-case "/CI" below shows that the prefix is folded as well.
    Mount(pack, "/ci", XVFS_CASE_ASCII_INSENSITIVE);
    EXPECT_EQ(ReadAll(vfs, "/CI/WEB/INDEX.HTML"), Entries()["web/index.html"]);
}

TEST_F(PackTest, LocatorFindsAppendedArchives)
{
    // The number is the expected format, and 0 marks a file without an archive at its end.
    for (const auto &[name, format] : std::vector<std::pair<std::string, int>>{
             {"app_zoz.bin", 1}, {"app_nvo.bin", 2}, {"app_none.bin", 0}}) {
        SCOPED_TRACE(name);
        std::string path = kDir + "/" + name;
        xfile *file = tuzOpen(path.c_str(), XFILE_READ);
        ASSERT_NE(file, nullptr);
        uint64_t size = std::filesystem::file_size(path), offset = 0, length = 0;
        int32_t found = 0;
        tuzpacklocate r = tuzVfsPackLocate(file, size, &offset, &length, &found);
        if (format == 0) {
            EXPECT_EQ(r, TUZ_PACK_LOCATE_NONE);
            // No pack was created, so the file is still the test's to close. In the other rows it
            // passes to the pack and is not closed here.
            tuzClose(file);
            continue;
        }
        ASSERT_EQ(r, TUZ_PACK_LOCATE_FOUND);
        EXPECT_EQ(found, format);
        // A located archive has to end exactly where the file ends.
        EXPECT_EQ(offset + length, size);
        xvfspack *pack = tuzVfsPackCreate(file, offset, length, nullptr);
        ASSERT_NE(pack, nullptr) << Message();
        packs.push_back(pack);
        std::string prefix = "/" + std::to_string(format);
        Mount(pack, prefix.c_str());
        EXPECT_EQ(ReadAll(vfs, (prefix + "/big/text.txt").c_str()), Entries()["big/text.txt"]);
    }
}

// A source whose archive sits between filler bytes; any read that leaves the
// archive's range is recorded.
struct FencedSource {
    std::string Bytes;
    // Absolute offsets of the archive inside Bytes; Start is inside the range and End is the first
    // byte after it.
    uint64_t Start, End;
    bool Escaped = false;

    static bool ReadAt(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read)
    {
        auto *s = static_cast<FencedSource *>(state);
        // Comparing size with End - offset avoids an overflow in offset + size, and the test
        // before it keeps the subtraction from wrapping. With End 164, a read of 4 bytes at 160
        // stays inside and a read of 5 escapes.
        if (size && (offset < s->Start || offset >= s->End || size > s->End - offset))
            s->Escaped = true;
        // Behaves like a file: a read across the end is cut short and one beyond it returns zero
        // bytes, both reported as success.
        size_t n = offset >= s->Bytes.size() ? 0 : std::min<uint64_t>(size, s->Bytes.size() - offset);
        if (n)
            memcpy(buffer, s->Bytes.data() + offset, n);
        *read = n;
        return true;
    }

    // Frees nothing, because the test still reads Escaped after the pack has closed its source and
    // then deletes the object itself.
    static bool Close(ptr) { return true; }
};

// Writes in host byte order, which matches the archive fields on a little-endian machine. The
// caller makes sure four bytes exist at that position.
void Store32(std::string &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// Re-seals a mutated archive: the index CRC over the range the header now
// declares (when it lies inside the archive) and the trailer's metadata CRC,
// so that validation gets past the checksums to the fields behind them.
void Reseal(std::string &a, bool zoz)
{
    auto *b = reinterpret_cast<const uint8_t *>(a.data());
    uint64_t indexOffset = tuzLoadLe64(b + (zoz ? 40 : 24));
    uint64_t indexEnd = zoz ? indexOffset + tuzLoadLe64(b + 48) : a.size() - 24;
    // The header may now hold random values, and offset plus length can wrap around. A wrapped sum
    // is smaller than the offset, so the first comparison catches it and the old index CRC stays.
    if (indexOffset <= indexEnd && indexEnd <= a.size())
        Store32(a, zoz ? 72 : 40, tuzCrc32(b + indexOffset, indexEnd - indexOffset));
    // This must come second: the index CRC just stored lies in the header, and the metadata CRC
    // covers the header.
    size_t trailer = a.size() - (zoz ? 32 : 24), span = zoz ? 24 : 16;
    Store32(a, trailer + span, tuzCrc32Update(tuzCrc32(b + trailer, span), b, zoz ? 80 : 64));
}

// Reads every file below dir through the namespace; returns the files read.
int ReadTree(xvfs *vfs, const std::string &dir, int depth = 0)
{
    // A directory that cannot be opened counts as zero files and its error is cleared, since
    // failures are expected with damaged archives.
    xdir *d = tuzVfsDirOpen(vfs, dir.c_str(), 0);
    if (!d) {
        tuzClearError();
        return 0;
    }
    // Names are copied and the directory is closed before descending, so no handle stays open
    // during recursion and no name depends on the reused entry.
    std::vector<std::pair<std::string, bool>> children;
    xdirentry entry;
    while (tuzDirNext(d, &entry) == XDIR_NEXT_ITEM)
        children.emplace_back(std::string(entry.Name.Data, entry.Name.Size), entry.Info.Type == XFILE_TYPE_DIRECTORY);
    tuzDirClose(d);
    int files = 0;
    for (const auto &[name, directory] : children) {
        std::string path = dir + "/" + name;
        if (directory) {
            // Stops the descent at a fixed depth, so a crafted tree of deeply nested paths cannot
            // recurse without end.
            if (depth < 8)
                files += ReadTree(vfs, path, depth + 1);
            continue;
        }
        // The content is ignored on purpose; a damaged entry may fail here. The file is counted
        // either way, so the total says how many reads were attempted.
        ReadAll(vfs, path.c_str());
        files++;
    }
    return files;
}

// Archives as untrusted input: random field values behind valid checksums,
// and damaged data bytes, never make the provider read outside the archive's
// range, crash, or allocate beyond what the limits and the archive's own size
// allow.
TEST_F(PackTest, CraftedArchivesStayInsideTheirRangeAndLimits)
{
    constexpr uint64_t kEntryLimit = 1 << 20;
    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    o.MaxEntryBytes = kEntryLimit;
    o.MaxDecodedBytes = 4 * kEntryLimit;
    o.CacheBytes = kEntryLimit;
    // Values at and beside section sizes and integer limits, where range checks are most likely to
    // be off by one or to wrap.
    const uint64_t boundary[] = {0, 1, 2, 5, 24, 32, 39, 40, 64, 79, 80, 87, 88, 112, 0x7f, 0xff, 0xffff,
                                 0x7fffffff, 0xffffffff, 0x100000000ull, 0x7fffffffffffffffull, ~0ull};
    // A xorshift generator with a fixed non-zero seed, so each run repeats the same edits and a
    // reported round number can be reproduced.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    int created = 0, filesRead = 0;
    for (const char *name : {"zoz_basic.pack", "nvo_basic.pack"}) {
        bool zoz = name[0] == 'z';
        const std::string archive = Slurp(kDir + "/" + name);
        uint64_t indexOffset = tuzLoadLe64(reinterpret_cast<const uint8_t *>(archive.data()) + (zoz ? 40 : 24));
        for (int round = 0; round < 1000; round++) {
            std::string a = archive;
            int edits = 1 + int(rnd() % 3);
            for (int k = 0; k < edits; k++) {
                uint64_t r = rnd();
                // Separate bits of one random number decide the edit: the lowest two the width,
                // the next two the region, and those from bit 8 up the position.
                size_t width = size_t(1) << (r % 4);  // 1, 2, 4 or 8 bytes
                size_t at;
                switch ((r >> 2) % 4) {
                case 0: at = 8 + (r >> 8) % (zoz ? 72 : 56); break;                     // header after the magic
                case 1: at = indexOffset + (r >> 8) % (a.size() - 32 - indexOffset); break;  // index
                case 2: at = (zoz ? 80 : 64) + (r >> 8) % (indexOffset - (zoz ? 80 : 64)); break;  // data
                default: at = a.size() - (zoz ? 24 : 16) + (r >> 8) % (zoz ? 24 : 16); break;  // trailer
                }
                // Moves the edit back if it would run past the end; an 8-byte write in a 1000-byte
                // archive starts at 992 at the latest.
                at = std::min(at, a.size() - width);
                uint64_t value = (rnd() & 1) ? boundary[rnd() % std::size(boundary)] : rnd();
                memcpy(&a[at], &value, width);
            }
            // Every eighth round keeps its stale checksums, so the checksum failures are exercised
            // along with the checks behind them.
            if (round % 8)
                Reseal(a, zoz);
            // The archive sits between filler bytes that must never be read.
            uint64_t before = 64 + rnd() % 64;
            auto *source = new FencedSource{std::string(before, 'P') + a + std::string(100, 'S'), before,
                                            before + a.size()};
            if (!zoz && round % 8) {
                // NVOPACK trailers name the archive's absolute start.
                uint64_t start = before;
                // The start field lies in the trailer part that the metadata CRC covers, so the
                // archive is cut out, sealed again and put back at the same length.
                memcpy(&source->Bytes[before + a.size() - 16], &start, 8);
                std::string fixed = source->Bytes.substr(before, a.size());
                Reseal(fixed, false);
                source->Bytes.replace(before, a.size(), fixed);
            }
            xfile *file = OpenReadAt(source);
            ASSERT_NE(file, nullptr);
            xallocationbudget *budget = nullptr;
            // The budget is far too large to refuse anything; it is there to measure the peak and
            // what is left over.
            ASSERT_TRUE(tuzAllocationBudgetCreate(SIZE_MAX / 2, &budget));
            xallocationscope scope{};
            // Entered before the pack is created and left after it is destroyed, so the whole life
            // of the pack is counted.
            ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
            xvfspack *pack = tuzVfsPackCreate(file, before, a.size(), &o);
            if (pack) {
                created++;
                xvfs *space = tuzVfsCreate();
                xvfsmount *m = tuzVfsPackMount(space, "/p", 0, XVFS_CASE_SENSITIVE, pack, 0);
                ASSERT_NE(m, nullptr) << Message();
                filesRead += ReadTree(space, "/p");
                tuzVfsMountDestroy(m);
                tuzVfsDestroy(space);
                tuzVfsPackDestroy(pack);
            } else {
                const xerror *e = tuzGetError();
                ASSERT_NE(e, nullptr) << "round " << round;
                // Running out of memory would mean a forged size had reached an allocation before
                // it was checked against the limits.
                EXPECT_NE(tuzErrorKind(e), XERR_MEMORY) << tuzErrorMessage(e);
                tuzClearError();
                // After a failed create the file was not taken over; otherwise destroying the pack
                // has already released it.
                tuzClose(file);
            }
            ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
            // Checked once pack and file are gone, so reads made while opening, reading and
            // closing are all included.
            EXPECT_FALSE(source->Escaped) << name << " round " << round;
            delete source;
            xallocationbudgetinfo info{};
            info.Size = sizeof info;
            ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
            // Index, tables and one decoded entry with its stored bytes and
            // the decoder's dictionary: a few times the entry limit at most.
            EXPECT_LE(info.PeakBytes, 4 * kEntryLimit) << name << " round " << round;
            EXPECT_EQ(info.LiveBytes, 0u) << name << " round " << round;
            tuzAllocationBudgetFree(budget);
        }
    }
    // Guards against an empty success: if nearly all edits were refused at creation, the reading
    // paths would hardly be tested.
    EXPECT_GT(created, 100);
    EXPECT_GT(filesRead, 500);
}

// The locator's bounds: a trailer magic alone never yields a range that
// leaves the file or is too short for its format.
TEST_F(PackTest, LocatorRefusesImpossibleRanges)
{
    std::string zoz = Slurp(kDir + "/zoz_basic.pack"), nvo = Slurp(kDir + "/nvo_basic.pack");
    // Takes the string by value, so the base archives stay unchanged and can be used by several
    // rows.
    auto withLe64 = [](std::string b, size_t at, uint64_t v) {
        memcpy(&b[at], &v, 8);
        return b;
    };
    std::string pad(300, 'x');
    // A file tail and what the locator must say about it. One format stores its total length 24
    // bytes before the end, the other its absolute start 16 bytes before the end. With 300 filler
    // bytes, a total that is one too large points at offset 299, where there is filler and no
    // header.
    struct Tail {
        const char *what;
        std::string bytes;
        tuzpacklocate expected;
        uint64_t offset;
    } tails[] = {
        {"zoz after filler", pad + zoz, TUZ_PACK_LOCATE_FOUND, pad.size()},
        {"zoz total below 112", withLe64(pad + zoz, pad.size() + zoz.size() - 24, 111), TUZ_PACK_LOCATE_NONE, 0},
        {"zoz total past the file", withLe64(zoz, zoz.size() - 24, zoz.size() + 1), TUZ_PACK_LOCATE_NONE, 0},
        {"zoz total misses the header", withLe64(pad + zoz, pad.size() + zoz.size() - 24, zoz.size() + 1),
         TUZ_PACK_LOCATE_NONE, 0},
        {"nvo after filler", pad + withLe64(nvo, nvo.size() - 16, pad.size()), TUZ_PACK_LOCATE_FOUND, pad.size()},
        {"nvo start past the file", withLe64(nvo, nvo.size() - 16, nvo.size() + 1), TUZ_PACK_LOCATE_NONE, 0},
        {"nvo range of 87 bytes", withLe64(nvo, nvo.size() - 16, nvo.size() - 87), TUZ_PACK_LOCATE_NONE, 0},
        {"nvo start misses the header", withLe64(pad + nvo, pad.size() + nvo.size() - 16, 1), TUZ_PACK_LOCATE_NONE,
         0},
        {"shorter than any trailer", "NVOPACK", TUZ_PACK_LOCATE_NONE, 0},
        {"no trailer", pad, TUZ_PACK_LOCATE_NONE, 0},
    };
    for (const Tail &t : tails) {
        SCOPED_TRACE(t.what);
        xfile *file = OpenBytes(t.bytes);
        uint64_t offset = 0, length = 0;
        int32_t format = 0;
        EXPECT_EQ(tuzVfsPackLocate(file, t.bytes.size(), &offset, &length, &format), t.expected);
        if (t.expected == TUZ_PACK_LOCATE_FOUND) {
            EXPECT_EQ(offset, t.offset);
            EXPECT_EQ(offset + length, t.bytes.size());
        }
        // Finding no archive is a normal answer, so the locator must not leave an error behind.
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzClose(file);
    }
}

/* ---- the raw LZMA1 decoder ---- */

Lzma1Result Decode(const std::string &in, std::string *out, size_t size)
{
    // The buffer gets its full size before decoding, because the decoder writes into fixed memory
    // and treats size as the exact length the stream must produce.
    out->assign(size, '\0');
    return tuzLzma1Decode(reinterpret_cast<const uint8_t *>(in.data()), in.size(),
                          reinterpret_cast<uint8_t *>(out->data()), size);
}

TEST_F(PackTest, Lzma1StreamsDecodeToExactLength)
{
    std::string sample = Slurp(kDir + "/sample.bin");
    std::string marker = Slurp(kDir + "/sample_marker.lzma1");
    std::string plain = Slurp(kDir + "/sample_nomarker.lzma1");
    std::string out;
    ASSERT_EQ(Decode(marker, &out, sample.size()), Lzma1Result::Ok);
    EXPECT_EQ(out, sample);
    // The stream without an end marker holds only the first 20000 bytes of the sample.
    ASSERT_EQ(Decode(plain, &out, 20000), Lzma1Result::Ok);
    EXPECT_EQ(out, sample.substr(0, 20000));
    // Both kinds of stream must match on both sides: an output one byte too short or too long
    // fails, and so does an input with its last byte missing or an extra zero byte added.
    for (const std::string *s : {&marker, &plain}) {
        size_t size = s == &marker ? sample.size() : 20000;
        EXPECT_EQ(Decode(*s, &out, size - 1), Lzma1Result::Corrupt);
        EXPECT_EQ(Decode(*s, &out, size + 1), Lzma1Result::Corrupt);
        EXPECT_EQ(Decode(s->substr(0, s->size() - 1), &out, size), Lzma1Result::Corrupt);
        EXPECT_EQ(Decode(*s + std::string(1, '\0'), &out, size), Lzma1Result::Corrupt);
    }
    std::string badProps = marker;
    // The property byte is (pb * 5 + lp) * 9 + lc, whose largest value is (4 * 5 + 4) * 9 + 8 =
    // 224, so 225 is the first invalid one.
    badProps[0] = char(225);
    EXPECT_EQ(Decode(badProps, &out, sample.size()), Lzma1Result::Corrupt);
    // A forged 4 GiB dictionary is capped at the output size.
    std::string hugeDict = plain;
    // Bytes 1 to 4 of the stream hold the dictionary size; byte 0 is the property byte.
    hugeDict.replace(1, 4, "\xff\xff\xff\xff");
    EXPECT_EQ(Decode(hugeDict, &out, 20000), Lzma1Result::Ok);
}

// liblzma's strict mode: the exact size known and an end marker refused.
bool DecodesWithoutEndMarker(const std::string &stream, const std::string &expected)
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The first five bytes are the property byte and the dictionary size. liblzma allocates the
    // options from them with malloc, because no allocator is passed, so they are released with
    // free below.
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t *>(stream.data()), 5) != LZMA_OK)
        return false;
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    // With no flags set, an end marker is not allowed, so the decoder has to stop by the size
    // given on the next line.
    options->ext_flags = 0;
    lzma_set_ext_size(*options, expected.size());
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret r = lzma_raw_decoder(&s, filters);
    free(options);
    if (r != LZMA_OK)
        return false;
    std::string out(expected.size(), '\0');
    s.next_in = reinterpret_cast<const uint8_t *>(stream.data()) + 5;
    s.avail_in = stream.size() - 5;
    s.next_out = reinterpret_cast<uint8_t *>(out.data());
    s.avail_out = out.size();
    // With LZMA_FINISH the loop ends on truncated input too, since a lack of progress is
    // eventually reported as an error and not as LZMA_OK.
    do
        r = lzma_code(&s, LZMA_FINISH);
    while (r == LZMA_OK);
    // Reaching the end is not enough: all input must be consumed and the output filled, which
    // rules out trailing bytes and a short result.
    bool ok = r == LZMA_STREAM_END && s.avail_in == 0 && s.avail_out == 0 && out == expected;
    lzma_end(&s);
    return ok;
}

TEST_F(PackTest, Lzma1EncoderRoundTrips)
{
    std::string sample = Slurp(kDir + "/sample.bin"), out;
    std::string random(200000, '\0');
    uint64_t x = 42;
    // A linear congruential generator; the top byte is used because the low bits of such a
    // sequence repeat quickly.
    for (char &c : random) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = char(x >> 56);
    }
    // Random bytes hardly compress, so the full-size round covers both the sample and data for
    // which the encoder finds few matches.
    sample += random;
    for (size_t size : {size_t(1), size_t(4096), sample.size()}) {
        size_t n = 0;
        uint8_t *encoded = tuzLzma1Encode(reinterpret_cast<const uint8_t *>(sample.data()), size, &n);
        ASSERT_NE(encoded, nullptr);
        // lc 3, lp 0 and pb 2 give (2 * 5 + 0) * 9 + 3 = 93.
        EXPECT_EQ(encoded[0], 93);
        std::string stream(reinterpret_cast<char *>(encoded), n);
        tuzFree(encoded);
        ASSERT_EQ(Decode(stream, &out, size), Lzma1Result::Ok) << size;
        EXPECT_EQ(out, sample.substr(0, size));
        // Archives carry no end marker: a decoder that forbids one accepts
        // the stream.
        EXPECT_TRUE(DecodesWithoutEndMarker(stream, sample.substr(0, size))) << size;
    }
    size_t n;
    // Empty input is refused with a null result.
    EXPECT_EQ(tuzLzma1Encode(nullptr, 0, &n), nullptr);
    tuzClearError();
}

TEST_F(PackTest, Lzma1DecodesXzRawStreams)
{
    std::string stream = kDir + "/sample.xz-raw";
    // A raw stream carries no properties, so the options chosen here and the five bytes put in
    // front below have to agree.
    std::string cmd = "xz --format=raw --lzma1=preset=9 -c " + kDir + "/sample.bin > " + stream;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The explicit length is needed because the literal contains zero bytes, at which the string
    // would otherwise end.
    std::string props("\x5d\0\0\0\x04", 5);  // lc 3, lp 0, pb 2; 64 MiB dictionary (preset 9)
    std::string sample = Slurp(kDir + "/sample.bin"), out;
    ASSERT_EQ(Decode(props + Slurp(stream), &out, sample.size()), Lzma1Result::Ok);
    EXPECT_EQ(out, sample);
}

}  // namespace
