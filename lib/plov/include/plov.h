/* plov: the OAuth 2.0 client offered to hosted applications. The
 * authorization-code flow with PKCE (S256), an optional OpenID Connect nonce,
 * token refresh, user-info requests and presets for well-known providers.
 * The library has no network code of its own: every request goes through the
 * configuration's transport (plovhttpproc); plovHttpTuz is a ready one over
 * the runtime's TCP and TLS streams.
 * Every failure is an error of domain "tuz.oauth2", kind STATE, with one of
 * the PLOV_ERROR_ codes; plovLastError reads the code back. Texts the library
 * returns are allocated with tuzMalloc and freed with tuzFree; tokens with
 * plovTokenFree; user-info objects with the value API. */
#ifndef PLOV_H
#define PLOV_H

#include <tuz/core.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/tls.h>
#include <tuz/value.h>

#define PLOV_VERSION_MAJOR 2
#define PLOV_VERSION_MINOR 0
#define PLOV_VERSION_PATCH 0

TUZ_BEGIN_DECLS

/* Codes of domain "tuz.oauth2"; every error of the library has kind STATE. */
#define PLOV_ERROR_ARGUMENT 1
#define PLOV_ERROR_STATE_MISMATCH 2 /* the CSRF state did not match */
#define PLOV_ERROR_TOKEN_ENDPOINT 3 /* an HTTP failure status */
#define PLOV_ERROR_TOKEN_RESPONSE 4 /* the response was unusable */
#define PLOV_ERROR_TOKEN_DENIED 5   /* the provider answered with an error; see ProviderError */
#define PLOV_ERROR_REFRESH 6        /* reserved; nothing raises it */
#define PLOV_ERROR_NETWORK 7        /* the transport failed or is missing */
#define PLOV_ERROR_NONCE_MISMATCH 8 /* the OpenID Connect nonce did not match */

/* Client authentication at the token endpoint. */
#define PLOV_AUTH_AUTO 0  /* as BODY; a public client sends only its id */
#define PLOV_AUTH_BODY 1  /* client id and secret in the form body */
#define PLOV_AUTH_BASIC 2 /* an HTTP Basic Authorization header */

/* One request: method, URL, form body or NULL, Authorization value or NULL.
 * On success stores a body allocated with tuzMalloc (or NULL) and the HTTP
 * status and returns true; a network failure returns false with status 0.
 * A body stored is taken over by the library whatever the result; it must
 * never be static or stack memory. */
typedef bool (*plovhttpproc)(cstr Method, cstr Url, cstr Body, cstr Authorization, char **pResponse,
                             int32 *pStatus, ptr Context);

/* Strings are borrowed: the caller keeps them alive. */
typedef struct plovconfig {
    cstr AuthorizeUrl;
    cstr TokenUrl;
    cstr UserInfoUrl; /* optional */
    cstr JwksUrl;     /* optional; fetched by the application with plovHttpGet */
    cstr Issuer;      /* optional; for the application's ID-token check */
    cstr ClientId;    /* WeChat: the app id */
    cstr ClientSecret; /* NULL for a public client */
    cstr RedirectUri;
    cstr Scope; /* space-separated */
    bool UsePkce;
    bool UseNonce;
    int32 AuthStyle;   /* PLOV_AUTH_ */
    plovhttpproc Http; /* NULL: no network, token exchanges fail */
    ptr HttpContext;
} plovconfig;

/* How the provider refused the last token request (RFC 6749 section 5.2):
 * its "error", "error_description" and "error_uri", each empty when it sent
 * none, cut to fit and with bytes outside printable ASCII shown as '?'.
 * WeChat's refusals give the errcode in decimal and the errmsg. */
typedef struct plovprovidererror {
    char Error[64];
    char Description[512];
    char Uri[512];
} plovprovidererror;

/* Zero it before the first preset. */
typedef struct plovclient {
    plovconfig Config;
    char sState[128];
    char sVerifier[128];
    char sChallenge[128];
    char sNonce[128];
    char *pOwnedAuthUrl; /* texts a preset allocated */
    char *pOwnedTokenUrl;
    char *pOwnedIssuerUrl;
    bool Wechat; /* WeChat endpoints: own GET parameters and response format */
    /* Cleared by every token exchange and refresh; filled when the provider
     * refuses one (error PLOV_ERROR_TOKEN_DENIED, whose message repeats it). */
    plovprovidererror ProviderError;
} plovclient;

/* Every text is owned by the token. */
typedef struct plovtoken {
    char *AccessToken;
    char *RefreshToken; /* may be NULL */
    char *IdToken;      /* may be NULL */
    char *OpenId;       /* WeChat's openid; may be NULL elsewhere */
    char *TokenType;    /* lower case */
    int64 ExpiresIn;    /* seconds; 0 when the provider gave none */
    char *Scope;
    int64 ObtainedAt; /* Unix seconds */
    int64 ExpiresAt;  /* ObtainedAt + ExpiresIn */
} plovtoken;

/* Zeroes the record and turns UsePkce on. */
void plovConfigInit(plovconfig *pConfig);

/* Presets: each frees the texts of an earlier preset, zeroes the whole
 * client, applies plovConfigInit and sets the provider's values. A NULL
 * client does nothing. */
void plovUseGithub(plovclient *pClient, cstr ClientId, cstr ClientSecret, cstr RedirectUri);
void plovUseGoogle(plovclient *pClient, cstr ClientId, cstr ClientSecret, cstr RedirectUri);
/* Tenant NULL is "common"; otherwise 1-256 ASCII letters, digits, '-' and
 * '.', no '.' first, last or after another. */
void plovUseMicrosoft(plovclient *pClient, cstr ClientId, cstr ClientSecret, cstr RedirectUri, cstr Tenant);
void plovUseWechat(plovclient *pClient, cstr AppId, cstr AppSecret, cstr RedirectUri);
/* Copies the configuration as it is, without plovConfigInit defaults. */
void plovUseCustom(plovclient *pClient, const plovconfig *pConfig);
/* Wipes the session, frees the preset's texts and zeroes the configuration;
 * the client needs a preset again before reuse. */
void plovClientUnit(plovclient *pClient);

/* The authorization URL to send the user to; starts a new session. */
char *plovBeginLogin(plovclient *pClient);
/* Checks the state in constant time, consumes the session and exchanges the
 * code for a token. */
plovtoken *plovCompleteLogin(plovclient *pClient, cstr Code, cstr State);
/* A new token; the old one stays the caller's. */
plovtoken *plovRefresh(plovclient *pClient, cstr RefreshToken);
/* Wipes the token texts and frees the token; NULL does nothing. */
void plovTokenFree(plovtoken *pToken);
/* True for NULL and when now + leeway reaches ExpiresAt; false when the
 * lifetime is unknown (ExpiresIn 0). */
bool plovTokenExpiring(const plovtoken *pToken, int64 LeewaySeconds);

/* A GET through the transport; the body on a 2xx status (freed by the
 * caller). The status is stored whenever the transport answered. */
char *plovHttpGet(plovclient *pClient, cstr Url, cstr Authorization, int32 *pStatus);
/* One use: true and the stored nonce wiped when it matches. */
bool plovNonceConsume(plovclient *pClient, cstr Nonce);
/* The user-info endpoint's JSON object for a Bearer token. */
xvalue *plovGetUserInfo(plovclient *pClient, cstr AccessToken);
/* WeChat's user info for a token carrying access token and openid. */
xvalue *plovGetWechatUserInfo(plovclient *pClient, const plovtoken *pToken);

/* A 43-character verifier and its S256 challenge; both buffers of at least
 * 64 bytes. */
bool plovPkceGenerate(char *pVerifier, size_t VerifierSize, char *pChallenge, size_t ChallengeSize);
/* A 32-character state; the buffer holds at least 32 bytes (truncated to
 * its size - 1 and NUL-terminated). */
bool plovStateGenerate(char *pBuffer, size_t Size);
/* Percent-encodes every byte but the unreserved ones; NULL gives NULL. */
char *plovUrlEncode(cstr Text);
/* The code of the current error when its domain is "tuz.oauth2", else 0. */
int32 plovLastError(void);

/* The ready transport: blocking HTTP/1.1, one request per connection, one
 * time-out bounding the connect, the whole send and the whole response, a
 * body of at most 1 MiB, certificates verified against a PEM bundle or the
 * system store. Usable when zeroed; pass it as the configuration's
 * HttpContext with Http = plovHttpTuz. Requests on one handle and its
 * cleanup are serialised by the caller and never run on a worker of the
 * engine the handle uses. */
typedef struct plovhttptuz {
    xnetengine *pEngine; /* borrowed or private */
    struct plovhttptuz *pNext; /* link of the pending list */
    xnetresolver *pResolver;
    xtlsverifier *pVerifier;
    uint64 TimeoutUs; /* microseconds; 15000000 when 0 is given */
    bool OwnsEngine;
} plovhttptuz;

/* For a fresh or successfully cleaned handle. Without an engine a private
 * one is created, refused while parked handles remain. */
bool plovHttpTuzInit(plovhttptuz *pHandle, xnetengine *pEngine, cstr CaPem, uint64 TimeoutUs);
/* The same as plovHttpTuzCleanup. */
bool plovHttpTuzUnit(plovhttptuz *pHandle);
/* Releases the handle's resources, never stopping a borrowed engine; NULL
 * and a repeated call succeed. An error current on entry stays current. */
bool plovHttpTuzCleanup(plovhttptuz *pHandle);
/* A new handle; on failure one still owning a live private engine is parked
 * for plovHttpTuzCleanupPending. */
plovhttptuz *plovHttpTuzCreate(xnetengine *pEngine, cstr CaPem, uint64 TimeoutUs);
/* Frees the handle only when its cleanup succeeds. */
void plovHttpTuzDestroy(plovhttptuz *pHandle);
/* Retires parked private engines; time-out 0 polls once. True when nothing
 * remains. Call it until true before unloading. */
bool plovHttpTuzCleanupPending(uint64 TimeoutUs, size_t *pPending);
/* A plovhttpproc; Context is the plovhttptuz handle. */
bool plovHttpTuz(cstr Method, cstr Url, cstr Body, cstr Authorization, char **pResponse, int32 *pStatus,
                 ptr Context);

TUZ_END_DECLS

#endif
