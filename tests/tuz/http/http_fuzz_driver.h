// One fuzz input through every HTTP syntax reader, checking what must hold
// for any bytes: readers stay inside the input, move forward, end; on ERROR
// the offset stays and the output is cleared with an error set; what parses
// writes back and parses again to the same thing. Shared by the libFuzzer
// target (http_fuzz.cpp) and the corpus test, which defines HTTP_FUZZ_FAIL.
#ifndef TUZ_TESTS_HTTP_FUZZ_DRIVER_H
#define TUZ_TESTS_HTTP_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/http.h>
#include <tuz/http_connection.h>
#include <tuz/http_expect.h>
#include <tuz/http_trailer.h>
#include <tuz/http_upgrade.h>
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"

namespace httpfuzz {

struct Input {
    const char *data;
    size_t size;
    bool inside(xstrview v) const { return !v.Size || (v.Data >= data && v.Data + v.Size <= data + size); }
};

template <class T>
bool zero(const T &v)
{
    static const T z{};
    return memcmp(&v, &z, sizeof v) == 0;
}

// Drives a reader (view, size_t* offset, T* item) to its end.
template <class T, class Next, class Check>
void walk(xstrview list, Next next, Check check)
{
    size_t offset = 0;
    for (size_t steps = 0; steps <= list.Size + 1; ++steps) {
        T item;
        memset(&item, 0x5A, sizeof item);
        size_t before = offset;
        rimonext r = next(list, &offset, &item);
        if (r == RIMO_NEXT_END) {
            HTTP_FUZZ_CHECK(offset == list.Size);
            return;
        }
        if (r == RIMO_NEXT_ERROR) {
            HTTP_FUZZ_CHECK(offset == before && zero(item) && tuzGetError());
            tuzClearError();
            return;
        }
        HTTP_FUZZ_CHECK(r == RIMO_NEXT_ITEM && offset > before && offset <= list.Size);
        check(item);
    }
    HTTP_FUZZ_CHECK(!"reader did not end");
}

// Drives a member cursor (value or field form) to its end.
template <class T, class Next, class Check>
void cursorWalk(size_t bound, Next next, Check check)
{
    for (size_t steps = 0; steps <= bound + 1; ++steps) {
        T item;
        memset(&item, 0x5A, sizeof item);
        rimonext r = next(&item);
        if (r == RIMO_NEXT_END)
            return;
        if (r == RIMO_NEXT_ERROR) {
            HTTP_FUZZ_CHECK(zero(item) && tuzGetError());
            tuzClearError();
            return;
        }
        check(item);
    }
    HTTP_FUZZ_CHECK(!"cursor did not end");
}

inline void fieldReaders(const Input &in, const std::vector<rimofield> &fields)
{
    const rimofield *f = fields.data();
    size_t n = fields.size();
    auto allInside = [&](xstrview v) { HTTP_FUZZ_CHECK(in.inside(v)); };

    rimofieldtokencursor tc;
    tuzHttpConnectionCursorInit(&tc);
    cursorWalk<xstrview>(in.size, [&](xstrview *t) { return tuzHttpConnectionNext(f, n, &tc, t); }, allInside);
    rimoupgradefieldcursor uc;
    tuzHttpUpgradeFieldCursorInit(&uc);
    cursorWalk<rimoupgradeitem>(in.size, [&](rimoupgradeitem *t) { return tuzHttpUpgradeFieldNext(f, n, &uc, t); },
                                [&](const rimoupgradeitem &t) { allInside(t.Protocol), allInside(t.Version); });
    rimoexpectfieldcursor ec;
    tuzHttpExpectFieldCursorInit(&ec);
    cursorWalk<rimoexpectation>(in.size, [&](rimoexpectation *t) { return tuzHttpExpectFieldNext(f, n, &ec, t); },
                                [&](const rimoexpectation &t) { allInside(t.Element), allInside(t.Parameters); });

    size_t count;
    for (uint32 flags = 0; flags < 8; ++flags) {
        rimoconnectionstatus s = tuzHttpConnectionPersistence(RIMO_VERSION_1_0, f, n, flags);
        HTTP_FUZZ_CHECK((s == RIMO_CONNECTION_ERROR) == !tuzHttpConnectionCount(f, n, &count));
    }
    tuzClearError();
    rimoexpectresult er = tuzHttpExpectFields(f, n);
    HTTP_FUZZ_CHECK(er >= RIMO_EXPECT_ERROR && er <= RIMO_EXPECT_UNSUPPORTED);
    tuzHttpTrailerCount(f, n, &count);
    tuzHttpFieldTokenCount(f, n, TUZ_STR_LITERAL("TE"), &count);
    const rimofield *unique;
    tuzHttpFieldGetUnique(f, n, TUZ_STR_LITERAL("Host"), &unique);
    tuzClearError();

    // A valid section writes its names; every name comes out once.
    size_t size = 0;
    char *names = tuzHttpTrailerNamesBuild(f, n, &size);
    HTTP_FUZZ_CHECK(!names == !tuzHttpTrailerSectionValid(f, n));
    if (names) {
        size_t listed = 0;
        HTTP_FUZZ_CHECK(tuzHttpTokenListCount(xstrview{names, size}, &listed) && listed <= n);
        tuzFree(names);
    }
    tuzClearError();

    // A block that writes reads back field for field.
    char *block = nullptr;
    if (tuzHttpFieldBlockWrite(f, n, nullptr, 0, &size)) {
        block = static_cast<char *>(malloc(size));
        size_t written = 0;
        HTTP_FUZZ_CHECK(tuzHttpFieldBlockWrite(f, n, block, size, &written) && written == size);
        size_t offset = 0;
        for (size_t i = 0; i < n; ++i) {
            rimofield back;
            HTTP_FUZZ_CHECK(tuzHttpFieldNext(xstrview{block, size - 2}, &offset, &back) == RIMO_NEXT_ITEM);
            HTTP_FUZZ_CHECK(tuzHttpViewEqual(back.Name, f[i].Name));
            HTTP_FUZZ_CHECK(tuzHttpViewEqual(back.Value, tuzHttpOwsTrim(f[i].Value)));
        }
        free(block);
    }
    tuzClearError();
}

inline void run(const uint8_t *data, size_t size)
{
    Input in{reinterpret_cast<const char *>(data), size};
    xstrview all{in.data, size};
    auto allInside = [&](xstrview v) { HTTP_FUZZ_CHECK(in.inside(v)); };

    walk<xstrview>(all, tuzHttpTokenNext, allInside);
    walk<rimofield>(all, tuzHttpFieldNext, [&](const rimofield &f) {
        allInside(f.Name), allInside(f.Value);
        HTTP_FUZZ_CHECK(tuzHttpTokenValid(f.Name) && tuzHttpFieldValueValid(f.Value));
    });
    walk<rimoparam>(all, tuzHttpParamNext, [&](const rimoparam &p) {
        allInside(p.Name), allInside(p.Value);
        tuzHttpParamHostValid(&p);
        tuzHttpParamTokenValid(&p);
        tuzClearError();
        if (!(p.Flags & RIMO_PARAM_HAS_VALUE))
            return;
        // Every parsed value writes back and reads back to the same decoded bytes.
        size_t n = 0;
        HTTP_FUZZ_CHECK(tuzHttpParamValueWrite(&p, nullptr, 0, &n));
        std::vector<char> value(n + 1);
        HTTP_FUZZ_CHECK(tuzHttpParamValueWrite(&p, value.data(), value.size(), &n));
        rimoparamvaluecursor vc;
        tuzHttpParamValueCursorInit(&vc);
        uint8 byte;
        size_t k = 0;
        while (tuzHttpParamValueNext(&p, &vc, &byte) == RIMO_NEXT_ITEM)
            HTTP_FUZZ_CHECK(k < n && value[k++] == char(byte));
        HTTP_FUZZ_CHECK(k == n && !tuzGetError());
        char *again = tuzHttpParamBuild(p.Name, xstrview{value.data(), n}, RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED, nullptr);
        HTTP_FUZZ_CHECK(again);
        rimoparam q;
        size_t offset = 0;
        HTTP_FUZZ_CHECK(tuzHttpParamNext(xstrview{again, strlen(again)}, &offset, &q) == RIMO_NEXT_ITEM);
        std::vector<char> back(n + 1);
        size_t m = 0;
        HTTP_FUZZ_CHECK(tuzHttpParamValueWrite(&q, back.data(), back.size(), &m) && m == n &&
                        memcmp(back.data(), value.data(), n) == 0);
        tuzFree(again);
    });
    walk<rimoparam>(all, tuzHttpDirectiveNext, [&](const rimoparam &p) { allInside(p.Name), allInside(p.Value); });
    walk<rimoweightedtoken>(all, tuzHttpWeightedTokenNext, [&](const rimoweightedtoken &w) {
        allInside(w.Token);
        HTTP_FUZZ_CHECK(w.Quality <= RIMO_QUALITY_MAX);
    });
    walk<xstrview>(
        all,
        [](xstrview v, size_t *offset, xstrview *e) {
            size_t next = 0;
            rimonext r = tuzHttpListNext(v, *offset, &next, e);
            *offset = next;
            return r;
        },
        [&](xstrview e) { HTTP_FUZZ_CHECK(e.Size && in.inside(e)); });

    rimoupgradecursor uc;
    tuzHttpUpgradeCursorInit(&uc);
    cursorWalk<rimoupgradeitem>(size, [&](rimoupgradeitem *t) { return tuzHttpUpgradeNext(all, &uc, t); },
                                [&](const rimoupgradeitem &t) { allInside(t.Protocol), allInside(t.Version); });
    rimoexpectcursor ec;
    tuzHttpExpectCursorInit(&ec);
    cursorWalk<rimoexpectation>(size, [&](rimoexpectation *t) { return tuzHttpExpectNext(all, &ec, t); },
                                [&](const rimoexpectation &t) { allInside(t.Name), allInside(t.Value); });

    // Whole-text readers.
    uint64 length;
    tuzHttpContentLengthParse(all, &length);
    uint16 q;
    if (tuzHttpQualityParse(all, &q))
        HTTP_FUZZ_CHECK(q <= RIMO_QUALITY_MAX);
    rimoauthority host;
    if (tuzHttpHostParse(all, &host))
        HTTP_FUZZ_CHECK(tuzHttpAuthorityValid(&host) && in.inside(host.Host) && in.inside(host.PortText));
    tuzHttpIpv4Valid(all);
    tuzHttpIpv6Valid(all);
    if (tuzHttpQuotedValid(all)) {
        std::vector<char> inner(size);
        size_t n = 0;
        HTTP_FUZZ_CHECK(tuzHttpQuotedRead(all, inner.data(), inner.size(), &n));
        size_t w = 0;
        char *re = tuzHttpQuotedBuild(xstrview{inner.data(), n}, &w);
        HTTP_FUZZ_CHECK(re && tuzHttpQuotedValid(xstrview{re, w}));
        tuzFree(re);
    }
    rimoexpectation e;
    tuzHttpExpectationParse(all, &e);
    rimoupgradeitem u;
    tuzHttpUpgradeParse(all, &u);
    tuzHttpMethodParse(all);
    tuzClearError();

    // Method, a space, then the target; and the effective authority.
    const char *sp = static_cast<const char *>(memchr(in.data, ' ', size));
    if (sp) {
        xstrview method{in.data, size_t(sp - in.data)}, target{sp + 1, size - method.Size - 1};
        rimotarget t;
        if (tuzHttpTargetParse(method, target, &t)) {
            HTTP_FUZZ_CHECK(in.inside(t.Path) && in.inside(t.Query) && in.inside(t.Authority));
            rimoauthority a;
            if (tuzHttpTargetAuthority(&t, TUZ_STR_LITERAL("example.com"), &a))
                HTTP_FUZZ_CHECK(tuzHttpAuthorityValid(&a));
        }
        tuzClearError();
    }

    // Fields cut from the lines at their first colon, valid or not.
    std::vector<rimofield> fields;
    for (size_t at = 0; at < size && fields.size() < 16;) {
        const char *eol = static_cast<const char *>(memchr(in.data + at, '\n', size - at));
        size_t end = eol ? size_t(eol - in.data) : size;
        const char *colon = static_cast<const char *>(memchr(in.data + at, ':', end - at));
        if (colon)
            fields.push_back(rimofield{xstrview{in.data + at, size_t(colon - in.data) - at},
                                       xstrview{colon + 1, end - size_t(colon + 1 - in.data)}});
        at = end + 1;
    }
    fieldReaders(in, fields);
}

}  // namespace httpfuzz

#endif
