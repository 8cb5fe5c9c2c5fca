/* The python tool's reader side: the thread that drains one interpreter's
 * stdout into the agent's shared output, the output's growth rule (a tail
 * of at most 1 MiB) and the state's references. A reader reads for one
 * generation; after a reset it stops without touching the new output. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/process.h>

namespace tarn {

namespace {

constexpr size_t kReadPiece = 8192;
constexpr size_t kFirstCapacity = 8192;
constexpr size_t kMaxCapacity = 1048577;
constexpr size_t kKeptTail = 524288;

}  // namespace

void pythonStateRelease(PythonState *state)
{
    if (!state || !refDrop(state->refs))
        return;
    textUnit(&state->output);
    if (state->wake)
        tuzCondDestroy(state->wake);
    if (state->lock)
        tuzMutexDestroy(state->lock);
    state->~PythonState();
    tuzFree(state);
}

bool pythonOutputAppend(PythonState *state, const char *data, size_t size)
{
    tarn_text &out = state->output;
    if (out.size + size + 1 > out.capacity) {
        size_t capacity = out.capacity ? out.capacity * 2 : kFirstCapacity;
        if (capacity > kMaxCapacity) {
            // The handler keeps absolute positions, so it sees the cut.
            if (out.size > kKeptTail) {
                size_t drop = out.size - kKeptTail;
                memmove(out.data, out.data + drop, kKeptTail);
                out.size = kKeptTail;
                out.data[out.size] = '\0';
                state->trimmed += drop;
            }
            capacity = out.capacity;
        }
        while (capacity < out.size + size + 1)
            capacity *= 2;
        if (capacity != out.capacity) {
            void *grown = tuzRealloc(out.data, capacity);
            if (!grown)
                return false;
            out.data = static_cast<char *>(grown);
            out.capacity = capacity;
        }
    }
    memcpy(out.data + out.size, data, size);
    out.size += size;
    out.data[out.size] = '\0';
    return true;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

int32_t tarnPythonReader(ptr record)
{
    auto *reader = static_cast<PythonReader *>(record);
    PythonState *state = reader->state;
    char piece[kReadPiece];
    for (;;) {
        int64_t n = tuzProcessRead(reader->process, XPROCESS_STDOUT, piece, sizeof piece);
        LockGuard guard(state->lock);
        if (!guard.held || state->generation != reader->generation)
            break;
        // A piece that finds no memory ends the output like a read error.
        if (n <= 0 || !pythonOutputAppend(state, piece, static_cast<size_t>(n))) {
            state->ended = true;
            tuzCondBroadcast(state->wake);
            break;
        }
        tuzCondBroadcast(state->wake);
    }
    tuzClearError();
    tuzProcessDestroy(reader->process);
    pythonStateRelease(state);
    tuzFree(reader);
    return 0;
}

}  // extern "C"
