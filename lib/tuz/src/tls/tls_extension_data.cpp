/* Strict parsers of the extension data that negotiation reads
 * (supported_versions both ways, groups, signatures, key shares,
 * pre_shared_key, server_name, ALPN, PSK modes, the retry cookie and group)
 * and the cursors that walk the validated lists. A parser checks the whole
 * structure before it publishes anything, so its outputs keep their old
 * contents on every failure; the readers leave their cursor as it was. */
#include <tuz/tls_codec.h>

#include "core/bytes.h"
#include "tls/hello_internal.h"

namespace tuz::tls {

using core::loadBe16;
using core::loadBe32;

namespace {

xtlsitemresult itemArgument(cstr operation, cstr message)
{
    argumentError(operation, message);
    return XTLS_ITEM_ERROR;
}

// Adds site.base to an offset counted from the start of the cursor's view. The list parsers pass
// base 2 because their view begins after a two-byte length, so an entry at view offset 5 is
// reported at offset 7 of the extension data. The public readers pass 0 and report the view offset
// itself.
xtlsitemresult itemFail(const Site &site, cstr message, uint64_t at)
{
    return parseItemError(XTLS_ERROR_EXTENSION, site.operation, message, site.base + at);
}

bool fail(cstr operation, cstr message, uint64_t at)
{
    return extensionError(operation, message, at);
}

}  // namespace

// Reads one entry: a two-byte group, a two-byte key length and the key. The returned key is a view
// into the cursor's memory, so that memory must outlive the share. The list parser and the public
// reader both come through here, so a cursor changed between calls is checked again.
xtlsitemresult keySharesRead(xtlskeysharecursor *cursor, xtlskeyshare *share, const Site &site)
{
    // Offset may equal Size, which marks the end of the list; anything larger would wrap the
    // subtraction that yields left.
    if (!cursor || !share || !viewValid(cursor->Data) || cursor->Offset > cursor->Data.Size)
        return itemArgument(site.operation, "TLS key-share cursor or output is invalid");
    const uint8_t *data = cursor->Data.Data;
    size_t at = cursor->Offset, left = cursor->Data.Size - at;
    if (!left)
        return XTLS_ITEM_DONE;
    if (left < 4)
        return itemFail(site, "TLS key-share entry is truncated", at);
    size_t keySize = loadBe16(data + at + 2);
    // left is at least 4 here, so left - 4 cannot wrap. With left at 36 a key of 32 bytes fits and
    // one of 33 is refused.
    if (!keySize || keySize > left - 4)
        return itemFail(site, "TLS key-share key length is invalid", at + 2);
    // The repeat offset belongs to the whole list, not to this entry: entries in front of it are
    // still handed out, and the error comes when the walk arrives at it.
    size_t repeat = cursorRepeat(cursor);
    if (at == repeat)
        return itemFail(site, "TLS key-share group appears more than once", at);
    uint16_t group = loadBe16(data + at);
    // The cursor is written only from here on, after the last check that can fail.
    cursorRepeatKeep(cursor, repeat);
    cursor->Offset = at + 4 + keySize;
    *share = xtlskeyshare{group, {data + at + 4, keySize}};
    return XTLS_ITEM_VALUE;
}

// Reads a one-byte type, a two-byte length and the name. Unlike the key-share reader it finds
// repeats as it goes, with Seen used as a set of 256 bits, one for each possible type byte.
xtlsitemresult serverNamesRead(xtlsservernamecursor *cursor, xtlsservername *name, const Site &site)
{
    if (!cursor || !name || !viewValid(cursor->Data) || cursor->Offset > cursor->Data.Size)
        return itemArgument(site.operation, "TLS server-name cursor or output is invalid");
    const uint8_t *data = cursor->Data.Data;
    size_t at = cursor->Offset, left = cursor->Data.Size - at;
    if (!left)
        return XTLS_ITEM_DONE;
    if (left < 3)
        return itemFail(site, "TLS server-name entry is truncated", at);
    size_t size = loadBe16(data + at + 1);
    if (!size || size > left - 3)
        return itemFail(site, "TLS server-name length is invalid", at + 1);
    uint8_t type = data[at];
    // The upper two bits of the type choose the word and the lower six the bit: type 200 is word
    // 3, bit 8. The cast precedes the shift because a plain int cannot be shifted by as much as
    // 63.
    uint64_t bit = (uint64_t)1 << (type & 63);
    if (cursor->Seen[type >> 6] & bit)
        return itemFail(site, "TLS server-name type appears more than once", at);
    // The bit and the offset change together; a bit set without advancing would make the next read
    // of the same entry report a repeat.
    cursor->Seen[type >> 6] |= bit;
    cursor->Offset = at + 3 + size;
    *name = xtlsservername{type, {(const char *)data + at + 3, size}};
    return XTLS_ITEM_VALUE;
}

// Reads a one-byte length and that many bytes of name. Repeated names are accepted, so this cursor
// keeps no record of earlier entries.
xtlsitemresult protocolsRead(xtlsprotocolcursor *cursor, xstrview *name, const Site &site)
{
    if (!cursor || !name || !viewValid(cursor->Data) || cursor->Offset > cursor->Data.Size)
        return itemArgument(site.operation, "TLS ALPN cursor or output is invalid");
    const uint8_t *data = cursor->Data.Data;
    size_t at = cursor->Offset, left = cursor->Data.Size - at;
    if (!left)
        return XTLS_ITEM_DONE;
    size_t size = data[at];
    // Refusing length 0 also means that a successful read yields a name of at least one byte.
    if (!size || size > left - 1)
        return itemFail(site, "TLS ALPN protocol name is empty or truncated", at);
    cursor->Offset = at + 1 + size;
    *name = xstrview{(const char *)data + at + 1, size};
    return XTLS_ITEM_VALUE;
}

// Checks a server's ALPN answer, which has the same list format as the client's offer but must
// hold exactly one name. A malformed list is reported under the operation name of tuzTlsProtocols,
// not under the one passed in. selected may be null when only the check is wanted.
bool protocolSelected(xbytesview data, cstr operation, xstrview *selected)
{
    xtlsprotocolcursor cursor;
    if (!tuzTlsProtocols(data, &cursor))
        return false;
    xstrview name;
    // The result needs no test: tuzTlsProtocols has just accepted this list as well formed and not
    // empty, so the first read succeeds.
    protocolsRead(&cursor, &name, Site{operation, 2});
    // Bytes left after the first name mean a second one. For the list bytes 02 'h' '2' 02 'h' '3'
    // the offset is 3 of 6, and the error points at 2 + 3 = 5 in the extension data.
    if (cursor.Offset != cursor.Data.Size)
        return fail(operation, "TLS server selected more than one ALPN protocol", 2 + cursor.Offset);
    if (selected)
        *selected = name;
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::loadBe32;

extern "C" {

// Expects a one-byte length followed by two-byte versions and publishes a view of the versions
// inside data, without the length byte. Unknown version numbers are kept for the caller to judge.
bool tuzTlsClientVersions(xbytesview data, xtlsids *ids)
{
    constexpr cstr op = "parse-client-versions";
    if (!ids || !viewValid(data))
        return argumentError(op, "TLS version list input or output is invalid");
    if (data.Size <= 2)
        return fail(op, "TLS client version list is empty or truncated", data.Size);
    size_t length = data.Data[0];
    // The length must cover exactly the rest and be even: five bytes starting with 4 hold two
    // versions. Trailing bytes are refused.
    if (length != data.Size - 1 || (length & 1))
        return fail(op, "TLS client version list length is inconsistent", 0);
    // wireDuplicate answers with the index of the repeated id, or with the count if there is none.
    // Index 2 becomes byte offset 1 + 2 * 2 = 5.
    size_t repeat = wireDuplicate(data.Data + 1, length / 2);
    if (repeat != length / 2)
        return fail(op, "TLS client version list contains a duplicate", 1 + 2 * repeat);
    *ids = xtlsids{{data.Data + 1, length}};
    return true;
}

bool tuzTlsServerVersion(xbytesview data, xtlsversion *version)
{
    constexpr cstr op = "parse-server-version";
    if (!version || !viewValid(data))
        return argumentError(op, "TLS selected version input or output is invalid");
    if (data.Size != 2)
        return fail(op, "TLS selected version must contain exactly two bytes", 0);
    *version = loadBe16(data.Data);
    return true;
}

bool tuzTlsGroups(xbytesview data, xtlsids *ids)
{
    return idsParse(data, ids, "parse-supported-groups");
}

bool tuzTlsSignatures(xbytesview data, xtlsids *ids)
{
    return idsParse(data, ids, "parse-signature-algorithms");
}

// An empty list is accepted here, unlike in the server-name and ALPN parsers: two zero bytes give
// a cursor whose first read returns XTLS_ITEM_DONE.
bool tuzTlsClientKeyShares(xbytesview data, xtlskeysharecursor *cursor)
{
    constexpr cstr op = "parse-client-key-shares";
    if (!cursor || !viewValid(data))
        return argumentError(op, "TLS key-share input or output is invalid");
    if (data.Size < 2)
        return fail(op, "TLS key-share list is truncated", data.Size);
    if (loadBe16(data.Data) != data.Size - 2)
        return fail(op, "TLS key-share list length is inconsistent", 0);
    // The check runs on a local cursor, so the caller's cursor is not touched until the walk has
    // reached the end.
    xtlskeysharecursor walk{{data.Data + 2, data.Size - 2}, 0, {0, 0, 0, 0}};
    xtlskeyshare share;
    xtlsitemresult r;
    while ((r = keySharesRead(&walk, &share, Site{op, 2})) == XTLS_ITEM_VALUE) {
    }
    // The reader has already raised the error. On success the caller gets a rewound cursor that
    // keeps Seen[0] from the walk, where the repeat search left its result.
    if (r != XTLS_ITEM_DONE)
        return false;
    *cursor = xtlskeysharecursor{walk.Data, 0, {walk.Seen[0], 0, 0, 0}};
    return true;
}

xtlsitemresult tuzTlsKeySharesRead(xtlskeysharecursor *cursor, xtlskeyshare *share)
{
    return keySharesRead(cursor, share, Site{"read-key-shares", 0});
}

// The server sends a single entry without a list length in front, so the key length must account
// for everything after the four header bytes.
bool tuzTlsServerKeyShare(xbytesview data, xtlskeyshare *share)
{
    constexpr cstr op = "parse-server-key-share";
    if (!share || !viewValid(data))
        return argumentError(op, "TLS server key-share input or output is invalid");
    if (data.Size <= 4)
        return fail(op, "TLS server key-share is empty or truncated", data.Size);
    if (loadBe16(data.Data + 2) != data.Size - 4)
        return fail(op, "TLS server key-share length is inconsistent", 2);
    *share = xtlskeyshare{loadBe16(data.Data), {data.Data + 4, data.Size - 4}};
    return true;
}

// Checks two vectors that belong together by position: identities (two-byte length, identity,
// four-byte age) and binders (one-byte length, binder). The cursor gets a view of each vector
// without its length prefix.
bool tuzTlsClientPsks(xbytesview data, xtlspskcursor *cursor)
{
    constexpr cstr op = "parse-client-psks";
    if (!cursor || !viewValid(data))
        return argumentError(op, "TLS PSK input or cursor is invalid");
    const uint8_t *p = data.Data;
    size_t size = data.Size;
    if (size < 2)
        return fail(op, "TLS PSK identities length is missing", 0);
    size_t identities = loadBe16(p);
    // The smallest identity takes 2 + 1 + 4 = 7 bytes. The order matters: identities is compared
    // with size - 2 before it is subtracted, and the last test makes sure the binders length can
    // be read.
    if (identities < 7 || identities > size - 2 || size - 2 - identities < 2)
        return fail(op, "TLS PSK identities vector is invalid", 0);
    size_t bindersAt = 2 + identities;
    size_t binders = loadBe16(p + bindersAt);
    // The smallest binder takes 1 + 32 = 33 bytes, and the binders must end exactly where the data
    // ends.
    if (binders < 33 || bindersAt + 2 + binders != size)
        return fail(op, "TLS PSK binders vector is invalid", bindersAt);
    size_t identityCount = 0;
    for (size_t at = 2, end = 2 + identities; at < end; ++identityCount) {
        size_t left = end - at;
        // Six bytes are the length and the age. An identity of 1 byte at offset 2 moves at to 2 +
        // 2 + 1 + 4 = 9.
        if (left < 6)
            return fail(op, "TLS PSK identity is truncated", at);
        size_t length = loadBe16(p + at);
        if (!length || length > left - 6)
            return fail(op, "TLS PSK identity length is invalid", at);
        at += 2 + length + 4;
    }
    size_t binderCount = 0;
    for (size_t at = bindersAt + 2; at < size; ++binderCount) {
        size_t length = p[at];
        if (length < 32 || length > size - at - 1)
            return fail(op, "TLS PSK binder length is invalid", at);
        at += 1 + length;
    }
    // Without equal counts a binder could not be paired with its identity, and the reader would
    // run out of one vector before the other.
    if (identityCount != binderCount)
        return fail(op, "TLS PSK identity and binder counts differ", bindersAt);
    *cursor = xtlspskcursor{{p + 2, identities}, {p + bindersAt + 2, binders}, 0, 0};
    return true;
}

// Moves through both vectors in step, one identity and its binder per call. The lengths are
// checked again because the cursor is a plain structure the caller can fill or alter; error
// offsets count from the start of the identities.
xtlsitemresult tuzTlsPsksRead(xtlspskcursor *cursor, xtlspsk *psk)
{
    constexpr cstr op = "read-client-psk";
    if (!cursor || !psk || !viewValid(cursor->Identities) || !viewValid(cursor->Binders) ||
        cursor->IdentityOffset > cursor->Identities.Size || cursor->BinderOffset > cursor->Binders.Size)
        return itemArgument(op, "TLS PSK cursor or output is invalid");
    size_t at = cursor->IdentityOffset, left = cursor->Identities.Size - at;
    size_t bat = cursor->BinderOffset, bleft = cursor->Binders.Size - bat;
    Site site{op, 0};
    if (!left && !bleft)
        return XTLS_ITEM_DONE;
    if (!left || !bleft)
        return itemFail(site, "TLS PSK cursor vectors ended unevenly", at);
    if (left <= 6)
        return itemFail(site, "TLS PSK cursor is truncated", at);
    const uint8_t *ids = cursor->Identities.Data, *bs = cursor->Binders.Data;
    size_t length = loadBe16(ids + at), binder = bs[bat];
    // Both offsets advance only after this test, so the two vectors cannot get out of step through
    // a failed read.
    if (!length || length > left - 6 || binder < 32 || binder > bleft - 1)
        return itemFail(site, "TLS PSK cursor entry is invalid", at);
    *psk = xtlspsk{{ids + at + 2, length}, loadBe32(ids + at + 2 + length), {bs + bat + 1, binder}};
    cursor->IdentityOffset = at + 6 + length;
    cursor->BinderOffset = bat + 1 + binder;
    return XTLS_ITEM_VALUE;
}

// Checks the shape only. The index is returned as read, since the number of identities offered is
// not known here.
bool tuzTlsServerPsk(xbytesview data, uint16_t *index)
{
    constexpr cstr op = "parse-server-psk";
    if (!index || !viewValid(data))
        return argumentError(op, "TLS server PSK input or output is invalid");
    if (data.Size != 2)
        return fail(op, "TLS server PSK selection length is invalid", 0);
    *index = loadBe16(data.Data);
    return true;
}

bool tuzTlsServerNames(xbytesview data, xtlsservernamecursor *cursor)
{
    constexpr cstr op = "parse-server-names";
    if (!cursor || !viewValid(data))
        return argumentError(op, "TLS server-name input or output is invalid");
    // Two bytes of list length, one of type and two of name length make 5, so a list with a name
    // of one byte needs 6.
    if (data.Size <= 5)
        return fail(op, "TLS server-name list is empty or truncated", data.Size);
    if (loadBe16(data.Data) != data.Size - 2)
        return fail(op, "TLS server-name list length is inconsistent", 0);
    xtlsservernamecursor walk{{data.Data + 2, data.Size - 2}, 0, {0, 0, 0, 0}};
    xtlsservername name;
    xtlsitemresult r;
    while ((r = serverNamesRead(&walk, &name, Site{op, 2})) == XTLS_ITEM_VALUE) {
    }
    // The published cursor starts with an empty Seen. The bits set by this walk would make the
    // caller's first read report a repeat.
    if (r != XTLS_ITEM_DONE)
        return false;
    *cursor = xtlsservernamecursor{walk.Data, 0, {0, 0, 0, 0}};
    return true;
}

xtlsitemresult tuzTlsServerNamesRead(xtlsservernamecursor *cursor, xtlsservername *name)
{
    return serverNamesRead(cursor, name, Site{"read-server-names", 0});
}

bool tuzTlsProtocols(xbytesview data, xtlsprotocolcursor *cursor)
{
    constexpr cstr op = "parse-protocols";
    if (!cursor || !viewValid(data))
        return argumentError(op, "TLS ALPN input or output is invalid");
    // The smallest valid list is 4 bytes: the list length, one name length and one character.
    if (data.Size <= 3)
        return fail(op, "TLS ALPN list is empty or truncated", data.Size);
    if (loadBe16(data.Data) != data.Size - 2)
        return fail(op, "TLS ALPN list length is inconsistent", 0);
    xtlsprotocolcursor walk{{data.Data + 2, data.Size - 2}, 0};
    xstrview name;
    xtlsitemresult r;
    while ((r = protocolsRead(&walk, &name, Site{op, 2})) == XTLS_ITEM_VALUE) {
    }
    if (r != XTLS_ITEM_DONE)
        return false;
    *cursor = xtlsprotocolcursor{walk.Data, 0};
    return true;
}

xtlsitemresult tuzTlsProtocolsRead(xtlsprotocolcursor *cursor, xstrview *name)
{
    return protocolsRead(cursor, name, Site{"read-protocols", 0});
}

bool tuzTlsPskModes(xbytesview data, xbytesview *modes)
{
    constexpr cstr op = "parse-psk-modes";
    if (!modes || !viewValid(data))
        return argumentError(op, "TLS PSK modes input or output is invalid");
    // Size is tested first so that the length byte exists. A list without modes is refused.
    if (!data.Size || !data.Data[0] || data.Data[0] != data.Size - 1)
        return fail(op, "TLS PSK modes vector length is invalid", 0);
    LowByteSet seen{};
    // Starts behind the length byte, so i is already the offset in the extension data that the
    // error reports.
    for (size_t i = 1; i < data.Size; ++i)
        if (seen.testAndSet(data.Data[i]))
            return fail(op, "TLS PSK mode appears more than once", i);
    *modes = xbytesview{data.Data + 1, data.Size - 1};
    return true;
}

bool tuzTlsRetryCookie(xbytesview data, xbytesview *cookie)
{
    constexpr cstr op = "parse-retry-cookie";
    if (!cookie || !viewValid(data))
        return argumentError(op, "TLS retry-cookie input or output is invalid");
    // The size test comes first because loadBe16 needs two bytes; it also refuses an empty cookie.
    if (data.Size <= 2 || loadBe16(data.Data) != data.Size - 2)
        return fail(op, "TLS retry cookie is empty or has an inconsistent length", 0);
    *cookie = xbytesview{data.Data + 2, data.Size - 2};
    return true;
}

// In a retry request the key_share extension carries just the group the server wants, with no key
// or length, hence the fixed size of two.
bool tuzTlsRetryGroup(xbytesview data, uint16_t *group)
{
    constexpr cstr op = "parse-retry-group";
    if (!group || !viewValid(data))
        return argumentError(op, "TLS retry-group input or output is invalid");
    if (data.Size != 2)
        return fail(op, "TLS retry key-share must contain exactly one group", 0);
    *group = loadBe16(data.Data);
    return true;
}

}  // extern "C"
