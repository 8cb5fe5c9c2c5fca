/* URI references by RFC 3986, ASCII only and strict: no lenient reading, no
 * case folding of components, no percent-decoding. A parsed URL is a record
 * of views borrowing the parsed text; parsing, writing, normalising and
 * resolving allocate nothing, and the ...Build forms allocate their one
 * result (freed with tuzFree).
 * Failures set an error of domain "rimo": ARGUMENT "invalid argument", VALUE
 * "invalid value", RANGE "size overflow" or "range is out of bounds".
 * Writers take (output, capacity, size) last: the size pointer is required, a
 * NULL output with capacity 0 asks for the size, a short buffer fails with
 * the needed size stored, and output is never partial nor NUL-terminated. */
#ifndef TUZ_URL_H
#define TUZ_URL_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_URL
#define RIMO_FEATURE_URL 1
#endif
#endif

#ifdef RIMO_FEATURE_URL

TUZ_BEGIN_DECLS

#define XURL_HAS_SCHEME 0x001u
#define XURL_HAS_AUTHORITY 0x002u   /* "//", also before an empty authority */
#define XURL_HAS_USERINFO 0x004u    /* "@" in the authority, also after nothing */
#define XURL_HAS_HOST 0x008u        /* always with XURL_HAS_AUTHORITY; may be empty */
#define XURL_HAS_PORT 0x010u        /* ":" after the host, also before nothing */
#define XURL_HAS_QUERY 0x020u       /* "?", also before nothing */
#define XURL_HAS_FRAGMENT 0x040u    /* "#", also before nothing */
#define XURL_HOST_IP_LITERAL 0x080u /* IPv6 or IPvFuture; Host without brackets */
#define XURL_PORT_EMPTY 0x100u      /* ":" with no digits */
#define XURL_PORT_VALUE 0x200u      /* Port holds the digits' value (0..65535) */

/* A parsed URI reference. An empty component is present only when its flag
 * says so. Authority is the raw text between "//" and the path; writers
 * rebuild it from UserInfo, Host and the port. */
typedef struct xurl {
    uint32 Flags;
    uint16 Port;
    xstrview Scheme;    /* without ":" */
    xstrview Authority;
    xstrview UserInfo;  /* without "@" */
    xstrview Host;      /* an IP literal without its brackets */
    xstrview PortText;  /* the digits as written: ":00080" round-trips */
    xstrview Path;
    xstrview Query;     /* without "?" */
    xstrview Fragment;  /* without "#" */
} xurl;

/* Parses a URI reference; a ":" before any "/" makes a scheme, which must
 * then be valid. On failure the record is zeroed. */
bool tuzUrlParse(xstrview Text, xurl *pUrl);
/* Parses an authority alone: user information, host and port. */
bool tuzUrlAuthorityParse(xstrview Authority, xurl *pUrl);

/* 80 for http and ws, 443 for https and wss (any case); 0 otherwise. Never
 * sets an error. */
uint16 tuzUrlDefaultPort(xstrview Scheme);
/* The explicit port, else the scheme's default. A port above 65535 fails
 * with "range is out of bounds", a scheme without a default with "invalid
 * value". */
bool tuzUrlPort(const xurl *pUrl, uint16 *pPort);
/* The explicit numeric port, else the scheme's default; false without an
 * error when there is neither. */
bool tuzUrlEffectivePort(const xurl *pUrl, uint16 *pPort);
/* ASCII case-insensitive scheme test; false without an error when the URL
 * has no scheme. */
bool tuzUrlSchemeIs(const xurl *pUrl, xstrview Scheme);
/* https or wss. */
bool tuzUrlSecure(const xurl *pUrl);
/* An explicit port that is empty or equals the scheme's known default. */
bool tuzUrlPortIsDefault(const xurl *pUrl);

/* The whole reference. */
bool tuzUrlWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize);
/* The authority without "//"; needs XURL_HAS_AUTHORITY. */
bool tuzUrlAuthorityWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize);
/* Host and explicit port, without user information; needs an authority. */
bool tuzUrlHostWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize);
/* The origin-form request target: path ("/" when empty) and "?query"; the
 * fragment is dropped. Needs an empty path or one beginning with "/". */
bool tuzUrlTargetWrite(const xurl *pUrl, void *pOutput, size_t iCapacity, size_t *pSize);
/* tuzUrlWrite into one NUL-terminated allocation; pSize (optional) gets the
 * length without the NUL. */
str tuzUrlBuild(const xurl *pUrl, size_t *pSize);

/* Removes dot segments (RFC 3986 section 5.2.4). The output may be the
 * input itself or start before it; one that starts inside the input needs a
 * capacity of at least the input's length. */
bool tuzUrlPathNormalize(xstrview Path, void *pOutput, size_t iCapacity, size_t *pSize);
str tuzUrlPathNormalizeBuild(xstrview Path, size_t *pSize);

/* Resolves a reference against a base with a scheme (RFC 3986 section
 * 5.2.2, strict) and writes the target in the tuzUrlWrite form. */
bool tuzUrlResolve(const xurl *pBase, xstrview Reference, void *pOutput, size_t iCapacity, size_t *pSize);
str tuzUrlResolveBuild(const xurl *pBase, xstrview Reference, size_t *pSize);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_URL */

#endif
