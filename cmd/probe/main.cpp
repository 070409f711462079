// SPDX-License-Identifier: Apache-2.0
// health-probe: one health check of the server, for images that have no curl and no shell.
// Exit status 0 when the answer's status is 200 within the budget; otherwise 1 and one line on
// standard error saying why. (A container runtime reserves status 2, so it is never used.)
// `--help` and `--version`, alone, answer on standard output instead and check nothing.

#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "cmd/probe/endpoint.h"
#include "cmd/probe/probe.h"

namespace {

constexpr std::string_view kName = "health-probe: ";
constexpr std::string_view kUsage = "usage: health-probe [HOST:PORT]";
constexpr std::string_view kVersion = "health-probe " HEALTHD_VERSION "\n";
constexpr std::string_view kHelp =
    "usage: health-probe [HOST:PORT]\n"
    "       health-probe --help | --version\n"
    "\n"
    "Checks that health-server answers GET /health with status 200 within 2 s: at\n"
    "127.0.0.1:8080, then [::1]:8080 when IPv4 refuses, or at HOST:PORT. HOST is an\n"
    "IPv4 address, an IPv6 address in brackets, or localhost.\n"
    "\n"
    "Exit status 0 when healthy; otherwise 1, with one line on standard error.\n";
constexpr int kHealthy = 0;
constexpr int kUnhealthy = 1;
constexpr int kAnswered = 0;

int fail(std::string_view why) {
    std::string line(kName);
    line += why;
    line += '\n';
    // One write, so the line never mixes with another process's output on a shared pipe.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return kUnhealthy;
}

// The text is the whole job here, so an answer that could not be written (a full disk, a closed
// pipe) is a failure, not a silent success.
int answer(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0) return kUnhealthy;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return kAnswered;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 2) return fail(kUsage);
    if (argc == 2) {
        std::string_view argument = argv[1];
        if (argument == "--help") return answer(kHelp);
        if (argument == "--version") return answer(kVersion);
    }
    probe::Endpoints endpoints = argc == 2 ? probe::parseEndpoints(argv[1]) : probe::defaultEndpoints();
    if (!endpoints.error.empty()) return fail(endpoints.error + "; " + std::string(kUsage));
    probe::Verdict verdict = probe::check(endpoints.list, probe::kBudget);
    if (!verdict.healthy) return fail(verdict.reason);
    return kHealthy;
}
