/* The extension writer: appends whole extensions to a caller buffer. Every
 * append checks everything first (writer, inputs, a type already written,
 * the room left) and writes nothing on failure. The typed writers refuse
 * inputs that overlap the bytes they are about to write, since they read
 * their inputs while writing; the raw append moves its data first and so
 * accepts any overlap. */
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/hello_internal.h"

namespace tuz::tls {

using core::storeBe16;

namespace {

// Failures raised in writerBegin carry this name even when a typed writer made the call, so a host
// name that finds no room is reported under it and not under "write-host-name".
constexpr cstr kAppendOp = "write-extension";

// valueDuplicate returns count when no value repeats and otherwise the position of a repeat, which
// goes into the raised error. It is a template so that identifier and version arrays share it.
template <typename T>
bool unique(const T *values, size_t count, cstr operation)
{
    size_t repeat = valueDuplicate(values, count);
    if (repeat == count)
        return true;
    return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, operation, "TLS writer list contains a duplicate", repeat);
}

}  // namespace

// The invariant the appends rest on: Size stays within Capacity, so Capacity - Size cannot wrap.
// Null Data is accepted with zero Capacity, which makes a valid empty writer.
bool writerValid(const xtlswriter *writer)
{
    return writer && (writer->Data || !writer->Capacity) && writer->Size <= writer->Capacity;
}

// Tests an input against the bytes the next extension would take from the current end, header
// included. The caller must have passed writerValid first, because the subtraction wraps when Size
// is above Capacity. Input lying wholly in the part already written does not count as overlapping.
bool writerOverlaps(const xtlswriter *writer, size_t length, const void *data, size_t size)
{
    // Bytes past the capacity are never written; that case fails on capacity.
    if (length > writer->Capacity - writer->Size)
        length = writer->Capacity - writer->Size;
    return regionsOverlap(writer->Data + writer->Size, length, bytesOf(data, size));
}

// First half of an append: does the checks and hands back the payload address, four bytes past the
// current end, without changing the writer. The caller then fills exactly dataSize bytes and calls
// writerCommit with the same type and size; until that call the extension does not count as
// written.
bool writerBegin(xtlswriter *writer, uint32_t type, size_t dataSize, uint8_t **destination)
{
    if (!writerValid(writer))
        return argumentError(kAppendOp, "TLS writer or output position is invalid");
    // The wire type has two bytes; without this test 65536 would be narrowed to 0 in writerCommit.
    if (type > 65535)
        return encodingError(XTLS_ERROR_EXTENSION, kAppendOp, "TLS extension type does not fit the wire format");
    xtlsextension existing;
    // The search runs over the bytes written so far, so duplicates are found without a separate
    // list of types.
    switch (tuzTlsExtensionsFind(xbytesview{writer->Data, writer->Size}, type, &existing)) {
    case XTLS_ITEM_VALUE:
        return raise(XERR_EXISTS, XTLS_ERROR_EXTENSION, kAppendOp, "TLS extension type already exists in the writer",
                     writer->Size);
    case XTLS_ITEM_ERROR:
        return false;
    default:
        break;
    }
    // Has to come before the sum below, since the raw append passes on whatever size its caller
    // chose.
    if (!tuzTlsExtensionSize(dataSize))
        return false;
    // Compares room left with room needed. With Capacity 100 and Size 90, ten bytes are left, so a
    // payload of at most 6 fits behind the header.
    if (writer->Capacity - writer->Size < 4 + dataSize)
        return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, kAppendOp, "TLS writer capacity is too small", writer->Size);
    *destination = writer->Data + writer->Size + 4;
    return true;
}

// Second half of an append: puts type and length in front of the payload, then moves Size, which
// makes the extension visible to tuzTlsWriterData and to later duplicate searches. It checks
// nothing and relies on writerBegin having accepted the same arguments. A 2-byte payload moves
// Size by 6.
void writerCommit(xtlswriter *writer, uint32_t type, size_t dataSize)
{
    uint8_t *header = writer->Data + writer->Size;
    storeBe16(header, (uint16_t)type);
    storeBe16(header + 2, (uint16_t)dataSize);
    writer->Size += 4 + dataSize;
}

// unique has internal linkage, so this gives other sources the same check for 16-bit values.
bool writerUnique(const uint16_t *values, size_t count, cstr operation)
{
    return unique(values, count, operation);
}

}  // namespace tuz::tls

using namespace tuz::tls;
using tuz::core::storeBe16;

namespace {

/* Appends fixed data of up to 4 bytes. */
bool appendSmall(xtlswriter *writer, uint32_t type, const uint8_t *data, size_t size)
{
    // No overlap test is made on this path, so data must lie outside the writer's buffer; append16
    // meets that with a local array.
    uint8_t *d;
    if (!writerBegin(writer, type, size, &d))
        return false;
    std::memcpy(d, data, size);
    writerCommit(writer, type, size);
    return true;
}

// For extensions whose whole payload is one big-endian 16-bit number: 0x0304 becomes the bytes 03
// 04, six bytes in all with the header.
bool append16(xtlswriter *writer, uint32_t type, uint16_t value)
{
    uint8_t data[2];
    storeBe16(data, value);
    return appendSmall(writer, type, data, 2);
}

}  // namespace

extern "C" {

// The writer keeps a pointer to the buffer, which must therefore outlive it. With a null buffer
// and zero capacity appends fail, since even an empty extension needs four bytes.
bool tuzTlsWriterInit(xtlswriter *writer, uint8_t *buffer, size_t capacity)
{
    if (!writer || (!buffer && capacity))
        return argumentError("init-tls-writer", "TLS writer or buffer is invalid");
    *writer = xtlswriter{buffer, capacity, 0};
    return true;
}

// The old bytes stay in the buffer, so a view taken earlier from tuzTlsWriterData will show
// whatever is appended next.
bool tuzTlsWriterReset(xtlswriter *writer)
{
    if (!writerValid(writer))
        return argumentError("reset-tls-writer", "TLS writer is invalid");
    writer->Size = 0;
    return true;
}

// The view borrows the buffer and holds the extensions back to back, without a length field for
// the whole block. An empty writer also gives size zero, so the size alone does not reveal a
// failure.
xbytesview tuzTlsWriterData(const xtlswriter *writer)
{
    if (!writerValid(writer)) {
        argumentError("get-tls-writer-data", "TLS writer is invalid");
        return xbytesview{nullptr, 0};
    }
    return xbytesview{writer->Data, writer->Size};
}

// Takes a payload the caller has already encoded and does not look at its content. Empty data
// gives a bare four-byte header.
bool tuzTlsWriterExtension(xtlswriter *writer, uint32_t type, xbytesview data)
{
    if (!viewValid(data))
        return argumentError(kAppendOp, "TLS extension data is invalid");
    uint8_t *d;
    if (!writerBegin(writer, type, data.Size, &d))
        return false;
    // The move must precede writerCommit: data may cover the four header bytes, and storing the
    // header first would overwrite input not yet read. The size test keeps a null pointer of an
    // empty view away from memmove.
    if (data.Size)
        std::memmove(d, data.Data, data.Size);
    writerCommit(writer, type, data.Size);
    return true;
}

// The body is a two-byte list length, a name type, a two-byte name length and the name. An 11-byte
// host gives list length 14 and payload 16, so Size grows by 20. The limit of 65530 plus these 5
// bytes is exactly 65535.
bool tuzTlsWriterHostName(xtlswriter *writer, xstrview host)
{
    constexpr cstr op = "write-host-name";
    if (!viewValid(host) || !host.Size || host.Size > 65530)
        return raise(XERR_ARGUMENT, XTLS_ERROR_EXTENSION, op, "TLS SNI host name is empty or too long");
    size_t size = host.Size + 5;
    // The 4 covers the header, which writerCommit writes as well. The validity test must stand
    // first, as writerOverlaps needs a valid writer.
    if (!writerValid(writer) || writerOverlaps(writer, 4 + size, host.Data, host.Size))
        return argumentError(op, "TLS SNI input overlaps its writer destination");
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_SERVER_NAME, size, &d))
        return false;
    storeBe16(d, (uint16_t)(host.Size + 3));
    // Name type 0 is host_name in the SNI standard.
    d[2] = 0;
    storeBe16(d + 3, (uint16_t)host.Size);
    std::memcpy(d + 5, host.Data, host.Size);
    writerCommit(writer, XTLS_EXTENSION_SERVER_NAME, size);
    return true;
}

// The body is a two-byte list length, then the names in the given order, each behind a one-byte
// length. "h2" and "http/1.1" make a list of 3 + 9 = 12 bytes and a payload of 14.
bool tuzTlsWriterProtocols(xtlswriter *writer, const xstrview *names, size_t count)
{
    constexpr cstr op = "write-protocols";
    // An entry takes at least two bytes, so 32766 names already fill the 65532-byte list limit.
    if (!names || !count || count > 32766)
        return argumentError(op, "TLS ALPN protocol array is empty or invalid");
    size_t list = 0;
    for (size_t i = 0; i < count; ++i) {
        list += 1 + names[i].Size;
        // A huge size could wrap the sum, but the size itself is tested in the same pass, so a
        // wrapped sum is not carried on.
        if (!viewValid(names[i]) || !names[i].Size || names[i].Size > 255 || list > 65532)
            return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS ALPN protocol list is invalid or too long", i);
    }
    if (!writerValid(writer))
        return argumentError(op, "TLS writer is invalid");
    size_t size = 2 + list;
    // The view array is read again while names are copied, so it must stay clear of the
    // destination just like the bytes it points to.
    if (writerOverlaps(writer, 4 + size, names, count * sizeof *names))
        return argumentError(op, "TLS ALPN view array overlaps its writer destination");
    for (size_t i = 0; i < count; ++i)
        if (writerOverlaps(writer, 4 + size, names[i].Data, names[i].Size))
            return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS ALPN input overlaps its writer destination", i);
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_ALPN, size, &d))
        return false;
    storeBe16(d, (uint16_t)list);
    uint8_t *at = d + 2;
    for (size_t i = 0; i < count; ++i) {
        *at++ = (uint8_t)names[i].Size;
        std::memcpy(at, names[i].Data, names[i].Size);
        at += names[i].Size;
    }
    writerCommit(writer, XTLS_EXTENSION_ALPN, size);
    return true;
}

// The body is a one-byte count and one byte per mode, hence 5 + count with the header. Modes 1 and
// 0 become 02 01 00.
bool tuzTlsWriterPskModes(xtlswriter *writer, const uint8_t *modes, size_t count)
{
    constexpr cstr op = "write-psk-modes";
    if (!modes || !count || count > 255 || !writerValid(writer) || writerOverlaps(writer, 5 + count, modes, count))
        return argumentError(op, "TLS PSK mode array or writer is invalid");
    LowByteSet seen{};
    for (size_t i = 0; i < count; ++i)
        if (seen.testAndSet(modes[i]))
            return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS PSK mode appears more than once", i);
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES, 1 + count, &d))
        return false;
    d[0] = (uint8_t)count;
    std::memcpy(d + 1, modes, count);
    writerCommit(writer, XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES, 1 + count);
    return true;
}

// The body is the identities and then the binders, each list behind a two-byte length. An identity
// costs 6 extra bytes (length and age), a binder 1. One PSK with a 32-byte identity and a 32-byte
// binder gives 38 + 33 + 4 = 75. TLS 1.3 wants this extension last in a ClientHello; that order is
// the caller's to keep.
bool tuzTlsWriterClientPsks(xtlswriter *writer, const xtlspsk *psks, size_t count)
{
    constexpr cstr op = "write-client-psks";
    // The smallest entry takes 7 + 33 = 40 bytes, so 1638 entries need 65520 and one more could
    // not fit.
    if (!psks || !count || count > 1638 || !writerValid(writer))
        return argumentError(op, "TLS PSK array or writer is invalid");
    size_t identities = 0, binders = 0;
    for (size_t i = 0; i < count; ++i) {
        const xtlspsk &p = psks[i];
        identities += 6 + p.Identity.Size;
        binders += 1 + p.Binder.Size;
        if (!viewValid(p.Identity) || !viewValid(p.Binder) || !p.Identity.Size || p.Identity.Size > 65535 ||
            p.Binder.Size < 32 || p.Binder.Size > 255 || identities > 65535 || binders > 65535)
            return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS PSK entry is invalid or too long", i);
    }
    size_t size = 4 + identities + binders;
    // Both lists can be within their own limits and still be too long together, as with 40000 and
    // 30000 bytes.
    if (size > 65535)
        return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS PSK extension is too long");
    if (writerOverlaps(writer, 4 + size, psks, count * sizeof *psks))
        return argumentError(op, "TLS PSK array overlaps its writer destination");
    for (size_t i = 0; i < count; ++i)
        if (writerOverlaps(writer, 4 + size, psks[i].Identity.Data, psks[i].Identity.Size) ||
            writerOverlaps(writer, 4 + size, psks[i].Binder.Data, psks[i].Binder.Size))
            return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS PSK input overlaps its writer destination", i);
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_PRE_SHARED_KEY, size, &d))
        return false;
    storeBe16(d, (uint16_t)identities);
    uint8_t *at = d + 2;
    for (size_t i = 0; i < count; ++i) {
        storeBe16(at, (uint16_t)psks[i].Identity.Size);
        std::memcpy(at + 2, psks[i].Identity.Data, psks[i].Identity.Size);
        at += 2 + psks[i].Identity.Size;
        tuz::core::storeBe32(at, psks[i].ObfuscatedAge);
        at += 4;
    }
    // The receiver pairs binders with identities by position, so this loop must run in the same
    // order as the one above.
    storeBe16(at, (uint16_t)binders);
    at += 2;
    for (size_t i = 0; i < count; ++i) {
        *at++ = (uint8_t)psks[i].Binder.Size;
        std::memcpy(at, psks[i].Binder.Data, psks[i].Binder.Size);
        at += psks[i].Binder.Size;
    }
    writerCommit(writer, XTLS_EXTENSION_PRE_SHARED_KEY, size);
    return true;
}

// The server's form carries just the position of the chosen identity in the client's list.
bool tuzTlsWriterServerPsk(xtlswriter *writer, uint16_t index)
{
    return append16(writer, XTLS_EXTENSION_PRE_SHARED_KEY, index);
}

// Writes a two-byte length in bytes and then the values; the caller picks the type. Three values
// give length 6 and payload 8. The cap on count keeps the payload at 65534 or less.
bool tuzTlsWriterIds(xtlswriter *writer, uint32_t type, const uint16_t *values, size_t count)
{
    constexpr cstr op = "write-tls-ids";
    if (!values || !count || count > 32766)
        return argumentError(op, "TLS identifier array is empty, invalid or too long");
    if (!writerUnique(values, count, op))
        return false;
    size_t size = 2 + 2 * count;
    if (!writerValid(writer) || writerOverlaps(writer, 4 + size, values, 2 * count))
        return argumentError(op, "TLS identifier input overlaps its writer destination");
    uint8_t *d;
    if (!writerBegin(writer, type, size, &d))
        return false;
    storeBe16(d, (uint16_t)(2 * count));
    for (size_t i = 0; i < count; ++i)
        storeBe16(d + 2 + 2 * i, values[i]);
    writerCommit(writer, type, size);
    return true;
}

// The list length is a single byte here, so 127 versions (254 bytes) are the most that fit. 0x0304
// and 0x0303 become 04 03 04 03 03.
bool tuzTlsWriterClientVersions(xtlswriter *writer, const xtlsversion *versions, size_t count)
{
    constexpr cstr op = "write-client-versions";
    bool fits = versions && count && count <= 127;
    // fits starts false for a null array or a bad count, so nothing is read in those cases.
    for (size_t i = 0; fits && i < count; ++i)
        fits = versions[i] <= 0xFFFF;
    if (!fits)
        return argumentError(op, "TLS client version array is empty, invalid or too long");
    if (!unique(versions, count, op))
        return false;
    size_t size = 1 + 2 * count;
    if (!writerValid(writer) || writerOverlaps(writer, 4 + size, versions, count * sizeof *versions))
        return argumentError(op, "TLS version input overlaps its writer destination");
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_SUPPORTED_VERSIONS, size, &d))
        return false;
    d[0] = (uint8_t)(2 * count);
    for (size_t i = 0; i < count; ++i)
        storeBe16(d + 1 + 2 * i, (uint16_t)versions[i]);
    writerCommit(writer, XTLS_EXTENSION_SUPPORTED_VERSIONS, size);
    return true;
}

// The server names one version without a list length. The range test precedes the cast, which
// would turn 0x10304 into 0x0304.
bool tuzTlsWriterServerVersion(xtlswriter *writer, xtlsversion version)
{
    if (version > 0xFFFF)
        return encodingError(XTLS_ERROR_VERSION, kAppendOp, "TLS version does not fit the wire format");
    return append16(writer, XTLS_EXTENSION_SUPPORTED_VERSIONS, (uint16_t)version);
}

// The body is a two-byte list length, then group, key length and key per share; one 32-byte key
// gives list 36 and payload 38. Zero shares, even with a null array, write an empty list, which
// TLS 1.3 lets a client send to ask for a group choice.
bool tuzTlsWriterClientKeyShares(xtlswriter *writer, const xtlskeyshare *shares, size_t count)
{
    constexpr cstr op = "write-client-key-shares";
    if (count > 13106 || (count && !shares))
        return argumentError(op, "TLS key-share array or writer is invalid");
    size_t list = 0;
    LowByteSet seen{};
    for (size_t i = 0; i < count; ++i) {
        const xtlskeyshare &s = shares[i];
        list += 4 + s.Key.Size;
        if (!viewValid(s.Key) || !s.Key.Size || s.Key.Size > 65529 || list > 65529)
            return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS client key share is invalid or too long", i);
    }
    // seen knows just the low byte of a group, so a hit is a hint: 0x001D and 0x011D collide but
    // differ. The scan of earlier shares settles it.
    for (size_t i = 0; i < count; ++i) {
        if (!seen.testAndSet((uint8_t)shares[i].Group))
            continue;
        for (size_t j = 0; j < i; ++j)
            if (shares[j].Group == shares[i].Group)
                return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS key-share group appears more than once", i);
    }
    if (!writerValid(writer))
        return argumentError(op, "TLS key-share array or writer is invalid");
    size_t size = 2 + list;
    if (count && writerOverlaps(writer, 4 + size, shares, count * sizeof *shares))
        return argumentError(op, "TLS key-share view array overlaps its writer destination");
    for (size_t i = 0; i < count; ++i)
        if (writerOverlaps(writer, 4 + size, shares[i].Key.Data, shares[i].Key.Size))
            return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS key-share input overlaps its writer destination", i);
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_KEY_SHARE, size, &d))
        return false;
    storeBe16(d, (uint16_t)list);
    uint8_t *at = d + 2;
    for (size_t i = 0; i < count; ++i) {
        storeBe16(at, shares[i].Group);
        storeBe16(at + 2, (uint16_t)shares[i].Key.Size);
        std::memcpy(at + 4, shares[i].Key.Data, shares[i].Key.Size);
        at += 4 + shares[i].Key.Size;
    }
    writerCommit(writer, XTLS_EXTENSION_KEY_SHARE, size);
    return true;
}

// One share without a list length, so the key may have 65531 bytes beside its 4 bytes of group and
// length. The share record is tested for overlap too, as its fields are read during the write.
bool tuzTlsWriterServerKeyShare(xtlswriter *writer, const xtlskeyshare *share)
{
    constexpr cstr op = "write-server-key-share";
    if (!share || !viewValid(share->Key) || !share->Key.Size || share->Key.Size > 65531)
        return argumentError(op, "TLS server key share is empty, invalid or too long");
    size_t size = 4 + share->Key.Size;
    if (!writerValid(writer) || writerOverlaps(writer, 4 + size, share, sizeof *share) ||
        writerOverlaps(writer, 4 + size, share->Key.Data, share->Key.Size))
        return argumentError(op, "TLS key-share input overlaps its writer destination");
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_KEY_SHARE, size, &d))
        return false;
    storeBe16(d, share->Group);
    storeBe16(d + 2, (uint16_t)share->Key.Size);
    std::memcpy(d + 4, share->Key.Data, share->Key.Size);
    writerCommit(writer, XTLS_EXTENSION_KEY_SHARE, size);
    return true;
}

// In a HelloRetryRequest key_share holds the selected group and no key.
bool tuzTlsWriterRetryGroup(xtlswriter *writer, uint16_t group)
{
    return append16(writer, XTLS_EXTENSION_KEY_SHARE, group);
}

// The cookie follows a two-byte length, so 65533 bytes are the most that fit; 10 bytes give a
// payload of 12.
bool tuzTlsWriterRetryCookie(xtlswriter *writer, xbytesview cookie)
{
    constexpr cstr op = "write-retry-cookie";
    if (!viewValid(cookie) || !cookie.Size || cookie.Size > 65533)
        return raise(XERR_ARGUMENT, XTLS_ERROR_EXTENSION, op, "TLS retry cookie is empty or too long");
    size_t size = 2 + cookie.Size;
    if (!writerValid(writer) || writerOverlaps(writer, 4 + size, cookie.Data, cookie.Size))
        return argumentError(op, "TLS retry cookie overlaps its writer destination");
    uint8_t *d;
    if (!writerBegin(writer, XTLS_EXTENSION_COOKIE, size, &d))
        return false;
    storeBe16(d, (uint16_t)cookie.Size);
    std::memcpy(d + 2, cookie.Data, cookie.Size);
    writerCommit(writer, XTLS_EXTENSION_COOKIE, size);
    return true;
}

}  // extern "C"
