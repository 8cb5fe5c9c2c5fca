// Shared by the model client's tests: owners that release records at scope
// end, a text form of records so "unchanged" can be compared whole, the
// live-block count of the runtime's heap, and the sweep that fails every
// allocation of an operation in turn.
#ifndef POVA_TEST_UTIL_H
#define POVA_TEST_UTIL_H

#include <pova/pova.h>

#include <tuz/memory_debug.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace povatest {

struct Part {
    pova_part p;
    explicit Part(pova_part_kind kind = POVA_PART_TEXT) { povaPartInit(&p, kind); }
    ~Part() { povaPartUnit(&p); }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
    pova_part *operator&() { return &p; }
};

struct Message {
    pova_message m;
    explicit Message(pova_role role = POVA_ROLE_USER) { povaMessageInit(&m, role); }
    ~Message() { povaMessageUnit(&m); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    pova_message *operator&() { return &m; }
    pova_message *operator->() { return &m; }
};

struct Request {
    pova_request r;
    Request() { povaRequestInit(&r); }
    ~Request() { povaRequestUnit(&r); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    pova_request *operator&() { return &r; }
    pova_request *operator->() { return &r; }
};

struct History {
    pova_history *h = povaHistoryCreate();
    ~History() { povaHistoryDestroy(h); }
    History() = default;
    History(const History &) = delete;
    History &operator=(const History &) = delete;
};

inline std::string text(const char *s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

inline std::string describe(const pova_part &p)
{
    return "part{" + std::to_string(p.eKind) + " " + text(p.sText) + " " + text(p.sNativeType) + " " +
           text(p.sMediaType) + " " + text(p.sSourceUrl) + " " + text(p.sDetail) + " " +
           (p.pData ? std::string(reinterpret_cast<const char *>(p.pData), p.iDataSize) : "nodata") + "/" +
           std::to_string(p.iDataSize) + "}";
}

inline std::string describe(const pova_message &m)
{
    std::string s = "msg{" + std::to_string(m.eRole) + " " + text(m.sContent) + " " + text(m.sReasoningContent) +
                    " " + text(m.sToolCallId) + " " + text(m.sNative) + " calls[";
    for (size_t i = 0; i < m.iToolCallCount; i++)
        s += text(m.pToolCalls[i].sId) + ":" + text(m.pToolCalls[i].sName) + ":" +
             text(m.pToolCalls[i].sArgumentsJson) + ";";
    s += "] parts[";
    for (size_t i = 0; i < m.iPartCount; i++)
        s += describe(m.pParts[i]) + ";";
    return s + "]}";
}

inline std::string describe(const pova_request &r)
{
    std::string s = "req{";
    for (size_t i = 0; i < r.iMessageCount; i++)
        s += describe(r.pMessages[i]) + (r.pbMessageBorrowed && r.pbMessageBorrowed[i] ? "(view)" : "") + ";";
    for (size_t i = 0; i < r.iToolCount; i++)
        s += "tool{" + text(r.pTools[i].sName) + " " + text(r.pTools[i].sDescription) + " " +
             text(r.pTools[i].sParametersJson) + " " + std::to_string(r.pTools[i].bStrict) + "}" +
             (r.pbToolBorrowed && r.pbToolBorrowed[i] ? "(view)" : "") + ";";
    return s + text(r.sModel) + text(r.sReasoningEffort) + text(r.sNamedTool) + text(r.sStop) +
           text(r.sExtraBodyJson) + " choice " + std::to_string(r.eToolChoice) + "}";
}

inline size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

inline uint64_t allocations()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.AllocCount + s.ReallocCount;
}

// Runs attempt with the n-th allocation failing, for n = 0, 1, ... until an
// attempt runs without reaching the failure. Each failed attempt must return
// false and leave what `state` describes as it was, with no block added.
// Returns how many attempts failed.
inline size_t failEachAllocation(const std::function<bool()> &attempt, const std::function<std::string()> &state)
{
    for (uint64_t n = 0;; n++) {
        std::string before = state();
        // A failing run replaces this thread's last error, which is no leak.
        tuzClearError();
        size_t live = liveBlocks();
        EXPECT_TRUE(tuzMemDebugFailAfter(n));
        bool ok = attempt();
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_TRUE(ok) << "with no allocation failing";
            return n;
        }
        EXPECT_FALSE(ok) << "allocation " << n << " failed";
        EXPECT_EQ(state(), before) << "allocation " << n << " failed";
        EXPECT_EQ(liveBlocks(), live) << "allocation " << n << " failed";
        if (ok || state() != before)
            return n;
    }
}

// Fails the n-th allocation for n = 0, 1, ... until run reaches no failure;
// every run must leave the heap as it found it. Runtime internals may absorb
// a failure, so a run may still succeed. Returns the number of failing runs.
inline size_t sweepAllocations(const std::function<void()> &run)
{
    for (uint64_t n = 0;; n++) {
        // A failing run replaces this thread's last error, which is no leak.
        tuzClearError();
        size_t live = liveBlocks();
        EXPECT_TRUE(tuzMemDebugFailAfter(n));
        run();
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        EXPECT_EQ(liveBlocks(), live) << "allocation " << n << " failed";
        if (!triggered || liveBlocks() != live)
            return n;
    }
}

}  // namespace povatest

#endif
