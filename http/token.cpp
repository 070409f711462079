// SPDX-License-Identifier: Apache-2.0
#include "http/token.h"

namespace http {

namespace {
bool isBoundary(char c) { return c == ',' || c == ' ' || c == '\t'; }
} // namespace

bool hasToken(std::string_view value, std::string_view token) {
    // The value's tokens, one run of bytes between boundaries after another.
    for (std::size_t at = 0; at < value.size();) {
        if (isBoundary(value[at])) {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        while (end < value.size() && !isBoundary(value[end]))
            ++end;
        if (equalsIgnoreCase(value.substr(at, end - at), token)) return true;
        at = end;
    }
    return false;
}

} // namespace http
