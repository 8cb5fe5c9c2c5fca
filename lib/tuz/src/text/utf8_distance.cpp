/* Levenshtein distance over the scalars of two well-formed UTF-8 texts, with
 * an upper limit, and the similarity built on it. One block holds a single
 * row of distances and the decoded shorter text; the longer one is decoded as
 * the rows advance. With a limit only the diagonal band |i − j| ≤ limit is
 * computed, cells outside it standing for "above the limit". */
#include <algorithm>

#include <tuz/charset.h>

#include "core/error_internal.h"
#include "text/charset_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

/* Rows over the L scalars of the well-formed text at outer against the S ≥ 1
 * decoded scalars of the shorter one; row holds S + 1 cells. Answers the
 * distance, or TUZ_NPOS when it is above limit (limit ≤ L). */
size_t bandDistance(const uint8_t *outer, size_t L, const uint32_t *shorter, size_t S, size_t limit, size_t *row)
{
    const size_t cap = limit + 1;
    for (size_t j = 0; j <= S; j++)
        row[j] = j <= limit ? j : cap;
    for (size_t i = 1, at = 0; i <= L; i++) {
        size_t len = utf8LeadLength(outer[at]);
        uint32_t c = utf8ValidScalar(outer + at, len);
        at += len;
        // Band of row i; never empty since L − S ≤ limit. Its right edge moves
        // one column a row, so the cells beyond it still hold row 0's cap.
        size_t lo = i > limit ? i - limit : 1;
        size_t hi = i <= S && S - i > limit ? i + limit : S;
        size_t diag = row[lo - 1];
        size_t west = lo == 1 && i <= limit ? i : cap;
        row[lo - 1] = west;
        size_t least = west;
        for (size_t j = lo; j <= hi; j++) {
            // Everything but west + 1 is known before the previous cell is:
            // capping that part is enough (west ≤ cap, so west + 1 only
            // wins below the cap), leaving an add and a min on the chain.
            size_t up = row[j];
            size_t v = std::min({up + 1, diag + (c != shorter[j - 1]), cap});
            v = std::min(v, west + 1);
            diag = up;
            row[j] = west = v;
            least = std::min(least, v);
        }
        // Row minima never decrease: once all are above the limit, so is the end.
        if (least >= cap)
            return TUZ_NPOS;
    }
    return row[S] <= limit ? row[S] : TUZ_NPOS;
}

/* Distance of the two texts (TUZ_NPOS above limit) in *distance and the longer
 * scalar count in *longer; false after raising. */
bool levenshtein(xstrview left, xstrview right, size_t limit, size_t *distance, size_t *longer)
{
    size_t nl, nr;
    if (!utf8CheckedCounts(left, "utf8-distance-left", right, "utf8-distance-right", &nl, &nr))
        return false;
    // On equal counts the right text is the one kept decoded.
    bool leftLonger = nl >= nr;
    xstrview outer = leftLonger ? left : right, inner = leftLonger ? right : left;
    size_t L = leftLonger ? nl : nr, S = leftLonger ? nr : nl;
    *longer = L;
    if (L - S > limit) {
        *distance = TUZ_NPOS;
        return true;
    }
    if (S == 0) {
        *distance = L;
        return true;
    }
    size_t rowBytes, bytes;
    if (__builtin_mul_overflow(S + 1, sizeof(size_t), &rowBytes) ||
        __builtin_mul_overflow(S, sizeof(uint32_t), &bytes) || __builtin_add_overflow(bytes, rowBytes, &bytes)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto *row = static_cast<size_t *>(tuzMallocAt(bytes, TUZ_HERE));
    if (!row)
        return false;
    auto *shorter = reinterpret_cast<uint32_t *>(row + S + 1);
    const auto *s = reinterpret_cast<const uint8_t *>(inner.Data);
    for (size_t i = 0, j = 0; j < S; j++) {
        size_t len = utf8LeadLength(s[i]);
        shorter[j] = utf8ValidScalar(s + i, len);
        i += len;
    }
    // The distance never exceeds L, so a larger limit changes nothing and the
    // cap (limit + 1) cannot overflow.
    *distance = bandDistance(reinterpret_cast<const uint8_t *>(outer.Data), L, shorter, S, limit < L ? limit : L, row);
    tuzFree(row);
    return true;
}

}  // namespace

extern "C" {

size_t tuzUtf8Distance(xstrview left, xstrview right, size_t limit)
{
    size_t distance, longer;
    return levenshtein(left, right, limit, &distance, &longer) ? distance : TUZ_NPOS;
}

double tuzUtf8Similarity(xstrview left, xstrview right)
{
    size_t distance, longer;
    if (!levenshtein(left, right, SIZE_MAX, &distance, &longer))
        return -1.0;
    return longer == 0 ? 1.0 : 1.0 - double(distance) / double(longer);
}

}  // extern "C"
