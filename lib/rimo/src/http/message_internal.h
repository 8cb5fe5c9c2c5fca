/* The side of the message objects that applications never see: the response
 * operations the exchange, decoding and redirects build a response with, the
 * creation of a call result, and the error helpers of the request, response
 * and exchange domains. The operations keep C linkage and tuz names so the
 * later layers link them as they do the public ones; they are declared here
 * only, so the SDK tables never list them. */
#ifndef RIMO_HTTP_MESSAGE_INTERNAL_H
#define RIMO_HTTP_MESSAGE_INTERNAL_H

#include <tuz/error.h>
#include <tuz/http_exchange.h>
#include <tuz/http_message.h>

#include "rimo_internal.h"

TUZ_BEGIN_DECLS

/* Version 10 or 11, status 100..999, a reason that is a valid field value;
 * pConfig NULL means the header list defaults. */
rimoresponse *tuzHttpResponseNew(rimoversion Version, uint16 iStatus, xstrview Reason,
                                 const rimoheadersconfig *pConfig);
bool tuzHttpResponseAddHeader(rimoresponse *pResponse, xstrview Name, xstrview Value);
/* The trailer list is made with pConfig on the first trailer; a list whose
 * first add fails is not kept. */
bool tuzHttpResponseAddTrailer(rimoresponse *pResponse, xstrview Name, xstrview Value,
                               const rimoheadersconfig *pConfig);
/* Buffered bodies only: appends and counts. */
bool tuzHttpResponseAppendBody(rimoresponse *pResponse, xbytesview Data);
/* Streamed bodies only: appends decoded bytes without counting them. */
bool tuzHttpResponseAppendDecoded(rimoresponse *pResponse, xbytesview Data);
bool tuzHttpResponseAddWireBytes(rimoresponse *pResponse, uint64 iBytes);
bool tuzHttpResponseAddStreamedBytes(rimoresponse *pResponse, uint64 iBytes);
void tuzHttpResponseSetBodyBytes(rimoresponse *pResponse, uint64 iBytes);
void tuzHttpResponseSetRedirects(rimoresponse *pResponse, size_t iRedirects);
void tuzHttpResponseAddFlags(rimoresponse *pResponse, uint32 iFlags);
void tuzHttpResponseClearStreamed(rimoresponse *pResponse);
bool tuzHttpResponseSetUrl(rimoresponse *pResponse, xstrview Url);
/* Takes pEncoding (tuzMalloc'd, NUL-terminated) in every case, drops every
 * Content-Encoding and Content-Length and marks the body decoded. */
bool tuzHttpResponseSetDecoded(rimoresponse *pResponse, str pEncoding);

/* One reference; takes the response and the streams over (any may be NULL)
 * and copies the snapshot (NULL means zeroes). */
rimoresult *tuzHttpResultCreate(rimoresponse *pResponse, xnetstream *pTcp, xtlsstream *pTls,
                                const rimocallinfo *pInfo, size_t iBuffered, bool bUpgraded);

TUZ_END_DECLS

namespace tuz::rimo {

inline constexpr cstr kExchangeContract = "http.exchange";

/* raise() with the current error taken as cause; its kind replaces `kind`
 * when there is one and useCauseKind is set. */
bool raiseCaused(xerrkind kind, bool useCauseKind, cstr domain, int32_t code, cstr operation, cstr message);
/* Contract errors without an operation tag. */
bool raisePreset(xerrkind kind, cstr domain, int32_t code, cstr message);
/* Room for the fields of a head and the first body bytes in one allocation
 * each, where the response would otherwise grow step by step; a body
 * growing past them stops at `declared` bytes (0: no declared length). */
bool responseReserve(rimoresponse *r, size_t fields, size_t fieldBytes, size_t bodyBytes, size_t declared);
/* tuzHttp1RequestPrepare (options required) with one more generated field
 * after Host, such as a forward proxy's Proxy-Authorization; the plan is
 * wiped when destroyed. The field's value must be a valid field value. */
rimo1requestplan *requestPrepareWith(const rimorequest *request, const rimo1requestoptions *options,
                                     const rimofield *field);
/* A NUL-terminated tuzMalloc copy; null after the allocation failed. */
char *copyText(xstrview text);
/* A record of n bytes at p: present and not wrapping the address space. */
inline bool recordValid(const void *p, size_t n) { return p && extentValid(p, n); }

}  // namespace tuz::rimo

#endif
