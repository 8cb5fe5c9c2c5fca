// One fuzz input through header-block parsing, checking what must hold for
// any bytes: a refused block sets an error and an offset inside it; a parsed
// list keeps its limits, writes back and parses again to the same block; a
// block added to a list lands whole or not at all. Shared by the libFuzzer
// target (headers_fuzz.cpp) and the corpus test, which defines HTTP_FUZZ_FAIL.
#ifndef RIMO_TESTS_HEADERS_FUZZ_DRIVER_H
#define RIMO_TESTS_HEADERS_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/http_headers.h>
#include <tuz/memory.h>

#include <string>

#include "tuz/http/fuzz_check.h"

namespace headersfuzz {

inline std::string written(const rimoheaders *h)
{
    size_t n = 0;
    HTTP_FUZZ_CHECK(tuzHttpHeadersWrite(h, nullptr, 0, &n));
    std::string out(n, '\0');
    HTTP_FUZZ_CHECK(tuzHttpHeadersWrite(h, out.data(), out.size(), &n));
    return out;
}

// The first byte picks the limits: odd bytes a tight configuration that
// blocks overrun, even ones the defaults.
inline void run(const uint8_t *data, size_t size)
{
    if (!size)
        return;
    rimoheadersconfig c;
    tuzHttpHeadersConfigInit(&c);
    if (data[0] & 1)
        c = rimoheadersconfig{1, 0, 8, 16, 32, 96};
    xstrview block{reinterpret_cast<const char *>(data) + 1, size - 1};
    size_t offset = SIZE_MAX, parsed = SIZE_MAX;
    rimoheaders *h = tuzHttpHeadersParse(block, &c, &offset);
    if (!h) {
        HTTP_FUZZ_CHECK(tuzGetError() != nullptr);
        HTTP_FUZZ_CHECK(offset <= block.Size);
        tuzClearError();
    } else {
        HTTP_FUZZ_CHECK(offset == 0);
        size_t count = parsed = tuzHttpHeadersCount(h);
        HTTP_FUZZ_CHECK(count <= c.MaxFields && tuzHttpHeadersBytes(h) <= c.MaxBytes);
        std::string once = written(h);
        rimoheaders *again = tuzHttpHeadersParse(xstrview{once.data(), once.size()}, &c, nullptr);
        HTTP_FUZZ_CHECK(again != nullptr);
        if (again) {
            HTTP_FUZZ_CHECK(written(again) == once);
            tuzHttpHeadersDestroy(again);
        }
        if (count) {
            const rimofield *first = tuzHttpHeadersAt(h, 0);
            size_t named = tuzHttpHeadersCountName(h, first->Name);
            HTTP_FUZZ_CHECK(tuzHttpHeadersSet(h, first->Name, first->Value));
            HTTP_FUZZ_CHECK(tuzHttpHeadersCount(h) == count - named + 1);
        }
        tuzHttpHeadersDestroy(h);
    }
    // Added to a list that already holds a field: all or nothing.
    rimoheaders *list = tuzHttpHeadersCreate(&c);
    HTTP_FUZZ_CHECK(list != nullptr);
    if (!list)
        return;
    HTTP_FUZZ_CHECK(tuzHttpHeadersAdd(list, TUZ_STR_LITERAL("Seed"), TUZ_STR_LITERAL("1")));
    std::string before = written(list);
    if (tuzHttpHeadersAddBlock(list, block, &offset)) {
        HTTP_FUZZ_CHECK(parsed != SIZE_MAX && tuzHttpHeadersCount(list) == parsed + 1);
    } else {
        HTTP_FUZZ_CHECK(written(list) == before);
        tuzClearError();
    }
    tuzHttpHeadersDestroy(list);
}

}  // namespace headersfuzz

#endif
