/* Content parts and messages: their failure-atomic setters (copy first,
 * then replace), the deep copy every owned slot is made with, and the
 * deterministic token estimates the budgets count with. */
#include "pova_internal.h"

namespace pova {

namespace {

// Builds, copies, frees and measures messages and their parts. Setters check their input and copy
// it before they change the target, so a failed call leaves the old value in place. The body of a
// message is either its content or its parts: setting content drops the parts, and adding a part
// drops the content. copyMessage goes through the same setters, so a copy passes the same checks
// as new input. The Unit functions free everything and zero the struct, so calling one twice frees
// nothing twice.
constexpr size_t kFirstParts = 4;
constexpr size_t kFirstToolCalls = 4;
// A flat charge for an image part, whatever its size or source.
constexpr size_t kImageTokens = 4096;
// Added once for each message, so even an empty one counts 12.
constexpr size_t kMessageTokens = 12;
constexpr size_t kToolCallTokens = 16;

bool setBytes(pova_part *part, const void *data, size_t size, const char *mediaType, pova_part_kind kind)
{
    // Null data is accepted only with size 0, which gives a part with no bytes; the media type is
    // required.
    if (!part || !nonEmpty(mediaType) || !utf8Valid(mediaType) || (!data && size))
        return false;
    char *media;
    if (!copyText(mediaType, &media))
        return false;
    uint8_t *copy = nullptr;
    if (size) {
        copy = static_cast<uint8_t *>(tuzMalloc(size));
        if (!copy) {
            tuzFree(media);
            return false;
        }
        memcpy(copy, data, size);
    }
    replaceText(&part->sMediaType, media);
    tuzFree(part->pData);
    part->pData = copy;
    part->iDataSize = size;
    // Bytes and a source URL exclude each other, and povaPartSetImageUrl drops the bytes in turn.
    replaceText(&part->sSourceUrl, nullptr);
    part->eKind = kind;
    return true;
}

/* A deep copy of every text and the bytes into an uninitialised *dst. */
bool copyPart(pova_part *dst, const pova_part *src)
{
    // Returns before *dst is initialised, so the caller must not release *dst after a failure.
    if (!src || (!src->pData && src->iDataSize))
        return false;
    povaPartInit(dst, src->eKind);
    bool ok = copyText(src->sText, &dst->sText) && copyText(src->sNativeType, &dst->sNativeType) &&
              copyText(src->sMediaType, &dst->sMediaType) && copyText(src->sSourceUrl, &dst->sSourceUrl) &&
              copyText(src->sDetail, &dst->sDetail);
    if (ok && src->iDataSize) {
        dst->pData = static_cast<uint8_t *>(tuzMalloc(src->iDataSize));
        ok = dst->pData != nullptr;
        if (ok) {
            memcpy(dst->pData, src->pData, src->iDataSize);
            // Set only once the bytes exist, so the size never describes a null pointer.
            dst->iDataSize = src->iDataSize;
        }
    }
    // povaPartInit nulled every pointer, so a half-made copy can be released as a whole.
    if (!ok)
        povaPartUnit(dst);
    return ok;
}

void releaseParts(pova_message *msg)
{
    // The array and its capacity stay for reuse; povaMessageUnit frees the array afterwards.
    for (size_t i = 0; i < msg->iPartCount; i++)
        povaPartUnit(&msg->pParts[i]);
    msg->iPartCount = 0;
}

/* ASCII bytes are counted eight at a time: the estimate walks whole
 * conversations, most of which is ASCII. */
size_t asciiRun(const unsigned char *p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, 8);
        // Tests the top bit of all eight bytes at once, which is set in every byte of a multi-byte
        // UTF-8 character. On a hit the loop below finds the exact place: with 10 ASCII bytes
        // before a 2-byte character, one word passes and the byte loop stops at 10.
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < n && p[i] < 0x80)
        i++;
    return i;
}

}  // namespace

void toolCallUnit(pova_tool_call *call)
{
    tuzFree(call->sId);
    tuzFree(call->sName);
    tuzFree(call->sArgumentsJson);
    *call = pova_tool_call{};
}

bool takePart(pova_message *msg, pova_part *part)
{
    // Growing comes first, so a failure leaves the content and the caller's part unchanged.
    if (!grow(msg->pParts, msg->iPartCap, msg->iPartCount + 1, kFirstParts))
        return false;
    msg->pParts[msg->iPartCount++] = *part;
    *part = pova_part{};
    replaceText(&msg->sContent, nullptr);
    return true;
}

bool copyMessage(pova_message *dst, const pova_message *src)
{
    // Done before the checks, so a refused source still leaves *dst with nothing to free.
    povaMessageInit(dst, POVA_ROLE_SYSTEM);
    if (!src || static_cast<unsigned>(src->eRole) > POVA_ROLE_TOOL || (src->iToolCallCount && !src->pToolCalls) ||
        (src->iPartCount && !src->pParts))
        return false;
    dst->eRole = src->eRole;
    // Null content is skipped because its setter would turn it into empty text, and null native
    // JSON because its setter would refuse it. The other two setters store null as null.
    bool ok = (!src->sContent || povaMessageSetContent(dst, src->sContent)) &&
              povaMessageSetReasoning(dst, src->sReasoningContent) &&
              povaMessageSetToolCallId(dst, src->sToolCallId) &&
              (!src->sNative || povaMessageSetNative(dst, src->sNative));
    for (size_t i = 0; ok && i < src->iToolCallCount; i++) {
        const pova_tool_call &c = src->pToolCalls[i];
        ok = povaMessageAddToolCall(dst, c.sId, c.sName, c.sArgumentsJson);
    }
    // Parts have to follow the content, since povaMessageSetContent would release them. A source
    // that has both ends up with its parts only.
    for (size_t i = 0; ok && i < src->iPartCount; i++)
        ok = povaMessageAddPart(dst, &src->pParts[i]);
    if (!ok)
        povaMessageUnit(dst);
    return ok;
}

bool contentMessage(pova_message *msg, pova_role role, const char *text, const char *toolCallId)
{
    povaMessageInit(msg, role);
    if (povaMessageSetContent(msg, text) && (!toolCallId || povaMessageSetToolCallId(msg, toolCallId)))
        return true;
    povaMessageUnit(msg);
    return false;
}

bool keptOrReleased(pova_message *msg, bool kept)
{
    if (!kept)
        povaMessageUnit(msg);
    return kept;
}

}  // namespace pova

using namespace pova;

extern "C" {

void povaPartInit(pova_part *part, pova_part_kind kind)
{
    if (!part)
        return;
    *part = pova_part{};
    part->eKind = kind;
}

void povaPartUnit(pova_part *part)
{
    if (!part)
        return;
    tuzFree(part->sText);
    tuzFree(part->sNativeType);
    tuzFree(part->sMediaType);
    tuzFree(part->sSourceUrl);
    tuzFree(part->sDetail);
    tuzFree(part->pData);
    *part = pova_part{};
}

bool povaPartSetText(pova_part *part, const char *text)
{
    char *copy;
    // Null passes the UTF-8 check and is stored as empty text.
    if (!part || !utf8Valid(text) || !copyTextOr(text, "", &copy))
        return false;
    replaceText(&part->sText, copy);
    part->eKind = POVA_PART_TEXT;
    return true;
}

bool povaPartSetImageData(pova_part *part, const void *data, size_t size, const char *mediaType)
{
    return setBytes(part, data, size, mediaType, POVA_PART_IMAGE);
}

bool povaPartSetAudioData(pova_part *part, const void *data, size_t size, const char *mediaType)
{
    return setBytes(part, data, size, mediaType, POVA_PART_AUDIO);
}

bool povaPartSetFileData(pova_part *part, const void *data, size_t size, const char *mediaType)
{
    return setBytes(part, data, size, mediaType, POVA_PART_FILE);
}

bool povaPartSetImageUrl(pova_part *part, const char *url, const char *mediaType)
{
    if (!part || !nonEmpty(url) || !utf8Valid(url) || !utf8Valid(mediaType))
        return false;
    char *urlCopy, *mediaCopy;
    if (!copyText(url, &urlCopy))
        return false;
    if (!copyText(mediaType, &mediaCopy)) {
        tuzFree(urlCopy);
        return false;
    }
    // A null media type keeps the one the part already has; mediaCopy is null then, so nothing is
    // left to free.
    if (mediaType)
        replaceText(&part->sMediaType, mediaCopy);
    replaceText(&part->sSourceUrl, urlCopy);
    tuzFree(part->pData);
    part->pData = nullptr;
    part->iDataSize = 0;
    part->eKind = POVA_PART_IMAGE;
    return true;
}

bool povaPartSetNative(pova_part *part, const char *nativeType, const char *json)
{
    if (!part || !nonEmpty(json) || !utf8Valid(nativeType) || !jsonValid(json))
        return false;
    char *typeCopy, *jsonCopy;
    if (!copyTextOr(nativeType, "", &typeCopy))
        return false;
    if (!copyText(json, &jsonCopy)) {
        tuzFree(typeCopy);
        return false;
    }
    replaceText(&part->sNativeType, typeCopy);
    // Native JSON shares sText with plain text, and eKind tells them apart; setting text later
    // replaces the JSON.
    replaceText(&part->sText, jsonCopy);
    part->eKind = POVA_PART_NATIVE;
    return true;
}

void povaMessageInit(pova_message *msg, pova_role role)
{
    if (!msg)
        return;
    *msg = pova_message{};
    msg->eRole = role;
}

void povaMessageUnit(pova_message *msg)
{
    if (!msg)
        return;
    tuzFree(msg->sContent);
    tuzFree(msg->sReasoningContent);
    tuzFree(msg->sToolCallId);
    tuzFree(msg->sNative);
    // The elements own memory of their own, so they are released before the arrays that hold them.
    for (size_t i = 0; i < msg->iToolCallCount; i++)
        toolCallUnit(&msg->pToolCalls[i]);
    tuzFree(msg->pToolCalls);
    releaseParts(msg);
    tuzFree(msg->pParts);
    *msg = pova_message{};
}

bool povaMessageSetContent(pova_message *msg, const char *text)
{
    char *copy;
    if (!msg || !utf8Valid(text) || !copyTextOr(text, "", &copy))
        return false;
    replaceText(&msg->sContent, copy);
    // The copy is already made, so text may even point into one of the parts released here.
    releaseParts(msg);
    return true;
}

bool povaMessageSetReasoning(pova_message *msg, const char *text)
{
    char *copy;
    if (!msg || !utf8Valid(text) || !copyText(text, &copy))
        return false;
    replaceText(&msg->sReasoningContent, copy);
    return true;
}

bool povaMessageSetToolCallId(pova_message *msg, const char *id)
{
    char *copy;
    if (!msg || !copyText(id, &copy))
        return false;
    replaceText(&msg->sToolCallId, copy);
    return true;
}

bool povaMessageSetNative(pova_message *msg, const char *json)
{
    char *copy;
    if (!msg || !nonEmpty(json) || !jsonValid(json) || !copyText(json, &copy))
        return false;
    replaceText(&msg->sNative, copy);
    return true;
}

bool povaMessageAddToolCall(pova_message *msg, const char *id, const char *name, const char *args)
{
    if (!msg || !nonEmpty(name))
        return false;
    pova_tool_call call{};
    // The call starts zeroed and the chain stops at the first failure, so toolCallUnit frees
    // exactly what was copied. Growing is last, and the count rises only after it succeeds. Null
    // arguments become "{}", an empty JSON object.
    bool ok = copyTextOr(id, "", &call.sId) && copyText(name, &call.sName) &&
              copyTextOr(args, "{}", &call.sArgumentsJson) &&
              grow(msg->pToolCalls, msg->iToolCallCap, msg->iToolCallCount + 1, kFirstToolCalls);
    if (!ok) {
        toolCallUnit(&call);
        return false;
    }
    msg->pToolCalls[msg->iToolCallCount++] = call;
    return true;
}

bool povaMessageAddPart(pova_message *msg, const pova_part *part)
{
    pova_part copy;
    if (!msg || !copyPart(&copy, part))
        return false;
    if (takePart(msg, &copy))
        return true;
    // takePart leaves its source untouched on failure, so the copy is still owned here.
    povaPartUnit(&copy);
    return false;
}

size_t povaEstimateTextTokens(const char *text)
{
    if (!text)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text), ascii = 0, wide = 0;
    for (size_t i = 0; i < n;) {
        size_t run = asciiRun(p + i, n - i);
        ascii += run;
        i += run;
        if (i == n)
            break;
        unsigned char lead = p[i];
        // The lead byte tells how many bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3. A
        // stray continuation byte gives 0 and is counted alone.
        size_t follow = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
        wide++;
        // Inside the text every byte is non-zero, so the continuation bytes
        // are skipped unexamined when they all lie before the end.
        i += follow < n - i ? follow + 1 : 1;
    }
    // Four ASCII bytes make one token, rounded up, and each wider character makes one: 10 ASCII
    // bytes and 2 wide characters give 2 + 1 + 2 = 5.
    return ascii / 4 + (ascii % 4 != 0) + wide;
}

size_t povaEstimateMessageTokens(const pova_message *msg)
{
    if (!msg)
        return 0;
    size_t total = povaEstimateTextTokens(msg->sContent) + povaEstimateTextTokens(msg->sReasoningContent) +
                   povaEstimateTextTokens(msg->sToolCallId) + kMessageTokens;
    for (size_t i = 0; msg->pParts && i < msg->iPartCount; i++) {
        const pova_part &part = msg->pParts[i];
        // Parts other than images count by their text alone, so the bytes of audio and file parts
        // add nothing.
        total += part.eKind == POVA_PART_IMAGE ? kImageTokens : povaEstimateTextTokens(part.sText);
    }
    total += povaEstimateTextTokens(msg->sNative);
    for (size_t i = 0; msg->pToolCalls && i < msg->iToolCallCount; i++) {
        const pova_tool_call &call = msg->pToolCalls[i];
        // An id "a", the name "get_time" and arguments "{}" give 1 + 2 + 1 + 16 = 20.
        total += povaEstimateTextTokens(call.sId) + povaEstimateTextTokens(call.sName) +
                 povaEstimateTextTokens(call.sArgumentsJson) + kToolCallTokens;
    }
    return total;
}

}  // extern "C"
