/* The pairing check of a hooked render: with at most half the slots in use
 * linear probing stays short, and a render with no calls costs one small
 * zeroed table. */
#include "render_internal.h"
#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

// FNV-1a over the eight bytes of turn, lowest first, and then the bytes of id. Equal ids in
// different turns are separate keys, since an id need only be unique within its turn.
uint64_t keyHash(uint64_t turn, const char *id)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 8; i++) {
        h ^= (turn >> (8 * i)) & 0xFF;
        h *= 0x100000001B3ull;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p; p++) {
        h ^= *p;
        h *= 0x100000001B3ull;
    }
    return h;
}

}  // namespace

PairingTable::~PairingTable() { free(slots_); }

bool PairingTable::init(size_t keys)
{
    // The size is the smallest power of two above twice the keys, and at least 16: 7 keys give 16,
    // 8 give 32. The power of two makes mask_ work, and the spare slots guarantee that the probe
    // in find ends.
    size_t size = 16;
    while (size <= 2 * keys) {
        if (size > SIZE_MAX / 4)
            return false;
        size *= 2;
    }
    slots_ = static_cast<Slot *>(allocZeroed(size, sizeof(Slot)));
    mask_ = size - 1;
    return slots_ != nullptr;
}

PairingTable::Slot &PairingTable::find(uint64_t turn, const char *id)
{
    size_t i = keyHash(turn, id) & mask_;
    while (slots_[i].id && (slots_[i].turn != turn || strcmp(slots_[i].id, id) != 0))
        i = (i + 1) & mask_;
    Slot &slot = slots_[i];
    if (!slot.id) {
        // Only the pointer is stored, so the id must outlive the table.
        slot.id = id;
        slot.turn = turn;
    }
    return slot;
}

void PairingTable::noteCall(uint64_t turn, const char *id, bool kept)
{
    Slot &slot = find(turn, id);
    slot.call = true;
    slot.callKept = kept;
}

void PairingTable::noteResult(uint64_t turn, const char *id, bool kept)
{
    Slot &slot = find(turn, id);
    slot.result = true;
    slot.resultKept = kept;
}

bool PairingTable::broken() const
{
    for (size_t i = 0; i <= mask_; i++) {
        const Slot &slot = slots_[i];
        // A key with just one half is not broken.
        if (slot.id && slot.call && slot.result && slot.callKept != slot.resultKept)
            return true;
    }
    return false;
}

}  // namespace pova::session
