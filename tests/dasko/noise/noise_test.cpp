// The Noise IK handshake state: a full handshake, call order, sizes, forged
// flights that leave the state live, pin and trust, keys moved once, erased
// scratch and failing primitives.
#include "dasko/noise/noise_fixtures.h"

#include "noise_internal.h"

#include <tuz/error.h>

#include <gtest/gtest.h>

using namespace dasko_test;

namespace {

// Holds both ends of one handshake: i is built from the first config and r from the second. Tests
// carry flights between them by hand, so a flight can be altered, repeated or withheld on the way.
struct Handshake {
    Bytes responderPublic = publicOf(kResponderStatic);
    Bytes initiatorPublic = publicOf(kInitiatorStatic);
    // Null until create succeeds. The destructor hands them on as they are, and destroying null is
    // allowed, as the configuration test also exercises.
    daskonoise *i = nullptr, *r = nullptr;
    // EXPECT is used rather than ASSERT because a fatal assertion returns from the function, which
    // a constructor does not permit.
    Handshake(daskonoiseconfig ic, daskonoiseconfig rc)
    {
        EXPECT_EQ(tuzRudpNoiseCreate(&ic, &i), DASKO_OK);
        EXPECT_EQ(tuzRudpNoiseCreate(&rc, &r), DASKO_OK);
    }
    // The temporary key that the initiator pins lives until the delegated constructor returns, so
    // both create calls run while the config's pointer is still valid. The responder has no pin
    // and relies on trustAll alone.
    Handshake() : Handshake(initiatorConfig(publicOf(kResponderStatic)), responderConfig(nullptr, trustAll)) {}
    ~Handshake()
    {
        tuzRudpNoiseDestroy(i);
        tuzRudpNoiseDestroy(r);
    }
    static bool trustAll(const uint8_t *, void *) { return true; }
};

bool sameInfo(const daskonoiseinfo &a, const daskonoiseinfo &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads the handshake's internals directly: both the working state and the message buffer must be
// all zero bytes. It is applied after failed calls as well as successful ones, since either could
// leave secrets behind.
bool scratchErased(const daskonoise *n)
{
    dasko::noise::State zero = {};
    Bytes zeroMessage(sizeof n->Message, 0);
    return std::memcmp(&n->Work, &zero, sizeof zero) == 0 &&
           std::memcmp(n->Message, zeroMessage.data(), sizeof n->Message) == 0;
}

// Runs one whole handshake with 32 bytes of parameters each way, then checks in turn what each
// side learned, the parameters it received, the derived keys and one sealed packet.
TEST(DaskoNoise, HandshakeAgreesOnHashAndMirroredKeys)
{
    Handshake h;
    Bytes p1 = fields({{1, 8}, {2, 8}, {3, 8}, {4, 8}}), p2 = fields({{5, 8}, {6, 8}, {7, 8}, {8, 8}});
    Bytes m1 = writeFlight(h.i, p1);
    // An IK first flight is a 32-byte ephemeral key, a 32-byte static key with its 16-byte tag,
    // and the payload with its own tag: 32 + 48 + 32 + 16 = 128.
    EXPECT_EQ(m1.size(), 128u);
    EXPECT_EQ(infoOf(h.i).MessageIndex, 1u);
    ASSERT_EQ(tuzRudpNoiseRead(h.r, m1.data(), m1.size()), DASKO_OK);
    daskonoiseinfo ri = infoOf(h.r);
    // The responder already knows who is calling after message 1, but the handshake is complete
    // for it only once it has written message 2. Until then the hash is reported as zeros.
    EXPECT_TRUE(ri.PeerVerified);
    EXPECT_FALSE(ri.Complete);
    EXPECT_EQ(Bytes(ri.PeerPublic, ri.PeerPublic + 32), h.initiatorPublic);
    EXPECT_EQ(Bytes(ri.HandshakeHash, ri.HandshakeHash + 32), Bytes(32, 0));
    Bytes m2 = writeFlight(h.r, p2);
    // The second flight carries no static key, so it is 32 + 32 + 16 = 80 bytes.
    EXPECT_EQ(m2.size(), 80u);
    ASSERT_EQ(tuzRudpNoiseRead(h.i, m2.data(), m2.size()), DASKO_OK);

    daskonoiseinfo ii = infoOf(h.i);
    ri = infoOf(h.r);
    EXPECT_TRUE(ii.Complete && ri.Complete && ii.PeerVerified);
    EXPECT_EQ(Bytes(ii.HandshakeHash, ii.HandshakeHash + 32), Bytes(ri.HandshakeHash, ri.HandshakeHash + 32));
    // Equal hashes alone would also hold if both were still the zeros reported before completion,
    // so that case is excluded here.
    EXPECT_NE(Bytes(ii.HandshakeHash, ii.HandshakeHash + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(ii.PeerPublic, ii.PeerPublic + 32), h.responderPublic);
    EXPECT_EQ(ii.PeerParameterSize, 32u);

    Bytes got(32);
    size_t written = 0;
    ASSERT_EQ(tuzRudpNoisePeerParameters(h.r, got.data(), got.size(), &written), DASKO_OK);
    EXPECT_EQ(got, p1);
    ASSERT_EQ(tuzRudpNoisePeerParameters(h.i, got.data(), got.size(), &written), DASKO_OK);
    EXPECT_EQ(got, p2);
    // One byte less than the 32 needed is refused outright, and the count drops to 0 instead of
    // reporting a partial copy.
    EXPECT_EQ(tuzRudpNoisePeerParameters(h.i, got.data(), 31, &written), DASKO_LIMIT);
    EXPECT_EQ(written, 0u);

    // Each side's send key is the other's receive key: packets flow both ways.
    Bytes idI(16, 1), idR(16, 2);
    daskocipher *ci, *cr;
    // Each side passes its own id first and the peer's second, so the two calls have the ids
    // swapped.
    ASSERT_EQ(tuzRudpNoiseCreateCipher(h.i, idI.data(), idR.data(), 0, &ci), DASKO_OK);
    ASSERT_EQ(tuzRudpNoiseCreateCipher(h.r, idR.data(), idI.data(), 0, &cr), DASKO_OK);
    EXPECT_EQ(std::memcmp(ci->SendKey, cr->ReceiveKey, 32), 0);
    EXPECT_EQ(std::memcmp(ci->ReceiveKey, cr->SendKey, 32), 0);
    // The two directions must use different keys; a cipher with one key for both would still pass
    // the mirror checks above.
    EXPECT_NE(std::memcmp(ci->SendKey, ci->ReceiveKey, 32), 0);
    // Keys can be taken once. This refusal must also leave ci alone, because the packet below is
    // still sealed with the cipher from the first call.
    EXPECT_EQ(tuzRudpNoiseCreateCipher(h.i, idI.data(), idR.data(), 0, &ci), DASKO_DONE);
    EXPECT_TRUE(infoOf(h.i).KeysTaken);
    EXPECT_EQ(Bytes(h.i->State.sendKey, h.i->State.sendKey + 32), Bytes(32, 0)); // the copies are gone
    EXPECT_EQ(Bytes(h.i->State.s, h.i->State.s + 32), Bytes(32, 0));
    Bytes out(1200), plain(1200);
    size_t n = 0, m = 0;
    ASSERT_EQ(tuzRudpCipherSeal(ci, ping().data(), 4, out.data(), out.size(), &n), DASKO_OK);
    EXPECT_EQ(tuzRudpCipherOpen(cr, out.data(), n, plain.data(), plain.size(), &m), DASKO_OK);
    tuzRudpCipherDestroy(ci);
    tuzRudpCipherDestroy(cr);
}

// Walks both sides through the handshake and tries a wrong call at each stage. Each refusal has to
// leave the state usable, because the next valid step is then made on the same objects.
TEST(DaskoNoise, CallOrderAndSizes)
{
    Handshake h;
    Bytes out(400);
    // Starts nonzero so that the zero check below shows that a refusal cleared it.
    size_t written = 1;
    Bytes big(257, 0);
    // Parameters may take at most 256 bytes, so 257 is the first size refused, although out has
    // room for the whole flight.
    EXPECT_EQ(tuzRudpNoiseWrite(h.i, big.data(), big.size(), out.data(), out.size(), &written), DASKO_LIMIT);
    EXPECT_EQ(tuzRudpNoiseWrite(h.r, nullptr, 0, out.data(), out.size(), &written), DASKO_BACKPRESSURE);
    // 48 bytes is a valid length for message 2, so it is the order that is refused here: the
    // initiator has to write first.
    EXPECT_EQ(tuzRudpNoiseRead(h.i, out.data(), 48), DASKO_BACKPRESSURE);
    // An empty first flight needs 96 bytes, so a 95-byte buffer is one short. The initiator keeps
    // its turn and writes the real flight next.
    EXPECT_EQ(tuzRudpNoiseWrite(h.i, nullptr, 0, out.data(), 95, &written), DASKO_LIMIT);
    EXPECT_EQ(written, 0u);
    Bytes m1 = writeFlight(h.i, {});
    EXPECT_EQ(m1.size(), 96u);
    EXPECT_EQ(tuzRudpNoiseWrite(h.i, nullptr, 0, out.data(), out.size(), &written), DASKO_BACKPRESSURE);

    // The longest first flight is 96 + 256 = 352 bytes; 353 is one more. For the second flight the
    // same sum gives 48 + 256 = 304, hence the 305 further down.
    Bytes long1(353, 0);
    EXPECT_EQ(tuzRudpNoiseRead(h.r, m1.data(), 95), DASKO_TRUNCATED);
    EXPECT_EQ(tuzRudpNoiseRead(h.r, long1.data(), long1.size()), DASKO_LIMIT);
    // Neither badly sized read used up the responder's turn, so the genuine flight is still
    // accepted.
    EXPECT_EQ(infoOf(h.r).MessageIndex, 0u);
    ASSERT_EQ(tuzRudpNoiseRead(h.r, m1.data(), m1.size()), DASKO_OK);
    // After message 1 the responder has to write, so a replay of that flight is out of turn rather
    // than a forgery.
    EXPECT_EQ(tuzRudpNoiseRead(h.r, m1.data(), m1.size()), DASKO_BACKPRESSURE);
    Bytes m2 = writeFlight(h.r, {});
    EXPECT_EQ(m2.size(), 48u);
    Bytes long2(305, 0);
    EXPECT_EQ(tuzRudpNoiseRead(h.i, m2.data(), 47), DASKO_TRUNCATED);
    EXPECT_EQ(tuzRudpNoiseRead(h.i, long2.data(), long2.size()), DASKO_LIMIT);
    ASSERT_EQ(tuzRudpNoiseRead(h.i, m2.data(), m2.size()), DASKO_OK);
    // Once a side is complete, both reading and writing answer DASKO_DONE instead of
    // DASKO_BACKPRESSURE, so a caller can tell finished from not yet its turn.
    EXPECT_EQ(tuzRudpNoiseRead(h.i, m2.data(), m2.size()), DASKO_DONE);
    EXPECT_EQ(tuzRudpNoiseWrite(h.i, nullptr, 0, out.data(), out.size(), &written), DASKO_DONE);
    EXPECT_EQ(tuzRudpNoiseWrite(h.r, nullptr, 0, out.data(), out.size(), &written), DASKO_DONE);
    EXPECT_EQ(infoOf(h.i).PeerParameterSize, 0u);
    // With no parameters to copy, a null buffer of size 0 is acceptable.
    EXPECT_EQ(tuzRudpNoisePeerParameters(h.i, nullptr, 0, &written), DASKO_OK);
    // The missing count pointer is reported even though the handshake is complete, so arguments
    // are checked ahead of the state.
    EXPECT_EQ(tuzRudpNoiseWrite(h.i, nullptr, 0, out.data(), out.size(), nullptr), DASKO_ARGUMENT);
}

TEST(DaskoNoise, ForgedFlightsLeaveTheHandshakeLive)
{
    Handshake h;
    daskocipher *c = nullptr;
    size_t written = 3;
    uint8_t params[8];
    EXPECT_EQ(tuzRudpNoiseCreateCipher(h.i, Bytes(16, 1).data(), Bytes(16, 2).data(), 0, &c), DASKO_BACKPRESSURE);
    Bytes m1 = writeFlight(h.i, fields({{42, 8}}));
    // Snapshot that each forged read is compared with: a failed read must not change anything the
    // info call reports.
    daskonoiseinfo before = infoOf(h.r);
    // Each region of message 1 corrupted in turn, then a low-order ephemeral key.
    for (size_t at : {0ul, 31ul, 32ul, 79ul, 80ul, m1.size() - 1}) {
        Bytes forged = m1;
        // In byte 31 this flips a bit that X25519 uses; it ignores the topmost bit of a key, which
        // 0x80 would have hit.
        forged[at] ^= 0x40;
        EXPECT_EQ(tuzRudpNoiseRead(h.r, forged.data(), forged.size()), DASKO_AUTH_FAILED) << at;
        EXPECT_TRUE(sameInfo(infoOf(h.r), before)) << at;
        EXPECT_TRUE(scratchErased(h.r)) << at;
    }
    Bytes lowOrder = m1;
    std::fill(lowOrder.begin(), lowOrder.begin() + 32, 0);
    // Clears the slot first, so that an error left by an earlier call cannot be mistaken for one
    // set by this read.
    tuzClearError();
    EXPECT_EQ(tuzRudpNoiseRead(h.r, lowOrder.data(), lowOrder.size()), DASKO_AUTH_FAILED);
    EXPECT_EQ(tuzGetError(), nullptr); // results, not the thread's error slot
    EXPECT_EQ(tuzRudpNoisePeerParameters(h.r, params, sizeof params, &written), DASKO_BACKPRESSURE);
    ASSERT_EQ(tuzRudpNoiseRead(h.r, m1.data(), m1.size()), DASKO_OK);
    // Reading message 1 is not enough to release the peer's parameters. The first test obtains
    // them only after the responder has written message 2.
    EXPECT_EQ(tuzRudpNoisePeerParameters(h.r, params, sizeof params, &written), DASKO_BACKPRESSURE);

    Bytes m2 = writeFlight(h.r, {});
    EXPECT_TRUE(scratchErased(h.r));
    Bytes forged = m2;
    // Byte 40 lies in the 16-byte tag that follows the ephemeral key in an empty second flight.
    forged[40] ^= 1;
    EXPECT_EQ(tuzRudpNoiseRead(h.i, forged.data(), forged.size()), DASKO_AUTH_FAILED);
    // The initiator still waits for message 2, which is why the untouched copy can complete the
    // handshake below.
    EXPECT_EQ(infoOf(h.i).MessageIndex, 1u);
    ASSERT_EQ(tuzRudpNoiseRead(h.i, m2.data(), m2.size()), DASKO_OK);
    EXPECT_TRUE(scratchErased(h.i));
    EXPECT_TRUE(infoOf(h.i).Complete);
}

// A trust callback with a scripted answer. It finds itself through the context pointer and records
// how often it was asked and about which key.
struct TrustProbe {
    bool answer;
    int calls = 0;
    Bytes seen;
    static bool decide(const uint8_t *key, void *context)
    {
        auto *self = static_cast<TrustProbe *>(context);
        self->calls++;
        self->seen.assign(key, key + 32);
        return self->answer;
    }
};

// When a pin and a callback are both given, both have to accept the initiator. When only one is
// given, it decides alone.
TEST(DaskoNoise, ResponderNeedsPinAndTrustToAgree)
{
    Bytes rightPin = publicOf(kInitiatorStatic), wrongPin(32, 9);
    struct Case {
        const char *name;
        const Bytes *pin;
        bool useTrust, answer;
        daskoresult expected;
    } cases[] = {
        {"pin matches, trust says no", &rightPin, true, false, DASKO_AUTH_FAILED},
        {"pin differs, trust says yes", &wrongPin, true, true, DASKO_AUTH_FAILED},
        {"pin matches, trust says yes", &rightPin, true, true, DASKO_OK},
        {"pin alone", &rightPin, false, false, DASKO_OK},
        {"wrong pin alone", &wrongPin, false, false, DASKO_AUTH_FAILED},
        {"trust alone", nullptr, true, true, DASKO_OK},
    };
    for (const Case &c : cases) {
        // Declared before the handshake, so it outlives the responder config's context pointer to
        // it.
        TrustProbe probe{c.answer, 0, {}};
        Handshake h(initiatorConfig(publicOf(kResponderStatic)),
                    responderConfig(c.pin, c.useTrust ? TrustProbe::decide : nullptr, &probe));
        Bytes m1 = writeFlight(h.i, {});
        EXPECT_EQ(tuzRudpNoiseRead(h.r, m1.data(), m1.size()), c.expected) << c.name;
        // A refused peer must not be reported as verified, even though its key was decrypted.
        EXPECT_EQ(infoOf(h.r).PeerVerified, c.expected == DASKO_OK) << c.name;
        // The table leaves open whether the callback runs when the pin has already failed. If it
        // does run, it must see the initiator's real static key.
        if (probe.calls) {
            EXPECT_EQ(probe.seen, publicOf(kInitiatorStatic)) << c.name;
        }
    }
    // A different prologue on one side breaks the first decryption.
    daskonoiseconfig other = responderConfig(&rightPin);
    // The pin is the right one, so only the prologue can cause the failure. Noise mixes the
    // prologue into the handshake hash, which authenticates each sealed field.
    other.PrologueSize = 4;
    Handshake h(initiatorConfig(publicOf(kResponderStatic)), other);
    Bytes m1 = writeFlight(h.i, {});
    EXPECT_EQ(tuzRudpNoiseRead(h.r, m1.data(), m1.size()), DASKO_AUTH_FAILED);
}

TEST(DaskoNoise, CreateRefusesIncompleteConfigurations)
{
    Bytes pin = publicOf(kResponderStatic);
    using Edit = void (*)(daskonoiseconfig &);
    // Each edit spoils one aspect of a config that would otherwise be accepted. The lambdas
    // capture nothing, so they convert to the plain function pointer type.
    const std::pair<const char *, Edit> cases[] = {
        {"no static key", [](daskonoiseconfig &c) { c.StaticPrivate = nullptr; }},
        {"role 3", [](daskonoiseconfig &c) { c.Role = (daskorole)3; }},
        {"initiator without pin", [](daskonoiseconfig &c) { c.PeerPublic = nullptr; }},
        {"responder with neither pin nor trust",
         [](daskonoiseconfig &c) {
             c.Role = DASKO_RESPONDER;
             c.PeerPublic = nullptr;
         }},
        {"prologue of 257 bytes", [](daskonoiseconfig &c) { c.PrologueSize = 257; }},
        {"null prologue with a size", [](daskonoiseconfig &c) { c.Prologue = nullptr; }},
    };
    for (auto [name, edit] : cases) {
        daskonoiseconfig c = initiatorConfig(pin);
        edit(c);
        // Any non-null address serves as a marker here and it is never dereferenced. If it is
        // unchanged afterwards, a refused create did not write its output.
        daskonoise *n = (daskonoise *)&c;
        EXPECT_EQ(tuzRudpNoiseCreate(&c, &n), DASKO_ARGUMENT) << name;
        EXPECT_EQ(n, (daskonoise *)&c) << name;
    }
    daskonoise *n = nullptr;
    EXPECT_EQ(tuzRudpNoiseCreate(nullptr, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpNoiseInfo(nullptr, nullptr), DASKO_ARGUMENT);
    EXPECT_GE(tuzRudpNoiseAllocationSize(), sizeof(daskonoise));
    tuzRudpNoiseDestroy(nullptr);
}

TEST(DaskoNoise, FailingPrimitivesAreIoErrorsThatChangeNothing)
{
    Bytes pin = publicOf(kResponderStatic);
    daskonoiseconfig c = initiatorConfig(pin);
    // The primitives form one table shared by the whole process, so a full copy is kept to undo
    // each replacement.
    dasko::crypto::Primitives saved = dasko::crypto::primitives();
    daskonoise *n = nullptr;
    dasko::crypto::primitives().random = [](void *, size_t) { return false; };
    EXPECT_EQ(tuzRudpNoiseCreate(&c, &n), DASKO_IO_ERROR);
    EXPECT_EQ(n, nullptr);
    // Restored ahead of the ASSERT, which could leave the test early and pass a broken table on to
    // later tests.
    dasko::crypto::primitives() = saved;
    ASSERT_EQ(tuzRudpNoiseCreate(&c, &n), DASKO_OK);
    dasko::crypto::primitives().seal = [](const void *, const void *, const void *, size_t, const void *, size_t,
                                          void *, size_t) { return false; };
    // The fill pattern reveals a partly written flight: on failure not one byte of the caller's
    // buffer may change.
    Bytes out(200, 0xCC);
    size_t written = 4;
    EXPECT_EQ(tuzRudpNoiseWrite(n, nullptr, 0, out.data(), out.size(), &written), DASKO_IO_ERROR);
    dasko::crypto::primitives() = saved;
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out, Bytes(200, 0xCC));
    EXPECT_EQ(infoOf(n).MessageIndex, 0u);
    EXPECT_TRUE(scratchErased(n));
    // The same handshake writes its first flight after all, so the failed attempt used nothing up.
    EXPECT_EQ(writeFlight(n, {}).size(), 96u);
    tuzRudpNoiseDestroy(n);
}

// Checks the bound X25519 functions against known answers, which the handshake tests cannot do:
// two ends sharing the same wrong arithmetic would still agree with each other.
TEST(DaskoNoise, PublishedX25519VectorsThroughThePrimitives)
{
    // RFC 7748 section 6.1.
    Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Bytes alicePublic(32), bobPublic(32), shared1(32), shared2(32);
    auto &p = dasko::crypto::primitives();
    ASSERT_TRUE(p.x25519Public(alice.data(), alicePublic.data()));
    ASSERT_TRUE(p.x25519Public(bob.data(), bobPublic.data()));
    EXPECT_EQ(alicePublic, unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bobPublic, unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    // Both directions are computed, each from one private key and the other's public key, and both
    // must reach the published secret.
    ASSERT_TRUE(p.x25519Shared(alice.data(), bobPublic.data(), shared1.data()));
    ASSERT_TRUE(p.x25519Shared(bob.data(), alicePublic.data(), shared2.data()));
    EXPECT_EQ(shared1, unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    EXPECT_EQ(shared2, shared1);
    Bytes zero(32, 0);
    EXPECT_FALSE(p.x25519Shared(alice.data(), zero.data(), shared1.data())); // low order refused
}

} // namespace
