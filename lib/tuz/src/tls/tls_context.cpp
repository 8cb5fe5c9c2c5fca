/* TLS contexts: an immutable snapshot of a validated policy and limits in
 * one allocation, the policy's arrays copied behind the record so the caller
 * may drop its own. Sessions on any thread share a context by reference;
 * nothing in it changes after creation, so reads need no lock and the count
 * is the only shared write. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/error_internal.h"
#include "tls/context_internal.h"
#include "tls/error_internal.h"
#include "tls/tables_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kCreateOp = "create-tls-context";

/* Copies `count` elements behind `*cursor` and advances it; empty lists stay
 * null so a snapshot never points at memory it does not own. */
template <typename T>
const T *copyArray(uint8_t **cursor, const T *values, size_t count)
{
    if (!count)
        return nullptr;
    T *out = reinterpret_cast<T *>(*cursor);
    std::memcpy(out, values, count * sizeof(T));
    *cursor += count * sizeof(T);
    return out;
}

}  // namespace

bool contextSizeAdd(size_t *size, size_t count, size_t width)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, width, &bytes) || __builtin_add_overflow(*size, bytes, &bytes))
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kCreateOp, "TLS context policy snapshot size overflows");
    *size = bytes;
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlscontext *tuzTlsContextCreate(const xtlscontextconfig *config)
{
    xtlscontextconfig defaults;
    if (!config) {
        tuzTlsContextConfigInit(&defaults);
        config = &defaults;
    }
    const xtlspolicy &policy = config->Policy ? *config->Policy : defaultPolicy();
    if (!tuzTlsLimitsValid(&config->Limits) || !tuzTlsPolicyValid(&policy))
        return nullptr;

    // Same order as the copies below; all four are 32-bit except groups.
    static_assert(sizeof(xtlscontext) % alignof(xtlsversion) == 0, "arrays follow the record aligned");
    static_assert(sizeof(xtlsversion) == 4 && sizeof(xtlscipher) == 4 && sizeof(xtlssignature) == 4);
    size_t size = sizeof(xtlscontext);
    if (!contextSizeAdd(&size, policy.VersionCount, 4) || !contextSizeAdd(&size, policy.CipherCount, 4) ||
        !contextSizeAdd(&size, policy.SignatureCount, 4) || !contextSizeAdd(&size, policy.GroupCount, 2))
        return nullptr;

    auto *context = static_cast<xtlscontext *>(tuzMalloc(size));
    if (!context) {
        xerror *cause = tuzTakeError();
        raiseCause(XERR_MEMORY, XTLS_ERROR_INTERNAL, kCreateOp, "TLS context allocation failed", kNoOffset, cause);
        tuzErrorFree(cause);
        return nullptr;
    }
    context->Refs = 1;
    context->Policy = policy;
    context->Limits = config->Limits;
    uint8_t *cursor = reinterpret_cast<uint8_t *>(context + 1);
    xtlspolicy &copy = context->Policy;
    copy.Versions = copyArray(&cursor, policy.Versions, policy.VersionCount);
    copy.Ciphers = copyArray(&cursor, policy.Ciphers, policy.CipherCount);
    copy.Signatures = copyArray(&cursor, policy.Signatures, policy.SignatureCount);
    copy.Groups = copyArray(&cursor, policy.Groups, policy.GroupCount);
    TUZ_ASSERT(cursor == reinterpret_cast<uint8_t *>(context) + size);
    return context;
}

xtlscontext *tuzTlsContextRetain(const xtlscontext *context)
{
    constexpr cstr op = "retain-tls-context";
    if (!context) {
        argumentError(op, "TLS context is null");
        return nullptr;
    }
    // A reference is the right to write the count; the record itself stays
    // immutable.
    auto *writable = const_cast<xtlscontext *>(context);
    if (tuzRefTryRetain(&writable->Refs) < 0) {
        raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS context reference is invalid");
        return nullptr;
    }
    return writable;
}

void tuzTlsContextRelease(xtlscontext *context)
{
    if (context && tuzRefTryRelease(&context->Refs) == 0)
        tuzFree(context);
}

const xtlspolicy *tuzTlsContextPolicy(const xtlscontext *context)
{
    if (!context) {
        argumentError("get-tls-context-policy", "TLS context is null");
        return nullptr;
    }
    return &context->Policy;
}

const xtlslimits *tuzTlsContextLimits(const xtlscontext *context)
{
    if (!context) {
        argumentError("get-tls-context-limits", "TLS context is null");
        return nullptr;
    }
    return &context->Limits;
}

}  // extern "C"
