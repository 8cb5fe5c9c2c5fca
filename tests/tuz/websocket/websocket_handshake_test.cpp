// The opening handshake: key and accept values (the RFC 6455 sample, and
// python3's base64 and hashlib on a thousand generated keys), the upgrade
// requests python3 websockets and headless Chromium send and the 101 a
// python3 websockets server answers (captured by
// scripts/make_websocket_fixtures.py), every refusal of both checks, the
// compression policy, the field writers and the stream configuration.
#include <tuz/http1.h>
#include <tuz/websocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tuz/peer_util.h"
#include "websocket_test_util.h"

namespace {

// Follows an upgrade through both sides: a request head is checked into an xwsupgrade, response
// fields are built from that result, and the client check reads them back. Parsed heads cover real
// captures, while Built heads carry chosen faults. The two check tables share one method: pre-fill
// the result, expect one error, and confirm the result is unchanged. A good result then feeds
// tuzWsUpgradeStreamConfig, where the role decides which negotiated window serves sending and
// which receiving. Heads hold views into text, so the helper types own that text while a test uses
// it.
constexpr cstr kDomain = "tuz.websocket.handshake";
const std::string kData = std::string(NUVO_SOURCE_DIR) + "/tests/tuz/websocket/data/";
// The sample key and its accept value form a pair: changing one alone breaks goodRequest,
// goodResponse and the tests that rely on them matching.
constexpr const char *kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char *kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string accept(const std::string &key)
{
    char out[XWS_ACCEPT_CAPACITY];
    EXPECT_TRUE(tuzWsAccept(sv(key), out, sizeof out));
    return out;
}

// Predicates and producers refuse in different ways: tuzWsKeyValid and tuzWsAcceptValid answer
// false and raise nothing, which the two expectNoError calls confirm, while tuzWsAccept and
// tuzWsKeyGenerate set an error.
TEST(WebSocketHandshake, KeysAndAcceptValues)
{
    EXPECT_EQ(accept(kSampleKey), kSampleAccept);
    EXPECT_EQ(accept(std::string(" \t") + kSampleKey + "  "), kSampleAccept);
    EXPECT_TRUE(tuzWsAcceptValid(sv(kSampleKey), sv(kSampleAccept)));
    EXPECT_TRUE(tuzWsAcceptValid(sv(kSampleKey), sv(std::string(" ") + kSampleAccept + "\t")));
    std::string wrong = kSampleAccept;
    // Index 27 is the last of the 28 characters and index 0 the first, so a comparison that stops
    // short at either end is caught.
    wrong[27] = 'x';
    EXPECT_FALSE(tuzWsAcceptValid(sv(kSampleKey), sv(wrong)));
    wrong = kSampleAccept;
    wrong[0] = 't';
    EXPECT_FALSE(tuzWsAcceptValid(sv(kSampleKey), sv(wrong)));
    EXPECT_FALSE(tuzWsAcceptValid(sv(kSampleKey), sv(std::string(kSampleAccept).substr(0, 27))));
    EXPECT_FALSE(tuzWsAcceptValid(sv("dGhlIHNhbXBsZSBub25jZQ="), sv(kSampleAccept)));
    expectNoError();

    // The 22nd character carries the low bits of the 16th byte: only values
    // with their low 4 bits clear (A, Q, g, w) fit.
    std::string base = "dGhlIHNhbXBsZSBub25jZ?==";
    // 16 bytes are 128 bits. The first 21 characters carry 126 of them, leaving two bits for
    // character 22, whose other four must be zero: A, Q, g and w stand for 0, 16, 32 and 48.
    for (char c : std::string("AQgw")) {
        base[21] = c;
        EXPECT_TRUE(tuzWsKeyValid(sv(base))) << c;
    }
    // B, R, h and x are one above the four allowed values (1, 17, 33, 49), so a single stray low
    // bit is enough to refuse the key.
    for (char c : std::string("BRhx/+9")) {
        base[21] = c;
        EXPECT_FALSE(tuzWsKeyValid(sv(base))) << c;
    }
    // In turn: one character short, one too many, a letter in place of the final padding, a
    // character from the URL-safe alphabet, a trailing carriage return, and nothing. Unlike space
    // and tab, the carriage return is not trimmed.
    for (const char *bad : {"dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===", "dGhlIHNhbXBsZSBub25jZQ=A",
                            "dGhlIHNhbXBsZSBub25j-Q==", "dGhlIHNhbXBsZSBub25jZQ==\r", ""})
        EXPECT_FALSE(tuzWsKeyValid(sv(bad))) << bad;
    expectNoError();

    char out[64];
    EXPECT_FALSE(tuzWsAccept(sv("dGhlIHNhbXBsZSBub25jZB=="), out, sizeof out));
    expectError({XERR_PROTOCOL, kDomain, 2, "compute-websocket-accept", "invalid Sec-WebSocket-Key"});
    // XWS_ACCEPT_SIZE counts the 28 characters only, so a buffer of that size has no room for the
    // terminator.
    EXPECT_FALSE(tuzWsAccept(sv(kSampleKey), out, XWS_ACCEPT_SIZE));
    expectError({XERR_RANGE, kDomain, 14, "compute-websocket-accept", "WebSocket accept output is too small"});
    EXPECT_FALSE(tuzWsAccept(sv(kSampleKey), nullptr, 64));
    expectError({XERR_ARGUMENT, kDomain, 1, "compute-websocket-accept", "invalid WebSocket accept argument"});
    // The output may be the key's own storage.
    std::strcpy(out, kSampleKey);
    // 24 bytes are read and 28 plus a terminator written over them, so the key must be consumed
    // before the first output byte is stored.
    ASSERT_TRUE(tuzWsAccept(xstrview{out, 24}, out, sizeof out));
    EXPECT_STREQ(out, kSampleAccept);

    EXPECT_FALSE(tuzWsKeyGenerate(out, XWS_KEY_SIZE));
    expectError({XERR_RANGE, kDomain, 14, "generate-websocket-key", "WebSocket key output is too small"});
    EXPECT_FALSE(tuzWsKeyGenerate(nullptr, 64));
    expectError({XERR_ARGUMENT, kDomain, 1, "generate-websocket-key", "invalid WebSocket key output"});
}

// Each generated key is hashed here and by a Python script, and the two lists are compared as
// whole strings, so order and line ends must match as well.
TEST(WebSocketHandshake, AcceptAgreesWithPythonOnGeneratedKeys)
{
    TempDir dir("ws_accept");
    std::string keys, accepts;
    for (int i = 0; i < 1000; ++i) {
        // Three bytes more than the capacity passed in; the '#' right after it shows the generator
        // stayed within its limit.
        char key[XWS_KEY_CAPACITY + 3];
        std::memset(key, '#', sizeof key);
        ASSERT_TRUE(tuzWsKeyGenerate(key, XWS_KEY_CAPACITY));
        ASSERT_EQ(std::strlen(key), size_t(XWS_KEY_SIZE));
        EXPECT_EQ(key[XWS_KEY_CAPACITY], '#');
        ASSERT_TRUE(tuzWsKeyValid(sv(key)));
        keys += std::string(key) + "\n";
        accepts += accept(key) + "\n";
    }
    // The temporary stream closes at the end of this statement, so the file is flushed before
    // Python opens it.
    std::ofstream(dir.path / "keys.txt") << keys;
    // Demands that each key decode to 16 bytes, then prints the base64 of the SHA-1 digest of the
    // key text followed by the fixed GUID of RFC 6455. print ends each value with a newline, as
    // accepts does.
    std::string script = "import base64, hashlib, sys\n"
                         "for k in open(sys.argv[1]).read().split():\n"
                         "    assert len(base64.b64decode(k, validate=True)) == 16\n"
                         "    print(base64.b64encode(hashlib.sha1((k + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')"
                         ".encode()).digest()).decode())\n";
    std::ofstream(dir.path / "accept.py") << script;
    EXPECT_EQ(runCommand(std::string(NUVO_PYTHON) + " " + (dir.path / "accept.py").string() + " " +
                         (dir.path / "keys.txt").string()),
              accepts);
}

// A head parsed from text, with its own field storage.
struct Parsed {
    // Owns the bytes that the parsed head's views point into, so it must live as long as head is
    // used. The constructor parses this member, not the parameter, which has been moved from.
    std::string text;
    std::vector<rimofield> fields = std::vector<rimofield>(64);
    rimo1head head;

    // Picks the request or response parser. A status other than READY is recorded as a failure
    // with the text and the parser's message, yet construction goes on, so later checks in the
    // test may fail as well.
    explicit Parsed(std::string t, bool response = false) : text(std::move(t))
    {
        tuzHttp1HeadInit(&head, fields.data(), fields.size());
        rimo1status st = response ? tuzHttp1ResponseParse(bv(text), &head, nullptr, nullptr)
                                  : tuzHttp1RequestParse(bv(text), &head, nullptr, nullptr);
        EXPECT_EQ(st, RIMO1_READY) << text << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    }
};

// A head built by hand, for what a strict parser would stop first.
struct Built {
    // Owns the names and values; fields holds views into these strings, and head points at fields.
    // A change here leaves the other two stale until rebuild runs.
    std::vector<std::pair<std::string, std::string>> list;
    std::string method = "GET";
    std::vector<rimofield> fields;
    rimo1head head{};

    // Sets the kind before calling rebuild, which reads it to decide whether the head gets a
    // method and target. status is for responses and stays 0 for requests.
    Built(rimokind kind, rimoversion version, std::vector<std::pair<std::string, std::string>> l, uint16_t status = 0)
        : list(std::move(l))
    {
        head.Kind = kind;
        head.Version = version;
        head.Status = status;
        rebuild();
    }
    // A copy would have a head still pointing at the fields of the original.
    Built(const Built &) = delete;
    // Points the head at the current list and method.
    void rebuild()
    {
        // Refilled from scratch, because growing the list can move its strings and leave old views
        // dangling. Kind, version and status are left as they are, but the field counts are reset,
        // so an edit to FieldCapacity has to come after the last rebuild.
        fields.clear();
        for (auto &f : list)
            fields.push_back(rimofield{sv(f.first), sv(f.second)});
        bool request = head.Kind == RIMO_REQUEST;
        head.Method = request ? sv(method) : xstrview{nullptr, 0};
        head.Target = request ? sv("/chat") : xstrview{nullptr, 0};
        head.Fields = fields.data();
        head.FieldCount = head.FieldCapacity = fields.size();
    }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request that passes under the default configuration; the refusal rows each start from it. The
// Connection value is a list with a second option, so the passing case already needs list
// matching.
Fields goodRequest()
{
    return {{"Host", "example.com:8080"},
            {"Upgrade", "websocket"},
            {"Connection", "keep-alive, Upgrade"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", kSampleKey}};
}

// The defaults ask for no subprotocol and no compression. require without deflate is a combination
// the library rejects, which two tests use on purpose. Protocols is a view, so the text passed in
// must outlive the configuration; callers pass literals.
xwsupgradeserverconfig serverConfig(const char *protocols = "", bool deflate = false, bool require = false)
{
    xwsupgradeserverconfig c;
    tuzWsUpgradeServerConfigInit(&c);
    c.Protocols = sv(protocols);
    c.EnableDeflate = deflate;
    c.RequireDeflate = require;
    return c;
}

xwsupgradeclientconfig clientConfig(const char *protocols = "", bool deflate = false, bool require = false)
{
    xwsupgradeclientconfig c;
    tuzWsUpgradeClientConfigInit(&c);
    c.Protocols = sv(protocols);
    c.EnableDeflate = deflate;
    c.RequireDeflate = require;
    // The two flags belong together: the first offers client_max_window_bits, the second says it
    // is offered without a value. The second alone makes the configuration invalid.
    c.Deflate.Flags = XWS_DEFLATE_CLIENT_MAX_WINDOW | XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY;
    return c;
}

// Writes the 101 for a checked request and checks it as the client.
void answerAndCheck(const xwsupgrade &up, const std::string &key, const xwsupgradeclientconfig &client)
{
    rimofield fields[XWS_UPGRADE_RESPONSE_FIELDS_MAX];
    size_t count = 0;
    // The fields are views, so up must stay alive until the head has been serialised below.
    ASSERT_TRUE(tuzWsUpgradeResponseFields(sv(up.Accept), up.Protocol, xstrview{up.Extensions, up.ExtensionSize},
                                           fields, XWS_UPGRADE_RESPONSE_FIELDS_MAX, &count));
    char out[1024];
    size_t size = 0;
    ASSERT_TRUE(tuzHttp1ResponseWrite(RIMO_VERSION_1_1, 101, sv("Switching Protocols"), fields, count, out,
                                      sizeof out, &size));
    // Goes back through the HTTP parser as text, so the client check sees what would cross the
    // wire instead of the writer's own records.
    Parsed response(std::string(out, size), true);
    xwsupgrade back;
    // key has to be the one from the request; the client recomputes the accept value from it. An
    // ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(tuzWsUpgradeResponseCheck(&response.head, sv(key), &client, &back))
        << tuzErrorMessage(tuzGetError());
    EXPECT_STREQ(back.Accept, up.Accept);
    EXPECT_EQ(text(back.Protocol), text(up.Protocol));
    EXPECT_EQ(back.DeflateEnabled, up.DeflateEnabled);
    EXPECT_STREQ(back.Extensions, up.Extensions);
}

TEST(WebSocketHandshake, CapturedPeerRequestsPass)
{
    for (const char *name : {"request_python_websockets.http", "request_chromium.http"}) {
        SCOPED_TRACE(name);
        Parsed request(slurp(kData + name));
        xwsupgradeserverconfig config = serverConfig("superchat, chat", true);
        xwsupgrade up;
        ASSERT_TRUE(tuzWsUpgradeRequestCheck(&request.head, &config, &up)) << tuzErrorMessage(tuzGetError());
        const rimofield *key = nullptr;
        ASSERT_EQ(tuzHttpFieldGetUnique(request.head.Fields, request.head.FieldCount, sv("Sec-WebSocket-Key"), &key),
                  RIMO_NEXT_ITEM);
        EXPECT_EQ(up.Accept, accept(text(key->Value)));
        // The client's order decides: it listed chat first.
        EXPECT_EQ(text(up.Protocol), "chat");
        // The chosen protocol is a view into the request text, not into the server's list, so it
        // is good only as long as the request.
        EXPECT_GE(up.Protocol.Data, request.text.data());
        EXPECT_LT(up.Protocol.Data, request.text.data() + request.text.size());
        // client_max_window_bits without a value needs no answer.
        EXPECT_TRUE(up.DeflateEnabled);
        EXPECT_STREQ(up.Extensions, "permessage-deflate");
        EXPECT_EQ(up.ExtensionSize, 18u);
        EXPECT_EQ(up.Deflate.Flags, 0u);
        answerAndCheck(up, text(key->Value), clientConfig("chat, superchat", true));

        xwsstreamconfig stream;
        ASSERT_TRUE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_SERVER, &up));
        EXPECT_EQ(stream.Role, XWS_ROLE_SERVER);
        EXPECT_EQ(text(stream.Protocol), "chat");
        EXPECT_TRUE(stream.DeflateEnabled);
        EXPECT_TRUE(tuzWsStreamConfigValid(&stream));
    }
}

TEST(WebSocketHandshake, PythonServerResponsePasses)
{
    Parsed response(slurp(kData + "response_python_websockets.http"), true);
    xwsupgradeclientconfig config = clientConfig("superchat, chat", true);
    xwsupgrade up;
    ASSERT_TRUE(tuzWsUpgradeResponseCheck(&response.head, sv(kSampleKey), &config, &up))
        << tuzErrorMessage(tuzGetError());
    EXPECT_STREQ(up.Accept, kSampleAccept);
    EXPECT_EQ(text(up.Protocol), "chat");
    EXPECT_TRUE(up.DeflateEnabled);
    // The peer chose 12 bits for both directions, and the values show up again in the rebuilt
    // extension text and in the stream's two codecs.
    EXPECT_EQ(up.Deflate.ServerMaxWindowBits, 12);
    EXPECT_EQ(up.Deflate.ClientMaxWindowBits, 12);
    EXPECT_STREQ(up.Extensions, "permessage-deflate; server_max_window_bits=12; client_max_window_bits=12");
    xwsstreamconfig stream;
    ASSERT_TRUE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_CLIENT, &up));
    EXPECT_EQ(stream.Deflater.WindowBits, 12); // a client sends with the client window
    EXPECT_EQ(stream.Inflater.WindowBits, 12);
    // Another key is refused.
    EXPECT_FALSE(tuzWsUpgradeResponseCheck(&response.head, sv("AAAAAAAAAAAAAAAAAAAAAA=="), &config, &up));
    expectError({XERR_PROTOCOL, kDomain, 3, "check-websocket-response", "WebSocket response Accept is invalid"});
}

// One fault in an otherwise good request. edit makes the change on a fresh Built, config is the
// server's side, and the rest is the expected error. The codes name the rule that failed: 2 key, 4
// protocol, 5 extension, 6 method, 7 version, 8 Host, 9 Upgrade, 10 Connection, 11 body framing,
// 13 field syntax, and 1 for bad arguments.
struct RequestCase {
    const char *name;
    void (*edit)(Built &);
    xwsupgradeserverconfig config;
    xerrkind kind;
    int32_t code;
    const char *message;
};

// Replaces the value of every field with this exact name. A name that is absent changes nothing
// and raises no failure, so a misspelt row would test an unedited request. rebuild is needed
// because assigning a string may move its characters.
void set(Built &b, const char *name, const char *value)
{
    for (auto &f : b.list)
        if (f.first == name)
            f.second = value;
    b.rebuild();
}
// Appends without looking for an existing field, which is how rows make repeated fields. The push
// can move the whole list, so rebuild must follow before the head is used.
void add(Built &b, const char *name, const char *value)
{
    b.list.push_back({name, value});
    b.rebuild();
}
void drop(Built &b, const char *name)
{
    std::erase_if(b.list, [&](auto &f) { return f.first == name; });
    b.rebuild();
}

TEST(WebSocketHandshake, RequestRefusals)
{
    // Some rows mark a fine line. Version "13, 8" contains 13 yet fails, because the field must
    // hold that single value. A Content-Length of 0 is refused although it announces no body. The
    // PUT row has a bad protocol list too and must report the list. The last row edits the
    // capacity directly, without rebuild, which would restore it.
    const RequestCase cases[] = {
        {"POST", [](Built &b) { b.method = "POST", b.rebuild(); }, serverConfig(), XERR_PROTOCOL, 6,
         "WebSocket Upgrade method is not GET"},
        {"HTTP/1.0", [](Built &b) { b.head.Version = RIMO_VERSION_1_0; }, serverConfig(), XERR_PROTOCOL, 7,
         "WebSocket Upgrade requires HTTP/1.1"},
        {"two Host fields", [](Built &b) { add(b, "Host", "example.com"); }, serverConfig(), XERR_PROTOCOL, 8,
         "WebSocket Upgrade requires exactly one Host"},
        {"no Host", [](Built &b) { drop(b, "Host"); }, serverConfig(), XERR_PROTOCOL, 8, nullptr},
        {"bad Host", [](Built &b) { set(b, "Host", "exa mple"); }, serverConfig(), XERR_PROTOCOL, 8,
         "WebSocket Upgrade Host is invalid"},
        {"empty Host", [](Built &b) { set(b, "Host", ""); }, serverConfig(), XERR_PROTOCOL, 8, nullptr},
        {"websocket/13", [](Built &b) { set(b, "Upgrade", "websocket/13"); }, serverConfig(), XERR_PROTOCOL, 9,
         "WebSocket Upgrade field is missing or invalid"},
        {"no Upgrade", [](Built &b) { drop(b, "Upgrade"); }, serverConfig(), XERR_PROTOCOL, 9, nullptr},
        {"Upgrade syntax", [](Built &b) { set(b, "Upgrade", "websocket,,/"); }, serverConfig(), XERR_PROTOCOL, 9,
         nullptr},
        {"Connection without upgrade", [](Built &b) { set(b, "Connection", "keep-alive"); }, serverConfig(),
         XERR_PROTOCOL, 10, "WebSocket Connection field does not select Upgrade"},
        {"version 13, 8", [](Built &b) { set(b, "Sec-WebSocket-Version", "13, 8"); }, serverConfig(), XERR_PROTOCOL,
         7, "WebSocket version is missing, repeated or unsupported"},
        {"version 8", [](Built &b) { set(b, "Sec-WebSocket-Version", "8"); }, serverConfig(), XERR_PROTOCOL, 7,
         nullptr},
        {"two versions", [](Built &b) { add(b, "Sec-WebSocket-Version", "13"); }, serverConfig(), XERR_PROTOCOL, 7,
         nullptr},
        {"no key", [](Built &b) { drop(b, "Sec-WebSocket-Key"); }, serverConfig(), XERR_PROTOCOL, 2,
         "WebSocket key is missing or repeated"},
        {"two keys", [](Built &b) { add(b, "Sec-WebSocket-Key", kSampleKey); }, serverConfig(), XERR_PROTOCOL, 2,
         nullptr},
        {"key of 23", [](Built &b) { set(b, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ="); }, serverConfig(),
         XERR_PROTOCOL, 2, "WebSocket key is invalid"},
        {"key of 25", [](Built &b) { set(b, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==A"); }, serverConfig(),
         XERR_PROTOCOL, 2, nullptr},
        {"Content-Length", [](Built &b) { add(b, "Content-Length", "0"); }, serverConfig(), XERR_PROTOCOL, 11,
         "WebSocket Upgrade request contains HTTP body framing"},
        {"Transfer-Encoding", [](Built &b) { add(b, "Transfer-Encoding", "chunked"); }, serverConfig(),
         XERR_PROTOCOL, 11, nullptr},
        {"protocol list repeats", [](Built &b) { add(b, "Sec-WebSocket-Protocol", "a, a"); }, serverConfig("a"),
         XERR_PROTOCOL, 4, "WebSocket request protocol field is invalid"},
        {"protocol list doubled comma", [](Built &b) { add(b, "Sec-WebSocket-Protocol", "a,,b"); }, serverConfig(),
         XERR_PROTOCOL, 4, nullptr},
        {"protocol list leading comma", [](Built &b) { add(b, "Sec-WebSocket-Protocol", ", a"); }, serverConfig(),
         XERR_PROTOCOL, 4, nullptr},
        {"protocol fields repeat", [](Built &b) { add(b, "Sec-WebSocket-Protocol", "a"), add(b, "Sec-WebSocket-Protocol", "b, a"); },
         serverConfig(), XERR_PROTOCOL, 4, "WebSocket request repeats a protocol"},
        // The protocol rule comes first, before the method.
        {"protocol before method",
         [](Built &b) { add(b, "Sec-WebSocket-Protocol", "a,"), b.method = "PUT", b.rebuild(); },
         serverConfig(), XERR_PROTOCOL, 4, nullptr},
        {"deflate twice", [](Built &b) { add(b, "Sec-WebSocket-Extensions", "permessage-deflate, permessage-deflate"); },
         serverConfig("", true), XERR_PROTOCOL, 5, "WebSocket request repeats permessage-deflate"},
        {"deflate in two fields",
         [](Built &b) { add(b, "Sec-WebSocket-Extensions", "permessage-deflate"), add(b, "Sec-WebSocket-Extensions", "x, permessage-deflate"); },
         serverConfig("", true), XERR_PROTOCOL, 5, nullptr},
        {"window 7 offered", [](Built &b) { add(b, "Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=7"); },
         serverConfig("", true), XERR_PROTOCOL, 5, "WebSocket permessage-deflate offer is invalid"},
        {"unknown deflate parameter", [](Built &b) { add(b, "Sec-WebSocket-Extensions", "permessage-deflate; x=1"); },
         serverConfig("", true), XERR_PROTOCOL, 5, nullptr},
        {"comma-only extensions", [](Built &b) { add(b, "Sec-WebSocket-Extensions", ", ,"); }, serverConfig("", true),
         XERR_PROTOCOL, 5, "WebSocket extension offer is invalid"},
        {"required and not offered", [](Built &) {}, serverConfig("", true, true), XERR_PROTOCOL, 5,
         "WebSocket request omitted required compression"},
        {"required without enabled", [](Built &) {}, serverConfig("", false, true), XERR_ARGUMENT, 1,
         "WebSocket Upgrade server configuration is invalid"},
        {"bad server list", [](Built &) {}, serverConfig("a a"), XERR_ARGUMENT, 1, nullptr},
        {"field name not a token", [](Built &b) { add(b, "Bad Name", "x"); }, serverConfig(), XERR_ARGUMENT, 13,
         "WebSocket HTTP/1 Head contains an invalid field"},
        {"field value with a line break", [](Built &b) { add(b, "X", "a\r\nb"); }, serverConfig(), XERR_ARGUMENT, 13,
         nullptr},
        {"response head", [](Built &b) { b.head.Kind = RIMO_RESPONSE; }, serverConfig(), XERR_ARGUMENT, 1,
         "WebSocket HTTP/1 Head is incomplete or has the wrong kind"},
        {"count above capacity", [](Built &b) { b.head.FieldCapacity = 1; }, serverConfig(), XERR_ARGUMENT, 1, nullptr},
    };
    for (const RequestCase &k : cases) {
        SCOPED_TRACE(k.name);
        Built b(RIMO_REQUEST, RIMO_VERSION_1_1, goodRequest());
        k.edit(b);
        xwsupgrade up;
        // Filler lets the comparison after the call expose a result that was partly stored before
        // the refusal.
        std::memset(&up, 0x5A, sizeof up);
        xwsupgrade before = up;
        EXPECT_FALSE(tuzWsUpgradeRequestCheck(&b.head, &k.config, &up));
        expectError({k.kind, kDomain, k.code, "check-websocket-request", k.message});
        EXPECT_EQ(std::memcmp(&up, &before, sizeof up), 0);
    }
}

TEST(WebSocketHandshake, RequestProtocolsAndLaxExtensions)
{
    Built b(RIMO_REQUEST, RIMO_VERSION_1_1, goodRequest());
    // Two fields act as one list: a, b, c. The server knows c and b; walking the client's list, a
    // is unknown and b is the first match, so b wins although the server names c first.
    add(b, "Sec-WebSocket-Protocol", "a, b");
    add(b, "Sec-WebSocket-Protocol", "c");
    add(b, "Sec-WebSocket-Extensions", "a;, ;;"); // not looked at without compression
    xwsupgradeserverconfig config = serverConfig("c, b");
    xwsupgrade up;
    ASSERT_TRUE(tuzWsUpgradeRequestCheck(&b.head, &config, &up)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(text(up.Protocol), "b");
    EXPECT_FALSE(up.DeflateEnabled);
    EXPECT_EQ(up.ExtensionSize, 0u);
    EXPECT_STREQ(up.Accept, kSampleAccept);
    // No common protocol, and the default configuration: no subprotocol.
    config = serverConfig("Chat");
    ASSERT_TRUE(tuzWsUpgradeRequestCheck(&b.head, &config, &up));
    EXPECT_EQ(up.Protocol.Size, 0u);
    ASSERT_TRUE(tuzWsUpgradeRequestCheck(&b.head, nullptr, &up));
    EXPECT_EQ(up.Protocol.Size, 0u);
    // Other extensions beside permessage-deflate are ignored.
    Built d(RIMO_REQUEST, RIMO_VERSION_1_1, goodRequest());
    add(d, "Sec-WebSocket-Extensions", "x-webkit-deflate-frame, permessage-deflate; server_no_context_takeover; "
                                       "server_max_window_bits=10; client_max_window_bits");
    config = serverConfig("", true);
    ASSERT_TRUE(tuzWsUpgradeRequestCheck(&d.head, &config, &up)) << tuzErrorMessage(tuzGetError());
    // Both server parameters are granted as offered. client_max_window_bits came without a value,
    // so the answer leaves it out, and the unknown extension at the front leaves no trace either.
    EXPECT_STREQ(up.Extensions, "permessage-deflate; server_no_context_takeover; server_max_window_bits=10");
}

// Script for the compression callback, and a record of its use. result is what it returns, raise
// makes it set an error as well, addFlags and serverWindow alter the response, with a serverWindow
// of 0 meaning no change. The fields are filled by position in the table below, so their order
// matters.
struct Policy {
    int calls = 0;
    bool result = true;
    bool raise = false;
    uint32_t addFlags = 0;
    uint8_t serverWindow = 0;
};

// Plays the server's own choice. response arrives already filled with the library's answer, so
// flags are added with |= and a policy that changes nothing yields plain permessage-deflate. data
// is the Policy given as DeflateData.
bool policy(const xwsdeflate *offer, xwsdeflate *response, ptr data)
{
    auto *p = static_cast<Policy *>(data);
    ++p->calls;
    EXPECT_EQ(tuzGetError(), nullptr); // the caller's error is put aside
    EXPECT_TRUE(offer->Flags & XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY);
    response->Flags |= p->addFlags;
    if (p->serverWindow) {
        response->Flags |= XWS_DEFLATE_SERVER_MAX_WINDOW;
        response->ServerMaxWindowBits = p->serverWindow;
    }
    // Raises before returning, whatever result says; the table pairs this with false and with
    // true.
    if (p->raise)
        tuzSetErrorInfo(XERR_UNSUPPORTED, "test.policy", 42, "policy broke");
    return p->result;
}

TEST(WebSocketHandshake, CompressionPolicy)
{
    Built b(RIMO_REQUEST, RIMO_VERSION_1_1, goodRequest());
    add(b, "Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
    // The return value and the raised error combine four ways: true accepts, false declines, false
    // with an error fails the check, and true with an error still accepts. Declining is fine
    // unless compression is required. Window 16 exceeds the 15 that DEFLATE allows, so the
    // policy's own answer is refused.
    struct Case {
        const char *name;
        Policy policy;
        bool require;
        bool ok;
        const char *extensions; // on success
        xerrkind kind;
        const char *message; // on failure
    } cases[] = {
        {"accepts", {}, false, true, "permessage-deflate", XERR_NONE, nullptr},
        {"adds a parameter", {0, true, false, XWS_DEFLATE_CLIENT_NO_CONTEXT}, false, true,
         "permessage-deflate; client_no_context_takeover", XERR_NONE, nullptr},
        {"declines", {0, false}, false, true, "", XERR_NONE, nullptr},
        {"declines a required offer", {0, false}, true, false, nullptr, XERR_PROTOCOL,
         "WebSocket compression policy declined a required offer"},
        {"fails", {0, false, true}, false, false, nullptr, XERR_UNSUPPORTED,
         "WebSocket permessage-deflate policy failed"},
        {"an error with true is dropped", {0, true, true}, false, true, "permessage-deflate", XERR_NONE, nullptr},
        {"invalid window", {0, true, false, 0, 16}, false, false, nullptr, XERR_ARGUMENT,
         "WebSocket compression policy produced an invalid response"},
    };
    // Not const, because the callback counts its calls inside the row.
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        xwsupgradeserverconfig config = serverConfig("", true, k.require);
        config.AcceptDeflate = policy;
        config.DeflateData = &k.policy;
        // The caller's own current error survives a successful check.
        tuzSetErrorInfo(XERR_TIMEOUT, "test.caller", 7, "earlier");
        xwsupgrade up;
        bool ok = tuzWsUpgradeRequestCheck(&b.head, &config, &up);
        EXPECT_EQ(k.policy.calls, 1);
        ASSERT_EQ(ok, k.ok) << tuzErrorMessage(tuzGetError());
        if (ok) {
            // A success leaves the caller's earlier error in place, even in the row where the
            // callback raised one of its own.
            expectError({XERR_TIMEOUT, "test.caller", 7});
            EXPECT_STREQ(up.Extensions, k.extensions);
            EXPECT_EQ(up.DeflateEnabled, k.extensions[0] != 0);
        } else {
            // checkError is used here because the error must still be current when its cause is
            // read below; it is cleared by hand afterwards.
            checkError({k.kind, kDomain, 5, "check-websocket-request", k.message});
            if (k.policy.raise) {
                const xerror *cause = tuzErrorCause(tuzGetError());
                ASSERT_NE(cause, nullptr);
                EXPECT_STREQ(tuzErrorMessage(cause), "policy broke");
            }
            tuzClearError();
        }
    }
}

// One response the client must refuse. There is no kind, since the loop expects XERR_PROTOCOL for
// each row. The field list is given whole instead of as an edit to a good head.
struct ResponseCase {
    const char *name;
    Fields fields;
    uint16_t status;
    rimoversion version;
    xwsupgradeclientconfig config;
    int32_t code;
    const char *message;
};

// Extras go after the three required fields and replace nothing, so naming one of those again
// gives a repeated field. The accept value belongs to kSampleKey.
Fields goodResponse(Fields extra = {})
{
    Fields f = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", kSampleAccept}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

TEST(WebSocketHandshake, ResponseRefusals)
{
    const char *pmd = "Sec-WebSocket-Extensions";
    // The response must pick from what was offered. A bare client_max_window_bits is fine in an
    // offer but not in an answer, and the protocol field must name one choice, so "chat, x" fails
    // even though both were offered. The wrong accept differs only in its 27th character, Q for o.
    const ResponseCase cases[] = {
        {"200", goodResponse(), 200, RIMO_VERSION_1_1, clientConfig(), 12, "WebSocket response status is not 101"},
        {"HTTP/1.0", goodResponse(), 101, RIMO_VERSION_1_0, clientConfig(), 7, "WebSocket response requires HTTP/1.1"},
        {"two upgrade elements", goodResponse({{"Upgrade", "h2c"}}), 101, RIMO_VERSION_1_1, clientConfig(), 9,
         "WebSocket response Upgrade field is not exactly websocket"},
        {"websocket/13", {{"Upgrade", "websocket/13"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", kSampleAccept}},
         101, RIMO_VERSION_1_1, clientConfig(), 9, nullptr},
        {"no connection upgrade", {{"Upgrade", "websocket"}, {"Connection", "close"}, {"Sec-WebSocket-Accept", kSampleAccept}},
         101, RIMO_VERSION_1_1, clientConfig(), 10, "WebSocket response Connection field does not select Upgrade"},
        {"two accept fields", goodResponse({{"Sec-WebSocket-Accept", kSampleAccept}}), 101, RIMO_VERSION_1_1,
         clientConfig(), 3, "WebSocket response Accept is missing or repeated"},
        {"wrong accept", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOQ="}},
         101, RIMO_VERSION_1_1, clientConfig(), 3, "WebSocket response Accept is invalid"},
        {"body framing", goodResponse({{"Content-Length", "0"}}), 101, RIMO_VERSION_1_1, clientConfig(), 11,
         "WebSocket 101 response contains HTTP body framing"},
        {"extension without an offer", goodResponse({{pmd, "permessage-deflate"}}), 101, RIMO_VERSION_1_1,
         clientConfig(), 5, "WebSocket response selected an unoffered extension"},
        {"unsupported extension", goodResponse({{pmd, "x-foo"}}), 101, RIMO_VERSION_1_1, clientConfig("", true), 5,
         "WebSocket response selected an unsupported extension"},
        {"deflate twice", goodResponse({{pmd, "permessage-deflate"}, {pmd, "permessage-deflate"}}), 101,
         RIMO_VERSION_1_1, clientConfig("", true), 5, "WebSocket response repeats permessage-deflate"},
        {"client window without a value", goodResponse({{pmd, "permessage-deflate; client_max_window_bits"}}), 101,
         RIMO_VERSION_1_1, clientConfig("", true), 5, "WebSocket permessage-deflate response violates the offer"},
        {"bad extension list", goodResponse({{pmd, "a b"}}), 101, RIMO_VERSION_1_1, clientConfig("", true), 5,
         "WebSocket extension response is invalid"},
        {"required and absent", goodResponse(), 101, RIMO_VERSION_1_1, clientConfig("", true, true), 5,
         "WebSocket response omitted required compression"},
        {"unoffered protocol", goodResponse({{"Sec-WebSocket-Protocol", "chat"}}), 101, RIMO_VERSION_1_1,
         clientConfig(), 4, "WebSocket response selected an unoffered protocol"},
        {"two protocol fields", goodResponse({{"Sec-WebSocket-Protocol", "chat"}, {"Sec-WebSocket-Protocol", "chat"}}),
         101, RIMO_VERSION_1_1, clientConfig("chat"), 4, "WebSocket response repeats the selected protocol"},
        {"protocol list", goodResponse({{"Sec-WebSocket-Protocol", "chat, x"}}), 101, RIMO_VERSION_1_1,
         clientConfig("chat, x"), 4, nullptr},
    };
    for (const ResponseCase &k : cases) {
        SCOPED_TRACE(k.name);
        Built b(RIMO_RESPONSE, k.version, k.fields, k.status);
        xwsupgrade up;
        std::memset(&up, 0x5A, sizeof up);
        xwsupgrade before = up;
        EXPECT_FALSE(tuzWsUpgradeResponseCheck(&b.head, sv(kSampleKey), &k.config, &up));
        expectError({XERR_PROTOCOL, kDomain, k.code, "check-websocket-response", k.message});
        EXPECT_EQ(std::memcmp(&up, &before, sizeof up), 0);
    }
    // A response window larger than the offer.
    xwsupgradeclientconfig offer = clientConfig("", true);
    // The offer limits the server to a 10-bit window: an answer of 12 breaks it, and 9 below is
    // allowed because the server may go lower.
    offer.Deflate.Flags |= XWS_DEFLATE_SERVER_MAX_WINDOW;
    offer.Deflate.ServerMaxWindowBits = 10;
    Built larger(RIMO_RESPONSE, RIMO_VERSION_1_1, goodResponse({{pmd, "permessage-deflate; server_max_window_bits=12"}}),
                 101);
    xwsupgrade up;
    EXPECT_FALSE(tuzWsUpgradeResponseCheck(&larger.head, sv(kSampleKey), &offer, &up));
    expectError({XERR_PROTOCOL, kDomain, 5, nullptr, "WebSocket permessage-deflate response violates the offer"});
    Built smaller(RIMO_RESPONSE, RIMO_VERSION_1_1, goodResponse({{pmd, "permessage-deflate; server_max_window_bits=9"}}),
                  101);
    ASSERT_TRUE(tuzWsUpgradeResponseCheck(&smaller.head, sv(kSampleKey), &offer, &up));
    EXPECT_EQ(up.Deflate.ServerMaxWindowBits, 9);
    // A bad key or configuration is the caller's fault.
    EXPECT_FALSE(tuzWsUpgradeResponseCheck(&smaller.head, sv("short"), &offer, &up));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade client configuration or key is invalid"});
}

TEST(WebSocketHandshake, ResultMustStayApartFromItsInputs)
{
    Built b(RIMO_REQUEST, RIMO_VERSION_1_1, goodRequest());
    EXPECT_FALSE(tuzWsUpgradeRequestCheck(&b.head, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, "check-websocket-request"});
    // The result pointer is not null here, so the missing head alone has to be caught.
    EXPECT_FALSE(tuzWsUpgradeRequestCheck(nullptr, nullptr, reinterpret_cast<xwsupgrade *>(b.list.data())));
    expectError({XERR_ARGUMENT, kDomain, 1});
    // The result over a field value's storage.
    std::vector<char> storage(sizeof(xwsupgrade) + 64, 'a');
    // Changes the view directly, without rebuild, which would undo it. The value covers bytes 8 to
    // 23 of storage, inside the range the result would occupy.
    b.fields[0].Value = xstrview{storage.data() + 8, 16};
    EXPECT_FALSE(tuzWsUpgradeRequestCheck(&b.head, nullptr, reinterpret_cast<xwsupgrade *>(storage.data())));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade output overlaps a Header field"});
    EXPECT_FALSE(tuzWsUpgradeRequestCheck(&b.head, nullptr, reinterpret_cast<xwsupgrade *>(b.fields.data())));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade output overlaps HTTP input"});
    // On the client side, the key too.
    Built r(RIMO_RESPONSE, RIMO_VERSION_1_1, goodResponse(), 101);
    // A valid key placed inside the result's range, so the overlap is the only fault.
    std::memcpy(storage.data() + 4, kSampleKey, 24);
    EXPECT_FALSE(tuzWsUpgradeResponseCheck(&r.head, xstrview{storage.data() + 4, 24}, nullptr,
                                           reinterpret_cast<xwsupgrade *>(storage.data())));
    expectError({XERR_ARGUMENT, kDomain, 1, "check-websocket-response"});
}

TEST(WebSocketHandshake, FieldWriters)
{
    rimofield fields[8];
    size_t count = 0;
    // Five fields are fixed; protocol and extension each add one when not empty, giving 7. Order
    // matters to the comparison below.
    ASSERT_TRUE(tuzWsUpgradeRequestFields(sv("example.com"), sv(kSampleKey), sv("chat, superchat"),
                                          sv("permessage-deflate; client_max_window_bits"), fields, 8, &count));
    ASSERT_EQ(count, 7u);
    const char *want[][2] = {{"Host", "example.com"},
                             {"Upgrade", "websocket"},
                             {"Connection", "Upgrade"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", kSampleKey},
                             {"Sec-WebSocket-Protocol", "chat, superchat"},
                             {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}};
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(text(fields[i].Name), want[i][0]);
        EXPECT_EQ(text(fields[i].Value), want[i][1]);
    }
    ASSERT_TRUE(tuzWsUpgradeRequestFields(sv("h"), sv(kSampleKey), sv(""), sv(""), nullptr, 0, &count));
    EXPECT_EQ(count, 5u);

    ASSERT_TRUE(tuzWsUpgradeResponseFields(sv(kSampleAccept), sv("chat"), sv("permessage-deflate"), nullptr, 0, &count));
    EXPECT_EQ(count, 5u);
    rimofield four[4];
    std::memset(four, 0, sizeof four);
    count = 0;
    // Three fixed fields plus two optional need five places. With four the call still reports 5,
    // and the zeroed array shows that the first field was not stored before the failure.
    EXPECT_FALSE(tuzWsUpgradeResponseFields(sv(kSampleAccept), sv("chat"), sv("permessage-deflate"), four, 4, &count));
    expectError({XERR_RANGE, kDomain, 14, "write-websocket-upgrade-response-fields",
                 "WebSocket Upgrade field capacity is insufficient"});
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(four[0].Name.Data, nullptr);
    ASSERT_TRUE(tuzWsUpgradeResponseFields(sv(kSampleAccept), sv(""), sv(""), four, 4, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(text(four[2].Value), kSampleAccept);

    // Inputs the request writer must refuse. Bad host, key or protocol text is XERR_ARGUMENT, a
    // bad extension field XERR_VALUE. The key ending in ZB== has the right length but stray low
    // bits, and the last extension holds a line break, which would end the header line early.
    struct Bad {
        const char *host, *key, *protocols, *extensions;
        xerrkind kind;
        int32_t code;
        const char *message;
    } bad[] = {
        {"", kSampleKey, "", "", XERR_ARGUMENT, 1, "WebSocket Host or Key is invalid"},
        {"a b", kSampleKey, "", "", XERR_ARGUMENT, 1, nullptr},
        {"h", "dGhlIHNhbXBsZSBub25jZB==", "", "", XERR_ARGUMENT, 1, nullptr},
        {"h", kSampleKey, "a,", "", XERR_ARGUMENT, 1, "WebSocket Upgrade field input is invalid"},
        {"h", kSampleKey, "a, a", "", XERR_ARGUMENT, 1, nullptr},
        {"h", kSampleKey, "", ",", XERR_VALUE, 5, "WebSocket extension field is invalid"},
        {"h", kSampleKey, "", "a;", XERR_VALUE, 5, nullptr},
        {"h", kSampleKey, "", "x\r\n", XERR_VALUE, 5, nullptr},
    };
    for (const Bad &k : bad) {
        EXPECT_FALSE(tuzWsUpgradeRequestFields(sv(k.host), sv(k.key), sv(k.protocols), sv(k.extensions), fields, 8,
                                               &count));
        expectError({k.kind, kDomain, k.code, "write-websocket-upgrade-request-fields", k.message});
    }
    EXPECT_FALSE(tuzWsUpgradeResponseFields(sv("short"), sv(""), sv(""), fields, 8, &count));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Accept or selected protocol is invalid"});
    EXPECT_FALSE(tuzWsUpgradeResponseFields(sv(kSampleAccept), sv("a b"), sv(""), fields, 8, &count));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Accept or selected protocol is invalid"});
    EXPECT_FALSE(tuzWsUpgradeResponseFields(sv(kSampleAccept), sv(""), sv(""), fields, 8, nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade field output is invalid"});
    EXPECT_FALSE(tuzWsUpgradeResponseFields(sv(kSampleAccept), sv(""), sv(""), nullptr, 3, &count));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade field output is invalid"});
    std::string accept = kSampleAccept;
    // The array would cover the accept text. Its capacity of 1 is also too small for three fields,
    // so getting the overlap error shows that overlap is checked before capacity.
    EXPECT_FALSE(tuzWsUpgradeResponseFields(sv(accept), sv(""), sv(""), reinterpret_cast<rimofield *>(accept.data()), 1,
                                            &count));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade field output overlaps input text"});
}

TEST(WebSocketHandshake, ConfigurationsAndStreamSettings)
{
    xwsupgradeserverconfig server = serverConfig();
    EXPECT_TRUE(tuzWsUpgradeServerConfigValid(&server));
    server.Protocols = sv("a, a");
    EXPECT_FALSE(tuzWsUpgradeServerConfigValid(&server));
    server = serverConfig("", false, true);
    EXPECT_FALSE(tuzWsUpgradeServerConfigValid(&server));
    xwsupgradeclientconfig client = clientConfig("chat", true);
    EXPECT_TRUE(tuzWsUpgradeClientConfigValid(&client));
    client.Deflate.Flags = XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY; // without CLIENT_MAX_WINDOW
    EXPECT_FALSE(tuzWsUpgradeClientConfigValid(&client));
    client.EnableDeflate = false; // not looked at
    EXPECT_TRUE(tuzWsUpgradeClientConfigValid(&client));
    EXPECT_FALSE(tuzWsUpgradeClientConfigValid(nullptr));
    // The Valid functions only answer; even null gives false without an error, while the Init
    // calls below do raise one.
    expectNoError();
    tuzWsUpgradeServerConfigInit(nullptr);
    expectError({XERR_ARGUMENT, kDomain, 1, "config-init-websocket-upgrade-server",
                 "WebSocket Upgrade server configuration range is invalid"});
    tuzWsUpgradeClientConfigInit(nullptr);
    expectError({XERR_ARGUMENT, kDomain, 1, "config-init-websocket-upgrade-client",
                 "WebSocket Upgrade client configuration range is invalid"});

    xwsupgrade up{};
    up.Protocol = sv("chat");
    xwsstreamconfig stream;
    // Filled once and compared after the last refusal, so a store by one of the failing calls
    // would show.
    std::memset(&stream, 0x77, sizeof stream);
    xwsstreamconfig before = stream;
    EXPECT_FALSE(tuzWsUpgradeStreamConfig(&stream, xwsrole(2), &up));
    expectError({XERR_ARGUMENT, kDomain, 1, "config-websocket-upgrade-stream",
                 "WebSocket Upgrade Stream configuration input is invalid"});
    up.Protocol = sv("a b");
    EXPECT_FALSE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_CLIENT, &up));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade result is invalid"});
    up.Protocol = sv("");
    // No terminator is left anywhere in the array, so reading it as a C string would run past its
    // end; the check must stop at the array's bound.
    std::memset(up.Extensions, 'x', sizeof up.Extensions);
    EXPECT_FALSE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_CLIENT, &up));
    expectError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade result is invalid"});
    // Makes the text empty and valid again, so that the next refusal can only come from the
    // deflate settings.
    up.Extensions[0] = 0;
    up.DeflateEnabled = true;
    up.Deflate.Flags = XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY; // not a response
    EXPECT_FALSE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_CLIENT, &up));
    checkError({XERR_ARGUMENT, kDomain, 1, nullptr, "WebSocket Upgrade result cannot configure the Stream"});
    tuzClearError();
    EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0);
    // The values are flags, server window and client window. As client, the stream compresses with
    // the client's 9 bits and without context takeover, and expands with the server's 15.
    up.Deflate = xwsdeflate{XWS_DEFLATE_CLIENT_NO_CONTEXT | XWS_DEFLATE_CLIENT_MAX_WINDOW, 15, 9};
    ASSERT_TRUE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_CLIENT, &up));
    EXPECT_EQ(stream.Role, XWS_ROLE_CLIENT);
    EXPECT_TRUE(stream.DeflateEnabled);
    EXPECT_EQ(stream.Deflater.WindowBits, 9);
    EXPECT_TRUE(stream.Deflater.NoContextTakeover);
    EXPECT_EQ(stream.Inflater.WindowBits, 15);
    // The deflate settings stay filled in but are ignored once DeflateEnabled is false.
    up.DeflateEnabled = false;
    ASSERT_TRUE(tuzWsUpgradeStreamConfig(&stream, XWS_ROLE_SERVER, &up));
    EXPECT_FALSE(stream.DeflateEnabled);
    EXPECT_EQ(stream.Protocol.Size, 0u);
}

} // namespace
