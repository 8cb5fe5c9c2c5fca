/* Application-protocol negotiation and the SNI host name: the server picks
 * the first of its own ALPN names that the client offered, the client reads
 * the single name the server chose, and the server takes the host_name entry
 * of server_name. Every list is checked whole by the strict extension-data
 * parsers before a name is returned, and results are views into the input. */
#include <tuz/tls.h>

#include <cstring>

#include "tls/hello_internal.h"

namespace tuz::tls {

namespace {

bool sameName(xstrview a, xstrview b) { return a.Size == b.Size && std::memcmp(a.Data, b.Data, a.Size) == 0; }

/* Reads a parsed list until `name`; the cursor need not be at its start. */
xtlsitemresult protocolFindIn(xtlsprotocolcursor cursor, xstrview name)
{
    xstrview entry;
    xtlsitemresult r;
    while ((r = tuzTlsProtocolsRead(&cursor, &entry)) == XTLS_ITEM_VALUE)
        if (sameName(entry, name))
            return XTLS_ITEM_VALUE;
    return r;
}

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsitemresult tuzTlsProtocolFind(xbytesview list, xstrview protocol)
{
    if (!viewValid(protocol) || protocol.Size < 1 || protocol.Size > 255) {
        argumentError("find-protocol", "TLS ALPN protocol name is invalid");
        return XTLS_ITEM_ERROR;
    }
    xtlsprotocolcursor cursor;
    if (!tuzTlsProtocols(list, &cursor))
        return XTLS_ITEM_ERROR;
    return protocolFindIn(cursor, protocol);
}

xtlsitemresult tuzTlsProtocolSelect(xbytesview offered, xbytesview preferred, xstrview *out)
{
    if (!out) {
        argumentError("select-protocol", "TLS ALPN selection output is invalid");
        return XTLS_ITEM_ERROR;
    }
    xtlsprotocolcursor peer, local;
    if (!tuzTlsProtocols(offered, &peer) || !tuzTlsProtocols(preferred, &local))
        return XTLS_ITEM_ERROR;
    // Local order wins: the first of our names the peer offered.
    xstrview name;
    xtlsitemresult r;
    while ((r = tuzTlsProtocolsRead(&local, &name)) == XTLS_ITEM_VALUE) {
        xtlsitemresult found = protocolFindIn(peer, name);
        if (found == XTLS_ITEM_DONE)
            continue;
        if (found == XTLS_ITEM_VALUE)
            *out = name;
        return found;
    }
    return r;
}

bool tuzTlsProtocolSelected(xbytesview data, xstrview *out)
{
    if (!out)
        return argumentError("selected-protocol", "TLS ALPN selected-protocol output is invalid");
    return protocolSelected(data, "selected-protocol", out);
}

xtlsitemresult tuzTlsHostName(xbytesview data, xstrview *host)
{
    if (!host) {
        argumentError("find-host-name", "TLS host-name output is invalid");
        return XTLS_ITEM_ERROR;
    }
    xtlsservernamecursor cursor;
    if (!tuzTlsServerNames(data, &cursor))
        return XTLS_ITEM_ERROR;
    // Types cannot repeat, so reading on after the host name only proves the
    // rest of the list well formed (the parser has already done so).
    xtlsservername entry;
    xstrview found{nullptr, 0};
    bool have = false;
    xtlsitemresult r;
    while ((r = tuzTlsServerNamesRead(&cursor, &entry)) == XTLS_ITEM_VALUE) {
        if (entry.Type == 0) {
            found = entry.Name;
            have = true;
        }
    }
    if (r == XTLS_ITEM_ERROR)
        return XTLS_ITEM_ERROR;
    if (!have)
        return XTLS_ITEM_DONE;
    *host = found;
    return XTLS_ITEM_VALUE;
}

}  // extern "C"
