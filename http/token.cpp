// SPDX-License-Identifier: Apache-2.0
#include "http/token.h"

namespace http {

bool canonicalizeName(char* name, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (!isTokenChar(name[i])) return false;
    canonicalizeTokenPrefix(name, size);
    return true;
}

namespace {
bool isBoundary(char c) { return c == ',' || c == ' ' || c == '\t'; }
} // namespace

bool hasToken(std::string_view value, std::string_view token) {
    if (token.empty()) return false;
    // Two bytes that match without regard to case still match with the 0x20 bit set on both.
    const char first = static_cast<char>(token[0] | 0x20);
    for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
        if (static_cast<char>(value[at] | 0x20) != first) continue;
        if (at > 0 && !isBoundary(value[at - 1])) continue;
        std::size_t end = at + token.size();
        if (end < value.size() && !isBoundary(value[end])) continue;
        if (equalsIgnoreCase(value.substr(at, token.size()), token)) return true;
    }
    return false;
}

} // namespace http
