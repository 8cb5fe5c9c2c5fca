/* The glob tool and its pattern matcher: "/"-separated segments where a
 * whole "**" segment spans any number of directories and "*" and "?" stay
 * within one segment. */
#include "explore_internal.h"

#include <algorithm>

namespace tarn {

namespace {

// Fixes the size of the segment arrays and of the match rows, which live on the stack. It bounds
// the pattern and the path alike, and when either has more segments tarnGlobMatch reports no
// match.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxPatternBytes = 4096;
constexpr const char *kPatternRefusal = "pattern must be 1-4096 bytes with non-empty '/' segments";

// A borrowed slice of the pattern or path with no NUL at its end, so it has to be read by size.
struct Segment {
    const char *data;
    size_t size;
};

/* At most 64 non-empty segments; false otherwise. */
bool splitSegments(const char *text, Segment (&segments)[kMaxSegments], size_t *count)
{
    *count = 0;
    const char *start = text;
    for (const char *p = text;; p++) {
        if (*p != '/' && *p)
            continue;
        // An empty segment ends the split, which rejects "", "/a", "a/" and "a//b".
        if (p == start || *count == kMaxSegments)
            return false;
        segments[(*count)++] = Segment{start, static_cast<size_t>(p - start)};
        if (!*p)
            return true;
        start = p + 1;
    }
}

/* The byte length of the character starting at text[i], cut at the end. */
size_t charLength(const Segment &text, size_t i)
{
    // The length is read from the UTF-8 lead byte, so "?" takes a two-byte letter as one
    // character. A stray continuation byte counts as 1, and the cut keeps a broken sequence at the
    // end from running past the text.
    unsigned char lead = static_cast<unsigned char>(text.data[i]);
    size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, text.size - i);
}

bool sameByte(char a, char b, bool fold)
{
    if (a == b)
        return true;
    if (!fold)
        return false;
    // Folds ASCII letters only, independent of the locale; other characters must match byte for
    // byte.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
}

/* One segment: "?" takes a character, "*" any run, retried from the last
 * "*" one character further on a mismatch. */
bool segmentMatch(const Segment &pattern, const Segment &text, bool fold)
{
    // Remembering one star is enough, as a later star replaces the earlier one. For "*.c" on
    // "a.c.c" the star first takes "a", then ".c" matches but text is left over, so the star grows
    // to "a." and then "a.c", after which the rest fits.
    size_t p = 0, t = 0;
    size_t star = SIZE_MAX, resume = 0;
    while (t < text.size) {
        if (p < pattern.size && pattern.data[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size && pattern.data[p] == '?') {
            p++;
            t += charLength(text, t);
        } else if (p < pattern.size && sameByte(pattern.data[p], text.data[t], fold)) {
            p++;
            t++;
        } else if (star != SIZE_MAX) {
            p = star + 1;
            resume += charLength(text, resume);
            t = resume;
        } else {
            return false;
        }
    }
    // The text is used up, so the remaining pattern can match only if it consists of stars, each
    // taking nothing.
    while (p < pattern.size && pattern.data[p] == '*')
        p++;
    return p == pattern.size;
}

// Only a segment that is exactly "**" spans directories. Within a longer segment such as "a**" the
// two stars act like one.
bool globstar(const Segment &segment) { return segment.size == 2 && segment.data[0] == '*' && segment.data[1] == '*'; }

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

bool tarnGlobMatch(const char *sPattern, const char *sPath, bool bIgnoreCase)
{
    if (!sPattern || !sPath)
        return false;
    // A pattern without a slash is compared with the last path component, so "*.c" finds "src/a.c"
    // at any depth.
    if (!strchr(sPattern, '/')) {
        const char *slash = strrchr(sPath, '/');
        const char *last = slash ? slash + 1 : sPath;
        return segmentMatch(Segment{sPattern, strlen(sPattern)}, Segment{last, strlen(last)}, bIgnoreCase);
    }
    Segment pattern[kMaxSegments], path[kMaxSegments];
    size_t pn, sn;
    if (!splitSegments(sPattern, pattern, &pn) || !splitSegments(sPath, path, &sn))
        return false;
    /* Rows of "pattern from i matches path from j", built from the end. */
    bool next[kMaxSegments + 1], row[kMaxSegments + 1];
    // The row for an empty pattern: it matches only when no path segments are left.
    for (size_t j = 0; j <= sn; j++)
        next[j] = j == sn;
    for (size_t i = pn; i-- > 0;) {
        bool star = globstar(pattern[i]);
        // At the end of the path only "**" can still match, as it may span no directories. In the
        // loop below, row[j + 1] lets it take one more segment and next[j] lets it stop.
        row[sn] = star && next[sn];
        for (size_t j = sn; j-- > 0;)
            row[j] = star ? (row[j + 1] || next[j])
                          : (next[j + 1] && segmentMatch(pattern[i], path[j], bIgnoreCase));
        memcpy(next, row, sizeof row);
    }
    return next[0];
}

tarn_result tarnToolGlob(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    xvalue *args;
    Owned<char> pattern;
    tarn_result result;
    if (!exploreArguments(sArgumentsJson, &args, &pattern.p, pOutput, pError, &result))
        return result;
    const char *refusal = nullptr;
    // A missing pattern gives length 0 and is refused below together with an empty one.
    size_t length = pattern.p ? strlen(pattern.p) : 0;
    // Backslashes become separators, so they cannot be used to escape "*" or "?". This comes
    // before the slash checks so that these see the converted text.
    for (size_t i = 0; i < length; i++)
        if (pattern.p[i] == '\\')
            pattern.p[i] = '/';
    // The length test must stand first: it guards the reads of the first and last byte.
    if (!length || length > kMaxPatternBytes || pattern.p[0] == '/' || pattern.p[length - 1] == '/' ||
        strstr(pattern.p, "//"))
        refusal = kPatternRefusal;
    bool valid[4];
    uint64_t max = tarnArgsUInt(args, "max_results", 200, &valid[0]);
    uint64_t depth = tarnArgsUInt(args, "max_depth", 32, &valid[1]);
    bool fold = tarnArgsBool(args, "ignore_case", false, &valid[2]);
    bool hidden = tarnArgsBool(args, "hidden", false, &valid[3]);
    // A bad pattern is reported ahead of the other arguments, whose checks run only when it
    // passed.
    if (!refusal)
        refusal = !valid[0] || max < 1 || max > 1000     ? "max_results must be between 1 and 1000"
                  : !valid[1] || depth < 1 || depth > 64 ? "max_depth must be between 1 and 64"
                  : !valid[2]                            ? "ignore_case must be boolean"
                  : !valid[3]                            ? "hidden must be boolean"
                                                         : nullptr;
    tarn_agent *agent = static_cast<tarn_agent *>(pUserData);
    xfileinfo info;
    Owned<char> root(exploreTarget(agent, args, refusal, false, pOutput, &info, &result));
    if (!root.p)
        return result;
    Owned<char> display(tarnExploreDisplayPath(agent, root.p));
    if (!display.p)
        return tarnExploreStatus(kExploreNoMemory, nullptr, pError);
    ExploreWalk walk;
    walkBegin(&walk, hidden, depth, pContext);
    int status = tarnExploreWalk(&walk, root.p, display.p);
    if (status != kExploreOk) {
        // A failed walk may already hold files and paths, so it is released here too.
        walkUnit(&walk);
        return tarnExploreStatus(status, "failed to enumerate files for glob", pError);
    }
    tarn_text out{};
    size_t matches = 0;
    bool ok = true;
    for (size_t i = 0; ok && i < walk.fileCount; i++) {
        const ExploreFile &file = walk.files[i];
        if (!tarnGlobMatch(pattern.p, walkRelative(walk, file), fold))
            continue;
        // Counting goes on after the maximum so the note can give the total: 250 matches with max
        // 200 print 200 lines and "shown=200 matches=250". The files are sorted, so the first ones
        // by display path are kept.
        if (matches++ < max)
            ok = textAppend(&out, walkDisplay(walk, file), file.displayLength) && textAppendByte(&out, '\n');
    }
    if (ok && !matches)
        ok = textAppendString(&out, "(no matches)\n");
    if (ok && matches > max)
        ok = textAppendFormat(&out, "[truncated: shown=%zu matches=%zu]\n", static_cast<size_t>(max), matches);
    // Written before walkUnit while the walk is still complete. It can also follow "(no matches)",
    // telling the reader that parts of the tree were skipped.
    ok = ok && tarnExploreScanNote(&out, &walk);
    walkUnit(&walk);
    if (!ok) {
        textUnit(&out);
        return tarnExploreStatus(kExploreNoMemory, nullptr, pError);
    }
    return exploreFinish(pOutput, &out, pError);
}

}  // extern "C"
