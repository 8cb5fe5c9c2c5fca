/* Deep copies of log records in one block, for the wrapper sinks that hand
 * records to another thread: the record, its fields and every byte they
 * borrow, with the views repointed into the block and a reference taken to
 * each error field. */
#include <cstring>

#include "log/log_internal.h"

namespace tuz::log {

namespace {

bool addView(size_t *total, xstrview view) { return tuzSizeAddChecked(total, view.Size); }

// Packs the bytes at the cursor and advances it, so successive views lie back to back with no
// terminator between them. An empty view becomes a null one and leaves the cursor where it is, so
// memcpy is not handed a null Data.
xstrview copyView(xstrview view, char **cursor)
{
    if (!view.Size)
        return xstrview{nullptr, 0};
    memcpy(*cursor, view.Data, view.Size);
    xstrview out{*cursor, view.Size};
    *cursor += view.Size;
    return out;
}

}  // namespace

bool recordFootprint(const xlogrecord *record, size_t *footprint)
{
    size_t total = kRecordSize;
    // Dividing the remaining room keeps the check itself from wrapping; the product below is
    // formed only once it is known to fit beside the record.
    bool ok = record->FieldCount <= (SIZE_MAX - total) / kFieldSize;
    if (ok)
        total += record->FieldCount * kFieldSize;
    ok = ok && addView(&total, record->Logger) && addView(&total, record->Message) &&
         addView(&total, record->File) && addView(&total, record->Function);
    for (size_t i = 0; ok && i < record->FieldCount; ++i) {
        const xlogfield &field = record->Fields[i];
        // Must count exactly the views recordCopy packs, since its cursor has no bound of its own:
        // the name of each field, plus the value when it is a string. Other values travel inside
        // the xlogfield.
        ok = addView(&total, field.Name) && (field.Type != XLOG_FIELD_STRING || addView(&total, field.Value.String));
    }
    if (!ok) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *footprint = total;
    return true;
}

bool recordCopy(const xlogrecord *record, void *block, size_t room)
{
    size_t footprint;
    if (!recordFootprint(record, &footprint))
        return false;
    if (footprint > room) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto *copy = static_cast<xlogrecord *>(block);
    auto *fields = reinterpret_cast<xlogfield *>(copy + 1);
    char *cursor = reinterpret_cast<char *>(fields + record->FieldCount);
    *copy = *record;
    for (size_t i = 0; i < record->FieldCount; ++i) {
        xlogfield field = record->Fields[i];
        if (field.Type == XLOG_FIELD_ERROR && field.Value.Error) {
            if (!tuzErrorRef(field.Value.Error)) {
                // Field i got no reference, while the fields before it are already stored with
                // theirs, so only those are given back.
                for (size_t j = 0; j < i; ++j)
                    if (fields[j].Type == XLOG_FIELD_ERROR)
                        tuzErrorFree(fields[j].Value.Error);
                return false;
            }
        }
        field.Name = copyView(field.Name, &cursor);
        if (field.Type == XLOG_FIELD_STRING)
            field.Value.String = copyView(field.Value.String, &cursor);
        fields[i] = field;
    }
    copy->Fields = record->FieldCount ? fields : nullptr;
    copy->Logger = copyView(record->Logger, &cursor);
    copy->Message = copyView(record->Message, &cursor);
    copy->File = copyView(record->File, &cursor);
    copy->Function = copyView(record->Function, &cursor);
    return true;
}

// Clearing the record also zeroes FieldCount, so a second call on the same copy finds no
// references to drop. The block itself stays with the caller.
void recordRelease(xlogrecord *copy)
{
    for (size_t i = 0; i < copy->FieldCount; ++i)
        if (copy->Fields[i].Type == XLOG_FIELD_ERROR)
            tuzErrorFree(copy->Fields[i].Value.Error);
    memset(copy, 0, sizeof *copy);
}

}  // namespace tuz::log
