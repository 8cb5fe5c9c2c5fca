/* Internal half of bodies and body readers: the two records, the lease
 * release and the wait entry the exchange uses after AGAIN. body.cpp holds the bodies,
 * body_reader.cpp the readers. */
#ifndef RIMO_HTTP_BODY_INTERNAL_H
#define RIMO_HTTP_BODY_INTERNAL_H

#include <tuz/http_body.h>
#include <tuz/memory.h>

#include "rimo_internal.h"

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
    tuz::rimo::FirstError error; // set once the reader failed
    bool ended;
    bool waiting; // AGAIN came and no DATA since
};

namespace tuz::rimo::body {

/* Ends a chunk lease with the caller's error set aside. */
void releaseLease(const rimobodychunk &chunk);

/* The source's wait after AGAIN: an owned future, or NULL (with an error)
 * when the reader is not waiting. */
xfuture *readerWait(rimobodyreader *reader);

}  // namespace tuz::rimo::body

#endif
