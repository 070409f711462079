// SPDX-License-Identifier: Apache-2.0
#pragma once
// Character classes and the small text rules shared by the head reader, the header map and the
// framing: token characters, canonical field names and the token test on field values.

#include <array>
#include <cstdint>
#include <string_view>

namespace http {

// The characters allowed in a method or a field name, besides letters and digits.
inline constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";

constexpr std::array<bool, 256> makeClass(std::string_view extra, bool alnum) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        table[c] = alnum && (letter || digit);
    }
    for (char c : extra) table[static_cast<unsigned char>(c)] = true;
    return table;
}

inline constexpr std::array<bool, 256> kTokenChars = makeClass(kTokenPunctuation, true);

inline bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// The blanks that may surround a field value and fold a line: space and tab.
inline constexpr std::array<bool, 256> kBlanks = makeClass(" \t", false);
inline bool isBlank(char c) { return kBlanks[static_cast<unsigned char>(c)]; }
// The bytes below 0x20, and DEL.
inline bool isControl(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}
// Of the control bytes, a field value may hold the tab only.
inline bool isValueControl(char c) { return c != '\t' && isControl(c); }

inline std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

constexpr char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// For each byte: that token character in lower case, or NUL for a byte that is not one.
inline constexpr std::array<char, 256> kTokenLower = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c)
        if (kTokenChars[c]) table[c] = toLowerAscii(static_cast<char>(c));
    return table;
}();
// For each byte: that token character with a letter in upper case, or NUL for a byte that is
// not one.
inline constexpr std::array<char, 256> kTokenUpper = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c)
        if (kTokenChars[c]) table[c] = toUpperAscii(static_cast<char>(c));
    return table;
}();

// The value of a hexadecimal digit in either case, or -1 for a byte that is not one.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    return true;
}

// Writes the token characters at the start of `name` into `out` in canonical form, up to the
// first byte that is not one, and returns how many there were. A letter is upper case at the
// start and after a '-', lower case everywhere else: which case a byte takes is read from the byte
// before it in `name`, so no byte waits for the one before it to be written.
inline std::size_t canonicalizeToken(const char* name, std::size_t size, char* out) {
    bool afterDash = true;
    for (std::size_t n = 0; n < size; ++n) {
        auto c = static_cast<unsigned char>(name[n]);
        char canonical = afterDash ? kTokenUpper[c] : kTokenLower[c];
        if (canonical == '\0') return n;
        out[n] = canonical;
        afterDash = c == '-';
    }
    return size;
}

// The bytes that bound the tokens of a value: the comma and the blanks.
inline constexpr std::array<bool, 256> kTokenBoundaries = makeClass(", \t", false);

// Whether `value` holds `token` (matched without regard to ASCII case), bounded on each side by
// the start or end of the value, a comma, a space or a tab; `token` holds none of those.
inline bool hasToken(std::string_view value, std::string_view token) {
    // The value's tokens, one run of bytes between boundaries after another; two boundaries in a
    // row bound an empty run, which no token is.
    const char* at = value.data();
    const char* end = at + value.size();
    auto within = [](char c) { return !kTokenBoundaries[static_cast<unsigned char>(c)]; };
    while (at < end) {
        const char* start = at;
        // Four bytes a turn while four are left (a probe's "keep-alive" against "close" took 70
        // instructions so, and 82 a byte a turn).
        while (end - at >= 4 && within(at[0]) && within(at[1]) && within(at[2]) && within(at[3]))
            at += 4;
        while (at < end && within(*at))
            ++at;
        if (static_cast<std::size_t>(at - start) == token.size() &&
            equalsIgnoreCase({start, token.size()}, token))
            return true;
        ++at;
    }
    return false;
}

} // namespace http
