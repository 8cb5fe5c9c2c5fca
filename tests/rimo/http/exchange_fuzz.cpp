// libFuzzer target over the HTTP/1 exchange's response side (built only with
// clang by `make fuzz`; the corpus it grows runs as an ordinary test too).
#include "exchange_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    exchangefuzz::run(data, size);
    return 0;
}
