// Record headers, handshake framing, alerts and the name tables.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tuz/expect_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Borrows the vector's storage, so the vector must stay alive and keep its size while the view is
// used.
xbytesview view(const Bytes &v) { return {v.data(), v.size()}; }

// Leaving out data skips the detail check entirely. The ASSERT ends only this helper when no error
// is set, so the calling test carries on.
void expectTls(xerrkind kind, int32_t code, cstr operation, cstr message, cstr data = nullptr)
{
    if (data) {
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_STREQ(tuzErrorData(tuzGetError()), data);
    }
    expectError({kind, TUZ_TLS_DOMAIN, code, operation, message});
}

TEST(TlsNames, Tables)
{
    EXPECT_STREQ(tuzTlsRecordName(20), "change_cipher_spec");
    EXPECT_STREQ(tuzTlsRecordName(23), "application_data");
    EXPECT_STREQ(tuzTlsRecordName(24), "unknown");
    EXPECT_STREQ(tuzTlsHandshakeName(3), "unknown_handshake");
    EXPECT_STREQ(tuzTlsHandshakeName(254), "message_hash");
    // 0x101 has 1 as its low byte, so a lookup that narrowed its argument to eight bits would
    // return the name of type 1 here.
    EXPECT_STREQ(tuzTlsHandshakeName(0x100 | 1), "unknown_handshake");
    EXPECT_STREQ(tuzTlsHandshakeName(25), "compressed_certificate");
    EXPECT_STREQ(tuzTlsAlertName(99), "unknown_alert");
    EXPECT_STREQ(tuzTlsAlertName(0), "close_notify");
    EXPECT_STREQ(tuzTlsAlertName(120), "no_application_protocol");
    // 296 narrows to 40 in eight bits, the same trap as for the handshake names.
    EXPECT_STREQ(tuzTlsAlertName(256 + 40), "unknown_alert");
}

struct RecordCase {
    Bytes input;
    // On XTLS_AGAIN the parser reports the total bytes it needs, on XTLS_OK the size of the record
    // it took, and on XTLS_ERROR zero. The code, message and offset are compared only for error
    // rows.
    xtlsresult result;
    size_t required;
    int32_t code;
    cstr message;
    cstr offset;
};

TEST(TlsRecord, ParseTable)
{
    // The length bytes 0x48 0x00 give 18432, the largest payload accepted. The 0x4801 row carries
    // no payload at all, so the size must be refused from the header alone instead of asking for
    // more bytes.
    Bytes max = {22, 3, 3, 0x48, 0x00};
    max.resize(5 + 18432, 0xAB);
    // With fewer than five bytes the parser can ask only for the header. Once the length is
    // readable it asks for the whole record: length 2 gives 5 + 2 = 7. The last row has eight
    // bytes but needs seven, so bytes of a following record are left alone.
    const RecordCase cases[] = {
        {{22, 3, 3}, XTLS_AGAIN, 5, 0, nullptr, nullptr},
        {{}, XTLS_AGAIN, 5, 0, nullptr, nullptr},
        {{22, 3, 1, 0, 2, 0xAA}, XTLS_AGAIN, 7, 0, nullptr, nullptr},
        {{24, 3, 3, 0, 0}, XTLS_ERROR, 0, XTLS_ERROR_RECORD_TYPE, "TLS record has an unknown content type", "offset=0"},
        {{19, 3, 3, 0, 0}, XTLS_ERROR, 0, XTLS_ERROR_RECORD_TYPE, "TLS record has an unknown content type", "offset=0"},
        {{22, 3, 0, 0, 0}, XTLS_ERROR, 0, XTLS_ERROR_RECORD_VERSION, "TLS record has an invalid legacy version",
         "offset=1"},
        {{22, 3, 4, 0, 0}, XTLS_ERROR, 0, XTLS_ERROR_RECORD_VERSION, "TLS record has an invalid legacy version",
         "offset=1"},
        {{22, 2, 3, 0, 0}, XTLS_ERROR, 0, XTLS_ERROR_RECORD_VERSION, "TLS record has an invalid legacy version",
         "offset=1"},
        {{22, 3, 3, 0x48, 0x01}, XTLS_ERROR, 0, XTLS_ERROR_RECORD_SIZE, "TLS record payload exceeds the protocol limit",
         "offset=3"},
        {max, XTLS_OK, 5 + 18432, 0, nullptr, nullptr},
        {{21, 3, 1, 0, 2, 2, 40, 0xFF}, XTLS_OK, 7, 0, nullptr, nullptr},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.input.size());
        xtlsrecord record;
        // A known pattern, so that a record filled in halfway before an XTLS_AGAIN or an error
        // shows up in the memcmp below.
        memset(&record, 0x5A, sizeof record);
        xtlsrecord before = record;
        // No row expects 99, so a parse that forgets to set the output fails, on the error paths
        // too.
        size_t required = 99;
        EXPECT_EQ(tuzTlsRecordParse(view(c.input), &record, &required), c.result);
        EXPECT_EQ(required, c.required);
        if (c.result == XTLS_ERROR)
            expectTls(XERR_PROTOCOL, c.code, "parse-record", c.message, c.offset);
        if (c.result != XTLS_OK) {
            EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);
            continue;
        }
        EXPECT_EQ(record.Type, c.input[0]);
        // The version is big-endian: bytes 3 and 1 give 0x0301.
        EXPECT_EQ(record.LegacyVersion, c.input[1] << 8 | c.input[2]);
        // Comparing pointers, not contents: the payload is a view into the input, which must
        // therefore outlive the record.
        EXPECT_EQ(record.Payload.Data, c.input.data() + 5);
        EXPECT_EQ(record.Payload.Size, c.required - 5);
        EXPECT_EQ(record.EncodedSize, c.required);
    }
    xtlsrecord record;
    EXPECT_EQ(tuzTlsRecordParse({nullptr, 1}, &record, nullptr), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "parse-record", "TLS record input or output is invalid");
    Bytes ok = {22, 3, 3, 0, 0};
    // The input is valid this time, so the refusal comes from the null record.
    EXPECT_EQ(tuzTlsRecordParse(view(ok), nullptr, nullptr), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "parse-record", "TLS record input or output is invalid");
}

TEST(TlsRecord, EncodeRoundTripAndInPlace)
{
    Bytes out(64, 0xEE);
    const uint8_t payload[] = {1, 2, 3};
    // The capacity of 8 is exactly 5 + 3. The buffer behind it is longer, so the ninth byte still
    // being 0xEE shows that the encoder stopped in time.
    ASSERT_TRUE(tuzTlsRecordEncode(23, 0x0301, {payload, 3}, out.data(), 8));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{23, 3, 1, 0, 3, 1, 2, 3, 0xEE}));
    // The payload already sitting at the start of the output moves behind the header.
    Bytes buf = {9, 8, 7, 6, 5, 4, 0, 0, 0, 0, 0};
    // Source and destination overlap at index 5. The payload has to move before the header is
    // written, or the header would overwrite its first five bytes.
    ASSERT_TRUE(tuzTlsRecordEncode(22, 0x0303, {buf.data(), 6}, buf.data(), buf.size()));
    EXPECT_EQ(buf, (Bytes{22, 3, 3, 0, 6, 9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(tuzTlsRecordSize(18432), 18437u);
    // Zero can stand for failure because even an empty record takes the five header bytes.
    EXPECT_EQ(tuzTlsRecordSize(18433), 0u);
    expectTls(XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "size-record", "TLS record payload exceeds the protocol limit");
}

TEST(TlsRecord, EncodeFailuresWriteNothing)
{
    // One byte over the limit. Its row also offers only 64 bytes of output, so the protocol limit
    // has to be reported ahead of the short buffer.
    static Bytes big(18433, 1);
    const uint8_t p[] = {1, 2};
    struct Case {
        uint32_t type, version;
        xbytesview payload;
        // What the encoder is told, while the real buffer has 64 bytes. In the row with 6, two
        // payload bytes need 7, and a stray write would still land in memory the test can compare.
        size_t capacity;
        xerrkind kind;
        int32_t code;
        cstr message;
    } cases[] = {
        {19, 0x0303, {p, 2}, 64, XERR_VALUE, XTLS_ERROR_RECORD_TYPE, "TLS record content type is invalid"},
        {22, 0x0300, {p, 2}, 64, XERR_VALUE, XTLS_ERROR_RECORD_VERSION, "TLS record legacy version is invalid"},
        {22, 0x0403, {p, 2}, 64, XERR_VALUE, XTLS_ERROR_RECORD_VERSION, "TLS record legacy version is invalid"},
        {22, 0x0303, {p, 2}, 6, XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, "TLS record output buffer is too small"},
        {22, 0x0303, {nullptr, 2}, 64, XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS record input or output is invalid"},
        {22, 0x0303, view(big), 64, XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "TLS record payload exceeds the protocol limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Bytes out(64, 0xEE);
        EXPECT_FALSE(tuzTlsRecordEncode(c.type, c.version, c.payload, out.data(), c.capacity));
        EXPECT_EQ(out, Bytes(64, 0xEE));
        expectError({c.kind, TUZ_TLS_DOMAIN, c.code, nullptr, c.message});
    }
    EXPECT_FALSE(tuzTlsRecordEncode(22, 0x0303, {p, 2}, nullptr, 64));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "encode-record", "TLS record input or output is invalid");
}

TEST(TlsHandshake, ParseEncodeAndLimits)
{
    // Type 14 with a zero length, followed by a byte of something else: the message ends after its
    // four header bytes.
    Bytes msg = {14, 0, 0, 0, 0xFF};
    xtlshandshake m{};
    size_t required = 0;
    ASSERT_EQ(tuzTlsHandshakeParse(view(msg), &m, &required), XTLS_OK);
    EXPECT_EQ(m.Type, 14);
    EXPECT_EQ(m.Body.Size, 0u);
    EXPECT_EQ(m.EncodedSize, 4u);
    // The three length bytes are big-endian, so 01 00 00 means 65536. Only two body bytes are
    // there, and the parser asks for body plus header.
    Bytes part = {11, 0x01, 0x00, 0x00, 1, 2};
    EXPECT_EQ(tuzTlsHandshakeParse(view(part), &m, &required), XTLS_AGAIN);
    EXPECT_EQ(required, 65536u + 4);
    // Three bytes do not hold the length yet, so the request falls back to the header size.
    EXPECT_EQ(tuzTlsHandshakeParse({part.data(), 3}, &m, &required), XTLS_AGAIN);
    EXPECT_EQ(required, 4u);
    EXPECT_EQ(tuzTlsHandshakeParse({nullptr, 3}, &m, &required), XTLS_ERROR);
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "parse-handshake", "TLS handshake input or output is invalid");

    // 16777215 is 2^24 - 1, the most a three-byte length can hold.
    EXPECT_EQ(tuzTlsHandshakeSize(16777215), 16777219u);
    EXPECT_EQ(tuzTlsHandshakeSize(16777216), 0u);
    expectTls(XERR_RANGE, XTLS_ERROR_HANDSHAKE, "size-handshake", "TLS handshake body exceeds the wire limit");

    Bytes buf = {0xA, 0xB, 0xC, 0, 0, 0, 0};
    // In place again, with a buffer of exactly 4 + 3 bytes.
    ASSERT_TRUE(tuzTlsHandshakeEncode(20, {buf.data(), 3}, buf.data(), buf.size()));
    EXPECT_EQ(buf, (Bytes{20, 0, 0, 3, 0xA, 0xB, 0xC}));
    Bytes out(8, 0xEE);
    EXPECT_FALSE(tuzTlsHandshakeEncode(256, {buf.data(), 1}, out.data(), 8));
    expectTls(XERR_VALUE, XTLS_ERROR_HANDSHAKE, "encode-handshake", "TLS handshake type does not fit the wire format");
    // Five body bytes need 9 and the output has 8. Neither this failure nor the one before may
    // touch the output, which is compared once after both.
    EXPECT_FALSE(tuzTlsHandshakeEncode(1, {buf.data(), 5}, out.data(), 8));
    expectTls(XERR_RANGE, XTLS_ERROR_HANDSHAKE, "encode-handshake", "TLS handshake output buffer is too small");
    EXPECT_EQ(out, Bytes(8, 0xEE));
}

TEST(TlsAlert, ParseAndEncode)
{
    struct Case {
        Bytes payload;
        bool ok;
        cstr message;
    } cases[] = {
        {{2, 40}, true, nullptr},
        {{1, 0}, true, nullptr},  // a warning overwrites the fatal preset
        {{1, 250}, true, nullptr},  // descriptions are not judged
        {{2}, false, "TLS alert payload must contain exactly two bytes"},
        {{2, 40, 0}, false, "TLS alert payload must contain exactly two bytes"},
        {{3, 40}, false, "TLS alert level is invalid"},
        {{0, 0}, false, "TLS alert level is invalid"},
    };
    for (const Case &c : cases) {
        xtlsalertlevel level = XTLS_ALERT_FATAL;
        // No payload contains 77, so this shows both a missing write on success and a stray write
        // on failure.
        uint8_t alert = 77;
        ASSERT_EQ(tuzTlsAlertParse(view(c.payload), &level, &alert), c.ok);
        if (c.ok) {
            // The level enumerators equal the wire values, so the byte compares directly.
            EXPECT_EQ(level, c.payload[0]);
            EXPECT_EQ(alert, c.payload[1]);
            continue;
        }
        EXPECT_EQ(level, XTLS_ALERT_FATAL);
        EXPECT_EQ(alert, 77);
        expectTls(XERR_PROTOCOL, XTLS_ERROR_ALERT, "parse-alert", c.message, "offset=0");
    }
    // One buffer goes through all four refusals and is checked after them, before the encode that
    // succeeds overwrites it.
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_FALSE(tuzTlsAlertEncode(3, 0, out, 2));
    expectTls(XERR_VALUE, XTLS_ERROR_ALERT, "encode-alert", "TLS alert level is invalid");
    EXPECT_FALSE(tuzTlsAlertEncode(1, 256, out, 2));
    expectTls(XERR_VALUE, XTLS_ERROR_ALERT, "encode-alert", "TLS alert description does not fit the wire format");
    EXPECT_FALSE(tuzTlsAlertEncode(1, 0, out, 1));
    expectTls(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, "encode-alert", "TLS alert output buffer is too small");
    EXPECT_FALSE(tuzTlsAlertEncode(1, 0, nullptr, 2));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "encode-alert", "TLS alert output is invalid");
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[1], 0xEE);
    ASSERT_TRUE(tuzTlsAlertEncode(2, 80, out, 2));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 80);
}

}  // namespace
