/* The Windows forms of a child's command line and environment: the argument
 * quoting the Microsoft C runtime reverses exactly, the "cmd.exe /D /S /C"
 * wrapping of a shell command, and the sorted UTF-16 environment block with
 * case-insensitive names. Linux spawns never use them and only their test
 * reaches them; they stay because a Windows port needs exactly these rules
 * (the quoting and the block order are easy to get subtly wrong) and the test
 * pins them down, so keep them pure and platform-free. */
#include <tuz/charset.h>
#include <tuz/memory.h>

#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/error_internal.h"
#include "process/process_internal.h"

namespace {

// Builds two independent results, a command line and an environment block, from UTF-8 input. The
// command line is laid out twice by the same code, first to measure and then to write, with each
// word passing through the quoting routine. The environment is converted to UTF-16, parent entries
// overridden by name are dropped, the remaining strings are sorted and then copied into one
// allocation. Temporary strings belong to list guards, so a failure halfway frees them on return.
bool needsQuotes(cstr word) { return !*word || strpbrk(word, "\t\n\v \""); }

using tuz::core::asciiLower;

// Folding keeps the length, so unequal sizes can be refused before any unit is compared. "Path"
// and "PATH" match.
bool sameNameFolded(const uint16_t *a, size_t aSize, const uint16_t *b, size_t bSize)
{
    if (aSize != bSize)
        return false;
    for (size_t i = 0; i < aSize; i++)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

struct Wide {
    uint16_t *text;
    size_t size;     /* units, without a terminator */
    size_t nameSize; /* units of the name */
};

/* Name of a block string: up to the first '=' after the first unit, so the
 * per-drive entries ("=C:=C:\\dir") keep their leading '='. */
size_t nameOf(const uint16_t *text, size_t size)
{
    for (size_t i = 1; i < size; i++)
        if (text[i] == '=')
            return i;
    // A string without a later '=' counts as a name in full.
    return size;
}

// Strings equal after folding are ordered by length, then by raw units, so the order does not
// depend on the input. "PATH=a" comes before "Path=a", because 'A' is 65 and 'a' is 97.
bool lessFolded(const Wide &a, const Wide &b)
{
    size_t n = a.size < b.size ? a.size : b.size;
    for (size_t i = 0; i < n; i++) {
        uint16_t x = asciiLower(a.text[i]), y = asciiLower(b.text[i]);
        if (x != y)
            return x < y;
    }
    if (a.size != b.size)
        return a.size < b.size;
    return std::lexicographical_compare(a.text, a.text + a.size, b.text, b.text + b.size);
}

// Frees the first count texts, so count must cover just the slots whose text the list owns.
struct WideList {
    Wide *items = nullptr;
    size_t count = 0;
    ~WideList()
    {
        for (size_t i = 0; i < count; i++)
            tuzFree(items[i].text);
        tuzFree(items);
    }
};

// Returns a new block that the caller frees with tuzFree, or null when the conversion fails.
uint16_t *toWide(cstr text, size_t *size)
{
    return tuzUtf8ViewTo16(xstrview{text, strlen(text)}, XUTF_STRICT, size);
}

/* NAME=VALUE in UTF-16 from the converted name and a UTF-8 value. */
bool joinEntry(const Wide &name, cstr value, Wide *out)
{
    size_t valueSize;
    uint16_t *wideValue = toWide(value, &valueSize);
    if (!wideValue)
        return false;
    // Name "FOO" and value "bar" give 3 + 1 + 3 = 7 units, and the allocation adds one for the
    // terminator.
    size_t size = name.size + 1 + valueSize;
    auto *text = static_cast<uint16_t *>(tuzMallocAt((size + 1) * sizeof(uint16_t), TUZ_HERE));
    if (text) {
        memcpy(text, name.text, name.size * sizeof(uint16_t));
        text[name.size] = '=';
        memcpy(text + name.size + 1, wideValue, valueSize * sizeof(uint16_t));
        text[size] = 0;
        *out = Wide{text, size, name.size};
    }
    tuzFree(wideValue);
    return text != nullptr;
}

bool buildBlock(const cstr *parent, size_t parentCount, const xprocessenv *env, size_t envCount, bool inherit,
                uint16_t **block, size_t *units)
{
    WideList names, strings;
    names.items = static_cast<Wide *>(tuzCallocAt(envCount ? envCount : 1, sizeof(Wide), TUZ_HERE));
    // The extra slot keeps the request above zero when there are no entries at all.
    strings.items = static_cast<Wide *>(
        tuzCallocAt((inherit ? parentCount : 0) + envCount + 1, sizeof(Wide), TUZ_HERE));
    if (!names.items || !strings.items)
        return false;
    // count rises only after a conversion succeeded, so a failure at entry 2 leaves exactly
    // entries 0 and 1 for the destructor.
    for (; names.count < envCount; names.count++) {
        Wide &n = names.items[names.count];
        if (!(n.text = toWide(env[names.count].Name, &n.size)))
            return false;
        n.nameSize = n.size;
    }
    for (size_t i = 0; inherit && i < parentCount; i++) {
        Wide s;
        if (!(s.text = toWide(parent[i], &s.size)))
            return false;
        s.nameSize = nameOf(s.text, s.size);
        bool replaced = false;
        // Any entry in env with this name displaces the parent's string, even one whose Value is
        // null, which is how a variable gets removed.
        for (size_t j = 0; j < envCount && !replaced; j++)
            replaced = sameNameFolded(s.text, s.nameSize, names.items[j].text, names.items[j].size);
        if (replaced)
            tuzFree(s.text);
        else
            strings.items[strings.count++] = s;
    }
    for (size_t i = 0; i < envCount; i++) {
        if (!env[i].Value)
            continue;
        // The last entry for a name wins. With FOO=1 followed by foo with a null Value, the first
        // is skipped as superseded and the second for its null, so FOO is absent from the block.
        bool later = false;
        for (size_t j = i + 1; j < envCount && !later; j++)
            later = sameNameFolded(names.items[i].text, names.items[i].size, names.items[j].text,
                                   names.items[j].size);
        if (!later && !joinEntry(names.items[i], env[i].Value, &strings.items[strings.count++])) {
            // The slot was claimed before joinEntry ran and holds no text, so it is given back.
            strings.count--;
            return false;
        }
    }
    std::sort(strings.items, strings.items + strings.count, lessFolded);
    // Starts at 1 for the zero that closes the block. "A=1" and "B=2" need 1 + 4 + 4 = 9 units; an
    // empty block takes two zeros.
    size_t total = 1;
    for (size_t i = 0; i < strings.count; i++)
        total += strings.items[i].size + 1;
    if (strings.count == 0)
        total = 2;
    auto *out = static_cast<uint16_t *>(tuzMallocAt(total * sizeof(uint16_t), TUZ_HERE));
    if (!out)
        return false;
    uint16_t *cursor = out;
    for (size_t i = 0; i < strings.count; i++) {
        memcpy(cursor, strings.items[i].text, strings.items[i].size * sizeof(uint16_t));
        cursor += strings.items[i].size;
        *cursor++ = 0;
    }
    // Writes the closing zero, or both zeros when there were no strings.
    while (cursor < out + total)
        *cursor++ = 0;
    *block = out;
    *units = total;
    return true;
}

}  // namespace

namespace tuz::process {

// Returns the length without a terminator and writes none. With out null it only measures, and
// both modes return the same count, which the two-pass layout depends on. A null word is treated
// as empty and becomes a pair of quotes.
size_t windowsQuote(cstr word, char *out)
{
    size_t n = 0;
    auto put = [&](char ch, size_t times) {
        if (out)
            memset(out + n, ch, times);
        n += times;
    };
    if (!word)
        word = "";
    if (!needsQuotes(word)) {
        size_t size = strlen(word);
        if (out)
            memcpy(out, word, size);
        return size;
    }
    put('"', 1);
    for (const char *p = word;;) {
        // Backslashes are counted first because their meaning depends on what follows. One before
        // a quote becomes three, two for itself and one for the quote. One at the end becomes two,
        // so it does not escape the closing quote. Before another character the count is
        // unchanged.
        size_t slashes = 0;
        while (*p == '\\') {
            slashes++;
            p++;
        }
        if (*p == '"') {
            put('\\', 2 * slashes + 1);
            put('"', 1);
            p++;
        } else if (!*p) {
            put('\\', 2 * slashes);
            break;
        } else {
            put('\\', slashes);
            put(*p++, 1);
        }
    }
    put('"', 1);
    return n;
}

str windowsCommandLine(const xprocessconfig *config, size_t *size)
{
    bool shell = config->Target == XPROCESS_SHELL;
    cstr first = shell ? "cmd.exe" : config->Arg0 ? config->Arg0 : config->Program;
    constexpr char kShellWords[] = " /D /S /C \"";
    /* Two passes over the words: measure (out NULL), then write. */
    auto layout = [&](char *out, size_t *total) {
        size_t n = 0;
        auto add = [&](size_t part) { return tuzSizeAddChecked(&n, part); };
        if (!add(windowsQuote(first, out)))
            return false;
        // With /S, cmd.exe strips the first and last quote after /C and keeps the rest, so the
        // command goes in unescaped. For "dir" the line is 7 + 11 + 3 + 1 = 22 bytes.
        if (shell) {
            size_t command = strlen(config->Command);
            if (out) {
                memcpy(out + n, kShellWords, sizeof kShellWords - 1);
                memcpy(out + n + sizeof kShellWords - 1, config->Command, command);
                out[n + sizeof kShellWords - 1 + command] = '"';
            }
            if (!add(sizeof kShellWords - 1) || !add(command) || !add(1))
                return false;
        } else {
            for (size_t i = 0; i < config->ArgCount; i++) {
                if (out)
                    out[n] = ' ';
                if (!add(1) || !add(windowsQuote(config->Args[i], out ? out + n : nullptr)))
                    return false;
            }
        }
        *total = n;
        return true;
    };
    size_t total;
    // SIZE_MAX is refused too, because adding the terminator would wrap the allocation size to
    // zero.
    if (!layout(nullptr, &total) || total == SIZE_MAX) {
        raise(XERR_RANGE, XPROCESS_ERROR_LIMIT, "spawn.command", "process command line is too large");
        return nullptr;
    }
    auto *line = static_cast<str>(tuzMallocAt(total + 1, TUZ_HERE));
    if (!line)
        return nullptr;
    // The result needs no check, as the measuring pass has already made the same additions without
    // overflow.
    layout(line, &total);
    line[total] = 0;
    // Checking the finished line covers every word in one pass.
    if (!tuzUtf8Valid(xstrview{line, total}, nullptr)) {
        tuzFree(line);
        raise(XERR_VALUE, XPROCESS_ERROR_COMMAND, "spawn.command", "process command is not valid UTF-8");
        return nullptr;
    }
    *size = total;
    return line;
}

bool windowsEnvironmentBlock(const cstr *parent, size_t parentCount, const xprocessenv *env, size_t envCount,
                             bool inherit, uint16_t **block, size_t *units)
{
    *block = nullptr;
    *units = 0;
    // Success with a null block means that nothing changes and the parent's environment can be
    // used as it is.
    if (inherit && envCount == 0)
        return true;
    // The caller's current error is set aside, so that tuzGetError below reports only what
    // buildBlock raised. Success puts it back and frees anything raised meanwhile; failure frees
    // it and leaves the new error current.
    xerror *saved = tuzErrorSwap(nullptr);
    bool ok = buildBlock(parent, parentCount, env, envCount, inherit, block, units);
    if (ok) {
        tuzErrorFree(tuzErrorSwap(saved));
        return true;
    }
    if (!tuzGetError())
        raise(XERR_MEMORY, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment could not be built");
    tuzErrorFree(saved);
    return false;
}

}  // namespace tuz::process
