/* The renderer's two objects are loaded once, the parser first: its soname
 * is what the HTML renderer's own dependency finds. */
#include "core/compile/markdown.h"

#include <tuz_host.h>

#include <cstddef>
#include <cstdint>

#define NUVO_EMBED(symbol, path)                                                                             \
    __asm__(".pushsection .rodata\n.balign 16\n.local " #symbol "\n" #symbol ":\n.incbin \"" path "\"\n"       \
            ".local " #symbol "End\n" #symbol "End:\n.popsection\n");                                         \
    extern "C" const uint8_t symbol[], symbol##End[];

NUVO_EMBED(nuvoMd4cObject, NUVO_MD4C_OBJECT)
NUVO_EMBED(nuvoMd4cHtmlObject, NUVO_MD4C_HTML_OBJECT)

namespace {

using ParseProc = decltype(&md_parse);
using HtmlProc = decltype(&md_html);

struct Renderer {
    ParseProc Parse = nullptr;
    HtmlProc Html = nullptr;
};

Renderer load()
{
    Renderer r;
    void *parser = tuz::host::libraryLoadEmbedded("libmd4c.so.0", nuvoMd4cObject,
                                                  size_t(nuvoMd4cObjectEnd - nuvoMd4cObject));
    void *html = parser ? tuz::host::libraryLoadEmbedded("libmd4c-html.so.0", nuvoMd4cHtmlObject,
                                                         size_t(nuvoMd4cHtmlObjectEnd - nuvoMd4cHtmlObject))
                        : nullptr;
    r.Parse = reinterpret_cast<ParseProc>(tuz::host::librarySymbol(parser, "md_parse"));
    r.Html = reinterpret_cast<HtmlProc>(tuz::host::librarySymbol(html, "md_html"));
    return r;
}

const Renderer &renderer()
{
    static const Renderer r = load();
    return r;
}

}  // namespace

extern "C" {

int nuvoMarkdownParse(const MD_CHAR *text, MD_SIZE size, const MD_PARSER *parser, void *userdata)
{
    ParseProc p = renderer().Parse;
    return p ? p(text, size, parser, userdata) : -1;
}

int nuvoMarkdownHtml(const MD_CHAR *input, MD_SIZE size, void (*output)(const MD_CHAR *, MD_SIZE, void *),
                     void *userdata, unsigned parserFlags, unsigned rendererFlags)
{
    HtmlProc h = renderer().Html;
    return h ? h(input, size, output, userdata, parserFlags, rendererFlags) : -1;
}

}  // extern "C"
