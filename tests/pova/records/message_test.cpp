// Content parts and messages: strict UTF-8 and JSON gates on every setter,
// failure atomicity (also under allocation failure), the content/parts
// invariant, the deep copy, the token estimates and the conversion of a
// completed response into an assistant message.
#include "pova/pova_test_util.h"

#include <tuz/memory.h>

#include <cstring>
#include <string>
#include <vector>

using namespace povatest;

namespace {

// One case of every class of bytes the strict rule refuses.
const std::vector<std::pair<const char *, std::string>> kBadUtf8 = {
    {"overlong two-byte C0 80", "a\xC0\x80"},
    {"overlong lead C1", "\xC1\xBF"},
    {"overlong three-byte", "\xE0\x80\xAF"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
    {"surrogate ED A0 80", "\xED\xA0\x80"},
    {"surrogate ED BF BF", "x\xED\xBF\xBFy"},
    {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80"},
    {"lead F5", "\xF5\x80\x80\x80"},
    {"lead FF", "\xFF"},
    {"lone continuation", "ok\x80"},
    {"truncated two-byte", "\xC3"},
    {"truncated three-byte", "\xE2\x82"},
    {"truncated four-byte", "\xF0\x9F\x98"},
    {"continuation replaced by ASCII", "\xE2\x28\xA1"},
};

// Mostly the edges of the valid ranges: U+0080 and U+07FF for two bytes, U+0800 and U+FFFF for
// three, U+10000 and U+10FFFF for four, and U+D7FF and U+E000 on either side of the surrogates.
const std::vector<std::string> kGoodUtf8 = {
    "", "plain", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
    "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
};

// Every text setter of parts and messages, as one call on a target that
// already holds a value, and the description of that target.
struct TextSetter {
    const char *name;
    // Takes both a part and a message so that one signature fits all setters; an entry ignores the
    // target it does not write.
    std::function<bool(pova_part *, pova_message *, const char *)> set;
};

// The names are more than labels: the test below looks for "Image" in them to find the setters
// that refuse an empty text.
const std::vector<TextSetter> kTextSetters = {
    {"povaPartSetText", [](pova_part *p, pova_message *, const char *t) { return povaPartSetText(p, t); }},
    {"povaMessageSetContent",
     [](pova_part *, pova_message *m, const char *t) { return povaMessageSetContent(m, t); }},
    {"povaMessageSetReasoning",
     [](pova_part *, pova_message *m, const char *t) { return povaMessageSetReasoning(m, t); }},
    {"povaPartSetImageUrl url",
     [](pova_part *p, pova_message *, const char *t) { return povaPartSetImageUrl(p, t, "image/png"); }},
    {"povaPartSetImageData media type",
     [](pova_part *p, pova_message *, const char *t) { return povaPartSetImageData(p, "x", 1, t); }},
};

// The text goes in first and survives, because the byte setters leave sText alone. The part then
// has a text, bytes and a media type that a failed setter could damage.
void fillPart(pova_part *p)
{
    ASSERT_TRUE(povaPartSetText(p, "old text"));
    ASSERT_TRUE(povaPartSetImageData(p, "old", 3, "image/old"));
}

// Uses content rather than parts, since a message holds only one of the two. The remaining fields
// are filled so that a refused call has something to lose in each.
void fillMessage(pova_message *m)
{
    ASSERT_TRUE(povaMessageSetContent(m, "old content"));
    ASSERT_TRUE(povaMessageSetReasoning(m, "old reasoning"));
    ASSERT_TRUE(povaMessageSetToolCallId(m, "call-1"));
    ASSERT_TRUE(povaMessageSetNative(m, "{\"old\":1}"));
    ASSERT_TRUE(povaMessageAddToolCall(m, "c1", "run", "{\"a\":1}"));
}

}  // namespace

TEST(PovaMessage, InvalidUtf8LeavesEveryTextSetterTargetUnchanged)
{
    for (const TextSetter &s : kTextSetters) {
        for (const auto &[label, bytes] : kBadUtf8) {
            Part p;
            Message m;
            fillPart(&p);
            fillMessage(&m);
            // The raw pointers are kept besides the descriptions, because a setter that freed the
            // old text and stored an equal copy would pass a comparison by value.
            const char *oldText = p.p.sText, *oldContent = m->sContent;
            std::string part = describe(p.p), msg = describe(m.m);
            // Counted after both targets are filled, so that any difference after the refused call
            // is a block it leaked or released.
            size_t live = liveBlocks();
            EXPECT_FALSE(s.set(&p, &m, bytes.c_str())) << s.name << ": " << label;
            EXPECT_EQ(describe(p.p), part) << s.name << ": " << label;
            EXPECT_EQ(describe(m.m), msg) << s.name << ": " << label;
            EXPECT_EQ(p.p.sText, oldText) << "the old text itself stays";
            EXPECT_EQ(m->sContent, oldContent);
            EXPECT_EQ(liveBlocks(), live) << s.name << ": " << label;
        }
        for (const std::string &good : kGoodUtf8) {
            Part p;
            Message m;
            if (good.empty() && std::string(s.name).find("Image") != std::string::npos)
                continue;  // URL and media type must be non-empty
            EXPECT_TRUE(s.set(&p, &m, good.c_str())) << s.name << ": " << good;
        }
    }
}

TEST(PovaMessage, Utf8RuleMatchesAReferenceDecoderOverAllShortSequences)
{
    // The rule written out: scalar values of 1 to 4 bytes in shortest form,
    // no surrogates, nothing above U+10FFFF.
    auto reference = [](const std::string &s) {
        size_t i = 0;
        while (i < s.size()) {
            auto b = static_cast<unsigned char>(s[i]);
            // Bytes 80 to C1 and F5 to FF get length 0 and are refused as leads: continuations,
            // leads that could only start overlong forms, and leads beyond U+10FFFF.
            size_t n = b < 0x80                ? 1
                       : b >= 0xC2 && b <= 0xDF ? 2
                       : b >= 0xE0 && b <= 0xEF ? 3
                       : b >= 0xF0 && b <= 0xF4 ? 4
                                                : 0;
            if (!n || i + n > s.size())
                return false;
            // The mask keeps the payload bits of the lead: 1F for two bytes, 0F for three, 07 for
            // four. For E2 82 AC the value goes 2, then 82, then 20AC, as each continuation adds
            // six bits.
            uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
            for (size_t k = 1; k < n; k++) {
                auto c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80)
                    return false;
                cp = cp << 6 | (c & 0x3F);
            }
            // Indexed by sequence length, the smallest value that needs that many bytes. E0 80 AF
            // decodes to 2F, below 800, and is refused as overlong.
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
                return false;
            i += n;
        }
        return true;
    };
    Part p;
    size_t checked = 0;
    // A failure is added only on a mismatch, which keeps the hundreds of thousands of agreeing
    // cases cheap and silent. The same part is reused, so a text also replaces whatever was
    // accepted before it.
    auto check = [&](const std::string &s) {
        bool expected = reference(s);
        if (povaPartSetText(&p, s.c_str()) != expected)
            ADD_FAILURE() << "bytes " << testing::PrintToString(s) << " expected " << expected;
        checked++;
    };
    // Bytes start at 1 because a zero would end the C string, and the setter would then judge a
    // shorter text than the reference does.
    for (int a = 1; a < 256; a++) {
        check(std::string(1, char(a)));
        for (int b = 1; b < 256; b++) {
            std::string two{char(a), char(b)};
            check(two);
            // Third bytes matter only after leads of three or four bytes. The range 70 to C7
            // covers the continuations 80 to BF and some bytes on either side of them.
            if (a >= 0xE0 && a <= 0xF4)
                for (int c = 0x70; c < 0xC8; c++) {
                    check(two + char(c));
                    // The fourth byte is always a valid continuation, so the verdict depends on
                    // the first three; second bytes that are no continuation were already tried in
                    // the shorter forms.
                    if (a >= 0xF0 && b >= 0x80 && b < 0xC0)
                        check(two + char(c) + "\x80");
                }
        }
    }
    // One- and two-byte texts alone come to 255 + 255 x 255 = 65280, so passing this bound
    // requires the longer sequences to have run.
    EXPECT_GT(checked, 65536u);
}

TEST(PovaMessage, PartSettersFollowTheirRules)
{
    Part p;
    EXPECT_TRUE(povaPartSetText(&p, nullptr));
    EXPECT_STREQ(p.p.sText, "") << "NULL stores an empty text";
    EXPECT_EQ(p.p.eKind, POVA_PART_TEXT);

    // Includes a zero byte and a byte above 7F: data is measured by its size, not by a terminator,
    // and is not held to UTF-8.
    const uint8_t bytes[] = {0, 1, 2, 255};
    ASSERT_TRUE(povaPartSetAudioData(&p, bytes, sizeof bytes, "audio/wav"));
    EXPECT_EQ(p.p.eKind, POVA_PART_AUDIO);
    EXPECT_EQ(p.p.iDataSize, 4u);
    EXPECT_EQ(std::memcmp(p.p.pData, bytes, 4), 0);
    EXPECT_STREQ(p.p.sText, "") << "the byte setters leave the text";

    ASSERT_TRUE(povaPartSetImageUrl(&p, "https://x/a.png", nullptr));
    EXPECT_EQ(p.p.eKind, POVA_PART_IMAGE);
    EXPECT_EQ(p.p.pData, nullptr) << "a URL drops the bytes";
    EXPECT_EQ(p.p.iDataSize, 0u);
    EXPECT_STREQ(p.p.sMediaType, "audio/wav") << "a NULL media type keeps the old one";

    // NULL data is fine with size 0 but refused with any other size in the table below. The media
    // type stays mandatory even without bytes.
    ASSERT_TRUE(povaPartSetFileData(&p, nullptr, 0, "application/pdf"));
    EXPECT_EQ(p.p.eKind, POVA_PART_FILE);
    EXPECT_EQ(p.p.sSourceUrl, nullptr) << "bytes clear the URL";
    EXPECT_EQ(p.p.pData, nullptr) << "a zero size stores no bytes";

    // Blanks around the JSON value are allowed, while a blank text with no value is refused
    // further down. A NULL type is stored as an empty string.
    ASSERT_TRUE(povaPartSetNative(&p, nullptr, " {\"type\":\"x\"} "));
    EXPECT_EQ(p.p.eKind, POVA_PART_NATIVE);
    EXPECT_STREQ(p.p.sNativeType, "");

    // Must be taken before the table, because its initializers already make the calls, in order,
    // on the same part. One comparison at the end then covers all the refusals.
    std::string before = describe(p.p);
    struct Refused {
        const char *label;
        bool result;
    } refused[] = {
        {"bytes without media type", povaPartSetImageData(&p, "x", 1, nullptr)},
        {"bytes with empty media type", povaPartSetFileData(&p, "x", 1, "")},
        {"NULL data with a size", povaPartSetAudioData(&p, nullptr, 3, "audio/wav")},
        {"NULL data with SIZE_MAX", povaPartSetImageData(&p, nullptr, SIZE_MAX, "image/png")},
        {"empty URL", povaPartSetImageUrl(&p, "", "image/png")},
        {"NULL URL", povaPartSetImageUrl(&p, nullptr, nullptr)},
        {"native NULL JSON", povaPartSetNative(&p, "t", nullptr)},
        {"native empty JSON", povaPartSetNative(&p, "t", "")},
        {"native blank JSON", povaPartSetNative(&p, "t", "  ")},
        {"native trailing garbage", povaPartSetNative(&p, "t", "{} x")},
        {"native two values", povaPartSetNative(&p, "t", "{}{}")},
        {"native bad type text", povaPartSetNative(&p, "\xC0\x80", "{}")},
        {"NULL part", povaPartSetText(nullptr, "x")},
    };
    for (const Refused &r : refused)
        EXPECT_FALSE(r.result) << r.label;
    EXPECT_EQ(describe(p.p), before);
}

TEST(PovaMessage, ContentAndPartsExcludeEachOther)
{
    Message m;
    Part text;
    ASSERT_TRUE(povaPartSetText(&text, "part"));
    ASSERT_TRUE(povaMessageSetContent(&m, "first"));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(povaMessageAddPart(&m, &text.p));
    EXPECT_EQ(m->sContent, nullptr) << "adding a part frees the content";
    EXPECT_EQ(m->iPartCount, 3u);
    EXPECT_EQ(m->iPartCap, 4u);
    // Remembered to show that setting content drops the parts but keeps their array for reuse.
    pova_part *array = m->pParts;

    ASSERT_TRUE(povaMessageSetContent(&m, nullptr));
    EXPECT_STREQ(m->sContent, "") << "NULL stores an empty text";
    EXPECT_EQ(m->iPartCount, 0u) << "content releases every part";
    EXPECT_EQ(m->pParts, array) << "the array is kept";

    // The fifth part exceeds the capacity of 4 and forces the step to 8. The first of these adds
    // also frees the empty content stored just above.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(povaMessageAddPart(&m, &text.p));
    EXPECT_EQ(m->iPartCap, 8u) << "parts start at 4 and double";
    EXPECT_NE(m->pParts[0].sText, text.p.sText) << "a deep copy";
}

TEST(PovaMessage, ToolCallsAndNativeBlob)
{
    Message m(POVA_ROLE_ASSISTANT);
    // A missing id becomes an empty string and missing arguments become an empty JSON object, so
    // neither field is left NULL. A missing name has no such default and is refused below.
    ASSERT_TRUE(povaMessageAddToolCall(&m, nullptr, "run", nullptr));
    EXPECT_STREQ(m->pToolCalls[0].sId, "");
    EXPECT_STREQ(m->pToolCalls[0].sArgumentsJson, "{}");
    // With the call above these make five, one more than the first capacity of 4.
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(povaMessageAddToolCall(&m, "id", "n", "{}"));
    EXPECT_EQ(m->iToolCallCap, 8u);

    std::string before = describe(m.m);
    EXPECT_FALSE(povaMessageAddToolCall(&m, "id", "", "{}")) << "an empty name";
    EXPECT_FALSE(povaMessageAddToolCall(&m, "id", nullptr, "{}"));
    EXPECT_FALSE(povaMessageSetNative(&m, "[1,"));
    EXPECT_FALSE(povaMessageSetNative(&m, ""));
    EXPECT_FALSE(povaMessageSetNative(&m, nullptr));
    EXPECT_FALSE(povaMessageAddPart(&m, nullptr));
    EXPECT_EQ(describe(m.m), before);

    EXPECT_TRUE(povaMessageSetToolCallId(&m, "\xFF not checked"));
    // A message accepts any JSON value as its native blob, here an array, whereas the extra body
    // of a request takes objects only.
    EXPECT_TRUE(povaMessageSetNative(&m, "[1,2]"));
}

TEST(PovaMessage, SettersSurviveEveryAllocationFailure)
{
    Part p;
    Message m;
    fillPart(&p);
    fillMessage(&m);
    Part image;
    ASSERT_TRUE(povaPartSetImageData(&image, "abc", 3, "image/png"));
    // Written straight into the record because no setter fills sDetail. The 5 bytes are "high" and
    // its terminator.
    image.p.sDetail = static_cast<char *>(tuzMemDup("high", 5));
    auto part = [&] { return describe(p.p); };
    auto msg = [&] { return describe(m.m); };
    // The calls work on the same two targets one after another, so each setter starts from what
    // the previous one left. The second callback describes the target whose state a failed
    // allocation must not change, and a count above 0 shows that the setter allocated at all.
    EXPECT_GT(failEachAllocation([&] { return povaPartSetImageData(&p, "new", 3, "image/new"); }, part), 0u);
    EXPECT_GT(failEachAllocation([&] { return povaPartSetImageUrl(&p, "https://n", "image/n"); }, part), 0u);
    EXPECT_GT(failEachAllocation([&] { return povaPartSetNative(&p, "kind", "{}"); }, part), 0u);
    EXPECT_GT(failEachAllocation([&] { return povaPartSetText(&p, "new"); }, part), 0u);
    EXPECT_GT(failEachAllocation([&] { return povaMessageAddToolCall(&m, "i", "n", "{}"); }, msg), 0u);
    // Here the message still has its content, so a failed add must leave that content in place
    // although a successful one frees it.
    EXPECT_GT(failEachAllocation([&] { return povaMessageAddPart(&m, &image.p); }, msg), 0u);
    EXPECT_GT(failEachAllocation([&] { return povaMessageSetReasoning(&m, "r"); }, msg), 0u);
    EXPECT_EQ(m->pParts[0].sDetail != nullptr && std::string(m->pParts[0].sDetail) == "high", true)
        << "copies keep the detail no setter writes";
}

TEST(PovaMessage, TokenEstimates)
{
    // The expected values follow one rule: ASCII bytes count a quarter token each, rounded up over
    // the whole text, and a character beyond ASCII counts one. The mixed case has 8 ASCII bytes
    // and one other character, so 2 + 1 = 3. Malformed input still gets a count; a lead skips its
    // continuations without looking at them, as long as they are there.
    struct Case {
        const char *label;
        const char *text;
        size_t tokens;
    } cases[] = {
        {"NULL", nullptr, 0},
        {"empty", "", 0},
        {"five ASCII letters", "hello", 2},
        {"four ASCII", "abcd", 1},
        {"four three-byte characters", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 4},
        {"two-byte and four-byte", "\xC3\xA9\xF0\x9F\x98\x80", 2},
        {"mixed", "ab\xC3\xA9" "cdefgh", 3},
        {"truncated lead counts one and moves one", "\xE2\x82", 2},
        {"lone continuation bytes each count", "\x80\x80\x80", 3},
        {"lead of five bytes (F8) counts alone", "\xF8\x80", 2},
        {"invalid continuation skipped unexamined", "\xE2" "ab" "cd", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(povaEstimateTextTokens(c.text), c.tokens) << c.label;

    // The length is no multiple of 4: 1000003 / 4 is 250000.75, rounded up to 250001.
    std::string longAscii(1000003, 'x');
    EXPECT_EQ(povaEstimateTextTokens(longAscii.c_str()), 250001u);

    EXPECT_EQ(povaEstimateMessageTokens(nullptr), 0u);
    Message user;
    EXPECT_EQ(povaEstimateMessageTokens(&user), 12u) << "an empty USER message";
    Part image;
    ASSERT_TRUE(povaPartSetImageData(&image, std::string(100000, 'i').c_str(), 100000, "image/png"));
    ASSERT_TRUE(povaMessageAddPart(&user, &image.p));
    EXPECT_EQ(povaEstimateMessageTokens(&user), 12u + 4096u) << "an image adds 4096 whatever its size";

    // Fields are rounded up one by one: "c1", "run" and "{}" are 7 bytes in all but cost 3 tokens,
    // not 2. With the flat 16 per call that makes 19, and the message comes to 12 + 1 + 2 + 2 + 19
    // + 2 = 38.
    Message m(POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageSetReasoning(&m, "hmm"));            // 1
    ASSERT_TRUE(povaMessageSetToolCallId(&m, "abcdefgh"));       // 2
    ASSERT_TRUE(povaMessageSetNative(&m, "{\"k\":1}"));          // 7 bytes: 2
    ASSERT_TRUE(povaMessageAddToolCall(&m, "c1", "run", "{}")); // 1 + 1 + 1 + 16
    Part text;
    ASSERT_TRUE(povaPartSetText(&text, "12345"));  // 2
    ASSERT_TRUE(povaMessageAddPart(&m, &text.p));
    EXPECT_EQ(povaEstimateMessageTokens(&m), 12u + 1 + 2 + 2 + 19 + 2);
}

namespace {

// A response assembled by hand the way the assembly leaves one.
struct Response {
    // Zeroed memory gives NULL arrays and zero counts, which the helpers rely on when they grow an
    // array for the first time. The destructor hands everything to povaResponseDestroy, so strings
    // put in here have to be heap copies made with dup.
    pova_response *r = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
    ~Response() { povaResponseDestroy(r); }
    Response() = default;
    // Copying is deleted because two holders would destroy the same response twice.
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;
    // NULL stays NULL, so a block can lack a text or a native blob, which differs from having an
    // empty one. The extra byte copies the terminator.
    static char *dup(const char *s) { return s ? static_cast<char *>(tuzMemDup(s, strlen(s) + 1)) : nullptr; }
    // tool is the index into pToolCalls that a TOOL_CALL block refers to; the other kinds leave it
    // 0.
    void block(pova_block_kind kind, const char *text, const char *native = nullptr, size_t tool = 0)
    {
        r->pBlocks = static_cast<pova_block *>(tuzRealloc(r->pBlocks, (r->iBlockCount + 1) * sizeof(pova_block)));
        r->pBlocks[r->iBlockCount++] = {kind, dup(text), tool, dup(native)};
    }
    void call(const char *id, const char *name, const char *args)
    {
        r->pToolCalls = static_cast<pova_tool_call *>(
            tuzRealloc(r->pToolCalls, (r->iToolCallCount + 1) * sizeof(pova_tool_call)));
        r->pToolCalls[r->iToolCallCount++] = {dup(id), dup(name), dup(args)};
        // The array grows by exactly one entry per call, so its capacity equals its count.
        r->iToolCallCap = r->iToolCallCount;
    }
};

// Writes the parts as kind numbers, with the native type appended where there is one, so that one
// string comparison checks both order and kinds. A NATIVE part holding a signature reads
// "5thinking_signature,".
std::string kinds(const pova_message &m)
{
    std::string s;
    for (size_t i = 0; i < m.iPartCount; i++)
        s += std::to_string(m.pParts[i].eKind) + (m.pParts[i].sNativeType ? m.pParts[i].sNativeType : "") + ",";
    return s;
}

}  // namespace

TEST(PovaMessage, FromResponseReplaysSignedReasoningAsParts)
{
    Response resp;
    resp.r->sContent = Response::dup("final");
    resp.r->sReasoningContent = Response::dup("thinking");
    // The signature is deliberately not JSON: it travels as the text of a NATIVE part, which
    // povaPartSetNative would refuse.
    resp.block(POVA_BLOCK_REASONING, "thinking", "sig-not-json==");
    // A tool call block yields no part; the call reaches the message through pToolCalls. With no
    // TEXT block present, the last part has to come from sContent.
    resp.block(POVA_BLOCK_TOOL_CALL, nullptr, nullptr, 0);
    resp.call("call_0", "run", "{\"x\":1}");
    Message m;
    ASSERT_TRUE(povaMessageFromResponse(resp.r, &m));
    EXPECT_EQ(m->eRole, POVA_ROLE_ASSISTANT);
    EXPECT_EQ(kinds(m.m), "1,5thinking_signature,0,") << "REASONING, NATIVE signature, TEXT";
    EXPECT_STREQ(m->pParts[1].sText, "sig-not-json==");
    EXPECT_STREQ(m->pParts[2].sText, "final");
    EXPECT_EQ(m->sContent, nullptr);
    EXPECT_STREQ(m->sReasoningContent, "thinking");
    ASSERT_EQ(m->iToolCallCount, 1u);
    EXPECT_STREQ(m->pToolCalls[0].sArgumentsJson, "{\"x\":1}");

    // Parts follow the order of the blocks, with the signature right after its reasoning. sContent
    // repeats the two texts as "ab", so adding it as well would say everything twice.
    Response withText;
    withText.block(POVA_BLOCK_TEXT, "a");
    withText.block(POVA_BLOCK_REASONING, "r", "s");
    withText.block(POVA_BLOCK_TEXT, "b");
    withText.r->sContent = Response::dup("ab");
    Message m2;
    ASSERT_TRUE(povaMessageFromResponse(withText.r, &m2));
    EXPECT_EQ(kinds(m2.m), "0,1,5thinking_signature,0,") << "no extra TEXT once a TEXT block produced one";
}

TEST(PovaMessage, FromResponseUnsignedUsesContent)
{
    Response resp;
    resp.r->sContent = Response::dup("hello");
    // The empty blob is what decides this case: with a real signature the same blocks would become
    // parts and the content would be NULL.
    resp.block(POVA_BLOCK_REASONING, "r", "");
    resp.block(POVA_BLOCK_TEXT, "hello");
    Message m;
    ASSERT_TRUE(povaMessageFromResponse(resp.r, &m));
    EXPECT_STREQ(m->sContent, "hello");
    EXPECT_EQ(m->iPartCount, 0u) << "an empty blob is not a signature";
}

TEST(PovaMessage, FromResponseFailuresLeaveAnEmptyMessage)
{
    // The description of an all-zero message, which is what a failed conversion must leave in the
    // output.
    std::string empty = [] {
        pova_message z{};
        return describe(z);
    }();
    {
        Response bad;
        // The signed reasoning comes before the bad text, so the conversion fails with earlier
        // blocks ahead of the fault, and nothing of them may remain in the message.
        bad.block(POVA_BLOCK_REASONING, "r", "sig");
        bad.block(POVA_BLOCK_TEXT, "ok \xED\xA0\x80");
        Message m;
        EXPECT_FALSE(povaMessageFromResponse(bad.r, &m)) << "block text must be UTF-8";
        EXPECT_EQ(describe(m.m), empty);
    }
    {
        Response inconsistent;
        // Claims two blocks while pBlocks is NULL. The counts go back to 0 before the scope ends,
        // because the destructor passes this response to povaResponseDestroy and no arrays stand
        // behind them.
        inconsistent.r->iBlockCount = 2;
        Message m;
        EXPECT_FALSE(povaMessageFromResponse(inconsistent.r, &m));
        inconsistent.r->iBlockCount = 0;
        inconsistent.r->iToolCallCount = 1;
        EXPECT_FALSE(povaMessageFromResponse(inconsistent.r, &m));
        inconsistent.r->iToolCallCount = 0;
        EXPECT_EQ(describe(m.m), empty);
    }
    {
        Response nameless;
        // The empty name is refused here just as povaMessageAddToolCall refuses it.
        nameless.call("id", "", "{}");
        Message m;
        EXPECT_FALSE(povaMessageFromResponse(nameless.r, &m));
        EXPECT_FALSE(povaMessageFromResponse(nullptr, &m));
        EXPECT_FALSE(povaMessageFromResponse(nameless.r, nullptr));
    }
    // Combines reasoning, a signature, a text and a tool call so that the conversion has many
    // allocations to fail, more than five of them.
    Response full;
    full.r->sReasoningContent = Response::dup("why");
    full.block(POVA_BLOCK_REASONING, "why", "sig");
    full.block(POVA_BLOCK_TEXT, "answer");
    full.call("c", "run", "{}");
    pova_message out{};
    EXPECT_GT(failEachAllocation(
                  [&] {
                      // out is a bare record instead of the Message wrapper, so povaMessageUnit is
                      // called by hand, before each conversion and once more after the last.
                      povaMessageUnit(&out);
                      return povaMessageFromResponse(full.r, &out);
                  },
                  [&] { return describe(out); }),
              5u);
    povaMessageUnit(&out);
}
