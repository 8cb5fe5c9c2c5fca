// One fuzz input through the URL module, checking what must hold for any
// bytes: a parse either fails with a zeroed record or writes back exactly;
// dot removal agrees between its backward writer, its in-place loop and the
// standard's string algorithm; resolution agrees with the standard's
// algorithm written plainly with strings, with the input as reference and
// as base. Shared by the libFuzzer target and the corpus test, which
// defines URL_FUZZ_FAIL first.
#ifndef RIMO_TESTS_URL_FUZZ_DRIVER_H
#define RIMO_TESTS_URL_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/url.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifndef URL_FUZZ_FAIL
// Runs one input through the URL calls as a URL, as an authority and as a path. The parsed parts
// go on to checkNormalize and checkResolve, which compare the library's text with that of
// removeDots and resolvePlain. Parsed records are views into the input string, so that string has
// to outlive them. Expected failures are cleared with tuzClearError, so a later look at
// tuzGetError does not find an old error. By default the first failed check aborts the process.
#define URL_FUZZ_FAIL(what) abort()
#endif
// The do/while makes the check a single statement, so it can stand as the body of a loop without
// braces, as in run.
#define URL_FUZZ_CHECK(cond)       \
    do {                           \
        if (!(cond))               \
            URL_FUZZ_FAIL(#cond);  \
    } while (0)

namespace urlfuzz {

// Data is read just when Size is not zero, so an empty view may hold a null pointer.
inline std::string plain(xstrview v) { return v.Size ? std::string(v.Data, v.Size) : std::string(); }

// Calls the writer twice: with no buffer to learn the size, then with a buffer of exactly that
// size, which must succeed and report the same number. If the first call is refused, the error is
// left for the caller to inspect.
template <class Writer>
bool write(std::string &out, Writer &&w)
{
    size_t size = 0;
    if (!w(nullptr, 0, &size))
        return false;
    out.assign(size, '\0');
    size_t again = 0;
    URL_FUZZ_CHECK(w(out.data(), out.size(), &again) && again == size);
    return true;
}

// RFC 3986 section 5.2.4 as the standard writes it.
inline std::string removeDots(std::string in)
{
    std::string out;
    auto starts = [&](const char *p) { return in.compare(0, strlen(p), p) == 0; };
    // Drops the last segment with its slash: "/a/b" becomes "/a". Without a slash everything goes.
    auto popSegment = [&] {
        size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (starts("../"))
            in.erase(0, 3);
        else if (starts("./"))
            in.erase(0, 2);
        else if (starts("/./"))
            in.erase(0, 2);
        else if (in == "/.")
            in = "/";
        else if (starts("/../")) {
            // Erasing 3 of the 4 characters keeps a slash for the next segment. For "/a/b/../c",
            // out is "/a/b" when in is "/../c"; in becomes "/c", out "/a", and the result is
            // "/a/c".
            in.erase(0, 3);
            popSegment();
        } else if (in == "/..") {
            in = "/";
            popSegment();
        } else if (in == "." || in == "..")
            in.clear();
        else {
            // Moves one segment with its leading slash, up to the next slash. The search starts at
            // 1 when in begins with a slash; from 0 it would find that same slash, move nothing
            // and loop forever. If none is found, the rest moves.
            size_t end = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, end);
            in.erase(0, end);
        }
    }
    return out;
}

// RFC 3986 sections 5.2.2 and 5.3 over parsed records.
inline std::string resolvePlain(const xurl &b, const xurl &r, bool &authority, std::string &path)
{
    // Points to the record whose authority is used, or stays null if there is none.
    const xurl *auth = nullptr;
    std::string scheme, query;
    bool hasQuery;
    if (r.Flags & XURL_HAS_SCHEME) {
        scheme = plain(r.Scheme);
        auth = r.Flags & XURL_HAS_AUTHORITY ? &r : nullptr;
        path = removeDots(plain(r.Path));
        hasQuery = r.Flags & XURL_HAS_QUERY;
        query = plain(r.Query);
    } else {
        scheme = plain(b.Scheme);
        hasQuery = r.Flags & XURL_HAS_QUERY;
        query = plain(r.Query);
        if (r.Flags & XURL_HAS_AUTHORITY) {
            auth = &r;
            path = removeDots(plain(r.Path));
        } else {
            auth = b.Flags & XURL_HAS_AUTHORITY ? &b : nullptr;
            if (!r.Path.Size) {
                // An empty reference path takes the base path as it stands, without dot removal.
                path = plain(b.Path);
                // Goes by the flag and not by the length, so a reference of "?" has an empty query
                // and does not inherit the base's.
                if (!hasQuery) {
                    hasQuery = b.Flags & XURL_HAS_QUERY;
                    query = plain(b.Query);
                }
            } else if (r.Path.Data[0] == '/') {
                path = removeDots(plain(r.Path));
            } else {
                std::string merged;
                if ((b.Flags & XURL_HAS_AUTHORITY) && !b.Path.Size) {
                    merged = "/" + plain(r.Path);
                } else {
                    std::string bp = plain(b.Path);
                    size_t slash = bp.rfind('/');
                    // Replaces what follows the base's last slash: "/b/c/d;p" and "g" give
                    // "/b/c/g". A base path without a slash is dropped whole.
                    merged = (slash == std::string::npos ? "" : bp.substr(0, slash + 1)) + plain(r.Path);
                }
                path = removeDots(merged);
            }
        }
    }
    std::string out = scheme + ":";
    // authority and path are handed back so that checkResolve can judge a refusal.
    authority = auth != nullptr;
    if (auth) {
        std::string a;
        URL_FUZZ_CHECK(write(a, [&](void *o, size_t c, size_t *s) { return tuzUrlAuthorityWrite(auth, o, c, s); }));
        out += "//" + a;
    }
    out += path;
    if (hasQuery)
        out += "?" + query;
    // The fragment comes from the reference alone; the base's is not carried over.
    if (r.Flags & XURL_HAS_FRAGMENT)
        out += "#" + plain(r.Fragment);
    return out;
}

inline void checkResolve(const xurl &base, const std::string &ref)
{
    xurl r;
    // A reference that does not parse leaves nothing to compare, so it is skipped.
    if (!tuzUrlParse({ref.data(), ref.size()}, &r)) {
        tuzClearError();
        return;
    }
    bool authority;
    std::string path;
    std::string want = resolvePlain(base, r, authority, path);
    std::string got;
    bool ok = write(got, [&](void *o, size_t c, size_t *s) { return tuzUrlResolve(&base, {ref.data(), ref.size()}, o, c, s); });
    if (!ok) {
        // Refused only where the text would read back with an authority.
        URL_FUZZ_CHECK(tuzGetError() && !authority && path.compare(0, 2, "//") == 0);
        tuzClearError();
        return;
    }
    URL_FUZZ_CHECK(got == want);
    xurl again;
    URL_FUZZ_CHECK(tuzUrlParse({got.data(), got.size()}, &again));
}

inline void checkNormalize(const std::string &path)
{
    std::string got;
    if (!write(got, [&](void *o, size_t c, size_t *s) { return tuzUrlPathNormalize({path.data(), path.size()}, o, c, s); })) {
        URL_FUZZ_CHECK(tuzGetError());
        tuzClearError();
        return;
    }
    URL_FUZZ_CHECK(got == removeDots(path));
    // The output may lie on the input here. The string keeps its old length while the result can
    // be shorter, so just the first size characters count.
    std::string inPlace = path;
    size_t size = 0;
    URL_FUZZ_CHECK(tuzUrlPathNormalize({inPlace.data(), inPlace.size()}, inPlace.data(), inPlace.size(), &size));
    URL_FUZZ_CHECK(inPlace.substr(0, size) == got);
}

inline void run(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    xstrview in{text.data(), text.size()};
    xurl url;
    if (tuzUrlParse(in, &url)) {
        // Parts that are not empty must lie inside the input, which shows that they are views into
        // it.
        for (xstrview v : {url.Scheme, url.Authority, url.UserInfo, url.Host, url.PortText, url.Path, url.Query,
                           url.Fragment})
            URL_FUZZ_CHECK(!v.Size || (v.Data >= text.data() && v.Data + v.Size <= text.data() + text.size()));
        std::string back;
        URL_FUZZ_CHECK(write(back, [&](void *o, size_t c, size_t *s) { return tuzUrlWrite(&url, o, c, s); }));
        URL_FUZZ_CHECK(back == text);
        size_t built = 0;
        str s = tuzUrlBuild(&url, &built);
        URL_FUZZ_CHECK(s && built == text.size() && memcmp(s, text.data(), built) == 0 && !s[built]);
        tuzFree(s);
        checkNormalize(plain(url.Path));
        // resolvePlain takes the scheme from the base, so a base needs one. The fixed references
        // reach its branches for references without a scheme.
        if (url.Flags & XURL_HAS_SCHEME)
            for (const char *ref : {"", "g", "../g", "./", "..", "?y", "#s", "//h/./x", "/../g", "g/../../../h"})
                checkResolve(url, ref);
    } else {
        // memcmp looks at the whole record, so a failed parse must have zeroed all of it.
        static const xurl zero{};
        URL_FUZZ_CHECK(tuzGetError() && memcmp(&url, &zero, sizeof url) == 0);
        tuzClearError();
    }
    // Reads the same bytes again as a bare authority and reuses url, so the URL's record is gone
    // from here on.
    if (tuzUrlAuthorityParse(in, &url)) {
        std::string back;
        URL_FUZZ_CHECK(write(back, [&](void *o, size_t c, size_t *s) { return tuzUrlAuthorityWrite(&url, o, c, s); }));
        URL_FUZZ_CHECK(back == text);
    } else {
        tuzClearError();
    }
    checkNormalize(text);
    // The size minus 1 leaves out the literal's NUL, giving 18 characters.
    static const char base[] = "http://a/b/c/d;p?q";
    xurl b;
    URL_FUZZ_CHECK(tuzUrlParse({base, sizeof base - 1}, &b));
    checkResolve(b, text);
}

}  // namespace urlfuzz

#endif
