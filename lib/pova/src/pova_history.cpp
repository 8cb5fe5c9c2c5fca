/* The compatibility history: an owned list of deep-copied messages kept
 * for older callers, and its all-or-nothing transfer into a request. */
#include "pova_internal.h"

namespace pova {

namespace {

// Keeps an array of messages that the history owns. Each way in builds a whole message in a local,
// moves it into the array by struct copy, and frees it if the array could not grow, so a failed
// add leaves the stored messages as they were. Adding may move the array and removing shifts it,
// so a pointer from povaHistoryAt must not be kept across either.
constexpr size_t kFirstHistory = 16;

/* Takes over an owned message; *msg is left as it was when the list
 * cannot grow. */
bool append(pova_history *h, pova_message *msg)
{
    if (!grow(h->pMessages, h->iCap, h->iCount + 1, kFirstHistory))
        return false;
    h->pMessages[h->iCount++] = *msg;
    return true;
}

/* Appends a message of role with content and, when given, a call id. */
bool addContent(pova_history *h, pova_role role, const char *text, const char *toolCallId)
{
    pova_message msg;
    // contentMessage leaves nothing to free when it fails, so keptOrReleased runs only on a
    // message that was built.
    return h && contentMessage(&msg, role, text, toolCallId) && keptOrReleased(&msg, append(h, &msg));
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" {

pova_history *povaHistoryCreate(void) { return static_cast<pova_history *>(tuzCalloc(1, sizeof(pova_history))); }

void povaHistoryDestroy(pova_history *h)
{
    if (!h)
        return;
    for (size_t i = 0; i < h->iCount; i++)
        povaMessageUnit(&h->pMessages[i]);
    tuzFree(h->pMessages);
    tuzFree(h);
}

size_t povaHistoryCount(const pova_history *h) { return h ? h->iCount : 0; }

const pova_message *povaHistoryAt(const pova_history *h, size_t i)
{
    return h && i < h->iCount ? &h->pMessages[i] : nullptr;
}

bool povaHistoryAdd(pova_history *h, const pova_message *msg)
{
    pova_message copy;
    return h && copyMessage(&copy, msg) && keptOrReleased(&copy, append(h, &copy));
}

bool povaHistoryAddText(pova_history *h, pova_role role, const char *text)
{
    // The cast turns a negative role into a large number, so one comparison refuses both ends.
    if (static_cast<unsigned>(role) > POVA_ROLE_TOOL)
        return false;
    return addContent(h, role, text, nullptr);
}

bool povaHistoryAddToolResult(pova_history *h, const char *id, const char *text)
{
    // A null id becomes empty text, because addContent takes null to mean that no id is wanted.
    return addContent(h, POVA_ROLE_TOOL, text, id ? id : "");
}

bool povaHistoryAddFromResponse(pova_history *h, const pova_response *response)
{
    pova_message temp;
    if (!h || !povaMessageFromResponse(response, &temp))
        return false;
    bool ok = povaHistoryAdd(h, &temp);
    // The history holds its own deep copy, so the temporary is released on success and failure
    // alike.
    povaMessageUnit(&temp);
    return ok;
}

bool povaHistoryRemove(pova_history *h, size_t index, size_t count)
{
    if (!h || !count || index >= h->iCount)
        return false;
    // Clips the count without forming index + count, which could overflow: with 5 messages, index
    // 3 and count 10 remove 2.
    size_t n = count < h->iCount - index ? count : h->iCount - index;
    for (size_t i = index; i < index + n; i++)
        povaMessageUnit(&h->pMessages[i]);
    memmove(&h->pMessages[index], &h->pMessages[index + n], (h->iCount - index - n) * sizeof(pova_message));
    h->iCount -= n;
    // The vacated slots still hold the pointers of messages that moved down; zeroing them leaves
    // each pointer with one owner.
    memset(&h->pMessages[h->iCount], 0, n * sizeof(pova_message));
    return true;
}

bool povaHistoryAppendInto(const pova_history *h, pova_request *req)
{
    if (!h || !req)
        return false;
    size_t before = req->iMessageCount;
    for (size_t i = 0; i < h->iCount; i++) {
        if (povaRequestAddMessage(req, &h->pMessages[i]))
            continue;
        // Takes back only what this call added, newest first, down to the count at entry.
        while (req->iMessageCount > before) {
            req->iMessageCount--;
            povaMessageUnit(&req->pMessages[req->iMessageCount]);
            if (req->pbMessageBorrowed)
                req->pbMessageBorrowed[req->iMessageCount] = false;
        }
        return false;
    }
    return true;
}

}  // extern "C"
