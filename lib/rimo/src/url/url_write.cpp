/* Writing a record back as text: the whole reference, the authority, host
 * and port, and the origin-form target, under the writer contract. */
#include "url/url_internal.h"

namespace tuz::rimo::url {

namespace {

/* The decimal digits of v into out (5 bytes); returns the count. */
size_t decimal(uint16_t v, char *out)
{
    // Five digits hold the largest value, 65535. They are produced lowest first and then reversed,
    // and the do loop makes 0 come out as "0" rather than as nothing.
    char digits[5];
    size_t n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v = uint16_t(v / 10);
    } while (v);
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

// The values index kOperation, so both lists must keep the same order.
enum class Part { Reference, Authority, Host, Target };

constexpr cstr kOperation[] = {"url-write", "url-authority-write", "url-host-write", "url-target-write"};

/* One writer over a loaded record: checks the part's needs, sizes, writes. */
bool writePart(Part part, const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr operation = kOperation[int(part)];
    xurl url;
    if (!loadRecord(pUrl, url))
        return argumentError(operation);
    // The loaded copy supplies the views for the overlap check, so loading has to come first.
    // Nothing is stored through pSize until this has passed.
    if (!writerArgsValid(RecordInputs(url).args(pUrl), pOutput, iCapacity, pSize))
        return false;
    storeSize(pSize, 0);
    bool ok = recordValid(url);
    if (part == Part::Authority || part == Part::Host)
        ok = ok && (url.Flags & XURL_HAS_AUTHORITY);
    // A target must start with a slash: "a/b" is refused, while an empty path is accepted because
    // compose writes "/" for it.
    if (part == Part::Target)
        ok = ok && (!url.Path.Size || url.Path.Data[0] == '/');
    if (!ok)
        return valueError(operation);
    auto compose = [&](Out &o) {
        switch (part) {
        case Part::Reference:
            putHead(o, url);
            o.put(url.Path);
            putTail(o, url);
            break;
        case Part::Authority:
        case Part::Host:
            // The host form drops only the user info; brackets and port are still written.
            putAuthority(o, url, part == Part::Authority);
            break;
        case Part::Target:
            // An empty path with query "x=1" gives "/?x=1". The fragment is left out of a target.
            if (url.Path.Size)
                o.put(url.Path);
            else
                o.put('/');
            if (url.Flags & XURL_HAS_QUERY) {
                o.put('?');
                o.put(url.Query);
            }
            break;
        }
    };
    return writeComposed(operation, compose, pOutput, iCapacity, pSize);
}

}  // namespace

// Flags decide which delimiters appear. User info "u", literal host "::1" and port 8080 give
// "u@[::1]:8080".
void putAuthority(Out &o, const xurl &url, bool withUserInfo)
{
    if (withUserInfo && (url.Flags & XURL_HAS_USERINFO)) {
        o.put(url.UserInfo);
        o.put('@');
    }
    bool literal = url.Flags & XURL_HOST_IP_LITERAL;
    if (literal)
        o.put('[');
    o.put(url.Host);
    if (literal)
        o.put(']');
    if (!(url.Flags & XURL_HAS_PORT))
        return;
    o.put(':');
    // A port that is present but empty keeps its colon, so "host:" is written back unchanged.
    if (url.Flags & XURL_PORT_EMPTY)
        return;
    // The port's own text wins over the number, so its spelling is kept; digits are made only when
    // there is no text.
    if (url.PortText.Size) {
        o.put(url.PortText);
    } else {
        char digits[5];
        o.put(digits, decimal(url.Port, digits));
    }
}

void putHead(Out &o, const xurl &url)
{
    if (url.Flags & XURL_HAS_SCHEME) {
        o.put(url.Scheme);
        o.put(':');
    }
    if (url.Flags & XURL_HAS_AUTHORITY) {
        o.put("//", 2);
        putAuthority(o, url, true);
    }
}

void putTail(Out &o, const xurl &url)
{
    // Query goes before fragment, since a "?" after "#" would belong to the fragment. A present
    // but empty part still writes its delimiter.
    if (url.Flags & XURL_HAS_QUERY) {
        o.put('?');
        o.put(url.Query);
    }
    if (url.Flags & XURL_HAS_FRAGMENT) {
        o.put('#');
        o.put(url.Fragment);
    }
}

bool writerArgsValid(const WriterArgs &a, const void *output, size_t capacity, const size_t *pSize)
{
    // pSize is required, and a null output is accepted only with capacity 0, which asks for the
    // size alone.
    if (!pSize || !extentValid(pSize, sizeof *pSize) || (!output && capacity) || !extentValid(output, capacity))
        return argumentError("url-write-arguments");
    // Storing the size or the text must not change the record, nor may one overwrite the other.
    if (overlaps(pSize, sizeof *pSize, a.record, a.recordSize) ||
        overlaps(output, capacity, pSize, sizeof *pSize) || overlaps(output, capacity, a.record, a.recordSize))
        return argumentError("url-write-arguments");
    for (size_t i = 0; i < a.inputCount; ++i) {
        xstrview v = a.inputs[i];
        if (!viewValid(v))
            continue; // a malformed view fails the record check
        // outputMayOverlapInputs lifts the check for the output only; the size word must stay
        // clear of every valid input view.
        if (overlaps(pSize, sizeof *pSize, v) || (!a.outputMayOverlapInputs && overlaps(output, capacity, v)))
            return argumentError("url-write-arguments");
    }
    return true;
}

// The build variant of the check above: the size pointer is optional, and there is no caller's
// output buffer to compare.
bool buildSizeValid(const WriterArgs &a, const size_t *pSize)
{
    if (!pSize)
        return true;
    if (!extentValid(pSize, sizeof *pSize) || overlaps(pSize, sizeof *pSize, a.record, a.recordSize))
        return argumentError("url-build-arguments");
    for (size_t i = 0; i < a.inputCount; ++i)
        if (viewValid(a.inputs[i]) && overlaps(pSize, sizeof *pSize, a.inputs[i]))
            return argumentError("url-build-arguments");
    return true;
}

// Decides what follows once the size is known. With size 12 and capacity 8 it stores 12 and fails,
// so the caller learns how much room is needed; on overflow *pSize is not touched here.
Sized writerSized(cstr operation, bool overflow, size_t size, const void *output, size_t capacity, size_t *pSize)
{
    if (overflow) {
        sizeOverflow(operation);
        return Sized::Failed;
    }
    storeSize(pSize, size);
    // Tested before the capacity, because a size query passes capacity 0 and would otherwise fail
    // as too small.
    if (!output)
        return Sized::Answered;
    if (capacity < size) {
        outOfRange(operation);
        return Sized::Failed;
    }
    return Sized::Write;
}

}  // namespace tuz::rimo::url

using namespace tuz::rimo;
using namespace tuz::rimo::url;

extern "C" {

bool tuzUrlWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return writePart(Part::Reference, pUrl, pOutput, iCapacity, pSize);
}

bool tuzUrlAuthorityWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return writePart(Part::Authority, pUrl, pOutput, iCapacity, pSize);
}

bool tuzUrlHostWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return writePart(Part::Host, pUrl, pOutput, iCapacity, pSize);
}

bool tuzUrlTargetWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return writePart(Part::Target, pUrl, pOutput, iCapacity, pSize);
}

str tuzUrlBuild(const xurl *pUrl, size_t *pSize)
{
    xurl url;
    if (!loadRecord(pUrl, url)) {
        argumentError("url-build");
        return nullptr;
    }
    if (!buildSizeValid(RecordInputs(url).args(pUrl), pSize))
        return nullptr;
    // The writer given here loads pUrl again on each call, so the record must stay unchanged until
    // the build returns.
    return buildWith(
        "url-build", [&](void *out, size_t capacity, size_t *size) { return tuzUrlWrite(pUrl, out, capacity, size); },
        pSize);
}

}  // extern "C"
