// SPDX-License-Identifier: Apache-2.0
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace logging {

namespace {

// Where a zone name that does not begin with "/" is looked up. Always here: TZ is the only
// environment variable the program reads, so TZDIR does not move it.
constexpr std::string_view kZoneDatabase = "/usr/share/zoneinfo/";
// The system's zone, for when TZ is unset.
constexpr std::string_view kSystemZoneFile = "/etc/localtime";
// Every compiled zone file starts with these four bytes.
constexpr std::string_view kZoneFileMagic = "TZif";
// "YYYY/MM/DD HH:MM:SS " with room for a longer year.
constexpr std::size_t kStampBytes = 32;
constexpr std::string_view kFatalPrefix = "server error: ";
constexpr std::string_view kUnknownErrorPrefix = "Unknown error ";
constexpr std::string_view kUnknownFailure = "unknown failure";
// Room for the longest text the system has for an error number.
constexpr std::size_t kErrorTextBytes = 256;

// TZ for glibc when lines are in UTC. ":" alone is UTC to glibc, and it opens no file for it;
// any other value, "" and "UTC" too, has it look for a zone file, a name under TZDIR.
constexpr const char* kUtcForGlibc = ":";

std::mutex gWriteLock;

// True for a name with a ".." segment, which could lead out of the zone database.
bool leavesDatabase(std::string_view name) {
    for (;;) {
        std::size_t slash = name.find('/');
        if (name.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        name.remove_prefix(slash + 1);
    }
}

// The zone file that `tz` (the value of TZ, null when unset) names, or nothing when the value
// cannot name one: empty, or a name that would leave the database.
std::optional<std::string> zoneFilePath(const char* tz) {
    if (tz == nullptr) return std::string(kSystemZoneFile);
    std::string_view name = tz;
    // A leading ":" only marks the value as implementation-defined.
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty() || (name.front() != '/' && leavesDatabase(name))) return std::nullopt;
    if (name.front() == '/') return std::string(name);
    return std::string(kZoneDatabase).append(name);
}

// True when `path` is a regular file that starts like a zone file. TZ is outside input and the
// zone is settled before main, so nothing here may wait or act on a device: anything but a
// regular file is refused before it is opened, and should one be swapped in meanwhile,
// O_NONBLOCK lets a FIFO open at once and O_NOCTTY keeps a terminal from becoming ours.
bool isZoneFile(const std::string& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat status {};
    bool zoneFile = false;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        char magic[kZoneFileMagic.size()];
        ssize_t n = ::read(fd, magic, sizeof magic);
        zoneFile = n == static_cast<ssize_t>(sizeof magic) &&
                   std::string_view(magic, sizeof magic) == kZoneFileMagic;
    }
    ::close(fd);
    return zoneFile;
}

// The logger is made during static initialisation, so the zone is settled before main runs.
[[maybe_unused]] Logger& gEarly = Logger::process();

// Writes the stamp of `when` into `stamp`; returns its length.
std::size_t stampInto(char (&stamp)[kStampBytes], std::time_t when) {
    std::tm parts{};
    ::localtime_r(&when, &parts);
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp - 1) : 0;
}

// glibc has two strerror_r flavours; these overloads take whichever the headers declare.
[[maybe_unused]] const char* pickErrorText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pickErrorText(const char* result, const char*) {
    return result;
}

// errorText() into `out`, allocating nothing.
std::string_view errorTextInto(int error, char (&out)[kErrorTextBytes]) {
    char system[kErrorTextBytes];
    const char* found = pickErrorText(::strerror_r(error, system, sizeof system), system);
    std::string_view raw = found ? found : "";
    if (raw.empty() || raw.starts_with(kUnknownErrorPrefix)) {
        int n = std::snprintf(out, sizeof out, "errno %d", error);
        return {out, n > 0 ? static_cast<std::size_t>(n) : 0};
    }
    std::size_t n = std::min(raw.size(), sizeof out);
    for (std::size_t i = 0; i < n; ++i) {
        char c = raw[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (out[n - 1] == '.') --n;
    return {out, n};
}

} // namespace

void settleLogZone() {
    const char* tz = std::getenv("TZ");
    std::optional<std::string> path = zoneFilePath(tz);
    bool usable = path && isZoneFile(*path);
    // glibc reads TZ of its own accord, and not only for local time: gmtime_r too loads the
    // zone on first use. Left with TZ as given, it would look a name up under TZDIR, take text
    // that names no file as a rule ("JST-9"), and open a FIFO and wait on it. So TZ is left
    // naming exactly the zone settled here: UTC, or the zone file just checked by its absolute
    // path, for which glibc consults nothing else. An unset TZ with a usable /etc/localtime
    // stays unset: glibc reads that file by that path already, and since it takes a TZ equal
    // to the one it last read as no change, it would miss another file bound there by a test.
    //
    // glibc opens the path again itself, without O_NONBLOCK; that does not wait, since the path
    // was a regular file a moment ago (only one swapped for a FIFO in between could stall it).
    // There is no plain way to hand glibc the descriptor already open instead. setenv fails
    // only when memory is short; TZ then stays as it was.
    if (!usable) {
        ::setenv("TZ", kUtcForGlibc, 1);
    } else if (tz != nullptr) {
        ::setenv("TZ", path->c_str(), 1);
    }
    ::tzset();
}

std::string linePrefix(std::time_t when) {
    char stamp[kStampBytes];
    return std::string(stamp, stampInto(stamp, when));
}

Logger& Logger::process() {
    static Logger logger = [] {
        settleLogZone();
        return Logger();
    }();
    return logger;
}

void Logger::print(std::string_view message) {
    write({message});
}

void Logger::write(std::initializer_list<std::string_view> pieces) {
    // The stamp, the pieces and perhaps a line feed leave in one gathering write, with nothing
    // copied: a line can be written when no memory is left.
    constexpr std::size_t kMostPieces = 4;
    iovec parts[kMostPieces + 2];
    std::size_t count = 1;
    bool endsLine = false;
    for (std::string_view piece : pieces) {
        if (piece.empty() || count > kMostPieces) continue;
        parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
        endsLine = piece.back() == '\n';
    }
    static constexpr char kLineFeed = '\n';
    if (!endsLine) parts[count++] = {const_cast<char*>(&kLineFeed), 1};
    char stamp[kStampBytes];
    std::lock_guard<std::mutex> hold(gWriteLock);
    // The time is read under the lock so that lines appear in the order of their stamps.
    parts[0] = {stamp, stampInto(stamp, std::time(nullptr))};
    // A lost log line must not stop the server: the result is deliberately dropped.
    [[maybe_unused]] ssize_t ignored = ::writev(fd_, parts, static_cast<int>(count));
}

void Logger::fatal(std::string_view message) {
    print(message);
    // _Exit: other threads are still serving, and running static destructors under them
    // would tear down state they use.
    std::_Exit(1);
}

void endServing(std::string_view error) {
    Logger::process().write({kFatalPrefix, error});
    std::_Exit(1);
}

void endServingForCurrentException() {
    char text[kErrorTextBytes];
    // Outside a catch block there is nothing to rethrow, and rethrowing nothing would terminate.
    if (!std::current_exception()) endServing(kUnknownFailure);
    try {
        throw;
    } catch (const std::bad_alloc&) {
        endServing(errorTextInto(ENOMEM, text));
    } catch (const std::system_error& e) {
        const std::error_category& category = e.code().category();
        if (category == std::generic_category() || category == std::system_category())
            endServing(errorTextInto(e.code().value(), text));
        endServing(e.what());
    } catch (const std::exception& e) {
        endServing(e.what());
    } catch (...) {
        endServing(kUnknownFailure);
    }
}

std::string errorText(int error) {
    char text[kErrorTextBytes];
    return std::string(errorTextInto(error, text));
}

void Logger::setFd(int fd) {
    std::lock_guard<std::mutex> hold(gWriteLock);
    fd_ = fd;
}

std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(fmt.size());
    auto next = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out.push_back(c);
            continue;
        }
        char verb = fmt[i + 1];
        if (verb == '%') {
            out.push_back('%');
            ++i;
        } else if ((verb == 's' || verb == 'v' || verb == 'd') && next != args.end()) {
            out.append(*next++);
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string formatDelay(long milliseconds) {
    if (milliseconds <= 0) return "0s";
    if (milliseconds < 1000) return std::to_string(milliseconds) + "ms";
    std::string text = std::to_string(milliseconds / 1000);
    if (long fraction = milliseconds % 1000) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03ld", fraction);
        std::string_view kept(digits, 3);
        while (kept.back() == '0')
            kept.remove_suffix(1);
        text.push_back('.');
        text.append(kept);
    }
    text.push_back('s');
    return text;
}

} // namespace logging
