// Completed-result receipts and request identities: the key's fields,
// reuse and saving with the damage rules (receipts edited on disk), the
// persistent and fresh request tokens, foreign scopes, and a python3 peer
// that reads every record with json.loads and recomputes the keys.
#include "tarn/paths/paths_fixture.h"

#include <vector>

using tarntest::Options;
using tarntest::Owned;
using tarntest::Workspace;
namespace fs = std::filesystem;

namespace {

// Owns the strings of one tool call together with the C structures that point into them. After a
// string is changed, bind must run again, since assignment may move the string's buffer.
struct Call {
    std::string source = "application", name = "lookup", id = "call_1", arguments = "{\"q\":1}";
    uint64_t turn = 3;
    tarn::ToolEntry entry{};
    pova_tool_call call{};
    Call() { bind(); }
    // A member-wise copy would leave entry and call pointing into the other object's strings, so
    // the strings are copied and then bound afresh. The retrySafeRead flag is not carried over:
    // bind sets it to true in the copy.
    Call(const Call &other)
        : source(other.source), name(other.name), id(other.id), arguments(other.arguments), turn(other.turn)
    {
        bind();
    }
    // Also resets retrySafeRead to true, so a test that needs false must set it after the last
    // bind.
    void bind()
    {
        entry.name = name.data();
        entry.source = source.data();
        entry.retrySafeRead = true;
        call.sName = name.data();
        call.sId = id.data();
        call.sArgumentsJson = arguments.data();
    }
    // Hashes the bound pointers and not the strings directly, so a forgotten bind would show up
    // here as a wrong key.
    std::string key() const
    {
        char key[TARN_SHA256_HEX_CAPACITY];
        EXPECT_TRUE(tarn::receiptKey(&entry, &call, turn, key));
        return key;
    }
};

// One reuse attempt in plain values. In these tests found is 1 for a saved result, 0 when there is
// none and -1 for a damaged one.
struct Reused {
    int found;
    std::string text, artifact, error;
    bool success;
};

// Copies everything the call returned into strings before releasing the C buffers, so the result
// can outlive them.
Reused reuse(Workspace &w, const Call &c)
{
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    char *artifact = nullptr;
    tarn_error e;
    Reused r{};
    r.found = tarn::tarnReceiptReuse(w.agent, &c.entry, &c.call, c.turn, &out, &artifact, &e);
    // A null text or artifact becomes an empty string here, so the tests cannot tell the two
    // apart.
    r.text = out.sContent ? out.sContent : "";
    r.success = out.bSuccess;
    r.artifact = artifact ? artifact : "";
    r.error = e.sMessage;
    tuzFree(artifact);
    tarnToolOutputUnit(&out);
    return r;
}

// Drops the error message; a test that needs it calls tarnReceiptSave directly. The artifact path
// is optional, and null means the result has no file.
bool save(Workspace &w, const Call &c, const char *body, bool success, const char *artifact = nullptr)
{
    tarn_error e;
    return tarn::tarnReceiptSave(w.agent, &c.entry, &c.call, c.turn, body, success, artifact, &e);
}

// The receipt's file name is the call's key, so a call with any field changed leads to another
// file.
std::string receiptPath(Workspace &w, const Call &c) { return w.storePath + "/completed/" + c.key() + ".json"; }

// Rewrites one member's raw JSON text in a saved receipt.
void edit(const std::string &path, const std::string &from, const std::string &to)
{
    std::string text = tarntest::slurp(path);
    size_t at = text.find(from);
    // Stops a case whose pattern no longer occurs in the receipt, which would otherwise leave the
    // file undamaged. The assertion ends this function, not the calling test.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    // Adds owner write and keeps the other mode bits, so the rewrite also works on a read-only
    // file.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    tarntest::spit(path, text);
}

// Holds the token and the error by value, so both stay readable after the writer used to obtain
// them has been cleared.
struct Prepared {
    bool ok;
    tarn_tool_request_token token;
    tarn_error error;
};

// Goes through one whole writer cycle: begin, prepare the request, clear the writer, release the
// output. No result is written, so what remains is the request identity.
Prepared prepare(Workspace &w, const Call &c, const char *scope, bool retrySafe = true)
{
    // Works on a copy so the caller's flag stays as it was. The flag is set after copying because
    // the copy's bind turns it back to true.
    Call local(c);
    local.entry.retrySafeRead = retrySafe;
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    tarn_tool_context context{};
    context.pAgent = w.agent;
    // The turn reaches the request through the context, whereas the receipt functions take it as
    // an argument.
    context.uAgentTurn = c.turn;
    tarn_tool_result_writer writer;
    tarn_tool_result_writer *handle =
        tarn::resultWriterBegin(&writer, w.agent, &context, &local.entry, &local.call, &out, 1024);
    Prepared p{};
    tarnToolRequestTokenInit(&p.token);
    p.ok = tarnToolResultWriterPrepareRequest(handle, &context, scope, &p.token, &p.error);
    tarn::resultWriterClear(&writer);
    tarnToolOutputUnit(&out);
    return p;
}

}  // namespace

// Compares seven keys pairwise, the base and six variants, and then checks the base key against a
// digest computed by Python.
TEST(TarnReceipt, KeyCoversEveryFieldWithItsLength)
{
    Call base;
    std::vector<std::string> keys = {base.key()};
    // Takes a plain function pointer, so the changes are lambdas without captures. Binding follows
    // the change because the new text may sit in another buffer.
    auto variant = [&](void (*change)(Call &)) {
        Call c;
        change(c);
        c.bind();
        keys.push_back(c.key());
    };
    variant([](Call &c) { c.turn = 4; });
    variant([](Call &c) { c.source = "applicatioN"; });
    variant([](Call &c) { c.name = "lookuq"; });
    variant([](Call &c) { c.id = "call_2"; });
    variant([](Call &c) { c.arguments = "{\"q\":2}"; });
    // Bytes moved from one field to the next.
    variant([](Call &c) {
        // Name and id still join to "lookupcall_1", as in the base call. Their lengths are now 7
        // and 5 instead of 6 and 6, and that alone keeps the keys apart.
        c.name = "lookupc";
        c.id = "all_1";
    });
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = i + 1; j < keys.size(); j++)
            EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    EXPECT_EQ(keys[0].size(), 64u);
    // The hashed text is a version line, the turn on a line of its own, then each field as length,
    // colon and bytes. In "6:call_17:" the id ends after "call_1", and the 7 is the length of the
    // arguments.
    EXPECT_EQ(keys[0], tarntest::shell("python3 -c \"import hashlib;print(hashlib.sha256(b'tarn-read-receipt-1\\n3\\n"
                                       "11:application6:lookup6:call_17:{\\\"q\\\":1}').hexdigest())\""));
}

TEST(TarnReceipt, SaveAndReuse)
{
    Workspace w(Options{.store = true});
    Call plain, denied, withFile;
    // The ids differ so that each call has its own receipt; the two binds below refresh the
    // pointers before a key is taken.
    denied.id = "call_2";
    withFile.id = "call_3";
    denied.bind();
    withFile.bind();
    // Nothing saved yet is reported as 0, distinct from the -1 of a damaged receipt.
    EXPECT_EQ(reuse(w, plain).found, 0);
    ASSERT_TRUE(save(w, plain, "result \"text\"\n", true));
    // A failed result is saved like a successful one, so a denial is replayed as a denial instead
    // of the call being made again.
    ASSERT_TRUE(save(w, denied, "permission denied", false));
    char *artifactPath = nullptr;
    uint64_t id = 0;
    tarn_error e;
    // Published before the save because the receipt names the artifact by its path; 11 is the
    // length of "full output".
    ASSERT_TRUE(tarn::tarnArtifactPublish(w.agent, "lookup", "full output", 11, nullptr, &id, &artifactPath, &e));
    ASSERT_TRUE(save(w, withFile, "truncated", true, artifactPath));

    Reused r = reuse(w, plain);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.text, "result \"text\"\n");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.artifact, "");
    r = reuse(w, denied);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.text, "permission denied");
    EXPECT_FALSE(r.success);
    r = reuse(w, withFile);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.artifact, artifactPath);
    tuzFree(artifactPath);

    // A later turn is a new call; a second save of a key fails.
    Call later(plain);
    // No bind is needed here, since the turn is passed as a number and not through a pointer.
    later.turn = 4;
    EXPECT_EQ(reuse(w, later).found, 0);
    EXPECT_FALSE(save(w, plain, "again", true));
    // Repeats the refused save without the helper, which would drop the message checked next.
    tarn::tarnReceiptSave(w.agent, &plain.entry, &plain.call, plain.turn, "again", true, nullptr, &e);
    EXPECT_STREQ(e.sMessage, "cannot save the completed tool result for recovery");
    // The first result survives both refused saves.
    EXPECT_EQ(reuse(w, plain).text, "result \"text\"\n");

    fs::path completed = fs::path(w.storePath) / "completed";
    EXPECT_EQ(tarntest::octalMode(completed), "700");
    EXPECT_EQ(tarntest::octalMode(receiptPath(w, plain)), "600");
    // The peer recomputes the keys from the calls' fields.
    fs::path calls = w.dir / "calls.json";
    std::string script = std::string(NUVO_SOURCE_DIR) + "/scripts/tarn_receipt_check.py";
    // The calls are spelled out by hand, independently of Call, so the script starts from the
    // fields and not from keys made by the C++ side. These literals must follow any change to
    // Call's defaults.
    std::string listed = "[{\"turn\":3,\"source\":\"application\",\"name\":\"lookup\",\"id\":\"call_1\","
                         "\"arguments\":\"{\\\"q\\\":1}\",\"kinds\":[\"receipt\"]},"
                         "{\"turn\":3,\"source\":\"application\",\"name\":\"lookup\",\"id\":\"call_3\","
                         "\"arguments\":\"{\\\"q\\\":1}\",\"kinds\":[\"receipt\"]}]";
    tarntest::spit(calls, listed);
    // Error output is merged in, so a failing script shows its own message in the mismatch.
    EXPECT_EQ(tarntest::shell(std::string(NUVO_PYTHON) + " " + script + " " + w.storePath + " " + calls.string() +
                              " 2>&1"),
              "ok");
}

// Each case saves a sound receipt with an artifact in a new workspace, damages one thing and
// expects -1. An answer of 0 would be wrong, as that is what a call never made before gets.
TEST(TarnReceipt, EditedReceiptsAreDamaged)
{
    const std::string damaged = "saved tool result is damaged or unavailable; no repeated request was sent";
    struct Case {
        const char *name;
        // The function gets the workspace, the receipt path and the artifact path, and a case
        // leaves unnamed what it does not use.
        void (*damage)(Workspace &, const std::string &receipt, const std::string &artifact);
    } cases[] = {
        {"invalid UTF-8 text", [](Workspace &, const std::string &r, const std::string &) {
             // Replaces the "o" with 0xFF, a byte that never occurs in UTF-8; the length stays 5
             // and the JSON around it is unchanged.
             edit(r, "\"text\":\"short\"", "\"text\":\"sh\xFFrt\"");
         }},
        {"text not a string", [](Workspace &, const std::string &r, const std::string &) {
             edit(r, "\"text\":\"short\"", "\"text\":5");
         }},
        {"success missing", [](Workspace &, const std::string &r, const std::string &) {
             // The comma goes with the member, so the text remains valid JSON and the missing
             // field is the sole damage.
             edit(r, "\"success\":true,", "");
         }},
        {"other key", [](Workspace &, const std::string &r, const std::string &) { edit(r, "\"key\":\"", "\"key\":\"0"); }},
        {"hash", [](Workspace &, const std::string &r, const std::string &) { edit(r, "\"sha256\":\"", "\"sha256\":\"0"); }},
        {"size", [](Workspace &, const std::string &r, const std::string &) { edit(r, "\"bytes\":11", "\"bytes\":12"); }},
        {"artifact changed", [](Workspace &, const std::string &, const std::string &a) {
             // The new content has the same 11 bytes in length, so a comparison of sizes would
             // miss it and the hash has to catch it.
             fs::permissions(a, fs::perms::owner_write, fs::perm_options::add);
             tarntest::spit(a, "full OUTPUT");
         }},
        {"artifact gone", [](Workspace &, const std::string &, const std::string &a) { fs::remove(a); }},
        {"not JSON", [](Workspace &, const std::string &r, const std::string &) { tarntest::spit(r, "{"); }},
        {"empty", [](Workspace &, const std::string &r, const std::string &) { tarntest::spit(r, ""); }},
        {"too deep", [](Workspace &, const std::string &r, const std::string &) {
             // The added member is well-formed JSON, so the nesting, or the unknown member itself,
             // is all there is to object to.
             edit(r, "\"file\":", "\"x\":[[[1]]],\"file\":");
         }},
        {"a link", [](Workspace &w, const std::string &r, const std::string &) {
             // The receipt's content stays intact at its new place; what changed is that its name
             // is now a symbolic link.
             fs::rename(r, w.dir / "moved.json");
             fs::create_symlink(w.dir / "moved.json", r);
         }},
    };
    for (const Case &c : cases) {
        Workspace w(Options{.store = true});
        Call call;
        char *artifactPath = nullptr;
        uint64_t id = 0;
        tarn_error e;
        ASSERT_TRUE(tarn::tarnArtifactPublish(w.agent, "lookup", "full output", 11, nullptr, &id, &artifactPath, &e));
        // The edits above search for this text "short" and for the artifact's size of 11, so
        // changing either here means changing those patterns too.
        ASSERT_TRUE(save(w, call, "short", true, artifactPath));
        c.damage(w, receiptPath(w, call), artifactPath);
        tuzFree(artifactPath);
        Reused r = reuse(w, call);
        EXPECT_EQ(r.found, -1) << c.name;
        EXPECT_EQ(r.error, damaged) << c.name;
        // Damage must not hand out partial data, even where the text itself is still readable, as
        // in the cases that touch only the artifact.
        EXPECT_EQ(r.text, "") << c.name;
        EXPECT_EQ(r.artifact, "") << c.name;
    }
}

// A call that does not qualify for a receipt still saves with true, so the tests look at the disk
// to see that nothing was written.
TEST(TarnReceipt, Eligibility)
{
    Call call;
    Workspace noStore;
    // With no store configured, saving succeeds without effect and reuse finds nothing.
    EXPECT_TRUE(save(noStore, call, "x", true));
    EXPECT_EQ(reuse(noStore, call).found, 0);
    EXPECT_FALSE(fs::exists(fs::path(noStore.root) / ".hadro"));

    Workspace stored(Options{.store = true});
    Call unsafe;
    // Set after construction and not followed by a bind, which would turn the flag back on.
    unsafe.entry.retrySafeRead = false;
    EXPECT_TRUE(save(stored, unsafe, "x", true));
    // An agent with a non-zero task id keeps no receipts either. The id is put back to 0 because
    // the same agent is used further down.
    stored.agent->taskId = 7;
    EXPECT_TRUE(save(stored, call, "x", true));
    stored.agent->taskId = 0;
    // One check covers both skipped saves, since either would have created the directory.
    EXPECT_FALSE(fs::exists(fs::path(stored.storePath) / "completed"));

    // Reuse needs no write permission; saving does.
    ASSERT_TRUE(save(stored, call, "kept", true));
    stored.agent->policy.allowArtifactWrites = false;
    Call other;
    other.id = "call_9";
    other.bind();
    EXPECT_TRUE(save(stored, other, "x", true));
    // The save above returned true, so the absent file is the evidence that the policy was
    // applied.
    EXPECT_FALSE(fs::exists(receiptPath(stored, other)));
    EXPECT_EQ(reuse(stored, call).text, "kept");

    // An artifact outside the store fails the save.
    stored.agent->policy.allowArtifactWrites = true;
    // Writes are allowed again, otherwise this save would be skipped and return true. This call
    // has no receipt yet, so the refusal comes from the artifact path and not from a duplicate.
    EXPECT_FALSE(save(stored, other, "x", true, "/elsewhere/run-1/file.txt"));
}

// Follows one call's request record through creation, recovery, a foreign scope and damage on
// disk. The steps share that record, so their order matters.
TEST(TarnRequest, PersistentAndFreshTokens)
{
    Workspace w(Options{.store = true});
    Call call;
    Prepared first = prepare(w, call, "api.example.com/account-1");
    ASSERT_TRUE(first.ok) << first.error.sMessage;
    EXPECT_TRUE(first.token.bPersistent);
    EXPECT_FALSE(first.token.bRecovered);
    EXPECT_EQ(strlen(first.token.sId), 32u);
    EXPECT_GT(first.token.iCreatedAt, 0);
    // The same call and scope find the record of the first preparation, so identity and creation
    // time are the old ones and the token says it was recovered.
    Prepared second = prepare(w, call, "api.example.com/account-1");
    ASSERT_TRUE(second.ok);
    EXPECT_STREQ(second.token.sId, first.token.sId);
    EXPECT_TRUE(second.token.bRecovered);
    EXPECT_EQ(second.token.iCreatedAt, first.token.iCreatedAt);

    // The scope is not part of the key, so this call meets the record made for account-1 and is
    // refused instead of getting an identity of its own.
    Prepared foreign = prepare(w, call, "api.example.com/account-2");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.error.eCode, TARN_ERROR_POLICY);
    EXPECT_STREQ(foreign.error.sMessage,
                 "saved request belongs to another service or account; no repeated request was sent");
    // The refused token carries no id, so a caller that overlooks the failure has none to send.
    EXPECT_EQ(foreign.token.sId[0], '\0');

    // Not a retry-safe read: a fresh identity every time.
    Prepared a = prepare(w, call, "s", false), b = prepare(w, call, "s", false);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_FALSE(a.token.bPersistent);
    EXPECT_STRNE(a.token.sId, b.token.sId);

    // Requests are named by the same key as receipts but kept in a directory of their own.
    fs::path record = fs::path(w.storePath) / "requests" / (call.key() + ".json");
    EXPECT_EQ(tarntest::octalMode(record), "600");
    EXPECT_EQ(tarntest::octalMode(record.parent_path()), "700");
    std::string calls = "[{\"turn\":3,\"source\":\"application\",\"name\":\"lookup\",\"id\":\"call_1\","
                        "\"arguments\":\"{\\\"q\\\":1}\",\"kinds\":[\"request\"]}]";
    tarntest::spit(w.dir / "calls.json", calls);
    std::string script = std::string(NUVO_SOURCE_DIR) + "/scripts/tarn_receipt_check.py";
    EXPECT_EQ(tarntest::shell(std::string(NUVO_PYTHON) + " " + script + " " + w.storePath + " " +
                              (w.dir / "calls.json").string() + " 2>&1"),
              "ok");

    // A damaged record is never replaced.
    fs::permissions(record, fs::perms::owner_write, fs::perm_options::add);
    // The replacement is valid JSON, so it has to be refused for what it holds and not as a parse
    // failure.
    tarntest::spit(record, "{\"version\":2}");
    // Uses the scope the record was made for, so a mismatch of accounts cannot be the cause.
    Prepared broken = prepare(w, call, "api.example.com/account-1");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.error.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(broken.error.sMessage,
                 "saved request identity is damaged or unavailable; no replacement request was created");
    // The damaged bytes are still there, so the failed preparation neither repaired nor overwrote
    // them.
    EXPECT_EQ(tarntest::slurp(record), "{\"version\":2}");
}

TEST(TarnRequest, RefusedPreparations)
{
    Workspace w(Options{.store = true});
    Call call;
    // One byte over the limit; a scope of 256 bytes is accepted further down. The table keeps a
    // pointer into this string, so it must outlive the loop.
    std::string tooLong(257, 's');
    struct Case {
        const char *name;
        const char *scope;
    } cases[] = {{"257 bytes", tooLong.c_str()}, {"TAB", "a\tb"}, {"DEL", "a\x7f"}, {"empty", ""},
                 {"invalid UTF-8", "a\xFF"},     {"null", nullptr}};
    for (const Case &c : cases) {
        Prepared p = prepare(w, call, c.scope);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_EQ(p.error.eCode, TARN_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_STREQ(p.error.sMessage, "invalid callback request identity preparation") << c.name;
    }
    // Has to come before the accepted preparation below, which may create the directory.
    EXPECT_FALSE(fs::exists(fs::path(w.storePath) / "requests")) << "nothing written on a refusal";
    EXPECT_TRUE(prepare(w, call, std::string(256, 's').c_str()).ok);

    tarn_tool_request_token token;
    tarnToolRequestTokenInit(&token);
    EXPECT_EQ(token.uSize, 64u);
    // A wrong version makes the token unusable as output. With the handle null as well, the
    // message shows that the token is checked first.
    token.uAbiVersion = 9;
    tarn_error e;
    EXPECT_FALSE(tarnToolResultWriterPrepareRequest(nullptr, nullptr, "s", &token, &e));
    EXPECT_STREQ(e.sMessage, "invalid request token output");
    // With the token valid again, the same call gets past that check and is refused for its null
    // handle and context.
    tarnToolRequestTokenInit(&token);
    EXPECT_FALSE(tarnToolResultWriterPrepareRequest(nullptr, nullptr, "s", &token, &e));
    EXPECT_STREQ(e.sMessage, "invalid callback request identity preparation");
}
