/* The route-pattern language: the configuration and its normalised form, the
 * scanner that splits a pattern into separator and field items and checks
 * every rule in one left-to-right pass, parsing into one allocation (measure,
 * then fill), and direct extraction, which scans the pattern again against
 * the text and allocates nothing. */
#include "pattern/pattern_internal.h"

#include <algorithm>

namespace tuz::pattern {

namespace {

constexpr char kDefaultSeparators[] = "/";

bool identifier(const uint8_t *s, uint32_t n)
{
    auto head = [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (n == 0 || !head(s[0]))
        return false;
    for (uint32_t i = 1; i < n; i++) {
        if (!head(s[i]) && !(s[i] >= '0' && s[i] <= '9'))
            return false;
    }
    return true;
}

bool limitValid(size_t value, size_t most) { return value >= 1 && value <= most; }

}  // namespace

bool configLoad(const xpatternconfig *source, Config *out, const char *operation)
{
    if (!source || !tuzStrViewValid(source->Separators)) {
        raiseArgument();
        return false;
    }
    if (source->Flags || source->Separators.Size > 256 || !limitValid(source->MaxPatternBytes, 4294967294u) ||
        !limitValid(source->MaxPatterns, 4294967294u) || !limitValid(source->MaxCaptures, 4294967295u) ||
        !limitValid(source->MaxStates, 4294967294u) || source->MaxCompiledBytes < kHeaderBytes) {
        raise(XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, operation, "invalid pattern configuration");
        return false;
    }
    for (uint32_t word : source->Reserved) {
        if (word) {
            raise(XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, operation, "reserved pattern configuration fields must be zero");
            return false;
        }
    }
    ByteSet set(source->Separators);
    if (set.has('{') || set.has('}')) {
        raise(XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, operation, "brace bytes cannot be configured as separators");
        return false;
    }
    *out = Config{};
    out->Set = set;
    for (unsigned c = 0; c < 256; c++) {
        if (set.has(uint8_t(c)))
            out->Bytes[out->ByteCount++] = uint8_t(c);
    }
    switch (out->ByteCount) {
    case 0: out->Kind = kSepNone; break;
    case 1: out->Kind = out->Bytes[0] == '/' ? kSepSlash : kSepOne; break;
    case 2: out->Kind = kSepTwo; break;
    case 3: out->Kind = kSepThree; break;
    case 4: out->Kind = kSepFour; break;
    default: out->Kind = kSepSet; break;
    }
    out->MaxPatternBytes = uint32_t(source->MaxPatternBytes);
    out->MaxPatterns = uint32_t(source->MaxPatterns);
    out->MaxCaptures = uint32_t(source->MaxCaptures);
    out->MaxStates = uint32_t(source->MaxStates);
    out->MaxCompiledBytes = source->MaxCompiledBytes;
    return true;
}

/* ---- scanner ------------------------------------------------------------ */

int Scanner::fail(Fault *fault, const char *message, uint32_t offset, xerrkind kind, int32_t code)
{
    *fault = Fault{message, kind, code, offset};
    Pos = Size;
    return -1;
}

int Scanner::next(Token *token, Fault *fault)
{
    if (Pos >= Size)
        return 0;
    const auto *s = reinterpret_cast<const uint8_t *>(Source);
    *token = Token{};
    if (Cfg.Set.has(s[Pos])) {
        token->Kind = kItemSeparator;
        token->Byte = s[Pos];
        token->Begin = Pos;
        token->End = ++Pos;
        return 1;
    }
    uint32_t begin = Pos, end = Pos + 1;
    while (end < Size && !Cfg.Set.has(s[end]))
        end++;
    uint32_t before = 0, after = 0;
    bool capture = false, tail = false;
    for (uint32_t i = begin; i < end;) {
        uint8_t c = s[i];
        bool doubled = i + 1 < end && s[i + 1] == c;
        if (c == '{' && !doubled) {
            if (capture)
                return fail(fault, "a pattern field cannot contain multiple captures", i);
            uint32_t close = i + 1, inner = 0;
            for (; close < end && s[close] != '}'; close++) {
                if (s[close] == '{' && !inner)
                    inner = close;
            }
            if (close == end)
                return fail(fault, "capture is missing its closing brace", i);
            if (inner)
                return fail(fault, "capture contains an unexpected brace", inner);
            uint32_t name = i + 1;
            if (name < close && s[name] == '*') {
                tail = true;
                name++;
            }
            if (!identifier(s + name, close - name))
                return fail(fault, "capture name is not a valid ASCII identifier", name);
            capture = true;
            token->Open = i;
            token->Close = close;
            token->Name = name;
            token->NameSize = close - name;
            i = close + 1;
            continue;
        }
        if (c == '}' && !doubled)
            return fail(fault, "literal brace must be escaped by doubling it", i);
        i += (c == '{' || c == '}') ? 2 : 1;
        (capture ? after : before)++;
    }
    token->Field = FieldCount;
    token->Begin = begin;
    token->End = end;
    if (!capture) {
        token->Kind = kItemLiteral;
        token->PrefixSize = before;
    } else {
        if (tail) {
            if (before || after || end != Size)
                return fail(fault, "tail capture must occupy the final pattern field", token->Open);
            token->Kind = kItemTail;
        } else {
            token->Kind = (before || after) ? kItemPrefixSuffix : kItemCapture;
            token->PrefixSize = before;
            token->SuffixSize = after;
        }
        if (Check) {
            if (CaptureCount >= Cfg.MaxCaptures)
                return fail(fault, "pattern exceeds its capture limit", begin, XERR_RANGE, XPATTERN_ERROR_LIMIT);
            uint32_t known = std::min(CaptureCount, kNameTable);
            for (uint32_t k = 0; k < known; k++) {
                if (Names[k][1] == token->NameSize && memcmp(s + Names[k][0], s + token->Name, token->NameSize) == 0)
                    return fail(fault, "capture name is duplicated in the pattern", token->Name);
            }
            if (CaptureCount < kNameTable) {
                Names[CaptureCount][0] = token->Name;
                Names[CaptureCount][1] = token->NameSize;
            }
        }
        CaptureCount++;
    }
    FieldCount++;
    Pos = end;
    return 1;
}

uint8_t *unescape(const char *source, uint32_t begin, uint32_t end, uint8_t *out)
{
    for (uint32_t j = begin; j < end; j++) {
        char c = source[j];
        if (c == '{' || c == '}')
            j++;
        *out++ = uint8_t(c);
    }
    return out;
}

bool escapedEqual(const char *source, uint32_t begin, uint32_t end, const uint8_t *bytes)
{
    for (uint32_t j = begin; j < end; j++) {
        char c = source[j];
        if (c == '{' || c == '}')
            j++;
        if (uint8_t(c) != *bytes++)
            return false;
    }
    return true;
}

const char *lateDuplicate(xstrview *names, size_t count)
{
    auto less = [](const xstrview &a, const xstrview &b) {
        int c = memcmp(a.Data, b.Data, std::min(a.Size, b.Size));
        if (c != 0)
            return c < 0;
        if (a.Size != b.Size)
            return a.Size < b.Size;
        return a.Data < b.Data;
    };
    std::sort(names, names + count, less);
    const char *first = nullptr;
    for (size_t i = 1; i < count; i++) {
        const xstrview &a = names[i - 1], &b = names[i];
        bool same = a.Size == b.Size && memcmp(a.Data, b.Data, a.Size) == 0;
        // names[i] is the second occurrence when names[i - 1] starts the run.
        bool second = same && (i < 2 || names[i - 2].Size != a.Size || memcmp(names[i - 2].Data, a.Data, a.Size) != 0);
        if (second && (!first || b.Data < first))
            first = b.Data;
    }
    return first;
}

bool measure(const char *source, uint32_t size, const Config &config, Shape *shape, Fault *fault)
{
    Scanner scan(source, size, config, true);
    Token token;
    *shape = Shape{};
    for (int rc; (rc = scan.next(&token, fault)) != 0;) {
        if (rc < 0)
            return false;
        shape->Items++;
        if (token.Kind == kItemLiteral || token.Kind == kItemPrefixSuffix)
            shape->LiteralBytes += token.PrefixSize + token.SuffixSize;
    }
    shape->Captures = scan.captures();
    shape->Fields = scan.fields();
    return true;
}

namespace {

size_t alignUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

/* Fills a measured allocation from a second, non-checking scan. */
bool fill(Parsed *p, const Config &config, Item *items, CaptureInfo *captures, uint8_t *literals)
{
    Scanner scan(p->Source, p->SourceSize, config, false);
    Token t;
    Fault fault;
    uint8_t *lit = literals;
    uint32_t item = 0, capture = 0;
    for (int rc; (rc = scan.next(&t, &fault)) != 0;) {
        if (rc < 0 || item == p->ItemCount)
            return false;
        Item &it = items[item++];
        it = Item{};
        it.Kind = t.Kind;
        switch (t.Kind) {
        case kItemSeparator: it.Byte = t.Byte; continue;
        case kItemLiteral:
            it.Literal = uint32_t(lit - literals);
            it.Size = t.PrefixSize;
            lit = unescape(p->Source, t.Begin, t.End, lit);
            continue;
        case kItemPrefixSuffix:
            it.Literal = uint32_t(lit - literals);
            it.Size = t.PrefixSize;
            it.SuffixSize = t.SuffixSize;
            lit = unescape(p->Source, t.Begin, t.Open, lit);
            lit = unescape(p->Source, t.Close + 1, t.End, lit);
            break;
        default: break;
        }
        if (capture == p->CaptureCount)
            return false;
        it.Capture = capture;
        captures[capture++] = CaptureInfo{t.Name, t.NameSize, t.Field, t.PrefixSize, t.SuffixSize, t.Kind};
    }
    return item == p->ItemCount && capture == p->CaptureCount && uint32_t(lit - literals) == p->LiteralSize;
}

}  // namespace

Parsed *parse(const xpatternspec *spec, const Config &config, const char *operation, uint64_t index)
{
    if (!tuzStrViewValid(spec->Pattern)) {
        raiseArgument();
        return nullptr;
    }
    if (spec->Flags) {
        raise(XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, operation, "pattern entry flags must be zero", index);
        return nullptr;
    }
    if (spec->Pattern.Size > config.MaxPatternBytes) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, operation, "pattern exceeds its byte limit", index);
        return nullptr;
    }
    auto size = uint32_t(spec->Pattern.Size);
    Shape shape;
    Fault fault;
    if (!measure(spec->Pattern.Data, size, config, &shape, &fault)) {
        raise(fault.Kind, fault.Code, operation, fault.Message, index, fault.Offset);
        return nullptr;
    }
    size_t itemsAt = alignUp(sizeof(Parsed), alignof(Item));
    size_t capturesAt = alignUp(itemsAt + size_t(shape.Items) * sizeof(Item), alignof(CaptureInfo));
    size_t sourceAt = capturesAt + size_t(shape.Captures) * sizeof(CaptureInfo);
    size_t literalsAt = sourceAt + size_t(size) + 1;
    auto *base = static_cast<char *>(tuzMalloc(literalsAt + shape.LiteralBytes));
    if (!base)
        return nullptr;
    auto *p = reinterpret_cast<Parsed *>(base);
    auto *items = reinterpret_cast<Item *>(base + itemsAt);
    auto *captures = reinterpret_cast<CaptureInfo *>(base + capturesAt);
    char *copy = base + sourceAt;
    auto *literals = reinterpret_cast<uint8_t *>(base + literalsAt);
    if (size)
        memcpy(copy, spec->Pattern.Data, size);
    copy[size] = 0;
    *p = Parsed{0, 0, spec->Value, spec->Priority, spec->Flags, size, shape.Items, shape.Captures, shape.LiteralBytes,
                copy, items, captures, literals};
    if (!fill(p, config, items, captures, literals)) {
        tuzFree(base);
        raiseContract(XERR_INTERNAL, "internal error");
        return nullptr;
    }
    if (shape.Captures > Scanner::kNameTable) {
        auto *names = static_cast<xstrview *>(tuzMalloc(shape.Captures * sizeof(xstrview)));
        if (!names) {
            tuzFree(base);
            return nullptr;
        }
        for (uint32_t i = 0; i < shape.Captures; i++)
            names[i] = xstrview{copy + captures[i].Name, captures[i].NameSize};
        const char *repeat = lateDuplicate(names, shape.Captures);
        tuzFree(names);
        if (repeat) {
            raise(XERR_VALUE, XPATTERN_ERROR_PATTERN, operation, "capture name is duplicated in the pattern", index,
                  uint64_t(repeat - copy));
            tuzFree(base);
            return nullptr;
        }
    }
    return p;
}

}  // namespace tuz::pattern

using namespace tuz::pattern;

namespace {

constexpr const char kExtract[] = "extract";

xstrview viewAt(xstrview text, size_t at, size_t size) { return xstrview{text.Data ? text.Data + at : text.Data, size}; }

/* Walks the (sound) pattern against the text; captures in pattern order. */
xpatternresult extractWalk(xstrview pattern, const Config &config, xstrview text, xstrview *captures)
{
    Scanner scan(pattern.Data, uint32_t(pattern.Size), config, false);
    const auto *x = reinterpret_cast<const uint8_t *>(text.Data);
    size_t n = text.Size, pos = 0, k = 0;
    Token t;
    Fault fault;
    for (;;) {
        int rc = scan.next(&t, &fault);
        if (rc < 0) {
            raiseContract(XERR_INTERNAL, "internal error");
            return XPATTERN_ERROR;
        }
        if (rc == 0)
            return pos == n ? XPATTERN_MATCH : XPATTERN_NONE;
        if (t.Kind == kItemSeparator) {
            if (pos == n || x[pos] != t.Byte)
                return XPATTERN_NONE;
            pos++;
            continue;
        }
        if (t.Kind == kItemTail) {
            captures[k++] = viewAt(text, pos, n - pos);
            pos = n;
            continue;
        }
        size_t end = pos;
        while (end < n && !config.Set.has(x[end]))
            end++;
        size_t len = end - pos;
        if (t.Kind == kItemLiteral) {
            if (len != t.PrefixSize || !escapedEqual(pattern.Data, t.Begin, t.End, x + pos))
                return XPATTERN_NONE;
        } else if (t.Kind == kItemCapture) {
            if (len == 0)
                return XPATTERN_NONE;
            captures[k++] = viewAt(text, pos, len);
        } else {
            size_t fixed = size_t(t.PrefixSize) + t.SuffixSize;
            if (len <= fixed || !escapedEqual(pattern.Data, t.Begin, t.Open, x + pos) ||
                !escapedEqual(pattern.Data, t.Close + 1, t.End, x + end - t.SuffixSize))
                return XPATTERN_NONE;
            captures[k++] = viewAt(text, pos + t.PrefixSize, len - fixed);
        }
        pos = end;
    }
}

}  // namespace

extern "C" {

bool tuzPatternConfigInit(xpatternconfig *pConfig)
{
    if (!pConfig) {
        raiseArgument();
        return false;
    }
    *pConfig = xpatternconfig{};
    pConfig->Separators = xstrview{kDefaultSeparators, 1};
    pConfig->MaxPatternBytes = XPATTERN_PATTERN_DEFAULT;
    pConfig->MaxPatterns = XPATTERN_PATTERNS_DEFAULT;
    pConfig->MaxCaptures = XPATTERN_CAPTURES_DEFAULT;
    pConfig->MaxStates = XPATTERN_STATES_DEFAULT;
    pConfig->MaxCompiledBytes = XPATTERN_COMPILED_DEFAULT;
    return true;
}

xpatternresult tuzPatternExtract(xstrview Pattern, xstrview Text, xstrview *pCaptures, size_t iCapacity,
                                 size_t *pCaptureCount)
{
    xpatternconfig config;
    tuzPatternConfigInit(&config);
    return tuzPatternExtractConfig(Pattern, Text, &config, pCaptures, iCapacity, pCaptureCount);
}

xpatternresult tuzPatternExtractConfig(xstrview Pattern, xstrview Text, const xpatternconfig *pConfig,
                                       xstrview *pCaptures, size_t iCapacity, size_t *pCaptureCount)
{
    if (pCaptureCount)
        *pCaptureCount = 0;
    if (!tuzStrViewValid(Pattern) || !tuzStrViewValid(Text) || !pCaptureCount || (!pCaptures && iCapacity)) {
        raiseArgument();
        return XPATTERN_ERROR;
    }
    Config config;
    if (!configLoad(pConfig, &config, kExtract))
        return XPATTERN_ERROR;
    if (Pattern.Size > config.MaxPatternBytes) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, kExtract, "pattern exceeds its byte limit");
        return XPATTERN_ERROR;
    }
    Shape shape;
    Fault fault;
    if (!measure(Pattern.Data, uint32_t(Pattern.Size), config, &shape, &fault)) {
        raise(fault.Kind, fault.Code, kExtract, fault.Message, kNoIndex, fault.Offset);
        return XPATTERN_ERROR;
    }
    *pCaptureCount = shape.Captures;
    if (iCapacity < shape.Captures) {
        raise(XERR_RANGE, XPATTERN_ERROR_CAPACITY, kExtract, "capture output capacity is insufficient");
        return XPATTERN_ERROR;
    }
    if (shape.Captures > Scanner::kNameTable) {
        // Past the scanner's name table, repeats are found in the caller's array.
        Scanner scan(Pattern.Data, uint32_t(Pattern.Size), config, false);
        Token t;
        size_t k = 0;
        while (scan.next(&t, &fault) > 0) {
            if (t.Kind >= kItemCapture)
                pCaptures[k++] = xstrview{Pattern.Data + t.Name, t.NameSize};
        }
        if (const char *repeat = lateDuplicate(pCaptures, k)) {
            raise(XERR_VALUE, XPATTERN_ERROR_PATTERN, kExtract, "capture name is duplicated in the pattern", kNoIndex,
                  uint64_t(repeat - Pattern.Data));
            return XPATTERN_ERROR;
        }
    }
    return extractWalk(Pattern, config, Text, pCaptures);
}

}  // extern "C"
