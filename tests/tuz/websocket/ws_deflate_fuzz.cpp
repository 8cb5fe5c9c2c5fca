// libFuzzer target over the permessage-deflate inflater and the extension and
// subprotocol readers (built only with clang by `make fuzz`; its corpus also
// runs as an ordinary test).
#include "ws_deflate_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    wsdeflatefuzz::run(data, size);
    return 0;
}
