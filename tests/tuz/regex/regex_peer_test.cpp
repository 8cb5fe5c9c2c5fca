// The pattern language against two real peers: generated patterns of the
// dialect all three share, valid and broken, must be accepted or refused by
// us exactly as PCRE2 (UTF mode) and Python's re accept or refuse them.
//
// Documented differences, kept out of the generated patterns and pinned in
// DifferencesFromThePeers: \C (Python refuses), \z (Python refuses), POSIX
// names (PCRE2 refuses perl_space; Python reads [[:x:]] as a plain set),
// property names (Python has none; PCRE2 matches them loosely, \p{greek}),
// octal escapes (\1 is a back-reference to both), a{,3} and a lone { (literal
// to the peers, an error here), stacked quantifiers a** (refused by both) and
// inline flags after the start (Python refuses them).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <tuz/regex.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string valid()
    {
        std::string p = pick({"", "", "", "(?i)", "(?s)", "(?m)", "(?is)"});
        return p + alternation(3);
    }

    /* A valid pattern with one fault every engine refuses spliced in. */
    std::string broken()
    {
        static const char *faults[] = {"(", ")", "(*x)", "|*x", "[z-a]", "[abc", "\\y", "\\q", "x{3,2}",
                                       "(?P<n>a)(?P<n>b)", "(?P<>a)", "(?z)", "\\x{110000}", "[]"};
        std::string a = alternation(2), b = alternation(2);
        std::string fault = faults[rng_() % (sizeof faults / sizeof faults[0])];
        // A later ']' would close an unclosed class.
        return a + fault + (fault == "[abc" ? "" : b);
    }

private:
    std::string pick(std::initializer_list<const char *> options)
    {
        auto it = options.begin();
        std::advance(it, rng_() % options.size());
        return *it;
    }
    std::string alternation(int depth)
    {
        std::string out = sequence(depth);
        while (rng_() % 4 == 0)
            out += "|" + sequence(depth);
        return out;
    }
    std::string sequence(int depth)
    {
        std::string out;
        for (int n = int(rng_() % 4); n >= 0; n--)
            out += quantified(depth);
        return out;
    }
    std::string quantified(int depth)
    {
        std::string atom = this->atom(depth);
        if (atom.empty() || atom == "^" || atom == "$" || atom == "\\b" || atom == "\\B" || atom == "\\A")
            return atom;
        switch (rng_() % 8) {
        case 0: return atom + pick({"*", "+", "?", "*?", "+?", "??"});
        case 1: {
            int n = int(rng_() % 5), m = n + int(rng_() % 4);
            std::string q = pick({"{N}", "{N,}", "{N,M}"});
            std::string out;
            for (char c : q)
                out += c == 'N' ? std::to_string(n) : c == 'M' ? std::to_string(m) : std::string(1, c);
            return atom + out + (rng_() % 3 == 0 ? "?" : "");
        }
        default: return atom;
        }
    }
    std::string atom(int depth)
    {
        switch (rng_() % (depth > 0 ? 10 : 7)) {
        case 0: return std::string(1, "abcxyz019_-, #"[rng_() % 14]);
        case 1:
            return pick({"\\.", "\\*", "\\+", "\\?", "\\(", "\\)", "\\[", "\\]", "\\{", "\\}", "\\|",
                         "\\^", "\\$", "\\\\", "\\n", "\\t", "\\x41", "\\x7a", ".", "}", "]"});
        case 2: return pick({"\\d", "\\w", "\\s", "\\D", "\\W", "\\S"});
        case 3: return pick({"^", "$", "\\b", "\\B", "\\A"});
        case 4: return bracket();
        case 5: return pick({"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xCE\xA3"});
        case 6: return pick({"a", "b"});
        default: {
            std::string open = pick({"(", "(?:", "(?i:", "(?s:", "(?m:", "(?-i:", "(?P<g>"});
            if (open == "(?P<g>")
                open = "(?P<g" + std::to_string(names_++) + ">";
            return open + alternation(depth - 1) + ")";
        }
        }
    }
    std::string bracket()
    {
        std::string out = rng_() % 3 == 0 ? "[^" : "[";
        int n = 1 + int(rng_() % 3);
        // A leading '.' would make PCRE2 read a collating element ("[.x.]").
        out += pick({"a", "z", "0-9", "\\d", "\\w"});
        for (int i = 0; i < n; i++)
            out += pick({"a", "z", "0-9", "a-f", "A-Z", "_", "\\d", "\\s", "\\w", "\\]", "\\\\", "\\-",
                         ".", "*", "+", "?", "(", ")", "|", "$", "\\x41-\\x5A", "\xC3\xA0-\xC3\xBF"});
        return out + "]";
    }

    std::mt19937 rng_;
    int names_ = 0;
};

bool ours(const std::string &p)
{
    bool ok = tuzRegexValid(xstrview{p.data(), p.size()});
    tuzClearError();
    return ok;
}

bool pcre2(const std::string &p)
{
    int error;
    PCRE2_SIZE offset;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_UTF, &error,
                                     &offset, nullptr);
    pcre2_code_free(code);
    return code != nullptr;
}

/* Python's verdicts, one subprocess for all patterns (hex lines in a file). */
std::vector<bool> python(const std::vector<std::string> &patterns)
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/regex_peer_patterns.txt";
    {
        std::ofstream f(path);
        for (const std::string &p : patterns) {
            for (unsigned char c : p) {
                char h[3];
                snprintf(h, sizeof h, "%02x", c);
                f << h;
            }
            f << '\n';
        }
    }
    std::string script =
        "import re, sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "for line in open(sys.argv[1]):\n"
        "    try:\n"
        "        re.compile(bytes.fromhex(line.strip()).decode('utf-8'))\n"
        "        print(1)\n"
        "    except re.error:\n"
        "        print(0)\n";
    std::string scriptPath = path + ".py";
    std::ofstream(scriptPath) << script;
    std::string cmd = std::string(NUVO_PYTHON) + " " + scriptPath + " " + path;
    std::vector<bool> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[8];
    while (fgets(line, sizeof line, p))
        out.push_back(line[0] == '1');
    pclose(p);
    return out;
}

}  // namespace

TEST(RegexPeers, AgreeOnGeneratedPatterns)
{
    Generator gen(53);
    std::vector<std::string> patterns;
    for (int i = 0; i < 3000; i++)
        patterns.push_back(i % 3 == 2 ? gen.broken() : gen.valid());
    std::vector<bool> py = python(patterns);
    ASSERT_EQ(py.size(), patterns.size());
    int accepted = 0, mismatches = 0;
    for (size_t i = 0; i < patterns.size() && mismatches < 20; i++) {
        const std::string &p = patterns[i];
        bool mine = ours(p);
        accepted += mine;
        if (mine != pcre2(p) || mine != py[i]) {
            mismatches++;
            ADD_FAILURE() << "pattern " << p << ": ours " << mine << ", PCRE2 " << pcre2(p) << ", Python " << py[i];
        }
    }
    // Both verdicts are well represented.
    EXPECT_GT(accepted, 1500);
    EXPECT_LT(accepted, 2500);
}

TEST(RegexPeers, DifferencesFromThePeers)
{
    struct Case {
        const char *pattern;
        bool ours;
    } cases[] = {
        {"\\C", true}, {"a\\z", true}, {"[[:perl_space:]]", true}, {"\\p{Greek}", true},
        {"\\p{greek}", false}, {"\\1", true}, {"a{,3}", false}, {"a{", false}, {"a**", true},
        {"a(?i)b", true},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ours(k.pattern), k.ours) << k.pattern;
}
