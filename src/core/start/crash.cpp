/* Crash dumps: a fatal fault in host or application code writes one dump
 * and a one-line summary into $NUVO_CRASH_DUMP_DIR or the state directory,
 * names it on standard error, then the signal's default action ends the
 * process. The install keeps the directory's dumps private and few.
 * Everything after the install runs inside the signal handler: no
 * allocation, no lock, no C library formatting, only the runtime's
 * async-signal-safe calls. */
#include "core/host_internal.h"

#include <tuz/environment.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>
#include <tuz_host.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using tuz::host::CrashEvent;
using tuz::host::DumpKind;

// The longest dump path written; a longer one writes nothing.
constexpr size_t kPathLimit = 479;
// The whole dump; the full attempts stop earlier so the normal one still
// has time when they run out of it.
constexpr uint64_t kDumpBoundMs = 30000;
constexpr uint64_t kFullBoundMs = 25000;
// Dumps a directory keeps: a crash-restart loop cannot fill the disk.
constexpr uint32_t kDumpsKept = 5;

// Chosen at install time: the handler may not read the environment. A
// directory too long for any path writes nothing.
char g_directory[kPathLimit + 1];
bool g_directoryTooLong;
std::atomic<uint8_t> g_once;
std::atomic<uint8_t> g_written;

bool dumped(uint32_t code)
{
    switch (code) {
    case 0xC0000005u:  // access violation
    case 0xC0000006u:  // in-page error
    case 0xC000001Du:  // illegal instruction
    case 0xC0000094u:  // integer division by zero
    case 0xC0000096u:  // privileged instruction
    case 0xC00000FDu:  // stack overflow
        return true;
    default: return false;
    }
}

// A bounded text built without the C library; Overflow once it did not fit.
struct Text {
    char *At;
    char *End;
    bool Overflow = false;

    void put(const char *text)
    {
        for (; *text; ++text) {
            if (At + 1 >= End) {
                Overflow = true;
                return;
            }
            *At++ = *text;
        }
        *At = 0;
    }
    void number(uint64_t value, unsigned base, int width)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (n < width)
            digits[n++] = '0';
        char out[25];
        for (int i = 0; i < n; ++i)
            out[i] = digits[n - 1 - i];
        out[n] = 0;
        put(out);
    }
    // As printf's %p prints on Linux.
    void pointer(uint64_t value)
    {
        if (value == 0)
            return put("(nil)");
        put("0x");
        number(value, 16, 1);
    }
};

void filterThunk(const CrashEvent *event) { nuvoCrashFilter(event); }

// $XDG_STATE_HOME/nuvo/crash, else ~/.local/state/nuvo/crash, else crash/
// beside the executable: never a directory the host serves by default.
str defaultDirectory()
{
    str state = tuzEnvGet("XDG_STATE_HOME");
    tuzClearError();
    if (state && tuzPathIsAbs(state)) {
        str joined = tuzPathJoin(state, "nuvo/crash");
        tuzFree(state);
        return joined;
    }
    tuzFree(state);
    str home = tuzEnvGet("HOME");
    tuzClearError();
    if (home && tuzPathIsAbs(home)) {
        str joined = tuzPathJoin(home, ".local/state/nuvo/crash");
        tuzFree(home);
        return joined;
    }
    tuzFree(home);
    str exe = tuzPathExecutable();
    tuzClearError();
    str parent = exe ? tuzPathParent(exe) : nullptr;
    str joined = parent ? tuzPathJoin(parent, "crash") : nullptr;
    tuzFree(parent);
    tuzFree(exe);
    return joined;
}

bool dumpFile(xstrview name, const char *extension)
{
    return name.Size > 10 && memcmp(name.Data, "crash_", 6) == 0 &&
           memcmp(name.Data + name.Size - 4, extension, 4) == 0;
}

struct DumpEntry {
    xtime Modified;
    char *Name;
};

// The dumps of earlier runs: every one is private (by what it is on disk,
// so no link to it is served either), and the oldest go until
// kDumpsKept - 1 remain, so the next crash leaves at most kDumpsKept.
void keepDumps(const char *directory)
{
    xdir *dir = tuzDirOpen(directory, XDIR_STAT);
    if (!dir) {
        tuzClearError();
        return;
    }
    DumpEntry *dumps = nullptr;
    size_t count = 0, capacity = 0;
    xdirentry entry;
    while (tuzDirNext(dir, &entry) == XDIR_NEXT_ITEM) {
        bool dump = dumpFile(entry.Name, ".dmp");
        if (!dump && !dumpFile(entry.Name, ".txt"))
            continue;
        if (!nuvoAppPrivateAddIdentity(&entry.Info) || !dump)
            continue;
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            auto *more = static_cast<DumpEntry *>(tuzRealloc(dumps, grown * sizeof *dumps));
            if (!more)
                break;
            dumps = more;
            capacity = grown;
        }
        char *name = tuzStrDupN(entry.Name.Data, entry.Name.Size);
        if (name)
            dumps[count++] = DumpEntry{entry.Info.Modified, name};
    }
    tuzDirClose(dir);
    tuzClearError();
    std::sort(dumps, dumps + count, [](const DumpEntry &a, const DumpEntry &b) {
        return a.Modified != b.Modified ? a.Modified < b.Modified : strcmp(a.Name, b.Name) < 0;
    });
    size_t removed = 0;
    for (size_t i = 0; i + (kDumpsKept - 1) < count; ++i) {
        size_t length = strlen(dumps[i].Name);
        str dump = tuzPathJoin(directory, dumps[i].Name);
        memcpy(dumps[i].Name + length - 4, ".txt", 4);
        str summary = tuzPathJoin(directory, dumps[i].Name);
        removed += dump && tuzFileDelete(dump);
        if (summary)
            tuzFileDelete(summary);
        tuzFree(dump);
        tuzFree(summary);
        tuzClearError();
    }
    for (size_t i = 0; i < count; ++i)
        tuzFree(dumps[i].Name);
    tuzFree(dumps);
    if (removed)
        fprintf(stderr, "[nuvo] crash dumps: removed the %zu oldest from %s (at most %u are kept)\n", removed,
                directory, kDumpsKept);
}

}  // namespace

extern "C" {

bool nuvoCrashInstall(void)
{
    str directory = tuzEnvGet("NUVO_CRASH_DUMP_DIR");
    tuzClearError();
    if (!directory || !*directory) {
        tuzFree(directory);
        directory = defaultDirectory();
        // Made now: the handler creates files, not directories.
        if (directory && !tuzDirCreateAllMode(directory, 0700))
            tuzClearError();
    }
    size_t size = directory ? strlen(directory) : 0;
    g_directoryTooLong = size >= sizeof g_directory;
    if (!g_directoryTooLong)
        memcpy(g_directory, directory ? directory : "", size + 1);
    tuzFree(directory);
    return tuz::host::crashInstall(filterThunk);
}

void nuvoCrashDumpsGuard(void)
{
    if (g_directoryTooLong || !g_directory[0])
        return;
    nuvoAppPrivateDumpDirectory(g_directory);
    keepDumps(g_directory);
}

int32_t nuvoCrashFilter(const CrashEvent *event)
{
    if (!dumped(event->Code))
        return 0;
    if (g_once.exchange(1) == 0) {
        nuvoCrashDumpWrite(event);
        g_written.store(1);
        return 0;
    }
    // Another thread writes: this fault's default action would end the
    // process under its feet.
    uint64_t until = tuz::host::crashClock() + kDumpBoundMs + 1000;
    while (!g_written.load() && tuz::host::crashClock() < until)
        tuz::host::crashPause(5);
    return 0;
}

void nuvoCrashDumpWrite(const CrashEvent *event)
{
    if (g_directoryTooLong)
        return;
    tuz::host::UtcTime now;
    tuz::host::crashUtcNow(&now);
    char path[kPathLimit + 1];
    Text name{path, path + sizeof path};
    path[0] = 0;
    if (g_directory[0]) {
        name.put(g_directory);
        if (strcmp(g_directory, "/") != 0)
            name.put("/");
    }
    name.put("crash_");
    name.number(event->ProcessId, 10, 1);
    name.put("_");
    name.number(now.Year, 10, 4);
    name.number(now.Month, 10, 2);
    name.number(now.Day, 10, 2);
    name.put("_");
    name.number(now.Hour, 10, 2);
    name.number(now.Minute, 10, 2);
    name.number(now.Second, 10, 2);
    name.put(".dmp");
    if (name.Overflow)
        return;
    int fd = tuz::host::crashFileCreate(path);
    if (fd < 0)
        return;
    uint64_t start = tuz::host::crashClock();
    const struct {
        DumpKind Kind;
        bool Context;
        uint64_t Bound;
    } attempts[] = {{DumpKind::Full, true, kFullBoundMs},
                    {DumpKind::Full, false, kFullBoundMs},
                    {DumpKind::Normal, false, kDumpBoundMs}};
    for (const auto &a : attempts)
        if (tuz::host::crashFileReset(fd) && tuz::host::crashDumpWrite(fd, event, a.Kind, a.Context, start + a.Bound))
            break;
    tuz::host::crashFileClose(fd);

    size_t length = strlen(path);
    if (length <= 5 || strcmp(path + length - 4, ".dmp") != 0)
        return;
    memcpy(path + length - 4, ".txt", 4);
    char summary[kPathLimit + 1];
    Text text{summary, summary + sizeof summary};
    summary[0] = 0;
    text.put("code=");
    text.number(event->Code, 16, 8);
    text.put(" thread=");
    text.number(event->ThreadId, 10, 1);
    // Linux signals carry no exception flags.
    text.put(" flags=00000000 addr=");
    text.pointer(event->Ip);
    text.put("\r\nrip/pc=");
    text.pointer(event->Ip);
    text.put(" rsp/sp=");
    text.pointer(event->Sp);
    text.put("\r\n");
    fd = tuz::host::crashFileCreate(path);
    if (fd >= 0) {
        tuz::host::crashFileWrite(fd, summary, size_t(text.At - summary));
        tuz::host::crashFileClose(fd);
    }
    // One line on standard error names the dump.
    memcpy(path + length - 4, ".dmp", 4);
    char line[kPathLimit + 64];
    Text said{line, line + sizeof line};
    line[0] = 0;
    said.put("[nuvo] crash dump written: ");
    said.put(path);
    said.put("\n");
    tuz::host::crashFileWrite(2, line, size_t(said.At - line));
}

}  // extern "C"
