// File walk: counts, sizes and paths against find(1) on a generated tree,
// the event sequence and callback answers, links with and without following
// (cycles), the error callback, and the directory statistics.
#include "tuz/files/fs_fixture.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

struct Event {
    std::string Path;
    xwalkevent Kind;
    uint32_t Flags;
    size_t Depth;
    xfiletype Type;
};

struct Recorder {
    std::vector<Event> Events;
    std::function<xwalkcontrol(const xwalkentry &)> Answer;
};

xwalkcontrol Record(const xwalkentry *e, ptr user)
{
    auto *r = static_cast<Recorder *>(user);
    r->Events.push_back({e->Path, e->Event, e->Flags, e->Depth, e->Info.Type});
    return r->Answer ? r->Answer(*e) : XWALK_CONTINUE;
}

class WalkTest : public ScratchTest {
protected:
    void MakeTree(const std::string &where)
    {
        ASSERT_EQ(Shell(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/scripts/make_dir_tree.py '" + where + "' 2>&1"),
                  "");
    }
    bool Walk(const std::string &path, Recorder &r, const xwalkoptions *options = nullptr, xwalkstats *stats = nullptr)
    {
        return tuzFileWalk(path.c_str(), options, Record, &r, stats);
    }
    // "ENTER 0 t", "ITEM 1 t/f" ... relative to the scratch directory.
    std::vector<std::string> Trace(const Recorder &r) const
    {
        static const char *names[] = {"", "ENTER", "ITEM", "LEAVE"};
        std::vector<std::string> out;
        for (const Event &e : r.Events)
            out.push_back(std::string(names[e.Kind]) + " " + std::to_string(e.Depth) + " " +
                          e.Path.substr(dir.size() + 1));
        return out;
    }
};

TEST_F(WalkTest, CountsSizesAndPathsMatchFind)
{
    MakeTree(P("t"));
    Recorder r;
    xwalkstats stats;
    ASSERT_TRUE(Walk(P("t"), r, nullptr, &stats));

    std::map<std::string, uint64_t> byType;
    uint64_t bytes = 0;
    std::istringstream lines(Shell("find '" + P("t") + "' -printf '%y %s\\n'"));
    for (std::string line; std::getline(lines, line);) {
        byType[line.substr(0, 1)]++;
        if (line[0] == 'f')
            bytes += std::stoull(line.substr(2));
    }
    EXPECT_EQ(stats.Items, std::stoull(Shell("find '" + P("t") + "' | wc -l")));
    EXPECT_EQ(stats.Files, byType["f"]);
    EXPECT_EQ(stats.Directories, byType["d"]);
    EXPECT_EQ(stats.Links, byType["l"]);
    EXPECT_EQ(stats.Others, stats.Items - byType["f"] - byType["d"] - byType["l"]);
    EXPECT_EQ(stats.Bytes, bytes);
    EXPECT_FALSE(stats.Stopped);

    // Same paths as find (ENTER and ITEM), each once, LEAVE after all
    // contents of its directory.
    std::multiset<std::string> seen;
    std::map<std::string, size_t> leftAt;
    for (size_t i = 0; i < r.Events.size(); ++i) {
        const Event &e = r.Events[i];
        if (e.Kind == XWALK_LEAVE)
            leftAt[e.Path] = i;
        else
            seen.insert(e.Path);
    }
    std::multiset<std::string> expected;
    std::istringstream found(Shell("find '" + P("t") + "' -print0 | tr '\\0' '\\n'"));
    for (std::string line; std::getline(found, line);)
        expected.insert(line);
    EXPECT_EQ(seen, expected);
    for (size_t i = 0; i < r.Events.size(); ++i) {
        const Event &e = r.Events[i];
        std::string parent = e.Path.substr(0, e.Path.rfind('/'));
        if (e.Depth > 0) {
            EXPECT_LT(i, leftAt.at(parent)) << e.Path;
        }
    }
}

TEST_F(WalkTest, EventSequencesAndAnswers)
{
    ASSERT_EQ(mkdir(P("t").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(P("t/d").c_str(), 0777), 0);
    Write("t/d/f", "abc");
    Write("file", "12345");
    ASSERT_EQ(mkdir(P("empty").c_str(), 0777), 0);

    struct Case {
        const char *Name;
        std::string Path;
        size_t MaxDepth;
        std::function<xwalkcontrol(const xwalkentry &)> Answer;
        std::vector<std::string> Want;
    };
    auto skipD = [](const xwalkentry &e) {
        return e.Event == XWALK_ENTER && e.Depth == 1 ? XWALK_SKIP : XWALK_CONTINUE;
    };
    auto stopAtItem = [](const xwalkentry &e) { return e.Event == XWALK_ITEM ? XWALK_STOP : XWALK_CONTINUE; };
    std::vector<Case> cases = {
        {"regular file", P("file"), SIZE_MAX, nullptr, {"ITEM 0 file"}},
        {"empty directory", P("empty"), SIZE_MAX, nullptr, {"ENTER 0 empty", "LEAVE 0 empty"}},
        {"full", P("t"), SIZE_MAX, nullptr, {"ENTER 0 t", "ENTER 1 t/d", "ITEM 2 t/d/f", "LEAVE 1 t/d", "LEAVE 0 t"}},
        {"skip", P("t"), SIZE_MAX, skipD, {"ENTER 0 t", "ENTER 1 t/d", "LEAVE 1 t/d", "LEAVE 0 t"}},
        {"depth 0", P("t"), 0, nullptr, {"ENTER 0 t", "LEAVE 0 t"}},
        {"depth 1", P("t"), 1, nullptr, {"ENTER 0 t", "ENTER 1 t/d", "LEAVE 1 t/d", "LEAVE 0 t"}},
        {"stop", P("t"), SIZE_MAX, stopAtItem, {"ENTER 0 t", "ENTER 1 t/d", "ITEM 2 t/d/f"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Recorder r;
        r.Answer = c.Answer;
        xwalkoptions options;
        tuzWalkOptionsInit(&options);
        options.MaxDepth = c.MaxDepth;
        xwalkstats stats;
        ASSERT_TRUE(Walk(c.Path, r, &options, &stats));
        EXPECT_EQ(Trace(r), c.Want);
        EXPECT_EQ(stats.Stopped, c.Answer == nullptr ? false : std::string(c.Name) == "stop");
    }

    xwalkstats stats;
    ASSERT_TRUE(tuzFileWalk(P("file").c_str(), nullptr, nullptr, nullptr, &stats));
    EXPECT_EQ(stats.Items, 1u);
    EXPECT_EQ(stats.Files, 1u);
    EXPECT_EQ(stats.Bytes, 5u);
    ASSERT_TRUE(tuzFileWalk(P("empty").c_str(), nullptr, nullptr, nullptr, &stats));
    EXPECT_EQ(stats.Items, 1u);
    EXPECT_EQ(stats.Directories, 1u);
}

TEST_F(WalkTest, CallbackFailuresAndCallerError)
{
    ASSERT_EQ(mkdir(P("t").c_str(), 0777), 0);
    Write("t/f", "x");
    struct Case {
        const char *Name;
        std::function<xwalkcontrol(const xwalkentry &)> Answer;
        ExpectedError Want;
    };
    std::vector<Case> cases = {
        {"skip on item",
         [](const xwalkentry &e) { return e.Event == XWALK_ITEM ? XWALK_SKIP : XWALK_CONTINUE; },
         {XERR_VALUE, "tuz.walk", XWALK_ERROR_CALLBACK, "callback", "the file walk callback returned an invalid control value"}},
        {"out of range", [](const xwalkentry &) { return xwalkcontrol(7); },
         {XERR_VALUE, "tuz.walk", XWALK_ERROR_CALLBACK, "callback", "the file walk callback returned an invalid control value"}},
        {"error without error", [](const xwalkentry &) { return XWALK_ERROR; },
         {XERR_INTERNAL, "tuz.walk", XWALK_ERROR_CALLBACK, "callback", "the file walk callback failed without setting an error"}},
        {"own error",
         [](const xwalkentry &e) {
             if (e.Event != XWALK_ITEM)
                 return XWALK_CONTINUE;
             tuzSetErrorInfo(XERR_PERMISSION, "test", 9, "mine");
             return XWALK_ERROR;
         },
         {XERR_PERMISSION, "test", 9, nullptr, "mine"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Recorder r;
        r.Answer = c.Answer;
        xwalkstats stats = {};
        stats.Items = 99;
        EXPECT_FALSE(Walk(P("t"), r, nullptr, &stats));
        expectError(c.Want);
        EXPECT_EQ(stats.Items, 99u);  // nothing written on failure
    }

    // A callback's stray error is dropped and the caller's comes back.
    tuzSetErrorInfo(XERR_TIMEOUT, "caller", 5, "before");
    Recorder r;
    r.Answer = [](const xwalkentry &) {
        tuzSetErrorInfo(XERR_IO, "stray", 1, "stray");
        return XWALK_CONTINUE;
    };
    ASSERT_TRUE(Walk(P("t"), r));
    expectError({XERR_TIMEOUT, "caller", 5, nullptr, "before"});

    EXPECT_FALSE(tuzFileWalk("", nullptr, nullptr, nullptr, nullptr));
    expectError({XERR_ARGUMENT});
    xwalkoptions bad;
    tuzWalkOptionsInit(&bad);
    bad.Flags = 4;
    EXPECT_FALSE(tuzFileWalk(P("t").c_str(), &bad, nullptr, nullptr, nullptr));
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzFileWalk(P("missing").c_str(), nullptr, nullptr, nullptr, nullptr));
    expectError({XERR_NOT_FOUND});
}

TEST_F(WalkTest, LinksFollowedAndCycles)
{
    ASSERT_EQ(mkdir(P("t").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(P("t/d").c_str(), 0777), 0);
    Write("t/d/f", "abc");
    ASSERT_EQ(symlink("..", P("t/d/up").c_str()), 0);

    Recorder plain;
    ASSERT_TRUE(Walk(P("t"), plain));
    bool sawLink = false;
    for (const Event &e : plain.Events)
        if (e.Path == P("t/d/up")) {
            sawLink = true;
            EXPECT_EQ(e.Kind, XWALK_ITEM);
            EXPECT_EQ(e.Type, XFILE_TYPE_LINK);
            EXPECT_TRUE(e.Flags & XWALK_ENTRY_LINK);
        }
    EXPECT_TRUE(sawLink);

    Recorder followed;
    xwalkoptions options;
    tuzWalkOptionsInit(&options);
    options.Flags = XWALK_FOLLOW_LINKS;
    xwalkstats stats;
    ASSERT_TRUE(Walk(P("t"), followed, &options, &stats));
    std::vector<std::string> up;
    for (const Event &e : followed.Events)
        if (e.Path == P("t/d/up")) {
            EXPECT_EQ(e.Type, XFILE_TYPE_DIRECTORY);
            EXPECT_EQ(e.Flags & (XWALK_ENTRY_LINK | XWALK_ENTRY_CYCLE), XWALK_ENTRY_LINK | XWALK_ENTRY_CYCLE);
            up.push_back(e.Kind == XWALK_ENTER ? "ENTER" : e.Kind == XWALK_LEAVE ? "LEAVE" : "ITEM");
        }
    EXPECT_EQ(up, (std::vector<std::string>{"ENTER", "LEAVE"}));  // entered, not listed
    EXPECT_EQ(stats.Links, 1u);
    EXPECT_EQ(stats.Directories, 3u);
}

xwalkerroraction AnswerWith(cstr, const xerror *error, ptr user)
{
    EXPECT_EQ(tuzErrorKind(error), XERR_NOT_FOUND);
    return xwalkerroraction(*static_cast<int *>(user));
}

xwalkcontrol CountOnly(const xwalkentry *, ptr) { return XWALK_CONTINUE; }

TEST_F(WalkTest, ErrorCallbackSkipsOrStops)
{
    ASSERT_EQ(mkdir(P("t").c_str(), 0777), 0);
    ASSERT_EQ(symlink("nowhere", P("t/dangling").c_str()), 0);
    Write("t/f", "x");
    xwalkoptions options;
    tuzWalkOptionsInit(&options);
    options.Flags = XWALK_FOLLOW_LINKS;
    // Without an error callback the failed follow aborts.
    EXPECT_FALSE(tuzFileWalk(P("t").c_str(), &options, CountOnly, nullptr, nullptr));
    expectError({XERR_NOT_FOUND});

    options.OnError = AnswerWith;
    int answer = XWALK_ERROR_SKIP;
    xwalkstats stats;
    ASSERT_TRUE(tuzFileWalk(P("t").c_str(), &options, CountOnly, &answer, &stats));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(stats.Items, 2u);  // the skipped link is not counted
    EXPECT_FALSE(stats.Stopped);

    answer = XWALK_ERROR_STOP;
    ASSERT_TRUE(tuzFileWalk(P("t").c_str(), &options, CountOnly, &answer, &stats));
    EXPECT_TRUE(stats.Stopped);

    answer = 9;
    EXPECT_FALSE(tuzFileWalk(P("t").c_str(), &options, CountOnly, &answer, &stats));
    expectError({XERR_VALUE, "tuz.walk", XWALK_ERROR_CALLBACK, "on-error",
                 "the file walk error callback returned an invalid action"});
}

TEST_F(WalkTest, DirStatsAndSize)
{
    ASSERT_EQ(mkdir(P("t").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(P("t/sub").c_str(), 0777), 0);
    Write("t/a", "aa");
    Write("t/b", "bbb");
    Write("t/sub/c", "cccc");
    xwalkstats stats;
    ASSERT_TRUE(tuzDirStats(P("t").c_str(), true, &stats));
    EXPECT_EQ(stats.Items, 5u);
    EXPECT_EQ(stats.Files, 3u);
    EXPECT_EQ(stats.Directories, 2u);
    ASSERT_TRUE(tuzDirStats(P("t").c_str(), false, &stats));
    EXPECT_EQ(stats.Items, 4u);
    EXPECT_EQ(stats.Files, 2u);
    EXPECT_EQ(stats.Directories, 2u);
    uint64_t size = 0;
    ASSERT_TRUE(tuzDirSize(P("t").c_str(), true, &size));
    EXPECT_EQ(size, 9u);
    ASSERT_TRUE(tuzDirSize(P("t").c_str(), false, &size));
    EXPECT_EQ(size, 5u);

    EXPECT_FALSE(tuzDirStats(P("t/a").c_str(), true, &stats));
    expectError({XERR_TYPE, "tuz.tree", XTREE_ERROR_SOURCE, "stats", "the directory statistics path is not a directory"});
    EXPECT_FALSE(tuzDirSize(P("t").c_str(), true, nullptr));
    expectError({XERR_ARGUMENT});
}

}  // namespace
