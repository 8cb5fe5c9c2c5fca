// One fuzz input through the frame parser, the message reader or one of the
// two handshake checks: the first byte picks the target, the rest is its
// input. Each target checks the promises its callers rely on (canonical
// heads round-trip, a refused call changes nothing, a text message the
// reader accepts is valid UTF-8 as a whole, a checked handshake's accept
// value is the key's). Shared by the libFuzzer target (websocket_fuzz.cpp)
// and the corpus test, which defines WS_FUZZ_FAIL.
#ifndef TUZ_TESTS_WEBSOCKET_FUZZ_DRIVER_H
#define TUZ_TESTS_WEBSOCKET_FUZZ_DRIVER_H

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/http1.h>
#include <tuz/websocket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef WS_FUZZ_FAIL
#define WS_FUZZ_FAIL(what) abort()
#endif
/* Reports and leaves the current step, which cannot go on sensibly. */
#define WS_FUZZ_CHECK(cond)       \
    do {                          \
        if (!(cond)) {            \
            WS_FUZZ_FAIL(#cond);  \
            return;               \
        }                         \
    } while (0)

namespace wsfuzz {

struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() { return size ? (size--, *data++) : 0; }
};

inline xwsframeconfig frameConfig(uint8_t a, uint8_t b)
{
    xwsframeconfig c;
    tuzWsFrameConfigInit(&c);
    c.AllowedRsv = uint16_t(a & 0x1C);
    c.Mask = xwsmaskpolicy(a & 3 ? (a & 3) - 1 : 0);
    if (b & 0x80)
        c.MaxPayload = b & 0x7F;
    if (b & 0x40)
        c.AllowedOpcodes |= uint16_t(1u << (b & 15));
    return c;
}

inline void fuzzFrame(Reader r)
{
    xwsframeconfig c = frameConfig(r.byte(), r.byte());
    xbytesview in{r.data, r.size};
    xwsframe f;
    xwsframeerrorinfo info;
    tuzClearError();
    xwsframestatus st = tuzWsFrameParse(in, &f, &c, &info);
    if (st == XWS_FRAME_MORE) {
        WS_FUZZ_CHECK(!tuzGetError() && info.Code == 0);
        return;
    }
    if (st == XWS_FRAME_ERROR) {
        xwsframe zero{};
        WS_FUZZ_CHECK(tuzGetError() && info.Code != 0 && info.Offset <= 2 && !memcmp(&f, &zero, sizeof f));
        return;
    }
    WS_FUZZ_CHECK(st == XWS_FRAME_READY && f.HeadSize <= in.Size && f.HeadSize <= XWS_FRAME_HEAD_MAX);
    // Accepted heads are canonical: written back they are the same bytes.
    uint8_t out[XWS_FRAME_HEAD_MAX];
    size_t n = 0;
    WS_FUZZ_CHECK(tuzWsFrameWrite(&f, &c, out, sizeof out, &n));
    WS_FUZZ_CHECK(n == f.HeadSize && !memcmp(out, in.Data, n));
    // Every shorter prefix waits for more.
    xwsframe g;
    WS_FUZZ_CHECK(tuzWsFrameParse(xbytesview{in.Data, n - 1}, &g, &c, nullptr) == XWS_FRAME_MORE);
}

/* Frames parsed from the input, unmasked and fed to the reader in pieces
 * whose sizes come from the input too. */
inline void fuzzMessages(Reader r)
{
    uint8_t setup = r.byte();
    xwsmessageconfig mc;
    tuzWsMessageConfigInit(&mc);
    mc.FirstRsv = uint16_t(setup & 0x04);
    mc.ContinuationRsv = uint16_t(setup & 0x08 ? 0x04 : 0);
    if (setup & 0x80)
        mc.MaxSize = setup & 0x3F;
    xwsmessagestate s;
    WS_FUZZ_CHECK(tuzWsMessageInit(&s, &mc));
    xwsframeconfig fc;
    tuzWsFrameConfigInit(&fc);
    fc.AllowedRsv = 0x1C;
    fc.AllowedOpcodes = 0xFFFF;
    std::string text; // the open text message, for the whole-message model
    bool textOpen = false;
    while (r.size) {
        uint8_t piece = r.byte();
        xwsframe f;
        if (tuzWsFrameParse(xbytesview{r.data, r.size}, &f, &fc, nullptr) != XWS_FRAME_READY)
            return;
        size_t payload = size_t(std::min<uint64_t>(f.PayloadSize, r.size - f.HeadSize));
        std::vector<uint8_t> data(r.data + f.HeadSize, r.data + f.HeadSize + payload);
        if (f.Flags & XWS_FRAME_MASKED)
            tuzWsMask(data.data(), data.size(), f.Mask, 0);
        r.data += f.HeadSize + payload;
        r.size -= f.HeadSize + payload;
        xwsmessageinfo info;
        xwsmessageerrorinfo err;
        xwsmessagestate before = s;
        bool ok = tuzWsMessageFrameBegin(&s, &f, &info, &err);
        for (size_t at = 0; ok && at < data.size();) {
            size_t n = std::min<size_t>(data.size() - at, piece % 16 + 1);
            before = s;
            ok = tuzWsMessagePayload(&s, xbytesview{data.data() + at, n}, &err);
            at += n;
        }
        if (ok) {
            before = s;
            ok = tuzWsMessageFrameEnd(&s, &err);
        }
        if (!ok) {
            // A refused call stores nothing but the failed mark.
            before.Failed = s.Failed;
            WS_FUZZ_CHECK(!memcmp(&before, &s, sizeof s) && tuzGetError());
            WS_FUZZ_CHECK(err.Code == 3 || s.Failed);
            tuzClearError();
            return;
        }
        if (info.Flags & XWS_MESSAGE_CONTROL)
            continue;
        if (info.Flags & XWS_MESSAGE_BEGIN) {
            textOpen = info.Opcode == XWS_OPCODE_TEXT && !info.Rsv;
            text.clear();
        }
        if (textOpen)
            text.append(data.begin(), data.end());
        if (textOpen && (info.Flags & XWS_MESSAGE_END))
            WS_FUZZ_CHECK(tuzUtf8Valid(xstrview{text.data(), text.size()}, nullptr));
    }
}

inline bool headOf(const std::string &text, rimo1head &head, std::vector<rimofield> &fields, bool response)
{
    tuzHttp1HeadInit(&head, fields.data(), fields.size());
    xbytesview in{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
    rimo1status st = response ? tuzHttp1ResponseParse(in, &head, nullptr, nullptr)
                              : tuzHttp1RequestParse(in, &head, nullptr, nullptr);
    tuzClearError();
    return st == RIMO1_READY;
}

inline bool policy(const xwsdeflate *, xwsdeflate *response, ptr data)
{
    uint8_t how = *static_cast<const uint8_t *>(data);
    if (how & 1)
        response->Flags |= XWS_DEFLATE_CLIENT_NO_CONTEXT;
    return !(how & 2);
}

inline void fuzzHandshake(Reader r, bool response)
{
    uint8_t how = r.byte();
    std::string text(reinterpret_cast<const char *>(r.data), r.size);
    std::vector<rimofield> fields(32);
    rimo1head head;
    if (!headOf(text, head, fields, response))
        return;
    xwsupgrade up;
    memset(&up, 0x5A, sizeof up);
    const xwsupgrade untouched = up;
    bool ok;
    xstrview key = TUZ_STR_LITERAL("dGhlIHNhbXBsZSBub25jZQ==");
    if (response) {
        xwsupgradeclientconfig c;
        tuzWsUpgradeClientConfigInit(&c);
        c.Protocols = TUZ_STR_LITERAL("chat, superchat");
        c.EnableDeflate = how & 4;
        c.RequireDeflate = c.EnableDeflate && (how & 8);
        c.Deflate.Flags = XWS_DEFLATE_CLIENT_MAX_WINDOW | XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY;
        ok = tuzWsUpgradeResponseCheck(&head, key, &c, &up);
    } else {
        xwsupgradeserverconfig c;
        tuzWsUpgradeServerConfigInit(&c);
        c.Protocols = TUZ_STR_LITERAL("superchat, chat");
        c.EnableDeflate = how & 4;
        c.RequireDeflate = c.EnableDeflate && (how & 8);
        if (how & 16) {
            c.AcceptDeflate = policy;
            c.DeflateData = &how;
        }
        ok = tuzWsUpgradeRequestCheck(&head, &c, &up);
        if (ok) {
            const rimofield *k = nullptr;
            WS_FUZZ_CHECK(tuzHttpFieldGetUnique(head.Fields, head.FieldCount, TUZ_STR_LITERAL("Sec-WebSocket-Key"), &k) ==
                          RIMO_NEXT_ITEM);
            key = k->Value;
        }
    }
    if (!ok) {
        WS_FUZZ_CHECK(tuzGetError() && !memcmp(&up, &untouched, sizeof up));
        tuzClearError();
        return;
    }
    char accept[XWS_ACCEPT_CAPACITY];
    WS_FUZZ_CHECK(tuzWsAccept(key, accept, sizeof accept) && !strcmp(accept, up.Accept));
    WS_FUZZ_CHECK(up.ExtensionSize == strlen(up.Extensions) && (up.ExtensionSize != 0) == up.DeflateEnabled);
    // What a check accepted configures a stream and can be answered.
    xwsstreamconfig stream;
    WS_FUZZ_CHECK(tuzWsUpgradeStreamConfig(&stream, response ? XWS_ROLE_CLIENT : XWS_ROLE_SERVER, &up));
    rimofield out[XWS_UPGRADE_RESPONSE_FIELDS_MAX];
    size_t count = 0;
    WS_FUZZ_CHECK(tuzWsUpgradeResponseFields(xstrview{up.Accept, XWS_ACCEPT_SIZE}, up.Protocol,
                                             xstrview{up.Extensions, up.ExtensionSize}, out,
                                             XWS_UPGRADE_RESPONSE_FIELDS_MAX, &count));
}

inline void run(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    switch (r.byte() % 4) {
    case 0:
        fuzzFrame(r);
        break;
    case 1:
        fuzzMessages(r);
        break;
    case 2:
        fuzzHandshake(r, false);
        break;
    default:
        fuzzHandshake(r, true);
        break;
    }
    tuzClearError();
}

}  // namespace wsfuzz

#endif
