/* Completed-result receipts: the key of one exact call, reuse of a saved
 * result (with its artifact re-hashed) instead of running a retry-safe read
 * again, and saving the presented result, all through the artifact store
 * with the non-replacing publication. */
#include "tarn_internal.h"

#include <tuz/charset.h>
#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/json.h>

#include <errno.h>

namespace tarn {

namespace {

// Bounds both directions: tarnReceiptSave refuses a longer JSON text and storeRecordRead refuses a
// larger file, so lowering it makes larger receipts already on disk read as damaged.
constexpr size_t kMaxReceipt = 65536;
// A receipt is one object with six members, so 32 leaves room to add a few before the reader
// starts refusing them.
constexpr size_t kReceiptValues = 32;
// 64 << 20 is 67108864 bytes, the limit handed to fileHash for an artifact both when it is saved
// and when it is reused.
constexpr uint64_t kMaxHashedFile = uint64_t(64) << 20;
constexpr const char *kDamaged = "saved tool result is damaged or unavailable; no repeated request was sent";
constexpr const char *kUnsaved = "cannot save the completed tool result for recovery";

// Separates "no such file" from other failures by looking at the last recorded error, so it has to
// run before tuzClearError wipes that record.
bool missingError()
{
    const xerror *e = tuzGetError();
    return e && (tuzErrorKind(e) == XERR_NOT_FOUND || tuzErrorSystemCode(e) == ENOENT);
}

// Puts the length in front of the bytes so that neighbouring fields cannot run together: "ab" and
// "c" feed 2:ab1:c, while "a" and "bc" feed 1:a2:bc. A null text hashes like an empty one, as 0:
// alone.
bool hashField(xsha256 *state, const char *text)
{
    const char *bytes = text ? text : "";
    size_t size = strlen(bytes);
    char head[32];
    int n = snprintf(head, sizeof head, "%zu:", size);
    return tuzSha256Update(state, head, static_cast<size_t>(n)) && tuzSha256Update(state, bytes, size);
}

/* Size and digest of the file a results path names, through the store. */
bool resultsFileHash(tarn_agent *agent, const char *resultsPath, uint64_t *size,
                     char (&hex)[TARN_SHA256_HEX_CAPACITY])
{
    xfile *file = tarnResultsFileOpen(agent, resultsPath);
    if (!file)
        return false;
    bool ok = fileHash(file, kMaxHashedFile, size, hex);
    tuzClose(file);
    tuzClearError();
    return ok;
}

// Common exit for a receipt that cannot be used. The -1 keeps it apart from the 0 that means no
// receipt exists, because on 0 the caller may run the call and here it must not.
int damaged(tarn_tool_output *output, tarn_error *error)
{
    tarnToolOutputUnit(output);
    tarnErrorSet(error, TARN_ERROR_IO, kDamaged);
    return -1;
}

/* Reuse of a parsed receipt: its members, and its artifact re-hashed. */
int reuseParsed(tarn_agent *agent, const xvalue *receipt, const char *key, tarn_tool_output *output,
                char **artifactPath, tarn_error *error)
{
    xstrview savedKey{}, text{}, file{};
    const xvalue *success = tuzValueObjectGet(receipt, xstrview{"success", 7});
    bool flag = false;
    // The stored key must equal the computed one, so a record copied under another name is
    // refused. A NUL inside the text is refused because the body is later passed on as a plain C
    // string and would be cut short there.
    if (!jsonString(receipt, "key", &savedKey) || savedKey.Size != 64 || memcmp(savedKey.Data, key, 64) != 0 ||
        !jsonString(receipt, "text", &text) || memchr(text.Data, '\0', text.Size) ||
        !tuzUtf8Valid(text, nullptr) || !jsonString(receipt, "file", &file) || !success ||
        tuzValueType(success) != XVALUE_BOOL || !tuzValueGetBool(success, &flag))
        return damaged(output, error);
    Owned<char> path;
    // An empty file name means the call left no artifact; the bytes and sha256 members are then
    // not looked at.
    if (file.Size) {
        xstrview sha{};
        uint64_t bytes = 0, size = 0;
        char hex[TARN_SHA256_HEX_CAPACITY];
        const xvalue *bytesMember = tuzValueObjectGet(receipt, xstrview{"bytes", 5});
        Owned<char> resultsPath(copyBytes(file.Data, file.Size));
        // A length mismatch reveals a NUL inside the stored path, which would otherwise open a
        // shorter name than the one recorded. An absent bytes member leaves the expected size at
        // 0, so it matches only an empty artifact.
        if (!resultsPath.p || strlen(resultsPath.p) != file.Size || !jsonString(receipt, "sha256", &sha) ||
            (bytesMember && !jsonGetUInt(receipt, "bytes", &bytes)) ||
            !resultsFileHash(agent, resultsPath.p, &size, hex) || size != bytes || sha.Size != 64 ||
            memcmp(sha.Data, hex, 64) != 0)
            return damaged(output, error);
        tarn_text joined{};
        if (!textAppendFormat(&joined, "%s/%s", agent->artifactStore->displayPath, resultsPath.p + 9)) {
            textUnit(&joined);
            return damaged(output, error);
        }
        path.p = joined.data;
    }
    tarn_text body{};
    // An empty text skips the append, so the output is set from a body to which nothing was added.
    if ((text.Size && !textAppend(&body, text.Data, text.Size)) || !tarnToolOutputSet(output, flag, body.data)) {
        textUnit(&body);
        return damaged(output, error);
    }
    textUnit(&body);
    // Written only once nothing can fail any more; on the damaged paths the caller keeps the null
    // that tarnReceiptReuse stored at the start.
    if (artifactPath)
        *artifactPath = path.take();
    return 1;
}

}  // namespace

bool jsonString(const xvalue *object, const char *name, xstrview *out)
{
    const xvalue *member = tuzValueObjectGet(object, xstrview{name, strlen(name)});
    return member && tuzValueType(member) == XVALUE_STRING && tuzValueGetString(member, out);
}

// Hashes a format label, the turn, the tool's source and the call's name, id and arguments.
// Arguments count as raw text, so the same JSON with other spacing gives another key. Changing the
// label, the field order or a field's form makes existing receipts unfindable.
bool receiptKey(const ToolEntry *entry, const pova_tool_call *call, uint64_t turn,
                char (&key)[TARN_SHA256_HEX_CAPACITY])
{
    xsha256 state;
    tuzSha256Init(&state);
    char head[64];
    int n = snprintf(head, sizeof head, "tarn-read-receipt-1\n%llu\n", static_cast<unsigned long long>(turn));
    uint8_t digest[32];
    bool ok = tuzSha256Update(&state, head, static_cast<size_t>(n)) && hashField(&state, entry ? entry->source : nullptr) &&
              hashField(&state, call ? call->sName : nullptr) && hashField(&state, call ? call->sId : nullptr) &&
              hashField(&state, call ? call->sArgumentsJson : nullptr) && tuzSha256Final(&state, digest);
    if (!ok) {
        tuzClearError();
        return false;
    }
    hexLower(digest, sizeof digest, key);
    return true;
}

// Used by both reuse and save so that the two agree on which calls have receipts. An agent with a
// task id takes no part in either.
bool receiptEligible(tarn_agent *agent, const ToolEntry *entry)
{
    return agent && entry && entry->retrySafeRead && agent->artifactStore && !agent->taskId;
}

// Returns 1 with a value the caller must release, 0 when the record does not exist, and -1 for
// other failures, including an unreadable, oversized or malformed file. Folding -1 into 0 would
// let a damaged record pass as a call that never ran.
int storeRecordRead(tarn_artifact_store *store, const char *directory, const char *key, size_t maxBytes,
                    size_t maxValues, xvalue **out)
{
    *out = nullptr;
    char name[128];
    snprintf(name, sizeof name, "%s/%s.json", directory, key);
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ | XFILE_NOFOLLOW;
    xfile *file = tuzRootFileOpen(store->root, name, &options);
    if (!file) {
        bool missing = missingError();
        tuzClearError();
        return missing ? 0 : -1;
    }
    xfileinfo info;
    Owned<char> data;
    size_t read = 0;
    // The size is checked before it is used for the allocation, so a huge file costs no memory,
    // and an empty one is refused. The read must deliver the full size, which catches a file that
    // shrank after the stat.
    bool ok = tuzFileStat(file, &info) && info.Type == XFILE_TYPE_FILE && info.Size >= 1 && info.Size <= maxBytes &&
              (data.p = static_cast<char *>(tuzMalloc(info.Size))) &&
              tuzReadFull(file, data.p, info.Size, &read) && read == info.Size;
    tuzClose(file);
    xjsonreadconfig config;
    tuzJsonReadConfigInit(&config);
    config.MaxInputBytes = maxBytes;
    config.MaxDepth = 3;
    config.MaxValues = maxValues;
    xvalue *parsed = ok ? tuzJsonRead(xstrview{data.p, read}, &config) : nullptr;
    tuzClearError();
    if (parsed && tuzValueType(parsed) != XVALUE_OBJECT) {
        tuzValueRelease(parsed);
        parsed = nullptr;
    }
    *out = parsed;
    return parsed ? 1 : -1;
}

// Writes the whole text under a temporary name first and then links it to its final name, so a
// reader never finds a half-written record there. The temporary name is removed whether or not the
// link succeeded.
bool storeRecordPublish(tarn_artifact_store *store, const char *directory, const char *key, const tarn_text &text,
                        bool *exists)
{
    *exists = false;
    xroot *dir = privateDirectoryOpen(store->root, directory);
    char temporary[48];
    bool ok = dir && temporaryWrite(dir, text.data, text.size, temporary);
    if (ok) {
        char name[80];
        snprintf(name, sizeof name, "%s.json", key);
        ok = linkNoReplace(dir, temporary, name, exists);
        tuzRootRemove(dir, temporary);
    }
    if (dir)
        tuzRootClose(dir);
    tuzClearError();
    return ok;
}

// Returns 1 when the saved result was placed in output, 0 when the call may run normally, and -1
// with an error when a receipt may exist but cannot be used.
int tarnReceiptReuse(tarn_agent *agent, const ToolEntry *entry, const pova_tool_call *call, uint64_t turn,
                     tarn_tool_output *output, char **artifactPath, tarn_error *error)
{
    tarnErrorInit(error);
    if (artifactPath)
        *artifactPath = nullptr;
    if (!receiptEligible(agent, entry))
        return 0;
    char key[TARN_SHA256_HEX_CAPACITY];
    // Without a key nobody can tell whether a receipt exists, so this counts as damaged and not as
    // missing.
    if (!receiptKey(entry, call, turn, key))
        return damaged(output, error);
    xvalue *receipt = nullptr;
    int found = storeRecordRead(agent->artifactStore, "completed", key, kMaxReceipt, kReceiptValues, &receipt);
    if (found <= 0)
        return found == 0 ? 0 : damaged(output, error);
    int result = reuseParsed(agent, receipt, key, output, artifactPath, error);
    // Released only after reuseParsed returns, since that function works on string views obtained
    // from the parsed value.
    tuzValueRelease(receipt);
    return result;
}

// Also returns true when there is nothing to save, because the call is ineligible or the policy
// forbids artifact writes; false means that a wanted receipt was not stored.
bool tarnReceiptSave(tarn_agent *agent, const ToolEntry *entry, const pova_tool_call *call, uint64_t turn,
                     const char *body, bool success, const char *artifactPath, tarn_error *error)
{
    tarnErrorInit(error);
    if (!receiptEligible(agent, entry) || !agent->policy.allowArtifactWrites)
        return true;
    char key[TARN_SHA256_HEX_CAPACITY];
    // No artifact becomes an empty string, which leaves a null pointer to mean that building the
    // path failed.
    Owned<char> file(artifactPath && *artifactPath ? tarnResultsPath(agent, artifactPath) : copyString(""));
    uint64_t bytes = 0;
    char hex[TARN_SHA256_HEX_CAPACITY] = "";
    // Hashes the artifact as it is on disk now; reuseParsed later compares against this size and
    // digest. Without an artifact they stay 0 and empty.
    bool ok = receiptKey(entry, call, turn, key) && file.p && (!*file.p || resultsFileHash(agent, file.p, &bytes, hex));
    tarn_text text{};
    // These members must stay in step with the checks in reuseParsed. The size test comes last
    // because escaping can make the JSON longer than the body it carries.
    ok = ok && textAppendString(&text, "{\"key\":") && tarnJsonStringWrite(&text, key) &&
         textAppendString(&text, ",\"text\":") && tarnJsonStringWrite(&text, body) &&
         textAppendFormat(&text, ",\"success\":%s,\"file\":", success ? "true" : "false") &&
         tarnJsonStringWrite(&text, file.p) &&
         textAppendFormat(&text, ",\"bytes\":%llu,\"sha256\":", static_cast<unsigned long long>(bytes)) &&
         tarnJsonStringWrite(&text, hex) && textAppendByte(&text, '}') && text.size <= kMaxReceipt;
    bool exists = false;
    ok = ok && storeRecordPublish(agent->artifactStore, "completed", key, text, &exists);
    textUnit(&text);
    if (!ok)
        tarnErrorSet(error, TARN_ERROR_IO, kUnsaved);
    return ok;
}

}  // namespace tarn
