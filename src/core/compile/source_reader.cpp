/*
 * Holds the calling thread's reader together with its data pointer, so setting a null reader turns
 * the override off and other threads are unaffected.
 */
#include "core/compile/source_reader.h"

namespace {

struct SourceReader {
    nuvoscriptsourcereader Read;
    void *Data;
};

thread_local SourceReader t_reader;

}  // namespace

extern "C" {

void nuvoScriptSourceReaderSet(nuvoscriptsourcereader reader, void *data) { t_reader = {reader, data}; }

bool nuvoScriptSourceOverride(const char *path, uint8_t **bytes, size_t *size)
{
    if (!t_reader.Read)
        return false;
    *size = 0;
    *bytes = t_reader.Read(t_reader.Data, path, size);
    return true;
}
}
