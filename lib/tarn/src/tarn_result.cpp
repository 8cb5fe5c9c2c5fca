/* Tool results: the v1 output record and its setters, and the v2 result
 * writer, which copies every byte within the call's limit, keeps its first
 * error and is cleared once its callback has returned. Callbacks hold a
 * generation-checked handle from the process's table of armed writers, so
 * a writer kept past its callback is refused instead of reaching the
 * pipeline's stack. */
#include "tarn_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/slot_map.h>
#include <tuz/spin.h>

namespace tarn {

namespace {

// Gathers what one tool callback produces and hands it to the pipeline, through a plain output
// record or through a writer behind a handle. resultWriterBegin fills the writer and enters it in
// a process-wide slot table. Callback functions turn the handle back into the writer with
// WriterUse, which counts them as users under the table's lock. Text collects in the writer, while
// the success flag and image go straight to the output record. resultWriterFinish closes the
// handle, waits for the users to leave, judges the result and moves out the text, artifact path
// and id.
constexpr char kWriterTag[8] = {'2', 'V', 'U', 'S', 'E', 'R', 'N', 'T'};
constexpr const char *kLimitExceeded = "tool result writer byte limit was exceeded";

/* The armed writers of the process. The lock is held for a lookup or a
 * count, never across a writer call. */
xspinlock gWritersLock = TUZ_SPIN_INIT;
// Touched only with gWritersLock held, as is the flag below.
xslotmap gWriters;
// Set by the first resultWriterBegin that can initialise the table. If that fails it stays false,
// handles resolve to nothing, and the next begin tries again.
bool gWritersReady;

// The pointer a callback holds is a slot number in pointer form, not an address. It must not be
// dereferenced; WriterUse is the way back to the writer.
tarn_tool_result_writer *handleOf(xslot slot)
{
    return reinterpret_cast<tarn_tool_result_writer *>(static_cast<uintptr_t>(slot));
}

xslot slotOf(const tarn_tool_result_writer *handle)
{
    return static_cast<xslot>(reinterpret_cast<uintptr_t>(handle));
}

// Returns false so that a setter can record its failure and leave in one statement.
bool writerFail(tarn_tool_result_writer *w, tarn_error_code code, const char *message)
{
    writerFailureRecord(&w->failure, code, message);
    return false;
}

bool utf8Valid(const char *text, size_t size)
{
    if (tuzUtf8Valid(xstrview{text, size}, nullptr))
        return true;
    tuzClearError();
    return false;
}

// Clears bytes, size and type together, so that size and type do not go on describing freed
// memory.
void outputImageClear(tarn_tool_output *o)
{
    tuzFree(o->pImageBytes);
    o->pImageBytes = nullptr;
    o->iImageSize = 0;
    o->sImageMime[0] = '\0';
}

/* Copies image and media type (cut to the record's capacity). */
bool outputImageStore(tarn_tool_output *o, const void *bytes, size_t size, const char *mediaType)
{
    // Copying before the old image is cleared keeps that image when memory runs out, and lets the
    // new bytes point into the old ones.
    void *copy = tuzMemDup(bytes, size);
    if (!copy) {
        tuzClearError();
        return false;
    }
    outputImageClear(o);
    o->pImageBytes = static_cast<uint8_t *>(copy);
    o->iImageSize = size;
    size_t n = strnlen(mediaType, TARN_IMAGE_MIME_CAPACITY - 1);
    memcpy(o->sImageMime, mediaType, n);
    o->sImageMime[n] = '\0';
    return true;
}

}  // namespace

void writerFailureRecord(WriterFailure *failure, tarn_error_code code, const char *message)
{
    // Later failures are mostly consequences of the first, so the first code and message stand.
    if (failure->failed)
        return;
    failure->failed = true;
    failure->code = code;
    size_t n = message ? strnlen(message, sizeof failure->message - 1) : 0;
    // The cap may fall inside a multi-byte character, so the length is passed through utf8CutBack
    // before copying. A null message gives length 0 and an empty text, for which
    // resultWriterFinish supplies a default.
    n = utf8CutBack(message ? message : "", n, n);
    if (n)
        memcpy(failure->message, message, n);
    failure->message[n] = '\0';
}

// Lookup and count happen under one hold of the lock. Were they apart, resultWriterSeal could
// remove the slot and see no users in between, and this call would go on with a writer its owner
// had already cleared. A stale handle leaves writer_ null.
WriterUse::WriterUse(tarn_tool_result_writer *handle) : writer_(nullptr)
{
    if (!handle)
        return;
    tuzSpinLock(&gWritersLock);
    if (gWritersReady) {
        writer_ = static_cast<tarn_tool_result_writer *>(tuzSlotMapGet(&gWriters, slotOf(handle)));
        if (writer_)
            writer_->users++;
    }
    tuzSpinUnlock(&gWritersLock);
    if (!writer_)
        tuzClearError();
}

// The decrement is the last access to the writer. Once the lock is released, the sealing thread
// may go on to clear it.
WriterUse::~WriterUse()
{
    if (!writer_)
        return;
    tuzSpinLock(&gWritersLock);
    writer_->users--;
    tuzSpinUnlock(&gWritersLock);
}

// A writer can resolve and still not be live: a recorded failure is enough to turn the setters
// away.
bool WriterUse::live() const
{
    return writer_ && memcmp(writer_->tag, kWriterTag, sizeof kWriterTag) == 0 && !writer_->failure.failed;
}

// Arms a writer in storage the caller owns. The agent, context, entry, call and output are kept as
// pointers, so they must stay valid until the writer is finished or cleared. A null return means
// no slot was obtained and no callback can reach the writer.
tarn_tool_result_writer *resultWriterBegin(tarn_tool_result_writer *writer, tarn_agent *agent,
                                           const tarn_tool_context *context, const ToolEntry *entry,
                                           const pova_tool_call *call, tarn_tool_output *output, size_t limit)
{
    *writer = tarn_tool_result_writer{};
    memcpy(writer->tag, kWriterTag, sizeof kWriterTag);
    writer->agent = agent;
    writer->context = context;
    writer->entry = entry;
    writer->call = call;
    writer->output = output;
    writer->limit = limit;
    tuzSpinLock(&gWritersLock);
    if (!gWritersReady)
        gWritersReady = tuzSlotMapInit(&gWriters);
    // The slot is inserted after the fields are filled, so a lookup finds a complete writer.
    xslot slot = gWritersReady ? tuzSlotMapInsert(&gWriters, writer) : TUZ_SLOT_INVALID;
    tuzSpinUnlock(&gWritersLock);
    if (slot == TUZ_SLOT_INVALID) {
        tuzClearError();
        return nullptr;
    }
    writer->handle = slot;
    return handleOf(slot);
}

// Removing the slot stops new users, then the loop waits for those already counted. A thread must
// not call this while it holds a WriterUse on the same writer, since its own count would keep the
// loop running forever. The zeroed handle makes a second call return at once, as happens when
// resultWriterClear follows resultWriterFinish.
void resultWriterSeal(tarn_tool_result_writer *writer)
{
    if (!writer || !writer->handle)
        return;
    tuzSpinLock(&gWritersLock);
    tuzSlotMapRemove(&gWriters, writer->handle, nullptr);
    writer->handle = 0;
    uint32_t users = writer->users;
    tuzSpinUnlock(&gWritersLock);
    /* A call that found the writer before the handle went finishes first. */
    while (users) {
        // Yielding happens outside the lock, because a departing user needs the lock to lower the
        // count.
        tuzThreadYield();
        tuzSpinLock(&gWritersLock);
        users = writer->users;
        tuzSpinUnlock(&gWritersLock);
    }
}

void resultWriterClear(tarn_tool_result_writer *writer)
{
    if (!writer)
        return;
    // Sealing comes first so that no callback is still appending while the text is freed.
    resultWriterSeal(writer);
    textUnit(&writer->text);
    tuzFree(writer->artifactPath);
    *writer = tarn_tool_result_writer{};
}

// Ends the writer and reports whether it holds a usable result. The checks run from the recorded
// failure to the missing success flag, missing text and bad UTF-8, and the first that applies sets
// the error. On failure the output keeps its old sContent, though a success flag or image set by
// the callback is already in it.
bool resultWriterFinish(tarn_tool_result_writer *writer, tarn_error *error, char **artifactPath, uint64_t *artifactId)
{
    bool ok = false;
    // This early return leaves artifactPath and artifactId unwritten, so a caller has to
    // initialise them itself.
    if (!writer || memcmp(writer->tag, kWriterTag, sizeof kWriterTag) != 0) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "tool result writer is unavailable");
        return false;
    }
    // Until the users are gone, a late call could still change the failure or the text judged
    // below.
    resultWriterSeal(writer);
    if (writer->failure.failed)
        tarnErrorSet(error, writer->failure.code ? writer->failure.code : TARN_ERROR_TOOL,
                     writer->failure.message[0] ? writer->failure.message : "tool result writer failed");
    else if (!writer->successSet)
        tarnErrorSet(error, TARN_ERROR_TOOL, "tool result writer did not set success");
    else if (!writer->text.data)
        tarnErrorSet(error, TARN_ERROR_TOOL, "tool result writer produced no text");
    else if (!utf8Valid(writer->text.data, writer->text.size))
        tarnErrorSet(error, TARN_ERROR_TOOL, "tool result is not valid UTF-8 text");
    else
        ok = true;
    // Ownership of the text buffer passes to the output record, which replaces its earlier
    // content.
    if (ok) {
        tuzFree(writer->output->sContent);
        writer->output->sContent = textTake(&writer->text);
    }
    /* A saved artifact is named in the call's events whatever the outcome. */
    if (artifactPath) {
        *artifactPath = writer->artifactPath;
        // The path now belongs to the caller; without this reset resultWriterClear would free it.
        // If the caller wants no path, the clear below does free it.
        writer->artifactPath = nullptr;
    }
    if (artifactId)
        *artifactId = writer->artifactId;
    resultWriterClear(writer);
    return ok;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Overwrites without freeing, so it is meant for fresh storage. A record that already holds
// content goes through tarnToolOutputUnit.
void tarnToolOutputInit(tarn_tool_output *pOutput)
{
    if (pOutput)
        *pOutput = tarn_tool_output{};
}

void tarnToolOutputUnit(tarn_tool_output *pOutput)
{
    if (!pOutput)
        return;
    tuzFree(pOutput->sContent);
    tuzFree(pOutput->pImageBytes);
    *pOutput = tarn_tool_output{};
}

bool tarnToolOutputSet(tarn_tool_output *pOutput, bool bSuccess, const char *sContent)
{
    if (!pOutput)
        return false;
    // A null text is stored as an empty string. The copy is made before the old content goes, so
    // failure changes nothing and sContent may be the record's own text.
    char *copy = copyString(sContent ? sContent : "");
    if (!copy) {
        tuzClearError();
        return false;
    }
    tuzFree(pOutput->sContent);
    pOutput->sContent = copy;
    pOutput->bSuccess = bSuccess;
    return true;
}

// An over-long media type is cut to fit by outputImageStore, not refused.
bool tarnToolOutputSetImage(tarn_tool_output *pOutput, const void *pBytes, size_t iSize, const char *sMediaType)
{
    if (!pOutput || !pBytes || !iSize || !sMediaType || !*sMediaType)
        return false;
    return outputImageStore(pOutput, pBytes, iSize, sMediaType);
}

// TARN_RESULT_OK here means that the failure text was stored for the tool's result.
// TARN_RESULT_ERROR means even that was impossible, for a null record or lack of memory.
tarn_result tarnToolOutputFail(tarn_tool_output *pOutput, const char *sText)
{
    return tarnToolOutputSet(pOutput, false, sText) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
}

bool tarnToolResultWriterSetSuccess(tarn_tool_result_writer *pHandle, bool bSuccess)
{
    WriterUse use(pHandle);
    tarn_tool_result_writer *pWriter = use.get();
    if (!use.live())
        return false;
    // A second call fails the whole writer, even when it repeats the same value.
    if (pWriter->successSet)
        return writerFail(pWriter, TARN_ERROR_INVALID_ARGUMENT, "tool result success was set more than once");
    pWriter->successSet = true;
    pWriter->output->bSuccess = bSuccess;
    return true;
}

bool tarnToolResultWriterWrite(tarn_tool_result_writer *pHandle, const char *sText, size_t iLength)
{
    WriterUse use(pHandle);
    tarn_tool_result_writer *pWriter = use.get();
    if (!use.live())
        return false;
    // The finished text is handed over as a C string in sContent, so an embedded NUL would
    // silently cut it short.
    if ((!sText && iLength) || (iLength && memchr(sText, '\0', iLength)))
        return writerFail(pWriter, TARN_ERROR_INVALID_ARGUMENT, "tool result text must not contain embedded NUL bytes");
    // An empty write succeeds without creating a buffer. A callback that writes nothing else still
    // ends with the "produced no text" error.
    if (!iLength)
        return true;
    // Text and image share one limit. With a limit of 100 and 60 bytes used, a write of 50 is
    // refused because 50 exceeds the 40 left. Subtracting avoids the overflow that used + iLength
    // could meet.
    size_t used = pWriter->text.size + pWriter->imageSize;
    if (used > pWriter->limit || iLength > pWriter->limit - used)
        return writerFail(pWriter, TARN_ERROR_LIMIT, kLimitExceeded);
    if (!textAppend(&pWriter->text, sText, iLength))
        return writerFail(pWriter, TARN_ERROR_OUT_OF_MEMORY, "failed to copy tool result text");
    return true;
}

bool tarnToolResultWriterWriteText(tarn_tool_result_writer *pWriter, const char *sText)
{
    return sText && tarnToolResultWriterWrite(pWriter, sText, strlen(sText));
}

bool tarnToolResultWriterSetImage(tarn_tool_result_writer *pHandle, const void *pBytes, size_t iSize,
                                  const char *sMediaType)
{
    WriterUse use(pHandle);
    tarn_tool_result_writer *pWriter = use.get();
    if (!use.live())
        return false;
    if (!iSize || !pBytes || !sMediaType || !*sMediaType || strnlen(sMediaType, TARN_IMAGE_MIME_CAPACITY) >= 32)
        return writerFail(pWriter, TARN_ERROR_INVALID_ARGUMENT, "invalid tool result image");
    // Only the text counts against the new image, since an earlier image is replaced. With a limit
    // of 100 and 30 bytes of text, an image of 70 fits, while 80 leaves 20 and is refused.
    if (iSize > pWriter->limit || pWriter->limit - iSize < pWriter->text.size)
        return writerFail(pWriter, TARN_ERROR_LIMIT, kLimitExceeded);
    if (!outputImageStore(pWriter->output, pBytes, iSize, sMediaType))
        return writerFail(pWriter, TARN_ERROR_OUT_OF_MEMORY, "failed to copy tool result image");
    pWriter->imageSize = iSize;
    return true;
}

// Publishes a text artifact and remembers it for the call's result. Errors go to pError and are
// not recorded in the writer, so the callback can still finish normally after a refusal. A writer
// takes one artifact; a second request is rejected once artifactId is set.
bool tarnToolResultWriterSaveArtifact(tarn_tool_result_writer *pHandle, const tarn_tool_context *pContext,
                                      const char *sText, size_t iSize, const char *sMediaType,
                                      tarn_artifact_info *pInfo, tarn_error *pError)
{
    tarnErrorInit(pError);
    WriterUse use(pHandle);
    tarn_tool_result_writer *pWriter = use.get();
    if (pHandle && !pWriter) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, kWriterGone);
        return false;
    }
    if (!use.live() || !pContext || pContext->pAgent != pWriter->agent || pWriter->artifactId ||
        !recordAccepted(pInfo, 160) || !sText || memchr(sText, '\0', iSize) || !utf8Valid(sText, iSize)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid callback artifact publication");
        return false;
    }
    tarn_agent *agent = pWriter->agent;
    if (!agent->policy.allowArtifactWrites) {
        tarnErrorSet(pError, TARN_ERROR_POLICY, "result file storage is disabled for this session");
        return false;
    }
    if (iSize > agent->policy.maxCapturedCommandBytes) {
        tarnErrorSet(pError, TARN_ERROR_LIMIT, "result file exceeds its capture budget");
        return false;
    }
    // The artifact is labelled with the tool's name, or "tool" when the context has none.
    const char *source = pContext->sToolName && *pContext->sToolName ? pContext->sToolName : "tool";
    uint64_t id = 0;
    char *path = nullptr;
    if (!tarnArtifactPublish(agent, source, sText, iSize, sMediaType, &id, &path, pError))
        return false;
    // The writer owns the path until resultWriterFinish passes it on or resultWriterClear frees
    // it.
    pWriter->artifactId = id;
    pWriter->artifactPath = path;
    artifactInfoCopy(agent->runtime, id, pInfo);
    return true;
}

}  // extern "C"
