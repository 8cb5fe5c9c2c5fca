/* Configuration and the provider presets. The providers' endpoint URLs are
 * settings of this library, kept in one table; Microsoft's are built from
 * the tenant and owned by the client. Each preset starts from a wiped
 * client, so nothing of an earlier login or preset survives it. */
#include "plov_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace tuz::plov {

namespace {

struct Provider {
    cstr authorize;
    cstr token;
    cstr userInfo;
    cstr issuer;
    cstr keySet;
    cstr refresh; // only where refreshing has an endpoint of its own
};

constexpr Provider kGithub{
    .authorize = "https://github.com/login/oauth/authorize",
    .token = "https://github.com/login/oauth/access_token",
    .userInfo = "https://api.github.com/user",
    .issuer = nullptr,
    .keySet = nullptr,
    .refresh = nullptr,
};
constexpr Provider kGoogle{
    .authorize = "https://accounts.google.com/o/oauth2/v2/auth",
    .token = "https://oauth2.googleapis.com/token",
    .userInfo = "https://openidconnect.googleapis.com/v1/userinfo",
    .issuer = "https://accounts.google.com",
    .keySet = "https://www.googleapis.com/oauth2/v3/certs",
    .refresh = nullptr,
};
// The tenant's authorize, token and issuer URLs are this base + tenant + suffix.
constexpr cstr kMicrosoftLoginBase = "https://login.microsoftonline.com/";
constexpr cstr kMicrosoftSuffixes[] = {"/oauth2/v2.0/authorize", "/oauth2/v2.0/token", "/v2.0"};
constexpr Provider kMicrosoft{
    .authorize = nullptr,
    .token = nullptr,
    .userInfo = nullptr,
    .issuer = nullptr,
    .keySet = "https://login.microsoftonline.com/common/discovery/v2.0/keys",
    .refresh = nullptr,
};
constexpr Provider kWechat{
    .authorize = "https://open.weixin.qq.com/connect/qrconnect",
    .token = "https://api.weixin.qq.com/sns/oauth2/access_token",
    .userInfo = "https://api.weixin.qq.com/sns/userinfo",
    .issuer = nullptr,
    .keySet = nullptr,
    .refresh = "https://api.weixin.qq.com/sns/oauth2/refresh_token",
};

constexpr size_t kTenantMax = 256;

/* Frees the preset's texts and wipes the whole client. */
void clear(plovclient *c)
{
    tuzFree(c->pOwnedAuthUrl);
    tuzFree(c->pOwnedTokenUrl);
    tuzFree(c->pOwnedIssuerUrl);
    tuzSecureZero(c, sizeof *c);
}

void apply(plovclient *c, const Provider &p, cstr id, cstr secret, cstr redirect, cstr scope)
{
    clear(c);
    plovConfigInit(&c->Config);
    plovconfig &k = c->Config;
    k.AuthorizeUrl = p.authorize;
    k.TokenUrl = p.token;
    k.UserInfoUrl = p.userInfo;
    k.Issuer = p.issuer;
    k.JwksUrl = p.keySet;
    k.ClientId = id;
    k.ClientSecret = secret;
    k.RedirectUri = redirect;
    k.Scope = scope;
}

bool tenantValid(cstr t)
{
    size_t n = strnlen(t, kTenantMax + 1);
    if (n == 0 || n > kTenantMax || t[0] == '.' || t[n - 1] == '.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = t[i];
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

void plovConfigInit(plovconfig *config)
{
    if (!config)
        return;
    memset(config, 0, sizeof *config);
    config->UsePkce = true;
}

void plovUseGithub(plovclient *client, cstr id, cstr secret, cstr redirect)
{
    if (!client)
        return;
    apply(client, kGithub, id, secret, redirect, "read:user user:email");
    client->Config.AuthStyle = PLOV_AUTH_BODY;
}

void plovUseGoogle(plovclient *client, cstr id, cstr secret, cstr redirect)
{
    if (!client)
        return;
    apply(client, kGoogle, id, secret, redirect, "openid email profile");
    client->Config.UsePkce = false;
    client->Config.UseNonce = true;
    client->Config.AuthStyle = PLOV_AUTH_BASIC;
}

void plovUseMicrosoft(plovclient *client, cstr id, cstr secret, cstr redirect, cstr tenant)
{
    if (!client)
        return;
    apply(client, kMicrosoft, id, secret, redirect, "openid profile email");
    plovconfig &k = client->Config;
    k.UseNonce = true;
    k.AuthStyle = PLOV_AUTH_BASIC;
    if (!tenant)
        tenant = "common";
    if (!tenantValid(tenant)) {
        k.JwksUrl = nullptr;
        raise(Code::Argument, "plovUseMicrosoft", "tenant must be 1-256 ASCII letters, digits, dots or hyphens");
        return;
    }
    char *urls[3] = {};
    bool tooLong = false;
    for (size_t i = 0; i < 3; ++i) {
        urls[i] = Parts().add(kMicrosoftLoginBase).add(tenant).add(kMicrosoftSuffixes[i]).join(&tooLong);
        if (!urls[i]) {
            for (char *u : urls)
                tuzFree(u);
            memset(client, 0, sizeof *client);
            plovConfigInit(&client->Config);
            return;
        }
    }
    client->pOwnedAuthUrl = urls[0];
    client->pOwnedTokenUrl = urls[1];
    client->pOwnedIssuerUrl = urls[2];
    k.AuthorizeUrl = urls[0];
    k.TokenUrl = urls[1];
    k.Issuer = urls[2];
}

void plovUseWechat(plovclient *client, cstr appId, cstr appSecret, cstr redirect)
{
    if (!client)
        return;
    apply(client, kWechat, appId, appSecret, redirect, "snsapi_login");
    client->Config.UsePkce = false;
    client->Config.AuthStyle = PLOV_AUTH_BODY;
    client->Wechat = true;
}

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
