/* Internal half of the buffer chains: the block record, the pool record with
 * its leases, the block-level operations the chain functions are built
 * from, the zero-copy entries the stream and TLS layers use (references of
 * private origins, file ranges, splicing, secure wiping) and the hook
 * through which an engine becomes a pool's owner. */
#ifndef TUZ_NET_BUFFER_INTERNAL_H
#define TUZ_NET_BUFFER_INTERNAL_H

#include <tuz/net.h>

#include <atomic>

/* Block kinds (Class): 0-3 the pool classes, then these. */
enum : uint8_t {
    XNET_BLOCK_DYNAMIC = 4, /* exactly the requested size, never cached */
    XNET_BLOCK_REF = 5,     /* payload elsewhere */
    XNET_BLOCK_FILE = 6     /* a file range sent by the stream layer */
};

/* Origins of reference blocks. */
enum : uint8_t {
    XNET_ORIGIN_BORROWED = 0, /* borrowed or released by the caller's procedure */
    XNET_ORIGIN_TAKEN = 1,    /* runtime heap memory freed with tuzFree */
    XNET_ORIGIN_BYTES = 2,    /* a slice of an xnetbytes (Context) */
    XNET_ORIGIN_PRIVATE = 3   /* 3-5: private owners of the stream and TLS layers */
};

/* One allocation: this header, then (classes 0-4) Capacity payload bytes. */
struct xnetblock {
    xnetblock *Next;
    xnetbufpool *Pool;       /* NULL for blocks made without a pool */
    void *External;          /* reference data, or file-range descriptor */
    xnetreleaseproc Release; /* reference and file blocks */
    void *Context;
    size_t Start;            /* first unread byte */
    size_t End;              /* end of written bytes; the size for references and files */
    size_t Capacity;         /* payload bytes of an owned block */
    size_t RefSize;          /* size of a reference or file range */
    uint8_t Class;
    uint8_t Origin;
};
static_assert(sizeof(xnetblock) == 80, "block header is 80 bytes");

namespace tuz::net {

/* What a pool needs of the engine it serves: one engine reference is held
 * while any of its blocks is live, so a block outliving a worker keeps the
 * engine's memory valid. */
struct EngineOwnerOps {
    bool (*Retain)(void *engine);
    void (*Release)(void *engine);
    tuzownershipref (*Ownership)(void *engine);
};

/* Makes engine the pool's owner (NULL clears it); only while no block is
 * live. */
bool bufPoolBindEngine(xnetbufpool *pool, void *engine, const EngineOwnerOps *ops);

/* A header-only block of kind XNET_BLOCK_REF or XNET_BLOCK_FILE over data. */
xnetblock *blockExternal(xnetbufpool *pool, uint8_t kind, void *data, size_t size,
                         xnetreleaseproc release, ptr context);

/* Certifies a private-origin or file block's owner to the tracer. */
typedef bool (*PrivateTrace)(const xnetblock *block, tuzownershipvisitor visitor, ptr context);
/* tuzNetBufOwnershipTrace with a hook for the private owners it refuses. */
bool bufTrace(const xnetbuf *chain, tuzownershipvisitor visitor, ptr context,
              PrivateTrace privateTrace);

/* Where a forward walk through a chain stands: Block holds the chain's
 * byte at offset Base as its first visible byte. Valid while the chain's
 * Epoch is unchanged; a zeroed cursor starts at the head. */
struct BufCursor {
    const xnetblock *Block;
    size_t Base;
};

/* tuzNetBufFind and tuzNetBufPeek that start their walk at the cursor when
 * it lies at or before offset, and leave it at the block they reached: a
 * reader that only moves forward walks each block once however many calls
 * it takes. */
size_t bufFindFrom(const xnetbuf *chain, uint8_t byte, size_t offset, BufCursor *cursor);
size_t bufPeekFrom(const xnetbuf *chain, size_t offset, void *output, size_t size, BufCursor *cursor);

/* A file block's visible range: Descriptor is the block's, null for none. */
struct BufFileRange {
    void *Descriptor;
    size_t Offset;
    size_t Size;
};

/* tuzNetBufSpans that also reports the file block the spans stop at, when
 * they stop at one before capacity runs out. */
size_t bufSpansToFile(const xnetbuf *chain, xnetspan *spans, size_t capacity, BufFileRange *file);

inline uint8_t *blockPayload(const xnetblock *b)
{
    return reinterpret_cast<uint8_t *>(const_cast<xnetblock *>(b) + 1);
}

inline uint8_t *blockData(const xnetblock *b)
{
    return b->Class < XNET_BLOCK_REF ? blockPayload(b) : static_cast<uint8_t *>(b->External);
}

inline size_t blockVisible(const xnetblock *b) { return b->End - b->Start; }

inline size_t blockRoom(const xnetblock *b)
{
    return b->Class < XNET_BLOCK_REF ? b->Capacity - b->End : 0;
}

}  // namespace tuz::net

/* One allocation: this header, then the bytes. */
struct xnetbytes {
    const uint8_t *Data; /* just past this header */
    size_t Size;
    volatile int32_t RefCount;
    uint32_t Reserved;
};

/* The pool's references and leases share one atomic word, so taking or
 * giving back a lease is one atomic operation and a destroy on another
 * thread cannot slip between a lease and its cache access: bits 0-31 hold
 * the references (creator and holds), bits 32-61 the leases (one per live
 * block, each counting as a reference), bit 62 marks a destroyed pool. */
constexpr uint64_t kPoolRefMask = 0xFFFFFFFFull;
constexpr uint64_t kPoolLease = 1ull << 32;
constexpr uint64_t kPoolLeaseMask = ((1ull << 30) - 1) << 32;
constexpr uint64_t kPoolDestroyed = 1ull << 62;

struct xnetbufpool {
    std::atomic<uint64_t> State;
    std::atomic<int32_t> Busy; /* operations in progress besides leases (trim) */
    const void *Claim;
    uint8_t Valid;
    uint8_t Destroyed;
    uint8_t Frozen;
    uint8_t EngineHeld;
    void *Engine;
    const tuz::net::EngineOwnerOps *EngineOps;
    xnetbufpoolconfig Config;
    xnetblock *Free[XNET_BUFFER_CLASS_COUNT];
    size_t Cached[XNET_BUFFER_CLASS_COUNT];
    xnetbufpoolinfo Info;
};

TUZ_BEGIN_DECLS

bool tuzNetBufPoolConfigCheck(const xnetbufpoolconfig *config);
/* Takes / gives back one lease (a pool reference, and the engine reference
 * with the first lease); a broken count ends the process. */
bool tuzNetBufPoolLease(xnetbufpool *pool);
void tuzNetBufPoolUnlease(xnetbufpool *pool);

/* A block of at least n bytes (n 0 counts as 1) by class, with the header
 * cleared; NULL with the error. */
xnetblock *tuzNetBlockAlloc(xnetbufpool *pool, size_t n);
/* A reference block (class 5) over data. */
xnetblock *tuzNetBlockRef(xnetbufpool *pool, void *data, size_t size, xnetreleaseproc release,
                          ptr context);
/* Returns a block to its pool's cache or the heap, then runs its release. */
void tuzNetBlockFree(xnetblock *block);

/* Links a reference block of the origin at the tail (origins 3-5 need a
 * release procedure). */
bool tuzNetBufAppendReference(xnetbuf *chain, const void *data, size_t size,
                              xnetreleaseproc release, ptr context, uint8_t origin);
/* Links a file-range block; release(context, descriptor, size) runs once
 * when its last byte leaves the chain. */
bool tuzNetBufAppendFile(xnetbuf *chain, ptr descriptor, size_t size, xnetreleaseproc release,
                         ptr context);
/* The head's file range: its descriptor, the consumed offset inside the
 * range and the bytes remaining; false when the head is not a file range. */
bool tuzNetBufFrontFile(const xnetbuf *chain, ptr *descriptor, size_t *offset, size_t *remaining);
/* Moves every block of source to target's tail without checks or copies;
 * neither may have an open reservation. */
void tuzNetBufSplice(xnetbuf *target, xnetbuf *source);
/* Zeroes every owned payload (the reservation included), then clears. */
void tuzNetBufWipe(xnetbuf *chain);
/* Zeroes the first n visible bytes of owned blocks, then consumes them. */
size_t tuzNetBufWipeConsume(xnetbuf *chain, size_t n);

/* A new byte block of size bytes (reference count 1) and its writable span. */
xnetbytes *tuzNetBytesAlloc(size_t size, xnetwspan *span);

TUZ_END_DECLS

#endif
