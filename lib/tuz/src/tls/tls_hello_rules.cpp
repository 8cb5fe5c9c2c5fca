/* Which extensions may appear in a hello, an EncryptedExtensions or a
 * NewSessionTicket, and in which form. Each rule set walks the vector once
 * with the duplicate-refusing cursor and stops at the first failing
 * extension; failures are reported at that extension's offset inside the
 * vector, whatever data parser found them. The ClientHello walk also fills
 * the index the server reads afterwards. */
#include <tuz/hash.h>
#include <tuz/tls_codec.h>

#include "core/bytes.h"
#include "tls/hello_internal.h"

namespace tuz::tls {

namespace {

/* SHA-256 of "HelloRetryRequest" (RFC 8446, 4.1.3). */
constexpr uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

/* Runs one data parser; a failure is re-reported at the extension. */
template <typename Out>
bool apply(bool (*parse)(xbytesview, Out *), xbytesview data, size_t at)
{
    // The parsed value is thrown away; only the verdict of the parser counts here.
    Out out;
    return parse(data, &out) || reportAt(at);
}

// Judges one extension for three messages: a ClientHello (server false), a ServerHello, and a
// retry (server and retry both true). `last` tells whether the extension ends the vector.
bool helloRule(const xtlsextension &e, size_t at, bool last, bool server, bool retry)
{
    switch (e.Type) {
    case XTLS_EXTENSION_SERVER_NAME:
        // The client sends a list of names, while the server merely acknowledges with empty data.
        if (!server)
            return apply(tuzTlsServerNames, e.Data, at);
        return !e.Data.Size || extensionError("parse-server-hello", "TLS server-name acknowledgement must be empty", at);
    case XTLS_EXTENSION_SUPPORTED_GROUPS:
        return server || apply(tuzTlsGroups, e.Data, at);
    case XTLS_EXTENSION_EC_POINT_FORMATS:
    case XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES:
        // Both directions use the same form: a length byte followed by at least one value.
        return byteVectorValidate(e.Data, false, "parse-hello-extension") || reportAt(at);
    case XTLS_EXTENSION_SIGNATURE_ALGORITHMS:
    case XTLS_EXTENSION_SIGNATURE_ALGORITHMS_CERT:
        return server || apply(tuzTlsSignatures, e.Data, at);
    case XTLS_EXTENSION_ALPN:
        if (!server)
            return apply(tuzTlsProtocols, e.Data, at);
        return protocolSelected(e.Data, "parse-server-hello") || reportAt(at);
    case XTLS_EXTENSION_PRE_SHARED_KEY:
        // In TLS 1.3 the binders at the end of this extension cover the hello before them, so
        // nothing may follow it. Its contents are not parsed here.
        return server || last ||
               extensionError("parse-client-hello", "TLS pre_shared_key must be the final extension", at);
    case XTLS_EXTENSION_SUPPORTED_VERSIONS:
        // The client offers a list with a length in front, the server answers with a single
        // version, so each side needs its own parser.
        return server ? apply(tuzTlsServerVersion, e.Data, at) : apply(tuzTlsClientVersions, e.Data, at);
    case XTLS_EXTENSION_COOKIE:
        if (server && !retry)
            return extensionError("parse-server-hello", "TLS cookie is forbidden in a normal ServerHello", at);
        return apply(tuzTlsRetryCookie, e.Data, at);
    case XTLS_EXTENSION_KEY_SHARE:
        if (!server)
            return apply(tuzTlsClientKeyShares, e.Data, at);
        // A retry names only the group it wants, while a normal ServerHello carries an actual
        // share.
        return retry ? apply(tuzTlsRetryGroup, e.Data, at) : apply(tuzTlsServerKeyShare, e.Data, at);
    case XTLS_EXTENSION_RENEGOTIATION_INFO:
        // An empty value is allowed, so the single byte 00 passes; that is the form used in an
        // initial handshake.
        return byteVectorValidate(e.Data, true, "parse-renegotiation-info") || reportAt(at);
    default:
        // Types without a rule are accepted, so that unknown extensions do not break the
        // handshake.
        return true;
    }
}

bool encryptedRule(const xtlsextension &e, size_t at)
{
    constexpr cstr op = "parse-encrypted-extensions";
    const uint8_t *d = e.Data.Data;
    size_t n = e.Data.Size;
    switch (e.Type) {
    case XTLS_EXTENSION_SERVER_NAME:
    case XTLS_EXTENSION_EARLY_DATA:
        return !n || extensionError(op, "TLS acknowledgement extension must be empty", at);
    case XTLS_EXTENSION_MAX_FRAGMENT_LENGTH:
        // The size is tested before d[0] is read, since the data may be empty. The same order is
        // kept in the heartbeat and record size cases.
        return (n == 1 && d[0] >= 1 && d[0] <= 4) ||
               extensionError(op, "TLS maximum fragment length selection is invalid", at);
    case XTLS_EXTENSION_SUPPORTED_GROUPS:
        return apply(tuzTlsGroups, e.Data, at);
    case XTLS_EXTENSION_HEARTBEAT:
        return (n == 1 && (d[0] == 1 || d[0] == 2)) ||
               extensionError(op, "TLS heartbeat mode selection is invalid", at);
    case XTLS_EXTENSION_ALPN:
        return protocolSelected(e.Data, op) || reportAt(at);
    case XTLS_EXTENSION_RECORD_SIZE_LIMIT:
        // The value is a 16-bit number no lower than 64: 00 40 passes and 00 3F is refused.
        return (n == 2 && core::loadBe16(d) >= 64) ||
               extensionError(op, "TLS record size limit selection is invalid", at);
    default:
        return true;
    }
}

/* The index slot of a consulted extension type, or -1. */
int slotOf(uint16_t type)
{
    // Each number is both a position in data_ and a bit in present_, so numbers must stay
    // distinct, fit the array and remain below the bit width of the mask. Both note() and find()
    // go through this mapping.
    switch (type) {
    case XTLS_EXTENSION_SERVER_NAME: return 0;
    case XTLS_EXTENSION_SUPPORTED_GROUPS: return 1;
    case XTLS_EXTENSION_SIGNATURE_ALGORITHMS: return 2;
    case XTLS_EXTENSION_ALPN: return 3;
    case XTLS_EXTENSION_EXTENDED_MASTER_SECRET: return 4;
    case XTLS_EXTENSION_PRE_SHARED_KEY: return 5;
    case XTLS_EXTENSION_EARLY_DATA: return 6;
    case XTLS_EXTENSION_SUPPORTED_VERSIONS: return 7;
    case XTLS_EXTENSION_COOKIE: return 8;
    case XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES: return 9;
    case XTLS_EXTENSION_KEY_SHARE: return 10;
    case XTLS_EXTENSION_RENEGOTIATION_INFO: return 11;
    default: return -1;
    }
}

/* Walks the vector with the duplicate check and applies `rule` to each item. */
template <typename Rule>
bool walk(xbytesview vector, cstr operation, Rule rule)
{
    xtlsextensioncursor cursor{vector, 0, {0, 0, 0, 0}};
    xtlsextension e;
    for (;;) {
        // Taken before the read, which moves the cursor on, so it is the start of the extension
        // that a rule reports.
        size_t at = cursor.Offset;
        xtlsitemresult r = extensionsRead(&cursor, &e, operation);
        if (r == XTLS_ITEM_DONE)
            return true;
        // The rule runs only on an item that was read successfully. By then the cursor stands
        // behind the item, so reaching the vector's size means this was the last one.
        if (r == XTLS_ITEM_ERROR || !rule(e, at, cursor.Offset == vector.Size))
            return false;
    }
}

}  // namespace

// Also returns false for a type that has no slot, even if the hello contained it. On false the
// caller's view is left unchanged, and a null `data` asks only about presence.
bool ExtensionIndex::find(uint16_t type, xbytesview *data) const
{
    int slot = slotOf(type);
    if (slot < 0 || !(present_ & (1u << slot)))
        return false;
    if (data)
        *data = data_[slot];
    return true;
}

void ExtensionIndex::note(uint16_t type, xbytesview data)
{
    int slot = slotOf(type);
    if (slot >= 0) {
        // A repeated type would replace the earlier data, but the walk refuses duplicates before
        // it gets here.
        data_[slot] = data;
        present_ |= 1u << slot;
    }
    // Type and count are recorded for every extension, including those without a slot.
    last_ = type;
    count_++;
}

xbytesview retryRandom() { return xbytesview{kRetryRandom, sizeof kRetryRandom}; }

bool isRetryRandom(xbytesview random)
{
    // Size and pointer are tested first because the comparison reads exactly 32 bytes.
    return random.Size == 32 && random.Data && tuzConstTimeEqual(random.Data, kRetryRandom, 32);
}

bool helloExtensionsValidate(xbytesview vector, bool server, bool retry, ExtensionIndex *index)
{
    return walk(vector, server ? "parse-server-hello" : "parse-client-hello",
                [&](const xtlsextension &e, size_t at, bool last) {
                    if (!helloRule(e, at, last, server, retry))
                        return false;
                    // Noted only after the rule has passed, so the index holds accepted
                    // extensions. After a failure it still contains those before the failing one
                    // and should not be used.
                    if (index)
                        index->note((uint16_t)e.Type, e.Data);
                    return true;
                });
}

// Needs an index filled by a successful walk over the same hello, because the version list is read
// here without checking its form again.
bool clientHelloCompressionCheck(const xtlsclienthello *hello, const ExtensionIndex &index)
{
    xbytesview versions;
    // Without supported_versions the client is not offering TLS 1.3, and other compression methods
    // may stand beside null.
    if (!index.find(XTLS_EXTENSION_SUPPORTED_VERSIONS, &versions))
        return true;
    bool offers13 = false;
    // The first data byte is the list length, so versions start at offset 1. For 04 03 04 03 03
    // the loop reads 0x0304 at 1 and 0x0303 at 3, then stops at 5.
    for (size_t at = 1; at + 1 < versions.Size; at += 2)
        offers13 |= core::loadBe16(versions.Data + at) == XTLS_VERSION_1_3;
    // With TLS 1.3 on offer the list must be exactly one zero byte; merely containing null is not
    // enough.
    if (!offers13 || (hello->CompressionMethods.Size == 1 && hello->CompressionMethods.Data[0] == 0))
        return true;
    return raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kCompressionOp, "TLS 1.3 ClientHello requires only null compression",
                 0);
}

bool encryptedExtensionsValidate(xbytesview vector)
{
    return walk(vector, "parse-encrypted-extensions",
                [](const xtlsextension &e, size_t at, bool) { return encryptedRule(e, at); });
}

bool ticketExtensionsValidate(xbytesview vector)
{
    constexpr cstr op = "parse-session-ticket";
    return walk(vector, op, [&](const xtlsextension &e, size_t at, bool) {
        // The limit is a 32-bit number, hence four bytes. Other types in a ticket pass unchecked.
        return e.Type != XTLS_EXTENSION_EARLY_DATA || e.Data.Size == 4 ||
               extensionError(op, "TLS ticket early-data limit must contain four bytes", at);
    });
}

// Accepts one length byte followed by exactly that many bytes: 01 00 passes, 02 00 does not, and a
// lone 00 passes only with mayBeEmpty.
bool byteVectorValidate(xbytesview data, bool mayBeEmpty, cstr operation)
{
    if (!viewValid(data) || !operation)
        return argumentError(operation ? operation : "validate-byte-vector", "TLS byte vector input is invalid");
    // The empty case must be tested first, or data.Data[0] would be read out of bounds and Size -
    // 1 would wrap.
    if (!data.Size || data.Data[0] != data.Size - 1 || (!mayBeEmpty && !data.Data[0]))
        return extensionError(operation, "TLS byte vector length is inconsistent", 0);
    return true;
}

}  // namespace tuz::tls
