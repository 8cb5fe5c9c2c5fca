/* Paths: the lexical toolkit (parse, iterate, clean, build, relative paths,
 * name and extension replacement, local and safe-entry checks) for the POSIX
 * and Windows syntaxes, and the system paths that ask the operating system
 * (working, home, temporary and executable directories, absolute and
 * physical paths). The native syntax of this build is POSIX. */
#ifndef TUZ_PATH_H
#define TUZ_PATH_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_PATH
#define TUZ_FEATURE_PATH 1
#endif
#ifndef TUZ_FEATURE_PATH_SAFE
#define TUZ_FEATURE_PATH_SAFE 1
#endif
#ifndef TUZ_FEATURE_PATH_SYSTEM
#define TUZ_FEATURE_PATH_SYSTEM 1
#endif
#else
#if defined(TUZ_FEATURE_PATH) && !defined(TUZ_FEATURE_STRING)
#error "TUZ_FEATURE_PATH requires string"
#endif
#if (defined(TUZ_FEATURE_PATH_SAFE) || defined(TUZ_FEATURE_PATH_SYSTEM)) && !defined(TUZ_FEATURE_UNICODE)
#error "TUZ_FEATURE_PATH_SAFE and TUZ_FEATURE_PATH_SYSTEM require unicode"
#endif
#endif

#if (defined(TUZ_FEATURE_PATH_SAFE) || defined(TUZ_FEATURE_PATH_SYSTEM)) && !defined(TUZ_FEATURE_PATH)
#error "TUZ_FEATURE_PATH_SAFE and TUZ_FEATURE_PATH_SYSTEM require TUZ_FEATURE_PATH"
#endif

#ifdef TUZ_FEATURE_PATH

TUZ_BEGIN_DECLS

typedef enum xpathstyle {
    XPATH_NATIVE = 0,
    XPATH_POSIX = 1,
    XPATH_WINDOWS = 2
} xpathstyle;

typedef enum xpathroot {
    XPATH_ROOT_NONE = 0,
    XPATH_ROOT_POSIX = 1,
    XPATH_ROOT_WINDOWS = 2,
    XPATH_ROOT_DRIVE_RELATIVE = 3,
    XPATH_ROOT_DRIVE = 4,
    XPATH_ROOT_UNC = 5,
    XPATH_ROOT_DEVICE = 6
} xpathroot;

#define XPATH_FLAG_ROOTED 0x01u
#define XPATH_FLAG_ABSOLUTE 0x02u
#define XPATH_FLAG_TRAILING_SEPARATOR 0x04u

/* Every view borrows the parsed text. */
typedef struct xpathparts {
    xstrview Root;
    xstrview Parent;
    xstrview Name;
    xstrview Stem;
    xstrview Ext;
    xpathroot RootKind;
    uint32_t Flags;
} xpathparts;

typedef enum xpathcomponentkind {
    XPATH_COMPONENT_ROOT = 1,
    XPATH_COMPONENT_CURRENT = 2,
    XPATH_COMPONENT_PARENT = 3,
    XPATH_COMPONENT_NORMAL = 4
} xpathcomponentkind;

typedef struct xpathcomponent {
    xstrview Text;
    xpathcomponentkind Kind;
} xpathcomponent;

#define XPATH_ITER_TAG 0x50544849u

/* Maintained only by the path functions. */
typedef struct xpathiter {
    xstrview Path;
    size_t Position;
    size_t RootSize;
    xpathstyle Style;
    uint32_t State;
} xpathiter;

typedef enum xpatherror {
    XPATH_ERROR_FORMAT = 1,
    XPATH_ERROR_OVERFLOW = 2,
    XPATH_ERROR_ROOT = 3,
    XPATH_ERROR_SYSTEM = 4
} xpatherror;

#define XPATH_SAFE_SEGMENT_STORAGE_SIZE 40

typedef union xpathsafesegment {
    uint64_t Alignment;
    uint8_t Storage[XPATH_SAFE_SEGMENT_STORAGE_SIZE];
} xpathsafesegment;

/* ---- lexical operations ---- */

bool tuzPathParse(xstrview path, xpathstyle style, xpathparts *parts);
bool tuzPathIterInit(xpathiter *iter, xstrview path, xpathstyle style);
bool tuzPathNext(xpathiter *iter, xpathcomponent *component);
char tuzPathSep(void);
char tuzPathListSep(void);
str tuzPathName(cstr path);
str tuzPathStem(cstr path);
str tuzPathExt(cstr path);
str tuzPathParent(cstr path);
bool tuzPathIsAbs(cstr path);
bool tuzPathIsRooted(cstr path);
bool tuzPathIsRoot(cstr path);
bool tuzPathIsLocal(xstrview path, xpathstyle style);
str tuzPathJoin(cstr left, cstr right);
str tuzPathBuild(const xstrview *parts, size_t count, xpathstyle style);
str tuzPathClean(xstrview path, xpathstyle style);
str tuzPathRelative(xstrview base, xstrview target, xpathstyle style);
str tuzPathWithName(cstr path, cstr name);
str tuzPathWithExt(cstr path, cstr extension);

#ifdef TUZ_FEATURE_PATH_SAFE
void tuzPathSafeSegmentInit(xpathsafesegment *state);
bool tuzPathSafeSegmentFeed(xpathsafesegment *state, uint8_t byte);
bool tuzPathSafeSegmentFinish(const xpathsafesegment *state);
bool tuzPathIsSafeEntry(xstrview path, bool directory);
#endif

#ifdef TUZ_FEATURE_PATH_SYSTEM
/* ---- system paths ---- */

str tuzPathCwd(void);
bool tuzPathSetCwd(cstr path);
str tuzPathAbs(cstr path);
str tuzPathReal(cstr path);
str tuzPathRel(cstr base, cstr target);
str tuzPathHome(void);
str tuzPathTemp(void);
str tuzPathExecutable(void);
str tuzPathAppDir(void);
#endif

TUZ_END_DECLS

#endif /* TUZ_FEATURE_PATH */

#endif
