/* Calls from C, where an enumeration parameter may carry any int: the
 * digest tests pass out-of-range selectors through here. */
#include <tuz/crypto.h>

size_t digestTestHashSizeFromC(int value);

size_t digestTestHashSizeFromC(int value) { return tuzCryptoHashSize((xcryptohash)value); }
