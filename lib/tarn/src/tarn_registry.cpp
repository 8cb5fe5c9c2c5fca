/* The shared records agents hold that later parts fill: delegation state
 * and file scopes.
 * Each is reference-counted with its count as the first member. */
#include "tarn_internal.h"

#include <new>

namespace tarn {

namespace {

template <class T> T *createCounted()
{
    void *block = tuzCalloc(1, sizeof(T));
    if (!block)
        return nullptr;
    T *object = new (block) T();
    object->refs.store(1);
    return object;
}

template <class T> void releaseCounted(T *object)
{
    if (!object || !refDrop(object->refs))
        return;
    object->~T();
    tuzFree(object);
}

}  // namespace

DelegationState *delegationCreate(uint32_t depthLimit, uint32_t concurrencyLimit)
{
    DelegationState *state = createCounted<DelegationState>();
    if (state) {
        state->depthLimit = depthLimit;
        state->concurrencyLimit = concurrencyLimit;
    }
    return state;
}

void delegationRelease(DelegationState *state) { releaseCounted(state); }

void fileScopeRelease(FileScope *scope) { releaseCounted(scope); }

}  // namespace tarn
