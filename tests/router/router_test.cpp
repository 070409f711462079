// SPDX-License-Identifier: Apache-2.0
#include "router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.h"
#include "io/output_buffer.h"
#include "support/test_io.h"

namespace router {
namespace {

// Checks which answer the dispatcher and router give to a request: the registered handler, a 404,
// a redirect, a 400, or the server's own reply to "OPTIONS *". Requests are filled in by hand with
// target and decoded path already apart, so no request parsing takes part. The fixture serves each
// one, copies the header fields, then runs the finish step and takes the framed bytes. The later
// tests call the router directly, without dispatcher or finish step, and read the result from the
// writer. Routes are registered before freeze(), after which further ones are refused.
constexpr std::string_view kProbeBody = R"({"success":true})";

// Stands in for the program's health handler: the router cannot tell them apart.
void handleProbe(http::ResponseWriter& writer, const http::Request&) {
    writer.header().set("Content-Type", "application/json");
    writer.setStatus(200);
    writer.writeBody(kProbeBody);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a request got: the fields its responder left in the header map, and what the finish
// step made of the answer.
struct Answer {
    // Copied before the finish step, so the Date and Content-Length that step adds are absent. The
    // "OPTIONS *" answer does show a Content-Length here, because its responder sets the field
    // itself.
    Fields fields;
    int status = 0;
    bool closeAfterReply = false;
    std::string wire;
    std::string body;
};

// `wire` with the Date value replaced by "<date>", after checking that it has the fixed form.
std::string maskDate(std::string wire) {
    // The line end in front ties the match to the start of a field, so "Date: " inside some value
    // is not taken for it.
    constexpr std::string_view kDate = "\r\nDate: ";
    std::size_t at = wire.find(kDate);
    // Text without a Date comes back unchanged, and then fails the comparison with an expected
    // text that holds "<date>".
    if (at == std::string::npos) return wire;
    at += kDate.size();
    std::size_t end = wire.find("\r\n", at);
    // An HTTP date in its fixed form is 29 characters long and ends in GMT, whatever the day or
    // month.
    EXPECT_EQ(end - at, 29u) << wire;
    EXPECT_EQ(wire.substr(end - 4, 4), " GMT") << wire;
    return wire.replace(at, end - at, "<date>");
}

// One request as the dispatcher sees it. The target is what the peer wrote and the path is its
// decoded form, so the two can differ: target "/heal%74h" goes with path "/health", since 0x74 is
// "t". The members are views, so the text behind them must outlive the probe; the tests pass
// literals. The constructor lets a row leave out the query, version and preface flag.
struct Probe {
    Probe(std::string_view method, std::string_view target, std::string_view path,
          std::string_view rawQuery = {}, http::Version version = {1, 1}, bool h2Preface = false)
        : method(method), target(target), path(path), rawQuery(rawQuery), version(version),
          h2Preface(h2Preface) {}

    std::string_view method;
    std::string_view target;
    std::string_view path;
    std::string_view rawQuery;
    http::Version version;
    bool h2Preface;
};

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        // handle() returns an empty string when it accepts a route and a non-empty one when it
        // refuses.
        EXPECT_EQ(router_.handle("/health", handleProbe), "");
        router_.freeze();
    }

    // Runs one request through the dispatcher and then the finish step, and returns copies of
    // everything, so the answer outlives the buffer and writer made here. Each call starts with a
    // new request, buffer and writer; the router and dispatcher are what calls within a test
    // share.
    Answer dispatch(const Probe& probe) {
        http::Request request;
        request.method = probe.method;
        request.target = probe.target;
        request.path = probe.path;
        request.rawQuery = probe.rawQuery;
        request.host = "example.com";
        request.version = probe.version;
        request.h2Preface = probe.h2Preface;
        // As the head reader leaves a request without a Connection field.
        request.close = !probe.version.atLeast11() || probe.h2Preface;

        // Declared before the writer that refers to it, so that it is destroyed after it.
        io::OutputBuffer out;
        http::ResponseWriter writer(request, out);
        Answer answer;
        io::Task<void> serving = dispatcher_.serve(writer, request);
        EXPECT_TRUE(testing_io::runUntilBlocked(serving));
        serving.result();
        // This has to come before finish(): the expected field lists hold just what the responder
        // set.
        writer.header().forEachSorted([&](const http::HeaderMap::Field& f) {
            answer.fields.emplace_back(std::string(f.name), std::string(f.value));
        });

        io::Task<void> finishing = writer.finish();
        EXPECT_TRUE(testing_io::runUntilBlocked(finishing));
        finishing.result();
        answer.status = writer.outcome().status;
        answer.closeAfterReply = writer.outcome().closeAfterReply;
        answer.wire = std::string(out.pending());
        // The head ends at the first blank line; adding 4 skips the two line ends and leaves the
        // body, which may be empty.
        std::size_t headEnd = answer.wire.find("\r\n\r\n");
        EXPECT_NE(headEnd, std::string::npos);
        answer.body = answer.wire.substr(headEnd + 4);
        out.clear();
        return answer;
    }

    Router router_;
    // This is built before the constructor body registers "/health", so the dispatcher must see
    // routes added to the router after it was bound. Keep it below router_, which has to exist
    // first.
    Dispatcher dispatcher_{router_};
};

// The complete answer a row demands. The close flag defaults to false, so rows name it just where
// the connection must end after the reply.
struct Expected {
    Expected(int status, Fields fields, std::string body, bool close = false)
        : status(status), fields(std::move(fields)), body(std::move(body)), close(close) {}

    int status;
    Fields fields;
    std::string body;
    bool close;
};

Expected probeAnswer() {
    return {200, {{"Content-Type", "application/json"}}, std::string(kProbeBody)};
}
Expected notFound() {
    return {404,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n"};
}
// A redirect to a GET request: `href` is the target as the body shows it.
Expected redirectGet(std::string location, std::string_view href) {
    // The location and the link text are separate arguments because they are escaped differently.
    // For the query "a=1&b=2" the Location keeps the "&" while the body shows "&amp;", and high
    // query bytes are percent-encoded in the Location but stay raw in the body.
    return {301,
            {{"Content-Type", "text/html; charset=utf-8"}, {"Location", std::move(location)}},
            "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n"};
}

struct RouteRow {
    const char* label;
    Probe probe;
    Expected expected;
};

TEST_F(RouterTest, EveryRequestGetsExactlyOneAnswer) {
    // These requests carry no Connection field, so an HTTP/1.0 one closes after its reply. A 400
    // at this version therefore sets no "Connection: close", though the connection still ends.
    const http::Version v10{1, 0};
    // The rows also pin the order of decisions. "GET *" and an absolute URL without a path both
    // have an empty path, so the target "*" must be recognised first, or the former would be
    // redirected to "/" as well. Next, a path that is not canonical is redirected before any
    // lookup: "//nothing" gets a 301, not a 404. CONNECT skips that step. A redirect escapes the
    // decoded path again: "//x%3Fy" arrives as "//x?y", becomes "/x?y" and is sent as "/x%3Fy"; a
    // bare "?" there would start a query.
    const RouteRow rows[] = {
        // The row is chosen by the decoded path alone.
        {"GET /health", {"GET", "/health", "/health"}, probeAnswer()},
        {"POST /health", {"POST", "/health", "/health"}, probeAnswer()},
        {"DELETE /health", {"DELETE", "/health", "/health"}, probeAnswer()},
        {"OPTIONS with a path goes to the router", {"OPTIONS", "/health", "/health"}, probeAnswer()},
        {"unknown method token", {"BREW", "/health", "/health"}, probeAnswer()},
        {"query is ignored", {"GET", "/health?x=1", "/health", "x=1"}, probeAnswer()},
        {"decoded path is matched", {"GET", "/heal%74h", "/health"}, probeAnswer()},
        {"absolute URL, any host", {"GET", "http://other.example/health", "/health"}, probeAnswer()},
        {"HTTP/1.0",
         {"GET", "/health", "/health", "", v10},
         {200, probeAnswer().fields, std::string(kProbeBody), true}},
        {"CONNECT with the exact path", {"CONNECT", "/health", "/health"}, probeAnswer()},

        // No row: matching is exact and case-sensitive, and "/health" covers nothing below it.
        {"upper case path", {"GET", "/HEALTH", "/HEALTH"}, notFound()},
        {"mixed case path", {"GET", "/Health", "/Health"}, notFound()},
        {"trailing slash is not redirected", {"GET", "/health/", "/health/"}, notFound()},
        {"encoded slash decodes to a trailing slash", {"GET", "/health%2F", "/health/"}, notFound()},
        {"below the pattern", {"GET", "/health/x", "/health/x"}, notFound()},
        {"root", {"GET", "/", "/"}, notFound()},
        {"CONNECT is never put in canonical form", {"CONNECT", "//health", "//health"}, notFound()},
        {"CONNECT with host and port", {"CONNECT", "example.com:443", ""}, notFound()},

        // A path that is not canonical is redirected, whether or not a row matches its form.
        {"GET //health",
         {"GET", "//health", "//health"},
         {301,
          {{"Content-Type", "text/html; charset=utf-8"}, {"Location", "/health"}},
          "<a href=\"/health\">Moved Permanently</a>.\n\n"}},
        {"query is kept",
         {"GET", "//health?x=1", "//health", "x=1"},
         redirectGet("/health?x=1", "/health?x=1")},
        {"bare question mark adds nothing",
         {"GET", "//health?", "//health", ""},
         redirectGet("/health", "/health")},
        {"HEAD gets the type but no body",
         {"HEAD", "//health", "//health"},
         {301, {{"Content-Type", "text/html; charset=utf-8"}, {"Location", "/health"}}, ""}},
        {"POST gets the location alone",
         {"POST", "//health", "//health"},
         {301, {{"Location", "/health"}}, ""}},
        {"lower-case get is not GET", {"get", "//health", "//health"}, {301, {{"Location", "/health"}}, ""}},
        {"dot segment", {"GET", "/./health", "/./health"}, redirectGet("/health", "/health")},
        {"dot-dot segment", {"GET", "/a/../health", "/a/../health"}, redirectGet("/health", "/health")},
        {"dot-dot at the root", {"GET", "/../health", "/../health"}, redirectGet("/health", "/health")},
        {"trailing dot", {"GET", "/health/.", "/health/."}, redirectGet("/health", "/health")},
        {"double trailing slash keeps one",
         {"GET", "/health//", "/health//"},
         redirectGet("/health/", "/health/")},
        {"dot-dot to the root", {"GET", "/health/..", "/health/.."}, redirectGet("/", "/")},
        {"no row for the canonical form",
         {"GET", "//nothing", "//nothing"},
         redirectGet("/nothing", "/nothing")},
        {"decoded space is escaped again", {"GET", "//a%20b", "//a b"}, redirectGet("/a%20b", "/a%20b")},
        {"decoded question mark is escaped again",
         {"GET", "//x%3Fy", "//x?y"},
         redirectGet("/x%3Fy", "/x%3Fy")},
        {"decoded slash becomes a path slash", {"GET", "//a%2Fb", "//a/b"}, redirectGet("/a/b", "/a/b")},
        {"absolute URL without a path", {"GET", "http://example.com", ""}, redirectGet("/", "/")},
        {"absolute URL without a path, with a query",
         {"GET", "http://example.com?x=1", "", "x=1"},
         redirectGet("/?x=1", "/?x=1")},
        {"high bytes of the query: lower-case hex in Location, raw in the body",
         {"GET", "//health?q=\xc3\xa9", "//health", "q=\xc3\xa9"},
         redirectGet("/health?q=%c3%a9", "/health?q=\xc3\xa9")},
        {"HTML marks of the query are escaped in the body only",
         {"GET", "//health?a=1&b=<\"'>", "//health", "a=1&b=<\"'>"},
         redirectGet("/health?a=1&b=<\"'>", "/health?a=1&amp;b=&lt;&#34;&#39;&gt;")},
        {"path bytes outside the kept set, high bytes upper-case",
         {"GET", "//x", "//a%#!'()*[]\x01\x80\xff~$&+,:;=@"},
         redirectGet("/a%25%23%21%27%28%29%2A%5B%5D%01%80%FF~$&+,:;=@",
                     "/a%25%23%21%27%28%29%2A%5B%5D%01%80%FF~$&amp;+,:;=@")},
        {"HTTP/1.0 redirect",
         {"GET", "//health", "//health", "", v10},
         {301, redirectGet("/health", "").fields, "<a href=\"/health\">Moved Permanently</a>.\n\n", true}},

        // The target "*" outside "OPTIONS *" is a request no row can answer.
        {"GET *", {"GET", "*", ""}, {400, {{"Connection", "close"}}, "", true}},
        {"lower-case options *", {"options", "*", ""}, {400, {{"Connection", "close"}}, "", true}},
        {"CONNECT *", {"CONNECT", "*", ""}, {400, {{"Connection", "close"}}, "", true}},
        {"GET * over HTTP/1.0 sets no field", {"GET", "*", "", "", v10}, {400, {}, "", true}},
        {"HTTP/1.2 counts as 1.1", {"GET", "*", "", "", {1, 2}}, {400, {{"Connection", "close"}}, "", true}},
        {"clear-text HTTP/2 preface",
         {"PRI", "*", "", "", {2, 0}, true},
         {400, {{"Connection", "close"}}, "", true}},

        // The one request the server answers itself.
        {"OPTIONS *", {"OPTIONS", "*", ""}, {200, {{"Content-Length", "0"}}, ""}},
    };

    for (const RouteRow& row : rows) {
        SCOPED_TRACE(row.label);
        Answer answer = dispatch(row.probe);
        EXPECT_EQ(answer.status, row.expected.status);
        // The whole list is compared, so a surplus field fails the row just as a missing one does.
        EXPECT_EQ(answer.fields, row.expected.fields);
        EXPECT_EQ(answer.body, row.expected.body);
        EXPECT_EQ(answer.closeAfterReply, row.expected.close);
    }
}

// The count is 9 for the opening of the link, 7 for "/health", 2 to close the tag, 17 for the
// text, 4 for the end tag, and 3 for the full stop and two newlines.
TEST_F(RouterTest, RedirectBodyForTheHealthPathIs42Bytes) {
    Answer answer = dispatch({"GET", "//health", "//health"});
    EXPECT_EQ(answer.body.size(), 42u);
}

// A request and the exact bytes of its reply, with the changing date masked.
struct WireRow {
    const char* label;
    Probe probe;
    std::string_view wire;
};

// The router's answers as the peer sees them, framed by the real response writer.
TEST_F(RouterTest, FramedAnswers) {
    // Fields set by the responder come first, then the Date and Content-Length of the finish step.
    // "OPTIONS *" already has its length, so just the Date follows it. The status line repeats the
    // request's version, as the HTTP/1.0 row shows. The redirect's 46 bytes are the 42 of the
    // plain health redirect plus the 4 of "?x=1".
    const WireRow rows[] = {
        {"redirect",
         {"GET", "//health?x=1", "//health", "x=1"},
         "HTTP/1.1 301 Moved Permanently\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Location: /health?x=1\r\n"
         "Date: <date>\r\n"
         "Content-Length: 46\r\n"
         "\r\n"
         "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n"},
        {"not found",
         {"GET", "/nothing", "/nothing"},
         "HTTP/1.1 404 Not Found\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\n"
         "Content-Length: 19\r\n"
         "\r\n"
         "404 page not found\n"},
        {"star target",
         {"GET", "*", ""},
         "HTTP/1.1 400 Bad Request\r\n"
         "Connection: close\r\n"
         "Date: <date>\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
        {"star target over HTTP/1.0",
         {"GET", "*", "", "", {1, 0}},
         "HTTP/1.0 400 Bad Request\r\n"
         "Date: <date>\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
        {"OPTIONS *",
         {"OPTIONS", "*", ""},
         "HTTP/1.1 200 OK\r\n"
         "Content-Length: 0\r\n"
         "Date: <date>\r\n"
         "\r\n"},
    };
    for (const WireRow& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(maskDate(dispatch(row.probe).wire), row.wire);
    }
}

// Sets no Content-Type, so a 200 from here can be told from one by the probe handler.
void handleOther(http::ResponseWriter& writer, const http::Request&) {
    writer.setStatus(200);
}

// What `router` makes of a GET of `path`: the status, and whether the probe handler answered.
std::pair<int, bool> routeOf(const Router& router, std::string_view path) {
    http::Request request;
    request.method = "GET";
    request.target = path;
    request.path = path;
    io::OutputBuffer out;
    http::ResponseWriter writer(request, out);
    // The router answers before this call returns, so there is no task to run. The status is read
    // straight from the writer because no finish step follows.
    router.serve(writer, request);
    return {writer.status(), writer.header().get("Content-Type") == "application/json"};
}

// Paths of one size that route differently, asked in every order, and a router that lives where
// another did: each is routed for what it is.
TEST(RouterRoutes, PathsAlikeAndRoutersAtOneAddress) {
    // Declared outside the loops so that one router answers every pair; state kept from one lookup
    // to the next would show up as a wrong route.
    Router router;
    EXPECT_EQ(router.handle("/health", handleProbe), "");
    router.freeze();
    // The first four paths are 7 bytes long, and three of them also begin with "/he" and end in
    // "h", so a lookup that goes by size or a few bytes would mix them up. "/he//th" is redirected
    // although its canonical form "/he/th" has no route.
    const std::pair<std::string_view, std::pair<int, bool>> paths[] = {
        {"/health", {200, true}},  {"/healtH", {404, false}}, {"/he//th", {301, false}},
        {"/he/./h", {301, false}}, {"/h", {404, false}},      {"/health/", {404, false}},
    };
    // The 6 paths make 36 ordered pairs, including each path with itself. Asking for the first
    // path twice and then the second checks both a repeated lookup and a change of path.
    for (const auto& [first, firstRoute] : paths) {
        for (const auto& [second, secondRoute] : paths) {
            SCOPED_TRACE(std::string(first) + " then " + std::string(second));
            EXPECT_EQ(routeOf(router, first), firstRoute);
            EXPECT_EQ(routeOf(router, first), firstRoute);
            EXPECT_EQ(routeOf(router, second), secondRoute);
        }
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Each router dies at the end of its turn, so the next one can take the same address. The
        // handlers alternate, so an answer remembered by address would come from the wrong one.
        Router other;
        EXPECT_EQ(other.handle("/health", i % 2 == 0 ? handleOther : handleProbe), "");
        other.freeze();
        // Even turns register the handler without a Content-Type and expect false, odd turns the
        // probe handler and expect true. The status is 200 in both cases, so the flag alone tells
        // them apart.
        EXPECT_EQ(routeOf(other, "/health"), std::make_pair(200, i % 2 == 1));
    }
}

TEST(RouterRegistration, RefusesBadRowsAndKeepsTheTableAsItWas) {
    Router router;
    EXPECT_EQ(router.handle("/health", handleProbe), "");
    // The four refusals are an empty path, a null handler, a path that is already taken, even by a
    // different handler, and any route after freeze().
    EXPECT_NE(router.handle("", handleProbe), "");
    EXPECT_NE(router.handle("/other", nullptr), "");
    EXPECT_NE(router.handle("/health", handleOther), "");
    router.freeze();
    EXPECT_NE(router.handle("/late", handleOther), "");

    // The first row still answers, and nothing refused was added. CONNECT looks the path up
    // as it is, so the empty path can be asked for too.
    for (std::string_view path : {"/health", "/other", "/late", ""}) {
        SCOPED_TRACE(std::string(path));
        http::Request request;
        request.method = "CONNECT";
        request.target = path;
        request.path = path;
        io::OutputBuffer out;
        http::ResponseWriter writer(request, out);
        router.serve(writer, request);
        // A 404 for "/other", "/late" and the empty path shows that a refused call left no route
        // behind.
        EXPECT_EQ(writer.status(), path == "/health" ? 200 : 404);
        // This tells which handler holds "/health": the refused second one sets no Content-Type
        // and would give an empty string here, although its status is 200 too.
        EXPECT_EQ(writer.header().get("Content-Type").value_or(""),
                  path == "/health" ? "application/json" : "text/plain; charset=utf-8");
    }
}

} // namespace
} // namespace router
