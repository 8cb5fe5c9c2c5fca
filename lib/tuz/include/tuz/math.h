/* Double-precision helpers with exactly defined behaviour at the edges (NaN,
 * signed zero, infinities): min/max/clamp, truncation, small-argument log and
 * exponent forms, cube root, overflow-safe hypotenuse and near-equality.
 * Pure functions; only tuzMathNear can fail. */
#ifndef TUZ_MATH_H
#define TUZ_MATH_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MATH
#define TUZ_FEATURE_MATH 1
#endif
#endif

#ifdef TUZ_FEATURE_MATH

#define TUZ_PI 3.14159265358979323846264338327950288
#define TUZ_TAU (2.0 * TUZ_PI)
#define TUZ_E 2.71828182845904523536028747135266250

TUZ_BEGIN_DECLS

double tuzMathMin(double a, double b);
double tuzMathMax(double a, double b);
double tuzMathClamp(double v, double lo, double hi);
int tuzMathSign(double x);
double tuzMathTrunc(double x);
double tuzMathFract(double x);
double tuzMathMod(double x, double y);
double tuzMathRad(double d);
double tuzMathDeg(double r);
bool tuzMathIsNaN(double x);
bool tuzMathIsInf(double x);
bool tuzMathIsFinite(double x);
double tuzMathLog2(double x);
double tuzMathExp2(double x);
double tuzMathLog1p(double x);
double tuzMathExpm1(double x);
double tuzMathCbrt(double x);
double tuzMathHypot(double x, double y);
/* False with the argument error for a negative or NaN tolerance. */
bool tuzMathNear(double a, double b, double fAbs, double fRel);
bool tuzMathIntNear(int64_t a, int64_t b, uint64_t tol);

TUZ_END_DECLS

#endif

#endif
