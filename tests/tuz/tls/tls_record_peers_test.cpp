// Real TLS 1.2 flights from openssl s_server read through the record parser
// and the handshake reader, whole and one byte at a time. The ClientHello that
// provokes them is captured live from openssl s_client; s_server's alerts for
// malformed input parse too.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tls/certificate_internal.h"
#include "tuz/peer_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only receives are bounded. When the 30 seconds run out, recv returns -1, which readRecords
// treats like a closed peer, so the caller gets a short byte string and its own checks fail.
void setTimeout(int fd)
{
    // A generous bound so a silent peer fails the test instead of hanging it.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects over loopback to a port in host byte order. The checks here are EXPECT rather than
// ASSERT because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one.
int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    setTimeout(fd);
    return fd;
}

// send may take only part of the buffer, so the loop resumes at the first unsent byte. An ASSERT
// failure leaves only this helper, and the calling test carries on with its next line.
void sendAll(int fd, const Bytes &data)
{
    size_t at = 0;
    while (at < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process.
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += (size_t)n;
    }
}

// Reads whole records until `done` says the records so far are enough (or the
// peer closes); returns the raw bytes.
template <typename Done>
Bytes readRecords(int fd, Done done)
{
    Bytes in;
    std::vector<xtlsrecord> records;
    size_t parsed = 0;
    uint8_t buf[4096];
    for (;;) {
        xtlsrecord r;
        size_t required = 0;
        xtlsresult res;
        // One recv can deliver several records, so everything complete is parsed before reading
        // again. `parsed` is the offset of the first byte not yet in a record, and `done` is asked
        // after each single record, so it sees at least one.
        while ((res = tuzTlsRecordParse({in.data() + parsed, in.size() - parsed}, &r, &required)) == XTLS_OK) {
            records.push_back(r);
            parsed += r.EncodedSize;
            // Bytes after the deciding record are dropped, so a successful read ends exactly on a
            // record boundary.
            if (done(records))
                return Bytes(in.begin(), in.begin() + parsed);
        }
        EXPECT_EQ(res, XTLS_AGAIN);
        // Any result other than XTLS_AGAIN means the bytes are not a valid record. The raw input
        // is returned as it stands, since reading more could not mend it.
        if (res != XTLS_AGAIN)
            return in;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Close, timeout and socket error all end here. The result may then stop in the middle of
        // a record, unlike the return above.
        if (n <= 0)
            return in;
        in.insert(in.end(), buf, buf + n);
    }
}

// Splits raw bytes into records and the handshake records' payloads into
// messages, feeding `piece` bytes at a time to both the record parser (by
// growing its view) and the reader.
std::vector<xtlshandshake> handshakes(const Bytes &raw, size_t piece, std::vector<Bytes> *bodies,
                                      std::vector<xtlsrecord> *alerts = nullptr)
{
    // `at` is the start of the current record and `visible` the end of what the parser may see, so
    // at <= visible <= raw.size() holds throughout. With piece 1, a record of 5 + 3 bytes takes
    // eight passes: seven answer XTLS_AGAIN and the eighth yields the record.
    std::vector<xtlshandshake> out;
    xtlshandshakereader reader;
    EXPECT_TRUE(tuzTlsHandshakeReaderInit(&reader, nullptr));
    size_t at = 0, visible = 0;
    while (at < raw.size()) {
        // The view grows on each pass, also after a complete record, and is capped at the end of
        // the input. With piece equal to raw.size() everything is visible from the first pass.
        visible = std::min(raw.size(), visible + piece);
        xtlsrecord r;
        size_t required = 0;
        xtlsresult res = tuzTlsRecordParse({raw.data() + at, visible - at}, &r, &required);
        if (res == XTLS_AGAIN) {
            // When the parser asks for more, the size it names must exceed what it was shown. The
            // input must also have more to show, because raw is expected to end on a record
            // boundary.
            EXPECT_GT(required, visible - at);
            EXPECT_LT(visible, raw.size());
            if (visible == raw.size())
                break;
            continue;
        }
        EXPECT_EQ(res, XTLS_OK);
        if (res != XTLS_OK)
            break;
        // A record that parsed lies wholly inside the visible bytes, so `at` cannot overtake
        // `visible` and the subtraction above cannot wrap.
        at += r.EncodedSize;
        if (r.Type == XTLS_RECORD_ALERT && alerts)
            alerts->push_back(r);
        if (r.Type != XTLS_RECORD_HANDSHAKE)
            continue;
        // The payload in pieces of `piece` bytes too.
        for (size_t p = 0; p < r.Payload.Size; p += piece) {
            // The last piece of a payload may be shorter. With 10 bytes and piece 7 the reader
            // gets 7 and then 3.
            xbytesview input{r.Payload.Data + p, std::min(piece, r.Payload.Size - p)};
            // A piece can finish one message and begin the next, so it is offered again from the
            // first unused byte until nothing is left. The loop depends on the reader consuming
            // something on each call that does not fail.
            while (input.Size) {
                size_t used = 0;
                xtlshandshake m;
                res = tuzTlsHandshakeReaderRead(&reader, input, &used, &m);
                EXPECT_NE(res, XTLS_ERROR);
                if (res == XTLS_ERROR) {
                    tuzTlsHandshakeReaderUnit(&reader);
                    return out;
                }
                // Any other result here means the message is not complete yet, and the reader
                // keeps its state across pieces and records. The body is copied into `bodies` so
                // that it can be compared after the reader is released; the tests use only Type
                // from the returned messages.
                if (res == XTLS_OK) {
                    out.push_back(m);
                    bodies->emplace_back(m.Body.Data, m.Body.Data + m.Body.Size);
                }
                input.Data += used;
                input.Size -= used;
            }
        }
    }
    EXPECT_EQ(tuzTlsHandshakeReaderRequired(&reader), 4u);  // nothing left half-read
    tuzTlsHandshakeReaderUnit(&reader);
    return out;
}

// The openssl side of the tests: a throwaway key and certificate, a way to capture a ClientHello
// and a way to start a server. `dir` is declared first so that the directory exists before the
// constructor body builds paths in it.
struct Peer {
    TempDir dir{"tuz_tls_peer"};
    std::string cert, key;

    Peer()
    {
        cert = (dir.path / "cert.pem").string();
        key = (dir.path / "key.pem").string();
        // A self-signed P-256 certificate. -nodes leaves the key without a passphrase, so s_server
        // can load it without prompting.
        runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " +
                   cert + " -subj /CN=peer -days 2 2>/dev/null");
    }

    // A TLS 1.2 ClientHello from s_client, captured on a local socket.
    Bytes captureClientHello()
    {
        // sin_port stays 0, which lets the kernel pick a free port; getsockname then reports the
        // one chosen for the client's command line.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener, (sockaddr *)&a, &len);
        std::string cmd = "timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                          " -tls1_2 -servername peer.test </dev/null >/dev/null 2>&1";
        // The socket is already listening when the client starts, so its connection can wait in
        // the backlog until accept runs.
        FILE *client = popen(cmd.c_str(), "r");
        int fd = accept(listener, nullptr, nullptr);
        setTimeout(fd);
        // Collects records until their payloads hold the whole first message: a 4-byte header plus
        // the body length from its bytes 1 to 3. Length bytes 00 01 2C mean 300, so 304 payload
        // bytes are needed. The size test comes first because those bytes must exist before they
        // are read.
        Bytes hello = readRecords(fd, [](const std::vector<xtlsrecord> &records) {
            size_t total = 0;
            for (const xtlsrecord &r : records)
                total += r.Payload.Size;
            const xtlsrecord &first = records.front();
            return first.Payload.Size >= 4 &&
                   total >= 4 + ((size_t)first.Payload.Data[1] << 16 | first.Payload.Data[2] << 8 | first.Payload.Data[3]);
        });
        // The connection is closed before pclose, which waits for the client to exit. A client
        // still waiting for a ServerHello would otherwise hold the test until its own timeout.
        close(fd);
        close(listener);
        pclose(client);
        return hello;
    }

    // Starts s_server on an ephemeral port; returns the port. In -www mode it
    // does not read its standard input, whose end would close the connection.
    int startServer(const std::string &extra, FILE **server)
    {
        // -naccept 1 makes the server exit after one connection, so each exchange needs a new
        // server and pclose can return. 2>&1 puts its messages in the pipe that is read below.
        std::string cmd = "timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www -tls1_2 -cert " + cert +
                          " -key " + key + " " + extra + " 2>&1";
        *server = popen(cmd.c_str(), "r");
        char line[512];
        while (fgets(line, sizeof line, *server)) {
            std::string s = line;
            size_t colon = s.rfind(':');
            if (s.rfind("ACCEPT", 0) == 0 && colon != std::string::npos)
                return std::stoi(s.substr(colon + 1));
        }
        ADD_FAILURE() << "s_server did not start";
        return -1;
    }
};

// An alert also counts as the end, since a server that has given up sends nothing more to wait
// for.
bool endsWithType(const std::vector<xtlsrecord> &records, uint8_t type)
{
    // Looks for a handshake message of `type` at the start of any handshake
    // record's payload or after another message inside it.
    for (const xtlsrecord &r : records) {
        if (r.Type == XTLS_RECORD_ALERT)
            return true;
        if (r.Type != XTLS_RECORD_HANDSHAKE)
            continue;
        size_t at = 0;
        // Steps from header to header by 4 plus the body length. A message that runs past the
        // record's end moves `at` beyond the payload and ends the walk for that record.
        while (at + 4 <= r.Payload.Size) {
            if (r.Payload.Data[at] == type)
                return true;
            at += 4 + ((size_t)r.Payload.Data[at + 1] << 16 | r.Payload.Data[at + 2] << 8 | r.Payload.Data[at + 3]);
        }
    }
    return false;
}

TEST(TlsRecordPeers, ServerFlightsWholeAndByteByByte)
{
    Peer peer;
    Bytes hello = peer.captureClientHello();
    std::vector<Bytes> helloBodies;
    // A piece as long as the input shows everything at once, so this is the plain reading of the
    // captured message.
    std::vector<xtlshandshake> helloMsgs = handshakes(hello, hello.size(), &helloBodies);
    ASSERT_EQ(helloMsgs.size(), 1u);
    EXPECT_EQ(helloMsgs[0].Type, XTLS_HANDSHAKE_CLIENT_HELLO);

    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify);
        FILE *server = nullptr;
        // -Verify makes the server ask for a client certificate, which adds a CertificateRequest
        // just before ServerHelloDone.
        int port = peer.startServer(verify ? "-Verify 1" : "", &server);
        ASSERT_GT(port, 0);
        int fd = connectTo(port);
        sendAll(fd, hello);
        Bytes flight = readRecords(fd, [](const std::vector<xtlsrecord> &records) {
            return endsWithType(records, XTLS_HANDSHAKE_SERVER_HELLO_DONE);
        });
        // Closing first ends the server's one connection, so that pclose does not wait on a
        // handshake that will never be finished.
        close(fd);
        pclose(server);

        std::vector<uint8_t> expected = {XTLS_HANDSHAKE_SERVER_HELLO, XTLS_HANDSHAKE_CERTIFICATE,
                                         XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE};
        if (verify)
            expected.push_back(XTLS_HANDSHAKE_CERTIFICATE_REQUEST);
        expected.push_back(XTLS_HANDSHAKE_SERVER_HELLO_DONE);

        std::vector<std::vector<Bytes>> seen;
        // The same flight is read whole, byte by byte and in sevens, where the pieces fall at
        // shifting offsets inside headers and bodies. Types and bodies must not depend on the
        // split.
        for (size_t piece : {flight.size(), (size_t)1, (size_t)7}) {
            std::vector<Bytes> bodies;
            std::vector<xtlshandshake> msgs = handshakes(flight, piece, &bodies);
            std::vector<uint8_t> types;
            for (const xtlshandshake &m : msgs)
                types.push_back(m.Type);
            EXPECT_EQ(types, expected) << "piece " << piece;
            seen.push_back(bodies);
        }
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[0], seen[2]);
        // An ASSERT, because the fixed indexes 2 and 3 below are valid only if all expected
        // messages arrived.
        ASSERT_EQ(seen[0].size(), expected.size());

        // ServerKeyExchange: ECDHE over a named curve, re-encoded to the same bytes.
        const Bytes &ske = seen[0][2];
        xtls12serverkeyexchange x{};
        ASSERT_TRUE(tuz::tls::tls12ServerKeyExchangeParse({ske.data(), ske.size()}, &x))
            << tuzErrorMessage(tuzGetError());
        EXPECT_TRUE(x.Group == 0x001D || x.Group == 0x0017 || x.Group == 0x0018) << x.Group;
        // The output has exactly the size of the original, so the encoder must produce the same
        // length as well as the same bytes.
        Bytes again(ske.size());
        ASSERT_TRUE(tuz::tls::tls12ServerKeyExchangeEncode(x.Group, x.PublicKey, &x.Verify, again.data(), again.size()));
        EXPECT_EQ(again, ske);
        if (verify) {
            const Bytes &cr = seen[0][3];
            xtls12certificaterequest r{};
            ASSERT_TRUE(tuz::tls::tls12CertificateRequestParse({cr.data(), cr.size()}, &r))
                << tuzErrorMessage(tuzGetError());
            // Signature algorithms are two bytes each in TLS 1.2, so this asks for at least one
            // entry.
            EXPECT_GE(r.Signatures.Data.Size, 2u);
            Bytes back(cr.size());
            ASSERT_TRUE(tuz::tls::tls12CertificateRequestEncode(&r, back.data(), back.size()));
            EXPECT_EQ(back, cr);
        }
        EXPECT_TRUE(seen[0].back().empty());  // ServerHelloDone
    }
}

TEST(TlsRecordPeers, ServerAlertsOnGarbage)
{
    Peer peer;
    // A ClientHello whose body is cut short, and a handshake of an unknown type.
    const Bytes garbage[] = {
        {0x16, 0x03, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00, 0x04, 0x03, 0x03, 0x00, 0x00},
        {0x16, 0x03, 0x01, 0x00, 0x04, 0x63, 0x00, 0x00, 0x00},
    };
    // Each input gets a fresh server, which exits after a single connection. In the first input
    // the lengths agree (record 8 = header 4 + body 4), so the framing is valid and only the
    // ClientHello body is too short.
    for (const Bytes &g : garbage) {
        FILE *server = nullptr;
        int port = peer.startServer("", &server);
        ASSERT_GT(port, 0);
        int fd = connectTo(port);
        sendAll(fd, g);
        Bytes answer = readRecords(fd, [](const std::vector<xtlsrecord> &records) {
            return records.back().Type == XTLS_RECORD_ALERT;
        });
        close(fd);
        pclose(server);
        xtlsrecord r{};
        // Parses the first record of the answer, so the alert must be the first thing the server
        // sent. An empty answer from a closed connection fails here too.
        ASSERT_EQ(tuzTlsRecordParse({answer.data(), answer.size()}, &r, nullptr), XTLS_OK);
        ASSERT_EQ(r.Type, XTLS_RECORD_ALERT);
        xtlsalertlevel level;
        uint8_t description = 0;
        ASSERT_TRUE(tuzTlsAlertParse(r.Payload, &level, &description));
        EXPECT_EQ(level, XTLS_ALERT_FATAL);
        // The name must be a specific one, which shows that the description byte the server sent
        // is in the library's table.
        EXPECT_STRNE(tuzTlsAlertName(description), "unknown_alert") << (int)description;
    }
}

}  // namespace
