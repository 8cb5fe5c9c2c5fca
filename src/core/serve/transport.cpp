/* What every transport shares: a file sent from its own handle where the
 * transport allows and the file has one, read and sent otherwise. */
#include "core/serve/transport.h"

#include <tuz/error.h>
#include <tuz/memory.h>

#include <atomic>
#include <new>

// A file sent through the kernel: the sender and every range it queued hold
// a reference, and the last one to let go closes the file.
struct nuvofileshare {
    xfile *File;
    std::atomic<uint32_t> Refs;
};

namespace {

constexpr size_t kFileBuffer = 65536;
constexpr size_t kFileRange = 512 * 1024;

void shareDrop(nuvofileshare *share)
{
    if (share->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        tuzClose(share->File);
        tuzFree(share);
    }
}

void shareRelease(ptr context, ptr, size_t) { shareDrop(static_cast<nuvofileshare *>(context)); }

}  // namespace

extern "C" {

nuvofileshare *nuvoFileShareCreate(xfile *file)
{
    auto *share = static_cast<nuvofileshare *>(tuzMalloc(sizeof(nuvofileshare)));
    if (!share) {
        tuzClose(file);
        return nullptr;
    }
    return new (share) nuvofileshare{file, {1}};
}

void nuvoFileShareRetain(nuvofileshare *share) { share->Refs.fetch_add(1, std::memory_order_relaxed); }
void nuvoFileShareRelease(nuvofileshare *share) { shareDrop(share); }
xfile *nuvoFileShareFile(const nuvofileshare *share) { return share->File; }

bool nuvoFileSourceBegin(const nuvotransport *t, nuvofilesource *source, xfile *file, uint64_t size)
{
    *source = nuvofilesource{};
    source->File = file;
    source->Remaining = size;
    bool native = t->Class->SendFileRef && tuzFileNative(file) >= 0;
    tuzClearError();
    if (!native)
        return true;
    source->File = nullptr;
    if (!(source->Share = nuvoFileShareCreate(file)))
        return false;
    source->File = file;
    source->Kernel = true;
    return true;
}

void nuvoFileSourceBeginShared(const nuvotransport *t, nuvofilesource *source, nuvofileshare *share, uint64_t size)
{
    *source = nuvofilesource{};
    nuvoFileShareRetain(share);
    source->Share = share;
    source->File = share->File;
    source->Remaining = size;
    source->Kernel = t->Class->SendFileRef && tuzFileNative(share->File) >= 0;
    tuzClearError();
}

xnetresult nuvoFileSourceSend(nuvotransport *t, nuvofilesource *source, size_t room, size_t *sent)
{
    *sent = 0;
    if (!source->Kernel)
        return nuvoFileSourceSendCopy(t, source, room, sent);
    size_t step = size_t(source->Remaining < kFileRange ? source->Remaining : kFileRange);
    step = step < room ? step : room;
    // The range borrows the open handle: no duplicate, and the size is known from the open.
    source->Share->Refs.fetch_add(1, std::memory_order_relaxed);
    xnetresult result = t->Class->SendFileRef(t, source->File, source->Offset, step, shareRelease, source->Share);
    if (result == XNET_RESULT_OK) {
        source->Offset += step;
        source->Remaining -= step;
        *sent = step;
    }
    return result;
}

xnetresult nuvoFileSourceSendCopy(nuvotransport *t, nuvofilesource *source, size_t room, size_t *sent)
{
    *sent = 0;
    if (source->Buffered == 0) {
        if (!source->Buffer && !(source->Buffer = static_cast<uint8_t *>(tuzMalloc(kFileBuffer))))
            return XNET_RESULT_ERROR;
        size_t want = size_t(source->Remaining < kFileBuffer ? source->Remaining : kFileBuffer);
        size_t got = 0;
        // A shared file has other readers: its position is nobody's.
        bool read = source->Share ? tuzReadAt(source->File, source->Offset, source->Buffer, want, &got)
                                  : tuzRead(source->File, source->Buffer, want, &got);
        if (!read)
            return XNET_RESULT_ERROR;
        // The file shrank under the sender: the length promised can no longer be kept.
        if (got == 0) {
            tuzClearError();
            return XNET_RESULT_ERROR;
        }
        source->Buffered = got;
        source->BufferedAt = 0;
    }
    size_t step = source->Buffered < room ? source->Buffered : room;
    // A transport that splits sends takes part of the step: the rest waits
    // in the buffer for the next Writable.
    size_t accepted = 0;
    xnetresult result = nuvoTransportSendSome(t, source->Buffer + source->BufferedAt, step, &accepted);
    if (result == XNET_RESULT_OK) {
        source->Buffered -= accepted;
        source->BufferedAt += accepted;
        source->Offset += accepted;
        source->Remaining -= accepted;
        *sent = accepted;
    }
    return result;
}

void nuvoFileSourceEnd(nuvofilesource *source)
{
    if (source->Share)
        shareDrop(source->Share);
    else if (source->File)
        tuzClose(source->File);
    tuzFree(source->Buffer);
    *source = nuvofilesource{};
}

}  // extern "C"
