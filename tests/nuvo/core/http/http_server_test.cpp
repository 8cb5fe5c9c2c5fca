// In-process pieces of HTTP serving: virtual-host tables (aliases, their
// refusals and messages), request resolution from Host fields and
// absolute-form targets, the loopback name check, content types and safe
// relative names.
#include "core/http/http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds the host records and the server that points at them. The pointers lead into this object's
// own members, so a copied Site would still refer to the original, and a Site must outlive a table
// built from it: the table's DefaultHost is the address of def.
struct Site {
    std::vector<NUVO_HostInfo> hosts;
    std::vector<NUVO_HostInfo *> list;
    NUVO_HostInfo def{};
    NUVO_ServerInfo server{};
    // Each entry: name, alias list (nullptr for none), enabled.
    Site(const char *defaultAliases, std::vector<std::tuple<const char *, const char *, bool>> entries,
         bool defaultEnabled = true)
    {
        def.Enabled = defaultEnabled;
        def.Name = const_cast<char *>("default");
        def.Host = const_cast<char *>(defaultAliases);
        // Sized once before any address is taken. Growing the vector inside the loop could move
        // the records and leave the pointers in list dangling.
        hosts.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            hosts[i].Name = const_cast<char *>(std::get<0>(entries[i]));
            hosts[i].Host = const_cast<char *>(std::get<1>(entries[i]));
            hosts[i].Enabled = std::get<2>(entries[i]);
            list.push_back(&hosts[i]);
        }
        server.DefaultHost = &def;
        // Borrows the vector's storage, so nothing may be added to list after this.
        server.Hosts = list.data();
        server.HostCount = uint32_t(list.size());
    }
};

// Returns the refusal message, or an empty string on success, and checks that the result and the
// message agree. After a success the caller frees the table.
std::string build(Site &s, nuvovhosttable *table)
{
    char error[256] = "";
    bool ok = nuvoVhostTableBuild(&s.server, table, error);
    EXPECT_EQ(ok, error[0] == 0) << error;
    return error;
}

// The default host already holds d.example, so the row with D.Example collides despite its
// capitals, and the message quotes the alias as the later host spells it.
TEST(HttpVhost, TableRefusals)
{
    struct Case {
        const char *aliases;
        const char *name;
        const char *message;
    } cases[] = {
        {"a.example;;b.example", "one", "virtual host 'one' contains empty domain alias"},
        {"a.example; ", "one", "virtual host 'one' contains empty domain alias"},
        {nullptr, "one", "virtual host 'one' requires domain alias"},
        {"a.example:8080", "one", "host 'one' has invalid domain alias"},
        {"a b", "one", "host 'one' has invalid domain alias"},
        {"D.Example", "one", "duplicate virtual host alias 'D.Example' (default and one)"},
        {"x.example", "", "enabled virtual host requires non-empty name"},
    };
    for (const Case &k : cases) {
        Site s("d.example", {{k.name, k.aliases, true}});
        nuvovhosttable table;
        EXPECT_EQ(build(s, &table), k.message) << (k.aliases ? k.aliases : "(none)");
        // A refused build leaves the table empty, so these cases have nothing to free.
        EXPECT_EQ(table.Count, 0u);
        EXPECT_EQ(table.Entries, nullptr);
    }
    nuvovhosttable table;
    // The temporary buffer lives until the end of the full expression, which covers the call.
    EXPECT_FALSE(nuvoVhostTableBuild(nullptr, &table, std::vector<char>(256).data()));
}

// Entries follow host order, then alias order within a host. The disabled host adds nothing and
// its empty alias list is no error; the tab before the semicolon is trimmed.
TEST(HttpVhost, AliasesInOrderAndIpLiteralsWithoutBrackets)
{
    Site s(nullptr, {{"one", "a.example; b.example", true}, {"off", "", false}, {"six", "[::1]\t;10.0.0.1", true}});
    nuvovhosttable table;
    ASSERT_EQ(build(s, &table), "");
    std::vector<std::string> aliases;
    for (uint32_t i = 0; i < table.Count; ++i)
        aliases.emplace_back(table.Entries[i].Alias, table.Entries[i].Length);
    EXPECT_EQ(aliases, (std::vector<std::string>{"a.example", "b.example", "::1", "10.0.0.1"}));
    EXPECT_EQ(table.DefaultHost, &s.def);
    nuvoVhostTableFree(&table);
    EXPECT_EQ(table.Count, 0u);
}

// Keeps the request text, the field slots and the parsed head together so they share one lifetime.
// The parser must accept the text as complete, so a doubled or malformed Host in a case below is
// refused by the resolver, not here.
struct Head {
    std::string text;
    rimofield fields[NUVO_HTTP_FIELD_SLOTS];
    rimo1head head;
    explicit Head(std::string t) : text(std::move(t))
    {
        tuzHttp1HeadInit(&head, fields, NUVO_HTTP_FIELD_SLOTS);
        EXPECT_EQ(tuzHttp1RequestParse(xbytesview{reinterpret_cast<const uint8_t *>(text.data()), text.size()}, &head,
                                       nullptr, nullptr),
                  RIMO1_READY)
            << text;
    }
};

// The result is 1 with a host, 0 when no host matches and there is no default, and -1 for a
// request to refuse. A.EXAMPLE:81 loses its port and case and finds "one"; a target naming
// b.example wins over Host: a.example and finds "two".
TEST(HttpVhost, Resolution)
{
    Site s(nullptr, {{"one", "a.example", true}, {"two", "b.example", true}});
    Site noDefault(nullptr, {{"one", "a.example", true}}, false);
    nuvovhosttable table, bare;
    ASSERT_EQ(build(s, &table), "");
    ASSERT_EQ(build(noDefault, &bare), "");
    struct Case {
        const char *head;
        bool withDefault;
        int want;
        const char *host;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: A.EXAMPLE:81\r\n\r\n", true, 1, "one"},
        {"GET / HTTP/1.1\r\nHost: unknown.example\r\n\r\n", true, 1, "default"},
        {"GET / HTTP/1.1\r\nHost: unknown.example\r\n\r\n", false, 0, nullptr},
        {"GET / HTTP/1.1\r\n\r\n", true, -1, nullptr},
        {"GET http://a.example/ HTTP/1.1\r\n\r\n", true, -1, nullptr},
        {"GET http://b.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", true, 1, "two"},
        {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: a.example\r\n\r\n", true, -1, nullptr},
        {"GET / HTTP/1.1\r\nHost: a example\r\n\r\n", true, -1, nullptr},
        {"GET / HTTP/1.0\r\n\r\n", true, 1, "default"},
        {"GET / HTTP/1.0\r\n\r\n", false, 0, nullptr},
    };
    for (const Case &k : cases) {
        Head h(k.head);
        NUVO_HostInfo *host = nullptr;
        // The flag is true only for HTTP/1.1, where a missing Host gives -1; under HTTP/1.0 the
        // same request goes to the default host.
        int got = nuvoVhostResolve(k.withDefault ? &table : &bare, &h.head, h.head.Version == RIMO_VERSION_1_1, &host);
        EXPECT_EQ(got, k.want) << k.head;
        // A failed EXPECT_EQ does not stop the test, so the result is checked again before host,
        // which may still be null, is read.
        if (k.host && got == 1) {
            EXPECT_STREQ(host->Name, k.host) << k.head;
        }
    }
    NUVO_HostInfo *host = nullptr;
    // An empty name is refused even though this table has a default host to fall back on.
    EXPECT_EQ(nuvoVhostLookup(&table, xstrview{"", 0}, &host), -1);
    nuvoVhostTableFree(&table);
    nuvoVhostTableFree(&bare);
}

// Loopback addresses, localhost and names below it pass, as do configured aliases such as
// app.example. The match needs a whole label at the end: a.b.localhost passes, xlocalhost and
// localhost.evil do not.
TEST(HttpVhost, LoopbackNames)
{
    Site s(nullptr, {{"one", "app.example", true}});
    nuvovhosttable table;
    ASSERT_EQ(build(s, &table), "");
    struct Case {
        const char *host;
        bool allowed;
    } cases[] = {{"localhost", true},    {"LOCALHOST:8080", true}, {"a.b.localhost", true}, {"127.0.0.9", true},
                 {"[::1]", true},        {"app.example", true},    {"evil.example", false}, {"localhost.evil", false},
                 {"xlocalhost", false},  {"192.168.1.1", false}};
    for (const Case &k : cases) {
        Head h(std::string("GET / HTTP/1.1\r\nHost: ") + k.host + "\r\n\r\n");
        EXPECT_EQ(nuvoVhostLoopbackNamed(&table, &h.head), k.allowed) << k.host;
    }
    nuvoVhostTableFree(&table);
}

// Only the last extension of the last path part counts, in any case: A.HTML is HTML, while the
// dots in .css and dir.v2/file start no extension and give the general binary type.
TEST(HttpStatic, ContentTypesAndSafeNames)
{
    struct Mime {
        const char *name;
        const char *type;
    } types[] = {{"a.html", "text/html; charset=utf-8"}, {"A.HTML", "text/html; charset=utf-8"},
                 {"x.tar.gz", "application/octet-stream"}, {"README", "application/octet-stream"},
                 {".css", "application/octet-stream"},     {"dir.v2/file", "application/octet-stream"},
                 {"s.mjs", "text/javascript; charset=utf-8"}, {"f.woff2", "font/woff2"}};
    for (const Mime &m : types)
        EXPECT_STREQ(nuvoMimeType(m.name), m.type) << m.name;
    // Refused are the empty name, a leading slash, a parent step, a backslash and the control
    // characters 0x01 and 0x7f.
    struct Safe {
        const char *text;
        bool safe;
    } names[] = {{"index.html", true}, {"a/b.html", true}, {"", false},       {"/abs", false},
                 {"../up", false},     {"a\\b", false},    {"a\x01", false}, {"a\x7f", false}};
    for (const Safe &n : names)
        EXPECT_EQ(nuvoSafeRelative(xstrview{n.text, strlen(n.text)}), n.safe) << n.text;
}

}  // namespace
