/* Shared pieces of the hello, extension and writer codecs: the overlap
 * tests of the encoders and writers, the writer's reserve/commit pair, the
 * cursor readers with the offset base and operation of their caller, and the
 * extension rules that the hello, EncryptedExtensions and ticket codecs apply
 * to a whole extension vector. */
#ifndef TUZ_TLS_HELLO_INTERNAL_H
#define TUZ_TLS_HELLO_INTERNAL_H

#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include "tls/error_internal.h"
#include "tls/ids_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

/* Where a reader reports: its operation tag and the offset of its data
 * inside the input the caller was given. */
struct Site {
    cstr operation;
    uint64_t base;
};

inline bool viewValid(xbytesview v) { return tuzBytesViewValid(v); }
inline bool viewValid(xstrview v) { return tuzStrViewValid(v); }

/* A view over any object, for the overlap tests of regionsOverlap. */
inline xbytesview bytesOf(const void *data, size_t size) { return xbytesview{(const uint8_t *)data, size}; }

/* Replaces the current error by the same error reported at `offset`. */
bool reportAt(uint64_t offset);
/* Gives a PROTOCOL current error the caller's kind (VALUE when a wire
 * check ran over the caller's own bytes); other errors stay as they are. */
bool reportAs(xerrkind kind);

/* Writer internals. */
bool writerValid(const xtlswriter *writer);
/* The `length` bytes from the writer's current end overlap the input. */
bool writerOverlaps(const xtlswriter *writer, size_t length, const void *data, size_t size);
/* Checks an append of `dataSize` bytes of `type` (validity, type width, no
 * repeated type, size rule, capacity) and gives the first byte after the
 * header slot; writes nothing. */
bool writerBegin(xtlswriter *writer, uint32_t type, size_t dataSize, uint8_t **destination);
/* Fills the header slot and advances Size past the extension. */
void writerCommit(xtlswriter *writer, uint32_t type, size_t dataSize);
/* PROTOCOL/EXTENSION "TLS writer list contains a duplicate" at the index of
 * the first repeated value. */
bool writerUnique(const uint16_t *values, size_t count, cstr operation);

/* Readers with the caller's site (errors at site.base + the local offset). */
xtlsitemresult keySharesRead(xtlskeysharecursor *cursor, xtlskeyshare *share, const Site &site);
xtlsitemresult serverNamesRead(xtlsservernamecursor *cursor, xtlsservername *name, const Site &site);
xtlsitemresult protocolsRead(xtlsprotocolcursor *cursor, xstrview *name, const Site &site);
xtlsitemresult extensionsRead(xtlsextensioncursor *cursor, xtlsextension *extension, cstr operation);

/* ALPN data naming exactly one protocol (a server's selection); the name
 * goes to `selected` (may be null) only on success. */
bool protocolSelected(xbytesview data, cstr operation, xstrview *selected = nullptr);
/* The 32 bytes of the HelloRetryRequest random. */
bool isRetryRandom(xbytesview random);
/* Those bytes, for the server that sends one. */
xbytesview retryRandom();

/* The data of the extensions a server consults, noted during the one walk
 * that validates a ClientHello, so that nothing walks the vector again. */
class ExtensionIndex {
public:
    /* Whether the hello holds `type` (one of the consulted ones); its data
     * goes to `data` when given. */
    bool find(uint16_t type, xbytesview *data = nullptr) const;
    /* The type of the last extension, when count() is not 0. */
    uint16_t last() const { return last_; }
    size_t count() const { return count_; }
    void note(uint16_t type, xbytesview data);

private:
    static constexpr size_t kSlots = 12;
    xbytesview data_[kSlots] = {};
    uint32_t present_ = 0;
    uint16_t last_ = 0;
    size_t count_ = 0;
};

/* A ClientHello as the server reads it: the codec's view and its index. */
struct ClientHelloView {
    xtlsclienthello Hello;
    ExtensionIndex Index;
};

/* tuzTlsClientHelloParse with the index filled in the same walk; the view
 * is written only on success. */
bool clientHelloRead(xbytesview body, ClientHelloView *view);

/* The extension rules of a ClientHello (server false) or of a ServerHello or
 * HelloRetryRequest; failures are PROTOCOL at the extension's offset. A
 * given index receives what the walk met. */
bool helloExtensionsValidate(xbytesview vector, bool server, bool retry, ExtensionIndex *index = nullptr);
/* A ClientHello offering TLS 1.3 must offer only null compression: PROTOCOL
 * under kCompressionOp, answered with illegal_parameter. */
inline constexpr cstr kCompressionOp = "check-client-compression";
bool clientHelloCompressionCheck(const xtlsclienthello *hello, const ExtensionIndex &index);
bool encryptedExtensionsValidate(xbytesview vector);
bool ticketExtensionsValidate(xbytesview vector);
/* A length byte followed by exactly that many bytes; zero only when allowed. */
bool byteVectorValidate(xbytesview data, bool mayBeEmpty, cstr operation);

}  // namespace tuz::tls

#endif
