/* The error record every tarn operation fills, the code names, and the
 * small owned-string helpers the other sources share. */
#include "tarn_internal.h"

#include <stdio.h>
#include <stdlib.h>

// Fills and clears error records, and supplies string copies, a comparison and a reference helper
// for other code. Setting an error first resets the whole record and then stores code and message,
// so nothing of an earlier error remains. The copy helpers return memory from the tuz allocator,
// which the caller owns.
static_assert(sizeof(tarn_runtime_config) == 56, "tarn_runtime_config layout");
// Changing the fields in front of tModelError stops the build here instead of silently moving it.
static_assert(offsetof(tarn_error, tModelError) == 1032, "tarn_error layout");

namespace tarn {

namespace {

// Indexed by the numeric error code, so the order must follow the enum.
constexpr const char *kCodeNames[] = {
    "none", "invalid_argument", "out_of_memory", "model", "tool", "policy", "io",
    "context", "loop_guard", "cancelled", "timeout", "limit", "recovery_required",
};

void storeMessage(tarn_error *pError, const char *sMessage, size_t size)
{
    // Cuts to the capacity less one byte, which is kept for the terminator.
    size_t n = size < TARN_ERROR_MESSAGE_CAPACITY - 1 ? size : TARN_ERROR_MESSAGE_CAPACITY - 1;
    memcpy(pError->sMessage, sMessage, n);
    pError->sMessage[n] = '\0';
}

}  // namespace

void tarnErrorSet(tarn_error *pError, tarn_error_code eCode, const char *sMessage)
{
    if (!pError)
        return;
    // The reset wipes the old message, so sMessage must not point into the same record.
    tarnErrorInit(pError);
    pError->eCode = eCode;
    if (sMessage)
        storeMessage(pError, sMessage, strlen(sMessage));
}

void errorSetFormat(tarn_error *pError, tarn_error_code eCode, const char *format, ...)
{
    if (!pError)
        return;
    tarnErrorInit(pError);
    pError->eCode = eCode;
    va_list args;
    va_start(args, format);
    vsnprintf(pError->sMessage, sizeof pError->sMessage, format, args);
    va_end(args);
}

char *copyString(const char *text)
{
    return text ? copyBytes(text, strlen(text)) : nullptr;
}

char *copyBytes(const char *data, size_t size)
{
    // size + 1 would wrap to 0 for this value.
    if (size == SIZE_MAX)
        return nullptr;
    char *copy = static_cast<char *>(tuzMalloc(size + 1));
    if (!copy)
        return nullptr;
    if (size)
        memcpy(copy, data, size);
    copy[size] = '\0';
    return copy;
}

char *copyRange(const char *data, size_t size)
{
    // Unlike copyBytes, which returns an allocated empty string, an empty range gives null here.
    if (!data || !size)
        return nullptr;
    return copyBytes(data, size);
}

bool copyStringArray(const char *const *strings, size_t count, char ***out)
{
    *out = nullptr;
    if (count > SIZE_MAX / sizeof(char *))
        return false;
    // At least one slot is allocated, so an empty array also yields a non-null pointer. Zeroed
    // slots keep null entries null.
    char **copy = static_cast<char **>(tuzCalloc(count ? count : 1, sizeof(char *)));
    if (!copy)
        return false;
    for (size_t i = 0; i < count; i++) {
        if (strings[i] && !(copy[i] = copyString(strings[i]))) {
            // Entry i was not copied, so just the i entries before it are freed.
            freeStringArray(copy, i);
            return false;
        }
    }
    *out = copy;
    return true;
}

void freeStringArray(char **strings, size_t count)
{
    if (!strings)
        return;
    for (size_t i = 0; i < count; i++)
        tuzFree(strings[i]);
    tuzFree(strings);
}

int compareU64(const void *a, const void *b)
{
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    // A 64-bit difference would not fit the int result.
    return x < y ? -1 : x > y ? 1 : 0;
}

bool refTry(std::atomic<uint32_t> &refs)
{
    uint32_t n = refs.load(std::memory_order_seq_cst);
    // Takes a reference only while others exist. A failed exchange reloads n, so a count that has
    // dropped to 0 meanwhile ends the loop and the object is not revived.
    while (n != 0) {
        if (refs.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst))
            return true;
    }
    return false;
}

}  // namespace tarn

extern "C" {

void tarnErrorInit(tarn_error *pError)
{
    if (!pError)
        return;
    memset(pError, 0, sizeof *pError);
    // Must follow the memset, which would erase what it sets.
    povaErrorInit(&pError->tModelError);
}

const char *tarnErrorCodeName(tarn_error_code eCode)
{
    auto i = static_cast<int>(eCode);
    if (i < 0 || i >= static_cast<int>(sizeof tarn::kCodeNames / sizeof tarn::kCodeNames[0]))
        return "unknown";
    return tarn::kCodeNames[i];
}

}  // extern "C"
