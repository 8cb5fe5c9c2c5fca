// The Expect field: expectation members, the cursors over values and fields,
// and the request-level answer.
#include <tuz/http_expect.h>

#include "http_test_util.h"

namespace {

TEST(HttpExpect, MemberTable)
{
    const uint32 V = RIMO_EXPECT_HAS_VALUE, Q = RIMO_EXPECT_VALUE_QUOTED, P = RIMO_EXPECT_HAS_PARAMETERS;
    struct Case {
        const char *member;
        bool ok;
        const char *name, *value, *params;
        uint32 flags;
    } cases[] = {
        {" 100-continue ", true, "100-continue", "", "", RIMO_EXPECT_BARE},
        {"a=b", true, "a", "b", "", V},
        {"a=\"b, c\"", true, "a", "\"b, c\"", "", V | Q},
        {"a=b ; x=1;y=\"2\"", true, "a", "b", "; x=1;y=\"2\"", V | P},
        {"a=b;", true, "a", "b", ";", V | P},
        {"a=b; ;;", true, "a", "b", "; ;;", V | P},
        {"", false, "", "", "", 0},
        {"a b", false, "", "", "", 0},
        {"a =b", false, "", "", "", 0},
        {"a= b", false, "", "", "", 0},
        {"a=", false, "", "", "", 0},
        {"100-continue;x=1", false, "", "", "", 0},
        {"a=b;x", false, "", "", "", 0},
        {"a=b;x =1", false, "", "", "", 0},
        {"a=b;x= 1", false, "", "", "", 0},
        {"a=b c", false, "", "", "", 0},
        {"a=\"b", false, "", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        Unaligned<rimoexpectation> out;
        bool ok = tuzHttpExpectationParse(sv(c.member), out.at());
        rimoexpectation e = out.get();
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            expectValue();
            EXPECT_EQ(e.Element.Data, nullptr);
            EXPECT_EQ(e.Flags, 0u);
            continue;
        }
        EXPECT_EQ(text(e.Element), text(tuzHttpOwsTrim(sv(c.member))));
        EXPECT_EQ(text(e.Name), c.name);
        EXPECT_EQ(text(e.Value), c.value);
        EXPECT_EQ(text(e.Parameters), c.params);
        EXPECT_EQ(e.Flags, c.flags);
    }
}

TEST(HttpExpect, CursorsAndAnswer)
{
    // Value cursor: quoted commas stay inside one member.
    std::string value = "a=\"1,2\", , 100-continue";
    rimoexpectcursor vc;
    tuzHttpExpectCursorInit(&vc);
    rimoexpectation e;
    std::vector<std::string> got;
    while (tuzHttpExpectNext(sv(value), &vc, &e) == RIMO_NEXT_ITEM)
        got.push_back(text(e.Element));
    EXPECT_EQ(got, (std::vector<std::string>{"a=\"1,2\"", "100-continue"}));
    size_t n = 0;
    EXPECT_TRUE(tuzHttpExpectCount(sv(value), &n));
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(tuzHttpExpectValid(sv("100-continue, a b")));
    expectValue();

    Fields f{{"Expect", "100-continue"}, {"Host", "h"}, {"expect", "x=1"}};
    rimoexpectfieldcursor fc;
    tuzHttpExpectFieldCursorInit(&fc);
    got.clear();
    while (tuzHttpExpectFieldNext(f.data(), f.size(), &fc, &e) == RIMO_NEXT_ITEM)
        got.push_back(text(e.Name));
    EXPECT_EQ(got, (std::vector<std::string>{"100-continue", "x"}));

    struct Case {
        std::vector<std::pair<const char *, const char *>> fields;
        rimoexpectresult want;
    } cases[] = {
        {{{"Host", "h"}}, RIMO_EXPECT_NONE},
        {{{"Expect", ""}}, RIMO_EXPECT_NONE},
        {{{"Expect", "100-continue"}}, RIMO_EXPECT_CONTINUE},
        {{{"Expect", "100-Continue"}, {"EXPECT", " , 100-CONTINUE"}}, RIMO_EXPECT_CONTINUE},
        {{{"Expect", "100-Continue=1;a=b"}}, RIMO_EXPECT_UNSUPPORTED},
        {{{"Expect", "100-continue, foo"}}, RIMO_EXPECT_UNSUPPORTED},
        {{{"Expect", "foo"}, {"Expect", "a b"}}, RIMO_EXPECT_ERROR},
        {{{"Expect", "100-continue;x=1"}}, RIMO_EXPECT_ERROR},
    };
    for (const Case &c : cases) {
        std::vector<rimofield> fields;
        for (auto &p : c.fields)
            fields.push_back(rimofield{sv(p.first), sv(p.second)});
        EXPECT_EQ(tuzHttpExpectFields(fields.data(), fields.size()), c.want) << c.fields[0].second;
        if (c.want == RIMO_EXPECT_ERROR)
            expectValue();
    }
    expectNoError();
}

}  // namespace
