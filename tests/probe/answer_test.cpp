// SPDX-License-Identifier: Apache-2.0
#include "cmd/probe/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using probe::AnswerState;

// Runs judgeAnswer over whole, cut-short and broken answers and checks the state it returns, with
// the status for complete ones and a problem text for malformed ones. One table of rows serves two
// tests: the first judges each row's bytes whole, the second judges each shorter prefix of them,
// so a new row has to hold under both. The last test builds heads longer than kHeadLimit instead
// of listing them.
struct Row {
    const char* label;
    // A std::string, not a C string, because one row has a NUL inside its reason phrase: it passes
    // the length 20 explicitly, or the bytes would stop after "HTTP/1.1 200 O".
    std::string bytes;
    AnswerState state;
    // Compared only when an answer is Complete, so the Incomplete and Malformed rows leave it at
    // 0.
    int status = 0;
};

const Row kRows[] = {
    {"the server's own answer",
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Sun, 20 Dec 2026 03:22:55 GMT\r\n"
     "Content-Length: 16\r\n\r\n{\"success\":true}",
     AnswerState::Complete, 200},
    {"LF line ends, HTTP/1.0", "HTTP/1.0 200 OK\nServer: x\n\n", AnswerState::Complete, 200},
    {"no reason phrase", "HTTP/1.1 200\r\n\r\n", AnswerState::Complete, 200},
    {"empty reason phrase", "HTTP/1.1 503 \r\n\r\n", AnswerState::Complete, 503},
    {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n",
     AnswerState::Complete, 404},
    {"an interim answer is not the final 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
     AnswerState::Complete, 100},

    {"nothing yet", "", AnswerState::Incomplete},
    {"half a status line", "HTTP/1.1 20", AnswerState::Incomplete},
    {"status line waiting for its LF", "HTTP/1.1 200 OK\r", AnswerState::Incomplete},
    {"head without its empty line", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n", AnswerState::Incomplete},
    {"a field line cut short", "HTTP/1.1 200 OK\r\nContent-Len", AnswerState::Incomplete},

    {"garbage from the first byte", "SSH-2.0-OpenSSH_9.2\r\n", AnswerState::Malformed},
    {"garbage without a line end is judged at once", "<html>", AnswerState::Malformed},
    {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", AnswerState::Malformed},
    {"a version of letters", "HTTP/x.1 200 OK\r\n\r\n", AnswerState::Malformed},
    {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", AnswerState::Malformed},
    {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", AnswerState::Malformed},
    {"status line too short", "HTTP/1.1\r\n\r\n", AnswerState::Malformed},
    {"HTTP/0.9 style body only", "{\"success\":true}", AnswerState::Malformed},
    {"control byte in the reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), AnswerState::Malformed},
    {"field line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", AnswerState::Malformed},
    {"field line without a name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", AnswerState::Malformed},
    {"control byte in a field", "HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", AnswerState::Malformed},
};

TEST(JudgeAnswer, TableOfHeads) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        probe::Answer answer = probe::judgeAnswer(row.bytes);
        EXPECT_EQ(answer.state, row.state);
        if (row.state == AnswerState::Complete) {
            EXPECT_EQ(answer.status, row.status);
        }
        if (row.state == AnswerState::Malformed) {
            // The wording is left open; a malformed answer only has to say something about what is
            // wrong.
            EXPECT_FALSE(answer.problem.empty());
        }
    }
}

// The probe judges after every read, so each prefix of a good answer must be Incomplete, never
// Malformed, and each prefix of a bad one must never be Complete.
TEST(JudgeAnswer, EveryPrefixOfEachRow) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        // Starts with no bytes at all and stops one short of the full length, which TableOfHeads
        // covers. The row with empty bytes gets no pass here.
        for (std::size_t cut = 0; cut < row.bytes.size(); ++cut) {
            probe::Answer answer = probe::judgeAnswer(std::string_view(row.bytes).substr(0, cut));
            if (row.state == AnswerState::Complete || row.state == AnswerState::Incomplete) {
                // An answer may be Complete before its last byte, since the head decides: the
                // first row can be judged 200 while its 16 body bytes are still arriving. For an
                // Incomplete row the status to match is 0, so a Complete verdict with a real
                // status fails.
                if (answer.state == AnswerState::Complete) {
                    EXPECT_EQ(answer.status, row.status) << "cut at " << cut;
                } else {
                    EXPECT_EQ(answer.state, AnswerState::Incomplete) << "cut at " << cut;
                }
            } else {
                // Incomplete is allowed here because the fault may lie past the cut: "HTTP/1.1 20"
                // begins both the four-digit status row and a good answer.
                EXPECT_NE(answer.state, AnswerState::Complete) << "cut at " << cut;
            }
        }
    }
}

TEST(JudgeAnswer, HeadLongerThanTheLimitIsMalformed) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Stops only once the size has passed the limit, and adds whole field lines, so the length is
    // the only thing wrong with this head.
    while (head.size() <= probe::kHeadLimit)
        head += "X-Filler: 0123456789abcdef0123456789abcdef\r\n";
    EXPECT_EQ(probe::judgeAnswer(head).state, AnswerState::Malformed);
    // The empty line that would complete the head must not rescue it: the limit counts for
    // finished heads too.
    EXPECT_EQ(probe::judgeAnswer(head + "\r\n").state, AnswerState::Malformed);

    // The 13 bytes before the filler put this over the limit with no line end in it, so the limit
    // must hold inside the status line as well.
    std::string endless = "HTTP/1.1 200 " + std::string(probe::kHeadLimit, 'k');
    EXPECT_EQ(probe::judgeAnswer(endless).state, AnswerState::Malformed);
}

} // namespace
