/* TLS wire codecs (TLS 1.2 and 1.3): the 5-byte record header, handshake
 * framing with a reassembling reader, alerts, the handshake messages and
 * their extensions, and the error codes of the TLS module (domain
 * "tuz.tls"). Parsers return views borrowing the caller's bytes and publish
 * nothing on failure; encoders write into caller buffers and write nothing on
 * failure. Only the reassembling reader allocates. */
#ifndef TUZ_TLS_CODEC_H
#define TUZ_TLS_CODEC_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TLS
#define TUZ_FEATURE_TLS 1
#endif
#endif

#ifdef TUZ_FEATURE_TLS

TUZ_BEGIN_DECLS

#define TUZ_TLS_DOMAIN "tuz.tls"

typedef uint32_t xtlsversion;
typedef uint32_t xtlscipher;
typedef uint32_t xtlssignature;

#define XTLS_VERSION_1_2 0x0303u
#define XTLS_VERSION_1_3 0x0304u

typedef enum xtlsresult {
    XTLS_ERROR = -1,
    XTLS_OK = 0,
    XTLS_AGAIN = 1,
    XTLS_CLOSED = 2
} xtlsresult;

typedef enum xtlsitemresult {
    XTLS_ITEM_ERROR = -1,
    XTLS_ITEM_DONE = 0,
    XTLS_ITEM_VALUE = 1
} xtlsitemresult;

/* The code of every error in domain "tuz.tls". */
typedef enum xtlserror {
    XTLS_ERROR_ARGUMENT = 1,
    XTLS_ERROR_VERSION = 2,
    XTLS_ERROR_RECORD_TYPE = 3,
    XTLS_ERROR_RECORD_VERSION = 4,
    XTLS_ERROR_RECORD_SIZE = 5,
    XTLS_ERROR_RECORD_BUFFER = 6,
    XTLS_ERROR_ALERT = 7,
    XTLS_ERROR_STATE = 8,
    XTLS_ERROR_LIMIT = 9,
    XTLS_ERROR_NEGOTIATION = 10,
    XTLS_ERROR_KEY_EXCHANGE = 11,
    XTLS_ERROR_CIPHER = 12,
    XTLS_ERROR_HANDSHAKE = 13,
    XTLS_ERROR_EXTENSION = 14,
    XTLS_ERROR_TRANSCRIPT = 15,
    XTLS_ERROR_KEY_DERIVATION = 16,
    XTLS_ERROR_CERTIFICATE = 17,
    XTLS_ERROR_IDENTITY = 18,
    XTLS_ERROR_VERIFY = 19,
    XTLS_ERROR_RESUME = 20,
    XTLS_ERROR_CLOSED = 21,
    XTLS_ERROR_TRUNCATED = 22,
    XTLS_ERROR_INTERNAL = 23
} xtlserror;

/* The end of a connection a message belongs to. */
typedef enum xtlsrole {
    XTLS_CLIENT = 1,
    XTLS_SERVER = 2
} xtlsrole;

/* Big-endian 16-bit identifiers without their wire length prefix. */
typedef struct xtlsids {
    xbytesview Data;
} xtlsids;

/* ---- Records ---- */

typedef enum xtlsrecordtype {
    XTLS_RECORD_CHANGE_CIPHER_SPEC = 20,
    XTLS_RECORD_ALERT = 21,
    XTLS_RECORD_HANDSHAKE = 22,
    XTLS_RECORD_APPLICATION_DATA = 23
} xtlsrecordtype;

/* One record as a view of the input. */
typedef struct xtlsrecord {
    xtlsrecordtype Type;
    uint16_t LegacyVersion;
    xbytesview Payload;
    size_t EncodedSize; /* header plus payload */
} xtlsrecord;

/* 5 + payload, or 0 (RANGE) for a payload above 18432 bytes. */
size_t tuzTlsRecordSize(size_t payloadSize);
/* OK with the record; AGAIN with the total size needed in `required`
 * (optional) when the input is short; ERROR for a malformed header. */
xtlsresult tuzTlsRecordParse(xbytesview input, xtlsrecord *record, size_t *required);
/* Writes header and payload; the payload may overlap the output. */
bool tuzTlsRecordEncode(uint32_t type, uint32_t legacyVersion, xbytesview payload, uint8_t *output,
                        size_t capacity);
/* "change_cipher_spec", "alert", "handshake", "application_data" or "unknown". */
cstr tuzTlsRecordName(uint32_t type);

/* ---- Handshake framing ---- */

typedef enum xtlshandshaketype {
    XTLS_HANDSHAKE_HELLO_REQUEST = 0,
    XTLS_HANDSHAKE_CLIENT_HELLO = 1,
    XTLS_HANDSHAKE_SERVER_HELLO = 2,
    XTLS_HANDSHAKE_NEW_SESSION_TICKET = 4,
    XTLS_HANDSHAKE_END_OF_EARLY_DATA = 5,
    XTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS = 8,
    XTLS_HANDSHAKE_CERTIFICATE = 11,
    XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE = 12,
    XTLS_HANDSHAKE_CERTIFICATE_REQUEST = 13,
    XTLS_HANDSHAKE_SERVER_HELLO_DONE = 14,
    XTLS_HANDSHAKE_CERTIFICATE_VERIFY = 15,
    XTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE = 16,
    XTLS_HANDSHAKE_FINISHED = 20,
    XTLS_HANDSHAKE_CERTIFICATE_STATUS = 22,
    XTLS_HANDSHAKE_SUPPLEMENTAL_DATA = 23,
    XTLS_HANDSHAKE_KEY_UPDATE = 24,
    XTLS_HANDSHAKE_COMPRESSED_CERTIFICATE = 25,
    XTLS_HANDSHAKE_MESSAGE_HASH = 254
} xtlshandshaketype;

/* One handshake message as a view; any type value is kept. */
typedef struct xtlshandshake {
    uint8_t Type;
    xbytesview Body;
    size_t EncodedSize; /* 4 + body */
} xtlshandshake;

/* 4 + body, or 0 (RANGE) for a body of 2^24 bytes or more. */
size_t tuzTlsHandshakeSize(size_t bodySize);
/* OK with the message; AGAIN with the total size needed when short. */
xtlsresult tuzTlsHandshakeParse(xbytesview input, xtlshandshake *message, size_t *required);
/* Writes the 4-byte header and the body; the body may overlap the output. */
bool tuzTlsHandshakeEncode(uint32_t type, xbytesview body, uint8_t *output, size_t capacity);
/* The handshake type's name, "unknown_handshake" for others. */
cstr tuzTlsHandshakeName(uint32_t type);

/* Reassembly of handshake messages split across records. */
typedef struct xtlshandshakereaderconfig {
    size_t Limit;  /* largest whole message, header included (default 1048576) */
    size_t Retain; /* largest buffer kept across messages (default 16384) */
} xtlshandshakereaderconfig;

/* Caller storage; zeroed by Init, released by Unit. */
typedef struct xtlshandshakereader {
    uint8_t *Data;   /* owned reassembly buffer */
    size_t Size;     /* bytes buffered */
    size_t Capacity;
    size_t Required; /* encoded size of the current message, 0 while the header is incomplete */
    size_t Limit;
    size_t Retain;
    uint8_t Header[4]; /* a header arriving in pieces */
    uint8_t HeaderSize;
    bool Ready; /* a delivered message still borrows the reader */
} xtlshandshakereader;

bool tuzTlsHandshakeReaderConfigInit(xtlshandshakereaderconfig *config);
/* A null config means the defaults. */
bool tuzTlsHandshakeReaderInit(xtlshandshakereader *reader, const xtlshandshakereaderconfig *config);
/* Frees the buffer and zeroes the reader; null is ignored. */
void tuzTlsHandshakeReaderUnit(xtlshandshakereader *reader);
/* Drops the current message; keeps the buffer only up to Retain bytes. */
bool tuzTlsHandshakeReaderReset(xtlshandshakereader *reader);
/* Encoded size of the message being assembled, 4 while no complete header
 * is known; 0 with an error for an invalid reader. */
size_t tuzTlsHandshakeReaderRequired(const xtlshandshakereader *reader);
/* Takes input until one message is complete: OK with the message (a view of
 * the input when it arrived whole, else of the reader, valid until the next
 * Read, Reset or Unit), AGAIN when more input is needed, ERROR. `consumed`
 * tells how much input was taken; feed the rest again. */
xtlsresult tuzTlsHandshakeReaderRead(xtlshandshakereader *reader, xbytesview input, size_t *consumed,
                                     xtlshandshake *message);

/* ---- Alerts ---- */

typedef enum xtlsalertlevel {
    XTLS_ALERT_WARNING = 1,
    XTLS_ALERT_FATAL = 2
} xtlsalertlevel;

typedef enum xtlsalert {
    XTLS_ALERT_CLOSE_NOTIFY = 0,
    XTLS_ALERT_UNEXPECTED_MESSAGE = 10,
    XTLS_ALERT_BAD_RECORD_MAC = 20,
    XTLS_ALERT_RECORD_OVERFLOW = 22,
    XTLS_ALERT_HANDSHAKE_FAILURE = 40,
    XTLS_ALERT_BAD_CERTIFICATE = 42,
    XTLS_ALERT_UNSUPPORTED_CERTIFICATE = 43,
    XTLS_ALERT_CERTIFICATE_REVOKED = 44,
    XTLS_ALERT_CERTIFICATE_EXPIRED = 45,
    XTLS_ALERT_CERTIFICATE_UNKNOWN = 46,
    XTLS_ALERT_ILLEGAL_PARAMETER = 47,
    XTLS_ALERT_UNKNOWN_CA = 48,
    XTLS_ALERT_ACCESS_DENIED = 49,
    XTLS_ALERT_DECODE_ERROR = 50,
    XTLS_ALERT_DECRYPT_ERROR = 51,
    XTLS_ALERT_PROTOCOL_VERSION = 70,
    XTLS_ALERT_INSUFFICIENT_SECURITY = 71,
    XTLS_ALERT_INTERNAL_ERROR = 80,
    XTLS_ALERT_INAPPROPRIATE_FALLBACK = 86,
    XTLS_ALERT_USER_CANCELED = 90,
    XTLS_ALERT_NO_RENEGOTIATION = 100,
    XTLS_ALERT_MISSING_EXTENSION = 109,
    XTLS_ALERT_UNSUPPORTED_EXTENSION = 110,
    XTLS_ALERT_UNRECOGNIZED_NAME = 112,
    XTLS_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE = 113,
    XTLS_ALERT_UNKNOWN_PSK_IDENTITY = 115,
    XTLS_ALERT_CERTIFICATE_REQUIRED = 116,
    XTLS_ALERT_NO_APPLICATION_PROTOCOL = 120
} xtlsalert;

/* Exactly two bytes with level 1 or 2; the description is passed on
 * unchecked. */
bool tuzTlsAlertParse(xbytesview payload, xtlsalertlevel *level, uint8_t *alert);
bool tuzTlsAlertEncode(uint32_t level, uint32_t alert, uint8_t *output, size_t capacity);
/* The alert's name, "unknown_alert" for others. */
cstr tuzTlsAlertName(uint32_t alert);

/* ---- Certificate-side messages ---- */

/* CertificateVerify body: scheme (unknown values kept) and a non-empty
 * signature. */
typedef struct xtlscertificateverify {
    uint16_t Scheme;
    xbytesview Signature;
} xtlscertificateverify;

/* The signature's 16-bit length must fill the body exactly. */
bool tuzTlsCertificateVerifyParse(xbytesview body, xtlscertificateverify *verify);
/* 4 + signature, or 0 (VALUE) for a signature outside 1..65535 bytes. */
size_t tuzTlsCertificateVerifySize(const xtlscertificateverify *verify);
/* The signature may overlap the output. */
bool tuzTlsCertificateVerifyEncode(const xtlscertificateverify *verify, uint8_t *output, size_t capacity);

/* Certificate body: the TLS 1.3 request context (empty in TLS 1.2) and the
 * certificate_list bytes without their 24-bit prefix. */
typedef struct xtlscertificatemessage {
    xtlsversion Version;
    xbytesview RequestContext;
    xbytesview Entries;
} xtlscertificatemessage;

/* One DER certificate (not parsed here) and its TLS 1.3 entry extensions. */
typedef struct xtlscertificateentry {
    xbytesview Data;
    xbytesview Extensions;
} xtlscertificateentry;

/* Walks Entries; it neither limits the chain length nor copies. */
typedef struct xtlscertificatecursor {
    xtlsversion Version;
    xbytesview Data;
    size_t Offset;
} xtlscertificatecursor;

/* Every entry is checked before the message is published; an empty list is
 * accepted (the session decides whether an empty chain will do). */
bool tuzTlsCertificateParse(xtlsversion version, xbytesview body, xtlscertificatemessage *message);
bool tuzTlsCertificateEntries(const xtlscertificatemessage *message, xtlscertificatecursor *cursor);
xtlsitemresult tuzTlsCertificatesRead(xtlscertificatecursor *cursor, xtlscertificateentry *entry);
/* TLS 1.3: 4 + context, plus 5 + certificate + extensions per entry; TLS
 * 1.2 (no context, no extensions): 3, plus 3 + certificate per entry. 0 on
 * failure. */
size_t tuzTlsCertificateSize(xtlsversion version, xbytesview requestContext, const xtlscertificateentry *entries,
                             size_t count);
/* Entries are written in array order; no input may overlap the output. */
bool tuzTlsCertificateEncode(xtlsversion version, xbytesview requestContext, const xtlscertificateentry *entries,
                             size_t count, uint8_t *output, size_t capacity);

/* Walks a certificate_authorities list: `Data` holds the names without the
 * 16-bit total. */
typedef struct xtlsauthoritycursor {
    xbytesview Data;
    size_t Offset;
} xtlsauthoritycursor;

/* `data` is the list with its 16-bit total; every name is checked once (an
 * empty list is accepted) and the cursor is left on the first. */
bool tuzTlsAuthorities(xbytesview data, xtlsauthoritycursor *cursor);
/* A name is the DER of a DistinguishedName, passed on unparsed. */
xtlsitemresult tuzTlsAuthoritiesRead(xtlsauthoritycursor *cursor, xbytesview *name);
/* 2 + the names with their 2-byte prefixes, or 0. */
size_t tuzTlsAuthoritiesSize(const xbytesview *names, size_t count);
bool tuzTlsAuthoritiesEncode(const xbytesview *names, size_t count, uint8_t *output, size_t capacity);

/* TLS 1.3 CertificateRequest: signature_algorithms is required,
 * signature_algorithms_cert and certificate_authorities (not empty) are
 * optional and give empty views when absent; other extensions are passed
 * over. */
typedef struct xtls13certificaterequest {
    xbytesview RequestContext;
    xbytesview Extensions;
    xtlsids Signatures;
    xtlsids CertificateSignatures;
    xbytesview AuthorityData;
} xtls13certificaterequest;

bool tuzTls13CertificateRequestParse(xbytesview body, xtls13certificaterequest *request);
/* 3 + context + extensions, or 0. */
size_t tuzTls13CertificateRequestSize(xbytesview requestContext, xbytesview extensions);
bool tuzTls13CertificateRequestEncode(xbytesview requestContext, xbytesview extensions, uint8_t *output,
                                      size_t capacity);

#define XTLS_CERTIFICATE_STATUS_OCSP 1

typedef struct xtlscertificatestatusmessage {
    uint8_t Type;
    xbytesview Response;
} xtlscertificatestatusmessage;

/* Type 1 (OCSP) and a response of 1 to 16777211 bytes. */
bool tuzTlsCertificateStatusParse(xbytesview body, xtlscertificatestatusmessage *status);
/* 4 + response, or 0. */
size_t tuzTlsCertificateStatusSize(const xtlscertificatestatusmessage *status);
/* The response may overlap the output. */
bool tuzTlsCertificateStatusEncode(const xtlscertificatestatusmessage *status, uint8_t *output, size_t capacity);

#define XTLS_CERTIFICATE_COMPRESSION_ZLIB 1
#define XTLS_CERTIFICATE_COMPRESSION_BROTLI 2
#define XTLS_CERTIFICATE_COMPRESSION_ZSTD 3

typedef struct xtlscompressedcertificate {
    uint16_t Algorithm;
    uint32_t UncompressedSize;
    xbytesview Data;
} xtlscompressedcertificate;

/* Codec only: Data runs to the end of the body and is neither decompressed
 * nor given a length of its own here. */
bool tuzTlsCompressedCertificateParse(xbytesview body, xtlscompressedcertificate *certificate);
/* 5 + data, or 0. */
size_t tuzTlsCompressedCertificateSize(const xtlscompressedcertificate *certificate);
/* The data may overlap the output. */
bool tuzTlsCompressedCertificateEncode(const xtlscompressedcertificate *certificate, uint8_t *output,
                                       size_t capacity);

/* The content a TLS 1.3 CertificateVerify signs: 64 spaces, the signer's
 * context string, a zero byte and the transcript hash (32 or 48 bytes).
 * Size is the hash size + 98, or 0. */
size_t tuzTls13CertificateVerifyContentSize(xtlsrole signer, size_t transcriptHashSize);
/* The hash may overlap the output. */
bool tuzTls13CertificateVerifyContentEncode(xtlsrole signer, xbytesview transcriptHash, uint8_t *output,
                                            size_t capacity);

typedef enum xtlscertificatetype {
    XTLS_CERTIFICATE_RSA_SIGN = 1,
    XTLS_CERTIFICATE_DSS_SIGN = 2,
    XTLS_CERTIFICATE_ECDSA_SIGN = 64
} xtlscertificatetype;

/* TLS 1.2 CertificateRequest: certificate types (1 to 255 bytes), signature
 * schemes, and the certificate_authorities vector with its own 16-bit
 * length. */
typedef struct xtls12certificaterequest {
    xbytesview CertificateTypes;
    xtlsids Signatures;
    xbytesview AuthorityData;
} xtls12certificaterequest;

/* TLS 1.2 ECDHE ServerKeyExchange over a named curve. */
typedef struct xtls12serverkeyexchange {
    uint16_t Group;
    xbytesview PublicKey;  /* 1 to 255 bytes */
    xbytesview Parameters; /* the signed part: curve type, group, key length and key */
    xtlscertificateverify Verify;
} xtls12serverkeyexchange;

/* Hello messages and extensions */

typedef enum xtlsextensiontype {
    XTLS_EXTENSION_SERVER_NAME = 0,
    XTLS_EXTENSION_MAX_FRAGMENT_LENGTH = 1,
    XTLS_EXTENSION_STATUS_REQUEST = 5,
    XTLS_EXTENSION_SUPPORTED_GROUPS = 10,
    XTLS_EXTENSION_EC_POINT_FORMATS = 11,
    XTLS_EXTENSION_SIGNATURE_ALGORITHMS = 13,
    XTLS_EXTENSION_USE_SRTP = 14,
    XTLS_EXTENSION_HEARTBEAT = 15,
    XTLS_EXTENSION_ALPN = 16,
    XTLS_EXTENSION_SIGNED_CERTIFICATE_TIMESTAMP = 18,
    XTLS_EXTENSION_CLIENT_CERTIFICATE_TYPE = 19,
    XTLS_EXTENSION_SERVER_CERTIFICATE_TYPE = 20,
    XTLS_EXTENSION_PADDING = 21,
    XTLS_EXTENSION_ENCRYPT_THEN_MAC = 22,
    XTLS_EXTENSION_EXTENDED_MASTER_SECRET = 23,
    XTLS_EXTENSION_COMPRESS_CERTIFICATE = 27,
    XTLS_EXTENSION_RECORD_SIZE_LIMIT = 28,
    XTLS_EXTENSION_SESSION_TICKET = 35,
    XTLS_EXTENSION_PRE_SHARED_KEY = 41,
    XTLS_EXTENSION_EARLY_DATA = 42,
    XTLS_EXTENSION_SUPPORTED_VERSIONS = 43,
    XTLS_EXTENSION_COOKIE = 44,
    XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES = 45,
    XTLS_EXTENSION_CERTIFICATE_AUTHORITIES = 47,
    XTLS_EXTENSION_OID_FILTERS = 48,
    XTLS_EXTENSION_POST_HANDSHAKE_AUTH = 49,
    XTLS_EXTENSION_SIGNATURE_ALGORITHMS_CERT = 50,
    XTLS_EXTENSION_KEY_SHARE = 51,
    XTLS_EXTENSION_RENEGOTIATION_INFO = 65281
} xtlsextensiontype;

typedef enum xtlspskmode {
    XTLS_PSK_KE = 0,
    XTLS_PSK_DHE_KE = 1
} xtlspskmode;

typedef enum xtlskeyupdate {
    XTLS_KEY_UPDATE_NOT_REQUESTED = 0,
    XTLS_KEY_UPDATE_REQUESTED = 1
} xtlskeyupdate;

/* One extension: type (2), length (2), data; Data borrows the input. */
typedef struct xtlsextension {
    uint16_t Type;
    xbytesview Data;
    size_t EncodedSize;
} xtlsextension;

/* Walks an extension vector (no length prefix). Seen is the reader's: zero
 * until the first read, which finds the first repeated type of the whole
 * vector in one linear pass and keeps its offset there. */
typedef struct xtlsextensioncursor {
    xbytesview Data;
    size_t Offset;
    uint64_t Seen[4];
} xtlsextensioncursor;

typedef struct xtlsclienthello {
    uint16_t LegacyVersion;
    xbytesview Random;
    xbytesview SessionId;
    xtlsids CipherSuites;
    xbytesview CompressionMethods;
    xbytesview Extensions;
} xtlsclienthello;

typedef struct xtlsserverhello {
    uint16_t LegacyVersion;
    xbytesview Random;
    xbytesview SessionId;
    uint16_t CipherSuite;
    uint8_t CompressionMethod;
    xbytesview Extensions;
    bool Retry; /* the random is the HelloRetryRequest value */
} xtlsserverhello;

typedef struct xtlssessionticket {
    xtlsversion Version;
    uint32_t Lifetime; /* seconds */
    uint32_t AgeAdd;
    xbytesview Nonce;
    xbytesview Ticket;
    xbytesview Extensions;
} xtlssessionticket;

/* ALPN ProtocolNameList without its 16-bit prefix. */
typedef struct xtlsprotocolcursor {
    xbytesview Data;
    size_t Offset;
} xtlsprotocolcursor;

typedef struct xtlskeyshare {
    uint16_t Group;
    xbytesview Key;
} xtlskeyshare;

/* Seen as in xtlsextensioncursor, for repeated groups. */
typedef struct xtlskeysharecursor {
    xbytesview Data;
    size_t Offset;
    uint64_t Seen[4];
} xtlskeysharecursor;

/* The identities and binders vectors of pre_shared_key, without prefixes. */
typedef struct xtlspskcursor {
    xbytesview Identities;
    xbytesview Binders;
    size_t IdentityOffset;
    size_t BinderOffset;
} xtlspskcursor;

typedef struct xtlspsk {
    xbytesview Identity;
    uint32_t ObfuscatedAge;
    xbytesview Binder;
} xtlspsk;

typedef struct xtlsservernamecursor {
    xbytesview Data;
    size_t Offset;
    uint64_t Seen[4];
} xtlsservernamecursor;

typedef struct xtlsservername {
    uint8_t Type;
    xstrview Name;
} xtlsservername;

/* An extension vector written into caller storage; Size advances only when a
 * whole extension has been appended. */
typedef struct xtlswriter {
    uint8_t *Data;
    size_t Capacity;
    size_t Size;
} xtlswriter;

/* Extension framing and the duplicate-refusing cursor. */
size_t tuzTlsExtensionSize(size_t dataSize);
xtlsresult tuzTlsExtensionParse(xbytesview input, xtlsextension *extension, size_t *required);
bool tuzTlsExtensionEncode(uint32_t type, xbytesview data, uint8_t *output, size_t capacity);
cstr tuzTlsExtensionName(uint32_t type);
bool tuzTlsExtensionsInit(xtlsextensioncursor *cursor, xbytesview vector);
xtlsitemresult tuzTlsExtensionsRead(xtlsextensioncursor *cursor, xtlsextension *extension);
bool tuzTlsExtensionsValidate(xbytesview vector);
xtlsitemresult tuzTlsExtensionsFind(xbytesview vector, uint32_t type, xtlsextension *extension);

/* Hello messages and EncryptedExtensions. */
bool tuzTlsClientHelloParse(xbytesview body, xtlsclienthello *hello);
size_t tuzTlsClientHelloSize(const xtlsclienthello *hello);
bool tuzTlsClientHelloEncode(const xtlsclienthello *hello, uint8_t *output, size_t capacity);
bool tuzTlsServerHelloParse(xbytesview body, xtlsserverhello *hello);
size_t tuzTlsServerHelloSize(const xtlsserverhello *hello);
bool tuzTlsServerHelloEncode(const xtlsserverhello *hello, uint8_t *output, size_t capacity);
bool tuzTlsEncryptedExtensionsParse(xbytesview body, xbytesview *extensions);
size_t tuzTlsEncryptedExtensionsSize(xbytesview extensions);
bool tuzTlsEncryptedExtensionsEncode(xbytesview extensions, uint8_t *output, size_t capacity);

/* Finished, KeyUpdate and NewSessionTicket bodies. */
bool tuzTlsFinishedParse(xbytesview body, size_t expectedSize, xbytesview *verifyData);
bool tuzTlsFinishedEncode(xbytesview verifyData, uint8_t *output, size_t capacity);
bool tuzTlsKeyUpdateParse(xbytesview body, xtlskeyupdate *request);
bool tuzTlsKeyUpdateEncode(xtlskeyupdate request, uint8_t *output, size_t capacity);
bool tuzTlsSessionTicketParse(xtlsversion version, xbytesview body, xtlssessionticket *ticket);
size_t tuzTlsSessionTicketSize(const xtlssessionticket *ticket);
bool tuzTlsSessionTicketEncode(const xtlssessionticket *ticket, uint8_t *output, size_t capacity);

/* Extension data: strict parsers publish only after the whole structure passed. */
bool tuzTlsClientVersions(xbytesview data, xtlsids *ids);
bool tuzTlsServerVersion(xbytesview data, xtlsversion *version);
bool tuzTlsGroups(xbytesview data, xtlsids *ids);
bool tuzTlsSignatures(xbytesview data, xtlsids *ids);
bool tuzTlsClientKeyShares(xbytesview data, xtlskeysharecursor *cursor);
xtlsitemresult tuzTlsKeySharesRead(xtlskeysharecursor *cursor, xtlskeyshare *share);
bool tuzTlsServerKeyShare(xbytesview data, xtlskeyshare *share);
bool tuzTlsClientPsks(xbytesview data, xtlspskcursor *cursor);
xtlsitemresult tuzTlsPsksRead(xtlspskcursor *cursor, xtlspsk *psk);
bool tuzTlsServerPsk(xbytesview data, uint16_t *index);
bool tuzTlsServerNames(xbytesview data, xtlsservernamecursor *cursor);
xtlsitemresult tuzTlsServerNamesRead(xtlsservernamecursor *cursor, xtlsservername *name);
bool tuzTlsProtocols(xbytesview data, xtlsprotocolcursor *cursor);
xtlsitemresult tuzTlsProtocolsRead(xtlsprotocolcursor *cursor, xstrview *name);
bool tuzTlsPskModes(xbytesview data, xbytesview *modes);
bool tuzTlsRetryCookie(xbytesview data, xbytesview *cookie);
bool tuzTlsRetryGroup(xbytesview data, uint16_t *group);

/* The extension writer: every append is atomic and refuses a type already written. */
bool tuzTlsWriterInit(xtlswriter *writer, uint8_t *buffer, size_t capacity);
bool tuzTlsWriterReset(xtlswriter *writer);
xbytesview tuzTlsWriterData(const xtlswriter *writer);
bool tuzTlsWriterExtension(xtlswriter *writer, uint32_t type, xbytesview data);
bool tuzTlsWriterHostName(xtlswriter *writer, xstrview host);
bool tuzTlsWriterProtocols(xtlswriter *writer, const xstrview *names, size_t count);
bool tuzTlsWriterPskModes(xtlswriter *writer, const uint8_t *modes, size_t count);
bool tuzTlsWriterClientPsks(xtlswriter *writer, const xtlspsk *psks, size_t count);
bool tuzTlsWriterServerPsk(xtlswriter *writer, uint16_t index);
bool tuzTlsWriterIds(xtlswriter *writer, uint32_t type, const uint16_t *values, size_t count);
bool tuzTlsWriterClientVersions(xtlswriter *writer, const xtlsversion *versions, size_t count);
bool tuzTlsWriterServerVersion(xtlswriter *writer, xtlsversion version);
bool tuzTlsWriterClientKeyShares(xtlswriter *writer, const xtlskeyshare *shares, size_t count);
bool tuzTlsWriterServerKeyShare(xtlswriter *writer, const xtlskeyshare *share);
bool tuzTlsWriterRetryGroup(xtlswriter *writer, uint16_t group);
bool tuzTlsWriterRetryCookie(xtlswriter *writer, xbytesview cookie);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS */

#endif
