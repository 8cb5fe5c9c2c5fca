// Schedules: definition bounds, recurrences in UTC and fixed offsets, the
// registry's lifetime entries and generations (register, restore, replace,
// revert, enable, unregister), claims under the misfire and overlap
// policies, explicit triggers, and a runtime released with claims held.
#include "tarn/tarn_test_util.h"

#include <tuz/time.h>

#include <string>
#include <vector>

using tarntest::createRuntime;
using tarntest::Runtime;

namespace {

constexpr int64_t kMinute = 60ll * 1000000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

int64_t utcUs(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    xtime t;
    EXPECT_TRUE(tuzDateTime(y, mo, d, h, mi, s, 0, &t));
    int64_t ms = 0;
    EXPECT_TRUE(tuzTimeToUnixMs(t, &ms));
    return ms * 1000;
}

const int64_t kStart = utcUs(2026, 1, 7, 10);  // a Wednesday

// The result holds plain pointers, so the id passed in must live until the config has been used. A
// temporary string is enough for a registration in the same statement, as the runtime makes its
// own copy.
tarn_schedule_config config(const char *id = "job", tarn_schedule_frequency frequency = TARN_SCHEDULE_HOURLY,
                            int64_t start = kStart)
{
    tarn_schedule_config c;
    tarnScheduleConfigInit(&c);
    c.sScheduleId = id;
    c.sLabel = "label";
    c.sAgentProfile = "reporter";
    c.sInput = "summarise";
    c.eFrequency = frequency;
    c.iStartAtUs = start;
    return c;
}

// ASSERT in a void helper leaves the helper only; the calling test carries on after a failed
// registration.
void registerOk(tarn_runtime *rt, const tarn_schedule_config &c)
{
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterSchedule(rt, &c, &e)) << e.sMessage;
}

tarn_schedule_info info(tarn_runtime *rt, const char *id)
{
    tarn_schedule_info i;
    tarnScheduleInfoInit(&i);
    EXPECT_TRUE(tarnRuntimeScheduleGetInfo(rt, id, &i)) << id;
    return i;
}

// The wake time starts at -1 because 0 is a real answer, meaning nothing is left to wait for. The
// constructor prepares the claim record, whose ABI field is checked on the way in.
struct Claim {
    bool claimed = false;
    int64_t wake = -1;
    tarn_schedule_claim c;
    Claim() { tarnScheduleClaimInit(&c); }
};

// Takes at most one due occurrence per call. Finding nothing due still counts as success, so
// callers must look at claimed rather than at the return value.
Claim claimAt(tarn_runtime *rt, int64_t now)
{
    Claim out;
    tarn_error e;
    EXPECT_TRUE(tarnRuntimeClaimDueSchedule(rt, now, &out.c, &out.claimed, &out.wake, &e)) << e.sMessage;
    return out;
}

// Ends the run behind a claim, which gives the schedule its concurrent-run slot back.
void finish(tarn_runtime *rt, uint64_t task)
{
    tarn_error e;
    EXPECT_TRUE(tarnRuntimeFinishScheduledTask(rt, task, TARN_RESULT_OK, "done", &e)) << e.sMessage;
}

void expectError(const tarn_error &e, tarn_error_code code, const char *message)
{
    EXPECT_EQ(e.eCode, code) << e.sMessage;
    EXPECT_STREQ(e.sMessage, message);
}

int64_t nextAfter(const tarn_schedule_config &c, int64_t after)
{
    // Both outputs start as a combination that the call may not leave behind: -1 and true.
    // Afterwards 0 must go with false, and any other time with true.
    int64_t next = -1;
    bool has = true;
    tarn_error e;
    EXPECT_TRUE(tarnScheduleNextOccurrence(&c, after, &next, &has, &e)) << e.sMessage;
    EXPECT_EQ(has, next != 0);
    return next;
}

}  // namespace

TEST(TarnSchedule, DefinitionBounds)
{
    Runtime rt(createRuntime());
    // In the input length the shift binds tighter than the or, so 1 << 20 | 1 is 1,048,577
    // characters, one more than 1 MiB. The strings are declared out here because a config stores
    // only pointers to them.
    std::string id129(129, 'a'), label2049(2049, 'l'), notify501(501, 'n'), session4097(4097, 's'),
        profile257(257, 'p'), input(size_t(1) << 20 | 1, 'i');
    using Edit = void (*)(tarn_schedule_config &, const std::string &);
    const struct {
        const char *name;
        Edit edit;
        const std::string *text;
    } cases[] = {
        {"empty id", [](tarn_schedule_config &c, const std::string &) { c.sScheduleId = ""; }, nullptr},
        {"long id", [](tarn_schedule_config &c, const std::string &t) { c.sScheduleId = t.c_str(); }, &id129},
        {"id with a slash", [](tarn_schedule_config &c, const std::string &) { c.sScheduleId = "a/b"; }, nullptr},
        {"no label", [](tarn_schedule_config &c, const std::string &) { c.sLabel = nullptr; }, nullptr},
        {"long label", [](tarn_schedule_config &c, const std::string &t) { c.sLabel = t.c_str(); }, &label2049},
        {"long notify", [](tarn_schedule_config &c, const std::string &t) { c.sNotify = t.c_str(); }, &notify501},
        {"long session", [](tarn_schedule_config &c, const std::string &t) { c.sOwnerSession = t.c_str(); },
         &session4097},
        {"empty profile", [](tarn_schedule_config &c, const std::string &) { c.sAgentProfile = ""; }, nullptr},
        {"long profile", [](tarn_schedule_config &c, const std::string &t) { c.sAgentProfile = t.c_str(); },
         &profile257},
        {"long input", [](tarn_schedule_config &c, const std::string &t) { c.sInput = t.c_str(); }, &input},
        {"frequency",
         [](tarn_schedule_config &c, const std::string &) { c.eFrequency = static_cast<tarn_schedule_frequency>(5); },
         nullptr},
        {"interval", [](tarn_schedule_config &c, const std::string &) { c.uInterval = 1000001; }, nullptr},
        {"start 0", [](tarn_schedule_config &c, const std::string &) { c.iStartAtUs = 0; }, nullptr},
        {"mask bit 7", [](tarn_schedule_config &c, const std::string &) { c.uWeekdayMask = 0x80; }, nullptr},
        {"timezone",
         [](tarn_schedule_config &c, const std::string &) { c.eTimezone = static_cast<tarn_schedule_timezone>(3); },
         nullptr},
        {"offset range",
         [](tarn_schedule_config &c, const std::string &) {
             // An offset other than 0 is valid only with the fixed-offset zone, so both fields are
             // set here. That leaves 86400, a full day, as the one fault.
             c.eTimezone = TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET;
             c.iUtcOffsetSeconds = 86400;
         },
         nullptr},
        {"offset outside a fixed zone", [](tarn_schedule_config &c, const std::string &) { c.iUtcOffsetSeconds = 1; },
         nullptr},
        {"fold",
         [](tarn_schedule_config &c, const std::string &) {
             c.eFoldPolicy = static_cast<tarn_schedule_fold_policy>(2);
         },
         nullptr},
        {"misfire",
         [](tarn_schedule_config &c, const std::string &) {
             c.eMisfirePolicy = static_cast<tarn_schedule_misfire_policy>(3);
         },
         nullptr},
        {"grace", [](tarn_schedule_config &c, const std::string &) { c.uMisfireGraceSeconds = 31622401; }, nullptr},
        {"catch-up", [](tarn_schedule_config &c, const std::string &) { c.uMaxCatchUp = 65; }, nullptr},
        {"overlap",
         [](tarn_schedule_config &c, const std::string &) {
             c.eOverlapPolicy = static_cast<tarn_schedule_overlap_policy>(2);
         },
         nullptr},
        {"concurrency", [](tarn_schedule_config &c, const std::string &) { c.uMaxConcurrentRuns = 17; }, nullptr},
        {"abi", [](tarn_schedule_config &c, const std::string &) { c.uAbiVersion = 9; }, nullptr},
        {"size", [](tarn_schedule_config &c, const std::string &) { c.uSize = 16; }, nullptr},
    };
    const std::string none;
    for (const auto &c : cases) {
        // A fresh valid config each round keeps the edits apart, so a refusal can be traced to the
        // case named in the message.
        tarn_schedule_config cfg = config();
        c.edit(cfg, c.text ? *c.text : none);
        tarn_error e;
        EXPECT_FALSE(tarnRuntimeRegisterSchedule(rt, &cfg, &e)) << c.name;
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime schedule configuration");
        // Values that a refusal may not leave in place: the call has to reset them to 0 and false
        // even though it fails.
        int64_t next = 5;
        bool has = true;
        // The recurrence query refuses the same definitions as registration, but under its own
        // message. The time 0 passed here is valid in itself.
        EXPECT_FALSE(tarnScheduleNextOccurrence(&cfg, 0, &next, &has, &e)) << c.name;
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid schedule recurrence request");
        EXPECT_EQ(next, 0);
        EXPECT_FALSE(has);
    }
    EXPECT_EQ(tarnRuntimeScheduleCount(rt), 0u);

    tarn_schedule_config cfg = config();
    int64_t next;
    bool has;
    tarn_error e;
    // -1 is a valid starting point, meaning before everything, and the recurrence table below uses
    // it; -2 is the first value refused.
    EXPECT_FALSE(tarnScheduleNextOccurrence(&cfg, -2, &next, &has, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid schedule recurrence request");
    EXPECT_FALSE(tarnScheduleNextOccurrence(&cfg, 0, nullptr, &has, &e));

    // Zeros select the defaults; the extremes of each bound are accepted.
    cfg.uInterval = 0;
    cfg.uMisfireGraceSeconds = 0;
    cfg.uMaxCatchUp = 0;
    cfg.uMaxConcurrentRuns = 0;
    cfg.eTimezone = TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET;
    cfg.iUtcOffsetSeconds = -86399;
    // An offset of -86399 is one second short of a day and is accepted, while 86400 was refused
    // above.
    registerOk(rt, cfg);
    tarn_schedule_info i = info(rt, "job");
    EXPECT_EQ(i.tConfig.uInterval, 1u);
    EXPECT_EQ(i.tConfig.uMisfireGraceSeconds, 60u);
    EXPECT_EQ(i.tConfig.uMaxCatchUp, 1u);
    EXPECT_EQ(i.tConfig.uMaxConcurrentRuns, 1u);
    EXPECT_EQ(i.uGeneration, 1u);
    // Registration sets the cursor to the first occurrence, which for an hourly schedule is the
    // start itself.
    EXPECT_EQ(i.iNextOccurrenceAtUs, kStart);
    EXPECT_STREQ(i.tConfig.sInput, "summarise");
    EXPECT_NE(i.tConfig.sInput, cfg.sInput) << "the runtime keeps its own copy";
}

TEST(TarnSchedule, RecurrencesInUtcAndFixedOffsets)
{
    tarn_schedule_config hourly = config();
    tarn_schedule_config once = config("once", TARN_SCHEDULE_ONCE);
    tarn_schedule_config quarter = config("q", TARN_SCHEDULE_MINUTELY);
    quarter.uInterval = 15;
    // Starts 30 seconds before the largest int64 value, so a one-minute step would overflow. The
    // expected answer is 0, no further occurrence, not a wrapped time.
    tarn_schedule_config far = config("far", TARN_SCHEDULE_MINUTELY, INT64_MAX - 30 * 1000000);
    // The odd 123456 microseconds must survive the way through calendar days and back; a result
    // rounded to seconds or milliseconds would fail.
    tarn_schedule_config daily2 = config("d", TARN_SCHEDULE_DAILY, utcUs(2026, 1, 1, 8) + 123456);
    daily2.uInterval = 2;
    // At +5:30, 23:00 UTC on 31 December is already 04:30 on 1 January. The next 08:00 local falls
    // on that same local day, so the expected answer is 02:30 UTC on 1 January.
    tarn_schedule_config kolkata = config("k", TARN_SCHEDULE_DAILY, utcUs(2026, 1, 1, 2, 30));
    kolkata.eTimezone = TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET;
    kolkata.iUtcOffsetSeconds = 5 * 3600 + 1800;  // 08:00 local
    tarn_schedule_config wednesdays = config("w", TARN_SCHEDULE_WEEKLY);
    // Copied from the plain weekly config before the interval changes. Occurrences fall on days 0,
    // 14 and 28 from the start, so a search from day 15 must land on day 28.
    tarn_schedule_config everyOther = wednesdays;
    everyOther.uInterval = 2;
    tarn_schedule_config monFri = wednesdays;
    // Bit 1 is Monday and bit 5 is Friday, counting from Sunday at bit 0. The Wednesday start is
    // not in the mask, so the first occurrence comes two days later and the Monday after it on day
    // 5.
    monFri.uWeekdayMask = (1 << 1) | (1 << 5);
    const struct {
        const char *name;
        const tarn_schedule_config *c;
        // The search is strictly after this time: from kStart the hourly schedule gives kStart
        // plus an hour, and from one microsecond earlier it gives kStart itself.
        int64_t after;
        int64_t expected;
    } cases[] = {
        {"hourly at the start", &hourly, kStart, kStart + kHour},
        {"hourly just before", &hourly, kStart - 1, kStart},
        {"hourly from -1", &hourly, -1, kStart},
        {"once before", &once, kStart - 1, kStart},
        {"once after", &once, kStart, 0},
        {"every 15 minutes", &quarter, kStart + 16 * kMinute, kStart + 30 * kMinute},
        {"overflowing step", &far, INT64_MAX - 1, 0},
        {"every other day keeps microseconds", &daily2, utcUs(2026, 1, 2, 9), utcUs(2026, 1, 3, 8) + 123456},
        {"every other day, same day", &daily2, utcUs(2026, 1, 3, 7), utcUs(2026, 1, 3, 8) + 123456},
        {"fixed offset", &kolkata, utcUs(2026, 1, 1, 3), utcUs(2026, 1, 2, 2, 30)},
        {"fixed offset across the UTC date", &kolkata, utcUs(2025, 12, 31, 23), utcUs(2026, 1, 1, 2, 30)},
        {"weekly on the start's weekday", &wednesdays, kStart, kStart + 7 * kDay},
        {"every other week", &everyOther, kStart, kStart + 14 * kDay},
        {"every other week, later", &everyOther, kStart + 15 * kDay, kStart + 28 * kDay},
        {"mask: first allowed day after the start", &monFri, kStart - 1, kStart + 2 * kDay},
        {"mask: Friday then Monday", &monFri, kStart + 2 * kDay, kStart + 5 * kDay},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nextAfter(*c.c, c.after), c.expected) << c.name;
}

TEST(TarnSchedule, RegistryOperationsAndGenerations)
{
    Runtime rt(createRuntime());
    registerOk(rt, config("b"));
    registerOk(rt, config("a"));
    tarn_error e;
    tarn_schedule_config dup = config("a");
    // The refused duplicate uses up no generation: b holds 1, a holds 2, and the replacement below
    // still gets 3.
    EXPECT_FALSE(tarnRuntimeRegisterSchedule(rt, &dup, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime schedule id already exists");
    EXPECT_EQ(tarnRuntimeScheduleCount(rt), 2u);
    tarn_schedule_info i;
    tarnScheduleInfoInit(&i);
    ASSERT_TRUE(tarnRuntimeScheduleAt(rt, 0, &i));
    EXPECT_STREQ(i.tConfig.sScheduleId, "b") << "registry order";
    EXPECT_FALSE(tarnRuntimeScheduleAt(rt, 2, &i));
    // The output record is also an input: its ABI field is checked before it is filled, so index 0
    // fails now although it worked above.
    i.uAbiVersion = 9;
    EXPECT_FALSE(tarnRuntimeScheduleAt(rt, 0, &i));

    tarn_schedule_config replacement = config("a", TARN_SCHEDULE_DAILY);
    ASSERT_TRUE(tarnRuntimeReplaceSchedule(rt, &replacement, &e)) << e.sMessage;
    EXPECT_EQ(info(rt, "a").uGeneration, 3u);
    EXPECT_EQ(info(rt, "a").tConfig.eFrequency, TARN_SCHEDULE_DAILY);
    EXPECT_EQ(tarnRuntimeScheduleCount(rt), 2u);
    tarn_schedule_config unknown = config("zz");
    EXPECT_FALSE(tarnRuntimeReplaceSchedule(rt, &unknown, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime schedule was not found");
    // The id is still unknown, but the bad start time is what gets reported: the definition is
    // validated before the id is looked up.
    unknown.iStartAtUs = -1;
    EXPECT_FALSE(tarnRuntimeReplaceSchedule(rt, &unknown, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime schedule replacement");

    ASSERT_TRUE(tarnRuntimeSetScheduleEnabled(rt, "b", false, &e));
    EXPECT_FALSE(info(rt, "b").tConfig.bEnabled);
    ASSERT_TRUE(tarnRuntimeUnregisterSchedule(rt, "b", &e));
    EXPECT_EQ(tarnRuntimeScheduleCount(rt), 1u);
    EXPECT_FALSE(tarnRuntimeScheduleGetInfo(rt, "b", &i));
    // The plus turns both lambdas into plain function pointers of one type, which the braced list
    // needs in order to hold them together.
    for (auto op : {+[](tarn_runtime *r, tarn_error *er) { return tarnRuntimeUnregisterSchedule(r, "b", er); },
                    +[](tarn_runtime *r, tarn_error *er) { return tarnRuntimeSetScheduleEnabled(r, "b", true, er); }}) {
        EXPECT_FALSE(op(rt, &e));
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime schedule was not found");
    }
    EXPECT_FALSE(tarnRuntimeUnregisterSchedule(rt, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime and schedule id are required");
    EXPECT_FALSE(tarnRuntimeSetScheduleEnabled(nullptr, "a", true, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime and schedule id are required");
    // The id is free again for a new generation.
    registerOk(rt, config("b"));
    // The id comes back under 4, not its old 1. Numbers are not reused here, so id and generation
    // together tell this entry from the retired one.
    EXPECT_EQ(info(rt, "b").uGeneration, 4u);
}

TEST(TarnSchedule, LifetimeLimitCountsRetiredEntries)
{
    Runtime rt(createRuntime());
    for (int i = 0; i < 200; i++)
        registerOk(rt, config(("s" + std::to_string(i)).c_str()));
    tarn_schedule_config again = config("s0");
    tarn_error e;
    // Each replacement takes a new entry although the visible count stays the same: 200
    // registrations and 56 replacements reach the default limit of 256.
    for (int i = 0; i < 56; i++)
        ASSERT_TRUE(tarnRuntimeReplaceSchedule(rt, &again, &e)) << e.sMessage;
    for (int i = 1; i <= 16; i++)
        ASSERT_TRUE(tarnRuntimeUnregisterSchedule(rt, ("s" + std::to_string(i)).c_str(), &e));
    // Unregistering lowers the visible count from 200 to 184 but gives back no room, as the
    // refusals below show.
    EXPECT_EQ(tarnRuntimeScheduleCount(rt), 184u);
    // 256 entries lived (unregistering retires one, it frees nothing): the
    // 257th fails whatever its kind.
    tarn_schedule_config fresh = config("fresh");
    EXPECT_FALSE(tarnRuntimeRegisterSchedule(rt, &fresh, &e));
    expectError(e, TARN_ERROR_LIMIT, "runtime schedule limit was exceeded");
    EXPECT_FALSE(tarnRuntimeReplaceSchedule(rt, &again, &e));
    expectError(e, TARN_ERROR_LIMIT, "runtime schedule lifetime limit was exceeded");
    // The last successful replacement was the 256th entry; the refused one left both the schedule
    // and its generation alone.
    EXPECT_EQ(info(rt, "s0").uGeneration, 256u);
}

TEST(TarnSchedule, RestoreKeepsCursorAndGeneration)
{
    Runtime rt(createRuntime());
    tarn_schedule_info saved;
    tarnScheduleInfoInit(&saved);
    saved.tConfig = config("kept");
    saved.uGeneration = 40;
    // Must be a time that the definition really produces. Three hours after the start is an hourly
    // occurrence, while one microsecond more is refused below.
    saved.iNextOccurrenceAtUs = kStart + 3 * kHour;
    saved.iLastClaimedAtUs = kStart + 2 * kHour;
    saved.uClaimCount = 3;
    saved.uMisfireCount = 1;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRestoreSchedule(rt, &saved, &e)) << e.sMessage;
    tarn_schedule_info got = info(rt, "kept");
    EXPECT_EQ(got.uGeneration, 40u);
    EXPECT_EQ(got.iNextOccurrenceAtUs, saved.iNextOccurrenceAtUs);
    EXPECT_EQ(got.uClaimCount, 3u);
    EXPECT_EQ(got.uMisfireCount, 1u);
    registerOk(rt, config("later"));
    // Restoring generation 40 moves the counter along, so the next registration gets 41 and cannot
    // collide with a restored number.
    EXPECT_EQ(info(rt, "later").uGeneration, 41u);
    EXPECT_FALSE(tarnRuntimeRestoreSchedule(rt, &saved, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime schedule id already exists");

    // Each edit spoils one field of a record that would otherwise restore. The largest generation
    // is refused like 0: it leaves no successor, since adding one to UINT64_MAX wraps to 0.
    const struct {
        const char *name;
        void (*edit)(tarn_schedule_info &);
    } cases[] = {
        {"next is no occurrence", [](tarn_schedule_info &i) { i.iNextOccurrenceAtUs += 1; }},
        {"next before the start", [](tarn_schedule_info &i) { i.iNextOccurrenceAtUs = kStart - kHour; }},
        {"generation 0", [](tarn_schedule_info &i) { i.uGeneration = 0; }},
        {"largest generation", [](tarn_schedule_info &i) { i.uGeneration = UINT64_MAX; }},
        {"negative last claim", [](tarn_schedule_info &i) { i.iLastClaimedAtUs = -1; }},
        {"bad definition", [](tarn_schedule_info &i) { i.tConfig.uInterval = 1000001; }},
        {"abi", [](tarn_schedule_info &i) { i.uAbiVersion = 2; }},
    };
    for (const auto &c : cases) {
        tarn_schedule_info bad = saved;
        // The id kept is already registered, so without a new id the duplicate check could refuse
        // the record before the edited field matters.
        bad.tConfig.sScheduleId = "other";
        c.edit(bad);
        EXPECT_FALSE(tarnRuntimeRestoreSchedule(rt, &bad, &e)) << c.name;
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid restored schedule metadata");
    }
    // An exhausted cursor restores as it is.
    saved.tConfig.sScheduleId = "done";
    // 0 is accepted as the mark of a finished schedule and is not recomputed, even though this
    // hourly definition has more occurrences.
    saved.iNextOccurrenceAtUs = 0;
    ASSERT_TRUE(tarnRuntimeRestoreSchedule(rt, &saved, &e)) << e.sMessage;
    EXPECT_EQ(info(rt, "done").iNextOccurrenceAtUs, 0);
}

TEST(TarnSchedule, ClaimsInTimeThenIdOrder)
{
    Runtime rt(createRuntime());
    // The registration order is the reverse of the id order and both are due at the same instant,
    // so claiming a first shows that the id breaks the tie.
    registerOk(rt, config("b", TARN_SCHEDULE_ONCE));
    registerOk(rt, config("a", TARN_SCHEDULE_ONCE));
    // One microsecond early nothing is claimed, and the wake time names the earliest cursor to
    // wait for.
    Claim early = claimAt(rt, kStart - 1);
    EXPECT_FALSE(early.claimed);
    EXPECT_EQ(early.wake, kStart);

    Claim first = claimAt(rt, kStart);
    ASSERT_TRUE(first.claimed);
    EXPECT_STREQ(first.c.sScheduleId, "a");
    EXPECT_EQ(first.c.iOccurrenceAtUs, kStart);
    EXPECT_EQ(first.c.uScheduleGeneration, 2u);
    EXPECT_STREQ(first.c.sLabel, "label");
    EXPECT_STREQ(first.c.sAgentProfile, "reporter");
    EXPECT_STREQ(first.c.sInput, "summarise");
    // A wake time no later than now tells the caller to claim again at once, since a call hands
    // out one occurrence.
    EXPECT_EQ(first.wake, kStart) << "b is still due";
    Claim second = claimAt(rt, kStart);
    ASSERT_TRUE(second.claimed);
    EXPECT_STREQ(second.c.sScheduleId, "b");
    Claim idle = claimAt(rt, kStart);
    EXPECT_FALSE(idle.claimed);
    EXPECT_EQ(idle.wake, 0) << "both are exhausted";

    // The claim owns a RUNNING scheduled task carrying the schedule.
    tarn_task_snapshot *s = tarnRuntimeTaskSnapshot(rt, 0, nullptr);
    tarn_task_info t;
    tarnTaskInfoInit(&t);
    ASSERT_TRUE(tarnTaskSnapshotFind(s, first.c.uTaskId, &t));
    EXPECT_EQ(t.eKind, TARN_TASK_SCHEDULED);
    EXPECT_EQ(t.eState, TARN_TASK_RUNNING);
    EXPECT_EQ(t.iScheduledAtUs, kStart);
    EXPECT_STREQ(t.sScheduleId, "a");
    EXPECT_EQ(t.uScheduleGeneration, 2u);
    tarnTaskSnapshotRelease(s);
    tarn_schedule_info a = info(rt, "a");
    EXPECT_EQ(a.uClaimCount, 1u);
    EXPECT_EQ(a.iLastClaimedAtUs, kStart);
    // The run stays active until its task is finished, although the one-time schedule has no
    // occurrence left and its cursor is already 0.
    EXPECT_EQ(a.iActiveRuns, 1u);
    EXPECT_EQ(a.iNextOccurrenceAtUs, 0);
    finish(rt, first.c.uTaskId);
    EXPECT_EQ(info(rt, "a").iActiveRuns, 0u) << "finished runs are pruned";

    tarn_error e;
    bool claimed;
    Claim bad;
    // Time 0, a missing claimed flag and a wrong ABI in the claim record all end in the same
    // refusal.
    EXPECT_FALSE(tarnRuntimeClaimDueSchedule(rt, 0, &bad.c, &claimed, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduler claim request");
    EXPECT_FALSE(tarnRuntimeClaimDueSchedule(rt, kStart, &bad.c, nullptr, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduler claim request");
    bad.c.uAbiVersion = 9;
    EXPECT_FALSE(tarnRuntimeClaimDueSchedule(rt, kStart, &bad.c, &claimed, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduler claim request");
}

TEST(TarnSchedule, OverlapPolicies)
{
    Runtime rt(createRuntime());
    registerOk(rt, config("queue"));
    tarn_schedule_config skip = config("skip");
    skip.eOverlapPolicy = TARN_SCHEDULE_OVERLAP_SKIP;
    registerOk(rt, skip);
    // 30 seconds late is inside the default grace of 60, so both are ordinary claims at kStart.
    // Each then holds its single run slot, which the next step relies on.
    Claim q = claimAt(rt, kStart + 30 * 1000000);
    Claim s = claimAt(rt, kStart + 30 * 1000000);
    ASSERT_TRUE(q.claimed && s.claimed);
    EXPECT_STREQ(q.c.sScheduleId, "queue");
    EXPECT_EQ(s.wake, kStart + kHour);

    // Both runs still going an hour later: QUEUE_ONE waits, SKIP misfires.
    Claim blocked = claimAt(rt, kStart + kHour);
    EXPECT_FALSE(blocked.claimed);
    // The two-hour wake time comes from skip, whose cursor has moved on. A finished run, not the
    // passing of time, is what lets queue go ahead.
    EXPECT_EQ(blocked.wake, kStart + 2 * kHour) << "the blocked schedule gives no wake time";
    EXPECT_EQ(info(rt, "skip").uMisfireCount, 1u);
    EXPECT_EQ(info(rt, "skip").iNextOccurrenceAtUs, kStart + 2 * kHour);
    // The waiting occurrence is not lost: the cursor stays on it, and the claim after the finish
    // below still reports kStart plus an hour.
    EXPECT_EQ(info(rt, "queue").iNextOccurrenceAtUs, kStart + kHour);

    finish(rt, q.c.uTaskId);
    Claim later = claimAt(rt, kStart + kHour + 1);
    ASSERT_TRUE(later.claimed);
    EXPECT_STREQ(later.c.sScheduleId, "queue");
    EXPECT_EQ(later.c.iOccurrenceAtUs, kStart + kHour);
}

TEST(TarnSchedule, MisfirePolicies)
{
    Runtime rt(createRuntime());
    tarn_schedule_config once = config("once", TARN_SCHEDULE_MINUTELY);
    registerOk(rt, once);
    // At 10 min 30 s, minute 10 is 30 seconds old and inside the grace, while minute 9 is 90
    // seconds old and outside it. Minutes 0 to 9 fold into the one run at minute 10.
    Claim late = claimAt(rt, kStart + 10 * kMinute + 30 * 1000000);
    ASSERT_TRUE(late.claimed);
    EXPECT_EQ(late.c.iOccurrenceAtUs, kStart + 10 * kMinute) << "one run at the latest missed minute";
    tarn_schedule_info i = info(rt, "once");
    EXPECT_EQ(i.iNextOccurrenceAtUs, kStart + 11 * kMinute);
    // The missed minutes count as one misfire, not as ten.
    EXPECT_EQ(i.uMisfireCount, 1u);
    finish(rt, late.c.uTaskId);
    // Each part retires its schedule before the next begins; otherwise its later minutes could be
    // claimed or set the wake time there.
    ASSERT_TRUE(tarnRuntimeUnregisterSchedule(rt, "once", nullptr));

    tarn_schedule_config catchUp = config("catch", TARN_SCHEDULE_MINUTELY);
    catchUp.eMisfirePolicy = TARN_SCHEDULE_MISFIRE_CATCH_UP;
    catchUp.uMaxCatchUp = 3;
    registerOk(rt, catchUp);
    // This is 301 seconds after the start, so minutes 0 to 5 have come due. A catch-up of 3 runs
    // minutes 0, 1 and 2, passes over 3, 4 and 5, and leaves the cursor on minute 6.
    int64_t now = kStart + 4 * kMinute + 61 * 1000000;  // five minutes missed
    std::vector<int64_t> claimed;
    for (;;) {
        Claim c = claimAt(rt, now);
        if (!c.claimed) {
            EXPECT_EQ(c.wake, kStart + 6 * kMinute);
            break;
        }
        claimed.push_back(c.c.iOccurrenceAtUs - kStart);
        // The run has to end before the next claim: with one concurrent run allowed, the following
        // minute would otherwise be held back and the loop would stop too early.
        finish(rt, c.c.uTaskId);
        // Stops the loop if the cursor fails to move and the same minute is claimed again and
        // again.
        ASSERT_LT(claimed.size(), 10u);
    }
    EXPECT_EQ(claimed, (std::vector<int64_t>{0, kMinute, 2 * kMinute})) << "the three oldest";
    EXPECT_EQ(info(rt, "catch").uMisfireCount, 1u);
    ASSERT_TRUE(tarnRuntimeUnregisterSchedule(rt, "catch", nullptr));

    tarn_schedule_config skip = config("skip", TARN_SCHEDULE_MINUTELY);
    skip.eMisfirePolicy = TARN_SCHEDULE_MISFIRE_SKIP;
    registerOk(rt, skip);
    // The time is 6 min 31 s after the start. Minute 6 is just 31 seconds old, yet it goes with
    // the older ones, so nothing is claimed and the next wake is minute 7.
    Claim none = claimAt(rt, kStart + 5 * kMinute + 30 * 1000000 + 61 * 1000000);
    EXPECT_FALSE(none.claimed);
    EXPECT_EQ(none.wake, kStart + 7 * kMinute);
    EXPECT_EQ(info(rt, "skip").uMisfireCount, 1u);
}

TEST(TarnSchedule, TriggerLeavesTheCursor)
{
    Runtime rt(createRuntime());
    registerOk(rt, config());
    ASSERT_TRUE(tarnRuntimeSetScheduleEnabled(rt, "job", false, nullptr));
    tarn_schedule_claim claim;
    tarnScheduleClaimInit(&claim);
    tarn_error e;
    // A disabled schedule can still be triggered by hand. The occurrence is the time passed in,
    // kStart plus 5 microseconds, and need not fit the recurrence.
    ASSERT_TRUE(tarnRuntimeTriggerSchedule(rt, "job", kStart + 5, &claim, &e)) << e.sMessage;
    EXPECT_EQ(claim.iOccurrenceAtUs, kStart + 5);
    tarn_schedule_info i = info(rt, "job");
    // The cursor still points at the first regular occurrence, while the last claim time and the
    // claim count do record the trigger.
    EXPECT_EQ(i.iNextOccurrenceAtUs, kStart);
    EXPECT_EQ(i.iLastClaimedAtUs, kStart + 5);
    EXPECT_EQ(i.uClaimCount, 1u);
    EXPECT_EQ(i.uMisfireCount, 0u);
    // Triggers obey the concurrent-run limit too: the first one still holds the single slot, so
    // this one fails instead of waiting.
    EXPECT_FALSE(tarnRuntimeTriggerSchedule(rt, "job", kStart + 6, &claim, &e));
    expectError(e, TARN_ERROR_CONTEXT, "runtime schedule has reached its concurrent-run limit");
    EXPECT_FALSE(tarnRuntimeTriggerSchedule(rt, "nope", kStart, &claim, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime schedule was not found");
    // The malformed id is reported as a bad request, not as an unknown schedule. For job the time
    // 0 is reported although its run slot is also taken, so arguments are checked first.
    for (auto [id, now] : {std::pair{"a/b", kStart}, {"job", int64_t(0)}}) {
        EXPECT_FALSE(tarnRuntimeTriggerSchedule(rt, id, now, &claim, &e));
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid explicit schedule trigger");
    }
}

TEST(TarnSchedule, ReplaceAndRevert)
{
    Runtime rt(createRuntime());
    registerOk(rt, config());
    tarn_schedule_config daily = config("job", TARN_SCHEDULE_DAILY);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeReplaceSchedule(rt, &daily, &e));
    // The arguments are the current and the previous generation. The live one is 2 as claimed, but
    // it replaced 1, not 3, so the mismatch is reported as a changed context.
    EXPECT_FALSE(tarnRuntimeRevertScheduleReplacement(rt, "job", 2, 3, &e));
    expectError(e, TARN_ERROR_CONTEXT, "runtime schedule replacement generations changed");
    // A zero on either side, or the same number twice, can never describe a replacement, so these
    // fail as bad arguments.
    for (auto [current, previous] : {std::pair{0, 1}, {2, 0}, {2, 2}}) {
        EXPECT_FALSE(tarnRuntimeRevertScheduleReplacement(rt, "job", current, previous, &e));
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime schedule replacement rollback");
    }
    ASSERT_TRUE(tarnRuntimeRevertScheduleReplacement(rt, "job", 2, 1, &e)) << e.sMessage;
    tarn_schedule_info i = info(rt, "job");
    // Going back restores the earlier entry under its own number, not a copy of it with a new one.
    EXPECT_EQ(i.uGeneration, 1u);
    EXPECT_EQ(i.tConfig.eFrequency, TARN_SCHEDULE_HOURLY);

    // A claimed run blocks a replacement; a claimed replacement cannot go back.
    Claim c = claimAt(rt, kStart);
    ASSERT_TRUE(c.claimed);
    EXPECT_FALSE(tarnRuntimeReplaceSchedule(rt, &daily, &e));
    expectError(e, TARN_ERROR_CONTEXT, "runtime schedule has active work");
    finish(rt, c.c.uTaskId);
    ASSERT_TRUE(tarnRuntimeReplaceSchedule(rt, &daily, &e));
    // The reverted replacement used up generation 2, so this one gets 3.
    EXPECT_EQ(info(rt, "job").uGeneration, 3u);
    Claim d = claimAt(rt, kStart + 10);
    ASSERT_TRUE(d.claimed);
    EXPECT_EQ(d.c.uScheduleGeneration, 3u);
    // The generations are right this time, but the replacement has already handed out a claim, and
    // that alone blocks the way back.
    EXPECT_FALSE(tarnRuntimeRevertScheduleReplacement(rt, "job", 3, 1, &e));
    expectError(e, TARN_ERROR_CONTEXT, "runtime schedule replacement already advanced");
}

TEST(TarnSchedule, RuntimeReleasedWithClaimsHeld)
{
    tarn_runtime *rt = createRuntime();
    tarn_schedule_config c = config();
    // With the default of one concurrent run the second claim would have to wait; a limit of 4
    // lets three hourly claims stay open side by side.
    c.uMaxConcurrentRuns = 4;
    c.sNotify = "ping";
    registerOk(rt, c);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(claimAt(rt, kStart + i * kHour).claimed);
    tarn_schedule_config replaced = config("job", TARN_SCHEDULE_DAILY);
    tarn_error e;
    // Refused because the three runs are still active, so the release below meets the original
    // entry with its tasks running.
    EXPECT_FALSE(tarnRuntimeReplaceSchedule(rt, &replaced, &e));
    // Running tasks and the entries they point at go with the last reference.
    tarnRuntimeRelease(rt);
}

TEST(TarnSchedule, AllocationFailuresLeaveTheRegistryUnchanged)
{
    Runtime rt(createRuntime());
    int round = 0;
    tarntest::failEachAllocation([&] {
        // A new id each round means that an entry left by a failed round would show up in the
        // final count, not as a duplicate id error.
        std::string id = "s" + std::to_string(round++);
        tarn_schedule_config c = config(id.c_str());
        // The optional strings are set as well, so that their copies are among the allocations
        // made to fail.
        c.sNotify = "n";
        c.sOwnerSession = "session";
        tarn_error e;
        bool ok = tarnRuntimeRegisterSchedule(rt, &c, &e);
        if (!ok) {
            EXPECT_EQ(e.eCode, TARN_ERROR_OUT_OF_MEMORY) << e.sMessage;
        }
        return ok;
    });
    // Only the round that succeeded may have left an entry, whatever the number of failures before
    // it.
    EXPECT_EQ(tarnRuntimeScheduleCount(rt), 1u);
}
