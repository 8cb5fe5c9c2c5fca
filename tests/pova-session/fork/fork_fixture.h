// The conversation the snapshot and fork tests branch: a user turn whose
// assistant asks for two tools, both answered, then a final answer.
#ifndef POVA_SESSION_FORK_FIXTURE_H
#define POVA_SESSION_FORK_FIXTURE_H

#include "pova-session/session_test_util.h"

#include <initializer_list>

namespace forktest {

inline bool askTools(pova_session *s, uint64_t turn, std::initializer_list<const char *> ids)
{
    pova_message m;
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    bool ok = povaMessageSetContent(&m, "looking");
    for (const char *id : ids)
        ok = ok && povaMessageAddToolCall(&m, id, "read", "{\"p\":1}");
    ok = ok && povaSessionAddMessage(s, turn, &m, 0);
    povaMessageUnit(&m);
    return ok;
}

// Sequences: 1 user, 2 assistant calling a and b, 3 result a, 4 result b,
// 5 answer; turn 1. /r is read after 2, /w modified after 4.
inline void converse(pova_session *s)
{
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_EQ(turn, 1u);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "read both", 0));
    ASSERT_TRUE(askTools(s, turn, {"a", "b"}));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "/r"));
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "a", "A"));
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "b", "B"));
    ASSERT_TRUE(povaSessionNoteFileModified(s, "/w"));
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "done", 0));
}

inline std::vector<uint64_t> sequences(const pova_session *s)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; i < povaSessionEntryCount(s); i++) {
        pova_session_entry_view v{};
        v.iSize = sizeof v;
        EXPECT_TRUE(povaSessionEntryAt(s, i, &v));
        out.push_back(v.uSequence);
    }
    return out;
}

}  // namespace forktest

#endif
