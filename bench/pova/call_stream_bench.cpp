// The streaming path of a model call: 64 MiB of chat-completions deltas
// served by a loopback server thread, read through povaClientStart and
// povaCallWait with a stream callback ("ours/stream"), against a plain
// blocking socket loop that reads the same bytes ("raw/stream"). The first
// row also reports the time from start to the first text delta.
#include "peer_ratio.h"
#include "tuz_bench_main.h"

#include <pova/pova.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Just under the client's default body limit of 64 MiB, which also bounds a
// live event stream.
constexpr size_t kStreamBytes = (64u << 20) - 4096;

// The whole answer: head and a close-delimited body of delta events.
const std::string &answer()
{
    // Built once, on first use, and then shared read-only by the server thread and the benchmarks.
    // Initialization of a local static is thread-safe, so either side may ask first.
    static const std::string text = [] {
        // One event is 256 bytes: 49 of framing, 200 of text and 7 to close it. About 78 percent
        // of the stream is therefore text that reaches the callback.
        std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(200, 'x') +
                            "\"}}]}\n\n";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        out.reserve(kStreamBytes + 4096);
        // Stops while head and deltas are still below kStreamBytes. The two closing events then
        // fit in the 4,096 bytes left under 64 MiB, and within the reserved capacity.
        while (out.size() + event.size() < kStreamBytes)
            out += event;
        out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
        return out;
    }();
    return text;
}

// Accepts connections for ever; each gets the whole answer once its request
// head and body have arrived.
class Server {
public:
    // The port stays zero in addr, so the kernel picks a free one at bind and getsockname reads it
    // back. The socket listens before the thread starts, so a client connecting early waits in the
    // backlog instead of being refused. The thread is detached because serve() normally never
    // returns, and destroying a joinable std::thread would terminate the process.
    Server()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), size);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
        thread_.detach();
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time on a single thread; a second client waits in the backlog
    // until the current answer has been sent.
    void serve()
    {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string request;
            char buf[4096];
            // npos means the end of the head has not been seen yet; afterwards this holds the full
            // request size in bytes.
            size_t need = std::string::npos;
            while (need == std::string::npos || request.size() < need) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, size_t(n));
                size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos && need == std::string::npos) {
                    size_t at = request.find("Content-Length: ");
                    // The 16 skips the header name, colon and space. With the blank line found at
                    // offset 100 and a Content-Length of 25, need becomes 100 + 4 + 25 = 129;
                    // without the header it is 104.
                    need = end + 4 + (at != std::string::npos && at < end ? std::stoul(request.substr(at + 16)) : 0);
                }
            }
            const std::string &out = answer();
            for (size_t at = 0; at < out.size();) {
                // send may accept only part of the data, so the loop advances by what was taken.
                // MSG_NOSIGNAL turns a client that hung up into an error return instead of a
                // SIGPIPE that would end the process.
                ssize_t n = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            // The answer carries no Content-Length, so closing the connection is what tells the
            // reader that the body is complete.
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

Server &server()
{
    static Server s;
    return s;
}

struct Tally {
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point first{};
    bool seen = false;
};

void OursStream(benchmark::State &state)
{
    // The config stores only a pointer to these characters, so the string needs a name that keeps
    // it alive past povaClientCreate.
    std::string url = "http://127.0.0.1:" + std::to_string(server().port());
    pova_client_config config;
    povaClientConfigInit(&config);
    config.sBaseUrl = url.c_str();
    config.sModel = "bench";
    config.sReasoningEffort = "off";
    pova_error err;
    pova_client *client = povaClientCreate(&config, &err);
    if (!client) {
        state.SkipWithError(err.sMessage);
        return;
    }
    pova_request request;
    povaRequestInit(&request);
    povaRequestAddTextMessage(&request, POVA_ROLE_USER, "go");
    request.bStream = true;
    double firstTokenMs = 0, connectMs = 0, firstByteMs = 0;
    for (auto _ : state) {
        Tally tally;
        // A lambda without captures converts to a plain function pointer, so its state travels
        // through the data pointer. The tally is fresh for each pass, which lets every call record
        // its own first delta.
        pova_stream_callbacks callbacks = { &tally, [](void *data, const pova_event *e) {
                                               auto *t = static_cast<Tally *>(data);
                                               if (e->eKind == POVA_EVENT_TEXT_DELTA) {
                                                   if (!t->seen) {
                                                       t->seen = true;
                                                       t->first = std::chrono::steady_clock::now();
                                                   }
                                                   t->bytes += e->u.tText.iLen;
                                               }
                                               return true;
                                           } };
        // Taken before povaClientStart, so the first-token time includes connecting and sending
        // the request.
        auto start = std::chrono::steady_clock::now();
        pova_call *call = povaClientStart(client, &request, &callbacks, &err);
        pova_response *response = nullptr;
        pova_result result = call ? povaCallWait(call, &response, &err) : POVA_RESULT_ERROR;
        // The statistics are copied out here because the response is destroyed just below, before
        // the result is checked.
        if (response) {
            connectMs += double(response->tStats.uConnectMs);
            firstByteMs += double(response->tStats.uFirstByteMs);
        }
        povaResponseDestroy(response);
        povaCallDestroy(call);
        if (result != POVA_RESULT_OK) {
            // The text joins the client's message with the transport phase, transport error and
            // cause, so a failed row shows where the call broke.
            std::string why = std::string(err.sMessage) + " (" + err.tDiagnostics.sTransportPhase + ", " +
                              err.tDiagnostics.sTransportError + ", " + err.tCause.sMessage + ")";
            state.SkipWithError(why.c_str());
            break;
        }
        firstTokenMs += std::chrono::duration<double, std::milli>(tally.first - start).count();
        benchmark::DoNotOptimize(tally.bytes);
    }
    // Counts the whole answer, HTTP head included, exactly as RawStream does, so the two byte
    // rates can be divided directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer().size()));
    // A run that completed no pass would otherwise divide by zero.
    if (state.iterations()) {
        double n = double(state.iterations());
        state.counters["first_token_ms"] = firstTokenMs / n;
        state.counters["connect_ms"] = connectMs / n;
        state.counters["first_byte_ms"] = firstByteMs / n;
    }
    povaRequestUnit(&request);
    povaClientDestroy(client);
}
BENCHMARK(OursStream)->Name("ours/stream")->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a blocking socket reading the same bytes in 64 KiB receives.
void RawStream(benchmark::State &state)
{
    // An empty body lets the server answer as soon as the head has arrived. The send below uses
    // sizeof minus one to leave out the terminating NUL.
    static const char request[] = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    std::string buffer(65536, '\0');
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(server().port()));
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        uint64_t total = 0;
        // Reads until recv returns zero, which happens when the server closes the connection after
        // the last byte, or a negative value on error.
        for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
            total += uint64_t(n);
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer().size()));
}
BENCHMARK(RawStream)->Name("raw/stream")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // Building the 64 MiB string lazily would charge that work to the first request.
    answer(); // built before any timing starts
    server();
    PeerRatioReporter reporter("streaming ours / raw socket read (target >= 0.5)", "raw");
    return tuzBenchMain(argc, argv, &reporter);
}
