/* Internal half of bodies and body readers: the two records, the guard that
 * runs source callbacks with the caller's current error set aside, and the
 * wait entry the exchange uses after AGAIN. body.cpp holds the bodies,
 * body_reader.cpp the readers. */
#ifndef RIMO_HTTP_BODY_INTERNAL_H
#define RIMO_HTTP_BODY_INTERNAL_H

#include <tuz/http_body.h>
#include <tuz/memory.h>

#include "http/shim_rimo_internal.h"

#include <atomic>
#include <cstring>

enum : uint32_t { kBodyFactory = 1, kBodyFixed = 2 };

struct rimobody {
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> opened; // one-way mark of a non-replayable body
    uint32_t kind;
    uint32_t flags;
    uint64_t length;
    // Factory bodies.
    rimobodyops ops;
    ptr factory;
    // Fixed bodies; a copied body keeps its bytes right behind the record.
    const uint8_t *data;
    size_t size;
    rimobodyreleaseproc release;
    ptr context;
};

struct rimobodyreader {
    rimobody *body; // one reference
    rimobodyreaderops ops;
    ptr context;
    uint64_t published;
    size_t position; // fixed bodies
    xerror *error;   // one reference, set once the reader failed
    bool ended;
    bool failed;
    bool waiting; // AGAIN came and no DATA since
};

namespace tuz::rimo::body {

/* Sets the caller's current error aside while a source callback runs; the
 * error the callback left is handed out by finish() (or dropped) and the
 * caller's comes back. */
class CallbackAside {
public:
    CallbackAside() : saved_(tuzTakeError()) {}
    ~CallbackAside() { tuzErrorFree(finish()); }
    /* Ends the guard; the error the callback left, owned, or NULL. */
    xerror *finish()
    {
        if (done_)
            return nullptr;
        done_ = true;
        xerror *left = tuzTakeError();
        if (saved_)
            tuzSetErrorTake(saved_);
        return left;
    }
    CallbackAside(const CallbackAside &) = delete;
    CallbackAside &operator=(const CallbackAside &) = delete;

private:
    xerror *saved_;
    bool done_ = false;
};

/* A body failure of domain "http.body", owned, not yet current; cause may be
 * NULL. NULL when it could not be built (that failure is then current). */
xerror *failure(xerrkind kind, int32_t code, cstr operation, cstr message, const xerror *cause);

/* Ends a chunk lease with the caller's error set aside. */
void releaseLease(const rimobodychunk &chunk);

/* The source's wait after AGAIN: an owned future, or NULL (with an error)
 * when the reader is not waiting. */
xfuture *readerWait(rimobodyreader *reader);

}  // namespace tuz::rimo::body

#endif
