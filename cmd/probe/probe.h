// SPDX-License-Identifier: Apache-2.0
#pragma once
// One health check: connect, send the request, judge the answer's head, all within one time
// budget, so no server, however slow or silent, keeps the probe waiting past it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/probe/endpoint.h"

namespace probe {

// What every check sends.
constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// The whole check, from the first connect to the end of the answer's head.
constexpr std::chrono::milliseconds kBudget{2000};
constexpr int kHealthyStatus = 200;

struct Verdict {
    bool healthy = false;
    std::string reason; // empty when healthy, else one line saying why not
};

// Tries `endpoints` in order: the next one only when the connection is refused or the address
// family is not there. Healthy only for a complete head with status 200 within `budget`.
Verdict check(const std::vector<Endpoint>& endpoints, std::chrono::milliseconds budget);

} // namespace probe
