// libFuzzer target over the packet, frame, ACK and parameter decoders and the
// protector's Open (built only with clang by `make fuzz`; its corpus runs as
// an ordinary test too).
#include "wire_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daskofuzz::run(data, size);
    return 0;
}
