// Model profiles: the built-in table and its lookup, the profile's own
// consistency rules, and the capabilities a request is checked against.
#include "pova/pova_test_util.h"

#include <cstring>

using namespace povatest;

namespace {

// Returns a profile that passes validation and sits exactly on several limits: input equals the
// window at 1000, and the reserve equals the output maximum at 200. A test can then break one rule
// by changing one value, for instance to 1001 or 201.
pova_model_profile validProfile()
{
    pova_model_profile p;
    // Init comes first because it clears the fields and sets the shared window mode, which is not
    // assigned below and which validation requires to be specified.
    povaModelProfileInit(&p);
    p.sId = "local";
    p.sModel = "Local-Model";
    p.uCapabilities = POVA_CAP_TEXT_IN | POVA_CAP_TEXT_OUT | POVA_CAP_STREAM;
    p.uContextWindowTokens = 1000;
    p.uMaxInputTokens = 1000;
    p.uMaxOutputTokens = 200;
    p.uRecommendedOutputReserveTokens = 200;
    p.uRecommendedSummaryTokens = 100;
    return p;
}

// Checks code and exact message, and also that the cause record carries its own size, which shows
// that the error was initialised as a whole even if the caller passed in filled memory.
void expectError(const pova_error &e, pova_error_code code, const char *message)
{
    EXPECT_EQ(e.eCode, code);
    EXPECT_STREQ(e.sMessage, message);
    EXPECT_EQ(e.tCause.Size, sizeof(pova_error_cause));
}

}  // namespace

// Lookup compares whole names, either the id or the model, without regard to case. A miss yields
// NULL rather than a nearest match.
TEST(PovaProfile, BuiltinsAreFoundByIdOrModelIgnoringCase)
{
    const pova_model_profile *first = povaModelProfileBuiltin("glm-5.2-coding");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->sModel, "glm-5.2");
    EXPECT_EQ(first->uContextWindowTokens, 1000000u);
    // One token below the window of 1000000, so at least one token is left for output in a shared
    // window.
    EXPECT_EQ(first->uMaxInputTokens, 999999u);
    EXPECT_EQ(first->uRecommendedOutputReserveTokens, 65536u);

    const pova_model_profile *second = povaModelProfileBuiltin("GLM-5.1");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->sId, "glm-5.1-coding");
    // Compares pointers, not contents: the id and the model name must lead to the same table
    // entry.
    EXPECT_EQ(povaModelProfileBuiltin("Glm-5-Coding"), povaModelProfileBuiltin("glm-5"));
    EXPECT_EQ(povaModelProfileBuiltin("glm-5.3"), nullptr);
    // A prefix of the id glm-5.1-coding that is also longer than the model name glm-5.1, so it
    // would be found if either comparison stopped early.
    EXPECT_EQ(povaModelProfileBuiltin("glm-5.1-"), nullptr);
    EXPECT_EQ(povaModelProfileBuiltin(""), nullptr);
    EXPECT_EQ(povaModelProfileBuiltin(nullptr), nullptr);

    for (const char *id : {"glm-5.2-coding", "glm-5.1-coding", "glm-5-coding"}) {
        const pova_model_profile *p = povaModelProfileBuiltin(id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->eProvider, POVA_PROVIDER_GLM);
        // 0x1FF is 511, the nine lowest bits set. An exact comparison also catches a capability
        // added by mistake.
        EXPECT_EQ(p->uCapabilities, 0x1FFu) << "bits 0 to 8";
        EXPECT_EQ(p->eWindowMode, POVA_WINDOW_SHARED_CONTEXT);
        EXPECT_EQ(p->uMaxOutputTokens, 131072u);
        EXPECT_EQ(p->uRecommendedSummaryTokens, 32768u);
        pova_error e;
        // The built-in entries must satisfy the same rules as a profile supplied by a caller.
        EXPECT_TRUE(povaModelProfileValidate(p, &e)) << id << ": " << e.sMessage;
    }
    EXPECT_TRUE(povaModelProfileSupports(first, POVA_CAP_TEXT_IN | POVA_CAP_PARALLEL_TOOL_CALL));
    // Text input is declared but image input is not, so the answer is false: every requested bit
    // must be present, not just one of them.
    EXPECT_FALSE(povaModelProfileSupports(first, POVA_CAP_TEXT_IN | POVA_CAP_IMAGE_IN));
    // An empty set of capabilities would be met by any profile, so this false can only come from
    // the missing profile.
    EXPECT_FALSE(povaModelProfileSupports(nullptr, 0));
}

TEST(PovaProfile, InitZeroesWithASharedWindow)
{
    pova_model_profile p;
    // Fills the record with non-zero bytes first, so a field that init leaves alone shows up as
    // something other than zero or NULL.
    std::memset(&p, 0x7F, sizeof p);
    povaModelProfileInit(&p);
    EXPECT_EQ(p.sId, nullptr);
    EXPECT_EQ(p.uCapabilities, 0u);
    EXPECT_EQ(p.eWindowMode, POVA_WINDOW_SHARED_CONTEXT);
    // Passing NULL must simply return; the test has nothing to check but that it gets past this
    // call.
    povaModelProfileInit(nullptr);
}

// Each case applies one change to a fresh valid profile and names the message expected, or NULL
// when the profile must still pass.
TEST(PovaProfile, ValidationOfTheProfile)
{
    const char *required = "model profile id and model are required";
    const char *limits = "model profile has invalid capabilities or token limits";
    struct Case {
        const char *label;
        void (*change)(pova_model_profile &);
        const char *message;  // NULL: valid
    } cases[] = {
        {"as given", [](pova_model_profile &) {}, nullptr},
        {"input equal to the window", [](pova_model_profile &p) { p.uMaxInputTokens = p.uContextWindowTokens; },
         nullptr},
        {"split window", [](pova_model_profile &p) { p.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT; }, nullptr},
        {"no id", [](pova_model_profile &p) { p.sId = nullptr; }, required},
        {"empty model", [](pova_model_profile &p) { p.sModel = ""; }, required},
        {"input 0", [](pova_model_profile &p) { p.uMaxInputTokens = 0; }, limits},
        {"input above window", [](pova_model_profile &p) { p.uMaxInputTokens = 1001; }, limits},
        {"output above window", [](pova_model_profile &p) { p.uMaxOutputTokens = 1001; }, limits},
        {"output 0",
         [](pova_model_profile &p) {
             p.uMaxOutputTokens = 0;
             // Reserve and summary go to 0 as well. Left at 200 and 100 they would exceed an
             // output limit of 0 and give the same message, hiding whether 0 itself is rejected.
             p.uRecommendedOutputReserveTokens = 0;
             p.uRecommendedSummaryTokens = 0;
         },
         limits},
        {"window 0", [](pova_model_profile &p) { p.uContextWindowTokens = 0; }, limits},
        {"reserve above output", [](pova_model_profile &p) { p.uRecommendedOutputReserveTokens = 201; }, limits},
        {"summary above output", [](pova_model_profile &p) { p.uRecommendedSummaryTokens = 201; }, limits},
        {"window unspecified", [](pova_model_profile &p) { p.eWindowMode = POVA_WINDOW_UNSPECIFIED; }, limits},
        {"no streaming", [](pova_model_profile &p) { p.uCapabilities &= ~POVA_CAP_STREAM; }, limits},
        {"no text out", [](pova_model_profile &p) { p.uCapabilities &= ~POVA_CAP_TEXT_OUT; }, limits},
        {"parallel without tool calls", [](pova_model_profile &p) { p.uCapabilities |= POVA_CAP_PARALLEL_TOOL_CALL; },
         "parallel tools require tool-call output capability"},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so a change cannot carry over into the next one.
        pova_model_profile p = validProfile();
        c.change(p);
        pova_error e;
        // The junk makes a success meaningful: eCode reads as POVA_ERROR_NONE afterwards only if
        // validation wrote it.
        std::memset(&e, 0x33, sizeof e);
        bool ok = povaModelProfileValidate(&p, &e);
        EXPECT_EQ(ok, c.message == nullptr) << c.label;
        if (c.message)
            expectError(e, POVA_ERROR_INVALID_ARGUMENT, c.message);
        else
            EXPECT_EQ(e.eCode, POVA_ERROR_NONE) << "cleared first: " << c.label;
    }
    pova_error e;
    // A missing profile is reported like one without id and model.
    EXPECT_FALSE(povaModelProfileValidate(nullptr, &e));
    expectError(e, POVA_ERROR_INVALID_ARGUMENT, required);
    // The error record is optional, and a failure without one is told by the return value alone.
    EXPECT_FALSE(povaModelProfileValidate(nullptr, nullptr));
}

// Checks requests against profiles in pairs: the same request must fail without a capability and
// pass once it is granted. The model name, the output limit and the order of the checks follow at
// the end.
TEST(PovaProfile, RequestsNeedDeclaredCapabilities)
{
    const char *missing = "request requires capabilities not declared by the model profile";
    pova_model_profile base = validProfile();
    // Tool calls without parallel calls. The parallel variant below is built on this one because a
    // profile with parallel calls but no tool-call output is itself invalid.
    base.uCapabilities |= POVA_CAP_TOOL_CALL_OUT;
    pova_model_profile parallel = base;
    parallel.uCapabilities |= POVA_CAP_PARALLEL_TOOL_CALL;
    pova_error e;

    Request defaults;
    EXPECT_FALSE(povaModelProfileValidateRequest(&base, &defaults, &e)) << "parallel tool calls are on by default";
    expectError(e, POVA_ERROR_INVALID_ARGUMENT, missing);
    // This single switch turns the refusal above into a pass, so parallel calls were what the
    // profile lacked.
    defaults->bParallelToolCalls = false;
    EXPECT_TRUE(povaModelProfileValidateRequest(&base, &defaults, &e)) << e.sMessage;
    EXPECT_EQ(e.eCode, POVA_ERROR_NONE);

    struct Case {
        const char *label;
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        // They return void, as ASSERT_TRUE requires; a failed one leaves just the lambda, and the
        // loop body goes on.
        void (*build)(pova_request *);
        pova_capability_flags grant;  // what the profile must add for it to pass
    } cases[] = {
        {"audio part", [](pova_request *r) {
             // Part and Message overload operator& to give the address of the record inside, so &a
             // and &a.p are the same pointer. Audio and file parts both pass once image input is
             // granted.
             Part a;
             ASSERT_TRUE(povaPartSetAudioData(&a, "RIFF", 4, "audio/wav"));
             Message m;
             ASSERT_TRUE(povaMessageAddPart(&m, &a.p));
             ASSERT_TRUE(povaRequestAddMessage(r, &m.m));
         }, POVA_CAP_IMAGE_IN},
        {"file part", [](pova_request *r) {
             Part f;
             ASSERT_TRUE(povaPartSetFileData(&f, "%PDF", 4, "application/pdf"));
             Message m;
             ASSERT_TRUE(povaMessageAddPart(&m, &f.p));
             ASSERT_TRUE(povaRequestAddMessage(r, &m.m));
         }, POVA_CAP_IMAGE_IN},
        {"tool result", [](pova_request *r) { ASSERT_TRUE(povaRequestAddToolResult(r, "c", "out")); },
         POVA_CAP_TOOL_RESULT_IN},
        {"reasoning effort", [](pova_request *r) { ASSERT_TRUE(povaRequestSetReasoningEffort(r, "low")); },
         POVA_CAP_REASONING_CONTROL},
    };
    for (const Case &c : cases) {
        Request r;
        // Left on, parallel calls would fail every case against base and still fail after the
        // grant, masking the capability under test.
        r->bParallelToolCalls = false;
        c.build(&r);
        EXPECT_FALSE(povaModelProfileValidateRequest(&base, &r, &e)) << c.label;
        expectError(e, POVA_ERROR_INVALID_ARGUMENT, missing);
        // Starts from base each time, so exactly one capability separates the refused profile from
        // the accepted one and grants do not pile up.
        pova_model_profile granted = base;
        granted.uCapabilities |= c.grant;
        EXPECT_TRUE(povaModelProfileValidateRequest(&granted, &r, &e)) << c.label << ": " << e.sMessage;
    }

    // Tool-call output: from tools, from REQUIRED or NAMED, from assistant tool calls.
    pova_model_profile textOnly = validProfile();
    Request named;
    named->bParallelToolCalls = false;
    // The request holds no tools, so the choice alone creates the need for tool-call output. With
    // base it passes although no tool called t exists: this check does not look the name up.
    ASSERT_TRUE(povaRequestSetToolChoice(&named, POVA_TOOL_CHOICE_NAMED, "t"));
    EXPECT_FALSE(povaModelProfileValidateRequest(&textOnly, &named, &e));
    EXPECT_TRUE(povaModelProfileValidateRequest(&base, &named, &e));
    Request calls;
    calls->bParallelToolCalls = false;
    // Here the need comes from the history: an assistant message that contains a tool call is
    // refused by a text-only profile.
    Message assistant(POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageAddToolCall(&assistant, "c", "t", "{}"));
    ASSERT_TRUE(povaRequestAddMessage(&calls, &assistant.m));
    EXPECT_FALSE(povaModelProfileValidateRequest(&textOnly, &calls, &e));

    // Keeps parallel calls at their default of on, which is why the checks from here on use the
    // parallel profile.
    Request r;
    ASSERT_TRUE(povaRequestSetModel(&r, "LOCAL-model"));
    EXPECT_TRUE(povaModelProfileValidateRequest(&parallel, &r, &e)) << "the model matches ignoring case";
    ASSERT_TRUE(povaRequestSetModel(&r, "other"));
    EXPECT_FALSE(povaModelProfileValidateRequest(&parallel, &r, &e));
    expectError(e, POVA_ERROR_MODEL_NOT_FOUND, "request model does not match the active model profile");
    // An empty model name is not compared with the profile, which lets the output limit be tested
    // by itself.
    ASSERT_TRUE(povaRequestSetModel(&r, ""));
    r->uMaxOutputTokens = 201;
    EXPECT_FALSE(povaModelProfileValidateRequest(&parallel, &r, &e));
    expectError(e, POVA_ERROR_INVALID_ARGUMENT, "request output limit exceeds the model profile");
    // The limit is inclusive: 201 is refused against a maximum of 200, and 200 passes.
    r->uMaxOutputTokens = 200;
    EXPECT_TRUE(povaModelProfileValidateRequest(&parallel, &r, &e));

    EXPECT_FALSE(povaModelProfileValidateRequest(&parallel, nullptr, &e));
    expectError(e, POVA_ERROR_INVALID_ARGUMENT, "model request is required");
    pova_model_profile broken = parallel;
    broken.sId = "";
    // Both arguments are bad here. The profile's message must win, which fixes the order: the
    // profile is validated before the request is looked at.
    EXPECT_FALSE(povaModelProfileValidateRequest(&broken, nullptr, &e)) << "the profile's error stands";
    expectError(e, POVA_ERROR_INVALID_ARGUMENT, "model profile id and model are required");
}
