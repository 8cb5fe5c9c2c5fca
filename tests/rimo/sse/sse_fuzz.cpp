// libFuzzer target over the event-stream parser and writer (built only with
// clang by `make fuzz`; its corpus runs as an ordinary test too).
#include "sse_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ssefuzz::run(data, size);
    return 0;
}
