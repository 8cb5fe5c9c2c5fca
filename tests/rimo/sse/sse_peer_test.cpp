// The event-stream parser and writer beside a plain python3 reader of the
// WHATWG rules (sse_reference.py): writer output, generated hostile streams
// and a stream served by python3's http.server over TCP are read by both,
// and the events must agree. The parser is fed in the pieces the bytes come
// in (random cuts, or as recv() hands them over).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "sse_test_util.h"

namespace {

// Compares event streams as lists of text lines, one line of hex fields per event. ours drives the
// tuz parser and returns such lines; reference sends a batch of streams through a python3 child
// and splits what it prints into one list per stream, so lists are matched by index. The tests on
// made-up streams build the whole batch before calling reference, so one child serves them all.
// Their generators have fixed seeds and go on to choose the cuts in ours, so an added or removed
// draw shifts all that follow.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive; a negative value would index before digits.
    // 0xc3 gives 12 and 3, so "c3".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The dash keeps four fields on the line when a value is empty. It cannot be mistaken for data, as
// a real "-" is written "2d".
std::string hexOrDash(const std::string &s) { return s.empty() ? "-" : hex(s); }

// An event in the reference reader's output form.
std::string eventLine(const std::string &type, const std::string &data, const std::string &id, uint64_t retry)
{
    return hexOrDash(type) + " " + hexOrDash(data) + " " + hexOrDash(id) + " " + std::to_string(retry);
}

using Events = std::vector<std::string>;

// The reference reader's events for each stream.
std::vector<Events> reference(const std::vector<std::string> &streams)
{
    std::string list = "sse_reference_input.txt";
    {
        FILE *f = fopen(list.c_str(), "w");
        // Hex keeps a stream with line ends or NULs on one line; an empty stream is an empty line.
        for (const std::string &s : streams)
            fprintf(f, "%s\n", hex(s).c_str());
        // Closing flushes the buffered lines, so it must come before the child opens the file.
        fclose(f);
    }
    std::string command = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/rimo/sse/sse_reference.py < " + list;
    FILE *pipe = popen(command.c_str(), "r");
    // Starts with one open list; an "end" line closes it and opens the next. Output of "A", "end",
    // "end" gives [A], [] and a spare [], which is dropped before returning.
    std::vector<Events> out(1);
    std::string line;
    for (int c; pipe && (c = fgetc(pipe)) != EOF;) {
        if (c != '\n') {
            line += char(c);
        } else if (line == "end") {
            out.emplace_back();
            line.clear();
        } else {
            out.back().push_back(line);
            line.clear();
        }
    }
    if (pipe)
        pclose(pipe);
    std::remove(list.c_str());
    // Removes the list opened by the last "end". With no pipe or no output this leaves nothing,
    // and the callers' size checks fail.
    out.pop_back();
    return out;
}

// Our events of a stream fed in random pieces, final with the last.
Events ours(const std::string &stream, std::mt19937 &random)
{
    Parser p;
    Events out;
    size_t at = 0;
    for (bool done = false; !done;) {
        // Draws 0 to 39 bytes, so empty pieces occur too. At 35 of 50 bytes a draw of 20 is cut to
        // 15, which reaches the end and makes the piece final.
        size_t n = std::min<size_t>(random() % 40, stream.size() - at);
        bool final = at + n == stream.size();
        xbytesview in{reinterpret_cast<const uint8_t *>(stream.data()) + at, n};
        // A piece can hold several events, so the rest of it is read again after a record. Other
        // statuses end the piece.
        for (;;) {
            size_t consumed = 0;
            rimosserecord r;
            rimossestatus st = tuzHttpSseParserRead(p, in, final, &consumed, &r, nullptr);
            // EXPECT records a failure but does not leave the function; the return after it does,
            // handing back the events so far.
            EXPECT_NE(st, RIMO_SSE_ERROR) << tuzErrorMessage(tuzGetError());
            if (st == RIMO_SSE_ERROR)
                return out;
            in.Data += consumed;
            in.Size -= consumed;
            if (st == RIMO_SSE_CLOSED)
                done = true;
            if (st != RIMO_SSE_RECORD)
                break;
            // Comment and retry records are passed over. A changed retry time still shows, because
            // later events carry it.
            if (r.Kind == RIMO_SSE_RECORD_EVENT)
                out.push_back(eventLine(text(r.Event), text(r.Data), text(r.Id), r.Retry));
        }
        // Advances by the full piece, not by the bytes consumed, and so relies on the parser
        // having taken all of it once it stops giving records.
        at += n;
    }
    return out;
}

// from must not be empty, since the index is taken modulo its size.
std::string pick(std::mt19937 &random, const std::vector<std::string> &from) { return from[random() % from.size()]; }

TEST(SsePeer, WriterOutputReadsTheSameInBothReaders)
{
    std::mt19937 random(107);
    // These serve as event types too, so none holds a CR or LF, which the writer refuses there;
    // lines of data are joined below. A NUL is allowed in data and type but not in an id, so ids
    // are made from numbers.
    const std::vector<std::string> texts = {"", "x", "hello world", "caf\xc3\xa9", "\xe2\x82\xac 5", "a:b",
                                            " lead", std::string("n\0l", 3), "\xf0\x9f\x98\x80", "tab\there"};
    std::vector<std::string> streams;
    std::vector<Events> expected;
    for (int s = 0; s < 40; ++s) {
        std::string stream;
        Events want;
        // lastId and retry mirror what a reader carries from one event to the next. They start
        // afresh with the stream, and 3000 has to equal the readers' own starting value.
        std::string lastId;
        uint64_t retry = 3000;
        for (int i = 0; i < 30; ++i) {
            if (random() % 6 == 0) {
                std::string comment = pick(random, texts) + (random() % 2 ? "\n" + pick(random, texts) : "");
                stream += commentText(comment);
                continue;
            }
            std::string data = pick(random, texts);
            for (unsigned k = random() % 3; k; --k)
                data += "\n" + pick(random, texts);
            std::string type = random() % 3 ? pick(random, texts) : std::string("upd\xc3\xa4te");
            std::string id = std::to_string(random() % 1000);
            // An empty id that is written out clears the last id again, which eventLine then shows
            // as "-".
            if (id == "0")
                id.clear();
            // Flags from 0 to 15 cover the combinations of the four field bits.
            rimosseevent e{sv(type), sv(data), sv(id), uint64_t(random() % 100000), uint32_t(random() % 16)};
            std::string wire = eventText(e);
            ASSERT_NE(wire, "!");
            stream += wire;
            // Id and retry are updated before the event is recorded, as it carries its own new
            // values, and also when it has no data. An event with just id 7 delivers nothing, yet
            // a following one with just data reports id 7.
            if (e.Flags & RIMO_SSE_EVENT_ID)
                lastId = id;
            if (e.Flags & RIMO_SSE_EVENT_RETRY)
                retry = e.Retry;
            if (e.Flags & RIMO_SSE_EVENT_DATA) {
                // An event field with an empty value counts as none, so the type falls back to
                // "message".
                bool typed = (e.Flags & RIMO_SSE_EVENT_TYPE) && !type.empty();
                want.push_back(eventLine(typed ? type : "message", data, lastId, retry));
            }
        }
        streams.push_back(stream);
        expected.push_back(want);
    }
    std::vector<Events> theirs = reference(streams);
    ASSERT_EQ(theirs.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        EXPECT_EQ(ours(streams[i], random), expected[i]);
        EXPECT_EQ(theirs[i], expected[i]);
    }
}

TEST(SsePeer, GeneratedStreamsReadTheSameInBothReaders)
{
    // Pieces of the format's syntax and of its traps: every line end, BOMs,
    // broken UTF-8, NUL, field names in other cases, retry values that are
    // not numbers.
    const std::vector<std::string> tokens = {
        "data", "data:", "data: ", "event:", "event: e", "id:", "id: 1", "id: 2", "retry:", "retry: 40", "retry: 4x",
        ":", ": c", "Data:", "x", " ", "\n", "\n", "\r", "\r\n", "\n\n", "\r\r", "\xEF\xBB\xBF", "\xEF\xBB", "\xff",
        "\xe2\x82", "\xc3\xa9", std::string("\0", 1), "::", "data:\xed\xa0\x80", "\xf4\x90\x80\x80"};
    std::mt19937 random(108);
    // Fixed cases go ahead of the random ones. Literals are split after the last \x escape because
    // an escape takes all hex digits that follow, and would swallow the "da" of "data".
    std::vector<std::string> streams = {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n",
                                        "data: a\r\ndata: b\r\n\r\n", "\xEF\xBB" "data: a\n\n"};
    for (int s = 0; s < 600; ++s) {
        std::string stream;
        for (unsigned n = 1 + random() % 40; n; --n)
            stream += pick(random, tokens);
        streams.push_back(stream);
    }
    std::vector<Events> theirs = reference(streams);
    ASSERT_EQ(theirs.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        // Traced as hex, since the streams hold control bytes and broken UTF-8.
        SCOPED_TRACE("stream " + hex(streams[i]));
        EXPECT_EQ(ours(streams[i], random), theirs[i]);
    }
}

// Reads the python origin's event stream over TCP, feeding every recv()
// piece of the body to the parser as it arrives.
TEST(SsePeer, StreamServedByPythonHttpServer)
{
    const int count = 200;
    std::string command = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/rimo/sse/sse_server.py " +
                          std::to_string(count);
    FILE *server = popen(command.c_str(), "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    // Waits on the pipe until the child has printed its port, which connect needs.
    ASSERT_EQ(fscanf(server, "%d", &port), 1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));

    Parser p;
    std::string head, body;
    Events events;
    size_t pieces = 0;
    rimossestatus st = RIMO_SSE_MORE;
    char buffer[173]; // small and odd, so pieces end anywhere in a line
    while (st != RIMO_SSE_CLOSED && st != RIMO_SSE_ERROR) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GE(n, 0);
        std::string piece(buffer, size_t(n));
        // Searching all of head, not just the new piece, finds a blank line split between two
        // recv() calls. What follows it in the same piece is the first of the body and may be
        // empty.
        if (head.find("\r\n\r\n") == std::string::npos) {
            ASSERT_GT(n, 0) << "the response ended inside its head";
            head += piece;
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            piece = head.substr(end + 4);
            head.resize(end + 4);
        }
        body += piece;
        ++pieces;
        xbytesview in = bv(piece);
        // The body runs at least once, so the empty piece at the end of the connection still
        // reaches the parser, marked final by n == 0.
        do {
            size_t consumed = 0;
            rimosserecord r;
            st = tuzHttpSseParserRead(p, in, n == 0, &consumed, &r, nullptr);
            in.Data += consumed;
            in.Size -= consumed;
            if (r.Kind == RIMO_SSE_RECORD_EVENT)
                events.push_back(eventLine(text(r.Event), text(r.Data), text(r.Id), r.Retry));
        } while (st == RIMO_SSE_RECORD);
    }
    // pclose waits for the child to exit, so our end of the connection is closed first.
    close(fd);
    pclose(server);
    ASSERT_EQ(st, RIMO_SSE_CLOSED) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.0 200"), 0) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    EXPECT_GT(pieces, 10u);
    ASSERT_EQ(events.size(), size_t(count));
    EXPECT_EQ(events[0], eventLine("tick", "{\"n\": 0, \"text\": \"caf\xc3\xa9 \xe2\x82\xac\"}\nsecond line", "0", 2500));
    EXPECT_EQ(events[count - 1],
              eventLine("message", "{\"n\": 199, \"text\": \"caf\xc3\xa9 \xe2\x82\xac\"}", "199", 2500));
    EXPECT_EQ(text(tuzHttpSseParserLastEventId(p)), "199");
    // The reference gets the joined body, so agreement also shows that the cuts made by recv() did
    // not matter.
    std::vector<Events> theirs = reference({body});
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(events, theirs[0]);
}

}  // namespace
