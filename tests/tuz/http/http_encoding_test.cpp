// Content codings: names, the Content-Encoding walk, plan and writer, and
// Accept-Encoding records, qualities and the choice of a response coding.
#include <tuz/http_encoding.h>

#include "http_test_util.h"

namespace {

TEST(HttpEncoding, CodingNames)
{
    const struct {
        const char *token;
        rimocoding coding;
    } cases[] = {{"gzip", RIMO_CODING_GZIP},
                 {"X-GZIP", RIMO_CODING_GZIP},
                 {"Deflate", RIMO_CODING_DEFLATE},
                 {"identity", RIMO_CODING_IDENTITY},
                 {"br", RIMO_CODING_NONE},
                 {"gzip ", RIMO_CODING_NONE},
                 {"", RIMO_CODING_NONE}};
    for (auto c : cases)
        EXPECT_EQ(tuzHttpCodingParse(sv(c.token)), c.coding) << c.token;
    EXPECT_EQ(text(tuzHttpCodingName(RIMO_CODING_GZIP)), "gzip");
    EXPECT_EQ(text(tuzHttpCodingName(RIMO_CODING_DEFLATE)), "deflate");
    EXPECT_EQ(text(tuzHttpCodingName(RIMO_CODING_IDENTITY)), "identity");
    for (int other : {0, 3, 8, -1})
        EXPECT_EQ(tuzHttpCodingName(rimocoding(other)).Data, nullptr);
    expectNoError();
    EXPECT_EQ(tuzHttpCodingParse(xstrview{nullptr, 2}), RIMO_CODING_NONE);
    expectArgument();
}

TEST(HttpEncoding, ContentEncodingWalkPlanAndWrite)
{
    // The Part's example: two fields, gzip then x-gzip and br.
    Fields f{{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}, {"content-encoding", "x-gzip, br"}};
    rimocontentencodingcursor cur;
    tuzHttpContentEncodingCursorInit(&cur);
    rimocontentencodingitem item;
    std::vector<std::pair<std::string, rimocoding>> got;
    while (tuzHttpContentEncodingNext(f.data(), f.size(), &cur, &item) == RIMO_NEXT_ITEM)
        got.emplace_back(text(item.Token), item.Coding);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, rimocoding>>{
                       {"gzip", RIMO_CODING_GZIP}, {"x-gzip", RIMO_CODING_GZIP}, {"br", RIMO_CODING_NONE}}));
    EXPECT_EQ(cur.Field, f.size());

    Unaligned<rimocontentencodingplan> plan;
    ASSERT_TRUE(tuzHttpContentEncodingPlan(f.data(), f.size(), plan.at()));
    rimocontentencodingplan p = plan.get();
    EXPECT_EQ(p.FieldCount, 2u);
    EXPECT_EQ(p.CodingCount, 3u);
    EXPECT_EQ(p.DecoderCount, 2u);
    EXPECT_EQ(p.UnknownCount, 1u);
    EXPECT_EQ(p.JoinedSize, 16u);
    EXPECT_EQ(p.Flags,
              uint32(RIMO_CONTENT_ENCODING_PRESENT | RIMO_CONTENT_ENCODING_UNKNOWN | RIMO_CONTENT_ENCODING_LEGACY));
    expectWrites([&](void *o, size_t c, size_t *n) { return tuzHttpContentEncodingWrite(f.data(), f.size(), o, c, n); },
                 "gzip, x-gzip, br");

    // Empty values count in the joined size; identity sets its flag only.
    Fields e{{"Content-Encoding", ""}, {"Content-Encoding", "identity"}, {"Content-Encoding", ""}};
    ASSERT_TRUE(tuzHttpContentEncodingPlan(e.data(), e.size(), &p));
    EXPECT_EQ(p.CodingCount, 1u);
    EXPECT_EQ(p.DecoderCount, 0u);
    EXPECT_EQ(p.Flags, uint32(RIMO_CONTENT_ENCODING_PRESENT | RIMO_CONTENT_ENCODING_IDENTITY));
    expectWrites([&](void *o, size_t c, size_t *n) { return tuzHttpContentEncodingWrite(e.data(), e.size(), o, c, n); },
                 ", identity, ");
    ASSERT_TRUE(tuzHttpContentEncodingPlan(nullptr, 0, &p));
    EXPECT_EQ(p.Flags, 0u);
    expectWrites([&](void *o, size_t c, size_t *n) { return tuzHttpContentEncodingWrite(nullptr, 0, o, c, n); }, "");

    // The walk validates lazily and keeps its cursor on ERROR; plan and writer refuse at once.
    Fields bad{{"Content-Encoding", "gzip"}, {"Content-Encoding", "deflate;q=1"}};
    tuzHttpContentEncodingCursorInit(&cur);
    EXPECT_EQ(tuzHttpContentEncodingNext(bad.data(), bad.size(), &cur, &item), RIMO_NEXT_ITEM);
    rimocontentencodingcursor kept = cur;
    EXPECT_EQ(tuzHttpContentEncodingNext(bad.data(), bad.size(), &cur, &item), RIMO_NEXT_ERROR);
    expectValue();
    EXPECT_EQ(cur.Field, kept.Field);
    EXPECT_EQ(cur.Offset, kept.Offset);
    EXPECT_EQ(item.Token.Data, nullptr);
    p.FieldCount = 5;
    EXPECT_FALSE(tuzHttpContentEncodingPlan(bad.data(), bad.size(), &p));
    expectValue();
    EXPECT_EQ(p.FieldCount, 0u);
    expectRefuses(
        [&](void *o, size_t c, size_t *n) { return tuzHttpContentEncodingWrite(bad.data(), bad.size(), o, c, n); },
        expectValue);
    // A cursor off the array, or inside a field of another name, is refused.
    for (rimocontentencodingcursor forged :
         {rimocontentencodingcursor{4, 0}, rimocontentencodingcursor{1, 2}, rimocontentencodingcursor{0, 9}}) {
        EXPECT_EQ(tuzHttpContentEncodingNext(f.data(), f.size(), &forged, &item), RIMO_NEXT_ERROR);
        expectArgument();
    }
    // The writer never writes over a field it reads.
    std::string text = "Content-Encoding gzip";
    rimofield overlap{xstrview{text.data(), 16}, xstrview{text.data() + 17, 4}};
    size_t n;
    EXPECT_FALSE(tuzHttpContentEncodingWrite(&overlap, 1, text.data() + 17, 4, &n));
    expectArgument();
}

TEST(HttpEncoding, AcceptEncodingQualitiesAndSelection)
{
    const int G = RIMO_CODING_GZIP, D = RIMO_CODING_DEFLATE, I = RIMO_CODING_IDENTITY, N = RIMO_CODING_NONE;
    struct Case {
        std::vector<const char *> values; // one Accept-Encoding field each; empty: no field
        uint16 gzip, deflate, identity;
        uint32 available;
        int preferred, chosen;
    } cases[] = {
        {{"gzip;q=0, *"}, 0, 1000, 1000, G | D, N, D},
        {{"*;q=0"}, 0, 0, 0, G | D | I, N, N},
        {{}, 1000, 1000, 1000, G | D | I, D, D},
        {{}, 1000, 1000, 1000, G | D | I, N, G},
        {{""}, 0, 0, 1000, G | D | I, G, I},
        {{"deflate;q=0.5, gzip;q=0.5"}, 500, 500, 1000, G | D, N, G},
        {{"deflate;q=0.5, gzip;q=0.5"}, 500, 500, 1000, G | D, D, D},
        {{"deflate;q=0.5, gzip;q=0.4"}, 400, 500, 1000, G | D | I, G, I},
        {{"GZIP;q=0.3", "gzip;Q=0.6, x-gzip;q=1"}, 600, 0, 1000, G | D, N, G},
        {{"identity;q=0, *;q=0.1"}, 100, 100, 0, I, I, N},
        {{"*;q=0.2"}, 200, 200, 1000, I | D, D, I},
        {{"br, compress"}, 0, 0, 1000, G, N, N},
        {{"gzip"}, 1000, 0, 1000, D, G, N},
        {{"gzip;q=0"}, 0, 0, 1000, G, G, N},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.values.empty() ? "<none>" : c.values[0]);
        std::vector<std::string> hold;
        std::vector<rimofield> fields{rimofield{sv("Host"), sv("h")}};
        for (const char *v : c.values)
            fields.push_back(rimofield{sv("Accept-Encoding"), sv(v)});
        Unaligned<rimoacceptencoding> rec;
        ASSERT_TRUE(tuzHttpAcceptEncodingParse(fields.data(), fields.size(), rec.at()));
        EXPECT_TRUE(tuzHttpAcceptEncodingValid(rec.at()));
        EXPECT_EQ(tuzHttpAcceptEncodingQuality(rec.at(), RIMO_CODING_GZIP), c.gzip);
        EXPECT_EQ(tuzHttpAcceptEncodingQuality(rec.at(), RIMO_CODING_DEFLATE), c.deflate);
        EXPECT_EQ(tuzHttpAcceptEncodingQuality(rec.at(), RIMO_CODING_IDENTITY), c.identity);
        EXPECT_EQ(tuzHttpAcceptEncodingSelect(rec.at(), c.available, rimocoding(c.preferred)), rimocoding(c.chosen));
        expectNoError();
    }

    // Adding field by field gives the same record; a failed add changes nothing.
    rimoacceptencoding r;
    tuzHttpAcceptEncodingInit(&r);
    ASSERT_TRUE(tuzHttpAcceptEncodingAdd(&r, sv("gzip;q=0.3")));
    rimoacceptencoding before = r;
    EXPECT_FALSE(tuzHttpAcceptEncodingAdd(&r, sv("deflate, gzip;level=1")));
    expectValue();
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    ASSERT_TRUE(tuzHttpAcceptEncodingAdd(&r, sv("*;q=0.9")));
    EXPECT_EQ(r.Gzip, 300);
    EXPECT_EQ(r.Wildcard, 900);
    EXPECT_EQ(r.Flags,
              uint32(RIMO_ACCEPT_ENCODING_PRESENT | RIMO_ACCEPT_ENCODING_GZIP | RIMO_ACCEPT_ENCODING_WILDCARD));
    // A failed parse clears its output.
    Fields bad{{"Accept-Encoding", "gzip"}, {"Accept-Encoding", "deflate;q=2"}};
    EXPECT_FALSE(tuzHttpAcceptEncodingParse(bad.data(), bad.size(), &r));
    expectValue();
    EXPECT_EQ(r.Flags, 0u);

    // Records nothing could produce, and codings outside the three, are refused.
    const rimoacceptencoding forged[] = {
        {1001, 0, 0, 0, 0x3}, {5, 0, 0, 0, 0x1}, {0, 0, 0, 0, 0x2}, {0, 0, 0, 0, 0x21}};
    for (auto f : forged) {
        EXPECT_FALSE(tuzHttpAcceptEncodingValid(&f));
        expectNoError();
        EXPECT_EQ(tuzHttpAcceptEncodingQuality(&f, RIMO_CODING_GZIP), 0);
        expectArgument();
    }
    EXPECT_FALSE(tuzHttpAcceptEncodingValid(nullptr));
    tuzHttpAcceptEncodingInit(&r);
    EXPECT_EQ(tuzHttpAcceptEncodingQuality(&r, RIMO_CODING_NONE), 0);
    expectArgument();
    EXPECT_EQ(tuzHttpAcceptEncodingSelect(&r, 0x8, RIMO_CODING_NONE), RIMO_CODING_NONE);
    expectArgument();
    EXPECT_EQ(tuzHttpAcceptEncodingSelect(&r, 0x7, rimocoding(3)), RIMO_CODING_NONE);
    expectArgument();
}

}  // namespace
