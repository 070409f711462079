/*
 * Compares, rewrites and searches header text by ASCII rules alone, whatever the locale.
 * canonicalizeName() changes its argument in place; the other two only read.
 */
#include "server/token.h"

namespace server {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    return true;
}

bool canonicalizeName(char* name, std::size_t size) {
    // Checking every byte first leaves a rejected name untouched. An empty name passes.
    for (std::size_t i = 0; i < size; ++i)
        if (!isTokenChar(name[i])) return false;
    bool upper = true;
    for (std::size_t i = 0; i < size; ++i) {
        name[i] = upper ? toUpperAscii(name[i]) : toLowerAscii(name[i]);
        upper = name[i] == '-';
    }
    return true;
}

namespace {
bool isBoundary(char c) { return c == ',' || c == ' ' || c == '\t'; }
} // namespace

bool hasToken(std::string_view value, std::string_view token) {
    if (token.empty() || value.size() < token.size()) return false;
    for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
        // In "x-close, close" the match at 2 follows a hyphen and is skipped; the one at 9 counts.
        if (at > 0 && !isBoundary(value[at - 1])) continue;
        std::size_t end = at + token.size();
        if (end < value.size() && !isBoundary(value[end])) continue;
        if (equalsIgnoreCase(value.substr(at, token.size()), token)) return true;
    }
    return false;
}

} // namespace server
