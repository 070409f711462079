#include "server/head_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "server/token.h"

namespace server {

namespace {

// Letters, digits and these may appear in a Host value.
constexpr std::array<bool, 256> kHostValueChars = makeClass("!$%&'()*+,-.:;=[]_~", true);
// A host name inside a URL: as a Host value, but ':' starts the port and brackets only enclose an
// IP literal.
constexpr std::array<bool, 256> kRegNameChars = makeClass("!$%&'()*+,-.;=_~", true);
// Inside "[...]" the colons of an IPv6 address are allowed.
constexpr std::array<bool, 256> kIpLiteralChars = makeClass("!$%&'()*+,-.:;=_~", true);
constexpr std::array<bool, 256> kSchemeChars = makeClass("+-.", true);

constexpr std::string_view kHost = "Host";
constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kContentLength = "Content-Length";

bool inClass(const std::array<bool, 256>& table, char c) {
    return table[static_cast<unsigned char>(c)];
}
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Of the control bytes, a value may hold the tab only.
bool isValueControl(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

bool hasValueControl(std::string_view s) {
    for (char c : s)
        if (isValueControl(c)) return true;
    return false;
}

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// host [":" port], where host is a name or "[...]" and the port is digits (possibly none).
bool isValidAuthority(std::string_view authority) {
    std::size_t i = 0;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (std::size_t k = 1; k < close; ++k)
            if (!inClass(kIpLiteralChars, authority[k])) return false;
        i = close + 1;
    } else {
        while (i < authority.size() && authority[i] != ':') {
            if (!inClass(kRegNameChars, authority[i])) return false;
            ++i;
        }
    }
    if (i == authority.size()) return true;
    if (authority[i] != ':') return false;
    for (++i; i < authority.size(); ++i)
        if (!isDigit(authority[i])) return false;
    return true;
}

// Decodes percent escapes. A path without any is used as it is, so the common case copies nothing.
bool decodePath(std::string_view raw, char* scratch, std::string_view& out) {
    const char* percent = static_cast<const char*>(std::memchr(raw.data(), '%', raw.size()));
    if (percent == nullptr) {
        out = raw;
        return true;
    }
    std::size_t n = static_cast<std::size_t>(percent - raw.data());
    std::memcpy(scratch, raw.data(), n);
    for (std::size_t i = n; i < raw.size();) {
        if (raw[i] != '%') {
            scratch[n++] = raw[i++];
            continue;
        }
        if (raw.size() - i < 3) return false;
        int high = hexValue(raw[i + 1]);
        int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) return false;
        scratch[n++] = static_cast<char>(high * 16 + low);
        i += 3;
    }
    out = {scratch, n};
    return true;
}

bool splitPathAndQuery(std::string_view rest, char* scratch, Target& out) {
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.rawQuery = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    return decodePath(rest, scratch, out.path);
}

bool parseDecimal(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    std::int64_t n = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        int d = c - '0';
        if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return false;
        n = n * 10 + d;
    }
    out = n;
    return true;
}

bool recordHasName(const char* record, const char* lineEnd, std::string_view name) {
    return static_cast<std::size_t>(lineEnd - record) > name.size() && record[name.size()] == ':' &&
           std::memcmp(record, name.data(), name.size()) == 0;
}

// Marks every record of `name` but the first as removed (the FieldList record format).
void removeRepeats(char* records, std::size_t size, std::string_view name) {
    char* end = records + size;
    bool seen = false;
    for (char* at = records; at < end;) {
        char* lf = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (lf == nullptr) lf = end;
        if (recordHasName(at, lf, name)) {
            if (seen) *at = '\0';
            seen = true;
        }
        at = lf + 1;
    }
}

// Transfer-Encoding and Content-Length decide how the body is framed. Returns false with `error`
// when the head is refused for them.
bool decideBodyFraming(FieldList& fields, Version version, bool close, char* records, std::size_t size,
                       Request& request, HeadError& error) {
    request.declaredLength = 0;
    request.framing = BodyFraming::None;
    std::size_t codings = fields.count(kTransferEncoding);
    if (codings > 0) {
        std::string_view coding = *fields.first(kTransferEncoding);
        fields.remove(kTransferEncoding);
        if (version.atLeast11()) {
            if (codings != 1 || !equalsIgnoreCase(coding, "chunked")) {
                error = HeadError::UnsupportedTransferCoding;
                return false;
            }
            fields.remove(kContentLength);
            request.declaredLength = Request::kUndeclared;
            request.framing = BodyFraming::Chunked;
            return true;
        }
    }
    std::optional<std::string_view> length = fields.first(kContentLength);
    if (!length) return true;
    for (FieldList::Field field : fields) {
        if (field.name == kContentLength && field.value != *length) {
            error = HeadError::Malformed;
            return false;
        }
    }
    removeRepeats(records, size, kContentLength);
    if (length->empty()) {
        request.declaredLength = Request::kUndeclared;
        request.framing = close ? BodyFraming::UntilEnd : BodyFraming::None;
        return true;
    }
    if (!parseDecimal(*length, request.declaredLength)) {
        error = HeadError::Malformed;
        return false;
    }
    if (request.declaredLength > 0) request.framing = BodyFraming::Length;
    return true;
}

bool decideClose(const FieldList& fields, Version version) {
    bool close = false;
    bool keepAlive = false;
    for (FieldList::Field field : fields) {
        if (field.name != kConnection) continue;
        close = close || hasToken(field.value, "close");
        keepAlive = keepAlive || hasToken(field.value, "keep-alive");
    }
    return version.atLeast11() ? close : close || !keepAlive;
}

} // namespace

bool parseRequestLine(std::string_view line, RequestLine& out) {
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    out.method = line.substr(0, first);
    out.target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!isToken(out.method)) return false;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
        !isDigit(version[7]))
        return false;
    out.version.major = static_cast<std::uint8_t>(version[5] - '0');
    out.version.minor = static_cast<std::uint8_t>(version[7] - '0');
    return true;
}

bool parseTarget(std::string_view method, std::string_view target, char* scratch, Target& out) {
    out = Target{};
    if (target.empty()) return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (target == "*") {
        out.path = target;
        return true;
    }
    // "//x" is a path like any other: only a scheme introduces a host.
    if (target[0] == '/') return splitPathAndQuery(target, scratch, out);
    if (method == "CONNECT") {
        if (!isValidAuthority(target)) return false;
        out.host = target;
        return true;
    }
    std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || !isLetter(target[0])) return false;
    for (std::size_t i = 1; i < colon; ++i)
        if (!inClass(kSchemeChars, target[i])) return false;
    std::string_view rest = target.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t hostEnd = std::min(rest.find_first_of("/?"), rest.size());
        std::string_view authority = rest.substr(0, hostEnd);
        if (!isValidAuthority(authority)) return false;
        out.host = authority;
        rest.remove_prefix(hostEnd);
    }
    if (rest.empty() || rest[0] == '/' || rest[0] == '?') return splitPathAndQuery(rest, scratch, out);
    // No "/" after the scheme ("urn:x"): there is no path, only a query after a "?".
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) out.rawQuery = rest.substr(question + 1);
    return true;
}

bool isValidHostValue(std::string_view value) {
    for (char c : value)
        if (!inClass(kHostValueChars, c)) return false;
    return true;
}

HeadParser::HeadParser(std::string& storage) : storage_(storage) {
    storage_.clear();
}

HeadParser::Result HeadParser::feed(std::string_view input, Request& request) {
    if (phase_ == Phase::Done) return {Status::Done, 0, error_};
    if (phase_ == Phase::Failed) return {Status::Error, 0, error_};
    std::size_t pos = 0;
    if (!started_) {
        while (skipLineEnds_ > 0 && pos < input.size() && (input[pos] == '\r' || input[pos] == '\n')) {
            ++pos;
            --skipLineEnds_;
        }
        if (pos == input.size()) return {Status::Incomplete, pos, error_};
        started_ = true;
    }
    while (pos < input.size()) {
        const char* from = input.data() + pos;
        std::size_t available = input.size() - pos;
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', available));
        if (lf == nullptr) {
            // Only the line end can finish a line, so these bytes are looked at again only once
            // it has come.
            storage_.append(from, available);
            return {Status::Incomplete, input.size(), error_};
        }
        std::size_t length = static_cast<std::size_t>(lf - from);
        storage_.append(from, length);
        pos += length + 1;
        // The guard keeps a decoded "%0D" ending the path from being taken for this line's CR.
        if (storage_.size() > lineStart_ && storage_.back() == '\r') storage_.pop_back();
        switch (judgeLine()) {
        case Verdict::Next:
            break;
        case Verdict::HeadEnd:
            return finish(request, pos);
        case Verdict::Bad:
            return fail(HeadError::Malformed, pos);
        }
    }
    return {Status::Incomplete, pos, error_};
}

bool HeadParser::endOfStream() {
    if (phase_ == Phase::RequestLine || phase_ == Phase::Fields) {
        // The head is cut short whatever that line holds; judging it keeps the stored lines the
        // same as if its line end had come.
        if (storage_.size() > lineStart_) judgeLine();
        phase_ = Phase::Failed;
        error_ = HeadError::Malformed;
    }
    return started_;
}

HeadParser::Verdict HeadParser::judgeLine() {
    if (phase_ == Phase::RequestLine) return judgeRequestLine();
    if (storage_.size() == lineStart_) return Verdict::HeadEnd;
    if (isBlank(storage_[lineStart_])) {
        // Nothing precedes the first field line that it could continue.
        if (!sawFieldLine_) return Verdict::Bad;
        return judgeContinuation();
    }
    sawFieldLine_ = true;
    return judgeFieldLine();
}

HeadParser::Verdict HeadParser::judgeRequestLine() {
    RequestLine line;
    if (!parseRequestLine(storage_, line)) return Verdict::Bad;
    method_ = {0, line.method.size()};
    target_ = {static_cast<std::size_t>(line.target.data() - storage_.data()), line.target.size()};
    version_ = line.version;

    // The decoded path goes right after the line; it is never longer than the target.
    std::size_t lineEnd = storage_.size();
    storage_.resize(lineEnd + target_.len);
    const char* base = storage_.data();
    char* scratch = storage_.data() + lineEnd;
    Target target;
    if (!parseTarget({base, method_.len}, {base + target_.off, target_.len}, scratch, target))
        return Verdict::Bad;
    auto piece = [base](std::string_view s) {
        return s.empty() ? Piece{} : Piece{static_cast<std::size_t>(s.data() - base), s.size()};
    };
    path_ = piece(target.path);
    rawQuery_ = piece(target.rawQuery);
    urlHost_ = piece(target.host);
    std::size_t used = 0;
    if (!target.path.empty() && target.path.data() == scratch) used = target.path.size();
    storage_.resize(lineEnd + used);

    phase_ = Phase::Fields;
    lineStart_ = fieldsStart_ = storage_.size();
    return Verdict::Next;
}

HeadParser::Verdict HeadParser::judgeFieldLine() {
    std::string_view line(storage_.data() + lineStart_, storage_.size() - lineStart_);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Verdict::Bad;
    std::string_view value = trimBlank(line.substr(colon + 1));
    if (hasValueControl(value)) return Verdict::Bad;
    if (colon == 0) {
        storage_.resize(lineStart_);
        lastLineDropped_ = true;
        return Verdict::Next;
    }
    lastLineDropped_ = false;
    if (!canonicalizeName(storage_.data() + lineStart_, colon)) {
        // A name that is a token but for spaces is kept as it came and refused once the head is
        // in; any other byte breaks the line.
        for (char c : line.substr(0, colon))
            if (c != ' ' && !isTokenChar(c)) return Verdict::Bad;
        invalidName_ = true;
    }

    // The record "Name:value\n" is written over the line it came from; only the line feed can
    // make it longer than the stored line.
    std::size_t valueFrom = static_cast<std::size_t>(value.data() - storage_.data());
    std::size_t valueLength = value.size();
    valueStart_ = lineStart_ + colon + 1;
    std::size_t recordEnd = valueStart_ + valueLength + 1;
    if (recordEnd > storage_.size()) storage_.push_back('\n');
    std::memmove(storage_.data() + valueStart_, storage_.data() + valueFrom, valueLength);
    storage_[recordEnd - 1] = '\n';
    storage_.resize(recordEnd);
    lineStart_ = recordEnd;
    return Verdict::Next;
}

HeadParser::Verdict HeadParser::judgeContinuation() {
    std::string_view content = trimBlank({storage_.data() + lineStart_, storage_.size() - lineStart_});
    if (hasValueControl(content)) return Verdict::Bad;
    if (lastLineDropped_ || content.empty()) {
        storage_.resize(lineStart_);
        return Verdict::Next;
    }
    // The line break and the blanks around it become one space, written over the line feed
    // that ends the previous record; an empty value takes no leading space.
    std::size_t contentFrom = static_cast<std::size_t>(content.data() - storage_.data());
    std::size_t at = lineStart_ - 1;
    if (at != valueStart_) storage_[at++] = ' ';
    std::memmove(storage_.data() + at, storage_.data() + contentFrom, content.size());
    at += content.size();
    storage_[at++] = '\n';
    storage_.resize(at);
    lineStart_ = at;
    return Verdict::Next;
}

HeadParser::Result HeadParser::fail(HeadError error, std::size_t consumed) {
    phase_ = Phase::Failed;
    error_ = error;
    return {Status::Error, consumed, error};
}

HeadParser::Result HeadParser::finish(Request& request, std::size_t consumed) {
    storage_.resize(lineStart_);
    char* base = storage_.data();
    char* records = base + fieldsStart_;
    std::size_t recordsSize = storage_.size() - fieldsStart_;
    FieldList fields(records, recordsSize);
    auto view = [base](Piece p) { return std::string_view(base + p.off, p.len); };

    request.method = view(method_);
    request.target = view(target_);
    request.path = view(path_);
    request.rawQuery = view(rawQuery_);
    request.host = {};
    request.version = version_;
    request.h2Preface = false;

    bool priLine =
        request.method == "PRI" && request.target == "*" && version_.major == 2 && version_.minor == 0;
    std::optional<std::string_view> hostField;
    if (priLine && !sawFieldLine_) {
        // The start of an HTTP/2 connection preface: answered once, then the connection closes.
        request.h2Preface = true;
        request.close = true;
        request.declaredLength = Request::kUndeclared;
        request.framing = BodyFraming::None;
    } else {
        std::size_t hosts = fields.count(kHost);
        if (hosts > 1) return fail(HeadError::Malformed, consumed);
        hostField = fields.first(kHost);
        request.host = urlHost_.len > 0 ? view(urlHost_) : hostField.value_or(std::string_view{});
        request.close = decideClose(fields, version_);
        HeadError error = HeadError::Malformed;
        if (!decideBodyFraming(fields, version_, request.close, records, recordsSize, request, error))
            return fail(error, consumed);
    }

    if (version_.major != 1 && !priLine) return fail(HeadError::UnsupportedVersion, consumed);
    if (version_.atLeast11() && !request.h2Preface && request.method != "CONNECT" && !hostField)
        return fail(HeadError::MissingHost, consumed);
    if (hostField && !isValidHostValue(*hostField)) return fail(HeadError::MalformedHost, consumed);
    if (invalidName_) return fail(HeadError::InvalidHeaderName, consumed);

    fields.remove(kHost);
    request.fields = fields;
    phase_ = Phase::Done;
    return {Status::Done, consumed, error_};
}

} // namespace server
