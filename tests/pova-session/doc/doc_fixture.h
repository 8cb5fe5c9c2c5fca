// Shared by the snapshot and recovery tests: a session that uses every
// persisted field, a field-by-field comparison of two sessions, and the
// python3 writer and checker of snapshots and journals.
#ifndef POVA_SESSION_DOC_FIXTURE_H
#define POVA_SESSION_DOC_FIXTURE_H

#include "session_internal.h"

#include "pova-session/session_test_util.h"

#include <tuz/crc32.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace doctest {

using namespace sessiontest;

// The status is the raw value from pclose, or -1 when no shell could be started. The text holds
// stdout and stderr mixed, because docTool redirects one into the other.
struct PythonResult {
    int status;
    std::string text;
};

// scripts/pova_session_doc.py with the arguments (already quoted).
inline PythonResult docTool(const std::string &args)
{
    // A shell parses this string, so callers put each path in single quotes; a path must not
    // contain a single quote itself.
    std::string command =
        std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/pova_session_doc.py " + args + " 2>&1";
    // The -1 stays in place if popen fails, so a caller that compares the status with 0 fails
    // instead of passing on empty output.
    PythonResult out{-1, {}};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    // Reading to the end before pclose keeps the script from blocking on a full pipe while we wait
    // for it to exit.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.text.append(buffer, n);
    // This is a wait status, not a plain exit code: on Linux exit code 1 arrives as 256. Compare
    // it only with 0.
    out.status = pclose(pipe);
    return out;
}

// Binary mode keeps the bytes exact. A failed ASSERT_NE returns from this helper only, so the
// caller carries on with the test already marked as failed.
inline void writeFile(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Writes a snapshot or journal ("snapshot" / "journal") from a JSON desc.
inline void pythonWrite(const ScratchDir &dir, const char *kind, const std::string &desc, const std::string &out)
{
    // Each call in the same directory overwrites this description; only the output file has to be
    // distinct.
    std::string descPath = dir / "desc.json";
    writeFile(descPath, desc);
    PythonResult r = docTool(std::string(kind) + " '" + descPath + "' '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.text;
}

// The output must be exactly "ok" and a newline. As stderr is mixed in, even a python warning with
// exit status 0 fails the test.
inline void expectPythonAccepts(const std::string &snapshot)
{
    PythonResult r = docTool("check '" + snapshot + "'");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "ok\n");
}

// The checksum of a version 3 or 4 document recomputed after an edit.
inline std::string reseal(std::string doc)
{
    // The document must already hold a checksum member. The search runs from the end, and the
    // position found is that of the comma before the member.
    size_t at = doc.rfind(",\"checksum\":\"");
    char digits[9];
    // The sum covers the bytes before that comma, so the checksum never covers itself. "%08x" pads
    // with zeros to eight digits, which with the terminator fill the nine bytes.
    snprintf(digits, sizeof digits, "%08x", tuzCrc32(doc.data(), at));
    // The searched text ,"checksum":" is 13 characters long, so at + 13 is the first digit. Eight
    // digits replace eight, and the length of the document stays the same.
    doc.replace(at + 13, 8, digits);
    return doc;
}

// text with its first `from` replaced (the test fails when it is missing).
inline std::string edited(const std::string &text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    // ASSERT macros need a function returning void, so this records the failure and the text goes
    // back unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos)
        return text;
    std::string out = text;
    out.replace(at, from.size(), to);
    return out;
}

inline pova_session_config testConfig()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.sSummaryStyle = "durable";
    c.uToolResultCapBytes = 0;
    // 0.7 has no exact binary form, so the byte comparison in expectSameSession also catches a
    // number written with too few digits.
    c.fPruneTrigger = 0.7;
    c.uUserMessageCapBytes = 1u << 20;
    return c;
}

// Turns, tool calls with a text and an image result, reasoning, a native
// blob, a pinned system prompt, synthetic references, file notes, a usage
// anchor and a summary: every field a snapshot carries.
inline void fillRich(pova_session *s)
{
    pova_error error;
    // A quote, a newline, a tab, a control byte and a two-byte UTF-8 character each take a
    // different path through JSON escaping.
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "be \"exact\"\n\ttab \x01 \xc3\xa9", &error)) << error.sMessage;
    uint64_t turn = povaSessionBeginTurn(s);
    // The session must be fresh: the turn numbers 1 here and 2 below are fixed.
    ASSERT_EQ(turn, 1u);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "read two files", 0));
    pova_message m;
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageSetReasoning(&m, "thinking \\ hard"));
    ASSERT_TRUE(povaMessageSetNative(&m, "{\"x\":[1,2]}"));
    ASSERT_TRUE(povaMessageAddToolCall(&m, "call-a", "read", "{\"path\":\"/a\"}"));
    // Two calls in one message, one of them with null arguments; the results added below refer to
    // them by these ids.
    ASSERT_TRUE(povaMessageAddToolCall(&m, "call-b", "shot", nullptr));
    ASSERT_TRUE(povaSessionAddMessage(s, turn, &m, 0));
    povaMessageUnit(&m);
    ASSERT_TRUE(povaSessionNoteFileRead(s, "/a"));
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "call-a", "contents of a"));
    // The zero byte and 0xff make sure the image is carried by its length, not as a C string or as
    // UTF-8 text.
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 0xff};
    ASSERT_TRUE(povaSessionAddToolResultWithImage(s, turn, "call-b", "the shot", png, sizeof png, "image/png"));
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "done", 0));
    ASSERT_EQ(povaSessionBeginTurn(s), 2u);
    ASSERT_TRUE(povaSessionAddReference(s, 2, "kb", "a fact"));
    ASSERT_TRUE(povaSessionAddText(s, 2, POVA_ROLE_USER, "edit /b", 0));
    ASSERT_TRUE(povaSessionNoteFileModified(s, "/b"));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "/c"));
    pova_usage usage{};
    usage.uInputTokens = 900;
    usage.uOutputTokens = 100;
    usage.uCachedInputTokens = 512;
    ASSERT_TRUE(povaSessionRecordUsage(s, &usage));
}

// Counters no public mutator of this library reaches yet (compaction).
inline void setSummary(pova_session *s, const char *summary, uint64_t through)
{
    // The session's summary is heap memory, hence free and strdup. The argument must be non-null
    // and must not be the session's own summary, which is gone after this line.
    free(s->summary);
    s->summary = strdup(summary);
    s->compactedThrough = through;
    // The four counters get different values, so two fields swapped by a writer or loader show up
    // in the comparison.
    s->compactionCount = 3;
    s->summaryGeneration = 4;
    s->summaryPromptTokens = 1234;
    s->summaryOutputTokens = 321;
}

// Null and the empty string count as different; two nulls are equal.
inline void expectSameText(const char *a, const char *b, const char *what)
{
    if (!a || !b) {
        EXPECT_EQ(a == nullptr, b == nullptr) << what;
    } else {
        EXPECT_STREQ(a, b) << what;
    }
}

inline void expectSameMessage(const pova_message &a, const pova_message &b)
{
    EXPECT_EQ(a.eRole, b.eRole);
    expectSameText(a.sContent, b.sContent, "content");
    expectSameText(a.sReasoningContent, b.sReasoningContent, "reasoning");
    expectSameText(a.sToolCallId, b.sToolCallId, "tool call id");
    expectSameText(a.sNative, b.sNative, "native");
    // Checked with ASSERT because the loop indexes both arrays by the count of a.
    ASSERT_EQ(a.iToolCallCount, b.iToolCallCount);
    for (size_t i = 0; i < a.iToolCallCount; i++) {
        expectSameText(a.pToolCalls[i].sId, b.pToolCalls[i].sId, "call id");
        expectSameText(a.pToolCalls[i].sName, b.pToolCalls[i].sName, "call name");
        expectSameText(a.pToolCalls[i].sArgumentsJson, b.pToolCalls[i].sArgumentsJson, "call arguments");
    }
    ASSERT_EQ(a.iPartCount, b.iPartCount);
    for (size_t i = 0; i < a.iPartCount; i++) {
        const pova_part &p = a.pParts[i], &q = b.pParts[i];
        EXPECT_EQ(p.eKind, q.eKind);
        expectSameText(p.sText, q.sText, "part text");
        expectSameText(p.sNativeType, q.sNativeType, "native type");
        expectSameText(p.sMediaType, q.sMediaType, "media type");
        expectSameText(p.sSourceUrl, q.sSourceUrl, "source url");
        expectSameText(p.sDetail, q.sDetail, "detail");
        ASSERT_EQ(p.iDataSize, q.iDataSize);
        // An empty part may have a null data pointer, which memcmp must not be given even for zero
        // bytes.
        if (p.iDataSize) {
            EXPECT_EQ(memcmp(p.pData, q.pData, p.iDataSize), 0);
        }
    }
}

// Lists are compared by position, so the same paths in another order fail.
inline void expectSameFiles(const pova::session::FileList &a, const pova::session::FileList &b)
{
    ASSERT_EQ(a.count, b.count);
    for (size_t i = 0; i < a.count; i++) {
        EXPECT_STREQ(a.paths[i], b.paths[i]);
        EXPECT_EQ(a.afterSequences[i], b.afterSequences[i]);
    }
}

// Everything a snapshot or a replayed journal restores.
inline void expectSameSession(const pova_session *a, const pova_session *b)
{
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // These are shallow copies, so clearing pointers below leaves both sessions untouched.
    pova_session_config ca = a->config, cb = b->config;
    expectSameText(ca.sSummaryStyle, cb.sSummaryStyle, "style");
    ca.sSummaryStyle = cb.sSummaryStyle = nullptr;
    // The snapshot path is left out of the comparison altogether; the style was compared as text
    // above.
    ca.sSnapshotPath = cb.sSnapshotPath = nullptr;
    // This compares raw bytes, so equal strings at different addresses would fail. A new pointer
    // field in the config needs its own text comparison and must be cleared above.
    EXPECT_EQ(memcmp(&ca, &cb, sizeof ca), 0) << "config";
    EXPECT_EQ(a->state, b->state);
    EXPECT_EQ(a->nextSequence, b->nextSequence);
    EXPECT_EQ(a->currentTurn, b->currentTurn);
    EXPECT_EQ(a->compactedThrough, b->compactedThrough);
    EXPECT_EQ(a->compactionCount, b->compactionCount);
    EXPECT_EQ(a->journalSequence, b->journalSequence);
    EXPECT_EQ(a->summaryGeneration, b->summaryGeneration);
    EXPECT_EQ(a->summaryPromptTokens, b->summaryPromptTokens);
    EXPECT_EQ(a->summaryOutputTokens, b->summaryOutputTokens);
    EXPECT_EQ(a->tailFloor, b->tailFloor);
    expectSameText(a->summary, b->summary, "summary");
    EXPECT_EQ(a->anchor.fillSeen, b->anchor.fillSeen);
    EXPECT_EQ(a->anchor.valid, b->anchor.valid);
    // If only one anchor is valid, the check above has already failed. If neither is, the
    // remaining values and the profile fingerprint are not compared.
    if (a->anchor.valid && b->anchor.valid) {
        EXPECT_EQ(a->anchor.fill, b->anchor.fill);
        EXPECT_EQ(a->anchor.cachedInput, b->anchor.cachedInput);
        EXPECT_EQ(a->anchor.throughSequence, b->anchor.throughSequence);
        EXPECT_EQ(a->anchor.prefixEstimate, b->anchor.prefixEstimate);
        EXPECT_EQ(a->profileFingerprint, b->profileFingerprint);
    }
    expectSameFiles(a->readFiles, b->readFiles);
    expectSameFiles(a->modifiedFiles, b->modifiedFiles);
    ASSERT_EQ(a->entryCount, b->entryCount);
    for (size_t i = 0; i < a->entryCount; i++) {
        // Adds the entry index to failures reported from inside expectSameMessage too.
        SCOPED_TRACE(i);
        const pova::session::Entry &x = a->entries[i], &y = b->entries[i];
        EXPECT_EQ(x.sequence, y.sequence);
        EXPECT_EQ(x.turn, y.turn);
        EXPECT_EQ(x.flags, y.flags);
        EXPECT_EQ(x.tokens, y.tokens);
        expectSameMessage(x.message, y.message);
    }
}

inline pova_session *load(const std::string &path, pova_error *error)
{
    return povaSessionLoad(path.c_str(), error);
}

// Saves and has python3 check the document it wrote.
inline std::string save(const pova_session *s, const std::string &path)
{
    pova_error error;
    // A failed save does not stop here: the check and the read still run and may report further
    // failures.
    EXPECT_TRUE(povaSessionSave(s, path.c_str(), &error)) << error.sMessage;
    expectPythonAccepts(path);
    // The returned document can go through edited and then reseal to build a changed file whose
    // checksum still matches.
    return readFile(path);
}

}  // namespace doctest

#endif
