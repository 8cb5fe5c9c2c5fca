// Tickets, resumption and key updates of the TLS client against real
// servers: openssl s_server (its ticket count, its report of a reused
// session, its K and k commands), python's ssl module and gnutls-serv. The
// test moves the bytes between the client session and a loopback socket
// itself and reads the server's output from a pipe; every wait is a poll
// with a deadline.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tuz/tls/server_harness.h"
#include "tuz/tls/verifier_chains.h"

namespace {

using server_harness::errorText;
using server_harness::Peer;

// Each test starts a real server process, waits on its output pipe until it is listening, and then
// connects one Link after another to its port. Link::runUntil is the engine: it polls the socket
// and the pipe, feeds received bytes to the session, and lets drive() advance the handshake,
// collect plaintext and send queued records. A ticket taken from one Link is held by a Ticket and
// goes through clientConfig() into a later one. The output and received buffers only grow unless a
// test clears them, so a search can match old text.
const std::string kName = "www.example.com";

std::string chainFile(const std::string &name) { return chains::Chains::get().pem(name); }
std::string keyFile(const std::string &name) { return chains::Chains::get().dir() + "/" + name + ".key"; }

// The server's chain in one file, leaf first, for servers that take no
// separate chain option.
const std::string &serverBundle()
{
    // Written once, on the first call; later calls return the stored path.
    static const std::string path = [] {
        std::string bundle = chains::Chains::get().dir() + "/server-bundle.pem";
        runCommand("cat '" + chainFile("server") + "' '" + chainFile("int") + "' > '" + bundle + "'");
        return bundle;
    }();
    return path;
}

xtlsverifier *verifier()
{
    // One verifier serves every session here and is not released. The StoreRef ends with the
    // lambda, so the verifier has to hold what it needs of the store by itself. Only the root is
    // in the store, which is why the servers are also given the "int" certificate to send.
    static xtlsverifier *v = [] {
        chains::StoreRef store(chains::Chains::get().store({"root"}));
        xtlsverifierconfig config;
        tuzTlsVerifierConfigInit(&config);
        config.Store = store.s;
        return tuzTlsVerifierCreate(&config);
    }();
    return v;
}

// A free loopback port for a server that cannot report its own.
uint16_t freePort()
{
    uint16_t port = 0;
    // The listener exists only to learn a port number and is closed at once, because the server
    // process must bind that port itself.
    close(server_harness::listenLoopback(&port));
    return port;
}

// Reads what the server process printed so far.
void readOutput(Peer &peer)
{
    char buf[8192];
    // Reads until a read yields nothing, so it counts on a non-blocking pipe. EAGAIN and EINTR
    // only end this round; end of file or another error sets outputEnded, after which the pipe is
    // no longer polled.
    for (ssize_t n; peer.out >= 0 && !peer.outputEnded;) {
        n = read(peer.out, buf, sizeof buf);
        if (n > 0)
            peer.output.append(buf, (size_t)n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            peer.outputEnded = true;
        if (n <= 0)
            break;
    }
}

bool waitOutput(Peer &peer, const std::string &text, int seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The search covers everything kept so far and comes before the check for an ended pipe, so
    // text that arrived together with the end still counts. The deadline is fixed up front and
    // each poll gets only the time left, so a server that keeps printing cannot stretch the wait.
    while (peer.output.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{peer.out, POLLIN, 0};
        if (peer.outputEnded || left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
            return false;
        readOutput(peer);
    }
    return true;
}

void sendLine(Peer &peer, const std::string &line)
{
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_EQ(write(peer.in, line.data(), line.size()), (ssize_t)line.size());
}

// One client session on a loopback socket to `port`; the server process's
// output is read while waiting.
struct Link {
    int fd = -1;
    xtlssession *session = nullptr;
    Peer &server;
    std::string received;
    // Set once and not reset: drive() does nothing afterwards, and the wait conditions include it
    // so that a failure ends the wait before its deadline.
    bool failed = false;

    Link(Peer &peerProcess, uint16_t port, const xtlsclientconfig &config) : server(peerProcess)
    {
        session = tuzTlsClientCreate(&config, nullptr);
        // EXPECT, because gtest's fatal assertions cannot be used in a constructor. drive()
        // therefore checks for a null session.
        EXPECT_NE(session, nullptr) << errorText();
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        // Only after connect(), which on a non-blocking socket could return before the connection
        // is made.
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Link()
    {
        close(fd);
        tuzTlsSessionDestroy(session);
    }
    void drive()
    {
        if (!session || failed)
            return;
        xtlsresult r;
        // Repeats while the session makes progress. An error does not return at once: plaintext
        // already decoded is still collected and queued bytes, such as an alert, are still sent in
        // this call.
        while ((r = tuzTlsClientDrive(session)) == XTLS_OK) {
        }
        failed = r == XTLS_ERROR;
        char buf[16384];
        size_t n = 0;
        while (tuzTlsSessionRead(session, buf, sizeof buf, &n) == XTLS_OK && n)
            received.append(buf, n);
        // After a failure the error stays in place, because the tests read it through errorText().
        if (!failed)
            tuzClearError();
        xnetspan span;
        while (tuzTlsSessionSendFront(session, &span) && span.Size) {
            // The socket may take only part of the span; just that part is consumed, and the rest
            // stays at the front for the next drive(). MSG_NOSIGNAL turns a write to a closed
            // connection into an error instead of a SIGPIPE that would end the test process.
            ssize_t sent = send(fd, span.Data, span.Size, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            tuzTlsSessionSendConsume(session, (size_t)sent);
        }
    }
    void write(const std::string &data)
    {
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(session, data.data(), data.size(), &written), XTLS_OK) << errorText();
        ASSERT_EQ(written, data.size());
        drive();
    }
    bool runUntil(const std::function<bool()> &done, int seconds = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Sends the first flight before any wait; without it both sides would wait for each other.
        drive();
        while (!done()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{fd, POLLIN, 0}, {server.out, POLLIN, 0}};
            // An ended pipe is left out, since poll would report its hangup at once every time and
            // the loop would spin; its revents then stays 0. A timeout (0) is not a failure yet:
            // done() is asked once more before the spent deadline returns false.
            if (left.count() <= 0 || poll(p, server.outputEnded ? 1 : 2, (int)left.count()) < 0)
                return false;
            if (p[0].revents) {
                char buf[65536];
                ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got > 0)
                    EXPECT_EQ(tuzTlsSessionFeed(session, buf, (size_t)got), XTLS_OK) << errorText();
                else if (got == 0 && !failed && tuzTlsSessionState(session) < XTLS_STATE_CLOSED)
                    failed = tuzTlsSessionEof(session) == XTLS_ERROR;
                else if (got == 0)
                    return done();
            }
            if (p[1].revents)
                readOutput(server);
            drive();
        }
        return true;
    }
    bool ready()
    {
        // runUntil also returns true when the session failed, hence the second look at the state.
        return runUntil([&] { return failed || tuzTlsSessionState(session) == XTLS_STATE_READY; }) &&
               tuzTlsSessionState(session) == XTLS_STATE_READY;
    }
    bool receive(const std::string &text)
    {
        return runUntil([&] { return failed || received.find(text) != std::string::npos; }) && !failed;
    }
    // A member named plain close would hide the POSIX close() that the destructor calls.
    void close_()
    {
        tuzTlsSessionClose(session);
        drive();
    }
};

xtlsclientconfig clientConfig(const xtlsresume *ticket = nullptr, size_t limit = XTLS_CLIENT_RESUME_LIMIT_DEFAULT)
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    // A view into kName, which lives as long as the program. The ticket is likewise only pointed
    // to, so the caller keeps it alive.
    config.ServerName = {kName.data(), kName.size()};
    config.Verifier = verifier();
    config.Resume = ticket;
    config.ResumeLimit = limit;
    return config;
}

struct Ticket {
    xtlsresume *resume = nullptr;
    // Releases the ticket also when an ASSERT leaves the test early.
    ~Ticket() { tuzTlsResumeRelease(resume); }
};

std::vector<std::string> sServer(uint16_t port, std::initializer_list<std::string> extra)
{
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert", chainFile("server"), "-cert_chain", chainFile("int"),
                                  "-key", keyFile("server"), "-tls1_3"};
    argv.insert(argv.end(), extra);
    return argv;
}

// s_server sends five tickets; a queue of four keeps the four newest and
// counts the first as dropped. The oldest kept one resumes on a second
// connection, which s_server reports as reused; a fresh s_server does not
// know it, and a client that insists on resuming refuses the full handshake.
TEST(ClientResumePeers, OpensslTicketsQueueAndResume)
{
    uint16_t port = freePort();
    Peer server;
    server.start(sServer(port, {"-num_tickets", "5"}));
    ASSERT_TRUE(waitOutput(server, "ACCEPT")) << server.output;

    Ticket ticket;
    {
        Link first(server, port, clientConfig(nullptr, 4));
        ASSERT_TRUE(first.ready()) << errorText();
        EXPECT_FALSE(tuzTlsClientResumed(first.session));
        // The fifth ticket pushes out the first, so a drop count of 1 shows that all five have
        // arrived. A count of 4 would already be reached after the fourth.
        ASSERT_TRUE(first.runUntil([&] { return tuzTlsClientResumeDropped(first.session) == 1; }));
        EXPECT_EQ(tuzTlsClientResumeCount(first.session), 4u);
        ticket.resume = tuzTlsClientTakeResume(first.session);
        ASSERT_NE(ticket.resume, nullptr);
        EXPECT_EQ(tuzTlsClientResumeCount(first.session), 3u);
        first.write("first\n");
        EXPECT_TRUE(waitOutput(server, "first\n"));
        first.close_();
        // s_server serves one connection at a time, so this one has to end before the next Link
        // can be answered.
        EXPECT_TRUE(first.runUntil([&] { return tuzTlsSessionState(first.session) >= XTLS_STATE_CLOSED; }));
    }
    xtlsresumeinfo info;
    ASSERT_TRUE(tuzTlsResumeInfo(ticket.resume, &info));
    EXPECT_EQ(std::string(info.ServerName.Data, info.ServerName.Size), kName);
    EXPECT_EQ(tuzTlsResumePeerCertificateCountV1(ticket.resume), 2u);

    for (bool only : {false, true}) {
        SCOPED_TRACE(only ? "resume only" : "resume offered");
        // Otherwise the reuse report and the "again" line of the first round would satisfy the
        // second.
        server.output.clear();
        xtlsclientconfig config = clientConfig(ticket.resume);
        config.ResumeOnly = only;
        Link again(server, port, config);
        ASSERT_TRUE(again.ready()) << errorText();
        EXPECT_TRUE(tuzTlsClientResumed(again.session));
        EXPECT_TRUE(waitOutput(server, "Reused session-id")) << server.output;
        // A resumed TLS 1.3 handshake carries no Certificate message, so these two, leaf and
        // intermediate, come from the ticket.
        EXPECT_EQ(tuzTlsClientCertificateCount(again.session), 2u);
        again.write("again\n");
        EXPECT_TRUE(waitOutput(server, "again\n"));
        again.close_();
        EXPECT_TRUE(again.runUntil([&] { return tuzTlsSessionState(again.session) >= XTLS_STATE_CLOSED; }));
    }

    // Ticket keys are made per s_server process, so this one cannot open the other's ticket and
    // answers with a full handshake.
    uint16_t freshPort = freePort();
    Peer fresh;
    fresh.start(sServer(freshPort, {}));
    ASSERT_TRUE(waitOutput(fresh, "ACCEPT")) << fresh.output;
    xtlsclientconfig config = clientConfig(ticket.resume);
    config.ResumeOnly = true;
    Link refused(fresh, freshPort, config);
    EXPECT_FALSE(refused.ready());
    EXPECT_EQ(tuzTlsSessionState(refused.session), XTLS_STATE_FAILED);
    EXPECT_EQ(errorText(), "process-server-hello: TLS server rejected the required resume object");
}

// K and k on s_server's input send a KeyUpdate with and without a request;
// the client's own, requested, makes s_server answer. Data keeps flowing
// both ways after each, so every side switched keys in step.
TEST(ClientResumePeers, OpensslKeyUpdatesBothWays)
{
    uint16_t port = freePort();
    Peer server;
    server.start(sServer(port, {"-msg"}));
    ASSERT_TRUE(waitOutput(server, "ACCEPT")) << server.output;
    Link link(server, port, clientConfig());
    ASSERT_TRUE(link.ready()) << errorText();

    int round = 0;
    // The round number makes each line unique, so text from an earlier round cannot satisfy a
    // later search.
    auto exchange = [&] {
        std::string up = "up " + std::to_string(round) + "\n", down = "down " + std::to_string(round) + "\n";
        ++round;
        link.write(up);
        EXPECT_TRUE(waitOutput(server, up)) << server.output;
        sendLine(server, down);
        EXPECT_TRUE(link.receive(down)) << errorText();
    };
    exchange();
    for (const char *command : {"K\n", "k\n"}) {
        SCOPED_TRACE(command);
        sendLine(server, command);
        // The up line leaves before the client has read the KeyUpdate, as only receive() reads the
        // socket. The down line then decrypts only if the client followed the server's new key,
        // and the up line of the next round tests the client's answer to K.
        exchange();
    }
    // Leaves out the KeyUpdate messages already printed for K and k.
    size_t before = server.output.size();
    ASSERT_EQ(tuzTlsClientKeyUpdate(link.session, XTLS_KEY_UPDATE_REQUESTED), XTLS_OK) << errorText();
    link.drive();
    exchange();
    // -msg shows s_server reading ours and writing its answer.
    std::string after = server.output.substr(before);
    // Length 5 is the 4-byte handshake header plus the one-byte request field.
    EXPECT_NE(after.find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"), std::string::npos) << after;
    EXPECT_NE(after.find(">>> TLS 1.3, Handshake [length 0005], KeyUpdate"), std::string::npos) << after;
    EXPECT_FALSE(link.failed) << errorText();
}

// python's ssl module as the server: the second connection offers a ticket
// of the first and the server reports the reuse.
TEST(ClientResumePeers, PythonServerResumes)
{
    // The script prints its port only once it is listening, and flushes because stdout is a pipe.
    // It reports the reuse before it echoes the line, and its timeouts end it if no client comes.
    static const char *script = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(60)
print("port", listener.getsockname()[1], flush=True)
for _ in range(2):
    conn, _ = listener.accept()
    conn.settimeout(60)
    s = ctx.wrap_socket(conn, server_side=True)
    line = b""
    while not line.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        line += chunk
    print("reused=%s" % s.session_reused, flush=True)
    s.sendall(line)
    s.close()
)";
    Peer server;
    server.start({"python3", "-c", script, serverBundle(), keyFile("server")});
    // Waits for the line end so that the port number is complete: from "port 40123\n" the text
    // after the space parses as 40123.
    ASSERT_TRUE(waitOutput(server, "\n")) << server.output;
    auto port = (uint16_t)std::stoi(server.output.substr(server.output.find(' ') + 1));

    Ticket ticket;
    for (int i = 0; i < 2; ++i) {
        Link link(server, port, clientConfig(ticket.resume));
        ASSERT_TRUE(link.ready()) << errorText();
        EXPECT_EQ(tuzTlsClientResumed(link.session), i == 1);
        link.write("line\n");
        ASSERT_TRUE(link.receive("line\n")) << errorText();
        EXPECT_TRUE(waitOutput(server, i ? "reused=True" : "reused=False")) << server.output;
        if (!ticket.resume) {
            // The ticket may already be queued, in which case this returns at once. If the server
            // has closed the socket by then, runUntil still gives the answer of done().
            ASSERT_TRUE(link.runUntil([&] { return tuzTlsClientResumeCount(link.session) > 0; }));
            ticket.resume = tuzTlsClientTakeResume(link.session);
        }
    }
}

// gnutls-serv's echo server resumes a ticket it issued and says so.
TEST(ClientResumePeers, GnutlsServerResumes)
{
    uint16_t port = freePort();
    Peer server;
    server.start({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", serverBundle(),
                  "--x509keyfile", keyFile("server")});
    ASSERT_TRUE(waitOutput(server, gnutlsServReady(port))) << server.output;

    Ticket ticket;
    for (int i = 0; i < 2; ++i) {
        Link link(server, port, clientConfig(ticket.resume));
        ASSERT_TRUE(link.ready()) << errorText();
        EXPECT_EQ(tuzTlsClientResumed(link.session), i == 1);
        link.write("echo me\n");
        ASSERT_TRUE(link.receive("echo me\n")) << errorText();
        if (!ticket.resume) {
            ASSERT_TRUE(link.runUntil([&] { return tuzTlsClientResumeCount(link.session) > 0; }));
            ticket.resume = tuzTlsClientTakeResume(link.session);
        }
        link.close_();
        // The result is not checked; this only gives the close time to finish before the next
        // connection.
        link.runUntil([&] { return tuzTlsSessionState(link.session) >= XTLS_STATE_CLOSED; });
    }
    // The output of both connections is searched, but the first was asserted above to be a full
    // handshake.
    EXPECT_TRUE(waitOutput(server, "This is a resumed session")) << server.output;
}

}  // namespace
