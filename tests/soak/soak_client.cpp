// SPDX-License-Identifier: Apache-2.0
// The soak client. It opens as many connections to the server as it is told (the server's
// descriptor limit, less what the server holds itself), holds them, then drives a fixed number
// of requests of every kind across them and checks each answer byte for byte and in order.
// Meanwhile it watches the server's descriptors, threads, resident memory and CPU time in
// /proc, and afterwards checks that the memory came back and nothing leaked.
//
// One process may hold only so many descriptors, so the client forks into several; each runs a
// few threads, and each thread drives its share of the connections with an epoll loop of its
// own. Connections come from several loopback source addresses so that ports never run short.
//
// Usage: soak_client --server-pid=PID --connections=N --requests=R [--processes=2]
//          [--threads=3] [--seconds=600] [--port=8080] [--sources=64] [--seed=1] [--check-rss=1]
// Exit status 0 when every answer was right and the server came back to where it started.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "soak/catalogue.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A zero in serverPid, connections or requests means the option was not given, and parseOptions()
// refuses to go on.
struct Options {
    pid_t serverPid = 0;
    int port = 8080;
    long connections = 0;
    std::uint64_t requests = 0;
    int processes = 2;
    int threads = 3;
    int seconds = 600;
    int sources = 64;
    std::uint64_t seed = 1;
    bool checkRss = true; // the RSS after the close within 10 % of the start
};

// Status 2 tells a bad command line apart from a run that failed, which ends with 1.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "soak_client: %s\nusage: soak_client --server-pid=PID --connections=N --requests=R "
                 "[--processes=2] [--threads=3] [--seconds=600] [--port=8080] [--sources=64] [--seed=1] "
                 "[--check-rss=1]\n",
                 why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::size_t eq = arg.find('=');
        if (!arg.starts_with("--") || eq == std::string_view::npos) usage("arguments are --name=value");
        // For --seed=7 the equals sign is at 6, so the name is the four characters from 2 on.
        std::string name(arg.substr(2, eq - 2));
        std::string value(arg.substr(eq + 1));
        char* end = nullptr;
        unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        // strtoull stops at the first character it cannot use, so 12x leaves *end at the x. An
        // empty value would pass that test and count as 0, hence the separate check.
        if (value.empty() || *end != '\0') usage(("not a number: " + std::string(arg)).c_str());
        if (name == "server-pid")
            o.serverPid = static_cast<pid_t>(n);
        else if (name == "port")
            o.port = static_cast<int>(n);
        else if (name == "connections")
            o.connections = static_cast<long>(n);
        else if (name == "requests")
            o.requests = n;
        else if (name == "processes")
            o.processes = static_cast<int>(n);
        else if (name == "threads")
            o.threads = static_cast<int>(n);
        else if (name == "seconds")
            o.seconds = static_cast<int>(n);
        else if (name == "sources")
            o.sources = static_cast<int>(n);
        else if (name == "seed")
            o.seed = n;
        else if (name == "check-rss")
            o.checkRss = n != 0;
        else
            usage(("unknown option: " + name).c_str());
    }
    if (o.serverPid <= 0 || o.connections <= 0 || o.requests == 0)
        usage("--server-pid, --connections and --requests are needed");
    // Driver::open() puts the source number plus one into the last byte of the client's address,
    // so the limit of 250 keeps it within that byte.
    if (o.processes < 1 || o.threads < 1 || o.sources < 1 || o.sources > 250)
        usage("bad process, thread or source count");
    return o;
}

// --- The server as /proc shows it ---

struct ServerSample {
    long descriptors = -1;
    long threads = -1;
    long rssKiB = -1;
    double cpuSeconds = -1;
};

// Returns -1 when the directory cannot be opened, which parentMain() takes during the run as the
// server having gone.
long countDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return -1;
    long n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// Whatever cannot be read stays at -1. The files are read one after another, so the numbers are
// close in time but not from one instant.
ServerSample sampleServer(pid_t pid) {
    ServerSample s;
    s.descriptors = countDescriptors(pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks after the colon and stops before the unit, so "VmRSS:   5120 kB"
        // gives 5120.
        if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
        if (line.starts_with("VmRSS:")) s.rssKiB = std::stol(line.substr(6));
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain blanks or parentheses, so
    // counting fields can only start after the last closing one.
    std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos) {
        std::istringstream fields(stat.substr(paren + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Both times are in clock ticks: at 100 ticks a second, 250 + 50 ticks make 3 seconds.
        s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return s;
}

// --- Checking a Date value: "Sun, 06 Nov 1994 08:49:37 GMT", in UTC, close to now ---

int indexOf(std::string_view names, std::string_view name) {
    // Steps of three keep matches to whole names: "Tue" is found at 6 and gives 2, while "unM" is
    // not found.
    for (std::size_t i = 0; i + 3 <= names.size(); i += 3)
        if (names.substr(i, 3) == name) return static_cast<int>(i / 3);
    return -1;
}

// Takes exactly n digits, so a blank in place of a leading zero is refused. When it returns false,
// value holds only what was read before the bad character.
bool digits(const char* p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long daysFromCivil(int y, int m, int d) {
    // The year is taken to begin in March, so January and February belong to the year before and
    // the leap day comes last.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 era is 4, yoe 369 and doe 135080, so
    // 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// Reads exactly kDateBytes bytes and needs no terminator. The separators are checked at fixed
// offsets first, then the digits between them; the weekday must fit the date, and the time may be
// 5 seconds off in either direction.
bool validDate(const char* d, std::time_t now) {
    std::string_view v(d, kDateBytes);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    int weekday = indexOf("SunMonTueWedThuFriSat", v.substr(0, 3));
    int month = indexOf("JanFebMarAprMayJunJulAugSepOctNovDec", v.substr(8, 3));
    if (weekday < 0 || month < 0 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT")
        return false;
    if (!digits(d + 5, 2, day) || !digits(d + 12, 4, year) || !digits(d + 17, 2, hour) ||
        !digits(d + 20, 2, minute) || !digits(d + 23, 2, second))
        return false;
    long days = daysFromCivil(year, month + 1, day);
    // For 1994-11-06 days is 9075, and (9075 + 4) % 7 is 0, the position of Sun in the list.
    if ((days + 4) % 7 != weekday) return false; // 1970-01-01 was a Thursday
    long t = days * 86400 + hour * 3600 + minute * 60 + second;
    return std::labs(t - static_cast<long>(now)) <= 5;
}

std::string printable(std::string_view bytes, std::size_t max = 160) {
    std::string out;
    for (char c : bytes.substr(0, max)) {
        auto b = static_cast<unsigned char>(c);
        if (c == kDateMark)
            out += "<D>";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else
            out += c;
    }
    if (bytes.size() > max) out += "...";
    return out;
}

// --- One thread's connections ---

struct Counts {
    std::uint64_t holdRequests = 0;  // first exchanges of the held connections
    std::uint64_t driveRequests = 0; // requests answered while driving
    std::uint64_t wrong = 0;         // wrong answers, early ends, failed sends and receives
    std::uint64_t connectFailures = 0;
    std::uint64_t connects = 0;
    std::uint64_t held = 0;
    std::uint64_t timedOut = 0;
    // One place per script, at the same index as in catalogue(), so encode() and decode() agree on
    // how many numbers follow. The parent creates its Child records before it forks, so the
    // children inherit a table that is already built.
    std::vector<std::uint64_t> runs = std::vector<std::uint64_t>(catalogue().size());

    void add(const Counts& o) {
        holdRequests += o.holdRequests;
        driveRequests += o.driveRequests;
        wrong += o.wrong;
        connectFailures += o.connectFailures;
        connects += o.connects;
        held += o.held;
        timedOut += o.timedOut;
        for (std::size_t i = 0; i < runs.size(); ++i)
            runs[i] += o.runs[i];
    }
    // The numbers go out without names, so decode() must read them in just this order.
    std::string encode() const {
        std::string s = std::to_string(holdRequests) + " " + std::to_string(driveRequests) + " " +
                        std::to_string(wrong) + " " + std::to_string(connectFailures) + " " +
                        std::to_string(connects) + " " + std::to_string(held) + " " +
                        std::to_string(timedOut);
        for (std::uint64_t r : runs)
            s += " " + std::to_string(r);
        return s;
    }
    static Counts decode(const std::string& line) {
        Counts c;
        std::istringstream in(line);
        in >> c.holdRequests >> c.driveRequests >> c.wrong >> c.connectFailures >> c.connects >> c.held >>
            c.timedOut;
        for (std::uint64_t& r : c.runs)
            in >> r;
        return c;
    }
};

// What the threads of one process share with its main thread.
struct Phases {
    // The drivers raise the two counters and childMain() sets the two flags, in the order held,
    // go, done, close. A driver adds to each counter once, so a counter equal to the number of
    // threads means they have all arrived.
    std::atomic<int> held{0};
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::atomic<bool> close{false};
};

std::mutex gReportLock;
// Each forked process has its own copy, so this allows 12 reports per process. Wrong answers
// beyond that are still counted.
std::atomic<int> gReportsLeft{12};

// Runs one thread's share of the connections. run() passes events to handle(), which goes on to
// connected(), flushOut() or readable(); received() compares the bytes, and stepDone() and
// nextWork() move the connection to its next step or script. Much of this can end in fail(), which
// closes the connection, so callers test c.fd before they go on using it. The connections belong
// to this driver alone and need no lock.
class Driver {
  public:
    // The id enters the seed so that drivers draw different scripts. It is made from the process
    // id, so the draws can differ between runs with the same seed.
    Driver(const Options& o, int id, long connections, std::uint64_t quota, Phases& phases)
        : opts_(o), id_(id), quota_(quota), phases_(phases), conns_(static_cast<std::size_t>(connections)),
          rng_(o.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(id) * 0xBF58476D1CE4E5B9ULL + 1) {
        for (const Script& s : catalogue()) {
            totalWeight_ += s.weight;
            cumulative_.push_back(totalWeight_);
        }
    }

    void run();
    const Counts& counts() const { return counts_; }

  private:
    // Hold opens and checks the connections, Drive plays the weighted scripts, and Done waits for
    // the order to close. A driver passes through them once, in this order.
    enum class Phase { Hold, Drive, Done };

    struct Conn {
        int fd = -1;
        // Goes up each time the slot is opened and travels in the epoll data, so an event for an
        // earlier socket in the same slot can be recognised.
        std::uint32_t generation = 0;
        bool connecting = false;
        bool held = false; // passed its first exchange
        // Null while the connection is idle; busy_ counts the connections where it is set.
        const Script* script = nullptr;
        std::size_t scriptIndex = 0; // into catalogue(); SIZE_MAX for the first exchange
        std::size_t step = 0;
        std::size_t got = 0; // bytes of the step's answer received so far
        bool awaitingEnd = false;
        // A view into the step's text in the script table, which lives as long as the process, so
        // requests are not copied.
        std::string_view out;
        std::size_t sent = 0;
        std::size_t dateFill = 0;
        char date[kDateBytes];
    };

    static constexpr std::size_t kFirst = SIZE_MAX;
    static constexpr int kConnectsInFlight = 64;

    std::uint64_t nextRandom() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return rng_;
    }
    std::size_t pickScript() {
        std::uint64_t r = nextRandom() % totalWeight_;
        // upper_bound finds the first running sum greater than r. With sums of 30000 and 33000,
        // 29999 gives index 0 and 30000 gives index 1, so each script owns as many values of r as
        // its weight.
        return static_cast<std::size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), r) -
                                        cumulative_.begin());
    }

    void open(std::size_t slot);
    void connected(Conn& c);
    void handle(std::size_t slot, std::uint32_t generation, std::uint32_t events);
    void flushOut(Conn& c);
    void readable(Conn& c);
    void received(Conn& c, const char* p, std::size_t n);
    void ended(Conn& c);
    void startScript(Conn& c, const Script& s, std::size_t index);
    void beginStep(Conn& c);
    void stepDone(Conn& c);
    void nextWork(Conn& c);
    void fail(Conn& c, const std::string& what, std::string_view got = {});
    void closeConn(Conn& c);
    // started_ counts a script's requests when it begins, so the last one may pass the quota: at 9
    // of 10, a pipelined script of 19 brings it to 28.
    bool mayStart() const { return phase_ == Phase::Drive && !stopStarting_ && started_ < quota_; }
    // Queues the slot for a new connection only while there is use for one. The index comes from
    // the address of c, so c must be an element of conns_.
    void afterEnd(Conn& c) {
        std::size_t slot = static_cast<std::size_t>(&c - conns_.data());
        if (phase_ == Phase::Hold || mayStart()) toOpen_.push_back(slot);
    }

    const Options& opts_;
    int id_;
    std::uint64_t quota_;
    Phases& phases_;
    // Not resized after construction, since methods hold references to its elements while they
    // work.
    std::vector<Conn> conns_;
    std::vector<std::size_t> toOpen_;
    std::uint64_t rng_;
    std::uint64_t totalWeight_ = 0;
    std::vector<std::uint64_t> cumulative_;
    Counts counts_;
    Phase phase_ = Phase::Hold;
    int epoll_ = -1;
    int inFlight_ = 0; // connects not yet completed
    long busy_ = 0;    // connections in the middle of a script
    long heldNow_ = 0; // connections that passed their first exchange and are open
    std::uint64_t started_ = 0;
    bool stopStarting_ = false;
    std::uint32_t nextSource_ = 0;
    std::time_t now_ = 0;
    // One buffer serves all the driver's connections, because received() is finished with the
    // bytes before the next recv().
    char buffer_[65536];
};

// Starts a connect and returns without waiting; connected() completes it. On failure c.fd stays
// -1, which is how run() learns of it.
void Driver::open(std::size_t slot) {
    Conn& c = conns_[slot];
    std::uint32_t generation = c.generation + 1;
    c = Conn();
    c.generation = generation;
    ++counts_.connects;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++counts_.connectFailures;
        return;
    }
    int one = 1;
    // The port is picked at connect time, for this destination: one source address then
    // carries as many connections as the port range holds.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint32_t source =
        (nextSource_++ + static_cast<std::uint32_t>(id_)) % static_cast<std::uint32_t>(opts_.sources);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (source + 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(opts_.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS, which means that it is under way.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        ++counts_.connectFailures;
        return;
    }
    epoll_event ev{};
    // Edge-triggered events come once per change, so flushOut() and readable() must go on until
    // EAGAIN, or the connection could stall.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // Generation 2 of slot 5 gives 0x200000005. The slot must therefore fit in 32 bits.
    ev.data.u64 = (static_cast<std::uint64_t>(c.generation) << 32) | slot;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        ++counts_.connectFailures;
        return;
    }
    c.fd = fd;
    c.connecting = true;
    ++inFlight_;
}

// An event shows only that the connect is settled; SO_ERROR tells whether it worked. inFlight_ is
// lowered first because it must go down in both cases, and the failure path does not use
// closeConn().
void Driver::connected(Conn& c) {
    c.connecting = false;
    --inFlight_;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        ++counts_.connectFailures;
        ::close(c.fd);
        c.fd = -1;
        afterEnd(c);
        return;
    }
    // In Hold the connection must first pass firstExchange(). One opened later goes straight to a
    // weighted script, or stays idle if the quota has been started.
    if (phase_ == Phase::Hold)
        startScript(c, firstExchange(), kFirst);
    else
        nextWork(c);
}

void Driver::handle(std::size_t slot, std::uint32_t generation, std::uint32_t events) {
    Conn& c = conns_[slot];
    // The socket may have been closed, and its slot even reused, since the event was reported.
    if (c.fd < 0 || c.generation != generation) return;
    if (c.connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        connected(c);
        if (c.fd < 0) return;
    } else if (events & EPOLLOUT) {
        // Sends what did not fit before. Right after connected() this is skipped, because starting
        // a script already sends as much as the socket takes.
        flushOut(c);
        if (c.fd < 0) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(c);
}

void Driver::flushOut(Conn& c) {
    while (c.sent < c.out.size()) {
        // Without MSG_NOSIGNAL, sending on a connection the server has closed would end the whole
        // process with SIGPIPE instead of returning an error.
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            return; // the edge of EPOLLOUT goes on with it
        } else if (errno != EINTR) {
            fail(c, std::string("send failed: ") + std::strerror(errno));
            return;
        }
    }
}

void Driver::readable(Conn& c) {
    for (;;) {
        ssize_t n = ::recv(c.fd, buffer_, sizeof buffer_, 0);
        if (n > 0) {
            received(c, buffer_, static_cast<std::size_t>(n));
            if (c.fd < 0) return;
        } else if (n == 0) {
            ended(c);
            return;
        } else if (errno == EAGAIN) {
            return;
        } else if (errno != EINTR) {
            fail(c, std::string("receive failed: ") + std::strerror(errno));
            return;
        }
    }
}

// Compares the bytes with the current step's answer from c.got on. One receive may stop inside an
// answer or run from one step into the next, so each round of the outer loop deals with one step
// and calls stepDone() when its answer is complete.
void Driver::received(Conn& c, const char* p, std::size_t n) {
    while (n > 0) {
        if (c.script == nullptr || c.awaitingEnd) {
            fail(c, "bytes after the last answer", {p, n});
            return;
        }
        std::string_view expect = c.script->steps[c.step].expect;
        // Not 0 here, because a step that expects nothing is completed in beginStep() without
        // waiting for bytes; so the loop always moves on.
        std::size_t take = std::min(n, expect.size() - c.got);
        const char* e = expect.data() + c.got;
        std::size_t i = 0;
        while (i < take) {
            if (e[i] == kDateMark) {
                // If a receive ends after 10 bytes of the date, dateFill stays at 10 and the next
                // one brings the other 19; the check runs when all 29 are in.
                c.date[c.dateFill++] = p[i++];
                if (c.dateFill == kDateBytes) {
                    c.dateFill = 0;
                    if (!validDate(c.date, now_)) {
                        fail(c, "a Date value of the wrong form or time", {c.date, kDateBytes});
                        return;
                    }
                }
                continue;
            }
            const void* mark = std::memchr(e + i, kDateMark, take - i);
            std::size_t run =
                mark ? static_cast<std::size_t>(static_cast<const char*>(mark) - (e + i)) : take - i;
            if (std::memcmp(e + i, p + i, run) != 0) {
                std::size_t at = i;
                // Needs no bound, because memcmp() has just found a difference within this run.
                while (e[at] == p[at])
                    ++at;
                std::size_t from = c.got + at;
                fail(c,
                     "wrong byte at offset " + std::to_string(from) +
                         " of the answer; expected from there: \"" + printable(expect.substr(from, 120)) +
                         "\"",
                     {p + at, std::min<std::size_t>(n - at, 120)});
                return;
            }
            i += run;
        }
        c.got += take;
        p += take;
        n -= take;
        if (c.got == expect.size()) {
            stepDone(c);
            if (c.fd < 0) return;
        }
    }
}

// An end is right only after the last answer of a script with serverCloses. Such a script is
// counted as run here, not in stepDone(), because the closing is part of what is checked.
void Driver::ended(Conn& c) {
    if (!c.awaitingEnd) {
        fail(c, c.script ? "the server ended the connection in the middle of an answer"
                         : "the server ended a connection that should stay open");
        return;
    }
    if (c.sent != c.out.size()) {
        fail(c, "the server ended the connection before taking the whole request");
        return;
    }
    ++counts_.runs[c.scriptIndex];
    closeConn(c);
    afterEnd(c);
}

void Driver::startScript(Conn& c, const Script& s, std::size_t index) {
    c.script = &s;
    c.scriptIndex = index;
    c.step = 0;
    c.awaitingEnd = false;
    ++busy_;
    // The first exchange does not count towards the quota. Other scripts count in full at their
    // start, so connections stop drawing new ones once enough is under way.
    if (index != kFirst) started_ += static_cast<std::uint64_t>(s.requests());
    beginStep(c);
}

void Driver::beginStep(Conn& c) {
    const Step& step = c.script->steps[c.step];
    // c.out is about to be replaced, and any unsent rest of the old request would be lost. A fresh
    // connection passes with 0 of 0.
    if (c.sent != c.out.size()) {
        fail(c, "an answer came before its request had been sent whole");
        return;
    }
    c.got = 0;
    c.out = step.send;
    c.sent = 0;
    // Sends right away, because a socket that is already writable would give no new edge to wait
    // for.
    flushOut(c);
    // A step without an answer is done once its bytes are handed over, even if some are still
    // unsent; ended() checks later that they all went out.
    if (c.fd >= 0 && step.expect.empty()) stepDone(c);
}

void Driver::stepDone(Conn& c) {
    std::uint64_t answered = static_cast<std::uint64_t>(c.script->steps[c.step].requests);
    if (c.scriptIndex == kFirst)
        counts_.holdRequests += answered;
    else
        counts_.driveRequests += answered;
    if (++c.step < c.script->steps.size()) {
        beginStep(c);
        return;
    }
    if (c.script->serverCloses) {
        // The script stays set and busy_ stays up until the end arrives, so run() cannot finish
        // while a close is still owed.
        c.awaitingEnd = true;
        return;
    }
    if (c.scriptIndex == kFirst) {
        c.held = true;
        ++heldNow_;
    } else {
        ++counts_.runs[c.scriptIndex];
    }
    // Cleared before nextWork(), so that if nothing is started the connection is idle and any byte
    // that arrives is reported as wrong.
    c.script = nullptr;
    --busy_;
    nextWork(c);
}

void Driver::nextWork(Conn& c) {
    if (!mayStart()) return;
    std::size_t index = pickScript();
    startScript(c, catalogue()[index], index);
}

// After an error the place in the stream is lost, so the connection is closed and its script is
// not repeated. Its requests stay counted in started_, so a failure can also leave the driven
// total short.
void Driver::fail(Conn& c, const std::string& what, std::string_view got) {
    ++counts_.wrong;
    if (gReportsLeft.fetch_sub(1) > 0) {
        std::lock_guard<std::mutex> lock(gReportLock);
        std::fprintf(stderr, "soak: WRONG (%s, step %zu, %zu bytes of its answer in): %s%s%s%s\n",
                     c.script ? c.script->name.c_str() : "no script", c.step + 1, c.got, what.c_str(),
                     got.empty() ? "" : "; got \"", got.empty() ? "" : printable(got).c_str(),
                     got.empty() ? "" : "\"");
    }
    closeConn(c);
    afterEnd(c);
}

// The counters are lowered according to the flags, so this must happen before the flags are reset.
// Closing the descriptor also takes it out of the epoll set.
void Driver::closeConn(Conn& c) {
    if (c.script) --busy_;
    if (c.held) --heldNow_;
    if (c.connecting) --inFlight_;
    ::close(c.fd);
    c.fd = -1;
    c.script = nullptr;
    c.connecting = false;
    c.held = false;
}

// Each round opens waiting slots, handles events and then checks whether the phase can move on. It
// returns only in Done, after childMain() has set close.
void Driver::run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        std::perror("soak: epoll_create1");
        std::exit(1);
    }
    // Slots are taken from the back, so filling in reverse opens slot 0 first.
    for (std::size_t i = conns_.size(); i-- > 0;)
        toOpen_.push_back(i);
    now_ = std::time(nullptr);
    // For 10000 connections this allows 60 + 100 = 160 seconds.
    const auto holdDeadline = Clock::now() + std::chrono::seconds(60 + conns_.size() / 100);
    Clock::time_point driveDeadline{};
    bool reportedHeld = false;
    epoll_event events[512];
    for (;;) {
        while (!toOpen_.empty() && inFlight_ < kConnectsInFlight) {
            std::size_t slot = toOpen_.back();
            toOpen_.pop_back();
            open(slot);
            // The break lets running connects and events have a turn before the next try. The
            // failed one is already in connectFailures, which is enough to fail the run.
            if (conns_[slot].fd < 0) {
                // Out of descriptors or ports: try again on a later round, within the deadline.
                toOpen_.insert(toOpen_.begin(), slot);
                break;
            }
        }
        // The 20 ms limit brings the loop round without events too, because go, close and the
        // deadlines are only looked at afterwards.
        int n = ::epoll_wait(epoll_, events, 512, 20);
        now_ = std::time(nullptr);
        for (int i = 0; i < n; ++i) {
            std::uint64_t data = events[i].data.u64;
            handle(static_cast<std::size_t>(data & 0xFFFFFFFFu), static_cast<std::uint32_t>(data >> 32),
                   events[i].events);
        }

        auto t = Clock::now();
        if (phase_ == Phase::Hold) {
            bool allHeld = heldNow_ == static_cast<long>(conns_.size());
            if (!reportedHeld && (allHeld || t > holdDeadline)) {
                reportedHeld = true;
                // The full number or, once the deadline has passed, as many as there are.
                counts_.held = static_cast<std::uint64_t>(heldNow_);
                toOpen_.clear();
                phases_.held.fetch_add(1);
            }
            if (reportedHeld && phases_.go.load()) {
                phase_ = Phase::Drive;
                driveDeadline = t + std::chrono::seconds(opts_.seconds);
                // Gives idle connections their first weighted script. Those still connecting or in
                // their first exchange reach nextWork() on their own.
                for (Conn& c : conns_)
                    if (c.fd >= 0 && !c.connecting && c.script == nullptr) nextWork(c);
            }
        } else if (phase_ == Phase::Drive) {
            if (!stopStarting_ && t > driveDeadline) {
                stopStarting_ = true;
                counts_.timedOut = 1;
                toOpen_.clear();
            }
            if (stopStarting_ && t > driveDeadline + 15s) {
                // fail() brings busy_ and inFlight_ down to 0, so that the test below can end the
                // phase. With stopStarting_ set, afterEnd() queues none of these slots again.
                for (Conn& c : conns_)
                    if (c.fd >= 0 && (c.script || c.connecting)) fail(c, "no answer in time");
                toOpen_.clear();
            }
            // Started requests are not yet answered ones, so the phase also waits for running
            // scripts, open connects and queued slots.
            if ((started_ >= quota_ || stopStarting_) && busy_ == 0 && inFlight_ == 0 && toOpen_.empty()) {
                phase_ = Phase::Done;
                phases_.done.fetch_add(1);
            }
        } else if (phases_.close.load()) {
            for (Conn& c : conns_)
                if (c.fd >= 0) ::close(c.fd);
            ::close(epoll_);
            return;
        }
    }
}

// --- One process: its threads and its word with the parent ---

void writeLine(int fd, const std::string& line) {
    std::string s = line + "\n";
    std::size_t at = 0;
    while (at < s.size()) {
        ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        // An interrupted write is tried again; any other failure gives up without a message.
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) at += static_cast<std::size_t>(n);
    }
}

std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        // Reading single bytes takes nothing from the pipe beyond the line end. At the end of the
        // pipe the caller gets whatever has come so far, perhaps an empty string.
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0 || errno != EINTR) {
            return line;
        }
    }
}

// Has no limit of its own and relies on the deadlines in Driver::run(), which make drivers report
// even when the server does not answer.
template <typename Pred> void waitUntil(Pred ready) {
    while (!ready())
        std::this_thread::sleep_for(5ms);
}

// Keeps to a fixed exchange with the parent: it sends held, waits for go, sends done and waits for
// close. Its threads get these orders through Phases.
[[noreturn]] void childMain(const Options& o, long connections, std::uint64_t quota, int toParent,
                            int fromParent) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    Phases phases;
    std::vector<std::unique_ptr<Driver>> drivers;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        // The first threads take one more each until the remainder is used up: 10 connections over
        // 3 threads make 4, 3 and 3.
        long share = connections / o.threads + (t < connections % o.threads ? 1 : 0);
        std::uint64_t part =
            quota / static_cast<std::uint64_t>(o.threads) +
            (static_cast<std::uint64_t>(t) < quota % static_cast<std::uint64_t>(o.threads) ? 1 : 0);
        drivers.push_back(
            std::make_unique<Driver>(o, static_cast<int>(::getpid()) * 16 + t, share, part, phases));
    }
    // Threads start only when the vector is complete, since each keeps a reference to its element.
    for (auto& d : drivers)
        threads.emplace_back([&d] { d->run(); });

    waitUntil([&] { return phases.held.load() == o.threads; });
    // A driver sets its held count before it raises phases.held, so the counts can be read here
    // while the threads run on.
    std::uint64_t held = 0;
    for (auto& d : drivers)
        held += d->counts().held;
    writeLine(toParent, "held " + std::to_string(held));
    if (readLine(fromParent) != "go") std::_Exit(1);
    phases.go = true;
    waitUntil([&] { return phases.done.load() == o.threads; });
    Counts total;
    for (auto& d : drivers)
        total.add(d->counts());
    writeLine(toParent, "done " + total.encode());
    readLine(fromParent);
    phases.close = true;
    for (std::thread& t : threads)
        t.join();
    // _Exit() skips the exit handlers and stream buffers the child inherited through the fork.
    std::_Exit(0);
}

// --- The parent: the children, the server's numbers and the verdict ---

struct Child {
    pid_t pid = -1;
    int fromChild = -1;
    int toChild = -1;
    std::string buffered;
    bool held = false;
    bool done = false;
    std::uint64_t heldConnections = 0;
    Counts counts;
};

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// Starts the children, leads them through held, go, done and close, and samples the server between
// these stages. The verdict compares the samples with the one taken before the first connection.
int parentMain(const Options& o) {
    const ServerSample start = sampleServer(o.serverPid);
    if (start.descriptors < 0 || start.rssKiB < 0) {
        std::fprintf(stderr, "soak: cannot read /proc/%d of the server\n", static_cast<int>(o.serverPid));
        return 1;
    }
    std::vector<Child> children(static_cast<std::size_t>(o.processes));
    for (int i = 0; i < o.processes; ++i) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
            std::perror("soak: pipe");
            return 1;
        }
        long share = o.connections / o.processes + (i < o.connections % o.processes ? 1 : 0);
        std::uint64_t quota =
            o.requests / static_cast<std::uint64_t>(o.processes) +
            (static_cast<std::uint64_t>(i) < o.requests % static_cast<std::uint64_t>(o.processes) ? 1 : 0);
        // Text still buffered at the fork would be copied into the child and could be printed
        // twice.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("soak: fork");
            return 1;
        }
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            childMain(o, share, quota, up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);
        // The parent has closed its copy of the child's writing end before the next fork, so when
        // the child dies the parent sees the end of the pipe.
        children[static_cast<std::size_t>(i)].pid = pid;
        children[static_cast<std::size_t>(i)].fromChild = up[0];
        children[static_cast<std::size_t>(i)].toChild = down[1];
    }

    long peakDescriptors = start.descriptors;
    ServerSample held;
    ServerSample driven;
    auto t0 = Clock::now();
    Clock::time_point goAt{};
    Clock::time_point doneAt{};
    bool wentOn = false;
    bool allDone = false;
    while (!allDone) {
        std::vector<pollfd> watch;
        for (Child& c : children)
            watch.push_back({c.fromChild, POLLIN, 0});
        // Returns after 100 ms at the latest, which also sets how often the descriptors are
        // counted for the peak.
        int n = ::poll(watch.data(), watch.size(), 100);
        long fds = countDescriptors(o.serverPid);
        if (fds < 0) {
            std::fprintf(stderr, "soak: the server is gone\n");
            for (Child& c : children)
                ::kill(c.pid, SIGKILL);
            return 1;
        }
        peakDescriptors = std::max(peakDescriptors, fds);
        for (std::size_t i = 0; n > 0 && i < children.size(); ++i) {
            if (!(watch[i].revents & (POLLIN | POLLHUP))) continue;
            Child& c = children[i];
            char chunk[4096];
            // A child that has sent done waits for close, which comes only after this loop, so the
            // end of its pipe here means that it stopped too early.
            ssize_t got = ::read(c.fromChild, chunk, sizeof chunk);
            if (got <= 0) {
                std::fprintf(stderr, "soak: a client process ended early\n");
                for (Child& other : children)
                    ::kill(other.pid, SIGKILL);
                return 1;
            }
            c.buffered.append(chunk, static_cast<std::size_t>(got));
            std::size_t nl;
            // A read may bring part of a line or several lines; an unfinished one waits in
            // buffered for the next read.
            while ((nl = c.buffered.find('\n')) != std::string::npos) {
                std::string line = c.buffered.substr(0, nl);
                c.buffered.erase(0, nl + 1);
                if (line.starts_with("held ")) {
                    c.held = true;
                    c.heldConnections = std::stoull(line.substr(5));
                } else if (line.starts_with("done ")) {
                    c.done = true;
                    c.counts = Counts::decode(line.substr(5));
                }
            }
        }
        if (!wentOn && std::all_of(children.begin(), children.end(), [](const Child& c) { return c.held; })) {
            // Sampled before the go, while the connections are idle, so it shows the cost of
            // holding them and gives the starting point for the CPU time.
            held = sampleServer(o.serverPid);
            peakDescriptors = std::max(peakDescriptors, held.descriptors);
            wentOn = true;
            goAt = Clock::now();
            for (Child& c : children)
                writeLine(c.toChild, "go");
        }
        allDone = std::all_of(children.begin(), children.end(), [](const Child& c) { return c.done; });
    }
    doneAt = Clock::now();
    // Taken before the order to close, so the connections left open still count in it.
    driven = sampleServer(o.serverPid);
    for (Child& c : children)
        writeLine(c.toChild, "close");
    for (Child& c : children) {
        int status = 0;
        ::waitpid(c.pid, &status, 0);
    }

    // The server closes its side of each connection as it sees the end; give it a moment, and
    // its allocator too.
    ServerSample after = sampleServer(o.serverPid);
    auto settle = Clock::now() + 15s;
    // Ends as soon as descriptors and threads are back, or after 15 seconds, so that a leak
    // reaches the verdict instead of blocking the run.
    while ((after.descriptors > start.descriptors || after.threads != start.threads) &&
           Clock::now() < settle) {
        std::this_thread::sleep_for(100ms);
        after = sampleServer(o.serverPid);
    }
    std::this_thread::sleep_for(1s);
    after = sampleServer(o.serverPid);

    Counts total;
    std::uint64_t heldConnections = 0;
    for (Child& c : children) {
        total.add(c.counts);
        heldConnections += c.heldConnections;
    }
    const std::vector<Script>& scripts = catalogue();
    double seconds = std::chrono::duration<double>(doneAt - goAt).count();
    double cpu = driven.cpuSeconds - held.cpuSeconds;
    long heldServer = held.descriptors - start.descriptors;
    // A growth of 51200 KiB over 10000 connections gives about 5243 bytes each; with none held the
    // result is 0 instead of a division by zero.
    double rssPerConnection = heldConnections ? static_cast<double>(held.rssKiB - start.rssKiB) * 1024.0 /
                                                    static_cast<double>(heldConnections)
                                              : 0;
    double rssChange =
        100.0 * static_cast<double>(after.rssKiB - start.rssKiB) / static_cast<double>(start.rssKiB);

    // A script cut off by a failure is missing from these counts, although the requests it had
    // answered before are in driveRequests.
    std::printf("soak: kinds of script, and how often each ran to its end:\n");
    for (std::size_t i = 0; i < scripts.size(); ++i)
        std::printf("soak:   %9" PRIu64 " x %-45s (%d request%s)\n", total.runs[i], scripts[i].name.c_str(),
                    scripts[i].requests(), scripts[i].requests() == 1 ? "" : "s");
    std::printf("soak: requests: %" PRIu64 " driven + %" PRIu64 " first exchanges = %" PRIu64
                " (asked for %" PRIu64 "), in %.1f s (%.0f/s)\n",
                total.driveRequests, total.holdRequests, total.driveRequests + total.holdRequests, o.requests,
                seconds, seconds > 0 ? static_cast<double>(total.driveRequests) / seconds : 0.0);
    std::printf("soak: wrong answers: %" PRIu64 "\n", total.wrong);
    std::printf(
        "soak: connections: %" PRIu64 " held at once (asked for %ld; the server's descriptors rose by %ld, "
        "peak %ld of its limit), %" PRIu64 " opened in all, %" PRIu64 " connect failures\n",
        heldConnections, o.connections, heldServer, peakDescriptors, total.connects, total.connectFailures);
    std::printf(
        "soak: server RSS: %.1f MiB at the start, %.1f MiB holding them (%.0f bytes per held connection), "
        "%.1f MiB after driving, %.1f MiB after they closed (%+.1f %%)\n",
        mib(start.rssKiB), mib(held.rssKiB), rssPerConnection, mib(driven.rssKiB), mib(after.rssKiB),
        rssChange);
    std::printf("soak: server CPU: %.2f s while driving, %.2f us per request\n", cpu,
                total.driveRequests ? cpu * 1e6 / static_cast<double>(total.driveRequests) : 0.0);
    std::printf("soak: server descriptors %ld -> %ld, threads %ld -> %ld\n", start.descriptors,
                after.descriptors, start.threads, after.threads);

    std::vector<std::string> failures;
    if (total.wrong) failures.push_back(std::to_string(total.wrong) + " wrong answers");
    if (total.connectFailures)
        failures.push_back(std::to_string(total.connectFailures) + " connect failures");
    if (total.timedOut)
        failures.push_back("the requests did not finish within " + std::to_string(o.seconds) + " s");
    if (heldConnections != static_cast<std::uint64_t>(o.connections))
        failures.push_back("not every connection was held");
    // More is accepted, because a driver's last scripts may pass its quota. Fewer means that some
    // were lost to failures or to the deadline.
    if (total.driveRequests < o.requests) failures.push_back("fewer requests driven than asked for");
    // Fewer descriptors than at the start fail as well, while the waiting loop above looks only
    // for more.
    if (after.descriptors != start.descriptors)
        failures.push_back("the server's descriptors did not come back");
    if (after.threads != start.threads) failures.push_back("the server's threads did not come back");
    // Only growth fails: from 20000 to 21000 KiB is +5 and passes, to 23000 KiB is +15 and fails,
    // and a smaller RSS passes.
    if (o.checkRss && rssChange > 10.0)
        failures.push_back("the server's RSS is not within 10 % of its start");
    if (!o.checkRss) std::printf("soak: the RSS after the close is reported, not checked, in this run\n");
    double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures.empty()) {
        std::printf("soak: PASS in %.0f s\n", total_s);
        return 0;
    }
    for (const std::string& f : failures)
        std::printf("soak: FAIL: %s\n", f.c_str());
    return 1;
}

} // namespace
} // namespace soak

int main(int argc, char** argv) {
    soak::Options o = soak::parseOptions(argc, argv);
    return soak::parentMain(o);
}
