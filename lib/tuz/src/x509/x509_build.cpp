/* Path building: a depth-first search from the target towards the anchors
 * over the caller's candidate issuers, backtracking through a scratch array
 * of certificate pointers. At each level the anchors are tried before any
 * candidate, so a chain that already reaches one never grows; each complete
 * path goes to the validator, and the first valid one ends the search. An
 * optional step budget bounds the work on hostile pools. */
#include "core/error_internal.h"
#include "x509/x509_internal.h"

#include <tuz/memory.h>

#include <cstdint>

namespace tuz::x509 {

namespace {

constexpr cstr kBuild = "x509-path-build";
constexpr size_t kInlineFrames = 16;
constexpr size_t kMaxCapacity = size_t(1) << 60;

/* One path level: the next candidate to try and whether its anchors were. */
struct Frame {
    size_t next;
    bool anchorsTried;
};
static_assert(sizeof(Frame) == 16, "frames are 16 bytes each");

xx509result issuerMatch(const xx509cert &cert, const xx509cert &candidate)
{
    xx509result r = tuzX509NameEqual(cert.Issuer, candidate.Subject);
    if (r != X509_VALUE)
        return r;
    xx509authoritykeyid authority;
    if ((r = tuzX509AuthorityKeyId(&cert, &authority)) != X509_VALUE)
        return r == X509_DONE ? X509_VALUE : r;
    if (authority.HasKeyId) {
        xbytesview keyId;
        if ((r = tuzX509SubjectKeyId(&candidate, &keyId)) == X509_ERROR)
            return r;
        if (r == X509_VALUE && !tuzBytesViewEqual(keyId, authority.KeyId))
            return X509_DONE;
    }
    if (!authority.HasIssuer)
        return X509_VALUE;
    if (!authority.HasSerial || !tuzBytesViewEqual(authority.Serial, candidate.Serial))
        return X509_DONE;
    xx509genname name;
    while ((r = tuzX509GeneralNameRead(&authority.Issuer, &name)) == X509_VALUE) {
        if (name.Type != X509_NAME_DIRECTORY)
            continue;
        xx509result equal = tuzX509NameEqual(name.Value, candidate.Issuer);
        if (equal != X509_DONE)
            return equal;
    }
    return r;
}

bool validCert(const xx509cert *cert) { return cert && cert->Raw.Data && cert->Raw.Size; }

bool validAnchor(const xx509anchor &anchor)
{
    return anchor.Name.Data && anchor.Name.Size && tuzBytesViewValid(anchor.Certificate);
}

/* The scratch array would be written while its candidates are read. */
bool overlaps(const xx509cert **path, size_t capacity, const xx509pathsource &source)
{
    auto p = reinterpret_cast<uintptr_t>(path);
    auto i = reinterpret_cast<uintptr_t>(source.Issuers);
    constexpr size_t w = sizeof(const xx509cert *);
    return p == i || (source.IssuerCount && p < i + source.IssuerCount * w && i < p + capacity * w);
}

bool validArguments(const xx509cert *target, const xx509pathsource *source, const xx509pathconfig *config,
                    const xx509cert **path, size_t capacity, const void *result)
{
    if (!validCert(target) || !source || !config || !wellFormedPolicy(*config) || !path || capacity == 0 ||
        capacity >= kMaxCapacity || !result)
        return false;
    if ((!source->Issuers && source->IssuerCount) || (!source->Anchors && source->AnchorCount))
        return false;
    if (source->IssuerCount > SIZE_MAX / sizeof(void *) || overlaps(path, capacity, *source))
        return false;
    for (size_t i = 0; i < source->IssuerCount; ++i)
        if (!validCert(source->Issuers[i]))
            return false;
    for (size_t i = 0; i < source->AnchorCount; ++i)
        if (!validAnchor(source->Anchors[i]))
            return false;
    return true;
}

class Search {
public:
    Search(const xx509pathsource &source, const xx509pathconfig &config, const xx509cert **path, size_t capacity,
           uint64_t limit)
        : source_(source), config_(config), path_(path), capacity_(capacity), left_(limit), limited_(limit != 0)
    {
    }

    Verdict run(const xx509cert &target, Frame *frames, xx509pathresult *result)
    {
        if (source_.AnchorCount == 0)
            return rejected(X509_ERROR_PATH_BUILD, "no trust anchors are configured");
        path_[0] = &target;
        frames[0] = Frame{0, false};
        size_t level = 0;
        for (;;) {
            Frame &frame = frames[level];
            if (!frame.anchorsTried) {
                frame.anchorsTried = true;
                Verdict v = tryAnchors(level, result);
                if (v.check == X509_CHECK_VALID || v.check == X509_CHECK_ERROR)
                    return v;
            }
            xx509result r = nextCandidate(level, frame);
            if (r == X509_ERROR)
                return failed();
            if (r == X509_VALUE) {
                frames[++level] = Frame{0, false};
                continue;
            }
            if (level == 0)
                break;
            --level;
        }
        if (cut_) {
            tuzRaiseRange();
            return failed();
        }
        if (remembered_)
            return first_;
        return rejected(X509_ERROR_PATH_BUILD, "no issuer chain reaches a trust anchor");
    }

private:
    /* Pays before the work; false (RANGE raised) when the budget cannot. */
    bool charge(uint64_t steps)
    {
        if (!limited_)
            return true;
        if (left_ < steps) {
            tuzRaiseRange();
            return false;
        }
        left_ -= steps;
        return true;
    }

    /* VALID or ERROR end the search; anything else lets it go on. */
    Verdict tryAnchors(size_t level, xx509pathresult *result)
    {
        const xx509cert &tip = *path_[level];
        for (size_t a = 0; a < source_.AnchorCount; ++a) {
            const xx509anchor &anchor = source_.Anchors[a];
            if (!charge(1))
                return failed();
            xx509result r = tuzX509NameEqual(tip.Issuer, anchor.Name);
            if (r == X509_ERROR)
                return failed();
            // A target that is an anchor itself ends there, whoever issued it.
            if (r == X509_DONE && !(level == 0 && tuzBytesViewEqual(anchor.Certificate, tip.Raw)))
                continue;
            if (!charge(level + 1))
                return failed();
            Verdict v = decidePath(path_, level + 1, anchor, config_);
            if (v.check == X509_CHECK_VALID) {
                *result = xx509pathresult{level + 1, &anchor};
                return v;
            }
            if (v.check == X509_CHECK_ERROR)
                return v;
            if (!remembered_) {
                remembered_ = true;
                first_ = v;
            }
        }
        return rejected(0, nullptr);
    }

    bool inPath(const xx509cert &candidate, size_t level) const
    {
        for (size_t i = 0; i <= level; ++i)
            if (path_[i]->Raw.Data == candidate.Raw.Data || tuzBytesViewEqual(path_[i]->Raw, candidate.Raw))
                return true;
        return false;
    }

    /* VALUE with the next level's certificate placed, DONE when the level is exhausted. */
    xx509result nextCandidate(size_t level, Frame &frame)
    {
        while (frame.next < source_.IssuerCount) {
            if (!charge(1))
                return X509_ERROR;
            const xx509cert &candidate = *source_.Issuers[frame.next++];
            if (inPath(candidate, level))
                continue;
            xx509result r = issuerMatch(*path_[level], candidate);
            if (r == X509_ERROR)
                return r;
            if (r == X509_DONE)
                continue;
            if (level + 2 > capacity_) {
                cut_ = true;
                continue;
            }
            path_[level + 1] = &candidate;
            return X509_VALUE;
        }
        return X509_DONE;
    }

    const xx509pathsource &source_;
    const xx509pathconfig &config_;
    const xx509cert **path_;
    size_t capacity_;
    uint64_t left_;
    bool limited_;
    bool cut_ = false;
    bool remembered_ = false;
    Verdict first_{};
};

Verdict build(const xx509cert &target, const xx509pathsource &source, const xx509pathconfig &config,
              const xx509cert **path, size_t capacity, uint64_t limit, xx509pathresult *result)
{
    Frame inlineFrames[kInlineFrames];
    Frame *frames = inlineFrames;
    if (capacity > kInlineFrames) {
        frames = static_cast<Frame *>(tuzMallocAt(capacity * sizeof(Frame), TUZ_HERE));
        if (!frames)
            return failed();
    }
    Verdict v = Search(source, config, path, capacity, limit).run(target, frames, result);
    if (frames != inlineFrames)
        tuzFreeAt(frames, TUZ_HERE);
    return v;
}

xx509check buildCheck(const xx509cert *target, const xx509pathsource *source, const xx509pathconfig *config,
                      const xx509cert **path, size_t capacity, uint64_t limit, xx509pathresult *result,
                      xx509pathdecision *decision)
{
    if (!decision || !validArguments(target, source, config, path, capacity, result)) {
        tuzRaiseArgument();
        return X509_CHECK_ERROR;
    }
    Verdict v = build(*target, *source, *config, path, capacity, limit, result);
    if (v.check != X509_CHECK_ERROR)
        *decision = xx509pathdecision{static_cast<xx509error>(v.reason), v.depth, v.message};
    return v.check;
}

}  // namespace

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

xx509result tuzX509IssuerMatch(const xx509cert *cert, const xx509cert *candidate)
{
    if (!validCert(cert) || !validCert(candidate)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return issuerMatch(*cert, *candidate);
}

xx509check tuzX509PathBuildCheckLimit(const xx509cert *target, const xx509pathsource *source,
                                      const xx509pathconfig *config, const xx509cert **path, size_t capacity,
                                      uint64_t limit, xx509pathresult *result, xx509pathdecision *decision)
{
    return buildCheck(target, source, config, path, capacity, limit, result, decision);
}

xx509check tuzX509PathBuildCheck(const xx509cert *target, const xx509pathsource *source,
                                 const xx509pathconfig *config, const xx509cert **path, size_t capacity,
                                 xx509pathresult *result, xx509pathdecision *decision)
{
    return buildCheck(target, source, config, path, capacity, 0, result, decision);
}

bool tuzX509PathBuild(const xx509cert *target, const xx509pathsource *source, const xx509pathconfig *config,
                      const xx509cert **path, size_t capacity, xx509pathresult *result)
{
    if (!validArguments(target, source, config, path, capacity, result)) {
        tuzRaiseArgument();
        return false;
    }
    Verdict v = build(*target, *source, *config, path, capacity, 0, result);
    if (v.check == X509_CHECK_VALID)
        return true;
    if (v.check == X509_CHECK_ERROR)
        return false;
    if (v.reason == X509_ERROR_PATH_BUILD) {
        tuzRaiseErrorCause(XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_PATH_BUILD, kBuild, v.message, nullptr);
        return false;
    }
    publish(v, v.reason, "x509-path");
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_PATH_BUILD, kBuild,
                       "no candidate certification path passed validation", cause);
    tuzErrorFree(cause);
    return false;
}

}  // extern "C"
