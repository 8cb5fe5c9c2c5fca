/* The two checks of the opening handshake: the server's strict reading of
 * an upgrade request, which settles every fact of the answer (accept value,
 * subprotocol, permessage-deflate response), and the client's reading of
 * the 101 response. Steps run in a fixed order, the first failure wins, and
 * the result is written once, at the end, only on success. */
#include <tuz/http_connection.h>
#include <tuz/http_upgrade.h>
#include <tuz/websocket.h>

#include "websocket/ws_deflate_internal.h"
#include "websocket/ws_handshake_internal.h"

#include <cstddef>

namespace tuz::ws {
namespace {

// Decides whether an HTTP/1 head completes a WebSocket opening handshake and collects what was
// agreed in one xwsupgrade. Each public call sets the current error aside and runs requestCheck or
// responseCheck. These validate the result range and the config, then have Check::headLoad copy,
// validate and index the head; the field steps after it read values through Head and rely on that
// validation. Results gather in a local record that is stored last. Its Protocol is a view, not a
// copy of the characters.
constexpr xstrview kProtocolName = TUZ_STR_LITERAL("Sec-WebSocket-Protocol");
constexpr xstrview kExtensionsName = TUZ_STR_LITERAL("Sec-WebSocket-Extensions");
constexpr xstrview kAcceptName = TUZ_STR_LITERAL("Sec-WebSocket-Accept");
constexpr xstrview kKeyName = TUZ_STR_LITERAL("Sec-WebSocket-Key");
constexpr xstrview kVersionName = TUZ_STR_LITERAL("Sec-WebSocket-Version");
constexpr xstrview kWebSocket = TUZ_STR_LITERAL("websocket");
constexpr xstrview kUpgradeOption = TUZ_STR_LITERAL("Upgrade");

/* The fields a check looks up, counted in the one pass that validates the
 * head, so no lookup walks the array again. */
enum Known { kHost, kVersion, kKey, kAccept, kProtocol, kExtensions, kContentLength, kTransferEncoding, kKnown };

// Indexed by Known, so the order here must match the enum; a new field needs an entry in both at
// the same place.
constexpr xstrview kKnownNames[kKnown] = {
    TUZ_STR_LITERAL("Host"), kVersionName, kKeyName, kAcceptName, kProtocolName, kExtensionsName,
    TUZ_STR_LITERAL("Content-Length"), TUZ_STR_LITERAL("Transfer-Encoding")};

/* A loaded head and its field array (which may sit in unaligned storage). */
struct Head {
    rimo1head h;
    // first[k] means something only while counts[k] is not 0. Both are filled by note during
    // headLoad and describe this array of fields only.
    size_t counts[kKnown] = {};
    size_t first[kKnown] = {};

    // There is no bounds check: i must be below FieldCount, and the array range must have been
    // validated first.
    rimofield at(size_t i) const
    {
        return load<rimofield>(reinterpret_cast<const uint8_t *>(h.Fields) + i * sizeof(rimofield));
    }
    void note(size_t i, xstrview name)
    {
        for (size_t k = 0; k < kKnown; ++k)
            if (name.Size == kKnownNames[k].Size && tuzHttpFieldNameEqual(name, kKnownNames[k])) {
                // Only the first occurrence sets the index. Two key fields at 3 and 7 give a count
                // of 2 and a first of 3.
                if (!counts[k]++)
                    first[k] = i;
                return;
            }
    }
    size_t count(Known k) const { return counts[k]; }
    /* The value of the only field of that name. */
    bool unique(Known k, xstrview &value) const
    {
        // A missing field and a repeated one fail alike and leave value untouched, so callers
        // report both with one message.
        if (counts[k] != 1)
            return false;
        value = at(first[k]).Value;
        return true;
    }
    /* Calls visit(index, value) for every field of that name, in wire order,
     * until it returns false. */
    template <class Visit>
    bool each(Known k, Visit &&visit) const
    {
        // The number of matches seen ends the loop, not FieldCount. With fields at 2 and 5 it
        // starts at 2 and stops after 5. A count of 0 never enters, so the meaningless first[k] is
        // not used.
        for (size_t i = first[k], seen = 0; seen < counts[k]; ++i) {
            rimofield f = at(i);
            if (f.Name.Size == kKnownNames[k].Size && tuzHttpFieldNameEqual(f.Name, kKnownNames[k])) {
                ++seen;
                if (!visit(i, f.Value))
                    return false;
            }
        }
        return true;
    }
};

/* One check: its tag, and the failure forms its steps use. */
struct Check {
    cstr tag;

    bool argument(cstr message, int32_t code = XWS_HANDSHAKE_ERROR_ARGUMENT) const
    {
        return raise(XERR_ARGUMENT, kHandshakeDomain, code, tag, message);
    }
    bool protocol(int32_t code, cstr message) const { return raise(XERR_PROTOCOL, kHandshakeDomain, code, tag, message); }
    /* The current error becomes the cause and lends its kind. */
    bool caused(int32_t code, cstr message) const
    {
        return raiseWrap(XERR_PROTOCOL, kHandshakeDomain, code, tag, message);
    }

    /* The result record: usable and apart from the key. */
    bool resultOk(const xwsupgrade *upgrade, Span key = {}) const
    {
        // The request check passes no key because its key is one of the head's field values, whose
        // overlap headLoad tests. The response check gets the key from its caller and must pass
        // it.
        if (!recordOk(span(upgrade)) || !apart(span(upgrade), key))
            return argument("WebSocket Upgrade output range is invalid or overlaps the key");
        return true;
    }

    /* A complete head of the kind with valid fields, apart from the result. */
    bool headLoad(const rimo1head *p, rimokind kind, const xwsupgrade *upgrade, Head &out) const
    {
        if (!recordOk(span(p)))
            return argument("WebSocket HTTP/1 Head range is invalid");
        Head head{load<rimo1head>(p)};
        const rimo1head &h = head.h;
        // The product can wrap, so it is divided back below before any field is read. With 32-byte
        // fields, for example, a count of 2^60 wraps to 0, and 0 / 32 no longer equals the count.
        size_t bytes = h.FieldCount * sizeof(rimofield);
        bool complete = tuzEnumRaw(h.Kind) == kind && h.FieldCount <= h.FieldCapacity &&
                        bytes / sizeof(rimofield) == h.FieldCount && (h.Fields || !h.FieldCount) &&
                        tuzMemRangeValid(h.Fields, bytes) && viewOk(span(h.Method)) && viewOk(span(h.Target)) &&
                        viewOk(span(h.Reason));
        // The loop runs only once the array's own range has passed, and it stops at the first bad
        // view, since later steps read through these views.
        for (size_t i = 0; complete && i < h.FieldCount; ++i) {
            rimofield f = head.at(i);
            complete = viewOk(span(f.Name)) && viewOk(span(f.Value));
        }
        if (!complete)
            return argument("WebSocket HTTP/1 Head is incomplete or has the wrong kind");
        // This pass reads the characters behind the views, so it has to follow the complete pass
        // above. Fields are counted here, which is why count, unique and each work only on a head
        // that came through headLoad.
        for (size_t i = 0; i < h.FieldCount; ++i) {
            rimofield f = head.at(i);
            if (!tuzHttpTokenValid(f.Name) || !tuzHttpFieldValueValid(f.Value))
                return argument("WebSocket HTTP/1 Head contains an invalid field", XWS_HANDSHAKE_ERROR_FIELD);
            head.note(i, f.Name);
        }
        // The result is stored while the head is still in use by the caller, and its Protocol view
        // can refer to field text. An overlap would let the final store overwrite the very data it
        // was derived from.
        Span result = span(upgrade);
        if (!apart(result, span(p)) || !apart(result, Span{h.Fields, bytes}) || !apart(result, span(h.Method)) ||
            !apart(result, span(h.Target)) || !apart(result, span(h.Reason)))
            return argument("WebSocket Upgrade output overlaps HTTP input");
        // Names and values may lie anywhere in memory, outside the field array, so each one needs
        // its own test.
        for (size_t i = 0; i < h.FieldCount; ++i) {
            rimofield f = head.at(i);
            if (!apart(result, span(f.Name)) || !apart(result, span(f.Value)))
                return argument("WebSocket Upgrade output overlaps a Header field");
        }
        // The caller's Head is assigned only now, so a failed load never hands out a half-indexed
        // one.
        out = head;
        return true;
    }

    /* Every item of every Sec-WebSocket-Extensions field, in wire order. */
    template <class Visit>
    bool extensionsEach(const Head &head, cstr listMessage, Visit &&visit) const
    {
        // Offset and item start afresh for each field value. A visitor returning false ends the
        // walk over all fields, and it must have raised its own error, since none is added here.
        return head.each(kExtensions, [&](size_t, xstrview value) {
            size_t offset = 0;
            xwsextension item;
            for (;;) {
                rimonext r = tuzWsExtensionNext(value, &offset, &item);
                if (r == RIMO_NEXT_ERROR)
                    return caused(XWS_HANDSHAKE_ERROR_EXTENSION, listMessage);
                if (r == RIMO_NEXT_END)
                    return true;
                if (!visit(item))
                    return false;
            }
        });
    }

    /* The canonical answer into the result. */
    bool deflateSet(const xwsdeflate &response, xwsupgrade &out, cstr message) const
    {
        size_t n = 0;
        if (!tuzWsDeflateResponseWrite(&response, out.Extensions, XWS_DEFLATE_MAX_SIZE, &n))
            return caused(XWS_HANDSHAKE_ERROR_EXTENSION, message);
        // n can reach XWS_DEFLATE_MAX_SIZE, so Extensions needs one byte more than that for the
        // terminator.
        out.Extensions[n] = 0;
        out.ExtensionSize = n;
        // Set only after the text was written, so DeflateEnabled never appears without the
        // matching Extensions text.
        out.Deflate = response;
        out.DeflateEnabled = true;
        return true;
    }

    bool acceptSet(xstrview key, xwsupgrade &out) const
    {
        // Both checks have passed the key through keyValid by this point, so a failure here is
        // reported as internal and not as the peer's fault.
        if (!acceptCompute(key, out.Accept))
            return raiseWrap(XERR_INTERNAL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ACCEPT, tag,
                             "failed to compute Sec-WebSocket-Accept");
        return true;
    }
};

xwsupgradeserverconfig serverConfigLoad(const xwsupgradeserverconfig *p)
{
    // The load copies bool bytes just as the caller left them, and using a bool that holds
    // anything but 0 or 1 is undefined. Both flags are therefore read again as bytes and
    // overwritten before anyone tests them.
    xwsupgradeserverconfig c = load<xwsupgradeserverconfig>(p);
    c.EnableDeflate = loadFlag(p, offsetof(xwsupgradeserverconfig, EnableDeflate));
    c.RequireDeflate = loadFlag(p, offsetof(xwsupgradeserverconfig, RequireDeflate));
    return c;
}

xwsupgradeclientconfig clientConfigLoad(const xwsupgradeclientconfig *p)
{
    xwsupgradeclientconfig c = load<xwsupgradeclientconfig>(p);
    c.EnableDeflate = loadFlag(p, offsetof(xwsupgradeclientconfig, EnableDeflate));
    c.RequireDeflate = loadFlag(p, offsetof(xwsupgradeclientconfig, RequireDeflate));
    return c;
}

/* Request step 11: the offer, the policy and the answer. */
bool requestDeflate(const Check &check, const Head &head, const xwsupgradeserverconfig &config, xwsupgrade &out)
{
    xwsdeflate offer;
    bool offered = false;
    bool listed = check.extensionsEach(head, "WebSocket extension offer is invalid", [&](const xwsextension &item) {
        // Extensions the server does not know are skipped, not refused: leaving them out of the
        // answer is how a server declines them.
        if (!tuzWsDeflateIs(&item))
            return true;
        if (offered)
            return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket request repeats permessage-deflate");
        if (!tuzWsDeflateOfferParse(&item, &offer))
            return check.caused(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket permessage-deflate offer is invalid");
        offered = true;
        return true;
    });
    if (!listed)
        return false;
    // Without an offer, out keeps DeflateEnabled false and the handshake goes on uncompressed,
    // unless the config demands compression.
    if (!offered) {
        if (config.RequireDeflate)
            return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket request omitted required compression");
        return true;
    }
    xwsdeflate response;
    // The answer is worked out before the policy callback runs, so the callback starts from a
    // complete response that it can adjust or decline.
    if (!tuzWsDeflateAccept(&offer, &response))
        return check.caused(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket permessage-deflate offer cannot be accepted");
    if (config.AcceptDeflate) {
        // With the earlier error set aside, tuzGetError after the callback shows only what the
        // callback itself raised. That is what separates a policy that failed (false with an
        // error) from one that merely declined (false without one).
        TuzErrorAside aside;
        bool accepted = config.AcceptDeflate(&offer, &response, config.DeflateData);
        if (!accepted && tuzGetError()) {
            aside.keepRaised();
            return check.caused(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket permessage-deflate policy failed");
        }
        aside.restore();
        // Declining is a normal outcome. Returning true without calling deflateSet leaves the
        // result without compression.
        if (!accepted) {
            if (config.RequireDeflate)
                return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION,
                                      "WebSocket compression policy declined a required offer");
            return true;
        }
    }
    constexpr cstr invalid = "WebSocket compression policy produced an invalid response";
    // The callback may have changed the response, so it is compared with the offer again before it
    // is written out.
    if (!tuzWsDeflateResponseCheck(&offer, &response))
        return check.caused(XWS_HANDSHAKE_ERROR_EXTENSION, invalid);
    return check.deflateSet(response, out, invalid);
}

/* Request step 3: every field a valid list, no token repeated across
 * fields; the first token in wire order the server supports. */
bool requestProtocol(const Check &check, const Head &head, xstrview server, xstrview &selected)
{
    bool found = false;
    return head.each(kProtocol, [&](size_t index, xstrview value) {
        // Validating the whole list first means the loop below can take anything but an item as
        // the end of the list.
        if (!tuzWsProtocolListValid(value))
            return check.protocol(XWS_HANDSHAKE_ERROR_PROTOCOL, "WebSocket request protocol field is invalid");
        size_t offset = 0;
        xstrview token;
        while (tuzWsProtocolNext(value, &offset, &token) == RIMO_NEXT_ITEM) {
            // Only fields before this one are searched; each visits in wire order, so their lists
            // were validated already. If field 2 lists "chat" and field 5 lists it again, the
            // check fails while visiting field 5.
            for (size_t i = 0; i < index; ++i) {
                rimofield earlier = head.at(i);
                if (tuzHttpFieldNameEqual(earlier.Name, kProtocolName) && tuzWsProtocolsHas(earlier.Value, token))
                    return check.protocol(XWS_HANDSHAKE_ERROR_PROTOCOL, "WebSocket request repeats a protocol");
            }
            // The client's order decides: for a request of "b, a" and a server list of "a, b" the
            // result is "b". The loop goes on after a match so that later repeats are still found.
            // No match at all is no failure and leaves selected empty.
            if (!found && tuzWsProtocolsHas(server, token)) {
                selected = token;
                found = true;
            }
        }
        return true;
    });
}

/* Sec-WebSocket-Version: one list of exactly one token, "13". */
bool versionIs13(xstrview value)
{
    // Counting first refuses a value such as "13, 8", whose first token alone would pass.
    size_t n = 0, offset = 0;
    xstrview token;
    return tuzHttpTokenListCount(value, &n) && n == 1 && tuzHttpTokenNext(value, &offset, &token) == RIMO_NEXT_ITEM &&
           tuzHttpViewEqual(token, TUZ_STR_LITERAL("13"));
}

bool bodyFramed(const Head &head)
{
    // Presence alone counts, so even "Content-Length: 0" is treated as body framing.
    return head.count(kContentLength) || head.count(kTransferEncoding);
}

bool connectionUpgrades(const Head &head)
{
    // Anything but a found item, a lookup error included, reads as no upgrade; the caller then
    // raises the handshake error.
    return tuzHttpConnectionFind(head.h.Fields, head.h.FieldCount, kUpgradeOption) == RIMO_NEXT_ITEM;
}

}  // namespace

bool serverConfigValid(const xwsupgradeserverconfig *p)
{
    if (!recordOk(span(p)))
        return false;
    xwsupgradeserverconfig c = serverConfigLoad(p);
    // The view must pass before the list is read through it. Requiring deflate without enabling it
    // is refused, and requestCheck depends on this: it skips the whole deflate step, the required
    // case included, when EnableDeflate is false.
    return viewOk(span(c.Protocols)) && tuzWsProtocolListValid(c.Protocols) && (!c.RequireDeflate || c.EnableDeflate);
}

bool clientConfigValid(const xwsupgradeclientconfig *p)
{
    if (!recordOk(span(p)))
        return false;
    xwsupgradeclientconfig c = clientConfigLoad(p);
    if (!viewOk(span(c.Protocols)) || !tuzWsProtocolListValid(c.Protocols) || (c.RequireDeflate && !c.EnableDeflate))
        return false;
    // With deflate disabled the offer is never used, so its contents are not judged.
    if (!c.EnableDeflate)
        return true;
    TuzErrorAside aside; // a validity check raises nothing
    size_t n = 0;
    // A write with no output buffer serves as a dry run: the offer is valid exactly when it could
    // be written.
    return tuzWsDeflateOfferWrite(&c.Deflate, nullptr, 0, &n);
}

}  // namespace tuz::ws

using namespace tuz::ws;

namespace {

bool requestCheck(const rimo1head *request, const xwsupgradeserverconfig *config, xwsupgrade *upgrade)
{
    const Check check{"check-websocket-request"};
    if (!check.resultOk(upgrade))
        return false;
    // A null config leaves this zeroed: no protocols to select from and no deflate, so the
    // request's extension fields are not looked at.
    xwsupgradeserverconfig c{};
    if (config && !serverConfigValid(config))
        return check.argument("WebSocket Upgrade server configuration is invalid");
    if (config)
        c = serverConfigLoad(config);
    Head head;
    if (!check.headLoad(request, RIMO_REQUEST, upgrade, head))
        return false;
    xwsupgrade out{};
    // Runs before the method and version tests, so a malformed protocol list is the error reported
    // even when the method is wrong too.
    if (!requestProtocol(check, head, c.Protocols, out.Protocol))
        return false;
    if (!tuzHttpViewEqual(head.h.Method, TUZ_STR_LITERAL("GET")))
        return check.protocol(XWS_HANDSHAKE_ERROR_METHOD, "WebSocket Upgrade method is not GET");
    if (head.h.Version != RIMO_VERSION_1_1)
        return check.protocol(XWS_HANDSHAKE_ERROR_VERSION, "WebSocket Upgrade requires HTTP/1.1");
    xstrview host;
    if (!head.unique(kHost, host))
        return check.protocol(XWS_HANDSHAKE_ERROR_HOST, "WebSocket Upgrade requires exactly one Host");
    host = tuzHttpOwsTrim(host);
    // An empty Host is refused here even though the field is present exactly once.
    if (!host.Size || !tuzHttpHostValid(host))
        return check.protocol(XWS_HANDSHAKE_ERROR_HOST, "WebSocket Upgrade Host is invalid");
    rimoupgradefieldcursor cursor;
    tuzHttpUpgradeFieldCursorInit(&cursor);
    rimoupgradeitem item;
    rimonext r;
    bool websocket = false;
    // The loop continues after a match so that a malformed later item still ends in an error. One
    // match among several is enough: "h2c, websocket" passes. An item with a version, such as
    // "websocket/13", does not count.
    while ((r = tuzHttpUpgradeFieldNext(head.h.Fields, head.h.FieldCount, &cursor, &item)) == RIMO_NEXT_ITEM)
        websocket = websocket || (tuzHttpTokenEqual(item.Protocol, kWebSocket) && !item.Version.Size);
    if (r == RIMO_NEXT_ERROR || !websocket)
        return check.protocol(XWS_HANDSHAKE_ERROR_UPGRADE, "WebSocket Upgrade field is missing or invalid");
    if (!connectionUpgrades(head))
        return check.protocol(XWS_HANDSHAKE_ERROR_CONNECTION, "WebSocket Connection field does not select Upgrade");
    xstrview version;
    if (!head.unique(kVersion, version) || !versionIs13(version))
        return check.protocol(XWS_HANDSHAKE_ERROR_VERSION, "WebSocket version is missing, repeated or unsupported");
    xstrview key;
    if (!head.unique(kKey, key))
        return check.protocol(XWS_HANDSHAKE_ERROR_KEY, "WebSocket key is missing or repeated");
    if (!keyValid(key))
        return check.protocol(XWS_HANDSHAKE_ERROR_KEY, "WebSocket key is invalid");
    // After the upgrade the connection carries frames, so a request that also announces a body
    // would leave it unclear where the frames begin.
    if (bodyFramed(head))
        return check.protocol(XWS_HANDSHAKE_ERROR_BODY, "WebSocket Upgrade request contains HTTP body framing");
    // With deflate disabled the extension fields are not parsed at all, so a malformed one does
    // not fail the request.
    if (c.EnableDeflate && !requestDeflate(check, head, c, out))
        return false;
    if (!check.acceptSet(key, out))
        return false;
    store(upgrade, out);
    return true;
}

bool responseCheck(const rimo1head *response, xstrview key, const xwsupgradeclientconfig *config,
                   xwsupgrade *upgrade)
{
    const Check check{"check-websocket-response"};
    // The key view is checked on its own first, because the overlap test in resultOk needs a
    // usable range. The key's content is judged only afterwards, together with the config.
    if (!viewOk(span(key)))
        return check.argument("WebSocket Upgrade client configuration or key is invalid");
    if (!check.resultOk(upgrade, span(key)))
        return false;
    xwsupgradeclientconfig c;
    // A null config runs with the defaults set here; a given one replaces them as a whole.
    tuzWsUpgradeClientConfigInit(&c);
    if ((config && !clientConfigValid(config)) || !keyValid(key))
        return check.argument("WebSocket Upgrade client configuration or key is invalid");
    if (config)
        c = clientConfigLoad(config);
    Head head;
    if (!check.headLoad(response, RIMO_RESPONSE, upgrade, head))
        return false;
    if (head.h.Version != RIMO_VERSION_1_1)
        return check.protocol(XWS_HANDSHAKE_ERROR_VERSION, "WebSocket response requires HTTP/1.1");
    if (head.h.Status != 101)
        return check.protocol(XWS_HANDSHAKE_ERROR_STATUS, "WebSocket response status is not 101");
    rimoupgradefieldcursor cursor;
    tuzHttpUpgradeFieldCursorInit(&cursor);
    rimoupgradeitem item;
    rimonext r;
    size_t elements = 0;
    bool websocket = false;
    while ((r = tuzHttpUpgradeFieldNext(head.h.Fields, head.h.FieldCount, &cursor, &item)) == RIMO_NEXT_ITEM) {
        ++elements;
        // A plain assignment is enough because exactly one element is allowed. "websocket, h2c"
        // ends with a count of 2 and fails here, although a request with the same value would
        // pass.
        websocket = tuzHttpTokenEqual(item.Protocol, kWebSocket) && !item.Version.Size;
    }
    if (r == RIMO_NEXT_ERROR || elements != 1 || !websocket)
        return check.protocol(XWS_HANDSHAKE_ERROR_UPGRADE, "WebSocket response Upgrade field is not exactly websocket");
    if (!connectionUpgrades(head))
        return check.protocol(XWS_HANDSHAKE_ERROR_CONNECTION,
                              "WebSocket response Connection field does not select Upgrade");
    xstrview accept;
    if (!head.unique(kAccept, accept))
        return check.protocol(XWS_HANDSHAKE_ERROR_ACCEPT, "WebSocket response Accept is missing or repeated");
    // The expected value depends on the key this client sent, so an answer made for another key
    // fails.
    if (!tuzWsAcceptValid(key, accept))
        return check.protocol(XWS_HANDSHAKE_ERROR_ACCEPT, "WebSocket response Accept is invalid");
    if (bodyFramed(head))
        return check.protocol(XWS_HANDSHAKE_ERROR_BODY, "WebSocket 101 response contains HTTP body framing");

    xwsupgrade out{};
    // A server may only select what was offered. With deflate disabled nothing was, so the mere
    // presence of the field is an error, whatever it holds.
    if (!c.EnableDeflate) {
        if (head.count(kExtensions))
            return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket response selected an unoffered extension");
    } else {
        xwsdeflate answer;
        bool answered = false;
        bool listed = check.extensionsEach(head, "WebSocket extension response is invalid", [&](const xwsextension &e) {
            // Stricter than the request side, which skips unknown items: permessage-deflate is the
            // only extension this client can have offered, so any other name is a violation.
            if (!tuzWsDeflateIs(&e))
                return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION,
                                      "WebSocket response selected an unsupported extension");
            if (answered)
                return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket response repeats permessage-deflate");
            // The parse must come first, as it fills the answer that is then compared with the
            // client's offer. Whichever of the two fails supplies the cause.
            if (!tuzWsDeflateResponseParse(&e, &answer) || !tuzWsDeflateResponseCheck(&c.Deflate, &answer))
                return check.caused(XWS_HANDSHAKE_ERROR_EXTENSION,
                                    "WebSocket permessage-deflate response violates the offer");
            answered = true;
            return true;
        });
        if (!listed)
            return false;
        if (answered && !check.deflateSet(answer, out, "WebSocket permessage-deflate response cannot be normalized"))
            return false;
        // A server may ignore the offer; out then stays without compression. Only a client that
        // requires deflate treats this as a failure.
        if (!answered && c.RequireDeflate)
            return check.protocol(XWS_HANDSHAKE_ERROR_EXTENSION, "WebSocket response omitted required compression");
    }
    size_t protocols = head.count(kProtocol);
    if (protocols > 1)
        return check.protocol(XWS_HANDSHAKE_ERROR_PROTOCOL, "WebSocket response repeats the selected protocol");
    if (protocols == 1) {
        xstrview selected;
        // This cannot fail, since the count was just found to be 1, so the result is not tested.
        head.unique(kProtocol, selected);
        selected = tuzHttpOwsTrim(selected);
        // A response names one protocol, so the value has to be a single token: "a, b" fails here
        // even if the client offered both.
        if (!tuzHttpTokenValid(selected) || !tuzWsProtocolsHas(c.Protocols, selected))
            return check.protocol(XWS_HANDSHAKE_ERROR_PROTOCOL, "WebSocket response selected an unoffered protocol");
        // The view refers to the response's field text, which must stay in place for as long as
        // the caller uses Protocol. Without a protocol field it stays empty, and that is accepted
        // even when the client offered some.
        out.Protocol = selected;
    }
    // The received value has already been compared; this fills Accept from the key, so the result
    // carries the same fact on the client side as on the server side.
    if (!check.acceptSet(key, out))
        return false;
    store(upgrade, out);
    return true;
}

}  // namespace

/* The lookups may raise on fields a check does not need; success gives the
 * caller's current error back untouched. */
bool tuzWsUpgradeRequestCheck(const rimo1head *request, const xwsupgradeserverconfig *config, xwsupgrade *upgrade)
{
    // Has to exist before requestCheck runs, since it holds the caller's error while the steps
    // raise and test their own.
    TuzErrorAside aside;
    return aside.settle(requestCheck(request, config, upgrade));
}

bool tuzWsUpgradeResponseCheck(const rimo1head *response, xstrview key, const xwsupgradeclientconfig *config,
                               xwsupgrade *upgrade)
{
    // Works as in the request check: a failure leaves the error raised by responseCheck as the
    // current one.
    TuzErrorAside aside;
    return aside.settle(responseCheck(response, key, config, upgrade));
}
