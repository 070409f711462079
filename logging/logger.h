// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and
// time ("2026/12/20 03:22:55 "), written in a single write under a lock shared by all threads.
// A failed write is ignored.
//
// Memory: writing a line allocates nothing. print, fatal and endServing send the stamp, made on
// the stack, and the caller's text as it is in one gathering write, and
// endServingForCurrentException names the failure from a buffer on the stack. Making the text
// of a line is another matter: format, formatDelay, errorText and linePrefix return a
// std::string, which allocates and throws std::bad_alloc when memory has run out. So the line
// that ends the process is written when memory has run out only if its text already exists, or
// if the caller, when building the text fails, ends with endServingForCurrentException (which
// names the shortage). settleLogZone allocates too; it runs at start-up.

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

// The line that ends serving, "server error: " and `error`, then exit status 1. Whichever layer
// finds that the process cannot go on (the accept loop, a worker that gets no event loop, a loop
// whose system calls fail for good) ends it here, so the line is the same for all.
[[noreturn]] void endServing(std::string_view error);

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
    friend void endServing(std::string_view error);
    Logger() = default;
    // One line of `pieces`, in one write.
    void write(std::initializer_list<std::string_view> pieces);
    int fd_ = 2;
};

// Ends serving for the exception being handled (call it from a catch block): a memory shortage
// as the system's text for ENOMEM, a system error by the text of its error number, anything else
// by what it says of itself. Allocates nothing.
[[noreturn]] void endServingForCurrentException();

// The text of an error number as the logs show it: lower case, no final full stop
// ("address already in use"), or "errno N" when the system has no text.
std::string errorText(int error);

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
// Set: the entry it names in the zone database /usr/share/zoneinfo (TZDIR plays no part), or
// the zone file at that path when it begins with "/" (a leading ":" is skipped); empty, a name
// with a ".." segment, or anything that is not a regular file starting as a zone file: UTC.
// Nothing it opens can make it wait: a FIFO is UTC. So that the C library keeps to that zone
// whenever it reads TZ again, TZ is rewritten to the zone file's absolute path, or to ":" (UTC
// to it) when there is none; an unset TZ with a usable /etc/localtime stays unset. Call this
// while no other thread reads the environment.
// The process logger does this once, before main; tests call it again after changing TZ.
void settleLogZone();

} // namespace logging
