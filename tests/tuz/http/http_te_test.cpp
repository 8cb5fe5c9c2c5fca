// The TE field: the member rule with weights and transfer parameters, the
// value and field cursors, and the summaries over every TE field.
#include <tuz/http_te.h>

#include "http_test_util.h"

namespace {

TEST(HttpTe, MemberTable)
{
    const uint32 T = RIMO_TE_CODING_TRAILERS, P = RIMO_TE_CODING_HAS_PARAMETERS, W = RIMO_TE_CODING_HAS_WEIGHT;
    struct Case {
        const char *member;
        bool ok;
        const char *coding = "", *params = "";
        size_t count = 0;
        uint16 quality = 0;
        uint32 flags = 0;
    } cases[] = {
        {" trailers ", true, "trailers", "", 0, 1000, T},
        {"TRAILERS", true, "TRAILERS", "", 0, 1000, T},
        {"deflate;q=0.5", true, "deflate", "", 0, 500, W},
        {"gzip;level=1", true, "gzip", "level=1", 1, 1000, P},
        {"gzip ; a=1; b=\"x;y\" ;Q=0", true, "gzip", "a=1; b=\"x;y\"", 2, 0, P | W},
        {"gzip;q=1.000 ", true, "gzip", "", 0, 1000, W},
        {"chunked", true, "chunked", "", 0, 1000, 0},
        {"trailers;q=0.5", false},
        {"trailers;x=1", false},
        {"deflate;q = 0.5", false},
        {"deflate;q =0.5", false},
        {"deflate;q= 0.5", false},
        {"deflate;q=0.5;x=1", false},
        {"deflate;q=\"0.5\"", false},
        {"deflate;q=1.5", false},
        {"gzip;level", false},
        {"gzip;", false},
        {"gzip; ", false},
        {"gzip;;a=1", false},
        {"gzip a", false},
        {";q=1", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        Unaligned<rimotecoding> out;
        bool ok = tuzHttpTeCodingParse(sv(c.member), out.at());
        rimotecoding t = out.get();
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            expectValue();
            EXPECT_EQ(t.Element.Data, nullptr);
            EXPECT_EQ(t.Quality, 0);
            continue;
        }
        EXPECT_EQ(text(t.Element), text(tuzHttpOwsTrim(sv(c.member))));
        EXPECT_EQ(text(t.Coding), c.coding);
        EXPECT_EQ(text(t.Parameters), c.params);
        EXPECT_EQ(t.ParameterCount, c.count);
        EXPECT_EQ(t.Quality, c.quality);
        EXPECT_EQ(t.Flags, c.flags);
    }
}

TEST(HttpTe, CursorsAndSummaries)
{
    // The Part's example, split over two fields with another field between.
    Fields f{{"TE", "trailers, deflate;q=0.5"}, {"Host", "h"}, {"te", " , gzip;level=1"}};
    rimotefieldcursor fc;
    tuzHttpTeFieldCursorInit(&fc);
    rimotecoding c;
    std::vector<std::string> got;
    while (tuzHttpTeFieldNext(f.data(), f.size(), &fc, &c) == RIMO_NEXT_ITEM)
        got.push_back(text(c.Coding) + "/" + std::to_string(c.Quality) + "/" + std::to_string(c.ParameterCount));
    EXPECT_EQ(got, (std::vector<std::string>{"trailers/1000/0", "deflate/500/0", "gzip/1000/1"}));
    EXPECT_EQ(fc.Field, f.size());
    EXPECT_EQ(tuzHttpTeFieldNext(f.data(), f.size(), &fc, &c), RIMO_NEXT_END);

    rimoteinfo info;
    ASSERT_TRUE(tuzHttpTeParse(f.data(), f.size(), &info));
    EXPECT_EQ(info.FieldCount, 2u);
    EXPECT_EQ(info.CodingCount, 3u);
    EXPECT_EQ(info.TransferCodingCount, 2u);
    EXPECT_EQ(info.Flags, uint32(RIMO_TE_PRESENT | RIMO_TE_ACCEPTS_TRAILERS | RIMO_TE_HAS_TRANSFER_CODINGS));
    EXPECT_EQ(tuzHttpTeAcceptsTrailers(f.data(), f.size()), RIMO_NEXT_ITEM);
    EXPECT_EQ(tuzHttpTeQuality(f.data(), f.size(), sv("DEFLATE")), 500);
    EXPECT_EQ(tuzHttpTeQuality(f.data(), f.size(), sv("br")), 0);
    expectNoError();

    // The highest weight wins; an empty TE field is present but lists nothing.
    Fields g{{"TE", "gzip;q=0.2, gzip;q=0.7"}, {"TE", ""}};
    EXPECT_EQ(tuzHttpTeQuality(g.data(), g.size(), sv("gzip")), 700);
    EXPECT_EQ(tuzHttpTeAcceptsTrailers(g.data(), g.size()), RIMO_NEXT_END);
    ASSERT_TRUE(tuzHttpTeParse(g.data(), g.size(), &info));
    EXPECT_EQ(info.FieldCount, 2u);
    EXPECT_EQ(info.Flags, uint32(RIMO_TE_PRESENT | RIMO_TE_HAS_TRANSFER_CODINGS));
    ASSERT_TRUE(tuzHttpTeParse(nullptr, 0, &info));
    EXPECT_EQ(info.Flags, 0u);

    // A syntax error anywhere fails before any member comes out, and clears the summary.
    Fields bad{{"TE", "gzip"}, {"TE", "trailers;q=1"}};
    rimotefieldcursor bc;
    tuzHttpTeFieldCursorInit(&bc);
    EXPECT_EQ(tuzHttpTeFieldNext(bad.data(), bad.size(), &bc, &c), RIMO_NEXT_ERROR);
    expectValue();
    EXPECT_EQ(bc.Validated, 0);
    info.FieldCount = 9;
    EXPECT_FALSE(tuzHttpTeParse(bad.data(), bad.size(), &info));
    expectValue();
    EXPECT_EQ(info.FieldCount, 0u);
    EXPECT_EQ(tuzHttpTeAcceptsTrailers(bad.data(), bad.size()), RIMO_NEXT_ERROR);
    expectValue();
    EXPECT_EQ(tuzHttpTeQuality(bad.data(), bad.size(), sv("gzip")), 0);
    expectValue();
    // The name asked for must be a coding token, never trailers.
    EXPECT_EQ(tuzHttpTeQuality(f.data(), f.size(), sv("trailers")), 0);
    expectValue();
    EXPECT_EQ(tuzHttpTeQuality(f.data(), f.size(), sv("a b")), 0);
    expectValue();

    // Value cursor, Valid and Count; quoted commas stay inside a member.
    std::string value = "a;x=\"1,2\", ,trailers";
    rimotecursor vc;
    tuzHttpTeCursorInit(&vc);
    got.clear();
    while (tuzHttpTeNext(sv(value), &vc, &c) == RIMO_NEXT_ITEM)
        got.push_back(text(c.Element));
    EXPECT_EQ(got, (std::vector<std::string>{"a;x=\"1,2\"", "trailers"}));
    size_t n = 7;
    EXPECT_TRUE(tuzHttpTeCount(sv(value), &n));
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(tuzHttpTeCount(sv("a, b;q=2"), &n));
    expectValue();
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(tuzHttpTeValid(sv("")));
    // A cursor moved without validation is refused.
    rimotecursor forged{3, 0};
    EXPECT_EQ(tuzHttpTeNext(sv(value), &forged, &c), RIMO_NEXT_ERROR);
    expectArgument();
}

}  // namespace
