// SPDX-License-Identifier: Apache-2.0
#include "http/framing.h"

#include <cstring>

namespace http {

// Produces the small texts a response head and chunked body need: reason phrases, dates and
// hexadecimal numbers. The formatters write into the caller's buffer, add no terminating NUL and
// allocate nothing. Dates go through httpDateOf, which keeps the last formatted second per thread
// and calls formatHttpDate only when the second changes.
std::string_view reasonPhrase(int code) {
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

namespace {

// Needs 0 to 99; 7 becomes "07".
void twoDigits(int v, char* out) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

} // namespace

void formatHttpDate(std::time_t t, char* out) {
    static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Each name takes three bytes and tm_wday counts from Sunday as 0, so Wednesday, 3, starts at
    // offset 9.
    std::memcpy(out, kDays.data() + 3 * tm.tm_wday, 3);
    out[3] = ',';
    out[4] = ' ';
    twoDigits(tm.tm_mday, out + 5);
    out[7] = ' ';
    std::memcpy(out + 8, kMonths.data() + 3 * tm.tm_mon, 3);
    out[11] = ' ';
    // The remainder keeps the year to four digits, written as two pairs: 1994 gives 19 and 94.
    int year = (tm.tm_year + 1900) % 10000;
    twoDigits(year / 100, out + 12);
    twoDigits(year % 100, out + 14);
    out[16] = ' ';
    twoDigits(tm.tm_hour, out + 17);
    out[19] = ':';
    twoDigits(tm.tm_min, out + 20);
    out[22] = ':';
    twoDigits(tm.tm_sec, out + 23);
    std::memcpy(out + 25, " GMT", 4);
}

std::string_view httpDateOf(std::time_t second) {
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[kHttpDateBytes];
    if (second != cachedSecond) {
        formatHttpDate(second, cached);
        cachedSecond = second;
    }
    // The view points into this thread's buffer, so a later call here with another second
    // overwrites the text.
    return {cached, kHttpDateBytes};
}

std::size_t formatHex(std::uint64_t v, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char tmp[16];
    std::size_t n = 0;
    // Digits come out lowest first and are reversed below: 300 is gathered as "c21" and written as
    // "12c". Testing after the first digit makes zero give "0".
    do {
        tmp[n++] = kDigits[v & 15];
        v >>= 4;
    } while (v);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

} // namespace http
