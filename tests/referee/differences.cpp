// SPDX-License-Identifier: Apache-2.0
#include "referee/differences.h"

#include <algorithm>
#include <cctype>
#include <llhttp.h>
#include <string>
#include <vector>

namespace referee {

namespace {

// The head of a message as the predicates look at it: its lines up to the first empty one, each
// without its line end, continuation lines joined to the line before with a space (as the
// server joins them).
struct Head {
    // A view into the message, as is `rest`: the message must outlive the Head, but the Head
    // itself may go. That is why methodOf(headOf(message)) can return a view although its Head is
    // a temporary.
    std::string_view requestLine;
    // Owned strings, unlike the views beside them, because joining a continuation line builds text
    // that stands nowhere in the message.
    std::vector<std::string> lines; // the field lines
    // The request line and the closing empty line count too. Text that runs out before any LF does
    // not, as its line end is not known yet.
    bool bareLf = false;            // some line of it ends in LF alone
    // In "a\r\r\n" the second CR belongs to the line end and the first one sets this. A CR as the
    // very last byte of an unfinished head is taken for half a line end and does not.
    bool bareCr = false;            // some CR in it is not followed by LF
    // Empty when the message stops before or right at the end of its head, so chunkLinesOf then
    // finds nothing to read.
    std::string_view rest;          // what follows the empty line
};

// Strips spaces and tabs alone: a stray CR stays in the value and makes comparisons with it fail.
// The result is a view into the storage of `s`.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One pass over the lines, which also takes a head that is cut short: whatever follows the last LF
// counts as a line of its own. An empty message gives an empty request line, no field lines and an
// empty rest.
Head headOf(std::string_view message) {
    Head head;
    // Line ends in front of a request are skipped by both (the server only after a POST).
    while (!message.empty() && (message.front() == '\r' || message.front() == '\n'))
        message.remove_prefix(1);
    bool first = true;
    std::size_t at = 0;
    while (at < message.size()) {
        // With no LF left, `lf` becomes the size of the message and `at` ends one beyond it, which
        // stops the loop and is why `rest` needs clamping below.
        std::size_t lf = message.find('\n', at);
        if (lf == std::string_view::npos) lf = message.size();
        std::string_view line = message.substr(at, lf - at);
        bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) line.remove_suffix(1);
        // The first test leaves out a last line that has no LF at all; without it, each head cut
        // short would look as if it had a bare LF.
        if (lf < message.size() && !crlf) head.bareLf = true;
        // The CR of a CR LF is already gone here, so any CR still in the line is followed by
        // something other than LF.
        if (line.find('\r') != std::string_view::npos) head.bareCr = true;
        // Moved on before the line is judged, so that when the empty line breaks the loop, `at`
        // already points at the first byte of the body.
        at = lf + 1;
        if (first) {
            head.requestLine = line;
            first = false;
        } else if (line.empty()) {
            // Only a line with nothing in it ends the head. One made of blanks is a continuation,
            // or a field line of its own when no field came before it.
            break;
        } else if ((line.front() == ' ' || line.front() == '\t') && !head.lines.empty()) {
            std::string_view more = trim(line);
            std::string& last = head.lines.back();
            // The joining space is left out while the value is still empty: "A:" and then " b"
            // gives "A:b", while "A: x" and then "  y" gives "A: x y". A line without a colon
            // counts as having no value, and a continuation of blanks alone adds nothing.
            std::size_t colon = last.find(':');
            bool emptyValue =
                colon == std::string::npos || trim(std::string_view(last).substr(colon + 1)).empty();
            if (!more.empty()) last += (emptyValue ? "" : " ") + std::string(more);
        } else {
            head.lines.emplace_back(line);
        }
    }
    // substr throws when its start lies beyond the end, and `at` is one beyond it after a last
    // line without LF.
    head.rest = message.substr(std::min(at, message.size()));
    return head;
}

// ASCII letters alone, whatever the locale: adding 32 takes 'A' (65) to 'a' (97), and other bytes
// come back unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Sizes first: the loop below indexes both strings by the length of `a`.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The values of the fields named `name`, folded lines joined.
std::vector<std::string> values(const Head& head, std::string_view name) {
    // One entry for each matching field, in message order, with an empty string for an empty
    // value. So an empty vector means the field is absent, while an empty element means it is
    // present without a value; the predicates depend on that distinction.
    std::vector<std::string> out;
    for (std::string_view line : head.lines) {
        // The name is compared untrimmed, so "Host : x" is not a Host field here, and a line
        // without a colon is passed over.
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name))
            out.emplace_back(trim(line.substr(colon + 1)));
    }
    return out;
}

// The parts of the request line between single spaces.
std::vector<std::string_view> partsOf(const Head& head) {
    std::vector<std::string_view> parts;
    std::string_view line = head.requestLine;
    // The bound is <= so that an end of line right after a space still gives an empty part, and an
    // empty line gives one empty part. "GET  /x" becomes "GET", "" and "/x", three parts, the
    // middle one empty.
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        parts.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return parts;
}

std::string_view methodOf(const Head& head) {
    // front() needs no check, as partsOf returns at least one part even for an empty line.
    return partsOf(head).front();
}
std::string_view targetOf(const Head& head) {
    std::vector<std::string_view> parts = partsOf(head);
    // Any number of parts but three gives an empty target, so a predicate built on this sees none
    // when the line has a part too many or too few. Those that must judge such lines split the
    // request line themselves.
    return parts.size() == 3 ? parts[1] : std::string_view{};
}
std::string_view versionOf(const Head& head) {
    std::vector<std::string_view> parts = partsOf(head);
    // Empty unless the line has three parts, and not checked for form: callers test the length
    // before they index into it.
    return parts.size() == 3 ? parts[2] : std::string_view{};
}

bool isHttp1Minor(std::string_view version, char low, char high) {
    // The size test comes first because version[7] is read after it. `low` and `high` are both
    // included: '2' to '9' takes "HTTP/1.2" and leaves out "HTTP/1.1".
    return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= low &&
           version[7] <= high;
}

// Whether `value`, a comma-separated list, has `token` as one of its elements.
bool listHas(std::string_view value, std::string_view token) {
    // Elements are whole once trimmed: "close, Upgrade" has "upgrade", but "x upgrade" does not,
    // since blanks inside an element do not divide it. wordsHave differs in exactly that.
    for (std::size_t at = 0; at <= value.size();) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        if (equalsIgnoreCase(trim(value.substr(at, comma - at)), token)) return true;
        at = comma + 1;
    }
    return false;
}

// Whether `value` has `token` as a word bounded by spaces, tabs or commas, as the server reads it.
bool wordsHave(std::string_view value, std::string_view token) {
    for (std::size_t at = 0; at <= value.size();) {
        // A blank divides words just as a comma does, so "x keep-alive" has the word "keep-alive".
        // Two separators in a row give an empty word, which matches no token that has any bytes.
        std::size_t end = value.find_first_of(", \t", at);
        if (end == std::string_view::npos) end = value.size();
        if (equalsIgnoreCase(value.substr(at, end - at), token)) return true;
        at = end + 1;
    }
    return false;
}

// --- the predicates ---

bool hasBareLf(std::string_view message) {
    return headOf(message).bareLf;
}

bool hasBareCr(std::string_view message) {
    return headOf(message).bareCr;
}

bool minorAboveOne(std::string_view message) {
    // 1.0 and 1.1 stay outside the range because llhttp takes both, so a disagreement over them
    // needs another reason.
    return isHttp1Minor(versionOf(headOf(message)), '2', '9');
}

bool methodUnknownToLlhttp(std::string_view message) {
    // Filled from llhttp's own method map, so the list follows the llhttp this is built with. The
    // text column is turned into a string rather than the name, since a method such as M-SEARCH
    // has a hyphen that an identifier cannot hold.
    static constexpr std::string_view kKnown[] = {
#define REFEREE_METHOD(number, name, text) #text,
        HTTP_METHOD_MAP(REFEREE_METHOD)
#undef REFEREE_METHOD
    };
    std::string_view method = methodOf(headOf(message));
    if (method.empty()) return false;
    // Compared with case, as methods are case-sensitive: "get" counts as unknown although "GET" is
    // in the list.
    for (std::string_view known : kKnown)
        if (method == known) return false;
    return true;
}

bool priOutsidePreface(std::string_view message) {
    Head head = headOf(message);
    // The preface has no fields between its request line and the empty line, so "PRI * HTTP/2.0"
    // followed by a field is outside it too.
    return methodOf(head) == "PRI" && !(head.requestLine == "PRI * HTTP/2.0" && head.lines.empty());
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A target of a scheme that is not letters alone, or of no "//" after it: outside CONNECT.
bool absoluteUnknownToLlhttp(std::string_view message) {
    Head head = headOf(message);
    std::string_view target = targetOf(head);
    // A target that starts with '/', '*' or a digit has no scheme to judge. CONNECT is left out
    // because the "h:443" it takes is an authority and would look like a scheme "h" here.
    if (methodOf(head) == "CONNECT" || target.empty() || !isLetter(target[0])) return false;
    std::size_t colon = target.find(':');
    if (colon == std::string_view::npos) return false;
    for (char c : target.substr(0, colon))
        if (!isLetter(c)) return true;
    return target.substr(colon + 1, 2) != "//";
}

// A target holding a control byte (tab included), a path with a '%' not followed by two hex
// digits, or a '*' with more after it.
bool targetRefused(std::string_view message) {
    Head head = headOf(message);
    std::string_view line = head.requestLine;
    // The target is taken from the first space to the last instead of through targetOf, which
    // would give nothing once the target itself holds a space. With a single space there is no
    // version to mark its end, so nothing is judged.
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last == first) return false;
    std::string_view target = line.substr(first + 1, last - first - 1);
    if (target.size() > 1 && target[0] == '*') return true;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control bytes.
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    // The path: the target itself, or what follows the authority of an absolute URI.
    std::string_view path;
    if (!target.empty() && target[0] == '/') {
        path = target;
    } else if (std::size_t slashes = target.find("://");
               slashes != std::string_view::npos && slashes == target.find(':')) {
        std::string_view rest = target.substr(slashes + 3);
        // Without a '/' or '?' the search gives npos, which the clamp turns into an empty path.
        path = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    }
    // The query is cut off, so a broken escape after the '?' does not count.
    path = path.substr(0, path.find('?'));
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); };
    // The length test comes first to keep both digits in range: in "/%41" the '%' is at 1 and 1 +
    // 2 is below the size 4, while "/%4" has size 3 and is broken.
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '%' && (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2]))) return true;
    return false;
}

// An absolute URI whose authority is not a host (a name or a bracketed literal) with digits of a
// port after one ':'.
bool authorityMalformed(std::string_view message) {
    std::string_view target = targetOf(headOf(message));
    std::size_t slashes = target.find("://");
    if (slashes == std::string_view::npos) return false;
    std::string_view authority = target.substr(slashes + 3);
    // The authority ends at the first '/' or '?', or with the target when there is neither.
    authority = authority.substr(0, authority.find_first_of("/?"));
    std::size_t hostEnd = 0;
    if (!authority.empty() && authority[0] == '[') {
        hostEnd = authority.find(']');
        // No closing bracket, or nothing between the brackets, as in "[]".
        if (hostEnd == std::string_view::npos || hostEnd == 1) return true;
        // Inside the brackets ':' is allowed, as an IPv6 literal needs it. The name form below
        // leaves it out, having already been cut at the first one. Neither takes '@', so an
        // authority with user information counts as malformed.
        for (char c : authority.substr(1, hostEnd - 1))
            if (!isLetter(c) && !(c >= '0' && c <= '9') &&
                std::string_view("!$%&'()*+,-.:;=_~").find(c) == std::string_view::npos)
                return true;
        // Steps past the ']' so that what is left starts at the port's ':', as it does after a
        // name.
        ++hostEnd;
    } else {
        hostEnd = std::min(authority.find(':'), authority.size());
        for (char c : authority.substr(0, hostEnd))
            if (!isLetter(c) && !(c >= '0' && c <= '9') &&
                std::string_view("!$%&'()*+,-.;=_~").find(c) == std::string_view::npos)
                return true;
    }
    // Either empty or the ':' and all after it. "h" and "h:" both pass, "h:80x" does not, and
    // neither does "[::1]80", whose remainder does not start with ':'.
    std::string_view port = authority.substr(hostEnd);
    return !port.empty() &&
           (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos);
}

bool lengthRepeated(std::string_view message) {
    std::vector<std::string> lengths = values(headOf(message), "Content-Length");
    if (lengths.size() < 2) return false;
    // Compared as text, not as numbers: "5" beside "05" is not a match. A list inside one field,
    // such as "5, 5", is a single value and never gets this far by itself.
    for (std::string_view length : lengths)
        if (length != lengths[0]) return false;
    return true;
}

bool lengthBesideCoding(std::string_view message) {
    Head head = headOf(message);
    // Presence is what counts: either field may be empty, and the version is not looked at.
    return !values(head, "Transfer-Encoding").empty() && !values(head, "Content-Length").empty();
}

bool codingOnHttp10(std::string_view message) {
    Head head = headOf(message);
    return versionOf(head) == "HTTP/1.0" && !values(head, "Transfer-Encoding").empty();
}

// A line of the head that starts with a space or a tab, right after a Content-Length or
// Transfer-Encoding line (or another such continuation of one).
bool framingFolded(std::string_view message) {
    // Reads the raw lines again because headOf has already joined the continuations, after which a
    // folded field looks like any other.
    bool framingLine = false;
    std::size_t at = 0;
    bool first = true;
    while (at < message.size()) {
        std::size_t lf = message.find('\n', at);
        if (lf == std::string_view::npos) lf = message.size();
        std::string_view line = message.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = lf + 1;
        // The request line is no field, so it is passed over before the tests below.
        if (first) {
            first = false;
            continue;
        }
        if (line.empty()) return false;
        // `framingLine` is left as it was by a continuation, so one that belongs to another field
        // does not set it. With "X: a", " b", "Content-Length: 5" and " 6", only the last line
        // gives true.
        if (line.front() == ' ' || line.front() == '\t') {
            if (framingLine) return true;
            continue;
        }
        // Without a colon the whole line is the name, since find then gives npos and substr takes
        // everything.
        std::string_view name = line.substr(0, line.find(':'));
        framingLine = equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
    }
    return false;
}

bool lengthIsEmpty(std::string_view message) {
    for (std::string_view length : values(headOf(message), "Content-Length"))
        if (length.empty()) return true;
    return false;
}

// A Content-Length of digits whose number needs the 64th bit: llhttp takes lengths up to 2^64 - 1.
bool lengthBeyond63Bits(std::string_view message) {
    constexpr std::string_view kLargest = "9223372036854775807";
    for (std::string_view length : values(headOf(message), "Content-Length")) {
        // A value with anything but digits in it, a list included, has no number to compare and is
        // left to other predicates.
        if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) continue;
        // Leading zeros would make the sizes compared below meaningless. A value of zeros alone
        // finds no other digit, and the clamp then leaves it empty, which is smaller than the
        // limit.
        length.remove_prefix(std::min(length.find_first_not_of('0'), length.size()));
        // Without leading zeros a longer number is larger, and two of equal length sort as text
        // just as they do as numbers. 9223372036854775808 has the same 19 digits as the limit and
        // ends in 8 instead of 7, so it is beyond it. Comparing text avoids parsing a number that
        // may not fit.
        if (length.size() > kLargest.size() || (length.size() == kLargest.size() && length > kLargest))
            return true;
    }
    return false;
}

bool lacksHost(std::string_view message) {
    Head head = headOf(message);
    // Versions 1.1 to 1.9 count, since the higher ones are read as 1.1. A Host field with an empty
    // value is present and so not lacking.
    return isHttp1Minor(versionOf(head), '1', '9') && methodOf(head) != "CONNECT" &&
           values(head, "Host").empty();
}

bool hostIsMalformed(std::string_view message) {
    std::vector<std::string> hosts = values(headOf(message), "Host");
    // None or several Host fields have differences of their own, lacksHost and hostIsRepeated.
    if (hosts.size() != 1) return false;
    for (char c : hosts[0]) {
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Judges bytes, not structure: brackets and ':' may stand anywhere. A space is not in the
        // set, so a value folded over two lines counts as malformed once joined.
        if (!letterOrDigit && std::string_view("!$%&'()*+,-.:;=[]_~").find(c) == std::string_view::npos)
            return true;
    }
    return false;
}

bool hostIsRepeated(std::string_view message) {
    // Counts fields, not differing values: the same host given twice is a repeat as well.
    return values(headOf(message), "Host").size() > 1;
}

bool majorIsNotOne(std::string_view message) {
    std::string_view version = versionOf(headOf(message));
    // Asks for a full "HTTP/d.d" length before it reads version[5], so "HTTP/2" without a minor
    // version does not count.
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] != '1';
}

// "GET /" or "GET  /x": llhttp's HTTP/0.9 line.
bool lacksVersion(std::string_view message) {
    std::vector<std::string_view> parts = partsOf(headOf(message));
    // Works on the parts because versionOf gives nothing for a line of two parts, which is the
    // usual case here. A method alone does not count, while a line that ends in a space has an
    // empty last part and does.
    return parts.size() >= 2 && parts.back().substr(0, 5) != "HTTP/";
}

bool expectsOtherThanContinue(std::string_view message) {
    std::vector<std::string> expects = values(headOf(message), "Expect");
    // The first Expect field decides and later ones are not looked at. An empty first value counts
    // as no expectation.
    return !expects.empty() && !expects[0].empty() && !equalsIgnoreCase(expects[0], "100-continue");
}

bool codingOtherThanChunked(std::string_view message) {
    Head head = headOf(message);
    std::vector<std::string> codings = values(head, "Transfer-Encoding");
    // Codings count from HTTP/1.1 on, 2.0 and later included (the coding is refused before the
    // version is).
    std::string_view version = versionOf(head);
    // "HTTP/1.0" fails on its minor digit, and any major digit above 1 passes without regard to
    // the minor. The size test keeps every index in range.
    bool atLeast11 = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
                     (version[5] > '1' || (version[5] == '1' && version[7] >= '1'));
    // "gzip, chunked" is one value that differs from "chunked", and two fields that each say
    // "chunked" are more than one coding: both count.
    return atLeast11 && !codings.empty() && (codings.size() > 1 || !equalsIgnoreCase(codings[0], "chunked"));
}

bool nameHoldsSpace(std::string_view message) {
    for (std::string_view line : headOf(message).lines) {
        std::size_t colon = line.find(':');
        // Looks for a space alone, not a tab. "Host : x" counts, and so does a first field line
        // that starts with a space, which headOf keeps as a line of its own.
        if (colon != std::string_view::npos && line.substr(0, colon).find(' ') != std::string_view::npos)
            return true;
    }
    return false;
}

// A CONNECT target that is not a host (a name or a bracketed literal) with a port of digits.
bool connectTargetRefused(std::string_view message) {
    Head head = headOf(message);
    if (methodOf(head) != "CONNECT") return false;
    std::string_view target = targetOf(head);
    // The last ':' is the port's, since a bracketed literal holds others: "[::1]:443" parts into
    // "[::1]" and "443".
    std::size_t colon = target.rfind(':');
    // An empty host and an empty port are both refused, so "h:" fails here although
    // authorityMalformed accepts it: there the port is optional. A request line without exactly
    // three parts has an empty target and fails as well.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size() ||
        target.find_first_not_of("0123456789", colon + 1) != std::string_view::npos)
        return true;
    std::string_view host = target.substr(0, colon);
    // Fewer than three bytes cannot hold anything between the brackets. What stands between them
    // is not looked at.
    if (host.front() == '[') return host.back() != ']' || host.size() < 3;
    // ':' is not in this set, so "a:b:80", whose host is "a:b", is refused.
    for (char c : host)
        if (!isLetter(c) && !(c >= '0' && c <= '9') &&
            std::string_view("!$%&'()*+,-.;=_~").find(c) == std::string_view::npos)
            return true;
    return false;
}

bool extraSpaces(std::string_view message) {
    return headOf(message).requestLine.find("  ") != std::string_view::npos;
}

bool lineEndsInFront(std::string_view message) {
    // Must look at the message itself, because headOf drops these bytes before it reads the
    // request line.
    return !message.empty() && (message.front() == '\r' || message.front() == '\n');
}

bool upgradeAsked(std::string_view message) {
    Head head = headOf(message);
    bool connectionUpgrade = false;
    for (std::string_view value : values(head, "Connection"))
        connectionUpgrade = connectionUpgrade || listHas(value, "upgrade");
    // Both fields are needed: the token may be in any of the Connection fields, and an Upgrade
    // field counts even without a value.
    return connectionUpgrade && !values(head, "Upgrade").empty();
}

bool keepAliveOnHttp10(std::string_view message) {
    Head head = headOf(message);
    if (versionOf(head) != "HTTP/1.0") return false;
    for (std::string_view value : values(head, "Connection"))
        if (wordsHave(value, "keep-alive")) return true;
    return false;
}

// The lines of the chunked body after the head, as far as it goes: each chunk-size line without
// its line end, then the trailer section's lines with theirs (the final empty line included).
struct ChunkLines {
    // Views into the message, like `trailerLines`, so they stay valid after the Head that
    // chunkLinesOf reads from is gone.
    std::vector<std::string_view> sizeLines;
    std::vector<std::string_view> trailerLines;
};

// Reads the rest as chunks without asking the head whether it is chunked, and stops at the first
// thing that does not fit, returning the lines found so far. For "3;a\r\nabc\r\n0\r\n\r\n" the
// size lines are "3;a" and "0", and the one trailer line is "\r\n".
ChunkLines chunkLinesOf(std::string_view message) {
    ChunkLines out;
    std::string_view body = headOf(message).rest;
    for (;;) {
        std::size_t lf = body.find('\n');
        if (lf == std::string_view::npos) return out;
        std::string_view line = body.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t size = 0;
        std::size_t digits = 0;
        for (; digits < line.size(); ++digits) {
            char c = lower(line[digits]);
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0) break;
            size = size * 16 + static_cast<std::size_t>(v);
            // Checked after each digit, so `size` is no larger than the body before it is
            // multiplied by 16 and a long row of digits cannot overflow it. A chunk that claims
            // more than the bytes present ends the walk without its line being recorded.
            if (size > body.size()) return out;
        }
        if (digits == 0) return out;
        out.sizeLines.push_back(line);
        body.remove_prefix(lf + 1);
        // The last chunk has no data and no line end after data, so the trailer section starts
        // right here.
        if (size == 0) break;
        // The 2 is the CR LF after the data, which is stepped over without being looked at. When
        // the data is not complete its size line has already been recorded, so its extensions can
        // still be judged.
        if (size + 2 > body.size()) return out;
        body.remove_prefix(size + 2);
    }
    while (!body.empty()) {
        std::size_t lf = body.find('\n');
        // A trailer line without its LF is dropped, since how it ends is not known yet.
        if (lf == std::string_view::npos) break;
        // The line end is kept, as bareLfInTrailer has nothing else to tell LF from CR LF by.
        std::string_view line = body.substr(0, lf + 1);
        out.trailerLines.push_back(line);
        body.remove_prefix(lf + 1);
        if (line == "\n" || line == "\r\n") break;
    }
    return out;
}

std::size_t hexDigits(std::string_view line) {
    std::size_t n = 0;
    // The cast is required: isxdigit is undefined for a negative value other than EOF, which a
    // byte from 0x80 up can be where char is signed.
    while (n < line.size() && std::isxdigit(static_cast<unsigned char>(line[n])))
        ++n;
    return n;
}

bool isTchar(char c) {
    auto u = static_cast<unsigned char>(c);
    // The bounds leave out controls, the space, DEL and every byte beyond ASCII; the string leaves
    // out the delimiters.
    return u > 0x20 && u < 0x7F && std::string_view("\"(),/:;<>=?@[\\]{}").find(c) == std::string_view::npos;
}

// Whether llhttp refuses `extensions` (from the first ';'): anything but the plain form (";name"
// or ";name=value" again and again, names and values tokens or values quoted strings of visible
// ASCII, and no blank anywhere), and an extension after one whose value is a token.
bool extensionsNotPlain(std::string_view extensions) {
    std::size_t at = 0;
    // Moves `at` over a token and says whether it had at least one byte, so calling it both tests
    // and consumes.
    auto token = [&] {
        std::size_t from = at;
        while (at < extensions.size() && isTchar(extensions[at]))
            ++at;
        return at > from;
    };
    while (at < extensions.size()) {
        // Each round starts at a ';' and consumes it with the name after it. An empty name, as in
        // ";;a" or a lone ";", is refused here.
        if (extensions[at++] != ';' || !token()) return true;
        if (at == extensions.size() || extensions[at] == ';') continue;
        if (extensions[at++] != '=') return true;
        if (at < extensions.size() && extensions[at] == '"') {
            // Starts after the opening quote and stops at the closing one or at the end. A space
            // passes inside the quotes, while a tab, a backslash and bytes beyond ASCII do not.
            for (++at; at < extensions.size() && extensions[at] != '"'; ++at) {
                auto u = static_cast<unsigned char>(extensions[at]);
                if (u < 0x20 || u >= 0x7F || extensions[at] == '\\') return true;
            }
            // Reaching the end means the quote was never closed. Otherwise the same expression
            // steps over the closing quote, and the next round expects a ';' there.
            if (at++ == extensions.size()) return true;
        } else if (!token() || at < extensions.size()) {
            return true;
        }
    }
    return false;
}

// A chunk-size line whose digits are followed by a space or a tab.
bool blankAfterChunkSize(std::string_view message) {
    for (std::string_view line : chunkLinesOf(message).sizeLines) {
        // The bounds test matters for a line of digits alone, such as "1a", which has nothing
        // after them to look at.
        std::size_t digits = hexDigits(line);
        if (digits < line.size() && (line[digits] == ' ' || line[digits] == '\t')) return true;
    }
    return false;
}

// A chunk-size line with extensions that are not in their plain form.
bool extensionsOutOfForm(std::string_view message) {
    for (std::string_view line : chunkLinesOf(message).sizeLines) {
        std::string_view rest = line.substr(hexDigits(line));
        // Extensions that come after a blank, as in "5 ;a", do not start at the digits and are
        // left to blankAfterChunkSize.
        if (!rest.empty() && rest[0] == ';' && extensionsNotPlain(rest)) return true;
    }
    return false;
}

// A line of the trailer section that ends in LF alone.
bool bareLfInTrailer(std::string_view message) {
    // A line of one byte is the lone LF that closes the section, which counts too. In longer lines
    // the byte before the last is the one in front of the LF.
    for (std::string_view line : chunkLinesOf(message).trailerLines)
        if (line.size() < 2 || line[line.size() - 2] != '\r') return true;
    return false;
}

// A trailer field of the given name.
bool trailerNamed(std::string_view message, std::string_view name) {
    for (std::string_view line : chunkLinesOf(message).trailerLines) {
        // The lines come raw: continuations are not joined, so one that holds a ':' is compared as
        // if its text were a name, and its leading blank keeps it from matching.
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name)) return true;
    }
    return false;
}

bool framingInTrailer(std::string_view message) {
    return trailerNamed(message, "Transfer-Encoding") || trailerNamed(message, "Content-Length");
}

bool connectionInTrailer(std::string_view message) {
    return trailerNamed(message, "Connection");
}

// Order matters: excuse returns the first entry that fits, so where several hold for one message
// the earlier one is reported. Each entry's kind says which way the two may part. A fifth value
// narrows it to refusals whose status line begins so; the space at the end of "505 " makes the
// whole code count.
constexpr Difference kDifferences[] = {
    // Where the server takes what llhttp refuses.
    {"bare LF ends a head line",
     "A line of the head may end in LF alone: the server takes it as the line's end (a recipient may, RFC "
     "9112 section 2.2), where llhttp's strict mode wants CR LF.",
     Kind::OnlyOursTakesHead, hasBareLf},
    {"HTTP/1.2 to 1.9 are read as 1.1",
     "A higher minor version of HTTP/1 is served as 1.1, the highest the server speaks (RFC 9110 section "
     "2.5); llhttp knows only 1.0 and 1.1.",
     Kind::OnlyOursTakesHead, minorAboveOne},
    {"PRI outside the HTTP/2 preface",
     "PRI is a method like any other to the server (it answers the preface once and closes); llhttp takes "
     "PRI only as the start of the HTTP/2 preface and waits for or refuses the rest.",
     Kind::OnlyOursTakesHead, priOutsidePreface},
    {"a method llhttp does not know",
     "Any token is a method to the server (RFC 9110 section 9.1), which the router answers; llhttp knows a "
     "fixed list of methods.",
     Kind::OnlyOursTakesHead, methodUnknownToLlhttp},
    {"an absolute URI llhttp does not parse",
     "A scheme of letters, digits, '+', '-' and '.', with or without \"//\" after it (\"urn:x\", \"h:443\" "
     "outside CONNECT), makes an absolute URI to the server (RFC 9112 section 3.2.2, RFC 3986 section "
     "3.1), which the router answers; llhttp parses only a scheme of letters followed by \"//\".",
     Kind::OnlyOursTakesHead, absoluteUnknownToLlhttp},
    {"a repeated identical Content-Length",
     "Content-Length fields that all give the same number are read as that one length (RFC 9110 section "
     "8.6); llhttp refuses any repeat.",
     Kind::OnlyOursTakesHead, lengthRepeated},
    // Framing another peer may read otherwise: the server answers the request as it frames it,
    // then closes the connection and reads nothing after it; llhttp refuses the head.
    {"Transfer-Encoding beside Content-Length",
     "The server frames the body by the coding on 1.1 (by the length on 1.0) and answers, then closes "
     "without reading past it (RFC 9112 section 6.3), so no byte after it is read as a request; llhttp "
     "refuses the pair.",
     Kind::OnlyOursTakesHead, lengthBesideCoding},
    {"Transfer-Encoding on HTTP/1.0",
     "HTTP/1.0 has no transfer codings: the server frames by the length alone, answers, then closes; "
     "llhttp refuses a coding there that is not a lone chunked.",
     Kind::OnlyOursTakesHead, codingOnHttp10},
    {"a folded Content-Length or Transfer-Encoding",
     "A continuation line after a length or a coding makes another value of it for a peer that does not "
     "fold: the server answers as it framed the request, then closes; llhttp refuses it or reads another "
     "length.",
     Kind::OnlyOursTakesHead, framingFolded},
    {"empty Content-Length",
     "An empty length names none: the server takes the request as having no body, answers, then closes the "
     "connection; llhttp refuses the head.",
     Kind::OnlyOursTakesHead, lengthIsEmpty},
    {"chunk extensions llhttp refuses",
     "The server skips a chunk's extensions to the line end, judging only that no bare LF or CR ends them "
     "early, as it uses none; llhttp refuses blanks, empty names and bytes outside tokens and quoted "
     "strings there, which RFC 9112 section 7.1.1 allows in part (blanks around ';' and '='), and, by a "
     "fault of its own, any extension after one whose value is a token (\";a=b;c\").",
     Kind::OnlyOursEndsBody, extensionsOutOfForm},
    {"blanks after a chunk size",
     "Spaces and tabs may follow a chunk size before its extensions or its line end: a blank is neither a "
     "digit nor a line end, so the size cannot be read two ways; llhttp refuses them.",
     Kind::OnlyOursEndsBody, blankAfterChunkSize},
    {"bare LF ends a trailer line",
     "Trailer lines end as head lines do, in LF alone too (RFC 9112 section 2.2); only chunk-size lines "
     "and chunk data must end in CR LF. llhttp wants CR LF.",
     Kind::OnlyOursEndsBody, bareLfInTrailer},
    {"Transfer-Encoding or Content-Length in the trailer section",
     "Trailer fields are checked as fields and thrown away: one that would frame the message means "
     "nothing after the body (RFC 9110 section 6.5.1); llhttp judges a Transfer-Encoding or a "
     "Content-Length there as if it were in the head, and refuses an empty length or a coding.",
     Kind::OnlyOursEndsBody, framingInTrailer},
    // Where the server refuses what llhttp takes.
    {"a CR that ends no line",
     "A CR not followed by LF is refused with 400 (RFC 9112 section 2.2); llhttp 8 takes it in places.",
     Kind::OnlyTheirsTakesHead, hasBareCr},
    {"a Content-Length beyond 63 bits",
     "A length is a signed 64-bit number to the server, which refuses one that does not fit with 400; "
     "llhttp takes lengths up to 2^64 - 1. No peer sends a body of eight exbibytes.",
     Kind::OnlyTheirsTakesHead, lengthBeyond63Bits},
    {"missing Host on 1.1",
     "A request of HTTP/1.1 or later without Host is refused with 400 (RFC 9112 section 3.2); llhttp "
     "leaves that check to its user.",
     Kind::OnlyTheirsTakesHead, lacksHost, "400 Bad Request: missing required Host header"},
    {"malformed Host",
     "A Host value (folded lines joined) with a byte no host or port may hold is refused with 400; llhttp "
     "takes any value.",
     Kind::OnlyTheirsTakesHead, hostIsMalformed, "400 Bad Request: malformed Host header"},
    {"repeated Host", "Two Host fields are refused with 400 (RFC 9112 section 3.2); llhttp takes them.",
     Kind::OnlyTheirsTakesHead, hostIsRepeated},
    {"major version other than 1",
     "Only HTTP/1 is served: another major version is refused with 505, where llhttp also takes 0.9 and "
     "2.0 heads.",
     Kind::OnlyTheirsTakesHead, majorIsNotOne, "505 "},
    {"a request line without a version",
     "A line without \"HTTP/\" at its end (\"GET /\", \"GET  /x\") is an HTTP/0.9 request to llhttp; the "
     "server speaks no 0.9 and refuses the line with 400.",
     Kind::OnlyTheirsTakesHead, lacksVersion},
    {"Expect other than 100-continue",
     "An expectation the server cannot meet is refused with 417 (RFC 9110 section 10.1.1); llhttp does not "
     "look at Expect.",
     Kind::OnlyTheirsTakesHead, expectsOtherThanContinue, "417 "},
    {"a coding other than a lone chunked",
     "The server decodes chunked alone and refuses any other Transfer-Encoding on 1.1 with 501 (RFC 9112 "
     "section 6.1); llhttp takes a list that ends in chunked.",
     Kind::OnlyTheirsTakesHead, codingOtherThanChunked, "501 "},
    {"a field name holding a space",
     "A field name with a space in it is refused with 400 (RFC 9112 section 5.1); llhttp 8 takes some.",
     Kind::OnlyTheirsTakesHead, nameHoldsSpace, "400 Bad Request: invalid header name"},
    {"a target the server does not accept",
     "A target with a control byte, a path with a broken percent escape, or a '*' with more after it is "
     "refused with 400: the path is decoded for routing, and such bytes have no meaning there; llhttp "
     "passes them on.",
     Kind::OnlyTheirsTakesHead, targetRefused},
    {"a malformed authority",
     "The authority of an absolute URI must be a host and an optional port of digits, or the server "
     "refuses the target with 400; llhttp takes more.",
     Kind::OnlyTheirsTakesHead, authorityMalformed},
    {"a CONNECT target that is not host:port",
     "A CONNECT target names the tunnel's far end, a host and a port, which has no default there: the "
     "server refuses any other target with 400 (RFC 9110 section 9.3.6); llhttp takes any.",
     Kind::OnlyTheirsTakesHead, connectTargetRefused},
    {"more than one space in the request line",
     "The parts of the request line are separated by one space each, or the server refuses it with 400 "
     "(RFC 9112 section 3); llhttp 8 takes several.",
     Kind::OnlyTheirsTakesHead, extraSpaces},
    {"line ends in front of a request",
     "The server skips CR and LF in front of a request only after a POST, at most four (RFC 9112 section "
     "2.2); elsewhere an empty request line is refused with 400. llhttp skips any number.",
     Kind::OnlyTheirsTakesHead, lineEndsInFront},
    // Where the server reads on and llhttp ends.
    {"Upgrade is not taken",
     "The server switches to no other protocol and never answers 101, so after an Upgrade request the "
     "connection stays HTTP/1.1; llhttp hands every byte after it to the new protocol.",
     Kind::OnlyOursKeeps, upgradeAsked},
    {"trailer fields do not end the connection",
     "A Connection field in the trailer section is thrown away with the rest of it, as fields that govern "
     "the connection must come in the head (RFC 9110 section 6.5.1); llhttp honours its close.",
     Kind::OnlyOursKeeps, connectionInTrailer},
    {"an HTTP/1.0 keep-alive llhttp does not see",
     "The server finds HTTP/1.0's keep-alive in a Connection value as a word bounded by commas, spaces or "
     "tabs, folded lines joined, as it finds every token there; llhttp takes only whole elements of a "
     "list, and none across a fold or after bytes it does not expect, and ends the connection. Keeping a "
     "connection that a front end ends lets no request through that the front end did not send.",
     Kind::OnlyOursKeeps, keepAliveOnHttp10},
};

} // namespace

std::span<const Difference> deliberateDifferences() {
    // The table has static storage, so the span stays valid for the whole run.
    return kDifferences;
}

namespace {

// Whether a refusal's status line, after its version, begins with `status`.
bool refusedFor(std::string_view statusLine, std::string_view status) {
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    // An entry that names no status fits any outcome, an empty status line included. Otherwise the
    // first nine bytes are skipped by length, without being compared: "HTTP/1.1 505 ..." is tested
    // from "505" on, and a line too short to hold a status does not fit.
    return status.empty() ||
           (statusLine.size() > kVersion.size() && statusLine.substr(kVersion.size()).starts_with(status));
}

} // namespace

const Difference* excuse(Kind kind, std::string_view message, std::string_view ourRefusal) {
    // Returning here keeps the rule whatever the table holds: even an entry of this kind would
    // excuse nothing.
    if (kind == Kind::FramingDiffers) return nullptr;
    for (const Difference& d : kDifferences)
        if (d.kind == kind && refusedFor(ourRefusal, d.refusal) && d.matches(message)) return &d;
    return nullptr;
}

} // namespace referee
