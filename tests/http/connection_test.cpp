// SPDX-License-Identifier: Apache-2.0
#include "http/connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_reader.h"
#include "http/handler.h"
#include "http/response_writer.h"
#include "logging/logger.h"
#include "support/http_text.h"
#include "support/log_capture.h"
#include "support/test_io.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Runs serveConnection over an in-memory stream with scripted input and checks the exact bytes
// answered, the way the connection closed and how much input it left alone. A Peer joins the
// stream, a ProbeHandler and the connection's task; tests fill the input, call run, and may then
// send more or end the input while the task waits. Expected answers are whole strings with the
// date masked. Most cases sit in tables whose rows differ in request framing, limits or failures,
// and the handler's paths choose what happens to the request body and the answer.
constexpr std::string_view kProbeBody = R"({"success":true})";
// This is 1052672 bytes. A head of exactly this size is served and one byte more is answered with
// 431, as the HeadBudget tests show.
constexpr std::size_t kBudget = 1048576 + 4096;

// Answers like the health handler, except for a few paths that exercise the connection.
class ProbeHandler : public Handler {
public:
    // Counted before any path can throw, so a request whose handler fails is included.
    int calls = 0;
    // Stored as strings because the target is a view into the head, which need not last beyond the
    // request.
    std::vector<std::string> targets;
    std::string bodyRead; // what /read took from the request body
    // Must be set before a request for /wait is run, since that path dereferences it without a
    // check.
    io::Stream* waitOn = nullptr; // what /wait waits on before it answers

    // The path picks the behaviour. Paths that do not return on their own, such as /wait and
    // /read, fall through to the health answer at the end, so their tests can expect kHealth.
    io::Task<void> serve(ResponseWriter& w, const Request& r) override {
        ++calls;
        targets.emplace_back(r.target);
        if (r.path == "/throw") throw std::runtime_error("boom");
        // Fails after a field and body text have been written, to show that an answer under way is
        // dropped when the handler throws.
        if (r.path == "/throw-late") {
            w.header().set("Content-Type", "text/plain");
            w.writeBody("never sent");
            throw std::logic_error("late");
        }
        // An int has no what() and is not a std::exception, so a handler for that type alone would
        // miss it.
        if (r.path == "/throw-odd") throw 42;
        if (r.path == "/wait") co_await io::WaitReadable{*waitOn};
        // The answer is written before the first read of the body, the order in which no 100
        // Continue may be sent any more.
        if (r.path == "/answer-then-read") {
            w.header().set("Content-Type", "application/json");
            w.writeBody(kProbeBody);
        }
        if (r.path == "/read" || r.path == "/answer-then-read") {
            char buffer[1000];
            for (;;) {
                BodyRead got = co_await r.body->read(buffer);
                // Appended before the flags are looked at, because a read may report bytes and the
                // end together.
                bodyRead.append(buffer, got.bytes);
                if (got.ended || got.failed) break;
            }
        }
        // The answer has already been written above; falling through would write the body a second
        // time.
        if (r.path == "/answer-then-read") co_return;
        if (r.path == "/read-then-echo") {
            // The head's views are read only after the whole body has been.
            char buffer[1000];
            std::size_t bytes = 0;
            for (;;) {
                BodyRead got = co_await r.body->read(buffer);
                bytes += got.bytes;
                if (got.ended || got.failed) break;
            }
            // Method, target and field are looked up after the body has gone through the
            // connection, so the text comes out wrong if reading the body moved or overwrote the
            // head. A missing X-Echo shows as "-".
            std::string said = std::string(r.method) + " " + std::string(r.target) + " " +
                               std::string(r.fields.first("X-Echo").value_or("-")) + " " +
                               std::to_string(bytes);
            w.header().set("Content-Type", "text/plain");
            w.writeBody(said);
            co_return;
        }
        if (r.path == "/large") {
            w.header().set("Content-Type", "text/plain");
            // No length is declared for these 3000 bytes, so the connection has to choose the
            // framing: chunked on 1.1, and running to the close on 1.0.
            w.writeBody(std::string(3000, 'x'));
            co_return;
        }
        if (r.path == "/short") {
            w.header().set("Content-Type", "text/plain");
            // Ten bytes are promised and five written, so the peer could not tell where a
            // following answer starts; the connection has to end.
            w.header().set("Content-Length", "10");
            w.writeBody("12345");
            co_return;
        }
        if (r.path.starts_with("/echo/")) {
            w.header().set("Content-Type", "text/plain");
            // Drops the six characters of "/echo/", so /echo/17 answers "17".
            w.writeBody(r.path.substr(6));
            co_return;
        }
        w.header().set("Content-Type", "application/json");
        w.setStatus(200);
        w.writeBody(kProbeBody);
    }
};

// Worked out by Peer::closing from the finished task, the stream's shutdown flag and its recorded
// sleeps.
enum class Closing {
    Open,      // still waiting for the peer
    Immediate, // ended without shutting the sending side down
    Graceful,  // shut down the sending side, then waited 500 ms
};

// One connection over scripted input.
struct Peer {
    testing_io::MemoryStream stream;
    ProbeHandler handler;
    // Declared after the stream and the handler because it is started with both. Members are
    // destroyed in reverse order, so the task goes before the objects it uses.
    io::Task<void> serving{serveConnection(stream, handler)};

    // With peerEnds false the input just stops, as with a silent peer. A connection that still
    // finishes has then closed by its own decision and not because the input ended.
    explicit Peer(std::vector<std::string> pieces, bool peerEnds = true) {
        for (std::string& piece : pieces)
            stream.input.push_back(std::move(piece));
        stream.endAfterInput = peerEnds;
    }
    // Tests expect true where the connection has finished and false where it still waits for the
    // peer.
    bool run() { return testing_io::runScript(stream, serving); }
    std::string answers() const { return testing_io::maskDates(stream.output); }
    // Counts what is still in the stream. Bytes the connection has taken into its own buffer are
    // not included, even if it never used them.
    std::size_t unread() const {
        std::size_t n = 0;
        for (const std::string& piece : stream.input)
            n += piece.size();
        return n;
    }
    Closing closing() const {
        // Comes first because the shutdown flag and the sleeps say how a connection closed only
        // once its task has finished.
        if (!serving.done()) return Closing::Open;
        if (!stream.shutdown) {
            // Waiting belongs to the graceful close alone, so a connection that never shut down
            // its sending side must not have slept.
            EXPECT_TRUE(stream.sleeps.empty());
            return Closing::Immediate;
        }
        EXPECT_EQ(stream.sleeps, std::vector<std::chrono::milliseconds>{500ms});
        // Output that grew after the shutdown would be bytes sent behind the announced end of the
        // stream.
        EXPECT_EQ(stream.outputAtShutdown, stream.output.size()) << "bytes written after the shutdown";
        return Closing::Graceful;
    }
};

// Cuts the bytes into pieces of the given size with a shorter last one: 5000 bytes become 4096 and
// 904. Empty input gives no pieces at all.
std::vector<std::string> inPieces(std::string_view bytes, std::size_t size = 4096) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += size)
        pieces.emplace_back(bytes.substr(at, size));
    return pieces;
}

// Lets table rows join a head, a cut-up body and a following request in one expression. The left
// side is taken by value, so it can be extended and returned without changing the caller's list.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kGet = "GET /health HTTP/1.1\r\nHost: example.com\r\n\r\n";
const std::string kGetClose = "GET /health HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n";
// Version 1.0 needs no Host and closes unless keep-alive is asked for, so these two requests leave
// it out.
const std::string kGet10 = "GET /health HTTP/1.0\r\n\r\n";
const std::string kGet10KeepAlive = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";

// The length 16 is the size of kProbeBody. Fields must stand in exactly this order, since answers
// are compared as whole strings.
const std::string kHealth =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 16\r\n\r\n" +
    std::string(kProbeBody);
const std::string kHealthClose = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                                 "Content-Length: 16\r\nConnection: close\r\n\r\n" +
                                 std::string(kProbeBody);
// A plain 1.0 answer carries no Connection field although the connection closes after it, as that
// is the default for 1.0.
const std::string kHealth10 =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 16\r\n\r\n" +
    std::string(kProbeBody);
const std::string kHealth10KeepAlive = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                                       "Content-Length: 16\r\nConnection: keep-alive\r\n\r\n" +
                                       std::string(kProbeBody);

// The answer expected from /echo/ and from /read-then-echo, with the length taken from the text:
// echo("17") says Content-Length: 2.
std::string echo(std::string_view what) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: " +
           std::to_string(what.size()) + "\r\n\r\n" + std::string(what);
}

// The given fields must each end in CR LF, as the empty line that closes the head is added here.
// The path is /health, where the handler never touches the body and the connection has to deal
// with it.
std::string post(std::string_view fields, std::string_view body = {}, std::string_view version = "HTTP/1.1") {
    return "POST /health " + std::string(version) + "\r\nHost: example.com\r\n" + std::string(fields) +
           "\r\n" + std::string(body);
}

// --- Requests that are served ---

struct ServedRow {
    std::string label;
    std::vector<std::string> pieces;
    std::string answers;
    Closing closing;
    // Defaults to zero, so a row that leaves it out still claims that all input was taken.
    std::size_t unread = 0; // input the connection never read
};

TEST(Serving, KeepAliveSequences) {
    // Requests that must not be served stand as later pieces and are counted by the last column.
    // HEAD expects the health answer without its final 16 bytes but with the same Content-Length,
    // and the chunk size bb8 is 3000 in hex.
    const ServedRow rows[] = {
        {"two requests, two reads, then the peer ends", {kGet, kGet}, kHealth + kHealth, Closing::Immediate},
        {"HEAD then GET",
         {"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", kGet},
         kHealth.substr(0, kHealth.size() - 16) + kHealth,
         Closing::Immediate},
        {"1.1 Connection: close ends the connection",
         {kGet, kGetClose, kGet},
         kHealth + kHealthClose,
         Closing::Immediate,
         kGet.size()},
        {"1.0 keep-alive stays, plain 1.0 ends",
         {kGet10KeepAlive, kGet10, kGet},
         kHealth10KeepAlive + kHealth10,
         Closing::Immediate,
         kGet.size()},
        {"version 1.2 is served as 1.1",
         {"GET /health HTTP/1.2\r\nHost: x\r\n\r\n", kGet},
         kHealth + kHealth,
         Closing::Immediate},
        {"1.0 without Host is served", {"GET /health HTTP/1.0\r\n\r\n"}, kHealth10, Closing::Immediate},
        {"CONNECT without Host is served, and nothing after it",
         {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", kGet},
         kHealthClose,
         Closing::Graceful,
         kGet.size()},
        {"a chunked answer keeps the connection",
         {"GET /large HTTP/1.1\r\nHost: x\r\n\r\n", kGet},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"
         "bb8\r\n" +
             std::string(3000, 'x') + "\r\n0\r\n\r\n" + kHealth,
         Closing::Immediate},
        {"1.0 answer without length runs to the close",
         {"GET /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kGet},
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + std::string(3000, 'x'),
         Closing::Immediate,
         kGet.size()},
        {"fewer body bytes than the declared length end the connection",
         {"GET /short HTTP/1.1\r\nHost: x\r\n\r\n", kGet},
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n12345",
         Closing::Immediate,
         kGet.size()},
        {"the HTTP/2 preface is answered once, the rest never read",
         {"PRI * HTTP/2.0\r\n\r\n", "SM\r\n\r\n"},
         kHealthClose,
         Closing::Immediate,
         6},
        {"a body read by the handler, then the next request",
         {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel", "lo" + kGet},
         kHealth + kHealth,
         Closing::Immediate},
        {"a chunked body read by the handler",
         {"POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n",
          "2\r\nlo\r\n0\r\n\r\n", kGet},
         kHealth + kHealth,
         Closing::Immediate},
        {"a chunked body read in one-byte pieces",
         std::vector<std::string>{"POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"} +
             inPieces("3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nTrailer: 1\r\n\r\n", 1) +
             std::vector<std::string>{kGet},
         kHealth + kHealth, Closing::Immediate},
        {"an unread chunked body discarded in one-byte pieces",
         std::vector<std::string>{"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"} +
             inPieces("3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 1) + std::vector<std::string>{kGet},
         kHealth + kHealth, Closing::Immediate},
        {"PRI * HTTP/2.0 with fields is an ordinary request",
         {"PRI * HTTP/2.0\r\nHost: x\r\n\r\n", kGet},
         kHealth + kHealth,
         Closing::Immediate},
        {"an idle kept connection stays open", {kGet}, kHealth, Closing::Open},
    };
    for (const ServedRow& row : rows) {
        SCOPED_TRACE(row.label);
        // The peer keeps its side open just for the row that expects an idle connection; elsewhere
        // the end of input lets a kept connection finish.
        Peer peer(row.pieces, row.closing != Closing::Open);
        // The result is not checked because it differs between rows; closing() reports the same
        // thing below.
        peer.run();
        EXPECT_EQ(peer.answers(), row.answers);
        EXPECT_EQ(peer.closing(), row.closing);
        EXPECT_EQ(peer.unread(), row.unread);
    }
}

// Framing that a front end may read otherwise: the request is answered as framed here, and then
// the connection closes, sending the end of the stream and leaving the peer time to read the
// answer before the close (unread bytes would make it a reset). Nothing behind it is read as a
// request. A close token beside an HTTP/1.0 keep-alive closes as any close does.
TEST(Serving, NothingIsReadBehindDoubtfulFraming) {
    // The two framings disagree here. Going by the length of 4, the body is "1c\r\n" and GET
    // /smuggled starts a new request; going by the chunked coding, the same text is chunk data.
    const std::string smuggling10 =
        "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n";
    const std::string smuggled = "1c\r\nGET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n\r\n0\r\n\r\n";
    // The unread column shows how far the connection went. With a coding and a length on 1.1, the
    // chunked body is read and just kGet remains; with a folded length, the ten digits stay unread
    // as well.
    const ServedRow rows[] = {
        {"a coding on 1.0 beside a length", {smuggling10, smuggled}, kHealth10, Closing::Graceful, smuggled.size()},
        {"a coding on 1.0 alone",
         {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n", kGet},
         kHealth10,
         Closing::Graceful,
         kGet.size()},
        {"a coding and a length on 1.1: the chunked body is read, nothing after it",
         {post("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n"), "0\r\n\r\n", kGet},
         kHealthClose,
         Closing::Graceful,
         kGet.size()},
        {"an empty length", {post("Content-Length:\r\n"), kGet}, kHealthClose, Closing::Graceful, kGet.size()},
        {"a length folded over two lines",
         {post("Content-Length:\r\n 10\r\n"), "0123456789", kGet},
         kHealthClose,
         Closing::Graceful,
         10 + kGet.size()},
        {"CONNECT", {"CONNECT /health HTTP/1.1\r\nHost: x\r\n\r\n", kGet}, kHealthClose, Closing::Graceful,
         kGet.size()},
        {"1.0 keep-alive beside close in one value",
         {"GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", kGet10KeepAlive},
         kHealth10,
         Closing::Immediate,
         kGet10KeepAlive.size()},
        {"1.0 keep-alive and close in two fields",
         {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", kGet10KeepAlive},
         kHealth10,
         Closing::Immediate,
         kGet10KeepAlive.size()},
    };
    for (const ServedRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(row.pieces, false);
        // The peer never ends its side, so finishing proves that the connection closed although
        // keep-alive was asked for or implied.
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.answers(), row.answers);
        // A second call would mean that bytes behind the request were taken for another one.
        EXPECT_EQ(peer.handler.calls, 1);
        EXPECT_EQ(peer.closing(), row.closing);
        EXPECT_EQ(peer.unread(), row.unread);
    }
}

// The last answer may be held back to leave with the end of the stream, but a close with unread
// bytes in the socket is a reset that would throw it away: only a request read to its end, with
// nothing after it, lets the answer wait. With bytes left unread, the sending side is shut down
// after the answer and the peer given time to read it before the close; a refused head is closed
// at once.
TEST(Serving, TheLastAnswerWaitsForTheEndOnlyWhenNothingIsLeftToRead) {
    const std::string chunkedClose = post("Connection: close\r\nTransfer-Encoding: chunked\r\n");
    struct Case {
        std::string label;
        std::vector<std::string> pieces;
        // Whether the stream is told that the end follows the answer, so that both can leave
        // together.
        bool mayWait;
        Closing closing;
    };
    // What counts is input the connection knows about. kGet in the same piece as kGetClose is
    // already buffered and forces the graceful close, whereas in KeepAliveSequences it comes as a
    // later piece and the close is immediate.
    const Case cases[] = {
        {"1.1 with Connection: close", {kGetClose}, true, Closing::Immediate},
        {"plain 1.0", {kGet10}, true, Closing::Immediate},
        {"a chunked body read on to its end", {chunkedClose, "3\r\nabc\r\n0\r\n\r\n"}, true, Closing::Immediate},
        {"a request already buffered behind it", {kGetClose + kGet}, false, Closing::Graceful},
        {"a body left unread", {post("Connection: close\r\nContent-Length: 1000\r\n"), std::string(1000, 'b')}, false,
         Closing::Graceful},
        {"a refused head", {"GET /health HTTP/1.1\r\n\r\n"}, false, Closing::Immediate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Peer peer(c.pieces, false);
        peer.run();
        EXPECT_EQ(peer.closing(), c.closing);
        EXPECT_EQ(peer.stream.endAnnounced, c.mayWait);
    }
}

TEST(Serving, TheHandlerSeesTheBodyAndThePrefaceTarget) {
    // The body arrives partly with the head and partly in a second piece, and the handler must see
    // both parts joined.
    Peer reading({"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel", "lo"});
    reading.run();
    EXPECT_EQ(reading.handler.bodyRead, "hello");

    // The preface has no Host and yet reaches the handler, with "*" as its target; the bytes
    // behind it must not add a second target.
    Peer preface({"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"});
    preface.run();
    EXPECT_EQ(preface.handler.targets, std::vector<std::string>{"*"});
}

// A head is read where it lies in the read buffer and stays there while its body is read: one
// that fills the buffer to its end, or outgrows it, leaves the body to be read elsewhere.
TEST(Serving, TheHeadStaysWhereItLiesWhileItsBodyIsRead) {
    // The sizes lie closely around 4096, where a head just fits or just fails to fit a block of
    // that size, with some far below and above it.
    for (std::size_t headSize : {200, 4000, 4095, 4096, 4097, 5000, 9000, 70000}) {
        for (std::size_t bodySize : {0, 1, 100, 5000}) {
            SCOPED_TRACE(std::to_string(headSize) + " byte head, " + std::to_string(bodySize) + " byte body");
            std::string start =
                "POST /read-then-echo HTTP/1.1\r\nHost: h\r\nX-Echo: seen\r\nContent-Length: " +
                std::to_string(bodySize) + "\r\nX-Pad: ";
            // The 4 stands for the closing CR LF CR LF. The start is at most 83 bytes here, so
            // even a 200 byte head leaves a positive padding length.
            std::string head = start + std::string(headSize - start.size() - 4, 'p') + "\r\n\r\n";
            // Stops the test if the padding is miscounted, because the sizes next to 4096 would
            // then no longer test the boundary.
            ASSERT_EQ(head.size(), headSize);
            std::string request = head + std::string(bodySize, 'b');
            std::string said = "POST /read-then-echo seen " + std::to_string(bodySize);
            // Pieces of 7 bytes cut names, values and line ends apart, while pieces of 4096 bring
            // body bytes along with the end of a head.
            for (std::size_t piece : {std::size_t{4096}, std::size_t{1000}, std::size_t{7}}) {
                // The request is sent twice so that a second head is also read from wherever the
                // first request's bytes ended.
                Peer peer(inPieces(request + request + kGetClose, piece));
                peer.run();
                EXPECT_EQ(peer.answers(), echo(said) + echo(said) + kHealthClose) << "in pieces of " << piece;
            }
        }
    }
}

TEST(Serving, EachAnswerLeavesInOneWrite) {
    Peer peer({kGet, kGet});
    EXPECT_TRUE(peer.run());
    // Counted on the raw output, where the date takes 29 characters: 108 bytes of head, including
    // the empty line, and 16 of body make 124.
    EXPECT_EQ(peer.stream.writeSizes, (std::vector<std::size_t>{124, 124}));
}

TEST(Serving, PipelinedRequestsAreAnsweredInOrderInOneWrite) {
    Peer peer({"GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/2 HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /echo/3 HTTP/1.1\r\nHost: x\r\n\r\n"});
    EXPECT_TRUE(peer.run());
    EXPECT_EQ(peer.answers(), echo("1") + echo("2") + echo("3"));
    // A single entry equal to the whole output means that the three answers were gathered and sent
    // together.
    EXPECT_EQ(peer.stream.writeSizes, std::vector<std::size_t>{peer.stream.output.size()});
}

TEST(Serving, AnAnswerNeverWaitsBehindARead) {
    // The second request is still incomplete: the first answer must leave before the wait.
    Peer peer({kGet + "GET /echo/2 HTTP/1.1\r\nHo"}, false);
    // Returns false because the second head is cut inside "Host"; the next line shows that the
    // first answer has left all the same.
    EXPECT_FALSE(peer.run());
    EXPECT_EQ(peer.answers(), kHealth);
    // Completes the cut field name. The waiting connection carries on within this call, so the
    // second answer can be checked right after it.
    peer.stream.send("st: x\r\n\r\n");
    EXPECT_EQ(peer.answers(), kHealth + echo("2"));
    peer.stream.end();
    EXPECT_EQ(peer.closing(), Closing::Immediate);
}

// A handler may wait for anything, even for a request without a body: the connection waits with
// it, and the requests behind it are answered after it, in order.
TEST(Serving, AHandlerThatWaitsOnARequestWithoutABody) {
    Peer peer({"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}, false);
    // Set between construction and run, before the handler can reach the wait.
    peer.handler.waitOn = &peer.stream;
    EXPECT_FALSE(peer.run());
    EXPECT_TRUE(peer.stream.waiting());
    // Nothing may be sent for a request whose handler has not finished.
    EXPECT_EQ(peer.answers(), "");
    // These bytes do two jobs: they make the stream readable, which wakes the handler, and they
    // stay in place to be served as the next request.
    peer.stream.send(kGet);
    EXPECT_EQ(peer.answers(), kHealth + kHealth);
    EXPECT_EQ(peer.handler.targets, (std::vector<std::string>{"/wait", "/health"}));
    peer.stream.end();
    EXPECT_EQ(peer.closing(), Closing::Immediate);
}

TEST(Serving, ManyPipelinedRequestsAllAnswered) {
    std::string all;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        all += "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        expected += echo(std::to_string(i));
    }
    // Pieces of 1000 bytes do not line up with the requests, so heads are cut at many different
    // places along the way.
    Peer peer(inPieces(all, 1000));
    EXPECT_TRUE(peer.run());
    EXPECT_EQ(peer.answers(), expected);
}

TEST(Serving, PartialWritesStillDeliverEveryByte) {
    Peer peer({kGet + kGet, "GET /large HTTP/1.1\r\nHost: x\r\n\r\n"});
    // Answers are far longer than 7 bytes, so the connection has to go on from where a short write
    // stopped, for plain and chunked answers alike.
    peer.stream.writeChunk = 7;
    EXPECT_TRUE(peer.run());
    EXPECT_EQ(peer.answers(), kHealth + kHealth +
                                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                                  std::string(3000, 'x') + "\r\n0\r\n\r\n");
}

// --- Refusals ---

const std::string kPlain400 = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                              "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
// These refusals are fixed texts with neither Date nor Content-Length: the body ends with the
// connection. The detail stands both in the status line and in the body.
const std::string kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
    "header";
const std::string kMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header";
const std::string kInvalidName =
    "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name";
const std::string k505 =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: "
    "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: "
    "unsupported protocol version";
// Unlike the other refusals, the body does not repeat the status line but names the reason.
const std::string k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nUnsupported transfer encoding";
const std::string k431 = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                         "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

struct RefusalRow {
    std::string label;
    std::vector<std::string> pieces;
    std::string answer;
    bool peerEnds = true; // false: the peer sends nothing more and keeps its side open
};

TEST(Refusals, EachCheckInOrderWithItsFixedAnswer) {
    // The closing rows pin the order of the checks: malformed lines, a second Host and the
    // transfer coding come before the version, the version before a missing Host, and Host faults
    // before a bad field name. Moving a check changes which answer such a head gets.
    const RefusalRow rows[] = {
        {"a field line without a colon", {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n"}, kPlain400},
        {"two Host fields", {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"}, kPlain400},
        {"version in lower case", {"GET / http/1.1\r\nHost: x\r\n\r\n"}, kPlain400},
        {"two digits after the point", {"GET / HTTP/1.10\r\nHost: x\r\n\r\n"}, kPlain400},
        {"two different Content-Length values",
         {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
         kPlain400},
        {"a Content-Length with a sign",
         {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n"},
         kPlain400},
        {"a Content-Length with a letter",
         {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1a\r\n\r\n"},
         kPlain400},
        {"an empty line where the request line is due", {"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"}, kPlain400},
        {"the first field line starts with a space", {"GET / HTTP/1.1\r\n Host: x\r\n\r\n"}, kPlain400},
        {"a control byte in a value",
         {std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n")},
         kPlain400},
        {"the peer ends after the request line", {"GET / HTTP/1.1\r\n"}, kPlain400},
        {"the peer ends inside the request line", {"GET /hea"}, kPlain400},
        {"the peer half-closes in the middle of the fields",
         {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1"},
         kPlain400},
        {"a bad line is answered without waiting for the rest",
         {"GET / HTTP/1.1\r\nbad line\r\n"},
         kPlain400,
         false},
        {"a bad request line is answered at once", {"GET /\r\n"}, kPlain400, false},
        {"1.1 without Host", {"GET / HTTP/1.1\r\n\r\n"}, kMissingHost},
        {"Host with a space", {"GET / HTTP/1.1\r\nHost: exa mple.com\r\n\r\n"}, kMalformedHost},
        {"Host with a slash", {"GET / HTTP/1.1\r\nHost: example.com/x\r\n\r\n"}, kMalformedHost},
        {"Host with an at sign", {"GET / HTTP/1.1\r\nHost: user@example.com\r\n\r\n"}, kMalformedHost},
        {"a field name with a space", {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n"}, kInvalidName},
        {"the detail line says HTTP/1.1 for a 1.0 request",
         {"GET / HTTP/1.0\r\nBad Name: 1\r\n\r\n"},
         kInvalidName},
        {"version 2.0 with GET", {"GET / HTTP/2.0\r\nHost: x\r\n\r\n"}, k505},
        {"version 0.9", {"GET / HTTP/0.9\r\nHost: x\r\n\r\n"}, k505},
        {"PRI * HTTP/2.0 with fields needs a Host", {"PRI * HTTP/2.0\r\nX: 1\r\n\r\n"}, kMissingHost},
        {"a transfer coding other than chunked",
         {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
         k501},
        {"two Transfer-Encoding fields",
         {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
         k501},
        // Where a head breaks several rules, the first check decides.
        {"a malformed line beats a bad name",
         {"GET / HTTP/2.0\r\nBad Name: 1\r\nNoColon\r\n\r\n"},
         kPlain400},
        {"two Host fields beat the version", {"GET / HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n"}, kPlain400},
        {"the transfer coding beats the version",
         {"GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n"},
         k501},
        {"the version beats a missing Host", {"GET / HTTP/3.0\r\n\r\n"}, k505},
        {"a missing Host beats a bad name", {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n"}, kMissingHost},
        {"a malformed Host beats a bad name",
         {"GET / HTTP/1.1\r\nBad Name: 1\r\nHost: a b\r\n\r\n"},
         kMalformedHost},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(row.pieces, row.peerEnds);
        // For the rows whose peer stays silent, finishing shows that the refusal went out without
        // waiting for the end of the head.
        EXPECT_TRUE(peer.run());
        // Compared without masking, since these answers carry no date.
        EXPECT_EQ(peer.stream.output, row.answer);
        EXPECT_EQ(peer.stream.writeSizes.size(), 1u) << "a refusal leaves in one piece";
        EXPECT_EQ(peer.closing(), Closing::Immediate);
        EXPECT_EQ(peer.handler.calls, 0);
    }
}

TEST(Refusals, NothingReadAfterARefusedHead) {
    // The refused head shares its piece with a complete request, and another one waits in the next
    // piece; neither may be answered.
    Peer peer({"GET / HTTP/1.1\r\n\r\n" + kGet, kGet});
    EXPECT_TRUE(peer.run());
    EXPECT_EQ(peer.stream.output, kMissingHost);
    // The kGet of the first piece was taken together with the refused head and is not counted, so
    // just the second piece remains.
    EXPECT_EQ(peer.unread(), kGet.size());
}

TEST(Refusals, AnswersAlreadyQueuedLeaveBeforeTheRefusal) {
    Peer peer({kGet + "GET / HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(peer.run());
    // The good request's answer is still queued when the second head is refused, and must go out
    // first to keep the order.
    EXPECT_EQ(peer.answers(), kHealth + kMissingHost);
    EXPECT_EQ(peer.closing(), Closing::Immediate);
}

// A head of `total` bytes: a request line, Host, one padding field and then `tail`.
std::string paddedHead(std::size_t total, std::string_view tail = "\r\n\r\n") {
    std::string head = "GET /health HTTP/1.1\r\nHost: example.com\r\nX-Pad: ";
    // The padding fills whatever the fixed start and the tail leave. At the budget that is 1052672
    // - 48 - 4 = 1052620 characters. The total must be at least the size of those two parts, as
    // the subtraction is unsigned.
    head.append(total - head.size() - tail.size(), 'p');
    head.append(tail);
    return head;
}

struct BudgetRow {
    std::string label;
    std::string head;
    std::string answer;
    Closing closing;
};

TEST(HeadBudget, BothSidesOfTheLimit) {
    // The pairs differ by one byte. A complete head that ends at the budget is served, while a
    // faulty or unfinished one of the same size gets 431; a byte earlier, the same fault gets the
    // plain 400.
    const BudgetRow rows[] = {
        {"a head of exactly the budget is served", paddedHead(kBudget), kHealth, Closing::Immediate},
        {"one byte more is too large", paddedHead(kBudget + 1), k431, Closing::Graceful},
        // Once the budget is spent, whatever went wrong is reported as too large.
        {"a bad line that ends at the budget", paddedHead(kBudget, "\r\nNoColon\r\n"), k431,
         Closing::Graceful},
        {"a bad line that ends a byte earlier", paddedHead(kBudget - 1, "\r\nNoColon\r\n"), kPlain400,
         Closing::Immediate},
        {"an unfinished head that the peer ends at the budget", paddedHead(kBudget, "\r\nX-B: 1"), k431,
         Closing::Graceful},
        {"an unfinished head that the peer ends a byte earlier", paddedHead(kBudget - 1, "\r\nX-B: 1"),
         kPlain400, Closing::Immediate},
    };
    for (const BudgetRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(inPieces(row.head));
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.answers(), row.answer);
        EXPECT_EQ(peer.closing(), row.closing);
        // Never a byte beyond the budget is taken for a head.
        EXPECT_LE(peer.stream.taken, kBudget);
    }
}

TEST(HeadBudget, TooLargeHeadTakesNoMoreThanTheBudget) {
    Peer peer(inPieces(paddedHead(2 * kBudget)));
    EXPECT_TRUE(peer.run());
    EXPECT_EQ(peer.stream.output, k431);
    // Exact on purpose: with twice the budget on offer, the connection must use up the whole
    // budget before refusing and then stop.
    EXPECT_EQ(peer.stream.taken, kBudget);
    EXPECT_EQ(peer.handler.calls, 0);
}

TEST(HeadBudget, PipelinedBytesAlreadyBufferedDoNotCount) {
    // The first read brings the first request and the start of the second head.
    constexpr std::size_t kAhead = 1000;
    // The budget limits what is read for a head, not its length. A second head with 1000 bytes
    // already buffered may be 1052672 + 1000 = 1053672 bytes long, and one byte more is refused.
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra == 0 ? "budget plus the buffered bytes: served" : "one more: too large");
        std::string second = paddedHead(kBudget + kAhead + extra);
        // The first piece holds kGet and the first 1000 bytes of the second head, 1043 bytes in
        // all, so that part arrives while the first request is being read.
        Peer peer(std::vector<std::string>{kGet + second.substr(0, kAhead)} +
                  inPieces(second.substr(kAhead)));
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.answers(), kHealth + (extra == 0 ? kHealth : k431));
        EXPECT_EQ(peer.closing(), extra == 0 ? Closing::Immediate : Closing::Graceful);
    }
}

// --- Line ends after a POST ---

TEST(LineEndsAfterPost, UpToFourAreSkipped) {
    const std::string post3 = post("Content-Length: 3\r\n", "abc");
    // Bytes are counted, not pairs, so CR LF CR LF uses up the allowance just as four LFs do. A
    // fifth is taken as an empty request line and refused. The allowance follows from the previous
    // method, so a GET after the POST ends it.
    const ServedRow rows[] = {
        {"CR LF after the body", {post3 + "\r\n" + kGet}, kHealth + kHealth, Closing::Immediate},
        {"four line-end bytes", {post3 + "\r\n\r\n" + kGet}, kHealth + kHealth, Closing::Immediate},
        {"four bare LFs across reads",
         {post3 + "\n\n", "\n\n" + kGet},
         kHealth + kHealth,
         Closing::Immediate},
        {"a fifth is an empty request line",
         {post3 + "\r\n\r\n\n", kGet},
         kHealth + kPlain400,
         Closing::Immediate,
         kGet.size()},
        {"not after GET", {kGet + "\r\n", kGet}, kHealth + kPlain400, Closing::Immediate, kGet.size()},
        {"only the method just before counts",
         {post3 + "\r\n" + kGet + "\r\n", kGet},
         kHealth + kHealth + kPlain400,
         Closing::Immediate,
         kGet.size()},
        {"line ends and then the end: a silent close", {post3 + "\r\n"}, kHealth, Closing::Immediate},
    };
    for (const ServedRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(row.pieces);
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.answers(), row.answers);
        EXPECT_EQ(peer.closing(), row.closing);
        EXPECT_EQ(peer.unread(), row.unread);
    }
}

// --- Silent closes ---

struct SilentRow {
    std::string label;
    std::vector<std::string> pieces;
    // The errno value that ends the input, or 0 for an ordinary end.
    int readError;
    std::string answers;
};

TEST(SilentClose, NothingIsWritten) {
    // A reset differs from an end here: "GET /hea" followed by an ordinary end is answered with
    // 400 in the refusal table, but after a reset nobody is left to read an answer. Answers to
    // earlier complete requests were sent before and remain.
    const SilentRow rows[] = {
        {"the peer connects and closes", {}, 0, ""},
        {"a reset before any byte", {}, ECONNRESET, ""},
        {"a reset in the middle of a head", {"GET /health HTTP/1.1\r\nHo"}, ECONNRESET, ""},
        {"a reset in the middle of the request line", {"GET /hea"}, ECONNRESET, ""},
        {"a reset in the middle of the second head", {kGet, "GET /he"}, ECONNRESET, kHealth},
        {"the peer ends between requests", {kGet}, 0, kHealth},
        {"a reset between requests", {kGet}, ECONNRESET, kHealth},
    };
    for (const SilentRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(row.pieces);
        // Set before run, so the connection meets the error as soon as the scripted input is used
        // up.
        peer.stream.readError = row.readError;
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.answers(), row.answers);
        EXPECT_EQ(peer.closing(), Closing::Immediate);
    }
}

// --- Expect ---

TEST(Expect, ContinueWithABodyTheHandlerDoesNotRead) {
    // No interim answer; the answer says close; afterwards the body is read, then the close.
    Peer peer({post("Expect: 100-continue\r\nContent-Length: 5\r\n")}, false);
    // The answer is out, but the connection still waits for the five announced body bytes.
    EXPECT_FALSE(peer.run());
    EXPECT_EQ(peer.answers(), kHealthClose);
    peer.stream.send("hel");
    // Three of five bytes have come, so the body is not finished and the connection must not close
    // yet.
    EXPECT_EQ(peer.closing(), Closing::Open);
    // The rest of the body and a new request arrive together. The request is then known to be
    // buffered, which rules out an immediate close.
    peer.stream.send("lo" + kGet);
    EXPECT_EQ(peer.closing(), Closing::Graceful); // the request behind is left unread
    EXPECT_EQ(peer.answers(), kHealthClose);
    EXPECT_EQ(peer.handler.calls, 1);
}

TEST(Expect, ContinueWithABodyNeverSentHoldsUntilThePeerEnds) {
    Peer peer({post("Expect: 100-continue\r\nContent-Length: 5\r\n")}, false);
    EXPECT_FALSE(peer.run());
    EXPECT_TRUE(peer.stream.waiting());
    // The end of input takes the place of the missing body and releases the connection, which
    // otherwise has no reason to stop waiting.
    peer.stream.end();
    EXPECT_EQ(peer.closing(), Closing::Graceful);
    EXPECT_EQ(peer.answers(), kHealthClose);
}

TEST(Expect, ContinueIsSentWhenTheHandlerReads) {
    Peer peer({"POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"}, false);
    EXPECT_FALSE(peer.run());
    // The interim answer is out before the server waits for the body.
    EXPECT_EQ(peer.stream.output, "HTTP/1.1 100 Continue\r\n\r\n");
    peer.stream.send("hello");
    EXPECT_EQ(peer.handler.bodyRead, "hello");
    // The final answer has no Connection: close, because the handler read the body to its end and
    // the next request can be found behind it.
    EXPECT_EQ(peer.answers(), "HTTP/1.1 100 Continue\r\n\r\n" + kHealth);
    peer.stream.send(kGet);
    EXPECT_EQ(peer.answers(), "HTTP/1.1 100 Continue\r\n\r\n" + kHealth + kHealth);
    EXPECT_EQ(peer.closing(), Closing::Open);
}

TEST(Expect, NoContinueOnceTheHandlerHasWritten) {
    // Body and head are separate pieces, so the body is not yet buffered when the handler starts
    // reading after its answer.
    Peer peer(
        {"POST /answer-then-read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "hello"},
        false);
    EXPECT_FALSE(peer.run());
    EXPECT_EQ(peer.handler.bodyRead, "hello");
    // The body was read to its end by the handler, so the connection stays.
    EXPECT_EQ(peer.answers(), kHealth);
    EXPECT_EQ(peer.closing(), Closing::Open);
}

TEST(Expect, ContinueWithoutEffect) {
    // In these rows the expectation changes nothing: no interim answer and no forced close. A body
    // that is present is read past as usual, so the connection stays open.
    const ServedRow rows[] = {
        {"on 1.0",
         {post("Connection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", "hello",
               "HTTP/1.0")},
         kHealth10KeepAlive,
         Closing::Open},
        {"without a body",
         {"GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"},
         kHealth,
         Closing::Open},
        {"an empty Expect", {post("Expect:\r\nContent-Length: 5\r\n", "hello")}, kHealth, Closing::Open},
    };
    for (const ServedRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(row.pieces, false);
        EXPECT_FALSE(peer.run());
        EXPECT_EQ(peer.answers(), row.answers);
        EXPECT_EQ(peer.closing(), row.closing);
        EXPECT_EQ(peer.handler.calls, 1);
    }
}

TEST(Expect, AnyOtherExpectationIsRefusedWith417) {
    // Built with a Date and a zero Content-Length, unlike the fixed refusals for bad heads, so it
    // has to be compared with the date masked.
    const std::string k417 =
        "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
    // In the second row the five body bytes are taken although the request is refused, and only
    // kGet stays behind. In the third the announced 300000 bytes exceed what is read on, so the
    // connection does not touch the next piece.
    const ServedRow rows[] = {
        {"an unknown expectation",
         {"GET /health HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n", kGet},
         k417,
         Closing::Immediate,
         kGet.size()},
        {"only the first Expect counts",
         {post("Expect: teapot\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", "hello"), kGet},
         k417,
         Closing::Immediate,
         kGet.size()},
        // The refusal closes at once even when the body behind it is given up.
        {"a large body behind it is given up",
         {post("Expect: teapot\r\nContent-Length: 300000\r\n"), kGet},
         k417,
         Closing::Immediate,
         kGet.size()},
        {"on 1.0 too",
         {"GET /health HTTP/1.0\r\nExpect: x\r\n\r\n"},
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         Closing::Immediate},
    };
    for (const ServedRow& row : rows) {
        SCOPED_TRACE(row.label);
        Peer peer(row.pieces);
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.answers(), row.answers);
        EXPECT_EQ(peer.closing(), row.closing);
        EXPECT_EQ(peer.unread(), row.unread);
        EXPECT_EQ(peer.handler.calls, 0);
    }
}

// --- Unread request bodies ---

struct BodyRow {
    std::string label;
    std::string head;
    // Must equal the Content-Length in the head, because the test supplies exactly this many
    // bytes.
    std::size_t bodySize;
    std::string answer;
    bool answerBeforeBody; // the answer left before any body byte was read
    std::size_t bodyRead;  // body bytes the connection took in all
    Closing closing;
};

TEST(UnreadBody, DiscardLimitsBeforeAndAfterTheAnswer) {
    // The limit is 262144 bytes. One byte below it, a body is discarded first and the connection
    // is kept. At the limit, the answer goes first and the body is then read in full, but the
    // close is graceful. One byte above it, no body byte is taken.
    const BodyRow rows[] = {
        // Read and thrown away before the answer, which then follows the last body byte.
        {"262143 bytes are discarded before the answer", post("Content-Length: 262143\r\n"), 262143, kHealth,
         false, 262143, Closing::Open},
        // Too large to discard first: the answer says close, then the body is read on after it
        // up to the limit, and the close is graceful.
        {"262144 bytes: close, read on after the answer", post("Content-Length: 262144\r\n"), 262144,
         kHealthClose, true, 262144, Closing::Graceful},
        {"262145 bytes: close, given up unread", post("Content-Length: 262145\r\n"), 262145, kHealthClose,
         true, 0, Closing::Graceful},
        // A body that nothing reads before the answer (Expect), by the rules after the answer.
        {"after the answer, 262143 bytes are read on",
         post("Expect: 100-continue\r\nContent-Length: 262143\r\n"), 262143, kHealthClose, true, 262143,
         Closing::Immediate},
        {"after the answer, 262144 bytes are given up",
         post("Expect: 100-continue\r\nContent-Length: 262144\r\n"), 262144, kHealthClose, true, 262144,
         Closing::Graceful},
        {"after the answer, 262145 bytes are given up unread",
         post("Expect: 100-continue\r\nContent-Length: 262145\r\n"), 262145, kHealthClose, true, 0,
         Closing::Graceful},
        // The body left unread would make a bare close a reset: the sending side is shut first.
        {"a request that closes: its body is not read", post("Connection: close\r\nContent-Length: 1000\r\n"),
         1000, kHealthClose, true, 0, Closing::Graceful},
    };
    for (const BodyRow& row : rows) {
        SCOPED_TRACE(row.label);
        std::string body(row.bodySize, 'b');
        // The head is a piece of its own, so the number of bytes taken at the first write tells
        // whether the body was read before or after the answer.
        Peer peer(std::vector<std::string>{row.head} + inPieces(body), false);
        peer.run();
        EXPECT_EQ(peer.answers(), row.answer);
        // An ASSERT, because front() on an empty list is undefined.
        ASSERT_FALSE(peer.stream.takenAtWrite.empty());
        // For the first row this is the head plus 262143 bytes; where the answer goes first, it is
        // the head alone.
        EXPECT_EQ(peer.stream.takenAtWrite.front(),
                  row.head.size() + (row.answerBeforeBody ? 0 : row.bodySize));
        EXPECT_EQ(peer.stream.taken, row.head.size() + row.bodyRead);
        EXPECT_EQ(peer.closing(), row.closing);
    }
}

TEST(UnreadBody, ChunkedBodiesAfterTheAnswer) {
    const std::string expect = post("Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n");
    // One chunk of data and the last chunk, `size` bytes in all: the framing counts toward the
    // limit as the data does.
    auto chunkedOfSize = [](std::size_t size) {
        // The framing is 7 + 2 + 5 = 14 bytes, so a total of 262143 leaves 262129 bytes of data
        // and the size line "3fff1". A size below 14 would wrap around.
        std::size_t data = size - 14; // "xxxxx\r\n", the data's CR LF and "0\r\n\r\n"
        char line[16];
        // Padding to five digits keeps the size line at seven bytes, which the subtraction above
        // relies on.
        std::snprintf(line, sizeof line, "%05zx\r\n", data);
        return line + std::string(data, 'c') + "\r\n0\r\n\r\n";
    };
    const std::string body262143 = chunkedOfSize(262143);
    struct Case {
        std::string label;
        std::string head;
        std::string body;
        Closing closing;
        std::size_t unread = 0; // of the body, past the limit
    };
    // The unread counts are what exceeds 262144. The trailer body has 6 + 262144 + 4 bytes,
    // leaving 10, and the extension body 2 + 262144 + 10, leaving 12. A body of exactly 262144
    // bytes is taken whole and still counts as given up.
    const Case cases[] = {
        {"262143 bytes and the end are read on", expect, body262143, Closing::Immediate},
        {"262144 bytes are given up", expect, chunkedOfSize(262144), Closing::Graceful},
        {"a trailer that runs past the limit is given up", expect,
         "0\r\nT: " + std::string(262144, 't') + "\r\n\r\n", Closing::Graceful, 10},
        {"an extension that runs past the limit is given up", expect,
         "1;" + std::string(262144, 'e') + "\r\nc\r\n0\r\n\r\n", Closing::Graceful, 12},
        {"broken framing ends the connection", expect, "zz\r\n", Closing::Graceful},
        // Only a chunked body is read on after a request that closes: its end is in the body.
        {"a request that closes still has its chunked body read on",
         post("Connection: close\r\nTransfer-Encoding: chunked\r\n"), body262143, Closing::Immediate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Peer peer(std::vector<std::string>{c.head} + inPieces(c.body), false);
        peer.run();
        // The same answer for all rows: it has already left when the body turns out to be
        // complete, too long or broken.
        EXPECT_EQ(peer.answers(), kHealthClose);
        EXPECT_EQ(peer.closing(), c.closing);
        EXPECT_EQ(peer.unread(), c.unread);
    }
}

TEST(UnreadBody, ABodyCutShortEndsTheConnection) {
    // Ten bytes are announced and the peer ends after five, while the connection is discarding the
    // body ahead of the answer.
    Peer peer({post("Content-Length: 10\r\n", "12345")});
    EXPECT_TRUE(peer.run());
    // The request did not ask for a close. The answer says so because the body's end was never
    // reached, and no next request can be located.
    EXPECT_EQ(peer.answers(), kHealthClose);
    EXPECT_EQ(peer.closing(), Closing::Graceful);
}

// --- Handler failure ---

// Everything the process logger wrote since the last look, as one text.
class HandlerFailureLog : public testing_io::LogCapture {
protected:
    // Joins the captured packets so that the checks can use fixed positions in one string. The
    // table test calls it once per case and so sees just that case's line.
    std::string take() {
        std::string text;
        for (const std::string& packet : packets())
            text += packet;
        return text;
    }
};

// "YYYY/MM/DD HH:MM:SS " and then `message`, a trace of at most 65536 bytes and one line feed.
void expectPanicLine(const std::string& log, std::string_view message) {
    // Guards the fixed indexes below, which go up to 19, and the cut at 20.
    ASSERT_GT(log.size(), 20u) << log;
    for (std::size_t i : {4u, 7u})
        EXPECT_EQ(log[i], '/') << log;
    EXPECT_EQ(log[10], ' ');
    EXPECT_EQ(log[13], ':');
    EXPECT_EQ(log[16], ':');
    EXPECT_EQ(log[19], ' ');
    std::string_view rest = std::string_view(log).substr(20);
    // Fatal for this helper, since cutting off the message would throw if the rest were shorter
    // than it.
    ASSERT_TRUE(rest.starts_with(message)) << log;
    std::string_view trace = rest.substr(message.size());
    EXPECT_FALSE(trace.empty());
    // The one added to 65536 is the final line feed, which is still part of the text measured
    // here.
    EXPECT_LE(trace.size(), 65536u + 1);
    EXPECT_TRUE(trace.ends_with('\n'));
}

TEST_F(HandlerFailureLog, LoggedAndTheConnectionClosedAfterWhatWasQueued) {
    struct Case {
        std::string path;
        std::string message;
    };
    // The text after the address is what the exception says, followed by a line feed; the trace
    // starts on the next line.
    const Case cases[] = {
        {"/throw", "http: panic serving 192.0.2.7:40000: boom\n"},
        {"/throw-late", "http: panic serving 192.0.2.7:40000: late\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The failing request stands between two good ones in a single piece. The first shows that
        // queued answers survive, and the last shows that nothing behind a failure is served.
        Peer peer({kGet + "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n" + kGet});
        EXPECT_TRUE(peer.run());
        // The answer queued before the failure leaves; nothing of the failed one does.
        EXPECT_EQ(peer.answers(), kHealth);
        EXPECT_EQ(peer.closing(), Closing::Immediate);
        // The good request and the failing one; a third call would mean that the connection went
        // on after the exception.
        EXPECT_EQ(peer.handler.calls, 2);
        expectPanicLine(take(), c.message);
    }
}

TEST_F(HandlerFailureLog, AnythingThrownIsAFailure) {
    Peer peer({"GET /throw-odd HTTP/1.1\r\nHost: x\r\n\r\n" + kGet});
    EXPECT_TRUE(peer.run());
    EXPECT_EQ(peer.stream.output, "");
    EXPECT_EQ(peer.closing(), Closing::Immediate);
    std::string line = take();
    // A thrown int offers no message, so just the start of the log line is fixed.
    EXPECT_NE(line.find("http: panic serving 192.0.2.7:40000: "), std::string::npos) << line;
}

// --- Write failures ---

TEST(WriteFailure, EndsTheConnection) {
    struct Case {
        std::string label;
        std::vector<std::string> pieces;
    };
    // The failure is placed at different moments: on a lone answer, with half of the next head
    // buffered, with two answers queued, and ahead of a body that is never sent.
    const Case cases[] = {
        {"an answer that cannot be written", {kGet}},
        {"while the next head is still coming", {kGet + "GET /health HTTP/1.1\r\n"}},
        {"a pipelined pair", {kGet + kGet}},
        {"before a body is read on", {post("Content-Length: 262144\r\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The peer stays silent: only the failure can end the connection.
        Peer peer(c.pieces, false);
        // Set before run, so already the first write fails.
        peer.stream.writeError = EPIPE;
        // A connection that ignored the failure would wait for more input here, and run would
        // return false.
        EXPECT_TRUE(peer.run());
        EXPECT_EQ(peer.stream.output, "");
        // After a failed write there is no answer left to protect, so the graceful close is
        // skipped.
        EXPECT_FALSE(peer.stream.shutdown);
    }
}

} // namespace
} // namespace http
