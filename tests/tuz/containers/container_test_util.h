/* Helpers the container tests share: reading the current error as kind, code
 * and domain so each test can name the preset it expects, and a fixture that
 * starts and ends every test with no current error. */
#ifndef TUZ_CONTAINER_TEST_UTIL_H
#define TUZ_CONTAINER_TEST_UTIL_H

#include <gtest/gtest.h>
#include <tuz/error.h>

#include <cstring>
#include <string>

enum class Preset { None, Argument, State, Index, SizeOverflow, Memory, Other };

inline Preset currentPreset()
{
    const xerror *e = tuzGetError();
    if (!e)
        return Preset::None;
    std::string domain = tuzErrorDomain(e) ? tuzErrorDomain(e) : "";
    switch (tuzErrorKind(e)) {
    case XERR_ARGUMENT: return Preset::Argument;
    case XERR_STATE: return Preset::State;
    case XERR_MEMORY: return Preset::Memory;
    case XERR_RANGE:
        if (domain == "tuz.memory" && tuzErrorCode(e) == 1)
            return Preset::SizeOverflow;
        if (domain == "tuz.core" && tuzErrorCode(e) == 2)
            return Preset::Index;
        return Preset::Other;
    default: return Preset::Other;
    }
}

inline const char *presetName(Preset p)
{
    static const char *names[] = {"none", "argument", "state", "index", "size-overflow", "memory", "other"};
    return names[(int)p];
}

inline std::ostream &operator<<(std::ostream &os, Preset p) { return os << presetName(p); }

// Takes the current error's preset and clears it, so each check starts clean.
inline Preset takePreset()
{
    Preset p = currentPreset();
    tuzClearError();
    return p;
}

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override { tuzClearError(); }
    void TearDown() override { tuzClearError(); }
};

#endif
