/* The HTTP/1 head parser: one pass over the lines that checks their structure
 * and limits and, until the first fault, the start line and the fields (a
 * fault is reported only once the whole head has passed the line rules, which
 * take precedence), then a pass that stores the fields. Also the resumable
 * end-of-head finder over the same line scan, the error raising of the
 * module, lookups, the request-target check and the Transfer-Encoding reader. */
#include "http/http1_internal.h"

#include <bit>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuz::http1 {

using namespace tuz::http;


// Reports one fault twice: as the current error, with the position as text, and in the caller's
// record when there is one. The 64-byte buffer cannot truncate: two 20-digit numbers, the 13
// characters of "offset=" and ";line=" and the terminator need 54 bytes.
void raise(const Fault &f, cstr operation, rimo1errorinfo *pError)
{
    char data[64];
    snprintf(data, sizeof data, "offset=%llu;line=%llu", (unsigned long long)f.offset, (unsigned long long)f.line);
    tuzRaiseErrorData(f.kind, TUZ_HTTP1_DOMAIN, f.code, 0, operation, f.message, data);
    if (pError)
        store(pError, rimo1errorinfo{f.code, f.offset, f.line});
}

// Returns n when no line end is found, also when i already lies at or past n; scanLine relies on
// this when the previous line ended just beyond MaxHead.
size_t lineEndFind(const uint8_t *s, size_t i, size_t n)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    // A block is loaded only when all 16 bytes lie below n, so nothing past the bound is read; the
    // loop below takes the remaining 0 to 15 bytes. Bit k of the mask stands for byte i + k, so
    // the lowest set bit is the first line end.
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        unsigned m = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
        if (m)
            return i + size_t(std::countr_zero(m));
    }
#endif
    for (; i < n; ++i)
        if (s[i] == '\r' || s[i] == '\n')
            return i;
    return n;
}

Step scanLine(const uint8_t *s, size_t n, const rimo1limits &limits, Scan &scan, size_t &end, Fault &fault)
{
    bool start = scan.line == 1;
    // The line limits leave out the CRLF. With a field line starting at 100 and a limit of 8192,
    // full is 8292: a CR exactly there is accepted, another byte there means the line is too long.
    // The sum saturates, so a huge limit cannot wrap to a small bound.
    size_t full = saturatingAdd(scan.lineStart, start ? limits.MaxStartLine : limits.MaxFieldLine);
    size_t stop = n < limits.MaxHead ? n : limits.MaxHead;
    size_t q = lineEndFind(s, scan.at, stop < full ? stop : full);
    const Fault tooLarge{RIMO1_ERROR_HEAD_TOO_LARGE, XERR_RANGE, "HTTP/1 Header exceeds its limit", 0, 0};
    // Running out of input is tested before s[q] is read, since q == n has no byte behind it. Only
    // `at` moves while lineStart stays, so a resumed scan still measures the line from its
    // beginning.
    if (q == n) {
        scan.at = q;
        if (n <= limits.MaxHead)
            return Step::More;
        fault = tooLarge;
        return Step::Fail;
    }
    // Tested before the byte is looked at, so the head limit wins when it falls on the same
    // position as the line limit. It also catches a preceding line whose LF was the first byte
    // beyond MaxHead.
    if (q >= limits.MaxHead) {
        fault = tooLarge;
        return Step::Fail;
    }
    if (s[q] == '\n') {
        fault = Fault{RIMO1_ERROR_LINE_END, XERR_PROTOCOL, "HTTP/1 line contains a bare LF", q, scan.line};
        return Step::Fail;
    }
    if (s[q] != '\r') {
        fault = start ? Fault{RIMO1_ERROR_START_LINE_TOO_LARGE, XERR_RANGE, "HTTP/1 start line exceeds its limit",
                              scan.lineStart, 1}
                      : Fault{RIMO1_ERROR_FIELD_LINE_TOO_LARGE, XERR_RANGE, "HTTP/1 field line exceeds its limit",
                              scan.lineStart, scan.line};
        return Step::Fail;
    }
    if (q + 1 == n) {
        scan.at = q; // the CR is looked at again with its successor
        return Step::More;
    }
    if (s[q + 1] != '\n') {
        fault = Fault{RIMO1_ERROR_LINE_END, XERR_PROTOCOL, "HTTP/1 carriage return is not followed by LF", q,
                      scan.line};
        return Step::Fail;
    }
    end = q;
    scan.at = q + 2;
    // An empty first line does not end the head. It is handed on as a line of length 0, which the
    // start-line check then refuses as incomplete.
    if (q == scan.lineStart && !start) {
        // The CR was below MaxHead, but its LF may not be: with MaxHead 65536 and the CR at 65535,
        // `at` becomes 65537 and the head is one byte too long.
        if (scan.at > limits.MaxHead) {
            fault = tooLarge;
            return Step::Fail;
        }
        return Step::End;
    }
    scan.lineStart = scan.at;
    ++scan.line;
    return Step::Line;
}

namespace {

constexpr xstrview kContentLength = TUZ_STR_INIT("Content-Length");
constexpr xstrview kTransferEncoding = TUZ_STR_INIT("Transfer-Encoding");
constexpr xstrview kConnection = TUZ_STR_INIT("Connection");
constexpr xstrview kUpgrade = TUZ_STR_INIT("Upgrade");
constexpr xstrview kChunked = TUZ_STR_INIT("chunked");

// Reads one list member from offset and moves offset past its comma; on an error offset and coding
// stay untouched. For "gzip;q=1, chunked" the first call gives Name "gzip", Parameters "q=1"
// (bytes 5 to 7) and offset 9. A value with only blanks left is the end, not an error, so refusing
// an empty field is up to the caller.
rimonext codingRead(xstrview value, size_t &offset, rimo1transfercoding &coding)
{
    const uint8_t *s = u8(value);
    size_t n = value.Size, i = span(s, offset, n, kBlank);
    if (i == n) {
        offset = n;
        return RIMO_NEXT_END;
    }
    size_t nameEnd = span(s, i, n, kTchar), j = nameEnd, params = SIZE_MAX;
    if (nameEnd == i)
        return RIMO_NEXT_ERROR;
    // Each turn takes one ";name=value" with optional blanks around its parts. A semicolon commits
    // to a full parameter, so "chunked;" is an error. j moves only after a complete parameter, and
    // the value may be a token or a quoted string.
    for (;;) {
        size_t k = span(s, j, n, kBlank);
        if (k == n || s[k] != ';')
            break;
        if (params == SIZE_MAX)
            params = k + 1;
        k = span(s, k + 1, n, kBlank);
        size_t e = span(s, k, n, kTchar);
        if (e == k)
            return RIMO_NEXT_ERROR;
        k = span(s, e, n, kBlank);
        if (k == n || s[k] != '=')
            return RIMO_NEXT_ERROR;
        k = span(s, k + 1, n, kBlank);
        if (k == n)
            return RIMO_NEXT_ERROR;
        e = s[k] == '"' ? quotedEnd(s, k, n) : span(s, k, n, kTchar);
        if (e == SIZE_MAX || e == k)
            return RIMO_NEXT_ERROR;
        j = e;
    }
    size_t close = span(s, j, n, kBlank), next = n;
    if (close < n) {
        // Unlike token lists, empty members are refused, a trailing comma included.
        if (s[close] != ',' || span(s, close + 1, n, kBlank) == n)
            return RIMO_NEXT_ERROR;
        next = close + 1;
    }
    coding.Name = sub(value, i, nameEnd);
    // The view runs from just after the first semicolon to the comma or the end, so it holds all
    // parameters together with the blanks between them. Null Data means there was no semicolon at
    // all, which transferEncoding uses to refuse a parameter on "chunked".
    coding.Parameters = params == SIZE_MAX ? xstrview{nullptr, 0} : sub(value, params, close);
    offset = next;
    return RIMO_NEXT_ITEM;
}

// Refuses controls, space, DEL and the fragment mark; bytes from 0x80 up pass.
bool targetByte(uint8_t c) { return c > 0x20 && c != 0x7F && c != '#'; }

bool targetValid(xstrview target)
{
    const uint8_t *s = u8(target);
    if (!target.Size)
        return false;
    for (size_t i = 0; i < target.Size; ++i)
        if (!targetByte(s[i]))
            return false;
    return true;
}

/* What the framing and connection fields said. */
struct Facts {
    // These accumulate over all Transfer-Encoding lines of the head, so lastChunked describes the
    // last member of the last such line, not of each line.
    bool length = false, coded = false, lastChunked = false, otherCoding = false;
    bool close = false, keepAlive = false, upgradeOption = false, upgradeOffered = false;
    unsigned chunked = 0;
    // Meaningful only when length is set; a declared length of 0 and an absent field both leave 0
    // here.
    uint64_t contentLength = 0;
};

/* Everything but the line structure, checked line by line until the first
 * fault, which is kept for when the structure has passed. */
struct HeadCheck {
    // headParse initialises the first five members by position, so their order must stay as it is.
    rimokind kind;
    const rimo1limits &limits;
    const uint8_t *s;
    rimo1head head{};
    Facts facts;
    size_t fields = 0, startEnd = 0;
    bool failed = false;
    Fault fault{};

    // Callers return right after this and line() does nothing once failed is set, which is what
    // keeps the first fault from being overwritten.
    void fail(rimo1error code, xerrkind kind, cstr message, size_t offset, size_t line)
    {
        failed = true;
        fault = Fault{code, kind, message, offset, line};
    }
    // A view into the input, not a copy: Method, Target and Reason are valid only as long as the
    // caller's input bytes.
    xstrview text(size_t from, size_t to) const { return xstrview{reinterpret_cast<const char *>(s) + from, to - from}; }

    // Splits at the first two spaces. In "GET / HTTP/1.1" they are at m = 3 and t = 5, and end =
    // 14 leaves exactly 8 bytes for the version. A further space ends up in the version part and
    // is refused there. The views are set before they are checked, which does no harm because a
    // failed head is not stored.
    void requestLine(size_t end)
    {
        auto *sp = static_cast<const uint8_t *>(memchr(s, ' ', end));
        auto *sp2 = sp ? static_cast<const uint8_t *>(memchr(sp + 1, ' ', end - size_t(sp + 1 - s))) : nullptr;
        if (!sp2)
            return fail(RIMO1_ERROR_START_LINE, XERR_PROTOCOL, "HTTP/1 request line is incomplete", 0, 1);
        size_t m = size_t(sp - s), t = size_t(sp2 - s);
        head.Method = text(0, m);
        head.Target = text(m + 1, t);
        head.MethodCode = methodClass(head.Method);
        if (head.MethodCode == RIMO_METHOD_INVALID)
            return fail(RIMO1_ERROR_METHOD, XERR_PROTOCOL, "HTTP/1 request method is invalid", 0, 1);
        if (!targetValid(head.Target))
            return fail(RIMO1_ERROR_TARGET, XERR_PROTOCOL, "HTTP/1 request target is invalid", m + 1, 1);
        if (end - t - 1 != 8 || memcmp(s + t + 1, "HTTP/1.", 7) != 0 || (s[t + 8] != '0' && s[t + 8] != '1'))
            return fail(RIMO1_ERROR_VERSION, XERR_PROTOCOL, "HTTP/1 request version is unsupported", t + 1, 1);
        head.Version = rimoversion(s[t + 8] == '1' ? RIMO_VERSION_1_1 : RIMO_VERSION_1_0);
    }

    void statusLine(size_t end)
    {
        // 13 bytes is the length of "HTTP/1.1 200 ", so the space after the status is required
        // even when the reason is empty. This test must come first, because the fixed positions up
        // to s[12] are read without further bounds checks.
        if (end < 13 || s[8] != ' ')
            return fail(RIMO1_ERROR_START_LINE, XERR_PROTOCOL, "HTTP/1 response line is incomplete", 0, 1);
        if (memcmp(s, "HTTP/1.", 7) != 0 || (s[7] != '0' && s[7] != '1'))
            return fail(RIMO1_ERROR_VERSION, XERR_PROTOCOL, "HTTP/1 response version is unsupported", 0, 1);
        if (s[9] < '1' || s[9] > '9' || !is(s[10], kDigit) || !is(s[11], kDigit))
            return fail(RIMO1_ERROR_STATUS, XERR_PROTOCOL, "HTTP/1 response status is invalid", 9, 1);
        if (s[12] != ' ')
            return fail(RIMO1_ERROR_STATUS, XERR_PROTOCOL, "HTTP/1 response status is not followed by SP", 12, 1);
        if (!fieldValueValid(s + 13, end - 13))
            return fail(RIMO1_ERROR_REASON, XERR_PROTOCOL, "HTTP/1 response reason contains a control byte", 13, 1);
        head.Version = rimoversion(s[7] == '1' ? RIMO_VERSION_1_1 : RIMO_VERSION_1_0);
        // The first digit was limited to 1 to 9, so the result lies between 100 and 999 and fits
        // the 16-bit field.
        head.Status = uint16_t((s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0'));
        head.Reason = text(13, end);
    }

    void contentLength(xstrview value, size_t at, size_t line)
    {
        uint64_t length = 0;
        LengthScan r = contentLengthRead(value, length);
        if (r == LengthScan::Invalid)
            return fail(RIMO1_ERROR_CONTENT_LENGTH, XERR_PROTOCOL, "HTTP/1 Content-Length is invalid", at, line);
        // Differ covers a conflict within one value, the second test a conflict with an earlier
        // line. Repeating the same length is accepted: two lines with 5 pass, 5 followed by 6 is
        // refused.
        if (r == LengthScan::Differ || (facts.length && length != facts.contentLength))
            return fail(RIMO1_ERROR_CONFLICTING_CONTENT_LENGTH, XERR_PROTOCOL, "HTTP/1 Content-Length values conflict",
                        at, line);
        facts.length = true;
        facts.contentLength = length;
    }

    void transferEncoding(xstrview value, size_t at, size_t line)
    {
        size_t offset = 0, members = 0;
        rimo1transfercoding c;
        // After "gzip, chunked" otherCoding and lastChunked are both set and chunked is 1. A
        // repeated "chunked" is only counted here, since the repeat may come on a later line;
        // finish() judges the total.
        for (rimonext r; (r = codingRead(value, offset, c)) != RIMO_NEXT_END; ++members) {
            bool chunked = r == RIMO_NEXT_ITEM && tokenEqual(c.Name, kChunked);
            if (r == RIMO_NEXT_ERROR || (chunked && c.Parameters.Data))
                return fail(RIMO1_ERROR_TRANSFER_ENCODING, XERR_PROTOCOL, "HTTP/1 Transfer-Encoding is invalid", at,
                            line);
            facts.coded = true;
            facts.lastChunked = chunked;
            facts.chunked += chunked;
            facts.otherCoding = facts.otherCoding || !chunked;
        }
        // A blank value ends the loop before its first turn, so it is refused here.
        if (!members)
            fail(RIMO1_ERROR_TRANSFER_ENCODING, XERR_PROTOCOL, "HTTP/1 Transfer-Encoding is invalid", at, line);
    }

    void connection(xstrview value, size_t at, size_t line)
    {
        size_t offset = 0;
        xstrview option;
        for (rimonext r; (r = tokenRead(value, offset, option)) != RIMO_NEXT_END;) {
            if (r == RIMO_NEXT_ERROR)
                return fail(RIMO1_ERROR_CONNECTION, XERR_PROTOCOL, "HTTP/1 Connection field is invalid", at, line);
            facts.close = facts.close || tokenEqual(option, TUZ_STR_LITERAL("close"));
            facts.keepAlive = facts.keepAlive || tokenEqual(option, TUZ_STR_LITERAL("keep-alive"));
            facts.upgradeOption = facts.upgradeOption || tokenEqual(option, kUpgrade);
        }
    }

    void fieldLine(size_t from, size_t end, size_t line)
    {
        rimofield f;
        // The reported offset of a value fault is the first byte of the value, not the control
        // byte itself. For "A: x" starting at 20 the name ends at 21, the colon is skipped to 22
        // and the blank to 23. Finding the colon right after the name is possible only because the
        // name has already passed.
        switch (fieldLineScan(text(from, end), f)) {
        case LineScan::Name:
            return fail(RIMO1_ERROR_FIELD_NAME, XERR_PROTOCOL, "HTTP/1 field name, colon or obs-fold is invalid", from,
                        line);
        case LineScan::Value:
            return fail(RIMO1_ERROR_FIELD_VALUE, XERR_PROTOCOL, "HTTP/1 field value contains a control byte",
                        span(s, span(s, from, end, kTchar) + 1, end, kBlank), line);
        case LineScan::Ok:
            break;
        }
        // MaxFields is the parser's own limit and fails the head; a caller's array that is too
        // small is a separate case, reported with RIMO1_FIELDS. With MaxFields 100 the 101st line
        // fails, and with 0 the first one does.
        if (++fields > limits.MaxFields)
            return fail(RIMO1_ERROR_TOO_MANY_FIELDS, XERR_RANGE, "HTTP/1 field count exceeds its limit", from, line);
        // The length picks the single candidate before any text is compared. It works because the
        // four names have different lengths (14, 17, 10 and 7); a new name sharing one of them
        // would be a duplicate case label and must join the existing case.
        switch (f.Name.Size) {
        case kContentLength.Size:
            if (tokenEqual(f.Name, kContentLength))
                contentLength(f.Value, from, line);
            break;
        case kTransferEncoding.Size:
            if (tokenEqual(f.Name, kTransferEncoding))
                transferEncoding(f.Value, from, line);
            break;
        case kConnection.Size:
            if (tokenEqual(f.Name, kConnection))
                connection(f.Value, from, line);
            break;
        case kUpgrade.Size:
            if (tokenEqual(f.Name, kUpgrade)) {
                // A value that names no protocol is not refused, but it does not count as an offer
                // either.
                size_t protocols = 0;
                if (!upgradeMembers(f.Value, protocols))
                    return fail(RIMO1_ERROR_UPGRADE, XERR_PROTOCOL, "HTTP/1 Upgrade field is invalid", from, line);
                facts.upgradeOffered = facts.upgradeOffered || protocols;
            }
            break;
        }
    }

    void line(size_t from, size_t end, size_t number)
    {
        // The caller keeps scanning after a fault so that a broken line further on can still take
        // precedence; only the checks here are skipped.
        if (failed)
            return;
        if (number > 1)
            return fieldLine(from, end, number);
        // storeFields starts from this position, so it must be recorded before the start line is
        // examined.
        startEnd = end;
        if (kind == RIMO_REQUEST)
            requestLine(end);
        else
            statusLine(end);
    }

    /* After the last line: the codings this parser cannot frame, the flags. */
    void finish(size_t bytes)
    {
        if (!failed && facts.coded && (head.Version == RIMO_VERSION_1_0 || facts.chunked > 1))
            fail(RIMO1_ERROR_UNSUPPORTED_TRANSFER_ENCODING, XERR_UNSUPPORTED, "HTTP/1 transfer coding is not supported",
                 0, 0);
        if (failed)
            return;
        head.Kind = kind;
        head.Bytes = bytes;
        head.FieldCount = fields;
        head.ContentLength = facts.contentLength;
        uint32_t flags = 0;
        // "close" wins over "keep-alive" when both are given. Without either, HTTP/1.1 stays open
        // and HTTP/1.0 does not.
        if (facts.close)
            flags |= RIMO1_CONNECTION_CLOSE;
        else if (head.Version == RIMO_VERSION_1_1 || facts.keepAlive)
            flags |= RIMO1_KEEP_ALIVE;
        // Both halves are needed: the "upgrade" option in Connection and at least one protocol in
        // Upgrade.
        if (facts.upgradeOption && facts.upgradeOffered)
            flags |= RIMO1_UPGRADE;
        if (facts.length)
            flags |= RIMO1_CONTENT_LENGTH;
        if (facts.coded)
            flags |= RIMO1_TRANSFER_ENCODING | (facts.lastChunked ? RIMO1_CHUNKED : 0);
        if (facts.otherCoding)
            flags |= RIMO1_TRANSFER_OTHER;
        head.Flags = flags;
    }

    /* The field lines once more, into the array: their rules already hold. */
    void storeFields(rimofield *out) const
    {
        // Skips the start line and its CRLF. The loop runs exactly once per counted field, so it
        // stops before the empty line, and memchr finds a CR each time because scanLine has
        // already split the lines there.
        const uint8_t *p = s + startEnd + 2, *end = s + head.Bytes;
        for (size_t i = 0; i < fields; ++i) {
            auto *cr = static_cast<const uint8_t *>(memchr(p, '\r', size_t(end - p)));
            size_t colon = span(p, 0, size_t(cr - p), kTchar);
            xstrview line{reinterpret_cast<const char *>(p), size_t(cr - p)};
            store(reinterpret_cast<char *>(out) + i * sizeof(rimofield),
                  rimofield{sub(line, 0, colon), owsTrim(sub(line, colon + 1, line.Size))});
            p = cr + 2;
        }
    }
};

bool limitsLoad(const rimo1limits *pLimits, rimo1limits &limits, cstr op, rimo1errorinfo *pError)
{
    if (!pLimits) {
        limits = kHeadLimits;
        return true;
    }
    if (!tuzMemRangeValid(pLimits, sizeof *pLimits)) {
        raiseArgument(op, "HTTP/1 limits storage is invalid", 0, pError);
        return false;
    }
    limits = load<rimo1limits>(pLimits);
    // Four bytes are the least the scan can accept as a head, a CRLF for the first line and one
    // for the empty line. MaxFields may be 0.
    if (limits.MaxHead < 4 || !limits.MaxStartLine || !limits.MaxFieldLine) {
        raiseArgument(op, "HTTP/1 limits are invalid", 0, pError);
        return false;
    }
    return true;
}

rimo1status headParse(rimokind kind, xbytesview input, rimo1head *pHead, const rimo1limits *pLimits,
                      rimo1errorinfo *pError)
{
    cstr op = kind == RIMO_REQUEST ? "parse-http1-request" : "parse-http1-response";
    cstr bad = "HTTP/1 input, Head or field storage is invalid";
    bool headOk = pHead && tuzMemRangeValid(pHead, sizeof *pHead);
    Region in{input.Data, input.Size}, headRegion{pHead, sizeof *pHead};
    // The error record is checked first, and a failure here is raised without it, since writing to
    // a record that is invalid or overlaps the head or the input could damage them. Later failures
    // may fill it.
    if (!infoOk(pError) || (headOk && touches(infoRegion(pError), headRegion)) || touches(infoRegion(pError), in)) {
        raiseArgument(op, bad);
        return RIMO1_ERROR;
    }
    infoClear(pError);
    if (!headOk || !tuzMemRangeValid(input.Data, input.Size) || touches(headRegion, in)) {
        raiseArgument(op, bad, 0, pError);
        return RIMO1_ERROR;
    }
    // Fields and FieldCapacity are inputs, so the caller must have initialised the head. The size
    // in arrayRegion may wrap for an absurd capacity, but arrayOk refuses that before the region
    // is used.
    rimo1head bound = load<rimo1head>(pHead);
    Region array = arrayRegion(bound.Fields, bound.FieldCapacity);
    if (!arrayOk(bound.Fields, bound.FieldCapacity) || touches(array, in) || touches(array, headRegion) ||
        touches(array, infoRegion(pError))) {
        raiseArgument(op, bad, 0, pError);
        return RIMO1_ERROR;
    }
    rimo1limits limits;
    if (!limitsLoad(pLimits, limits, op, pError))
        return RIMO1_ERROR;
    // From here on, MORE and ERROR leave an empty head still bound to its array, so the next
    // attempt needs no new init. The argument failures above leave the head as it was.
    rimo1head reset{};
    reset.Fields = bound.Fields;
    reset.FieldCapacity = bound.FieldCapacity;
    store(pHead, reset);

    HeadCheck check{kind, limits, input.Data, rimo1head{}, Facts{}};
    Scan scan{0, 0, 1};
    Fault fault;
    for (;;) {
        // Taken before the call, because scanLine moves both on to the next line.
        size_t from = scan.lineStart, number = scan.line, end = 0;
        Step step = scanLine(input.Data, input.Size, limits, scan, end, fault);
        // A fault already noted by check is not reported yet: a request with a bad method gives
        // MORE until its head is complete. Each call parses from byte 0 again; only the finder
        // resumes.
        if (step == Step::More)
            return RIMO1_MORE;
        if (step == Step::Fail) {
            raise(fault, op, pError);
            return RIMO1_ERROR;
        }
        if (step == Step::End)
            break;
        check.line(from, end, number);
    }
    check.finish(scan.at);
    if (check.failed) {
        raise(check.fault, op, pError);
        return RIMO1_ERROR;
    }
    rimo1head &h = check.head;
    h.Fields = bound.Fields;
    h.FieldCapacity = bound.FieldCapacity;
    // When the array is too small nothing is written to it, but the head is stored with the full
    // FieldCount, so the caller can bind an array of that size and parse the same input again.
    if (h.FieldCount <= h.FieldCapacity)
        check.storeFields(h.Fields);
    store(pHead, h);
    return h.FieldCount > h.FieldCapacity ? RIMO1_FIELDS : RIMO1_READY;
}

}  // namespace
}  // namespace tuz::http1

using namespace tuz::http1;
using tuz::http::region;
using tuz::http::viewOk;

extern "C" {

void tuzHttp1LimitsInit(rimo1limits *pLimits) { defaultsStore(pLimits, kHeadLimits); }

// Binds the array without touching its elements. A null array with capacity 0 is allowed and lets
// a parse report just the number of fields.
void tuzHttp1HeadInit(rimo1head *pHead, rimofield *pFields, size_t iCapacity)
{
    if (!pHead || !tuzMemRangeValid(pHead, sizeof *pHead) || !arrayOk(pFields, iCapacity)) {
        tuzRaiseArgument();
        return;
    }
    rimo1head head{};
    head.Fields = pFields;
    head.FieldCapacity = iCapacity;
    store(pHead, head);
}

rimo1status tuzHttp1RequestParse(xbytesview Input, rimo1head *pHead, const rimo1limits *pLimits,
                                 rimo1errorinfo *pError)
{
    return headParse(RIMO_REQUEST, Input, pHead, pLimits, pError);
}

rimo1status tuzHttp1ResponseParse(xbytesview Input, rimo1head *pHead, const rimo1limits *pLimits,
                                  rimo1errorinfo *pError)
{
    return headParse(RIMO_RESPONSE, Input, pHead, pLimits, pError);
}

void tuzHttp1HeadFinderInit(rimo1headfinder *pFinder)
{
    if (tuz::http::outputsApart({region(pFinder)}, {}))
        store(pFinder, rimo1headfinder{});
}

rimo1status tuzHttp1HeadFind(rimo1headfinder *pFinder, xbytesview Input, const rimo1limits *pLimits)
{
    cstr op = "find-http1-head";
    if (!pFinder || !tuzMemRangeValid(pFinder, sizeof *pFinder) || !tuzMemRangeValid(Input.Data, Input.Size) ||
        touches(region(pFinder), Region{Input.Data, Input.Size})) {
        raiseArgument(op, "HTTP/1 head finder or input is invalid");
        return RIMO1_ERROR;
    }
    rimo1limits limits;
    if (!limitsLoad(pLimits, limits, op, nullptr))
        return RIMO1_ERROR;
    rimo1headfinder f = load<rimo1headfinder>(pFinder);
    if (f.Found > 1 || f.Scanned > Input.Size || f.LineStart > f.Scanned || f.Lines == SIZE_MAX) {
        raiseArgument(op, "HTTP/1 head finder does not match its input");
        return RIMO1_ERROR;
    }
    // A finished search must not scan on, as the bytes behind the head would be taken for further
    // lines.
    if (f.Found)
        return RIMO1_READY;
    Scan scan{f.Scanned, f.LineStart, f.Lines + 1};
    Step step;
    Fault fault;
    size_t end;
    while ((step = scanLine(Input.Data, Input.Size, limits, scan, end, fault)) == Step::Line) {
    }
    // A failed scan also counts as found and gives READY without raising: more input would not
    // help, and parsing the same bytes with the same limits meets the fault and reports it. Lines
    // counts completed lines, one less than the scan's line number.
    f = rimo1headfinder{scan.at, scan.lineStart, scan.line - 1, step != Step::More};
    store(pFinder, f);
    return step == Step::More ? RIMO1_MORE : RIMO1_READY;
}

// Returns a pointer into the caller's array, to the first field with that name. Null means either
// no such field or a raised error.
const rimofield *tuzHttp1Field(const rimo1head *pHead, xstrview Name)
{
    if (!pHead || !tuzMemRangeValid(pHead, sizeof *pHead) || !viewOk(Name)) {
        tuzRaiseArgument();
        return nullptr;
    }
    rimo1head h = load<rimo1head>(pHead);
    if (!h.Fields && h.FieldCount) {
        tuzRaiseArgument();
        return nullptr;
    }
    // This is the head left by RIMO1_FIELDS: its count is known but its array was not filled, so
    // there is nothing to search.
    if (h.FieldCount > h.FieldCapacity) {
        tuzRaiseState();
        return nullptr;
    }
    if (!tuz::http::fieldsOk(h.Fields, h.FieldCount))
        return nullptr;
    size_t i = tuz::http::namedFrom(h.Fields, h.FieldCount, Name, 0);
    if (i == h.FieldCount)
        return nullptr;
    return reinterpret_cast<const rimofield *>(reinterpret_cast<const char *>(h.Fields) + i * sizeof(rimofield));
}

bool tuzHttp1TargetValid(xstrview Target)
{
    if (!viewOk(Target)) {
        tuzRaiseArgument();
        return false;
    }
    return targetValid(Target);
}

// Meant to be called repeatedly with the offset starting at 0 until RIMO_NEXT_END. It checks only
// the list syntax: a blank value ends at once and "chunked" may carry parameters, both of which
// the head parser refuses.
rimonext tuzHttp1TransferCodingNext(xstrview Value, size_t *pOffset, rimo1transfercoding *pCoding)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!tuz::http::outputsApart({region(pOffset), region(pCoding)}, {region(Value)}))
        return RIMO_NEXT_ERROR;
    // Cleared before the remaining checks, so after an error or at the end the caller finds an
    // empty coding instead of the previous member.
    store(pCoding, rimo1transfercoding{});
    size_t offset = load<size_t>(pOffset);
    if (offset > Value.Size) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    rimo1transfercoding coding{};
    rimonext r = codingRead(Value, offset, coding);
    // The offset is not stored on an error, so a repeated call meets the same faulty member again
    // instead of skipping it.
    if (r == RIMO_NEXT_ERROR) {
        tuzRaiseValue();
        return r;
    }
    store(pOffset, offset);
    store(pCoding, coding);
    return r;
}

}  // extern "C"
