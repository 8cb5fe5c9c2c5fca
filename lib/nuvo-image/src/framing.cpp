/* Framing walks over the whole input before any decoder runs: PNG chunks
 * with their CRC-32, JPEG markers through entropy-coded scans, WebP RIFF
 * chunks with their padding. They refuse truncated, trailing or misplaced
 * structure the decoders would tolerate, JPEG Huffman tables stb_image
 * would overrun, and animated PNG. Long stretches
 * of bytes are walked in 64 KiB steps with a cancellation check between. */
#include "image_internal.h"

#include <tuz/crc32.h>

#include <cstring>

namespace nuvo::image {

namespace {

constexpr size_t kCancelStride = 65536;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t *p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
size_t be16(const uint8_t *p) { return size_t(p[0]) << 8 | p[1]; }

// The recorded status (CANCELLED) once a check says stop.
nuvo_image_status stopped() { return recordStatus(*currentContext(), NUVO_IMAGE_CANCELLED); }

bool crcMatches(const uint8_t *typeAndData, size_t size, uint32_t stored, bool &cancelled)
{
    uint32_t crc = 0;
    for (size_t done = 0; done < size;) {
        if (done && !nuvoImageCheckCancel()) {
            cancelled = true;
            return false;
        }
        size_t step = size - done < kCancelStride ? size - done : kCancelStride;
        crc = done ? tuzCrc32Update(crc, typeAndData + done, step) : tuzCrc32(typeAndData, step);
        done += step;
    }
    return crc == stored;
}

bool isType(const uint8_t *type, const char (&name)[5]) { return memcmp(type, name, 4) == 0; }

// After a start of scan: skips entropy-coded bytes up to the marker that
// leaves the scan, which stays at pos. False when the data ends first.
bool skipScan(const uint8_t *data, size_t size, size_t &pos, bool &cancelled)
{
    for (size_t nextCheck = pos + kCancelStride;;) {
        if (pos >= nextCheck) {
            if (!nuvoImageCheckCancel()) {
                cancelled = true;
                return false;
            }
            nextCheck = pos + kCancelStride;
        }
        size_t end = size < nextCheck ? size : nextCheck;
        auto *ff = static_cast<const uint8_t *>(memchr(data + pos, 0xFF, end - pos));
        if (!ff) {
            if (end == size)
                return false;
            pos = end;
            continue;
        }
        pos = size_t(ff - data);
        if (pos + 1 >= size)
            return false;
        uint8_t next = data[pos + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            pos += 2;  // a stuffed byte or a restart marker stays inside
            continue;
        }
        return true;
    }
}

// A Huffman table segment: class 0 or 1, slot 0 to 3, at most 256 codes
// whose values fit the segment. stb_image 2.27 trusts the counts and
// writes past its 257-entry size list, so they are checked here first.
bool huffmanTablesFit(const uint8_t *p, const uint8_t *end)
{
    while (p < end) {
        if (end - p < 17 || p[0] >> 4 > 1 || (p[0] & 15) > 3)
            return false;
        size_t codes = 0;
        for (int i = 1; i <= 16; ++i)
            codes += p[i];
        p += 17;
        if (codes > 256 || codes > size_t(end - p))
            return false;
        p += codes;
    }
    return true;
}

}  // namespace

nuvo_image_status checkPngFraming(const uint8_t *data, size_t size)
{
    bool first = true, sawData = false;
    for (size_t pos = 8;;) {
        if (!nuvoImageCheckCancel())
            return stopped();
        if (size - pos < 12)
            return NUVO_IMAGE_INVALID_DATA;  // ran out before IEND
        size_t length = be32(data + pos);
        if (length > size - pos - 12)
            return NUVO_IMAGE_INVALID_DATA;
        const uint8_t *type = data + pos + 4;
        bool cancelled = false;
        if (!crcMatches(type, length + 4, be32(type + 4 + length), cancelled))
            return cancelled ? stopped() : NUVO_IMAGE_INVALID_DATA;
        if (first != isType(type, "IHDR") || (first && length != 13))
            return NUVO_IMAGE_INVALID_DATA;
        if (isType(type, "acTL"))
            return NUVO_IMAGE_UNSUPPORTED;
        first = false;
        sawData |= isType(type, "IDAT");
        pos += 12 + length;
        if (isType(type, "IEND"))
            return length == 0 && sawData && pos == size ? NUVO_IMAGE_OK : NUVO_IMAGE_INVALID_DATA;
    }
}

nuvo_image_status checkJpegFraming(const uint8_t *data, size_t size)
{
    bool sawScan = false;
    for (size_t pos = 2;;) {
        if (!nuvoImageCheckCancel())
            return stopped();
        if (pos >= size || data[pos] != 0xFF)
            return NUVO_IMAGE_INVALID_DATA;
        while (pos < size && data[pos] == 0xFF)
            ++pos;
        if (pos == size)
            return NUVO_IMAGE_INVALID_DATA;
        uint8_t marker = data[pos++];
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8))
            return NUVO_IMAGE_INVALID_DATA;
        if (marker == 0x01)
            continue;  // stands alone
        if (marker == 0xD9)
            return pos == size && sawScan ? NUVO_IMAGE_OK : NUVO_IMAGE_INVALID_DATA;
        if (size - pos < 2)
            return NUVO_IMAGE_INVALID_DATA;
        size_t length = be16(data + pos);
        if (length < 2 || length > size - pos)
            return NUVO_IMAGE_INVALID_DATA;
        if (marker == 0xC4 && !huffmanTablesFit(data + pos + 2, data + pos + length))
            return NUVO_IMAGE_INVALID_DATA;
        pos += length;
        if (marker == 0xDA) {
            sawScan = true;
            bool cancelled = false;
            if (!skipScan(data, size, pos, cancelled))
                return cancelled ? stopped() : NUVO_IMAGE_INVALID_DATA;
        }
    }
}

nuvo_image_status checkWebpFraming(const uint8_t *data, size_t size)
{
    if (size < 20 || le32(data + 4) != size - 8)
        return NUVO_IMAGE_INVALID_DATA;
    for (size_t pos = 12; pos < size;) {
        if (!nuvoImageCheckCancel())
            return stopped();
        if (size - pos < 8)
            return NUVO_IMAGE_INVALID_DATA;
        size_t length = le32(data + pos + 4);
        if (length > size - pos - 8)
            return NUVO_IMAGE_INVALID_DATA;
        pos += 8 + length;
        if (length & 1) {
            if (pos == size || data[pos] != 0)
                return NUVO_IMAGE_INVALID_DATA;
            ++pos;
        }
    }
    return NUVO_IMAGE_OK;
}

}  // namespace nuvo::image
