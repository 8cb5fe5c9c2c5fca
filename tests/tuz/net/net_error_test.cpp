// The "tuz.net" raisers and the two system-code kind tables: the Winsock
// rows decide first, other numbers fall back to the Win32 table, and an
// platform failure carries its translated number and "errno=N".
#include <tuz/net.h>

#include <cerrno>

#include "net/net_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using NetErrorTest = NetTest;

TEST_F(NetErrorTest, KindTablesFollowTheSystemNumber)
{
    struct Case {
        uint32_t code;
        xerrkind socket, dns, raised;
    };
    const Case cases[] = {
        {8, XERR_MEMORY, XERR_MEMORY, XERR_MEMORY},
        {10055, XERR_MEMORY, XERR_IO, XERR_MEMORY},
        {10013, XERR_PERMISSION, XERR_IO, XERR_PERMISSION},
        {10022, XERR_ARGUMENT, XERR_UNSUPPORTED, XERR_ARGUMENT},
        {10041, XERR_ARGUMENT, XERR_IO, XERR_ARGUMENT},
        {10047, XERR_ARGUMENT, XERR_UNSUPPORTED, XERR_ARGUMENT},
        {10044, XERR_IO, XERR_UNSUPPORTED, XERR_IO},
        {10035, XERR_AGAIN, XERR_IO, XERR_AGAIN},
        {10036, XERR_AGAIN, XERR_IO, XERR_AGAIN},
        {10037, XERR_AGAIN, XERR_IO, XERR_AGAIN},
        {10043, XERR_UNSUPPORTED, XERR_IO, XERR_UNSUPPORTED},
        {10045, XERR_UNSUPPORTED, XERR_IO, XERR_UNSUPPORTED},
        {10048, XERR_EXISTS, XERR_IO, XERR_EXISTS},
        {10060, XERR_TIMEOUT, XERR_IO, XERR_TIMEOUT},
        {10061, XERR_IO, XERR_IO, XERR_IO},
        {11001, XERR_IO, XERR_NOT_FOUND, XERR_IO},
        {11004, XERR_IO, XERR_NOT_FOUND, XERR_IO},
        {11002, XERR_IO, XERR_AGAIN, XERR_IO},
        {5, XERR_IO, XERR_IO, XERR_PERMISSION},  // not a Winsock row: Win32 table
        {2, XERR_IO, XERR_IO, XERR_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(tuzNetSocketErrorKind(c.code), c.socket);
        EXPECT_EQ(tuzNetDnsErrorKind(c.code), c.dns);
        tuzNetRaiseWin32(XNET_ERROR_SOCKET_CONNECT, "connect-stream", "TCP connect failed", c.code);
        EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), (int32_t)c.code);
        expectNet(c.raised, XNET_ERROR_SOCKET_CONNECT, "connect-stream", "TCP connect failed");
    }
}

TEST_F(NetErrorTest, RaisersBuildTheNetDomain)
{
    tuzNetRaise(XERR_VALUE, XNET_ERROR_FORMAT, "parse-address", "invalid numeric IP address");
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 0);
    expectNet(XERR_VALUE, XNET_ERROR_FORMAT, "parse-address", "invalid numeric IP address");
    tuzNetRaiseSystem(XERR_IO, XNET_ERROR_SYSTEM, "initialize", "start failed", 10091);
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 10091);
    expectNet(XERR_IO, XNET_ERROR_SYSTEM, "initialize");
    tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_SOCKET_BIND, "bind", "bind failed",
                                 tuzSysErrOf(EADDRINUSE, TUZ_SYSERR_SOCKET));
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 10048);
    EXPECT_STREQ(tuzErrorData(tuzGetError()), ("errno=" + std::to_string(EADDRINUSE)).c_str());
    expectNet(XERR_EXISTS, XNET_ERROR_SOCKET_BIND, "bind", "bind failed");
    tuz::net::raiseSystemFailure(XERR_IO, XNET_ERROR_HOST_NAME, "host-name", "host name query failed",
                                 tuzSysErrOf(EFAULT, TUZ_SYSERR_SOCKET));
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 10014);
    expectNet(XERR_IO, XNET_ERROR_HOST_NAME, "host-name");
}

}  // namespace
