// SPDX-License-Identifier: Apache-2.0
#pragma once
// Comparing framed answers byte for byte. The one part of an answer that varies is the Date
// value: it is checked for its form and its time, then replaced by "<date>".

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace testing_io {

inline constexpr std::string_view kDateMask = "<date>";

// Whether `value` is an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and, if so, its time.
inline bool parseHttpDate(std::string_view value, std::time_t& out) {
    constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
    constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (value.size() != 29 || value.substr(3, 2) != ", " || value[7] != ' ' || value[11] != ' ' ||
        value[16] != ' ' || value[19] != ':' || value[22] != ':' || value.substr(25) != " GMT")
        return false;
    auto number = [&](std::size_t at, std::size_t digits, int& n) {
        n = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (value[i] < '0' || value[i] > '9') return false;
            n = n * 10 + (value[i] - '0');
        }
        return true;
    };
    std::size_t day = kDays.find(value.substr(0, 3));
    std::size_t month = kMonths.find(value.substr(8, 3));
    if (day == std::string_view::npos || day % 3 != 0 || month == std::string_view::npos || month % 3 != 0)
        return false;
    std::tm tm{};
    int year = 0;
    if (!number(5, 2, tm.tm_mday) || !number(12, 4, year) || !number(17, 2, tm.tm_hour) ||
        !number(20, 2, tm.tm_min) || !number(23, 2, tm.tm_sec))
        return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(month / 3);
    out = timegm(&tm);
    std::tm back{};
    gmtime_r(&out, &back);
    // A date that does not exist, or a day name that does not fit it, is no date.
    return back.tm_mday == tm.tm_mday && back.tm_wday == static_cast<int>(day / 3);
}

// `wire` with every Date value replaced by "<date>", after checking that each is a 29-byte HTTP
// date of the current time.
inline std::string maskDates(std::string wire) {
    constexpr std::string_view kDateLine = "\r\nDate: ";
    for (std::size_t at = wire.find(kDateLine); at != std::string::npos; at = wire.find(kDateLine, at)) {
        at += kDateLine.size();
        std::size_t end = wire.find("\r\n", at);
        std::string_view value = std::string_view(wire).substr(at, end - at);
        std::time_t when = 0;
        EXPECT_TRUE(parseHttpDate(value, when)) << "Date: " << value;
        EXPECT_LE(std::labs(static_cast<long>(when - std::time(nullptr))), 2) << "Date: " << value;
        wire.replace(at, end - at, kDateMask);
    }
    return wire;
}

} // namespace testing_io
