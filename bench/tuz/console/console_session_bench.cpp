// Terminal sessions on a pseudo-terminal: decoding 10^6 key and mouse
// sequences written into the master (events per second, with plain read(2)
// of the same bytes for scale), and a flush of a 16 MiB queue against
// write(2) of the same bytes to the terminal, a thread draining the master
// for both.
#include <tuz/console.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// The fastest repetition: on a shared machine the least disturbed one.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

constexpr size_t kEvents = 1000000;
constexpr size_t kQueue = 0x1000000;

// Standard input and output on a raw pseudo-terminal while it lives; the
// benchmark's own report is printed after it is gone.
class BenchTerminal {
public:
    BenchTerminal()
    {
        winsize ws{50, 200, 0, 0};
        openpty(&master_, &slave_, nullptr, nullptr, &ws);
        termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fflush(stdout);
        saved_[0] = dup(0);
        saved_[1] = dup(1);
        dup2(slave_, 0);
        dup2(slave_, 1);
        drain_ = std::thread([this] {
            std::string buffer(1 << 20, '\0');
            while (::read(master_, buffer.data(), buffer.size()) > 0) {
            }
        });
    }
    ~BenchTerminal()
    {
        dup2(saved_[0], 0);
        dup2(saved_[1], 1);
        close(saved_[0]);
        close(saved_[1]);
        close(slave_);  // the drain ends with EIO once no slave descriptor is left
        drain_.join();
        close(master_);
    }
    int master() const { return master_; }

private:
    int master_ = -1, slave_ = -1, saved_[2] = {-1, -1};
    std::thread drain_;
};

// Arrow, modified arrow, function key, SS3, text and mouse press, release and wheel.
const char *const kSequences[] = {"\033[A",        "\033[1;5C",      "\033[15~", "\033OP", "a",
                                  "\033[<0;10;5M", "\033[<0;10;5m", "\033[<64;3;4M"};
constexpr size_t kSequenceCount = sizeof kSequences / sizeof kSequences[0];

const std::string &inputBytes()
{
    static const std::string all = [] {
        std::string s;
        for (size_t i = 0; i < kEvents; i++)
            s += kSequences[i % kSequenceCount];
        return s;
    }();
    return all;
}

void writeAll(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void SessionReadEvents(benchmark::State &state)
{
    const std::string &input = inputBytes();
    BenchTerminal terminal;
    xconsolesession *session = tuzConsoleSessionOpen(XCONSOLE_SESSION_RAW | XCONSOLE_SESSION_MOUSE);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    size_t events = 0;
    for (auto _ : state) {
        std::thread writer([&] { writeAll(terminal.master(), input); });
        for (size_t i = 0; i < kEvents; i++) {
            xconsoleevent *event = tuzConsoleSessionRead(session, -1);
            if (!event) {
                state.SkipWithError("read failed");
                break;
            }
            tuzConsoleEventDestroy(event);
        }
        writer.join();
        events += kEvents;
    }
    tuzConsoleSessionDestroy(session);
    state.counters["events/s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
}
BENCHMARK(SessionReadEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same bytes through the same terminal without decoding, for scale.
void PtyReadBytes(benchmark::State &state)
{
    const std::string &input = inputBytes();
    BenchTerminal terminal;
    std::string buffer(4096, '\0');
    for (auto _ : state) {
        std::thread writer([&] { writeAll(terminal.master(), input); });
        for (size_t got = 0; got < input.size();) {
            ssize_t n = ::read(0, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            got += size_t(n);
        }
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
}
BENCHMARK(PtyReadBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const std::string &screenBytes()
{
    static const std::string all = [] {
        std::string s;
        const std::string line = "\033[1;32mnuvo\033[0m " + std::string(70, 'x') + "\r\n";
        while (s.size() + line.size() <= kQueue)
            s += line;
        s.append(kQueue - s.size(), 'y');
        return s;
    }();
    return all;
}

void SessionFlush16MiB(benchmark::State &state)
{
    const std::string &screen = screenBytes();
    BenchTerminal terminal;
    xconsolesession *session = tuzConsoleSessionOpen(XCONSOLE_SESSION_RAW);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        bool queued = tuzConsoleSessionWrite(session, {screen.data(), screen.size()});
        state.ResumeTiming();
        if (!queued || !tuzConsoleSessionFlush(session)) {
            state.SkipWithError("flush failed");
            break;
        }
    }
    tuzConsoleSessionDestroy(session);
    state.SetBytesProcessed(int64_t(state.iterations() * screen.size()));
}
BENCHMARK(SessionFlush16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

// The peer: the same bytes, produced into a buffer outside the timing as the
// session's queue is, written with write(2).
void Write16MiB(benchmark::State &state)
{
    const std::string &screen = screenBytes();
    std::string produced(screen.size(), '\0');
    BenchTerminal terminal;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(produced.data(), screen.data(), screen.size());
        state.ResumeTiming();
        writeAll(1, produced);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * screen.size()));
}
BENCHMARK(Write16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
