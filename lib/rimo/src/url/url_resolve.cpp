/* Resolving a reference against a base (RFC 3986 section 5.2.2, strict).
 * The target borrows its parts from both; a merged path stays two pieces,
 * the base's directory and the reference's path. */
#include "url/url_internal.h"

namespace tuz::rimo::url {

namespace {

constexpr cstr kOperation = "url-resolve";

// Every authority bit putAuthority tests must be in this mask. A missing XURL_HOST_IP_LITERAL, for
// instance, would make a borrowed address come out without its brackets.
constexpr uint32_t kAuthorityFlags = XURL_HAS_AUTHORITY | XURL_HAS_USERINFO | XURL_HAS_HOST | XURL_HAS_PORT |
                                     XURL_HOST_IP_LITERAL | XURL_PORT_EMPTY | XURL_PORT_VALUE;

struct Target {
    // When the reference has a scheme, url.Path still holds its raw path, so output must take the
    // path from the pieces below.
    xurl url{}; // every part but the path
    Pieces path{};
    bool removeDots = false;
};

void takeAuthority(xurl &t, const xurl &from)
{
    // The bits are only added, so t must not hold authority bits yet; target calls this right
    // after setting Flags to the scheme bit alone.
    t.Flags |= from.Flags & kAuthorityFlags;
    t.Authority = from.Authority;
    t.UserInfo = from.UserInfo;
    t.Host = from.Host;
    t.PortText = from.PortText;
    t.Port = from.Port;
}

void takeQuery(xurl &t, const xurl &from)
{
    t.Flags = (t.Flags & ~uint32_t(XURL_HAS_QUERY)) | (from.Flags & XURL_HAS_QUERY);
    t.Query = from.Query;
}

Target target(const xurl &base, const xurl &ref)
{
    Target t;
    t.removeDots = true;
    if (ref.Flags & XURL_HAS_SCHEME) {
        t.url = ref;
        t.path.head = ref.Path;
        return t;
    }
    t.url.Flags = XURL_HAS_SCHEME;
    t.url.Scheme = base.Scheme;
    if (ref.Flags & XURL_HAS_AUTHORITY) {
        takeAuthority(t.url, ref);
        t.path.head = ref.Path;
        takeQuery(t.url, ref);
    } else {
        takeAuthority(t.url, base);
        // An empty reference path keeps the base path exactly, dot segments included. The flag
        // decides the query, so one that is present but empty still replaces the base's.
        if (!ref.Path.Size) {
            t.path.head = base.Path;
            t.removeDots = false;
            takeQuery(t.url, ref.Flags & XURL_HAS_QUERY ? ref : base);
        } else if (ref.Path.Data[0] == '/') {
            t.path.head = ref.Path;
            takeQuery(t.url, ref);
        } else {
            if ((base.Flags & XURL_HAS_AUTHORITY) && !base.Path.Size) {
                t.path.head = TUZ_STR_LITERAL("/");
            } else {
                size_t keep = base.Path.Size;
                // Stops just after the last slash, or at 0 when there is none, which leaves the
                // reference path alone.
                while (keep && base.Path.Data[keep - 1] != '/')
                    --keep;
                t.path.head = {base.Path.Data, keep};
            }
            t.path.tail = ref.Path;
            takeQuery(t.url, ref);
        }
    }
    t.url.Flags = (t.url.Flags & ~uint32_t(XURL_HAS_FRAGMENT)) | (ref.Flags & XURL_HAS_FRAGMENT);
    t.url.Fragment = ref.Fragment;
    return t;
}

bool resolve(const xurl *pBase, xstrview reference, void *output, size_t capacity, size_t *pSize)
{
    xurl base;
    if (!loadRecord(pBase, base) || !viewValid(reference))
        return argumentError(kOperation);
    // The base is loaded first because this overlap check needs its views; *pSize may be written
    // only once it passes.
    if (!writerArgsValid(RecordInputs(base, reference).args(pBase), output, capacity, pSize))
        return false;
    storeSize(pSize, 0);
    xurl ref;
    if (!recordValid(base) || !(base.Flags & XURL_HAS_SCHEME) || !parseReference(reference, ref))
        return valueError(kOperation);
    Target t = target(base, ref);
    size_t pathSize = t.path.size();
    // Zero stands for a missing byte, so a path shorter than two bytes cannot match the "//" test
    // below.
    char lead[2] = {t.path.size() ? t.path.at(0) : char(0), t.path.size() > 1 ? t.path.at(1) : char(0)};
    if (t.removeDots && !dotsSize(t.path, pathSize, lead))
        return sizeOverflow(kOperation);
    // Without an authority a path starting "//" would read back as one.
    if (!(t.url.Flags & XURL_HAS_AUTHORITY) && lead[0] == '/' && lead[1] == '/')
        return valueError(kOperation);
    auto compose = [&](Out &o) {
        putHead(o, t.url);
        if (!t.removeDots) {
            o.put(t.path.head);
        } else if (o.out) {
            // This writes past the Out helper, so the size is advanced by hand; without an output
            // pointer the branch below only counts.
            dotsWrite(t.path, o.out + o.size, pathSize);
            o.size += pathSize;
        } else if (!addSize(o.size, pathSize)) {
            o.overflow = true;
        }
        putTail(o, t.url);
    };
    return writeComposed(kOperation, compose, output, capacity, pSize);
}

}  // namespace

}  // namespace tuz::rimo::url

using namespace tuz::rimo;
using namespace tuz::rimo::url;

extern "C" {

bool tuzUrlResolve(const xurl *pBase, xstrview Reference, void *pOutput, size_t iCapacity, size_t *pSize)
{
    return resolve(pBase, Reference, pOutput, iCapacity, pSize);
}

str tuzUrlResolveBuild(const xurl *pBase, xstrview Reference, size_t *pSize)
{
    xurl base;
    if (!loadRecord(pBase, base) || !viewValid(Reference)) {
        argumentError(kOperation);
        return nullptr;
    }
    // pSize is checked before any output is built; null is accepted here, unlike in resolve.
    if (!buildSizeValid(RecordInputs(base, Reference).args(pBase), pSize))
        return nullptr;
    return buildWith(
        kOperation,
        [&](void *out, size_t capacity, size_t *size) { return resolve(pBase, Reference, out, capacity, size); },
        pSize);
}

}  // extern "C"
