/* The file module's records in the platform layer's own forms: metadata
 * converts by value; kinds and the open, attribute, map and root-open bits
 * are the same numbers (checked here) and pass through. */
#ifndef TUZ_FILES_NATIVE_INTERNAL_H
#define TUZ_FILES_NATIVE_INTERNAL_H

#include <tuz/file.h>
#include <tuz/time.h>

#include "platform/file_types.h"

namespace tuz::files {

namespace p = tuz::platform;

static_assert(XFILE_TYPE_NONE == p::kTypeNone && XFILE_TYPE_FILE == p::kTypeFile &&
                  XFILE_TYPE_DIRECTORY == p::kTypeDirectory && XFILE_TYPE_LINK == p::kTypeLink &&
                  XFILE_TYPE_FIFO == p::kTypeFifo && XFILE_TYPE_SOCKET == p::kTypeSocket &&
                  XFILE_TYPE_DEVICE == p::kTypeDevice && XFILE_TYPE_OTHER == p::kTypeOther,
              "file kinds");
static_assert(XFILE_INFO_SIZE == p::kInfoSize && XFILE_INFO_MODE == p::kInfoMode &&
                  XFILE_INFO_ACCESS_TIME == p::kInfoAccessTime && XFILE_INFO_MODIFY_TIME == p::kInfoModifyTime &&
                  XFILE_INFO_CREATE_TIME == p::kInfoCreateTime && XFILE_INFO_CHANGE_TIME == p::kInfoChangeTime &&
                  XFILE_INFO_IDENTITY == p::kInfoIdentity && XFILE_INFO_LINK_COUNT == p::kInfoLinkCount,
              "metadata fields");
static_assert(XFILE_ATTRIBUTE_READONLY == p::kAttributeReadOnly &&
                  XFILE_ATTRIBUTE_DIRECTORY == p::kAttributeDirectory &&
                  XFILE_ATTRIBUTE_NORMAL == p::kAttributeNormal &&
                  XFILE_ATTRIBUTE_REPARSE_POINT == p::kAttributeReparsePoint,
              "attributes");
static_assert(XFILE_READ == p::kOpenRead && XFILE_WRITE == p::kOpenWrite && XFILE_CREATE == p::kOpenCreate &&
                  XFILE_TRUNCATE == p::kOpenTruncate && XFILE_APPEND == p::kOpenAppend &&
                  XFILE_EXCLUSIVE == p::kOpenExclusive && XFILE_NOFOLLOW == p::kOpenNoFollow &&
                  XFILE_SYNC == p::kOpenSync,
              "open flags");
static_assert(XFILE_MAP_WRITE == p::kMapWrite && XFILE_MAP_COPY == p::kMapCopy, "map flags");
static_assert(XROOT_ACCESS_READ == p::kRootAccessRead && XROOT_ACCESS_WRITE == p::kRootAccessWrite &&
                  XROOT_CREATE == p::kRootCreate && XROOT_OPEN_IF == p::kRootOpenIf &&
                  XROOT_OVERWRITE == p::kRootOverwrite && XROOT_OVERWRITE_IF == p::kRootOverwriteIf &&
                  XROOT_OPTION_DIRECTORY == p::kRootOptionDirectory &&
                  XROOT_OPTION_WRITE_THROUGH == p::kRootOptionWriteThrough &&
                  XROOT_OPTION_NON_DIRECTORY == p::kRootOptionNonDirectory &&
                  XROOT_OPTION_OPEN_REPARSE_POINT == p::kRootOptionOpenReparsePoint &&
                  XROOT_ATTRIBUTE_DONT_REPARSE == p::kRootAttributeDontReparse,
              "root open values");
static_assert(TUZ_TIME_UNIX_EPOCH == p::kUnixEpoch, "the Unix epoch in xtime");

inline xfileinfo fileInfo(const p::FileInfo &info)
{
    return xfileinfo{static_cast<xfiletype>(info.Type), info.Available, info.Mode, info.Attributes,
                     info.Size, info.Device, info.Identity, info.LinkCount,
                     info.Accessed, info.Modified, info.Created, info.Changed};
}

}  // namespace tuz::files

#endif
