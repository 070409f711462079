// SPDX-License-Identifier: Apache-2.0
#include "cmd/probe/answer.h"

namespace probe {

namespace {

constexpr std::string_view kVersionPrefix = "HTTP/";
constexpr std::size_t kStatusLineMinimum = 12; // "HTTP/1.1 200"
constexpr std::size_t kStatusOffset = 9;

constexpr std::string_view kNotStatusLine = "not an HTTP status line";
constexpr std::string_view kBadFieldLine = "a header line without a name and \":\"";
constexpr std::string_view kControlByte = "a control byte in the head";
constexpr std::string_view kHeadTooLong = "a head longer than 16384 bytes";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `c` may stand at `pos` of a status line: "HTTP/d.d ddd", then a space and the reason.
// A CR may wait at the end for its LF.
bool fitsStatusLine(std::size_t pos, char c) {
    if (pos < kVersionPrefix.size()) return c == kVersionPrefix[pos];
    switch (pos - kVersionPrefix.size()) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 6:
        return isDigit(c);
    case 1:
        return c == '.';
    case 3:
        return c == ' ';
    case 7:
        return c == ' ' || c == '\r';
    default:
        return true;
    }
}

bool hasControlByte(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) return true;
    }
    return false;
}

struct Line {
    std::string_view text;
    std::size_t next = 0; // where the line after it starts
};

// The line in `received` from `start` to the next LF, without that LF and a CR before it; false
// while its LF has not come yet.
bool nextLine(std::string_view received, std::size_t start, Line& line) {
    std::size_t end = received.find('\n', start);
    if (end == std::string_view::npos) return false;
    line.text = received.substr(start, end - start);
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    line.next = end + 1;
    return true;
}

Answer malformed(std::string_view problem) {
    return {AnswerState::Malformed, 0, problem};
}

Answer incomplete(std::string_view received) {
    if (received.size() > kHeadLimit) return malformed(kHeadTooLong);
    return {};
}

} // namespace

Answer judgeAnswer(std::string_view received) {
    Line line;
    bool whole = nextLine(received, 0, line);
    std::string_view statusLine = whole ? line.text : received;
    for (std::size_t i = 0; i < statusLine.size(); ++i) {
        if (!fitsStatusLine(i, statusLine[i])) return malformed(kNotStatusLine);
    }
    if (!whole) return incomplete(received);
    if (statusLine.size() < kStatusLineMinimum) return malformed(kNotStatusLine);
    if (hasControlByte(statusLine)) return malformed(kControlByte);
    int status = (statusLine[kStatusOffset] - '0') * 100 + (statusLine[kStatusOffset + 1] - '0') * 10 +
                 (statusLine[kStatusOffset + 2] - '0');

    // Field lines, up to the empty line that ends the head. A partial line is judged once whole.
    while (nextLine(received, line.next, line)) {
        if (line.next > kHeadLimit) return malformed(kHeadTooLong);
        if (line.text.empty()) return {AnswerState::Complete, status, {}};
        std::size_t colon = line.text.find(':');
        if (colon == 0 || colon == std::string_view::npos) return malformed(kBadFieldLine);
        if (hasControlByte(line.text)) return malformed(kControlByte);
    }
    return incomplete(received);
}

} // namespace probe
