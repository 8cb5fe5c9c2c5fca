// HTTP/1 against real peers: the requests curl --http1.1 sends, responses
// from python3 -m http.server and from a python3 handler that sends chunked
// bodies, python3 http.client reading our responses, and node's llhttp
// reading our heads (recorded by scripts/make_http1_node_verdicts.py).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "http1_test_util.h"
#include "tuz/peer_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kPeers = std::string(NUVO_SOURCE_DIR) + "/tests/tuz/http/http1_peers.py";

std::string peers(const std::string &args) { return runCommand(std::string(NUVO_PYTHON) + " " + kPeers + " " + args); }

std::string unhex(const std::string &word)
{
    std::string out;
    for (size_t i = 0; word != "-" && i + 1 < word.size(); i += 2)
        out += char(std::stoi(word.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// A response read through the head parser, the body plan and the reader fed
// in pieces of `step` bytes, with bEnd at the end of the bytes.
struct Decoded {
    rimo1head head;
    rimo1bodyplan plan{};
    std::vector<rimofield> fields = std::vector<rimofield>(32), trailers = std::vector<rimofield>(8);
    std::string body;
    rimo1bodystatus last = RIMO1_BODY_ERROR;
    size_t wire = 0;

    Decoded(const std::string &response, const char *method, size_t step = 4096)
    {
        tuzHttp1HeadInit(&head, fields.data(), fields.size());
        EXPECT_EQ(tuzHttp1ResponseParse(bv(response), &head, nullptr, nullptr), RIMO1_READY) << response.substr(0, 200);
        if (!tuzHttp1ResponseBodyPlan(&head, sv(method), &plan))
            return;
        rimo1body reader;
        EXPECT_TRUE(tuzHttp1BodyInit(&reader, &plan, trailers.data(), trailers.size(), nullptr));
        size_t at = head.Bytes, avail = std::min(response.size(), at + step);
        for (;;) {
            size_t consumed;
            xbytesview data;
            last = tuzHttp1BodyRead(&reader, xbytesview{bv(response).Data + at, avail - at}, avail == response.size(),
                                    &consumed, &data, nullptr);
            at += consumed;
            if (last == RIMO1_BODY_DATA)
                body += text(data);
            else if (last == RIMO1_BODY_MORE && avail < response.size())
                avail = std::min(response.size(), avail + step);
            else
                break;
        }
        wire = at;
    }
    std::string field(const char *name) const
    {
        const rimofield *f = tuzHttp1Field(&head, sv(name));
        return f ? text(f->Value) : "<none>";
    }
};

TEST(Http1Peer, CurlRequestsParse)
{
    TempDir dir("http1_peer");
    peers("curl " + dir.path.string());
    size_t cases = 0;
    for (size_t n = 0; fs::exists(dir.path / ("curl-" + std::to_string(n) + ".bin")); ++n, ++cases) {
        std::string wire = slurp(dir.path / ("curl-" + std::to_string(n) + ".bin"));
        SCOPED_TRACE(wire.substr(0, wire.find("\r\n\r\n")));
        std::vector<rimofield> fields(32), trailers(4);
        rimo1message m;
        tuzHttp1MessageInit(&m, fields.data(), fields.size(), trailers.data(), trailers.size());
        rimo1errorinfo info;
        ASSERT_EQ(tuzHttp1RequestMessageParse(bv(wire), true, &m, nullptr, nullptr, &info), RIMO1_READY)
            << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(m.Wire.Size, wire.size());
        EXPECT_NE(m.Head.Flags & RIMO1_KEEP_ALIVE, 0u);
        size_t size = 0;
        ASSERT_TRUE(tuzHttp1MessageBodyCopy(&m, nullptr, 0, &size));
        std::string body(size, 0);
        ASSERT_TRUE(tuzHttp1MessageBodyCopy(&m, body.data(), size, &size));
        std::ifstream want(dir.path / ("curl-" + std::to_string(n) + ".want"));
        for (std::string line; std::getline(want, line);) {
            std::vector<std::string> w = words(line);
            if (w[0] == "method")
                EXPECT_EQ(text(m.Head.Method), unhex(w[1]));
            else if (w[0] == "target")
                EXPECT_EQ(text(m.Head.Target), unhex(w[1]));
            else if (w[0] == "body")
                EXPECT_EQ(body, unhex(w[1]));
            else {
                const rimofield *f = tuzHttp1Field(&m.Head, sv(unhex(w[1])));
                ASSERT_NE(f, nullptr) << unhex(w[1]);
                EXPECT_EQ(text(f->Value), unhex(w[2]));
            }
        }
        const rimofield *agent = tuzHttp1Field(&m.Head, sv("User-Agent"));
        ASSERT_NE(agent, nullptr);
        // Every cut of curl's head is MORE.
        for (size_t cut = 0; cut < m.Head.Bytes; ++cut) {
            std::string part = wire.substr(0, cut);
            EXPECT_EQ(Parsed(part).status, RIMO1_MORE) << cut;
        }
    }
    EXPECT_EQ(cases, 6u);
    expectNoError();
}

std::string written(const Writer &write)
{
    size_t n = 0;
    EXPECT_TRUE(write(nullptr, 0, &n));
    std::string out(n, 0);
    EXPECT_TRUE(write(out.data(), n, &n));
    return out;
}

TEST(Http1Peer, HttpServerResponsesDecode)
{
    TempDir dir("http1_peer");
    std::string file;
    for (int i = 0; i < 70000; ++i)
        file += char((i * 7919) >> 3);
    std::ofstream(dir.path / "data.bin", std::ios::binary) << file;
    struct Case {
        const char *method, *target;
        uint16_t status;
        const char *body; // nullptr: the file
    } cases[] = {
        {"GET", "/data.bin", 200, nullptr},
        {"HEAD", "/data.bin", 200, ""},
        {"GET", "/missing", 404, "<"},
        {"GET", "/", 200, "<"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        Fields fields{{"Host", "127.0.0.1"}, {"Connection", "close"}};
        std::string request = written([&](void *o, size_t n, size_t *s) {
            return tuzHttp1RequestWrite(sv(c.method), sv(c.target), RIMO_VERSION_1_1, fields.data(), fields.size(), o,
                                        n, s);
        });
        std::ofstream(dir.path / "request", std::ios::binary) << request;
        std::string response = peers("serve " + dir.path.string() + " " + (dir.path / "request").string());
        for (size_t step : {size_t(1) << 20, size_t(977)}) {
            Decoded d(response, c.method, step);
            EXPECT_EQ(d.head.Status, c.status);
            EXPECT_EQ(d.last, RIMO1_BODY_DONE);
            EXPECT_EQ(d.wire, response.size());
            if (!c.body) {
                EXPECT_EQ(d.plan.Mode, RIMO1_BODY_FIXED);
                EXPECT_TRUE(d.body == file);
            } else if (!*c.body) {
                EXPECT_EQ(d.plan.Mode, RIMO1_BODY_NONE);
                EXPECT_EQ(d.field("Content-Length"), std::to_string(file.size()));
            } else {
                EXPECT_EQ(d.body.substr(0, 1), c.body);
                EXPECT_EQ(d.field("Content-Length"), std::to_string(d.body.size()));
            }
        }
    }
    expectNoError();
}

TEST(Http1Peer, ChunkedHandlerDecodes)
{
    TempDir dir("http1_peer");
    peers("chunked " + dir.path.string());
    std::string response = slurp(dir.path / "chunked.bin"), served = slurp(dir.path / "chunked.body");
    ASSERT_GT(served.size(), 10000u);
    unsigned sum = 0;
    for (unsigned char ch : served)
        sum += ch;
    for (size_t step : {size_t(1), size_t(3), size_t(700), size_t(1) << 20}) {
        Decoded d(response, "GET", step);
        EXPECT_EQ(d.plan.Mode, RIMO1_BODY_CHUNKED);
        EXPECT_EQ(d.last, RIMO1_BODY_DONE);
        EXPECT_TRUE(d.body == served) << step;
        EXPECT_EQ(d.wire, response.size());
        EXPECT_EQ(text(d.trailers[0].Name), "X-Checksum");
        EXPECT_EQ(text(d.trailers[0].Value), std::to_string(sum % 65521));
    }
    std::vector<rimofield> fields(16), trailers(2);
    rimo1message m;
    tuzHttp1MessageInit(&m, fields.data(), fields.size(), trailers.data(), trailers.size());
    ASSERT_EQ(tuzHttp1ResponseMessageParse(bv(response), true, sv("GET"), &m, nullptr, nullptr, nullptr), RIMO1_READY);
    std::string copy(m.BodyBytes, 0);
    size_t size = 0;
    ASSERT_TRUE(tuzHttp1MessageBodyCopy(&m, copy.data(), copy.size(), &size));
    EXPECT_TRUE(copy == served);
    expectNoError();
}

// What python3 http.client reads from our responses.
std::map<std::string, std::vector<std::string>> clientReads(const std::string &response, const char *method)
{
    TempDir dir("http1_peer");
    std::ofstream(dir.path / "response", std::ios::binary) << response;
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream lines(peers(std::string("client ") + method + " " + (dir.path / "response").string()));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> w = words(line);
        if (w[0] == "field")
            out["field"].push_back(unhex(w[1]) + ": " + unhex(w[2]));
        else
            out[w[0]].push_back(w[0] == "reason" || w[0] == "body" ? unhex(w[1]) : w[1]);
    }
    return out;
}

TEST(Http1Peer, HttpClientReadsOurResponses)
{
    std::string body = "first line\r\nsecond \x01\xff line";
    std::string length = std::to_string(body.size());
    Fields fixed{{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", length.c_str()}, {"X-Tab", "a\tb"}};
    std::string response = written([&](void *o, size_t n, size_t *s) {
        return tuzHttp1ResponseWrite(RIMO_VERSION_1_1, 200, sv("OK"), fixed.data(), fixed.size(), o, n, s);
    });
    auto got = clientReads(response + body, "GET");
    EXPECT_EQ(got["status"], std::vector<std::string>{"200"});
    EXPECT_EQ(got["reason"], std::vector<std::string>{"OK"});
    EXPECT_EQ(got["version"], std::vector<std::string>{"11"});
    EXPECT_EQ(got["field"], (std::vector<std::string>{"Content-Type: text/plain; charset=utf-8",
                                                      "Content-Length: " + length, "X-Tab: a\tb"}));
    EXPECT_EQ(got["body"], std::vector<std::string>{body});

    // A chunked body from the chunk writers, with a trailer.
    Fields chunkedHead{{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}}, trailers{{"X-Sum", "42"}};
    std::string wire = written([&](void *o, size_t n, size_t *s) {
        return tuzHttp1ResponseWrite(RIMO_VERSION_1_1, 201, sv(""), chunkedHead.data(), chunkedHead.size(), o, n, s);
    });
    std::string expected;
    for (std::string piece : {std::string("a"), std::string(300, 'b'), body}) {
        expected += piece;
        wire += written([&](void *o, size_t n, size_t *s) { return tuzHttp1ChunkWrite(bv(piece), o, n, s); });
    }
    wire += written([](void *o, size_t n, size_t *s) { return tuzHttp1ChunkLineWrite(4, sv(";ext=\"v\""), o, n, s); });
    wire += "tail\r\n";
    expected += "tail";
    wire += written([&](void *o, size_t n, size_t *s) {
        return tuzHttp1ChunkEndWrite(trailers.data(), trailers.size(), o, n, s);
    });
    got = clientReads(wire, "GET");
    EXPECT_EQ(got["status"], std::vector<std::string>{"201"});
    EXPECT_EQ(got["reason"], std::vector<std::string>{""});
    EXPECT_EQ(got["body"], std::vector<std::string>{expected});
    EXPECT_EQ(Decoded(wire, "GET").body, expected);

    // HTTP/1.0, ended by the connection; and a head-only answer to HEAD.
    Fields none{};
    wire = written([&](void *o, size_t n, size_t *s) {
        return tuzHttp1ResponseWrite(RIMO_VERSION_1_0, 404, sv("Not Found"), none.data(), 0, o, n, s);
    });
    got = clientReads(wire + body, "GET");
    EXPECT_EQ(got["version"], std::vector<std::string>{"10"});
    EXPECT_EQ(got["body"], std::vector<std::string>{body});
    got = clientReads(response, "HEAD");
    EXPECT_EQ(got["body"], std::vector<std::string>{""});
    expectNoError();
}

// Our writers produce exactly the heads node read, and our parser reads them
// as node did.
TEST(Http1Peer, NodeReadsOurHeads)
{
    std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/http/fixtures/node_http1_heads.txt");
    size_t cases = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ++cases;
        std::vector<std::string> w = words(line);
        bool request = w[0] == "request";
        size_t at = 5, count = std::stoul(w[4]);
        std::vector<std::string> strings;
        for (size_t i = 0; i < 2 * count; ++i)
            strings.push_back(unhex(w[at++]));
        std::vector<rimofield> fields;
        for (size_t i = 0; i < count; ++i)
            fields.push_back(rimofield{sv(strings[2 * i]), sv(strings[2 * i + 1])});
        EXPECT_EQ(w[at++], "raw");
        std::string raw = unhex(w[at++]);
        SCOPED_TRACE(raw);
        std::string a = unhex(w[1]), b = unhex(w[2]), reason = unhex(w[3]);
        std::string ours = written([&](void *o, size_t n, size_t *s) {
            return request ? tuzHttp1RequestWrite(sv(a), sv(b), rimoversion(std::stoi(w[3])), fields.data(), count, o,
                                                  n, s)
                           : tuzHttp1ResponseWrite(rimoversion(std::stoi(w[1])), uint16_t(std::stoi(w[2])), sv(reason),
                                                   fields.data(), count, o, n, s);
        });
        EXPECT_TRUE(ours == raw);

        EXPECT_EQ(w[at++], "node");
        bool nodeOk = w[at++] == "1";
        bool nonAscii = request && std::any_of(b.begin(), b.end(), [](char ch) { return uint8_t(ch) >= 0x80; });
        // The one divergence: llhttp refuses bytes 0x80..0xFF in a target.
        EXPECT_EQ(nodeOk, !nonAscii);
        Parsed p(ours, request);
        ASSERT_EQ(p.status, RIMO1_READY);
        if (!nodeOk)
            continue;
        int major = std::stoi(w[at++]), minor = std::stoi(w[at++]);
        bool keepAlive = w[at++] == "1";
        EXPECT_EQ(p.head.Version, major * 10 + minor);
        rimo1bodyplan plan{};
        if (request) {
            EXPECT_EQ(text(p.head.Method), unhex(w[at++]));
            EXPECT_EQ(text(p.head.Target), unhex(w[at++]));
            EXPECT_EQ((p.head.Flags & RIMO1_KEEP_ALIVE) != 0, keepAlive);
        } else {
            EXPECT_EQ(p.head.Status, std::stoi(w[at++]));
            EXPECT_EQ(text(p.head.Reason), unhex(w[at++]));
            // Node's keep-alive also weighs the framing: a body that ends with
            // the connection ends the connection.
            ASSERT_TRUE(tuzHttp1ResponseBodyPlan(&p.head, sv("GET"), &plan));
            EXPECT_EQ((p.head.Flags & RIMO1_KEEP_ALIVE) && plan.Mode != RIMO1_BODY_CLOSE, keepAlive);
        }
        size_t nodeCount = std::stoul(w[at++]);
        ASSERT_EQ(p.head.FieldCount, nodeCount);
        for (size_t i = 0; i < nodeCount; ++i) {
            EXPECT_EQ(text(p.fields[i].Name), unhex(w[at++]));
            EXPECT_EQ(text(p.fields[i].Value), unhex(w[at++]));
        }
    }
    EXPECT_EQ(cases, 20u);
    expectNoError();
}

}  // namespace
