/* Scratch arenas: 16-byte aligned bump allocation from blocks, spill blocks
 * for large requests, LIFO marks that roll back what was allocated inside
 * them, and a reset that keeps a bounded amount of block memory. An all-zero
 * xtemparena is a valid empty arena. Every fiber has a default arena
 * (tuzTempCurrent). An arena is never shared between threads. */
#ifndef TUZ_TEMP_H
#define TUZ_TEMP_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TEMP
#define TUZ_FEATURE_TEMP 1
#endif
#endif

#ifdef TUZ_FEATURE_TEMP

TUZ_BEGIN_DECLS

#define TUZ_TEMP_BLOCK_SIZE_DEFAULT 4096
#define TUZ_TEMP_SPILL_LIMIT_DEFAULT 2048
#define TUZ_TEMP_RETAIN_LIMIT_DEFAULT 65536

typedef struct xtempblock xtempblock;

typedef struct xtempconfig {
    size_t BlockSize;
    size_t SpillLimit;
    size_t RetainLimit;
} xtempconfig;

typedef struct xtemparena {
    xtempblock *Blocks;
    xtempblock *Current;
    xtempblock *Tail;
    xtempblock *Spill;
    size_t BlockSize;
    size_t SpillLimit;
    size_t RetainLimit;
    size_t RetainedBytes;
    size_t CurrentBytes;
    size_t PeakBytes;
    uint64_t ResetCount;
    uint64_t ScopeSerial;
    uint64_t ActiveScopeId;
    uint32_t ScopeDepth;
    uint32_t Flags;
} xtemparena;

typedef struct xtempmark {
    xtemparena *Arena;
    xtempblock *Current;
    xtempblock *Spill;
    size_t Used;
    size_t CurrentBytes;
    uint64_t Id;
    uint64_t ParentId;
    uint32_t Depth;
    bool Active;
} xtempmark;

typedef struct xtempinfo {
    size_t BlockCount;
    size_t SpillCount;
    size_t RetainedBytes;
    size_t CurrentBytes;
    size_t PeakBytes;
    uint64_t ResetCount;
    uint32_t ScopeDepth;
} xtempinfo;

bool tuzTempInit(xtemparena *arena, const xtempconfig *config);
void tuzTempUnit(xtemparena *arena);
ptr tuzTempAlloc(xtemparena *arena, size_t size);
ptr tuzTempDup(xtemparena *arena, const void *data, size_t size);
str tuzTempStr(xtemparena *arena, xstrview text);
bool tuzTempReset(xtemparena *arena);
bool tuzTempSecureReset(xtemparena *arena);
void tuzTempSecureUnit(xtemparena *arena);
bool tuzTempTrim(xtemparena *arena, size_t retainBytes);
xtempmark tuzTempBegin(xtemparena *arena);
bool tuzTempEnd(xtempmark *mark);
ptr tuzTempEndDup(xtempmark *mark, const void *data, size_t size);
str tuzTempEndStr(xtempmark *mark, xstrview text);
void tuzTempGet(xtemparena *arena, xtempinfo *info);
xtemparena *tuzTempCurrent(void);
ptr tuzTemp(size_t size);
bool tuzTempClear(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TEMP */

#endif
