// The client against the mock provider over HTTPS: whole logins with PKCE,
// Basic and body client authentication, nonces, refresh, user info and key
// sets, WeChat's GET forms, and the provider's refusals (RFC 6749 section 5.2
// error objects) as the client reports them. Every test runs through the library's own transport and through curl
// as the transport; curl posting the same form gets the same answer.
#include "plov/provider.h"

#include <tuz/codec.h>
#include <tuz/json.h>

#include <cstring>
#include <fstream>
#include <iterator>

using namespace plovtest;

namespace {

// Plays whole logins against one live provider and checks what the client returns, reports and
// sends. The provider, its CA and the library's transport are shared by the suite, while the
// client is new for each test. A test fills the client through configure() or a preset, attach()
// points it at the transport under test, authorize() acts as the browser and login() hands the
// resulting code and state back to the same client. Answers are compared with the provider's own
// log and with curl sending the same form.
enum class Via { Tuz, Curl };

// The static members belong to the suite and are set up once per transport parameter; c and
// redirect are made anew for each test. Tests therefore share what the provider remembers, such as
// its request log, but not a client's login state.
struct Provider : ::testing::TestWithParam<Via> {
    static MockProvider *mock;
    static std::string ca;
    static plovhttptuz transport;
    plovclient c{};
    std::string redirect = "https://app.example/callback?from=plov";

    static void SetUpTestSuite()
    {
        // The provider must be started before ca() is asked for, because its directory is not
        // known earlier. The certificate is then read into memory: the library's transport takes
        // the PEM text, whereas curl takes the file's path.
        mock = new MockProvider;
        ASSERT_TRUE(mock->start());
        ca = mock->ca();
        std::ifstream in(ca);
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(plovHttpTuzInit(&transport, nullptr, pem.c_str(), 10000000)) << currentMessage();
    }
    static void TearDownTestSuite()
    {
        // The transport is cleaned up, pending work included, while the provider still runs;
        // deleting mock stops the process and removes its directory.
        EXPECT_TRUE(plovHttpTuzCleanup(&transport)) << currentMessage();
        EXPECT_TRUE(plovHttpTuzCleanupPending(10000000, nullptr));
        delete mock;
        mock = nullptr;
    }
    // Function and context must be switched together: plovHttpTuz is given the transport object,
    // while curlTransport casts its context to a std::string holding the CA path. It runs after
    // the client has been configured, so the transport under test is the one that stays in Config.
    void attach()
    {
        c.Config.Http = GetParam() == Via::Tuz ? plovHttpTuz : curlTransport;
        c.Config.HttpContext = GetParam() == Via::Tuz ? static_cast<ptr>(&transport) : static_cast<ptr>(&ca);
    }
    void TearDown() override { plovClientUnit(&c); }

    void configure(const char *client, const char *secret, int32_t style, bool pkce, bool nonce,
                   const char *tokenPath = "/token")
    {
        // Static storage keeps the characters behind the URL pointers alive after configure
        // returns. The next call on the same thread assigns the strings anew, so pointers from an
        // earlier configuration must not be used past that point.
        static thread_local std::string authorize, token, userInfo;
        authorize = mock->url("/authorize");
        token = mock->url(tokenPath);
        userInfo = mock->url("/userinfo");
        plovconfig k;
        plovConfigInit(&k);
        k.AuthorizeUrl = authorize.c_str();
        k.TokenUrl = token.c_str();
        k.UserInfoUrl = userInfo.c_str();
        k.ClientId = client;
        k.ClientSecret = secret;
        k.RedirectUri = redirect.c_str();
        k.Scope = "openid profile";
        k.UsePkce = pkce;
        k.UseNonce = nonce;
        k.AuthStyle = style;
        plovUseCustom(&c, &k);
        attach();
    }
    // Sends the browser's part: the authorize request, and reads code and
    // state from where the provider redirects back.
    std::pair<std::string, std::string> authorize()
    {
        // plovBeginLogin leaves the login's secrets in c, such as the verifier and nonce that
        // tests read from it, so the exchange has to use the same client.
        Text url(plovBeginLogin(&c));
        EXPECT_TRUE(url) << currentMessage();
        if (!url)
            return {};
        std::string back = curlRedirect(ca, url.get());
        // The redirect URI already has a query, so the provider must continue it with "&" and not
        // start a second "?": the expected address has "?from=plov&code=" in it. rfind from
        // position 0 makes this a prefix test.
        EXPECT_EQ(back.rfind(redirect + "&code=", 0), 0u) << back;
        return {param(back, "code"), param(back, "state")};
    }
    // Holds null when the exchange fails, with the library's current error telling why.
    Token login()
    {
        auto [code, state] = authorize();
        return Token(plovCompleteLogin(&c, code.c_str(), state.c_str()));
    }
    // Fetches the provider's log and takes the newest record of its "token" list, index -1, whose
    // "form" is the body as the provider received it. Call it before another token request is
    // made, or the record will be that one's.
    std::string lastTokenForm()
    {
        std::string url = mock->url("/log");
        int32 status = 0;
        Text log(plovHttpGet(&c, url.c_str(), nullptr, &status));
        EXPECT_TRUE(log);
        Value v(tuzJsonParse(xstrview{log.get(), strlen(log.get())}));
        xvalue *tokens = tuzValueObjectGet(v.get(), TUZ_STR_LITERAL("token"));
        xvalue *last = tuzValueArrayAt(tokens, -1);
        xstrview form{};
        tuzValueGetString(tuzValueObjectGet(last, TUZ_STR_LITERAL("form")), &form);
        return std::string(form.Data, form.Size);
    }
};
MockProvider *Provider::mock;
std::string Provider::ca;
plovhttptuz Provider::transport;

std::string base64UrlDecode(const std::string &text)
{
    const xbase64config config{nullptr, XBASE64_URL | XBASE64_NO_PADDING};
    // Decoded data is shorter than its Base64 text, so a buffer of the input's size is enough: 4
    // characters need at most 3 bytes. n then cuts off the unused rest.
    std::string out(text.size(), '\0');
    size_t n = 0;
    EXPECT_TRUE(tuzBase64Decode(text.data(), text.size(), out.data(), out.size(), &n, &config));
    out.resize(n);
    return out;
}

// A missing member reads as "": s starts out zeroed, and the null pointer is replaced because
// std::string must not be built from one.
std::string member(const xvalue *object, const char *name)
{
    xstrview s{};
    tuzValueGetString(tuzValueObjectGet(object, xstrview{name, strlen(name)}), &s);
    return std::string(s.Data ? s.Data : "", s.Size);
}

TEST_P(Provider, LoginRefreshAndUserInfo)
{
    struct Case {
        const char *client, *secret;
        int32_t style;
        bool pkce;
    } cases[] = {
        {"web-app", "s3cret pass/+", PLOV_AUTH_AUTO, true},
        {"web-app", "s3cret pass/+", PLOV_AUTH_BASIC, true},
        {"public-app", nullptr, PLOV_AUTH_AUTO, true},
        {"web-app", "s3cret pass/+", PLOV_AUTH_BODY, false},
    };
    // The four cases cover a secret with the style left to the client, Basic, a public client with
    // no secret, and the secret in the body with PKCE off.
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.client) + " style " + std::to_string(k.style));
        configure(k.client, k.secret, k.style, k.pkce, false);
        Token t = login();
        ASSERT_TRUE(t) << currentMessage();
        EXPECT_STREQ(t->TokenType, "bearer");
        EXPECT_EQ(t->ExpiresIn, 3600);
        EXPECT_STREQ(t->Scope, "openid profile");
        ASSERT_TRUE(t->RefreshToken);

        Value info(plovGetUserInfo(&c, t->AccessToken));
        ASSERT_TRUE(info) << currentMessage();
        EXPECT_EQ(member(info.get(), "name"), "Ada Lovelace");

        // The refreshed access token is tried on the user info endpoint too, which shows that the
        // provider accepts it and not just that the answer parsed.
        Token r(plovRefresh(&c, t->RefreshToken));
        ASSERT_TRUE(r) << currentMessage();
        Value again(plovGetUserInfo(&c, r->AccessToken));
        EXPECT_TRUE(again) << currentMessage();

        // curl posting the form the client sent gets the same answer.
        std::string form = lastTokenForm();
        // Confirms that the log's newest record is the refresh and not the code exchange before
        // it, since the comparison below is with r.
        EXPECT_NE(form.find("grant_type=refresh_token"), std::string::npos);
        CurlAnswer a;
        // With Basic the form carries no client secret, so curl has to send the credentials in a
        // header. For the other styles the form alone must be enough to get a 200.
        if (k.style == PLOV_AUTH_BASIC) {
            std::string basic = "Basic " + std::string("d2ViLWFwcDpzM2NyZXQlMjBwYXNzJTJGJTJC");
            a = curlRequest(ca, "POST", mock->url("/token"), form.c_str(), basic.c_str());
        } else {
            a = curlRequest(ca, "POST", mock->url("/token"), form.c_str(), nullptr);
        }
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.status, 200);
        Value answer(tuzJsonParse(xstrview{a.body.data(), a.body.size()}));
        // This holds as long as the provider answers a repeated refresh of one token with the same
        // access token; a provider that issued a new one each time would break the comparison.
        EXPECT_EQ(member(answer.get(), "access_token"), r->AccessToken);
    }
}

TEST_P(Provider, NonceComesBackInTheIdToken)
{
    configure("web-app", "s3cret pass/+", PLOV_AUTH_BASIC, false, true);
    std::string nonce;
    auto [code, state] = authorize();
    // Read between the authorize request and the exchange, so it is the value this login was
    // started with.
    nonce = c.sNonce;
    Token t(plovCompleteLogin(&c, code.c_str(), state.c_str()));
    ASSERT_TRUE(t) << currentMessage();
    ASSERT_TRUE(t->IdToken);
    // The claims are the middle part, Base64URL without padding.
    std::string id = t->IdToken;
    // The claims lie between the first and the last dot. For "aa.bbbb.cc" the dots are at 2 and 7,
    // so 4 characters from position 3 give "bbbb".
    std::string claims = id.substr(id.find('.') + 1, id.rfind('.') - id.find('.') - 1);
    std::string json = base64UrlDecode(claims);
    Value v(tuzJsonParse(xstrview{json.data(), json.size()}));
    std::string got = member(v.get(), "nonce");
    EXPECT_EQ(got, nonce);
    // A nonce can be used once: the first call accepts and spends it, and the same value is then
    // refused as a replay.
    EXPECT_TRUE(plovNonceConsume(&c, got.c_str()));
    EXPECT_FALSE(plovNonceConsume(&c, got.c_str()));
    expectError(PLOV_ERROR_NONCE_MISMATCH, "nonce mismatch (possible replay)");
}

TEST_P(Provider, RefusalsAsTheClientReportsThem)
{
    // The cases fail at different stages: the provider's refusal gives code 5, an error status
    // without a body 3, an answer without its required fields 4, and a state the client itself
    // rejects 2.
    struct Case {
        const char *name, *secret, *tokenPath;
        bool tamperVerifier, offByOne;
        int32_t code;
        const char *message;
    } cases[] = {
        {"wrong secret", "nope", "/token", false, false, 5,
         "provider returned error invalid_client: client authentication failed "
         "(https://provider.example/errors/invalid_client)"},
        {"verifier changed", "s3cret pass/+", "/token", true, false, 5,
         "provider returned error invalid_grant: PKCE verifier does not match the challenge "
         "(https://provider.example/errors/invalid_grant)"},
        {"empty 500", "s3cret pass/+", "/token/empty500", false, false, 3, "token endpoint returned HTTP error status"},
        {"no token_type", "s3cret pass/+", "/token/notype", false, false, 4,
         "token response is missing required fields"},
        {"state off by one", "s3cret pass/+", "/token", false, true, 2, "state mismatch (possible CSRF)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        configure("web-app", k.secret, PLOV_AUTH_AUTO, true, false, k.tokenPath);
        auto [code, state] = authorize();
        // Swaps one character for another valid one, 'A' for 'B' or anything else for 'A'. Length
        // and alphabet stay right, so what fails is the provider's check against the challenge.
        if (k.tamperVerifier)
            c.sVerifier[0] = c.sVerifier[0] == 'A' ? 'B' : 'A';
        std::string given = state;
        if (k.offByOne)
            given.back() = given.back() == 'A' ? 'B' : 'A';
        EXPECT_EQ(plovCompleteLogin(&c, code.c_str(), given.c_str()), nullptr);
        expectError(k.code, k.message);
        // A wrong state does not use up the login: the right one still completes it afterwards.
        // Success does spend the state, so a third call with the same pair is refused as a
        // mismatch.
        if (k.offByOne) {
            Token t(plovCompleteLogin(&c, code.c_str(), state.c_str()));
            EXPECT_TRUE(t) << currentMessage();
            EXPECT_EQ(plovCompleteLogin(&c, code.c_str(), state.c_str()), nullptr);
            expectError(PLOV_ERROR_STATE_MISMATCH, "state mismatch (possible CSRF)");
        }
    }

    configure("web-app", "s3cret pass/+", PLOV_AUTH_AUTO, true, false);
    EXPECT_EQ(plovGetUserInfo(&c, "at-unknown"), nullptr);
    expectError(PLOV_ERROR_TOKEN_ENDPOINT, "HTTP GET returned error status");
    std::string array = mock->url("/userinfo/array");
    // array lives to the end of the test, as the client's configuration now points into it.
    c.Config.UserInfoUrl = array.c_str();
    Token t = login();
    ASSERT_TRUE(t);
    EXPECT_EQ(plovGetUserInfo(&c, t->AccessToken), nullptr);
    expectError(PLOV_ERROR_TOKEN_RESPONSE, "user info must be a JSON object");

    std::string jwks = mock->url("/jwks");
    int32 status = 0;
    Text keys(plovHttpGet(&c, jwks.c_str(), nullptr, &status));
    ASSERT_TRUE(keys);
    EXPECT_EQ(status, 200);
    EXPECT_NE(std::string(keys.get()).find("\"kid\": \"k1\""), std::string::npos);
    std::string missing = mock->url("/nothing");
    // On an error status the body is withheld and null is returned, but status is still filled in,
    // so a caller can tell a 404 from a request that got no answer.
    EXPECT_EQ(plovHttpGet(&c, missing.c_str(), nullptr, &status), nullptr);
    EXPECT_EQ(status, 404);
    expectError(PLOV_ERROR_TOKEN_ENDPOINT, "HTTP GET returned error status");
}

// RFC 6749 section 5.2 refusals reach the application whole: in the error's
// message and in the client's ProviderError, which the next exchange clears.
TEST_P(Provider, RefusalsCarryTheProvidersWords)
{
    // Checks the three ProviderError fields and then rebuilds the message from them, in the form
    // "provider returned error E: D (U)". Clearing the error at the end keeps a later check from
    // passing on this one's leftovers.
    auto expectRefusal = [&](const char *error, const char *description) {
        EXPECT_EQ(plovLastError(), PLOV_ERROR_TOKEN_DENIED) << currentMessage();
        EXPECT_STREQ(c.ProviderError.Error, error);
        EXPECT_STREQ(c.ProviderError.Description, description);
        EXPECT_EQ(c.ProviderError.Uri, std::string("https://provider.example/errors/") + error);
        EXPECT_EQ(currentMessage(), std::string("provider returned error ") + error + ": " + description + " (" +
                                        c.ProviderError.Uri + ")");
        tuzClearError();
    };
    // A wrong secret sent with Basic authentication.
    configure("web-app", "wrong", PLOV_AUTH_BASIC, true, false);
    EXPECT_FALSE(login());
    expectRefusal("invalid_client", "client authentication failed");

    // A code exchanged twice: the second time under a new session.
    configure("web-app", "s3cret pass/+", PLOV_AUTH_AUTO, true, false);
    auto [code, state] = authorize();
    Token first(plovCompleteLogin(&c, code.c_str(), state.c_str()));
    ASSERT_TRUE(first) << currentMessage();
    EXPECT_STREQ(c.ProviderError.Error, "") << "cleared by the exchange that succeeded";
    // The first state is spent, so a new login supplies a valid one. The old code then gets past
    // the client's state check and it is the provider that refuses it.
    auto [unused, again] = authorize();
    EXPECT_EQ(plovCompleteLogin(&c, code.c_str(), again.c_str()), nullptr);
    expectRefusal("invalid_grant", "authorization code was already used");

    // A refresh token past its lifetime.
    Token fresh(plovRefresh(&c, first->RefreshToken));
    // Shows that the token works before it is expired, so the refusal below comes from the expiry
    // and not from the earlier exchanges.
    ASSERT_TRUE(fresh) << currentMessage();
    std::string expire = mock->url("/expire?refresh_token=") + first->RefreshToken;
    int32 status = 0;
    // A 204 has no body, so the status is checked and not the returned pointer; any error the call
    // left is cleared before the refresh.
    plovHttpGet(&c, expire.c_str(), nullptr, &status);
    EXPECT_EQ(status, 204);
    tuzClearError();
    EXPECT_EQ(plovRefresh(&c, first->RefreshToken), nullptr);
    expectRefusal("invalid_grant", "refresh token expired");
}

TEST_P(Provider, WechatForms)
{
    // The preset goes first and the mock's URLs replace its endpoints afterwards; in the other
    // order the preset could put its own back.
    plovUseWechat(&c, "wx-app", "wx secret", redirect.c_str());
    std::string authorizeUrl = mock->url("/wechat/authorize"), token = mock->url("/wechat/token"),
                userInfo = mock->url("/wechat/userinfo");
    c.Config.AuthorizeUrl = authorizeUrl.c_str();
    c.Config.TokenUrl = token.c_str();
    c.Config.UserInfoUrl = userInfo.c_str();
    attach();

    Token t = login();
    ASSERT_TRUE(t) << currentMessage();
    EXPECT_STREQ(t->OpenId, "o-wx-app");
    EXPECT_STREQ(t->TokenType, "bearer");
    EXPECT_EQ(t->ExpiresIn, 7200);
    Value info(plovGetWechatUserInfo(&c, t.get()));
    ASSERT_TRUE(info) << currentMessage();
    EXPECT_EQ(member(info.get(), "nickname"), "Ada");

    // A shallow copy: its other pointers still belong to t, and OpenId points into a local string.
    // forged must not be passed to plovTokenFree.
    plovtoken forged = *t;
    std::string wrong = "o-other";
    forged.OpenId = wrong.data();
    EXPECT_EQ(plovGetWechatUserInfo(&c, &forged), nullptr);
    expectError(PLOV_ERROR_TOKEN_DENIED, "WeChat userinfo was denied");

    // The state is genuine and the code is not, so the refusal comes from the provider. WeChat's
    // numeric error code ends up as text in ProviderError.Error.
    auto [code, state] = authorize();
    EXPECT_EQ(plovCompleteLogin(&c, "not-the-code", state.c_str()), nullptr);
    expectError(PLOV_ERROR_TOKEN_DENIED, "WeChat returned error code 40029: invalid code");
    EXPECT_STREQ(c.ProviderError.Error, "40029");
    EXPECT_STREQ(c.ProviderError.Description, "invalid code");
}

// The generator labels the two runs Tuz and Curl in test names, where the default would be an
// index.
INSTANTIATE_TEST_SUITE_P(Transports, Provider, ::testing::Values(Via::Tuz, Via::Curl),
                         [](const auto &info) { return info.param == Via::Tuz ? "Tuz" : "Curl"; });

}  // namespace
