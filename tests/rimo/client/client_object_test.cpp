// The client object: configuration defaults, the refusals of creation, the
// engine and trust requirements, owners, the lifecycle (drain, abort, the
// closing rule and its waiters) and the accessors.
#include <tuz/future.h>
#include <tuz/http_client.h>
#include <tuz/memory_debug.h>

#include <functional>
#include <memory>
#include <string>

#include "client/client_call_internal.h"
#include "tuz/net/net_engine_test.h"

namespace {

using tuz::rimo::clientVerifier;
using tuz::rimo::systemTrustLoads;

// Exercises the HTTP client object on one thread, from configuration through creation to its
// close. The fixture supplies a running engine, and its create() helper turns the defaults plus a
// small tweak into a client, so a test spells out just what differs. Refusal tests match the last
// error against domain, code, operation and often message. Lifecycle tests read state and futures
// straight after the call, with no waiting, so they depend on drain, abort and unlink finishing
// the close before they return. Clients have to be destroyed before teardown, because the engine's
// destruction is expected to succeed there.
constexpr cstr kDomain = "tuz.http.client";

// Holds the engine that the tests create their clients on. Its two workers are also what the
// rotation test counts on, so changing that number changes the indexes expected there.
class ClientObjectTest : public NetTest {
protected:
    xnetengine *engine = nullptr;
    void SetUp() override
    {
        NetTest::SetUp();
        engine = startEngine(2);
    }
    void TearDown() override
    {
        // A client that a test forgot to destroy still pins the engine, so such a leak shows up
        // here as a failed destroy.
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << tuzErrorMessage(tuzGetError());
        NetTest::TearDown();
    }
    // Applies the tweak after the defaults, so whatever it sets wins. The config is a local that
    // dies on return, which means creation has to take over what the client needs later. Returns
    // null when creation refuses, with the error left for the caller to check; otherwise the
    // caller owns the client.
    rimoclient *create(const std::function<void(rimoclientconfig &)> &tweak = {})
    {
        rimoclientconfig c;
        EXPECT_TRUE(tuzHttpClientConfigInit(&c));
        if (tweak)
            tweak(c);
        return tuzHttpClientCreate(engine, &c);
    }
};

xfuturestate stateOf(xfuture *f) { return tuzFutureState(f); }

// A verifier of the test's own over the system roots.
xtlsverifier *systemVerifier()
{
    xx509store *store = tuzX509StoreSystem();
    xtlsverifierconfig vc;
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(tuzTlsVerifierConfigInit(&vc));
    vc.Store = store;
    xtlsverifier *verifier = tuzTlsVerifierCreate(&vc);
    // The verifier has to go on working without the caller's hold on the store, which is given up
    // here. The returned verifier belongs to the caller, who releases it.
    tuzX509StoreFree(store);
    EXPECT_NE(verifier, nullptr);
    return verifier;
}

TEST_F(ClientObjectTest, ConfigInitWritesEveryDefaultIntoAnUnalignedRecord)
{
    // One spare byte lets the record start at storage + 1. The buffer is aligned to 8, so that
    // address is odd and misaligned for each field wider than a byte; initialisation has to write
    // without assuming alignment.
    alignas(8) unsigned char storage[sizeof(rimoclientconfig) + 1];
    // A non-zero fill makes a field that initialisation skipped show up, including those whose
    // default is zero, null or true.
    memset(storage, 0xA5, sizeof storage);
    ASSERT_TRUE(tuzHttpClientConfigInit(reinterpret_cast<rimoclientconfig *>(storage + 1)));
    rimoclientconfig c;
    // The fields are read from an aligned copy, because reading them through the misaligned
    // pointer would be undefined.
    memcpy(&c, storage + 1, sizeof c);
    EXPECT_EQ(c.Timeout, 30000000u);
    EXPECT_EQ(c.IdleTimeout, 30000000u);
    EXPECT_EQ(c.Call.WriteSize, 16384u);
    EXPECT_EQ(c.Dial.Stream.ReadSize, 32768u);
    EXPECT_EQ(c.Dial.Stream.ReadLimit, 1048576u);
    EXPECT_EQ(c.Redirect.Flags, uint32(RIMO_REDIRECT_POST_TO_GET));
    EXPECT_EQ(c.Redirect.MaxHops, 10u);
    EXPECT_EQ(c.Decompress.MaxBody, 67108864u);
    EXPECT_EQ(c.Decompress.MaxCodings, 4u);
    EXPECT_TRUE(c.Decompress.Enabled);
    EXPECT_EQ(c.Pool.MaxConnections, 0u);
    EXPECT_EQ(c.Pool.MaxWaitingPerOrigin, 0u);
    EXPECT_EQ(c.Pool.MaxIdle, 128u);
    EXPECT_EQ(c.Pool.MaxIdlePerOrigin, 8u);
    EXPECT_EQ(c.Pool.IdleTimeout, 90000000u);
    EXPECT_TRUE(c.SystemTrust);
    EXPECT_EQ(c.Proxy, nullptr);
    EXPECT_EQ(c.Cookies, nullptr);
    EXPECT_EQ(c.TlsContext, nullptr);
    EXPECT_EQ(c.TlsVerifier, nullptr);
    EXPECT_EQ(c.Retry.MaxRetries, 0u);
    EXPECT_EQ(c.Resume.MaxEntries, 0u);
    EXPECT_EQ(c.Cache.MaxEntries, 0u);

    EXPECT_FALSE(tuzHttpClientConfigInit(nullptr));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "init-http-client-config",
                 "HTTP client config range is invalid"});
    // Only nine bytes are left from this address to the top of the address space, fewer than the
    // record needs, so its end would wrap around. The refusal has to come from address arithmetic,
    // before the first write, or the test would crash.
    EXPECT_FALSE(tuzHttpClientConfigInit(reinterpret_cast<rimoclientconfig *>(UINTPTR_MAX - 8)));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "init-http-client-config"});
    EXPECT_FALSE(tuzHttpClientPoolConfigInit(nullptr));
    // The pool initialiser reports its own code, RIMO_CLIENT_ERROR_POOL, and tells null apart from
    // a bad range by message, whereas the client initialiser above uses the range message for null
    // as well.
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_POOL, "init-http-client-pool-config",
                 "HTTP client pool config is null"});
    EXPECT_FALSE(tuzHttpClientPoolConfigInit(reinterpret_cast<rimoclientpoolconfig *>(UINTPTR_MAX - 8)));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_POOL, "init-http-client-pool-config",
                 "HTTP client pool config range is invalid"});
}

// One row of the refusal table: how to spoil a default config, and the error that creation must
// then report.
struct Refusal {
    cstr name;
    std::function<void(rimoclientconfig &)> tweak;
    xerrkind kind;
    cstr operation;
    cstr message;
    // A non-null value demands a cause; its domain is compared as well unless the string is empty.
    cstr causeDomain; // null: no cause expected
};

// Each row spoils one policy of an otherwise default config, so the refusal can be put down to
// that policy. Rows with a cause domain also check that the lower layer's error is kept beneath
// the client's own.
TEST_F(ClientObjectTest, CreationRefusesEveryInvalidPolicy)
{
    constexpr cstr kBadConfig = "configure-http-client";
    // The last row needs nothing but SystemTrust turned off: TlsVerifier is null by default, so no
    // source of trust remains.
    const Refusal cases[] = {
        {"timeout 0", [](rimoclientconfig &c) { c.Timeout = 0; }, XERR_ARGUMENT, kBadConfig,
         "HTTP client write size and timeout policies must be non-zero", nullptr},
        {"idle timeout 0", [](rimoclientconfig &c) { c.IdleTimeout = 0; }, XERR_ARGUMENT, kBadConfig,
         "HTTP client write size and timeout policies must be non-zero", nullptr},
        {"dial attempts 0", [](rimoclientconfig &c) { c.Dial.MaxAttempts = 0; }, XERR_ARGUMENT, kBadConfig,
         "HTTP client Dial policy is invalid", "tuz.net"},
        {"write size 0", [](rimoclientconfig &c) { c.Call.WriteSize = 0; }, XERR_ARGUMENT, kBadConfig,
         "HTTP client transport policy is invalid", "tuz.http.call"},
        {"head limit 0", [](rimoclientconfig &c) { c.Exchange.Head.MaxHead = 0; }, XERR_ARGUMENT, kBadConfig,
         "HTTP client response policy is invalid", ""},
        {"redirect flag 8", [](rimoclientconfig &c) { c.Redirect.Flags = 8; }, XERR_ARGUMENT, kBadConfig,
         "HTTP redirect flags are invalid", nullptr},
        {"codings 0, decoding off",
         [](rimoclientconfig &c) {
             // Turning decoding off shows that the limits are validated even when they would not
             // be used.
             c.Decompress.Enabled = false;
             c.Decompress.MaxCodings = 0;
         },
         XERR_ARGUMENT, kBadConfig, "HTTP decompression limits are invalid", nullptr},
        {"codings 17, decoding off",
         [](rimoclientconfig &c) {
             c.Decompress.Enabled = false;
             // The default of 4 is accepted and 17 is not, so the upper bound lies somewhere
             // between them.
             c.Decompress.MaxCodings = 17;
         },
         XERR_ARGUMENT, kBadConfig, "HTTP decompression limits are invalid", nullptr},
        {"decoded body 0", [](rimoclientconfig &c) { c.Decompress.MaxBody = 0; }, XERR_ARGUMENT, kBadConfig,
         "HTTP decompression limits are invalid", nullptr},
        {"no trust at all", [](rimoclientconfig &c) { c.SystemTrust = false; }, XERR_ARGUMENT,
         "configure-https-client", "HTTPS client requires system trust or an explicit TLS verifier", nullptr},
    };
    for (const Refusal &r : cases) {
        // Names the row in the output of a failing check, since all rows share the same lines.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(create(r.tweak), nullptr);
        checkError({r.kind, kDomain, RIMO_CLIENT_ERROR_CONFIG, r.operation, r.message});
        // The error is still needed after checkError for its cause, which is why it is cleared by
        // hand at the end of the loop.
        const xerror *cause = tuzErrorCause(tuzGetError());
        if (!r.causeDomain) {
            EXPECT_EQ(cause, nullptr);
        } else {
            // Fatal, because the domain is read through this pointer next.
            ASSERT_NE(cause, nullptr);
            if (*r.causeDomain) {
                EXPECT_STREQ(tuzErrorDomain(cause), r.causeDomain);
            }
        }
        // Without this, a row that set no error would be judged by the one before it.
        tuzClearError();
    }
}

TEST_F(ClientObjectTest, CreationNeedsAnEngineAResolverAndACompleteRecord)
{
    EXPECT_EQ(tuzHttpClientCreate(nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "create-http-client",
                 "HTTP client requires an engine and a valid resolver policy"});
    // The engine is valid here, so the null resolver alone brings the refusal. Passing null does
    // not ask this constructor for a resolver of the client's own; tuzHttpClientCreate is the call
    // for that.
    EXPECT_EQ(tuzHttpClientCreateWithResolver(engine, nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "create-http-client",
                 "HTTP client requires an engine and a valid resolver policy"});
    EXPECT_EQ(tuzHttpClientCreate(engine, reinterpret_cast<const rimoclientconfig *>(UINTPTR_MAX - 8)), nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "create-http-client",
                 "HTTP client config range is invalid"});
}

TEST_F(ClientObjectTest, CreationNeedsARunningEngineAndLeavesItUnpinnedOnRefusal)
{
    // Made but not started, unlike the fixture's engine.
    xnetengine *stopped = makeEngine(1);
    ASSERT_NE(stopped, nullptr);
    // The null config is no obstacle: the call gets as far as the engine's state and fails with
    // XERR_STATE, not XERR_ARGUMENT.
    EXPECT_EQ(tuzHttpClientCreate(stopped, nullptr), nullptr);
    expectError({XERR_STATE, kDomain, RIMO_CLIENT_ERROR_CONFIG, "create-http-client",
                 "HTTP client requires a running network engine"});
    // A pin left behind would keep the engine from being destroyed.
    EXPECT_TRUE(tuzNetEngineDestroy(stopped)) << tuzErrorMessage(tuzGetError());
}

// A client on system trust has its context at once; the system roots and
// its own resolver wait for the first connection that needs them
// (client_call_test).
TEST_F(ClientObjectTest, NoTimeLimitIsAcceptedAndCreationLeavesTheStoreAndResolverForLater)
{
    // Compared with its own earlier value instead of zero, as another test in the same process may
    // already have loaded the roots.
    size_t loads = systemTrustLoads();
    rimoclient *c = create([](rimoclientconfig &c) {
        // The explicit "none" value is accepted, while a plain 0 in either field is refused by the
        // table above.
        c.Timeout = RIMO_CLIENT_TIMEOUT_NONE;
        c.IdleTimeout = RIMO_CLIENT_TIMEOUT_NONE;
    });
    ASSERT_NE(c, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_NE(c->tlsContext, nullptr);
    // Null here stands for system trust that has not been needed yet; clientVerifier() supplies
    // the verifier on demand.
    EXPECT_EQ(c->tlsVerifier, nullptr);
    EXPECT_EQ(systemTrustLoads(), loads);
    // Ownership is settled at creation, before there is a resolver to own, so ownsResolver does
    // not imply a non-null pointer.
    EXPECT_TRUE(c->ownsResolver);
    EXPECT_EQ(c->resolver.load(), nullptr) << "made by the first name to look up";
    EXPECT_EQ(tuzHttpClientEngine(c), engine);
    EXPECT_EQ(tuzHttpClientProxy(c), nullptr);
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_RUNNING);
    tuzHttpClientDestroy(c);
}

TEST_F(ClientObjectTest, TlsConstructorUsesTheGivenVerifierOrTheSystemStore)
{
    rimoclient *system = tuzHttpClientCreateTls(engine, nullptr, nullptr);
    ASSERT_NE(system, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(system->tlsVerifier, nullptr);
    EXPECT_NE(system->tlsContext, nullptr);
    // Its connections verify against the process's one copy of the roots.
    const xtlsverifier *roots = clientVerifier(system);
    ASSERT_NE(roots, nullptr) << tuzErrorMessage(tuzGetError());
    // Asking again must give the same pointer, not a second verifier built from the roots.
    EXPECT_EQ(clientVerifier(system), roots);

    // With a verifier given the client keeps exactly that one.
    xtlsverifier *verifier = systemVerifier();
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    ASSERT_NE(context, nullptr);
    rimoclient *own = tuzHttpClientCreateTls(engine, context, verifier);
    ASSERT_NE(own, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(own->tlsVerifier, verifier);
    EXPECT_EQ(clientVerifier(own), verifier);
    EXPECT_EQ(own->tlsContext, context);
    // The client retained both: the caller's releases leave them usable.
    tuzTlsVerifierRelease(verifier);
    tuzTlsContextRelease(context);
    // The client's stored config reads null although a verifier was given; code that wants the
    // verifier has to use the tlsVerifier field or clientVerifier().
    EXPECT_EQ(own->config.TlsVerifier, nullptr);
    tuzHttpClientDestroy(own);
    tuzHttpClientDestroy(system);
}

TEST_F(ClientObjectTest, BorrowedResolverAndDefaultProxyAreKeptAsGiven)
{
    xnetresolver *resolver = tuzNetResolverCreate(nullptr);
    ASSERT_NE(resolver, nullptr);
    xnetproxyconfig pc;
    tuzNetProxyConfigInit(&pc);
    // The text is passed with an explicit length: its 9 characters, without the terminating zero.
    // Change both together.
    pc.Host = {"127.0.0.1", 9};
    pc.Port = 1080;
    xnetproxy *proxy = tuzNetProxyCreate(&pc);
    ASSERT_NE(proxy, nullptr);
    rimoclientconfig config;
    ASSERT_TRUE(tuzHttpClientConfigInit(&config));
    config.Proxy = proxy;
    rimoclient *c = tuzHttpClientCreateWithResolver(engine, resolver, &config);
    ASSERT_NE(c, nullptr) << tuzErrorMessage(tuzGetError());
    tuzNetProxyRelease(proxy); // the client holds its own reference
    EXPECT_EQ(tuzHttpClientProxy(c), proxy);
    // A given resolver is in place from the start, in contrast to an owned one, which stays null
    // until the first lookup.
    EXPECT_EQ(c->resolver.load(), resolver);
    EXPECT_FALSE(c->ownsResolver);
    tuzHttpClientDestroy(c);
    // The resolver is only borrowed, so it is destroyed by the test, and after the client that
    // points to it.
    EXPECT_TRUE(tuzNetResolverDestroy(resolver));
}

TEST_F(ClientObjectTest, NullClientsAreRefusedOrReadAsClosed)
{
    EXPECT_EQ(tuzHttpClientState(nullptr), RIMO_CLIENT_CLOSED);
    // Reading the state of null is an answer, not a failure, so no error may be set; the same goes
    // for the engine and proxy accessors.
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzHttpClientEngine(nullptr), nullptr);
    EXPECT_EQ(tuzHttpClientProxy(nullptr), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    // Nothing to compare: the call merely has to return without touching the null pointer.
    tuzHttpClientDestroy(nullptr);

    EXPECT_FALSE(tuzHttpClientDrain(nullptr));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "drain-http-client", "HTTP client is null"});
    EXPECT_FALSE(tuzHttpClientAbort(nullptr));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "abort-http-client", "HTTP client is null"});
    // The result is a count, so 0 also means that nothing was idle, as for the fresh client
    // further down. Only the error tells the refusal apart.
    EXPECT_EQ(tuzHttpClientCloseIdle(nullptr), 0u);
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_POOL, "close-http-client-idle", "HTTP client is null"});
    EXPECT_EQ(tuzHttpClientWaitAsync(nullptr), nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "wait-http-client", "HTTP client is null"});
    EXPECT_EQ(tuzHttpClientRef(nullptr), nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "retain-http-client",
                 "HTTP client is null or already released"});
    rimoclientstats s;
    EXPECT_FALSE(tuzHttpClientStats(nullptr, &s));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_POOL, "query-http-client-stats",
                 "HTTP client and complete stats storage are required"});
}

TEST_F(ClientObjectTest, StatsOfAFreshClientAreZeroAndNeedCompleteStorage)
{
    rimoclient *c = create();
    ASSERT_NE(c, nullptr);
    rimoclientstats s;
    // Filled with ones so that a counter the query leaves unwritten cannot pass for zero.
    memset(&s, 0xFF, sizeof s);
    ASSERT_TRUE(tuzHttpClientStats(c, &s));
    rimoclientstats zero{};
    // Comparing the whole record, not field by field, also covers counters added to it later.
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
    EXPECT_FALSE(tuzHttpClientStats(c, nullptr));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_POOL, "query-http-client-stats"});
    EXPECT_FALSE(tuzHttpClientStats(c, reinterpret_cast<rimoclientstats *>(UINTPTR_MAX - 8)));
    expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_POOL, "query-http-client-stats"});
    EXPECT_EQ(tuzHttpClientCloseIdle(c), 0u);
    tuzHttpClientDestroy(c);
}

TEST_F(ClientObjectTest, DrainOfAnIdleClientClosesItAndResolvesEveryWaiter)
{
    rimoclient *c = create();
    ASSERT_NE(c, nullptr);
    // Two waiters, because closing has to resolve the whole list and not just one entry.
    xfuture *before[2] = {tuzHttpClientWaitAsync(c), tuzHttpClientWaitAsync(c)};
    ASSERT_NE(before[0], nullptr);
    ASSERT_NE(before[1], nullptr);
    EXPECT_EQ(stateOf(before[0]), XFUTURE_PENDING);

    // No call is linked, so nothing holds up the close and the client goes from running to closed
    // within this call.
    EXPECT_TRUE(tuzHttpClientDrain(c));
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_CLOSED);
    for (xfuture *f : before) {
        EXPECT_EQ(stateOf(f), XFUTURE_RESOLVED);
        // The future signals the close and carries no result.
        EXPECT_EQ(tuzFutureValue(f), nullptr);
        tuzFutureDestroy(f);
    }
    // A waiter that arrives after the close is resolved from the start; if it were queued, nothing
    // would be left to resolve it.
    xfuture *after = tuzHttpClientWaitAsync(c);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(stateOf(after), XFUTURE_RESOLVED);
    tuzFutureDestroy(after);

    // Drain of a closed client still answers true; Abort does too.
    EXPECT_TRUE(tuzHttpClientDrain(c));
    EXPECT_TRUE(tuzHttpClientAbort(c));
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_CLOSED);
    tuzHttpClientDestroy(c);
}

TEST_F(ClientObjectTest, AbortAnswersTrueEveryTimeAndDrainAfterItFalse)
{
    rimoclient *c = create();
    ASSERT_NE(c, nullptr);
    // A call still listed keeps the client ABORTING until it leaves; this
    // one already ended, so the abort has nothing of it to cancel.
    auto ended = std::make_unique<rimocall>();
    // The call is assembled by hand, so its lock has to be initialised here before the client can
    // get at it.
    tuzSpinInit(&ended->lock);
    // Set before linking, so the abort already finds the call ended.
    ended->terminal.store(true);
    // The client is handed the address of this stack object, so both the link and the call must
    // stay alive until clientUnlinkCall.
    tuz::rimo::ClientLink link{};
    link.call = ended.get();
    ASSERT_TRUE(tuz::rimo::clientLinkCall(c, &link));
    EXPECT_TRUE(tuzHttpClientAbort(c));
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_ABORTING);
    EXPECT_TRUE(tuzHttpClientAbort(c));
    // An aborting client can't return to the gentler drain. The false is a plain answer and not a
    // failure, hence no error and no change of state.
    EXPECT_FALSE(tuzHttpClientDrain(c));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_ABORTING);

    // No call is accepted once the client stopped running.
    tuz::rimo::ClientLink late{};
    // A refused link never joins the client, so it needs no matching unlink.
    EXPECT_FALSE(tuz::rimo::clientLinkCall(c, &late));
    expectError({XERR_CLOSED, kDomain, RIMO_CLIENT_ERROR_STATE, "run-http-client",
                 "HTTP client is not accepting new calls"});

    xfuture *closed = tuzHttpClientWaitAsync(c);
    ASSERT_NE(closed, nullptr);
    // Still pending although the abort has returned: the waiter stands for the close, which the
    // linked call is holding up.
    EXPECT_EQ(stateOf(closed), XFUTURE_PENDING);
    // Removing the last call completes the close, so the state and the waiter change before this
    // returns.
    tuz::rimo::clientUnlinkCall(c, &link);
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_CLOSED);
    EXPECT_EQ(stateOf(closed), XFUTURE_RESOLVED);
    tuzFutureDestroy(closed);
    EXPECT_TRUE(tuzHttpClientAbort(c));
    tuzHttpClientDestroy(c);
}

TEST_F(ClientObjectTest, CancellingAWaiterLeavesTheClientAlone)
{
    rimoclient *c = create();
    ASSERT_NE(c, nullptr);
    xfuture *gone = tuzHttpClientWaitAsync(c);
    xfuture *kept = tuzHttpClientWaitAsync(c);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(kept, nullptr);
    // Cancelling affects this one future; it neither starts a drain nor disturbs the other waiter.
    EXPECT_TRUE(tuzFutureCancel(gone));
    EXPECT_EQ(stateOf(gone), XFUTURE_CANCELLED);
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_RUNNING);
    tuzFutureDestroy(gone);

    tuzHttpClientDestroy(c); // the last owner drains
    // The future outlives the client: it can still be read and destroyed here, whereas c may not
    // be used any more.
    EXPECT_EQ(stateOf(kept), XFUTURE_RESOLVED);
    tuzFutureDestroy(kept);
}

TEST_F(ClientObjectTest, OwnersAndTheInternalCountAreSeparate)
{
    rimoclient *c = create();
    ASSERT_NE(c, nullptr);
    // Taking an owner returns the same pointer. There are now two owners, so the first Destroy
    // below leaves the client running and the second one closes it.
    EXPECT_EQ(tuzHttpClientRef(c), c);
    tuzHttpClientDestroy(c);
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_RUNNING);

    // An internal reference (a call's) keeps the memory after the last
    // owner left; no new owner can appear then.
    ASSERT_TRUE(tuz::rimo::clientTryRef(c));
    tuzHttpClientDestroy(c);
    // Reading c after its last owner left is valid only because of the internal reference taken
    // above.
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_CLOSED);
    EXPECT_EQ(tuzHttpClientRef(c), nullptr);
    expectError({XERR_STATE, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, "retain-http-client",
                 "HTTP client has no remaining public owner"});
    // What remains is the reference from clientTryRef; the owners' share of the count is already
    // gone.
    EXPECT_EQ(c->refs.load(), 1u);
    // Drops the last reference, so c must not be touched after this.
    tuz::rimo::clientUnref(c);
}

TEST_F(ClientObjectTest, WorkersAreTakenInRotationFromTheDialAffinity)
{
    // With the fixture's two workers, a start at 1 gives 1, then wraps to 0, then 1 and 0 again.
    // Starting at 1 also shows that the affinity is honoured and the rotation does not simply
    // begin at the first worker.
    rimoclient *c = create([](rimoclientconfig &c) { c.Dial.Affinity = 1; });
    ASSERT_NE(c, nullptr);
    uint32_t seen[4];
    for (uint32_t &index : seen) {
        xnetworker *w = tuz::rimo::clientNextWorker(c);
        ASSERT_NE(w, nullptr);
        index = tuzNetWorkerIndex(w);
    }
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 0u);
    EXPECT_EQ(seen[2], 1u);
    EXPECT_EQ(seen[3], 0u);
    tuzHttpClientDestroy(c);
}

TEST_F(ClientObjectTest, FailedAllocationsDuringCreationLeaveNothingBehind)
{
    // Each allocation of creation fails in turn; the half-built client goes
    // through the public release, so the leak check and the engine's pin
    // count see every step undone.
    xtlsverifier *verifier = systemVerifier();
    bool created = false;
    size_t refused = 0;
    // Moves the failure one allocation further each round. If creation made five, n = 0 to 4 would
    // each trip one and n = 5 would get through untouched, ending the loop. The limit of 400 stops
    // it should creation never succeed.
    for (uint64_t n = 0; n < 400 && !created; n++) {
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        rimoclient *c = create([&](rimoclientconfig &c) { c.TlsVerifier = verifier; });
        bool failed = tuzMemDebugFailTriggered();
        // Disarmed before the client is destroyed or a check runs, so that the injected failure
        // hits creation alone.
        tuzMemDebugFailClear();
        if (c) {
            // A client created despite a failed allocation does not end the loop; later
            // allocations still have to be tried.
            created = !failed;
            tuzHttpClientDestroy(c);
            continue;
        }
        // Even when memory runs out, a refusal must leave an error to read.
        ASSERT_NE(tuzGetError(), nullptr) << n;
        tuzClearError();
        refused++;
    }
    EXPECT_TRUE(created);
    // Guards against a loop that passes without testing anything, for instance if the injection
    // never took effect.
    EXPECT_GE(refused, 3u);
    tuzTlsVerifierRelease(verifier);
}

} // namespace
