/* TLS stream data path: reading the published plaintext and sending
 * plaintext as records. Placeholder until the data path lands. */
#include "tls/error_internal.h"
#include "tls/stream_internal.h"

using namespace tuz::tls;

namespace {

bool unbuilt(cstr op) { return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream is not built yet"); }

}  // namespace

extern "C" {

const xnetbuf *tuzTlsStreamBuffer(xtlsstream *)
{
    unbuilt("buffer-tls-stream");
    return nullptr;
}

bool tuzTlsStreamPullup(xtlsstream *, size_t, xnetspan *) { return unbuilt("pullup-tls-stream"); }

xtlsresult tuzTlsStreamRead(xtlsstream *, void *, size_t, size_t *read)
{
    if (read)
        *read = 0;
    unbuilt("read-tls-stream");
    return XTLS_ERROR;
}

bool tuzTlsStreamConsume(xtlsstream *, size_t) { return unbuilt("consume-tls-stream"); }

bool tuzTlsStreamReadMore(xtlsstream *) { return unbuilt("read-more-tls-stream"); }

xtlsresult tuzTlsStreamSend(xtlsstream *, const void *, size_t, size_t *written)
{
    if (written)
        *written = 0;
    unbuilt("send-tls-stream");
    return XTLS_ERROR;
}

xtlsresult tuzTlsStreamSendVec(xtlsstream *, const xnetspan *, size_t, size_t *written)
{
    if (written)
        *written = 0;
    unbuilt("send-tls-stream");
    return XTLS_ERROR;
}

xtlsresult tuzTlsStreamFlush(xtlsstream *)
{
    unbuilt("flush-tls-stream");
    return XTLS_ERROR;
}

bool tuzTlsStreamSendBound(xtlsstream *, size_t, size_t *) { return unbuilt("bound-tls-stream-send"); }

}  // extern "C"
