/* The journal's record text: the value escapes, the entry object that
 * snapshots share, and the record frame with its CRC-32 over every byte
 * before the checksum field. Readers verify lines byte for byte, so the
 * escapes here are fixed: lower-case \u%04x, '/' and 0x7F raw. */
#include "journal_internal.h"
#include "session_internal.h"

#include <tuz/codec.h>
#include <tuz/crc32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

// Bytes in one whole record, counting the checksum field and the newline.
constexpr size_t kRecordLimit = 0x7FFFFFFF;
constexpr const char kHex[] = "0123456789abcdef";

/* The escape of one byte, or NULL when it is copied as it is. */
const char *shortEscape(unsigned char c)
{
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case 0x08:
        return "\\b";
    case 0x09:
        return "\\t";
    case 0x0A:
        return "\\n";
    case 0x0C:
        return "\\f";
    case 0x0D:
        return "\\r";
    default:
        return nullptr;
    }
}

}  // namespace

JournalText::~JournalText() { free(Data); }

// Makes room for n bytes and a terminating NUL. The first failure sticks: later calls return at
// once, so a builder can write a whole record and check once at the end.
bool JournalText::reserve(size_t n)
{
    if (Failed)
        return false;
    // The strict comparison keeps one byte for the NUL. With Cap 256 and Size 250, 5 more bytes
    // fit; 6 would need 257 bytes and grow the block to 512.
    if (n < Cap - Size)
        return true;
    size_t need = Size + n + 1;
    // The sum wrapped around. Wanted is set to the maximum so that recordFinish calls the record
    // too long rather than blaming memory.
    if (need <= Size) {
        Failed = true;
        Wanted = SIZE_MAX;
        return false;
    }
    size_t cap = Cap ? Cap : 256;
    // Doubling keeps many small appends cheap; where doubling would overflow, the exact need is
    // taken.
    while (cap < need)
        cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    char *p = static_cast<char *>(resize(Data, cap, 1));
    if (!p) {
        Failed = true;
        // The size that could not be had lets recordFinish tell an oversized record from a plain
        // shortage of memory.
        Wanted = need;
        return false;
    }
    Data = p;
    Cap = cap;
    return true;
}

void JournalText::raw(const char *text, size_t n)
{
    if (!reserve(n))
        return;
    memcpy(Data + Size, text, n);
    Size += n;
    Data[Size] = '\0';
}

void JournalText::raw(const char *text) { raw(text, strlen(text)); }

void JournalText::number(uint64_t value)
{
    // The largest 64-bit value has 20 digits, so digits and NUL fit.
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    raw(digits, static_cast<size_t>(n));
}

void JournalText::string(const char *text)
{
    // An absent text becomes the bare word null and stays distinct from an empty one, which
    // becomes a pair of quotes.
    if (!text)
        raw("null", 4);
    else
        string(text, strlen(text));
}

void JournalText::string(const char *text, size_t n)
{
    raw("\"", 1);
    // run marks the first byte not yet copied. Plain bytes are copied in stretches: for a,
    // newline, b the a goes out at the newline, then the escape, then b after the loop. Bytes from
    // 0x80 up pass unchanged, so UTF-8 text stays as it is.
    const char *run = text;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        raw(run, static_cast<size_t>(text + i - run));
        run = text + i + 1;
        if (const char *e = shortEscape(c)) {
            raw(e, 2);
        } else {
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            raw(u, sizeof u);
        }
    }
    raw(run, static_cast<size_t>(text + n - run));
    raw("\"", 1);
}

void JournalText::key(const char *name)
{
    raw(",\"", 2);
    raw(name);
    raw("\":", 2);
}

void JournalText::base64(const void *data, size_t size)
{
    if (!data || !size) {
        raw("null", 4);
        return;
    }
    size_t n = 0;
    // The first call, without a buffer, asks for the encoded length. Room for both quotes is
    // reserved with it, so the block need not grow between the quotes.
    if (!tuzBase64Encode(data, size, nullptr, 0, &n, nullptr) || n > SIZE_MAX - 3 || !reserve(n + 2)) {
        Failed = true;
        return;
    }
    raw("\"", 1);
    size_t written = 0;
    if (!tuzBase64Encode(data, size, Data + Size, Cap - Size, &written, nullptr)) {
        Failed = true;
        return;
    }
    // The encoder wrote straight into the block, so Size is moved by hand; the closing quote then
    // puts the NUL back behind the text.
    Size += written;
    raw("\"", 1);
}

// The message must not be NULL. The order and form of the fields is part of the format, as
// snapshots share this object.
void entryObject(JournalText &out, uint64_t sequence, uint64_t turn, uint32_t flags, const pova_message *message)
{
    out.raw("{\"sequence\":");
    out.number(sequence);
    out.field("turn", turn);
    out.field("flags", flags);
    out.field("role", static_cast<uint64_t>(message->eRole));
    out.field("content", message->sContent);
    out.field("reasoning", message->sReasoningContent);
    out.field("tool_call_id", message->sToolCallId);
    out.raw(",\"tool_calls\":[");
    for (size_t i = 0; i < message->iToolCallCount; i++) {
        const pova_tool_call &call = message->pToolCalls[i];
        out.raw(i ? ",{\"id\":" : "{\"id\":");
        out.string(call.sId);
        out.field("name", call.sName);
        // Absent arguments are written as an empty string, while the other absent texts here
        // become null.
        out.field("arguments", call.sArgumentsJson ? call.sArgumentsJson : "");
        out.raw("}");
    }
    out.raw("]");
    out.field("native", message->sNative);
    out.raw(",\"parts\":[");
    for (size_t i = 0; i < message->iPartCount; i++) {
        const pova_part &part = message->pParts[i];
        out.raw(i ? ",{\"kind\":" : "{\"kind\":");
        out.number(static_cast<uint64_t>(part.eKind));
        out.field("text", part.sText);
        out.field("native_type", part.sNativeType);
        out.field("media_type", part.sMediaType);
        out.field("source_url", part.sSourceUrl);
        out.field("detail", part.sDetail);
        // Without a data pointer the count is 0, which agrees with the null that base64 writes for
        // it.
        out.field("data_bytes", static_cast<uint64_t>(part.pData ? part.iDataSize : 0));
        out.key("data");
        out.base64(part.pData, part.iDataSize);
        out.raw("}");
    }
    out.raw("]}");
}

void recordBegin(JournalText &out, uint64_t sequence, const char *type)
{
    // The object is left open; recordFinish adds the checksum and the closing brace.
    out.raw("{\"format\":\"pova-session-journal\",\"version\":4,\"sequence\":");
    out.number(sequence);
    out.field("type", type);
}

bool recordFinish(JournalText &out, bool *tooLong)
{
    char tail[32];
    // Taken before the tail is added, so the checksum does not cover itself. After a failure the
    // text is incomplete or absent, so it is not read and the 0 is never used in a finished
    // record.
    uint32_t crc = out.Failed ? 0 : tuzCrc32(out.Data, out.Size);
    // Eight padded digits make the tail 24 bytes long. Its newline ends the record; string escapes
    // newlines within values, so each record stays on one line.
    int n = snprintf(tail, sizeof tail, ",\"checksum\":\"%08x\"}\n", static_cast<unsigned>(crc));
    out.raw(tail, static_cast<size_t>(n));
    *tooLong = out.Size > kRecordLimit || out.Wanted > kRecordLimit;
    return !out.Failed && !*tooLong;
}

}  // namespace pova::session
