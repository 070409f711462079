// SPDX-License-Identifier: Apache-2.0
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "memory_faults.h"
#include "support/log_capture.h"

namespace {

using faults::runOutOfMemory;

// Gives the line tests packets(), which they read as one entry per write: a line split over two
// writes would show up as an extra entry, two lines joined in one as a missing entry.
class LoggerLines : public testing_io::LogCapture {};

// Prints each message through the process-wide logger, then cuts the packet after its 20-character
// stamp and checks the two parts separately. Only a missing final line feed is added: "done\n"
// stays as it is, while "a\n\n" keeps both of its own.
TEST_F(LoggerLines, OneWritePerLineWithStampAndLineFeedRule) {
    struct Row {
        const char* label;
        std::string message;
        std::string body; // what follows the stamp
    };
    const Row rows[] = {
        {"plain message gets a line feed", "server starting on :8080", "server starting on :8080\n"},
        {"message ending in a line feed keeps it alone", "done\n", "done\n"},
        {"multi-line message: stamp only on its first line", "first\nsecond\nthird",
         "first\nsecond\nthird\n"},
        {"trailing blank line is kept", "a\n\n", "a\n\n"},
        {"empty message is an empty line", "", "\n"},
    };
    // Ten characters of date, a space, eight of time and a closing space make the 20 characters
    // the line is cut at.
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The second may turn while the line is being written, so the clock is read on both sides
        // of print() and either reading is accepted.
        std::time_t before = std::time(nullptr);
        logging::Logger::process().print(row.message);
        std::time_t after = std::time(nullptr);

        std::vector<std::string> got = packets();
        // Has to be an ASSERT: with no packet, got[0] below would read past the end of the vector.
        ASSERT_EQ(got.size(), 1u);
        const std::string& line = got[0];
        // Also stops here for a shorter line, on which substr(20) would throw std::out_of_range.
        ASSERT_GE(line.size(), 20u);
        std::string prefix = line.substr(0, 20);
        EXPECT_TRUE(std::regex_match(prefix, stamp)) << prefix;
        // The stamp is the time of writing, not some other clock.
        EXPECT_TRUE(prefix == logging::linePrefix(before) || prefix == logging::linePrefix(after)) << prefix;
        EXPECT_EQ(line.substr(20), row.body);
    }
}

// Four threads print 50 lines each through the one shared logger. The count of 200 packets shows
// that no line was split, merged or lost, and the pattern shows that no packet mixes the text of
// two writers.
TEST_F(LoggerLines, ConcurrentWritersNeverShareAWrite) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                logging::Logger::process().print("writer " + std::to_string(t) + " line " +
                                                 std::to_string(i));
            }
        });
    }
    // All writers must have finished before the packets are collected, or late lines would be
    // missing from the count.
    for (std::thread& w : writers)
        w.join();
    std::vector<std::string> got = packets();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    // The thread number is matched as a single digit, so the pattern holds for at most ten
    // writers.
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer \d line \d+\n$)");
    for (const std::string& packet : got)
        EXPECT_TRUE(std::regex_match(packet, line)) << packet;
}

// EXPECT_EXIT runs the block in a child process, so using up the memory does not touch the test
// runner. The pattern is matched against what the child writes to stderr, and anchoring it at both
// ends leaves no room for a second line.
TEST(LoggerFatal, WritesTheLineThenExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            runOutOfMemory();
            logging::Logger::process().fatal("server error: listen tcp :8080: bind: address already in use");
        },
        ::testing::ExitedWithCode(1),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} server error: listen tcp :8080: bind: "
        "address already in use\n$");
}

// Whatever ends serving, the process writes the one fatal line and exits with status 1, with no
// memory left; a failure that arrives as an exception is named by what it is.
TEST(LoggerFatal, EndServingNamesTheFailure) {
    // Each `end` must finish the process itself; one that returned would fail the exit check. The
    // lambdas capture nothing, which is what lets them convert to a plain function pointer.
    struct Row {
        const char* label;
        void (*end)();
        const char* text;
    };
    const Row rows[] = {
        {"an error text",
         [] {
             runOutOfMemory();
             logging::endServing("event loop: epoll_wait: bad file descriptor");
         },
         "event loop: epoll_wait: bad file descriptor"},
        {"memory ran out",
         [] {
             try {
                 throw std::bad_alloc();
             } catch (...) {
                 // Memory is used up only inside the handler, after the exception has been made
                 // and caught, so that only the reporting has to do without it.
                 runOutOfMemory();
                 logging::endServingForCurrentException();
             }
         },
         "cannot allocate memory"},
        {"a system error",
         [] {
             try {
                 // The what() of this exception would begin with "thread: ". The expected text
                 // follows "server error: " directly, so it is the error code that gets named,
                 // without that prefix.
                 throw std::system_error(EAGAIN, std::generic_category(), "thread");
             } catch (...) {
                 runOutOfMemory();
                 logging::endServingForCurrentException();
             }
         },
         "resource temporarily unavailable"},
        {"any other exception",
         [] {
             try {
                 throw std::runtime_error("worn out");
             } catch (...) {
                 runOutOfMemory();
                 logging::endServingForCurrentException();
             }
         },
         "worn out"},
        {"something that is no exception",
         [] {
             try {
                 // An int has no what() to take a text from, so the fixed wording is expected.
                 throw 42;
             } catch (...) {
                 runOutOfMemory();
                 logging::endServingForCurrentException();
             }
         },
         "unknown failure"},
        {"called outside a catch block",
         [] {
             // With no exception being handled there is nothing to rethrow: a bare `throw;` here
             // would end in std::terminate instead of the fatal line and status 1.
             runOutOfMemory();
             logging::endServingForCurrentException();
         },
         "unknown failure"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The row's text goes into the regular expression unescaped, so a new row with characters
        // such as brackets or a plus sign would need them escaped.
        EXPECT_EXIT(row.end(), ::testing::ExitedWithCode(1),
                    std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} server error: ") +
                        row.text + "\n$");
    }
}

// Known errors give their usual system text with a small first letter. A number without a text of
// its own falls back to "errno" and the number, sign included, as with -3.
TEST(ErrorText, LowerCaseWithoutFullStopOrNumber) {
    struct Row {
        int error;
        const char* want;
    };
    const Row rows[] = {
        {EADDRINUSE, "address already in use"},
        {EACCES, "permission denied"},
        {EMFILE, "too many open files"},
        {ENFILE, "too many open files in system"},
        {ETIMEDOUT, "connection timed out"},
        {ECONNRESET, "connection reset by peer"},
        {EINVAL, "invalid argument"},
        {ENOTSOCK, "socket operation on non-socket"},
        {9999, "errno 9999"},
        {-3, "errno -3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(logging::errorText(row.error), row.want);
    }
}

// Arguments are used up from left to right, one for each %s, %v or %d. Whatever is not such a
// placeholder takes none: in "%x %s" with "a", the %x stays and the "a" goes to the %s.
TEST(LoggerFormat, Placeholders) {
    struct Row {
        const char* label;
        std::string_view fmt;
        // The list does not own its elements. They live as long as `rows` because the rows are
        // initialised in place; a list assigned to a Row later would dangle.
        std::initializer_list<std::string_view> args;
        std::string want;
    };
    const Row rows[] = {
        {"%s takes a text unchanged", "server starting on %s", {":8080"}, "server starting on :8080"},
        {"%v twice, in order",
         "http: Accept error: %v; retrying in %v",
         {"accept tcp [::]:8080: accept4: too many open files", "5ms"},
         "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in 5ms"},
        {"%d", "%d bytes", {"16"}, "16 bytes"},
        {"%% is a percent sign and takes no argument", "100%% %s", {"up"}, "100% up"},
        {"arguments are not expanded again", "%s", {"%v %s"}, "%v %s"},
        {"placeholder without an argument stays", "%s and %v", {"one"}, "one and %v"},
        {"unknown verb stays", "%x %s", {"a"}, "%x a"},
        {"lone percent at the end stays", "end %", {}, "end %"},
        {"surplus arguments are dropped", "%s", {"a", "b"}, "a"},
        {"empty argument", "[%s]", {""}, "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(logging::format(row.fmt, row.args), row.want);
    }
}

// Below 1000 the delay is given in whole milliseconds, from there on in seconds with trailing
// zeros dropped: 2250 gives "2.25s" and 1500 gives "1.5s". Minutes are not used, so 60000 is
// "60s", and zero is written "0s" rather than "0ms".
TEST(LoggerFormat, Delays) {
    struct Row {
        long ms;
        const char* want;
    };
    const Row rows[] = {{5, "5ms"},     {10, "10ms"},    {640, "640ms"}, {999, "999ms"}, {1000, "1s"},
                        {1500, "1.5s"}, {2250, "2.25s"}, {60000, "60s"}, {0, "0s"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ms);
        EXPECT_EQ(logging::formatDelay(row.ms), row.want);
    }
}

// 2023-11-14 22:13:20 UTC.
constexpr std::time_t kInstant = 1700000000;
constexpr const char* kUtcStamp = "2023/11/14 22:13:20 ";
// Nine hours ahead of UTC, 22:13 becomes 07:13 of the next day, so the date has to follow the zone
// as well as the hour.
constexpr const char* kTokyoStamp = "2023/11/15 07:13:20 ";
// In November Paris is on winter time, one hour ahead of UTC.
constexpr const char* kParisStamp = "2023/11/14 23:13:20 ";
constexpr const char* kTokyoFile = "/usr/share/zoneinfo/Asia/Tokyo";

// One setting to settle the zone in and the stamp of kInstant expected from it. An unset TZ and an
// empty one are different cases: the first falls to /etc/localtime, the second means UTC.
struct ZoneCase {
    const char* label;
    std::optional<std::string> tz; // nullopt: TZ unset
    // Null leaves the system's own file in place. The pointer is not owned, so the string behind
    // it must outlive the case.
    const char* localtimeSource;   // bound over /etc/localtime in a private mount namespace
    const char* want;
    std::optional<std::string> tzdir = std::nullopt; // nullopt: TZDIR unset
};

// Files the zone cases point at: a FIFO, which blocks whoever opens it for reading without
// O_NONBLOCK, and a zone directory of its own whose "Asia/Tokyo" holds the zone of Paris.
class ZoneFixtures {
  public:
    ZoneFixtures() {
        // mkdtemp replaces the six X's in place, so it needs a writable string, and the
        // directory's real name is read back from it.
        std::string pattern = testing::TempDir() + "log_zone_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        // The error_code overloads keep the constructor from throwing; a failed step shows up as
        // ready() being false.
        std::error_code failed;
        std::filesystem::create_directories(otherDatabase() + "/Asia", failed);
        // Paris under Tokyo's name makes a wrong lookup visible: if TZDIR were followed, the stamp
        // would read 23:13:20 instead of 07:13:20.
        if (!failed) std::filesystem::copy_file(kParisFile, otherDatabase() + "/Asia/Tokyo", failed);
        ready_ = !failed && ::mkfifo(fifo().c_str(), 0600) == 0;
    }
    ~ZoneFixtures() {
        std::error_code ignored;
        // root_ is set only once mkdtemp has succeeded, so an empty one means there is no
        // directory to remove.
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object is
    // still in use.
    ZoneFixtures(const ZoneFixtures&) = delete;
    ZoneFixtures& operator=(const ZoneFixtures&) = delete;

    // To be checked before the paths are used: without a root_ they would point at the top of the
    // file system.
    bool ready() const { return ready_; }
    std::string fifo() const { return root_ + "/fifo"; }
    std::string otherDatabase() const { return root_ + "/zoneinfo"; }

  private:
    static constexpr const char* kParisFile = "/usr/share/zoneinfo/Europe/Paris";
    std::string root_;
    bool ready_ = false;
};

// How long a child has to answer; one that has not by then is taken as blocked.
constexpr auto kChildPatience = std::chrono::seconds(5);

// The zone is settled once per process, so each case runs in a child of its own. The child
// answers with the stamp of kInstant, or "skip: ..." when it could not set the case up.
std::string stampInChild(const ZoneCase& c) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(pipeEnds[0]);
        // Sends the answer and ends the child at once, so no step after a failed one runs. It uses
        // _exit because a normal return would carry on with the tests in the child, and its copy
        // of ZoneFixtures would delete the files the parent still needs.
        auto answer = [&](const std::string& text) {
            [[maybe_unused]] ssize_t n = ::write(pipeEnds[1], text.data(), text.size());
            ::_exit(0);
        };
        if (c.localtimeSource) {
            // A mount namespace of its own normally takes privileges, so a refusal counts as a
            // skipped case and not as a failure.
            if (::unshare(CLONE_NEWNS) != 0) answer("skip: no private mount namespace");
            // Must come before the bind: on a shared mount, the bind would spread to the parent's
            // namespace and replace /etc/localtime for the whole system.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                answer("skip: mount private");
            if (::mount(c.localtimeSource, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
                answer("skip: cannot bind over /etc/localtime");
            }
        }
        // Both variables are set or removed explicitly, so whatever the test runner inherited has
        // no influence, and this happens before the zone is settled from them.
        if (c.tz) {
            ::setenv("TZ", c.tz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        if (c.tzdir) {
            ::setenv("TZDIR", c.tzdir->c_str(), 1);
        } else {
            ::unsetenv("TZDIR");
        }
        logging::settleLogZone();
        // glibc reads TZ again on its own (gmtime_r does on first use, in a process that has
        // not settled before); that must give the same zone and not wait either.
        ::tzset();
        answer(logging::linePrefix(kInstant));
    }
    ::close(pipeEnds[1]);
    std::string got;
    char buffer[256];
    pollfd watch{pipeEnds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    bool ended = false;
    // Reads until end of file, which comes when the child exits. That works only because the
    // parent has closed its own write end above; with it open, the pipe would never report an end.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // Waiting in steps of 100 ms brings the loop back to the deadline check even when the
        // child stays silent. A timeout and an interrupted poll both just go round again.
        if (::poll(&watch, 1, 100) <= 0) continue;
        ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        ended = n <= 0;
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    // Without an end of file even a partial answer is discarded. A blocked child would also hold
    // up waitpid forever, which is why it is killed first; one that has already exited stays
    // unreaped until then, so its pid cannot belong to another process.
    if (!ended) got = "no answer in time: the child is blocked";
    ::close(pipeEnds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return got;
}

TEST(LoggerZone, TzChoosesTheZoneOfLines) {
    if (::access(kTokyoFile, R_OK) != 0) GTEST_SKIP() << "no zone database at /usr/share/zoneinfo";
    ZoneFixtures files;
    ASSERT_TRUE(files.ready()) << "cannot make the zone fixtures under " << testing::TempDir();
    // Kept in a named string because a case below stores its c_str(); taken from the temporary
    // that fifo() returns, that pointer would dangle.
    const std::string fifo = files.fifo();
    const ZoneCase cases[] = {
        {"zone database name", "Asia/Tokyo", nullptr, kTokyoStamp},
        {"another zone", "Europe/Paris", nullptr, kParisStamp},
        {"zone file by absolute path", kTokyoFile, nullptr, kTokyoStamp},
        {"leading colon is skipped", ":Asia/Tokyo", nullptr, kTokyoStamp},
        {"UTC by name", "UTC", nullptr, kUtcStamp},
        {"empty value is UTC", "", nullptr, kUtcStamp},
        {"unknown name is UTC", "Nowhere/Atlantis", nullptr, kUtcStamp},
        // glibc alone would read this as a rule nine hours east of UTC.
        {"rule text that names no zone file is UTC", "JST-9", nullptr, kUtcStamp},
        {"missing file is UTC", "/nonexistent/zone", nullptr, kUtcStamp},
        {"file that is not a zone file is UTC", "/dev/null", nullptr, kUtcStamp},
        {"directory of the database is UTC", "Asia", nullptr, kUtcStamp},
        {"directory by absolute path is UTC", "/usr/share/zoneinfo/Asia", nullptr, kUtcStamp},
        // Opening a FIFO for reading waits for a writer; start-up must not.
        {"FIFO is UTC, without waiting", fifo, nullptr, kUtcStamp},
        {"unset: /etc/localtime a FIFO is UTC, without waiting", std::nullopt, fifo.c_str(), kUtcStamp},
        // A name is looked up inside the database; ".." would lead out of it, so a name with a
        // ".." segment counts as unusable even where it would come back in.
        {"name leading out of the database is UTC", "../zoneinfo/Asia/Tokyo", nullptr, kUtcStamp},
        {"name with .. inside the database is UTC", "Europe/../Asia/Tokyo", nullptr, kUtcStamp},
        {"a path may hold ..", "/usr/share/zoneinfo/Europe/../Asia/Tokyo", nullptr, kTokyoStamp},
        // Names come from the system's database alone, whatever TZDIR says.
        {"TZDIR naming no directory plays no part", "Asia/Tokyo", nullptr, kTokyoStamp,
         "/nonexistent/zoneinfo"},
        {"TZDIR holding another zone under the name plays no part", "Asia/Tokyo", nullptr, kTokyoStamp,
         files.otherDatabase()},
        {"unset: /etc/localtime", std::nullopt, kTokyoFile, kTokyoStamp},
        {"unset: unreadable /etc/localtime is UTC", std::nullopt, "/dev/null", kUtcStamp},
        // Once TZ is set, /etc/localtime plays no part.
        {"set TZ wins over /etc/localtime", "Europe/Paris", kTokyoFile, kParisStamp},
    };
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string got = stampInChild(c);
        // A case that cannot be set up is noted and passed over by itself, since GTEST_SKIP would
        // end the whole test and lose the cases after it.
        if (got.starts_with("skip:")) {
            std::cout << "[ note     ] " << c.label << ": " << got << "\n";
            continue;
        }
        // The failure texts of stampInChild, such as the one for a blocked child, match no stamp
        // and so fail here with their reason shown.
        EXPECT_EQ(got, c.want);
    }
}

} // namespace
