// A TLS client session and our own server session connected in memory: the
// test pumps ciphertext both ways and drives both sessions until neither
// makes progress. The server speaks with the verifier chains' "server"
// certificate (www.example.com and 127.0.0.1, under an intermediate) and
// the client trusts their root, so a client config from clientConfig()
// completes a verified handshake as it is.
#ifndef TUZ_TESTS_TLS_CLIENT_HARNESS_H
#define TUZ_TESTS_TLS_CLIENT_HARNESS_H

#include <tuz/error.h>
#include <tuz/pem.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuz/tls/verifier_chains.h"

namespace client_harness {

using Bytes = std::vector<uint8_t>;

inline std::string errorText()
{
    const xerror *e = tuzGetError();
    return e ? std::string(tuzErrorOperation(e)) + ": " + tuzErrorMessage(e) : "(no error)";
}

// The server identity and the verifiers that trust its root, made once per
// test program.
class Pki {
public:
    static Pki &get()
    {
        static Pki pki;
        return pki;
    }
    xtlsidentity *server() const { return server_; }
    // Borrowed; `resumePeer` asks for the chain to be checked again on
    // resumption.
    const xtlsverifier *verifier(bool resumePeer = false) const { return resumePeer ? resumeVerifier_ : verifier_; }
    // The DER of a certificate of the chains ("server", "int", "root", ...).
    static Bytes der(const std::string &name)
    {
        const xx509cert &c = chains::Chains::get()[name];
        return Bytes(c.Raw.Data, c.Raw.Data + c.Raw.Size);
    }
    // A P-256 identity for the named leaf and the intermediate.
    static xtlsidentity *identity(const std::string &leaf)
    {
        Bytes cert = der(leaf), intermediate = der("int");
        std::string text = chains::readFile(chains::Chains::get().dir() + "/" + leaf + ".key");
        xpemblock block;
        Bytes key(text.size());
        size_t size = 0;
        EXPECT_TRUE(tuzPemFind(text.data(), text.size(), "PRIVATE KEY", &block)) << leaf;
        EXPECT_TRUE(tuzPemDecode(&block, key.data(), key.size(), &size)) << leaf;
        xbytesview chain[] = {{cert.data(), cert.size()}, {intermediate.data(), intermediate.size()}};
        xtlsidentity *id = tuzTlsIdentityP256(chain, 2, {key.data(), size});
        EXPECT_NE(id, nullptr) << leaf << ": " << errorText();
        return id;
    }

private:
    Pki()
    {
        server_ = identity("server");
        xx509store *store = chains::Chains::get().store({"root"});
        xtlsverifierconfig config;
        tuzTlsVerifierConfigInit(&config);
        config.Store = store;
        xtlsverifylimits limits;
        tuzTlsVerifyLimitsInit(&limits);
        verifier_ = tuzTlsVerifierCreate(&config);
        resumeVerifier_ = tuzTlsVerifierCreateFlagsV1(&config, &limits, XTLS_VERIFY_RESUME_PEER_V1);
        EXPECT_NE(verifier_, nullptr) << errorText();
        EXPECT_NE(resumeVerifier_, nullptr) << errorText();
        tuzX509StoreFree(store);
    }
    ~Pki()
    {
        tuzTlsIdentityRelease(server_);
        tuzTlsVerifierRelease(verifier_);
        tuzTlsVerifierRelease(resumeVerifier_);
    }
    xtlsidentity *server_ = nullptr;
    xtlsverifier *verifier_ = nullptr;
    xtlsverifier *resumeVerifier_ = nullptr;
};

// Defaults plus the name of the server certificate and the test verifier.
inline xtlsclientconfig clientConfig(const char *serverName = "www.example.com")
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = chains::sv(serverName);
    config.Verifier = Pki::get().verifier();
    return config;
}

inline xtlsserverconfig serverConfig()
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = Pki::get().server();
    return config;
}

// Every byte a session has queued for the transport, left in place.
inline Bytes pendingOutput(const xtlssession *session)
{
    xnetspan spans[64];
    size_t count = tuzTlsSessionSendSpans(session, spans, 64);
    Bytes out;
    for (size_t i = 0; i < count && i < 64; ++i)
        out.insert(out.end(), spans[i].Data, spans[i].Data + spans[i].Size);
    return out;
}

// The payloads of consecutive plaintext handshake records joined: the
// handshake messages they carry. Empty when anything else is in the way.
inline Bytes handshakePayload(const Bytes &records)
{
    Bytes out;
    for (size_t at = 0; at < records.size();) {
        if (records.size() - at < 5 || records[at] != 22)
            return {};
        size_t size = (size_t)records[at + 3] << 8 | records[at + 4];
        if (records.size() - at - 5 < size)
            return {};
        out.insert(out.end(), records.begin() + at + 5, records.begin() + at + 5 + size);
        at += 5 + size;
    }
    return out;
}

// Moves what `from` queued into `to`; whether any byte moved. A feed the
// receiver refuses for now stays queued.
inline bool transfer(xtlssession *from, xtlssession *to)
{
    bool moved = false;
    xnetspan span;
    while (from && to && tuzTlsSessionSendFront(from, &span) && span.Size) {
        if (tuzTlsSessionFeed(to, span.Data, span.Size) != XTLS_OK)
            break;
        tuzTlsSessionSendConsume(from, span.Size);
        moved = true;
    }
    tuzClearError();
    return moved;
}

// A client and a server session in memory; both are destroyed with it.
struct Pair {
    xtlssession *client = nullptr;
    xtlssession *server = nullptr;
    xtlsresult clientResult = XTLS_AGAIN;
    xtlsresult serverResult = XTLS_AGAIN;

    Pair(const xtlsclientconfig &clientConfig, const xtlsserverconfig &serverConfig)
    {
        client = tuzTlsClientCreate(&clientConfig, nullptr);
        EXPECT_NE(client, nullptr) << errorText();
        server = tuzTlsServerCreate(&serverConfig, nullptr);
        EXPECT_NE(server, nullptr) << errorText();
    }
    Pair() : Pair(clientConfig(), serverConfig()) {}
    ~Pair()
    {
        tuzTlsSessionDestroy(client);
        tuzTlsSessionDestroy(server);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    // Drives both sides until a round moves no byte and neither drive
    // reports progress. False when either side failed (its error stays
    // current).
    bool pump()
    {
        for (int round = 0; round < 10000; ++round) {
            bool moved = transfer(client, server);
            if (server)
                serverResult = tuzTlsServerDrive(server);
            if (serverResult == XTLS_ERROR)
                return false;
            moved = transfer(server, client) || moved;
            if (client)
                clientResult = tuzTlsClientDrive(client);
            if (clientResult == XTLS_ERROR)
                return false;
            if (!moved && clientResult != XTLS_OK && serverResult != XTLS_OK)
                return true;
        }
        ADD_FAILURE() << "the sessions never settled";
        return false;
    }
    bool ready() const
    {
        return tuzTlsSessionState(client) == XTLS_STATE_READY && tuzTlsSessionState(server) == XTLS_STATE_READY;
    }
};

}  // namespace client_harness

#endif
