// The OAuth2 client against a scripted transport: encoding and generators,
// each preset's authorization URL, the login and refresh requests, the token
// response rules and the user-info requests.
#include "plov/plov_test_util.h"

#include <tuz/json.h>
#include <tuz/time.h>

#include <cstring>

using namespace plovtest;

namespace {

std::string take(char *p)
{
    Text t(p);
    return t ? std::string(t.get()) : std::string("<null>");
}

bool allZero(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

struct Client : ::testing::Test {
    plovclient c{};
    Script script;
    void TearDown() override { plovClientUnit(&c); }

    // A custom provider on the script with PKCE and a client secret.
    void custom(int32_t authStyle = PLOV_AUTH_AUTO, bool pkce = true)
    {
        plovconfig k;
        plovConfigInit(&k);
        k.AuthorizeUrl = "https://id.example/authorize";
        k.TokenUrl = "https://id.example/token";
        k.UserInfoUrl = "https://id.example/me";
        k.ClientId = "my id";
        k.ClientSecret = "s:cret";
        k.RedirectUri = "https://app.example/cb?x=1";
        k.Scope = "openid profile";
        k.UsePkce = pkce;
        k.AuthStyle = authStyle;
        plovUseCustom(&c, &k);
        script.attach(c);
    }
    std::string begin()
    {
        std::string url = take(plovBeginLogin(&c));
        EXPECT_NE(url, "<null>") << currentMessage();
        return url;
    }
    // A login through the script's next reply.
    Token login(Script::Reply reply)
    {
        std::string url = begin();
        script.replies.push_back(reply);
        return Token(plovCompleteLogin(&c, "the code", param(url, "state").c_str()));
    }
};

TEST(PlovEncode, UrlEncodeKeepsOnlyUnreservedBytes)
{
    const std::pair<const char *, const char *> cases[] = {
        {"a b/c~d", "a%20b%2Fc~d"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"é:+&=?#%", "%C3%A9%3A%2B%26%3D%3F%23%25"},
        {"\x7f\x01", "%7F%01"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(take(plovUrlEncode(in)), out) << in;
    tuzClearError();
    EXPECT_EQ(plovUrlEncode(nullptr), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(PlovEncode, StateAndPkceSizes)
{
    char state[128], small[64], verifier[64], challenge[64];
    ASSERT_TRUE(plovStateGenerate(state, sizeof state));
    EXPECT_EQ(strlen(state), 32u);
    EXPECT_TRUE(base64Url(state));
    // Exactly the minimum keeps room for the terminator: one character less.
    ASSERT_TRUE(plovStateGenerate(small, 32));
    EXPECT_EQ(strlen(small), 31u);
    EXPECT_FALSE(plovStateGenerate(small, 31));
    expectError(PLOV_ERROR_ARGUMENT, "state buffer too small");
    EXPECT_FALSE(plovStateGenerate(nullptr, 64));
    expectError(PLOV_ERROR_ARGUMENT, "state buffer too small");

    ASSERT_TRUE(plovPkceGenerate(verifier, sizeof verifier, challenge, sizeof challenge));
    EXPECT_EQ(strlen(verifier), 43u);
    EXPECT_EQ(strlen(challenge), 43u);
    EXPECT_TRUE(base64Url(verifier));
    EXPECT_TRUE(base64Url(challenge));
    EXPECT_FALSE(plovPkceGenerate(verifier, 63, challenge, 64));
    expectError(PLOV_ERROR_ARGUMENT, "PKCE buffers too small");
    EXPECT_FALSE(plovPkceGenerate(verifier, 64, challenge, 63));
    expectError(PLOV_ERROR_ARGUMENT, "PKCE buffers too small");

    char again[128];
    ASSERT_TRUE(plovStateGenerate(again, sizeof again));
    EXPECT_STRNE(state, again);
}

TEST(PlovEncode, LastErrorReadsOnlyItsDomain)
{
    tuzSetErrorInfo(XERR_STATE, "tuz.other", 5, "elsewhere");
    EXPECT_EQ(plovLastError(), 0);
    tuzClearError();
    EXPECT_EQ(plovLastError(), 0);
}

TEST_F(Client, GithubUrl)
{
    plovUseGithub(&c, "Iv1.abc", "sec", "http://localhost:8080/callback");
    std::string url = begin();
    EXPECT_EQ(url.rfind("https://github.com/login/oauth/authorize?response_type=code&client_id=Iv1.abc"
                        "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback&state=",
                        0),
              0u)
        << url;
    EXPECT_EQ(param(url, "state").size(), 32u);
    EXPECT_EQ(param(url, "state"), c.sState);
    EXPECT_EQ(param(url, "scope"), "read%3Auser%20user%3Aemail");
    EXPECT_EQ(param(url, "code_challenge").size(), 43u);
    EXPECT_EQ(param(url, "code_challenge_method"), "S256");
    EXPECT_EQ(param(url, "nonce"), "");
    EXPECT_EQ(c.Config.AuthStyle, PLOV_AUTH_BODY);
    EXPECT_TRUE(c.Config.UserInfoUrl);
}

TEST_F(Client, GoogleUrlHasNonceNoChallenge)
{
    plovUseGoogle(&c, "g.apps", "sec", "https://app.example/cb");
    std::string url = begin();
    EXPECT_EQ(param(url, "code_challenge"), "");
    EXPECT_EQ(param(url, "nonce").size(), 32u);
    EXPECT_EQ(param(url, "nonce"), c.sNonce);
    EXPECT_EQ(param(url, "scope"), "openid%20email%20profile");
    EXPECT_EQ(c.Config.AuthStyle, PLOV_AUTH_BASIC);
    EXPECT_TRUE(c.Config.Issuer && c.Config.JwksUrl && c.Config.UserInfoUrl);
}

TEST_F(Client, WechatUrlEndsWithTheRedirectMark)
{
    plovUseWechat(&c, "wx123", "appsecret", "https://app.example/cb");
    std::string url = begin();
    std::string state = c.sState;
    EXPECT_EQ(url.rfind("https://open.weixin.qq.com/connect/qrconnect?appid=wx123&redirect_uri=https%3A%2F%2Fapp."
                        "example%2Fcb&response_type=code&scope=snsapi_login&state=",
                        0),
              0u)
        << url;
    EXPECT_EQ(url.substr(url.size() - state.size() - 16), state + "#wechat_redirect");
    EXPECT_TRUE(c.Wechat);
}

TEST_F(Client, MicrosoftTenants)
{
    plovUseMicrosoft(&c, "ms", "sec", "https://app.example/cb", nullptr);
    EXPECT_STREQ(c.Config.AuthorizeUrl, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_STREQ(c.Config.TokenUrl, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_STREQ(c.Config.Issuer, "https://login.microsoftonline.com/common/v2.0");
    std::string url = begin();
    EXPECT_EQ(param(url, "nonce").size(), 32u);
    EXPECT_EQ(param(url, "code_challenge").size(), 43u);
    EXPECT_EQ(param(url, "scope"), "openid%20profile%20email");

    std::string longest(256, 'a');
    for (const char *tenant : {"contoso.onmicrosoft.com", "a-b.c", longest.c_str()}) {
        plovUseMicrosoft(&c, "ms", "sec", "cb", tenant);
        EXPECT_EQ(c.Config.TokenUrl, "https://login.microsoftonline.com/" + std::string(tenant) + "/oauth2/v2.0/token");
        EXPECT_EQ(c.pOwnedTokenUrl, c.Config.TokenUrl);
    }
    std::string tooLong(257, 'a');
    for (const char *tenant : {"a..b", ".a", "a.", "", "a b", "a/b", tooLong.c_str()}) {
        SCOPED_TRACE(tenant);
        tuzClearError();
        plovUseMicrosoft(&c, "ms", "sec", "cb", tenant);
        expectError(PLOV_ERROR_ARGUMENT, "tenant must be 1-256 ASCII letters, digits, dots or hyphens");
        EXPECT_FALSE(c.Config.AuthorizeUrl || c.Config.TokenUrl || c.Config.Issuer || c.pOwnedAuthUrl);
        EXPECT_STREQ(c.Config.ClientId, "ms");
        EXPECT_STREQ(c.Config.RedirectUri, "cb");
        EXPECT_EQ(plovBeginLogin(&c), nullptr);
        expectError(PLOV_ERROR_ARGUMENT, "plovBeginLogin: not configured");
    }
}

TEST_F(Client, PresetClearsTheSessionAndOwnedUrls)
{
    plovUseMicrosoft(&c, "ms", "sec", "cb", "tenant");
    begin();
    ASSERT_TRUE(c.sState[0] && c.sVerifier[0] && c.sNonce[0]);
    plovUseGithub(&c, "gh", nullptr, "cb");
    EXPECT_TRUE(allZero(c.sState, 4 * 128));
    EXPECT_FALSE(c.pOwnedAuthUrl || c.pOwnedTokenUrl || c.pOwnedIssuerUrl);

    plovconfig k{}; // custom takes the record as it is: no PKCE default
    k.AuthorizeUrl = "https://id.example/a";
    k.ClientId = "x";
    plovUseCustom(&c, &k);
    std::string url = begin();
    EXPECT_EQ(url, "https://id.example/a?response_type=code&client_id=x&redirect_uri=&state=" + std::string(c.sState));
    EXPECT_FALSE(c.Wechat);

    plovClientUnit(&c);
    plovconfig zero{};
    EXPECT_EQ(memcmp(&c.Config, &zero, sizeof zero), 0);
    plovUseGithub(nullptr, "a", "b", "c"); // does nothing
}

TEST_F(Client, BeginLoginNeedsClientIdAndAuthorizeUrl)
{
    EXPECT_EQ(plovBeginLogin(nullptr), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovBeginLogin: not configured");
    custom();
    c.Config.ClientId = nullptr;
    EXPECT_EQ(plovBeginLogin(&c), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovBeginLogin: not configured");
}

TEST_F(Client, StateMismatchKeepsTheSessionUntilTheRightOne)
{
    custom();
    std::string state = param(begin(), "state");
    std::string wrong = state;
    wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
    for (const std::string &given : {wrong, state.substr(0, 31), state + "A", std::string()}) {
        EXPECT_EQ(plovCompleteLogin(&c, "code", given.c_str()), nullptr);
        expectError(PLOV_ERROR_STATE_MISMATCH, "state mismatch (possible CSRF)");
    }
    EXPECT_TRUE(script.requests.empty());

    script.replies.push_back({true, 200, R"({"access_token":"at","token_type":"Bearer"})"});
    Token t(plovCompleteLogin(&c, "code", state.c_str()));
    ASSERT_TRUE(t) << currentMessage();
    EXPECT_TRUE(allZero(c.sState, sizeof c.sState));
    EXPECT_TRUE(allZero(c.sVerifier, sizeof c.sVerifier));
    EXPECT_TRUE(allZero(c.sChallenge, sizeof c.sChallenge));

    EXPECT_EQ(plovCompleteLogin(&c, "code", state.c_str()), nullptr);
    expectError(PLOV_ERROR_STATE_MISMATCH, "state mismatch (possible CSRF)");
    EXPECT_EQ(script.requests.size(), 1u);
}

TEST_F(Client, CompleteLoginArguments)
{
    custom();
    std::string state = param(begin(), "state");
    EXPECT_EQ(plovCompleteLogin(&c, nullptr, state.c_str()), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovCompleteLogin: null argument");
    EXPECT_EQ(plovCompleteLogin(&c, "code", nullptr), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovCompleteLogin: null argument");
    c.Config.TokenUrl = nullptr;
    EXPECT_EQ(plovCompleteLogin(&c, "code", state.c_str()), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovCompleteLogin: not configured");
    // A failure after the check still spends the session.
    c.Config.TokenUrl = "https://id.example/token";
    c.Config.RedirectUri = nullptr;
    EXPECT_EQ(plovCompleteLogin(&c, "code", state.c_str()), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "token request: not configured");
    EXPECT_TRUE(allZero(c.sVerifier, 3 * 128));
    c.Config.RedirectUri = "cb";
    EXPECT_EQ(plovCompleteLogin(&c, "code", state.c_str()), nullptr);
    expectError(PLOV_ERROR_STATE_MISMATCH, "state mismatch (possible CSRF)");
}

TEST_F(Client, TokenRequestForms)
{
    struct Case {
        int32_t style;
        bool pkce;
        const char *secret;
        const char *form;          // %V stands for the verifier
        const char *authorization; // null: none sent
    } cases[] = {
        {PLOV_AUTH_AUTO, true, "s:cret",
         "grant_type=authorization_code&code=the%20code&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1"
         "&client_id=my%20id&client_secret=s%3Acret&code_verifier=%V",
         nullptr},
        {PLOV_AUTH_BODY, false, nullptr,
         "grant_type=authorization_code&code=the%20code&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1"
         "&client_id=my%20id",
         nullptr},
        {PLOV_AUTH_BASIC, true, "s:cret",
         "grant_type=authorization_code&code=the%20code&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1"
         "&code_verifier=%V",
         "Basic bXklMjBpZDpzJTNBY3JldA=="},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.form);
        custom(k.style, k.pkce);
        c.Config.ClientSecret = k.secret;
        script.requests.clear();
        Token t = login({true, 200, R"({"access_token":"at","token_type":"bearer"})"});
        ASSERT_TRUE(t) << currentMessage();
        ASSERT_EQ(script.requests.size(), 1u);
        const Script::Request &r = script.requests[0];
        std::string form = k.form;
        if (size_t v = form.find("%V"); v != std::string::npos)
            form.replace(v, 2, script.requests[0].body.substr(script.requests[0].body.rfind('=') + 1));
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, "https://id.example/token");
        EXPECT_EQ(r.body, form);
        EXPECT_EQ(r.hasAuthorization, k.authorization != nullptr);
        if (k.authorization) {
            EXPECT_EQ(r.authorization, k.authorization);
        }
    }
}

TEST_F(Client, VerifierSentMatchesTheChallengeSent)
{
    custom();
    std::string url = begin();
    std::string verifier = c.sVerifier;
    script.replies.push_back({true, 200, R"({"access_token":"at","token_type":"bearer"})"});
    Token t(plovCompleteLogin(&c, "x", param(url, "state").c_str()));
    ASSERT_TRUE(t);
    EXPECT_EQ(param(script.requests[0].body, "code_verifier"), verifier);
    EXPECT_EQ(verifier.size(), 43u);
}

TEST_F(Client, TokenResponseRules)
{
    struct Case {
        const char *name;
        bool wechat;
        Script::Reply reply;
        int32_t code; // 0: a token
        const char *message;
    } cases[] = {
        {"no token_type", false, {true, 200, R"({"access_token":"at"})"}, 4, "token response is missing required fields"},
        {"empty access token", false, {true, 200, R"({"access_token":"","token_type":"x"})"}, 4,
         "token response is missing required fields"},
        {"not an object", false, {true, 200, R"(["access_token"])"}, 4, "token response is missing required fields"},
        {"expires_in text", false, {true, 200, R"({"access_token":"a","token_type":"b","expires_in":"3600"})"}, 4,
         "expires_in must be an integer"},
        {"expires_in fraction", false, {true, 200, R"({"access_token":"a","token_type":"b","expires_in":1.5})"}, 4,
         "expires_in must be an integer"},
        {"expires_in int64 max", false,
         {true, 200, R"({"access_token":"a","token_type":"b","expires_in":9223372036854775807})"}, 4,
         "expires_in overflows expiration timestamp"},
        {"expires_in uint64", false,
         {true, 200, R"({"access_token":"a","token_type":"b","expires_in":18446744073709551615})"}, 4,
         "expires_in overflows expiration timestamp"},
        {"NUL in a field", false, {true, 200, R"({"access_token":"a\u0000b","token_type":"b"})"}, 4,
         "token response field contains NUL"},
        {"number for a text", false, {true, 200, R"({"access_token":5,"token_type":"b"})"}, 4,
         "invalid token response field type"},
        {"null scope", false, {true, 200, R"({"access_token":"a","token_type":"b","scope":null})"}, 4,
         "invalid token response field type"},
        {"not JSON", false, {true, 200, "access_token=a"}, 4, "JSON parse failed"},
        {"empty body", false, {true, 200, ""}, 1, "empty token response"},
        {"no body", false, {true, 204, nullptr}, 1, "empty token response"},
        {"error on 400", false, {true, 400, R"({"error":"invalid_grant"})"}, 5, "provider returned error invalid_grant"},
        {"error on 200", false, {true, 200, R"({"error":"invalid_grant","access_token":"a"})"}, 5,
         "provider returned error invalid_grant"},
        {"error with its description and URI", false,
         {true, 401,
          R"({"error":"invalid_client","error_description":"Client authentication failed","error_uri":"https://p.example/e"})"},
         5, "provider returned error invalid_client: Client authentication failed (https://p.example/e)"},
        {"error texts shown printable", false,
         {true, 400, R"({"error":"x\u0007y","error_description":"caf\u00e9\nnext","error_uri":5})"}, 5,
         "provider returned error x?y: caf???next"},
        {"empty error", false, {true, 400, R"({"error":""})"}, 5, "provider returned error"},
        {"empty 500", false, {true, 500, ""}, 3, "token endpoint returned HTTP error status"},
        {"token on 401", false, {true, 401, R"({"access_token":"a","token_type":"b"})"}, 3,
         "token endpoint returned HTTP error status"},
        {"HTML on 502", false, {true, 502, "<html>bad gateway</html>"}, 3, "token endpoint returned HTTP error status"},
        {"transport failed", false, {false, 0, nullptr}, 7, "transport failed"},
        {"transport failed with body", false, {false, 0, "partial"}, 7, "transport failed"},
        {"wechat errcode", true, {true, 200, R"({"errcode":40029,"errmsg":"invalid code"})"}, 5,
         "WeChat returned error code 40029: invalid code"},
        {"wechat without openid", true, {true, 200, R"({"access_token":"a"})"}, 4,
         "token response is missing required fields"},
        {"errcode elsewhere", false, {true, 200, R"({"errcode":1,"access_token":"a","token_type":"b"})"}, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.wechat) {
            plovUseWechat(&c, "wx", "sec", "cb");
            script.attach(c);
        } else {
            custom();
        }
        Token t = login(k.reply);
        if (k.code == 0) {
            EXPECT_TRUE(t) << currentMessage();
            continue;
        }
        EXPECT_FALSE(t);
        expectError(k.code, k.message);
    }
}

TEST_F(Client, TokenFields)
{
    custom();
    int64_t before = tuzTimeUnix(tuzNow());
    Token t = login({true, 200,
                     R"({"access_token":"at","refresh_token":"rt","id_token":"it","token_type":"BeaRer",)"
                     R"("expires_in":3600,"scope":"openid profile","extra":[1]})"});
    ASSERT_TRUE(t) << currentMessage();
    EXPECT_STREQ(t->AccessToken, "at");
    EXPECT_STREQ(t->RefreshToken, "rt");
    EXPECT_STREQ(t->IdToken, "it");
    EXPECT_EQ(t->OpenId, nullptr);
    EXPECT_STREQ(t->TokenType, "bearer");
    EXPECT_STREQ(t->Scope, "openid profile");
    EXPECT_EQ(t->ExpiresIn, 3600);
    EXPECT_GE(t->ObtainedAt, before);
    EXPECT_LE(t->ObtainedAt, tuzTimeUnix(tuzNow()));
    EXPECT_EQ(t->ExpiresAt, t->ObtainedAt + 3600);
    EXPECT_FALSE(plovTokenExpiring(t.get(), 60));
    EXPECT_TRUE(plovTokenExpiring(t.get(), 3600));
    EXPECT_FALSE(plovTokenExpiring(t.get(), -100000)); // counts as no leeway

    Token unknown = login({true, 200, R"({"access_token":"at","token_type":"MAC"})"});
    ASSERT_TRUE(unknown);
    EXPECT_STREQ(unknown->TokenType, "mac");
    EXPECT_EQ(unknown->ExpiresIn, 0);
    EXPECT_FALSE(plovTokenExpiring(unknown.get(), INT64_MAX));
    EXPECT_TRUE(plovTokenExpiring(nullptr, 0));
    plovTokenFree(nullptr);
}

TEST_F(Client, WechatTokenAndUserInfo)
{
    plovUseWechat(&c, "wx id", "app secret", "https://app.example/cb");
    script.attach(c);
    c.Config.TokenUrl = "https://wx.example/token";
    c.Config.UserInfoUrl = "https://wx.example/userinfo";
    Token t = login({true, 200, R"({"access_token":"a t","expires_in":7200,"refresh_token":"r","openid":"o/1"})"});
    ASSERT_TRUE(t) << currentMessage();
    EXPECT_STREQ(t->TokenType, "bearer");
    EXPECT_STREQ(t->OpenId, "o/1");
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_EQ(script.requests[0].method, "GET");
    EXPECT_FALSE(script.requests[0].hasBody);
    EXPECT_FALSE(script.requests[0].hasAuthorization);
    EXPECT_EQ(script.requests[0].url, "https://wx.example/token?appid=wx%20id&secret=app%20secret&code=the%20code"
                                      "&grant_type=authorization_code");

    script.replies.push_back({true, 200, R"({"access_token":"b","openid":"o/1"})"});
    Token r(plovRefresh(&c, "r/1"));
    ASSERT_TRUE(r) << currentMessage();
    EXPECT_EQ(script.requests[1].url,
              "https://api.weixin.qq.com/sns/oauth2/refresh_token?appid=wx%20id&grant_type=refresh_token"
              "&refresh_token=r%2F1");

    script.replies.push_back({true, 200, R"({"openid":"o/1","nickname":"Ada"})"});
    Value info(plovGetWechatUserInfo(&c, t.get()));
    ASSERT_TRUE(info) << currentMessage();
    EXPECT_EQ(script.requests[2].url, "https://wx.example/userinfo?access_token=a%20t&openid=o%2F1");
    EXPECT_FALSE(script.requests[2].hasAuthorization);

    const std::pair<const char *, std::pair<int32_t, const char *>> answers[] = {
        {R"({"errcode":40001,"errmsg":"invalid credential"})", {5, "WeChat userinfo was denied"}},
        {"[1]", {4, "invalid WeChat userinfo response"}},
        {"nope", {4, "invalid WeChat userinfo response"}},
    };
    for (auto &[body, expected] : answers) {
        script.replies.push_back({true, 200, body});
        EXPECT_EQ(plovGetWechatUserInfo(&c, t.get()), nullptr);
        expectError(expected.first, expected.second);
    }
    plovtoken noOpenId = *t;
    noOpenId.OpenId = nullptr;
    EXPECT_EQ(plovGetWechatUserInfo(&c, &noOpenId), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "WeChat userinfo requires a token with access_token and openid");
    EXPECT_EQ(plovGetUserInfo(&c, "a t"), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "WeChat userinfo requires the token openid");
}

TEST_F(Client, RefreshForms)
{
    custom(PLOV_AUTH_BODY);
    script.replies.push_back({true, 200, R"({"access_token":"n","token_type":"bearer"})"});
    Token t(plovRefresh(&c, "r+1"));
    ASSERT_TRUE(t) << currentMessage();
    EXPECT_EQ(script.requests[0].body, "grant_type=refresh_token&refresh_token=r%2B1&client_id=my%20id"
                                       "&client_secret=s%3Acret");
    custom(PLOV_AUTH_BASIC);
    script.requests.clear();
    script.replies.push_back({true, 200, R"({"access_token":"n","token_type":"bearer"})"});
    t.reset(plovRefresh(&c, "r"));
    ASSERT_TRUE(t);
    EXPECT_EQ(script.requests[0].body, "grant_type=refresh_token&refresh_token=r");
    EXPECT_EQ(script.requests[0].authorization, "Basic bXklMjBpZDpzJTNBY3JldA==");

    EXPECT_EQ(plovRefresh(&c, nullptr), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovRefresh: null argument");
    c.Config.ClientId = nullptr;
    EXPECT_EQ(plovRefresh(&c, "r"), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "refresh request: not configured");
    c.Config.TokenUrl = nullptr;
    EXPECT_EQ(plovRefresh(&c, "r"), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovRefresh: not configured");
}

TEST_F(Client, TransportErrorsStayCurrent)
{
    custom();
    c.Config.Http = nullptr;
    EXPECT_EQ(plovRefresh(&c, "r"), nullptr);
    expectError(PLOV_ERROR_NETWORK, "no transport configured");
    int32 status = 7;
    EXPECT_EQ(plovHttpGet(&c, "https://id.example/keys", nullptr, &status), nullptr);
    expectError(PLOV_ERROR_NETWORK, "no transport configured");
    EXPECT_EQ(status, 0);

    // A transport's own error is kept as it is.
    c.Config.Http = [](cstr, cstr, cstr, cstr, char **, int32 *, ptr) {
        tuzSetErrorInfo(XERR_TIMEOUT, "tuz.net", 1460, "timed out");
        return false;
    };
    tuzSetErrorInfo(XERR_STATE, "stale", 1, "older");
    EXPECT_EQ(plovRefresh(&c, "r"), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.net");
    EXPECT_EQ(plovLastError(), 0);
}

TEST_F(Client, HttpGet)
{
    custom();
    int32 status = 0;
    script.replies.push_back({true, 200, R"({"keys":[]})"});
    EXPECT_EQ(take(plovHttpGet(&c, "https://id.example/keys", "Bearer x", &status)), R"({"keys":[]})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(script.requests[0].method, "GET");
    EXPECT_EQ(script.requests[0].authorization, "Bearer x");

    const std::tuple<Script::Reply, int32_t, const char *> cases[] = {
        {{true, 404, "missing"}, 3, "HTTP GET returned error status"},
        {{true, 200, ""}, 4, "empty response body"},
        {{true, 204, nullptr}, 4, "empty response body"},
        {{false, 0, nullptr}, 7, "transport failed"},
    };
    for (auto &[reply, code, message] : cases) {
        script.replies.push_back(reply);
        EXPECT_EQ(plovHttpGet(&c, "https://id.example/keys", nullptr, &status), nullptr);
        expectError(code, message);
        EXPECT_EQ(status, reply.ok ? reply.status : 0);
    }
    EXPECT_EQ(plovHttpGet(&c, nullptr, nullptr, &status), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovHttpGet: null argument");
    EXPECT_EQ(plovHttpGet(&c, "u", nullptr, nullptr), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovHttpGet: null argument");
}

TEST_F(Client, UserInfo)
{
    custom();
    script.replies.push_back({true, 200, R"({"sub":"1","name":"Ada"})"});
    Value info(plovGetUserInfo(&c, "tok en"));
    ASSERT_TRUE(info) << currentMessage();
    EXPECT_EQ(script.requests[0].url, "https://id.example/me");
    EXPECT_EQ(script.requests[0].authorization, "Bearer tok en");
    xstrview name{};
    EXPECT_TRUE(tuzValueGetString(tuzValueObjectGet(info.get(), TUZ_STR_LITERAL("name")), &name));
    EXPECT_EQ(std::string(name.Data, name.Size), "Ada");

    const std::tuple<Script::Reply, int32_t, const char *> cases[] = {
        {{true, 200, "[]"}, 4, "user info must be a JSON object"},
        {{true, 200, "\"text\""}, 4, "user info must be a JSON object"},
        {{true, 200, "{"}, 4, "userinfo JSON parse failed"},
        {{true, 401, R"({"error":"invalid_token"})"}, 3, "HTTP GET returned error status"},
    };
    for (auto &[reply, code, message] : cases) {
        script.replies.push_back(reply);
        EXPECT_EQ(plovGetUserInfo(&c, "t"), nullptr);
        expectError(code, message);
    }
    EXPECT_EQ(plovGetUserInfo(&c, nullptr), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovGetUserInfo: null argument");
    c.Config.UserInfoUrl = nullptr;
    EXPECT_EQ(plovGetUserInfo(&c, "t"), nullptr);
    expectError(PLOV_ERROR_ARGUMENT, "plovGetUserInfo: no userinfo url configured");
}

TEST_F(Client, NonceIsConsumedOnce)
{
    plovUseGoogle(&c, "g", "s", "cb");
    std::string nonce = param(begin(), "nonce");
    std::string wrong = nonce;
    wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
    EXPECT_FALSE(plovNonceConsume(&c, wrong.c_str()));
    expectError(PLOV_ERROR_NONCE_MISMATCH, "nonce mismatch (possible replay)");
    EXPECT_TRUE(plovNonceConsume(&c, nonce.c_str()));
    EXPECT_FALSE(plovNonceConsume(&c, nonce.c_str()));
    expectError(PLOV_ERROR_NONCE_MISMATCH, "nonce mismatch (possible replay)");
    EXPECT_FALSE(plovNonceConsume(&c, nullptr));
    expectError(PLOV_ERROR_ARGUMENT, "plovNonceConsume: null argument");
    // Without a nonce in the session nothing matches, not even "".
    EXPECT_FALSE(plovNonceConsume(&c, ""));
    expectError(PLOV_ERROR_NONCE_MISMATCH, "nonce mismatch (possible replay)");
}

}  // namespace
