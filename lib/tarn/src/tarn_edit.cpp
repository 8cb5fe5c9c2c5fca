/* The edit tool: up to 64 exact replacements located in the unedited text,
 * applied in one pass and published with one atomic replace. A batch that
 * cannot apply whole changes nothing. */
#include "files_internal.h"

#include <stdlib.h>

namespace tarn {

namespace {

// Replaces a batch of texts in one file and reports the outcome as tool output. Arguments are
// checked and the target opened before the file is read; the text is then normalised, unless line
// endings are to be preserved, and searched. Locating turns the edits into byte ranges of that one
// text, and after sorting and an overlap test a single forward copy builds the result. New content
// goes to the target only in the publishing step, after all edits have been located. Refusals go
// through the tool output, while running out of memory also fills the error record.
constexpr size_t kMaxEdits = 64;
constexpr const char *kEditFailed = "failed to apply batch edit";

struct Edit {
    xstrview oldText;
    xstrview newText;
    bool replaceAll;
};

// One range to replace in the working text. The index of its edit is kept because sorting by
// offset loses the batch order, and newSize lets editsApply sum the final size before it copies
// anything.
struct Occurrence {
    size_t offset;
    size_t oldSize;
    size_t edit;
    size_t newSize;
};

struct Occurrences {
    Occurrence *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    ~Occurrences() { tuzFree(items); }
    bool add(const Occurrence &o)
    {
        // Capacity goes 16, 32, 64 and so on. The new pointer is tested before it replaces items,
        // so after a failed realloc the old array is still owned here and freed by the destructor.
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            auto *next = static_cast<Occurrence *>(tuzRealloc(items, grown * sizeof(Occurrence)));
            if (!next)
                return false;
            items = next;
            capacity = grown;
        }
        items[count++] = o;
        return true;
    }
};

int occurrenceOrder(const void *a, const void *b)
{
    size_t x = static_cast<const Occurrence *>(a)->offset, y = static_cast<const Occurrence *>(b)->offset;
    // Comparing instead of subtracting keeps the result right for offsets whose difference does
    // not fit an int.
    return x < y ? -1 : x > y;
}

bool stringView(const xvalue *object, const char *name, xstrview *out)
{
    const xvalue *member = tarnArgsMember(object, name);
    return member && tuzValueType(member) == XVALUE_STRING && tuzValueGetString(member, out);
}

/* The edits of the call, or the text that refuses them. */
const char *editsRead(const xvalue *args, Edit (&edits)[kMaxEdits], size_t *count)
{
    const xvalue *array = tarnArgsMember(args, "edits");
    // A missing member or one that is not an array counts as 0 and gets the same refusal as an
    // empty array.
    size_t n = array && tuzValueType(array) == XVALUE_ARRAY ? tuzValueCount(array) : 0;
    if (n < 1 || n > kMaxEdits)
        return "edits must be an array of 1-64 objects";
    for (size_t i = 0; i < n; i++) {
        const xvalue *item = tuzValueArrayGet(array, i);
        Edit &e = edits[i];
        // An empty old_text must be refused, since the searches advance by its length and would
        // not move on. An empty new_text passes and deletes the match.
        if (!item || tuzValueType(item) != XVALUE_OBJECT || !stringView(item, "old_text", &e.oldText) ||
            !e.oldText.Size || !stringView(item, "new_text", &e.newText))
            return "each edit needs non-empty old_text and new_text";
        bool valid;
        e.replaceAll = tarnArgsBool(item, "replace_all", false, &valid);
        if (!valid)
            return "replace_all must be boolean";
    }
    *count = n;
    return nullptr;
}

/* Non-overlapping occurrences from the left, and the first of them. */
size_t occurrencesCount(const char *text, size_t size, xstrview needle, size_t *first)
{
    // The scan resumes behind each hit, so "aa" in "aaaa" counts 2, at offsets 0 and 2, not 3. The
    // needle must not be empty, and *first is written only when there is a hit.
    size_t count = 0;
    const char *end = text + size;
    for (const char *at = text; static_cast<size_t>(end - at) >= needle.Size;) {
        const char *hit =
            static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), needle.Data, needle.Size));
        if (!hit)
            break;
        if (!count)
            *first = static_cast<size_t>(hit - text);
        count++;
        at = hit + needle.Size;
    }
    return count;
}

/* One call: its output, error and the texts it owns. */
struct Editor {
    tarn_tool_output *output;
    tarn_error *error;
    // The texts follow the file through the call: original holds the bytes read, working the text
    // that is searched, edited the result, and stored its form with final line endings where the
    // policy asks for one. The destructor releases them on the early returns too.
    tarn_text original{};
    tarn_text working{};
    tarn_text edited{};
    tarn_text stored{};
    tarn_text report{};
    ~Editor()
    {
        textUnit(&original);
        textUnit(&working);
        textUnit(&edited);
        textUnit(&stored);
        textUnit(&report);
    }
    tarn_result outOfMemory()
    {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kEditFailed);
        return TARN_RESULT_ERROR;
    }
};

/* A failed edit's line and candidates; the short text when the report
 * cannot be built. */
tarn_result matchFailure(Editor &e, size_t index, const Edit &edit, size_t count)
{
    bool built = count == 0
                     ? textAppendFormat(&e.report, "edit %zu failed: old_text was not found (0 matches).\n", index)
                     : textAppendFormat(&e.report, "edit %zu failed: old_text occurs %zu times; add context or set "
                                                   "replace_all.\n",
                                        index, count);
    built = built && tarnEditCandidatesWrite(&e.report, e.working.data, e.working.size, edit.oldText.Data,
                                             edit.oldText.Size,
                                             count ? CandidateMode::kExact : CandidateMode::kSimilar);
    // A failed append can leave half a report behind, so the fixed text is used instead of
    // whatever was built.
    const char *text = built ? e.report.data : count ? "old_text is ambiguous" : "old_text was not found";
    return tarnToolOutputFail(e.output, text);
}

/* Locates every edit in the working text; OK with the occurrences sorted,
 * or the failed output already set. */
tarn_result editsLocate(Editor &e, const Edit *edits, size_t count, Occurrences *found, bool *failed)
{
    *failed = true;
    // All edits search the same unchanged text, so text inserted by one edit is not matched by
    // another and the order of the batch does not change the result.
    for (size_t i = 0; i < count; i++) {
        const Edit &edit = edits[i];
        size_t first = 0;
        size_t hits = occurrencesCount(e.working.data, e.working.size, edit.oldText, &first);
        // Two hits without replace_all refuse the whole batch, while a single hit passes with or
        // without it.
        if (hits == 0 || (hits > 1 && !edit.replaceAll))
            return matchFailure(e, i, edit, hits);
        if (!edit.replaceAll) {
            if (!found->add({first, edit.oldText.Size, i, edit.newText.Size}))
                return e.outOfMemory();
            continue;
        }
        const char *data = e.working.data;
        size_t size = e.working.size, width = edit.oldText.Size;
        // Repeats the left to right walk of occurrencesCount, so both see the same ranges. A match
        // ends inside the text, which keeps next at or below size and the subtraction from
        // wrapping.
        for (size_t at = first;;) {
            if (!found->add({at, width, i, edit.newText.Size}))
                return e.outOfMemory();
            size_t next = at + width;
            const void *hit =
                size - next >= width ? memmem(data + next, size - next, edit.oldText.Data, width) : nullptr;
            if (!hit)
                break;
            at = static_cast<size_t>(static_cast<const char *>(hit) - data);
        }
    }
    // Both the overlap test and the forward copy in editsApply depend on ascending offsets.
    qsort(found->items, found->count, sizeof(Occurrence), occurrenceOrder);
    // Checking neighbours is enough once the ranges are sorted. After a range of 5 bytes at 10,
    // one at 15 only touches it and passes, while one at 14 is refused. Two edits that match the
    // same place are refused as well.
    for (size_t i = 1; i < found->count; i++)
        if (found->items[i].offset < found->items[i - 1].offset + found->items[i - 1].oldSize)
            return tarnToolOutputFail(e.output, "edits overlap; merge them into one edit");
    *failed = false;
    return TARN_RESULT_OK;
}

// Copies the gap before a range, then its new text, and at the end the rest behind the last range.
// The ranges must be sorted and free of overlaps, or the gap length would wrap.
bool editsApply(Editor &e, const Edit *edits, const Occurrences &found)
{
    // A shrinking edit adds a wrapped unsigned difference, yet the sum comes out right: 100 bytes
    // with 5 replaced by 3 give 98.
    size_t copied = 0, size = e.working.size;
    for (size_t i = 0; i < found.count; i++)
        size += found.items[i].newSize - found.items[i].oldSize;
    if (!textReserve(&e.edited, size) || !textAppend(&e.edited, "", 0))
        return false;
    for (size_t i = 0; i < found.count; i++) {
        const Occurrence &o = found.items[i];
        if (!textAppend(&e.edited, e.working.data + copied, o.offset - copied) ||
            !textAppend(&e.edited, edits[o.edit].newText.Data, o.newSize))
            return false;
        copied = o.offset + o.oldSize;
    }
    return textAppend(&e.edited, e.working.data + copied, e.working.size - copied);
}

/* Reads the target into e.original; OK with *failed false when it did. */
tarn_result fileLoad(Editor &e, AnchoredPath &target, bool *failed)
{
    *failed = true;
    xfileinfo info;
    if (!anchoredExists(target, &info))
        return tarnToolOutputFail(e.output, "file does not exist");
    // Refuses an oversized regular file before reading it. The test for a read result of 0 below
    // covers the limit being met during the read.
    if (info.Type == XFILE_TYPE_FILE && info.Size > kWholeFileLimit)
        return tarnToolOutputFail(e.output, "file is larger than the 64 MiB edit limit; nothing was changed");
    xfile *file = anchoredOpenRead(target);
    int read = file ? wholeFileRead(file, &e.original) : -1;
    if (file)
        tuzClose(file);
    // The error kind has to be looked at before tuzClearError wipes it.
    bool memory = read < 0 && tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_MEMORY;
    tuzClearError();
    if (memory)
        return e.outOfMemory();
    if (read == 0)
        return tarnToolOutputFail(e.output, "file is larger than the 64 MiB edit limit; nothing was changed");
    if (read < 0) {
        // An empty regular file goes on as empty text even if the read failed. No old_text can
        // match there, so the answer is the not-found report and not a read error.
        if (info.Type == XFILE_TYPE_FILE && info.Size == 0)
            *failed = false;
        return *failed ? tarnToolOutputFail(e.output, "failed to read file") : TARN_RESULT_OK;
    }
    if (memchr(e.original.data, '\0', e.original.size))
        return tarnToolOutputFail(e.output, "binary file; edit supports UTF-8 text only");
    *failed = false;
    return TARN_RESULT_OK;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" tarn_result tarnToolEdit(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                                    tarn_tool_output *pOutput, tarn_error *pError)
{
    tarn_agent *agent = toolAgent(pUserData, pContext, pOutput, pError);
    if (!agent)
        return TARN_RESULT_ERROR;
    ArgsOwner owner{tarnArgsParse(sArgumentsJson)};
    xvalue *args = owner.v;
    if (!args)
        return tarnToolOutputFail(pOutput, kInvalidArguments);

    const char *path = tarnArgsString(args, "path");
    if (!path || !*path)
        return tarnToolOutputFail(pOutput, "path is required");
    Edit edits[kMaxEdits];
    size_t count = 0;
    if (const char *refused = editsRead(args, edits, &count))
        return tarnToolOutputFail(pOutput, refused);
    AnchoredPath target;
    // Takes the error details of opening the target, while the refusal itself goes to the tool
    // output as text.
    tarn_error scratch;
    if (const char *refused = writeTargetOpen(agent, path, &target, &scratch))
        return tarnToolOutputFail(pOutput, refused);

    Editor e{pOutput, pError};
    bool failed;
    // The result alone does not say whether to go on, as a refusal returns whatever
    // tarnToolOutputFail returns. The failed flag decides.
    tarn_result result = fileLoad(e, target, &failed);
    if (failed)
        return result;
    tarn_eol_policy policy = agent->policy.eolPolicy;
    bool preserve = policy == TARN_EOL_PRESERVE;
    // Under the automatic policy CRLF is chosen only for a non-empty file in which it dominates,
    // judged on the bytes before normalising.
    bool crlf = policy == TARN_EOL_FORCE_CRLF ||
                (policy == TARN_EOL_AUTO && e.original.size && crlfDominant(e.original.data, e.original.size));
    if (preserve ? !textAppend(&e.working, e.original.data, e.original.size)
                 : !lfNormalize(&e.working, e.original.data, e.original.size))
        return e.outOfMemory();

    Occurrences found;
    result = editsLocate(e, edits, count, &found, &failed);
    if (failed)
        return result;
    if (!editsApply(e, edits, found))
        return e.outOfMemory();
    tarn_text *publish = &e.edited;
    if (!preserve) {
        // The whole edited text is converted, so inserted new_text gets the same line endings as
        // the rest.
        if (!eolStore(&e.stored, e.edited.data, e.edited.size, crlf))
            return e.outOfMemory();
        publish = &e.stored;
    }
    bool conflict = false;
    bool written = anchoredPublish(target, publish->data, publish->size, false, &conflict);
    tuzClearError();
    if (!written)
        return tarnToolOutputFail(pOutput, "failed to write edited file");
    // Edits and replacements are counted apart, since one replace_all edit can make several:
    // "applied 1 edit (3 replacements) to a.txt (120 -> 126 bytes)". Both sizes are those of file
    // content, before normalising and after restoring line endings.
    if (!textAppendFormat(&e.report, "applied %zu edit%s (%zu replacement%s) to %s (%zu -> %zu bytes)", count,
                          count == 1 ? "" : "s", found.count, found.count == 1 ? "" : "s", path, e.original.size,
                          publish->size) ||
        !tarnToolOutputSet(pOutput, true, e.report.data))
        return e.outOfMemory();
    return TARN_RESULT_OK;
}
