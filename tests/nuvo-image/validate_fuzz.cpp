// libFuzzer target over image validation (built only with clang by
// `make fuzz`; its corpus runs as an ordinary test too).
#include "validate_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    imagefuzz::run(data, size);
    return 0;
}
