// SPDX-License-Identifier: Apache-2.0
#include "http/head_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "http/token.h"

namespace http {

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

bool isControl(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// The largest offset or length the index of known names holds. A head is held far below it by
// its budget; one that is not goes without the index.
constexpr std::size_t kIndexMax = std::numeric_limits<std::uint32_t>::max();

// Marks the bytes of `word` that are below 0x20 or are DEL with their high bit. A byte after a
// marked one may be marked too (a borrow runs on), but none before the first marked one is.
std::uint64_t controlBytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    std::uint64_t del = word ^ (kOnes * 0x7F);
    return ((word - kOnes * 0x20) & ~word & kHighBits) | ((del - kOnes) & ~del & kHighBits);
}

// As memchr, but without the cost of a call on the short stretches a request line is made of.
const char* findByte(std::string_view s, char c) {
    if (s.size() >= 16) return static_cast<const char*>(std::memchr(s.data(), c, s.size()));
    for (const char& at : s)
        if (at == c) return &at;
    return nullptr;
}

// Whether `s` holds a control byte, tab included. Looks at eight bytes at a time: targets and
// values are checked whole, and nearly always pass.
bool hasControl(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    if (n < 8) {
        for (char c : s)
            if (isControl(c)) return true;
        return false;
    }
    std::uint64_t found = 0;
    std::uint64_t word;
    for (; n > 8; p += 8, n -= 8) {
        std::memcpy(&word, p, 8);
        found |= controlBytes(word);
    }
    // The last eight bytes, some of them seen already.
    std::memcpy(&word, p + n - 8, 8);
    return (found | controlBytes(word)) != 0;
}

// Of the control bytes, a value may hold the tab only.
bool hasValueControl(std::string_view s) {
    if (!hasControl(s)) return false;
    for (char c : s)
        if (c != '\t' && isControl(c)) return true;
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

// A CONNECT target names the tunnel's end: a host and a port, which has no default there.
bool isValidConnectAuthority(std::string_view authority) {
    if (!isValidAuthority(authority)) return false;
    std::size_t digits = 0;
    while (digits < authority.size() && isDigit(authority[authority.size() - 1 - digits]))
        ++digits;
    std::size_t colon = authority.size() - digits - 1;
    return digits > 0 && colon > 0 && colon < authority.size() && authority[colon] == ':';
}

// Decodes the percent escapes of a path that holds some.
bool decodePath(std::string_view raw, char* scratch, std::string_view& out) {
    auto n = static_cast<std::size_t>(findByte(raw, '%') - raw.data());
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

// What a byte means while a path is read: most bytes nothing, a '?' ends it, a '%' starts an
// escape, and a control byte breaks the target.
enum class PathByte : std::uint8_t { Plain, Question, Percent, Control };
constexpr std::array<PathByte, 256> kPathBytes = [] {
    std::array<PathByte, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = PathByte::Control;
    table[0x7F] = PathByte::Control;
    table['?'] = PathByte::Question;
    table['%'] = PathByte::Percent;
    return table;
}();

// Splits at the first '?' into the path, decoded, and the raw query. False when either holds a
// control byte or the path a broken escape.
bool splitPathAndQuery(std::string_view rest, char* scratch, Target& out) {
    std::size_t end = 0;
    bool escapes = false;
    for (; end < rest.size(); ++end) {
        PathByte kind = kPathBytes[static_cast<unsigned char>(rest[end])];
        if (kind == PathByte::Plain) continue;
        if (kind == PathByte::Control) return false;
        if (kind == PathByte::Question) break;
        escapes = true;
    }
    if (end < rest.size()) {
        out.rawQuery = rest.substr(end + 1);
        if (hasControl(out.rawQuery)) return false;
    }
    std::string_view path = rest.substr(0, end);
    if (!escapes) {
        out.path = path;
        return true;
    }
    return decodePath(path, scratch, out.path);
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

// Transfer-Encoding and Content-Length decide how the body is framed. Returns false with `error`
// when the head is refused for them.
bool decideBodyFraming(FieldList& fields, Version version, bool close, Request& request, HeadError& error) {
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
    if (fields.count(kContentLength) > 1) {
        for (FieldList::Field field : fields) {
            if (field.name == kContentLength && field.value != *length) {
                error = HeadError::Malformed;
                return false;
            }
        }
        fields.removeRepeats(kContentLength);
    }
    if (length->empty()) {
        // A length with no number names no length at all (RFC 9110 8.6): a front end may read
        // a body where this server reads none.
        request.doubtfulFraming = true;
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
    // On 1.1 only "close" counts, and once it is found nothing else does.
    bool keepAliveCounts = !version.atLeast11();
    auto judge = [&](std::string_view value) {
        close = close || hasToken(value, "close");
        keepAlive = keepAlive || (keepAliveCounts && !close && hasToken(value, "keep-alive"));
    };
    std::size_t connections = fields.count(kConnection);
    if (connections == 1) {
        judge(*fields.first(kConnection));
    } else if (connections > 1) {
        for (FieldList::Field field : fields)
            if (field.name == kConnection) judge(field.value);
    }
    return version.atLeast11() ? close : close || !keepAlive;
}

} // namespace

bool parseRequestLine(std::string_view line, RequestLine& out) {
    // A method, a target and the version, with one space between each: as the method is a token
    // and the version "HTTP/d.d", only the target can hold a third space, which breaks the line.
    constexpr std::size_t kVersionSize = 8;
    std::size_t first = 0;
    while (first < line.size() && isTokenChar(line[first]))
        ++first;
    if (first == 0 || line.size() < first + 2 + kVersionSize || line[first] != ' ') return false;
    std::size_t second = line.size() - kVersionSize - 1;
    if (line[second] != ' ') return false;
    out.method = line.substr(0, first);
    out.target = line.substr(first + 1, second - first - 1);
    if (findByte(out.target, ' ') != nullptr) return false;
    std::string_view version = line.substr(second + 1);
    if (version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' || !isDigit(version[7]))
        return false;
    out.version.major = static_cast<std::uint8_t>(version[5] - '0');
    out.version.minor = static_cast<std::uint8_t>(version[7] - '0');
    return true;
}

bool parseTarget(std::string_view method, std::string_view target, char* scratch, Target& out) {
    out = Target{};
    if (target.empty()) return false;
    // "//x" is a path like any other: only a scheme introduces a host. The path and query are
    // checked for control bytes as they are split.
    if (target[0] == '/') return splitPathAndQuery(target, scratch, out);
    if (hasControl(target)) return false;
    if (target == "*") {
        out.path = target;
        return true;
    }
    if (method == "CONNECT") {
        if (!isValidConnectAuthority(target)) return false;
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
    // No early exit: a valid value is the rule, and without one the lookups do not wait on each other.
    bool valid = true;
    for (char c : value)
        valid &= inClass(kHostValueChars, c);
    return valid;
}

HeadParser::HeadParser(HeadStorage& storage) : storage_(storage) {
    restart(0);
}

void HeadParser::restart(int lineEnds) {
    storage_.clear();
    phase_ = Phase::RequestLine;
    error_ = HeadError::Malformed;
    skipLineEnds_ = lineEnds;
    started_ = false;
    sawFieldLine_ = false;
    lastLineDropped_ = false;
    invalidName_ = false;
    doubtful_ = false;
    lineStart_ = 0;
    fieldsStart_ = 0;
    valueStart_ = 0;
    known_ = {};
    indexFits_ = true;
    lastKnown_ = FieldList::kKnownNames;
}

HeadParser::Result HeadParser::feed(std::string_view input, Request& request) {
    if (phase_ == Phase::Done) return {Status::Done, error_, 0};
    if (phase_ == Phase::Failed) return {Status::Error, error_, 0};
    std::size_t pos = 0;
    if (!started_) {
        while (skipLineEnds_ > 0 && pos < input.size() && (input[pos] == '\r' || input[pos] == '\n')) {
            ++pos;
            --skipLineEnds_;
        }
        if (pos == input.size()) return {Status::Incomplete, error_, pos};
        started_ = true;
    }
    while (pos < input.size()) {
        const char* from = input.data() + pos;
        std::size_t available = input.size() - pos;
        const void* lf = std::memchr(from, '\n', available);
        if (lf == nullptr) {
            // Only the line end can finish a line, so these bytes are looked at again only once
            // it has come.
            storage_.append(from, available);
            return {Status::Incomplete, error_, input.size()};
        }
        auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
        pos += length + 1;
        if (length > 0) {
            storage_.append(from, from[length - 1] == '\r' ? length - 1 : length);
        } else if (storage_.size() > lineStart_ && storage_.back() == '\r') {
            // A CR that came at the end of the last input. The guard keeps a decoded "%0D" ending
            // the path from being taken for it.
            storage_.popBack();
        }
        switch (judgeLine()) {
        case Verdict::Next:
            break;
        case Verdict::HeadEnd:
            return finish(request, pos);
        case Verdict::Bad:
            return fail(HeadError::Malformed, pos);
        }
    }
    return {Status::Incomplete, error_, pos};
}

bool HeadParser::endOfStream() {
    if (phase_ == Phase::RequestLine || phase_ == Phase::Fields) {
        // The head is cut short whatever that line holds; judging it keeps the stored lines the
        // same as if its line end had come.
        // Before the first byte, the storage holds nothing of this head.
        if (started_ && storage_.size() > lineStart_) judgeLine();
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
    if (!parseRequestLine(storage_.view(), line)) return Verdict::Bad;
    method_ = {0, line.method.size()};
    // A peer that sees a success answer to CONNECT takes every byte after it as the tunnel's
    // (RFC 9110 9.3.6), whatever this server makes of them.
    doubtful_ = line.method == "CONNECT";
    target_ = {static_cast<std::size_t>(line.target.data() - storage_.data()), line.target.size()};
    version_ = line.version;

    // The decoded path goes right after the line; it is never longer than the target. A target
    // without escapes is its own path and needs no room.
    std::size_t lineEnd = storage_.size();
    if (findByte({storage_.data() + target_.off, target_.len}, '%') != nullptr)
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
    char* line = storage_.data() + lineStart_;
    std::size_t size = storage_.size() - lineStart_;
    // The name is put into canonical form as it is checked. A name that stops short of its colon
    // is refused, at once or when the head is in, so the bytes already changed are never seen.
    std::size_t colon = canonicalizeTokenPrefix(line, size);
    bool tokenName = colon < size && line[colon] == ':';
    if (!tokenName) {
        const void* found = std::memchr(line + colon, ':', size - colon);
        if (found == nullptr) return Verdict::Bad;
        colon = static_cast<std::size_t>(static_cast<const char*>(found) - line);
    }
    std::string_view value = trimBlank({line + colon + 1, size - colon - 1});
    if (hasValueControl(value)) return Verdict::Bad;
    lastKnown_ = FieldList::kKnownNames;
    if (colon == 0) {
        storage_.resize(lineStart_);
        lastLineDropped_ = true;
        return Verdict::Next;
    }
    lastLineDropped_ = false;
    if (!tokenName) {
        // A name that is a token but for spaces is refused once the head is in; any other byte
        // breaks the line.
        for (std::size_t i = 0; i < colon; ++i)
            if (line[i] != ' ' && !isTokenChar(line[i])) return Verdict::Bad;
        invalidName_ = true;
    } else if (std::optional<FieldList::KnownName> known = FieldList::knownName({line, colon})) {
        // Noted now so that the finished head is judged without looking through its fields.
        auto slot = static_cast<std::size_t>(*known);
        FieldList::KnownField& field = known_[slot];
        if (field.count++ == 0) {
            field.record = static_cast<std::uint32_t>(lineStart_ - fieldsStart_);
            field.valueLength = static_cast<std::uint32_t>(value.size());
            indexFits_ = indexFits_ && lineStart_ - fieldsStart_ <= kIndexMax && value.size() <= kIndexMax;
            lastKnown_ = slot;
        }
    }

    // The record "Name:value\n" is written over the line it came from; only the line feed can
    // make it longer than the stored line.
    std::size_t valueFrom = static_cast<std::size_t>(value.data() - storage_.data());
    std::size_t valueLength = value.size();
    valueStart_ = lineStart_ + colon + 1;
    std::size_t recordEnd = valueStart_ + valueLength + 1;
    if (recordEnd > storage_.size()) storage_.pushBack('\n');
    if (valueFrom != valueStart_)
        std::memmove(storage_.data() + valueStart_, storage_.data() + valueFrom, valueLength);
    storage_[recordEnd - 1] = '\n';
    storage_.resize(recordEnd);
    lineStart_ = recordEnd;
    return Verdict::Next;
}

bool HeadParser::continuesFraming() const {
    // The name of the last record runs from the end of the record before it to the colon in front
    // of valueStart_. Only a name as short as those two is looked for, so a long one is not read.
    constexpr std::size_t kLongest = std::max(kContentLength.size(), kTransferEncoding.size());
    std::size_t colon = valueStart_ - 1;
    std::size_t start = colon;
    while (start > fieldsStart_ && colon - start <= kLongest && storage_[start - 1] != '\n')
        --start;
    std::string_view name(storage_.data() + start, colon - start);
    return name == kContentLength || name == kTransferEncoding;
}

HeadParser::Verdict HeadParser::judgeContinuation() {
    std::string_view content = trimBlank({storage_.data() + lineStart_, storage_.size() - lineStart_});
    if (hasValueControl(content)) return Verdict::Bad;
    // A front end that does not fold sees another value of the length or coding than this one
    // does, or a broken line, even where the continuation adds nothing.
    if (!lastLineDropped_ && !doubtful_) doubtful_ = continuesFraming();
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
    if (lastKnown_ < FieldList::kKnownNames) {
        known_[lastKnown_].valueLength = static_cast<std::uint32_t>(at - valueStart_);
        indexFits_ = indexFits_ && at - valueStart_ <= kIndexMax;
    }
    storage_[at++] = '\n';
    storage_.resize(at);
    lineStart_ = at;
    return Verdict::Next;
}

HeadParser::Result HeadParser::fail(HeadError error, std::size_t consumed) {
    phase_ = Phase::Failed;
    error_ = error;
    return {Status::Error, error, consumed};
}

HeadParser::Result HeadParser::finish(Request& request, std::size_t consumed) {
    storage_.resize(lineStart_);
    char* base = storage_.data();
    char* records = base + fieldsStart_;
    std::size_t recordsSize = storage_.size() - fieldsStart_;
    FieldList fields = indexFits_ ? FieldList(records, recordsSize, known_) : FieldList(records, recordsSize);
    auto view = [base](Piece p) { return std::string_view(base + p.off, p.len); };

    request.method = view(method_);
    request.target = view(target_);
    request.path = view(path_);
    request.rawQuery = view(rawQuery_);
    request.host = {};
    request.version = version_;
    request.h2Preface = false;
    // A coding on HTTP/1.0, which an HTTP/1.1 front end may honour (RFC 9112 6.1), and a coding
    // beside a length, the classic smuggling pair (RFC 9112 6.3), leave the framing in doubt.
    auto seen = [this](FieldList::KnownName name) {
        return known_[static_cast<std::size_t>(name)].count > 0;
    };
    request.doubtfulFraming =
        doubtful_ || (seen(FieldList::KnownName::TransferEncoding) &&
                      (!version_.atLeast11() || seen(FieldList::KnownName::ContentLength)));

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
        if (!decideBodyFraming(fields, version_, request.close, request, error)) return fail(error, consumed);
        // Framed as the head says; nothing after it is read.
        request.close = request.close || request.doubtfulFraming;
    }

    if (version_.major != 1 && !priLine) return fail(HeadError::UnsupportedVersion, consumed);
    if (version_.atLeast11() && !request.h2Preface && request.method != "CONNECT" && !hostField)
        return fail(HeadError::MissingHost, consumed);
    if (hostField && !isValidHostValue(*hostField)) return fail(HeadError::MalformedHost, consumed);
    if (invalidName_) return fail(HeadError::InvalidHeaderName, consumed);

    // Copied before Host is taken out: a copy right after that change is slow to read it back.
    request.fields = fields;
    request.fields.remove(kHost);
    phase_ = Phase::Done;
    return {Status::Done, error_, consumed};
}

} // namespace http
