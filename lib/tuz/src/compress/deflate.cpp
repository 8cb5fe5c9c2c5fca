/* The compressor: zlib's deflate engine run raw (our own gzip wrapper around
 * it, with the running CRC-32 from the shared core) or with zlib's wrapper,
 * its output pushed through the caller's callback under the output limit.
 * The engine, its window and the output buffer are allocated once per object
 * and reused by every reset that keeps the window size. */
#include "compress/compress_internal.h"
#include "hash/crc32_internal.h"

#include <algorithm>

using namespace tuz::compress;

namespace {

constexpr size_t kOutSize = 32 * 1024;
constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};

void deflateRaise(xerrkind kind, xdeflateerror code, cstr operation, cstr message)
{
    raise(kDeflateDomain, kind, code, operation, message);
}

constexpr xdeflateconfig kDefaults{XDEFLATE_GZIP, XDEFLATE_LEVEL_DEFAULT, XDEFLATE_STRATEGY_DEFAULT,
                                   XDEFLATE_OUTPUT_UNLIMITED, XDEFLATE_WINDOW_MAX};

bool configOk(const xdeflateconfig &c)
{
    uint32_t format = uint32_t(tuzEnumRaw(c.Format)), strategy = uint32_t(tuzEnumRaw(c.Strategy));
    return format <= XDEFLATE_GZIP && c.Level >= 0 && c.Level <= XDEFLATE_LEVEL_MAX &&
           c.WindowBits >= XDEFLATE_WINDOW_MIN && c.WindowBits <= XDEFLATE_WINDOW_MAX &&
           strategy <= XDEFLATE_STRATEGY_FIXED;
}

/* The defaults for NULL, else a checked copy. */
bool configTake(const xdeflateconfig *p, xdeflateconfig &c, cstr operation)
{
    if (!p) {
        c = kDefaults;
        return true;
    }
    if (!recordLoad(p, c)) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, operation, "Deflate config range is invalid");
        return false;
    }
    if (!configOk(c)) {
        deflateRaise(XERR_VALUE, XDEFLATE_ERROR_CONFIG, "validate-deflate-config",
                     "invalid Deflate format, level, window or strategy");
        return false;
    }
    return true;
}

/* The engine's parameters for a configuration. zlib refuses a raw window of
 * 8 bits and turns 8 into 9 for its own wrapper; with a 512-byte window it
 * never matches farther back than 512 - 262 = 250 bytes (it keeps a full
 * lookahead inside the window), so streams made with window 9 stay within
 * 2^8 whatever the strategy. */
struct Engine {
    int level, bits, strategy;
    explicit Engine(const xdeflateconfig &c)
        : level(c.Level == XDEFLATE_LEVEL_MAX ? Z_BEST_COMPRESSION : c.Level),
          bits(std::max<int>(c.WindowBits, 9) * (tuzEnumRaw(c.Format) == XDEFLATE_ZLIB ? 1 : -1)),
          strategy(tuzEnumRaw(c.Strategy))
    {
    }
};

}  // namespace

struct xdeflate {
    z_stream z;
    xdeflateconfig config;
    uint8_t *out;
    xdeflateoutputproc proc;
    ptr data;
    bool engineLive, busy, finished, failed, headerWritten;
    int level, bits, strategy; // what the live engine runs with
    uint32_t crc, inputSize;   // gzip: running CRC state and size mod 2^32
    uint64_t delivered;
};

namespace {

/* Starts a stream under `c`, reusing the engine when the window stays. */
bool prepare(xdeflate *d, const xdeflateconfig &c)
{
    Engine e(c);
    d->config = c;
    d->proc = nullptr;
    d->data = nullptr;
    d->busy = d->finished = d->failed = d->headerWritten = false;
    d->crc = 0xFFFFFFFFu;
    d->inputSize = 0;
    d->delivered = 0;
    int r;
    if (d->engineLive && d->bits == e.bits) {
        r = deflateReset(&d->z);
        // Right after a reset zlib changes parameters without flushing.
        if (r == Z_OK && (d->level != e.level || d->strategy != e.strategy))
            r = deflateParams(&d->z, e.level, e.strategy);
    } else {
        if (d->engineLive)
            deflateEnd(&d->z);
        zstreamInit(d->z);
        d->engineLive = false;
        r = deflateInit2(&d->z, e.level, Z_DEFLATED, e.bits, 8, e.strategy);
        d->engineLive = r == Z_OK;
    }
    if (r != Z_OK) {
        if (d->engineLive)
            deflateEnd(&d->z);
        d->engineLive = false;
        d->failed = true;
        deflateRaise(r == Z_MEM_ERROR ? XERR_MEMORY : XERR_INTERNAL, XDEFLATE_ERROR_CODEC, "reset-deflate",
                     "Deflate codec initialization failed");
        return false;
    }
    d->level = e.level;
    d->bits = e.bits;
    d->strategy = e.strategy;
    return true;
}

/* The output step: the limit before the callback, bytes counted after it. */
bool emit(xdeflate *d, const uint8_t *p, size_t n)
{
    if (!n)
        return true;
    if (n > d->config.OutputLimit - d->delivered) {
        d->failed = true;
        deflateRaise(XERR_RANGE, XDEFLATE_ERROR_LIMIT, "write-deflate", "Deflate output exceeds the configured limit");
        return false;
    }
    tuzClearError();
    if (d->proc && !d->proc(xbytesview{p, n}, d->data)) {
        d->failed = true;
        if (!tuzGetError())
            deflateRaise(XERR_CANCELLED, XDEFLATE_ERROR_OUTPUT, "write-deflate",
                         "Deflate output callback stopped encoding");
        return false;
    }
    d->delivered += n;
    return true;
}

/* A zlib header for window 9 made from a WindowBits 8 config says 256 bytes,
 * which is true (see Engine) and lets 8-bit inflaters take it. */
void zlibHeaderNarrow(uint8_t *h)
{
    unsigned flg = h[1] & 0xE0u;
    h[0] = 0x08;
    h[1] = uint8_t(flg + 31 - ((0x0800u + flg) % 31));
}

bool codecFail(xdeflate *d)
{
    d->failed = true;
    deflateRaise(XERR_INTERNAL, XDEFLATE_ERROR_CODEC, "write-deflate", "Deflate codec entered an invalid state");
    return false;
}

/* Runs the engine over its pending input with one zlib flush value. */
bool engineRun(xdeflate *d, int flush)
{
    z_stream &z = d->z;
    for (;;) {
        uInt before = z.avail_in;
        z.next_out = d->out;
        z.avail_out = kOutSize;
        int r = deflate(&z, flush);
        size_t made = kOutSize - z.avail_out;
        if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END)
            return codecFail(d);
        if (made && d->delivered == 0 && d->config.WindowBits == 8 && tuzEnumRaw(d->config.Format) == XDEFLATE_ZLIB)
            zlibHeaderNarrow(d->out);
        if (!emit(d, d->out, made))
            return false;
        if (r == Z_STREAM_END)
            return true;
        if (z.avail_out == 0)
            continue; // more output may be waiting
        if (flush != Z_FINISH && z.avail_in == 0)
            return true;
        if (!made && z.avail_in == before)
            return codecFail(d); // no progress possible
    }
}

bool writeStream(xdeflate *d, xbytesview input, int32_t flush)
{
    static constexpr int kFlush[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_FINISH};
    bool gzip = tuzEnumRaw(d->config.Format) == XDEFLATE_GZIP;
    if (gzip && !d->headerWritten) {
        d->headerWritten = true;
        if (!emit(d, kGzipHeader, sizeof kGzipHeader))
            return false;
    }
    if (gzip) {
        d->crc = tuzCrc32Core(d->crc, input.Data, input.Size);
        d->inputSize += uint32_t(input.Size);
    }
    const uint8_t *p = input.Data;
    size_t left = input.Size;
    do {
        size_t n = std::min(left, kSliceMax);
        d->z.next_in = const_cast<Bytef *>(p);
        d->z.avail_in = uInt(n);
        p += n;
        left -= n;
        if (!engineRun(d, left ? Z_NO_FLUSH : kFlush[flush]))
            return false;
    } while (left);
    if (gzip && flush == XDEFLATE_FLUSH_FINISH) {
        uint8_t trailer[8];
        uint32_t crc = ~d->crc;
        for (int i = 0; i < 4; ++i) {
            trailer[i] = uint8_t(crc >> (8 * i));
            trailer[4 + i] = uint8_t(d->inputSize >> (8 * i));
        }
        return emit(d, trailer, sizeof trailer);
    }
    return true;
}

void release(xdeflate *d)
{
    if (d->engineLive)
        deflateEnd(&d->z);
    tuzFreeAt(d->out, TUZ_HERE);
    tuzFreeAt(d, TUZ_HERE);
}

}  // namespace

extern "C" {

void tuzDeflateConfigInit(xdeflateconfig *pConfig)
{
    if (!pConfig || !tuzMemRangeValid(pConfig, sizeof *pConfig)) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "init-deflate-config", "Deflate config is null");
        return;
    }
    memcpy(pConfig, &kDefaults, sizeof kDefaults);
}

bool tuzDeflateConfigValid(const xdeflateconfig *pConfig)
{
    if (!pConfig) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "validate-deflate-config",
                     "Deflate config range is invalid");
        return false;
    }
    xdeflateconfig c;
    return configTake(pConfig, c, "validate-deflate-config");
}

xdeflate *tuzDeflateCreate(const xdeflateconfig *pConfig)
{
    xdeflateconfig c;
    if (!configTake(pConfig, c, "reset-deflate"))
        return nullptr;
    auto *d = static_cast<xdeflate *>(tuzCallocAt(1, sizeof(xdeflate), TUZ_HERE));
    if (!d)
        return nullptr;
    d->out = static_cast<uint8_t *>(tuzMallocAt(kOutSize, TUZ_HERE));
    if (!d->out || !prepare(d, c)) {
        release(d);
        return nullptr;
    }
    return d;
}

bool tuzDeflateReset(xdeflate *pDeflate, const xdeflateconfig *pConfig)
{
    if (!pDeflate) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "reset-deflate", "Deflate encoder is null");
        return false;
    }
    if (pDeflate->busy) {
        deflateRaise(XERR_STATE, XDEFLATE_ERROR_STATE, "reset-deflate",
                     "Deflate encoder cannot reset from its output callback");
        return false;
    }
    xdeflateconfig c;
    return configTake(pConfig, c, "reset-deflate") && prepare(pDeflate, c);
}

bool tuzDeflateWrite(xdeflate *pDeflate, xbytesview Input, xdeflateflush iFlush, xdeflateoutputproc pOutput, ptr pData)
{
    int32_t flush = tuzEnumRaw(iFlush);
    if (!pDeflate || !tuzMemRangeValid(Input.Data, Input.Size) || flush < 0 || flush > XDEFLATE_FLUSH_FINISH) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "write-deflate",
                     "Deflate encoder, input view or Flush is invalid");
        return false;
    }
    xdeflate *d = pDeflate;
    if (d->busy || d->finished || d->failed) {
        deflateRaise(XERR_STATE, XDEFLATE_ERROR_STATE, "write-deflate", "Deflate encoder is busy or already terminal");
        return false;
    }
    TuzErrorAside aside(true);
    d->busy = true;
    d->proc = pOutput;
    d->data = pData;
    bool ok = writeStream(d, Input, flush);
    d->proc = nullptr;
    d->data = nullptr;
    d->busy = false;
    d->failed |= !ok;
    if (ok && flush == XDEFLATE_FLUSH_FINISH)
        d->finished = true;
    return aside.settle(ok);
}

bool tuzDeflateDone(const xdeflate *pDeflate)
{
    if (!pDeflate) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "query-deflate-done", "Deflate encoder is null");
        return false;
    }
    return pDeflate->finished && !pDeflate->failed;
}

uint64 tuzDeflateOutputSize(const xdeflate *pDeflate)
{
    if (!pDeflate) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "query-deflate-output", "Deflate encoder is null");
        return 0;
    }
    return pDeflate->delivered;
}

void tuzDeflateDestroy(xdeflate *pDeflate)
{
    if (!pDeflate)
        return;
    if (pDeflate->busy) {
        deflateRaise(XERR_STATE, XDEFLATE_ERROR_STATE, "destroy-deflate",
                     "Deflate encoder cannot be destroyed from its output callback");
        return;
    }
    release(pDeflate);
}

bytes tuzDeflateAll(xbytesview Input, const xdeflateconfig *pConfig, size_t *pSize)
{
    if (!wholeArgs(Input, pSize)) {
        deflateRaise(XERR_ARGUMENT, XDEFLATE_ERROR_ARGUMENT, "deflate-all",
                     "Deflate input view or output length is invalid");
        return nullptr;
    }
    return wholeRun(Input, pConfig, pSize, tuzDeflateCreate, tuzDeflateDestroy,
                    [](xdeflate *d, xbytesview in, GrowBuffer *out) {
                        return tuzDeflateWrite(d, in, XDEFLATE_FLUSH_FINISH, GrowBuffer::sink, out);
                    });
}

}  // extern "C"
