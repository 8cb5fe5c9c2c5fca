/* TLS for https endpoints: the trust a client verifies servers against and
 * the dial, direct or through the outbound proxy. An IP literal is never
 * sent as SNI, and the certificate must name that address: the name check
 * is never skipped. */
#include "client_internal.h"

namespace pova {

namespace {

xtlsverifydecision acceptEveryChain(const xtlspeer *, ptr) { return XTLS_VERIFY_ACCEPT; }

}  // namespace

bool ipLiteral(const char *host)
{
    // A host name cannot contain a colon, so one is enough to take the host for an IPv6 address.
    if (strchr(host, ':'))
        return true;
    const char *p = host;
    for (int group = 0; group < 4; group++) {
        // If the text ends early, the NUL fails this test and the function returns before reading
        // past it.
        if (group && *p++ != '.')
            return false;
        unsigned value = 0, digits = 0;
        // Reads up to four digits, one more than is valid, so that "1234" is rejected by the count
        // below. The cap also keeps value from overflowing.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + unsigned(*p++ - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
    }
    return *p == '\0';
}

bool verifierSetUp(ClientTransport &t, const pova_client_config *c, pova_error *err)
{
    xtlsverifierconfig config;
    tuzTlsVerifierConfigInit(&config);
    // Set only for a store created here. It stays null for the caller's pX509Store, so the frees
    // below don't touch that one.
    xx509store *owned = nullptr;
    // The order sets the precedence: the caller's store, then the CA PEM, then the system store.
    // bVerifyPeer is read only when neither of the first two is configured.
    if (c->pX509Store) {
        config.Store = c->pX509Store;
    } else if (c->sCaPem && c->sCaPem[0]) {
        owned = tuzX509StoreCreate();
        size_t added = 0;
        // PEM text that parses but yields no certificate is an error too, since an empty store
        // could not verify any server.
        if (!owned || !tuzX509StoreAddPem(owned, c->sCaPem, strlen(c->sCaPem), &added) || added == 0) {
            tuzX509StoreFree(owned);
            tuzClearError();
            povaErrorSet(err, POVA_ERROR_NETWORK, "failed to load the configured CA PEM trust store");
            return false;
        }
        config.Store = owned;
    } else if (c->bVerifyPeer) {
        owned = tuzX509StoreSystem();
        if (!owned) {
            tuzClearError();
            povaErrorSet(err, POVA_ERROR_NETWORK, "failed to initialize TUZ HTTP transport");
            return false;
        }
        config.Store = owned;
    } else {
        config.Verify = acceptEveryChain;
    }
    t.verifier = tuzTlsVerifierCreate(&config);
    // The verifier holds its own copy of the store.
    tuzX509StoreFree(owned);
    if (!t.verifier) {
        tuzClearError();
        povaErrorSet(err, POVA_ERROR_NETWORK, "failed to initialize TUZ HTTP transport");
        return false;
    }
    return true;
}

xfuture *dialSecure(const ClientTransport &t, bool viaProxy, uint32_t affinity, int64_t timeoutMs)
{
    xtlsclientconfig tls;
    tuzTlsClientConfigInit(&tls);
    // An address leaves the SNI name empty, while VerifyName below still carries it for the
    // certificate check.
    tls.ServerName = t.ipLiteral ? textView("") : textView(t.host);
    tls.VerifyName = textView(t.host);
    tls.Verifier = t.verifier;
    xtlsdialconfig config;
    tuzTlsDialConfigInit(&config);
    // Keeps the dial from filling in the host as the server name, which would undo the empty name
    // chosen for an address.
    config.ServerNameFromHost = false;
    config.Transport.Affinity = affinity;
    config.Transport.Stream.ReadSize = kIoPiece;
    // A negative timeout keeps the defaults from the config initializer. Zero is raised to 1 ms,
    // so an already used-up budget still sets a real limit.
    if (timeoutMs >= 0) {
        config.Timeout = timeoutMs > 0 ? timeoutMs : 1;
        config.Transport.Timeout = config.Timeout;
        config.Transport.Stream.ConnectTimeout = config.Timeout;
    }
    if (viaProxy)
        return proxyDialAsync(t, &tls, &config);
    return tuzTlsDialAsync(t.engine, t.resolver, t.host, t.port, &tls, &config, nullptr, nullptr);
}

}  // namespace pova
