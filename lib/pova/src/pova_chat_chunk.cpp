/* The streamed chat-completions chunk in one pass over its JSON events,
 * without building a tree: what the chunk reader takes from an ordinary
 * delta (id, model, the first choice's texts and finish reason). A chunk
 * that carries anything more the reader acts on, or that does not scan, is
 * left to the reader, which applies the same rules to the tree. */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

#include <tuz/json.h>

namespace pova {

namespace {

/* Decoded texts with escapes are copied here; more declines the chunk. */
constexpr size_t kScratchBytes = 1024;

enum : uint32_t {
    kRootId = 1u << 0,
    kRootModel = 1u << 1,
    kRootChoices = 1u << 2,
    kRootError = 1u << 3,
    kRootUsage = 1u << 4,
};

/* The members of a choice and of its delta the reader looks at; the
 * reasoning texts in the reader's order of preference. */
enum Field : uint32_t {
    kIndex,
    kDelta,
    kMessage,
    kFinish,
    kContent,
    kReasoningContent,
    kReasoning,
    kThinking,
    kRefusal,
    kToolCalls,
    kFieldCount
};

struct Choice {
    uint32_t seen;
    xstrview text[kFieldCount]; /* strings only; null Data otherwise */
    bool other;                 /* its index is a non-zero integer */
    bool deltaObject;
    bool needsTree;
};

struct Scan {
    const char *source;
    size_t sourceSize;
    char scratch[kScratchBytes];
    size_t scratchUsed;
    bool wantId, wantModel;
    uint32_t rootSeen;
    xstrview id, model;
    bool declined;
    bool inChoices, inElement, inDelta, chosen;
    Choice element;
    Choice choice;
};

bool named(const xjsonevent *e, const char *name, size_t size)
{
    return e->HasName && e->Name.Size == size && memcmp(e->Name.Data, name, size) == 0;
}

/* A text that stays valid after the scan: a view of the chunk, or a copy
 * in the scratch area, NUL-terminated when asked. */
bool keep(Scan &s, xstrview text, bool terminated, xstrview *out)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(text.Data), from = reinterpret_cast<uintptr_t>(s.source);
    bool inSource = at >= from && text.Size <= s.sourceSize && at - from <= s.sourceSize - text.Size;
    if (inSource && !terminated) {
        *out = text;
        return true;
    }
    if (text.Size + 1 > kScratchBytes - s.scratchUsed)
        return false;
    char *copy = s.scratch + s.scratchUsed;
    memcpy(copy, text.Data, text.Size);
    copy[text.Size] = '\0';
    s.scratchUsed += text.Size + 1;
    *out = xstrview{copy, text.Size};
    return true;
}

/* Scalars and ENDs: the events after which a value is complete. */
bool scalar(xjsoneventtype type) { return type != XJSON_EVENT_ARRAY_BEGIN && type != XJSON_EVENT_OBJECT_BEGIN; }

/* Root members (depth 1): the ones the reader looks at, each at most once. */
bool rootMember(Scan &s, const xjsonevent *e)
{
    struct Member {
        const char *name;
        size_t size;
        uint32_t bit;
    };
    static const Member kMembers[] = {{"id", 2, kRootId},
                                      {"model", 5, kRootModel},
                                      {"choices", 7, kRootChoices},
                                      {"error", 5, kRootError},
                                      {"usage", 5, kRootUsage}};
    for (const Member &m : kMembers) {
        if (!named(e, m.name, m.size))
            continue;
        if (s.rootSeen & m.bit)
            return false;
        s.rootSeen |= m.bit;
        switch (m.bit) {
        case kRootId:
            return e->Type != XJSON_EVENT_STRING || !s.wantId || keep(s, e->Value.String, true, &s.id);
        case kRootModel:
            return e->Type != XJSON_EVENT_STRING || !s.wantModel || keep(s, e->Value.String, true, &s.model);
        case kRootChoices:
            s.inChoices = e->Type == XJSON_EVENT_ARRAY_BEGIN;
            return true;
        default:
            // An error or usage object goes to the reader.
            return e->Type == XJSON_EVENT_NULL;
        }
    }
    return true;
}

struct FieldName {
    const char *name;
    size_t size;
    Field field;
};

constexpr FieldName kChoiceFields[] = {
    {"index", 5, kIndex}, {"delta", 5, kDelta}, {"message", 7, kMessage}, {"finish_reason", 13, kFinish}};
constexpr FieldName kDeltaFields[] = {{"content", 7, kContent},     {"reasoning_content", 17, kReasoningContent},
                                      {"reasoning", 9, kReasoning}, {"thinking", 8, kThinking},
                                      {"refusal", 7, kRefusal},     {"tool_calls", 10, kToolCalls}};

/* A member of the current choice (depth 3) or of its delta (depth 4). */
void choiceMember(Scan &s, const xjsonevent *e, bool delta)
{
    const FieldName *names = delta ? kDeltaFields : kChoiceFields;
    size_t count = delta ? sizeof kDeltaFields / sizeof *kDeltaFields : sizeof kChoiceFields / sizeof *kChoiceFields;
    Choice &c = s.element;
    for (size_t i = 0; i < count; i++) {
        const FieldName &m = names[i];
        if (!named(e, m.name, m.size))
            continue;
        if (c.seen & (1u << m.field)) {
            c.needsTree = true;
            return;
        }
        c.seen |= 1u << m.field;
        switch (m.field) {
        case kIndex:
            c.other = (e->Type == XJSON_EVENT_INT && e->Value.Integer != 0) ||
                      (e->Type == XJSON_EVENT_UINT && e->Value.Unsigned != 0);
            return;
        case kDelta:
            c.deltaObject = e->Type == XJSON_EVENT_OBJECT_BEGIN;
            s.inDelta = c.deltaObject;
            return;
        case kMessage:
            c.needsTree = c.needsTree || e->Type != XJSON_EVENT_NULL;
            return;
        case kToolCalls:
            c.needsTree = c.needsTree || e->Type == XJSON_EVENT_ARRAY_BEGIN;
            return;
        case kRefusal:
            c.needsTree = c.needsTree || e->Type == XJSON_EVENT_STRING;
            return;
        default:
            if (e->Type == XJSON_EVENT_STRING && !keep(s, e->Value.String, false, &c.text[m.field]))
                c.needsTree = true;
            return;
        }
    }
}

/* The first choice whose index is zero or missing is the one read; a
 * choice that is no object counts with nothing in it. */
void elementEnd(Scan &s)
{
    if (!s.chosen && !s.element.other) {
        s.chosen = true;
        s.choice = s.element;
    }
    s.element = Choice{};
}

xjsonvisitaction visit(const xjsonevent *e, ptr user)
{
    Scan &s = *static_cast<Scan *>(user);
    bool ok = true;
    if (e->Depth == 0) {
        ok = e->Type == XJSON_EVENT_OBJECT_BEGIN || e->Type == XJSON_EVENT_OBJECT_END;
    } else if (e->Depth == 1) {
        if (e->Type == XJSON_EVENT_ARRAY_END)
            s.inChoices = false;
        else if (e->Type != XJSON_EVENT_OBJECT_END)
            ok = rootMember(s, e);
    } else if (s.inChoices && !s.chosen) {
        if (e->Depth == 2) {
            // An element ends with its END, or is a scalar; an array
            // element's content is deeper and never read.
            s.inElement = e->Type == XJSON_EVENT_OBJECT_BEGIN;
            if (!s.inElement && scalar(e->Type))
                elementEnd(s);
        } else if (s.inElement && e->Depth == 3) {
            if (e->Type == XJSON_EVENT_OBJECT_END)
                s.inDelta = false;
            else if (e->Type != XJSON_EVENT_ARRAY_END)
                choiceMember(s, e, false);
        } else if (s.inDelta && e->Depth == 4 && e->Type != XJSON_EVENT_OBJECT_END &&
                   e->Type != XJSON_EVENT_ARRAY_END) {
            choiceMember(s, e, true);
        }
    }
    if (ok)
        return XJSON_VISIT_NEXT;
    s.declined = true;
    return XJSON_VISIT_STOP;
}

bool present(xstrview text) { return text.Data != nullptr; }

}  // namespace

ChunkRead readStreamChunk(Assembly &call, const char *text, size_t length)
{
    Scan s;
    s.source = text;
    s.sourceSize = length;
    s.scratchUsed = 0;
    s.wantId = !call.response || !call.response->sId;
    s.wantModel = !call.response || !call.response->sModel;
    s.rootSeen = 0;
    s.id = s.model = xstrview{};
    s.declined = s.inChoices = s.inElement = s.inDelta = s.chosen = false;
    s.element = s.choice = Choice{};
    {
        KeepError keep;
        xjsonreadconfig config;
        tuzJsonReadConfigInit(&config);
        config.BigInteger = XJSON_BIGINT_FLOAT;
        if (length > config.MaxInputBytes)
            config.MaxInputBytes = length;
        if (tuzJsonVisit(xstrview{text, length}, &config, visit, &s) != XJSON_VISIT_DONE || s.declined ||
            s.choice.needsTree)
            return ChunkRead::Declined;
    }
    if (!setMetadata(call, s.id.Data, s.model.Data))
        return ChunkRead::Failed;
    const Choice &c = s.choice;
    if (present(c.text[kContent]) &&
        !povaResponseAppendDelta(call, POVA_BLOCK_TEXT, c.text[kContent].Data, c.text[kContent].Size))
        return ChunkRead::Failed;
    for (uint32_t f = kReasoningContent; f <= kThinking; f++) {
        if (!present(c.text[f]))
            continue;
        if (!povaResponseAppendDelta(call, POVA_BLOCK_REASONING, c.text[f].Data, c.text[f].Size))
            return ChunkRead::Failed;
        break;
    }
    if (present(c.text[kFinish]) && !recordFinish(call, c.text[kFinish].Data, c.text[kFinish].Size))
        return ChunkRead::Failed;
    call.modelData = true;
    return ChunkRead::Applied;
}

}  // namespace pova
