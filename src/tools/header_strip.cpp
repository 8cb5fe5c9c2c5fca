/* Removes comments and blank runs from a C header without moving a line
 * (see header_strip.h). One pass over the text, aware of line splices,
 * literals and directives: a newline a comment spanned must not end a
 * directive it sat in, nor let a '#' after it start one, so there it
 * becomes a splice; elsewhere it stays a plain newline. */
#include "tools/header_strip.h"

namespace nuvo::tools {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

bool identifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

class Stripper {
public:
    explicit Stripper(std::string_view text) : In(text) { Out.reserve(text.size()); }

    std::string run()
    {
        while (At < In.size()) {
            char c = In[At];
            if (splice(At)) {
                if (Pending && LineHasTokens)
                    Out += ' ';
                Pending = false;
                Out += "\\\n";
                At += 2;
            } else if (c == '\n') {
                Pending = false;
                Out += '\n';
                ++At;
                LineHasTokens = false;
                Directive = false;
                Stage = 0;
            } else if (blank(c)) {
                Pending = true;
                ++At;
            } else if (c == '/' && skipSplices(At + 1) < In.size() && In[skipSplices(At + 1)] == '*') {
                blockComment();
            } else if (c == '/' && skipSplices(At + 1) < In.size() && In[skipSplices(At + 1)] == '/') {
                lineComment();
            } else if (c == '"' || c == '\'') {
                literal(c);
            } else if (c == '<' && Stage == 2) {
                headerName();
            } else if (identifierChar(c)) {
                identifier();
            } else {
                token();
                if (c == '#' && !Directive && !LineHasTokens) {
                    Directive = true;
                    Stage = 1;
                } else {
                    Stage = 0;
                }
                Out += c;
                LineHasTokens = true;
                ++At;
            }
        }
        return std::move(Out);
    }

private:
    std::string_view In;
    std::string Out;
    size_t At = 0;
    bool Pending = false;        // blank space seen since the last token
    bool LineHasTokens = false;  // the logical line has a token already
    bool Directive = false;      // the logical line is a directive
    int Stage = 0;               // 1: after the directive's '#'; 2: after "include"

    bool splice(size_t i) const { return i + 1 < In.size() && In[i] == '\\' && In[i + 1] == '\n'; }

    size_t skipSplices(size_t i) const
    {
        while (splice(i))
            i += 2;
        return i;
    }

    // Before a token: the blank space in front of it, unless it leads the line.
    void token()
    {
        if (Pending && LineHasTokens)
            Out += ' ';
        Pending = false;
    }

    // A comment from At to end: one space, and the newlines it held.
    void replaceComment(size_t end)
    {
        size_t newlines = 0;
        for (size_t i = At; i < end; ++i)
            newlines += In[i] == '\n';
        At = end;
        Pending = true;
        if (newlines == 0)
            return;
        if (!LineHasTokens) {
            Out.append(newlines, '\n');
            Pending = false;
            return;
        }
        Out += ' ';
        Pending = false;
        for (size_t i = 0; i < newlines; ++i)
            Out += "\\\n";
    }

    void blockComment()
    {
        size_t i = skipSplices(At + 1) + 1;
        while (i < In.size()) {
            if (In[i] == '*') {
                size_t next = skipSplices(i + 1);
                if (next < In.size() && In[next] == '/') {
                    replaceComment(next + 1);
                    return;
                }
            }
            ++i;
        }
        // Unterminated: left for the compiler to report.
        token();
        Out.append(In.substr(At));
        At = In.size();
    }

    void lineComment()
    {
        size_t i = At;
        while (i < In.size() && In[i] != '\n')
            i = splice(i) ? i + 2 : i + 1;
        replaceComment(i);
    }

    // Byte for byte up to the closing quote, or to the end of the line when
    // there is none (an apostrophe in #error text, say).
    void literal(char quote)
    {
        token();
        Stage = 0;
        LineHasTokens = true;
        size_t i = At + 1;
        while (i < In.size() && In[i] != quote && In[i] != '\n')
            i += In[i] == '\\' && i + 1 < In.size() ? 2 : 1;
        if (i < In.size() && In[i] == quote)
            ++i;
        Out.append(In.substr(At, i - At));
        At = i;
    }

    void headerName()
    {
        token();
        Stage = 0;
        size_t i = At + 1;
        while (i < In.size() && In[i] != '>' && In[i] != '\n')
            ++i;
        if (i < In.size() && In[i] == '>')
            ++i;
        Out.append(In.substr(At, i - At));
        At = i;
    }

    void identifier()
    {
        token();
        size_t i = At;
        while (i < In.size() && identifierChar(In[i]))
            ++i;
        std::string_view name = In.substr(At, i - At);
        Stage = Stage == 1 && (name == "include" || name == "include_next" || name == "import") ? 2 : 0;
        Out.append(name);
        LineHasTokens = true;
        At = i;
    }
};

}  // namespace

std::string stripHeader(std::string_view text) { return Stripper(text).run(); }

}  // namespace nuvo::tools
