// The openssl side of the TLS benchmarks: a shell command's output,
// `openssl s_server` on a loopback port picked here (until the object
// dies), and the rate `openssl s_time` reports.
#ifndef NUVO_BENCH_TLS_OPENSSL_PEER_H
#define NUVO_BENCH_TLS_OPENSSL_PEER_H

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuz/tls.h>
#include <tuz/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace openssl_peer {

inline std::string run(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

// An ECDSA P-256 key and a self-signed certificate for `name` made in `dir`
// (key.pem, key.p8, cert.pem, cert.der), then `then` run there (a shell
// tail such as " && truncate -s 1G big", or empty); the identity over them.
inline xtlsidentity *p256Identity(const std::filesystem::path &dir, const std::string &name, const std::string &then)
{
    run("cd " + dir.string() + " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem"
        " 2>/dev/null && openssl pkey -in key.pem -outform DER -out key.p8 && openssl req -x509 -new -key key.pem"
        " -subj /CN=" + name + " -days 2 -out cert.pem 2>/dev/null && openssl x509 -in cert.pem -outform DER"
        " -out cert.der" + then);
    std::ifstream c(dir / "cert.der", std::ios::binary), k(dir / "key.p8", std::ios::binary);
    std::vector<uint8_t> cert((std::istreambuf_iterator<char>(c)), {}), key((std::istreambuf_iterator<char>(k)), {});
    xbytesview cv{cert.data(), cert.size()};
    return tuzTlsIdentityP256(&cv, 1, {key.data(), key.size()});
}

// A CA (ca.pem, ca.key) and a P-256 server leaf for `name` it signed
// (key.pem, cert.pem; SAN DNS:name, serverAuth) made in `dir`, then `then`
// run there (a shell tail such as " && truncate -s 1G big", or empty).
inline void caAndLeaf(const std::filesystem::path &dir, const std::string &name, const std::string &then)
{
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run("cd " + dir.string() + " && openssl req -x509 -new " + ec +
        " -keyout ca.key -subj /CN=bench-ca -days 2 -out ca.pem 2>/dev/null && openssl req -new " + ec +
        " -keyout key.pem -subj /CN=" + name + " -out leaf.csr 2>/dev/null && printf 'subjectAltName=DNS:" + name +
        "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && openssl x509 -req -in"
        " leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out cert.pem 2>/dev/null" +
        then);
}

// A verifier trusting dir/ca.pem.
inline xtlsverifier *caVerifier(const std::filesystem::path &dir)
{
    xx509store *store = tuzX509StoreCreate();
    size_t added = 0;
    tuzX509StoreAddFile(store, (dir / "ca.pem").c_str(), &added);
    xtlsverifierconfig config;
    tuzTlsVerifierConfigInit(&config);
    config.Store = store;
    xtlsverifier *verifier = tuzTlsVerifierCreate(&config);
    tuzX509StoreFree(store);
    return verifier;
}

// A temporary directory holding caAndLeaf's files, a default context and a
// verifier trusting the CA, for a benchmark's client; all go with it.
struct CaMaterial {
    std::filesystem::path dir;
    xtlscontext *context = nullptr;
    xtlsverifier *verifier = nullptr;
    CaMaterial(const std::string &prefix, const std::string &name, const std::string &then)
    {
        std::string pattern = "/tmp/" + prefix + "_XXXXXX";
        dir = mkdtemp(pattern.data());
        caAndLeaf(dir, name, then);
        verifier = caVerifier(dir);
        context = tuzTlsContextCreate(nullptr);
    }
    ~CaMaterial()
    {
        tuzTlsVerifierRelease(verifier);
        tuzTlsContextRelease(context);
        std::filesystem::remove_all(dir);
    }
};

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// s_server started in `dir` with `args` after its -accept option.
struct SServer {
    pid_t pid = -1;
    uint16_t port = 0;
    SServer(const std::string &dir, const std::vector<std::string> &args)
    {
        // The port is picked here and handed to s_server.
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        bind(probe, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(probe, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        close(probe);
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<std::string> all{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &arg : all)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        // Ready once it accepts a connection.
        for (int i = 0; i < 2000; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = loopback(port);
            bool ok = connect(fd, (sockaddr *)&to, sizeof to) == 0;
            close(fd);
            if (ok)
                break;
            std::this_thread::yield();
        }
    }
    ~SServer()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Runs s_time with `options` against `port` and reports its "N connections
// in T real seconds" as the iteration's rate.
inline void sTime(benchmark::State &state, uint16_t port, const std::string &options)
{
    std::string out = run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + options + " 2>&1");
    size_t at = out.find("connections in ");
    if (at == std::string::npos) {
        state.SkipWithError("s_time printed no result");
        return;
    }
    size_t start = out.rfind('\n', at);
    long connections = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    double seconds = std::atof(out.c_str() + at + 15);
    state.SetIterationTime(seconds);
    state.SetItemsProcessed(connections);
}

}  // namespace openssl_peer

#endif
