/* Results: the reference-counted outcome of a finished call. The response
 * and the two upgraded streams sit in atomic slots that move out at most
 * once; the last reference destroys what is still held and aborts a stream
 * no one took, so an upgraded connection is never leaked open. */
#include <atomic>
#include <new>
#include <string.h>

#include <tuz/memory.h>
#include <tuz/tls_stream.h>

#include "http/message_internal.h"

using namespace tuz::rimo;

// The three pointer slots are the only parts of a result that change after creation, apart from
// the count, so the remaining members can be read without a lock. A getter leaves its pointer in
// the slot, still owned by the result, while a take call empties the slot and hands ownership to
// the caller. Getters and take calls given a null result report an invalid argument and return
// null, zero or false.
struct rimoresult {
    std::atomic<uint32_t> refs;
    std::atomic<rimoresponse *> response;
    std::atomic<xnetstream *> tcp;
    std::atomic<xtlsstream *> tls;
    rimocallinfo info;
    size_t buffered;
    bool upgraded;
};

namespace {

/* The runtime's own "invalid argument". */
bool argument()
{
    return raise(XERR_ARGUMENT, "tuz.core", 1, "validate", "invalid argument");
}

}  // namespace

extern "C" {

rimoresult *tuzHttpResultCreate(rimoresponse *pResponse, xnetstream *pTcp, xtlsstream *pTls,
                                const rimocallinfo *pInfo, size_t iBuffered, bool bUpgraded)
{
    auto *r = static_cast<rimoresult *>(tuzMalloc(sizeof(rimoresult)));
    // Nothing has been stored yet, so after this failure the response and the streams are still
    // the caller's to release.
    if (!r)
        return nullptr;
    // The count starts at 1, the creator's own reference. tuzMalloc gives raw storage, so
    // placement new is needed to construct the atomics.
    new (r) rimoresult{{1}, {pResponse}, {pTcp}, {pTls}, {}, iBuffered, bUpgraded};
    if (pInfo)
        memcpy(&r->info, pInfo, sizeof r->info);
    return r;
}

rimoresult *tuzHttpResultRef(rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    uint32_t n = pResult->refs.load(std::memory_order_relaxed);
    do {
        // Raising 0 would revive a result already being destroyed, and raising UINT32_MAX would
        // wrap to 0. A failed exchange reloads n, so this test runs again on the fresh value.
        if (n == 0 || n == UINT32_MAX) {
            argument();
            return nullptr;
        }
    } while (!pResult->refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return pResult;
}

void tuzHttpResultDestroy(rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return;
    }
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (pResult->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    tuzHttpResponseDestroy(pResult->response.exchange(nullptr));
    // A stream that was taken left null behind and is skipped here.
    if (xnetstream *tcp = pResult->tcp.exchange(nullptr)) {
        tuzNetStreamAbort(tcp);
        tuzNetStreamDestroy(tcp);
    }
    if (xtlsstream *tls = pResult->tls.exchange(nullptr)) {
        tuzTlsStreamAbort(tls);
        tuzTlsStreamDestroy(tls);
    }
    // tuzFree only releases storage, so the destructor is called by hand to match the placement
    // new.
    pResult->~rimoresult();
    tuzFree(pResult);
}

rimoresponse *tuzHttpResultResponse(const rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    return pResult->response.load(std::memory_order_acquire);
}

rimoresponse *tuzHttpResultTakeResponse(rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    // The swap is one atomic step: if two threads take at once, one gets the response and the
    // other gets null.
    return pResult->response.exchange(nullptr, std::memory_order_acq_rel);
}

xnetstream *tuzHttpResultTcp(const rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    return pResult->tcp.load(std::memory_order_acquire);
}

xtlsstream *tuzHttpResultTls(const rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    return pResult->tls.load(std::memory_order_acquire);
}

xnetstream *tuzHttpResultTakeTcp(rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    return pResult->tcp.exchange(nullptr, std::memory_order_acq_rel);
}

xtlsstream *tuzHttpResultTakeTls(rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return nullptr;
    }
    return pResult->tls.exchange(nullptr, std::memory_order_acq_rel);
}

size_t tuzHttpResultBuffered(const rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return 0;
    }
    return pResult->buffered;
}

size_t tuzHttpResultRedirects(const rimoresult *pResult)
{
    if (!pResult) {
        argument();
        return 0;
    }
    return pResult->info.Redirects;
}

bool tuzHttpResultUpgraded(const rimoresult *pResult)
{
    if (!pResult)
        return argument();
    return pResult->upgraded;
}

bool tuzHttpResultInfo(const rimoresult *pResult, rimocallinfo *pInfo)
{
    if (!pResult || !recordValid(pInfo, sizeof *pInfo))
        return argument();
    memcpy(pInfo, &pResult->info, sizeof *pInfo);
    return true;
}

}  // extern "C"
