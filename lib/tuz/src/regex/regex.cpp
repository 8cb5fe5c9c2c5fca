/* The compiled regular expression: configuration checks, compilation through
 * the engine with the runtime heap as its allocator, the mapping of engine
 * failures to "tuz.regex" errors, reference counting and the readers of the
 * pattern, flags, captures and error offsets. */
#include <tuz/regex.h>

#include "core/error_internal.h"
#include "regex/regex_internal.h"
#include "text/string_internal.h"

#include <tuz/memory.h>

using namespace tuz::regex;

namespace {

/* The engine's allocator: all engine memory is runtime heap memory. */
void *heapResize(void *, void *old, size_t oldSize, size_t size)
{
    if (size == 0) {
        tuzFreeAt(old, TUZ_HERE);
        return nullptr;
    }
    if (!old || size >= oldSize)
        return tuzReallocAt(old, size, TUZ_HERE);
    // The engine only shrinks to trim, and goes on when that fails: a failed
    // trim must not leave an error behind a successful compilation.
    TuzErrorAside aside;
    return tuzReallocAt(old, size, TUZ_HERE);
}

constexpr Allocator kHeap{heapResize, nullptr};

constexpr const char kCompile[] = "compile";

}  // namespace

namespace tuz::regex {

void raiseContract(xerrkind kind, const char *message) { tuzSetErrorInfo(kind, kDomain, 0, message); }

const Allocator &heapAllocator() { return kHeap; }

void raiseEngine(int rc, const char *operation, const xerror *before)
{
    if (rc == kExecMemory) {
        if (tuzGetError() == before)
            raiseContract(XERR_MEMORY, "out of memory");
        return;
    }
    tuzRaiseErrorCause(XERR_INTERNAL, kDomain, XREGEX_ERROR_EXECUTE, operation, "regular expression engine failed",
                       nullptr);
}

bool configValid(const xregexconfig *config)
{
    if (!config) {
        raiseArgument();
        return false;
    }
    if (config->Flags > 15 || config->MaxPatternBytes == 0 || config->MaxCaptures == 0) {
        raiseCompile(XERR_ARGUMENT, XREGEX_ERROR_CONFIG, "invalid regular expression configuration");
        return false;
    }
    for (uint32_t word : config->Reserved) {
        if (word) {
            raiseCompile(XERR_ARGUMENT, XREGEX_ERROR_CONFIG,
                         "reserved regular expression configuration fields must be zero");
            return false;
        }
    }
    return true;
}

void raiseCompile(xerrkind kind, int32_t code, const char *message)
{
    tuzRaiseErrorCause(kind, kDomain, code, kCompile, message, nullptr);
}

bool errorNumber(const xerror *error, const char *key, size_t *value)
{
    if (!value) {
        raiseArgument();
        return false;
    }
    if (!error || strcmp(tuzErrorDomain(error), kDomain) != 0)
        return false;
    xstrview data = tuzErrorDataView(error);
    size_t keySize = strlen(key), n = 0;
    if (data.Size <= keySize || memcmp(data.Data, key, keySize) != 0)
        return false;
    for (size_t i = keySize; i < data.Size; i++) {
        char c = data.Data[i];
        if (c < '0' || c > '9' || n > (SIZE_MAX - size_t(c - '0')) / 10)
            return false;
        n = n * 10 + size_t(c - '0');
    }
    *value = n;
    return true;
}

}  // namespace tuz::regex

namespace {

void destroy(xregex *regex)
{
    programFree(regex->Code);
    tuzFree(regex->Pattern);
    tuzFree(regex);
}

bool live(const xregex *regex)
{
    if (!regex) {
        raiseArgument();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzRegexConfigInit(xregexconfig *pConfig)
{
    if (!pConfig) {
        raiseArgument();
        return false;
    }
    *pConfig = xregexconfig{};
    pConfig->MaxPatternBytes = XREGEX_PATTERN_DEFAULT;
    pConfig->MaxCaptures = XREGEX_CAPTURES_DEFAULT;
    return true;
}

xregex *tuzRegexCompile(xstrview Pattern)
{
    xregexconfig config;
    tuzRegexConfigInit(&config);
    return tuzRegexCompileConfig(Pattern, &config);
}

xregex *tuzRegexCompileConfig(xstrview Pattern, const xregexconfig *pConfig)
{
    if (!tuzStrViewValid(Pattern)) {
        raiseArgument();
        return nullptr;
    }
    if (!configValid(pConfig))
        return nullptr;
    if (Pattern.Size > pConfig->MaxPatternBytes) {
        raiseCompile(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression pattern exceeds its byte limit");
        return nullptr;
    }
    if (Pattern.Size == SIZE_MAX) {
        raiseContract(XERR_RANGE, "size overflow");
        return nullptr;
    }
    auto *regex = static_cast<xregex *>(tuzCalloc(1, sizeof(xregex)));
    if (!regex)
        return nullptr;
    regex->Pattern = static_cast<char *>(tuzMalloc(Pattern.Size + 1));
    if (!regex->Pattern) {
        tuzFree(regex);
        return nullptr;
    }
    if (Pattern.Size)
        memcpy(regex->Pattern, Pattern.Data, Pattern.Size);
    regex->Pattern[Pattern.Size] = 0;
    regex->PatternSize = Pattern.Size;
    regex->Count = 1;
    regex->Flags = pConfig->Flags;

    const xerror *before = tuzGetError();
    CompileError error;
    int rc = compile(regex->Pattern, regex->PatternSize, regex->Flags, kHeap, &regex->Code, &error);
    if (rc == 0) {
        regex->CaptureCount = captureCount(regex->Code);
        if (regex->CaptureCount <= pConfig->MaxCaptures)
            return regex;
        raiseCompile(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression exceeds its capture limit");
    } else if (rc == kFailSyntax) {
        tuzRaiseAt(XERR_VALUE, kDomain, XREGEX_ERROR_PATTERN, kCompile,
                   error.Message ? error.Message : "invalid regular expression pattern", error.Offset, false);
    } else if (rc == kFailLimit) {
        raiseCompile(XERR_RANGE, XREGEX_ERROR_LIMIT, error.Message);
    } else if (tuzGetError() == before) {
        // The allocator did not report the failure itself.
        raiseContract(XERR_MEMORY, "out of memory");
    }
    destroy(regex);
    return nullptr;
}

bool tuzRegexValid(xstrview Pattern)
{
    xregex *regex = tuzRegexCompile(Pattern);
    tuzRegexRelease(regex);
    return regex != nullptr;
}

xregex *tuzRegexRef(xregex *pRegex)
{
    if (!live(pRegex))
        return nullptr;
    if (tuzRefTryRetain(&pRegex->Count) < 0) {
        raiseContract(XERR_STATE, "invalid state");
        return nullptr;
    }
    return pRegex;
}

void tuzRegexRelease(xregex *pRegex)
{
    if (!pRegex)
        return;
    int32_t left = tuzRefTryRelease(&pRegex->Count);
    if (left == 0)
        destroy(pRegex);
    else if (left < 0)
        raiseContract(XERR_STATE, "invalid state");
}

xstrview tuzRegexPattern(const xregex *pRegex)
{
    if (!live(pRegex))
        return xstrview{"", 0};
    return xstrview{pRegex->Pattern, pRegex->PatternSize};
}

uint32_t tuzRegexFlags(const xregex *pRegex) { return live(pRegex) ? pRegex->Flags : 0; }

size_t tuzRegexCaptureCount(const xregex *pRegex) { return live(pRegex) ? pRegex->CaptureCount : 0; }

bool tuzRegexCaptureName(const xregex *pRegex, size_t iIndex, xstrview *pName)
{
    if (!live(pRegex) || !pName) {
        if (pRegex)
            raiseArgument();
        return false;
    }
    if (iIndex >= pRegex->CaptureCount || iIndex > UINT32_MAX) {
        raiseContract(XERR_RANGE, "value out of range");
        return false;
    }
    size_t size;
    const char *name = captureName(pRegex->Code, iIndex, &size);
    *pName = name ? xstrview{name, size} : xstrview{"", 0};
    return true;
}

size_t tuzRegexCaptureIndex(const xregex *pRegex, xstrview Name)
{
    if (!live(pRegex))
        return TUZ_NPOS;
    if (!tuzStrViewValid(Name)) {
        raiseArgument();
        return TUZ_NPOS;
    }
    for (size_t i = 0; i < pRegex->CaptureCount; i++) {
        size_t size;
        const char *name = captureName(pRegex->Code, i, &size);
        if (size == Name.Size && (size == 0 || memcmp(name, Name.Data, size) == 0))
            return i;
    }
    return TUZ_NPOS;
}

bool tuzRegexErrorOffset(const xerror *pError, size_t *pOffset) { return errorNumber(pError, "offset=", pOffset); }

}  // extern "C"
