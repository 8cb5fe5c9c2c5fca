/* NewSessionTicket bodies of TLS 1.2 (lifetime and opaque ticket) and TLS
 * 1.3 (lifetime of at most seven days, age add, nonce, ticket, extensions
 * whose early_data carries exactly the 4-byte limit). One view type serves
 * both; the TLS 1.2 view has no age add, nonce or extensions. */
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/hello_internal.h"

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::loadBe32;
using tuz::core::storeBe16;
using tuz::core::storeBe32;

namespace {

// Converts NewSessionTicket bodies into views and back. Parsing chooses the layout by version,
// makes the length fields account for every byte of the body, and stores the view only on success.
// The view's nonce, ticket and extensions point into the parsed body, so it is usable only while
// that body stays alive and unchanged. Encoding relies on tuzTlsSessionTicketSize both for the
// length and for the decision whether the fields can be encoded at all.
constexpr uint32_t kMaxLifetime = 604800;

bool fail(cstr message, uint64_t at)
{
    return parseError(XTLS_ERROR_RESUME, "parse-session-ticket", message, at);
}

bool parse12(const uint8_t *p, size_t n, xtlssessionticket *view)
{
    // Four lifetime bytes and two length bytes must be present; this also keeps n - 6 from
    // wrapping. A body of exactly 6 bytes with length 0 is accepted as an empty ticket.
    if (n <= 5)
        return fail("TLS 1.2 NewSessionTicket body is truncated", n);
    if (loadBe16(p + 4) != n - 6)
        return fail("TLS 1.2 ticket length is inconsistent", 4);
    *view = xtlssessionticket{XTLS_VERSION_1_2, loadBe32(p), 0, {nullptr, 0}, {p + 6, n - 6}, {nullptr, 0}};
    return true;
}

bool parse13(const uint8_t *p, size_t n, xtlssessionticket *view)
{
    // The fixed fields take 4 + 4 + 1 + 2 + 2 = 13 bytes, so from here on p[8] and both 32-bit
    // loads stay inside the body.
    if (n <= 12)
        return fail("TLS 1.3 NewSessionTicket body is truncated", n);
    uint32_t lifetime = loadBe32(p);
    // 604800 is 7 * 86400 seconds, and exactly that value still passes. parse12 sets no such
    // limit.
    if (lifetime > kMaxLifetime)
        return fail("TLS 1.3 ticket lifetime exceeds seven days", 0);
    size_t nonce = p[8];
    if (9 + nonce > n)
        return fail("TLS 1.3 ticket nonce is truncated", 8);
    // With n = 30 and a nonce of 2, at is 11; a ticket of 10 then starts at 13 and ends at 23, so
    // the extensions length must be 30 - 23 - 2 = 5. Each check keeps the next subtraction from
    // wrapping.
    size_t at = 9 + nonce;
    if (n - at < 2)
        return fail("TLS 1.3 ticket length is truncated", at);
    size_t ticket = loadBe16(p + at);
    if (!ticket || ticket > n - at - 2)
        return fail("TLS 1.3 ticket is empty or truncated", at);
    size_t ticketAt = at + 2;
    at = ticketAt + ticket;
    if (n - at < 2)
        return fail("TLS 1.3 ticket extensions length is truncated", at);
    if (loadBe16(p + at) != n - at - 2)
        return fail("TLS 1.3 ticket extensions length is inconsistent", at);
    xbytesview extensions{p + at + 2, n - at - 2};
    if (!ticketExtensionsValidate(extensions))
        return false;
    *view = xtlssessionticket{XTLS_VERSION_1_3, lifetime, loadBe32(p + 4), {p + 9, nonce}, {p + ticketAt, ticket},
                              extensions};
    return true;
}

bool fieldsValid(const xtlssessionticket *t)
{
    return viewValid(t->Nonce) && viewValid(t->Ticket) && viewValid(t->Extensions);
}

}  // namespace

extern "C" {

bool tuzTlsSessionTicketParse(xtlsversion version, xbytesview body, xtlssessionticket *ticket)
{
    constexpr cstr op = "parse-session-ticket";
    if (!ticket || !viewValid(body))
        return argumentError(op, "TLS NewSessionTicket input or output is invalid");
    if (!versionSupported(version, op))
        return false;
    // Parsed into a local first, so a failure leaves the caller's ticket untouched.
    xtlssessionticket view;
    if (!(version == XTLS_VERSION_1_2 ? parse12(body.Data, body.Size, &view) : parse13(body.Data, body.Size, &view)))
        return false;
    *ticket = view;
    return true;
}

size_t tuzTlsSessionTicketSize(const xtlssessionticket *ticket)
{
    constexpr cstr op = "size-session-ticket";
    if (!ticket || !fieldsValid(ticket)) {
        raise(XERR_VALUE, XTLS_ERROR_ARGUMENT, op, "TLS NewSessionTicket view is invalid");
        // Zero can only mean failure, since the smallest encodable body has 6 bytes.
        return 0;
    }
    if (!versionSupported(ticket->Version, op))
        return 0;
    if (ticket->Version == XTLS_VERSION_1_2) {
        // The TLS 1.2 layout has no place for these fields, so a view that sets them is refused
        // instead of losing them silently.
        if (ticket->AgeAdd || ticket->Nonce.Size || ticket->Extensions.Size || ticket->Ticket.Size > 65535) {
            encodingError(XTLS_ERROR_RESUME, op, "TLS 1.2 NewSessionTicket fields are not encodable");
            return 0;
        }
        return 6 + ticket->Ticket.Size;
    }
    constexpr cstr message = "TLS 1.3 NewSessionTicket fields are not encodable";
    if (ticket->Lifetime > kMaxLifetime || ticket->Nonce.Size > 255 || !ticket->Ticket.Size ||
        ticket->Ticket.Size > 65535 || ticket->Extensions.Size > 65535) {
        encodingError(XTLS_ERROR_RESUME, op, message);
        return 0;
    }
    if (!ticketExtensionsValidate(ticket->Extensions)) {
        // The validator's error is taken over, attached as the cause of the new one, and freed
        // here by its new owner.
        xerror *cause = tuzTakeError();
        raiseCause(XERR_VALUE, XTLS_ERROR_RESUME, op, message, kNoOffset, cause);
        tuzErrorFree(cause);
        return 0;
    }
    return 13 + ticket->Nonce.Size + ticket->Ticket.Size + ticket->Extensions.Size;
}

bool tuzTlsSessionTicketEncode(const xtlssessionticket *ticket, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-session-ticket";
    size_t size = tuzTlsSessionTicketSize(ticket);
    // Also covers a null ticket; the error has already been raised by the size call.
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS NewSessionTicket output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_RESUME, op, "TLS NewSessionTicket output buffer is too small");
    // The output is written while the view and its spans are still being read, so an overlap could
    // change input before it is copied.
    if (regionsOverlap(output, size, bytesOf(ticket, sizeof *ticket)) || regionsOverlap(output, size, ticket->Nonce) ||
        regionsOverlap(output, size, ticket->Ticket) || regionsOverlap(output, size, ticket->Extensions))
        return argumentError(op, "TLS NewSessionTicket input overlaps its output");
    uint8_t *at = output;
    storeBe32(at, ticket->Lifetime);
    at += 4;
    if (ticket->Version == XTLS_VERSION_1_3) {
        storeBe32(at, ticket->AgeAdd);
        at[4] = (uint8_t)ticket->Nonce.Size;
        // An empty span may have null data, which memcpy must not be given even for zero bytes.
        if (ticket->Nonce.Size)
            std::memcpy(at + 5, ticket->Nonce.Data, ticket->Nonce.Size);
        // Skips age add, nonce length and nonce; with a nonce of 2 the ticket length lands at
        // offset 4 + 7 = 11, where parse13 looks for it.
        at += 5 + ticket->Nonce.Size;
    }
    storeBe16(at, (uint16_t)ticket->Ticket.Size);
    if (ticket->Ticket.Size)
        std::memcpy(at + 2, ticket->Ticket.Data, ticket->Ticket.Size);
    at += 2 + ticket->Ticket.Size;
    if (ticket->Version == XTLS_VERSION_1_3) {
        storeBe16(at, (uint16_t)ticket->Extensions.Size);
        if (ticket->Extensions.Size)
            std::memcpy(at + 2, ticket->Extensions.Data, ticket->Extensions.Size);
    }
    return true;
}

}  // extern "C"
