/* The embedding entry: a process with its own front end runs the host with
 * an application directory, an optional archive and arguments from a record,
 * learns each app server's address through a callback and stops it from any
 * thread. Also the front-end lines of the start-up and an app server's
 * browser address. */
#include "core/host_internal.h"

#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstdio>
#include <cstring>


namespace {

// A run validates the caller's record, claims the process-wide state by exchanging 0 for 1, copies
// the record into g_record and blocks in nuvoHostRun until the host returns. Meanwhile
// nuvoEmbedCurrent hands out that copy, and a stop request moves the state from 1 to 2. The state
// goes back to 0 last, after the copy is wiped, so a new run cannot begin on a record still being
// cleared. The address and window functions keep no state here and work from the server's settings
// alone.
constexpr uint64_t kRecordMin = 56;
constexpr uint64_t kRecordPackage = 64;
constexpr uint32_t kMaxArgs = 64;
constexpr size_t kMaxPath = 4095;
constexpr size_t kUrlMax = 767;

nuvoembed g_record;
bool g_recordActive;

bool absolutePath(const char *path) { return path && *path && strlen(path) <= kMaxPath && tuzPathIsAbs(path); }

bool recordValid(const nuvoembed *r)
{
    if (!r || r->Size < kRecordMin || !absolutePath(r->AppPath))
        return false;
    if (r->PackPath && !absolutePath(r->PackPath))
        return false;
    if (r->ArgCount > kMaxArgs || (r->ArgCount && !r->Args))
        return false;
    // PackagePath is read only from a Size of 64 up; a Size of 56 to 63 passes without touching
    // it.
    return r->Size < kRecordPackage || !r->PackagePath || absolutePath(r->PackagePath);
}

const xvalue *windowOf(const xvalue *custom)
{
    return custom ? tuzValueObjectGet(custom, xstrview{"window", 6}) : nullptr;
}

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

extern "C" {

const nuvoembed *nuvoEmbedCurrent(void) { return g_recordActive ? &g_record : nullptr; }

int nuvoEmbedRun(const nuvoembed *record)
{
    if (!recordValid(record))
        return 1;
    int32_t idle = 0;
    // One run at a time: a second caller finds 1 or 2 here and returns 2 without disturbing the
    // first.
    if (!nuvoEmbedStateRef().compare_exchange_strong(idle, 1))
        return 2;
    uint32_t count = record->ArgCount;
    // Two fixed entries, the arguments and a null terminator: 3 arguments take 6 slots, and the
    // host gets a count of 5.
    auto **argv = static_cast<char **>(tuzCalloc(size_t(count) + 3, sizeof(char *)));
    bool ok = argv != nullptr;
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = record->Args[i] != nullptr;
    if (!ok) {
        tuzFree(argv);
        // Without giving the claim back, every later run would return 2.
        nuvoEmbedStateRef().store(0);
        return 1;
    }
    argv[0] = const_cast<char *>("nuvo-embedded");
    argv[1] = const_cast<char *>("--");
    for (uint32_t i = 0; i < count; ++i)
        argv[i + 2] = const_cast<char *>(record->Args[i]);
    // A 56-byte record has no package path, whatever follows it in memory.
    memset(&g_record, 0, sizeof g_record);
    // The copy is shallow: the caller's strings must stay valid until the run returns.
    memcpy(&g_record, record, record->Size < kRecordPackage ? kRecordMin : sizeof g_record);
    g_record.Size = record->Size;
    g_recordActive = true;
    nuvoStopByte().store(0);
    int code = nuvoHostRun(int(count) + 2, argv);
    g_recordActive = false;
    memset(&g_record, 0, sizeof g_record);
    tuzFree(argv);
    nuvoEmbedStateRef().store(0);
    return code;
}

int32_t nuvoEmbedRequestStop(void)
{
    int32_t state = 1;
    // A failed exchange stores the state it found, so the result is 0 with no run, 1 when this
    // call made the request and 2 when one was already made.
    nuvoEmbedStateRef().compare_exchange_strong(state, 2);
    return state;
}

void nuvoFrontendFailed(const char *text)
{
    fprintf(stderr, "[nuvo] app frontend: startup failed: %s\n", text && *text ? text : "unknown error");
}

void nuvoAppUrl(const NUVO_ServerInfo *server, char *out)
{
    const char *host = server->IP && *server->IP ? server->IP : "127.0.0.1";
    const char *path = "/";
    xstrview url{};
    const xvalue *window = windowOf(server->Custom);
    const xvalue *field = tuzValueIs(window, XVALUE_OBJECT) ? tuzValueObjectGet(window, xstrview{"url", 3}) : nullptr;
    char given[kUrlMax + 1];
    // An empty, overlong or NUL-holding url leaves the path at "/".
    if (field && tuzValueGetString(field, &url) && url.Size >= 1 && url.Size <= kUrlMax &&
        !memchr(url.Data, 0, url.Size)) {
        memcpy(given, url.Data, url.Size);
        given[url.Size] = 0;
        path = given;
    }
    if (startsWith(path, "http://") || startsWith(path, "https://")) {
        snprintf(out, 1024, "%s", path);
        return;
    }
    unsigned port = server->PortBound ? server->PortBound : server->Port;
    // An IPv6 literal needs its brackets to stay an address.
    const char *open = strchr(host, ':') ? "[" : "", *close = *open ? "]" : "";
    snprintf(out, 1024, "http://%s%s%s:%u%s", open, host, close, port, path);
}

void nuvoWindowFieldsCheck(const xvalue *previousCustom, const NUVO_ServerInfo *server)
{
    const xvalue *before = windowOf(previousCustom);
    const xvalue *after = windowOf(server ? server->Custom : nullptr);
    if (!before && !after)
        return;
    // A window added, removed or not an object on either side skips the comparison and counts as
    // changed, as does a failed stringify.
    if (tuzValueIs(before, XVALUE_OBJECT) && tuzValueIs(after, XVALUE_OBJECT)) {
        size_t a = 0, b = 0;
        char *left = tuzJsonStringify(before, false, &a);
        char *right = tuzJsonStringify(after, false, &b);
        bool same = left && right && a == b && memcmp(left, right, a) == 0;
        tuzFree(left);
        tuzFree(right);
        if (same)
            return;
    }
    printf("[nuvo] app '%s': window fields changed; restart required to apply\n",
           server && server->Name ? server->Name : "?");
}

}  // extern "C"
