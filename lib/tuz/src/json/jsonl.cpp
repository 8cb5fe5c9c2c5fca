/* JSON Lines: the record core with the JSON reader and writer as record
 * decoder and encoder, the "tuz.jsonl" domain and its configurations, the
 * memory and file forms, and the reading of record locations. */
#include <tuz/jsonl.h>

#include "json/record_lines.h"

namespace {

using namespace tuz::json;

// Binds the shared RecordLines template to JSON. The public functions below enter through Lines,
// and each record goes through decode or encode. The record configuration hooks are those of the
// JSON reader and writer, so a change to their defaults or checks reaches JSON Lines as well.
struct JsonlCodec {
    using ReadConfig = xjsonlreadconfig;
    using WriteConfig = xjsonlwriteconfig;
    using RecordReadConfig = xjsonreadconfig;
    using RecordWriteConfig = xjsonwriteconfig;
    using Location = xjsonllocation;

    static constexpr xrecordformat kFormat{TUZ_JSONL_DOMAIN, TUZ_JSON_DOMAIN, XJSONL_ERROR_CONFIG};
    static constexpr FileErrors kFileErrors{TUZ_JSONL_DOMAIN, XJSONL_ERROR_IO, "failed to read JSONL file",
                                            "failed to write JSONL file"};
    static constexpr cstr kReadInvalid = "invalid JSONL read configuration";
    static constexpr cstr kWriteInvalid = "invalid JSONL write configuration";
    static constexpr uint32_t kRejectEmptyLines = XJSONL_READ_REJECT_EMPTY_LINES;
    // The record core needs to know this flag because a pretty-printed record would spread over
    // several lines, while JSON Lines holds one record per line.
    static constexpr uint32_t kPretty = XJSON_WRITE_PRETTY;
    static constexpr size_t kValuesDefault = XJSON_VALUES_DEFAULT;

    static bool recordReadInit(xjsonreadconfig *c) { return tuzJsonReadConfigInit(c); }
    static bool recordWriteInit(xjsonwriteconfig *c) { return tuzJsonWriteConfigInit(c); }
    static bool recordReadValid(const xjsonreadconfig *c) { return readConfigValid(c); }
    static bool recordWriteValid(const xjsonwriteconfig *c) { return writeConfigValid(c); }
    // JSON records decode no bytes: that budget never runs out.
    static size_t decodedBudget(const xjsonlreadconfig &) { return SIZE_MAX; }
    static void readDefaultsExtra(xjsonlreadconfig *) {}

    // The unnamed parameter is the decoded-bytes budget, which JSON does not use; the value budget
    // is passed on to the reader. user must point to an xjsonreadconfig, which the cast cannot
    // check.
    static bool decode(xstrview record, size_t *values, size_t *, xvalue **out, ptr user)
    {
        return readText(record, *static_cast<const xjsonreadconfig *>(user), values, out);
    }

    // Two untyped pointers arrive here: procUser belongs to proc, and user is the
    // xjsonwriteconfig. Swapping them would still compile, and the writer would then read its
    // settings from the caller's data.
    static bool encode(const xvalue *record, xjsonwriteproc proc, ptr procUser, ptr user)
    {
        return writeValue(record, *static_cast<const xjsonwriteconfig *>(user), proc, procUser);
    }
};

using Lines = RecordLines<JsonlCodec>;

}  // namespace

extern "C" {

bool tuzJsonlReadConfigInit(xjsonlreadconfig *config) { return Lines::readConfigInit(config); }

bool tuzJsonlWriteConfigInit(xjsonlwriteconfig *config) { return Lines::writeConfigInit(config); }

// Takes no configuration, so the caller cannot choose limits or flags here; tuzJsonlRead is the
// form for that.
xvalue *tuzJsonlParse(xstrview text) { return Lines::parse(text); }

xvalue *tuzJsonlRead(xstrview text, const xjsonlreadconfig *config) { return Lines::read(text, config); }

bool tuzJsonlValid(xstrview text) { return Lines::valid(text); }

xvalue *tuzJsonlParseFile(cstr path) { return Lines::parseFile(path); }

xvalue *tuzJsonlReadFile(cstr path, const xjsonlreadconfig *config) { return Lines::readFile(path, config); }

str tuzJsonlStringify(const xvalue *array, size_t *size) { return Lines::stringify(array, size); }

bool tuzJsonlWrite(const xvalue *array, const xjsonlwriteconfig *config, xjsonwriteproc proc, ptr user)
{
    return Lines::write(array, config, proc, user);
}

bool tuzJsonlStringifyFile(cstr path, const xvalue *array) { return Lines::stringifyFile(path, array); }

bool tuzJsonlWriteFile(cstr path, const xvalue *array, const xjsonlwriteconfig *config)
{
    return Lines::writeFile(path, array, config);
}

bool tuzJsonlErrorLocation(const xerror *error, xjsonllocation *location)
{
    return Lines::errorLocation(error, location);
}

}  // extern "C"
