#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and
// time ("2026/12/20 03:22:55 "), written in a single write under a lock shared by all threads.
// A failed write is ignored.

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

class Logger {
public:
    // The process's logger, ready before main starts.
    static Logger& process();

    // Writes `message` as one line: date, time, the message, and a line feed unless the
    // message already ends with one.
    void print(std::string_view message);
    // Writes the line, then ends the process with exit status 1.
    [[noreturn]] void fatal(std::string_view message);

    // For tests: where lines go (standard error by default).
    void setFd(int fd);

private:
    Logger() = default;
    int fd_ = 2;
};

// Builds a message from a format with the placeholders %s (a text, unchanged), %v (a value's
// natural text; callers pass it already as text) and %d (a decimal number, passed as text too).
// Every placeholder takes the next argument in turn; "%%" writes "%". A placeholder left without
// an argument, and any other "%" sequence, is copied unchanged; surplus arguments are dropped.
std::string format(std::string_view fmt, std::initializer_list<std::string_view> args);

// A delay in its natural text: "5ms" ... "640ms", "1s", "1.5s"; "0s" for zero or less.
std::string formatDelay(long milliseconds);

// The "YYYY/MM/DD HH:MM:SS " that starts a line written at `when`, in the zone of log lines.
std::string linePrefix(std::time_t when);

// Fixes the zone of log lines from TZ. Unset: /etc/localtime, UTC when that cannot be read.
// Set: the zone database entry it names, or the zone file at that path when it begins with "/"
// (a leading ":" is skipped); empty, or anything that is not a readable zone file: UTC.
// The process logger does this once, before main; tests call it again after changing TZ.
void settleLogZone();

} // namespace logging
