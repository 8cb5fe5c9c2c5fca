/* A second SDK library for the SDK plumbing's tests: one function behind
 * its own feature switches, on top of the runtime's core header. Its name
 * carries an SDK prefix so the export scan over every built archive accepts
 * it like any library's API. */
#ifndef DEMO_DEMO_H
#define DEMO_DEMO_H

#include <tuz/core.h>

#ifndef DEMO_FEATURE_SELECT
#ifndef DEMO_FEATURE_BASE
#define DEMO_FEATURE_BASE 1
#endif
#ifndef DEMO_FEATURE_ADD
#define DEMO_FEATURE_ADD 1
#endif
#else
#if defined(DEMO_FEATURE_ADD) && !defined(DEMO_FEATURE_BASE)
#error "DEMO_FEATURE_ADD requires base"
#endif
#endif

#ifdef DEMO_FEATURE_ADD

TUZ_BEGIN_DECLS

int32 nuvoDemoAdd(int32 a, int32 b);

TUZ_END_DECLS

#endif

#endif
