// The exchange against real peers: requests as our plans and exchanges send
// them go to python3 http.server handlers, whose recorded responses are fed
// back in pieces of every size; the same request heads are read by python3's
// and node's parsers, and a GET head is compared with what curl sends.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "exchange_test_util.h"
#include "tuz/peer_util.h"

namespace {

const std::string kPeers = std::string(NUVO_SOURCE_DIR) + "/tests/rimo/http/exchange_peers.py";

// args joins the command line as it stands, so the caller quotes what needs it, as the curl test
// does for its "&".
std::string peers(const std::string &args)
{
    return runCommand(std::string(NUVO_PYTHON) + " " + kPeers + " " + args);
}

// Two hex digits make one byte: "474554" gives "GET". The word "-" stands for an empty string,
// because an empty word would vanish when the line is split at blanks.
std::string unhex(const std::string &word)
{
    std::string out;
    for (size_t i = 0; word != "-" && i + 1 < word.size(); i += 2)
        out += char(std::stoi(word.substr(i, 2), nullptr, 16));
    return out;
}

// A parsed head as the peers write it: method, target, "name: value" lines.
std::string readParsed(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::string line, out;
    // The first two lines hold one word each, method and target; from the third line on there are
    // two, a field's name and value. The text comes out in the layout of ourParse, so the two
    // compare as plain strings.
    for (int n = 0; std::getline(in, line); ++n) {
        std::istringstream words(line);
        std::string a, b;
        words >> a >> b;
        out += n < 2 ? unhex(a) + "\n" : unhex(a) + ": " + unhex(b) + "\n";
    }
    return out;
}

// The same head as our own parser reads it.
std::string ourParse(xbytesview head)
{
    // The caller owns the descriptor array and the parser fills it, so a head with more than 64
    // fields would not come back ready here.
    std::vector<rimofield> fields(64);
    rimo1head h;
    tuzHttp1HeadInit(&h, fields.data(), fields.size());
    EXPECT_EQ(tuzHttp1RequestParse(head, &h, nullptr, nullptr), RIMO1_READY);
    return text(h.Method) + "\n" + text(h.Target) + "\n" + fieldsText(h.Fields, h.FieldCount);
}

struct Scenario {
    const char *name;
    std::string method, path;
    FieldList fields;
    const char *body; // null: none
    rimo1feedstatus status;
    // Entries a row leaves out are null, and the test skips them.
    const char *want[4]; // texts the described response must hold
    const char *remainder = "";
};

// In the upgrade row the literal is split after \x05 because "a" and "f" are hex digits too, and
// an unsplit escape would swallow them from "after".
const Scenario kScenarios[] = {
    {"fixed", "GET", "/fixed?x=1", {{"Accept", "text/plain"}}, nullptr, RIMO1_FEED_DONE,
     {"200 [OK]", "Content-Length: 11\n", "body 11/11 [fixed body!]"}},
    {"chunked", "GET", "/chunked", {}, nullptr, RIMO1_FEED_DONE,
     {"Transfer-Encoding: chunked\n", "body 12/12 [hello, world]", "trailers\nX-Checksum: 1234\n"}},
    {"continue", "PUT", "/continue", {{"Expect", "100-continue"}}, "sent after 100", RIMO1_FEED_DONE,
     {"201 [Created]", "body 14/14 [sent after 100]"}},
    {"upgrade", "GET", "/upgrade", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, nullptr,
     RIMO1_FEED_UPGRADED, {"101 [Switching Protocols] flags 4", "Upgrade: websocket\n"}, "\x81\x05" "after"},
    {"old", "GET", "/old", {}, nullptr, RIMO1_FEED_DONE,
     {"10 200 [OK]", "body 27/27 [until the connection closes]"}},
    {"head", "HEAD", "/fixed", {}, nullptr, RIMO1_FEED_DONE, {"200 [OK]", "Content-Length: 11\n", "body 0/0 []"}},
    {"nocontent", "GET", "/nocontent", {}, nullptr, RIMO1_FEED_DONE, {"204 [No Content]", "body 0/0 []"}},
    {"notmodified", "GET", "/notmodified", {}, nullptr, RIMO1_FEED_DONE,
     {"304 [Not Modified]", "ETag: \"v1\"\n", "body 0/0 []"}},
    {"connect", "CONNECT", "", {}, nullptr, RIMO1_FEED_UPGRADED, {"200 [Connection Established] flags 4"},
     "tunnelled bytes"},
};

PlanPtr scenarioPlan(const Scenario &s)
{
    // The body is a copy because the temporary string ends with this statement. The local BodyPtr
    // ends with the function, so the plan has to keep the body alive for itself.
    BodyPtr body(s.body ? tuzHttpBodyCopy(bv(std::string(s.body))) : nullptr);
    return makePlan(s.method, "http://peer.test:8080" + s.path, s.fields, body.get());
}

// Everything the exchange sends, answering "100 Continue" itself so the body
// follows the head in one request file.
std::string requestBytes(const Scenario &s)
{
    ExchangePtr x(tuzHttp1ExchangeCreate(scenarioPlan(s).release(), nullptr, nullptr));
    EXPECT_TRUE(tuzHttp1ExchangeContinue(x.get()));
    rimo1outputstatus last;
    // Lends of at most 7 bytes, confirmed at most 5 at a time, so the recorded request has itself
    // been through short writes.
    std::string out = drainOutput(x.get(), 7, 5, &last);
    EXPECT_EQ(last, RIMO1_OUTPUT_DONE);
    return out;
}

TEST(ExchangePeers, PythonResponsesInEveryCut)
{
    TempDir dir("rimo-exchange");
    for (const auto &s : kScenarios) {
        // The temporary stream closes at the end of the statement, so each request is on disk
        // before the peer script starts.
        std::ofstream(dir.path / (std::string(s.name) + ".req"), std::ios::binary) << requestBytes(s);
    }
    peers("record " + dir.path.string());
    for (const auto &s : kScenarios) {
        SCOPED_TRACE(s.name);
        std::string response = slurp(dir.path / (std::string(s.name) + ".resp"));
        ASSERT_FALSE(response.empty());
        std::string first;
        // A step of 1 feeds single bytes and the last step feeds the whole response at once. Each
        // step needs a fresh exchange, since a finished one takes no second response.
        for (size_t step = 1; step <= response.size(); ++step) {
            ExchangePtr x(tuzHttp1ExchangeCreate(scenarioPlan(s).release(), nullptr, nullptr));
            drainOutput(x.get());
            Fed fed = feedPieces(x.get(), response, step, true);
            ASSERT_EQ(fed.status, s.status) << step << " " << fed.error;
            // Bytes behind the response end up in one of two places, depending on the cut: not
            // accepted by the feed, or accepted and handed back as the remainder. Both are added
            // up and must give the row's remainder.
            EXPECT_EQ(response.substr(fed.accepted) + text(tuzHttp1ExchangeRemainder(x.get())), s.remainder)
                << step;
            if (first.empty())
                first = fed.response;
            ASSERT_EQ(fed.response, first) << step;
        }
        // Looking into the first description is enough, as the loop above held every other cut
        // equal to it.
        for (const char *want : s.want) {
            if (want) {
                EXPECT_NE(first.find(want), std::string::npos) << want << "\n" << first;
            }
        }
        EXPECT_NE(first.find("url http://peer.test:8080" + s.path), std::string::npos) << first;
    }
}

// python3's request handler and node's llhttp read our heads as we do.
TEST(ExchangePeers, PlanHeadsReadAlikeByPythonAndNode)
{
    TempDir dir("rimo-heads");
    // Copies of the heads, because each plan is gone at the end of its loop turn.
    std::vector<std::pair<std::string, std::string>> heads;
    for (const auto &s : kScenarios) {
        PlanPtr plan = scenarioPlan(s);
        std::string head = text(tuzHttp1RequestPlanHead(plan.get()));
        heads.emplace_back(s.name, head);
        // The whole request is written, body included, not just the head that is compared later.
        std::ofstream(dir.path / (std::string(s.name) + ".req"), std::ios::binary) << requestBytes(s);
        std::string ours = ourParse(tuzHttp1RequestPlanHead(plan.get()));
        EXPECT_EQ(ours.substr(0, ours.find('\n')), s.method);
        // Cuts out the second line, the target. For "GET\n/fixed?x=1\n" the newlines are at 3 and
        // 14, so 14 - 3 - 1 = 10 characters are taken from position 4.
        EXPECT_EQ(ours.substr(ours.find('\n') + 1, ours.find('\n', ours.find('\n') + 1) - ours.find('\n') - 1),
                  text(tuzHttp1RequestPlanTarget(plan.get())));
    }
    peers("record " + dir.path.string());
    peers("node " + dir.path.string());
    for (const auto &[name, head] : heads) {
        SCOPED_TRACE(name);
        std::string ours = ourParse(bv(head));
        EXPECT_EQ(readParsed(dir.path / (name + ".python")), ours);
        EXPECT_EQ(readParsed(dir.path / (name + ".node")), ours);
    }
}

// curl's GET head is ours plus the fields curl adds on its own.
TEST(ExchangePeers, GetHeadMatchesCurlApartFromItsOwnFields)
{
    // The peer prints the port it listened on and the head curl sent, in hex. The port is needed
    // because it is part of the Host field.
    std::istringstream out(peers("curl 'a/b%20c?x=1&y=2'"));
    std::string port, hexBytes;
    out >> port >> hexBytes;
    std::string curlHead = unhex(hexBytes);
    const char *curlOnly[] = {"User-Agent", "Accept"};
    std::string kept;
    std::istringstream lines(curlHead);
    // getline removes only the LF. The CR stays in the line, so the comparison still covers line
    // ends, field order and the case of names.
    for (std::string line; std::getline(lines, line);) {
        bool drop = false;
        for (const char *name : curlOnly)
            drop = drop || line.rfind(std::string(name) + ":", 0) == 0;
        if (!drop)
            kept += line + "\n";
    }
    PlanPtr plan = makePlan("GET", "http://127.0.0.1:" + port + "/a/b%20c?x=1&y=2");
    std::string ours = text(tuzHttp1RequestPlanHead(plan.get()));
    // Our head goes through the same splitting and joining as curl's, so both sides end their last
    // line alike.
    std::string normalised;
    std::istringstream ourLines(ours);
    for (std::string line; std::getline(ourLines, line);)
        normalised += line + "\n";
    EXPECT_EQ(normalised, kept);
}

}  // namespace
