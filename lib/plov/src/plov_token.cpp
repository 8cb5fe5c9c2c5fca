/* The token exchange and the token response: a provider's "error" member is
 * reported as a denial even on an HTTP error status, with its description
 * and URI in the message and in the client's record, every text of the token
 * is checked for its type and for NUL, and the token's secrets are wiped when
 * it is freed. */
#include "plov_internal.h"

#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include <cstdio>
#include <cstring>

namespace tuz::plov {

namespace {

/* The value reference a scope holds. */
class ValueRef {
public:
    explicit ValueRef(xvalue *v) : value_(v) {}
    ~ValueRef() { tuzValueRelease(value_); }
    ValueRef(const ValueRef &) = delete;
    ValueRef &operator=(const ValueRef &) = delete;
    xvalue *get() const { return value_; }

private:
    xvalue *value_;
};

/* The token being read; freed with its secrets wiped unless released. */
class TokenHold {
public:
    TokenHold() : token_(static_cast<plovtoken *>(tuzCalloc(1, sizeof(plovtoken)))) {}
    ~TokenHold() { plovTokenFree(token_); }
    TokenHold(const TokenHold &) = delete;
    TokenHold &operator=(const TokenHold &) = delete;
    plovtoken *operator->() const { return token_; }
    explicit operator bool() const { return token_ != nullptr; }
    plovtoken *release()
    {
        plovtoken *t = token_;
        token_ = nullptr;
        return t;
    }

private:
    plovtoken *token_;
};

constexpr cstr kCredentials[] = {"access_token", "refresh_token", "id_token", "openid"};

xvalue *member(const xvalue *object, cstr name) { return tuzValueObjectGet(object, Parts::view(name)); }

/* Wipes the credentials of a parsed response before its tree is released:
 * the tree is this scope's own, and each string owns its bytes. */
class WipeCredentials {
public:
    explicit WipeCredentials(const xvalue *root) : root_(root) {}
    ~WipeCredentials()
    {
        for (cstr name : kCredentials) {
            xstrview text;
            xvalue *v = member(root_, name);
            if (v && tuzValueIs(v, XVALUE_STRING) && tuzValueGetString(v, &text) && text.Size)
                tuzSecureZero(const_cast<char *>(text.Data), text.Size);
        }
    }
    WipeCredentials(const WipeCredentials &) = delete;
    WipeCredentials &operator=(const WipeCredentials &) = delete;

private:
    const xvalue *root_;
};

/* An optional string member copied into *out; false with the error current. */
bool readText(const xvalue *object, cstr name, char **out, cstr op)
{
    xvalue *v = member(object, name);
    if (!v)
        return true;
    xstrview text;
    if (!tuzValueIs(v, XVALUE_STRING) || !tuzValueGetString(v, &text))
        return raise(Code::TokenResponse, op, "invalid token response field type");
    if (text.Size && memchr(text.Data, '\0', text.Size))
        return raise(Code::TokenResponse, op, "token response field contains NUL");
    *out = tuzStrDupView(text);
    return *out != nullptr;
}

bool readExpiry(const xvalue *object, plovtoken *t, cstr op)
{
    xvalue *v = member(object, "expires_in");
    if (v) {
        int64_t seconds = 0;
        uint64_t big = 0;
        if (tuzValueIs(v, XVALUE_INT)) {
            tuzValueGetInt(v, &seconds);
        } else if (tuzValueIs(v, XVALUE_UINT)) {
            tuzValueGetUInt(v, &big);
            if (big > static_cast<uint64_t>(INT64_MAX))
                return raise(Code::TokenResponse, op, "expires_in overflows expiration timestamp");
            seconds = static_cast<int64_t>(big);
        } else {
            return raise(Code::TokenResponse, op, "expires_in must be an integer");
        }
        t->ExpiresIn = seconds;
    }
    t->ObtainedAt = unixNow();
    if (__builtin_add_overflow(t->ObtainedAt, t->ExpiresIn, &t->ExpiresAt))
        return raise(Code::TokenResponse, op, "expires_in overflows expiration timestamp");
    return true;
}

/* A text member (or an integer one where `number` allows it) into a fixed
 * field: cut to fit, and bytes outside printable ASCII as '?', since the
 * provider's words reach messages and logs. */
void copyField(const xvalue *object, cstr name, char *out, size_t size, bool number = false)
{
    out[0] = '\0';
    xvalue *v = member(object, name);
    xstrview text{};
    int64 integer = 0;
    if (number && v && tuzValueIs(v, XVALUE_INT) && tuzValueGetInt(v, &integer)) {
        snprintf(out, size, "%lld", static_cast<long long>(integer));
        return;
    }
    if (!v || !tuzValueIs(v, XVALUE_STRING) || !tuzValueGetString(v, &text))
        return;
    size_t n = text.Size < size - 1 ? text.Size : size - 1;
    for (size_t i = 0; i < n; ++i) {
        auto ch = static_cast<unsigned char>(text.Data[i]);
        out[i] = ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    out[n] = '\0';
}

/* The refusal kept in the client and told in the message. */
void denied(plovclient *c, const xvalue *o, cstr code, cstr description, cstr uri, cstr lead, cstr op)
{
    plovprovidererror &e = c->ProviderError;
    copyField(o, code, e.Error, sizeof e.Error, c->Wechat);
    copyField(o, description, e.Description, sizeof e.Description);
    if (uri)
        copyField(o, uri, e.Uri, sizeof e.Uri);
    char message[sizeof e.Error + sizeof e.Description + sizeof e.Uri + 64];
    int n = snprintf(message, sizeof message, "%s%s%s", lead, *e.Error ? " " : "", e.Error);
    if (*e.Description)
        n += snprintf(message + n, sizeof message - size_t(n), ": %s", e.Description);
    if (*e.Uri)
        snprintf(message + n, sizeof message - size_t(n), " (%s)", e.Uri);
    raise(Code::TokenDenied, op, message);
}

plovtoken *parseToken(plovclient *c, cstr body, cstr op)
{
    if (!body || !*body) {
        raise(Code::Argument, op, "empty token response");
        return nullptr;
    }
    ValueRef root(tuzJsonParse(Parts::view(body)));
    if (!root.get()) {
        raiseUnlessMemory(Code::TokenResponse, op, "JSON parse failed");
        return nullptr;
    }
    const xvalue *o = root.get();
    if (!tuzValueIs(o, XVALUE_OBJECT)) {
        raise(Code::TokenResponse, op, "token response is missing required fields");
        return nullptr;
    }
    WipeCredentials wipe(o);
    if (xvalue *e = member(o, "error"); e && tuzValueIs(e, XVALUE_STRING)) {
        denied(c, o, "error", "error_description", "error_uri", "provider returned error", op);
        return nullptr;
    }
    if (c->Wechat && member(o, "errcode")) {
        denied(c, o, "errcode", "errmsg", nullptr, "WeChat returned error code", op);
        return nullptr;
    }
    TokenHold t;
    if (!t)
        return nullptr;
    if (!readText(o, "access_token", &t->AccessToken, op) || !readText(o, "refresh_token", &t->RefreshToken, op) ||
        !readText(o, "id_token", &t->IdToken, op) || !readText(o, "openid", &t->OpenId, op) ||
        !readText(o, "token_type", &t->TokenType, op) || !readText(o, "scope", &t->Scope, op))
        return nullptr;
    for (char *p = t->TokenType; p && *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    if (!readExpiry(o, t.operator->(), op))
        return nullptr;
    if (c->Wechat && !t->TokenType && !(t->TokenType = tuzStrDup("bearer")))
        return nullptr;
    auto empty = [](cstr s) { return !s || !*s; };
    if (empty(t->AccessToken) || empty(t->TokenType) || (c->Wechat && empty(t->OpenId))) {
        raise(Code::TokenResponse, op, "token response is missing required fields");
        return nullptr;
    }
    return t.release();
}

}  // namespace

int64_t unixNow() { return tuzTimeUnix(tuzNow()); }

plovtoken *exchangeToken(plovclient *c, cstr form, cstr authorization, bool refresh, cstr op)
{
    const plovconfig &k = c->Config;
    Secret url;
    cstr method = "POST", target = k.TokenUrl, body = form;
    if (c->Wechat && k.Http) {
        bool tooLong;
        url.reset(Parts().add(refresh ? wechatRefreshUrl() : k.TokenUrl).add("?").add(form).join(&tooLong));
        if (!url) {
            if (tooLong)
                raise(Code::Argument, op, "token form too long");
            return nullptr;
        }
        method = "GET";
        target = url.get();
        body = nullptr;
    }
    Secret response;
    int32 status = 0;
    c->ProviderError = plovprovidererror{};
    if (!transport(c, op, method, target, body, authorization, response, &status))
        return nullptr;
    if (status >= 200 && status <= 299)
        return parseToken(c, response.get(), op);
    // A provider's error object is a denial whatever the status says.
    if (response && *response.get())
        plovTokenFree(parseToken(c, response.get(), op));
    if (!currentIs(Code::TokenDenied) && !memoryErrorCurrent())
        raise(Code::TokenEndpoint, op, "token endpoint returned HTTP error status");
    return nullptr;
}

}  // namespace tuz::plov

using namespace tuz::plov;

extern "C" {

void plovTokenFree(plovtoken *token)
{
    if (!token)
        return;
    wipeFree(token->AccessToken);
    wipeFree(token->RefreshToken);
    wipeFree(token->IdToken);
    wipeFree(token->OpenId);
    tuzFree(token->TokenType);
    tuzFree(token->Scope);
    tuzSecureZero(token, sizeof *token);
    tuzFree(token);
}

bool plovTokenExpiring(const plovtoken *token, int64 leeway)
{
    if (!token)
        return true;
    if (token->ExpiresIn == 0)
        return false;
    int64_t at;
    if (__builtin_add_overflow(unixNow(), leeway < 0 ? 0 : leeway, &at))
        return true;
    return at >= token->ExpiresAt;
}

}
