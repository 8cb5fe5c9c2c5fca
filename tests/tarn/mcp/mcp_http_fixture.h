// The python test server in its HTTP form, one scenario per process on a
// loopback port, and the request log it keeps.
#ifndef TARN_MCP_HTTP_FIXTURE_H
#define TARN_MCP_HTTP_FIXTURE_H

#include "mcp_fixture.h"

#include <tuz/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace mcptest {

// Runs the python test server as a child process and queries it over plain loopback sockets. The
// constructor starts it and learns its port from the first line it prints; a test passes the
// endpoint to an HttpDefinition, and reads log() or faults() while the peer is alive. The
// destructor ends the child and reaps it.
struct HttpPeer {
    pid_t pid = -1;
    int input = -1; // closing it ends the server
    int port = 0;
    std::string endpoint;

    explicit HttpPeer(const char *scenario)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept this write end, its own input would never reach end of file and
            // closing it in the parent would not end the server.
            close(in[1]);
            close(out[0]);
            execl(NUVO_PYTHON, NUVO_PYTHON, serverScript(), "http", scenario, static_cast<char *>(nullptr));
            // Skips the exit handlers and buffered output inherited from the test process.
            _exit(127);
        }
        close(in[0]);
        // Without this, a child that died before printing would leave the read loop below blocked.
        close(out[1]);
        input = in[1];
        std::string line;
        char c;
        // Blocks until the server has printed its port. With no line, atoi gives port 0.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port = atoi(line.c_str());
        endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    }

    ~HttpPeer()
    {
        if (input >= 0)
            close(input);
        // The pid stays -1 when no child was started, and kill with -1 would signal every process
        // it may reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // A copy would close the same descriptor and reap the same child twice.
    HttpPeer(const HttpPeer &) = delete;
    HttpPeer &operator=(const HttpPeer &) = delete;

    // Every request the server saw, as its JSON text.
    std::string log() const { return fetch("/log"); }
    // What the server's strict checks found wrong in them: "[]" for nothing.
    std::string faults() const { return fetch("/faults"); }

    std::string fetch(const char *path) const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string text;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            // With HTTP/1.0 the server closes the connection after its answer, which ends the read
            // loop.
            std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
            if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                char buffer[4096];
                for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                    text.append(buffer, static_cast<size_t>(n));
            }
        }
        close(fd);
        size_t body = text.find("\r\n\r\n");
        return body == std::string::npos ? "" : text.substr(body + 4);
    }
};

inline size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A Streamable HTTP definition of an endpoint.
struct HttpDefinition {
    tarn_mcp_server_config config;
    std::string id;
    std::string endpoint;

    // The config points into this object's own strings, so the object has to outlive every use of
    // it.
    HttpDefinition(const char *serverId, const std::string &url, const char *revision) : id(serverId), endpoint(url)
    {
        tarnMcpServerConfigInit(&config);
        config.sServerId = id.c_str();
        config.sSummary = "http test server";
        config.eTransport = TARN_MCP_TRANSPORT_STREAMABLE_HTTP;
        config.sEndpoint = endpoint.c_str();
        config.sProtocolVersion = revision;
        config.uStartupTimeoutMs = 20000;
        config.uRequestTimeoutMs = 20000;
    }
};

// A port nothing listens on yet.
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // The address asks for port 0, so the kernel picks a free one and getsockname tells which.
    // Failure gives 0.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

}  // namespace mcptest

#endif
