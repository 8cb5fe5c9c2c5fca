/* Configuration and the provider presets. Each provider's settings (its
 * endpoint URLs, scope, PKCE, nonce and client authentication) are one row
 * of a table; Microsoft's URLs are built from the tenant and owned by the
 * client. Each preset starts from a wiped client, so nothing of an earlier
 * login or preset survives it. */
#include "plov_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace tuz::plov {

namespace {

// One preset row. apply copies it into the client's configuration, except refresh, which
// wechatRefreshUrl hands out. Null marks a setting the provider lacks or that is filled in later;
// plovBeginLogin, plovCompleteLogin and plovGetUserInfo refuse with an Argument error when the URL
// they need is null.
struct Provider {
    cstr authorize;
    cstr token;
    cstr userInfo;
    cstr issuer;
    cstr keySet;
    cstr refresh; // only where refreshing has an endpoint of its own
    cstr scope;
    bool pkce;
    bool nonce;
    int32 authStyle;
    bool wechat;
};

constexpr Provider kGithub{
    .authorize = "https://github.com/login/oauth/authorize",
    .token = "https://github.com/login/oauth/access_token",
    .userInfo = "https://api.github.com/user",
    .issuer = nullptr,
    .keySet = nullptr,
    .refresh = nullptr,
    .scope = "read:user user:email",
    .pkce = true,
    .nonce = false,
    .authStyle = PLOV_AUTH_BODY,
    .wechat = false,
};
constexpr Provider kGoogle{
    .authorize = "https://accounts.google.com/o/oauth2/v2/auth",
    .token = "https://oauth2.googleapis.com/token",
    .userInfo = "https://openidconnect.googleapis.com/v1/userinfo",
    .issuer = "https://accounts.google.com",
    .keySet = "https://www.googleapis.com/oauth2/v3/certs",
    .refresh = nullptr,
    .scope = "openid email profile",
    .pkce = false,
    .nonce = true,
    .authStyle = PLOV_AUTH_BASIC,
    .wechat = false,
};
// The tenant's authorize, token and issuer URLs are this base + tenant + suffix.
constexpr cstr kMicrosoftLoginBase = "https://login.microsoftonline.com/";
constexpr cstr kMicrosoftSuffixes[] = {"/oauth2/v2.0/authorize", "/oauth2/v2.0/token", "/v2.0"};
// The three null login URLs depend on the tenant and are set after apply. userInfo stays null, so
// plovGetUserInfo fails with an Argument error under this preset.
constexpr Provider kMicrosoft{
    .authorize = nullptr,
    .token = nullptr,
    .userInfo = nullptr,
    .issuer = nullptr,
    .keySet = "https://login.microsoftonline.com/common/discovery/v2.0/keys",
    .refresh = nullptr,
    .scope = "openid profile email",
    .pkce = true,
    .nonce = true,
    .authStyle = PLOV_AUTH_BASIC,
    .wechat = false,
};
// The wechat flag switches composeAuthUrl and tokenForm to WeChat's parameter names (appid,
// secret) and bars plovGetUserInfo. PKCE is off here although plovConfigInit turns it on, so the
// row has to say so.
constexpr Provider kWechat{
    .authorize = "https://open.weixin.qq.com/connect/qrconnect",
    .token = "https://api.weixin.qq.com/sns/oauth2/access_token",
    .userInfo = "https://api.weixin.qq.com/sns/userinfo",
    .issuer = nullptr,
    .keySet = nullptr,
    .refresh = "https://api.weixin.qq.com/sns/oauth2/refresh_token",
    .scope = "snsapi_login",
    .pkce = false,
    .nonce = false,
    .authStyle = PLOV_AUTH_BODY,
    .wechat = true,
};

constexpr size_t kTenantMax = 256;

/* Frees the preset's texts and wipes the whole client. */
void clear(plovclient *c)
{
    // Reads the owned pointers, so the client must have been zeroed or set up by an earlier call
    // before it first comes here.
    tuzFree(c->pOwnedAuthUrl);
    tuzFree(c->pOwnedTokenUrl);
    tuzFree(c->pOwnedIssuerUrl);
    // Also nulls the owned pointers, so clearing a client twice does not free a URL twice, and
    // wipes the state, verifier and nonce of a login in progress.
    tuzSecureZero(c, sizeof *c);
}

/* A preset: a wiped client with the configuration defaults, the provider's
 * settings and the caller's credentials; false for a null client. */
bool apply(plovclient *c, const Provider &p, cstr id, cstr secret, cstr redirect)
{
    // plovUseMicrosoft relies on this false to stop before it touches the client.
    if (!c)
        return false;
    // Runs before the caller's texts are stored, so id, secret and redirect must not point into
    // the client or at a URL it owns.
    clear(c);
    plovConfigInit(&c->Config);
    plovconfig &k = c->Config;
    k.AuthorizeUrl = p.authorize;
    k.TokenUrl = p.token;
    k.UserInfoUrl = p.userInfo;
    k.Issuer = p.issuer;
    k.JwksUrl = p.keySet;
    // The credentials are kept as pointers, not copied: the caller's texts must stay alive as long
    // as the client uses them.
    k.ClientId = id;
    k.ClientSecret = secret;
    k.RedirectUri = redirect;
    k.Scope = p.scope;
    k.UsePkce = p.pkce;
    k.UseNonce = p.nonce;
    k.AuthStyle = p.authStyle;
    c->Wechat = p.wechat;
    return true;
}

// Keeps the tenant within one path segment of the URL: '/', '?', '#' and '%' are refused. "a.b-c"
// passes; ".a", "a." and "a..b" do not. The text must not be null.
bool tenantValid(cstr t)
{
    // Reads at most 257 bytes: a longer text gives n = 257 and is refused without finding its end.
    size_t n = strnlen(t, kTenantMax + 1);
    if (n == 0 || n > kTenantMax || t[0] == '.' || t[n - 1] == '.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = t[i];
        // Looking back at t[i - 1] cannot leave the text, since a dot at index 0 was refused
        // above.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  (c == '.' && t[i - 1] != '.');
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

cstr wechatRefreshUrl() { return kWechat.refresh; }

}  // namespace tuz::plov

using namespace tuz::plov;

extern "C" {

// Clears the transport and its context too, so after a preset the application has to set
// Config.Http before any request.
void plovConfigInit(plovconfig *config)
{
    if (!config)
        return;
    memset(config, 0, sizeof *config);
    config->UsePkce = true;
}

void plovUseGithub(plovclient *client, cstr id, cstr secret, cstr redirect)
{
    apply(client, kGithub, id, secret, redirect);
}

void plovUseGoogle(plovclient *client, cstr id, cstr secret, cstr redirect)
{
    apply(client, kGoogle, id, secret, redirect);
}

void plovUseMicrosoft(plovclient *client, cstr id, cstr secret, cstr redirect, cstr tenant)
{
    if (!apply(client, kMicrosoft, id, secret, redirect))
        return;
    plovconfig &k = client->Config;
    // Null selects "common", while an empty text has length 0 and is refused below.
    if (!tenant)
        tenant = "common";
    if (!tenantValid(tenant)) {
        // The authorize and token URLs are still null from the preset, so a login on this client
        // is refused as not configured; the key set goes too, leaving no usable endpoint.
        k.JwksUrl = nullptr;
        raise(Code::Argument, "plovUseMicrosoft", "tenant must be 1-256 ASCII letters, digits, dots or hyphens");
        return;
    }
    // All three URLs are built before one is stored, so the client does not end up with a partial
    // set. Starting from null lets the cleanup loop run over slots not yet built.
    char *urls[3] = {};
    bool tooLong = false;
    for (size_t i = 0; i < 3; ++i) {
        // tooLong needs no check: the tenant is at most 256 characters, so the sum cannot overflow
        // and a null means the allocation failed.
        urls[i] = Parts().add(kMicrosoftLoginBase).add(tenant).add(kMicrosoftSuffixes[i]).join(&tooLong);
        if (!urls[i]) {
            for (char *u : urls)
                tuzFree(u);
            // The client owns no text at this point, so overwriting it leaks nothing; it is left
            // with the bare defaults and no credentials.
            memset(client, 0, sizeof *client);
            plovConfigInit(&client->Config);
            return;
        }
    }
    // The same pointers go into the owned fields and the configuration. clear frees the owned
    // ones, so an application may replace a configured URL without a leak or a double free.
    client->pOwnedAuthUrl = urls[0];
    client->pOwnedTokenUrl = urls[1];
    client->pOwnedIssuerUrl = urls[2];
    k.AuthorizeUrl = urls[0];
    k.TokenUrl = urls[1];
    k.Issuer = urls[2];
}

void plovUseWechat(plovclient *client, cstr appId, cstr appSecret, cstr redirect)
{
    apply(client, kWechat, appId, appSecret, redirect);
}

// Copies the structure but not the texts it points to. A null config leaves everything zero, with
// PKCE off, unlike plovConfigInit. config must not be the client's own Config, which clear wipes
// before the copy.
void plovUseCustom(plovclient *client, const plovconfig *config)
{
    if (!client)
        return;
    clear(client);
    if (config)
        client->Config = *config;
}

void plovClientUnit(plovclient *client)
{
    if (client)
        clear(client);
}

}
