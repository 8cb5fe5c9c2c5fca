/* Service mode: "nuvo --service ..." started by the service manager runs the
 * ordinary host and reports its progress over the manager's notification
 * socket ($NOTIFY_SOCKET). The status record keeps the fields the reports
 * are made from; its lock keeps reports from the host's thread and from
 * the stop path whole and in order. */
#include "core/host_internal.h"

#include <tuz/environment.h>
#include <tuz/memory.h>
#include <tuz_host.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kOwnProcess = 0x10;
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptShutdown = 0x4;
constexpr uint32_t kServiceSpecificError = 1066;
constexpr uint32_t kCallNotImplemented = 120;
constexpr uint32_t kPendingWaitHintMs = 30000;

struct ServiceStatus {
    uint32_t ServiceType;
    uint32_t CurrentState;
    uint32_t ControlsAccepted;
    uint32_t Win32ExitCode;
    uint32_t ServiceSpecificExitCode;
    uint32_t CheckPoint;
    uint32_t WaitHint;
};

int g_argc;
char **g_argv;
int g_result;
// The status handle: the connected notification socket, -1 outside service
// mode. The lock lives as long as the process once service mode began.
std::atomic<int> g_notify{-1};
xrwlock g_lock;
ServiceStatus g_status;

// The notification lines of a report.
int formatReport(const ServiceStatus &status, char *text, size_t size)
{
    switch (status.CurrentState) {
    case NUVO_SERVICE_START_PENDING:
        return snprintf(text, size, "STATUS=starting\nEXTEND_TIMEOUT_USEC=%u000\n", status.WaitHint);
    case NUVO_SERVICE_RUNNING: return snprintf(text, size, "READY=1\nSTATUS=running\n");
    case NUVO_SERVICE_STOP_PENDING:
        return snprintf(text, size, "STOPPING=1\nEXTEND_TIMEOUT_USEC=%u000\n", status.WaitHint);
    case NUVO_SERVICE_STOPPED: return snprintf(text, size, "STATUS=stopped, exit code %d\n", g_result);
    default: return 0;
    }
}

}  // namespace

extern "C" {

void nuvoServiceSetStatus(uint32_t state, uint32_t exitCode)
{
    if (g_notify.load() < 0)
        return;
    tuzRWLockWrite(&g_lock);
    // Started and stopping at once: the manager must not see it ready.
    if (state == NUVO_SERVICE_RUNNING && nuvoStopByte().load())
        state = NUVO_SERVICE_STOP_PENDING;
    bool pending = state == NUVO_SERVICE_START_PENDING || state == NUVO_SERVICE_STOP_PENDING;
    g_status = {.ServiceType = kOwnProcess,
                .CurrentState = state,
                .ControlsAccepted = state == NUVO_SERVICE_RUNNING ? kAcceptStop | kAcceptShutdown : 0,
                .Win32ExitCode = exitCode,
                .ServiceSpecificExitCode = exitCode == kServiceSpecificError ? uint32_t(g_result) : 0,
                .CheckPoint = pending ? 1u : 0u,
                .WaitHint = pending ? kPendingWaitHintMs : 0};
    char text[160];
    int size = formatReport(g_status, text, sizeof text);
    if (size > 0 && g_notify.load() >= 0)
        tuz::host::notifySend(g_notify.load(), text, size_t(size));
    tuzRWLockWriteUnlock(&g_lock);
}

uint32_t nuvoServiceControl(uint32_t control)
{
    switch (control) {
    case NUVO_SERVICE_CONTROL_STOP:
    case NUVO_SERVICE_CONTROL_SHUTDOWN:
        nuvoRequestStop();
        nuvoServiceSetStatus(NUVO_SERVICE_STOP_PENDING, 0);
        return 0;
    case NUVO_SERVICE_CONTROL_INTERROGATE: return 0;
    default: return kCallNotImplemented;
    }
}

void nuvoServiceMain(uint32_t, char **)
{
    nuvoServiceSetStatus(NUVO_SERVICE_START_PENDING, 0);
    g_result = nuvoHostRun(g_argc, g_argv);
    nuvoServiceSetStatus(NUVO_SERVICE_STOPPED, g_result == 0 ? 0 : kServiceSpecificError);
}

bool nuvoServiceActive(void) { return g_notify.load() >= 0; }

bool nuvoServiceDispatch(int argc, char **argv, int *exitCode)
{
    g_argc = argc;
    g_argv = argv;
    str address = tuzEnvGet("NOTIFY_SOCKET");
    tuzClearError();
    tuz::host::SystemFailure failure = {};
    int handle = address && *address ? tuz::host::notifyConnect(address, &failure) : -1;
    tuzFree(address);
    if (handle < 0 || !tuzRWLockInit(&g_lock)) {
        tuz::host::notifyClose(handle);
        return false;
    }
    // Children the application starts are not the service: they must not
    // report in its name.
    tuzEnvRemove("NOTIFY_SOCKET");
    tuzClearError();
    g_notify.store(handle);
    nuvoServiceMain(uint32_t(argc), argv);
    tuzRWLockWrite(&g_lock);
    g_notify.store(-1);
    tuzRWLockWriteUnlock(&g_lock);
    tuz::host::notifyClose(handle);
    *exitCode = g_result;
    return true;
}

}  // extern "C"
