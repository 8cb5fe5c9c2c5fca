/* The model client object: configuration defaults and clamps, creation in
 * order (dialect, checks, endpoint, copies, transport, proxy), the profile
 * snapshot that seals on first use, the default hooks, and the request body
 * a call would send. */
#include "client_internal.h"

namespace pova {

namespace {

// Used for a config set up by povaClientConfigInit, and again at creation through copyTextOr, so a
// config without an agent text gets it too.
constexpr const char *kUserAgent = "pova/3.0";
constexpr uint32_t kDefaultOutputTokens = 65536;

// Zero means unset and yields the default; other values are only capped from above. With (0, 4, 8)
// the result is 4, with (20, 4, 8) it is 8, and 2 stays 2.
uint32_t clampRange(uint32_t value, uint32_t zero, uint32_t most)
{
    return value == 0 ? zero : value > most ? most : value;
}

// No upper check is needed here: validateConfig has already refused values above the ceiling, so
// only zero has to be replaced.
uint32_t limitOr(uint32_t value, uint32_t ceiling) { return value ? value : ceiling; }

// The text is overwritten before it is freed, so that the key does not linger in released heap
// memory. The length comes from strlen, so the text must still be NUL-terminated.
void wipeText(char *text)
{
    if (text)
        tuzSecureZero(text, strlen(text));
    tuzFree(text);
}

/* The endpoint: the base unchanged when it names the dialect path, else the
 * trimmed base plus the path, with one "/v1" segment at most. */
char *endpointFor(const char *base, const char *path)
{
    // A base that already contains the path is taken as the full endpoint, trailing parts
    // included. If the copy fails, copy stays null and the caller sees the same null as for a
    // failed allocation below.
    if (strstr(base, path)) {
        char *copy = nullptr;
        copyText(base, &copy);
        return copy;
    }
    // Trailing slashes go first, so that the "/v1" test below sees the end of the last segment and
    // the path's own leading slash is the only one at the joint.
    size_t n = strlen(base);
    while (n && base[n - 1] == '/')
        n--;
    if (strncmp(path, "/v1/", 4) == 0 && n > 2 && n >= 3 && memcmp(base + n - 3, "/v1", 3) == 0)
        n -= 3;
    size_t m = strlen(path);
    char *out = static_cast<char *>(tuzMalloc(n + m + 1));
    if (!out)
        return nullptr;
    memcpy(out, base, n);
    // The extra byte brings the path's terminating NUL along.
    memcpy(out + n, path, m + 1);
    return out;
}

// One proxy field set is enough to count as configured, even a lone user name, so that
// validateConfig can reject a half-filled proxy instead of ignoring it.
bool proxyConfigured(const pova_client_config *c)
{
    return c->eProxyKind != POVA_PROXY_NONE || nonEmpty(c->sProxyHost) || c->uProxyPort || nonEmpty(c->sProxyUser) ||
           nonEmpty(c->sProxyPass);
}

// Also takes a client whose creation stopped halfway: the struct starts zeroed, so members not
// reached yet are null. The caller must make sure no other thread still uses the client, since the
// lock goes too.
void destroyClient(pova_client *client)
{
    transportTearDown(client->transport);
    wipeText(client->apiKey);
    tuzFree(client->endpoint);
    tuzFree(client->model);
    tuzFree(client->reasoningEffort);
    tuzFree(client->userAgent);
    tuzFree(client->caPem);
    tuzFree(client->profileId);
    prefixCacheUnit(client->wire.cache);
    if (client->lockReady)
        tuzMutexUnit(&client->lock);
    tuzFree(client);
}

/* Installs the snapshot of profile with its owned id and the client's model. */
void installProfile(pova_client *client, const pova_model_profile *profile, char *id)
{
    // Takes ownership of id and releases the former one. The struct copy brings the caller's
    // pointers along, so sId and sModel are redirected to memory the client owns. After creation
    // this must run under the lock, because the wire fields change with the snapshot.
    tuzFree(client->profileId);
    client->profileId = id;
    client->profile = *profile;
    client->profile.sId = id;
    client->profile.sModel = client->model;
    client->hasProfile = true;
    client->wire.hasProfile = true;
    client->wire.capabilities = profile->uCapabilities;
}

// The id is copied before anything is installed, so a failure leaves the client as it was. No lock
// is taken: creation calls this before the client is handed out.
bool takeProfile(pova_client *client, const pova_model_profile *profile)
{
    char *id = nullptr;
    if (!copyText(profile->sId, &id))
        return false;
    installProfile(client, profile, id);
    return true;
}

/* The checks that need no allocation. */
bool validateConfig(const pova_client_config *c, const pova_dialect **dialect, const char **model, pova_error *err)
{
    // A profile's provider overrides the one in the config, for the dialect here as well as for
    // the effort check below.
    const pova_model_profile *profile = c->pModelProfile;
    *dialect = povaDialectForProvider(profile ? profile->eProvider : c->eProvider);
    if (!*dialect) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "provider has no wire dialect in this build");
        return false;
    }
    *model = nonEmpty(c->sModel) ? c->sModel : profile && profile->sModel ? profile->sModel : "";
    if (!nonEmpty(c->sBaseUrl) || !**model) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "base URL and model are required");
        return false;
    }
    // Limits above the ceiling are an error and are not lowered silently. Zero passes and becomes
    // the ceiling itself at creation.
    if (c->uMaxHttpHeadBytes > kHeadCeiling || c->uMaxResponseBodyBytes > kBodyCeiling ||
        c->uMaxSseLineBytes > kSseLineCeiling || c->uMaxSseEventBytes > kSseEventCeiling) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "parser limit exceeds the library hard ceiling");
        return false;
    }
    if (!checkEffort(profile ? profile->eProvider : c->eProvider, c->sReasoningEffort, err))
        return false;
    bool proxyKind = c->eProxyKind == POVA_PROXY_SOCKS5 || c->eProxyKind == POVA_PROXY_HTTP_CONNECT;
    // Host, port and a known kind are required as soon as one proxy field is set. User and
    // password stay optional.
    if (proxyConfigured(c) && (!proxyKind || !nonEmpty(c->sProxyHost) || !c->uProxyPort)) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "proxy kind, host, and port must be configured together");
        return false;
    }
    if (!profile)
        return true;
    if (!povaModelProfileValidate(profile, err))
        return false;
    // With a profile the config's model may be empty, in which case the profile's is used, or must
    // match it exactly.
    if (nonEmpty(c->sModel) && (!profile->sModel || strcmp(c->sModel, profile->sModel) != 0)) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client model does not match the model profile");
        return false;
    }
    // An output limit of zero passes and takes the profile's value later. The 65536 from
    // povaClientConfigInit counts as a chosen limit, so a profile allowing 32768 is refused unless
    // the caller lowers or zeroes the field.
    if (c->uMaxOutputTokens > profile->uMaxOutputTokens) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client output limit exceeds the model profile");
        return false;
    }
    return true;
}

}  // namespace

char *buildBody(pova_client *client, const pova_request *request, pova_error *err)
{
    if (!clientLock(client)) {
        povaErrorSet(err, POVA_ERROR_PROTOCOL, "client configuration lock failed");
        return nullptr;
    }
    // Sealing comes before validation, so even a request that is then rejected fixes the profile
    // for good.
    client->sealed = true;
    char *body = nullptr;
    // The lock is held across validation and serialization, so both see the same profile and wire
    // settings. Without a profile the request goes to the serializer unchecked.
    if (!client->hasProfile || povaModelProfileValidateRequest(&client->profile, request, err))
        body = serializeRequest(*client->dialect, client->wire, request, err);
    clientUnlock(client);
    // The validator or serializer may have reported its own reason, which is kept; only a failure
    // without one is put down to memory. This relies on err having been initialized by the caller.
    if (!body && err && err->eCode == POVA_ERROR_NONE)
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to serialize model request");
    return body;
}

// False also when the mutex was never initialized. Each success must be paired with clientUnlock.
bool clientLock(pova_client *client) { return client->lockReady && tuzMutexLock(&client->lock); }

void clientUnlock(pova_client *client) { tuzMutexUnlock(&client->lock); }

bool onEngineWorker(const pova_client *client)
{
    return client->transport.engine && tuzNetEngineCurrent(client->transport.engine) != nullptr;
}

}  // namespace pova

using namespace pova;

extern "C" {

void povaClientConfigInit(pova_client_config *config)
{
    if (!config)
        return;
    *config = pova_client_config{};
    // The struct was zeroed just before, so fields not named here stay null, zero or false.
    config->sUserAgent = kUserAgent;
    config->uMaxOutputTokens = kDefaultOutputTokens;
    // Half an hour overall and five minutes idle. Creation copies both as they are, so a zero set
    // by the caller is not turned back into these defaults.
    config->uTimeoutMs = 1800000;
    config->uIdleTimeoutMs = 300000;
    config->uMaxAttempts = 3;
    config->uRetryBaseDelayMs = 250;
    config->uRetryMaxDelayMs = 30000;
    config->uMaxIdleConnections = 4;
    config->bVerifyPeer = true;
    config->eProvider = POVA_PROVIDER_OPENAI_COMPAT;
    config->uMaxHttpHeadBytes = kHeadCeiling;
    config->uMaxResponseBodyBytes = kBodyCeiling;
    config->uMaxSseLineBytes = kSseLineCeiling;
    config->uMaxSseEventBytes = kSseEventCeiling;
}

pova_client *povaClientCreate(const pova_client_config *c, pova_error *err)
{
    povaErrorInit(err);
    if (!c) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "base URL and model are required");
        return nullptr;
    }
    const pova_dialect *dialect;
    const char *model;
    if (!validateConfig(c, &dialect, &model, err))
        return nullptr;
    pova_client *client = static_cast<pova_client *>(tuzCalloc(1, sizeof(pova_client)));
    // Without a mutex destroyClient is not needed yet: nothing but the struct itself exists.
    if (!client || !tuzMutexInit(&client->lock)) {
        tuzFree(client);
        tuzClearError();
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate model client");
        return nullptr;
    }
    client->lockReady = true;
    client->dialect = dialect;
    const pova_model_profile *profile = c->pModelProfile;
    pova_provider provider = profile ? profile->eProvider : c->eProvider;
    // Unset, the effort is the dialect's default: none is sent, but GLM
    // thinks (its body names no effort value, only that thinking is on).
    const char *effortDefault = provider == POVA_PROVIDER_GLM ? "enabled" : "";
    // The chain of copies stops at the first failure. The rest stay null, and destroyClient below
    // releases what was made.
    client->endpoint = endpointFor(c->sBaseUrl, dialect->path);
    bool copied = client->endpoint && copyTextOr(c->sApiKey, "", &client->apiKey) && copyText(model, &client->model) &&
                  copyTextOr(c->sReasoningEffort, effortDefault, &client->reasoningEffort) &&
                  copyTextOr(c->sUserAgent, kUserAgent, &client->userAgent) && copyTextOr(c->sCaPem, "", &client->caPem);
    uint32_t profileTokens = profile ? profile->uMaxOutputTokens : 0;
    // The config's limit wins, then the profile's, then the default: 0 with a profile of 8192
    // gives 8192, and 0 without a profile gives 65536.
    client->maxOutputTokens = c->uMaxOutputTokens ? c->uMaxOutputTokens
                              : profileTokens      ? profileTokens
                                                   : kDefaultOutputTokens;
    client->timeoutMs = c->uTimeoutMs;
    client->idleTimeoutMs = c->uIdleTimeoutMs;
    client->maxAttempts = clampRange(c->uMaxAttempts, 1, 8);
    client->retryBaseDelayMs = c->uRetryBaseDelayMs;
    client->retryMaxDelayMs = c->uRetryMaxDelayMs;
    client->maxIdleConnections = clampRange(c->uMaxIdleConnections, 4, 8);
    client->limits = ParserLimits{ limitOr(c->uMaxHttpHeadBytes, kHeadCeiling),
                                   limitOr(c->uMaxResponseBodyBytes, kBodyCeiling),
                                   limitOr(c->uMaxSseLineBytes, kSseLineCeiling),
                                   limitOr(c->uMaxSseEventBytes, kSseEventCeiling) };
    // Must follow the copy of the model, since the snapshot's sModel is pointed at client->model.
    if (copied && profile)
        copied = takeProfile(client, profile);
    if (!copied) {
        destroyClient(client);
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate model client");
        return nullptr;
    }
    client->wire.provider = provider;
    // The wire settings borrow the client's strings and do not own them, so these strings must
    // stay in place until destroyClient.
    client->wire.model = client->model;
    client->wire.reasoningEffort = client->reasoningEffort;
    client->wire.apiKey = client->apiKey;
    client->wire.maxOutputTokens = client->maxOutputTokens;
    client->transport.poolSize = client->maxIdleConnections;
    client->transport.idleTimeoutMs = client->idleTimeoutMs;
    // The checks after this one read tls and host from the transport, so they cannot move ahead of
    // it. The reason for a failure is left to the callee, which receives err.
    if (!transportSetUp(client->transport, client->endpoint, c, err)) {
        destroyClient(client);
        return nullptr;
    }
    // A credential never crosses the network in clear text.
    if (client->apiKey[0] && !client->transport.tls && !loopbackHost(client->transport.host)) {
        destroyClient(client);
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "API key requires an https base URL unless the host is loopback");
        return nullptr;
    }
    if (nonEmpty(c->sProxyBypass) && !copyText(c->sProxyBypass, &client->transport.bypass)) {
        destroyClient(client);
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to store proxy bypass policy");
        return nullptr;
    }
    // A proxy is refused for a plain HTTP base even when the host is loopback.
    if (proxyConfigured(c) && !client->transport.tls) {
        destroyClient(client);
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "outbound proxy requires an HTTPS base URL");
        return nullptr;
    }
    if (proxyConfigured(c) && !(client->transport.proxy = proxyCreate(c, err))) {
        destroyClient(client);
        return nullptr;
    }
    return client;
}

void povaClientDestroy(pova_client *client)
{
    if (client)
        destroyClient(client);
}

bool povaClientGetModelProfile(pova_client *client, pova_model_profile *out)
{
    if (!client || !out || !clientLock(client))
        return false;
    bool present = client->hasProfile;
    if (present) {
        *out = client->profile;
        // The copy handed out still points at the client's id and model texts. Sealing keeps a
        // later povaClientSetModelProfile from freeing that id, so the pointers hold until the
        // client is destroyed. Without a profile, out is untouched and nothing is sealed.
        client->sealed = true;
    }
    clientUnlock(client);
    return present;
}

void povaClientSetHooks(pova_client *client, const pova_hooks *hooks)
{
    if (!client || !clientLock(client))
        return;
    client->hasHooks = hooks != nullptr;
    // The hooks are copied by value, and null clears them. Unlike the profile they can be replaced
    // after first use.
    client->hooks = hooks ? *hooks : pova_hooks{};
    clientUnlock(client);
}

bool povaClientSetModelProfile(pova_client *client, const pova_model_profile *profile, pova_error *err)
{
    povaErrorInit(err);
    if (!client || !profile) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client and profile are required");
        return false;
    }
    if (!povaModelProfileValidate(profile, err))
        return false;
    if (profile->eProvider != client->wire.provider) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "profile provider must match the client's fixed wire dialect");
        return false;
    }
    // Copied before the lock is taken, so no allocation happens under it and a failure leaves the
    // current profile alone. Until installProfile takes the id over, each early return has to free
    // it.
    char *id = nullptr;
    if (!copyText(profile->sId, &id)) {
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to store the profile id");
        return false;
    }
    if (!clientLock(client)) {
        tuzFree(id);
        povaErrorSet(err, POVA_ERROR_PROTOCOL, "client configuration lock failed");
        return false;
    }
    // Tested under the same lock that buildBody holds while it seals, so a profile cannot change
    // between a request's validation and its serialization.
    if (client->sealed) {
        clientUnlock(client);
        tuzFree(id);
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "model profile is immutable after the client is first used");
        return false;
    }
    installProfile(client, profile, id);
    // The wire capabilities have just been replaced, so the prefix cache is invalidated within the
    // same locked step, before another thread can build a body.
    prefixCacheInvalidate(client->wire.cache);
    clientUnlock(client);
    return true;
}

char *povaClientBuildRequestJson(pova_client *client, const pova_request *request, pova_error *err)
{
    // Must run before buildBody, which tells an unexplained failure by the error code still being
    // none.
    povaErrorInit(err);
    if (!client || !request) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client and request are required");
        return nullptr;
    }
    return buildBody(client, request, err);
}

}  // extern "C"
