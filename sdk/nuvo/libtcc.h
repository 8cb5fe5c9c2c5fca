/* The embedded C compiler's interface as the host links it: the library's
 * own calls (in-memory compilation, two-argument tcc_relocate) plus the
 * host's two additions, a per-state file-system table through which every
 * input is read, and a quote-include path list. Served to applications as
 * <libtcc.h> for nested compilers. C99. */
#ifndef LIBTCC_H
#define LIBTCC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct TCCState;
typedef struct TCCState TCCState;

typedef void (*TCCErrorFunc)(void *opaque, const char *msg);

TCCState *tcc_new(void);
/* Closes every input still open, then releases the file-system binding. */
void tcc_delete(TCCState *s);
void tcc_set_lib_path(TCCState *s, const char *path);
void tcc_set_error_func(TCCState *s, void *error_opaque, TCCErrorFunc error_func);
TCCErrorFunc tcc_get_error_func(TCCState *s);
void *tcc_get_error_opaque(TCCState *s);
void tcc_set_options(TCCState *s, const char *str);

int tcc_add_include_path(TCCState *s, const char *pathname);
int tcc_add_sysinclude_path(TCCState *s, const char *pathname);
void tcc_define_symbol(TCCState *s, const char *sym, const char *value);
void tcc_undefine_symbol(TCCState *s, const char *sym);

int tcc_add_file(TCCState *s, const char *filename);
int tcc_compile_string(TCCState *s, const char *buf);

int tcc_set_output_type(TCCState *s, int output_type);
#define TCC_OUTPUT_MEMORY 1
#define TCC_OUTPUT_EXE 2
#define TCC_OUTPUT_DLL 3
#define TCC_OUTPUT_OBJ 4
#define TCC_OUTPUT_PREPROCESS 5

int tcc_add_library_path(TCCState *s, const char *pathname);
int tcc_add_library(TCCState *s, const char *libraryname);
int tcc_add_symbol(TCCState *s, const char *name, const void *val);
int tcc_output_file(TCCState *s, const char *filename);
int tcc_run(TCCState *s, int argc, char **argv);

/* ptr: TCC_RELOCATE_AUTO (the library keeps the code), NULL (returns the
 * size needed) or caller memory of that size. -1 on error. */
int tcc_relocate(TCCState *s1, void *ptr);
#define TCC_RELOCATE_AUTO ((void *)1)

void *tcc_get_symbol(TCCState *s, const char *name);
void tcc_list_symbols(TCCState *s, void *ctx, void (*symbol_cb)(void *ctx, const char *name, const void *val));

/* ---- file-system hook ---- */

#define TCC_FILE_SYSTEM_VERSION 1

#define TCC_FILE_SUCCESS 0
#define TCC_FILE_NOT_FOUND 1
#define TCC_FILE_ERROR (-1)

#define TCC_FILE_OPEN_READ 0x1u

#define TCC_FILE_TYPE_UNKNOWN 0u
#define TCC_FILE_TYPE_REGULAR 1u
#define TCC_FILE_TYPE_DIRECTORY 2u

typedef struct TCCFile TCCFile;

/* 16 bytes. */
typedef struct TCCFileStat {
    uint64_t size;
    uint32_t type;
    uint32_t reserved;
} TCCFileStat;

/* 72 bytes. Results are TCC_FILE_SUCCESS, TCC_FILE_NOT_FOUND or
 * TCC_FILE_ERROR with errno set. A file belongs to the table from Open
 * until Close, which the compiler calls exactly once. */
typedef struct TCCFileSystem {
    uint32_t Size;
    uint32_t Version;
    void *Context;
    void (*Retain)(void *context);
    void (*Release)(void *context);
    int (*Open)(void *context, const char *path, uint32_t flags, TCCFile **file);
    int (*Read)(TCCFile *file, void *buffer, size_t size, size_t *read);
    int (*Seek)(TCCFile *file, int64_t offset, int origin, uint64_t *position);
    int (*Stat)(void *context, const char *path, TCCFileStat *stat);
    void (*Close)(TCCFile *file);
} TCCFileSystem;

/* Binds fs (copied) to the state, or restores direct file access with
 * NULL. 0, or -1 with errno: EINVAL for a bad table or state, EBUSY while
 * inputs are open. Retain of the new binding runs before Release of the old. */
int tcc_set_file_system(TCCState *s, const TCCFileSystem *fs);
/* Adds ";"-separated directories to the include list (searched for both
 * include forms by this compiler). */
int tcc_add_quote_include_path(TCCState *s, const char *pathname);

#ifdef __cplusplus
}
#endif

#endif
