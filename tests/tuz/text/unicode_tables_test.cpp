// The generated Unicode 15.1 tables against the Unicode data package they
// were made from, range by range and fold by fold, through the readers the
// runtime uses; and the committed source against a fresh generation. The
// package is installed with npm into the build tree when it is not there.
#include "text/unicode_tables.h"

#include "tuz/text/unicode_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace unicode_package;

/* The same text as the generator's --dump, from the compiled tables. */
std::string dumpTables()
{
    using namespace tuz::unicode;
    std::ostringstream out;
    out << std::uppercase << std::hex;
    for (const Property &p : kProperties) {
        out << std::string(p.Name, p.NameSize);
        RangeReader r(p);
        uint32_t lo, hi;
        while (r.next(&lo, &hi))
            out << ' ' << lo << '-' << hi;
        out << '\n';
    }
    for (size_t i = 0; i < kFoldCount; i++)
        out << "fold " << kFoldPoints[i] << ' ' << (kFoldNext[i] & ~kFoldTarget) << ' '
            << ((kFoldNext[i] & kFoldTarget) ? 1 : 0) << '\n';
    return out.str();
}

}  // namespace

TEST(UnicodeTables, EqualTheUnicodeData)
{
    if (!available())
        GTEST_SKIP() << "the npm package @unicode/unicode-15.1.0 cannot be installed here";
    std::string want = dump();
    ASSERT_FALSE(want.empty());
    std::string have = dumpTables();
    // Line by line, so a failure names the property or fold that differs.
    std::istringstream a(want), b(have);
    std::string la, lb;
    while (std::getline(a, la)) {
        ASSERT_TRUE(std::getline(b, lb)) << "missing: " << la.substr(0, 80);
        ASSERT_EQ(la, lb);
    }
    EXPECT_FALSE(std::getline(b, lb)) << "extra: " << lb.substr(0, 80);
}

TEST(UnicodeTables, CommittedSourceIsCurrent)
{
    if (!available())
        GTEST_SKIP() << "the npm package @unicode/unicode-15.1.0 cannot be installed here";
    std::string fresh = run(generator() + " --package " + kPackage);
    std::ifstream f(std::string(NUVO_SOURCE_DIR) + "/lib/tuz/src/text/unicode_tables_data.h");
    std::stringstream committed;
    committed << f.rdbuf();
    EXPECT_EQ(fresh, committed.str());
}

TEST(UnicodeTables, LookupsAndFolding)
{
    using namespace tuz::unicode;
    ASSERT_NE(propertyFind("Greek", 5), nullptr);
    EXPECT_EQ(propertyFind("greek", 5), nullptr);
    EXPECT_EQ(propertyFind("Gree", 4), nullptr);
    EXPECT_EQ(propertyFind("Unknown", 7), nullptr);
    EXPECT_EQ(propertyFind("Cn", 2), nullptr);
    EXPECT_NE(propertyFind("Zs", 2), nullptr);
    EXPECT_NE(propertyFind("Zanabazar_Square", 16), nullptr);
    EXPECT_NE(propertyFind("Adlam", 5), nullptr);
    // CJK Extension I (new in 15.1) is Han.
    const Property *han = propertyFind("Han", 3);
    RangeReader r(*han);
    bool extI = false;
    uint32_t lo, hi;
    while (r.next(&lo, &hi))
        extI |= lo <= 0x2EBF0 && hi >= 0x2EE5D;
    EXPECT_TRUE(extI);

    struct Fold {
        uint32_t c, folded;
    } folds[] = {{'A', 'a'}, {'a', 'a'}, {0x212A, 'k'}, {0x17F, 's'}, {0x1E9E, 0xDF}, {0x3A3, 0x3C3},
                 {0x3C2, 0x3C3}, {0x1C4, 0x1C6}, {0x1C5, 0x1C6}, {0x130, 0x130}, {0x131, 0x131},
                 {0x10400, 0x10428}, {'1', '1'}};
    for (const Fold &f : folds)
        EXPECT_EQ(simpleFold(f.c), f.folded) << std::hex << f.c;
    // Orbits are cycles: {K, k, KELVIN SIGN}.
    EXPECT_EQ(caseOrbitNext('K'), uint32_t('k'));
    EXPECT_EQ(caseOrbitNext('k'), 0x212Au);
    EXPECT_EQ(caseOrbitNext(0x212A), uint32_t('K'));
    EXPECT_EQ(caseOrbitNext(0x130), 0x130u);
}
