// SPDX-License-Identifier: Apache-2.0
#pragma once
// The router's own answers and the server-wide options responder.

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "io/task.h"

namespace router {

// 404 with "404 page not found\n".
void respondNotFound(http::ResponseWriter& writer, const http::Request& request);
// 301 to `canonicalPath` (decoded) with the request's raw query.
void respondRedirect(http::ResponseWriter& writer, const http::Request& request,
                     std::string_view canonicalPath);
// 400 for the target "*" (with "Connection: close" from HTTP/1.1 on).
void respondStarTarget(http::ResponseWriter& writer, const http::Request& request);
// 200 with "Content-Length: 0"; reads and throws away at most 4096 bytes of the body.
io::Task<void> respondOptions(http::ResponseWriter& writer, const http::Request& request);

// Text builders, exposed for tests.
std::string escapeUrlPath(std::string_view decodedPath);
std::string escapeHtml(std::string_view text);

} // namespace router
