// Disk provider cost: open + close of a file four directories deep through a
// case-sensitive disk mount (every lookup anchored, links refused) against
// plain open(2)/close(2) of the same file, the ASCII-insensitive mount that
// lists each directory on the way, and the root open alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <tuz/file.h>
#include <tuz/vfs.h>

#include "tuz_bench_main.h"

namespace {

const std::string kDir = [] {
    char tmpl[] = "/tmp/tuz_vfs_disk_bench_XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string d = tmpl;
    std::string cmd = "mkdir -p " + d + "/a/b/c/d && echo data > " + d + "/a/b/c/d/file.txt";
    // A few neighbours per directory, as a real site tree has.
    for (const char *sub : {"", "/a", "/a/b", "/a/b/c", "/a/b/c/d"})
        for (int i = 0; i < 8; i++)
            cmd += " && touch " + d + sub + "/n" + std::to_string(i);
    if (std::system(cmd.c_str()) != 0)
        abort();
    return d;
}();

void BM_PlainOpenClose(benchmark::State &state)
{
    std::string path = kDir + "/a/b/c/d/file.txt";
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            abort();
        close(fd);
    }
}
BENCHMARK(BM_PlainOpenClose);

void BM_DiskMountOpenClose(benchmark::State &state)
{
    xvfs *vfs = tuzVfsCreate();
    xvfsdisk *disk = tuzVfsDiskCreate(kDir.c_str(), XVFS_DISK_READ);
    xvfsmount *mount = tuzVfsDiskMount(vfs, "/site", 0, xvfscase(state.range(0)), disk, 0);
    if (!mount)
        abort();
    xfileoptions o{XFILE_READ, 0666, XFILE_SHARE_ALL};
    const char *path = state.range(0) ? "/site/A/B/C/D/FILE.TXT" : "/site/a/b/c/d/file.txt";
    for (auto _ : state) {
        xfile *f = tuzVfsOpen(vfs, path, &o);
        if (!f)
            abort();
        tuzClose(f);
    }
    tuzVfsMountDestroy(mount);
    tuzVfsDiskDestroy(disk);
    tuzVfsDestroy(vfs);
}
BENCHMARK(BM_DiskMountOpenClose)->Arg(XVFS_CASE_SENSITIVE)->Arg(XVFS_CASE_ASCII_INSENSITIVE);

void BM_RootFileOpenClose(benchmark::State &state)
{
    xroot *root = tuzRootOpen(kDir.c_str());
    for (auto _ : state) {
        xfile *f = tuzRootFileOpen(root, "a/b/c/d/file.txt", nullptr);
        if (!f)
            abort();
        tuzClose(f);
    }
    tuzRootClose(root);
}
BENCHMARK(BM_RootFileOpenClose);

}  // namespace

int main(int argc, char **argv)
{
    int r = tuzBenchMain(argc, argv);
    std::system(("rm -rf " + kDir).c_str());
    return r;
}
