// The generator of patterns in the dialect shared with PCRE2 (UTF, no UCP,
// $ only at the end) and Python's re (re.ASCII), each in both spellings, the
// texts that lean on a pattern's own characters, and the helpers the peer
// tests share to drive Python and to leave out cases where the peers' rules
// differ from ours (see regex_match_peer_test.cpp for the dialect's terms).
#ifndef TUZ_TESTS_REGEX_GENERATOR_H
#define TUZ_TESTS_REGEX_GENERATOR_H

#include "tuz/peer_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace regex_test {

/* A pattern in our (and PCRE2's) spelling and in Python's. */
struct Pattern {
    std::string Ours;
    std::string Python;
    bool Caseless = false;
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    Pattern next()
    {
        static const char *prefixes[] = {"", "", "", "", "(?i)", "(?s)", "(?m)", "(?is)", "(?im)"};
        std::string prefix = prefixes[rng_() % 9];
        multiline_ = prefix.find('m') != std::string::npos;
        caseless_ = prefix.find('i') != std::string::npos;
        names_ = 0;
        // Here inline flags end with their alternative, (?i)a|b ignores case
        // for a only; the peers carry them into later alternatives.
        std::string open = prefix.empty() ? "" : "(?:", close = prefix.empty() ? "" : ")";
        Part body = alternation(3);
        return Pattern{prefix + open + body.Ours + close, prefix + open + body.Python + close, caseless_};
    }

private:
    /* A piece in both spellings, and whether it can match the empty string. */
    struct Part {
        std::string Ours, Python;
        bool Nullable = true;
        void add(const Part &p)
        {
            Ours += p.Ours;
            Python += p.Python;
            Nullable = Nullable && p.Nullable;
        }
    };

    std::string pick(std::initializer_list<const char *> options)
    {
        auto it = options.begin();
        std::advance(it, rng_() % options.size());
        return *it;
    }
    Part alternation(int depth)
    {
        Part out = sequence(depth);
        while (rng_() % 3 == 0) {
            Part next = sequence(depth);
            out = Part{out.Ours + "|" + next.Ours, out.Python + "|" + next.Python, out.Nullable || next.Nullable};
        }
        return out;
    }
    Part sequence(int depth)
    {
        Part out;
        for (int n = int(rng_() % 3); n >= 0; n--)
            out.add(quantified(depth));
        return out;
    }
    /* A pike machine takes no second pass through a loop at the same
     * position, where a backtracker takes one and keeps its captures, and
     * Python counts empty passes of counted repetitions its own way: so
     * bodies that can match empty are only made optional. */
    Part quantified(int depth)
    {
        if (rng_() % 8 == 0) {
            std::string a = pick({"^", "$", "\\b", "\\B", "\\A"});
            return Part{a, a == "$" && !multiline_ ? "\\Z" : a, true};
        }
        Part a = atom(depth);
        std::string q;
        switch (rng_() % 8) {
        case 0: q = a.Nullable ? pick({"?", "??"}) : pick({"*", "+", "?", "*?", "+?", "??"}); break;
        case 1: {
            int n = int(rng_() % 4), m = n + int(rng_() % 3);
            if (a.Nullable)
                break;
            q = pick({"{N}", "{N,}", "{N,M}"});
            q.replace(q.find('N'), 1, std::to_string(n));
            if (size_t at = q.find('M'); at != std::string::npos)
                q.replace(at, 1, std::to_string(m));
            if (rng_() % 3 == 0)
                q += "?";
            break;
        }
        default: break;
        }
        bool optional = q.size() && (q[0] == '*' || q[0] == '?' || q.compare(0, 2, "{0") == 0);
        return Part{a.Ours + q, a.Python + q, a.Nullable || optional};
    }
    Part atom(int depth)
    {
        std::string a;
        switch (rng_() % (depth > 0 ? 9 : 6)) {
        case 0:
        case 1: a = std::string(1, "abcxyz019_-, #"[rng_() % 14]); break;
        case 2:
            a = pick({"\\.", "\\*", "\\+", "\\?", "\\(", "\\)", "\\[", "\\]", "\\{", "\\}", "\\|", "\\^", "\\$",
                      "\\\\", "\\n", "\\t", "\\x41", "\\x7a", ".", "."});
            break;
        case 3: a = pick({"\\d", "\\w", "\\s", "\\D", "\\W", "\\S"}); break;
        case 4: a = bracket(); break;
        case 5: a = pick({"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xCE\xA3", "\xCF\x83"}); break;
        default: {
            std::string open = pick({"(", "(", "(?:", "(?i:", "(?s:", "(?m:", "(?-i:", "(?P<g>"});
            if (open == "(?P<g>")
                open = "(?P<g" + std::to_string(names_++) + ">";
            bool multiline = multiline_;
            multiline_ = multiline_ || open == "(?m:";
            caseless_ = caseless_ || open == "(?i:";
            Part inner = alternation(depth - 1);
            multiline_ = multiline;
            return Part{open + inner.Ours + ")", open + inner.Python + ")", inner.Nullable};
        }
        }
        return Part{a, a, false};
    }
    std::string bracket()
    {
        std::string out = rng_() % 3 == 0 ? "[^" : "[";
        out += pick({"a", "z", "0-9", "\\d", "\\w"});
        for (int n = 1 + int(rng_() % 3); n > 0; n--)
            out += pick({"a", "z", "0-9", "a-f", "A-Z", "_", "\\d", "\\s", "\\w", "\\]", "\\\\", "\\-", ".", "*", "+",
                         "?", "(", ")", "|", "$", "\\x41-\\x5A", "\xC3\xA0-\xC3\xBF", "\xCE\xB1-\xCF\x89"});
        return out + "]";
    }

    std::mt19937 rng_;
    bool multiline_ = false;
    bool caseless_ = false;  // some part ignores case
    int names_ = 0;
};

inline std::vector<std::string> textPieces()
{
    return {"a", "b", "c", "x", "y", "z", "0", "1", "9", "_", "-", ",", " ", "#", "\n", "\t", "A", "B", "Z", ".",
            "*", "a", "b", "x", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xCE\xA3", "\xCF\x83",
            "\xCF\x82", "\xC3\xA0", "\xE2\x84\xAA", "\xC5\xBF", "k", "s", "K", "S"};
}

/* Random texts of up to 13 pieces, leaning on the pattern's own characters
 * so that it matches often; bounds receives the character boundaries. */
class TextMaker {
public:
    explicit TextMaker(const Pattern &p) : pieces_(textPieces())
    {
        for (char c : p.Ours)
            if (c > ' ' && c < 0x7F && c != '\\' && c != '(' && c != ')' && c != '?')
                pieces_.insert(pieces_.end(), 2, std::string(1, c));
    }

    std::string next(std::mt19937 &rng, std::vector<size_t> *bounds)
    {
        std::string text;
        bounds->assign(1, 0);
        for (int n = int(rng() % 14); n > 0; n--) {
            text += pieces_[rng() % pieces_.size()];
            bounds->push_back(text.size());
        }
        return text;
    }

private:
    std::vector<std::string> pieces_;
};

/* Bytes as hex after a dash, so that empty texts stay visible in a line. */
inline std::string hex(const std::string &s)
{
    std::string out = "-";
    char h[3];
    for (unsigned char c : s) {
        snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

/* Texts where caseless \w and \W differ from PCRE2's. */
inline bool foldsIntoWord(const Pattern &p, const std::string &text)
{
    bool perl = p.Ours.find("\\w") != std::string::npos || p.Ours.find("\\W") != std::string::npos;
    return p.Caseless && perl &&
           (text.find("\xC5\xBF") != std::string::npos || text.find("\xE2\x84\xAA") != std::string::npos);
}

inline bool ascii(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

/* The size of a random peer run: fallback, or NUVO_REGEX_PEER_COUNT for
 * long local runs. */
inline size_t peerCount(size_t fallback)
{
    const char *env = std::getenv("NUVO_REGEX_PEER_COUNT");
    return env ? size_t(std::strtoull(env, nullptr, 10)) : fallback;
}

/* Runs a Python script on an input file; its output lines. */
inline std::vector<std::string> runPython(const std::string &script, const std::string &input)
{
    TempDir dir("regex_peer");
    std::filesystem::path cases = dir.path / "cases.txt", program = dir.path / "run.py";
    std::ofstream(cases) << input;
    std::ofstream(program) << script;
    std::string text = runCommand(std::string(NUVO_PYTHON) + " " + program.string() + " " + cases.string());
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

}  // namespace regex_test

#endif
