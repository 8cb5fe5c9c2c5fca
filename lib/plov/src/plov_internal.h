/* What every source of the OAuth2 client shares: its error reporter (domain
 * "tuz.oauth2", kind STATE for every code, TIMEOUT only where the transport's
 * pending cleanup says so), the guard that keeps an error current across a
 * cleanup, and the wiping release of secret texts. Reporters return false so
 * a caller can `return raise(...)`. */
#ifndef PLOV_INTERNAL_H
#define PLOV_INTERNAL_H

#include <plov.h>

#include <tuz/error.h>

#include <assert.h>

namespace tuz::plov {

inline constexpr cstr kDomain = "tuz.oauth2";

/* The library's error codes (PLOV_ERROR_). */
enum class Code : int32_t {
    Argument = PLOV_ERROR_ARGUMENT,
    StateMismatch = PLOV_ERROR_STATE_MISMATCH,
    TokenEndpoint = PLOV_ERROR_TOKEN_ENDPOINT,
    TokenResponse = PLOV_ERROR_TOKEN_RESPONSE,
    TokenDenied = PLOV_ERROR_TOKEN_DENIED,
    Network = PLOV_ERROR_NETWORK,
    NonceMismatch = PLOV_ERROR_NONCE_MISMATCH,
};

/* Makes {STATE, "tuz.oauth2", code, operation, message, cause} current;
 * cause may be null (the caller keeps its reference). */
bool raise(Code code, cstr operation, cstr message, const xerror *cause = nullptr);
/* The same with another kind (the pending cleanup's TIMEOUT). */
bool raiseKind(xerrkind kind, Code code, cstr operation, cstr message);
/* raise with the current error, if any, taken as cause. */
bool raiseWrapCurrent(Code code, cstr operation, cstr message);
/* raise unless the current error is a memory error, which is never replaced. */
bool raiseUnlessMemory(Code code, cstr operation, cstr message);
/* The current error is a memory error. */
bool memoryErrorCurrent();
/* The current error is this library's error with this code. */
bool currentIs(Code code);

/* Keeps the error current on entry and makes it current again at the end of
 * the scope, so a cleanup never hides an earlier error; an error raised in
 * between is dropped then, unless none was current on entry. */
class KeepError {
public:
    KeepError() : saved_(tuzErrorRef(tuzGetError())) {}
    ~KeepError();
    KeepError(const KeepError &) = delete;
    KeepError &operator=(const KeepError &) = delete;

private:
    xerror *saved_;
};

/* Wipes n bytes of text and frees it; null does nothing. */
void wipeFree(char *text, size_t n);
/* The same over the text's NUL-terminated length. */
void wipeFree(char *text);

/* An owned text that may hold a credential: wiped when it is released. */
class Secret {
public:
    Secret() = default;
    explicit Secret(char *text) : text_(text) {}
    ~Secret() { wipeFree(text_); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    char *get() const { return text_; }
    char **out() { return &text_; }
    char *release()
    {
        char *t = text_;
        text_ = nullptr;
        return t;
    }
    void reset(char *text = nullptr)
    {
        wipeFree(text_);
        text_ = text;
    }
    explicit operator bool() const { return text_ != nullptr; }

private:
    char *text_ = nullptr;
};

/* The pieces of a text composed in one allocation. */
class Parts {
public:
    static constexpr size_t kCapacity = 32;

    Parts &add(xstrview piece)
    {
        assert(count_ < kCapacity);
        items_[count_++] = piece;
        return *this;
    }
    Parts &add(cstr text) { return add(view(text)); }
    /* The joined text, NUL-terminated; null with *tooLong set when the total
     * overflows (nothing raised), or null with the memory error current. */
    char *join(bool *tooLong) const;

    static xstrview view(cstr text);

private:
    xstrview items_[kCapacity] = {};
    size_t count_ = 0;
};

/* Percent-encodes every byte but the RFC 3986 unreserved ones. */
char *urlEncode(cstr text, cstr operation);

/* One request through the client's transport. Without one: NETWORK "no
 * transport configured". The current error is cleared before the call; a
 * failed call leaves the transport's error current (NETWORK "transport
 * failed" when it left none) and drops any body it stored. */
bool transport(const plovclient *client, cstr operation, cstr method, cstr url, cstr body, cstr authorization,
               Secret &response, int32 *status);

/* A GET answered with a 2xx status and a non-empty body, as plovHttpGet. */
char *httpGet(plovclient *client, cstr operation, cstr url, cstr authorization, int32 *status);

/* Posts a token request (for WeChat a GET with the form as query) and reads
 * the token from the answer. */
plovtoken *exchangeToken(plovclient *client, cstr form, cstr authorization, bool refresh, cstr operation);

/* WeChat's refresh endpoint, a setting beside the presets' URLs. */
cstr wechatRefreshUrl();

/* The Unix time now, in seconds. */
int64_t unixNow();


}  // namespace tuz::plov

#endif
