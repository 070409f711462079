// SPDX-License-Identifier: Apache-2.0
#pragma once
// Pieces of response framing: reason phrases, the Date value, numbers as text, and the texts
// that are written byte for byte.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace http {

// The reason phrase of a status code ("OK", "Moved Permanently", ...); "" when unknown.
std::string_view reasonPhrase(int code);

// Whether a response with this status may carry a body.
inline bool statusAllowsBody(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

inline constexpr std::size_t kHttpDateBytes = 29;
// Writes the IMF-fixdate of `t` (UTC) into `out`: "Sun, 06 Nov 1994 08:49:37 GMT".
void formatHttpDate(std::time_t t, char* out);
// The current second of the real-time clock as the kernel last ticked it: time() reads the coarse
// clock's seconds through the vDSO, with no system call. Seconds are all a Date value has.
inline std::time_t currentSecond() { return std::time(nullptr); }
// The HTTP date of `second`, formatted once a second per thread: a thread asks for the current
// second, and only a new one is formatted.
std::string_view httpDateOf(std::time_t second);
// The current time as an HTTP date.
inline std::string_view currentHttpDate() { return httpDateOf(currentSecond()); }

// Decimal and lower-case hexadecimal text of `v` into `out` (room for 20 bytes); returns the length.
inline std::size_t formatDecimal(std::uint64_t v, char* out) {
    return static_cast<std::size_t>(std::to_chars(out, out + 20, v).ptr - out);
}
std::size_t formatHex(std::uint64_t v, char* out);

inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace http
