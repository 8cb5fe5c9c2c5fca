/* What every source of the OAuth2 client shares: its error reporter (domain
 * "tuz.oauth2", kind STATE for every code, TIMEOUT only where the transport's
 * pending cleanup says so), the guard that keeps an error current across a
 * cleanup, and the wiping release of secret texts. Reporters return false so
 * a caller can `return raise(...)`. */
#ifndef PLOV_INTERNAL_H
#define PLOV_INTERNAL_H

#include <plov.h>

#include <tuz/error.h>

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

/* A function of the library not built yet. */
bool notBuilt(cstr operation);

}  // namespace tuz::plov

#endif
