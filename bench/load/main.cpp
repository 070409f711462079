// SPDX-License-Identifier: Apache-2.0
// load: the benchmark's load generator. Several threads (one per CPU of its affinity mask by
// default, each pinned to one), each with many connections in flight; every answer is checked
// (status 200, Content-Length, the whole expected body).
//
// Usage: load --port PORT [--mode keepalive|pipelined|close|open] [--connections N]
//             [--seconds S] [--threads T] [--depth N] [--rate R] [--warmup S] [--drain S]
//
// Prints one line on standard output, "LOAD key=value ...", with the answers per second, the
// failures by kind and, in open-loop mode, the latency percentiles in microseconds. The first
// problem seen, if any, goes to standard error. Exits 0 when it could run, whatever it found
// (the caller judges the failures), 2 on bad arguments.

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/load/engine.h"

namespace bench::load {
namespace {

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "load: %s\n"
                 "usage: load --port PORT [--mode keepalive|pipelined|close|open] [--connections N]\n"
                 "            [--seconds S] [--threads T] [--depth N] [--rate R] [--warmup S] [--drain S]\n",
                 problem);
    std::exit(2);
}

double number(const char* name, const char* text, double low, double high) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(value >= low && value <= high)) {
        std::string problem = std::string("bad value for ") + name + ": " + text;
        usage(problem.c_str());
    }
    return value;
}

Config parse(int argc, char** argv) {
    Config config;
    int port = 0;
    bool threadsGiven = false;
    for (int i = 1; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) usage("every option takes a value");
        const char* value = argv[i + 1];
        if (flag == "--port") {
            port = static_cast<int>(number("--port", value, 1, 65535));
        } else if (flag == "--mode") {
            std::string_view mode = value;
            if (mode == "keepalive") {
                config.mode = Mode::kKeepAlive;
            } else if (mode == "pipelined") {
                config.mode = Mode::kPipelined;
            } else if (mode == "close") {
                config.mode = Mode::kClose;
            } else if (mode == "open") {
                config.mode = Mode::kOpen;
            } else {
                usage("unknown mode");
            }
        } else if (flag == "--connections") {
            config.connections = static_cast<unsigned>(number("--connections", value, 1, 1000000));
        } else if (flag == "--seconds") {
            config.seconds = number("--seconds", value, 0.01, 3600);
        } else if (flag == "--threads") {
            config.threads = static_cast<unsigned>(number("--threads", value, 1, 1024));
            threadsGiven = true;
        } else if (flag == "--depth") {
            config.depth = static_cast<unsigned>(number("--depth", value, 1, 4096));
        } else if (flag == "--rate") {
            config.rate = number("--rate", value, 1, 1e9);
        } else if (flag == "--warmup") {
            config.warmupSeconds = number("--warmup", value, 0, 3600);
        } else if (flag == "--drain") {
            config.drainSeconds = number("--drain", value, 0, 3600);
        } else {
            usage("unknown option");
        }
    }
    if (port == 0) usage("--port is required");
    if (config.mode == Mode::kOpen && config.rate <= 0) usage("open-loop mode needs --rate");
    if (config.mode == Mode::kPipelined && config.depth < 2) config.depth = 16;
    if (config.mode != Mode::kPipelined) config.depth = 1;
    if (!threadsGiven) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        config.threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
    }
    config.threads = std::min(config.threads, config.connections);
    config.server.sin_family = AF_INET;
    config.server.sin_port = htons(static_cast<uint16_t>(port));
    config.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    config.host = "127.0.0.1:" + std::to_string(port);
    return config;
}

const char* modeName(Mode mode) {
    switch (mode) {
    case Mode::kKeepAlive:
        return "keepalive";
    case Mode::kPipelined:
        return "pipelined";
    case Mode::kClose:
        return "close";
    case Mode::kOpen:
        return "open";
    }
    return "?";
}

// Thread i runs on the i-th CPU of the mask (round robin), so threads do not wander.
std::vector<int> allowedCpus() {
    std::vector<int> out;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus)) out.push_back(cpu);
    return out;
}

void pin(std::thread& thread, const std::vector<int>& cpus, unsigned index) {
    if (cpus.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[index % cpus.size()], &one);
    pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
}

double us(uint64_t ns) {
    return static_cast<double>(ns) / 1000.0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace
} // namespace bench::load

int main(int argc, char** argv) {
    using namespace bench::load;
    Config config = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::vector<int> cpus = allowedCpus();
    Start start;
    std::vector<Counts> results(config.threads);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < config.threads; ++i) {
        threads.emplace_back([&, i] { results[i] = runThread(config, i, start); });
        pin(threads.back(), cpus, i);
    }
    for (auto& t : threads)
        t.join();
    int64_t finished = nowNs();

    Counts total;
    for (const Counts& r : results)
        total.merge(r);
    // The window that answers were counted in: the run, or in open loop the schedule after
    // its warm-up.
    double window = config.seconds;
    double wall = static_cast<double>(finished - start.at.load()) / 1e9;
    std::printf(
        "LOAD mode=%s connections=%u threads=%u depth=%u seconds=%.3f answers=%llu rps=%.1f failures=%llu "
        "bad_answers=%llu connect_errors=%llu lost_connections=%llu unanswered=%llu server_closes=%llu",
        modeName(config.mode), config.connections, config.threads, config.depth, window,
        static_cast<unsigned long long>(total.answers), static_cast<double>(total.answers) / window,
        static_cast<unsigned long long>(total.failures()), static_cast<unsigned long long>(total.badAnswers),
        static_cast<unsigned long long>(total.connectErrors),
        static_cast<unsigned long long>(total.lostConnections),
        static_cast<unsigned long long>(total.unanswered),
        static_cast<unsigned long long>(total.serverCloses));
    if (config.mode == Mode::kOpen) {
        const Histogram& h = total.latency;
        std::printf(
            " offered_rps=%.1f scheduled=%llu p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f "
            "lag_p99_us=%.1f lag_max_us=%.1f",
            config.rate, static_cast<unsigned long long>(total.scheduled), us(h.percentile(50)),
            us(h.percentile(90)), us(h.percentile(99)), us(h.percentile(99.9)), us(h.max()),
            us(total.sendLag.percentile(99)), us(total.sendLag.max()));
    }
    // The generator's own CPU use: its time over (wall time x its threads).
    std::printf(" load_cpu_use=%.3f\n", cpuSeconds() / (wall * config.threads));
    if (!total.firstProblem.empty())
        std::fprintf(stderr, "load: first problem: %s\n", total.firstProblem.c_str());
    return 0;
}
