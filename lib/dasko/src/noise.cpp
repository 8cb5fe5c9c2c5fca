// Noise_IK_25519_ChaChaPoly_SHA256: the symmetric state (MixHash, MixKey,
// EncryptAndHash, DecryptAndHash, Split) and the two messages of IK
//   <- s
//   -> e, es, s, ss
//   <- e, ee, se
// Write and Read build on the private copy Work and adopt it only on
// success; Work and the message scratch are erased on every return.
#include "crypto_internal.h"
#include "noise_internal.h"

#include <tuz/crypto.h>
#include <tuz/hash.h>

#include <cstring>
#include <initializer_list>

using namespace dasko::crypto;
using namespace dasko::noise;

namespace {

constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_SHA256";
static_assert(sizeof kProtocolName - 1 == kKey, "the name is h itself, not hashed");

constexpr size_t kTag = DASKO_TAG_SIZE;
constexpr size_t kMessage1Fixed = 2 * kKey + 2 * kTag; // e, encrypted s, tag of the parameters
constexpr size_t kMessage2Fixed = kKey + kTag;

bool mixHash(State &st, const void *data, size_t size)
{
    xsha256 sha;
    Wipe wipe{&sha, sizeof sha};
    tuzSha256Init(&sha);
    return tuzSha256Update(&sha, st.h, kKey) && tuzSha256Update(&sha, data, size) && tuzSha256Final(&sha, st.h);
}

// HKDF-SHA256 with salt ck and empty info, 64 bytes: the Noise HKDF with two outputs.
bool hkdf(const uint8_t *ck, const uint8_t *ikm, size_t ikmSize, uint8_t out[2 * kKey])
{
    uint8_t prk[kKey];
    Wipe wipe{prk, sizeof prk};
    return primitives().hkdfExtract(ck, kKey, ikm, ikmSize, prk) &&
           primitives().hkdfExpand(prk, kKey, nullptr, 0, out, 2 * kKey);
}

bool mixKey(State &st, const uint8_t *ikm)
{
    uint8_t out[2 * kKey];
    Wipe wipe{out, sizeof out};
    if (!hkdf(st.ck, ikm, kKey, out))
        return false;
    std::memcpy(st.ck, out, kKey);
    std::memcpy(st.k, out + kKey, kKey);
    st.n = 0;
    return true;
}

// MixKey(DH(private, public)); an all-zero shared secret is refused.
bool mixDh(State &st, const uint8_t *privateKey, const uint8_t *publicKey)
{
    uint8_t shared[kKey];
    Wipe wipe{shared, sizeof shared};
    return primitives().x25519Shared(privateKey, publicKey, shared) && mixKey(st, shared);
}

bool encryptAndHash(State &st, const void *plain, size_t size, uint8_t *out)
{
    if (st.n == UINT64_MAX)
        return false;
    uint8_t nonce[12];
    nonceFor(st.n, nonce);
    if (!primitives().seal(st.k, nonce, st.h, kKey, plain, size, out, size + kTag))
        return false;
    st.n++;
    return mixHash(st, out, size + kTag);
}

bool decryptAndHash(State &st, const uint8_t *in, size_t size, uint8_t *out)
{
    if (st.n == UINT64_MAX)
        return false;
    uint8_t nonce[12];
    nonceFor(st.n, nonce);
    if (!primitives().open(st.k, nonce, st.h, kKey, in, size, out, size - kTag))
        return false;
    st.n++;
    return mixHash(st, in, size);
}

// The transport keys; every handshake secret but h goes.
bool split(State &st, daskorole role)
{
    uint8_t out[2 * kKey];
    Wipe wipe{out, sizeof out};
    if (!hkdf(st.ck, nullptr, 0, out))
        return false;
    bool initiator = role == DASKO_INITIATOR;
    std::memcpy(st.sendKey, initiator ? out : out + kKey, kKey);
    std::memcpy(st.receiveKey, initiator ? out + kKey : out, kKey);
    for (uint8_t *secret : {st.e, st.s, st.ck, st.k})
        tuzSecureZeroRaw(secret, kKey);
    return true;
}

bool writeMessage(daskonoise &noise, const void *parameters, size_t size, uint8_t *msg)
{
    State &st = noise.Work;
    std::memcpy(msg, st.ePublic, kKey);
    if (!mixHash(st, st.ePublic, kKey))
        return false;
    if (noise.Role == DASKO_INITIATOR)
        return mixDh(st, st.e, st.rs) && encryptAndHash(st, st.sPublic, kKey, msg + kKey) &&
               mixDh(st, st.s, st.rs) && encryptAndHash(st, parameters, size, msg + 2 * kKey + kTag);
    return mixDh(st, st.e, st.re) && mixDh(st, st.e, st.rs) && encryptAndHash(st, parameters, size, msg + kKey) &&
           split(st, noise.Role);
}

bool readMessage(daskonoise &noise, const uint8_t *msg, size_t size)
{
    State &st = noise.Work;
    std::memcpy(st.re, msg, kKey);
    if (!mixHash(st, st.re, kKey))
        return false;
    if (noise.Role == DASKO_RESPONDER) {
        if (!mixDh(st, st.s, st.re) || !decryptAndHash(st, msg + kKey, kKey + kTag, st.rs) ||
            !mixDh(st, st.s, st.rs))
            return false;
        st.parameterSize = size - kMessage1Fixed;
        return decryptAndHash(st, msg + 2 * kKey + kTag, st.parameterSize + kTag, st.parameters);
    }
    st.parameterSize = size - kMessage2Fixed;
    return mixDh(st, st.e, st.re) && mixDh(st, st.s, st.re) &&
           decryptAndHash(st, msg + kKey, st.parameterSize + kTag, st.parameters);
}

// The pin in constant time, then the host's trust: both when both are set.
bool peerTrusted(const daskonoise &noise)
{
    const uint8_t *rs = noise.Work.rs;
    if (noise.HasPin && !tuzConstTimeEqual(rs, noise.Pin, kKey))
        return false;
    return !noise.Trust || noise.Trust(rs, noise.TrustContext);
}

bool writesNow(const daskonoise &noise)
{
    return noise.State.index == (noise.Role == DASKO_INITIATOR ? 0u : 1u);
}

bool initialise(daskonoise &noise, const daskonoiseconfig &config)
{
    State &st = noise.State;
    if (!primitives().random(st.e, kKey) || !primitives().x25519Public(st.s, st.sPublic) ||
        !primitives().x25519Public(st.e, st.ePublic))
        return false;
    std::memcpy(st.h, kProtocolName, kKey);
    std::memcpy(st.ck, st.h, kKey);
    const uint8_t *responderStatic = noise.Role == DASKO_INITIATOR ? noise.Pin : st.sPublic;
    return mixHash(st, config.Prologue, config.PrologueSize) && mixHash(st, responderStatic, kKey);
}

} // namespace

extern "C" {

size_t tuzRudpNoiseAllocationSize(void) { return sizeof(daskonoise); }

daskoresult tuzRudpNoiseCreate(const daskonoiseconfig *config, daskonoise **noise)
{
    if (!config || !noise)
        return DASKO_ARGUMENT;
    const daskonoiseconfig c = *config;
    bool initiator = c.Role == DASKO_INITIATOR, responder = c.Role == DASKO_RESPONDER;
    if (!c.StaticPrivate || (!initiator && !responder) || (initiator && !c.PeerPublic) ||
        (responder && !c.PeerPublic && !c.Trust) || c.PrologueSize > DASKO_NOISE_PROLOGUE_MAX ||
        (!c.Prologue && c.PrologueSize))
        return DASKO_ARGUMENT;
    auto *n = static_cast<daskonoise *>(tuzCalloc(1, sizeof(daskonoise)));
    if (!n)
        return DASKO_NO_MEMORY;
    n->Role = c.Role;
    n->Trust = c.Trust;
    n->TrustContext = c.TrustContext;
    std::memcpy(n->State.s, c.StaticPrivate, kKey);
    if (c.PeerPublic) {
        n->HasPin = true;
        std::memcpy(n->Pin, c.PeerPublic, kKey);
        if (initiator)
            std::memcpy(n->State.rs, c.PeerPublic, kKey);
    }
    if (!initialise(*n, c)) {
        tuzRudpNoiseDestroy(n);
        return DASKO_IO_ERROR;
    }
    *noise = n;
    return DASKO_OK;
}

void tuzRudpNoiseDestroy(daskonoise *noise)
{
    if (!noise)
        return;
    tuzSecureZeroRaw(noise, sizeof *noise);
    tuzFree(noise);
}

daskoresult tuzRudpNoiseInfo(const daskonoise *noise, daskonoiseinfo *info)
{
    if (!noise || !info)
        return DASKO_ARGUMENT;
    const State &st = noise->State;
    daskonoiseinfo out = {};
    out.MessageIndex = st.index;
    out.Complete = st.index == 2;
    out.PeerVerified = st.peerVerified;
    out.KeysTaken = noise->KeysTaken;
    out.PeerParameterSize = st.peerVerified ? st.parameterSize : 0;
    if (st.peerVerified)
        std::memcpy(out.PeerPublic, st.rs, kKey);
    if (out.Complete)
        std::memcpy(out.HandshakeHash, st.h, kKey);
    *info = out;
    return DASKO_OK;
}

daskoresult tuzRudpNoiseWrite(daskonoise *noise, const void *parameters, size_t parameterSize, void *output,
                              size_t capacity, size_t *written)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!noise || !output || (!parameters && parameterSize))
        return DASKO_ARGUMENT;
    if (parameterSize > DASKO_NOISE_PARAMETERS_MAX)
        return DASKO_LIMIT;
    if (noise->State.index == 2)
        return DASKO_DONE;
    if (!writesNow(*noise))
        return DASKO_BACKPRESSURE;
    size_t size = parameterSize + (noise->Role == DASKO_INITIATOR ? kMessage1Fixed : kMessage2Fixed);
    if (capacity < size)
        return DASKO_LIMIT;
    Wipe wipeWork{&noise->Work, sizeof noise->Work};
    Wipe wipeMessage{noise->Message, sizeof noise->Message};
    noise->Work = noise->State;
    if (!writeMessage(*noise, parameters, parameterSize, noise->Message))
        return DASKO_IO_ERROR;
    noise->Work.index++;
    noise->State = noise->Work;
    std::memcpy(output, noise->Message, size);
    *written = size;
    return DASKO_OK;
}

daskoresult tuzRudpNoiseRead(daskonoise *noise, const void *message, size_t messageSize)
{
    if (!noise || !message)
        return DASKO_ARGUMENT;
    if (noise->State.index == 2)
        return DASKO_DONE;
    if (noise->State.index != (noise->Role == DASKO_INITIATOR ? 1u : 0u))
        return DASKO_BACKPRESSURE;
    size_t fixed = noise->Role == DASKO_INITIATOR ? kMessage2Fixed : kMessage1Fixed;
    if (messageSize < fixed)
        return DASKO_TRUNCATED;
    if (messageSize > fixed + DASKO_NOISE_PARAMETERS_MAX)
        return DASKO_LIMIT;
    Wipe wipeWork{&noise->Work, sizeof noise->Work};
    noise->Work = noise->State;
    if (!readMessage(*noise, static_cast<const uint8_t *>(message), messageSize) || !peerTrusted(*noise))
        return DASKO_AUTH_FAILED;
    noise->Work.peerVerified = true;
    if (noise->Role == DASKO_INITIATOR && !split(noise->Work, noise->Role))
        return DASKO_AUTH_FAILED;
    noise->Work.index++;
    noise->State = noise->Work;
    return DASKO_OK;
}

daskoresult tuzRudpNoisePeerParameters(const daskonoise *noise, void *output, size_t capacity, size_t *written)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!noise || (!output && capacity))
        return DASKO_ARGUMENT;
    const State &st = noise->State;
    if (st.index != 2 || !st.peerVerified)
        return DASKO_BACKPRESSURE;
    if (capacity < st.parameterSize)
        return DASKO_LIMIT;
    if (st.parameterSize)
        std::memcpy(output, st.parameters, st.parameterSize);
    *written = st.parameterSize;
    return DASKO_OK;
}

daskoresult tuzRudpNoiseCreateCipher(daskonoise *noise, const void *localId, const void *peerId,
                                     uint64_t packetLimit, daskocipher **cipher)
{
    if (!noise || !cipher)
        return DASKO_ARGUMENT;
    State &st = noise->State;
    if (st.index != 2 || !st.peerVerified)
        return DASKO_BACKPRESSURE;
    if (noise->KeysTaken)
        return DASKO_DONE;
    if (daskoresult r = tuzRudpCipherCreate(st.sendKey, st.receiveKey, localId, peerId, packetLimit, cipher))
        return r;
    noise->KeysTaken = true;
    tuzSecureZeroRaw(st.sendKey, kKey);
    tuzSecureZeroRaw(st.receiveKey, kKey);
    return DASKO_OK;
}

} // extern "C"
