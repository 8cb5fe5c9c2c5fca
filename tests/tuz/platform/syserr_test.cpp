// Translation of errno and resolver codes to Win32/Winsock numbers and the
// errors raised from them.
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

TEST(SysErr, RaisesModuleErrorWithErrnoData)
{
    tuzRaiseSysErrno("tuz.file", 7, "open", "file open failed", ENOENT, TUZ_SYSERR_FILE);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_NOT_FOUND);
    EXPECT_EQ(tuzErrorCode(e), 7);
    EXPECT_EQ(tuzErrorSystemCode(e), 2);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.file");
    EXPECT_STREQ(tuzErrorOperation(e), "open");
    EXPECT_STREQ(tuzErrorMessage(e), "file open failed");
    EXPECT_EQ(std::string(tuzErrorData(e)), "errno=" + std::to_string(ENOENT));

    tuzRaiseSysErrno("tuz.dir", 1, "create", "directory create failed", EEXIST, TUZ_SYSERR_DIR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_EXISTS);
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 183);

    tuzRaiseSysGai("tuz.net", 3, "resolve", "name not found", EAI_NONAME, 0);
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 11001);
    EXPECT_EQ(std::string(tuzErrorData(tuzGetError())), "gai=" + std::to_string(EAI_NONAME));
    tuzClearError();
}

TEST(SysErr, KeepsLastErrorPerThread)
{
    tuzPlatformSetLastError(87);
    EXPECT_EQ(tuzPlatformGetLastError(), 87u);
    tuzPlatformSetLastError(0);
}

}  // namespace
