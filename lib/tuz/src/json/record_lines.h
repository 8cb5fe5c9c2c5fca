/* The public forms every line notation (JSON Lines, murel) offers over the
 * record core: configuration checks and defaults, memory and file reading
 * and writing, and record locations. A notation supplies its types, domain,
 * wording and record codec as a Codec; the forms are instantiated once per
 * notation, inside its own file. */
#ifndef TUZ_JSON_RECORD_LINES_H
#define TUZ_JSON_RECORD_LINES_H

#include <tuz/memory.h>
#include <tuz/string.h>

#include <cstring>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/record.h"

namespace tuz::json {

/* Codec provides:
 *   ReadConfig, WriteConfig, RecordReadConfig, RecordWriteConfig, Location;
 *   kFormat, kFileErrors, kReadInvalid, kWriteInvalid, kRejectEmptyLines,
 *   kPretty, kValuesDefault;
 *   recordReadInit/WriteInit, recordReadValid/WriteValid,
 *   decodedBudget(ReadConfig) (SIZE_MAX when the notation has none),
 *   readDefaultsExtra(ReadConfig *), decode, encode. */
template <class Codec>
struct RecordLines {
    using ReadConfig = typename Codec::ReadConfig;
    using WriteConfig = typename Codec::WriteConfig;

    static constexpr size_t kTextDefault = 67108864;
    static constexpr size_t kRecordsDefault = 1000000;

    static bool reservedZero(const uint32_t (&reserved)[4])
    {
        for (uint32_t r : reserved)
            if (r)
                return false;
        return true;
    }

    static bool readConfigCheck(const ReadConfig *c)
    {
        if (!c) {
            tuzRaiseArgument();
            return false;
        }
        if (c->Flags > Codec::kRejectEmptyLines || !c->MaxInputBytes || !c->MaxRecords || !c->MaxTotalValues ||
            !Codec::decodedBudget(*c) || !reservedZero(c->Reserved)) {
            tuzRecordSetError(&Codec::kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "read", Codec::kReadInvalid, nullptr,
                              false);
            return false;
        }
        if (!Codec::recordReadValid(&c->Record)) {
            tuzRecordSetError(&Codec::kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "read",
                              "invalid record read configuration", nullptr, true);
            return false;
        }
        return true;
    }

    static bool writeConfigCheck(const WriteConfig *c)
    {
        if (!c) {
            tuzRaiseArgument();
            return false;
        }
        if ((c->Record.Flags & Codec::kPretty) || !c->MaxOutputBytes || !c->MaxRecords ||
            !reservedZero(c->Reserved)) {
            tuzRecordSetError(&Codec::kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "write", Codec::kWriteInvalid,
                              nullptr, false);
            return false;
        }
        if (!Codec::recordWriteValid(&c->Record)) {
            tuzRecordSetError(&Codec::kFormat, XRECORD_CONFIG, XERR_ARGUMENT, "write",
                              "invalid record write configuration", nullptr, true);
            return false;
        }
        return true;
    }

    static xvalue *readWith(xstrview text, const ReadConfig &c, bool validateOnly)
    {
        const xrecordreadsettings s{(c.Flags & Codec::kRejectEmptyLines) != 0,
                                    c.MaxInputBytes,
                                    c.Record.MaxInputBytes,
                                    c.MaxRecords,
                                    c.MaxTotalValues,
                                    Codec::decodedBudget(c),
                                    Codec::decode,
                                    const_cast<typename Codec::RecordReadConfig *>(&c.Record)};
        return tuzRecordRead(text, &s, &Codec::kFormat, validateOnly);
    }

    static xrecordwritesettings writeSettings(const WriteConfig &c)
    {
        return xrecordwritesettings{c.MaxOutputBytes, c.MaxRecords, Codec::encode,
                                    const_cast<typename Codec::RecordWriteConfig *>(&c.Record)};
    }

    static str stringifyWith(const xvalue *array, const WriteConfig &c, size_t *size)
    {
        const xrecordwritesettings s = writeSettings(c);
        return tuzRecordStringify(array, &s, &Codec::kFormat, size);
    }

    static bool saveWith(cstr path, const xvalue *array, const WriteConfig &c)
    {
        size_t size = 0;
        str text = stringifyWith(array, c, &size);
        return saveFile(path, text, size, Codec::kFileErrors);
    }

    static ReadConfig readDefaults()
    {
        ReadConfig c;
        readConfigInit(&c);
        return c;
    }

    static WriteConfig writeDefaults()
    {
        WriteConfig c;
        writeConfigInit(&c);
        return c;
    }

    // ---- the public forms ----

    static bool readConfigInit(ReadConfig *config)
    {
        if (!config) {
            tuzRaiseArgument();
            return false;
        }
        memset(config, 0, sizeof *config);
        Codec::recordReadInit(&config->Record);
        config->MaxInputBytes = kTextDefault;
        config->MaxRecords = kRecordsDefault;
        config->MaxTotalValues = Codec::kValuesDefault;
        Codec::readDefaultsExtra(config);
        return true;
    }

    static bool writeConfigInit(WriteConfig *config)
    {
        if (!config) {
            tuzRaiseArgument();
            return false;
        }
        memset(config, 0, sizeof *config);
        Codec::recordWriteInit(&config->Record);
        config->MaxOutputBytes = kTextDefault;
        config->MaxRecords = kRecordsDefault;
        return true;
    }

    static xvalue *parse(xstrview text) { return readWith(text, readDefaults(), false); }

    static xvalue *read(xstrview text, const ReadConfig *config)
    {
        return readConfigCheck(config) ? readWith(text, *config, false) : nullptr;
    }

    static bool valid(xstrview text) { return readWith(text, readDefaults(), true) != nullptr; }

    static xvalue *parseFile(cstr path)
    {
        const ReadConfig c = readDefaults();
        return readFile(path, &c);
    }

    static xvalue *readFile(cstr path, const ReadConfig *config)
    {
        if (!path) {
            tuzRaiseArgument();
            return nullptr;
        }
        if (!readConfigCheck(config))
            return nullptr;
        size_t size = 0;
        bytes data = loadFile(path, config->MaxInputBytes, Codec::kFileErrors, &size);
        if (!data)
            return nullptr;
        xvalue *array = readWith({reinterpret_cast<const char *>(data), size}, *config, false);
        tuzFreeAt(data, TUZ_HERE);
        return array;
    }

    static str stringify(const xvalue *array, size_t *size) { return stringifyWith(array, writeDefaults(), size); }

    static bool write(const xvalue *array, const WriteConfig *config, xjsonwriteproc proc, ptr user)
    {
        if (!writeConfigCheck(config))
            return false;
        const xrecordwritesettings s = writeSettings(*config);
        return tuzRecordWrite(array, &s, &Codec::kFormat, proc, user);
    }

    static bool stringifyFile(cstr path, const xvalue *array)
    {
        if (!path) {
            tuzRaiseArgument();
            return false;
        }
        return saveWith(path, array, writeDefaults());
    }

    static bool writeFile(cstr path, const xvalue *array, const WriteConfig *config)
    {
        if (!path) {
            tuzRaiseArgument();
            return false;
        }
        return writeConfigCheck(config) && saveWith(path, array, *config);
    }

    static bool errorLocation(const xerror *error, typename Codec::Location *location)
    {
        if (!location) {
            tuzRaiseArgument();
            return false;
        }
        static const char *const kKeys[] = {"offset", "line", "column", "record"};
        uint64_t v[4];
        if (!error || !tuzStrEqual(tuzErrorDomainView(error), tuzStrView(Codec::kFormat.Domain)) ||
            !scanFields(tuzErrorDataView(error), kKeys, 4, v))
            return false;
        *location = {size_t(v[0]), size_t(v[1]), size_t(v[2]), size_t(v[3])};
        return true;
    }
};

}  // namespace tuz::json

#endif
