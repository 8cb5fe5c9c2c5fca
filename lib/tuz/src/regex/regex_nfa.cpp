/* The Pike machine: a breadth-first list of threads in priority order, one
 * step per byte, for the captures the DFA cannot give. Threads share save-slot
 * rows by reference count and copy a row only when they write a new position
 * into it, so memory stays within the number of threads. */
#include "regex/regex_exec.h"

#include <cassert>

namespace tuz::regex {
namespace {

class Pike {
public:
    Pike(Context &x, size_t spanCount) : x_(x), p_(*x.Code), slots_(2 * spanCount), cells_(uint32_t(slots_ + 1)) {}

    /* Resets the rows: row 0 holds no positions and is never reused. */
    bool reset()
    {
        x_.RowCells = cells_;
        x_.Cells.Size = 0;
        if (!x_.Cells.reserve(x_.Alloc, size_t(16) * cells_))
            return false;
        for (uint32_t k = 0; k < slots_; k++)
            x_.Cells.Data[k] = -1;
        x_.Cells.Data[slots_] = 1;
        x_.Rows = 1;
        x_.FreeRow = 0;
        for (uint32_t i = 0; i <= p_.PatternCount; i++)
            x_.BestRow[i] = 0;
        return true;
    }

    /* Expands the to-expand list at position i (the set then serves as the
     * visited set) into the expanded list: RANGE and accepting MATCH threads
     * in priority order. */
    int expand(size_t i, uint32_t ctx)
    {
        SparseSet &todo = x_.Sets[0], &out = x_.Sets[1];
        Buf<Thread> &stack = x_.Threads;
        stack.Size = 0;
        if (!stack.reserve(x_.Alloc, todo.Size))
            return kExecMemory;
        for (uint32_t k = todo.Size; k-- > 0;)
            stack.Data[stack.Size++] = Thread{todo.Dense[k], todo.Rows[k]};
        todo.Size = out.Size = 0;
        while (stack.Size) {
            Thread t = stack.Data[--stack.Size];
            uint32_t pc = t.Pc, row = t.Row;
            for (;;) {
                if (!pc || todo.contains(pc)) {
                    release(row);
                    break;
                }
                todo.insert(pc, 0);
                uint64_t w = p_.Code[pc];
                uint32_t next = instNext(w), param = instParam(w);
                Opcode op = instOp(w);
                if (op == OP_SPLIT) {
                    if (param) {
                        if (!stack.push(x_.Alloc, Thread{param, row}))
                            return kExecMemory;
                        count(row)++;
                    }
                    pc = next;
                } else if (op == OP_MATCH && next) {
                    if (param < slots_ && cell(row, param) != int64_t(i)) {
                        uint32_t copy;
                        int rc = take(&copy);
                        if (rc < 0)
                            return rc;
                        memcpy(&cell(copy, 0), &cell(row, 0), slots_ * sizeof(int64_t));
                        cell(copy, param) = int64_t(i);
                        release(row);
                        row = copy;
                    }
                    pc = next;
                } else if (op == OP_ASSERT) {
                    if ((param & ~ctx) != 0) {
                        release(row);
                        break;
                    }
                    pc = next;
                } else {
                    out.insert(pc, row);
                    break;
                }
            }
        }
        return 1;
    }

    /* Steps the expanded threads over c into the to-expand list. A match of
     * a pattern cuts that pattern's later (lower-priority) threads. */
    void step(uint32_t c, bool record, size_t i)
    {
        SparseSet &todo = x_.Sets[0], &out = x_.Sets[1];
        uint32_t stamp = nextStamp(x_);
        todo.Size = 0;
        for (uint32_t k = 0; k < out.Size; k++) {
            uint32_t pc = out.Dense[k], row = out.Rows[k], pattern = p_.SetIndex[pc];
            if (x_.Stamp[pattern] == stamp) {
                release(row);
                continue;
            }
            uint64_t w = p_.Code[pc];
            if (instOp(w) == OP_RANGE) {
                uint32_t next = instNext(w);
                if (c >= rangeLow(w) && c <= rangeHigh(w) && next && !todo.contains(next))
                    todo.insert(next, row);
                else
                    release(row);
            } else if (record) {
                if (x_.BestRow[pattern])
                    release(x_.BestRow[pattern]);
                x_.BestRow[pattern] = row;
                x_.BestEnd[pattern] = i;
                x_.Stamp[pattern] = stamp;
            } else {
                release(row);
            }
        }
    }

    int result(size_t spanCount, xregexspan *spans, uint32_t *matched)
    {
        uint32_t row = x_.BestRow[1];
        if (!row)
            return 0;
        for (size_t k = 0; k < spanCount; k++) {
            int64_t b = cell(row, uint32_t(2 * k));
            int64_t e = k == 0 ? int64_t(x_.BestEnd[1]) : cell(row, uint32_t(2 * k + 1));
            bool set = b >= 0 && e >= 0;
            spans[k] = set ? xregexspan{size_t(b), size_t(e)} : xregexspan{0, 0};
            matched[k] = set;
        }
        assert(matched[0]);
        return 1;
    }

private:
    int64_t &cell(uint32_t row, uint32_t k) { return x_.Cells.Data[size_t(row) * cells_ + k]; }
    int64_t &count(uint32_t row) { return cell(row, slots_); }

    /* A row from the free list or the end of the array, count 1. */
    int take(uint32_t *out)
    {
        uint32_t row = x_.FreeRow;
        if (row) {
            x_.FreeRow = uint32_t(count(row));
        } else {
            if (x_.Rows == UINT32_MAX)
                return kExecFailed;
            row = x_.Rows;
            if (!x_.Cells.reserve(x_.Alloc, (size_t(row) + 1) * cells_))
                return kExecMemory;
            x_.Rows++;
        }
        count(row) = 1;
        *out = row;
        return 1;
    }
    void release(uint32_t row)
    {
        assert(count(row) > 0);
        if (--count(row) == 0 && row != 0) {
            count(row) = x_.FreeRow;
            x_.FreeRow = row;
        }
    }

    Context &x_;
    const Program &p_;
    uint32_t slots_;
    uint32_t cells_;
};

}  // namespace

int nfaRun(Context &x, const uint8_t *text, size_t length, size_t start, size_t stop, Entry entry, bool endOnly,
           size_t spanCount, xregexspan *spans, uint32_t *matched)
{
    assert(spanCount >= 1 && start <= stop && stop <= length);
    if (spanCount > (UINT32_MAX - 1) / 2)
        return kExecFailed;
    Pike pike(x, spanCount);
    if (!reserveSets(x) || !pike.reset())
        return kExecMemory;
    SparseSet &todo = x.Sets[0];
    todo.Size = 0;
    todo.insert(x.Code->Entries[entry], 0);
    for (size_t i = start;; i++) {
        uint32_t c = i < length ? text[i] : kEndMarker;
        uint32_t ctx = assertionContext(previousFlags(i ? text[i - 1] : kEndMarker, false), c, false);
        int rc = pike.expand(i, ctx);
        if (rc < 0)
            return rc;
        pike.step(c, !endOnly || i == length, i);
        // Past stop nothing can change the result; without threads nothing can.
        if (i == stop || todo.Size == 0)
            break;
    }
    return pike.result(spanCount, spans, matched);
}

}  // namespace tuz::regex
