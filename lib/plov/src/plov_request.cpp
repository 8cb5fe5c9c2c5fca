/* Requests through the configured transport: the GET helper applications
 * use for key sets, and the user-info requests. Bodies and the headers and
 * URLs that carry a token are wiped before they are freed. */
#include "plov_internal.h"

#include <tuz/json.h>

#include <cstring>

namespace tuz::plov {

namespace {

/* The JSON object of a body, or null with the error current. */
xvalue *parseObject(cstr body, Code code, cstr op, cstr notJson, cstr notObject)
{
    xvalue *v = tuzJsonParse(Parts::view(body));
    if (!v) {
        // A parser that ran out of memory keeps its own error, so the caller does not mistake it
        // for a bad answer.
        raiseUnlessMemory(code, op, notJson);
        return nullptr;
    }
    // Valid JSON of another type, such as an array or a number, is released and refused; the
    // caller must release the object it gets.
    if (!tuzValueIs(v, XVALUE_OBJECT)) {
        tuzValueRelease(v);
        raise(code, op, notObject);
        return nullptr;
    }
    return v;
}

}  // namespace

bool transport(const plovclient *c, cstr op, cstr method, cstr url, cstr body, cstr authorization, Secret &response,
               int32 *status)
{
    *status = 0;
    // The callback writes through response.out(), which would overwrite a text still held there
    // without wiping or freeing it.
    response.reset();
    if (!c->Config.Http)
        return raise(Code::Network, op, "no transport configured");
    // Without this an older error would still be current after a failure and pass for the
    // transport's own.
    tuzClearError();
    int32 answered = 0;
    // The callback hands over ownership of the body: it must be NUL-terminated, as wipeFree
    // measures it with strlen, and come from an allocation tuzFree can release. The status goes to
    // a local first, so *status stays 0 when the call fails.
    bool ok = c->Config.Http(method, url, body, authorization, response.out(), &answered, c->Config.HttpContext);
    if (!ok) {
        response.reset();
        return tuzGetError() ? false : raise(Code::Network, op, "transport failed");
    }
    *status = answered;
    return true;
}

char *httpGet(plovclient *c, cstr op, cstr url, cstr authorization, int32 *status)
{
    Secret response;
    if (!transport(c, op, "GET", url, nullptr, authorization, response, status))
        return nullptr;
    // *status keeps the server's answer for the caller, while the body is dropped: a 304 or 404
    // gives TokenEndpoint and no text.
    if (*status < 200 || *status > 299) {
        raise(Code::TokenEndpoint, op, "HTTP GET returned error status");
        return nullptr;
    }
    // A 204 without a body therefore fails as well, with TokenResponse.
    if (!response || !*response.get()) {
        raise(Code::TokenResponse, op, "empty response body");
        return nullptr;
    }
    // Passes ownership to the caller; on the paths above the Secret wipes and frees the body
    // instead.
    return response.release();
}

}  // namespace tuz::plov

using namespace tuz::plov;

extern "C" {

char *plovHttpGet(plovclient *client, cstr url, cstr authorization, int32 *status)
{
    constexpr cstr op = "plovHttpGet";
    if (!client || !url || !status) {
        raise(Code::Argument, op, "plovHttpGet: null argument");
        return nullptr;
    }
    return httpGet(client, op, url, authorization, status);
}

xvalue *plovGetUserInfo(plovclient *client, cstr accessToken)
{
    constexpr cstr op = "plovGetUserInfo";
    if (!client || !accessToken) {
        raise(Code::Argument, op, "plovGetUserInfo: null argument");
        return nullptr;
    }
    // This call has just the access token, and WeChat wants the openid as well;
    // plovGetWechatUserInfo takes both from the token.
    if (client->Wechat) {
        raise(Code::Argument, op, "WeChat userinfo requires the token openid");
        return nullptr;
    }
    if (!client->Config.UserInfoUrl) {
        raise(Code::Argument, op, "plovGetUserInfo: no userinfo url configured");
        return nullptr;
    }
    bool tooLong; // a text in memory leaves room for the prefix
    // The token goes into the header as it is, without percent-encoding, unlike the WeChat
    // request, which puts it in a URL.
    Secret header(Parts().add("Bearer ").add(accessToken).join(&tooLong));
    if (!header)
        return nullptr;
    int32 status;
    Secret body(httpGet(client, op, client->Config.UserInfoUrl, header.get(), &status));
    if (!body)
        return nullptr;
    return parseObject(body.get(), Code::TokenResponse, op, "userinfo JSON parse failed",
                       "user info must be a JSON object");
}

xvalue *plovGetWechatUserInfo(plovclient *client, const plovtoken *token)
{
    constexpr cstr op = "plovGetWechatUserInfo";
    auto empty = [](cstr s) { return !s || !*s; };
    // The client is tested before its fields are read, and the token before its texts. Empty texts
    // count as missing, so no request goes out without both values.
    if (!client || !client->Wechat || !client->Config.UserInfoUrl || !token || empty(token->AccessToken) ||
        empty(token->OpenId)) {
        raise(Code::Argument, op, "WeChat userinfo requires a token with access_token and openid");
        return nullptr;
    }
    Secret access(urlEncode(token->AccessToken, op));
    // Skipped when the first encoding failed, so a single test of openId covers both.
    Secret openId(access ? urlEncode(token->OpenId, op) : nullptr);
    if (!openId)
        return nullptr;
    bool tooLong;
    Secret url(Parts()
                   .add(client->Config.UserInfoUrl)
                   .add("?access_token=")
                   .add(access.get())
                   .add("&openid=")
                   .add(openId.get())
                   .join(&tooLong));
    if (!url) {
        if (tooLong)
            raise(Code::Argument, op, "WeChat userinfo URL too long");
        return nullptr;
    }
    int32 status;
    // No authorization is passed, because the access token is already in the query.
    Secret body(httpGet(client, op, url.get(), nullptr, &status));
    if (!body)
        return nullptr;
    cstr invalid = "invalid WeChat userinfo response";
    xvalue *info = parseObject(body.get(), Code::TokenResponse, op, invalid, invalid);
    // WeChat can report a refusal inside a 2xx answer, which httpGet lets through. The presence of
    // errcode decides, not its value, so {"errcode":0} is refused too.
    if (info && tuzValueObjectGet(info, Parts::view("errcode"))) {
        tuzValueRelease(info);
        raise(Code::TokenDenied, op, "WeChat userinfo was denied");
        return nullptr;
    }
    // Null when parseObject failed, with its error still current; otherwise the caller owns the
    // object.
    return info;
}

}
