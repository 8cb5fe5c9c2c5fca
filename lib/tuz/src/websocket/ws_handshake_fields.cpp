/* What surrounds the two handshake checks: their configurations, the
 * standard fields of the upgrade request and of the 101 answer, and the
 * stream configuration a negotiated upgrade turns into. */
#include <tuz/websocket.h>

#include "websocket/ws_deflate_internal.h"
#include "websocket/ws_handshake_internal.h"

#include <cstddef>

namespace tuz::ws {
namespace {

// Builds the header field lists for both sides of a WebSocket upgrade and turns a finished upgrade
// into a stream configuration. Both field writers take the same path: check the input views, check
// their contents, assemble a local list with the optional fields last, then hand it to fieldsOut,
// which deals with the caller's array and count. A caller can pass a NULL array with capacity 0 to
// learn the count first, then call again with storage. The configuration functions are thin entry
// points over the shared record and validity helpers.
constexpr cstr kRequestTag = "write-websocket-upgrade-request-fields";
constexpr cstr kResponseTag = "write-websocket-upgrade-response-fields";

bool fieldInputError(cstr tag, cstr message = "WebSocket Upgrade field input is invalid")
{
    return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, tag, message);
}

/* Empty, or a field value that is a list of at least one extension. */
bool extensionsOk(xstrview extensions, cstr tag)
{
    // Empty is accepted because optional() later leaves the field out altogether.
    if (!extensions.Size)
        return true;
    size_t n = 0;
    bool ok;
    {
        // The block ends the aside before the raise below, so the extension error is raised
        // outside it.
        TuzErrorAside aside;
        ok = tuzHttpFieldValueValid(extensions) && tuzWsExtensionCount(extensions, &n) && n;
    }
    if (!ok)
        return raise(XERR_VALUE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_EXTENSION, tag, "WebSocket extension field is invalid");
    return true;
}

/* The output half of both writers: count required, the array NULL only
 * for a query, apart from each other and from every input text; then the
 * count, and the fields only when they all fit. */
bool fieldsOut(const rimofield *fields, size_t n, std::initializer_list<xstrview> inputs, rimofield *out, size_t capacity,
               size_t *count, cstr tag)
{
    // The product may wrap for a huge capacity; dividing it back in the next check exposes that,
    // since a wrapped size no longer yields the capacity.
    size_t bytes = capacity * sizeof(rimofield);
    Span array{out, bytes}, slot = span(count);
    if (!recordOk(slot) || (!out && capacity) || bytes / sizeof(rimofield) != capacity || !viewOk(array))
        return fieldInputError(tag, "WebSocket Upgrade field output is invalid");
    if (!apart(array, slot))
        return fieldInputError(tag, "WebSocket Upgrade field output overlaps input text");
    // The fields refer to the input texts, so writing the array or the count over one of them
    // would damage the very values being returned.
    for (xstrview in : inputs)
        if (!apart(array, span(in)) || !apart(slot, span(in)))
            return fieldInputError(tag, "WebSocket Upgrade field output overlaps input text");
    // Stored before the capacity check on purpose: a caller whose array is too small gets the
    // range error and also the number of fields needed. With 7 fields and room for 5, count
    // becomes 7 and the array stays untouched.
    store(count, n);
    if (!out)
        return true;
    if (capacity < n)
        return raise(XERR_RANGE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_OUTPUT, tag,
                     "WebSocket Upgrade field capacity is insufficient");
    for (size_t i = 0; i < n; ++i)
        store(reinterpret_cast<uint8_t *>(out) + i * sizeof(rimofield), fields[i]);
    return true;
}

/* Appends a field when its value is not empty. */
void optional(rimofield *list, size_t &n, xstrview name, xstrview value)
{
    // The caller's list must have room for every optional field, as no bound is checked here; n
    // moves on only when a field is added.
    if (value.Size)
        list[n++] = rimofield{name, value};
}

}  // namespace
}  // namespace tuz::ws

using namespace tuz::ws;

void tuzWsUpgradeServerConfigInit(xwsupgradeserverconfig *config)
{
    initRecord(config, xwsupgradeserverconfig{xstrview{nullptr, 0}, nullptr, nullptr, false, false}, kHandshakeDomain,
               "config-init-websocket-upgrade-server", "WebSocket Upgrade server configuration range is invalid");
}

void tuzWsUpgradeClientConfigInit(xwsupgradeclientconfig *config)
{
    // The record is completed locally, with the deflate part filled by its own initializer, and
    // goes to the caller's memory in one step through initRecord.
    xwsupgradeclientconfig c{xstrview{nullptr, 0}, {}, false, false};
    tuzWsDeflateInit(&c.Deflate);
    initRecord(config, c, kHandshakeDomain, "config-init-websocket-upgrade-client",
               "WebSocket Upgrade client configuration range is invalid");
}

bool tuzWsUpgradeServerConfigValid(const xwsupgradeserverconfig *config) { return serverConfigValid(config); }

bool tuzWsUpgradeClientConfigValid(const xwsupgradeclientconfig *config) { return clientConfigValid(config); }

bool tuzWsUpgradeRequestFields(xstrview host, xstrview key, xstrview protocols, xstrview extensions, rimofield *fields,
                               size_t capacity, size_t *count)
{
    // The ranges are checked first because the later checks read the text behind these views.
    if (!viewOk(span(host)) || !viewOk(span(key)) || !viewOk(span(protocols)) || !viewOk(span(extensions)))
        return fieldInputError(kRequestTag);
    // The size test comes first, so an empty host is refused without asking the host validator.
    // The lambda keeps the aside's lifetime to that one validator call, leaving the raise below
    // outside it.
    if (!host.Size || !keyValid(key) || [&] {
            TuzErrorAside aside;
            return !tuzHttpHostValid(host);
        }())
        return fieldInputError(kRequestTag, "WebSocket Host or Key is invalid");
    if (!tuzWsProtocolListValid(protocols))
        return fieldInputError(kRequestTag);
    if (!extensionsOk(extensions, kRequestTag))
        return false;
    // Five fields are unconditional and two optional, so the list holds 5 to 7 entries; a field
    // added here needs the constant to grow with it.
    rimofield list[XWS_UPGRADE_REQUEST_FIELDS_MAX];
    size_t n = 0;
    list[n++] = rimofield{TUZ_STR_LITERAL("Host"), host};
    list[n++] = rimofield{TUZ_STR_LITERAL("Upgrade"), TUZ_STR_LITERAL("websocket")};
    list[n++] = rimofield{TUZ_STR_LITERAL("Connection"), TUZ_STR_LITERAL("Upgrade")};
    list[n++] = rimofield{TUZ_STR_LITERAL("Sec-WebSocket-Version"), TUZ_STR_LITERAL("13")};
    // keyValid accepts blanks around the key, so they are cut off here and the field carries just
    // the 24 characters.
    list[n++] = rimofield{TUZ_STR_LITERAL("Sec-WebSocket-Key"), trimBlanks(key)};
    optional(list, n, TUZ_STR_LITERAL("Sec-WebSocket-Protocol"), protocols);
    optional(list, n, TUZ_STR_LITERAL("Sec-WebSocket-Extensions"), extensions);
    return fieldsOut(list, n, {host, key, protocols, extensions}, fields, capacity, count, kRequestTag);
}

bool tuzWsUpgradeResponseFields(xstrview accept, xstrview protocol, xstrview extensions, rimofield *fields,
                                size_t capacity, size_t *count)
{
    if (!viewOk(span(accept)) || !viewOk(span(protocol)) || !viewOk(span(extensions)))
        return fieldInputError(kResponseTag);
    // No key is available here, so only the form of the value is checked: exactly 28 characters
    // that may stand in a field. Unlike the request key it is not trimmed, so a surrounding blank
    // makes the length wrong.
    bool acceptOk = accept.Size == XWS_ACCEPT_SIZE && tuzHttpFieldValueValid(accept);
    // The answer names a single selected protocol, hence one token instead of the list the request
    // takes; empty means none was selected.
    if (!acceptOk || (protocol.Size && !tuzHttpTokenValid(protocol)))
        return fieldInputError(kResponseTag, "WebSocket Accept or selected protocol is invalid");
    if (!extensionsOk(extensions, kResponseTag))
        return false;
    rimofield list[XWS_UPGRADE_RESPONSE_FIELDS_MAX];
    size_t n = 0;
    list[n++] = rimofield{TUZ_STR_LITERAL("Upgrade"), TUZ_STR_LITERAL("websocket")};
    list[n++] = rimofield{TUZ_STR_LITERAL("Connection"), TUZ_STR_LITERAL("Upgrade")};
    list[n++] = rimofield{TUZ_STR_LITERAL("Sec-WebSocket-Accept"), accept};
    optional(list, n, TUZ_STR_LITERAL("Sec-WebSocket-Protocol"), protocol);
    optional(list, n, TUZ_STR_LITERAL("Sec-WebSocket-Extensions"), extensions);
    return fieldsOut(list, n, {accept, protocol, extensions}, fields, capacity, count, kResponseTag);
}

bool tuzWsUpgradeStreamConfig(xwsstreamconfig *config, xwsrole role, const xwsupgrade *upgrade)
{
    constexpr cstr tag = "config-websocket-upgrade-stream";
    // The role is compared as a plain integer, so a value outside the enumeration is rejected by
    // the test below.
    int32_t r = tuzEnumRaw(role);
    if (!recordOk(span(config)) || !recordOk(span(upgrade)) || !apart(span(config), span(upgrade)) ||
        (r != XWS_ROLE_CLIENT && r != XWS_ROLE_SERVER))
        return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, tag,
                     "WebSocket Upgrade Stream configuration input is invalid");
    xwsupgrade u = load<xwsupgrade>(upgrade);
    // The flag is read again from its own offset through loadFlag, replacing what the whole-record
    // load left in the copy.
    u.DeflateEnabled = loadFlag(upgrade, offsetof(xwsupgrade, DeflateEnabled));
    // An empty protocol is valid and means none was negotiated. The Extensions array must contain
    // a NUL somewhere within its bounds, or the record is refused.
    bool protocolOk = viewOk(span(u.Protocol)) && (!u.Protocol.Size || tuzHttpTokenValid(u.Protocol));
    if (!protocolOk || !std::memchr(u.Extensions, 0, sizeof u.Extensions))
        return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, tag,
                     "WebSocket Upgrade result is invalid");
    xwsstreamconfig c;
    tuzWsStreamConfigInit(&c);
    c.Role = role;
    c.Protocol = u.Protocol;
    // Without negotiated deflate the initializer's defaults stay in place and the Deflate part of
    // the upgrade is ignored.
    if (u.DeflateEnabled) {
        c.Deflate = u.Deflate;
        c.DeflateEnabled = true;
    }
    /* Handed out with the negotiated directions already in Inflater and
     * Deflater, as the stream will run. */
    xwsstreamconfig resolved;
    if (!streamConfigResolve(&c, resolved)) {
        /* The validity check raises nothing: ask the directions for a cause. */
        xwsdeflatedirection d;
        if (c.DeflateEnabled)
            tuzWsDeflateDirection(&c.Deflate, role, true, &d);
        return raiseWrap(XERR_VALUE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, tag,
                         "WebSocket Upgrade result cannot configure the Stream");
    }
    // The only write to the caller's configuration; each failure above leaves it as it was.
    store(config, resolved);
    return true;
}
