// The error model: building, presets, the current error and its frames, the
// handler's non-reentrancy, formatted messages, cause-chain search and errors
// as ownership-graph nodes.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/error_format.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error_internal.h"
#include "platform/slots.h"

namespace {

std::string view(xstrview v) { return std::string(v.Data, v.Size); }

struct Preset {
    void (*raise)(void);
    xerrkind kind;
    const char *domain;
    int32_t code;
    const char *operation;
    const char *message;
};

TEST(Error, PresetsCarryTheirExactTexts)
{
    const Preset presets[] = {
        {tuzRaiseArgument, XERR_ARGUMENT, "tuz.core", 1, "validate", "invalid argument"},
        {tuzRaiseType, XERR_TYPE, "tuz.core", 1, "type", "value has an incompatible type"},
        {tuzRaiseValue, XERR_VALUE, "tuz.core", 1, "value", "value is not valid for this operation"},
        {tuzRaiseRange, XERR_RANGE, "tuz.core", 2, "index", "index or range is out of bounds"},
        {tuzRaiseSizeOverflow, XERR_RANGE, "tuz.memory", 1, "size", "memory size overflow"},
        {tuzRaiseState, XERR_STATE, "tuz.core", 1, "state", "operation is not valid in the current state"},
        {tuzRaiseMemory, XERR_MEMORY, "tuz.memory", 1, "allocate", "memory allocation failed"},
        {tuzRaiseExists, XERR_EXISTS, "tuz.core", 1, "insert", "value already exists"},
        {tuzRaiseAgain, XERR_AGAIN, "tuz.core", 1, "capacity", "operation cannot continue without available capacity"},
        {tuzRaiseTimeout, XERR_TIMEOUT, "tuz.core", 1, "wait", "operation timed out"},
        {tuzRaiseCancelled, XERR_CANCELLED, "tuz.core", 1, "cancel", "operation was cancelled"},
        {tuzRaiseClosed, XERR_CLOSED, "tuz.core", 1, "close", "resource is closed"},
        {tuzRaiseUnsupported, XERR_UNSUPPORTED, "tuz.core", 1, "operation", "operation is not supported"},
        {tuzRaiseInternal, XERR_INTERNAL, "tuz.core", 1, "invariant", "internal contract was violated"},
    };
    for (const Preset &p : presets) {
        p.raise();
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), p.kind);
        EXPECT_STREQ(tuzErrorDomain(e), p.domain);
        EXPECT_EQ(tuzErrorCode(e), p.code);
        EXPECT_STREQ(tuzErrorOperation(e), p.operation);
        EXPECT_STREQ(tuzErrorMessage(e), p.message);
        EXPECT_EQ(tuzErrorDataView(e).Size, 0u);
        EXPECT_EQ(tuzErrorCause(e), nullptr);
        p.raise();
        EXPECT_EQ(tuzGetError(), e) << "presets are the same object every time";
        EXPECT_EQ(tuzErrorRef(e), e);
        tuzErrorFree(e);
        tuzErrorFree(e);
        EXPECT_EQ(tuzErrorOwnership(e).Data, nullptr);
    }
    const struct {
        int kind;
        const char *domain;
        const char *operation;
    } kinds[] = {{XERR_IO, "tuz.io", "io"},
                 {XERR_NOT_FOUND, "tuz.core", "lookup"},
                 {XERR_PERMISSION, "tuz.core", "access"},
                 {XERR_PROTOCOL, "tuz.core", "protocol"},
                 {XERR_RANGE, "tuz.core", "index"},
                 {99, "tuz.core", "validate"}};
    for (const auto &k : kinds) {
        tuzSetErrorKind((xerrkind)k.kind);
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), k.domain);
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), k.operation);
    }
    tuzSetErrorKind(XERR_NONE);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Error, BuildCopiesEveryTextIntoOneBlock)
{
    const char data[] = "a\0b";
    xerrordescview d{XERR_IO, 4, 5, TUZ_STR_LITERAL("tuz.file"), TUZ_STR_LITERAL("open"),
                     TUZ_STR_LITERAL("file open failed"), {data, 3}, nullptr};
    xerrorlocationview where{TUZ_STR_LITERAL("x.c"), 12, 3};
    xerror *e = tuzErrorBuildViewAt(&d, &where);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(view(tuzErrorDataView(e)), std::string("a\0b", 3));
    EXPECT_STREQ(tuzErrorData(e), "a");
    EXPECT_STREQ(tuzErrorFile(e), "x.c");
    EXPECT_EQ(tuzErrorLine(e), 12);
    EXPECT_EQ(tuzErrorColumn(e), 3);
    EXPECT_EQ(tuzErrorSystemCode(e), 5);
    EXPECT_NE(tuzErrorDomain(e), d.Domain.Data);
    tuzErrorFree(e);

    xerrordesc empty{XERR_STATE, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    e = tuzErrorBuild(&empty);
    ASSERT_NE(e, nullptr);
    for (cstr s : {tuzErrorDomain(e), tuzErrorOperation(e), tuzErrorMessage(e), tuzErrorData(e), tuzErrorFile(e)})
        EXPECT_STREQ(s, "");
    EXPECT_EQ(tuzErrorMessageView(e).Size, 0u);
    tuzErrorFree(e);

    xerrorlocation at{"f.c", 7, 0};
    e = tuzErrorBuildAt(&empty, &at);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorFile(e), "f.c");
    EXPECT_EQ(tuzErrorLine(e), 7);
    tuzErrorFree(e);

    EXPECT_STREQ(tuzErrorMessage(nullptr), "");
    EXPECT_EQ(tuzErrorKind(nullptr), XERR_NONE);
    EXPECT_EQ(tuzErrorFileView(nullptr).Size, 0u);
    EXPECT_STREQ(tuzVersion(), "2.0.0-dev");
}

TEST(Error, BuildRefusesBadDescriptions)
{
    xerrordescview bad{XERR_IO, 0, 0, {nullptr, 3}, {}, {}, {}, nullptr};
    const xerrordesc none{XERR_NONE, 0, 0, "d", nullptr, "m", nullptr, nullptr};
    const xerrordesc eighteen{(xerrkind)18, 0, 0, "d", nullptr, "m", nullptr, nullptr};
    const xerrordesc fine{XERR_IO, 0, 0, "d", nullptr, "m", nullptr, nullptr};
    xerrorlocation negative{"f", -1, 0};

    EXPECT_EQ(tuzErrorBuildView(&bad), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(tuzErrorBuild(&none), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzErrorBuild(&eighteen), nullptr);
    EXPECT_EQ(tuzErrorBuild(nullptr), nullptr);
    EXPECT_EQ(tuzErrorBuildAt(&fine, &negative), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();

    /* The wrapper keeps its cause alive after the creator lets go. */
    xerror *dead = tuzErrorCreate(XERR_IO, "d", 1, "m");
    xerror *holder = tuzErrorWrap(dead, XERR_IO, "d", 2, "m");
    tuzErrorFree(dead);
    ASSERT_NE(holder, nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(holder)), "m");
    tuzErrorFree(holder);

    tuzSetErrorInfo(XERR_NONE, "d", 1, "m");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Error, CauseChainsAreSearchedAndReleasedIteratively)
{
    tuzRaiseRange();
    xerror *range = tuzTakeError();
    EXPECT_EQ(tuzGetError(), nullptr);
    xerror *shared = tuzErrorCreate(XERR_IO, "tuz.io", 9, "shared");
    xerror *e = tuzErrorWrap(range, XERR_STATE, "tuz.a", 1, "m");
    for (int i = 0; i < 100000; i++) {
        xerror *next = tuzErrorWrap(e, XERR_IO, "tuz.b", i, "m");
        tuzErrorFree(e);
        e = next;
    }
    EXPECT_EQ(tuzErrorFind(e, "tuz.core", 2), range);
    EXPECT_EQ(tuzErrorFind(e, "tuz.cor", 2), nullptr);
    EXPECT_EQ(tuzErrorFind(e, nullptr, 2), nullptr);
    EXPECT_EQ(tuzErrorIs(e, XERR_STATE), tuzErrorFind(e, "tuz.a", 1));
    EXPECT_EQ(tuzErrorIs(e, XERR_CLOSED), nullptr);
    tuzErrorFree(e);

    xerror *w1 = tuzErrorWrap(shared, XERR_IO, "w", 1, "m");
    xerror *w2 = tuzErrorWrap(shared, XERR_IO, "w", 2, "m");
    tuzErrorFree(w1);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(w2)), "shared");
    tuzErrorFree(w2);
    size_t count = 0;
    ASSERT_TRUE(tuzErrorOwnership(shared).Ops->Count(shared, &count));
    EXPECT_EQ(count, 1u);
    tuzErrorFree(shared);
}

// The system failure is named from the error itself or its nearest cause
// that has one; numbers without a name give none.
TEST(Error, SystemTextNamesTheNearestKnownFailure)
{
    auto withCode = [](int32_t system) {
        xerrordesc d{XERR_IO, 52, system, "tuz.net", "connect", "TCP connect failed", nullptr, nullptr};
        return tuzErrorBuild(&d);
    };
    xerror *refused = withCode(10061);
    EXPECT_STREQ(tuzErrorSystemText(refused), "connection refused");
    xerror *dial = tuzErrorWrap(refused, XERR_IO, "tuz.http.client", 8, "HTTP TCP dial failed");
    EXPECT_STREQ(tuzErrorSystemText(dial), "connection refused");
    xerror *reset = withCode(10054);
    EXPECT_STREQ(tuzErrorSystemText(reset), "connection reset by peer");
    xerror *general = withCode(31);
    EXPECT_EQ(tuzErrorSystemText(general), nullptr);
    EXPECT_EQ(tuzErrorSystemText(nullptr), nullptr);
    for (xerror *e : {refused, dial, reset, general})
        tuzErrorFree(e);
}

TEST(Error, SetTakeAndSwapMoveReferences)
{
    xerror *e = tuzErrorCreate(XERR_IO, "d", 1, "m");
    tuzSetError(e);
    EXPECT_EQ(tuzGetError(), e);
    xerror *taken = tuzTakeError();
    EXPECT_EQ(taken, e);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzErrorFree(taken);
    tuzSetError(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzSetErrorTake(e);
    xerror *saved = tuzErrorSwap(nullptr);
    tuzRaiseState();
    tuzErrorFree(tuzErrorSwap(saved));
    EXPECT_EQ(tuzGetError(), e);
    tuzClearError();
}

TEST(Error, AsideGuardRestoresOrKeepsByOutcome)
{
    // before: an error current when the guard starts; raise: one raised
    // while it runs; ok: the outcome settle is given.
    struct Case {
        bool before, raise, ok;
        const char *after; /* the current error's domain afterwards, or NULL */
    };
    const Case cases[] = {
        {false, false, true, nullptr}, {false, true, true, nullptr}, {false, true, false, "raised"},
        {false, false, false, nullptr}, {true, false, true, "before"}, {true, true, true, "before"},
        {true, true, false, "raised"}, {true, false, false, "before"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << c.raise << c.ok);
        if (c.before)
            tuzSetErrorInfo(XERR_IO, "before", 1, "m");
        {
            TuzErrorAside aside(true);
            EXPECT_EQ(tuzGetError(), nullptr);
            if (c.raise)
                tuzSetErrorInfo(XERR_STATE, "raised", 2, "m");
            EXPECT_EQ(aside.settle(c.ok), c.ok);
        }
        const xerror *now = tuzGetError();
        EXPECT_EQ(now ? view(tuzErrorDomainView(now)) : "", c.after ? c.after : "");
        tuzClearError();
    }
    // A plain guard drops whatever was raised while it ran.
    tuzSetErrorInfo(XERR_IO, "before", 1, "m");
    {
        TuzErrorAside aside;
        tuzSetErrorInfo(XERR_STATE, "raised", 2, "m");
    }
    EXPECT_EQ(view(tuzErrorDomainView(tuzGetError())), "before");
    tuzClearError();
}

TEST(Error, FramesRedirectTheCurrentError)
{
    tuzRaiseState();
    xerror *cell = nullptr;
    EXPECT_EQ(tuzErrorFrameSwap(&cell), nullptr);
    EXPECT_EQ(tuzErrorFrameGet(), &cell);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzRaiseClosed();
    EXPECT_EQ(tuzErrorKind(cell), XERR_CLOSED);
    EXPECT_EQ(tuzErrorFrameSwap(nullptr), &cell);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
}

TEST(Error, FiberTablesCarryTheirOwnCurrentError)
{
    tuzRaiseState();
    tuzflstable fiber;
    tuzPlatformFlsTableInit(&fiber);
    tuzflstable *previous = tuzPlatformFlsSwap(&fiber);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzSetErrorInfo(XERR_IO, "tuz.fiber", 1, "inside the fiber");
    tuzPlatformFlsSwap(previous);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    /* Deleting the fiber releases the error it left (LeakSanitizer checks). */
    tuzPlatformFlsTableUnit(&fiber);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
}

struct HandlerLog {
    int calls = 0;
    std::vector<std::string> messages;
};

void recordingHandler(const xerror *e, ptr user)
{
    auto *log = static_cast<HandlerLog *>(user);
    log->calls++;
    log->messages.push_back(tuzErrorMessage(e));
    tuzSetErrorInfo(XERR_IO, "handler", 1, "raised inside");
}

TEST(Error, HandlerSeesEachErrorOnceAndCannotReplaceIt)
{
    HandlerLog log;
    tuzSetErrorHandler(recordingHandler, &log);
    tuzSetErrorInfo(XERR_TIMEOUT, "tuz.test", 3, "outer");
    tuzSetErrorHandler(nullptr, nullptr);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.messages, std::vector<std::string>{"outer"});
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "outer");
    size_t count = 0;
    tuzErrorOwnership(tuzGetError()).Ops->Count(tuzGetError(), &count);
    EXPECT_EQ(count, 1u) << "the cell holds exactly one reference";
    tuzClearError();
    tuzRaiseArgument();
    EXPECT_EQ(log.calls, 1);
    tuzClearError();
}

int gUnreadyCalls;

void raisingHandler(const xerror *, ptr)
{
    gUnreadyCalls++;
    tuzRaiseState();
}

TEST(Error, WorksWithoutStorageWhenSlotsRunOut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            while (tuzPlatformFlsAlloc(nullptr, 3) >= 0) {
            }
            tuzSetErrorHandler(raisingHandler, nullptr);
            tuzSetErrorInfo(XERR_IO, "tuz.test", 1, "no storage");
            tuzRaiseArgument();
            int status = gUnreadyCalls == 2 && tuzGetError() == nullptr && tuzTakeError() == nullptr ? 0 : 1;
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Error, RefusedCellWritesDropTheirReference)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tuzClearError();
            xerror *e = tuzErrorCreate(XERR_IO, "tuz.test", 1, "kept by the caller");
            /* After retirement the own cell's slot is gone: nothing can be kept current. */
            if (!e || !tuzRuntimeRetireThreadStorage())
                std::_Exit(2);
            tuzSetErrorHandler(raisingHandler, nullptr);
            tuzSetError(e);
            tuzErrorFree(tuzErrorSwap(tuzErrorRef(e)));
            size_t count = 0;
            tuzownershipref ref = tuzErrorOwnership(e);
            /* The handler ran once: its own raise did not re-enter it. */
            bool ok = ref.Ops && ref.Ops->Count(e, &count) && count == 1 && gUnreadyCalls == 1;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Error, FormatUsesTheStackOrTheHeapWithExactText)
{
    for (size_t size : {0, 1, 511, 512, 5000}) {
        std::string text(size, 'x');
        tuzSetErrorFormat(XERR_VALUE, "tuz.fmt", 4, "%s", text.c_str());
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_EQ(view(tuzErrorMessageView(tuzGetError())), text);
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "");
    }
    tuzSetErrorFormat(XERR_IO, nullptr, 1, "%d-%s", 42, "z");
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "42-z");
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "");

    int sink = 0;
    tuzSetErrorFormat(XERR_IO, "d", 1, "abc%n", &sink);
    EXPECT_EQ(sink, 0);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_VALUE);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.error");
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 1);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "%n is not allowed by the safe error formatter");
    tuzSetErrorFormat(XERR_IO, "d", 1, nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Error, RaiseHelpersBuildModuleErrors)
{
    tuzRaiseSystemData("tuz.file", 3, "open", 5, "access denied", "errno=13");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 5);
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "errno=13");
    tuzRaiseSystem("tuz.file", 3, "open", 5, "access denied");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "");

    tuzRaiseWrapCurrent(XERR_IO, "tuz.vfs", 7, "mount", "mount failed");
    const xerror *e = tuzGetError();
    EXPECT_EQ(tuzErrorKind(e), XERR_PERMISSION);
    EXPECT_STREQ(tuzErrorOperation(e), "mount");
    EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(e)), "tuz.file");
    tuzClearError();

    tuzRaiseWrapCurrent(XERR_CLOSED, "tuz.vfs", 8, "close", "closed");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_CLOSED);
    EXPECT_EQ(tuzErrorCause(tuzGetError()), nullptr);

    /* Building fails (kind NONE): the ARGUMENT preset explains why. */
    tuzRaiseErrorCause(XERR_NONE, "d", 1, "op", "m", nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Error, Win32CodesMapToKinds)
{
    const struct {
        uint32_t code;
        xerrkind kind;
    } cases[] = {{0, XERR_IO},          {2, XERR_NOT_FOUND},  {123, XERR_NOT_FOUND},
                 {5, XERR_PERMISSION},  {1314, XERR_PERMISSION}, {14, XERR_MEMORY},
                 {183, XERR_EXISTS},    {160, XERR_ARGUMENT}, {120, XERR_UNSUPPORTED},
                 {997, XERR_AGAIN},     {1237, XERR_AGAIN},   {258, XERR_TIMEOUT},
                 {1460, XERR_TIMEOUT},  {995, XERR_CANCELLED}, {10054, XERR_IO}};
    for (const auto &c : cases)
        EXPECT_EQ(tuzErrKindFromWin32(c.code), c.kind) << c.code;
}

TEST(Error, SmallSharedHelpers)
{
    EXPECT_TRUE(tuzStrViewValid(xstrview{nullptr, 0}));
    EXPECT_FALSE(tuzBytesViewValid(xbytesview{nullptr, 1}));
    EXPECT_TRUE(tuzBytesViewEqual(TUZ_BYTES_LITERAL("ab"), TUZ_BYTES_LITERAL("ab")));
    EXPECT_FALSE(tuzBytesViewEqual(TUZ_BYTES_LITERAL("ab"), TUZ_BYTES_LITERAL("ac")));
    uint8_t buffer[8];
    uint8_t *cursor = buffer;
    xbytesview a, b;
    tuzBytesViewCopyInto(&a, &cursor, TUZ_BYTES_LITERAL("abc"));
    tuzBytesViewCopyInto(&b, &cursor, xbytesview{nullptr, 0});
    EXPECT_EQ(cursor, buffer + 3);
    EXPECT_EQ(b.Data, buffer + 3);
    EXPECT_EQ(memcmp(a.Data, "abc", 3), 0);

    size_t total = SIZE_MAX - 1;
    EXPECT_TRUE(tuzSizeAddChecked(&total, 1));
    EXPECT_FALSE(tuzSizeAddChecked(&total, 1));
    EXPECT_EQ(total, SIZE_MAX);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "memory size overflow");
    EXPECT_FALSE(tuzUnicodeSpanCheck(nullptr, 2));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();

    tuzresourcelimits limits;
    tuzResourceLimitsInit(&limits);
    tuzResourceLimitsInit(nullptr);
    EXPECT_EQ(limits.iSize, 64u);
    EXPECT_EQ(limits.iMaxOutputBytes, 536870912u);
    EXPECT_EQ(limits.iMaxDepth, 128u);
    EXPECT_EQ(limits.iMaxCompressionRatio, 1000u);
    EXPECT_EQ(limits.iFlags, 0u);
}

TEST(Error, OwnershipAdapterOfHeapErrors)
{
    xerror *cause = tuzErrorCreate(XERR_IO, "c", 1, "cause");
    xerror *e = tuzErrorWrap(cause, XERR_IO, "e", 1, "effect");
    tuzownershipref ref = tuzErrorOwnership(e);
    ASSERT_EQ(ref.Data, e);
    const tuzownershipadapterv1 *adapter = tuzErrorOwnershipAdapterV1(ref);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->size, 8 * sizeof(void *));
    EXPECT_EQ(adapter->Finalize, nullptr);
    EXPECT_EQ(adapter->Finish, nullptr);
    EXPECT_TRUE(adapter->Hold(e));
    size_t count = 0;
    EXPECT_TRUE(ref.Ops->Count(e, &count));
    EXPECT_EQ(count, 2u);
    adapter->Drop(e);
    int token = 0;
    EXPECT_TRUE(adapter->Claim(e, &token));
    EXPECT_FALSE(adapter->Claim(e, nullptr));

    struct Seen {
        int visits = 0;
        const void *target = nullptr;
    } seen;
    auto visitor = [](tuzownershipref r, ptr ctx) {
        auto *s = static_cast<Seen *>(ctx);
        s->visits++;
        s->target = r.Data;
        return true;
    };
    EXPECT_TRUE(ref.Ops->Trace(e, visitor, &seen));
    EXPECT_EQ(seen.visits, 1);
    EXPECT_EQ(seen.target, cause);
    EXPECT_FALSE(ref.Ops->Trace(e, nullptr, &seen));

    tuzownershipref tuzOnly{e, nullptr};
    EXPECT_EQ(tuzErrorOwnershipAdapterV1(tuzOnly), nullptr);
    /* Presets are immortal: they are no graph node even with the error operations. */
    tuzRaiseRange();
    tuzownershipref preset{tuzGetError(), ref.Ops};
    EXPECT_EQ(tuzErrorOwnershipAdapterV1(preset), nullptr);
    tuzClearError();
    EXPECT_EQ(tuzErrorOwnership(nullptr).Ops, nullptr);
    tuzErrorFree(cause);
    tuzErrorFree(e);
}

TEST(Error, EachThreadHasItsOwnCurrentErrorReleasedAtExit)
{
    tuzRaiseTimeout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            EXPECT_EQ(tuzGetError(), nullptr);
            for (int i = 0; i < 2000; i++) {
                tuzSetErrorInfo(XERR_IO, "tuz.thread", t, "per thread");
                xerror *shared = tuzErrorRef(tuzGetError());
                tuzRaiseState();
                tuzSetErrorTake(shared);
            }
            EXPECT_EQ(tuzErrorCode(tuzGetError()), t);
            /* Left current: the thread's exit releases it (LeakSanitizer checks). */
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_TIMEOUT);
    tuzClearError();
}

}  // namespace
