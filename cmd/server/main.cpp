// SPDX-License-Identifier: Apache-2.0
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "router/router.h"
#include "server/server.h"

namespace {

constexpr std::string_view kListenAddress = ":8080";
constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kHealthBody = R"({"success":true})";
static_assert(kHealthBody.size() == 16);
constexpr std::string_view kHealthContentType = "application/json";
constexpr std::string_view kStartFormat = "server starting on %s";
constexpr int kStatusOk = 200;

void handleHealth(http::ResponseWriter& writer, const http::Request&) {
    writer.header().set("Content-Type", kHealthContentType);
    writer.setStatus(kStatusOk);
    // The body is buffered whole; a connection that fails later is the connection's business.
    [[maybe_unused]] http::ResponseWriter::WriteResult written = writer.writeBody(kHealthBody);
}

// Every connection holds a descriptor, and the server sets no limit of its own on connections.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main() try {
    // A log collector that goes away must not take the server with it; sockets send with
    // MSG_NOSIGNAL anyway. SIGINT, SIGTERM and SIGHUP keep their default actions.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    router::Router routes;
    std::string registered = routes.handle(std::string(kHealthPath), handleHealth);
    if (!registered.empty()) logging::endServing(registered);
    routes.freeze();

    logging::Logger::process().print(logging::format(kStartFormat, {kListenAddress}));

    router::Dispatcher dispatcher(routes);
    server::Server server{std::string(kListenAddress), dispatcher};
    std::string error = server.listenAndServe();
    logging::endServing(error);
} catch (...) {
    // Start-up that runs out of memory ends like any other failure to serve, with the fatal line.
    logging::endServingForCurrentException();
}
