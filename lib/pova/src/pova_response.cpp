/* The bridge from a completed response back to the conversation: the
 * assistant message a response becomes (replaying signed reasoning as parts
 * so a thinking block returns with its signature), and the response's
 * release. */
#include "pova_internal.h"

namespace pova {

namespace {

constexpr const char *kThinkingSignature = "thinking_signature";

bool responseConsistent(const pova_response *r)
{
    return (r->pBlocks || !r->iBlockCount) && (r->pToolCalls || !r->iToolCallCount);
}

bool isSigned(const pova_response *r)
{
    for (size_t i = 0; i < r->iBlockCount; i++)
        if (r->pBlocks[i].eKind == POVA_BLOCK_REASONING && nonEmpty(r->pBlocks[i].sNative))
            return true;
    return false;
}

/* A TEXT or REASONING part holding text, appended to msg. */
bool appendTextPart(pova_message *msg, pova_part_kind kind, const char *text)
{
    pova_part part;
    povaPartInit(&part, kind);
    if (!povaPartSetText(&part, text))
        return false;
    part.eKind = kind;
    if (takePart(msg, &part))
        return true;
    povaPartUnit(&part);
    return false;
}

/* Signatures are opaque provider texts, not JSON: the part is built
 * directly instead of through the JSON-checking native setter. */
bool appendSignaturePart(pova_message *msg, const char *signature)
{
    pova_part part;
    povaPartInit(&part, POVA_PART_NATIVE);
    bool ok = copyText(signature, &part.sText) && copyText(kThinkingSignature, &part.sNativeType) &&
              takePart(msg, &part);
    if (!ok)
        povaPartUnit(&part);
    return ok;
}

bool appendSignedBlocks(const pova_response *r, pova_message *msg)
{
    bool text = false;
    for (size_t i = 0; i < r->iBlockCount; i++) {
        const pova_block &b = r->pBlocks[i];
        if (b.eKind == POVA_BLOCK_TEXT) {
            if (!appendTextPart(msg, POVA_PART_TEXT, b.sText))
                return false;
            text = true;
        } else if (b.eKind == POVA_BLOCK_REASONING) {
            if (!appendTextPart(msg, POVA_PART_REASONING, b.sText))
                return false;
            if (nonEmpty(b.sNative) && !appendSignaturePart(msg, b.sNative))
                return false;
        }
    }
    // An empty content adds no part: the Messages dialect refuses empty text.
    return text || !nonEmpty(r->sContent) || appendTextPart(msg, POVA_PART_TEXT, r->sContent);
}

bool buildFromResponse(const pova_response *r, pova_message *msg)
{
    if (!responseConsistent(r) || !povaMessageSetReasoning(msg, r->sReasoningContent))
        return false;
    if (isSigned(r)) {
        if (!appendSignedBlocks(r, msg))
            return false;
    } else if (r->sContent && !povaMessageSetContent(msg, r->sContent)) {
        return false;
    }
    for (size_t i = 0; i < r->iToolCallCount; i++) {
        const pova_tool_call &c = r->pToolCalls[i];
        if (!povaMessageAddToolCall(msg, c.sId, c.sName, c.sArgumentsJson))
            return false;
    }
    return true;
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" {

bool povaMessageFromResponse(const pova_response *response, pova_message *msg)
{
    if (!response || !msg)
        return false;
    povaMessageInit(msg, POVA_ROLE_ASSISTANT);
    if (buildFromResponse(response, msg))
        return true;
    povaMessageUnit(msg);
    return false;
}

void povaResponseDestroy(pova_response *response)
{
    if (!response)
        return;
    tuzFree(response->sId);
    tuzFree(response->sModel);
    tuzFree(response->sContent);
    tuzFree(response->sReasoningContent);
    tuzFree(response->sRefusal);
    tuzFree(response->sFinishReason);
    tuzFree(response->sRequestId);
    for (size_t i = 0; response->pBlocks && i < response->iBlockCount; i++) {
        tuzFree(response->pBlocks[i].sText);
        tuzFree(response->pBlocks[i].sNative);
    }
    tuzFree(response->pBlocks);
    for (size_t i = 0; response->pToolCalls && i < response->iToolCallCount; i++)
        toolCallUnit(&response->pToolCalls[i]);
    tuzFree(response->pToolCalls);
    tuzFree(response);
}

}  // extern "C"
