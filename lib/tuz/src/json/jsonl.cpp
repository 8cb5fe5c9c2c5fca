/* JSON Lines: the record core with the JSON reader and writer as record
 * decoder and encoder, the "tuz.jsonl" domain and its configurations, the
 * memory and file forms, and the reading of record locations. */
#include <tuz/jsonl.h>
#include <tuz/memory.h>
#include <tuz/string.h>

#include <cstring>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/record.h"

namespace {

using namespace tuz::json;

constexpr xrecordformat kFormat{TUZ_JSONL_DOMAIN, TUZ_JSON_DOMAIN, XJSONL_ERROR_CONFIG};
constexpr size_t kTextDefault = 67108864;
constexpr size_t kRecordsDefault = 1000000;
constexpr FileErrors kFileErrors{TUZ_JSONL_DOMAIN, XJSONL_ERROR_IO, "failed to read JSONL file",
                                 "failed to write JSONL file"};

bool reservedZero(const uint32_t (&reserved)[4])
{
    for (uint32_t r : reserved)
        if (r)
            return false;
    return true;
}

bool readConfigCheck(const xjsonlreadconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    if (c->Flags > XJSONL_READ_REJECT_EMPTY_LINES || !c->MaxInputBytes || !c->MaxRecords || !c->MaxTotalValues ||
        !reservedZero(c->Reserved)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "read", "invalid JSONL read configuration", nullptr,
                          false);
        return false;
    }
    if (!readConfigValid(&c->Record)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "read", "invalid record read configuration",
                          nullptr, true);
        return false;
    }
    return true;
}

bool writeConfigCheck(const xjsonlwriteconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    if ((c->Record.Flags & XJSON_WRITE_PRETTY) || !c->MaxOutputBytes || !c->MaxRecords || !reservedZero(c->Reserved)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "write", "invalid JSONL write configuration",
                          nullptr, false);
        return false;
    }
    if (!writeConfigValid(&c->Record)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "write", "invalid record write configuration",
                          nullptr, true);
        return false;
    }
    return true;
}

bool decode(xstrview record, size_t *values, size_t *, xvalue **out, ptr user)
{
    return readText(record, *static_cast<const xjsonreadconfig *>(user), values, out);
}

bool encode(const xvalue *record, xjsonwriteproc proc, ptr procUser, ptr user)
{
    return writeValue(record, *static_cast<const xjsonwriteconfig *>(user), proc, procUser);
}

xvalue *read(xstrview text, const xjsonlreadconfig &c, bool validateOnly)
{
    const xrecordreadsettings s{(c.Flags & XJSONL_READ_REJECT_EMPTY_LINES) != 0,
                                c.MaxInputBytes,
                                c.Record.MaxInputBytes,
                                c.MaxRecords,
                                c.MaxTotalValues,
                                SIZE_MAX,
                                decode,
                                const_cast<xjsonreadconfig *>(&c.Record)};
    return tuzRecordRead(text, &s, &kFormat, validateOnly);
}

xrecordwritesettings writeSettings(const xjsonlwriteconfig &c)
{
    return xrecordwritesettings{c.MaxOutputBytes, c.MaxRecords, encode, const_cast<xjsonwriteconfig *>(&c.Record)};
}

bool write(const xvalue *array, const xjsonlwriteconfig &c, xjsonwriteproc proc, ptr user)
{
    const xrecordwritesettings s = writeSettings(c);
    return tuzRecordWrite(array, &s, &kFormat, proc, user);
}

str stringify(const xvalue *array, const xjsonlwriteconfig &c, size_t *size)
{
    const xrecordwritesettings s = writeSettings(c);
    return tuzRecordStringify(array, &s, &kFormat, size);
}

bool writeFile(cstr path, const xvalue *array, const xjsonlwriteconfig &c)
{
    size_t size = 0;
    str text = stringify(array, c, &size);
    return saveFile(path, text, size, kFileErrors);
}

xjsonlreadconfig readDefaults()
{
    xjsonlreadconfig c;
    tuzJsonlReadConfigInit(&c);
    return c;
}

xjsonlwriteconfig writeDefaults()
{
    xjsonlwriteconfig c;
    tuzJsonlWriteConfigInit(&c);
    return c;
}

}  // namespace

extern "C" {

bool tuzJsonlReadConfigInit(xjsonlreadconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    memset(config, 0, sizeof *config);
    tuzJsonReadConfigInit(&config->Record);
    config->MaxInputBytes = kTextDefault;
    config->MaxRecords = kRecordsDefault;
    config->MaxTotalValues = XJSON_VALUES_DEFAULT;
    return true;
}

bool tuzJsonlWriteConfigInit(xjsonlwriteconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    memset(config, 0, sizeof *config);
    tuzJsonWriteConfigInit(&config->Record);
    config->MaxOutputBytes = kTextDefault;
    config->MaxRecords = kRecordsDefault;
    return true;
}

xvalue *tuzJsonlParse(xstrview text) { return read(text, readDefaults(), false); }

xvalue *tuzJsonlRead(xstrview text, const xjsonlreadconfig *config)
{
    return readConfigCheck(config) ? read(text, *config, false) : nullptr;
}

bool tuzJsonlValid(xstrview text) { return read(text, readDefaults(), true) != nullptr; }

xvalue *tuzJsonlParseFile(cstr path)
{
    const xjsonlreadconfig c = readDefaults();
    return tuzJsonlReadFile(path, &c);
}

xvalue *tuzJsonlReadFile(cstr path, const xjsonlreadconfig *config)
{
    if (!path) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!readConfigCheck(config))
        return nullptr;
    size_t size = 0;
    bytes data = loadFile(path, config->MaxInputBytes, kFileErrors, &size);
    if (!data)
        return nullptr;
    xvalue *array = read({reinterpret_cast<const char *>(data), size}, *config, false);
    tuzFreeAt(data, TUZ_HERE);
    return array;
}

str tuzJsonlStringify(const xvalue *array, size_t *size) { return stringify(array, writeDefaults(), size); }

bool tuzJsonlWrite(const xvalue *array, const xjsonlwriteconfig *config, xjsonwriteproc proc, ptr user)
{
    return writeConfigCheck(config) && write(array, *config, proc, user);
}

bool tuzJsonlStringifyFile(cstr path, const xvalue *array)
{
    if (!path) {
        tuzRaiseArgument();
        return false;
    }
    return writeFile(path, array, writeDefaults());
}

bool tuzJsonlWriteFile(cstr path, const xvalue *array, const xjsonlwriteconfig *config)
{
    if (!path) {
        tuzRaiseArgument();
        return false;
    }
    return writeConfigCheck(config) && writeFile(path, array, *config);
}

bool tuzJsonlErrorLocation(const xerror *error, xjsonllocation *location)
{
    if (!location) {
        tuzRaiseArgument();
        return false;
    }
    static const char *const kKeys[] = {"offset", "line", "column", "record"};
    uint64_t v[4];
    if (!error || !tuzStrEqual(tuzErrorDomainView(error), TUZ_STR_LITERAL(TUZ_JSONL_DOMAIN)) ||
        !scanFields(tuzErrorDataView(error), kKeys, 4, v))
        return false;
    *location = {size_t(v[0]), size_t(v[1]), size_t(v[2]), size_t(v[3])};
    return true;
}

}  // extern "C"
