/* The decompressor: zlib's inflate engine run raw or with zlib's wrapper
 * (HTTP "deflate" picks one from the first two bytes), and our own reader of
 * gzip members around the raw engine (header with its optional parts under a
 * byte limit, header CRC, trailer CRC-32 and size). Output goes through the
 * caller's callback under one limit for the whole stream. Windows below 15
 * bits go to our own decoder, which refuses every reference beyond them. */
#include "compress/compress_internal.h"
#include "compress/inflate_internal.h"
#include "hash/crc32_internal.h"

#include <algorithm>

using namespace tuz::compress;

namespace {

constexpr size_t kOutSize = 32 * 1024;

enum class Gz : uint8_t { Header, ExtraLength, Extra, Name, Comment, HeaderCrc, Data, Trailer, MemberEnd };

enum : uint8_t { kFHCRC = 0x02, kFEXTRA = 0x04, kFNAME = 0x08, kFCOMMENT = 0x10 };

constexpr xinflateconfig kDefaults{XINFLATE_DEFLATE, XINFLATE_OUTPUT_UNLIMITED, XINFLATE_GZIP_HEADER_DEFAULT,
                                   XINFLATE_WINDOW_MAX};

void inflateRaise(xerrkind kind, xinflateerror code, cstr operation, cstr message)
{
    raise(kInflateDomain, kind, code, operation, message);
}

bool dataFail(cstr operation, cstr message)
{
    inflateRaise(XERR_PROTOCOL, XINFLATE_ERROR_DATA, operation, message);
    return false;
}

bool configOk(const xinflateconfig &c)
{
    return uint32_t(tuzEnumRaw(c.Format)) <= XINFLATE_GZIP && c.WindowBits >= XINFLATE_WINDOW_MIN &&
           c.WindowBits <= XINFLATE_WINDOW_MAX && c.GzipHeaderLimit >= 10;
}

bool configTake(const xinflateconfig *p, xinflateconfig &c, cstr operation)
{
    if (!p) {
        c = kDefaults;
        return true;
    }
    if (!recordLoad(p, c)) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, operation, "Inflate config range is invalid");
        return false;
    }
    if (!configOk(c)) {
        inflateRaise(XERR_VALUE, XINFLATE_ERROR_CONFIG, "validate-inflate-config",
                     "invalid Inflate format, window or gzip Header limit");
        return false;
    }
    return true;
}

uint32_t le32(const uint8_t *p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

struct xinflate {
    z_stream z;
    WindowInflater *window; // windows below 15 bits
    xinflateconfig config;
    uint8_t *out;
    xinflateoutputproc proc;
    ptr data;
    bool engineLive, busy, done, failed;
    bool trailingOk; // raw: input after the stream's end is ignored
    bool decided;    // DEFLATE: zlib or raw chosen
    uint8_t held[2]; // DEFLATE: the first bytes until the choice
    uint8_t heldCount;
    uint64_t output; // every member of the stream
    // gzip members
    Gz state;
    uint8_t flags;
    uint8_t field[10]; // fixed header, XLEN, header CRC or trailer being collected
    uint32_t fill;     // bytes in `field`
    uint32_t extraLeft, headerCount, headerCrc, dataCrc, memberSize;
};

namespace {

bool gzip(const xinflate *f) { return tuzEnumRaw(f->config.Format) == XINFLATE_GZIP; }

bool smallWindow(const xinflate *f) { return f->config.WindowBits < XINFLATE_WINDOW_MAX; }

/* (Re)starts the engine for one stream, raw or with zlib's wrapper; a reset
 * keeps the engine's memory. */
bool engineStart(xinflate *f, bool zlibWrapper)
{
    if (smallWindow(f)) {
        if (!f->window && !(f->window = windowInflaterCreate()))
            return false;
        return windowInflaterStart(f->window, f->config.WindowBits, zlibWrapper);
    }
    if (!f->out && !(f->out = static_cast<uint8_t *>(tuzMallocAt(kOutSize, TUZ_HERE))))
        return false;
    int bits = f->config.WindowBits * (zlibWrapper ? 1 : -1);
    int r;
    if (f->engineLive) {
        r = inflateReset2(&f->z, bits);
    } else {
        zstreamInit(f->z);
        r = inflateInit2(&f->z, bits);
        f->engineLive = r == Z_OK;
    }
    if (r == Z_OK)
        return true;
    if (!tuzGetError())
        tuzRaiseMemory();
    return false;
}

/* The output step: limit, gzip CRC and size, then the callback. */
bool deliver(xinflate *f, const uint8_t *p, size_t n)
{
    if (!n)
        return true;
    if (n > f->config.OutputLimit - f->output) {
        inflateRaise(XERR_RANGE, XINFLATE_ERROR_LIMIT, "write-inflate-output",
                     "Inflate output exceeds its configured limit");
        return false;
    }
    if (gzip(f)) {
        f->dataCrc = tuzCrc32Core(f->dataCrc, p, n);
        f->memberSize += uint32_t(n);
    }
    tuzClearError();
    if (f->proc && !f->proc(xbytesview{p, n}, f->data)) {
        if (!tuzGetError())
            inflateRaise(XERR_CANCELLED, XINFLATE_ERROR_OUTPUT, "write-inflate-output",
                         "Inflate output callback stopped decoding");
        return false;
    }
    f->output += n;
    return true;
}

enum class Step { Fail, More, Done };

bool windowDeliver(ptr self, const uint8_t *p, size_t n) { return deliver(static_cast<xinflate *>(self), p, n); }

/* Feeds the engine from (p, n), delivering what it makes; `more` says that
 * input follows this call. Leaves (p, n) at the first byte after the stream. */
Step engineStep(xinflate *f, const uint8_t *&p, size_t &n, bool more, cstr operation)
{
    if (smallWindow(f)) {
        switch (windowInflaterRun(f->window, p, n, windowDeliver, f)) {
        case WindowResult::Done:
            return Step::Done;
        case WindowResult::More:
            if (more)
                return Step::More;
            break;
        case WindowResult::Corrupt:
            break;
        case WindowResult::Stopped:
            return Step::Fail;
        }
        dataFail(operation, "DEFLATE stream is corrupt or truncated");
        return Step::Fail;
    }
    z_stream &z = f->z;
    size_t pos = 0;
    for (;;) {
        size_t slice = std::min(n, kSliceMax), room = kOutSize - pos;
        z.next_in = const_cast<Bytef *>(p);
        z.avail_in = uInt(slice);
        z.next_out = f->out + pos;
        z.avail_out = uInt(room);
        int r = inflate(&z, Z_NO_FLUSH);
        size_t used = slice - z.avail_in, made = room - z.avail_out;
        p += used;
        n -= used;
        pos += made;
        if (r == Z_STREAM_END)
            return deliver(f, f->out, pos) ? Step::Done : Step::Fail;
        bool ok = r == Z_OK || r == Z_BUF_ERROR;
        if (ok && pos < kOutSize && (used || made))
            continue;
        if (!deliver(f, f->out, pos))
            return Step::Fail;
        pos = 0;
        if (ok && (used || made))
            continue;
        if (ok && n == 0 && more)
            return Step::More;
        if (r == Z_MEM_ERROR) // the window, allocated on first output
            tuzRaiseMemory();
        else
            dataFail(operation, "DEFLATE stream is corrupt or truncated");
        return Step::Fail;
    }
}

/* Raw, zlib and HTTP deflate streams. */
bool streamWrite(xinflate *f, const uint8_t *p, size_t n, bool final)
{
    if (!f->decided) {
        while (f->heldCount < 2 && n) {
            f->held[f->heldCount++] = *p++;
            --n;
        }
        if (f->heldCount < 2)
            return final ? dataFail("inflate-data", "deflate stream is truncated") : true;
        const uint8_t *h = f->held;
        bool zlib = (h[0] & 0x0F) == 8 && !(h[0] & 0x80) && (h[0] << 8 | h[1]) % 31 == 0;
        if (!engineStart(f, zlib))
            return false;
        f->decided = true;
        size_t hn = 2;
        Step s = engineStep(f, h, hn, n || !final, "inflate-data");
        if (s == Step::Fail)
            return false;
        if (hn || (s == Step::Done && n))
            return dataFail("inflate-data", "deflate stream contains trailing data");
        if (s == Step::Done) {
            f->done = true;
            return true;
        }
    }
    Step s = engineStep(f, p, n, !final, "inflate-data");
    if (s == Step::Done) {
        if (n && !f->trailingOk)
            return dataFail("inflate-data", "DEFLATE stream contains trailing data");
        f->done = true;
    }
    return s != Step::Fail;
}

void memberStart(xinflate *f)
{
    f->state = Gz::Header;
    f->flags = 0;
    f->fill = 0;
    f->headerCount = 0;
    f->headerCrc = f->dataCrc = 0xFFFFFFFFu;
    f->memberSize = 0;
}

/* After the fixed header and each optional part: the next part its flags
 * still ask for, else the data. */
bool headerNext(xinflate *f)
{
    f->fill = 0;
    if (f->flags & kFEXTRA)
        f->state = Gz::ExtraLength;
    else if (f->flags & kFNAME)
        f->state = Gz::Name;
    else if (f->flags & kFCOMMENT)
        f->state = Gz::Comment;
    else if (f->flags & kFHCRC)
        f->state = Gz::HeaderCrc;
    else {
        f->state = Gz::Data;
        return engineStart(f, false);
    }
    return true;
}

/* Takes up to `want` header bytes (the zero byte of a name or comment
 * included), counted against the limit and, before the header CRC, added to
 * it. */
bool headerTake(xinflate *f, const uint8_t *&p, size_t &n, size_t want)
{
    size_t k = std::min(n, want);
    if (k > f->config.GzipHeaderLimit - f->headerCount) {
        inflateRaise(XERR_RANGE, XINFLATE_ERROR_LIMIT, "inflate-gzip-header",
                     "gzip Header exceeds its configured limit");
        return false;
    }
    f->headerCount += uint32_t(k);
    if (f->state != Gz::HeaderCrc)
        f->headerCrc = tuzCrc32Core(f->headerCrc, p, k);
    if (f->state == Gz::Header || f->state == Gz::ExtraLength || f->state == Gz::HeaderCrc) {
        memcpy(f->field + f->fill, p, k);
        f->fill += uint32_t(k);
    }
    p += k;
    n -= k;
    return true;
}

/* One member part from (p, n); false on failure. */
bool gzipStep(xinflate *f, const uint8_t *&p, size_t &n, bool final)
{
    switch (f->state) {
    case Gz::MemberEnd:
        memberStart(f);
        return true;
    case Gz::Header:
        if (!headerTake(f, p, n, 10 - f->fill))
            return false;
        if (f->fill < 10)
            return true;
        if (f->field[0] != 0x1F || f->field[1] != 0x8B || f->field[2] != 8 || f->field[3] >= 32)
            return dataFail("inflate-gzip-header", "gzip Header is invalid");
        f->flags = f->field[3];
        return headerNext(f);
    case Gz::ExtraLength:
        if (!headerTake(f, p, n, 2 - f->fill))
            return false;
        if (f->fill < 2)
            return true;
        f->extraLeft = f->field[0] | uint32_t(f->field[1]) << 8;
        f->state = Gz::Extra;
        [[fallthrough]];
    case Gz::Extra: {
        size_t before = n;
        if (!headerTake(f, p, n, f->extraLeft))
            return false;
        f->extraLeft -= uint32_t(before - n);
        if (f->extraLeft)
            return true;
        f->flags &= ~kFEXTRA;
        return headerNext(f);
    }
    case Gz::Name:
    case Gz::Comment: {
        auto *zero = static_cast<const uint8_t *>(memchr(p, 0, n));
        if (!headerTake(f, p, n, zero ? size_t(zero - p) + 1 : n))
            return false;
        if (!zero)
            return true;
        f->flags &= f->state == Gz::Name ? ~kFNAME : ~kFCOMMENT;
        return headerNext(f);
    }
    case Gz::HeaderCrc:
        if (!headerTake(f, p, n, 2 - f->fill))
            return false;
        if (f->fill < 2)
            return true;
        if ((f->field[0] | uint32_t(f->field[1]) << 8) != (~f->headerCrc & 0xFFFFu))
            return dataFail("inflate-gzip-header", "gzip Header checksum is invalid");
        f->flags &= ~kFHCRC;
        return headerNext(f);
    case Gz::Data:
        switch (engineStep(f, p, n, !final, "inflate-gzip-data")) {
        case Step::Fail:
            return false;
        case Step::Done:
            f->state = Gz::Trailer;
            f->fill = 0;
            return true;
        case Step::More:
            return true;
        }
        return true;
    case Gz::Trailer: {
        size_t k = std::min<size_t>(n, 8 - f->fill);
        memcpy(f->field + f->fill, p, k);
        f->fill += uint32_t(k);
        p += k;
        n -= k;
        if (f->fill < 8)
            return true;
        if (le32(f->field) != ~f->dataCrc || le32(f->field + 4) != f->memberSize)
            return dataFail("inflate-gzip-trailer", "gzip trailer checksum or size is invalid");
        f->state = Gz::MemberEnd;
        return true;
    }
    }
    return true;
}

bool gzipWrite(xinflate *f, const uint8_t *p, size_t n, bool final)
{
    while (n)
        if (!gzipStep(f, p, n, final))
            return false;
    if (!final)
        return true;
    switch (f->state) {
    case Gz::MemberEnd:
        f->done = true;
        return true;
    case Gz::Data:
        // Asked to finish with no more input; one that can still lacks its trailer.
        if (engineStep(f, p, n, false, "inflate-gzip-data") == Step::Fail)
            return false;
        return dataFail("inflate-gzip-data", "gzip stream is truncated");
    case Gz::Trailer:
        return dataFail("inflate-gzip-trailer", "gzip stream is truncated");
    default:
        return dataFail("inflate-gzip-header", "gzip stream is truncated");
    }
}

bool prepare(xinflate *f, const xinflateconfig &c)
{
    f->config = c;
    f->proc = nullptr;
    f->data = nullptr;
    f->busy = f->done = f->failed = f->decided = false;
    f->heldCount = 0;
    f->output = 0;
    memberStart(f);
    int32_t format = tuzEnumRaw(c.Format);
    if (format == XINFLATE_RAW || format == XINFLATE_ZLIB) {
        if (!engineStart(f, format == XINFLATE_ZLIB)) {
            f->failed = true;
            return false;
        }
        f->decided = true;
    }
    return true;
}

void release(xinflate *f)
{
    if (f->engineLive)
        inflateEnd(&f->z);
    windowInflaterDestroy(f->window);
    tuzFreeAt(f->out, TUZ_HERE);
    tuzFreeAt(f, TUZ_HERE);
}

/* The output size a one-shot inflate can expect: a gzip member states its
 * length modulo 2^32 in its last four bytes (a plausible figure only:
 * deflate expands at most about 1032 times). Without one, a large input is
 * guessed at four times its size, so the buffer grows a few times at most.
 * A wrong figure only costs the first buffer's size. */
size_t declaredSize(xbytesview in)
{
    if (in.Size >= 18 && in.Data[0] == 0x1F && in.Data[1] == 0x8B) {
        const uint8_t *t = in.Data + in.Size - 4;
        const size_t n = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
        if (n / 1032 <= in.Size)
            return n;
    }
    return in.Size >= (size_t(8) << 20) && in.Size <= SIZE_MAX / 4 ? in.Size * 4 : 0;
}

}  // namespace

void tuz::compress::inflateIgnoreTrailing(xinflate *pInflate) { pInflate->trailingOk = true; }

extern "C" {

void tuzInflateConfigInit(xinflateconfig *pConfig)
{
    if (!pConfig || !tuzMemRangeValid(pConfig, sizeof *pConfig)) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "init-inflate-config", "Inflate config is null");
        return;
    }
    memcpy(pConfig, &kDefaults, sizeof kDefaults);
}

bool tuzInflateConfigValid(const xinflateconfig *pConfig)
{
    if (!pConfig) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "validate-inflate-config",
                     "Inflate config range is invalid");
        return false;
    }
    xinflateconfig c;
    return configTake(pConfig, c, "validate-inflate-config");
}

xinflate *tuzInflateCreate(const xinflateconfig *pConfig)
{
    xinflateconfig c;
    if (!configTake(pConfig, c, "reset-inflate"))
        return nullptr;
    auto *f = static_cast<xinflate *>(tuzCallocAt(1, sizeof(xinflate), TUZ_HERE));
    if (!f)
        return nullptr;
    if (!prepare(f, c)) {
        release(f);
        return nullptr;
    }
    return f;
}

bool tuzInflateReset(xinflate *pInflate, const xinflateconfig *pConfig)
{
    if (!pInflate) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "reset-inflate", "Inflate decoder is null");
        return false;
    }
    if (pInflate->busy) {
        inflateRaise(XERR_STATE, XINFLATE_ERROR_STATE, "reset-inflate",
                     "Inflate decoder cannot reset from its output callback");
        return false;
    }
    xinflateconfig c;
    return configTake(pConfig, c, "reset-inflate") && prepare(pInflate, c);
}

bool tuzInflateWrite(xinflate *pInflate, xbytesview Input, bool bFinal, xinflateoutputproc pOutput, ptr pData)
{
    if (!pInflate || !tuzMemRangeValid(Input.Data, Input.Size)) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "write-inflate",
                     "Inflate decoder or input view is invalid");
        return false;
    }
    xinflate *f = pInflate;
    if (f->busy || f->done || f->failed) {
        inflateRaise(XERR_STATE, XINFLATE_ERROR_STATE, "write-inflate", "Inflate decoder is busy or already terminal");
        return false;
    }
    TuzErrorAside aside(true);
    f->busy = true;
    f->proc = pOutput;
    f->data = pData;
    bool ok = gzip(f) ? gzipWrite(f, Input.Data, Input.Size, bFinal) : streamWrite(f, Input.Data, Input.Size, bFinal);
    f->proc = nullptr;
    f->data = nullptr;
    f->busy = false;
    f->failed = !ok;
    return aside.settle(ok);
}

bool tuzInflateDone(const xinflate *pInflate)
{
    if (!pInflate) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "query-inflate-done", "Inflate decoder is null");
        return false;
    }
    return pInflate->done && !pInflate->failed;
}

uint64 tuzInflateOutputSize(const xinflate *pInflate)
{
    if (!pInflate) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "query-inflate-output", "Inflate decoder is null");
        return 0;
    }
    return pInflate->output;
}

void tuzInflateDestroy(xinflate *pInflate)
{
    if (!pInflate)
        return;
    if (pInflate->busy) {
        inflateRaise(XERR_STATE, XINFLATE_ERROR_STATE, "destroy-inflate",
                     "Inflate decoder cannot be destroyed from its output callback");
        return;
    }
    release(pInflate);
}

bytes tuzInflateAll(xbytesview Input, const xinflateconfig *pConfig, size_t *pSize)
{
    if (!wholeArgs(Input, pSize)) {
        inflateRaise(XERR_ARGUMENT, XINFLATE_ERROR_ARGUMENT, "inflate-all",
                     "Inflate input view or output length is invalid");
        return nullptr;
    }
    return wholeRun(
        Input, pConfig, pSize, tuzInflateCreate, tuzInflateDestroy,
        [](xinflate *f, xbytesview in, GrowBuffer *out) { return tuzInflateWrite(f, in, true, GrowBuffer::sink, out); },
        declaredSize(Input));
}

}  // extern "C"
