/* murel: the record core with the mure reader and writer as record decoder
 * and encoder, the "tuz.murel" domain and its configurations (the decoded
 * bytes of all records as one more shared budget, PRETTY refused for
 * records), the memory and file forms, and the reading of record locations. */
#include <tuz/murel.h>

#include "json/mure_internal.h"
#include "json/record_lines.h"

namespace {

using tuz::json::FileErrors;

// Supplies the types, limits and mure calls from which RecordLines builds the complete line-record
// module; the public functions only forward to that instantiation, Lines. Text passes through
// decode on the way in and values through encode on the way out, each receiving the record
// configuration as an untyped user pointer.
struct MurelCodec {
    using ReadConfig = xmurelreadconfig;
    using WriteConfig = xmurelwriteconfig;
    using RecordReadConfig = xmurereadconfig;
    using RecordWriteConfig = xmurewriteconfig;
    using Location = xmurellocation;

    static constexpr xrecordformat kFormat{TUZ_MUREL_DOMAIN, TUZ_MURE_DOMAIN, XMUREL_ERROR_CONFIG};
    static constexpr FileErrors kFileErrors{TUZ_MUREL_DOMAIN, XMUREL_ERROR_IO, "failed to read MUREL file",
                                            "failed to write MUREL file"};
    static constexpr cstr kReadInvalid = "invalid MUREL read configuration";
    static constexpr cstr kWriteInvalid = "invalid MUREL write configuration";
    static constexpr uint32_t kRejectEmptyLines = XMUREL_READ_REJECT_EMPTY_LINES;
    // Names the flag that records may not carry: pretty output would spread one record over
    // several lines.
    static constexpr uint32_t kPretty = XMURE_WRITE_PRETTY;
    static constexpr size_t kValuesDefault = XMURE_VALUES_DEFAULT;

    static bool recordReadInit(xmurereadconfig *c) { return tuzMureReadConfigInit(c); }
    static bool recordWriteInit(xmurewriteconfig *c) { return tuzMureWriteConfigInit(c); }
    static bool recordReadValid(const xmurereadconfig *c) { return tuz::mure::readConfigValid(c); }
    static bool recordWriteValid(const xmurewriteconfig *c) { return tuz::mure::writeConfigValid(c); }
    static size_t decodedBudget(const xmurelreadconfig &c) { return c.MaxTotalDecodedBytes; }
    // This budget exists only in the murel configuration, so the mure initialiser for records
    // cannot set it.
    static void readDefaultsExtra(xmurelreadconfig *c) { c->MaxTotalDecodedBytes = XMURE_DECODED_DEFAULT; }

    // The user pointer must be an xmurereadconfig, as the cast is unchecked. The two counters are
    // handed on by address, so the reader works on the budgets held by the record core.
    static bool decode(xstrview record, size_t *values, size_t *decoded, xvalue **out, ptr user)
    {
        return tuz::mure::readText(record, *static_cast<const xmurereadconfig *>(user), values, decoded, out);
    }

    // writeValue builds a new Writer on each call, so depth and MaxOutputBytes count afresh for
    // every record. It does not check the configuration, which must have passed recordWriteValid
    // before.
    static bool encode(const xvalue *record, xjsonwriteproc proc, ptr procUser, ptr user)
    {
        return tuz::mure::writeValue(record, *static_cast<const xmurewriteconfig *>(user), proc, procUser);
    }
};

using Lines = tuz::json::RecordLines<MurelCodec>;

}  // namespace

extern "C" {

bool tuzMurelReadConfigInit(xmurelreadconfig *config) { return Lines::readConfigInit(config); }

bool tuzMurelWriteConfigInit(xmurelwriteconfig *config) { return Lines::writeConfigInit(config); }

xvalue *tuzMurelParse(xstrview text) { return Lines::parse(text); }

xvalue *tuzMurelRead(xstrview text, const xmurelreadconfig *config) { return Lines::read(text, config); }

bool tuzMurelValid(xstrview text) { return Lines::valid(text); }

xvalue *tuzMurelParseFile(cstr path) { return Lines::parseFile(path); }

xvalue *tuzMurelReadFile(cstr path, const xmurelreadconfig *config) { return Lines::readFile(path, config); }

str tuzMurelStringify(const xvalue *array, size_t *size) { return Lines::stringify(array, size); }

// Takes mure's callback type while encode takes the JSON one; the pointer passes through without a
// cast, so both must remain the same function type.
bool tuzMurelWrite(const xvalue *array, const xmurelwriteconfig *config, xmurewriteproc proc, ptr user)
{
    return Lines::write(array, config, proc, user);
}

bool tuzMurelStringifyFile(cstr path, const xvalue *array) { return Lines::stringifyFile(path, array); }

bool tuzMurelWriteFile(cstr path, const xvalue *array, const xmurelwriteconfig *config)
{
    return Lines::writeFile(path, array, config);
}

// The error is an explicit argument and is not fetched from the error slot here, so a caller can
// ask about one it has kept.
bool tuzMurelErrorLocation(const xerror *error, xmurellocation *location)
{
    return Lines::errorLocation(error, location);
}

}  // extern "C"
