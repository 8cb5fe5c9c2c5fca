/* The selectors both handshake drivers use to pick one value from a peer's
 * offer: local preference order always wins, and every input is checked in
 * one order (own arguments, preference array, table rows, the peer's list)
 * before anything is chosen. Pure functions over caller views; nothing here
 * allocates, and outputs are written only on a match. */
#include <tuz/tls.h>

#include "core/bytes.h"
#include "tls/error_internal.h"
#include "tls/ids_internal.h"
#include "tls/tables_internal.h"

namespace {

using namespace tuz::tls;
using tuz::core::loadBe16;

// Checks the caller's view only. A malformed list inside a valid view gets through here and is
// reported later by idsValidate as XERR_PROTOCOL.
bool idsViewValid(const xtlsids *ids) { return ids && tuzBytesViewValid(ids->Data); }

bool offers(const xtlsids &ids, uint32_t value)
{
    // Identifiers in the list are 16 bits wide, so a larger value cannot match any entry and the
    // scan is skipped.
    if (value > 0xFFFF)
        return false;
    // Testing at + 1 keeps the two-byte load inside the view, even with an odd size. For the bytes
    // 13 01 13 02 it reads 0x1301 at 0 and 0x1302 at 2, then stops at 4; an empty list reads
    // nothing.
    for (size_t at = 0; at + 1 < ids.Data.Size; at += 2)
        if (loadBe16(ids.Data.Data + at) == value)
            return true;
    return false;
}

/* The checks shared by every selector after its own argument check. */
template <typename T, typename HasRow>
bool commonChecks(const xtlsids &offered, const T *preferred, size_t count, cstr operation,
                  HasRow hasRow, cstr unsupported)
{
    // Has to come before the row loop, which reads preferred[i] with no check of its own.
    if (!preferencesValid(preferred, count, sizeof(T), operation))
        return false;
    // Tests the whole local list, including values the peer never offered, so a bad preference
    // fails on every call and not just with certain peers.
    for (size_t i = 0; i < count; ++i)
        if (!hasRow(preferred[i]))
            return selectionError(XERR_VALUE, operation, unsupported);
    // The peer's list is judged last, so XERR_PROTOCOL from here means that the local inputs have
    // already passed.
    return idsValidate(offered, operation, XERR_PROTOCOL);
}

// For identifiers with no table to consult. It never fails, which is why its callers can pass
// nullptr as the unsupported message.
bool anyRow(uint32_t) { return true; }
bool versionRow(uint32_t v) { return v == XTLS_VERSION_1_2 || v == XTLS_VERSION_1_3; }
bool cipherRow(uint32_t c) { return tuzTlsCipherInfo(c) != nullptr; }
bool signatureRow(uint32_t s) { return tuzTlsSignatureInfo(s) != nullptr; }

bool versionIdentityValid(xtlsversion version, xtlsidentitytype identity)
{
    // The unsigned cast would turn a negative identity into a huge number, so this one upper bound
    // covers both ends of the range.
    return versionRow(version) && (uint32_t)identity <= XTLS_IDENTITY_ED448;
}

/* The first share for `group` in strictly parsed key_share data. */
bool shareFor(const xtlskeysharecursor &parsed, uint16_t group, xtlskeyshare *found)
{
    // Walks a copy, so the caller's cursor stays at the start and can be searched again for the
    // next preferred group.
    xtlskeysharecursor walk = parsed;
    xtlskeyshare share;
    // A read error ends the loop just as the end of the data does, so callers must have parsed the
    // shares successfully beforehand.
    while (tuzTlsKeySharesRead(&walk, &share) == XTLS_ITEM_VALUE)
        if (share.Group == group) {
            *found = share;
            return true;
        }
    return false;
}

}  // namespace

extern "C" {

xtlsitemresult tuzTlsIdsSelect(const xtlsids *offered, const uint16_t *preferred, size_t count, uint16_t *out)
{
    constexpr cstr op = "select-tls-id";
    if (!idsViewValid(offered) || !out) {
        selectionError(XERR_ARGUMENT, op, "TLS offered identifiers or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    if (!commonChecks(*offered, preferred, count, op, anyRow, nullptr))
        return XTLS_ITEM_ERROR;
    // With preferences {0x001D, 0x0017} and the offer 00 17 00 1D, the first pass finds 0x001D at
    // offset 2 and returns it, although the peer listed 0x0017 first.
    for (size_t i = 0; i < count; ++i)
        if (offers(*offered, preferred[i])) {
            *out = preferred[i];
            return XTLS_ITEM_VALUE;
        }
    // No common value is not an error: DONE is returned without raising one, and the caller
    // decides what it means.
    return XTLS_ITEM_DONE;
}

xtlsitemresult tuzTlsVersionSelect(const xtlsids *offered, const xtlsversion *preferred, size_t count,
                                   xtlsversion *out)
{
    constexpr cstr op = "select-tls-version";
    if (!idsViewValid(offered) || !out) {
        selectionError(XERR_ARGUMENT, op, "TLS offered versions or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    if (!commonChecks(*offered, preferred, count, op, versionRow, "TLS version preference is unsupported"))
        return XTLS_ITEM_ERROR;
    for (size_t i = 0; i < count; ++i)
        if (offers(*offered, preferred[i])) {
            *out = preferred[i];
            return XTLS_ITEM_VALUE;
        }
    return XTLS_ITEM_DONE;
}

xtlsitemresult tuzTlsCipherSelect(xtlsversion version, const xtlsids *offered, xtlsidentitytype identity,
                                  const xtlscipher *preferred, size_t count, xtlscipher *out)
{
    constexpr cstr op = "select-tls-cipher";
    if (!idsViewValid(offered) || !out || !versionIdentityValid(version, identity)) {
        selectionError(XERR_ARGUMENT, op, "TLS cipher selection input or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    if (!commonChecks(*offered, preferred, count, op, cipherRow, "TLS cipher preference is unsupported"))
        return XTLS_ITEM_ERROR;
    // A preference that does not suit the version or identity is skipped, not refused, so one
    // local list can serve several versions and identity types.
    for (size_t i = 0; i < count; ++i)
        if (tuzTlsCipherCompatible(version, preferred[i], identity) && offers(*offered, preferred[i])) {
            *out = preferred[i];
            return XTLS_ITEM_VALUE;
        }
    return XTLS_ITEM_DONE;
}

xtlsitemresult tuzTlsSignatureSelect(xtlsversion version, const xtlsids *offered, xtlsidentitytype identity,
                                     const xtlssignature *preferred, size_t count, xtlssignature *out)
{
    constexpr cstr op = "select-tls-signature";
    if (!idsViewValid(offered) || !out || !versionIdentityValid(version, identity)) {
        selectionError(XERR_ARGUMENT, op, "TLS signature selection input or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    if (!commonChecks(*offered, preferred, count, op, signatureRow, "TLS signature preference is unsupported"))
        return XTLS_ITEM_ERROR;
    // The same filter as for ciphers: a scheme must both suit the identity under this version and
    // appear in the peer's list.
    for (size_t i = 0; i < count; ++i)
        if (tuzTlsSignatureCompatible(version, preferred[i], identity) && offers(*offered, preferred[i])) {
            *out = preferred[i];
            return XTLS_ITEM_VALUE;
        }
    return XTLS_ITEM_DONE;
}

xtlsitemresult tuzTlsClientVersionSelect(const xtlsclienthello *hello, const xtlsversion *preferred, size_t count,
                                         xtlsversion *out)
{
    constexpr cstr op = "select-client-version";
    if (!hello || !out) {
        selectionError(XERR_ARGUMENT, op, "TLS ClientHello or version output is invalid");
        return XTLS_ITEM_ERROR;
    }
    // TLS 1.3 clients also put the TLS 1.2 value in this field and name their real versions in
    // supported_versions, so any other value is refused.
    if (hello->LegacyVersion != XTLS_VERSION_1_2) {
        selectionError(XERR_VALUE, op, "TLS ClientHello legacy version is invalid");
        return XTLS_ITEM_ERROR;
    }
    xtlsextension extension;
    xtlsitemresult found = tuzTlsExtensionsFind(hello->Extensions, XTLS_EXTENSION_SUPPORTED_VERSIONS, &extension);
    if (found == XTLS_ITEM_ERROR)
        return XTLS_ITEM_ERROR;
    // Without supported_versions a client can only speak TLS 1.2.
    static const uint8_t kLegacyOnly[2] = {0x03, 0x03};
    // Presents the missing extension as a one-entry offer, so both cases share the selection
    // below. If the preferences hold only TLS 1.3, the result is DONE.
    xtlsids offered{{kLegacyOnly, sizeof kLegacyOnly}};
    // An extension that is present but does not parse is an error; it never falls back to the TLS
    // 1.2 offer.
    if (found == XTLS_ITEM_VALUE && !tuzTlsClientVersions(extension.Data, &offered))
        return XTLS_ITEM_ERROR;
    return tuzTlsVersionSelect(&offered, preferred, count, out);
}

xtlsitemresult tuzTlsKeyShareSelect(const xtlsids *groups, xbytesview keyShares, const uint16_t *preferred,
                                    size_t count, xtlskeysharepolicy policy, xtlskeyshareselection *selection)
{
    constexpr cstr op = "select-key-share";
    if (!selection || !idsViewValid(groups) || !tuzBytesViewValid(keyShares) ||
        !keySharePolicyKnown(policy)) {
        selectionError(XERR_ARGUMENT, op, "TLS key-share selection input or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    if (!commonChecks(*groups, preferred, count, op, anyRow, nullptr))
        return XTLS_ITEM_ERROR;
    xtlskeysharecursor shares{};
    // Empty key share data is accepted. No share can then match, and a common group is returned
    // with the flag set to true.
    if (keyShares.Size) {
        if (!tuzTlsClientKeyShares(keyShares, &shares))
            return XTLS_ITEM_ERROR;
        // Each share's group must appear in supported_groups after the
        // previous share's.
        xtlskeysharecursor walk = shares;
        xtlskeyshare share;
        size_t at = 0;
        while (tuzTlsKeySharesRead(&walk, &share) == XTLS_ITEM_VALUE) {
            // at only moves forward. With groups 001D 0017 0018, shares 0017 then 0018 match at
            // offsets 2 and 4. Shares 0017 then 001D fail, because the search for 001D starts at 4
            // and runs off the end.
            while (at + 1 < groups->Data.Size && loadBe16(groups->Data.Data + at) != share.Group)
                at += 2;
            if (at + 1 >= groups->Data.Size) {
                selectionError(XERR_PROTOCOL, op, "TLS key shares are not an ordered subset of supported groups");
                return XTLS_ITEM_ERROR;
            }
            // Steps past the matched group, so a second share for it would need a second entry in
            // the list.
            at += 2;
        }
    }
    bool common = false;
    uint16_t firstCommon = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!offers(*groups, preferred[i]))
            continue;
        // Remembers the best group both sides support, in case no acceptable share turns up.
        if (!common) {
            common = true;
            firstCommon = preferred[i];
        }
        xtlskeyshare share;
        if (keyShares.Size && shareFor(shares, preferred[i], &share)) {
            *selection = xtlskeyshareselection{share, false};
            return XTLS_ITEM_VALUE;
        }
        // Suppose preferences and groups both hold 001D and 0017, but the only share is for 0017.
        // This policy stops at 001D and returns it with an empty share and true; otherwise the
        // loop goes on and returns the 0017 share with false.
        if (policy == XTLS_KEY_SHARE_PREFER_GROUP)
            break;
    }
    if (!common)
        return XTLS_ITEM_DONE;
    *selection = xtlskeyshareselection{{firstCommon, {nullptr, 0}}, true};
    return XTLS_ITEM_VALUE;
}

xtlsitemresult tuzTlsKeyShareFind(xbytesview keyShares, uint16_t group, xtlskeyshare *share)
{
    if (!share) {
        selectionError(XERR_ARGUMENT, "find-key-share", "TLS key-share output is invalid");
        return XTLS_ITEM_ERROR;
    }
    xtlskeysharecursor parsed;
    // Empty data goes to the parser here, unlike in tuzTlsKeyShareSelect, which skips parsing it.
    if (!tuzTlsClientKeyShares(keyShares, &parsed))
        return XTLS_ITEM_ERROR;
    return shareFor(parsed, group, share) ? XTLS_ITEM_VALUE : XTLS_ITEM_DONE;
}

}  // extern "C"
