/* Shared pieces of the TLS parameter tables: the default policy, whose
 * arrays live for the whole process, and the check every preference array
 * passes before a selector or a policy reads it. */
#ifndef TUZ_TLS_TABLES_INTERNAL_H
#define TUZ_TLS_TABLES_INTERNAL_H

#include <tuz/tls.h>

#include <cstring>

namespace tuz::tls {

/* The default policy; its arrays are process-lifetime constants. */
const xtlspolicy &defaultPolicy();

/* A preference array of `count` elements of `width` bytes: null with a
 * non-zero count or a byte size that overflows is ARGUMENT/NEGOTIATION "TLS
 * preference list is invalid", two bytewise equal elements VALUE/NEGOTIATION
 * "TLS preference list contains a duplicate"; empty is valid. */
bool preferencesValid(const void *array, size_t count, size_t width, cstr operation);

/* A C caller may store any int in the key-share mode while C++ may only
 * load its two named values, so the mode is read as its bytes. */
inline bool keySharePolicyKnown(const xtlskeysharepolicy &policy)
{
    uint32_t mode;
    static_assert(sizeof mode == sizeof policy);
    std::memcpy(&mode, &policy, sizeof mode);
    return mode <= XTLS_KEY_SHARE_PREFER_READY;
}

}  // namespace tuz::tls

#endif
