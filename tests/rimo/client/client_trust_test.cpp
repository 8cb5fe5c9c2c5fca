// HTTPS calls whose only trust root is the server's own self-signed
// certificate, against openssl s_server -www: accepted as curl accepts it,
// while another self-signed certificate, or the right one used for another
// name, is refused.
// ctest-label: concurrency
#include "client_call_test_util.h"

namespace {

using namespace client_call;

// A self-signed certificate for 127.0.0.1 made the way `openssl req -x509`
// makes them (a CA certificate, no key usage), and its key.
struct SelfSigned {
    std::string cert, key;
    SelfSigned(const std::string &name, const std::string &san)
        : cert(material().path(name + ".pem")), key(material().path(name + ".key"))
    {
        // The URL's address is matched against the subjectAltName, while the CN is just a label.
        // -nodes leaves the key unencrypted, so s_server can load it without asking for a
        // passphrase.
        commandOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                          name + " -addext subjectAltName=" + san + " -keyout '" + key + "' -out '" + cert +
                          "' 2>/dev/null",
                      true);
    }
};

// Returns a verifier whose only root is the given PEM file; the caller releases it. The store is
// freed here once the verifier exists, so the caller has no store to look after.
xtlsverifier *trusting(const std::string &pemPath)
{
    std::string pem = commandOutput("cat '" + pemPath + "'", true);
    xx509store *store = tuzX509StoreCreate();
    EXPECT_TRUE(tuzX509StoreAddPem(store, pem.data(), pem.size(), nullptr)) << errorText();
    xtlsverifierconfig config;
    tuzTlsVerifierConfigInit(&config);
    config.Store = store;
    xtlsverifier *verifier = tuzTlsVerifierCreate(&config);
    EXPECT_NE(verifier, nullptr) << errorText();
    tuzX509StoreFree(store);
    return verifier;
}

class SelfSignedTrust : public ClientTest {};

TEST_F(SelfSignedTrust, TheServersOwnCertificateAsTheOnlyRoot)
{
    SelfSigned server("self-server", "IP:127.0.0.1"), other("self-other", "IP:127.0.0.1"),
        elsewhere("self-elsewhere", "DNS:elsewhere.test");
    // The members are references, so the three certificates must outlive the table. The second
    // case has the right name but an unknown issuer, the third a trusted certificate with the
    // wrong name.
    struct Case {
        const SelfSigned &presented, &trusted;
        bool accepted;
    } cases[] = {{server, server, true}, {server, other, false}, {elsewhere, elsewhere, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.presented.cert + " trusting " + k.trusted.cert);
        Child s_server;
        // Port 0 lets the system pick a free port, which is then read from the server's ACCEPT
        // line.
        ASSERT_TRUE(s_server.start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", k.presented.cert,
                                    "-key", k.presented.key, "-www"},
                                   true));
        ASSERT_TRUE(s_server.waitFor("ACCEPT 127.0.0.1:", 30) && s_server.waitFor("\n", 30)) << s_server.output;
        const std::string port = s_server.output.substr(s_server.output.find("ACCEPT 127.0.0.1:") + 17);
        const std::string url = "https://127.0.0.1:" + std::to_string(std::atoi(port.c_str())) + "/";
        xtlsverifier *verifier = trusting(k.trusted.cert);
        // Trust belongs to the client's configuration, so each case gets a client of its own. The
        // test's verifier reference is dropped before the call is made.
        rimoclient *own = makeClient([&](rimoclientconfig &c) { c.TlsVerifier = verifier; });
        tuzTlsVerifierRelease(verifier);
        Record rec;
        rimocall *call = run(rec, url, nullptr, own);
        std::string curlCode = commandOutput("curl -s --max-time 30 -o /dev/null -w '%{http_code}' --cacert '" +
                                             k.trusted.cert + "' '" + url + "'");
        if (k.accepted) {
            EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
            EXPECT_EQ(rec.status, 200);
            EXPECT_NE(rec.body.find("s_server"), std::string::npos) << rec.body.substr(0, 200);
            EXPECT_EQ(curlCode, "200");
        } else {
            EXPECT_EQ(rec.result, XNET_RESULT_ERROR);
            EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_TLS) << rec.chain;
            // curl prints 000 when it received no HTTP response, as after a failed handshake.
            EXPECT_EQ(curlCode, "000");
        }
        tuzHttpCallDestroy(call);
        // The client is shut down in order: the call is destroyed, the client aborted, its closing
        // awaited, and only then is it destroyed.
        EXPECT_TRUE(tuzHttpClientAbort(own));
        xfuture *closed = tuzHttpClientWaitAsync(own);
        EXPECT_TRUE(closed && tuzFutureWait(closed) == XWAIT_OK);
        tuzFutureDestroy(closed);
        tuzHttpClientDestroy(own);
    }
}

}  // namespace
