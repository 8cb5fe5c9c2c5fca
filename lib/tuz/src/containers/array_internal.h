/* The array machinery that byte buffers, stacks and slot maps reuse: the
 * record check, the growth policy, exact capacity changes and the check that
 * tells a foreign source range from a run of the array's own live items. */
#ifndef TUZ_ARRAY_INTERNAL_H
#define TUZ_ARRAY_INTERNAL_H

#include <tuz/array.h>

TUZ_BEGIN_DECLS

/* Raises ARGUMENT for NULL, STATE for a record that breaks its invariants. */
bool tuzArrayCheck(const xarray *pArray);
/* Grows by c + c/2 + 8 from max(Capacity, 8) until at least iNeeded. */
bool tuzArrayGrow(xarray *pArray, size_t iNeeded);
bool tuzArraySetCapacity(xarray *pArray, size_t iCapacity);
/* Checks iCount items at pRange. *pOffset receives the byte offset from Data
 * when the range is a run of live items (only accepted with bAllowOwn), else
 * TUZ_NPOS for a foreign range. */
bool tuzArraySourceCheck(const xarray *pArray, const void *pRange, size_t iCount, bool bAllowOwn,
                         size_t *pOffset);

TUZ_END_DECLS

#endif
