/* Certificate messages of TLS 1.2 and 1.3: the strict body parser, the
 * entry cursor it is built on, and the size and encode pair. The parser
 * walks every entry with the cursor's rules before it publishes, reporting
 * faults at their offset in the body; the cursor alone reports them at their
 * offset in the list. Certificates stay opaque DER here. */
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/hello_internal.h"

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::loadBe24;
using tuz::core::storeBe16;
using tuz::core::storeBe24;

namespace {

// Reading and writing of Certificate bodies each rest on one shared routine. On the way in,
// entryNext frames a single entry: tuzTlsCertificateParse runs it over the whole list before
// handing out a message, tuzTlsCertificateEntries turns that message into a cursor, and
// tuzTlsCertificatesRead advances it entry by entry. The results are views, so the input bytes
// must outlive them. On the way out, certificateSize does the validating and measuring for both
// the size query and the encoder, which can then store without further bounds checks. TLS 1.3 adds
// a request context and per-entry extensions.
constexpr size_t kLimit24 = 16777215;
constexpr size_t kContextLimit = 255;
constexpr size_t kExtensionsLimit = 65535;
/* Every entry takes at least 4 bytes of a list of at most 2^24 - 1. */
constexpr size_t kEntryCountLimit = kLimit24 / 4;

/* One entry at cursor->Offset; faults are reported at `base` plus their
 * offset in the list. Advances the cursor only on success. */
xtlsitemresult entryNext(xtlscertificatecursor *cursor, xtlscertificateentry *entry, cstr operation, uint64_t base)
{
    const uint8_t *p = cursor->Data.Data;
    size_t size = cursor->Data.Size, at = cursor->Offset;
    // Only an exact end finishes the list; one or two leftover bytes are a truncated length.
    if (at == size)
        return XTLS_ITEM_DONE;
    size_t left = size - at;
    if (left < 3)
        return parseItemError(XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate entry length is truncated", base + at);
    size_t n = loadBe24(p + at);
    // left is at least 3 here, so the subtraction cannot wrap. With 10 bytes left, a length of 7
    // fits and 8 is refused.
    if (n == 0 || n > left - 3)
        return parseItemError(XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate entry is empty or truncated",
                              base + at);
    // The extensions view starts out empty just behind the certificate and stays so for TLS 1.2.
    xtlscertificateentry item{{p + at + 3, n}, {p + at + 3 + n, 0}};
    size_t next = at + 3 + n;
    if (cursor->Version == XTLS_VERSION_1_3) {
        size_t extAt = next, rest = size - extAt;
        if (rest < 2 || loadBe16(p + extAt) > rest - 2)
            return parseItemError(XTLS_ERROR_CERTIFICATE, operation,
                                  "TLS 1.3 Certificate entry extensions are truncated", base + extAt);
        item.Extensions = {p + extAt + 2, loadBe16(p + extAt)};
        xtlsextensioncursor walk{item.Extensions, 0, {0, 0, 0, 0}};
        xtlsextension e;
        xtlsitemresult r;
        // The values are discarded; the walk is there to check every extension before the entry is
        // handed out.
        while ((r = extensionsRead(&walk, &e, operation)) == XTLS_ITEM_VALUE) {
        }
        // The walk counts from the start of the extension vector, so its offset has to be shifted.
        // For a TLS 1.3 body with an empty context base is 4; a first certificate of 10 bytes puts
        // extAt at 13, so the vector begins at body offset 19.
        if (r == XTLS_ITEM_ERROR) {
            // The cursor stays on the faulty extension.
            reportAt(base + extAt + 2 + walk.Offset);
            return XTLS_ITEM_ERROR;
        }
        next = extAt + 2 + item.Extensions.Size;
    }
    *entry = item;
    cursor->Offset = next;
    return XTLS_ITEM_VALUE;
}

bool cursorValid(const xtlscertificatecursor *cursor)
{
    // Offset may equal the size, which means finished, but not exceed it, or the remaining length
    // in entryNext would wrap.
    return cursor && viewValid(cursor->Data) && cursor->Offset <= cursor->Data.Size;
}

/* A TLS 1.3 extension vector of the caller's: any framing or duplicate fault
 * becomes the entry's fault, with the cursor's error as cause. */
bool entryExtensionsValid(xbytesview extensions, cstr operation)
{
    xtlsextensioncursor walk{extensions, 0, {0, 0, 0, 0}};
    xtlsextension e;
    xtlsitemresult r;
    while ((r = extensionsRead(&walk, &e, operation)) == XTLS_ITEM_VALUE) {
    }
    if (r == XTLS_ITEM_DONE)
        return true;
    // The pending error is taken first so that it can be attached as the cause; the taken object
    // is then released here.
    xerror *cause = tuzTakeError();
    raiseCause(XERR_VALUE, XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate entry is not encodable", kNoOffset,
               cause);
    tuzErrorFree(cause);
    return false;
}

size_t certificateSize(xtlsversion version, xbytesview context, const xtlscertificateentry *entries, size_t count,
                       cstr operation)
{
    // The count limit is tested before the array is read, and it also keeps the array's byte size,
    // computed in the encoder, small. No entries at all is allowed.
    if (!viewValid(context) || (!entries && count) || count > kEntryCountLimit) {
        encodingError(XTLS_ERROR_ARGUMENT, operation, "TLS Certificate entries or request context are invalid");
        return 0;
    }
    if (!versionSupported(version, operation))
        return 0;
    const bool tls13 = version == XTLS_VERSION_1_3;
    // TLS 1.2 has no field for a context, and TLS 1.3 stores its length in one byte.
    if ((!tls13 && context.Size) || context.Size > kContextLimit) {
        encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate request context is not encodable");
        return 0;
    }
    size_t list = 0;
    for (size_t i = 0; i < count; ++i) {
        const xtlscertificateentry &e = entries[i];
        if (!viewValid(e.Data) || !viewValid(e.Extensions) || !e.Data.Size || e.Data.Size > kLimit24 ||
            (tls13 && e.Extensions.Size > kExtensionsLimit)) {
            encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate entry is not encodable");
            return 0;
        }
        // Extensions are refused for TLS 1.2 and not silently dropped, so the caller learns that
        // they would not be sent.
        if (!tls13 && e.Extensions.Size) {
            encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS 1.2 Certificate entry cannot carry extensions");
            return 0;
        }
        if (tls13 && !entryExtensionsValid(e.Extensions, operation))
            return 0;
        // Both terms stay below 2^25, so the sum cannot wrap before the check.
        list += 3 + e.Data.Size + (tls13 ? 2 + e.Extensions.Size : 0);
        if (list > kLimit24) {
            encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate list exceeds the 24-bit wire limit");
            return 0;
        }
    }
    // Adds the list length field and, for TLS 1.3, the context with its length byte. One
    // certificate of 1000 bytes without extensions and an empty context gives a list of 1005 and a
    // body of 1009. The smallest result is 3, so 0 is free to mean failure.
    size_t body = list + 3 + (tls13 ? 1 + context.Size : 0);
    // A list within the limit can still push the body over it once these fields are added.
    if (body > kLimit24) {
        encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS Certificate body exceeds the 24-bit wire limit");
        return 0;
    }
    return body;
}

uint8_t *put(uint8_t *at, xbytesview v)
{
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (v.Size)
        std::memcpy(at, v.Data, v.Size);
    return at + v.Size;
}

}  // namespace

extern "C" {

bool tuzTlsCertificateParse(xtlsversion version, xbytesview body, xtlscertificatemessage *message)
{
    constexpr cstr op = "parse-certificate-message";
    if (!message || !viewValid(body))
        return argumentError(op, "TLS Certificate input or output is invalid");
    if (!versionSupported(version, op))
        return false;
    if (body.Size > kLimit24)
        return raise(XERR_PROTOCOL, XTLS_ERROR_LIMIT, op, "TLS Certificate body exceeds the 24-bit wire limit");
    const uint8_t *p = body.Data;
    size_t n = body.Size, at = 0;
    xbytesview context{p, 0};
    if (version == XTLS_VERSION_1_3) {
        if (!n)
            return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.3 Certificate request context is truncated", 0);
        // n is at least 1 here. The context may use up the rest of the body, and the missing list
        // length is then caught below.
        if (p[0] > n - 1)
            return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.3 Certificate request context is truncated", 1);
        context = {p + 1, p[0]};
        at = 1 + context.Size;
    }
    // The context check guarantees at <= n, so the difference cannot wrap.
    if (n - at < 3)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS Certificate list length is truncated", at);
    // Equality is required, so bytes after the list are refused just like a list that is cut
    // short.
    if (loadBe24(p + at) != n - at - 3)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS Certificate list length is inconsistent", at);
    xtlscertificatecursor walk{version, {p + at + 3, n - at - 3}, 0};
    xtlscertificateentry entry;
    xtlsitemresult r;
    // The entries are not kept. A fault anywhere in the list fails the parse before *message is
    // written.
    while ((r = entryNext(&walk, &entry, op, at + 3)) == XTLS_ITEM_VALUE) {
    }
    if (r == XTLS_ITEM_ERROR)
        return false;
    *message = xtlscertificatemessage{version, context, walk.Data};
    return true;
}

bool tuzTlsCertificateEntries(const xtlscertificatemessage *message, xtlscertificatecursor *cursor)
{
    constexpr cstr op = "init-certificate-entries";
    // A message may be filled in by hand and not by the parser, so its fields are checked again.
    // The entries themselves are not walked here; a fault in one appears when it is read.
    if (!message || !cursor || !viewValid(message->RequestContext) || !viewValid(message->Entries))
        return argumentError(op, "TLS Certificate message or cursor is invalid");
    if (!versionSupported(message->Version, op))
        return false;
    if (message->Version == XTLS_VERSION_1_2 && message->RequestContext.Size)
        return raise(XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 Certificate cannot carry a request context");
    if (message->RequestContext.Size > kContextLimit || message->Entries.Size > kLimit24)
        return raise(XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, op, "TLS Certificate message fields exceed their wire limits");
    *cursor = xtlscertificatecursor{message->Version, message->Entries, 0};
    return true;
}

xtlsitemresult tuzTlsCertificatesRead(xtlscertificatecursor *cursor, xtlscertificateentry *entry)
{
    constexpr cstr op = "read-certificates";
    if (!cursorValid(cursor) || !entry) {
        argumentError(op, "TLS Certificate cursor or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    if (!versionSupported(cursor->Version, op))
        return XTLS_ITEM_ERROR;
    if (cursor->Data.Size > kLimit24) {
        raise(XERR_PROTOCOL, XTLS_ERROR_LIMIT, op, "TLS Certificate list exceeds the 24-bit wire limit");
        return XTLS_ITEM_ERROR;
    }
    // On an error the cursor stays where it was, so another call meets the same entry again.
    return entryNext(cursor, entry, op, 0);
}

size_t tuzTlsCertificateSize(xtlsversion version, xbytesview requestContext, const xtlscertificateentry *entries,
                             size_t count)
{
    return certificateSize(version, requestContext, entries, count, "size-certificate-message");
}

bool tuzTlsCertificateEncode(xtlsversion version, xbytesview requestContext, const xtlscertificateentry *entries,
                             size_t count, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-certificate-message";
    // A zero size comes with its error already raised.
    size_t size = certificateSize(version, requestContext, entries, count, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS Certificate output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_CERTIFICATE, op, "TLS Certificate output buffer is too small");
    // Output is written piece by piece while inputs are still being read, so an overlap would
    // corrupt bytes not yet copied. The entry array counts as input too, because its lengths and
    // pointers are read during the writing. All of this is settled before the first byte is
    // stored.
    bool overlap = regionsOverlap(output, size, requestContext) ||
                   regionsOverlap(output, size, bytesOf(entries, count * sizeof *entries));
    for (size_t i = 0; i < count && !overlap; ++i)
        overlap = regionsOverlap(output, size, entries[i].Data) || regionsOverlap(output, size, entries[i].Extensions);
    if (overlap)
        return argumentError(op, "TLS Certificate input overlaps its output");
    const bool tls13 = version == XTLS_VERSION_1_3;
    uint8_t *at = output;
    if (tls13) {
        *at++ = (uint8_t)requestContext.Size;
        at = put(at, requestContext);
    }
    // The list length is what remains after the bytes already written and this 3-byte field: with
    // a size of 1009 and an empty TLS 1.3 context, 1009 - 1 - 3 = 1005. For TLS 1.2 nothing
    // precedes the field.
    storeBe24(at, (uint32_t)(size - (size_t)(at - output) - 3));
    at += 3;
    for (size_t i = 0; i < count; ++i) {
        storeBe24(at, (uint32_t)entries[i].Data.Size);
        at = put(at + 3, entries[i].Data);
        if (tls13) {
            // certificateSize has limited the extensions to 65535 bytes, so the cast loses
            // nothing.
            storeBe16(at, (uint16_t)entries[i].Extensions.Size);
            at = put(at + 2, entries[i].Extensions);
        }
    }
    return true;
}

}  // extern "C"
