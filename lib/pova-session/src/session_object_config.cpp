/* The session configuration: defaults, the reserves and input budget
 * derived from the window, the twelve-step normalisation every creation,
 * profile switch and snapshot load runs, the budget view and the profile
 * fingerprint that tells whether a usage anchor still describes the model. */
#include "session_internal.h"

#include <string.h>

namespace {

constexpr uint64_t fnvPrime = 0x100000001B3ull;
constexpr uint64_t journalMaxDefault = 64ull * 1024 * 1024;

// Returns false in each case, so a check can report and leave in one statement.
bool fail(pova_error *error, const char *text)
{
    povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, text);
    return false;
}

// Null and empty are accepted as no choice; the names are case-sensitive.
bool knownStyle(const char *style)
{
    return !style || !*style || strcmp(style, "coding") == 0 || strcmp(style, "general") == 0 ||
           strcmp(style, "durable") == 0;
}

// One FNV-1a step: xor, then multiply, wrapping modulo 2^64. The argument is 64 bits wide, so a
// larger value can be mixed in as one step.
uint64_t fnvByte(uint64_t h, uint64_t byte) { return (h ^ byte) * fnvPrime; }

uint64_t fnvText(uint64_t h, const char *text)
{
    // Null hashes like an empty string. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended.
    for (const char *p = text ? text : ""; *p; p++)
        h = fnvByte(h, static_cast<unsigned char>(*p));
    // Marks the end of the field with a byte that valid UTF-8 cannot contain, so "ab" then "c"
    // hashes a different input from "a" then "bc".
    return fnvByte(h, 0xFF);
}

}  // namespace

extern "C" {

void povaSessionConfigInit(pova_session_config *config)
{
    if (!config)
        return;
    // The input limit and both reserves stay 0, which tells povaSessionNormalizeConfig to derive
    // them. For the default window that gives a safety reserve of 8000, an output reserve of 32768
    // and an input budget of 164032.
    memset(config, 0, sizeof *config);
    config->uContextWindowTokens = 204800;
    config->uMaxOutputTokens = 131072;
    config->uRecentTurnsToKeep = 4;
    config->uToolPruneBytes = 65536;
    config->uSummaryMaxTokens = 32768;
    config->uSummaryMinTokens = 64;
    config->fPruneTrigger = 0.75;
    config->fCompactTrigger = 0.95;
    config->uKeepRecentTokens = 20000;
    config->uSummaryMaxBytes = 32768;
    config->uToolResultCapBytes = 2000;
    config->uJournalMaxBytes = journalMaxDefault;
    config->eWindowMode = POVA_WINDOW_SHARED_CONTEXT;
    config->eJournalDurability = POVA_SESSION_DURABILITY_FLUSH;
}

bool povaSessionConfigInitFromProfile(pova_session_config *config, const pova_model_profile *profile,
                                      pova_error *error)
{
    povaErrorInit(error);
    if (!config)
        return fail(error, "session config and model profile are required");
    if (!povaModelProfileValidate(profile, error))
        return false;
    povaSessionConfigInit(config);
    config->eWindowMode = profile->eWindowMode;
    config->uContextWindowTokens = profile->uContextWindowTokens;
    config->uMaxInputTokens = profile->uMaxInputTokens;
    config->uMaxOutputTokens = profile->uMaxOutputTokens;
    config->uOutputReserveTokens = profile->uRecommendedOutputReserveTokens;
    // A recommendation of 0 keeps the default summary limit.
    if (profile->uRecommendedSummaryTokens)
        config->uSummaryMaxTokens = profile->uRecommendedSummaryTokens;
    return true;
}

// Three percent of the window, held between 8000 and 32000. A window of 204800 gives 6144 and is
// raised to 8000; 500000 gives 15000.
uint64_t povaSessionComputeSafetyReserve(uint64_t window)
{
    // Split so that window * 3 cannot overflow.
    uint64_t r = window / 100 * 3 + window % 100 * 3 / 100;
    return r < 8000 ? 8000 : r > 32000 ? 32000 : r;
}

uint32_t povaSessionComputeOutputReserve(uint64_t window, uint32_t maxOutput)
{
    // The pieces meet without a jump: 24576 / 6 is 4096, and 196613 is the last window whose sixth
    // still rounds down to 32768.
    uint64_t r = window < 24576 ? 4096 : window <= 196613 ? window / 6 : 32768;
    return static_cast<uint32_t>(r < maxOutput ? r : maxOutput);
}

// Tokens left for input after the reserves; 0 means nothing fits. An input limit of 0, or one
// above the window, counts as the window itself.
uint64_t povaSessionInputBudget(const pova_session_config *config)
{
    if (!config || config->uContextWindowTokens == 0)
        return 0;
    uint64_t window = config->uContextWindowTokens;
    uint64_t m = config->uMaxInputTokens && config->uMaxInputTokens < window ? config->uMaxInputTokens : window;
    uint64_t safety = config->uSafetyReserveTokens;
    // In split mode output has its own allowance, so only the safety reserve is taken off: a limit
    // of 100000 with 8000 reserved leaves 92000.
    if (config->eWindowMode == POVA_WINDOW_SPLIT_INPUT_OUTPUT)
        return safety < m ? m - safety : 0;
    uint64_t r = safety + config->uOutputReserveTokens;
    // Has to come before the subtraction, which would wrap for an unsigned value.
    if (r >= window)
        return 0;
    return m < window - r ? m : window - r;
}

// Fills in zeros, clamps what can be clamped and refuses the rest. The order matters: limits come
// first, then reserves, then the budget built from them, then the sizes measured against that
// budget. Fields are written along the way, so a refused config may be partly changed; pass a
// copy, as session creation does.
bool povaSessionNormalizeConfig(pova_session_config *c, pova_error *error)
{
    povaErrorInit(error);
    if (!c)
        return fail(error, "session config is required");
    if (c->eWindowMode == POVA_WINDOW_UNSPECIFIED)
        c->eWindowMode = POVA_WINDOW_SHARED_CONTEXT;
    if (c->uContextWindowTokens == 0 || c->uMaxOutputTokens == 0 ||
        (c->eWindowMode != POVA_WINDOW_SHARED_CONTEXT && c->eWindowMode != POVA_WINDOW_SPLIT_INPUT_OUTPUT))
        return fail(error, "context, output limit, and window mode must be valid");

    if (c->uMaxInputTokens == 0)
        c->uMaxInputTokens = c->uContextWindowTokens;
    if (c->uContextWindowTokens < c->uMaxOutputTokens || c->uContextWindowTokens < c->uMaxInputTokens)
        return fail(error, "input or output limit exceeds the context window");

    // The result is at most 32000, so the narrowing cast loses nothing.
    if (c->uSafetyReserveTokens == 0)
        c->uSafetyReserveTokens = static_cast<uint32_t>(povaSessionComputeSafetyReserve(c->uContextWindowTokens));
    if (c->uOutputReserveTokens == 0)
        c->uOutputReserveTokens = povaSessionComputeOutputReserve(c->uContextWindowTokens, c->uMaxOutputTokens);

    // Written so that NaN fails every comparison and is refused.
    bool triggers = c->fPruneTrigger > 0.0 && c->fPruneTrigger < 1.0 && c->fPruneTrigger < c->fCompactTrigger &&
                    c->fCompactTrigger <= 1.0;
    if (c->uMaxOutputTokens < c->uOutputReserveTokens || !triggers)
        return fail(error, "invalid session reserves or pressure thresholds");

    uint64_t budget = povaSessionInputBudget(c);
    if (budget == 0)
        return fail(error, "session reserves leave no input budget");

    if (c->uRecentTurnsToKeep == 0)
        c->uRecentTurnsToKeep = 1;
    if (c->uToolPruneBytes < 256)
        c->uToolPruneBytes = 256;
    if (c->uSummaryMaxTokens == 0)
        c->uSummaryMaxTokens = 32768;
    // The clamp runs before the minimum is checked, so a small output limit can cause a refusal: a
    // limit of 50 cuts the maximum to 50, below the default minimum of 64.
    if (c->uSummaryMaxTokens > c->uMaxOutputTokens)
        c->uSummaryMaxTokens = c->uMaxOutputTokens;
    if (c->uSummaryMinTokens == 0)
        c->uSummaryMinTokens = 64;
    if (c->uSummaryMaxTokens < c->uSummaryMinTokens ||
        c->uCompactionRequiredSections > (POVA_COMPACTION_SECTION_ALL | POVA_COMPACTION_SECTION_PI_ALL))
        return fail(error, "invalid compaction quality policy");

    // Keep-recent and the summary are each held to a quarter of the budget, so together they take
    // at most half. A budget below 4 gives 0 and is refused.
    uint64_t q = budget / 4;
    if (q == 0)
        return fail(error, "input budget is too small for compaction bookkeeping");

    if (c->uKeepRecentTokens == 0)
        c->uKeepRecentTokens = static_cast<uint32_t>(q < 20000 ? q : 20000);
    else if (c->uKeepRecentTokens > q)
        c->uKeepRecentTokens = static_cast<uint32_t>(q);

    if (c->uSummaryMaxBytes == 0)
        c->uSummaryMaxBytes = 32768;
    // Counts four bytes as one token and rounds up: 32768 bytes make 8192 tokens, 10 bytes make 3.
    uint64_t summaryTokens = (uint64_t{c->uSummaryMaxBytes} + 3) / 4;
    // With q at 5000, the default 32768 bytes would need 8192 tokens, so the limit becomes 20000
    // bytes, which is 5000 tokens.
    if (summaryTokens > q) {
        // q is below 2^30 here, so 4q fits.
        c->uSummaryMaxBytes = static_cast<uint32_t>(4 * q);
        summaryTokens = (uint64_t{c->uSummaryMaxBytes} + 3) / 4;
    }

    // The first test keeps the subtraction in the second from wrapping.
    if (c->uKeepRecentTokens >= budget || summaryTokens >= budget - c->uKeepRecentTokens)
        return fail(error, "keep-recent plus the summary budget do not fit the input budget");

    if (!knownStyle(c->sSummaryStyle))
        return fail(error, "summary style must be coding, general, or durable");

    if (c->uJournalMaxBytes == 0)
        c->uJournalMaxBytes = journalMaxDefault;
    // The cast makes a negative value large, so it is refused as well.
    if (static_cast<unsigned>(c->eJournalDurability) > POVA_SESSION_DURABILITY_FLUSH)
        return fail(error, "journal durability must be append or flush");
    return true;
}

// Callers run this before povaSessionGetBudget, which refuses a struct without the size and
// version set here.
void povaSessionBudgetInit(pova_session_budget *budget)
{
    if (!budget)
        return;
    memset(budget, 0, sizeof *budget);
    budget->uSize = sizeof *budget;
    budget->uAbiVersion = POVA_SESSION_BUDGET_ABI_VERSION;
}

// The copy shares its strings with the session: do not free them or use them after the session is
// destroyed.
bool povaSessionGetConfig(const pova_session *session, pova_session_config *config)
{
    if (!session || !config)
        return false;
    *config = session->config;
    return true;
}

bool povaSessionGetBudget(const pova_session *session, pova_session_budget *budget)
{
    // A larger uSize is accepted, but the call then rewrites it to the size known here.
    if (!session || !budget || budget->uAbiVersion != POVA_SESSION_BUDGET_ABI_VERSION ||
        budget->uSize < sizeof *budget)
        return false;
    const pova_session_config &c = session->config;
    povaSessionBudgetInit(budget);
    budget->eWindowMode = c.eWindowMode;
    budget->uContextWindowTokens = c.uContextWindowTokens;
    budget->uMaxInputTokens = c.uMaxInputTokens;
    budget->uInputBudgetTokens = povaSessionInputBudget(&c);
    budget->uMaxOutputTokens = c.uMaxOutputTokens;
    budget->uOutputReserveTokens = c.uOutputReserveTokens;
    budget->uSafetyReserveTokens = c.uSafetyReserveTokens;
    budget->uSummaryMaxTokens = c.uSummaryMaxTokens;
    return true;
}

// Only id, model name and provider go into the hash, so changed token limits alone give the same
// value.
uint64_t povaSessionProfileFingerprint(const pova_model_profile *profile)
{
    if (!profile)
        return 0;
    uint64_t h = 0x14650FB0739D0383ull;
    h = fnvText(h, profile->sId);
    h = fnvText(h, profile->sModel);
    // Going through 32 bits first keeps a negative enum value from being sign-extended to 64.
    h = fnvByte(h, static_cast<uint64_t>(static_cast<uint32_t>(profile->eProvider)));
    // The Anthropic dialect caches prompts differently: "cache-v1".
    if (profile->eProvider == POVA_PROVIDER_ANTHROPIC)
        h = fnvByte(h, 0x63616368652D7631ull);
    // Clearing the top bit keeps the value within a signed 64-bit range. Setting the lowest bit
    // rules out 0, which stands for no profile.
    return (h & ~(uint64_t{1} << 63)) | 1;
}

}  // extern "C"
