/* Child processes on Linux: posix_spawn (glibc's clone-vfork path) with file
 * actions that leave the child exactly descriptors 0-2, waitid(WNOWAIT) to
 * observe an exit while keeping the zombie (so kill and killpg can never
 * reach a recycled pid or group), and a write that turns SIGPIPE into EPIPE
 * whatever the process's disposition. Spawning and PATH lookups run under
 * the environment lock, so the environment is read as one snapshot. */
#include "platform/process.h"

#include <tuz/memory.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/envlock.h"
#include "platform/environment.h"
#include "platform/signal.h"

extern char **environ;

namespace {

/* Default search path when PATH is unset, as execvp uses. */
constexpr char kDefaultPath[] = "/bin:/usr/bin";

/* Signals the runtime ignores, set back to their default for every child. */
constexpr int kResetSignals[] = {SIGPIPE};

str joinPath(const char *dir, size_t dirSize, const char *name)
{
    size_t nameSize = strlen(name);
    str out = static_cast<str>(tuzMalloc(dirSize + nameSize + 2));
    if (!out)
        return nullptr;
    memcpy(out, dir, dirSize);
    size_t n = dirSize;
    if (n > 0 && out[n - 1] != '/')
        out[n++] = '/';
    memcpy(out + n, name, nameSize + 1);
    return out;
}

/* The absolute form of path (relative paths are taken from the working
 * directory, so a later chdir in the child cannot change what runs). */
int absolute(str path, str *out)
{
    if (path[0] == '/') {
        *out = path;
        return 0;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        int err = errno;
        tuzFree(path);
        return err;
    }
    const char *rel = path;
    while (rel[0] == '.' && rel[1] == '/')
        rel += 2;
    *out = joinPath(cwd, strlen(cwd), rel);
    tuzFree(path);
    return *out ? 0 : ENOMEM;
}

/* 0 for an executable regular file, else the reason it cannot run. */
int runnable(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EACCES;
    return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

size_t nameLength(const char *entry)
{
    const char *eq = strchr(entry, '=');
    return eq ? (size_t)(eq - entry) : strlen(entry);
}

bool sameName(const char *a, size_t aSize, const char *b)
{
    return strncmp(a, b, aSize) == 0 && b[aSize] == 0;
}

/* The "NAME=VALUE" strings of the entries that set a variable: entries with a
 * value that no later entry of the same name overrides. One block. */
struct Overrides {
    char **items = nullptr;
    size_t count = 0;
    ~Overrides() { tuzFree(items); }

    int build(const tuzplatformenvvar *env, size_t n)
    {
        size_t bytes = n * sizeof(char *);
        for (size_t i = 0; i < n; i++)
            if (env[i].Value)
                bytes += strlen(env[i].Name) + strlen(env[i].Value) + 2;
        items = static_cast<char **>(tuzMalloc(bytes ? bytes : 1));
        if (!items)
            return ENOMEM;
        char *text = reinterpret_cast<char *>(items + n);
        for (size_t i = 0; i < n; i++) {
            if (!env[i].Value)
                continue;
            bool later = false;
            for (size_t j = i + 1; j < n && !later; j++)
                later = strcmp(env[i].Name, env[j].Name) == 0;
            if (later)
                continue;
            size_t a = strlen(env[i].Name), b = strlen(env[i].Value);
            items[count++] = text;
            memcpy(text, env[i].Name, a);
            text[a] = '=';
            memcpy(text + a + 1, env[i].Value, b + 1);
            text += a + b + 2;
        }
        return 0;
    }
};

bool overridden(const tuzplatformenvvar *env, size_t n, const char *entry)
{
    size_t len = nameLength(entry);
    for (size_t i = 0; i < n; i++)
        if (sameName(entry, len, env[i].Name))
            return true;
    return false;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actionsReady = false, attrReady = false;
    int temps[3] = {-1, -1, -1};

    ~SpawnSetup()
    {
        if (actionsReady)
            posix_spawn_file_actions_destroy(&actions);
        if (attrReady)
            posix_spawnattr_destroy(&attr);
        for (int fd : temps)
            if (fd >= 0)
                close(fd);
    }

    int init(short flags)
    {
        int rc = posix_spawn_file_actions_init(&actions);
        if (rc != 0)
            return rc;
        actionsReady = true;
        if ((rc = posix_spawnattr_init(&attr)) != 0)
            return rc;
        attrReady = true;
        sigset_t set;
        sigemptyset(&set);
        if ((rc = posix_spawnattr_setsigmask(&attr, &set)) != 0)
            return rc;
        for (int sig : kResetSignals)
            sigaddset(&set, sig);
        for (uint64_t ignored = tuzPlatformSignalHubIgnored(); ignored; ignored &= ignored - 1)
            sigaddset(&set, std::countr_zero(ignored) + 1);
        if ((rc = posix_spawnattr_setsigdefault(&attr, &set)) != 0)
            return rc;
        return posix_spawnattr_setflags(&attr, (short)(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }

    /* Moves the three sources onto 0-2. A source below 3 that is not its own
     * target is first copied above 2, so no earlier move can overwrite it. */
    int standardStreams(const int *stdio)
    {
        int source[3];
        for (int i = 0; i < 3; i++) {
            source[i] = stdio[i];
            if (source[i] < 3 && source[i] != i) {
                int copy = fcntl(source[i], F_DUPFD_CLOEXEC, 3);
                if (copy < 0)
                    return errno;
                temps[i] = copy;
                source[i] = copy;
            }
        }
        for (int i = 0; i < 3; i++) {
            /* dup2 onto itself clears close-on-exec (glibc 2.29 and later). */
            int rc = posix_spawn_file_actions_adddup2(&actions, source[i], i);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
};

tuzsyserr fileError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }

int waitChild(int pid, siginfo_t *info, int options)
{
    memset(info, 0, sizeof *info);
    while (waitid(P_PID, (id_t)pid, info, options) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

}  // namespace

extern "C" {

tuzsyserr tuzPlatformProcessResolve(cstr program, str *path)
{
    *path = nullptr;
    if (strchr(program, '/')) {
        int err = runnable(program);
        if (err != 0)
            return fileError(err);
        str copy = static_cast<str>(tuzMemDup(program, strlen(program) + 1));
        if (!copy)
            return fileError(ENOMEM);
        return fileError(absolute(copy, path));
    }
    bool present;
    str list = tuzPlatformEnvCopy("PATH", &present);
    if (!list && !present)
        list = static_cast<str>(tuzMemDup(kDefaultPath, sizeof kDefaultPath));
    if (!list)
        return fileError(ENOMEM);
    int result = ENOENT;
    for (const char *dir = list;;) {
        const char *end = strchr(dir, ':');
        size_t size = end ? (size_t)(end - dir) : strlen(dir);
        /* An empty element is the working directory, as for execvp. */
        str candidate = size ? joinPath(dir, size, program) : joinPath("./", 2, program);
        if (!candidate) {
            result = ENOMEM;
            break;
        }
        int err = runnable(candidate);
        if (err == 0) {
            result = absolute(candidate, path);
            break;
        }
        tuzFree(candidate);
        if (err == EACCES)
            result = EACCES;
        if (!end)
            break;
        dir = end + 1;
    }
    tuzFree(list);
    return fileError(result);
}

tuzsyserr tuzPlatformProcessSpawn(const tuzplatformspawn *spawn, int *pid)
{
    SpawnSetup setup;
    short flags = 0;
    if (spawn->Terminal)
        flags = POSIX_SPAWN_SETSID;
    else if (spawn->NewGroup)
        flags = POSIX_SPAWN_SETPGROUP;
    int rc = setup.init(flags);
    if (rc != 0)
        return fileError(rc);
    if (spawn->Terminal) {
        /* Opened by a session leader without O_NOCTTY, the terminal becomes
         * the child's controlling terminal (what TIOCSCTTY would do). */
        if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, spawn->Terminal, O_RDWR, 0)) != 0 ||
            (rc = posix_spawn_file_actions_adddup2(&setup.actions, 0, 1)) != 0 ||
            (rc = posix_spawn_file_actions_adddup2(&setup.actions, 0, 2)) != 0)
            return fileError(rc);
    } else if ((rc = setup.standardStreams(spawn->Stdio)) != 0) {
        return fileError(rc);
    }
    if (spawn->WorkDir && (rc = posix_spawn_file_actions_addchdir_np(&setup.actions, spawn->WorkDir)) != 0)
        return fileError(rc);
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0)
        return fileError(rc);

    Overrides overrides;
    if (spawn->EnvCount > 0 || !spawn->InheritEnv)
        if ((rc = overrides.build(spawn->Env, spawn->EnvCount)) != 0)
            return fileError(rc);

    TuzEnvLockGuard lock;
    char **envp = environ;
    char **merged = nullptr;
    if (spawn->EnvCount > 0 || !spawn->InheritEnv) {
        size_t parent = 0;
        if (spawn->InheritEnv)
            while (environ[parent])
                parent++;
        merged = static_cast<char **>(tuzMalloc((parent + overrides.count + 1) * sizeof(char *)));
        if (!merged)
            return fileError(ENOMEM);
        size_t k = 0;
        for (size_t i = 0; i < parent; i++)
            if (!overridden(spawn->Env, spawn->EnvCount, environ[i]))
                merged[k++] = environ[i];
        for (size_t i = 0; i < overrides.count; i++)
            merged[k++] = overrides.items[i];
        merged[k] = nullptr;
        envp = merged;
    }
    pid_t child;
    rc = posix_spawn(&child, spawn->Path, &setup.actions, &setup.attr,
                     const_cast<char *const *>(spawn->Argv), envp);
    tuzFree(merged);
    if (rc == 0)
        *pid = (int)child;
    return fileError(rc);
}

tuzsyserr tuzPlatformProcessWaitExit(int pid, tuzplatformexit *exit)
{
    siginfo_t info;
    int err = waitChild(pid, &info, WEXITED | WNOWAIT);
    if (err != 0)
        return fileError(err);
    *exit = {};
    switch (info.si_code) {
    case CLD_EXITED:
        exit->Code = info.si_status;
        break;
    case CLD_DUMPED:
        exit->CoreDumped = true;
        [[fallthrough]];
    default:
        exit->Signaled = true;
        exit->Code = -1;
        exit->Signal = info.si_status;
        break;
    }
    return {};
}

void tuzPlatformProcessReap(int pid, bool block)
{
    siginfo_t info;
    waitChild(pid, &info, WEXITED | (block ? 0 : WNOHANG));
}

tuzsyserr tuzPlatformProcessSignal(int pid, tuzplatformstop signal, bool group)
{
    int sig = signal == TUZ_PLATFORM_SIGNAL_INTERRUPT   ? SIGINT
              : signal == TUZ_PLATFORM_SIGNAL_TERMINATE ? SIGTERM
                                                        : SIGKILL;
    int rc = group ? killpg(pid, sig) : kill(pid, sig);
    return fileError(rc == 0 || errno == ESRCH ? 0 : errno);
}

tuzsyserr tuzPlatformPipeCreate(int fds[2]) { return fileError(pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno); }

tuzsyserr tuzPlatformNullOpen(bool write, int *fd)
{
    *fd = open("/dev/null", (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    return fileError(*fd >= 0 ? 0 : errno);
}

tuzsyserr tuzPlatformFdCheck(intptr_t fd)
{
    if (fd < 0 || fd > INT32_MAX)
        return fileError(EBADF);
    return fileError(fcntl((int)fd, F_GETFD) != -1 ? 0 : errno);
}

tuzsyserr tuzPlatformFdDup(int fd, int *copy)
{
    *copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return fileError(*copy >= 0 ? 0 : errno);
}

tuzsyserr tuzPlatformFdClose(int fd)
{
    /* Linux releases the descriptor even when close reports EINTR. */
    return fileError(close(fd) == 0 || errno == EINTR ? 0 : errno);
}

tuzsyserr tuzPlatformFdRead(int fd, void *buffer, size_t size, bool terminal, size_t *done)
{
    if (size > (size_t)SSIZE_MAX)
        size = (size_t)SSIZE_MAX;
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0) {
            *done = (size_t)n;
            return {};
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            struct pollfd one = {fd, POLLIN, 0};
            poll(&one, 1, -1);
            continue;
        }
        if (terminal && errno == EIO) {
            *done = 0;
            return {};
        }
        return fileError(errno);
    }
}

tuzsyserr tuzPlatformFdWrite(int fd, const void *data, size_t size, size_t *done)
{
    if (size > (size_t)SSIZE_MAX)
        size = (size_t)SSIZE_MAX;
    /* With SIGPIPE blocked a broken pipe leaves the signal pending instead of
     * acting on it; take it back unless one was pending already. */
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    ssize_t n;
    do
        n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    if (err == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    if (!sigismember(&old, SIGPIPE))
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err == EAGAIN) {
        *done = 0;
        return {};
    }
    if (err != 0)
        return fileError(err);
    *done = (size_t)n;
    return {};
}

tuzsyserr tuzPlatformFdSetNonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fileError(errno);
    return {};
}

tuzsyserr tuzPlatformProcessExitFd(int pid, int *fd)
{
    /* Close-on-exec by definition. */
    *fd = (int)syscall(SYS_pidfd_open, pid, 0);
    return fileError(*fd >= 0 ? 0 : errno);
}

tuzsyserr tuzPlatformOpenDefault(cstr target, int *status)
{
    SpawnSetup setup;
    int rc = setup.init(POSIX_SPAWN_SETSID);
    if (rc != 0)
        return fileError(rc);
    if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
        (rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
        (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0)
        return fileError(rc);
    const char *argv[] = {"xdg-open", target, nullptr};
    pid_t child;
    {
        TuzEnvLockGuard lock;
        rc = posix_spawnp(&child, argv[0], &setup.actions, &setup.attr, const_cast<char *const *>(argv),
                          environ);
    }
    if (rc != 0)
        return fileError(rc);
    siginfo_t info;
    if ((rc = waitChild(child, &info, WEXITED)) != 0)
        return fileError(rc);
    *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return {};
}

uint64_t tuzPlatformProcessSelfId(void) { return uint64_t(getpid()); }

}  // extern "C"
