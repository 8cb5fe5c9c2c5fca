/* Starting children: the configuration record, Spawn's validation in its
 * fixed order, the standard streams (pipes, the null device, a caller's
 * descriptor, the parent's own, stderr merged into stdout) or a
 * pseudo-terminal, the waiter thread, and handing a target to the desktop's
 * opener. Nothing is created before validation has passed, and a failure
 * after the child started kills and collects it before returning. */
#include <tuz/memory.h>
#include <tuz/process.h>

#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "platform/locks.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "process/process_internal.h"
#include "platform/syserr.h"

using namespace tuz::process;

// Turns a filled configuration into a running child and the object that tracks it. Both spawn
// entries hold an ownership scope around one shared path: check the configuration, allocate the
// object, start the child, then arrange for its exit to be noticed, through an exit descriptor or
// a waiter thread. Descriptors belong to a local guard until the child runs and only then move to
// the object, so an early return closes them. The object's constructing flag is cleared last, once
// everything else is in place.
static_assert(sizeof(xprocessenv) == sizeof(tuzplatformenvvar) &&
              offsetof(xprocessenv, Name) == offsetof(tuzplatformenvvar, Name) &&
              offsetof(xprocessenv, Value) == offsetof(tuzplatformenvvar, Value));

namespace {

constexpr cstr kShell = "/bin/sh";

// The '=' is refused because it separates name from value in an environment string: name "A=B"
// with value "C" would read back as A set to "B=C".
bool invalidEnvName(cstr name) { return !name || !*name || strchr(name, '='); }

// Stops at the first failed check, so a configuration with several faults reports just the
// earliest. Later code relies on what passes here without testing it again, for instance a Command
// for the shell and non-null arguments.
bool validate(const xprocessconfig *c)
{
    if (!c) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "spawn", "process config is null");
        return false;
    }
    // The unsigned cast folds negative values into the upper limit check: -1 becomes 4294967295
    // and is rejected as too large.
    uint32_t target = (uint32_t)tuzEnumRaw(c->Target);
    if (target > XPROCESS_SHELL) {
        raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.target", "process target is invalid");
        return false;
    }
    if (target == XPROCESS_SHELL && (!c->Command || !*c->Command)) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.command", "shell process requires a command");
        return false;
    }
    if (target == XPROCESS_EXEC && (!c->Program || !*c->Program)) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.program", "direct process requires a program");
        return false;
    }
    // A null array is accepted while its count is zero. These checks also apply to a shell target,
    // although its argv is built without Args.
    if (c->ArgCount > 0 && !c->Args) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.args", "process argument array is null");
        return false;
    }
    for (size_t i = 0; i < c->ArgCount; i++) {
        if (!c->Args[i]) {
            raise(XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.args", "process argument is null");
            return false;
        }
    }
    if (c->EnvCount > 0 && !c->Env) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment array is null");
        return false;
    }
    for (size_t i = 0; i < c->EnvCount; i++) {
        if (invalidEnvName(c->Env[i].Name)) {
            raise(XERR_VALUE, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment name is invalid");
            return false;
        }
    }
    // The streams are checked even when Terminal is set, although start does not use them in that
    // case.
    const xprocessio *streams[3] = {&c->Stdin, &c->Stdout, &c->Stderr};
    for (int i = 0; i < 3; i++) {
        uint32_t mode = (uint32_t)tuzEnumRaw(streams[i]->Mode);
        // Merging is open to stderr alone, because it copies the source already chosen for stdout.
        // The lower limit for stdin and stdout shuts that mode out.
        uint32_t highest = i == XPROCESS_STDERR ? XPROCESS_IO_MERGE : XPROCESS_IO_HANDLE;
        if (mode > highest || (mode == XPROCESS_IO_HANDLE && streams[i]->Handle == -1)) {
            raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.stdio", "process standard stream config is invalid");
            return false;
        }
    }
    if (c->NewConsole && c->HideWindow) {
        raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.console", "new console and hidden window are mutually exclusive");
        return false;
    }
    if (c->Terminal && (c->NewConsole || c->HideWindow)) {
        raise(XERR_VALUE, XPROCESS_ERROR_TERMINAL, "spawn.terminal",
              "terminal cannot use new-console or hidden-window mode");
        return false;
    }
    // start narrows both sizes to uint16_t, and this range keeps that lossless; 65537 columns
    // would otherwise turn into 1.
    if (c->Terminal && (c->Columns < 1 || c->Columns > 32767 || c->Rows < 1 || c->Rows > 32767)) {
        raise(XERR_RANGE, XPROCESS_ERROR_TERMINAL, "spawn.terminal", "terminal dimensions must be between 1 and 32767");
        return false;
    }
    return true;
}

/* Descriptors a start creates: the child's sides are closed once it runs,
 * the parent's sides stay with the object on success. */
struct StartFds {
    int child[3] = {-1, -1, -1};
    int parent[3] = {-1, -1, -1};
    int terminal = -1;

    // Runs on every return from start. After a success only the child's sides are still set,
    // because handTo has emptied the rest; after a failure whatever was opened so far gets closed.
    ~StartFds()
    {
        closeChildSides();
        for (int &fd : parent)
            closeOne(fd);
        closeOne(terminal);
    }
    // Resetting to -1 turns a second close into a no-op. Without it the second call could hit an
    // unrelated descriptor that has since been given the same number.
    static void closeOne(int &fd)
    {
        if (fd >= 0)
            tuzPlatformFdClose(fd);
        fd = -1;
    }
    void closeChildSides()
    {
        for (int &fd : child)
            closeOne(fd);
    }
    // Blanks each source as it moves, so the destructor cannot close what p now owns. The old
    // values in p are overwritten without being closed, so p must not hold descriptors yet.
    void handTo(xprocess *p)
    {
        for (int i = 0; i < 3; i++) {
            p->ends[i].fd = parent[i];
            parent[i] = -1;
        }
        p->terminalFd = terminal;
        terminal = -1;
    }
};

constexpr cstr kStdioOps[3] = {"spawn.stdin", "spawn.stdout", "spawn.stderr"};
constexpr cstr kStdioMessages[3] = {"process stdin could not be prepared", "process stdout could not be prepared",
                                    "process stderr could not be prepared"};

/* The descriptor that becomes the child's stream i (in *source). */
tuzsyserr prepareStream(const xprocessio &io, int i, StartFds &fds, const int *sources, int *source)
{
    switch ((int)tuzEnumRaw(io.Mode)) {
    case XPROCESS_IO_PIPE: {
        int ends[2];
        if (tuzsyserr err = tuzPlatformPipeCreate(ends); err.Code != 0)
            return err;
        // The child reads its stdin and writes the other two, so it takes ends[0] for stdin and
        // ends[1] otherwise, and the parent keeps the opposite end.
        bool in = i == XPROCESS_STDIN;
        fds.child[i] = ends[in ? 0 : 1];
        fds.parent[i] = ends[in ? 1 : 0];
        *source = fds.child[i];
        return {};
    }
    case XPROCESS_IO_NULL:
        if (tuzsyserr err = tuzPlatformNullOpen(i != XPROCESS_STDIN, &fds.child[i]); err.Code != 0)
            return err;
        *source = fds.child[i];
        return {};
    // The descriptor stays the caller's: it goes into source but not into fds.child, so the guard
    // does not close it.
    case XPROCESS_IO_HANDLE:
        if (tuzsyserr err = tuzPlatformFdCheck(io.Handle); err.Code != 0)
            return err;
        *source = (int)io.Handle;
        return {};
    // Relies on start preparing the streams in index order, so that stdout's source is settled by
    // now. If that is pipe end 7, stderr gets 7 too, and fds.child still records it once, which
    // avoids a double close.
    case XPROCESS_IO_MERGE:
        *source = sources[XPROCESS_STDOUT];
        return {};
    default: /* INHERIT: the parent's own stream, or the null device without one */
        if (tuzPlatformFdCheck(i).Code == 0) {
            *source = i;
            return {};
        }
        if (tuzsyserr err = tuzPlatformNullOpen(i != XPROCESS_STDIN, &fds.child[i]); err.Code != 0)
            return err;
        *source = fds.child[i];
        return {};
    }
}

/* argv for the child: EXEC gives Arg0 (or Program) and the arguments,
 * SHELL "/bin/sh -c Command". One runtime-heap block. */
const cstr *buildArgv(const xprocessconfig *c)
{
    bool shell = c->Target == XPROCESS_SHELL;
    // Two direct arguments give a count of 3 and a block of four pointers, the last for the null
    // that ends argv. The strings themselves stay owned by the configuration, so the caller frees
    // just the block.
    size_t count = shell ? 3 : c->ArgCount + 1;
    auto *argv = static_cast<cstr *>(tuzMallocAt((count + 1) * sizeof(cstr), TUZ_HERE));
    if (!argv)
        return nullptr;
    if (shell) {
        argv[0] = kShell;
        argv[1] = "-c";
        argv[2] = c->Command;
    } else {
        argv[0] = c->Arg0 ? c->Arg0 : c->Program;
        for (size_t i = 0; i < c->ArgCount; i++)
            argv[i + 1] = c->Args[i];
    }
    argv[count] = nullptr;
    return argv;
}

// On failure p stays as allocate left it and is still the caller's to free; pid and descriptors
// are stored only once the child runs.
bool start(const xprocessconfig *c, xprocess *p)
{
    StartFds fds;
    tuzplatformspawn spec = {};
    // spec.Terminal points into this buffer, so it has to live until the platform spawn call has
    // returned.
    char slave[TUZ_PLATFORM_PTY_NAME_MAX];
    if (c->Terminal) {
        int master;
        if (tuzsyserr err = tuzPlatformPtyOpen((uint16_t)c->Columns, (uint16_t)c->Rows, &master, slave); err.Code != 0) {
            // Missing support gets its own error code, so a caller can tell it from a terminal
            // that failed to open.
            if (err.Code == TUZ_SYSERR_NOT_SUPPORTED)
                raise(XERR_UNSUPPORTED, XPROCESS_ERROR_TERMINAL, "spawn.terminal", "ConPTY is unavailable",
                      TUZ_SYSERR_NOT_SUPPORTED);
            else
                raiseSysAs(XERR_IO, XPROCESS_ERROR_TERMINAL, "spawn.terminal", "ConPTY could not be created", err);
            return false;
        }
        /* One master, three parent descriptors: input, output and control
         * close independently. */
        fds.parent[XPROCESS_STDIN] = master;
        tuzsyserr err = tuzPlatformFdDup(master, &fds.parent[XPROCESS_STDOUT]);
        if (err.Code == 0)
            err = tuzPlatformFdDup(master, &fds.terminal);
        if (err.Code != 0) {
            raiseSys(XPROCESS_ERROR_PIPE, "spawn.terminal.pipe", "ConPTY pipes could not be created", err);
            return false;
        }
        spec.Terminal = slave;
    } else {
        const xprocessio *streams[3] = {&c->Stdin, &c->Stdout, &c->Stderr};
        for (int i = 0; i < 3; i++) {
            if (tuzsyserr err = prepareStream(*streams[i], i, fds, spec.Stdio, &spec.Stdio[i]); err.Code != 0) {
                raiseSys(XPROCESS_ERROR_PIPE, kStdioOps[i], kStdioMessages[i], err);
                return false;
            }
        }
        spec.NewGroup = c->NewGroup;
    }

    str path;
    // The resolved path is only what gets executed; argv[0] keeps the name the caller gave.
    if (tuzsyserr err = tuzPlatformProcessResolve(c->Target == XPROCESS_SHELL ? kShell : c->Program, &path); err.Code != 0) {
        raiseSysAs(XERR_NOT_FOUND, XPROCESS_ERROR_COMMAND, "spawn.command", "process program could not be resolved",
                     err);
        return false;
    }
    const cstr *argv = buildArgv(c);
    if (!argv) {
        tuzFree(path);
        return false;
    }
    spec.Path = path;
    spec.Argv = argv;
    // The cast reads the caller's array in place, without a copy, and holds only while both
    // structs have the layout asserted at the top.
    spec.Env = reinterpret_cast<const tuzplatformenvvar *>(c->Env);
    spec.EnvCount = c->EnvCount;
    spec.InheritEnv = c->InheritEnv;
    spec.WorkDir = c->WorkDir && *c->WorkDir ? c->WorkDir : nullptr;
    int pid = 0;
    tuzsyserr err = tuzPlatformProcessSpawn(&spec, &pid);
    // Both blocks are freed before err is examined, so success and failure share one cleanup.
    tuzFree(path);
    tuzFree(const_cast<cstr *>(argv));
    if (err.Code != 0) {
        if (c->Terminal)
            raiseSys(XPROCESS_ERROR_SPAWN, "spawn.exec", "terminal process could not be started", err);
        else
            raiseSys(XPROCESS_ERROR_SPAWN, "spawn.exec", "process could not be started", err);
        return false;
    }
    p->pid = pid;
    fds.handTo(p);
    return true;
}

xprocess *allocate(const xprocessconfig *c)
{
    auto *p = static_cast<xprocess *>(tuzCallocAt(1, sizeof(xprocess), TUZ_HERE));
    if (!p)
        return nullptr;
    if (tuzsyserr err = tuzPlatformMutexInit(&p->lock); err.Code != 0) {
        tuzFree(p);
        raiseSys(XPROCESS_ERROR_SPAWN, "spawn", "process could not be started", err);
        return nullptr;
    }
    // Each later failure undoes the earlier steps by hand, since freeProcess is meant for an
    // object whose lock and condition both exist.
    if (tuzsyserr err = tuzPlatformCondInit(&p->cond); err.Code != 0) {
        tuzPlatformMutexDestroy(&p->lock);
        tuzFree(p);
        raiseSys(XPROCESS_ERROR_SPAWN, "spawn", "process could not be started", err);
        return nullptr;
    }
    // This is the reference for the returned object; spawn adds a second one if a waiter thread is
    // used.
    p->total = 1;
    p->users = 1;
    p->constructing.store(true, std::memory_order_relaxed);
    p->status.Code = -1;
    // Zeroed memory would name descriptor 0, which is a real one, so unset descriptors need an
    // explicit -1.
    p->terminalFd = -1;
    for (ProcessEnd &e : p->ends)
        e.fd = -1;
    p->newGroup = c->NewGroup;
    p->terminal = c->Terminal;
    return p;
}

/* A started child whose waiter could not run: end it (its group first) and
 * collect it, keeping the failure current. */
void abandon(xprocess *p)
{
    {
        TuzErrorAside aside;
        if (p->newGroup || p->terminal)
            tuzPlatformProcessSignal(p->pid, TUZ_PLATFORM_SIGNAL_KILL, true);
        // Sent even after the group signal, so the child itself is still ended if that one did not
        // reach it.
        tuzPlatformProcessSignal(p->pid, TUZ_PLATFORM_SIGNAL_KILL, false);
    }
    freeProcess(p);
}

// A null exitFd always selects the waiter thread. With a non-null one, a successful return leaves
// either a descriptor in it and no waiter, or -1 and a running waiter.
xprocess *spawn(const xprocessconfig *config, int *exitFd)
{
    if (!validate(config))
        return nullptr;
    xprocess *p = allocate(config);
    if (!p)
        return nullptr;
    if (!start(config, p)) {
        freeProcess(p);
        return nullptr;
    }
    if (exitFd && gUseExitFd.load(std::memory_order_relaxed) && tuzPlatformProcessExitFd(p->pid, exitFd).Code == 0) {
        p->constructing.store(false, std::memory_order_release);
        return p;
    }
    if (exitFd)
        *exitFd = -1;
    // The waiter's reference is taken before the thread exists, because the thread may run to its
    // end before tuzThreadCreate returns. Starting from 1, the count must become exactly 2.
    if (tuzRefTryRetain(&p->total) != 2) {
        raise(XERR_INTERNAL, XPROCESS_ERROR_THREAD, "spawn.waiter", "process internal reference failed");
        abandon(p);
        return nullptr;
    }
    p->waiter = tuzThreadCreate(waiterMain, p, 0);
    if (!p->waiter) {
        // No thread took over the second reference, so it is given back before abandon frees the
        // object.
        tuzRefTryRelease(&p->total);
        if (!tuzGetError())
            raise(XERR_INTERNAL, XPROCESS_ERROR_THREAD, "spawn.waiter", "process wait thread could not start");
        abandon(p);
        return nullptr;
    }
    // The release order makes the fields written above, waiter included, visible to a thread that
    // reads the cleared flag with acquire.
    p->constructing.store(false, std::memory_order_release);
    return p;
}

}  // namespace

namespace tuz::process {


xprocess *spawnWatched(const xprocessconfig *config, int *exitFd)
{
    *exitFd = -1;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return nullptr;
    xprocess *p = spawn(config, exitFd);
    // Reached with a null p too, so the scope is left after a failed spawn as well.
    tuzOwnershipMutationLeave(&scope);
    return p;
}

}  // namespace tuz::process

extern "C" {

// The result is not ready to spawn: Program is still null, which validate rejects for a direct
// target. The 120 by 30 size matters only once Terminal is set.
bool tuzProcessConfigInit(xprocessconfig *config)
{
    if (!config) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "config.init", "process config output is null");
        return false;
    }
    *config = {};
    config->Target = XPROCESS_EXEC;
    config->InheritEnv = true;
    config->NewGroup = true;
    config->Columns = 120;
    config->Rows = 30;
    config->Stdin.Mode = config->Stdout.Mode = config->Stderr.Mode = XPROCESS_IO_INHERIT;
    return true;
}

bool tuzProcessShellConfigInit(xprocessconfig *config, cstr command)
{
    if (!tuzProcessConfigInit(config))
        return false;
    config->Target = XPROCESS_SHELL;
    // Only the pointer is kept, so command must stay valid until the spawn. A null or empty one is
    // accepted here and rejected by validate.
    config->Command = command;
    return true;
}

// A failure shows in the returned Handle of -1, which validate refuses later. An error already
// current after a failed tuzFileNative is kept instead of being replaced.
xprocessio tuzProcessFile(xfile *file)
{
    xprocessio io = {XPROCESS_IO_HANDLE, -1};
    if (file)
        io.Handle = tuzFileNative(file);
    if (io.Handle == -1 && (!file || !tuzGetError()))
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "file", "process file is invalid");
    return io;
}

xprocess *tuzProcessSpawn(const xprocessconfig *config)
{
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return nullptr;
    xprocess *p = spawn(config, nullptr);
    tuzOwnershipMutationLeave(&scope);
    return p;
}

bool tuzProcessOpen(cstr target)
{
    if (!target || !*target) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_OPEN, "open", "process open target is empty");
        return false;
    }
    // Checked before the platform call, so malformed text never reaches the desktop's opener.
    if (!tuzUtf8Valid(xstrview{target, strlen(target)}, nullptr)) {
        raise(XERR_VALUE, XPROCESS_ERROR_OPEN, "open", "process open target is not valid UTF-8");
        return false;
    }
    if (tuzsyserr err = tuzPlatformOpenDefault(target); err.Code != 0) {
        raiseSys(XPROCESS_ERROR_OPEN, "open", "system default application rejected the target", err);
        return false;
    }
    return true;
}

}  // extern "C"
