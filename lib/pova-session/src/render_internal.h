/* What the render and the driver keep to themselves: the table that checks
 * tool-call pairing after a render hook dropped entries, and the batch
 * execution step of the tool loop. */
#ifndef POVA_SESSION_RENDER_INTERNAL_H
#define POVA_SESSION_RENDER_INTERNAL_H

#include <pova/session.h>

#include <stddef.h>
#include <stdint.h>

namespace pova::session {

struct JournalText;

/* The read-files and modified-files blocks of the summary bridge, which
 * the compaction prompt repeats. */
void fileLedgerBlock(JournalText &text, const pova_session *s);

/* Calls and results of one render keyed by (turn, id), each noted with
 * whether the hook kept it. Open addressing in a power-of-two table. */
class PairingTable {
public:
    PairingTable() = default;
    PairingTable(const PairingTable &) = delete;
    PairingTable &operator=(const PairingTable &) = delete;
    ~PairingTable();

    /* Room for keys notes; false when memory ran out. */
    bool init(size_t keys);
    /* id stays borrowed until the check. */
    void noteCall(uint64_t turn, const char *id, bool kept);
    void noteResult(uint64_t turn, const char *id, bool kept);
    /* A kept half whose existing partner was skipped. */
    bool broken() const;

private:
    struct Slot {
        const char *id; /* NULL: free */
        uint64_t turn;
        bool call, callKept, result, resultKept;
    };
    Slot &find(uint64_t turn, const char *id);

    Slot *slots_ = nullptr;
    size_t mask_ = 0;
};

}  // namespace pova::session

/* Runs calls through the executor (a batch, or one by one) and records
 * every result in input order for ctx->uTurn, counting them in *recorded. */
extern "C" bool povaSessionExecuteToolBatch(pova_session *session, const pova_executor *executor,
                                            const pova_tool_call *calls, size_t count,
                                            const pova_executor_ctx *ctx, uint32_t *recorded, pova_error *error);

#endif
