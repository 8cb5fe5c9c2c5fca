/* The texts of compaction: the summary styles, the transcript of a range of
 * history that the summarizer reads, its prompt, the quality gate over the
 * summary it returns and the repair of a summary that only lacks headings. */
#include "compact_internal.h"
#include "journal_internal.h"
#include "render_internal.h"
#include "session_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

// The bits here and in the general set lie above the eight durable ones, so a single mask can ask
// for headings of both kinds.
constexpr Section kCodingSections[] = {
    {0x100, "Goal"},        {0x200, "Constraints & Preferences"}, {0x400, "Progress"},
    {0x800, "Key Decisions"}, {0x1000, "Next Steps"},              {0x2000, "Critical Context"},
};
// Same bits as the coding set, but 0x200 has a shorter heading, so the text to look for depends on
// the style.
constexpr Section kGeneralSections[] = {
    {0x100, "Goal"},          {0x200, "Constraints"}, {0x400, "Progress"},
    {0x800, "Key Decisions"}, {0x1000, "Next Steps"}, {0x2000, "Critical Context"},
};
constexpr Section kDurableSections[] = {
    {0x1, "Objective"},      {0x2, "Constraints"},           {0x4, "Architecture and decisions"},
    {0x8, "Completed work"}, {0x10, "Current repository state"}, {0x20, "Verification evidence"},
    {0x40, "Open issues and risks"}, {0x80, "Exact next actions"},
};

// The headings named in the instructions have to match the section table, since the gate searches
// for the table's wording. The last two values must follow the table as well: its length, and the
// union of its bits (0x100 through 0x2000 give 0x3F00).
const SummaryStyle kCoding = {
    "You are compacting the durable state of a long-running coding session.\n"
    "Produce a dense, factual continuation summary. Preserve the goal, constraints and preferences, progress "
    "(done / in progress / blocked), key decisions, exact next steps, and critical context including files read "
    "or modified and tool-call outcomes, not conversational filler. Do not claim unfinished work is complete.\n\n"
    "Use these Markdown headings:\n## Goal\n## Constraints & Preferences\n## Progress\n## Key Decisions\n"
    "## Next Steps\n## Critical Context\n\n",
    kCodingSections, 6, 0x3F00};
const SummaryStyle kGeneral = {
    "You are compacting the durable state of a long-running conversation.\n"
    "Produce a dense, factual continuation summary covering the goal, user preferences and constraints, "
    "established facts, topics in progress, key decisions, and concrete follow-ups. Do not invent facts and do "
    "not claim unfinished work is complete.\n\n"
    "Use these Markdown headings:\n## Goal\n## Constraints\n## Progress\n## Key Decisions\n## Next Steps\n"
    "## Critical Context\n\n",
    kGeneralSections, 6, 0x3F00};
// Eight sections whose bits 0x1 through 0x80 combine to 0xFF.
const SummaryStyle kDurable = {
    "You are compacting the durable state of a long-running code-agent session.\n"
    "Produce a dense, factual continuation summary. Preserve the objective, constraints, architecture decisions, "
    "files changed, commands and test evidence, unresolved failures, active hypotheses, exact next steps, and "
    "every identifier or path needed to continue. Preserve tool-call outcomes, not conversational filler. Do not "
    "claim unfinished work is complete.\n\n"
    "Use these headings: Objective; Constraints; Architecture and decisions; Completed work; Current repository "
    "state; Verification evidence; Open issues and risks; Exact next actions.\n\n",
    kDurableSections, 8, 0xFF};

// Opens with a line break because the heading before it is written without one.
const char kPlaceholder[] = "\nNot separately specified. Refer to the complete candidate below; do not infer "
                            "completion.\n\n";

// True for UTF-8 bytes of the form 10xxxxxx, which cannot begin a character.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Folds ASCII letters without consulting the locale, so matching gives the same answer everywhere.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/* Whether the line at p (up to end) opens with heading, as the gate reads
 * headings: after spaces, tabs, '#' and '*', then only blanks before the
 * end, a line break, ':' or ';'. */
bool lineHasHeading(const char *p, const char *end, const char *heading)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '#' || *p == '*'))
        p++;
    for (; *heading; heading++, p++)
        if (p == end || lower(*p) != lower(*heading))
            return false;
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    // The check after the heading stops prefixes from matching: "## Goal: ship it" passes for
    // "Goal", while "## Goals" fails on the "s".
    return p == end || *p == '\n' || *p == '\r' || *p == ':' || *p == ';';
}

bool hasHeading(const char *text, const char *heading)
{
    const char *end = text + strlen(text);
    // The bound includes end so that an empty text or an empty last line is still handled; memchr
    // then gets length 0 and the loop breaks.
    for (const char *line = text; line <= end;) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineHasHeading(line, end, heading))
            return true;
        if (!eol)
            break;
        line = eol + 1;
    }
    return false;
}

/* The sections a gate looks for: the style's, and for configured bits of
 * the durable set that the style lacks, the durable headings. */
template <class Visit> void eachSection(const SummaryStyle &style, uint32_t required, Visit &&visit)
{
    for (size_t i = 0; i < style.count; i++)
        visit(style.sections[i]);
    // The durable style has already visited these sections above, so the second loop would repeat
    // them.
    if (&style != &kDurable)
        for (const Section &d : kDurableSections)
            if (required & d.bit)
                visit(d);
}

/* An entry's text: its content, or its parts one per line. */
void body(JournalText &out, const pova_message &m)
{
    // Parts take precedence: sContent is read only when there are none.
    if (!m.iPartCount) {
        out.raw(m.sContent ? m.sContent : "");
        return;
    }
    for (size_t i = 0; i < m.iPartCount; i++) {
        const pova_part &p = m.pParts[i];
        if (i)
            out.raw("\n");
        if (p.eKind == POVA_PART_TEXT || p.eKind == POVA_PART_REASONING) {
            out.raw(p.sText ? p.sText : "");
            continue;
        }
        char head[80];
        // Attachments appear as a short descriptor, not as their data. The buffer holds the widest
        // case: 17 + 10 + 7 + 20 characters plus the terminator make 55 of 80.
        snprintf(head, sizeof head, "[Attachment kind=%u bytes=%llu", static_cast<unsigned>(p.eKind),
                 static_cast<unsigned long long>(p.pData ? p.iDataSize : 0));
        out.raw(head);
        if (p.sMediaType) {
            out.raw(" media=");
            out.raw(p.sMediaType);
        }
        if (p.sSourceUrl) {
            out.raw(" source=");
            out.raw(p.sSourceUrl);
        }
        out.raw("]");
    }
}

/* A block whose body is clipped to cap. */
void clippedBlock(JournalText &out, const char *label, const pova_message &m, uint32_t cap)
{
    // The body goes to a buffer of its own because clipping keeps both ends and needs the full
    // length first.
    JournalText text;
    body(text, m);
    out.raw(label);
    if (text.Failed) {
        out.Failed = true;
        return;
    }
    char *clipped = povaSessionClipText(text.Data ? text.Data : "", text.Size, cap);
    if (!clipped) {
        // Failure is recorded in the output instead of being returned; release() later turns it
        // into a false result, so callers need no check after each block.
        out.Failed = true;
        return;
    }
    out.raw(clipped);
    out.raw("\n");
    free(clipped);
}

// User and tool texts are clipped to their configured caps, while system and assistant texts go in
// whole. A role without a case here contributes nothing.
void serializeEntry(JournalText &out, const pova_session *s, const Entry &e)
{
    const pova_message &m = e.message;
    switch (m.eRole) {
    case POVA_ROLE_USER:
        clippedBlock(out, "[User]: ", m, s->config.uUserMessageCapBytes);
        break;
    case POVA_ROLE_TOOL:
        // The label is built in pieces around the optional id, giving "[Tool result call_7]: "
        // with one and "[Tool result]: " without.
        out.raw("[Tool result");
        if (m.sToolCallId && *m.sToolCallId) {
            out.raw(" ");
            out.raw(m.sToolCallId);
        }
        clippedBlock(out, "]: ", m, s->config.uToolResultCapBytes);
        break;
    case POVA_ROLE_SYSTEM:
        out.raw("[System]: ");
        body(out, m);
        out.raw("\n");
        break;
    case POVA_ROLE_ASSISTANT:
        if (m.sReasoningContent && *m.sReasoningContent) {
            out.raw("[Assistant thinking]: ");
            out.raw(m.sReasoningContent);
            out.raw("\n");
        }
        // A message that only carries tool calls gets no empty assistant line.
        if (m.iPartCount || (m.sContent && *m.sContent)) {
            out.raw("[Assistant]: ");
            body(out, m);
            out.raw("\n");
        }
        for (size_t k = 0; k < m.iToolCallCount; k++) {
            out.raw("[Assistant tool calls]: ");
            out.raw(m.pToolCalls[k].sName ? m.pToolCalls[k].sName : "");
            out.raw("(");
            out.raw(m.pToolCalls[k].sArgumentsJson ? m.pToolCalls[k].sArgumentsJson : "");
            out.raw(")\n");
        }
        break;
    }
}

/* Hands the text over as a malloc'd string ("" when empty). */
bool release(JournalText &text, char **out)
{
    // On failure the buffer stays with the builder and the output slot is left untouched.
    if (text.Failed)
        return false;
    if (!text.Size) // reserved room holds no terminator yet
        return copyText("", out);
    *out = text.Data;
    // Ownership has moved to the caller, so the builder must let go of the pointer.
    text.Data = nullptr;
    return true;
}

}  // namespace

// A null or unknown name falls back to the coding style, so callers get a usable style without
// checking.
const SummaryStyle &summaryStyle(const char *name)
{
    if (name && strcmp(name, "general") == 0)
        return kGeneral;
    if (name && strcmp(name, "durable") == 0)
        return kDurable;
    return kCoding;
}

}  // namespace pova::session

using namespace pova::session;

extern "C" {

// Keeps the start and the end of a long text and replaces the middle with a note of how many bytes
// went. The note comes on top of cap, so the result can be longer than cap. The caller frees the
// returned string; null means the allocation failed.
char *povaSessionClipText(const char *text, size_t length, uint32_t cap)
{
    // A cap of 0 means no limit.
    if (!cap || length <= cap) {
        char *copy = static_cast<char *>(allocBlock(length + 1));
        if (copy) {
            memcpy(copy, text, length);
            copy[length] = '\0';
        }
        return copy;
    }
    auto *u = reinterpret_cast<const unsigned char *>(text);
    size_t head = cap / 2;
    // If the first dropped byte continues a character, the cut moves back to that character's
    // start, so the head does not end in half of one.
    while (head > 0 && continuation(u[head]))
        head--;
    // The tail gets the odd byte of the cap. For length 100 and cap 11 the head is 5 bytes, the
    // tail starts at 94 and the note reports 89. It is at least one byte long, so u[tail] is
    // within the text.
    size_t tail = length - (cap - cap / 2);
    // Moving back here keeps the straddling character whole in the tail, which may make the tail
    // slightly longer than its share.
    while (tail > head && continuation(u[tail]))
        tail--;
    char note[64];
    int n = snprintf(note, sizeof note, "\n[... truncated %llu bytes]\n", static_cast<unsigned long long>(tail - head));
    size_t size = head + static_cast<size_t>(n) + (length - tail);
    char *out = static_cast<char *>(allocBlock(size + 1));
    if (!out)
        return nullptr;
    memcpy(out, text, head);
    memcpy(out + head, note, static_cast<size_t>(n));
    memcpy(out + head + n, text + tail, length - tail);
    out[size] = '\0';
    return out;
}

// Covers sequences above from up to and including to, so adjacent ranges can share a boundary
// without repeating an entry. Pinned entries are left out. The output slot stays null on failure.
bool povaSessionSerializeRange(pova_session *session, uint64_t from, uint64_t to, char **psText, void *)
{
    if (!session || !psText)
        return false;
    *psText = nullptr;
    JournalText out;
    // One allocation for the usual transcript instead of a chain of copies.
    size_t guess = 0;
    // A rough size of four bytes per token plus 64 for labels; it may be off in either direction
    // because it ignores clipping and pinning.
    for (size_t i = 0; i < session->entryCount && session->entries[i].sequence <= to; i++)
        if (session->entries[i].sequence > from)
            guess += 4 * session->entries[i].tokens + 64;
    out.reserve(guess);
    for (size_t i = 0; i < session->entryCount; i++) {
        const Entry &e = session->entries[i];
        // Stopping here relies on entries being stored in ascending sequence.
        if (e.sequence > to)
            break;
        if (e.sequence > from && !(e.flags & POVA_SESSION_ENTRY_PINNED))
            serializeEntry(out, session, e);
    }
    return release(out, psText);
}

// The return value says whether the report was filled in; the verdict on the summary is bAccepted.
// A null summary is judged as an empty text.
bool povaSessionEvaluateBuiltin(pova_session *session, const char *sSummary, pova_compaction_quality *quality, void *)
{
    if (!session || !quality)
        return false;
    const pova_session_config &c = session->config;
    const SummaryStyle &style = summaryStyle(c.sSummaryStyle);
    const char *text = sSummary ? sSummary : "";
    uint32_t configured = c.uCompactionRequiredSections;
    uint32_t required = style.bits;
    // Without a configured mask the style's own sections are required. A mask that touches the
    // PI_ALL group pulls in the style's full set, and bits outside the style and the SECTION_ALL
    // group are dropped, so they cannot make a summary fail.
    if (configured)
        required = ((configured & POVA_COMPACTION_SECTION_PI_ALL) ? configured | style.bits : configured) &
                   (style.bits | POVA_COMPACTION_SECTION_ALL);
    // Style sections are recorded even when they are not required, so present may hold bits that
    // required lacks.
    uint32_t present = 0;
    eachSection(style, required, [&](const Section &section) {
        if (hasHeading(text, section.heading))
            present |= section.bit;
    });
    memset(quality, 0, sizeof *quality);
    quality->uRequiredSections = required;
    quality->uPresentSections = present;
    quality->uMissingSections = required & ~present;
    quality->uMinimumSummaryTokens = c.uSummaryMinTokens;
    quality->uMaximumSummaryTokens = c.uSummaryMaxTokens;
    quality->uSummaryTokens = povaEstimateTextTokens(text);
    quality->uSummaryBytes = strlen(text);
    quality->uMaximumSummaryBytes = c.uSummaryMaxBytes;
    // Acceptance rests on a non-empty text, the byte limit and the headings. The token figures are
    // reported here without affecting the verdict.
    quality->bAccepted = *text && quality->uSummaryBytes <= quality->uMaximumSummaryBytes && !quality->uMissingSections;
    return true;
}

// Returns true only with a repaired text that passed the gate. False also covers a candidate that
// was accepted as it stood, so it does not by itself signal an error.
bool povaCompactionNormalizeSummary(pova_compaction *pCompaction, const char *sCandidate, char **psSummary,
                                    pova_error *pError)
{
    povaErrorInit(pError);
    if (!psSummary) {
        povaSessionSetError(pError, POVA_ERROR_INVALID_ARGUMENT, "a summary output slot is required");
        return false;
    }
    *psSummary = nullptr;
    pova_compaction_quality q;
    if (!povaCompactionEvaluateSummary(pCompaction, sCandidate, &q, pError))
        return false;
    // Only a summary of the right size that lacks headings can be repaired.
    if (q.bAccepted || !q.uMissingSections || q.uSummaryTokens < q.uMinimumSummaryTokens ||
        q.uSummaryTokens > q.uMaximumSummaryTokens || q.uSummaryBytes > q.uMaximumSummaryBytes)
        return false;
    const SummaryStyle &style = summaryStyle(pCompaction->session->config.sSummaryStyle);
    JournalText out;
    // Passing the missing mask as the required one makes the visit include absent durable
    // headings; the test inside then skips the sections already present. If Progress and Next
    // Steps are missing, those two headings with placeholders come first and the untouched
    // candidate follows.
    eachSection(style, q.uMissingSections, [&](const Section &section) {
        if (!(q.uMissingSections & section.bit))
            return;
        out.raw("## ");
        out.raw(section.heading);
        out.raw(kPlaceholder);
    });
    out.raw("## Original candidate (verbatim)\n");
    out.raw(sCandidate);
    char *repaired;
    if (!release(out, &repaired)) {
        povaSessionSetError(pError, POVA_ERROR_OUT_OF_MEMORY, "failed to store the normalized summary");
        return false;
    }
    // The added headings make the text longer, so a candidate close to a size limit may now exceed
    // it. The repaired text therefore goes through the same evaluation again.
    if (!povaCompactionEvaluateSummary(pCompaction, repaired, &q, pError) || !q.bAccepted) {
        free(repaired);
        return false;
    }
    *psSummary = repaired;
    return true;
}

}  // extern "C"

namespace pova::session {

/* The built-in build-prompt step. */
bool buildPromptBuiltin(pova_session *session, const char *prevSummary, const char *candidates, char **prompt,
                        void *)
{
    JournalText out;
    // The 4096 bytes leave room for the instructions, tags and ledger; this is a starting size,
    // not a limit.
    out.reserve(strlen(candidates ? candidates : "") + (prevSummary ? strlen(prevSummary) : 0) + 4096);
    out.raw(summaryStyle(session->config.sSummaryStyle).instructions);
    // On a first compaction, or with an empty earlier summary, the block is omitted so that the
    // model sees no empty tags.
    if (prevSummary && *prevSummary) {
        out.raw("<previous_summary>\n");
        out.raw(prevSummary);
        out.raw("\n</previous_summary>\n\n");
    }
    fileLedgerBlock(out, session);
    out.raw("<conversation>\n");
    out.raw(candidates ? candidates : "");
    // No line break is added before the closing tag, because the blocks written by serializeEntry
    // already end in one.
    out.raw("</conversation>\n");
    return release(out, prompt);
}

}  // namespace pova::session
