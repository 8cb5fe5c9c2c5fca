/* The SDK file system's records and provider calls, shared by the host's
 * compiler file system and the tests. */
#ifndef NUVO_SDK_VFS_H
#define NUVO_SDK_VFS_H

#include <tuz/vfs.h>

extern "C" {

/* One file of the SDK: stored as is (Flags 0) or raw LZMA1 with its 5
 * property bytes in front (Flags 1), decoding to exactly Decoded bytes. */
typedef struct NuvoSdkRecord {
    const char *Name;
    const uint8_t *Data;
    uint64_t Stored;
    uint64_t Decoded;
    uint32_t Flags;
} NuvoSdkRecord;

const xvfsprovider_v1 *nuvoSdkProvider(void);
size_t nuvoSdkRecordCount(void);
const NuvoSdkRecord *nuvoSdkRecordAt(size_t index);

/* The provider path lowered with "/" separators; null for an empty path
 * (no error), or with the error current (an embedded NUL, no memory). */
char *nuvoSdkPathNormalize(xstrview relative, const char *operation);
/* The record of a table name (cleaned again); null for a miss, or with
 * *failed set and the error current (ENAMETOOLONG, ENOMEM). */
const NuvoSdkRecord *nuvoSdkBlobFind(const char *name, bool *failed);
/* Materialises a record: *data points at the bytes; the result is the
 * buffer to free (null for a stored record). *data stays null on failure. */
uint8_t *nuvoSdkBlobLoad(const NuvoSdkRecord *record, const uint8_t **data);
void nuvoSdkError(int code, const char *operation, const char *message);

xvfslookup nuvoSdkVfsOpen(ptr context, xstrview relative, const xfileoptions *options, xvfsfile_v1 *file);
xvfslookup nuvoSdkVfsStat(ptr context, xstrview relative, xfileinfo *info);
bool nuvoSdkFileReadAt(ptr state, uint64_t offset, void *buffer, size_t request, size_t *read);
bool nuvoSdkFileStat(ptr state, xfileinfo *info);
void nuvoSdkFileClose(ptr state);
}

#endif
