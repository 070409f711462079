// SPDX-License-Identifier: Apache-2.0
#pragma once
// The route table of the program, for the harnesses that serve requests without it (the fuzz
// targets, the referee): /health with the server's answer, made once.

#include "http/request.h"
#include "http/response_writer.h"
#include "router/router.h"

inline const router::Router& healthRoutes() {
    static const router::Router* routes = [] {
        auto* r = new router::Router;
        r->handle("/health", [](http::ResponseWriter& w, const http::Request&) {
            w.header().set("Content-Type", "application/json");
            w.setStatus(200);
            w.writeBody(R"({"success":true})");
        });
        r->freeze();
        return r;
    }();
    return *routes;
}
