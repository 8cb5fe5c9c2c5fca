/* The host's side of the embedded compiler: the file-system binding of one
 * compiler state (nuvotccfs), its routes and files, and the compiler host's
 * own helpers. */
#ifndef NUVO_TCC_INTERNAL_H
#define NUVO_TCC_INTERNAL_H

#include "core/host_internal.h"

#include "core/compile/libtcc_host.h"

#include <tuz/spin.h>

extern "C" {

/* A path the binding found missing (tcc_fs.cpp). */
typedef struct nuvotccmiss nuvotccmiss;
#define NUVO_TCC_MISS_BUCKETS 64u

/* The context of one binding: immutable after creation but for the count
 * and the misses. The include search asks for the same missing names over
 * and over; a compile sees one state of its directories, so a name found
 * missing misses again without the file systems until the binding ends. */
typedef struct nuvotccfs {
    int32_t Count;
    xvfs *AppVfs;
    xvfs *SdkVfs;
    char *Root;
    char *ScriptPath;
    uint8_t *Script;
    uint64_t ScriptSize;
    xspinlock MissLock;
    nuvotccmiss *Misses[NUVO_TCC_MISS_BUCKETS];
} nuvotccfs;

#define NUVO_TCC_FILE_VFS 1u
#define NUVO_TCC_FILE_SCRIPT 2u
/* An application file read whole through the thread's source reader. */
#define NUVO_TCC_FILE_MEMORY 3u

typedef struct nuvotccfile {
    uint32_t Kind;
    xfile *File;
    nuvotccfs *Context;
    uint64_t Position;
    uint8_t *Bytes;
    uint64_t Size;
} nuvotccfile;

/* One reference; the VFS references are new ones. Null with errno (EINVAL
 * for a size without bytes, ENOMEM). */
nuvotccfs *nuvoTccFsCreate(xvfs *appVfs, xvfs *sdkVfs, const char *root, const char *scriptPath,
                           const uint8_t *script, uint64_t size);
void nuvoTccFsRetain(void *context);
void nuvoTccFsRelease(void *context);
int nuvoTccFsOpen(void *context, const char *path, uint32_t flags, TCCFile **file);
int nuvoTccFsRead(TCCFile *file, void *buffer, size_t size, size_t *read);
int nuvoTccFsSeek(TCCFile *file, int64_t offset, int origin, uint64_t *position);
int nuvoTccFsStat(void *context, const char *path, TCCFileStat *stat);
void nuvoTccFsClose(TCCFile *file);
/* The table bound to every state the host creates. */
const TCCFileSystem *nuvoTccFsTable(void);

/* "/"-rooted compiler path, backslashes turned, cleaned; null otherwise. */
char *nuvoTccFsCanon(const char *path);
/* The virtual path a compiler path reads, or null (no route); *sdk tells
 * which file system serves it. */
char *nuvoTccFsRoute(const nuvotccfs *context, const char *path, bool *sdk);
char *nuvoTccFsMapPhysical(const nuvotccfs *context, const char *path);
int nuvoTccFsErrno(const xerror *error);

TCCState *nuvoTccCreate(const nuvo_tcc_config *config, const char *scriptPath, const uint8_t *source, size_t size,
                        xerror **error);
bool nuvoTccAddPathList(TCCState *state, const char *list, bool library);
void nuvoTccDiagnostic(void *context, const char *message);

/* One name of a symbol table and the host's address for it. */
typedef struct nuvotccsymbol {
    const char *Name;
    const void *Address;
} nuvotccsymbol;
/* Builds the "nuvo.tcc" error; stored in *out when given, else current. */
void nuvoTccError(int32_t code, const char *operation, const char *message, int systemCode, xerror **out);
/* The C library an application links against (tcc_clib.c). */
const nuvotccsymbol *nuvoTccCLibrary(size_t *count);
/* The symbol tables a non-restricted state gets, and its feature macros in
 * the order they are defined. */
typedef enum nuvotcctable {
    NUVO_TCC_TABLE_RUNTIME,
    NUVO_TCC_TABLE_HOST,
    NUVO_TCC_TABLE_COMPILER,
    NUVO_TCC_TABLE_EXTENSION,
    NUVO_TCC_TABLE_C_LIBRARY
} nuvotcctable;
size_t nuvoTccSymbolCount(nuvotcctable table);
/* Pair index (below the count) of a table. */
nuvotccsymbol nuvoTccSymbolAt(nuvotcctable table, size_t index);
/* The address of a name in those tables (the C library's first, then the
 * order above), or null. */
const void *nuvoTccHostSymbol(const char *name);
const char *const *nuvoTccFeatureMacros(size_t *count);
/* Makes tcc_relocate add "/lib/libtcc1.a" first (once), for a state
 * linked without the compiler's defaults. */
void nuvoTccHookRuntimeLibrary(TCCState *state);
const char *nuvoApplicationRoot(void);
}

#endif
