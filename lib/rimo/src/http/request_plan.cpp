/* Request preparation: freezes a request into one immutable block holding
 * the HTTP/1.1 head, the last chunk of chunked framing, copies of method,
 * URL, target and host, and a body reference. Every conflict between the
 * user's fields and the body is refused here, before any network work, and
 * the head carries only fields the header list already checked, so no CR or
 * LF from an application or a redirect can reach the wire. A plan whose head
 * holds a forward proxy's credentials is wiped when it is destroyed. */
#include <string.h>

#include <initializer_list>

#include <tuz/http1.h>
#include <tuz/http_connection.h>
#include <tuz/http_exchange.h>
#include <tuz/http_expect.h>
#include <tuz/http_te.h>
#include <tuz/memory.h>

#include "http/message_internal.h"

using namespace tuz::rimo;

// Preparation is one straight pipeline: find the port, build the request-target and parse it back,
// check the user's fields, choose the body framing, then serialize. The serializer runs twice on
// the same input, first to measure and then to fill, which lets the plan be a single allocation.
// This struct sits at the front of that block and its views point into the bytes behind it, so
// they live exactly as long as the plan. The body is shared through a counted reference instead of
// being copied. The plan getters return empty, zero or false values for a null plan.
struct rimo1requestplan {
    rimobody *body;
    // RIMO_BODY_UNKNOWN when the body cannot tell its length, and 0 when there is no body.
    uint64 bodyLength;
    // The end view is empty unless the framing is chunked.
    xbytesview head, end;
    xstrview method, url, target, host;
    uint16 port;
    size_t size; /* the whole block's, for the wipe */
    rimorequestbodymode mode;
    bool secure, close, expectContinue, wipe;
};

namespace {

constexpr cstr kOp = "prepare-http1-request";

/* A temporary block freed on every path. */
struct Temp {
    char *p = nullptr;
    size_t size = 0;
    ~Temp() { tuzFree(p); }
    xstrview view() const { return xstrview{p, size}; }
};

bool fail(int32_t code, cstr message, xerrkind kind = XERR_VALUE)
{
    return raise(kind, RIMO_REQUEST_DOMAIN, code, kOp, message);
}

/* With the lower layer's error as cause and kind. */
bool failOver(int32_t code, cstr message, xerrkind kind = XERR_VALUE)
{
    return raiseCaused(kind, true, RIMO_REQUEST_DOMAIN, code, kOp, message);
}

// For misuse and size overflow: these errors carry code 0, and the false result lets a caller
// report and leave in one statement.
bool contract(xerrkind kind, cstr message)
{
    return raisePreset(kind, RIMO_REQUEST_DOMAIN, 0, message);
}

/* Sums sizes, refusing a wrap. */
bool sumSize(size_t &total, size_t n)
{
    // Comparing against the room left avoids the wrap that total + n could suffer. The total is
    // unchanged on refusal.
    if (n > SIZE_MAX - total)
        return contract(XERR_RANGE, "size overflow");
    total += n;
    return true;
}

using UrlWriter = bool (*)(const xurl *, void *, size_t, size_t *);

/* Runs a URL writer once into a new block sized by the record's parts (no
 * writer adds more than a few separators to them), with `extra` bytes of
 * room behind what it writes. */
bool writeUrl(UrlWriter writer, const xurl *url, Temp &out, size_t extra = 0)
{
    // The 16 spare bytes cover the separators, since the parts are counted without them.
    size_t bound = 16;
    for (xstrview part : {url->Scheme, url->UserInfo, url->Host, url->PortText, url->Path, url->Query, url->Fragment})
        if (!sumSize(bound, part.Size))
            return false;
    if (bound > SIZE_MAX - extra - 1)
        return contract(XERR_RANGE, "size overflow");
    out.p = static_cast<char *>(tuzMalloc(bound + extra + 1));
    // The writer is told only about bound bytes, so the extra room stays free for the caller to
    // append to. A failed write still leaves the block in out, whose destructor frees it.
    return out.p && writer(url, out.p, bound, &out.size);
}

/* The URL without fragment and without a bare ":" port. */
xurl trimmedUrl(const xurl *url)
{
    // A shallow copy: the text views still point into the caller's URL, which must outlive the
    // result.
    xurl u = *url;
    u.Flags &= ~uint32(XURL_HAS_FRAGMENT);
    u.Fragment = xstrview{nullptr, 0};
    if (u.Flags & XURL_PORT_EMPTY) {
        // All three port flags go together with the text and the number, so a URL ending its
        // authority in a bare colon looks like one with no port at all.
        u.Flags &= ~uint32(XURL_HAS_PORT | XURL_PORT_EMPTY | XURL_PORT_VALUE);
        u.PortText = xstrview{nullptr, 0};
        u.Port = 0;
    }
    return u;
}

bool explicitPort(const xurl *url)
{
    return (url->Flags & XURL_HAS_PORT) && !(url->Flags & XURL_PORT_EMPTY);
}

size_t decimal(char *out, uint16 v)
{
    // Five digits are enough for the largest uint16, 65535.
    char d[5];
    size_t n = 0;
    // Digits come out lowest first and are reversed below: 443 is collected as 3, 4, 4. The do
    // loop makes 0 yield one digit.
    do {
        d[n++] = char('0' + v % 10);
        v = uint16(v / 10);
    } while (v);
    for (size_t i = 0; i < n; ++i)
        out[i] = d[n - 1 - i];
    return n;
}

// Chooses the target form and writes its text into target. On success form holds the form really
// used, never AUTO, which prepare compares with what the parser sees.
bool buildTarget(const rimorequest *req, const rimo1requestoptions &opt, uint16 port, Temp &target,
                 rimo1targetform &form)
{
    xstrview method = tuzHttpRequestMethod(req);
    const xurl *url = tuzHttpRequestUrl(req);
    int32_t raw;
    // The form is handled as a plain integer so that a value outside the enumeration reaches the
    // default case below and is refused.
    memcpy(&raw, &opt.TargetForm, sizeof raw);
    if (raw == RIMO1_TARGET_CUSTOM) {
        if (!opt.CustomTarget.Size || !tuzHttp1TargetValid(opt.CustomTarget))
            return fail(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 request-target is invalid");
        target.p = static_cast<char *>(tuzMalloc(opt.CustomTarget.Size + 1));
        if (!target.p)
            return false;
        memcpy(target.p, opt.CustomTarget.Data, opt.CustomTarget.Size);
        target.size = opt.CustomTarget.Size;
        form = RIMO1_TARGET_CUSTOM;
        return true;
    }
    // Custom text given with another form is refused instead of silently ignored; even an empty
    // view with a non-null pointer counts as given.
    if (opt.CustomTarget.Size || opt.CustomTarget.Data)
        return fail(RIMO_REQUEST_ERROR_TARGET, "custom request-target requires custom target form");
    // CONNECT names a host and port to tunnel to, so it defaults to authority form, while other
    // methods default to origin form.
    if (raw == RIMO1_TARGET_AUTO)
        raw = tuzHttpViewEqual(method, xstrview{"CONNECT", 7}) ? RIMO1_TARGET_AUTHORITY : RIMO1_TARGET_ORIGIN;
    xurl trimmed = trimmedUrl(url);
    bool ok;
    switch (raw) {
    case RIMO1_TARGET_ORIGIN:
        ok = writeUrl(tuzUrlTargetWrite, url, target);
        break;
    case RIMO1_TARGET_ABSOLUTE:
        ok = writeUrl(tuzUrlWrite, &trimmed, target);
        break;
    case RIMO1_TARGET_AUTHORITY:
        if (!url->Host.Size)
            return fail(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 authority target has no host");
        // Six extra bytes hold a colon and up to five port digits.
        ok = writeUrl(tuzUrlHostWrite, &trimmed, target, 6);
        // Authority form needs a port. For an https URL with host example.com and no port, the
        // writer leaves 11 bytes, the colon makes 12 and "443" brings the size to 15.
        if (ok && !explicitPort(url)) {
            target.p[target.size++] = ':';
            target.size += decimal(target.p + target.size, port);
        }
        break;
    case RIMO1_TARGET_ASTERISK:
        target.p = static_cast<char *>(tuzMalloc(2));
        ok = target.p != nullptr;
        if (ok) {
            target.p[0] = '*';
            target.size = 1;
        }
        break;
    default:
        return fail(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 request-target form is invalid");
    }
    // The allocation or writer error, if one is pending, becomes the cause and supplies the kind.
    if (!ok)
        return failOver(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 request-target could not be generated");
    form = rimo1targetform(raw);
    return true;
}

bool nameIs(const rimofield &f, cstr name)
{
    return tuzHttpFieldNameEqual(f.Name, xstrview{name, strlen(name)});
}

/* What the user's fields say, checked in the order preparation reports. */
struct UserFields {
    // These point into the request's own field array, and null means the field is absent.
    const rimofield *host = nullptr, *length = nullptr, *coding = nullptr;
    bool close = false, teOption = false, expectContinue = false;
};

// Duplicates and Trailer are reported in field order by the first loop; Connection, Host, TE and
// Expect follow in that fixed order, which decides the error a request with several faults gets.
bool scanFields(const rimofield *f, size_t n, UserFields &u)
{
    for (size_t i = 0; i < n; ++i) {
        if (nameIs(f[i], "Host")) {
            if (u.host)
                return fail(RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 request contains multiple Host fields");
            u.host = &f[i];
        } else if (nameIs(f[i], "Content-Length")) {
            if (u.length)
                return fail(RIMO_REQUEST_ERROR_CONTENT_LENGTH, "HTTP/1 request contains multiple Content-Length fields");
            u.length = &f[i];
        } else if (nameIs(f[i], "Transfer-Encoding")) {
            if (u.coding)
                return fail(RIMO_REQUEST_ERROR_TRANSFER_ENCODING,
                            "HTTP/1 request contains multiple Transfer-Encoding fields");
            u.coding = &f[i];
        } else if (nameIs(f[i], "Trailer")) {
            return fail(RIMO_REQUEST_ERROR_TRAILER, "HTTP request Trailer support is not enabled");
        }
    }
    rimofieldtokencursor cursor;
    tuzHttpConnectionCursorInit(&cursor);
    xstrview option;
    // The cursor walks the options of the Connection fields one at a time. Only close and TE
    // matter here; other options pass through without effect on the plan.
    for (;;) {
        rimonext r = tuzHttpConnectionNext(f, n, &cursor, &option);
        if (r == RIMO_NEXT_END)
            break;
        if (r == RIMO_NEXT_ERROR)
            return failOver(RIMO_REQUEST_ERROR_CONNECTION, "HTTP/1 Connection field is invalid", XERR_PROTOCOL);
        if (tuzHttpTokenEqual(option, xstrview{"close", 5}))
            u.close = true;
        else if (tuzHttpTokenEqual(option, xstrview{"TE", 2}))
            u.teOption = true;
    }
    if (u.host && !tuzHttpHostValid(u.host->Value))
        return fail(RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 Host field must contain one valid authority");
    rimoteinfo te;
    if (!tuzHttpTeParse(f, n, &te))
        return failOver(RIMO_REQUEST_ERROR_TE, "HTTP/1 request contains an invalid TE field", XERR_PROTOCOL);
    // TE applies to a single hop, so HTTP/1.1 requires it to be named in Connection as well. This
    // check needs teOption from the loop above.
    if (te.FieldCount && !u.teOption)
        return fail(RIMO_REQUEST_ERROR_TE, "HTTP/1 TE field requires a TE connection option");
    switch (tuzHttpExpectFields(f, n)) {
    case RIMO_EXPECT_ERROR:
        return failOver(RIMO_REQUEST_ERROR_EXPECT, "HTTP/1 request contains an invalid Expect field", XERR_PROTOCOL);
    case RIMO_EXPECT_UNSUPPORTED:
        return fail(RIMO_REQUEST_ERROR_EXPECT, "HTTP/1 client cannot execute an extension expectation");
    case RIMO_EXPECT_CONTINUE:
        u.expectContinue = true;
        break;
    default:
        break;
    }
    return true;
}

/* An absolute-form request's own Host must name the target's authority. */
bool absoluteHostMatches(const xurl *url, uint16 port, xstrview value)
{
    rimoauthority a;
    if (!tuzHttpHostParse(value, &a))
        return failOver(RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 absolute-form Host is invalid");
    // A Host without a port, or with a bare colon, stands for the scheme's default port.
    uint16 hostPort = tuzUrlDefaultPort(url->Scheme);
    if ((a.Flags & RIMO_AUTHORITY_HAS_PORT) && !(a.Flags & RIMO_AUTHORITY_PORT_EMPTY)) {
        // Digits were present but gave no usable port number, so there is nothing to compare.
        if (!(a.Flags & RIMO_AUTHORITY_PORT_VALUE))
            return fail(RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 absolute-form Host port is outside network range");
        hostPort = a.Port;
    }
    // For an http URL on port 8080, a Host of "example.com" counts as port 80 and is refused,
    // while "example.com:8080" matches.
    if (!tuzHttpHostEqual(a.Host, url->Host) || hostPort != port)
        return fail(RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 absolute-form Host must match the target authority");
    return true;
}

// Decides how the body is framed. The user's own Content-Length or Transfer-Encoding wins if it
// agrees with the body; otherwise the body's presence and length decide.
bool pickFraming(const rimorequest *req, const UserFields &u, rimorequestbodymode &mode, uint64 &length)
{
    rimobody *body = tuzHttpRequestBody(req);
    length = body ? tuzHttpBodyLength(body) : 0;
    // The two fields give rival answers to where the body ends, so a request carrying both is
    // refused.
    if (u.length && u.coding)
        return fail(RIMO_REQUEST_ERROR_TRANSFER_ENCODING,
                    "HTTP/1 request cannot combine Transfer-Encoding and Content-Length");
    if (u.length) {
        uint64 declared;
        // A body of unknown length cannot be checked against a declared one and is refused too.
        // "Content-Length: 10" with a 12-byte body fails here, while "Content-Length: 0" with no
        // body passes.
        if (!tuzHttpContentLengthParse(u.length->Value, &declared) || length == RIMO_BODY_UNKNOWN || declared != length) {
            // Drops any error the parser left, so the report below stands alone.
            tuzClearError();
            return fail(RIMO_REQUEST_ERROR_CONTENT_LENGTH, "HTTP/1 Content-Length does not match the request body");
        }
        mode = RIMO_REQUEST_BODY_FIXED;
    } else if (u.coding) {
        // The whole trimmed value must be the one token, so a list such as "gzip, chunked" is
        // refused.
        if (!tuzHttpTokenEqual(tuzHttpOwsTrim(u.coding->Value), xstrview{"chunked", 7}))
            return fail(RIMO_REQUEST_ERROR_TRANSFER_ENCODING, "HTTP/1 client only sends Transfer-Encoding: chunked");
        mode = RIMO_REQUEST_BODY_CHUNKED;
    } else if (!body) {
        mode = RIMO_REQUEST_BODY_NONE;
    } else {
        // An unknown length cannot be announced up front, so chunked framing marks the end
        // instead.
        mode = length == RIMO_BODY_UNKNOWN ? RIMO_REQUEST_BODY_CHUNKED : RIMO_REQUEST_BODY_FIXED;
    }
    // The mode is tested as well as the body, because a user's chunked field selects chunked
    // framing even with no body. "Content-Length: 0" is still allowed.
    if (tuzHttpViewEqual(tuzHttpRequestMethod(req), xstrview{"TRACE", 5}) &&
        (body || mode == RIMO_REQUEST_BODY_CHUNKED))
        return fail(RIMO_REQUEST_ERROR_TRACE_BODY, "TRACE request cannot contain a body");
    // Waiting for a 100 response makes sense only when content may follow. Chunked framing always
    // qualifies; fixed framing needs a length above 0.
    if (u.expectContinue &&
        !(mode == RIMO_REQUEST_BODY_CHUNKED || (mode == RIMO_REQUEST_BODY_FIXED && length > 0)))
        return fail(RIMO_REQUEST_ERROR_EXPECT, "Expect: 100-continue requires a non-empty or streaming body");
    return true;
}

// Copies s with a terminating zero and moves the cursor past both, so consecutive calls pack the
// strings back to back. The caller must have reserved s.Size + 1 bytes.
xstrview placeString(char *&cursor, xstrview s)
{
    memcpy(cursor, s.Data, s.Size);
    cursor[s.Size] = 0;
    xstrview out{cursor, s.Size};
    cursor += s.Size + 1;
    return out;
}

// Returns null on failure with the error already reported. The optional extra field goes out ahead
// of the user's fields and also marks the plan for wiping.
rimo1requestplan *prepare(const rimorequest *req, const rimo1requestoptions &opt, const rimofield *extraField)
{
    const xurl *url = tuzHttpRequestUrl(req);
    uint16 port = 0;
    if (!tuzUrlPort(url, &port)) {
        failOver(RIMO_REQUEST_ERROR_TARGET, "HTTP client URL has no usable network port");
        return nullptr;
    }
    if (!port) {
        fail(RIMO_REQUEST_ERROR_TARGET, "HTTP client URL port must not be zero");
        return nullptr;
    }
    xstrview method = tuzHttpRequestMethod(req);
    if (!tuzHttpTokenValid(method)) {
        fail(RIMO_REQUEST_ERROR_METHOD, "HTTP request method must be a non-empty token");
        return nullptr;
    }
    Temp target;
    rimo1targetform form = RIMO1_TARGET_AUTO;
    if (!buildTarget(req, opt, port, target, form))
        return nullptr;
    rimotarget parsed;
    // Parsing the text back checks it against the method, which matters most for custom targets,
    // where the two come from separate sources.
    if (!tuzHttpTargetParse(method, target.view(), &parsed)) {
        failOver(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 request method and target form do not match");
        return nullptr;
    }
    // A custom target has no expected form; a generated one must parse as the form it was built
    // for.
    if (form != RIMO1_TARGET_CUSTOM && int32_t(parsed.Form) != int32_t(form)) {
        fail(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 generated request-target has the wrong form");
        return nullptr;
    }
    const rimofield *fields = tuzHttpRequestHeaderData(req);
    size_t count = tuzHttpRequestHeaderCount(req);
    UserFields user;
    if (!scanFields(fields, count, user))
        return nullptr;
    // Only absolute form carries an authority in the request line that a user's Host could
    // contradict, and a generated Host is taken from the same URL.
    if (form == RIMO1_TARGET_ABSOLUTE && user.host && !absoluteHostMatches(url, port, user.host->Value))
        return nullptr;
    rimorequestbodymode mode = RIMO_REQUEST_BODY_NONE;
    uint64 length = 0;
    if (!pickFraming(req, user, mode, length))
        return nullptr;

    // Generated fields first, then the user's in their order; nothing else.
    Temp host;
    // Declared at this level because the generated field only views this text, which must last
    // until the second write. A uint64 has at most 20 digits.
    char lengthText[24];
    // Three slots suffice: Host, the extra field and one framing field, since Content-Length and
    // Transfer-Encoding are alternatives below.
    rimofield generated[3];
    size_t extra = 0;
    if (!user.host) {
        xurl trimmed = trimmedUrl(url);
        if (!writeUrl(tuzUrlHostWrite, &trimmed, host) || !host.size) {
            failOver(RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 Host field could not be generated");
            return nullptr;
        }
        generated[extra++] = rimofield{{"Host", 4}, host.view()};
    }
    if (extraField)
        generated[extra++] = *extraField;
    // A framing field from the user is sent as it stands, so generating another would duplicate
    // it. With no body neither is added.
    if (!user.length && !user.coding) {
        if (mode == RIMO_REQUEST_BODY_FIXED) {
            size_t n = 0;
            char d[24];
            uint64 v = length;
            do {
                d[n++] = char('0' + v % 10);
                v /= 10;
            } while (v);
            // Reverses the digits: a length of 120 was collected as 0, 2, 1.
            for (size_t i = 0; i < n; ++i)
                lengthText[i] = d[n - 1 - i];
            generated[extra++] = rimofield{{"Content-Length", 14}, {lengthText, n}};
        } else if (mode == RIMO_REQUEST_BODY_CHUNKED) {
            generated[extra++] = rimofield{{"Transfer-Encoding", 17}, {"chunked", 7}};
        }
    }
    rimofield *wire = nullptr;
    size_t wireCount = count + extra;
    // Keeps the byte count of the allocation below from wrapping.
    if (wireCount > SIZE_MAX / sizeof(rimofield)) {
        contract(XERR_RANGE, "size overflow");
        return nullptr;
    }
    Temp wireBlock;
    if (wireCount) {
        wireBlock.p = static_cast<char *>(tuzMalloc(wireCount * sizeof(rimofield)));
        if (!wireBlock.p)
            return nullptr;
        wire = reinterpret_cast<rimofield *>(wireBlock.p);
        // Only the field records are copied; their names and values still point at the request,
        // the literals and the temporaries above.
        memcpy(wire, generated, extra * sizeof(rimofield));
        if (count)
            memcpy(wire + extra, fields, count * sizeof(rimofield));
    }

    size_t headSize = 0, endSize = 0;
    // A null buffer of size 0 makes this the measuring pass. For framing other than chunked,
    // endSize stays 0 and no end is written later.
    if (!tuzHttp1RequestWrite(method, target.view(), RIMO_VERSION_1_1, wire, wireCount, nullptr, 0, &headSize) ||
        (mode == RIMO_REQUEST_BODY_CHUNKED && !tuzHttp1ChunkEndWrite(nullptr, 0, nullptr, 0, &endSize))) {
        failOver(RIMO_REQUEST_ERROR_TARGET, "HTTP/1 request head could not be written");
        return nullptr;
    }
    xstrview urlText = tuzHttpRequestUrlText(req);
    size_t total = sizeof(rimo1requestplan);
    if (!sumSize(total, headSize) || !sumSize(total, endSize) || !sumSize(total, method.Size) ||
        !sumSize(total, urlText.Size) || !sumSize(total, target.size) || !sumSize(total, url->Host.Size) ||
        !sumSize(total, 4)) {
        return nullptr;
    }
    rimobody *body = tuzHttpRequestBody(req);
    // Taken before the plan exists, so each failure from here on must give the reference back.
    if (body && !tuzHttpBodyRef(body))
        return nullptr;
    auto *plan = static_cast<rimo1requestplan *>(tuzMalloc(total));
    if (!plan) {
        tuzHttpBodyDestroy(body);
        return nullptr;
    }
    // The layout behind the struct is head, end, then the four strings. Bytes need no alignment,
    // so no padding is reserved.
    uint8 *bytes = reinterpret_cast<uint8 *>(plan + 1);
    size_t written = 0;
    // The second pass gets the same input and exactly the measured room, so a failure means the
    // two passes disagree and is reported as internal.
    if (!tuzHttp1RequestWrite(method, target.view(), RIMO_VERSION_1_1, wire, wireCount, bytes, headSize,
                              &written) ||
        (endSize && !tuzHttp1ChunkEndWrite(nullptr, 0, bytes + headSize, endSize, &written))) {
        tuzFree(plan);
        tuzHttpBodyDestroy(body);
        contract(XERR_INTERNAL, "internal contract violation");
        return nullptr;
    }
    char *cursor = reinterpret_cast<char *>(bytes + headSize + endSize);
    plan->body = body;
    plan->bodyLength = length;
    plan->head = xbytesview{bytes, headSize};
    plan->end = xbytesview{endSize ? bytes + headSize : nullptr, endSize};
    // The order matches the string layout, because every call advances the shared cursor.
    plan->method = placeString(cursor, method);
    plan->url = placeString(cursor, urlText);
    plan->target = placeString(cursor, target.view());
    plan->host = placeString(cursor, url->Host);
    plan->port = port;
    plan->mode = mode;
    plan->secure = tuzUrlSchemeIs(url, xstrview{"https", 5});
    plan->close = user.close;
    plan->expectContinue = user.expectContinue;
    plan->size = total;
    // Any extra field causes the wipe; its contents are not examined.
    plan->wipe = extraField != nullptr;
    return plan;
}

}  // namespace

// Library-side entry that accepts an extra field. Unlike the public call it validates nothing and
// dereferences options, so the request and options must already be valid and non-null.
rimo1requestplan *tuz::rimo::requestPrepareWith(const rimorequest *request, const rimo1requestoptions *options,
                                                const rimofield *field)
{
    return prepare(request, *options, field);
}

extern "C" {

void tuzHttp1RequestOptionsInit(rimo1requestoptions *pOptions)
{
    if (!recordValid(pOptions, sizeof *pOptions)) {
        contract(XERR_ARGUMENT, "invalid argument");
        return;
    }
    pOptions->TargetForm = RIMO1_TARGET_AUTO;
    pOptions->CustomTarget = xstrview{nullptr, 0};
}

rimo1requestplan *tuzHttp1RequestPrepare(const rimorequest *pRequest, const rimo1requestoptions *pOptions)
{
    if (!recordValid(pRequest, 1) || (pOptions && !recordValid(pOptions, sizeof *pOptions))) {
        contract(XERR_ARGUMENT, "invalid argument");
        return nullptr;
    }
    rimo1requestoptions opt;
    // Works on a local copy, or on defaults when the caller passed no options.
    if (pOptions)
        memcpy(&opt, pOptions, sizeof opt);
    else
        tuzHttp1RequestOptionsInit(&opt);
    // The view's pointer and size are checked together before preparation reads through them.
    if (!extentValid(opt.CustomTarget.Data, opt.CustomTarget.Size)) {
        contract(XERR_ARGUMENT, "invalid argument");
        return nullptr;
    }
    return prepare(pRequest, opt, nullptr);
}

void tuzHttp1RequestPlanDestroy(rimo1requestplan *pPlan)
{
    if (!pPlan)
        return;
    // The body pointer lives inside the block, so its reference is dropped before the wipe would
    // erase it.
    tuzHttpBodyDestroy(pPlan->body);
    // The wipe covers the recorded total, so the head and the copied strings go along with the
    // struct. It must come before the free.
    if (pPlan->wipe)
        tuzSecureZero(pPlan, pPlan->size);
    tuzFree(pPlan);
}

xbytesview tuzHttp1RequestPlanHead(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->head : xbytesview{nullptr, 0};
}

xbytesview tuzHttp1RequestPlanEnd(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->end : xbytesview{nullptr, 0};
}

xstrview tuzHttp1RequestPlanMethod(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->method : xstrview{nullptr, 0};
}

xstrview tuzHttp1RequestPlanUrl(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->url : xstrview{nullptr, 0};
}

xstrview tuzHttp1RequestPlanTarget(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->target : xstrview{nullptr, 0};
}

xstrview tuzHttp1RequestPlanHost(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->host : xstrview{nullptr, 0};
}

uint16 tuzHttp1RequestPlanPort(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->port : 0;
}

bool tuzHttp1RequestPlanSecure(const rimo1requestplan *pPlan)
{
    return pPlan && pPlan->secure;
}

bool tuzHttp1RequestPlanClose(const rimo1requestplan *pPlan)
{
    return pPlan && pPlan->close;
}

bool tuzHttp1RequestPlanExpectContinue(const rimo1requestplan *pPlan)
{
    return pPlan && pPlan->expectContinue;
}

// The pointer is borrowed: the plan keeps its reference, and no new one is taken for the caller.
rimobody *tuzHttp1RequestPlanBody(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->body : nullptr;
}

rimorequestbodymode tuzHttp1RequestPlanBodyMode(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->mode : RIMO_REQUEST_BODY_NONE;
}

uint64 tuzHttp1RequestPlanBodyLength(const rimo1requestplan *pPlan)
{
    return pPlan ? pPlan->bodyLength : 0;
}

}  // extern "C"
