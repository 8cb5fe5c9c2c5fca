/* Tool calls and results keyed by (turn, id): the open-addressing table
 * behind the render's pairing check and the pair safety of a boundary. At
 * most half its slots are in use, so linear probing stays short and a
 * ledger is checked in one pass. */
#ifndef POVA_SESSION_PAIRING_INTERNAL_H
#define POVA_SESSION_PAIRING_INTERNAL_H

#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace pova::session {

inline uint64_t turnIdHash(uint64_t turn, const char *id)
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

/* Value per (turn, id); ids stay borrowed from the ledger. Value is a plain
 * record that starts zeroed. */
template <class Value>
class TurnIdTable {
public:
    TurnIdTable() = default;
    TurnIdTable(const TurnIdTable &) = delete;
    TurnIdTable &operator=(const TurnIdTable &) = delete;
    ~TurnIdTable() { free(slots_); }

    /* Room for keys distinct keys; false when memory ran out. */
    bool init(size_t keys)
    {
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

    Value &at(uint64_t turn, const char *id)
    {
        size_t i = turnIdHash(turn, id) & mask_;
        while (slots_[i].id && (slots_[i].turn != turn || strcmp(slots_[i].id, id) != 0))
            i = (i + 1) & mask_;
        Slot &slot = slots_[i];
        if (!slot.id) {
            slot.id = id;
            slot.turn = turn;
        }
        return slot.value;
    }

    /* Whether holds(value) for every key noted. */
    template <class Holds>
    bool all(Holds holds) const
    {
        for (size_t i = 0; i <= mask_; i++)
            if (slots_[i].id && !holds(slots_[i].value))
                return false;
        return true;
    }

private:
    struct Slot {
        const char *id; /* NULL: free */
        uint64_t turn;
        Value value;
    };
    Slot *slots_ = nullptr;
    size_t mask_ = 0;
};

}  // namespace pova::session

#endif
