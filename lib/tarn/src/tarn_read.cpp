/* The read tool: pages UTF-8 text with line numbers and exact byte cursors,
 * lists a directory it was pointed at, and attaches images. A page costs
 * one bounded read after the seek, so paging a large file never holds more
 * than a page of it. */
#include "explore_internal.h"
#include "files_internal.h"

#include <tuz/charset.h>

namespace tarn {

namespace {

constexpr uint64_t kDefaultMaxLines = 400;
constexpr uint64_t kMaxLines = 10000;
constexpr uint64_t kDefaultMaxBytes = 4096;
// Hard cap on a text page. It sizes the buffers in textPage, which cuts a larger max_bytes down to
// it.
constexpr size_t kPageLimit = 8192;
constexpr size_t kSeekBlock = 8196;
// Room required before a line number is written, 32 bytes above kCharacterReserve. The longest
// prefix is 23 bytes and a character at most 4, so the budget that admits a number also admits the
// line's first character.
constexpr size_t kLineStartReserve = 224;
// Held back while characters are copied, so the closing truncated or complete line still fits in
// the budget.
constexpr size_t kCharacterReserve = 192;
// textPage raises its budget to at least this far past the header. It must stay above
// kLineStartReserve, or a small max_bytes could return a page with no content and the same offset
// again.
constexpr size_t kHeaderReserve = 256;
// Enough for imageType, whose longest check looks at 12 bytes.
constexpr size_t kSignatureBytes = 32;
/* Reading the clock for every character would dominate a page; the cancel
 * token is still polled per character. */
constexpr unsigned kDeadlineStride = 64;

constexpr const char *kPageFailed = "cannot construct file page";
constexpr const char *kIncomplete = "file read was incomplete";
constexpr const char *kArgumentsText =
    "read needs path, start_line/max_lines, max_bytes (256-8192), or an exclusive byte offset";

// Closes the file on each return path of fileRead; f stays null when nothing was opened.
struct FileOwner {
    xfile *f = nullptr;
    ~FileOwner()
    {
        if (f)
            tuzClose(f);
    }
};

/* The agent's token and deadline, and the call's own when the pipeline
 * gave it others; taken once per call. */
struct StopCheck {
    // Both tokens are borrowed, and a null callCancel means there is no second token to poll.
    xcancel *cancel;
    xcancel *callCancel;
    uint64_t deadline;
    unsigned tick = 0;
    StopCheck(tarn_agent *agent, const tarn_tool_context *context)
        : cancel(agentEffectiveCancel(agent)), callCancel(context ? context->pCancel : nullptr),
          deadline(agentEffectiveDeadline(agent))
    {
        // The same token in both places would be polled twice for every character.
        if (callCancel == cancel)
            callCancel = nullptr;
        // Zero in the context means no deadline. Otherwise the earlier one wins, so a call can
        // shorten the agent's deadline but not extend it.
        if (context && context->uDeadline && context->uDeadline < deadline)
            deadline = context->uDeadline;
    }
    bool cancelled() const { return tuzCancelRequested(cancel) || (callCancel && tuzCancelRequested(callCancel)); }
    // Reads the clock on each call, so it suits checks made once per block or read; character
    // loops use perCharacter.
    bool now() { return cancelled() || (deadline != POVA_DEADLINE_NEVER && povaClockUs() >= deadline); }
    bool perCharacter()
    {
        if (cancelled())
            return true;
        // The tick is 0 on the first call, so the clock is read at once and then on every 64th
        // call. A deadline that has already passed stops the page before its first character.
        return tick++ % kDeadlineStride == 0 && deadline != POVA_DEADLINE_NEVER && povaClockUs() >= deadline;
    }
};

// Tells the type from leading bytes alone, not from the file name. Each test checks size first
// because a short file fills only part of head; null sends the file to textPage.
const char *imageType(const unsigned char *head, size_t size)
{
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
        return "image/jpeg";
    if (size >= sizeof kPng && !memcmp(head, kPng, sizeof kPng))
        return "image/png";
    if (size >= 6 && (!memcmp(head, "GIF87a", 6) || !memcmp(head, "GIF89a", 6)))
        return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its length, so they are skipped between the two tags.
    if (size >= 12 && !memcmp(head, "RIFF", 4) && !memcmp(head + 8, "WEBP", 4))
        return "image/webp";
    if (size >= 2 && head[0] == 'B' && head[1] == 'M')
        return "image/bmp";
    return nullptr;
}

/* "%6llu | " without the formatter's cost per line. */
size_t lineNumberWrite(char *out, uint64_t number)
{
    // The largest 64-bit value has 20 decimal digits. With the separator that makes at most 23
    // bytes, which the caller must have free at out.
    char digits[20];
    size_t n = 0;
    // Digits come out lowest first and are copied back in reverse. For 42 the buffer holds 2 then
    // 4, four spaces pad it to six columns, and the result is 9 bytes long. Numbers wider than six
    // digits are written in full.
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    size_t at = 0;
    for (size_t pad = n; pad < 6; pad++)
        out[at++] = ' ';
    while (n)
        out[at++] = digits[--n];
    memcpy(out + at, " | ", 3);
    return at + 3;
}

// UTF-8 bytes after the lead have the form 10xxxxxx, so masking the top two bits leaves 0x80.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/* "@alias..." where alias names no mount of the agent. */
bool unknownMount(tarn_agent *agent, const char *path)
{
    // Result paths also pass here, because they are opened by tarnResultsFileOpen and not through
    // a mount.
    if (path[0] != '@' || resultsPathNamed(path))
        return false;
    const char *end = strchr(path, '/');
    // The alias ends at the first slash or at the end of the path: "@docs/a.txt" gives 4.
    // Comparing lengths first keeps "@doc" from matching a mount named "docs".
    size_t length = end ? static_cast<size_t>(end - path - 1) : strlen(path + 1);
    LockGuard guard(agent->stateLock);
    for (size_t i = 0; i < agent->mountCount; i++) {
        const char *alias = agent->mounts[i].alias;
        if (strlen(alias) == length && !memcmp(alias, path + 1, length))
            return false;
    }
    return true;
}

// A null error is treated as XERR_NONE and gets the general message.
const char *openMessage(const xerror *error)
{
    switch (error ? tuzErrorKind(error) : XERR_NONE) {
    case XERR_NOT_FOUND: return "file not found";
    case XERR_PERMISSION: return "file access denied";
    case XERR_ARGUMENT: return "invalid filesystem path";
    default: return "cannot open or inspect file";
    }
}

const char *resolveReason(tarn_error_code code)
{
    return code == TARN_ERROR_POLICY             ? "permission_denied"
           : code == TARN_ERROR_INVALID_ARGUMENT ? "invalid_argument"
                                                 : "path_resolution_failed";
}

/* One read call: the paths, the page text and the output. */
struct Reader {
    // tarnToolRead fills these first four fields by position, so their order must match its
    // initializer.
    tarn_agent *agent;
    const tarn_tool_context *context;
    tarn_tool_output *output;
    tarn_error *error;
    // path and resolved are borrowed from strings owned by tarnToolRead, which must outlive every
    // use of the reader.
    const char *path = nullptr; /* effective */
    const char *resolved = nullptr;
    tarn_text text{};
    ~Reader() { textUnit(&text); }

    tarn_result outOfMemory()
    {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPageFailed);
        return TARN_RESULT_ERROR;
    }
    // Used when a read fails or returns fewer bytes than the measured size promised, as when the
    // file shrinks meanwhile. No partial page is returned.
    tarn_result incomplete()
    {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_IO, kIncomplete);
        return TARN_RESULT_ERROR;
    }
    // Returns TARN_RESULT_OK because the failure itself is the tool's answer, written to the
    // output with its reason. An error result is left for when that text cannot be built.
    tarn_result fail(const char *reason, const char *message, const xerror *cause = nullptr)
    {
        return tarnReadFailureWrite(agent, output, reason, message, path, resolved, cause) ? TARN_RESULT_OK
                                                                                          : outOfMemory();
    }
    tarn_result succeed() { return tarnToolOutputSet(output, true, text.data) ? TARN_RESULT_OK : outOfMemory(); }
    tarn_result cancelled()
    {
        tarnErrorSet(error, TARN_ERROR_CANCELLED, "file read was cancelled");
        return TARN_RESULT_CANCELLED;
    }
};

struct PageRequest {
    uint64_t startLine;
    uint64_t maxLines;
    uint64_t maxBytes;
    uint64_t offset;
    // Keeps an explicit offset of 0 apart from no offset: the first pages by bytes, the second by
    // start_line.
    bool hasOffset;
};

tarn_result imagePage(Reader &r, xfile *file, uint64_t size, const char *type)
{
    // Checked before the allocation, since an image is held whole in memory, unlike a text page.
    if (size > kWholeFileLimit)
        return tarnToolOutputFail(r.output, "image is larger than the 64 MiB read limit");
    Owned<unsigned char> bytes(static_cast<unsigned char *>(tuzMalloc(size ? static_cast<size_t>(size) : 1)));
    if (!bytes.p)
        return r.outOfMemory();
    size_t read = 0;
    if (size && (!tuzReadAtFull(file, 0, bytes.p, static_cast<size_t>(size), &read) || read != size))
        return r.incomplete();
    if (!textAppendFormat(&r.text, "image: %s\nsize: %llu bytes\nmime: %s\nattached for viewing", r.path,
                          static_cast<unsigned long long>(size), type) ||
        !tarnToolOutputSet(r.output, true, r.text.data) ||
        !tarnToolOutputSetImage(r.output, bytes.p, static_cast<size_t>(size), type))
        return r.outOfMemory();
    return TARN_RESULT_OK;
}

/* Finds the start byte of startLine; the file end when it has fewer. */
tarn_result lineSeek(Reader &r, xfile *file, uint64_t size, uint64_t startLine, StopCheck &stop, uint64_t *position,
                     uint64_t *line)
{
    char block[kSeekBlock];
    uint64_t at = 0, current = 1;
    while (current < startLine && at < size) {
        if (stop.now())
            return r.cancelled();
        size_t want = static_cast<size_t>(size - at < kSeekBlock ? size - at : kSeekBlock), got = 0;
        if (!tuzReadAtFull(file, at, block, want, &got) || got != want)
            return r.incomplete();
        size_t i = 0;
        for (; i < got && current < startLine; i++)
            if (block[i] == '\n')
                current++;
        at += i;
    }
    *position = at;
    *line = current;
    return TARN_RESULT_OK;
}

/* Moves an offset inside a character back to its lead byte. */
tarn_result boundaryFix(Reader &r, xfile *file, uint64_t size, StopCheck &stop, uint64_t *position)
{
    uint64_t at = *position;
    // Offset 0 is already a boundary, and at the file end there is no byte to test.
    if (at == 0 || at >= size)
        return TARN_RESULT_OK;
    if (stop.now())
        return r.cancelled();
    // A UTF-8 character has at most three bytes before its last one, so three bytes back plus the
    // one at the offset are enough.
    uint64_t from = at >= 3 ? at - 3 : 0;
    unsigned char bytes[4];
    size_t want = static_cast<size_t>(at - from) + 1, got = 0;
    if (!tuzReadAtFull(file, from, bytes, want, &got) || got != want)
        return r.incomplete();
    if (!isContinuation(bytes[want - 1]))
        return TARN_RESULT_OK;
    // For a two-byte character at 0 and 1 with offset 1, bytes 0 and 1 are read, the second is a
    // continuation, and lead becomes 0. If no lead byte turns up, the offset stays and textPage's
    // decoder judges the bytes.
    uint64_t lead = at;
    for (size_t back = 1; back < want; back++) {
        if (!isContinuation(bytes[want - 1 - back])) {
            lead = at - back;
            break;
        }
    }
    if (lead == at)
        return TARN_RESULT_OK;
    // Tells the caller that the page begins earlier than requested. The line goes before the file
    // header and counts toward the budget.
    if (!textAppendFormat(&r.text, "read_cursor: requested_offset=%llu effective_offset=%llu (UTF-8 boundary)\n",
                          static_cast<unsigned long long>(at), static_cast<unsigned long long>(lead)))
        return r.outOfMemory();
    *position = lead;
    return TARN_RESULT_OK;
}

tarn_result textPage(Reader &r, xfile *file, uint64_t size, const PageRequest &request)
{
    StopCheck stop(r.agent, r.context);
    uint64_t position = 0, line = 1;
    tarn_result result;
    if (!request.hasOffset) {
        result = lineSeek(r, file, size, request.startLine, stop, &position, &line);
    } else {
        // Clamping to the size keeps the later size - position from wrapping; an offset past the
        // end gives an empty page marked eof=true.
        position = request.offset < size ? request.offset : size;
        result = boundaryFix(r, file, size, stop, &position);
    }
    if (result != TARN_RESULT_OK)
        return result;
    if (!textAppendFormat(&r.text, "file: %s (%llu bytes)\n", r.path, static_cast<unsigned long long>(size)))
        return r.outOfMemory();

    size_t requested = static_cast<size_t>(request.maxBytes < kPageLimit ? request.maxBytes : kPageLimit);
    // With a 60-byte header and max_bytes=100 the budget becomes 316. The first line then needs 60
    // + 224 = 284, so it can start.
    size_t budget = r.text.size + kHeaderReserve > requested ? r.text.size + kHeaderReserve : requested;
    if (budget > kPageLimit)
        return tarnToolOutputFail(r.output, "file locator exceeds the read page limit");
    // Four bytes beyond the budget let a character that begins near its end be read whole.
    char buffer[kPageLimit + 4];
    uint64_t left = size - position;
    size_t want = static_cast<size_t>(left < budget + 4 ? left : budget + 4), got = 0;
    if (want && (!tuzReadAtFull(file, position, buffer, want, &got) || got != want))
        return r.incomplete();

    /* The body is built beside the text and joined once: the budget
     * keeps it below kPageLimit. */
    char body[kPageLimit + 32];
    size_t shown = 0, base = r.text.size;
    size_t i = 0;
    uint64_t emittedLines = 0;
    // A page that starts at an offset may begin mid-line, so its first line gets no number;
    // numbering starts after the first newline.
    bool lineStart = !request.hasOffset, afterLf = false;
    while (i < got && emittedLines < request.maxLines) {
        if (stop.perCharacter())
            return r.cancelled();
        if (lineStart) {
            if (base + shown + kLineStartReserve >= budget)
                break;
            shown += lineNumberWrite(body + shown, line);
            lineStart = false;
        }
        unsigned char lead = static_cast<unsigned char>(buffer[i]);
        uint32_t scalar = lead;
        size_t length = 1;
        if (lead >= 0x80) {
            // XUTF_MORE is only a page break while the file goes on past this read. At the end of
            // the file it means a cut-off character and is reported as invalid encoding.
            xutfstatus status = tuzUtf8DecodeOne(buffer + i, got - i, &scalar, &length);
            if (status == XUTF_MORE && position + got < size)
                break; /* the character continues past this read */
            if (status != XUTF_OK)
                return r.fail("invalid_encoding", "file contains invalid UTF-8 in the requested page; choose the "
                                                  "correct text encoding instead of repeating this read");
        } else if (lead == 0) {
            return r.fail("binary_data", "file contains NUL bytes; read expects UTF-8 text or a supported image");
        }
        // With a budget of 4096 and a 60-byte header, a one-byte character is refused once shown
        // reaches 3843.
        if (length + kCharacterReserve + base + shown >= budget)
            break;
        // A CR directly before LF is left out of the page, but i still passes over it, so the
        // continuation offset counts file bytes and not shown bytes.
        if (!(lead == '\r' && i + 1 < got && buffer[i + 1] == '\n')) {
            memcpy(body + shown, buffer + i, length);
            shown += length;
        }
        i += length;
        afterLf = lead == '\n';
        if (afterLf) {
            line++;
            emittedLines++;
            lineStart = true;
        }
    }
    if (!textAppend(&r.text, body, shown))
        return r.outOfMemory();
    bool ok;
    // position + i is the first byte not consumed, so passing it back as offset neither repeats
    // nor skips content.
    if (position + i < size)
        ok = textAppendFormat(&r.text,
                              "\n[truncated: more content remains; continue with offset=%llu, max_bytes=%llu]\n",
                              static_cast<unsigned long long>(position + i), static_cast<unsigned long long>(budget));
    else
        ok = textAppendFormat(&r.text, "\n[complete: end of file at line %llu; eof=true]\n",
                              static_cast<unsigned long long>(afterLf && line > 1 ? line - 1 : line));
    // After a final newline, line already names a line that does not exist. "a\nb\n" ends with
    // line at 3 and reports 2, the same as "a\nb".
    return ok ? r.succeed() : r.outOfMemory();
}

/* Arguments after the path: the request, or false for the usage text. */
bool pageRequestRead(const xvalue *args, PageRequest *request)
{
    bool a, b, c, d;
    request->startLine = tarnArgsUInt(args, "start_line", 1, &a);
    request->maxLines = tarnArgsUInt(args, "max_lines", kDefaultMaxLines, &b);
    request->maxBytes = tarnArgsUInt(args, "max_bytes", kDefaultMaxBytes, &c);
    request->offset = tarnArgsUInt(args, "offset", 0, &d);
    request->hasOffset = tarnArgsMember(args, "offset") != nullptr;
    // Zero becomes 1 here and for max_lines, while larger line counts drop to kMaxLines. max_bytes
    // is left as given because textPage bounds it.
    if (!request->startLine)
        request->startLine = 1;
    if (!request->maxLines)
        request->maxLines = 1;
    if (request->maxLines > kMaxLines)
        request->maxLines = kMaxLines;
    return a && b && c && d;
}

tarn_result directoryPage(Reader &r)
{
    if (!textAppendFormat(&r.text, "dir: %s \xE2\x80\x94 this path is a directory, NOT a file:\n", r.path))
        return r.outOfMemory();
    // The listing is appended after the heading. On failure r.fail builds its own text, so a
    // partial listing is not shown.
    int status = tarnDirListingWrite(r.resolved, false, false, &r.text);
    tuzClearError();
    if (status == kExploreNoMemory)
        return r.outOfMemory();
    if (status == kExploreLimit)
        return r.fail("limit", "directory has more than 100000 entries; list it with ls or glob instead");
    if (status != 0)
        return r.fail("io_error", "cannot list the directory");
    return r.succeed();
}

tarn_result fileRead(Reader &r, const PageRequest &request, bool results)
{
    FileOwner file;
    AnchoredPath anchored;
    if (results) {
        file.f = tarnResultsFileOpen(r.agent, r.path);
    } else if (anchored.open(r.agent, r.resolved)) {
        xfileinfo info;
        // Directories are answered before any open. A failed stat is not final: its error is
        // cleared so that the open below reports its own cause.
        if (tuzRootStat(anchored.anchor, anchored.relative, true, &info) && info.Type == XFILE_TYPE_DIRECTORY) {
            return directoryPage(r);
        }
        tuzClearError();
        file.f = anchoredOpenRead(anchored);
    }
    uint64_t size = 0;
    if (!file.f || !tuzFileSize(file.f, &size)) {
        // Taken out of the library's error slot because r.fail reads its kind and system code; it
        // may be freed only after that call.
        xerror *cause = tuzTakeError();
        const char *reason = cause ? tarnErrorKindReason(tuzErrorKind(cause)) : "unknown";
        tarn_result failed = r.fail(reason, openMessage(cause), cause);
        tuzErrorFree(cause);
        return failed;
    }
    unsigned char head[kSignatureBytes];
    size_t want = static_cast<size_t>(size < kSignatureBytes ? size : kSignatureBytes), got = 0;
    if (want && (!tuzReadAtFull(file.f, 0, head, want, &got) || got != want))
        return r.incomplete();
    const char *type = imageType(head, got);
    // A start line above 1 or any offset, even 0, asks for text paging, so the image signature is
    // then ignored.
    if (type && request.startLine <= 1 && !request.hasOffset)
        return imagePage(r, file.f, size, type);
    return textPage(r, file.f, size, request);
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" tarn_result tarnToolRead(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                                    tarn_tool_output *pOutput, tarn_error *pError)
{
    tarn_agent *agent = toolAgent(pUserData, pContext, pOutput, pError);
    if (!agent)
        return TARN_RESULT_ERROR;
    ArgsOwner args{tarnArgsParse(sArgumentsJson)};
    if (!args.v)
        return tarnToolOutputFail(pOutput, kInvalidArguments);
    Reader r{agent, pContext, pOutput, pError};
    const xvalue *pathValue = tarnArgsMember(args.v, "path");
    xstrview pathView{"", 0};
    // A missing or non-string path stays empty and is refused by tarnReadPathValidate below.
    if (pathValue && tuzValueType(pathValue) == XVALUE_STRING && !tuzValueGetString(pathValue, &pathView))
        pathView = xstrview{"", 0};
    r.path = pathView.Data;
    // Must precede the C string calls, which would stop at the NUL and take "a\0b" for "a".
    if (memchr(pathView.Data, '\0', pathView.Size))
        return r.fail("invalid_argument", "path must not contain an embedded NUL");

    // Repair runs before validation, so a path that would be refused can still be corrected. The
    // original pointer is kept for the recovery lines.
    Owned<char> repaired(*r.path ? tarnReadPathRepair(agent, r.path) : nullptr);
    const char *requested = r.path;
    if (repaired.p)
        r.path = repaired.p;
    if (const char *invalid = tarnReadPathValidate(r.path)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, invalid);
        return r.fail("invalid_argument", invalid);
    }
    if (unknownMount(agent, r.path)) {
        const char *message = "unknown file mount alias; use a mounted @alias/ path with forward slashes";
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, message);
        return r.fail("invalid_argument", message);
    }
    PageRequest request;
    if (!pageRequestRead(args.v, &request))
        return tarnToolOutputFail(pOutput, kArgumentsText);
    // Written into r.text first, so the note leads the page, image or directory text and is part
    // of the header that textPage budgets for.
    if (repaired.p && (!textAppendString(&r.text, "read_recovery: using the verified corrected path\n") ||
                       !quotedLineWrite(&r.text, "requested_path", requested) ||
                       !quotedLineWrite(&r.text, "effective_path", r.path)))
        return r.outOfMemory();

    bool results = resultsPathNamed(r.path);
    // Declared outside the block because r.resolved points into it during fileRead. It stays null
    // for a results path, and failure texts then omit resolved_path.
    Owned<char> resolved;
    if (!results) {
        tarn_error resolveError;
        resolved.p = tarnAgentResolvePath(agent, r.path, &resolveError);
        if (!resolved.p)
            return r.fail(resolveReason(resolveError.eCode),
                          resolveError.sMessage[0] ? resolveError.sMessage : "path resolution failed");
        r.resolved = resolved.p;
    }
    return fileRead(r, request, results);
}
