// The session journal: the exact record text, python3 reading every journal
// written here, attaching and flushing, and what a failed append leaves
// behind. Failures come from the operating system itself: a file-size
// limit cuts a write short, /dev/null refuses to flush and /dev/full
// refuses both writing and cutting back.
#include "journal_internal.h"
#include "session_internal.h"

#include "pova-session/session_test_util.h"

#include <tuz/error.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string.h>

#include <string>
#include <vector>

using namespace sessiontest;
using pova::session::JournalText;

namespace {

// Tests the journal from the text of one record up to what a session does when storage fails. The
// record tests build lines directly, the durability suite writes a whole journal and compares what
// the outside reader prints, and the later tests break one step of an append at a time. They then
// ask two things: did the session stay as it was, and can it go on or does it stand in
// RECOVERY_REQUIRED? The journal sequence in the stats tells whether the failed record counts as
// written. The last tests cover the storage error builder and the path check.
std::string jsonText(const char *text)
{
    JournalText t;
    t.string(text);
    // Missing data gives an empty string. That matches no expected text, as even an empty input
    // yields two quotes, so a failed build shows up as a mismatch.
    return t.Data ? std::string(t.Data, t.Size) : std::string();
}

TEST(JournalRecord, EscapesOnlyQuotesBackslashesAndControlBytes)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\t\t\x01", "\"q\\\"b\\\\t\\t\\u0001\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"\x1f\x0b\x7f/", "\"\\u001f\\u000b\x7f/\""},
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
        {"", "\"\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jsonText(c.in), c.out) << c.out;
    // A null pointer becomes the bare word null, which keeps it apart from the empty string and
    // its two quotes.
    EXPECT_EQ(jsonText(nullptr), "null");
}

TEST(JournalRecord, FrameMatchesAGoldenLine)
{
    // The golden line pins the order of the fields, the checksum in last place and the closing
    // newline. A change to any of them breaks the match.
    JournalText t;
    pova::session::recordBegin(t, 1, "begin_turn");
    t.field("turn", uint64_t{1});
    // Starts out true, so the check below also proves that recordFinish writes the flag.
    bool tooLong = true;
    ASSERT_TRUE(pova::session::recordFinish(t, &tooLong));
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(std::string(t.Data, t.Size), "{\"format\":\"pova-session-journal\",\"version\":4,\"sequence\":1,"
                                           "\"type\":\"begin_turn\",\"turn\":1,\"checksum\":\"7acb9eb3\"}\n");

    JournalText u;
    // The largest sequence must be printed as an unsigned number, and the type goes through the
    // same escaping as any other string.
    pova::session::recordBegin(u, UINT64_MAX, "q\"");
    u.field("path", "a\x01");
    ASSERT_TRUE(pova::session::recordFinish(u, &tooLong));
    EXPECT_EQ(std::string(u.Data, u.Size), "{\"format\":\"pova-session-journal\",\"version\":4,"
                                           "\"sequence\":18446744073709551615,\"type\":\"q\\\"\","
                                           "\"path\":\"a\\u0001\",\"checksum\":\"105cf4e7\"}\n");
}

// Collects session events by value. journalRecords picks out the uSeqTo of the journal ones in
// arrival order, so a lost, repeated or reordered notice shows in the list.
struct Events {
    std::vector<pova_session_event> seen;
    static void onEvent(pova_session *, const pova_session_event *event, void *user)
    {
        static_cast<Events *>(user)->seen.push_back(*event);
    }
    std::vector<uint64_t> journalRecords() const
    {
        std::vector<uint64_t> to;
        for (const auto &e : seen)
            if (e.eType == POVA_SESSION_EVENT_JOURNAL_RECORD)
                to.push_back(e.uSeqTo);
        return to;
    }
};

// The defaults go in first, as the two fields set afterwards would otherwise be overwritten.
pova_session_config configWith(pova_session_durability durability)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.eJournalDurability = durability;
    c.uToolResultCapBytes = 0;
    return c;
}

// Uses EXPECT and returns the result because ASSERT works only in functions that return void.
// Callers wrap the call in ASSERT_TRUE to stop there.
bool enable(pova_session *s, const std::string &path)
{
    pova_error error;
    bool ok = povaSessionEnableJournal(s, path.c_str(), &error);
    EXPECT_TRUE(ok) << error.sMessage;
    return ok;
}

// Opens a turn and adds the user's text. With a journal attached this writes two records,
// begin_turn and add_message, which is why later tests expect a sequence of 2 after one call. A
// turn of 0 means that opening it failed.
bool userTurn(pova_session *s, const char *text)
{
    uint64_t turn = povaSessionBeginTurn(s);
    return turn && povaSessionAddText(s, turn, POVA_ROLE_USER, text, 0);
}

class JournalDurability : public ::testing::TestWithParam<pova_session_durability> {};

// Every record type this library writes, with every kind of value the
// entry object carries, read back by python3.
TEST_P(JournalDurability, EveryRecordVerifiesOutside)
{
    ScratchDir dir;
    pova_session_config config = configWith(GetParam());
    Session s(&config);
    Events events;
    pova_session_hooks hooks{};
    hooks.pOnEvent = Events::onEvent;
    hooks.pUserData = &events;
    // Set before the journal is attached, so the event for record 1 is seen too.
    ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
    std::string path = dir / "session.journal";
    ASSERT_TRUE(enable(s, path));

    pova_error error;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "be brief", &error)) << error.sMessage;
    ASSERT_TRUE(userTurn(s, "q\"b\\t\t\x01 caf\xc3\xa9"));
    pova_message call;
    povaMessageInit(&call, POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageSetReasoning(&call, "think"));
    ASSERT_TRUE(povaMessageAddToolCall(&call, "c1", "read", "{\"p\":\"/x\"}"));
    // Null arguments are stored as an empty object and come back as "{}".
    ASSERT_TRUE(povaMessageAddToolCall(&call, "c2", "look", nullptr));
    ASSERT_TRUE(povaSessionAddMessage(s, 1, &call, 0));
    povaMessageUnit(&call);
    ASSERT_TRUE(povaSessionAddToolResult(s, 1, "c1", "line\nline"));
    // Includes a zero byte and bytes that aren't valid UTF-8, so the data can't pass as plain
    // text. The reader prints it in hexadecimal.
    const uint8_t image[] = {0x00, 0x01, 0xfe, 0xff, 0x80};
    ASSERT_TRUE(povaSessionAddToolResultWithImage(s, 1, "c2", "seen", image, sizeof image, "image/png"));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "/src/a b.c"));
    pova_usage usage{};
    // The recorded fill is input plus output, 1000 + 20 = 1020. The 300 cached tokens are stored
    // beside it and not added.
    usage.uInputTokens = 1000;
    usage.uOutputTokens = 20;
    usage.uCachedInputTokens = 300;
    ASSERT_TRUE(povaSessionRecordUsage(s, &usage));

    ReaderOutput out = readJournal(path);
    ASSERT_EQ(out.status, 0) << out.text;
    // The fingerprint and the prefix estimate are computed by the session, so they are read from
    // it and not written out here.
    uint64_t fingerprint = s->profileFingerprint;
    // The number at the start of a line counts records, while seq counts entries. They drift apart
    // because begin_turn takes a record number but adds no entry: record 3 carries entry 2, and
    // the usage record, the eighth, refers to entry 5.
    std::string expected =
        "1 add_message seq=1 turn=0 flags=1 role=0 content=\"be brief\" reasoning=null tool_call_id=null native=null\n"
        "2 begin_turn turn=1\n"
        "3 add_message seq=2 turn=1 flags=0 role=1 content=\"q\\\"b\\\\t\\t\\u0001 caf\\u00e9\" reasoning=null "
        "tool_call_id=null native=null\n"
        "4 add_message seq=3 turn=1 flags=0 role=2 content=null reasoning=\"think\" tool_call_id=null native=null "
        "call=[\"c1\", \"read\", \"{\\\"p\\\":\\\"/x\\\"}\"] call=[\"c2\", \"look\", \"{}\"]\n"
        "5 add_message seq=4 turn=1 flags=0 role=3 content=\"line\\nline\" reasoning=null tool_call_id=\"c1\" "
        "native=null\n"
        "6 add_message seq=5 turn=1 flags=0 role=3 content=null reasoning=null tool_call_id=\"c2\" native=null "
        "part=[0, \"seen\", null, null, null, null] data=null "
        "part=[2, null, null, \"image/png\", null, null] data=0001feff80\n"
        "7 ledger kind=\"read\" path=\"/src/a b.c\" after_sequence=5\n"
        "8 usage context_usage={\"fill_tokens\":1020,\"prefix_estimate\":" +
        std::to_string(stats(s).uRawActiveTokens) +
        ",\"through_sequence\":5,\"cached_input_tokens\":300,\"profile_fingerprint\":" + std::to_string(fingerprint) +
        "}\n";
    EXPECT_EQ(out.text, expected);
    EXPECT_EQ(stats(s).uJournalSequence, 8u);
    // One event for each record, in the order written.
    EXPECT_EQ(events.journalRecords(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(povaSessionGetLastPersistenceError(s, &error));
}

// Both durability settings must give the same text; they differ only in when the file is flushed.
INSTANTIATE_TEST_SUITE_P(AppendAndFlush, JournalDurability,
                         ::testing::Values(POVA_SESSION_DURABILITY_APPEND, POVA_SESSION_DURABILITY_FLUSH));

TEST(Journal, WithoutJournalMutationsSucceedAndSequenceStaysZero)
{
    Session s;
    EXPECT_EQ(povaSessionJournalPath(s), nullptr);
    ASSERT_TRUE(userTurn(s, "hello"));
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_ASSISTANT, "hi", 0));
    pova_session_stats st = stats(s);
    EXPECT_EQ(st.uJournalSequence, 0u);
    EXPECT_FALSE(st.bJournalEnabled);
}

TEST(Journal, FileIsOwnerOnlyWhateverTheUmask)
{
    ScratchDir dir;
    Session s;
    // With a umask of 0 no permission bits are masked, so 0600 can come only from the mode the
    // journal is created with.
    mode_t old = umask(0);
    ASSERT_TRUE(enable(s, dir / "j"));
    // The file is created by the first append and not by attaching, so this must run while the
    // umask is still 0. EXPECT lets the test go on to restore the umask.
    EXPECT_TRUE(userTurn(s, "secret"));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "j").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Journal, EnableChecksTheFileAndTheSession)
{
    ScratchDir dir;
    std::string full = dir / "full", empty = dir / "empty";
    FILE *f = fopen(full.c_str(), "w");
    fputs("{}\n", f);
    fclose(f);
    // An existing file may be attached as long as it is empty; the one holding "{}" may not.
    fclose(fopen(empty.c_str(), "w"));

    Session s;
    pova_error error;
    EXPECT_FALSE(povaSessionEnableJournal(nullptr, empty.c_str(), &error));
    EXPECT_STREQ(error.sMessage, "session is required");
    EXPECT_FALSE(povaSessionEnableJournal(s, full.c_str(), &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.sMessage, "journal is not empty; recover it instead of attaching it directly");
    EXPECT_EQ(povaSessionJournalPath(s), nullptr);
    EXPECT_FALSE(povaSessionEnableJournal(s, "", &error));
    EXPECT_STREQ(error.sMessage, "session and journal path are required");

    EXPECT_TRUE(povaSessionEnableJournal(s, empty.c_str(), &error)) << error.sMessage;
    EXPECT_STREQ(povaSessionJournalPath(s), empty.c_str());
    EXPECT_TRUE(stats(s).bJournalEnabled);
    // A second path replaces the first; nothing is written by attaching.
    EXPECT_TRUE(povaSessionEnableJournal(s, (dir / "other").c_str(), &error));
    EXPECT_FALSE(exists(dir / "other"));

    ASSERT_TRUE(userTurn(s, "x"));
    // An open model call is an unstable state, in which attaching is refused. Detaching, below,
    // still works in it.
    ASSERT_TRUE(povaSessionBeginModelCall(s, &error));
    EXPECT_FALSE(povaSessionEnableJournal(s, empty.c_str(), &error));
    EXPECT_STREQ(error.sMessage, "journal configuration requires a stable session state");

    povaSessionDisableJournal(s);
    EXPECT_EQ(povaSessionJournalPath(s), nullptr);
    EXPECT_FALSE(stats(s).bJournalEnabled);
    // The user turn above created this file, and detaching leaves it on disk.
    EXPECT_TRUE(exists(dir / "other"));
}

TEST(Journal, HooksCannotReconfigureTheJournal)
{
    ScratchDir dir;
    Session s;
    struct Probe {
        std::string path;
        bool tried = false;
        pova_error error{};
        static void onEvent(pova_session *session, const pova_session_event *, void *user)
        {
            auto *p = static_cast<Probe *>(user);
            // One mutation can raise several events. Only the first attempt counts, so that a
            // later one can't overwrite its error.
            if (p->tried)
                return;
            p->tried = true;
            EXPECT_FALSE(povaSessionEnableJournal(session, p->path.c_str(), &p->error));
        }
    } probe{dir / "j", false, {}};
    pova_session_hooks hooks{};
    hooks.pOnEvent = Probe::onEvent;
    hooks.pUserData = &probe;
    ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
    // The refusal stays inside the hook: the mutation that raised the event still succeeds.
    ASSERT_TRUE(userTurn(s, "x"));
    ASSERT_TRUE(probe.tried);
    EXPECT_EQ(probe.error.eCode, POVA_ERROR_HOOK);
    EXPECT_STREQ(probe.error.sMessage, "session hook re-entered journal configuration");
    EXPECT_EQ(povaSessionJournalPath(s), nullptr);
}

// What every failure before the file changed must leave: the ledger,
// state and sequence as they were, and the persistence error stored.
void expectUnchanged(pova_session *s, size_t entries, pova_session_state state, uint64_t sequence)
{
    EXPECT_EQ(povaSessionEntryCount(s), entries);
    EXPECT_EQ(povaSessionGetState(s), state);
    EXPECT_EQ(stats(s).uJournalSequence, sequence);
}

pova_error lastPersistenceError(pova_session *s)
{
    pova_error error;
    // Initialised first, so the returned struct is well defined even if no error was stored.
    povaErrorInit(&error);
    EXPECT_TRUE(povaSessionGetLastPersistenceError(s, &error));
    return error;
}

// Failures before the file changed: the session stays exactly as it was.
TEST(Journal, UnopenableJournalsRefuseTheMutation)
{
    ScratchDir dir;
    std::string missing = dir / "no/such/dir/j", directory = dir / "d";
    // Two ways to fail at opening: a parent directory that doesn't exist, and a path that is a
    // directory. Attaching works in the first case because a missing file counts as empty.
    for (const std::string &path : {missing, directory}) {
        SCOPED_TRACE(path);
        Session s;
        fclose(fopen(directory.c_str(), "w"));
        ASSERT_TRUE(enable(s, path));
        // Attached while empty, then replaced by something that cannot be appended to.
        unlink(directory.c_str());
        // The path was a plain empty file when it was attached and is now a directory, so the
        // failure comes at the first append. It is removed at the end of the pass, since the next
        // pass creates the file again.
        mkdir(directory.c_str(), 0700);
        EXPECT_EQ(povaSessionBeginTurn(s), 0u);
        EXPECT_EQ(povaSessionCurrentTurn(s), 0u);
        expectUnchanged(s, 0, POVA_SESSION_STATE_IDLE, 0);
        pova_error error = lastPersistenceError(s);
        EXPECT_EQ(error.eCode, POVA_ERROR_NETWORK);
        // Only the start is compared, because the text in the parentheses comes from the system.
        std::string prefix = "failed to open the session journal: " + path + " (";
        EXPECT_EQ(std::string(error.sMessage).substr(0, prefix.size()), prefix);
        EXPECT_STREQ(error.tCause.sOperation, "journal-open");
        EXPECT_EQ(error.tCause.eDomain, POVA_ERROR_DOMAIN_RESOURCE);
        EXPECT_EQ(error.tCause.eStage, POVA_ERROR_STAGE_WRITE);
        EXPECT_NE(error.tCause.iRuntimeKind, XERR_NONE);
        rmdir(directory.c_str());
    }
    EXPECT_FALSE(exists(missing));
}

// A write cut short by the file-size limit: the torn bytes are cut off,
// the session stays as it was and the next append continues cleanly.
TEST(Journal, FailedWriteCutsTheFileBack)
{
    ScratchDir dir;
    std::string path = dir / "j";
    pova_session_config config = configWith(POVA_SESSION_DURABILITY_FLUSH);
    Session s(&config);
    ASSERT_TRUE(enable(s, path));
    ASSERT_TRUE(userTurn(s, "first"));
    std::string before = readFile(path);

    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // journal can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Leaves room for 40 more bytes. The record below carries 200 letters besides its frame, so
    // only its beginning fits and the file really gets a torn tail.
    struct rlimit small = {before.size() + 40, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    bool added = povaSessionAddText(s, 1, POVA_ROLE_ASSISTANT, std::string(200, 'a').c_str(), 0);
    // The limit holds for the whole process, so it is lifted before anything else is done.
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(added);
    EXPECT_EQ(readFile(path), before);
    // One entry and sequence 2 come from the first turn; the refused text changed neither.
    expectUnchanged(s, 1, POVA_SESSION_STATE_USER_APPENDED, 2);
    pova_error error = lastPersistenceError(s);
    EXPECT_STREQ(error.tCause.sOperation, "journal-append");
    EXPECT_EQ(std::string(error.sMessage).rfind("failed to append the session journal record: ", 0), 0u);

    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_ASSISTANT, "short", 0));
    // A successful append clears the stored persistence error.
    EXPECT_FALSE(povaSessionGetLastPersistenceError(s, &error));
    ReaderOutput out = readJournal(path);
    EXPECT_EQ(out.status, 0) << out.text;
    // The failed record used up no number: its place, 3, goes to the next one, and the reader sees
    // no gap.
    EXPECT_EQ(stats(s).uJournalSequence, 3u);
}

TEST(Journal, FailedFirstWriteRemovesTheNewFile)
{
    ScratchDir dir;
    std::string path = dir / "j";
    Session s;
    ASSERT_TRUE(enable(s, path));
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Sixteen bytes are fewer than the format field alone needs, so the very first record is cut
    // short. The file was created by this append, and it is removed instead of being left empty.
    struct rlimit small = {16, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    uint64_t turn = povaSessionBeginTurn(s);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(turn, 0u);
    EXPECT_FALSE(exists(path));
    expectUnchanged(s, 0, POVA_SESSION_STATE_IDLE, 0);
}

// The record reached the file but not stable storage: memory may now be
// behind the file, so the session needs recovery and refuses mutations.
TEST(Journal, FailedFlushRequiresRecovery)
{
    ScratchDir dir;
    std::string path = dir / "j";
    // Writing to /dev/null succeeds and flushing it fails, which isolates the flush step. The
    // symlink makes it look like an ordinary journal path.
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    pova_session_config config = configWith(POVA_SESSION_DURABILITY_FLUSH);
    Session s(&config);
    ASSERT_TRUE(enable(s, path));
    EXPECT_EQ(povaSessionBeginTurn(s), 0u);
    EXPECT_EQ(povaSessionCurrentTurn(s), 0u);
    // The sequence is 1 although no turn was opened. The record counts as written while memory
    // doesn't have it, and that gap is what recovery has to close.
    expectUnchanged(s, 0, POVA_SESSION_STATE_RECOVERY_REQUIRED, 1);
    pova_error error = lastPersistenceError(s);
    EXPECT_STREQ(error.tCause.sOperation, "journal-flush");
    EXPECT_EQ(std::string(error.sMessage).rfind("failed to flush the session journal record: ", 0), 0u);

    EXPECT_EQ(povaSessionBeginTurn(s), 0u);
    EXPECT_FALSE(povaSessionAddText(s, 0, POVA_ROLE_SYSTEM, "x", 0));
    pova_usage usage{};
    usage.uInputTokens = 5;
    EXPECT_FALSE(povaSessionRecordUsage(s, &usage));
    // The refused usage must not reach memory either, so no exact fill is known.
    EXPECT_FALSE(stats(s).bFillExactValid);
    EXPECT_FALSE(povaSessionFlushJournal(s, &error));
    EXPECT_STREQ(error.sMessage, "journal recovery is required before a durability barrier");
    EXPECT_FALSE(povaSessionEnableJournal(s, path.c_str(), &error));
}

TEST(Journal, AppendDurabilityNeverFlushes)
{
    ScratchDir dir;
    std::string path = dir / "j";
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    pova_session_config config = configWith(POVA_SESSION_DURABILITY_APPEND);
    Session s(&config);
    ASSERT_TRUE(enable(s, path));
    // Two appends succeed on a target that can't be flushed. Under FLUSH the first one would
    // already fail, as in the test above.
    ASSERT_TRUE(userTurn(s, "x"));
    EXPECT_EQ(stats(s).uJournalSequence, 2u);

    // The explicit barrier is where APPEND pays for its flush.
    pova_error error;
    EXPECT_FALSE(povaSessionFlushJournal(s, &error));
    EXPECT_STREQ(error.tCause.sOperation, "journal-flush");
    EXPECT_EQ(std::string(error.sMessage).rfind("failed to flush the session journal to stable storage: ", 0), 0u);
    // A failed barrier has the same result as a failed flush during an append.
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_RECOVERY_REQUIRED);
}

TEST(Journal, FailedUndoRequiresRecovery)
{
    ScratchDir dir;
    std::string path = dir / "j";
    // A write to /dev/full fails for lack of space, and the device can't be cut back either. With
    // the undo failed, the file's content is unknown, so recovery is needed even though no record
    // was completed and the sequence stays 0.
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    Session s;
    ASSERT_TRUE(enable(s, path));
    EXPECT_EQ(povaSessionBeginTurn(s), 0u);
    expectUnchanged(s, 0, POVA_SESSION_STATE_RECOVERY_REQUIRED, 0);
    EXPECT_STREQ(lastPersistenceError(s).tCause.sOperation, "journal-append");
}

// Close failures need the preloaded shim: each case runs in a child of this
// test binary whose journal directory name the shim recognises; the child
// arms the shim once its setup is written.
extern "C" char **environ;

// Only the name travels to the child, through the environment; the child looks up the other fields
// in the same table.
struct ShimCase {
    const char *name;
    const char *fail; // operations the shim fails
    pova_session_durability durability;
    bool fileKept; // the whole record stays in the file
};

// In the first case the whole record is written and only closing fails. In the second the shim
// lets half of the record through and then fails the write, so the file must be cut back before
// the failing close.
const ShimCase kShimCases[] = {
    {"close", "close", POVA_SESSION_DURABILITY_APPEND, true},
    {"write-and-close", "write,close", POVA_SESSION_DURABILITY_FLUSH, false},
};

TEST(JournalShim, FailedCloseRequiresRecovery)
{
    for (const ShimCase &c : kShimCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string filter = std::string("--gtest_filter=JournalShimChild.Run");
        // The environment is copied without the two variables that are set anew below, so that
        // neither appears twice.
        std::vector<std::string> env;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0)
                env.push_back(*e);
        const char *asan = getenv("ASAN_OPTIONS");
        // Address Sanitizer normally insists on being loaded first, and a preloaded library would
        // come before it. This option turns that check off and keeps the caller's other options.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
        env.push_back(std::string("LD_PRELOAD=") + FAIL_SHIM);
        // Limits the failures to descriptors under this scratch directory, so the child's other
        // files and output still work. SHIM_FAIL is not set here; the child does that after its
        // setup.
        env.push_back("SHIM_MARK=" + dir.path);
        env.push_back("JOURNAL_SHIM_DIR=" + dir.path);
        env.push_back(std::string("JOURNAL_SHIM_CASE=") + c.name);
        std::vector<char *> envp, argv{const_cast<char *>("/proc/self/exe"), filter.data(), nullptr};
        // The pointers are taken only when env is complete, as adding another string could move
        // the earlier ones. The list must end with a null pointer.
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        // An exit status of 0 isn't enough, because a skipped test gives it too. The child creates
        // this file as its last step.
        EXPECT_TRUE(exists(dir / "ran")) << "the child did not run its case";
    }
}

TEST(JournalShimChild, Run)
{
    const char *dirPath = getenv("JOURNAL_SHIM_DIR"), *name = getenv("JOURNAL_SHIM_CASE");
    // In an ordinary run of the binary these variables are unset and the test skips itself.
    if (!dirPath || !name)
        GTEST_SKIP() << "runs as a child of JournalShim";
    const ShimCase *c = nullptr;
    for (const ShimCase &k : kShimCases)
        if (strcmp(k.name, name) == 0)
            c = &k;
    ASSERT_NE(c, nullptr);
    std::string dir = dirPath, path = dir + "/j";
    pova_session_config config = configWith(c->durability);
    Session s(&config);
    ASSERT_TRUE(enable(s, path));
    ASSERT_TRUE(userTurn(s, "first"));
    std::string before = readFile(path);

    // Arms the shim in this process. It reads the variable on every call, so the setup above ran
    // normally and the next append fails.
    setenv("SHIM_FAIL", c->fail, 1);
    bool added = povaSessionAddText(s, 1, POVA_ROLE_ASSISTANT, "second", 0);
    // Disarmed before the checks, which open and close files in the same directory.
    unsetenv("SHIM_FAIL");
    EXPECT_FALSE(added);
    // A kept record counts, giving sequence 3 after the two of the first turn; a cut one leaves it
    // at 2. The entry isn't added in either case.
    expectUnchanged(s, 1, POVA_SESSION_STATE_RECOVERY_REQUIRED, c->fileKept ? 3 : 2);
    pova_error error = lastPersistenceError(s);
    // When both operations fail, the error names the append, the step that failed first, and not
    // the close.
    EXPECT_STREQ(error.tCause.sOperation, c->fileKept ? "journal-close" : "journal-append");
    EXPECT_NE(error.tCause.iSystemCode, 0);
    std::string after = readFile(path);
    if (c->fileKept) {
        EXPECT_GT(after.size(), before.size());
        ReaderOutput out = readJournal(path);
        EXPECT_EQ(out.status, 0) << out.text;
    } else {
        EXPECT_EQ(after, before); // the torn half was cut back all the same
    }
    // Still refused with the shim disarmed: the recovery state lasts beyond the fault that caused
    // it.
    EXPECT_FALSE(povaSessionAddText(s, 1, POVA_ROLE_ASSISTANT, "third", 0));
    fclose(fopen((dir + "/ran").c_str(), "w"));
}

TEST(Journal, FlushBarrier)
{
    ScratchDir dir;
    std::string path = dir / "j";
    pova_session_config config = configWith(POVA_SESSION_DURABILITY_APPEND);
    Session s(&config);
    pova_error error;
    EXPECT_FALSE(povaSessionFlushJournal(s, &error));
    EXPECT_STREQ(error.sMessage, "an enabled session journal is required");
    ASSERT_TRUE(enable(s, path));
    // Nothing written yet: the barrier opens without creating.
    EXPECT_FALSE(povaSessionFlushJournal(s, &error));
    EXPECT_STREQ(error.tCause.sOperation, "journal-open");
    EXPECT_EQ(std::string(error.sMessage).rfind("failed to open the session journal for flush: ", 0), 0u);
    // A barrier that can't open the file has lost nothing, so the session stays usable. Only a
    // failed flush asks for recovery.
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_IDLE);
    EXPECT_FALSE(exists(path));
    ASSERT_TRUE(userTurn(s, "x"));
    EXPECT_TRUE(povaSessionFlushJournal(s, &error)) << error.sMessage;
    EXPECT_EQ(error.eCode, POVA_ERROR_NONE);
}

TEST(Journal, ExhaustedSequenceWritesNothing)
{
    ScratchDir dir;
    std::string path = dir / "j";
    Session s;
    ASSERT_TRUE(enable(s, path));
    // Set by hand, as the limit can't be reached by real appends. One more record would wrap the
    // number to 0, so it must be refused before the file is created.
    s->journalSequence = UINT64_MAX;
    EXPECT_EQ(povaSessionBeginTurn(s), 0u);
    pova_error error = lastPersistenceError(s);
    EXPECT_EQ(error.eCode, POVA_ERROR_LIMIT);
    EXPECT_STREQ(error.sMessage, "session journal sequence is exhausted");
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_IDLE);
}

TEST(Journal, UsageIsNotJournalledWhileReplaying)
{
    ScratchDir dir;
    std::string path = dir / "j";
    Session s;
    ASSERT_TRUE(enable(s, path));
    // Sets the replay flag directly. Usage recorded under it changes memory but adds no record, so
    // the file is not even created.
    s->replaying = true;
    pova_usage usage{};
    usage.uInputTokens = 10;
    EXPECT_TRUE(povaSessionRecordUsage(s, &usage));
    s->replaying = false;
    EXPECT_TRUE(stats(s).bFillExactValid);
    EXPECT_FALSE(exists(path));
}

TEST(StorageError, FormatAndCause)
{
    // The stage follows from the operation: stat and read give READ, delete and write give WRITE.
    // The code follows from the runtime error: a memory error gives OUT_OF_MEMORY, and the other
    // kinds used here give NETWORK.
    struct Case {
        const char *operation;
        const char *path;
        xerrkind kind; // XERR_NONE: no runtime error
        pova_error_code code;
        pova_error_stage stage;
        const char *message;
    } cases[] = {
        {"journal-stat", "/j", XERR_IO, POVA_ERROR_NETWORK, POVA_ERROR_STAGE_READ, "text: /j (disk gone)"},
        {"snapshot-read", nullptr, XERR_IO, POVA_ERROR_NETWORK, POVA_ERROR_STAGE_READ, "text (disk gone)"},
        {"journal-delete", "/j", XERR_MEMORY, POVA_ERROR_OUT_OF_MEMORY, POVA_ERROR_STAGE_WRITE,
         "text: /j (disk gone)"},
        {"snapshot-write", nullptr, XERR_NONE, POVA_ERROR_NETWORK, POVA_ERROR_STAGE_WRITE, "text (no TUZ cause)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        // Removes the error of the previous case; the last case depends on there being none.
        tuzClearError();
        if (c.kind != XERR_NONE)
            tuzSetErrorInfo(c.kind, "test", 7, "disk gone");
        pova_error error;
        povaErrorInit(&error);
        povaSessionSetStorageError(&error, c.operation, "text", c.path);
        EXPECT_EQ(error.eCode, c.code);
        EXPECT_STREQ(error.sMessage, c.message);
        EXPECT_EQ(error.tCause.eDomain, POVA_ERROR_DOMAIN_RESOURCE);
        EXPECT_EQ(error.tCause.eStage, c.stage);
        EXPECT_STREQ(error.tCause.sOperation, c.operation);
        EXPECT_EQ(error.tCause.iRuntimeKind, c.kind);
        EXPECT_EQ(error.tCause.iRuntimeCode, c.kind != XERR_NONE ? 7 : 0);
    }
    tuzClearError();
    // A null error pointer is accepted, and the call has nothing to fill in.
    povaSessionSetStorageError(nullptr, "journal-stat", "text", nullptr);
}

TEST(StorageError, LongTextsAreCut)
{
    std::string cause(400, 'c'), path(800, 'p');
    tuzSetErrorInfo(XERR_IO, "test", 1, cause.c_str());
    pova_error error;
    povaErrorInit(&error);
    povaSessionSetStorageError(&error, "journal-open", "text", path.c_str());
    tuzClearError();
    // Path and cause together are far longer than the message field, which keeps 511 characters
    // and the terminator. The cause is cut separately, from 400 characters to 191.
    EXPECT_EQ(strlen(error.sMessage), 511u);
    EXPECT_EQ(std::string(error.tCause.sMessage), std::string(191, 'c'));
}

TEST(StatPath, MissingCountsAsEmpty)
{
    ScratchDir dir;
    std::string file = dir / "f";
    FILE *f = fopen(file.c_str(), "w");
    fputs("12345", f);
    fclose(f);
    // Both start with values that are wrong for a missing file, so the checks prove that they are
    // written.
    bool exists = true;
    uint64_t size = 9;
    EXPECT_TRUE(povaSessionStatPath((dir / "none").c_str(), &exists, &size));
    EXPECT_FALSE(exists);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(povaSessionStatPath(file.c_str(), &exists, &size));
    EXPECT_TRUE(exists);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(povaSessionStatPath((dir / "link").c_str(), &exists, &size));
    // The link is followed: the size is the 5 bytes of the target and not the length of the link.
    EXPECT_EQ(size, 5u);
    // An empty path is an error, unlike a path that merely doesn't exist.
    EXPECT_FALSE(povaSessionStatPath("", &exists, &size));
}

}  // namespace
