// Tool results and artifacts: the output record, the v2 writer's limits
// and finishing, publication (names, ids, hashes checked with sha256sum,
// modes checked with stat), collisions, bounded reads, the registry limit,
// results paths, and the process-output text repair.
#include "tarn/paths/paths_fixture.h"

#include <tuz/file.h>

#include <sys/stat.h>

#include <vector>

using tarntest::Options;
using tarntest::Owned;
using tarntest::Workspace;
namespace fs = std::filesystem;

namespace {

// Sets up a result writer as a tool call would have it. The writer's storage belongs to this
// struct and not to the call, so a test can go on using h after finishing and see that late calls
// are refused.
struct Writer {
    tarn_tool_output output;
    tarn_tool_context context{};
    tarn::ToolEntry entry{};
    pova_tool_call call{};
    tarn_tool_result_writer w;
    tarn_tool_result_writer *h; // what a callback would hold
    Writer(tarn_agent *agent, size_t limit, const char *tool = "fetch")
    {
        tarnToolOutputInit(&output);
        context.pAgent = agent;
        context.sToolName = tool;
        h = tarn::resultWriterBegin(&w, agent, &context, &entry, &call, &output, limit);
    }
    ~Writer()
    {
        tarn::resultWriterClear(&w);
        tarnToolOutputUnit(&output);
    }
    // Folds the outcome into one string so tests can compare it in a single check: "ok: " or
    // "failed: " plus the text when the writer finishes, "!code: message" when finishing itself is
    // refused. A tool that reports failure therefore still finishes properly.
    std::string finish()
    {
        tarn_error e;
        if (tarn::resultWriterFinish(&w, &e))
            return std::string(output.bSuccess ? "ok: " : "failed: ") + output.sContent;
        return "!" + std::string(tarnErrorCodeName(e.eCode)) + ": " + e.sMessage;
    }
};

struct Published {
    uint64_t id = 0;
    std::string path;
    std::string error;
};

// Publishes bytes and returns either the path or the error text, so an empty error means success.
// The length is passed separately, and the returned path is copied before the library's string is
// freed.
Published publish(Workspace &w, const char *source, const std::string &bytes, const char *media = nullptr)
{
    Published p;
    char *path = nullptr;
    tarn_error e;
    if (tarn::tarnArtifactPublish(w.agent, source, bytes.data(), bytes.size(), media, &p.id, &path, &e))
        p.path = path;
    else
        p.error = std::string(tarnErrorCodeName(e.eCode)) + ": " + e.sMessage;
    tuzFree(path);
    return p;
}

// Uses EXPECT because a googletest ASSERT can't return from a function that has a result; the id
// is printed to tell which lookup failed.
tarn_artifact_info infoOf(tarn_runtime *rt, uint64_t id)
{
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    EXPECT_TRUE(tarnRuntimeArtifactGetInfo(rt, id, &info)) << id;
    return info;
}

std::vector<std::string> temporaries(const fs::path &dir)
{
    std::vector<std::string> found;
    // rfind with position 0 can match only at the start, so this is a prefix test on the file
    // name, made at every depth below dir.
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().string().rfind(".tarn-", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

// The directory that a fresh runtime's artifacts land in: "run-" and a number padded to 20 digits,
// enough for the largest 64-bit value.
const char *const kRun0 = "run-00000000000000000000";

}  // namespace

TEST(TarnOutput, Setters)
{
    tarn_tool_output o;
    tarnToolOutputInit(&o);
    EXPECT_TRUE(tarnToolOutputSet(&o, true, "first"));
    // Null text replaces "first" with an empty string, not with a null pointer.
    EXPECT_TRUE(tarnToolOutputSet(&o, true, nullptr));
    EXPECT_STREQ(o.sContent, "");
    // The return value tells whether the failure was recorded, and bSuccess tells how the tool
    // fared. A recorded failure thus returns OK; only the null output at the end returns ERROR.
    EXPECT_EQ(tarnToolOutputFail(&o, "broken"), TARN_RESULT_OK);
    EXPECT_FALSE(o.bSuccess);
    EXPECT_STREQ(o.sContent, "broken");
    const char png[] = "\x89PNG";
    EXPECT_FALSE(tarnToolOutputSetImage(&o, nullptr, 4, "image/png"));
    EXPECT_FALSE(tarnToolOutputSetImage(&o, png, 0, "image/png"));
    EXPECT_FALSE(tarnToolOutputSetImage(&o, png, 4, ""));
    // The type is 6 + 40 = 46 characters long and is cut to 31 here, whereas the result writer
    // refuses a type that is too long.
    std::string longType = "image/" + std::string(40, 'x');
    EXPECT_TRUE(tarnToolOutputSetImage(&o, png, 4, longType.c_str()));
    EXPECT_EQ(strlen(o.sImageMime), 31u);
    // Setting an image again replaces both its bytes and its type, so the size goes from 4 to 2.
    EXPECT_TRUE(tarnToolOutputSetImage(&o, png, 2, "image/png"));
    EXPECT_EQ(o.iImageSize, 2u);
    EXPECT_STREQ(o.sImageMime, "image/png");
    tarnToolOutputUnit(&o);
    EXPECT_EQ(o.sContent, nullptr);
    EXPECT_EQ(o.pImageBytes, nullptr);
    EXPECT_EQ(tarnToolOutputFail(nullptr, "x"), TARN_RESULT_ERROR);
}

TEST(TarnWriter, ByteLimitKeepsTheFirstError)
{
    Workspace w;
    // Exactly 10 bytes fit and an empty write at the limit still passes. The eleventh byte fails
    // the writer for good: after it even an empty write is refused, and finishing reports the
    // limit although success and text were set.
    Writer a(w.agent, 10);
    EXPECT_TRUE(tarnToolResultWriterSetSuccess(a.h, true));
    EXPECT_TRUE(tarnToolResultWriterWrite(a.h, "0123456789", 10));
    EXPECT_TRUE(tarnToolResultWriterWrite(a.h, "", 0));
    EXPECT_FALSE(tarnToolResultWriterWrite(a.h, "x", 1));
    EXPECT_FALSE(tarnToolResultWriterWriteText(a.h, ""));
    EXPECT_FALSE(tarnToolResultWriterSetImage(a.h, "x", 1, "image/png"));
    EXPECT_EQ(a.finish(), "!limit: tool result writer byte limit was exceeded");

    // Image and text share the limit.
    Writer b(w.agent, 8);
    // The 8 image bytes use up the whole limit, so a single byte of text is too much.
    EXPECT_TRUE(tarnToolResultWriterSetImage(b.h, "12345678", 8, "image/png"));
    EXPECT_FALSE(tarnToolResultWriterWrite(b.h, "x", 1));
    Writer c(w.agent, 8);
    // The other order: 3 bytes of text and 6 of image make 9, one over the limit.
    EXPECT_TRUE(tarnToolResultWriterWriteText(c.h, "abc"));
    EXPECT_FALSE(tarnToolResultWriterSetImage(c.h, "123456", 6, "image/png"));
    EXPECT_STREQ(c.w.failure.message, "tool result writer byte limit was exceeded");
    Writer d(w.agent, 8);
    EXPECT_FALSE(tarnToolResultWriterSetImage(d.h, "123456789", 9, "image/png"));
    // A second image replaces the first.
    Writer e(w.agent, 8);
    // Replacing an image gives back its share of the limit. Added up, 4 + 8 = 12 would exceed 8,
    // but only the second image counts.
    EXPECT_TRUE(tarnToolResultWriterSetImage(e.h, "1234", 4, "image/png"));
    EXPECT_TRUE(tarnToolResultWriterSetImage(e.h, "12345678", 8, "image/gif"));
    EXPECT_STREQ(e.output.sImageMime, "image/gif");
    EXPECT_EQ(e.output.iImageSize, 8u);
}

TEST(TarnWriter, MisuseAndFinishing)
{
    Workspace w;
    // The actions are plain function pointers, so the lambdas can't capture and must reach the
    // writer through their parameter.
    struct Case {
        const char *name;
        void (*use)(tarn_tool_result_writer *);
        std::string finished;
    } cases[] = {
        {"complete", [](tarn_tool_result_writer *x) {
             // Success only has to be set, not true: a false value with text is a complete result.
             tarnToolResultWriterSetSuccess(x, false);
             tarnToolResultWriterWriteText(x, "h\xC3\xA9llo");
         }, "failed: h\xC3\xA9llo"},
        {"no success", [](tarn_tool_result_writer *x) { tarnToolResultWriterWriteText(x, "t"); },
         "!tool: tool result writer did not set success"},
        {"no text", [](tarn_tool_result_writer *x) { tarnToolResultWriterSetSuccess(x, true); },
         "!tool: tool result writer produced no text"},
        {"invalid UTF-8", [](tarn_tool_result_writer *x) {
             tarnToolResultWriterSetSuccess(x, true);
             // \xC3 opens a two-byte UTF-8 sequence whose second byte doesn't follow.
             tarnToolResultWriterWriteText(x, "\xC3");
         }, "!tool: tool result is not valid UTF-8 text"},
        {"success twice", [](tarn_tool_result_writer *x) {
             tarnToolResultWriterSetSuccess(x, true);
             tarnToolResultWriterSetSuccess(x, true);
             tarnToolResultWriterWriteText(x, "t");
         }, "!invalid_argument: tool result success was set more than once"},
        {"NUL", [](tarn_tool_result_writer *x) {
             tarnToolResultWriterSetSuccess(x, true);
             // The length is given because the text holds a NUL; WriteText takes no length and
             // couldn't pass the bytes after it.
             tarnToolResultWriterWrite(x, "a\0b", 3);
         }, "!invalid_argument: tool result text must not contain embedded NUL bytes"},
        {"null text", [](tarn_tool_result_writer *x) { tarnToolResultWriterWrite(x, nullptr, 2); },
         "!invalid_argument: tool result text must not contain embedded NUL bytes"},
        {"bad image", [](tarn_tool_result_writer *x) {
             // 32 characters is one more than the 31 that the output record's type can hold.
             tarnToolResultWriterSetImage(x, "i", 1, std::string(32, 'm').c_str());
         }, "!invalid_argument: invalid tool result image"},
    };
    for (const Case &c : cases) {
        Writer x(w.agent, 64);
        c.use(x.h);
        // Finishing also ends the writer's life, whether it succeeds or not, so the checks below
        // hold for the complete case and the failed ones alike.
        EXPECT_EQ(x.finish(), c.finished) << c.name;
        // Cleared: every later use is refused and records nothing.
        EXPECT_FALSE(tarnToolResultWriterSetSuccess(x.h, true));
        EXPECT_FALSE(tarnToolResultWriterWriteText(x.h, "late"));
        EXPECT_FALSE(tarnToolResultWriterSetImage(x.h, "i", 1, "image/png"));
        tarn_artifact_info info;
        tarnArtifactInfoInit(&info);
        tarn_error e;
        EXPECT_FALSE(tarnToolResultWriterSaveArtifact(x.h, &x.context, "t", 1, nullptr, &info, &e));
        EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
        EXPECT_STREQ(e.sMessage, "tool result writer is no longer valid: its callback has returned");
        // The failure flag is clear even after the cases that failed: finishing resets it, and the
        // late calls above don't set it again.
        EXPECT_FALSE(x.w.failure.failed);
        // A second finish reports a context error and doesn't repeat the first result or its
        // error.
        EXPECT_EQ(x.finish(), "!context: tool result writer is unavailable");
    }
    EXPECT_FALSE(tarnToolResultWriterSetSuccess(nullptr, true));
}

TEST(TarnArtifact, PublishNamesHashesAndModes)
{
    Workspace w(Options{.store = true});
    Published a = publish(w, "web/fetch.v2", "alpha\n");
    Published b = publish(w, "web/fetch.v2", "# beta\n", "text/markdown; charset=utf-8");
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    fs::path run = fs::path(w.storePath) / kRun0;
    // A file name is the id padded to 20 digits, a dash, the source with '/' and '.' turned into
    // '_', and an extension from the media type. With no type given the artifact is plain text and
    // gets .txt; markdown gets .md, even with a charset after it.
    EXPECT_EQ(a.path, (run / "00000000000000000001-web_fetch_v2.txt").string());
    EXPECT_EQ(b.path, (run / "00000000000000000002-web_fetch_v2.md").string());
    EXPECT_EQ(tarntest::octalMode(run), "700");
    for (const Published *p : {&a, &b}) {
        tarn_artifact_info info = infoOf(w.runtime, p->id);
        // sha256sum prints 64 hex digits and then the file name; cut keeps the digits. The hash is
        // thus checked against the file on disk by a separate program.
        EXPECT_EQ(tarntest::shell("sha256sum '" + p->path + "' | cut -c1-64"), info.sSha256);
        EXPECT_EQ(tarntest::octalMode(p->path), "600");
        EXPECT_EQ(info.sPath, p->path);
        EXPECT_STREQ(info.sSource, "web/fetch.v2");
        EXPECT_EQ(info.uSizeBytes, fs::file_size(p->path));
        EXPECT_EQ(info.uAgentId, w.agent->id);
        EXPECT_EQ(info.uSize, sizeof info);
    }
    EXPECT_STREQ(infoOf(w.runtime, 1).sMediaType, "text/plain; charset=utf-8");
    EXPECT_TRUE(temporaries(w.storePath).empty());
    EXPECT_EQ(tarnRuntimeArtifactCount(w.runtime), 2u);
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    // Positions count from 0 and ids from 1, so position 1 holds id 2 and position 2 is past the
    // end.
    EXPECT_TRUE(tarnRuntimeArtifactAt(w.runtime, 1, &info));
    EXPECT_EQ(info.uArtifactId, 2u);
    EXPECT_FALSE(tarnRuntimeArtifactAt(w.runtime, 2, &info));
    EXPECT_FALSE(tarnRuntimeArtifactGetInfo(w.runtime, 0, &info));
    EXPECT_FALSE(tarnRuntimeArtifactGetInfo(w.runtime, 3, &info));
    // Artifact 1 exists, so only the wrong version in the caller's record can cause this refusal.
    info.uAbiVersion = 9;
    EXPECT_FALSE(tarnRuntimeArtifactGetInfo(w.runtime, 1, &info));

    // The ledger names each artifact.
    tarn_error e;
    // A maximum of 0 doesn't mean none: both events come back. They are the only ones in the
    // ledger, so position 1 is the second publication.
    tarn_event_snapshot *s = tarnRuntimeEventSnapshot(w.runtime, 0, 0, &e);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tarnEventSnapshotCount(s), 2u);
    tarn_event event;
    ASSERT_TRUE(tarnEventSnapshotAt(s, 1, &event));
    EXPECT_EQ(event.eKind, TARN_EVENT_ARTIFACT_CREATED);
    EXPECT_EQ(event.uArtifactId, 2u);
    EXPECT_STREQ(event.sArtifactPath, b.path.c_str());
    EXPECT_STREQ(event.sToolName, "web/fetch.v2");
    tarnEventSnapshotRelease(s);

    // Refusals register nothing.
    uint64_t id;
    char *path;
    // An empty source is refused, and so are null bytes with a length of 1. The count afterwards
    // shows that neither took a place in the registry.
    EXPECT_FALSE(tarn::tarnArtifactPublish(w.agent, "", "x", 1, nullptr, &id, &path, &e));
    EXPECT_STREQ(e.sMessage, "invalid artifact write request");
    EXPECT_FALSE(tarn::tarnArtifactPublish(w.agent, "t", nullptr, 1, nullptr, &id, &path, &e));
    EXPECT_EQ(tarnRuntimeArtifactCount(w.runtime), 2u);
}

TEST(TarnArtifact, PublishBelowTheWorkspaceWithoutAStore)
{
    Workspace w;
    Published a = publish(w, "tool", "data");
    ASSERT_EQ(a.error, "");
    // Without a store the path is relative to the workspace, which is why the checks below join it
    // to the root.
    EXPECT_EQ(a.path, std::string(".hadro/artifacts/") + kRun0 + "/00000000000000000001-tool.txt");
    fs::path root = w.root;
    for (const char *dir : {".hadro", ".hadro/artifacts"})
        EXPECT_EQ(tarntest::octalMode(root / dir), "700") << dir;
    EXPECT_EQ(tarntest::slurp(root / a.path), "data");
    // Such an artifact has no @results name; those stand for files in the store.
    EXPECT_EQ(Owned(tarn::tarnResultsPath(w.agent, a.path.c_str())).str(), "");

    // A linked artifact directory leading out is refused; nothing is made outside.
    Workspace v;
    // The link is in place before the first publication, so .hadro already leads outside when the
    // path is checked. An empty outside directory shows that the refusal came before any directory
    // or file was created there.
    fs::create_symlink(v.outside, fs::path(v.root) / ".hadro");
    Published b = publish(v, "tool", "data");
    EXPECT_EQ(b.error, "policy: path escapes the configured workspace");
    EXPECT_TRUE(fs::is_empty(v.outside));
}

TEST(TarnArtifact, TakenNamesDrawTheNextId)
{
    Workspace w(Options{.store = true});
    fs::path run = fs::path(w.storePath) / kRun0;
    fs::create_directories(run);
    // These are the very names that the first two publications would take, so the source passed
    // below must stay "tool" for them to collide.
    tarntest::spit(run / "00000000000000000001-tool.txt", "someone else's");
    tarntest::spit(run / "00000000000000000002-tool.txt", "someone else's");
    Published a = publish(w, "tool", "mine");
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.id, 3u);
    EXPECT_EQ(tarntest::slurp(run / "00000000000000000001-tool.txt"), "someone else's");
    EXPECT_EQ(tarntest::slurp(a.path), "mine");
    // The counter moves on from the id that was used, 3, and doesn't return to the ones it
    // skipped.
    EXPECT_EQ(publish(w, "tool", "next").id, 4u);
}

TEST(TarnArtifact, RegistryLimitCountsPublicationsInFlight)
{
    Workspace w(Options{.store = true, .maxArtifacts = 3});
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(publish(w, "t", "x").error, "");
    Published over = publish(w, "t", "x");
    EXPECT_EQ(over.error, "limit: runtime artifact registry limit was exceeded");
    EXPECT_EQ(fs::directory_entry(fs::path(w.storePath) / kRun0).exists(), true);
    // Counts what is on disk as well: the refused fourth publication must not leave a file behind.
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(fs::path(w.storePath) / kRun0))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 3u);
}

TEST(TarnArtifact, ReadChecksTypeAndSize)
{
    Workspace w(Options{.store = true});
    std::string data(100000, 'x');
    // The alphabet repeats every 26 bytes, so a piece read from the wrong place would usually
    // show. Offset 65536, for example, is 16 past a multiple of 26 and holds 'q'.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    Published a = publish(w, "t", data);
    ASSERT_EQ(a.error, "");
    tarn_artifact_chunk chunk;
    tarnArtifactChunkInit(&chunk);
    tarn_error e;
    std::string back;
    // A size of 0 asks for the default amount, at most 65536 bytes, so 100000 bytes take at least
    // two reads. The offset advances by what was returned, not by what was asked for, and ASSERT
    // leaves the loop if a read fails.
    for (uint64_t offset = 0; !chunk.bEof;) {
        ASSERT_TRUE(tarnRuntimeReadArtifact(w.runtime, a.id, offset, 0, &chunk, &e)) << e.sMessage;
        back.append(reinterpret_cast<char *>(chunk.pData), chunk.iSize);
        EXPECT_LE(chunk.iSize, 65536u);
        EXPECT_EQ(chunk.uTotalSize, data.size());
        offset += chunk.iSize;
    }
    EXPECT_EQ(back, data);
    // An offset equal to the size is a valid read at the end: no bytes, a null pointer and bEof
    // set. One byte further is an error, as the last refused case shows.
    ASSERT_TRUE(tarnRuntimeReadArtifact(w.runtime, a.id, data.size(), 10, &chunk, &e));
    EXPECT_EQ(chunk.iSize, 0u);
    EXPECT_EQ(chunk.pData, nullptr);
    EXPECT_TRUE(chunk.bEof);

    // The first case asks for one byte more than the 1048576 accepted further down. Id 0 counts as
    // a malformed request, while 99 is well formed but unknown, so their messages differ.
    struct Case {
        uint64_t id, offset;
        size_t max;
        const char *message;
    } refused[] = {
        {a.id, 0, 1048577, "invalid artifact read request"},
        {0, 0, 1, "invalid artifact read request"},
        {99, 0, 1, "artifact id was not found"},
        {a.id, data.size() + 1, 1, "artifact read offset exceeds its size"},
    };
    for (const Case &c : refused) {
        EXPECT_FALSE(tarnRuntimeReadArtifact(w.runtime, c.id, c.offset, c.max, &chunk, &e));
        EXPECT_STREQ(e.sMessage, c.message);
    }
    ASSERT_TRUE(tarnRuntimeReadArtifact(w.runtime, a.id, 0, 1048576, &chunk, &e));
    EXPECT_EQ(chunk.iSize, data.size());

    // Replaced by a link, or changed in size: reported, not returned.
    fs::rename(a.path, a.path + ".old");
    // The link leads to the same bytes, so the read is refused for the link itself and not for
    // changed content.
    fs::create_symlink(a.path + ".old", a.path);
    EXPECT_FALSE(tarnRuntimeReadArtifact(w.runtime, a.id, 0, 10, &chunk, &e));
    EXPECT_STREQ(e.sMessage, "artifact file is missing or changed");
    fs::remove(a.path);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The call has to report the change instead of hanging.
    ASSERT_EQ(mkfifo(a.path.c_str(), 0600), 0);
    EXPECT_FALSE(tarnRuntimeReadArtifact(w.runtime, a.id, 0, 10, &chunk, &e));
    EXPECT_STREQ(e.sMessage, "artifact file is missing or changed");
    fs::remove(a.path);
    // An ordinary file again, but with 5 bytes where 100000 were recorded.
    tarntest::spit(a.path, "short");
    EXPECT_FALSE(tarnRuntimeReadArtifact(w.runtime, a.id, 0, 10, &chunk, &e));
    EXPECT_STREQ(e.sMessage, "artifact file is missing or changed");
    // The failed read leaves no data from an earlier read in the chunk.
    EXPECT_EQ(chunk.pData, nullptr);
    tarnArtifactChunkUnit(&chunk);
    chunk.uAbiVersion = 9;
    EXPECT_FALSE(tarnRuntimeReadArtifact(w.runtime, a.id, 0, 10, &chunk, &e));
}

TEST(TarnArtifact, SaveThroughTheWriter)
{
    Workspace w(Options{.store = true});
    Writer x(w.agent, 64, "mcp.query");
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    tarn_error e;
    ASSERT_TRUE(tarnToolResultWriterSaveArtifact(x.h, &x.context, "{\"a\":1}", 7, "application/json", &info, &e))
        << e.sMessage;
    EXPECT_EQ(info.uArtifactId, 1u);
    EXPECT_STREQ(info.sMediaType, "application/json");
    EXPECT_EQ(std::string(info.sPath), w.storePath + "/" + kRun0 + "/00000000000000000001-mcp_query.txt");
    // One writer may save one artifact. The refusal doesn't spoil the writer, which still takes
    // its text and finishes below.
    EXPECT_FALSE(tarnToolResultWriterSaveArtifact(x.h, &x.context, "b", 1, nullptr, &info, &e));
    EXPECT_STREQ(e.sMessage, "invalid callback artifact publication");
    char *path = nullptr;
    uint64_t id = 0;
    tarnToolResultWriterSetSuccess(x.h, true);
    tarnToolResultWriterWriteText(x.h, "summary");
    // Finishing hands over the path and id of the saved artifact; the path is the caller's to
    // free.
    ASSERT_TRUE(tarn::resultWriterFinish(&x.w, &e, &path, &id));
    EXPECT_EQ(id, 1u);
    EXPECT_STREQ(path, info.sPath);
    tuzFree(path);

    // The edit runs after the writer has begun and before the save, so policy is changed under a
    // live writer. In the budget case, 3 bytes meet a capture budget of 2.
    struct Case {
        const char *name;
        void (*edit)(Workspace &, Writer &);
        const char *text;
        size_t size;
        const char *message;
    } refused[] = {
        {"other agent", [](Workspace &, Writer &y) { y.context.pAgent = nullptr; }, "t", 1,
         "invalid callback artifact publication"},
        {"invalid UTF-8", [](Workspace &, Writer &) {}, "\xFF", 1, "invalid callback artifact publication"},
        {"NUL", [](Workspace &, Writer &) {}, "a\0b", 3, "invalid callback artifact publication"},
        {"disabled", [](Workspace &v, Writer &) { v.agent->policy.allowArtifactWrites = false; }, "t", 1,
         "result file storage is disabled for this session"},
        {"budget", [](Workspace &v, Writer &) { v.agent->policy.maxCapturedCommandBytes = 2; }, "abc", 3,
         "result file exceeds its capture budget"},
    };
    for (const Case &c : refused) {
        // A new workspace for every case keeps one case's policy change from reaching the next.
        Workspace v(Options{.store = true});
        Writer y(v.agent, 64);
        c.edit(v, y);
        EXPECT_FALSE(tarnToolResultWriterSaveArtifact(y.h, &y.context, c.text, c.size, nullptr, &info, &e)) << c.name;
        EXPECT_STREQ(e.sMessage, c.message) << c.name;
        EXPECT_EQ(tarnRuntimeArtifactCount(v.runtime), 0u);
    }
}

TEST(TarnResults, PathsAndOpening)
{
    const std::string hex(32, 'a'), run = std::string("run-") + std::string(20, '0');
    // The process directory takes 32 hex digits in lower case and only the two log names; the run
    // number needs all 20 digits. After the id, "..", '/' and spaces are refused. The longest file
    // name accepted is 21 + 209 = 230 characters, and that one shows that an extension isn't
    // required.
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {"@results/process/" + hex + "/stdout.log", true},
        {"@results/process/" + hex + "/stderr.log", true},
        {"@results/process/" + std::string(32, 'A') + "/stdout.log", false},
        {"@results/process/" + hex + "/other.log", false},
        {"@results/" + run + "/00000000000000000001-tool.txt", true},
        {"@results/" + run + "/00000000000000000001-a", false},
        {"@results/run-" + std::string(19, '0') + "/00000000000000000001-tool.txt", false},
        {"@results/" + run + "/00000000000000000001-to..ol.txt", false},
        {"@results/" + run + "/00000000000000000001-to/ol.txt", false},
        {"@results/" + run + "/00000000000000000001-to ol.txt", false},
        {"@results/" + run + "/00000000000000000001-" + std::string(209, 'x'), true},
        {"@results/" + run + "/00000000000000000001-" + std::string(210, 'x'), false},
        {"results/" + run + "/00000000000000000001-tool.txt", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarn::resultsPathValid(c.path.c_str()), c.valid) << c.path;

    Workspace w(Options{.store = true});
    Published a = publish(w, "tool", "content");
    // Turns the absolute path in the store into its @results form; a path outside the store gives
    // null.
    Owned results(tarn::tarnResultsPath(w.agent, a.path.c_str()));
    EXPECT_EQ(results.str(), "@results/" + std::string(kRun0) + "/00000000000000000001-tool.txt");
    EXPECT_EQ(tarn::tarnResultsPath(w.agent, "/elsewhere/run-1/x"), nullptr);
    xfile *file = tarn::tarnResultsFileOpen(w.agent, results.p);
    ASSERT_NE(file, nullptr);
    // The buffer starts zeroed and only 7 of its 16 bytes are filled, so it stays terminated for
    // the string comparison.
    char buffer[16] = {};
    size_t n = 0;
    EXPECT_TRUE(tuzReadFull(file, buffer, 7, &n));
    EXPECT_STREQ(buffer, "content");
    tuzClose(file);
    // A linked file or run directory is never opened.
    fs::path linked = fs::path(w.storePath) / kRun0 / "00000000000000000009-link.txt";
    // Both the link's name and its target are valid, which leaves the link itself as the reason
    // for refusal.
    fs::create_symlink(a.path, linked);
    std::string linkedResults = "@results/" + std::string(kRun0) + "/00000000000000000009-link.txt";
    EXPECT_EQ(tarn::tarnResultsFileOpen(w.agent, linkedResults.c_str()), nullptr);
    std::string otherRun = "run-" + std::string(19, '0') + "1";
    // Here the last part of the path is an ordinary file and only the run directory is a link, so
    // checking the file alone wouldn't be enough.
    fs::create_directory_symlink(fs::path(w.storePath) / kRun0, fs::path(w.storePath) / otherRun);
    std::string viaLink = "@results/" + otherRun + "/00000000000000000001-tool.txt";
    EXPECT_EQ(tarn::tarnResultsFileOpen(w.agent, viaLink.c_str()), nullptr);
    std::string fifo = "@results/" + std::string(kRun0) + "/00000000000000000008-fifo.txt";
    // The name is valid but the file is a FIFO, so opening must fail without waiting for a writer.
    ASSERT_EQ(mkfifo((fs::path(w.storePath) / kRun0 / "00000000000000000008-fifo.txt").c_str(), 0600), 0);
    EXPECT_EQ(tarn::tarnResultsFileOpen(w.agent, fifo.c_str()), nullptr);
    // No process has run: a log with the right name in the right place is enough for it to be
    // opened.
    fs::create_directories(fs::path(w.storePath) / "process" / hex);
    tarntest::spit(fs::path(w.storePath) / "process" / hex / "stdout.log", "out");
    std::string log = "@results/process/" + hex + "/stdout.log";
    file = tarn::tarnResultsFileOpen(w.agent, log.c_str());
    EXPECT_NE(file, nullptr);
    tuzClose(file);
}

TEST(TarnText, ProcessOutputAndHelpers)
{
    // Text that is valid UTF-8 without NUL passes unchanged. One bad byte or NUL switches the
    // whole input to escapes: printable ASCII, tab, CR and newline stay, and other bytes become
    // \xNN. That is why the valid check mark is escaped too once a lone \xC3 follows it.
    struct Case {
        std::string input, appended;
    } cases[] = {
        {"", ""},
        {"plain \xE2\x9C\x93 text\n", "plain \xE2\x9C\x93 text\n"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"bad \xFF\tend\r\n", "bad \\xFF\tend\r\n"},
        {"\xE2\x9C\x93\xC3", "\\xE2\\x9C\\x93\\xC3"},
        {"\x7F\x01~", "\x7F\x01~"},  // valid UTF-8 control bytes stay
        {"\x7F\x01~\xFE", "\\x7F\\x01~\\xFE"},
    };
    for (const Case &c : cases) {
        tarn::tarn_text text{};
        ASSERT_TRUE(tarn::textAppendProcessOutput(&text, c.input.data(), c.input.size()));
        EXPECT_EQ(std::string(text.data ? text.data : "", text.size), c.appended);
        tarn::textUnit(&text);
    }
    tarn::tarn_text text{};
    ASSERT_TRUE(tarn::textAppendByte(&text, 'x'));
    // The first byte allocates 256. With 300 more, 301 bytes are needed and the capacity goes to
    // 512, not to the exact size.
    EXPECT_EQ(text.capacity, 256u);
    std::string big(300, 'y');
    ASSERT_TRUE(tarn::textAppend(&text, big.data(), big.size()));
    EXPECT_EQ(text.capacity, 512u);
    tarn::textUnit(&text);

    // Spaces, tabs and carriage returns are dropped, but the newline is kept.
    std::string sig = Owned(tarn::textSignature(" a\tb\r c \n")).str();
    EXPECT_EQ(sig, "abc\n");
    EXPECT_EQ(Owned(tarn::textSignature(std::string(2000, 'z').c_str())).str(), std::string(256, 'z'));
    // The input is bounded as well as the 256-character result: 1020 spaces and "abcd" make 1024
    // bytes, and the rest is ignored although the result has room.
    std::string spaced = std::string(1020, ' ') + "abcdefgh";
    EXPECT_EQ(Owned(tarn::textSignature(spaced.c_str())).str(), "abcd");
    char *field = tarn::copyString("old");
    EXPECT_TRUE(tarn::replaceString(&field, "new"));
    EXPECT_STREQ(field, "new");
    // Replacing with null clears the field, so the test has nothing left to free.
    EXPECT_TRUE(tarn::replaceString(&field, nullptr));
    EXPECT_EQ(field, nullptr);
    // The two-byte character fills positions 1 and 2, so a cut at 2 would split it and moves back
    // to 1. A limit of 9 is beyond the text and gives its full size, 3.
    EXPECT_EQ(tarn::utf8CutBack("a\xC3\xA9", 3, 2), 1u);
    EXPECT_EQ(tarn::utf8CutBack("a\xC3\xA9", 3, 9), 3u);
}
