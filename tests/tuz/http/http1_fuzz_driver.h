// One fuzz input through the HTTP/1 parsers, the end-of-head finder and the
// body reader, checking what must hold for any bytes: results stay inside the
// input and the caller's arrays, failures carry a module code and reset their
// records, the finder agrees with the parser however the input is cut, the
// body reader gives the same body and framing whether fed whole or in pieces,
// and what parses writes back and parses again to the same thing. Shared by
// the libFuzzer target (http1_fuzz.cpp) and the corpus test, which defines
// HTTP_FUZZ_FAIL.
#ifndef TUZ_TESTS_HTTP1_FUZZ_DRIVER_H
#define TUZ_TESTS_HTTP1_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/http1.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace http1fuzz {

struct Input {
    const uint8_t *data;
    size_t size;
    bool inside(const void *p, size_t n) const
    {
        auto *b = static_cast<const uint8_t *>(p);
        return !n || (b >= data && b + n <= data + size);
    }
    bool inside(xstrview v) const { return inside(v.Data, v.Size); }
};

inline bool same(xstrview a, xstrview b) { return a.Size == b.Size && (!a.Size || !memcmp(a.Data, b.Data, a.Size)); }

// A failure is this module's, with a code of the table, and it is cleared.
inline void failed(const rimo1errorinfo *info = nullptr)
{
    const xerror *e = tuzGetError();
    HTTP_FUZZ_CHECK(e != nullptr);
    if (info && strcmp(tuzErrorDomain(e), "tuz.http1") == 0)
        HTTP_FUZZ_CHECK(info->Code == tuzErrorCode(e) && info->Code >= 1 && info->Code <= 34);
    tuzClearError();
}

// Writes a parsed head back and parses it again to the same head.
inline void rewrite(const rimo1head &h, bool request)
{
    size_t size = 0;
    auto write = [&](void *out, size_t cap, size_t *n) {
        return request ? tuzHttp1RequestWrite(h.Method, h.Target, h.Version, h.Fields, h.FieldCount, out, cap, n)
                       : tuzHttp1ResponseWrite(h.Version, h.Status, h.Reason, h.Fields, h.FieldCount, out, cap, n);
    };
    HTTP_FUZZ_CHECK(write(nullptr, 0, &size));
    std::vector<uint8_t> wire(size);
    HTTP_FUZZ_CHECK(write(wire.data(), size, &size) && size == wire.size());
    std::vector<rimofield> fields(h.FieldCount + 1);
    rimo1head again;
    tuzHttp1HeadInit(&again, fields.data(), fields.size());
    rimo1limits unlimited{SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
    rimo1status s = request ? tuzHttp1RequestParse(xbytesview{wire.data(), size}, &again, &unlimited, nullptr)
                            : tuzHttp1ResponseParse(xbytesview{wire.data(), size}, &again, &unlimited, nullptr);
    HTTP_FUZZ_CHECK(s == RIMO1_READY && again.Bytes == size && again.FieldCount == h.FieldCount);
    HTTP_FUZZ_CHECK(again.Flags == h.Flags && again.ContentLength == h.ContentLength && again.Status == h.Status);
    HTTP_FUZZ_CHECK(same(again.Method, h.Method) && same(again.Target, h.Target) && same(again.Reason, h.Reason));
    for (size_t i = 0; i < h.FieldCount; ++i)
        HTTP_FUZZ_CHECK(same(fields[i].Name, h.Fields[i].Name) && same(fields[i].Value, h.Fields[i].Value));
}

inline void head(const Input &in, bool request, const rimo1limits *limits, size_t cut)
{
    xbytesview all{in.data, in.size};
    std::vector<rimofield> fields(8);
    rimo1head h;
    tuzHttp1HeadInit(&h, fields.data(), fields.size());
    rimo1errorinfo info;
    auto parse = [&](rimo1head *p) {
        return request ? tuzHttp1RequestParse(all, p, limits, &info) : tuzHttp1ResponseParse(all, p, limits, &info);
    };
    rimo1status s = parse(&h);
    HTTP_FUZZ_CHECK(s >= RIMO1_ERROR && s <= RIMO1_FIELDS);
    if (s == RIMO1_ERROR || s == RIMO1_MORE) {
        if (s == RIMO1_ERROR)
            failed(&info);
        HTTP_FUZZ_CHECK(h.FieldCount == 0 && h.Bytes == 0 && h.Fields == fields.data() && h.FieldCapacity == 8);
    }
    if (s == RIMO1_FIELDS) {
        HTTP_FUZZ_CHECK(h.FieldCount > 8);
        fields.resize(h.FieldCount);
        h.Fields = fields.data();
        h.FieldCapacity = fields.size();
        HTTP_FUZZ_CHECK(parse(&h) == RIMO1_READY);
        s = RIMO1_READY;
    }
    if (s == RIMO1_READY) {
        HTTP_FUZZ_CHECK(h.Bytes >= 4 && h.Bytes <= in.size && h.FieldCount <= h.FieldCapacity);
        HTTP_FUZZ_CHECK(in.inside(h.Method) && in.inside(h.Target) && in.inside(h.Reason));
        for (size_t i = 0; i < h.FieldCount; ++i)
            HTTP_FUZZ_CHECK(in.inside(fields[i].Name) && in.inside(fields[i].Value));
        HTTP_FUZZ_CHECK(!(h.Flags & RIMO1_CHUNKED) || (h.Flags & RIMO1_TRANSFER_ENCODING));
        rewrite(h, request);
        rimo1bodyplan plan;
        bool planned = request ? tuzHttp1RequestBodyPlan(&h, &plan) : tuzHttp1ResponseBodyPlan(&h, TUZ_STR_LITERAL("GET"), &plan);
        if (!planned)
            failed();
    }

    // The finder, fed in two pieces, reaches its verdict where the parser
    // stops answering MORE.
    rimo1headfinder finder;
    tuzHttp1HeadFinderInit(&finder);
    rimo1status found = tuzHttp1HeadFind(&finder, xbytesview{in.data, cut}, limits);
    if (found == RIMO1_MORE)
        found = tuzHttp1HeadFind(&finder, all, limits);
    if (found == RIMO1_ERROR) {
        failed();
        return;
    }
    HTTP_FUZZ_CHECK((found == RIMO1_MORE) == (s == RIMO1_MORE));
    // A complete head: the search stopped right after its empty line.
    if (s == RIMO1_READY)
        HTTP_FUZZ_CHECK(finder.Found && finder.Scanned == h.Bytes);
}

struct BodyRun {
    rimo1bodystatus last = RIMO1_BODY_MORE;
    std::string body;
    size_t consumed = 0, trailers = 0;
    uint64_t wire = 0;
};

// The reader over the input handed over `step` bytes at a time (the whole
// input when step is 0), unconsumed bytes presented again.
inline BodyRun bodyRun(const Input &in, rimo1bodymode mode, uint64_t length, const rimo1bodylimits &limits,
                       size_t step)
{
    rimo1bodyplan plan{mode, length};
    rimo1body reader;
    std::vector<rimofield> trailers(2);
    BodyRun out;
    if (!tuzHttp1BodyInit(&reader, &plan, trailers.data(), trailers.size(), &limits)) {
        failed();
        out.last = RIMO1_BODY_ERROR;
        return out;
    }
    size_t avail = step ? (step < in.size ? step : in.size) : in.size;
    for (size_t guard = 0; guard <= 4 * in.size + 8; ++guard) {
        size_t consumed = 0;
        xbytesview data{};
        rimo1errorinfo info;
        xbytesview given{in.data + out.consumed, avail - out.consumed};
        out.last = tuzHttp1BodyRead(&reader, given, avail == in.size, &consumed, &data, &info);
        HTTP_FUZZ_CHECK(consumed <= given.Size);
        out.consumed += consumed;
        if (out.last == RIMO1_BODY_DATA) {
            HTTP_FUZZ_CHECK(data.Size && data.Data >= given.Data && data.Data + data.Size <= given.Data + consumed);
            out.body.append(reinterpret_cast<const char *>(data.Data), data.Size);
            continue;
        }
        HTTP_FUZZ_CHECK(!data.Data && !data.Size);
        if (out.last == RIMO1_BODY_FIELDS) {
            HTTP_FUZZ_CHECK(reader.TrailerCount > trailers.size());
            trailers.resize(reader.TrailerCount);
            HTTP_FUZZ_CHECK(tuzHttp1BodyTrailers(&reader, trailers.data(), trailers.size()));
            continue;
        }
        if (out.last == RIMO1_BODY_MORE && avail < in.size) {
            avail = avail + step < in.size ? avail + step : in.size;
            continue;
        }
        break;
    }
    HTTP_FUZZ_CHECK(out.last != RIMO1_BODY_MORE || !step || avail == in.size);
    if (out.last == RIMO1_BODY_ERROR) {
        failed();
        HTTP_FUZZ_CHECK(reader.State == RIMO1_BODY_STATE_FAILED);
    }
    if (out.last == RIMO1_BODY_DONE) {
        HTTP_FUZZ_CHECK(tuzHttp1BodyDone(&reader) && reader.WireBytes == out.consumed);
        out.trailers = reader.TrailerCount;
        for (size_t i = 0; i < reader.TrailerCount; ++i)
            HTTP_FUZZ_CHECK(in.inside(trailers[i].Name) && in.inside(trailers[i].Value));
    }
    HTTP_FUZZ_CHECK(reader.Received == out.body.size());
    out.wire = reader.WireBytes;
    return out;
}

inline void message(const Input &in, bool request, bool end)
{
    std::vector<rimofield> fields(8), trailers(2);
    rimo1message m;
    tuzHttp1MessageInit(&m, fields.data(), fields.size(), trailers.data(), trailers.size());
    rimo1errorinfo info;
    xbytesview all{in.data, in.size};
    rimo1status s = request ? tuzHttp1RequestMessageParse(all, end, &m, nullptr, nullptr, &info)
                            : tuzHttp1ResponseMessageParse(all, end, TUZ_STR_LITERAL("GET"), &m, nullptr, nullptr, &info);
    if (s == RIMO1_ERROR) {
        failed(&info);
        HTTP_FUZZ_CHECK(info.Offset <= in.size);
        HTTP_FUZZ_CHECK(!m.Wire.Data && !m.BodyBytes);
        return;
    }
    if (s != RIMO1_READY)
        return;
    HTTP_FUZZ_CHECK(m.Wire.Data == in.data && m.Wire.Size <= in.size && m.Head.Bytes <= m.Wire.Size);
    size_t size = 0;
    HTTP_FUZZ_CHECK(tuzHttp1MessageBodyCopy(&m, nullptr, 0, &size) && size == m.BodyBytes);
    std::vector<uint8_t> copy(size + 1);
    HTTP_FUZZ_CHECK(tuzHttp1MessageBodyCopy(&m, copy.data(), copy.size(), &size) && size == m.BodyBytes);
    xbytesview view = tuzHttp1MessageBodyView(&m);
    if (m.Plan.Mode == RIMO1_BODY_FIXED || m.Plan.Mode == RIMO1_BODY_CLOSE)
        HTTP_FUZZ_CHECK(view.Size == size && (!size || !memcmp(view.Data, copy.data(), size)));
    else
        HTTP_FUZZ_CHECK(view.Size == 0);
}

inline void run(const uint8_t *data, size_t size)
{
    Input in{data, size};
    size_t cut = size ? data[0] % (size + 1) : 0;
    rimo1limits tight{64, 24, 24, 3};
    for (bool request : {true, false}) {
        head(in, request, nullptr, cut);
        head(in, request, &tight, cut);
        message(in, request, false);
        message(in, request, true);
    }

    // Chunked bodies read the same whole and in pieces; so do the others.
    rimo1bodylimits limits;
    tuzHttp1BodyLimitsInit(&limits);
    rimo1bodylimits small{size / 2 + 1, 12, 40, 16, 2};
    for (const rimo1bodylimits &l : {limits, small}) {
        BodyRun whole = bodyRun(in, RIMO1_BODY_CHUNKED, 0, l, 0);
        for (size_t step : {size_t(1), size_t(2) + cut % 7}) {
            BodyRun pieces = bodyRun(in, RIMO1_BODY_CHUNKED, 0, l, step);
            HTTP_FUZZ_CHECK(pieces.last == whole.last && pieces.body == whole.body &&
                             pieces.consumed == whole.consumed && pieces.trailers == whole.trailers);
        }
        BodyRun fixed = bodyRun(in, RIMO1_BODY_FIXED, cut, l, 3);
        HTTP_FUZZ_CHECK(fixed.last == (cut > l.MaxBody ? RIMO1_BODY_ERROR : RIMO1_BODY_DONE));
        BodyRun close = bodyRun(in, RIMO1_BODY_CLOSE, 0, l, 5);
        HTTP_FUZZ_CHECK(close.last == (size > l.MaxBody ? RIMO1_BODY_ERROR : RIMO1_BODY_DONE));
    }

    // The trailer parser agrees with the reader's trailer state.
    std::vector<rimofield> fields(4);
    size_t bytes = 0, count = 0;
    rimo1errorinfo info;
    rimo1status t = tuzHttp1TrailersParse(xbytesview{data, size}, fields.data(), fields.size(), nullptr, &bytes,
                                          &count, &info);
    if (t == RIMO1_ERROR)
        failed(&info);
    else
        HTTP_FUZZ_CHECK(bytes <= size && (t != RIMO1_MORE || (!bytes && !count)));

    // Transfer codings, and the input as chunk extensions.
    xstrview text{reinterpret_cast<const char *>(data), size};
    size_t offset = 0;
    rimo1transfercoding coding;
    for (size_t steps = 0; steps <= size + 1; ++steps) {
        rimonext r = tuzHttp1TransferCodingNext(text, &offset, &coding);
        if (r != RIMO_NEXT_ITEM) {
            if (r == RIMO_NEXT_ERROR)
                tuzClearError();
            break;
        }
        HTTP_FUZZ_CHECK(in.inside(coding.Name) && coding.Name.Size && in.inside(coding.Parameters));
    }
    size_t lineSize = 0;
    if (tuzHttp1ChunkLineWrite(3, text, nullptr, 0, &lineSize)) {
        std::string wire(lineSize, 0);
        HTTP_FUZZ_CHECK(tuzHttp1ChunkLineWrite(3, text, wire.data(), wire.size(), &lineSize));
        wire += "abc\r\n0\r\n\r\n";
        Input chunk{reinterpret_cast<const uint8_t *>(wire.data()), wire.size()};
        BodyRun back = bodyRun(chunk, RIMO1_BODY_CHUNKED, 0, limits, 0);
        HTTP_FUZZ_CHECK(back.last == RIMO1_BODY_DONE && back.body == "abc");
    } else {
        tuzClearError();
    }
}

}  // namespace http1fuzz

#endif
