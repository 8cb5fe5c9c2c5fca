// Header lists: recorded curl and python3 http.server blocks round-trip byte
// for byte; bad names, values and blocks are refused with their offsets; the
// limits hold before any growth; every failure leaves the list unchanged.
#include <tuz/http_headers.h>
#include <tuz/memory.h>

#include "http/headers_internal.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Exercises header lists through the public calls and also reads the record behind them, so
// bookkeeping is checked along with results. A List owns one record for the length of a test, and
// its helpers turn the list back into strings. Refusal tests take a Snapshot, run the call that
// must fail, match the error kind and code, then compare with a new Snapshot. Tests that change a
// list usually end in checkInvariants, which recomputes the counters from the fields themselves.
// Configurations are kept tiny where a limit or a store growth has to be reached within a few
// calls.
xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
std::string text(xstrview v) { return std::string(v.Data, v.Size); }

// Kind and code are both compared because kinds are shared: XERR_RANGE comes with code 5 when a
// configured limit is exceeded and with code 4 when a size computation wraps.
void expectRimo(xerrkind kind, int32_t code) { expectError({kind, "rimo", code}); }
void expectValue() { expectRimo(XERR_VALUE, 2); }
void expectOutOfBounds() { expectRimo(XERR_RANGE, 5); }

// Takes ownership of the record, including one returned by parse or clone, and destroys it at
// scope end. Copying is deleted because two Lists holding one pointer would destroy it twice.
// Creation may fail and leave h null, so tests that depend on it check h first.
struct List {
    rimoheaders *h;
    explicit List(const rimoheadersconfig *c = nullptr) : h(tuzHttpHeadersCreate(c)) {}
    explicit List(rimoheaders *p) : h(p) {}
    ~List() { tuzHttpHeadersDestroy(h); }
    List(const List &) = delete;
    bool add(const std::string &n, const std::string &v) { return tuzHttpHeadersAdd(h, sv(n), sv(v)); }
    // Writes in two passes: a null buffer of size 0 only asks for the length, then a string of
    // exactly that length is filled. Each call thus also checks that the reported size is enough
    // for the real write.
    std::string block() const
    {
        size_t n = 0;
        EXPECT_TRUE(tuzHttpHeadersWrite(h, nullptr, 0, &n));
        std::string out(n, '\0');
        EXPECT_TRUE(tuzHttpHeadersWrite(h, out.data(), out.size(), &n));
        return out;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < tuzHttpHeadersCount(h); ++i)
            out.push_back(text(tuzHttpHeadersAt(h, i)->Name));
        return out;
    }
};

// The list's observable state and the bookkeeping behind it.
struct Snapshot {
    std::string block;
    size_t count, logical, live, storeUsed;
    explicit Snapshot(const List &l)
        : block(l.block()), count(l.h->count), logical(l.h->logical), live(l.h->live), storeUsed(l.h->storeUsed)
    {
    }
    bool operator==(const Snapshot &) const = default;
};

// Every invariant of the record: views in the store and NUL-terminated,
// counts that add up, nothing beyond the configured limits.
void checkInvariants(const rimoheaders *h)
{
    size_t logical = 0;
    const auto &c = h->config;
    for (size_t i = 0; i < h->count; ++i) {
        const rimofield &f = h->fields[i];
        for (xstrview v : {f.Name, f.Value}) {
            ASSERT_GE(v.Data, h->store);
            // Strictly less, because the NUL after the view must itself lie in the used part of
            // the store; the next line reads that byte.
            ASSERT_LT(v.Data + v.Size, h->store + h->storeUsed);
            ASSERT_EQ(v.Data[v.Size], '\0');
        }
        logical += f.Name.Size + f.Value.Size;
    }
    EXPECT_EQ(h->logical, logical);
    // Each field costs two bytes beyond its text, one NUL after the name and one after the value.
    // A list holding only "A" and "1" has logical 2 and live 4.
    EXPECT_EQ(h->live, logical + 2 * h->count);
    // Removed or replaced fields may leave holes, so used bytes can exceed live bytes but never
    // fall below them.
    EXPECT_LE(h->live, h->storeUsed);
    EXPECT_LE(h->count, c.MaxFields);
    EXPECT_LE(h->logical, c.MaxBytes);
    EXPECT_LE(h->fieldCapacity, c.MaxFields);
    // The largest store that can be needed: all permitted text plus two NULs for each permitted
    // field.
    EXPECT_LE(h->storeCapacity, c.MaxBytes + 2 * c.MaxFields);
}

// Only four members are replaced; MaxName and MaxValue keep their defaults, so with a small
// MaxBytes it is the total that refuses long text, unless the test lowers them too.
rimoheadersconfig config(size_t initialFields, size_t initialBytes, size_t maxFields, size_t maxBytes)
{
    rimoheadersconfig c;
    tuzHttpHeadersConfigInit(&c);
    c.InitialFields = initialFields;
    c.InitialBytes = initialBytes;
    c.MaxFields = maxFields;
    c.MaxBytes = maxBytes;
    return c;
}

std::string readFile(const std::filesystem::path &p)
{
    // Binary mode keeps every CRLF as recorded; a text-mode read may translate line ends on some
    // platforms and spoil the byte comparison.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HttpHeaders, RecordedBlocksRoundTripByteForByte)
{
    auto dir = std::filesystem::path(NUVO_SOURCE_DIR) / "tests/rimo/http/fixtures";
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::string block = readFile(entry.path());
        // Starts at a value a successful parse must not leave, so the later check for 0 proves
        // that the slot was written.
        size_t offset = 99;
        List l(tuzHttpHeadersParse(sv(block), nullptr, &offset));
        ASSERT_NE(l.h, nullptr) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(offset, 0u);
        checkInvariants(l.h);
        size_t lines = 0;
        for (size_t at = block.find("\r\n"); at != std::string::npos; at = block.find("\r\n", at + 2))
            ++lines;
        // Each field line ends in one CRLF and the closing empty line adds one more, so three
        // CRLFs mean two fields.
        EXPECT_EQ(tuzHttpHeadersCount(l.h), lines - 1);
        // The writer always puts a blank after the colon, also before an
        // empty value; everything else comes back exactly.
        std::string want = block;
        // Turns ":\r\n" into ": \r\n". The inserted blank breaks the match, so each search finds a
        // new place and the loop ends.
        for (size_t at; (at = want.find(":\r\n")) != std::string::npos;)
            want.insert(at + 1, " ");
        EXPECT_EQ(l.block(), want);
        size_t n = 0;
        str built = tuzHttpHeadersBuild(l.h, &n);
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(std::string(built, n), want);
        EXPECT_EQ(built[n], '\0');
        tuzFree(built);
        ++files;
    }
    // Without a minimum, an empty fixture directory would let the test pass without having parsed
    // anything.
    EXPECT_GE(files, 6u);
}

TEST(HttpHeaders, RecordedBlocksAnswerLookups)
{
    auto dir = std::filesystem::path(NUVO_SOURCE_DIR) / "tests/rimo/http/fixtures";
    std::string post = readFile(dir / "curl_post.txt");
    List l(tuzHttpHeadersParse(sv(post), nullptr, nullptr));
    ASSERT_NE(l.h, nullptr);
    const rimofield *f = nullptr;
    EXPECT_EQ(tuzHttpHeadersGetUnique(l.h, TUZ_STR_LITERAL("content-LENGTH"), &f), RIMO_NEXT_ITEM);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(text(f->Value), "7");
    // The name occurs twice, so a unique lookup is an error, not a pick of the first. The output
    // pointer is reset to null, so the field found just before cannot be mistaken for an answer.
    EXPECT_EQ(tuzHttpHeadersGetUnique(l.h, TUZ_STR_LITERAL("x-trace"), &f), RIMO_NEXT_ERROR);
    EXPECT_EQ(f, nullptr);
    tuzClearError();
    // Absence is END, not ERROR, and leaves no error set; the tuzGetError check further down
    // depends on that.
    EXPECT_EQ(tuzHttpHeadersGetUnique(l.h, TUZ_STR_LITERAL("Cookie"), &f), RIMO_NEXT_END);
    EXPECT_EQ(f, nullptr);

    xstrview values[3];
    EXPECT_EQ(tuzHttpHeadersGetAll(l.h, TUZ_STR_LITERAL("X-TRACE"), nullptr, 0), 2u);
    // The return value is the number of matches, not the number stored: with room for one view it
    // still says 2 and fills only values[0]. A caller can therefore size its array with a null,
    // zero-capacity call first.
    EXPECT_EQ(tuzHttpHeadersGetAll(l.h, TUZ_STR_LITERAL("X-TRACE"), values, 1), 2u);
    EXPECT_EQ(text(values[0]), "one");
    EXPECT_EQ(tuzHttpHeadersGetAll(l.h, TUZ_STR_LITERAL("X-TRACE"), values, 3), 2u);
    EXPECT_EQ(text(values[1]), "two");
    EXPECT_EQ(text(tuzHttpHeadersGetNth(l.h, TUZ_STR_LITERAL("x-trace"), 1)->Value), "two");
    EXPECT_EQ(tuzHttpHeadersGetNth(l.h, TUZ_STR_LITERAL("x-trace"), 2), nullptr);
    EXPECT_EQ(tuzHttpHeadersCountName(l.h, TUZ_STR_LITERAL("x-trace")), 2u);
    EXPECT_TRUE(tuzHttpHeadersHas(l.h, TUZ_STR_LITERAL("HOST")));
    EXPECT_FALSE(tuzHttpHeadersHas(l.h, TUZ_STR_LITERAL("Hos")));
    EXPECT_EQ(tuzHttpHeadersAt(l.h, tuzHttpHeadersCount(l.h)), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);

    // The capacity is refused before any match is stored. With 16-byte views, 2^60 of them would
    // span 2^64 bytes, which wraps a 64-bit size.
    EXPECT_EQ(tuzHttpHeadersGetAll(l.h, TUZ_STR_LITERAL("x-trace"), values, size_t(1) << 60), 0u);
    expectRimo(XERR_RANGE, 4);
    // Output records inside the list's own memory.
    EXPECT_EQ(tuzHttpHeadersGetAll(l.h, TUZ_STR_LITERAL("x-trace"), reinterpret_cast<xstrview *>(l.h->fields), 1),
              0u);
    expectRimo(XERR_ARGUMENT, 1);
    EXPECT_EQ(tuzHttpHeadersGetUnique(l.h, TUZ_STR_LITERAL("host"), reinterpret_cast<const rimofield **>(l.h)),
              RIMO_NEXT_ERROR);
    expectRimo(XERR_ARGUMENT, 1);
}

TEST(HttpHeaders, RefusesBadNamesAndValuesLeavingTheListAlone)
{
    // The last value is built with an explicit length of 3, since a plain literal would end at its
    // embedded NUL and become the valid value "a".
    struct Case {
        std::string name, value;
    } cases[] = {
        {"Bad Name", "v"}, {"Bad:Name", "v"}, {"", "v"},          {"Na\xffme", "v"},
        {"Name", "a\rb"},  {"Name", "a\nb"},  {std::string("Name"), std::string("a\0b", 3)},
    };
    List l;
    ASSERT_TRUE(l.add("Keep", "me"));
    Snapshot before(l);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " / " + c.value);
        EXPECT_FALSE(l.add(c.name, c.value));
        expectValue();
        EXPECT_FALSE(tuzHttpHeadersSet(l.h, sv(c.name), sv(c.value)));
        expectValue();
        EXPECT_EQ(Snapshot(l), before);
    }
    // Remove returns 0 both for a malformed name and for one that is merely absent; only the error
    // set here tells the two apart.
    EXPECT_EQ(tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("a b")), 0u);
    expectValue();
    EXPECT_FALSE(tuzHttpHeadersAdd(l.h, xstrview{nullptr, 3}, TUZ_STR_LITERAL("v")));
    expectRimo(XERR_ARGUMENT, 1);
    EXPECT_FALSE(tuzHttpHeadersAdd(nullptr, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("v")));
    expectRimo(XERR_ARGUMENT, 1);
    EXPECT_EQ(Snapshot(l), before);
}

TEST(HttpHeaders, LimitsHoldBeforeAnyGrowth)
{
    {
        List l; // the default configuration
        // Names F0 to F1023 fill the default limit of 1024 fields exactly, so the next add is the
        // first that must fail.
        for (int i = 0; i < 1024; ++i)
            ASSERT_TRUE(l.add("F" + std::to_string(i), "v"));
        Snapshot full(l);
        EXPECT_FALSE(l.add("F1024", "v"));
        expectOutOfBounds();
        EXPECT_EQ(Snapshot(l), full);
        EXPECT_EQ(tuzHttpHeadersCount(l.h), 1024u);
        checkInvariants(l.h);
    }
    // At most 4 fields and 40 bytes of names and values. The NULs are not counted against
    // MaxBytes.
    rimoheadersconfig c = config(2, 16, 4, 40);
    c.MaxName = 6;
    c.MaxValue = 10;
    List l(&c);
    ASSERT_NE(l.h, nullptr);
    EXPECT_TRUE(l.add("Name", std::string(10, 'v')));
    // The total would be only 14 + 15 = 29 bytes, so it is MaxValue that refuses this and not
    // MaxBytes.
    EXPECT_FALSE(l.add("Name", std::string(11, 'v'))); // over MaxValue
    expectOutOfBounds();
    EXPECT_FALSE(l.add("Name777", "")); // over MaxName
    expectOutOfBounds();
    EXPECT_TRUE(l.add("Abcdef", std::string(10, 'v'))); // 30 bytes now
    EXPECT_TRUE(l.add("A", std::string(9, 'v')));       // 40: MaxBytes exactly
    Snapshot at(l);
    // Would be the fourth field, which MaxFields allows, but it brings the total to 41 bytes.
    EXPECT_FALSE(l.add("B", ""));
    expectOutOfBounds();
    // Set counts the bytes it replaces: same size fits, one more does not.
    EXPECT_TRUE(tuzHttpHeadersSet(l.h, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("123456789")));
    // Replaces 10 bytes with 11, so the total would go from 40 to 41. The refused call must leave
    // the value set just before in place.
    EXPECT_FALSE(tuzHttpHeadersSet(l.h, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("1234567890")));
    expectOutOfBounds();
    EXPECT_EQ(Snapshot(l).block, "Name: vvvvvvvvvv\r\nAbcdef: vvvvvvvvvv\r\na: 123456789\r\n\r\n");
    checkInvariants(l.h);
    EXPECT_FALSE(tuzHttpHeadersReserve(l.h, 5, 0));
    expectOutOfBounds();
    EXPECT_FALSE(tuzHttpHeadersReserve(l.h, 0, 41));
    expectOutOfBounds();
}

TEST(HttpHeaders, ConfigurationsAreValidated)
{
    rimoheadersconfig c;
    tuzHttpHeadersConfigInit(&c);
    EXPECT_EQ(c.InitialFields, 8u);
    EXPECT_EQ(c.InitialBytes, 512u);
    EXPECT_EQ(c.MaxFields, 1024u);
    EXPECT_EQ(c.MaxName, 1048576u);
    EXPECT_EQ(c.MaxValue, 1048576u);
    EXPECT_EQ(c.MaxBytes, 1048576u);
    EXPECT_TRUE(tuzHttpHeadersConfigValid(&c));

    // In the last case 2 + 2 * (SIZE_MAX / 2) is SIZE_MAX + 1, which wraps to 0. An unchecked sum
    // would give a store limit of nothing for a huge field count.
    struct Case {
        rimoheadersconfig config;
        xerrkind kind;
        int32_t code;
    } cases[] = {
        {config(9, 0, 8, 100), XERR_VALUE, 2},           // MaxFields below InitialFields
        {config(0, 101, 8, 100), XERR_VALUE, 2},         // MaxBytes below InitialBytes
        {config(0, 0, SIZE_MAX / 2, 2), XERR_RANGE, 4},  // MaxBytes + 2 * MaxFields wraps
    };
    // Create and parse must refuse a bad configuration with the same error as the validator, so
    // callers need not validate first.
    for (const auto &k : cases) {
        EXPECT_FALSE(tuzHttpHeadersConfigValid(&k.config));
        expectRimo(k.kind, k.code);
        EXPECT_EQ(tuzHttpHeadersCreate(&k.config), nullptr);
        expectRimo(k.kind, k.code);
        EXPECT_EQ(tuzHttpHeadersParse(TUZ_STR_LITERAL("A: 1\r\n"), &k.config, nullptr), nullptr);
        expectRimo(k.kind, k.code);
    }
    tuzHttpHeadersConfigInit(nullptr);
    expectRimo(XERR_ARGUMENT, 1);

    // Zero limits mean zero.
    rimoheadersconfig none = config(0, 0, 0, 0);
    // An all-zero configuration is valid and yields a usable list that accepts no field, even one
    // with an empty value, and still writes the closing CRLF.
    List l(&none);
    ASSERT_NE(l.h, nullptr);
    EXPECT_FALSE(l.add("A", ""));
    expectOutOfBounds();
    EXPECT_EQ(l.block(), "\r\n");
}

TEST(HttpHeaders, BlocksAreParsedStrictlyWithTheFailingOffset)
{
    // A stray CR or LF is reported at its own byte, other faults at the start of their line. In
    // "A: 1\r\nB: 2\n" the bare LF is byte 10, while the NUL in the last bad block sits at byte 9
    // but is reported as 6, where its line begins.
    struct Case {
        std::string block;
        size_t fields;  // when it parses
        size_t offset;  // when it does not
    } ok[] = {
        {"", 0, 0},
        {"A: 1\r\nB: 2\r\n\r\n", 2, 0},
        {"A: 1\r\nB: 2\r\n", 2, 0},
        {"A: 1\r\nB:  2 \t", 2, 0},
        {"\r\n", 0, 0},
    },
      bad[] = {
          {"A: 1\r\nB: 2\n", 0, 10},      // bare LF
          {"A: 1\nB: 2\r\n", 0, 4},       // bare LF
          {"A: 1\r\n\n", 0, 6},           // bare LF as the empty line
          {"A: 1\rB: 2\r\n", 0, 4},       // CR without LF
          {"A: 1\r\nB: 2\r", 0, 10},      // CR at the very end
          {"A: 1\r\n\r\nB: 2\r\n", 0, 8}, // empty line in the middle
          {"\r\n\r\n", 0, 2},
          {"A: 1\r\nB 2\r\n", 0, 6},      // no colon
          {"A: 1\r\n B: 2\r\n", 0, 6},    // folding
          {"A : 1\r\n", 0, 0},            // blank before the colon
          {std::string("A: 1\r\nB: \0\r\n", 12), 0, 6},
      };
    for (const auto &c : ok) {
        SCOPED_TRACE(c.block);
        // No case expects 7, so a slot left unwritten shows up as a mismatch.
        size_t offset = 7;
        List l(tuzHttpHeadersParse(sv(c.block), nullptr, &offset));
        ASSERT_NE(l.h, nullptr);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(tuzHttpHeadersCount(l.h), c.fields);
    }
    List target;
    ASSERT_TRUE(target.add("Old", "one"));
    ASSERT_TRUE(target.add("Other", "two"));
    // Kept to show that a refused block does not even move the field array, which Snapshot would
    // not reveal.
    const rimofield *data = tuzHttpHeadersData(target.h);
    Snapshot before(target);
    for (const auto &c : bad) {
        SCOPED_TRACE(c.block);
        size_t offset = 7;
        EXPECT_EQ(tuzHttpHeadersParse(sv(c.block), nullptr, &offset), nullptr);
        expectValue();
        EXPECT_EQ(offset, c.offset);
        offset = 7;
        EXPECT_FALSE(tuzHttpHeadersAddBlock(target.h, sv(c.block), &offset));
        expectValue();
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(Snapshot(target), before);
        EXPECT_EQ(tuzHttpHeadersData(target.h), data);
    }
    size_t offset = 7;
    // A block is appended as it stands: "old" joins the existing "Old" as a second field instead
    // of replacing it, and the closing empty line is accepted.
    ASSERT_TRUE(tuzHttpHeadersAddBlock(target.h, TUZ_STR_LITERAL("New: 3\r\nold: 4\r\n\r\n"), &offset));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(target.block(), "Old: one\r\nOther: two\r\nNew: 3\r\nold: 4\r\n\r\n");
    checkInvariants(target.h);
    // The offset slot may not lie in the block.
    std::string block = "A: 1\r\n";
    // Storing the offset would overwrite the text being parsed, so an overlapping slot is refused
    // up front.
    EXPECT_FALSE(tuzHttpHeadersAddBlock(target.h, sv(block), reinterpret_cast<size_t *>(block.data())));
    expectRimo(XERR_ARGUMENT, 1);
}

TEST(HttpHeaders, ABlockOverALimitAddsNothing)
{
    rimoheadersconfig c = config(1, 8, 3, 64);
    List l(&c);
    ASSERT_TRUE(l.add("A", "1"));
    ASSERT_TRUE(l.add("B", "2"));
    Snapshot before(l);
    size_t offset = 0;
    // Two of three fields are taken, so "C" would fit and "D" would not. "C: 3\r\n" is 6 bytes
    // long, hence offset 6, and "C" must not stay behind.
    EXPECT_FALSE(tuzHttpHeadersAddBlock(l.h, TUZ_STR_LITERAL("C: 3\r\nD: 4\r\n"), &offset));
    expectOutOfBounds();
    EXPECT_EQ(offset, 6u); // the line that did not fit
    EXPECT_EQ(Snapshot(l), before);
    // One name byte and 64 value bytes make 65, over the 64-byte limit even for an empty list.
    std::string big = "C: " + std::string(64, 'x') + "\r\n";
    EXPECT_FALSE(tuzHttpHeadersAddBlock(l.h, sv(big), &offset));
    expectOutOfBounds();
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(Snapshot(l), before);
}

TEST(HttpHeaders, ServerTextNeverGrowsTheStorePastTheLimit)
{
    // A block as long as the limits allow, fed line by line and whole.
    rimoheadersconfig c = config(1, 0, 50, 1000);
    std::string block;
    size_t bytes = 0;
    for (int i = 0; i < 50; ++i) {
        std::string name = "N" + std::to_string(i);
        // Pads each name and value to 20 bytes together: "N0" gets 18, "N10" gets 17. Fifty fields
        // then come to exactly 1000 bytes and, with their NULs, to the full store limit of 1100.
        std::string value(20 - name.size(), 'v');
        bytes += name.size() + value.size();
        block += name + ": " + value + "\r\n";
    }
    ASSERT_EQ(bytes, 1000u);
    List whole(tuzHttpHeadersParse(sv(block), &c, nullptr));
    ASSERT_NE(whole.h, nullptr);
    checkInvariants(whole.h);
    EXPECT_EQ(tuzHttpHeadersBytes(whole.h), 1000u);

    List lines(&c);
    // Each piece runs up to and including its CRLF, so every call adds one complete line and the
    // list has to grow from its tiny start many times.
    for (size_t at = 0, next; at < block.size(); at = next) {
        next = block.find("\r\n", at) + 2;
        ASSERT_TRUE(tuzHttpHeadersAddBlock(lines.h, xstrview{block.data() + at, next - at}, nullptr));
        checkInvariants(lines.h);
    }
    EXPECT_FALSE(tuzHttpHeadersAddBlock(lines.h, TUZ_STR_LITERAL("X: \r\n"), nullptr));
    expectOutOfBounds();
    // Replacing values over and over leaves holes that are reclaimed, never
    // a store past MaxBytes + 2 * MaxFields.
    for (int round = 0; round < 200; ++round) {
        // Lower-case names match the stored "N0" to "N49" without regard to case, so each call
        // replaces 20 bytes with 20. The 200 rounds pass over the whole list four times with no
        // spare room in the limits.
        std::string name = "n" + std::to_string(round % 50);
        std::string value(20 - name.size(), char('a' + round % 26));
        ASSERT_TRUE(tuzHttpHeadersSet(lines.h, sv(name), sv(value)));
        checkInvariants(lines.h);
    }
}

TEST(HttpHeaders, SetKeepsTheFirstPositionAndDropsTheRest)
{
    for (size_t initialBytes : {size_t(512), size_t(0)}) {
        // A small store makes Set take its one-pass rebuild.
        rimoheadersconfig c = config(4, initialBytes, 64, 4096);
        if (!initialBytes)
            c.InitialFields = 1;
        List l(&c);
        for (auto [n, v] : {std::pair{"a", "1"}, {"B", "2"}, {"b", "3"}, {"c", "4"}})
            ASSERT_TRUE(l.add(n, v));
        // Three bytes fit the roomy 512-byte store; 600 bytes cannot fit the small one and force
        // new memory.
        std::string value(initialBytes ? 3 : 600, 'z');
        // "B" and "b" are the same name: the first match keeps its place and takes the new
        // spelling and value, the second is dropped.
        ASSERT_TRUE(tuzHttpHeadersSet(l.h, TUZ_STR_LITERAL("b"), sv(value)));
        EXPECT_EQ(l.block(), "a: 1\r\nb: " + value + "\r\nc: 4\r\n\r\n");
        checkInvariants(l.h);
        // With no match, Set appends at the end.
        ASSERT_TRUE(tuzHttpHeadersSet(l.h, TUZ_STR_LITERAL("D"), TUZ_STR_LITERAL("5")));
        EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "b", "c", "D"}));
    }
}

TEST(HttpHeaders, FieldsBorrowedFromTheListSurviveItsGrowth)
{
    rimoheadersconfig c = config(1, 0, 64, 1 << 16);
    List l(&c);
    ASSERT_TRUE(l.add("Source", std::string(100, 's')));
    size_t capacity = l.h->storeCapacity;
    for (int i = 0; i < 6; ++i) {
        // Fetched again each round because an add may move the field array as well as the text.
        // The name and value passed below point into the very store that has to grow, so the old
        // bytes must stay readable until they are copied.
        const rimofield *f = tuzHttpHeadersAt(l.h, size_t(i));
        ASSERT_TRUE(tuzHttpHeadersAdd(l.h, f->Name, f->Value)); // the store grows under them
        checkInvariants(l.h);
    }
    EXPECT_EQ(tuzHttpHeadersCountName(l.h, TUZ_STR_LITERAL("source")), 7u);
    // Confirms that the store really grew during the loop; otherwise the borrowed views would
    // never have been put to the test.
    EXPECT_GE(l.h->storeCapacity, 4 * capacity);
    // Set with name and value of the list itself, both through the in-place
    // path and through a rebuild.
    ASSERT_TRUE(tuzHttpHeadersAdd(l.h, TUZ_STR_LITERAL("Other"), TUZ_STR_LITERAL("o")));
    // Both pointers are taken after the add above, which could have moved the records they point
    // to.
    const rimofield *other = tuzHttpHeadersGet(l.h, TUZ_STR_LITERAL("other"));
    const rimofield *first = tuzHttpHeadersAt(l.h, 0);
    ASSERT_TRUE(tuzHttpHeadersSet(l.h, first->Name, other->Value));
    EXPECT_EQ(l.block(), "Source: o\r\nOther: o\r\n\r\n");
    ASSERT_TRUE(tuzHttpHeadersCompact(l.h));
    // Each filler takes 3 bytes, its name and two NULs, so it fits while more than 8 are free. The
    // loop ends with at most 8 left, too few for the 5 + 6 + 2 = 13 bytes that "Other" and
    // "Source" need below.
    while (l.h->storeCapacity - l.h->storeUsed > 8)
        ASSERT_TRUE(l.add("P", ""));
    tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("p"));
    // Taken anew, since the compaction and the removal may have moved the fields.
    first = tuzHttpHeadersAt(l.h, 0);
    ASSERT_TRUE(tuzHttpHeadersSet(l.h, tuzHttpHeadersAt(l.h, 1)->Name, first->Name));
    EXPECT_EQ(l.block(), "Source: o\r\nOther: Source\r\n\r\n");
    checkInvariants(l.h);
}

TEST(HttpHeaders, RemoveAndCompactReclaimTheStore)
{
    List l;
    for (auto [n, v] : {std::pair{"A", "1"}, {"B", "22"}, {"a", "333"}, {"C", "4444"}})
        ASSERT_TRUE(l.add(n, v));
    EXPECT_EQ(tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("a")), 2u);
    EXPECT_EQ(l.names(), (std::vector<std::string>{"B", "C"}));
    // "B" with "22" is 3 bytes and "C" with "4444" is 5. With four NULs live is 12, while the
    // store still counts the holes of the removed fields.
    EXPECT_EQ(tuzHttpHeadersBytes(l.h), 8u);
    EXPECT_GT(l.h->storeUsed, l.h->live);
    ASSERT_TRUE(tuzHttpHeadersCompact(l.h));
    EXPECT_EQ(l.h->storeUsed, l.h->live);
    checkInvariants(l.h);
    // Either operand may be evaluated first; each removal drops one field. Taking out the last one
    // resets the used size to 0 without a compaction.
    EXPECT_EQ(tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("b")) + tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("c")), 2u);
    EXPECT_EQ(l.h->storeUsed, 0u);
    EXPECT_EQ(tuzHttpHeadersData(l.h), nullptr);
    EXPECT_EQ(l.block(), "\r\n");
    EXPECT_EQ(tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("b")), 0u);
    EXPECT_EQ(tuzGetError(), nullptr);

    size_t capacity = l.h->storeCapacity;
    ASSERT_TRUE(l.add("X", "y"));
    tuzHttpHeadersClear(l.h);
    EXPECT_EQ(tuzHttpHeadersCount(l.h), 0u);
    // Clear empties the list but keeps its memory for reuse.
    EXPECT_EQ(l.h->storeCapacity, capacity);
    ASSERT_TRUE(tuzHttpHeadersReserve(l.h, 100, 10000));
    EXPECT_GE(l.h->fieldCapacity, 100u);
    // The reserve adds the NULs itself: 10000 bytes of text plus 2 for each of 100 fields.
    EXPECT_GE(l.h->storeCapacity, 10200u);
}

TEST(HttpHeaders, AllocationFailuresLeaveTheListUnchanged)
{
    rimoheadersconfig c = config(1, 0, 64, 1 << 16);
    List l(&c);
    ASSERT_TRUE(l.add("A", "1"));
    ASSERT_TRUE(l.add("B", std::string(300, 'b')));
    tuzHttpHeadersRemove(l.h, TUZ_STR_LITERAL("a")); // a hole for the rebuilds
    Snapshot before(l);
    // A failed step must leave this address valid and unchanged, so pointers a caller already
    // holds still work.
    const rimofield *data = tuzHttpHeadersData(l.h);
    xallocationbudget *budget = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(1, &budget));
    std::string big(600, 'x');
    struct Step {
        const char *what;
        std::function<bool()> run;
    } steps[] = {
        {"add", [&] { return l.add("C", big); }},
        {"set", [&] { return tuzHttpHeadersSet(l.h, TUZ_STR_LITERAL("b"), sv(big)); }},
        {"reserve", [&] { return tuzHttpHeadersReserve(l.h, 40, 4000); }},
        {"compact", [&] { return tuzHttpHeadersCompact(l.h); }},
        {"add block", [&] { return tuzHttpHeadersAddBlock(l.h, TUZ_STR_LITERAL("C: 1\r\n"), nullptr); }},
        {"clone", [&] { return tuzHttpHeadersClone(l.h) != nullptr; }},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        xallocationscope scope{};
        // The budget covers just the step itself and is left before the checks, whose own
        // allocations must succeed.
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        bool ok = s.run();
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        EXPECT_FALSE(ok);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_MEMORY);
        tuzClearError();
        EXPECT_EQ(Snapshot(l), before);
        EXPECT_EQ(tuzHttpHeadersData(l.h), data);
    }
    tuzAllocationBudgetFree(budget);
}

TEST(HttpHeaders, CloneAndSwapMoveWholeLists)
{
    rimoheadersconfig small = config(1, 0, 2, 16);
    List a(&small), b;
    ASSERT_TRUE(a.add("A", "1"));
    ASSERT_TRUE(a.add("A", "2"));
    ASSERT_TRUE(b.add("B", "3"));
    tuzHttpHeadersRemove(a.h, TUZ_STR_LITERAL("zz"));
    List copy(tuzHttpHeadersClone(a.h));
    ASSERT_NE(copy.h, nullptr);
    EXPECT_EQ(copy.block(), a.block());
    // The clone carries the source's limits, not the defaults.
    EXPECT_EQ(copy.h->config.MaxFields, 2u);
    ASSERT_TRUE(tuzHttpHeadersSet(copy.h, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("x")));
    EXPECT_EQ(a.block(), "A: 1\r\nA: 2\r\n\r\n");

    ASSERT_TRUE(tuzHttpHeadersSwap(a.h, b.h));
    EXPECT_EQ(a.block(), "B: 3\r\n\r\n");
    EXPECT_EQ(b.block(), "A: 1\r\nA: 2\r\n\r\n");
    EXPECT_EQ(a.h->config.MaxFields, 1024u); // configurations move too
    // The list already holds its two permitted fields; the 5 bytes it would then have are well
    // under 16, so it is the field count that refuses.
    EXPECT_FALSE(b.add("C", "")); // b now has the small limits
    expectOutOfBounds();
    // Swapping a list with itself is allowed and succeeds.
    EXPECT_TRUE(tuzHttpHeadersSwap(a.h, a.h));
    EXPECT_FALSE(tuzHttpHeadersSwap(a.h, nullptr));
    expectRimo(XERR_ARGUMENT, 1);
}

TEST(HttpHeaders, WriterKeepsItsContract)
{
    List l;
    ASSERT_TRUE(l.add("Host", "example.com"));
    ASSERT_TRUE(l.add("X-Empty", ""));
    const std::string want = "Host: example.com\r\nX-Empty: \r\n\r\n";
    size_t n = 0;
    ASSERT_TRUE(tuzHttpHeadersWrite(l.h, nullptr, 0, &n));
    EXPECT_EQ(n, want.size());
    // The block is 19 + 11 + 2 = 32 bytes, so this buffer is one short. The call must fail, still
    // report 32 so the caller can retry, and leave every '#' in place.
    std::string out(want.size() - 1, '#');
    n = 0;
    EXPECT_FALSE(tuzHttpHeadersWrite(l.h, out.data(), out.size(), &n));
    expectOutOfBounds();
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(out, std::string(want.size() - 1, '#')); // nothing written
    EXPECT_FALSE(tuzHttpHeadersWrite(l.h, nullptr, 0, nullptr));
    expectRimo(XERR_ARGUMENT, 1);
    // A null buffer is accepted only with capacity 0, the form that asks for the size.
    EXPECT_FALSE(tuzHttpHeadersWrite(l.h, nullptr, 4, &n));
    expectRimo(XERR_ARGUMENT, 1);
    // The size slot and the output may not lie in the list.
    EXPECT_FALSE(tuzHttpHeadersWrite(l.h, nullptr, 0, reinterpret_cast<size_t *>(l.h->store)));
    expectRimo(XERR_ARGUMENT, 1);
    EXPECT_FALSE(tuzHttpHeadersWrite(l.h, l.h->store, l.h->storeCapacity, &n));
    expectRimo(XERR_ARGUMENT, 1);
    // The refused calls above were pointed at the list's own store, so this shows that none of
    // them wrote there.
    EXPECT_EQ(l.block(), want);
    List empty;
    EXPECT_EQ(empty.block(), "\r\n");
}

}  // namespace
