/* Removing dot segments (RFC 3986 section 5.2.4) without allocating.
 *
 * The standard's loop moves segments to an output buffer and takes the last
 * one back at every "..": a stack of pushes and pops decided by the input
 * alone. Past the leading "../" and "./" prefixes every step starts at a "/",
 * so the steps can be listed from either end. The exact size comes from a
 * backward walk that cancels each push against the pops after it; a writer
 * beside the input fills its result backward the same way, and one over the
 * input itself runs the standard's forward loop, whose output never passes
 * its read position. */
#include "url/url_internal.h"

namespace tuz::rimo::url {

namespace {

size_t nextSlash(const Pieces &p, size_t from, size_t n)
{
    while (from < n && p.at(from) != '/')
        ++from;
    return from;
}

/* "." is 1, ".." is 2, anything else 0. */
int dotKind(const Pieces &p, size_t from, size_t to)
{
    if (to - from == 1 && p.at(from) == '.')
        return 1;
    if (to - from == 2 && p.at(from) == '.' && p.at(from + 1) == '.')
        return 2;
    return 0;
}

/* The start of the input once the leading "../" and "./" (and a lone "." or
 * "..") are gone: a first segment without "/" to push, and where the steps
 * that start at "/" begin. */
struct Lead {
    bool push = false;
    size_t pushFrom = 0, pushTo = 0;
    size_t slashFrom = 0;
};

Lead lead(const Pieces &p)
{
    size_t n = p.size(), i = 0;
    Lead out;
    while (i < n && p.at(i) != '/') {
        size_t e = nextSlash(p, i, n);
        if (!dotKind(p, i, e)) {
            out.push = true;
            out.pushFrom = i;
            out.pushTo = out.slashFrom = e;
            return out;
        }
        i = e == n ? n : e + 1;
    }
    out.slashFrom = i;
    return out;
}

/* Calls push(from, to) and pop() for the steps in reverse order. */
template <class Push, class Pop>
void stepsBackward(const Pieces &p, Push &&push, Pop &&pop)
{
    Lead l = lead(p);
    size_t n = p.size(), e = n;
    while (e > l.slashFrom) {
        size_t j = e - 1;
        while (p.at(j) != '/')
            --j;
        bool last = e == n;
        switch (dotKind(p, j + 1, e)) {
        case 1:
            if (last)
                push(j, j + 1);
            break;
        case 2:
            if (last)
                push(j, j + 1);
            pop();
            break;
        default:
            push(j, e);
        }
        e = j;
    }
    if (l.push)
        push(l.pushFrom, l.pushTo);
}

/* Calls keep(from, to) for the pushes no later pop takes back, last first. */
template <class Keep>
void survivorsBackward(const Pieces &p, Keep &&keep)
{
    size_t pending = 0;
    stepsBackward(
        p,
        [&](size_t from, size_t to) {
            if (pending)
                --pending;
            else
                keep(from, to);
        },
        [&] { ++pending; });
}

void copyOut(const Pieces &p, size_t from, size_t to, char *out)
{
    if (from < p.head.Size) {
        size_t k = (to < p.head.Size ? to : p.head.Size) - from;
        memcpy(out, p.head.Data + from, k);
        out += k;
        from += k;
    }
    if (from < to)
        memcpy(out, p.tail.Data + (from - p.head.Size), to - from);
}

}  // namespace

bool dotsSize(const Pieces &path, size_t &size, char *lead)
{
    size_t total = 0;
    bool overflow = false;
    char first[2] = {0, 0};
    survivorsBackward(path, [&](size_t from, size_t to) {
        if (!addSize(total, to - from))
            overflow = true;
        // Survivors come last to first: this one now leads the result.
        if (to - from >= 2)
            first[1] = path.at(from + 1);
        else if (to > from)
            first[1] = first[0];
        if (to > from)
            first[0] = path.at(from);
    });
    if (lead) {
        lead[0] = first[0];
        lead[1] = first[1];
    }
    size = total;
    return !overflow;
}

void dotsWrite(const Pieces &path, char *out, size_t size)
{
    size_t at = size;
    survivorsBackward(path, [&](size_t from, size_t to) {
        at -= to - from;
        copyOut(path, from, to, out + at);
    });
    RIMO_ASSERT(at == 0);
}

size_t dotsForward(const char *in, size_t n, char *out)
{
    Pieces p{{in, n}, {}};
    Lead l = lead(p);
    size_t w = 0;
    if (l.push) {
        memmove(out, in + l.pushFrom, l.pushTo - l.pushFrom);
        w = l.pushTo - l.pushFrom;
    }
    for (size_t j = l.slashFrom; j < n;) {
        size_t e = nextSlash(p, j + 1, n);
        bool last = e == n;
        switch (dotKind(p, j + 1, e)) {
        case 1:
            if (last)
                out[w++] = '/';
            break;
        case 2:
            while (w && out[w - 1] != '/')
                --w;
            if (w)
                --w;
            if (last)
                out[w++] = '/';
            break;
        default:
            memmove(out + w, in + j, e - j);
            w += e - j;
        }
        j = e;
    }
    return w;
}

}  // namespace tuz::rimo::url

using namespace tuz::rimo;
using namespace tuz::rimo::url;

extern "C" {

bool tuzUrlPathNormalize(xstrview Path, void *pOutput, size_t iCapacity, size_t *pSize)
{
    constexpr cstr operation = "url-path-normalize";
    if (!viewValid(Path))
        return argumentError(operation);
    WriterArgs args{nullptr, 0, &Path, 1, true};
    if (!writerArgsValid(args, pOutput, iCapacity, pSize))
        return false;
    auto *out = static_cast<char *>(pOutput);
    bool inside = overlaps(out, iCapacity, Path);
    // An output that starts inside the input takes the input first.
    if (inside && out > Path.Data && iCapacity < Path.Size)
        return argumentError(operation);
    storeSize(pSize, 0);
    if (!pathValid(Path))
        return valueError(operation);
    Pieces pieces{Path, {}};
    size_t size;
    bool fits = dotsSize(pieces, size);
    Sized sized = writerSized(operation, !fits, size, pOutput, iCapacity, pSize);
    if (sized != Sized::Write)
        return sized == Sized::Answered;
    if (!inside) {
        dotsWrite(pieces, out, size);
        return true;
    }
    const char *in = Path.Data;
    if (out > in) {
        memmove(out, in, Path.Size);
        in = out;
    }
    size_t written = dotsForward(in, Path.Size, out);
    RIMO_ASSERT(written == size);
    (void)written;
    return true;
}

str tuzUrlPathNormalizeBuild(xstrview Path, size_t *pSize)
{
    if (!viewValid(Path)) {
        argumentError("url-path-normalize");
        return nullptr;
    }
    if (!buildSizeValid({nullptr, 0, &Path, 1, true}, pSize))
        return nullptr;
    return buildWith(
        "url-path-normalize",
        [&](void *out, size_t capacity, size_t *size) { return tuzUrlPathNormalize(Path, out, capacity, size); },
        pSize);
}

}  // extern "C"
