/* The HTTP client's call policies: how a call follows redirects (the
 * client's flags and hop limit, each call's mode) and how it decodes
 * compressed responses (the per-stage output limit, the nesting limit, each
 * call's mode). */
#ifndef TUZ_HTTP_CLIENT_H
#define TUZ_HTTP_CLIENT_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_CLIENT_REDIRECT
#define RIMO_FEATURE_HTTP_CLIENT_REDIRECT 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS
#define RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS 1
#endif
#endif

#if defined(RIMO_FEATURE_HTTP_CLIENT_REDIRECT) || defined(RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS)
TUZ_BEGIN_DECLS
#endif

#ifdef RIMO_FEATURE_HTTP_CLIENT_REDIRECT

/* ---- Redirects ---------------------------------------------------------- */

#define RIMO_REDIRECT_MAX_DEFAULT 10

typedef enum rimoredirectflag {
    RIMO_REDIRECT_POST_TO_GET = 0x1,         /* a 301 or 302 answer to POST continues as GET */
    RIMO_REDIRECT_FORWARD_CREDENTIALS = 0x2, /* credentials cross origins */
    RIMO_REDIRECT_ALLOW_DOWNGRADE = 0x4      /* https may redirect to http */
} rimoredirectflag;

/* MaxHops 0 turns following off for calls in DEFAULT mode. */
typedef struct rimoredirectconfig {
    uint32 Flags;
    uint32 MaxHops;
} rimoredirectconfig;

typedef enum rimoredirectmode {
    RIMO_REDIRECT_DEFAULT = 0, /* the client's policy */
    RIMO_REDIRECT_FOLLOW = 1,  /* follow even when the client's MaxHops is 0 (then 10 hops) */
    RIMO_REDIRECT_MANUAL = 2,  /* redirect responses are the call's response */
    RIMO_REDIRECT_ERROR = 3    /* a redirect response fails the call */
} rimoredirectmode;

/* POST_TO_GET and RIMO_REDIRECT_MAX_DEFAULT hops. */
void tuzHttpRedirectConfigInit(rimoredirectconfig *pConfig);

#endif /* RIMO_FEATURE_HTTP_CLIENT_REDIRECT */

#ifdef RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS

/* ---- Response decoding -------------------------------------------------- */

#define RIMO_DECOMPRESS_BODY_DEFAULT 67108864ull
#define RIMO_DECOMPRESS_CODINGS_DEFAULT 4
#define RIMO_DECOMPRESS_CODINGS_MAX 16

/* MaxBody bounds the output of every decoder of a response, the inner ones
 * included; MaxCodings is at most RIMO_DECOMPRESS_CODINGS_MAX. */
typedef struct rimodecompressconfig {
    uint64 MaxBody;
    uint32 MaxCodings;
    bool Enabled;
} rimodecompressconfig;

typedef enum rimodecompressmode {
    RIMO_DECOMPRESS_DEFAULT = 0, /* the client's Enabled */
    RIMO_DECOMPRESS_AUTO = 1,    /* decode */
    RIMO_DECOMPRESS_RAW = 2      /* deliver the wire body */
} rimodecompressmode;

/* RIMO_DECOMPRESS_BODY_DEFAULT, RIMO_DECOMPRESS_CODINGS_DEFAULT, enabled. */
void tuzHttpDecompressConfigInit(rimodecompressconfig *pConfig);

#endif /* RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS */

#if defined(RIMO_FEATURE_HTTP_CLIENT_REDIRECT) || defined(RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS)
TUZ_END_DECLS
#endif

#endif
