// SPDX-License-Identifier: Apache-2.0
#include "referee/differences.h"

#include <optional>
#include <string>
#include <vector>

namespace referee {

namespace {

// The head of a message as the predicates look at it: its lines up to the first empty one, each
// without its line end.
struct Head {
    std::string_view requestLine;
    std::vector<std::string_view> lines; // after the request line
    bool bareLf = false;                 // some line of it ends in LF alone
};

Head headOf(std::string_view message) {
    Head head;
    // Line ends in front of a request are skipped by both.
    while (!message.empty() && (message.front() == '\r' || message.front() == '\n'))
        message.remove_prefix(1);
    bool first = true;
    for (std::size_t at = 0; at < message.size();) {
        std::size_t lf = message.find('\n', at);
        if (lf == std::string_view::npos) lf = message.size();
        std::string_view line = message.substr(at, lf - at);
        bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) line.remove_suffix(1);
        if (lf < message.size() && !crlf) head.bareLf = true;
        at = lf + 1;
        if (first) {
            head.requestLine = line;
            first = false;
            continue;
        }
        if (line.empty()) break;
        head.lines.push_back(line);
    }
    return head;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The values of the field lines named `name` (continuation lines not joined).
std::vector<std::string_view> values(const Head& head, std::string_view name) {
    std::vector<std::string_view> out;
    for (std::string_view line : head.lines) {
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name))
            out.push_back(trim(line.substr(colon + 1)));
    }
    return out;
}

std::string_view versionOf(const Head& head) {
    std::size_t space = head.requestLine.rfind(' ');
    return space == std::string_view::npos ? std::string_view{} : head.requestLine.substr(space + 1);
}

std::string_view methodOf(const Head& head) { return head.requestLine.substr(0, head.requestLine.find(' ')); }

bool isHttp1Minor(std::string_view version, char low, char high) {
    return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= low && version[7] <= high;
}

// --- the predicates ---

bool hasBareLf(std::string_view message) { return headOf(message).bareLf; }

bool lengthBesideCoding(std::string_view message) {
    Head head = headOf(message);
    return isHttp1Minor(versionOf(head), '1', '9') && !values(head, "Transfer-Encoding").empty() &&
           !values(head, "Content-Length").empty();
}

bool lengthIsEmpty(std::string_view message) {
    for (std::string_view length : values(headOf(message), "Content-Length"))
        if (length.empty()) return true;
    return false;
}

bool minorAboveOne(std::string_view message) { return isHttp1Minor(versionOf(headOf(message)), '2', '9'); }

bool lacksHost(std::string_view message) {
    Head head = headOf(message);
    return isHttp1Minor(versionOf(head), '1', '9') && methodOf(head) != "CONNECT" && values(head, "Host").empty();
}

bool hostIsMalformed(std::string_view message) {
    std::vector<std::string_view> hosts = values(headOf(message), "Host");
    if (hosts.size() != 1) return false;
    for (char c : hosts[0]) {
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && std::string_view("!$%&'()*+,-.:;=[]_~").find(c) == std::string_view::npos) return true;
    }
    return false;
}

bool hostIsRepeated(std::string_view message) { return values(headOf(message), "Host").size() > 1; }

bool majorIsNotOne(std::string_view message) {
    std::string_view version = versionOf(headOf(message));
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] != '1';
}

bool expectsOtherThanContinue(std::string_view message) {
    std::vector<std::string_view> expects = values(headOf(message), "Expect");
    return !expects.empty() && !expects[0].empty() && !equalsIgnoreCase(expects[0], "100-continue");
}

constexpr Difference kDifferences[] = {
    {"bare LF ends a head line",
     "A line of the head may end in LF alone: the server takes it as the line's end (a recipient may, "
     "RFC 9112 section 2.2), where llhttp's strict mode wants CR LF.",
     Kind::OnlyOursTakesHead, hasBareLf},
    {"HTTP/1.2 to 1.9 are read as 1.1",
     "A higher minor version of HTTP/1 is served as 1.1, the highest the server speaks (RFC 9110 section "
     "2.5); llhttp's strict mode knows only 1.0 and 1.1.",
     Kind::OnlyOursTakesHead, minorAboveOne},
    {"missing Host on 1.1",
     "A request of HTTP/1.1 or later without Host is refused with 400 (RFC 9112 section 3.2); llhttp "
     "leaves that check to its user.",
     Kind::OnlyTheirsTakesHead, lacksHost},
    {"malformed Host",
     "A Host value with a byte no host or port may hold is refused with 400; llhttp takes any value.",
     Kind::OnlyTheirsTakesHead, hostIsMalformed},
    {"repeated Host",
     "Two Host fields are refused with 400 (RFC 9112 section 3.2); llhttp takes them.",
     Kind::OnlyTheirsTakesHead, hostIsRepeated},
    {"major version other than 1",
     "Only HTTP/1 is served: another major version is refused with 505, where llhttp also takes 0.9 "
     "and 2.0 heads.",
     Kind::OnlyTheirsTakesHead, majorIsNotOne},
    {"Expect other than 100-continue",
     "An expectation the server cannot meet is refused with 417 (RFC 9110 section 10.1.1); llhttp does "
     "not look at Expect.",
     Kind::OnlyTheirsTakesHead, expectsOtherThanContinue},
    // Framing another peer may read otherwise: the server answers the request as it frames it,
    // then closes the connection and reads nothing after it; llhttp refuses the head.
    {"Transfer-Encoding beside Content-Length",
     "The server frames the body by the coding and answers, then closes the connection without reading "
     "past the body (RFC 9112 section 6.3), so no byte after it is read as a request; llhttp refuses the pair.",
     Kind::OnlyOursTakesHead, lengthBesideCoding},
    {"empty Content-Length",
     "An empty length names none: the server takes the request as having no body, answers, then closes "
     "the connection; llhttp refuses the head.",
     Kind::OnlyOursTakesHead, lengthIsEmpty},
};

} // namespace

std::span<const Difference> deliberateDifferences() { return kDifferences; }

const Difference* excuse(Kind kind, std::string_view message) {
    if (kind == Kind::FramingDiffers) return nullptr;
    for (const Difference& d : kDifferences)
        if (d.kind == kind && d.matches(message)) return &d;
    return nullptr;
}

} // namespace referee
