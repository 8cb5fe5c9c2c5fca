// nuvoFetch in the host library, on an engine of its own, against a python3
// origin on loopback: request validation with every message, the refusals
// without an engine and on an engine worker, the response record (status,
// type, body with its zero byte, time), requests of every version with
// headers in order, redirects manual and followed, decoding, a body cut by
// the peer (over HTTP, and over HTTPS without close_notify), public-only
// fetches that never reach loopback, and fetches from several threads
// sharing the pooled client.
// ctest-label: concurrency
#include "core/host_internal.h"
#include "nuvo/core/host_process.h"

#include <tuz/error.h>
#include <tuz/http_client.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/sync.h>
#include <tuz/time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

using namespace hosttest;

namespace {

// The path is built from the source directory fixed at compile time, so the tests find the script
// whatever directory they are started from.
const std::string kOrigin = std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/start/fetch_origin.py";
// Record sizes in bytes of request versions 1, 2 and 3. They are written as numbers instead of
// taken from sizeof, so a change in the record's layout shows up as a failing test.
constexpr size_t kV1 = 72, kV2 = 96, kV3 = 112;

// A null error or an error without text becomes the empty string, so a comparison with an expected
// message fails normally instead of reading a null pointer.
std::string message(const xerror *e) { return e && tuzErrorMessage(e) ? tuzErrorMessage(e) : ""; }

// The messages of the error and its causes, outermost first.
std::vector<std::string> chain(const xerror *e)
{
    // The walk ends at the first error without a cause; a null error gives an empty vector.
    std::vector<std::string> out;
    for (; e; e = tuzErrorCause(e))
        out.push_back(message(e));
    return out;
}

// Compares raw bytes, padding included, so a response passes when the whole record was cleared and
// not just its pointers.
bool zeroed(const NUVO_FetchResponse &r)
{
    static const NUVO_FetchResponse kZero{};
    return memcmp(&r, &kZero, sizeof r) == 0;
}

// Keeps a URL text alive for the records that point at it.
const char *kept(const std::string &url)
{
    // request() is called from several threads at once in ThreadsShareThePooledClient, so the
    // shared list needs the lock.
    static std::mutex lock;
    // A list never moves its elements when it grows. In a vector a short string, whose characters
    // may live inside the string object, would move and leave earlier c_str() pointers dangling.
    // The texts stay until the process ends.
    static std::list<std::string> texts;
    std::lock_guard<std::mutex> hold(lock);
    return texts.emplace_back(url).c_str();
}

// Builds a request that passes validation; the tests then change single fields. Flags stays 0, so
// redirects are not followed and bodies are not decoded unless a test asks for it.
NUVO_FetchRequest request(const std::string &url, uint32_t version = NUVO_FETCH_REQUEST_VERSION)
{
    NUVO_FetchRequest r{};
    // Size must match Version, since a record too short for its version is refused. The variable
    // is the full current record in each case; the two fields tell nuvoFetch how much of it
    // counts. Version 2, for example, gives 96.
    r.Size = uint32_t(version == 1 ? kV1 : version == 2 ? kV2 : kV3);
    r.Version = version;
    // The record holds a bare pointer, so the text is copied into the list of kept(); callers may
    // pass a temporary such as origin_.url("/gzip").
    r.Url = kept(url);
    r.Timeout = 10000000;
    r.IdleTimeout = 10000000;
    r.MaxBodyBytes = 1 << 20;
    r.MaxRedirects = 5;
    return r;
}

// Copies by BodySize and not up to a terminator, so a body with zero bytes inside compares in
// full. The copy has to be taken before nuvoFetchResponseUnit clears the record.
std::string body(const NUVO_FetchResponse &r) { return std::string(reinterpret_cast<char *>(r.Body), r.BodySize); }

// What curl receives from the URL, bytes exact.
std::string curlBody(const std::string &url)
{
    TempDir dir;
    // The URL goes into the shell command unquoted, so it must not hold shell characters. curl is
    // not given --compressed and therefore writes a gzip body as it was sent, which
    // DecodingAndLimits relies on.
    capture("curl -s --max-time 10 -o " + (dir / "body").string() + " " + url);
    return readFile(dir / "body");
}

// Runs the python origin as a child process and learns its port from the child's output.
// Constructing it waits for that line, so url() can be used as soon as the port has been checked.
class Origin {
public:
    // With a certificate and key: over HTTPS.
    explicit Origin(const std::vector<std::string> &tls = {})
        : process_(NUVO_PYTHON, originArgs(tls)), https_(!tls.empty())
    {
        // When the line does not come or holds no number, port_ stays empty. The users of this
        // class compare port() with the empty string before they fetch anything.
        if (process_.waitFor("port ")) {
            std::smatch m;
            if (std::regex_search(process_.output(), m, std::regex("port ([0-9]+)")))
                port_ = m[1].str();
        }
    }
    // The path is appended as given and brings its own leading slash. An empty path gives the bare
    // base, which the HTTPS test hands to its child process.
    std::string url(const std::string &path) const
    {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + port_ + path;
    }
    const std::string &port() const { return port_; }
    // Connections the origin accepted, asked over a socket of the test's own.
    int accepted() const
    {
        // The question opens a connection of its own, so each call raises the count by one and two
        // calls in a row differ by 1. The leading "0" makes an empty reply parse as 0 where
        // std::stoi would throw; a reply of 12 becomes "012", still 12 in base ten.
        return std::stoi(capture("curl -s --max-time 10 " + url("/stats")).insert(0, "0"));
    }

private:
    // Static because it runs in the initializer of process_, before the other members exist. An
    // empty list passes the script alone; otherwise the list must hold two entries, the
    // certificate and then the key.
    static std::vector<std::string> originArgs(const std::vector<std::string> &tls)
    {
        std::vector<std::string> args{kOrigin};
        if (!tls.empty())
            args.insert(args.end(), {"0", tls[0], tls[1]});
        return args;
    }
    Process process_;
    bool https_;
    std::string port_;
};

// Googletest builds a new fixture for each test, so each one gets its own engine, shared clients
// and origin process. That is why the tests can compare client statistics with exact numbers.
class Fetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the engine is created and running and the mutex is ready before
        // nuvoFetchServiceStart receives the configuration that points at both.
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 2;
        config_.Engine = tuzNetEngineCreate(&ec);
        ASSERT_NE(config_.Engine, nullptr);
        ASSERT_TRUE(tuzNetEngineStart(config_.Engine));
        config_.FetchMutex = static_cast<xmutex *>(tuzCalloc(1, sizeof(xmutex)));
        ASSERT_TRUE(tuzMutexInit(config_.FetchMutex));
        // nuvoFetch takes no configuration argument; this call is what makes the engine known to
        // it. Without it a valid request ends as NUVO_FETCH_ERROR_UNAVAILABLE, as the validation
        // test shows.
        nuvoFetchServiceStart(&config_);
        // The origin was started with the fixture object, before SetUp. An empty port means that
        // it did not come up, and stopping here gives a clearer failure than each fetch going
        // wrong.
        ASSERT_NE(origin_.port(), "");
    }
    void TearDown() override
    {
        // The service is stopped first, while the engine still runs and the mutex still exists;
        // the checks and the release of what it used come after.
        nuvoFetchServiceStop(&config_);
        EXPECT_EQ(config_.FetchClients[0], nullptr);
        tuzMutexUnit(config_.FetchMutex);
        tuzFree(config_.FetchMutex);
        xnetenginestats s;
        // Waits until the engine counts no live objects before destroying it. The loop also ends
        // if the statistics cannot be read, and it yields so that the workers get time to finish.
        while (tuzNetEngineStats(config_.Engine, &s) && s.LiveObjects != 0)
            std::this_thread::yield();
        EXPECT_TRUE(tuzNetEngineDestroy(config_.Engine));
    }

    nuvoconfig config_{};
    Origin origin_;
};

}  // namespace

// A plain TEST without the fixture, so no service is running. A faulty request that slipped
// through validation would be reported as unavailable instead of as a bad argument, so each case
// also shows that validation comes before the engine lookup.
TEST(FetchValidation, RefusalsNameTheFaultAndLeaveTheResponseZeroed)
{
    const std::string url = "http://127.0.0.1:9/";
    const std::string longUrl = "http://127.0.0.1:9/" + std::string(NUVO_FETCH_URL_LIMIT - 18, 'a');
    const std::string longName(NUVO_FETCH_HEADER_BYTES_LIMIT + 1, 'n');
    const std::string method17(17, 'M');
    NUVO_FetchHeader one{"X-A", "1"};
    NUVO_FetchHeader noValue{"X-A", nullptr};
    NUVO_FetchHeader emptyName{"", "v"};
    NUVO_FetchHeader tooLong{longName.c_str(), "v"};
    // Each header takes half the limit plus one byte of name, which is allowed on its own.
    // Together they exceed the limit by the two name bytes, so this case reaches the check of the
    // total and not the check of a single header.
    const std::string half(NUVO_FETCH_HEADER_BYTES_LIMIT / 2, 'v');
    NUVO_FetchHeader halves[] = {{"A", half.c_str()}, {"B", half.c_str()}};
    // One entry more than allowed, each of them filled with a valid header, so that the count is
    // the one thing wrong.
    NUVO_FetchHeader many[NUVO_FETCH_HEADER_LIMIT + 1];
    for (auto &h : many)
        h = one;
    // The general message covers the fields checked first; the body message also covers a record
    // whose Size is too small for its Version.
    constexpr const char *kRequest = "invalid bounded fetch request";
    constexpr const char *kBody = "invalid bounded fetch request body";
    // Each Tweak breaks one thing in an otherwise valid request. The wrap cases use addresses near
    // the top of the address space: at UINTPTR_MAX - 15 there is room for one 16-byte header,
    // while HeaderCount 2 needs 32 bytes. They must be refused by arithmetic, since reading there
    // would crash.
    struct Case {
        const char *Name;
        std::function<void(NUVO_FetchRequest &)> Tweak;
        xerrkind Kind;
        const char *Message;
    } const cases[] = {
        {"size 71", [](auto &r) { r.Size = 71; }, XERR_ARGUMENT, kRequest},
        {"version 0", [](auto &r) { r.Version = 0; }, XERR_ARGUMENT, kRequest},
        {"version 4", [](auto &r) { r.Version = 4; }, XERR_ARGUMENT, kRequest},
        {"no url", [](auto &r) { r.Url = nullptr; }, XERR_ARGUMENT, kRequest},
        {"empty url", [](auto &r) { r.Url = ""; }, XERR_ARGUMENT, kRequest},
        {"timeout 0", [](auto &r) { r.Timeout = 0; }, XERR_ARGUMENT, kRequest},
        {"timeout over", [](auto &r) { r.Timeout = NUVO_FETCH_TIMEOUT_LIMIT + 1; }, XERR_ARGUMENT, kRequest},
        {"idle 0", [](auto &r) { r.IdleTimeout = 0; }, XERR_ARGUMENT, kRequest},
        {"idle over", [](auto &r) { r.IdleTimeout = 300000001; }, XERR_ARGUMENT, kRequest},
        {"body limit 0", [](auto &r) { r.MaxBodyBytes = 0; }, XERR_ARGUMENT, kRequest},
        {"body limit over", [](auto &r) { r.MaxBodyBytes = NUVO_FETCH_BODY_LIMIT + 1; }, XERR_ARGUMENT, kRequest},
        {"redirects 21", [](auto &r) { r.MaxRedirects = 21; }, XERR_ARGUMENT, kRequest},
        {"flags 8", [](auto &r) { r.Flags = 8; }, XERR_ARGUMENT, kRequest},
        {"33 headers", [&](auto &r) { r.Headers = many, r.HeaderCount = 33; }, XERR_ARGUMENT, kRequest},
        {"headers missing", [](auto &r) { r.HeaderCount = 1; }, XERR_ARGUMENT, kRequest},
        {"v2 in 72 bytes", [](auto &r) { r.Version = 2, r.Size = kV1; }, XERR_ARGUMENT, kBody},
        {"v3 in 96 bytes", [](auto &r) { r.Size = kV2; }, XERR_ARGUMENT, kBody},
        {"body over", [](auto &r) { r.Body = "x", r.BodySize = NUVO_FETCH_BODY_LIMIT + 1; }, XERR_ARGUMENT, kBody},
        {"body without pointer", [](auto &r) { r.BodySize = 1; }, XERR_ARGUMENT, kBody},
        {"body wraps", [](auto &r) { r.Body = reinterpret_cast<void *>(UINTPTR_MAX - 2), r.BodySize = 8; },
         XERR_ARGUMENT, kBody},
        {"method 17", [&](auto &r) { r.Method = method17.c_str(); }, XERR_ARGUMENT, "invalid fetch request method"},
        {"method blank", [](auto &r) { r.Method = "GE T"; }, XERR_ARGUMENT, "invalid fetch request method"},
        {"method empty", [](auto &r) { r.Method = ""; }, XERR_ARGUMENT, "invalid fetch request method"},
        {"url 16385", [&](auto &r) { r.Url = longUrl.c_str(); }, XERR_RANGE, "fetch URL exceeds the SDK limit"},
        {"header array wraps",
         [](auto &r) { r.Headers = reinterpret_cast<NUVO_FetchHeader *>(UINTPTR_MAX - 15), r.HeaderCount = 2; },
         XERR_ARGUMENT, "fetch request header array is invalid"},
        {"header value missing", [&](auto &r) { r.Headers = &noValue, r.HeaderCount = 1; }, XERR_ARGUMENT,
         "fetch header name and value are required"},
        {"header name empty", [&](auto &r) { r.Headers = &emptyName, r.HeaderCount = 1; }, XERR_RANGE,
         "fetch request header exceeds the SDK limit"},
        {"header name long", [&](auto &r) { r.Headers = &tooLong, r.HeaderCount = 1; }, XERR_RANGE,
         "fetch request header exceeds the SDK limit"},
        {"headers total", [&](auto &r) { r.Headers = halves, r.HeaderCount = 2; }, XERR_RANGE,
         "fetch request headers exceed the SDK limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // A new request for each case, so that the tweaks do not add up.
        NUVO_FetchRequest r = request(url);
        c.Tweak(r);
        NUVO_FetchResponse response;
        // Filled with a nonzero pattern first; otherwise memory that happened to be zero could
        // make the zeroed() check pass without nuvoFetch having cleared anything.
        memset(&response, 0xA5, sizeof response);
        EXPECT_FALSE(nuvoFetch(&r, &response));
        const xerror *e = tuzGetError();
        EXPECT_STREQ(tuzErrorDomain(e), "nuvo.fetch");
        // The code is the same for all cases, while the kind tells a malformed argument from a
        // value over a limit.
        EXPECT_EQ(tuzErrorCode(e), NUVO_FETCH_ERROR_ARGUMENT);
        EXPECT_EQ(tuzErrorKind(e), c.Kind);
        EXPECT_STREQ(tuzErrorOperation(e), "validate");
        EXPECT_EQ(message(e), c.Message);
        EXPECT_TRUE(zeroed(response));
        // Cleared so that the next case cannot pass on the error left by this one.
        tuzClearError();
    }

    NUVO_FetchRequest r = request(url);
    EXPECT_FALSE(nuvoFetch(&r, nullptr));
    EXPECT_EQ(message(tuzGetError()), "fetch response storage is invalid");
    // Only 32 bytes remain from this address to the top of the address space, fewer than the 56 of
    // a response record, so its end would wrap. The call has to refuse it without writing to it.
    EXPECT_FALSE(nuvoFetch(&r, reinterpret_cast<NUVO_FetchResponse *>(UINTPTR_MAX - 31)));
    EXPECT_EQ(message(tuzGetError()), "fetch response storage is invalid");
    NUVO_FetchResponse response{};
    EXPECT_FALSE(nuvoFetch(nullptr, &response));
    EXPECT_EQ(message(tuzGetError()), kRequest);

    // Valid, but no engine runs in this process.
    EXPECT_FALSE(nuvoFetch(&r, &response));
    const xerror *e = tuzGetError();
    EXPECT_EQ(tuzErrorCode(e), NUVO_FETCH_ERROR_UNAVAILABLE);
    EXPECT_EQ(tuzErrorKind(e), XERR_STATE);
    EXPECT_EQ(message(e), "nuvo network engine is unavailable");
    tuzClearError();
    // Releasing a null response has to return quietly; the test would crash here if it did not.
    nuvoFetchResponseUnit(nullptr);
}

TEST_F(Fetch, AVersionOneRequestFillsTheResponse)
{
    const std::string url = origin_.url("/hello");
    NUVO_FetchRequest r = request(url, 1);
    ASSERT_EQ(r.Size, 72u);
    // 62135596800 seconds lie between 0001-01-01 and 1970-01-01. Milliseconds counted from year 1,
    // times 1000 and less that span in microseconds, give Unix time in microseconds, the scale of
    // FetchedAt. The second reading after the fetch closes the interval the time must fall in.
    int64_t before = tuzNow() * 1000 - 62135596800000000;
    NUVO_FetchResponse response;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    int64_t after = tuzNow() * 1000 - 62135596800000000;
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(response.Size, 56u);
    EXPECT_EQ(response.Version, 1u);
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Reserved, 0);
    EXPECT_EQ(response.Redirects, 0u);
    // Without a redirect the final URL is the requested one.
    EXPECT_STREQ(response.FinalUrl, url.c_str());
    EXPECT_STREQ(response.ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(body(response), "hello fetch");
    // One zero byte follows the body and is not counted in BodySize, so a text body can also be
    // read as a C string.
    EXPECT_EQ(response.Body[response.BodySize], 0);
    EXPECT_GE(response.FetchedAt, before);
    EXPECT_LE(response.FetchedAt, after);
    // The bytes agree with another client's.
    EXPECT_EQ(body(response), curlBody(url));
    nuvoFetchResponseUnit(&response);
    // The release leaves a zeroed record that can be filled again, as the next fetch does.
    EXPECT_TRUE(zeroed(response));

    NUVO_FetchRequest empty = request(origin_.url("/empty"), 1);
    ASSERT_TRUE(nuvoFetch(&empty, &response)) << message(tuzGetError());
    // An empty body is still an allocated one holding just the terminating zero byte, so callers
    // need no null check after a success. A ContentType that was not sent, by contrast, is null.
    ASSERT_NE(response.Body, nullptr);
    EXPECT_EQ(response.BodySize, 0u);
    EXPECT_EQ(response.Body[0], 0);
    EXPECT_EQ(response.ContentType, nullptr);
    nuvoFetchResponseUnit(&response);
}

TEST_F(Fetch, MethodsBodiesAndHeadersInOrder)
{
    const std::string url = origin_.url("/echo");
    // The same name appears twice with another between, so storing the headers in a map, merging
    // them or sorting them would break the expected order.
    NUVO_FetchHeader headers[] = {{"X-Zeta", "1"}, {"X-Alpha", "2"}, {"X-Zeta", "3"}};
    NUVO_FetchRequest r = request(url, 2);
    r.Method = "PUT";
    r.Body = "payload bytes";
    // The length of "payload bytes": 7 letters, a space and 5 letters.
    r.BodySize = 13;
    r.Headers = headers;
    r.HeaderCount = 3;
    NUVO_FetchResponse response;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    std::string echoed = body(response);
    EXPECT_EQ(echoed.substr(0, 4), "PUT\n");
    EXPECT_NE(echoed.find("X-Zeta: 1\nX-Alpha: 2\nX-Zeta: 3\n"), std::string::npos) << echoed;
    // A body alone does not make the client invent a Content-Type.
    EXPECT_EQ(echoed.find("Content-Type"), std::string::npos) << echoed;
    // The origin echoes the method, the header lines, an empty line and the body, so the last 15
    // characters are two line feeds and the 13 body bytes.
    EXPECT_EQ(echoed.substr(echoed.size() - 15), "\n\npayload bytes");
    nuvoFetchResponseUnit(&response);

    // Version 2 without a method sends GET; 32 headers of exactly 65,536
    // bytes in all pass.
    std::vector<std::string> names, values;
    // Names run from X-10 to X-41, four characters each, and each value takes 65536 / 32 - 4 =
    // 2044 bytes. A header is thus 2048 bytes, and 32 of them make exactly 65536.
    for (int i = 0; i < 32; ++i) {
        names.push_back("X-" + std::to_string(10 + i));
        values.push_back(std::string(NUVO_FETCH_HEADER_BYTES_LIMIT / 32 - 4, char('a' + i % 26)));
    }
    // Filled in a second loop, once names and values have stopped growing: a reallocation would
    // move short strings and leave the pointers stored here dangling.
    std::vector<NUVO_FetchHeader> full;
    for (int i = 0; i < 32; ++i)
        full.push_back({names[i].c_str(), values[i].c_str()});
    NUVO_FetchRequest get = request(url, 2);
    get.Headers = full.data();
    get.HeaderCount = 32;
    ASSERT_TRUE(nuvoFetch(&get, &response)) << message(tuzGetError());
    EXPECT_EQ(body(response).substr(0, 4), "GET\n");
    nuvoFetchResponseUnit(&response);
}

TEST_F(Fetch, TheObserverSeesTheFinalFieldsInOrder)
{
    struct Seen {
        std::vector<std::string> Fields;
        uint16_t Status = 0;
    } seen;
    NUVO_FetchRequest r = request(origin_.url("/hops/1"));
    r.Flags = NUVO_FETCH_FOLLOW_REDIRECTS;
    r.ResponseHeaderData = &seen;
    // The lambda captures nothing, so it converts to a plain function pointer; its state comes in
    // through ResponseHeaderData. The views are copied by size into strings of the test's own.
    r.OnResponseHeader = [](void *data, uint16_t status, xstrview name, xstrview value) {
        auto *s = static_cast<Seen *>(data);
        s->Status = status;
        s->Fields.push_back(std::string(name.Data, name.Size) + ": " + std::string(value.Data, value.Size));
    };
    NUVO_FetchResponse response;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    // The redirect's own fields are not delivered.
    EXPECT_EQ(seen.Status, 200);
    std::vector<std::string> named;
    // rfind with position 0 tests for a prefix. Location is let through on purpose: if the
    // redirect's fields were delivered, it would appear here and fail the comparison.
    for (auto &f : seen.Fields)
        if (f.rfind("Location", 0) == 0 || f.rfind("Content-", 0) == 0)
            named.push_back(f);
    EXPECT_EQ(named, (std::vector<std::string>{"Content-Type: text/plain", "Content-Length: 7"}));
    nuvoFetchResponseUnit(&response);

    // Emptied first, since the observer appends and would otherwise keep the fields of the first
    // fetch.
    seen = {};
    const std::string hello = origin_.url("/hello");
    r.Url = hello.c_str();
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    std::vector<std::string> order;
    for (auto &f : seen.Fields)
        if (f.rfind("X-", 0) == 0)
            order.push_back(f);
    EXPECT_EQ(order, (std::vector<std::string>{"X-Order: first", "X-Other: middle", "X-Order: last"}));
    nuvoFetchResponseUnit(&response);

    // A version 2 caller's record ends before the observer: never read.
    seen = {};
    // The copy still holds the observer and its data pointer, both past the first 96 bytes. If
    // nuvoFetch read beyond the declared size, it would call the observer and fill Fields.
    NUVO_FetchRequest v2 = r;
    v2.Version = 2;
    v2.Size = kV2;
    ASSERT_TRUE(nuvoFetch(&v2, &response)) << message(tuzGetError());
    EXPECT_TRUE(seen.Fields.empty());
    nuvoFetchResponseUnit(&response);
}

TEST_F(Fetch, RedirectsManualAndFollowed)
{
    const std::string url = origin_.url("/hops/2");
    NUVO_FetchRequest r = request(url);
    NUVO_FetchResponse response;
    // Without the flag a redirect is an ordinary successful fetch: the caller gets the 302 itself,
    // although MaxRedirects is 5.
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    EXPECT_EQ(response.Status, 302);
    EXPECT_EQ(response.Redirects, 0u);
    EXPECT_STREQ(response.FinalUrl, url.c_str());
    nuvoFetchResponseUnit(&response);

    r.Flags = NUVO_FETCH_FOLLOW_REDIRECTS;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    EXPECT_EQ(response.Status, 200);
    // /hops/2 leads to /hops/1 and that to /hops/0, hence two redirects.
    EXPECT_EQ(response.Redirects, 2u);
    EXPECT_EQ(std::string(response.FinalUrl), origin_.url("/hops/0"));
    EXPECT_EQ(body(response), "arrived");
    nuvoFetchResponseUnit(&response);

    // MaxRedirects 0 in FOLLOW mode is the client's default of 10 hops.
    r.MaxRedirects = 0;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    EXPECT_EQ(response.Redirects, 2u);
    nuvoFetchResponseUnit(&response);

    const std::string four = origin_.url("/hops/4");
    r.Url = four.c_str();
    // Four hops against a limit of three: the fourth redirect has to fail the fetch instead of
    // returning the last 302.
    r.MaxRedirects = 3;
    EXPECT_FALSE(nuvoFetch(&r, &response));
    const xerror *e = tuzGetError();
    EXPECT_EQ(message(e), "bounded HTTP request failed");
    EXPECT_EQ(tuzErrorOperation(e), std::string("fetch"));
    // The outer message is the same for each failed transfer, so the reason is looked up by domain
    // and code among the error's causes.
    EXPECT_NE(tuzErrorFind(e, "tuz.http.client", RIMO_CLIENT_ERROR_REDIRECT_LIMIT), nullptr)
        << ::testing::PrintToString(chain(e));
    EXPECT_TRUE(zeroed(response));
    tuzClearError();
}

TEST_F(Fetch, DecodingAndLimits)
{
    const std::string plain = curlBody(origin_.url("/plain"));
    // An empty reference would make the comparison below meaningless, and size() - 1 would wrap
    // around.
    ASSERT_FALSE(plain.empty());
    NUVO_FetchRequest r = request(origin_.url("/gzip"));
    r.Flags = NUVO_FETCH_DECOMPRESS;
    NUVO_FetchResponse response;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    EXPECT_EQ(body(response), plain);
    nuvoFetchResponseUnit(&response);

    // Without the flag the coded bytes come back as sent.
    r.Flags = 0;
    ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
    EXPECT_EQ(body(response), curlBody(origin_.url("/gzip")));
    EXPECT_NE(body(response), plain);
    nuvoFetchResponseUnit(&response);

    // The limit holds for the decoded body too.
    r.Flags = NUVO_FETCH_DECOMPRESS;
    // One byte less than the decoded length, the tightest limit that has to fail.
    r.MaxBodyBytes = plain.size() - 1;
    EXPECT_FALSE(nuvoFetch(&r, &response));
    EXPECT_EQ(message(tuzGetError()), "bounded HTTP request failed");
    EXPECT_TRUE(zeroed(response));
    tuzClearError();

    NUVO_FetchRequest small = request(origin_.url("/hello"));
    // The body "hello fetch" has 11 bytes, so it exceeds the limit of 5 without any decoding
    // involved.
    small.MaxBodyBytes = 5;
    EXPECT_FALSE(nuvoFetch(&small, &response));
    EXPECT_EQ(message(tuzGetError()), "bounded HTTP request failed");
    tuzClearError();
}

namespace {

// A fetch of the origin's /cut fails as incomplete, leaving nothing behind.
void expectCutIncomplete(const std::string &url)
{
    NUVO_FetchRequest r = request(url);
    NUVO_FetchResponse response;
    EXPECT_FALSE(nuvoFetch(&r, &response));
    const xerror *e = tuzGetError();
    // The message does not tell a cut body from other transfer failures; the code does. Callers
    // depend on it to avoid taking a partial body for a complete one.
    EXPECT_EQ(tuzErrorCode(e), NUVO_FETCH_ERROR_INCOMPLETE) << ::testing::PrintToString(chain(e));
    EXPECT_EQ(message(e), "bounded HTTP request failed");
    EXPECT_TRUE(zeroed(response));
    tuzClearError();
}

}  // namespace

TEST_F(Fetch, ABodyCutByThePeerIsIncomplete)
{
    expectCutIncomplete(origin_.url("/cut"));
    NUVO_FetchResponse response;

    // A refused connection is a transport failure.
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
    NUVO_FetchRequest refused = request(closed);
    EXPECT_FALSE(nuvoFetch(&refused, &response));
    // The same call reports another code when no connection came about, so callers can tell the
    // two apart.
    EXPECT_EQ(tuzErrorCode(tuzGetError()), NUVO_FETCH_ERROR_TRANSPORT);
    tuzClearError();
}

// Over HTTPS the same cut, the TCP stream ending without a close_notify, is
// incomplete too. The fetch trusts the system's roots only, so the test runs
// again in a mount namespace where a bundle holding just the origin's
// self-signed certificate stands in for the system's.
TEST_F(Fetch, AnHttpsBodyCutWithoutCloseNotifyIsIncomplete)
{
    // Set only in the child process started below, which runs this same test again. This branch
    // does the fetches and returns, so the child does not start a child of its own.
    if (const char *base = getenv("NUVO_FETCH_TLS_ORIGIN")) {
        NUVO_FetchResponse response;
        NUVO_FetchRequest whole = request(std::string(base) + "/hello");
        // A complete fetch comes first. It shows that the certificate is accepted, so the failure
        // that follows comes from the cut and not from the handshake.
        ASSERT_TRUE(nuvoFetch(&whole, &response)) << ::testing::PrintToString(chain(tuzGetError()));
        EXPECT_EQ(body(response), "hello fetch");
        nuvoFetchResponseUnit(&response);
        expectCutIncomplete(std::string(base) + "/cut");
        return;
    }
    // Tries out whether this user may create user and mount namespaces; where the system forbids
    // it, the test is skipped instead of failing.
    if (system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -rm is not permitted here";
    TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=origin "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null");
    // This origin runs in the parent, outside the new namespaces. The child still reaches it
    // because unshare -rm leaves the network namespace shared.
    Origin tls({cert, key});
    ASSERT_NE(tls.port(), "");
    // After the script text, sh takes the test binary as $0, the certificate as $1, the base URL
    // as $2 and the filter as $3. The binary's path is resolved here, since /proc/self/exe would
    // name another program inside the shell. The bind mount exists only in the child's mount
    // namespace, so the system's bundle is untouched.
    Process child("/usr/bin/unshare",
                  {"-rm", "sh", "-c",
                   "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && "
                   "NUVO_FETCH_TLS_ORIGIN=\"$2\" exec \"$0\" --gtest_filter=\"$3\"",
                   fs::read_symlink("/proc/self/exe").string(), cert, tls.url(""),
                   "Fetch.AnHttpsBodyCutWithoutCloseNotifyIsIncomplete"});
    Result r = child.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    // The exit code is not enough: googletest also returns 0 when the filter matches nothing or
    // the test is skipped, and it then reports 0 passed tests.
    EXPECT_NE(r.Out.find("[  PASSED  ] 1 test"), std::string::npos) << r.Out;
}

TEST_F(Fetch, PublicOnlyFetchesNeverReachPrivateTargets)
{
    int before = origin_.accepted();
    // Loopback in IPv4 and IPv6, a private network address, and a name that has to be resolved
    // before its address can be judged.
    const std::vector<std::string> urls = {origin_.url("/hello"), "http://[::1]:" + origin_.port() + "/hello",
                                           "http://10.0.0.1/", "http://localhost:" + origin_.port()};
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        // Both redirect modes are tried, so four targets make eight refused fetches.
        for (uint32_t flags : {0u, unsigned(NUVO_FETCH_FOLLOW_REDIRECTS)}) {
            NUVO_FetchRequest r = request(url);
            r.Flags = NUVO_FETCH_PUBLIC_ADDRESSES_ONLY | flags;
            NUVO_FetchResponse response;
            EXPECT_FALSE(nuvoFetch(&r, &response));
            const xerror *e = tuzGetError();
            EXPECT_EQ(message(e), "bounded HTTP request failed");
            std::vector<std::string> messages = chain(e);
            EXPECT_NE(std::find(messages.begin(), messages.end(), "fetch target did not resolve to a public address"),
                      messages.end())
                << ::testing::PrintToString(messages);
            EXPECT_TRUE(zeroed(response));
            tuzClearError();
        }
    }
    // Only the two questions of the test itself reached the origin.
    EXPECT_EQ(origin_.accepted(), before + 1);
}

TEST_F(Fetch, AWorkerOfTheEngineIsRefused)
{
    // Carries the input to the worker and the outcome back. Result starts as true, so a refusal
    // has to be written by the worker to count.
    struct Task {
        std::string Url;
        std::string Message;
        bool Result = true;
        std::latch Done{1};
    } task;
    task.Url = origin_.url("/hello");
    ASSERT_TRUE(tuzNetEnginePost(
        config_.Engine, 0,
        [](xnetworker *, ptr data) {
            auto *t = static_cast<Task *>(data);
            NUVO_FetchRequest r = request(t->Url);
            NUVO_FetchResponse response;
            t->Result = nuvoFetch(&r, &response);
            // The error is read and cleared on the worker, the thread on which the fetch failed,
            // and travels back as text.
            t->Message = message(tuzGetError());
            tuzClearError();
            // This must be the last access to the task: once the latch opens, the test may return
            // and destroy it.
            t->Done.count_down();
        },
        &task));
    // The task lives on this stack, so the test has to wait here before it reads the results or
    // leaves.
    task.Done.wait();
    EXPECT_FALSE(task.Result);
    EXPECT_EQ(task.Message, "bounded fetch cannot block an nuvo network worker");
}

TEST_F(Fetch, PlainFetchesReuseTheSharedClientsConnection)
{
    int before = origin_.accepted();
    for (int i = 0; i < 5; ++i) {
        NUVO_FetchRequest r = request(origin_.url("/hello"));
        NUVO_FetchResponse response;
        // The fetches run one after another and each is complete before the next starts, so the
        // connection is idle and can be taken again.
        ASSERT_TRUE(nuvoFetch(&r, &response)) << message(tuzGetError());
        nuvoFetchResponseUnit(&response);
    }
    // One connection for the five fetches, one for the test's question.
    EXPECT_EQ(origin_.accepted(), before + 2);
    // Slot 0 holds the client for ordinary fetches. Five requests mean one connection opened and
    // four times reused.
    rimoclientstats stats;
    ASSERT_TRUE(tuzHttpClientStats(static_cast<rimoclient *>(config_.FetchClients[0]), &stats));
    EXPECT_EQ(stats.ConnectionsOpened, 1u);
    EXPECT_EQ(stats.ConnectionsReused, 4u);
}

TEST_F(Fetch, ThreadsShareThePooledClient)
{
    constexpr int kThreads = 4, kEach = 8;
    const std::string url = origin_.url("/hello");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // t is captured by value, since the loop changes it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                NUVO_FetchRequest r = request(url);
                // Public-only fetches use the other shared client.
                if (t % 2 && i == 0)
                    r.Flags = NUVO_FETCH_PUBLIC_ADDRESSES_ONLY;
                NUVO_FetchResponse response;
                if (nuvoFetch(&r, &response) && body(response) == "hello fetch")
                    good.fetch_add(1);
                tuzClearError();
                // Also runs after a refused fetch. That is allowed because nuvoFetch leaves a
                // zeroed record on failure, although response was not initialized here.
                nuvoFetchResponseUnit(&response);
            }
        });
    for (auto &t : threads)
        t.join();
    // Threads 1 and 3 each begin with a public-only fetch of loopback, which is refused. That
    // leaves 4 * 8 - 2 = 30 good ones.
    EXPECT_EQ(good.load(), kThreads * kEach - kThreads / 2);
    EXPECT_NE(config_.FetchClients[0], nullptr);
    EXPECT_NE(config_.FetchClients[1], nullptr);
    rimoclientstats stats;
    ASSERT_TRUE(tuzHttpClientStats(static_cast<rimoclient *>(config_.FetchClients[0]), &stats));
    // The two refused fetches went to the client in slot 1, so slot 0 counts exactly the 30 that
    // succeeded.
    EXPECT_EQ(stats.RequestsStarted, uint64_t(kThreads * kEach - kThreads / 2));
}
