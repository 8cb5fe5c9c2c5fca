/* Math helpers of the SDK: edge-exact wrappers over the C library's pow, exp,
 * log, floor, ceil, sqrt and fmod. Everything here is a pure function of its
 * arguments; only tuzMathNear reports an error (a bad tolerance). */
#include <tuz/math.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/error_internal.h"

namespace {

bool signBit(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return (bits >> 63) != 0;
}

double magnitude(double x) { return signBit(x) ? -x : x; }

// Series terms 1..32 summed from the smallest up, so the leading term is
// added last and keeps its precision.
double sumSmallestFirst(const double (&terms)[33])
{
    double sum = 0.0;
    for (int k = 32; k >= 1; --k)
        sum += terms[k];
    return sum;
}

}  // namespace

extern "C" {

double tuzMathMin(double a, double b)
{
    if (a != a)
        return a;
    if (b != b)
        return b;
    if (a == 0.0 && b == 0.0)
        return (signBit(a) || signBit(b)) ? -0.0 : 0.0;
    return a < b ? a : b;
}

double tuzMathMax(double a, double b)
{
    if (a != a)
        return a;
    if (b != b)
        return b;
    if (a == 0.0 && b == 0.0)
        return (signBit(a) && signBit(b)) ? -0.0 : 0.0;
    return a > b ? a : b;
}

double tuzMathClamp(double v, double lo, double hi)
{
    if (v != v)
        return v;
    if (lo != lo)
        return lo;
    if (hi != hi)
        return hi;
    if (lo > hi) {
        double t = lo;
        lo = hi;
        hi = t;
    }
    if (v < lo)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

int tuzMathSign(double x)
{
    if (x > 0.0)
        return 1;
    if (x < 0.0)
        return -1;
    return 0;
}

double tuzMathTrunc(double x)
{
    if (x == 0.0 || !tuzMathIsFinite(x))
        return x;
    return x > 0.0 ? floor(x) : ceil(x);
}

double tuzMathFract(double x) { return x - floor(x); }

double tuzMathMod(double x, double y) { return fmod(x, y); }

double tuzMathRad(double d) { return d * 0.017453292519943295; }

double tuzMathDeg(double r) { return r * 57.29577951308232; }

bool tuzMathIsNaN(double x) { return x != x; }

bool tuzMathIsInf(double x) { return magnitude(x) > DBL_MAX; }

bool tuzMathIsFinite(double x) { return -DBL_MAX <= x && x <= DBL_MAX; }

double tuzMathLog2(double x) { return log(x) * 1.4426950408889634; }

double tuzMathExp2(double x) { return pow(2.0, x); }

double tuzMathLog1p(double x)
{
    if (x == 0.0)
        return x;
    if (magnitude(x) < 1e-4) {
        double terms[33];
        double power = x;
        for (int k = 1; k <= 32; ++k) {
            terms[k] = ((k & 1) ? power : -power) / k;
            power *= x;
        }
        return sumSmallestFirst(terms);
    }
    return log(1.0 + x);
}

double tuzMathExpm1(double x)
{
    if (x == 0.0)
        return x;
    if (magnitude(x) < 1e-4) {
        double terms[33];
        double term = x;
        terms[1] = x;
        for (int k = 2; k <= 32; ++k) {
            term = term * x / k;
            terms[k] = term;
        }
        return sumSmallestFirst(terms);
    }
    return exp(x) - 1.0;
}

double tuzMathCbrt(double x)
{
    if (x == 0.0 || !tuzMathIsFinite(x))
        return x;
    double m = magnitude(x);
    double r = pow(m, 1.0 / 3.0);
    r = (2.0 * r + m / (r * r)) / 3.0;
    return signBit(x) ? -r : r;
}

double tuzMathHypot(double x, double y)
{
    if (tuzMathIsInf(x) || tuzMathIsInf(y))
        return INFINITY;
    if (x != x)
        return x;
    if (y != y)
        return y;
    double a = magnitude(x), b = magnitude(y);
    if (a == 0.0 && b == 0.0)
        return 0.0;
    double m = a > b ? a : b;
    double s = a > b ? b : a;
    double q = s / m;
    return m * sqrt(q * q + 1.0);
}

bool tuzMathNear(double a, double b, double fAbs, double fRel)
{
    if (!(fAbs >= 0.0) || !(fRel >= 0.0)) {
        tuzRaiseArgument();
        return false;
    }
    if (a == b)
        return true;
    if (!tuzMathIsFinite(a) || !tuzMathIsFinite(b))
        return false;
    double ma = magnitude(a), mb = magnitude(b);
    double m = ma > mb ? ma : mb;
    if (signBit(a) == signBit(b)) {
        double d = magnitude(a - b);
        if (d <= fAbs)
            return true;
        return fRel != 0.0 && d / m <= fRel;
    }
    // Opposite signs: a - b could overflow, so it is never formed.
    if (ma <= fAbs && mb <= fAbs - ma)
        return true;
    return fRel != 0.0 && ma / m + mb / m <= fRel;
}

bool tuzMathIntNear(int64_t a, int64_t b, uint64_t tol)
{
    uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
    uint64_t d = a >= b ? ua - ub : ub - ua;
    return d <= tol;
}

}  // extern "C"
