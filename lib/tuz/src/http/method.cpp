/* Request methods (one bit per method, so values double as method sets) and
 * the reason phrases of the registered status codes, which writers use and
 * no protocol decision may depend on. */
#include "http/http_internal.h"

namespace tuz::http {
namespace {

struct Method {
    xstrview name;
    rimomethod method;
};

constexpr Method kMethods[] = {
    {TUZ_STR_INIT("GET"), RIMO_METHOD_GET},         {TUZ_STR_INIT("HEAD"), RIMO_METHOD_HEAD},
    {TUZ_STR_INIT("POST"), RIMO_METHOD_POST},       {TUZ_STR_INIT("PUT"), RIMO_METHOD_PUT},
    {TUZ_STR_INIT("DELETE"), RIMO_METHOD_DELETE},   {TUZ_STR_INIT("CONNECT"), RIMO_METHOD_CONNECT},
    {TUZ_STR_INIT("OPTIONS"), RIMO_METHOD_OPTIONS}, {TUZ_STR_INIT("TRACE"), RIMO_METHOD_TRACE},
    {TUZ_STR_INIT("PATCH"), RIMO_METHOD_PATCH},
};

struct Status {
    uint16_t code;
    xstrview text;
};

constexpr Status kStatuses[] = {
    {100, TUZ_STR_INIT("Continue")},
    {101, TUZ_STR_INIT("Switching Protocols")},
    {102, TUZ_STR_INIT("Processing")},
    {103, TUZ_STR_INIT("Early Hints")},
    {200, TUZ_STR_INIT("OK")},
    {201, TUZ_STR_INIT("Created")},
    {202, TUZ_STR_INIT("Accepted")},
    {203, TUZ_STR_INIT("Non-Authoritative Information")},
    {204, TUZ_STR_INIT("No Content")},
    {205, TUZ_STR_INIT("Reset Content")},
    {206, TUZ_STR_INIT("Partial Content")},
    {207, TUZ_STR_INIT("Multi-Status")},
    {208, TUZ_STR_INIT("Already Reported")},
    {226, TUZ_STR_INIT("IM Used")},
    {300, TUZ_STR_INIT("Multiple Choices")},
    {301, TUZ_STR_INIT("Moved Permanently")},
    {302, TUZ_STR_INIT("Found")},
    {303, TUZ_STR_INIT("See Other")},
    {304, TUZ_STR_INIT("Not Modified")},
    {305, TUZ_STR_INIT("Use Proxy")},
    {307, TUZ_STR_INIT("Temporary Redirect")},
    {308, TUZ_STR_INIT("Permanent Redirect")},
    {400, TUZ_STR_INIT("Bad Request")},
    {401, TUZ_STR_INIT("Unauthorized")},
    {402, TUZ_STR_INIT("Payment Required")},
    {403, TUZ_STR_INIT("Forbidden")},
    {404, TUZ_STR_INIT("Not Found")},
    {405, TUZ_STR_INIT("Method Not Allowed")},
    {406, TUZ_STR_INIT("Not Acceptable")},
    {407, TUZ_STR_INIT("Proxy Authentication Required")},
    {408, TUZ_STR_INIT("Request Timeout")},
    {409, TUZ_STR_INIT("Conflict")},
    {410, TUZ_STR_INIT("Gone")},
    {411, TUZ_STR_INIT("Length Required")},
    {412, TUZ_STR_INIT("Precondition Failed")},
    {413, TUZ_STR_INIT("Content Too Large")},
    {414, TUZ_STR_INIT("URI Too Long")},
    {415, TUZ_STR_INIT("Unsupported Media Type")},
    {416, TUZ_STR_INIT("Range Not Satisfiable")},
    {417, TUZ_STR_INIT("Expectation Failed")},
    {421, TUZ_STR_INIT("Misdirected Request")},
    {422, TUZ_STR_INIT("Unprocessable Content")},
    {423, TUZ_STR_INIT("Locked")},
    {424, TUZ_STR_INIT("Failed Dependency")},
    {425, TUZ_STR_INIT("Too Early")},
    {426, TUZ_STR_INIT("Upgrade Required")},
    {428, TUZ_STR_INIT("Precondition Required")},
    {429, TUZ_STR_INIT("Too Many Requests")},
    {431, TUZ_STR_INIT("Request Header Fields Too Large")},
    {451, TUZ_STR_INIT("Unavailable For Legal Reasons")},
    {500, TUZ_STR_INIT("Internal Server Error")},
    {501, TUZ_STR_INIT("Not Implemented")},
    {502, TUZ_STR_INIT("Bad Gateway")},
    {503, TUZ_STR_INIT("Service Unavailable")},
    {504, TUZ_STR_INIT("Gateway Timeout")},
    {505, TUZ_STR_INIT("HTTP Version Not Supported")},
    {506, TUZ_STR_INIT("Variant Also Negotiates")},
    {507, TUZ_STR_INIT("Insufficient Storage")},
    {508, TUZ_STR_INIT("Loop Detected")},
    {510, TUZ_STR_INIT("Not Extended")},
    {511, TUZ_STR_INIT("Network Authentication Required")},
};
static_assert(sizeof kStatuses / sizeof kStatuses[0] == 61);

/* Table position + 1 of each code from 100 to 511, 0 for none. */
struct StatusIndex {
    uint8_t v[412];
    constexpr StatusIndex() : v()
    {
        for (size_t i = 0; i < sizeof kStatuses / sizeof kStatuses[0]; ++i)
            v[kStatuses[i].code - 100] = uint8_t(i + 1);
    }
};
constexpr StatusIndex kStatusIndex;

}  // namespace

rimomethod methodClass(xstrview method)
{
    if (!tokenValid(method))
        return RIMO_METHOD_INVALID;
    for (const Method &m : kMethods)
        if (m.name.Size == method.Size && memcmp(m.name.Data, method.Data, method.Size) == 0)
            return m.method;
    return RIMO_METHOD_OTHER;
}

}  // namespace tuz::http

using namespace tuz::http;

extern "C" {

rimomethod tuzHttpMethodParse(xstrview Method)
{
    if (!viewOk(Method)) {
        tuzRaiseArgument();
        return RIMO_METHOD_INVALID;
    }
    return methodClass(Method);
}

bool tuzHttpMethodEqual(xstrview Left, xstrview Right)
{
    if (!viewOk(Left) || !viewOk(Right)) {
        tuzRaiseArgument();
        return false;
    }
    if (!tokenValid(Left) || !tokenValid(Right)) {
        tuzRaiseValue();
        return false;
    }
    return Left.Size == Right.Size && memcmp(Left.Data, Right.Data, Left.Size) == 0;
}

bool tuzHttpMethodSafe(xstrview Method)
{
    return tuzHttpMethodParse(Method) &
           (RIMO_METHOD_GET | RIMO_METHOD_HEAD | RIMO_METHOD_OPTIONS | RIMO_METHOD_TRACE);
}

bool tuzHttpMethodIdempotent(xstrview Method)
{
    return tuzHttpMethodParse(Method) & (RIMO_METHOD_GET | RIMO_METHOD_HEAD | RIMO_METHOD_OPTIONS |
                                         RIMO_METHOD_TRACE | RIMO_METHOD_PUT | RIMO_METHOD_DELETE);
}

xstrview tuzHttpStatusText(uint16 iStatus)
{
    if (iStatus < 100 || iStatus > 511 || !kStatusIndex.v[iStatus - 100])
        return xstrview{nullptr, 0};
    return kStatuses[kStatusIndex.v[iStatus - 100] - 1].text;
}

}  // extern "C"
