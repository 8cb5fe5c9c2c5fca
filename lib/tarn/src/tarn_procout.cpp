/* One process capture: inline heads for previews, log files once a stream
 * outgrows its head, the byte bound, the finished marker, snapshots,
 * bounded reads and the pump that drains a process stream into it. A
 * storage failure never fails a write: it cuts the stream short and
 * records the first error name for the snapshot. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/random.h>

#include <stdio.h>

// Stores what a process writes to its two streams, within one byte bound shared by both. A write
// goes through streamWrite, which fills the in-memory head until the stream outgrows it, then has
// streamOpen make a log file and copies the head in front of the new bytes. Snapshot and Read take
// their bytes from whichever of the two holds them. Calls on a capture work under its own lock,
// and where the store mutex is needed as well it is taken second. Finish closes the files and
// marks the capture directory as finished; Destroy finishes first and then frees the capture.
static_assert(sizeof(tarn_process_output_options) == 56, "tarn_process_output_options layout");

namespace tarn {

namespace {

constexpr size_t kMinInline = 256;
constexpr size_t kMaxInline = 1048576;
constexpr uint64_t kPreviewLimit = 1024;
constexpr size_t kPreviewPiece = 512;
constexpr size_t kPumpPiece = 16384;
constexpr const char *kOmitted = "\n...[preview omitted; read file for full output]...\n";
constexpr const char *kLogNames[2] = {"stdout.log", "stderr.log"};

using Capture = ::tarn_process_output;

/* The stream a write of the given kind lands in. */
ProcessStream &target(Capture *c, bool stderrStream)
{
    // Merged stderr goes to stream 0, so the two outputs interleave in one store in the order the
    // writes arrive.
    return c->streams[stderrStream && !c->mergeStderr ? 1 : 0];
}

bool streamIndex(xprocessstream stream, int *index)
{
    if (stream != XPROCESS_STDOUT && stream != XPROCESS_STDERR)
        return false;
    *index = stream == XPROCESS_STDERR ? 1 : 0;
    return true;
}

// Stays true after the log is closed: the path, not the handle, decides whether bytes are read
// from the file or from the head.
bool hasFile(const ProcessStream &s) { return s.nativePath != nullptr; }

// Exclusive creation makes an existing file fail the open instead of being overwritten. Read
// access lets readHandle use the same handle while the log is still being written.
constexpr uint32_t kCreate = XFILE_READ | XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE;

/* Removes a half-made capture directory; the quota lock is held. */
void directoryAbandon(xroot *store, Capture *c)
{
    for (const char *name : {".receipt.json", ".active.lock"})
        tuzRootRemove(c->directory, name);
    if (c->activeLock)
        tuzClose(c->activeLock);
    c->activeLock = nullptr;
    tuzRootClose(c->directory);
    c->directory = nullptr;
    tuzRootRemove(store, c->id);
}

/* Creates the capture directory: under the store mutex and the quota
 * lock, after a collection that leaves room for this capture's bound. */
bool directoryCreate(Capture *c)
{
    // A capture made without a directory has nowhere to put its logs; a stream without an explicit
    // path that outgrows its head is then cut short.
    if (!c->root)
        return false;
    LockGuard guard(processStoreMutex());
    if (!guard.held)
        return false;
    xfile *quota = nullptr;
    xroot *store = processStoreOpen(c->root, true, &quota);
    if (!store)
        return false;
    // Reserves the full bound of this capture in advance, whatever it ends up writing.
    // optionsValid keeps maxBytes at or below kProcessStoreBytes, so the subtraction cannot wrap.
    uint64_t budget = kProcessStoreBytes - c->maxBytes, total = 0;
    bool ok = processStoreCollect(store, budget, kProcessStoreAgeSeconds, &total) && total <= budget;
    // Recorded before streamWrite adds its general "output_open_failed"; since the first name is
    // kept, the snapshot shows this more exact cause.
    if (!ok)
        processOutputRecord(c, "store_limit");
    uint8_t random[16];
    ok = ok && tuzSecureRandom(random, sizeof random);
    if (ok) {
        hexLower(random, sizeof random, c->id);
        ok = tuzRootDirCreate(store, c->id, kPrivateDirectoryMode);
        if (ok && !(c->directory = tuzRootOpenIn(store, c->id))) {
            // Without a receipt the collector would never reclaim it.
            tuzRootRemove(store, c->id);
            ok = false;
        }
    }
    if (ok) {
        // The active lock is taken and the receipt written while the quota lock is still held. The
        // capture joins the registry when both succeeded; otherwise the directory is taken away
        // again.
        c->activeLock = processFileOpen(c->directory, ".active.lock", kCreate);
        ok = c->activeLock && tuzFileLock(c->activeLock, XFILE_LOCK_EXCLUSIVE, false);
        if (ok && !processReceiptWrite(c->directory, ".receipt.json", c->maxBytes, 0)) {
            processOutputRecord(c, "receipt_write_failed");
            ok = false;
        }
        if (!ok)
            directoryAbandon(store, c);
        else
            processRegistryAdd(c);
    }
    tuzClose(quota);
    tuzRootClose(store);
    return ok;
}

bool streamOpen(Capture *c, int index)
{
    ProcessStream &s = c->streams[index];
    if (s.file)
        return true;
    if (s.isExplicit) {
        s.file = processFileOpen(nullptr, s.nativePath, kCreate);
        return s.file != nullptr;
    }
    if (!c->directory && !directoryCreate(c))
        return false;
    tarn_text relative{}, results{}, native{};
    // For stream 0 the texts are "process/<id>/stdout.log", the same below "@results/", and the
    // native path below the root. They are built before the file is created, so a memory failure
    // here leaves no stray log.
    bool ok = textAppendFormat(&relative, "process/%s/%s", c->id, kLogNames[index]) &&
              textAppendFormat(&results, "@results/%s", relative.data) &&
              textAppendFormat(&native, "%s/%s", tuzRootPath(c->root), relative.data);
    if (ok)
        ok = (s.file = processFileOpen(c->directory, kLogNames[index], kCreate)) != nullptr;
    // The paths are stored once the file exists; hasFile tests nativePath, so a failed open leaves
    // the stream readable from its head.
    if (ok) {
        s.nativePath = textTake(&native);
        s.resultsPath = textTake(&results);
    }
    textUnit(&relative);
    textUnit(&results);
    textUnit(&native);
    return ok;
}

/* A stream's file for reading: the open log, or the closed one reopened. */
xfile *readHandle(Capture *c, int index, bool *temporary)
{
    ProcessStream &s = c->streams[index];
    *temporary = false;
    if (s.file)
        return s.file;
    // After Finish the handle is gone, so the log is reopened for reading, and temporary tells the
    // caller to close it.
    xfile *file = s.isExplicit   ? processFileOpen(nullptr, s.nativePath, XFILE_READ)
                  : c->directory ? processFileOpen(c->directory, kLogNames[index], XFILE_READ)
                                 : nullptr;
    *temporary = file != nullptr;
    return file;
}

/* Bytes [offset, offset + size) of what the stream stored. */
bool storedRead(Capture *c, int index, uint64_t offset, void *buffer, size_t size)
{
    ProcessStream &s = c->streams[index];
    if (!size)
        return true;
    if (!hasFile(s)) {
        if (offset + size > s.head.size)
            return false;
        memcpy(buffer, s.head.data + offset, size);
        return true;
    }
    bool temporary = false;
    xfile *file = readHandle(c, index, &temporary);
    size_t read = 0;
    bool ok = file && tuzReadAtFull(file, offset, buffer, size, &read) && read == size;
    if (temporary)
        tuzClose(file);
    return ok;
}

/* Appends what still fits into the inline head. */
bool headAppend(Capture *c, ProcessStream &s, const uint8_t *bytes, size_t size)
{
    // The head is capped at a third of inlineBytes here and in streamWrite, so the subtraction
    // cannot wrap. With 12288 the cap is 4096: a head of 4000 takes 96 bytes of a 500-byte piece.
    size_t room = c->inlineBytes / 3 - s.head.size;
    return textAppend(&s.head, bytes, size < room ? size : room);
}

void streamWrite(Capture *c, int index, const uint8_t *bytes, size_t size)
{
    ProcessStream &s = c->streams[index];
    // received counts what the process produced even after the stream was cut, and sticks at the
    // maximum instead of wrapping.
    if (s.received + size < s.received)
        s.received = UINT64_MAX;
    else
        s.received += size;
    // Once something was dropped nothing more is stored, so the saved bytes are an unbroken start
    // of the stream.
    if (s.limited)
        return;
    // total counts both streams, so a noisy one uses up the room of the other. With a bound of
    // 1000 and 900 stored, a piece of 300 is cut to 100 and the stream is limited; a piece of
    // exactly 100 fits without that mark.
    uint64_t room = c->maxBytes - c->total;
    if (size > room) {
        s.limited = true;
        processOutputRecord(c, "output_limit");
        size = static_cast<size_t>(room);
    }
    if (!size)
        return;
    if (!s.file && s.head.size + size <= c->inlineBytes / 3) {
        if (!textAppend(&s.head, bytes, size)) {
            s.limited = true;
            processOutputRecord(c, "output_memory_failed");
            return;
        }
        s.stored += size;
        c->total += size;
        return;
    }
    if (!s.file) {
        if (!streamOpen(c, index)) {
            s.limited = true;
            processOutputRecord(c, "output_open_failed");
            return;
        }
    }
    // First write since the file was opened: the bytes held so far go to offset 0, so the log
    // starts at the beginning of the output and the new piece follows at written.
    if (s.written < s.head.size && s.written == 0) {
        size_t done = 0;
        if (!tuzWriteAtFull(s.file, 0, s.head.data, s.head.size, &done) || done != s.head.size) {
            s.written = done;
            s.limited = true;
            processOutputRecord(c, "output_write_failed");
            return;
        }
        s.written = done;
    }
    size_t done = 0;
    if (!tuzWriteAtFull(s.file, s.written, bytes, size, &done) || done != size) {
        s.limited = true;
        processOutputRecord(c, "output_write_failed");
    }
    // Bytes that reached the file before an error still count. The head keeps filling up to its
    // cap alongside the file, so a preview can show the start without reading the log.
    if (!headAppend(c, s, bytes, done)) {
        s.limited = true;
        processOutputRecord(c, "output_memory_failed");
    }
    s.written += done;
    s.stored += done;
    c->total += done;
}

void streamClose(Capture *c, ProcessStream &s)
{
    if (s.file && !tuzClose(s.file)) {
        s.limited = true;
        processOutputRecord(c, "output_close_failed");
    }
    s.file = nullptr;
}

/* A preview piece as text: UTF-8 kept, anything else escaped. */
bool previewPiece(tarn_text *text, Capture *c, int index, uint64_t offset, size_t size)
{
    Owned<uint8_t> bytes(static_cast<uint8_t *>(tuzMalloc(size ? size : 1)));
    return bytes.p && storedRead(c, index, offset, bytes.p, size) && textAppendProcessOutput(text, bytes.p, size);
}

/* The start of the last n bytes moved forward past continuation bytes. */
uint64_t tailStart(Capture *c, int index, uint64_t end, uint64_t n)
{
    uint64_t start = end - n;
    uint8_t lead[4];
    size_t look = n < 4 ? static_cast<size_t>(n) : 4;
    if (!storedRead(c, index, start, lead, look))
        return start;
    size_t skip = 0;
    // Skips at most three bytes, the most a UTF-8 character can have after its first. With end
    // 1000 and n 512 the start is 488; if bytes 488 and 489 continue a character, the piece starts
    // at 490. n must be at least 1, or look - 1 would wrap.
    while (skip < look - 1 && (lead[skip] & 0xC0) == 0x80)
        skip++;
    return start + skip;
}

char *streamPreview(Capture *c, int index)
{
    ProcessStream &s = c->streams[index];
    bool file = hasFile(s);
    uint64_t stored = file ? s.written : s.stored;
    size_t head = s.head.size;
    // A flush of the head that stopped partway leaves fewer bytes in the file than in memory; the
    // preview shows no more than was saved.
    if (head > stored)
        head = static_cast<size_t>(stored);
    if (file && stored > kPreviewLimit && head > kPreviewPiece)
        head = utf8CutBack(s.head.data, head, kPreviewPiece);
    tarn_text text{};
    bool ok = textAppendProcessOutput(&text, s.head.data, head);
    if (ok && file && head < stored) {
        // For plain ASCII with 10000 bytes saved and a 4096-byte head, the head is cut to 512 and
        // the tail starts at 9488, so 8976 bytes give way to the marker line.
        uint64_t n = stored - head < kPreviewPiece ? stored - head : kPreviewPiece;
        uint64_t start = tailStart(c, index, stored, n);
        ok = textAppendString(&text, kOmitted) &&
             previewPiece(&text, c, index, start, static_cast<size_t>(stored - start));
    }
    if (!ok) {
        textUnit(&text);
        return nullptr;
    }
    return textTake(&text);
}

xvalue *streamObject(Capture *c, int index, bool includeText)
{
    ProcessStream &s = c->streams[index];
    bool file = hasFile(s);
    xvalue *o = tuzValueObject();
    const char *path = s.resultsPath ? s.resultsPath : s.isExplicit ? s.nativePath : "";
    // bytes is what arrived and saved_bytes what was kept. complete also needs Finish, so a
    // running capture reports false.
    bool ok = o && jsonSetUInt(o, "bytes", s.received) &&
              jsonSetUInt(o, "saved_bytes", file ? s.written : s.head.size) &&
              jsonSetBool(o, "complete", c->finished && !s.limited) &&
              jsonSetBool(o, "preview_omitted", file ? s.written > kPreviewLimit : s.head.size < s.stored) &&
              jsonSetString(o, "path", path) && jsonSetString(o, "native_path", file ? s.nativePath : "");
    if (ok && includeText) {
        Owned<char> text(streamPreview(c, index));
        ok = text.p && jsonSetString(o, "text", text.p);
    }
    if (!ok) {
        tuzValueRelease(o);
        return nullptr;
    }
    return o;
}

bool optionsValid(const tarn_process_output_options *o)
{
    auto same = [](const char *a, const char *b) { return a && b && !strcmp(a, b); };
    // Merging rules out a separate stderr path, and two equal paths are refused because the second
    // exclusive create would fail on the first one's file. The comparison is by exact text.
    return o && o->uSize == sizeof(tarn_process_output_options) && o->iInlineBytes >= kMinInline &&
           o->iInlineBytes <= kMaxInline && o->uMaxBytes >= 1 && o->uMaxBytes <= kProcessStoreBytes &&
           !(o->bMergeStderr && o->sStderrPath) && !same(o->sStdoutPath, o->sStderrPath);
}

void captureFree(Capture *c)
{
    for (ProcessStream &s : c->streams) {
        if (s.file)
            tuzClose(s.file);
        textUnit(&s.head);
        tuzFree(s.nativePath);
        tuzFree(s.resultsPath);
    }
    if (c->directory)
        tuzRootClose(c->directory);
    if (c->root)
        tuzRootClose(c->root);
    if (c->lock)
        tuzMutexDestroy(c->lock);
    tuzFree(c);
}

}  // namespace

}  // namespace tarn

using tarn::Capture;

extern "C" {

void tarnProcessOutputOptionsInit(tarn_process_output_options *pOptions)
{
    if (!pOptions)
        return;
    memset(pOptions, 0, sizeof *pOptions);
    pOptions->uSize = sizeof *pOptions;
    // Gives each stream a head of up to 4096 bytes, a third of this, and the capture a bound of 64
    // MiB.
    pOptions->iInlineBytes = 12288;
    pOptions->uMaxBytes = 67108864;
}

tarn_process_output *tarnProcessOutputCreate(const tarn_process_output_options *pOptions, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!tarn::optionsValid(pOptions)) {
        tarn::tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT,
                           "invalid process output options or overlapping destinations");
        return nullptr;
    }
    auto *c = static_cast<Capture *>(tuzCalloc(1, sizeof(Capture)));
    bool ok = c && (c->lock = tuzMutexCreate());
    if (ok && pOptions->pDirectory)
        ok = (c->root = tuzRootOpenIn(pOptions->pDirectory, ".")) != nullptr;
    const char *paths[2] = {pOptions->sStdoutPath, pOptions->sStderrPath};
    for (int i = 0; ok && i < 2; i++) {
        if (paths[i]) {
            ok = (c->streams[i].nativePath = tarn::copyString(paths[i])) != nullptr;
            c->streams[i].isExplicit = true;
        }
    }
    if (!ok) {
        if (c)
            tarn::captureFree(c);
        tuzClearError();
        tarn::tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "cannot allocate process output storage");
        return nullptr;
    }
    c->inlineBytes = pOptions->iInlineBytes;
    c->maxBytes = pOptions->uMaxBytes;
    c->filesFromStart = pOptions->bFilesFromStart;
    c->mergeStderr = pOptions->bMergeStderr;
    // Files asked for up front are opened now, so that a clash is reported by Create rather than
    // found by a later write. Merged stderr gets none.
    for (int i = 0; ok && i < (c->mergeStderr ? 1 : 2); i++)
        if (c->streams[i].isExplicit || c->filesFromStart)
            ok = tarn::streamOpen(c, i);
    if (!ok) {
        // An open handle proves that this call created the file, so just those are deleted: if
        // stdout was made and the stderr path already existed, the stdout file goes and the old
        // stderr file stays.
        for (tarn::ProcessStream &s : c->streams)
            if (s.isExplicit && s.file)
                tuzFileDeleteOpen(s.file, s.nativePath);
        tuzClearError();
        tarnProcessOutputDestroy(c);
        tarn::tarnErrorSet(pError, TARN_ERROR_IO,
                           "cannot exclusively create process output files (existing files are preserved)");
        return nullptr;
    }
    return c;
}

bool tarnProcessOutputWrite(tarn_process_output *pOutput, bool bStderr, const void *pBytes, size_t iSize)
{
    if (!pOutput || (!pBytes && iSize))
        return false;
    tarn::LockGuard guard(pOutput->lock);
    // A finished capture takes no more bytes and answers false, while a stream cut short by a
    // storage failure still answers true.
    if (!guard.held || pOutput->finished)
        return false;
    tarn::ProcessStream &s = tarn::target(pOutput, bStderr);
    tarn::streamWrite(pOutput, static_cast<int>(&s - pOutput->streams), static_cast<const uint8_t *>(pBytes), iSize);
    return true;
}

void tarnProcessOutputFinish(tarn_process_output *pOutput)
{
    if (!pOutput)
        return;
    tarn::LockGuard guard(pOutput->lock);
    if (!guard.held || pOutput->finished)
        return;
    pOutput->finished = true;
    for (tarn::ProcessStream &s : pOutput->streams)
        tarn::streamClose(pOutput, s);
    tarn::LockGuard store(tarn::processStoreMutex());
    if (pOutput->directory &&
        !tarn::processReceiptWrite(pOutput->directory, ".finished.json", pOutput->maxBytes,
                                   static_cast<uint64_t>(povaUnixUs() / 1000)))
        tarn::processOutputRecord(pOutput, "receipt_write_failed");
    tarn::processRegistryRemove(pOutput);
    // Closed after the attempt to write the finished marker, so the directory does not stand
    // without both lock and marker while that write is under way.
    if (pOutput->activeLock)
        tuzClose(pOutput->activeLock);
    pOutput->activeLock = nullptr;
}

xvalue *tarnProcessOutputSnapshot(tarn_process_output *pOutput, bool bIncludeText)
{
    if (!pOutput)
        return nullptr;
    tarn::LockGuard guard(pOutput->lock);
    if (!guard.held)
        return nullptr;
    xvalue *o = tuzValueObject();
    // output_complete covers the whole capture: one recorded error in either stream turns it
    // false.
    bool ok = o && tuzValueObjectSetNew(o, xstrview{"stdout", 6}, tarn::streamObject(pOutput, 0, bIncludeText)) &&
              tuzValueObjectSetNew(o, xstrview{"stderr", 6}, tarn::streamObject(pOutput, 1, bIncludeText)) &&
              tarn::jsonSetBool(o, "output_complete", pOutput->finished && !pOutput->errorName[0]) &&
              tarn::jsonSetBool(o, "stderr_merged", pOutput->mergeStderr) &&
              tarn::jsonSetString(o, "output_error", pOutput->errorName) &&
              tarn::jsonSetUInt(o, "output_system_code",
                                pOutput->systemCode > 0 ? static_cast<uint64_t>(pOutput->systemCode) : 0);
    if (!ok) {
        tuzValueRelease(o);
        tuzClearError();
        return nullptr;
    }
    return o;
}

void tarnProcessOutputDestroy(tarn_process_output *pOutput)
{
    if (!pOutput)
        return;
    tarnProcessOutputFinish(pOutput);
    {
        tarn::LockGuard store(tarn::processStoreMutex());
        tarn::processRegistryRemove(pOutput);
    }
    if (pOutput->activeLock)
        tuzClose(pOutput->activeLock);
    // The capture's lock is destroyed in here, so no other call on this capture may still be
    // running.
    tarn::captureFree(pOutput);
}

bool tarnProcessOutputOpenStream(tarn_process_output *pOutput, xprocessstream eStream)
{
    int index = 0;
    if (!pOutput || !tarn::streamIndex(eStream, &index))
        return false;
    tarn::LockGuard guard(pOutput->lock);
    if (!guard.held || pOutput->finished || (index == 1 && pOutput->mergeStderr))
        return false;
    return tarn::streamOpen(pOutput, index);
}

bool tarnProcessOutputRead(tarn_process_output *pOutput, xprocessstream eStream, uint64_t uOffset, size_t iMaxBytes,
                           uint8_t **ppBytes, size_t *pSize, uint64_t *pNextOffset, bool *pDropped)
{
    int index = 0;
    if (!ppBytes || !pSize || !pNextOffset || !pDropped)
        return false;
    *ppBytes = nullptr;
    *pSize = 0;
    *pNextOffset = uOffset;
    *pDropped = false;
    if (!pOutput || !tarn::streamIndex(eStream, &index))
        return false;
    tarn::LockGuard guard(pOutput->lock);
    if (!guard.held)
        return false;
    tarn::ProcessStream &s = pOutput->streams[index];
    uint64_t held = tarn::hasFile(s) ? s.written : s.head.size;
    // An offset past the end is pulled back to it. With 100 bytes held, offset 80 and a limit of
    // 50 give 20 bytes and next offset 100; offset 150 gives none and also 100.
    uint64_t start = uOffset < held ? uOffset : held;
    size_t n = held - start < iMaxBytes ? static_cast<size_t>(held - start) : iMaxBytes;
    // One extra byte holds a terminator that the returned size does not count. The caller owns the
    // buffer after take().
    tarn::Owned<uint8_t> bytes(static_cast<uint8_t *>(tuzMalloc(n + 1)));
    if (!bytes.p || !tarn::storedRead(pOutput, index, start, bytes.p, n)) {
        tuzClearError();
        return false;
    }
    bytes.p[n] = 0;
    *ppBytes = bytes.take();
    *pSize = n;
    *pNextOffset = start + n;
    *pDropped = s.limited;
    return true;
}

void tarnProcessPump(xprocess *pProcess, xprocessstream eStream, tarn_process_output *pOutput)
{
    int index = 0;
    if (!pProcess || !pOutput || !tarn::streamIndex(eStream, &index))
        return;
    tarn::Owned<uint8_t> piece(static_cast<uint8_t *>(tuzMalloc(tarn::kPumpPiece)));
    for (;;) {
        // A failed buffer allocation is treated as a read error, so it shows up in the snapshot
        // too.
        int64_t n = piece.p ? tuzProcessRead(pProcess, eStream, piece.p, tarn::kPumpPiece) : -1;
        if (n == 0)
            return;
        if (n < 0) {
            tarn::LockGuard guard(pOutput->lock);
            tarn::ProcessStream &s = tarn::target(pOutput, index == 1);
            s.limited = true;
            tarn::processOutputRecord(pOutput, "output_read_failed");
            return;
        }
        // The result is not checked, so a stream that is cut short or already finished is still
        // drained to its end and the process does not block on a full pipe.
        tarnProcessOutputWrite(pOutput, index == 1, piece.p, static_cast<size_t>(n));
    }
}

}  // extern "C"
