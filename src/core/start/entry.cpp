/* The nuvo executable's entry point: memory tracking off before anything
 * allocates, the crash handler, then either the service dispatcher (first
 * argument "--service") or the host run. */
#include "core/host_internal.h"

#include <tuz/memory_debug.h>

#include <cstdio>
#include <cstring>

namespace {

// No service manager exists to dispatch to: the dispatcher's failure path.
constexpr unsigned long kNotAService = 1063;

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    nuvoCrashInstall();
    if (argc >= 2 && strcmp(argv[1], "--service") == 0) {
        int code = 1;
        if (nuvoServiceDispatch(argc, argv, &code))
            return code;
        fprintf(stderr, "[nuvo] --service requires a registered Windows service (error %lu)\n", kNotAService);
        return 1;
    }
    return nuvoHostRun(argc, argv);
}
