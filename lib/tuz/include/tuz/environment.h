/* The calling process's environment variables in UTF-8: lookup, set and
 * remove. Names are case-sensitive; a missing variable is a normal result,
 * not an error. Strings handed out are the caller's, freed with tuzFree. */
#ifndef TUZ_ENVIRONMENT_H
#define TUZ_ENVIRONMENT_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_ENVIRONMENT
#define TUZ_FEATURE_ENVIRONMENT 1
#endif
#else
#if defined(TUZ_FEATURE_ENVIRONMENT) && !defined(TUZ_FEATURE_UNICODE)
#error "TUZ_FEATURE_ENVIRONMENT requires TUZ_FEATURE_UNICODE"
#endif
#endif

#ifdef TUZ_FEATURE_ENVIRONMENT

TUZ_BEGIN_DECLS

/* Errors of the domain "tuz.environment". */
typedef enum xenverror {
    XENV_ERROR_NAME = 1,
    XENV_ERROR_VALUE = 2,
    XENV_ERROR_SYSTEM = 3
} xenverror;

/* *value becomes a new copy of the value, or NULL (still success) when the
 * variable does not exist; an empty variable gives an empty string. */
bool tuzEnvLookup(cstr name, str *value);
/* The value, or NULL when absent (no error) or failed (current error). */
str tuzEnvGet(cstr name);
/* Creates or overwrites; an empty value makes an empty variable. */
bool tuzEnvSet(cstr name, cstr value);
/* Removing a variable that does not exist succeeds. */
bool tuzEnvRemove(cstr name);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_ENVIRONMENT */

#endif
