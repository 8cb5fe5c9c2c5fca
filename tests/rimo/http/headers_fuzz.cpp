// libFuzzer target over header-block parsing (built only with clang by
// `make fuzz`; the corpus it grows runs as an ordinary test too).
#include "headers_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    headersfuzz::run(data, size);
    return 0;
}
