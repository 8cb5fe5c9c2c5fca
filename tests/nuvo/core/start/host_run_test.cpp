// The nuvo executable from its command line: options and usage, start-up
// from a configuration directory or an appended archive, the locator's
// refusals, configuration failures, assembly failures, and shutdown in
// order on SIGTERM, SIGINT and SIGHUP. Runs the built executable; the
// sanitizer's leak check covers every exit path it takes.
#include "nuvo/core/host_process.h"

#include <regex>

using namespace hosttest;

namespace {

// Compared byte for byte with the program's output, by itself for --help and after the error line
// for an unexpected argument. A change to the usage text has to be repeated here.
const char *kUsage =
    "nuvo - tuz deployment host\n"
    "usage: nuvo [config] [--no-vfs] [--version] [-- app-args...]\n"
    "  config     path to nuvo.json (default: <appdir>/nuvo.json or app pack)\n"
    "  --no-vfs   ignore the appended app pack, use on-disk files only\n"
    "  --version  print version and built-in extension list, then exit\n"
    "  --port N   override app port (0 selects a free port)\n"
    "  --service  run as an explicitly registered Windows service\n"
    "  --          pass all remaining UTF-8 arguments to the application\n"
    "subcommand:\n"
    "  nuvo pack <site-dir> -o <out.exe>       pack site onto nuvo (single-file deploy)\n"
    "  nuvo pack --list/--extract/--strip <exe> inspect / unpack / restore\n";

// The smallest configuration that starts: with no services the host only warns and then runs until
// it is signalled.
const char *kEmpty = R"({"services": []})";

// Starts a run, waits for the running line, signals it and returns the result.
Result runUntilSignal(const std::vector<std::string> &args, int sig, const std::string &exe = NUVO_EXE,
                      const std::string &cwd = "")
{
    // A host that ends before its running line is not signalled; its exit code and output are
    // returned as they are, so the caller's checks show why it stopped.
    Process p(exe, args, cwd);
    if (!p.waitFor("[nuvo] running, press Ctrl+C to stop"))
        return p.finish();
    // Sent only after the running line, so the signal meets a host that has finished starting and
    // the shutdown lines come out in full.
    p.signal(sig);
    return p.finish();
}

// Returns the lines from the first match to the end. Without a match the result is empty, so a
// comparison fails and shows the missing line.
std::vector<std::string> tail(const std::vector<std::string> &lines, const std::string &from)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == from)
            return {lines.begin() + long(i), lines.end()};
    return {};
}

}  // namespace

TEST(HostRun, HelpAndVersion)
{
    for (const char *flag : {"--help", "-h"}) {
        Result r = run({flag});
        EXPECT_EQ(r.Code, 0);
        // The whole output is compared, so no banner may come before the usage text.
        EXPECT_EQ(r.Out, kUsage);
    }
    Result v = run({"--version"});
    EXPECT_EQ(v.Code, 0);
    // The commit is left out of a build made outside a git checkout.
    std::regex banner(
        "\\[nuvo\\] Nuvo 1\\.0\\.0 \\((commit [0-9a-f]{40}, )?20[0-9]{2}-[01][0-9]-[0-3][0-9], linux\\)\n"
        "\\[nuvo\\] extensions \\(8\\): pova, pova-session, tarn, md4c, plov, webview, image, dasko\n");
    // regex_match has to match the entire output, so a further line after the extension list fails
    // the test. The date is matched by form only, as it changes with the build.
    EXPECT_TRUE(std::regex_match(v.Out, banner)) << v.Out;
}

// The build's commit and date as the build script writes them: the commit of
// the checkout whose top is the source directory, else none.
TEST(HostRun, BuildCommitOnlyFromTheTopOfACheckout)
{
    TempDir dir;
    fs::path out = dir / "info.h";
    auto generate = [&](const fs::path &source, const std::string &path) {
        // The old header is deleted first; otherwise a script that wrote nothing would pass on the
        // output of the previous call.
        fs::remove(out);
        // The search path applies to this one command, which lets a call hide git while cmake is
        // still started by its full path. The definitions stand before -P because cmake wants them
        // ahead of the script. The fixed date makes the header predictable.
        std::string command = "PATH='" + path + "' '" NUVO_CMAKE "' -DSOURCE_DIR='" + source.string() +
                              "' -DOUTPUT='" + out.string() + "' -DDATE=2027-03-04 -P '" NUVO_SOURCE_DIR
                              "/src/build_commit.cmake'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readFile(out);
    };
    // The complete header for a commit; an empty text stands for a source tree whose commit is not
    // known.
    auto header = [](const std::string &commit) {
        return "#define NUVO_BUILD_COMMIT \"" + commit + "\"\n#define NUVO_BUILD_DATE \"2027-03-04\"\n";
    };
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(dir / "plain");
    // A directory that is no checkout. This case comes before the git check, so it is tested even
    // where git is not installed.
    EXPECT_EQ(generate(dir / "plain", path), header(""));
    if (capture("command -v git").empty())
        GTEST_SKIP() << "git is not installed";
    fs::create_directories(dir / "repo/inner");
    std::string git = "git -C '" + (dir / "repo").string() + "' ";
    // The identity is given on the command line, so the commit does not depend on the user's git
    // settings, and --allow-empty makes a commit without any file.
    std::string commit = capture(git + "init -q && " + git +
                                 "-c user.name=t -c user.email=t@t.test commit -q --allow-empty -m t && " + git +
                                 "rev-parse HEAD");
    // The hash has 40 digits and the captured output ends with a line feed, 41 in all; pop_back
    // drops the line feed. Another length means that one of the chained git commands failed or
    // printed something.
    ASSERT_EQ(commit.size(), 41u) << commit;
    commit.pop_back();
    EXPECT_EQ(generate(dir / "repo", path), header(commit));
    // A source tree inside another checkout, and a checkout without git.
    EXPECT_EQ(generate(dir / "repo/inner", path), header(""));
    // The search path is the empty directory "plain", so git cannot be found although the source
    // directory is a checkout.
    EXPECT_EQ(generate(dir / "repo", (dir / "plain").string()), header(""));
}

// Every command-line mistake ends the run with exit code 1 and one line
// naming the option, before anything else is printed.
TEST(HostRun, CommandLineMistakes)
{
    // The shared start of the message. The rejected text is added when there is one, so a --port
    // at the end of the line gets the sentence without it.
    const std::string range = "[nuvo] option --port expects a port number 0..65535";
    // 65536 is the first number past the range. "7x" shows that trailing characters are not
    // ignored, and "+1" that a sign is refused even where the value would fit.
    struct Case {
        std::vector<std::string> Args;
        std::string Line;
    } cases[] = {
        {{"--port"}, range},
        {{"--port", "65536"}, range + ", not '65536'"},
        {{"--port", "70000"}, range + ", not '70000'"},
        {{"--port", "-1"}, range + ", not '-1'"},
        {{"--port", "7x"}, range + ", not '7x'"},
        {{"--port", "abc"}, range + ", not 'abc'"},
        {{"--port", ""}, range + ", not ''"},
        {{"cfg.json", "--port", "+1"}, range + ", not '+1'"},
        {{"--frobnicate"}, "[nuvo] unknown option: --frobnicate (nuvo --help lists the options)"},
        {{"cfg.json", "-v"}, "[nuvo] unknown option: -v (nuvo --help lists the options)"},
        {{"--port=8080"}, "[nuvo] unknown option: --port=8080 (nuvo --help lists the options)"},
        {{"-"}, "[nuvo] unknown option: - (nuvo --help lists the options)"},
    };
    for (const Case &c : cases) {
        Result r = run(c.Args);
        EXPECT_EQ(r.Code, 1) << c.Args.back();
        // Compares the whole output, which also shows that neither the banner nor the usage text
        // is printed.
        EXPECT_EQ(r.Out, c.Line + "\n") << c.Args.back();
    }
}

TEST(HostRun, PositionalArguments)
{
    TempDir dir;
    writeFile(dir / "nuvo.json", kEmpty);
    // A second positional argument, and "pack" after the configuration path.
    for (const char *second : {"extra", "pack"}) {
        Result r = run({(dir / "nuvo.json").string(), second});
        EXPECT_EQ(r.Code, 1);
        EXPECT_EQ(r.Out, std::string("[nuvo] unexpected argument: ") + second + "\n" + kUsage);
    }
    // Past "--" an option is the application's; a path may start with "-" when it says so.
    writeFile(dir / "-odd.json", kEmpty);
    // The path is relative, so the run starts in the temporary directory. Without the "./" the
    // name would be taken for an option, and without the "--" the unknown option would end the
    // run.
    Result odd = runUntilSignal({"./-odd.json", "--", "--frobnicate"}, SIGTERM, NUVO_EXE, dir.path().string());
    EXPECT_EQ(odd.Code, 0) << odd.Out;
    EXPECT_EQ(run({"--service"}).Out, "[nuvo] --service requires a registered Windows service (error 1063)\n");
    EXPECT_EQ(run({"--service"}).Code, 1);
}

TEST(HostRun, SignalsShutDownInOrder)
{
    TempDir dir;
    writeFile(dir / "nuvo.json", kEmpty);
    // Each of the three signals has to lead to the same orderly end with exit code 0, not to the
    // death by signal that is their default.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // "--help" after "--" belongs to the application; --port 0 is accepted.
        Result r = runUntilSignal({(dir / "nuvo.json").string(), "--port", "0", "--", "--help"}, sig);
        EXPECT_EQ(r.Code, 0) << sig << r.Out;
        std::vector<std::string> lines = hostLines(r.Out);
        // Compares everything from the running line to the end, so a missing, extra or reordered
        // shutdown line fails.
        EXPECT_EQ(tail(lines, "[nuvo] running, press Ctrl+C to stop"),
                  (std::vector<std::string>{"[nuvo] running, press Ctrl+C to stop", "[nuvo] stopping",
                                            "[nuvo] engine stopped", "[nuvo] bye"}))
            << r.Out;
        EXPECT_EQ(lines[2], "[nuvo] config loaded: " + (dir / "nuvo.json").string() + " (0 servers)");
        EXPECT_EQ(lines[3], "[nuvo] warning: no services configured");
    }
}

TEST(HostRun, ConfigurationLinesAndDisabledServers)
{
    TempDir dir;
    // The file lies in a subdirectory to show what relative paths refer to: "www" and "main.c" are
    // resolved against the directory of nuvo.json, while "/abs/raw.c" stays as it is. Both servers
    // are disabled, so none of these paths needs to exist.
    writeFile(dir / "site/nuvo.json", R"({
      "engine": {"workers": 2, "log": "x"},
      "services": [
        {"class": "app", "name": "ui", "enabled": false, "window": {"url": "/ui"},
         "hosts": [{"name": "h1", "host": "a.test", "path": "www", "devfile": "main.c", "k": 1}]},
        {"class": "tcp", "name": "raw", "enabled": false, "ip": "10.0.0.1", "port": 7000, "tls": true,
         "port_tls": 7001, "devfile": "/abs/raw.c"}
      ],
      "theme": "dark"})");
    Result r = runUntilSignal({(dir / "site/nuvo.json").string()}, SIGTERM);
    EXPECT_EQ(r.Code, 0) << r.Out;
    std::string site = (dir / "site").string();
    // The keys the host does not read follow: the top level's, then each service's.
    std::string note = "[nuvo] note: " + site + "/nuvo.json:";
    std::string kept = " is not a host setting; it stays for the application";
    // The positions count lines and byte columns of the literal above, its indentation included:
    // "theme" stands on the ninth line after six spaces, hence 9:7. Indenting the literal
    // differently changes these numbers.
    std::vector<std::string> want = {
        "[nuvo] config loaded: " + site + "/nuvo.json (2 servers)",
        "[nuvo] server 'ui' class=app 127.0.0.1:0 tls=off disabled",
        R"([nuvo] custom:{"window":{"url":"/ui"}})",
        "[nuvo]   default-host 'default' path=- devfile=-",
        "[nuvo]   host 'h1' bind=a.test path=" + site + "/www devfile=" + site + "/main.c",
        "[nuvo] server 'raw' class=tcp 10.0.0.1:7000 tls=on disabled",
        "[nuvo]   default-host 'default' path=- devfile=/abs/raw.c",
        R"([nuvo] root custom:{"engine":{"log":"x"},"theme":"dark"})",
        note + R"(2:32: key "log" in "engine")" + kept,
        note + R"(9:7: key "theme" at the top level)" + kept,
        note + R"(5:89: key "k" in service 'ui' host 'h1')" + kept,
        "[nuvo] engine started, workers=2",
        "[nuvo] server 'ui' disabled, skipped",
        "[nuvo] server 'raw' disabled, skipped",
        "[nuvo] running, press Ctrl+C to stop",
    };
    std::vector<std::string> lines = hostLines(r.Out);
    // Checked before the ranges below are taken, since a run that stopped early would put the
    // iterators past the end.
    ASSERT_GE(lines.size(), 2 + want.size()) << r.Out;
    // Skips the two banner lines and compares as many lines as are expected; the shutdown lines
    // that follow are left to SignalsShutDownInOrder.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + long(want.size())), want);
}

TEST(HostRun, FailuresExitOne)
{
    TempDir dir;
    // In the expected lines "%s" stands for the path of the configuration file, which is known
    // only at run time. The lines must be complete, since they are compared up to the end of the
    // output.
    struct Case {
        const char *Json;
        std::vector<std::string> Lines;  // expected after the banner
    } cases[] = {
        {R"({"services": {}})", {"[nuvo] config load failed: field 'services' expect array"}},
        {R"([1])", {"[nuvo] config load failed: parse '%s' failed: root expect object"}},
        {R"({"services": [{"class": "http", "name": "web"}]})",
         {"[nuvo] config load failed: field 'port' required (1-65535) for class 'http'"}},
        {R"({"services": [{"class": "app", "name": "ui", "header_limit": 4096, "recv_limit": 2048}]})",
         {"[nuvo] config loaded: %s (1 servers)", "[nuvo] server 'ui' class=app 127.0.0.1:0 tls=off enabled",
          R"([nuvo] custom:{"header_limit":4096})", "[nuvo]   default-host 'default' path=- devfile=-",
          R"([nuvo] root custom:{"engine":{}})", "[nuvo] engine started, workers=1",
          "[nuvo] http server 'ui' static-only mode", "[nuvo] http server 'ui' header_limit exceeds recv_limit",
          "[nuvo] assemble failed, exit",
          "[nuvo] app frontend: startup failed: 服务装配失败，详见控制台日志",
          "[nuvo] generation finalized: server 'ui' (connections=0)", "[nuvo] engine stopped"}},
        {R"({"services": [{"class": "tcp", "name": "raw", "port": 9}]})",
         {"[nuvo] config loaded: %s (1 servers)", "[nuvo] server 'raw' class=tcp 0.0.0.0:9 tls=off enabled",
          "[nuvo]   default-host 'default' path=- devfile=-", R"([nuvo] root custom:{"engine":{}})",
          "[nuvo] engine started, workers=1",
          "[nuvo] server 'raw' host 'default' class tcp requires devfile", "[nuvo] assemble failed, exit",
          "[nuvo] app frontend: startup failed: 服务装配失败，详见控制台日志",
          "[nuvo] generation finalized: server 'raw' (connections=0)", "[nuvo] engine stopped"}},
    };
    for (const Case &c : cases) {
        std::string json = c.Json;
        // Configurations with a service also get a fixed worker count, put right behind the
        // opening brace at index 1, so that "workers=1" does not depend on the machine. The two
        // malformed ones do not contain this text and stay unchanged.
        if (json.find("services\": [{") != std::string::npos)
            json.insert(1, R"("engine": {"workers": 1}, )");
        writeFile(dir / "nuvo.json", json);
        Result r = run({(dir / "nuvo.json").string()});
        EXPECT_EQ(r.Code, 1) << r.Out;
        std::vector<std::string> lines = hostLines(r.Out), want;
        for (std::string line : c.Lines) {
            size_t at = line.find("%s");
            // Only the first "%s" of a line is replaced; none of the expected lines has a second.
            if (at != std::string::npos)
                line.replace(at, 2, (dir / "nuvo.json").string());
            want.push_back(line);
        }
        ASSERT_GE(lines.size(), 2u) << r.Out;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), want) << c.Json;
    }
    // A path that names nothing, or a directory, says so.
    for (const fs::path &absent : {dir / "absent.json", dir / "absent/nuvo.json", dir.path()}) {
        Result r = run({absent.string()});
        EXPECT_EQ(r.Code, 1);
        std::string problem = absent == dir.path() ? "is a directory, not a file" : "does not exist";
        EXPECT_EQ(hostLines(r.Out).back(),
                  "[nuvo] config load failed: configuration file '" + absent.string() + "' " + problem)
            << r.Out;
    }
    // Linux limits a path to 4096 bytes including its terminator, so 4200 characters do not fit.
    // The run ends before the banner, which is why the message is the entire output.
    Result longPath = run({std::string(4200, 'c')});
    EXPECT_EQ(longPath.Code, 1);
    EXPECT_EQ(longPath.Out, "[nuvo] application root/config path init failed\n");
}

// Why a start failed goes to standard error, the progress before it to
// standard output; a port in use says so and names the address.
TEST(HostRun, StartFailuresGoToStandardError)
{
    TempDir dir;
    uint16_t port = freePort();
    // The socket listens until the end of the test, so each run of the host finds the port taken.
    // Closing it earlier would let the second case start up and wait for a signal.
    int busy = listenOn(port);
    ASSERT_GE(busy, 0);
    const std::string failure = "[nuvo] http server 'web' listen failed on 127.0.0.1:" + std::to_string(port) +
                                ": address already in use\n";
    struct Case {
        std::string Json, Error;
    } cases[] = {
        {R"({"services": {}})", "[nuvo] config load failed: field 'services' expect array\n"},
        {R"({"engine": {"workers": 1}, "services": [{"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" +
             std::to_string(port) + R"(, "path": "."}]})",
         failure + "[nuvo] assemble failed, exit\n"
                   "[nuvo] app frontend: startup failed: 服务装配失败，详见控制台日志\n"},
    };
    const std::string command = std::string(NUVO_EXE) + " " + (dir / "nuvo.json").string();
    for (const Case &c : cases) {
        writeFile(dir / "nuvo.json", c.Json);
        // The order of the redirections matters: standard error is first pointed at the captured
        // output, then standard output is discarded. The other way round both would be discarded.
        EXPECT_EQ(capture(command + " 2>&1 >/dev/null"), c.Error);
        // A second run of the same command captures the other stream: it has to show the banner
        // and not a word of the failure.
        std::string out = capture(command + " 2>/dev/null");
        EXPECT_NE(out.find("[nuvo] Nuvo "), std::string::npos) << out;
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    }
    close(busy);
}

// A nuvo.json that does not parse names its line and byte column.
TEST(HostRun, ConfigurationSyntaxErrorsNameLineAndColumn)
{
    TempDir dir;
    struct Case {
        const char *Json;
        const char *Error;
    } cases[] = {
        {"{\n  \"services\": [\n    {\"class\": \"app\", \"name\": \"a\",, \"port\": 0}\n  ]\n}\n",
         "line 3, column 34: expected JSON string"},
        {"{\r\n  \"services\": [\r\n    {\"class\": \"app\" \"name\": \"a\"}\r\n  ]\r\n}\r\n",
         "line 3, column 21: expected comma or end of mapping"},
        {R"({"services": [], })", "line 1, column 18: trailing comma is disabled"},
        {"{\"services\": [] // note\n}", "line 1, column 17: expected comma or end of mapping"},
        {R"({"services": ["unterminated]})", "line 1, column 30: unterminated JSON string"},
        {"", "line 1, column 1: expected JSON value"},
    };
    for (const Case &c : cases) {
        writeFile(dir / "nuvo.json", c.Json);
        Result r = run({(dir / "nuvo.json").string()});
        EXPECT_EQ(r.Code, 1) << c.Json;
        // Only the last line is compared, as the banner comes before it.
        EXPECT_EQ(hostLines(r.Out).back(),
                  "[nuvo] config load failed: parse '" + (dir / "nuvo.json").string() + "' failed: " + c.Error)
            << r.Out;
    }
}

// Keys the host does not read stay for the application, so the run goes on;
// each gets one line with its position: a warning for a likely typo (with
// the nearest known key) or a key read in another object, else a note.
TEST(HostRun, UnknownConfigurationKeysAreReported)
{
    TempDir dir;
    // Mixes misspelled keys, known keys in the wrong object, keys of the application's own and
    // correct ones. Reported columns point at the opening quote of the key: "worker" follows two
    // spaces, "engine", a colon, a space and a brace, hence 2:14. Changing the layout of this text
    // changes the expected positions.
    writeFile(dir / "nuvo.json", R"({
  "engine": {"worker": 2},
  "theme": "dark",
  "shutdown_timeout": 60000,
  "services": [
    {
      "class": "app", "name": "site", "enabled": false,
      "prot": 8080,
      "Port": 1,
      "static": {"index": ["a.html"]},
      "window": {"ulr": "/x"},
      "keepalive_timeout": 5, "header_limit": 4096, "loopback_host_check": false, "ws_protocol": "",
      "host_default": {"statik": {}, "workers": 1},
      "hosts": [
        {"name": "h", "host": "a.test", "static": {"deny_dotfile": false, "index": []}, "k": 1}
      ]
    },
    {"class": "tcp", "name": "raw", "enabled": false, "port": 9, "hots": [], "tls_cert": "c.pem"}
  ]
})");
    Result r = runUntilSignal({(dir / "nuvo.json").string()}, SIGTERM);
    EXPECT_EQ(r.Code, 0) << r.Out;
    std::string at = "[nuvo] warning: " + (dir / "nuvo.json").string() + ":";
    std::string note = "[nuvo] note: " + (dir / "nuvo.json").string() + ":";
    std::string kept = " is not a host setting; it stays for the application";
    // Accepted keys such as shutdown_timeout, keepalive_timeout and ws_protocol must not appear
    // here. "Port" shows that keys are compared with regard to case, although the suggestion finds
    // the lower-case one.
    std::vector<std::string> want = {
        at + R"(2:14: unknown key "worker" in "engine"; did you mean "workers"?)",
        note + R"(3:3: key "theme" at the top level)" + kept,
        at + R"(8:7: unknown key "prot" in service 'site'; did you mean "port"?)",
        at + R"(9:7: unknown key "Port" in service 'site'; did you mean "port"?)",
        at + R"(10:7: key "static" in service 'site' is read only in a host ("host_default" or "hosts"))",
        at + R"(11:18: unknown key "ulr" in service 'site' "window"; did you mean "url"?)",
        at + R"(13:24: unknown key "statik" in service 'site' host_default; did you mean "static"?)",
        at + R"(13:38: key "workers" in service 'site' host_default is read only in "engine")",
        at + R"(15:52: unknown key "deny_dotfile" in service 'site' host 'h' "static"; did you mean "deny_dotfiles"?)",
        note + R"(15:89: key "k" in service 'site' host 'h')" + kept,
        at + R"(18:66: unknown key "hots" in service 'raw'; did you mean "hosts"?)",
        at + R"(18:78: key "tls_cert" in service 'raw' is read only in a host ("host_default" or "hosts"))",
    };
    std::vector<std::string> reported;
    // Keeps the lines that start with a position in this file. The other output falls away, while
    // an unexpected report on a correct key would remain and fail the comparison.
    for (const std::string &line : hostLines(r.Out))
        if (line.rfind(at, 0) == 0 || line.rfind(note, 0) == 0)
            reported.push_back(line);
    EXPECT_EQ(reported, want) << r.Out;
}

// Copies of nuvo with an archive appended by python, started from a
// directory with and without a nuvo.json of its own.
TEST(HostRun, AppendedArchive)
{
    TempDir dir;
    std::string base = (dir / "base").string();
    // The script gets this unchanged copy as its base and writes each test executable to a path of
    // its own.
    fs::copy_file(NUVO_EXE, base);
    // Line is the first line expected from the host and Code its exit code. The two intact kinds
    // start up; the others each have a damaged trailer, header or index and have to end the run
    // instead of starting without the archive.
    struct Case {
        const char *Kind;
        const char *Line;
        int Code;
    } cases[] = {
        {"zoz", "[nuvo] app pack: 2 entries (tuz-v1)", 0},
        {"legacy", "[nuvo] app pack: 2 entries (nvopack-v1)", 0},
        {"size111", "[nuvo] app pack: invalid TUZ pack range in executable trailer", 1},
        {"size-past", "[nuvo] app pack: invalid TUZ pack range in executable trailer", 1},
        {"size-wrap", "[nuvo] app pack: invalid TUZ pack range in executable trailer", 1},
        {"not-header", "[nuvo] app pack: TUZ pack trailer does not reference an TUZ pack header", 1},
        {"legacy-short", "[nuvo] app pack: invalid legacy pack range in executable trailer", 1},
        {"legacy-wrap", "[nuvo] app pack: invalid legacy pack range in executable trailer", 1},
        {"legacy-not-header", "[nuvo] app pack: legacy pack trailer does not reference a legacy header", 1},
        {"bad-index", "[nuvo] app pack: application pack validation failed", 1},
    };
    for (const Case &c : cases) {
        // Each kind has a directory of its own, because the host looks for files beside its
        // executable and one case must not see those of another.
        fs::path home = dir / c.Kind;
        fs::create_directories(home);
        std::string exe = (home / "nuvo").string();
        ASSERT_EQ(python("build " + exe + " " + base + " " + c.Kind), 0);
        // An intact archive brings up a host that runs until it is signalled; a damaged one makes
        // it exit by itself, so there is nothing to wait for.
        Result r = c.Code == 0 ? runUntilSignal({}, SIGTERM, exe) : run({}, "", exe);
        EXPECT_EQ(r.Code, c.Code) << c.Kind << r.Out;
        std::vector<std::string> lines = hostLines(r.Out);
        ASSERT_FALSE(lines.empty()) << c.Kind;
        // The archive is examined before the banner is printed, so its line comes first.
        EXPECT_EQ(lines[0], c.Line);
        if (c.Code == 0) {
            // The archive's nuvo.json asks for one worker.
            EXPECT_NE(r.Out.find("[nuvo] engine started, workers=1\n"), std::string::npos) << r.Out;
            // A file in the executable's directory hides the archive's file.
            writeFile(home / "NUVO.json", R"({"services": [], "engine": {"workers": 3}})");
            // The worker count tells which configuration was read: 3 from the file on disk, 1 from
            // the archive.
            Result hidden = runUntilSignal({}, SIGTERM, exe);
            EXPECT_NE(hidden.Out.find("[nuvo] engine started, workers=3\n"), std::string::npos) << hidden.Out;
            // A configuration path or --no-vfs leaves the archive alone.
            Result named = runUntilSignal({(home / "NUVO.json").string()}, SIGTERM, exe);
            EXPECT_EQ(named.Out.find("app pack"), std::string::npos);
            // The file has to go before the next run. With it in place, --no-vfs would find a
            // configuration on disk and the host would start instead of failing.
            fs::remove(home / "NUVO.json");
            Result noVfs = run({"--no-vfs"}, "", exe);
            EXPECT_EQ(noVfs.Code, 1);
            EXPECT_EQ(noVfs.Out.find("app pack"), std::string::npos);
            EXPECT_NE(noVfs.Out.find("[nuvo] config load failed: "), std::string::npos);
        }
    }
}

// Start-up compiles a custom server's script and runs its ServiceInit; the
// shutdown runs its ServiceUnit exactly once, before the finalize line.
TEST(HostRun, CustomServerScriptRunsInitAndUnitOnce)
{
    TempDir dir;
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1},
      "services": [{"class": "custom", "name": "job", "devfile": "main.c", "dev_inc": "inc"}]})");
    // The header lies in the directory that "dev_inc" names, so the script compiles only if that
    // directory is searched for includes.
    writeFile(dir / "inc/greeting.h", "#define GREETING \"hello\"\n");
    // The script uses its own header, the host's record and a C library call, so the expected
    // "init: hello job 4" shows that all three work: GREETING, the server's name and the length of
    // "four".
    writeFile(dir / "main.c", R"(#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
#include "greeting.h"
void ServiceInit(NUVO_HostInfo *host)
{
    char *text = tuzFormat("%s %s %d", GREETING, host->Server->Name, (int)strlen("four"));
    printf("init: %s\n", text);
    tuzFree(text);
}
void ServiceUnit(NUVO_HostInfo *host) { printf("unit: %s\n", host->Name); }
)");
    Result r = runUntilSignal({(dir / "nuvo.json").string(), "--no-vfs"}, SIGTERM, NUVO_EXE, dir.path().string());
    EXPECT_EQ(r.Code, 0) << r.Out;
    std::string main = (dir / "main.c").string();
    // One contiguous text, so nothing may be printed between loading, ServiceInit and the ready
    // line. The 0.3 KB is the size of main.c; a longer script changes it.
    size_t loaded = r.Out.find("[nuvo] script loaded: " + main + " (0.3 KB gen 1)\ninit: hello job 4\n"
                               "[nuvo] server 'job' custom ready (manual assembly)\n");
    EXPECT_NE(loaded, std::string::npos) << r.Out;
    size_t unit = r.Out.find("unit: default\n");
    EXPECT_NE(unit, std::string::npos) << r.Out;
    // Searching on from just behind the first match shows that ServiceUnit ran a single time.
    EXPECT_EQ(r.Out.find("unit:", unit + 1), std::string::npos) << r.Out;
    // ServiceUnit has to run after the stop began and while the engine is still up, so its line
    // stands between "stopping" and "engine stopped".
    EXPECT_NE(r.Out.find("[nuvo] stopping\nunit: default\n[nuvo] engine stopped\n"
                         "[nuvo] generation finalized: server 'job' (connections=0)\n[nuvo] bye\n"),
              std::string::npos)
        << r.Out;

    // A script that does not compile fails the start-up: a call to an
    // undeclared function is a compile error at its line.
    writeFile(dir / "main.c", "void ServiceInit(void *h) { undefined_call(); }\n");
    // Ends by itself, so no signal is needed. The configuration is the same as before; just the
    // script has been overwritten.
    r = run({(dir / "nuvo.json").string()}, dir.path().string());
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Out.find("[tcc] " + main + ":1: error: implicit declaration of function 'undefined_call'\n"
                         "[nuvo] script compile failed: " + main + "\n[nuvo] server 'job' host 'default' script failed\n"
                         "[nuvo] assemble failed, exit\n"),
              std::string::npos)
        << r.Out;
    // Said once: the compile ahead of the engine kept quiet.
    EXPECT_EQ(r.Out.find("undefined_call"), r.Out.rfind("undefined_call")) << r.Out;
}

// NUVO_START_TRACE adds one line per start-up step, in order; the script,
// compiled while the engine starts, is ready before its loaded line.
TEST(HostRun, StartTraceNamesEachStep)
{
    TempDir dir;
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1},
      "services": [{"class": "custom", "name": "job", "devfile": "main.c"}]})");
    writeFile(dir / "main.c", "#include <nuvobase.h>\nvoid ServiceInit(NUVO_HostInfo *host) { (void)host; }\n");
    // Set in the test's own environment, from which the host inherits it. It is removed right
    // after the run, so that hosts started by later tests in this process do not print trace
    // lines.
    ASSERT_EQ(setenv("NUVO_START_TRACE", "1", 1), 0);
    Result r = runUntilSignal({(dir / "nuvo.json").string()}, SIGTERM, NUVO_EXE, dir.path().string());
    unsetenv("NUVO_START_TRACE");
    EXPECT_EQ(r.Code, 0) << r.Out;
    // Each search starts at the previous match, so finding all the steps also proves their order.
    // A step that is not found ends the test, since npos would be no useful start for the next
    // search.
    size_t at = 0;
    for (const char *step : {"file systems ready", "configuration loaded", "engine started", "servers assembled",
                             "running"}) {
        size_t found = r.Out.find(std::string("[nuvo] start trace: ") + step + " at ", at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << r.Out;
        at = found;
    }
    // Looked up from the beginning and apart from the loop: the compile runs alongside the start
    // of the engine, so its line has no fixed place among those steps.
    size_t compiled = r.Out.find("[nuvo] start trace: scripts compiled at ");
    EXPECT_NE(compiled, std::string::npos) << r.Out;
    // If the loaded line were absent, find would give npos and this comparison would still hold;
    // the next one then fails, so the two have to stay together.
    EXPECT_LT(compiled, r.Out.find("[nuvo] script loaded: ")) << r.Out;
    EXPECT_LT(r.Out.find("[nuvo] script loaded: "), r.Out.find("[nuvo] start trace: servers assembled")) << r.Out;
}
