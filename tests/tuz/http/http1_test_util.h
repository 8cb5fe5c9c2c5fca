// Helpers of the HTTP/1 tests: bytes views over std::string, the module's
// error checked in the current error and the error-info record at once, and
// heads parsed into owned field arrays.
#ifndef TUZ_TESTS_HTTP1_TEST_UTIL_H
#define TUZ_TESTS_HTTP1_TEST_UTIL_H

#include <tuz/http1.h>

#include <string>
#include <vector>

#include "http_test_util.h"

inline xbytesview bv(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
inline xbytesview lit(const char *s) { return xbytesview{reinterpret_cast<const uint8_t *>(s), strlen(s)}; }
inline std::string text(xbytesview v) { return v.Data ? std::string(reinterpret_cast<const char *>(v.Data), v.Size) : ""; }

struct Http1Error {
    rimo1error code;
    xerrkind kind;
    size_t offset;
    size_t line;
};

// The current error is this module's with the code, kind, operation and
// position; the error-info record, when given, says the same.
inline void expectHttp1(Http1Error want, const char *operation, const rimo1errorinfo *info = nullptr)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no current error";
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.http1");
    EXPECT_EQ(tuzErrorCode(e), int32_t(want.code)) << tuzErrorMessage(e);
    EXPECT_EQ(tuzErrorKind(e), want.kind) << tuzErrorMessage(e);
    EXPECT_STREQ(tuzErrorOperation(e), operation);
    EXPECT_EQ(std::string(tuzErrorData(e)),
              "offset=" + std::to_string(want.offset) + ";line=" + std::to_string(want.line))
        << tuzErrorMessage(e);
    if (info) {
        EXPECT_EQ(info->Code, want.code);
        EXPECT_EQ(info->Offset, want.offset);
        EXPECT_EQ(info->Line, want.line);
    }
    tuzClearError();
}

// A head parsed from `wire` (which must outlive it) into its own field array.
struct Parsed {
    rimo1status status;
    rimo1head head;
    std::vector<rimofield> fields;
    rimo1errorinfo info;

    Parsed(const std::string &wire, bool request = true, size_t capacity = 32, const rimo1limits *limits = nullptr)
        : fields(capacity)
    {
        tuzHttp1HeadInit(&head, fields.data(), capacity);
        info = rimo1errorinfo{RIMO1_ERROR_UPGRADE, 99, 99};
        status = request ? tuzHttp1RequestParse(bv(wire), &head, limits, &info)
                         : tuzHttp1ResponseParse(bv(wire), &head, limits, &info);
    }
    std::string field(size_t i) const { return text(fields[i].Name) + ": " + text(fields[i].Value); }
};

#endif
