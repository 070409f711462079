// SPDX-License-Identifier: Apache-2.0
#include "http/head_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/token.h"

namespace http {

namespace {

using KnownName = FieldList::KnownName;

// Letters, digits and these may appear in a Host value.
constexpr std::array<bool, 256> kHostValueChars = makeClass("!$%&'()*+,-.:;=[]_~", true);
// A host name inside a URL: as a Host value, but ':' starts the port and brackets only enclose an
// IP literal.
constexpr std::array<bool, 256> kRegNameChars = makeClass("!$%&'()*+,-.;=_~", true);
// Inside "[...]" the colons of an IPv6 address are allowed.
constexpr std::array<bool, 256> kIpLiteralChars = makeClass("!$%&'()*+,-.:;=_~", true);
constexpr std::array<bool, 256> kSchemeChars = makeClass("+-.", true);

bool inClass(const std::array<bool, 256>& table, char c) {
    return table[static_cast<unsigned char>(c)];
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What a byte of a request target means: most bytes nothing; a space or a control byte breaks
// the line (a third space can only be the target's); '?' may start the query and '%' an escape.
enum class TargetByte : std::uint8_t { Plain, Breaks, Question, Percent };
constexpr std::array<TargetByte, 256> kTargetBytes = [] {
    std::array<TargetByte, 256> table{};
    for (int c = 0; c <= 0x20; ++c)
        table[c] = TargetByte::Breaks;
    table[0x7F] = TargetByte::Breaks;
    table['?'] = TargetByte::Question;
    table['%'] = TargetByte::Percent;
    return table;
}();

// Sixteen bytes looked at as one: GCC and clang make SSE2 of these operations on x86-64 and NEON
// on arm64. Lane i is the byte at i, as both are little-endian.
static_assert(std::endian::native == std::endian::little);
using Block = std::uint8_t __attribute__((vector_size(16)));

// Bit i is set when byte i of the sixteen at `at` is below 0x20 or DEL.
unsigned controlMask(const char* at) {
    Block bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    Block marks = (bytes < 0x20) | (bytes == 0x7F);
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(marks)));
#else
    // A marked lane is 0xFF: the multiplication gathers bit 0 of a half's eight lanes into its
    // top byte, lane i to bit 56 + i.
    std::uint64_t halves[2];
    std::memcpy(halves, &marks, sizeof halves);
    constexpr std::uint64_t kLaneBits = 0x0101010101010101;
    constexpr std::uint64_t kGather = 0x0102040810204080;
    auto low = ((halves[0] & kLaneBits) * kGather) >> 56;
    auto high = ((halves[1] & kLaneBits) * kGather) >> 56;
    return static_cast<unsigned>(low | high << 8);
#endif
}

// The lane of the first byte from lane `from` on of the sixteen at `at` that is below 0x20 or
// DEL; 16 if none is.
unsigned firstControl(const char* at, unsigned from) {
    return static_cast<unsigned>(std::countr_zero((controlMask(at) | 0x10000u) & (~0u << from)));
}

// Where the first byte from `at` on in head[0, size) lies that is below 0x20, or DEL: the end of
// the line, a tab, or a byte that breaks the line. `size` if none has come. Sixteen bytes are
// looked at a time, the last time the sixteen that end at `size`.
std::size_t nextControl(const char* head, std::size_t at, std::size_t size) {
    for (; at + 16 <= size; at += 16)
        if (unsigned lane = firstControl(head + at, 0); lane < 16) return at + lane;
    if (at == size) return size;
    if (size >= 16) {
        std::size_t block = size - 16;
        return block + firstControl(head + block, static_cast<unsigned>(at - block));
    }
    while (at < size && !isControl(head[at]))
        ++at;
    return at;
}

// The first byte from `at` on that `keeps` is false for; the caller knows one comes, as the end
// of a line does. Four bytes a turn take four instructions each, where a byte a turn took seven.
template <typename Keeps> const char* skipWhile(const char* at, Keeps keeps) {
    for (;; at += 4) {
        if (!keeps(at[0])) return at;
        if (!keeps(at[1])) return at + 1;
        if (!keeps(at[2])) return at + 2;
        if (!keeps(at[3])) return at + 3;
    }
}

const char* skipToken(const char* at) {
    return skipWhile(at, isTokenChar);
}

// Whether the token `name` is `lower` (four bytes or more) without regard to case. Setting the
// 0x20 bit of a token byte gives a lower-case letter only for that letter in either case, and '-'
// only for '-'.
bool isTokenNamed(const char* name, std::string_view lower) {
    std::size_t n = lower.size();
    std::size_t i = 0;
    std::uint64_t a, b;
    for (; i + 8 <= n; i += 8) {
        std::memcpy(&a, name + i, 8);
        std::memcpy(&b, lower.data() + i, 8);
        if ((a | 0x2020202020202020) != b) return false;
    }
    if (i == n) return true;
    if (n >= 8) {
        std::memcpy(&a, name + n - 8, 8);
        std::memcpy(&b, lower.data() + n - 8, 8);
        return (a | 0x2020202020202020) == b;
    }
    // The known names are four bytes long at least.
    std::uint32_t c, d, e, f;
    std::memcpy(&c, name, 4);
    std::memcpy(&d, lower.data(), 4);
    std::memcpy(&e, name + n - 4, 4);
    std::memcpy(&f, lower.data() + n - 4, 4);
    return (c | 0x20202020) == d && (e | 0x20202020) == f;
}

// The known name that the token `name` of `size` bytes is, if any.
std::optional<KnownName> knownToken(const char* name, std::size_t size) {
    auto is = [&](KnownName known) -> std::optional<KnownName> {
        if (!isTokenNamed(name, FieldList::kKnownNameTexts[static_cast<std::size_t>(known)]))
            return std::nullopt;
        return known;
    };
    switch (size) {
    case 4:
        return is(KnownName::Host);
    case 6:
        return is(KnownName::Expect);
    case 10:
        return is(KnownName::Connection);
    case 14:
        return is(KnownName::ContentLength);
    case 17:
        return is(KnownName::TransferEncoding);
    default:
        return std::nullopt;
    }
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

// Decodes the percent escapes of `raw` into `out`, which has room for raw.size() bytes. Returns
// the decoded length, or -1 for a broken escape.
std::ptrdiff_t decodePath(std::string_view raw, char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '%') {
            out[n++] = raw[i++];
            continue;
        }
        if (raw.size() - i < 3) return -1;
        int high = hexDigitValue(raw[i + 1]);
        int low = hexDigitValue(raw[i + 2]);
        if (high < 0 || low < 0) return -1;
        out[n++] = static_cast<char>(high * 16 + low);
        i += 3;
    }
    return static_cast<std::ptrdiff_t>(n);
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

// Whether every Content-Length field of a head that has several holds `length`. Out of line, as
// is judgeConnections: heads with one field of a name are the rule, and the walks over the list
// made the common path keep the request on the stack (14 instructions more a probe head).
[[gnu::noinline]] bool lengthsAgree(const FieldList& fields, std::string_view length) {
    for (FieldList::Field field : fields)
        if (FieldList::knownName(field.name) == KnownName::ContentLength && field.value != length)
            return false;
    return true;
}

// Transfer-Encoding and Content-Length decide how the body is framed. Returns false with `error`
// when the head is refused for them.
bool decideBodyFraming(FieldList& fields, bool is11, bool close, Request& request, HeadError& error) {
    request.declaredLength = 0;
    request.framing = BodyFraming::None;
    if (std::size_t codings = fields.count(KnownName::TransferEncoding); codings > 0) {
        std::string_view coding = *fields.first(KnownName::TransferEncoding);
        fields.hide(KnownName::TransferEncoding);
        if (is11) {
            if (codings != 1 || !equalsIgnoreCase(coding, "chunked")) {
                error = HeadError::UnsupportedTransferCoding;
                return false;
            }
            fields.hide(KnownName::ContentLength);
            request.declaredLength = Request::kUndeclared;
            request.framing = BodyFraming::Chunked;
            return true;
        }
    }
    std::size_t lengths = fields.count(KnownName::ContentLength);
    if (lengths == 0) return true;
    std::string_view length = *fields.first(KnownName::ContentLength);
    if (lengths > 1) {
        if (!lengthsAgree(fields, length)) {
            error = HeadError::Malformed;
            return false;
        }
        fields.hideRepeats(KnownName::ContentLength);
    }
    if (length.empty()) {
        // A length with no number names no length at all (RFC 9110 8.6): a front end may read
        // a body where this server reads none.
        request.doubtfulFraming = true;
        request.declaredLength = Request::kUndeclared;
        request.framing = close ? BodyFraming::UntilEnd : BodyFraming::None;
        return true;
    }
    if (!parseDecimal(length, request.declaredLength)) {
        error = HeadError::Malformed;
        return false;
    }
    if (request.declaredLength > 0) request.framing = BodyFraming::Length;
    return true;
}

// What the Connection values said so far.
struct Closing {
    bool close = false;
    bool keepAlive = false;

    void judge(std::string_view value, bool is11) {
        close = close || hasToken(value, "close");
        keepAlive = keepAlive || (!is11 && !close && hasToken(value, "keep-alive"));
    }
};

// The Connection fields of a head that has several, in order.
[[gnu::noinline]] void judgeConnections(const FieldList& fields, bool is11, Closing& closing) {
    for (FieldList::Field field : fields)
        if (FieldList::knownName(field.name) == KnownName::Connection) closing.judge(field.value, is11);
}

// Whether the request ends the connection: on 1.1 when a Connection value holds "close"; on 1.0
// unless one holds "keep-alive" and none "close" before it.
bool decideClose(const FieldList& fields, bool is11) {
    Closing closing;
    std::size_t connections = fields.count(KnownName::Connection);
    if (connections == 1)
        closing.judge(*fields.first(KnownName::Connection), is11);
    else if (connections > 1)
        judgeConnections(fields, is11, closing);
    return is11 ? closing.close : closing.close || !closing.keepAlive;
}

} // namespace

bool isValidHostValue(std::string_view value) {
    bool valid = true;
    // Four bytes a turn: 22 instructions fewer for a probe's Host value of 14 bytes.
#pragma GCC unroll 4
    for (char c : value)
        valid &= inClass(kHostValueChars, c);
    return valid;
}

void HeadParser::restart(int lineEnds) {
    phase_ = Phase::RequestLine;
    error_ = HeadError::Malformed;
    skipLineEnds_ = lineEnds;
    started_ = false;
    sawFieldLine_ = false;
    lastLineDropped_ = false;
    lastIsFraming_ = false;
    invalidName_ = false;
    doubtful_ = false;
    pathDecoded_ = false;
    scan_ = 0;
    line_ = 0;
    fieldsStart_ = 0;
    valueStart_ = valueEnd_ = 0;
    lastKnown_ = FieldList::kKnownNames;
}

inline void HeadParser::trimValue(const char* head) {
    const char* value = head + valueStart_;
    const char* end = head + valueEnd_;
    while (value < end && isBlank(*value))
        ++value;
    while (end > value && isBlank(end[-1]))
        --end;
    valueStart_ = static_cast<std::uint32_t>(value - head);
    valueEnd_ = static_cast<std::uint32_t>(end - head);
    valueTrimmed_ = true;
}

[[gnu::always_inline]] inline HeadParser::Verdict HeadParser::judgeFieldLine(char* head, std::size_t start,
                                                                             std::size_t end) {
    sawFieldLine_ = true;
    const char* line = head + start;
    const char* colon = skipToken(line);
    bool tokenName = *colon == ':';
    if (!tokenName) {
        colon =
            static_cast<const char*>(std::memchr(colon, ':', end - static_cast<std::size_t>(colon - head)));
        if (colon == nullptr) return Verdict::Bad;
    }
    lastKnown_ = FieldList::kKnownNames;
    lastIsFraming_ = false;
    lastLineDropped_ = colon == line;
    if (colon == line) return Verdict::Next;
    // The blanks around a value are trimmed when the value is wanted: here for a known name, in
    // judgeContinuation for a value that a folded line lengthens.
    valueStart_ = static_cast<std::uint32_t>(colon + 1 - head);
    valueEnd_ = static_cast<std::uint32_t>(end);
    valueTrimmed_ = false;
    auto nameSize = static_cast<std::size_t>(colon - line);
    if (!tokenName) {
        // A name that is a token but for spaces is refused once the head is in; any other byte
        // breaks the line.
        for (const char* at = line; at < colon; ++at)
            if (*at != ' ' && !isTokenChar(*at)) return Verdict::Bad;
        invalidName_ = true;
    } else if (std::optional<KnownName> known = knownToken(line, nameSize)) {
        auto slot = static_cast<std::size_t>(*known);
        lastIsFraming_ = *known == KnownName::ContentLength || *known == KnownName::TransferEncoding;
        FieldList::KnownField& field = (*known_)[slot];
        if (field.count++ == 0) {
            trimValue(head);
            field.line = static_cast<std::uint32_t>(start) - fieldsStart_;
            field.value = valueStart_ - fieldsStart_;
            field.valueLength = valueEnd_ - valueStart_;
            lastKnown_ = slot;
        }
    }
    return Verdict::Next;
}

HeadParser::Result HeadParser::feed(std::span<char> input, Request& request) {
    if (phase_ == Phase::Done) return {Status::Done, error_, 0};
    if (phase_ == Phase::Failed) return {Status::Error, error_, 0};
    char* head = input.data();
    std::size_t size = input.size();
    std::size_t scan = scan_;
    if (!started_) {
        while (skipLineEnds_ > 0 && scan < size && (head[scan] == '\r' || head[scan] == '\n')) {
            ++scan;
            --skipLineEnds_;
        }
        scan_ = line_ = static_cast<std::uint32_t>(scan);
        if (scan == size) return {};
        started_ = true;
        // An empty list: a known name's offsets mean nothing while its count is 0.
        FieldList& fields = request.fields;
        for (FieldList::KnownField& known : fields.known_)
            known.count = 0;
        fields.hidden_ = fields.repeatsHidden_ = 0;
        fields.lines_ = fields.end_ = nullptr;
    }
    known_ = &request.fields.known_;
    if (phase_ == Phase::BrokenLine) {
        const void* found = std::memchr(head + scan, '\n', size - scan);
        if (found == nullptr) {
            scan_ = static_cast<std::uint32_t>(size);
            return {};
        }
        scan_ = static_cast<std::uint32_t>(static_cast<const char*>(found) - head + 1);
        return fail(HeadError::Malformed);
    }
    std::size_t line = line_;
    for (;;) {
        // A line holds no control byte but tabs before its end: CR LF, or LF alone.
        std::size_t end = nextControl(head, scan, size);
        if (end == size) {
            scan = size;
            break;
        }
        std::size_t lf = end;
        if (head[end] == '\r') {
            if (end + 1 == size) {
                // The next byte tells whether this CR ends the line.
                scan = end;
                break;
            }
            lf = end + 1;
        }
        if (head[lf] != '\n') {
            if (lf == end && head[end] == '\t') {
                // The one control byte a line may hold.
                scan = end + 1;
                continue;
            }
            // A stray control byte: the line is refused once it has come whole.
            phase_ = Phase::BrokenLine;
            scan_ = static_cast<std::uint32_t>(lf);
            return feed(input, request);
        }
        scan = lf + 1;
        Verdict verdict;
        if (phase_ == Phase::RequestLine) {
            verdict = judgeRequestLine(head, line, end, lf);
        } else if (end == line) {
            scan_ = line_ = static_cast<std::uint32_t>(scan);
            return finish(head, request, line);
        } else if (isBlank(head[line])) {
            // Nothing precedes the first field line that it could continue.
            verdict = sawFieldLine_ ? judgeContinuation(head, line, end, lf) : Verdict::Bad;
        } else {
            verdict = judgeFieldLine(head, line, end);
        }
        line = scan;
        if (verdict == Verdict::Bad) {
            scan_ = static_cast<std::uint32_t>(scan);
            return fail(HeadError::Malformed);
        }
    }
    scan_ = static_cast<std::uint32_t>(scan);
    line_ = static_cast<std::uint32_t>(line);
    return {};
}

bool HeadParser::endOfStream() {
    if (phase_ == Phase::RequestLine || phase_ == Phase::Fields || phase_ == Phase::BrokenLine) {
        phase_ = Phase::Failed;
        error_ = HeadError::Malformed;
    }
    return started_;
}

[[gnu::always_inline]] inline bool HeadParser::takePathAndQuery(const char* head, std::string_view rest,
                                                                std::size_t question, bool escapes) {
    auto piece = [head](std::string_view s) {
        return Piece{static_cast<std::uint32_t>(s.data() - head), static_cast<std::uint32_t>(s.size())};
    };
    std::string_view path = rest.substr(0, question);
    if (question != std::string_view::npos) rawQuery_ = piece(rest.substr(question + 1));
    if (!escapes) {
        path_ = piece(path);
        return true;
    }
    return decodeIntoPath(path);
}

bool HeadParser::decodeIntoPath(std::string_view path) {
    decoded_.resize(path.size());
    std::ptrdiff_t n = decodePath(path, decoded_.data());
    if (n < 0) return false;
    decoded_.resize(static_cast<std::size_t>(n));
    pathDecoded_ = true;
    return true;
}

HeadParser::Verdict HeadParser::judgeRequestLine(char* head, std::size_t start, std::size_t end,
                                                 std::size_t lf) {
    // A method, a target and the version, with one space between each: as the method is a token
    // and the version "HTTP/d.d", only the target can hold a third space, which breaks the line.
    constexpr std::size_t kVersionSize = 8;
    const char* line = head + start;
    std::size_t size = end - start;
    auto methodEnd = static_cast<std::size_t>(skipToken(line) - line);
    if (methodEnd == 0 || size < methodEnd + 2 + kVersionSize || line[methodEnd] != ' ') return Verdict::Bad;
    std::size_t targetEnd = size - kVersionSize - 1;
    const char* version = line + targetEnd + 1;
    if (line[targetEnd] != ' ' || std::memcmp(version, "HTTP/", 5) != 0 || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7]))
        return Verdict::Bad;
    version_.major = static_cast<std::uint8_t>(version[5] - '0');
    version_.minor = static_cast<std::uint8_t>(version[7] - '0');

    // The space before the version ends the target's scan.
    std::size_t targetStart = methodEnd + 1;
    std::size_t question = std::string_view::npos;
    bool escapes = false;
    auto plain = [](char c) { return kTargetBytes[static_cast<unsigned char>(c)] == TargetByte::Plain; };
    std::size_t i = targetStart;
    for (;; ++i) {
        i = static_cast<std::size_t>(skipWhile(line + i, plain) - line);
        TargetByte kind = kTargetBytes[static_cast<unsigned char>(line[i])];
        if (kind == TargetByte::Breaks) break;
        if (kind == TargetByte::Question && question == std::string_view::npos) question = i - targetStart;
        escapes = escapes || (kind == TargetByte::Percent && question == std::string_view::npos);
    }
    if (i != targetEnd) return Verdict::Bad;
    std::string_view method(line, methodEnd);
    std::string_view target(line + targetStart, targetEnd - targetStart);
    if (target.empty()) return Verdict::Bad;
    method_ = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(methodEnd)};
    target_ = {static_cast<std::uint32_t>(start + targetStart), static_cast<std::uint32_t>(target.size())};
    // A peer that sees a success answer to CONNECT takes every byte after it as the tunnel's
    // (RFC 9110 9.3.6), whatever this server makes of them.
    doubtful_ = method == "CONNECT";
    path_ = rawQuery_ = urlHost_ = {};
    bool taken = target[0] == '/' ? takePathAndQuery(head, target, question, escapes)
                                  : takeOtherTarget(head, method, target);
    if (!taken) return Verdict::Bad;
    phase_ = Phase::Fields;
    fieldsStart_ = static_cast<std::uint32_t>(lf + 1);
    return Verdict::Next;
}

bool HeadParser::takeOtherTarget(const char* head, std::string_view method, std::string_view target) {
    if (target == "*") return takePathAndQuery(head, target, std::string_view::npos, false);
    auto piece = [head](std::string_view s) {
        return Piece{static_cast<std::uint32_t>(s.data() - head), static_cast<std::uint32_t>(s.size())};
    };
    if (method == "CONNECT") {
        if (!isValidConnectAuthority(target)) return false;
        urlHost_ = piece(target);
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
        if (!authority.empty()) urlHost_ = piece(authority);
        rest.remove_prefix(hostEnd);
    }
    std::size_t question = rest.find('?');
    if (rest.empty() || rest[0] == '/' || rest[0] == '?') {
        bool escapes = rest.substr(0, question).find('%') != std::string_view::npos;
        return takePathAndQuery(head, rest, question, escapes);
    }
    // No "/" after the scheme ("urn:x"): there is no path, only a query after a "?".
    if (question != std::string_view::npos) rawQuery_ = piece(rest.substr(question + 1));
    return true;
}

HeadParser::Verdict HeadParser::judgeContinuation(char* head, std::size_t start, std::size_t end,
                                                  std::size_t lf) {
    std::string_view content = trimBlank({head + start, end - start});
    // A front end that does not fold sees another value of the length or coding than this one
    // does, or a broken line, even where the continuation adds nothing.
    if (!lastLineDropped_) doubtful_ = doubtful_ || lastIsFraming_;
    // A continuation that adds nothing, or continues a dropped line, stays a line of its own,
    // which the field list passes over.
    if (lastLineDropped_ || content.empty()) return Verdict::Next;
    if (!valueTrimmed_) trimValue(head);
    // The line break and the blanks around it become one space: the content moves up behind
    // the value, and what is left of the two lines, up to this line's feed, becomes blanks at the
    // end of the value's line. An empty value takes no leading space.
    std::size_t at = valueEnd_;
    if (valueEnd_ != valueStart_) head[at++] = ' ';
    std::memmove(head + at, content.data(), content.size());
    at += content.size();
    std::memset(head + at, ' ', lf - at);
    valueEnd_ = static_cast<std::uint32_t>(at);
    if (lastKnown_ < FieldList::kKnownNames) (*known_)[lastKnown_].valueLength = valueEnd_ - valueStart_;
    return Verdict::Next;
}

HeadParser::Result HeadParser::fail(HeadError error) {
    phase_ = Phase::Failed;
    error_ = error;
    return {Status::Error, error, scan_};
}

HeadParser::Result HeadParser::finish(char* head, Request& request, std::size_t emptyLine) {
    auto view = [head](Piece p) { return std::string_view(head + p.off, p.len); };
    FieldList& fields = request.fields;
    // The index was filled in place as the lines were read.
    fields.lines_ = head + fieldsStart_;
    fields.end_ = head + emptyLine;
    const bool is11 = version_.atLeast11();

    request.method = view(method_);
    request.target = view(target_);
    request.path = pathDecoded_ ? std::string_view(decoded_) : view(path_);
    request.rawQuery = view(rawQuery_);
    request.host = {};
    request.version = version_;
    request.h2Preface = false;
    request.expectContinue = false;
    request.body = nullptr;
    // A coding on HTTP/1.0, which an HTTP/1.1 front end may honour (RFC 9112 6.1), and a coding
    // beside a length, the classic smuggling pair (RFC 9112 6.3), leave the framing in doubt.
    bool coded = fields.count(KnownName::TransferEncoding) > 0;
    request.doubtfulFraming = doubtful_ || (coded && (!is11 || fields.count(KnownName::ContentLength) > 0));

    bool priLine =
        request.method == "PRI" && request.target == "*" && version_.major == 2 && version_.minor == 0;
    std::size_t hosts = fields.count(KnownName::Host);
    if (priLine && !sawFieldLine_) {
        // The start of an HTTP/2 connection preface: answered once, then the connection closes.
        request.h2Preface = true;
        request.close = true;
        request.declaredLength = Request::kUndeclared;
        request.framing = BodyFraming::None;
    } else {
        if (hosts > 1) return fail(HeadError::Malformed);
        if (urlHost_.len > 0)
            request.host = view(urlHost_);
        else if (hosts == 1)
            request.host = *fields.first(KnownName::Host);
        request.close = decideClose(fields, is11);
        HeadError error = HeadError::Malformed;
        if (!decideBodyFraming(fields, is11, request.close, request, error)) return fail(error);
        // Framed as the head says; nothing after it is read.
        request.close = request.close || request.doubtfulFraming;
    }

    if (version_.major != 1 && !priLine) return fail(HeadError::UnsupportedVersion);
    if (is11 && !request.h2Preface && request.method != "CONNECT" && hosts == 0)
        return fail(HeadError::MissingHost);
    if (hosts == 1 && !isValidHostValue(*fields.first(KnownName::Host)))
        return fail(HeadError::MalformedHost);
    if (invalidName_) return fail(HeadError::InvalidHeaderName);

    fields.hide(KnownName::Host);
    phase_ = Phase::Done;
    return {Status::Done, error_, scan_};
}

} // namespace http
