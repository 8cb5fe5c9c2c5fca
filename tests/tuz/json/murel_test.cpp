// murel: records read by the mure reader over the record core, the
// decoded-bytes budget shared across records (the crossing record fails,
// each alone reads), record locations and wrapped causes, PRETTY refused,
// writing one compact line per element, and the file forms.
#include <tuz/murel.h>

#include "json_test_util.h"
#include "tuz/peer_util.h"

namespace {

class MurelTest : public JsonTest {};

// Starts from the library defaults and lets tweak change single settings, so a test states just
// what it departs from. A null tweak keeps the defaults.
xmurelreadconfig linesConfig(const std::function<void(xmurelreadconfig &)> &tweak = nullptr)
{
    xmurelreadconfig c;
    tuzMurelReadConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

// Returns the error message as text when writing fails, so one string comparison covers both
// outcomes. The error stays set, which lets a caller go on to read its cause.
std::string lines(const xvalue *array)
{
    size_t size = 0;
    str text = tuzMurelStringify(array, &size);
    if (!text)
        return std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
    std::string out(text, size);
    tuzFree(text);
    return out;
}

// Offset and record index count from 0, line and column from 1. A failed ASSERT leaves just this
// helper, not the calling test.
void expectLocation(const xerror *e, size_t offset, size_t line, size_t column, size_t record)
{
    xmurellocation at{};
    ASSERT_TRUE(tuzMurelErrorLocation(e, &at)) << tuzErrorData(e);
    EXPECT_EQ(at.Offset, offset);
    EXPECT_EQ(at.Line, line);
    EXPECT_EQ(at.Column, column);
    EXPECT_EQ(at.RecordIndex, record);
}

TEST_F(MurelTest, RecordsReadAndWriteBack)
{
    // The CRLF, the empty line, the line of two blanks and the missing final newline must not add
    // records, so three come back. Writing then orders the int map by key and ends each record
    // with a newline.
    const std::string text = "intmap{2:set[\"a\"],1:bytes(\"AQI=\")}\r\n\n  \n[time(\"2000-01-01T00:00:00Z\")]\n7";
    Val v(tuzMurelParse(sv(text)));
    ASSERT_TRUE(v) << tuzErrorMessage(tuzGetError());
    ASSERT_EQ(tuzValueCount(v), 3u);
    EXPECT_EQ(tuzValueType(tuzValueArrayGet(v, 0)), XVALUE_INT_MAP);
    EXPECT_EQ(lines(v), "intmap{1:bytes(\"AQI=\"),2:set[\"a\"]}\n[time(\"2000-01-01T00:00:00Z\")]\n7\n");
    // An empty array gives zero bytes and is not an error, which lines() would have turned into an
    // error text.
    Val empty(tuzValueArray());
    EXPECT_EQ(lines(empty), "");
    EXPECT_TRUE(tuzMurelValid(sv(text)));
    EXPECT_FALSE(tuzMurelValid(TUZ_STR_LITERAL("1\nbytes(\"!\")\n")));
    tuzClearError();
}

TEST_F(MurelTest, DecodedBytesBudgetSpansRecords)
{
    // 52 base64 characters are 13 groups of 3 bytes, so 39 bytes; "AA==" adds one more to make 40.
    const std::string b39 = "bytes(\"" + std::string(52, 'A') + "\")";
    const std::string b40 = "bytes(\"" + std::string(52, 'A') + "AA==\")";
    // One 40-byte tag fits into 64, while two make 80 and do not.
    const xmurelreadconfig c = linesConfig([](auto &c) { c.MaxTotalDecodedBytes = 64; });
    EXPECT_TRUE(Val(tuzMurelRead(sv(b40 + "\n"), &c)));
    // The array form of the second record passes by itself, so the failure below can come just
    // from the sum.
    EXPECT_TRUE(Val(tuzMurelRead(sv("[" + b40 + "]"), &c)));
    const std::string text = b40 + "\n[1, " + b40 + "]\n";
    EXPECT_FALSE(tuzMurelRead(sv(text), &c));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_MUREL_DOMAIN);
    EXPECT_EQ(tuzErrorCode(e), XMUREL_ERROR_LIMIT);
    EXPECT_EQ(tuzErrorKind(e), XERR_RANGE);
    EXPECT_STREQ(tuzErrorMessage(e), "record could not be decoded");
    expectLocation(e, b40.size() + 1 + 4, 2, 5, 1);
    const xerror *cause = tuzErrorCause(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), TUZ_MURE_DOMAIN);
    EXPECT_EQ(tuzErrorCode(cause), XMURE_ERROR_LIMIT);
    EXPECT_STREQ(tuzErrorMessage(cause), "decoded bytes exceed configured limit");
    tuzClearError();
    // The per-tag limit of the record configuration holds as well.
    const xmurelreadconfig tag = linesConfig([](auto &c) { c.Record.MaxDecodedBytes = 39; });
    // The limit is inclusive: 39 bytes pass and 40 fail.
    EXPECT_TRUE(Val(tuzMurelRead(sv(b39), &tag)));
    EXPECT_FALSE(tuzMurelRead(sv(b40), &tag));
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "decoded bytes exceed configured limit");
    tuzClearError();
}

TEST_F(MurelTest, RecordErrorsAndConfigurations)
{
    EXPECT_FALSE(tuzMurelParse(TUZ_STR_LITERAL("1\n set [1]\n")));
    const xerror *e = tuzGetError();
    EXPECT_EQ(tuzErrorCode(e), XMUREL_ERROR_RECORD);
    EXPECT_EQ(tuzErrorKind(e), XERR_PROTOCOL);
    expectLocation(e, 6, 2, 5, 1);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(e)), "expected MURE tag payload");
    tuzClearError();

    // Each entry spoils one setting of a default configuration, so the refusal can be traced to
    // that setting.
    const std::function<void(xmurelreadconfig &)> bad[] = {
        [](auto &c) { c.Flags = 2; }, [](auto &c) { c.MaxTotalDecodedBytes = 0; },
        [](auto &c) { c.MaxRecords = 0; }, [](auto &c) { c.Reserved[1] = 1; }};
    for (const auto &tweak : bad) {
        const xmurelreadconfig c = linesConfig(tweak);
        EXPECT_FALSE(tuzMurelRead(TUZ_STR_LITERAL("1"), &c));
        expectJsonError(TUZ_MUREL_DOMAIN, XMUREL_ERROR_CONFIG, XERR_ARGUMENT, "invalid MUREL read configuration",
                        nullptr, "read");
    }
    // A bad nested record configuration has its own message and carries the mure reader's error as
    // cause, unlike the faults above.
    const xmurelreadconfig record = linesConfig([](auto &c) { c.Record.MaxDecodedBytes = 0; });
    EXPECT_FALSE(tuzMurelRead(TUZ_STR_LITERAL("1"), &record));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "invalid record read configuration");
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "invalid MURE read configuration");
    tuzClearError();

    xmurelwriteconfig w;
    tuzMurelWriteConfigInit(&w);
    w.Record.Flags = XMURE_WRITE_PRETTY;
    Val arr(Arr({Int(1)}));
    std::string out;
    auto sink = [](xbytesview d, ptr u) {
        static_cast<std::string *>(u)->append(reinterpret_cast<const char *>(d.Data), d.Size);
        return true;
    };
    EXPECT_FALSE(tuzMurelWrite(arr, &w, sink, &out));
    expectJsonError(TUZ_MUREL_DOMAIN, XMUREL_ERROR_CONFIG, XERR_ARGUMENT, "invalid MUREL write configuration",
                    nullptr, "write");
    // Initialising again drops the PRETTY flag; otherwise the write would still be refused for
    // that and never show the depth fault.
    tuzMurelWriteConfigInit(&w);
    w.Record.MaxDepth = 0;
    EXPECT_FALSE(tuzMurelWrite(arr, &w, sink, &out));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "invalid record write configuration");
    tuzClearError();

    // A record the writer refuses is wrapped with its mure error as cause.
    int token = 0;
    Val withPointer(Arr({Int(1), tuzValuePointer(&token)}));
    EXPECT_EQ(lines(withPointer), "<error: record could not be encoded>");
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "Value type has no MURE representation");
    tuzClearError();
}

TEST_F(MurelTest, Files)
{
    TempDir dir("murel_test");
    const std::string path = (dir.path / "r.murel").string();
    Val v(Arr({tuzValueSet(), tuzValueChar('x')}));
    ASSERT_TRUE(tuzMurelStringifyFile(path.c_str(), v));
    EXPECT_EQ(slurp(path), "set[]\nchar(\"x\")\n");
    Val back(tuzMurelParseFile(path.c_str()));
    EXPECT_TRUE(tuzValueEqual(back, v));
    xmurelwriteconfig w;
    tuzMurelWriteConfigInit(&w);
    // The first record alone needs 6 bytes, "set[]" and its newline, so a limit of 5 must fail.
    w.MaxOutputBytes = 5;
    EXPECT_FALSE(tuzMurelWriteFile(path.c_str(), v, &w));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "output exceeds total byte limit");
    tuzClearError();
    // The refused write must leave the earlier contents of the file in place.
    EXPECT_EQ(slurp(path), "set[]\nchar(\"x\")\n");
    EXPECT_FALSE(tuzMurelParseFile((dir.path / "missing").c_str()));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "failed to read MUREL file");
    EXPECT_EQ(tuzErrorCode(tuzGetError()), XMUREL_ERROR_IO);
    tuzClearError();
    // The directory "no" does not exist, and the writer is expected to fail instead of creating
    // it.
    EXPECT_FALSE(tuzMurelStringifyFile((dir.path / "no" / "x").c_str(), v));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "failed to write MUREL file");
    tuzClearError();
}

}  // namespace
