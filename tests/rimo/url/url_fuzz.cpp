// libFuzzer target over URL parsing, resolution and normalisation (built
// only with clang by `make fuzz`; its corpus runs as an ordinary test too).
#include "url_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    urlfuzz::run(data, size);
    return 0;
}
