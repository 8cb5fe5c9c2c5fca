// libFuzzer target over frame parsing, the message reader and the two
// handshake checks (built only with clang by `make fuzz`; its corpus runs as
// an ordinary test).
#include "websocket_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    wsfuzz::run(data, size);
    return 0;
}
