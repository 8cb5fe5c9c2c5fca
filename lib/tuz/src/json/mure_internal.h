/* Internal half of module mure: configuration checks, the read core that
 * murel runs once per record (with the value budget and the decoded-bytes
 * budget shared by all records of a text), the write core, and the
 * "tuz.mure" errors. */
#ifndef TUZ_JSON_MURE_INTERNAL_H
#define TUZ_JSON_MURE_INTERNAL_H

#include <tuz/mure.h>

#include "json/json_internal.h"

namespace tuz::mure {

inline constexpr tuz::json::FileErrors kFileErrors{TUZ_MURE_DOMAIN, XMURE_ERROR_IO, "failed to read MURE file",
                                                   "failed to write MURE file"};

inline void raise(xerrkind kind, int32_t code, cstr operation, cstr message, const xjsonlocation *location = nullptr)
{
    tuz::json::raiseAt(TUZ_MURE_DOMAIN, kind, code, operation, message, location);
}

/* NULL is the ARGUMENT preset; a field out of range raises CONFIG. */
bool readConfigValid(const xmurereadconfig *config);
bool writeConfigValid(const xmurewriteconfig *config);

/* Reads one text under a valid configuration: a value into *out, or only a
 * verdict when out is NULL (built-in tags still resolved). The budgets,
 * when given, lose one per value and the decoded size of each bytes tag. */
bool readText(xstrview text, const xmurereadconfig &config, size_t *valueBudget, size_t *decodedBudget,
              xvalue **out);

/* Writes one value under a valid configuration to proc. */
bool writeValue(const xvalue *value, const xmurewriteconfig &config, xmurewriteproc proc, ptr user);

}  // namespace tuz::mure

#endif
