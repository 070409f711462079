#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace logging {

namespace {

// Where a zone name that does not begin with "/" is looked up.
constexpr std::string_view kZoneDatabase = "/usr/share/zoneinfo/";
// Every compiled zone file starts with these four bytes.
constexpr std::string_view kZoneFileMagic = "TZif";
// "YYYY/MM/DD HH:MM:SS " with room for a longer year.
constexpr std::size_t kStampBytes = 32;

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
    std::tm parts{};
    if (gForceUtc) {
        ::gmtime_r(&when, &parts);
    } else {
        ::localtime_r(&when, &parts);
    }
    char stamp[kStampBytes];
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return std::string(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
}

Logger& Logger::process() {
    static Logger logger = [] {
        settleLogZone();
        return Logger();
    }();
    return logger;
}

void Logger::print(std::string_view message) {
    std::lock_guard<std::mutex> hold(gWriteLock);
    // The time is read under the lock so that lines appear in the order of their stamps.
    std::string line = linePrefix(std::time(nullptr));
    line.reserve(line.size() + message.size() + 1);
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    // A lost log line must not stop the server: the result is deliberately dropped.
    [[maybe_unused]] ssize_t ignored = ::write(fd_, line.data(), line.size());
}

void Logger::fatal(std::string_view message) {
    print(message);
    // _Exit: other threads are still serving, and running static destructors under them
    // would tear down state they use.
    std::_Exit(1);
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
