// Requests and the compatibility history: defaults, owned and borrowed
// slots with flag arrays that grow in step, the deep copy through the
// setters, tool tables, choice and text setters, overflow refusals before
// any allocation, and the history's removal and all-or-nothing transfer.
#include "pova/pova_test_util.h"

#include <tuz/memory.h>

#include <cstring>
#include <string>

using namespace povatest;

TEST(PovaRequest, InitGivesTheDocumentedDefaults)
{
    pova_request r;
    std::memset(&r, 0xAB, sizeof r);
    povaRequestInit(&r);
    EXPECT_EQ(r.pMessages, nullptr);
    EXPECT_EQ(r.pbMessageBorrowed, nullptr);
    EXPECT_TRUE(r.bParallelToolCalls);
    EXPECT_TRUE(r.bStream);
    EXPECT_EQ(r.uDeadline, POVA_DEADLINE_NEVER);
    EXPECT_EQ(r.iTimeout, -1);
    EXPECT_EQ(r.eToolChoice, POVA_TOOL_CHOICE_AUTO);
    EXPECT_EQ(r.eJsonMode, POVA_JSON_NONE);
    EXPECT_FALSE(r.bHasTemperature);
    EXPECT_EQ(r.pHooks, nullptr);
    EXPECT_EQ(r.iStableMessages, 0u);
    povaRequestUnit(&r);
    povaRequestInit(nullptr);
    povaRequestUnit(nullptr);
}

TEST(PovaRequest, TimeoutAndDeadlineReplaceEachOther)
{
    Request r;
    ASSERT_TRUE(povaRequestSetDeadline(&r, 12345));
    ASSERT_TRUE(povaRequestSetTimeout(&r, 250));
    EXPECT_EQ(r->iTimeout, 250);
    EXPECT_EQ(r->uDeadline, POVA_DEADLINE_NEVER);
    ASSERT_TRUE(povaRequestSetDeadline(&r, 777));
    EXPECT_EQ(r->uDeadline, 777u);
    EXPECT_EQ(r->iTimeout, -1);
    EXPECT_FALSE(povaRequestSetTimeout(nullptr, 1));
    EXPECT_FALSE(povaRequestSetDeadline(nullptr, 1));
    EXPECT_FALSE(povaRequestSetCancel(nullptr, nullptr));
}

TEST(PovaRequest, TextSettersAndToolChoice)
{
    Request r;
    ASSERT_TRUE(povaRequestSetModel(&r, "glm-5"));
    ASSERT_TRUE(povaRequestSetReasoningEffort(&r, "high"));
    ASSERT_TRUE(povaRequestSetStop(&r, nullptr));
    EXPECT_STREQ(r->sStop, "") << "NULL stop stores an empty text";
    ASSERT_TRUE(povaRequestSetExtraBody(&r, " {\"seed\":1} "));
    ASSERT_TRUE(povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_NAMED, "search"));
    EXPECT_STREQ(r->sNamedTool, "search");

    std::string before = describe(r.r);
    struct Refused {
        const char *label;
        bool result;
    } refused[] = {
        {"NAMED with an empty name", povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_NAMED, "")},
        {"NAMED with NULL", povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_NAMED, nullptr)},
        {"choice above NAMED", povaRequestSetToolChoice(&r, static_cast<pova_tool_choice>(4), "x")},
        {"negative choice", povaRequestSetToolChoice(&r, static_cast<pova_tool_choice>(-1), "x")},
        {"model not UTF-8", povaRequestSetModel(&r, "glm\xC0\x80")},
        {"effort not UTF-8", povaRequestSetReasoningEffort(&r, "\xF4\x90\x80\x80")},
        {"stop not UTF-8", povaRequestSetStop(&r, "\xED\xA0\x80")},
        {"extra body array", povaRequestSetExtraBody(&r, "[1]")},
        {"extra body bare scalar", povaRequestSetExtraBody(&r, "42")},
        {"extra body bare string", povaRequestSetExtraBody(&r, "\"x\"")},
        {"extra body trailing garbage", povaRequestSetExtraBody(&r, "{\"a\":1} }")},
        {"extra body blank", povaRequestSetExtraBody(&r, "   ")},
        {"NULL request", povaRequestSetModel(nullptr, "m")},
    };
    for (const Refused &x : refused)
        EXPECT_FALSE(x.result) << x.label;
    EXPECT_EQ(describe(r.r), before);
    EXPECT_EQ(r->eToolChoice, POVA_TOOL_CHOICE_NAMED) << "the old choice is kept";

    ASSERT_TRUE(povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_REQUIRED, "ignored"));
    EXPECT_EQ(r->sNamedTool, nullptr) << "other choices clear the name";
    ASSERT_TRUE(povaRequestSetExtraBody(&r, ""));
    EXPECT_EQ(r->sExtraBodyJson, nullptr) << "an empty text clears";
    ASSERT_TRUE(povaRequestSetModel(&r, nullptr));
    EXPECT_EQ(r->sModel, nullptr);
}

TEST(PovaRequest, AddingMessagesAndTools)
{
    Request r;
    EXPECT_FALSE(povaRequestAddTextMessage(&r, POVA_ROLE_TOOL, "x")) << "TOOL needs a call id";
    EXPECT_FALSE(povaRequestAddTextMessage(&r, static_cast<pova_role>(9), "x"));
    EXPECT_FALSE(povaRequestAddToolResult(&r, "", "x"));
    EXPECT_FALSE(povaRequestAddToolResult(&r, nullptr, "x"));
    EXPECT_FALSE(povaRequestAddTextMessage(&r, POVA_ROLE_USER, "\xC0\x80"));
    EXPECT_EQ(r->iMessageCount, 0u);
    EXPECT_EQ(r->pMessages, nullptr) << "nothing grew for a refused message";

    ASSERT_TRUE(povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, nullptr));
    EXPECT_STREQ(r->pMessages[0].sContent, "");
    ASSERT_TRUE(povaRequestAddToolResult(&r, "call_1", nullptr));
    EXPECT_EQ(r->pMessages[1].eRole, POVA_ROLE_TOOL);
    EXPECT_STREQ(r->pMessages[1].sToolCallId, "call_1");
    EXPECT_EQ(r->iMessageCap, 8u);
    for (int i = 0; i < 7; i++)
        ASSERT_TRUE(povaRequestAddTextMessage(&r, POVA_ROLE_USER, "u"));
    EXPECT_EQ(r->iMessageCap, 16u) << "messages start at 8 and double";

    ASSERT_TRUE(povaRequestAddTool(&r, "search", nullptr, nullptr, true));
    EXPECT_STREQ(r->pTools[0].sDescription, "");
    EXPECT_STREQ(r->pTools[0].sParametersJson, "{\"type\":\"object\",\"properties\":{}}");
    EXPECT_TRUE(r->pTools[0].bStrict);
    EXPECT_EQ(r->iToolCap, 8u);
    std::string before = describe(r.r);
    EXPECT_FALSE(povaRequestAddTool(&r, "", "d", nullptr, false));
    EXPECT_FALSE(povaRequestAddTool(&r, nullptr, "d", nullptr, false));
    EXPECT_FALSE(povaRequestAddTool(&r, "t", "d", "{\"type\":", false)) << "the schema is raw JSON";
    EXPECT_FALSE(povaRequestAddTool(&r, "t", "\xFF", nullptr, false));
    EXPECT_EQ(describe(r.r), before);
}

TEST(PovaRequest, DeepCopyGoesThroughTheSetters)
{
    Message good(POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageSetReasoning(&good, "because"));
    ASSERT_TRUE(povaMessageSetNative(&good, "{\"n\":1}"));
    ASSERT_TRUE(povaMessageAddToolCall(&good, "c", "run", "{}"));
    Part part;
    ASSERT_TRUE(povaPartSetText(&part, "p"));
    ASSERT_TRUE(povaMessageAddPart(&good, &part.p));
    good->sContent = static_cast<char *>(tuzMemDup("also content", 13));  // hand-made: both set

    Request r;
    ASSERT_TRUE(povaRequestAddMessage(&r, &good.m));
    const pova_message &copy = r->pMessages[0];
    EXPECT_EQ(copy.sContent, nullptr) << "the parts are kept and the content dropped";
    EXPECT_EQ(copy.iPartCount, 1u);
    EXPECT_NE(copy.sReasoningContent, good->sReasoningContent);
    EXPECT_STREQ(copy.pToolCalls[0].sName, "run");

    // Each broken field alone makes the copy fail and leaves nothing behind.
    auto dup = [](const char *s) { return static_cast<char *>(tuzMemDup(s, std::strlen(s) + 1)); };
    struct Broken {
        const char *label;
        std::function<void(pova_message *)> breakIt;
    } broken[] = {
        {"content not UTF-8", [&](pova_message *m) { m->sContent = dup("\xE0\x80\x80"); }},
        {"reasoning not UTF-8", [&](pova_message *m) { m->sReasoningContent = dup("\xC1\x81"); }},
        {"native not JSON", [&](pova_message *m) { m->sNative = dup("{"); }},
        {"tool call without name",
         [](pova_message *m) {
             ASSERT_TRUE(povaMessageAddToolCall(m, "c", "n", "{}"));
             tuzFree(m->pToolCalls[0].sName);
             m->pToolCalls[0].sName = nullptr;
         }},
        {"role out of range", [](pova_message *m) { m->eRole = static_cast<pova_role>(4); }},
        {"part count without array", [](pova_message *m) { m->iPartCount = 2; }},
        {"tool-call count near SIZE_MAX without array", [](pova_message *m) { m->iToolCallCount = SIZE_MAX; }},
    };
    for (const Broken &b : broken) {
        Message m;
        b.breakIt(&m);
        History h;
        std::string before = describe(r.r);
        size_t live = liveBlocks();
        EXPECT_FALSE(povaRequestAddMessage(&r, &m)) << b.label;
        EXPECT_FALSE(povaHistoryAdd(h.h, &m)) << b.label;
        EXPECT_EQ(povaHistoryCount(h.h), 0u);
        EXPECT_EQ(describe(r.r), before) << b.label;
        EXPECT_EQ(liveBlocks(), live) << b.label;
        m->iPartCount = 0;
        m->iToolCallCount = m->pToolCalls ? m->iToolCallCount : 0;
    }

    size_t n = failEachAllocation([&] { return povaRequestAddMessage(&r, &good.m); }, [&] { return describe(r.r); });
    EXPECT_GT(n, 6u);
}

TEST(PovaRequest, BorrowedSlotsAreNeverFreedByTheRequest)
{
    Message lent(POVA_ROLE_USER);
    ASSERT_TRUE(povaMessageSetContent(&lent, "lender's"));
    {
        Request r;
        ASSERT_TRUE(povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "owned"));
        EXPECT_EQ(r->pbMessageBorrowed, nullptr) << "no flags while everything is owned";
        ASSERT_TRUE(povaRequestAddMessageView(&r, &lent.m));
        ASSERT_NE(r->pbMessageBorrowed, nullptr);
        EXPECT_FALSE(r->pbMessageBorrowed[0]);
        EXPECT_TRUE(r->pbMessageBorrowed[1]);
        EXPECT_EQ(r->pMessages[1].sContent, lent->sContent) << "a shallow copy";
        // Past two growths the flags must still cover every slot.
        for (int i = 0; i < 20; i++) {
            if (i % 2)
                ASSERT_TRUE(povaRequestAddMessageView(&r, &lent.m));
            else
                ASSERT_TRUE(povaRequestAddTextMessage(&r, POVA_ROLE_USER, "own"));
        }
        EXPECT_EQ(r->iMessageCap, 32u);
        for (size_t i = 2; i < r->iMessageCount; i++)
            EXPECT_EQ(r->pbMessageBorrowed[i], i % 2 == 1) << i;
    }  // the unit frees the owned messages only; ASan sees a double free otherwise
    EXPECT_STREQ(lent->sContent, "lender's");
}

TEST(PovaRequest, ToolsViewReplacesOwnedToolsAndRefusesOverflowBeforeAllocating)
{
    pova_tool lent[2] = {{const_cast<char *>("a"), const_cast<char *>("A"), const_cast<char *>("{}"), false},
                         {const_cast<char *>("b"), const_cast<char *>("B"), const_cast<char *>("{}"), true}};
    Request r;
    ASSERT_TRUE(povaRequestAddTool(&r, "owned", "o", nullptr, false));
    std::string before = describe(r.r);
    uint64_t allocs = allocations();
    for (size_t count : {SIZE_MAX, SIZE_MAX / sizeof(pova_tool) + 1, SIZE_MAX / 2})
        EXPECT_FALSE(povaRequestSetToolsView(&r, lent, count)) << count;
    EXPECT_FALSE(povaRequestSetToolsView(&r, nullptr, 1));
    EXPECT_FALSE(povaRequestSetToolsView(nullptr, lent, 1));
    EXPECT_FALSE(povaRequestSetToolsView(&r, r->pTools, 1)) << "a view of its own owned tools would dangle";
    EXPECT_EQ(allocations(), allocs) << "refused before allocating";
    EXPECT_EQ(describe(r.r), before);

    EXPECT_EQ(failEachAllocation([&] { return povaRequestSetToolsView(&r, lent, 2); }, [&] { return describe(r.r); }),
              2u);
    EXPECT_EQ(r->iToolCount, 2u);
    EXPECT_EQ(r->iToolCap, 2u);
    EXPECT_TRUE(r->pbToolBorrowed[0] && r->pbToolBorrowed[1]);
    ASSERT_TRUE(povaRequestAddTool(&r, "mine", nullptr, "{\"type\":\"object\"}", false));
    EXPECT_EQ(r->iToolCap, 4u);
    EXPECT_FALSE(r->pbToolBorrowed[2]) << "the flags grew in step";
    ASSERT_TRUE(povaRequestSetToolsView(&r, r->pTools, 2)) << "re-viewing borrowed slots is harmless";
    EXPECT_STREQ(r->pTools[1].sName, "b");
    ASSERT_TRUE(povaRequestSetToolsView(&r, nullptr, 0));
    EXPECT_EQ(r->iToolCount, 0u);
    EXPECT_STREQ(lent[1].sName, "b");
}

TEST(PovaHistory, RemoveAndAccess)
{
    History h;
    ASSERT_NE(h.h, nullptr);
    for (const char *t : {"0", "1", "2", "3", "4"})
        ASSERT_TRUE(povaHistoryAddText(h.h, POVA_ROLE_USER, t));
    EXPECT_EQ(h.h->iCap, 16u);
    EXPECT_FALSE(povaHistoryRemove(h.h, 5, 1)) << "index at the end";
    EXPECT_FALSE(povaHistoryRemove(h.h, 0, 0)) << "count 0";
    EXPECT_TRUE(povaHistoryRemove(h.h, 2, 10)) << "removes what remains";
    ASSERT_EQ(povaHistoryCount(h.h), 2u);
    EXPECT_STREQ(povaHistoryAt(h.h, 1)->sContent, "1");
    EXPECT_EQ(povaHistoryAt(h.h, 2), nullptr);
    EXPECT_TRUE(povaHistoryRemove(h.h, 0, 1));
    EXPECT_STREQ(povaHistoryAt(h.h, 0)->sContent, "1") << "the gap is closed";
    EXPECT_TRUE(povaHistoryRemove(h.h, 0, SIZE_MAX));
    EXPECT_EQ(povaHistoryCount(h.h), 0u);

    ASSERT_TRUE(povaHistoryAddToolResult(h.h, nullptr, nullptr));
    EXPECT_STREQ(povaHistoryAt(h.h, 0)->sToolCallId, "");
    EXPECT_STREQ(povaHistoryAt(h.h, 0)->sContent, "");
    EXPECT_FALSE(povaHistoryAddText(h.h, static_cast<pova_role>(7), "x"));
    EXPECT_FALSE(povaHistoryAddText(h.h, POVA_ROLE_USER, "\xF8\x88\x80\x80\x80"));
    EXPECT_EQ(povaHistoryCount(nullptr), 0u);
    EXPECT_EQ(povaHistoryAt(nullptr, 0), nullptr);
    EXPECT_FALSE(povaHistoryAdd(nullptr, povaHistoryAt(h.h, 0)));
    EXPECT_FALSE(povaHistoryRemove(nullptr, 0, 1));
    povaHistoryDestroy(nullptr);

    for (int i = 0; i < 16; i++)
        ASSERT_TRUE(povaHistoryAddText(h.h, POVA_ROLE_ASSISTANT, "x"));
    EXPECT_EQ(h.h->iCap, 32u) << "a history starts at 16 and doubles";
}

TEST(PovaHistory, AppendIntoIsAllOrNothing)
{
    History h;
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(povaHistoryAddText(h.h, POVA_ROLE_USER, std::to_string(i).c_str()));
    Message lent;
    ASSERT_TRUE(povaMessageSetContent(&lent, "view"));
    Request r;
    ASSERT_TRUE(povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "prefix"));
    ASSERT_TRUE(povaRequestAddMessageView(&r, &lent.m));
    EXPECT_GT(failEachAllocation([&] { return povaHistoryAppendInto(h.h, &r); }, [&] { return describe(r.r); }), 9u);
    ASSERT_EQ(r->iMessageCount, 12u);
    EXPECT_FALSE(r->pbMessageBorrowed[11]);
    EXPECT_STREQ(r->pMessages[11].sContent, "9");
    EXPECT_FALSE(povaHistoryAppendInto(nullptr, &r));
}

TEST(PovaHistory, AddFromResponse)
{
    pova_response *resp = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
    resp->sContent = static_cast<char *>(tuzMemDup("answer", 7));
    History h;
    ASSERT_TRUE(povaHistoryAddFromResponse(h.h, resp));
    EXPECT_EQ(povaHistoryAt(h.h, 0)->eRole, POVA_ROLE_ASSISTANT);
    EXPECT_STREQ(povaHistoryAt(h.h, 0)->sContent, "answer");
    EXPECT_FALSE(povaHistoryAddFromResponse(h.h, nullptr));
    EXPECT_FALSE(povaHistoryAddFromResponse(nullptr, resp));
    povaResponseDestroy(resp);
    povaResponseDestroy(nullptr);
}
