/* The crash dump writer: only system calls, made through syscall(2) so no
 * interposed wrapper looks at the bytes, and static buffers (one handler
 * writes at a time). Memory is copied with write(2) straight from where it
 * lies: a page that cannot be read fails the call with EFAULT and is written
 * as zeros instead of faulting again. Chunks are first read with
 * process_vm_readv, which fails the same way, so zero chunks can be left as
 * holes of a sparse file. */
#include "platform/crash.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr char kMagic[8] = {'N', 'U', 'V', 'O', 'D', 'M', 'P', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHasRegisters = 1;
constexpr uint32_t kSectionRegisters = 1;
constexpr uint32_t kSectionMaps = 2;
constexpr uint32_t kSectionMemory = 3;
constexpr uint32_t kSectionEnd = 0xFFFFFFFFu;
// Address-space reservations this large (sanitizer shadows) hold no data
// worth the time; a real heap arena is far smaller.
constexpr uint64_t kReservationSize = uint64_t(64) << 30;
// A normal dump's stack range is cut at this size.
constexpr uint64_t kStackLimit = uint64_t(64) << 20;
constexpr size_t kChunk = size_t(1) << 20;
// Red zone below the stack pointer (x86-64 ABI).
constexpr uint64_t kRedZone = 128;

struct Header {
    char Magic[8];
    uint32_t Version;
    uint32_t Kind;
    uint32_t Flags;
    int32_t Signal;
    int32_t SigCode;
    uint32_t Code;
    uint64_t FaultAddress;
    uint32_t ProcessId;
    uint32_t ThreadId;
    int64_t Seconds;
    uint32_t Nanoseconds;
    uint32_t HeaderSize;
};
static_assert(sizeof(Header) == 64, "dump header layout");

struct Section {
    uint32_t Type;
    uint32_t Reserved;
    uint64_t Length;
};

struct RangeHead {
    uint64_t Address;
    uint64_t Size;
    uint64_t Unreadable;
};

alignas(4096) char g_zeros[4096];
alignas(4096) char g_chunk[kChunk];
char g_mapsBuffer[16384];

long sysWrite(int fd, const void *data, size_t size) { return syscall(SYS_write, fd, data, size); }

int64_t position(int fd) { return int64_t(syscall(SYS_lseek, fd, 0, SEEK_CUR)); }

// Writes a header field back at offset.
bool patch(int fd, int64_t offset, const void *data, size_t size)
{
    return syscall(SYS_pwrite64, fd, data, size, offset) == long(size);
}

bool writeSection(int fd, uint32_t type, uint64_t length)
{
    const Section s = {type, 0, length};
    return tuzPlatformCrashFileWrite(fd, &s, sizeof s);
}

struct Mapping {
    uint64_t Start;
    uint64_t End;
    bool Readable;
    bool Writable;
    bool Private;
};

uint64_t parseHex(const char *&p, const char *end)
{
    uint64_t value = 0;
    for (; p < end; ++p) {
        char c = *p;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        value = value << 4 | uint64_t(digit);
    }
    return value;
}

// "start-end perms ..." of one maps line.
bool parseMapping(const char *line, const char *end, Mapping *m)
{
    const char *p = line;
    m->Start = parseHex(p, end);
    if (p >= end || *p++ != '-')
        return false;
    m->End = parseHex(p, end);
    if (p + 5 > end || *p++ != ' ')
        return false;
    m->Readable = p[0] == 'r';
    m->Writable = p[1] == 'w';
    m->Private = p[3] == 'p';
    return m->End > m->Start;
}

// Where the maps text lies in the dump: the memory ranges are chosen from
// the very text the dump holds, so the two always agree.
struct MapsText {
    int64_t Offset;
    uint64_t Length;
};

// Calls visit(mapping) for every line of the dump's maps text; false when
// it cannot be read back or visit says stop.
template <typename Visit>
bool forEachMapping(int fd, const MapsText &maps, Visit visit)
{
    size_t held = 0;
    uint64_t done = 0;
    while (done < maps.Length) {
        uint64_t want = sizeof g_mapsBuffer - held;
        if (want > maps.Length - done)
            want = maps.Length - done;
        long n = syscall(SYS_pread64, fd, g_mapsBuffer + held, size_t(want), maps.Offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += uint64_t(n);
        held += size_t(n);
        size_t start = 0;
        for (size_t i = 0; i < held; ++i) {
            if (g_mapsBuffer[i] != '\n')
                continue;
            Mapping m;
            if (parseMapping(g_mapsBuffer + start, g_mapsBuffer + i, &m) && !visit(m))
                return false;
            start = i + 1;
        }
        memmove(g_mapsBuffer, g_mapsBuffer + start, held - start);
        held -= start;
        if (held == sizeof g_mapsBuffer)
            held = 0;  // a line this long is no mapping line
    }
    return true;
}

bool copyMaps(int fd, MapsText *text)
{
    int64_t at = position(fd);
    if (at < 0 || !writeSection(fd, kSectionMaps, 0))
        return false;
    *text = {at + int64_t(sizeof(Section)), 0};
    int maps = int(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (maps < 0)
        return false;
    uint64_t length = 0;
    bool ok = true;
    for (;;) {
        long n = syscall(SYS_read, maps, g_mapsBuffer, sizeof g_mapsBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!tuzPlatformCrashFileWrite(fd, g_mapsBuffer, size_t(n))) {
            ok = false;
            break;
        }
        length += uint64_t(n);
    }
    syscall(SYS_close, maps);
    text->Length = length;
    return ok && patch(fd, at + int64_t(offsetof(Section, Length)), &length, sizeof length);
}

// One memory range; unreadable pages become zeros, counted in the head.
// Reads a chunk of our own memory into g_chunk without touching it (a bad
// page fails the call instead of faulting); false when not all of it came.
bool probe(uint64_t address, size_t size)
{
    iovec local = {g_chunk, size};
    iovec remote = {reinterpret_cast<void *>(uintptr_t(address)), size};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == long(size);
}

bool allZero(size_t size)
{
    const auto *words = reinterpret_cast<const uint64_t *>(g_chunk);
    for (size_t i = 0; i < size / 8; ++i)
        if (words[i] != 0)
            return false;
    for (size_t i = size / 8 * 8; i < size; ++i)
        if (g_chunk[i] != 0)
            return false;
    return true;
}

bool copyRange(int fd, uint64_t address, uint64_t size, uint64_t deadline)
{
    int64_t at = position(fd);
    if (at < 0 || !writeSection(fd, kSectionMemory, sizeof(RangeHead) + size))
        return false;
    RangeHead head = {address, size, 0};
    if (!tuzPlatformCrashFileWrite(fd, &head, sizeof head))
        return false;
    const uint64_t page = sizeof g_zeros;
    uint64_t done = 0;
    while (done < size) {
        if (tuzPlatformCrashClock() > deadline)
            return false;
        uint64_t want = size - done < kChunk ? size - done : kChunk;
        // Zero chunks become holes: most of a full dump is memory never
        // written (reservations, sanitizer shadows).
        if (probe(address + done, size_t(want))) {
            bool hole = allZero(size_t(want));
            if (hole ? syscall(SYS_lseek, fd, int64_t(want), SEEK_CUR) < 0
                     : !tuzPlatformCrashFileWrite(fd, g_chunk, size_t(want)))
                return false;
            done += want;
            continue;
        }
        long n = sysWrite(fd, reinterpret_cast<const void *>(uintptr_t(address + done)), size_t(want));
        if (n > 0) {
            done += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EFAULT)
            return false;
        uint64_t gap = page - (address + done) % page;
        if (gap > size - done)
            gap = size - done;
        if (!tuzPlatformCrashFileWrite(fd, g_zeros, size_t(gap)))
            return false;
        done += gap;
        head.Unreadable += gap;
    }
    return head.Unreadable == 0 ||
           patch(fd, at + int64_t(sizeof(Section) + offsetof(RangeHead, Unreadable)), &head.Unreadable,
                 sizeof head.Unreadable);
}

// From just below the stack pointer to the top of the mapping holding it
// (or, when the pointer lies in a guard page, of the mapping above it).
bool copyStack(int fd, const MapsText &maps, uint64_t sp, uint64_t deadline)
{
    Mapping found = {};
    forEachMapping(fd, maps, [&](const Mapping &m) {
        if (!m.Readable || m.End <= sp)
            return true;
        if (m.Start <= sp || m.Start - sp <= kTuzPlatformAltStackSize)
            found = m;
        return false;
    });
    if (found.End == 0)
        return true;
    uint64_t low = sp - kRedZone > found.Start ? (sp - kRedZone) & ~uint64_t(15) : found.Start;
    if (found.End - low > kStackLimit)
        found.End = low + kStackLimit;
    return copyRange(fd, low, found.End - low, deadline);
}

bool copyWritable(int fd, const MapsText &maps, uint64_t deadline)
{
    bool ok = true;
    bool read = forEachMapping(fd, maps, [&](const Mapping &m) {
        if (!m.Readable || !m.Writable || !m.Private || m.End - m.Start >= kReservationSize)
            return true;
        ok = copyRange(fd, m.Start, m.End - m.Start, deadline);
        return ok;
    });
    return ok && read;
}

}  // namespace

int tuzPlatformCrashFileCreate(const char *path)
{
    int fd = int(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd < 0)
        return -1;
    // The umask only narrows a new file's mode, and an old file keeps its own.
    if (syscall(SYS_fchmod, fd, 0600) != 0) {
        syscall(SYS_close, fd);
        return -1;
    }
    return fd;
}

bool tuzPlatformCrashFileReset(int fd)
{
    return syscall(SYS_ftruncate, fd, 0) == 0 && syscall(SYS_lseek, fd, 0, SEEK_SET) == 0;
}

bool tuzPlatformCrashFileWrite(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        long n = sysWrite(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

void tuzPlatformCrashFileClose(int fd) { syscall(SYS_close, fd); }

uint64_t tuzPlatformCrashClock()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void tuzPlatformCrashPause(uint32_t milliseconds)
{
    timespec ts = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void tuzPlatformCrashUtcNow(tuzplatformutc *now)
{
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t seconds = ts.tv_sec;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    *now = {uint32_t(year), uint32_t(month),       uint32_t(day),           uint32_t(rest / 3600),
            uint32_t(rest / 60 % 60), uint32_t(rest % 60), seconds, uint32_t(ts.tv_nsec)};
}

bool tuzPlatformCrashDumpWrite(int fd, const tuzplatformcrash *crash, tuzplatformdumpkind kind, bool withContext,
                               uint64_t deadline)
{
    tuzplatformutc now;
    tuzPlatformCrashUtcNow(&now);
    Header h = {};
    memcpy(h.Magic, kMagic, sizeof kMagic);
    h.Version = kVersion;
    h.Kind = kind;
    h.Flags = withContext ? kHasRegisters : 0;
    h.Signal = crash->Signal;
    h.SigCode = crash->SigCode;
    h.Code = crash->Code;
    h.FaultAddress = crash->FaultAddress;
    h.ProcessId = crash->ProcessId;
    h.ThreadId = crash->ThreadId;
    h.Seconds = now.Seconds;
    h.Nanoseconds = now.Nanoseconds;
    h.HeaderSize = sizeof h;
    if (!tuzPlatformCrashFileWrite(fd, &h, sizeof h))
        return false;
    if (withContext) {
        const auto *uc = static_cast<const ucontext_t *>(crash->Context);
        if (!writeSection(fd, kSectionRegisters, sizeof uc->uc_mcontext.gregs) ||
            !tuzPlatformCrashFileWrite(fd, uc->uc_mcontext.gregs, sizeof uc->uc_mcontext.gregs))
            return false;
    }
    MapsText maps;
    if (!copyMaps(fd, &maps))
        return false;
    bool copied =
        kind == TUZ_DUMP_FULL ? copyWritable(fd, maps, deadline) : copyStack(fd, maps, crash->Sp, deadline);
    return copied && writeSection(fd, kSectionEnd, 0);
}
