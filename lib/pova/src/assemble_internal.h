/* Response assembly: the state a call owns while provider output arrives,
 * the operations the dialects feed it through, the stream events they emit,
 * and the finalization that turns it into the caller's pova_response.
 *
 * The call fills the context members before the first datum (its error
 * record, stream callbacks, status, request id, effective model and the
 * tool-call hook) and reads the outcome flags afterwards. Every operation
 * reports failure by returning false with the call's error set. */
#ifndef POVA_ASSEMBLE_INTERNAL_H
#define POVA_ASSEMBLE_INTERNAL_H

#include <pova/pova.h>

#include <stddef.h>

namespace pova {

/* A provider item id of the Responses map: at most 63 bytes. */
constexpr size_t kMaxItemIdBytes = 63;

/* The length and allocated size of one growing text. */
struct TextExtent {
    size_t length;
    size_t capacity;
};

struct ToolSlotText {
    TextExtent id;
    TextExtent name;
    TextExtent arguments;
};

struct ItemMapEntry {
    char id[kMaxItemIdBytes + 1];
    size_t idLength;
    size_t slot;
};

/* pOnToolCall as the call binds it: false drops the call. */
typedef bool (*ToolCallHook)(void *context, pova_tool_call *call, size_t index);

struct Assembly {
    /* Context, set by the call. */
    pova_error *error;                /* the call's own record */
    pova_stream_callbacks callbacks;  /* OnEvent NULL: no events */
    uint32_t httpStatus;
    const char *requestId;            /* borrowed; NULL or empty: none */
    const char *model;                /* the effective model, borrowed */
    ToolCallHook onToolCall;          /* NULL without a pOnToolCall hook */
    void *hookContext;

    /* The response under assembly, created on first need. */
    pova_response *response;
    TextExtent *blockText; /* parallel to the blocks */
    size_t blockCap;
    ToolSlotText *toolText; /* parallel to the tool calls */
    size_t toolTextCap;
    /* Messages: provider content-block index -> slot + 1 (0: none). */
    size_t *blockMap;
    size_t blockMapCap;
    /* Responses: provider item id -> slot. */
    ItemMapEntry *itemMap;
    size_t itemCount;
    size_t itemCap;

    /* Outcomes, read by the call. */
    uint64_t firstTokenMs;     /* monotonic ms of the first model delta; 0 unset */
    bool terminal;             /* the dialect saw its terminal event */
    bool finishRecorded;       /* a provider finish reason arrived */
    bool modelData;            /* an event or body was parsed */
    bool cancelledByCallback;  /* a stream callback returned false */
    bool toolCallDropped;      /* the hook removed a tool call */
};

/* Zeroes the state. */
void assemblyInit(Assembly &call);
/* Frees an undelivered response and the maps; the state is left zeroed. */
void assemblyUnit(Assembly &call);
/* Hands the response over (NULL when none); the call keeps nothing. */
pova_response *assemblyTake(Assembly &call);

/* Calls OnEvent; false cancels the call (CANCELLED). */
bool povaEmitEvent(Assembly &call, const pova_event &event);
/* Emits RESPONSE_START with the call's status and request id. */
bool emitResponseStart(Assembly &call);

bool ensureResponse(Assembly &call);
/* Each stored only when the response has none yet; NULL or empty skips. */
bool setMetadata(Assembly &call, const char *id, const char *model);
/* kind TEXT or REASONING; empty text does nothing. */
extern "C" bool povaResponseAppendDelta(Assembly &call, pova_block_kind kind, const char *text, size_t length);
/* Appends to sNative of the last block of kind; none: nothing. */
bool appendNative(Assembly &call, pova_block_kind kind, const char *text, size_t length);

/* A delta text of a tool call; NULL or length 0: none. */
struct Delta {
    const char *text;
    size_t length;
};

extern "C" bool povaResponseAppendToolDelta(Assembly &call, size_t index, Delta id, Delta name, Delta arguments);
extern "C" bool povaResponseAddToolBlock(Assembly &call, size_t index);
/* The next free tool-call index. */
size_t toolCallCount(const Assembly &call);
/* An empty text stores NULL. */
bool recordFinish(Assembly &call, const char *raw, size_t length);
bool recordRefusal(Assembly &call, const char *text, size_t length);
bool recordUsage(Assembly &call, const pova_usage &usage);
/* The response's usage so far (zero before the response exists). */
pova_usage currentUsage(const Assembly &call);

bool mapBlockIndex(Assembly &call, size_t blockIndex, size_t slot);
/* slot + 1, or 0 when unmapped. */
size_t lookupBlockIndex(const Assembly &call, size_t blockIndex);
/* false for an id of 64 bytes or more (nothing recorded, no error set) or
 * an allocation failure (error set). */
bool mapItem(Assembly &call, const char *id, size_t length, size_t slot);
bool lookupItem(const Assembly &call, const char *id, size_t length, size_t *slot);

extern "C" pova_finish povaFinishFromReason(const char *raw, bool hasToolCalls);

/* The nine finalization steps; RESPONSE_DONE last. */
bool povaResponseFinalize(Assembly &call);

/* Fills the provider fields, cut to their capacity. */
void setProviderField(char *field, size_t capacity, const char *text, size_t length);
template <size_t N> void setProviderField(char (&field)[N], const char *text, size_t length)
{
    setProviderField(field, N, text, length);
}

/* Sets code and message; the call's error keeps its provider fields. */
bool fail(Assembly &call, pova_error_code code, const char *message);

}  // namespace pova

#endif
