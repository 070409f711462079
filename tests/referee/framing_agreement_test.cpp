// SPDX-License-Identifier: Apache-2.0
// The referee over a table of requests: the server must frame each stream as llhttp does, or
// part from it only where a deliberate difference says so, in every split of the stream.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "referee/agreement.h"
#include "referee/llhttp_reading.h"
#include "referee/server_reading.h"

namespace referee {
namespace {

// Behind each case: a request that must be read as the next one, not as part of a body.
constexpr std::string_view kNext = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";

// The members are views, so they must point at storage that outlives the table, as string literals
// do. A row with two values claims that both sides agree without any excuse.
struct Case {
    std::string_view label;
    // A view made from a literal ends at its first NUL, so a row with a NUL byte inside would need
    // its length given.
    std::string_view bytes;          // kNext is appended
    // Compared as a whole string with Difference::name, so renaming a difference means changing
    // its rows here too.
    std::string_view excusedBy = {}; // the deliberate difference it shows; empty: full agreement
};

// Lengths and chunk sizes are counted by hand and must fit the bytes, or a row tests something
// else. "hello world" is 11 bytes, the request held in the PUT body is 33 (22 + 9 + 2), and chunk
// size A is hexadecimal for the ten digits after it. In the row with both framing fields the
// chunked body 0\r\n\r\n is 5 bytes while Content-Length says 4, so a reader going by the length
// would leave a stray LF in front of the next request.
constexpr Case kCases[] = {
    {"plain GET", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"HEAD", "HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"pipelined", "GET /health HTTP/1.1\r\nHost: h\r\n\r\nGET /nothing?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                  "HEAD /a/../health HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"absolute target", "GET http://h/health HTTP/1.1\r\nHost: h\r\n\r\n"},
    {"Content-Length body", "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"},
    {"Content-Length zero", "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
    {"body holding a request",
     "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 33\r\n\r\nGET /health HTTP/1.1\r\nHost: s\r\n\r\n"},
    {"line end after a POST body", "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab\r\n"},
    {"chunked", "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
    {"chunked with extensions and trailers",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3;name=value\r\nabc\r\nA;x;y=\"q\"\r\n0123456789\r\n0;last\r\nTrailer-One: 1\r\nTrailer-Two: "
     "2\r\n\r\n"},
    {"OPTIONS * with a body", "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"},
    {"Expect 100-continue with a body",
     "POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody"},
    {"Expect 100-continue without a body", "GET /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n"},
    {"Connection: close", "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
    {"Connection: close with a body",
     "POST /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"},
    {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n"},
    {"HTTP/1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
    {"HTTP/1.0 keep-alive with a body",
     "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"},
    {"HTTP/1.0 keep-alive, close", "GET /health HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n"},
    // The shapes of request smuggling: a server that reads them another way than a front end would
    // take the rest of a body for a request.
    {"Transfer-Encoding with Content-Length",
     "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     "Transfer-Encoding beside Content-Length"},
    {"Transfer-Encoding on HTTP/1.0",
     "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
    {"empty Content-Length", "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n",
     "empty Content-Length"},
    {"folded Content-Length", "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 3\r\n\r\nabc"},
    // The deliberate differences, one case each.
    {"bare LF", "GET /health HTTP/1.1\nHost: h\n\n", "bare LF ends a head line"},
    {"obs-fold", "GET /health HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n b\r\n\r\n"},
    {"HTTP/1.2", "GET /health HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.2 to 1.9 are read as 1.1"},
    {"missing Host", "GET /health HTTP/1.1\r\n\r\n", "missing Host on 1.1"},
    {"malformed Host", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host"},
    {"two Hosts", "GET /health HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", "repeated Host"},
    {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: h\r\n\r\n", "major version other than 1"},
    {"Expect other than 100-continue", "GET /health HTTP/1.1\r\nHost: h\r\nExpect: later\r\n\r\n",
     "Expect other than 100-continue"},
    {"a method llhttp does not know", "FROB /health HTTP/1.1\r\nHost: h\r\n\r\n",
     "a method llhttp does not know"},
    {"PRI with fields", "PRI * HTTP/1.1\r\nHost: h\r\n\r\n", "PRI outside the HTTP/2 preface"},
    {"a URN target", "GET urn:health HTTP/1.1\r\nHost: h\r\n\r\n", "an absolute URI llhttp does not parse"},
    {"a repeated Content-Length",
     "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
     "a repeated identical Content-Length"},
    // The server closes after the head, before llhttp refuses the body.
    {"gzip alone on HTTP/1.0",
     "POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n"},
    {"a broken escape in an absolute URI", "GET http://h/he%zzalth HTTP/1.1\r\nHost: h\r\n\r\n",
     "a target the server does not accept"},
    {"a folded Transfer-Encoding",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"},
    {"a blank in a chunk extension",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5; a=b\r\nhello\r\n0\r\n\r\n",
     "chunk extensions llhttp refuses"},
    {"a second extension after a token value",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;a=b;c\r\nhello\r\n0\r\n\r\n",
     "chunk extensions llhttp refuses"},
    {"a length of 2^64 - 1",
     "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n",
     "a Content-Length beyond 63 bits"},
    {"a blank after a chunk size",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5 \r\nhello\r\n0 \r\n\r\n",
     "blanks after a chunk size"},
    {"a trailer line ending in LF",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\nT: 1\n\r\n",
     "bare LF ends a trailer line"},
    {"Transfer-Encoding in the trailer",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\nTransfer-Encoding: chunked\r\n\r\n",
     "Transfer-Encoding or Content-Length in the trailer section"},
    {"an empty Content-Length in the trailer",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length:\r\n\r\n",
     "Transfer-Encoding or Content-Length in the trailer section"},
    {"Connection: close in the trailer",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\nConnection: close\r\n\r\n",
     "trailer fields do not end the connection"},
    {"HTTP/0.9", "GET /health\r\n\r\n", "a request line without a version"},
    {"gzip on HTTP/1.1",
     "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     "a coding other than a lone chunked"},
    {"a name holding a space", "GET /health HTTP/1.1\r\nHost: h\r\nX Y: 1\r\n\r\n",
     "a field name holding a space"},
    {"a CR inside a value, refused by both", "GET /health HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n"},
    {"a line of a lone CR where the head ends", "GET /health HTTP/1.1\r\nHost: h\r\n\r\r\n",
     "a CR that ends no line"},
    {"a broken escape", "GET /he%zzalth HTTP/1.1\r\nHost: h\r\n\r\n", "a target the server does not accept"},
    {"userinfo in an absolute URI", "GET http://u@h/health HTTP/1.1\r\nHost: h\r\n\r\n",
     "a malformed authority"},
    {"CONNECT without a port", "CONNECT h HTTP/1.1\r\nHost: h\r\n\r\n",
     "a CONNECT target that is not host:port"},
    {"two spaces in the request line", "GET  /health HTTP/1.1\r\nHost: h\r\n\r\n",
     "more than one space in the request line"},
    {"a line end before a GET", "\r\nGET /health HTTP/1.1\r\nHost: h\r\n\r\n",
     "line ends in front of a request"},
    {"Upgrade", "GET /health HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
     "Upgrade is not taken"},
    {"keep-alive among words on 1.0", "GET /health HTTP/1.0\r\nConnection: x keep-alive\r\n\r\n",
     "an HTTP/1.0 keep-alive llhttp does not see"},
};

// The whole stream, every split into two pieces, and one byte per piece.
std::vector<std::vector<std::size_t>> splitsOf(std::size_t size) {
    // The double braces make one element, an empty list of cuts, which piecesOf turns into a
    // single piece. A stream of 4 bytes gives 5 splits: {}, {1}, {2}, {3} and {1, 2, 3}.
    std::vector<std::vector<std::size_t>> splits{{}};
    // A cut at 0 or at size would leave an empty piece. Together these cuts part each pair of
    // neighbouring bytes once, so every CR is at some point separated from its LF.
    for (std::size_t cut = 1; cut < size; ++cut)
        splits.push_back({cut});
    // No two bytes arrive together here, so a parser's state has to survive between any two of
    // them.
    splits.push_back(everyByte(size));
    return splits;
}

// A row passes when the verdict agrees and the excuse has the row's name, in each split. The name
// works both ways: a row meant to agree fails if an excuse was needed, and a row for a deliberate
// difference fails once the two sides no longer part. A server change that removes a difference
// therefore shows up here.
TEST(FramingAgreement, EveryCaseInEverySplit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // Cuts are offsets into this joined string, so they also fall inside the appended request
        // and on the border between the two.
        std::string bytes = std::string(c.bytes) + std::string(kNext);
        for (const std::vector<std::size_t>& cuts : splitsOf(bytes.size())) {
            Verdict v = checkFraming(bytes, cuts);
            // Two or more cuts can only mean the byte-by-byte split, since splitsOf makes no other
            // list that long. The appended request alone has 33 bytes, so that split is never
            // mistaken for a single cut.
            std::string split = cuts.empty()       ? "whole"
                                : cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                                   : "byte by byte";
            // Null when no difference was needed; the empty string then equals the row's default.
            std::string excused = v.excusedBy ? std::string(v.excusedBy->name) : "";
            bool ok = v.agrees() && excused == c.excusedBy;
            // An EXPECT, so one failing row does not keep later rows from running; the break
            // leaves just the loop over splits.
            EXPECT_TRUE(ok) << split << "\n" << v.explain(bytes);
            if (!ok) break; // one split is enough to show it
        }
    }
}

// The referee itself must catch what it is there for: a reading that ends a message one byte
// early, or with another body, or that reads on where the other refused, fails the comparison
// whatever the deliberate differences say.
TEST(FramingAgreement, PlantedDisagreementsAreCaught) {
    // The first message ends at offset 56: 23 bytes of request line, 9 of Host, 19 of
    // Content-Length, 2 for the empty line and 3 of body. The second ends at 89.
    std::string bytes =
        "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + std::string(kNext);
    Reading theirs = readWithLlhttp({bytes});
    ServerReading ours = readWithServer(bytes, {});
    // The altered readings below prove something only if the untouched ones agree first. The count
    // of 2 also covers the later use of messages[1].
    ASSERT_TRUE(ours.inconsistency.empty()) << ours.inconsistency;
    ASSERT_TRUE(judge(bytes, ours.reading, theirs).agrees());
    ASSERT_EQ(ours.reading.messages.size(), 2u);

    Reading early = ours.reading;
    // Claims 55 instead of 56, as if the last body byte belonged to the next request. Both sides
    // still keep the connection, which makes the kind FramingDiffers.
    early.messages[0].end -= 1;
    Verdict v = judge(bytes, early, theirs);
    EXPECT_FALSE(v.agrees());
    ASSERT_TRUE(v.disagreement);
    EXPECT_EQ(v.disagreement->kind, Kind::FramingDiffers);

    Reading otherBody = ours.reading;
    // Same length and same end as abc, so only a comparison of the body bytes can notice it.
    otherBody.messages[0].body = "abd";
    EXPECT_FALSE(judge(bytes, otherBody, theirs).agrees());

    Reading readsOn = ours.reading;
    // A third message where the stream has no bytes left: llhttp has two heads and still waits for
    // another, hence OnlyOursTakesHead.
    readsOn.messages.push_back(readsOn.messages[1]);
    v = judge(bytes, readsOn, theirs);
    EXPECT_FALSE(v.agrees());
    ASSERT_TRUE(v.disagreement);
    EXPECT_EQ(v.disagreement->kind, Kind::OnlyOursTakesHead);

    Reading refuses = ours.reading;
    // Puts a refusal in place of the plain GET that llhttp accepted. The verdict must fail; which
    // kind it names is left unchecked.
    refuses.messages.pop_back();
    refuses.refusal = "HTTP/1.1 400 Bad Request";
    EXPECT_FALSE(judge(bytes, refuses, theirs).agrees());
}

// A class excuses only its own kind of disagreement: a bare LF does not excuse a body that ends
// elsewhere.
TEST(FramingAgreement, DifferencesExcuseOnlyTheirKind) {
    // These bytes do match a difference, so what varies in the next three checks is the kind asked
    // for.
    std::string_view bareLf = "GET /health HTTP/1.1\nHost: h\n\n";
    EXPECT_NE(excuse(Kind::OnlyOursTakesHead, bareLf), nullptr);
    EXPECT_EQ(excuse(Kind::FramingDiffers, bareLf), nullptr);
    EXPECT_EQ(excuse(Kind::OnlyOursEndsBody, bareLf), nullptr);
    // The right kind with plain CRLF lines: the bytes have to match as well, or the difference
    // would hide a real fault.
    EXPECT_EQ(excuse(Kind::OnlyOursTakesHead, "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"), nullptr);
}

} // namespace
} // namespace referee
