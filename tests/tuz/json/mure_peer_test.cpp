// mure against the committed python3 reference (mure_peers.py): random
// values of every type written by the runtime read and write back byte for
// byte in python; python's random values (custom tags included) read by the
// runtime, through a decoder into handles and back out through an encoder,
// hold the same value and write back byte for byte; murel lines read line
// by line in python. NUVO_MURE_PEER_COUNT sets the number of values
// (default 300).
#include <tuz/mure.h>
#include <tuz/murel.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "json_test_util.h"
#include "tuz/peer_util.h"

namespace {

// Each test appends a mode name and its arguments, so the pieces added later must begin with a
// space.
const std::string kPeers = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/tuz/json/mure_peers.py";

size_t peerCount()
{
    const char *env = getenv("NUVO_MURE_PEER_COUNT");
    // Text with no leading digits parses as 0, which makes the loops in the tests run no times.
    return env ? size_t(strtoull(env, nullptr, 10)) : 300;
}

// Binary mode keeps "\n" as one byte on every platform. The stream is a temporary, so the file is
// flushed and closed before python is started on it.
void save(const std::filesystem::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A custom tag carried as a HANDLE between the decoder and the encoder.
struct TagBox {
    std::string Name, Payload;
};

// The address of this table also marks a handle as a TagBox: encodeTag compares against it before
// casting.
const xvaluehandleops kTagOps = {
    .Clone = nullptr,
    .Drop = [](ptr h, ptr) { delete static_cast<TagBox *>(h); },
    .Hash = nullptr,
    .Equal = nullptr,
};

// Tag and payload are copied into a heap box, so the handle does not depend on the reader's text.
// When no value comes back the box still belongs to this function and is deleted here.
xvalue *decodeTag(xstrview tag, xstrview payload, ptr)
{
    ptr box = new TagBox{std::string(tag.Data, tag.Size), std::string(payload.Data, payload.Size)};
    xvalue *v = tuzValueHandleTake(&box, &kTagOps, nullptr);
    if (!v)
        delete static_cast<TagBox *>(box);
    return v;
}

// The views handed out point into the box without a copy, so they hold only as long as the handle
// in v does.
xmurecoderesult encodeTag(const xvalue *v, xstrview *tag, xstrview *payload, ptr)
{
    ptr handle = nullptr;
    const xvaluehandleops *ops = nullptr;
    if (!tuzValueGetHandle(v, &handle, &ops, nullptr) || ops != &kTagOps)
        return XMURE_CODE_UNSUPPORTED;
    const auto *box = static_cast<const TagBox *>(handle);
    *tag = {box->Name.data(), box->Name.size()};
    *payload = {box->Payload.data(), box->Payload.size()};
    return XMURE_CODE_OK;
}

class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Draws 0 to 4 give a scalar, 5 an array, 6 an object, 7 an integer map, 8 and 9 a set. From
    // depth 4 on only scalars are made, which ends the recursion with at most four containers
    // inside each other. Containers get 0 to 4 members, so empty ones occur too.
    xvalue *value(int depth = 0)
    {
        const int r = depth < 4 ? pick(10) : 0;
        if (r <= 4)
            return scalar();
        const int n = pick(5);
        if (r == 5) {
            xvalue *a = tuzValueArray();
            for (int i = 0; i < n; i++)
                EXPECT_TRUE(tuzValueArrayAppendNew(a, value(depth + 1)));
            return a;
        }
        if (r == 6) {
            xvalue *o = tuzValueObject();
            // No piece in text() contains a digit, so the index at the end keeps the names within
            // one object distinct. The order in which the two arguments are evaluated is up to the
            // compiler, so one seed can give different values in different builds.
            for (int i = 0; i < n; i++)
                EXPECT_TRUE(tuzValueObjectSetNew(o, sv(text() + std::to_string(i)), value(depth + 1)));
            return o;
        }
        if (r == 7) {
            xvalue *m = tuzValueIntMap();
            for (int i = 0; i < n; i++)
                EXPECT_TRUE(tuzValueIntMapSetNew(m, int64_t(rng_()), value(depth + 1)));
            return m;
        }
        xvalue *s = tuzValueSet();
        // Members are only small integers and strings, since a set refuses plain containers.
        // Repeats are possible, and the add is expected to succeed for them as well.
        for (int i = 0; i < n; i++)
            EXPECT_TRUE(tuzValueSetAddNew(s, pick(2) ? Int(pick(100) - 50) : Str(text())));
        return s;
    }

private:
    // Gives 0 to n - 1; n must be above zero because it is the divisor.
    int pick(int n) { return int(rng_() % uint64_t(n)); }

    // Joins up to five pieces. Each piece is a whole UTF-8 sequence, so every combination is valid
    // UTF-8. The bound 14 must match the number of pieces.
    std::string text()
    {
        static const char *const kPieces[] = {"a", "b", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                              " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
        std::string s;
        for (int i = pick(6); i > 0; i--)
            s += kPieces[pick(14)];
        return s;
    }

    xvalue *scalar()
    {
        switch (pick(10)) {
        case 0:
            return pick(3) == 0 ? tuzValueNull() : tuzValueBool(pick(2));
        case 1:
            return Int(int64_t(rng_()));
        case 2:
            // Setting the top bit gives at least 2^63, which int64 cannot hold.
            return tuzValueUInt(rng_() | (uint64_t(1) << 63));
        case 3: {
            static const double kSpecial[] = {__builtin_nan(""), __builtin_inf(), -__builtin_inf(), -0.0, 0.0, 1e21,
                                              1e20, 1e-7, 1e-6, 5e-324, 0.1, 123456.789};
            if (pick(3) == 0)
                return tuzValueFloat(kSpecial[pick(12)]);
            double d;
            // Random bit patterns reach every exponent, subnormals included. Infinities and NaNs
            // are drawn again, as the table above supplies them.
            do
                d = std::bit_cast<double>(rng_());
            while (!std::isfinite(d));
            return tuzValueFloat(d);
        }
        case 4:
            return Str(text());
        case 5: {
            // Lengths 0 to 8 cover the empty value and every Base64 padding case.
            std::string b(size_t(pick(9)), '\0');
            for (char &c : b)
                c = char(rng_());
            return tuzValueBytes({reinterpret_cast<const uint8_t *>(b.data()), b.size()});
        }
        case 6:
            // Times are milliseconds from 0001-01-01, and the modulus keeps them before the year
            // 10000.
            return tuzValueTime(xtime(rng_() % 315537897600000ull));
        case 7: {
            uint32_t c = uint32_t(rng_() % 0x110000);
            // Surrogates are not Unicode scalars, so they are replaced by 'A'.
            return tuzValueChar(c >= 0xD800 && c < 0xE000 ? 'A' : c);
        }
        default:
            return Int(pick(2000) - 1000);
        }
    }

    std::mt19937_64 rng_;
};

std::string compact(const xvalue *v)
{
    size_t size = 0;
    str text = tuzMureStringify(v, false, &size);
    EXPECT_NE(text, nullptr) << tuzErrorMessage(tuzGetError());
    std::string out(text ? text : "", size);
    tuzFree(text);
    return out;
}

class MurePeerTest : public JsonTest {};

TEST_F(MurePeerTest, RuntimeTextReadsAndWritesBackInPython)
{
    TempDir dir("mure_peer");
    Generator gen(20261214);
    const size_t count = peerCount();
    std::string list;
    for (size_t i = 0; i < count; i++) {
        Val v(gen.value());
        const std::string text = compact(v);
        // Our own reading of our text gives the same value.
        Val back(tuzMureParse(sv(text)));
        ASSERT_TRUE(back) << text << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(compact(back), text);
        const auto path = dir.path / ("r" + std::to_string(i) + ".mure");
        save(path, text);
        list += path.string() + "\n";
    }
    save(dir.path / "list", list);
    expectClean(runCommand(kPeers + " echo " + (dir.path / "list").string()), count);
}

TEST_F(MurePeerTest, PythonTextReadsIntoTheSameValues)
{
    TempDir dir("mure_peer");
    const size_t count = peerCount();
    runCommand(kPeers + " generate 77 " + std::to_string(count) + " " + dir.path.string());
    xmurereadconfig rc;
    tuzMureReadConfigInit(&rc);
    // Custom tags need both the flag and the decoder; the encoder below turns the resulting
    // handles back into tags.
    rc.Flags = XMURE_READ_CUSTOM;
    rc.Decode = decodeTag;
    xmurewriteconfig wc;
    tuzMureWriteConfigInit(&wc);
    wc.Encode = encodeTag;
    for (size_t i = 0; i < count; i++) {
        const std::string base = (dir.path / ("p" + std::to_string(i))).string();
        const std::string text = slurp(base + ".mure");
        Val v(tuzMureRead(sv(text), &rc));
        ASSERT_TRUE(v) << text << ": " << tuzErrorMessage(tuzGetError());
        std::string out;
        ASSERT_TRUE(tuzMureWrite(
            v, &wc,
            [](xbytesview d, ptr u) {
                // Appends, since the writer may deliver its output in several pieces.
                static_cast<std::string *>(u)->append(reinterpret_cast<const char *>(d.Data), d.Size);
                return true;
            },
            &out))
            << tuzErrorMessage(tuzGetError());
        save(base + ".out", out);
    }
    expectClean(runCommand(kPeers + " compare " + std::to_string(count) + " " + dir.path.string()), count);
}

TEST_F(MurePeerTest, MurelLinesReadInPython)
{
    TempDir dir("murel_peer");
    Generator gen(99);
    const size_t count = peerCount();
    Val array(tuzValueArray());
    std::string list;
    for (size_t i = 0; i < count; i++) {
        Val v(gen.value());
        const auto path = dir.path / ("v" + std::to_string(i));
        save(path, compact(v));
        list += path.string() + "\n";
        // v stays owned by its Val, hence the plain Append and not the AppendNew that Generator
        // uses to hand over fresh values.
        ASSERT_TRUE(tuzValueArrayAppend(array, v));
    }
    save(dir.path / "list", list);
    const std::string file = (dir.path / "all.murel").string();
    ASSERT_TRUE(tuzMurelStringifyFile(file.c_str(), array));
    expectClean(runCommand(kPeers + " lines " + file + " " + (dir.path / "list").string()), count);
    Val back(tuzMurelParseFile(file.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(tuzValueCount(back), count);
}

}  // namespace
