// SPDX-License-Identifier: Apache-2.0
#pragma once
// The route table and the router, and the server-wide dispatcher in front of them.
//
// Rows are registered during start-up, before the server accepts its first connection, and
// only read afterwards; once serving starts the table is frozen, so a lookup takes no lock.

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace router {

// A request handler: a plain function of the response writer and the request.
using HandlerFunc = void (*)(http::ResponseWriter&, const http::Request&);

class Router {
  public:
    // Adds a row. Returns an error text for an empty pattern, a missing handler, a pattern
    // registered twice, or a table that is already frozen; an empty string on success.
    std::string handle(std::string pattern, HandlerFunc handler);
    // Ends registration.
    void freeze() { frozen_ = true; }

    // The router stage: the row's handler, or one of the router's own answers.
    void serve(http::ResponseWriter& writer, const http::Request& request) const;

  private:
    HandlerFunc lookup(std::string_view path) const;
    struct Row {
        std::string pattern;
        HandlerFunc handler;
    };
    std::vector<Row> rows_;
    bool frozen_ = false;
};

// The server's one handler: "OPTIONS *" goes to the server-wide options responder, every other
// request to the router.
class Dispatcher : public http::Handler {
  public:
    explicit Dispatcher(const Router& router) : router_(router) {}
    io::Task<void> serve(http::ResponseWriter& writer, const http::Request& request) override;

  private:
    static bool isServerWideOptions(const http::Request& request) {
        return request.method == "OPTIONS" && request.target == "*";
    }
    const Router& router_;
};

} // namespace router
