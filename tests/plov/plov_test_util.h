// Shared by the OAuth2 client's tests: error expectations, owners of what the
// library returns, and a scripted transport that records every request.
#ifndef PLOV_TEST_UTIL_H
#define PLOV_TEST_UTIL_H

#include <plov.h>

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/value.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace plovtest {

struct FreeText {
    void operator()(char *p) const { tuzFree(p); }
};
struct FreeToken {
    void operator()(plovtoken *t) const { plovTokenFree(t); }
};
struct ReleaseValue {
    void operator()(xvalue *v) const { tuzValueRelease(v); }
};
using Text = std::unique_ptr<char, FreeText>;
using Token = std::unique_ptr<plovtoken, FreeToken>;
using Value = std::unique_ptr<xvalue, ReleaseValue>;

inline std::string currentMessage()
{
    const xerror *e = tuzGetError();
    return e && tuzErrorMessage(e) ? tuzErrorMessage(e) : "";
}

// The current error is the library's, kind STATE, with this code and message.
inline void expectError(int32_t code, const std::string &message)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no error, expected " << message;
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.oauth2");
    EXPECT_EQ(tuzErrorKind(e), XERR_STATE);
    EXPECT_EQ(plovLastError(), code) << currentMessage();
    EXPECT_EQ(currentMessage(), message);
}

// A transport answering from a script, one reply a request, recording what
// was asked; with no reply left it fails like a network error.
struct Script {
    struct Reply {
        bool ok;
        int32_t status;
        const char *body; // null: no body
    };
    struct Request {
        std::string method, url, authorization;
        bool hasBody, hasAuthorization;
        std::string body;
    };
    std::deque<Reply> replies;
    std::vector<Request> requests;

    static bool proc(cstr method, cstr url, cstr body, cstr authorization, char **response, int32 *status,
                     ptr context)
    {
        auto *s = static_cast<Script *>(context);
        s->requests.push_back({method, url, authorization ? authorization : "", body != nullptr,
                               authorization != nullptr, body ? body : ""});
        if (s->replies.empty())
            return false;
        Reply r = s->replies.front();
        s->replies.pop_front();
        *response = r.body ? tuzStrDup(r.body) : nullptr;
        *status = r.ok ? r.status : 0;
        return r.ok;
    }
    void attach(plovclient &c)
    {
        c.Config.Http = proc;
        c.Config.HttpContext = this;
    }
};

// The value of a query or form parameter, "" when absent.
inline std::string param(const std::string &text, const std::string &name)
{
    size_t q = text.find('?');
    std::string s = "&" + (q == std::string::npos ? text : text.substr(q + 1));
    size_t hash = s.find('#');
    if (hash != std::string::npos)
        s.resize(hash);
    size_t at = s.find("&" + name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return s.substr(at, s.find('&', at) - at);
}

inline bool base64Url(const std::string &s)
{
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

}  // namespace plovtest

#endif
