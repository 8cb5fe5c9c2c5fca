// The library's shared error pieces: the five contract errors, the guard that
// sets the caller's error aside around a callback, and an object's first
// error.
#include "rimo_internal.h"

#include "tuz/expect_error.h"

namespace {

using namespace tuz::rimo;

TEST(RimoError, ContractErrors)
{
    struct Case {
        Contract error;
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        {Contract::Argument, XERR_ARGUMENT, 1, "invalid argument"},
        {Contract::Value, XERR_VALUE, 2, "invalid value"},
        {Contract::State, XERR_STATE, 3, "invalid state"},
        {Contract::SizeOverflow, XERR_RANGE, 4, "size overflow"},
        {Contract::OutOfRange, XERR_RANGE, 5, "range is out of bounds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // raise returns false, so a bool function can set the error and report failure in one
        // return statement.
        EXPECT_FALSE(raise(c.error, "some-operation"));
        expectError({c.kind, "rimo", c.code, "some-operation", c.message});
    }
    // Another domain, keeping the current error as cause.
    tuzSetErrorInfo(XERR_IO, "below", 7, "lower failure");
    EXPECT_FALSE(raiseWrapCurrent(XERR_PROTOCOL, "http.body", 3, "body-read", "source failed"));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // The cause is read before expectError runs, because expectError leaves no current error
    // behind and the cause belongs to that error.
    ASSERT_NE(tuzErrorCause(e), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(e)), "lower failure");
    expectError({XERR_PROTOCOL, "http.body", 3, "body-read", "source failed"});
}

TEST(RimoError, CallbacksRunWithTheCallersErrorAside)
{
    tuzSetErrorInfo(XERR_STATE, "caller", 1, "before");
    {
        ErrorAside aside;
        EXPECT_EQ(tuzGetError(), nullptr);
        valueError("callback");
        // takeRaised hands the callback's error over to the test, which must free it. The guard
        // then holds nothing raised until the next error comes.
        xerror *raised = aside.takeRaised();
        ASSERT_NE(raised, nullptr);
        EXPECT_STREQ(tuzErrorDomain(raised), "rimo");
        tuzErrorFree(raised);
        stateError("callback-again"); // dropped when the guard ends
    }
    // The caller's error was set without an operation, hence the null. This check also clears it,
    // which the next block needs to start with nothing current.
    expectError({XERR_STATE, "caller", 1, nullptr, "before"});
    {
        ErrorAside aside; // nothing current before: nothing after
        argumentError("callback");
    }
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(RimoError, FirstErrorStays)
{
    FirstError first;
    EXPECT_FALSE(first.failed());
    valueError("first");
    EXPECT_FALSE(first.keepCurrent());
    stateError("second");
    // A second keepCurrent changes nothing: the error of code 2 is already held, so the state
    // error of code 3 is not taken.
    first.keepCurrent();
    // With nothing current, the error checked below can only come from reraise.
    tuzClearError();
    EXPECT_FALSE(first.reraise());
    expectError({XERR_VALUE, "rimo", 2, "first", "invalid value"});
    // reraise leaves the error held, so failed stays true until release drops it.
    EXPECT_TRUE(first.failed());
    first.release();
    EXPECT_FALSE(first.failed());
}

}  // namespace
