/* The Connection field: connection options across repeated fields (every
 * field validated before the first option comes out) and the persistence
 * decision after the current message. */
#ifndef TUZ_HTTP_CONNECTION_H
#define TUZ_HTTP_CONNECTION_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_CONNECTION
#define TUZ_FEATURE_HTTP_CONNECTION 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_CONNECTION) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP_CONNECTION requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_CONNECTION

TUZ_BEGIN_DECLS

typedef enum rimoconnectionstatus {
    RIMO_CONNECTION_ERROR = -1,
    RIMO_CONNECTION_CLOSE = 0,  /* close after the current response */
    RIMO_CONNECTION_PERSIST = 1
} rimoconnectionstatus;

typedef enum rimoconnectionflag {
    RIMO_CONNECTION_RESPONSE = 0x1,               /* the fields are a response's */
    RIMO_CONNECTION_PROXY = 0x2,                  /* the receiver is a proxy */
    RIMO_CONNECTION_ALLOW_HTTP10_KEEP_ALIVE = 0x4 /* local policy admits HTTP/1.0 keep-alive */
} rimoconnectionflag;

void tuzHttpConnectionCursorInit(rimofieldtokencursor *pCursor);
rimonext tuzHttpConnectionNext(const rimofield *pFields, size_t iCount, rimofieldtokencursor *pCursor,
                               xstrview *pOption);
bool tuzHttpConnectionCount(const rimofield *pFields, size_t iCount, size_t *pCount);
rimonext tuzHttpConnectionFind(const rimofield *pFields, size_t iCount, xstrview Option);
rimoconnectionstatus tuzHttpConnectionPersistence(rimoversion Version, const rimofield *pFields,
                                                  size_t iCount, uint32 iFlags);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_CONNECTION */

#endif
