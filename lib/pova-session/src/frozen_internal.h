/* The frozen snapshot object. Only the reference count changes after
 * creation; every pointer below is owned by the snapshot. */
#ifndef POVA_SESSION_FROZEN_INTERNAL_H
#define POVA_SESSION_FROZEN_INTERNAL_H

#include <pova/session.h>

#include <atomic>
#include <stddef.h>
#include <stdint.h>

struct pova_session_snapshot {
    std::atomic<uint32_t> refs{1};
    pova_session_config config{}; /* its texts point at the copies below */
    char *summaryStyle = nullptr;
    char *snapshotPath = nullptr;
    pova_session_state state = POVA_SESSION_STATE_IDLE;
    uint64_t currentTurn = 0;
    pova_session_budget budget{};
    pova_session_stats stats{};
    pova_session_tail tail{};
    pova_session_summary summary{}; /* sText owned */
    pova_pending_tool_call *pending = nullptr; /* texts owned */
    size_t pendingCount = 0;
    char **readFiles = nullptr;
    size_t readCount = 0;
    char **modifiedFiles = nullptr;
    size_t modifiedCount = 0;
    bool ready = false; /* request holds the render, else error the reason */
    pova_request request{};
    pova_error error{};
};

#endif
