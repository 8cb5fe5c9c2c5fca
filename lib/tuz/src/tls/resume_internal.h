/* Resumption credentials inside: the one-block credential (header, then the
 * copied ticket, secret, server name, protocol and peer identity) and the
 * peer chain snapshot a credential may share with the client session that
 * produced it (parsed certificates, the leaf's key and the DER copies in one
 * block). Both are reference counted, immutable once published, and wiped
 * before they are freed. */
#ifndef TUZ_TLS_RESUME_INTERNAL_H
#define TUZ_TLS_RESUME_INTERNAL_H

#include <tuz/tls.h>
#include <tuz/x509.h>

namespace tuz::tls {

/* The server chain snapshot: Certificates[Count] follows the header, the DER
 * copies follow the array and every view points into them. */
struct ClientPeer {
    volatile int32_t Refs;
    size_t TotalSize;
    size_t Count;
    xx509pubkey LeafKey;
    xx509cert *Certificates;
    xbytesview *Der;
};

/* Copies and parses a non-empty chain of non-empty DER views (leaf first)
 * into one new block with one reference; parser errors stay current, other
 * failures are raised under `operation`. */
ClientPeer *clientPeerNew(const xbytesview *certificates, size_t count, cstr operation);
/* STATE/STATE "TLS certificate owner reference is invalid" when the count
 * cannot grow. */
ClientPeer *clientPeerRetain(ClientPeer *peer);
/* Null is a no-op. */
void clientPeerRelease(ClientPeer *peer);

}  // namespace tuz::tls

/* The views of Info point behind the header. */
struct xtlsresume {
    volatile int32_t Refs;
    size_t TotalSize;
    xtlsresumeinfo Info;
    tuz::tls::ClientPeer *Peer; /* optional, one reference */
};

namespace tuz::tls {

/* Gives an unpublished credential (one reference, no chain yet) a reference
 * to `peer`; otherwise STATE/STATE under "attach-tls-resume-peer". */
bool resumeAttachPeer(xtlsresume *resume, ClientPeer *peer);
/* The attached chain or null; borrowed while the credential lives. */
inline const ClientPeer *resumePeer(const xtlsresume *resume)
{
    return resume ? resume->Peer : nullptr;
}

/* Test-only: called with a block after its wipe and just before its free. */
inline void (*resumeFreeHook)(const void *block, size_t size) = nullptr;
/* Test-only: the wall clock ticket acceptance and issuing read (null: tuzNow). */
inline xtime (*resumeClockHook)(void) = nullptr;

}  // namespace tuz::tls

#endif
