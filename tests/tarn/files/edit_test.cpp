// The edit tool: batches located in the unedited text, overlap refusal,
// line endings, the candidate report of a failed edit, and refusals that
// leave the file alone.
#include "tarn/files/files_fixture.h"

using namespace tarntest;

namespace {

// One entry of the edits array. replaceAll is pasted in without quotes, so "true" becomes a JSON
// boolean, and null leaves the key out of the request altogether.
struct EditSpec {
    std::string oldText;
    std::string newText;
    const char *replaceAll = nullptr; // raw JSON value
};

// Builds the tool's arguments. For "f.txt" and {{"a", "b"}} the result is
// {"path":"f.txt","edits":[{"old_text":"a","new_text":"b"}]}. The quotes around values come from
// quote, so callers pass plain text.
std::string editsJson(const std::string &path, const std::vector<EditSpec> &edits)
{
    std::string json = "{\"path\":" + quote(path) + ",\"edits\":[";
    for (size_t i = 0; i < edits.size(); i++) {
        // The comma goes before every object but the first. The std::string in the middle is
        // required, because two character pointers cannot be added.
        json += (i ? ",{" : "{") + std::string("\"old_text\":") + quote(edits[i].oldText) +
                ",\"new_text\":" + quote(edits[i].newText);
        if (edits[i].replaceAll)
            json += std::string(",\"replace_all\":") + edits[i].replaceAll;
        json += "}";
    }
    return json + "]}";
}

ToolAnswer edit(Workspace &ws, const std::string &path, const std::vector<EditSpec> &edits)
{
    return callTool(ws, tarnToolEdit, editsJson(path, edits));
}

// Closes a report that shows at least one candidate. The report that found no similar anchor is
// expected without it.
const char *kCopyHint = "Copy exact text, including indentation and punctuation; add unique context for multiple "
                        "matches.\n";
// Follows the failure line for both ambiguous and missing old_text. The doubled backslash prints a
// visible \t, the form in which tabs appear in the quoted lines.
const char *kCandidates = "candidates (context only; no changes applied; tabs shown as \\t):\n";

}  // namespace

// In the first case the counts are 1 + 2 + 1 = 4 replacements, and the 22 bytes shrink to the 6 of
// "A B B\n". In the second, applying the edits in turn would make "bb" first, and "b" would then
// match twice; locating both beforehand gives "bc".
TEST(FileEdit, BatchesApplyToTheUneditedText)
{
    Workspace ws;
    fs::path f = ws.dir / "ws" / "f.txt";
    struct Case {
        std::string before;
        std::vector<EditSpec> edits;
        std::string after;
        // Empty marks a case that must fail. Its message is not compared, but the file is still
        // checked against after.
        std::string report;
    } cases[] = {
        {"alpha beta gamma\nbeta\n",
         {{"alpha", "A"}, {"beta", "B", "true"}, {"gamma\n", ""}},
         "A B B\n",
         "applied 3 edits (4 replacements) to f.txt (22 -> 6 bytes)"},
        // Edits never see each other's output.
        {"ab", {{"a", "b"}, {"b", "c"}}, "bc", "applied 2 edits (2 replacements) to f.txt (2 -> 2 bytes)"},
        // Matches that touch end to start are not an overlap.
        {"abcd", {{"ab", "X"}, {"cd", "Y"}}, "XY", "applied 2 edits (2 replacements) to f.txt (4 -> 2 bytes)"},
        {"keep drop keep", {{" drop", ""}}, "keep keep", "applied 1 edit (1 replacement) to f.txt (14 -> 9 bytes)"},
        // Occurrences are counted without overlap from the left.
        {"aaaa", {{"aa", "b", "true"}}, "bb", "applied 1 edit (2 replacements) to f.txt (4 -> 2 bytes)"},
        {"", {{"x", "y"}}, "", ""},
    };
    for (const Case &c : cases) {
        // Rewritten for each case, so no case starts from the result of the one before.
        spit(f, c.before);
        ToolAnswer a = edit(ws, "f.txt", c.edits);
        EXPECT_EQ(a.result, TARN_RESULT_OK);
        if (c.report.empty()) {
            EXPECT_FALSE(a.success);
        } else {
            EXPECT_TRUE(a.success) << a.text;
            EXPECT_EQ(a.text, c.report);
        }
        EXPECT_EQ(slurp(f), c.after);
    }
}

// The model works in LF space; storage keeps the policy's ending.
TEST(FileEdit, LineEndings)
{
    Workspace ws;
    fs::path f = ws.dir / "ws" / "f.txt";
    struct Case {
        tarn_eol_policy policy;
        std::string before;
        EditSpec change;
        std::string after; // empty: the edit fails
    } cases[] = {
        {TARN_EOL_AUTO, "one\r\ntwo\r\n", {"one\ntwo", "1\n2\n3"}, "1\r\n2\r\n3\r\n"},
        {TARN_EOL_AUTO, "one\r\ntwo\nthree\n", {"one\n", "1\n"}, "1\ntwo\nthree\n"},
        {TARN_EOL_FORCE_LF, "one\r\ntwo\r\n", {"two", "2"}, "one\n2\n"},
        {TARN_EOL_FORCE_CRLF, "one\ntwo\n", {"two", "2"}, "one\r\n2\r\n"},
        {TARN_EOL_PRESERVE, "one\r\ntwo\r\n", {"one\r\n", "1\n"}, "1\ntwo\r\n"},
        {TARN_EOL_PRESERVE, "one\r\ntwo\r\n", {"one\ntwo", "x"}, ""},
    };
    for (const Case &c : cases) {
        // The policy has to be in place before the edit, since it decides both what old_text can
        // match and how the file is written.
        setPolicy(ws, c.policy);
        spit(f, c.before);
        ToolAnswer a = edit(ws, "f.txt", {c.change});
        EXPECT_EQ(a.success, !c.after.empty()) << a.text;
        // A failed edit must leave the original bytes, including their line endings.
        EXPECT_EQ(slurp(f), c.after.empty() ? c.before : c.after);
    }
}

// Refusals answer with their text and leave the file as it was.
TEST(FileEdit, RefusalsChangeNothing)
{
    Workspace ws;
    fs::path f = ws.dir / "ws" / "f.txt";
    // In each line "abc" and "cd" share the byte "c", which gives the overlap case. Both edits set
    // replace_all there, so the repeated line cannot cause a refusal for ambiguity first.
    spit(f, "abcd\nabcd\n");
    // The explicit length keeps the zero byte and what follows; built from the bare literal, the
    // string would end after "a".
    spit(ws.dir / "ws" / "bin.dat", std::string("a\0b", 3));
    std::string many = "{\"path\":\"f.txt\",\"edits\":[";
    // 65 is one more than the limit. The objects are well formed and none of their old_text values
    // occurs in the file, so the expected answer shows that the count is checked before matching.
    for (int i = 0; i < 65; i++)
        many += std::string(i ? "," : "") + "{\"old_text\":\"q" + std::to_string(i) + "\",\"new_text\":\"\"}";
    many += "]}";
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"({"edits":[{"old_text":"a","new_text":"b"}]})", "path is required"},
        {R"({"path":"","edits":[{"old_text":"a","new_text":"b"}]})", "path is required"},
        {R"({"path":"f.txt"})", "edits must be an array of 1-64 objects"},
        {R"({"path":"f.txt","edits":[]})", "edits must be an array of 1-64 objects"},
        {R"({"path":"f.txt","edits":{"old_text":"a"}})", "edits must be an array of 1-64 objects"},
        {many, "edits must be an array of 1-64 objects"},
        {R"({"path":"f.txt","edits":[{"old_text":"","new_text":"b"}]})",
         "each edit needs non-empty old_text and new_text"},
        {R"({"path":"f.txt","edits":[{"old_text":"a"}]})", "each edit needs non-empty old_text and new_text"},
        {R"({"path":"f.txt","edits":["a"]})", "each edit needs non-empty old_text and new_text"},
        {R"({"path":"f.txt","edits":[{"old_text":"a","new_text":"b","replace_all":"yes"}]})",
         "replace_all must be boolean"},
        {editsJson("f.txt", {{"abc", "x", "true"}, {"cd", "y", "true"}}), "edits overlap; merge them into one edit"},
        {editsJson("@results/run-00000000000000000001/00000000000000000001-x.txt", {{"a", "b"}}),
         "result paths are read-only"},
        {editsJson("../outside/f.txt", {{"a", "b"}}), "path escapes the configured workspace"},
        {editsJson("missing.txt", {{"a", "b"}}), "file does not exist"},
        {editsJson("bin.dat", {{"a", "b"}}), "binary file; edit supports UTF-8 text only"},
        {editsJson("sub", {{"a", "b"}}), "failed to read file"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolEdit, c.json);
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.json;
        EXPECT_FALSE(a.success) << c.json;
        EXPECT_EQ(a.text, c.text) << c.json;
    }
    // Checked once after the whole table: a write by any of the cases would have to be undone
    // exactly to go unnoticed.
    EXPECT_EQ(slurp(f), "abcd\nabcd\n");
    EXPECT_EQ(slurp(ws.dir / "ws" / "bin.dat"), std::string("a\0b", 3));

    // A file above 64 MiB is refused instead of being read whole.
    fs::path big = ws.dir / "ws" / "big.txt";
    spit(big, "abc\n");
    // 64 * 1024 * 1024 + 1 bytes, one above the limit. The added bytes read as zeros, so the
    // expected text also shows that the size is judged before the file can be called binary.
    fs::resize_file(big, 67108865);
    ToolAnswer a = edit(ws, "big.txt", {{"abc", "x"}});
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.text, "file is larger than the 64 MiB edit limit; nothing was changed");
    EXPECT_EQ(fs::file_size(big), 67108865u);
}

// Ambiguous old_text: the first three occurrences with two lines around.
TEST(FileEdit, AmbiguousTextReportsExactMatches)
{
    Workspace ws;
    spit(ws.dir / "ws" / "f.txt", "a\nx = 1;\nb\nx = 1;\nc\nx = 1;\nd\nx = 1;\n");
    ToolAnswer a = edit(ws, "f.txt", {{"a\n", "A\n"}, {"x = 1;", "x = 2;"}});
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.text, std::string("edit 1 failed: old_text occurs 4 times; add context or set replace_all.\n") +
                          kCandidates +
                          "--- exact match at line 2 ---\n"
                          "     1 | a\n     2 | x = 1;\n     3 | b\n     4 | x = 1;\n"
                          "--- exact match at line 4 ---\n"
                          "     2 | x = 1;\n     3 | b\n     4 | x = 1;\n     5 | c\n     6 | x = 1;\n"
                          "--- exact match at line 6 ---\n"
                          "     4 | x = 1;\n     5 | c\n     6 | x = 1;\n     7 | d\n     8 | x = 1;\n" +
                          kCopyHint);
}

// Missing old_text: lines scored against the longest old_text lines, with
// tabs, trailing spaces and long lines shown as the report says.
TEST(FileEdit, MissingTextReportsSimilarAnchors)
{
    Workspace ws;
    // A three-byte character starts right after the 239 letters. The expected report stops before
    // it, so a truncated line never ends in part of a character.
    const std::string longLine = std::string(239, 'a') + "\xE2\x82\xAC" + "tail";
    spit(ws.dir / "ws" / "src.c", "int main(void)\n{  \n    int count = 0;\n\treturn count;\n}\n" + longLine + "\n");
    struct Case {
        std::string oldText;
        // The scores agree with comparing the lines without their blanks. "intcount=1;" and
        // "intcount=0;" share 10 of 11 characters, giving 909, and "returncount;" covers 12 of the
        // 14 in "returncount+1;", giving 857. The doubled space in the old_text therefore costs
        // nothing.
        std::string report;
    } cases[] = {
        {"    int  count = 1;\n\treturn count + 1;",
         "--- similar anchor at line 3 (old_text line 1; similarity 909/1000) ---\n"
         "     1 | int main(void)\n     2 | {   [trailing spaces: 2]\n     3 |     int count = 0;\n"
         "     4 | \\treturn count;\n     5 | }\n"
         "--- similar anchor at line 4 (old_text line 2; similarity 857/1000) ---\n"
         "     2 | {   [trailing spaces: 2]\n     3 |     int count = 0;\n     4 | \\treturn count;\n     5 | }\n"
         "     6 | " + std::string(239, 'a') + " [line truncated]\n" + kCopyHint},
        {"ab\ncd", "(no sufficiently similar anchor found; read the target region and copy exact old_text)\n"},
        {"zzzzzzzz", "(no sufficiently similar anchor found; read the target region and copy exact old_text)\n"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = edit(ws, "src.c", {{c.oldText, "x"}});
        EXPECT_FALSE(a.success);
        EXPECT_EQ(a.text, std::string("edit 0 failed: old_text was not found (0 matches).\n") + kCandidates + c.report);
    }
}

// The anchors are the three longest old_text lines; the three best file
// lines win, ties in file order.
TEST(FileEdit, SimilarCandidatesRankByScoreThenAnchorLength)
{
    tarn::tarn_text text{};
    const std::string file = "value_one = 1\nvalue_two = 2\nvalue_one = 1\nvalue_one = 9\nother\n";
    const std::string oldText = "value_one = 7\nvalue_two = 7";
    ASSERT_TRUE(tarn::tarnEditCandidatesWrite(&text, file.data(), file.size(), oldText.data(), oldText.size(),
                                              tarn::CandidateMode::kSimilar));
    // Copied by size before text is passed to textUnit, since the headings are cut from the report
    // afterwards.
    std::string report(text.data, text.size);
    tarn::textUnit(&text);
    std::vector<std::string> heads;
    // Collects the candidate headings. A heading's closing dashes are followed by a newline and
    // not a space, so they cannot be taken for the start of another.
    for (size_t at = report.find("--- "); at != std::string::npos; at = report.find("--- ", at + 1)) {
        size_t end = report.find(" ---\n", at);
        heads.push_back(report.substr(at, end - at));
        // end is the space before the closing dashes, so end + 4 is the newline after them, and
        // the next search begins with the first context line.
        at = end + 4;
    }
    EXPECT_EQ(heads, (std::vector<std::string>{
                         "--- similar anchor at line 1 (old_text line 1; similarity 909/1000)",
                         "--- similar anchor at line 2 (old_text line 2; similarity 909/1000)",
                         "--- similar anchor at line 3 (old_text line 1; similarity 909/1000)",
                     }));
}
