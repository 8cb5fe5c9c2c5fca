/* The record sizes as a C compiler lays them out, for the layout test to
 * compare with C++'s: hosted applications are C. */
#include <pova/pova.h>

#include <stddef.h>

const size_t povaTestCSizes[] = {
    sizeof(pova_error_cause), sizeof(pova_diagnostics), sizeof(pova_error),    sizeof(pova_part),
    sizeof(pova_message),     sizeof(pova_request),     sizeof(pova_response), sizeof(pova_model_profile),
    offsetof(pova_error, tCause), offsetof(pova_request, iStableMessages),
};
