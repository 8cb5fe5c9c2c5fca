/* Resumption credentials: creation with its checks in a fixed order, the
 * one-block layout (header, then ticket, secret, server name, protocol and
 * peer identity copied back to back), reference counting with a full wipe
 * before the free, and the read-only queries (snapshot, validity, obfuscated
 * age). The peer chain a credential may carry lives in tls_resume_peer.cpp. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/resume_internal.h"

namespace tuz::tls {

namespace {

// Keeps what is needed to resume a TLS 1.3 session in one reference-counted heap block. The caller
// completes a config begun by tuzTlsResumeConfigInit; tuzTlsResumeCreate has checkConfig judge it
// and then copies each borrowed view, so the caller's buffers are free again afterwards. The views
// in Info point into the block itself and last as long as some reference does. Retain and release
// move Refs, and the release that reaches zero runs destroy. The queries only read Info, which
// nothing here changes after creation.
constexpr cstr kCreate = "create-tls-resume";
constexpr size_t kTicketMax = 65535;
constexpr size_t kServerNameMax = 65530;
// An ALPN protocol name has a one-byte length on the wire.
constexpr size_t kProtocolMax = 255;
constexpr size_t kPeerIdentityMax = 65535;

// A null pointer is acceptable only for an empty view.
bool viewValid(const void *data, size_t size)
{
    return data || size == 0;
}

/* Appends a copy of `size` bytes at *at and returns where it went. */
const uint8_t *place(uint8_t **at, const void *data, size_t size)
{
    // An empty field copies nothing and returns the current position, so its view is non-null with
    // size 0 and shares its address with the next field.
    const uint8_t *start = *at;
    if (size)
        memcpy(*at, data, size);
    *at += size;
    return start;
}

// Reports the first rule that fails. The views are checked before the rest because the null-byte
// search below reads through one of them.
bool checkConfig(const xtlsresumeconfig *config)
{
    if (!config)
        return argumentError(kCreate, "TLS resume config or output is null");
    if (!viewValid(config->Ticket.Data, config->Ticket.Size) || !viewValid(config->Secret.Data, config->Secret.Size) ||
        !viewValid(config->ServerName.Data, config->ServerName.Size) ||
        !viewValid(config->Protocol.Data, config->Protocol.Size) ||
        !viewValid(config->PeerIdentity.Data, config->PeerIdentity.Size))
        return argumentError(kCreate, "TLS resume contains an invalid borrowed view");
    if (config->Version != 0x0304)
        return raise(XERR_UNSUPPORTED, XTLS_ERROR_VERSION, kCreate, "TLS resume currently requires TLS 1.3");
    // The row also supplies the hash size that the secret must match, 32 bytes for a SHA-256 suite
    // and 48 for SHA-384.
    const xtlscipherinfo *suite = tuzTlsCipherInfo(config->Cipher);
    if (!suite || suite->Version != 0x0304)
        return raise(XERR_VALUE, XTLS_ERROR_CIPHER, kCreate, "TLS resume cipher is not a TLS 1.3 suite");
    if (config->Ticket.Size < 1 || config->Ticket.Size > kTicketMax)
        return raise(XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume ticket length is invalid");
    if (config->Secret.Size != suite->HashSize)
        return raise(XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume PSK length does not match its cipher");
    if (config->Lifetime < 1 || config->Lifetime > XTLS13_TICKET_LIFETIME_MAX)
        return raise(XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume lifetime is outside the TLS 1.3 range");
    if (config->ServerName.Size > kServerNameMax)
        return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, kCreate, "TLS resume server name is too long");
    // A null byte would cut the name short for code that reads it as a C string. The size test
    // keeps memchr away from a null pointer.
    if (config->ServerName.Size && memchr(config->ServerName.Data, 0, config->ServerName.Size))
        return raise(XERR_VALUE, XTLS_ERROR_EXTENSION, kCreate, "TLS resume server name contains a null byte");
    if (config->Protocol.Size > kProtocolMax)
        return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, kCreate, "TLS resume ALPN protocol is too long");
    if (config->PeerIdentity.Size > kPeerIdentityMax)
        return raise(XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume peer identity is too long");
    // Lifetime is in seconds and IssuedAt in milliseconds. The limit is moved to the other side of
    // the comparison because adding first could overflow a signed value, which is undefined.
    if (config->IssuedAt > INT64_MAX - (int64_t)config->Lifetime * 1000)
        return raise(XERR_RANGE, XTLS_ERROR_RESUME, kCreate, "TLS resume expiration time overflows");
    return true;
}

// Runs once, after the last reference is gone. The peer pointer and TotalSize must be used or
// saved before the wipe erases them, and the hook sees the block already zeroed but not yet freed.
void destroy(xtlsresume *resume)
{
    clientPeerRelease(resume->Peer);
    size_t size = resume->TotalSize;
    tuzSecureZero(resume, size);
    if (resumeFreeHook)
        resumeFreeHook(resume, size);
    tuzFree(resume);
}

bool check(const xtlsresume *resume, cstr operation)
{
    return resume || argumentError(operation, "TLS resume is null");
}

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Only version and issue time are given usable values. Cipher, ticket, secret and lifetime remain
// zero and must be set by the caller; with its empty ticket, an untouched config is refused by
// tuzTlsResumeCreate.
bool tuzTlsResumeConfigInit(xtlsresumeconfig *config)
{
    if (!config)
        return argumentError("init-tls-resume-config", "TLS resume config is null");
    memset(config, 0, sizeof *config);
    config->Version = 0x0304;
    config->IssuedAt = tuzNow();
    return true;
}

// The result carries one reference, which the caller gives back with tuzTlsResumeRelease.
xtlsresume *tuzTlsResumeCreate(const xtlsresumeconfig *config)
{
    if (!checkConfig(config))
        return nullptr;
    /* Every size is bounded by the checks above, so the sum cannot wrap. */
    size_t total = sizeof(xtlsresume) + config->Ticket.Size + config->Secret.Size + config->ServerName.Size +
                   config->Protocol.Size + config->PeerIdentity.Size;
    // Zeroed memory also leaves Peer null, which resumeAttachPeer requires.
    auto *resume = (xtlsresume *)tuzCalloc(1, total);
    if (!resume) {
        xerror *cause = tuzTakeError();
        raiseCause(XERR_MEMORY, XTLS_ERROR_RESUME, kCreate, "TLS resume allocation failed", kNoOffset, cause);
        tuzErrorFree(cause);
        return nullptr;
    }
    resume->Refs = 1;
    // Kept so that destroy can wipe the copied secret behind the header, not just the header.
    resume->TotalSize = total;
    xtlsresumeinfo &info = resume->Info;
    info.Version = config->Version;
    info.Cipher = config->Cipher;
    info.Lifetime = config->Lifetime;
    info.AgeAdd = config->AgeAdd;
    info.MaxEarlyData = config->MaxEarlyData;
    info.IssuedAt = config->IssuedAt;
    // checkConfig has ruled out overflow. A lifetime of 7200 puts the expiry 7200000 ms after
    // issue.
    info.ExpiresAt = config->IssuedAt + (int64_t)config->Lifetime * 1000;
    // The copies start right behind the header and together fill exactly the sizes summed in
    // total, so a new field must be added in both places.
    auto *at = (uint8_t *)(resume + 1);
    info.Ticket = xbytesview{place(&at, config->Ticket.Data, config->Ticket.Size), config->Ticket.Size};
    info.Secret = xbytesview{place(&at, config->Secret.Data, config->Secret.Size), config->Secret.Size};
    // The copy has no terminating null; the next field follows directly, so readers must use the
    // size.
    info.ServerName = xstrview{(cstr)place(&at, config->ServerName.Data, config->ServerName.Size),
                               config->ServerName.Size};
    info.Protocol = xbytesview{place(&at, config->Protocol.Data, config->Protocol.Size), config->Protocol.Size};
    info.PeerIdentity =
        xbytesview{place(&at, config->PeerIdentity.Data, config->PeerIdentity.Size), config->PeerIdentity.Size};
    return resume;
}

// Returns the same object with one more reference, not a copy. The const is cast away because the
// count changes while the credential's contents do not.
xtlsresume *tuzTlsResumeRetain(const xtlsresume *resume)
{
    if (!check(resume, "retain-tls-resume"))
        return nullptr;
    auto *owned = const_cast<xtlsresume *>(resume);
    if (tuzRefTryRetain(&owned->Refs) < 0) {
        raise(XERR_STATE, XTLS_ERROR_STATE, "retain-tls-resume", "TLS resume reference is invalid");
        return nullptr;
    }
    return owned;
}

void tuzTlsResumeRelease(xtlsresume *resume)
{
    if (resume && tuzRefTryRelease(&resume->Refs) == 0)
        destroy(resume);
}

// The snapshot copies the views, not the bytes, secret included. They stay valid only while the
// caller holds a reference to the credential.
bool tuzTlsResumeInfo(const xtlsresume *resume, xtlsresumeinfo *info)
{
    if (!resume || !info)
        return argumentError("get-tls-resume-info", "TLS resume or info output is null");
    *info = resume->Info;
    return true;
}

// The window includes the issue time and excludes the expiry: issued at 1000 with a lifetime of 1,
// it is valid from 1000 to 1999. A false for time sets no error, while a null credential does.
bool tuzTlsResumeValidAt(const xtlsresume *resume, xtime now)
{
    if (!check(resume, "validate-tls-resume"))
        return false;
    return resume->Info.IssuedAt <= now && now < resume->Info.ExpiresAt;
}

bool tuzTlsResumeTicketAge(const xtlsresume *resume, xtime now, uint32_t *age)
{
    if (!resume || !age)
        return argumentError("get-tls-resume-ticket-age", "TLS resume or ticket age output is null");
    // Ensures that now is not before IssuedAt, so the difference below is not negative. Outside
    // the window *age stays untouched and no error is raised.
    if (!tuzTlsResumeValidAt(resume, now))
        return false;
    /* The age is below the lifetime bound (604800000 ms), so the cast is
     * exact; only the addition of AgeAdd wraps. */
    *age = (uint32_t)(now - resume->Info.IssuedAt) + resume->Info.AgeAdd;
    return true;
}

}  // extern "C"
