// SPDX-License-Identifier: Apache-2.0
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/head_parser.h"
#include "http/header_map.h"
#include "http/token.h"
#include "http/wire.h"
#include "support/http_text.h"
#include "support/test_io.h"

namespace http {
namespace {

using Responder = std::function<void(ResponseWriter&)>;

// Exactly 16 bytes. The Content-Length values in the kHealth texts and the 16s in the tables below
// are written out by hand, so changing this body means changing all of them.
constexpr std::string_view kProbeBody = R"({"success":true})";

// Body bytes whose position can be read off them, so a misplaced chunk boundary shows.
std::string bodyBytes(std::size_t size, std::size_t from = 0) {
    // `from` is the offset of the piece within the whole body, so pieces made with consecutive
    // offsets join into what one call for the full size returns. bodyBytes(2, 25) is "za": 25 % 26
    // gives 'z', 26 % 26 wraps to 'a'.
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + (from + i) % 26);
    return out;
}

// The caller spells the size twice, in hex and as a number, and the two must agree: "801" goes
// with 2049, since 0x801 is 2048 + 1. The hex is not computed here, so the expected chunk line
// stays a literal to compare with.
std::string chunk(std::string_view sizeHex, std::size_t size, std::size_t from) {
    return std::string(sizeHex) + "\r\n" + bodyBytes(size, from) + "\r\n";
}

// `bytes` in pieces of at most one read buffer, as a peer's writes arrive.
std::vector<std::string> inPieces(std::string_view bytes) {
    std::vector<std::string> pieces;
    // substr cuts the last piece short by itself: 262144 bytes give 64 full pieces, 262143 give 63
    // full ones and one of 4095. Empty input gives no piece at all.
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        pieces.emplace_back(bytes.substr(at, 4096));
    return pieces;
}

// Most rows use this responder, so that what differs between their answers comes from the request
// alone. The expected texts for it are the kHealth constants.
Responder health() {
    return [](ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        w.setStatus(200);
        w.writeBody(kProbeBody);
    };
}

// Writes consecutive pieces of bodyBytes(), one write per size.
Responder writes(std::vector<std::size_t> sizes) {
    // The sizes are captured by value because the responder runs after this function has returned.
    return [sizes](ResponseWriter& w) {
        // The offset lives inside the responder, so every run starts again at the first byte of
        // the pattern. writes({100, 5000}) sends bytes 0 to 99, then 100 to 5099, which together
        // equal bodyBytes(5100).
        std::size_t at = 0;
        for (std::size_t size : sizes) {
            std::string piece = bodyBytes(size, at);
            ResponseWriter::WriteResult result = w.writeBody(piece);
            // Each write must report its full size whatever becomes of the bytes: the HEAD row
            // runs this too, where none of the 2049 bytes appear in the answer.
            EXPECT_EQ(result.bytes, size);
            EXPECT_FALSE(result.failed);
            at += size;
        }
    };
}

// Leaves both status and body unset, so the whole answer is made up by the finish step.
Responder nothing() {
    return [](ResponseWriter&) {};
}

// What the finish step made of one request.
struct Framed {
    // The complete answer, head and body, with the real Date still in it. Tests that compare it
    // with a fixed text mask the date first.
    std::string raw;
    FinishOutcome outcome;
    std::size_t bodyLeft = 0; // request body bytes nobody read: in the read buffer or still with the peer
};

// Reads `head` as the connection does, lets `respond` answer it and runs the finish step. The
// peer sends `body` after the head and then ends the stream.
Framed frame(std::string_view head, const std::vector<std::string>& body, const Responder& respond) {
    // Everything is built anew for each call: stream, wire, parser, request and writer. Only state
    // held outside these objects can carry over from one call to the next, which the tests on
    // repeated answers rely on.
    testing_io::MemoryStream stream;
    for (const std::string& piece : body)
        stream.input.push_back(piece);
    Wire wire(stream);
    // The parser works on a local copy declared before the request, so the copy is destroyed after
    // it and outlives every use of the request here.
    std::string headBytes(head);
    HeadParser parser;
    Request request;
    HeadParser::Result parsed = parser.feed(headBytes, request);
    // The head must be complete and hold nothing beyond its blank line. Body bytes belong in
    // `body`: put behind the head they would never reach the stream, and the consumed count would
    // fail the test.
    EXPECT_EQ(parsed.status, HeadParser::Status::Done);
    EXPECT_EQ(parsed.consumed, head.size());

    // The reader takes its framing from the parsed head, so this has to come after feed(). It
    // lives to the end of the function, which keeps the pointer in request.body valid through the
    // responder and finish().
    BodyReader reader(wire, request.framing, request.declaredLength);
    request.body = &reader;
    // The connection arms the interim answer for these requests before dispatching.
    if (auto expect = request.fields.first("Expect");
        expect && hasToken(*expect, "100-continue") && request.version.atLeast11() && request.hasBody()) {
        // All four conditions matter. A 1.0 request with the same Expect field is not armed, so
        // its 5 unread bytes are discarded and the connection is kept; the armed 1.1 request
        // closes with those 5 bytes left.
        request.expectContinue = true;
        reader.armContinue();
    }

    ResponseWriter writer(request, wire.out());
    respond(writer);
    // finish() hands back a task that needs the stream to make progress, since it may have to read
    // the rest of the request body. runScript drives it, and the result is taken only after it
    // reports completion.
    io::Task<void> finishing = writer.finish();
    EXPECT_TRUE(testing_io::runScript(stream, finishing));
    finishing.result();

    Framed framed;
    // Part of the answer may already be in the stream while the rest still waits in the output
    // buffer. The stream's part was sent earlier, so it comes first.
    framed.raw = stream.output + std::string(wire.out().pending());
    // The pending bytes have been copied into `raw` by now; clearing before that would lose the
    // tail of the answer.
    wire.out().clear();
    framed.outcome = writer.outcome();
    // Both places have to be counted: bytes read ahead but not consumed, and pieces never taken
    // from the peer. For the unread body of 262144 bytes the sum is 262144, however it is split
    // between the two.
    framed.bodyLeft = wire.buffered().size();
    for (const std::string& piece : stream.input)
        framed.bodyLeft += piece.size();
    return framed;
}

constexpr std::string_view kGet11 = "GET /health HTTP/1.1\r\nHost: example.com\r\n\r\n";
constexpr std::string_view kHead11 = "HEAD /health HTTP/1.1\r\nHost: example.com\r\n\r\n";
constexpr std::string_view kGet10 = "GET /health HTTP/1.0\r\n\r\n";
constexpr std::string_view kGet10KeepAlive = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";

// Shows the order all expected heads follow: the handler's fields sorted by name, then Date, then
// Content-Length, then Connection if the server adds one. It has no body so that it can serve as
// the answer to HEAD.
const std::string kHealthHead11 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 16\r\n\r\n";
// Has to stay below kHealthHead11: these strings are built at start-up in the order they are
// defined in the file.
const std::string kHealth11 = kHealthHead11 + std::string(kProbeBody);
const std::string kHealth11Close = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                                   "Content-Length: 16\r\nConnection: close\r\n\r\n" +
                                   std::string(kProbeBody);
// A 1.0 answer that closes carries no Connection field when the client did not ask for keep-alive,
// as closing is the default there.
const std::string kHealth10 =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 16\r\n\r\n" +
    std::string(kProbeBody);
// Keeping a 1.0 connection must be stated in the answer, unlike in 1.1, where kHealth11 says
// nothing.
const std::string kHealth10KeepAlive = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                                       "Content-Length: 16\r\nConnection: keep-alive\r\n\r\n" +
                                       std::string(kProbeBody);
// For a client that asked for keep-alive over 1.0 and does not get it because its body is over the
// limit: here the close is spelled out.
const std::string kHealth10Close = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                                   "Content-Length: 16\r\nConnection: close\r\n\r\n" +
                                   std::string(kProbeBody);

// Each field in `fields` brings its own line end; the last "\r\n" added here is the blank line
// that ends the head. The caller's fields must describe the body that the row sends.
std::string post(std::string_view version, std::string_view fields) {
    return "POST /health " + std::string(version) + "\r\nHost: example.com\r\n" + std::string(fields) +
           "\r\n";
}

// The rows below fill this by position, so a new member has to go at the end, with a default, or
// every row shifts.
struct Row {
    std::string label;
    std::string head;
    std::vector<std::string> body; // sent by the peer after the head
    Responder respond;
    std::string expected; // Date masked
    // Whether the connection ends after the answer. The answer does not always say so: a plain 1.0
    // request gets no Connection field and still closes.
    bool closeAfterReply = false;
    // Set where the request body is too large to discard, and in the table it comes with
    // closeAfterReply each time. A body cut short by the peer closes the connection too, but
    // leaves this false.
    bool bodyLimitHit = false;
    // The length the answer's head announces, taken from the handler's field or worked out by the
    // writer. It is -1 when the head names none, as with chunks or a 1.0 body that runs to the end
    // of the connection.
    std::int64_t declaredLength = -1;
    // Counts the body bytes the handler wrote, not those sent: the health answer to HEAD has 16
    // here and no body on the wire. Chunk framing is not counted either.
    std::int64_t bytesWritten = 0;
    // Being 0 by default, this makes each row that leaves it out require that the request body was
    // taken completely.
    std::optional<std::size_t> bodyLeft = 0; // nullopt: not looked at
};

std::vector<Row> framingRows() {
    // A chunked head names no size, so this one serves bodies of 3000 and 5100 bytes as well. The
    // chunks follow from a buffer of 2048 bytes. For writes of 100 and 5000, the second fills the
    // buffer with 1948 bytes, which leave as chunk 800, and the remaining 5000 - 1948 = 3052 go
    // out as chunk bec. Writes of 1000 three times give 800 and 3b8, which is 952.
    const std::string large2049Head = "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The smallest declared length that is refused; 262143 is still discarded. For chunked bodies
    // the framing counts: "3fff3\r\n" is 7 bytes, the data 262131, and "\r\n0\r\n\r\n" another 7,
    // together 262145, which just passes. With 3fff4 the sum is 262146 and the limit is hit.
    const std::string body262144 = bodyBytes(262144);
    // Values after the expected text are, in order, closeAfterReply, bodyLimitHit, declaredLength,
    // bytesWritten and, where given, bodyLeft. Cases at a limit stand in pairs, one on each side,
    // so moving a limit should move both rows.
    return {
        {"health over 1.1", std::string(kGet11), {}, health(), kHealth11, false, false, 16, 16},
        {"HEAD keeps the length and drops the body",
         std::string(kHead11),
         {},
         health(),
         kHealthHead11,
         false,
         false,
         16,
         16},
        {"HEAD with nothing written declares no length",
         std::string(kHead11),
         {},
         nothing(),
         "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n",
         false,
         false,
         -1,
         0},
        {"1.0 without keep-alive closes and says nothing",
         std::string(kGet10),
         {},
         health(),
         kHealth10,
         true,
         false,
         16,
         16},
        {"1.0 with keep-alive",
         std::string(kGet10KeepAlive),
         {},
         health(),
         kHealth10KeepAlive,
         false,
         false,
         16,
         16},
        {"1.0 keep-alive token among others, in any case",
         "GET / HTTP/1.0\r\nConnection: foo, Keep-Alive\r\n\r\n",
         {},
         health(),
         kHealth10KeepAlive,
         false,
         false,
         16,
         16},
        {"1.0: a keep-alive in a later Connection field carries the wish",
         "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n",
         {},
         health(),
         kHealth10KeepAlive,
         false,
         false,
         16,
         16},
        {"1.0: a close in any Connection field outweighs keep-alive",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
         {},
         health(),
         kHealth10,
         true,
         false,
         16,
         16},
        {"1.0 HEAD with nothing written is still length-delimited",
         "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {},
         nothing(),
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n",
         false,
         false,
         -1,
         0},
        {"1.1 with Connection: close",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {},
         health(),
         kHealth11Close,
         true,
         false,
         16,
         16},
        {"1.1 close token among others",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, CLOSE\r\n\r\n",
         {},
         health(),
         kHealth11Close,
         true,
         false,
         16,
         16},
        {"handler fields sorted by name, before the server's",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) {
             // The names are set out of order and in mixed case, so the order in the answer can
             // only come from sorting. "X-B" and "x-b" are one field, and the later value 2
             // replaces 1.
             w.header().set("X-B", "1");
             w.header().set("x-b", "2");
             w.header().set("x-a", "1");
             w.header().set("content-type", "text/plain");
             w.header().set("Cache-Control", "no-store");
             // No status is set here: the first write makes it 200.
             w.writeBody("hi");
         },
         "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/plain\r\nX-A: 1\r\nX-B: 2\r\n"
         "Date: <date>\r\nContent-Length: 2\r\n\r\nhi",
         false,
         false,
         2,
         2},
        {"handler Content-Length stays among its fields",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) {
             w.header().set("Content-Type", "text/plain");
             // The length matches the body exactly. The field is sorted in front of Content-Type,
             // and no second Content-Length follows the Date.
             w.header().set("Content-Length", "5");
             w.setStatus(200);
             w.writeBody("hello");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\nhello",
         false,
         false,
         5,
         5},
        {"handler Content-Length keeps a large body unchunked",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) {
             // 3000 is more than the 2048 bytes the writer buffers and would otherwise go out in
             // chunks. The length is known from the handler before the first byte leaves, so no
             // Transfer-Encoding is needed.
             w.header().set("Content-Length", "3000");
             w.setStatus(200);
             w.writeBody(bodyBytes(3000));
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nDate: <date>\r\n\r\n" + bodyBytes(3000),
         false,
         false,
         3000,
         3000},
        {"a status and no body: Content-Length 0",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) { w.setStatus(404); },
         "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         0,
         0},
        {"a responder that does nothing: 200 and Content-Length 0",
         std::string(kGet11),
         {},
         nothing(),
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         0,
         0},
        {"an empty write sets 200",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) { w.writeBody(""); },
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         0,
         0},
        {"the status is set once",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) {
             w.setStatus(301);
             // Has no effect: the first status stands and the answer stays 301.
             w.setStatus(404);
         },
         "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         0,
         0},
        {"2048 bytes in one write keep a length",
         std::string(kGet11),
         {},
         writes({2048}),
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n\r\n" + bodyBytes(2048),
         false,
         false,
         2048,
         2048},
        {"2049 bytes in one write are one chunk",
         std::string(kGet11),
         {},
         writes({2049}),
         large2049Head + chunk("801", 2049, 0) + "0\r\n\r\n",
         false,
         false,
         -1,
         2049},
        {"small writes leave in 2048-byte chunks and the rest",
         std::string(kGet11),
         {},
         writes({1000, 1000, 1000}),
         large2049Head + chunk("800", 2048, 0) + chunk("3b8", 952, 2048) + "0\r\n\r\n",
         false,
         false,
         -1,
         3000},
        {"a large write fills the buffer, then the rest passes whole",
         std::string(kGet11),
         {},
         writes({100, 5000}),
         large2049Head + chunk("800", 2048, 0) + chunk("bec", 3052, 2048) + "0\r\n\r\n",
         false,
         false,
         -1,
         5100},
        {"a full buffer leaves when one more byte comes",
         std::string(kGet11),
         {},
         writes({2048, 1}),
         large2049Head + chunk("800", 2048, 0) + chunk("1", 1, 2048) + "0\r\n\r\n",
         false,
         false,
         -1,
         2049},
        {"1.1 Connection: close with a chunked body",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {},
         writes({2049}),
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk("801", 2049, 0) + "0\r\n\r\n",
         true,
         false,
         -1,
         2049},
        {"1.0 large body runs to the end of the connection",
         std::string(kGet10),
         {},
         writes({2049}),
         "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n" + bodyBytes(2049),
         true,
         false,
         -1,
         2049},
        {"1.0 keep-alive gets no keep-alive for a body without length",
         std::string(kGet10KeepAlive),
         {},
         writes({1500, 1500}),
         "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n" + bodyBytes(3000),
         true,
         false,
         -1,
         3000},
        {"HEAD with a large body: neither length nor chunks",
         std::string(kHead11),
         {},
         writes({2049}),
         "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n",
         false,
         false,
         -1,
         2049},
        {"unread small body is discarded before the head",
         post("HTTP/1.1", "Content-Length: 100\r\n"),
         {bodyBytes(60), bodyBytes(40)},
         health(),
         kHealth11,
         false,
         false,
         16,
         16},
        {"unread body of 262143 bytes is discarded", post("HTTP/1.1", "Content-Length: 262143\r\n"),
         inPieces(bodyBytes(262143)), health(), kHealth11, false, false, 16, 16},
        {"unread body of 262144 bytes is too large and not read",
         post("HTTP/1.1", "Content-Length: 262144\r\n"), inPieces(body262144), health(), kHealth11Close, true,
         true, 16, 16, 262144},
        {"1.0 keep-alive: a too large body says close instead",
         post("HTTP/1.0", "Connection: keep-alive\r\nContent-Length: 300000\r\n"),
         {bodyBytes(4096)},
         health(),
         kHealth10Close,
         true,
         true,
         16,
         16,
         4096},
        {"a too large body drops the handler's Connection field",
         post("HTTP/1.1", "Content-Length: 262144\r\n"),
         {},
         [](ResponseWriter& w) {
             // The peer sends no body at all in this row, so the limit is decided on the declared
             // 262144 alone. The handler's keep-alive would contradict the close, so it is left
             // out and the server's own field comes last.
             w.header().set("Connection", "keep-alive");
             w.writeBody("x");
         },
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
         true,
         true,
         1,
         1},
        {"small chunked body is discarded",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         {"5\r\nhello\r\n", "0\r\n\r\n"},
         health(),
         kHealth11,
         false,
         false,
         16,
         16},
        // Before the head, at most 262145 bytes are read, chunk framing counted as data is.
        {"chunked body of 262145 bytes with its framing is discarded",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         inPieces("3fff3\r\n" + bodyBytes(262131) + "\r\n0\r\n\r\n"), health(), kHealth11, false, false, 16,
         16},
        {"chunked body one byte longer with its framing is too large",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         inPieces("3fff4\r\n" + bodyBytes(262132) + "\r\n0\r\n\r\n"), health(), kHealth11Close, true, true,
         16, 16, std::nullopt},
        {"chunked body of no data and a long trailer is too large",
         post("HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         inPieces("0\r\nT: " + std::string(300000, 't') + "\r\n\r\n"), health(), kHealth11Close, true, true,
         16, 16, std::nullopt},
        {"chunked body over 262144 bytes is too large", post("HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         inPieces("40000\r\n" + body262144 + "\r\n10\r\n" + bodyBytes(16) + "\r\n0\r\n\r\n"), health(),
         kHealth11Close, true, true, 16, 16, std::nullopt},
        {"a body cut short closes without the limit",
         post("HTTP/1.1", "Content-Length: 10\r\n"),
         {"12345"},
         health(),
         kHealth11Close,
         true,
         false,
         16,
         16},
        {"a large answer to a small body: the body goes first",
         post("HTTP/1.1", "Content-Length: 10\r\n"),
         {"0123456789"},
         writes({3000}),
         large2049Head + chunk("bb8", 3000, 0) + "0\r\n\r\n",
         false,
         false,
         -1,
         3000},
        {"Expect 100-continue with an unread body closes, sends no 100",
         post("HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n"),
         {"hello"},
         health(),
         kHealth11Close,
         true,
         false,
         16,
         16,
         5},
        {"Expect 100-continue on 1.0 has no effect",
         post("HTTP/1.0", "Connection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"),
         {"hello"},
         health(),
         kHealth10KeepAlive,
         false,
         false,
         16,
         16},
        {"the HTTP/2 preface closes",
         "PRI * HTTP/2.0\r\n\r\n",
         {"SM\r\n\r\n"},
         health(),
         kHealth11Close,
         true,
         false,
         16,
         16,
         6},
        {"a handler Connection: close stays among its fields",
         std::string(kGet11),
         {},
         [](ResponseWriter& w) {
             // The handler's field alone makes the connection close. It keeps its sorted place
             // before Date, and the server does not add a second one.
             w.header().set("Connection", "close");
             w.writeBody("x");
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 1\r\n\r\nx",
         true,
         false,
         1,
         1},
        {"a handler Connection field gives way to close",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {},
         [](ResponseWriter& w) {
             // The request asked for the close, and that outweighs the handler: its field
             // disappears and close stands after Content-Length.
             w.header().set("Connection", "keep-alive");
             w.writeBody("x");
         },
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
         true,
         false,
         1,
         1},
    };
}

TEST(ResponseFraming, TableOfRequestsAndResponders) {
    for (const Row& row : framingRows()) {
        // The rows share the checks below, so without the label a failure would not tell which row
        // it belongs to.
        SCOPED_TRACE(row.label);
        Framed framed = frame(row.head, row.body, row.respond);
        EXPECT_EQ(testing_io::maskDates(framed.raw), row.expected);
        // The comparison above covers this too; a separate check names the cause when an interim
        // answer slips in before the real one.
        EXPECT_EQ(framed.raw.find("100 Continue"), std::string::npos);
        EXPECT_EQ(framed.outcome.closeAfterReply, row.closeAfterReply);
        EXPECT_EQ(framed.outcome.bodyLimitHit, row.bodyLimitHit);
        EXPECT_EQ(framed.outcome.declaredLength, row.declaredLength);
        EXPECT_EQ(framed.outcome.bytesWritten, row.bytesWritten);
        // Rows without a value are the chunked bodies over the limit. Part of such a body is read
        // before its size shows, so no exact rest is expected.
        if (row.bodyLeft) {
            EXPECT_EQ(framed.bodyLeft, *row.bodyLeft);
        }
    }
}

// Every byte of the health answer, its Date value's 29 included.
TEST(ResponseFraming, HealthAnswerBytes) {
    Framed framed = frame(kGet11, {}, health());
    std::string expected = kHealth11;
    std::size_t date = expected.find("<date>");
    // Puts the real date in place of the 6 characters of "<date>", so that every other byte is
    // compared unmasked. The position holds for both texts because they agree up to there: 17
    // bytes of status line, 32 of Content-Type and 6 of "Date: " put it at 55. A date of another
    // length would shift Content-Length and fail the comparison.
    expected.replace(date, 6, framed.raw.substr(date, kHttpDateBytes));
    EXPECT_EQ(framed.raw, expected);
}

// A worker copies its last head for the next answer of the same kind. Heads that differ only in
// the handler's fields, down to one byte or to where a name ends and its value starts, must
// each go out as their own, in any order.
TEST(ResponseFraming, HeadsAlikeButForTheirFieldsKeepTheirOwnBytes) {
    // `set` lists the handler's calls in the order they are made, `lines` the field lines expected
    // in the head, which are sorted. A name with a leading '-' stands for removing the rest of
    // that name.
    struct Fields {
        std::vector<std::pair<std::string, std::string>> set;
        std::string lines;
    };
    // Nine fields X-1 to X-9, the last one with `last` as its value.
    auto nine = [](const std::string& last) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (int i = 1; i <= 9; ++i)
            fields.emplace_back("X-" + std::to_string(i), i == 9 ? last : "v");
        return fields;
    };
    // Must match what nine() sets. With single digits the sorted order is also the counting order,
    // so no sorting is needed here.
    auto nineLines = [](const std::string& last) {
        std::string lines;
        for (int i = 1; i <= 9; ++i)
            lines += "X-" + std::to_string(i) + ": " + (i == 9 ? last : "v") + "\r\n";
        return lines;
    };
    // Neighbours are chosen to be easy to confuse. "X-A" with "12" and "X-A1" with "2" join to the
    // same characters X-A12, so only the border between name and value tells them apart. The two
    // orders of X-A and X-B must give the same lines, and a field set and then removed must leave
    // a head like the one with no fields.
    const Fields answers[] = {
        {{{"X-A", "12"}}, "X-A: 12\r\n"},
        {{{"X-A1", "2"}}, "X-A1: 2\r\n"},
        {{{"X-A", "13"}}, "X-A: 13\r\n"},
        {{{"X-A", "12"}, {"X-B", "3"}}, "X-A: 12\r\nX-B: 3\r\n"},
        {{{"X-A", "12"}, {"X-B", "4"}}, "X-A: 12\r\nX-B: 4\r\n"},
        {{{"X-B", "4"}, {"X-A", "12"}}, "X-A: 12\r\nX-B: 4\r\n"},
        {{{"X-A", "1"}, {"X-A", "2"}}, "X-A: 2\r\n"},
        {{{"X-A", "1"}, {"X-A", "2"}, {"-X-A", ""}}, ""}, // "-": the name is removed
        {{}, ""},
        {nine("a"), nineLines("a")}, // many fields
        {nine("b"), nineLines("b")},
        {{{"X-A", std::string(250, 'v')}}, "X-A: " + std::string(250, 'v') + "\r\n"}, // more bytes
    };
    // Only a pointer is captured; the array it points into lives until the test ends.
    auto respond = [](const Fields* answer) {
        return [answer](ResponseWriter& w) {
            for (const auto& [name, value] : answer->set) {
                if (name[0] == '-')
                    w.header().remove(name.substr(1));
                else
                    w.header().set(name, value);
            }
            // One byte, to match the Content-Length: 1 in the head expected below.
            w.writeBody("x");
        };
    };
    // The second round starts from whatever the last answer of the first one left behind, which a
    // single pass over the pairs would not cover.
    for (int round = 0; round < 2; ++round) {
        for (const Fields& a : answers) {
            for (const Fields& b : answers) {
                // Puts b right after a and a right after b for each pair. When both are the same
                // answer, it is simply given three times in a row.
                for (const Fields* answer : {&a, &b, &a}) {
                    SCOPED_TRACE(answer->lines);
                    std::string head =
                        "HTTP/1.1 200 OK\r\n" + answer->lines + "Date: <date>\r\nContent-Length: 1\r\n\r\n";
                    // A HEAD request's answer is the same head without the body.
                    EXPECT_EQ(testing_io::maskDates(frame(kHead11, {}, respond(answer)).raw), head);
                    // Follows the HEAD request with the same fields, so the two kinds also
                    // alternate: a head kept from an answer without a body must still be followed
                    // by its body here.
                    EXPECT_EQ(testing_io::maskDates(frame(kGet11, {}, respond(answer)).raw), head + "x");
                }
            }
        }
    }
}

// A worker gives a plain request its last answer whole when the status, the fields and the
// body are the same. Answers that differ from it in any of these, or requests that are answered
// otherwise, must each get their own bytes and outcome right after it, and it must come back.
TEST(ResponseFraming, AnswersRightAfterTheLastWholeOneKeepTheirOwn) {
    // The body is held as a view, so the text passed in must outlive the responder. Literals do,
    // and kOther lives as long as the cases do.
    auto answer = [](int status, std::string_view body, bool close = false) {
        return [status, body, close](ResponseWriter& w) {
            w.header().set("Content-Type", "application/json");
            w.setStatus(status);
            // Comes before the body, and the answer then carries Connection: close although the
            // request did not ask for it.
            if (close) w.setCloseAfterReply();
            w.writeBody(body);
        };
    };
    struct Case {
        std::string label;
        std::string head;
        std::vector<std::string> body;
        Responder respond;
        std::string expected;
        bool closeAfterReply;
        std::int64_t declaredLength;
    };
    // Differs from the probe body only in the case of four letters and has the same 16 bytes, so
    // an answer chosen by length alone would be the wrong one.
    const std::string kOther = R"({"success":TRUE})";
    const Case cases[] = {
        {"health", std::string(kGet11), {}, health(), kHealth11, false, 16},
        {"other body bytes of the same size", std::string(kGet11), {}, answer(200, kOther),
         kHealthHead11 + kOther, false, 16},
        {"a shorter body", std::string(kGet11), {}, answer(200, R"({"success":tru})"),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: 15\r\n\r\n"
         R"({"success":tru})",
         false, 15},
        {"another status", std::string(kGet11), {}, answer(503, kProbeBody),
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nDate: <date>\r\n"
         "Content-Length: 16\r\n\r\n" +
             std::string(kProbeBody),
         false, 16},
        {"the handler closes", std::string(kGet11), {}, answer(200, kProbeBody, true), kHealth11Close, true,
         16},
        {"HEAD", std::string(kHead11), {}, health(), kHealthHead11, false, 16},
        {"1.0", std::string(kGet10), {}, health(), kHealth10, true, 16},
        {"1.0 with keep-alive", std::string(kGet10KeepAlive), {}, health(), kHealth10KeepAlive, false, 16},
        {"the request closes", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {}, health(),
         kHealth11Close, true, 16},
        {"a request body is discarded first", post("HTTP/1.1", "Content-Length: 3\r\n"), {"abc"}, health(),
         kHealth11, false, 16},
    };
    for (const Case& a : cases) {
        for (const Case& b : cases) {
            // Repeats a until it can be the answer kept, then gives b directly after it, b once
            // more after itself, and a again to see that it returns. With ten cases this makes 10
            // * 10 * 6 = 600 requests.
            for (const Case* c : {&a, &a, &a, &b, &b, &a}) {
                SCOPED_TRACE(a.label + " then " + b.label + ": " + c->label);
                Framed framed = frame(c->head, c->body, c->respond);
                EXPECT_EQ(testing_io::maskDates(framed.raw), c->expected);
                EXPECT_EQ(framed.outcome.closeAfterReply, c->closeAfterReply);
                EXPECT_EQ(framed.outcome.declaredLength, c->declaredLength);
                // Also holds for the case with a request body: its 3 bytes must be gone even when
                // the answer itself is the same as the last one.
                EXPECT_EQ(framed.bodyLeft, 0u);
            }
        }
    }
}

TEST(ResponseFraming, DateIsTheCurrentTimeInUtc) {
    // The two readings enclose the call, so the test holds even when the second changes in
    // between.
    std::time_t before = std::time(nullptr);
    std::string_view date = currentHttpDate();
    std::time_t after = std::time(nullptr);
    std::time_t when = 0;
    // Ends the test if the text cannot be read, since `when` would then mean nothing to the
    // comparisons below.
    ASSERT_TRUE(testing_io::parseHttpDate(date, when)) << date;
    EXPECT_EQ(date.size(), 29u);
    // The zone is the last three of 29 characters, so it starts at 26.
    EXPECT_EQ(date.substr(26), "GMT");
    // The coarse clock may trail the fine one by a tick.
    EXPECT_GE(when, before - 1);
    // No tolerance on this side: a date ahead of the clock is an error.
    EXPECT_LE(when, after);
}

TEST(ResponseFraming, DateFormOfFixedTimes) {
    struct Case {
        std::time_t when;
        std::string_view text;
    };
    // The leap years are the point of two entries. Both lie 59 days after 1 January of their year:
    // in 2000 that is 29 February, while 2100 has no leap day and is already at 1 March. The last
    // second of 2025 checks that day, month and year do not roll over early.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Has room for the text alone and no terminating zero, so the view below must be given the
        // size.
        char out[kHttpDateBytes];
        formatHttpDate(c.when, out);
        EXPECT_EQ(std::string_view(out, sizeof out), c.text);
    }
}

TEST(HeaderMap, NamesAreHeldInCanonicalForm) {
    struct Case {
        std::string_view set;
        std::string_view held;
    };
    // A letter at the start or after '-' is upper case, other letters are lower case. '_' does not
    // begin a new word, so "x_y" becomes "X_y". One byte that is not allowed in a token, such as
    // the space in "a b", leaves the whole name as it was given.
    const Case cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-a-b", "X-A-B"},
        {"www-authenticate", "Www-Authenticate"},
        {"x--y", "X--Y"},
        {"-x", "-X"},
        {"x_y", "X_y"},
        {"a b", "a b"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        // Names of the same size in a row, apart in one byte only: each is worked out again.
        {"x-y", "X-Y"},
        {"ab-cd", "Ab-Cd"},
        {"ab_cd", "Ab_cd"},
        {"x-request-id-0", "X-Request-Id-0"},
        {"x-request_id-0", "X-Request_id-0"},
        {"x-request_id-1", "X-Request_id-1"},
        {"x-forwarded-proto-a", "X-Forwarded-Proto-A"},
        {"x-forwarded_proto-a", "X-Forwarded_proto-A"},
        // Longer names, with a '-' around the eighth byte and other token characters late.
        {"ABCDEFGH", "Abcdefgh"},
        {"content-", "Content-"},
        {"abcdefg-h", "Abcdefg-H"},
        {"x-forwarded-for", "X-Forwarded-For"},
        {"x-b3-traceid", "X-B3-Traceid"},
        {"content-type_x", "Content-Type_x"},
        {"content-type x", "content-type x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        // A new map for each name, so the list collected below must hold exactly one entry.
        HeaderMap map;
        map.set(c.set, "v");
        std::vector<std::string> names;
        map.forEachSorted([&](const HeaderMap::Field& f) { names.emplace_back(f.name); });
        EXPECT_EQ(names, std::vector<std::string>{std::string(c.held)});
        EXPECT_EQ(map.get(c.held), "v");
    }
}

// Names of every length up to 24 from letters of both cases, digits, '-', another token
// character and a byte that is none, against the rule read a byte at a time.
TEST(HeaderMap, CanonicalFormFollowsTheByteRule) {
    // The plain form of the rule, which the map's result has to equal. `afterDash` starts true so
    // that the first letter is raised too: "aZ-q" becomes "Az-Q".
    auto byByte = [](std::string_view name) {
        std::string out;
        bool afterDash = true;
        for (char c : name) {
            // Drops what has been converted so far and returns the name unchanged, because a
            // single byte outside the token set exempts the whole name.
            if (!isTokenChar(c)) return std::string(name);
            out += afterDash ? toUpperAscii(c) : toLowerAscii(c);
            afterDash = c == '-';
        }
        return out;
    };
    // The order matters to the choice below: the first six are token characters, the last two, a
    // space and the byte 0x80, are not.
    const std::string_view alphabet = "aZq-7_ \x80";
    // A fixed start value makes every run test the same names, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        // Runs through the lengths 1 to 24 over and over, so each comes up more than 800 times in
        // 20000 names.
        std::size_t size = 1 + i % 24;
        for (std::size_t k = 0; k < size; ++k) {
            // Unsigned arithmetic wraps at 32 bits by definition. The pick is taken from the upper
            // half because the low bits of such a generator repeat after few steps.
            seed = seed * 1103515245 + 12345;
            // The last two bytes of the alphabet come seldom, so that most names are tokens.
            std::size_t pick = (seed >> 16) % 64;
            // Picks 0 to 61 fall on the six token characters; 62 gives index 6, the space, and 63
            // gives index 7, the byte 0x80.
            name += alphabet[pick < 62 ? pick % 6 : 6 + pick % 2];
        }
        HeaderMap map;
        map.set(name, "v");
        std::string held;
        map.forEach([&](const HeaderMap::Field& f) { held = f.name; });
        // Stops at the first mismatch instead of reporting thousands that have the same cause.
        ASSERT_EQ(held, byByte(name)) << name;
    }
}

TEST(HeaderMap, SetReplacesAndRemoveDrops) {
    HeaderMap map;
    map.set("X-A", "1");
    map.set("x-a", "2");
    map.set("X-B", "3");
    // Removes the field set as "X-B": removal ignores case as lookup does.
    map.remove("x-b");
    EXPECT_EQ(map.get("X-A"), "2");
    EXPECT_EQ(map.get("x-A"), "2") << "lookups ignore case";
    EXPECT_FALSE(map.has("X-B"));
    EXPECT_EQ(map.size(), 1u);
    // A removed name can be set again and is found with its new value.
    map.set("X-B", "4");
    EXPECT_EQ(map.get("X-B"), "4");
}

// A value read from the map and set again stays intact while the map moves its bytes to the
// heap and grows them there, or closes the gap a replaced field leaves.
TEST(HeaderMap, AValueTakenFromTheMapSurvivesItsGrowth) {
    HeaderMap map;
    // Long enough that two fields do not fit the 256 inline bytes: name and value take 3 + 150 =
    // 153, twice that is 306.
    const std::string value(150, 'v');
    map.set("X-A", value);
    // get() gives access to bytes inside the map, and set() has to move those same bytes while it
    // copies from them. Copying after the old place is given up would store garbage.
    map.set("X-B", *map.get("X-A")); // the bytes leave the inline room
    // The first turn copies from X-B, the later ones from X-C0, so the source is once the newest
    // field and then one further back as the storage grows.
    for (int i = 0; i < 6; ++i) map.set("X-C" + std::to_string(i), *map.get(i == 0 ? "X-B" : "X-C0"));
    map.set("X-A", *map.get("X-B")); // the fields after X-A move up
    // The source is the very field being replaced, the closest overlap there can be.
    map.set("X-C0", *map.get("X-C0"));
    EXPECT_EQ(map.get("X-A"), value);
    EXPECT_EQ(map.get("X-C0"), value);
    EXPECT_EQ(map.get("X-B"), value);
    EXPECT_EQ(map.get("X-C5"), value);
    // X-A, X-B and the six X-C fields; setting X-A and X-C0 again replaced them and added nothing.
    EXPECT_EQ(map.size(), 8u);
}

// Past its inline room (256 bytes) the map moves to the heap; nothing may be lost or reordered
// on the way.
TEST(HeaderMap, ManyAndLongFieldsStaySortedAndIntact) {
    HeaderMap map;
    std::vector<std::pair<std::string, std::string>> expected;
    // Counts down so that the fields arrive in the reverse of their sorted order.
    for (int i = 19; i >= 0; --i) {
        std::string name = "X-Field-" + std::string(1, static_cast<char>('a' + i));
        // Lengths run from 10 to 143, each with its own letter, so a value that is cut, shifted or
        // swapped with a neighbour shows. All values together take 1530 bytes, far past the inline
        // room.
        std::string value(static_cast<std::size_t>(10 + 7 * i), static_cast<char>('A' + i));
        // Each field is first set to a short value and then replaced by one of another length, so
        // replacing is tested both inline and on the heap.
        map.set(name, "first");
        map.set(name, value);
        // The name is expected with its last letter in upper case, since the map holds names in
        // canonical form though they were set in lower case.
        expected.emplace_back("X-Field-" + std::string(1, static_cast<char>('A' + i)), value);
    }
    // The names are all different, so the order of the pairs is the order of the names.
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<std::string, std::string>> seen;
    map.forEachSorted([&](const HeaderMap::Field& f) { seen.emplace_back(f.name, f.value); });
    EXPECT_EQ(seen, expected);
    // Looks up the field for i = 2, in a case that is not the stored one: its value is 10 + 7 * 2
    // = 24 times 'C'.
    EXPECT_EQ(map.get("x-field-c"), std::string(24, 'C'));
}

} // namespace
} // namespace http
