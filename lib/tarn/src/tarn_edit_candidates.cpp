/* The candidate report of a failed edit: where an ambiguous old_text occurs,
 * or which lines of the file look most like the lines of an old_text that
 * was not found, so the model can copy the exact text next time. */
#include "files_internal.h"

namespace tarn {

namespace {

// Builds the text that helps a caller correct an old_text which matched nowhere or too often. For
// a miss, the longest lines of old_text become anchors, and the lines of the file are scored
// against them with blanks removed; for an ambiguous text, the first exact hits are taken in file
// order. Either way the result is a short list of line numbers, which is then printed with
// neighbouring lines. Line numbers start at 1 throughout.
constexpr size_t kMaxCandidates = 3;
constexpr size_t kAnchorInput = 65536;
constexpr size_t kCompactInput = 1024;
constexpr size_t kCompactKeep = 256;
constexpr size_t kMinCompact = 3;
constexpr unsigned kMinScore = 600;
constexpr size_t kContextLines = 2;
constexpr size_t kShownLineBytes = 240;

/* A line's form with spaces, TABs and CRs dropped, from at most its first
 * 1024 bytes and keeping at most 256. */
struct Compact {
    // Only the first size bytes are set; the rest is left uninitialised and must not be read.
    char bytes[kCompactKeep];
    size_t size = 0;
    void of(const char *line, size_t length)
    {
        // Resetting size lets one object be reused for line after line. As an example, "  if
        // (x)\r" becomes "if(x)" with size 5, so indentation and line endings do not affect the
        // score.
        size = 0;
        size_t n = length < kCompactInput ? length : kCompactInput;
        for (size_t i = 0; i < n && size < kCompactKeep; i++)
            if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                bytes[size++] = line[i];
    }
};

struct Anchor {
    Compact form;
    size_t oldLine;
};

// Similar matches fill all fields. Exact matches set only line and leave the others 0, as the
// report does not print them.
struct Candidate {
    size_t line;
    size_t oldLine;
    unsigned score;
    size_t anchorSize;
};

/* Walks the lines of a text split at LF; a final LF ends the last line. */
struct LineCursor {
    const char *text;
    size_t size;
    size_t at = 0;
    bool next(const char **line, size_t *length)
    {
        // Empty text still yields one empty line. For "a\nb\n" the cursor stands at size after the
        // second line and stops, so no empty third line appears.
        if (at >= size && !(at == 0 && size == 0))
            return false;
        const char *start = text + at;
        const char *lf = static_cast<const char *>(memchr(start, '\n', size - at));
        *line = start;
        *length = lf ? static_cast<size_t>(lf - start) : size - at;
        // Without a further LF the cursor moves past size, which also ends the walk over an empty
        // text after its one line.
        at = lf ? static_cast<size_t>(lf - text) + 1 : size + 1;
        return true;
    }
};

// Scores the common start plus the common end per thousand of the longer form. "foo(bar)" and
// "foo(baz)" share 6 bytes in front and 1 behind, so 7 of 8 gives 875.
unsigned similarity(const Compact &a, const Compact &b, size_t *matched)
{
    size_t shorter = a.size < b.size ? a.size : b.size, longer = a.size < b.size ? b.size : a.size;
    size_t prefix = 0, suffix = 0;
    while (prefix < shorter && a.bytes[prefix] == b.bytes[prefix])
        prefix++;
    // The two runs may overlap: for equal forms of 3 bytes they add up to 6, so the sum is capped
    // at the shorter size and the score stays at or below 1000.
    while (suffix < shorter && a.bytes[a.size - 1 - suffix] == b.bytes[b.size - 1 - suffix])
        suffix++;
    *matched = prefix + suffix < shorter ? prefix + suffix : shorter;
    return longer ? static_cast<unsigned>(*matched * 1000 / longer) : 0;
}

bool ranksBefore(const Candidate &a, const Candidate &b)
{
    // At equal scores the longer anchor wins, as more text agreed.
    return a.score != b.score ? a.score > b.score : a.anchorSize > b.anchorSize;
}

/* The three longest compact lines of old_text, longest first. */
size_t anchorsPick(const char *oldText, size_t oldSize, Anchor (&anchors)[kMaxCandidates])
{
    size_t count = 0, number = 0;
    // Only the first 65536 bytes of old_text are split, so the last line seen may be a partial
    // one.
    LineCursor lines{oldText, oldSize < kAnchorInput ? oldSize : kAnchorInput};
    const char *line;
    size_t length;
    Anchor current;
    while (lines.next(&line, &length)) {
        number++;
        current.form.of(line, length);
        current.oldLine = number;
        // Lines of 3 or fewer compact bytes, such as a lone brace, would resemble too many places.
        if (current.form.size <= kMinCompact)
            continue;
        size_t slot = count;
        // Insertion into a sorted list of three. The strict comparison keeps the earlier line
        // first among equal sizes. Sizes 10, 20, 5, 15 end as 20, 15, 10.
        while (slot > 0 && anchors[slot - 1].form.size < current.form.size)
            slot--;
        if (slot >= kMaxCandidates)
            continue;
        // When the list is full the shift starts at its last slot, so the lowest entry is
        // overwritten.
        for (size_t i = (count < kMaxCandidates ? count : kMaxCandidates - 1); i > slot; i--)
            anchors[i] = anchors[i - 1];
        anchors[slot] = current;
        if (count < kMaxCandidates)
            count++;
    }
    return count;
}

size_t similarFind(const char *text, size_t size, const char *oldText, size_t oldSize,
                   Candidate (&best)[kMaxCandidates])
{
    Anchor anchors[kMaxCandidates];
    size_t anchorCount = anchorsPick(oldText, oldSize, anchors);
    if (!anchorCount)
        return 0;
    size_t count = 0, number = 0;
    LineCursor lines{text, size};
    const char *line;
    size_t length;
    Compact form;
    while (lines.next(&line, &length)) {
        number++;
        form.of(line, length);
        if (!form.size)
            continue;
        Candidate mine{number, 0, 0, 0};
        bool qualified = false;
        // A file line enters the list at most once, with the anchor that suits it best.
        for (size_t a = 0; a < anchorCount; a++) {
            size_t matched;
            unsigned score = similarity(form, anchors[a].form, &matched);
            Candidate option{number, anchors[a].oldLine, score, anchors[a].form.size};
            // Both limits must hold: 6 matching bytes out of 10 reach 600 and pass, while 3 out of
            // 3 score 1000 but are too short.
            if (score >= kMinScore && matched > kMinCompact && (!qualified || ranksBefore(option, mine))) {
                mine = option;
                qualified = true;
            }
        }
        if (!qualified)
            continue;
        size_t slot = count;
        // Ties leave the earlier file line in front.
        while (slot > 0 && ranksBefore(mine, best[slot - 1]))
            slot--;
        if (slot >= kMaxCandidates)
            continue;
        for (size_t i = (count < kMaxCandidates ? count : kMaxCandidates - 1); i > slot; i--)
            best[i] = best[i - 1];
        best[slot] = mine;
        if (count < kMaxCandidates)
            count++;
    }
    return count;
}

size_t exactFind(const char *text, size_t size, const char *oldText, size_t oldSize,
                 Candidate (&best)[kMaxCandidates])
{
    size_t count = 0, line = 1, counted = 0;
    const char *end = text + size;
    for (const char *at = text; count < kMaxCandidates && static_cast<size_t>(end - at) >= oldSize;) {
        const char *hit = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), oldText, oldSize));
        if (!hit)
            break;
        for (const char *lf = text + counted; (lf = static_cast<const char *>(memchr(lf, '\n', hit - lf)));) {
            line++;
            lf++;
        }
        counted = static_cast<size_t>(hit - text);
        best[count++] = Candidate{line, 0, 0, 0};
        // Steps over the whole hit like the count in the edit tool. oldSize must not be 0, or the
        // same place would be found again.
        at = hit + oldSize;
    }
    return count;
}

bool contextLineWrite(tarn_text *out, size_t number, const char *line, size_t length)
{
    // The CR of a CRLF ending is dropped first, otherwise it would hide the trailing spaces before
    // it.
    if (length && line[length - 1] == '\r')
        length--;
    size_t spaces = 0;
    while (spaces < length && line[length - 1 - spaces] == ' ')
        spaces++;
    // The spaces were counted on the full line, so the note about them stays right even when the
    // shown part is cut.
    size_t keep = utf8CutBack(line, length, kShownLineBytes);
    if (!textAppendFormat(out, "%6zu | ", number))
        return false;
    for (size_t start = 0; start < keep;) {
        const char *tab = static_cast<const char *>(memchr(line + start, '\t', keep - start));
        size_t stop = tab ? static_cast<size_t>(tab - line) : keep;
        if (!textAppend(out, line + start, stop - start) || (tab && !textAppend(out, "\\t", 2)))
            return false;
        start = stop + (tab ? 1 : 0);
    }
    return (keep == length || textAppendString(out, " [line truncated]")) &&
           (!spaces || textAppendFormat(out, " [trailing spaces: %zu]", spaces)) && textAppendByte(out, '\n');
}

bool contextWrite(tarn_text *out, const char *text, size_t size, size_t center)
{
    size_t first = center > kContextLines ? center - kContextLines : 1, last = center + kContextLines;
    LineCursor lines{text, size};
    const char *line;
    size_t length;
    for (size_t number = 1; number <= last && lines.next(&line, &length); number++)
        if (number >= first && !contextLineWrite(out, number, line, length))
            return false;
    return true;
}

}  // namespace

// Returns false only when appending fails; finding no candidate is a normal result with its own
// text. After a failure the report may be partly written.
bool tarnEditCandidatesWrite(tarn_text *text, const char *working, size_t workingSize, const char *oldText,
                             size_t oldSize, CandidateMode mode)
{
    if (!textAppendString(text, "candidates (context only; no changes applied; tabs shown as \\t):\n"))
        return false;
    Candidate found[kMaxCandidates];
    bool similar = mode == CandidateMode::kSimilar;
    size_t count = similar ? similarFind(working, workingSize, oldText, oldSize, found)
                           : exactFind(working, workingSize, oldText, oldSize, found);
    if (!count)
        return textAppendString(text, "(no sufficiently similar anchor found; read the target region and copy "
                                      "exact old_text)\n");
    for (size_t i = 0; i < count; i++) {
        const Candidate &c = found[i];
        bool ok = textAppendFormat(text, "--- %s at line %zu", similar ? "similar anchor" : "exact match", c.line) &&
                  (!similar ||
                   textAppendFormat(text, " (old_text line %zu; similarity %u/1000)", c.oldLine, c.score)) &&
                  textAppendString(text, " ---\n") && contextWrite(text, working, workingSize, c.line);
        if (!ok)
            return false;
    }
    return textAppendString(text, "Copy exact text, including indentation and punctuation; add unique context for "
                                  "multiple matches.\n");
}

}  // namespace tarn
