// Loggers and sinks: level names, field constructors and record validation,
// submission with filtering and the result merge across sinks, the caller's
// error kept across sinks, attachment, flushing, the printf forms, the
// default logger, ownership participation, sinks that log, attach or detach
// from inside their callback, and submitters racing attach and detach.
// ctest-label: concurrency
#include <tuz/logger.h>
#include <tuz/memory_stats.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

// The view borrows the characters and copies nothing, so the string behind it must stay alive for
// as long as the view is used. A null pointer is not allowed, because strlen reads it.
xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }
// std::string must not be built from a null pointer, so a view without data is read from an empty
// literal. A null Data therefore has to come with Size 0.
std::string str(xstrview v) { return std::string(v.Data ? v.Data : "", v.Size); }

// A sink whose write answers a fixed result and keeps what it saw.
struct Probe {
    // Returned unchanged by probeWrite, so a test can also plant values outside the enum here and
    // see how the library treats them.
    xlogresult answer = XLOG_RESULT_WRITTEN;
    bool raise = false;  // raise its own error before answering
    bool flushOk = true;
    std::atomic<int> writes{0};
    std::atomic<int> flushes{0};
    std::atomic<int> drops{0};
    // Filled without a lock, unlike the atomic counters, so a probe that keeps records belongs in
    // single-threaded tests.
    std::vector<std::string> loggers, messages;
    bool keep = true;
};

// Copies the logger name and message into owned strings, because the record's views need not
// outlive the callback. Raising an error does not depend on the answer, so a sink can also leave a
// stray error behind while reporting success.
xlogresult probeWrite(const xlogrecord *r, ptr user)
{
    auto *p = static_cast<Probe *>(user);
    p->writes++;
    if (p->keep) {
        p->loggers.push_back(str(r->Logger));
        p->messages.push_back(str(r->Message));
    }
    if (p->raise)
        tuzSetErrorTake(tuzErrorCreate(XERR_IO, "probe", 7, "probe failed"));
    return p->answer;
}

// Unlike probeWrite, this raises an error only when it also fails. The code is 8 rather than 7, so
// a test can tell which callback an error came from.
bool probeFlush(ptr user)
{
    auto *p = static_cast<Probe *>(user);
    p->flushes++;
    if (!p->flushOk && p->raise)
        tuzSetErrorTake(tuzErrorCreate(XERR_IO, "probe", 8, "flush failed"));
    return p->flushOk;
}

// Counts how often the library gives up the user data. The tests read it to learn exactly when a
// sink's last reference went away.
void probeDrop(ptr user) { static_cast<Probe *>(user)->drops++; }

// The caller owns the one reference returned and must free it. The probe is passed as a bare
// pointer, so it has to outlive the sink and must not move while the sink exists.
xlogsink *makeSink(Probe &p, const char *name = "probe", xloglevel level = XLOG_TRACE)
{
    xlogsinkconfig c{sv(name), level, probeWrite, probeFlush, probeDrop, &p};
    xlogsink *s = tuzLogSinkCreate(&c);
    EXPECT_NE(s, nullptr);
    return s;
}

// The empty braces zero the record, so the logger, file and function views are null with size 0
// and there are no fields. That is the smallest valid record, and tests spoil one part of it at a
// time.
xlogrecord record(xloglevel level = XLOG_INFO, const char *message = "hello")
{
    xlogrecord r{};
    r.Level = level;
    r.Message = sv(message);
    return r;
}

xlogstats stats(const xlogger *l)
{
    xlogstats s{};
    EXPECT_TRUE(tuzLogStats(l, &s));
    return s;
}

// In each use here Submitted equals the sum of the other four, since one submission ends in
// exactly one result.
void expectStats(const xlogstats &s, uint64_t submitted, uint64_t written, uint64_t skipped, uint64_t dropped,
                 uint64_t failed)
{
    EXPECT_EQ(s.Submitted, submitted);
    EXPECT_EQ(s.Written, written);
    EXPECT_EQ(s.Skipped, skipped);
    EXPECT_EQ(s.Dropped, dropped);
    EXPECT_EQ(s.Failed, failed);
}

// The caller's own error, to see it survive a call.
struct CallerError {
    // The member initializer runs before the constructor body, so the error exists by the time it
    // is made current.
    xerror *e = tuzErrorCreate(XERR_VALUE, "caller", 42, "mine");
    CallerError() { tuzSetError(e); }
    // Clears whatever error is current by then, which may no longer be this one, so nothing leaks
    // into the next step. The error is freed afterwards, so it is not current when it goes away.
    ~CallerError()
    {
        tuzClearError();
        tuzErrorFree(e);
    }
    // Compares pointers, so an equal copy of the error would not pass as the caller's own.
    bool current() const { return tuzGetError() == e; }
};

TEST(LoggerLevels, NamesAndRefusals)
{
    // The index is the numeric level, from TRACE at 0 to OFF at 6. That makes 7 the first invalid
    // value, which the checks below use.
    const char *names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
    for (int i = 0; i <= 6; ++i)
        EXPECT_STREQ(tuzLogLevelName(static_cast<xloglevel>(i)), names[i]);
    // An unknown level gives an empty string rather than null, so the result can still be printed,
    // and an argument error is set as well.
    EXPECT_STREQ(tuzLogLevelName(static_cast<xloglevel>(7)), "");
    expectArgument();
    EXPECT_EQ(tuzLogCreate(sv("x"), static_cast<xloglevel>(7)), nullptr);
    expectArgument();
    EXPECT_EQ(tuzLogCreate(xstrview{nullptr, 3}, XLOG_INFO), nullptr);
    expectArgument();
}

TEST(LoggerFields, ConstructorsZeroTheRestOfTheValue)
{
    const xlogfield fields[] = {tuzLogFieldNull(sv("a")), tuzLogFieldBool(sv("b"), true),
                                tuzLogFieldInt(sv("c"), -5)};
    // Looks at the raw bytes, because reading the boolean member alone would not show leftovers in
    // the rest of the value. For true, byte 0 is 1 and the others must be 0.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&fields[1].Value);
    EXPECT_EQ(bytes[0], 1);
    for (size_t i = 1; i < sizeof fields[1].Value; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    bytes = reinterpret_cast<const uint8_t *>(&fields[0].Value);
    for (size_t i = 0; i < sizeof fields[0].Value; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(fields[2].Type, XLOG_FIELD_INT);
    EXPECT_EQ(fields[2].Value.Integer, -5);
    EXPECT_EQ(tuzLogFieldUInt(sv("u"), 7).Value.Unsigned, 7u);
    EXPECT_EQ(tuzLogFieldFloat(sv("f"), 2.5).Value.Float, 2.5);
    EXPECT_EQ(tuzLogFieldString(sv("s"), sv("v")).Value.String.Size, 1u);
    EXPECT_EQ(tuzLogFieldTime(sv("t"), 9).Value.Time, 9);
    EXPECT_EQ(tuzLogFieldError(sv("e"), nullptr).Type, XLOG_FIELD_ERROR);
    // Checked at compile time, so a change that alters the size of either structure stops the
    // build here.
    static_assert(sizeof(xlogfield) == 40 && sizeof(xlogrecord) == 112, "record layout");
}

TEST(LoggerRecords, Validation)
{
    xlogfield good = tuzLogFieldError(sv("e"), nullptr);  // a null error is allowed
    xlogfield badType = tuzLogFieldInt(sv("n"), 1);
    // Writes the invalid type 8 through memcpy, so no out-of-range enum value has to be written as
    // a cast. It relies on the type member being as wide as an int.
    int raw = 8;
    memcpy(&badType.Type, &raw, sizeof raw);
    xlogfield badString = tuzLogFieldString(sv("s"), xstrview{nullptr, 2});
    xlogfield badName = tuzLogFieldNull(xstrview{nullptr, 1});
    struct Case {
        const char *name;
        // The lambdas capture nothing, so they convert to plain function pointers. That is why the
        // prepared fields arrive as parameters, in the order good, bad type, bad string, bad name.
        void (*tweak)(xlogrecord &, const xlogfield *, const xlogfield *, const xlogfield *, const xlogfield *);
        bool valid;
    } cases[] = {
        {"plain", [](xlogrecord &, auto, auto, auto, auto) {}, true},
        {"null error field", [](xlogrecord &r, auto g, auto, auto, auto) { r.Fields = g, r.FieldCount = 1; }, true},
        {"empty views without data", [](xlogrecord &r, auto, auto, auto, auto) { r.Message = {nullptr, 0}; }, true},
        {"level OFF", [](xlogrecord &r, auto, auto, auto, auto) { r.Level = XLOG_OFF; }, false},
        {"broken logger", [](xlogrecord &r, auto, auto, auto, auto) { r.Logger = {nullptr, 1}; }, false},
        {"broken message", [](xlogrecord &r, auto, auto, auto, auto) { r.Message = {nullptr, 1}; }, false},
        {"broken file", [](xlogrecord &r, auto, auto, auto, auto) { r.File = {nullptr, 1}; }, false},
        {"broken function", [](xlogrecord &r, auto, auto, auto, auto) { r.Function = {nullptr, 1}; }, false},
        {"missing fields", [](xlogrecord &r, auto, auto, auto, auto) { r.FieldCount = 1; }, false},
        {"field type 8", [](xlogrecord &r, auto, auto t, auto, auto) { r.Fields = t, r.FieldCount = 1; }, false},
        {"broken string", [](xlogrecord &r, auto, auto, auto s, auto) { r.Fields = s, r.FieldCount = 1; }, false},
        {"broken name", [](xlogrecord &r, auto, auto, auto, auto n) { r.Fields = n, r.FieldCount = 1; }, false},
    };
    // Each case starts from a fresh valid record, so a refusal has one cause. The error is checked
    // just for refused records.
    for (const Case &c : cases) {
        xlogrecord r = record();
        c.tweak(r, &good, &badType, &badString, &badName);
        EXPECT_EQ(tuzLogRecordValidate(&r), c.valid) << c.name;
        if (!c.valid)
            expectArgument();
    }
    EXPECT_FALSE(tuzLogRecordValidate(nullptr));
    expectArgument();
}

TEST(LoggerObjects, NameCopiedLevelsAndRefs)
{
    char name[] = "app";
    xlogger *l = tuzLogCreate(sv(name), XLOG_INFO);
    ASSERT_NE(l, nullptr);
    name[0] = 'X';
    EXPECT_EQ(str(tuzLogName(l)), "app");
    // The stored name is zero-terminated: "app" has three characters, so index 3 holds the
    // terminator even though the view's size leaves it out.
    EXPECT_EQ(tuzLogName(l).Data[3], 0);
    EXPECT_EQ(tuzLogLevel(l), XLOG_INFO);
    EXPECT_TRUE(tuzLogSetLevel(l, XLOG_OFF));
    EXPECT_FALSE(tuzLogSetLevel(l, static_cast<xloglevel>(7)));
    expectArgument();
    // Returns the same pointer with one more reference. The first free below therefore leaves the
    // logger alive and its level readable, and the second one ends it.
    EXPECT_EQ(tuzLogRef(l), l);
    tuzLogFree(l);
    EXPECT_EQ(tuzLogLevel(l), XLOG_OFF);
    tuzLogFree(l);
    tuzLogFree(nullptr);
    EXPECT_EQ(tuzLogRef(nullptr), nullptr);
    expectArgument();
    // A null logger reads as OFF, the level that lets nothing through, and the argument error
    // tells it apart from a logger that was really set to OFF.
    EXPECT_EQ(tuzLogLevel(nullptr), XLOG_OFF);
    expectArgument();

    // The first attempt fails for the missing write callback. The second has a callback but a bad
    // level, so each check is reached on its own.
    xlogsinkconfig bad{sv("s"), XLOG_INFO, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(tuzLogSinkCreate(&bad), nullptr);
    expectArgument();
    bad.Write = probeWrite;
    bad.Level = static_cast<xloglevel>(7);
    EXPECT_EQ(tuzLogSinkCreate(&bad), nullptr);
    expectArgument();
    Probe p;
    xlogsink *s = makeSink(p, "sink", XLOG_WARN);
    EXPECT_EQ(str(tuzLogSinkName(s)), "sink");
    EXPECT_EQ(tuzLogSinkLevel(s), XLOG_WARN);
    EXPECT_FALSE(tuzLogSinkSetLevel(s, static_cast<xloglevel>(9)));
    expectArgument();
    tuzLogSinkFree(s);
    EXPECT_EQ(p.drops, 1);
}

TEST(LoggerSubmit, ResultMergeAndCounting)
{
    // The merge ranks ERROR over WRITTEN over DROPPED over SKIPPED, whatever the order of the
    // sinks. For example, WRITTEN, ERROR, DROPPED gives ERROR, while no sinks at all gives
    // SKIPPED.
    struct Case {
        std::vector<xlogresult> answers;
        xlogresult merged;
    } cases[] = {
        {{}, XLOG_RESULT_SKIPPED},
        {{XLOG_RESULT_WRITTEN, XLOG_RESULT_DROPPED}, XLOG_RESULT_WRITTEN},
        {{XLOG_RESULT_DROPPED, XLOG_RESULT_SKIPPED}, XLOG_RESULT_DROPPED},
        {{XLOG_RESULT_SKIPPED}, XLOG_RESULT_SKIPPED},
        {{XLOG_RESULT_ERROR, XLOG_RESULT_WRITTEN}, XLOG_RESULT_ERROR},
        {{XLOG_RESULT_WRITTEN, XLOG_RESULT_ERROR, XLOG_RESULT_DROPPED}, XLOG_RESULT_ERROR},
    };
    for (const Case &c : cases) {
        xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
        // Sized once and never grown: the atomics make a Probe impossible to copy or move, and
        // each sink holds the address of its probe.
        std::vector<Probe> probes(c.answers.size());
        for (size_t i = 0; i < c.answers.size(); ++i) {
            probes[i].answer = c.answers[i];
            xlogsink *s = makeSink(probes[i]);
            ASSERT_TRUE(tuzLogAttach(l, s));
            // Gives up the creation reference, so the logger's is the last one. Freeing the logger
            // then has to run each drop callback, which the end of the loop checks.
            tuzLogSinkFree(s);
        }
        const xlogrecord r = record();
        EXPECT_EQ(tuzLogSubmit(l, &r), c.merged);
        for (const Probe &p : probes)
            EXPECT_EQ(p.writes, 1);  // a failing sink does not stop the others
        const xlogstats s = stats(l);
        // The comparisons turn into 0 or 1. One record counts once for the logger, under the
        // merged result, however many sinks took it.
        expectStats(s, 1, c.merged == XLOG_RESULT_WRITTEN, c.merged == XLOG_RESULT_SKIPPED,
                    c.merged == XLOG_RESULT_DROPPED, c.merged == XLOG_RESULT_ERROR);
        // These probes raise no error of their own, so the library has to supply its callback
        // error.
        if (c.merged == XLOG_RESULT_ERROR)
            expectError({XERR_IO, "tuz.log", XLOG_ERROR_CALLBACK, "write", "log sink write callback failed"});
        tuzLogFree(l);
        for (const Probe &p : probes)
            EXPECT_EQ(p.drops, 1);
    }
}

TEST(LoggerSubmit, ThresholdsFilterAndInvalidRecordsCountNothing)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_WARN);
    Probe p;
    // The two thresholds split the levels: INFO stops at the logger, WARN passes the logger but
    // stops at the sink, and FATAL passes both.
    xlogsink *s = makeSink(p, "probe", XLOG_ERROR);
    ASSERT_TRUE(tuzLogAttach(l, s));
    xlogrecord r = record(XLOG_INFO);
    EXPECT_EQ(tuzLogSubmit(l, &r), XLOG_RESULT_SKIPPED);  // logger filter
    r.Level = XLOG_WARN;
    EXPECT_EQ(tuzLogSubmit(l, &r), XLOG_RESULT_SKIPPED);  // sink filter
    r.Level = XLOG_FATAL;
    EXPECT_EQ(tuzLogSubmit(l, &r), XLOG_RESULT_WRITTEN);
    // OFF is valid as a threshold but not as the level of a record, so this submission is an error
    // and not a skip.
    r.Level = XLOG_OFF;
    EXPECT_EQ(tuzLogSubmit(l, &r), XLOG_RESULT_ERROR);
    expectArgument();
    // Four records were submitted but the invalid one is not counted: 3 submitted, 1 written, 2
    // skipped.
    expectStats(stats(l), 3, 1, 2, 0, 0);
    xlogstats ss{};
    ASSERT_TRUE(tuzLogSinkStats(s, &ss));
    // The sink's own counters miss the INFO record, which the logger filtered before it got here.
    // What remains is WARN skipped and FATAL written.
    expectStats(ss, 2, 1, 1, 0, 0);

    // As a threshold OFF holds back even FATAL, first on the logger and then on the sink when it
    // is called directly.
    ASSERT_TRUE(tuzLogSetLevel(l, XLOG_OFF));
    r.Level = XLOG_FATAL;
    EXPECT_EQ(tuzLogSubmit(l, &r), XLOG_RESULT_SKIPPED);
    ASSERT_TRUE(tuzLogSinkSetLevel(s, XLOG_OFF));
    EXPECT_EQ(tuzLogSinkSubmit(s, &r), XLOG_RESULT_SKIPPED);
    EXPECT_EQ(p.writes, 1);
    // The test still holds its own sink reference, so freeing the logger must not drop the sink's
    // data yet.
    tuzLogFree(l);
    EXPECT_EQ(p.drops, 0);
    tuzLogSinkFree(s);
    EXPECT_EQ(p.drops, 1);
}

TEST(LoggerSubmit, SinksSeeTheLoggersNameAndSinkSubmitPassesItThrough)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    Probe p;
    xlogsink *s = makeSink(p);
    ASSERT_TRUE(tuzLogAttach(l, s));
    xlogrecord r = record();
    // A logger shows its sinks its own name in place of this one. The caller's record is left
    // alone, since the direct sink submission that follows still delivers "other".
    r.Logger = sv("other");
    EXPECT_EQ(tuzLogSubmit(l, &r), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(tuzLogSinkSubmit(s, &r), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("plain")), XLOG_RESULT_WRITTEN);
    ASSERT_EQ(p.loggers.size(), 3u);
    EXPECT_EQ(p.loggers[0], "app");
    EXPECT_EQ(p.loggers[1], "other");
    EXPECT_EQ(p.loggers[2], "app");
    EXPECT_EQ(p.messages[2], "plain");
    tuzLogSinkFree(s);
    tuzLogFree(l);
}

TEST(LoggerSubmit, CallbackResultsAndTheCallersError)
{
    Probe p;
    xlogsink *s = makeSink(p);
    const xlogrecord r = record();
    struct Case {
        // Kept as an int so the table can hold 3 and -2, which no result has. They are copied
        // bytewise into the probe and must come back as an internal error.
        int answer;
        bool raise;
        xlogresult result;
        ExpectedError error;  // kind NONE: the caller's error stays
    } cases[] = {
        {XLOG_RESULT_WRITTEN, false, XLOG_RESULT_WRITTEN, {XERR_NONE}},
        {XLOG_RESULT_DROPPED, true, XLOG_RESULT_DROPPED, {XERR_NONE}},  // a stray error is dropped
        {XLOG_RESULT_SKIPPED, false, XLOG_RESULT_SKIPPED, {XERR_NONE}},
        {XLOG_RESULT_ERROR, false, XLOG_RESULT_ERROR,
         {XERR_IO, "tuz.log", XLOG_ERROR_CALLBACK, "write", "log sink write callback failed"}},
        {XLOG_RESULT_ERROR, true, XLOG_RESULT_ERROR, {XERR_IO, "probe", 7, nullptr, "probe failed"}},
        {3, false, XLOG_RESULT_ERROR, {XERR_INTERNAL}},
        {-2, false, XLOG_RESULT_ERROR, {XERR_INTERNAL}},
    };
    uint64_t failed = 0;
    for (const Case &c : cases) {
        memcpy(&p.answer, &c.answer, sizeof c.answer);
        p.raise = c.raise;
        // Lives for one pass of the loop, so each case begins with a new current error and ends
        // with none.
        CallerError mine;
        EXPECT_EQ(tuzLogSinkSubmit(s, &r), c.result) << c.answer;
        if (c.error.kind == XERR_NONE) {
            EXPECT_TRUE(mine.current());
        } else {
            ++failed;
            checkError(c.error);
            // An error the library makes itself must not carry the caller's earlier error as its
            // cause. The case left out is the probe's own error, passed on as raised.
            if (c.error.kind != XERR_IO || !c.raise) {
                EXPECT_EQ(tuzErrorCause(tuzGetError()), nullptr);
            }
        }
    }
    xlogstats ss{};
    ASSERT_TRUE(tuzLogSinkStats(s, &ss));
    // Four of the seven cases count as failed: the two ERROR answers and the two values out of
    // range.
    EXPECT_EQ(ss.Failed, failed);
    tuzLogSinkFree(s);
}

TEST(LoggerSubmit, FirstFailingSinksErrorStaysAndOthersStillWrite)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    Probe writer, failing, second;
    failing.answer = second.answer = XLOG_RESULT_ERROR;
    failing.raise = true;
    // The order matters: the sink with its own error comes first, and the last one fails without
    // raising any. The library's general error for that later failure must not replace the first.
    xlogsink *sinks[] = {makeSink(failing), makeSink(writer), makeSink(second)};
    for (xlogsink *s : sinks) {
        ASSERT_TRUE(tuzLogAttach(l, s));
        tuzLogSinkFree(s);
    }
    {
        CallerError mine;
        EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("x")), XLOG_RESULT_ERROR);
        checkError({XERR_IO, "probe", 7, nullptr, "probe failed"});
    }
    EXPECT_EQ(writer.writes, 1);
    EXPECT_EQ(second.writes, 1);
    EXPECT_EQ(tuzLogSinkCount(l), 3u);  // the list survives failures
    // The sinks' creation references are already gone, so this releases the last ones. The probes
    // live until the end of the test, so their drop callbacks can still run.
    ASSERT_EQ(tuzLogDetachAll(l), 3u);
    {
        CallerError mine;
        // Without sinks the record is skipped, which is no failure, so the caller's error must
        // stay current.
        EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("x")), XLOG_RESULT_SKIPPED);
        EXPECT_TRUE(mine.current());
    }
    tuzLogFree(l);
}

TEST(LoggerAttach, ExistsDetachAndSharedSinks)
{
    xlogger *a = tuzLogCreate(sv("a"), XLOG_TRACE);
    xlogger *b = tuzLogCreate(sv("b"), XLOG_TRACE);
    Probe p, q;
    xlogsink *s = makeSink(p);
    xlogsink *t = makeSink(q);
    ASSERT_TRUE(tuzLogAttach(a, s));
    EXPECT_FALSE(tuzLogAttach(a, s));
    expectError({XERR_EXISTS});
    EXPECT_EQ(tuzLogSinkCount(a), 1u);
    {
        CallerError mine;
        // Detaching a sink that is not attached returns false but sets no error, so false alone
        // does not mean that something failed.
        EXPECT_FALSE(tuzLogDetach(a, t));
        EXPECT_TRUE(mine.current());
        EXPECT_FALSE(tuzLogDetach(b, t));  // no list at all
        EXPECT_TRUE(mine.current());
    }
    ASSERT_TRUE(tuzLogAttach(a, t));
    ASSERT_TRUE(tuzLogAttach(b, s));
    EXPECT_EQ(tuzLog(a, XLOG_INFO, sv("1")), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(tuzLog(b, XLOG_INFO, sv("2")), XLOG_RESULT_WRITTEN);
    // One sink serves both loggers and sees their records in the order they were submitted.
    EXPECT_EQ(p.messages, (std::vector<std::string>{"1", "2"}));
    // Returns how many sinks were removed, so a second call on the now empty logger gives 0.
    EXPECT_EQ(tuzLogDetachAll(b), 1u);
    EXPECT_EQ(tuzLogDetachAll(b), 0u);
    EXPECT_EQ(tuzLog(a, XLOG_INFO, sv("3")), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(p.writes, 3);
    EXPECT_TRUE(tuzLogDetach(a, s));  // order of the rest is kept
    EXPECT_EQ(tuzLogSinkCount(a), 1u);
    EXPECT_FALSE(tuzLogAttach(nullptr, s));
    expectArgument();
    // Both loggers have let go of this sink, so the free runs the drop at once. The other sink is
    // still attached, and its drop waits for the detach below.
    tuzLogSinkFree(s);
    EXPECT_EQ(p.drops, 1);  // the last reference was the caller's
    tuzLogSinkFree(t);
    EXPECT_EQ(q.drops, 0);
    EXPECT_TRUE(tuzLogDetach(a, t));
    EXPECT_EQ(q.drops, 1);
    EXPECT_EQ(tuzLogSinkCount(a), 0u);
    tuzLogFree(a);
    tuzLogFree(b);
}

TEST(LoggerFlush, EverySinkFlushedFirstFailureKept)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    EXPECT_TRUE(tuzLogFlush(l));  // no sinks
    Probe ok, silent, loud;
    silent.flushOk = loud.flushOk = false;
    loud.raise = true;
    xlogsink *sinks[] = {makeSink(ok), makeSink(silent), makeSink(loud)};
    // A sink without a flush callback counts as flushed successfully. It shares the first probe
    // but is never attached, so it does not disturb the flush counts below.
    xlogsinkconfig noFlush{sv("nf"), XLOG_TRACE, probeWrite, nullptr, nullptr, &ok};
    xlogsink *plain = tuzLogSinkCreate(&noFlush);
    EXPECT_TRUE(tuzLogSinkFlush(plain));
    for (xlogsink *s : sinks) {
        ASSERT_TRUE(tuzLogAttach(l, s));
        tuzLogSinkFree(s);
    }
    {
        CallerError mine;
        // The second sink fails silently and gets the library's error. The third raises its own
        // later, but the first failure is kept, and the counts show that flushing went on past it.
        EXPECT_FALSE(tuzLogFlush(l));
        checkError({XERR_IO, "tuz.log", XLOG_ERROR_CALLBACK, "flush", "log sink flush callback failed"});
    }
    EXPECT_EQ(ok.flushes, 1);
    EXPECT_EQ(silent.flushes, 1);
    EXPECT_EQ(loud.flushes, 1);
    // The pointer is still valid because the logger holds the last reference. The detach gives
    // that up, so the entry must not be used afterwards.
    EXPECT_TRUE(tuzLogDetach(l, sinks[1]));
    // With the silent sink gone the third is the first to fail, so its own error with code 8 comes
    // through.
    EXPECT_FALSE(tuzLogFlush(l));
    expectError({XERR_IO, "probe", 8});
    tuzLogSinkFree(plain);
    tuzLogFree(l);
}

TEST(LoggerPrintf, FormatsBeforeFilteringAndRefusesPercentN)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_WARN);
    Probe p;
    xlogsink *s = makeSink(p);
    ASSERT_TRUE(tuzLogAttach(l, s));
    EXPECT_EQ(tuzLogPrintf(l, XLOG_ERROR, "disk %s at %d%%", "full", 97), XLOG_RESULT_WRITTEN);
    const xlogfield f = tuzLogFieldInt(sv("n"), 1);
    EXPECT_EQ(tuzLogFieldsPrintf(l, XLOG_WARN, &f, 1, "%u items", 3u), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(tuzLogSourcePrintf(l, XLOG_WARN, nullptr, 0, sv("a.c"), sv("fn"), 3, 9, "x=%.1f", 1.5),
              XLOG_RESULT_WRITTEN);
    EXPECT_EQ(p.messages, (std::vector<std::string>{"disk full at 97%", "3 items", "x=1.5"}));
    int n = 0;
    // TRACE lies below the WARN threshold, so a check of the level before the format would have
    // returned SKIPPED here.
    EXPECT_EQ(tuzLogPrintf(l, XLOG_TRACE, "%n", &n), XLOG_RESULT_ERROR);  // refused though filtered
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
    EXPECT_EQ(tuzLogPrintf(l, XLOG_TRACE, "quiet %d", 1), XLOG_RESULT_SKIPPED);
    // Five calls but four submissions: three written and the quiet one skipped. The refused format
    // never became a record.
    expectStats(stats(l), 4, 3, 1, 0, 0);
    tuzLogSinkFree(s);
    tuzLogFree(l);
}

TEST(LoggerDefault, SetTakeAndClear)
{
    // Expects no default logger left over from another test, so a test that sets one has to clear
    // it again. Having none is not an error.
    EXPECT_EQ(tuzLogDefault(), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    xlogger *a = tuzLogCreate(sv("a"), XLOG_INFO);
    xlogger *b = tuzLogCreate(sv("b"), XLOG_INFO);
    ASSERT_TRUE(tuzLogSetDefault(a));
    // Hands out a new reference, which the free below gives back. Without that the logger would
    // outlive the test.
    xlogger *d = tuzLogDefault();
    EXPECT_EQ(d, a);
    tuzLogFree(d);
    EXPECT_EQ(tuzLogTakeDefaultIf(b), nullptr);  // not the default: nothing changes
    EXPECT_EQ(tuzGetError(), nullptr);
    ASSERT_TRUE(tuzLogSetDefault(b));  // a keeps only the caller's reference now
    // Clears the default and passes its reference to the caller. The creation reference still
    // exists, so this logger is freed twice in total.
    EXPECT_EQ(tuzLogTakeDefaultIf(b), b);
    tuzLogFree(b);  // the default's reference, handed over
    EXPECT_EQ(tuzLogDefault(), nullptr);
    ASSERT_TRUE(tuzLogSetDefault(a));
    ASSERT_TRUE(tuzLogSetDefault(nullptr));
    EXPECT_EQ(tuzLogDefault(), nullptr);
    EXPECT_EQ(tuzLogTakeDefaultIf(nullptr), nullptr);
    tuzLogFree(a);
    tuzLogFree(b);
}

// A sink that logs to, attaches to and detaches from its own logger inside
// its callback: the logger holds no lock while a sink runs.
struct Reentrant {
    xlogger *logger;
    xlogsink *self;
    xlogsink *other;
    // Nonzero while a callback is running. It keeps the nested record from starting the same steps
    // again without end.
    int depth = 0;
    int writes = 0;
};

xlogresult reentrantWrite(const xlogrecord *, ptr user)
{
    auto *r = static_cast<Reentrant *>(user);
    ++r->writes;
    // The post-increment lets the outer call see 0 and the nested one 1, so the nested call just
    // counts itself and returns.
    if (r->depth++ == 0) {
        EXPECT_EQ(tuzLog(r->logger, XLOG_INFO, sv("nested")), XLOG_RESULT_WRITTEN);
        // Comes after the nested record, so the newly attached sink must not see that one.
        EXPECT_TRUE(tuzLogAttach(r->logger, r->other));
        // Removes the sink whose callback is still running. The test holds its own reference to
        // it, so it stays alive until the callback returns.
        EXPECT_TRUE(tuzLogDetach(r->logger, r->self));
        EXPECT_EQ(tuzLogSinkCount(r->logger), 1u);
        xlogstats s{};
        EXPECT_TRUE(tuzLogFlush(r->logger));
        EXPECT_TRUE(tuzLogStats(r->logger, &s));
    }
    r->depth--;
    return XLOG_RESULT_WRITTEN;
}

TEST(LoggerReentry, SinkLogsAttachesAndDetachesOnItsOwnLogger)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    Probe p;
    Reentrant r{l, nullptr, makeSink(p)};
    xlogsinkconfig c{sv("re"), XLOG_TRACE, reentrantWrite, nullptr, nullptr, &r};
    // The sink's user data is the structure that also has to point at the sink, so this member can
    // be filled in only after creation.
    r.self = tuzLogSinkCreate(&c);
    ASSERT_TRUE(tuzLogAttach(l, r.self));
    EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("outer")), XLOG_RESULT_WRITTEN);
    // One call for the outer record and one for the nested one. After that the sink is detached,
    // so the count stays at 2.
    EXPECT_EQ(r.writes, 2);
    EXPECT_EQ(p.writes, 0);  // attached after the nested record was delivered
    EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("after")), XLOG_RESULT_WRITTEN);
    EXPECT_EQ(r.writes, 2);
    EXPECT_EQ(p.messages, (std::vector<std::string>{"after"}));
    tuzLogSinkFree(r.self);
    tuzLogSinkFree(r.other);
    tuzLogFree(l);
}

// Relaxed order is enough, because each addition is atomic and the totals are read after the
// threads have been joined.
xlogresult countWrite(const xlogrecord *, ptr user)
{
    static_cast<std::atomic<uint64_t> *>(user)->fetch_add(1, std::memory_order_relaxed);
    return XLOG_RESULT_WRITTEN;
}

TEST(LoggerConcurrency, SubmittersLoseNothingWhileAnotherThreadAttachesAndDetaches)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 4000;
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    // The first counter belongs to a sink that stays attached and must miss nothing. The second
    // belongs to the one that comes and goes.
    std::atomic<uint64_t> kept{0}, churned{0};
    xlogsinkconfig keepConfig{sv("kept"), XLOG_TRACE, countWrite, nullptr, nullptr, &kept};
    xlogsinkconfig churnConfig{sv("churn"), XLOG_TRACE, countWrite, nullptr, nullptr, &churned};
    xlogsink *keep = tuzLogSinkCreate(&keepConfig);
    xlogsink *churn = tuzLogSinkCreate(&churnConfig);
    ASSERT_TRUE(tuzLogAttach(l, keep));
    std::atomic<int> running{kThreads};
    // Holds the submitters back until all have been created, so that they run together and against
    // the attach loop.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            const xlogfield f = tuzLogFieldInt(sv("t"), t);
            // WRITTEN is expected on each call whether or not the second sink is attached at that
            // moment, because the permanent one always writes.
            for (int i = 0; i < kRecords; ++i)
                EXPECT_EQ(tuzLogFields(l, XLOG_INFO, sv("m"), &f, 1), XLOG_RESULT_WRITTEN);
            // Must follow the last record, since the main thread stops attaching and detaching
            // once this reaches 0.
            running--;
        });
    }
    go = true;
    uint64_t cycles = 0;
    while (running.load() > 0) {
        ASSERT_TRUE(tuzLogAttach(l, churn));
        ASSERT_TRUE(tuzLogDetach(l, churn));
        ++cycles;
    }
    for (std::thread &t : threads)
        t.join();
    // The permanent sink must see exactly 8 * 4000 = 32000 records. A lower number would mean that
    // a change of the list lost a record.
    EXPECT_EQ(kept.load(), uint64_t(kThreads) * kRecords);
    // How many records the other sink catches depends on timing, from none to every one, so there
    // is just an upper bound.
    EXPECT_LE(churned.load(), uint64_t(kThreads) * kRecords);
    const xlogstats s = stats(l);
    EXPECT_EQ(s.Submitted, uint64_t(kThreads) * kRecords);
    EXPECT_EQ(s.Written, uint64_t(kThreads) * kRecords);
    // Zero cycles would mean the submitters ended before the first attach, and the run would have
    // tested no race.
    EXPECT_GT(cycles, 0u);
    tuzLogSinkFree(keep);
    tuzLogSinkFree(churn);
    tuzLogFree(l);
}

TEST(LoggerAllocation, SubmissionAllocatesNothing)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    std::atomic<uint64_t> n{0};
    xlogsinkconfig c{sv("count"), XLOG_TRACE, countWrite, nullptr, nullptr, &n};
    xlogsink *s = tuzLogSinkCreate(&c);
    ASSERT_TRUE(tuzLogAttach(l, s));
    const xlogfield fields[] = {tuzLogFieldInt(sv("a"), 1), tuzLogFieldString(sv("b"), sv("v"))};
    // One record before counting starts keeps any allocation made on first use out of the
    // measurement.
    ASSERT_EQ(tuzLogFields(l, XLOG_INFO, sv("warm"), fields, 2), XLOG_RESULT_WRITTEN);
    // The setting is remembered and put back afterwards, so the tests that follow run as they
    // would have without this one.
    const bool was = tuzMemStatsEnabled();
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(tuzLogFields(l, XLOG_INFO, sv("m"), fields, 2), XLOG_RESULT_WRITTEN);
    xmemstats m{};
    tuzMemStatsGet(&m);
    tuzMemStatsEnable(was);
    // The sum covers the whole loop, callback included, so the sink's write must not allocate
    // either. countWrite just adds to an atomic.
    EXPECT_EQ(m.MallocCalls + m.CallocCalls + m.ReallocCalls + m.MemDupCalls, 0u);
    tuzLogSinkFree(s);
    tuzLogFree(l);
}

// ---- ownership ------------------------------------------------------------

struct Owned {
    int traces = 0;
};

// Never calls the visitor, so the sink's data reports no references of its own, and counts how
// often it was asked. The const_cast is allowed because the Owned objects here are not const.
bool ownedTrace(const void *user, tuzownershipvisitor, ptr)
{
    const_cast<Owned *>(static_cast<const Owned *>(user))->traces++;
    return true;
}
bool ownedSafe(const void *) { return true; }
xlogresult ownedWrite(const xlogrecord *, ptr) { return XLOG_RESULT_WRITTEN; }

// The size comes first and is checked on binding. Policies are told apart by address, so each must
// outlive the sinks bound to it, which these globals do.
const xlogsinkownershipv1 kPolicy = {sizeof(xlogsinkownershipv1), ownedTrace, ownedSafe};
const xlogsinkownershipv1 kOtherPolicy = {sizeof(xlogsinkownershipv1), ownedTrace, nullptr};

int gDrops = 0;
void countDrop(ptr) { ++gDrops; }

// Appends without clearing, so callers empty the vector between traces when they count. It returns
// true each time, so a failed trace cannot come from here.
bool collect(tuzownershipref ref, ptr context)
{
    static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
    return true;
}

TEST(LoggerOwnership, BindingRefsAndAdapters)
{
    Owned owned;
    xlogsinkconfig c{sv("o"), XLOG_TRACE, ownedWrite, nullptr, countDrop, &owned};
    xlogsink *s = tuzLogSinkCreate(&c);
    // Before a policy is bound the sink has no ownership operations and does not count as safe for
    // workers.
    EXPECT_EQ(tuzLogSinkOwnership(s).Ops, nullptr);
    EXPECT_FALSE(tuzLogSinkWorkerSafe(s));
    EXPECT_FALSE(tuzLogSinkWorkerSafe(nullptr));
    xlogsinkownershipv1 wrongSize = kPolicy;
    wrongSize.size = 16;
    EXPECT_FALSE(tuzLogSinkBindOwnershipV1(s, &wrongSize));
    expectArgument();
    // Binding needs the caller to hold the sole reference. The extra one makes it fail with a
    // state error, and freeing it lets the same call succeed.
    xlogsink *extra = tuzLogSinkRef(s);
    EXPECT_FALSE(tuzLogSinkBindOwnershipV1(s, &kPolicy));  // two references
    expectState();
    tuzLogSinkFree(extra);
    ASSERT_TRUE(tuzLogSinkBindOwnershipV1(s, &kPolicy));
    // A policy can be bound once. The refused second one leaves the first in place, as the pointer
    // comparison below confirms.
    EXPECT_FALSE(tuzLogSinkBindOwnershipV1(s, &kOtherPolicy));
    expectState();
    EXPECT_EQ(tuzLogSinkOwnershipPolicyV1Get(s), &kPolicy);
    EXPECT_TRUE(tuzLogSinkWorkerSafe(s));

    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    const tuzownershipref lr = tuzLogOwnership(l);
    ASSERT_NE(tuzLogOwnershipAdapterV1(lr), nullptr);
    size_t count = 0;
    ASSERT_TRUE(lr.Ops->Count(lr.Data, &count));
    // The count is still 1, so asking for the ownership reference did not add one to the logger.
    EXPECT_EQ(count, 1u);
    std::vector<tuzownershipref> edges;
    ASSERT_TRUE(lr.Ops->Trace(lr.Data, collect, &edges));
    EXPECT_TRUE(edges.empty());  // no sink attached
    ASSERT_TRUE(tuzLogAttach(l, s));
    ASSERT_TRUE(lr.Ops->Trace(lr.Data, collect, &edges));
    ASSERT_EQ(edges.size(), 1u);
    const tuzownershipref list = edges[0];
    // The logger does not refer to its sinks directly: its edge leads to a list object with an
    // adapter of its own, and that list leads to the sink.
    EXPECT_NE(tuzLogOwnershipAdapterV1(list), nullptr);
    EXPECT_NE(tuzLogOwnershipAdapterV1(list), tuzLogOwnershipAdapterV1(lr));
    edges.clear();
    ASSERT_TRUE(list.Ops->Trace(list.Data, collect, &edges));
    ASSERT_EQ(edges.size(), 1u);
    const tuzownershipref sr = tuzLogSinkOwnership(s);
    EXPECT_EQ(edges[0].Data, sr.Data);
    EXPECT_EQ(edges[0].Ops, sr.Ops);
    ASSERT_TRUE(sr.Ops->Count(sr.Data, &count));
    // One reference is the test's and the other is the list's.
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(sr.Ops->Trace(sr.Data, collect, &edges));
    // Exactly one, so tracing the logger and the list did not run the sink's policy. Just the
    // sink's own trace did.
    EXPECT_EQ(owned.traces, 1);

    // The sink adapter admits only a listed policy identity.
    const xlogsinkownershipv1 *only[] = {&kOtherPolicy};
    // The null entry is passed over, and the bound policy behind it is still found.
    const xlogsinkownershipv1 *both[] = {nullptr, &kPolicy};
    EXPECT_EQ(tuzLogSinkOwnershipAdapterV1(sr, only, 1), nullptr);
    EXPECT_EQ(tuzLogSinkOwnershipAdapterV1(sr, nullptr, 1), nullptr);
    EXPECT_EQ(tuzLogSinkOwnershipAdapterV1(lr, both, 2), nullptr);
    const tuzownershipadapterv1 *sa = tuzLogSinkOwnershipAdapterV1(sr, both, 2);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(tuzLogOwnershipAdapterV1(sr), nullptr);

    // A claimed object refuses references; Restore gives it back.
    const tuzownershipadapterv1 *la = tuzLogOwnershipAdapterV1(lr);
    // The address of the token identifies who holds a claim and its value plays no part. The
    // holder may claim again, while a different address is refused.
    int token = 0, stranger = 0;
    ASSERT_TRUE(la->Claim(lr.Data, &token));
    EXPECT_TRUE(la->Claim(lr.Data, &token));
    EXPECT_FALSE(la->Claim(lr.Data, &stranger));
    EXPECT_EQ(tuzLogRef(l), nullptr);
    expectState();
    EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("x")), XLOG_RESULT_ERROR);
    expectState();
    // Takes the same token that made the claim. Afterwards the logger accepts records again.
    la->Restore(lr.Data, &token);
    EXPECT_EQ(tuzLog(l, XLOG_INFO, sv("x")), XLOG_RESULT_WRITTEN);

    // Clear and Finish: the logger gives its list away, the sink its data,
    // each once.
    ASSERT_TRUE(la->Claim(lr.Data, &token));
    la->Clear(lr.Data, &token);
    // Once cleared, the logger can no longer be counted or claimed by anyone else, but the holder
    // of the token can still finish it.
    EXPECT_FALSE(lr.Ops->Count(lr.Data, &count));
    EXPECT_FALSE(la->Claim(lr.Data, &stranger));
    ASSERT_TRUE(la->Finish(lr.Data, &token));
    // Finishing a second time succeeds and does nothing more. The sink's count below is 1, so the
    // list's reference was released just once.
    ASSERT_TRUE(la->Finish(lr.Data, &token));
    ASSERT_TRUE(sr.Ops->Count(sr.Data, &count));
    EXPECT_EQ(count, 1u);  // the list's reference went with it
    ASSERT_TRUE(sa->Claim(sr.Data, &token));
    sa->Clear(sr.Data, &token);
    // Reset right before Finish, so the 1 below can come only from the two Finish calls, and the
    // second one adds nothing.
    gDrops = 0;
    ASSERT_TRUE(sa->Finish(sr.Data, &token));
    ASSERT_TRUE(sa->Finish(sr.Data, &token));
    EXPECT_EQ(gDrops, 1);
    // Ends the sink object without running the drop callback again, because Finish has already
    // given the data away. Neither object goes through its normal free function in this test.
    sa->Drop(sr.Data);
    EXPECT_EQ(gDrops, 1);
    la->Drop(lr.Data);
}

TEST(LoggerOwnership, InspectorSeesLoggerListAndSink)
{
    Owned owned;
    xlogsinkconfig c{sv("o"), XLOG_TRACE, ownedWrite, nullptr, nullptr, &owned};
    xlogsink *s = tuzLogSinkCreate(&c);
    ASSERT_TRUE(tuzLogSinkBindOwnershipV1(s, &kPolicy));
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    ASSERT_TRUE(tuzLogAttach(l, s));
    const tuzownershipref anchors[] = {tuzLogOwnership(l)};
    tuzownershipresult r{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(r.NodeCount, 3u);  // logger, list, sink
    EXPECT_EQ(r.EdgeCount, 2u);
    // References that no edge accounts for. The logger has 1 and no edge leads to it; the sink has
    // 2, of which the list explains one. Once the test frees its sink reference, just the logger
    // remains.
    EXPECT_EQ(r.ExternalRootCount, 2u);  // our logger and sink references
    tuzLogSinkFree(s);
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(r.ExternalRootCount, 1u);
    tuzLogFree(l);
}

TEST(LoggerOwnership, ListTraceFailsAtAnUnboundSink)
{
    xlogger *l = tuzLogCreate(sv("app"), XLOG_TRACE);
    std::atomic<uint64_t> n{0};
    xlogsinkconfig c{sv("plain"), XLOG_TRACE, countWrite, nullptr, nullptr, &n};
    xlogsink *s = tuzLogSinkCreate(&c);
    ASSERT_TRUE(tuzLogAttach(l, s));
    tuzLogSinkFree(s);
    const tuzownershipref lr = tuzLogOwnership(l);
    std::vector<tuzownershipref> edges;
    // Succeeds although the sink has no policy, because the logger's trace ends at its list and
    // does not look at the sinks.
    ASSERT_TRUE(lr.Ops->Trace(lr.Data, collect, &edges));
    ASSERT_EQ(edges.size(), 1u);
    std::vector<tuzownershipref> inner;
    // The list has to report its sink, but a sink without a bound policy has no ownership
    // operations to report, so the trace fails.
    EXPECT_FALSE(edges[0].Ops->Trace(edges[0].Data, collect, &inner));
    EXPECT_EQ(tuzLogOwnership(nullptr).Data, nullptr);
    tuzLogFree(l);
}

}  // namespace
