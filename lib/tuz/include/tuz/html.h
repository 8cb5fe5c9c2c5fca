/* HTML escaping of untrusted text: validates UTF-8 strictly and replaces the
 * characters special in element content (or in a quoted attribute value)
 * with entity references. Same buffer contract as the codecs: size query,
 * caller buffer (in place allowed) or a new heap string. */
#ifndef TUZ_HTML_H
#define TUZ_HTML_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTML
#define TUZ_FEATURE_HTML 1
#endif
#endif

#ifdef TUZ_FEATURE_HTML

TUZ_BEGIN_DECLS

typedef enum xhtmlescapemode {
    XHTML_ESCAPE_TEXT = 0,      /* element content: & < > */
    XHTML_ESCAPE_ATTRIBUTE = 1  /* quoted attribute values: also " and ' */
} xhtmlescapemode;

/* Codes of the domain "tuz.html". */
typedef enum xhtmlerror {
    XHTML_ERROR_MODE = 1,
    XHTML_ERROR_UTF8 = 2
} xhtmlerror;

bool tuzHtmlEscapeSize(xstrview text, xhtmlescapemode mode, size_t *outSize);
bool tuzHtmlEscapeWrite(xstrview text, xhtmlescapemode mode, char *output, size_t capacity,
                        size_t *outSize);
str tuzHtmlEscape(xstrview text, xhtmlescapemode mode, size_t *outSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTML */

#endif
