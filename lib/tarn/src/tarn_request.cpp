/* Request identities: a stable 128-bit identifier for one exact call,
 * stored before a tool sends an externally idempotent request so that a
 * repeated call presents the same identifier. A damaged or foreign record
 * stops the call; no replacement identity is ever made for it. */
#include "tarn_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/random.h>

namespace tarn {

namespace {

// Gives a tool callback a 32-digit hex identity for the request it is about to send. Preparation
// resolves the writer handle, checks that the context belongs to it, and decides whether the
// identity may be kept in the artifact store. If so, a key derived from the tool entry, the call
// and the agent turn names the record, and a sound record with the same scope is adopted. A
// missing record leads to a fresh identity that is published before the token is returned. When
// another publisher gets there first, its record is read back and used instead.
constexpr size_t kMaxRecord = 1024;
constexpr size_t kRecordValues = 20;
constexpr size_t kMaxScope = 256;
constexpr const char *kForeign = "saved request belongs to another service or account; no repeated request was sent";
constexpr const char *kDamaged =
    "saved request identity is damaged or unavailable; no replacement request was created";
constexpr const char *kUnretained =
    "cannot retain request identity before submission; no external request was sent";

enum class Lookup { kMissing, kFound, kForeign, kDamaged };

bool scopeValid(const char *scope)
{
    // Scanning one byte past the limit tells a 256-byte scope, which passes, from a longer one,
    // which stops at n = 257 and fails. A null scope counts as empty and is refused.
    size_t n = scope ? strnlen(scope, kMaxScope + 1) : 0;
    if (n < 1 || n > kMaxScope)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(scope[i]);
        // Control bytes are refused here; bytes from 128 upwards pass this test and are left to
        // the UTF-8 check below.
        if (c < 32 || c == 127)
            return false;
    }
    if (tuzUtf8Valid(xstrview{scope, n}, nullptr))
        return true;
    tuzClearError();
    return false;
}

bool idValid(xstrview id)
{
    // The length is settled first because lookup copies exactly 32 bytes into the token.
    // Upper-case hex is refused, as hexLower writes identities in lower case.
    if (id.Size != 32)
        return false;
    for (size_t i = 0; i < id.Size; i++) {
        char c = id.Data[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

/* The record of a key, adopted into the token when it is ours. */
Lookup lookup(tarn_artifact_store *store, const char *key, const char *scope, tarn_tool_request_token *token)
{
    xvalue *record = nullptr;
    // A result of 0 means that no record exists and a negative one that it could not be read. The
    // two must stay apart, since only a missing record permits a new identity.
    int found = storeRecordRead(store, "requests", key, kMaxRecord, kRecordValues, &record);
    if (found <= 0)
        return found == 0 ? Lookup::kMissing : Lookup::kDamaged;
    uint64_t version = 0, created = 0;
    xstrview savedKey{}, savedScope{}, id{};
    Lookup result = Lookup::kDamaged;
    // The record must repeat the key it is filed under, and its length is tested before the
    // 64-byte compare. The upper bound on created_at keeps the later cast to int64_t positive.
    // Anything that fails leaves the result at kDamaged.
    if (jsonGetUInt(record, "version", &version) && version == 1 && jsonGetUInt(record, "created_at", &created) &&
        created > 0 && created <= INT64_MAX && jsonString(record, "key", &savedKey) && savedKey.Size == 64 &&
        !memcmp(savedKey.Data, key, 64) && jsonString(record, "scope", &savedScope) && jsonString(record, "id", &id) &&
        idValid(id)) {
        // Scope is compared after the rest has proved sound, so kForeign means a well-formed
        // record made for a different scope.
        if (savedScope.Size != strlen(scope) || memcmp(savedScope.Data, scope, savedScope.Size) != 0) {
            result = Lookup::kForeign;
        } else {
            // The identity is copied while the record is still held, because the views were read
            // out of it.
            memcpy(token->sId, id.Data, 32);
            token->sId[32] = '\0';
            token->iCreatedAt = static_cast<int64_t>(created);
            token->bPersistent = true;
            token->bRecovered = true;
            result = Lookup::kFound;
        }
    }
    tuzValueRelease(record);
    return result;
}

// Returns false on every path, so callers can return it directly. The token is reset first, which
// keeps a discarded identity from reaching the tool. Callers also pass kMissing when the key, the
// random bytes or the publication failed; that lands in the default case.
bool lookupFailed(Lookup result, tarn_tool_request_token *token, tarn_error *error)
{
    tarnToolRequestTokenInit(token);
    switch (result) {
    case Lookup::kForeign:
        tarnErrorSet(error, TARN_ERROR_POLICY, kForeign);
        return false;
    case Lookup::kDamaged:
        tarnErrorSet(error, TARN_ERROR_IO, kDamaged);
        return false;
    default:
        tarnErrorSet(error, TARN_ERROR_IO, kUnretained);
        return false;
    }
}

/* A fresh identity; the random bytes do not outlive the call. */
bool freshIdentity(tarn_tool_request_token *token)
{
    int64_t now = povaUnixUs() / 1000000;
    uint8_t random[16];
    // A time below 1 is refused because lookup demands created_at above 0; such a record would
    // read back as damaged.
    if (now < 1 || !tuzSecureRandom(random, sizeof random)) {
        tuzClearError();
        return false;
    }
    hexLower(random, sizeof random, token->sId);
    tuzSecureZero(random, sizeof random);
    token->iCreatedAt = now;
    return true;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnToolRequestTokenInit(tarn_tool_request_token *pToken)
{
    if (!pToken)
        return;
    *pToken = tarn_tool_request_token{};
    pToken->uSize = sizeof *pToken;
    pToken->uAbiVersion = TARN_ABI_VERSION;
}

bool tarnToolResultWriterPrepareRequest(tarn_tool_result_writer *pHandle, const tarn_tool_context *pContext,
                                        const char *sScope, tarn_tool_request_token *pToken, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!recordAccepted(pToken, 64)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid request token output");
        return false;
    }
    tarnToolRequestTokenInit(pToken);
    // Holds the writer until this function returns; resultWriterSeal waits for that, so the
    // writer's fields stay usable throughout.
    WriterUse use(pHandle);
    tarn_tool_result_writer *pWriter = use.get();
    // A handle that no longer resolves gets its own error. A null handle falls through to the
    // argument check below, where live() is false.
    if (pHandle && !pWriter) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, kWriterGone);
        return false;
    }
    // The context must be the very object the writer was armed with, not just one of the same
    // agent.
    if (!use.live() || !pContext || pContext != pWriter->context || pContext->pAgent != pWriter->agent ||
        !pWriter->entry || !pWriter->call || !scopeValid(sScope)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid callback request identity preparation");
        return false;
    }
    tarn_agent *agent = pWriter->agent;
    bool persistent = receiptEligible(agent, pWriter->entry) && agent->policy.allowArtifactWrites;
    char key[TARN_SHA256_HEX_CAPACITY];
    if (persistent) {
        if (!receiptKey(pWriter->entry, pWriter->call, pWriter->context->uAgentTurn, key))
            return lookupFailed(Lookup::kMissing, pToken, pError);
        Lookup found = lookup(agent->artifactStore, key, sScope, pToken);
        if (found == Lookup::kFound)
            return true;
        // A damaged or foreign record ends the call here, before any random bytes are drawn.
        if (found != Lookup::kMissing)
            return lookupFailed(found, pToken, pError);
    }
    if (!freshIdentity(pToken))
        return lookupFailed(Lookup::kMissing, pToken, pError);
    // Without persistence the identity exists in the token alone, with bPersistent still false
    // from the reset, and a repeated call gets a different one.
    if (!persistent)
        return true;
    tarn_text record{};
    // The chain stops at the first failed append. The final size test uses the limit lookup reads
    // with, so a record too large to be read back is not published.
    bool ok = textAppendString(&record, "{\"version\":1,\"key\":") && tarnJsonStringWrite(&record, key) &&
              textAppendString(&record, ",\"scope\":") && tarnJsonStringWrite(&record, sScope) &&
              textAppendString(&record, ",\"id\":") && tarnJsonStringWrite(&record, pToken->sId) &&
              textAppendFormat(&record, ",\"created_at\":%lld}", static_cast<long long>(pToken->iCreatedAt)) &&
              record.size <= kMaxRecord;
    // Separates a lost race from a plain failure. It stays false when building the text failed,
    // because the publish call is then skipped.
    bool exists = false;
    ok = ok && storeRecordPublish(agent->artifactStore, "requests", key, record, &exists);
    textUnit(&record);
    if (ok) {
        pToken->bPersistent = true;
        return true;
    }
    if (!exists)
        return lookupFailed(Lookup::kMissing, pToken, pError);
    /* Another publisher won the name: adopt its identity, never ours. */
    tarn_tool_request_token adopted;
    tarnToolRequestTokenInit(&adopted);
    Lookup again = lookup(agent->artifactStore, key, sScope, &adopted);
    // Even kMissing is an error at this point: the name was taken a moment ago, and trying again
    // with our own identity could give one call two of them.
    if (again != Lookup::kFound)
        return lookupFailed(again, pToken, pError);
    *pToken = adopted;
    return true;
}

}  // extern "C"
