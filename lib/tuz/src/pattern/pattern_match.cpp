/* Matching against a compiled block: the walk, one state step per separator
 * byte and one literal lookup (plus the segment automaton on a miss) per
 * segment, specialised by separator kind so a single "/" costs one compare;
 * then capture extraction from the first 16 segments, replaying the winner's
 * item codes when they do not reach. Reads only the block; allocates nothing. */
#include "pattern/pattern_internal.h"

namespace tuz::pattern {

namespace {

/* Separator tests, one per separator kind. */
struct NoSeparator {
    explicit NoSeparator(const xpattern *) {}
    bool is(uint8_t) const { return false; }
    size_t find(const uint8_t *, size_t, size_t n) const { return n; }
};

struct OneSeparator {
    uint8_t B;
    explicit OneSeparator(const xpattern *b) : B(uint8_t(b->Separators.Data[0])) {}
    bool is(uint8_t c) const { return c == B; }
    size_t find(const uint8_t *t, size_t pos, size_t n) const
    {
        const void *hit = memchr(t + pos, B, n - pos);
        return hit ? size_t(static_cast<const uint8_t *>(hit) - t) : n;
    }
};

struct Slash {
    explicit Slash(const xpattern *) {}
    bool is(uint8_t c) const { return c == '/'; }
    size_t find(const uint8_t *t, size_t pos, size_t n) const
    {
        const void *hit = memchr(t + pos, '/', n - pos);
        return hit ? size_t(static_cast<const uint8_t *>(hit) - t) : n;
    }
};

template <unsigned N>
struct FewSeparators {
    uint8_t B[N];
    explicit FewSeparators(const xpattern *b) { memcpy(B, b->Separators.Data, N); }
    bool is(uint8_t c) const
    {
        bool hit = false;
        for (unsigned i = 0; i < N; i++)
            hit |= c == B[i];
        return hit;
    }
    size_t find(const uint8_t *t, size_t pos, size_t n) const
    {
        while (pos < n && !is(t[pos]))
            pos++;
        return pos;
    }
};

struct SetSeparators {
    const uint64_t *Bits;
    explicit SetSeparators(const xpattern *b) : Bits(b->SeparatorSet) {}
    bool is(uint8_t c) const { return (Bits[c >> 6] >> (c & 63)) & 1; }
    size_t find(const uint8_t *t, size_t pos, size_t n) const
    {
        while (pos < n && !is(t[pos]))
            pos++;
        return pos;
    }
};

template <class Record, class Size>
const Record *search(const Record *records, Size count, uint8_t byte)
{
    if (count <= 4) {
        for (Size i = 0; i < count; i++) {
            if (records[i].Byte == byte)
                return &records[i];
        }
        return nullptr;
    }
    Size lo = 0, hi = count;
    while (lo < hi) {
        Size mid = Size((lo + hi) / 2);
        if (records[mid].Byte < byte)
            lo = Size(mid + 1);
        else
            hi = mid;
    }
    return lo < count && records[lo].Byte == byte ? &records[lo] : nullptr;
}

struct Walker {
    const StateRecord *States;
    const Row *Rows;
    const LiteralEntry *Literals;
    const SeparatorEdge *SepEdges;
    const uint32_t *AutoStarts;
    const AutomatonState *AutoStates;
    const AutomatonEdge *AutoEdges;

    explicit Walker(const xpattern *b)
        : States(table<StateRecord>(b, kStates)), Rows(table<Row>(b, kRows)),
          Literals(table<LiteralEntry>(b, kLiterals)), SepEdges(table<SeparatorEdge>(b, kSeparatorEdges)),
          AutoStarts(b->Offsets[kAutomatonStarts] ? table<uint32_t>(b, kAutomatonStarts) : nullptr),
          AutoStates(table<AutomatonState>(b, kAutomatonStates)), AutoEdges(table<AutomatonEdge>(b, kAutomatonEdges))
    {
    }

    uint32_t segment(uint32_t s, const StateRecord &st, const uint8_t *seg, size_t len) const
    {
        const LiteralEntry *lits = Literals + st.LiteralStart;
        if (st.LiteralKind == kLiteralLinear) {
            for (uint32_t i = 0; i < st.LiteralCount; i++) {
                if (lits[i].Size == len && memcmp(lits[i].Text, seg, len) == 0)
                    return lits[i].Target;
            }
        } else if (st.LiteralKind == kLiteralHashed && len <= UINT32_MAX) {
            size_t mask = st.LiteralSize - 1;
            for (size_t i = literalHash(seg, len, s) & mask; lits[i].Target; i = (i + 1) & mask) {
                if (lits[i].Size == len && memcmp(lits[i].Text, seg, len) == 0)
                    return lits[i].Target;
            }
        }
        if (AutoStarts && AutoStarts[s]) {
            uint32_t a = AutoStarts[s];
            for (size_t i = 0; i < len; i++) {
                const AutomatonState &as = AutoStates[a - 1];
                const AutomatonEdge *e = search(AutoEdges + as.EdgeStart, as.EdgeCount, seg[i]);
                a = e ? e->Target : as.DefaultEdge;
                if (!a)
                    return st.DefaultTarget;
            }
            return AutoStates[a - 1].ClassTarget;
        }
        return st.DefaultTarget;
    }

    template <class Sep>
    uint32_t run(const Sep &sep, const uint8_t *t, size_t n, Segments *rec) const
    {
        uint32_t best = 0, bestRank = UINT32_MAX, s = 0;
        size_t pos = 0;
        for (;;) {
            const StateRecord &st = States[s];
            if (st.TailAccept && Rows[st.TailAccept - 1].Rank < bestRank) {
                best = st.TailAccept;
                bestRank = Rows[best - 1].Rank;
            }
            if (pos == n) {
                if (st.EndAccept && Rows[st.EndAccept - 1].Rank < bestRank)
                    best = st.EndAccept;
                return best;
            }
            uint32_t next;
            if (sep.is(t[pos])) {
                const SeparatorEdge *e = search(SepEdges + st.SeparatorStart, st.SeparatorCount, t[pos]);
                next = e ? e->Target : 0;
                pos++;
            } else {
                size_t end = sep.find(t, pos + 1, n);
                if (rec && rec->Count < Segments::kMax) {
                    rec->Start[rec->Count] = pos;
                    rec->Length[rec->Count++] = end - pos;
                }
                next = segment(s, st, t + pos, end - pos);
                pos = end;
            }
            if (!next)
                return best;
            s = next - 1;
        }
    }
};

template <class Sep>
uint32_t walkWith(const xpattern *block, const uint8_t *t, size_t n, Segments *rec)
{
    return Walker(block).run(Sep(block), t, n, rec);
}

}  // namespace

uint32_t walk(const xpattern *block, xstrview text, Segments *segments)
{
    const auto *t = reinterpret_cast<const uint8_t *>(text.Data);
    switch (block->SeparatorKind) {
    case kSepNone: return walkWith<NoSeparator>(block, t, text.Size, segments);
    case kSepSlash: return walkWith<Slash>(block, t, text.Size, segments);
    case kSepOne: return walkWith<OneSeparator>(block, t, text.Size, segments);
    case kSepTwo: return walkWith<FewSeparators<2>>(block, t, text.Size, segments);
    case kSepThree: return walkWith<FewSeparators<3>>(block, t, text.Size, segments);
    case kSepFour: return walkWith<FewSeparators<4>>(block, t, text.Size, segments);
    default: return walkWith<SetSeparators>(block, t, text.Size, segments);
    }
}

bool extractCaptures(const xpattern *block, uint32_t pattern, xstrview text, const Segments &segments,
                     xstrview *captures)
{
    const Plan &plan = table<Plan>(block, kPlans)[pattern];
    uint32_t count = table<Row>(block, kRows)[pattern].CaptureCount;
    bool served = true;
    for (uint32_t k = 0; k < count && served; k++) {
        const CaptureRecord &c = plan.Captures[k];
        served = c.Kind != kItemTail && c.Field < segments.Count;
        if (!served)
            break;
        size_t start = segments.Start[c.Field], len = segments.Length[c.Field];
        size_t fixed = size_t(c.Prefix) + c.Suffix;
        served = len > fixed;
        captures[k] = xstrview{text.Data + start + c.Prefix, len - fixed};
    }
    if (served)
        return true;

    // Replay the winner's items over the whole text.
    const auto *t = reinterpret_cast<const uint8_t *>(text.Data);
    size_t n = text.Size, pos = 0;
    uint32_t k = 0;
    auto segmentEnd = [&](size_t from) {
        while (from < n && !((block->SeparatorSet[t[from] >> 6] >> (t[from] & 63)) & 1))
            from++;
        return from;
    };
    bool sound = true;
    for (uint32_t i = 0; i < plan.ItemCount && sound; i++) {
        uint8_t code = plan.Items[i];
        if (code == kItemSeparator) {
            sound = pos < n;
            pos++;
            continue;
        }
        if (code == kItemLiteral) {
            pos = segmentEnd(pos);
            continue;
        }
        sound = k < count;
        if (!sound)
            break;
        size_t end = code == kItemTail ? n : segmentEnd(pos);
        const CaptureRecord &c = plan.Captures[k];
        size_t fixed = code == kItemPrefixSuffix ? size_t(c.Prefix) + c.Suffix : 0;
        sound = code == kItemTail || end - pos > fixed;
        if (sound)
            captures[k++] = xstrview{text.Data + pos + (fixed ? c.Prefix : 0), end - pos - fixed};
        pos = end;
    }
    if (sound && pos == n && k == count)
        return true;
    raiseContract(XERR_INTERNAL, "internal error");
    return false;
}

}  // namespace tuz::pattern

using namespace tuz::pattern;

namespace {

void clearMatch(xpatternmatch *match)
{
    if (match)
        *match = xpatternmatch{XPATTERN_ID_INVALID, TUZ_NPOS, nullptr, 0};
}

void fillMatch(const xpattern *block, uint32_t pattern, xpatternmatch *match)
{
    const Row &row = table<Row>(block, kRows)[pattern];
    *match = xpatternmatch{row.Id, pattern, row.Value, row.CaptureCount};
}

}  // namespace

extern "C" {

xpatternresult tuzPatternTest(const xpattern *pPattern, xstrview Text)
{
    if (!pPattern || !tuzStrViewValid(Text)) {
        raiseArgument();
        return XPATTERN_ERROR;
    }
    return walk(pPattern, Text, nullptr) ? XPATTERN_MATCH : XPATTERN_NONE;
}

xpatternresult tuzPatternLookup(const xpattern *pPattern, xstrview Text, xpatternmatch *pMatch)
{
    clearMatch(pMatch);
    if (!pPattern || !tuzStrViewValid(Text) || !pMatch) {
        raiseArgument();
        return XPATTERN_ERROR;
    }
    uint32_t best = walk(pPattern, Text, nullptr);
    if (!best)
        return XPATTERN_NONE;
    fillMatch(pPattern, best - 1, pMatch);
    return XPATTERN_MATCH;
}

xpatternresult tuzPatternMatch(const xpattern *pPattern, xstrview Text, xstrview *pCaptures, size_t iCapacity,
                               xpatternmatch *pMatch)
{
    clearMatch(pMatch);
    if (!pPattern || !tuzStrViewValid(Text) || !pMatch || (!pCaptures && iCapacity)) {
        raiseArgument();
        return XPATTERN_ERROR;
    }
    Segments segments;
    uint32_t best = walk(pPattern, Text, &segments);
    if (!best)
        return XPATTERN_NONE;
    fillMatch(pPattern, best - 1, pMatch);
    if (iCapacity < pMatch->CaptureCount) {
        raise(XERR_RANGE, XPATTERN_ERROR_CAPACITY, "match", "capture output capacity is insufficient", best - 1);
        return XPATTERN_ERROR;
    }
    return extractCaptures(pPattern, best - 1, Text, segments, pCaptures) ? XPATTERN_MATCH : XPATTERN_ERROR;
}

}  // extern "C"
