// Session configuration: defaults, derived reserves and budget, the
// normalisation's refusals, the error convention, creation for a profile,
// the model switch and the profile fingerprint.
#include "session_internal.h"

#include <pova/session.h>

#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

namespace {

// Feeds configs and model profiles to the session library and compares the budgets, normalised
// fields and error texts that come back with numbers worked out by hand. Many tests start from
// povaSessionConfigInit or profileFor, change a few fields, create a session and read it through
// budgetOf or povaSessionGetConfig. Some also write straight into the session's internal fields,
// to reach a state or an anchor without running a conversation. The Session holder owns its handle
// and destroys it on scope exit; copying is deleted, since two holders of one handle would destroy
// it twice.
struct Session {
    pova_session *s;
    explicit Session(pova_session *p) : s(p) {}
    ~Session() { povaSessionDestroy(s); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    operator pova_session *() const { return s; }
    pova_session *operator->() const { return s; }
};

// Builds a profile whose input limit equals the whole window and whose recommended reserve is half
// the output limit, so 16000 gives 8000. The id and model pointers are stored as given, so the
// strings must outlive the returned record; the tests pass literals or null.
pova_model_profile profileFor(const char *id, const char *model, uint64_t window, uint32_t maxOutput)
{
    pova_model_profile p;
    povaModelProfileInit(&p);
    p.sId = id;
    p.sModel = model;
    p.uCapabilities = POVA_CAP_TEXT_IN | POVA_CAP_TEXT_OUT | POVA_CAP_STREAM;
    p.uContextWindowTokens = window;
    p.uMaxInputTokens = window;
    p.uMaxOutputTokens = maxOutput;
    p.uRecommendedOutputReserveTokens = maxOutput / 2;
    return p;
}

pova_session_budget budgetOf(const pova_session *s)
{
    pova_session_budget b;
    // povaSessionGetBudget checks the size and version stamped here, so a record that skipped the
    // init could be refused.
    povaSessionBudgetInit(&b);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. A
    // failed read is reported and the caller gets the record as it stands.
    EXPECT_TRUE(povaSessionGetBudget(s, &b));
    return b;
}

TEST(SessionConfig, RecordLayoutAndVersions)
{
    // Checked while compiling: a change to either record's size stops the build here, before a
    // caller with the old layout can meet it.
    static_assert(sizeof(pova_session_config) == 128);
    static_assert(sizeof(pova_session_entry_view) == 40);
    EXPECT_STREQ(POVA_SESSION_VERSION, "3.0.0-dev");
    EXPECT_EQ(POVA_SESSION_ABI_VERSION, 2);
    EXPECT_EQ(POVA_SESSION_BUDGET_ABI_VERSION, 1);
    EXPECT_EQ(POVA_SESSION_PERSISTENCE_VERSION, 4);
}

TEST(SessionConfig, DefaultSessionBudget)
{
    pova_error err;
    Session s(povaSessionCreate(nullptr, &err));
    ASSERT_NE(s.s, nullptr) << err.sMessage;
    pova_session_budget b = budgetOf(s);
    EXPECT_EQ(b.uSize, sizeof b);
    EXPECT_EQ(b.uAbiVersion, 1u);
    EXPECT_EQ(b.eWindowMode, POVA_WINDOW_SHARED_CONTEXT);
    EXPECT_EQ(b.uContextWindowTokens, 204800u);
    EXPECT_EQ(b.uMaxInputTokens, 204800u);
    EXPECT_EQ(b.uMaxOutputTokens, 131072u);
    // Both reserves are clamped values. A sixth of 204800 is 34133, above the 32768 ceiling for
    // the output reserve; 3 % of it is 6144, below the 8000 floor for the safety reserve.
    EXPECT_EQ(b.uOutputReserveTokens, 32768u);
    EXPECT_EQ(b.uSafetyReserveTokens, 8000u);
    // 204800 - 32768 - 8000 = 164032: in the shared mode both reserves come out of the one window.
    EXPECT_EQ(b.uInputBudgetTokens, 164032u);
    EXPECT_EQ(b.uSummaryMaxTokens, 32768u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_IDLE);
    EXPECT_EQ(povaSessionCurrentTurn(s), 0u);
    // Sequences start at 1, which leaves 0 free to mean that no entry exists yet.
    EXPECT_EQ(s->nextSequence, 1u);

    pova_session_config c;
    ASSERT_TRUE(povaSessionGetConfig(s, &c));
    EXPECT_EQ(c.uKeepRecentTokens, 20000u);
    // The same 64 MiB (67108864 bytes) that normalisation puts in place of a zero.
    EXPECT_EQ(c.uJournalMaxBytes, 64u << 20);
    EXPECT_EQ(c.eJournalDurability, POVA_SESSION_DURABILITY_FLUSH);
}

TEST(SessionConfig, BudgetRecordVersionIsChecked)
{
    Session s(povaSessionCreate(nullptr, nullptr));
    pova_session_budget b;
    povaSessionBudgetInit(&b);
    // One byte short is enough for a refusal, and the zero still in the window field afterwards
    // shows that no budget was written.
    b.uSize = sizeof b - 1;
    EXPECT_FALSE(povaSessionGetBudget(s, &b));
    EXPECT_EQ(b.uContextWindowTokens, 0u);
    // Initialised again so that the size is right and the version alone is at fault.
    povaSessionBudgetInit(&b);
    b.uAbiVersion = 2;
    EXPECT_FALSE(povaSessionGetBudget(s, &b));
    EXPECT_FALSE(povaSessionGetBudget(nullptr, &b));
}

// The expected output reserves fit a sixth of the window, held between 4096 and 32768 and then
// capped by the model's output limit. The safety reserves fit 3 % of the window, held between 8000
// and 32000.
TEST(SessionConfig, DerivedReserves)
{
    struct Case {
        uint64_t window;
        uint32_t maxOutput;
        uint32_t output;
        uint64_t safety;
    };
    // 24576 / 6 is exactly the 4096 floor, and 196614 / 6 = 32769 is the first quotient above the
    // ceiling. 120000 gives 20000, or 1000 when the output limit is 1000, so that limit beats the
    // floor. For safety, 3 % of 400000 is 12000, while 2000000 would give 60000 and is held at
    // 32000. The largest 64-bit window still lands on both ceilings, and a window of 0 on both
    // floors.
    const Case cases[] = {
        {24575, 131072, 4096, 8000},   {24576, 131072, 4096, 8000},  {196613, 131072, 32768, 8000},
        {196614, 131072, 32768, 8000}, {120000, 131072, 20000, 8000}, {120000, 1000, 1000, 8000},
        {400000, 131072, 32768, 12000}, {1000000, 131072, 32768, 30000}, {2000000, 131072, 32768, 32000},
        {UINT64_MAX, 131072, 32768, 32000}, {0, 131072, 4096, 8000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        EXPECT_EQ(povaSessionComputeOutputReserve(c.window, c.maxOutput), c.output);
        EXPECT_EQ(povaSessionComputeSafetyReserve(c.window), c.safety);
    }
    // 3 % rounds down without overflowing: 33 * 3 % of 1099 is 32.97.
    EXPECT_EQ(povaSessionComputeSafetyReserve(1066666), 31999u);
}

// With separate input and output limits, the safety reserve is the one amount taken off the input:
// 100000 - 8000 = 92000.
TEST(SessionConfig, SplitModeBudgetIgnoresTheOutputReserve)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT;
    c.uMaxInputTokens = 100000;
    c.uSafetyReserveTokens = 8000;
    pova_error err;
    // 100000 stays under the default output limit of 131072, so it is a valid reserve. It also
    // equals the input limit, so subtracting it would leave no budget and creation would fail.
    for (uint32_t reserve : {0u, 4096u, 100000u}) {
        c.uOutputReserveTokens = reserve;
        Session s(povaSessionCreate(&c, &err));
        ASSERT_NE(s.s, nullptr) << err.sMessage;
        EXPECT_EQ(budgetOf(s).uInputBudgetTokens, 92000u);
    }
}

// Each case takes the default config, changes the fields its lambda names and expects creation to
// return null with the text of the rule it breaks. The texts are compared exactly, so rewording a
// message means changing it here as well.
TEST(SessionConfig, NormalisationRefusals)
{
    struct Case {
        const char *text;
        std::function<void(pova_session_config &)> set;
    };
    const char *limits = "context, output limit, and window mode must be valid";
    // 204801 is one token over the default window. Shrinking the window to 100000 trips the same
    // rule from the other side, because the default output limit of 131072 no longer fits.
    const char *window = "input or output limit exceeds the context window";
    // The thresholds must satisfy 0 < prune < compact <= 1, so equal values fail and so does 1.01.
    // Comparisons with NaN are false, so the check has to demand the valid order; one that looked
    // for bad values with < and > would let NaN through. The refused reserve, 131073, is one above
    // the output limit.
    const char *reserves = "invalid session reserves or pressure thresholds";
    // The first of these sets the safety reserve to 204800 - 32768 = 172032, which leaves exactly
    // 0 tokens, so an empty budget is refused and not just an overdrawn one.
    const char *noBudget = "session reserves leave no input budget";
    // A summary minimum of 40000 lies above the default summary maximum of 32768.
    const char *quality = "invalid compaction quality policy";
    const Case cases[] = {
        {limits, [](pova_session_config &c) { c.uContextWindowTokens = 0; }},
        {limits, [](pova_session_config &c) { c.uMaxOutputTokens = 0; }},
        {limits, [](pova_session_config &c) { c.eWindowMode = static_cast<pova_window_mode>(3); }},
        {window, [](pova_session_config &c) { c.uMaxInputTokens = 204801; }},
        {window, [](pova_session_config &c) { c.uContextWindowTokens = 100000; }},
        {reserves, [](pova_session_config &c) { c.uOutputReserveTokens = 131073; }},
        {reserves, [](pova_session_config &c) { c.fPruneTrigger = c.fCompactTrigger = 0.95; }},
        {reserves, [](pova_session_config &c) { c.fPruneTrigger = 0.0; }},
        {reserves, [](pova_session_config &c) { c.fPruneTrigger = 1.0; c.fCompactTrigger = 1.0; }},
        {reserves, [](pova_session_config &c) { c.fCompactTrigger = 1.01; }},
        {reserves, [](pova_session_config &c) { c.fPruneTrigger = NAN; }},
        {reserves, [](pova_session_config &c) { c.fCompactTrigger = NAN; }},
        {reserves, [](pova_session_config &c) { c.fCompactTrigger = INFINITY; }},
        {reserves, [](pova_session_config &c) { c.fPruneTrigger = -INFINITY; }},
        {noBudget, [](pova_session_config &c) { c.uSafetyReserveTokens = 204800 - 32768; }},
        {noBudget,
         [](pova_session_config &c) {
             // The output reserve derived for 8000 tokens is the 4096 floor and the safety reserve
             // is 8000, together 12096. In unsigned arithmetic 8000 - 12096 would wrap to a huge
             // budget, so the comparison has to come before the subtraction.
             c.uContextWindowTokens = c.uMaxOutputTokens = 8000;
         }},
        {noBudget,
         [](pova_session_config &c) {
             // In the split mode the 8000 safety reserve alone uses up this input limit.
             c.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT;
             c.uMaxInputTokens = 8000;
         }},
        {quality, [](pova_session_config &c) { c.uSummaryMinTokens = 40000; }},
        {quality, [](pova_session_config &c) { c.uCompactionRequiredSections = 0x4000; }},
        {"input budget is too small for compaction bookkeeping",
         [](pova_session_config &c) {
             // 8003 - 8000 leaves 3 tokens, enough to pass the empty-budget check, but a quarter
             // of 3, the share used for keep-recent, rounds down to 0.
             c.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT;
             c.uMaxInputTokens = 8003;
         }},
        {"summary style must be coding, general, or durable", [](pova_session_config &c) { c.sSummaryStyle = "Coding"; }},
        {"journal durability must be append or flush",
         [](pova_session_config &c) { c.eJournalDurability = static_cast<pova_session_durability>(2); }},
    };
    for (const Case &k : cases) {
        pova_session_config c;
        povaSessionConfigInit(&c);
        k.set(c);
        SCOPED_TRACE(k.text);
        pova_error err;
        EXPECT_EQ(povaSessionCreate(&c, &err), nullptr);
        EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(err.sMessage, k.text);
        // These texts fit within the cause's 191 characters, so both copies match in full;
        // SetErrorCauseTable covers texts that are cut.
        EXPECT_STREQ(err.tCause.sMessage, k.text);
        EXPECT_EQ(err.tCause.eDomain, POVA_ERROR_DOMAIN_API);
        EXPECT_EQ(err.tCause.eStage, POVA_ERROR_STAGE_VALIDATE);
        EXPECT_STREQ(err.tCause.sOperation, "validate");
    }
}

// Calls the normalisation directly, so the adjusted fields can be read from the caller's record
// without creating a session.
TEST(SessionConfig, NormalisationFillsAndClamps)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.eWindowMode = POVA_WINDOW_UNSPECIFIED;
    // Values under a floor are raised, not refused: 10 bytes becomes 256 and 0 turns becomes 1.
    c.uToolPruneBytes = 10;
    c.uRecentTurnsToKeep = 0;
    // The reserve derived from the default window would be 32768; this limit caps it at 20000 and
    // brings the summary maximum down from 30000 to the same value.
    c.uMaxOutputTokens = 20000;
    c.uSummaryMaxTokens = 30000;
    c.uSummaryMinTokens = 0;
    c.uJournalMaxBytes = 0;
    c.fPruneTrigger = 0.5;
    // Exactly 1.0 is the upper bound of the compact trigger and is still accepted.
    c.fCompactTrigger = 1.0;
    c.sSummaryStyle = "";
    pova_error err;
    ASSERT_TRUE(povaSessionNormalizeConfig(&c, &err)) << err.sMessage;
    EXPECT_EQ(c.eWindowMode, POVA_WINDOW_SHARED_CONTEXT);
    EXPECT_EQ(c.uToolPruneBytes, 256u);
    EXPECT_EQ(c.uRecentTurnsToKeep, 1u);
    EXPECT_EQ(c.uSummaryMaxTokens, 20000u);
    EXPECT_EQ(c.uSummaryMinTokens, 64u);
    EXPECT_EQ(c.uJournalMaxBytes, 64u << 20);
    EXPECT_EQ(c.uOutputReserveTokens, 20000u);

    // A small split budget shrinks keep-recent and the summary bytes to a
    // quarter of it.
    povaSessionConfigInit(&c);
    c.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT;
    // The 8000 safety reserve leaves a budget of 400 tokens. A quarter of that is 100, used for
    // keep-recent; the 400 summary bytes equal four for each of those 100 tokens.
    c.uMaxInputTokens = 8000 + 400;
    c.uSummaryMinTokens = 1;
    c.uKeepRecentTokens = 0;
    ASSERT_TRUE(povaSessionNormalizeConfig(&c, &err)) << err.sMessage;
    EXPECT_EQ(c.uKeepRecentTokens, 100u);
    EXPECT_EQ(c.uSummaryMaxBytes, 400u);
    // The record normalised above goes through a second time with a keep-recent that is too large:
    // 5000 is cut to the same 100 that replaced the 0.
    c.uKeepRecentTokens = 5000;
    ASSERT_TRUE(povaSessionNormalizeConfig(&c, &err));
    EXPECT_EQ(c.uKeepRecentTokens, 100u);
}

TEST(SessionConfig, CreationCopiesTheTexts)
{
    char style[] = "durable";
    char snapshot[] = "/tmp/snap.json";
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.sSummaryStyle = style;
    c.sSnapshotPath = snapshot;
    Session s(povaSessionCreate(&c, nullptr));
    ASSERT_NE(s.s, nullptr);
    // Had the session kept the caller's pointers, these writes would show in the texts read back
    // below.
    style[0] = 'X';
    snapshot[0] = 'X';
    pova_session_config got;
    ASSERT_TRUE(povaSessionGetConfig(s, &got));
    EXPECT_STREQ(got.sSummaryStyle, "durable");
    EXPECT_STREQ(got.sSnapshotPath, "/tmp/snap.json");
    // On two char pointers this compares addresses, not characters, so it checks that the session
    // holds a separate string.
    EXPECT_NE(got.sSummaryStyle, style);
}

// The domain, stage and operation of the cause follow from the error code alone. PROTOCOL and
// PARSE share one cause, and UPSTREAM gets the fallback operation with no domain or stage.
TEST(SessionConfig, SetErrorCauseTable)
{
    struct Case {
        pova_error_code code;
        pova_error_domain domain;
        pova_error_stage stage;
        const char *operation;
    };
    const Case cases[] = {
        {POVA_ERROR_INVALID_ARGUMENT, POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_VALIDATE, "validate"},
        {POVA_ERROR_OUT_OF_MEMORY, POVA_ERROR_DOMAIN_MEMORY, POVA_ERROR_STAGE_NONE, "allocate"},
        {POVA_ERROR_NETWORK, POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_CONNECT, "transport"},
        {POVA_ERROR_PROTOCOL, POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-session"},
        {POVA_ERROR_PARSE, POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-session"},
        {POVA_ERROR_LIMIT, POVA_ERROR_DOMAIN_RESOURCE, POVA_ERROR_STAGE_LIMIT, "enforce-limit"},
        {POVA_ERROR_HOOK, POVA_ERROR_DOMAIN_HOOK, POVA_ERROR_STAGE_HOOK, "host-hook"},
        {POVA_ERROR_UPSTREAM, POVA_ERROR_DOMAIN_NONE, POVA_ERROR_STAGE_NONE, "session"},
    };
    // 700 characters overrun both message fields, and each copy is cut to its own length: 511 for
    // the message and 191 for the cause.
    std::string longText(700, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        pova_error err;
        povaErrorInit(&err);
        povaSessionSetError(&err, c.code, longText.c_str());
        EXPECT_EQ(err.eCode, c.code);
        EXPECT_EQ(strlen(err.sMessage), 511u);
        EXPECT_EQ(strlen(err.tCause.sMessage), 191u);
        EXPECT_EQ(err.tCause.eDomain, c.domain);
        EXPECT_EQ(err.tCause.eStage, c.stage);
        EXPECT_STREQ(err.tCause.sOperation, c.operation);
    }
    // The error record is optional, so a null one must be accepted without a write.
    povaSessionSetError(nullptr, POVA_ERROR_HOOK, "ignored");
}

TEST(SessionConfig, StateGuardText)
{
    pova_error err;
    // A null session is treated as corrupt, so it fails a guard that asks for idle and the message
    // still has a state to name.
    EXPECT_FALSE(povaSessionRequireState(nullptr, POVA_SESSION_STATE_IDLE, "truncate", &err));
    EXPECT_STREQ(err.sMessage, "truncate requires state idle (current: corrupt)");
    Session s(povaSessionCreate(nullptr, nullptr));
    EXPECT_TRUE(povaSessionRequireState(s, POVA_SESSION_STATE_IDLE, "truncate", &err));
    // The session is idle, so this guard fails too, and the 300-character operation name fills the
    // message up to its cut at 191.
    EXPECT_FALSE(povaSessionRequireState(s, POVA_SESSION_STATE_TURN_COMPLETE, std::string(300, 'L').c_str(), &err));
    EXPECT_EQ(strlen(err.sMessage), 191u);
}

TEST(SessionConfig, ProfileFingerprintGoldens)
{
    // Computed with python3: FNV-1a 64 over id, 0xFF, model, 0xFF, provider
    // (and "cache-v1" for provider 3), bit 63 cleared, bit 0 set.
    struct Case {
        const char *id;
        const char *model;
        pova_provider provider;
        uint64_t want;
    };
    // The last two rows move "a" from id to model: without the 0xFF separators both would hash the
    // same bytes. The two claude rows differ in the provider alone. Setting bit 0 keeps a real
    // fingerprint from being 0, the value returned for a null profile.
    const Case cases[] = {
        {"", "", POVA_PROVIDER_OPENAI_COMPAT, 0x6b3d124f170b3003ull},
        {"gpt", "gpt-x", POVA_PROVIDER_OPENAI_COMPAT, 0x04f30e1861cf2a69ull},
        {"claude", "claude-y", POVA_PROVIDER_ANTHROPIC, 0x37eb0ac19d49e4e7ull},
        {"claude", "claude-y", POVA_PROVIDER_OPENAI_RESPONSES, 0x0ba31ee716981d7full},
        {"a", "", POVA_PROVIDER_GLM, 0x4ae4f5bd2f0e4437ull},
        {"", "a", POVA_PROVIDER_GLM, 0x6c5c9466ca8dfe43ull},
    };
    for (const Case &c : cases) {
        // The limits passed here take no part in the hash, so a profile may change its window and
        // keep its fingerprint.
        pova_model_profile p = profileFor(c.id, c.model, 100000, 8192);
        p.eProvider = c.provider;
        EXPECT_EQ(povaSessionProfileFingerprint(&p), c.want) << c.id << "/" << c.model;
    }
    // Null texts hash like empty ones. The provider keeps its init value, which has to be that of
    // the first row for the two results to agree.
    pova_model_profile p = profileFor(nullptr, nullptr, 100000, 8192);
    EXPECT_EQ(povaSessionProfileFingerprint(&p), 0x6b3d124f170b3003ull);
    EXPECT_EQ(povaSessionProfileFingerprint(nullptr), 0u);
}

TEST(SessionConfig, CreateForProfile)
{
    pova_model_profile p = profileFor("small", "small-1", 100000, 16000);
    p.uMaxInputTokens = 90000;
    p.uRecommendedSummaryTokens = 4000;
    pova_error err;
    Session plain(povaSessionCreateForProfile(nullptr, &p, &err));
    ASSERT_NE(plain.s, nullptr) << err.sMessage;
    pova_session_budget b = budgetOf(plain);
    EXPECT_EQ(b.uContextWindowTokens, 100000u);
    EXPECT_EQ(b.uMaxInputTokens, 90000u);
    EXPECT_EQ(b.uMaxOutputTokens, 16000u);
    // The profile's recommended 8000 is used as it stands; a reserve derived from the window would
    // be 100000 / 6 = 16666, capped at 16000.
    EXPECT_EQ(b.uOutputReserveTokens, 8000u);
    EXPECT_EQ(b.uSummaryMaxTokens, 4000u);
    EXPECT_EQ(plain->profileFingerprint, povaSessionProfileFingerprint(&p));

    // Overrides with zeros take the profile's values, and may narrow it.
    pova_session_config o;
    // The init sets a 204800 window and a 131072 output limit, both wider than this profile, so
    // they are zeroed below to be taken from the profile.
    povaSessionConfigInit(&o);
    o.uContextWindowTokens = 0;
    o.uMaxOutputTokens = 0;
    o.uMaxInputTokens = 50000;
    o.uSummaryMaxTokens = 0;
    Session narrowed(povaSessionCreateForProfile(&o, &p, &err));
    ASSERT_NE(narrowed.s, nullptr) << err.sMessage;
    b = budgetOf(narrowed);
    EXPECT_EQ(b.uMaxInputTokens, 50000u);
    EXPECT_EQ(b.uMaxOutputTokens, 16000u);
    EXPECT_EQ(b.uOutputReserveTokens, 8000u);
    EXPECT_EQ(b.uSummaryMaxTokens, 4000u);

    struct Case {
        const char *name;
        std::function<void(pova_session_config &)> set;
    };
    // The numeric cases are each one token over the profile's limit. The last changes the window
    // mode, which is refused although no limit grows.
    const Case widen[] = {
        {"window", [](pova_session_config &c) { c.uContextWindowTokens = 100001; }},
        {"input", [](pova_session_config &c) { c.uMaxInputTokens = 90001; }},
        {"output", [](pova_session_config &c) { c.uMaxOutputTokens = 16001; }},
        {"mode", [](pova_session_config &c) { c.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT; }},
    };
    for (const Case &c : widen) {
        SCOPED_TRACE(c.name);
        // Without the two zeros the default window and output limit would be refused themselves
        // and hide the field under test.
        povaSessionConfigInit(&o);
        o.uContextWindowTokens = 0;
        o.uMaxOutputTokens = 0;
        c.set(o);
        EXPECT_EQ(povaSessionCreateForProfile(&o, &p, &err), nullptr);
        EXPECT_STREQ(err.sMessage, "session overrides exceed or change the model profile");
    }
    pova_model_profile bad = p;
    bad.sId = "";
    EXPECT_EQ(povaSessionCreateForProfile(nullptr, &bad, &err), nullptr);
    EXPECT_STREQ(err.sMessage, "model profile id and model are required");
    EXPECT_FALSE(povaSessionConfigInitFromProfile(nullptr, &p, &err));
    EXPECT_STREQ(err.sMessage, "session config and model profile are required");
}

TEST(SessionConfig, ApplyProfileSwitchesTheModel)
{
    pova_model_profile big = profileFor("big", "big-1", 204800, 32768);
    pova_model_profile small = profileFor("small", "small-1", 64000, 8000);
    pova_error err;
    Session s(povaSessionCreateForProfile(nullptr, &big, &err));
    ASSERT_NE(s.s, nullptr) << err.sMessage;
    ASSERT_EQ(povaSessionBeginTurn(s), 1u);
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_USER, "hi", 0));
    // Filled in by hand, in place of a real model response, so that the switch has a valid anchor
    // to clear.
    s->anchor = {true, true, 5000, 100, 1, 10};
    uint64_t epoch = s->prefixEpoch;

    s->state = POVA_SESSION_STATE_MODEL_IN_FLIGHT;
    pova_session_config before;
    ASSERT_TRUE(povaSessionGetConfig(s, &before));
    EXPECT_FALSE(povaSessionApplyProfile(s, nullptr, &small, &err));
    EXPECT_STREQ(err.sMessage, "model profile changes require a stable single-writer session");
    pova_session_config after;
    ASSERT_TRUE(povaSessionGetConfig(s, &after));
    // Compares the whole record by bytes, text pointers included, so a refused switch must not
    // even swap the strings for fresh copies.
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);

    // A session that awaits recovery accepts a new profile, unlike one with a model call in
    // flight.
    s->state = POVA_SESSION_STATE_RECOVERY_REQUIRED;
    ASSERT_TRUE(povaSessionApplyProfile(s, nullptr, &small, &err)) << err.sMessage;
    pova_session_budget b = budgetOf(s);
    EXPECT_EQ(b.uContextWindowTokens, 64000u);
    EXPECT_EQ(b.uMaxOutputTokens, 8000u);
    EXPECT_EQ(b.uOutputReserveTokens, 4000u);
    // The summary maximum may not exceed the output limit, so it ends at the small model's 8000.
    EXPECT_EQ(b.uSummaryMaxTokens, 8000u);
    EXPECT_EQ(s->profileFingerprint, povaSessionProfileFingerprint(&small));
    // The recorded fill belongs to the old model, so it is dropped, while fillSeen stays set and
    // the ledger keeps its entry.
    EXPECT_FALSE(s->anchor.valid);
    EXPECT_EQ(s->anchor.fill, 0u);
    EXPECT_TRUE(s->anchor.fillSeen);
    EXPECT_EQ(s->prefixEpoch, epoch + 1);
    EXPECT_EQ(povaSessionEntryCount(s), 1u);

    // The same profile again keeps a fresh anchor.
    s->anchor.valid = true;
    s->anchor.fill = 7;
    ASSERT_TRUE(povaSessionApplyProfile(s, nullptr, &small, &err));
    EXPECT_TRUE(s->anchor.valid);
    EXPECT_EQ(s->anchor.fill, 7u);

    // A profile the session's own policies do not fit changes nothing.
    s->config.uSummaryMinTokens = 1000;
    pova_model_profile tiny = profileFor("tiny", "tiny-1", 64000, 800);
    // Taken after the direct write above, so the comparison covers the switch alone.
    ASSERT_TRUE(povaSessionGetConfig(s, &before));
    EXPECT_FALSE(povaSessionApplyProfile(s, nullptr, &tiny, &err));
    EXPECT_STREQ(err.sMessage, "invalid compaction quality policy");
    ASSERT_TRUE(povaSessionGetConfig(s, &after));
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(s->profileFingerprint, povaSessionProfileFingerprint(&small));
    EXPECT_FALSE(povaSessionApplyProfile(nullptr, nullptr, &small, &err));
}

}  // namespace
