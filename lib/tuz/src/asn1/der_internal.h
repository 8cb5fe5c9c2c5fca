/* The one DER item parser behind the cursor, the validator, the typed readers
 * and the writers' self-check. Failures are described as a Fault (kind, code,
 * message, offset) and raised by the entry point with its own operation tag,
 * so every caller reports a fault the same way. */
#ifndef TUZ_DER_INTERNAL_H
#define TUZ_DER_INTERNAL_H

#include <tuz/asn1.h>
#include <tuz/error.h>

namespace tuz::der {

constexpr uint64_t kNoOffset = UINT64_MAX;

struct Fault {
    xerrkind kind;
    int32_t code;
    cstr message;
    uint64_t offset;
};

/* Parses the item at `at` of data[0, limit), at < limit; offsets are positions in data. */
bool parseItem(const uint8_t *data, size_t limit, size_t at, xdervalue *value, Fault *fault);

/* The content rules of the universal types; the fault carries offset `at`. */
bool checkContent(const xasn1tag &tag, const uint8_t *content, size_t size, uint64_t at, Fault *fault);

/* Octet-wise order of two encodings (DER SET OF order); a prefix sorts first. */
bool sortsAfter(const uint8_t *a, size_t an, const uint8_t *b, size_t bn);

/* Exactly one complete canonical value (an empty input holds none). */
bool validate(const uint8_t *data, size_t size, Fault *fault);

void raise(const Fault &fault, cstr operation);
void raise(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset = kNoOffset);

}  // namespace tuz::der

#endif
