// Math helpers: the edge behaviour (NaN, signed zero, infinities, overflow)
// that the plain C library calls do not pin down, and the small-argument
// series of log1p/expm1 checked against the C library's own log1p/expm1.
#include <tuz/error.h>
#include <tuz/math.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

namespace {

bool sameBits(double a, double b) { return std::signbit(a) == std::signbit(b) && (a == b || (a != a && b != b)); }

TEST(MathTest, MinMaxClampEdges)
{
    struct Case {
        double got, expected;
    } cases[] = {
        {tuzMathMax(-0.0, 0.0), 0.0},
        {tuzMathMax(0.0, -0.0), 0.0},
        {tuzMathMax(-0.0, -0.0), -0.0},
        {tuzMathMin(0.0, -0.0), -0.0},
        {tuzMathMin(-0.0, 0.0), -0.0},
        {tuzMathMin(0.0, 0.0), 0.0},
        {tuzMathMax(NAN, 1.0), NAN},
        {tuzMathMax(1.0, NAN), NAN},
        {tuzMathMin(2.0, -3.0), -3.0},
        {tuzMathMax(2.0, -3.0), 2.0},
        {tuzMathClamp(5, 10, 0), 5},
        {tuzMathClamp(-1, 10, 0), 0},
        {tuzMathClamp(11, 0, 10), 10},
        {tuzMathClamp(NAN, 0, 1), NAN},
        {tuzMathClamp(0.5, NAN, 1), NAN},
        {tuzMathClamp(0.5, 0, NAN), NAN},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(sameBits(c.got, c.expected)) << c.got << " vs " << c.expected;
    // The left NaN wins when both are NaN.
    double left = std::nan("1"), right = std::nan("2");
    uint64_t lb, gb;
    double got = tuzMathMin(left, right);
    memcpy(&lb, &left, 8);
    memcpy(&gb, &got, 8);
    EXPECT_EQ(lb, gb);
}

TEST(MathTest, SignTruncFractCbrtHypot)
{
    EXPECT_EQ(tuzMathSign(-0.0), 0);
    EXPECT_EQ(tuzMathSign(NAN), 0);
    EXPECT_EQ(tuzMathSign(-2.5), -1);
    EXPECT_EQ(tuzMathSign(INFINITY), 1);
    EXPECT_EQ(tuzMathFract(-1.25), 0.75);
    EXPECT_EQ(tuzMathTrunc(-1.5), -1.0);
    EXPECT_EQ(tuzMathTrunc(2.7), 2.0);
    EXPECT_TRUE(sameBits(tuzMathTrunc(-0.0), -0.0));
    EXPECT_TRUE(sameBits(tuzMathTrunc(-0.5), -0.0));
    EXPECT_TRUE(sameBits(tuzMathTrunc(-INFINITY), -INFINITY));
    EXPECT_EQ(tuzMathMod(-7, 3), -1.0);
    EXPECT_EQ(tuzMathCbrt(-27), -3.0);
    EXPECT_EQ(tuzMathCbrt(8), 2.0);
    EXPECT_TRUE(sameBits(tuzMathCbrt(-0.0), -0.0));
    EXPECT_TRUE(sameBits(tuzMathCbrt(INFINITY), INFINITY));
    EXPECT_TRUE(tuzMathIsNaN(tuzMathCbrt(NAN)));
    EXPECT_NEAR(tuzMathCbrt(1e-300), 1e-100, 1e-114);
    EXPECT_DOUBLE_EQ(tuzMathHypot(3e300, 4e300), 5e300);
    EXPECT_EQ(tuzMathHypot(INFINITY, NAN), INFINITY);
    EXPECT_EQ(tuzMathHypot(NAN, -INFINITY), INFINITY);
    EXPECT_TRUE(tuzMathIsNaN(tuzMathHypot(NAN, 1)));
    EXPECT_TRUE(sameBits(tuzMathHypot(-0.0, 0.0), 0.0));
    EXPECT_DOUBLE_EQ(tuzMathHypot(-3e-300, 4e-300), 5e-300);
}

TEST(MathTest, ClassificationAndConversions)
{
    EXPECT_TRUE(tuzMathIsNaN(NAN));
    EXPECT_FALSE(tuzMathIsNaN(INFINITY));
    EXPECT_TRUE(tuzMathIsInf(-INFINITY));
    EXPECT_FALSE(tuzMathIsInf(DBL_MAX));
    EXPECT_TRUE(tuzMathIsFinite(-DBL_MAX));
    EXPECT_FALSE(tuzMathIsFinite(NAN));
    EXPECT_FALSE(tuzMathIsFinite(INFINITY));
    EXPECT_DOUBLE_EQ(tuzMathRad(180), TUZ_PI);
    EXPECT_DOUBLE_EQ(tuzMathDeg(TUZ_PI), 180);
    EXPECT_DOUBLE_EQ(TUZ_TAU, 2 * M_PI);
    EXPECT_DOUBLE_EQ(tuzMathLog2(1024), 10);
    EXPECT_EQ(tuzMathExp2(10), 1024);
    EXPECT_EQ(tuzMathExp2(-1), 0.5);
}

TEST(MathTest, Log1pExpm1KeepPrecisionForTinyArguments)
{
    EXPECT_TRUE(sameBits(tuzMathLog1p(-0.0), -0.0));
    EXPECT_TRUE(sameBits(tuzMathExpm1(-0.0), -0.0));
    // log(1 + 1e-10) loses about six digits; the series keeps them all.
    EXPECT_DOUBLE_EQ(tuzMathLog1p(1e-10), std::log1p(1e-10));
    EXPECT_DOUBLE_EQ(tuzMathExpm1(1e-10), std::expm1(1e-10));
    EXPECT_NE(std::log(1 + 1e-10), std::log1p(1e-10));
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> small(-1e-4, 1e-4);
    for (int i = 0; i < 10000; ++i) {
        double x = small(rng) * std::pow(10.0, -double(rng() % 200));
        EXPECT_NEAR(tuzMathLog1p(x), std::log1p(x), std::fabs(std::log1p(x)) * 4e-16) << x;
        EXPECT_NEAR(tuzMathExpm1(x), std::expm1(x), std::fabs(std::expm1(x)) * 4e-16) << x;
    }
    EXPECT_DOUBLE_EQ(tuzMathLog1p(1.0), std::log(2.0));
    EXPECT_DOUBLE_EQ(tuzMathExpm1(1.0), M_E - 1);
}

TEST(MathTest, NearEquality)
{
    tuzClearError();
    EXPECT_TRUE(tuzMathNear(1.0, 1.0 + 1e-12, 0, 1e-9));
    EXPECT_FALSE(tuzMathNear(1.0, 1.0 + 1e-12, 0, 0));
    EXPECT_TRUE(tuzMathNear(INFINITY, INFINITY, 0, 0));
    EXPECT_TRUE(tuzMathNear(0.0, -0.0, 0, 0));
    EXPECT_FALSE(tuzMathNear(INFINITY, DBL_MAX, 1e308, 1));
    EXPECT_FALSE(tuzMathNear(NAN, NAN, 1, 1));
    EXPECT_TRUE(tuzMathNear(-1e308, 1e308, 0, 2));
    EXPECT_FALSE(tuzMathNear(-1e308, 1e308, 0, 1.5));
    EXPECT_TRUE(tuzMathNear(-1.0, 1.0, 2.0, 0));
    EXPECT_FALSE(tuzMathNear(-1.0, 1.0, 1.5, 0));
    EXPECT_TRUE(tuzMathNear(100, 101, 1, 0));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzMathNear(1, 1, -1, 0));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_FALSE(tuzMathNear(1, 1, 0, NAN));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_TRUE(tuzMathIntNear(INT64_MIN, INT64_MAX, UINT64_MAX));
    EXPECT_FALSE(tuzMathIntNear(INT64_MIN, INT64_MAX, UINT64_MAX - 1));
    EXPECT_TRUE(tuzMathIntNear(5, 3, 2));
    EXPECT_FALSE(tuzMathIntNear(3, 5, 1));
}

}  // namespace
