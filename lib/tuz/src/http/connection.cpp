/* The Connection field: options through the field-token cursor bound to the
 * name, and the persistence decision of RFC 9112 section 9.3 with the local
 * policy for the HTTP/1.0 keep-alive mechanism. */
#include <tuz/http_connection.h>

#include "http/http_internal.h"

using namespace tuz::http;

namespace {

constexpr xstrview kConnection = TUZ_STR_INIT("Connection");
constexpr xstrview kClose = TUZ_STR_INIT("close");
constexpr xstrview kKeepAlive = TUZ_STR_INIT("keep-alive");

}  // namespace

extern "C" {

void tuzHttpConnectionCursorInit(rimofieldtokencursor *pCursor) { tuzHttpFieldTokenCursorInit(pCursor); }

rimonext tuzHttpConnectionNext(const rimofield *pFields, size_t iCount, rimofieldtokencursor *pCursor,
                               xstrview *pOption)
{
    return fieldTokenNext(pFields, iCount, kConnection, pCursor, pOption);
}

bool tuzHttpConnectionCount(const rimofield *pFields, size_t iCount, size_t *pCount)
{
    return fieldTokenCount(pFields, iCount, kConnection, pCount);
}

rimonext tuzHttpConnectionFind(const rimofield *pFields, size_t iCount, xstrview Option)
{
    return fieldTokenFind(pFields, iCount, kConnection, Option);
}

rimoconnectionstatus tuzHttpConnectionPersistence(rimoversion Version, const rimofield *pFields, size_t iCount,
                                                  uint32 iFlags)
{
    const uint32_t all = RIMO_CONNECTION_RESPONSE | RIMO_CONNECTION_PROXY | RIMO_CONNECTION_ALLOW_HTTP10_KEEP_ALIVE;
    int32_t version = tuzEnumRaw(Version);
    if ((version != RIMO_VERSION_1_0 && version != RIMO_VERSION_1_1) || (iFlags & ~all)) {
        tuzRaiseArgument();
        return RIMO_CONNECTION_ERROR;
    }
    if (!fieldsOk(pFields, iCount))
        return RIMO_CONNECTION_ERROR;
    // Every Connection field is read in full: a malformed one is an error
    // even next to a close option.
    bool close = false, keepAlive = false;
    for (size_t i = namedFrom(pFields, iCount, kConnection, 0); i < iCount;
         i = namedFrom(pFields, iCount, kConnection, i + 1)) {
        xstrview value = fieldAt(pFields, i).Value, option;
        size_t offset = 0;
        for (rimonext r; (r = tokenRead(value, offset, option)) != RIMO_NEXT_END;) {
            if (r == RIMO_NEXT_ERROR) {
                tuzRaiseValue();
                return RIMO_CONNECTION_ERROR;
            }
            close = close || tokenEqual(option, kClose);
            keepAlive = keepAlive || tokenEqual(option, kKeepAlive);
        }
    }
    if (close)
        return RIMO_CONNECTION_CLOSE;
    if (version == RIMO_VERSION_1_1)
        return RIMO_CONNECTION_PERSIST;
    // A proxy receiving an HTTP/1.0 request cannot trust its keep-alive: the
    // client may be speaking through an older proxy that forwarded it blindly.
    if (!(iFlags & RIMO_CONNECTION_ALLOW_HTTP10_KEEP_ALIVE) || !keepAlive ||
        iFlags == (RIMO_CONNECTION_PROXY | RIMO_CONNECTION_ALLOW_HTTP10_KEEP_ALIVE))
        return RIMO_CONNECTION_CLOSE;
    return RIMO_CONNECTION_PERSIST;
}

}  // extern "C"
