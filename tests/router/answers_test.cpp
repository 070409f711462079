// SPDX-License-Identifier: Apache-2.0
#include "router/answers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_reader.h"
#include "http/response_writer.h"
#include "http/wire.h"
#include "support/test_io.h"

namespace router {
namespace {

// Checks the URL path escaper, the HTML escaper and the responder for "OPTIONS *". The escapers
// are plain calls on byte strings, while the responder runs as a coroutine over an in-memory peer.
// For each case the fixture builds a body reader and a response writer on one shared wire, runs
// the responder, and looks at the header fields and the unread bytes. The writer's finish step
// comes after those checks, because it sets the status and may discard body bytes itself.
TEST(EscapeUrlPath, KeepsExactlyTheUnreservedAndPathMarksAndEncodesEverythingElse) {
    const std::string_view kept = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                  "-._~$&+,/:;=@";
    constexpr char kHex[] = "0123456789ABCDEF";
    // The counter is an int so that it can pass 255 and end the loop, and so that the shift below
    // works on 0 to 255. A signed char holding 0xC3 would give a negative index into kHex.
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        SCOPED_TRACE("byte " + std::to_string(b));
        if (kept.find(static_cast<char>(b)) != std::string_view::npos) {
            EXPECT_EQ(escapeUrlPath(byte), byte);
        } else {
            // The braces list three characters, so this is a three-byte string. For a space, b is
            // 0x20, which picks kHex[2] and kHex[0] and gives "%20".
            const std::string encoded{'%', kHex[b >> 4], kHex[b & 0xF]};
            EXPECT_EQ(escapeUrlPath(byte), encoded);
        }
    }
    // The input counts as raw bytes, not as text that is already escaped: the "%" of "%d" becomes
    // "%25", so escaping twice changes the result again. The two UTF-8 bytes of the accented
    // letter are encoded one by one.
    EXPECT_EQ(escapeUrlPath("/a b?c%d#e/\xc3\xa9/"), "/a%20b%3Fc%25d%23e/%C3%A9/");
    EXPECT_EQ(escapeUrlPath(""), "");
}

TEST(EscapeHtml, ReplacesTheFiveMarksAndNothingElse) {
    struct Row {
        const char* label;
        std::string_view text;
        std::string_view escaped;
    };
    // The "&" that a replacement brings in must not be escaped in the same call: "<" gives "&lt;",
    // not "&amp;lt;". An "&" in the input is escaped even when it already starts an entity.
    const Row rows[] = {
        {"the five marks", "&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
        {"an entity is escaped again", "&amp;", "&amp;amp;"},
        {"other bytes stay", "/a%20b?x=1;y=\xc3\xa9\t", "/a%20b?x=1;y=\xc3\xa9\t"},
        {"marks among text", "/p?a=1&b='<x>'", "/p?a=1&amp;b=&#39;&lt;x&gt;&#39;"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(escapeHtml(row.text), row.escaped);
    }
}

// The options responder over a scripted peer: the body reader pulls the peer's bytes through
// the connection's read buffer, as it does on a socket.
class OptionsResponderTest : public ::testing::Test {
protected:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::string_view kNextRequest = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

    // Can be called once per table row: emplace destroys the reader and writer of the row before
    // and builds new ones on the same wire. The reader comes first because the request points at
    // it.
    void prepare(http::BodyFraming framing, std::int64_t declaredLength) {
        reader_.emplace(wire_, framing, declaredLength);
        request_.method = "OPTIONS";
        request_.target = "*";
        request_.framing = framing;
        request_.declaredLength = declaredLength;
        request_.body = &*reader_;
        writer_.emplace(request_, wire_.out());
    }

    // Fields come out in name order, so expected lists must be written in that order too.
    Fields fields() {
        Fields out;
        writer_->header().forEachSorted([&](const http::HeaderMap::Field& f) {
            out.emplace_back(std::string(f.name), std::string(f.value));
        });
        return out;
    }

    // What the responder left unread, in the read buffer and still with the peer.
    std::string leftover() const {
        // Buffered bytes were taken from the stream earlier, so they go before the pieces still
        // waiting there; this restores the order in which the peer sent them.
        std::string rest(wire_.buffered());
        for (const std::string& piece : stream_.input)
            rest += piece;
        return rest;
    }

    // Declaration order matters: the wire is built on the stream, and the reader and writer use
    // the wire. Members are destroyed in reverse, so the users go first.
    testing_io::MemoryStream stream_;
    http::Wire wire_{stream_};
    http::Request request_;
    std::optional<http::BodyReader> reader_;
    std::optional<http::ResponseWriter> writer_;
};

// One chunk as sent: the size in hex, the data, and a line end after each. chunk(71) is "47",
// CRLF, 71 bytes and CRLF, 77 bytes in all.
std::string chunk(std::size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line + std::string(size, 'c') + "\r\n";
}

struct OptionsRow {
    const char* label;
    http::BodyFraming framing;
    std::int64_t declaredLength;
    std::vector<std::string> pieces; // what the peer sends; the stream ends after them
    int readError;                   // the stream fails instead of ending, when non-zero
    bool tooLong;
    bool bodyReadToItsEnd; // for a body within the limit
};

TEST_F(OptionsResponderTest, DiscardsUpTo4096BodyBytesAndClosesOnALongerBody) {
    using http::BodyFraming;
    const std::string next(kNextRequest);
    const std::int64_t undeclared = http::Request::kUndeclared;
    // The chunked rows at the limit add up exactly: chunk(4084) is 5 + 4084 + 2 = 4091 bytes, and
    // the 5 bytes of the last chunk make 4096. In the split row, 2007 + 2007 + 77 + 5 is 4096
    // again.
    const OptionsRow rows[] = {
        {"no body", BodyFraming::None, 0, {next}, 0, false, true},
        {"4096 bytes", BodyFraming::Length, 4096, {std::string(4096, 'b') + next}, 0, false, true},
        {"4096 bytes in pieces",
         BodyFraming::Length,
         4096,
         {std::string(1000, 'b'), std::string(3000, 'b'), std::string(96, 'b') + next},
         0,
         false,
         true},
        // The size lines, the data's line ends and the last chunk count toward the 4096 bytes.
        {"4096 bytes with their framing in one chunk",
         BodyFraming::Chunked,
         undeclared,
         {chunk(4084) + "0\r\n\r\n" + next},
         0,
         false,
         true},
        {"4096 bytes with their framing in many chunks",
         BodyFraming::Chunked,
         undeclared,
         {chunk(2000), chunk(2000), chunk(71) + "0\r\n\r\n" + next},
         0,
         false,
         true},
        {"4096 data bytes in one chunk, framing beyond",
         BodyFraming::Chunked,
         undeclared,
         {chunk(4096) + "0\r\n\r\n"},
         0,
         true,
         false},
        {"no data and a long trailer", BodyFraming::Chunked, undeclared,
         {"0\r\nT: " + std::string(5000, 't') + "\r\n\r\n"}, 0, true, false},
        {"a long chunk extension", BodyFraming::Chunked, undeclared,
         {"1;" + std::string(5000, 'e') + "\r\nc\r\n0\r\n\r\n"}, 0, true, false},
        {"4097 bytes", BodyFraming::Length, 4097, {std::string(4097, 'b')}, 0, true, false},
        {"1 MiB", BodyFraming::Length, 1 << 20, {std::string(1 << 20, 'b')}, 0, true, false},
        {"4097 bytes in chunks",
         BodyFraming::Chunked,
         undeclared,
         {chunk(4096), chunk(1) + "0\r\n\r\n"},
         0,
         true,
         false},
        {"body ends early", BodyFraming::Length, 4096, {std::string(100, 'b')}, 0, false, false},
        {"stream fails", BodyFraming::Length, 4096, {std::string(100, 'b')}, ECONNRESET, false, false},
        {"bad chunk framing", BodyFraming::Chunked, undeclared, {"zz\r\n"}, 0, false, false},
    };

    for (const OptionsRow& row : rows) {
        SCOPED_TRACE(row.label);
        stream_.input.assign(row.pieces.begin(), row.pieces.end());
        stream_.readError = row.readError;
        prepare(row.framing, row.declaredLength);

        io::Task<void> responding = respondOptions(*writer_, request_);
        ASSERT_TRUE(testing_io::runUntilBlocked(responding));
        responding.result();

        Fields expectedFields{{"Content-Length", "0"}};
        if (row.tooLong) expectedFields.insert(expectedFields.begin(), {"Connection", "close"});
        EXPECT_EQ(fields(), expectedFields);
        EXPECT_EQ(writer_->status(), 0) << "the finish step sets the 200";
        if (!row.tooLong) {
            EXPECT_EQ(reader_->atEnd(), row.bodyReadToItsEnd);
        }
        if (row.bodyReadToItsEnd) {
            // Compared inside EXPECT_TRUE so that a failure prints the size and 40 bytes rather
            // than a whole body.
            std::string rest = leftover();
            EXPECT_TRUE(rest == next) << "the next request must stay intact; " << rest.size()
                                      << " bytes are left: " << rest.substr(0, 40);
        }
        // At most one byte past the limit may be read: for 1 MiB at least 1048576 - 4097 = 1044479
        // bytes must remain. Rows that get here declare 4097 or more, so the unsigned subtraction
        // cannot wrap.
        if (row.tooLong && row.framing == BodyFraming::Length) {
            // The reading stops at the limit instead of taking in the whole body.
            EXPECT_GE(reader_->remaining(), static_cast<std::uint64_t>(row.declaredLength) - 4097);
        }

        io::Task<void> finishing = writer_->finish();
        ASSERT_TRUE(testing_io::runUntilBlocked(finishing));
        finishing.result();
        EXPECT_EQ(writer_->outcome().status, 200);
        // A longer body closes through the responder's Connection field, a broken one by the
        // finish step's own discard.
        EXPECT_EQ(writer_->outcome().closeAfterReply, row.tooLong || !row.bodyReadToItsEnd);
        std::string_view answer = wire_.out().pending();
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << "no body bytes";

        // The rows share one wire and stream, so the answer, the buffered bytes and the unsent
        // pieces are dropped here. Otherwise the next row would read them as its own body.
        wire_.out().clear();
        wire_.consume(wire_.buffered().size());
        stream_.input.clear();
    }
}

TEST_F(OptionsResponderTest, WaitsForABodyThatArrivesLater) {
    // With its input used up, the stream now stays silent instead of ending, so the responder has
    // to suspend rather than take the pause for a broken body.
    stream_.endAfterInput = false;
    stream_.input.push_back(std::string(2000, 'b'));
    prepare(http::BodyFraming::Length, 4096);

    io::Task<void> responding = respondOptions(*writer_, request_);
    EXPECT_FALSE(testing_io::runUntilBlocked(responding));
    EXPECT_TRUE(stream_.waiting());

    // Sending also resumes the waiting coroutine, which is why done() is checked without another
    // run. 2000 + 2096 bytes complete the declared 4096, and the request behind them must stay
    // unread.
    stream_.send(std::string(2096, 'b') + std::string(kNextRequest));
    ASSERT_TRUE(responding.done());
    responding.result();
    EXPECT_TRUE(reader_->atEnd());
    EXPECT_FALSE(writer_->header().has("Connection"));
    EXPECT_EQ(leftover(), kNextRequest);
    io::Task<void> finishing = writer_->finish();
    ASSERT_TRUE(testing_io::runUntilBlocked(finishing));
    finishing.result();
    EXPECT_FALSE(writer_->outcome().closeAfterReply);
}

} // namespace
} // namespace router
