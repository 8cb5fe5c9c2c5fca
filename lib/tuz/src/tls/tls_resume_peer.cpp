/* The peer chain a credential may carry: the reference-counted snapshot
 * (header, parsed certificates, DER views, then the DER copies, one block)
 * that a client shares between its session and the tickets it publishes,
 * attaching it to an unpublished credential, the credential's chain
 * accessors and the copy of a credential with a caller's chain under the
 * verifier's byte and count budgets. No trust is decided here. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/resume_internal.h"

namespace tuz::tls {

namespace {

// Builds certificate chains that several owners can share and ties them to resumption credentials.
// clientPeerNew copies and parses a chain into a ClientPeer, whose count is separate from that of
// any credential. resumeAttachPeer adds a reference for a credential that still has a single
// owner, and the credential's final release gives it back through clientPeerRelease.
// tuzTlsResumeWithPeerCertificatesV1 runs the whole path: budgets, chain, new credential,
// attachment, then dropping its own reference.
constexpr cstr kCopy = "copy-tls-resume-peer";

// TotalSize lies inside the block, so it is read before the wipe. Certificates and Der point into
// the same block and need no free of their own.
void destroyPeer(ClientPeer *peer)
{
    size_t size = peer->TotalSize;
    tuzSecureZero(peer, size);
    if (resumeFreeHook)
        resumeFreeHook(peer, size);
    tuzFree(peer);
}

/* The byte total of a chain, saturating instead of wrapping. */
size_t chainBytes(const xbytesview *certificates, size_t count)
{
    size_t total = 0;
    // Compares with the room left before adding. A saturated total exceeds any smaller byte budget
    // and also fails the overflow test in clientPeerNew.
    for (size_t i = 0; i < count; ++i)
        total = certificates[i].Size > SIZE_MAX - total ? SIZE_MAX : total + certificates[i].Size;
    return total;
}

}  // namespace

// Returns a chain with one reference, or null with an error raised. The DER is copied, so the
// caller's views are needed only during the call. The first certificate is taken as the leaf.
ClientPeer *clientPeerNew(const xbytesview *certificates, size_t count, cstr operation)
{
    if (!certificates || count == 0) {
        argumentError(operation, "TLS peer certificate chain is empty");
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!certificates[i].Data || certificates[i].Size == 0) {
            raise(XERR_ARGUMENT, XTLS_ERROR_CERTIFICATE, operation, "TLS peer certificate DER view is invalid");
            return nullptr;
        }
    }
    size_t bytes = chainBytes(certificates, count);
    size_t perCertificate = sizeof(xx509cert) + sizeof(xbytesview);
    size_t total = sizeof(ClientPeer);
    // Dividing keeps count * perCertificate from wrapping, and the second test relies on that
    // product, so the order of the two matters.
    if (count > (SIZE_MAX - total) / perCertificate || bytes > SIZE_MAX - total - count * perCertificate) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, "TLS peer certificate chain size overflows");
        return nullptr;
    }
    total += count * perCertificate + bytes;
    auto *peer = (ClientPeer *)tuzCalloc(1, total);
    if (!peer) {
        xerror *cause = tuzTakeError();
        raiseCause(XERR_MEMORY, XTLS_ERROR_CERTIFICATE, operation, "TLS peer certificate chain allocation failed",
                   kNoOffset, cause);
        tuzErrorFree(cause);
        return nullptr;
    }
    peer->Refs = 1;
    peer->TotalSize = total;
    peer->Count = count;
    // Both arrays come before the raw DER, whose arbitrary lengths would otherwise misalign them.
    peer->Certificates = (xx509cert *)(peer + 1);
    peer->Der = (xbytesview *)(peer->Certificates + count);
    auto *at = (uint8_t *)(peer->Der + count);
    for (size_t i = 0; i < count; ++i) {
        memcpy(at, certificates[i].Data, certificates[i].Size);
        peer->Der[i] = xbytesview{at, certificates[i].Size};
        at += certificates[i].Size;
        // Parses the copy, not the caller's bytes, so whatever the result refers to lives as long
        // as the block. On failure the parser's own error is left for the caller, and the block
        // can be destroyed directly since nobody else has seen it.
        if (!tuzX509Parse(peer->Der[i].Data, peer->Der[i].Size, &peer->Certificates[i])) {
            destroyPeer(peer);
            return nullptr;
        }
    }
    // Index 0 exists because an empty chain was refused above. A leaf without a readable public
    // key rejects the whole chain.
    if (!tuzX509PublicKey(&peer->Certificates[0], &peer->LeafKey)) {
        destroyPeer(peer);
        return nullptr;
    }
    return peer;
}

// Null is an error here, whereas clientPeerRelease accepts it silently.
ClientPeer *clientPeerRetain(ClientPeer *peer)
{
    if (!peer || tuzRefTryRetain(&peer->Refs) < 0) {
        raise(XERR_STATE, XTLS_ERROR_STATE, "retain-tls-client-peer", "TLS certificate owner reference is invalid");
        return nullptr;
    }
    return peer;
}

void clientPeerRelease(ClientPeer *peer)
{
    if (peer && tuzRefTryRelease(&peer->Refs) == 0)
        destroyPeer(peer);
}

// Works once per credential, and only while its count is exactly 1. The credential takes its own
// reference, so the caller still has to release the one it holds.
bool resumeAttachPeer(xtlsresume *resume, ClientPeer *peer)
{
    size_t refs = 0;
    /* A credential someone else may already read must stay immutable. */
    if (!resume || !peer || resume->Peer || !tuzOwnershipCountRead(&resume->Refs, &refs) || refs != 1)
        return raise(XERR_STATE, XTLS_ERROR_STATE, "attach-tls-resume-peer",
                     "TLS resume peer requires an unpublished ticket");
    // The reference is taken before the pointer is stored, so a credential never holds a chain
    // that its destruction would release without owning.
    if (!clientPeerRetain(peer))
        return false;
    resume->Peer = peer;
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// 0 has two meanings: with an error raised the credential was null, without one it carries no
// chain.
size_t tuzTlsResumePeerCertificateCountV1(const xtlsresume *resume)
{
    if (!resume) {
        argumentError("count-tls-resume-peer-certificates", "TLS resume is null");
        return 0;
    }
    return resume->Peer ? resume->Peer->Count : 0;
}

// The pointer is borrowed from the chain and stays valid while the caller keeps its reference to
// the credential.
const xx509cert *tuzTlsResumePeerCertificateV1(const xtlsresume *resume, size_t index)
{
    constexpr cstr op = "get-tls-resume-peer-certificate";
    if (!resume) {
        argumentError(op, "TLS resume is null");
        return nullptr;
    }
    if (!resume->Peer || index >= resume->Peer->Count) {
        raise(XERR_RANGE, XTLS_ERROR_ARGUMENT, op, "TLS resume peer certificate index is invalid");
        return nullptr;
    }
    return &resume->Peer->Certificates[index];
}

// Leaves the source credential unchanged; a chain it already carries is not taken over, since the
// copy gets only the certificates passed in.
xtlsresume *tuzTlsResumeWithPeerCertificatesV1(const xtlsresume *resume, const xbytesview *certificates,
                                               size_t count, const xtlsverifylimits *limits)
{
    if (!resume || !certificates || !limits || count == 0) {
        argumentError(kCopy, "TLS resume, nonempty chain and limits are required");
        return nullptr;
    }
    // A limit of 0 means no limit, here and for the bytes below, and a value equal to the limit
    // passes. Checking the count first also bounds the loop inside chainBytes.
    if (limits->MaxPeerCertificates && count > limits->MaxPeerCertificates) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, kCopy, "TLS resume certificate count exceeds its budget");
        return nullptr;
    }
    if (limits->MaxPeerBytes && chainBytes(certificates, count) > limits->MaxPeerBytes) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, kCopy, "TLS resume certificate bytes exceed their budget");
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!certificates[i].Data || certificates[i].Size == 0) {
            raise(XERR_ARGUMENT, XTLS_ERROR_CERTIFICATE, kCopy, "TLS resume certificate DER view is invalid");
            return nullptr;
        }
    }
    ClientPeer *peer = clientPeerNew(certificates, count, kCopy);
    if (!peer)
        return nullptr;
    const xtlsresumeinfo &info = resume->Info;
    // The config borrows its views from the source credential, and tuzTlsResumeCreate copies them.
    // Keeping IssuedAt and Lifetime gives the copy the same expiry, so copying does not prolong a
    // ticket.
    xtlsresumeconfig config{};
    config.Version = info.Version;
    config.Cipher = info.Cipher;
    config.Ticket = info.Ticket;
    config.Secret = info.Secret;
    config.ServerName = info.ServerName;
    config.Protocol = info.Protocol;
    config.PeerIdentity = info.PeerIdentity;
    config.Lifetime = info.Lifetime;
    config.AgeAdd = info.AgeAdd;
    config.MaxEarlyData = info.MaxEarlyData;
    config.IssuedAt = info.IssuedAt;
    xtlsresume *copy = tuzTlsResumeCreate(&config);
    bool attached = copy && resumeAttachPeer(copy, peer);
    // Drops the reference from clientPeerNew on both paths. After a successful attach the count
    // falls from 2 to 1 and the credential keeps the chain; otherwise it reaches 0 and the chain
    // is freed.
    clientPeerRelease(peer);
    if (!attached) {
        // copy is null if creation failed, which the release accepts.
        tuzTlsResumeRelease(copy);
        return nullptr;
    }
    return copy;
}

}  // extern "C"
