/* The authorization-code flow: the authorization URL with its state, PKCE
 * challenge and nonce, the return with its constant-time state check, and
 * the refresh. The stored state is consumed before the code is sent, so a
 * code is never sent twice; the verifier and challenge are wiped once the
 * request is built. */
#include "plov_internal.h"

#include <tuz/codec.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>

namespace tuz::plov {

namespace {

// sessionMatches takes an array of exactly this size, so sState and sNonce must stay equally large
// to compile.
constexpr size_t kSessionBuffer = sizeof(plovclient::sState);

void wipeSession(plovclient *c)
{
    tuzSecureZero(c->sState, sizeof c->sState);
    tuzSecureZero(c->sVerifier, sizeof c->sVerifier);
    tuzSecureZero(c->sChallenge, sizeof c->sChallenge);
    tuzSecureZero(c->sNonce, sizeof c->sNonce);
}

// Leaves the nonce in place: plovNonceConsume still needs it after the code was exchanged.
void wipePkce(plovclient *c)
{
    tuzSecureZero(c->sVerifier, sizeof c->sVerifier);
    tuzSecureZero(c->sChallenge, sizeof c->sChallenge);
}

/* A stored session value (NUL-terminated within its buffer) equals the given
 * text, compared in constant time over the common length. */
bool sessionMatches(const char (&stored)[kSessionBuffer], cstr given)
{
    // n is 0 when no login was begun or the value is already spent, and then nothing matches, not
    // even an empty text. given is read for at most n + 1 bytes: against a stored length of 32, a
    // 40-character text measures 33 and fails.
    size_t n = strnlen(stored, kSessionBuffer);
    return n > 0 && strnlen(given, n + 1) == n && tuzConstTimeEqual(stored, given, n);
}

// May stop with some buffers already filled; plovBeginLogin wipes them when this returns false.
bool generateSession(plovclient *c)
{
    const plovconfig &k = c->Config;
    if (!plovStateGenerate(c->sState, sizeof c->sState))
        return false;
    if (k.UsePkce && !plovPkceGenerate(c->sVerifier, sizeof c->sVerifier, c->sChallenge, sizeof c->sChallenge))
        return false;
    return !k.UseNonce || plovStateGenerate(c->sNonce, sizeof c->sNonce);
}

char *composeAuthUrl(plovclient *c)
{
    constexpr cstr op = "plovBeginLogin";
    const plovconfig &k = c->Config;
    Secret id(urlEncode(k.ClientId, op));
    // Each encoding runs only if the one before succeeded, so the first failure's error stays
    // current and a null redirect also stands for a failed id.
    Secret redirect(id ? urlEncode(k.RedirectUri ? k.RedirectUri : "", op) : nullptr);
    Secret scope(redirect && k.Scope ? urlEncode(k.Scope, op) : nullptr);
    // Tells a scope that is not configured, which is allowed, from one whose encoding failed.
    if (!redirect || (k.Scope && !scope))
        return nullptr;
    // The fullest URL, WeChat's with PKCE and nonce, takes 15 pieces of the 32 available. The
    // encoded texts above are declared first so that they outlive the join.
    Parts parts;
    parts.add(k.AuthorizeUrl);
    if (c->Wechat) {
        parts.add("?appid=").add(id.get()).add("&redirect_uri=").add(redirect.get());
        parts.add("&response_type=code&scope=").add(scope.get()).add("&state=").add(c->sState);
    } else {
        // The query starts here with '?', so AuthorizeUrl has to come without one.
        parts.add("?response_type=code&client_id=").add(id.get()).add("&redirect_uri=").add(redirect.get());
        parts.add("&state=").add(c->sState);
        if (scope)
            parts.add("&scope=").add(scope.get());
    }
    if (k.UsePkce)
        parts.add("&code_challenge=").add(c->sChallenge).add("&code_challenge_method=S256");
    if (k.UseNonce)
        parts.add("&nonce=").add(c->sNonce);
    // Must stay the last piece: whatever follows the '#' belongs to the fragment and is not sent
    // to the server.
    if (c->Wechat)
        parts.add("#wechat_redirect");
    bool tooLong;
    char *url = parts.join(&tooLong);
    // A null without tooLong is a failed allocation, whose memory error is already current and
    // must not be replaced.
    if (tooLong)
        raise(Code::Argument, op, "auth URL too long");
    return url;
}

/* A form pair whose value is percent-encoded; false with the error current. */
bool addPair(Parts &parts, Secret *slot, bool first, cstr name, cstr value, cstr op)
{
    // The slot owns the encoded value while parts merely points at it, so the slot must live until
    // the join.
    slot->reset(urlEncode(value, op));
    if (!*slot)
        return false;
    parts.add(first ? "" : "&").add(name).add("=").add(slot->get());
    return true;
}

/* The token request's form: every value percent-encoded, names literal. */
char *tokenForm(const plovclient *c, cstr grant, bool refresh, cstr op)
{
    const plovconfig &k = c->Config;
    bool basic = k.AuthStyle == PLOV_AUTH_BASIC;
    // A refresh needs just the client id. A login also needs the redirect URI, and WeChat its
    // secret, which is sent unconditionally there.
    if (refresh ? !k.ClientId : (!k.ClientId || !k.RedirectUri || (c->Wechat && !k.ClientSecret))) {
        raise(Code::Argument, op, refresh ? "refresh request: not configured" : "token request: not configured");
        return nullptr;
    }
    // Six is the fullest form: grant_type, code, redirect_uri, client_id, client_secret and
    // code_verifier. Another pair needs both this array and values enlarged; at four pieces each,
    // six pairs use 24 of the 32 in Parts.
    struct Pair {
        cstr name;
        cstr value;
    } pairs[6];
    size_t n = 0;
    if (c->Wechat) {
        pairs[n++] = {"appid", k.ClientId};
        if (refresh) {
            pairs[n++] = {"grant_type", "refresh_token"};
            pairs[n++] = {"refresh_token", grant};
        } else {
            pairs[n++] = {"secret", k.ClientSecret};
            pairs[n++] = {"code", grant};
            pairs[n++] = {"grant_type", "authorization_code"};
        }
    } else {
        if (refresh) {
            pairs[n++] = {"grant_type", "refresh_token"};
            pairs[n++] = {"refresh_token", grant};
        } else {
            pairs[n++] = {"grant_type", "authorization_code"};
            pairs[n++] = {"code", grant};
            pairs[n++] = {"redirect_uri", k.RedirectUri};
        }
        // With Basic authentication the credentials travel in the header and stay out of the form.
        // In the body style a null secret is left out, which suits a public client.
        if (!basic) {
            pairs[n++] = {"client_id", k.ClientId};
            if (k.ClientSecret)
                pairs[n++] = {"client_secret", k.ClientSecret};
        }
        // The verifier is empty when the login was begun with PKCE off, and then no code_verifier
        // is sent.
        if (!refresh && k.UsePkce && c->sVerifier[0])
            pairs[n++] = {"code_verifier", c->sVerifier};
    }
    Secret values[6];
    Parts parts;
    for (size_t i = 0; i < n; ++i)
        if (!addPair(parts, &values[i], i == 0, pairs[i].name, pairs[i].value, op))
            return nullptr;
    bool tooLong;
    char *form = parts.join(&tooLong);
    if (tooLong)
        raise(Code::Argument, op, "token form too long");
    return form;
}

/* "Basic " and standard Base64 of the encoded id, ':' and the encoded secret. */
char *basicHeader(const plovclient *c, cstr op)
{
    const plovconfig &k = c->Config;
    // Both halves are percent-encoded before the join, so the ':' between them is the one
    // separator: id "a:b" and secret "c" give "a%3Ab:c".
    Secret id(urlEncode(k.ClientId ? k.ClientId : "", op));
    Secret secret(id ? urlEncode(k.ClientSecret ? k.ClientSecret : "", op) : nullptr);
    if (!secret)
        return nullptr;
    bool tooLong;
    Secret pair(Parts().add(id.get()).add(":").add(secret.get()).join(&tooLong));
    if (!pair) {
        if (tooLong)
            raise(Code::Argument, op, "token form too long");
        return nullptr;
    }
    size_t pairSize = strlen(pair.get()), encoded = 0;
    // Called without a buffer, this gives just the length. A pair of 5 bytes encodes to 8
    // characters, so the header takes 6 + 8 + 1 = 15 bytes.
    if (!tuzBase64Encode(pair.get(), pairSize, nullptr, 0, &encoded, nullptr))
        return nullptr;
    constexpr char kPrefix[] = "Basic ";
    constexpr size_t kPrefixSize = sizeof kPrefix - 1;
    if (encoded > SIZE_MAX - kPrefixSize - 1) {
        raise(Code::Argument, op, "token form too long");
        return nullptr;
    }
    Secret header(static_cast<char *>(tuzMalloc(kPrefixSize + encoded + 1)));
    if (!header)
        return nullptr;
    memcpy(header.get(), kPrefix, kPrefixSize);
    if (!tuzBase64Encode(pair.get(), pairSize, header.get() + kPrefixSize, encoded + 1, &encoded, nullptr))
        return nullptr;
    return header.release();
}

}  // namespace

}  // namespace tuz::plov

using namespace tuz::plov;

extern "C" {

char *plovBeginLogin(plovclient *client)
{
    if (!client || !client->Config.ClientId || !client->Config.AuthorizeUrl) {
        raise(Code::Argument, "plovBeginLogin", "plovBeginLogin: not configured");
        return nullptr;
    }
    // Beginning a login drops the one before it: its state no longer matches and its return is
    // refused.
    wipeSession(client);
    char *url = generateSession(client) ? composeAuthUrl(client) : nullptr;
    // A failed start leaves no session behind that a later return could match.
    if (!url)
        wipeSession(client);
    return url;
}

plovtoken *plovCompleteLogin(plovclient *client, cstr code, cstr state)
{
    constexpr cstr op = "plovCompleteLogin";
    if (!client || !code || !state) {
        raise(Code::Argument, op, "plovCompleteLogin: null argument");
        return nullptr;
    }
    // Checked before the state is spent, so a missing token URL does not cost the user the login.
    if (!client->Config.TokenUrl) {
        raise(Code::Argument, op, "plovCompleteLogin: not configured");
        return nullptr;
    }
    // A mismatch leaves the stored session untouched, so a stray or forged return does not end the
    // login in progress.
    if (!sessionMatches(client->sState, state)) {
        raise(Code::StateMismatch, op, "state mismatch (possible CSRF)");
        return nullptr;
    }
    // From here the session is spent: the code is never sent a second time.
    tuzSecureZero(client->sState, sizeof client->sState);
    // The form takes its own copy of the verifier, which is why wipePkce can run before the
    // request goes out. Any failure from here on means a new plovBeginLogin, since the state is
    // gone.
    Secret form(tokenForm(client, code, false, op));
    if (!form) {
        wipePkce(client);
        return nullptr;
    }
    bool basic = client->Config.AuthStyle == PLOV_AUTH_BASIC;
    Secret header(basic ? basicHeader(client, op) : nullptr);
    wipePkce(client);
    // A null header is normal in the body style; with Basic it means that building it failed.
    if (basic && !header)
        return nullptr;
    return exchangeToken(client, form.get(), header.get(), false, op);
}

plovtoken *plovRefresh(plovclient *client, cstr refreshToken)
{
    constexpr cstr op = "plovRefresh";
    if (!client || !refreshToken) {
        raise(Code::Argument, op, "plovRefresh: null argument");
        return nullptr;
    }
    if (!client->Config.TokenUrl) {
        raise(Code::Argument, op, "plovRefresh: not configured");
        return nullptr;
    }
    // Uses neither state nor verifier, so a refresh works on a client that has not begun a login,
    // given its configuration and a refresh token.
    Secret form(tokenForm(client, refreshToken, true, op));
    if (!form)
        return nullptr;
    bool basic = client->Config.AuthStyle == PLOV_AUTH_BASIC;
    Secret header(basic ? basicHeader(client, op) : nullptr);
    if (basic && !header)
        return nullptr;
    return exchangeToken(client, form.get(), header.get(), true, op);
}

bool plovNonceConsume(plovclient *client, cstr nonce)
{
    constexpr cstr op = "plovNonceConsume";
    if (!client || !nonce)
        return raise(Code::Argument, op, "plovNonceConsume: null argument");
    // A mismatch keeps the stored nonce, while a match wipes it, so a second call with the same
    // nonce fails.
    if (!sessionMatches(client->sNonce, nonce))
        return raise(Code::NonceMismatch, op, "nonce mismatch (possible replay)");
    tuzSecureZero(client->sNonce, sizeof client->sNonce);
    return true;
}

}
