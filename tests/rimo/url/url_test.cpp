// URL parsing, the record check, ports and schemes, the writers and their
// contract, dot-segment removal and resolution (RFC 3986 tables).
#include <cstdint>
#include <vector>

#include "url_test_util.h"

namespace {

constexpr uint32_t A = XURL_HAS_AUTHORITY | XURL_HAS_HOST;

// One expected record. A component that is absent and one that is empty are both "" here, so the
// flags alone tell "x" from "x?#".
struct Parsed {
    const char *text;
    uint32_t flags;
    const char *scheme, *userInfo, *host, *portText;
    uint16_t port;
    const char *path, *query, *fragment;
};

TEST(UrlParse, ComponentsAndFlags)
{
    // Components are kept as written: "%41b" is not decoded, and "00080" stays in the port text
    // beside the value 80. The port has three states. "h:" sets XURL_PORT_EMPTY, "h:0" sets
    // XURL_PORT_VALUE with 0, and "h:99999" sets neither, leaving Port 0 and the digits in the
    // text. Only the first "?" opens the query, so "?a:b/c?d#e?f/" has the query "a:b/c?d" and the
    // fragment "e?f/". A colon behind a slash, as in "a/b:c", makes no scheme.
    const Parsed cases[] = {
        {"http://[::1]:8080/x", XURL_HAS_SCHEME | A | XURL_HAS_PORT | XURL_HOST_IP_LITERAL | XURL_PORT_VALUE, "http",
         "", "::1", "8080", 8080, "/x", "", ""},
        {"http://h:00080", XURL_HAS_SCHEME | A | XURL_HAS_PORT | XURL_PORT_VALUE, "http", "", "h", "00080", 80, "", "",
         ""},
        {"http://h:99999/", XURL_HAS_SCHEME | A | XURL_HAS_PORT, "http", "", "h", "99999", 0, "/", "", ""},
        {"http://h:", XURL_HAS_SCHEME | A | XURL_HAS_PORT | XURL_PORT_EMPTY, "http", "", "h", "", 0, "", "", ""},
        {"http://h:0", XURL_HAS_SCHEME | A | XURL_HAS_PORT | XURL_PORT_VALUE, "http", "", "h", "0", 0, "", "", ""},
        {"s://u:p@h/", XURL_HAS_SCHEME | A | XURL_HAS_USERINFO, "s", "u:p", "h", "", 0, "/", "", ""},
        {"s://@h", XURL_HAS_SCHEME | A | XURL_HAS_USERINFO, "s", "", "h", "", 0, "", "", ""},
        {"file:///etc/x", XURL_HAS_SCHEME | A, "file", "", "", "", 0, "/etc/x", "", ""},
        {"s://", XURL_HAS_SCHEME | A, "s", "", "", "", 0, "", "", ""},
        {"//h/p", A, "", "", "h", "", 0, "/p", "", ""},
        {"a/b:c", 0, "", "", "", "", 0, "a/b:c", "", ""},
        {"/a:b", 0, "", "", "", "", 0, "/a:b", "", ""},
        {"x?#", XURL_HAS_QUERY | XURL_HAS_FRAGMENT, "", "", "", "", 0, "x", "", ""},
        {"?a:b/c?d#e?f/", XURL_HAS_QUERY | XURL_HAS_FRAGMENT, "", "", "", "", 0, "", "a:b/c?d", "e?f/"},
        {"", 0, "", "", "", "", 0, "", "", ""},
        {"mailto:a@b.example", XURL_HAS_SCHEME, "mailto", "", "", "", 0, "a@b.example", "", ""},
        {"urn:a:b:c", XURL_HAS_SCHEME, "urn", "", "", "", 0, "a:b:c", "", ""},
        {"A+b-C.9:x", XURL_HAS_SCHEME, "A+b-C.9", "", "", "", 0, "x", "", ""},
        {"http://[v1F.a:b!]/", XURL_HAS_SCHEME | A | XURL_HOST_IP_LITERAL, "http", "", "v1F.a:b!", "", 0, "/", "",
         ""},
        {"http://[::ffff:192.0.2.1]", XURL_HAS_SCHEME | A | XURL_HOST_IP_LITERAL, "http", "", "::ffff:192.0.2.1", "", 0,
         "", "", ""},
        {"http://%41b.c%2e/%7e?%aF#%00", XURL_HAS_SCHEME | A | XURL_HAS_QUERY | XURL_HAS_FRAGMENT, "http", "",
         "%41b.c%2e", "", 0, "/%7e", "%aF", "%00"},
        {"http://h?q", XURL_HAS_SCHEME | A | XURL_HAS_QUERY, "http", "", "h", "", 0, "", "q", ""},
        {"http://h#f", XURL_HAS_SCHEME | A | XURL_HAS_FRAGMENT, "http", "", "h", "", 0, "", "", "f"},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        std::string in = c.text; // a copy, so the views must point into it
        xurl url;
        ASSERT_TRUE(tuzUrlParse(sv(in), &url));
        expectNoError();
        EXPECT_EQ(url.Flags, c.flags);
        EXPECT_EQ(text(url.Scheme), c.scheme);
        EXPECT_EQ(text(url.UserInfo), c.userInfo);
        EXPECT_EQ(text(url.Host), c.host);
        EXPECT_EQ(text(url.PortText), c.portText);
        EXPECT_EQ(url.Port, c.port);
        EXPECT_EQ(text(url.Path), c.path);
        EXPECT_EQ(text(url.Query), c.query);
        EXPECT_EQ(text(url.Fragment), c.fragment);
        if (url.Flags & XURL_HAS_AUTHORITY) {
            size_t at = in.find("//") + 2;
            EXPECT_EQ(url.Authority.Data, in.data() + at);
        }
        EXPECT_EQ(urlText(url), in) << "writes back exactly";
    }
}

TEST(UrlParse, RefusesBadInput)
{
    const char *cases[] = {
        "http://a@b@c/",        // two "@"
        "http://a:b:c/",        // two ":" in a registered name
        "http://[]/",           // empty brackets
        "http://[fe80::1%25eth0]/", // zone identifier
        "http://[::1",          // unclosed
        "http://[::1]x/",       // text after "]"
        "http://[1:2:3:4:5:6:7]/", // seven groups without "::"
        "http://[::1::2]/",     // "::" twice
        "http://[::256.0.0.1]/", // bad dotted tail
        "http://[v.x]/",        // IPvFuture without hex digits
        "1http://h/",           // scheme starting with a digit
        ":x",                   // empty scheme
        "ht~tp://h/",           // scheme byte
        "http://h/%4",          // escape cut at the end of the path
        "http://h/?%",          // ... of the query
        "http://h/#%a",         // ... of the fragment
        "http://%/",            // ... of the host
        "http://u%2@h/",        // ... of the user information
        "http://h/%zz",         // not hexadecimal
        "http://h/\xc3\xa9",    // bytes at or above 0x80
        "http://h/a b",         // blank
        "http://h/\t",          // control
        "http://h/a\"b", "http://h/<", "http://h/>", "http://h/\\", "http://h/^", "http://h/`", "http://h/{",
        "http://h/|", "http://h/}",
        "http://h:8a/",         // port not digits
        "http://h:-1/",
        "http://h/a#b#c",       // "#" inside a fragment
        "http://h/[x]",         // brackets outside a host
        "http://u[@h/",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        xurl url;
        // Filled with a pattern first, so that the zeros found below must come from the failing
        // call. The comparison covers all bytes of the record, so no view into a refused text is
        // left behind.
        memset(&url, 0xab, sizeof url);
        EXPECT_FALSE(tuzUrlParse(sv(c), &url));
        expectRimoValue();
        xurl zero{};
        EXPECT_EQ(memcmp(&url, &zero, sizeof url), 0) << "the record is zeroed";
    }
}

TEST(UrlParse, ArgumentsAndAuthorityAlone)
{
    char input[] = "http://h/";
    xurl url{};
    EXPECT_FALSE(tuzUrlParse(sv(input), nullptr));
    expectRimoArgument();
    // A view without data is only refused as an argument because its size is not 0.
    EXPECT_FALSE(tuzUrlParse(xstrview{nullptr, 2}, &url));
    expectRimoArgument();
    // Here the text to parse is the record's own storage, which writing the result would overwrite
    // while it is being read.
    EXPECT_FALSE(tuzUrlParse(xstrview{reinterpret_cast<const char *>(&url), sizeof url}, &url));
    expectRimoArgument();
    // An unaligned record.
    alignas(8) unsigned char storage[sizeof(xurl) + 1];
    // The storage is aligned to 8 and one byte longer than the record, so an address one byte in
    // is certainly odd and still leaves room for all of it.
    auto *odd = reinterpret_cast<xurl *>(storage + 1);
    ASSERT_TRUE(tuzUrlParse(sv(input), odd));
    // Copied out as bytes, since reading the fields through the odd pointer would be a misaligned
    // access.
    memcpy(&url, odd, sizeof url);
    EXPECT_EQ(text(url.Host), "h");

    // An authority given without the "//" before it. Empty text is valid and has an empty host,
    // ":" has an empty port, and 65536, one above the largest port, keeps its text without a
    // value. A "/" cannot be part of an authority, so "h/p" is refused rather than cut at the
    // slash.
    struct Case {
        const char *authority;
        bool ok;
        uint32_t flags;
        const char *userInfo, *host, *portText;
    } cases[] = {
        {"u@h:1", true, A | XURL_HAS_USERINFO | XURL_HAS_PORT | XURL_PORT_VALUE, "u", "h", "1"},
        {"", true, A, "", "", ""},
        {":", true, A | XURL_HAS_PORT | XURL_PORT_EMPTY, "", "", ""},
        {"[::]:65536", true, A | XURL_HAS_PORT | XURL_HOST_IP_LITERAL, "", "::", "65536"},
        {"a@b@c", false, 0, "", "", ""},
        {"h/p", false, 0, "", "", ""},
        {"h:1:2", false, 0, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.authority);
        EXPECT_EQ(tuzUrlAuthorityParse(sv(c.authority), &url), c.ok);
        if (!c.ok) {
            expectRimoValue();
            continue;
        }
        EXPECT_EQ(url.Flags, c.flags);
        EXPECT_EQ(text(url.Authority), c.authority);
        EXPECT_EQ(text(url.UserInfo), c.userInfo);
        EXPECT_EQ(text(url.Host), c.host);
        EXPECT_EQ(text(url.PortText), c.portText);
        // Writing the authority again has to give the same text, including the lone ":" and the
        // port that is too large.
        std::string authority = written([&](void *o, size_t n, size_t *s) { return tuzUrlAuthorityWrite(&url, o, n, s); });
        EXPECT_EQ(authority, c.authority);
    }
}

// The record returned points into the text passed in, so that text must live as long as the
// record; the tests pass literals, a static array or strings they keep. A failed parse is reported
// and still returns a record, because ASSERT cannot be used in a function that returns a value.
xurl parsed(const char *text)
{
    xurl url{};
    EXPECT_TRUE(tuzUrlParse(sv(text), &url)) << text;
    return url;
}

TEST(UrlPort, SchemesAndPorts)
{
    struct Case {
        const char *text;
        int port;         // tuzUrlPort: value, -4 "range is out of bounds", -2 "invalid value"
        int effective;    // tuzUrlEffectivePort: value or -1 for false
        bool isDefault, secure;
    } cases[] = {
        {"http://h/", 80, 80, false, false},
        {"HTTPS://h/", 443, 443, false, true},
        {"ws://h:81", 81, 81, false, false},
        {"wSs://h:443", 443, 443, true, true},
        {"http://h:00080", 80, 80, true, false},
        {"http://h:", 80, 80, true, false},
        {"https://h:", 443, 443, true, true},
        {"http://h:99999", -4, -1, false, false},
        {"http://h:0", 0, 0, false, false},
        {"ftp://h/", -2, -1, false, false},
        {"ftp://h:21/", 21, 21, false, false},
        {"ftp://h:", -2, -1, false, false},
        {"//h:8/", 8, 8, false, false},
        {"/p", -2, -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        xurl url = parsed(c.text);
        // No row expects 1, so a call that succeeds without storing a port is noticed; it is set
        // again before the second call for the same reason.
        uint16 port = 1;
        bool ok = tuzUrlPort(&url, &port);
        EXPECT_EQ(ok, c.port >= 0);
        if (ok)
            EXPECT_EQ(port, c.port);
        else if (c.port == -4)
            expectRimoOutOfRange();
        else
            expectRimoValue();
        port = 1;
        // False is an ordinary answer here and leaves no error, unlike the failure of tuzUrlPort
        // above; expectNoError at the end of the loop holds it to that.
        EXPECT_EQ(tuzUrlEffectivePort(&url, &port), c.effective >= 0);
        if (c.effective >= 0) {
            EXPECT_EQ(port, c.effective);
        }
        EXPECT_EQ(tuzUrlPortIsDefault(&url), c.isDefault);
        EXPECT_EQ(tuzUrlSecure(&url), c.secure);
        expectNoError();
    }
    xurl url = parsed("HtTp://h");
    EXPECT_TRUE(tuzUrlSchemeIs(&url, sv("hTTP")));
    // The whole scheme has to match, so "http" is not accepted as the start of "https".
    EXPECT_FALSE(tuzUrlSchemeIs(&url, sv("https")));
    url = parsed("/relative");
    // A record without a scheme simply matches nothing and sets no error, whereas a null record or
    // a view without data, tried below, is an argument error.
    EXPECT_FALSE(tuzUrlSchemeIs(&url, sv("http")));
    expectNoError();
    EXPECT_FALSE(tuzUrlSchemeIs(nullptr, sv("http")));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlSchemeIs(&url, xstrview{nullptr, 1}));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlSecure(nullptr));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlPortIsDefault(nullptr));
    expectRimoArgument();
    // Only A-Z fold: a byte that folds elsewhere is not a letter here.
    EXPECT_EQ(tuzUrlDefaultPort(sv("HTTP")), 80);
    // 0xd0 is "P" (0x50) with its top bit set; folding that ignored this bit would find "http"
    // here.
    EXPECT_EQ(tuzUrlDefaultPort(sv("htt\xd0")), 0);
    // This function answers 0 even for a view without data and sets no error.
    EXPECT_EQ(tuzUrlDefaultPort(xstrview{nullptr, 4}), 0);
    expectNoError();
    // The out-pointer may not lie in the record.
    url = parsed("http://h:1");
    // The pointer leads to the Port field, so storing the result would change the record that is
    // being read.
    EXPECT_FALSE(tuzUrlPort(&url, reinterpret_cast<uint16 *>(&url.Port)));
    expectRimoArgument();
}

// A record built by hand from a parsed one, then broken one way.
struct Broken {
    // breakIt changes one thing in a fresh, valid record. The lambdas capture nothing, which lets
    // them convert to a plain function pointer.
    const char *what;
    void (*breakIt)(xurl &);
};

TEST(UrlValidity, WritersRefuseInvalidRecords)
{
    // Static, so that the lambda can use it without a capture; the blank in the middle is what
    // makes it a bad host.
    static const char bad[] = "h h";
    // The wrapping view starts one byte below the highest address and claims 4 bytes, so its end
    // would pass the end of the address space. Rows that clear a flag leave the component's text
    // in place, and it is this disagreement that must be refused.
    const Broken cases[] = {
        {"unknown flag", [](xurl &u) { u.Flags |= 0x400; }},
        {"view without data", [](xurl &u) { u.Query = {nullptr, 1}; }},
        {"wrapping view", [](xurl &u) { u.Path = {reinterpret_cast<const char *>(UINTPTR_MAX - 1), 4}; }},
        {"scheme without its flag", [](xurl &u) { u.Flags &= ~XURL_HAS_SCHEME; }},
        {"bad scheme", [](xurl &u) { u.Scheme = {"1x", 2}; }},
        {"port fields without a port", [](xurl &u) { u.Flags &= ~(XURL_HAS_PORT | XURL_PORT_VALUE); }},
        {"authority without host", [](xurl &u) { u.Flags &= ~XURL_HAS_HOST; }},
        {"user information without its flag", [](xurl &u) { u.Flags &= ~XURL_HAS_USERINFO; }},
        {"bad host", [](xurl &u) { u.Host = {bad, 3}; }},
        {"port value disagreeing with its text", [](xurl &u) { u.Port = 81; }},
        {"host flags without an authority", [](xurl &u) { u.Flags &= ~XURL_HAS_AUTHORITY; }},
        {"path not starting with / after an authority", [](xurl &u) { u.Path = {"p", 1}; }},
        {"query text without its flag", [](xurl &u) { u.Flags &= ~XURL_HAS_QUERY; }},
        {"bad fragment", [](xurl &u) { u.Fragment = {"#", 1}; }},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.what);
        // This URL has every component, so whichever flag a row clears, there is text left over to
        // contradict it.
        xurl url = parsed("http://u@h:80/p?q#f");
        c.breakIt(url);
        size_t size = 9;
        // A null buffer of capacity 0 only asks for the size, and the record is checked even then.
        // The size goes from 9 to 0, while a buffer that is merely too small reports the size
        // needed.
        EXPECT_FALSE(tuzUrlWrite(&url, nullptr, 0, &size));
        expectRimoValue();
        EXPECT_EQ(size, 0u);
        uint16 port;
        // Reading the port checks the whole record too: a bad fragment makes it fail although the
        // port itself is fine.
        EXPECT_FALSE(tuzUrlPort(&url, &port));
        expectRimoValue();
    }
    // Rules on the path without an authority.
    xurl url{};
    // Without an authority, a path starting with "//" would read back as one, with "p" as the
    // host.
    url.Path = sv("//p");
    EXPECT_EQ(urlText(url), "!");
    expectRimoValue();
    // The colon in the first segment would make "a" a scheme when read back. In "a/b:c" further
    // down the slash comes first, so that path may be written.
    url.Path = sv("a:b/c");
    EXPECT_EQ(urlText(url), "!");
    expectRimoValue();
    url.Path = sv("a/b:c");
    EXPECT_EQ(urlText(url), "a/b:c");
    // A port given by value alone is written in decimal.
    url = parsed("http://h/");
    // PortText stays empty, so the digits can only come from Port.
    url.Flags |= XURL_HAS_PORT | XURL_PORT_VALUE;
    url.Port = 8080;
    EXPECT_EQ(urlText(url), "http://h:8080/");
}

TEST(UrlWrite, PartsAndContract)
{
    std::string in = "http://u:p@[::1]:00080/a/b?q=1#frag";
    xurl url = parsed(in.c_str());
    // Adapts a writer that takes the record first to the shape that written calls, binding the
    // current value of url, so the same helper serves after each new parse.
    auto part = [&](auto fn) { return written([&](void *o, size_t c, size_t *s) { return fn(&url, o, c, s); }); };
    EXPECT_EQ(part(tuzUrlAuthorityWrite), "u:p@[::1]:00080");
    // The host form drops the user information but keeps the brackets and the port text with its
    // zeros.
    EXPECT_EQ(part(tuzUrlHostWrite), "[::1]:00080");
    // The target is the path and the query; the fragment is left out.
    EXPECT_EQ(part(tuzUrlTargetWrite), "/a/b?q=1");
    url = parsed("http://h");
    EXPECT_EQ(part(tuzUrlTargetWrite), "/");
    EXPECT_EQ(part(tuzUrlHostWrite), "h");
    url = parsed("http://h:?#");
    EXPECT_EQ(part(tuzUrlHostWrite), "h:");
    EXPECT_EQ(part(tuzUrlTargetWrite), "/?");
    url = parsed("mailto:x");
    // Without an authority there is nothing for any of these three writers to write, and each
    // refuses the record as an invalid value.
    EXPECT_EQ(part(tuzUrlHostWrite), "!");
    expectRimoValue();
    EXPECT_EQ(part(tuzUrlAuthorityWrite), "!");
    expectRimoValue();
    EXPECT_EQ(part(tuzUrlTargetWrite), "!");
    expectRimoValue();

    url = parsed(in.c_str());
    char out[64];
    // The fill shows afterwards which bytes were touched.
    memset(out, '#', sizeof out);
    size_t size = 0;
    // The URL has 35 bytes and the buffer is given 34. The size needed is still stored, so a
    // caller can allocate that much and try again, and the buffer is left alone rather than partly
    // filled.
    EXPECT_FALSE(tuzUrlWrite(&url, out, in.size() - 1, &size));
    expectRimoOutOfRange();
    EXPECT_EQ(size, in.size());
    EXPECT_EQ(out[0], '#') << "nothing written";
    // A buffer of exactly the URL's size is enough, because no terminator is added.
    EXPECT_TRUE(tuzUrlWrite(&url, out, in.size(), &size));
    EXPECT_EQ(std::string(out, size), in);
    EXPECT_EQ(out[in.size()], '#') << "no NUL";

    // Argument rules, each refused before anything is written.
    EXPECT_FALSE(tuzUrlWrite(&url, out, sizeof out, nullptr));
    expectRimoArgument();
    // A null buffer is allowed only with capacity 0.
    EXPECT_FALSE(tuzUrlWrite(&url, nullptr, 5, &size));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlWrite(nullptr, out, sizeof out, &size));
    expectRimoArgument();
    // Three addresses are left at most, so a range of 8 bytes would wrap around.
    EXPECT_FALSE(tuzUrlWrite(&url, reinterpret_cast<void *>(UINTPTR_MAX - 2), 8, &size));
    expectRimoArgument();
    // Storing the size here would overwrite the record that is being written out.
    EXPECT_FALSE(tuzUrlWrite(&url, out, sizeof out, reinterpret_cast<size_t *>(&url)));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlWrite(&url, &url, sizeof url, &size));
    expectRimoArgument();
    // The size would land in the middle of the output bytes.
    EXPECT_FALSE(tuzUrlWrite(&url, out, sizeof out, reinterpret_cast<size_t *>(out + 8)));
    expectRimoArgument();
    // The views in url point into this string, so writing over it would destroy the text while it
    // is copied. The size pointer is held to the same rule in the next call.
    EXPECT_FALSE(tuzUrlWrite(&url, in.data() + 3, 8, &size));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlWrite(&url, out, sizeof out, reinterpret_cast<size_t *>(in.data() + 8)));
    expectRimoArgument();
    // None of the refused calls may have altered the source text.
    EXPECT_EQ(in, "http://u:p@[::1]:00080/a/b?q=1#frag");

    size_t built = 0;
    // Allocates the text with a terminating NUL, which the size does not count; the caller
    // releases it with tuzFree. The size pointer may be null, as the second call shows.
    str s = tuzUrlBuild(&url, &built);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(built, in.size());
    EXPECT_STREQ(s, in.c_str());
    tuzFree(s);
    s = tuzUrlBuild(&url, nullptr);
    ASSERT_NE(s, nullptr);
    tuzFree(s);
    EXPECT_EQ(tuzUrlBuild(&url, reinterpret_cast<size_t *>(&url.Path)), nullptr);
    expectRimoArgument();
    // An unknown flag makes the record invalid, so building returns null just as writing returns
    // false.
    url.Flags |= 0x800;
    built = 3;
    EXPECT_EQ(tuzUrlBuild(&url, &built), nullptr);
    expectRimoValue();
}

TEST(UrlNormalize, RemovesDotSegments)
{
    // In "/a/b/c/./../../g" the "." goes away, the first ".." takes "c" and the second "b",
    // leaving "/a/g". A ".." at the root is dropped, and one at the end leaves the slash, so
    // "/a/b/.." gives "/a/". An empty segment counts as one: in "/a//../b" the ".." removes only
    // the empty one. Leading dots of a relative path vanish, but "a/.." gives "/". Escaped dots
    // are not decoded and so are ordinary text.
    const std::pair<const char *, const char *> cases[] = {
        // RFC 3986 section 5.2.4
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        {".", ""},
        {"..", ""},
        {"/..", "/"},
        {"/.", "/"},
        {"../a", "a"},
        {"./a", "a"},
        {"../../.././a/../b", "/b"},
        {".//a", "/a"},
        {"a/..", "/"},
        {"a/../..", "/"},
        {"a/../../b", "/b"},
        {"/a/b/..", "/a/"},
        {"/a/b/../", "/a/"},
        {"/a/./b/./", "/a/b/"},
        {"/a//../b", "/a/b"},
        {"/..a/.b/..c./%2e/%2E%2E", "/..a/.b/..c./%2e/%2E%2E"},
        {"", ""},
        {"a", "a"},
        {"/", "/"},
        {"//", "//"},
        {"a/b/c/../../../../x", "/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(normalized(c.first), c.second);
        // In place, and from inside the buffer into its start.
        std::string buffer = c.first;
        size_t size = 0;
        // No result in the table is longer than its input, so the input's own size is always
        // enough room.
        ASSERT_TRUE(tuzUrlPathNormalize(sv(buffer), buffer.data(), buffer.size(), &size));
        EXPECT_EQ(buffer.substr(0, size), c.second);
        // The output starts two bytes before the input, so bytes can be copied forward without
        // overtaking those still to be read.
        buffer = std::string("xx") + c.first;
        ASSERT_TRUE(tuzUrlPathNormalize(xstrview{buffer.data() + 2, buffer.size() - 2}, buffer.data(), buffer.size(),
                                        &size));
        EXPECT_EQ(buffer.substr(0, size), c.second);
        // Into a buffer starting inside the input: moved first.
        buffer = std::string(c.first) + std::string(8, '#');
        std::string input = c.first;
        // The output starts one byte after the input, where copying forward would overwrite bytes
        // not yet read. The 8 spare bytes at the end give room to move the input out of the way
        // first.
        ASSERT_TRUE(tuzUrlPathNormalize(xstrview{buffer.data(), input.size()}, buffer.data() + 1, buffer.size() - 1,
                                        &size));
        EXPECT_EQ(buffer.substr(1, size), c.second);
        size_t built = 0;
        str s = tuzUrlPathNormalizeBuild(sv(c.first), &built);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.second);
        EXPECT_EQ(built, strlen(c.second));
        tuzFree(s);
    }
    expectNoError();
    EXPECT_EQ(normalized("/a b"), "!");
    expectRimoValue();
    // The argument is a path alone, so "?" is a bad byte here and does not start a query.
    EXPECT_EQ(normalized("/a?b"), "!");
    expectRimoValue();
    std::string buffer = "/a/../bc";
    size_t size = 0;
    // The output again starts inside the input, but its 6 bytes cannot hold the 8 bytes that would
    // have to be moved. The call is refused as a bad argument even though the result "/bc" would
    // fit.
    EXPECT_FALSE(tuzUrlPathNormalize(sv(buffer), buffer.data() + 1, buffer.size() - 2, &size));
    expectRimoArgument();
    EXPECT_FALSE(tuzUrlPathNormalize(sv(buffer), nullptr, 0, reinterpret_cast<size_t *>(buffer.data())));
    expectRimoArgument();
    char out[8];
    // "/bc" needs 3 bytes and gets 2; the size needed is stored all the same.
    EXPECT_FALSE(tuzUrlPathNormalize(sv(buffer), out, 2, &size));
    expectRimoOutOfRange();
    EXPECT_EQ(size, 3u);
}

// The base path is "/b/c/d;p". A relative path replaces what follows its last slash, so "g" is
// merged to "/b/c/g". The array is static, so records parsed from it stay valid.
const char kBase[] = "http://a/b/c/d;p?q";

TEST(UrlResolve, Rfc3986Examples)
{
    // "../../g" is merged to "/b/c/../../g" and reduced to "/g". Further ".." segments have
    // nothing left to remove, so "../../../../g" gives the same. An empty reference or a lone
    // fragment keeps the base's path and query, while "?y" keeps only the path. Dots in a query or
    // fragment are left alone. "http:g" has a scheme, so nothing is taken from the base even
    // though the schemes are equal.
    const std::pair<const char *, const char *> cases[] = {
        // section 5.4.1
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // section 5.4.2
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    // The same record serves every row, so resolving must leave the base as it was.
    xurl base = parsed(kBase);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(resolved(base, c.first), c.second);
        size_t built = 0;
        // The allocating form has to agree with the one that writes into a buffer.
        str s = tuzUrlResolveBuild(&base, sv(c.first), &built);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s, built), c.second);
        tuzFree(s);
    }
    expectNoError();
}

TEST(UrlResolve, OtherBasesAndFailures)
{
    // A want of "!" marks a resolution that must fail with an invalid value. For "urn:a:b" the
    // base path "a:b" has no slash, so "c" replaces all of it. With "s:/a" and "././/g" the merged
    // "/././/g" shrinks to "//g", which the path rule for URLs without an authority forbids.
    // "/no/scheme" fails because a base needs a scheme, and the last two rows because the
    // reference itself does not parse.
    struct Case {
        const char *base, *ref, *want;
    } cases[] = {
        {"http://a", "g", "http://a/g"},          // authority with an empty path
        {"http://a?x#y", "", "http://a?x"},       // the base's fragment never survives
        {"http://a/p?x", "?", "http://a/p?"},
        {"http://a/p?x", "#", "http://a/p?x#"},
        {"urn:a:b", "c", "urn:c"},                // no "/" in the base path
        {"s:/x/y", "../../../z", "s:/z"},
        {"s://u@h:1/x/", "//v@k:2/../y?q", "s://v@k:2/y?q"},
        {"s://h/x", "t://H/./a/../b#f", "t://H/b#f"},
        {"http://a/b/c", "../../../..", "http://a/"},
        {"s:a/b", "..", "s:/"},
        {"s:/a", "././/g", "!"},                  // would read back as an authority
        {"s:x", "t:/.//g", "!"},
        {"/no/scheme", "g", "!"},
        {"http://a/", "1x:y", "!"},
        {"http://a/", "http://[/", "!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
        xurl base = parsed(c.base);
        EXPECT_EQ(resolved(base, c.ref), c.want);
        if (c.want[0] == '!')
            expectRimoValue();
    }
    xurl base = parsed(kBase);
    size_t size = 0;
    char out[32];
    EXPECT_FALSE(tuzUrlResolve(&base, sv("../g"), out, 11, &size));
    expectRimoOutOfRange();
    EXPECT_EQ(size, 12u);
    std::string ref = "g";
    // The output would overwrite the reference while it is still being read.
    EXPECT_FALSE(tuzUrlResolve(&base, sv(ref), ref.data(), 1, &size));
    expectRimoArgument();
    // Storing the size here would damage the base record.
    EXPECT_FALSE(tuzUrlResolve(&base, sv(ref), out, sizeof out, reinterpret_cast<size_t *>(&base)));
    expectRimoArgument();
    // A null base is reported as an argument error, and a null size pointer is not what causes it,
    // since tuzUrlBuild accepts one in the same place.
    EXPECT_EQ(tuzUrlResolveBuild(nullptr, sv(ref), nullptr), nullptr);
    expectRimoArgument();
}

}  // namespace
