/* The future and blocking front ends over tuzHttpClientDo. */
#include <tuz/future_bridge.h>
#include <tuz/memory.h>

#include "client_call_internal.h"
#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

/* One future call: its bridge and the submitter's call reference. */
struct FutureCall {
    // Embedded in the FutureCall block, so freeing the block in futureDone also ends the bridge.
    xfuturebridge bridge;
    // Null until tuzHttpClientDo has returned; futureDone works on its own call argument and does
    // not read this field.
    rimocall *call;
};

void futureCancel(ptr data) { tuzHttpCallCancel(static_cast<FutureCall *>(data)->call); }

void resultDrop(ptr value, ptr) { tuzHttpResultDestroy(static_cast<rimoresult *>(value)); }

// Turns the call's outcome into one promise state: a cancellation cancels, a failure with an error
// rejects, a failure without one closes, and success resolves with a result object.
void settle(xpromise *promise, const rimocallresult *r)
{
    if (r->Result != XNET_RESULT_OK) {
        if (r->Result == XNET_RESULT_CANCELLED)
            tuzPromiseCancel(promise);
        else if (r->Error)
            tuzPromiseReject(promise, r->Error);
        else
            tuzPromiseClose(promise);
        return;
    }
    if (!r->Response) {
        raise(XERR_INTERNAL, kClientDomain, RIMO_CLIENT_ERROR_INTERNAL, "complete-http-future",
              "HTTP call reported success without a response");
        tuzPromiseReject(promise, tuzGetError());
        return;
    }
    // On success the result takes over the response and the streams. On failure they are still
    // held here, which is why the branch below drops each of them.
    rimoresult *result = tuzHttpResultCreate(r->Response, r->Tcp, r->Tls, &r->Info, r->Buffered, r->Upgraded);
    if (!result) {
        tuzHttpResponseDestroy(r->Response);
        hopClose(r->Tcp, r->Tls);
        tuzPromiseReject(promise, tuzGetError());
        return;
    }
    // The promise owns the result only once it accepts it; a refused result has no other owner and
    // goes here.
    if (!tuzPromiseResolveOwned(promise, result, resultDrop, nullptr))
        tuzHttpResultDestroy(result);
}

void futureDone(rimocall *call, const rimocallresult *r, ptr data)
{
    auto *f = static_cast<FutureCall *>(data);
    xpromise *promise = tuzFutureBridgePromise(&f->bridge);
    // Holds the callback until tuzHttpClientDoAsync has called Ready or Fail, so the submitter can
    // still use f after the call has started. False means the setup failed and no one will receive
    // the outcome.
    if (tuzFutureBridgeWait(&f->bridge)) {
        settle(promise, r);
        // The watch's data is f, so it must be gone before f is freed below.
        tuzFutureBridgeUnwatch(&f->bridge);
    } else {
        tuzHttpResponseDestroy(r->Response);
        hopClose(r->Tcp, r->Tls);
    }
    tuzPromiseRelease(promise);
    // The caller of the async form gets only the future, so the submitter's reference on the call
    // is dropped here.
    tuzHttpCallDestroy(call);
    tuzFree(f);
}

}  // namespace

}  // namespace tuz::rimo

using namespace tuz::rimo;

extern "C" {

xfuture *tuzHttpClientDoAsync(rimoclient *pClient, const rimorequest *pRequest, const rimocalloptions *pOptions)
{
    // Checked before the bridge is created, because that step already reads pOptions->Cancel.
    if (pOptions && !recordValid(pOptions, sizeof *pOptions)) {
        raise(XERR_ARGUMENT, kClientDomain, RIMO_CLIENT_ERROR_ARGUMENT, "run-http-future",
              "HTTP call options range is invalid");
        return nullptr;
    }
    auto *f = static_cast<FutureCall *>(tuzCalloc(1, sizeof(FutureCall)));
    if (!f)
        return nullptr;
    xfuture *future = tuzFutureBridgeCreate(&f->bridge, pOptions ? pOptions->Cancel : nullptr);
    if (!future) {
        tuzFree(f);
        return nullptr;
    }
    f->call = tuzHttpClientDo(pClient, pRequest, pOptions, futureDone, f);
    if (!f->call) {
        // The error is set aside during the cleanup, so that the caller sees why the submission
        // failed and not what a cleanup call left behind.
        xerror *e = tuzTakeError();
        tuzPromiseRelease(tuzFutureBridgePromise(&f->bridge));
        tuzFutureRelease(future);
        tuzFree(f);
        tuzSetErrorTake(e);
        return nullptr;
    }
    if (!tuzFutureBridgeWatch(&f->bridge, futureCancel, f)) {
        xerror *e = tuzTakeError();
        // f is not freed on this path: the call is already submitted, and futureDone frees f once
        // Fail has ended its wait.
        tuzHttpCallCancel(f->call);
        // Done then only drops what the call hands it.
        tuzFutureBridgeFail(&f->bridge);
        tuzFutureDestroy(future);
        tuzSetErrorTake(e);
        return nullptr;
    }
    // From here on futureDone may free f at any moment, so nothing after this line may touch it.
    tuzFutureBridgeReady(&f->bridge);
    return future;
}

rimoresult *tuzHttpClientDoSync(rimoclient *pClient, const rimorequest *pRequest, const rimocalloptions *pOptions)
{
    constexpr cstr kWait = "wait-http-call";
    if (!pClient) {
        argumentError(kWait);
        return nullptr;
    }
    // A blocked Worker could be the very one that has to complete the call, and the wait would
    // then never end.
    if (tuzNetEngineCurrent(pClient->engine)) {
        raise(XERR_STATE, kClientDomain, RIMO_CLIENT_ERROR_INTERNAL, kWait,
              "network Worker cannot block on its own HTTP call");
        return nullptr;
    }
    xfuture *future = tuzHttpClientDoAsync(pClient, pRequest, pOptions);
    if (!future)
        return nullptr;
    rimoresult *result = nullptr;
    if (tuzFutureWait(future) == XWAIT_ERROR) {
        xerror *e = tuzTakeError();
        tuzFutureCancel(future);
        tuzSetErrorTake(e);
    } else {
        switch (tuzFutureState(future)) {
        case XFUTURE_RESOLVED:
            // Destroying the future below gives up its hold on the value, so the caller needs a
            // reference of its own.
            result = tuzHttpResultRef(static_cast<rimoresult *>(tuzFutureValue(future)));
            break;
        case XFUTURE_FAILED:
            tuzSetError(tuzFutureError(future));
            break;
        case XFUTURE_CANCELLED:
            raise(XERR_CANCELLED, kClientDomain, RIMO_CLIENT_ERROR_CANCELLED, kWait,
                  "HTTP call was cancelled while waiting");
            break;
        default:
            raise(XERR_INTERNAL, kClientDomain, RIMO_CLIENT_ERROR_INTERNAL, kWait,
                  "HTTP Future completed without a usable result");
            break;
        }
    }
    tuzFutureDestroy(future);
    return result;
}

}  // extern "C"
