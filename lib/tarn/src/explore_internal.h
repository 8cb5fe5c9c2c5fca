/* The exploration engine ls, glob and grep share: one-directory listings
 * with metadata, the bounded walk that never follows links, the engine
 * statuses and their errors, the scan note, and the descriptor rows of the
 * three tools for the built-in table. */
#ifndef TARN_EXPLORE_INTERNAL_H
#define TARN_EXPLORE_INTERNAL_H

#include "tarn_internal.h"

namespace tarn {

/* ---- Descriptors ------------------------------------------------------------ */

struct ExploreDescriptor {
    const char *name;
    const char *description;
    const char *schema;
};

inline constexpr const char *kExploreSource = "builtin-explore";

inline constexpr ExploreDescriptor kExploreDescriptors[] = {
    {.name = "ls",
     .description = "List one workspace directory in deterministic UTF-8 order. Directories end with '/', links "
                    "with '@', and special entries with '?'. Long mode adds stable type, byte-size, and "
                    "Unix-epoch-microsecond columns.",
     .schema = "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"all\":{\"type\":\"boolean\"},"
               "\"long\":{\"type\":\"boolean\"},\"max_results\":{\"type\":\"integer\",\"minimum\":1,"
               "\"maximum\":2000}},\"additionalProperties\":false}"},
    {.name = "glob",
     .description = "Find regular workspace files with deterministic native globbing. '*' and '?' stay within one "
                    "path segment; a complete '**' segment crosses directories. Matching is case-sensitive "
                    "unless requested.",
     .schema = "{\"type\":\"object\",\"properties\":{\"pattern\":{\"type\":\"string\",\"minLength\":1,"
               "\"maxLength\":4096},\"path\":{\"type\":\"string\"},\"ignore_case\":{\"type\":\"boolean\"},"
               "\"hidden\":{\"type\":\"boolean\"},\"max_depth\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":64},"
               "\"max_results\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":1000}},\"required\":[\"pattern\"],"
               "\"additionalProperties\":false}"},
    {.name = "grep",
     .description = "Search UTF-8 text in regular workspace files without external programs. Results are "
                    "deterministic workspace-relative file:line previews; links, binary files, and oversized "
                    "files are skipped and reported.",
     .schema = "{\"type\":\"object\",\"properties\":{\"pattern\":{\"type\":\"string\",\"minLength\":1,"
               "\"maxLength\":4096},\"path\":{\"type\":\"string\"},\"regex\":{\"type\":\"boolean\"},"
               "\"ignore_case\":{\"type\":\"boolean\"},\"hidden\":{\"type\":\"boolean\"},\"max_depth\":{\"type\":"
               "\"integer\",\"minimum\":1,\"maximum\":64},\"max_results\":{\"type\":\"integer\",\"minimum\":1,"
               "\"maximum\":500}},\"required\":[\"pattern\"],\"additionalProperties\":false}"},
};

/* ---- Engine ------------------------------------------------------------------- */

enum ExploreStatus : int {
    kExploreOk = 0,
    kExploreNoMemory = 1,
    kExploreIo = 2,
    kExploreCancelled = 3,
    kExploreDeadline = 4,
    kExplorePattern = 5,
    kExploreLimit = 6,
};

inline constexpr size_t kExploreMaxDirectories = 4096;
inline constexpr size_t kExploreMaxEntries = 100000;
inline constexpr size_t kExploreMaxFiles = 20000;
inline constexpr size_t kExploreMaxListing = 100000;

/* One kept listing entry; the name lives in the listing's arena. */
struct ExploreEntry {
    size_t nameOffset;
    size_t nameLength;
    xfiletype type;
    uint32_t available; /* XFILE_INFO_* bits */
    uint64_t size;
    xtime modified;
};

struct ExploreListing {
    ExploreEntry *entries;
    size_t count;
    size_t capacity;
    tarn_text names;
    size_t invalidNames;
};

inline const char *listingName(const ExploreListing &listing, const ExploreEntry &entry)
{
    return listing.names.data + entry.nameOffset;
}
void listingUnit(ExploreListing *listing);

/* A collected regular file; the three paths live in the walk's arena. */
struct ExploreFile {
    size_t nativeOffset;
    size_t relativeOffset;
    size_t displayOffset;
    size_t displayLength;
};

struct ExploreWalk {
    ExploreFile *files;
    size_t fileCount;
    size_t fileCapacity;
    tarn_text paths;
    size_t invalidUtf8Names;
    size_t links;
    size_t special;
    size_t ignoredDirs;
    size_t depthLimited;
    size_t directoriesListed;
    size_t entriesVisited;
    bool limited;
    bool hidden;
    uint32_t maxDepth;
    const tarn_tool_context *context;
};

inline const char *walkNative(const ExploreWalk &walk, const ExploreFile &file)
{
    return walk.paths.data + file.nativeOffset;
}
inline const char *walkRelative(const ExploreWalk &walk, const ExploreFile &file)
{
    return walk.paths.data + file.relativeOffset;
}
inline const char *walkDisplay(const ExploreWalk &walk, const ExploreFile &file)
{
    return walk.paths.data + file.displayOffset;
}
void walkUnit(ExploreWalk *walk);

/* Cancelled or past the deadline (context NULL: never). */
ExploreStatus explorePoll(const tarn_tool_context *context);

/* The entries of one directory with their metadata, links not followed,
 * in byte order of their names; names that are empty, hold a NUL or are
 * not UTF-8 are only counted. */
extern "C" int tarnExploreListDir(const char *sPath, const tarn_tool_context *pContext, ExploreListing *pListing);
/* The bounded walk below the root; collected files end sorted by display
 * path. A walk cut by its limits succeeds with limited set. */
extern "C" int tarnExploreWalk(ExploreWalk *pWalk, const char *sNativeRoot, const char *sDisplayRoot);
/* The error and result of an engine status; OK for 0. */
extern "C" tarn_result tarnExploreStatus(int iStatus, const char *sMessage, tarn_error *pError);
extern "C" bool tarnExploreScanNote(tarn_text *pText, const ExploreWalk *pWalk);
/* A matching line of at most 400 bytes around the match, control bytes
 * escaped. */
extern "C" bool tarnGrepPreview(tarn_text *pText, const char *sLine, size_t iLength, size_t iMatchStart,
                                size_t iMatchEnd);

/* Shared by the three handlers. */
constexpr const char *kExploreNoMemoryText = "filesystem discovery ran out of memory";
constexpr const char *kExploreBadArguments = "invalid arguments: expected a JSON object";
/* The output's text and success; ERROR with the memory error when the text
 * could not be stored. */
tarn_result exploreFinish(tarn_tool_output *output, tarn_text *text, tarn_error *error);
/* A failed output (result OK) with the message, or ERROR without memory. */
tarn_result exploreRefuse(tarn_tool_output *output, const char *message);
/* Parses a handler's arguments and, when pattern is given, copies their
 * "pattern" string (NULL when absent or not a string). false with *result:
 * the failed output for arguments that are no object, or the memory error. */
bool exploreArguments(const char *json, xvalue **args, char **pattern, tarn_tool_output *output, tarn_error *error,
                      tarn_result *result);
/* The resolved "path" of a handler's arguments, examined without following
 * a final link: a directory, or also a regular file when files are
 * accepted. An argument refusal given, or a path refused, becomes the
 * failed output and NULL with *result. Releases the arguments. */
char *exploreTarget(tarn_agent *agent, xvalue *args, const char *refusal, bool fileAccepted,
                    tarn_tool_output *output, xfileinfo *info, tarn_result *result);
void walkBegin(ExploreWalk *walk, bool hidden, uint64_t maxDepth, const tarn_tool_context *context);

}  // namespace tarn

#endif
