/* The file module's records in the platform layer's own forms: metadata
 * converts by value; kinds and the open, attribute, map and root-open bits
 * are the same numbers (checked here) and pass through. */
#ifndef TUZ_FILES_NATIVE_INTERNAL_H
#define TUZ_FILES_NATIVE_INTERNAL_H

#include <tuz/file.h>
#include <tuz/time.h>

#include "platform/file_types.h"

namespace tuz::files {

#define TUZ_FILES_SAME(PUBLIC, PLATFORM) static_assert(PUBLIC == platform::PLATFORM, #PUBLIC)
TUZ_FILES_SAME(XFILE_TYPE_NONE, kTypeNone);
TUZ_FILES_SAME(XFILE_TYPE_FILE, kTypeFile);
TUZ_FILES_SAME(XFILE_TYPE_DIRECTORY, kTypeDirectory);
TUZ_FILES_SAME(XFILE_TYPE_LINK, kTypeLink);
TUZ_FILES_SAME(XFILE_TYPE_FIFO, kTypeFifo);
TUZ_FILES_SAME(XFILE_TYPE_SOCKET, kTypeSocket);
TUZ_FILES_SAME(XFILE_TYPE_DEVICE, kTypeDevice);
TUZ_FILES_SAME(XFILE_TYPE_OTHER, kTypeOther);
TUZ_FILES_SAME(XFILE_INFO_SIZE, kInfoSize);
TUZ_FILES_SAME(XFILE_INFO_MODE, kInfoMode);
TUZ_FILES_SAME(XFILE_INFO_ACCESS_TIME, kInfoAccessTime);
TUZ_FILES_SAME(XFILE_INFO_MODIFY_TIME, kInfoModifyTime);
TUZ_FILES_SAME(XFILE_INFO_CREATE_TIME, kInfoCreateTime);
TUZ_FILES_SAME(XFILE_INFO_CHANGE_TIME, kInfoChangeTime);
TUZ_FILES_SAME(XFILE_INFO_IDENTITY, kInfoIdentity);
TUZ_FILES_SAME(XFILE_INFO_LINK_COUNT, kInfoLinkCount);
TUZ_FILES_SAME(XFILE_ATTRIBUTE_READONLY, kAttributeReadOnly);
TUZ_FILES_SAME(XFILE_ATTRIBUTE_DIRECTORY, kAttributeDirectory);
TUZ_FILES_SAME(XFILE_ATTRIBUTE_NORMAL, kAttributeNormal);
TUZ_FILES_SAME(XFILE_ATTRIBUTE_REPARSE_POINT, kAttributeReparsePoint);
TUZ_FILES_SAME(XFILE_READ, kOpenRead);
TUZ_FILES_SAME(XFILE_WRITE, kOpenWrite);
TUZ_FILES_SAME(XFILE_CREATE, kOpenCreate);
TUZ_FILES_SAME(XFILE_TRUNCATE, kOpenTruncate);
TUZ_FILES_SAME(XFILE_APPEND, kOpenAppend);
TUZ_FILES_SAME(XFILE_EXCLUSIVE, kOpenExclusive);
TUZ_FILES_SAME(XFILE_NOFOLLOW, kOpenNoFollow);
TUZ_FILES_SAME(XFILE_SYNC, kOpenSync);
TUZ_FILES_SAME(XFILE_MAP_WRITE, kMapWrite);
TUZ_FILES_SAME(XFILE_MAP_COPY, kMapCopy);
TUZ_FILES_SAME(XROOT_ACCESS_READ, kRootAccessRead);
TUZ_FILES_SAME(XROOT_ACCESS_WRITE, kRootAccessWrite);
TUZ_FILES_SAME(XROOT_CREATE, kRootCreate);
TUZ_FILES_SAME(XROOT_OPEN_IF, kRootOpenIf);
TUZ_FILES_SAME(XROOT_OVERWRITE, kRootOverwrite);
TUZ_FILES_SAME(XROOT_OVERWRITE_IF, kRootOverwriteIf);
TUZ_FILES_SAME(XROOT_OPTION_DIRECTORY, kRootOptionDirectory);
TUZ_FILES_SAME(XROOT_OPTION_WRITE_THROUGH, kRootOptionWriteThrough);
TUZ_FILES_SAME(XROOT_OPTION_NON_DIRECTORY, kRootOptionNonDirectory);
TUZ_FILES_SAME(XROOT_OPTION_OPEN_REPARSE_POINT, kRootOptionOpenReparsePoint);
TUZ_FILES_SAME(XROOT_ATTRIBUTE_DONT_REPARSE, kRootAttributeDontReparse);
TUZ_FILES_SAME(TUZ_TIME_UNIX_EPOCH, kUnixEpoch);
#undef TUZ_FILES_SAME

inline xfileinfo fileInfo(const platform::FileInfo &info)
{
    return xfileinfo{static_cast<xfiletype>(info.Type), info.Available, info.Mode, info.Attributes,
                     info.Size, info.Device, info.Identity, info.LinkCount,
                     info.Accessed, info.Modified, info.Created, info.Changed};
}

}  // namespace tuz::files

#endif
