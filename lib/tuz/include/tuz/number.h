/* Numbers as text: strict integer parsing and writing in bases 2 to 36,
 * correctly rounded floating-point parsing, shortest round-trip writing of
 * doubles, and display formatting driven by a small format-spec language
 * ([+|-][#][0][width][,|_][.precision][type]). Errors use the domain
 * "tuz.number" with the codes below. */
#ifndef TUZ_NUMBER_H
#define TUZ_NUMBER_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NUMBER
#define TUZ_FEATURE_NUMBER 1
#endif
#endif

#ifdef TUZ_FEATURE_NUMBER

TUZ_BEGIN_DECLS

/* Parse flags; the default accepts nothing optional. */
typedef enum xnumberparseflag {
    XNUMBER_PARSE_SPACE = 0x1,     /* ignore leading and trailing whitespace */
    XNUMBER_PARSE_PREFIX = 0x2,    /* 0b, 0o, 0x (integers only) */
    XNUMBER_PARSE_SEPARATOR = 0x4, /* '_' between digits */
    XNUMBER_PARSE_SPECIAL = 0x8    /* inf, infinity, nan (floating point only) */
} xnumberparseflag;

/* Integer write flags. */
typedef enum xnumberwriteflag {
    XNUMBER_UPPER = 0x1,
    XNUMBER_PREFIX = 0x2,
    XNUMBER_PLUS = 0x4
} xnumberwriteflag;

/* Floating-point write flags. */
typedef enum xnumberfloatflag {
    XNUMBER_FLOAT_COMPACT = 0x1 /* no ".0" after integral values */
} xnumberfloatflag;

/* Codes of the domain "tuz.number". */
typedef enum xnumbererror {
    XNUMBER_ERROR_CONFIG = 1201,
    XNUMBER_ERROR_FORMAT = 1202,
    XNUMBER_ERROR_RANGE = 1203
} xnumbererror;

#define TUZ_NUMBER_DOMAIN "tuz.number"

/* Writers: a NULL output with capacity 0 only measures; otherwise the text
 * and a NUL are written and the size without the NUL stored. */
bool tuzUIntWrite(uint64_t iValue, uint32_t iBase, str sOutput, size_t iCapacity, size_t *pOutputSize,
                  uint32_t iFlags);
bool tuzIntWrite(int64_t iValue, uint32_t iBase, str sOutput, size_t iCapacity, size_t *pOutputSize,
                 uint32_t iFlags);
str tuzUIntString(uint64_t iValue, uint32_t iBase, uint32_t iFlags);
str tuzIntString(int64_t iValue, uint32_t iBase, uint32_t iFlags);

bool tuzUIntParse(xstrview Text, uint32_t iBase, uint32_t iFlags, uint64_t *pValue);
bool tuzIntParse(xstrview Text, uint32_t iBase, uint32_t iFlags, int64_t *pValue);

bool tuzIntFormatTo(int64_t iValue, xstrview Format, str sOutput, size_t iCapacity, size_t *pOutputSize);
bool tuzUIntFormatTo(uint64_t iValue, xstrview Format, str sOutput, size_t iCapacity, size_t *pOutputSize);
str tuzIntFormat(int64_t iValue, xstrview Format);
str tuzUIntFormat(uint64_t iValue, xstrview Format);
str tuzIntFormatSized(int64_t iValue, xstrview Format, size_t *pOutputSize);
str tuzUIntFormatSized(uint64_t iValue, xstrview Format, size_t *pOutputSize);

bool tuzNumParse(xstrview Text, uint32_t iFlags, double *pValue);

bool tuzNumWrite(double fValue, str sOutput, size_t iCapacity, size_t *pOutputSize, uint32_t iFlags);
str tuzNumString(double fValue, uint32_t iFlags);
bool tuzNumFormatTo(double fValue, xstrview Format, str sOutput, size_t iCapacity, size_t *pOutputSize);
str tuzNumFormat(double fValue, xstrview Format);
str tuzNumFormatSized(double fValue, xstrview Format, size_t *pOutputSize);

TUZ_END_DECLS

#endif

#endif
