/* Child processes on Linux: posix_spawn (glibc's clone-vfork path) with file
 * actions that leave the child exactly descriptors 0-2, waitid(WNOWAIT) to
 * observe an exit while keeping the zombie (so kill and killpg can never
 * reach a recycled pid or group), and a write that turns SIGPIPE into EPIPE
 * whatever the process's disposition. Spawning and PATH lookups run under
 * the environment lock, so the environment is read as one snapshot.
 *
 * A process that ignores SIGCHLD (or sets SA_NOCLDWAIT without a handler)
 * has the kernel collect its children as they exit, taking their status
 * with them. While such a process has children of the runtime, the runtime
 * holds SIGCHLD through the signal hub, so its children stay until
 * collected, and collects every other child as it exits, as the ignored
 * disposition would have; the disposition goes back with the last child.
 * A host handler with SA_NOCLDWAIT is left alone: taking the signal would
 * silence it, so those exits stay lost. */
#include "platform/process.h"

#include <tuz/memory.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/envlock.h"
#include "platform/environment.h"
#include "platform/locks.h"
#include "platform/signal.h"

extern char **environ;

namespace {

/* Default search path when PATH is unset, as execvp uses. */
constexpr char kDefaultPath[] = "/bin:/usr/bin";

/* Signals the runtime ignores, and SIGCHLD, which a host may ignore, set
 * back to their default for every child. */
constexpr int kResetSignals[] = {SIGPIPE, SIGCHLD};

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

/* The runtime's children from their spawn until they are reaped. Spawns
 * add theirs under the lock, so the collector never mistakes one for a
 * child of the host. */
struct ChildTable {
    tuzplatformmutex lock;  // zero-filled: ready
    int *pids;
    size_t count, capacity;
};
ChildTable gChildren;

bool childOfRuntime(int pid)
{
    for (size_t i = 0; i < gChildren.count; i++)
        if (gChildren.pids[i] == pid)
            return true;
    return false;
}

/* Adds pid; the caller holds the table lock. */
int addChild(int pid)
{
    if (gChildren.count == gChildren.capacity) {
        size_t capacity = gChildren.capacity ? gChildren.capacity * 2 : 16;
        void *grown = tuzRealloc(gChildren.pids, capacity * sizeof(int));
        if (!grown)
            return ENOMEM;
        gChildren.pids = static_cast<int *>(grown);
        gChildren.capacity = capacity;
    }
    gChildren.pids[gChildren.count++] = pid;
    return 0;
}

void removeChild(int pid)
{
    TuzPlatformLockGuard guard(&gChildren.lock);
    for (size_t i = 0; i < gChildren.count; i++)
        if (gChildren.pids[i] == pid) {
            gChildren.pids[i] = gChildren.pids[--gChildren.count];
            return;
        }
}

/* Collects every exited child that is not the runtime's, as an ignored
 * SIGCHLD would have: the children the kernel lists for each thread. */
void collectOthers()
{
    TuzPlatformLockGuard guard(&gChildren.lock);
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[4096];
        ssize_t n;
        while ((n = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
        }
        close(fd);
        text[n > 0 ? n : 0] = 0;
        for (char *p = text; *p;) {
            char *end;
            long pid = strtol(p, &end, 10);
            if (end == p)
                break;
            siginfo_t info;
            if (pid > 0 && !childOfRuntime((int)pid))
                waitChild((int)pid, &info, WEXITED | WNOHANG);
            p = end;
        }
    }
    closedir(tasks);
}

/* Runs on the hub thread for each SIGCHLD while the runtime holds it. */
void onChildSignal(void *, int signo, uint32_t)
{
    if (signo == SIGCHLD)
        collectOthers();
}

/* Who holds SIGCHLD: every child from its spawn until it is reaped (or its
 * spawn failed) counts, and the hold is taken on the first spawn that finds
 * the signal ignored. */
struct ChildSignal {
    tuzplatformmutex lock;  // zero-filled: ready; taken before the hub's
    uint32_t children;
    bool held;
    tuzplatformsignalsub sub;
};
ChildSignal gChildSignal;

void holdChildSignal()
{
    TuzPlatformLockGuard guard(&gChildSignal.lock);
    gChildSignal.children++;
    if (gChildSignal.held || !tuzPlatformSignalChildrenCollected())
        return;
    tuzPlatformSignalSubscribe(&gChildSignal.sub, onChildSignal, nullptr);
    if (tuzPlatformSignalSet(&gChildSignal.sub, SIGCHLD, TUZ_PSIG_HANDLE).Code == 0)
        gChildSignal.held = true;
    else
        tuzPlatformSignalUnsubscribe(&gChildSignal.sub);
}

void releaseChildSignal()
{
    TuzPlatformLockGuard guard(&gChildSignal.lock);
    if (--gChildSignal.children || !gChildSignal.held)
        return;
    tuzPlatformSignalUnsubscribe(&gChildSignal.sub);
    gChildSignal.held = false;
    // Children of the host that ended while the signal was held would stay
    // zombies now that the kernel collects again only new exits.
    collectOthers();
}

tuzsyserr spawnChild(const tuzplatformspawn *spawn, int *pid);

/* Reports errno on the close-on-exec pipe and ends the forked child. */
[[noreturn]] void failLaunch(int report, int err)
{
    ssize_t n = write(report, &err, sizeof err);
    (void)n;
    _exit(127);
}

/* The forked child of tuzPlatformOpenDefault, which the parent reaps at
 * once: a new session whose own child runs the opener and is inherited by
 * the system when the session leader leaves. Only async-signal-safe calls:
 * the parent may have had other threads. */
[[noreturn]] void launchOpener(cstr path, char *const *argv, char *const *envp, int report, const sigset_t *reset)
{
    if (setsid() < 0)
        failLaunch(report, errno);
    pid_t opener = fork();
    if (opener < 0)
        failLaunch(report, errno);
    if (opener > 0)
        _exit(0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0)
            continue;
        if (sigismember(reset, sig) || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL))
            sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0)
        failLaunch(report, errno);
    if (report > 3)
        close_range(3, (unsigned)report - 1, 0);
    close_range((unsigned)report + 1, ~0u, 0);
    execve(path, argv, envp);
    failLaunch(report, errno);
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
    holdChildSignal();
    tuzsyserr err = spawnChild(spawn, pid);
    if (err.Code != 0)
        releaseChildSignal();
    return err;
}

void tuzPlatformProcessReap(int pid, bool block)
{
    siginfo_t info;
    waitChild(pid, &info, WEXITED | (block ? 0 : WNOHANG));
    removeChild(pid);
    releaseChildSignal();
}

}  // extern "C"

namespace {

tuzsyserr spawnChild(const tuzplatformspawn *spawn, int *pid)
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
    {
        TuzPlatformLockGuard table(&gChildren.lock);
        rc = posix_spawn(&child, spawn->Path, &setup.actions, &setup.attr,
                         const_cast<char *const *>(spawn->Argv), envp);
        if (rc == 0 && addChild(child) != 0) {
            // Untracked, the child could be collected as the host's.
            kill(child, SIGKILL);
            siginfo_t info;
            waitChild(child, &info, WEXITED);
            rc = ENOMEM;
        }
    }
    tuzFree(merged);
    if (rc == 0)
        *pid = (int)child;
    return fileError(rc);
}

}  // namespace

extern "C" {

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

tuzsyserr tuzPlatformProcessSignal(int pid, tuzplatformstop signal, bool group)
{
    int sig = signal == TUZ_PLATFORM_SIGNAL_INTERRUPT   ? SIGINT
              : signal == TUZ_PLATFORM_SIGNAL_TERMINATE ? SIGTERM
                                                        : SIGKILL;
    int rc = group ? killpg(pid, sig) : kill(pid, sig);
    // A stopped process acts on nothing but SIGKILL until it continues.
    if (rc == 0 && sig != SIGKILL)
        group ? killpg(pid, SIGCONT) : kill(pid, SIGCONT);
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

tuzsyserr tuzPlatformFdSetNonblock(int fd, bool on, bool *was)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return fileError(errno);
    if (was)
        *was = flags & O_NONBLOCK;
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0)
        return fileError(errno);
    return {};
}

tuzsyserr tuzPlatformProcessExitFd(int pid, int *fd)
{
    /* Close-on-exec by definition. */
    *fd = (int)syscall(SYS_pidfd_open, pid, 0);
    return fileError(*fd >= 0 ? 0 : errno);
}

tuzsyserr tuzPlatformOpenDefault(cstr target)
{
    str path;
    if (tuzsyserr err = tuzPlatformProcessResolve("xdg-open", &path); err.Code != 0)
        return err;
    sigset_t reset;
    sigemptyset(&reset);
    for (int sig : kResetSignals)
        sigaddset(&reset, sig);
    for (uint64_t ignored = tuzPlatformSignalHubIgnored(); ignored; ignored &= ignored - 1)
        sigaddset(&reset, std::countr_zero(ignored) + 1);
    // The report pipe's write end stays above 2, so the child's standard
    // descriptors never replace it.
    int fds[2];
    int err = pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
    for (int i = 0; i < 2 && err == 0; i++) {
        if (fds[i] > 2)
            continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        err = moved < 0 ? errno : 0;
        close(fds[i]);
        fds[i] = moved;
    }
    if (err != 0) {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        tuzFree(path);
        return fileError(err);
    }
    const char *argv[] = {"xdg-open", target, nullptr};
    sigset_t all, old;
    sigfillset(&all);
    pid_t leader;
    {
        // No handler of this process may run in the child before exec.
        TuzEnvLockGuard lock;
        pthread_sigmask(SIG_SETMASK, &all, &old);
        leader = fork();
        if (leader == 0)
            launchOpener(path, const_cast<char *const *>(argv), environ, fds[1], &reset);
        err = leader < 0 ? errno : 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    tuzFree(path);
    close(fds[1]);
    if (err == 0) {
        // The end of the pipe: the opener is running (its exec closed the
        // last write end); a number: why it could not start.
        int childErr = 0;
        ssize_t n;
        while ((n = read(fds[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
        }
        err = n == (ssize_t)sizeof childErr ? childErr : 0;
        siginfo_t info;
        waitChild(leader, &info, WEXITED);
    }
    close(fds[0]);
    return fileError(err);
}

uint64_t tuzPlatformProcessSelfId(void) { return uint64_t(getpid()); }

}  // extern "C"
