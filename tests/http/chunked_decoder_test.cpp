// SPDX-License-Identifier: Apache-2.0
#include "http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

// Feeds chunked bodies to the decoder and compares the outcome as text: data, bytes consumed, and
// whether it ended, failed or wants more. The run helper drives one decoder through a list of
// pieces, and feedSplit repeats that with the same input cut in different ways, so state kept
// between calls is tested along with the grammar. Tables of complete, unfinished and refused
// inputs go through feedSplit. The last test calls the decoder directly to pin the offsets and
// counts of single steps.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Decoded {
    std::string data;
    std::size_t consumed = 0;
    bool ended = false;
    bool failed = false;
};

// Folds the whole outcome into one string, so a single comparison covers state, count and data. A
// failure is named before an end, and "more" means neither was reported.
std::string describe(const Decoded& d) {
    std::ostringstream out;
    out << (d.failed  ? "failed"
            : d.ended ? "ended"
                      : "more")
        << " consumed=" << d.consumed << " data=[" << d.data << "]";
    return out.str();
}

// Drives one decoder over the pieces the way the body reader does: each piece is offered again
// from where the last step stopped until it is used up.
Decoded run(const std::vector<std::string_view>& pieces, std::uint64_t maxData) {
    // One decoder serves all pieces, so a size line or CR LF cut between two pieces must be
    // carried in its state.
    ChunkedDecoder decoder;
    Decoded out;
    for (std::string_view piece : pieces) {
        // An empty piece never reaches the decoder, so an empty input gives "more consumed=0".
        while (!piece.empty()) {
            ChunkedDecoder::Step step = decoder.decode(piece, maxData);
            EXPECT_LE(step.consumed, piece.size());
            // The data must lie inside the consumed bytes; otherwise remove_prefix below would
            // leave part of it to be offered again.
            EXPECT_LE(step.dataOffset + step.dataBytes, step.consumed);
            EXPECT_LE(step.dataBytes, maxData);
            // The offset counts from the start of the current piece, so the data is copied before
            // the prefix is removed.
            out.data.append(piece.substr(step.dataOffset, step.dataBytes));
            out.consumed += step.consumed;
            piece.remove_prefix(step.consumed);
            // Returning here leaves the rest of the input uncounted, which lets callers check
            // where the body stopped.
            if (step.ended || step.failed) {
                out.ended = step.ended;
                out.failed = step.failed;
                EXPECT_EQ(decoder.ended(), step.ended);
                return out;
            }
            // A step that neither ends nor fails must make progress, since the loop would
            // otherwise offer the same bytes again.
            EXPECT_GT(step.consumed, 0u);
        }
    }
    return out;
}

// Whole, split in two at every point, byte by byte, and with a small data limit: every way must
// give the same outcome. Returns the outcome of the whole feed.
Decoded feedSplit(std::string_view input) {
    Decoded whole = run({input}, kNoLimit);
    std::string expected = describe(whole);
    // Starting at 1 keeps both halves non-empty. The compared text holds the consumed count, so a
    // failure must also be found at the same byte wherever the cut falls.
    for (std::size_t at = 1; at < input.size(); ++at)
        EXPECT_EQ(describe(run({input.substr(0, at), input.substr(at)}, kNoLimit)), expected)
            << "split at " << at;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i)
        bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(describe(run(bytes, kNoLimit)), expected) << "byte by byte";
    // With a limit of 1, "hello" takes five data steps instead of one, yet the joined result must
    // not change.
    EXPECT_EQ(describe(run({input}, 1)), expected) << "one data byte a step";
    EXPECT_EQ(describe(run({input}, 3)), expected) << "three data bytes a step";
    return whole;
}

TEST(ChunkedDecoderTest, DecodesWellFormedBodies) {
    struct Row {
        const char* label;
        std::string_view input;
        std::string_view data;
        std::size_t after; // bytes past the end of the body, which stay unread
    };
    const Row rows[] = {
        {"empty body", "0\r\n\r\n", "", 0},
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", 0},
        {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", "abcdef", 0},
        {"hex in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", 0},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", 0},
        {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 0},
        {"extensions ignored", "5;name=\"v\";x\r\nhello\r\n0;last\r\n\r\n", "hello", 0},
        {"blanks after the size", "5 \t;x\r\nhello\r\n0 \r\n\r\n", "hello", 0},
        {"trailer fields", "0\r\nX-Sum: 1\r\nY:\r\nZ: a\tb: c\r\n\r\n", "", 0},
        {"trailer with LF-only ends", "1\r\na\r\n0\r\nX: 1\n\n", "a", 0},
        {"next request left unread", "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "ab", 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Decoded d = feedSplit(row.input);
        EXPECT_EQ(d.data, row.data);
        // For the last row this is 28 - 16 = 12 bytes: the body is consumed up to its final CR LF
        // and the following request line is not.
        EXPECT_EQ(d.consumed, row.input.size() - row.after);
        EXPECT_TRUE(d.ended);
        EXPECT_FALSE(d.failed);
    }
}

TEST(ChunkedDecoderTest, WaitsForMore) {
    // The last input has the largest size accepted, 2^63 - 1; the refusal table holds the next
    // value, 8000000000000000.
    for (std::string_view input : {"", "5", "5\r", "5;ext", "5\r\nhel", "5\r\nhello", "5\r\nhello\r", "0\r\n",
                                   "0\r\nX: 1\r\n", "0\r\n\r", "7fffffffffffffff\r\nabc"}) {
        SCOPED_TRACE(input);
        Decoded d = feedSplit(input);
        EXPECT_FALSE(d.ended);
        EXPECT_FALSE(d.failed);
        // Even a lone CR is consumed while waiting, so the caller never has to offer it again.
        EXPECT_EQ(d.consumed, input.size());
    }
}

TEST(ChunkedDecoderTest, RefusesBadFraming) {
    struct Row {
        const char* label;
        std::string_view input;
    };
    const Row rows[] = {
        {"no digits", "\r\n"},
        {"not hex", "x\r\n"},
        {"sign", "-1\r\n"},
        {"blank before the size", " 5\r\n"},
        {"0x prefix", "0x5\r\n"},
        {"junk after the size", "5 x\r\n"},
        {"digit after a blank", "5 5\r\n"},
        {"CR without LF after the size", "5\rx"},
        // A size line ends in CR LF only: behind a bare LF a front end may see another request.
        {"size line ending in LF alone", "5\nhello\r\n0\r\n\r\n"},
        {"size line with an extension ending in LF alone", "5;x=y\nhello\r\n0\r\n\r\n"},
        {"size line with blanks ending in LF alone", "5 \nhello\r\n0\r\n\r\n"},
        {"last-chunk line ending in LF alone", "0\n\r\n"},
        {"last-chunk line with an extension ending in LF alone", "0;x\n\r\n"},
        {"bare LF inside an extension", "5;a\nb\r\nhello\r\n0\r\n\r\n"},
        {"CR without LF in an extension", "5;x\rhello\r\n"},
        {"beyond 63 bits", "8000000000000000\r\n"},
        {"beyond 64 bits", "10000000000000000\r\n"},
        {"data not followed by CR", "5\r\nhelloX"},
        {"data followed by LF alone", "5\r\nhello\n0\r\n\r\n"},
        {"data followed by CR CR", "5\r\nhello\r\r\n"},
        {"data longer than its size", "3\r\nhello\r\n"},
        {"space in a trailer name", "0\r\nX Y: 1\r\n\r\n"},
        {"trailer without colon", "0\r\nNoColon\r\n\r\n"},
        {"trailer with empty name", "0\r\n: v\r\n\r\n"},
        {"folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n"},
        {"control byte in a trailer", "0\r\nX: a\x01\r\n\r\n"},
        {"bare CR in a trailer", "0\r\nX: a\rb\r\n\r\n"},
        {"CR without LF at the end", "0\r\n\rX"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Decoded d = feedSplit(row.input);
        // Data decoded before the fault may be present, as "hello" is in "5\r\nhelloX". Its amount
        // is not pinned here, but feedSplit requires it to be the same for all cuts.
        EXPECT_TRUE(d.failed) << describe(d);
    }
}

TEST(ChunkedDecoderTest, StopsAfterEachRunOfData) {
    ChunkedDecoder decoder;
    constexpr std::string_view kInput = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    ChunkedDecoder::Step step = decoder.decode(kInput, kNoLimit);
    // The size line "3\r\n" takes three bytes, so the data starts at offset 3 and the step stops
    // after "abc", before the chunk's CR LF.
    EXPECT_EQ(step.dataOffset, 3u);
    EXPECT_EQ(step.dataBytes, 3u);
    EXPECT_EQ(step.consumed, 6u);
    step = decoder.decode(kInput.substr(6), 1);
    EXPECT_EQ(kInput.substr(6).substr(step.dataOffset, step.dataBytes), "d");
    // The CR LF of the first chunk, the line "2\r\n" and one data byte make 2 + 3 + 1 = 6.
    EXPECT_EQ(step.consumed, 6u);
    step = decoder.decode(kInput.substr(12), kNoLimit);
    EXPECT_EQ(step.dataBytes, 1u);
    // The second chunk's remaining "e" is at the very front, with no framing before it.
    EXPECT_EQ(step.consumed, 1u);
    step = decoder.decode(kInput.substr(13), kNoLimit);
    EXPECT_TRUE(step.ended);
    EXPECT_EQ(step.dataBytes, 0u);
    EXPECT_EQ(step.consumed, kInput.size() - 13);
    // Once ended it takes nothing more.
    step = decoder.decode("5\r\nhello", kNoLimit);
    EXPECT_TRUE(step.ended);
    EXPECT_EQ(step.consumed, 0u);
}

} // namespace
} // namespace http
