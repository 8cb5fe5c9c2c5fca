// PEM reader and writer: boundary framing as a table of texts with the blocks
// or the exact error and offset they give, label rules, find, strict body
// decoding with the decoder's error kept as cause, the 64-column writer, and
// texts that end exactly at the end of their allocation (no NUL to lean on).
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/pem.h>

#include "tuz/asn1/der_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace dertest;

namespace {

constexpr const char *kDomain = "tuz.pem";

std::string asString(xstrview v) { return std::string(v.Data, v.Size); }

struct Block {
    std::string label, body, raw;
};

// Reads every block; on an error returns what was read before it.
std::vector<Block> readAll(const Exact &text, bool *failed)
{
    std::vector<Block> out;
    xpemcursor c;
    EXPECT_TRUE(tuzPemInit(&c, text.text(), text.size()));
    *failed = false;
    for (;;) {
        xpemblock b;
        size_t before = c.Offset;
        xpemresult r = tuzPemRead(&c, &b);
        if (r != XPEM_BLOCK) {
            EXPECT_EQ(c.Offset, before);
            *failed = r == XPEM_ERROR;
            return out;
        }
        EXPECT_EQ(b.Raw.Data + b.Raw.Size, text.text() + c.Offset);
        out.push_back({asString(b.Label), asString(b.Body), asString(b.Raw)});
    }
}

TEST(PemRead, BlocksAndExplanatoryText)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<Block> blocks;
    };
    const Case cases[] = {
        {"text around and between",
         "intro -----BEGIN X-----\n-----END NOT A BEGIN-----\n-----BEGIN A-----\nQUJD\n-----END A-----\n"
         "between\n-----BEGIN B C-----\r\nREVG\r\n-----END B C-----\r\ntrailing text",
         {{"A", "QUJD\n", "-----BEGIN A-----\nQUJD\n-----END A-----\n"},
          {"B C", "REVG\r\n", "-----BEGIN B C-----\r\nREVG\r\n-----END B C-----\r\n"}}},
        {"blanks before a marker make it text", "  -----BEGIN A-----\nQUJD\n-----END A-----\n", {}},
        {"blanks after the hyphens, CR line ends",
         "-----BEGIN A----- \t\rQUJD\r-----END A-----\t\r",
         {{"A", "QUJD\r", "-----BEGIN A----- \t\rQUJD\r-----END A-----\t\r"}}},
        {"end line closes the text", "-----BEGIN A-----\nQUJD\n-----END A-----",
         {{"A", "QUJD\n", "-----BEGIN A-----\nQUJD\n-----END A-----"}}},
        {"empty body", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n",
         {{"RSA PRIVATE KEY", "", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n"}}},
        {"malformed body still framed", "-----BEGIN A-----\n!!!\n-----END A-----\n",
         {{"A", "!!!\n", "-----BEGIN A-----\n!!!\n-----END A-----\n"}}},
        {"hyphens in the body are not boundaries", "-----BEGIN A-----\n--- -----END\n-----END A-----\n",
         {{"A", "--- -----END\n", "-----BEGIN A-----\n--- -----END\n-----END A-----\n"}}},
        {"no block", "just text\n-----END A-----\n", {}},
        {"empty text", "", {}},
    };
    for (const Case &c : cases) {
        Exact text(c.text);
        bool failed;
        std::vector<Block> got = readAll(text, &failed);
        EXPECT_FALSE(failed) << c.name << ": " << tuzErrorMessage(tuzGetError());
        tuzClearError();
        ASSERT_EQ(got.size(), c.blocks.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].label, c.blocks[i].label) << c.name;
            EXPECT_EQ(got[i].body, c.blocks[i].body) << c.name;
            EXPECT_EQ(got[i].raw, c.blocks[i].raw) << c.name;
        }
    }
}

TEST(PemRead, BoundaryErrors)
{
    struct Case {
        const char *name;
        std::string text;
        int32_t code;
        const char *message;
        long long offset;
    };
    const char *label = "PEM boundary has an invalid or missing label";
    const Case cases[] = {
        {"letter after the hyphens", "-----BEGIN A-----x\nQUJD\n-----END A-----\n", 1,
         "PEM boundary contains text after its closing hyphens", 17},
        {"sixth hyphen", "-----BEGIN A------\nQUJD\n-----END A-----\n", 1,
         "PEM boundary contains text after its closing hyphens", 17},
        {"end line with text after", "-----BEGIN A-----\nQUJD\n-----END A----- x\n", 1,
         "PEM boundary contains text after its closing hyphens", 39},
        {"begin line closes the text", "xx\n-----BEGIN A-----  ", 1, "PEM begin boundary is missing its line ending", 22},
        {"missing end", "-----BEGIN A-----\nQUJD\n", 1, "PEM block is missing its end boundary", 0},
        {"nested begin", "ab\n-----BEGIN A-----\nQUJD\n-----BEGIN A-----\nQUJD\n-----END A-----\n", 1,
         "nested PEM begin boundary appears before the matching end", 26},
        {"nested begin without end", "-----BEGIN A-----\n-----BEGIN B-----\n", 1,
         "nested PEM begin boundary appears before the matching end", 18},
        {"labels differ", "-----BEGIN A-----\nQUJD\n-----END B-----\n", 2, "PEM begin and end labels do not match", 23},
        {"labels differ in case", "-----BEGIN CERTIFICATE-----\n-----END Certificate-----\n", 2,
         "PEM begin and end labels do not match", 28},
        {"empty label", "-----BEGIN -----\n-----END -----\n", 2, label, 0},
        {"line ends inside the label", "-----BEGIN A\n-----\n", 2, label, 0},
        {"no closing hyphens", "-----BEGIN A----", 2, label, 0},
        {"leading space", "-----BEGIN  A-----\n-----END  A-----\n", 2, label, 0},
        {"trailing space", "-----BEGIN A -----\n-----END A -----\n", 2, label, 0},
        {"two spaces", "-----BEGIN A  B-----\n-----END A  B-----\n", 2, label, 0},
        {"space then hyphen", "-----BEGIN A -B-----\n-----END A -B-----\n", 2, label, 0},
        {"control character", "-----BEGIN A\tB-----\n-----END A\tB-----\n", 2, label, 0},
        {"invalid end label", "-----BEGIN A-----\n-----END \x7F-----\n", 2, label, 18},
    };
    for (const Case &c : cases) {
        Exact text(c.text);
        bool failed;
        readAll(text, &failed);
        EXPECT_TRUE(failed) << c.name;
        expectFailure({XERR_PROTOCOL, kDomain, c.code, "pem-read", c.message, c.offset}, c.name);
    }
}

TEST(PemRead, EveryPrefixStaysInBounds)
{
    std::string text = "lead\r\n-----BEGIN CERTIFICATE-----\r\nQUJD\r\nREVG\r\n-----END CERTIFICATE-----\r\n"
                       "-----BEGIN X-----\n-----END X-----";
    for (size_t n = 0; n <= text.size(); ++n) {
        Exact prefix(text.substr(0, n));
        bool failed;
        readAll(prefix, &failed);
        tuzClearError();
    }
}

TEST(PemRead, Arguments)
{
    xpemcursor c;
    xpemblock b;
    EXPECT_FALSE(tuzPemInit(nullptr, "", 0));
    expectArgument();
    EXPECT_FALSE(tuzPemInit(&c, nullptr, 3));
    expectArgument();
    ASSERT_TRUE(tuzPemInit(&c, nullptr, 0));
    EXPECT_EQ(tuzPemRead(&c, &b), XPEM_DONE);
    EXPECT_EQ(tuzPemRead(&c, nullptr), XPEM_ERROR);
    expectArgument();
    xpemcursor past{{"ab", 2}, 3};
    EXPECT_EQ(tuzPemRead(&past, &b), XPEM_ERROR);
    expectArgument();
}

TEST(PemFind, LabelsAndSearch)
{
    std::string text = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"
                       "-----BEGIN PRIVATE KEY-----\nREVG\n-----END PRIVATE KEY-----\n"
                       "-----BEGIN BROKEN-----\n";
    Exact exact(text);
    xpemblock b;
    ASSERT_TRUE(tuzPemFind(exact.text(), exact.size(), "PRIVATE KEY", &b));
    EXPECT_EQ(asString(b.Body), "REVG\n");
    ASSERT_TRUE(tuzPemFind(exact.text(), exact.size(), "CERTIFICATE", &b));
    EXPECT_EQ(asString(b.Body), "QUJD\n");

    // The search reads on and stops at the first broken block.
    EXPECT_FALSE(tuzPemFind(exact.text(), exact.size(), "CERT", &b));
    expectFailure({XERR_PROTOCOL, kDomain, 1, "pem-read", "PEM block is missing its end boundary", 118});
    std::string good = text.substr(0, 118);
    EXPECT_FALSE(tuzPemFind(good.data(), good.size(), "CERT", &b));
    expectFailure({XERR_NOT_FOUND, kDomain, 4, "pem-find", "requested PEM block was not found", -1});

    for (const char *valid : {"CERTIFICATE", "RSA PRIVATE KEY", "X509 CRL", "A-B C", "~!", "a"}) {
        EXPECT_FALSE(tuzPemFind("", 0, valid, &b)) << valid;
        expectFailure({XERR_NOT_FOUND, kDomain, 4, "pem-find", nullptr, -1}, valid);
    }
    for (const char *invalid : {"", " A", "A ", "-A", "A-", "A  B", "A -B", "A- B", "A--B", "A\tB", "\xC3\xA9"}) {
        EXPECT_FALSE(tuzPemFind(exact.text(), exact.size(), invalid, &b)) << invalid;
        expectFailure({XERR_VALUE, kDomain, 2, "pem-find", "requested PEM label is invalid", -1}, invalid);
    }
    EXPECT_FALSE(tuzPemFind(exact.text(), exact.size(), nullptr, &b));
    expectArgument();
    EXPECT_FALSE(tuzPemFind(exact.text(), exact.size(), "A", nullptr));
    expectArgument();
}

xpemblock bodyBlock(const std::string &body)
{
    return xpemblock{{"A", 1}, {body.data(), body.size()}, {body.data(), body.size()}};
}

TEST(PemDecode, StrictBodies)
{
    // Line breaks and blanks anywhere are skipped.
    for (const char *body : {"QUJDREVG\n", "QUJD\nREVG\n", "Q\r\nU JD\tR\nEVG", "QUJ\nDRE\nVG"}) {
        std::string s = body;
        xpemblock b = bodyBlock(s);
        char out[6];
        size_t n = 0;
        ASSERT_TRUE(tuzPemDecode(&b, nullptr, 0, &n)) << body;
        EXPECT_EQ(n, 6u);
        ASSERT_TRUE(tuzPemDecode(&b, out, sizeof out, &n)) << body;
        EXPECT_EQ(std::string(out, n), "ABCDEF");
        size_t m = 0;
        bytes fresh = tuzPemDecodeNew(&b, &m);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(std::string((const char *)fresh, m), "ABCDEF");
        tuzFree(fresh);
    }
    // Missing padding, non-zero trailing bits, characters outside the alphabet.
    for (const char *body : {"QUI", "QUI=\n=", "QUJ=", "QR==", "QU-D", "QUJD=", "QUJDRB=="}) {
        std::string s = body;
        xpemblock b = bodyBlock(s);
        size_t n = 77;
        char out[8];
        EXPECT_FALSE(tuzPemDecode(&b, out, sizeof out, &n)) << body;
        EXPECT_EQ(n, 77u);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        const xerror *cause = tuzErrorCause(e);
        ASSERT_NE(cause, nullptr) << body;
        EXPECT_STREQ(tuzErrorDomain(cause), "tuz.codec");
        EXPECT_EQ(tuzErrorCode(cause), 1002);
        expectFailure({XERR_PROTOCOL, kDomain, 3, "pem-decode", "PEM body is not canonical Base64", -1}, body);
        EXPECT_EQ(tuzPemDecodeNew(&b, &n), nullptr);
        expectFailure({XERR_PROTOCOL, kDomain, 3, "pem-decode", "PEM body is not canonical Base64", -1}, body);
    }
    // Other decoder errors pass through unchanged.
    std::string s = "QUJDREVG";
    xpemblock b = bodyBlock(s);
    char small[5];
    size_t n = 0;
    EXPECT_FALSE(tuzPemDecode(&b, small, sizeof small, &n));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_FALSE(tuzPemDecode(nullptr, small, sizeof small, &n));
    expectArgument();
    EXPECT_FALSE(tuzPemDecode(&b, small, sizeof small, nullptr));
    expectArgument();
    xpemblock broken{{"A", 1}, {nullptr, 3}, {nullptr, 0}};
    EXPECT_FALSE(tuzPemDecode(&broken, small, sizeof small, &n));
    expectArgument();
}

std::string encode(const std::string &label, const std::string &data)
{
    char *s = tuzPemEncodeNew(label.c_str(), data.data(), data.size());
    EXPECT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    std::string out = s ? s : "";
    tuzFree(s);
    return out;
}

TEST(PemEncode, LinesOf64)
{
    EXPECT_EQ(encode("X", ""), "-----BEGIN X-----\n-----END X-----\n");
    std::string one = encode("CERTIFICATE", std::string(48, '\xFF'));
    EXPECT_EQ(one, "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----\n");
    std::string two = encode("CERTIFICATE", std::string(49, '\0'));
    EXPECT_EQ(two, "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\nAA==\n-----END CERTIFICATE-----\n");

    // Random sizes: the length formula, the line layout and a round trip through the reader.
    std::mt19937 rng(11);
    for (size_t size = 0; size < 400; ++size) {
        std::string data(size, '\0');
        for (char &ch : data)
            ch = (char)rng();
        std::string label = size % 2 ? "RSA PRIVATE KEY" : "A";
        size_t need = 0;
        ASSERT_TRUE(tuzPemEncode(label.c_str(), data.data(), size, nullptr, 0, &need));
        size_t b = (size + 2) / 3 * 4;
        EXPECT_EQ(need, 2 * label.size() + 32 + b + (b + 63) / 64);
        std::string text = encode(label, data);
        ASSERT_EQ(text.size(), need);
        size_t start = label.size() + 17;
        for (size_t at = start; at < text.size() - label.size() - 15; at += 65) {
            size_t lf = text.find('\n', at);
            EXPECT_LE(lf - at, 64u);
            EXPECT_TRUE(lf - at == 64 || lf + 1 == text.size() - label.size() - 15);
        }
        Exact exact(text);
        xpemblock block;
        ASSERT_TRUE(tuzPemFind(exact.text(), exact.size(), label.c_str(), &block));
        EXPECT_EQ(block.Raw.Size, text.size());
        size_t n = 0;
        bytes back = tuzPemDecodeNew(&block, &n);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string((const char *)back, n), data);
        tuzFree(back);
    }
}

TEST(PemEncode, CapacityOverlapAndLabels)
{
    const std::string data = "abcdef";
    size_t need = 0;
    ASSERT_TRUE(tuzPemEncode("A", data.data(), data.size(), nullptr, 0, &need));
    EXPECT_EQ(need, 2u + 32 + 8 + 1);
    std::vector<char> out(need + 1, '#');
    size_t written = 0;
    EXPECT_FALSE(tuzPemEncode("A", data.data(), data.size(), out.data(), need, &written));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_EQ(written, need);
    EXPECT_EQ(std::string(out.data(), need), std::string(need, '#'));
    ASSERT_TRUE(tuzPemEncode("A", data.data(), data.size(), out.data(), need + 1, &written));
    EXPECT_EQ(std::string(out.data()), "-----BEGIN A-----\nYWJjZGVm\n-----END A-----\n");

    // Overlap is judged on the bytes the text would occupy.
    std::vector<char> shared(200, 'Q');
    EXPECT_FALSE(tuzPemEncode("A", shared.data() + 40, 6, shared.data(), shared.size(), &written));
    expectArgument();
    EXPECT_TRUE(tuzPemEncode("A", shared.data() + 100, 6, shared.data(), shared.size(), &written));
    std::string label = "LABEL";
    std::vector<char> around(200);
    std::memcpy(around.data() + 40, label.c_str(), label.size() + 1);
    EXPECT_FALSE(tuzPemEncode(around.data() + 40, data.data(), data.size(), around.data(), around.size(), &written));
    expectArgument();

    for (const char *bad : {"", " A", "A-", "A  B", "A -B", "\n"}) {
        EXPECT_FALSE(tuzPemEncode(bad, data.data(), data.size(), nullptr, 0, &need)) << bad;
        expectFailure({XERR_VALUE, kDomain, 2, "pem-encode", "PEM label is invalid", -1}, bad);
        EXPECT_EQ(tuzPemEncodeNew(bad, data.data(), data.size()), nullptr);
        expectFailure({XERR_VALUE, kDomain, 2, "pem-encode", "PEM label is invalid", -1}, bad);
    }
    EXPECT_FALSE(tuzPemEncode(nullptr, data.data(), data.size(), nullptr, 0, &need));
    expectArgument();
    EXPECT_FALSE(tuzPemEncode("A", nullptr, 1, nullptr, 0, &need));
    expectArgument();
    EXPECT_FALSE(tuzPemEncode("A", data.data(), data.size(), nullptr, 5, &need));
    expectArgument();
    EXPECT_FALSE(tuzPemEncode("A", data.data(), data.size(), nullptr, 0, nullptr));
    expectArgument();
}

}  // namespace
