/* What the render and the driver keep to themselves: the file-ledger block
 * the compaction prompt repeats, and the batch execution step of the tool
 * loop. */
#ifndef POVA_SESSION_RENDER_INTERNAL_H
#define POVA_SESSION_RENDER_INTERNAL_H

#include <pova/session.h>

#include <stddef.h>

namespace pova::session {

struct JournalText;

/* The read-files and modified-files blocks of the summary bridge, which
 * the compaction prompt repeats. */
void fileLedgerBlock(JournalText &text, const pova_session *s);

}  // namespace pova::session

/* Runs calls through the executor (a batch, or one by one) and records
 * every result in input order for ctx->uTurn, counting them in *recorded. */
extern "C" bool povaSessionExecuteToolBatch(pova_session *session, const pova_executor *executor,
                                            const pova_tool_call *calls, size_t count,
                                            const pova_executor_ctx *ctx, uint32_t *recorded, pova_error *error);

#endif
