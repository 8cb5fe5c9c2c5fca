/* Strict UTF-8 checks and the UTF-16 path conversions of the file module.
 * Names pass to Linux as UTF-8 bytes unchanged; they are only checked here.
 * The wide forms exist for the interfaces that exchange UTF-16 paths. */
#include <tuz/file.h>
#include <tuz/memory.h>

#include <cstdio>
#include <cstring>

#include "error_internal.h"
#include "file_utf8.h"

namespace {

// Length of the well-formed sequence at t[0, n), or 0 when it is ill-formed.
size_t sequenceLength(const uint8_t *t, size_t n, uint32_t *scalar)
{
    uint8_t b = t[0];
    if (b < 0x80) {
        *scalar = b;
        return 1;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    uint32_t v;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        v = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        v = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || t[1] < lo || t[1] > hi)
        return 0;
    v = (v << 6) | (t[1] & 0x3F);
    for (size_t i = 2; i < len; i++) {
        if (t[i] < 0x80 || t[i] > 0xBF)
            return 0;
        v = (v << 6) | (t[i] & 0x3F);
    }
    *scalar = v;
    return len;
}

}  // namespace

bool fileUtf8Valid(const char *text, size_t size, size_t *errorOffset)
{
    auto *t = reinterpret_cast<const uint8_t *>(text);
    uint32_t scalar;
    for (size_t i = 0; i < size;) {
        size_t len = sequenceLength(t + i, size - i, &scalar);
        if (!len) {
            if (errorOffset)
                *errorOffset = i;
            return false;
        }
        i += len;
    }
    if (errorOffset)
        *errorOffset = TUZ_NPOS;
    return true;
}

void fileRaiseUtf8(const char *operation, size_t offset)
{
    char data[40];
    snprintf(data, sizeof data, "offset=%zu", offset);
    xerrordesc d{XERR_VALUE, 1, 0, "tuz.unicode", operation, "invalid Unicode encoding", data, nullptr};
    if (xerror *e = tuzErrorBuild(&d))
        tuzSetErrorTake(e);
}

bool filePathUtf8(const char *path)
{
    size_t bad;
    if (fileUtf8Valid(path, strlen(path), &bad))
        return true;
    fileRaiseUtf8("utf8_to_utf16", bad);
    return false;
}

extern "C" uint16_t *tuzPathToWide(cstr path, size_t *length)
{
    if (length)
        *length = 0;
    if (!path) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *t = reinterpret_cast<const uint8_t *>(path);
    size_t n = strlen(path), units = 0;
    uint32_t scalar;
    for (size_t i = 0; i < n;) {
        size_t len = sequenceLength(t + i, n - i, &scalar);
        if (!len) {
            fileRaiseUtf8("utf8_to_utf16", i);
            return nullptr;
        }
        units += scalar >= 0x10000 ? 2 : 1;
        i += len;
    }
    auto *out = static_cast<uint16_t *>(tuzCallocAt(units + 1, sizeof(uint16_t), TUZ_HERE));
    if (!out)
        return nullptr;
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        i += sequenceLength(t + i, n - i, &scalar);
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            out[w++] = uint16_t(0xD800 + (scalar >> 10));
            out[w++] = uint16_t(0xDC00 + (scalar & 0x3FF));
        } else {
            out[w++] = uint16_t(scalar);
        }
    }
    out[w] = 0;
    if (length)
        *length = units;
    return out;
}

extern "C" str tuzPathFromWide(const uint16_t *wide, size_t count)
{
    if (!wide && count) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t bytes = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t u = wide[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            bytes += 4;
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            fileRaiseUtf8("utf16_to_utf8", i);
            return nullptr;
        } else {
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    auto *out = static_cast<char *>(tuzMallocAt(bytes + 1, TUZ_HERE));
    if (!out)
        return nullptr;
    auto *o = reinterpret_cast<uint8_t *>(out);
    for (size_t i = 0; i < count; i++) {
        uint32_t u = wide[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (wide[++i] - 0xDC00);
            *o++ = uint8_t(0xF0 | (u >> 18));
            *o++ = uint8_t(0x80 | ((u >> 12) & 0x3F));
            *o++ = uint8_t(0x80 | ((u >> 6) & 0x3F));
        } else if (u >= 0x800) {
            *o++ = uint8_t(0xE0 | (u >> 12));
            *o++ = uint8_t(0x80 | ((u >> 6) & 0x3F));
        } else if (u >= 0x80) {
            *o++ = uint8_t(0xC0 | (u >> 6));
        }
        *o++ = u < 0x80 ? uint8_t(u) : uint8_t(0x80 | (u & 0x3F));
    }
    *o = 0;
    return out;
}
