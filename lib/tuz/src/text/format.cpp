/* The safe formatter: printf rules, %n refused by the shared scan
 * (format_scan.cpp), measured with vsnprintf before anything is written,
 * then written into a new string or appended to a builder. */
#include <cstdarg>
#include <cstdio>

#include <tuz/memory.h>

#include "core/error_internal.h"
#include "core/format_internal.h"
#include "text/string_internal.h"

namespace {

constexpr size_t kLocalFormat = 512;

void raiseFormat(cstr message)
{
    tuzRaiseErrorCause(XERR_VALUE, "tuz.string", XSTR_ERROR_FORMAT, "format", message, nullptr);
}

/* Steps 1-3 of the formatter: refuse %n, measure. -1 on failure. */
long long measureFormat(cstr format, va_list args)
{
    if (!format) {
        tuzRaiseArgument();
        return -1;
    }
    if (tuz::core::formatHasPercentN(format)) {
        raiseFormat("%n is not allowed by the safe string formatter");
        return -1;
    }
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        raiseFormat("invalid string format");
        return -1;
    }
    return n;
}

bool writeFormat(char *out, size_t length, cstr format, va_list args)
{
    int n = std::vsnprintf(out, length + 1, format, args);
    if (n < 0 || size_t(n) != length) {
        raiseFormat("string format result changed while writing");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzStrBufAppendFormat(xstrbuf *buf, cstr format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = tuzStrBufAppendFormatV(buf, format, args);
    va_end(args);
    return ok;
}

bool tuzStrBufAppendFormatV(xstrbuf *buf, cstr format, va_list args)
{
    if (!tuzStrBufValid(buf))
        return false;
    long long n = measureFormat(format, args);
    if (n < 0)
        return false;
    if (n == 0)
        return true;
    size_t length = size_t(n);
    char local[kLocalFormat];
    char *out = local;
    if (length + 1 > kLocalFormat) {
        out = static_cast<char *>(tuzMallocAt(length + 1, TUZ_HERE));
        if (!out)
            return false;
    }
    bool ok = writeFormat(out, length, format, args) && tuzStrBufAppend(buf, {out, length});
    if (out != local)
        tuzFreeAt(out, TUZ_HERE);
    return ok;
}

str tuzFormat(cstr format, ...)
{
    va_list args;
    va_start(args, format);
    str out = tuzFormatV(format, args);
    va_end(args);
    return out;
}

str tuzFormatV(cstr format, va_list args)
{
    long long n = measureFormat(format, args);
    if (n < 0)
        return nullptr;
    size_t length = size_t(n);
    auto *out = static_cast<char *>(tuzMallocAt(length + 1, TUZ_HERE));
    if (!out)
        return nullptr;
    if (!writeFormat(out, length, format, args)) {
        tuzFreeAt(out, TUZ_HERE);
        return nullptr;
    }
    return out;
}

}  // extern "C"
