/* permessage-deflate configurations and what the inflater and the deflater
 * share: the defaults, applying a negotiated direction, the delivery of one
 * output piece under the message limit with the in-callback guard, the
 * argument and state checks of the object calls, and the output bound. */
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"

namespace tuz::ws {

// The pending error is taken out first, as it is to become the cause of the new one, and freed
// only after the raise has been given it.
bool raiseCause(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(kind, domain, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

// The flags are read again through loadFlag because the plain copy brings over whatever byte the
// caller's storage holds, and a bool has no defined meaning for bytes other than 0 and 1.
xwsinflaterconfig inflaterConfigLoad(const xwsinflaterconfig *p)
{
    auto c = load<xwsinflaterconfig>(p);
    c.NoContextTakeover = loadFlag(p, offsetof(xwsinflaterconfig, NoContextTakeover));
    c.Retain = loadFlag(p, offsetof(xwsinflaterconfig, Retain));
    return c;
}

xwsdeflaterconfig deflaterConfigLoad(const xwsdeflaterconfig *p)
{
    auto c = load<xwsdeflaterconfig>(p);
    c.NoContextTakeover = loadFlag(p, offsetof(xwsdeflaterconfig, NoContextTakeover));
    c.Retain = loadFlag(p, offsetof(xwsdeflaterconfig, Retain));
    return c;
}

xwsdeflatedirection directionLoad(const xwsdeflatedirection *p)
{
    auto d = load<xwsdeflatedirection>(p);
    d.NoContextTakeover = loadFlag(p, offsetof(xwsdeflatedirection, NoContextTakeover));
    return d;
}

bool inflaterConfigOk(const xwsinflaterconfig &c) { return windowOk(c.WindowBits); }

bool deflaterConfigOk(const xwsdeflaterconfig &c)
{
    // Compared as unsigned, so one upper bound also refuses negative values: -1 becomes
    // 4294967295.
    uint32_t strategy = uint32_t(tuzEnumRaw(c.Strategy));
    return windowOk(c.WindowBits) && c.Level >= 0 && c.Level <= XDEFLATE_LEVEL_MAX &&
           strategy <= XDEFLATE_STRATEGY_FIXED;
}

// The way out for the bytes of a message, compressed or not. `size` counts what was accepted, and
// a piece that is refused is not added to it. Without a callback the bytes are counted and
// dropped.
bool deliver(Transform &t, const uint8_t *p, size_t n)
{
    if (!n)
        return true;
    // `size` never passes `limit`, so the subtraction cannot wrap, whereas `size + n` could under
    // a huge limit. With limit 10 and size 8, a piece of 2 passes and a piece of 3 fails whole,
    // with none of it handed on.
    if (n > t.limit - t.size) {
        // Tells the codec wrappers that the error is already raised, so they do not wrap it as a
        // codec fault.
        t.outputFailed = true;
        return raise(XERR_RANGE, kDeflateDomain, XWS_DEFLATE_ERROR_LIMIT, t.text->outputOp,
                     "permessage-deflate output exceeds the message limit");
    }
    if (t.proc) {
        // Cleared so that an error found after the call is the callback's own. That one is kept,
        // and CANCELLED is raised only when the callback stopped without giving a reason.
        tuzClearError();
        // While this is set, calls on the same object that would change or free it are refused,
        // because the codec may be in the middle of a write further up the stack.
        t.inCallback = true;
        bool go = t.proc(xbytesview{p, n}, t.data);
        t.inCallback = false;
        if (!go) {
            t.outputFailed = true;
            if (!tuzGetError())
                raise(XERR_CANCELLED, kDeflateDomain, XWS_DEFLATE_ERROR_OUTPUT, t.text->outputOp, t.text->stopped);
            return false;
        }
    }
    t.size += n;
    return true;
}

// Checks the pointer's range only and reads no field, so it has to come before any look at the
// object's state.
bool objectOk(const void *object, size_t size, const TransformText &text, cstr operation)
{
    return recordOk(Span{object, size}) ||
           raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_ARGUMENT, operation, text.range);
}

bool stateError(cstr operation, cstr message)
{
    return raise(XERR_STATE, kDeflateDomain, XWS_DEFLATE_ERROR_STATE, operation, message);
}

// The object itself must have passed objectOk, since `t` lies inside it. Input overlapping the
// object is refused because the object's fields change while the input is being read.
bool writeOk(const Transform &t, const void *object, size_t size, xbytesview input, cstr operation)
{
    if (!viewOk(span(input)) || !apart(span(input), Span{object, size}))
        return raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_ARGUMENT, operation, t.text->input);
    if (t.inCallback || !t.active || t.failed)
        return stateError(operation, t.text->noMessage);
    return true;
}

}  // namespace tuz::ws

using namespace tuz::ws;

namespace {

/* The shared body of the two Apply calls: both records checked, then the
 * two fields copied. */
template <class Config>
bool configApply(Config *pConfig, const xwsdeflatedirection *pDirection, Config (*loadConfig)(const Config *),
                 bool (*configOk)(const Config &), cstr operation, cstr ranges, cstr direction)
{
    if (!recordOk(span(pConfig)) || !recordOk(span(pDirection)) || !apart(span(pConfig), span(pDirection)))
        return raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_CONFIG, operation, ranges);
    Config c = loadConfig(pConfig);
    xwsdeflatedirection d = directionLoad(pDirection);
    // The configuration is checked as it stood before the change: a bad WindowBits in it is
    // refused even though the direction would replace it. On failure the caller's record keeps its
    // old contents.
    if (!configOk(c) || !windowOk(d.WindowBits))
        return raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_CONFIG, operation, direction);
    c.WindowBits = d.WindowBits;
    c.NoContextTakeover = d.NoContextTakeover;
    store(pConfig, c);
    return true;
}

}  // namespace

extern "C" {

void tuzWsInflaterConfigInit(xwsinflaterconfig *pConfig)
{
    // There is no return value, so a bad record shows only as the raised error.
    if (!recordOk(span(pConfig))) {
        raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_ARGUMENT, "inflater-config-init",
              "WebSocket Inflater config range is invalid");
        return;
    }
    store(pConfig, xwsinflaterconfig{XWS_INFLATE_OUTPUT_DEFAULT, XWS_DEFLATE_WINDOW_MAX, false, false});
}

void tuzWsDeflaterConfigInit(xwsdeflaterconfig *pConfig)
{
    if (!recordOk(span(pConfig))) {
        raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_ARGUMENT, "deflater-config-init",
              "WebSocket Deflater config range is invalid");
        return;
    }
    // With UINT64_MAX as the output limit, the check in deliver has no practical effect until the
    // caller sets a lower one.
    store(pConfig, xwsdeflaterconfig{UINT64_MAX, XDEFLATE_LEVEL_DEFAULT, XDEFLATE_STRATEGY_DEFAULT,
                                     XWS_DEFLATE_WINDOW_MAX, false, false});
}

bool tuzWsInflaterConfigApply(xwsinflaterconfig *pConfig, const xwsdeflatedirection *pDirection)
{
    return configApply(pConfig, pDirection, inflaterConfigLoad, inflaterConfigOk, "inflater-config-apply",
                       "invalid WebSocket Inflater configuration ranges", "invalid WebSocket Inflater direction");
}

bool tuzWsDeflaterConfigApply(xwsdeflaterconfig *pConfig, const xwsdeflatedirection *pDirection)
{
    return configApply(pConfig, pDirection, deflaterConfigLoad, deflaterConfigOk, "deflater-config-apply",
                       "invalid WebSocket Deflater configuration ranges", "invalid WebSocket Deflater direction");
}

// The bound is the input plus an eighth, plus a sixty-fourth, plus 64 bytes, both fractions
// rounded up. For 1000 bytes that is 1000 + 125 + 16 + 64 = 1205, and for none it is 64.
bool tuzWsDeflaterBound(size_t iSize, size_t *pBound)
{
    if (!recordOk(span(pBound)))
        return raise(XERR_ARGUMENT, kDeflateDomain, XWS_DEFLATE_ERROR_ARGUMENT, "bound-deflater-output",
                     "WebSocket Deflater output size range is invalid");
    size_t n = iSize, bound = n;
    // Rounding up by the remainder avoids the usual `n + 7`, which could itself overflow for a
    // size near the maximum.
    size_t extra[] = {n / 8 + (n % 8 != 0), n / 64 + (n % 64 != 0), 64};
    for (size_t e : extra)
        if (__builtin_add_overflow(bound, e, &bound))
            return raise(XERR_RANGE, kDeflateDomain, XWS_DEFLATE_ERROR_LIMIT, "bound-deflater-output",
                         "WebSocket Deflater output bound overflowed");
    store(pBound, bound);
    return true;
}

}  // extern "C"
