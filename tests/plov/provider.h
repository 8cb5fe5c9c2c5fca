// The mock OAuth2 provider (mock_provider.py) run for a test, and curl as a
// transport: the reference client the library's answers are compared with.
#ifndef PLOV_PROVIDER_H
#define PLOV_PROVIDER_H

#include "plov/plov_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Runs helper programs as child processes over pipes and builds a reference HTTPS client on them.
// MockProvider starts the Python provider, learns its port from the first line of output and keeps
// it running by holding its input open. curlRequest and curlRedirect spawn one curl per request,
// read its output to the end and then collect its exit code; curlTransport gives curlRequest the
// callback shape the client takes. start() must succeed before url() and ca() are of use, since
// they depend on the port and directory it sets.
extern char **environ;

namespace plovtest {

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;

    // quiet: standard error goes to /dev/null.
    bool start(const std::vector<std::string> &argv, bool quiet = false)
    {
        int toChild[2], fromChild[2];
        // O_CLOEXEC keeps the pipe ends out of the child, while the copies made by dup2 at 0 and 1
        // survive the exec. Without it the child would hold the write end of its own input and
        // never see it close.
        if (pipe2(toChild, O_CLOEXEC) || pipe2(fromChild, O_CLOEXEC))
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        if (quiet)
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends; if it kept fromChild[1] open, readAll would not reach
        // end of file after the child exits.
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return rc == 0;
    }
    void write(const std::string &data)
    {
        for (size_t at = 0; at < data.size();) {
            ssize_t n = ::write(in, data.data() + at, data.size() - at);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        closeInput();
    }
    void closeInput()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    // Reads one byte at a time so that nothing after the newline is taken from a later readAll. At
    // end of file it returns what it has, possibly "".
    std::string readLine()
    {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    std::string readAll()
    {
        std::string data;
        char buf[65536];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
            data.append(buf, size_t(n));
        return data;
    }
    // Closing the input first lets a child that waits for end of file finish, so waitpid can
    // return. The fields are reset to -1, so the destructor can call this again without closing or
    // reaping twice. A child ended by a signal gives -1.
    int wait()
    {
        closeInput();
        if (out >= 0)
            close(out);
        out = -1;
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() { wait(); }
};

// The provider for one test suite; it stops when its input closes.
struct MockProvider {
    std::filesystem::path dir;
    Child child;
    int port = 0;

    bool start()
    {
        // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "plov_provider_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return false;
        dir = pattern;
        if (!child.start({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/plov/mock_provider.py", dir.string()}))
            return false;
        std::string line = child.readLine();
        if (line.rfind("PORT ", 0) != 0)
            return false;
        // The number starts after the five characters of "PORT "; text that is no number gives 0
        // and fails the start.
        port = std::atoi(line.c_str() + 5);
        return port > 0;
    }
    std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    std::string ca() const { return (dir / "ca.pem").string(); }
    ~MockProvider()
    {
        // The provider has to be gone before its directory is removed under it.
        child.wait();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// One request with curl, trusting the provider's CA; the answer as status
// and body. A curl failure is a network failure.
struct CurlAnswer {
    bool ok = false;
    int status = 0;
    std::string body;
};

inline CurlAnswer curlRequest(const std::string &ca, const std::string &method, const std::string &url,
                              const char *body, const char *authorization)
{
    std::vector<std::string> argv{"curl", "-sS", "--cacert", ca, "-X", method, "-H", "Accept: application/json",
                                  "-w", "\n%{http_code}"};
    if (authorization)
        argv.insert(argv.end(), {"-H", std::string("Authorization: ") + authorization});
    if (body)
        argv.insert(argv.end(), {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", body});
    argv.push_back(url);
    Child child;
    CurlAnswer answer;
    if (!child.start(argv))
        return answer;
    std::string out = child.readAll();
    if (child.wait() != 0)
        return answer;
    // The -w format adds a newline and the status after the body, so the last newline splits them:
    // "{}\n200" gives body "{}" and status 200, and newlines inside the body stay.
    size_t last = out.rfind('\n');
    if (last == std::string::npos)
        return answer;
    answer.ok = true;
    answer.status = std::atoi(out.c_str() + last + 1);
    answer.body = out.substr(0, last);
    return answer;
}

// Where the provider's authorize endpoint redirects the browser to.
inline std::string curlRedirect(const std::string &ca, const std::string &url)
{
    Child child;
    if (!child.start({"curl", "-sS", "--cacert", ca, "-o", "/dev/null", "-w", "%{redirect_url}", url}))
        return "";
    std::string out = child.readAll();
    return child.wait() == 0 ? out : "";
}

// A plovhttpproc over curl; the context is the CA file's path.
inline bool curlTransport(cstr method, cstr url, cstr body, cstr authorization, char **response, int32 *status,
                          ptr context)
{
    CurlAnswer a = curlRequest(*static_cast<std::string *>(context), method, url, body, authorization);
    // A 4xx or 5xx answer still counts as transported, since curl exits with 0 for it; this branch
    // is for requests without an answer.
    if (!a.ok) {
        tuzSetErrorInfo(XERR_IO, "test.curl", 1, "curl failed");
        return false;
    }
    *status = a.status;
    *response = a.body.empty() ? nullptr : tuzStrDup(a.body.c_str());
    return true;
}

}  // namespace plovtest

#endif
