#include "logging/logger.h"

#include <fcntl.h>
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
#include <system_error>

namespace logging {

namespace {

// Where a zone name that does not begin with "/" is looked up.
constexpr std::string_view kZoneDatabase = "/usr/share/zoneinfo/";
// Every compiled zone file starts with these four bytes.
constexpr std::string_view kZoneFileMagic = "TZif";
// "YYYY/MM/DD HH:MM:SS " with room for a longer year.
constexpr std::size_t kStampBytes = 32;
constexpr std::string_view kFatalPrefix = "server error: ";
constexpr std::string_view kUnknownErrorPrefix = "Unknown error ";
constexpr std::string_view kUnknownFailure = "unknown failure";
// Room for the longest text the system has for an error number.
constexpr std::size_t kErrorTextBytes = 256;

std::mutex gWriteLock;
// Set when local time is UTC whatever glibc would make of TZ.
bool gForceUtc = false;

bool isZoneFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4];
    ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof magic) && std::string_view(magic, sizeof magic) == kZoneFileMagic;
}

// The logger is made during static initialisation, so the zone is settled before main runs.
[[maybe_unused]] Logger& gEarly = Logger::process();

// Writes the stamp of `when` into `stamp`; returns its length.
std::size_t stampInto(char (&stamp)[kStampBytes], std::time_t when) {
    std::tm parts{};
    if (gForceUtc) {
        ::gmtime_r(&when, &parts);
    } else {
        ::localtime_r(&when, &parts);
    }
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
    // glibc already reads /etc/localtime when TZ is unset (UTC when that fails) and reads a
    // zone file named by an absolute path. What it adds of its own is taking any other value
    // that names no zone file as a POSIX rule ("JST-9"), so such values are caught here: only
    // a readable zone file counts, and everything else is UTC.
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) {
        gForceUtc = false;
    } else {
        std::string_view name = tz;
        // A leading ":" only marks the value as implementation-defined; glibc skips it too.
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        if (name.empty()) {
            gForceUtc = true;
        } else if (name.front() == '/') {
            gForceUtc = !isZoneFile(std::string(name));
        } else {
            gForceUtc = !isZoneFile(std::string(kZoneDatabase) + std::string(name));
        }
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
