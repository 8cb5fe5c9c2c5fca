/* Model profiles: the built-in capability contracts, their lookup, and the
 * checks of a profile and of a request against it. */
#include "pova_internal.h"

namespace pova {

namespace {

// Holds a constant table of model profiles, finds one by id or model name, and checks profiles and
// requests. povaModelProfileValidateRequest first runs povaModelProfileValidate on the profile,
// then gathers what the request needs as capability bits and compares them with the bits the
// profile declares. Failures go through fail, which fills the error and returns false, so the
// first broken rule decides the message. The code keeps no mutable state between calls.
constexpr pova_capability_flags kBuiltinCaps = POVA_CAP_TEXT_IN | POVA_CAP_TOOL_RESULT_IN | POVA_CAP_TEXT_OUT |
                                               POVA_CAP_JSON_OUT | POVA_CAP_TOOL_CALL_OUT | POVA_CAP_REASONING_OUT |
                                               POVA_CAP_STREAM | POVA_CAP_REASONING_CONTROL |
                                               POVA_CAP_PARALLEL_TOOL_CALL;

// requestNeeds starts from these bits, so even a request with bStream unset needs a profile that
// declares streaming.
constexpr pova_capability_flags kAlwaysRequired = POVA_CAP_TEXT_IN | POVA_CAP_TEXT_OUT | POVA_CAP_STREAM;

// The rows differ only in names and token counts. They share kBuiltinCaps, which lacks the image
// bit, so a request with an image part fails against each of them.
constexpr pova_model_profile builtin(const char *id, const char *model, uint64_t window, uint64_t input,
                                     uint32_t output, uint32_t reserve, uint32_t summary)
{
    return {.sId = id,
            .sModel = model,
            .eProvider = POVA_PROVIDER_GLM,
            .uCapabilities = kBuiltinCaps,
            .eWindowMode = POVA_WINDOW_SHARED_CONTEXT,
            .uContextWindowTokens = window,
            .uMaxInputTokens = input,
            .uMaxOutputTokens = output,
            .uRecommendedOutputReserveTokens = reserve,
            .uRecommendedSummaryTokens = summary};
}

// Each input limit is one token below its window, as 204799 against 204800, so the largest input
// still leaves one token of the shared window. A new row has to satisfy limitsValid, which is
// applied only when a caller validates the profile.
constexpr pova_model_profile kBuiltins[] = {
    builtin("glm-5.2-coding", "glm-5.2", 1000000, 999999, 131072, 65536, 32768),
    builtin("glm-5.1-coding", "glm-5.1", 204800, 204799, 131072, 32768, 32768),
    builtin("glm-5-coding", "glm-5", 204800, 204799, 131072, 32768, 32768),
};

bool fail(pova_error *err, pova_error_code code, const char *message)
{
    povaErrorSet(err, code, message);
    return false;
}

// A zero window, input or output limit fails, while a limit equal to the window passes. Reserve
// and summary may be zero but not above the output cap: 65536 against 131072 passes.
bool limitsValid(const pova_model_profile &p)
{
    pova_capability_flags caps = p.uCapabilities;
    return (caps & kAlwaysRequired) == kAlwaysRequired && p.eWindowMode != POVA_WINDOW_UNSPECIFIED &&
           p.uContextWindowTokens && p.uMaxOutputTokens && p.uMaxInputTokens >= 1 &&
           p.uMaxInputTokens <= p.uContextWindowTokens && p.uMaxOutputTokens <= p.uContextWindowTokens &&
           p.uMaxOutputTokens >= p.uRecommendedOutputReserveTokens &&
           p.uMaxOutputTokens >= p.uRecommendedSummaryTokens;
}

pova_capability_flags messageNeeds(const pova_message &m)
{
    pova_capability_flags need = 0;
    if (m.eRole == POVA_ROLE_TOOL)
        need |= POVA_CAP_TOOL_RESULT_IN;
    // An earlier turn that made calls needs this bit even when the request itself offers no tools.
    if (m.iToolCallCount)
        need |= POVA_CAP_TOOL_CALL_OUT;
    for (size_t i = 0; m.pParts && i < m.iPartCount; i++) {
        pova_part_kind k = m.pParts[i].eKind;
        // One bit covers image, audio and file parts alike.
        if (k == POVA_PART_IMAGE || k == POVA_PART_AUDIO || k == POVA_PART_FILE)
            need |= POVA_CAP_IMAGE_IN;
    }
    return need;
}

/* The capabilities a request relies on. */
pova_capability_flags requestNeeds(const pova_request &r)
{
    pova_capability_flags need = kAlwaysRequired;
    if (r.iToolCount || r.eToolChoice == POVA_TOOL_CHOICE_REQUIRED || r.eToolChoice == POVA_TOOL_CHOICE_NAMED)
        need |= POVA_CAP_TOOL_CALL_OUT;
    // povaRequestInit turns this flag on, so a request left at its defaults needs the parallel bit
    // even without tools.
    if (r.bParallelToolCalls)
        need |= POVA_CAP_PARALLEL_TOOL_CALL;
    if (nonEmpty(r.sReasoningEffort))
        need |= POVA_CAP_REASONING_CONTROL;
    for (size_t i = 0; r.pMessages && i < r.iMessageCount; i++)
        need |= messageNeeds(r.pMessages[i]);
    return need;
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" {

void povaModelProfileInit(pova_model_profile *profile)
{
    if (!profile)
        return;
    *profile = pova_model_profile{};
    profile->eWindowMode = POVA_WINDOW_SHARED_CONTEXT;
}

const pova_model_profile *povaModelProfileBuiltin(const char *idOrModel)
{
    if (!nonEmpty(idOrModel))
        return nullptr;
    // Table order decides between matches. The result points into the static table, so the caller
    // must not free it.
    for (const pova_model_profile &p : kBuiltins)
        if (asciiCaseEqual(p.sId, idOrModel) || asciiCaseEqual(p.sModel, idOrModel))
            return &p;
    return nullptr;
}

bool povaModelProfileSupports(const pova_model_profile *profile, pova_capability_flags required)
{
    // Every required bit has to be present; a required value of 0 is met by any non-null profile.
    return profile && (profile->uCapabilities & required) == required;
}

bool povaModelProfileValidate(const pova_model_profile *profile, pova_error *err)
{
    povaErrorInit(err);
    if (!profile || !nonEmpty(profile->sId) || !nonEmpty(profile->sModel))
        return fail(err, POVA_ERROR_INVALID_ARGUMENT, "model profile id and model are required");
    if (!limitsValid(*profile))
        return fail(err, POVA_ERROR_INVALID_ARGUMENT, "model profile has invalid capabilities or token limits");
    if ((profile->uCapabilities & POVA_CAP_PARALLEL_TOOL_CALL) && !(profile->uCapabilities & POVA_CAP_TOOL_CALL_OUT))
        return fail(err, POVA_ERROR_INVALID_ARGUMENT, "parallel tools require tool-call output capability");
    return true;
}

bool povaModelProfileValidateRequest(const pova_model_profile *profile, const pova_request *request,
                                     pova_error *err)
{
    if (!povaModelProfileValidate(profile, err))
        return false;
    if (!request || (request->iMessageCount && !request->pMessages))
        return fail(err, POVA_ERROR_INVALID_ARGUMENT, "model request is required");
    // A request without a model name passes and is taken to mean the profile's model.
    if (nonEmpty(request->sModel) && !asciiCaseEqual(request->sModel, profile->sModel))
        return fail(err, POVA_ERROR_MODEL_NOT_FOUND, "request model does not match the active model profile");
    if (!povaModelProfileSupports(profile, requestNeeds(*request)))
        return fail(err, POVA_ERROR_INVALID_ARGUMENT,
                    "request requires capabilities not declared by the model profile");
    // Zero means no limit was asked for. With a cap of 131072, a request for 131072 passes and
    // 131073 fails.
    if (request->uMaxOutputTokens && request->uMaxOutputTokens > profile->uMaxOutputTokens)
        return fail(err, POVA_ERROR_INVALID_ARGUMENT, "request output limit exceeds the model profile");
    return true;
}

}  // extern "C"
