/* The file layer's own records and numbers: the metadata of a descriptor,
 * path or directory entry, file kinds, and the open, attribute, map and
 * root-open bits its calls take. The values are the file module's public
 * ones, so bits pass through unchanged (files/ checks that once); metadata
 * converts by value. */
#ifndef TUZ_PLATFORM_FILE_TYPES_H
#define TUZ_PLATFORM_FILE_TYPES_H

#include <tuz/core.h>

namespace tuz::platform {

/* File kinds. */
constexpr uint32_t kTypeNone = 0;
constexpr uint32_t kTypeFile = 1;
constexpr uint32_t kTypeDirectory = 2;
constexpr uint32_t kTypeLink = 3;
constexpr uint32_t kTypeFifo = 4;
constexpr uint32_t kTypeSocket = 5;
constexpr uint32_t kTypeDevice = 6;
constexpr uint32_t kTypeOther = 7;

/* Which fields of FileInfo hold a value. */
constexpr uint32_t kInfoSize = 0x01;
constexpr uint32_t kInfoMode = 0x02;
constexpr uint32_t kInfoAccessTime = 0x04;
constexpr uint32_t kInfoModifyTime = 0x08;
constexpr uint32_t kInfoCreateTime = 0x10;
constexpr uint32_t kInfoChangeTime = 0x20;
constexpr uint32_t kInfoIdentity = 0x40;
constexpr uint32_t kInfoLinkCount = 0x80;

constexpr uint32_t kAttributeReadOnly = 0x0001;
constexpr uint32_t kAttributeDirectory = 0x0010;
constexpr uint32_t kAttributeNormal = 0x0080;
constexpr uint32_t kAttributeReparsePoint = 0x0400;

/* Open flags. */
constexpr uint32_t kOpenRead = 0x001;
constexpr uint32_t kOpenWrite = 0x002;
constexpr uint32_t kOpenCreate = 0x004;
constexpr uint32_t kOpenTruncate = 0x008;
constexpr uint32_t kOpenAppend = 0x010;
constexpr uint32_t kOpenExclusive = 0x020;
constexpr uint32_t kOpenNoFollow = 0x040;
constexpr uint32_t kOpenSync = 0x080;

/* Memory map flags. */
constexpr uint32_t kMapWrite = 0x02;
constexpr uint32_t kMapCopy = 0x04;

/* The root open's access, disposition, option and attribute values. */
constexpr uint32_t kRootAccessRead = 0x80000000u;
constexpr uint32_t kRootAccessWrite = 0x40000000u;
constexpr uint32_t kRootCreate = 2;
constexpr uint32_t kRootOpenIf = 3;
constexpr uint32_t kRootOverwrite = 4;
constexpr uint32_t kRootOverwriteIf = 5;
constexpr uint32_t kRootOptionDirectory = 0x00000001u;
constexpr uint32_t kRootOptionWriteThrough = 0x00000002u;
constexpr uint32_t kRootOptionNonDirectory = 0x00000040u;
constexpr uint32_t kRootOptionOpenReparsePoint = 0x00200000u;
constexpr uint32_t kRootAttributeDontReparse = 0x00001000u;

/* 1970-01-01 in xtime: milliseconds from 0001-01-01. */
constexpr int64_t kUnixEpoch = 62135596800000LL;

/* Metadata; times in xtime units, the rest as the kernel reports it. */
struct FileInfo {
    uint32_t Type; /* kType */
    uint32_t Available; /* kInfo bits */
    uint32_t Mode;
    uint32_t Attributes; /* kAttribute bits */
    uint64_t Size;
    uint64_t Device;
    uint64_t Identity;
    uint64_t LinkCount;
    xtime Accessed;
    xtime Modified;
    xtime Created;
    xtime Changed;
};

}  // namespace tuz::platform

#endif
