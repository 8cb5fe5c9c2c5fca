// libFuzzer target over the HTTP syntax readers (built only with clang by
// `make fuzz`; the corpus it grows runs as an ordinary test too).
#include "http_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    httpfuzz::run(data, size);
    return 0;
}
