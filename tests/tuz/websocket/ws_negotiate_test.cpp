// Negotiation headers: the extension list and its parameters, the
// permessage-deflate offer and response (parse, accept, check, write,
// directions) and the subprotocol list with selection.
#include <string>
#include <vector>

#include "websocket_test_util.h"

namespace {

// Errors of the extension and subprotocol functions are expected under this domain. The
// permessage-deflate functions report under kDeflate, even where the cause is an error of the
// extension scanner.
constexpr cstr kHandshake = "tuz.websocket.handshake";
constexpr cstr kDeflate = "tuz.websocket.deflate";

// Every item of a list, or the error's message after the items before it.
struct Items {
    std::vector<std::string> names, params;
    std::string error;
};

// One offset, starting at 0, carries the position from call to call. Items read before an error
// are kept, so "ok, =x" gives the name "ok" together with the message about the second item.
Items extensions(const std::string &value)
{
    Items out;
    size_t offset = 0;
    xwsextension e;
    for (rimonext r; (r = tuzWsExtensionNext(sv(value), &offset, &e)) != RIMO_NEXT_END;) {
        if (r == RIMO_NEXT_ERROR) {
            out.error = tuzErrorMessage(tuzGetError());
            EXPECT_EQ(tuzErrorCode(tuzGetError()), XWS_HANDSHAKE_ERROR_EXTENSION);
            tuzClearError();
            // An error leaves the offset where it was, so going on would read the same bad item
            // again without end.
            break;
        }
        out.names.push_back(text(e.Name));
        out.params.push_back(text(e.Parameters));
    }
    return out;
}

TEST(WsNegotiate, ExtensionListsSplitIntoItems)
{
    struct Case {
        const char *value;
        std::vector<std::string> names, params;
        // Empty when the whole list is good. The parameter text is expected as it stood after the
        // semicolon: a leading blank, quotes and backslashes stay, while blanks before the next
        // comma are cut. Thus `a; b="xy" ,c;d` gives ` b="xy"` and `d`.
        const char *error;
    } cases[] = {
        {"permessage-deflate, , x-webkit; a=1", {"permessage-deflate", "x-webkit"}, {"", " a=1"}, ""},
        {"", {}, {}, ""},
        {"a; b=\"x,y\"", {}, {}, "WebSocket extension parameter value is not a token"},
        {"a; b=\"xy\" ,c;d", {"a", "c"}, {" b=\"xy\"", "d"}, ""},
        {"a; b=\"1\\0\"", {"a"}, {" b=\"1\\0\""}, ""},
        {"a;", {}, {}, "WebSocket extension parameter list is empty"},
        {"a; ", {}, {}, "WebSocket extension parameter list is empty"},
        {"a b", {}, {}, "WebSocket extension name is followed by invalid data"},
        {", ,", {}, {}, "WebSocket extension field contains no extension"},
        {"  \t", {}, {}, "WebSocket extension field contains no extension"},
        {"ok, =x", {"ok"}, {""}, "WebSocket extension name is not a token"},
        {"a; b=", {}, {}, "invalid WebSocket extension parameter syntax"},
        {"a; b;; c", {}, {}, "invalid WebSocket extension parameter syntax"},
        {"a; b=\"\"", {}, {}, "WebSocket extension parameter value is not a token"},
        {"a; b=\"x y\"", {}, {}, "WebSocket extension parameter value is not a token"},
        {"a ;b , c\t", {"a", "c"}, {"b", ""}, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        Items got = extensions(k.value);
        EXPECT_EQ(got.names, k.names);
        EXPECT_EQ(got.params, k.params);
        EXPECT_EQ(got.error, k.error);
        // A value that no row expects, so a count left unwritten shows up, above all for the empty
        // list, whose count is 0.
        size_t count = 99;
        bool counted = tuzWsExtensionCount(sv(k.value), &count);
        // The count covers the whole list or fails. "ok, =x" yields one item when iterated but has
        // no count.
        EXPECT_EQ(counted, !*k.error);
        if (counted)
            EXPECT_EQ(count, k.names.size());
        else {
            EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "extension-count");
            EXPECT_EQ(tuzErrorMessage(tuzGetError()), std::string(k.error));
            tuzClearError();
        }
    }
    // A blank tail reached from a later offset ends the list.
    std::string value = "a, ,";
    // Offset 2 lies just behind the first comma, so what remains is " ,". The same sort of blank
    // text read from offset 0, as in ", ,", is an error because no extension came before it.
    size_t offset = 2;
    xwsextension e{sv("keep"), sv("")};
    EXPECT_EQ(tuzWsExtensionNext(sv(value), &offset, &e), RIMO_NEXT_END);
    EXPECT_EQ(offset, value.size());
    // ERROR leaves offset and item alone; the scanner's error is the cause.
    value = "a; b=";
    offset = 0;
    e = xwsextension{sv("keep"), sv("")};
    EXPECT_EQ(tuzWsExtensionNext(sv(value), &offset, &e), RIMO_NEXT_ERROR);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(text(e.Name), "keep");
    ASSERT_NE(tuzErrorCause(tuzGetError()), nullptr);
    // The outer error takes over the kind of the scanner's error, so a caller can go by the kind
    // without looking at the cause.
    EXPECT_EQ(tuzErrorKind(tuzGetError()), tuzErrorKind(tuzErrorCause(tuzGetError())));
    tuzClearError();
    // One past the end is the first bad offset. An offset equal to the size is in range: the empty
    // list starts there, with offset 0 of size 0, and simply ends.
    offset = value.size() + 1;
    EXPECT_EQ(tuzWsExtensionNext(sv(value), &offset, &e), RIMO_NEXT_ERROR);
    expectError({XERR_ARGUMENT, kHandshake, 1, "extension", "WebSocket extension iterator offset is out of range"});
    // The offset may not lie inside the text it walks.
    offset = 0;
    // The text here is the offset's own bytes. Advancing the offset would change the text while it
    // is being read, so the call has to refuse.
    EXPECT_EQ(tuzWsExtensionNext(xstrview{reinterpret_cast<const char *>(&offset), sizeof offset}, &offset, &e),
              RIMO_NEXT_ERROR);
    expectError({XERR_ARGUMENT, kHandshake, 1, "extension", "invalid WebSocket extension iterator arguments"});
}

TEST(WsNegotiate, ExtensionParametersIterateOneByOne)
{
    // The parameters start with a blank, the form in which the list iterator hands them out.
    xwsextension e{sv("x"), sv(" a; b=2; c=\"3\"")};
    size_t offset = 0;
    rimoparam p;
    std::vector<std::string> seen;
    // The loop also stops on an error, so the expectNoError() below is what shows that it reached
    // the regular end.
    for (rimonext r; (r = tuzWsExtensionParamNext(&e, &offset, &p)) == RIMO_NEXT_ITEM;)
        seen.push_back(text(p.Name) + "=" + text(p.Value) + "/" + std::to_string(p.Flags));
    // Each entry is name=value/flags. The flags are 0 without a value, 1 with a plain value and 3
    // with a quoted one, whose quotes are not part of the value.
    EXPECT_EQ(seen, (std::vector<std::string>{"a=/0", "b=2/1", "c=3/3"}));
    expectNoError();

    // An empty parameter text means no parameters and ends at once, whereas a text of blanks only
    // is an error, as the first bad row shows.
    xwsextension none{sv("x"), sv("")};
    offset = 0;
    EXPECT_EQ(tuzWsExtensionParamNext(&none, &offset, &p), RIMO_NEXT_END);
    struct Case {
        xwsextension e;
        // A broken form such as "a=;" keeps the scanner's XERR_VALUE. The rules for extensions,
        // such as a value having to be a token once its quotes are off, give XERR_PROTOCOL.
        xerrkind kind; // the scanner's own kind for syntax
        const char *message;
    } bad[] = {
        {{sv("x"), sv("  ")}, XERR_PROTOCOL, "WebSocket extension parameter list is empty"},
        {{sv("x y"), sv("a")}, XERR_PROTOCOL, "WebSocket extension name is not a token"},
        {{sv("x"), sv("a=\"b c\"")}, XERR_PROTOCOL, "WebSocket extension parameter value is not a token"},
        {{sv("x"), sv("a=;")}, XERR_VALUE, "invalid WebSocket extension parameter syntax"},
    };
    for (const auto &k : bad) {
        SCOPED_TRACE(k.message);
        // Each row is a new parameter text, so the walk has to start over at 0.
        offset = 0;
        EXPECT_EQ(tuzWsExtensionParamNext(&k.e, &offset, &p), RIMO_NEXT_ERROR);
        expectError({k.kind, kHandshake, XWS_HANDSHAKE_ERROR_EXTENSION, "extension-parameter", k.message});
    }
}

TEST(WsNegotiate, ExtensionWriterChecksWhatItWrites)
{
    // The writer puts "; " before the parameters, but only ";" when they already begin with a
    // blank or a tab. So "b=1" would need the added space, while " a=1" after "x" gives the six
    // characters "x; a=1".
    struct Case {
        const char *name, *params, *text;
    } cases[] = {
        {"permessage-deflate", "client_max_window_bits", "permessage-deflate; client_max_window_bits"},
        {"x", "", "x"},
        {"x", " a=1", "x; a=1"},
        {"x", "\ta=\"q\"", "x;\ta=\"q\""},
    };
    for (const auto &k : cases) {
        size_t size = 0;
        // A null buffer with capacity 0 asks for the length only, and that call succeeds.
        ASSERT_TRUE(tuzWsExtensionWrite(sv(k.name), sv(k.params), nullptr, 0, &size));
        EXPECT_EQ(size, strlen(k.text));
        std::string out(size, '?');
        ASSERT_TRUE(tuzWsExtensionWrite(sv(k.name), sv(k.params), out.data(), out.size(), &size));
        EXPECT_EQ(out, k.text);
        // Short by one: the length comes back, nothing is written.
        std::string small(size - 1, '?');
        // Reset so that the length compared below must come from the failing call and not from the
        // one before.
        size = 0;
        // For "x" the short buffer has no bytes, yet its pointer is not null. The call therefore
        // has to fail as too small and not be taken for a length query.
        EXPECT_FALSE(tuzWsExtensionWrite(sv(k.name), sv(k.params), small.data(), small.size(), &size));
        expectError({XERR_RANGE, kHandshake, XWS_HANDSHAKE_ERROR_OUTPUT, "extension-write",
                     "WebSocket extension output is too small"});
        EXPECT_EQ(size, strlen(k.text));
        EXPECT_EQ(small, std::string(small.size(), '?'));
    }
    size_t size;
    char out[64];
    // A bad name is the caller's bad value, XERR_VALUE, while bad parameters below keep the
    // XERR_PROTOCOL that reading them gives.
    EXPECT_FALSE(tuzWsExtensionWrite(sv("a b"), sv(""), out, sizeof out, &size));
    expectError({XERR_VALUE, kHandshake, XWS_HANDSHAKE_ERROR_EXTENSION, "extension-write",
                 "WebSocket extension name is not a token"});
    EXPECT_FALSE(tuzWsExtensionWrite(sv("a"), sv("b=\"x y\""), out, sizeof out, &size));
    expectError({XERR_PROTOCOL, kHandshake, XWS_HANDSHAKE_ERROR_EXTENSION, "extension-write"});
    std::string name = "abc";
    // The output begins at the name's own first byte. Writing there would destroy the input during
    // the copy, so the call must refuse before it stores anything.
    EXPECT_FALSE(tuzWsExtensionWrite(sv(name), sv(""), name.data(), 8, &size));
    expectError({XERR_ARGUMENT, kHandshake, 1, "extension-write", "WebSocket extension output overlaps its inputs"});
}

// ---- permessage-deflate ----

xwsextension item(const char *value)
{
    // Reads the first item only. If there is none, the test is marked as failed with the value in
    // the message, but the caller still goes on with an empty extension.
    size_t offset = 0;
    xwsextension e{};
    EXPECT_EQ(tuzWsExtensionNext(sv(value), &offset, &e), RIMO_NEXT_ITEM) << value;
    return e;
}

// The outcome of one parse. On success the code is 0 and the message is empty, which lets the
// tables compare both fields without asking first whether the parse passed.
struct Parsed {
    bool ok;
    xwsdeflate d;
    int32_t code;
    std::string message;
};

Parsed parse(const char *value, bool offer)
{
    xwsextension e = item(value);
    // Marker values: after a failure the flags must still be 0xEE, and after a success all three
    // fields must have been replaced. A window of 1 lies outside the accepted 8 to 15.
    Parsed p{false, {0xEE, 1, 1}, 0, ""};
    // Offers and responses have separate parsers because their rules differ:
    // client_max_window_bits without a value is fine in an offer but an error in a response.
    p.ok = offer ? tuzWsDeflateOfferParse(&e, &p.d) : tuzWsDeflateResponseParse(&e, &p.d);
    if (!p.ok) {
        p.code = tuzErrorCode(tuzGetError());
        p.message = tuzErrorMessage(tuzGetError());
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), kDeflate);
        // Cleared here so that a later expectNoError() in the calling test sees only errors of its
        // own calls.
        tuzClearError();
    }
    return p;
}

TEST(WsNegotiate, DeflateParametersParseStrictly)
{
    struct Case {
        const char *value;
        bool offer;
        // 0x04 and 0x08 mark a server and a client window that was named, 0x10 is added when the
        // client window came without a value, and 0x03 is both no-context flags. So a bare
        // client_max_window_bits gives 0x08 + 0x10 = 0x18.
        uint32_t flags;
        // A window that is not named, or named without a value, is reported as 15. Named values
        // run from 8 to 15 in plain decimal, so "08" and "+9" are refused although their numbers
        // would fit.
        uint8_t server, client;
        // 0 passes, 2 is another extension, 3 an unknown parameter or a value where none belongs,
        // 4 a duplicate and 5 a bad or missing window value. Names are compared without regard to
        // case, so a duplicate spelled with capitals is still found.
        int32_t code;
        const char *message;
    } cases[] = {
        {"permessage-deflate", true, 0, 15, 15, 0, ""},
        {"PerMessage-Deflate", false, 0, 15, 15, 0, ""},
        {"permessage-deflate; client_max_window_bits", true, 0x18, 15, 15, 0, ""},
        {"permessage-deflate; client_max_window_bits", false, 0, 0, 0, 5,
         "client_max_window_bits response requires a value"},
        {"permessage-deflate; server_max_window_bits=10", true, 0x04, 10, 15, 0, ""},
        {"permessage-deflate; server_max_window_bits=\"10\"", true, 0x04, 10, 15, 0, ""},
        {"permessage-deflate; Server_Max_Window_Bits=9", false, 0x04, 9, 15, 0, ""},
        {"permessage-deflate; server_max_window_bits=8; client_max_window_bits=15", false, 0x0C, 8, 15, 0, ""},
        {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", true, 0x03, 15, 15, 0, ""},
        {"permessage-deflate; server_max_window_bits=08", true, 0, 0, 0, 5, "invalid server_max_window_bits value"},
        {"permessage-deflate; server_max_window_bits=7", true, 0, 0, 0, 5, "invalid server_max_window_bits value"},
        {"permessage-deflate; server_max_window_bits=16", true, 0, 0, 0, 5, "invalid server_max_window_bits value"},
        {"permessage-deflate; server_max_window_bits=+9", true, 0, 0, 0, 5, "invalid server_max_window_bits value"},
        {"permessage-deflate; server_max_window_bits", true, 0, 0, 0, 5, "invalid server_max_window_bits value"},
        {"permessage-deflate; client_max_window_bits=100", true, 0, 0, 0, 5, "invalid client_max_window_bits value"},
        {"permessage-deflate; server_no_context_takeover=1", true, 0, 0, 0, 3,
         "server_no_context_takeover must not have a value"},
        {"permessage-deflate; client_no_context_takeover=\"x\"", false, 0, 0, 0, 3,
         "client_no_context_takeover must not have a value"},
        {"permessage-deflate; x=1", true, 0, 0, 0, 3, "unknown permessage-deflate parameter"},
        {"permessage-deflate; server_no_context_takeover; Server_No_Context_Takeover", true, 0, 0, 0, 4,
         "duplicate permessage-deflate parameter"},
        {"permessage-deflate; client_max_window_bits; client_max_window_bits=9", true, 0, 0, 0, 4,
         "duplicate permessage-deflate parameter"},
        {"x-webkit-deflate-frame", true, 0, 0, 0, 2, "extension is not permessage-deflate"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.value << (k.offer ? " (offer)" : " (response)"));
        Parsed p = parse(k.value, k.offer);
        EXPECT_EQ(p.ok, !k.code);
        EXPECT_EQ(p.code, k.code);
        EXPECT_EQ(p.message, k.message);
        // The fields mean something only after a success. A failed parse has to leave the caller's
        // record as it was.
        if (p.ok) {
            EXPECT_EQ(p.d.Flags, k.flags);
            EXPECT_EQ(p.d.ServerMaxWindowBits, k.server);
            EXPECT_EQ(p.d.ClientMaxWindowBits, k.client);
        } else {
            EXPECT_EQ(p.d.Flags, 0xEEu); // untouched
        }
    }
    xwsextension e{sv("permessage-deflate"), sv(" a=\"b c\"")}; // past the list reader's check
    xwsdeflate d;
    EXPECT_FALSE(tuzWsDeflateOfferParse(&e, &d));
    const xerror *err = tuzGetError();
    EXPECT_EQ(tuzErrorCode(err), XWS_DEFLATE_ERROR_PARAMETER);
    // The deflate error reports only a bad parameter by its code, and the scanner's precise reason
    // is kept as its cause.
    ASSERT_NE(tuzErrorCause(err), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(err)), "WebSocket extension parameter value is not a token");
    tuzClearError();
    // Only the name is looked at, so this item still counts as permessage-deflate although its
    // parameters have just been refused.
    EXPECT_TRUE(tuzWsDeflateIs(&e));
    // One letter longer than the real name, which catches a comparison that stops at the prefix.
    xwsextension other{sv("permessage-deflatex"), sv("")};
    EXPECT_FALSE(tuzWsDeflateIs(&other));
    expectNoError();
}

// Gives either the written text or "!" and the error message. A written text starts with the
// extension's name, so the first character tells the two apart and one table column can hold both.
std::string written(const xwsdeflate &d, bool offer)
{
    // The constant has to cover the longest text of both writers. Were it too small, the long rows
    // would come back as a "!" text about the output size.
    char out[XWS_DEFLATE_MAX_SIZE];
    size_t size = 0;
    bool ok = offer ? tuzWsDeflateOfferWrite(&d, out, sizeof out, &size)
                    : tuzWsDeflateResponseWrite(&d, out, sizeof out, &size);
    if (!ok) {
        std::string m = tuzErrorMessage(tuzGetError());
        tuzClearError();
        return "!" + m;
    }
    // The length comes from the writer, so the text does not depend on a terminating zero.
    return std::string(out, size);
}

TEST(WsNegotiate, AcceptGivesTheSmallestCompliantResponse)
{
    Parsed offer = parse("permessage-deflate; server_no_context_takeover; server_max_window_bits=10; "
                         "client_max_window_bits; client_no_context_takeover",
                         true);
    ASSERT_TRUE(offer.ok);
    xwsdeflate response;
    ASSERT_TRUE(tuzWsDeflateAccept(&offer.d, &response));
    // Only what the offer demands of the server is answered. The client's two parameters bind the
    // server to nothing and are left out, so the client window falls back to 15 while the server
    // window stays 10.
    EXPECT_EQ(response.Flags, uint32_t(XWS_DEFLATE_SERVER_NO_CONTEXT | XWS_DEFLATE_SERVER_MAX_WINDOW));
    EXPECT_EQ(response.ServerMaxWindowBits, 10);
    EXPECT_EQ(response.ClientMaxWindowBits, 15);
    EXPECT_EQ(written(response, false), "permessage-deflate; server_no_context_takeover; server_max_window_bits=10");
    // What the accept step produces must pass the check that a client makes against its own offer.
    EXPECT_TRUE(tuzWsDeflateResponseCheck(&offer.d, &response));
    // In place, and refused for a partial overlap.
    xwsdeflate both[2] = {offer.d, {}};
    ASSERT_TRUE(tuzWsDeflateAccept(&both[0], &both[0]));
    EXPECT_EQ(both[0].Flags, response.Flags);
    // Starts two bytes into the offer, so a write to it would alter part of the offer. Only the
    // exact same address is allowed for working in place.
    auto *shifted = reinterpret_cast<xwsdeflate *>(reinterpret_cast<char *>(&both[0]) + 2);
    EXPECT_FALSE(tuzWsDeflateAccept(&both[0], shifted));
    expectError({XERR_ARGUMENT, kDeflate, 1, "accept", "invalid permessage-deflate offer or response output"});
    xwsdeflate invalid{XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY, 15, 15}; // ANY without the window flag
    EXPECT_FALSE(tuzWsDeflateAccept(&invalid, &response));
    expectError({XERR_ARGUMENT, kDeflate, 1, "accept", "invalid permessage-deflate offer"});
}

TEST(WsNegotiate, ResponseCheckFollowsTheOffer)
{
    // An offered server window is an upper limit: against 10, a response of 9 passes and 12 fails,
    // and leaving it out fails too because that means 15. The server may add
    // server_max_window_bits or client_no_context_takeover unasked, but client_max_window_bits
    // only if the client offered it.
    struct Case {
        const char *offer, *response;
        const char *message; // empty: passes
    } cases[] = {
        {"permessage-deflate; server_max_window_bits=10", "permessage-deflate; server_max_window_bits=12",
         "response violates server_max_window_bits"},
        {"permessage-deflate; server_max_window_bits=10", "permessage-deflate; server_max_window_bits=9", ""},
        {"permessage-deflate; server_max_window_bits=10", "permessage-deflate",
         "response violates server_max_window_bits"},
        {"permessage-deflate; server_no_context_takeover", "permessage-deflate",
         "response omitted required server_no_context_takeover"},
        {"permessage-deflate", "permessage-deflate; client_max_window_bits=10",
         "response used unoffered client_max_window_bits"},
        {"permessage-deflate; client_max_window_bits", "permessage-deflate; client_max_window_bits=10", ""},
        {"permessage-deflate", "permessage-deflate; server_max_window_bits=11; client_no_context_takeover", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.offer << " / " << k.response);
        // Both texts must parse by themselves, so that a failure below comes from comparing the
        // two and not from their syntax.
        Parsed offer = parse(k.offer, true), response = parse(k.response, false);
        ASSERT_TRUE(offer.ok && response.ok);
        bool ok = tuzWsDeflateResponseCheck(&offer.d, &response.d);
        EXPECT_EQ(ok, !*k.message);
        if (!ok)
            expectError({XERR_PROTOCOL, kDeflate, XWS_DEFLATE_ERROR_RESPONSE, "response-check", k.message});
    }
    // Valid as an offer but not as a response, so the result is an argument error and not the
    // protocol error of a response that breaks the offer.
    xwsdeflate offerAny{0x18, 15, 15};
    EXPECT_FALSE(tuzWsDeflateResponseCheck(&offerAny, &offerAny)); // ANY is no response
    expectError({XERR_ARGUMENT, kDeflate, 1, "response-check", "invalid permessage-deflate offer or response"});
}

TEST(WsNegotiate, WritersGiveCanonicalTextsThatParseBack)
{
    struct Case {
        // Flags, server window, client window. The flag decides whether a window is written, not
        // its value: with 0x0F even the default 15 is spelled out, while with flags 0 a window
        // other than 15 is refused, since the text would lose it.
        xwsdeflate d;
        // The same record can be good in one direction only: 0x18 is written as a bare
        // client_max_window_bits in an offer and refused in a response.
        bool offer;
        const char *text;
    } cases[] = {
        {{0, 15, 15}, true, "permessage-deflate"},
        {{0x18, 15, 15}, true, "permessage-deflate; client_max_window_bits"},
        {{0x1F, 9, 15}, true,
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=9; "
         "client_max_window_bits"},
        {{0x0F, 15, 15}, false,
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=15; "
         "client_max_window_bits=15"},
        {{0x18, 15, 15}, false, "!invalid permessage-deflate configuration"},
        {{0x04, 16, 15}, true, "!invalid permessage-deflate configuration"},
        {{0, 12, 15}, true, "!invalid permessage-deflate configuration"}, // window without its flag
        {{0x20, 15, 15}, true, "!invalid permessage-deflate configuration"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        std::string got = written(k.d, k.offer);
        EXPECT_EQ(got, k.text);
        EXPECT_LE(got.size(), size_t(XWS_DEFLATE_MAX_SIZE));
        // Texts with "!" are error messages and cannot be parsed back. The others must give the
        // same record again, which shows that the writer drops nothing.
        if (got[0] != '!') {
            Parsed back = parse(got.c_str(), k.offer);
            ASSERT_TRUE(back.ok);
            EXPECT_EQ(back.d.Flags, k.d.Flags);
            EXPECT_EQ(back.d.ServerMaxWindowBits, k.d.ServerMaxWindowBits);
            EXPECT_EQ(back.d.ClientMaxWindowBits, k.d.ClientMaxWindowBits);
        }
    }
    xwsdeflate d{0x03, 15, 15};
    size_t size = 0;
    ASSERT_TRUE(tuzWsDeflateResponseWrite(&d, nullptr, 0, &size));
    EXPECT_EQ(size, strlen("permessage-deflate; server_no_context_takeover; client_no_context_takeover"));
    char small[20];
    EXPECT_FALSE(tuzWsDeflateResponseWrite(&d, small, sizeof small, &size));
    expectError(
        {XERR_RANGE, kDeflate, XWS_DEFLATE_ERROR_OUTPUT, "response-write", "permessage-deflate output is too small"});
    // The text needs 18 + 28 + 28 = 74 characters, so 64 would be too small as well. The overlap
    // is reported, which means the arguments are checked before the size.
    EXPECT_FALSE(tuzWsDeflateOfferWrite(&d, &d, 64, &size));
    expectError({XERR_ARGUMENT, kDeflate, 1, "offer-write", "permessage-deflate output overlaps its inputs"});
}

TEST(WsNegotiate, DirectionsMapServerAndClientParameters)
{
    Parsed response = parse("permessage-deflate; server_max_window_bits=10; client_max_window_bits=9; "
                            "client_no_context_takeover",
                            false);
    ASSERT_TRUE(response.ok);
    // The sender of the data decides which parameters apply. A sending client and a receiving
    // server both use the client's window 9, the other two rows the server's window 10, so the
    // compressor and the decompressor of one direction agree.
    struct Case {
        xwsrole role;
        bool send;
        uint8_t window;
        bool noContext;
    } cases[] = {
        {XWS_ROLE_CLIENT, true, 9, true},
        {XWS_ROLE_SERVER, false, 9, true},
        {XWS_ROLE_SERVER, true, 10, false},
        {XWS_ROLE_CLIENT, false, 10, false},
    };
    for (const auto &k : cases) {
        // Starts with a window of 0, which no row expects, so a call that writes nothing fails the
        // comparison.
        xwsdeflatedirection d{0, false};
        ASSERT_TRUE(tuzWsDeflateDirection(&response.d, k.role, k.send, &d));
        EXPECT_EQ(d.WindowBits, k.window);
        EXPECT_EQ(d.NoContextTakeover, k.noContext);
    }
    // A client sending after that response compresses with window 9 and no
    // context takeover: every message stands alone.
    xwsdeflatedirection send;
    ASSERT_TRUE(tuzWsDeflateDirection(&response.d, XWS_ROLE_CLIENT, true, &send));
    xwsdeflaterconfig dc;
    // The record is filled with its defaults first, and the direction is then applied on top of
    // them.
    tuzWsDeflaterConfigInit(&dc);
    ASSERT_TRUE(tuzWsDeflaterConfigApply(&dc, &send));
    xwsdeflater *d = tuzWsDeflaterCreate(&dc);
    ASSERT_NE(d, nullptr);
    // The same message goes through one deflater twice. With context kept, the second "Hello"
    // could refer back to the first and come out shorter, so equal sizes show that the history was
    // dropped.
    for (int i = 0; i < 2; ++i) {
        std::string out;
        ASSERT_TRUE(tuzWsDeflaterBegin(d, true));
        ASSERT_TRUE(tuzWsDeflaterWrite(d, bv(std::string("Hello")), nullptr, nullptr));
        ASSERT_TRUE(tuzWsDeflaterEnd(d, nullptr, nullptr));
        EXPECT_EQ(tuzWsDeflaterSize(d), 7u); // f2 48 cd c9 c9 07 00, no back reference
    }
    tuzWsDeflaterDestroy(d);

    xwsdeflatedirection out;
    // Role 2 is neither client nor server, and there is no parameter set to choose for it.
    EXPECT_FALSE(tuzWsDeflateDirection(&response.d, xwsrole(2), true, &out));
    expectError({XERR_ARGUMENT, kDeflate, 1, "direction", "invalid permessage-deflate direction arguments"});
    xwsdeflate offerOnly{0x18, 15, 15};
    EXPECT_FALSE(tuzWsDeflateDirection(&offerOnly, XWS_ROLE_SERVER, true, &out));
    expectError({XERR_ARGUMENT, kDeflate, 1, "direction", "invalid permessage-deflate response"});
}

// ---- Subprotocols ----

TEST(WsNegotiate, SubprotocolListsFollowTheStrictRule)
{
    struct Case {
        const char *list;
        std::vector<std::string> tokens; // when the syntax holds
        // Syntax and validity are separate: "chat, chat" can be iterated to its end but is not a
        // valid list because a token repeats. Case counts, so "chat, Chat" is no repetition.
        // Unlike extension lists, empty elements are not skipped here.
        bool syntax, valid;
    } cases[] = {
        {"", {}, true, true},
        {"chat", {"chat"}, true, true},
        {" chat ,\tsuperchat ", {"chat", "superchat"}, true, true},
        {"chat, chat", {"chat", "chat"}, true, false},
        {"chat, Chat", {"chat", "Chat"}, true, true},
        {"   ", {}, false, false},
        {",chat", {}, false, false},
        {"chat,", {}, false, false},
        {"chat, ", {}, false, false},
        {"chat,,superchat", {}, false, false},
        {"chat superchat", {}, false, false},
        {"chat/1", {}, false, false},
        {"\"chat\"", {}, false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.list);
        std::vector<std::string> tokens;
        size_t offset = 0;
        xstrview t;
        rimonext r;
        // Ends on the end of the list and on an error alike, and r keeps which of them it was.
        // Tokens read before an error are not compared.
        while ((r = tuzWsProtocolNext(sv(k.list), &offset, &t)) == RIMO_NEXT_ITEM)
            tokens.push_back(text(t));
        EXPECT_EQ(r == RIMO_NEXT_END, k.syntax);
        if (k.syntax) {
            EXPECT_EQ(tokens, k.tokens);
            // Reaching the end must also empty the token. For the empty list this is the only call
            // that sets it.
            EXPECT_EQ(t.Size, 0u);
        } else {
            expectError({XERR_PROTOCOL, kHandshake, XWS_HANDSHAKE_ERROR_PROTOCOL, "iterate-websocket-protocol",
                         "invalid Sec-WebSocket-Protocol list"});
        }
        // Both functions have to give the same answer, and a bad list is a plain false that leaves
        // no error behind.
        EXPECT_EQ(tuzWsProtocolsValid(sv(k.list)), k.valid);
        EXPECT_EQ(tuzWsProtocolListValid(sv(k.list)), k.valid);
        expectNoError();
    }
    // The search compares whole tokens with their case, so "super" is not found in "superchat". A
    // list that is not valid holds nothing, even if the token asked for stands in it.
    EXPECT_TRUE(tuzWsProtocolsHas(sv("chat, superchat"), sv("superchat")));
    EXPECT_FALSE(tuzWsProtocolsHas(sv("chat, superchat"), sv("Chat")));
    EXPECT_FALSE(tuzWsProtocolsHas(sv("chat, superchat"), sv("super")));
    EXPECT_FALSE(tuzWsProtocolsHas(sv("chat, chat"), sv("chat")));
    EXPECT_FALSE(tuzWsProtocolsHas(sv("a b"), sv("a")));
    EXPECT_FALSE(tuzWsProtocolsHas(sv("chat"), sv("")));
    expectNoError();
}

TEST(WsNegotiate, SelectionTakesTheClientsFirstSharedProtocol)
{
    // The client's order wins: of "chat, superchat" against "superchat, chat" the choice is
    // "chat". Sharing no protocol is a success with an empty result, while a bad list on either
    // side fails.
    struct Case {
        const char *client, *server, *selected;
        bool ok;
    } cases[] = {
        {"chat, superchat", "superchat, chat", "chat", true},
        {"Chat", "chat", "", true},
        {"", "chat", "", true},
        {"v2, v1", "v1", "v1", true},
        {"chat, chat", "chat", "", false},
        {"chat", "a,,b", "", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.client << " / " << k.server);
        // A value no row selects. A failure must leave it in place, and a success without a match
        // must replace it with the empty text.
        xstrview selected = sv("untouched");
        bool ok = tuzWsProtocolSelect(sv(k.client), sv(k.server), &selected);
        EXPECT_EQ(ok, k.ok);
        if (ok) {
            EXPECT_EQ(text(selected), k.selected);
        } else {
            EXPECT_EQ(text(selected), "untouched");
            expectError({XERR_PROTOCOL, kHandshake, XWS_HANDSHAKE_ERROR_PROTOCOL, "select-websocket-protocol",
                         "invalid Sec-WebSocket-Protocol list"});
        }
    }
    // A missing output is the caller's mistake, so it gives XERR_ARGUMENT and not the protocol
    // error of a bad list.
    EXPECT_FALSE(tuzWsProtocolSelect(sv("a"), sv("a"), nullptr));
    expectError(
        {XERR_ARGUMENT, kHandshake, 1, "select-websocket-protocol", "invalid WebSocket protocol selection argument"});
}

}  // namespace
