/* The exchange record shared by its three sources: exchange.cpp (creation,
 * marks, reuse), exchange_output.cpp (the request side) and
 * exchange_feed.cpp (the response side). */
#ifndef RIMO_HTTP_EXCHANGE_INTERNAL_H
#define RIMO_HTTP_EXCHANGE_INTERNAL_H

#include <tuz/http_exchange.h>

#include "http/message_internal.h"

namespace tuz::rimo {

enum class OutPhase : uint8_t { Head, BodyNext, ChunkLine, Data, End, Done };
enum class InPhase : uint8_t { Head, Body, Done, Upgraded, Error };

/* The head parser the feed calls; tests swap in a counting wrapper to prove
 * a head cut into single bytes is parsed once. */
using HeadParser = rimo1status (*)(xbytesview, rimo1head *, const rimo1limits *, rimo1errorinfo *);
HeadParser &exchangeHeadParser();

}  // namespace tuz::rimo

struct rimo1exchange {
    rimo1requestplan *plan;
    rimo1exchangeconfig config;
    rimo1exchangeevents events;
    tuz::rimo::FirstError failure; /* terminal, kept for the exchange's life */
    rimoresponse *response;

    /* Request side. */
    tuz::rimo::OutPhase outPhase;
    size_t outPos;   /* inside the current piece */
    xbytesview lend; /* outstanding while lent */
    bool lent;
    rimobodyreader *reader;
    rimobodychunk chunk;
    bool haveChunk;
    uint64 remaining; /* of the declared body length (FIXED) */
    uint8 scratch[32];
    size_t scratchSize;
    xbytesview terminator; /* CR LF after a chunk, or the plan's last chunk */
    uint64 wireBytes;
    bool continueAllowed, opened, waiting, outputStopped, requestComplete, terminatorIsEnd;

    /* Response side. */
    tuz::rimo::InPhase inPhase;
    uint8 *head;
    size_t headSize, headCapacity;
    uint8 matched; /* bytes of CR LF CR LF matched so far */
    rimofield *fields;
    size_t fieldCapacity;
    rimofield *trailers;
    size_t trailerCapacity;
    rimo1body body;
    rimo1bodyplan bodyPlan;
    uint32 headFlags;
    uint32 informational;
    bool complete, upgraded, endSeen, paused;
    uint8 *pending;
    size_t pendingSize, pendingCapacity;
};

namespace tuz::rimo {

/* Stores the error built from the arguments as the terminal error, makes it
 * current and puts the input into ERROR. Always false. */
bool exchangeFail(rimo1exchange *x, xerrkind kind, int32_t code, cstr operation, cstr message,
                  const xerror *cause = nullptr);
/* The same with the current error as cause; kind from it when useCauseKind. */
bool exchangeFailOver(rimo1exchange *x, xerrkind kind, bool useCauseKind, int32_t code, cstr operation,
                      cstr message);
/* Sets the terminal error current again; false. */
bool exchangeRaiseAgain(const rimo1exchange *x);
/* Stops the request side: it sends nothing more. The outstanding lend stays
 * valid; the body chunk and reader go once nothing is lent. */
void exchangeStopOutput(rimo1exchange *x);
void exchangeReleaseBody(rimo1exchange *x);
/* The limits creation accepts; otherwise the argument error and false. */
bool exchangeConfigCheck(const rimo1exchangeconfig &config);

}  // namespace tuz::rimo

#endif
