// Test helpers: check the current error against what a call should have
// raised. Fields left NULL (or a code with no domain) are not checked.
#ifndef TUZ_TESTS_EXPECT_ERROR_H
#define TUZ_TESTS_EXPECT_ERROR_H

#include <tuz/error.h>

#include <gtest/gtest.h>

struct ExpectedError {
    xerrkind kind;
    cstr domain = nullptr;
    int32_t code = 0;
    cstr operation = nullptr;
    cstr message = nullptr;
};

// Checks the current error and leaves it current (for further checks).
inline void checkError(ExpectedError want)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no current error" << (want.message ? ", expected: " : "")
                          << (want.message ? want.message : "");
    EXPECT_EQ(tuzErrorKind(e), want.kind) << tuzErrorMessage(e);
    if (want.domain) {
        EXPECT_STREQ(tuzErrorDomain(e), want.domain) << tuzErrorMessage(e);
        EXPECT_EQ(tuzErrorCode(e), want.code) << tuzErrorMessage(e);
    }
    if (want.operation) {
        EXPECT_STREQ(tuzErrorOperation(e), want.operation);
    }
    if (want.message) {
        EXPECT_STREQ(tuzErrorMessage(e), want.message);
    }
}

// Checks the current error, then clears it.
inline void expectError(ExpectedError want)
{
    checkError(want);
    tuzClearError();
}

inline void expectKind(xerrkind kind) { expectError({kind}); }
inline void expectArgument() { expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"}); }
inline void expectState() { expectError({XERR_STATE, "tuz.core", 1, "state"}); }
inline void expectWaitError() { expectError({XERR_ARGUMENT, "tuz.wait", 1, "timeout"}); }

#endif
