/* A per-thread reader of sources that stands in for the application VFS
 * while a reload compiles its candidate scripts. */
#ifndef NUVO_COMPILE_SOURCE_READER_H
#define NUVO_COMPILE_SOURCE_READER_H

#include <cstddef>
#include <cstdint>

extern "C" {

/* Reads a script's source in place of the application VFS (reloads). */
typedef uint8_t *(*nuvoscriptsourcereader)(void *data, const char *path, size_t *size);

void nuvoScriptSourceReaderSet(nuvoscriptsourcereader reader, void *data);
/* With a reader installed on this thread: its bytes for path (null when it
 * has none) and true; false when no reader is installed. */
bool nuvoScriptSourceOverride(const char *path, uint8_t **bytes, size_t *size);
}

#endif
