/* Block stacks: items in separately allocated blocks of BlockItems items,
 * found through an array of block pointers, so growing never moves an item.
 * Each block starts with a two-word header (a link used while new blocks are
 * gathered, and the address of its first item); every block a call touches is
 * checked against that address first. Growth allocates all missing blocks
 * before the index changes, so a failure leaves the stack as it was. */
#include <tuz/stack.h>

#include <tuz/memory.h>

#include <bit>
#include <cstring>

#include "containers/array_internal.h"
#include "core/error_internal.h"

namespace {

struct BlockHeader {
    BlockHeader *link;
    bytes items;
};

constexpr size_t kAlignmentMax = 16;

// Heap bytes of one block: header, alignment slack, items.
bool blockBytes(size_t itemSize, size_t alignment, size_t blockItems, size_t *out)
{
    size_t items = 0;
    return !__builtin_mul_overflow(blockItems, itemSize, &items) &&
           !__builtin_add_overflow(items, sizeof(BlockHeader) + alignment - 1, out);
}

inline bytes itemsOf(const xblockstack *s, const BlockHeader *b)
{
    const uintptr_t first = (uintptr_t)(b + 1);
    return (bytes)((first + s->Alignment - 1) & ~(uintptr_t)(s->Alignment - 1));
}

inline BlockHeader **blocksOf(const xblockstack *s) { return (BlockHeader **)s->Blocks.Data; }

bool isZeroRecord(const xblockstack *s)
{
    return !s->Blocks.Data && !s->Blocks.ItemSize && !s->ItemSize && !s->Count && !s->Capacity && !s->BlockItems;
}

bool stackCheck(const xblockstack *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    size_t block = 0, capacity = 0;
    const bool layout = s->ItemSize != 0 && std::has_single_bit(s->Alignment) && s->ItemSize % s->Alignment == 0 &&
                        s->BlockItems != 0 && blockBytes(s->ItemSize, s->Alignment, s->BlockItems, &block);
    if (!layout) {
        tuzRaiseState();
        return false;
    }
    if (!tuzArrayCheck(&s->Blocks))
        return false;
    if (s->Blocks.ItemSize != sizeof(BlockHeader *) ||
        __builtin_mul_overflow(s->Blocks.Count, s->BlockItems, &capacity) || capacity != s->Capacity ||
        s->Capacity < s->Count) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool blockValid(const xblockstack *s, const BlockHeader *b) { return b && b->items == itemsOf(s, b); }

// Address of item index (below Capacity), or NULL with STATE for a corrupt block.
bytes itemAt(const xblockstack *s, size_t index)
{
    const BlockHeader *b = blocksOf(s)[index / s->BlockItems];
    if (!blockValid(s, b)) {
        tuzRaiseState();
        return nullptr;
    }
    return b->items + (index % s->BlockItems) * s->ItemSize;
}

void freeChain(BlockHeader *chain)
{
    while (chain) {
        BlockHeader *next = chain->link;
        tuzFreeAt(chain, TUZ_HERE);
        chain = next;
    }
}

// Grows to hold at least capacity items by whole blocks.
bool grow(xblockstack *s, size_t capacity)
{
    const size_t needed = capacity / s->BlockItems + (capacity % s->BlockItems != 0);
    size_t total = 0;
    if (__builtin_mul_overflow(needed, s->BlockItems, &total)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    const size_t have = s->Blocks.Count;
    if (needed <= have)
        return true;
    size_t size = 0;
    blockBytes(s->ItemSize, s->Alignment, s->BlockItems, &size);
    BlockHeader *head = nullptr, *tail = nullptr;
    for (size_t i = have; i < needed; i++) {
        auto *b = (BlockHeader *)tuzMallocAt(size, TUZ_HERE);
        uintptr_t end = 0;
        if (b && __builtin_add_overflow((uintptr_t)b, size, &end)) {
            tuzFreeAt(b, TUZ_HERE);
            b = nullptr;
            tuzRaiseState();
        }
        if (!b) {
            freeChain(head);
            return false;
        }
        b->link = nullptr;
        b->items = itemsOf(s, b);
        (tail ? tail->link : head) = b;
        tail = b;
    }
    if (!tuzArrayGrow(&s->Blocks, needed)) {
        freeChain(head);
        return false;
    }
    for (BlockHeader *b = head; b; b = b->link)
        blocksOf(s)[s->Blocks.Count++] = b;
    s->Capacity = total;
    return true;
}

// The slot for one more item, growing by a block when full.
bytes addSlot(xblockstack *s)
{
    if (s->Count == s->Capacity) {
        if (s->Count == SIZE_MAX) {
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        if (!grow(s, s->Count + 1))
            return nullptr;
    }
    bytes slot = itemAt(s, s->Count);
    if (slot)
        s->Count++;
    return slot;
}

bytes peekAt(const xblockstack *s, size_t depth)
{
    if (depth >= s->Count) {
        tuzRaiseRange();
        return nullptr;
    }
    return itemAt(s, s->Count - 1 - depth);
}

bool initLayout(xblockstack *s, size_t itemSize, size_t alignment, size_t blockItems)
{
    if (!s || itemSize == 0 || !std::has_single_bit(alignment) || itemSize % alignment != 0 || blockItems == 0) {
        tuzRaiseArgument();
        return false;
    }
    size_t size = 0;
    if (!blockBytes(itemSize, alignment, blockItems, &size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *s = xblockstack{};
    tuzPtrArrayInit(&s->Blocks);
    s->ItemSize = itemSize;
    s->BlockItems = blockItems;
    s->Alignment = alignment;
    return true;
}

// Up to 16 KiB of items a block (at most 256), aligned to the largest power
// of two up to 16 that divides the item size.
bool initAuto(xblockstack *s, size_t itemSize)
{
    if (itemSize == 0) {
        tuzRaiseArgument();
        return false;
    }
    size_t items = itemSize > TUZ_BLOCK_STACK_BYTES_DEFAULT ? 1 : TUZ_BLOCK_STACK_BYTES_DEFAULT / itemSize;
    if (items > TUZ_BLOCK_STACK_ITEMS_MAX)
        items = TUZ_BLOCK_STACK_ITEMS_MAX;
    size_t alignment = kAlignmentMax;
    while (itemSize % alignment != 0)
        alignment /= 2;
    return initLayout(s, itemSize, alignment, items);
}

template <class Init>
xblockstack *create(Init init)
{
    auto *s = (xblockstack *)tuzMallocAt(sizeof(xblockstack), TUZ_HERE);
    if (s && !init(s)) {
        tuzFreeAt(s, TUZ_HERE);
        return nullptr;
    }
    return s;
}

void release(xblockstack *s)
{
    for (size_t i = 0; i < s->Blocks.Count; i++)
        tuzFreeAt(blocksOf(s)[i], TUZ_HERE);
    tuzArrayUnit(&s->Blocks);
    *s = xblockstack{};
}

}  // namespace

extern "C" {

bool tuzBlockStackInit(xblockstack *pStack, size_t iItemSize)
{
    if (!pStack) {
        tuzRaiseArgument();
        return false;
    }
    return initAuto(pStack, iItemSize);
}

bool tuzBlockStackInitLayout(xblockstack *pStack, size_t iItemSize, size_t iAlignment, size_t iBlockItems)
{
    return initLayout(pStack, iItemSize, iAlignment, iBlockItems);
}

xblockstack *tuzBlockStackCreate(size_t iItemSize)
{
    return create([&](xblockstack *s) { return initAuto(s, iItemSize); });
}

xblockstack *tuzBlockStackCreateLayout(size_t iItemSize, size_t iAlignment, size_t iBlockItems)
{
    return create([&](xblockstack *s) { return initLayout(s, iItemSize, iAlignment, iBlockItems); });
}

void tuzBlockStackUnit(xblockstack *pStack)
{
    if (pStack && !isZeroRecord(pStack) && stackCheck(pStack))
        release(pStack);
}

void tuzBlockStackDestroy(xblockstack *pStack)
{
    if (!pStack || (!isZeroRecord(pStack) && !stackCheck(pStack)))
        return;
    release(pStack);
    tuzFreeAt(pStack, TUZ_HERE);
}

void tuzBlockStackClear(xblockstack *pStack)
{
    if (stackCheck(pStack))
        pStack->Count = 0;
}

bool tuzBlockStackReserve(xblockstack *pStack, size_t iCapacity)
{
    return stackCheck(pStack) && grow(pStack, iCapacity);
}

bool tuzBlockStackTrim(xblockstack *pStack)
{
    if (!stackCheck(pStack))
        return false;
    const size_t keep = pStack->Count / pStack->BlockItems + (pStack->Count % pStack->BlockItems != 0);
    BlockHeader **blocks = blocksOf(pStack);
    for (size_t i = keep; i < pStack->Blocks.Count; i++) {
        if (!blockValid(pStack, blocks[i])) {
            tuzRaiseState();
            return false;
        }
    }
    for (size_t i = keep; i < pStack->Blocks.Count; i++)
        tuzFreeAt(blocks[i], TUZ_HERE);
    pStack->Blocks.Count = keep;
    pStack->Capacity = keep * pStack->BlockItems;
    return true;
}

ptr tuzBlockStackGet(xblockstack *pStack, size_t iIndex) { return (ptr)tuzBlockStackConstGet(pStack, iIndex); }

const void *tuzBlockStackConstGet(const xblockstack *pStack, size_t iIndex)
{
    if (!stackCheck(pStack))
        return nullptr;
    if (iIndex >= pStack->Count) {
        tuzRaiseRange();
        return nullptr;
    }
    return itemAt(pStack, iIndex);
}

ptr tuzBlockStackAdd(xblockstack *pStack) { return stackCheck(pStack) ? addSlot(pStack) : nullptr; }

bool tuzBlockStackPush(xblockstack *pStack, const void *pItem)
{
    if (!stackCheck(pStack))
        return false;
    if (!pItem) {
        tuzRaiseArgument();
        return false;
    }
    // Blocks never move, so a live item of this stack stays readable across growth.
    bytes slot = addSlot(pStack);
    if (!slot)
        return false;
    memmove(slot, pItem, pStack->ItemSize);
    return true;
}

bool tuzBlockStackPop(xblockstack *pStack, void *pItem)
{
    if (!stackCheck(pStack))
        return false;
    const bytes top = peekAt(pStack, 0);
    if (!top)
        return false;
    if (pItem)
        memmove(pItem, top, pStack->ItemSize);
    pStack->Count--;
    return true;
}

ptr tuzBlockStackPeek(xblockstack *pStack, size_t iDepth) { return (ptr)tuzBlockStackConstPeek(pStack, iDepth); }

const void *tuzBlockStackConstPeek(const xblockstack *pStack, size_t iDepth)
{
    return stackCheck(pStack) ? peekAt(pStack, iDepth) : nullptr;
}

ptr tuzBlockStackTop(xblockstack *pStack) { return (ptr)tuzBlockStackConstPeek(pStack, 0); }
const void *tuzBlockStackConstTop(const xblockstack *pStack) { return tuzBlockStackConstPeek(pStack, 0); }

}  // extern "C"
