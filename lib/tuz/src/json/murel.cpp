/* murel: the record core with the mure reader and writer as record decoder
 * and encoder, the "tuz.murel" domain and its configurations (the decoded
 * bytes of all records as one more shared budget, PRETTY refused for
 * records), the memory and file forms, and the reading of record locations. */
#include <tuz/murel.h>
#include <tuz/memory.h>
#include <tuz/string.h>

#include <cstring>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/mure_internal.h"
#include "json/record.h"

namespace {

using tuz::json::FileErrors;
using tuz::json::saveFile;
using tuz::json::loadFile;

constexpr xrecordformat kFormat{TUZ_MUREL_DOMAIN, TUZ_MURE_DOMAIN, XMUREL_ERROR_CONFIG};
constexpr size_t kTextDefault = 67108864;
constexpr size_t kRecordsDefault = 1000000;
constexpr FileErrors kFileErrors{TUZ_MUREL_DOMAIN, XMUREL_ERROR_IO, "failed to read MUREL file",
                                 "failed to write MUREL file"};

bool reservedZero(const uint32_t (&reserved)[4])
{
    for (uint32_t r : reserved)
        if (r)
            return false;
    return true;
}

bool readConfigCheck(const xmurelreadconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    if (c->Flags > XMUREL_READ_REJECT_EMPTY_LINES || !c->MaxInputBytes || !c->MaxRecords || !c->MaxTotalValues ||
        !c->MaxTotalDecodedBytes || !reservedZero(c->Reserved)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "read", "invalid MUREL read configuration", nullptr,
                          false);
        return false;
    }
    if (!tuz::mure::readConfigValid(&c->Record)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "read", "invalid record read configuration",
                          nullptr, true);
        return false;
    }
    return true;
}

bool writeConfigCheck(const xmurelwriteconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    if ((c->Record.Flags & XMURE_WRITE_PRETTY) || !c->MaxOutputBytes || !c->MaxRecords || !reservedZero(c->Reserved)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "write", "invalid MUREL write configuration",
                          nullptr, false);
        return false;
    }
    if (!tuz::mure::writeConfigValid(&c->Record)) {
        tuzRecordSetError(&kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "write", "invalid record write configuration",
                          nullptr, true);
        return false;
    }
    return true;
}

bool decode(xstrview record, size_t *values, size_t *decoded, xvalue **out, ptr user)
{
    return tuz::mure::readText(record, *static_cast<const xmurereadconfig *>(user), values, decoded, out);
}

bool encode(const xvalue *record, xjsonwriteproc proc, ptr procUser, ptr user)
{
    return tuz::mure::writeValue(record, *static_cast<const xmurewriteconfig *>(user), proc, procUser);
}

xvalue *read(xstrview text, const xmurelreadconfig &c, bool validateOnly)
{
    const xrecordreadsettings s{(c.Flags & XMUREL_READ_REJECT_EMPTY_LINES) != 0,
                                c.MaxInputBytes,
                                c.Record.MaxInputBytes,
                                c.MaxRecords,
                                c.MaxTotalValues,
                                c.MaxTotalDecodedBytes,
                                decode,
                                const_cast<xmurereadconfig *>(&c.Record)};
    return tuzRecordRead(text, &s, &kFormat, validateOnly);
}

xrecordwritesettings writeSettings(const xmurelwriteconfig &c)
{
    return xrecordwritesettings{c.MaxOutputBytes, c.MaxRecords, encode, const_cast<xmurewriteconfig *>(&c.Record)};
}

bool write(const xvalue *array, const xmurelwriteconfig &c, xjsonwriteproc proc, ptr user)
{
    const xrecordwritesettings s = writeSettings(c);
    return tuzRecordWrite(array, &s, &kFormat, proc, user);
}

str stringify(const xvalue *array, const xmurelwriteconfig &c, size_t *size)
{
    const xrecordwritesettings s = writeSettings(c);
    return tuzRecordStringify(array, &s, &kFormat, size);
}

bool writeFile(cstr path, const xvalue *array, const xmurelwriteconfig &c)
{
    size_t size = 0;
    str text = stringify(array, c, &size);
    return saveFile(path, text, size, kFileErrors);
}

xmurelreadconfig readDefaults()
{
    xmurelreadconfig c;
    tuzMurelReadConfigInit(&c);
    return c;
}

xmurelwriteconfig writeDefaults()
{
    xmurelwriteconfig c;
    tuzMurelWriteConfigInit(&c);
    return c;
}

}  // namespace

extern "C" {

bool tuzMurelReadConfigInit(xmurelreadconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    memset(config, 0, sizeof *config);
    tuzMureReadConfigInit(&config->Record);
    config->MaxInputBytes = kTextDefault;
    config->MaxRecords = kRecordsDefault;
    config->MaxTotalValues = XMURE_VALUES_DEFAULT;
    config->MaxTotalDecodedBytes = XMURE_DECODED_DEFAULT;
    return true;
}

bool tuzMurelWriteConfigInit(xmurelwriteconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    memset(config, 0, sizeof *config);
    tuzMureWriteConfigInit(&config->Record);
    config->MaxOutputBytes = kTextDefault;
    config->MaxRecords = kRecordsDefault;
    return true;
}

xvalue *tuzMurelParse(xstrview text) { return read(text, readDefaults(), false); }

xvalue *tuzMurelRead(xstrview text, const xmurelreadconfig *config)
{
    return readConfigCheck(config) ? read(text, *config, false) : nullptr;
}

bool tuzMurelValid(xstrview text) { return read(text, readDefaults(), true) != nullptr; }

xvalue *tuzMurelParseFile(cstr path)
{
    const xmurelreadconfig c = readDefaults();
    return tuzMurelReadFile(path, &c);
}

xvalue *tuzMurelReadFile(cstr path, const xmurelreadconfig *config)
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

str tuzMurelStringify(const xvalue *array, size_t *size) { return stringify(array, writeDefaults(), size); }

bool tuzMurelWrite(const xvalue *array, const xmurelwriteconfig *config, xmurewriteproc proc, ptr user)
{
    return writeConfigCheck(config) && write(array, *config, proc, user);
}

bool tuzMurelStringifyFile(cstr path, const xvalue *array)
{
    if (!path) {
        tuzRaiseArgument();
        return false;
    }
    return writeFile(path, array, writeDefaults());
}

bool tuzMurelWriteFile(cstr path, const xvalue *array, const xmurelwriteconfig *config)
{
    if (!path) {
        tuzRaiseArgument();
        return false;
    }
    return writeConfigCheck(config) && writeFile(path, array, *config);
}

bool tuzMurelErrorLocation(const xerror *error, xmurellocation *location)
{
    if (!location) {
        tuzRaiseArgument();
        return false;
    }
    static const char *const kKeys[] = {"offset", "line", "column", "record"};
    uint64_t v[4];
    if (!error || !tuzStrEqual(tuzErrorDomainView(error), TUZ_STR_LITERAL(TUZ_MUREL_DOMAIN)) ||
        !tuz::json::scanFields(tuzErrorDataView(error), kKeys, 4, v))
        return false;
    *location = {size_t(v[0]), size_t(v[1]), size_t(v[2]), size_t(v[3])};
    return true;
}

}  // extern "C"
