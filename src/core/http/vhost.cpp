/* Virtual hosts of an HTTP server: every alias of every enabled host mapped
 * to its host, checked for emptiness, ports and duplicates before a server
 * is assembled, and the host of each request chosen from its absolute-form
 * authority or its Host field. Built before the server accepts, read-only
 * afterwards (engine workers resolve without locks). */
#include "core/http/http_server.h"

#include <tuz/memory.h>
#include <tuz/string.h>

#include <cstring>

namespace {

// Builds and queries the alias table that ties request names to hosts. nuvoVhostTableBuild passes
// the default host and then the listed ones through addHost, which splits each alias list and
// hands every parsed name to addAlias. For a request, requestName extracts the addressed name and
// nuvoVhostLookup scans the table for it, falling back on the default host. The two loopback
// checks share loopbackKnown, which accepts the table's aliases as well as loopback names. The
// table owns its alias copies but only borrows the hosts, so they must outlive it.
constexpr xstrview kHostField = TUZ_STR_INIT("Host");

const char *nameOf(const NUVO_HostInfo *h) { return h && h->Name ? h->Name : "?"; }

// Narrows the view without copying; a piece of nothing but blanks ends with size 0, which addHost
// reports as an empty alias.
xstrview trimBlanks(xstrview s)
{
    while (s.Size && (s.Data[0] == ' ' || s.Data[0] == '\t'))
        s = xstrview{s.Data + 1, s.Size - 1};
    while (s.Size && (s.Data[s.Size - 1] == ' ' || s.Data[s.Size - 1] == '\t'))
        --s.Size;
    return s;
}

// The scan covers the aliases of every host added so far, the same host's included, so
// "a.example;a.example" on one host fails too.
bool addAlias(nuvovhosttable *t, xstrview alias, NUVO_HostInfo *host, char *error)
{
    for (uint32_t i = 0; i < t->Count; ++i) {
        const nuvovhostentry &e = t->Entries[i];
        if (tuzHttpTokenEqual(xstrview{e.Alias, e.Length}, alias)) {
            nuvoFormatMessage(error, "duplicate virtual host alias '%.*s' (%s and %s)", int(alias.Size), alias.Data,
                              nameOf(e.Host), nameOf(host));
            return false;
        }
    }
    auto *grown = static_cast<nuvovhostentry *>(tuzRealloc(t->Entries, (t->Count + 1) * sizeof(nuvovhostentry)));
    char *copy = grown ? static_cast<char *>(tuzMalloc(alias.Size + 1)) : nullptr;
    // Stored even when the copy failed, because the reallocation has already replaced the old
    // array. Count is still unchanged, so nuvoVhostTableFree sees only complete entries.
    if (grown)
        t->Entries = grown;
    if (!copy) {
        nuvoFormatMessage(error, "out of memory while building virtual host aliases");
        return false;
    }
    memcpy(copy, alias.Data, alias.Size);
    copy[alias.Size] = 0;
    t->Entries[t->Count++] = nuvovhostentry{copy, alias.Size, host};
    return true;
}

// Null and disabled hosts are skipped as a success. needsAlias is false only for the default host,
// which lookups can reach without an alias.
bool addHost(nuvovhosttable *t, NUVO_HostInfo *host, bool needsAlias, char *error)
{
    if (!host || !host->Enabled)
        return true;
    if (!host->Name || !*host->Name) {
        nuvoFormatMessage(error, "enabled virtual host requires non-empty name");
        return false;
    }
    const char *list = host->Host ? host->Host : "";
    if (!*list) {
        if (needsAlias)
            nuvoFormatMessage(error, "virtual host '%s' requires domain alias", host->Name);
        return !needsAlias;
    }
    // "a.example; b.example" yields two trimmed pieces. A trailing ';' leaves p at the terminator,
    // so the last piece is empty and the whole list is refused.
    for (const char *p = list;;) {
        const char *end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        xstrview piece = trimBlanks(xstrview{p, n});
        if (piece.Size == 0) {
            nuvoFormatMessage(error, "virtual host '%s' contains empty domain alias", host->Name);
            return false;
        }
        rimoauthority a;
        // A port is refused because requests are matched on the host part alone; an alias applies
        // whatever port the client names.
        if (!tuzHttpHostParse(piece, &a) || a.Host.Size == 0 || (a.Flags & RIMO_AUTHORITY_HAS_PORT)) {
            tuzClearError();
            nuvoFormatMessage(error, "host '%s' has invalid domain alias", host->Name);
            return false;
        }
        if (!addAlias(t, a.Host, host, error))
            return false;
        if (!end)
            return true;
        p = end + 1;
    }
}

// The name a request addresses: -1 malformed, 0 none (HTTP/1.0 without Host), 1 *name set.
int requestName(const rimo1head *head, bool http11, xstrview *name)
{
    const rimofield *field = nullptr;
    if (tuzHttpFieldGetUnique(head->Fields, head->FieldCount, kHostField, &field) == RIMO_NEXT_ERROR) {
        tuzClearError();
        return -1;
    }
    rimoauthority fieldHost{};
    // Parsed before the target is looked at, so a malformed Host refuses the request even where an
    // absolute target would override it.
    if (field && !tuzHttpHostParse(field->Value, &fieldHost)) {
        tuzClearError();
        return -1;
    }
    rimotarget target;
    if (!tuzHttpTargetParse(head->Method, head->Target, &target)) {
        tuzClearError();
        return -1;
    }
    // Must precede the target form check: HTTP/1.1 requires Host even with an absolute target.
    if (!field && http11)
        return -1;
    if (target.Form == RIMO_TARGET_ABSOLUTE || target.Form == RIMO_TARGET_AUTHORITY) {
        *name = target.Host.Host;
        return 1;
    }
    if (!field)
        return 0;
    *name = fieldHost.Host;
    return 1;
}

bool loopbackName(xstrview name)
{
    static constexpr char kLocal[] = "localhost";
    constexpr size_t n = sizeof kLocal - 1;
    if (tuzHttpTokenEqual(name, xstrview{kLocal, n}))
        return true;
    // Accepts subdomains: in "app.localhost" (13 characters, n = 9) the dot is at index 3.
    // "mylocalhost" has no dot before the suffix, and ".localhost" is too short to pass the size
    // test.
    if (name.Size > n + 1 && name.Data[name.Size - n - 1] == '.' &&
        tuzHttpTokenEqual(xstrview{name.Data + name.Size - n, n}, xstrview{kLocal, n}))
        return true;
    char text[64];
    // The address parser gets terminated text, so at most 63 characters fit; a longer name is
    // taken as not loopback.
    if (name.Size == 0 || name.Size >= sizeof text)
        return false;
    memcpy(text, name.Data, name.Size);
    text[name.Size] = 0;
    xnetaddr address;
    bool parsed = tuzNetAddrParse(&address, text, 0);
    if (!parsed)
        tuzClearError();
    return parsed && tuzNetAddrIsLoopback(&address);
}

// A loopback name or address, or one of the table's aliases.
bool loopbackKnown(const nuvovhosttable *table, xstrview name)
{
    if (loopbackName(name))
        return true;
    for (uint32_t i = 0; i < table->Count; ++i)
        if (tuzHttpTokenEqual(xstrview{table->Entries[i].Alias, table->Entries[i].Length}, name))
            return true;
    return false;
}

}  // namespace

extern "C" {

// The table is reset without freeing, so one built earlier must go through nuvoVhostTableFree
// first. On failure it is left empty.
bool nuvoVhostTableBuild(const NUVO_ServerInfo *server, nuvovhosttable *table, char *error)
{
    if (!table)
        return false;
    *table = nuvovhosttable{};
    if (!server || !server->DefaultHost) {
        nuvoFormatMessage(error, "invalid virtual host table input");
        return false;
    }
    NUVO_HostInfo *def = server->DefaultHost;
    // With a disabled default host, a name that matches no alias resolves to 0 instead of falling
    // back.
    table->DefaultHost = def->Enabled ? def : nullptr;
    bool ok = addHost(table, def, false, error);
    for (uint32_t i = 0; ok && i < server->HostCount; ++i)
        ok = addHost(table, server->Hosts[i], true, error);
    if (!ok)
        nuvoVhostTableFree(table);
    return ok;
}

void nuvoVhostTableFree(nuvovhosttable *table)
{
    if (!table)
        return;
    for (uint32_t i = 0; i < table->Count; ++i)
        tuzFree(table->Entries[i].Alias);
    tuzFree(table->Entries);
    *table = nuvovhosttable{};
}

// Returns 1 with *host set, 0 when nothing matches and there is no default, -1 for an empty name;
// *host is written only with 1. Aliases are unique, so the first match is the only one.
int nuvoVhostLookup(const nuvovhosttable *table, xstrview name, NUVO_HostInfo **host)
{
    if (name.Size == 0)
        return -1;
    for (uint32_t i = 0; i < table->Count; ++i) {
        const nuvovhostentry &e = table->Entries[i];
        if (tuzHttpTokenEqual(xstrview{e.Alias, e.Length}, name)) {
            *host = e.Host;
            return 1;
        }
    }
    if (!table->DefaultHost)
        return 0;
    *host = table->DefaultHost;
    return 1;
}

int nuvoVhostResolve(const nuvovhosttable *table, const rimo1head *head, bool http11, NUVO_HostInfo **host)
{
    xstrview name{};
    int named = requestName(head, http11, &name);
    if (named < 0)
        return -1;
    // Handled here because nuvoVhostLookup would report the empty name as malformed.
    if (named == 0) {
        if (!table->DefaultHost)
            return 0;
        *host = table->DefaultHost;
        return 1;
    }
    return nuvoVhostLookup(table, name, host);
}

bool nuvoVhostLoopbackNamed(const nuvovhosttable *table, const rimo1head *head)
{
    xstrview name{};
    int named = requestName(head, head->Version == RIMO_VERSION_1_1, &name);
    // Also true when no name could be read; nuvoWsUpgradeCheck calls nuvoVhostResolve first, which
    // has by then turned a malformed head into a 400.
    return named <= 0 || loopbackKnown(table, name);
}

bool nuvoVhostLoopbackOrigin(const nuvovhosttable *table, const rimo1head *head)
{
    const rimofield *field = nullptr;
    if (tuzHttpFieldGetUnique(head->Fields, head->FieldCount, TUZ_STR_LITERAL("Origin"), &field) ==
        RIMO_NEXT_ERROR) {
        tuzClearError();
        return false;
    }
    // A request without Origin passes; only one that is present has to name a known host.
    if (!field)
        return true;
    // scheme "://" host [":" port], nothing after: an opaque "null" has no host.
    xstrview origin = trimBlanks(field->Value);
    const char *at = nullptr;
    for (size_t i = 0; i + 3 <= origin.Size && !at; ++i)
        if (memcmp(origin.Data + i, "://", 3) == 0)
            at = origin.Data + i + 3;
    // Refuses a value without a separator and one with an empty scheme, such as "://localhost".
    if (!at || at == origin.Data + 3)
        return false;
    xstrview authority{at, size_t(origin.Data + origin.Size - at)};
    rimoauthority a;
    if (authority.Size == 0 || memchr(authority.Data, '/', authority.Size) || !tuzHttpHostParse(authority, &a)) {
        tuzClearError();
        return false;
    }
    return a.Host.Size != 0 && loopbackKnown(table, a.Host);
}

}  // extern "C"
