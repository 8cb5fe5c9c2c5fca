// Record layouts the model libraries and hosted C programs share: sizes
// and the offsets of the last fields on x86-64, the same in C and C++.
#include <pova/pova.h>

#include <gtest/gtest.h>

#include <cstddef>

// These checks run at compile time: a field that moves or changes size stops the build.
static_assert(sizeof(pova_error_cause) == 268, "the versioned cause record");
static_assert(offsetof(pova_error_cause, sOperation) == 28 && offsetof(pova_error_cause, sMessage) == 76);
static_assert(sizeof(pova_diagnostics) == 280 && offsetof(pova_diagnostics, bIdempotencyKeyPresent) == 272);
static_assert(offsetof(pova_diagnostics, sTransportError) == 152 && offsetof(pova_diagnostics, sDialect) == 248);
static_assert(sizeof(pova_error) == 3416);
static_assert(offsetof(pova_error, sMessage) == 12 && offsetof(pova_error, sProviderMessage) == 524);
static_assert(offsetof(pova_error, sRequestId) == 2700 && offsetof(pova_error, tDiagnostics) == 2864);
// The end of the record adds up: tDiagnostics at 2864 plus its 280 bytes gives 3144, and the 268
// bytes of tCause end at 3412, padded to 3416.
static_assert(offsetof(pova_error, tCause) == 3144);
static_assert(sizeof(pova_part) == 64 && offsetof(pova_part, iDataSize) == 56);
static_assert(sizeof(pova_message) == 88 && offsetof(pova_message, sNative) == 80);
static_assert(sizeof(pova_tool_call) == 24 && sizeof(pova_tool) == 32 && sizeof(pova_header) == 16);
static_assert(sizeof(pova_request) == 232 && offsetof(pova_request, uDeadline) == 184);
// iStableMessages at 224 leaves 8 bytes up to the full size of 232.
static_assert(offsetof(pova_request, pHooks) == 200 && offsetof(pova_request, iStableMessages) == 224);
static_assert(sizeof(pova_usage) == 48 && sizeof(pova_block) == 32 && sizeof(pova_stats) == 112);
static_assert(sizeof(pova_response) == 552);
static_assert(sizeof(pova_model_profile) == 72 && offsetof(pova_model_profile, uRecommendedSummaryTokens) == 64);
static_assert(sizeof(pova_role) == 4 && sizeof(pova_error_code) == 4 && sizeof(pova_capability_flags) == 8);

// The extern is needed because a const at namespace scope is otherwise local to its file in C++.
// The array has no bound here, so its length is unknown to this test.
extern "C" const size_t povaTestCSizes[];

TEST(PovaLayout, CLaysTheRecordsOutAsCxxDoes)
{
    // Entries must match povaTestCSizes in number and order, since the loop takes its bound from
    // this array and pairs them by index.
    const size_t cxx[] = {
        sizeof(pova_error_cause), sizeof(pova_diagnostics), sizeof(pova_error),    sizeof(pova_part),
        sizeof(pova_message),     sizeof(pova_request),     sizeof(pova_response), sizeof(pova_model_profile),
        offsetof(pova_error, tCause), offsetof(pova_request, iStableMessages),
    };
    for (size_t i = 0; i < sizeof cxx / sizeof cxx[0]; i++)
        EXPECT_EQ(povaTestCSizes[i], cxx[i]) << i;
}
