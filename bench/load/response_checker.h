// SPDX-License-Identifier: Apache-2.0
// The check that every answer the load generator counts is a whole, correct health answer:
// status 200, a Content-Length and exactly that many body bytes, which are the expected body.
//
// A pure function over the bytes received so far on one connection: the caller keeps what was
// not consumed and calls again once more bytes are in, so an answer split anywhere across
// receives is judged the same as one that came in one piece.

#pragma once

#include <cstddef>
#include <string_view>

namespace bench::load {

// A head longer than this is taken for garbage rather than waited for.
constexpr size_t kMaxAnswerHead = 16384;

struct Parsed {
    enum class Kind {
        kIncomplete, // no whole answer yet: keep the bytes, receive more
        kAnswer,     // one good answer of `consumed` bytes
        kBad,        // not a good answer; `problem` says why, the connection is useless
    };
    Kind kind = Kind::kIncomplete;
    size_t consumed = 0;
    // The answer says "Connection: close": the server closes after it.
    bool closes = false;
    std::string_view problem;
};

// Judges the first answer in `data` against the expected body.
Parsed parseAnswer(std::string_view data, std::string_view expectedBody);

} // namespace bench::load
