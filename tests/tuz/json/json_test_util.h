/* Helpers the JSON tests share: reading with a configuration tweak, checking
 * the current error (domain, code, kind, message and location), writing a
 * value to a string, and a fixture that checks every test gives back every
 * heap block it took. */
#ifndef TUZ_JSON_TEST_UTIL_H
#define TUZ_JSON_TEST_UTIL_H

#include <gtest/gtest.h>
#include <tuz/json.h>
#include <tuz/jsonl.h>
#include <tuz/memory.h>
#include <tuz/string.h>

#include <functional>
#include <string>

#include "tuz/expect_error.h"
#include "tuz/values/value_test_util.h"

inline xjsonreadconfig readConfig(const std::function<void(xjsonreadconfig &)> &tweak = nullptr)
{
    xjsonreadconfig c;
    tuzJsonReadConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

inline xjsonwriteconfig writeConfig(const std::function<void(xjsonwriteconfig &)> &tweak = nullptr)
{
    xjsonwriteconfig c;
    tuzJsonWriteConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

inline Val parse(const std::string &text, const xjsonreadconfig &c = readConfig())
{
    return Val(tuzJsonRead(sv(text), &c));
}

// The compact text of a value ("<error: message>" when writing fails).
inline std::string toJson(const xvalue *v, const xjsonwriteconfig &c = writeConfig())
{
    std::string out;
    const bool ok = tuzJsonWrite(
        v, &c,
        [](xbytesview d, ptr u) {
            static_cast<std::string *>(u)->append(reinterpret_cast<const char *>(d.Data), d.Size);
            return true;
        },
        &out);
    if (!ok) {
        out = std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
        tuzClearError();
    }
    return out;
}

// Parses and writes back compactly, or "<error: message>".
inline std::string roundTrip(const std::string &text, const xjsonreadconfig &c = readConfig())
{
    Val v = parse(text, c);
    if (!v) {
        std::string out = std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
        tuzClearError();
        return out;
    }
    return toJson(v);
}

struct Where {
    size_t Offset, Line, Column;
};

// Checks the current error and its location (none when where is NULL), then
// clears it.
inline void expectJsonError(cstr domain, int32_t code, xerrkind kind, cstr message, const Where *where,
                            cstr operation = nullptr)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no current error, expected " << message;
    EXPECT_STREQ(tuzErrorDomain(e), domain) << message;
    EXPECT_EQ(tuzErrorCode(e), code) << message;
    EXPECT_EQ(tuzErrorKind(e), kind) << message;
    EXPECT_STREQ(tuzErrorMessage(e), message);
    if (operation) {
        EXPECT_STREQ(tuzErrorOperation(e), operation) << message;
    }
    if (where) {
        char data[128];
        snprintf(data, sizeof data, "offset=%zu;line=%zu;column=%zu", where->Offset, where->Line, where->Column);
        EXPECT_STREQ(tuzErrorData(e), data) << message;
    } else {
        EXPECT_STREQ(tuzErrorData(e), "") << message;
    }
    tuzClearError();
}

class JsonTest : public ValueTest {};

#endif
