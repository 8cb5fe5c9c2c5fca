// JSON Lines: line splitting (LF, CR LF, a final line without LF), blank
// lines, outer limits and the shared value budget, record locations and the
// wrapped record error, configurations, writing through the counting gate,
// the memory and file forms, and reading locations back.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "json/record.h"
#include "json_test_util.h"
#include "tuz/peer_util.h"

namespace {

// Runs the library initialiser before the tweak, so a test overrides single fields of an otherwise
// valid configuration. The order matters: an initialiser run afterwards would wipe the tweak, and
// limits left at zero are refused, as LinesConfigurations checks.
xjsonlreadconfig linesConfig(const std::function<void(xjsonlreadconfig &)> &tweak = nullptr)
{
    xjsonlreadconfig c;
    tuzJsonlReadConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

xjsonlwriteconfig linesWriteConfig(const std::function<void(xjsonlwriteconfig &)> &tweak = nullptr)
{
    xjsonlwriteconfig c;
    tuzJsonlWriteConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

// The records as one compact array, or "<error: message>".
std::string readLines(const std::string &text, const xjsonlreadconfig &c = linesConfig())
{
    Val v(tuzJsonlRead(sv(text), &c));
    if (!v) {
        std::string out = std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
        return out;  // the error stays current for the caller to inspect
    }
    return toJson(v);
}

// The expected place of an error. Offset counts bytes from 0 over the whole text, Line and Column
// count from 1, and Record counts from 0 and skips blank lines. In "1\n   \n[1,x]" the x is at {9,
// 3, 4, 1}.
struct At {
    size_t Offset, Line, Column, Record;
};

// Checks the current error and then clears it, so a test that wants the cause must read it before
// calling this. A null at is itself an expectation: the error must carry no location data at all.
// A null operation leaves the operation unchecked. A failed ASSERT here leaves only this helper,
// not the calling test.
void expectLines(int32_t code, xerrkind kind, cstr message, const At *at, cstr operation = nullptr)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    if (at) {
        // Starts from 99s so that a field the lookup leaves unwritten shows up as a mismatch.
        xjsonllocation got{99, 99, 99, 99};
        ASSERT_TRUE(tuzJsonlErrorLocation(e, &got)) << tuzErrorData(e);
        EXPECT_EQ(got.Offset, at->Offset);
        EXPECT_EQ(got.Line, at->Line);
        EXPECT_EQ(got.Column, at->Column);
        EXPECT_EQ(got.RecordIndex, at->Record);
    } else {
        EXPECT_STREQ(tuzErrorData(e), "");
    }
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_JSONL_DOMAIN);
    EXPECT_EQ(tuzErrorCode(e), code);
    EXPECT_EQ(tuzErrorKind(e), kind);
    EXPECT_STREQ(tuzErrorMessage(e), message);
    if (operation) {
        EXPECT_STREQ(tuzErrorOperation(e), operation);
    }
    tuzClearError();
}

TEST_F(JsonTest, LinesSplitAndBlankLines)
{
    struct Case {
        std::string text;
        std::string records;
    };
    // The CR before an LF belongs to the line end, while any further CR is plain JSON whitespace
    // around the value. That is why "1 \r\r\n" still reads as 1, and why the closing "x" may be
    // followed by a CR with no LF.
    const Case cases[] = {
        {"", "[]"},
        {"\n", "[]"},
        {"{\"a\":1}\r\n[2]", "[{\"a\":1},[2]]"},
        {"{\"a\":1}\r\n[2]\n", "[{\"a\":1},[2]]"},
        {"1\n   \n2\n\t\r\n3", "[1,2,3]"},
        {"1 \r\r\n\"x\"\r", "[1,\"x\"]"},
        {" 1 \n\n\n", "[1]"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(readLines(k.text), k.records);
    }
    // A blank line counts as a line, not as a record.
    EXPECT_EQ(readLines("1\n   \n[1,x]"), "<error: record could not be decoded>");
    // The third line starts at offset 6 and x is its fourth byte, giving offset 9 and column 4.
    // The record index is 1 although the line number is 3, because the blank line took no index.
    const At third{9, 3, 4, 1};
    expectLines(XJSONL_ERROR_RECORD, XERR_PROTOCOL, "record could not be decoded", &third, "read");
    // With this flag a line of spaces is an error placed at its first byte, not a skipped line.
    // Offset 2 is the byte after "1\n", and record 1 is the index the next record would have had.
    const xjsonlreadconfig strict = linesConfig([](auto &c) { c.Flags = XJSONL_READ_REJECT_EMPTY_LINES; });
    EXPECT_EQ(readLines("1\n   \n2", strict), "<error: empty lines are rejected by configuration>");
    const At second{2, 2, 1, 1};
    expectLines(XJSONL_ERROR_SYNTAX, XERR_PROTOCOL, "empty lines are rejected by configuration", &second);
    // An LF at the end closes the last line and does not open an empty one, so strict mode accepts
    // it.
    EXPECT_EQ(readLines("1\n", strict), "[1]");
}

TEST_F(JsonTest, RecordErrorsAreWrappedWithTheLineLocation)
{
    // A syntax error at the fifth byte of line 4.
    const std::string text = "1\n2\n3\n[1, x]\n";
    EXPECT_EQ(readLines(text), "<error: record could not be decoded>");
    const xerror *e = tuzGetError();
    // The cause belongs to the outer error, so it is inspected here, before expectLines clears
    // that error.
    const xerror *cause = tuzErrorCause(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), TUZ_JSON_DOMAIN);
    EXPECT_STREQ(tuzErrorMessage(cause), "unexpected byte where a value was required");
    xjsonlocation inner{};
    ASSERT_TRUE(tuzJsonErrorLocation(cause, &inner));
    // The inner location is relative to the record's own line: x is byte 4 of "[1, x]".
    EXPECT_EQ(inner.Offset, 4u);
    // The JSON lookup refuses the outer error because that one carries the JSONL domain.
    xjsonlocation wrongDomain{1, 1, 1};
    EXPECT_FALSE(tuzJsonErrorLocation(e, &wrongDomain));
    const At at{6 + 4, 4, 5, 3};
    expectLines(XJSONL_ERROR_RECORD, XERR_PROTOCOL, "record could not be decoded", &at);

    // A record's own limit is a LIMIT of the line; a record without a
    // location keeps the line's column.
    const xjsonlreadconfig shallow = linesConfig([](auto &c) { c.Record.MaxDepth = 1; });
    EXPECT_EQ(readLines("[1]\n[[1]]", shallow), "<error: record could not be decoded>");
    const At nested{5, 2, 2, 1};
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "record could not be decoded", &nested);
    EXPECT_EQ(readLines("{\"a\":1,\"a\":2}"), "<error: record could not be decoded>");
    // The reported place is the value of the repeated key, the 2 at byte 11, not the key itself at
    // byte 7. The error kind EXISTS tells a duplicate from a syntax error, although both use the
    // RECORD code.
    const At dup{11, 1, 12, 0};
    expectLines(XJSONL_ERROR_RECORD, XERR_EXISTS, "record could not be decoded", &dup);
}

TEST_F(JsonTest, OuterLimitsAndTheSharedValueBudget)
{
    const xjsonlreadconfig three = linesConfig([](auto &c) { c.MaxTotalValues = 3; });
    EXPECT_EQ(readLines("1\n2\n3", three), "[1,2,3]");
    EXPECT_EQ(readLines("1\n2\n3\n4", three), "<error: record could not be decoded>");
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "JSON value count exceeds configured limit");
    const At fourth{6, 4, 1, 3};
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "record could not be decoded", &fourth);
    // Values inside containers count too.
    EXPECT_EQ(readLines("[1,2]\n3", three), "<error: record could not be decoded>");
    tuzClearError();

    // Blank lines do not use up the record count, so two records with an empty line between them
    // fit. The error for the third is raised at its first byte, offset 4.
    const xjsonlreadconfig two = linesConfig([](auto &c) { c.MaxRecords = 2; });
    EXPECT_EQ(readLines("1\n\n2\n", two), "[1,2]");
    EXPECT_EQ(readLines("1\n2\n3", two), "<error: record count exceeds configured limit>");
    const At third{4, 3, 1, 2};
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "record count exceeds configured limit", &third);

    // The record limit applies to the line without its terminator: "123\r\n" is five bytes long
    // but passes a limit of three. A longer line is reported at its start rather than at the first
    // byte too many.
    const xjsonlreadconfig shortLines = linesConfig([](auto &c) { c.Record.MaxInputBytes = 3; });
    EXPECT_EQ(readLines("123\r\n[1]\n", shortLines), "[123,[1]]");
    EXPECT_EQ(readLines("123\n1234\n", shortLines), "<error: line exceeds record byte limit>");
    const At longLine{4, 2, 1, 1};
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "line exceeds record byte limit", &longLine);

    // The total limit does count terminators. "1\n2" is three bytes and fits, while the closing LF
    // makes four. The failure concerns the whole input, so it has no location.
    const xjsonlreadconfig tiny = linesConfig([](auto &c) { c.MaxInputBytes = 3; });
    EXPECT_EQ(readLines("1\n2", tiny), "[1,2]");
    EXPECT_EQ(readLines("1\n2\n", tiny), "<error: input exceeds total byte limit>");
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "input exceeds total byte limit", nullptr);

    // Validation applies every limit and budget but builds nothing.
    EXPECT_TRUE(tuzJsonlValid(sv("{\"a\":1,\"a\":2}\n[1]\n")));
    EXPECT_FALSE(tuzJsonlValid(sv("1\n{")));
    tuzClearError();
}

TEST_F(JsonTest, LinesConfigurations)
{
    xjsonlreadconfig r;
    ASSERT_TRUE(tuzJsonlReadConfigInit(&r));
    EXPECT_EQ(r.Flags, 0u);
    EXPECT_EQ(r.MaxInputBytes, size_t(64) << 20);
    EXPECT_EQ(r.MaxRecords, 1000000u);
    EXPECT_EQ(r.MaxTotalValues, 1000000u);
    EXPECT_EQ(r.Record.MaxDepth, 256u);
    xjsonlwriteconfig w;
    ASSERT_TRUE(tuzJsonlWriteConfigInit(&w));
    EXPECT_EQ(w.MaxOutputBytes, size_t(64) << 20);
    EXPECT_EQ(w.MaxRecords, 1000000u);
    EXPECT_EQ(w.Record.Flags, 0u);
    EXPECT_FALSE(tuzJsonlReadConfigInit(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
    EXPECT_FALSE(tuzJsonlWriteConfigInit(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});

    // Each tweak spoils one field of a valid configuration, so a rejection can be traced to that
    // field. Zero is refused as a limit rather than read as unlimited, and a reserved word must
    // stay zero.
    const std::function<void(xjsonlreadconfig &)> badRead[] = {
        [](auto &c) { c.Flags = 2; },          [](auto &c) { c.MaxInputBytes = 0; },
        [](auto &c) { c.MaxRecords = 0; },     [](auto &c) { c.MaxTotalValues = 0; },
        [](auto &c) { c.Reserved[2] = 1; },
    };
    for (const auto &tweak : badRead) {
        EXPECT_EQ(readLines("1", linesConfig(tweak)), "<error: invalid JSONL read configuration>");
        expectLines(XJSONL_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSONL read configuration", nullptr, "read");
    }
    // A fault in the nested record settings gets its own message and keeps the JSON layer's error
    // as the cause, so the two levels can be told apart.
    EXPECT_EQ(readLines("1", linesConfig([](auto &c) { c.Record.MaxValues = 0; })),
              "<error: invalid record read configuration>");
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "invalid JSON read configuration");
    expectLines(XJSONL_ERROR_CONFIG, XERR_ARGUMENT, "invalid record read configuration", nullptr, "read");

    Val one(Arr({Int(1)}));
    auto sink = [](xbytesview, ptr) { return true; };
    // Pretty printing is refused because it would spread a record over several lines and break the
    // rule of one record per line.
    const std::function<void(xjsonlwriteconfig &)> badWrite[] = {
        [](auto &c) { c.Record.Flags = XJSON_WRITE_PRETTY; },
        [](auto &c) { c.MaxOutputBytes = 0; },
        [](auto &c) { c.MaxRecords = 0; },
        [](auto &c) { c.Reserved[0] = 1; },
    };
    for (const auto &tweak : badWrite) {
        const xjsonlwriteconfig c = linesWriteConfig(tweak);
        EXPECT_FALSE(tuzJsonlWrite(one, &c, sink, nullptr));
        expectLines(XJSONL_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSONL write configuration", nullptr, "write");
    }
    const xjsonlwriteconfig badRecord = linesWriteConfig([](auto &c) { c.Record.Indent = 99; });
    EXPECT_FALSE(tuzJsonlWrite(one, &badRecord, sink, nullptr));
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "invalid JSON write configuration");
    expectLines(XJSONL_ERROR_CONFIG, XERR_ARGUMENT, "invalid record write configuration", nullptr, "write");
}

// An output procedure that records what it receives. failAt is the index of the first refused
// call, and -1 never matches. A refused piece is not stored, so the count stays at failAt and
// later calls are refused too.
struct Collect {
    std::string text;
    std::vector<std::string> pieces;
    int failAt = -1;
    bool ownError = false;
    static bool proc(xbytesview d, ptr u)
    {
        auto *c = static_cast<Collect *>(u);
        // The number of stored pieces doubles as the index of the current call. The cast keeps the
        // comparison with a negative failAt signed.
        if (int(c->pieces.size()) == c->failAt) {
            if (c->ownError)
                tuzSetErrorInfo(XERR_CLOSED, "sink", 4, "sink closed");
            return false;
        }
        c->pieces.emplace_back(reinterpret_cast<const char *>(d.Data), d.Size);
        c->text.append(reinterpret_cast<const char *>(d.Data), d.Size);
        return true;
    }
};

TEST_F(JsonTest, WritingLines)
{
    Val records(Arr({Obj({{"a", Int(1)}, {"b", Arr({Str("x")})}}), Obj({{"c", tuzValueNull()}})}));
    size_t size = 0;
    str text = tuzJsonlStringify(records, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"a\":1,\"b\":[\"x\"]}\n{\"c\":null}\n");
    EXPECT_EQ(size, strlen(text));
    tuzFree(text);
    // An empty array gives an empty string, not a null pointer, and the result still has to be
    // freed.
    Val empty(tuzValueArray());
    text = tuzJsonlStringify(empty, &size);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(size, 0u);
    tuzFree(text);

    Val notArray(Obj({}));
    EXPECT_EQ(tuzJsonlStringify(notArray, nullptr), nullptr);
    expectLines(XJSONL_ERROR_TYPE, XERR_TYPE, "record sequence must be an Array", nullptr, "write");

    // The whole text's budget: one byte short fails before the last LF.
    const std::string full = "{\"a\":1,\"b\":[\"x\"]}\n{\"c\":null}\n";
    const xjsonlwriteconfig exact = linesWriteConfig([&](auto &c) { c.MaxOutputBytes = full.size(); });
    Collect all;
    EXPECT_TRUE(tuzJsonlWrite(records, &exact, Collect::proc, &all));
    EXPECT_EQ(all.text, full);
    const xjsonlwriteconfig oneShort = linesWriteConfig([&](auto &c) { c.MaxOutputBytes = full.size() - 1; });
    Collect cut;
    EXPECT_FALSE(tuzJsonlWrite(records, &oneShort, Collect::proc, &cut));
    EXPECT_EQ(cut.text, full.substr(0, full.size() - 1));
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "output exceeds total byte limit", nullptr, "write");

    // Record count, a record's own budget, an unwritable record.
    const xjsonlwriteconfig oneRecord = linesWriteConfig([](auto &c) { c.MaxRecords = 1; });
    Collect none;
    EXPECT_FALSE(tuzJsonlWrite(records, &oneRecord, Collect::proc, &none));
    EXPECT_TRUE(none.text.empty());
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "record count exceeds configured limit", nullptr);
    // The first record needs 17 bytes and so exceeds its own budget of 12. The inner limit error
    // becomes the cause, and the outer code is LIMIT, not RECORD.
    const xjsonlwriteconfig smallRecord = linesWriteConfig([](auto &c) { c.Record.MaxOutputBytes = 12; });
    EXPECT_FALSE(tuzJsonlWrite(records, &smallRecord, Collect::proc, &none));
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "output exceeds configured limit");
    expectLines(XJSONL_ERROR_LIMIT, XERR_RANGE, "record could not be encoded", nullptr);
    // A time value has no JSON form here, so the code is RECORD and the kind UNSUPPORTED.
    Val bytesRecord(Arr({tuzValueTime(0)}));
    EXPECT_FALSE(tuzJsonlWrite(bytesRecord, &exact, Collect::proc, &none));
    expectLines(XJSONL_ERROR_RECORD, XERR_UNSUPPORTED, "record could not be encoded", nullptr);

    // The caller's procedure failing, silently or with its own error.
    Collect silent;
    silent.failAt = 1;
    EXPECT_FALSE(tuzJsonlWrite(records, &exact, Collect::proc, &silent));
    expectLines(XJSONL_ERROR_OUTPUT, XERR_IO, "output callback failed", nullptr);
    Collect own;
    own.failAt = 0;
    own.ownError = true;
    EXPECT_FALSE(tuzJsonlWrite(records, &exact, Collect::proc, &own));
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "sink closed");
    expectLines(XJSONL_ERROR_OUTPUT, XERR_CLOSED, "output callback failed", nullptr);
    EXPECT_FALSE(tuzJsonlWrite(nullptr, &exact, Collect::proc, &own));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

TEST_F(JsonTest, LinesFiles)
{
    TempDir dir("tuz_jsonl");
    const std::string path = (dir.path / "journal.jsonl").string();
    Val records(Arr({Obj({{"turn", Int(1)}}), Obj({{"turn", Int(2)}})}));
    ASSERT_TRUE(tuzJsonlStringifyFile(path.c_str(), records));
    EXPECT_EQ(slurp(path), "{\"turn\":1}\n{\"turn\":2}\n");
    Val back(tuzJsonlParseFile(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(tuzValueEqual(back, records));

    // The file holds 22 bytes. Here the limit already stops the file read, so the code is IO with
    // a cause from the file layer. The same limit on text in memory gives the code LIMIT.
    const xjsonlreadconfig tiny = linesConfig([](auto &c) { c.MaxInputBytes = 10; });
    EXPECT_EQ(tuzJsonlReadFile(path.c_str(), &tiny), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(tuzGetError())), "tuz.file");
    expectLines(XJSONL_ERROR_IO, XERR_RANGE, "failed to read JSONL file", nullptr, "read_file");
    EXPECT_EQ(tuzJsonlParseFile((dir.path / "none").c_str()), nullptr);
    expectLines(XJSONL_ERROR_IO, XERR_NOT_FOUND, "failed to read JSONL file", nullptr, "read_file");

    // A failed serialisation or an unreplaceable target leaves the file alone.
    Val bad(Arr({tuzValuePointer(nullptr)}));
    const xjsonlwriteconfig c = linesWriteConfig();
    EXPECT_FALSE(tuzJsonlWriteFile(path.c_str(), bad, &c));
    tuzClearError();
    // The target is the directory itself, which a file cannot replace. The records are valid, so
    // this failure comes from the file step and not from encoding.
    EXPECT_FALSE(tuzJsonlWriteFile(dir.path.c_str(), records, &c));
    expectLines(XJSONL_ERROR_IO, XERR_TYPE, "failed to write JSONL file", nullptr, "write_file");
    EXPECT_EQ(slurp(path), "{\"turn\":1}\n{\"turn\":2}\n");
    // Exactly one entry means that neither failed write left a temporary or partial file beside
    // the journal.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
    EXPECT_FALSE(tuzJsonlParseFile(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

TEST_F(JsonTest, LinesErrorLocation)
{
    // The 7s are markers: a lookup that returns false must leave the output as it was, which is
    // checked further down.
    xjsonllocation out{7, 7, 7, 7};
    // A null error is an ordinary "no location" answer and sets no error. A null output, tested
    // last, is an argument error.
    EXPECT_FALSE(tuzJsonlErrorLocation(nullptr, &out));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(parse("[x"));
    EXPECT_FALSE(tuzJsonlErrorLocation(tuzGetError(), &out));
    tuzClearError();
    // This error does have the JSONL domain but carries no location, so the domain alone does not
    // make the lookup succeed.
    EXPECT_EQ(readLines("1\n2\n3", linesConfig([](auto &c) { c.MaxInputBytes = 1; })),
              "<error: input exceeds total byte limit>");
    EXPECT_FALSE(tuzJsonlErrorLocation(tuzGetError(), &out));
    EXPECT_EQ(out.Offset, 7u);
    EXPECT_EQ(out.RecordIndex, 7u);
    tuzClearError();
    EXPECT_FALSE(tuzJsonlErrorLocation(nullptr, nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

// The record core with a decoder of its own, as the line form of another
// notation uses it: the format names the domains and the code base.
TEST_F(JsonTest, RecordCoreServesOtherFormats)
{
    // The first domain marks the errors the core raises and the second those of the decoder. Codes
    // are counted from 1800, so the failure below has the code 1802.
    static const xrecordformat format{"tuz.other", "tuz.inner", 1800};
    // The decoder charges the budgets itself: it lowers the two counters through their pointers,
    // and the core passes them on from record to record. It has to do so even when out is null, as
    // in validation, or limits would not apply there.
    auto decode = [](xstrview line, size_t *values, size_t *decoded, xvalue **out, ptr) {
        if (line.Size > *decoded) {
            // The location is relative to the line and the domain is the format's inner one, which
            // lets the core turn it into a place in the whole text.
            const xerrordesc d{XERR_RANGE, 5, 0, "tuz.inner", "read", "too much", "offset=2;line=1;column=3", nullptr};
            tuzSetErrorTake(tuzErrorBuild(&d));
            return false;
        }
        *decoded -= line.Size;
        --*values;
        if (out)
            *out = tuzValueString(line);
        return true;
    };
    // The 5 is the decoded-byte budget shared by all records. "ab" and "cd" use four of it. In the
    // failing text "ab" and "c" leave two, so "def" with its three bytes is refused.
    const xrecordreadsettings s{false, 100, 100, 100, 100, 5, decode, nullptr};
    Val two(tuzRecordRead(sv("ab\ncd\n"), &s, &format, false));
    EXPECT_EQ(toJson(two), "[\"ab\",\"cd\"]");
    EXPECT_EQ(tuzRecordRead(sv("ab\nc\ndef\n"), &s, &format, true), nullptr);
    const xerror *e = tuzGetError();
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.other");
    EXPECT_EQ(tuzErrorCode(e), 1802);
    // The third line starts at offset 5, and the decoder's offset 2 moves that to 7, with column 3
    // kept.
    EXPECT_STREQ(tuzErrorData(e), "offset=7;line=3;column=3;record=2");
    tuzClearError();
    // Validation builds no records and returns the null value on success, which differs from the
    // null pointer returned on failure. Comparing pointers works because tuzValueNull gives the
    // same object here.
    EXPECT_EQ(tuzRecordRead(sv("ab"), &s, &format, true), tuzValueNull());
}

}  // namespace
