// health-probe: one health check of the server, for images that have no curl and no shell.
// Exit status 0 when the answer's status is 200 within the budget; otherwise 1 and one line on
// standard error saying why. (A container runtime reserves status 2, so it is never used.)

#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "cmd/probe/endpoint.h"
#include "cmd/probe/probe.h"

namespace {

constexpr std::string_view kName = "health-probe: ";
constexpr std::string_view kUsage = "usage: health-probe [HOST:PORT]";
constexpr int kHealthy = 0;
constexpr int kUnhealthy = 1;

int fail(std::string_view why) {
    std::string line(kName);
    line += why;
    line += '\n';
    // One write, so the line never mixes with another process's output on a shared pipe.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return kUnhealthy;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 2) return fail(kUsage);
    probe::Endpoints endpoints = argc == 2 ? probe::parseEndpoints(argv[1]) : probe::defaultEndpoints();
    if (!endpoints.error.empty()) return fail(endpoints.error + "; " + std::string(kUsage));
    probe::Verdict verdict = probe::check(endpoints.list, probe::kBudget);
    if (!verdict.healthy) return fail(verdict.reason);
    return kHealthy;
}
