/* The one-call forms that create a built-in sink and attach it to a logger,
 * leaving the logger with the only reference. */
#include "log/log_internal.h"

namespace {

// Makes a sink, attaches it to the logger and drops the creating reference. The logger is checked
// before the sink is made, so a null logger fails with nothing to undo, and a sink that could not
// be made ends the call with false.
bool attachOwned(xlogger *logger, xlogsink *sink)
{
    if (!sink)
        return false;
    const bool ok = tuzLogAttach(logger, sink);
    // Covers the release after either outcome, so that an error raised by a failed attach is still
    // current on return.
    TuzErrorAside aside(true);
    tuzLogSinkFree(sink);
    return ok;
}

bool loggerGiven(const xlogger *logger)
{
    if (!logger)
        tuzRaiseArgument();
    return logger != nullptr;
}

}  // namespace

extern "C" {

bool tuzLogAddConsole(xlogger *logger, const xlogconsoleconfig *config)
{
    return loggerGiven(logger) && attachOwned(logger, tuzLogConsole(config));
}

bool tuzLogAddTextFile(xlogger *logger, const xlogfileoptions *options, const xlogtextconfig *text)
{
    return loggerGiven(logger) && attachOwned(logger, tuzLogTextFile(options, text));
}

bool tuzLogAddJsonFile(xlogger *logger, const xlogfileoptions *options, const xlogjsonconfig *json)
{
    return loggerGiven(logger) && attachOwned(logger, tuzLogJsonFile(options, json));
}

// tuzLogAsync takes a reference of its own on target, so the caller still owns the one it holds.
bool tuzLogAddAsync(xlogger *logger, xlogsink *target, const xlogasyncconfig *config)
{
    return loggerGiven(logger) && attachOwned(logger, tuzLogAsync(target, config));
}

bool tuzLogAddRing(xlogger *logger, xlogsink *target, const xlogringconfig *config)
{
    return loggerGiven(logger) && attachOwned(logger, tuzLogRing(target, config));
}

}  // extern "C"
