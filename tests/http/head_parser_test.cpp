// SPDX-License-Identifier: Apache-2.0
#include "http/head_parser.h"
#include "http/token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace http {
namespace {

using Status = HeadParser::Status;

// What one run of the parser produced, copied out of the head.
struct Parsed {
    // Stays Incomplete unless a feed in run() ends with Done or Error, so a default Parsed already
    // stands for input that ran out.
    Status status = Status::Incomplete;
    HeadError error = HeadError::Malformed;
    // Has two meanings. For Done and Error it is what the parser reported; for Incomplete the
    // parser reports 0, and run() stores the number of bytes fed instead.
    std::size_t consumed = 0;
    bool started = false; // endOfStream's answer when the input ran out
    // Owned strings rather than views: the request's views point into the head, which is a local
    // of run() and is gone by the time the caller reads these.
    std::string method, target, path, rawQuery, host;
    int major = 0, minor = 0;
    std::string fields; // "Name:value\n" for each field, in order, names as they came
    // Holds Request::kUndeclared when the head gives no usable length, so it is not always a byte
    // count.
    std::int64_t declaredLength = 0;
    BodyFraming framing = BodyFraming::None;
    bool close = false;
    bool h2Preface = false;
    bool doubtful = false;
};

// Puts an outcome into one string, so two runs are compared with a single equality and a failure
// prints both in full. Only what has a meaning for the status goes in: an error leaves out the
// request, and a finished head leaves out the error. Several tests compare this text literally or
// by its start, so a change of wording or order breaks them.
std::string describe(const Parsed& p) {
    std::ostringstream out;
    switch (p.status) {
    case Status::Incomplete:
        // The flag prints as 0 or 1, which is the form the expected strings of the line-end test
        // use.
        out << "incomplete consumed=" << p.consumed << " started=" << p.started;
        break;
    case Status::Error:
        // The error goes out as its number; the test of malformed lines expects the literal text
        // "error 0" here.
        out << "error " << static_cast<int>(p.error) << " consumed=" << p.consumed;
        break;
    case Status::Done:
        out << "done consumed=" << p.consumed << " [" << p.method << "][" << p.target << "][" << p.path
            << "][" << p.rawQuery << "][" << p.host << "] " << p.major << "." << p.minor << " {" << p.fields
            << "} length=" << p.declaredLength << " framing=" << static_cast<int>(p.framing)
            << " close=" << p.close << " h2=" << p.h2Preface << " doubtful=" << p.doubtful;
        break;
    }
    return out.str();
}

// Copies what the head reader filled in out of the head.
void copyRequest(const Request& request, Parsed& out) {
    // Each assignment copies bytes out of a view, so this has to run while the head that was fed
    // is still alive and unchanged.
    out.method = request.method;
    out.target = request.target;
    out.path = request.path;
    out.rawQuery = request.rawQuery;
    out.host = request.host;
    out.major = request.version.major;
    out.minor = request.version.minor;
    // No blank is put after the colon, so a value that was not trimmed shows up: "X:  a" must come
    // out as "X:a", and an empty value as "X:".
    for (FieldList::Field f : request.fields)
        out.fields.append(f.name).append(":").append(f.value).append("\n");
    out.declaredLength = request.declaredLength;
    out.framing = request.framing;
    out.close = request.close;
    out.h2Preface = request.h2Preface;
    out.doubtful = request.doubtfulFraming;
}

// Feeds the pieces in turn as a connection's read buffer gathers them: the head so far, from its
// first byte, each time another piece has come.
Parsed run(const std::vector<std::string_view>& pieces, int skip) {
    // A new parser for each call, so nothing held in a parser carries over from one run to the
    // next.
    HeadParser parser;
    parser.restart(skip);
    Request request;
    Parsed out;
    std::string head;
    for (std::string_view piece : pieces) {
        // Appending may move the string to another address. The parser therefore sees the same
        // leading bytes again, possibly elsewhere in memory, and must not depend on addresses from
        // an earlier feed.
        head.append(piece);
        HeadParser::Result r = parser.feed(head, request);
        EXPECT_LE(r.consumed, head.size());
        if (r.status == Status::Incomplete) {
            // An unfinished head takes no bytes: they must stay in the buffer, because the next
            // feed passes the head again from its first byte.
            EXPECT_EQ(r.consumed, 0u);
            // The count of bytes fed is the same however the input was cut, so unfinished runs can
            // be compared too. "GET" in one piece or in three ends with 3.
            out.consumed = head.size();
            continue;
        }
        // The first final status ends the run and later pieces are never fed. A cut that falls
        // after the head must thus give the same result as feeding the head with what follows it.
        out.status = r.status;
        out.consumed = r.consumed;
        if (r.status == Status::Error) {
            out.error = r.error;
            return out;
        }
        copyRequest(request, out);
        return out;
    }
    // Asked only when the pieces ran out without a final status; on the other paths `started`
    // keeps its default and describe() does not print it.
    out.started = parser.endOfStream();
    return out;
}

// Feeds `input` whole, split in two at every point, and byte by byte; every way must give the
// same outcome. Returns the outcome of the whole feed.
Parsed feedSplit(std::string_view input, int skip = 0) {
    // The uncut feed is the reference for the others. It is also what the caller gets back, so a
    // row's own expectations are checked once against it, and the other ways only need to agree
    // with it.
    Parsed whole = run({input}, skip);
    std::string expected = describe(whole);
    // Both pieces are non-empty: for "GET" the cuts are "G|ET" and "GE|T". Input of no bytes or
    // one byte has no such cut, and the loop does not run.
    for (std::size_t at = 1; at < input.size(); ++at) {
        Parsed split = run({input.substr(0, at), input.substr(at)}, skip);
        EXPECT_EQ(describe(split), expected) << "split at " << at;
    }
    // For empty input this list stays empty, so run() never calls feed and asks a freshly
    // restarted parser for endOfStream. That must match the whole feed, which passes an empty head
    // once.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i)
        bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(describe(run(bytes, skip)), expected) << "byte by byte";
    return whole;
}

// Each row is a complete head with nothing after it. The rows go through the forms a target can
// take (path, asterisk, absolute URL, CONNECT authority) and fix how path, query and host come out
// of each, while the target itself stays as it was sent.
TEST(HeadParserTest, RequestLineAndTarget) {
    // `host` is the host the parser settled on, from the URL, the CONNECT authority or the Host
    // field, not simply the field's value.
    struct Row {
        const char* label;
        std::string_view input;
        std::string_view method, target, path, rawQuery, host;
        int major, minor;
    };
    const Row rows[] = {
        {"origin form", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/health", "/health", "", "a", 1,
         1},
        {"method case kept", "get /x HTTP/1.1\r\nHost: a\r\n\r\n", "get", "/x", "/x", "", "a", 1, 1},
        {"query split at first ?", "GET /a?b=1&c?d HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/a?b=1&c?d", "/a",
         "b=1&c?d", "a", 1, 1},
        {"? as last byte", "GET /a? HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/a?", "/a", "", "a", 1, 1},
        {"escapes decoded, target kept", "GET /a%20b%2Fc%2f HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "/a%20b%2Fc%2f", "/a b/c/", "", "a", 1, 1},
        {"escape at the end", "GET /%41 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/%41", "/A", "", "a", 1, 1},
        {"query neither decoded nor checked", "GET /a?x=%zz%41 HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "/a?x=%zz%41", "/a", "x=%zz%41", "a", 1, 1},
        {"two slashes are a path", "GET //evil.com/x HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "//evil.com/x",
         "//evil.com/x", "", "a", 1, 1},
        {"bytes above 0x7f in the path", "GET /\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/\xC3\xA9",
         "/\xC3\xA9", "", "a", 1, 1},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", "*", "", "a", 1, 1},
        {"absolute URL host wins over Host", "GET http://example.com/a%41?q HTTP/1.1\r\nHost: other\r\n\r\n",
         "GET", "http://example.com/a%41?q", "/aA", "q", "example.com", 1, 1},
        {"absolute URL without path", "GET http://example.com HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "http://example.com", "", "", "example.com", 1, 1},
        {"absolute URL host ends at ?", "GET http://example.com?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "http://example.com?x=1", "", "x=1", "example.com", 1, 1},
        {"absolute URL with port", "GET http://example.com:8080/p HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
         "http://example.com:8080/p", "/p", "", "example.com:8080", 1, 1},
        {"absolute URL, empty port", "GET http://h:/p HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "http://h:/p",
         "/p", "", "h:", 1, 1},
        {"IPv6 literal", "GET http://[::1]:80/ HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "http://[::1]:80/", "/",
         "", "[::1]:80", 1, 1},
        {"scheme characters", "GET Web+x-1.y://h/ HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "Web+x-1.y://h/", "/",
         "", "h", 1, 1},
        {"empty URL host falls back to Host", "GET http:///p HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "http:///p",
         "/p", "", "a", 1, 1},
        {"no slash after the scheme", "GET urn:x?y HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "urn:x?y", "", "y",
         "a", 1, 1},
        {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", "",
         "", "example.com:443", 1, 1},
        {"CONNECT with an origin target", "CONNECT /x HTTP/1.1\r\n\r\n", "CONNECT", "/x", "/x", "", "", 1, 1},
        {"CONNECT IPv6 literal", "CONNECT [::1]:8080 HTTP/1.1\r\n\r\n", "CONNECT", "[::1]:8080", "", "",
         "[::1]:8080", 1, 1},
        {"1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "", 1, 0},
        {"minor 9", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", "GET", "/", "/", "", "a", 1, 9},
        {"LF-only line ends", "GET / HTTP/1.1\nHost: a\n\n", "GET", "/", "/", "", "a", 1, 1},
        {"escaped CR ending the path", "GET /a%0D HTTP/1.0\n\n", "GET", "/a%0D", "/a\r", "", "", 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input);
        // ASSERT leaves the whole test, not just this row: when it fails, the rows below are not
        // run. The EXPECT lines that follow would make no sense on an unfinished or refused head.
        ASSERT_EQ(p.status, Status::Done) << describe(p);
        // The count includes the empty line that ends the head, whether it came as CR LF or as LF
        // alone.
        EXPECT_EQ(p.consumed, row.input.size());
        EXPECT_EQ(p.method, row.method);
        EXPECT_EQ(p.target, row.target);
        EXPECT_EQ(p.path, row.path);
        EXPECT_EQ(p.rawQuery, row.rawQuery);
        EXPECT_EQ(p.host, row.host);
        EXPECT_EQ(p.major, row.major);
        EXPECT_EQ(p.minor, row.minor);
    }
}

// A bad line is refused as soon as it is in: no row carries the rest of a head.
TEST(HeadParserTest, MalformedLinesAreRefusedAtOnce) {
    // There is no error column: these rows share one expected outcome, built from the length of
    // the input.
    struct Row {
        const char* label;
        std::string_view input;
    };
    // Two rows break a literal in two after a hex escape, since a following "b" or "4" would be
    // read as more digits of the escape. The NUL row gives its length, 16 bytes of request line
    // and 8 of field line, because a view made from a plain literal would stop at the NUL.
    const Row rows[] = {
        {"empty line for a request line", "\r\n"},
        {"no space", "GET\r\n"},
        {"one space", "GET /\r\n"},
        {"two spaces in a row", "GET  / HTTP/1.1\r\n"},
        {"empty method", " / HTTP/1.1\r\n"},
        {"method not a token", "G(T / HTTP/1.1\r\n"},
        {"version lower case", "GET / http/1.1\r\n"},
        {"two minor digits", "GET / HTTP/1.10\r\n"},
        {"short version", "GET / HTTP/1\r\n"},
        {"version letter", "GET / HTTP/a.1\r\n"},
        {"space after the version", "GET / HTTP/1.1 \r\n"},
        {"bare CR before CR LF", "GET / HTTP/1.1\r\r\n"},
        {"control byte in target", "GET /a\x01 HTTP/1.1\r\n"},
        {"DEL in target", "GET /a\x7f HTTP/1.1\r\n"},
        {"DEL in the query", "GET /a?\x7f HTTP/1.1\r\n"},
        {"tab in target", "GET /a\tb HTTP/1.1\r\n"},
        {"escape cut short", "GET /a%2 HTTP/1.1\r\n"},
        {"escape not hex", "GET /a%zz HTTP/1.1\r\n"},
        {"lone percent", "GET /% HTTP/1.1\r\n"},
        {"escape cut by the query", "GET /a%4?x HTTP/1.1\r\n"},
        {"none of the forms", "GET abc HTTP/1.1\r\n"},
        {"scheme starts with a digit", "GET 1http://x/ HTTP/1.1\r\n"},
        {"scheme with a bad byte", "GET ht_tp://x/ HTTP/1.1\r\n"},
        {"empty scheme", "GET ://x/ HTTP/1.1\r\n"},
        {"user info in host", "GET http://u@h/ HTTP/1.1\r\n"},
        {"port not digits", "GET http://h:8x/ HTTP/1.1\r\n"},
        {"two colons in a name host", "GET http://h:1:2/ HTTP/1.1\r\n"},
        {"IP literal not closed", "GET http://[::1/ HTTP/1.1\r\n"},
        {"empty IP literal", "GET http://[]/ HTTP/1.1\r\n"},
        {"junk after IP literal", "GET http://[::1]x/ HTTP/1.1\r\n"},
        {"bracket inside a name", "GET http://a]b/ HTTP/1.1\r\n"},
        {"bad escape in URL path", "GET http://h/%g0 HTTP/1.1\r\n"},
        {"CONNECT with a path", "CONNECT h:1/x HTTP/1.1\r\n"},
        {"CONNECT with a bad port", "CONNECT h:x HTTP/1.1\r\n"},
        // A tunnel's end has no default port.
        {"CONNECT without a port", "CONNECT example.com HTTP/1.1\r\n"},
        {"CONNECT with an empty port", "CONNECT example.com: HTTP/1.1\r\n"},
        {"CONNECT IPv6 literal without a port", "CONNECT [::1] HTTP/1.1\r\n"},
        {"CONNECT without a host", "CONNECT :443 HTTP/1.1\r\n"},
        {"first field line folded", "GET / HTTP/1.1\r\n Host: a\r\n"},
        {"first field line starts with a tab", "GET / HTTP/1.1\r\n\tHost: a\r\n"},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n"},
        {"one byte, no colon", "GET / HTTP/1.1\r\nHost: a\r\nH\r\n"},
        {"one byte, no colon, LF only", "GET / HTTP/1.1\nH\n"},
        {"tab in name", "GET / HTTP/1.1\r\nX\tY: 1\r\n"},
        {"name not a token", "GET / HTTP/1.1\r\nX(Y: 1\r\n"},
        {"space and a bad byte in name", "GET / HTTP/1.1\r\nX Y@: 1\r\n"},
        {"CR in name", "GET / HTTP/1.1\r\nX\rY: 1\r\n"},
        {"control byte in value", "GET / HTTP/1.1\r\nX: a\x01"
                                  "b\r\n"},
        {"NUL in value", std::string_view("GET / HTTP/1.1\r\nX: a\0b\r\n", 24)},
        {"DEL in value", "GET / HTTP/1.1\r\nX: a\x7f\r\n"},
        {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n"},
        {"CR at the end of a value", "GET / HTTP/1.1\r\nX: a\r\r\n"},
        {"control byte in a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\x02\r\n"},
        {"control byte in a dropped line", "GET / HTTP/1.1\r\n: a\x03\r\n"},
        {"control byte far into a long value", "GET / HTTP/1.1\r\nX-Long: abcdefghijklmnopqrstuvwxyz0123\x1b"
                                               "4\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input);
        // The count must reach the end of the bad line: "GET\r\n" gives 5. As run() also checks
        // that no feed takes more than it was given, the byte-by-byte feed shows that the refusal
        // comes with the final LF and not sooner.
        EXPECT_EQ(describe(p), "error 0 consumed=" + std::to_string(row.input.size()));
        // The same when the rest of the head came with it.
        Parsed whole = feedSplit(std::string(row.input) + "X: y\r\n\r\n");
        // The eight bytes added behind must not change the count: "GET\r\n" is now 13 bytes long
        // and still gives 5. So the parser stops at the end of the bad line instead of looking for
        // the end of the head.
        EXPECT_EQ(describe(whole), "error 0 consumed=" + std::to_string(row.input.size()));
    }
}

// Shows what becomes of field lines on their way into the list: names keep their case, values lose
// blanks at both ends, folded lines are joined on, and lines with an empty name are left out along
// with their continuations.
TEST(HeadParserTest, HeaderFields) {
    struct Row {
        const char* label;
        std::string_view fieldLines; // between the request line and the empty line
        std::string_view fields;     // as listed, Host taken out
    };
    // In the fold row each line is trimmed before it is joined, so "a ", "  b\t" and "\tc" become
    // "a b c" with single spaces. A blank continuation adds no space either. A fold belongs to the
    // line just above it, even a dropped one: after "X: a" and ": b", the line " c" goes with the
    // dropped line and X stays "a".
    const Row rows[] = {
        {"names as they came", "content-TYPE: a\r\nx-forwarded-FOR: b\r\nETAG: c\r\n",
         "content-TYPE:a\nx-forwarded-FOR:b\nETAG:c\n"},
        {"token punctuation kept", "x_y.z!#$%&'*+^`|~: 1\r\n", "x_y.z!#$%&'*+^`|~:1\n"},
        // Long names, with other token characters at and after their sixteenth byte.
        {"long names", "abcdefghijklmnopqrstuvwxyz: 1\r\nx-forwarded-proto_v2: 2\r\nX-Sixteen-Bytes_: 3\r\n",
         "abcdefghijklmnopqrstuvwxyz:1\nx-forwarded-proto_v2:2\nX-Sixteen-Bytes_:3\n"},
        {"value trimmed at both ends", "X:  \t a b\t \r\n", "X:a b\n"},
        {"no blank after the colon", "X:a\r\n", "X:a\n"},
        {"empty value", "X:\r\nY: \t\r\n", "X:\nY:\n"},
        {"colon in the value", "X: a:b\r\n", "X:a:b\n"},
        {"tab and high bytes in the value", "X: a\tb\xC3\xA9\r\n", "X:a\tb\xC3\xA9\n"},
        {"tabs far into a long value", "X: abcdefghijklmnopqrstuvwxyz\t0123456789abcdef\tg\r\n",
         "X:abcdefghijklmnopqrstuvwxyz\t0123456789abcdef\tg\n"},
        {"repeated names in order", "A: 1\r\nB: 2\r\na: 3\r\n", "A:1\nB:2\na:3\n"},
        {"folded lines become one space", "X: a \r\n  b\t\r\n\tc\r\nY: d\r\n", "X:a b c\nY:d\n"},
        {"folded onto an empty value", "X:\r\n  b\r\n", "X:b\n"},
        {"blank folded line adds nothing", "X: a\r\n \t\r\nY: b\r\n", "X:a\nY:b\n"},
        {"empty name dropped with its folds", ": a\r\n b\r\nX: c\r\n", "X:c\n"},
        {"fold after a dropped line", "X: a\r\n: b\r\n c\r\n", "X:a\n"},
        {"LF-only line ends and a fold", "X: a\n b\nY: c\n", "X:a b\nY:c\n"},
        {"Host taken out", "X: 1\r\nhost: h\r\nY: 2\r\n", "X:1\nY:2\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Version 1.0 is used because it does not require a Host field, so the rows can hold
        // nothing but the lines under test.
        std::string input = "GET / HTTP/1.0\r\n" + std::string(row.fieldLines) + "\r\n";
        Parsed p = feedSplit(input);
        ASSERT_EQ(p.status, Status::Done) << describe(p);
        EXPECT_EQ(p.fields, row.fields);
    }
}

// The checks made once the head is in, and the order they are made in.
TEST(HeadParserTest, HeadChecksInOrder) {
    // Unlike the malformed lines, these heads are complete, and the error depends on the head as a
    // whole.
    struct Row {
        const char* label;
        std::string_view input;
        Status status;
        HeadError error;
    };
    constexpr Status kDone = Status::Done;
    constexpr Status kError = Status::Error;
    constexpr HeadError kAny = HeadError::Malformed; // not looked at for kDone
    // Rows with two faults fix the order: repeated Host, transfer coding, Content-Length, version,
    // Host missing or malformed, and last a name with a space. For instance "HTTP/0.9" with
    // "Content-Length: 1x" has a bad version and a bad length, and the answer is the length's
    // Malformed. Moving a check in the parser changes which error such a head gets. "PRI *" on 2.0
    // is the one exception to the version check here, and with fields present it still needs a
    // Host.
    const Row rows[] = {
        {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", kError, HeadError::MissingHost},
        {"absolute URL still needs the field", "GET http://h/ HTTP/1.1\r\n\r\n", kError,
         HeadError::MissingHost},
        {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", kDone, kAny},
        {"CONNECT without Host", "CONNECT h:1 HTTP/1.1\r\n\r\n", kDone, kAny},
        {"connect is not CONNECT", "connect h:1 HTTP/1.1\r\n\r\n", kError, HeadError::MissingHost},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kDone, kAny},
        {"every host byte", "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", kDone, kAny},
        {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", kError, HeadError::MalformedHost},
        {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", kError, HeadError::MalformedHost},
        {"at in Host", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", kError, HeadError::MalformedHost},
        {"bad Host beside a URL host", "GET http://h/ HTTP/1.1\r\nHost: a b\r\n\r\n", kError,
         HeadError::MalformedHost},
        {"bad Host on 1.0", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", kError, HeadError::MalformedHost},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", kError, HeadError::Malformed},
        {"name with a space", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n", kError,
         HeadError::InvalidHeaderName},
        {"name ending in a space", "GET / HTTP/1.1\r\nHost: a\r\nX : 1\r\n\r\n", kError,
         HeadError::InvalidHeaderName},
        {"space after sixteen name bytes", "GET / HTTP/1.1\r\nHost: a\r\nX-Sixteen-Bytes-Y Z: 1\r\n\r\n",
         kError, HeadError::InvalidHeaderName},
        {"version 2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", kError, HeadError::UnsupportedVersion},
        {"version 0.9", "GET / HTTP/0.9\r\n\r\n", kError, HeadError::UnsupportedVersion},
        {"version before Host", "GET / HTTP/3.0\r\n\r\n", kError, HeadError::UnsupportedVersion},
        {"PRI on 2.0 with fields and Host", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n", kDone, kAny},
        {"PRI on 2.0 with fields, no Host", "PRI * HTTP/2.0\r\nX: 1\r\n\r\n", kError, HeadError::MissingHost},
        {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", kError, HeadError::UnsupportedVersion},
        {"PRI on 3.0", "PRI * HTTP/3.0\r\n\r\n", kError, HeadError::UnsupportedVersion},
        {"Host missing before a bad name", "GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", kError,
         HeadError::MissingHost},
        {"bad Host before a bad name", "GET / HTTP/1.1\r\nX Y: 1\r\nHost: a b\r\n\r\n", kError,
         HeadError::MalformedHost},
        {"two Hosts before the coding",
         "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n", kError,
         HeadError::Malformed},
        {"coding before the version", "GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", kError,
         HeadError::UnsupportedTransferCoding},
        {"coding before Content-Length",
         "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n", kError,
         HeadError::UnsupportedTransferCoding},
        {"Content-Length before the name check",
         "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\nContent-Length: -1\r\n\r\n", kError, HeadError::Malformed},
        {"Content-Length before the version", "GET / HTTP/0.9\r\nContent-Length: 1x\r\n\r\n", kError,
         HeadError::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input);
        EXPECT_EQ(p.status, row.status) << describe(p);
        // On a finished head run() leaves the error at its default, so the row's filler value is
        // not compared.
        if (row.status == kError) {
            EXPECT_EQ(p.error, row.error) << describe(p);
        }
        // Refused heads are taken whole as well, up to and including the empty line: these checks
        // wait for the end of the head, where a malformed line is refused at its own end.
        EXPECT_EQ(p.consumed, row.input.size());
    }
}

// Ties three results together: the declared length, the way the body is delimited, and which
// framing fields remain in the list afterwards. Code that reads the list later sees only the
// fields that took part in the decision.
TEST(HeadParserTest, BodyFraming) {
    constexpr std::int64_t kUndeclared = Request::kUndeclared;
    // `fields` is the list after the parser has taken out Host and any framing field it set aside.
    struct Row {
        const char* label;
        std::string_view input;
        std::int64_t declaredLength;
        BodyFraming framing;
        std::string_view fields;
    };
    // A length of 0 gives None, not Length, as there is no body to read. An empty length counts as
    // undeclared, and then the connection decides: UntilEnd if it closes after this request (1.0
    // by default, or "Connection: close"), None if it stays open. Equal lengths shrink to the
    // first one, in its own spelling. Chunked on 1.1 removes Content-Length without judging it, so
    // even the value "x" passes; on 1.0 the coding is removed instead and the length 3 holds.
    const Row rows[] = {
        {"no framing fields", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, BodyFraming::None, ""},
        {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 5, BodyFraming::Length,
         "Content-Length:5\n"},
        {"length zero", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 0, BodyFraming::None,
         "Content-Length:0\n"},
        {"leading zeros", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n", 7, BodyFraming::Length,
         "Content-Length:007\n"},
        {"largest length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
         INT64_MAX, BodyFraming::Length, "Content-Length:9223372036854775807\n"},
        {"equal repetitions reduced to one",
         "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 7\r\nX: 1\r\nContent-Length:\t7 \r\n\r\n", 7,
         BodyFraming::Length, "content-length:7\nX:1\n"},
        {"empty length on 1.1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", kUndeclared,
         BodyFraming::None, "Content-Length:\n"},
        {"empty length with close",
         "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: \r\n\r\n", kUndeclared,
         BodyFraming::UntilEnd, "Connection:close\nContent-Length:\n"},
        {"empty length on 1.0", "POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", kUndeclared,
         BodyFraming::UntilEnd, "Content-Length:\n"},
        {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n", kUndeclared,
         BodyFraming::Chunked, "X:1\n"},
        {"chunked in any case", "POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding: ChUnKeD\r\n\r\n",
         kUndeclared, BodyFraming::Chunked, ""},
        {"chunked takes out Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "x\r\n\r\n",
         kUndeclared, BodyFraming::Chunked, ""},
        {"coding on 1.0 taken out and ignored",
         "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "3\r\n\r\n",
         3, BodyFraming::Length, "Content-Length:3\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input);
        // The length and framing below are only copied from the request when the head is finished;
        // on another status they would be the defaults of Parsed.
        ASSERT_EQ(p.status, Status::Done) << describe(p);
        EXPECT_EQ(p.declaredLength, row.declaredLength);
        EXPECT_EQ(p.framing, row.framing);
        EXPECT_EQ(p.fields, row.fields);
    }
}

// Covers the framing that cannot be settled: a coding other than a single plain "chunked", and
// lengths that are not pure digits, disagree with each other or do not fit.
TEST(HeadParserTest, RefusedFraming) {
    struct Row {
        const char* label;
        std::string_view fieldLines;
        HeadError error;
    };
    // The limit is exact: 9223372036854775807 is the largest signed 64-bit value and is accepted
    // by the framing test, while 9223372036854775808 is refused here. The longer number would wrap
    // around in 64 bits, so it must be caught while the digits are read and not by looking at the
    // final sum. An empty length beside 5 counts as a different one.
    const Row rows[] = {
        {"other coding", "Transfer-Encoding: gzip\r\n", HeadError::UnsupportedTransferCoding},
        {"chunked in a list", "Transfer-Encoding: gzip, chunked\r\n", HeadError::UnsupportedTransferCoding},
        {"chunked twice in one value", "Transfer-Encoding: chunked, chunked\r\n",
         HeadError::UnsupportedTransferCoding},
        {"two coding fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         HeadError::UnsupportedTransferCoding},
        {"empty coding", "Transfer-Encoding:\r\n", HeadError::UnsupportedTransferCoding},
        {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", HeadError::Malformed},
        {"a length and an empty one", "Content-Length: 5\r\nContent-Length:\r\n", HeadError::Malformed},
        {"plus sign", "Content-Length: +5\r\n", HeadError::Malformed},
        {"minus sign", "Content-Length: -5\r\n", HeadError::Malformed},
        {"letter", "Content-Length: 5a\r\n", HeadError::Malformed},
        {"hex", "Content-Length: 0x5\r\n", HeadError::Malformed},
        {"two numbers", "Content-Length: 5 5\r\n", HeadError::Malformed},
        {"a list", "Content-Length: 5, 5\r\n", HeadError::Malformed},
        {"beyond 63 bits", "Content-Length: 9223372036854775808\r\n", HeadError::Malformed},
        {"far beyond 64 bits", "Content-Length: 99999999999999999999999\r\n", HeadError::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The request line and Host are valid, so the refusal can only come from the row's own
        // lines.
        std::string input = "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(row.fieldLines) + "\r\n";
        Parsed p = feedSplit(input);
        ASSERT_EQ(p.status, Status::Error) << describe(p);
        EXPECT_EQ(p.error, row.error);
    }
}

// Checks how the version's default and the Connection tokens combine: 1.1 stays open unless told
// to close, 1.0 closes unless told to stay open, and close wins wherever both are named.
TEST(HeadParserTest, CloseFlag) {
    struct Row {
        const char* label;
        std::string_view version;
        std::string_view fieldLines;
        bool close;
    };
    // The tokens are gathered from all Connection fields, not only the first, and a space
    // separates them as well as a comma: "upgrade close" in a second field sets the flag. A token
    // inside a longer word does not count, so on 1.0 "keep-alived" leaves the default of closing
    // in place.
    const Row rows[] = {
        {"1.1 keeps by default", "1.1", "", false},
        {"1.1 close", "1.1", "Connection: close\r\n", true},
        {"1.1 close in a list, any case", "1.1", "Connection: keep-alive,CLOSE\r\n", true},
        {"1.1 close in a later field", "1.1", "Connection: keep-alive\r\nConnection: upgrade close\r\n",
         true},
        {"token must stand alone", "1.1", "Connection: closed, xclose\r\n", false},
        {"1.0 closes by default", "1.0", "", true},
        {"1.0 keep-alive", "1.0", "Connection: Keep-Alive\r\n", false},
        {"1.0 keep-alive beside close", "1.0", "Connection: keep-alive\r\nConnection: close\r\n", true},
        {"1.0 keep-alive as part of a word", "1.0", "Connection: keep-alived\r\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Host goes into the 1.0 rows too; it is optional there and has no effect on the flag.
        std::string input = "GET / HTTP/" + std::string(row.version) + "\r\nHost: a\r\n" +
                            std::string(row.fieldLines) + "\r\n";
        Parsed p = feedSplit(input);
        ASSERT_EQ(p.status, Status::Done) << describe(p);
        EXPECT_EQ(p.close, row.close);
    }
}

// Framing that a front end may read otherwise is framed as ever, and the request then ends the
// connection.
TEST(HeadParserTest, DoubtfulFramingSetsTheCloseFlag) {
    // `doubtful` is the expected value for two results, the doubt flag and the close flag.
    struct Row {
        const char* label;
        std::string_view input;
        std::int64_t declaredLength;
        BodyFraming framing;
        bool doubtful;
    };
    constexpr std::int64_t kUndeclared = Request::kUndeclared;
    // Doubt does not alter the framing: a length folded onto its number still gives 10, and a
    // coding with a length on 1.1 still gives chunked. Ending the connection means that no later
    // request is read from a point the two sides may place differently. The fold matters only on a
    // framing field: "X: a" with a continuation is not in doubt.
    const Row rows[] = {
        {"a coding on 1.0, with a length",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 4\r\n\r\n",
         4, BodyFraming::Length, true},
        {"any coding on 1.0, alone",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n", 0, BodyFraming::None,
         true},
        {"a coding and a length on 1.1",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 4\r\n\r\n",
         kUndeclared, BodyFraming::Chunked, true},
        {"a length before the coding",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         kUndeclared, BodyFraming::Chunked, true},
        {"an empty length on 1.1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", kUndeclared,
         BodyFraming::None, true},
        {"an empty length on 1.0 keep-alive",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length:\r\n\r\n", kUndeclared,
         BodyFraming::None, true},
        {"a length folded onto its number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 10\r\n\r\n",
         10, BodyFraming::Length, true},
        {"a length with a blank continuation", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n \r\n\r\n",
         3, BodyFraming::Length, true},
        {"a folded repetition of the length",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length:\r\n\t3\r\n\r\n", 3,
         BodyFraming::Length, true},
        {"a folded coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
         kUndeclared, BodyFraming::Chunked, true},
        {"CONNECT to an authority", "CONNECT h:443 HTTP/1.1\r\n\r\n", 0, BodyFraming::None, true},
        {"CONNECT to a path", "CONNECT /health HTTP/1.1\r\nHost: a\r\n\r\n", 0, BodyFraming::None, true},
        // None of these is in doubt.
        {"chunked alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", kUndeclared,
         BodyFraming::Chunked, false},
        {"a length alone", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", 3, BodyFraming::Length,
         false},
        {"another field folded", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX: a\r\n b\r\n\r\n", 3,
         BodyFraming::Length, false},
        {"a lower-case connect is another method", "connect /x HTTP/1.1\r\nHost: a\r\n\r\n", 0,
         BodyFraming::None, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input);
        ASSERT_EQ(p.status, Status::Done) << describe(p);
        EXPECT_EQ(p.declaredLength, row.declaredLength);
        EXPECT_EQ(p.framing, row.framing);
        EXPECT_EQ(p.doubtful, row.doubtful);
        // Works because no row gives another reason to close: the 1.1 rows have no "Connection:
        // close", and the 1.0 rows ask for keep-alive, without which 1.0 would close anyway. A new
        // row must keep to this, or the comparison fails for a reason unrelated to doubt.
        EXPECT_EQ(p.close, row.doubtful);
    }
}

// The HTTP/2 client preface begins like a request head on version 2.0. The parser finishes at the
// empty line and leaves the rest of the preface for whoever takes over the connection.
TEST(HeadParserTest, Http2PrefaceStopsAfterItsEmptyLine) {
    // This part is 18 bytes long. The whole preface is 24, so "SM" and its two line ends, 6 bytes,
    // must remain unread.
    constexpr std::string_view kHead = "PRI * HTTP/2.0\r\n\r\n";
    std::string input = std::string(kHead) + "SM\r\n\r\n";
    Parsed p = feedSplit(input);
    ASSERT_EQ(p.status, Status::Done) << describe(p);
    EXPECT_EQ(p.consumed, kHead.size());
    EXPECT_TRUE(p.h2Preface);
    // Set although no Connection field asks for it: nothing after this head is to be read as a
    // further HTTP/1 request.
    EXPECT_TRUE(p.close);
    // Differs from an ordinary request without a body, which reports a length of 0 with the same
    // framing None.
    EXPECT_EQ(p.declaredLength, Request::kUndeclared);
    EXPECT_EQ(p.framing, BodyFraming::None);
    EXPECT_EQ(p.path, "*");
    // An empty host is accepted here without the missing-Host error that "PRI *" gets once it
    // carries fields.
    EXPECT_EQ(p.host, "");
}

// The parser must stop exactly at the end of the head, whatever follows: the bytes behind belong
// to the body or the next request, and the caller finds them by the consumed count.
TEST(HeadParserTest, BytesAfterTheHeadAreLeftAlone) {
    constexpr std::string_view kHead = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n";
    // The three tails are a plain body, bare line ends that could be taken for more of the head,
    // and something that looks like another request.
    for (std::string_view after : {"body", "\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(after);
        // The joined string is a temporary that lives until the call returns. That is long enough,
        // since feedSplit() hands back owned copies and no views into it.
        Parsed p = feedSplit(std::string(kHead) + std::string(after));
        ASSERT_EQ(p.status, Status::Done) << describe(p);
        // With "body" behind it the input has 51 bytes, and 47 of them are the head.
        EXPECT_EQ(p.consumed, kHead.size());
    }
}

// Shows what the number given to restart() means: how many CR or LF bytes, not line ends, may come
// before the request line. The skipped bytes still count as consumed.
TEST(HeadParserTest, LineEndsSkippedBeforeTheRequestLine) {
    struct Row {
        const char* label;
        std::string_view input;
        int skip;
        std::string_view outcome; // the start of describe()
    };
    // "\r\n\r\n" uses up an allowance of 4, and with the 18 bytes of the request the count is 22.
    // In "\n\n\r\n\r\n" the first four bytes use it up, and the remaining CR LF is an empty
    // request line, refused after 6 bytes. Another byte ends the skipping at once: after "\r\nG"
    // the line "G" is judged as a request line.
    const Row rows[] = {
        {"four skipped", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", 4, "done consumed=22"},
        {"fewer than four", "\nGET / HTTP/1.0\r\n\r\n", 4, "done consumed=19"},
        {"a fifth is an empty request line", "\n\n\r\n\r\nGET / HTTP/1.0\r\n\r\n", 4, "error 0 consumed=6"},
        {"skipping stops at another byte", "\r\nG\r\n", 4, "error 0 consumed=5"},
        {"not asked for", "\r\nGET / HTTP/1.0\r\n\r\n", 0, "error 0 consumed=2"},
        {"skipped bytes do not start a request", "\r\n\r\n", 4, "incomplete consumed=4 started=0"},
        {"the byte after them does", "\r\n\r\n\r", 4, "incomplete consumed=5 started=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input, row.skip);
        // Only the start is compared, so the rows need not spell out the request that follows the
        // count.
        EXPECT_EQ(describe(p).substr(0, row.outcome.size()), row.outcome) << describe(p);
    }
}

// At the end of the stream the caller has to tell a connection that ended between requests from
// one cut off inside a head. One byte that is not skipped is enough to count as started.
TEST(HeadParserTest, EndOfStreamTellsWhetherTheRequestStarted) {
    struct Row {
        const char* label;
        std::string_view input;
        bool started;
    };
    // The rows stop at ever later points of a head. In the one ending with the CR of the empty
    // line, only the last LF is missing, and the head must still count as unfinished.
    const Row rows[] = {
        {"nothing", "", false},
        {"one byte", "G", true},
        {"request line without its end", "GET / HTTP/1.1", true},
        {"request line", "GET / HTTP/1.1\r\n", true},
        {"before the empty line", "GET / HTTP/1.1\r\nHost: a\r\n", true},
        {"CR of the empty line", "GET / HTTP/1.1\r\nHost: a\r\n\r", true},
        {"unfinished field line", "GET / HTTP/1.1\r\nHost: a", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Parsed p = feedSplit(row.input);
        EXPECT_EQ(p.status, Status::Incomplete) << describe(p);
        EXPECT_EQ(p.started, row.started);
    }
}

// Fixes what a parser does after its final status when it is not restarted: it repeats that status
// and takes nothing, whatever bytes it is given.
TEST(HeadParserTest, FeedAfterTheEndTakesNothing) {
    Request request;
    std::string head = "GET / HTTP/1.0\r\n\r\n";
    HeadParser done;
    ASSERT_EQ(done.feed(head, request).status, Status::Done);
    // The same complete head goes in again, so a parser that began anew would report 18 bytes
    // consumed instead of 0, and a caller adding up the counts would step over bytes it never
    // read.
    HeadParser::Result again = done.feed(head, request);
    EXPECT_EQ(again.status, Status::Done);
    EXPECT_EQ(again.consumed, 0u);
    // The second feed must leave the finished request as it was.
    EXPECT_EQ(request.path, "/");

    // One line without spaces is enough, as a malformed line is refused when its end is in.
    std::string bad = "BAD\r\n";
    HeadParser refused;
    ASSERT_EQ(refused.feed(bad, request).status, Status::Error);
    // A good head cannot undo the error; only restart() makes the parser ready for another one.
    again = refused.feed(head, request);
    EXPECT_EQ(again.status, Status::Error);
    EXPECT_EQ(again.consumed, 0u);
}

// Every view lies in the head itself, but a decoded path, which lies in the reader's own buffer;
// a head without folds is left as it came.
TEST(HeadParserTest, ViewsLieInTheHead) {
    // `decoded` marks the rows whose path contained an escape and therefore cannot be a view into
    // the head.
    struct Row {
        const char* label;
        std::string_view head;
        bool decoded;
    };
    const Row rows[] = {
        {"absolute form with an escape", "GET http://h:1/a%20b?q HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
         true},
        {"probe", "GET /health HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", false},
        {"repeated length",
         "POST /p?x=1 HTTP/1.1\r\nhost: h\r\ncontent-length: 5\r\nContent-Length: 5\r\n\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A copy that stays in place for the whole row: the views in the request are checked
        // against its addresses, so it must not grow or move after the feed.
        std::string head(row.head);
        HeadParser parser;
        Request request;
        ASSERT_EQ(parser.feed(head, request).status, Status::Done);
        // These heads have no folded lines, so the parser has no reason to write into the buffer
        // it was given.
        EXPECT_EQ(head, row.head);
        // An empty view passes wherever it points, since it refers to no bytes. Otherwise both its
        // start and its end must fall within the head.
        auto inHead = [&](std::string_view v) {
            return v.empty() || (v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size());
        };
        for (std::string_view v : {request.method, request.target, request.rawQuery, request.host})
            EXPECT_TRUE(inHead(v)) << v;
        // Checked in both directions: an undecoded path must not be copied, and a decoded one must
        // lie elsewhere. "/a%20b" becomes "/a b", which does not occur as one run of bytes in the
        // head.
        EXPECT_EQ(inHead(request.path), !row.decoded) << request.path;
        for (FieldList::Field f : request.fields)
            EXPECT_TRUE(inHead(f.name) && inHead(f.value)) << f.name;
    }
}

// A head that comes again gives the same request, and one that differs from it in any byte is read for what
// it is, whether it comes whole or with its first byte apart.
TEST(HeadParserTest, AHeadReadAgainGivesTheSameRequest) {
    // The heads differ in form, version and framing, and several have bytes behind the empty line:
    // a body, a second request, the rest of the HTTP/2 preface. Those bytes must not influence how
    // the head is read again.
    const std::string_view heads[] = {
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: kube-probe/1.29\r\nAccept: */*\r\n"
        "Connection: keep-alive\r\n\r\n",
        "GET http://h:1/a%20b?q HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
        "POST /p?x=1 HTTP/1.1\r\nhost: h\r\ncontent-length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "PUT /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        "GET /k HTTP/1.0\r\nConnection: keep-alive\r\nX-A: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n",
        "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    };
    // Gives the reference answer. With the first byte fed alone, the parser first sees an
    // unfinished head and completes it on the second feed. The input must not be empty, or
    // substr(1) throws.
    auto afresh = [](std::string_view input) {
        return describe(run({input.substr(0, 1), input.substr(1)}, 0));
    };
    for (std::string_view head : heads) {
        SCOPED_TRACE(head);
        const std::string expected = afresh(head);
        // Searching backwards from position 0 can only match at the very start, so this asks
        // whether the text begins with "done". Without it, a head refused in both ways would pass
        // the comparisons below.
        ASSERT_NE(expected.rfind("done", 0), std::string::npos);
        // Many times over, as a probe sends it.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(describe(run({head}, 0)), expected) << "read " << i;

        // Goes through each position, line ends and the bytes behind the head included. Many of
        // the changed heads are refused; the comparison covers that, since describe() gives the
        // error and its count as well.
        for (std::size_t at = 0; at < head.size(); ++at) {
            std::string changed(head);
            // The replacement always differs from the byte it replaces: x becomes y, and anything
            // else becomes x.
            changed[at] = changed[at] == 'x' ? 'y' : 'x';
            ASSERT_EQ(describe(run({changed}, 0)), afresh(changed)) << "changed at " << at;
            // Reading the original again shows that the changed head left no trace. run() makes a
            // new parser each time, so a difference here could only come from something that
            // outlives the parser.
            ASSERT_EQ(describe(run({head}, 0)), expected);
        }
    }
}

// A connection keeps one reader for all its requests and restarts the reader for
// each head: whatever came before (the same head, another, one that failed, one changed in a
// byte), each head gives its own request.
TEST(HeadParserTest, ARestartedReaderGivesEachHeadItsOwnRequest) {
    const std::string_view probe =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: kube-probe/1.29\r\n"
        "Accept: */*\r\nConnection: keep-alive\r\n\r\n";
    std::string changed(probe);
    // Position 5 is the "h" of "/health", so the path becomes "/Health": same length, one byte
    // different, and still a valid request.
    changed[5] = 'H';
    const std::string_view other = "GET /ready?x=1 HTTP/1.0\r\nHost: a\r\nX-Other: yes\r\n\r\n";
    // Shares its first two lines with the probe and is then refused at "Bad Name", which has no
    // colon. The failure thus comes after part of a familiar head has been read.
    const std::string_view broken = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nBad Name\r\n\r\n";
    // The reference uses a new parser with the first byte fed apart, so it does not depend on what
    // the connection under test has read before.
    auto afresh = [](std::string_view input) {
        return describe(run({input.substr(0, 1), input.substr(1)}, 0));
    };

    // A connection's reader and request.
    struct Connection {
        HeadParser parser;
        Request request;
        std::string head;
        std::string next(std::string_view input) {
            // Has to come before the feed: without it, a parser that is done or has failed returns
            // its old status and takes nothing.
            parser.restart(0);
            // Overwrites the buffer that the previous request's views point into. Those views are
            // of no use from here on, which is why next() returns text and no request.
            head = input;
            Parsed out;
            HeadParser::Result r = parser.feed(head, request);
            out.status = r.status;
            out.error = r.error;
            out.consumed = r.consumed;
            // Copied only for a finished head. After an error the reused request says nothing
            // about this input, and describe() would not print it.
            if (r.status == Status::Done) copyRequest(request, out);
            return describe(out);
        }
    };
    Connection one;
    // In runs and interleaved.
    for (int i = 0; i < 20; ++i) {
        // The order brings together the cases that matter: the probe right after itself, after
        // another request, after its changed twin and after a refused head. The last entry and the
        // first make one more repeat from round to round.
        for (std::string_view head :
             {probe, probe, other, probe, std::string_view(changed), probe, broken, probe})
            ASSERT_EQ(one.next(head), afresh(head)) << "round " << i;
    }
    // Two connections on one thread, with other heads in between.
    std::vector<std::string> unseen;
    // Cuts off the probe's last two bytes, the empty line, and adds a numbered field before a new
    // one. The 64 heads are alike up to that field and differ from each other only in the number.
    for (int i = 0; i < 64; ++i)
        unseen.push_back(std::string(probe.substr(0, probe.size() - 2)) + "X-N: " + std::to_string(i) +
                         "\r\n\r\n");
    // Each round puts one more of these heads between the two visits of the first connection, from
    // none up to 63, so the result cannot hang on one particular distance.
    for (std::size_t between = 0; between < unseen.size(); ++between) {
        SCOPED_TRACE(between);
        // A new thread for each round, so anything kept per thread starts out empty. It is joined
        // at once, which keeps the locals captured by reference alive and the rounds apart.
        std::thread([&] {
            // Both connections work on the same thread, so they would share whatever is kept per
            // thread while each has its own parser, request and buffer.
            Connection first, second;
            for (std::string_view head : {probe, probe})
                EXPECT_EQ(first.next(head), afresh(head));
            for (std::size_t i = 0; i < between; ++i)
                EXPECT_EQ(second.next(unseen[i]), afresh(unseen[i]));
            // The second connection reads the changed head before the first one does. The first
            // must then get the right answer for it, and afterwards for the probe, which it last
            // read before all of this.
            EXPECT_EQ(second.next(changed), afresh(changed));
            for (std::string_view head : {std::string_view(changed), probe})
                EXPECT_EQ(first.next(head), afresh(head));
        }).join();
    }
}

// A head near the budget, in the pieces the connection's read buffer delivers.
TEST(HeadParserTest, LargeHeadInBufferSizedPieces) {
    // One value of 1,048,576 bytes, so the line with "Big" alone stretches over more than 256
    // pieces of 4096 bytes.
    std::string value(1 << 20, 'v');
    std::string input = "GET / HTTP/1.1\r\nHost: a\r\nBig: " + value + "\r\n";
    // A thousand short folded fields follow, so piece boundaries fall at many different places
    // within names, values and folds. Each value must come out as "x f".
    for (int i = 0; i < 1000; ++i)
        input += "F" + std::to_string(i) + ": x\r\n f\r\n";
    input += "\r\n";
    HeadParser parser;
    Request request;
    HeadParser::Result r;
    std::string head;
    while (head.size() < input.size()) {
        // The head's own size is the offset of the next byte to copy. The last piece is shorter
        // when fewer than 4096 bytes remain.
        head.append(input, head.size(), 4096);
        r = parser.feed(head, request);
        // Stopping here matters for the lookups below: the request's views point into `head`,
        // which must not grow after the final feed.
        if (r.status != Status::Incomplete) break;
    }
    // If the input ran out first, r still holds Incomplete from the last feed and the test fails
    // here.
    ASSERT_EQ(r.status, Status::Done);
    EXPECT_EQ(r.consumed, input.size());
    EXPECT_EQ(request.fields.first("Big"), value);
    EXPECT_EQ(request.fields.first("F999"), "x f");
    // A line seen again by a later feed must not be listed a second time.
    EXPECT_EQ(request.fields.count("F0"), 1u);
}

// Lookups go through a parsed head, as the list is filled by the parser; only the empty list at
// the end is made directly.
TEST(FieldListTest, LooksUpByNameWithoutRegardToCase) {
    // "A" and "a" are the same name in two spellings, and "Ab" begins like them but is another
    // name.
    std::string head = "GET / HTTP/1.0\r\nA: 1\r\nB:2\r\na: 3\r\nAb: 4\r\ncontent-TYPE: t\r\n\r\n";
    HeadParser parser;
    Request request;
    ASSERT_EQ(parser.feed(head, request).status, Status::Done);
    const FieldList& fields = request.fields;
    // With repeated names the first in order wins: both spellings give "1", never the later "3".
    EXPECT_EQ(fields.first("A"), "1");
    EXPECT_EQ(fields.first("a"), "1");
    // Counts "A" and "a" but not "Ab", so names are compared over their full length.
    EXPECT_EQ(fields.count("A"), 2u);
    EXPECT_EQ(fields.first("AB"), "4");
    EXPECT_EQ(fields.first("Content-Type"), "t");
    // A missing name gives nullopt, which a caller can tell from a field that is present with an
    // empty value.
    EXPECT_EQ(fields.first("C"), std::nullopt);
    EXPECT_EQ(fields.count("C"), 0u);
    EXPECT_FALSE(fields.empty());
    EXPECT_TRUE(FieldList().empty());
}

// A token counts only as a whole run between the value's ends, commas, spaces and tabs.
TEST(TokenTest, HasTokenMatchesWholeTokensOnly) {
    struct Row {
        std::string_view value;
        bool close;
    };
    // The bytes 0xac, 0xa0 and 0x89 are comma, space and tab with the high bit set, so "close"
    // right behind them is part of a longer word, while a real comma after them separates it. The
    // first of these literals is split because the "c" of "close" would otherwise be read as
    // another hex digit.
    const Row rows[] = {
        {"close", true},       {"CLOSE", true},       {"keep-alive, Close", true}, {"foo close", true},
        {"\tclose\t", true},   {",,close,", true},    {"a,b,,cLoSe", true},        {"", false},
        {"keep-alive", false}, {"closed", false},     {"xclose", false},           {"clos", false},
        {"close-it", false},   {"c lose", false},
        // Values of more than four bytes go four bytes at a time; a byte that is a boundary but
        // for the high bit is none.
        {"keep-alive,close", true}, {"abcdefg close", true}, {"abcdefgh,close", true},
        {"upgrade, keep-alive,\tclose", true}, {"xxxxxxxxxxxxclose", false}, {"closeclose", false},
        {"\xac\xa0\x89" "close", false}, {"\xac\xa0\x89,close", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hasToken(row.value, "close"), row.close) << "[" << row.value << "]";
}

// Tries each byte value as a value of its own and compares the answer with a plain list, so a
// character added to or missing from the parser's set shows up by its number.
TEST(HostValueTest, AcceptsExactlyTheHostCharacters) {
    constexpr std::string_view kPunctuation = "!$%&'()*+,-.:;=[]_~";
    // Counts in an int: a char could not hold the end value 256. The ranges below also compare
    // this int, so bytes above 0x7f are not taken for negative numbers.
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The view of the punctuation does not include the literal's closing NUL, so byte 0 is not
        // found and is expected to be refused.
        bool expected = alnum || kPunctuation.find(ch) != std::string_view::npos;
        EXPECT_EQ(isValidHostValue(std::string_view(&ch, 1)), expected) << "byte " << c;
    }
    // Empty is allowed, in line with the head test that accepts a Host field without a value.
    EXPECT_TRUE(isValidHostValue(""));
    // Only the characters are checked, not how they fit together: the loop accepts a lone "]" too.
    // The rules on brackets and ports are applied to hosts in the request target.
    EXPECT_TRUE(isValidHostValue("[::1]:8080"));
}

// The head reader's index of known names answers as a look through the listed fields does,
// through folded values, repeats, dropped lines and names that only look alike.
TEST(FieldListTest, KnownNamesAnswerAsALookThroughTheFieldsWould) {
    struct Row {
        const char* label;
        std::string_view fieldLines;
    };
    // Folds on known names must reach the lookup as joined text: "100-" and "continue" become
    // "100- continue". Where a repeated field is folded, the first value must stay "a". Of the two
    // equal lengths only the first stays in the list, so its count is 1.
    const Row rows[] = {
        {"folded known values",
         "Host:\r\n a\r\nConnection: keep-alive\r\n  close\r\nExpect: 100-\r\n\tcontinue \r\n"},
        {"repeated known names", "Connection: a\r\nconnection: b\r\nEXPECT: x\r\nExpect: y\r\n"},
        {"a fold on a repeat only", "Expect: a\r\nExpect: b\r\n c\r\n"},
        {"a known name after a dropped line", ": x\r\n y\r\nExpect: z\r\n w\r\n"},
        {"look-alike names", "Hosts: x\r\nConnectio: y\r\nExpects: z\r\nTransfer-Encodings: q\r\n"},
        {"repeated lengths, the first kept", "Content-Length: 2\r\nX: 1\r\ncontent-length: 2\r\n"},
    };
    // The same name in two spellings checks that case does not matter. Host is asked for although
    // the parser takes it out of the list, so the lookup must find nothing even in the row that
    // sends it.
    constexpr std::string_view kNames[] = {
        "Host", "Expect", "Connection", "CONNECTION", "Content-Length", "Transfer-Encoding", "Hosts"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string input = "GET / HTTP/1.0\r\n" + std::string(row.fieldLines) + "\r\n";
        HeadParser parser;
        Request request;
        ASSERT_EQ(parser.feed(input, request).status, HeadParser::Status::Done);
        for (std::string_view name : kNames) {
            SCOPED_TRACE(name);
            // The expected answer comes from a plain walk over the same list: the first value
            // whose name matches, and the number of matches. A lookup that takes a shorter way
            // must agree with both, including nullopt and 0 when there is no match.
            std::optional<std::string_view> first;
            std::size_t count = 0;
            for (FieldList::Field f : request.fields) {
                if (!equalsIgnoreCase(f.name, name)) continue;
                // The count goes up on each match, but the value is taken only while it was still
                // 0, which keeps the first one.
                if (count++ == 0) first = f.value;
            }
            EXPECT_EQ(request.fields.first(name), first);
            EXPECT_EQ(request.fields.count(name), count);
        }
    }
}

} // namespace
} // namespace http
