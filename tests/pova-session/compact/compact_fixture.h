// Shared by the compaction tests: conversation builders, a summary that
// passes the coding gate, an event log and host strategy tables.
#ifndef POVA_SESSION_COMPACT_FIXTURE_H
#define POVA_SESSION_COMPACT_FIXTURE_H

#include "compact_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include "pova-session/session_test_util.h"

#include <string.h>

#include <string>
#include <vector>

namespace compacttest {

using sessiontest::Session;

// Builds conversations through the session's own calls and turns session state into short strings
// that tests can compare. chatTurn and addCall append entries, layout and fingerprint describe the
// result, EventLog records what the hooks report, and Tx ties a transaction to a scope. The
// strings read internal fields directly, so a change to the session's structures shows up here
// first.
const char kGoodSummary[] = "## Goal\nship it\n## Constraints & Preferences\nnone\n## Progress\nhalf\n"
                            "## Key Decisions\nC++\n## Next Steps\ntest\n## Critical Context\nsession.h\n";

// words(3) gives "word0 word1 word2". The digit wraps after 9, so the default word stays 5 bytes
// long and n words take 6n - 1 bytes: 239 for 40.
inline std::string words(size_t count, const char *word = "word")
{
    std::string text;
    for (size_t i = 0; i < count; i++)
        text += (i ? " " : "") + std::string(word) + std::to_string(i % 10);
    return text;
}

// One turn: a user text and an assistant answer.
inline uint64_t chatTurn(pova_session *s, const std::string &user, const std::string &answer)
{
    uint64_t turn = povaSessionBeginTurn(s);
    EXPECT_NE(turn, 0u);
    EXPECT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, user.c_str(), 0));
    EXPECT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, answer.c_str(), 0));
    return turn;
}

// An assistant entry with one call; returns whether it was added.
inline bool addCall(pova_session *s, uint64_t turn, const char *id, const char *name, const char *text = nullptr)
{
    // The message is released whether or not a step failed; a failing step stops the chain before
    // the message is added.
    pova_message m;
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    bool ok = (!text || povaMessageSetContent(&m, text)) && povaMessageAddToolCall(&m, id, name, "{\"q\":1}") &&
              povaSessionAddMessage(s, turn, &m, 0);
    povaMessageUnit(&m);
    return ok;
}

// The sequences of the entries as roles: "u1 a2 c3 t4" (c: assistant with calls).
inline std::string layout(const pova_session *s)
{
    std::string out;
    for (size_t i = 0; i < s->entryCount; i++) {
        const pova::session::Entry &e = s->entries[i];
        // Indexed by the role's value, so the role enum has to run system, user, assistant, tool
        // from 0.
        char role = "suat"[e.message.eRole];
        if (role == 'a' && e.message.iToolCallCount)
            role = 'c';
        out += (i ? " " : "") + std::string(1, role) + std::to_string(e.sequence);
    }
    return out;
}

// Stores events as "type:from-to:text". The hooks hold a pointer to this object, so it must stay
// at its address while events can arrive.
struct EventLog {
    std::vector<std::string> events;
    pova_session_hooks hooks{};
    EventLog()
    {
        hooks.pOnEvent = [](pova_session *, const pova_session_event *e, void *data) {
            static_cast<EventLog *>(data)->events.push_back(std::to_string(e->eType) + ":" + std::to_string(e->uSeqFrom) +
                                                            "-" + std::to_string(e->uSeqTo) + ":" +
                                                            (e->sText ? e->sText : ""));
        };
        hooks.pUserData = this;
    }
    bool has(pova_session_event_type type, const std::string &text = "") const
    {
        // The type must match at the start, colon included, so type 1 does not match 12. The text
        // must match at the end, and an empty text accepts any event of the type.
        for (const std::string &e : events)
            if (e.rfind(std::to_string(type) + ":", 0) == 0 && e.size() >= text.size() &&
                e.compare(e.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
};

// The session's observable state, for "nothing changed" checks.
inline std::string fingerprint(const pova_session *s)
{
    // Covers roles, sequences, counters, summary and whether a transaction is open. The texts of
    // the entries and their turn numbers are not part of it.
    return layout(s) + "|" + std::to_string(s->state) + "|" + std::to_string(s->compactedThrough) + "|" +
           std::to_string(s->compactionCount) + "|" + std::to_string(s->summaryGeneration) + "|" +
           std::to_string(s->tailFloor) + "|" + std::to_string(s->journalSequence) + "|" +
           (s->summary ? s->summary : "(none)") + "|" + std::to_string(s->compaction != nullptr);
}

// Sole owner of the transaction, so it cannot be copied: two owners would destroy it twice.
// Leaving the scope also closes a transaction that is still open.
struct Tx {
    pova_compaction *c = nullptr;
    explicit Tx(pova_compaction *compaction = nullptr) : c(compaction) {}
    ~Tx() { povaCompactionDestroy(c); }
    Tx(const Tx &) = delete;
    Tx &operator=(const Tx &) = delete;
    operator pova_compaction *() const { return c; }
};

inline std::string prompt(const pova_compaction *c)
{
    const char *p = povaCompactionPrompt(c);
    return p ? p : "";
}

}  // namespace compacttest

#endif
