// libFuzzer target over the address and endpoint parsers and both framers
// (built only with clang by `make fuzz`; its corpus runs as an ordinary test).
#include "net_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    netfuzz::run(data, size);
    return 0;
}
