#pragma once
// Character classes and the small text rules shared by the head reader, the header map and the
// framing: token characters, canonical field names and the token test on field values.

#include <array>
#include <cstdint>
#include <string_view>

namespace server {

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

inline bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

constexpr char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Puts a field name into canonical form in place ("content-TYPE" -> "Content-Type") when every
// byte is a token character; any other name is left as it is. Returns whether it was a token.
bool canonicalizeName(char* name, std::size_t size);

// Whether `value` holds `token` (matched without regard to ASCII case), bounded on each side by
// the start or end of the value, a comma, a space or a tab.
bool hasToken(std::string_view value, std::string_view token);

} // namespace server
