// SPDX-License-Identifier: Apache-2.0
#include "bench/load/response_checker.h"

#include <cstdint>
#include <cstring>

namespace bench::load {
namespace {

// Judges the front of a receive buffer in stages: find the blank line ending the head, check the
// status line, walk the field lines, compare the announced length with the expected body, then the
// body bytes themselves. The first stage that fails returns a bad result with its reason. Nothing
// is remembered between calls, so a head whose body is still short is parsed again from its first
// byte.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Folds only `a`, so the second argument must already be in lower case or its capitals never
// match.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerCase) {
    if (a.size() != lowerCase.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lowerCase[i]) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// "close" as one comma-separated element of a Connection value, in any letter case.
bool hasCloseToken(std::string_view value) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        if (equalsIgnoringCase(trim(value.substr(0, comma)), "close")) return true;
        // Without this exit npos + 1 would wrap to 0, remove_prefix would drop nothing and the
        // loop would never end.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

Parsed bad(std::string_view problem) {
    Parsed p;
    p.kind = Parsed::Kind::kBad;
    p.problem = problem;
    return p;
}

} // namespace

Parsed parseAnswer(std::string_view data, std::string_view expectedBody) {
    const void* found = memmem(data.data(), data.size(), kHeadEnd.data(), kHeadEnd.size());
    if (found == nullptr) return data.size() > kMaxAnswerHead ? bad("head too long") : Parsed{};
    size_t headEnd = static_cast<size_t>(static_cast<const char*>(found) - data.data());
    std::string_view head = data.substr(0, headEnd);

    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // The length test comes first so that the fixed offsets after it exist. "HTTP/1.1 200" passes
    // at exactly 12 bytes, while "HTTP/1.1 2000" fails because index 12 holds a digit.
    if (statusLine.size() < 12 ||
        (statusLine.substr(0, 9) != "HTTP/1.1 " && statusLine.substr(0, 9) != "HTTP/1.0 ") ||
        statusLine.substr(9, 3) != "200" || (statusLine.size() > 12 && statusLine[12] != ' '))
        return bad("status is not 200");

    Parsed answer;
    bool haveLength = false;
    uint64_t length = 0;
    // The head was cut before its final CRLFs, so its last line is ended by npos.
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return bad("malformed field line");
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "content-length")) {
            uint64_t parsed = 0;
            // Twelve digits stay below 10^12, so the sum cannot overflow 64 bits.
            if (value.empty() || value.size() > 12) return bad("bad Content-Length");
            for (char c : value) {
                if (c < '0' || c > '9') return bad("bad Content-Length");
                parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
            }
            if (haveLength && parsed != length) return bad("two Content-Lengths");
            haveLength = true;
            length = parsed;
        } else if (equalsIgnoringCase(name, "transfer-encoding")) {
            return bad("Transfer-Encoding where a Content-Length was expected");
        } else if (equalsIgnoringCase(name, "connection")) {
            answer.closes = answer.closes || hasCloseToken(value);
        }
    }
    if (!haveLength) return bad("no Content-Length");
    // Compared before the body is awaited, so a wrong length is bad at once instead of incomplete.
    if (length != expectedBody.size()) return bad("Content-Length is not the expected body's");
    // A 60-byte head and a 16-byte body give 60 + 4 + 16 = 80: 79 bytes are incomplete, and of 100
    // the last 20 stay unconsumed.
    size_t total = headEnd + kHeadEnd.size() + expectedBody.size();
    if (data.size() < total) return Parsed{};
    if (data.substr(headEnd + kHeadEnd.size(), expectedBody.size()) != expectedBody) return bad("wrong body");
    answer.kind = Parsed::Kind::kAnswer;
    answer.consumed = total;
    return answer;
}

} // namespace bench::load
