/* The Sec-WebSocket-Protocol list: tokens separated by single commas with
 * optional blanks, stricter than the general HTTP list (no empty members).
 * Validation and selection also refuse a token named twice; lists are short,
 * so each token is compared with the ones before it. */
#include "websocket/ws_deflate_internal.h"

using namespace tuz::ws;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

size_t skipBlanks(xstrview s, size_t i)
{
    while (i < s.Size && blank(s.Data[i]))
        ++i;
    return i;
}

/* The token at `offset`; offset moves past the comma after it or to the end.
 * Touches nothing on ERROR. */
rimonext protocolRead(xstrview list, size_t &offset, xstrview &token)
{
    size_t i = skipBlanks(list, offset);
    if (i == list.Size) {
        if (offset == 0 && list.Size)
            return RIMO_NEXT_ERROR; // blanks only
        offset = list.Size;
        token = xstrview{};
        return RIMO_NEXT_END;
    }
    size_t end = i;
    while (end < list.Size && !blank(list.Data[end]) && list.Data[end] != ',')
        if (!tuzHttpTokenChar(uint8_t(list.Data[end++])))
            return RIMO_NEXT_ERROR;
    if (end == i)
        return RIMO_NEXT_ERROR; // leading comma
    size_t next = skipBlanks(list, end);
    if (next < list.Size) {
        if (list.Data[next] != ',')
            return RIMO_NEXT_ERROR; // tokens apart by blanks only
        size_t after = skipBlanks(list, ++next);
        if (after == list.Size || list.Data[after] == ',')
            return RIMO_NEXT_ERROR; // trailing or doubled comma
    }
    offset = next;
    token = xstrview{list.Data + i, end - i};
    return RIMO_NEXT_ITEM;
}

/* Whether `token` is one of the list's tokens that start before `limit`. */
bool listedBefore(xstrview list, xstrview token, size_t limit)
{
    size_t offset = 0;
    xstrview t;
    while (offset < limit && protocolRead(list, offset, t) == RIMO_NEXT_ITEM)
        if (t.Data < list.Data + limit && tuzHttpViewEqual(t, token))
            return true;
    return false;
}

/* The list rule with unique tokens; sets no error. */
bool listValid(xstrview list)
{
    if (!viewOk(span(list)))
        return false;
    size_t offset = 0;
    xstrview t;
    for (rimonext r; (r = protocolRead(list, offset, t)) != RIMO_NEXT_END;)
        if (r == RIMO_NEXT_ERROR || listedBefore(list, t, size_t(t.Data - list.Data)))
            return false;
    return true;
}

bool listError(cstr operation)
{
    return raise(XERR_PROTOCOL, kHandshakeDomain, XWS_HANDSHAKE_ERROR_PROTOCOL, operation,
                 "invalid Sec-WebSocket-Protocol list");
}

}  // namespace

extern "C" {

rimonext tuzWsProtocolNext(xstrview Protocols, size_t *pOffset, xstrview *pProtocol)
{
    cstr op = "iterate-websocket-protocol";
    Span spans[] = {span(Protocols), span(pOffset), span(pProtocol)};
    if (!viewOk(spans[0]) || !recordOk(spans[1]) || !recordOk(spans[2]) || !allApart(spans)) {
        raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, op,
              "invalid WebSocket protocol iterator argument");
        return RIMO_NEXT_ERROR;
    }
    size_t offset = load<size_t>(pOffset);
    if (offset > Protocols.Size) {
        raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, op,
              "WebSocket protocol iterator offset is out of range");
        return RIMO_NEXT_ERROR;
    }
    xstrview token;
    rimonext r = protocolRead(Protocols, offset, token);
    if (r == RIMO_NEXT_ERROR) {
        listError(op);
        return r;
    }
    store(pOffset, offset);
    store(pProtocol, token);
    return r;
}

bool tuzWsProtocolsValid(xstrview Protocols) { return listValid(Protocols); }

bool tuzWsProtocolListValid(xstrview Protocols) { return listValid(Protocols); }

bool tuzWsProtocolsHas(xstrview Protocols, xstrview Protocol)
{
    if (!viewOk(span(Protocol)) || !Protocol.Size || !listValid(Protocols))
        return false;
    for (size_t i = 0; i < Protocol.Size; ++i)
        if (!tuzHttpTokenChar(uint8_t(Protocol.Data[i])))
            return false;
    return listedBefore(Protocols, Protocol, Protocols.Size);
}

bool tuzWsProtocolSelect(xstrview Client, xstrview Server, xstrview *pSelected)
{
    cstr op = "select-websocket-protocol";
    if (!viewOk(span(Client)) || !viewOk(span(Server)) || !recordOk(span(pSelected)) ||
        !apart(span(pSelected), span(Client)) || !apart(span(pSelected), span(Server)))
        return raise(XERR_ARGUMENT, kHandshakeDomain, XWS_HANDSHAKE_ERROR_ARGUMENT, op,
                     "invalid WebSocket protocol selection argument");
    if (!listValid(Client) || !listValid(Server))
        return listError(op);
    size_t offset = 0;
    xstrview t, selected{};
    while (protocolRead(Client, offset, t) == RIMO_NEXT_ITEM)
        if (listedBefore(Server, t, Server.Size)) {
            selected = t;
            break;
        }
    store(pSelected, selected);
    return true;
}

}  // extern "C"
