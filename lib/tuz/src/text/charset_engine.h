/* The conversion loop shared by the UTF buffer conversions and transcoding:
 * a source decoder and a target encoder, both in their own code units. Only
 * whole scalars are written; a NULL target measures. */
#ifndef TUZ_CHARSET_ENGINE_H
#define TUZ_CHARSET_ENGINE_H

#include <cstring>

#include "text/charset_internal.h"

namespace tuz {

/* kWrite splits the measuring pass from the writing one at compile time. */
template <class S, class D, bool kWrite>
xutfresult convertLoop(const typename S::Unit *src, size_t n, typename D::Unit *dst, size_t cap,
                       xutfpolicy policy, cstr op)
{
    size_t i = 0, w = 0;
    while (i < n) {
        if constexpr (S::kAsciiFast && D::kAsciiWiden) {
            if (uint8_t(src[i]) < 0x80) {
                // Short runs of mixed text go one byte at a time; only a run
                // that fills a whole probe takes the bulk path.
                const auto *run8 = reinterpret_cast<const uint8_t *>(src + i);
                if (n - i < 16 || !asciiBlock16(run8)) {
                    if constexpr (kWrite) {
                        if (w == cap)
                            return {XUTF_NO_SPACE, i, w, TUZ_NPOS};
                        dst[w] = typename D::Unit(run8[0]);
                    }
                    w++;
                    i++;
                    continue;
                }
                size_t run = 16 + asciiPrefix(run8 + 16, n - i - 16);
                size_t k = run;
                if constexpr (kWrite) {
                    k = run < cap - w ? run : cap - w;
                    D::widen(dst + w, reinterpret_cast<const uint8_t *>(src + i), k);
                } else if (w + run < w) {
                    tuzUnicodeRaiseOverflow(op);
                    return {XUTF_OVERFLOW, i, w, TUZ_NPOS};
                }
                w += k;
                i += k;
                if (k < run)
                    return {XUTF_NO_SPACE, i, w, TUZ_NPOS};
                continue;
            }
        }
        UtfStep st = S::decode(src + i, n - i);
        uint32_t c = st.Scalar;
        if (st.Status != XUTF_OK) {
            if (policy == XUTF_STRICT) {
                tuzUnicodeRaiseEncoding(op, i);
                return {XUTF_INVALID, i, w, i};
            }
            c = 0xFFFD;
        }
        size_t need = D::units(c);
        if (w + need < w) {
            tuzUnicodeRaiseOverflow(op);
            return {XUTF_OVERFLOW, i, w, TUZ_NPOS};
        }
        if constexpr (kWrite) {
            if (cap - w < need)
                return {XUTF_NO_SPACE, i, w, TUZ_NPOS};
            D::put(dst + w, c);
        }
        w += need;
        i += st.Length;
    }
    return {XUTF_OK, n, w, TUZ_NPOS};
}

template <class S, class D>
xutfresult convertUnits(const typename S::Unit *src, size_t n, typename D::Unit *dst, size_t cap,
                        xutfpolicy policy, cstr op)
{
    return dst ? convertLoop<S, D, true>(src, n, dst, cap, policy, op)
               : convertLoop<S, D, false>(src, n, dst, cap, policy, op);
}

}  // namespace tuz

#endif
