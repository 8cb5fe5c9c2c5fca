// Fetch and the system proxy from a hosted script run by the nuvo executable:
// the script's own thread fetches from a python3 origin (every request
// version, headers in order, redirects, decoding, a cut body, a public-only
// refusal), resolves the proxy variables nuvo was started with and calls the
// origin through the real tinyproxy and microsocks they name; a RequestProc
// that fetches on its engine worker is refused at once.
#include "nuvo/core/host_process.h"

#include <regex>

using namespace hosttest;

namespace {

const fs::path kStart = fs::path(NUVO_SOURCE_DIR) / "tests/nuvo/core/start";
const std::string kPeers = std::string(NUVO_SOURCE_DIR) + "/tests/tuz/net/proxy_peers.py";

// A helper process that prints "port N" once it serves.
struct Peer {
    Process P;
    std::string Port;
    explicit Peer(const std::vector<std::string> &args) : P(NUVO_PYTHON, args)
    {
        std::smatch m;
        if (P.waitFor("port ") && std::regex_search(P.output(), m, std::regex("port ([0-9]+)")))
            Port = m[1].str();
    }
    // The script passes SIGTERM on to the proxy it started; waiting for it
    // leaves no proxy behind.
    ~Peer()
    {
        P.signal(SIGTERM);
        P.finish();
    }
};

// Sets the variables for the child processes started while it lives.
struct Environment {
    std::vector<std::string> Names;
    Environment(std::initializer_list<std::pair<std::string, std::string>> vars)
    {
        for (const auto &[name, value] : vars) {
            setenv(name.c_str(), value.c_str(), 1);
            Names.push_back(name);
        }
    }
    ~Environment()
    {
        for (const auto &name : Names)
            unsetenv(name.c_str());
    }
};

std::string servedPort(Process &p)
{
    std::smatch m;
    if (!p.waitFor("[nuvo] running, press Ctrl+C to stop"))
        return "";
    return std::regex_search(p.output(), m, std::regex("bound on 127\\.0\\.0\\.1:([0-9]+)")) ? m[1].str() : "";
}

}  // namespace

TEST(FetchRun, AHostedScriptFetchesAndDialsThroughTheSystemProxy)
{
    Peer origin({(kStart / "fetch_origin.py").string()});
    ASSERT_NE(origin.Port, "");
    Peer tinyproxy({kPeers, "tinyproxy", "u", "p-ss", origin.Port});
    ASSERT_NE(tinyproxy.Port, "");
    Peer microsocks({kPeers, "microsocks", "sock", "s3cret"});
    ASSERT_NE(microsocks.Port, "");

    Environment env{{"http_proxy", "http://u:p%2dss@127.0.0.1:" + tinyproxy.Port},
                    {"HTTP_PROXY", "http://wrong:1"},
                    {"ALL_PROXY", "socks5://sock:s3cret@127.0.0.1:" + microsocks.Port},
                    {"no_proxy", "localhost, .internal"}};
    TempDir dir;
    fs::copy(kStart / "fetch_site", dir.path(), fs::copy_options::recursive);
    Process p(NUVO_EXE, {(dir / "nuvo.json").string(), "--port", "0", "--", origin.Port});
    std::string port = servedPort(p);
    ASSERT_NE(port, "") << p.output();

    // The worker refusal first: the script's thread may still be fetching.
    EXPECT_EQ(capture("curl -s --max-time 20 http://127.0.0.1:" + port + "/worker"),
              "bounded fetch cannot block an nuvo network worker");
    ASSERT_TRUE(p.waitFor("[fetch] done")) << p.output();
    const std::string &out = p.output();
    const std::string base = "http://127.0.0.1:" + origin.Port;
    for (const std::string &line : std::vector<std::string>{
             "[fetch] v1 200 0 text/plain; charset=utf-8 11 zero=1 hello fetch\n",
             "[field] 200 X-Order: first\n[field] 200 X-Other: middle\n[field] 200 X-Order: last\n"
             "[fetch] v3 200 0 text/plain; charset=utf-8 11 zero=1 hello fetch\n",
             "[fetch] echo post ordered body\n",
             "[fetch] manual 302 0 - 0 zero=1 \n",
             "[fetch] follow 200 2 text/plain 7 zero=1 arrived\n",
             "[fetch] gzip 200 0 text/plain 7290 zero=1 line 0 of a body worth compressing\nline \n",
             "[fetch] cut failed 6 | bounded HTTP request failed",
             "[proxy] " + base + " kind=1 host=127.0.0.1 port=" + tinyproxy.Port + " user=u password=p-ss\n",
             "[proxy] through " + base + ": 200 hello fetch\n",
             "[proxy] https://secure.test/ kind=2 host=127.0.0.1 port=" + microsocks.Port +
                 " user=sock password=s3cret\n",
             "[proxy] through https://secure.test/: 200 hello fetch\n",
             // A wrong password: the proxy itself answers a plain-http request
             // and refuses the tunnel, so the calls above went through it.
             "[proxy] through " + base + " spoiled: 401 ",
             "[proxy] through https://secure.test/ spoiled failed\n",
             "[proxy] http://db.internal:8080/ kind=0 host= port=0 user= password=\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
    const std::regex refused("\\[fetch\\] public failed 3 \\| bounded HTTP request failed( \\|[^\n]*)?"
                             " \\| fetch target did not resolve to a public address");
    EXPECT_TRUE(std::regex_search(out, refused)) << out;

    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] bye\n"), std::string::npos) << r.Out;
}
