/* TLS identities from a host's PEM files: certificate lists checked by their
 * marker lines and decoded block by block, exactly one private-key block of
 * a supported label, its kind read from the label or the PKCS#8 algorithm,
 * paired with the leaf's key before the runtime builds the identity. Every
 * decoded key and the key file's text are wiped before they are freed. */
#include "core/serve/tls_identity.h"

#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"

#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/pem.h>
#include <tuz/string.h>
#include <tuz/x509.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Does not return null or an empty string, so it can go straight into a format. The text belongs
// to the current error, so it must be used before that error is cleared.
const char *errorText()
{
    const xerror *e = tuzGetError();
    const char *text = e ? tuzErrorMessage(e) : nullptr;
    return text && *text ? text : "unknown error";
}

// Non-overlapping occurrences of the label's begin and end marker lines.
struct Markers {
    // Callers compare the two counts: unequal numbers mean a block was cut off or its markers are
    // damaged.
    size_t Begin, End;
};

// Each search resumes after the previous match, so "aa" is found twice in "aaaa", at 0 and 2. The
// needle must not be empty, or the search would not advance.
size_t occurrences(std::string_view text, std::string_view needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

Markers markers(std::string_view text, const char *label)
{
    // Labels are the few short constants of this file.
    char begin[64], end[64];
    // The whole marker is matched, so "PRIVATE KEY" does not also count an "RSA PRIVATE KEY"
    // block: there the word after BEGIN differs. The longest marker built from these labels, the
    // RSA begin line, has 31 characters and fits the buffer.
    int b = snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
    int e = snprintf(end, sizeof end, "-----END %s-----", label);
    return Markers{occurrences(text, std::string_view(begin, size_t(b))),
                   occurrences(text, std::string_view(end, size_t(e)))};
}

// The decoded blocks of one label, in file order; each owns its bytes.
struct Blocks {
    xbytesview *Items = nullptr;
    size_t Count = 0;
    // Set by the owner before decoding, so that the destructor wipes the blocks even when decode
    // stops halfway.
    bool Secret = false;

    Blocks() = default;
    // Copying is deleted because two objects would free the same blocks.
    Blocks(const Blocks &) = delete;
    Blocks &operator=(const Blocks &) = delete;
    ~Blocks()
    {
        // Runs to Count, not to the expected number, so after a failed decode it frees just the
        // blocks that were stored.
        for (size_t i = 0; i < Count; ++i) {
            if (Secret)
                tuzSecureZero(const_cast<uint8_t *>(Items[i].Data), Items[i].Size);
            tuzFree(const_cast<uint8_t *>(Items[i].Data));
        }
        tuzFree(Items);
    }
    // Decodes every block of the label; false when one does not decode or
    // memory runs out.
    bool decode(std::string_view text, const char *label, size_t expected)
    {
        // At least one element is requested, so a null result means that memory ran out and not
        // that nothing was expected. Call decode once per object, since it overwrites Items.
        Items = static_cast<xbytesview *>(tuzCalloc(expected ? expected : 1, sizeof *Items));
        if (!Items)
            return false;
        size_t at = 0;
        xpemblock block;
        // Count is tested first and keeps the writes inside Items, which has room for the expected
        // number only.
        while (Count < expected && at < text.size() && tuzPemFind(text.data() + at, text.size() - at, label, &block)) {
            size_t size = 0;
            bytes der = tuzPemDecodeNew(&block, &size);
            if (!der)
                return false;
            // The decoded bytes now belong to this object, and the destructor frees them.
            Items[Count++] = xbytesview{der, size};
            // Moves past the whole block, markers included. A block that starts at offset 100 and
            // is 1200 bytes long puts the next search at 1300; text between blocks is skipped.
            at = size_t(block.Raw.Data + block.Raw.Size - text.data());
        }
        // Fewer blocks than the markers promised is a failure, for instance when a marker occurs
        // in the text without forming a block that tuzPemFind accepts.
        return Count == expected;
    }
};

// The leaf's and the key's kinds, named as the messages name them.
enum class Kind { Unknown, Rsa, RsaPss, Ec, Ed25519, Ed448, X25519, X448 };

struct KeyKind {
    Kind Type = Kind::Unknown;
    xx509curve Curve = X509_CURVE_UNKNOWN; /* EC only; UNKNOWN when unstated */
    // Tells a curve that was read from one that is merely absent. The pairing check in
    // nuvoTlsIdentityLoad compares curves only when this is set.
    bool CurveStated = false;
};

const char *kindName(const KeyKind &k)
{
    switch (k.Type) {
    case Kind::Rsa:
        return "RSA";
    case Kind::RsaPss:
        return "RSA-PSS";
    case Kind::Ec:
        switch (k.Curve) {
        case X509_CURVE_P256:
            return "EC P-256";
        case X509_CURVE_P384:
            return "EC P-384";
        case X509_CURVE_P521:
            return "EC P-521";
        default:
            return "EC (unknown curve)";
        }
    case Kind::Ed25519:
        return "Ed25519";
    case Kind::Ed448:
        return "Ed448";
    case Kind::X25519:
        return "X25519";
    case Kind::X448:
        return "X448";
    default:
        return "unknown";
    }
}

// Maps the parsed certificate key to the type shared with the private key, so both can be compared
// and named alike. A type not listed becomes Unknown, which nuvoTlsIdentityLoad refuses.
KeyKind leafKind(const xx509pubkey &key)
{
    switch (key.Type) {
    case X509_KEY_RSA:
        return {Kind::Rsa};
    case X509_KEY_RSA_PSS:
        return {Kind::RsaPss};
    case X509_KEY_EC:
        return {Kind::Ec, key.Curve, true};
    case X509_KEY_ED25519:
        return {Kind::Ed25519};
    case X509_KEY_ED448:
        return {Kind::Ed448};
    case X509_KEY_X25519:
        return {Kind::X25519};
    case X509_KEY_X448:
        return {Kind::X448};
    default:
        return {};
    }
}

// pkcs8Kind compares the first three tables with the algorithm identifier and the last three with
// the curve that follows it.
constexpr uint8_t kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kRsaPssOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr uint8_t kEcOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kP256Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kP384Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kP521Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x23};

// PKCS#8: SEQUENCE { INTEGER 0, SEQUENCE { OID, parameters }, ... }.
KeyKind pkcs8Kind(xbytesview der)
{
    // Unknown is the answer for anything that cannot be read or is not listed. That is no refusal:
    // an Unknown key passes the mismatch test in nuvoTlsIdentityLoad, and the identity builder has
    // the last word.
    xdercursor top, info, algorithm;
    xdervalue seq, version, alg, oid, curve;
    uint64_t v = 1;
    // Each step reads through the cursor or value the one before it filled, so the order is fixed
    // and the first failure ends the chain. Any version other than 0 counts as unreadable.
    if (!tuzDerInit(&top, der.Data, der.Size) || !tuzDerExpect(&top, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, &seq) ||
        !tuzDerEnter(&seq, &info) || !tuzDerExpect(&info, XASN1_UNIVERSAL, XASN1_INTEGER, false, &version) ||
        !tuzDerUInt64(&version, &v) || v != 0 ||
        !tuzDerExpect(&info, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, &alg) || !tuzDerEnter(&alg, &algorithm) ||
        !tuzDerExpect(&algorithm, XASN1_UNIVERSAL, XASN1_OBJECT_IDENTIFIER, false, &oid)) {
        // The parse error is cleared because the result already says Unknown; left in place, it
        // could show up as the cause of a later, unrelated failure.
        tuzClearError();
        return {};
    }
    if (tuzDerOidEqual(&oid, kRsaOid, sizeof kRsaOid))
        return {Kind::Rsa};
    if (tuzDerOidEqual(&oid, kRsaPssOid, sizeof kRsaPssOid))
        return {Kind::RsaPss};
    // The algorithm cursor now stands behind the key identifier, so this second read takes the
    // curve from the parameters. An EC key whose parameters are not a curve identifier ends as
    // Unknown.
    if (!tuzDerOidEqual(&oid, kEcOid, sizeof kEcOid) ||
        !tuzDerExpect(&algorithm, XASN1_UNIVERSAL, XASN1_OBJECT_IDENTIFIER, false, &curve)) {
        tuzClearError();
        return {};
    }
    if (tuzDerOidEqual(&curve, kP256Oid, sizeof kP256Oid))
        return {Kind::Ec, X509_CURVE_P256, true};
    if (tuzDerOidEqual(&curve, kP384Oid, sizeof kP384Oid))
        return {Kind::Ec, X509_CURVE_P384, true};
    if (tuzDerOidEqual(&curve, kP521Oid, sizeof kP521Oid))
        return {Kind::Ec, X509_CURVE_P521, true};
    return {};
}

// Both RSA kinds count as one family for pairing, so an RSA certificate with an RSA-PSS key is not
// called a mismatch here.
bool isRsa(const KeyKind &k) { return k.Type == Kind::Rsa || k.Type == Kind::RsaPss; }

// The private-key labels in the order they are tried.
constexpr const char *kKeyLabels[] = {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"};

// A PEM certificate list: as many begin as end markers, at least one, and
// every block decoded.
bool certificateList(std::string_view text, Blocks &out)
{
    // Two begin markers and one end marker are refused before anything is decoded, and so is a
    // file without any certificate. The begin count then tells decode how many blocks it must
    // produce.
    Markers m = markers(text, "CERTIFICATE");
    return m.Begin == m.End && m.Begin >= 1 && out.decode(text, "CERTIFICATE", m.Begin);
}

// Why a configured file could not be read, from the current error.
const char *readFault(const char *path)
{
    // The kind is taken before the stat below, so the answer rests on the read that failed. A null
    // result means there is no special wording, and the caller falls back to errorText.
    const xerror *e = tuzGetError();
    xerrkind kind = e ? tuzErrorKind(e) : XERR_NONE;
    xfileinfo info;
    bool exists = false;
    if (kind == XERR_NOT_FOUND)
        return "does not exist";
    // A directory's read fails with a refusal as well.
    if (tuzFileStatQuiet(path, true, &exists, &info) && exists && info.Type == XFILE_TYPE_DIRECTORY)
        return "is a directory, not a file";
    if (kind == XERR_PERMISSION)
        return "cannot be read: permission denied";
    return nullptr;
}

// No certificate or key file is near this; it bounds what a wrong name
// (a device, a log) makes the start read.
constexpr size_t kFileLimit = 4 * 1024 * 1024;

// A file a host's configuration names, read whole: on disk first, wherever
// it is and through whatever links lead to it (certbot's live/ links into
// archive/, keys under /etc/ssl/private), then through the host's snapshot,
// which also reaches a packed application's archive.
struct FileText {
    uint8_t *Data = nullptr;
    size_t Size = 0;
    // Set for the key file before it is read, so its text is wiped on every way out of the owner's
    // scope.
    bool Secret = false;

    FileText() = default;
    FileText(const FileText &) = delete;
    FileText &operator=(const FileText &) = delete;
    ~FileText()
    {
        if (Data && Secret)
            tuzSecureZero(Data, Size);
        tuzFree(Data);
    }
    bool read(const NUVO_HostInfo *host, const char *key, const char *path, char *message)
    {
        Data = tuzFileReadAllLimit(path, kFileLimit, &Size);
        // Only a missing file leads on to the snapshot. Any other disk error, such as a refused
        // permission, is reported as it stands and not hidden by a copy in the archive.
        if (!Data && tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_NOT_FOUND) {
            // Taken out of the way so that the second lookup cannot replace it.
            xerror *disk = tuzTakeError();
            const nuvovfssnapshot *snapshot = nuvoHostSnapshot(host);
            // A host without a snapshot of its own is served from the process-wide file system and
            // root.
            xvfs *vfs = snapshot ? snapshot->Vfs : nuvoProcessVfs();
            const char *root = snapshot ? snapshot->Root : nuvoProcessRoot();
            Data = nuvoVfsReadMapped(vfs, root, path, &Size);
            // The disk's answer says more than the archive's refusal.
            tuzSetErrorTake(disk);
        }
        if (Data) {
            // The disk error was put back even if the snapshot delivered the file, so success has
            // to clear it.
            tuzClearError();
            return true;
        }
        // readFault and errorText both read the current error, so it is cleared only after the
        // message is formatted.
        const char *fault = readFault(path);
        if (fault)
            nuvoFormatMessage(message, "%s file '%s' %s", key, path, fault);
        else
            nuvoFormatMessage(message, "%s file '%s' cannot be read: %s", key, path, errorText());
        tuzClearError();
        return false;
    }
    // Points into Data without copying, so it must not outlive this object.
    std::string_view view() const { return std::string_view(reinterpret_cast<const char *>(Data), Size); }
};

// A configured path, absolute as given or joined with the application path.
char *resolvePath(const char *path)
{
    // The result is a new string in both cases, which the caller frees with tuzFree; null means it
    // could not be made.
    return tuzPathIsAbs(path) ? tuzStrDup(path) : tuzPathJoin(nuvoAppDir(), path);
}

// Null and the empty string both count as not configured.
bool given(const char *value) { return value && *value; }

}  // namespace

extern "C" {

xtlsidentity *nuvoTlsIdentityLoad(const xbytesview *certificates, size_t count, const char *keyPem, size_t keySize,
                                  char *message)
{
    if (!certificates || count == 0) {
        nuvoFormatMessage(message, "tls identity requires a leaf certificate");
        return nullptr;
    }
    // The leaf must be the first entry; its key alone decides which builder is used. Later entries
    // are handed on without being looked at here.
    xx509cert leaf;
    xx509pubkey leafKey;
    if (!tuzX509Parse(certificates[0].Data, certificates[0].Size, &leaf) ||
        !tuzX509PublicKeyParse(leaf.SubjectPublicKeyInfo, &leafKey)) {
        nuvoFormatMessage(message, "tls leaf certificate public key parse failed: %s", errorText());
        return nullptr;
    }
    KeyKind leafIs = leafKind(leafKey);
    // Only RSA, RSA-PSS, EC P-256 and EC P-384 pass. Other kinds, such as P-521 or Ed25519, are
    // recognised just so the message can name them.
    bool supported = isRsa(leafIs) || (leafIs.Type == Kind::Ec && (leafIs.Curve == X509_CURVE_P256 ||
                                                                      leafIs.Curve == X509_CURVE_P384));
    if (!supported) {
        nuvoFormatMessage(message, "tls leaf certificate key is unsupported: %s", kindName(leafIs));
        return nullptr;
    }
    // The text is bounded by keySize and needs no terminator. A null keyPem becomes empty text and
    // ends below as "found 0".
    std::string_view text(keyPem ? keyPem : "", keyPem ? keySize : 0);
    size_t total = 0;
    const char *chosen = nullptr;
    // All labels are counted even after one was chosen, so a file holding both an RSA and an EC
    // key gives a total of 2 and is refused instead of silently using the first.
    for (const char *label : kKeyLabels) {
        Markers m = markers(text, label);
        if (m.Begin != m.End) {
            nuvoFormatMessage(message, "tls private key PEM block is incomplete: %s", label);
            return nullptr;
        }
        if (m.Begin == 1 && !chosen)
            chosen = label;
        total += m.Begin;
    }
    // A total of 1 also proves that chosen is set. The same label occurring twice leaves chosen
    // null, but its total of 2 returns here before chosen is used.
    if (total != 1) {
        nuvoFormatMessage(message, "tls private key expects exactly one supported PEM block; found %zu", total);
        return nullptr;
    }
    Blocks key;
    // Set before decoding, so every return below wipes the decoded key.
    key.Secret = true;
    if (!key.decode(text, chosen, 1)) {
        nuvoFormatMessage(message, "tls private key PEM decode failed: %s", errorText());
        return nullptr;
    }
    // Two of the labels state the algorithm themselves; only the generic one needs a look into the
    // DER. The EC label leaves the curve unstated.
    KeyKind keyIs = strcmp(chosen, "RSA PRIVATE KEY") == 0 ? KeyKind{Kind::Rsa}
                    : strcmp(chosen, "EC PRIVATE KEY") == 0 ? KeyKind{Kind::Ec}
                                                            : pkcs8Kind(key.Items[0]);
    // Catches a wrong pair early, to name both sides. A P-256 leaf with a PKCS#8 P-384 key is
    // refused here; with an "EC PRIVATE KEY" block the curve is unstated, so the pair goes on to
    // the builder.
    bool mismatch = (leafIs.Type == Kind::Ec && isRsa(keyIs)) || (isRsa(leafIs) && keyIs.Type == Kind::Ec) ||
                    (leafIs.Type == Kind::Ec && keyIs.Type == Kind::Ec && keyIs.CurveStated &&
                     keyIs.Curve != leafIs.Curve);
    if (mismatch) {
        nuvoFormatMessage(message, "tls certificate uses %s but private key uses %s", kindName(leafIs),
                          kindName(keyIs));
        return nullptr;
    }
    // The last branch can only be RSA or RSA-PSS, because the support check above let no other
    // kind through.
    xtlsidentity *identity = leafIs.Type == Kind::Ec && leafIs.Curve == X509_CURVE_P256
                                 ? tuzTlsIdentityP256(certificates, count, key.Items[0])
                             : leafIs.Type == Kind::Ec ? tuzTlsIdentityP384(certificates, count, key.Items[0])
                                                       : tuzTlsIdentityRsa(certificates, count, key.Items[0]);
    if (!identity) {
        const xerror *e = tuzGetError();
        if (e && tuzErrorKind(e) == XERR_MEMORY)
            nuvoFormatMessage(message, "out of memory building tls identity");
        else
            nuvoFormatMessage(message, "tls identity build failed for %s certificate: %s", kindName(leafIs),
                              errorText());
    }
    return identity;
}

xtlsidentity *nuvoTlsHostIdentity(const NUVO_HostInfo *host, char *message)
{
    // Expects both the certificate and the key to be configured; nuvoTlsIdentitySetLoad checks
    // this first. From here there is a single exit, so all three paths are freed whatever fails.
    char *certPath = resolvePath(host->TlsCert), *keyPath = resolvePath(host->TlsKey);
    char *caPath = given(host->TlsCA) ? resolvePath(host->TlsCA) : nullptr;
    xtlsidentity *identity = nullptr;
    FileText cert, ca, key;
    key.Secret = true;
    Blocks chain, extra;
    // All three are private before any is read, whatever comes of it.
    bool resolved = certPath && keyPath && (!given(host->TlsCA) || caPath);
    if (!resolved)
        nuvoFormatMessage(message, "tls cert path resolve failed");
    else if (!nuvoAppPrivateAddFile(certPath) || !nuvoAppPrivateAddFile(keyPath) || !nuvoAppPrivateAddFile(caPath))
    {
        nuvoFormatMessage(message, "out of memory recording the tls files");
        resolved = false;
    }
    // Stops at the first file that fails, so its message is not overwritten by a later read.
    bool read = resolved && cert.read(host, "tls_cert", certPath, message) &&
                key.read(host, "tls_key", keyPath, message) && (!caPath || ca.read(host, "tls_ca", caPath, message));
    if (!read) {
        // The read said why.
    } else if (!certificateList(cert.view(), chain))
        nuvoFormatMessage(message, "tls_cert file '%s' is not a PEM certificate list", certPath);
    else if (caPath && !certificateList(ca.view(), extra))
        nuvoFormatMessage(message, "tls_ca file '%s' is not a PEM certificate list", caPath);
    else if (chain.Count > SIZE_MAX / sizeof(xbytesview) - extra.Count)
        nuvoFormatMessage(message, "tls certificate chain too long");
    else {
        // The certificate file's blocks come first, which keeps the leaf at index 0 for
        // nuvoTlsIdentityLoad. With two blocks there and one in the CA file, indexes 0 and 1 hold
        // the chain and 2 the CA.
        size_t count = chain.Count + extra.Count;
        auto *all = static_cast<xbytesview *>(tuzCalloc(count, sizeof(xbytesview)));
        // A separate buffer for the cause, since the final message wraps it together with both
        // file names.
        char why[NUVO_MESSAGE_SIZE] = "";
        if (!all) {
            nuvoFormatMessage(message, "out of memory building tls certificate chain");
        } else {
            memcpy(all, chain.Items, chain.Count * sizeof *all);
            // Without a CA file extra.Items is null, and memcpy must not be given a null source
            // even for zero bytes.
            if (extra.Count)
                memcpy(all + chain.Count, extra.Items, extra.Count * sizeof *all);
            identity = nuvoTlsIdentityLoad(all, count, reinterpret_cast<const char *>(key.Data), key.Size, why);
            // Frees the array of views only; the certificate bytes belong to chain and extra,
            // which release them on return.
            tuzFree(all);
            // The pair's fault names both files: the key may be the wrong one.
            if (!identity)
                nuvoFormatMessage(message, "tls_key file '%s' with tls_cert file '%s': %s", keyPath, certPath, why);
        }
    }
    tuzFree(certPath);
    tuzFree(keyPath);
    tuzFree(caPath);
    return identity;
}

bool nuvoTlsIdentitySetLoad(NUVO_ServerInfo *server, nuvotlsidentityset *set, char *message)
{
    // Overwrites whatever the set held, including Next, without releasing it, so load only into an
    // unused or already freed set.
    memset(set, 0, sizeof *set);
    // One place for the default host and one for each listed host: three listed hosts give four. A
    // host adds at most one entry, so Count stays within the room.
    size_t room = (size_t)server->HostCount + 1;
    set->Entries = static_cast<nuvotlsidentityentry *>(tuzCalloc(room, sizeof *set->Entries));
    // When the mutex cannot be made the entries are freed at once. MutexReady is still false, so a
    // later nuvoTlsIdentitySetFree will not tear down a mutex that does not exist.
    if (!set->Entries || !tuzMutexInit(&set->Mutex)) {
        tuzFree(set->Entries);
        set->Entries = nullptr;
        nuvoFormatMessage(message, "out of memory");
        return false;
    }
    set->MutexReady = true;
    for (size_t i = 0; i < room; ++i) {
        // Index 0 is the default host and index i is Hosts[i - 1], so the default host's identity,
        // if it has one, is the first entry.
        NUVO_HostInfo *host = i == 0 ? server->DefaultHost : server->Hosts[i - 1];
        if (!host || !host->Enabled)
            continue;
        bool cert = given(host->TlsCert), key = given(host->TlsKey);
        // Refuses a certificate without a key, a key without a certificate, and a CA file without
        // a certificate. A pair without a CA file is fine, and a host with none of them is skipped
        // below.
        if (cert != key || (given(host->TlsCA) && !cert)) {
            nuvoFormatMessage(message, "tls host '%s' requires tls_cert/tls_key before tls_ca", host->Name);
            nuvoTlsIdentitySetFree(set);
            return false;
        }
        if (!cert)
            continue;
        xtlsidentity *identity = nuvoTlsHostIdentity(host, message);
        if (!identity) {
            // One bad host fails the whole set: the identities loaded so far are released and the
            // set is left empty.
            nuvoTlsIdentitySetFree(set);
            return false;
        }
        // Count grows only once the identity exists, so nuvoTlsIdentitySetFree finds just the
        // entries that were filled.
        set->Entries[set->Count++] = nuvotlsidentityentry{host, identity};
    }
    return true;
}

void nuvoTlsIdentitySetFree(nuvotlsidentityset *set)
{
    if (!set)
        return;
    for (uint32_t i = 0; i < set->Count; ++i)
        tuzTlsIdentityRelease(set->Entries[i].Identity);
    if (set->MutexReady)
        tuzMutexUnit(&set->Mutex);
    tuzFree(set->Entries);
    // The link survives the wipe, so emptying a set does not cut the list it may be part of.
    // Everything else becomes zero, so a second call finds no entries and no mutex to release.
    nuvotlsidentityset *next = set->Next;
    memset(set, 0, sizeof *set);
    set->Next = next;
}

// For sets that were allocated one by one, since each is freed itself after its contents. A set
// embedded in a server, as in nuvostreamserver, must not be passed here.
void nuvoTlsIdentitySetListFree(nuvotlsidentityset *head)
{
    while (head) {
        // Read before the set is freed, as the link lives inside it.
        nuvotlsidentityset *next = head->Next;
        head->Next = nullptr;
        nuvoTlsIdentitySetFree(head);
        tuzFree(head);
        head = next;
    }
}

}  // extern "C"
