/* The host's spine: nuvoHostRun turns a command line into a running host
 * (options, VFS runtime and /app mounts, nuvo.json, network engine, server
 * assembly, the reload worker), polls the stop flag every 100 ms and takes
 * everything down in a fixed order. */
#include "core/host_internal.h"
#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/tls_runtime.h"
#include "core/serve/topology.h"
#include "core/start/assembly.h"
#include "core/start/reload.h"
#include "nuvo_build_commit.h"

#include <tuz/charset.h>
#include <tuz/environment.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/path.h>
#include <tuz/signal.h>
#include <tuz/string.h>
#include <tuz/thread.h>
#include <tuz/time.h>
#include <tuz_host.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

constexpr const char *kVersion = "1.0.0";
constexpr const char *kPlatform = "linux";

// Exit statuses of a stop that could not end every connection gracefully:
// connections were aborted at the deadline (the rest finished), or something
// never finished (the process ends without the rest of the clean-up).
constexpr int kExitCut = 2;
constexpr int kExitStuck = 3;
// How long past the stop the watchdog lets the main thread be, beyond the
// shutdown timeout and the bounded waits that follow it.
constexpr double kWatchdogSlack = 3.0;

// The stop's clock: its start (monotonic seconds, 0 before the stop) and the
// timeout it runs with.
std::atomic<double> g_stopAt;
std::atomic<uint32_t> g_stopTimeout;
std::atomic<uint32_t> g_shutdownTimeout{NUVO_SHUTDOWN_TIMEOUT_DEFAULT};
// What the main thread is busy with, for the watchdog's line.
std::atomic<const char *> g_phase{"start-up"};
// Connections the stop aborted.
std::atomic<uint32_t> g_cut;

// Application arguments of the current run (the host API reads them).
int32_t g_appArgCount;
char **g_appArgs;
bool g_noArchive;

// The application arguments point into the run's vector: they end with it.
struct RunArgs {
    ~RunArgs()
    {
        g_appArgCount = 0;
        g_appArgs = nullptr;
        g_noArchive = false;
    }
};

const char *orDash(const char *text) { return text ? text : "-"; }

// A copy of the vector when every argument is UTF-8, else null (the original stays).
char **copyArgv(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i)
        if (!argv[i] || !tuzUtf8Valid(xstrview{argv[i], strlen(argv[i])}, nullptr))
            return nullptr;
    auto **copy = static_cast<char **>(tuzCalloc(size_t(argc) + 1, sizeof(char *)));
    for (int i = 0; copy && i < argc; ++i) {
        if (!(copy[i] = tuzStrDup(argv[i]))) {
            nuvoArgvFree(copy, i);
            return nullptr;
        }
    }
    return copy;
}

// "--port": all decimal digits, at most 65535.
bool parsePort(const char *text, uint16_t *port)
{
    if (!text || !*text)
        return false;
    uint32_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + uint32_t(*p - '0');
        if (value > 65535)
            return false;
    }
    *port = uint16_t(value);
    return true;
}

void signalWatch(xsignalwatch *, const xsignalevent *event, ptr) { nuvoSignalStop(event->SystemCode); }

[[noreturn]] void exitStuck()
{
    printf("[nuvo] shutdown: exiting without the rest of the clean-up (status %d)\n", kExitStuck);
    fflush(stdout);
    std::_Exit(kExitStuck);
}

// A thread cannot be killed: when application code run by the main thread
// (a ServiceInit at start-up, a ServiceUnit) never returns after a stop, the
// watchdog ends the process with a line saying where it hung.
int32_t watchdogMain(ptr data)
{
    auto *done = static_cast<xevent *>(data);
    while (tuzEventWaitFor(done, 100) == XWAIT_TIMEOUT) {
        if (!nuvoStopByte().load() && nuvoEmbedStateRef().load() != 2)
            continue;
        nuvoShutdownBegin();
        double limit = (g_stopTimeout.load() + 2.0 * NUVO_SHUTDOWN_SLACK_MS) / 1000 + kWatchdogSlack;
        double elapsed = tuzTimer() - g_stopAt.load();
        if (elapsed < limit)
            continue;
        printf("[nuvo] shutdown: still blocked in %s %llu ms after the stop\n", g_phase.load(),
               (unsigned long long)(elapsed * 1000));
        exitStuck();
    }
    return 0;
}

struct Watchdog {
    xevent Done;
    xthread *Thread = nullptr;
    bool start()
    {
        if (!tuzEventInit(&Done, true, false))
            return false;
        Thread = tuzThreadCreate(watchdogMain, &Done, 0);
        if (!Thread)
            tuzEventUnit(&Done);
        return Thread != nullptr;
    }
    ~Watchdog()
    {
        if (!Thread)
            return;
        tuzEventSet(&Done);
        tuzThreadWait(Thread);
        tuzThreadRelease(Thread);
        tuzEventUnit(&Done);
    }
};

struct SignalWatches {
    xsignalwatch *Watches[3] = {};
    void install()
    {
        const xsignal codes[] = {XSIGNAL_INT, XSIGNAL_TERM, XSIGNAL_HUP};
        for (size_t i = 0; i < 3; ++i)
            Watches[i] = tuzSignalOn(codes[i], signalWatch, nullptr);
    }
    ~SignalWatches()
    {
        for (xsignalwatch *w : Watches)
            if (w) {
                tuzSignalOff(w);
                tuzSignalFree(w);
            }
    }
};

// With NUVO_START_TRACE set, each start-up step prints when it ended, in
// milliseconds since the host began; otherwise a step costs one branch.
struct StartTrace {
    bool On = false;
    double Origin = 0;
    void begin()
    {
        Origin = tuzTimer();
        str value = tuzEnvGet("NUVO_START_TRACE");
        tuzClearError();
        On = value != nullptr;
        tuzFree(value);
    }
    void step(const char *name) const
    {
        if (On)
            printf("[nuvo] start trace: %s at %.2f ms\n", name, (tuzTimer() - Origin) * 1000);
    }
};

template <typename Visit>
void forTreatedHosts(NUVO_ServerInfo *s, Visit visit)
{
    bool routed = NUVO_ClassIsHttp(s->Class) || strcmp(s->Class, "ws") == 0;
    uint32_t treated = routed ? s->HostCount + 1 : 1;
    for (uint32_t i = 0; i < treated; ++i) {
        NUVO_HostInfo *h = i == 0 ? s->DefaultHost : s->Hosts[i - 1];
        if (h && h->Enabled)
            visit(h);
    }
}

// Waits for a start-up helper thread and lets it go; none is fine.
void joinHelper(xthread *&thread)
{
    if (!thread)
        return;
    tuzThreadWait(thread);
    tuzThreadRelease(thread);
    thread = nullptr;
}

// The scripts of the enabled servers compile on a thread of their own while
// the engine starts, so the two largest steps of a start overlap. Each
// server's generation comes first: a script compiles against its snapshot.
// A host whose script did not prepare (or a failed thread start) compiles
// at assembly as before, which prints what went wrong in the usual order.
class ScriptPreparation {
    // About what compiling the sample site's script touches.
    static constexpr size_t kPrimePerScript = size_t(4) << 20;
    static constexpr size_t kPrimeMost = size_t(12) << 20;

public:
    ~ScriptPreparation() { dropAll(); }

    void start(nuvoconfig &config, const StartTrace &trace)
    {
        Trace = &trace;
        uint32_t count = 0;
        forScripts(config, [&](NUVO_HostInfo *) { ++count; });
        if (count == 0)
            return;
        Scripts = static_cast<nuvo::serve::PreparedScript *>(tuzCalloc(count, sizeof *Scripts));
        if (!Scripts)
            return;
        forScripts(config, [&](NUVO_HostInfo *h) { Scripts[Count++].Host = h; });
        Prime = kPrimePerScript * Count < kPrimeMost ? kPrimePerScript * Count : kPrimeMost;
        // Part of the priming costs less here, before the start-up threads
        // run; it serves the engine's priming too when that is no larger.
        tuz::host::heapPrimeAhead(Prime);
        Thread = tuzThreadCreate(run, this, 0);
        if (!Thread)
            dropAll();
    }

    // The host's prepared script, adopted (its line printed); null when it
    // must be compiled.
    nuvoscript *take(NUVO_HostInfo *host)
    {
        wait();
        for (uint32_t i = 0; i < Count; ++i)
            if (Scripts[i].Host == host && Scripts[i].Script)
                return nuvo::serve::adoptScript(&Scripts[i]);
        return nullptr;
    }

    // Before the VFS runtime ends: an unused script still holds its file systems.
    void dropAll()
    {
        wait();
        for (uint32_t i = 0; i < Count; ++i)
            nuvo::serve::dropScript(&Scripts[i]);
        tuzFree(Scripts);
        Scripts = nullptr;
        Count = 0;
    }

private:
    nuvo::serve::PreparedScript *Scripts = nullptr;
    uint32_t Count = 0;
    size_t Prime = 0;
    xthread *Thread = nullptr;
    const StartTrace *Trace = nullptr;

    template <typename Visit>
    static void forScripts(nuvoconfig &config, Visit visit)
    {
        for (uint32_t i = 0; i < config.ServerCount; ++i) {
            NUVO_ServerInfo *s = config.Servers[i];
            if (!s->Enabled || (!s->Generation && !nuvoGenerationCreate(s)))
                continue;
            forTreatedHosts(s, [&](NUVO_HostInfo *h) {
                if (nuvoHostHasScript(h))
                    visit(h);
            });
        }
    }

    static int32_t run(ptr data)
    {
        auto *self = static_cast<ScriptPreparation *>(data);
        // A compile in a fresh process otherwise spends more time in page
        // faults on the compiler's heap than in compiling.
        void *primed = tuz::host::heapPrime(self->Prime);
        for (uint32_t i = 0; i < self->Count; ++i)
            nuvo::serve::prepareScript(self->Scripts[i].Host, &self->Scripts[i]);
        tuz::host::heapPrimeEnd(primed);
        self->Trace->step("scripts compiled");
        return 0;
    }

    void wait() { joinHelper(Thread); }
};

void printConfig(const char *path, const nuvoconfig &config)
{
    printf("[nuvo] config loaded: %s (%u servers)\n", path, config.ServerCount);
    if (config.ServerCount == 0)
        printf("[nuvo] warning: no services configured\n");
    for (uint32_t i = 0; i < config.ServerCount; ++i) {
        const NUVO_ServerInfo *s = config.Servers[i];
        printf("[nuvo] server '%s' class=%s %s:%u tls=%s %s\n", s->Name, s->Class, s->IP ? s->IP : "0.0.0.0",
               unsigned(s->Port), s->TLS ? "on" : "off", s->Enabled ? "enabled" : "disabled");
        nuvoConfigPrintCustom("custom:", s->Custom);
        const NUVO_HostInfo *d = s->DefaultHost;
        printf("[nuvo]   default-host '%s' path=%s devfile=%s\n", orDash(d->Name), orDash(d->Path),
               orDash(d->DevFile));
        for (uint32_t j = 0; j < s->HostCount; ++j) {
            const NUVO_HostInfo *h = s->Hosts[j];
            printf("[nuvo]   host '%s' bind=%s path=%s devfile=%s\n", orDash(h->Name), orDash(h->Host),
                   orDash(h->Path), orDash(h->DevFile));
        }
    }
    nuvoConfigPrintCustom("root custom:", config.Root);
}

// Creates and starts the engine; null, or the line that says why not.
const char *startEngine(nuvoconfig &config)
{
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Backend = XNET_PORT_AUTO;
    ec.Workers = config.EngineWorkers;
    // A worker sealing TLS records for many connections frees and takes
    // whole-record blocks in bursts; a cache of sixteen sent most of them
    // through the heap, which fills every block it hands out.
    static const xnetbufpoolconfig kPool = {{512, 2048, 8192, 32768}, {256, 128, 64, 256}, 12u << 20};
    ec.BufferPool = &kPool;
    ec.CommandCapacity = 4096;
    ec.NodeCacheBytes = 65536;
    ec.TimerLimit = 65536;
    ec.EventBatch = 128;
    ec.PortPostLimit = 4096;
    ec.PortWatchLimit = 0;
    ec.PortOperationLimit = 0;
    ec.PortOperationCache = 64;
    ec.IdleWait = 1000;
    ec.ThreadStack = 0;
    xnetengine *engine = tuzNetEngineCreate(&ec);
    if (!engine)
        return "engine create failed";
    // The start prepares each worker's queue, tables and pool, about 115 KiB
    // each, all from this thread's heap and all written at once.
    constexpr size_t kPrimePerWorker = size_t(128) << 10;
    void *primed = tuz::host::heapPrime(kPrimePerWorker * tuzNetEngineWorkerCount(engine));
    bool started = tuzNetEngineStart(engine);
    tuz::host::heapPrimeEnd(primed);
    if (!started) {
        tuzNetEngineDestroy(engine);
        return "engine start failed";
    }
    auto *mutex = static_cast<xmutex *>(tuzCalloc(1, sizeof(xmutex)));
    if (!mutex || !tuzMutexInit(mutex)) {
        tuzFree(mutex);
        config.Engine = engine;  // shut down with the rest of the failed start
        return "engine start failed";
    }
    config.Engine = engine;
    config.FetchMutex = mutex;
    nuvoFetchServiceStart(&config);
    for (uint32_t i = 0; i < config.ServerCount; ++i)
        config.Servers[i]->Engine = engine;
    return nullptr;
}

// The engine starts on a thread of its own while this thread starts the
// runtimes: starting a thread waits until the new one runs, so the engine's
// thread starts and the runtimes' overlap. Without a thread of its own the
// engine starts here. Its lines are printed here, in their usual place.
class EngineStart {
public:
    ~EngineStart() { wait(); }

    void begin(nuvoconfig &config)
    {
        Config = &config;
        Thread = tuzThreadCreate(run, this, 0);
        if (!Thread) {
            tuzClearError();
            Failure = startEngine(config);
        }
    }

    // True with the engine running; false after printing why it is not.
    bool finish()
    {
        wait();
        if (Failure) {
            fprintf(stderr, "[nuvo] %s\n", Failure);
            nuvoFrontendFailed("引擎启动失败");
            return false;
        }
        printf("[nuvo] engine started, workers=%u\n", tuzNetEngineWorkerCount(Config->Engine));
        return true;
    }

private:
    nuvoconfig *Config = nullptr;
    xthread *Thread = nullptr;
    const char *Failure = nullptr;

    static int32_t run(ptr data)
    {
        auto *self = static_cast<EngineStart *>(data);
        self->Failure = startEngine(*self->Config);
        return 0;
    }

    void wait() { joinHelper(Thread); }
};

// The host's runtimes in start order: reaper, TLS, topology, reload.
constexpr int kRuntimeCount = 4;

// Starts the runtimes in order up to the first that fails; how many run.
int startRuntimes(const char *configPath, nuvoconfig &config, int32_t appPort)
{
    if (!nuvoGenerationReaperStart())
        return 0;
    if (!nuvoTlsRuntimeInit())
        return 1;
    if (!nuvoTopologyStart(&config))
        return 2;
    if (!nuvoReloadStart(configPath, &config, appPort))
        return 3;
    return kRuntimeCount;
}

void reportRuntimeFailure(int started)
{
    static const char *const kLines[kRuntimeCount][2] = {
        {"generation reaper init failed", "generation reaper 初始化失败"},
        {"tls runtime init failed", "TLS 运行时初始化失败"},
        {"topology runtime init failed", "拓扑运行时初始化失败"},
        {"reload runtime init failed", "reload 运行时初始化失败"}};
    fprintf(stderr, "[nuvo] %s\n", kLines[started][0]);
    nuvoFrontendFailed(kLines[started][1]);
}

// Takes down what a failed start set up: the engine first (its last
// callbacks release generations to the reaper), then the runtimes.
void stopStarted(nuvoconfig &config, int runtimes)
{
    nuvoEngineShutdown(&config);
    if (runtimes > 3)
        nuvoReloadShutdown();
    if (runtimes > 2)
        nuvoTopologyShutdown();
    if (runtimes > 0)
        nuvoGenerationReaperStop();
    if (runtimes > 1)
        nuvoTlsRuntimeShutdown();
    nuvoConfigFree(&config);
}

// Detaches and releases a server's scripts: ServiceUnit runs once each.
void detachScripts(NUVO_ServerInfo *s)
{
    forTreatedHosts(s, [](NUVO_HostInfo *h) { nuvoScriptDetach(h); });
}

// Compiles (unless prepared) and initialises the scripts of a server's
// treated hosts.
bool startScripts(NUVO_ServerInfo *s, ScriptPreparation &prepared)
{
    bool ok = true;
    forTreatedHosts(s, [&](NUVO_HostInfo *h) {
        if (!ok || !nuvoHostHasScript(h))
            return;
        nuvoscript *script = prepared.take(h);
        if (!script)
            script = nuvoScriptCompile(h);
        if (!script) {
            fprintf(stderr, "[nuvo] server '%s' host '%s' script failed\n", s->Name, h->Name ? h->Name : "?");
            ok = false;
            return;
        }
        nuvoScriptInstall(h, script);
    });
    return ok;
}

// Treats the hosts a server's class serves; false after printing the failure.
bool assembleServer(NUVO_ServerInfo *s, ScriptPreparation &prepared)
{
    if (!s->Enabled) {
        s->State = NUVO_RUN_STOPPED;
        s->DefaultHost->State = NUVO_RUN_STOPPED;
        printf("[nuvo] server '%s' disabled, skipped\n", s->Name);
        return true;
    }
    bool routed = NUVO_ClassIsHttp(s->Class) || strcmp(s->Class, "ws") == 0;
    uint32_t treated = routed ? s->HostCount + 1 : 1;
    for (uint32_t i = 0; i < treated; ++i) {
        NUVO_HostInfo *h = i == 0 ? s->DefaultHost : s->Hosts[i - 1];
        if (!h || !h->Enabled)
            continue;
        if (!nuvoHostHasScript(h) && !NUVO_ClassIsHttp(s->Class)) {
            fprintf(stderr, "[nuvo] server '%s' host '%s' class %s requires devfile\n", s->Name, h->Name ? h->Name : "?",
                   s->Class);
            return false;
        }
    }
    if (!startScripts(s, prepared)) {
        detachScripts(s);
        return false;
    }
    char message[NUVO_MESSAGE_SIZE];
    if (!nuvoServerAssemble(s, true, message)) {
        fprintf(stderr, "[nuvo] %s\n", message);
        return false;
    }
    s->State = NUVO_RUN_STARTING;
    return true;
}

// Generations, assembly and activation; false after printing the failure.
bool startServers(nuvoconfig &config, ScriptPreparation &prepared)
{
    for (uint32_t i = 0; i < config.ServerCount; ++i) {
        NUVO_ServerInfo *s = config.Servers[i];
        if (!s->Generation && !nuvoGenerationCreate(s)) {
            fprintf(stderr, "[nuvo] server '%s' generation create failed\n", s->Name);
            return false;
        }
    }
    for (uint32_t i = 0; i < config.ServerCount; ++i)
        if (!assembleServer(config.Servers[i], prepared))
            return false;
    return nuvoServersActivateAll(&config);
}

// Everything after "stopping", in order: servers, leases, engine, custom
// servers, the reaper's last work, topology, reaper, TLS, configuration. The
// connections of every generation, those still draining after a reload
// included, get the shutdown timeout to close and are aborted then. When the
// reload worker, a lease or an engine object outlives that, the process
// ends: what follows would free what they still use.
void stopServers(nuvoconfig &config)
{
    nuvoShutdownBegin();
    g_phase.store("stopping the servers");
    nuvoServersShutdown(&config);
    bool complete = true;
    if (!nuvoReloadCancelAll()) {
        printf("[nuvo] shutdown: reload worker still busy after %u ms (a ServiceInit that does not return?)\n",
               g_stopTimeout.load());
        complete = false;
    }
    nuvoConnRegistryCloseEverywhere(false);
    g_phase.store("the server leases");
    if (!nuvoServersRetire(&config, false)) {
        printf("[nuvo] shutdown: %u topology leases still held\n", nuvoTopologyLeaseCount());
        complete = false;
    }
    g_phase.store("the network engine");
    if (!nuvoEngineShutdown(&config) || !complete)
        exitStuck();
    g_phase.store("the custom servers");
    nuvoServersRetire(&config, true);
    g_phase.store("the generations' ServiceUnit");
    nuvoGenerationReaperWaitIdle();
    g_phase.store("the final clean-up");
    nuvoReloadShutdown();
    nuvoTopologyShutdown();
    nuvoGenerationReaperStop();
    nuvoTlsRuntimeShutdown();
    nuvoConfigFree(&config);
}

int failRun(char **argv, int count) { return nuvoHostExit(argv, count); }

}  // namespace

extern "C" {

uint8_t nuvoRequestStop(void) { return nuvoStopByte().exchange(1); }

void nuvoAppRequestStop(void) { nuvoRequestStop(); }

uint32_t nuvoAppArgumentCount(void) { return g_appArgCount > 0 ? uint32_t(g_appArgCount) : 0; }

const char *nuvoAppArgument(uint32_t index)
{
    return g_appArgs && index < nuvoAppArgumentCount() ? g_appArgs[index] : nullptr;
}

bool nuvoConsoleControl(uint32_t)
{
    nuvoRequestStop();
    return true;
}

void nuvoSignalStop(int)
{
    // Under the service manager a stop signal is its STOP control.
    if (nuvoServiceActive())
        nuvoServiceControl(NUVO_SERVICE_CONTROL_STOP);
    else
        nuvoRequestStop();
}

void nuvoShutdownTimeoutSet(uint32_t timeoutMs) { g_shutdownTimeout.store(timeoutMs); }

void nuvoShutdownBegin(void)
{
    double none = 0;
    double now = tuzTimer();
    // The timeout first: a reader that sees the start sees its timeout.
    uint32_t timeout = g_shutdownTimeout.load();
    if (g_stopAt.load() == 0) {
        g_stopTimeout.store(timeout);
        g_stopAt.compare_exchange_strong(none, now > 0 ? now : 1e-9);
    }
}

int64_t nuvoShutdownRemaining(void)
{
    double at = g_stopAt.load();
    if (at == 0)
        return -1;
    double left = double(g_stopTimeout.load()) - (tuzTimer() - at) * 1000;
    return left > 0 ? int64_t(left) : 0;
}

void nuvoArgvFree(char **argv, int count)
{
    if (!argv)
        return;
    for (int i = 0; i < count; ++i)
        tuzFree(argv[i]);
    tuzFree(argv);
}

int nuvoHostExit(char **argv, int count)
{
    nuvoVfsRuntimeShutdown();
    nuvoArgvFree(argv, count);
    return 1;
}

void nuvoPrintBanner(void)
{
    // A build outside a git checkout has no commit to name.
    if (NUVO_BUILD_COMMIT[0])
        printf("[nuvo] Nuvo %s (commit %s, %s, %s)\n", kVersion, NUVO_BUILD_COMMIT, NUVO_BUILD_DATE, kPlatform);
    else
        printf("[nuvo] Nuvo %s (%s, %s)\n", kVersion, NUVO_BUILD_DATE, kPlatform);
    printf("[nuvo] extensions (%u):", unsigned(nuvoExtensionCount()));
    for (uint32_t i = 0; i < nuvoExtensionCount(); ++i)
        printf("%s %s", i == 0 ? "" : ",", nuvoExtensionName(i));
    printf("\n");
}

void nuvoUsage(void)
{
    fputs("nuvo - tuz deployment host\n"
          "usage: nuvo [config] [--no-vfs] [--version] [-- app-args...]\n"
          "  config     path to nuvo.json (default: <appdir>/nuvo.json or app pack)\n"
          "  --no-vfs   ignore the appended app pack, use on-disk files only\n"
          "  --version  print version and built-in extension list, then exit\n"
          "  --port N   override app port (0 selects a free port)\n"
          "  --service  run as an explicitly registered Windows service\n"
          "  --          pass all remaining UTF-8 arguments to the application\n"
          "subcommand:\n"
          "  nuvo pack <site-dir> -o <out.exe>       pack site onto nuvo (single-file deploy)\n"
          "  nuvo pack --list/--extract/--strip <exe> inspect / unpack / restore\n",
          stdout);
}

bool nuvoEngineShutdown(nuvoconfig *config)
{
    if (!config || !config->Engine)
        return true;
    // The shared fetch clients go first: their idle connections are engine
    // objects the drain below would otherwise wait for.
    nuvoFetchServiceStop(config);
    if (config->FetchMutex) {
        tuzMutexUnit(config->FetchMutex);
        tuzFree(config->FetchMutex);
        config->FetchMutex = nullptr;
    }
    xnetengine *engine = config->Engine;
    double abortedAt = 0;
    for (uint64_t pass = 0;; ++pass) {
        xnetenginestats stats;
        if (tuzNetEngineStats(engine, &stats) && stats.LiveObjects > 0) {
            if (pass > 0 && pass % 50 == 0)
                printf("[nuvo] waiting for %llu live engine objects to close\n", (unsigned long long)stats.LiveObjects);
            int64_t remaining = nuvoShutdownRemaining();
            if (remaining == 0 && abortedAt == 0) {
                // Past the deadline: clients that do not read keep a graceful
                // close waiting forever.
                abortedAt = tuzTimer();
                if (uint32_t cut = nuvoConnRegistryCloseEverywhere(true)) {
                    g_cut.fetch_add(cut);
                    printf("[nuvo] shutdown: aborted %u connections after %u ms\n", cut, g_stopTimeout.load());
                }
            } else if (abortedAt != 0 && tuzTimer() - abortedAt >= NUVO_SHUTDOWN_SLACK_MS / 1000.0) {
                printf("[nuvo] shutdown: %llu engine objects still open %u ms after the aborts\n",
                       (unsigned long long)stats.LiveObjects, unsigned(NUVO_SHUTDOWN_SLACK_MS));
                return false;
            }
            tuzSleep(remaining > 0 && remaining < 100 ? remaining : 100);
            continue;
        }
        if (tuzNetEngineStop(engine) || tuzNetEngineState(engine) == XNET_ENGINE_STOPPED)
            break;
        printf("[nuvo] engine stop deferred: terminal callbacks still draining\n");
        tuzSleep(100);
    }
    tuzNetEngineDestroy(engine);
    config->Engine = nullptr;
    for (uint32_t i = 0; i < config->ServerCount; ++i)
        config->Servers[i]->Engine = nullptr;
    // The engine's last callbacks released what they held: the generations
    // they kept finalise before the line, so the log reads in order.
    nuvoGenerationReaperWaitIdle();
    printf("[nuvo] engine stopped\n");
    return true;
}

int nuvoHostRun(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    StartTrace trace;
    trace.begin();
    RunArgs runArgs;
    g_stopAt.store(0);
    g_cut.store(0);
    g_phase.store("start-up");
    g_shutdownTimeout.store(NUVO_SHUTDOWN_TIMEOUT_DEFAULT);
    const nuvoembed *embed = nuvoEmbedCurrent();
    char **owned = embed ? nullptr : copyArgv(argc, argv);
    char **args = owned ? owned : argv;
    int ownedCount = owned ? argc : 0;

    if (argc >= 2 && strcmp(args[1], "pack") == 0) {
        int code = nuvoPackCommand(argc - 1, args + 1);
        nuvoArgvFree(owned, ownedCount);
        return code;
    }
    const char *configArg = nullptr;
    bool havePort = false;
    uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = args[i];
        if (strcmp(a, "--") == 0) {
            g_appArgCount = argc - i - 1;
            g_appArgs = args + i + 1;
            break;
        }
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            nuvoUsage();
            nuvoArgvFree(owned, ownedCount);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            nuvoPrintBanner();
            nuvoArgvFree(owned, ownedCount);
            return 0;
        }
        if (strcmp(a, "--service") == 0)
            continue;
        if (strcmp(a, "--port") == 0) {
            if (i + 1 >= argc || !parsePort(args[i + 1], &port)) {
                if (i + 1 >= argc)
                    fprintf(stderr, "[nuvo] option --port expects a port number 0..65535\n");
                else
                    fprintf(stderr, "[nuvo] option --port expects a port number 0..65535, not '%s'\n", args[i + 1]);
                nuvoArgvFree(owned, ownedCount);
                return 1;
            }
            havePort = true;
            ++i;
            continue;
        }
        if (strcmp(a, "--no-vfs") == 0) {
            g_noArchive = true;
            continue;
        }
        // A mistyped option must not be read as the configuration path.
        if (a[0] == '-') {
            fprintf(stderr, "[nuvo] unknown option: %s (nuvo --help lists the options)\n", a);
            nuvoArgvFree(owned, ownedCount);
            return 1;
        }
        if (configArg) {
            fprintf(stderr, "[nuvo] unexpected argument: %s\n", a);
            nuvoUsage();
            nuvoArgvFree(owned, ownedCount);
            return 1;
        }
        configArg = a;
    }

    if (!nuvoVfsRuntimeInit()) {
        fprintf(stderr, "[nuvo] VFS runtime init failed\n");
        return failRun(owned, ownedCount);
    }
    char configPath[NUVO_PATH_BUFFER];
    {
        char *path = configArg ? tuzPathAbs(configArg) : tuzPathJoin(nuvoAppDir(), "nuvo.json");
        size_t size = path ? strlen(path) : 0;
        char *parent = size > 0 && size < sizeof configPath ? tuzPathParent(path) : nullptr;
        bool ok = parent && nuvoVfsMountConfigDir(parent);
        if (ok)
            memcpy(configPath, path, size + 1);
        if (!ok && parent && !tuzPathExists(parent)) {
            fprintf(stderr, "[nuvo] config load failed: configuration file '%s' does not exist\n", path);
            tuzFree(parent);
            tuzFree(path);
            return failRun(owned, ownedCount);
        }
        tuzFree(parent);
        tuzFree(path);
        if (!ok) {
            fprintf(stderr, "[nuvo] application root/config path init failed\n");
            return failRun(owned, ownedCount);
        }
    }
    nuvoCrashDumpsGuard();
    trace.step("file systems ready");
    if (!configArg && !g_noArchive) {
        char message[NUVO_MESSAGE_SIZE] = "";
        int found = 0;
        if (!embed)
            found = nuvoAppPackMountSelf(message, sizeof message);
        else if (embed->PackPath)
            found = nuvoAppPackMountFile(embed->PackPath, message, sizeof message);
        if (found < 0) {
            fprintf(stderr, "[nuvo] app pack: %s\n", message);
            return failRun(owned, ownedCount);
        }
        if (found > 0)
            printf("[nuvo] app pack: %u entries (%s)\n", nuvoVfsPackEntryCount(),
                   nuvoVfsPackFormat() == 1 ? "tuz-v1" : "nvopack-v1");
        trace.step("archive mounted");
    }
    nuvoPrintBanner();

    nuvoconfig config;
    if (!nuvoConfigLoad(configPath, &config)) {
        fprintf(stderr, "[nuvo] config load failed: %s\n", config.Error);
        nuvoConfigFree(&config);
        return failRun(owned, ownedCount);
    }
    printConfig(configPath, config);
    nuvoConfigCheckKeys(configPath, &config, nullptr, 0);
    nuvoShutdownTimeoutSet(config.ShutdownTimeout);
    if (havePort)
        for (uint32_t i = 0; i < config.ServerCount; ++i)
            if (nuvoClassIsApp(config.Servers[i]))
                config.Servers[i]->Port = port;
    if (nuvoStopByte().load()) {
        printf("[nuvo] bye (secondary instance)\n");
        nuvoConfigFree(&config);
        nuvoVfsRuntimeShutdown();
        nuvoArgvFree(owned, ownedCount);
        return 0;
    }
    trace.step("configuration loaded");
    ScriptPreparation prepared;
    prepared.start(config, trace);
    EngineStart engine;
    engine.begin(config);
    int runtimes = startRuntimes(configPath, config, havePort ? int32_t(port) : -1);
    // A stop during start-up is seen, and a ServiceInit that never returns
    // cannot hold it forever.
    SignalWatches watches;
    Watchdog watchdog;
    if (runtimes == kRuntimeCount && !embed) {
        watches.install();
        if (!watchdog.start())
            printf("[nuvo] warning: shutdown watchdog not started\n");
    }
    bool engineRuns = engine.finish();
    if (engineRuns)
        trace.step("engine started");
    if (!engineRuns || runtimes < kRuntimeCount) {
        if (engineRuns)
            reportRuntimeFailure(runtimes);
        prepared.dropAll();
        stopStarted(config, runtimes);
        return failRun(owned, ownedCount);
    }
    bool started = startServers(config, prepared);
    prepared.dropAll();
    trace.step("servers assembled");
    if (!started) {
        fprintf(stderr, "[nuvo] assemble failed, exit\n");
        nuvoFrontendFailed("服务装配失败，详见控制台日志");
        stopServers(config);
        return failRun(owned, ownedCount);
    }
    for (uint32_t i = 0; i < config.ServerCount; ++i) {
        NUVO_ServerInfo *s = config.Servers[i];
        if (s->Enabled && nuvoClassIsApp(s)) {
            char url[1024];
            nuvoAppUrl(s, url);
            printf("[nuvo] app '%s': open %s in a browser\n", s->Name, url);
        }
    }
    if (embed && embed->OnReady && nuvoEmbedStateRef().load() != 2) {
        for (uint32_t i = 0; i < config.ServerCount; ++i) {
            NUVO_ServerInfo *s = config.Servers[i];
            if (s->Enabled && nuvoClassIsApp(s)) {
                char url[1024];
                nuvoAppUrl(s, url);
                embed->OnReady(embed->ReadyData, s->Name, url);
            }
        }
    }
    // Reloads only once the records read above are no longer read here: a
    // reload may replace and free them.
    nuvoReloadReady();
    trace.step("running");
    nuvoServiceSetStatus(NUVO_SERVICE_RUNNING, 0);
    printf("[nuvo] running, press Ctrl+C to stop\n");
    g_phase.store("the main loop");
    while (!nuvoStopByte().load() && nuvoEmbedStateRef().load() != 2)
        tuzSleep(100);

    printf("[nuvo] stopping\n");
    stopServers(config);
    printf("[nuvo] bye\n");
    nuvoVfsRuntimeShutdown();
    nuvoArgvFree(owned, ownedCount);
    return g_cut.load() != 0 ? kExitCut : 0;
}

}  // extern "C"
