// SPDX-License-Identifier: Apache-2.0
#pragma once
// Judging the bytes a server sent back, as they arrive. Only the head matters: its status line
// and that the head ends. The body is never waited for.

#include <cstddef>
#include <string_view>

namespace probe {

// A head larger than this is not taken as an answer.
constexpr std::size_t kHeadLimit = 16384;

enum class AnswerState {
    Incomplete, // a valid start; more bytes are needed
    Complete,   // a whole head with a valid status line: see `status`
    Malformed,  // these bytes cannot be the start of an HTTP/1.x answer: see `problem`
};

struct Answer {
    AnswerState state = AnswerState::Incomplete;
    int status = 0;
    std::string_view problem;
};

// Judges everything received so far. The status line is "HTTP/", a digit, ".", a digit, a
// space, three digits, and an optional space and reason; the head is the lines up to the first
// empty one, each ending in LF with an optional CR before it, each field line with a ":" after
// a name that is not empty. A start that cannot grow into that is Malformed at once, so a
// server sending garbage is told apart from a slow one.
Answer judgeAnswer(std::string_view received);

} // namespace probe
