// The template compiler: tags, openers and closers, control structures,
// paths and expressions as the node views show them; every compile error
// with kind, code, operation and location; limits at their value and one
// above; the extension registry; file compiling; reference counts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tuz/template/template_test_util.h"

namespace {

std::string str(xstrview v) { return std::string(v.Data, v.Size); }

xtemplatenodeview node(const xtemplate *t, size_t i)
{
    xtemplatenodeview v{};
    EXPECT_TRUE(tuzTemplateNode(t, i, &v));
    return v;
}

// Node types in order, as a compact string: T O ? I F E B C D N R X.
std::string shape(const xtemplate *t)
{
    static const char kLetters[] = " TO?IFEBCDNRX";
    std::string out;
    for (size_t i = 0; i < tuzTemplateNodeCount(t); i++)
        out += kLetters[node(t, i).Type];
    return out;
}

bool noopCall(xtemplatecall *) { return true; }

TEST(TemplateCompile, TagsOpenersAndNodeViews)
{
    struct Case {
        const char *source;
        const char *shape;
    } cases[] = {
        {"", ""},
        {"plain text } here", "T"},
        {"{{", "T"},
        {"a{{{$x}b", "TTOT"},
        {"{$a}{%b:.2f}{&c:%Y}", "OOO"},
        {"{?f:y:n}", "?"},
        {"{#if:a}x{#elseif:b}y{#else}z{#end}", "ITTT"},
        {"{#for:1:3}{#break}{#continue}{#end}", "FBC"},
        {"{#foreach:items}{$this}{#end}", "EO"},
        {"{#define:'d'}x{#end}{#include:'d'}", "DTN"},
        {"{#raw}{$x}{#end}", "R"},
    };
    for (const auto &c : cases) {
        Tpl t = compile(c.source);
        ASSERT_TRUE(t.get()) << c.source << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(shape(t), c.shape) << c.source;
        EXPECT_EQ(str(tuzTemplateSource(t)), c.source);
    }

    Tpl t = compile("x\n  {%n:\\:x}{&when}{$a.b[-1]}{?flag: yes : no }");
    ASSERT_TRUE(t.get());
    xtemplatenodeview v = node(t, 1);
    EXPECT_EQ(v.Type, XTEMPLATE_NODE_OUTPUT);
    EXPECT_EQ(v.Output, XTEMPLATE_OUTPUT_NUMBER);
    EXPECT_EQ(str(v.Format), ":x");
    EXPECT_EQ(str(v.Expression), "n");
    EXPECT_EQ(str(v.Source), "{%n:\\:x}");
    EXPECT_EQ(v.Location.Offset, 4u);
    EXPECT_EQ(v.Location.Line, 2u);
    EXPECT_EQ(v.Location.Column, 3u);
    EXPECT_EQ(node(t, 2).Output, XTEMPLATE_OUTPUT_TIME);
    EXPECT_EQ(str(node(t, 2).Format), "");
    EXPECT_EQ(str(node(t, 3).Expression), "a.b[-1]");
    EXPECT_EQ(str(node(t, 4).Expression), "flag");
    EXPECT_EQ(node(t, 0).Output, XTEMPLATE_OUTPUT_NONE);
    EXPECT_EQ(renderText("{?flag: yes : no }|{?x: yes : no }", R"({"flag":true})"), "yes|no");

    Tpl d = compile("{#define:\"n\\\"m\"}{#end}");
    ASSERT_TRUE(d.get());
    EXPECT_EQ(str(node(d, 0).Name), "n\"m");

    xtemplatenodeview out{};
    EXPECT_FALSE(tuzTemplateNode(t, 5, &out));
    expectKind(XERR_RANGE);
    EXPECT_FALSE(tuzTemplateNode(nullptr, 0, &out));
    expectArgument();
}

TEST(TemplateCompile, CustomOpenerAndCloser)
{
    Tpl t = compile("<%<%<%$x%> <%#raw%>{$y}<%<%<%#end%>", [](xtemplateconfig &c) {
        c.Open = {"<%", 2};
        c.Close = {"%>", 2};
    });
    ASSERT_TRUE(t.get()) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(shape(t), "TOTR");
    Val data = json(R"({"x":7})");
    Rendered r = renderWith(t, data);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "<%7 {$y}<%<%");
}

TEST(TemplateCompile, ExpressionsAndLiterals)
{
    // Each source compiles; the expected text is the render over the data.
    struct Case {
        const char *source;
        const char *expected;
    } cases[] = {
        {"{?not order == true:t:f}", "f"},  // (not order) == true, not not (order == true)
        {"{?order and notes:t:f}", "t"},
        {"{?1e3 == 1000:t:f}", "t"},
        {"{?.5 == 0.5:t:f}", "t"},
        {"{?+7 == 7:t:f}", "t"},
        {"{?'a\\'b' == \"a'b\":t:f}", "t"},
        {"{?(a||order)&&!c:t:f}", "t"},
        {"{?!!!a:t:f}", "t"},
        {"{?a=b:t:f}", "t"},
        {"{?null == nothing:t:f}", "t"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(renderText(c.source, R"({"a":false,"b":false,"c":false,"order":1,"notes":"x"})"), c.expected)
            << c.source;
    Tpl s = compile("{?'a\\'b':x:y}");
    ASSERT_TRUE(s.get());
}

struct ErrorCase {
    const char *source;
    xerrkind kind;
    int32_t code;
    const char *operation;
    const char *message;
    size_t offset, size;
};

constexpr int32_t kSyntax = XTEMPLATE_ERROR_SYNTAX;
constexpr int32_t kLimit = XTEMPLATE_ERROR_LIMIT;

TEST(TemplateCompile, ErrorTable)
{
    const ErrorCase cases[] = {
        {"ab{$x", XERR_VALUE, kSyntax, "compile", "template tag has no closing marker", 2, 3},
        {"a{ }", XERR_VALUE, kSyntax, "compile", "template tag is empty", 1, 3},
        {"{#if:a}x", XERR_VALUE, kSyntax, "compile-control", "template block has no end tag", 7, 1},
        {"a{#else}", XERR_VALUE, kSyntax, "compile-control", "template branch or end appears outside a block", 1, 7},
        {"{#end}", XERR_VALUE, kSyntax, "compile-control", "template branch or end appears outside a block", 0, 6},
        {"{#if:a}{#end:x}", XERR_VALUE, kSyntax, "compile-control", "unknown or malformed template control tag", 7, 8},
        {"{#break:1}", XERR_VALUE, kSyntax, "compile-control", "unknown or malformed template control tag", 0, 10},
        {"{#1x}", XERR_VALUE, kSyntax, "compile-control", "unknown or malformed template control tag", 0, 5},
        {"{#for:1:10:2:3}{#end}", XERR_VALUE, kSyntax, "compile-control", "invalid template control argument list", 6, 8},
        {"{#for:(1:2}{#end}", XERR_VALUE, kSyntax, "compile-control", "invalid template control argument list", 6, 4},
        {"{?a):x:y}", XERR_VALUE, kSyntax, "compile-control", "invalid template control argument list", 2, 6},
        {"{?'a:x:y}", XERR_VALUE, kSyntax, "compile-control", "invalid template control argument list", 2, 6},
        {"{#if}{#end}", XERR_VALUE, kSyntax, "compile-if", "template if branch requires a condition", 0, 5},
        {"{#if:a}{#elseif}{#end}", XERR_VALUE, kSyntax, "compile-if", "template if branch requires a condition", 7, 9},
        {"{#if:a}x{#else}y{#elseif:b}z{#end}", XERR_VALUE, kSyntax, "compile-if", "invalid template if branch structure", 16, 11},
        {"{#if:a}{#else}{#else}{#end}", XERR_VALUE, kSyntax, "compile-if", "invalid template if branch structure", 14, 7},
        {"{#for:1}{#end}", XERR_VALUE, kSyntax, "compile-for",
         "template for requires start, end and optional step expressions followed by end", 0, 8},
        {"{#for:1:2}{#else}{#end}", XERR_VALUE, kSyntax, "compile-for",
         "template for requires start, end and optional step expressions followed by end", 0, 10},
        {"{#foreach}{#end}", XERR_VALUE, kSyntax, "compile-foreach",
         "template foreach requires one expression followed by end", 0, 10},
        {"{#define:a}{#end}", XERR_VALUE, kSyntax, "compile-define",
         "template definition name must be one non-empty quoted string", 9, 1},
        {"{#define:''}{#end}", XERR_VALUE, kSyntax, "compile-define",
         "template definition name must be one non-empty quoted string", 9, 2},
        {"{#define:'a'b'}{#end}", XERR_VALUE, kSyntax, "compile-define",
         "template definition name must be one non-empty quoted string", 9, 5},
        {"{#define:'a\\'}{#end}", XERR_VALUE, kSyntax, "compile-define",
         "template definition name must be one non-empty quoted string", 9, 4},
        {"{#define:'a'}{#else}{#end}", XERR_VALUE, kSyntax, "compile-define",
         "template definition requires one matching end tag", 0, 13},
        {"{#define:'a'}{#end}{#if:x}{#define:\"a\"}{#end}{#end}", XERR_VALUE, kSyntax, "compile-define",
         "template definition name is duplicated", 26, 13},
        {"{#include}", XERR_VALUE, kSyntax, "compile-include", "template include requires one name expression", 0, 10},
        {"x{#raw}{$x}", XERR_VALUE, kSyntax, "compile-raw", "template raw block has no end tag", 1, 10},
        {"{#raw}{$x", XERR_VALUE, kSyntax, "compile-raw", "template raw block has no end tag", 0, 9},
        {"{#nosuch:1}", XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "compile-statement",
         "template statement extension is not registered", 0, 11},
        {"{@1f}", XERR_VALUE, kSyntax, "compile-function", "invalid template function tag", 0, 5},
        {"{@ fn :1}", XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "compile-function", "template function is not registered", 3, 2},
        {"{?flag:yes}", XERR_VALUE, kSyntax, "compile-inline-if",
         "inline template condition requires expression, true text and false text", 0, 11},
        {"{?:a:b}", XERR_VALUE, kSyntax, "compile-inline-if",
         "inline template condition requires expression, true text and false text", 0, 7},
        {"{?a:b:c:d}", XERR_VALUE, kSyntax, "compile-control", "invalid template control argument list", 2, 7},
        {"{x}", XERR_VALUE, kSyntax, "compile-output", "invalid template output tag", 0, 3},
        {"{$a:b}", XERR_VALUE, kSyntax, "compile-output", "invalid template output tag", 0, 6},
        {"{% :x}", XERR_VALUE, kSyntax, "compile-output", "invalid template output tag", 0, 6},
        {"{$a[]}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 3},
        {"{$a[+]}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 4},
        {"{$a.}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 2},
        {"{$a..b}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 4},
        {"{$1a}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 2},
        {"{$a[1}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 3},
        {"{$a b}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 3},
        {"{$a[9223372036854775808]}", XERR_VALUE, kSyntax, "compile-path", "invalid template value path", 2, 22},
        {"{#if:  }{#end}", XERR_VALUE, kSyntax, "compile-if", "template if branch requires a condition", 0, 8},
        {"{#include: ( }", XERR_VALUE, kSyntax, "compile-expression", "template expression is incomplete", 12, 0},
        {"{?a < b < c:x:y}", XERR_VALUE, kSyntax, "compile-expression", "template expression contains trailing syntax", 8, 3},
        {"{?(a:x:y}", XERR_VALUE, kSyntax, "compile-control", "invalid template control argument list", 2, 6},
        {"{#include:(a b}", XERR_VALUE, kSyntax, "compile-expression", "template expression has no closing parenthesis", 13, 0},
        {"{#include:'abc}", XERR_VALUE, kSyntax, "compile-expression", "template string literal has no closing quote", 10, 4},
        {"{#include:a == }", XERR_VALUE, kSyntax, "compile-expression", "template expression is incomplete", 14, 0},
        {"{#include:a ==)}", XERR_VALUE, kSyntax, "compile-expression", "invalid template expression token", 14, 1},
        {"{?9223372036854775808:a:b}", XERR_RANGE, kSyntax, "compile-expression", "invalid template integer literal", 2, 19},
        {"{?e1:a:b}", XERR_VALUE, kSyntax, "compile-expression", "invalid template floating-point literal", 2, 2},
        {"{?1-2:a:b}", XERR_VALUE, kSyntax, "compile-expression", "invalid template floating-point literal", 2, 3},
    };
    for (const auto &c : cases) {
        Tpl t = compile(c.source);
        EXPECT_EQ(t.get(), nullptr) << c.source;
        SCOPED_TRACE(c.source);
        expectTemplateError(c.kind, c.code, c.operation, c.message, c.offset, c.size);
    }
}

TEST(TemplateCompile, LiteralErrorsKeepTheParserCause)
{
    Tpl t = compile("{?9223372036854775808:a:b}");
    ASSERT_EQ(t.get(), nullptr);
    const xerror *cause = tuzErrorCause(tuzGetError());
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), TUZ_NUMBER_DOMAIN);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), tuzErrorKind(cause));
    tuzClearError();
}

TEST(TemplateCompile, LimitsAtTheirValueAndOneAbove)
{
    struct Case {
        const char *name;
        std::function<std::string(size_t)> source;  // a template needing n of the resource
        std::function<void(xtemplateconfig &, size_t)> set;
        size_t limit;
        xerrkind kind;
        const char *operation;
        const char *message;
    } cases[] = {
        {"source", [](size_t n) { return std::string(n, 'x'); },
         [](xtemplateconfig &c, size_t v) { c.MaxSourceBytes = v; }, 10, XERR_RANGE, "compile",
         "template source exceeds its byte limit"},
        {"nodes", [](size_t n) { std::string s; for (size_t i = 0; i < n; i++) s += "{$a}"; return s; },
         [](xtemplateconfig &c, size_t v) { c.MaxNodes = v; }, 5, XERR_RANGE, "compile", "template node limit exceeded"},
        {"path depth", [](size_t n) { std::string s = "{$a"; for (size_t i = 1; i < n; i++) s += ".a"; return s + "}"; },
         [](xtemplateconfig &, size_t) {}, 64, XERR_RANGE, "compile-path", "template path segment limit exceeded"},
        {"path segments", [](size_t n) { std::string s; for (size_t i = 0; i < n; i++) s += "{$a}"; return s; },
         [](xtemplateconfig &c, size_t v) { c.MaxPathSegments = v; }, 7, XERR_RANGE, "compile-path",
         "template path segment limit exceeded"},
        {"expression depth", [](size_t n) { return "{?" + std::string(n, '(') + "a" + std::string(n, ')') + ":x:y}"; },
         [](xtemplateconfig &, size_t) {}, 128, XERR_RANGE, "compile-expression",
         "template expression depth limit exceeded"},
        {"negations", [](size_t n) { return "{?" + std::string(n, '!') + "a:x:y}"; },
         [](xtemplateconfig &c, size_t v) { c.MaxExpressionDepth = v; }, 20, XERR_RANGE, "compile-expression",
         "template expression depth limit exceeded"},
        {"expressions", [](size_t n) { std::string s = "{?a"; for (size_t i = 1; i < n; i += 2) s += " or a"; return s + ":x:y}"; },
         [](xtemplateconfig &c, size_t v) { c.MaxExpressions = v; }, 9, XERR_RANGE, "compile-expression",
         "template expression node limit exceeded"},
        {"block depth", [](size_t n) { std::string s; for (size_t i = 0; i < n; i++) s += "{#if:a}"; for (size_t i = 0; i < n; i++) s += "{#end}"; return s; },
         [](xtemplateconfig &c, size_t v) { c.MaxBlockDepth = v; }, 6, XERR_RANGE, "compile-control",
         "template block depth limit exceeded"},
        {"branches", [](size_t n) { std::string s = "{#if:a}"; for (size_t i = 1; i < n; i++) s += "{#elseif:a}"; return s + "{#end}"; },
         [](xtemplateconfig &c, size_t v) { c.MaxNodes = v; }, 4, XERR_RANGE, "compile-if", "template branch limit exceeded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto tweak = [&](xtemplateconfig &cfg) { c.set(cfg, c.limit); };
        Tpl ok = compile(c.source(c.limit), tweak);
        EXPECT_TRUE(ok.get()) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        tuzClearError();
        Tpl over = compile(c.source(c.limit + 1), tweak);
        EXPECT_EQ(over.get(), nullptr);
        expectTemplateError(c.kind, XTEMPLATE_ERROR_LIMIT, c.operation, c.message);
    }
}

TEST(TemplateCompile, DeepNegationAndNestingFailWithoutRecursion)
{
    // 16 MiB of "!" and very deep nesting under huge configured limits end
    // in limit errors, never in a stack overflow.
    std::string bangs = "{?" + std::string(16 << 20, '!') + "a:x:y}";
    const auto huge = [](xtemplateconfig &c) {
        c.MaxSourceBytes = UINT32_MAX;
        c.MaxExpressionDepth = UINT32_MAX;
        c.MaxBlockDepth = UINT32_MAX;
    };
    Tpl t = compile(bangs, huge);
    EXPECT_EQ(t.get(), nullptr);
    expectTemplateError(XERR_RANGE, kLimit, "compile-expression", "template expression depth limit exceeded");
    Tpl p = compile("{?" + std::string(100000, '(') + "a" + std::string(100000, ')') + ":x:y}", huge);
    EXPECT_EQ(p.get(), nullptr);
    expectTemplateError(XERR_RANGE, kLimit, "compile-expression", "template expression depth limit exceeded");
    std::string blocks;
    for (int i = 0; i < 100000; i++)
        blocks += "{#if:a}";
    Tpl b = compile(blocks, huge);
    EXPECT_EQ(b.get(), nullptr);
    expectTemplateError(XERR_RANGE, kLimit, "compile-control", "template block depth limit exceeded");
}

TEST(TemplateCompile, ConfigurationRanges)
{
    const std::vector<std::function<void(xtemplateconfig &)>> bad = {
        [](xtemplateconfig &c) { c.Open = {"", 0}; },
        [](xtemplateconfig &c) { c.Close = {"", 0}; },
        [](xtemplateconfig &c) { c.MaxNodes = 0; },
        [](xtemplateconfig &c) { c.MaxSourceBytes = size_t(UINT32_MAX) + 1; },
        [](xtemplateconfig &c) { c.MaxPathDepth = 0; },
        [](xtemplateconfig &c) { c.MaxCallArguments = 0; },
        [](xtemplateconfig &c) { c.MaxExpressionDepth = 0; },
    };
    for (const auto &tweak : bad) {
        Tpl t = compile("x", tweak);
        EXPECT_EQ(t.get(), nullptr);
        expectTemplateError(XERR_ARGUMENT, XTEMPLATE_ERROR_CONFIG, "compile", "invalid template compile configuration");
    }
    EXPECT_EQ(tuzTemplateCompileConfig({"x", 1}, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzTemplateCompile({nullptr, 3}), nullptr);
    expectArgument();
    EXPECT_FALSE(tuzTemplateConfigInit(nullptr));
    expectArgument();
}

TEST(TemplateCompile, ErrorLocationReadsOnlyTemplateData)
{
    xtemplatelocation at{};
    Tpl t = compile("ab\ncd{ }");
    ASSERT_EQ(t.get(), nullptr);
    ASSERT_TRUE(tuzTemplateErrorLocation(tuzGetError(), &at));
    EXPECT_EQ(at.Offset, 5u);
    EXPECT_EQ(at.Size, 3u);
    EXPECT_EQ(at.Line, 2u);
    EXPECT_EQ(at.Column, 3u);
    tuzClearError();
    const char *wrongs[] = {"offset=1;size=2;line=3", "offset=1;size=2;line=3;column=4;x=5", "offset=a;size=2;line=3;column=4"};
    for (const char *data : wrongs) {
        xerrordesc d{XERR_VALUE, 2, 0, TUZ_TEMPLATE_DOMAIN, "compile", "m", data, nullptr};
        xerror *e = tuzErrorBuild(&d);
        EXPECT_FALSE(tuzTemplateErrorLocation(e, &at)) << data;
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzErrorFree(e);
    }
    xerrordesc other{XERR_VALUE, 2, 0, "tuz.json", "x", "m", "offset=1;size=2;line=3;column=4", nullptr};
    xerror *e = tuzErrorBuild(&other);
    EXPECT_FALSE(tuzTemplateErrorLocation(e, &at));
    tuzErrorFree(e);
    EXPECT_FALSE(tuzTemplateErrorLocation(nullptr, &at));
    expectArgument();
}

int gDrops = 0;
void countDrop(ptr) { gDrops++; }

TEST(TemplateCompile, RegistryAndExtensionArguments)
{
    gDrops = 0;
    xtemplateextension ext[] = {
        {{"f", 1}, XTEMPLATE_EXTENSION_FUNCTION, 0, 3, noopCall, nullptr, countDrop},
        {{"f", 1}, XTEMPLATE_EXTENSION_STATEMENT, 0, 0, noopCall, nullptr, countDrop},
        {{"blk", 3}, XTEMPLATE_EXTENSION_BLOCK, 1, 1, noopCall, nullptr, nullptr},
        {{"verb", 4}, XTEMPLATE_EXTENSION_RAW_BLOCK, 0, 0, noopCall, nullptr, nullptr},
    };
    xtemplateregistry *r = tuzTemplateRegistryCreate(ext, 4);
    ASSERT_NE(r, nullptr);
    const auto withRegistry = [r](xtemplateconfig &c) { c.Registry = r; };
    Tpl t = compile("{@f}{@f:a:b = c==d:n=(x=y)}{#f}{#blk:1}{$x}{#end}{#verb}{#end:{{}{#end}", withRegistry);
    ASSERT_TRUE(t.get()) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(shape(t), "XXXXOX");
    EXPECT_EQ(str(node(t, 1).Name), "f");

    const ErrorCase cases[] = {
        {"{@f:a:b:c:d}", XERR_VALUE, kSyntax, "compile-extension",
         "template extension argument count is outside its registered range", 0, 12},
        {"{@f:a::b}", XERR_VALUE, kSyntax, "compile-extension", "template extension contains an empty argument", 4, 4},
        {"{@f:n=1:n=2}", XERR_EXISTS, kSyntax, "compile-extension", "template extension named argument is duplicated", 8, 1},
        {"{#blk:1}{#else}{#end}", XERR_VALUE, kSyntax, "compile-extension",
         "template extension block requires one matching end tag", 0, 8},
        {"{#verb}abc", XERR_VALUE, kSyntax, "compile-raw", "template raw block has no end tag", 0, 10},
        {"{@g}", XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "compile-function", "template function is not registered", 2, 1},
    };
    for (const auto &c : cases) {
        Tpl bad = compile(c.source, withRegistry);
        EXPECT_EQ(bad.get(), nullptr) << c.source;
        SCOPED_TRACE(c.source);
        expectTemplateError(c.kind, c.code, c.operation, c.message, c.offset, c.size);
    }
    Tpl few = compile("{@f:a:b}", [r](xtemplateconfig &c) {
        c.Registry = r;
        c.MaxCallArguments = 1;
    });
    EXPECT_EQ(few.get(), nullptr);
    expectTemplateError(XERR_RANGE, kLimit, "compile-extension", "template extension argument limit exceeded", 4, 3);
    Tpl total = compile("{@f:a}{@f:b}", [r](xtemplateconfig &c) {
        c.Registry = r;
        c.MaxArguments = 1;
    });
    EXPECT_EQ(total.get(), nullptr);
    expectTemplateError(XERR_RANGE, kLimit, "compile-extension", "template extension argument limit exceeded");

    // The template keeps the registry alive after the caller's release.
    tuzTemplateRegistryRelease(r);
    EXPECT_EQ(gDrops, 0);
    { Tpl gone = std::move(t); }
    EXPECT_EQ(gDrops, 2);
}

TEST(TemplateCompile, RegistryRefusesBadDescriptorsWithoutDropping)
{
    gDrops = 0;
    const xtemplateextension good{{"f", 1}, XTEMPLATE_EXTENSION_FUNCTION, 0, 0, noopCall, nullptr, countDrop};
    struct Case {
        xtemplateextension second;
        xerrkind kind;
        const char *message;
    } cases[] = {
        {good, XERR_EXISTS, "template extension name is duplicated"},
        {{{"1f", 2}, XTEMPLATE_EXTENSION_FUNCTION, 0, 0, noopCall, nullptr, countDrop}, XERR_ARGUMENT,
         "invalid template extension descriptor"},
        {{{"", 0}, XTEMPLATE_EXTENSION_FUNCTION, 0, 0, noopCall, nullptr, countDrop}, XERR_ARGUMENT,
         "invalid template extension descriptor"},
        {{{"g", 1}, XTEMPLATE_EXTENSION_FUNCTION, 0, 0, nullptr, nullptr, countDrop}, XERR_ARGUMENT,
         "invalid template extension descriptor"},
        {{{"g", 1}, XTEMPLATE_EXTENSION_FUNCTION, 2, 1, noopCall, nullptr, countDrop}, XERR_ARGUMENT,
         "invalid template extension descriptor"},
        {{{"g", 1}, xtemplateextensiontype(5), 0, 0, noopCall, nullptr, countDrop}, XERR_ARGUMENT,
         "invalid template extension descriptor"},
    };
    for (const auto &c : cases) {
        const xtemplateextension pair[] = {good, c.second};
        EXPECT_EQ(tuzTemplateRegistryCreate(pair, 2), nullptr);
        expectTemplateError(c.kind, XTEMPLATE_ERROR_CONFIG, "create-registry", c.message);
    }
    EXPECT_EQ(gDrops, 0);
    EXPECT_EQ(tuzTemplateRegistryCreate(nullptr, 1), nullptr);
    expectArgument();
    xtemplateregistry *empty = tuzTemplateRegistryCreate(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(tuzTemplateRegistryRef(empty), empty);
    tuzTemplateRegistryRelease(empty);
    tuzTemplateRegistryRelease(empty);
    tuzTemplateRegistryRelease(nullptr);
}

TEST(TemplateCompile, FilesAndReferences)
{
    const std::string path = (std::filesystem::temp_directory_path() / "tuz_template_file.tpl").string();
    std::ofstream(path, std::ios::binary) << "hello {$name}";
    Tpl t(tuzTemplateCompileFile(path.c_str()));
    ASSERT_TRUE(t.get()) << tuzErrorMessage(tuzGetError());
    Val data = json(R"({"name":"file"})");
    EXPECT_EQ(renderWith(t, data).text, "hello file");

    xtemplateconfig c;
    tuzTemplateConfigInit(&c);
    c.MaxSourceBytes = 5;
    EXPECT_EQ(tuzTemplateCompileFileConfig(path.c_str(), &c), nullptr);
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
    std::remove(path.c_str());
    EXPECT_EQ(tuzTemplateCompileFile(path.c_str()), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_NOT_FOUND);
    tuzClearError();
    EXPECT_EQ(tuzTemplateCompileFile(nullptr), nullptr);
    expectArgument();

    EXPECT_EQ(tuzTemplateRef(t), t.get());
    tuzTemplateRelease(t);
    EXPECT_EQ(tuzTemplateRef(nullptr), nullptr);
    expectArgument();
    tuzTemplateRelease(nullptr);
    EXPECT_EQ(tuzTemplateSource(nullptr).Size, 0u);
    expectArgument();
    EXPECT_EQ(tuzTemplateNodeCount(nullptr), 0u);
    expectArgument();
}

}  // namespace
