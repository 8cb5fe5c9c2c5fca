// The origin of the client benchmarks: nginx on loopback (a private
// configuration, one worker process) serving a 1 KiB file (or one of the
// size given) over plain HTTP and over TLS 1.3 with a certificate for 127.0.0.1 from a throw-away CA.
// Without keep-alive every response closes its connection and the TLS side
// keeps no sessions, so each request costs a new connection (and a full
// handshake); with it a connection serves requests without limit.
// NUVO_BENCH_SERVER_CPUS pins nginx to the cores it lists.
#ifndef RIMO_BENCH_NGINX_ORIGIN_H
#define RIMO_BENCH_NGINX_ORIGIN_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "nuvo/core/bench_ports.h"

namespace rimo_bench {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 1024;

struct NginxOrigin {
    fs::path dir;
    uint16_t port = benchhost::freePort();
    uint16_t tlsPort = benchhost::freePort();
    pid_t pid = -1;
    bool ready = false;

    explicit NginxOrigin(bool keepAlive, size_t fileSize = kFileSize)
    {
        std::string pattern = (fs::temp_directory_path() / "rimo-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        fs::create_directories(dir / "www");
        fs::create_directories(dir / "logs");
        std::ofstream(dir / "www/file.bin") << std::string(fileSize, 'x');
        if (!makeCertificates())
            return;
        std::string d = dir.string();
        std::ofstream(dir / "nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 1024; }\nhttp {\n access_log off;\n"
            << (keepAlive ? " keepalive_requests 100000000;\n" : " keepalive_timeout 0;\n")
            << " client_body_temp_path " << d << "/tmp;\n ssl_protocols TLSv1.3;\n ssl_session_tickets off;\n"
            << " ssl_session_cache off;\n server {\n  listen 127.0.0.1:" << port << ";\n  listen 127.0.0.1:"
            << tlsPort << " ssl;\n  ssl_certificate " << d << "/server.pem;\n  ssl_certificate_key " << d
            << "/server.key;\n  root " << d << "/www;\n }\n}\n";
        std::string conf = (dir / "nginx.conf").string();
        // NUVO_BENCH_SERVER_CPUS (a taskset list) keeps nginx off the client's cores.
        const char *cpus = getenv("NUVO_BENCH_SERVER_CPUS");
        pid = fork();
        if (pid == 0) {
            if (cpus && *cpus)
                execl("/usr/bin/taskset", "taskset", "-c", cpus, "/usr/sbin/nginx", "-p", dir.c_str(), "-c",
                      conf.c_str(), nullptr);
            else
                execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(ready = benchhost::answers(port) && benchhost::answers(tlsPort)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    ~NginxOrigin()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    NginxOrigin(const NginxOrigin &) = delete;
    NginxOrigin &operator=(const NginxOrigin &) = delete;

    std::string url(bool secure = false) const
    {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(secure ? tlsPort : port) + "/file.bin";
    }
    std::string caFile() const { return (dir / "ca.pem").string(); }

private:
    bool makeCertificates()
    {
        std::string cmd = "cd " + dir.string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                          " -subj /CN=bench-ca -keyout ca.key -out ca.pem"
                          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
                          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
                          " -keyout server.key -out server.csr"
                          " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
                          " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                          " -extfile ext.cnf -out server.pem";
        return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    }
};

}  // namespace rimo_bench

#endif
