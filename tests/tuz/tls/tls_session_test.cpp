// The session core driven by hand against a test-local peer that seals and
// opens records with its own record keys: creation and the state table,
// the feed forms at FeedLimit, reading and finishing records (plaintext,
// protected, split, corrupted), PlainLimit and SendLimit back-pressure,
// Write with the KeyUpdate hook one record before the AES-GCM limit,
// alerts, close and truncation, failure with at most one alert, wiping of
// plaintext and of the session block, and the ownership traces.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/buffer_internal.h"
#include "tls/context_internal.h"
#include "tls/error_internal.h"
#include "tls/record_protection_internal.h"
#include "tls/session_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace tuz::tls;
using Bytes = std::vector<uint8_t>;

// Its 16-byte key, 12-byte IV and 16-byte tag are the sizes written out by hand in sealAt, in
// Rotation and in the record arithmetic of the limit tests.
constexpr xtlscipher kSuite = XTLS_AES_128_GCM_SHA256;

// Borrows the vector's bytes. A temporary may be passed, as in view(Bytes{1}), because it lives
// until the end of the whole call expression.
xbytesview view(const Bytes &v) { return {v.data(), v.size()}; }

// Byte i is seed + 7 * i modulo 256, so pattern(3, 0x10) is 10 17 1E. As 7 is odd the sequence
// repeats only after 256 bytes, which makes lost, shifted or swapped pieces visible in a
// comparison.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// Fills in the TLS domain, so a case states just the kind, code, operation tag and message it
// expects.
void expectTls(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    expectError({kind, TUZ_TLS_DOMAIN, code, operation, message});
}

// A record as the peer understands it. For a sealed one, type is the inner type found after
// opening and body is the plaintext; otherwise both come straight off the wire.
struct Record {
    uint32_t type;
    Bytes body;
    bool sealed;
};

// The other end: seals what the session reads and opens what it sends.
struct Peer {
    // Named from the peer's side, while the byte strings below are named from the session's. So
    // write is built from readKey and read from writeKey: what the peer seals is what the session
    // opens.
    RecordKey write{}, read{};
    Bytes readKey, readIv, writeKey, writeIv; // the session's view

    // The sizes come from the cipher table. The four seeds differ, so a session that mixed up the
    // two directions, or a key with an IV, could not exchange a single record with this peer.
    explicit Peer(xtlscipher cipher = kSuite)
    {
        const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
        readKey = pattern(row->KeySize, 0x10);
        readIv = pattern(row->IvSize, 0x30);
        writeKey = pattern(row->KeySize, 0x50);
        writeIv = pattern(row->IvSize, 0x70);
        EXPECT_TRUE(recordKeyInit(&write, row->Version, cipher, view(readKey), view(readIv)));
        EXPECT_TRUE(recordKeyInit(&read, row->Version, cipher, view(writeKey), view(writeIv)));
    }
    ~Peer()
    {
        recordKeyClear(&write);
        recordKeyClear(&read);
    }

    // Takes the next sequence number of the write key, so records have to be fed in the order they
    // were sealed, and none may be left out before a later one is read.
    Bytes seal(uint32_t type, const Bytes &plain)
    {
        Bytes out(recordProtectedSize(&write, plain.size(), 0));
        size_t written = 0;
        EXPECT_TRUE(recordSeal(&write, type, view(plain), 0, out.data(), out.size(), &written));
        return out;
    }

    // A TLS 1.3 application record at any sequence, past the sealing bound
    // included.
    Bytes sealAt(uint64_t sequence, const Bytes &plain)
    {
        // In TLS 1.3 the real content type is the last byte of what gets encrypted, while the
        // outer header says application data.
        Bytes inner = plain;
        inner.push_back(XTLS_RECORD_APPLICATION_DATA);
        Bytes wire(5 + inner.size() + 16);
        // Encodes a header for an empty payload, then the next lines patch in the true length. For
        // two bytes of data that is 2 + 1 + 16 = 19, written as 00 13.
        EXPECT_TRUE(tuzTlsRecordEncode(23, 0x0303, {nullptr, 0}, wire.data(), 5));
        wire[3] = (uint8_t)((inner.size() + 16) >> 8);
        wire[4] = (uint8_t)(inner.size() + 16);
        uint8_t nonce[12];
        // The nonce is made from the sequence passed in. This leaves write.Sequence alone, so
        // sealAt does not shift the records that seal produces.
        recordNonce(nonce, write.Iv, sequence);
        // The 5 header bytes are the additional authenticated data, so the length must already be
        // patched in when the tag is computed.
        EXPECT_TRUE(recordAeadSeal(&write, nonce, wire.data(), 5, inner.data(), inner.size(), wire.data() + 5,
                                   wire.size() - 5));
        return wire;
    }

    // Every record of the wire: protected ones (outer type 23 once `keyed`)
    // opened with the peer's read key.
    std::vector<Record> open(const Bytes &wire, bool keyed)
    {
        std::vector<Record> out;
        size_t at = 0;
        while (at < wire.size()) {
            xtlsrecord r{};
            EXPECT_EQ(tuzTlsRecordParse({wire.data() + at, wire.size() - at}, &r, nullptr), XTLS_OK);
            // Other outer types are returned as they are, even with keys in place, so an alert
            // sent in the clear shows up with sealed false.
            if (keyed && r.Type == XTLS_RECORD_APPLICATION_DATA) {
                Bytes plain(r.Payload.Size);
                uint32_t type = 0;
                size_t size = 0;
                // Opening advances the peer's read sequence. Sealed output therefore has to pass
                // through here once and in order; if a test dropped some of it, later records
                // would no longer open.
                EXPECT_TRUE(recordOpen(&read, &r, plain.data(), plain.size(), &type, &size));
                plain.resize(size);
                out.push_back({type, plain, true});
            } else {
                out.push_back({(uint32_t)r.Type, Bytes(r.Payload.Data, r.Payload.Data + r.Payload.Size), false});
            }
            at += r.EncodedSize;
        }
        return out;
    }
};

// A record in the clear: type, version 0x0303, a 16-bit length, then the payload, 5 bytes longer
// than the payload alone.
Bytes plainRecord(uint32_t type, const Bytes &payload)
{
    Bytes out(5 + payload.size());
    EXPECT_TRUE(tuzTlsRecordEncode(type, 0x0303, view(payload), out.data(), out.size()));
    return out;
}

// Level 1 is a warning and 2 is fatal; description 0 is close_notify, so alertBody(1, 0) is an
// orderly close.
Bytes alertBody(uint8_t level, uint8_t description) { return Bytes{level, description}; }

// Pool with a cache, so wiped blocks stay readable after their release.
xnetbufpool *cachingPool()
{
    xnetbufpoolconfig config;
    tuzNetBufPoolConfigInit(&config);
    return tuzNetBufPoolCreate(&config);
}

// A test begins with a NEW server session at the default limits. It can call make() again for
// other limits, another role or a clean start, and ready() to skip the handshake and get working
// keys on both ends.
class SessionTest : public ::testing::Test {
protected:
    xtlscontext *context = nullptr;
    xnetbufpool *pool = nullptr;
    xtlssession *s = nullptr;
    Peer peer;

    void SetUp() override { make(); }
    // The session goes first because its queues hold blocks of the pool, which is expected to be
    // destroyed successfully at the end. A test that destroys the session itself must set s to
    // null, or it would be destroyed twice.
    void TearDown() override
    {
        tuzTlsSessionDestroy(s);
        tuzTlsContextRelease(context);
        if (pool) {
            EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
        }
        tuzClearError();
    }

    // Replaces both session and context, and can be called any number of times. The pool is kept
    // from the first call on. The order of the limits is feed, send, plain.
    void make(size_t feed = XTLS_FEED_LIMIT_DEFAULT, size_t send = XTLS_SEND_LIMIT_DEFAULT,
              size_t plain = XTLS_PLAIN_LIMIT_DEFAULT, xtlsrole role = XTLS_SERVER)
    {
        tuzTlsSessionDestroy(s);
        tuzTlsContextRelease(context);
        xtlscontextconfig config;
        ASSERT_TRUE(tuzTlsContextConfigInit(&config));
        config.Limits.FeedLimit = feed;
        config.Limits.SendLimit = send;
        config.Limits.PlainLimit = plain;
        context = tuzTlsContextCreate(&config);
        ASSERT_NE(context, nullptr);
        if (!pool)
            pool = cachingPool();
        s = sessionCreateBase(context, pool, role);
        ASSERT_NE(s, nullptr);
    }

    // Keys on both sides and READY, as after a TLS 1.3 handshake.
    void ready()
    {
        // The peer outlives the sessions that make() replaces, so its counters have to go back to
        // 0 to match the fresh keys set below.
        peer.write.Sequence = peer.read.Sequence = 0;
        ASSERT_TRUE(sessionSetNegotiated(s, XTLS_VERSION_1_3, kSuite));
        ASSERT_TRUE(sessionSetKeys(s, XTLS_VERSION_1_3, kSuite, view(peer.readKey), view(peer.readIv),
                                   view(peer.writeKey), view(peer.writeIv)));
        // The state table allows one step at a time, so READY cannot be set straight from NEW.
        ASSERT_TRUE(sessionSetState(s, XTLS_STATE_HANDSHAKE));
        ASSERT_TRUE(sessionSetState(s, XTLS_STATE_READY));
    }

    void feed(const Bytes &wire) { ASSERT_EQ(tuzTlsSessionFeed(s, wire.data(), wire.size()), XTLS_OK); }

    // Everything queued for the transport, consumed.
    Bytes drain()
    {
        Bytes out;
        xnetspan span;
        // The bytes are copied before they are consumed, since the span points into the queue.
        // Consuming also drives the close: a session whose last owed output leaves here can move
        // to CLOSED.
        while (tuzTlsSessionSendFront(s, &span)) {
            out.insert(out.end(), span.Data, span.Data + span.Size);
            EXPECT_TRUE(tuzTlsSessionSendConsume(s, span.Size));
        }
        return out;
    }

    // Whether type 23 is opened depends on the session having a write key. Without one the output
    // is taken as plain records.
    std::vector<Record> sent() { return peer.open(drain(), s->WriteKey.Ready); }

    // Stops at the first result other than OK, be it AGAIN or CLOSED, so it suits open and closing
    // sessions alike. The buffer is smaller than a full record, which makes large deliveries come
    // out in several reads.
    Bytes readAll()
    {
        Bytes out;
        uint8_t buffer[5000];
        size_t n = 0;
        while (tuzTlsSessionRead(s, buffer, sizeof buffer, &n) == XTLS_OK)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }

    // Reads the next record, which must be an alert, and handles it.
    xtlsresult handleNextAlert()
    {
        SessionRecord r;
        EXPECT_EQ(sessionReadRecord(s, &r), XTLS_OK);
        EXPECT_EQ(r.Type, (uint32_t)XTLS_RECORD_ALERT);
        // The result is left to the caller: OK, CLOSED and ERROR are all right answers, depending
        // on the alert and on the session's state.
        return sessionHandleAlert(s, &r);
    }
};

// ---- Creation, state, negotiation ----

TEST(SessionCreate, RefusesBadArgumentsAndOverflow)
{
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    ASSERT_NE(context, nullptr);
    struct Case {
        const xtlscontext *context;
        xtlsrole role;
        size_t tail;
        xerrkind kind;
        int32_t code;
        cstr message;
    };
    // The last case asks for a tail of SIZE_MAX - 8 bytes. Adding the size of the session block
    // would wrap around to a small number, so this has to be refused before anything is allocated.
    const Case cases[] = {
        {nullptr, XTLS_SERVER, 0, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS context is null"},
        {context, (xtlsrole)0, 0, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS session role is invalid"},
        {context, (xtlsrole)3, 0, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS session role is invalid"},
        {context, XTLS_CLIENT, SIZE_MAX - 8, XERR_RANGE, XTLS_ERROR_LIMIT, "TLS session allocation size overflows"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(sessionCreateBase(c.context, nullptr, c.role, c.tail, nullptr), nullptr);
        expectTls(c.kind, c.code, "create-tls-session", c.message);
    }
    // Every refusal left the context's count as it was.
    EXPECT_EQ(context->Refs, 1);
    tuzTlsContextRelease(context);
}

struct Tail {
    uint8_t bytes[40];
};

// The release procedure is a plain function and the session is gone once destroy returns, so what
// it saw is kept in globals.
int gReleased = 0;
const void *gReleasedTail = nullptr;

void releaseTail(xtlssession *session, void *state)
{
    ++gReleased;
    // The pointer is kept for comparison only; by the time the test looks at it the memory has
    // been freed.
    gReleasedTail = state;
    // Runs first: the session is whole.
    EXPECT_EQ(session->State, XTLS_STATE_NEW);
    EXPECT_NE(session->Context, nullptr);
}

struct Freed {
    size_t size = 0;
    bool allZero = false;
};
Freed gFreed;

// Looks at the block while it can still be read. Whether it was wiped must be settled here,
// because nothing may touch it after the free.
void onFree(const void *block, size_t size)
{
    auto *p = static_cast<const uint8_t *>(block);
    gFreed = Freed{size, std::all_of(p, p + size, [](uint8_t b) { return b == 0; })};
}

// The role's state shares one allocation with the session, placed behind it. This follows the tail
// from creation, through its release procedure, to the moment the whole block is freed.
TEST(SessionCreate, TailIsAlignedZeroedAndReleasedFirst)
{
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    xtlssession *s = sessionCreateBase(context, nullptr, XTLS_CLIENT, sizeof(Tail), releaseTail);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(context->Refs, 2);
    auto *tail = static_cast<Tail *>(sessionRoleState(s));
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ((uintptr_t)tail % 16, 0u);
    EXPECT_TRUE(std::all_of(tail->bytes, tail->bytes + sizeof tail->bytes, [](uint8_t b) { return b == 0; }));
    // The tail starts out as zeros, so it is dirtied first. Otherwise the wipe check at the end
    // would pass even if destroy cleared nothing.
    memset(tail->bytes, 0xAB, sizeof tail->bytes);
    EXPECT_EQ(tuzTlsSessionRole(s), XTLS_CLIENT);
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_NEW);
    EXPECT_EQ(tuzTlsSessionContext(s), context);

    gReleased = 0;
    // The hook is global, so it is set for this one destroy and removed straight after, or it
    // would record frees made by other tests.
    sessionFreeHook = onFree;
    tuzTlsSessionDestroy(s);
    sessionFreeHook = nullptr;
    EXPECT_EQ(gReleased, 1);
    EXPECT_EQ(gReleasedTail, tail);
    // One block holds both parts, so the size and the zero check in onFree cover the session and
    // its 40-byte tail together.
    EXPECT_EQ(gFreed.size, sizeof(xtlssession) + sizeof(Tail));
    EXPECT_TRUE(gFreed.allZero);
    EXPECT_EQ(context->Refs, 1);
    tuzTlsContextRelease(context);

    // Without a tail there is no role state; destroying null is a no-op.
    context = tuzTlsContextCreate(nullptr);
    s = sessionCreateBase(context, nullptr, XTLS_SERVER);
    EXPECT_EQ(sessionRoleState(s), nullptr);
    tuzTlsSessionDestroy(s);
    tuzTlsSessionDestroy(nullptr);
    tuzTlsContextRelease(context);
}

TEST_F(SessionTest, StateTableAndWaitRules)
{
    const xtlsstate path[] = {XTLS_STATE_NEW, XTLS_STATE_HANDSHAKE, XTLS_STATE_READY, XTLS_STATE_CLOSING,
                              XTLS_STATE_CLOSED};
    // From each state on the path, every target.
    for (size_t from = 0; from < 5; ++from) {
        // Seven numbers are tried against the six states named in this test, so at least one of
        // them is no state at all and must be refused from everywhere.
        for (int to = 0; to <= 6; ++to) {
            // Transitions cannot be undone, so each of the 5 * 7 = 35 pairs starts with a new
            // session that is walked up to its starting state.
            make();
            for (size_t i = 1; i <= from; ++i)
                ASSERT_TRUE(sessionSetState(s, path[i]));
            // Three moves are legal: staying put, one step along the path, and failing. Index 4 is
            // CLOSED, where only staying is left. From READY, for example, CLOSING and FAILED are
            // allowed but HANDSHAKE and CLOSED are not.
            bool allowed = to == (int)path[from] || (from < 4 && to == (int)path[from + 1]) ||
                           (from < 4 && to == XTLS_STATE_FAILED);
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            EXPECT_EQ(sessionSetState(s, (xtlsstate)to), allowed);
            if (!allowed) {
                expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-session-state", "TLS session state transition is invalid");
                EXPECT_EQ(s->State, path[from]);
            }
        }
    }
    // FAILED is final too; entering it clears the wait.
    make();
    ASSERT_TRUE(sessionSetWait(s, XTLS_WAIT_INPUT | XTLS_WAIT_VERIFY));
    EXPECT_FALSE(sessionSetWait(s, 32));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-session-wait", "TLS session wait reasons are invalid");
    ASSERT_TRUE(sessionSetState(s, XTLS_STATE_FAILED));
    EXPECT_EQ(tuzTlsSessionWait(s), 0u);
    EXPECT_TRUE(sessionSetState(s, XTLS_STATE_FAILED));
    EXPECT_FALSE(sessionSetState(s, XTLS_STATE_CLOSED));
    tuzClearError();
    // In a final state the empty set is still accepted, so clearing the wait is harmless there,
    // while any reason to wait is refused.
    EXPECT_TRUE(sessionSetWait(s, 0));
    EXPECT_FALSE(sessionSetWait(s, XTLS_WAIT_INPUT));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-session-wait", "TLS session wait reasons are invalid");
}

TEST_F(SessionTest, NegotiatedValuesAndProtocolAreSetOnce)
{
    // The suite belongs to TLS 1.3, so it is refused under version 1.2. The unknown suite below is
    // refused as well, and neither attempt leaves a version behind that would block the valid one.
    EXPECT_FALSE(sessionSetNegotiated(s, XTLS_VERSION_1_2, kSuite));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_CIPHER, "set-tls-session-negotiated",
              "TLS negotiated version and cipher are incompatible");
    EXPECT_FALSE(sessionSetNegotiated(s, XTLS_VERSION_1_3, 0x1234));
    tuzClearError();
    EXPECT_EQ(tuzTlsSessionVersion(s), 0u);
    ASSERT_TRUE(sessionSetNegotiated(s, XTLS_VERSION_1_3, kSuite));
    EXPECT_FALSE(sessionSetNegotiated(s, XTLS_VERSION_1_3, kSuite));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-session-negotiated", "TLS negotiated parameters are already set");
    EXPECT_EQ(tuzTlsSessionVersion(s), XTLS_VERSION_1_3);
    EXPECT_EQ(tuzTlsSessionCipher(s), kSuite);

    xbytesview got{};
    // Having no protocol is a normal answer: false with no error set. A null output is a misuse
    // and raises one, so a caller that gets false has to look at the error to tell them apart.
    EXPECT_FALSE(tuzTlsSessionProtocol(s, &got));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzTlsSessionProtocol(s, nullptr));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-session-protocol", "TLS negotiated protocol output is null");
    EXPECT_FALSE(sessionSetProtocol(s, {nullptr, 0}));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "set-tls-session-protocol", "TLS negotiated protocol is invalid");
    // Static because the session stores just the view, so these bytes have to stay in place as
    // long as it may be asked for the protocol.
    static const uint8_t h2[] = {'h', '2'};
    ASSERT_TRUE(sessionSetProtocol(s, {h2, 2}));
    EXPECT_FALSE(sessionSetProtocol(s, {h2, 2}));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-session-protocol", "TLS negotiated protocol is already set");
    EXPECT_TRUE(tuzTlsSessionProtocol(s, &got));
    EXPECT_EQ(got.Data, h2); // the view, not a copy
}

TEST_F(SessionTest, FailedKeyBuildKeepsTheInstalledKeys)
{
    ready();
    // A byte copy of the installed key, so the comparison below notices a change in any field, the
    // sequence included.
    RecordKey before = s->WriteKey;
    // The read half of the call is valid and only the write key is too short. The call still
    // fails, and the write key already in use must stay exactly as it was.
    Bytes shortKey(5);
    EXPECT_FALSE(sessionSetKeys(s, XTLS_VERSION_1_3, kSuite, view(peer.readKey), view(peer.readIv), view(shortKey),
                                view(peer.writeIv)));
    tuzClearError();
    // Here the bytes are fine but the suite is one of TLS 1.2, which does not go with version 1.3.
    EXPECT_FALSE(sessionSetWriteKey(s, XTLS_VERSION_1_3, XTLS_ECDHE_RSA_AES_128_GCM_SHA256, view(peer.writeKey),
                                    view(peer.writeIv)));
    tuzClearError();
    EXPECT_EQ(memcmp(&before, &s->WriteKey, sizeof before), 0);
    EXPECT_TRUE(s->ReadKey.Ready);

    // A key built elsewhere is taken over and its source wiped.
    RecordKey next{};
    ASSERT_TRUE(recordKeyInit(&next, XTLS_VERSION_1_3, kSuite, view(peer.readKey), view(peer.readIv)));
    ASSERT_TRUE(sessionInstallWriteKey(s, &next));
    EXPECT_FALSE(next.Ready);
    // Installing the first time emptied next, so this offers a key that is not ready. It is
    // refused and the current read key survives.
    EXPECT_FALSE(sessionInstallReadKey(s, &next));
    tuzClearError();
    EXPECT_TRUE(s->ReadKey.Ready);
    sessionClearReadKey(s);
    EXPECT_FALSE(s->ReadKey.Ready);
}

// ---- Feed ----

TEST_F(SessionTest, FeedFormsStopAtFeedLimitWithoutTakingAnything)
{
    Bytes fill(XTLS_FEED_LIMIT_DEFAULT, 0x16);
    // Filling exactly to the limit is allowed; one more byte is not. Feeding does not parse, so
    // the content is of no importance here.
    ASSERT_EQ(tuzTlsSessionFeed(s, fill.data(), fill.size()), XTLS_OK);
    EXPECT_EQ(tuzTlsSessionFeedSize(s), fill.size());
    static const uint8_t one[1] = {1};
    EXPECT_EQ(tuzTlsSessionFeed(s, one, 1), XTLS_AGAIN);
    EXPECT_EQ(tuzTlsSessionFeedBorrow(s, one, 1), XTLS_AGAIN);
    void *owned = tuzMalloc(1);
    // AGAIN means that ownership did not move, so the caller still has to free the block. After OK
    // it would belong to the session.
    EXPECT_EQ(tuzTlsSessionFeedTake(s, owned, 1), XTLS_AGAIN);
    tuzFree(owned); // still ours
    // The release procedure must not run for a refused reference, since the session never held it;
    // a call would count as a test failure.
    EXPECT_EQ(tuzTlsSessionFeedRef(s, one, 1, [](ptr, ptr, size_t) { ADD_FAILURE(); }, nullptr), XTLS_AGAIN);
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    ASSERT_TRUE(tuzNetBufAppend(&chain, one, 1));
    EXPECT_EQ(tuzTlsSessionFeedBuffer(s, &chain), XTLS_AGAIN);
    EXPECT_EQ(tuzNetBufSize(&chain), 1u);
    tuzNetBufClear(&chain);
    EXPECT_EQ(tuzTlsSessionFeedSize(s), fill.size());
    // Feeding nothing needs no room, so it succeeds even at the limit, and a null pointer is
    // accepted with a size of 0.
    EXPECT_EQ(tuzTlsSessionFeed(s, nullptr, 0), XTLS_OK);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// The five forms differ in who owns the bytes afterwards: copied, borrowed, taken, referenced with
// a release procedure, or moved over from another buffer. This test queues the last four one
// behind the other, 3 + 2 + 3 + 3 = 11 bytes.
TEST_F(SessionTest, FeedFormsTakeBytesTheirOwnWay)
{
    static const uint8_t a[] = {1, 2, 3};
    int released = 0;
    ASSERT_EQ(tuzTlsSessionFeedBorrow(s, a, 3), XTLS_OK);
    void *owned = tuzMalloc(2);
    memset(owned, 4, 2);
    ASSERT_EQ(tuzTlsSessionFeedTake(s, owned, 2), XTLS_OK);
    ASSERT_EQ(tuzTlsSessionFeedRef(s, a, 3, [](ptr c, ptr, size_t) { ++*static_cast<int *>(c); }, &released),
              XTLS_OK);
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    ASSERT_TRUE(tuzNetBufAppend(&chain, a, 3));
    ASSERT_EQ(tuzTlsSessionFeedBuffer(s, &chain), XTLS_OK);
    // The chain's content was moved, not copied, so the caller is left with an empty buffer.
    EXPECT_EQ(tuzNetBufSize(&chain), 0u);
    EXPECT_EQ(tuzTlsSessionFeedSize(s), 11u);
    ASSERT_TRUE(sessionConsumeFeed(s, 8));
    // Consuming 8 bytes passes the end of the referenced piece, 3 + 2 + 3, which is what triggers
    // its release procedure, once.
    EXPECT_EQ(released, 1);
    // Three bytes remain and four are asked for. The call takes nothing instead of taking what
    // there is.
    EXPECT_FALSE(sessionConsumeFeed(s, 4));
    expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "consume-tls-session-feed", "TLS feed consumption exceeds pending ciphertext");
    EXPECT_EQ(tuzTlsSessionFeedSize(s), 3u);
}

TEST_F(SessionTest, FeedFormsRefuseBadInput)
{
    struct Case {
        // A plain function pointer, so the lambdas capture nothing and get the session as an
        // argument. The last case ignores it and passes null instead.
        xtlsresult (*call)(xtlssession *);
        cstr operation;
        cstr message;
    };
    const Case cases[] = {
        {[](xtlssession *t) { return tuzTlsSessionFeed(t, nullptr, 1); }, "feed-tls-session", "TLS session data is null"},
        {[](xtlssession *t) { return tuzTlsSessionFeedBorrow(t, nullptr, 1); }, "borrow-tls-session-feed",
         "TLS session reference is empty"},
        {[](xtlssession *t) { return tuzTlsSessionFeedBorrow(t, "x", 0); }, "borrow-tls-session-feed",
         "TLS session reference is empty"},
        {[](xtlssession *t) { return tuzTlsSessionFeedTake(t, nullptr, 1); }, "take-tls-session-feed",
         "TLS session reference is empty"},
        {[](xtlssession *t) { return tuzTlsSessionFeedRef(t, "x", 0, [](ptr, ptr, size_t) {}, nullptr); },
         "reference-tls-session-feed", "TLS session reference is empty"},
        {[](xtlssession *t) { return tuzTlsSessionFeedRef(t, "x", 1, nullptr, nullptr); }, "reference-tls-session-feed",
         "TLS session release procedure is null"},
        {[](xtlssession *t) { return tuzTlsSessionFeedBuffer(t, nullptr); }, "feed-tls-session-buffer",
         "TLS session input buffer is null"},
        {[](xtlssession *t) { return tuzTlsSessionFeedBuffer(t, &t->Feed); }, "feed-tls-session-buffer",
         "TLS session feed buffer cannot feed itself"},
        {[](xtlssession *) { return tuzTlsSessionFeed(nullptr, "x", 1); }, "feed-tls-session", "TLS session is null"},
    };
    for (const Case &r : cases) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(r.call(s), XTLS_ERROR);
        expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, r.operation, r.message);
    }
    EXPECT_EQ(tuzTlsSessionFeedSize(s), 0u);
}

// ---- Reading records ----

TEST_F(SessionTest, ReadsPlaintextRecordsWholeOrNotAtAll)
{
    // The record is 305 bytes long. Cutting at 4 leaves an incomplete header, at 5 a header
    // without payload, and at 200 a payload that is only partly there.
    Bytes wire = plainRecord(XTLS_RECORD_HANDSHAKE, pattern(300, 1));
    SessionRecord r;
    // Fed in pieces: AGAIN until the record is complete, including a 4-byte
    // feed that is not even a header.
    for (size_t at : {4, 5, 200}) {
        make();
        feed(Bytes(wire.begin(), wire.begin() + at));
        EXPECT_EQ(sessionReadRecord(s, &r), XTLS_AGAIN);
        EXPECT_EQ(tuzGetError(), nullptr);
        feed(Bytes(wire.begin() + at, wire.end()));
        ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
        EXPECT_EQ(r.Type, (uint32_t)XTLS_RECORD_HANDSHAKE);
        EXPECT_FALSE(r.Protected);
        EXPECT_EQ(Bytes(r.Payload.Data, r.Payload.Data + r.Payload.Size), pattern(300, 1));
        // Reading again returns the same record and consumes nothing.
        SessionRecord again;
        ASSERT_EQ(sessionReadRecord(s, &again), XTLS_OK);
        EXPECT_EQ(again.Payload.Data, r.Payload.Data);
        EXPECT_EQ(tuzTlsSessionFeedSize(s), wire.size());
        // Only finishing removes the record's 305 bytes from the feed. Until then the payload view
        // stays good and further reads return the same record.
        ASSERT_EQ(sessionFinishRecord(s, false), XTLS_OK);
        EXPECT_EQ(tuzTlsSessionFeedSize(s), 0u);
    }
    EXPECT_EQ(sessionFinishRecord(s, false), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "finish-tls-session-record", "TLS session has no pending record");
    EXPECT_EQ(sessionReadRecord(s, nullptr), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-tls-session-record", "TLS record output is null");
}

TEST_F(SessionTest, OversizedRecordFailsWithRecordOverflow)
{
    // A header announcing 18433 bytes is refused before the payload arrives.
    feed(Bytes{22, 3, 3, 0x48, 0x01});
    SessionRecord r;
    // 0x4801 is 18433, one more than 16384 + 2048, so the header alone settles it. Waiting for the
    // payload would mean buffering a record that can only be refused.
    EXPECT_EQ(sessionReadRecord(s, &r), XTLS_ERROR);
    checkError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_RECORD_SIZE});
    // Chooses the alert from the error that is currently set, queues it and moves the session to
    // FAILED. The error must therefore not be cleared before this call.
    EXPECT_EQ(sessionFail(s), XTLS_ERROR);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), XTLS_ERROR_RECORD_SIZE); // the root error stays
    tuzClearError();
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_FAILED);
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, (uint32_t)XTLS_RECORD_ALERT);
    EXPECT_EQ(out[0].body, alertBody(2, XTLS_ALERT_RECORD_OVERFLOW));
}

TEST_F(SessionTest, OpensProtectedRecordsAndDeliversApplicationData)
{
    ready();
    // The largest plaintext a record can carry. Sealed it takes 16384 + 1 + 16 + 5 = 16406 bytes,
    // and the first cut below falls inside its header.
    Bytes data = pattern(16384, 9);
    Bytes wire = peer.seal(XTLS_RECORD_APPLICATION_DATA, data);
    // Split across three blocks of the feed: the record is pulled up whole.
    feed(Bytes(wire.begin(), wire.begin() + 3));
    feed(Bytes(wire.begin() + 3, wire.begin() + 9000));
    feed(Bytes(wire.begin() + 9000, wire.end()));
    feed(peer.seal(XTLS_RECORD_HANDSHAKE, Bytes{}));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    EXPECT_TRUE(r.Protected);
    EXPECT_EQ(r.Type, (uint32_t)XTLS_RECORD_APPLICATION_DATA);
    EXPECT_EQ(r.Payload.Size, data.size());
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    EXPECT_EQ(tuzTlsSessionPlainSize(s), data.size());

    // An empty protected record opens to an empty view.
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    EXPECT_EQ(r.Type, (uint32_t)XTLS_RECORD_HANDSHAKE);
    EXPECT_EQ(r.Payload.Size, 0u);
    // The second argument asks for delivery to the application, which is refused for a handshake
    // record. The record stays pending after this, so it can still be finished without delivery.
    EXPECT_EQ(sessionFinishRecord(s, true), XTLS_ERROR);
    expectTls(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, "finish-tls-session-record", "TLS application record is not protected");
    ASSERT_EQ(sessionFinishRecord(s, false), XTLS_OK);
    EXPECT_EQ(tuzTlsSessionFeedSize(s), 0u);
    EXPECT_EQ(readAll(), data);
    // A value the call cannot return for an empty queue, so the check for 0 proves that the output
    // is written on AGAIN too.
    size_t n = 7;
    uint8_t buffer[8];
    EXPECT_EQ(tuzTlsSessionRead(s, buffer, sizeof buffer, &n), XTLS_AGAIN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzTlsSessionRead(s, nullptr, 8, &n), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-tls-session", "TLS session read arguments are invalid");
}

TEST_F(SessionTest, ChangeCipherSpecStaysPlainAndWrongOuterTypeFails)
{
    ready();
    feed(plainRecord(XTLS_RECORD_CHANGE_CIPHER_SPEC, Bytes{1}));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    EXPECT_FALSE(r.Protected);
    EXPECT_EQ(r.Type, (uint32_t)XTLS_RECORD_CHANGE_CIPHER_SPEC);
    ASSERT_EQ(sessionFinishRecord(s, false), XTLS_OK);

    // A protected TLS 1.3 record must travel as application data.
    Bytes wire = peer.seal(XTLS_RECORD_HANDSHAKE, Bytes{1, 2, 3});
    // Changes just the outer type, from application data to handshake. Once keys are set, only a
    // change_cipher_spec is seen to pass in the clear, so this has to fail.
    wire[0] = XTLS_RECORD_HANDSHAKE;
    feed(wire);
    EXPECT_EQ(sessionReadRecord(s, &r), XTLS_ERROR);
    // The failed read must leave neither plaintext nor an open reservation in the scratch queue,
    // or a later read would start from a dirty queue.
    EXPECT_EQ(s->Scratch.Size, 0u);
    EXPECT_EQ(s->Scratch.Reserved, nullptr);
    EXPECT_EQ(sessionFail(s), XTLS_ERROR);
    tuzClearError();
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // Keys are installed, so the alert itself travels encrypted.
    EXPECT_TRUE(out[0].sealed);
    EXPECT_EQ(out[0].body, alertBody(2, XTLS_ALERT_UNEXPECTED_MESSAGE));
}

TEST_F(SessionTest, CorruptedRecordIsAnsweredWithBadRecordMac)
{
    ready();
    Bytes wire = peer.seal(XTLS_RECORD_APPLICATION_DATA, pattern(100, 3));
    // Flips one bit behind the 5-byte header, inside the ciphertext, so the header still parses
    // and only the authentication tag can notice.
    wire[20] ^= 1;
    feed(wire);
    SessionRecord r;
    EXPECT_EQ(sessionReadRecord(s, &r), XTLS_ERROR);
    EXPECT_EQ(s->ReadKey.Sequence, 0u); // a failed open consumes nothing
    EXPECT_FALSE(s->RecordPending);
    EXPECT_EQ(sessionFail(s), XTLS_ERROR);
    // The operation tag matters: this error code from open-record leads to bad_record_mac, while
    // from the cipher selection it would lead to handshake_failure.
    checkError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_CIPHER, "open-record"});
    tuzClearError();
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, alertBody(2, XTLS_ALERT_BAD_RECORD_MAC));
}

TEST_F(SessionTest, OpeningNeverRefusesPastTheAesGcmRecordLimit)
{
    ready();
    // The bound on records applies to sealing. A receiver has to accept what the peer sends, so
    // both ends are placed beyond the limit, and the peer uses sealAt to get past its own check.
    s->ReadKey.Sequence = kAesGcmRecordLimit + 5;
    feed(peer.sealAt(kAesGcmRecordLimit + 5, Bytes{1, 2}));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    EXPECT_EQ(readAll(), (Bytes{1, 2}));
}

TEST_F(SessionTest, FullPlainQueueKeepsTheRecordPendingUntilRead)
{
    // A plain limit of 16384 holds the first 16000 bytes, but not another 1000, as 17000 would be
    // too many. After 1000 are consumed, 15000 + 1000 fits again.
    make(XTLS_FEED_LIMIT_DEFAULT, XTLS_SEND_LIMIT_DEFAULT, 16384);
    ready();
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, pattern(16000, 1)));
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, pattern(1000, 2)));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    // AGAIN is no failure: the opened record stays pending as a whole and nothing of it is queued,
    // so the same finish can be repeated once the application has read.
    EXPECT_EQ(sessionFinishRecord(s, true), XTLS_AGAIN);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(s->RecordPending);
    EXPECT_EQ(tuzTlsSessionPlainSize(s), 16000u);
    // The application takes some; the record then goes in exactly once.
    ASSERT_TRUE(tuzTlsSessionPlainConsume(s, 1000));
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    // Nothing is left in the feed. Had the repeated finish not consumed the record, it would show
    // up here a second time.
    EXPECT_EQ(sessionReadRecord(s, &r), XTLS_AGAIN);
    Bytes want = pattern(16000, 1);
    want.erase(want.begin(), want.begin() + 1000);
    Bytes second = pattern(1000, 2);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(readAll(), want);
}

// ---- Writing ----

TEST_F(SessionTest, WriteFillsSendLimitThenWritesShort)
{
    // A full TLS 1.3 record on the wire: the data, the inner type byte, the tag and the header,
    // 16406 bytes together.
    size_t record = 16384 + 1 + 16 + 5;
    // Room for exactly two full records, 32812 bytes.
    make(XTLS_FEED_LIMIT_DEFAULT, 2 * record);
    ready();
    Bytes data = pattern(40000, 5);
    size_t written = 99;
    ASSERT_EQ(tuzTlsSessionWrite(s, data.data(), data.size(), &written), XTLS_OK);
    // Of 40000 bytes two records of 16384 go out and 7232 remain. A short write is still OK, so
    // the caller has to go by written, not by the result alone.
    EXPECT_EQ(written, 32768u);
    EXPECT_EQ(tuzTlsSessionWait(s), (uint32_t)XTLS_WAIT_OUTPUT);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 2 * record);
    // With no room at all the result turns into AGAIN and written into 0, which tells a full queue
    // from a short write.
    EXPECT_EQ(tuzTlsSessionWrite(s, data.data() + written, data.size() - written, &written), XTLS_AGAIN);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(tuzGetError(), nullptr);

    Bytes got;
    for (const Record &r : sent()) {
        EXPECT_EQ(r.type, (uint32_t)XTLS_RECORD_APPLICATION_DATA);
        got.insert(got.end(), r.body.begin(), r.body.end());
    }
    ASSERT_EQ(tuzTlsSessionWrite(s, data.data() + 32768, data.size() - 32768, &written), XTLS_OK);
    EXPECT_EQ(written, data.size() - 32768);
    // The wait for output is dropped as soon as a write takes all it was given.
    EXPECT_EQ(tuzTlsSessionWait(s), 0u);
    for (const Record &r : sent())
        got.insert(got.end(), r.body.begin(), r.body.end());
    EXPECT_EQ(got, data);
}

// Goes through the conditions a write needs: a READY session, then an installed write key, with
// valid arguments in any case.
TEST_F(SessionTest, WriteRefusesOutsideReady)
{
    size_t written = 5;
    EXPECT_EQ(tuzTlsSessionWrite(s, "x", 1, &written), XTLS_ERROR);
    EXPECT_EQ(written, 0u);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "write-tls-session", "TLS session is not ready for writing");
    ASSERT_TRUE(sessionSetState(s, XTLS_STATE_HANDSHAKE));
    ASSERT_TRUE(sessionSetState(s, XTLS_STATE_READY));
    EXPECT_EQ(tuzTlsSessionWrite(s, "x", 1, &written), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "write-tls-session", "TLS application write key is not ready");
    // The key is still missing here, yet the complaint is about the arguments, so those are
    // checked before the key.
    EXPECT_EQ(tuzTlsSessionWrite(s, nullptr, 1, &written), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-tls-session", "TLS session write arguments are invalid");
    // Set by hand to look like a session that has sent its close_notify. CLOSED is reported
    // although no key was ever installed, so this check also comes before the one for the key.
    s->CloseSent = true;
    EXPECT_EQ(tuzTlsSessionWrite(s, "x", 1, &written), XTLS_CLOSED);
}

// The role's KeyUpdate as a test stand-in: queues a KeyUpdate under the
// current key, then installs the next one.
struct Rotation {
    // calls counts how often the hook ran. A result other than OK makes rotate refuse before it
    // queues anything or touches the key, as a real update would with a full queue.
    int calls = 0;
    xtlsresult result = XTLS_OK;
    Bytes nextKey = pattern(16, 0xC0), nextIv = pattern(12, 0xD0);
};
// The hook receives just the session and the request, so the test controls and observes it through
// this global. Each test that uses it resets it first.
Rotation gRotation;

xtlsresult rotate(xtlssession *session, xtlskeyupdate request)
{
    // An update made because the sender's own key is running out does not ask the peer to change
    // its key as well.
    EXPECT_EQ(request, XTLS_KEY_UPDATE_NOT_REQUESTED);
    ++gRotation.calls;
    if (gRotation.result != XTLS_OK)
        return gRotation.result;
    static const uint8_t message[] = {24, 0, 0, 1, 0};
    // Has to come before the new key is installed: the peer can only learn of the change from a
    // record it can open with the old key. If queueing fails, the key stays and the caller gets
    // the result.
    xtlsresult r = sessionQueueProtectedRecord(session, XTLS_RECORD_HANDSHAKE, {message, 5}, 0);
    if (r != XTLS_OK)
        return r;
    return sessionSetWriteKey(session, XTLS_VERSION_1_3, kSuite, view(gRotation.nextKey), view(gRotation.nextIv))
               ? XTLS_OK
               : XTLS_ERROR;
}

TEST_F(SessionTest, KeyUpdateHookRunsOneRecordBeforeTheLimit)
{
    ready();
    s->KeyUpdateRole = rotate;
    gRotation = Rotation{};
    // Two records below the trigger: no rotation.
    s->WriteKey.Sequence = peer.read.Sequence = kAesGcmRecordLimit - 3;
    // 20000 bytes make two records, 16384 and 3616. They take the sequences limit - 3 and limit -
    // 2 and leave the key at limit - 1, where the next write has to rotate first.
    Bytes data = pattern(20000, 4);
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(s, data.data(), data.size(), &written), XTLS_OK);
    EXPECT_EQ(gRotation.calls, 0);
    EXPECT_EQ(s->WriteKey.Sequence, kAesGcmRecordLimit - 1);
    // The result is not needed, but opening the records moves the peer's read sequence to limit -
    // 1, ready for the KeyUpdate.
    sent();

    // The hook refusing stops the write with its result.
    gRotation.result = XTLS_AGAIN;
    // Since the hook could not rotate, the data may not be written either: it would take the last
    // place under this key, and then no KeyUpdate could be sent at all.
    EXPECT_EQ(tuzTlsSessionWrite(s, "x", 1, &written), XTLS_AGAIN);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);

    // The KeyUpdate goes out as the old key's last record, data under the new.
    gRotation.result = XTLS_OK;
    gRotation.calls = 0;
    ASSERT_EQ(tuzTlsSessionWrite(s, "hello", 5, &written), XTLS_OK);
    EXPECT_EQ(gRotation.calls, 1);
    Bytes wire = drain();
    xtlsrecord first{};
    ASSERT_EQ(tuzTlsRecordParse(view(wire), &first, nullptr), XTLS_OK);
    // Opened apart from the rest because the two records need different keys; the peer changes its
    // key between the two calls.
    std::vector<Record> update = peer.open(Bytes(wire.begin(), wire.begin() + first.EncodedSize), true);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].type, (uint32_t)XTLS_RECORD_HANDSHAKE);
    // The KeyUpdate used sequence limit - 1, so the old key ends exactly at its limit.
    EXPECT_EQ(peer.read.Sequence, kAesGcmRecordLimit);
    RecordKey next{};
    ASSERT_TRUE(recordKeyInit(&next, XTLS_VERSION_1_3, kSuite, view(gRotation.nextKey), view(gRotation.nextIv)));
    recordKeyClear(&peer.read);
    peer.read = next;
    std::vector<Record> rest = peer.open(Bytes(wire.begin() + first.EncodedSize, wire.end()), true);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].body, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(s->WriteKey.Sequence, 1u);
}

TEST_F(SessionTest, KeyUpdateHookIsOnlyForTls13ApplicationDataInReady)
{
    gRotation = Rotation{};
    // TLS 1.2 AES-GCM: bounded by the 64-bit sequence only.
    ASSERT_TRUE(sessionSetNegotiated(s, XTLS_VERSION_1_2, XTLS_ECDHE_RSA_AES_128_GCM_SHA256));
    // In TLS 1.2 AES-GCM the key material holds only a 4-byte fixed part of the nonce; the rest is
    // carried in the record.
    Bytes key = pattern(16, 1), iv = pattern(4, 2);
    ASSERT_TRUE(sessionSetWriteKey(s, XTLS_VERSION_1_2, XTLS_ECDHE_RSA_AES_128_GCM_SHA256, view(key), view(iv)));
    ASSERT_TRUE(sessionSetState(s, XTLS_STATE_HANDSHAKE));
    ASSERT_TRUE(sessionSetState(s, XTLS_STATE_READY));
    s->KeyUpdateRole = rotate;
    // Well past the point where TLS 1.3 would rotate, and the write still has to go through
    // without calling the hook.
    s->WriteKey.Sequence = kAesGcmRecordLimit + 10;
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(s, "abc", 3, &written), XTLS_OK);
    EXPECT_EQ(gRotation.calls, 0);

    // TLS 1.3, but a handshake record at the trigger does not rotate.
    make();
    ready();
    s->KeyUpdateRole = rotate;
    // The very sequence at which application data would rotate. Handshake records are exempt,
    // which is what lets the KeyUpdate itself use this place without calling the hook again.
    s->WriteKey.Sequence = kAesGcmRecordLimit - 1;
    static const uint8_t body[] = {1};
    ASSERT_EQ(sessionQueueProtectedRecord(s, XTLS_RECORD_HANDSHAKE, {body, 1}, 0), XTLS_OK);
    EXPECT_EQ(gRotation.calls, 0);
}

TEST_F(SessionTest, QueueProtectedRecordChecks)
{
    static const uint8_t body[] = {1};
    EXPECT_EQ(sessionQueueProtectedRecord(s, 22, {body, 1}, 0), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "queue-protected-tls-record", "TLS session write key is not ready");
    ready();
    EXPECT_EQ(sessionQueueProtectedRecord(s, 22, {nullptr, 1}, 0), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "queue-protected-tls-record", "TLS protected record data is invalid");
    // One byte more than the 16384 a record may hold.
    Bytes big(16385);
    EXPECT_EQ(sessionQueueProtectedRecord(s, 23, view(big), 0), XTLS_ERROR);
    expectTls(XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "queue-protected-tls-record",
              "TLS protected record exceeds its version limit");
    // The refusals came before sealing. A number used up without a record would leave the peer one
    // behind, and it could open nothing after that.
    EXPECT_EQ(s->WriteKey.Sequence, 0u);

    // Padding is part of the protected size the fit check sees.
    EXPECT_EQ(sessionProtectedFits(s, 100, 50, "tag"), XTLS_OK);
    EXPECT_EQ(sessionKeyUpdateFits(s, "tag"), XTLS_OK);
    // An empty record with no padding is a mistake of the caller, so the error is an internal one.
    // It carries the tag the caller passed in, which names the operation that asked.
    EXPECT_EQ(sessionProtectedFits(s, 0, 0, "tag"), XTLS_ERROR);
    expectTls(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "tag", "TLS protected record output state is invalid");
    // The 40 bytes of padding are encrypted along with the content and stripped on opening, so the
    // peer sees the one byte alone.
    EXPECT_EQ(sessionQueueProtectedRecord(s, 22, {body, 1}, 40), XTLS_OK);
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, Bytes{1});
}

TEST_F(SessionTest, QueuePlainRecordEncodesIntoTheSendQueue)
{
    EXPECT_EQ(sessionQueuePlainRecord(s, 22, 0x0301, {nullptr, 1}), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "queue-plain-tls-record", "TLS plaintext record data is invalid");
    // One more than 16384 + 2048, the largest payload the record format allows.
    Bytes big(18433);
    EXPECT_EQ(sessionQueuePlainRecord(s, 22, 0x0303, view(big)), XTLS_ERROR);
    checkError({XERR_RANGE});
    tuzClearError();
    // An encoder refusal (an invalid type) cancels the reservation.
    EXPECT_EQ(sessionQueuePlainRecord(s, 99, 0x0303, view(Bytes{1})), XTLS_ERROR);
    tuzClearError();
    // Space is reserved before the encoder runs, so its refusal has to hand the space back. A
    // reservation left open would block the next one.
    EXPECT_EQ(s->Send.Reserved, nullptr);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
    ASSERT_EQ(sessionQueuePlainRecord(s, 22, 0x0301, view(Bytes{1, 2, 3})), XTLS_OK);
    // Type 22, the version as passed (03 01), the length 00 03, then the three bytes.
    EXPECT_EQ(drain(), (Bytes{22, 3, 1, 0, 3, 1, 2, 3}));
    // Nothing is queued past SendLimit.
    ASSERT_EQ(sessionQueueSend(s, Bytes(XTLS_SEND_LIMIT_DEFAULT - 7, 0).data(), XTLS_SEND_LIMIT_DEFAULT - 7), XTLS_OK);
    // Seven bytes are free. A payload of 3 needs 5 + 3 = 8 and has to wait; the payload of 2 on
    // the next line needs 7 and fills the queue exactly.
    EXPECT_EQ(sessionQueuePlainRecord(s, 22, 0x0303, view(Bytes{1, 2, 3})), XTLS_AGAIN);
    EXPECT_EQ(sessionQueuePlainRecord(s, 22, 0x0303, view(Bytes{1, 2})), XTLS_OK);
}

TEST_F(SessionTest, RebindingThePoolMovesOnlyNewBlocks)
{
    ASSERT_EQ(tuzTlsSessionFeed(s, "abc", 3), XTLS_OK);
    xnetbufpool *second = cachingPool();
    ASSERT_TRUE(sessionSetBufferPool(s, second));
    ASSERT_EQ(sessionQueueSend(s, "abc", 3), XTLS_OK);
    EXPECT_EQ(s->Feed.Head->Pool, pool);
    EXPECT_EQ(s->Send.Head->Pool, second);
    // Blocks of the second pool are still in the send queue, so the session has to go before that
    // pool can be destroyed. Setting s to null keeps TearDown from destroying it again.
    tuzTlsSessionDestroy(s);
    s = nullptr;
    EXPECT_TRUE(tuzNetBufPoolDestroy(second));
}

TEST_F(SessionTest, ProtectedFitsTellsNowLaterAndNever)
{
    // 18437 is 5 + 16384 + 2048, a header and the largest payload, so one record of any kind fits
    // into an empty queue.
    make(XTLS_FEED_LIMIT_DEFAULT, 18437);
    ready();
    EXPECT_EQ(sessionProtectedFits(s, 16384, 0, "tag"), XTLS_OK);
    // With 2100 bytes queued, a full record would make 2100 + 16406 = 18506, over the limit, but
    // it would fit once the queue drains. A record with 1000 bytes needs 1022 and fits now.
    ASSERT_EQ(sessionQueueSend(s, Bytes(2100, 0).data(), 2100), XTLS_OK);
    EXPECT_EQ(sessionProtectedFits(s, 16384, 0, "tag"), XTLS_AGAIN);
    EXPECT_EQ(sessionProtectedFits(s, 1000, 0, "tag"), XTLS_OK);
    // Valid limits always hold one record; a smaller one never will.
    xtlslimits small = *s->Limits;
    // 1000 bytes of data need 1022 on the wire, more than the whole limit. No amount of draining
    // helps, so the answer must be an error: with AGAIN the caller would wait forever.
    small.SendLimit = 1000;
    s->Limits = &small;
    EXPECT_EQ(sessionProtectedFits(s, 1000, 0, "tag"), XTLS_ERROR);
    expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "tag", "TLS send limit cannot hold the protected record");
    // small is a local, so the session must not keep pointing to it after this test returns.
    s->Limits = &context->Limits;
}

// ---- Queues ----

TEST_F(SessionTest, ReservationsFollowTheirLimitsAndRules)
{
    // A reservation hands out writable space and is ended by a commit or a cancel. The test goes
    // through each step without its counterpart, then through the full cycle on the plain queue.
    xnetwspan span;
    EXPECT_EQ(sessionReserveSend(s, 0, &span), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "reserve-tls-session-send", "TLS session reservation is invalid");
    EXPECT_EQ(sessionReserveSend(s, XTLS_SEND_LIMIT_DEFAULT + 1, &span), XTLS_AGAIN);
    EXPECT_FALSE(sessionCommitSend(s, 1));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "commit-tls-session-send", "TLS session queue has no reservation");
    EXPECT_FALSE(sessionCancelSend(s));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "cancel-tls-session-send", "TLS session send has no reservation");

    // Leaves exactly 10 bytes of room, so the spans and commits below meet the limit itself.
    ASSERT_EQ(sessionQueuePlain(s, Bytes(XTLS_PLAIN_LIMIT_DEFAULT - 10, 1).data(), XTLS_PLAIN_LIMIT_DEFAULT - 10),
              XTLS_OK);
    ASSERT_EQ(sessionReservePlain(s, 4, &span), XTLS_OK);
    EXPECT_EQ(span.Size, 10u); // cut to the room under the limit
    EXPECT_EQ(sessionReservePlain(s, 4, &span), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "reserve-tls-session-plain", "TLS session queue already has a reservation");
    // The pool cannot change while a reserved block of the old one is still being written.
    EXPECT_FALSE(sessionSetBufferPool(s, nullptr));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-session-buffer-pool", "TLS session has an active buffer reservation");
    // One more than the 10 bytes reserved. The refusal does not end the reservation, so the caller
    // can still commit less or cancel.
    EXPECT_FALSE(sessionCommitPlain(s, 11));
    expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "commit-tls-session-plain", "TLS session commit exceeds its queue limit");
    EXPECT_NE(s->Plain.Reserved, nullptr); // still open
    // Recognizable bytes, so that the zeros found after the cancel come from a wipe and were not
    // there before. The pool's cache keeps the block readable.
    memset(span.Data, 0x77, span.Size);
    ASSERT_TRUE(sessionCancelPlain(s));
    EXPECT_TRUE(std::all_of(span.Data, span.Data + span.Size, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(sessionReservePlain(s, 4, &span), XTLS_OK);
    ASSERT_TRUE(sessionCommitPlain(s, 10));
    EXPECT_EQ(tuzTlsSessionPlainSize(s), XTLS_PLAIN_LIMIT_DEFAULT);
    EXPECT_EQ(sessionQueuePlain(s, "x", 1), XTLS_AGAIN);
    ASSERT_TRUE(sessionSetBufferPool(s, nullptr));
    EXPECT_EQ(s->Feed.Pool, nullptr);
}

TEST_F(SessionTest, TakeAndMoveSend)
{
    void *block = tuzMalloc(10);
    memset(block, 1, 10);
    // On OK the session owns the block and frees it later, so the test does not.
    ASSERT_EQ(sessionTakeSend(s, block, 10), XTLS_OK);
    EXPECT_EQ(sessionTakeSend(s, nullptr, 10), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "take-tls-session-send", "TLS session reference is empty");
    // Would fit an empty queue, but 10 bytes are already there. As with the feed, AGAIN leaves the
    // block with the caller, who frees it.
    void *tooBig = tuzMalloc(XTLS_SEND_LIMIT_DEFAULT);
    EXPECT_EQ(sessionTakeSend(s, tooBig, XTLS_SEND_LIMIT_DEFAULT), XTLS_AGAIN);
    tuzFree(tooBig);
    // This does not move anything itself. It is called after the caller has emptied the queue
    // returned by sessionGetSend, and refuses if bytes are still in it.
    EXPECT_FALSE(sessionMoveSend(s));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "move-tls-session-send", "TLS session send queue is not empty after transfer");
    xnetbuf transport;
    tuzNetBufInit(&transport, nullptr);
    ASSERT_TRUE(tuzNetBufMove(&transport, sessionGetSend(s)));
    EXPECT_TRUE(sessionMoveSend(s));
    tuzNetBufClear(&transport);
}

TEST_F(SessionTest, SpansAndConsumes)
{
    ASSERT_EQ(sessionQueueSend(s, "abc", 3), XTLS_OK);
    ASSERT_EQ(sessionQueueSend(s, Bytes(3000, 2).data(), 3000), XTLS_OK);
    xnetspan spans[4];
    size_t n = tuzTlsSessionSendSpans(s, spans, 4);
    // The spans written agree with the count reported for the same queue, so a caller can size its
    // array from the count.
    EXPECT_EQ(n, tuzTlsSessionSendSpanCount(s));
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += spans[i].Size;
    EXPECT_EQ(total, 3003u);
    EXPECT_EQ(tuzTlsSessionSendSpans(s, nullptr, 1), 0u);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "span-tls-session-send", "TLS send spans are null");
    // One byte more than is queued. The call refuses as a whole, and the size checked below is
    // unchanged.
    EXPECT_FALSE(tuzTlsSessionSendConsume(s, 3004));
    expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "consume-tls-session-send", "TLS send consumption exceeds pending ciphertext");
    EXPECT_EQ(tuzTlsSessionSendSize(s), 3003u);
    EXPECT_FALSE(tuzTlsSessionPlainFront(s, nullptr));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "front-tls-session-plain", "TLS plain span is null");
    xnetspan front{};
    // An empty queue gives false and an empty span with no error set, unlike the null output
    // above, which is a misuse.
    EXPECT_FALSE(tuzTlsSessionPlainFront(s, &front));
    EXPECT_EQ(front.Size, 0u);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzTlsSessionPlainConsume(s, 1));
    expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "consume-tls-session-plain", "TLS plain consumption exceeds pending plaintext");
    xnetspan pulled;
    // Too few bytes is a matter of waiting for more, so AGAIN; asking for 0 bytes is a mistake in
    // the call.
    EXPECT_EQ(sessionPullupFeed(s, 1, &pulled), XTLS_AGAIN);
    EXPECT_EQ(sessionPullupPlain(s, 0, &pulled), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "pullup-tls-session-plain", "TLS plain pullup arguments are invalid");
}

// ---- Wiping ----

TEST_F(SessionTest, PlaintextIsWipedWhenConsumedFinishedOrDestroyed)
{
    // Four records of 3000, 2000, 500 and 700 bytes take the four ways out for plaintext: read,
    // partly consumed, finished without delivery, and still pending at destroy.
    ready();
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(3000, 0xEE)));
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(2000, 0xDD)));
    feed(peer.seal(XTLS_RECORD_HANDSHAKE, Bytes(500, 0xCC)));
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(700, 0xBB)));
    auto zero = [](const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); };
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    xnetspan front;
    // The pointer is saved before the read, because the queue no longer leads to the block
    // afterwards.
    ASSERT_TRUE(tuzTlsSessionPlainFront(s, &front));
    uint8_t buffer[3000];
    size_t n = 0;
    ASSERT_EQ(tuzTlsSessionRead(s, buffer, sizeof buffer, &n), XTLS_OK);
    EXPECT_EQ(n, 3000u);
    EXPECT_TRUE(zero(front.Data, 3000)); // the block sits in the pool's cache

    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    ASSERT_TRUE(tuzTlsSessionPlainFront(s, &front));
    // Consumes 1500 of 2000 bytes, so just that part must be wiped. The other 500 are left on
    // purpose for the check after destroy.
    ASSERT_TRUE(tuzTlsSessionPlainConsume(s, 1500));
    EXPECT_TRUE(zero(front.Data, 1500));

    // An opened record that is not delivered is wiped at its finish.
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    const uint8_t *opened = r.Payload.Data;
    ASSERT_EQ(sessionFinishRecord(s, false), XTLS_OK);
    EXPECT_TRUE(zero(opened, 500));

    // Destroy wipes what is left in the plain and scratch queues.
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    // This record is opened but not finished, so its 700 bytes are in the scratch queue when the
    // session is destroyed.
    opened = r.Payload.Data;
    // Taken again, because the front is now the 500 bytes that remain. The pointer saved earlier
    // leads to the part already consumed.
    ASSERT_TRUE(tuzTlsSessionPlainFront(s, &front));
    sessionFreeHook = onFree;
    tuzTlsSessionDestroy(s);
    sessionFreeHook = nullptr;
    s = nullptr;
    EXPECT_TRUE(zero(front.Data, 500));
    EXPECT_TRUE(zero(opened, 700));
    EXPECT_TRUE(gFreed.allZero);
    // The session was made without a role tail, so the block is the bare struct.
    EXPECT_EQ(gFreed.size, sizeof(xtlssession));
}

// ---- Alerts and close ----

TEST_F(SessionTest, PeerCloseNotifyIsAnsweredAndClosesOnceDrained)
{
    // A client answers the peer's close_notify at once.
    make(XTLS_FEED_LIMIT_DEFAULT, XTLS_SEND_LIMIT_DEFAULT, XTLS_PLAIN_LIMIT_DEFAULT, XTLS_CLIENT);
    ready();
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes{7}));
    feed(peer.seal(XTLS_RECORD_ALERT, alertBody(1, 0)));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    ASSERT_EQ(handleNextAlert(), XTLS_OK);
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_CLOSING);
    // The peer has finished sending, so no more input is expected; only the queued answer still
    // has to leave.
    EXPECT_EQ(tuzTlsSessionWait(s), (uint32_t)XTLS_WAIT_OUTPUT);
    xtlsalertlevel level;
    uint8_t alert = 99;
    ASSERT_TRUE(tuzTlsSessionPeerAlert(s, &level, &alert));
    EXPECT_EQ(level, XTLS_ALERT_WARNING);
    EXPECT_EQ(alert, 0);
    // Pending plaintext is still readable, then CLOSED.
    EXPECT_EQ(readAll(), Bytes{7});
    size_t n;
    uint8_t buffer[4];
    EXPECT_EQ(tuzTlsSessionRead(s, buffer, 4, &n), XTLS_CLOSED);
    size_t written;
    EXPECT_EQ(tuzTlsSessionWrite(s, "x", 1, &written), XTLS_CLOSED);
    // Sending the answer was the last thing owed, so consuming it here is what moves the session
    // from CLOSING to CLOSED.
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, alertBody(1, 0));
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_CLOSED);
    EXPECT_EQ(tuzTlsSessionWait(s), 0u);
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_CLOSED);
    EXPECT_EQ(tuzTlsSessionEof(s), XTLS_CLOSED);
}

// In TLS 1.3 a close_notify ends one direction only. A READY server may therefore finish its reply
// and closes when the application asks, while the client in the test above answers at once.
TEST_F(SessionTest, ServerKeepsWritingAfterATls13CloseNotifyUntilItCloses)
{
    ready();
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes{7}));
    feed(peer.seal(XTLS_RECORD_ALERT, alertBody(1, 0)));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    ASSERT_EQ(handleNextAlert(), XTLS_OK);
    // Only the peer's direction ended: nothing answered yet, writes go on.
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_READY);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(readAll(), Bytes{7});
    size_t n;
    uint8_t buffer[4];
    // Reading ends once the plaintext received before the alert is used up, even though the
    // session is still READY for writing.
    EXPECT_EQ(tuzTlsSessionRead(s, buffer, 4, &n), XTLS_CLOSED);
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(s, "answer", 6, &written), XTLS_OK);
    EXPECT_EQ(written, 6u);
    // The peer's close_notify has already arrived, so there is nothing left to wait for, and
    // draining the output brings the session to CLOSED.
    ASSERT_EQ(tuzTlsSessionClose(s), XTLS_OK);
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].body, (Bytes{'a', 'n', 's', 'w', 'e', 'r'}));
    EXPECT_EQ(out[1].body, alertBody(1, 0));
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_CLOSED);
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_CLOSED);
}

TEST_F(SessionTest, CloseFirstQueuesOnceThenWaitsForThePeer)
{
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "close-tls-session", "TLS session is not ready to close");
    ready();
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_OK);
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_CLOSING);
    // Both directions are still open ends: our alert has to leave and the peer's has to arrive.
    // Draining removes the first reason, and the second stays.
    EXPECT_EQ(tuzTlsSessionWait(s), (uint32_t)(XTLS_WAIT_OUTPUT | XTLS_WAIT_INPUT));
    // Calling again reports progress and queues nothing more, as the single record below shows. A
    // caller can thus repeat Close until it returns CLOSED.
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_AGAIN);
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, alertBody(1, 0));
    EXPECT_EQ(tuzTlsSessionWait(s), (uint32_t)XTLS_WAIT_INPUT);
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_AGAIN);
    // The peer's answer is not answered again, and closes.
    feed(peer.seal(XTLS_RECORD_ALERT, alertBody(1, 0)));
    // Our alert has gone out already, so the peer's completes the close and the handler reports
    // CLOSED at once.
    EXPECT_EQ(handleNextAlert(), XTLS_CLOSED);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_CLOSED);
}

TEST_F(SessionTest, PeerAlertsOtherThanCloseFailWithoutAnswer)
{
    struct Case {
        uint8_t level, description;
        xtlsresult result;
        cstr message;
    };
    // Level and description count together. user_canceled as a warning is ignored and the session
    // stays READY, close_notify at the fatal level is a failure and no orderly close, and any
    // other warning listed here fails too.
    const Case cases[] = {
        {1, XTLS_ALERT_USER_CANCELED, XTLS_OK, nullptr},
        {2, XTLS_ALERT_CLOSE_NOTIFY, XTLS_ERROR, "TLS peer sent a fatal alert"},
        {2, XTLS_ALERT_HANDSHAKE_FAILURE, XTLS_ERROR, "TLS peer sent a fatal alert"},
        {1, XTLS_ALERT_BAD_CERTIFICATE, XTLS_ERROR, "TLS peer sent an unsupported warning alert"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        make();
        ready();
        feed(peer.seal(XTLS_RECORD_ALERT, alertBody(c.level, c.description)));
        EXPECT_EQ(handleNextAlert(), c.result);
        if (c.message)
            expectTls(XERR_PROTOCOL, XTLS_ERROR_ALERT, "handle-tls-session-alert", c.message);
        EXPECT_EQ(tuzTlsSessionState(s), c.result == XTLS_OK ? XTLS_STATE_READY : XTLS_STATE_FAILED);
        EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
        // The alert is consumed even when handling it fails the session, so it cannot be processed
        // twice.
        EXPECT_EQ(tuzTlsSessionFeedSize(s), 0u);
        xtlsalertlevel level;
        uint8_t alert;
        ASSERT_TRUE(tuzTlsSessionPeerAlert(s, &level, &alert));
        EXPECT_EQ(alert, c.description);
        if (c.result == XTLS_OK)
            continue;
        // Failing afterwards sends nothing either: the state is final.
        EXPECT_EQ(sessionFail(s), XTLS_ERROR);
        tuzClearError();
        EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
    }
}

TEST_F(SessionTest, UserCanceledFloodCostsNothing)
{
    ready();
    // An ignored alert still passes through the feed and scratch queues. Repeating it 2000 times
    // would expose anything left behind, in bytes, blocks or queued answers.
    for (int i = 0; i < 2000; ++i) {
        feed(peer.seal(XTLS_RECORD_ALERT, alertBody(1, XTLS_ALERT_USER_CANCELED)));
        ASSERT_EQ(handleNextAlert(), XTLS_OK);
    }
    EXPECT_EQ(tuzTlsSessionFeedSize(s), 0u);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
    EXPECT_EQ(tuzTlsSessionPlainSize(s), 0u);
    EXPECT_EQ(s->Feed.Blocks + s->Scratch.Blocks, 0u);
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_READY);
}

TEST_F(SessionTest, HandleAlertTakesOnlyThePendingAlert)
{
    feed(plainRecord(XTLS_RECORD_ALERT, alertBody(1, 0)));
    // Looks like the alert that was fed, but was not obtained through sessionReadRecord, so there
    // is no pending record it could belong to.
    SessionRecord r{XTLS_RECORD_ALERT, {nullptr, 0}, false};
    EXPECT_EQ(sessionHandleAlert(s, &r), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "handle-tls-session-alert", "TLS alert is not the current pending record");
    EXPECT_EQ(sessionHandleAlert(s, nullptr), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "handle-tls-session-alert", "TLS alert record is null");
    // Before keys, our answer goes out as a plaintext record.
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    // The session is still NEW with no keys, and this server answers the close_notify immediately,
    // unlike a READY one under TLS 1.3.
    EXPECT_EQ(sessionHandleAlert(s, &r), XTLS_OK);
    Bytes wire = drain();
    EXPECT_EQ(wire, plainRecord(XTLS_RECORD_ALERT, alertBody(1, 0)));
    // A malformed alert body is a decode error.
    make();
    // An alert body has two bytes, a level and a description. This one breaks off after the first.
    feed(plainRecord(XTLS_RECORD_ALERT, Bytes{1}));
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    EXPECT_EQ(sessionHandleAlert(s, &r), XTLS_ERROR);
    checkError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_ALERT});
    EXPECT_EQ(sessionFail(s), XTLS_ERROR);
    tuzClearError();
    EXPECT_EQ(drain(), plainRecord(XTLS_RECORD_ALERT, alertBody(2, XTLS_ALERT_DECODE_ERROR)));
}

TEST_F(SessionTest, EofBeforeCloseNotifyIsATruncationWithoutAlert)
{
    ready();
    EXPECT_EQ(tuzTlsSessionEof(s), XTLS_ERROR);
    expectTls(XERR_PROTOCOL, XTLS_ERROR_TRUNCATED, "end-tls-session-input", "TLS transport ended without close_notify");
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_FAILED);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
    // The failure was reported the first time. A repeated Eof still returns an error result but
    // does not raise a new error.
    EXPECT_EQ(tuzTlsSessionEof(s), XTLS_ERROR);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzTlsSessionClose(s), XTLS_ERROR);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "close-tls-session", "TLS session has failed");

    // After the peer's close_notify, Eof completes the close of a session
    // that answered it at once.
    make(XTLS_FEED_LIMIT_DEFAULT, XTLS_SEND_LIMIT_DEFAULT, XTLS_PLAIN_LIMIT_DEFAULT, XTLS_CLIENT);
    ready();
    feed(peer.seal(XTLS_RECORD_ALERT, alertBody(1, 0)));
    ASSERT_EQ(handleNextAlert(), XTLS_OK);
    // The close_notify had arrived before the transport ended, so this is no truncation. The
    // client's own answer still has to drain before the state becomes CLOSED.
    EXPECT_EQ(tuzTlsSessionEof(s), XTLS_OK);
    EXPECT_EQ(tuzTlsSessionWait(s), (uint32_t)XTLS_WAIT_OUTPUT);
    drain();
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_CLOSED);
}

// ---- Failure ----

TEST_F(SessionTest, FailSendsOneAlertAtMost)
{
    ready();
    // Stands for the error of a failing operation. sessionFailAlert has to keep it, since it is
    // what the caller will report.
    tuz::tls::raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, "test", "first");
    EXPECT_EQ(sessionFailAlert(s, XTLS_ALERT_ILLEGAL_PARAMETER), XTLS_ERROR);
    checkError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_HANDSHAKE, "test", "first"});
    EXPECT_TRUE(s->FatalSent);
    // A second failure with another description changes nothing: FatalSent is set, so neither a
    // second alert nor another error appears.
    EXPECT_EQ(sessionFailAlert(s, XTLS_ALERT_DECODE_ERROR), XTLS_ERROR);
    checkError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_HANDSHAKE, "test", "first"});
    tuzClearError();
    std::vector<Record> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, alertBody(2, XTLS_ALERT_ILLEGAL_PARAMETER));

    // Without a root error: an internal one is made and internal_error sent.
    make();
    EXPECT_EQ(sessionFail(s), XTLS_ERROR);
    expectTls(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "fail-tls-session", "TLS session failed without a root error");
    EXPECT_EQ(drain(), plainRecord(XTLS_RECORD_ALERT, alertBody(2, XTLS_ALERT_INTERNAL_ERROR)));

    // A truncation never sends one.
    make();
    tuz::tls::raise(XERR_PROTOCOL, XTLS_ERROR_TRUNCATED, "test", "cut");
    // The alert asked for is left out, because a truncation means that the transport has already
    // ended.
    EXPECT_EQ(sessionFailAlert(s, XTLS_ALERT_DECODE_ERROR), XTLS_ERROR);
    tuzClearError();
    EXPECT_EQ(tuzTlsSessionSendSize(s), 0u);
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_FAILED);
    EXPECT_EQ(sessionFail(nullptr), XTLS_ERROR);
}

TEST_F(SessionTest, FatalAlertThatDoesNotFitIsDropped)
{
    make(XTLS_FEED_LIMIT_DEFAULT, 18437);
    // The queue is filled to its last byte, so even the 7 bytes of a plaintext alert find no room.
    ASSERT_EQ(sessionQueueSend(s, Bytes(18437, 0).data(), 18437), XTLS_OK);
    tuz::tls::raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, "test", "x");
    EXPECT_EQ(sessionFail(s), XTLS_ERROR);
    checkError({XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_HANDSHAKE, "test", "x"});
    tuzClearError();
    // Records what was really queued, not what was tried. The session fails all the same, and the
    // first error is kept.
    EXPECT_FALSE(s->FatalSent);
    EXPECT_EQ(tuzTlsSessionState(s), XTLS_STATE_FAILED);
    EXPECT_EQ(tuzTlsSessionSendSize(s), 18437u);
}

// The caller frees the result with tuzErrorFree. Passing an error as cause does not hand it over:
// the chain at the end of the next test frees all three errors, outermost first.
xerror *build(xerrkind kind, cstr domain, int32_t code, cstr operation, const xerror *cause = nullptr)
{
    xerrordesc desc{kind, code, 0, domain, operation, "m", nullptr, cause};
    return tuzErrorBuild(&desc);
}

// The alert is chosen from kind, domain, code and, for some codes, the operation. CIPHER and
// VERIFY each appear twice with different operations and different alerts. The last two rows
// change the kind or the domain, and both fall back to internal_error.
TEST(SessionFailure, AlertFollowsTheErrorThatFailed)
{
    struct Case {
        xerrkind kind;
        cstr domain;
        int32_t code;
        cstr operation;
        uint8_t alert;
    };
    const cstr tls = TUZ_TLS_DOMAIN;
    const Case cases[] = {
        {XERR_PROTOCOL, tls, XTLS_ERROR_VERSION, "x", XTLS_ALERT_PROTOCOL_VERSION},
        {XERR_PROTOCOL, tls, XTLS_ERROR_RECORD_VERSION, "x", XTLS_ALERT_PROTOCOL_VERSION},
        {XERR_PROTOCOL, tls, XTLS_ERROR_RECORD_TYPE, "x", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_STATE, "x", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_HANDSHAKE, "x", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_CLOSED, "x", XTLS_ALERT_UNEXPECTED_MESSAGE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_RECORD_SIZE, "x", XTLS_ALERT_RECORD_OVERFLOW},
        {XERR_PROTOCOL, tls, XTLS_ERROR_ALERT, "x", XTLS_ALERT_DECODE_ERROR},
        {XERR_PROTOCOL, tls, XTLS_ERROR_EXTENSION, "x", XTLS_ALERT_DECODE_ERROR},
        {XERR_PROTOCOL, tls, XTLS_ERROR_NEGOTIATION, "x", XTLS_ALERT_HANDSHAKE_FAILURE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_KEY_EXCHANGE, "x", XTLS_ALERT_HANDSHAKE_FAILURE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_CIPHER, "select-tls-cipher", XTLS_ALERT_HANDSHAKE_FAILURE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_CIPHER, "open-record", XTLS_ALERT_BAD_RECORD_MAC},
        {XERR_PROTOCOL, tls, XTLS_ERROR_CERTIFICATE, "x", XTLS_ALERT_BAD_CERTIFICATE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_VERIFY, "x", XTLS_ALERT_DECRYPT_ERROR},
        {XERR_PROTOCOL, tls, XTLS_ERROR_VERIFY, "verify-tls-peer", XTLS_ALERT_BAD_CERTIFICATE},
        {XERR_PROTOCOL, tls, XTLS_ERROR_RESUME, "x", XTLS_ALERT_DECRYPT_ERROR},
        {XERR_PROTOCOL, tls, XTLS_ERROR_LIMIT, "x", XTLS_ALERT_INTERNAL_ERROR},
        {XERR_PROTOCOL, tls, XTLS_ERROR_TRUNCATED, "x", XTLS_ALERT_INTERNAL_ERROR},
        {XERR_RANGE, tls, XTLS_ERROR_RECORD_SIZE, "x", XTLS_ALERT_INTERNAL_ERROR},
        {XERR_PROTOCOL, "tuz.other", XTLS_ERROR_VERSION, "x", XTLS_ALERT_INTERNAL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.operation);
        xerror *e = build(c.kind, c.domain, c.code, c.operation);
        EXPECT_EQ(sessionFailureAlert(e), c.alert);
        tuzErrorFree(e);
    }
    EXPECT_EQ(sessionFailureAlert(nullptr), XTLS_ALERT_INTERNAL_ERROR);

    // A chain that reached no trust anchor: unknown_ca, through either code.
    xerror *path = build(XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_PATH_BUILD, "build-x509-path");
    xerror *verify = build(XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_VERIFY, "verify-tls-peer", path);
    xerror *certificate = build(XERR_PROTOCOL, TUZ_TLS_DOMAIN, XTLS_ERROR_CERTIFICATE, "x", verify);
    // The code and operation alone would give bad_certificate, as in the table. The path error
    // found in the cause chain turns it into unknown_ca, here one level down and in the next check
    // two.
    EXPECT_EQ(sessionFailureAlert(verify), XTLS_ALERT_UNKNOWN_CA);
    EXPECT_EQ(sessionFailureAlert(certificate), XTLS_ALERT_UNKNOWN_CA);
    tuzErrorFree(certificate);
    tuzErrorFree(verify);
    tuzErrorFree(path);
}

// ---- Ownership traces ----

struct Seen {
    std::vector<tuzownershipref> refs;
};

// Stores each reference it is given and accepts it, so the number collected equals the number of
// edges the trace reported.
bool collect(tuzownershipref ref, ptr context)
{
    static_cast<Seen *>(context)->refs.push_back(ref);
    return true;
}

TEST_F(SessionTest, TracesWalkTheQueuesAndRefuseWhatTheyCannotVouchFor)
{
    ready();
    // The first record ends up in the plain queue. The second is opened but not finished, so it is
    // in scratch while its ciphertext stays in the feed. With the send below, all four queues hold
    // blocks.
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(100, 1)));
    feed(peer.seal(XTLS_RECORD_APPLICATION_DATA, Bytes(100, 2)));
    SessionRecord r;
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK);
    ASSERT_EQ(sessionFinishRecord(s, true), XTLS_OK);
    ASSERT_EQ(sessionReadRecord(s, &r), XTLS_OK); // one record in scratch
    ASSERT_EQ(sessionQueueSend(s, "abc", 3), XTLS_OK);
    Seen seen;
    ASSERT_TRUE(tuzTlsSessionBufferOwnershipTrace(s, collect, &seen));
    size_t blocks = s->Feed.Blocks + s->Send.Blocks + s->Plain.Blocks + s->Scratch.Blocks;
    EXPECT_EQ(seen.refs.size(), blocks); // one pool edge per pooled block
    for (const tuzownershipref &ref : seen.refs)
        EXPECT_EQ(ref.Data, tuzNetBufPoolOwnership(pool).Data);
    Seen full;
    // The session has no role state, so the full trace has nothing to add and must report the same
    // number of edges.
    EXPECT_TRUE(tuzTlsSessionOwnershipTrace(s, collect, &full));
    EXPECT_EQ(full.refs.size(), seen.refs.size());

    // An unknown role cannot vouch for its state; a borrowed input is opaque.
    s->DestroyRole = [](xtlssession *, void *) {};
    EXPECT_FALSE(tuzTlsSessionOwnershipTrace(s, collect, &full));
    // Removed again so that the next refusal can come only from the borrowed bytes, and not from
    // the role.
    s->DestroyRole = nullptr;
    static const uint8_t borrowed[] = {1};
    ASSERT_EQ(tuzTlsSessionFeedBorrow(s, borrowed, 1), XTLS_OK);
    EXPECT_FALSE(tuzTlsSessionBufferOwnershipTrace(s, collect, &seen));
    EXPECT_FALSE(tuzTlsSessionBufferOwnershipTrace(nullptr, collect, &seen));
    EXPECT_FALSE(tuzTlsSessionBufferOwnershipTrace(s, nullptr, &seen));
    // A trace that refuses just returns false, null arguments included, and leaves no error
    // behind.
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(SessionQueries, NullSessionRaisesUnderEachTag)
{
    // A null session has to return a neutral value and raise an error under the function's own
    // tag. For the state that value is FAILED, so a caller who skips the error check does not take
    // the session for a usable one.
    struct Case {
        bool (*call)();
        cstr operation;
    };
    const Case cases[] = {
        {[] { return tuzTlsSessionRole(nullptr) == 0; }, "get-tls-session-role"},
        {[] { return tuzTlsSessionState(nullptr) == XTLS_STATE_FAILED; }, "get-tls-session-state"},
        {[] { return tuzTlsSessionVersion(nullptr) == 0; }, "get-tls-session-version"},
        {[] { return tuzTlsSessionCipher(nullptr) == 0; }, "get-tls-session-cipher"},
        {[] { return tuzTlsSessionWait(nullptr) == 0; }, "get-tls-session-wait"},
        {[] { return tuzTlsSessionContext(nullptr) == nullptr; }, "get-tls-session-context"},
        {[] { return tuzTlsSessionFeedSize(nullptr) == 0; }, "get-tls-session-feed-size"},
        {[] { return tuzTlsSessionSendSize(nullptr) == 0; }, "get-tls-session-send-size"},
        {[] { return tuzTlsSessionPlainSize(nullptr) == 0; }, "get-tls-session-plain-size"},
        {[] { return tuzTlsSessionSendSpanCount(nullptr) == 0; }, "get-tls-session-send-span-count"},
        {[] { return tuzTlsSessionPlainSpanCount(nullptr) == 0; }, "get-tls-session-plain-span-count"},
        {[] { return !tuzTlsSessionSendConsume(nullptr, 0); }, "consume-tls-session-send"},
        {[] { return tuzTlsSessionClose(nullptr) == XTLS_ERROR; }, "close-tls-session"},
        {[] { return tuzTlsSessionEof(nullptr) == XTLS_ERROR; }, "end-tls-session-input"},
        {[] {
             size_t n;
             return tuzTlsSessionWrite(nullptr, "x", 1, &n) == XTLS_ERROR;
         },
         "write-tls-session"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_TRUE(c.call());
        expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, c.operation, "TLS session is null");
    }
}

}  // namespace
