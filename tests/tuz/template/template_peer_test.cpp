// Templates against python3: number output tags agree with python's format()
// on a table of format specs of the shared syntax, and a committed python
// reference renderer for a subset of the language (template_peers.py)
// renders generated templates over generated JSON data to the same bytes,
// failing where we fail. NUVO_TEMPLATE_PEER_COUNT sets the number of
// generated templates (default 300).
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tuz/peer_util.h"
#include "tuz/template/template_test_util.h"

namespace {

const std::string kPeers = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/tuz/template/template_peers.py";

std::string numberOutput(const std::string &spec, xvalue *value)
{
    Tpl t = compile("{%v:" + spec + "}");
    EXPECT_TRUE(t.get()) << spec;
    Val data = Obj({{"v", value}});
    Rendered r = renderWith(t, data);
    EXPECT_TRUE(r.ok) << spec << ": " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    tuzClearError();
    return r.text;
}

TEST(TemplatePeer, NumberFormatsAgreeWithPythonFormat)
{
    // Known differences of the runtime's formatter, left out: python writes
    // two exponent digits for an empty spec (1e-07) and scales "%" in binary
    // (1e21 gives 99999999999999991611392%); an empty spec switches to
    // exponents at other magnitudes (python: 1e-05, 1e+20).
    const std::vector<std::string> intSpecs = {"",  "d",  "+d", "-d", "05d", "8d", ",",  "_",     "x",
                                               "X", "#x", "o",  "#o", "b",   "#b", "+,", "#010x", "_x",
                                               "010,d", "08,", "+09_d", "#012_x"};
    const std::vector<std::string> floatSpecs = {"",     ".2f", "f",    ".0f",  "e",       ".3e",  "E",
                                                 ".4g",  "g",   "G",    ".1%",  "%",       "+.2f", "010.3f",
                                                 ",.2f", "#.0f", "_.1f", "+012.4e", ".10g", "#g",
                                                 "012,.2f", "011_.1f"};
    const std::vector<int64_t> ints = {0, 7, -7, 42, 1234567, -1234567, 255, INT64_MAX, INT64_MIN};
    const std::vector<const char *> floats = {"0.0", "1.5", "-2.25", "1234.5678", "0.001", "123456789.125",
                                              "0.1", "-0.0", "1e15", "2.5", "0.125", "9.999999"};
    TempDir dir("tuz_template_formats");
    const std::string path = (dir.path / "formats.tsv").string();
    std::ofstream out(path, std::ios::binary);
    size_t lines = 0;
    for (const auto &spec : intSpecs)
        for (int64_t i : ints) {
            out << "int\t" << i << "\t" << spec << "\t" << numberOutput(spec, tuzValueInt(i)) << "\n";
            lines++;
        }
    for (const auto &spec : floatSpecs)
        for (const char *f : floats) {
            out << "float\t" << f << "\t" << spec << "\t" << numberOutput(spec, tuzValueFloat(std::strtod(f, nullptr)))
                << "\n";
            lines++;
        }
    out.close();
    std::istringstream report(runCommand(kPeers + " formats " + path));
    std::string line, last;
    while (std::getline(report, line)) {
        EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
        last = line;
    }
    EXPECT_EQ(last, "checked " + std::to_string(lines));
}

TEST(TemplatePeer, ReferenceRendererAgreesOnGeneratedTemplates)
{
    const char *env = std::getenv("NUVO_TEMPLATE_PEER_COUNT");
    const size_t count = env ? std::strtoull(env, nullptr, 10) : 300;
    TempDir dir("tuz_template_cases");
    runCommand(kPeers + " cases " + dir.path.string() + " " + std::to_string(count) + " 51");
    size_t errors = 0;
    for (size_t i = 0; i < count; i++) {
        const std::filesystem::path base = dir.path / std::to_string(i);
        const std::string source = slurp(base.string() + ".tpl"), expected = slurp(base.string() + ".out");
        Tpl t = compile(source);
        ASSERT_TRUE(t.get()) << source << ": " << tuzErrorMessage(tuzGetError());
        Val data = json(slurp(base.string() + ".json"));
        Rendered r = renderWith(t, data);
        if (expected == "<error>\n") {
            errors++;
            EXPECT_FALSE(r.ok) << "case " << i << ": " << source << "\nrendered: " << r.text;
            tuzClearError();
            continue;
        }
        EXPECT_TRUE(r.ok) << "case " << i << ": " << source << "\n"
                          << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        tuzClearError();
        EXPECT_EQ(r.text, expected) << "case " << i << ": " << source << "\ndata: " << slurp(base.string() + ".json");
    }
    // The generator reaches both outcomes.
    EXPECT_GT(errors, 0u);
    EXPECT_LT(errors, count);
}

}  // namespace
