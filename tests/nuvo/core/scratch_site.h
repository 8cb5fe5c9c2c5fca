// A scratch directory mounted as the site of the in-process VFS runtime, for
// the suites that compile or serve without the executable.
#ifndef NUVO_TESTS_SCRATCH_SITE_H
#define NUVO_TESTS_SCRATCH_SITE_H

#include "core/host_internal.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hosttest {

struct ScratchSite {
    // An empty directory /tmp/nuvo-<name>-XXXXXX; empty on failure.
    static std::string create(const char *name)
    {
        std::string dir = std::string("/tmp/nuvo-") + name + "-XXXXXX";
        return mkdtemp(dir.data()) ? dir : std::string();
    }
    // Mounts the directory once its files are written.
    static bool mount(const std::string &dir) { return nuvoVfsRuntimeInit() && nuvoVfsMountConfigDir(dir.c_str()); }
    static void unmount(const std::string &dir)
    {
        nuvoVfsRuntimeShutdown();
        std::filesystem::remove_all(dir);
    }
};

}  // namespace hosttest

#endif
