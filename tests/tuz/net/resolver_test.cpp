// ctest-label: concurrency
// Name lookups and the resolver pool: numeric hosts and loopback names
// without a system call, the system resolver against python3's getaddrinfo, reverse lookups, and
// the pool's merging, cache lifetimes and eviction, limits, cancellation,
// delivery on resolver threads, retirement while a lookup blocks, the future
// adapter and the owned lookup context.
#include <tuz/future.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

// Keeps the order of the list, so comparisons check the order of the answers as well as their
// content. The ports are left out.
std::vector<std::string> texts(const xnetaddrlist *list)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < tuzNetAddrListCount(list); i++)
        out.push_back(textOf(*tuzNetAddrListGet(list, i)));
    return out;
}

// python3's answer for host and family: unique addresses in system order.
std::vector<std::string> peerLookup(const std::string &host, int family)
{
    // The numbers 0, 4 and 6 are the same ones the tests cast to xnetfamily. Repeats are dropped
    // because getaddrinfo can return an address once per socket type.
    std::string script =
        "import socket,sys\n"
        "f={0:socket.AF_UNSPEC,4:socket.AF_INET,6:socket.AF_INET6}[int(sys.argv[2])]\n"
        "seen=[]\n"
        "for a in socket.getaddrinfo(sys.argv[1],None,f):\n"
        "  h=a[4][0]\n"
        "  if h not in seen: seen.append(h)\n"
        "print('\\n'.join(seen))\n";
    // The script stands in double quotes for the shell and the host in single quotes, so the
    // script uses no double quotes and a host must not contain a single one. When the lookup
    // fails, the traceback is discarded and no output remains, which gives an empty result.
    std::string out = commandOutput("python3 -c \"" + std::string(script) + "\" '" + host + "' " +
                                    std::to_string(family) + " 2>/dev/null");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); i++)
        if (out[i] == '\n') {
            // Empty lines are skipped, so the bare newline printed for an empty list does not
            // count as an address.
            if (i > start)
                lines.push_back(out.substr(start, i - start));
            start = i + 1;
        }
    return lines;
}

TEST(NetLookup, NumericHostsAnswerWithoutTheSystemResolver)
{
    // Brackets are accepted around a numeric IPv6 host, and the single answer carries the
    // requested port.
    xnetaddrlist *list = tuzNetResolve("[::1]", 443, XNET_FAMILY_UNSPEC);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(tuzNetAddrListCount(list), 1u);
    EXPECT_EQ(textOf(*tuzNetAddrListGet(list, 0), true), "[::1]:443");
    tuzNetAddrListDestroy(list);

    xnetaddr one;
    ASSERT_TRUE(tuzNetResolveOne(&one, "127.0.0.1", 80, XNET_FAMILY_IPV4));
    EXPECT_EQ(textOf(one, true), "127.0.0.1:80");
}

TEST(NetLookup, BadInputRaisesThePartsErrors)
{
    // Two values choose how a row is checked: code 0 stands for a plain argument error without
    // further details, and XERR_NONE for a failure whose kind depends on what the system resolver
    // reported.
    struct Case {
        cstr host;
        int family;
        xerrkind kind;
        int32_t code;
        cstr message;
    } cases[] = {
        {"", 0, XERR_ARGUMENT, 0, nullptr},
        {nullptr, 0, XERR_ARGUMENT, 0, nullptr},
        {"localhost", 5, XERR_VALUE, XNET_ERROR_FAMILY, "unsupported DNS address family"},
        {"[::1]", 4, XERR_NOT_FOUND, XNET_ERROR_DNS_RESULT, "numeric host does not match requested family"},
        {"127.0.0.1", 6, XERR_NOT_FOUND, XNET_ERROR_DNS_RESULT, "numeric host does not match requested family"},
        {"[::1", 0, XERR_NONE, XNET_ERROR_DNS_RESOLVE, "host name resolution failed"},
        {"no-such-host.invalid", 0, XERR_NONE, XNET_ERROR_DNS_RESOLVE, "host name resolution failed"},
    };
    for (const Case &c : cases) {
        // One row has a null host, which must not reach the trace as a string.
        SCOPED_TRACE(c.host ? c.host : "(null)");
        EXPECT_EQ(tuzNetLookup(c.host, (xnetfamily)c.family), nullptr);
        if (c.code == 0) {
            expectArgument();
            continue;
        }
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorCode(e), c.code);
        EXPECT_STREQ(tuzErrorMessage(e), c.message);
        EXPECT_STREQ(tuzErrorOperation(e), "resolve");
        if (c.kind != XERR_NONE) {
            EXPECT_EQ(tuzErrorKind(e), c.kind);
        } else {
            // The system's verdict: a Winsock number and the kind it maps to.
            int32_t system = tuzErrorSystemCode(e);
            // Which of these appears depends on the machine, for instance on whether a name server
            // can be reached, so each is allowed. The kind must still fit the number: 11002 gives
            // AGAIN, 11003 gives IO and the others give NOT_FOUND.
            EXPECT_TRUE(system == 11001 || system == 11002 || system == 11003 || system == 11004) << system;
            EXPECT_EQ(tuzErrorKind(e), system == 11002 ? XERR_AGAIN : system == 11003 ? XERR_IO : XERR_NOT_FOUND);
        }
        tuzClearError();
    }
    // A missing output is refused although the host itself would resolve.
    EXPECT_FALSE(tuzNetResolveOne(nullptr, "127.0.0.1", 1, XNET_FAMILY_UNSPEC));
    expectArgument();
    EXPECT_EQ(tuzNetReverse(nullptr), nullptr);
    expectArgument();
}

// Whether this machine reaches ::1, as the system resolver asks before it
// sorts its answers.
bool loopback6Usable()
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    // Without IPv6 support there is no socket to ask with, which counts as unreachable.
    if (fd < 0)
        return false;
    sockaddr_in6 loop = {};
    loop.sin6_family = AF_INET6;
    loop.sin6_addr = in6addr_loopback;
    // Connecting a datagram socket selects a route and sends nothing, so no service has to listen
    // on this port.
    loop.sin6_port = htons(9);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&loop), sizeof loop) == 0;
    close(fd);
    return ok;
}

// localhost and the names under it are the loopback addresses whatever the
// system says (a root without /etc/hosts knows none of them); names that only
// end in the same letters go to the system like any other.
TEST(NetLookup, LoopbackNamesAnswerWithoutTheSystemResolver)
{
    const std::vector<std::string> both = loopback6Usable() ? std::vector<std::string>{"::1", "127.0.0.1"}
                                                            : std::vector<std::string>{"127.0.0.1", "::1"};
    // Covers the forms that count as loopback: any letter case, one trailing dot, and one or more
    // labels in front.
    for (const char *host : {"localhost", "LocalHost.", "foo.localhost", "a.b.LOCALHOST.", "x-1.localhost"}) {
        SCOPED_TRACE(host);
        xnetaddrlist *list = tuzNetLookup(host, XNET_FAMILY_UNSPEC);
        ASSERT_NE(list, nullptr) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(texts(list), both);
        tuzNetAddrListDestroy(list);
        list = tuzNetResolve(host, 8080, XNET_FAMILY_IPV4);
        ASSERT_NE(list, nullptr) << tuzErrorMessage(tuzGetError());
        ASSERT_EQ(tuzNetAddrListCount(list), 1u);
        EXPECT_EQ(textOf(*tuzNetAddrListGet(list, 0), true), "127.0.0.1:8080");
        tuzNetAddrListDestroy(list);
        xnetaddr one;
        // Asking for one family works even where ::1 cannot be reached, because that affects the
        // order and not the answer.
        ASSERT_TRUE(tuzNetResolveOne(&one, host, 443, XNET_FAMILY_IPV6));
        EXPECT_EQ(textOf(one, true), "[::1]:443");
    }
    // Near misses: no dot before the word, an empty first label, two trailing dots, and the word
    // in the wrong place. What the system makes of them varies, so Python's answer is the measure
    // and not a fixed failure.
    for (const char *host : {"xlocalhost", ".localhost", "localhost..", "localhost.invalid"}) {
        SCOPED_TRACE(host);
        xnetaddrlist *list = tuzNetLookup(host, XNET_FAMILY_UNSPEC);
        std::vector<std::string> want = peerLookup(host, 0);
        // A failed lookup is treated as an empty list, which matches the empty result peerLookup
        // gives when Python fails.
        EXPECT_EQ(list ? texts(list) : std::vector<std::string>{}, want);
        if (list)
            tuzNetAddrListDestroy(list);
        tuzClearError();
    }
}

// The machine's own name goes to the system resolver (localhost, answered
// above without it, is left out).
TEST(NetLookup, AgreesWithPythonGetaddrinfo)
{
    // Asked without a trailing newline, since the output is used as the host name unchanged.
    const std::string host = commandOutput("python3 -c 'import socket; print(socket.gethostname(), end=\"\")'");
    // Compares the last nine characters, the length of "localhost", without regard to case. The
    // size is checked first so that the pointer stays inside the string.
    if (host.empty() || (host.size() >= 9 && strcasecmp(host.c_str() + host.size() - 9, "localhost") == 0))
        GTEST_SKIP() << "the host name is a loopback name: " << host;
    for (int family : {0, 4, 6}) {
        SCOPED_TRACE(host + " family " + std::to_string(family));
        std::vector<std::string> want = peerLookup(host, family);
        xnetaddrlist *list = tuzNetLookup(host.c_str(), (xnetfamily)family);
        // Python found nothing for this family, for example on a host without an IPv6 address, so
        // the library must fail too.
        if (want.empty()) {
            EXPECT_EQ(list, nullptr);
            tuzClearError();
            continue;
        }
        ASSERT_NE(list, nullptr) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(texts(list), want);
        // tuzNetLookup takes no port, so its addresses must carry 0.
        for (size_t i = 0; i < tuzNetAddrListCount(list); i++)
            EXPECT_EQ(tuzNetAddrListGet(list, i)->Port, 0);
        tuzNetAddrListDestroy(list);
    }
}

TEST(NetLookup, ReverseAgreesWithPythonGetnameinfo)
{
    // NI_NAMEREQD makes Python fail when there is no name, where it would otherwise return the
    // numeric address as text.
    std::string want = commandOutput("python3 -c 'import socket; print(socket.getnameinfo((\"127.0.0.1\", 0), "
                           "socket.NI_NAMEREQD)[0], end=\"\")' 2>/dev/null");
    xnetaddr loop = addr("127.0.0.1");
    str name = tuzNetReverse(&loop);
    if (want.empty()) {
        EXPECT_EQ(name, nullptr);
        // The kind is read from the error itself, so it is not really tested: it depends on the
        // system's reason. The code, operation and message are fixed and are compared.
        expectNet(tuzErrorKind(tuzGetError()), XNET_ERROR_DNS_REVERSE, "reverse",
                  "reverse host name resolution failed");
        return;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), want);
    // The returned string belongs to the caller.
    tuzFree(name);
}

// ---- the pool ----

// A lookup procedure the test controls: counts calls, records hosts, and
// blocks while the gate is closed.
struct Lookup {
    // Guards the gate, the counter and the host list, which the test and the resolver threads both
    // use. One condition variable serves both directions: the test waits for a lookup to enter,
    // and the lookup waits for the gate.
    std::mutex lock;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    std::vector<std::string> hosts;
    // How the procedure answers. Good gives one matching loopback address. Port, WrongFamily and
    // Empty give lists the resolver must refuse, Silent fails without setting an error, and Fail
    // sets one.
    enum Mode { Good, Port, WrongFamily, Empty, Silent, Fail };
    // Atomic because tests change it without taking the lock, in one case while a lookup is
    // blocked inside proc.
    std::atomic<Mode> mode{Good};

    void close()
    {
        std::lock_guard<std::mutex> g(lock);
        open = false;
    }
    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
    // Counts the lookups entered since the start, not those now inside, so a test with one earlier
    // lookup waits for 2. Once it returns, the query has left the queue and is running.
    void waitEntered(int n)
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return entered >= n; });
    }
    int calls()
    {
        std::lock_guard<std::mutex> g(lock);
        return (int)hosts.size();
    }

    // Called by the resolver on one of its threads, with the test's Lookup as data.
    static xnetaddrlist *proc(cstr host, xnetfamily family, ptr data)
    {
        auto *l = static_cast<Lookup *>(data);
        Mode mode;
        {
            std::unique_lock<std::mutex> g(l->lock);
            // Recorded before the gate, so a blocked lookup is already visible to calls() and
            // waitEntered().
            l->hosts.push_back(host);
            l->entered++;
            l->cv.notify_all();
            l->cv.wait(g, [&] { return l->open; });
            // Read after the gate has opened, so a test can close the gate, let a lookup enter and
            // still choose how it ends.
            mode = l->mode;
        }
        xnetaddr a = addr(family == XNET_FAMILY_IPV6 ? "::1" : "127.0.0.1");
        switch (mode) {
        case Port: a.Port = 80; break;
        // Gives the opposite family: a request for IPv4 receives ::1. With UNSPEC either family
        // would fit, so the test using this mode names one.
        case WrongFamily: a = addr(family == XNET_FAMILY_IPV6 ? "127.0.0.1" : "::1"); break;
        case Empty: return tuzNetAddrListAlloc(1);
        // Clears whatever error the thread may still hold, so that the null result really comes
        // without a reason.
        case Silent: tuzClearError(); return nullptr;
        case Fail:
            tuzSetErrorInfo(XERR_NOT_FOUND, "test", 7, "no such host");
            return nullptr;
        case Good: break;
        }
        return tuzNetAddrListCreate(&a, 1);
    }
};

// Callback results: state, thread, error message, in delivery order.
struct Sink {
    // Guards the list, which callbacks fill on resolver threads. Tests read the list directly once
    // waitFor has seen the last delivery they expect.
    std::mutex lock;
    std::condition_variable cv;
    struct Entry {
        xnetresolveopstate state;
        std::thread::id thread;
        std::string message;
        std::vector<std::string> addresses;
        std::string tag;
    };
    std::vector<Entry> got;

    void add(Entry e)
    {
        std::lock_guard<std::mutex> g(lock);
        got.push_back(std::move(e));
        cv.notify_all();
    }
    void waitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return got.size() >= n; });
    }
};

// The callback data of a request. The address must stay valid until the callback has run, which is
// why the fixture frees these after the resolver is gone.
struct Tagged {
    Sink *sink;
    std::string tag;
};

// Copies what the tests look at into an entry, so the checks do not depend on whether the request
// has been destroyed since.
void onDone(xnetresolveop *op, ptr data)
{
    auto *t = static_cast<Tagged *>(data);
    Sink::Entry e{tuzNetResolveOpState(op), std::this_thread::get_id(), {}, {}, t->tag};
    if (const xerror *err = tuzNetResolveOpError(op))
        e.message = tuzErrorMessage(err);
    // The result is asked for just when the state is RESOLVED, since asking in another state
    // raises an error. The list handed out belongs to the callback, which destroys it.
    if (xnetaddrlist *list = e.state == XNET_RESOLVE_RESOLVED ? tuzNetResolveOpResult(op) : nullptr) {
        e.addresses = texts(list);
        tuzNetAddrListDestroy(list);
    }
    // Comes last, because adding the entry wakes the test, which may then go straight on to its
    // checks.
    t->sink->add(std::move(e));
}

class ResolverTest : public NetTest {
protected:
    Lookup lookup;
    Sink sink;
    std::vector<Tagged *> tags;
    xnetresolver *resolver = nullptr;

    // The edit runs after the fixture's own settings and may replace them. It is a plain function
    // pointer, so a lambda passed here cannot capture.
    void make(void (*edit)(xnetresolverconfig &) = nullptr)
    {
        xnetresolverconfig c;
        tuzNetResolverConfigInit(&c);
        // A single worker makes the order of lookups and deliveries predictable, and one blocked
        // lookup holds up the whole queue.
        c.Workers = 1;
        c.Lookup = Lookup::proc;
        c.LookupData = &lookup;
        if (edit)
            edit(c);
        resolver = tuzNetResolverCreate(&c);
        ASSERT_NE(resolver, nullptr);
    }
    xnetresolveop *submit(cstr host, xnetfamily family = XNET_FAMILY_UNSPEC, std::string tag = {})
    {
        // Allocated one by one, because the requests keep these addresses while the vector grows.
        // A refused submission leaves its tag here too, and TearDown frees it.
        tags.push_back(new Tagged{&sink, tag.empty() ? host : tag});
        return tuzNetResolverResolve(resolver, host, family, onDone, tags.back());
    }
    xnetresolverstats stats()
    {
        xnetresolverstats s = {};
        EXPECT_TRUE(tuzNetResolverStats(resolver, &s));
        return s;
    }
    void TearDown() override
    {
        // The gate must open first: destroying the resolver waits for running lookups, and a test
        // that failed early may have left one blocked. The tags are freed after that, when no
        // callback can use them any more.
        lookup.release();
        if (resolver) {
            EXPECT_TRUE(tuzNetResolverDestroy(resolver));
        }
        for (Tagged *t : tags)
            delete t;
        NetTest::TearDown();
    }
};

TEST_F(ResolverTest, CaseInsensitiveRequestsShareOneQueryPerFamily)
{
    make();
    // With the gate closed, the blocker occupies the only worker, so the three requests that
    // follow are all waiting when the counters are read.
    lookup.close();
    xnetresolveop *blocker = submit("blocker");
    lookup.waitEntered(1);
    xnetresolveop *ops[] = {submit("Example.COM"), submit("example.com"), submit("example.com", XNET_FAMILY_IPV4)};
    xnetresolverstats s = stats();
    // The second example.com joined the first despite the different letter case. The IPv4 request
    // did not, because the family is part of what makes a query. Active are thus the blocker and
    // two more, and those two are queued.
    EXPECT_EQ(s.Coalesced, 1u);
    EXPECT_EQ(s.ActiveQueries, 3u);
    EXPECT_EQ(s.QueuedQueries, 2u);
    EXPECT_EQ(tuzNetResolveOpState(ops[0]), XNET_RESOLVE_PENDING);
    // Asking too early is an error that invites a retry; it does not wait for the answer.
    EXPECT_EQ(tuzNetResolveOpResult(ops[0]), nullptr);
    expectNet(XERR_AGAIN, XNET_ERROR_RESOLVER_QUERY, "resolve-result", "DNS resolve operation is not complete");
    lookup.release();
    sink.waitFor(4);
    s = stats();
    // Three lookups served four requests.
    EXPECT_EQ(s.QueriesStarted, 3u);
    EXPECT_EQ(s.Resolved, 4u);
    // The procedure receives the host in lower case, and example.com appears twice because of the
    // two families.
    EXPECT_EQ(lookup.hosts, (std::vector<std::string>{"blocker", "example.com", "example.com"}));
    // FIFO deliveries: the merged pair in submission order.
    EXPECT_EQ(sink.got[1].tag, "Example.COM");
    EXPECT_EQ(sink.got[2].tag, "example.com");
    for (xnetresolveop *op : ops) {
        EXPECT_EQ(tuzNetResolveOpState(op), XNET_RESOLVE_RESOLVED);
        tuzNetResolveOpDestroy(op);
    }
    tuzNetResolveOpDestroy(blocker);
}

TEST_F(ResolverTest, CacheHitsDeliverOnAResolverThreadAndExpire)
{
    make([](xnetresolverconfig &c) { c.SuccessTTL = 200; });
    // Destroying the handle at once is not a cancellation: the callback still arrives with the
    // result.
    tuzNetResolveOpDestroy(submit("host"));
    sink.waitFor(1);
    xnetresolveop *hit = submit("HOST");
    EXPECT_EQ(tuzNetResolveOpState(hit), XNET_RESOLVE_RESOLVED); // before any thread ran
    sink.waitFor(2);
    // The answer is known inside the submission, yet the callback is not run from there, so a
    // caller may hold its own locks while submitting.
    EXPECT_NE(sink.got[1].thread, std::this_thread::get_id());
    EXPECT_EQ(sink.got[1].addresses, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(stats().CacheHits, 1u);
    EXPECT_EQ(lookup.calls(), 1);
    tuzNetResolveOpDestroy(hit);
    // The lifetime is 200 milliseconds; the margin makes sure that it has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(250)); // lets the TTL lapse
    tuzNetResolveOpDestroy(submit("host"));
    sink.waitFor(3);
    // A second lookup and an unchanged hit count together show that the expired entry was not
    // used.
    EXPECT_EQ(lookup.calls(), 2);
    EXPECT_EQ(stats().CacheHits, 1u);
}

TEST_F(ResolverTest, FailuresAreCachedAndSharedThenClearRemovesThem)
{
    make();
    lookup.mode = Lookup::Fail;
    tuzNetResolveOpDestroy(submit("nowhere"));
    sink.waitFor(1);
    xnetresolveop *again = submit("nowhere");
    sink.waitFor(2);
    // The second request fails with the error of the first lookup, taken from the cache; the call
    // count below confirms that no new lookup was made.
    EXPECT_EQ(sink.got[1].state, XNET_RESOLVE_FAILED);
    EXPECT_EQ(sink.got[1].message, "no such host");
    EXPECT_EQ(tuzNetResolveOpResult(again), nullptr);
    // Asking a failed request for its result raises the lookup's own error, with its domain and
    // code, on the calling thread.
    expectError({XERR_NOT_FOUND, "test", 7});
    EXPECT_EQ(lookup.calls(), 1);
    tuzNetResolveOpDestroy(again);
    EXPECT_TRUE(tuzNetResolverClear(resolver));
    EXPECT_EQ(stats().CachedResults, 0u);
    // With the cache empty the same host has to be looked up again, although the failure had not
    // expired.
    tuzNetResolveOpDestroy(submit("nowhere"));
    sink.waitFor(3);
    EXPECT_EQ(lookup.calls(), 2);
}

TEST_F(ResolverTest, LeastRecentlyUsedEntryIsEvicted)
{
    make([](xnetresolverconfig &c) { c.CacheEntries = 2; });
    size_t n = 0;
    for (cstr host : {"first", "second", "first", "third", "first", "second"}) {
        tuzNetResolveOpDestroy(submit(host));
        // Each request finishes before the next is submitted. Otherwise equal hosts could be
        // merged while in flight, and the order of use in the cache would not be certain.
        sink.waitFor(++n);
    }
    // first, second looked up; first hit; third evicts second; first hit;
    // second looked up again.
    EXPECT_EQ(lookup.hosts, (std::vector<std::string>{"first", "second", "third", "second"}));
    EXPECT_EQ(stats().CacheHits, 2u);
    EXPECT_EQ(stats().CachedResults, 2u);
}

TEST_F(ResolverTest, InvalidLookupAnswersFailTheRequest)
{
    // The cases share one host name, so with a cache the failure of the first would answer the
    // later ones without calling the procedure.
    make([](xnetresolverconfig &c) { c.CacheEntries = 0; });
    struct Case {
        Lookup::Mode mode;
        xnetfamily family;
        cstr message;
    } cases[] = {
        {Lookup::Port, XNET_FAMILY_UNSPEC, "resolver lookup returned an invalid address list"},
        {Lookup::WrongFamily, XNET_FAMILY_IPV4, "resolver lookup returned an invalid address list"},
        {Lookup::Empty, XNET_FAMILY_UNSPEC, "resolver lookup returned an invalid address list"},
        {Lookup::Silent, XNET_FAMILY_UNSPEC, "resolver lookup failed without an error"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        lookup.mode = c.mode;
        xnetresolveop *op = submit("host", c.family);
        sink.waitFor(++n);
        EXPECT_EQ(sink.got.back().state, XNET_RESOLVE_FAILED);
        EXPECT_EQ(sink.got.back().message, c.message);
        // The error can still be read from the request after its callback has run. A bad list is a
        // VALUE error and a missing reason is an IO error, both under the resolver's own code.
        const xerror *e = tuzNetResolveOpError(op);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), c.mode == Lookup::Silent ? XERR_IO : XERR_VALUE);
        EXPECT_EQ(tuzErrorCode(e), XNET_ERROR_RESOLVER_QUERY);
        tuzNetResolveOpDestroy(op);
    }
}

TEST_F(ResolverTest, CancellingTheOnlyWaiterRemovesTheQueuedQuery)
{
    make();
    lookup.close();
    xnetresolveop *blocker = submit("blocker");
    lookup.waitEntered(1);
    xnetresolveop *queued = submit("queued");
    xnetresolveop *running = blocker;
    // The query has no other waiter and has not started, so it is dropped from the queue at once;
    // the counters below show just the blocker.
    EXPECT_TRUE(tuzNetResolveOpCancel(queued));
    // Cancelling a finished request returns false without raising an error, so a caller that loses
    // the race has nothing to clean up.
    EXPECT_FALSE(tuzNetResolveOpCancel(queued)); // final already
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(stats().ActiveQueries, 1u);
    EXPECT_EQ(stats().QueuedQueries, 0u);
    // A running query keeps running when its waiter leaves; its answer is cached.
    EXPECT_TRUE(tuzNetResolveOpCancel(running));
    lookup.release();
    // The one worker is still inside the blocked lookup, so both cancellations are delivered after
    // the gate opens, in the order they were made.
    sink.waitFor(2);
    EXPECT_EQ(sink.got[0].state, XNET_RESOLVE_CANCELLED);
    EXPECT_EQ(sink.got[0].message, "DNS resolve operation was cancelled");
    EXPECT_EQ(sink.got[1].state, XNET_RESOLVE_CANCELLED);
    EXPECT_EQ(tuzNetResolveOpResult(queued), nullptr);
    expectNet(XERR_CANCELLED, XNET_ERROR_RESOLVER_QUERY, "cancel-resolve");
    // The cancelled query never reached the lookup procedure.
    EXPECT_EQ(lookup.hosts, (std::vector<std::string>{"blocker"}));
    // Wait for the query to finish and cache its answer.
    for (int i = 0; i < 1000 && stats().CachedResults == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The deliveries do not show that the running query has been stored, so the loop above polls
    // for up to about a second.
    EXPECT_EQ(stats().CachedResults, 1u);
    EXPECT_EQ(stats().Cancelled, 2u);
    tuzNetResolveOpDestroy(queued);
    tuzNetResolveOpDestroy(running);
    EXPECT_FALSE(tuzNetResolveOpCancel(nullptr));
    expectArgument();
}

TEST_F(ResolverTest, SubmissionLimitsAndBadInput)
{
    // Small limits that can be reached with a few requests: two requests, one distinct query and
    // hosts of eight bytes.
    make([](xnetresolverconfig &c) {
        c.RequestLimit = 2;
        c.QueryLimit = 1;
        c.HostLimit = 8;
    });
    lookup.close();
    xnetresolveop *first = submit("first");
    lookup.waitEntered(1);
    // Needs a second query while the only one allowed is still running.
    EXPECT_EQ(submit("second"), nullptr);
    expectNet(XERR_AGAIN, XNET_ERROR_RESOLVER_SUBMIT, "submit-resolve", "resolver unique query limit reached");
    // The same host joins the running query, so the query limit does not apply. Its state is
    // RUNNING from the start, because the lookup has already begun.
    xnetresolveop *merged = submit("first");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(tuzNetResolveOpState(merged), XNET_RESOLVE_RUNNING);
    EXPECT_EQ(submit("first"), nullptr);
    expectNet(XERR_AGAIN, XNET_ERROR_RESOLVER_SUBMIT, "submit-resolve", "resolver request limit reached");
    // Both requests are still outstanding, yet the length is what gets reported: the input is
    // checked before the limits.
    EXPECT_EQ(submit("too-long-host"), nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_RESOLVER_SUBMIT, "submit-resolve", "host name exceeds the configured limit");
    EXPECT_EQ(submit("a", (xnetfamily)5), nullptr);
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "submit-resolve", "unsupported DNS address family");
    EXPECT_EQ(submit(""), nullptr);
    expectArgument();
    // Counts the two refusals caused by full limits; the three caused by bad input are not
    // included.
    EXPECT_EQ(stats().Rejected, 2u);
    lookup.release();
    sink.waitFor(2);
    tuzNetResolveOpDestroy(first);
    tuzNetResolveOpDestroy(merged);
}

TEST(Resolver, CreationRefusesZeroOrUnsupportedLimits)
{
    // Each edit breaks one field of a default config, so no other field can cause the refusal. For
    // the lifetimes -1 is a valid value, hence -2 and -5 here.
    void (*edits[])(xnetresolverconfig &) = {
        [](xnetresolverconfig &c) { c.Workers = 0; },        [](xnetresolverconfig &c) { c.Workers = 33; },
        [](xnetresolverconfig &c) { c.RequestLimit = 0; },   [](xnetresolverconfig &c) { c.QueryLimit = 0; },
        [](xnetresolverconfig &c) { c.HostLimit = 0; },      [](xnetresolverconfig &c) { c.SuccessTTL = -2; },
        [](xnetresolverconfig &c) { c.FailureTTL = -5; },
    };
    for (auto edit : edits) {
        xnetresolverconfig c;
        tuzNetResolverConfigInit(&c);
        edit(c);
        EXPECT_EQ(tuzNetResolverCreate(&c), nullptr);
        expectNet(XERR_VALUE, XNET_ERROR_RESOLVER_CREATE, "create-resolver",
                  "resolver configuration contains a zero or unsupported limit");
    }
    xnetresolverconfig c;
    tuzNetResolverConfigInit(&c);
    c.SuccessTTL = -1; // never expires
    xnetresolver *r = tuzNetResolverCreate(&c);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(tuzNetResolverDestroy(r));
    // A null config stands for the defaults, among them two workers.
    r = tuzNetResolverCreate(nullptr);
    ASSERT_NE(r, nullptr);
    xnetresolverstats s;
    ASSERT_TRUE(tuzNetResolverStats(r, &s));
    EXPECT_EQ(s.Workers, 2u);
    // The first call marks it closing; READY retires it, after which the
    // handle is gone.
    xnetretireresult tried;
    while ((tried = tuzNetResolverTryDestroy(r)) == XNET_RETIRE_BUSY)
        std::this_thread::yield();
    EXPECT_EQ(tried, XNET_RETIRE_READY);
    // The BUSY results on the way were not errors and left none behind.
    EXPECT_EQ(tuzGetError(), nullptr);
}

// The starting values are the opposite of what is expected, so a callback that did not run could
// not pass the checks.
struct Reentry {
    xnetresolver *resolver;
    bool destroyed = true;
    xnetretireresult tried = XNET_RETIRE_ERROR;
    std::string message;
    std::atomic<bool> done{false};
};

// Tries both ways of retiring from a resolver thread. Waiting there would mean waiting for itself,
// so the first must be refused. Its message is copied before the error is cleared for the second
// attempt.
void destroyFromCallback(xnetresolveop *, ptr data)
{
    auto *r = static_cast<Reentry *>(data);
    r->destroyed = tuzNetResolverDestroy(r->resolver);
    r->message = tuzGetError() ? tuzErrorMessage(tuzGetError()) : "";
    tuzClearError();
    r->tried = tuzNetResolverTryDestroy(r->resolver);
    r->done = true;
}

TEST(Resolver, CallbacksCannotRetireTheirResolver)
{
    xnetresolver *resolver = tuzNetResolverCreate(nullptr);
    ASSERT_NE(resolver, nullptr);
    Reentry re;
    re.resolver = resolver;
    xnetresolveop *op = tuzNetResolverResolve(resolver, "127.0.0.1", XNET_FAMILY_UNSPEC, destroyFromCallback, &re);
    ASSERT_NE(op, nullptr);
    // Returns after the callback has finished, so the struct on this stack outlives its use and
    // its plain fields can be read without a lock.
    EXPECT_TRUE(tuzNetResolverDestroy(resolver)); // waits for the callback
    EXPECT_TRUE(re.done.load());
    EXPECT_FALSE(re.destroyed);
    EXPECT_EQ(re.message, "resolver cannot be destroyed by its own worker");
    // The call that does not wait answers BUSY, as it does for any resolver that still has work.
    EXPECT_EQ(re.tried, XNET_RETIRE_BUSY);
    // The request outlives its resolver as an object.
    EXPECT_EQ(tuzNetResolveOpState(op), XNET_RESOLVE_RESOLVED);
    tuzNetResolveOpDestroy(op);
}

TEST_F(ResolverTest, RetirementWaitsForABlockedLookup)
{
    make();
    lookup.close();
    xnetresolveop *op = submit("slow");
    lookup.waitEntered(1);
    // The attempt fails because the lookup is blocked, but it already marks the resolver as
    // closing, which is why the next submission is refused.
    EXPECT_EQ(tuzNetResolverTryDestroy(resolver), XNET_RETIRE_BUSY);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(submit("later"), nullptr);
    expectNet(XERR_CLOSED, XNET_ERROR_RESOLVER_CLOSED, "submit-resolve", "resolver is closing");
    // The destroy call below blocks this thread, so another one has to open the gate. The delay
    // makes it likely that destroy is already waiting by then.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lookup.release();
    });
    EXPECT_TRUE(tuzNetResolverDestroy(resolver)); // drains the query and its delivery
    // Keeps TearDown from destroying it a second time.
    resolver = nullptr;
    opener.join();
    // No waitFor is needed, since destroying the resolver included the delivery.
    EXPECT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(tuzNetResolveOpState(op), XNET_RESOLVE_RESOLVED);
    tuzNetResolveOpDestroy(op);
}

TEST_F(ResolverTest, FutureResolvesWithTheListAndCancelsTheRequest)
{
    make();
    xfuture *f = tuzNetResolveAsync(resolver, "Host", XNET_FAMILY_IPV6);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    // The list is read while the future is held and is not destroyed separately; releasing the
    // future is the only cleanup.
    auto *list = static_cast<xnetaddrlist *>(tuzFutureValue(f));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"::1"}));
    tuzFutureRelease(f);

    lookup.close();
    xfuture *blocked = tuzNetResolveAsync(resolver, "blocked", XNET_FAMILY_UNSPEC);
    // The lookup for the first future was number one, so the blocked one is the second to enter.
    lookup.waitEntered(2);
    xfuture *queued = tuzNetResolveAsync(resolver, "queued", XNET_FAMILY_UNSPEC);
    ASSERT_NE(queued, nullptr);
    EXPECT_TRUE(tuzFutureCancel(queued));
    EXPECT_EQ(stats().QueuedQueries, 0u); // the request left at once
    // Set while the lookup waits at the gate. The mode is read after the gate opens, so the
    // blocked request fails.
    lookup.mode = Lookup::Fail;
    lookup.release(); // the one thread delivers the cancellation after its lookup
    EXPECT_EQ(tuzFutureWait(queued), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(queued), XFUTURE_CANCELLED);
    tuzFutureRelease(queued);
    EXPECT_EQ(tuzFutureWait(blocked), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(blocked), XFUTURE_FAILED);
    ASSERT_NE(tuzFutureError(blocked), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzFutureError(blocked)), "no such host");
    tuzFutureRelease(blocked);
    // Just two hosts were looked up: the first in lower case, and no trace of the cancelled one.
    EXPECT_EQ(lookup.hosts, (std::vector<std::string>{"host", "blocked"}));
    EXPECT_EQ(tuzNetResolveAsync(resolver, "", XNET_FAMILY_UNSPEC), nullptr);
    expectArgument();
}

// Counts the drops and also serves as the context: its address is what the lookup and the drop
// must receive as data.
std::atomic<int> gDrops{0};
std::atomic<int> gOwnedCalls{0};
// The least an ownership view needs here: one owner and no further references to visit.
bool countOne(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool traceNone(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kOps = {countOne, traceNone};

xnetaddrlist *ownedLookup(cstr, xnetfamily, ptr data)
{
    EXPECT_EQ(data, &gDrops);
    gOwnedCalls++;
    xnetaddr a = addr("10.0.0.1");
    return tuzNetAddrListCreate(&a, 1);
}
// Must run once per owned context, when the resolver retires.
void ownedDrop(ptr data)
{
    EXPECT_EQ(data, &gDrops);
    gDrops++;
}

TEST(Resolver, OwnedLookupContextIsDroppedOnceAtRetirement)
{
    // The first field carries the size of the structure itself, followed by the lookup, the drop
    // and the ownership view.
    const xnetresolverlookupownershipv1 policy = {sizeof policy, ownedLookup, ownedDrop, &kOps};
    xnetresolverconfig c;
    tuzNetResolverConfigInit(&c);
    // A config that brings its own lookup data conflicts with the owned context and is refused.
    // The context is not dropped by that refusal, so it can be passed again below; the count of 0
    // later confirms this.
    c.LookupData = &gDrops;
    EXPECT_EQ(tuzNetResolverCreateOwnedV1(&c, &gDrops, &policy), nullptr);
    expectArgument();
    xnetresolver *r = tuzNetResolverCreateOwnedV1(nullptr, &gDrops, &policy);
    ASSERT_NE(r, nullptr);
    xfuture *f = tuzNetResolveAsync(r, "anything", XNET_FAMILY_UNSPEC);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    tuzFutureRelease(f);
    EXPECT_EQ(gOwnedCalls.load(), 1);
    // Finishing a lookup does not end the ownership; the context stays with the resolver until it
    // is destroyed.
    EXPECT_EQ(gDrops.load(), 0);
    EXPECT_TRUE(tuzNetResolverDestroy(r));
    EXPECT_EQ(gDrops.load(), 1);
}

}  // namespace
