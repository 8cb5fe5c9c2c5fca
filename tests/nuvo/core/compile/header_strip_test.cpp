// The compact form the SDK file system serves its headers in: the exact text
// for tricky inputs (comment markers in literals, splices, directives), the
// embedded compiler's results on the original and compact forms of the same
// sources, and the line a diagnostic inside a served header names, checked
// against the header's source.
#include "core/compile/tcc_internal.h"
#include "tools/header_strip.h"

#include <gtest/gtest.h>

#include <tuz/error.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using nuvo::tools::stripHeader;

namespace {

std::string g_diagnostics;

class HeaderStrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(nuvoVfsRuntimeInit()); }
    static void TearDownTestSuite() { nuvoVfsRuntimeShutdown(); }
    void TearDown() override { tuzClearError(); }

    // A state over the in-memory script /app/t.c, diagnostics collected.
    static TCCState *create(const std::string &source, uint32_t flags)
    {
        nuvo_tcc_config c;
        nuvoTccConfigInit(&c);
        c.ApplicationVfs = nullptr;
        c.ApplicationRoot = nullptr;
        c.Flags = flags;
        g_diagnostics.clear();
        TCCState *s = nuvoTccCreate(&c, "/app/t.c", reinterpret_cast<const uint8_t *>(source.data()),
                                    source.size(), nullptr);
        if (s)
            tcc_set_error_func(s, nullptr, [](void *, const char *msg) { g_diagnostics += std::string(msg) + "\n"; });
        return s;
    }

    // What the program's text() and line() answer, or the diagnostics.
    static std::string run(const std::string &source)
    {
        TCCState *s = create(source, NUVO_TCC_RESTRICT_HOST_SYMBOLS);
        if (!s)
            return "<create failed>";
        std::string out;
        if (tcc_add_file(s, "/app/t.c") < 0 || tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) {
            out = "<failed> " + g_diagnostics;
        } else {
            auto text = reinterpret_cast<const char *(*)(void)>(tcc_get_symbol(s, "text"));
            auto line = reinterpret_cast<int (*)(void)>(tcc_get_symbol(s, "line"));
            out = std::string(text ? text() : "<no text>") + " @" + std::to_string(line ? line() : -1);
        }
        tcc_delete(s);
        return out;
    }
};

size_t lines(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST_F(HeaderStrip, CompactText)
{
    struct Case {
        const char *Name;
        const char *Input;
        const char *Expected;
    } cases[] = {
        {"blank runs and line ends", "  int   a ;\t \n\tint b;  \n", "int a ;\nint b;\n"},
        {"comments become a space", "int/**/a;// x\nint b; /* y */\n", "int a;\nint b;\n"},
        {"markers in strings", "s = \"/* no */ // no\";\n", "s = \"/* no */ // no\";\n"},
        {"escaped quote in a string", "s = \"a\\\" /* no */\";\n", "s = \"a\\\" /* no */\";\n"},
        {"markers in characters", "c = '/'; d = '*'; e = '\\'' /* x */;\n", "c = '/'; d = '*'; e = '\\'' ;\n"},
        {"line comment inside a block", "/* a // b */ int c;\n", "int c;\n"},
        {"block opener inside a line comment", "// a /* b\nint c; /* d */\n", "\nint c;\n"},
        {"nested-looking block", "/* a /* b */ int c; /* */\n", "int c;\n"},
        {"doc comment before a line", "/* one\n * two\n */\nint a;\n", "\n\n\nint a;\n"},
        {"multi-line comment after a token", "int a /* x\ny */ ;\n", "int a \\\n ;\n"},
        {"multi-line comment in a directive", "#define A 1 /* x\n y */ + 2\n", "#define A 1 \\\n + 2\n"},
        {"spliced directive keeps its splice", "#define F(x) \\\n    (x)\n", "#define F(x) \\\n (x)\n"},
        {"no blank before a splice is added", "#define F(x)\\\n(x)\n", "#define F(x)\\\n(x)\n"},
        {"spliced line comment", "int a; // x \\\n more\nint b;\n", "int a; \\\n\nint b;\n"},
        {"comment split by a splice", "int a; /\\\n* x *\\\n/ int b;\n", "int a; \\\n\\\n int b;\n"},
        {"function-like macro keeps its space", "#define G (x)\n#define H(x) x\n", "#define G (x)\n#define H(x) x\n"},
        {"comment between macro name and paren", "#define G/**/(x)\n", "#define G (x)\n"},
        {"include name kept", "#include <a//b.h>\n# include  </*c*/d.h>\n", "#include <a//b.h>\n# include </*c*/d.h>\n"},
        {"apostrophe in #error text", "#error can't /* x */ do\nint a; /* y */\n", "#error can't /* x */ do\nint a;\n"},
        {"unterminated comment left as is", "int a; /* open\n", "int a; /* open\n"},
        {"comment before a directive", "/* a */ #define A 1\n", "#define A 1\n"},
        {"carriage returns kept", "int a;\r\n", "int a;\r\n"},
    };
    for (const Case &c : cases) {
        std::string out = stripHeader(c.Input);
        EXPECT_EQ(out, c.Expected) << c.Name;
        EXPECT_EQ(lines(out), lines(c.Input)) << c.Name;
    }
}

TEST_F(HeaderStrip, CompactFormCompilesTheSame)
{
    const char *line = "int line(void) { return __LINE__; }\n";
    const std::string sources[] = {
        // A multi-line comment inside a definition: the definition goes on.
        std::string("#define PLUS /* one\n two */ + 2\nint v = 1 PLUS;\n") + line +
            "const char *text(void) { static char b[8]; b[0] = '0' + v; return b; }\n",
        // Splices and comments around stringified arguments.
        std::string("#define S(x) #x\n#define T(x) S(x)\n#define BODY a  /* c */  b \\\n   c // d\n") +
            "const char *text(void) { return T(BODY) \" \" S(  \"/* kept */\"  '/'  ); }\n" + line,
        // Object-like against function-like: a comment is a space.
        std::string("#define G/**/(x) 7\nint (x) = 3;\n#define H(x) #x\n") +
            "const char *text(void) { return H(G) H((x)) \"//\"; }\n/*\n*/\n" + line,
        // A comment spanning lines after a token, then a directive on its own line.
        std::string("int a /* x\n y */ = 4;\n#define K 5\n") +
            "const char *text(void) { static char b[4]; b[0] = '0' + a + K; return b; }\n" + line,
        // A spliced line comment swallows its next line.
        std::string("int w = 1; // skip \\\n w = 2;\n") +
            "const char *text(void) { static char b[4]; b[0] = '0' + w; return b; }\n" + line,
    };
    for (const std::string &source : sources) {
        std::string compact = stripHeader(source);
        std::string expected = run(source);
        EXPECT_EQ(expected.find("<"), std::string::npos) << expected << "\n" << source;
        EXPECT_EQ(run(compact), expected) << source << "\n--- compact ---\n" << compact;
        EXPECT_EQ(lines(compact), lines(source));
    }
}

TEST_F(HeaderStrip, DiagnosticInAServedHeaderNamesItsLine)
{
    struct Case {
        const char *Header;  // under lib/tuz/include
        const char *Name;    // a function declared there; turned into a number it breaks that line
    } cases[] = {
        {"tuz/memory.h", "tuzAllocationBudgetLeave"},
        {"tuz/environment.h", "tuzEnvRemove"},
        {"tuz/jeda.h", "tuzJedaErrorOffset"},
    };
    for (const Case &c : cases) {
        std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/lib/tuz/include/" + c.Header);
        std::string text, found;
        int expected = 0;
        for (int number = 1; std::getline(in, text); ++number) {
            size_t first = text.find_first_not_of(" \t");
            bool comment = first == std::string::npos || text[first] == '*' || text[first] == '/';
            if (!comment && text.find(std::string(c.Name) + "(") != std::string::npos) {
                expected = number;
                break;
            }
        }
        ASSERT_GT(expected, 0) << c.Header;
        std::string source = std::string("#define ") + c.Name + " 1\n#include <tuz.h>\n";
        TCCState *s = create(source, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_LT(tcc_add_file(s, "/app/t.c"), 0);
        tcc_delete(s);
        std::smatch m;
        std::string file = std::string(c.Header).substr(4);
        ASSERT_TRUE(std::regex_search(g_diagnostics, m, std::regex(file + ":([0-9]+): error"))) << g_diagnostics;
        EXPECT_EQ(std::stoi(m[1]), expected) << g_diagnostics;
    }
}

}  // namespace
