/* The compact form of a C header the SDK file system serves: comments and
 * runs of blank space removed, every line kept where it was, so the
 * compiler reads fewer bytes and still names the original line in a
 * diagnostic. Used by the SDK table generator and its tests. */
#ifndef NUVO_HEADER_STRIP_H
#define NUVO_HEADER_STRIP_H

#include <string>
#include <string_view>

namespace nuvo::tools {

/* The header's text as the preprocessor sees it after comment removal:
 * each comment one space (the newlines it spanned kept, spliced where a
 * plain newline would end a directive or start one), blank runs one space,
 * blank space at the start and end of a line dropped. String and character
 * literals and #include's <name> are kept byte for byte. */
std::string stripHeader(std::string_view text);

}  // namespace nuvo::tools

#endif
