/* The handshake reassembly reader. A message that arrives whole in one input
 * is delivered as a view of that input; only split messages are copied into
 * the reader's buffer, which never grows past the message (and so never past
 * Limit) and is kept across messages only up to Retain bytes. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

namespace {

// Turns a byte stream cut at arbitrary points into whole handshake messages. The caller passes
// input to Read, advances by the consumed count and calls again; a message may come out as a view
// of the input or of the reader's own storage. A partial header gathers in Header, and once the
// length is known the message moves to Data, sized by the bytes that have arrived. Ready marks a
// message delivered from the reader's storage, which stays in place until the next Read, Reset or
// Unit. Init must come first, and Unit releases the buffer.
constexpr size_t kReaderLimitMax = kHandshakeBodyLimit + kHandshakeHeaderSize;
constexpr cstr kStateInvalid = "TLS handshake reader state is invalid";

// Skips the type byte and reads the 24-bit body length. The header 0B 00 01 2C gives 300 + 4 =
// 304.
size_t headerTotal(const uint8_t *header) { return core::loadBe24(header + 1) + kHandshakeHeaderSize; }

void dropMessage(xtlshandshakereader *reader)
{
    reader->Size = 0;
    reader->Required = 0;
    reader->HeaderSize = 0;
    reader->Ready = false;
    memset(reader->Header, 0, sizeof reader->Header);
    // A buffer above Retain is released so that one large message does not hold its memory for the
    // life of the reader. Views published from Data or Header are no longer valid after this
    // function.
    if (reader->Capacity > reader->Retain) {
        tuzFree(reader->Data);
        reader->Data = nullptr;
        reader->Capacity = 0;
    }
}

}  // namespace

// Accepts two layouts: Size set, with the header inside Data and HeaderSize zero, or Size zero,
// with up to four bytes in Header. A struct that was zeroed and not initialised fails too, since
// its Limit is below the header size.
bool handshakeReaderValid(const xtlshandshakereader *r)
{
    if (!r || (!r->Data && r->Capacity) || r->Size > r->Capacity || r->HeaderSize > 4)
        return false;
    if (r->Limit < kHandshakeHeaderSize || r->Limit > kReaderLimitMax || r->Retain > r->Limit)
        return false;
    if (r->Size) {
        if (r->HeaderSize || r->Size < kHandshakeHeaderSize || r->Required < r->Size ||
            r->Required != headerTotal(r->Data))
            return false;
    } else if (r->HeaderSize && r->Required != 0 && r->Required != kHandshakeHeaderSize) {
        return false;
    }
    // A finished message is either complete in Data or is a bare header with a zero length, which
    // stays in Header and uses no buffer.
    if (r->Ready) {
        bool buffered = r->Size && r->Size == r->Required;
        bool empty = !r->Size && r->HeaderSize == 4 && r->Required == 4 && headerTotal(r->Header) == 4;
        if (!buffered && !empty)
            return false;
    }
    return true;
}

// Grows by half from 64 bytes and stops at required. For needed 100 and required 304 it goes 64,
// 96, 144. The caller must keep needed at or below required, or the loop would never end.
bool handshakeReaderGrow(xtlshandshakereader *reader, size_t needed, size_t required)
{
    if (reader->Capacity >= needed)
        return true;
    size_t capacity = reader->Capacity ? reader->Capacity : 64;
    if (capacity > required)
        capacity = required;
    while (capacity < needed) {
        size_t step = capacity / 2 ? capacity / 2 : 1;
        capacity = capacity + step < capacity || capacity + step > required ? required : capacity + step;
    }
    // The result goes to a local first, so on failure the reader still has its old pointer and
    // capacity.
    uint8_t *data = (uint8_t *)tuzRealloc(reader->Data, capacity);
    if (!data) {
        xerror *cause = tuzTakeError();
        raiseCause(XERR_MEMORY, XTLS_ERROR_HANDSHAKE, "buffer-handshake",
                   "TLS handshake reassembly buffer allocation failed", reader->Size, cause);
        tuzErrorFree(cause);
        return false;
    }
    reader->Data = data;
    reader->Capacity = capacity;
    return true;
}

void handshakeReaderPublish(const xtlshandshakereader *reader, xtlshandshake *message)
{
    // Size tells which storage holds the message. Callers come here only with a complete one, so
    // the parse result is not examined.
    xbytesview from = reader->Size ? xbytesview{reader->Data, reader->Size} : xbytesview{reader->Header, 4};
    tuzTlsHandshakeParse(from, message, nullptr);
}

}  // namespace tuz::tls

using namespace tuz::tls;

bool tuzTlsHandshakeReaderConfigInit(xtlshandshakereaderconfig *config)
{
    if (!config)
        return argumentError("init-handshake-reader-config", "TLS handshake reader config is null");
    *config = xtlshandshakereaderconfig{kHandshakeReaderLimit, kHandshakeReaderRetain};
    return true;
}

bool tuzTlsHandshakeReaderInit(xtlshandshakereader *reader, const xtlshandshakereaderconfig *config)
{
    static const cstr op = "init-handshake-reader";
    if (!reader)
        return argumentError(op, "TLS handshake reader is null");
    xtlshandshakereaderconfig c{kHandshakeReaderLimit, kHandshakeReaderRetain};
    if (config)
        c = *config;
    if (c.Limit < kHandshakeHeaderSize || c.Limit > kReaderLimitMax || c.Limit < c.Retain)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS handshake reader limits are invalid");
    // Overwrites the struct without freeing Data. A reader that already owns a buffer must go
    // through Unit first, or that buffer is leaked.
    memset(reader, 0, sizeof *reader);
    reader->Limit = c.Limit;
    reader->Retain = c.Retain;
    return true;
}

void tuzTlsHandshakeReaderUnit(xtlshandshakereader *reader)
{
    if (!reader)
        return;
    tuzFree(reader->Data);
    // Limit becomes zero as well, so the reader is refused by the other calls until Init runs
    // again.
    memset(reader, 0, sizeof *reader);
}

bool tuzTlsHandshakeReaderReset(xtlshandshakereader *reader)
{
    if (!handshakeReaderValid(reader))
        return argumentError("reset-handshake-reader", kStateInvalid);
    dropMessage(reader);
    return true;
}

size_t tuzTlsHandshakeReaderRequired(const xtlshandshakereader *reader)
{
    if (!handshakeReaderValid(reader)) {
        argumentError("required-handshake-reader", kStateInvalid);
        return 0;
    }
    // This is the full message size, not the bytes still missing. Until the header is complete the
    // size is unknown, and the header size is returned instead. Zero means an error.
    return reader->Required ? reader->Required : kHandshakeHeaderSize;
}

xtlsresult tuzTlsHandshakeReaderRead(xtlshandshakereader *reader, xbytesview input, size_t *consumed,
                                     xtlshandshake *message)
{
    static const cstr op = "read-handshake";
    if (consumed)
        *consumed = 0;
    if (!handshakeReaderValid(reader) || !consumed || !message || !tuzBytesViewValid(input) ||
        regionsOverlap(reader->Data, reader->Capacity, input)) {
        argumentError(op, "TLS handshake reader input or output is invalid");
        return XTLS_ERROR;
    }
    // The previous message is dropped here and not on delivery, so its view lasts until the caller
    // asks for more.
    if (reader->Ready)
        dropMessage(reader);
    const uint8_t *in = input.Data;
    size_t avail = input.Size;

    if (reader->Size) {
        // Takes no more than this message lacks, so bytes of the next one stay in the input for
        // the following call.
        size_t take = reader->Required - reader->Size;
        if (take > avail)
            take = avail;
        // Room is made for bytes in hand, not for the length the header claims, so a peer cannot
        // force a large allocation with four bytes.
        if (!handshakeReaderGrow(reader, reader->Size + take, reader->Required))
            return XTLS_ERROR;
        if (take)
            memcpy(reader->Data + reader->Size, in, take);
        reader->Size += take;
        *consumed = take;
        if (reader->Size < reader->Required)
            return XTLS_AGAIN;
        reader->Ready = true;
        handshakeReaderPublish(reader, message);
        return XTLS_OK;
    }

    size_t held = reader->HeaderSize;
    // Too few bytes to know the length. With 2 held and 1 available, Header then has 3 and the
    // whole input is consumed.
    if (held + avail < kHandshakeHeaderSize) {
        if (avail)
            memcpy(reader->Header + held, in, avail);
        reader->HeaderSize = (uint8_t)(held + avail);
        *consumed = avail;
        return XTLS_AGAIN;
    }

    // The header is put together in a local. If the limit check or the allocation below fails, the
    // reader keeps its held bytes and consumed stays 0.
    uint8_t header[4];
    size_t missing = kHandshakeHeaderSize - held;
    memcpy(header, reader->Header, held);
    memcpy(header + held, in, missing);
    size_t total = headerTotal(header);
    if (total > reader->Limit) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS handshake message exceeds the configured limit", 1);
        return XTLS_ERROR;
    }
    // The whole message lies in the input, so nothing is copied and the reader does not change.
    // This needs held to be zero, because otherwise the header is not contiguous with the body.
    if (!held && avail >= total) {
        *message = xtlshandshake{in[0], {in + kHandshakeHeaderSize, total - kHandshakeHeaderSize}, total};
        *consumed = total;
        return XTLS_OK;
    }
    // Reached only when an empty message had its header split across inputs. The four bytes fit in
    // Header, so no buffer is needed.
    if (total == kHandshakeHeaderSize) {
        memcpy(reader->Header, header, sizeof header);
        reader->HeaderSize = 4;
        reader->Required = kHandshakeHeaderSize;
        reader->Ready = true;
        *consumed = missing;
        handshakeReaderPublish(reader, message);
        return XTLS_OK;
    }
    // With 2 header bytes held, 10 available and a total of 9, missing is 2, body is cut from 8 to
    // 5, and 7 bytes are consumed. The last 3 belong to the next message.
    size_t body = avail - missing;
    if (body > total - kHandshakeHeaderSize)
        body = total - kHandshakeHeaderSize;
    size_t size = kHandshakeHeaderSize + body;
    if (!handshakeReaderGrow(reader, size, total))
        return XTLS_ERROR;
    memcpy(reader->Data, header, sizeof header);
    if (body)
        memcpy(reader->Data + kHandshakeHeaderSize, in + missing, body);
    reader->Size = size;
    reader->Required = total;
    // The header now lives in Data. Leaving HeaderSize set would make the next validity check
    // fail.
    reader->HeaderSize = 0;
    memset(reader->Header, 0, sizeof reader->Header);
    *consumed = missing + body;
    if (size < total)
        return XTLS_AGAIN;
    reader->Ready = true;
    handshakeReaderPublish(reader, message);
    return XTLS_OK;
}
