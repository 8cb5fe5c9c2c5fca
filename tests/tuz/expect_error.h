// Test helper: check the current error's kind, domain, code, operation and
// (when given) message, then clear it.
#ifndef TUZ_TESTS_EXPECT_ERROR_H
#define TUZ_TESTS_EXPECT_ERROR_H

#include <tuz/error.h>

#include <gtest/gtest.h>

struct ExpectedError {
    xerrkind kind;
    cstr domain;
    int32_t code;
    cstr operation;
    cstr message = nullptr;
};

inline void expectError(ExpectedError want)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no current error";
    EXPECT_EQ(tuzErrorKind(e), want.kind);
    EXPECT_STREQ(tuzErrorDomain(e), want.domain);
    EXPECT_EQ(tuzErrorCode(e), want.code);
    if (want.operation) {
        EXPECT_STREQ(tuzErrorOperation(e), want.operation);
    }
    if (want.message) {
        EXPECT_STREQ(tuzErrorMessage(e), want.message);
    }
    tuzClearError();
}

inline void expectArgument() { expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"}); }
inline void expectState() { expectError({XERR_STATE, "tuz.core", 1, "state"}); }
inline void expectWaitError() { expectError({XERR_ARGUMENT, "tuz.wait", 1, "timeout"}); }

#endif
