/* HTTP/1 writers: request and response heads, chunk-size lines, whole chunks
 * and the last chunk with its trailers. Each validates everything it is given,
 * fixes the exact size with overflow checks, and only then writes, under the
 * output contract every writer of the module shares (size query, all or
 * nothing, no overlap with any input). */
#include "http/http1_internal.h"

#include <bit>

namespace tuz::http1 {
namespace {

using namespace tuz::http;

bool fail(rimo1error code, xerrkind kind, cstr message, size_t offset, cstr op)
{
    raise(Fault{code, kind, message, offset, 0}, op);
    return false;
}

bool sizeOverflow(cstr message, cstr op) { return fail(RIMO1_ERROR_OUTPUT_SIZE, XERR_RANGE, message, 0, op); }

/* A field array whose storage and views may be read. */
bool blockViews(const rimofield *fields, size_t count, cstr op)
{
    bool ok = arrayOk(fields, count);
    for (size_t i = 0; ok && i < count; ++i) {
        rimofield f = fieldAt(fields, i);
        ok = viewOk(f.Name) && viewOk(f.Value);
    }
    if (!ok)
        raiseArgument(op, "HTTP/1 field array is invalid");
    return ok;
}

/* Validates and sizes a field block: each field's name, ": ", value and CRLF,
 * then the final CRLF. */
bool blockSize(const rimofield *fields, size_t count, size_t &size, cstr op)
{
    if (!blockViews(fields, count, op))
        return false;
    size = 2;
    for (size_t i = 0; i < count; ++i) {
        rimofield f = fieldAt(fields, i);
        if (!tokenValid(f.Name))
            return fail(RIMO1_ERROR_FIELD_NAME, XERR_VALUE, "HTTP/1 output field name is invalid", i, op);
        if (!fieldValueValid(u8(f.Value), f.Value.Size))
            return fail(RIMO1_ERROR_FIELD_VALUE, XERR_VALUE, "HTTP/1 output field value is invalid", i, op);
        // Views lie within the address space, so name + value + 4 cannot wrap.
        size_t line = f.Name.Size + f.Value.Size + 4;
        if (f.Name.Size > SIZE_MAX - f.Value.Size - 4 || line > SIZE_MAX - size)
            return sizeOverflow("HTTP/1 output size overflows", op);
        size += line;
    }
    return true;
}

char *blockEmit(char *out, const rimofield *fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        rimofield f = fieldAt(fields, i);
        out = put(put(put(put(out, f.Name), TUZ_STR_LITERAL(": ")), f.Value), TUZ_STR_LITERAL("\r\n"));
    }
    return put(out, TUZ_STR_LITERAL("\r\n"));
}

bool versionValid(rimoversion version)
{
    int32_t v = tuzEnumRaw(version);
    return v == RIMO_VERSION_1_0 || v == RIMO_VERSION_1_1;
}

xstrview versionText(rimoversion version)
{
    return tuzEnumRaw(version) == RIMO_VERSION_1_0 ? TUZ_STR_LITERAL("HTTP/1.0") : TUZ_STR_LITERAL("HTTP/1.1");
}

size_t hexDigits(uint64_t v) { return size_t(67 - std::countl_zero(v | 1)) / 4; }

char *hexEmit(char *out, uint64_t v)
{
    size_t n = hexDigits(v);
    for (size_t i = n; i--; v >>= 4)
        out[i] = "0123456789abcdef"[v & 15];
    return out + n;
}

/* The rest of a chunk line after its size: accepted by the reader's machine
 * up to the chunk data, the line's own CR LF included. */
bool extensionsValid(xstrview ext)
{
    if (!ext.Size)
        return true;
    if (ext.Data[0] != ';')
        return false;
    uint32_t state = RIMO1_BODY_STATE_SIZE;
    uint64_t size = 1;
    size_t bytes = 0;
    for (size_t i = 0; i < ext.Size; ++i) {
        uint8_t c = uint8_t(ext.Data[i]);
        if (c == '\r' || c == '\n' || chunkLineStep(state, size, bytes, SIZE_MAX, c))
            return false;
    }
    return !chunkLineStep(state, size, bytes, SIZE_MAX, '\r') && !chunkLineStep(state, size, bytes, SIZE_MAX, '\n') &&
           state == RIMO1_BODY_STATE_CHUNK_DATA;
}

}  // namespace
}  // namespace tuz::http1

using namespace tuz::http1;
using tuz::http::put;
using tuz::http::region;
using tuz::http::viewOk;

extern "C" {

bool tuzHttp1RequestWrite(xstrview Method, xstrview Target, rimoversion Version, const rimofield *pFields,
                          size_t iFieldCount, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr op = "write-http1-request", bad = "HTTP/1 request line is invalid";
    if (!viewOk(Method) || !viewOk(Target)) {
        raiseArgument(op, bad);
        return false;
    }
    if (!versionValid(Version))
        return fail(RIMO1_ERROR_VERSION, XERR_VALUE, bad, 0, op);
    if (!tuz::http::tokenValid(Method))
        return fail(RIMO1_ERROR_METHOD, XERR_VALUE, bad, 0, op);
    if (!tuzHttp1TargetValid(Target))
        return fail(RIMO1_ERROR_TARGET, XERR_VALUE, bad, 0, op);
    if (Method.Size > SIZE_MAX - Target.Size || Method.Size + Target.Size > SIZE_MAX - 12)
        return sizeOverflow("HTTP/1 request size overflows", op);
    size_t block;
    if (!blockSize(pFields, iFieldCount, block, op))
        return false;
    size_t need = Method.Size + Target.Size + 12;
    if (need > SIZE_MAX - block)
        return sizeOverflow("HTTP/1 output size overflows", op);
    need += block;
    return deliver(op, pOutput, iCapacity, pSize, need, {region(Method), region(Target)}, pFields, iFieldCount,
                   [&](char *out) {
                       out = put(put(put(out, Method), TUZ_STR_LITERAL(" ")), Target);
                       out = put(put(put(out, TUZ_STR_LITERAL(" ")), versionText(Version)), TUZ_STR_LITERAL("\r\n"));
                       blockEmit(out, pFields, iFieldCount);
                       return true;
                   });
}

bool tuzHttp1ResponseWrite(rimoversion Version, uint16 iStatus, xstrview Reason, const rimofield *pFields,
                           size_t iFieldCount, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr op = "write-http1-response", bad = "HTTP/1 response line is invalid";
    if (!viewOk(Reason)) {
        raiseArgument(op, bad);
        return false;
    }
    if (!versionValid(Version))
        return fail(RIMO1_ERROR_VERSION, XERR_VALUE, bad, 0, op);
    if (iStatus < 100 || iStatus > 999)
        return fail(RIMO1_ERROR_STATUS, XERR_VALUE, bad, 0, op);
    if (!tuz::http::fieldValueValid(tuz::http::u8(Reason), Reason.Size))
        return fail(RIMO1_ERROR_REASON, XERR_VALUE, bad, 0, op);
    if (Reason.Size > SIZE_MAX - 15)
        return sizeOverflow("HTTP/1 response size overflows", op);
    size_t block;
    if (!blockSize(pFields, iFieldCount, block, op))
        return false;
    size_t need = Reason.Size + 15;
    if (need > SIZE_MAX - block)
        return sizeOverflow("HTTP/1 output size overflows", op);
    need += block;
    return deliver(op, pOutput, iCapacity, pSize, need, {region(Reason)}, pFields, iFieldCount, [&](char *out) {
        out = put(put(out, versionText(Version)), TUZ_STR_LITERAL(" "));
        const char status[4] = {char('0' + iStatus / 100), char('0' + iStatus / 10 % 10), char('0' + iStatus % 10), ' '};
        out = put(put(put(out, xstrview{status, 4}), Reason), TUZ_STR_LITERAL("\r\n"));
        blockEmit(out, pFields, iFieldCount);
        return true;
    });
}

bool tuzHttp1ChunkLineWrite(uint64 iSize, xstrview Extensions, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr op = "write-http1-chunk-line";
    if (!viewOk(Extensions)) {
        raiseArgument(op, "HTTP/1 chunk extension view is invalid");
        return false;
    }
    if (!extensionsValid(Extensions))
        return fail(RIMO1_ERROR_CHUNK_EXTENSION, XERR_VALUE, "HTTP/1 chunk extension suffix is invalid", 0, op);
    size_t digits = hexDigits(iSize);
    if (Extensions.Size > SIZE_MAX - digits - 2)
        return sizeOverflow("HTTP/1 chunk line size overflows", op);
    return deliver(op, pOutput, iCapacity, pSize, digits + Extensions.Size + 2, {region(Extensions)}, nullptr, 0,
                   [&](char *out) {
                       put(put(hexEmit(out, iSize), Extensions), TUZ_STR_LITERAL("\r\n"));
                       return true;
                   });
}

bool tuzHttp1ChunkWrite(xbytesview Data, void *pOutput, size_t iCapacity, size_t *pSize)
{
    cstr op = "write-http1-chunk";
    if (!tuzMemRangeValid(Data.Data, Data.Size)) {
        raiseArgument(op, "HTTP/1 chunk data view is invalid");
        return false;
    }
    Region data{Data.Data, Data.Size};
    if (!Data.Size)
        return deliver(op, pOutput, iCapacity, pSize, 0, {}, nullptr, 0, [](char *) { return true; });
    size_t digits = hexDigits(Data.Size);
    if (Data.Size > SIZE_MAX - digits - 4)
        return sizeOverflow("HTTP/1 chunk size overflows", op);
    return deliver(op, pOutput, iCapacity, pSize, digits + Data.Size + 4, {data}, nullptr, 0, [&](char *out) {
        out = put(hexEmit(out, Data.Size), TUZ_STR_LITERAL("\r\n"));
        memcpy(out, Data.Data, Data.Size);
        put(out + Data.Size, TUZ_STR_LITERAL("\r\n"));
        return true;
    });
}

bool tuzHttp1ChunkEndWrite(const rimofield *pTrailers, size_t iTrailerCount, void *pOutput, size_t iCapacity,
                           size_t *pSize)
{
    cstr op = "write-http1-chunk-end";
    if (!pTrailers && iTrailerCount) {
        raiseArgument(op, "HTTP/1 trailer array is null");
        return false;
    }
    if (!blockViews(pTrailers, iTrailerCount, op))
        return false;
    for (size_t i = 0; i < iTrailerCount; ++i) {
        rimofield f = tuz::http::fieldAt(pTrailers, i);
        if (!tuz::http::trailerNameAllowed(f.Name) || !tuz::http::fieldValueValid(tuz::http::u8(f.Value), f.Value.Size))
            return fail(RIMO1_ERROR_FORBIDDEN_TRAILER, XERR_VALUE, "HTTP/1 trailer section is invalid or forbidden", i,
                        op);
    }
    size_t block;
    if (!blockSize(pTrailers, iTrailerCount, block, op))
        return false;
    if (block > SIZE_MAX - 3)
        return sizeOverflow("HTTP/1 output size overflows", op);
    return deliver(op, pOutput, iCapacity, pSize, block + 3, {}, pTrailers, iTrailerCount, [&](char *out) {
        blockEmit(put(out, TUZ_STR_LITERAL("0\r\n")), pTrailers, iTrailerCount);
        return true;
    });
}

}  // extern "C"
