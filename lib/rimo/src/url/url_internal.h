/* Shared pieces of the URL module: the byte classes of RFC 3986, the
 * non-raising parsers and record check, the two-pass output used by every
 * writer, and the dot-segment removal over a path given as two pieces. */
#ifndef RIMO_URL_INTERNAL_H
#define RIMO_URL_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/url.h>

#include <string.h>

#include "rimo_internal.h"

namespace tuz::rimo::url {

/* ---- Byte classes ---------------------------------------------------- */

enum : uint16_t {
    kAlpha = 0x01,
    kDigit = 0x02,
    kHex = 0x04,
    kUnreserved = 0x08,
    kSubDelim = 0x10,
    kSchemeRest = 0x20, /* letters, digits, "+", "-", "." */
    kColon = 0x40,
    kSlash = 0x80,
    kQuestion = 0x100,
    kAt = 0x200,
};

/* What each component admits besides percent escapes. */
inline constexpr uint16_t kUserInfoSet = kUnreserved | kSubDelim | kColon;
inline constexpr uint16_t kPathSet = kUnreserved | kSubDelim | kColon | kAt | kSlash;
inline constexpr uint16_t kQuerySet = kPathSet | kQuestion;

struct ByteClasses {
    uint16_t of[256];
    constexpr ByteClasses() : of{}
    {
        mark("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", kAlpha | kUnreserved | kSchemeRest);
        mark("0123456789", kDigit | kHex | kUnreserved | kSchemeRest);
        mark("abcdefABCDEF", kHex);
        mark("-._~", kUnreserved);
        mark("+-.", kSchemeRest);
        mark("!$&'()*+,;=", kSubDelim);
        mark(":", kColon);
        mark("@", kAt);
        mark("/", kSlash);
        mark("?", kQuestion);
    }
    constexpr void mark(const char *bytes, uint16_t set)
    {
        for (; *bytes; ++bytes)
            of[uint8_t(*bytes)] |= set;
    }
};
inline constexpr ByteClasses kClasses;

inline bool is(uint8_t c, uint16_t set) { return (kClasses.of[c] & set) != 0; }

/* Every byte is in the set or starts a complete percent escape. */
bool componentValid(xstrview v, uint16_t set);
bool pathValid(xstrview v);
bool schemeValid(xstrview v);

/* ---- Parsing and the record check (no error raised) ----------------- */

bool parseReference(xstrview text, xurl &url);
/* Fills the authority fields of url from text and merges their flags. */
bool parseAuthority(xstrview text, xurl &url);
/* The seven rules of a valid record. */
bool recordValid(const xurl &url);

/* Copies a caller's record, which may be unaligned; false for a null or
 * wrapping one. */
inline bool loadRecord(const xurl *p, xurl &out)
{
    if (!p || !extentValid(p, sizeof *p))
        return false;
    memcpy(&out, p, sizeof out);
    return true;
}
inline void storeSize(size_t *p, size_t v) { memcpy(p, &v, sizeof v); }

/* The eight views of a record. */
inline constexpr xstrview xurl::*kViews[] = {&xurl::Scheme, &xurl::Authority, &xurl::UserInfo, &xurl::Host,
                                             &xurl::PortText, &xurl::Path, &xurl::Query, &xurl::Fragment};

/* ---- Output ---------------------------------------------------------- */

/* Text goes out through the library's Out (rimo_internal.h). */

/* Host and port, with user information when withUserInfo. */
void putAuthority(Out &o, const xurl &url, bool withUserInfo);
/* Scheme and authority as a reference starts them. */
void putHead(Out &o, const xurl &url);
/* "?query" and "#fragment" where present. */
void putTail(Out &o, const xurl &url);

/* ---- Dot-segment removal --------------------------------------------- */

/* A path as two borrowed pieces read as one text (the merge of a
 * resolution keeps the base's prefix and the reference's path apart). */
struct Pieces {
    xstrview head;
    xstrview tail;
    size_t size() const { return head.Size + tail.Size; }
    char at(size_t i) const { return i < head.Size ? head.Data[i] : tail.Data[i - head.Size]; }
};

/* The exact size after removing dot segments; false on overflow. With
 * lead, also the result's first two bytes (0 past its end). */
bool dotsSize(const Pieces &path, size_t &size, char *lead = nullptr);
/* Writes the result (of dotsSize's size) into out, which overlaps neither
 * piece. */
void dotsWrite(const Pieces &path, char *out, size_t size);
/* The standard's forward loop from in[0, n) into out, which lies apart
 * from the input or starts at or before it; returns the length written.
 * Over the input it may leave bytes of the input past the result changed. */
size_t dotsForward(const char *in, size_t n, char *out);

/* ---- Writer contract ------------------------------------------------- */

/* The argument rules shared by the writers: pSize required, output null
 * only with capacity 0, no wrapping output; the size pointer apart from the
 * record and the inputs, the output apart from the size pointer, the record
 * and the inputs. Raises ARGUMENT. */
struct WriterArgs {
    const void *record = nullptr;
    size_t recordSize = 0;
    const xstrview *inputs = nullptr;
    size_t inputCount = 0;
    bool outputMayOverlapInputs = false;
};
bool writerArgsValid(const WriterArgs &a, const void *output, size_t capacity, const size_t *pSize);
/* The size pointer of a ...Build form: optional, apart from the inputs. */
bool buildSizeValid(const WriterArgs &a, const size_t *pSize);
/* The end of a writer once its size is known: stores it, answers a size
 * query, refuses a short capacity (raising), or lets the caller write. */
enum class Sized { Failed, Answered, Write };
Sized writerSized(cstr operation, bool overflow, size_t size, const void *output, size_t capacity,
                 size_t *pSize);

/* Runs compose(Out&) once to count and, unless the call ends there, once to
 * write. */
template <class Compose>
bool writeComposed(cstr operation, Compose &&compose, void *output, size_t capacity, size_t *pSize)
{
    Out count;
    compose(count);
    Sized sized = writerSized(operation, count.overflow, count.size, output, capacity, pSize);
    if (sized != Sized::Write)
        return sized == Sized::Answered;
    Out write{static_cast<char *>(output)};
    compose(write);
    return true;
}

/* The views a writer must keep apart from its size pointer and output: a
 * record's eight, and a reference text after them. */
struct RecordInputs {
    xstrview views[9];
    size_t count = 8;
    explicit RecordInputs(const xurl &url)
    {
        for (size_t i = 0; i < 8; ++i)
            views[i] = url.*kViews[i];
    }
    RecordInputs(const xurl &url, xstrview extra) : RecordInputs(url)
    {
        views[count++] = extra;
    }
    WriterArgs args(const xurl *record) const { return {record, sizeof *record, views, count, false}; }
};

/* Runs a writer for its size, allocates once, writes, appends the NUL. */
template <class Writer>
str buildWith(cstr operation, Writer &&write, size_t *pSize)
{
    size_t size = 0;
    if (!write(nullptr, size_t(0), &size))
        return nullptr;
    if (size == SIZE_MAX) {
        sizeOverflow(operation);
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMallocAt(size + 1, __FILE__, (uint32_t)__LINE__));
    if (!text)
        return nullptr;
    size_t written = 0;
    if (!write(text, size, &written)) {
        tuzFreeAt(text, __FILE__, (uint32_t)__LINE__);
        return nullptr;
    }
    text[written] = 0;
    if (pSize)
        storeSize(pSize, written);
    return text;
}

}  // namespace tuz::rimo::url

#endif
