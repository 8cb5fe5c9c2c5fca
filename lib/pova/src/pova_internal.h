/* What the record sources of the model client share: owned text copies,
 * the strict UTF-8 and JSON checks, array growth with the overflow rule, and
 * the deep message copy built through the setters. Helpers report by return
 * value only; none touches a pova_error. */
#ifndef POVA_INTERNAL_H
#define POVA_INTERNAL_H

#include <pova/pova.h>

#include <tuz/error.h>
#include <tuz/memory.h>

#include <string.h>

namespace pova {

/* Input the library refuses or reads (text checks, provider JSON) is not a
 * failure of the caller's: the runtime error a validator or reader raises
 * must not replace the current one. */
class KeepError {
public:
    KeepError() : saved_(tuzTakeError()) {}
    ~KeepError() { tuzSetErrorTake(saved_); }
    KeepError(const KeepError &) = delete;
    KeepError &operator=(const KeepError &) = delete;

private:
    xerror *saved_;
};

/* A copy of text in *out (NULL copies to NULL); false only when memory
 * ran out, *out untouched then. */
bool copyText(const char *text, char **out);
/* The same with fallback copied in place of a NULL text. */
bool copyTextOr(const char *text, const char *fallback, char **out);
/* Frees *slot and stores text. */
void replaceText(char **slot, char *text);

/* NULL is valid. */
bool utf8Valid(const char *text);
/* The whole text is one JSON value; the caller's current error survives. */
bool jsonValid(const char *text);
/* The whole text is one JSON object. */
bool jsonObjectValid(const char *text);

bool nonEmpty(const char *text);
/* ASCII letters compared without case. */
bool asciiCaseEqual(const char *a, const char *b);

/* Grows a zero-filled array so that it holds need slots: the first
 * allocation takes first slots, later ones double, and the exact size is
 * taken when doubling would overflow. *cap changes only on success; the
 * array pointer may move even when a later step of the caller fails. */
bool growSlots(void **array, size_t *cap, size_t need, size_t first, size_t slotSize);

template <class T> bool grow(T *&array, size_t &cap, size_t need, size_t first)
{
    void *p = array;
    bool ok = growSlots(&p, &cap, need, first, sizeof(T));
    array = static_cast<T *>(p);
    return ok;
}

/* Deep copy through the setters (role, content, reasoning, tool-call id,
 * native blob, tool calls, parts) into an uninitialised *dst; on failure
 * *dst is left zeroed and nothing is kept. */
bool copyMessage(pova_message *dst, const pova_message *src);
/* Builds in *msg an owned message of role holding text (NULL: empty) and,
 * when given, a tool-call id; on failure *msg is left zeroed. */
bool contentMessage(pova_message *msg, pova_role role, const char *text, const char *toolCallId);
/* Releases an owned message that its list did not keep; returns kept. */
bool keptOrReleased(pova_message *msg, bool kept);
/* Appends a part whose memory the message takes over; the source is
 * zeroed on success and untouched on failure. */
bool takePart(pova_message *msg, pova_part *part);

void toolCallUnit(pova_tool_call *call);

}  // namespace pova

#endif
