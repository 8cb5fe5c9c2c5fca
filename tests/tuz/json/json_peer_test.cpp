// The JSON reader and writer against python3's json module and jq: the
// committed accept/reject/implementation cases (scripts/make_json_cases.py)
// give our verdicts and python's, the accepted ones read back equal through
// both writers; random value trees written in every layout and escape mode
// load to equal values in python and in jq, and back in our reader from
// python's own writing; JSON Lines output reads back line by line.
// NUVO_JSON_PEER_COUNT sets the number of random trees (default 150).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "json_test_util.h"
#include "tuz/peer_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kCases = NUVO_SOURCE_DIR "/tests/tuz/json/cases";
const std::string kPeers = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/tuz/json/json_peers.py";

std::string quoted(const std::string &s) { return "'" + s + "'"; }

std::string written(const xvalue *v, uint32_t flags, uint32_t indent = 2)
{
    const xjsonwriteconfig c = writeConfig([&](auto &c) {
        c.Flags = flags;
        c.Indent = indent;
    });
    xjsonwriter *w = tuzJsonWriterCreate(&c);
    EXPECT_TRUE(tuzJsonWriterValue(w, v) && tuzJsonWriterFinish(w));
    size_t size = 0;
    str text = tuzJsonWriterTake(w, &size);
    std::string out(text ? text : "", size);
    tuzFree(text);
    tuzJsonWriterFree(w);
    return out;
}

void save(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// jq's compact reading of each file in turn (one stream: a newline keeps
// neighbouring scalars apart).
std::string jqAll(const std::vector<std::string> &paths)
{
    TempDir dir("tuz_json_jq");
    const std::string stream = (dir.path / "stream.json").string();
    std::ofstream out(stream, std::ios::binary);
    for (const auto &p : paths)
        out << slurp(p) << '\n';
    out.close();
    return runCommand("jq -c . < " + quoted(stream));
}

constexpr uint32_t kEscapes = XJSON_WRITE_ESCAPE_SLASH | XJSON_WRITE_ESCAPE_HTML | XJSON_WRITE_ESCAPE_NON_ASCII;

TEST_F(JsonTest, CasesAgreeWithPythonAndJq)
{
    TempDir dir("tuz_json_peers");
    fs::create_directory(dir.path / "py");
    std::ifstream manifest(kCases + "/manifest.tsv");
    std::ofstream results(dir.path / "results.tsv");
    std::vector<std::string> names;
    std::string line;
    size_t cases = 0;
    while (std::getline(manifest, line)) {
        cases++;
        const std::string name = line.substr(0, line.find('\t'));
        const std::string verdict = line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
        const std::string text = slurp(kCases + "/" + name);
        Val v(tuzJsonParse(sv(text)));
        const bool accepted = v.get() != nullptr;
        EXPECT_EQ(accepted ? "accept" : "reject", verdict) << name << ": "
                                                            << (accepted ? "" : tuzErrorMessage(tuzGetError()));
        tuzClearError();
        results << name << '\t' << (accepted ? "accept" : "reject");
        if (accepted) {
            const char *forms[][2] = {{"c_", ""}, {"p_", ""}, {"e_", ""}};
            const uint32_t flags[] = {0, XJSON_WRITE_PRETTY, XJSON_WRITE_PRETTY | kEscapes};
            for (int f = 0; f < 3; f++) {
                const fs::path out = dir.path / (forms[f][0] + name);
                save(out, written(v, flags[f]));
                results << '\t' << out.string();
            }
            names.push_back(name);
        }
        results << '\n';
    }
    results.close();
    ASSERT_GT(names.size(), 50u);
    expectClean(runCommand(kPeers + " cases " + quoted(kCases) + " " + quoted((dir.path / "results.tsv").string()) +
                           " " + quoted((dir.path / "py").string())),
                cases);

    // jq reads python's writing and ours to the same values; our reader reads
    // python's writing back to the same tree.
    std::vector<std::string> py, compact, pretty, escaped;
    for (const auto &name : names) {
        py.push_back((dir.path / "py" / name).string());
        compact.push_back((dir.path / ("c_" + name)).string());
        pretty.push_back((dir.path / ("p_" + name)).string());
        escaped.push_back((dir.path / ("e_" + name)).string());
        Val theirs(tuzJsonParse(sv(slurp(py.back()))));
        EXPECT_EQ(toJson(theirs), slurp(compact.back())) << name;
    }
    const std::string reference = jqAll(py);
    EXPECT_EQ(jqAll(compact), reference);
    EXPECT_EQ(jqAll(pretty), reference);
    EXPECT_EQ(jqAll(escaped), reference);
}

// ---- random trees ----------------------------------------------------------

std::string randomText(std::mt19937_64 &rng)
{
    static const char *const kPieces[] = {"a",  "Z",  " ",  "\"", "\\", "/",     "<",          ">",
                                          "&",  "\t", "\n", "\r", "\b", "\x01",  "\x1f",       "\x7f",
                                          "é",  "日", "😀", "\xe2\x80\xa8",   "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
                                          "ab", "'",  "\0", "}"};
    constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
    std::string s;
    const int n = int(rng() % 12);
    for (int i = 0; i < n; i++) {
        const size_t k = rng() % kCount;
        s += k == kCount - 2 ? std::string(1, '\0') : std::string(kPieces[k]);
    }
    return s;
}

xvalue *randomValue(std::mt19937_64 &rng, int depth)
{
    const int kind = int(rng() % (depth < 5 ? 10 : 7));
    switch (kind) {
    case 0:
        return tuzValueNull();
    case 1:
        return tuzValueBool(rng() % 2);
    case 2:
        return tuzValueInt(rng() % 3 ? int64(rng() % 2001) - 1000 : int64(rng()));
    case 3:
        return tuzValueUInt((uint64(1) << 63) + rng() % (uint64(1) << 63));
    case 4: {
        static const double kEdges[] = {0.0, -0.0, 1.0, 0.1, 1e300, 5e-324, 2.2250738585072014e-308, -1.5, 1e22,
                                        123456789.125};
        if (rng() % 2)
            return tuzValueFloat(kEdges[rng() % 10]);
        double d;
        do {
            const uint64_t bits = rng();
            memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return tuzValueFloat(d);
    }
    case 5:
    case 6:
        return tuzValueString(sv(randomText(rng)));
    case 7:
    case 8: {
        xvalue *a = tuzValueArray();
        for (int i = int(rng() % 5); i > 0; i--)
            EXPECT_TRUE(tuzValueArrayAppendNew(a, randomValue(rng, depth + 1)));
        return a;
    }
    default: {
        xvalue *o = tuzValueObject();
        for (int i = int(rng() % 5); i > 0; i--)
            EXPECT_TRUE(tuzValueObjectSetNew(o, sv(randomText(rng)), randomValue(rng, depth + 1)));
        return o;
    }
    }
}

TEST_F(JsonTest, WriterOutputsReadBackEverywhere)
{
    const char *env = getenv("NUVO_JSON_PEER_COUNT");
    const int count = env ? atoi(env) : 150;
    std::mt19937_64 rng(20240611);
    TempDir dir("tuz_json_forms");
    std::ofstream list(dir.path / "forms.tsv");
    Val docs(tuzValueArray());
    struct Form {
        uint32_t flags, indent;
    };
    const Form forms[] = {{0, 2}, {XJSON_WRITE_PRETTY, 2}, {XJSON_WRITE_PRETTY, 0}, {XJSON_WRITE_PRETTY, 16},
                          {kEscapes, 2}, {XJSON_WRITE_PRETTY | kEscapes, 3}};
    std::vector<std::vector<std::string>> paths(std::size(forms));
    for (int k = 0; k < count; k++) {
        Val v(randomValue(rng, 0));
        for (size_t f = 0; f < std::size(forms); f++) {
            const std::string text = written(v, forms[f].flags, forms[f].indent);
            // Our own reader first: every form reads back to the same tree.
            Val back(tuzJsonParse(sv(text)));
            ASSERT_TRUE(back) << text << ": " << tuzErrorMessage(tuzGetError());
            EXPECT_EQ(toJson(back), toJson(v));
            paths[f].push_back((dir.path / ("d" + std::to_string(k) + "_" + std::to_string(f) + ".json")).string());
            save(paths[f].back(), text);
            list << (f ? "\t" : "") << paths[f].back();
        }
        list << '\n';
        ASSERT_TRUE(tuzValueArrayAppend(docs, v));
    }
    list.close();
    expectClean(runCommand(kPeers + " forms " + quoted((dir.path / "forms.tsv").string())), size_t(count));
    for (int k = 0; k < count; k++) {
        Val theirs(tuzJsonParse(sv(slurp(paths[0][k] + ".py"))));
        ASSERT_TRUE(theirs) << paths[0][k];
        EXPECT_EQ(toJson(theirs), toJson(tuzValueArrayGet(docs, size_t(k))));
    }
    const std::string reference = jqAll(paths[0]);
    for (size_t f = 1; f < std::size(forms); f++)
        EXPECT_EQ(jqAll(paths[f]), reference) << "form " << f;

    // The same trees as JSON Lines, one per line.
    size_t size = 0;
    str lines = tuzJsonlStringify(docs, &size);
    ASSERT_NE(lines, nullptr);
    const fs::path jsonl = dir.path / "docs.jsonl";
    save(jsonl, std::string(lines, size));
    tuzFree(lines);
    expectClean(runCommand(kPeers + " lines " + quoted(jsonl.string()) + " " + quoted((dir.path / "forms.tsv").string())),
                size_t(count));
    EXPECT_EQ(runCommand("jq -c . " + quoted(jsonl.string())), reference);
    Val back(tuzJsonlParse(sv(slurp(jsonl))));
    EXPECT_EQ(toJson(back), toJson(docs));
}

}  // namespace
