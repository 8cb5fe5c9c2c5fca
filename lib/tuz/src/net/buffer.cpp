/* Buffer chains: singly linked blocks with visible bytes [Start, End), one
 * write reservation at a time, zero-copy references and file ranges. Every
 * operation allocates at most one block and does so before it changes
 * anything, so a failure leaves the chain exactly as it was. Linked blocks
 * always hold visible bytes, except a reserved tail that consumption
 * emptied (dropped again when its reservation ends without bytes). */
#include <tuz/memory.h>

#include <atomic>
#include <cassert>
#include <cstring>

#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"

using tuz::net::blockData;
using tuz::net::blockPayload;
using tuz::net::blockRoom;
using tuz::net::blockVisible;

namespace {

/* Chains draw their epoch from here, so storage reused for a new chain
 * never repeats the epoch a reader remembered. */
std::atomic<uint64_t> gEpochs{1};

bool argument()
{
    tuzRaiseArgument();
    return false;
}

bool reservedRefuse(const xnetbuf *chain, cstr operation)
{
    if (!chain->Reserved)
        return false;
    tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, operation,
                "network buffer has an active write reservation");
    return true;
}

bool sizeFits(const xnetbuf *chain, size_t more)
{
    if (more <= SIZE_MAX - chain->Size)
        return true;
    tuzRaiseSizeOverflow();
    return false;
}

void linkTail(xnetbuf *chain, xnetblock *b)
{
    b->Next = nullptr;
    if (chain->Tail)
        chain->Tail->Next = b;
    else
        chain->Head = b;
    chain->Tail = b;
    chain->Blocks++;
}

void linkHead(xnetbuf *chain, xnetblock *b)
{
    b->Next = chain->Head;
    chain->Head = b;
    if (!chain->Tail)
        chain->Tail = b;
    chain->Blocks++;
    chain->Epoch++;
}

/* Unlinks and releases an emptied reserved tail once its reservation ends. */
void dropEmptyTail(xnetbuf *chain)
{
    xnetblock *tail = chain->Tail;
    if (!tail || blockVisible(tail) != 0)
        return;
    xnetblock **link = &chain->Head;
    xnetblock *before = nullptr;
    while (*link != tail) {
        before = *link;
        link = &before->Next;
    }
    *link = nullptr;
    chain->Tail = before;
    chain->Blocks--;
    chain->Epoch++;
    tuzNetBlockFree(tail);
}

/* The checks a copying write starts with: 1 to copy, 0 when there is
 * nothing to copy, -1 refused with the error. */
int copyAdmit(const xnetbuf *chain, const void *data, size_t size, cstr operation)
{
    if (chain && reservedRefuse(chain, operation))
        return -1;
    if (chain && size == 0)
        return 0;
    if (!chain || !data) {
        tuzRaiseArgument();
        return -1;
    }
    return sizeFits(chain, size) ? 1 : -1;
}

void releaseTaken(ptr, ptr data, size_t) { tuzFree(data); }
void releaseBytes(ptr context, ptr, size_t) { tuzNetBytesDestroy(static_cast<xnetbytes *>(context)); }

bool appendExternal(xnetbuf *chain, const void *data, size_t size, xnetreleaseproc release,
                    ptr context, uint8_t origin, cstr operation)
{
    if (!chain)
        return argument();
    if (reservedRefuse(chain, operation))
        return false;
    if (!data || size == 0)
        return argument();
    if (!sizeFits(chain, size))
        return false;
    xnetblock *b = tuzNetBlockRef(chain->Pool, const_cast<void *>(data), size, release, context);
    if (!b)
        return false;
    b->Origin = origin;
    linkTail(chain, b);
    chain->Size += size;
    return true;
}

bool traceBlock(const xnetblock *b, tuzownershipvisitor visitor, ptr context,
                tuz::net::PrivateTrace privateTrace)
{
    if (b->Pool && !visitor(tuzNetBufPoolOwnership(b->Pool), context))
        return false;
    if (b->Class == XNET_BLOCK_FILE)
        return privateTrace && privateTrace(b, visitor, context);
    if (b->Class != XNET_BLOCK_REF)
        return true;
    switch (b->Origin) {
    case XNET_ORIGIN_BORROWED:
        return false;
    case XNET_ORIGIN_TAKEN:
        return b->Release == releaseTaken && !b->Context;
    case XNET_ORIGIN_BYTES: {
        auto *bytes = static_cast<const xnetbytes *>(b->Context);
        xbytesview whole = tuzNetBytesView(bytes);
        auto at = static_cast<const uint8_t *>(b->External);
        bool inside = b->Release == releaseBytes && bytes && at >= whole.Data &&
                      b->RefSize <= whole.Size && (size_t)(at - whole.Data) <= whole.Size - b->RefSize;
        return inside && visitor(tuzNetBytesOwnership(bytes), context);
    }
    default:
        return privateTrace && privateTrace(b, visitor, context);
    }
}

}  // namespace

namespace tuz::net {

namespace {

/* The block holding offset (null past the end) and its base, walked from
 * the cursor when it can be; the cursor moves to that block. */
const xnetblock *seek(const xnetbuf *chain, size_t offset, BufCursor *cursor, size_t *base)
{
    const xnetblock *b = chain->Head;
    size_t at = 0;
    if (cursor && cursor->Block && cursor->Base <= offset) {
        b = cursor->Block;
        at = cursor->Base;
    }
    while (b && offset >= at + blockVisible(b)) {
        at += blockVisible(b);
        b = b->Next;
    }
    if (b && cursor)
        *cursor = BufCursor{b, at};
    *base = at;
    return b;
}

}  // namespace

size_t bufPeekFrom(const xnetbuf *chain, size_t offset, void *output, size_t size, BufCursor *cursor)
{
    if (!chain || (!output && size)) {
        tuzRaiseArgument();
        return 0;
    }
    size_t base;
    const xnetblock *b = seek(chain, offset, cursor, &base);
    offset -= base;
    auto *out = static_cast<uint8_t *>(output);
    size_t copied = 0;
    for (; b && copied < size && b->Class != XNET_BLOCK_FILE; b = b->Next, offset = 0) {
        size_t take = blockVisible(b) - offset;
        if (take > size - copied)
            take = size - copied;
        memcpy(out + copied, blockData(b) + b->Start + offset, take);
        copied += take;
    }
    return copied;
}

size_t bufSpansToFile(const xnetbuf *chain, xnetspan *spans, size_t capacity, BufFileRange *file)
{
    *file = BufFileRange{};
    size_t n = 0;
    for (const xnetblock *b = chain->Head; b; b = b->Next) {
        size_t v = blockVisible(b);
        if (b->Class == XNET_BLOCK_FILE) {
            if (v)
                *file = BufFileRange{b->External, b->Start, v};
            break;
        }
        if (!v)
            continue;
        if (n == capacity)
            break;
        spans[n++] = xnetspan{blockData(b) + b->Start, v};
    }
    return n;
}

size_t bufFindFrom(const xnetbuf *chain, uint8_t byte, size_t offset, BufCursor *cursor)
{
    if (!chain || offset >= chain->Size)
        return TUZ_NPOS;
    size_t base;
    const xnetblock *b = seek(chain, offset, cursor, &base);
    for (; b && b->Class != XNET_BLOCK_FILE; b = b->Next) {
        if (cursor)
            *cursor = BufCursor{b, base};
        const uint8_t *start = blockData(b) + b->Start;
        size_t skip = offset > base ? offset - base : 0;
        if (auto *hit = static_cast<const uint8_t *>(memchr(start + skip, byte, blockVisible(b) - skip)))
            return base + (size_t)(hit - start);
        base += blockVisible(b);
    }
    return TUZ_NPOS;
}

bool bufTrace(const xnetbuf *chain, tuzownershipvisitor visitor, ptr context,
              PrivateTrace privateTrace)
{
    if (!chain || !visitor)
        return false;
    size_t count = 0, total = 0;
    const xnetblock *last = nullptr;
    bool reservedLinked = false;
    for (const xnetblock *b = chain->Head; b; b = b->Next) {
        if (++count > chain->Blocks || b->End < b->Start || total > SIZE_MAX - blockVisible(b))
            return false;
        total += blockVisible(b);
        reservedLinked |= b == chain->Reserved;
        last = b;
        if (!traceBlock(b, visitor, context, privateTrace))
            return false;
    }
    if (count != chain->Blocks || total != chain->Size || last != chain->Tail)
        return false;
    if (!chain->Reserved)
        return !chain->ReservedNew;
    if (chain->Reserved->Class >= XNET_BLOCK_REF)
        return false;
    if (!chain->ReservedNew)
        return chain->Reserved == chain->Tail;
    return !reservedLinked && traceBlock(chain->Reserved, visitor, context, privateTrace);
}

}  // namespace tuz::net

extern "C" {

bool tuzNetBufInit(xnetbuf *chain, xnetbufpool *pool)
{
    if (!chain)
        return argument();
    *chain = xnetbuf{};
    chain->Pool = pool;
    chain->Epoch = gEpochs.fetch_add(1, std::memory_order_relaxed) << 32;
    return true;
}

void tuzNetBufClear(xnetbuf *chain)
{
    if (!chain)
        return;
    if (chain->Reserved && chain->ReservedNew)
        tuzNetBlockFree(chain->Reserved);
    xnetblock *b = chain->Head;
    chain->Head = chain->Tail = chain->Reserved = nullptr;
    chain->ReservedNew = false;
    chain->Size = chain->Blocks = 0;
    chain->Epoch++;
    while (b) {
        xnetblock *next = b->Next;
        tuzNetBlockFree(b);
        b = next;
    }
}

size_t tuzNetBufSize(const xnetbuf *chain) { return chain ? chain->Size : 0; }
bool tuzNetBufEmpty(const xnetbuf *chain) { return !chain || chain->Size == 0; }
size_t tuzNetBufSpanCount(const xnetbuf *chain) { return chain && chain->Size ? chain->Blocks : 0; }

size_t tuzNetBufSpans(const xnetbuf *chain, xnetspan *spans, size_t capacity)
{
    if (!chain || (!spans && capacity)) {
        tuzRaiseArgument();
        return 0;
    }
    size_t n = 0;
    for (const xnetblock *b = chain->Head; b && n < capacity; b = b->Next) {
        if (b->Class == XNET_BLOCK_FILE)
            break;
        if (size_t v = blockVisible(b))
            spans[n++] = xnetspan{blockData(b) + b->Start, v};
    }
    return n;
}

bool tuzNetBufFront(const xnetbuf *chain, xnetspan *span)
{
    if (!chain || !span)
        return argument();
    *span = xnetspan{nullptr, 0};
    const xnetblock *b = chain->Head;
    if (!b || chain->Size == 0 || b->Class == XNET_BLOCK_FILE)
        return false;
    *span = xnetspan{blockData(b) + b->Start, blockVisible(b)};
    return true;
}

bool tuzNetBufAppend(xnetbuf *chain, const void *data, size_t size)
{
    if (int admit = copyAdmit(chain, data, size, "append-buffer"); admit <= 0)
        return admit == 0;
    xnetblock *tail = chain->Tail;
    size_t first = tail ? blockRoom(tail) : 0;
    if (first > size)
        first = size;
    xnetblock *more = nullptr;
    if (size > first && !(more = tuzNetBlockAlloc(chain->Pool, size - first)))
        return false;
    auto *src = static_cast<const uint8_t *>(data);
    if (first) {
        memcpy(blockPayload(tail) + tail->End, src, first);
        tail->End += first;
    }
    if (more) {
        memcpy(blockPayload(more), src + first, size - first);
        more->End = size - first;
        linkTail(chain, more);
    }
    chain->Size += size;
    return true;
}

bool tuzNetBufPrepend(xnetbuf *chain, const void *data, size_t size)
{
    if (int admit = copyAdmit(chain, data, size, "prepend-buffer"); admit <= 0)
        return admit == 0;
    xnetblock *b = tuzNetBlockAlloc(chain->Pool, size);
    if (!b)
        return false;
    memcpy(blockPayload(b), data, size);
    b->End = size;
    linkHead(chain, b);
    chain->Size += size;
    return true;
}

bool tuzNetBufAppendBorrow(xnetbuf *chain, const void *data, size_t size)
{
    return appendExternal(chain, data, size, nullptr, nullptr, XNET_ORIGIN_BORROWED,
                          "append-buffer-reference");
}

bool tuzNetBufAppendTake(xnetbuf *chain, ptr data, size_t size)
{
    return appendExternal(chain, data, size, releaseTaken, nullptr, XNET_ORIGIN_TAKEN,
                          "append-buffer-reference");
}

bool tuzNetBufAppendRef(xnetbuf *chain, const void *data, size_t size, xnetreleaseproc release,
                        ptr context)
{
    if (chain && !chain->Reserved && !release)
        return argument();
    return appendExternal(chain, data, size, release, context, XNET_ORIGIN_BORROWED,
                          "append-buffer-reference");
}

bool tuzNetBufAppendReference(xnetbuf *chain, const void *data, size_t size,
                              xnetreleaseproc release, ptr context, uint8_t origin)
{
    /* Byte slices take their reference through tuzNetBufAppendBytes; taken
     * memory is always released with tuzFree. */
    if (origin > XNET_ORIGIN_PRIVATE + 2 || origin == XNET_ORIGIN_BYTES ||
        (origin >= XNET_ORIGIN_PRIVATE && !release) || (origin == XNET_ORIGIN_TAKEN && release))
        return argument();
    if (origin == XNET_ORIGIN_TAKEN)
        release = releaseTaken;
    return appendExternal(chain, data, size, release, context, origin, "append-buffer-reference");
}

bool tuzNetBufAppendBytes(xnetbuf *chain, const xnetbytes *bytes, size_t offset, size_t size)
{
    if (!chain)
        return argument();
    if (reservedRefuse(chain, "append-buffer-bytes"))
        return false;
    if (!bytes)
        return argument();
    xbytesview whole = tuzNetBytesView(bytes);
    if (offset > whole.Size || size > whole.Size - offset) {
        tuzRaiseRange();
        return false;
    }
    if (size == 0)
        return true;
    if (!sizeFits(chain, size))
        return false;
    auto *owner = const_cast<xnetbytes *>(bytes);
    xnetblock *b = tuzNetBlockRef(chain->Pool, const_cast<uint8_t *>(whole.Data) + offset, size,
                                  nullptr, owner);
    if (!b)
        return false;
    if (!tuzNetBytesRef(owner)) {
        tuzNetBlockFree(b);
        return false;
    }
    b->Release = releaseBytes;
    b->Origin = XNET_ORIGIN_BYTES;
    linkTail(chain, b);
    chain->Size += size;
    return true;
}

bool tuzNetBufAppendFile(xnetbuf *chain, ptr descriptor, size_t size, xnetreleaseproc release,
                         ptr context)
{
    if (!chain)
        return argument();
    if (reservedRefuse(chain, "append-buffer-file"))
        return false;
    if (!descriptor || size == 0 || !release)
        return argument();
    if (!sizeFits(chain, size))
        return false;
    xnetblock *b = tuz::net::blockExternal(chain->Pool, XNET_BLOCK_FILE, descriptor, size, release,
                                           context);
    if (!b)
        return false;
    linkTail(chain, b);
    chain->Size += size;
    return true;
}

bool tuzNetBufFrontFile(const xnetbuf *chain, ptr *descriptor, size_t *offset, size_t *remaining)
{
    const xnetblock *b = chain ? chain->Head : nullptr;
    if (!b || b->Class != XNET_BLOCK_FILE || blockVisible(b) == 0)
        return false;
    if (descriptor)
        *descriptor = b->External;
    if (offset)
        *offset = b->Start;
    if (remaining)
        *remaining = blockVisible(b);
    return true;
}

bool tuzNetBufReserve(xnetbuf *chain, size_t minimum, xnetwspan *span)
{
    if (!chain || !span || minimum == 0)
        return argument();
    if (chain->Reserved) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, "reserve-buffer",
                    "network buffer already has a write reservation");
        return false;
    }
    xnetblock *b = chain->Tail;
    bool fresh = !b || blockRoom(b) < minimum;
    if (fresh && !(b = tuzNetBlockAlloc(chain->Pool, minimum)))
        return false;
    chain->Reserved = b;
    chain->ReservedNew = fresh;
    *span = xnetwspan{blockPayload(b) + b->End, blockRoom(b)};
    return true;
}

bool tuzNetBufCancel(xnetbuf *chain)
{
    if (!chain)
        return argument();
    xnetblock *b = chain->Reserved;
    if (!b) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, "cancel-buffer",
                    "network buffer has no write reservation");
        return false;
    }
    chain->Reserved = nullptr;
    if (chain->ReservedNew)
        tuzNetBlockFree(b);
    else
        dropEmptyTail(chain);
    chain->ReservedNew = false;
    return true;
}

bool tuzNetBufCommit(xnetbuf *chain, size_t count)
{
    if (!chain)
        return argument();
    xnetblock *b = chain->Reserved;
    if (!b) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, "commit-buffer",
                    "network buffer has no write reservation");
        return false;
    }
    if (count == 0)
        return tuzNetBufCancel(chain);
    if (count > blockRoom(b)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, "commit-buffer",
                    "committed byte count exceeds the reservation");
        return false;
    }
    if (!sizeFits(chain, count))
        return false;
    b->End += count;
    if (chain->ReservedNew)
        linkTail(chain, b);
    chain->Size += count;
    chain->Reserved = nullptr;
    chain->ReservedNew = false;
    return true;
}

void tuzNetBufSplice(xnetbuf *target, xnetbuf *source)
{
    assert(!target->Reserved && !source->Reserved && target != source);
    if (!source->Head)
        return;
    if (target->Tail)
        target->Tail->Next = source->Head;
    else
        target->Head = source->Head;
    target->Tail = source->Tail;
    target->Blocks += source->Blocks;
    target->Size += source->Size;
    source->Head = source->Tail = nullptr;
    source->Blocks = source->Size = 0;
    source->Epoch++;
}

/* The source's committed bytes go; an open reservation stays with its
 * block. A lent tail cannot leave with its bytes (the pending write lands
 * in it), so those bytes are copied and the tail stays, emptied. */
bool tuzNetBufMove(xnetbuf *target, xnetbuf *source)
{
    if (!target || !source || target == source)
        return argument();
    if (reservedRefuse(target, "move-buffer"))
        return false;
    if (!sizeFits(target, source->Size))
        return false;
    xnetblock *kept = source->Reserved && !source->ReservedNew ? source->Reserved : nullptr;
    size_t keptBytes = kept ? blockVisible(kept) : 0;
    xnetblock *copy = nullptr;
    if (keptBytes && !(copy = tuzNetBlockAlloc(source->Pool, keptBytes)))
        return false;
    if (!kept) {
        xnetblock *reserved = source->Reserved;
        source->Reserved = nullptr;
        tuzNetBufSplice(target, source);
        source->Reserved = reserved;
        return true;
    }
    size_t moved = source->Size - keptBytes;
    if (source->Head != kept) {
        xnetblock *last = source->Head;
        while (last->Next != kept)
            last = last->Next;
        last->Next = nullptr;
        if (target->Tail)
            target->Tail->Next = source->Head;
        else
            target->Head = source->Head;
        target->Tail = last;
        target->Blocks += source->Blocks - 1;
        target->Size += moved;
    }
    if (copy) {
        memcpy(blockPayload(copy), blockData(kept) + kept->Start, keptBytes);
        copy->End = keptBytes;
        linkTail(target, copy);
        target->Size += keptBytes;
        kept->Start = kept->End;
    }
    source->Head = source->Tail = kept;
    source->Blocks = 1;
    source->Size = 0;
    source->Epoch++;
    return true;
}

size_t tuzNetBufPeek(const xnetbuf *chain, size_t offset, void *output, size_t size)
{
    return tuz::net::bufPeekFrom(chain, offset, output, size, nullptr);
}

size_t tuzNetBufConsume(xnetbuf *chain, size_t size)
{
    if (!chain) {
        tuzRaiseArgument();
        return 0;
    }
    size_t n = size < chain->Size ? size : chain->Size, left = n;
    while (left) {
        xnetblock *b = chain->Head;
        size_t visible = blockVisible(b);
        if (left < visible) {
            b->Start += left;
            break;
        }
        left -= visible;
        if (b == chain->Reserved) {
            b->Start = b->End;
            break;
        }
        chain->Head = b->Next;
        if (!chain->Head)
            chain->Tail = nullptr;
        chain->Blocks--;
        tuzNetBlockFree(b);
    }
    chain->Size -= n;
    if (n)
        chain->Epoch++;
    return n;
}

size_t tuzNetBufRead(xnetbuf *chain, void *output, size_t size)
{
    size_t copied = tuzNetBufPeek(chain, 0, output, size);
    return copied ? tuzNetBufConsume(chain, copied) : 0;
}

size_t tuzNetBufFind(const xnetbuf *chain, uint8_t byte, size_t offset)
{
    return tuz::net::bufFindFrom(chain, byte, offset, nullptr);
}

bool tuzNetBufPullup(xnetbuf *chain, size_t count, xnetspan *span)
{
    if (!chain || !span)
        return argument();
    /* An open reservation is no obstacle: the prefix is copied out and
     * consumed, and consumption keeps a lent tail in place. */
    if (count > chain->Size) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, "pullup-buffer",
                    "requested prefix exceeds buffered data");
        return false;
    }
    *span = xnetspan{nullptr, 0};
    if (count == 0)
        return true;
    size_t covered = 0;
    for (const xnetblock *b = chain->Head; covered < count; b = b->Next) {
        if (b->Class == XNET_BLOCK_FILE) {
            tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, "pullup-buffer",
                        "buffer prefix contains a file extent");
            return false;
        }
        covered += blockVisible(b);
    }
    xnetblock *head = chain->Head;
    if (blockVisible(head) >= count) {
        *span = xnetspan{blockData(head) + head->Start, count};
        return true;
    }
    xnetblock *b = tuzNetBlockAlloc(chain->Pool, count);
    if (!b)
        return false;
    if (tuzNetBufPeek(chain, 0, blockPayload(b), count) != count) {
        tuzNetBlockFree(b);
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_BUFFER_STATE, "pullup-buffer",
                    "buffer prefix copy violated chain size");
        return false;
    }
    b->End = count;
    tuzNetBufConsume(chain, count);
    linkHead(chain, b);
    chain->Size += count;
    *span = xnetspan{blockPayload(b), count};
    return true;
}

void tuzNetBufWipe(xnetbuf *chain)
{
    if (!chain)
        return;
    for (xnetblock *b = chain->Head; b; b = b->Next)
        if (b->Class < XNET_BLOCK_REF)
            tuzSecureZero(blockPayload(b), b->Capacity);
    if (chain->Reserved && chain->ReservedNew)
        tuzSecureZero(blockPayload(chain->Reserved), chain->Reserved->Capacity);
    tuzNetBufClear(chain);
}

size_t tuzNetBufWipeConsume(xnetbuf *chain, size_t n)
{
    if (!chain) {
        tuzRaiseArgument();
        return 0;
    }
    size_t left = n < chain->Size ? n : chain->Size;
    for (xnetblock *b = chain->Head; b && left; b = b->Next) {
        size_t part = blockVisible(b) < left ? blockVisible(b) : left;
        if (b->Class < XNET_BLOCK_REF)
            tuzSecureZero(blockPayload(b) + b->Start, part);
        left -= part;
    }
    return tuzNetBufConsume(chain, n);
}

bool tuzNetBufOwnershipTrace(const xnetbuf *chain, tuzownershipvisitor visitor, ptr context)
{
    return tuz::net::bufTrace(chain, visitor, context, nullptr);
}

}  // extern "C"
