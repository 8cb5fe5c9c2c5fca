// Path building on the openssl-made matrix of make_path_matrix.sh: the
// issuer match steps, the search's order (anchors first, candidates in the
// order given, repeats skipped), the remembered first rejection, capacity
// cuts and the step budget, a target that is an anchor itself, the boolean
// form's errors, a hostile pool that
// only the budget stops, and candidate pools (shuffled, duplicated,
// cross-signed, wrong key identifiers) checked against
// `openssl verify -CAfile anchors.pem -untrusted pool.pem`.
#include "tuz/x509/path_matrix.h"

#include <algorithm>
#include <cstring>
#include <random>

using namespace pathtest;

namespace {

// Depth value the tests expect when a decision concerns no single certificate of a path: on VALID,
// and on a search that ended without any chain to validate.
constexpr size_t kNone = SIZE_MAX;

// Trust anchors made from matrix certificates, in the order named. A result's Anchor points into
// items, and tests compare it with &items[i], so the object must stay alive and unmodified while
// an Outcome built from it is still being read.
struct Anchors {
    std::vector<xx509anchor> items;
    explicit Anchors(const std::vector<std::string> &names)
    {
        for (const std::string &n : names) {
            xx509anchor a;
            EXPECT_TRUE(tuzX509Anchor(&Matrix::get()[n], &a)) << n;
            items.push_back(a);
        }
    }
};

// Looks the names up in the matrix cache and returns pointers to the cached views. The cache keeps
// each Cert behind a unique_ptr, so loading more certificates moves none of them, and the same
// name gives the same pointer. Tests rely on that to check by address which candidate was used,
// and a name listed twice really is the same candidate twice.
std::vector<const xx509cert *> certs(const std::vector<std::string> &names)
{
    std::vector<const xx509cert *> out;
    for (const std::string &n : names)
        out.push_back(&Matrix::get()[n]);
    return out;
}

// Wraps both arrays without copying them, so pool and anchors must outlive the returned source.
// Passing a temporary pool to build() is fine because the temporary lives until that call has
// returned.
xx509pathsource source(const std::vector<const xx509cert *> &pool, const Anchors &anchors)
{
    return xx509pathsource{pool.data(), pool.size(), anchors.items.data(), anchors.items.size()};
}

// What one build() call produced. path is as long as the capacity given, not as long as the chain
// found: after VALID only the first result.Count entries belong to the path, with the target at
// index 0.
struct Outcome {
    xx509check check;
    xx509pathdecision decision{};
    xx509pathresult result{};
    std::vector<const xx509cert *> path;
};

// Runs the deciding form of the builder on a matrix target under the server policy. Tests that
// leave limit at 0 still expect finished searches, so 0 does not stand for a budget of no steps.
// Callers that expect ERROR must read and clear the current error themselves, usually through
// expectRange().
Outcome build(const std::string &target, const std::vector<const xx509cert *> &pool, const Anchors &anchors,
              size_t capacity = 8, uint64_t limit = 0)
{
    xx509pathsource src = source(pool, anchors);
    // Counted from the end of generation, so the moment checked does not depend on how long the
    // matrix took to make.
    xx509pathconfig config = serverPolicy(Matrix::get().born() + 60);
    Outcome o;
    o.path.assign(capacity, nullptr);
    // A marker that is neither a possible depth here nor kNone. If it is still there after the
    // call, the builder did not write the decision, which is what the tests require on ERROR.
    o.decision.Depth = 12345;
    o.check = tuzX509PathBuildCheckLimit(&Matrix::get()[target], &src, &config, o.path.data(), capacity, limit,
                                         &o.result, &o.decision);
    return o;
}

// Checks that the current error is of the RANGE kind, then clears it so the next step starts
// without one. An exhausted step budget and a path array that is too short both report this kind,
// so a test has to rule out one of them through its own choice of capacity and limit.
void expectRange()
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_RANGE);
    tuzClearError();
}

// ---- issuer match -------------------------------------------------------------

TEST(IssuerMatch, NamesThenKeyIdentifiersThenIssuerAndSerial)
{
    Matrix &m = Matrix::get();
    // X509_VALUE means the candidate can be the issuer, X509_DONE that it cannot. int-p256-cross
    // shows why both forms of authority identifier are covered: leaf-p256 accepts it because name
    // and key agree, while leaf-aki-issuer refuses it because the issuer and serial it asks for
    // belong to int-p256.
    struct {
        const char *cert, *candidate;
        xx509result want;
    } cases[] = {
        {"leaf-p256", "int-p256", X509_VALUE},
        {"leaf-p256", "root-p256", X509_DONE},        // another name
        {"leaf-p256", "int-p256-rekey", X509_DONE},   // the name, another key identifier
        {"leaf-p256", "int-p256-cross", X509_VALUE},  // same name and key, another issuer
        {"int-p256", "root-p256", X509_VALUE},
        {"root-p256", "root-p256", X509_VALUE},       // no AuthorityKeyIdentifier
        {"leaf-aki-issuer", "int-p256", X509_VALUE},  // issuer and serial agree
        {"leaf-aki-issuer", "int-p256-cross", X509_DONE},
        {"leaf-loop", "loop-a2", X509_VALUE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tuzX509IssuerMatch(&m[c.cert], &m[c.candidate]), c.want) << c.cert << " by " << c.candidate;
    // A null certificate must be reported as an error and not as a mere mismatch, or a search
    // would silently pass over it.
    EXPECT_EQ(tuzX509IssuerMatch(nullptr, &m["int-p256"]), X509_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

// ---- the search -------------------------------------------------------------

TEST(PathBuild, AnchorsComeFirstAndCostTheirSteps)
{
    // The target's issuer is the anchor: one anchor visit and one certificate
    // to validate, so a budget of 2 suffices and no candidate is looked at.
    Anchors anchors({"root-p384"});
    // root-p384 is also among the candidates, so the target could be matched through the pool as
    // well. The budget of 2 leaves no step for that.
    auto pool = certs({"int-rsa", "int-p256", "root-p384"});
    Outcome o = build("leaf-p384", pool, anchors, 4, 2);
    ASSERT_EQ(o.check, X509_CHECK_VALID) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(o.result.Count, 1u);
    // Compared by address: the result refers to the caller's own anchor array, not to a copy.
    EXPECT_EQ(o.result.Anchor, &anchors.items[0]);
    EXPECT_EQ(o.decision.Reason, 0);
    EXPECT_EQ(o.decision.Depth, kNone);
    EXPECT_EQ(o.decision.Message, nullptr);

    // The anchor visit takes the only step; the validation cannot be paid.
    o = build("leaf-p384", pool, anchors, 4, 1);
    EXPECT_EQ(o.check, X509_CHECK_ERROR);
    EXPECT_EQ(o.decision.Depth, 12345u) << "no decision on ERROR";
    expectRange();

    // The anchor's own certificate among the candidates is never used: the
    // path ends at the anchor one level earlier.
    anchors = Anchors({"root-p256"});
    // Replacing anchors above ends the life of the array that the previous result.Anchor pointed
    // into, so o is assigned anew before anything in it is read again.
    o = build("leaf-p256", certs({"root-p256", "int-p256"}), anchors);
    ASSERT_EQ(o.check, X509_CHECK_VALID);
    // Count covers the leaf and the intermediate. The anchor takes no slot in path and is reported
    // only through result.Anchor.
    EXPECT_EQ(o.result.Count, 2u);
    EXPECT_EQ(o.path[1], &Matrix::get()["int-p256"]);
}

TEST(PathBuild, ATargetThatIsAnAnchorStandsAlone)
{
    // Self-signed or not, a target identical to an anchor is a path of one
    // under that anchor, found among others without touching the pool.
    for (const char *target : {"self-leaf", "leaf-p256"}) {
        // The matching anchor comes second, so finding it takes two anchor visits, and validating
        // the single certificate takes one more step. That uses up the limit of 3, and a visit to
        // int-p256 would end in ERROR instead of VALID.
        Anchors anchors({"root-p384", target});
        Outcome o = build(target, certs({"int-p256"}), anchors, 4, 3);
        ASSERT_EQ(o.check, X509_CHECK_VALID) << target << ": " << (o.decision.Message ? o.decision.Message : "");
        EXPECT_EQ(o.result.Count, 1u) << target;
        EXPECT_EQ(o.result.Anchor, &anchors.items[1]) << target;
    }
    // Its own checks still apply.
    Anchors expired({"self-expired"});
    // With an empty pool the source may carry a null issuer pointer, which is acceptable together
    // with a count of 0. The rejection has the validator's time reason, so being an anchor does
    // not excuse the target from its validity period.
    Outcome o = build("self-expired", {}, expired);
    EXPECT_EQ(o.check, X509_CHECK_REJECTED);
    EXPECT_EQ(o.decision.Reason, X509_ERROR_TIME);
}

TEST(PathBuild, StepBudgetCountsEveryVisit)
{
    // leaf <- int <- anchor: anchors at level 0 (1), the first candidate,
    // skipped by name (1), the intermediate (1), anchors at level 1 (1) and
    // a two-certificate validation (2): 6 steps.
    Anchors anchors({"root-p256"});
    auto pool = certs({"int-rsa", "int-p256"});
    // Each smaller limit stops the search at a different point. With 3, for example, the
    // intermediate is reached but the anchors at level 1 cannot be visited; with 5, the chain is
    // complete but only one of the two validation steps is left.
    for (uint64_t limit = 1; limit < 6; ++limit) {
        EXPECT_EQ(build("leaf-p256", pool, anchors, 4, limit).check, X509_CHECK_ERROR) << limit;
        expectRange();
    }
    EXPECT_EQ(build("leaf-p256", pool, anchors, 4, 6).check, X509_CHECK_VALID);
}

TEST(PathBuild, WrongKeyIdentifierIsPassedOver)
{
    Anchors anchors({"root-p256"});
    // The rekeyed intermediate has the right name and is offered first, so only the key identifier
    // comparison keeps it out of path[1].
    Outcome o = build("leaf-p256", certs({"int-p256-rekey", "int-p256"}), anchors);
    ASSERT_EQ(o.check, X509_CHECK_VALID);
    EXPECT_EQ(o.path[1], &Matrix::get()["int-p256"]);
}

TEST(PathBuild, FirstRejectionIsRememberedAndLaterCandidatesStillWin)
{
    // int-p256 with a corrupted signature: same names and keys, so the issuer
    // match takes it and only validation refuses it.
    Matrix &m = Matrix::get();
    Cert &good = m.load(m.dir() + "/int-p256.pem");
    // Works on a copy because the cached certificate is shared by the whole test process. badView
    // refers to the bytes of bad, so bad must neither be resized nor go away while the view is in
    // use.
    std::vector<uint8_t> bad = good.der;
    // The signature value is the last field of a certificate, so a bit flipped five bytes from the
    // end changes the signature while names, keys and identifiers stay as they were. The
    // certificate must still parse, which the next check makes sure of.
    bad[bad.size() - 5] ^= 0x40;
    xx509cert badView;
    ASSERT_TRUE(tuzX509Parse(bad.data(), bad.size(), &badView));
    Anchors anchors({"root-p256"});

    // The damaged certificate goes first, so the builder has to complete a chain with it, see
    // validation fail, and go back for the next candidate.
    std::vector<const xx509cert *> pool{&badView, &good.view};
    Outcome o = build("leaf-p256", pool, anchors);
    ASSERT_EQ(o.check, X509_CHECK_VALID);
    EXPECT_EQ(o.path[1], &good.view);

    pool = {&badView};
    o = build("leaf-p256", pool, anchors);
    ASSERT_EQ(o.check, X509_CHECK_REJECTED);
    EXPECT_EQ(o.decision.Reason, X509_ERROR_SIGNATURE);
    // Depth is an index into the path: the leaf is 0 and the damaged intermediate is 1.
    EXPECT_EQ(o.decision.Depth, 1u);

    // The boolean form: NOT_FOUND over the validator's error, code unchanged.
    xx509pathsource src = source(pool, anchors);
    xx509pathconfig config = serverPolicy(m.born() + 60);
    const xx509cert *path[4];
    xx509pathresult result{};
    EXPECT_FALSE(tuzX509PathBuild(&m["leaf-p256"], &src, &config, path, 4, &result));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_NOT_FOUND);
    EXPECT_EQ(tuzErrorCode(e), X509_ERROR_PATH_BUILD);
    EXPECT_STREQ(tuzErrorOperation(e), "x509-path-build");
    EXPECT_STREQ(tuzErrorMessage(e), "no candidate certification path passed validation");
    // The errors form a chain of three: the builder's NOT_FOUND, the validator's PROTOCOL error
    // below it, and the crypto error at the bottom. The two upper ones share the operation prefix
    // but differ in code, so each level is checked separately.
    const xerror *cause = tuzErrorCause(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(tuzErrorKind(cause), XERR_PROTOCOL);
    EXPECT_EQ(tuzErrorCode(cause), X509_ERROR_SIGNATURE);
    EXPECT_STREQ(tuzErrorOperation(cause), "x509-path");
    ASSERT_NE(tuzErrorCause(cause), nullptr) << "the crypto cause";
    EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(cause)), "tuz.crypto");
    tuzClearError();
}

TEST(PathBuild, CompletedSearchesWithoutAPath)
{
    Matrix &m = Matrix::get();
    xx509pathconfig config = serverPolicy(m.born() + 60);
    const xx509cert *path[8];
    xx509pathresult result{};
    // In these cases no chain gets as far as validation, so there is no earlier rejection to
    // report. The decision therefore carries the builder's own reason with kNone, and the error of
    // the boolean form has no cause. In the loop case the search ends only because a certificate
    // already on the path is not taken again.
    struct {
        const char *label, *target;
        std::vector<std::string> pool, anchors;
        cstr message;
    } cases[] = {
        {"no anchors", "leaf-p256", {"int-p256"}, {}, "no trust anchors are configured"},
        {"missing intermediate", "leaf-p256", {"int-rsa"}, {"root-p256"}, "no issuer chain reaches a trust anchor"},
        {"issuing each other", "leaf-loop", {"loop-a2", "loop-b"}, {"root-p256"},
         "no issuer chain reaches a trust anchor"},
    };
    for (const auto &c : cases) {
        Anchors anchors(c.anchors);
        auto pool = certs(c.pool);
        Outcome o = build(c.target, pool, anchors);
        ASSERT_EQ(o.check, X509_CHECK_REJECTED) << c.label;
        EXPECT_EQ(o.decision.Reason, X509_ERROR_PATH_BUILD) << c.label;
        EXPECT_EQ(o.decision.Depth, kNone) << c.label;
        EXPECT_STREQ(o.decision.Message, c.message) << c.label;

        xx509pathsource src = source(pool, anchors);
        // The same search through the boolean form, which must turn the decision into an error
        // with the same message.
        EXPECT_FALSE(tuzX509PathBuild(&m[c.target], &src, &config, path, 8, &result));
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), XERR_NOT_FOUND) << c.label;
        EXPECT_EQ(tuzErrorCode(e), X509_ERROR_PATH_BUILD);
        EXPECT_STREQ(tuzErrorMessage(e), c.message);
        EXPECT_EQ(tuzErrorCause(e), nullptr);
        tuzClearError();
    }
}

TEST(PathBuild, CapacityCutsAreErrors)
{
    Anchors anchors({"root-p256"});
    auto pool = certs({"int-p256"});
    // The leaf fills the only slot, so int-p256 cannot be added. This is ERROR and not REJECTED
    // because the search was cut short and cannot say that no path exists.
    Outcome o = build("leaf-p256", pool, anchors, 1);
    EXPECT_EQ(o.check, X509_CHECK_ERROR);
    expectRange();
    // Two slots are exactly enough for leaf and intermediate, since the anchor needs none.
    EXPECT_EQ(build("leaf-p256", pool, anchors, 2).check, X509_CHECK_VALID);
    // Above 16 levels the frames live on the heap for the call.
    auto deep = certs({"int-below-len0", "int-len0-self", "int-len0", "int-p256"});
    o = build("leaf-len-self", deep, anchors, 40);
    ASSERT_EQ(o.check, X509_CHECK_VALID);
    // The target and two of the four candidates; the other two must be left out.
    EXPECT_EQ(o.result.Count, 3u);
}

TEST(PathBuild, RefusesBrokenArguments)
{
    Matrix &m = Matrix::get();
    Anchors anchors({"root-p256"});
    auto pool = certs({"int-p256"});
    xx509pathsource src = source(pool, anchors);
    xx509pathconfig config = serverPolicy(m.born() + 60);
    const xx509cert *path[4];
    xx509pathresult result;
    xx509pathdecision decision;
    const xx509cert *target = &m["leaf-p256"];
    xx509cert empty{};
    std::vector<const xx509cert *> withNull{nullptr};
    xx509anchor namelessAnchor = anchors.items[0];
    // A copy of a good anchor with only its name emptied, so nothing else can be the cause of the
    // refusal.
    namelessAnchor.Name = xbytesview{};
    xx509pathsource nullIssuer{withNull.data(), 1, anchors.items.data(), 1};
    xx509pathsource nullIssuers{nullptr, 1, anchors.items.data(), 1};
    xx509pathsource nameless{pool.data(), 1, &namelessAnchor, 1};
    xx509pathsource nullAnchors{pool.data(), 1, nullptr, 1};
    // The scratch array may be neither the issuer array nor overlap it.
    std::vector<const xx509cert *> shared = {pool[0], nullptr, nullptr};
    xx509pathsource sharing{shared.data(), 1, anchors.items.data(), 1};
    // Each row breaks one argument and keeps the others valid. The huge capacity has to be refused
    // before path is written or memory is sized from it: 2^60 pointers of 8 bytes are 2^63 bytes,
    // while path has four slots.
    struct {
        const char *label;
        const xx509cert *target;
        const xx509pathsource *src;
        const xx509cert **path;
        size_t capacity;
    } cases[] = {
        {"null target", nullptr, &src, path, 4},
        {"empty target", &empty, &src, path, 4},
        {"null source", target, nullptr, path, 4},
        {"null path", target, &src, nullptr, 4},
        {"capacity 0", target, &src, path, 0},
        {"capacity 2^60", target, &src, path, size_t(1) << 60},
        {"null issuer", target, &nullIssuer, path, 4},
        {"null issuers", target, &nullIssuers, path, 4},
        {"nameless anchor", target, &nameless, path, 4},
        {"null anchors", target, &nullAnchors, path, 4},
        {"path is the issuers", target, &sharing, shared.data(), 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tuzX509PathBuildCheck(c.target, c.src, &config, c.path, c.capacity, &result, &decision),
                  X509_CHECK_ERROR)
            << c.label;
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT) << c.label;
        tuzClearError();
    }
    // The outputs are required too: the decision in the checking form, the result in the boolean
    // one.
    EXPECT_EQ(tuzX509PathBuildCheck(target, &src, &config, path, 4, &result, nullptr), X509_CHECK_ERROR);
    tuzClearError();
    EXPECT_FALSE(tuzX509PathBuild(target, &src, &config, path, 4, nullptr));
    tuzClearError();
    // config is shared by all the calls above, so it is changed last.
    config.Flags = 0x80;
    EXPECT_EQ(tuzX509PathBuildCheck(target, &src, &config, path, 4, &result, &decision), X509_CHECK_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(PathBuild, DecisionsLeaveTheCurrentErrorAlone)
{
    Anchors anchors({"root-p256"});
    auto pool = certs({"int-rsa"});
    // An error unrelated to the search is set beforehand. A REJECTED outcome is an answer and not
    // a failure, so code 7 must still be current afterwards.
    tuzSetErrorInfo(XERR_IO, "test.unrelated", 7, "unrelated");
    Outcome o = build("leaf-p256", pool, anchors);
    EXPECT_EQ(o.check, X509_CHECK_REJECTED);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 7);
    tuzClearError();
}

TEST(PathBuild, HostilePoolEndsWithinItsBudget)
{
    // Six levels of CAs sharing one key, each level's name issued under the
    // next: with every certificate offered four times, each level has eight
    // matching candidates and the unlimited search would walk 8^6 chains.
    std::vector<const xx509cert *> pool;
    // Gives 4 * 6 * 2 = 48 entries over 12 distinct certificates. The copies are equal pointers,
    // yet each one is a separate candidate to try at its level.
    for (int copy = 0; copy < 4; ++copy)
        for (int i = 1; i <= 6; ++i)
            for (int j = 1; j <= 2; ++j)
                pool.push_back(&Matrix::get()["hostile-" + std::to_string(i) + "-" + std::to_string(j)]);
    Anchors anchors({"root-p256"});
    // 8^6 is 262144, so even the larger limit is below the number of chains and the search cannot
    // finish. The capacity of 8 has room for the leaf and six levels, which leaves the budget as
    // the cause of the RANGE error.
    for (uint64_t limit : {1000u, 100000u}) {
        Outcome o = build("leaf-hostile", pool, anchors, 8, limit);
        EXPECT_EQ(o.check, X509_CHECK_ERROR) << limit;
        expectRange();
    }
    // The same pool under the anchor of its top level builds at once.
    Anchors top({"hca-7"});
    Outcome o = build("leaf-hostile", pool, top, 8, 100000);
    // Only requires that a decision is reached within the budget, whether VALID or REJECTED.
    EXPECT_NE(o.check, X509_CHECK_ERROR);
    tuzClearError();
}

// ---- candidate pools against openssl --------------------------------------

struct PoolCase {
    // Also becomes the test name and part of the PEM file names through tag(), so labels must stay
    // distinct after that conversion.
    const char *label;
    const char *target;
    std::vector<std::string> pool;
    std::vector<std::string> anchors;
    // The builder's expected answer, which must hold for every order of the pool.
    bool valid;
    // The answer expected from openssl for the pool in the order listed. It is kept apart from
    // valid because the two may differ, as in the row with a dead end.
    bool opensslValid;
};

// The order inside a pool matters for openssl. With root-rsa as the only anchor, listing
// int-p256-cross first lets it succeed, while listing int-p256 first makes it fail; the builder
// must find the path both times.
const PoolCase kPools[] = {
    {"mixed pool", "leaf-p256", {"int-rsa", "leaf-rsa", "int-len0", "int-p256"}, {"root-rsa", "root-p256"}, true, true},
    {"duplicates", "leaf-p256", {"int-p256", "int-p256", "int-rsa", "int-p256"}, {"root-p256"}, true, true},
    {"anchor among candidates", "leaf-p256", {"root-p256", "int-p256", "root-rsa"}, {"root-p256"}, true, true},
    {"cross-signed only", "leaf-p256", {"int-p256-cross", "int-p256"}, {"root-rsa"}, true, true},
    // openssl takes the first untrusted issuer and does not come back to the
    // cross-signed one when its chain ends without an anchor.
    {"cross-signed behind a dead end", "leaf-p256", {"int-p256", "int-p256-cross"}, {"root-rsa"}, true, false},
    {"cross-signed both", "leaf-p256", {"int-p256-cross", "int-p256"}, {"root-rsa", "root-p256"}, true, true},
    {"wrong key identifier", "leaf-p256", {"int-p256-rekey"}, {"root-p256"}, false, false},
    {"wrong key identifier and right", "leaf-p256", {"int-p256-rekey", "int-p256"}, {"root-p256"}, true, true},
    {"missing intermediate", "leaf-p256", {"int-rsa", "int-len0"}, {"root-p256"}, false, false},
    {"wrong anchor", "leaf-p256", {"int-p256"}, {"root-rsa"}, false, false},
    {"issuer and serial", "leaf-aki-issuer", {"int-p256-cross", "int-p256"}, {"root-p256", "root-rsa"}, true, true},
    {"issuing each other", "leaf-loop", {"loop-a2", "loop-b"}, {"root-p256"}, false, false},
    {"loop with its root", "leaf-loop", {"loop-a2", "loop-b"}, {"loop-a"}, true, true},
    {"pathlen exceeded", "leaf-len-exceeded", {"int-len0", "int-below-len0"}, {"root-p256"}, false, false},
    {"pathlen self-issued", "leaf-len-self", {"int-len0", "int-len0-self", "int-below-len0"}, {"root-p256"}, true,
     true},
    {"not a ca", "leaf-notca", {"int-notca", "int-p256"}, {"root-p256"}, false, false},
    {"constraints", "leaf-nc-ok", {"int-nc", "int-p256"}, {"root-p256"}, true, true},
    {"constraints violated", "leaf-nc-dns", {"int-p256", "int-nc"}, {"root-p256"}, false, false},
    {"expired", "leaf-expired", {"int-p256"}, {"root-p256"}, false, false},
    {"rsa pss", "leaf-rsa-pss", {"int-pss-key", "int-rsa", "int-rsa-pss"}, {"root-rsa"}, true, true},
    {"ed25519 direct", "leaf-ed25519", {"int-p256"}, {"root-p256", "root-ed25519"}, true, true},
};

// Asks the openssl command line about the same target, pool, anchors and time. Only exit status 0
// counts as acceptance, so any other ending of the command reads as a rejection.
bool opensslAccepts(const PoolCase &c, time_t at, const std::string &tag)
{
    const std::string &dir = Matrix::get().dir();
    std::string anchors = dir + "/anchors-" + tag + ".pem", pool = dir + "/pool-" + tag + ".pem";
    std::string a, p;
    for (const std::string &n : c.anchors)
        a += readFile(dir + "/" + n + ".pem");
    for (const std::string &n : c.pool)
        p += readFile(dir + "/" + n + ".pem");
    // Both streams are temporaries that are flushed and closed at the end of their statement, so
    // the files are complete before the command reads them.
    std::ofstream(anchors) << a;
    std::ofstream(pool) << p;
    // -untrusted is left out for an empty pool, because the file would then contain no certificate
    // to load.
    std::string cmd = "openssl verify -x509_strict -purpose sslserver -attime " + std::to_string((long long)at) +
                      " -CAfile '" + anchors + "'" + (p.empty() ? "" : " -untrusted '" + pool + "'") + " '" + dir +
                      "/" + c.target + ".pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Turns a label into a name that googletest accepts, with letters, digits and underscores only:
// "not a ca" becomes "not_a_ca". The cast is needed because isalnum is undefined for negative char
// values.
std::string tag(const PoolCase &c)
{
    std::string name = c.label;
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

class Pools : public testing::TestWithParam<PoolCase> {};

TEST_P(Pools, AgreeWithOpensslInAnyOrder)
{
    const PoolCase &c = GetParam();
    Matrix &m = Matrix::get();
    time_t at = m.born() + 60;
    Anchors anchors(c.anchors);
    std::vector<const xx509cert *> pool = certs(c.pool);
    // A fixed seed repeats the same orders on every run, so a failing round can be reproduced.
    std::mt19937 shuffle(7);
    // Asked once, with the order of the table; the shuffles below affect only the builder.
    bool theirs = opensslAccepts(c, at, tag(c));
    // Round 0 uses the listed order because the shuffle comes at the end of the body; rounds 1 to
    // 3 use shuffled ones.
    for (int round = 0; round < 4; ++round) {
        Outcome o = build(c.target, pool, anchors, 8, 100000);
        // Running out of budget or capacity must not pass for a rejection in the rows that expect
        // no path.
        ASSERT_NE(o.check, X509_CHECK_ERROR) << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(o.check == X509_CHECK_VALID, c.valid) << "round " << round << ": "
                                                          << (o.decision.Message ? o.decision.Message : "valid");
        if (o.check == X509_CHECK_VALID) {
            // Every built path stands on its own before the validator.
            xx509pathconfig config = serverPolicy(at);
            // Validates the finished path again by itself, so a wrong Count, Anchor or path entry
            // shows up even though the builder said VALID.
            EXPECT_TRUE(tuzX509PathValidate(o.path.data(), o.result.Count, o.result.Anchor, &config));
            EXPECT_EQ(o.path[0], &m[c.target]);
        }
        std::shuffle(pool.begin(), pool.end(), shuffle);
    }
    EXPECT_EQ(theirs, c.opensslValid);
}

// Names come from the label alone, so registering the tests neither generates the matrix nor loads
// a certificate.
INSTANTIATE_TEST_SUITE_P(Candidates, Pools, testing::ValuesIn(kPools),
                         [](const auto &info) { return tag(info.param); });

}  // namespace
