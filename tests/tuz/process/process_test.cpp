// Processes: configuration and Spawn's validation order, program lookup,
// standard streams, environment, pipes, waits, stops and the exit record,
// with /bin/sh and python3 as children. The children signal readiness on
// their output, so nothing here sleeps.
// ctest-label: concurrency
#include <tuz/file.h>
#include <tuz/future.h>
#include <tuz/memory.h>
#include <tuz/process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "tuz/expect_error.h"
#include "tuz/peer_util.h"
#include "process/process_internal.h"
#include "tuz/process/process_test_util.h"

namespace {

// Drives the process API against real children: most tests build a Command, spawn it, exchange
// bytes over its pipes, wait, and compare the exit status. Children print a line such as "ready"
// or block on stdin, which gives the tests a known point from which to signal, cancel or close.
// Refused calls are checked through the pending error, so that check has to follow the call
// directly. Several tests change state of the whole test process, such as PATH, environment
// variables, the signal mask or the SIGPIPE action, and put it back before they end.
constexpr const char *kDomain = "tuz.process";

// Supplies the shared domain, so a caller names only what differs. Call it before another library
// call can replace the pending error.
void expectProcessError(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    expectError({kind, kDomain, code, operation, message});
}

TEST(ProcessConfig, InitSetsTheDefaults)
{
    xprocessconfig c;
    // Filling the struct with a nonzero pattern first makes a field that the init leaves untouched
    // show up as garbage instead of passing as a zero default.
    memset(&c, 0xAB, sizeof c);
    ASSERT_TRUE(tuzProcessConfigInit(&c));
    EXPECT_EQ(c.Target, XPROCESS_EXEC);
    EXPECT_EQ(c.Program, nullptr);
    EXPECT_TRUE(c.InheritEnv);
    EXPECT_TRUE(c.NewGroup);
    EXPECT_FALSE(c.Terminal);
    EXPECT_EQ(c.Columns, 120u);
    EXPECT_EQ(c.Rows, 30u);
    EXPECT_EQ(c.Stdin.Mode, XPROCESS_IO_INHERIT);
    EXPECT_EQ(c.Stderr.Mode, XPROCESS_IO_INHERIT);

    ASSERT_TRUE(tuzProcessShellConfigInit(&c, "echo hi"));
    EXPECT_EQ(c.Target, XPROCESS_SHELL);
    EXPECT_STREQ(c.Command, "echo hi");

    EXPECT_FALSE(tuzProcessConfigInit(nullptr));
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "config.init", "process config output is null");
    // The error is only cleared here, so that it does not stay pending for a later check.
    EXPECT_FALSE(tuzProcessShellConfigInit(nullptr, "x"));
    tuzClearError();
}

TEST(ProcessSpawn, ValidationRunsInOrder)
{
    // These arrays are static so that the lambdas below can name them without a capture; only a
    // lambda without captures converts to the plain function pointer in Case.
    static const cstr nullArg[] = {"a", nullptr};
    static const xprocessenv eqName[] = {{"A=B", "1"}};
    static const xprocessenv emptyName[] = {{"", "1"}};
    static const xprocessenv nullName[] = {{nullptr, "1"}};
    struct Case {
        const char *what;
        void (*change)(xprocessconfig &);
        xerrkind kind;
        int32_t code;
        cstr operation;
        cstr message;
    };
    // The order is target, command or program, arguments, environment, standard streams, console,
    // terminal. For example "null argument array" sets ArgCount to 2 and EnvCount to 1 with both
    // arrays null, and the expected error names the arguments, which proves they are checked
    // before the environment.
    const Case cases[] = {
        // Each case also breaks every later rule, so only the first may fire.
        {"target 2", [](xprocessconfig &c) { c.Target = (xprocesstarget)2; c.Program = nullptr; },
         XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.target", "process target is invalid"},
        {"empty shell command", [](xprocessconfig &c) { c.Target = XPROCESS_SHELL; c.Command = ""; c.ArgCount = 1; },
         XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.command", "shell process requires a command"},
        {"null program", [](xprocessconfig &c) { c.Program = nullptr; c.ArgCount = 1; },
         XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.program", "direct process requires a program"},
        {"empty program", [](xprocessconfig &c) { c.Program = ""; },
         XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.program", "direct process requires a program"},
        {"null argument array", [](xprocessconfig &c) { c.ArgCount = 2; c.EnvCount = 1; },
         XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.args", "process argument array is null"},
        {"null argument", [](xprocessconfig &c) { c.Args = nullArg; c.ArgCount = 2; c.EnvCount = 1; },
         XERR_ARGUMENT, XPROCESS_ERROR_COMMAND, "spawn.args", "process argument is null"},
        {"null environment", [](xprocessconfig &c) { c.EnvCount = 1; c.Stdout.Mode = XPROCESS_IO_MERGE; },
         XERR_ARGUMENT, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment array is null"},
        {"name with =", [](xprocessconfig &c) { c.Env = eqName; c.EnvCount = 1; c.Stdout.Mode = XPROCESS_IO_MERGE; },
         XERR_VALUE, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment name is invalid"},
        {"empty name", [](xprocessconfig &c) { c.Env = emptyName; c.EnvCount = 1; },
         XERR_VALUE, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment name is invalid"},
        {"null name", [](xprocessconfig &c) { c.Env = nullName; c.EnvCount = 1; },
         XERR_VALUE, XPROCESS_ERROR_ENVIRONMENT, "spawn.environment", "process environment name is invalid"},
        {"stdout merge", [](xprocessconfig &c) { c.Stdout.Mode = XPROCESS_IO_MERGE; c.NewConsole = c.HideWindow = true; },
         XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.stdio", "process standard stream config is invalid"},
        {"stdin merge", [](xprocessconfig &c) { c.Stdin.Mode = XPROCESS_IO_MERGE; },
         XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.stdio", "process standard stream config is invalid"},
        {"stderr mode 5", [](xprocessconfig &c) { c.Stderr.Mode = (xprocessiomode)5; },
         XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.stdio", "process standard stream config is invalid"},
        {"handle -1", [](xprocessconfig &c) { c.Stdin = {XPROCESS_IO_HANDLE, -1}; },
         XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.stdio", "process standard stream config is invalid"},
        {"console and hidden", [](xprocessconfig &c) { c.NewConsole = c.HideWindow = true; c.Terminal = true; },
         XERR_VALUE, XPROCESS_ERROR_CONFIG, "spawn.console", "new console and hidden window are mutually exclusive"},
        {"terminal and hidden", [](xprocessconfig &c) { c.Terminal = c.HideWindow = true; c.Columns = 0; },
         XERR_VALUE, XPROCESS_ERROR_TERMINAL, "spawn.terminal", "terminal cannot use new-console or hidden-window mode"},
        {"terminal columns 0", [](xprocessconfig &c) { c.Terminal = true; c.Columns = 0; },
         XERR_RANGE, XPROCESS_ERROR_TERMINAL, "spawn.terminal", "terminal dimensions must be between 1 and 32767"},
        {"terminal rows 32768", [](xprocessconfig &c) { c.Terminal = true; c.Rows = 32768; },
         XERR_RANGE, XPROCESS_ERROR_TERMINAL, "spawn.terminal", "terminal dimensions must be between 1 and 32767"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        xprocessconfig c;
        tuzProcessConfigInit(&c);
        // Every case starts from a fresh config with a valid program, so whatever is refused comes
        // from the change alone.
        c.Program = "/bin/true";
        k.change(c);
        EXPECT_EQ(tuzProcessSpawn(&c), nullptr);
        expectProcessError(k.kind, k.code, k.operation, k.message);
    }
    // With no config there is no field to blame, so the operation is plain "spawn".
    EXPECT_EQ(tuzProcessSpawn(nullptr), nullptr);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "spawn", "process config is null");
}

TEST(ProcessSpawn, ProgramLookupSkipsDirectoriesAndNonExecutables)
{
    // The three directories hold, in PATH order, a directory called tool, a plain file called tool
    // and a runnable tool; lookup has to pass over the first two.
    TempDir dir("process_lookup");
    for (const char *sub : {"a", "b", "c"})
        std::filesystem::create_directories(dir.path / sub);
    std::filesystem::create_directories(dir.path / "a" / "tool");  // a directory named like the program
    {
        // Each stream is a temporary that closes at the end of its statement. The script must be
        // written out and closed before it is run, since Linux refuses to execute a file that is
        // open for writing.
        std::ofstream(dir.path / "b" / "tool") << "#!/bin/sh\necho plain file\n";  // not executable
        std::ofstream(dir.path / "c" / "tool") << "#!/bin/sh\necho found in c\n";
    }
    chmod((dir.path / "c" / "tool").c_str(), 0755);
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = getenv("PATH");
    std::string path = (dir.path / "a").string() + ":" + (dir.path / "b").string();
    setenv("PATH", path.c_str(), 1);
    xprocessconfig c;
    tuzProcessConfigInit(&c);
    c.Program = "tool";
    // With only a and b on PATH nothing can be run, so lookup fails as a whole instead of
    // reporting the directory or the plain file it met.
    EXPECT_EQ(tuzProcessSpawn(&c), nullptr);
    expectError({XERR_NOT_FOUND, kDomain, XPROCESS_ERROR_COMMAND, "spawn.command",
                 "process program could not be resolved"});

    setenv("PATH", (path + ":" + (dir.path / "c").string()).c_str(), 1);
    c.Stdout.Mode = XPROCESS_IO_PIPE;
    ProcessPtr p(tuzProcessSpawn(&c));
    // The child is already started and needs no PATH of its own: its interpreter is an absolute
    // path and echo is built into the shell.
    setenv("PATH", "/nonexistent", 1);
    c.Program = "no-such-program-anywhere";
    EXPECT_EQ(tuzProcessSpawn(&c), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_NOT_FOUND);
    // 2 is ENOENT, and the error's data repeats it as text.
    EXPECT_EQ(tuzErrorSystemCode(e), 2);
    EXPECT_STREQ(tuzErrorData(e), "errno=2");
    tuzClearError();
    // Restored ahead of the assertion on p, which would leave the test at once if it failed.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(readAll(p.get(), XPROCESS_STDOUT), "found in c\n");
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
}

TEST(ProcessSpawn, ExitCodesAndSignals)
{
    struct Case {
        const char *script;
        xprocessexitkind kind;
        int32_t code;
        int32_t signal;
    };
    // Code and Signal exclude each other: an exit leaves Signal at 0, a signal leaves Code at -1.
    // 255 must therefore stay 255, since read as a signed byte it would turn into the -1 of a
    // signalled child. $$ is the shell's own pid, so the signal hits the very process being waited
    // for.
    const Case cases[] = {
        {"exit 0", XPROCESS_EXIT_CODE, 0, 0},
        {"exit 3", XPROCESS_EXIT_CODE, 3, 0},
        {"exit 255", XPROCESS_EXIT_CODE, 255, 0},
        {"kill -TERM $$", XPROCESS_EXIT_SIGNAL, -1, SIGTERM},
        {"kill -KILL $$", XPROCESS_EXIT_SIGNAL, -1, SIGKILL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        Command cmd = sh(k.script);
        ProcessPtr p = spawn(cmd.config);
        ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
        EXPECT_EQ(tuzProcessState(p.get()), XPROCESS_EXITED);
        xprocessstatus s = statusOf(p.get());
        EXPECT_EQ(s.Kind, k.kind);
        EXPECT_EQ(s.Code, k.code);
        EXPECT_EQ(s.Signal, k.signal);
        // The child signalled itself; Stop records only stop calls made through the process
        // object.
        EXPECT_EQ(s.Stop, XPROCESS_STOP_NONE);
        EXPECT_FALSE(s.CoreDumped);
    }
}

TEST(ProcessSpawn, CoreDumpIsReported)
{
    // SIGQUIT dumps core by default; the limit decides whether a core is written.
    Command cmd = sh("ulimit -c unlimited 2>/dev/null; kill -QUIT $$");
    TempDir dir("process_core");
    // A relative core pattern writes into the working directory, so a core lands in the temporary
    // directory, where the loop below can find it.
    cmd.config.WorkDir = dir.path.c_str();
    ProcessPtr p = spawn(cmd.config);
    ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    xprocessstatus s = statusOf(p.get());
    EXPECT_EQ(s.Kind, XPROCESS_EXIT_SIGNAL);
    EXPECT_EQ(s.Signal, SIGQUIT);
    EXPECT_EQ(s.Code, -1);
    // Whether a core appears depends on the machine, so the flag is compared with what is found on
    // disk and not with a fixed value.
    bool coreFile = false;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path))
        coreFile |= entry.path().filename().string().rfind("core", 0) == 0;
    EXPECT_EQ(s.CoreDumped, coreFile);
}

TEST(ProcessPipes, EchoesOneMebibyteThroughPython)
{
    Command cmd = python("import sys; sys.stdout.buffer.write(sys.stdin.buffer.read())");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    // One mebibyte is well beyond the default capacity of a Linux pipe, so the data has to pass in
    // many pieces.
    std::string input(1 << 20, '\0');
    // i * 131 alone repeats every 256 bytes, which would hide a lost block of 4096. The second
    // term shifts the pattern as it goes: byte 0 is 0 but byte 4096 is 4.
    for (size_t i = 0; i < input.size(); i++)
        input[i] = (char)(i * 131 + i / 977);
    // Python answers only after the end of its input, so the close is what lets the read on the
    // main thread finish. Writing on a second thread keeps both directions moving at once.
    std::thread writer([&] {
        writeAll(p.get(), input);
        EXPECT_TRUE(tuzProcessClose(p.get(), XPROCESS_STDIN));
    });
    std::string out = readAll(p.get(), XPROCESS_STDOUT);
    writer.join();
    EXPECT_EQ(out.size(), input.size());
    // A plain truth check, so that a mismatch does not print two strings of a mebibyte each.
    EXPECT_TRUE(out == input);
    EXPECT_EQ(readAll(p.get(), XPROCESS_STDERR), "");
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_EQ(statusOf(p.get()).Code, 0);
}

TEST(ProcessPipes, MergeNullAndHandleModes)
{
    {
        Command cmd = sh("echo out; echo err >&2; cat");
        cmd.config.Stdout.Mode = XPROCESS_IO_PIPE;
        cmd.config.Stderr.Mode = XPROCESS_IO_MERGE;
        cmd.config.Stdin.Mode = XPROCESS_IO_NULL;  // cat sees the end at once
        ProcessPtr p = spawn(cmd.config);
        // Only a piped stream has a descriptor on this side: the merged stderr and the null stdin
        // give -1. stdout is at least 3 because 0 to 2 are the test's own.
        EXPECT_EQ(tuzProcessStreamNative(p.get(), XPROCESS_STDERR), -1);
        EXPECT_EQ(tuzProcessStreamNative(p.get(), XPROCESS_STDIN), -1);
        EXPECT_GE(tuzProcessStreamNative(p.get(), XPROCESS_STDOUT), 3);
        // Both streams end in one pipe, so the lines keep the order in which the shell wrote them.
        EXPECT_EQ(readAll(p.get(), XPROCESS_STDOUT), "out\nerr\n");
        EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    }
    {
        TempDir dir("process_handle");
        std::string path = (dir.path / "out.txt").string();
        xfile *file = tuzOpen(path.c_str(), XFILE_WRITE | XFILE_CREATE);
        ASSERT_NE(file, nullptr);
        Command cmd = sh("echo to-file; echo err-too >&2");
        cmd.config.Stdout = tuzProcessFile(file);
        // Merge follows stdout wherever it goes, here into the file and above into a pipe.
        cmd.config.Stderr.Mode = XPROCESS_IO_MERGE;
        ProcessPtr p = spawn(cmd.config);
        tuzClose(file);  // the child has its own copy
        EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
        EXPECT_EQ(slurp(path), "to-file\nerr-too\n");
    }
    // A null file still yields a config, but with handle -1, a value that spawn refuses for a
    // handle stream, as the validation table shows.
    xprocessio bad = tuzProcessFile(nullptr);
    EXPECT_EQ(bad.Mode, XPROCESS_IO_HANDLE);
    EXPECT_EQ(bad.Handle, -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "file", "process file is invalid");

    Command cmd = sh("true");
    // The number is not negative and so passes validation, but no such descriptor is open. The
    // failure comes when the stream is prepared, hence XERR_IO and an operation naming stdout.
    cmd.config.Stdout = {XPROCESS_IO_HANDLE, 987654};
    EXPECT_EQ(tuzProcessSpawn(&cmd.config), nullptr);
    expectError({XERR_IO, kDomain, XPROCESS_ERROR_PIPE, "spawn.stdout", "process stdout could not be prepared"});
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalsAndNoMask)
{
    // The runtime ignores SIGPIPE and this thread blocks SIGUSR1; the child
    // gets neither.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // The block has to be in force while spawn runs, since a child normally takes over the mask of
    // the thread that starts it. The old mask returns right after.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // cat is started directly, so /proc/self is the spawned child itself and no shell in between
    // can alter its signals.
    Command cmd("/bin/cat", {"/proc/self/status"});
    cmd.config.Stdout.Mode = XPROCESS_IO_PIPE;
    ProcessPtr p = spawn(cmd.config);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::string status = readAll(p.get(), XPROCESS_STDOUT);
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    size_t ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    // The offset 8 is the length of "SigIgn:\t". The mask is hexadecimal with signal n at bit n -
    // 1, so SIGPIPE, 13, is bit 12, or 0x1000.
    unsigned long long ignored = strtoull(status.c_str() + ign + 8, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
}

TEST(ProcessSpawn, ChildDescriptorsAreExactlyTheStandardThree)
{
    // Neither a descriptor the application opened without close-on-exec nor
    // another child's pipes may reach the child. Once cat has echoed a line
    // its loader is done and it blocks on its stdin pipe, so its descriptor
    // table is stable to read.
    int leaked = open("/dev/null", O_RDONLY);
    // Were one of 0 to 2 closed in the test process, open would return that number and a leak
    // could not be told from a standard stream.
    ASSERT_GE(leaked, 3);
    Command other = sh("cat >/dev/null");
    other.pipes();
    // Its pipe ends stay open here while the second child starts, which makes them candidates for
    // a leak.
    ProcessPtr holder = spawn(other.config);
    Command cmd("/bin/cat", {});
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    // Closed only after the spawn, because the descriptor has to be open at that moment to test
    // anything.
    close(leaked);
    writeAll(p.get(), "up\n");
    ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "up");
    std::set<std::string> fds;
    std::string fdDir = "/proc/" + std::to_string(tuzProcessId(p.get())) + "/fd";
    DIR *d = opendir(fdDir.c_str());
    ASSERT_NE(d, nullptr);
    // Skips the entries "." and ".."; the other names are descriptor numbers.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            fds.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    // Both children read until their input ends, so the waits below would not return without these
    // two closes.
    tuzProcessClose(p.get(), XPROCESS_STDIN);
    tuzProcessClose(holder.get(), XPROCESS_STDIN);
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_EQ(tuzProcessWait(holder.get()), XWAIT_OK);
}

TEST(ProcessSpawn, EnvironmentOverridesByExactName)
{
    setenv("TUZ_PROCESS_KEEP", "parent", 1);
    setenv("TUZ_PROCESS_DROP", "parent", 1);
    setenv("TUZ_PROCESS_SWAP", "parent", 1);
    // For one name the last entry wins, and a null value removes the name: SWAP ends as "last",
    // DROP loses its inherited value, GONE loses the "x" set just before it. An empty string is a
    // value and not a removal. The lower-case name is a variable of its own.
    const xprocessenv env[] = {
        {"TUZ_PROCESS_SWAP", "first"}, {"tuz_process_swap", "lower"}, {"TUZ_PROCESS_SWAP", "last"},
        {"TUZ_PROCESS_DROP", nullptr}, {"TUZ_PROCESS_EMPTY", ""},     {"TUZ_PROCESS_GONE", "x"},
        {"TUZ_PROCESS_GONE", nullptr},
    };
    Command cmd("/usr/bin/env", {});
    cmd.config.Stdout.Mode = XPROCESS_IO_PIPE;
    cmd.config.Env = env;
    cmd.config.EnvCount = sizeof env / sizeof env[0];
    ProcessPtr p = spawn(cmd.config);
    std::string out = readAll(p.get(), XPROCESS_STDOUT);
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    std::set<std::string> lines;
    // Cuts the output at each newline; text after the last newline would be dropped, but env ends
    // every line with one.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.insert(out.substr(at, end - at));
    EXPECT_TRUE(lines.count("TUZ_PROCESS_KEEP=parent"));
    EXPECT_TRUE(lines.count("TUZ_PROCESS_SWAP=last"));
    EXPECT_TRUE(lines.count("tuz_process_swap=lower"));
    EXPECT_TRUE(lines.count("TUZ_PROCESS_EMPTY="));
    EXPECT_TRUE(lines.count("PATH=" + std::string(getenv("PATH"))));
    // Looks for the name with its "=" at the start of a line, so a removed variable is caught
    // whatever value it carries.
    for (const std::string &line : lines) {
        EXPECT_NE(line.rfind("TUZ_PROCESS_DROP=", 0), 0u) << line;
        EXPECT_NE(line.rfind("TUZ_PROCESS_GONE=", 0), 0u) << line;
    }

    // Without inheritance the child sees exactly the entries.
    cmd.config.InheritEnv = false;
    ProcessPtr q = spawn(cmd.config);
    // Here the order counts too: SWAP appears where its last entry stood, after the lower-case
    // name and not before it. DROP and GONE leave nothing behind.
    EXPECT_EQ(readAll(q.get(), XPROCESS_STDOUT), "tuz_process_swap=lower\nTUZ_PROCESS_SWAP=last\nTUZ_PROCESS_EMPTY=\n");
    EXPECT_EQ(tuzProcessWait(q.get()), XWAIT_OK);
    // No inheritance and no entries means an empty environment, not a fallback to the parent's.
    cmd.config.EnvCount = 0;
    ProcessPtr r = spawn(cmd.config);
    EXPECT_EQ(readAll(r.get(), XPROCESS_STDOUT), "");
    EXPECT_EQ(tuzProcessWait(r.get()), XWAIT_OK);
    // These were set in the test process itself and would otherwise reach the children of later
    // tests.
    unsetenv("TUZ_PROCESS_KEEP");
    unsetenv("TUZ_PROCESS_DROP");
    unsetenv("TUZ_PROCESS_SWAP");
}

TEST(ProcessSpawn, WorkDirArg0AndShellCommandBytes)
{
    TempDir dir("process_cwd");
    {
        Command cmd("/bin/sh", {"-c", "pwd; echo $0"});
        // The file that runs is still /bin/sh; only argv[0] changes. With -c and no further
        // arguments the shell reports argv[0] as $0.
        cmd.config.Arg0 = "custom-name";
        cmd.config.WorkDir = dir.path.c_str();
        cmd.config.Stdout.Mode = XPROCESS_IO_PIPE;
        ProcessPtr p = spawn(cmd.config);
        // The path is resolved first, in case the temporary directory is reached through a
        // symbolic link.
        EXPECT_EQ(readAll(p.get(), XPROCESS_STDOUT),
                  std::filesystem::canonical(dir.path).string() + "\ncustom-name\n");
        EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    }
    {
        xprocessconfig c;
        // The string must reach the shell byte for byte. printf repeats its format for each
        // argument, giving "a  b|" with both spaces and then c"d|, while the quoted & stays text
        // and the bare && joins the two commands.
        tuzProcessShellConfigInit(&c, "printf '%s|' \"a  b\" 'c\"d' && printf 'e&f'");
        c.Stdout.Mode = XPROCESS_IO_PIPE;
        ProcessPtr p = spawn(c);
        EXPECT_EQ(readAll(p.get(), XPROCESS_STDOUT), "a  b|c\"d|e&f");
        EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    }
    Command missing = sh("true");
    // The shell itself exists, so the not-found error comes from the directory. It is reported by
    // spawn as a null process, not later as an exit code of the child.
    missing.config.WorkDir = "/nonexistent/dir";
    EXPECT_EQ(tuzProcessSpawn(&missing.config), nullptr);
    expectError({XERR_NOT_FOUND, kDomain, XPROCESS_ERROR_SPAWN, "spawn.exec", "process could not be started"});
}

TEST(ProcessPipes, ArgumentAndClosedErrors)
{
    Command cmd = sh("read line; echo \"got $line\"");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    char buf[8];
    EXPECT_EQ(tuzProcessRead(nullptr, XPROCESS_STDOUT, buf, 8), -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "read", "process read argument is invalid");
    // stdin is a valid stream, but it only goes towards the child, so reading it is an argument
    // error.
    EXPECT_EQ(tuzProcessRead(p.get(), XPROCESS_STDIN, buf, 8), -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "read", "process read argument is invalid");
    // The child has printed nothing yet and waits for a line, so a read of zero bytes must return
    // at once instead of blocking.
    EXPECT_EQ(tuzProcessRead(p.get(), XPROCESS_STDOUT, buf, 0), 0);
    EXPECT_EQ(tuzProcessWrite(p.get(), nullptr, 1), -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "write", "process write argument is invalid");
    EXPECT_EQ(tuzProcessWrite(p.get(), "", 0), 0);
    // 3 is one past the last of the three streams.
    EXPECT_FALSE(tuzProcessClose(p.get(), (xprocessstream)3));
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "close", "process close argument is invalid");

    EXPECT_TRUE(tuzProcessClose(p.get(), XPROCESS_STDERR));
    EXPECT_TRUE(tuzProcessClose(p.get(), XPROCESS_STDERR));  // again: nothing to close
    EXPECT_EQ(tuzProcessStreamNative(p.get(), XPROCESS_STDERR), -1);
    // A stream closed on this side is an error, which keeps it apart from an output that has
    // simply ended.
    EXPECT_EQ(tuzProcessRead(p.get(), XPROCESS_STDERR, buf, 8), -1);
    expectProcessError(XERR_CLOSED, XPROCESS_ERROR_READ, "read", "process pipe is closed");

    // The refused and empty writes above put nothing into the pipe, so this is the first line the
    // child sees.
    writeAll(p.get(), "x\n");
    EXPECT_EQ(readAll(p.get(), XPROCESS_STDOUT), "got x\n");
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    // The waiter closed stdin at the exit.
    EXPECT_EQ(tuzProcessWrite(p.get(), "y", 1), -1);
    expectProcessError(XERR_CLOSED, XPROCESS_ERROR_WRITE, "write", "process pipe is closed");
}

TEST(ProcessPipes, WriteToAGoneReaderIsAnErrorEvenWithDefaultSigpipe)
{
    struct sigaction dfl = {}, old;
    dfl.sa_handler = SIG_DFL;
    // Under the default action a SIGPIPE would end the whole test process, so the write has to
    // deal with the signal itself.
    sigaction(SIGPIPE, &dfl, &old);
    // The child closes its stdin and keeps running.
    Command cmd = sh("exec 0<&-; echo ready; exec sleep 300");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    // The shell prints this after closing its stdin, so from here on the pipe has no reader. The
    // child must stay alive, because its exit would close the pipe on this side and give the other
    // error, "process pipe is closed".
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
    EXPECT_EQ(tuzProcessWrite(p.get(), "data", 4), -1);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), XPROCESS_ERROR_WRITE);
    // The library reports a broken pipe as 109, not as Linux's EPIPE, which is 32.
    EXPECT_EQ(tuzErrorSystemCode(e), 109);
    EXPECT_STREQ(tuzErrorMessage(e), "process input write failed");
    tuzClearError();
    sigset_t pending;
    // A SIGPIPE held back during the write must also be consumed; left pending, it would strike as
    // soon as it was unblocked.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(tuzProcessKill(p.get()));
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
}

// A child that never reads cannot hold a bounded write: the time or the
// token ends it with what the pipe took, and the end blocks again after.
TEST(ProcessPipes, BoundedWriteEndsAtItsTimeOrToken)
{
    EXPECT_EQ(tuzProcessWriteForCancel(nullptr, "x", 1, 0, nullptr), -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "write.cancel", "process write argument is invalid");

    Command cmd = sh("echo ready; exec sleep 300");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
    EXPECT_EQ(tuzProcessWriteForCancel(p.get(), nullptr, 1, 0, nullptr), -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "write.cancel", "process write argument is invalid");
    // -2 is refused as a time, whereas 0, used in the next call, is a valid one.
    EXPECT_EQ(tuzProcessWriteForCancel(p.get(), "x", 1, -2, nullptr), -1);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "write.cancel", "process write argument is invalid");
    // Nothing to write is a success even with no time at all, not a timeout.
    EXPECT_EQ(tuzProcessWriteForCancel(p.get(), "", 0, 0, nullptr), 0);

    const std::string big(size_t(4) << 20, 'b');  // far more than a pipe holds
    // A timed-out write returns the bytes the pipe accepted and still leaves an error pending. A
    // caller must therefore compare the count with the size; a positive result does not mean that
    // everything went out.
    const int64_t taken = tuzProcessWriteForCancel(p.get(), big.data(), big.size(), 50, nullptr);
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, int64_t(big.size()));
    expectProcessError(XERR_TIMEOUT, XPROCESS_ERROR_WRITE, "write.cancel", "process input write timed out");

    xcancel *token = tuzCancelCreate();
    std::thread canceller([&] { tuzCancelRequest(token); });
    // The pipe is still full from the write before, so no byte can go and the count is 0 with a
    // cancelled error. The outcome is the same whether the request comes before the write starts
    // or while it waits.
    EXPECT_EQ(tuzProcessWriteForCancel(p.get(), big.data(), big.size(), TUZ_WAIT_FOREVER, token), 0);  // pipe full
    expectProcessError(XERR_CANCELLED, XPROCESS_ERROR_WRITE, "write.cancel", "process input write was cancelled");
    // The token may go only after the thread that uses it has ended.
    canceller.join();
    tuzCancelDestroy(token);

    // The time limit must not leave the descriptor non-blocking, or a later plain write to a full
    // pipe would fail instead of waiting.
    const int flags = fcntl(int(tuzProcessStreamNative(p.get(), XPROCESS_STDIN)), F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_FALSE(flags & O_NONBLOCK);
    EXPECT_TRUE(tuzProcessKill(p.get()));
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
}

// With a reader, a bounded write takes everything; a reader that has gone
// fails it as a plain write does.
TEST(ProcessPipes, BoundedWriteDeliversEverythingToAReader)
{
    Command cmd = sh("wc -c");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    // Three mebibytes do not fit the pipe at once, so the write has to wait for room and carry on
    // repeatedly.
    const std::string big(size_t(3) << 20, 'r');
    xcancel *token = tuzCancelCreate();
    // The token is never requested and the time is generous, so neither may cut the write short:
    // the full count comes back.
    EXPECT_EQ(tuzProcessWriteForCancel(p.get(), big.data(), big.size(), 60000, token), int64_t(big.size()));
    tuzCancelDestroy(token);
    EXPECT_EQ(tuzProcessWriteForCancel(p.get(), "tail", 4, TUZ_WAIT_FOREVER, nullptr), 4);
    // wc prints its count only after its input ends.
    EXPECT_TRUE(tuzProcessClose(p.get(), XPROCESS_STDIN));
    std::string count = readAll(p.get(), XPROCESS_STDOUT);
    // 3 * 1048576 + 4 = 3145732. stoul stops at the newline that follows the number.
    EXPECT_EQ(std::stoul(count), big.size() + 4) << count;
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);

    Command gone = sh("exec 0<&-; echo ready; exec sleep 300");
    gone.pipes();
    ProcessPtr q = spawn(gone.config);
    ASSERT_EQ(readLine(q.get(), XPROCESS_STDOUT), "ready");
    // A missing reader is reported as a failure with -1, not as a partial count, and well before
    // the time is up.
    EXPECT_EQ(tuzProcessWriteForCancel(q.get(), "data", 4, 1000, nullptr), -1);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), XPROCESS_ERROR_WRITE);
    EXPECT_EQ(tuzErrorSystemCode(e), 109);  // the broken pipe
    EXPECT_STREQ(tuzErrorMessage(e), "process input write failed");
    tuzClearError();
    EXPECT_TRUE(tuzProcessKill(q.get()));
    EXPECT_EQ(tuzProcessWait(q.get()), XWAIT_OK);
}

// Spins (yielding) until thread tid is blocked in read(2) on fd.
void waitBlockedInRead(pid_t tid, intptr_t fd)
{
    char want[32];
    // The syscall file of a blocked thread starts with the call's number and its arguments in
    // hexadecimal; read is 0 on x86-64. For descriptor 5 the wanted prefix is "0 0x5 ", and the
    // trailing space keeps 0x5 from matching 0x51.
    snprintf(want, sizeof want, "0 0x%lx ", (unsigned long)fd);
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    // There is no time limit, so the caller must be sure that the thread will reach that read and
    // stay in it.
    for (;;) {
        std::string now = slurp(path);
        if (now.rfind(want, 0) == 0)
            return;
        std::this_thread::yield();
    }
}

TEST(ProcessPipes, CloseDuringABlockedReadLetsTheReadFinish)
{
    Command cmd = sh("read line; printf \"$line\"");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    // Fetched before the close, after which the same call gives only -1.
    intptr_t fd = tuzProcessStreamNative(p.get(), XPROCESS_STDOUT);
    // 0 means the reader has not started. The thread stores its id before it reads, so the main
    // thread knows which one to watch.
    std::atomic<pid_t> readerTid{0};
    std::string got;
    std::thread reader([&] {
        readerTid = gettid();
        got = readAll(p.get(), XPROCESS_STDOUT);
    });
    while (readerTid.load() == 0)
        std::this_thread::yield();
    // Without this the close could come before the read, which would then be refused as closed,
    // and the case under test would not occur.
    waitBlockedInRead(readerTid.load(), fd);
    EXPECT_TRUE(tuzProcessClose(p.get(), XPROCESS_STDOUT));
    EXPECT_EQ(tuzProcessStreamNative(p.get(), XPROCESS_STDOUT), -1);
    // The child prints only after getting this line, so its output is certain to arrive after the
    // close.
    writeAll(p.get(), "late\n");
    reader.join();
    EXPECT_EQ(got, "late");  // the read in flight kept its descriptor
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    char c;
    // Only the read already under way was let through; a new one is refused.
    EXPECT_EQ(tuzProcessRead(p.get(), XPROCESS_STDOUT, &c, 1), -1);
    expectProcessError(XERR_CLOSED, XPROCESS_ERROR_READ, "read", "process pipe is closed");
}

TEST(ProcessWait, StatusTimeoutsAndCancellation)
{
    // The child blocks until its stdin closes, so it is certain to be running through all the
    // checks before that.
    Command cmd = sh("read x");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    xprocessstatus s;
    EXPECT_FALSE(tuzProcessStatus(p.get(), &s));
    expectProcessError(XERR_STATE, XPROCESS_ERROR_WAIT, "status", "process is still running");
    EXPECT_FALSE(tuzProcessStatus(p.get(), nullptr));
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "status", "process status argument is null");
    // A time of 0 is a poll: it answers at once with a timeout instead of an error.
    EXPECT_EQ(tuzProcessWaitFor(p.get(), 0), XWAIT_TIMEOUT);
    EXPECT_EQ(tuzProcessWaitFor(p.get(), 30), XWAIT_TIMEOUT);
    // A negative time of this kind is a wrong argument, so the result is XWAIT_ERROR and not a
    // timeout.
    EXPECT_EQ(tuzProcessWaitFor(p.get(), -5), XWAIT_ERROR);
    expectWaitError();
    EXPECT_EQ(tuzProcessWaitForCancel(p.get(), 0, nullptr), XWAIT_TIMEOUT);

    xcancel *token = tuzCancelCreate();
    std::thread canceller([&] { tuzCancelRequest(token); });
    EXPECT_EQ(tuzProcessWaitForCancel(p.get(), TUZ_WAIT_FOREVER, token), XWAIT_CANCELLED);
    canceller.join();
    // A request stays set on the token, so a second wait that would otherwise last forever is
    // cancelled too.
    EXPECT_EQ(tuzProcessWaitForCancel(p.get(), TUZ_WAIT_FOREVER, token), XWAIT_CANCELLED);
    tuzCancelDestroy(token);

    EXPECT_EQ(tuzProcessWait(nullptr), XWAIT_ERROR);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "wait", "process is null");
    // The null check is the same as in the plain wait, but the operation is "wait.cancel", which
    // tells a caller which one failed.
    EXPECT_EQ(tuzProcessWaitForCancel(nullptr, 0, nullptr), XWAIT_ERROR);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "wait.cancel", "process is null");

    tuzProcessClose(p.get(), XPROCESS_STDIN);
    EXPECT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    xprocessstatus a = statusOf(p.get()), b = statusOf(p.get());
    // Compares every byte, padding included: after the exit, each query has to give the same
    // record.
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.Code, 1);  // read at the end of input fails
}

TEST(ProcessWait, AsyncFutureSharesOneSnapshot)
{
    Command cmd = sh("read x; exit 7");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    xfuture *a = tuzProcessWaitAsync(p.get());
    // The second call returns the same future with a reference of its own, which is why it is
    // released twice below.
    xfuture *b = tuzProcessWaitAsync(p.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tuzFutureState(a), XFUTURE_PENDING);
    // read fails at the end of input, the shell goes on to its next command, and the exit code is
    // 7.
    tuzProcessClose(p.get(), XPROCESS_STDIN);
    ASSERT_EQ(tuzFutureWait(a), XWAIT_OK);
    ASSERT_EQ(tuzFutureState(a), XFUTURE_RESOLVED);
    // The value belongs to the future, so it is read before the references are released.
    auto *snapshot = static_cast<const xprocessstatus *>(tuzFutureValue(a));
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->Kind, XPROCESS_EXIT_CODE);
    EXPECT_EQ(snapshot->Code, 7);
    tuzFutureRelease(a);
    tuzFutureRelease(b);

    // After the exit a first WaitAsync settles at once.
    Command quick = sh("exit 4");
    ProcessPtr q = spawn(quick.config);
    ASSERT_EQ(tuzProcessWait(q.get()), XWAIT_OK);
    xfuture *f = tuzProcessWaitAsync(q.get());
    // The state is checked without a wait, so the future has to be settled already when the call
    // returns it.
    ASSERT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<const xprocessstatus *>(tuzFutureValue(f))->Code, 4);
    tuzFutureRelease(f);

    EXPECT_EQ(tuzProcessWaitAsync(nullptr), nullptr);
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "wait.async", "process is null");
    const xfuturepayloadownershipv1 *policy = tuzProcessFuturePayloadPolicyV1Get();
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->size, 24u);
    void *payload = tuzMalloc(sizeof(xprocessstatus));
    // The visitor refuses whatever it is shown, yet Trace succeeds, because a status holds no
    // references to show it.
    EXPECT_TRUE(policy->Trace(payload, [](tuzownershipref, ptr) { return false; }, nullptr));
    // Drop disposes of the block allocated above, so there is no separate free.
    policy->Drop(payload, nullptr);
}

TEST(ProcessStop, SignalsReachTheChildAndRecordTheLevel)
{
    struct Case {
        bool (*stop)(xprocess *);
        int32_t signal;
        xprocessstop level;
    };
    // Kill and KillTree both end the child with SIGKILL; only the recorded level tells them apart.
    const Case cases[] = {
        {tuzProcessInterrupt, SIGINT, XPROCESS_STOP_INTERRUPT},
        {tuzProcessTerminate, SIGTERM, XPROCESS_STOP_TERMINATE},
        {tuzProcessKill, SIGKILL, XPROCESS_STOP_KILL},
        {tuzProcessKillTree, SIGKILL, XPROCESS_STOP_KILL_TREE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.level);
        Command cmd = sh("echo ready; exec sleep 300");
        cmd.pipes();
        ProcessPtr p = spawn(cmd.config);
        // The shell then replaces itself with sleep under the same pid, so the signal reaches the
        // process that is waited for.
        ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
        ASSERT_TRUE(k.stop(p.get()));
        ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
        xprocessstatus s = statusOf(p.get());
        EXPECT_EQ(s.Kind, XPROCESS_EXIT_SIGNAL);
        EXPECT_EQ(s.Signal, k.signal);
        EXPECT_EQ(s.Stop, k.level);
        // After the exit Interrupt, Terminate and Kill do nothing; the status stays.
        EXPECT_TRUE(tuzProcessKill(p.get()));
        EXPECT_TRUE(tuzProcessInterrupt(p.get()));
        xprocessstatus again = statusOf(p.get());
        EXPECT_EQ(memcmp(&s, &again, sizeof s), 0);
    }
}

TEST(ProcessStop, AStoppedChildStillEndsOnInterruptAndTerminate)
{
    // A stopped child is still running; it acts on a signal only once it
    // continues, so the stop calls continue it.
    struct Case {
        bool (*stop)(xprocess *);
        bool group;
        int32_t signal;
    };
    // Interrupt appears only with a group, because without one it is refused. Terminate works both
    // ways, so it is tested both ways.
    const Case cases[] = {
        {tuzProcessInterrupt, true, SIGINT},
        {tuzProcessTerminate, true, SIGTERM},
        {tuzProcessTerminate, false, SIGTERM},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.signal) + (k.group ? " group" : " child"));
        Command cmd = sh("echo ready; exec sleep 300");
        cmd.pipes();
        cmd.config.NewGroup = k.group;
        ProcessPtr p = spawn(cmd.config);
        ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
        int pid = (int)tuzProcessId(p.get());
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        siginfo_t info = {};
        // kill returns before the child has necessarily stopped, so this waits for the stop
        // itself. WNOWAIT leaves the event in place instead of consuming it.
        ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WSTOPPED | WNOWAIT), 0);
        EXPECT_EQ(info.si_code, CLD_STOPPED);
        EXPECT_EQ(tuzProcessState(p.get()), XPROCESS_RUNNING);
        ASSERT_TRUE(k.stop(p.get()));
        // Bounded, so a child that was never continued fails the test as a timeout instead of
        // hanging it.
        ASSERT_EQ(tuzProcessWaitFor(p.get(), 60000), XWAIT_OK);
        EXPECT_EQ(statusOf(p.get()).Kind, XPROCESS_EXIT_SIGNAL);
        EXPECT_EQ(statusOf(p.get()).Signal, k.signal);
    }
}

TEST(ProcessStop, ChildIgnoringInterruptAndTerminateNeedsAKill)
{
    Command cmd = python(
        "import signal, sys, time\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print('ready', flush=True)\n"
        "sys.stdin.read()\n"
        "print('stdin closed', flush=True)\n"
        "while True: time.sleep(60)\n");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    // Printed after both handlers are set; an earlier signal would still find the default action
    // and end the child.
    ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
    EXPECT_TRUE(tuzProcessInterrupt(p.get()));
    EXPECT_TRUE(tuzProcessTerminate(p.get()));  // closes stdin first
    // The child gets here only when its input ends, so the line proves that Terminate closed the
    // pipe, even though its signal was ignored.
    EXPECT_EQ(readLine(p.get(), XPROCESS_STDOUT), "stdin closed");
    EXPECT_EQ(tuzProcessState(p.get()), XPROCESS_RUNNING);
    EXPECT_TRUE(tuzProcessKillTree(p.get()));
    ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    xprocessstatus s = statusOf(p.get());
    EXPECT_EQ(s.Signal, SIGKILL);
    // Three stop calls were made, and the record holds the last and strongest.
    EXPECT_EQ(s.Stop, XPROCESS_STOP_KILL_TREE);
}

TEST(ProcessStop, WithoutAGroupOnlyTheChildCanBeSignalled)
{
    Command cmd = sh("echo ready; exec sleep 300");
    cmd.pipes();
    cmd.config.NewGroup = false;
    ProcessPtr p = spawn(cmd.config);
    ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");
    // Without a group of its own the child shares the test's, and signalling that would hit the
    // test process as well. The call is refused instead.
    EXPECT_FALSE(tuzProcessInterrupt(p.get()));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // Read through the error pointer first, because the helper below does not compare the system
    // code.
    EXPECT_EQ(tuzErrorSystemCode(e), 50);
    expectProcessError(XERR_UNSUPPORTED, XPROCESS_ERROR_SIGNAL, "interrupt", "Windows interrupt requires a process group");
    EXPECT_FALSE(tuzProcessKillTree(p.get()));
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 50);
    expectProcessError(XERR_UNSUPPORTED, XPROCESS_ERROR_SIGNAL, "kill.tree", "process was not created with a Windows Job");
    // Terminate needs no group: it goes to the child alone.
    EXPECT_TRUE(tuzProcessTerminate(p.get()));
    ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_EQ(statusOf(p.get()).Signal, SIGTERM);
    EXPECT_EQ(statusOf(p.get()).Stop, XPROCESS_STOP_TERMINATE);

    EXPECT_FALSE(tuzProcessKill(nullptr));
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "stop", "process is null");
}

TEST(ProcessStop, ExitedChildStaysReservedUntilReleased)
{
    // The exit is observed without reaping: the pid cannot be recycled while
    // the object lives, so a late Kill or KillTree can only reach the child's
    // own (empty or orphaned) group.
    Command cmd = sh("sleep 300 & echo $!; exit 0");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    int pid = (int)tuzProcessId(p.get());
    // The background sleep stays in the child's group and outlives it. Its pid, printed from $!,
    // is the only handle the test has on it.
    int grandchild = std::stoi(readLine(p.get(), XPROCESS_STDOUT));
    ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
    EXPECT_TRUE(zombie(pid));
    EXPECT_TRUE(alive(grandchild));

    Command bystander = sh("echo ready; exec sleep 300");
    bystander.pipes();
    // A second child in a group of its own shows whether the late kills below reach further than
    // they should.
    ProcessPtr other = spawn(bystander.config);
    ASSERT_EQ(readLine(other.get(), XPROCESS_STDOUT), "ready");

    EXPECT_TRUE(tuzProcessKill(p.get()));
    EXPECT_TRUE(tuzProcessKillTree(p.get()));
    // The orphan shared the exited child's group, so the KillTree above still reaches it.
    waitGone(grandchild);
    EXPECT_FALSE(alive(grandchild));
    // Stop calls made after the exit succeed but do not rewrite how the child ended.
    EXPECT_EQ(statusOf(p.get()).Stop, XPROCESS_STOP_NONE);
    EXPECT_EQ(tuzProcessState(other.get()), XPROCESS_RUNNING);
    EXPECT_TRUE(tuzProcessKillTree(p.get()));  // an empty group is no failure

    // The waiter thread holds a reference of its own. Only after it has finished does the reset
    // drop the last one and collect the child, so that the zombie is gone on the next line.
    ASSERT_EQ(tuzThreadWait(p->waiter), XWAIT_OK);
    p.reset();
    EXPECT_FALSE(zombie(pid));
    EXPECT_TRUE(tuzProcessKill(other.get()));
    EXPECT_EQ(tuzProcessWait(other.get()), XWAIT_OK);
}

TEST(ProcessLifetime, DestroyingTheLastReferenceClosesPipesButNeverKills)
{
    TempDir dir("process_destroy");
    std::string marker = (dir.path / "marker").string();
    Command cmd(kPython, {"-c", "import sys\nsys.stdin.read()\nopen(sys.argv[1], 'w').write('done')\n", marker});
    cmd.pipes();
    // Held as a plain pointer, because the test drops each reference by hand.
    xprocess *p = tuzProcessSpawn(&cmd.config);
    ASSERT_NE(p, nullptr);
    int pid = (int)tuzProcessId(p);
    xprocess *second = tuzProcessRef(p);
    EXPECT_EQ(second, p);
    tuzProcessDestroy(second);  // not the last: the pipes stay open
    EXPECT_GE(tuzProcessStreamNative(p, XPROCESS_STDIN), 0);
    tuzProcessDestroy(p);  // stdin closes, the child finishes on its own
    waitGone(pid);
    // The child writes the marker only after its input ended, that is after the last reference
    // went. The text proves that it was left running to finish its work.
    EXPECT_EQ(slurp(marker), "done");

    // The calls on null below return neutral values, and Ref leaves no error pending.
    EXPECT_EQ(tuzProcessRef(nullptr), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzProcessDestroy(nullptr);
    EXPECT_EQ(tuzProcessState(nullptr), XPROCESS_EXITED);
    EXPECT_EQ(tuzProcessId(nullptr), 0u);
    EXPECT_EQ(tuzProcessNative(nullptr), -1);
    EXPECT_EQ(tuzProcessError(nullptr), nullptr);
}

TEST(ProcessLifetime, OwnershipViewCountsEveryReference)
{
    Command cmd = sh("read x");
    cmd.pipes();
    ProcessPtr p = spawn(cmd.config);
    tuzownershipref ref = tuzProcessOwnership(p.get());
    EXPECT_EQ(ref.Data, p.get());
    const tuzownershipadapterv1 *adapter = tuzProcessOwnershipAdapterV1(ref);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->size, 64u);
    EXPECT_EQ(adapter->Finalize, nullptr);
    size_t count = 0;
    ASSERT_TRUE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(count, 2u);  // the user and the waiter

    // Asked for before the trace, so that the process has a future to report.
    xfuture *f = tuzProcessWaitAsync(p.get());
    std::vector<const void *> seen;
    // The visitor has to convert to a plain function pointer and cannot capture, so the vector
    // travels through ctx.
    auto visit = [](tuzownershipref r, ptr ctx) {
        static_cast<std::vector<const void *> *>(ctx)->push_back(r.Data);
        return true;
    };
    ASSERT_TRUE(ref.Ops->Trace(ref.Data, visit, &seen));
    EXPECT_EQ(seen.size(), 2u);  // the future and its promise (one block)

    int token;
    // A claim is tied to the address passed with it. A second claimant with another address is
    // refused while the first holds it, and Restore takes the address that made the claim.
    EXPECT_TRUE(adapter->Claim(ref.Data, &token));
    EXPECT_FALSE(adapter->Claim(ref.Data, &seen));
    adapter->Restore(ref.Data, &token);
    // Hold takes a reference and the Drop below gives it back; the two have to stay paired.
    EXPECT_TRUE(adapter->Hold(ref.Data));
    adapter->Drop(ref.Data);
    EXPECT_EQ(tuzProcessOwnershipAdapterV1(tuzownershipref{p.get(), nullptr}), nullptr);
    EXPECT_EQ(tuzProcessOwnership(nullptr).Ops, nullptr);

    tuzProcessClose(p.get(), XPROCESS_STDIN);
    EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
    tuzFutureRelease(f);
}

TEST(ProcessSpawn, ConcurrentSpawnsKeepTheirPipesApart)
{
    // Every pipe is close-on-exec: a child started while another run's pipes
    // exist must not hold them, or that run would never see its end of output.
    constexpr int kThreads = 4, kRuns = 6;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; t++) {
        // t is taken by value, because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; i++) {
                std::string word = std::to_string(t) + "-" + std::to_string(i);
                Command cmd = sh("cat; echo " + word);
                cmd.pipes();
                ProcessPtr p(tuzProcessSpawn(&cmd.config));
                // A failed spawn is not reported here but shows as a shortfall in the final count.
                if (!p)
                    continue;
                writeAll(p.get(), "in ");
                tuzProcessClose(p.get(), XPROCESS_STDIN);
                // cat passes "in " on without a newline and echo completes the line, so thread 2
                // in run 5 must read exactly "in 2-5\n". Bytes from another run, or a missing end
                // of output, would break this.
                if (readAll(p.get(), XPROCESS_STDOUT) == "in " + word + "\n" &&
                    tuzProcessWait(p.get()) == XWAIT_OK)
                    good++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // 4 threads with 6 runs each make 24.
    EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST(ProcessOpen, HandsTheTargetToTheOpenerAsOneArgument)
{
    EXPECT_FALSE(tuzProcessOpen(""));
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_OPEN, "open", "process open target is empty");
    EXPECT_FALSE(tuzProcessOpen(nullptr));
    expectProcessError(XERR_ARGUMENT, XPROCESS_ERROR_OPEN, "open", "process open target is empty");
    // 0xC3 opens a two-byte sequence in UTF-8, and "(" cannot be its second byte.
    EXPECT_FALSE(tuzProcessOpen("bad \xC3("));
    expectProcessError(XERR_VALUE, XPROCESS_ERROR_OPEN, "open", "process open target is not valid UTF-8");

    // A fake opener first on PATH records its arguments and exits with the
    // status the test asks for.
    TempDir dir("process_open");
    std::string log = (dir.path / "log").string();
    {
        // The log gets the argument count first and then each argument on a line, so a target that
        // was split would show both in the count and in the lines.
        std::ofstream(dir.path / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$TUZ_OPEN_LOG\"\n"
                                                 "exit ${TUZ_OPEN_STATUS:-0}\n";
    }
    chmod((dir.path / "xdg-open").c_str(), 0755);
    // Holds a space, a semicolon, a command substitution and both kinds of quote, which a shell
    // would split, run or strip.
    std::string target = "https://example.test/a b;$(touch pwned)'\"";
    // Quotes the target for the shell that runs the helper, not for the opener. Inside single
    // quotes the one ' has to be written as '\'', that is close, escaped quote, reopen.
    std::string quoted = "'" + std::string(target).replace(target.find('\''), 1, "'\\''") + "'";
    std::string env = "PATH='" + dir.path.string() + "':\"$PATH\" TUZ_OPEN_LOG='" + log + "' ";
    std::string trace = (dir.path / "trace").string();
    // LeakSanitizer cannot run under ptrace.
    runCommand(env + "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=execve -o '" + trace + "' " NUVO_PROCESS_OPEN_HELPER " " + quoted);
    EXPECT_EQ(slurp(log), "1\n" + target + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "pwned"));
    std::string calls = slurp(trace);
    // The opener must be started by its full path with its bare name as argv[0].
    EXPECT_NE(calls.find("execve(\"" + (dir.path / "xdg-open").string() + "\", [\"xdg-open\", "), std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("\"-c\""), std::string::npos) << "a shell was started:\n" << calls;

    // Only a launch that fails is a failure: no opener on PATH, or one that
    // cannot run. What the opener then does is its own affair.
    chmod((dir.path / "xdg-open").c_str(), 0644);
    // Each path is the whole PATH for one run, so no real opener can be picked up. The empty
    // directory gives not found with code 2, the one whose opener lost its execute bit gives
    // permission with code 5.
    struct Refusal {
        std::string path;
        xerrkind kind;
        int system;
    } refusals[] = {{(dir.path / "empty").string(), XERR_NOT_FOUND, 2}, {dir.path.string(), XERR_PERMISSION, 5}};
    std::filesystem::create_directory(dir.path / "empty");
    for (const Refusal &r : refusals) {
        std::string out = runCommand("PATH='" + r.path + "' " NUVO_PROCESS_OPEN_HELPER " /no/such/file 2>&1; echo \" exit=$?\"");
        // The helper prints the message, the kind and the system code separated by bars, and its
        // failure shows as exit status 1.
        EXPECT_EQ(out, "system default application rejected the target|" + std::to_string(r.kind) + "|" +
                           std::to_string(r.system) + "\n exit=1\n");
    }
}

TEST(ProcessOpen, ReturnsWhileTheOpenerRunsAndLeavesNoChildBehind)
{
    // The opener announces its pid on one FIFO and then waits on another
    // until the test lets it go, as an opener waiting for a browser would.
    TempDir dir("process_open_async");
    std::string ready = (dir.path / "ready").string(), release = (dir.path / "release").string();
    // Opening a FIFO blocks until the other side opens it too, so the two of them put the test and
    // the opener in step without sleeping.
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    {
        std::ofstream(dir.path / "xdg-open") << "#!/bin/sh\necho $$ > '" + ready + "'\nread line < '" + release + "'\n";
    }
    chmod((dir.path / "xdg-open").c_str(), 0755);
    std::string savedPath = getenv("PATH");
    setenv("PATH", (dir.path.string() + ":" + savedPath).c_str(), 1);
    // The opener cannot get past its first line until the test opens the FIFO further down. If
    // this call waited for the opener, the test would hang here.
    bool opened = tuzProcessOpen("https://example.test/");
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(opened);

    int opener = 0;
    // Blocks until the opener writes its pid, so the process is known to be running when the
    // checks begin.
    std::ifstream(ready) >> opener;
    ASSERT_GT(opener, 0);
    EXPECT_TRUE(alive(opener));
    // The opener leads no session and belongs to nobody here: the session
    // leader that started it has ended and been collected.
    pid_t leader = getsid(opener);
    EXPECT_NE(leader, getsid(0));
    EXPECT_NE(leader, opener);
    // Signal 0 only asks whether the process exists. ESRCH rules out a zombie too, so the leader
    // was collected and did not merely end.
    EXPECT_EQ(kill(leader, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    std::ifstream stat("/proc/" + std::to_string(opener) + "/stat");
    std::string pid, comm, state;
    int parent = 0;
    // The fields are pid, name in brackets, state and parent pid. Splitting at spaces works
    // because this name has none.
    stat >> pid >> comm >> state >> parent;
    // The test process is not the parent, so it is never left with an exited opener to collect.
    EXPECT_NE(parent, getpid());
    {
        std::ofstream(release) << "go\n";
    }
    // Waits for the opener to go before the temporary directory with its script and FIFOs is
    // cleaned up.
    waitGone(opener);
}

}  // namespace
