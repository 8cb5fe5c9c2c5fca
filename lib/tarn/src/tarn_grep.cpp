/* The grep tool: literal or regular-expression search of UTF-8 files line
 * by line within the byte budgets, with centred previews; results files are
 * scanned in pages and dropped whole when they turn out not to be text. */
#include "explore_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/regex.h>

#include <algorithm>

namespace tarn {

namespace {

// The regex compiler gets the same limit through compileRegex, and the refusal text in
// tarnToolGrep spells out 4096, so the two change together.
constexpr size_t kMaxPatternBytes = 4096;
constexpr size_t kMaxCaptures = 128;
// A file of exactly 2097152 bytes is still searched. The buffers hold one byte more, and that
// spare byte is how searchFile notices a file that grew past the limit after it was examined.
constexpr uint64_t kMaxFileBytes = 2097152;
// Shared by all targets of one call: searchFile and searchResults both add what they read to
// Search::bytes.
constexpr uint64_t kMaxCallBytes = 67108864;
// Must not exceed kMaxFileBytes, because searchResults folds a whole line into Search::folded,
// which is sized from that constant.
constexpr size_t kMaxResultsLine = 2097152;
constexpr size_t kReadPiece = 65536;
constexpr size_t kResultsPiece = 32768;
constexpr size_t kPreviewBytes = 400;
constexpr const char *kSearchFailed = "failed to search a file";

constexpr const char *kSkippedExtensions[] = {
    ".png",  ".jpg",  ".jpeg", ".gif", ".bmp",  ".webp", ".ico", ".icns",   ".zip",     ".7z",  ".gz",
    ".xz",   ".bz2",  ".tar",  ".rar", ".exe",  ".dll",  ".so",  ".dylib",  ".a",       ".lib", ".obj",
    ".o",    ".pdf",  ".woff", ".woff2", ".ttf", ".otf", ".eot", ".mp3",    ".mp4",     ".avi", ".mov",
    ".wav",  ".flac", ".ogg",  ".webm", ".db",  ".sqlite", ".sqlite3", ".pyc", ".pyd", ".class", ".wasm",
};

// Only the text from the last dot counts, so "a.tar.gz" is judged by ".gz". A dot in a directory
// name does no harm: "x.png/readme" yields ".png/readme", which equals no entry. A name without a
// dot is searched.
bool skippedExtension(const char *display)
{
    const char *dot = strrchr(display, '.');
    if (!dot)
        return false;
    for (const char *extension : kSkippedExtensions)
        if (!tarnTextCompareFold(dot, extension))
            return true;
    return false;
}

// Only ASCII letters change, 'A' (65) becoming 'a' (97). Bytes of multi-byte characters and line
// feeds stay as they are, so a folded copy has the same length and an offset in it is valid in the
// original too.
char foldByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

/* One grep call's state: the matcher, the counters, the output and the
 * buffers reused from file to file. */
struct Search {
    const tarn_tool_context *context;
    xregexmatcher *matcher; /* NULL: literal */
    const char *needle;     /* folded when fold */
    size_t needleLength;
    bool fold;
    size_t max;
    // Lines written to out. It stops at max, while matches goes one further when another matching
    // line is found.
    size_t shown;
    size_t matches;
    bool truncated;
    // A byte or line budget ended the search early, so "no matches" may be claimed only for the
    // scanned portion.
    bool limited;
    // Set together with limited when a results file was left in the middle; it selects the longer
    // note in trailer.
    bool partial;
    // Also counts files passed over for their extension, which are never opened.
    size_t binary;
    size_t oversized;
    uint64_t bytes;
    tarn_text *out;
    char *data; /* one file, kMaxFileBytes + 1 */
    // Allocated only for a literal search that ignores case, otherwise NULL. Holds the folded
    // file, or one folded line for a results file.
    char *folded;
};

/* Why a search stops: kExploreOk with stop set for a limit or a full
 * output, the status otherwise. */
struct Step {
    int status;
    bool stop;
};

// The match is counted before the limit is checked, so truncation is noticed only when one more
// matching line really exists. With max 100, the 101st match leaves shown=100 and matches=101 and
// stops the search; exactly 100 matches are not called truncated.
Step report(Search &s, const char *display, size_t lineNumber, const char *line, size_t length, size_t begin,
            size_t end)
{
    s.matches++;
    if (s.shown == s.max) {
        s.truncated = true;
        return {kExploreOk, true};
    }
    s.shown++;
    bool ok = textAppendFormat(s.out, "%s:%zu: ", display, lineNumber) &&
              tarnGrepPreview(s.out, line, length, begin, end) && textAppendByte(s.out, '\n');
    return {ok ? kExploreOk : kExploreNoMemory, !ok};
}

/* The first match in one line: 1 with the span, 0 without, -1 when the
 * engine failed. A literal is looked for in hay, the line's folded copy
 * when folding. */
int lineMatch(Search &s, const char *line, const char *hay, size_t length, size_t *begin, size_t *end)
{
    // The span is taken from hay but applied to line, which works because both have the same
    // length and offsets.
    if (!s.matcher) {
        const void *hit = s.needleLength <= length ? memmem(hay, length, s.needle, s.needleLength) : nullptr;
        if (!hit)
            return 0;
        *begin = static_cast<size_t>(static_cast<const char *>(hit) - hay);
        *end = *begin + s.needleLength;
        return 1;
    }
    xregexresult r = tuzRegexMatcherFind(s.matcher, xstrview{line, length}, 0);
    // The library error is cleared here because the failure travels on as -1, which searchLine
    // turns into kExplorePattern.
    if (r == XREGEX_ERROR) {
        tuzClearError();
        return -1;
    }
    if (r == XREGEX_NONE)
        return 0;
    // Capture 0 is the whole match; the preview is centred on its span.
    xregexcapture whole;
    tuzRegexMatcherCapture(s.matcher, 0, &whole);
    *begin = whole.Span.Begin;
    *end = whole.Span.End;
    return 1;
}

/* One line without its LF and at most one CR before it. */
Step searchLine(Search &s, const char *display, size_t lineNumber, const char *line, const char *hay,
                size_t length)
{
    // The CR is dropped before matching, so a pattern anchored at the line end also works on CRLF
    // files and the preview shows no escaped CR. For "a\r\r" one CR remains.
    if (length && line[length - 1] == '\r')
        length--;
    size_t begin, end;
    int found = lineMatch(s, line, hay, length, &begin, &end);
    if (found < 0)
        return {kExplorePattern, true};
    if (!found)
        return {kExploreOk, false};
    return report(s, display, lineNumber, line, length, begin, end);
}

/* Every line of a whole file in memory. A literal is looked for across
 * the file, so lines without it cost nothing but the search. */
Step searchText(Search &s, const char *display, const char *data, size_t size)
{
    size_t lineStart = 0, lineNumber = 1;
    while (lineStart < size) {
        // Polled once for each line with a regex, but only once for each candidate hit with a
        // literal, as the lines between are skipped.
        if (int status = explorePoll(s.context))
            return {status, true};
        if (!s.matcher) {
            const char *hay = s.fold ? s.folded : data;
            // A hit here only nominates a line; searchLine looks again inside it. A needle that
            // runs across a line feed is thus never reported, and the loop simply moves on to the
            // next line.
            const void *hit = memmem(hay + lineStart, size - lineStart, s.needle, s.needleLength);
            if (!hit)
                return {kExploreOk, false};
            size_t at = static_cast<size_t>(static_cast<const char *>(hit) - hay);
            // Counts the line feeds between the current line and the hit, so that line numbers
            // stay right after the jump. For "a\nb\nfoo" and needle "foo" the hit is at 4; the
            // feeds at 1 and 3 raise lineNumber to 3 and lineStart to 4.
            for (const char *p = data + lineStart; (p = static_cast<const char *>(memchr(p, '\n', at - (p - data))));
                 p++) {
                lineNumber++;
                lineStart = static_cast<size_t>(p - data) + 1;
            }
        }
        const char *lf = static_cast<const char *>(memchr(data + lineStart, '\n', size - lineStart));
        size_t lineEnd = lf ? static_cast<size_t>(lf - data) : size;
        const char *hay = s.fold ? s.folded + lineStart : data + lineStart;
        Step step = searchLine(s, display, lineNumber, data + lineStart, hay, lineEnd - lineStart);
        if (step.stop || step.status)
            return step;
        // After a last line without a line feed this becomes size + 1, which also ends the loop. A
        // trailing line feed does not produce an extra empty line.
        lineStart = lineEnd + 1;
        lineNumber++;
    }
    return {kExploreOk, false};
}

// The NUL test is needed besides the encoding test because a zero byte is valid UTF-8, yet marks
// data that is not text.
bool validText(const char *data, size_t size)
{
    return !memchr(data, '\0', size) && tuzUtf8Valid(xstrview{data, size}, nullptr);
}

// Returns an open handle the caller must close, or NULL with the library error cleared. The size
// is written only on success.
xfile *openRegular(const char *native, uint64_t *size)
{
    /* Examined first so a FIFO put in place of a file is never opened. */
    xfileinfo info;
    if (!tuzPathStat(native, false, &info) || info.Type != XFILE_TYPE_FILE) {
        tuzClearError();
        return nullptr;
    }
    xfile *file = tuzOpen(native, XFILE_READ | XFILE_NOFOLLOW);
    // The type is checked again on the handle, since the path may name something else by the time
    // it is opened. The size also comes from the handle, so it describes the file that is actually
    // read.
    if (!file || !tuzFileStat(file, &info) || info.Type != XFILE_TYPE_FILE) {
        tuzClearError();
        if (file)
            tuzClose(file);
        return nullptr;
    }
    *size = info.Size;
    return file;
}

// Loads the file whole into s.data and closes it before searching. A file that cannot be opened or
// read ends the entire search with kExploreIo, whereas an oversized or non-text file is merely
// counted and the search goes on.
Step searchFile(Search &s, const char *native, const char *display)
{
    uint64_t size;
    xfile *file = openRegular(native, &size);
    if (!file)
        return {kExploreIo, true};
    Step step{kExploreOk, false};
    size_t have = 0;
    bool grew = false;
    if (size > kMaxFileBytes) {
        // Not read at all, so it uses none of the call's byte budget.
        s.oversized++;
    } else if (s.bytes + size > kMaxCallBytes) {
        // Decided from the examined size before reading. Status stays kExploreOk, so the matches
        // found so far are still delivered.
        s.limited = true;
        step.stop = true;
    } else {
        for (;;) {
            if ((step.status = explorePoll(s.context)))
                break;
            // Once 2097152 bytes are in, the piece shrinks to a single byte; if that read delivers
            // something, the file has grown too large. The piece cannot become zero, because the
            // loop ends as soon as have passes the limit.
            size_t piece = std::min<size_t>(kReadPiece, kMaxFileBytes + 1 - have);
            size_t got = 0;
            if (!tuzRead(file, s.data + have, piece, &got)) {
                tuzClearError();
                step.status = kExploreIo;
                break;
            }
            have += got;
            /* A short read that reaches the examined size is the end: no
             * extra call just to see zero bytes. */
            if (!got || have > kMaxFileBytes || (got < piece && have >= size))
                break;
        }
        grew = have > kMaxFileBytes;
    }
    tuzClose(file);
    if (step.status) {
        step.stop = true;
        return step;
    }
    if (step.stop || size > kMaxFileBytes)
        return step;
    if (grew) {
        s.oversized++;
        return step;
    }
    // Counts the bytes really read, not the examined size, and does so before the text check, so
    // binary files use up the budget as well.
    s.bytes += have;
    if (!validText(s.data, have)) {
        s.binary++;
        return step;
    }
    // With a regex the engine ignores case itself, and no folded copy exists.
    if (s.fold && !s.matcher)
        for (size_t i = 0; i < have; i++)
            s.folded[i] = foldByte(s.data[i]);
    return searchText(s, display, s.data, have);
}

/* A results file in 32 KiB reads, one line at a time; a line that is not
 * text takes the file's lines back out of the output and the counts. */
Step searchResults(Search &s, const char *native, const char *display)
{
    uint64_t size;
    xfile *file = openRegular(native, &size);
    if (!file)
        return {kExploreIo, true};
    // The state to return to if a later line proves not to be text. The truncated and partial
    // flags need no copy, because setting either one ends the reading, so no rollback can follow.
    size_t mark = s.out->size, shown = s.shown, matches = s.matches;
    tarn_text line{};
    char piece[kResultsPiece];
    size_t lineNumber = 1;
    bool eof = false, rolledBack = false;
    Step step{kExploreOk, false};
    // Returns false when reading must end: after a rollback, or when searchLine asked to stop. The
    // text check runs on the complete line, so a character split between two reads is not mistaken
    // for bad encoding.
    auto finishLine = [&](size_t length) -> bool {
        if (!validText(line.data, length)) {
            // Cuts the output back to its earlier length and terminates it again. step remains
            // kExploreOk without stop, so searchAll continues with the next file; the bytes
            // already read stay charged to the budget.
            s.out->size = mark;
            if (s.out->data)
                s.out->data[mark] = '\0';
            s.shown = shown;
            s.matches = matches;
            s.binary++;
            rolledBack = true;
            return false;
        }
        const char *hay = line.data;
        if (s.fold && !s.matcher) {
            for (size_t i = 0; i < length; i++)
                s.folded[i] = foldByte(line.data[i]);
            hay = s.folded;
        }
        step = searchLine(s, display, lineNumber++, line.data, hay, length);
        return !step.stop && !step.status;
    };
    while (!eof && !rolledBack && !step.stop && !step.status) {
        if ((step.status = explorePoll(s.context)))
            break;
        size_t got = 0;
        if (!tuzRead(file, piece, sizeof piece, &got)) {
            tuzClearError();
            step.status = kExploreIo;
            break;
        }
        eof = got == 0;
        // The piece that would pass the budget is discarded unsearched, together with any
        // unfinished line collected so far.
        if (s.bytes + got > kMaxCallBytes) {
            s.limited = s.partial = true;
            step.stop = true;
            break;
        }
        s.bytes += got;
        for (size_t i = 0; i < got;) {
            const char *lf = static_cast<const char *>(memchr(piece + i, '\n', got - i));
            // Bytes up to the line feed or the end of the piece. A line cut by a read is joined in
            // the line buffer: "ab" at the end of one piece and "c\n" at the start of the next
            // give "abc".
            size_t run = (lf ? static_cast<size_t>(lf - piece) : got) - i;
            // An overlong line ends the whole search instead of being skipped, and the partial
            // note tells the reader so.
            if (line.size + run > kMaxResultsLine) {
                s.limited = s.partial = true;
                step.stop = true;
                break;
            }
            if (!textAppend(&line, piece + i, run)) {
                step.status = kExploreNoMemory;
                break;
            }
            i += run;
            if (!lf)
                break;
            i++;
            if (!finishLine(line.size))
                break;
            // Only the length is reset, so the buffer is used again for the next line.
            line.size = 0;
        }
        // The last line may lack a line feed. The zero-byte read that signals the end skips the
        // loop above, leaving that line to be searched here.
        if (eof && line.size && !step.stop && !step.status && !rolledBack)
            finishLine(line.size);
    }
    textUnit(&line);
    tuzClose(file);
    if (step.status)
        step.stop = true;
    return step;
}

// False means the pattern did not compile. True with s.matcher still NULL means that creating the
// matcher failed, which tarnToolGrep reports as lack of memory and not as a bad pattern.
bool compileRegex(Search &s, const char *pattern, size_t length)
{
    xregexconfig config;
    tuzRegexConfigInit(&config);
    config.Flags = s.fold ? XREGEX_IGNORE_CASE : 0;
    config.MaxPatternBytes = kMaxPatternBytes;
    config.MaxCaptures = kMaxCaptures;
    xregex *regex = tuzRegexCompileConfig(xstrview{pattern, length}, &config);
    if (!regex) {
        tuzClearError();
        return false;
    }
    s.matcher = tuzRegexMatcherCreate(regex);
    // Our reference is given up right away on both outcomes; the matcher is used long after this,
    // so it has to keep alive whatever it needs of the regex.
    tuzRegexRelease(regex);
    if (!s.matcher)
        tuzClearError();
    return true;
}

/* The target files in display order: the walk's, or the one file. */
struct Targets {
    ExploreWalk walk;
    // Borrowed from the caller's target path. NULL selects the files of the walk.
    const char *native; /* single file */
    // Owned copy, freed at the end of tarnToolGrep; NULL for a walk.
    char *name;
};

Step searchAll(Search &s, const Targets &t)
{
    size_t count = t.native ? 1 : t.walk.fileCount;
    for (size_t i = 0; i < count; i++) {
        const char *native = t.native ? t.native : walkNative(t.walk, t.walk.files[i]);
        const char *display = t.native ? t.name : walkDisplay(t.walk, t.walk.files[i]);
        // Tested before opening, so such a file costs no input or output, even when it was named
        // directly as the target.
        if (skippedExtension(display)) {
            s.binary++;
            continue;
        }
        // Nine is the length of "@results/". Files under that prefix are read in pages and have no
        // size limit of their own, only the line and call budgets.
        Step step = strncmp(display, "@results/", 9) ? searchFile(s, native, display)
                                                     : searchResults(s, native, display);
        if (step.status || step.stop)
            return step;
    }
    return {kExploreOk, false};
}

// Appends the notes after the matching lines. False means that the output could not grow.
bool trailer(Search &s, const ExploreWalk &walk)
{
    tarn_text *out = s.out;
    if (s.partial &&
        !textAppendString(out, "[partial search: byte or line limit reached; read in pages or use an external "
                               "tool for the remaining data]\n"))
        return false;
    if (!s.matches &&
        !textAppendString(out, s.limited || walk.limited ? "(no matches in scanned portion)\n" : "(no matches)\n"))
        return false;
    if (s.truncated && !textAppendFormat(out, "[truncated: shown=%zu matches>=%zu]\n", s.shown, s.matches))
        return false;
    if ((s.binary || s.oversized) &&
        !textAppendFormat(out, "[skipped: binary_or_invalid_utf8=%zu oversized=%zu]\n", s.binary, s.oversized))
        return false;
    // Merges both limits in a copy, so the caller's walk keeps its own flag. The copy shares the
    // walk's storage and must not be released.
    ExploreWalk note = walk;
    note.limited = walk.limited || s.limited;
    return tarnExploreScanNote(out, &note);
}

// "src/a.c" gives "a.c". The result is a new string owned by the caller, NULL when copying failed.
char *lastSegment(const char *display)
{
    const char *slash = strrchr(display, '/');
    return copyString(slash ? slash + 1 : display);
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

// Lines up to 400 bytes are shown whole. For a longer line a 400-byte window is centred on the
// match: with 1000 bytes and a match at 500 to 510 the centre is 505 and the window 305 to 705,
// with dots on both sides.
bool tarnGrepPreview(tarn_text *pText, const char *sLine, size_t iLength, size_t iMatchStart, size_t iMatchEnd)
{
    size_t start = 0, end = iLength;
    if (iLength > kPreviewBytes) {
        size_t centre = iMatchStart + (iMatchEnd - iMatchStart) / 2;
        start = centre > kPreviewBytes / 2 ? centre - kPreviewBytes / 2 : 0;
        // Near the line's end the window is moved back to stay full. For a match at 990 to 1000 of
        // 1000 bytes, 795 becomes 600 and no dots follow.
        start = std::min(start, iLength - kPreviewBytes);
        // Bytes of the form 10xxxxxx continue a character. The start moves forward and the end
        // backward past them, so no character is cut and the window never grows beyond 400 bytes.
        while (start < iLength && (static_cast<unsigned char>(sLine[start]) & 0xC0) == 0x80)
            start++;
        end = std::min(start + kPreviewBytes, iLength);
        while (end > start && end < iLength && (static_cast<unsigned char>(sLine[end]) & 0xC0) == 0x80)
            end--;
    }
    if (start > 0 && !textAppendString(pText, "..."))
        return false;
    size_t run = start;
    for (size_t i = start; i < end; i++) {
        unsigned char c = static_cast<unsigned char>(sLine[i]);
        // Bytes from 0x80 up pass unchanged as parts of UTF-8 characters. Only control bytes
        // interrupt the run, and they are written as escapes: a tab as \t, byte 0x1B as \x1B.
        if (c >= 0x20 && c != 0x7F)
            continue;
        if (!textAppend(pText, sLine + run, i - run))
            return false;
        if (!(c == '\t' ? textAppendString(pText, "\\t") : textAppendFormat(pText, "\\x%02X", c)))
            return false;
        run = i + 1;
    }
    return textAppend(pText, sLine + run, end - run) && (end == iLength || textAppendString(pText, "..."));
}

tarn_result tarnToolGrep(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    xvalue *args;
    Owned<char> pattern;
    tarn_result result;
    if (!exploreArguments(sArgumentsJson, &args, &pattern.p, pOutput, pError, &result))
        return result;
    size_t length = pattern.p ? strlen(pattern.p) : 0;
    bool valid[5];
    bool regex = tarnArgsBool(args, "regex", true, &valid[0]);
    bool fold = tarnArgsBool(args, "ignore_case", false, &valid[1]);
    bool hidden = tarnArgsBool(args, "hidden", false, &valid[2]);
    uint64_t max = tarnArgsUInt(args, "max_results", 100, &valid[3]);
    uint64_t depth = tarnArgsUInt(args, "max_depth", 32, &valid[4]);
    // The first failed check supplies the message. It is handed to exploreTarget, which returns no
    // target and fills in the result when the call cannot go on.
    const char *refusal = !length || length > kMaxPatternBytes ? "pattern must be between 1 and 4096 bytes"
                          : !valid[0]                          ? "regex must be boolean"
                          : !valid[1]                          ? "ignore_case must be boolean"
                          : !valid[2]                          ? "hidden must be boolean"
                          : !valid[3] || max < 1 || max > 500  ? "max_results must be between 1 and 500"
                          : !valid[4] || depth < 1 || depth > 64 ? "max_depth must be between 1 and 64"
                                                                 : nullptr;
    tarn_agent *agent = static_cast<tarn_agent *>(pUserData);
    xfileinfo info;
    Owned<char> target(exploreTarget(agent, args, refusal, true, pOutput, &info, &result));
    if (!target.p)
        return result;
    Owned<char> display(tarnExploreDisplayPath(agent, target.p));
    if (!display.p)
        return tarnExploreStatus(kExploreNoMemory, nullptr, pError);
    Targets targets{};
    walkBegin(&targets.walk, hidden, depth, pContext);
    if (info.Type == XFILE_TYPE_FILE) {
        targets.native = target.p;
        targets.name = lastSegment(display.p);
        if (!targets.name)
            return tarnExploreStatus(kExploreNoMemory, nullptr, pError);
    } else if (int status = tarnExploreWalk(&targets.walk, target.p, display.p)) {
        walkUnit(&targets.walk);
        return tarnExploreStatus(status, "failed to enumerate files for grep", pError);
    }

    Search s{};
    s.context = pContext;
    s.fold = fold;
    s.max = static_cast<size_t>(max);
    tarn_text out{};
    s.out = &out;
    int status = kExploreOk;
    bool compiled = true;
    if (regex) {
        compiled = compileRegex(s, pattern.p, length);
        // compileRegex returned true without a matcher, so this is a resource failure.
        if (compiled && !s.matcher)
            status = kExploreNoMemory;
    } else if (fold) {
        // The needle is folded once in place, to be compared with haystacks folded by the same
        // foldByte.
        for (size_t i = 0; i < length; i++)
            pattern.p[i] = foldByte(pattern.p[i]);
    }
    s.needle = pattern.p;
    s.needleLength = length;
    s.data = static_cast<char *>(tuzMalloc(kMaxFileBytes + 1));
    s.folded = fold && !regex ? static_cast<char *>(tuzMalloc(kMaxFileBytes + 1)) : nullptr;
    if (!s.data || (fold && !regex && !s.folded)) {
        tuzClearError();
        status = kExploreNoMemory;
    }
    if (compiled && status == kExploreOk) {
        // Only the status is kept. A stop caused by a limit or a full result list still has
        // kExploreOk, so it gets its trailer and counts as success.
        status = searchAll(s, targets).status;
        if (status == kExploreOk && !trailer(s, targets.walk))
            status = kExploreNoMemory;
    }
    tuzRegexMatcherFree(s.matcher);
    tuzFree(s.data);
    tuzFree(s.folded);
    tuzFree(targets.name);
    walkUnit(&targets.walk);
    // Checked before status, because a bad pattern is answered through the tool output as a
    // refusal, even if an allocation failed as well.
    if (!compiled) {
        textUnit(&out);
        return exploreRefuse(pOutput, "invalid or over-budget regex pattern");
    }
    if (status != kExploreOk) {
        textUnit(&out);
        return tarnExploreStatus(status, kSearchFailed, pError);
    }
    return exploreFinish(pOutput, &out, pError);
}

}  // extern "C"
