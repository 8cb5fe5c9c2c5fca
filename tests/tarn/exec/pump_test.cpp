// Two threads feeding one capture: the pumps of a real child's stdout and
// stderr, and writers racing into a merged stream.
// ctest-label: concurrency
#include "tarn/exec/exec_fixture.h"

#include <thread>

using namespace tarntest;

namespace {

// The error record is local, so a failure reaches the caller as a null pointer alone. The caller
// owns the capture and releases it with tarnProcessOutputDestroy.
tarn_process_output *create(xroot *root, bool merge)
{
    tarn_process_output_options o;
    tarnProcessOutputOptionsInit(&o);
    o.pDirectory = root;
    o.bMergeStderr = merge;
    tarn_error e;
    return tarnProcessOutputCreate(&o, &e);
}

}  // namespace

TEST(ProcessPump, DrainsBothStreamsOfAChild)
{
    ScratchRoot s;
    tarn_process_output *capture = create(s.root, false);
    ASSERT_NE(capture, nullptr);
    xprocessconfig config;
    tuzProcessConfigInit(&config);
    const char *args[] = {"-c", "import sys\n"
                                "for i in range(200):\n"
                                "    sys.stdout.write('o' * 1000); sys.stderr.write('e' * 500)\n"};
    config.Program = NUVO_PYTHON;
    config.Args = args;
    config.ArgCount = 2;
    config.Stdin = {XPROCESS_IO_NULL, -1};
    config.Stdout = {XPROCESS_IO_PIPE, -1};
    config.Stderr = {XPROCESS_IO_PIPE, -1};
    xprocess *child = tuzProcessSpawn(&config);
    ASSERT_NE(child, nullptr);
    // Both pipes must be drained at the same time. The child alternates between stdout and stderr,
    // so reading one to its end first could leave it blocked on the other, full pipe, and neither
    // side would finish.
    std::thread err([&] { tarnProcessPump(child, XPROCESS_STDERR, capture); });
    tarnProcessPump(child, XPROCESS_STDOUT, capture);
    // The thread uses child and capture, so it has to end before the child is destroyed and the
    // capture is finished.
    err.join();
    EXPECT_EQ(tuzProcessWait(child), XWAIT_OK);
    tuzProcessDestroy(child);
    tarnProcessOutputFinish(capture);
    xvalue *snap = tarnProcessOutputSnapshot(capture, false);
    std::string json = stringify(snap);
    // 200 rounds of 1000 bytes make 200000 on stdout, and 200 rounds of 500 make 100000 on stderr.
    EXPECT_NE(json.find("\"stdout\":{\"bytes\":200000,\"saved_bytes\":200000,\"complete\":true"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"stderr\":{\"bytes\":100000,\"saved_bytes\":100000,\"complete\":true"), std::string::npos)
        << json;
    tuzValueRelease(snap);
    tarnProcessOutputDestroy(capture);
}

TEST(ProcessPump, RacingWritersIntoAMergedStream)
{
    ScratchRoot s;
    tarn_process_output *capture = create(s.root, true);
    ASSERT_NE(capture, nullptr);
    auto writer = [&](bool stderrStream, char byte) {
        std::string chunk(700, byte);
        for (int i = 0; i < 300; i++)
            tarnProcessOutputWrite(capture, stderrStream, chunk.data(), chunk.size());
    };
    std::thread a(writer, false, 'a');
    std::thread b(writer, true, 'b');
    a.join();
    b.join();
    // Finish comes after both joins, so no write can arrive behind it.
    tarnProcessOutputFinish(capture);
    uint8_t *bytes = nullptr;
    size_t size = 0;
    uint64_t next = 0;
    // Starts as true, so the check below passes only if the read cleared it.
    bool dropped = true;
    ASSERT_TRUE(tarnProcessOutputRead(capture, XPROCESS_STDOUT, 0, 1 << 20, &bytes, &size, &next, &dropped));
    // Two writers, 300 chunks each, 700 bytes a chunk: 420000 bytes, which fits the 1048576 asked
    // for in a single read.
    ASSERT_EQ(size, 420000u);
    EXPECT_FALSE(dropped);
    // Chunks never interleave inside one write.
    for (size_t at = 0; at < size; at += 700)
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes) + at, 700), std::string(700, bytes[at]));
    tuzFree(bytes);
    tarnProcessOutputDestroy(capture);
}
