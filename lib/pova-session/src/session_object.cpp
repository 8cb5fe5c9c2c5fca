/* The session object: the allocation wrappers, the error convention,
 * creation from a configuration or a model profile, the single-writer model
 * switch, destruction, and the state and hook guards every mutator shares. */
#include "compact_internal.h"
#include "session_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace pova::session {

// A zero count or size still asks for one byte, so null means failure and not an empty request. An
// overflowing product is reported as a range error, apart from lack of memory.
void *allocZeroed(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size) {
        tuzSetErrorKind(XERR_RANGE);
        return nullptr;
    }
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        tuzSetErrorKind(XERR_MEMORY);
    return p;
}

void *allocBlock(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        tuzSetErrorKind(XERR_MEMORY);
    return p;
}

// On failure the old block is still valid and still belongs to the caller. Asking for at least one
// byte matters because realloc with size 0 may free the block and return null.
void *resize(void *p, size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size) {
        tuzSetErrorKind(XERR_RANGE);
        return nullptr;
    }
    size_t bytes = count * size;
    void *q = realloc(p, bytes ? bytes : 1);
    if (!q)
        tuzSetErrorKind(XERR_MEMORY);
    return q;
}

bool utf8Text(const char *text) { return !text || tuzUtf8Valid(xstrview{text, strlen(text)}, nullptr); }

// Null copies to null and counts as success, so false means only that memory ran out. In that case
// the output is not written.
bool copyText(const char *text, char **out)
{
    if (!text) {
        *out = nullptr;
        return true;
    }
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(allocBlock(n));
    if (!copy)
        return false;
    memcpy(copy, text, n);
    *out = copy;
    return true;
}

}  // namespace pova::session

namespace {

using namespace pova::session;

// Runtime identities stamp renders; they only need to differ between the
// sessions of one process.
std::atomic<uint64_t> lastRuntimeId{0};

// The cause fields that povaSessionSetError adds to an error; operation points at a string literal
// and needs no freeing.
struct CauseRow {
    pova_error_domain domain;
    pova_error_stage stage;
    const char *operation;
};

CauseRow causeFor(pova_error_code code)
{
    switch (code) {
    case POVA_ERROR_INVALID_ARGUMENT:
        return {POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_VALIDATE, "validate"};
    case POVA_ERROR_OUT_OF_MEMORY:
        return {POVA_ERROR_DOMAIN_MEMORY, POVA_ERROR_STAGE_NONE, "allocate"};
    case POVA_ERROR_NETWORK:
        return {POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_CONNECT, "transport"};
    case POVA_ERROR_PROTOCOL:
    case POVA_ERROR_PARSE:
        return {POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-session"};
    case POVA_ERROR_LIMIT:
        return {POVA_ERROR_DOMAIN_RESOURCE, POVA_ERROR_STAGE_LIMIT, "enforce-limit"};
    case POVA_ERROR_HOOK:
        return {POVA_ERROR_DOMAIN_HOOK, POVA_ERROR_STAGE_HOOK, "host-hook"};
    default:
        return {POVA_ERROR_DOMAIN_NONE, POVA_ERROR_STAGE_NONE, "session"};
    }
}

// Resetting the list to its empty value makes a second call harmless.
void freeFileList(FileList &list)
{
    for (size_t i = 0; i < list.count; i++)
        free(list.paths[i]);
    free(list.paths);
    free(list.afterSequences);
    list = FileList{};
}

/* Fills in the profile's values for the fields the overrides leave 0 and
 * refuses overrides that widen or change the profile. */
bool profileConfig(const pova_session_config *overrides, const pova_model_profile *profile,
                   pova_session_config *out, pova_error *error)
{
    // Without overrides the profile alone decides, and the widening check below is not needed.
    if (!overrides)
        return povaSessionConfigInitFromProfile(out, profile, error);
    if (!povaModelProfileValidate(profile, error))
        return false;
    pova_session_config c = *overrides;
    if (c.eWindowMode == POVA_WINDOW_UNSPECIFIED)
        c.eWindowMode = profile->eWindowMode;
    if (c.uContextWindowTokens == 0)
        c.uContextWindowTokens = profile->uContextWindowTokens;
    // The profile's limit is cut to the window chosen above, so narrowing only the window still
    // gives a consistent config. With an override window of 100000 and a profile input limit of
    // 200000, the input limit becomes 100000.
    if (c.uMaxInputTokens == 0)
        c.uMaxInputTokens =
            profile->uMaxInputTokens < c.uContextWindowTokens ? profile->uMaxInputTokens : c.uContextWindowTokens;
    if (c.uMaxOutputTokens == 0)
        c.uMaxOutputTokens = static_cast<uint32_t>(
            profile->uMaxOutputTokens < c.uContextWindowTokens ? profile->uMaxOutputTokens : c.uContextWindowTokens);
    // Cut to the output limit, because normalisation refuses a reserve larger than that limit. A
    // recommended value of 0 stays 0 and is derived there.
    if (c.uOutputReserveTokens == 0)
        c.uOutputReserveTokens = profile->uRecommendedOutputReserveTokens < c.uMaxOutputTokens
                                     ? profile->uRecommendedOutputReserveTokens
                                     : c.uMaxOutputTokens;
    if (c.uSummaryMaxTokens == 0)
        c.uSummaryMaxTokens = profile->uRecommendedSummaryTokens;
    // The mode has to match exactly, while the three limits may only be equal or smaller. Reserves
    // and summary size are not compared with the profile here.
    if (c.eWindowMode != profile->eWindowMode || c.uContextWindowTokens > profile->uContextWindowTokens ||
        c.uMaxInputTokens > profile->uMaxInputTokens || c.uMaxOutputTokens > profile->uMaxOutputTokens) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session overrides exceed or change the model profile");
        return false;
    }
    *out = c;
    return true;
}

// Also covers a null session, so povaSessionApplyProfile can use the pointer once this returns
// true.
bool profileSwitchAllowed(const pova_session *s)
{
    return s && !s->inHook && !s->compaction && !callUnderway(s->state) && s->state != POVA_SESSION_STATE_CORRUPT;
}

}  // namespace

extern "C" {

void povaSessionSetError(pova_error *error, pova_error_code code, const char *text)
{
    if (!error)
        return;
    error->eCode = code;
    // Going through "%s" keeps percent signs in the text from being read as formats. Long text is
    // cut to the buffer, and the cause below receives that same cut text.
    snprintf(error->sMessage, sizeof error->sMessage, "%s", text ? text : "");
    CauseRow row = causeFor(code);
    povaErrorSetCause(error, row.domain, row.stage, 0, 0, 0, row.operation, error->sMessage);
}

// Normalises a local copy, so the caller's config is not changed. A null config means the
// defaults.
pova_session *povaSessionCreate(const pova_session_config *config, pova_error *error)
{
    povaErrorInit(error);
    pova_session_config c;
    if (config)
        c = *config;
    else
        povaSessionConfigInit(&c);
    if (!povaSessionNormalizeConfig(&c, error))
        return nullptr;
    auto *s = static_cast<pova_session *>(allocZeroed(1, sizeof(pova_session)));
    // The zeroed block makes the failure path simple: povaSessionDestroy accepts null and finds
    // null pointers and zero counts for whatever was not yet set up.
    if (!s || !copyText(c.sSummaryStyle, &s->summaryStyle) || !copyText(c.sSnapshotPath, &s->snapshotPath)) {
        povaSessionDestroy(s);
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate session");
        return nullptr;
    }
    // The config must point at the session's own copies before it is stored, or it would keep the
    // caller's strings. These are aliases: destruction frees summaryStyle and snapshotPath, not
    // the config fields.
    c.sSummaryStyle = s->summaryStyle;
    c.sSnapshotPath = s->snapshotPath;
    s->config = c;
    s->state = POVA_SESSION_STATE_IDLE;
    s->savedState = POVA_SESSION_STATE_IDLE;
    s->nextSequence = 1;
    s->statsDirty = true;
    povaErrorInit(&s->persistenceError);
    // fetch_add returns the previous value, so the first session gets 1. Relaxed order is enough
    // because only uniqueness counts.
    s->runtimeId = lastRuntimeId.fetch_add(1, std::memory_order_relaxed) + 1;
    return s;
}

pova_session *povaSessionCreateForProfile(const pova_session_config *overrides, const pova_model_profile *profile,
                                          pova_error *error)
{
    povaErrorInit(error);
    pova_session_config c;
    if (!profileConfig(overrides, profile, &c, error))
        return nullptr;
    pova_session *s = povaSessionCreate(&c, error);
    // A session made without a profile keeps fingerprint 0, which no real profile produces, so its
    // first profile switch counts as a change of model.
    if (s)
        s->profileFingerprint = povaSessionProfileFingerprint(profile);
    return s;
}

// Builds the new config in locals and assigns it only after the last check, so a refused switch
// leaves the session as it was.
bool povaSessionApplyProfile(pova_session *session, const pova_session_config *overrides,
                             const pova_model_profile *profile, pova_error *error)
{
    povaErrorInit(error);
    if (!profileSwitchAllowed(session)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT,
                            "model profile changes require a stable single-writer session");
        return false;
    }
    // What a session created for the profile would hold.
    pova_session_config fresh;
    if (!profileConfig(overrides, profile, &fresh, error) || !povaSessionNormalizeConfig(&fresh, error))
        return false;
    // Starts from the current config, so triggers, keep-recent, summary style and journal settings
    // survive the switch. Only the window, limits and reserves come from the profile.
    pova_session_config c = session->config;
    c.uContextWindowTokens = fresh.uContextWindowTokens;
    c.uMaxOutputTokens = fresh.uMaxOutputTokens;
    c.uOutputReserveTokens = fresh.uOutputReserveTokens;
    c.uSafetyReserveTokens = fresh.uSafetyReserveTokens;
    c.eWindowMode = fresh.eWindowMode;
    c.uMaxInputTokens = fresh.uMaxInputTokens;
    if (c.uSummaryMaxTokens > fresh.uMaxOutputTokens)
        c.uSummaryMaxTokens = fresh.uMaxOutputTokens;
    // The second pass fits the surviving values to the new budget. With a budget of 45334 a
    // quarter is 11333, so a keep-recent of 20000 drops to 11333; switching back to a larger
    // window does not raise it again.
    if (!povaSessionNormalizeConfig(&c, error))
        return false;
    session->config = c;
    uint64_t fingerprint = povaSessionProfileFingerprint(profile);
    // The usage anchor was measured with the previous model. It survives when id, model name and
    // provider are the same, even if the limits changed.
    if (fingerprint != session->profileFingerprint) {
        session->anchor.valid = false;
        session->anchor.fill = 0;
        session->anchor.cachedInput = 0;
    }
    session->profileFingerprint = fingerprint;
    // Raised for the same profile too, since the limits may differ.
    session->prefixEpoch++;
    session->autoCompactStreak = 0;
    session->lastPressure = 0;
    session->statsDirty = true;
    return true;
}

// Accepts null and half-built sessions. The hooks struct is left alone because the session only
// borrows it.
void povaSessionDestroy(pova_session *session)
{
    if (!session)
        return;
    // Done first, while the entries and strings of the session still exist.
    if (session->compaction)
        detachCompaction(session->compaction);
    for (size_t i = 0; i < session->entryCount; i++)
        povaMessageUnit(&session->entries[i].message);
    free(session->entries);
    free(session->summary);
    free(session->journalPath);
    free(session->summaryStyle);
    free(session->snapshotPath);
    freeFileList(session->readFiles);
    freeFileList(session->modifiedFiles);
    free(session);
}

}  // extern "C"
