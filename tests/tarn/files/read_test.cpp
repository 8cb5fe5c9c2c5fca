// The read tool: paging through exact byte cursors against an independent
// rebuild, UTF-8 boundaries, line ends, images, directories and the failure
// texts of bad paths and arguments.
#include "tarn/files/files_fixture.h"

#include <regex>

using namespace tarntest;

namespace {

// Drives the read tool through callTool with JSON arguments and checks the exact texts, status
// values and image bytes it answers with. readPath quotes a path and builds the JSON; readJson
// passes JSON unchanged, so malformed arguments can be sent too. Tests that follow a file over
// several pages take the next offset from the trailer with nextOffset and the content from
// pageBody, then compare the joined pieces with the file. Tests that need files make their own
// Workspace, write into its ws directory first and read afterwards.
ToolAnswer readJson(Workspace &ws, const std::string &json) { return callTool(ws, tarnToolRead, json); }

// The extra text is spliced in raw behind the path, so it must start with a comma, as in
// ,"offset":3, and hold complete JSON members.
ToolAnswer readPath(Workspace &ws, const std::string &path, const std::string &extra = "")
{
    return readJson(ws, "{\"path\":" + quote(path) + extra + "}");
}

// The offset a truncated page continues from, or -1 when complete.
long long nextOffset(const std::string &page)
{
    std::smatch m;
    // Static, so the pattern is compiled once although the paging loops come here for each page.
    static const std::regex truncated(
        R"(\[truncated: more content remains; continue with offset=(\d+), max_bytes=(\d+)\]\n$)");
    if (std::regex_search(page, m, truncated))
        return std::stoll(m[1]);
    // The pattern captures digits without a sign, so -1 can't be mistaken for a reported offset.
    return -1;
}

// The trailers of a complete and a truncated page.
std::string done(int line) { return "\n[complete: end of file at line " + std::to_string(line) + "; eof=true]\n"; }

// The max_bytes=4096 is fixed here, so this trailer fits only pages read without a max_bytes of
// their own; the trailer repeats the budget in force.
std::string more(int offset)
{
    return "\n[truncated: more content remains; continue with offset=" + std::to_string(offset) + ", max_bytes=4096]\n";
}

// Cuts out what stands between the header line and the trailer. The 8 is the length of "
// bytes)\n", and searching for that text also skips a read_cursor line in front of the header. The
// newline before the trailer's bracket belongs to the trailer, so a body that ends in a newline
// keeps its own. Both markers must be present, so callers check success first.
std::string pageBody(const std::string &page)
{
    size_t header = page.find(" bytes)\n");
    size_t trailer = page.rfind("\n[");
    return page.substr(header + 8, trailer - header - 8);
}

}  // namespace

// Random UTF-8 files read page by page through the reported offsets; the
// python3 peer strips the line numbers and must get the file back exactly.
TEST(FileRead, PagesRebuildRandomFilesExactly)
{
    Workspace ws;
    // The limits are chosen so that different ones end the page: 3 lines or 1 line in cases 3 and
    // 4, while 10000 lines in case 5 leave the bytes to decide. 256 and 8192 are the ends of the
    // documented max_bytes range.
    struct Case {
        int seed;
        int size;
        int maxBytes;
        int maxLines;
    } cases[] = {{1, 60000, 4096, 400}, {2, 30000, 256, 400}, {3, 40000, 8192, 3}, {4, 20000, 700, 1},
                 {5, 90000, 8192, 10000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::string file = ws.root + "/random" + std::to_string(c.seed) + ".txt";
        // An assertion, since without the file the loop below would have nothing to page through.
        ASSERT_EQ(peer("text " + std::to_string(c.seed) + " " + std::to_string(c.size) + " '" + file + "'"), "ok");
        std::string limits =
            ",\"max_bytes\":" + std::to_string(c.maxBytes) + ",\"max_lines\":" + std::to_string(c.maxLines);
        std::string pages;
        ToolAnswer page = readPath(ws, file, limits);
        // The bound keeps the test finite should an offset ever fail to advance.
        for (int n = 0; n < 100000; n++) {
            ASSERT_EQ(page.result, TARN_RESULT_OK);
            ASSERT_TRUE(page.success) << page.text;
            // One bound serves all cases: the table's largest budget, 8192, plus 160 bytes to
            // spare. It is therefore loose for the case that asks for 256.
            EXPECT_LE(page.text.size(), 8192u + 160u);
            // A NUL separates the pages, because text pages can't contain one: the tool refuses
            // such files as binary. It is appended as a character; a "\0" literal would append
            // nothing.
            pages += page.text + '\0';
            long long offset = nextOffset(page.text);
            if (offset < 0)
                break;
            // The limits are sent again with each request, and they leave out start_line because a
            // byte offset excludes it.
            page = readPath(ws, file, limits + ",\"offset\":" + std::to_string(offset));
        }
        // The pages go to the peer in a file, since a command line can't carry the NUL separators.
        // The file lies beside the workspace, not in it.
        spit(ws.dir / "pages", pages);
        EXPECT_EQ(peer("pages '" + file + "' '" + (ws.dir / "pages").string() + "'"), "ok");
    }
}

// Text pages: exact texts for line ends, cursors and trailers.
TEST(FileRead, TextPages)
{
    Workspace ws;
    // 5 + 7 + 7 = 19 bytes. The lone CR in the second line is content and doesn't end a line,
    // while each CRLF is shown as a plain newline.
    spit(ws.dir / "ws" / "crlf.txt", "one\r\ntwo\rx\r\nthree\r\n");
    spit(ws.dir / "ws" / "five.txt", "a\nb\nc\nd\ne\n");
    // The euro sign fills bytes 2 to 4, so offsets 3 and 4 fall inside it and 5 is the next clean
    // start. The literal is split because the c after \xAC would be read as another hex digit.
    spit(ws.dir / "ws" / "euro.txt", "ab\xE2\x82\xAC" "cd\n");
    spit(ws.dir / "ws" / "empty.txt", "");
    // Without a final newline the last line runs straight into the newline that opens the trailer.
    spit(ws.dir / "ws" / "noeol.txt", "x\ny");
    struct Case {
        const char *json;
        std::string page;
    } cases[] = {
        {R"({"path":"crlf.txt"})",
         "file: crlf.txt (19 bytes)\n     1 | one\n     2 | two\rx\n     3 | three\n" + done(3)},
        {R"({"path":"five.txt","start_line":3,"max_lines":2})",
         "file: five.txt (10 bytes)\n     3 | c\n     4 | d\n" + more(8)},
        {R"({"path":"five.txt","start_line":0,"max_lines":0})",
         "file: five.txt (10 bytes)\n     1 | a\n" + more(2)},
        {R"({"path":"five.txt","start_line":9})", "file: five.txt (10 bytes)\n" + done(6)},
        {R"({"path":"five.txt","offset":3})",
         "file: five.txt (10 bytes)\n\n     2 | c\n     3 | d\n     4 | e\n" + done(4)},
        {R"({"path":"five.txt","offset":10})", "file: five.txt (10 bytes)\n" + done(1)},
        {R"({"path":"five.txt","offset":999})", "file: five.txt (10 bytes)\n" + done(1)},
        {R"({"path":"euro.txt","offset":4})",
         "read_cursor: requested_offset=4 effective_offset=2 (UTF-8 boundary)\nfile: euro.txt (8 bytes)\n"
         "\xE2\x82\xAC" "cd\n" + done(1)},
        {R"({"path":"euro.txt","offset":3})",
         "read_cursor: requested_offset=3 effective_offset=2 (UTF-8 boundary)\nfile: euro.txt (8 bytes)\n"
         "\xE2\x82\xAC" "cd\n" + done(1)},
        {R"({"path":"euro.txt","offset":5})", "file: euro.txt (8 bytes)\ncd\n" + done(1)},
        {R"({"path":"empty.txt"})", "file: empty.txt (0 bytes)\n" + done(1)},
        {R"({"path":"noeol.txt"})", "file: noeol.txt (3 bytes)\n     1 | x\n     2 | y" + done(2)},
    };
    for (const Case &c : cases) {
        ToolAnswer a = readJson(ws, c.json);
        // The result tells whether the call itself ran; success tells whether the tool could do
        // what was asked. Refusals further down have result OK and success false.
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.json;
        EXPECT_TRUE(a.success) << c.json;
        EXPECT_EQ(a.text, c.page) << c.json;
    }
}

// A small budget: max_bytes 1 reads as the header plus 256 bytes, a page
// stops mid-line, and continuing from the reported offset loses nothing.
TEST(FileRead, SmallBudgetStopsMidLineWithoutLoss)
{
    Workspace ws;
    std::string line(2000, 'x');
    // Letters at every seventh place make a lost or repeated stretch visible. The pattern runs a,
    // h, o and so on, and starts over only after 7 * 26 = 182 bytes; a line of x alone would hide
    // such an error.
    for (size_t i = 0; i < line.size(); i += 7)
        line[i] = 'a' + static_cast<char>(i % 26);
    spit(ws.dir / "ws" / "long.txt", line + "\n");
    ToolAnswer first = readPath(ws, "long.txt", ",\"max_bytes\":1");
    ASSERT_TRUE(first.success) << first.text;
    // The header has 28 bytes, so the smallest budget comes to 284, and the trailer must name that
    // figure instead of the requested 1.
    size_t header = std::string("file: long.txt (2001 bytes)\n").size();
    std::string budget = "max_bytes=" + std::to_string(header + 256) + "]";
    EXPECT_NE(first.text.find(budget), std::string::npos) << first.text;
    // Removes the 9 characters of "     1 | ". The later pages start by offset in the middle of
    // the line and carry no such prefix.
    std::string shown = pageBody(first.text).substr(9);
    long long offset = nextOffset(first.text);
    // The text is ASCII and the first page starts at 0, so the bytes shown equal the next offset.
    ASSERT_EQ(offset, static_cast<long long>(shown.size()));
    std::string rest;
    while (offset >= 0) {
        ToolAnswer next = readPath(ws, "long.txt", ",\"max_bytes\":256,\"offset\":" + std::to_string(offset));
        ASSERT_TRUE(next.success);
        rest += pageBody(next.text);
        offset = nextOffset(next.text);
    }
    // The final newline comes from the last page, so the sum is the whole file and not just the
    // line.
    EXPECT_EQ(shown + rest, line + "\n");
}

// Offsets inside characters of every width move back to the lead byte.
TEST(FileRead, OffsetsInsideCharactersMoveToTheLeadByte)
{
    Workspace ws;
    // Lead bytes stand at 1, 4 and 8 for the characters of two, three and four bytes, and the text
    // has 13 bytes. The literals are split where the next letter would extend a hex escape.
    const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d";
    spit(ws.dir / "ws" / "mixed.txt", text);
    // Runs up to and including the size, so reading exactly at the end is covered and gives an
    // empty body.
    for (size_t offset = 0; offset <= text.size(); offset++) {
        size_t lead = offset;
        // Continuation bytes have the top bits 10, which the mask 0xC0 isolates. From offset 11
        // this steps over 0x80, 0x98 and 0x9F to the lead byte at 8. The end offset isn't moved.
        while (lead > 0 && lead < text.size() && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            lead--;
        ToolAnswer a = readPath(ws, "mixed.txt", ",\"offset\":" + std::to_string(offset));
        ASSERT_TRUE(a.success) << a.text;
        bool moved = lead != offset;
        // Checks both directions: the notice opens the answer when the offset moved, and doesn't
        // when it already stood on a character.
        EXPECT_EQ(a.text.find("read_cursor: requested_offset=" + std::to_string(offset) +
                              " effective_offset=" + std::to_string(lead) + " (UTF-8 boundary)\n") == 0,
                  moved)
            << a.text;
        // No line number has to be removed, because even offset 0 makes this a cursor page with an
        // unnumbered first line.
        EXPECT_EQ(pageBody(a.text), text.substr(lead)) << offset;
    }
}

// Content the text mode refuses, with the failure text's quoted lines.
TEST(FileRead, BinaryAndInvalidText)
{
    Workspace ws;
    // The explicit length 5 is needed, as a plain literal would end at the NUL.
    spit(ws.dir / "ws" / "zero.bin", std::string("ab\0cd", 5));
    // 0xE9 announces a three-byte character in UTF-8, but a newline follows.
    spit(ws.dir / "ws" / "latin1.txt", "caf\xE9\n");
    // 0xC0 0xAF is a two-byte form of the slash, which UTF-8 forbids because one byte is enough.
    spit(ws.dir / "ws" / "overlong.txt", "x\xC0\xAF\n");
    ToolAnswer nul = readPath(ws, "zero.bin");
    EXPECT_EQ(nul.result, TARN_RESULT_OK);
    EXPECT_FALSE(nul.success);
    // Calling rfind with position 0 tests for a prefix, so the advice that follows these lines is
    // left open here.
    EXPECT_EQ(nul.text.rfind("read_failure: reason=binary_data\nfile contains NUL bytes; read expects UTF-8 text or "
                             "a supported image\npath: \"zero.bin\"\nresolved_path: \"" + ws.root + "/zero.bin\"\n", 0),
              0u)
        << nul.text;
    for (const char *name : {"latin1.txt", "overlong.txt"}) {
        ToolAnswer a = readPath(ws, name);
        EXPECT_FALSE(a.success);
        EXPECT_EQ(a.text.rfind("read_failure: reason=invalid_encoding\nfile contains invalid UTF-8 in the requested "
                               "page; choose the correct text encoding instead of repeating this read\n", 0),
                  0u)
            << a.text;
    }
}

// Images recognised by signature in files python3 writes; the bytes are
// attached unchanged. With start_line 2 a PNG is text and fails as such.
TEST(FileRead, ImagesAreAttachedBySignature)
{
    Workspace ws;
    // The peer writes the five pixel files into the workspace; the loop reads them back itself for
    // the expected sizes and bytes.
    ASSERT_EQ(peer("images '" + ws.root + "'"), "ok");
    struct Case {
        const char *name;
        const char *mime;
    } cases[] = {{"pixel.png", "image/png"},
                 {"pixel.gif", "image/gif"},
                 {"pixel.bmp", "image/bmp"},
                 {"pixel.webp", "image/webp"},
                 {"pixel.jpg", "image/jpeg"}};
    for (const Case &c : cases) {
        std::string bytes = slurp(ws.dir / "ws" / c.name);
        ToolAnswer a = readPath(ws, c.name);
        ASSERT_TRUE(a.success) << a.text;
        EXPECT_EQ(a.text, std::string("image: ") + c.name + "\nsize: " + std::to_string(bytes.size()) +
                              " bytes\nmime: " + c.mime + "\nattached for viewing");
        EXPECT_EQ(a.mime, c.mime);
        EXPECT_EQ(a.image, bytes);
    }
    ToolAnswer asText = readPath(ws, "pixel.png", ",\"start_line\":2");
    EXPECT_FALSE(asText.success);
    // Both reasons are accepted, since a PNG holds NUL bytes as well as bytes that are invalid as
    // UTF-8, and the test doesn't fix which is met first.
    EXPECT_TRUE(asText.text.rfind("read_failure: reason=binary_data", 0) == 0 ||
                asText.text.rfind("read_failure: reason=invalid_encoding", 0) == 0)
        << asText.text;
    EXPECT_TRUE(asText.image.empty());
    // An offset member asks for text even at 0.
    EXPECT_TRUE(readPath(ws, "pixel.gif", ",\"offset\":0").image.empty());
}

// An image above 64 MiB is refused without reading it (the file is sparse).
TEST(FileRead, ImageAboveTheLimitIsRefused)
{
    Workspace ws;
    fs::path big = ws.dir / "ws" / "big.png";
    spit(big, "\x89PNG\r\n\x1A\n");
    // 64 * 1024 * 1024 + 1, the first size over the limit. The signature stays at the front, so
    // the file is still taken for an image.
    fs::resize_file(big, 67108865);
    ToolAnswer a = readPath(ws, "big.png");
    EXPECT_EQ(a.result, TARN_RESULT_OK);
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.text, "image is larger than the 64 MiB read limit");
}

// A directory is a successful answer with its own header. The files are created with b before a,
// yet must be listed by name, and the dot file is left out.
TEST(FileRead, DirectoryIsListed)
{
    Workspace ws;
    spit(ws.dir / "ws" / "sub" / "b.txt", "b");
    spit(ws.dir / "ws" / "sub" / "a.txt", "a");
    spit(ws.dir / "ws" / "sub" / ".hidden", "h");
    ToolAnswer a = readPath(ws, "sub");
    ASSERT_TRUE(a.success) << a.text;
    EXPECT_EQ(a.text.rfind("dir: sub \xE2\x80\x94 this path is a directory, NOT a file:\n", 0), 0u) << a.text;
    EXPECT_LT(a.text.find("a.txt"), a.text.find("b.txt"));
    EXPECT_EQ(a.text.find(".hidden"), std::string::npos);
}

// Bad paths: validation texts, resolution reasons and open failures.
TEST(FileRead, BadPathsGiveTheirReasons)
{
    Workspace ws;
    // Shared by the control characters and by ? * < > | and the double quote, which are refused
    // although the host file system may allow them.
    const std::string invalid = "path contains a Windows-invalid character; remove newlines or tool/XML markup and "
                                "supply a literal file path";
    struct Case {
        std::string path;
        std::string reason;
        std::string message;
    } cases[] = {
        {"", "invalid_argument", "path must be a non-empty string"},
        {"a\tb.txt", "invalid_argument", invalid},
        {"a\x01" "b", "invalid_argument", invalid},
        {"what?.txt", "invalid_argument", invalid},
        {"a*b", "invalid_argument", invalid},
        {"<x>", "invalid_argument", invalid},
        {"a|b", "invalid_argument", invalid},
        {"say\"hi\"", "invalid_argument", invalid},
        {"@nomount/x.txt", "invalid_argument",
         "unknown file mount alias; use a mounted @alias/ path with forward slashes"},
        {"../outside/x.txt", "permission_denied", "path escapes the configured workspace"},
        {"missing.txt", "not_found", "file not found"},
        {"@results/process/0123456789abcdef0123456789abcdef/stdout.log", "unknown", "cannot open or inspect file"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = readPath(ws, c.path);
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.path;
        EXPECT_FALSE(a.success) << c.path;
        // The reason and the message form the first two lines; details of the path come after
        // them.
        EXPECT_EQ(a.text.rfind("read_failure: reason=" + c.reason + "\n" + c.message + "\n", 0), 0u) << a.text;
        EXPECT_NE(a.text.find("Do not repeat this unchanged read."), std::string::npos);
    }
    // Sent as a JSON escape, so the NUL arises only when the arguments are parsed. It has a
    // message of its own, apart from the other control characters.
    ToolAnswer nul = readJson(ws, R"({"path":"a\u0000b"})");
    EXPECT_EQ(nul.text.rfind("read_failure: reason=invalid_argument\npath must not contain an embedded NUL\n", 0), 0u);
    ToolAnswer missing = readPath(ws, "missing.txt");
    // System code 2 is ENOENT. The resolved path shows where the tool looked, not just what was
    // asked.
    EXPECT_NE(missing.text.find("resolved_path: \"" + ws.root + "/missing.txt\"\nfilesystem_error: kind=not_found "
                                "system_code=2\n"),
              std::string::npos)
        << missing.text;
    // A FIFO is not opened (it would block) and is no text file.
    ASSERT_EQ(mkfifo((ws.dir / "ws" / "pipe").c_str(), 0600), 0);
    ToolAnswer fifo = readPath(ws, "pipe");
    EXPECT_FALSE(fifo.success);
    EXPECT_EQ(fifo.text.rfind("read_failure: reason=invalid_argument\ncannot open or inspect file\n", 0), 0u)
        << fifo.text;
}

// Wrong types, fractions and negative numbers are refused with the usage text. Values that are
// merely too small are not: other tests here send max_lines 0 and max_bytes 1 and get a page.
TEST(FileRead, BadArgumentsAndMemoryHints)
{
    Workspace ws;
    spit(ws.dir / "ws" / "f.txt", "x\n");
    const std::string usage =
        "read needs path, start_line/max_lines, max_bytes (256-8192), or an exclusive byte offset";
    for (const char *extra : {",\"start_line\":-1", ",\"max_lines\":\"9\"", ",\"max_bytes\":1.5", ",\"offset\":true"}) {
        ToolAnswer a = readPath(ws, "f.txt", extra);
        EXPECT_FALSE(a.success);
        EXPECT_EQ(a.text, usage) << extra;
    }
    // An array and a string are valid JSON but not objects, and they get the same text as input
    // that doesn't parse.
    for (const char *json : {"[1]", "not json", "\"f.txt\""})
        EXPECT_EQ(readJson(ws, json).text, "invalid arguments: expected a JSON object");

    fs::create_directories(ws.dir / "memory");
    tarn_error e;
    // The alias has to be mounted before the read; otherwise the answer would be about an unknown
    // alias. The directory is empty, so topic.md is missing and the hint appears.
    ASSERT_TRUE(tarnAgentMountDirectory(ws.agent, "memory-project", (ws.dir / "memory").c_str(), &e)) << e.sMessage;
    ToolAnswer a = readPath(ws, "@memory-project/topic.md");
    EXPECT_FALSE(a.success);
    EXPECT_NE(a.text.find("Memory recovery: read({\"path\":\"@memory-project/MEMORY.md\"}), then read the topic with "
                          "that same prefix. Do not guess physical memory directories.\n"),
              std::string::npos)
        << a.text;
}

// Quoted lines escape control bytes and cut long values at a character.
TEST(FileRead, QuotedLines)
{
    // The limit is 512 bytes. 511 letters and a three-byte euro sign make 514, and a cut at 512
    // would split the sign, so it goes entirely and "..." follows. Exactly 512 bytes stay uncut.
    struct Case {
        std::string value;
        std::string line;
    } cases[] = {
        {"a\tb\nc\rd", "p: \"a\\tb\\nc\\rd\"\n"},
        {"q\"s\\", "p: \"q\\\"s\\\\\"\n"},
        {"\x01\x7F", "p: \"\\x01\\x7F\"\n"},
        {std::string(511, 'a') + "\xE2\x82\xAC", "p: \"" + std::string(511, 'a') + "...\"\n"},
        {std::string(512, 'b'), "p: \"" + std::string(512, 'b') + "\"\n"},
    };
    for (const Case &c : cases) {
        tarn::tarn_text text{};
        // The value is passed as a C string, so no case may contain a NUL.
        ASSERT_TRUE(tarn::quotedLineWrite(&text, "p", c.value.c_str()));
        EXPECT_EQ(std::string(text.data, text.size), c.line);
        tarn::textUnit(&text);
    }
}

// A newline in a path is normally refused. Here the part before the markup names an existing file,
// so the read goes on with it and reports both the requested and the effective path.
TEST(FileRead, RepairedPathIsReported)
{
    Workspace ws;
    spit(ws.dir / "ws" / "notes.md", "hello\n");
    ToolAnswer a = readPath(ws, "notes.md\n</parameter>");
    ASSERT_TRUE(a.success) << a.text;
    EXPECT_EQ(a.text.rfind("read_recovery: using the verified corrected path\n"
                           "requested_path: \"notes.md\\n</parameter>\"\n"
                           "effective_path: \"notes.md\"\nfile: notes.md (6 bytes)\n",
                           0),
              0u)
        << a.text;

    // The lookup behind the repair just answers false for paths that are empty, invalid, under the
    // results alias or outside the workspace.
    struct Case {
        const char *path;
        bool exists;
    } cases[] = {{"notes.md", true}, {"sub", true}, {"missing", false}, {"", false}, {"no?.md", false},
                 {"@results/x", false}, {"../outside", false}};
    for (const Case &c : cases)
        EXPECT_EQ(tarnReadPathCandidateExists(ws.agent, c.path), c.exists) << c.path;
}

// Cancellation of the agent or of the call, and an expired deadline, stop
// the read in the seek and in the page alike.
TEST(FileRead, CancellationStopsTheRead)
{
    Workspace ws;
    spit(ws.dir / "ws" / "f.txt", "x\ny\n");
    xcancel *token = tuzCancelCreate();
    // Requested before any call, so each read meets a token that is already cancelled.
    ASSERT_TRUE(tuzCancelRequest(token));
    for (const char *extra : {"", ",\"start_line\":2", ",\"offset\":1"}) {
        ToolAnswer byCall = callTool(ws, tarnToolRead, "{\"path\":\"f.txt\"" + std::string(extra) + "}", token);
        EXPECT_EQ(byCall.result, TARN_RESULT_CANCELLED) << extra;
        // Has no token, so only the expired deadline can stop this read.
        ToolAnswer late = callTool(ws, tarnToolRead, "{\"path\":\"f.txt\"" + std::string(extra) + "}", nullptr, 1);
        EXPECT_EQ(late.result, TARN_RESULT_CANCELLED) << extra;
        EXPECT_EQ(late.message, "file read was cancelled");
    }
    tuzCancelDestroy(token);
    // Comes last, so the reads above can be stopped only by their own token or deadline.
    ASSERT_TRUE(tarnAgentCancel(ws.agent));
    ToolAnswer a = readPath(ws, "f.txt");
    EXPECT_EQ(a.result, TARN_RESULT_CANCELLED);
    EXPECT_EQ(a.code, TARN_ERROR_CANCELLED);
    EXPECT_EQ(a.message, "file read was cancelled");
}

// Every allocation of a read failing in turn: the page comes out whole
// (a failed lookup may only skip the path repair), or the call fails;
// nothing leaks either way.
TEST(FileRead, AllocationFailuresLeakNothing)
{
    Workspace ws;
    spit(ws.dir / "ws" / "f.txt", "one\ntwo\n");
    // The reference page is read before any failure is armed.
    const std::string page = readPath(ws, "f.txt").text;
    // Each round lets one more allocation through. There is no upper bound: the loop ends at the
    // first n that the read doesn't reach.
    for (uint64_t n = 0;; n++) {
        size_t live = liveBlocks();
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        ToolAnswer a = readPath(ws, "f.txt");
        // Has to be asked before the failure is cleared, and both resets come before the live
        // blocks are compared.
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        tuzClearError();
        EXPECT_EQ(liveBlocks(), live) << n;
        if (!triggered)
            break;
        if (a.success) {
            EXPECT_EQ(a.text, page) << n;
        } else if (a.result == TARN_RESULT_ERROR) {
            EXPECT_EQ(a.code, TARN_ERROR_OUT_OF_MEMORY) << n;
        }
    }
}
