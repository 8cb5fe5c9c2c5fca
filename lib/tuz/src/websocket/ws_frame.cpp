/* Frame heads (RFC 6455 section 5.2) and the masking transform. Parsing and
 * writing share one list of frame rules, checked in a fixed order, so a head
 * the writer refuses is exactly one the parser refuses; only the error kind
 * differs (the peer's fault when parsing, the caller's when writing). */
#include <tuz/websocket.h>

#include "websocket/websocket_internal.h"

namespace tuz::ws {
namespace {

// Reads and writes the bytes in front of a frame's payload, and XORs payload bytes with the mask
// key. Both head functions check the caller's ranges first, then the config (defaults when null),
// then pass flags, opcode and length to checkRules. The parser keeps no state between calls: after
// XWS_FRAME_MORE the caller passes the same bytes again with more behind them. Neither head
// function touches the payload, so applying the key is a separate call to tuzWsMask.
constexpr uint16_t kRsvBits = XWS_FRAME_RSV1 | XWS_FRAME_RSV2 | XWS_FRAME_RSV3;
constexpr uint32_t kKnownFlags = 0x1F;
constexpr cstr kParseTag = "parse-websocket-frame";
constexpr cstr kWriteTag = "write-websocket-frame";

xwsframeconfig defaultConfig()
{
    return xwsframeconfig{XWS_FRAME_PAYLOAD_MAX, XWS_OPCODES_STANDARD, 0, XWS_MASK_ANY};
}

// An empty opcode set is refused because it could match no frame. The cast turns a negative Mask
// into a large number, so one comparison bounds both ends.
bool configValid(const xwsframeconfig &c)
{
    return c.MaxPayload <= XWS_FRAME_PAYLOAD_MAX && c.AllowedOpcodes != 0 && !(c.AllowedRsv & ~kRsvBits) &&
           uint32_t(c.Mask) <= XWS_MASK_FORBIDDEN;
}

struct RuleFailure {
    int32_t code; /* 0: the head keeps every rule */
    cstr message;
    size_t offset; /* where the parser reports it */
};

/* The frame rules, first failure wins. */
RuleFailure checkRules(uint32_t flags, uint32_t opcode, uint64_t payload, const xwsframeconfig &c)
{
    if (flags & ~kKnownFlags)
        return {XWS_FRAME_ERROR_ARGUMENT, "WebSocket frame contains unknown flags", 0};
    // Bit n of AllowedOpcodes stands for opcode n, so opcode 8 tests 0x100. The test against 15
    // must come first: a writer's record can hold a larger opcode, and shifting a 32-bit value by
    // 32 or more is undefined.
    if (opcode > 15 || !(c.AllowedOpcodes & (1u << opcode)))
        return {XWS_FRAME_ERROR_OPCODE, "WebSocket frame uses a disabled opcode", 0};
    if (flags & kRsvBits & ~uint32_t(c.AllowedRsv))
        return {XWS_FRAME_ERROR_RSV, "WebSocket frame uses an unnegotiated RSV bit", 0};
    bool masked = flags & XWS_FRAME_MASKED;
    // XWS_MASK_ANY matches neither half and lets both forms pass. Offset 1 is the byte that holds
    // the mask bit and the 7-bit length.
    if ((c.Mask == XWS_MASK_REQUIRED && !masked) || (c.Mask == XWS_MASK_FORBIDDEN && masked))
        return {XWS_FRAME_ERROR_MASK, "WebSocket frame violates the masking policy", 1};
    if (payload > c.MaxPayload)
        return {XWS_FRAME_ERROR_LENGTH, "WebSocket frame payload length is invalid", 1};
    // Opcodes 8 to 15 have this bit set and are control frames. 125 is the largest length that
    // needs no extended length field. A missing FIN is reported at byte 0, where the bit sits, and
    // an oversized payload at byte 1; when both are wrong, byte 0 wins.
    if (opcode & 8) {
        bool fin = flags & XWS_FRAME_FIN;
        if (!fin || payload > 125)
            return {XWS_FRAME_ERROR_CONTROL, "WebSocket control frame is fragmented or too large", fin ? 1u : 0u};
        // A close payload is either empty or starts with a two-byte status code, so a single byte
        // cannot be valid.
        if (opcode == XWS_OPCODE_CLOSE && payload == 1)
            return {XWS_FRAME_ERROR_CLOSE, "WebSocket close frame has a one-byte payload", 1};
    }
    return {0, nullptr, 0};
}

xerrkind ruleKind(int32_t code, bool parsing)
{
    if (code == XWS_FRAME_ERROR_ARGUMENT)
        return XERR_ARGUMENT;
    if (code == XWS_FRAME_ERROR_LENGTH)
        return XERR_RANGE;
    return parsing ? XERR_PROTOCOL : XERR_VALUE;
}

/* Reports a parse failure in the error record (when given) and the current
 * error. */
xwsframestatus parseFailure(xwsframeerrorinfo *info, xerrkind kind, int32_t code, cstr message, size_t offset)
{
    if (info)
        store(info, xwsframeerrorinfo{xwsframeerror(code), offset});
    raise(kind, kFrameDomain, code, kParseTag, message, offset);
    return XWS_FRAME_ERROR;
}

// Each step moves the earlier bytes up by one place: 01 2C gives 1, then 1 * 256 + 44 = 300. With
// n up to 8 no bit is lost.
uint64_t loadBigEndian(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace
}  // namespace tuz::ws

using namespace tuz::ws;

void tuzWsFrameConfigInit(xwsframeconfig *config)
{
    initRecord(config, defaultConfig(), kFrameDomain, "init-websocket-frame-config",
               "WebSocket frame config range is invalid");
}

void tuzWsFrameInit(xwsframe *frame)
{
    initRecord(frame, xwsframe{}, kFrameDomain, "init-websocket-frame", "WebSocket frame range is invalid");
}

xwsframestatus tuzWsFrameParse(xbytesview input, xwsframe *frame, const xwsframeconfig *config,
                               xwsframeerrorinfo *error)
{
    Span in = span(input), fr = span(frame);
    Span cf = config ? span(config) : Span{nullptr, 0};
    Span er = error ? span(error) : Span{nullptr, 0};
    // Judged before everything else, because a failure below may be written to the error record
    // only if that record is valid and overlaps nothing. Otherwise the failure goes to the current
    // error alone.
    bool errorUsable = !error || (recordOk(er) && apart(er, in) && apart(er, fr) && apart(er, cf));
    if (!recordOk(fr) || !viewOk(in) || (config && !recordOk(cf)) || !errorUsable || !apart(fr, in) ||
        !apart(fr, cf))
        return parseFailure(errorUsable ? error : nullptr, XERR_ARGUMENT, XWS_FRAME_ERROR_ARGUMENT,
                            "WebSocket frame ranges are invalid or overlap", 0);
    // From here on, XWS_FRAME_MORE and every failure leave a zeroed frame. Clearing before the
    // config is loaded is possible only because both outputs were found apart from it.
    store(frame, xwsframe{});
    if (error)
        store(error, xwsframeerrorinfo{});
    xwsframeconfig c = config ? load<xwsframeconfig>(config) : defaultConfig();
    if (!configValid(c))
        return parseFailure(error, XERR_ARGUMENT, XWS_FRAME_ERROR_CONFIG, "WebSocket frame configuration is invalid", 0);

    const uint8_t *p = input.Data;
    size_t n = input.Size;
    // Running short is not an error: nothing is raised and the error record stays cleared.
    if (n < 2)
        return XWS_FRAME_MORE;
    uint32_t flags = (p[0] & 0x80 ? XWS_FRAME_FIN : 0) | (p[0] & 0x40 ? XWS_FRAME_RSV1 : 0) |
                     (p[0] & 0x20 ? XWS_FRAME_RSV2 : 0) | (p[0] & 0x10 ? XWS_FRAME_RSV3 : 0) |
                     (p[1] & 0x80 ? XWS_FRAME_MASKED : 0);
    uint32_t opcode = p[0] & 0x0F;
    // Values up to 125 are the length itself; 126 announces a two-byte length and 127 an
    // eight-byte one.
    uint64_t payload = p[1] & 0x7F;
    size_t head = 2;
    if (payload == 126) {
        if (n < 4)
            return XWS_FRAME_MORE;
        payload = loadBigEndian(p + 2, 2);
        head = 4;
        // A length must use its shortest form. 126 followed by 00 7D means 125, which fits the
        // 7-bit field, so it is refused.
        if (payload <= 125)
            return parseFailure(error, XERR_PROTOCOL, XWS_FRAME_ERROR_LENGTH,
                                "WebSocket frame uses a noncanonical 16-bit length", 2);
    } else if (payload == 127) {
        if (n < 10)
            return XWS_FRAME_MORE;
        payload = loadBigEndian(p + 2, 8);
        head = 10;
        if (payload >> 63)
            return parseFailure(error, XERR_PROTOCOL, XWS_FRAME_ERROR_LENGTH,
                                "WebSocket frame payload length exceeds 63 bits", 2);
        // 65535 still fits the 16-bit form, so the eight-byte form starts at 65536.
        if (payload <= 0xFFFF)
            return parseFailure(error, XERR_PROTOCOL, XWS_FRAME_ERROR_LENGTH,
                                "WebSocket frame uses a noncanonical 64-bit length", 2);
    }
    // The rules run before the mask key is required, so a bad head fails at once instead of asking
    // for more input first.
    RuleFailure rule = checkRules(flags, opcode, payload, c);
    if (rule.code)
        return parseFailure(error, ruleKind(rule.code, true), rule.code, rule.message, rule.offset);
    xwsframe out{};
    out.Flags = flags;
    out.Opcode = uint8_t(opcode);
    out.PayloadSize = payload;
    if (flags & XWS_FRAME_MASKED) {
        if (n < head + XWS_MASK_SIZE)
            return XWS_FRAME_MORE;
        std::memcpy(out.Mask, p + head, XWS_MASK_SIZE);
        head += XWS_MASK_SIZE;
    }
    // HeadSize is where the payload starts. READY says only that the head is complete; the payload
    // may still be on its way.
    out.HeadSize = head;
    store(frame, out);
    return XWS_FRAME_READY;
}

bool tuzWsFrameWrite(const xwsframe *frame, const xwsframeconfig *config, void *output, size_t capacity,
                     size_t *size)
{
    Span fr = span(frame), sz = span(size);
    Span cf = config ? span(config) : Span{nullptr, 0};
    Span out{output, capacity};
    // A null output is accepted only with zero capacity, which makes the call a size query.
    if (!recordOk(fr) || (config && !recordOk(cf)) || !recordOk(sz) || (!output && capacity) || !viewOk(out) ||
        !allApart({sz, fr, cf, out}) || !apart(out, fr) || !apart(out, cf))
        return raise(XERR_ARGUMENT, kFrameDomain, XWS_FRAME_ERROR_ARGUMENT, kWriteTag,
                     "WebSocket frame ranges are invalid or overlap");
    xwsframeconfig c = config ? load<xwsframeconfig>(config) : defaultConfig();
    if (!configValid(c))
        return raise(XERR_ARGUMENT, kFrameDomain, XWS_FRAME_ERROR_CONFIG, kWriteTag,
                     "WebSocket frame configuration is invalid");
    xwsframe f = load<xwsframe>(frame);
    RuleFailure rule = checkRules(f.Flags, f.Opcode, f.PayloadSize, c);
    if (rule.code)
        return raise(ruleKind(rule.code, false), kFrameDomain, rule.code, kWriteTag, rule.message);

    // The head is built locally, so the output stays untouched when its capacity turns out too
    // small.
    uint8_t head[XWS_FRAME_HEAD_MAX];
    head[0] = uint8_t((f.Flags & XWS_FRAME_FIN ? 0x80 : 0) | (f.Flags & XWS_FRAME_RSV1 ? 0x40 : 0) |
                      (f.Flags & XWS_FRAME_RSV2 ? 0x20 : 0) | (f.Flags & XWS_FRAME_RSV3 ? 0x10 : 0) | f.Opcode);
    uint8_t maskBit = f.Flags & XWS_FRAME_MASKED ? 0x80 : 0;
    size_t n = 2;
    if (f.PayloadSize <= 125) {
        head[1] = uint8_t(maskBit | f.PayloadSize);
    } else {
        // The high byte goes first: 300 is 0x012C, so 126 is followed by 01 (shift 8) and 2C
        // (shift 0).
        size_t bytes = f.PayloadSize <= 0xFFFF ? 2 : 8;
        head[1] = uint8_t(maskBit | (bytes == 2 ? 126 : 127));
        for (size_t i = 0; i < bytes; ++i)
            head[n++] = uint8_t(f.PayloadSize >> (8 * (bytes - 1 - i)));
    }
    if (maskBit) {
        std::memcpy(head + n, f.Mask, XWS_MASK_SIZE);
        n += XWS_MASK_SIZE;
    }
    // Stored before the output is looked at, so a size query and a failed capacity check both tell
    // the caller how many bytes are needed.
    store(size, n);
    if (!output)
        return true;
    if (capacity < n)
        return raise(XERR_RANGE, kFrameDomain, XWS_FRAME_ERROR_OUTPUT, kWriteTag,
                     "WebSocket frame output capacity is insufficient");
    std::memcpy(output, head, n);
    return true;
}

// XOR undoes itself, so the same call masks and unmasks. The offset is the position of this piece
// within the whole payload, which lets a payload be handled in pieces of any size.
bool tuzWsMask(void *data, size_t size, const uint8 *mask, uint64 offset)
{
    if (!mask || !viewOk(Span{data, size}))
        return raise(XERR_ARGUMENT, kFrameDomain, XWS_FRAME_ERROR_ARGUMENT, "mask-websocket-payload",
                     "WebSocket payload or mask pointer is invalid");
    /* The key may lie inside the data: copy it before the first write. The
     * pattern is the key rotated to this piece's position, twice, so each
     * 8-byte word is one XOR; words go through memcpy, so any address and
     * alignment is fine. */
    uint8_t key[XWS_MASK_SIZE];
    std::memcpy(key, mask, sizeof key);
    uint8_t pattern[8];
    // With offset 5 the pattern starts at key[1] and runs 1, 2, 3, 0, 1, 2, 3, 0. A wrapping sum
    // does no harm, since 2^64 is a multiple of 4.
    for (size_t i = 0; i < sizeof pattern; ++i)
        pattern[i] = key[(offset + i) & 3];
    uint64_t word;
    std::memcpy(&word, pattern, sizeof word);
    uint8_t *p = static_cast<uint8_t *>(data);
    size_t i = 0;
    // Both block sizes are multiples of 8, so each block and the tail start at the first byte of
    // the pattern.
    for (; i + 32 <= size; i += 32) {
        uint64_t v[4];
        std::memcpy(v, p + i, sizeof v);
        v[0] ^= word;
        v[1] ^= word;
        v[2] ^= word;
        v[3] ^= word;
        std::memcpy(p + i, v, sizeof v);
    }
    for (; i + 8 <= size; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        v ^= word;
        std::memcpy(p + i, &v, sizeof v);
    }
    // At most 7 bytes are left here, so k stays inside the 8-byte pattern.
    for (size_t k = 0; i < size; ++i, ++k)
        p[i] ^= pattern[k];
    return true;
}
