// The write tool: modes, parent creation, the line-ending policy against
// python3's conversion, refusals that leave the disk alone, and create mode
// racing a creator.
// ctest-label: concurrency
#include "tarn/files/files_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>

using namespace tarntest;

namespace {

// Sends writes through callTool and checks both the answer text and what is then on disk.
// writeFile builds the JSON for ordinary cases, while refusals use raw JSON so that members can be
// missing or mistyped. The line-ending tests set the agent's policy before writing and compare the
// stored bytes with the python3 peer or with literals. The race test runs the tool against a
// second thread and reads the shared flag only after joining it.
ToolAnswer writeFile(Workspace &ws, const std::string &path, const std::string &content, const char *mode = nullptr)
{
    std::string json = "{\"path\":" + quote(path) + ",\"content\":" + quote(content);
    // A null mode leaves the member out, while an empty string is sent as such; Modes expects
    // overwrite for both.
    if (mode)
        json += std::string(",\"mode\":\"") + mode + "\"";
    return callTool(ws, tarnToolWrite, json + "}");
}

// Removes all CR and LF at the end, not just one line end, so texts compared this way may still
// differ there.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

}  // namespace

TEST(FileWrite, Modes)
{
    Workspace ws;
    fs::path f = ws.dir / "ws" / "f.txt";
    ToolAnswer a = writeFile(ws, "f.txt", "one\n");
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.text, "wrote 4 bytes to f.txt (mode=overwrite)");
    EXPECT_EQ(writeFile(ws, "f.txt", "two\n", "append").text, "wrote 4 bytes to f.txt (mode=append)");
    EXPECT_EQ(slurp(f), "one\ntwo\n");
    EXPECT_EQ(writeFile(ws, "f.txt", "new\n", "").text, "wrote 4 bytes to f.txt (mode=overwrite)");
    EXPECT_EQ(slurp(f), "new\n");

    ToolAnswer conflict = writeFile(ws, "f.txt", "x", "create");
    EXPECT_EQ(conflict.result, TARN_RESULT_OK);
    EXPECT_FALSE(conflict.success);
    EXPECT_EQ(conflict.text, "create conflict: target already exists");
    EXPECT_EQ(slurp(f), "new\n");

    // The note on parent directories appears only when some were made: deep/er is new here, exists
    // for h.txt, and deep/new is new again.
    EXPECT_EQ(writeFile(ws, "deep/er/g.txt", "g", "create").text,
              "wrote 1 bytes to deep/er/g.txt (mode=create) (created parent directories)");
    EXPECT_EQ(writeFile(ws, "deep/er/h.txt", "h").text, "wrote 1 bytes to deep/er/h.txt (mode=overwrite)");
    EXPECT_EQ(writeFile(ws, "deep/new/i.txt", "i").text,
              "wrote 1 bytes to deep/new/i.txt (mode=overwrite) (created parent directories)");

    // Appending nothing still creates the file.
    ToolAnswer empty = writeFile(ws, "empty.txt", "", "append");
    EXPECT_EQ(empty.text, "wrote 0 bytes to empty.txt (mode=append)");
    EXPECT_TRUE(fs::exists(ws.dir / "ws" / "empty.txt"));
    EXPECT_EQ(fs::file_size(ws.dir / "ws" / "empty.txt"), 0u);

    // Replacing keeps the mode of the replaced file; no temporary is left.
    fs::permissions(f, fs::perms(0751));
    EXPECT_TRUE(writeFile(ws, "f.txt", "again\n").success);
    // 0751 is an unusual mode, so a replacement file with default permissions would show up here.
    EXPECT_EQ(octalMode(f), "751");
    // Looks through the whole directory after all the writes above, failed create included, for
    // names containing .tarn-.
    for (const auto &entry : fs::directory_iterator(ws.dir / "ws"))
        EXPECT_EQ(entry.path().filename().string().find(".tarn-"), std::string::npos) << entry.path();
}

// Refusals answer with their text and leave the disk as it was.
TEST(FileWrite, RefusalsWriteNothing)
{
    Workspace ws;
    spit(ws.dir / "ws" / "keep.txt", "keep\n");
    fs::create_directories(ws.dir / "ws" / "adir");
    // The cases share one workspace, so the checks after the loop cover them together. Two depend
    // on the setup: adir is a directory where a file is wanted, and keep.txt is a file where a
    // parent directory is wanted.
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"({"path":"","content":"x"})", "path and content are required"},
        {R"({"path":"a.txt"})", "path and content are required"},
        {R"({"content":"x"})", "path and content are required"},
        {R"({"path":"a.txt","content":7})", "path and content are required"},
        {R"({"path":"a.txt","content":"x","mode":"truncate"})", "mode must be overwrite, append, or create"},
        {R"({"path":"@results/run-00000000000000000001/00000000000000000001-x.txt","content":"x"})",
         "result paths are read-only"},
        {R"({"path":"@results","content":"x"})", "result paths are read-only"},
        {R"({"path":"../outside/a.txt","content":"x"})", "path escapes the configured workspace"},
        {R"({"path":"@nomount/a.txt","content":"x"})", "unknown file mount alias"},
        {R"({"path":"keep.txt","content":"x","mode":"create"})", "create conflict: target already exists"},
        {R"({"path":"adir","content":"x"})", "failed to write file"},
        {R"({"path":"keep.txt/below.txt","content":"x"})", "failed to create parent directories"},
        {R"(["a.txt"])", "invalid arguments: expected a JSON object"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolWrite, c.json);
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.json;
        EXPECT_FALSE(a.success) << c.json;
        EXPECT_EQ(a.text, c.text) << c.json;
    }
    EXPECT_EQ(slurp(ws.dir / "ws" / "keep.txt"), "keep\n");
    EXPECT_FALSE(fs::exists(ws.dir / "ws" / "a.txt"));
    EXPECT_TRUE(fs::is_empty(ws.dir / "outside"));
    EXPECT_TRUE(fs::is_empty(ws.dir / "ws" / "adir"));
}

// Storage under each policy equals python3's conversion of the same text;
// AUTO follows the existing file's dominant ending, with ties going to LF.
TEST(FileWrite, LineEndingPolicyMatchesPython)
{
    Workspace ws;
    // Mixes CRLF, LF, an empty line, a CR inside a line and a CR directly before a CRLF. Only the
    // last CR before a newline belongs to the line end; the others are content and must survive.
    const std::string content = "a\r\nb\nc\rd\r\r\ne\n\nf\r\n";
    spit(ws.dir / "content", content);
    // Two CRLF against one LF, so CRLF wins; the next file has one of each.
    spit(ws.dir / "crlf-dominant", "x\r\ny\r\nz\n");
    spit(ws.dir / "tied", "x\r\ny\n");
    // For auto the peer is given the path of the original beside the workspace, not the copy that
    // the tool overwrites.
    auto expected = [&](const std::string &mode) {
        return peer("eol " + mode + " '" + (ws.dir / "content").string() + "'");
    };
    struct Case {
        tarn_eol_policy policy;
        const char *existing; // NULL: a new file
        std::string stored;
    } cases[] = {
        {TARN_EOL_FORCE_LF, nullptr, expected("lf")},
        {TARN_EOL_FORCE_CRLF, nullptr, expected("crlf")},
        {TARN_EOL_AUTO, nullptr, expected("lf")},
        {TARN_EOL_AUTO, "crlf-dominant", expected("auto:" + (ws.dir / "crlf-dominant").string())},
        {TARN_EOL_AUTO, "tied", expected("auto:" + (ws.dir / "tied").string())},
        {TARN_EOL_PRESERVE, "crlf-dominant", content},
    };
    // The shell peer's output loses its trailing line ends: compare without.
    int n = 0;
    for (const Case &c : cases) {
        // The number is the index in the table, which the two literal checks at the end rely on:
        // out3 is the CRLF-dominant case and out4 the tied one.
        std::string name = "out" + std::to_string(n++) + ".txt";
        if (c.existing)
            fs::copy_file(ws.dir / c.existing, ws.dir / "ws" / name);
        setPolicy(ws, c.policy);
        ToolAnswer a = writeFile(ws, name, content);
        ASSERT_TRUE(a.success) << a.text;
        std::string stored = slurp(ws.dir / "ws" / name);
        EXPECT_EQ(trimmed(stored), trimmed(c.stored)) << name;
        // The reported count is that of the stored bytes after conversion. The content has 17
        // bytes, but out3 reports 20, for three LF turned into CRLF, and out4 reports 14.
        EXPECT_EQ(a.text, "wrote " + std::to_string(stored.size()) + " bytes to " + name + " (mode=overwrite)");
    }
    // Written out in full, since these two also check the final line end that the trimmed
    // comparison drops.
    EXPECT_EQ(slurp(ws.dir / "ws" / "out3.txt"), "a\r\nb\r\nc\rd\r\r\ne\r\n\r\nf\r\n");
    EXPECT_EQ(slurp(ws.dir / "ws" / "out4.txt"), "a\nb\nc\rd\r\ne\n\nf\n");
}

// Under AUTO the existing file decides the ending; above 64 MiB it is not
// read whole but refused, and nothing is written.
TEST(FileWrite, AutoRefusesFilesAboveTheLimit)
{
    Workspace ws;
    fs::path big = ws.dir / "ws" / "big.txt";
    spit(big, "x\r\n");
    // One byte more than 64 * 1024 * 1024.
    fs::resize_file(big, 67108865);
    // Append is refused as well, because it too must know the file's ending before converting the
    // new text.
    for (const char *mode : {"overwrite", "append"}) {
        ToolAnswer a = writeFile(ws, "big.txt", "y\n", mode);
        EXPECT_EQ(a.result, TARN_RESULT_OK);
        EXPECT_FALSE(a.success);
        EXPECT_EQ(a.text, "file is larger than the 64 MiB limit for line-ending detection; nothing was written");
        EXPECT_EQ(fs::file_size(big), 67108865u);
    }
    // A forced ending needs no look at the existing file, so the same append now works and adds
    // the 2 bytes of "y\n".
    setPolicy(ws, TARN_EOL_FORCE_LF);
    EXPECT_TRUE(writeFile(ws, "big.txt", "y\n", "append").success);
    EXPECT_EQ(fs::file_size(big), 67108867u);
}

// Create mode racing a creator that uses O_EXCL: exactly one of the two
// wins each round, and the file holds the winner's bytes.
TEST(FileWrite, CreateNeverReplacesARacingCreator)
{
    Workspace ws;
    int toolWins = 0, racerWins = 0;
    for (int round = 0; round < 200; round++) {
        std::string name = "race" + std::to_string(round) + ".txt";
        fs::path target = ws.dir / "ws" / name;
        // Counts both threads and releases them together, so the two creations overlap as closely
        // as possible.
        std::latch latch(2);
        // A plain bool is enough: the racer writes it and this thread reads it only after the
        // join.
        bool racerCreated = false;
        std::thread racer([&] {
            latch.arrive_and_wait();
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                // Set only when the racer created the file and wrote all 5 bytes.
                racerCreated = ::write(fd, "racer", 5) == 5;
                ::close(fd);
            }
        });
        latch.arrive_and_wait();
        ToolAnswer a = writeFile(ws, name, "tool", "create");
        racer.join();
        // The two flags must differ, which rules out both a double win and a round with no winner.
        ASSERT_NE(a.success, racerCreated) << round << ": " << a.text;
        if (a.success) {
            toolWins++;
            EXPECT_EQ(slurp(target), "tool");
        } else {
            racerWins++;
            EXPECT_EQ(a.text, "create conflict: target already exists");
            // The join has also finished the racer's write, so its bytes must be there in full.
            EXPECT_EQ(slurp(target), "racer");
        }
    }
    EXPECT_EQ(toolWins + racerWins, 200);
}

// Writes land where resolution says: a mounted alias in its directory, a
// link inside the workspace on its target (the link itself stays).
TEST(FileWrite, MountsAndLinksResolveToTheirTargets)
{
    Workspace ws;
    // Lies beside the workspace directory, so the write reaches it through the alias, and the
    // answer names the alias path.
    fs::create_directories(ws.dir / "notes");
    tarn_error e;
    ASSERT_TRUE(tarnAgentMountDirectory(ws.agent, "notes", (ws.dir / "notes").c_str(), &e)) << e.sMessage;
    EXPECT_EQ(writeFile(ws, "@notes/a.md", "note\n").text, "wrote 5 bytes to @notes/a.md (mode=overwrite)");
    EXPECT_EQ(slurp(ws.dir / "notes" / "a.md"), "note\n");

    spit(ws.dir / "ws" / "real.txt", "old\n");
    fs::create_symlink("real.txt", ws.dir / "ws" / "link.txt");
    EXPECT_TRUE(writeFile(ws, "link.txt", "new\n").success);
    // Replacing the file under the link's own name would turn the link into a regular file and
    // leave real.txt old.
    EXPECT_TRUE(fs::is_symlink(ws.dir / "ws" / "link.txt"));
    EXPECT_EQ(slurp(ws.dir / "ws" / "real.txt"), "new\n");
    // The edit tool must follow the link in the same way.
    ToolAnswer edited = callTool(ws, tarnToolEdit, R"({"path":"link.txt","edits":[{"old_text":"new","new_text":"newer"}]})");
    EXPECT_TRUE(edited.success) << edited.text;
    EXPECT_TRUE(fs::is_symlink(ws.dir / "ws" / "link.txt"));
    EXPECT_EQ(slurp(ws.dir / "ws" / "real.txt"), "newer\n");

    // A link leading out of the workspace is refused and nothing changes.
    spit(ws.dir / "outside" / "secret.txt", "secret\n");
    // Here the link's own path is inside the workspace and only its target is outside, so the
    // refusal depends on resolving the link.
    fs::create_symlink(ws.dir / "outside" / "secret.txt", ws.dir / "ws" / "escape.txt");
    EXPECT_EQ(writeFile(ws, "escape.txt", "x").text, "path escapes the configured workspace");
    EXPECT_EQ(slurp(ws.dir / "outside" / "secret.txt"), "secret\n");
}
