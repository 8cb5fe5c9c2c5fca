// The Markdown renderer from a hosted script of the built nuvo: CommonMark
// documents render to the same HTML as md_html of the system's md4c called
// here directly, and to what the reference renderer cmark gives. A script
// that includes every served header reaches one function of each extension
// block; a declared function nothing provides fails at relocation, before
// the script runs.
#include "nuvo/core/host_process.h"

#include <md4c-html.h>

using namespace hosttest;

namespace {

// CommonMark documents on which md4c and cmark agree byte for byte.
const char *const kDocuments[] = {
    "# Title\n\nSome *emphasis*, **strong** and `code`.\n",
    "Setext\n======\n\n> quoted\n> lines\n\n---\n",
    "1. one\n2. two\n   - nested\n   - list\n\n* loose\n\n* items\n",
    "    indented code\n\n```c\nint main(void) { return 0; }\n```\n",
    "[link](http://example.com \"title\") and ![img](a.png) and <http://auto.link>\n",
    "Entities: &amp; &copy; &#65; and escapes \\* \\_ and <span>inline html</span>\n",
    "<div>\nblock html\n</div>\n\nline  \nbreak and hard\\\nbreak\n",
    "",
};

const std::string kRenderScript = R"(#include <nuvobase.h>
#include <md4c-html.h>
#include <tuz.h>
#include <tcclib.h>
typedef struct Out { char *Data; size_t Size; } Out;
static void collect(const MD_CHAR *text, MD_SIZE size, void *data)
{
    Out *out = (Out *)data;
    out->Data = (char *)tuzRealloc(out->Data, out->Size + size);
    memcpy(out->Data + out->Size, text, size);
    out->Size += size;
}
void ServiceInit(NUVO_HostInfo *host)
{
    uint32_t i;
    (void)host;
    for (i = 0; i < nuvoAppArgumentCount(); ++i) {
        const char *path = nuvoAppArgument(i);
        size_t size = 0;
        uint8_t *doc = nuvoAppReadAll(path, &size);
        Out out = {NULL, 0};
        char *target = tuzFormat("%s.html", path);
        xbytesview view;
        if (md_html((const MD_CHAR *)doc, (MD_SIZE)size, collect, &out, MD_DIALECT_COMMONMARK,
                    MD_HTML_FLAG_XHTML) != 0)
            printf("FAILED %s\n", path);
        view.Data = (const uint8_t *)out.Data;
        view.Size = out.Size;
        if (!tuzFileWriteAll(target, view))
            printf("UNWRITTEN %s\n", target);
        tuzFree(target);
        tuzFree(out.Data);
        tuzFree(doc);
    }
    printf("RENDERED %u\n", nuvoAppArgumentCount());
    fflush(stdout);
    nuvoAppRequestStop();
}
)";

std::string direct(const std::string &doc)
{
    std::string out;
    int r = md_html(
        doc.data(), MD_SIZE(doc.size()),
        [](const MD_CHAR *text, MD_SIZE size, void *data) { static_cast<std::string *>(data)->append(text, size); },
        &out, MD_DIALECT_COMMONMARK, MD_HTML_FLAG_XHTML);
    return r == 0 ? out : "<failed>";
}

// The renderers place line breaks between block tags differently (a loose
// list item's "<li>" on a line of its own or not); the markup is the same.
std::string layoutFree(const std::string &html)
{
    std::string out;
    for (size_t i = 0; i < html.size(); ++i) {
        bool between = html[i] == '\n' && ((i > 0 && html[i - 1] == '>') || (i + 1 < html.size() && html[i + 1] == '<'));
        if (!between)
            out += html[i];
    }
    return out;
}

struct Site {
    TempDir Dir;
    explicit Site(const std::string &script)
    {
        writeJobSite(Dir.path(), script);
    }
    Result run(const std::vector<std::string> &arguments) const
    {
        std::vector<std::string> args = {(Dir / "nuvo.json").string(), "--"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return hosttest::run(args, Dir.path().string());
    }
};

}  // namespace

TEST(MarkdownRun, ScriptRendersAsMd4cAndCmark)
{
    Site site(kRenderScript);
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(kDocuments); ++i) {
        paths.push_back((site.Dir / ("doc" + std::to_string(i) + ".md")).string());
        writeFile(paths.back(), kDocuments[i]);
    }
    Result r = site.run(paths);
    ASSERT_EQ(r.Code, 0) << r.Out;
    ASSERT_NE(r.Out.find("RENDERED " + std::to_string(paths.size())), std::string::npos) << r.Out;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string hosted = readFile(paths[i] + ".html");
        EXPECT_EQ(hosted, direct(kDocuments[i])) << paths[i];
        EXPECT_EQ(layoutFree(hosted), layoutFree(capture("cmark --unsafe '" + paths[i] + "'"))) << paths[i];
    }
}

TEST(MarkdownRun, EveryExtensionBlockIsReachable)
{
    Site site(R"(#include <nuvobase.h>
#include <tuz.h>
#include <plov.h>
#include <md4c.h>
#include <md4c-html.h>
#include <libtcc.h>
#include <nuvo_image.h>
#include <tcclib.h>
static void count(const MD_CHAR *text, MD_SIZE size, void *data) { (void)text; *(size_t *)data += size; }
void ServiceInit(NUVO_HostInfo *host)
{
    size_t html = 0;
    char *encoded = plovUrlEncode("a b");
    (void)host;
    printf("PLOV %s\n", encoded);
    tuzFree(encoded);
    printf("MD4C %d %zu\n", md_html("*x*", 3, count, &html, 0, 0), html);
    printf("WEBVIEW %d\n", nuvoWebviewAvailable());
    printf("IMAGE %s\n", nuvoImageStatusName(nuvoImageValidate("GIF89a", 6, "image/gif", NULL, NULL)));
    fflush(stdout);
    nuvoAppRequestStop();
}
)");
    Result r = site.run({});
    ASSERT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("PLOV a%20b\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("MD4C 0 18\n"), std::string::npos) << r.Out;  // <p><em>x</em></p>\n
    EXPECT_NE(r.Out.find("WEBVIEW 0\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("IMAGE invalid_argument\n"), std::string::npos) << r.Out;  // no info record
}

TEST(MarkdownRun, AnUnlinkedNameFailsAtRelocation)
{
    // What a served header of a library the host does not link would declare.
    Site site(R"(#include <nuvobase.h>
#include <tcclib.h>
int nuvoUnlinkedProbe(void);
void ServiceInit(NUVO_HostInfo *host)
{
    (void)host;
    printf("RAN\n");
    printf("%d\n", nuvoUnlinkedProbe());
}
)");
    Result r = site.run({});
    EXPECT_NE(r.Code, 0) << r.Out;
    EXPECT_EQ(r.Out.find("RAN"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("nuvoUnlinkedProbe"), std::string::npos) << r.Out;
}
