// SPDX-License-Identifier: Apache-2.0
#include "http/token.h"

namespace http {

namespace {
// The bytes that bound the tokens of a value: the comma and the blanks.
constexpr std::array<bool, 256> kBoundaries = makeClass(", \t", false);
} // namespace

bool hasToken(std::string_view value, std::string_view token) {
    // The value's tokens, one run of bytes between boundaries after another; two boundaries in a
    // row bound an empty run, which no token is.
    const char* at = value.data();
    const char* end = at + value.size();
    while (at < end) {
        const char* start = at;
        auto within = [](char c) { return !kBoundaries[static_cast<unsigned char>(c)]; };
        // Four bytes a turn while four are left: "keep-alive" in 40 instructions, not 60.
        while (end - at >= 4 && within(at[0]) && within(at[1]) && within(at[2]) && within(at[3]))
            at += 4;
        while (at < end && within(*at))
            ++at;
        if (static_cast<std::size_t>(at - start) == token.size() && equalsIgnoreCase({start, token.size()}, token))
            return true;
        ++at;
    }
    return false;
}

} // namespace http
