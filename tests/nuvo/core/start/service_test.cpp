// The service control table in process: the controls the host accepts and
// the answer to the rest, and that nothing is reported (or breaks) outside
// service mode.
#include "core/host_internal.h"

#include <gtest/gtest.h>

TEST(ServiceControl, AnswersTheControlTable)
{
    nuvoStopByte().store(0);
    EXPECT_FALSE(nuvoServiceActive());
    const struct {
        uint32_t Control;
        uint32_t Answer;
        bool Stops;
    } cases[] = {
        {NUVO_SERVICE_CONTROL_INTERROGATE, 0, false},
        {2, 120, false},     // pause
        {3, 120, false},     // continue
        {6, 120, false},     // parameter change
        {0x80, 120, false},  // a user-defined control
        {NUVO_SERVICE_CONTROL_STOP, 0, true},
        {NUVO_SERVICE_CONTROL_SHUTDOWN, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Control);
        nuvoStopByte().store(0);
        EXPECT_EQ(nuvoServiceControl(c.Control), c.Answer);
        EXPECT_EQ(nuvoStopByte().load(), c.Stops ? 1 : 0);
    }
    // Outside service mode a report goes nowhere.
    nuvoServiceSetStatus(NUVO_SERVICE_RUNNING, 0);
    nuvoStopByte().store(0);
}
