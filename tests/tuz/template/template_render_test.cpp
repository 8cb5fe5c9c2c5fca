// Template rendering: paths and loop variables, expressions with exact
// number comparisons, the three output kinds and HTML escaping, loops and
// their budgets, includes with definitions and resolvers, extensions, the
// writer's and resolver's error rules, and every render error with its kind,
// code and operation.
#include <tuz/time.h>

#include <cmath>
#include <map>
#include <vector>

#include "tuz/template/template_test_util.h"

namespace {

// One row of a table test: template source, JSON data and the exact text wanted. The fields are
// borrowed C strings, so a row built from a temporary std::string is good only until the full
// expression that makes the call ends, which is why such rows are written inline in the runCases
// call.
struct Case {
    const char *source;
    const char *data;
    const char *expected;
};

// Each row is compiled and rendered on its own through renderText, with the same tweak applied to
// all rows. The check is an EXPECT, so a wrong row does not hide the ones after it; the source and
// data are printed to tell the rows apart.
void runCases(const std::vector<Case> &cases, const RenderTweak &tweak = nullptr)
{
    for (const auto &c : cases)
        EXPECT_EQ(renderText(c.source, c.data, tweak), c.expected) << c.source << " over " << c.data;
}

/* Renders and expects a failure with this error. */
void expectRenderError(const std::string &source, const xvalue *data, xerrkind kind, int32_t code,
                       const char *operation, const char *message, const RenderTweak &tweak = nullptr)
{
    Tpl t = compile(source);
    // The source has to compile, as only render failures are tested here. A fatal assertion
    // returns from this helper alone, so the calling test still goes on with its next check.
    ASSERT_TRUE(t.get()) << source << ": " << tuzErrorMessage(tuzGetError());
    Rendered r = renderWith(t, data, tweak);
    EXPECT_FALSE(r.ok) << source;
    // expectTemplateError does not know the template, so the trace adds the source to whatever it
    // reports.
    SCOPED_TRACE(source);
    expectTemplateError(kind, code, operation, message);
}

// Takes the data as JSON text. The parsed value stays owned by v for the whole call, and the other
// overload only borrows it.
void expectRenderError(const std::string &source, const std::string &data, xerrkind kind, int32_t code,
                       const char *operation, const char *message, const RenderTweak &tweak = nullptr)
{
    Val v = json(data);
    expectRenderError(source, v.get(), kind, code, operation, message, tweak);
}

// Turns an undefined path from empty output into an error. It assigns Flags instead of adding a
// bit, so it replaces any flag set before it.
const RenderTweak kStrict = [](xtemplaterenderconfig &c) { c.Flags = XTEMPLATE_STRICT_UNDEFINED; };

TEST(TemplateRender, TextAndPaths)
{
    // Negative indexes count from the end: with three items, [-1] gives 3 and [0] gives 1, while
    // [5] and [-4] fall outside and print nothing, so the row gives "31". Missing names, nulls and
    // loop variables outside a loop are empty too, as long as the strict flag is off.
    runCases({
        {"", "{}", ""},
        {"no tags at all", "{}", "no tags at all"},
        {"{{x}", "{}", "{x}"},
        {"{$a.b}|{$missing}|{$n}", R"({"a":{"b":"deep"},"n":null})", "deep||"},
        {"{$items[-1]}{$items[0]}{$items[5]}{$items[-4]}", R"({"items":[1,2,3]})", "31"},
        {"{$root.x}{$this.x}{$x}", R"({"x":"r"})", "rrr"},
        {"{$t}{$f}{$i}{$d}", R"({"t":true,"f":false,"i":-42,"d":2.5})", "truefalse-422.5"},
        {"{$a.b.c}", R"({"a":{"b":null}})", ""},
        {"{$global.x}{$loop.index}{$loop}", "{}", ""},
    });
    // With an array as current value, a bare name is undefined while this.name
    // needs an object.
    runCases({{"[{$name}]", "[1]", "[]"}});
    expectRenderError("{$this.name}", "[1]", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve",
                      "template path key requires an object");
    expectRenderError("{$a[0]}", R"({"a":{}})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve",
                      "template path index requires an array");
    expectRenderError("{$missing}", "{}", XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "resolve",
                      "template value path is undefined", kStrict);
    // The strict flag reaches expressions as well as output tags, but the error then names
    // evaluate-expression and not resolve.
    expectRenderError("{?missing:a:b}", "{}", XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "evaluate-expression",
                      "template expression path is undefined", kStrict);
    // The path resolves without trouble here; it is the output step that refuses an array, hence
    // the operation render-text.
    expectRenderError("{$a}", R"({"a":[1]})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-text",
                      "template text output requires a scalar value");
}

TEST(TemplateRender, CurrentGlobalAndScalarKinds)
{
    Tpl t = compile("{$this}|{$global.g}|{$root.r}|{$c}");
    Tpl k = compile("{$c}|{$u}|{%u:x}|{%c:d}|{$when}|{&when:%Y/%m}|{$b}");
    ASSERT_TRUE(t.get() && k.get());
    // Built by hand because JSON has no character, time or bytes values. The character 0x20AC is
    // written as its three UTF-8 bytes by a text tag and as 8364 by a number tag with "d".
    // UINT64_MAX must keep all its digits and not turn negative.
    Val root = Obj({{"r", Str("R")},
                    {"c", tuzValueChar(0x20AC)},
                    {"u", tuzValueUInt(UINT64_MAX)},
                    {"when", tuzValueTime(0)},
                    {"b", tuzValueBytes({reinterpret_cast<const uint8_t *>("by"), 2})}});
    Val global = Obj({{"g", Str("G")}});
    Val current = Str("cur");
    // The config takes these values without a transfer of ownership, so current and global are
    // locals that outlive the render.
    Rendered r = renderWith(t, root, [&](xtemplaterenderconfig &c) {
        c.Current = current;
        c.Global = global;
    });
    ASSERT_TRUE(r.ok) << tuzErrorMessage(tuzGetError());
    // Current replaces Root as "this" only; root.r still reads Root.
    EXPECT_EQ(r.text, "cur|G|R|");  // c is looked up in the current string: undefined

    Rendered s = renderWith(k, root);
    ASSERT_TRUE(s.ok) << tuzErrorMessage(tuzGetError());
    // The wanted timestamp comes from the library's own RFC 3339 writer, so the test asks that a
    // text tag gives the same form as that function. The tag with a format is checked against
    // fixed text: time 0 falls in January of year 1, thus "0001/01".
    char rfc[64];
    tuzTimeWriteRFC3339(rfc, sizeof rfc, 0, 0);
    EXPECT_EQ(s.text, "\xE2\x82\xAC|18446744073709551615|ffffffffffffffff|8364|" + std::string(rfc) + "|0001/01|by");
}

TEST(TemplateRender, NumberAndTimeOutputErrors)
{
    expectRenderError("{%n}", R"({"n":null})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-number",
                      "template number output requires an integer or float");
    expectRenderError("{%s}", R"({"s":"1"})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-number",
                      "template number output requires an integer or float");
    expectRenderError("{&s}", R"({"s":"x"})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-time",
                      "template time output requires a time value");
    Val bad = json(R"({"n":5})");
    expectRenderError("{%n:!!}", bad.get(), XERR_VALUE, XTEMPLATE_ERROR_FORMAT, "format-number",
                      "failed to format a template number");
    // Rendered a second time by hand because expectRenderError looks at the outer error only. Here
    // the error chained below it matters: it has to come from the number formatter's domain, so
    // the reason for the bad format is not lost.
    Tpl t = compile("{%n:!!}");
    ASSERT_TRUE(t.get());
    EXPECT_FALSE(renderWith(t, bad).ok);
    // The cause is reached through the current error, so it is examined before tuzClearError.
    const xerror *cause = tuzErrorCause(tuzGetError());
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), TUZ_NUMBER_DOMAIN);
    tuzClearError();
    // The width counts the whole number: 3.25 with three decimals is "3.250", five characters, and
    // is filled with zeros to eight as "0003.250".
    runCases({{"{%n}|{%n:08.3f}|{%i:,}|{%i:+}", R"({"n":3.25,"i":1234567})", "3.25|0003.250|1,234,567|+1234567"}});
}

// Literal text, the chosen branch of a conditional and a raw block come from the template and pass
// unchanged even in HTML mode. The values printed by $ tags are escaped.
TEST(TemplateRender, HtmlEscapingOnlyForOutputTags)
{
    Tpl t = compile("<{$s}>{?t:<&>:x}{#raw}<'>{#end}{%n}{$s}");
    ASSERT_TRUE(t.get());
    Val data = Obj({{"s", Str("a&b<c>d\"e'f")}, {"t", tuzValueBool(true)}, {"n", Int(5)}});
    // The HTML init runs inside the tweak, so Root is assigned again after it; the render then has
    // its data whatever the init leaves in that field.
    Rendered html = renderWith(t, data, [&](xtemplaterenderconfig &c) {
        tuzTemplateRenderHtmlConfigInit(&c);
        c.Root = data;
    });
    ASSERT_TRUE(html.ok);
    EXPECT_EQ(html.text, "<a&amp;b&lt;c&gt;d&quot;e&#39;f><&><'>5a&amp;b&lt;c&gt;d&quot;e&#39;f");
    // The same compiled template now renders unescaped: escaping is chosen by the render
    // configuration and is not fixed at compile time.
    Rendered plain = renderWith(t, data);
    EXPECT_EQ(plain.text, "<a&b<c>d\"e'f><&><'>5a&b<c>d\"e'f");
    EXPECT_FALSE(tuzTemplateRenderHtmlConfigInit(nullptr));
    expectArgument();
}

TEST(TemplateRender, Expressions)
{
    // f53 is 2^53 and big is 2^53 + 1, which a double cannot hold. Comparing them after a
    // conversion to double would call them equal, so the "yyn" row passes only with an exact
    // comparison.
    const char *data = R"({"big":9007199254740993,"f53":9007199254740992.0,"s":"abc","t":"abd","e":"",)"
                       R"("arr":[],"one":1,"zero":0.0,"neg":-1})";
    // Each answer letter belongs to one conditional, left to right. A string and a number are
    // unequal but not an error under == and !=. With ~=, 0.3 and 0.30000000001 match while 1000000
    // and 1000000.01 do not. An empty array, an empty string and 0.0 count as false, and an array
    // is not equal even to itself.
    runCases(
        {
            {"{?1 == 1.0:y:n}", "{}", "y"},
            {"{?big > 9007199254740992.0:y:n}{?big > f53:y:n}{?big == f53:y:n}", data, "yyn"},
            {"{?'a' == 1:y:n}{?'a' != 1:y:n}", "{}", "ny"},
            {"{?0.3 ~= 0.30000000001:y:n}{?1000000 ~= 1000000.01:y:n}{?'a' ~= 'a':y:n}", "{}", "yny"},
            {"{?s < t:y:n}{?s <= 'abc':y:n}{?'ab' < s:y:n}{?e < s:y:n}", data, "yyyy"},
            {"{?false < true:y:n}{?null == null:y:n}{?null == false:y:n}", "{}", "yyn"},
            {"{?neg < one:y:n}{?-1 >= 0.5:y:n}{?9223372036854775807 < 9223372036854775808.0:y:n}", data, "yny"},
            {"{?arr:y:n}{?zero:y:n}{?s and one:y:n}{?e or 0:y:n}{?not e:y:n}", data, "nnyny"},
            {"{?arr == arr:y:n}{?arr != arr:y:n}", data, "ny"},
        });
    // NaN from the data: unordered, so != holds and == does not.
    Tpl t = compile("{?x == x:y:n}{?x != x:y:n}{?x < 1:y:n}{?x ~= x:y:n}");
    ASSERT_TRUE(t.get());
    // Put in directly, since JSON has no way to write NaN.
    Val nan = Obj({{"x", tuzValueFloat(NAN)}});
    EXPECT_EQ(renderWith(t, nan).text, "nynn");
    // Unsigned and signed across the 2^63 boundary.
    Tpl u = compile("{?u > i:y:n}{?u > 1.8446744073709552e19:y:n}{?u == 18446744073709551615.0:y:n}{?c == 65:y:n}");
    ASSERT_TRUE(u.get());
    // Read as signed, UINT64_MAX would be -1 and lose against INT64_MAX. The literal
    // 1.8446744073709552e19 is 2^64, one more than u, so u is not greater. The literal
    // 18446744073709551615.0 rounds to 2^64 as a double and so is not equal to u. The character
    // 'A' compares by its code, 65.
    Val mixed = Obj({{"u", tuzValueUInt(UINT64_MAX)}, {"i", Int(INT64_MAX)}, {"c", tuzValueChar('A')}});
    EXPECT_EQ(renderWith(u, mixed).text, "ynny");

    expectRenderError("{?'a' < 1:y:n}", "{}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "evaluate-expression",
                      "template comparison operands are not compatible scalars");
    expectRenderError("{?arr ~= arr:y:n}", data, XERR_TYPE, XTEMPLATE_ERROR_TYPE, "evaluate-expression",
                      "template comparison operands are not compatible scalars");
    // A chain of operators uses up depth of its own: two "or" with three operands overrun a limit
    // of 2 although the template has no nested blocks.
    expectRenderError("{?a or b or c:y:n}", "{}", XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "evaluate-expression",
                      "template expression render depth limit exceeded",
                      [](xtemplaterenderconfig &c) { c.MaxDepth = 2; });
}

TEST(TemplateRender, Loops)
{
    // Without a step, 3:1 counts down; a step pointing away from the end gives no rounds, and
    // 0:10:3 stops at 9. The row with the extreme bounds runs through -9223372036854775808, -1 and
    // 9223372036854775806, where one more step would overflow, so the loop must end after three
    // dots. loop.index starts at 0, loop.number at 1, and objects keep their insertion order.
    runCases({
        {"{#foreach:items}{$this}{?loop.last::,}{#end}", R"({"items":[1,2,3]})", "1,2,3"},
        {"{#for:1:3}{$loop.value}{#end}|{#for:3:1}{$loop.value}{#end}|{#for:1:3:-1}x{#end}|{#for:0:10:3}{$loop.value}{#end}",
         "{}", "123|321||0369"},
        {"{#foreach:o}{$loop.key}={$this};{#end}", R"({"o":{"z":1,"a":2}})", "z=1;a=2;"},
        {"{#foreach:a}{$loop.key}{$loop.index}{$loop.number}{?loop.first:F:}{#end}", R"({"a":["x","y"]})", "001F112"},
        {"{#foreach:a}{#foreach:this}{$loop.depth}{#end}{#end}", R"({"a":[[1]]})", "2"},
        {"{#foreach:a}{$loop.value.n}{$loop.value.m}{#end}", R"({"a":[{"n":"N"}]})", "N"},
        {"{#for:1:5}{$loop.value}{?loop.value >= 4:!:}{#end}", "{}", "1234!5!"},
        {"{#for:1:9}{#if:loop.value == 3}{#break}{#end}{$loop.value}{#end}", "{}", "12"},
        {"{#for:1:4}{#if:loop.value == 2}{#continue}{#end}{$loop.value}{#end}", "{}", "134"},
        {"{#for:-9223372036854775808:9223372036854775807:9223372036854775807}.{#end}", "{}", "..."},
        {"{#for:1:2}{$loop.key}{$loop.bogus}{$loop[0]}{#end}", "{}", "01"},
        {"{#foreach:o}{$this}{#end}", R"({"o":{}})", ""},
    });
    // Over a set and an int map, with the keys as the model says.
    Tpl t = compile("{#foreach:s}[{$loop.key}]{#end}{#foreach:m}{$loop.key}:{$this};{#end}");
    ASSERT_TRUE(t.get());
    // A set's items have no key, so loop.key prints nothing between the brackets, while the int
    // map below shows its key -7.
    Val set = tuzValueSet();
    EXPECT_TRUE(tuzValueSetAddNew(set, Int(1)));
    Val map = tuzValueIntMap();
    EXPECT_TRUE(tuzValueIntMapSetNew(map, -7, Str("m")));
    Val data = Obj({{"s", set.release()}, {"m", map.release()}});
    EXPECT_EQ(renderWith(t, data).text, "[]-7:m;");

    // The iteration budget belongs to the whole render and not to one loop: two loops of 6 rounds
    // each fit alone but fail together at 12. Exactly 10 rounds are still allowed and 11 are not.
    const RenderTweak ten = [](xtemplaterenderconfig &c) { c.MaxLoopIterations = 10; };
    Tpl two = compile("{#for:1:6}a{#end}{#for:1:6}b{#end}");
    ASSERT_TRUE(two.get());
    Rendered r = renderWith(two, nullptr, ten);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "");  // RenderTo undoes the first loop's output too
    expectTemplateError(XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render-for", "template loop iteration limit exceeded");
    runCases({{"{#for:1:10}a{#end}", "{}", "aaaaaaaaaa"}}, ten);
    expectRenderError("{#foreach:a}{#end}", R"({"a":[1,2,3,4,5,6,7,8,9,10,11]})", XERR_RANGE, XTEMPLATE_ERROR_LIMIT,
                      "render-foreach", "template loop iteration limit exceeded", ten);

    // Failures that need the data or the running loop to show up; every source here compiles. A
    // missing foreach target is an error even without the strict flag, unlike a missing path in an
    // output tag. Children of loop.value are possible only if the item is a container of the right
    // kind, and a "for" loop's value never is one. The last row shows that a stray break is found
    // at render time.
    const std::vector<std::tuple<const char *, const char *, xerrkind, int32_t, const char *, const char *>> errors = {
        {"{#for:1:2:0}{#end}", "{}", XERR_VALUE, XTEMPLATE_ERROR_TYPE, "render-for", "template for step cannot be zero"},
        {"{#for:1.0:2}{#end}", "{}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-for",
         "template for bounds and step must be integers"},
        {"{#for:1:'2'}{#end}", "{}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-for",
         "template for bounds and step must be integers"},
        {"{#foreach:s}{#end}", R"({"s":"abc"})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-foreach",
         "template foreach requires an array, map, set or object"},
        {"{#foreach:missing}{#end}", "{}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-foreach",
         "template foreach requires an array, map, set or object"},
        {"{#foreach:a}{$loop.value.x}{#end}", R"({"a":[null]})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve",
         "template loop value path has an incompatible container"},
        {"{#foreach:a}{$loop.value[0]}{#end}", R"({"a":[{}]})", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve",
         "template loop value path has an incompatible container"},
        {"{#for:1:2}{$loop.index.x}{#end}", "{}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve",
         "template loop scalar cannot have child path segments"},
        {"{#for:1:2}{$loop.value.x}{#end}", "{}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve",
         "template loop scalar cannot have child path segments"},
        {"a{#break}", "{}", XERR_STATE, XTEMPLATE_ERROR_SYNTAX, "render",
         "template break or continue has no enclosing loop"},
    };
    // Inside this loop, json is the row's data string and hides the json() helper. Being a C
    // string, it selects the overload that parses its data.
    for (const auto &[source, json, kind, code, op, message] : errors)
        expectRenderError(source, json, kind, code, op, message);
}

TEST(TemplateRender, ForeachSnapshotIsStable)
{
    // An extension that grows the array mid-loop: the loop keeps its snapshot.
    static xvalue *gArray;
    // The lambda captures nothing, so it converts to the plain function pointer the extension
    // needs; gArray is static and can be used without a capture.
    xtemplateextension ext{{"grow", 4}, XTEMPLATE_EXTENSION_FUNCTION, 0, 0,
                           [](xtemplatecall *) { return tuzValueArrayAppendNew(gArray, Int(9)); }, nullptr, nullptr};
    xtemplateregistry *reg = tuzTemplateRegistryCreate(&ext, 1);
    Tpl t = compile("{#foreach:a}{@grow}{$this}{#end}", [reg](xtemplateconfig &c) { c.Registry = reg; });
    // The test gives up its own reference right after compiling, yet the render below still calls
    // the extension, so the template has to keep the registry alive.
    tuzTemplateRegistryRelease(reg);
    ASSERT_TRUE(t.get());
    Val data = Obj({{"a", Arr({Int(1), Int(2)})}});
    // Points into data and holds no reference of its own, so it is usable only while data lives.
    gArray = tuzValueObjectGet(data, {"a", 1});
    EXPECT_EQ(renderWith(t, data).text, "12");
    // The loop ran twice and each round appended one item: 2 + 2 = 4. The appended items were
    // never visited, or the text would be longer than "12".
    EXPECT_EQ(tuzValueCount(gArray), 4u);
}

TEST(TemplateRender, Budgets)
{
    // Each limit is set just where the template crosses it or well below. The loop writes 100
    // bytes against a limit of 99, and three nested ifs need depth 4, one more than their count,
    // as the passing cases below confirm.
    const std::vector<std::tuple<const char *, RenderTweak, const char *>> cases = {
        {"{#for:1:100}x{#end}", [](xtemplaterenderconfig &c) { c.MaxSteps = 50; }, "template render step limit exceeded"},
        {"{#for:1:100}x{#end}", [](xtemplaterenderconfig &c) { c.MaxOutputBytes = 99; },
         "template output byte limit exceeded"},
        {"{#if:1}{#if:1}{#if:1}x{#end}{#end}{#end}", [](xtemplaterenderconfig &c) { c.MaxDepth = 3; },
         "template render depth limit exceeded"},
    };
    for (const auto &[source, tweak, message] : cases)
        expectRenderError(source, "{}", XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render", message, tweak);
    // The limit is inclusive: exactly 100 bytes pass. The temporary string behind c_str() lives
    // until runCases returns.
    runCases({{"{#for:1:100}x{#end}", "{}", std::string(100, 'x').c_str()}},
             [](xtemplaterenderconfig &c) { c.MaxOutputBytes = 100; });
    runCases({{"{#if:1}{#if:1}{#if:1}x{#end}{#end}{#end}", "{}", "x"}},
             [](xtemplaterenderconfig &c) { c.MaxDepth = 4; });
    // A formatted number is checked whole against the budget.
    runCases({{"ab{%n:020d}", R"({"n":1})", "ab00000000000000000001"}},
             [](xtemplaterenderconfig &c) { c.MaxOutputBytes = 22; });
    // Two letters and twenty digits make 22 bytes, so a budget of 21 must fail.
    expectRenderError("ab{%n:020d}", R"({"n":1})", XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render",
                      "template output byte limit exceeded", [](xtemplaterenderconfig &c) { c.MaxOutputBytes = 21; });
    // A long formatted number goes through a heap buffer.
    runCases({{"{%n:300d}", R"({"n":7})", (std::string(299, ' ') + "7").c_str()}});
    // Configured limits beyond the internal nesting cap stay safe.
    std::string deep;
    // INT64_MAX is the largest depth the configuration accepts, so it leaves the limit as good as
    // absent; sixty levels of nesting must still render.
    for (int i = 0; i < 60; i++)
        deep += "{#if:1}";
    deep += "x";
    for (int i = 0; i < 60; i++)
        deep += "{#end}";
    runCases({{deep.c_str(), "{}", "x"}}, [](xtemplaterenderconfig &c) { c.MaxDepth = size_t(INT64_MAX); });

    // Zero and values above INT64_MAX are refused for the limits listed, as is a flag value of 4.
    // The template is plain text that cannot fail by itself, so the error can only come from the
    // configuration check.
    const std::vector<RenderTweak> bad = {
        [](xtemplaterenderconfig &c) { c.MaxOutputBytes = 0; },
        [](xtemplaterenderconfig &c) { c.MaxSteps = 0; },
        [](xtemplaterenderconfig &c) { c.MaxDepth = 0; },
        [](xtemplaterenderconfig &c) { c.MaxDepth = size_t(INT64_MAX) + 1; },
        [](xtemplaterenderconfig &c) { c.MaxLoopIterations = 0; },
        [](xtemplaterenderconfig &c) { c.MaxIncludeDepth = size_t(INT64_MAX) + 1; },
        [](xtemplaterenderconfig &c) { c.Flags = 4; },
    };
    for (const auto &tweak : bad)
        expectRenderError("x", "{}", XERR_ARGUMENT, XTEMPLATE_ERROR_CONFIG, "render",
                          "invalid template render configuration", tweak);
}

/* Resolves names from a table of sources, each compiled once so a name
 * always gives the same template. */
struct Library {
    // Two source texts are markers and not templates: "<fail>" makes the resolver fail with an
    // error set, "<silent>" makes it fail without one.
    std::map<std::string, std::string> sources;
    // Holds a reference to each template for as long as the Library lives, besides the one given
    // out on every lookup.
    std::map<std::string, Tpl> compiled;
    int calls = 0;
    // The resolver has several outcomes. True with a template in the slot is a hit, and the slot
    // receives its own new reference. True with the slot left alone means the name is unknown,
    // reported as not found. False is a failure, with or without an error set.
    static bool resolve(ptr user, xstrview name, xtemplate **slot)
    {
        auto *lib = static_cast<Library *>(user);
        lib->calls++;
        auto it = lib->sources.find(std::string(name.Data, name.Size));
        if (it == lib->sources.end())
            return true;
        if (it->second == "<fail>") {
            tuzSetErrorInfo(XERR_PERMISSION, "app", 7, "denied");
            return false;
        }
        if (it->second == "<silent>")
            return false;
        auto c = lib->compiled.find(it->first);
        // Compiled on the first request only. Later requests give the same template object, which
        // lets the 'self' source be recognised as a cycle when it includes itself again.
        if (c == lib->compiled.end())
            c = lib->compiled.emplace(it->first, Tpl(tuzTemplateCompile({it->second.data(), it->second.size()}))).first;
        *slot = c->second.get() ? tuzTemplateRef(c->second) : nullptr;
        // A source that does not compile leaves the slot null and is reported as a resolver
        // failure, not as an unknown name.
        return *slot != nullptr;
    }
    // The returned function keeps a pointer to this Library, so the Library must outlive every
    // render that uses it.
    RenderTweak tweak()
    {
        return [this](xtemplaterenderconfig &c) {
            c.Resolve = resolve;
            c.ResolveData = this;
        };
    }
};

TEST(TemplateRender, Includes)
{
    Library lib;
    lib.sources = {{"part", "[{$x}{#include:'inner'}]"}, {"inner", "<{$x}>{#define:'d'}D{#end}"},
                   {"self", "{#include:'self'}"}, {"fail", "<fail>"}, {"silent", "<silent>"},
                   {"brk", "{#break}"}};
    // Included templates see the includer's data: 'part' prints x and includes 'inner', giving
    // "[1<1>]". The second include takes its name from the data. The definitions inside 'inner'
    // and in this source print nothing where they stand, only where they are included.
    runCases({{"{#include:'part'}|{#include:name}|{#define:'local'}L{$x}{#end}{#include:'local'}", R"({"x":1,"name":"inner"})",
               "[1<1>]|<1>|L1"}},
             lib.tweak());
    // Definitions are visible from anywhere in their template only.
    runCases({{"{#include:'later'}{#if:0}{#define:'later'}ok{#end}{#end}", "{}", "ok"}});

    const auto err = [&](const char *source, xerrkind kind, int32_t code, const char *op, const char *message) {
        expectRenderError(source, "{}", kind, code, op, message, lib.tweak());
    };
    // Cycles are caught for definitions inside one template and, in the next case, for templates
    // fetched through the resolver.
    err("{#define:'d'}{#include:'d'}{#end}{#include:'d'}", XERR_STATE, XTEMPLATE_ERROR_CYCLE, "render-include",
        "template include cycle detected");
    err("{#include:'self'}", XERR_STATE, XTEMPLATE_ERROR_CYCLE, "render-include", "template include cycle detected");
    err("{#include:''}", XERR_NOT_FOUND, XTEMPLATE_ERROR_INCLUDE, "render-include", "template include was not found");
    err("{#include:'nope'}", XERR_NOT_FOUND, XTEMPLATE_ERROR_INCLUDE, "render-include", "template include was not found");
    err("{#include:1}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-include", "template include name must be text or bytes");
    // The resolver's own error kind is kept, here permission, while the code becomes the callback
    // one. With no error set, as in the next case, the kind falls back to internal.
    err("{#include:'fail'}", XERR_PERMISSION, XTEMPLATE_ERROR_CALLBACK, "resolve-include", "template include resolver failed");
    err("{#include:'silent'}", XERR_INTERNAL, XTEMPLATE_ERROR_CALLBACK, "resolve-include", "template include resolver failed");
    // The include stands in a loop, but a break in the included template may not end that loop.
    // The next case asks the same of a definition.
    err("{#for:1:2}{#include:'brk'}{#end}", XERR_STATE, XTEMPLATE_ERROR_SYNTAX, "render-include",
        "template loop control cannot cross an include boundary");
    err("{#define:'b'}{#break}{#end}{#for:1:2}{#include:'b'}{#end}", XERR_STATE, XTEMPLATE_ERROR_SYNTAX,
        "render-include", "template loop control cannot cross an include boundary");
    // Called without the Library's tweak, so there is no resolver at all; the result is still "not
    // found".
    expectRenderError("{#include:'x'}", "{}", XERR_NOT_FOUND, XTEMPLATE_ERROR_INCLUDE, "render-include",
                      "template include was not found");

    // 32 nested definitions include fine; the 33rd is one too many.
    const auto chain = [](int n) {
        // Builds definitions d0 to dn, where each prints the last digit of its number and includes
        // the next, and dn prints a dot. Including d0 thus nests n + 1 includes: chain(31) gives
        // 31 digits and a dot at 32 levels, chain(32) reaches level 33.
        std::string s;
        for (int i = 0; i < n; i++)
            s += "{#define:'d" + std::to_string(i) + "'}" + std::to_string(i % 10) + "{#include:'d" +
                 std::to_string(i + 1) + "'}{#end}";
        s += "{#define:'d" + std::to_string(n) + "'}.{#end}{#include:'d0'}";
        return s;
    };
    // The render depth is raised so that the include limit, and not the general one, is what stops
    // chain(32).
    const RenderTweak deep = [](xtemplaterenderconfig &c) { c.MaxDepth = 200; };
    EXPECT_EQ(renderText(chain(31), "{}", deep), "0123456789012345678901234567890.");
    expectRenderError(chain(32), "{}", XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render-include",
                      "template include depth limit exceeded", deep);
    // Huge configured limits still stop deep include chains and long
    // operator chains with limit errors, never with a stack overflow.
    const RenderTweak huge = [](xtemplaterenderconfig &c) {
        c.MaxDepth = size_t(INT64_MAX);
        c.MaxIncludeDepth = size_t(INT64_MAX);
    };
    Tpl t = compile(chain(2000));
    ASSERT_TRUE(t.get());
    EXPECT_FALSE(renderWith(t, nullptr, huge).ok);
    // Only the code is checked: the test asks that some limit stops the render, not which one.
    EXPECT_EQ(tuzErrorCode(tuzGetError()), XTEMPLATE_ERROR_LIMIT);
    tuzClearError();
    std::string ors = "{?a";
    for (int i = 0; i < 5000; i++)
        ors += " or a";
    expectRenderError(ors + ":x:y}", "{}", XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "evaluate-expression",
                      "template expression render depth limit exceeded", huge);
}

/* Extension test data: what the calls saw. */
struct Seen {
    std::string log;
};

// Logs what the call exposes: the name, then name=source:type for every argument, then the
// position of the argument named k. It evaluates through the call itself, so a failing expression
// leaves its own error and the callback just returns false.
bool echoArgs(xtemplatecall *call)
{
    auto *seen = static_cast<Seen *>(tuzTemplateCallData(call));
    seen->log += std::string(tuzTemplateCallName(call).Data, tuzTemplateCallName(call).Size) + "(";
    for (size_t i = 0; i < tuzTemplateCallArgumentCount(call); i++) {
        xtemplateargview a{};
        xtemplatevalue v{};
        if (!tuzTemplateCallArgument(call, i, &a) || !tuzTemplateCallEval(call, &a, &v))
            return false;
        seen->log += std::string(a.Name.Data, a.Name.Size) + "=" + std::string(a.Source.Data, a.Source.Size) + ":" +
                     std::to_string(v.Type) + ";";
    }
    xtemplateargview found{};
    if (tuzTemplateCallFind(call, {"k", 1}, &found))
        seen->log += "k@" + std::to_string(found.Index);
    seen->log += ")";
    // Written as given even in an HTML render: the test below expects "<w>" and not its escaped
    // form.
    return tuzTemplateCallWrite(call, {"<w>", 3});
}

bool eachBlock(xtemplatecall *call)
{
    // Renders its body once per item of its argument, with the item as this.
    xtemplateargview a{};
    xtemplatevalue v{};
    if (!tuzTemplateCallArgument(call, 0, &a) || !tuzTemplateCallEval(call, &a, &v))
        return false;
    for (size_t i = 0; i < tuzValueCount(v.Value); i++)
        if (!tuzTemplateCallRenderCurrent(call, tuzValueArrayGet(v.Value, i)))
            return false;
    // After the loop the current value must be the root again, so RenderCurrent replaces it for
    // one body only. Global is null because the test sets none. The final render with a null item
    // gives the empty "<>". If one of the checks fails, the callback returns false and the whole
    // render fails with it.
    return tuzTemplateCallCurrent(call) == tuzTemplateCallRoot(call) && tuzTemplateCallGlobal(call) == nullptr &&
           tuzTemplateCallRenderCurrent(call, nullptr);
}

// A block body can be rendered more than once, each time from its start: "{$w}" gives "WW".
bool twiceBlock(xtemplatecall *call) { return tuzTemplateCallRender(call) && tuzTemplateCallRender(call); }

// First tries to render the body, which must be refused for a raw block, and clears the error this
// leaves. Then it writes the source between the tags untouched, so even "{{" stays two braces.
bool rawBlock(xtemplatecall *call)
{
    if (tuzTemplateCallRender(call))
        return false;  // only block extensions render a body
    tuzClearError();
    return tuzTemplateCallWrite(call, tuzTemplateCallRaw(call));
}

// The callback data is a C string naming the failure: "foreign" sets an error of another domain
// first, any other text fails with no error set.
bool failWith(xtemplatecall *call)
{
    const std::string mode(static_cast<const char *>(tuzTemplateCallData(call)));
    if (mode == "foreign")
        tuzSetErrorInfo(XERR_TIMEOUT, "app", 3, "slow");
    return false;
}

TEST(TemplateRender, Extensions)
{
    Seen seen;
    static char foreign[] = "foreign", silent[] = "silent";
    const xtemplateextension ext[] = {
        {{"echo", 4}, XTEMPLATE_EXTENSION_FUNCTION, 0, 5, echoArgs, &seen, nullptr},
        {{"each", 4}, XTEMPLATE_EXTENSION_BLOCK, 1, 1, eachBlock, nullptr, nullptr},
        {{"verb", 4}, XTEMPLATE_EXTENSION_RAW_BLOCK, 0, 0, rawBlock, nullptr, nullptr},
        {{"foreign", 7}, XTEMPLATE_EXTENSION_STATEMENT, 0, 0, failWith, foreign, nullptr},
        {{"silent", 6}, XTEMPLATE_EXTENSION_STATEMENT, 0, 0, failWith, silent, nullptr},
        {{"twice", 5}, XTEMPLATE_EXTENSION_BLOCK, 0, 0, twiceBlock, nullptr, nullptr},
    };
    xtemplateregistry *reg = tuzTemplateRegistryCreate(ext, 6);
    ASSERT_NE(reg, nullptr);
    const CompileTweak withReg = [reg](xtemplateconfig &c) { c.Registry = reg; };
    // One template reaches the echo, block and raw block extensions. Spaces around the arguments
    // are there on purpose: the log below shows that names and sources arrive trimmed.
    Tpl t = compile("{@echo}{@echo: 1 : k = 'v' : n }{#each:items}<{$this}>{#end}{#twice}{$w}{#end}{#verb}{$raw}{{{#end}", withReg);
    ASSERT_TRUE(t.get()) << tuzErrorMessage(tuzGetError());
    Val data = json(R"({"items":[1,2],"n":null,"w":"W"})");
    xtemplaterenderconfig c;
    tuzTemplateRenderHtmlConfigInit(&c);
    c.Root = data;
    xstrbuf out{};
    // The caller's error survives a render whose callbacks succeed.
    tuzSetErrorInfo(XERR_VALUE, "before", 1, "kept");
    ASSERT_TRUE(tuzTemplateRenderTo(t, &c, &out));
    // rawBlock clears the current error in the middle of this render, so the earlier error can be
    // here only if the render puts it back.
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "kept");
    tuzClearError();
    // In order: two echo calls, the two items and the null render of each, the doubled body of
    // twice, and the raw text.
    EXPECT_EQ(std::string(out.Data, out.Size), "<w><w><1><2><>WW{$raw}{{");
    // The first call has no arguments. In the second, unnamed arguments have an empty name, each
    // number after a colon is the evaluated type, and k@1 is the position of k counted from 0.
    EXPECT_EQ(seen.log, "echo()echo(=1:2;k='v':4;=n:0;k@1)");
    tuzStrBufFree(&out);

    const auto err = [&](const char *source, xerrkind kind, int32_t code, const char *op, const char *message) {
        Tpl bad = compile(source, withReg);
        ASSERT_TRUE(bad.get()) << source;
        EXPECT_FALSE(renderWith(bad, data).ok);
        expectTemplateError(kind, code, op, message);
    };
    // As with the include resolver, the callback's error kind survives under the callback code,
    // and a callback that sets no error is reported as internal.
    err("{#foreign}", XERR_TIMEOUT, XTEMPLATE_ERROR_CALLBACK, "render-extension", "template extension callback failed");
    err("{#silent}", XERR_INTERNAL, XTEMPLATE_ERROR_CALLBACK, "render-extension", "template extension callback failed");
    err("{#for:1:2}{#each:items}{#break}{#end}{#end}", XERR_STATE, XTEMPLATE_ERROR_SYNTAX, "render-extension",
        "template loop control cannot cross an extension boundary");
    // A template-domain error from inside the callback stays unchanged.
    err("{@echo:'a' < 1}", XERR_TYPE, XTEMPLATE_ERROR_TYPE, "evaluate-expression",
        "template comparison operands are not compatible scalars");
    // Kept until here because the err cases above compile their templates with this registry.
    tuzTemplateRegistryRelease(reg);

    // Without a call the functions return an empty result or false and set an argument error, so
    // the error has to be checked after each one.
    EXPECT_EQ(tuzTemplateCallArgumentCount(nullptr), 0u);
    expectArgument();
    EXPECT_FALSE(tuzTemplateCallRender(nullptr));
    expectArgument();
    EXPECT_EQ(tuzTemplateCallName(nullptr).Size, 0u);
    expectArgument();
}

/* A writer that fails on its n-th call, with or without an error. */
struct Sink {
    std::string text;
    // failAt counts calls from 0. The default of -1 never matches, so such a Sink accepts
    // everything.
    int failAt = -1, calls = 0;
    bool setError = false;
    static bool write(ptr user, xstrview piece)
    {
        auto *s = static_cast<Sink *>(user);
        // The failing call is counted too, but its piece is not stored, so text holds just what
        // was accepted before it.
        if (s->calls++ == s->failAt) {
            if (s->setError)
                tuzSetErrorInfo(XERR_CLOSED, "sink", 4, "closed");
            return false;
        }
        s->text.append(piece.Data, piece.Size);
        return true;
    }
};

TEST(TemplateRender, WriterRulesAndRenderToIsAllOrNothing)
{
    Tpl t = compile("a{$x}b{$x}c");
    ASSERT_TRUE(t.get());
    Val data = json(R"({"x":"-"})");
    xtemplaterenderconfig c;
    tuzTemplateRenderConfigInit(&c);
    c.Root = data;
    Sink whole;
    EXPECT_TRUE(tuzTemplateWrite(t, &c, Sink::write, &whole));
    EXPECT_EQ(whole.text, "a-b-c");
    // Each stretch of text and each tag arrives as a piece of its own: "a", "-", "b", "-", "c".
    EXPECT_EQ(whole.calls, 5);

    Sink own;
    own.failAt = 2;
    own.setError = true;
    EXPECT_FALSE(tuzTemplateWrite(t, &c, Sink::write, &own));
    // Direct writing cannot be undone: the two pieces accepted before the third call failed stay
    // in the sink.
    EXPECT_EQ(own.text, "a-");
    // The writer's own error comes through unchanged, domain included. Only a writer that fails
    // without setting one, as below, gets the library's write error.
    expectError({XERR_CLOSED, "sink", 4, nullptr, "closed"});
    Sink silent;
    silent.failAt = 0;
    EXPECT_FALSE(tuzTemplateWrite(t, &c, Sink::write, &silent));
    expectTemplateError(XERR_IO, XTEMPLATE_ERROR_WRITE, "write", "template writer rejected output");

    // x is a string, so the number tag fails after "one" has already been produced, which is what
    // the rollback below needs.
    Tpl half = compile("one{%x}two");
    ASSERT_TRUE(half.get());
    xstrbuf buf{};
    // Content put in beforehand shows that a failed render cuts the buffer back to where it began
    // and does not empty it.
    ASSERT_TRUE(tuzStrBufAppend(&buf, {"abc", 3}));
    EXPECT_FALSE(tuzTemplateRenderTo(half, &c, &buf));
    EXPECT_EQ(std::string(buf.Data, buf.Size), "abc");
    tuzClearError();
    tuzStrBufFree(&buf);

    size_t size = 99;
    str text = tuzTemplateRender(t, data, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, size), "a-b-c");
    tuzFree(text);
    Tpl empty = compile("");
    // An empty result is still a non-null string that the caller frees, which keeps it apart from
    // a failed render, where null is returned.
    text = tuzTemplateRender(empty, nullptr, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(size, 0u);
    tuzFree(text);
    EXPECT_EQ(tuzTemplateRender(half, data, &size), nullptr);
    EXPECT_EQ(size, 0u);
    tuzClearError();

    EXPECT_FALSE(tuzTemplateWrite(nullptr, &c, Sink::write, &whole));
    expectArgument();
    EXPECT_FALSE(tuzTemplateWrite(t, &c, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzTemplateWrite(t, nullptr, Sink::write, &whole));
    expectArgument();
    EXPECT_FALSE(tuzTemplateRenderConfigInit(nullptr));
    expectArgument();
}

}  // namespace
