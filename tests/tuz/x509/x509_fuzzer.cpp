// libFuzzer target over the DER validator and cursor, the certificate parser
// and PEM reading with decoding. Built only with clang (NUVO_FUZZ=ON, see
// `make fuzz`); the same function runs over the corpus in x509_fuzz_test.
#include "tuz/x509/x509_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    x509fuzz::one(data, size);
    return 0;
}
