/* HTML escaping of untrusted text: validates UTF-8 strictly and replaces the
 * characters special in element content (or in a quoted attribute value)
 * with entity references. Same buffer contract as the codecs: size query,
 * caller buffer (in place allowed) or a new heap string. */
#ifndef TUZ_HTML_H
#define TUZ_HTML_H

#include <tuz/core.h>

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

#endif
