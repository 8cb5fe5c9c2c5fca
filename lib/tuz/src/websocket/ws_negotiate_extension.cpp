/* The Sec-WebSocket-Extensions list: items split at commas outside quoted
 * strings, a token name, then parameters that the HTTP parameter scanner
 * reads and whose values must be tokens (quoted or not). The iterators and
 * the counter share one item reader; the writer checks what it writes by
 * the same rules. */
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"

#include <algorithm>

using namespace tuz::ws;

namespace {

// Walks an extension list held in the caller's memory and hands out views into it, copying no
// text. itemRead finds the bounds of one item, checks its name and runs paramsCheck over its
// parameters, so an item is returned only when it is wholly valid. Callers keep the position: they
// start at offset 0 and pass the updated offset back until the end is reported. On an error the
// offset and the output stay unchanged. The permessage-deflate parser reads its parameters through
// the parameter iterator here.
bool blank(uint8_t c) { return c == ' ' || c == '\t'; }

size_t skipBlanks(xstrview s, size_t i)
{
    while (i < s.Size && blank(uint8_t(s.Data[i])))
        ++i;
    return i;
}

// Returns `i` itself when no token starts there. Callers use this both to detect an empty name
// and, by comparing with the size, to test that a whole view is one token.
size_t tokenEnd(xstrview s, size_t i)
{
    while (i < s.Size && tuzHttpTokenChar(uint8_t(s.Data[i])))
        ++i;
    return i;
}

xstrview sub(xstrview s, size_t from, size_t to) { return xstrview{s.Data + from, to - from}; }

bool grammarError(cstr operation, cstr message)
{
    return raise(XERR_PROTOCOL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_EXTENSION, operation, message);
}

/* One parameter of an item's parameter text from `offset`; a value must be
 * a token or a quoted string holding one. */
rimonext paramRead(xstrview params, size_t &offset, rimoparam &param, cstr operation)
{
    // The scan advances a copy, so offset and param keep their values when the parameter is
    // refused.
    size_t at = offset;
    rimoparam p;
    rimonext r = tuzHttpParamNext(params, &at, &p);
    if (r == RIMO_NEXT_ERROR) {
        raiseWrap(XERR_PROTOCOL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_EXTENSION, operation,
                  "invalid WebSocket extension parameter syntax");
        return r;
    }
    if (r == RIMO_NEXT_END) {
        // An end on the first read of text that isn't empty means it held no parameter, such as
        // blanks alone after the semicolon. Empty text is a plain end.
        if (offset == 0 && params.Size) {
            grammarError(operation, "WebSocket extension parameter list is empty");
            return RIMO_NEXT_ERROR;
        }
        offset = params.Size;
        return r;
    }
    // A parameter without a value is allowed; only a value that is present must be a token.
    if ((p.Flags & RIMO_PARAM_HAS_VALUE) && !tuzHttpParamTokenValid(&p)) {
        grammarError(operation, "WebSocket extension parameter value is not a token");
        return RIMO_NEXT_ERROR;
    }
    offset = at;
    param = p;
    return r;
}

/* A whole parameter text: at least one parameter, each valid. */
bool paramsCheck(xstrview params, cstr operation)
{
    size_t offset = 0;
    rimoparam p;
    // Catches "name;" with nothing after the semicolon, which paramRead would report as a normal
    // end.
    if (!params.Size)
        return grammarError(operation, "WebSocket extension parameter list is empty");
    for (rimonext r; (r = paramRead(params, offset, p, operation)) != RIMO_NEXT_END;)
        if (r == RIMO_NEXT_ERROR)
            return false;
    return true;
}

/* The item after `offset`, its name and parameters checked; offset moves
 * past the comma that ends it. */
rimonext itemRead(xstrview list, size_t &offset, xwsextension &item, cstr operation)
{
    size_t i = offset;
    // Empty members are skipped, so ", ,foo" yields foo.
    while (i < list.Size && (blank(uint8_t(list.Data[i])) || list.Data[i] == ','))
        ++i;
    if (i == list.Size) {
        // A list of nothing but commas and blanks is an error, while an empty list simply ends.
        // After an earlier item, trailing commas are accepted as the end.
        if (offset == 0 && list.Size) {
            grammarError(operation, "WebSocket extension field contains no extension");
            return RIMO_NEXT_ERROR;
        }
        offset = list.Size;
        item = xwsextension{};
        return RIMO_NEXT_END;
    }
    // The item ends at a comma outside quotes.
    size_t end = i;
    // Inside quotes a backslash also skips the next character, so an escaped quote doesn't close
    // the string. In a; x="1,2", b the first item therefore ends at the second comma. The bound on
    // the skip keeps end within the list.
    for (bool quoted = false; end < list.Size && (quoted || list.Data[end] != ','); ++end) {
        if (list.Data[end] == '"')
            quoted = !quoted;
        else if (quoted && list.Data[end] == '\\' && end + 1 < list.Size)
            ++end;
    }
    // The next position is taken before the trim below moves end back from the comma.
    size_t next = end < list.Size ? end + 1 : end;
    while (end > i && blank(uint8_t(list.Data[end - 1])))
        --end;
    size_t nameEnd = tokenEnd(list, i);
    if (nameEnd == i) {
        grammarError(operation, "WebSocket extension name is not a token");
        return RIMO_NEXT_ERROR;
    }
    // Trailing blanks can carry j past the trimmed end: for "foo , bar" end is 3 and j is 4. That
    // counts as a bare name, hence the test j < end rather than a look at the character.
    size_t j = skipBlanks(list, nameEnd);
    xwsextension e{sub(list, i, nameEnd), xstrview{list.Data + end, 0}};
    if (j < end) {
        if (list.Data[j] != ';') {
            grammarError(operation, "WebSocket extension name is followed by invalid data");
            return RIMO_NEXT_ERROR;
        }
        // For "foo; a=1, bar" end is 8, next is 9 and the parameters are " a=1", with the leading
        // blank kept.
        e.Parameters = sub(list, j + 1, end);
        if (!paramsCheck(e.Parameters, operation))
            return RIMO_NEXT_ERROR;
    }
    offset = next;
    item = e;
    return RIMO_NEXT_ITEM;
}

// The message comes first and the operation second, the reverse of grammarError; both are strings,
// so the compiler won't notice a swap.
bool argumentError(cstr domainMessage, cstr operation)
{
    return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, operation, domainMessage);
}

}  // namespace

extern "C" {

rimonext tuzWsExtensionNext(xstrview Extensions, size_t *pOffset, xwsextension *pExtension)
{
    cstr op = "extension";
    Span spans[] = {span(Extensions), span(pOffset), span(pExtension)};
    if (!viewOk(spans[0]) || !recordOk(spans[1]) || !recordOk(spans[2]) || !allApart(spans)) {
        argumentError("invalid WebSocket extension iterator arguments", op);
        return RIMO_NEXT_ERROR;
    }
    size_t offset = load<size_t>(pOffset);
    // An offset equal to the size is valid: it is where the end leaves it, and a further call
    // reports the end again.
    if (offset > Extensions.Size) {
        argumentError("WebSocket extension iterator offset is out of range", op);
        return RIMO_NEXT_ERROR;
    }
    xwsextension item;
    rimonext r = itemRead(Extensions, offset, item, op);
    if (r != RIMO_NEXT_ERROR) {
        store(pOffset, offset);
        store(pExtension, item);
    }
    return r;
}

// Counts by reading every item in full, so success also means that the whole list is valid. An
// empty list counts 0, and pCount isn't written on failure.
bool tuzWsExtensionCount(xstrview Extensions, size_t *pCount)
{
    cstr op = "extension-count";
    if (!viewOk(span(Extensions)) || !recordOk(span(pCount)) || !apart(span(Extensions), span(pCount)))
        return argumentError("invalid WebSocket extension count output", op);
    size_t offset = 0, count = 0;
    xwsextension item;
    for (rimonext r; (r = itemRead(Extensions, offset, item, op)) != RIMO_NEXT_END; ++count) {
        if (r == RIMO_NEXT_ERROR)
            return false;
        // Tested before the loop's increment, which would wrap to 0.
        if (count == SIZE_MAX)
            return raise(XERR_RANGE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_EXTENSION, op,
                         "WebSocket extension count overflowed");
    }
    store(pCount, count);
    return true;
}

rimonext tuzWsExtensionParamNext(const xwsextension *pExtension, size_t *pOffset, rimoparam *pParam)
{
    cstr op = "extension-parameter";
    Span records[] = {span(pExtension), span(pOffset), span(pParam)};
    if (!recordOk(records[0]) || !recordOk(records[1]) || !recordOk(records[2]) || !allApart(records)) {
        argumentError("invalid WebSocket extension parameter iterator arguments", op);
        return RIMO_NEXT_ERROR;
    }
    auto e = load<xwsextension>(pExtension);
    Span views[] = {span(e.Name), span(e.Parameters)};
    // The records about to be written must not cover the text being read; the two views aren't
    // compared with each other.
    if (!viewOk(views[0]) || !viewOk(views[1]) || !apart(views[0], records[1]) || !apart(views[0], records[2]) ||
        !apart(views[1], records[1]) || !apart(views[1], records[2])) {
        argumentError("invalid WebSocket extension parameter ranges", op);
        return RIMO_NEXT_ERROR;
    }
    size_t offset = load<size_t>(pOffset);
    if (offset > e.Parameters.Size) {
        argumentError("WebSocket extension parameter offset is out of range", op);
        return RIMO_NEXT_ERROR;
    }
    // The record may have been filled by the caller rather than by tuzWsExtensionNext, so the name
    // is checked again. The cleared record stored at the end of a list is refused here too.
    if (!e.Name.Size || tokenEnd(e.Name, 0) != e.Name.Size) {
        grammarError(op, "WebSocket extension name is not a token");
        return RIMO_NEXT_ERROR;
    }
    // Zeroed because paramRead leaves it alone at the end, where it is still stored.
    rimoparam p{};
    rimonext r = paramRead(e.Parameters, offset, p, op);
    if (r != RIMO_NEXT_ERROR) {
        store(pOffset, offset);
        store(pParam, p);
    }
    return r;
}

// Parameters is the text after the first semicolon, as the iterator returns it. A null output with
// capacity 0 asks only for the size.
bool tuzWsExtensionWrite(xstrview Name, xstrview Parameters, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr op = "extension-write";
    if (!viewOk(span(Name)) || !viewOk(span(Parameters)) || !recordOk(span(pSize)) || (!pOutput && iCapacity) ||
        !tuzMemRangeValid(pOutput, iCapacity))
        return argumentError("invalid WebSocket extension output arguments", op);
    if (!Name.Size || tokenEnd(Name, 0) != Name.Size)
        return raise(XERR_VALUE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_EXTENSION, op,
                     "WebSocket extension name is not a token");
    if (Parameters.Size && !paramsCheck(Parameters, op))
        return false;
    // A blank is added only if the text doesn't begin with one, so items read by the iterator
    // don't gain blanks when written back. "foo" with "a=1" takes 3 + 2 + 3 = 8 bytes, and with "
    // a=1" 3 + 1 + 4 = 8, for the same text.
    bool gap = Parameters.Size && !blank(uint8_t(Parameters.Data[0]));
    size_t size = Name.Size;
    if (Parameters.Size && (__builtin_add_overflow(size, size_t(1 + gap), &size) ||
                            __builtin_add_overflow(size, Parameters.Size, &size)))
        return raise(XERR_RANGE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_OUTPUT, op,
                     "WebSocket extension output size overflowed");
    if (pOutput) {
        Span out{pOutput, std::min(size, iCapacity)};
        if (!apart(out, span(Name)) || !apart(out, span(Parameters)) || !apart(out, span(pSize)))
            return argumentError("WebSocket extension output overlaps its inputs", op);
    }
    // Stored before the capacity test so that a failed call still tells the needed size; the
    // output is written in full or not at all.
    store(pSize, size);
    if (!pOutput)
        return true;
    if (iCapacity < size)
        return raise(XERR_RANGE, kHandshakeDomain, XWS_HANDSHAKE_ERROR_OUTPUT, op,
                     "WebSocket extension output is too small");
    auto *out = static_cast<char *>(pOutput);
    memcpy(out, Name.Data, Name.Size);
    out += Name.Size;
    if (Parameters.Size) {
        *out++ = ';';
        if (gap)
            *out++ = ' ';
        memcpy(out, Parameters.Data, Parameters.Size);
    }
    return true;
}

}  // extern "C"
