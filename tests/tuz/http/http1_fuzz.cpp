// libFuzzer target over the HTTP/1 parsers, the end-of-head finder and the
// body reader (built only with clang by `make fuzz`; the corpus it grows runs
// as an ordinary test too).
#include "http1_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    http1fuzz::run(data, size);
    return 0;
}
