// Raw JSON gates against python3's json module (held to I-JSON): over a generated table of
// near-valid texts (every one-byte deletion, insertions of structural and
// troublesome bytes at every position, and known traps), a native setter
// accepts exactly the texts that are JSON and the extra body exactly the
// JSON objects.
#include "pova/pova_test_util.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace povatest;

namespace {

// Each base yields itself, its one-byte deletions and one insertion per position. "12" gives 2
// deletions and 3 x 24 = 72 insertions before duplicates fall out in the set. The set also fixes a
// sorted order, which later pairs text i with verdict i.
std::vector<std::string> nearValidTexts()
{
    const std::vector<std::string> bases = {
        "{\"a\":1}",
        "{\"k\":[1,2.5e3,-0.0,true,false,null]}",
        "[{\"x\":\"y\\n\\u00e9\"}]",
        "\"text\"",
        "12",
        "-0.5E+2",
        "true",
        " { } ",
        "{\"nested\":{\"a\":[[],{}]}}",
        "{\"s\":\"\\ud83d\\ude00\"}",
        "\"\xC3\xA9\xE2\x82\xAC\"",
    };
    const std::vector<std::string> inserts = {
        "{", "}", "[", "]", "\"", ",", ":", "0", "-", ".", "e", "\\", "x", " ", "\t", "\x01", "\n",
        "tru", "nul", "\xC3\xA9", "\xC0\x80", "\xED\xA0\x80", "\x7F", "/",
    };
    std::set<std::string> out = {
        "01", "1.", ".5", "1e", "+1", "0x10", "NaN", "Infinity", "-Infinity", "\"\\u12\"", "\"\\a\"",
        "\"\t\"", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{,}", "{'a':1}", "\"\x7F\"", "[]", "{} x", "{}{}",
        "\"\\ud800\"", "\"\\udc00x\"", "1e400", "-", "[1 2]", "{\"a\":1 \"b\":2}", "\xEF\xBB\xBF{}",
    };
    for (const std::string &base : bases) {
        out.insert(base);
        for (size_t i = 0; i < base.size(); i++)
            out.insert(base.substr(0, i) + base.substr(i + 1));
        for (size_t i = 0; i <= base.size(); i++)
            for (const std::string &ins : inserts)
                out.insert(base.substr(0, i) + ins + base.substr(i));
    }
    // An empty text would become a blank line in the file handed to python3.
    out.erase("");
    return {out.begin(), out.end()};
}

// The texts hold newlines and control bytes, so hex is what makes one line per text possible. The
// loop variable is unsigned because a negative char would index before the digits; byte C3 becomes
// "c3".
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

}  // namespace

TEST(PovaJson, RawJsonGatesAgreeWithPython)
{
    std::vector<std::string> texts = nearValidTexts();
    ASSERT_GT(texts.size(), 3000u);
    std::string path = testing::TempDir() + "pova_json_" + std::to_string(getpid()) + ".txt";
    {
        // The inner scope closes the stream, so the file is flushed before the python process
        // reads it.
        std::ofstream f(path);
        for (const std::string &t : texts)
            f << hex(t) << '\n';
    }
    std::string command = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR "/tests/pova/records/json_oracle.py " + path;
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int> verdicts;
    // c is an int so that EOF stays distinct from a byte. Line ends and other output are dropped;
    // 0 means not JSON, 1 JSON but no object, 2 an object.
    for (int c; (c = fgetc(p)) != EOF;)
        if (c >= '0' && c <= '2')
            verdicts.push_back(c - '0');
    ASSERT_EQ(pclose(p), 0);
    std::remove(path.c_str());
    ASSERT_EQ(verdicts.size(), texts.size());

    size_t accepted = 0;
    // part and req live across the loop, so a refused text meets a part that may already hold an
    // accepted one, and describe must show it unchanged.
    Part part;
    Request req;
    for (size_t i = 0; i < texts.size(); i++) {
        const char *t = texts[i].c_str();
        bool isJson = verdicts[i] >= 1, isObject = verdicts[i] == 2;
        std::string before = describe(part.p);
        bool ok = povaPartSetNative(&part, "native", t);
        EXPECT_EQ(ok, isJson) << "native " << testing::PrintToString(texts[i]);
        if (!ok) {
            EXPECT_EQ(describe(part.p), before);
        }
        accepted += ok;
        EXPECT_EQ(povaRequestSetExtraBody(&req, t), isObject) << "extra body " << testing::PrintToString(texts[i]);
        Message m;
        EXPECT_EQ(povaMessageSetNative(&m, t), isJson);
    }
    // Both bounds catch a run where a gate and the oracle agree only because everything was
    // accepted or refused.
    EXPECT_GT(accepted, 100u);
    EXPECT_LT(accepted, texts.size() / 2);
}
