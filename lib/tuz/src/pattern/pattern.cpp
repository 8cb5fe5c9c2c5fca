/* The matcher object: the module's error raisers, compiling one pattern or
 * an array (parsing every entry, then handing them to the compiler),
 * reference counting, the per-pattern readers of the block and the readers
 * of "pattern=" and "offset=" in error data. */
#include "pattern/pattern_internal.h"

#include "core/error_internal.h"

#include <cstdio>

namespace tuz::pattern {

void raiseContract(xerrkind kind, const char *message) { tuzSetErrorInfo(kind, kDomain, 0, message); }

void raise(xerrkind kind, int32_t code, const char *operation, const char *message, uint64_t pattern,
           uint64_t offset)
{
    char data[64];
    data[0] = 0;
    if (pattern != kNoIndex && offset != kNoIndex)
        snprintf(data, sizeof data, "pattern=%llu;offset=%llu", (unsigned long long)pattern,
                 (unsigned long long)offset);
    else if (pattern != kNoIndex)
        snprintf(data, sizeof data, "pattern=%llu", (unsigned long long)pattern);
    else if (offset != kNoIndex)
        snprintf(data, sizeof data, "offset=%llu", (unsigned long long)offset);
    xerrordesc desc{kind, code, 0, kDomain, operation, message, data[0] ? data : nullptr, nullptr};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
}

}  // namespace tuz::pattern

using namespace tuz::pattern;

namespace {

constexpr const char kCompile[] = "compile";

bool live(const xpattern *block)
{
    if (!block)
        raiseArgument();
    return block != nullptr;
}

/* A live matcher and an index below its pattern count. */
bool indexed(const xpattern *block, size_t index)
{
    if (!live(block))
        return false;
    if (index >= block->PatternCount) {
        raiseOutOfRange();
        return false;
    }
    return true;
}

/* Reads "key=digits" at the start of the data or after a ";". */
bool dataNumber(const xerror *error, const char *key, size_t *out)
{
    if (!out) {
        raiseArgument();
        return false;
    }
    if (!error || strcmp(tuzErrorDomain(error), kDomain) != 0)
        return false;
    xstrview data = tuzErrorDataView(error);
    size_t keySize = strlen(key);
    for (size_t at = 0; at + keySize < data.Size; at++) {
        if ((at && data.Data[at - 1] != ';') || memcmp(data.Data + at, key, keySize) != 0 ||
            data.Data[at + keySize] != '=')
            continue;
        size_t value = 0, i = at + keySize + 1;
        if (i == data.Size || data.Data[i] == ';')
            return false;
        for (; i < data.Size && data.Data[i] != ';'; i++) {
            char c = data.Data[i];
            if (c < '0' || c > '9' || value > (SIZE_MAX - size_t(c - '0')) / 10)
                return false;
            value = value * 10 + size_t(c - '0');
        }
        *out = value;
        return true;
    }
    return false;
}

/* Parses every entry of an array and compiles them in array order. */
xpattern *compileArray(const xpatternspec *specs, size_t count, const Config &config)
{
    if (count > config.MaxPatterns) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, kCompile, "pattern set exceeds its pattern limit");
        return nullptr;
    }
    Vec<Parsed *> parsed;
    if (!parsed.reserve(count))
        return nullptr;
    xpattern *block = nullptr;
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
        Parsed *p = parse(&specs[i], config, kCompile, i);
        ok = p != nullptr;
        if (ok) {
            p->Id = (uint64_t(1) << 32) | (i + 1);
            p->Sequence = i + 1;
            parsed.push(p);
        }
    }
    if (ok)
        block = compile(parsed.Data, parsed.Size, config, kCompile);
    for (Parsed *p : parsed)
        tuzFree(p);
    return block;
}

}  // namespace

extern "C" {

xpattern *tuzPatternCompile(xstrview Pattern)
{
    xpatternconfig config;
    tuzPatternConfigInit(&config);
    return tuzPatternCompileConfig(Pattern, &config);
}

xpattern *tuzPatternCompileConfig(xstrview Pattern, const xpatternconfig *pConfig)
{
    xpatternspec spec{Pattern, nullptr, 0, 0};
    return tuzPatternCompileManyConfig(&spec, 1, pConfig);
}

xpattern *tuzPatternCompileMany(const xpatternspec *pSpecs, size_t iCount)
{
    xpatternconfig config;
    tuzPatternConfigInit(&config);
    return tuzPatternCompileManyConfig(pSpecs, iCount, &config);
}

xpattern *tuzPatternCompileManyConfig(const xpatternspec *pSpecs, size_t iCount, const xpatternconfig *pConfig)
{
    if (!pSpecs && iCount) {
        raiseArgument();
        return nullptr;
    }
    Config config;
    if (!configLoad(pConfig, &config, kCompile))
        return nullptr;
    return compileArray(pSpecs, iCount, config);
}

xpattern *tuzPatternRef(xpattern *pPattern)
{
    if (!live(pPattern))
        return nullptr;
    if (tuzRefTryRetain(&pPattern->Count) < 0) {
        raiseState();
        return nullptr;
    }
    return pPattern;
}

void tuzPatternRelease(xpattern *pPattern)
{
    if (!pPattern)
        return;
    int32_t left = tuzRefTryRelease(&pPattern->Count);
    if (left == 0)
        tuzFree(pPattern);
    else if (left < 0)
        raiseState();
}

size_t tuzPatternCount(const xpattern *pPattern) { return live(pPattern) ? pPattern->PatternCount : 0; }

size_t tuzPatternCompiledBytes(const xpattern *pPattern) { return live(pPattern) ? pPattern->Size : 0; }

size_t tuzPatternMaxCaptureCount(const xpattern *pPattern)
{
    return live(pPattern) ? pPattern->MaxCaptureCount : 0;
}

xstrview tuzPatternSeparators(const xpattern *pPattern)
{
    return live(pPattern) ? pPattern->Separators : xstrview{"", 0};
}

xstrview tuzPatternSource(const xpattern *pPattern, size_t iIndex)
{
    if (!indexed(pPattern, iIndex))
        return xstrview{"", 0};
    const Plan &plan = table<Plan>(pPattern, kPlans)[iIndex];
    return xstrview{plan.Source, plan.SourceSize};
}

xpatternid tuzPatternId(const xpattern *pPattern, size_t iIndex)
{
    return indexed(pPattern, iIndex) ? table<Row>(pPattern, kRows)[iIndex].Id : XPATTERN_ID_INVALID;
}

ptr tuzPatternValue(const xpattern *pPattern, size_t iIndex)
{
    return indexed(pPattern, iIndex) ? table<Row>(pPattern, kRows)[iIndex].Value : nullptr;
}

size_t tuzPatternCaptureCount(const xpattern *pPattern, size_t iIndex)
{
    return indexed(pPattern, iIndex) ? table<Row>(pPattern, kRows)[iIndex].CaptureCount : 0;
}

bool tuzPatternCaptureName(const xpattern *pPattern, size_t iIndex, size_t iCapture, xstrview *pName)
{
    if (!indexed(pPattern, iIndex))
        return false;
    if (!pName) {
        raiseArgument();
        return false;
    }
    if (iCapture >= table<Row>(pPattern, kRows)[iIndex].CaptureCount) {
        raiseOutOfRange();
        return false;
    }
    const CaptureRecord &c = table<Plan>(pPattern, kPlans)[iIndex].Captures[iCapture];
    *pName = xstrview{c.Name, c.NameSize};
    return true;
}

size_t tuzPatternCaptureIndex(const xpattern *pPattern, size_t iIndex, xstrview Name)
{
    if (!indexed(pPattern, iIndex))
        return TUZ_NPOS;
    if (!tuzStrViewValid(Name)) {
        raiseArgument();
        return TUZ_NPOS;
    }
    const Plan &plan = table<Plan>(pPattern, kPlans)[iIndex];
    uint32_t count = table<Row>(pPattern, kRows)[iIndex].CaptureCount;
    for (uint32_t k = 0; k < count; k++) {
        const CaptureRecord &c = plan.Captures[k];
        if (Name.Size && c.NameSize == Name.Size && memcmp(c.Name, Name.Data, Name.Size) == 0)
            return k;
    }
    return TUZ_NPOS;
}

bool tuzPatternErrorOffset(const xerror *pError, size_t *pOffset) { return dataNumber(pError, "offset", pOffset); }

bool tuzPatternErrorPattern(const xerror *pError, size_t *pIndex) { return dataNumber(pError, "pattern", pIndex); }

}  // extern "C"
