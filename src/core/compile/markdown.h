/* The Markdown renderer scripts call as md_parse and md_html: Debian's md4c,
 * whose shared objects (it ships no archive) are carried inside the
 * executable and loaded from memory at the first call, so a copied nuvo
 * still needs glibc only. */
#ifndef NUVO_MARKDOWN_H
#define NUVO_MARKDOWN_H

#include <md4c-html.h>
#include <md4c.h>

extern "C" {

/* md4c's own functions; -1 when the renderer could not be loaded. C names,
 * as the script symbol table reaches them from assembly. */
int nuvoMarkdownParse(const MD_CHAR *text, MD_SIZE size, const MD_PARSER *parser, void *userdata);
int nuvoMarkdownHtml(const MD_CHAR *input, MD_SIZE size, void (*output)(const MD_CHAR *, MD_SIZE, void *),
                     void *userdata, unsigned parserFlags, unsigned rendererFlags);

}

static_assert(__is_same(decltype(&nuvoMarkdownParse), decltype(&md_parse)));
static_assert(__is_same(decltype(&nuvoMarkdownHtml), decltype(&md_html)));

#endif
