// The WebSocket stream's settings record: defaults and the validity rules,
// the permessage-deflate ones included.
#include <cstddef>
#include <functional>
#include <string>

#include "websocket_test_util.h"

namespace {

xwsstreamconfig defaults()
{
    xwsstreamconfig c;
    // Filled with a pattern first, so that a field the initialiser forgets holds 0xAB bytes and
    // not a zero that might pass for a default.
    memset(&c, 0xAB, sizeof c);
    tuzWsStreamConfigInit(&c);
    return c;
}

TEST(WsStreamConfig, DefaultsAreValid)
{
    xwsstreamconfig c = defaults();
    EXPECT_EQ(c.Role, XWS_ROLE_SERVER);
    EXPECT_EQ(c.Protocol.Size, 0u);
    EXPECT_EQ(c.MessageLimit, 1048576u);
    EXPECT_EQ(c.FrameLimit, 1048576u);
    EXPECT_EQ(c.SendLimit, 1048576u);
    EXPECT_EQ(c.ControlReserve, 512u);
    EXPECT_EQ(c.CloseTimeout, 5000);
    EXPECT_TRUE(c.AutoPong);
    EXPECT_FALSE(c.DeflateEnabled);
    EXPECT_EQ(c.Deflate.Flags, 0u);
    EXPECT_EQ(c.Inflater.OutputLimit, XWS_INFLATE_OUTPUT_DEFAULT);
    EXPECT_EQ(c.Deflater.Level, 6);
    EXPECT_TRUE(tuzWsStreamConfigValid(&c));
    // The call returns nothing to test, so a null record can be noticed only through the error it
    // sets.
    tuzWsStreamConfigInit(nullptr);
    expectError({XERR_ARGUMENT, "tuz.websocket.stream", XWS_STREAM_ERROR_ARGUMENT, "config-init-websocket",
                 "WebSocket connection configuration range is invalid"});
}

TEST(WsStreamConfig, ValidityRules)
{
    using Edit = std::function<void(xwsstreamconfig &)>;
    auto client = [](xwsstreamconfig &c) { c.Role = XWS_ROLE_CLIENT; };
    // Each pair of rows sits on both sides of a limit. The room above the reserve is 2 bytes for a
    // server and 6 for a client, whose frames also carry a 4-byte masking key. With the default
    // reserve of 512 the smallest send limits are therefore 514 and 518.
    struct Case {
        const char *name;
        // Applied to fresh defaults, so a row names only what it changes. Deflate settings count
        // only while DeflateEnabled is set, which is why an inflater window of 7 fails in one row
        // and passes in the last.
        Edit edit;
        bool valid;
    } cases[] = {
        {"server reserve 381", [](auto &c) { c.ControlReserve = 381; }, true},
        {"server reserve 380", [](auto &c) { c.ControlReserve = 380; }, false},
        {"client reserve 393", [&](auto &c) { client(c), c.ControlReserve = 393; }, true},
        {"client reserve 392", [&](auto &c) { client(c), c.ControlReserve = 392; }, false},
        {"server margin 2", [](auto &c) { c.SendLimit = c.ControlReserve + 2; }, true},
        {"server margin 1", [](auto &c) { c.SendLimit = c.ControlReserve + 1; }, false},
        {"client margin 6", [&](auto &c) { client(c), c.SendLimit = c.ControlReserve + 6; }, true},
        {"client margin 5", [&](auto &c) { client(c), c.SendLimit = c.ControlReserve + 5; }, false},
        {"send below reserve", [](auto &c) { c.SendLimit = 100; }, false},
        {"role 2", [](auto &c) { c.Role = xwsrole(2); }, false},
        {"message limit 0", [](auto &c) { c.MessageLimit = 0; }, false},
        {"frame limit 2^63", [](auto &c) { c.FrameLimit = 0x8000000000000000ull; }, false},
        {"frame limit 0", [](auto &c) { c.FrameLimit = 0; }, false},
        {"frame limit 2^63-1", [](auto &c) { c.FrameLimit = 0x7FFFFFFFFFFFFFFFull; }, true},
        {"protocol null with size", [](auto &c) { c.Protocol = xstrview{nullptr, 3}; }, false},
        {"protocol", [](auto &c) { c.Protocol = sv("chat"); }, true},
        {"close time-out unchecked", [](auto &c) { c.CloseTimeout = -7; }, true},
        // With deflate: the response must be writable and its directions fit.
        {"deflate defaults", [](auto &c) { c.DeflateEnabled = true; }, true},
        {"deflate response with ANY", [](auto &c) { c.DeflateEnabled = true, c.Deflate = xwsdeflate{0x18, 15, 15}; },
         false},
        {"deflate window 9", [](auto &c) { c.DeflateEnabled = true, c.Deflate = xwsdeflate{0x04, 9, 15}; }, true},
        {"deflate window 16", [](auto &c) { c.DeflateEnabled = true, c.Deflate = xwsdeflate{0x04, 16, 15}; }, false},
        {"deflater level 11", [](auto &c) { c.DeflateEnabled = true, c.Deflater.Level = 11; }, false},
        {"inflater window 7", [](auto &c) { c.DeflateEnabled = true, c.Inflater.WindowBits = 7; }, false},
        {"inflater window 7 unused", [](auto &c) { c.Inflater.WindowBits = 7; }, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        xwsstreamconfig c = defaults();
        k.edit(c);
        xwsstreamconfig copy = c;
        EXPECT_EQ(tuzWsStreamConfigValid(&c), k.valid);
        EXPECT_EQ(memcmp(&copy, &c, sizeof c), 0); // the record is only read
        // An invalid record is an ordinary answer, false without an error.
        expectNoError();
    }
    // Unaligned storage, and a caller's error survives the check.
    alignas(8) unsigned char storage[sizeof(xwsstreamconfig) + 1];
    xwsstreamconfig c = defaults();
    c.DeflateEnabled = true;
    // A window of 16 makes the permessage-deflate writer report an error of its own. The check has
    // to fail on it without letting such an error out.
    c.Deflate = xwsdeflate{0x04, 16, 15};
    // The record is copied bytewise to an address one past an aligned one, so the check cannot
    // count on the alignment of the type.
    memcpy(storage + 1, &c, sizeof c);
    // Stands for an error the caller has not handled yet. A check that cleared or replaced the
    // error state would lose it.
    tuzSetErrorKind(XERR_TIMEOUT);
    EXPECT_FALSE(tuzWsStreamConfigValid(reinterpret_cast<const xwsstreamconfig *>(storage + 1)));
    expectKind(XERR_TIMEOUT);
    // Null is simply not valid, again without an error, unlike in the initialiser.
    EXPECT_FALSE(tuzWsStreamConfigValid(nullptr));
    expectNoError();
}

}  // namespace
