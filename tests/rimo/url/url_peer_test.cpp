// The URL parser beside two lenient ones: python3's urllib.parse.urlsplit
// and libcurl's URL API read a table of a few hundred URLs, and every
// component the three report is compared. Where this parser refuses what a
// lenient one takes, the case is listed with its reason.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "url_test_util.h"

namespace {

// Folds A to Z only, whatever the locale: "H" (72) becomes "h" (104), and a byte at or above 0x80
// stays as it is. The peers report schemes in lower case, and python hostnames too, so our text is
// folded before it is compared.
std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return s;
}

// Writes two digits for each byte, so "h/" becomes "682f". A URL holding a blank, a tab or a high
// byte then still takes exactly one line of the list that pythonSplits hands over, and an empty
// URL takes an empty line.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte must be unsigned: 0xc3 then gives the digits 12 and 3, where a negative char would
    // index before the table.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A python field: absent (None), raised, or a value.
struct PyField {
    // With both flags false the field is a value, possibly an empty one.
    bool none = false, raised = false;
    std::string value;
};

// ok stays false when the answer line did not hold nine tokens, which the tests read as python
// refusing the URL.
struct PySplit {
    bool ok = false;
    PyField scheme, netloc, path, query, fragment, hostname, port, username, password;
};

// Decodes one token of an answer line: "-" is None, "E" is a raised error, "=" is an empty value,
// and the rest is hex, so "6869" gives "hi". The empty value needs a mark of its own because the
// line is split at blanks, where an empty token would vanish and shift the fields after it.
PyField pyField(const std::string &token)
{
    PyField f;
    if (token == "-") {
        f.none = true;
    } else if (token == "E") {
        f.raised = true;
    } else if (token != "=") {
        for (size_t i = 0; i + 1 < token.size(); i += 2)
            f.value += char(std::stoi(token.substr(i, 2), nullptr, 16));
    }
    return f;
}

// Runs python once for the whole list and returns one entry for each answer line, in the order of
// the input, so callers can match URL and answer by index. If the process cannot be started the
// result is empty, which the size check in the test turns into a failure.
std::vector<PySplit> pythonSplits(const std::vector<std::string> &urls)
{
    std::string list = "url_peer_input.txt";
    {
        // The inner block closes the stream, and so flushes the list to disk, before the command
        // below reads it.
        std::ofstream out(list);
        for (const std::string &u : urls)
            out << hex(u) << '\n';
    }
    std::string command = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/rimo/url/url_peers.py < " + list;
    FILE *pipe = popen(command.c_str(), "r");
    std::vector<PySplit> out;
    if (!pipe)
        return out;
    // An answer line longer than this buffer would arrive as two reads, add two entries and put
    // the count out of step with the URLs.
    char line[65536];
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::vector<std::string> tokens;
        for (std::string t; in >> t;)
            tokens.push_back(t);
        PySplit s;
        if (tokens.size() == 9) {
            s.ok = true;
            // The order here is the order of the tokens on the line; changing one side alone would
            // mix up the components.
            PyField *fields[] = {&s.scheme, &s.netloc,   &s.path,     &s.query,   &s.fragment,
                                 &s.hostname, &s.port, &s.username, &s.password};
            for (size_t i = 0; i < 9; ++i)
                *fields[i] = pyField(tokens[i]);
        }
        // A refused URL is pushed too, with ok false, since skipping it would shift the index of
        // each later answer.
        out.push_back(s);
    }
    pclose(pipe);
    std::remove(list.c_str());
    return out;
}

// An unset field means that libcurl reported no such part, which is kept apart from a part that is
// present and empty.
struct CurlSplit {
    bool ok = false;
    std::optional<std::string> scheme, user, password, options, host, port, path, query, fragment;
};

// Splits one URL with libcurl and copies the parts into strings of our own, so nothing in the
// result depends on the handle after its cleanup.
CurlSplit curlSplit(const std::string &url)
{
    CurlSplit s;
    CURLU *h = curl_url();
    // The first flag lets schemes such as "git+ssh" through, which libcurl would otherwise refuse.
    // The second keeps dot segments, so that "/~user/./x/../y" comes back unchanged and can be
    // compared with our path.
    s.ok = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
    if (s.ok) {
        std::pair<CURLUPart, std::optional<std::string> *> parts[] = {
            {CURLUPART_SCHEME, &s.scheme}, {CURLUPART_USER, &s.user},   {CURLUPART_PASSWORD, &s.password},
            {CURLUPART_OPTIONS, &s.options}, {CURLUPART_HOST, &s.host}, {CURLUPART_PORT, &s.port},
            {CURLUPART_PATH, &s.path},     {CURLUPART_QUERY, &s.query}, {CURLUPART_FRAGMENT, &s.fragment}};
        for (auto &[part, field] : parts) {
            char *value = nullptr;
            // Asking for a part the URL lacks returns an error code; the field then stays unset
            // and the null value is harmless to curl_free.
            if (curl_url_get(h, part, &value, 0) == CURLUE_OK && value)
                *field = value;
            curl_free(value);
        }
    }
    curl_url_cleanup(h);
    return s;
}

// Compares the 16 address bytes rather than the text, so "2001:DB8::7" equals "2001:db8::7"
// however either side spells it. Text that is not an IPv6 address makes the result false.
bool sameIpv6(const std::string &a, const std::string &b)
{
    unsigned char x[16], y[16];
    return inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1 && !memcmp(x, y, 16);
}

// Ours against python's split of the same text, both having accepted it.
void compareWithPython(const xurl &u, const PySplit &py)
{
    // A failed ASSERT leaves only this helper, so the caller still goes on to the libcurl
    // comparison.
    ASSERT_TRUE(py.ok) << "python refused what we accept";
    EXPECT_EQ(py.scheme.value, lower(text(u.Scheme)));
    EXPECT_EQ(py.netloc.value, text(u.Authority));
    EXPECT_EQ(py.path.value, text(u.Path));
    EXPECT_EQ(py.query.value, text(u.Query));
    EXPECT_EQ(py.fragment.value, text(u.Fragment));
    if (!(u.Flags & XURL_HAS_AUTHORITY))
        return;
    if (u.Host.Size) {
        EXPECT_EQ(py.hostname.value, lower(text(u.Host)));
    } else {
        EXPECT_TRUE(py.hostname.none);
    }
    if (u.Flags & XURL_PORT_VALUE) {
        EXPECT_EQ(py.port.value, std::to_string(u.Port));
    } else if ((u.Flags & XURL_HAS_PORT) && u.PortText.Size) {
        EXPECT_TRUE(py.port.raised) << "python: a port above 65535 raises";
    } else {
        EXPECT_TRUE(py.port.none);
    }
    if (!(u.Flags & XURL_HAS_USERINFO)) {
        EXPECT_TRUE(py.username.none);
        return;
    }
    std::string info = text(u.UserInfo);
    // The first colon divides user and password: "u:" gives "u" and an empty password, ":p" an
    // empty user and "p". Without a colon substr takes the whole text as the user, and the
    // password must be None.
    size_t colon = info.find(':');
    EXPECT_EQ(py.username.value, info.substr(0, colon));
    if (colon == std::string::npos) {
        EXPECT_TRUE(py.password.none);
    } else {
        EXPECT_EQ(py.password.value, info.substr(colon + 1));
    }
}

// How libcurl's reading of an absolute URL differs from ours: empty when
// it reads every component alike, else the first that differs.
std::string curlDifference(const xurl &u, const CurlSplit &c)
{
    if (!c.ok)
        return "refused";
    if (c.scheme.value_or("-") != lower(text(u.Scheme)))
        return "scheme " + c.scheme.value_or("-");
    // libcurl keeps the brackets around an IP literal and our Host does not, so they are cut off
    // first; the size test keeps that subtraction from wrapping on a shorter text.
    std::string host = text(u.Host), theirs = c.host.value_or("");
    bool sameHost = u.Flags & XURL_HOST_IP_LITERAL
                        ? theirs.size() >= 2 && sameIpv6(theirs.substr(1, theirs.size() - 2), host)
                        : lower(theirs) == lower(host);
    if (!sameHost)
        return "host " + theirs;
    if (c.port.value_or("-") != (u.Flags & XURL_PORT_VALUE ? std::to_string(u.Port) : "-"))
        return "port " + c.port.value_or("-");
    // libcurl reports "/" where the URL has no path, so our empty path is read as "/" here.
    if (c.path.value_or("-") != (u.Path.Size ? text(u.Path) : "/"))
        return "path " + c.path.value_or("-");
    if (c.query.value_or("") != text(u.Query))
        return "query " + c.query.value_or("-");
    if (c.fragment.value_or("") != text(u.Fragment))
        return "fragment " + c.fragment.value_or("-");
    std::string info;
    // Joins the pieces back in the order user, options, password, so "u;o" compares equal whether
    // libcurl keeps it whole or splits it at the semicolon.
    if (c.user)
        info = *c.user + (c.options ? ";" + *c.options : "") + (c.password ? ":" + *c.password : "");
    if (info != text(u.UserInfo))
        return "user information " + info;
    return "";
}

// Absolute URLs every parser takes: each scheme with each authority, path
// and query-fragment pair.
std::vector<std::string> generated()
{
    const char *schemes[] = {"http", "HTTPS", "ws", "git+ssh"};
    const char *authorities[] = {"example.com",       "EXAMPLE.com:8080", "user:pw@h.example:1", "127.0.0.1:80",
                                 "[::1]:8443",        "[2001:DB8::7]",    "u@[::ffff:192.0.2.1]"};
    const char *paths[] = {"", "/", "/a/b", "/a%20b/c;p=1", "/~user/./x/../y", "/:@!$&'()*+,;="};
    const char *tails[] = {"", "?q=1&r=%2F", "?x#y", "?a?b/c#x/y?z"};
    std::vector<std::string> out;
    for (const char *s : schemes)
        for (const char *a : authorities)
            for (const char *p : paths)
                for (const char *t : tails)
                    out.push_back(std::string(s) + "://" + a + p + t);
    return out;
}

// Accepted by us, with how libcurl differs (null: it reads the same; it
// only reads URLs with a scheme and an authority).
struct Accepted {
    const char *url;
    // The text is only shown when the test fails; a non-null value asks for some difference, not
    // for a particular one.
    const char *curlDiffers;
};

const Accepted kAccepted[] = {
    {"//h/p?q#f", nullptr},
    {"/abs/p?q", nullptr},
    {"rel/p", nullptr},
    {"?q", nullptr},
    {"#f", nullptr},
    {"", nullptr},
    {"a/b:c", nullptr},
    {"./a:b", nullptr},
    {"mailto:someone@example.com", nullptr},
    {"urn:isbn:0451450523", nullptr},
    {"h:80", nullptr},
    {"http://h", nullptr},
    {"http://h:/", nullptr},
    {"http://h:00080/", nullptr},
    {"http://h?", nullptr},
    {"http://h#", nullptr},
    {"http://h/?#", nullptr},
    {"HTTP://H.EXAMPLE/P", nullptr},
    {"http://@h/", nullptr},
    {"http://u:@h/", nullptr},
    {"http://:p@h/", nullptr},
    {"http://h:0/", nullptr},
    {"http://h:65535/", nullptr},
    {"http://h:99999/", "refuses a port above 65535 (kept here as text)"},
    {"http:///x", "skips the third slash and reads \"x\" as the host"},
    {"http://%41b.example/", "decodes percent escapes in the host"},
    {"http://a!b$c&d'e(f)g*h+i,j;k=l/", "refuses sub-delimiters in a host name"},
    {"http://[v1F.a:b!]/", "refuses an IPvFuture literal"},
    {"http://h/%7e%7E", nullptr},
    {"http://h/a//b", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://256.1.1.1/", nullptr},
    {"http://h/p?q=%20&r=a+b", nullptr},
    {"http://u;o@h/", nullptr},
};

// Refused by us, with the reason and whether the lenient parsers take it.
struct Refused {
    const char *url;
    const char *reason;
    // Whether each peer is expected to accept the URL. A change in a peer's behaviour fails the
    // test even though our own answer stays the same.
    bool python, curl;
};

const Refused kRefused[] = {
    {"http://a@b@c/", "two \"@\" in one authority", true, false},
    {"http://a:b:c/", "two \":\" after a registered name", true, false},
    {"http://[]/", "empty brackets", false, false},
    {"http://[fe80::1%25eth0]/", "a zone identifier", true, true},
    {"http://[::1]x/", "text after \"]\"", false, false},
    {"http://[v.x]/", "IPvFuture without a version", false, false},
    {"1http://h/", "a scheme starting with a digit (no relative reading instead)", true, true},
    {"http://h/%4", "a percent escape cut at the end of the path", true, true},
    {"http://h/?%", "a percent escape cut at the end of the query", true, true},
    {"http://%/", "a percent escape cut at the end of the host", true, true},
    {"http://h/\xc3\xa9", "bytes at or above 0x80", true, true},
    {"http://h/a b", "a blank", true, false},
    {"http://h/\t", "a control byte", true, false},
    {"http://h/a\"b", "a double quote", true, true},
    {"http://h/<>", "angle brackets", true, true},
    {"http://h/a\\b", "a backslash", true, true},
    {"http://h/^`", "caret and grave accent", true, true},
    {"http://h/{|}", "braces and bar", true, true},
    {"http://h/[x]", "brackets outside a host", true, true},
    {"http://h:8a/", "a port with letters", true, false},
    {"http://h/a#b#c", "\"#\" inside a fragment", true, true},
    {"http://h:-1/", "a negative port", true, false},
};

TEST(UrlPeers, AgreesWithPythonAndCurl)
{
    std::vector<std::string> accepted = generated();
    // Marks where the table rows begin: index 672 is kAccepted[0], and the generated URLs before
    // it have no listed difference.
    size_t generatedCount = accepted.size();
    for (const Accepted &a : kAccepted)
        accepted.push_back(a.url);
    std::vector<std::string> all = accepted;
    for (const Refused &r : kRefused)
        all.push_back(r.url);
    std::vector<PySplit> py = pythonSplits(all);
    // The loops below index py without further checks, so a short answer has to end the test here.
    ASSERT_EQ(py.size(), all.size()) << "the python peer did not answer every URL";

    for (size_t i = 0; i < accepted.size(); ++i) {
        // The record holds views into this text, so it refers to the vector's element, which
        // outlives the comparisons.
        const std::string &text = accepted[i];
        SCOPED_TRACE(text);
        xurl u;
        ASSERT_TRUE(tuzUrlParse(sv(text), &u));
        compareWithPython(u, py[i]);
        if (!(u.Flags & XURL_HAS_SCHEME) || !(u.Flags & XURL_HAS_AUTHORITY))
            continue;
        const char *differs = i < generatedCount ? nullptr : kAccepted[i - generatedCount].curlDiffers;
        std::string difference = curlDifference(u, curlSplit(text));
        // A listed difference must really occur, so a row that libcurl has come to read as we do
        // shows up as a failure.
        if (differs)
            EXPECT_NE(difference, "") << "listed as read differently by curl: " << differs;
        else
            EXPECT_EQ(difference, "") << "curl";
    }
    for (size_t i = 0; i < std::size(kRefused); ++i) {
        const Refused &r = kRefused[i];
        SCOPED_TRACE(std::string(r.url) + ": " + r.reason);
        xurl u;
        EXPECT_FALSE(tuzUrlParse(sv(r.url), &u));
        expectRimoValue();
        // Refused URLs were appended behind the accepted ones, hence the offset into the answers.
        EXPECT_EQ(py[accepted.size() + i].ok, r.python) << "python";
        EXPECT_EQ(curlSplit(r.url).ok, r.curl) << "curl";
    }
}

}  // namespace
