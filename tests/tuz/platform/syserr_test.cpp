// Translation of errno and resolver codes to Win32/Winsock numbers and the
// failure values platform calls hand up.
#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <string>

#include "platform/syserr.h"

namespace {

struct Case {
    int err;
    tuzsyserrcontext context;
    uint32_t win32;
};

TEST(SysErr, TranslatesErrnoByContext)
{
    const Case cases[] = {
        {0, TUZ_SYSERR_FILE, 0},
        {ENOENT, TUZ_SYSERR_FILE, 2},       {ENOTDIR, TUZ_SYSERR_FILE, 3},
        {EACCES, TUZ_SYSERR_FILE, 5},       {EPERM, TUZ_SYSERR_FILE, 5},
        {EISDIR, TUZ_SYSERR_FILE, 5},       {EXDEV, TUZ_SYSERR_FILE, 17},
        {EBUSY, TUZ_SYSERR_FILE, 32},       {ETXTBSY, TUZ_SYSERR_FILE, 32},
        {EEXIST, TUZ_SYSERR_FILE, 80},      {EEXIST, TUZ_SYSERR_DIR, 183},
        {EINVAL, TUZ_SYSERR_FILE, 87},      {EPIPE, TUZ_SYSERR_FILE, 109},
        {ENOTEMPTY, TUZ_SYSERR_FILE, 145},  {ENOSYS, TUZ_SYSERR_FILE, 50},
        {ENOTSUP, TUZ_SYSERR_FILE, 50},     {ENAMETOOLONG, TUZ_SYSERR_FILE, 206},
        {ENOSPC, TUZ_SYSERR_FILE, 112},     {EROFS, TUZ_SYSERR_FILE, 19},
        {ENOMEM, TUZ_SYSERR_FILE, 8},       {EBADF, TUZ_SYSERR_FILE, 6},
        {EMFILE, TUZ_SYSERR_FILE, 4},       {ENFILE, TUZ_SYSERR_FILE, 4},
        {ELOOP, TUZ_SYSERR_FILE, 1921},     {ETIMEDOUT, TUZ_SYSERR_FILE, 1460},
        {ECANCELED, TUZ_SYSERR_FILE, 995},  {EAGAIN, TUZ_SYSERR_LOCK, 33},
        {EACCES, TUZ_SYSERR_LOCK, 33},      {ENOENT, TUZ_SYSERR_LOCK, 2},
        {EAGAIN, TUZ_SYSERR_SOCKET, 10035}, {EINPROGRESS, TUZ_SYSERR_SOCKET, 10036},
        {EALREADY, TUZ_SYSERR_SOCKET, 10037}, {EMSGSIZE, TUZ_SYSERR_SOCKET, 10040},
        {EADDRINUSE, TUZ_SYSERR_SOCKET, 10048}, {EADDRNOTAVAIL, TUZ_SYSERR_SOCKET, 10049},
        {ENETUNREACH, TUZ_SYSERR_SOCKET, 10051}, {ECONNABORTED, TUZ_SYSERR_SOCKET, 10053},
        {ECONNRESET, TUZ_SYSERR_SOCKET, 10054}, {ENOBUFS, TUZ_SYSERR_SOCKET, 10055},
        {ENOTCONN, TUZ_SYSERR_SOCKET, 10057}, {ETIMEDOUT, TUZ_SYSERR_SOCKET, 10060},
        {ECONNREFUSED, TUZ_SYSERR_SOCKET, 10061}, {EHOSTUNREACH, TUZ_SYSERR_SOCKET, 10065},
        {EMFILE, TUZ_SYSERR_SOCKET, 10024}, {ENOMEM, TUZ_SYSERR_SOCKET, 8},
        {ENOENT, TUZ_SYSERR_SOCKET, 2},     {EHWPOISON, TUZ_SYSERR_FILE, 31},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tuzSysErrFromErrno(c.err, c.context), c.win32) << "errno " << c.err << " context " << c.context;
}

TEST(SysErr, TranslatesResolverCodes)
{
    EXPECT_EQ(tuzSysErrFromGai(EAI_NONAME, 0), 11001u);
    EXPECT_EQ(tuzSysErrFromGai(EAI_AGAIN, 0), 11002u);
    EXPECT_EQ(tuzSysErrFromGai(EAI_FAIL, 0), 11003u);
    EXPECT_EQ(tuzSysErrFromGai(EAI_NODATA, 0), 11004u);
    EXPECT_EQ(tuzSysErrFromGai(EAI_SYSTEM, ECONNREFUSED), 10061u);
    EXPECT_EQ(tuzSysErrFromGai(0, 0), 0u);
}

TEST(SysErr, FailuresCarryCodeAndSystemData)
{
    tuzsyserr none = tuzSysErrOf(0, TUZ_SYSERR_FILE);
    EXPECT_EQ(none.Code, 0u);
    EXPECT_STREQ(none.Data, "");

    tuzsyserr missing = tuzSysErrOf(ENOENT, TUZ_SYSERR_FILE);
    EXPECT_EQ(missing.Code, 2u);
    EXPECT_EQ(std::string(missing.Data), "errno=" + std::to_string(ENOENT));
    EXPECT_EQ(tuzSysErrOf(EEXIST, TUZ_SYSERR_DIR).Code, 183u);

    tuzsyserr resolver = tuzSysErrOfGai(EAI_NONAME, 0);
    EXPECT_EQ(resolver.Code, 11001u);
    EXPECT_EQ(std::string(resolver.Data), "gai=" + std::to_string(EAI_NONAME));
    tuzsyserr system = tuzSysErrOfGai(EAI_SYSTEM, INT32_MIN);
    EXPECT_EQ(std::string(system.Data), "gai=" + std::to_string(EAI_SYSTEM) + ";errno=" + std::to_string(INT32_MIN));

    tuzsyserr own = tuzSysErrCode(TUZ_SYSERR_ARITHMETIC_OVERFLOW);
    EXPECT_EQ(own.Code, 534u);
    EXPECT_STREQ(own.Data, "");
}

// The predicates modules branch on, fed with what the translation produces,
// so a misnamed number shows up as a misclassified errno.
TEST(SysErr, PredicatesClassifyTranslatedCodes)
{
    using namespace tuz::platform;
    struct Class {
        int err;
        tuzsyserrcontext context;
        bool block, shortage, refused, reset, missing;
    };
    const Class cases[] = {
        {EAGAIN, TUZ_SYSERR_SOCKET, true, false, false, false, false},
        {EINPROGRESS, TUZ_SYSERR_SOCKET, true, false, false, false, false},
        {EALREADY, TUZ_SYSERR_SOCKET, true, false, false, false, false},
        {EMFILE, TUZ_SYSERR_SOCKET, false, true, false, false, false},
        {ENOBUFS, TUZ_SYSERR_SOCKET, false, true, false, false, false},
        {ENOMEM, TUZ_SYSERR_SOCKET, false, true, false, false, false},
        {ECONNREFUSED, TUZ_SYSERR_SOCKET, false, false, true, false, false},
        {ECONNRESET, TUZ_SYSERR_SOCKET, false, false, false, true, false},
        {ECONNABORTED, TUZ_SYSERR_SOCKET, false, false, false, true, false},
        {ETIMEDOUT, TUZ_SYSERR_SOCKET, false, false, false, false, false},
        {EADDRINUSE, TUZ_SYSERR_SOCKET, false, false, false, false, false},
        {ENOENT, TUZ_SYSERR_FILE, false, false, false, false, true},
        {ENOTDIR, TUZ_SYSERR_FILE, false, false, false, false, true},
        {ELOOP, TUZ_SYSERR_FILE, false, false, false, false, true},
        {ENAMETOOLONG, TUZ_SYSERR_FILE, false, false, false, false, true},
        {EACCES, TUZ_SYSERR_FILE, false, false, false, false, false},
        {EAGAIN, TUZ_SYSERR_LOCK, false, false, false, false, false},
    };
    for (const Class &c : cases) {
        uint32_t code = tuzSysErrFromErrno(c.err, c.context);
        SCOPED_TRACE(testing::Message() << "errno " << c.err << " -> " << code);
        EXPECT_EQ(wouldBlock(code), c.block);
        EXPECT_EQ(descriptorShortage(code), c.shortage);
        EXPECT_EQ(connectionRefused(code), c.refused);
        EXPECT_EQ(connectionReset(code), c.reset);
        EXPECT_EQ(pathNotFound(code), c.missing);
    }
    EXPECT_EQ(tuzSysErrFromErrno(EXDEV, TUZ_SYSERR_FILE), TUZ_SYSERR_NOT_SAME_DEVICE);
    EXPECT_EQ(tuzSysErrFromErrno(EEXIST, TUZ_SYSERR_DIR), TUZ_SYSERR_ALREADY_EXISTS);
    EXPECT_EQ(tuzSysErrFromErrno(EAGAIN, TUZ_SYSERR_LOCK), TUZ_SYSERR_LOCK_VIOLATION);
    EXPECT_EQ(tuzSysErrFromErrno(ECANCELED, TUZ_SYSERR_FILE), TUZ_SYSERR_OPERATION_ABORTED);
    EXPECT_EQ(tuzSysErrFromErrno(ENOTSUP, TUZ_SYSERR_FILE), TUZ_SYSERR_NOT_SUPPORTED);
    EXPECT_EQ(tuzSysErrFromErrno(EINVAL, TUZ_SYSERR_FILE), TUZ_SYSERR_INVALID_PARAMETER);
    EXPECT_EQ(tuzSysErrFromErrno(EHWPOISON, TUZ_SYSERR_FILE), TUZ_SYSERR_GENERAL_FAILURE);
    EXPECT_EQ(tuzSysErrFromErrno(EISCONN, TUZ_SYSERR_SOCKET), TUZ_SYSERR_WSA_IS_CONNECTED);
    EXPECT_EQ(tuzSysErrFromErrno(EFAULT, TUZ_SYSERR_SOCKET), TUZ_SYSERR_WSA_FAULT);
    EXPECT_EQ(tuzSysErrFromErrno(EAFNOSUPPORT, TUZ_SYSERR_SOCKET), TUZ_SYSERR_WSA_FAMILY_NOT_SUPPORTED);
}

TEST(SysErr, KeepsLastErrorPerThread)
{
    tuzPlatformSetLastError(87);
    EXPECT_EQ(tuzPlatformGetLastError(), 87u);
    tuzPlatformSetLastError(0);
}

}  // namespace
