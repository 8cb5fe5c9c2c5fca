/* The record core of the line notations: lines found with a byte search for
 * LF and read in place (no copy of a line), blank lines and limits checked
 * before a record is decoded, a record's failure wrapped with the line's
 * location (rebased into the line when the record reader gave one), and the
 * output gate that bounds the whole text across records and their LFs. */
#include <tuz/buffer.h>
#include <tuz/string.h>

#include <cstdio>
#include <cstring>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/record.h"

namespace {

bool blank(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r')
            return false;
    return true;
}

// Wraps the current (record) error of a line that failed to decode.
void decodeFailure(const xrecordformat &format, xrecordlocation at, size_t lineSize)
{
    const xerror *cause = tuzGetError();
    const xerrkind kind = cause ? tuzErrorKind(cause) : XERR_PROTOCOL;
    static const char *const kKeys[] = {"offset", "line", "column"};
    uint64_t where[3];
    if (cause && tuzStrEqual(tuzErrorDomainView(cause), tuzStrView(format.RecordDomain)) &&
        tuz::json::scanFields(tuzErrorDataView(cause), kKeys, 3, where) && where[0] <= lineSize) {
        at.Offset += size_t(where[0]);
        at.Column = size_t(where[0]) + 1;
    }
    tuzRecordSetError(&format, kind == XERR_RANGE ? XRECORD_LIMIT : XRECORD_RECORD, kind, "read",
                      "record could not be decoded", &at, true);
}

void encodeFailure(const xrecordformat &format)
{
    const xerror *current = tuzGetError();
    if (!current) {
        tuzRecordSetError(&format, XRECORD_RECORD, XERR_STATE, "write", "record could not be encoded", nullptr, false);
        return;
    }
    if (tuzStrEqual(tuzErrorDomainView(current), tuzStrView(format.Domain)))
        return;
    const xerrkind kind = tuzErrorKind(current);
    tuzRecordSetError(&format, kind == XERR_RANGE ? XRECORD_LIMIT : XRECORD_RECORD, kind, "write",
                      "record could not be encoded", nullptr, true);
}

// Counts every piece against the whole text's budget before the caller's
// procedure sees it.
struct Gate {
    const xrecordformat *Format;
    size_t Max;
    size_t Total;
    xjsonwriteproc Proc;
    ptr User;
};

bool gate(xbytesview piece, ptr user)
{
    Gate &g = *static_cast<Gate *>(user);
    if (piece.Size > g.Max - g.Total) {
        tuzRecordSetError(g.Format, XRECORD_LIMIT, XERR_RANGE, "write", "output exceeds total byte limit", nullptr,
                          false);
        return false;
    }
    if (tuzErrorSlotGet())
        tuzClearError();
    if (!g.Proc(piece, g.User)) {
        tuzRecordSetError(g.Format, XRECORD_OUTPUT, XERR_IO, "write", "output callback failed", nullptr,
                          tuzErrorSlotGet() != nullptr);
        return false;
    }
    g.Total += piece.Size;
    return true;
}

bool collect(xbytesview piece, ptr user) { return tuzBufferAppend(static_cast<xbuffer *>(user), piece); }

}  // namespace

extern "C" {

void tuzRecordSetError(const xrecordformat *format, int32_t code, xerrkind kind, cstr operation, cstr message,
                       const xrecordlocation *location, bool takeCause)
{
    char data[192];
    if (location)
        snprintf(data, sizeof data, "offset=%llu;line=%llu;column=%llu;record=%llu",
                 (unsigned long long)location->Offset, (unsigned long long)location->Line,
                 (unsigned long long)location->Column, (unsigned long long)location->RecordIndex);
    xerror *cause = takeCause ? tuzTakeError() : nullptr;
    const xerrordesc desc{cause ? tuzErrorKind(cause) : kind, format->CodeBase + code, 0, format->Domain, operation,
                          message, location ? data : nullptr, cause};
    if (xerror *e = tuzErrorBuild(&desc)) {
        tuzErrorPublish(e);
        tuzErrorFree(cause);
    } else if (cause) {
        tuzErrorFree(tuzErrorSwap(cause));
    }
}

xvalue *tuzRecordRead(xstrview text, const xrecordreadsettings *settings, const xrecordformat *format,
                      bool validateOnly)
{
    if (!settings || !format || !settings->Decode || !tuzStrViewValid(text)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (text.Size > settings->MaxTextBytes) {
        tuzRecordSetError(format, XRECORD_LIMIT, XERR_RANGE, "read", "input exceeds total byte limit", nullptr, false);
        return nullptr;
    }
    xvalue *array = nullptr;
    if (!validateOnly && !(array = tuzValueArray()))
        return nullptr;
    size_t valueBudget = settings->ValueBudget, decodedBudget = settings->DecodedBudget;
    const char *s = text.Data;
    const size_t n = text.Size;
    size_t pos = 0, line = 1, index = 0;
    bool ok = true;
    while (ok && pos < n) {
        const auto *lf = static_cast<const char *>(memchr(s + pos, '\n', n - pos));
        const size_t end = lf ? size_t(lf - s) : n;
        size_t size = end - pos;
        if (lf && size && s[end - 1] == '\r')
            size--;
        const xrecordlocation at{pos, line, 1, index};
        if (size > settings->MaxLineBytes) {
            tuzRecordSetError(format, XRECORD_LIMIT, XERR_RANGE, "read", "line exceeds record byte limit", &at, false);
            ok = false;
        } else if (blank(s + pos, size)) {
            if (settings->RejectBlankLines) {
                tuzRecordSetError(format, XRECORD_SYNTAX, XERR_PROTOCOL, "read",
                                  "empty lines are rejected by configuration", &at, false);
                ok = false;
            }
        } else if (index >= settings->MaxRecords) {
            tuzRecordSetError(format, XRECORD_LIMIT, XERR_RANGE, "read", "record count exceeds configured limit", &at,
                              false);
            ok = false;
        } else {
            xvalue *record = nullptr;
            if (!settings->Decode({s + pos, size}, &valueBudget, &decodedBudget, validateOnly ? nullptr : &record,
                                  settings->DecodeUser)) {
                decodeFailure(*format, at, size);
                ok = false;
            } else if (!validateOnly && !tuzValueArrayAppendNew(array, record)) {
                tuzRecordSetError(format, XRECORD_RECORD, XERR_STATE, "read", "record could not be added to array",
                                  &at, true);
                ok = false;
            } else {
                index++;
            }
        }
        line++;
        pos = lf ? end + 1 : n;
    }
    if (!ok) {
        TuzErrorAside keep;
        tuzValueRelease(array);
        return nullptr;
    }
    return validateOnly ? tuzValueNull() : array;
}

bool tuzRecordWrite(const xvalue *array, const xrecordwritesettings *settings, const xrecordformat *format,
                    xjsonwriteproc proc, ptr user)
{
    if (!array || !proc || !settings || !format || !settings->Encode) {
        tuzRaiseArgument();
        return false;
    }
    if (tuzValueType(array) != XVALUE_ARRAY) {
        tuzRecordSetError(format, XRECORD_TYPE, XERR_TYPE, "write", "record sequence must be an Array", nullptr, false);
        return false;
    }
    if (tuzValueCount(array) > settings->MaxRecords) {
        tuzRecordSetError(format, XRECORD_LIMIT, XERR_RANGE, "write", "record count exceeds configured limit", nullptr,
                          false);
        return false;
    }
    TuzErrorAside caller(true);
    xvalueiter it{};
    if (!tuzValueIterBegin(array, &it))
        return false;
    Gate g{format, settings->MaxOutputBytes, 0, proc, user};
    static const uint8_t kLf[] = {'\n'};
    bool ok = true;
    for (;;) {
        const xerror *before = tuzErrorSlotGet();
        const xvalue *record = tuzValueIterNext(&it, nullptr);
        if (!record) {
            ok = tuzErrorSlotGet() == before;
            break;
        }
        if (!settings->Encode(record, gate, &g, settings->EncodeUser) || !gate({kLf, 1}, &g)) {
            encodeFailure(*format);
            ok = false;
            break;
        }
    }
    tuzValueIterEnd(&it);
    return caller.settle(ok);
}

str tuzRecordStringify(const xvalue *array, const xrecordwritesettings *settings, const xrecordformat *format,
                       size_t *size)
{
    xbuffer text{};
    if (!tuzRecordWrite(array, settings, format, collect, &text) || !tuzBufferAppendByte(&text, 0)) {
        TuzErrorAside keep;
        tuzBufferUnit(&text);
        return nullptr;
    }
    size_t length = 0;
    bytes data = tuzBufferTake(&text, &length, nullptr);
    if (size)
        *size = length - 1;
    return reinterpret_cast<str>(data);
}

}  // extern "C"
