// SPDX-License-Identifier: Apache-2.0
#include "soak/catalogue.h"

#include <string_view>

namespace soak {

namespace {

// Builds the table of scripts the soak client plays, pairing request bytes with the exact answer
// bytes. Small helpers compose answers from a status line, fields and a body, and keptExchanges()
// collects the exchanges after which the connection stays open. build() turns these into
// one-request and pipelined scripts, adds those the server must finish by closing, and gives each
// a weight. catalogue() runs build() on first use and hands out the same table from then on. Since
// answers are compared byte for byte, the order and spelling of fields in the helpers are part of
// the check.
std::string date() {
    // The parentheses pick the count-and-character constructor, which gives 29 marks; with braces
    // the two values would become a string of two characters.
    return std::string(kDateBytes, kDateMark);
}

// Exactly 16 bytes, the number health() writes as a literal Content-Length, so the two must change
// together.
const std::string kHealthBody = R"({"success":true})";

// The health answer; `connection` is the value of a "Connection" field the server adds, if any.
std::string health(std::string_view status = "HTTP/1.1 200 OK", std::string_view connection = {},
                   bool body = true) {
    std::string out = std::string(status) + "\r\nContent-Type: application/json\r\nDate: " + date() +
                      "\r\nContent-Length: 16\r\n";
    if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
    out += "\r\n";
    // A HEAD answer still announces 16 bytes but ends at the blank line, so only the body is left
    // out.
    if (body) out += kHealthBody;
    return out;
}

// Location and href come separately because the same target is escaped differently in each. The
// length is taken from the finished body: for the href /health?x=1 it is 9 + 11 + 26 = 46.
std::string redirectGet(std::string_view location, std::string_view href) {
    std::string body = "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
           std::string(location) + "\r\nDate: " + date() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answers whose only field is Date and a length, with the responder's own fields in front.
std::string bare(std::string_view status, std::string_view fields, std::string_view afterDate) {
    // Both field arguments must be empty or carry their own line ends; the last one added here is
    // the blank line that ends the head. Callers append a body themselves.
    return std::string(status) + "\r\n" + std::string(fields) + "Date: " + date() + "\r\n" +
           std::string(afterDate) + "\r\n";
}

// Refusals carry no Content-Length, so their body runs until the server closes, and a script that
// expects one must have serverCloses set.
const std::string kBlock = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
std::string refusal(std::string_view statusAndDetail, std::string_view body) {
    return "HTTP/1.1 " + std::string(statusAndDetail) + kBlock + std::string(body);
}
std::string detailed(std::string_view status, std::string_view detail) {
    std::string text = std::string(status) + ": " + std::string(detail);
    return refusal(text, text);
}

struct Exchange {
    std::string name;
    std::string request;
    std::string answer;
};

// Other fields replace the default Host line instead of adding to it. Callers that still want a
// Host repeat it, and an empty string gives a request without one.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view fields = "Host: soak\r\n") {
    return "GET " + std::string(target) + " " + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
}

// Requests after which the connection carries the next one.
std::vector<Exchange> keptExchanges() {
    // The second size, 1a, is hexadecimal for the 26 letters. The extension, the zero chunk and
    // the trailer must be consumed too, or the next request on the connection would be read from
    // the wrong place.
    const std::string chunkedBody =
        "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // A path of every kind of byte: an escaped space, "?" and "%", dot segments to drop, bytes
    // of 0x80 and above; and a query with every mark the HTML body must escape.
    const std::string richTarget = "//soak/a%20b/./c/../d%3F%25/%7e%40%c3%a9x?q=<'&\"\xc3\xa9>";
    // From richTarget the double slash shrinks to one, "./" goes and "c/../" cancels out. In the
    // path %7e and %40 come back as ~ and @, while %c3%a9 turns to upper case. In the query only
    // the two raw high bytes are escaped, in lower case.
    const std::string richLocation = "/soak/a%20b/d%3F%25/~@%C3%A9x?q=<'&\"%c3%a9>";
    const std::string richHref = "/soak/a%20b/d%3F%25/~@%C3%A9x?q=&lt;&#39;&amp;&#34;\xc3\xa9&gt;";
    // The order counts: build() matches the entries to keptWeights by position and reuses the
    // first two by index. Each entry must leave the connection open, as pipelined() sends the
    // whole list on one.
    return {
        {"GET /health", get("/health"), health()},
        {"HEAD /health", "HEAD /health HTTP/1.1\r\nHost: soak\r\n\r\n", health("HTTP/1.1 200 OK", {}, false)},
        {"HTTP/1.0 keep-alive", get("/health", "HTTP/1.0", "Connection: keep-alive\r\n"),
         health("HTTP/1.0 200 OK", "keep-alive")},
        {"redirect", get("//health?x=1"), redirectGet("/health?x=1", "/health?x=1")},
        {"redirect, escapes", get(richTarget), redirectGet(richLocation, richHref)},
        {"redirect, HEAD", "HEAD //health HTTP/1.1\r\nHost: soak\r\n\r\n",
         bare("HTTP/1.1 301 Moved Permanently",
              "Content-Type: text/html; charset=utf-8\r\nLocation: /health\r\n", "")},
        {"redirect, POST", "POST //health HTTP/1.1\r\nHost: soak\r\n\r\n",
         bare("HTTP/1.1 301 Moved Permanently", "Location: /health\r\n", "Content-Length: 0\r\n")},
        {"404", get("/nothing"),
         bare("HTTP/1.1 404 Not Found",
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
              "Content-Length: 19\r\n") +
             "404 page not found\n"},
        {"404, trailing slash", get("/health/"),
         bare("HTTP/1.1 404 Not Found",
              "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n",
              "Content-Length: 19\r\n") +
             "404 page not found\n"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: soak\r\n\r\n",
         bare("HTTP/1.1 200 OK", "Content-Length: 0\r\n", "")},
        {"OPTIONS * with 4096 body bytes",
         "OPTIONS * HTTP/1.1\r\nHost: soak\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o'),
         bare("HTTP/1.1 200 OK", "Content-Length: 0\r\n", "")},
        {"POST, body discarded",
         "POST /health HTTP/1.1\r\nHost: soak\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
         health()},
        {"POST, chunked body discarded",
         "POST /health HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody, health()},
        {"POST, line ends after the body",
         "POST /health HTTP/1.1\r\nHost: soak\r\nContent-Length: 3\r\n\r\nabc\r\n", health()},
        {"query", get("/health?probe=1"), health()},
        {"escaped path", get("/heal%74h"), health()},
        {"absolute URL", get("http://soak.example/health"), health()},
        {"lower-case method, version 1.2", "get /health HTTP/1.2\r\nHost: soak\r\n\r\n", health()},
        {"Expect without a body", get("/health", "HTTP/1.1", "Host: soak\r\nExpect: 100-continue\r\n"),
         health()},
    };
}

Script single(const Exchange& e, unsigned weight, bool serverCloses = false) {
    return {e.name, {{e.request, e.answer, 1}}, serverCloses, weight};
}

// All of `exchanges` in one write, starting at `first`: the answers must come back in order.
Script pipelined(const std::vector<Exchange>& exchanges, std::size_t first, unsigned weight) {
    // A Step counts one request by default, so the zero is needed for the loop to arrive at the
    // true number.
    Step step{"", "", 0};
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        // With 19 exchanges and first = 11 the entries run from 11 to 18 and then from 0 to 10, so
        // each start sends the whole list in another rotation.
        const Exchange& e = exchanges[(first + i) % exchanges.size()];
        step.send += e.request;
        step.expect += e.answer;
        ++step.requests;
    }
    return {"pipelined " + std::to_string(step.requests) + ", from " + exchanges[first].name,
            {step},
            false,
            weight};
}

std::vector<Script> build() {
    const std::vector<Exchange> kept = keptExchanges();
    std::vector<Script> all;
    // Weights: the plain probe is the bulk, as on a real server; every kind comes round often
    // enough to be seen thousands of times in a full soak, except the ones that move a
    // megabyte or wait half a second each.
    const unsigned keptWeights[] = {30000, 3000, 3000, 3000, 1500, 1000, 1000, 2000, 1000, 2000,
                                    300,   3000, 3000, 1000, 1000, 1000, 1000, 1000, 1000};
    // The kept list is made at run time and cannot be counted here, so a new exchange needs its
    // weight at the same position and a higher number in this check.
    static_assert(sizeof keptWeights / sizeof keptWeights[0] == 19);
    for (std::size_t i = 0; i < kept.size(); ++i)
        all.push_back(single(kept[i], keptWeights[i]));
    for (std::size_t first : {0u, 5u, 11u})
        all.push_back(pipelined(kept, first, 2500));

    const Exchange& health11 = kept[0];
    const Exchange& head = kept[1];
    const std::string close = health("HTTP/1.1 200 OK", "close");
    const std::string plain400 = refusal("400 Bad Request", "400 Bad Request");
    const std::string starAnswer =
        bare("HTTP/1.1 400 Bad Request", "Connection: close\r\n", "Content-Length: 0\r\n");
    const Exchange closing[] = {
        {"a connection per request, Connection: close",
         get("/health", "HTTP/1.1", "Host: soak\r\nConnection: close\r\n"), close},
        {"a connection per request, HTTP/1.0", get("/health", "HTTP/1.0", ""), health("HTTP/1.0 200 OK")},
        {"417", get("/health", "HTTP/1.1", "Host: soak\r\nExpect: teapot\r\n"),
         bare("HTTP/1.1 417 Expectation Failed", "Connection: close\r\n", "Content-Length: 0\r\n")},
        {"400, line without a colon", get("/health", "HTTP/1.1", "Host: soak\r\nNoColon\r\n"), plain400},
        {"400, two lengths",
         "POST /health HTTP/1.1\r\nHost: soak\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", plain400},
        {"400, missing Host", get("/health", "HTTP/1.1", ""),
         detailed("400 Bad Request", "missing required Host header")},
        {"400, malformed Host", get("/health", "HTTP/1.1", "Host: soak example\r\n"),
         detailed("400 Bad Request", "malformed Host header")},
        {"400, invalid header name", get("/health", "HTTP/1.1", "Host: soak\r\nBad Name: 1\r\n"),
         detailed("400 Bad Request", "invalid header name")},
        {"505", get("/health", "HTTP/2.0"),
         detailed("505 HTTP Version Not Supported", "unsupported protocol version")},
        {"501", "POST /health HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: gzip\r\n\r\n",
         refusal("501 Not Implemented", "Unsupported transfer encoding")},
        {"GET *", "GET * HTTP/1.1\r\nHost: soak\r\n\r\n", starAnswer},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", starAnswer},
        {"OPTIONS * with 4097 body bytes",
         "OPTIONS * HTTP/1.1\r\nHost: soak\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o'),
         bare("HTTP/1.1 200 OK", "Connection: close\r\nContent-Length: 0\r\n", "")},
        {"pipelined, then a refusal", health11.request + head.request + get("/", "HTTP/1.1", ""),
         health11.answer + head.answer + detailed("400 Bad Request", "missing required Host header")},
        // Too large to discard before the answer: given up unread, the close is graceful.
        {"body given up", "POST /health HTTP/1.1\r\nHost: soak\r\nContent-Length: 262145\r\n\r\n", close},
        // Too large to discard before the answer, read on after it up to the limit.
        {"body read on after the answer",
         "POST /health HTTP/1.1\r\nHost: soak\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'b'),
         close},
    };
    const unsigned closingWeights[] = {1500, 1500, 300, 200, 200, 200, 200, 200,
                                       200,  200,  200, 100, 100, 300, 20,  5};
    static_assert(sizeof closingWeights / sizeof closingWeights[0] == sizeof closing / sizeof closing[0]);
    for (std::size_t i = 0; i < std::size(closing); ++i) {
        Script s = single(closing[i], closingWeights[i], true);
        // single() counts one request, but this entry holds three: the GET, the HEAD and the
        // refused GET. The client's totals depend on the count, and the match is by name, so a new
        // name must go in both places.
        if (s.name == "pipelined, then a refusal") s.steps[0].requests = 3;
        all.push_back(s);
    }

    // No interim answer: the final one says close, and only then does the body come.
    all.push_back(
        {"Expect: 100-continue, body after the answer",
         {{"POST /health HTTP/1.1\r\nHost: soak\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", close,
           1},
          {"hello", "", 0}},
         true,
         500});

    // A head that takes exactly the budget and never ends.
    std::string huge = "GET /health HTTP/1.1\r\nHost: soak\r\nX-Pad: ";
    // The head so far is 41 bytes, so 1052631 more bring it to exactly 1052672. No line end
    // follows, which leaves the head unfinished.
    huge.append(kHeadBudget - huge.size(), 'p');
    all.push_back(
        {"431",
         {{huge, refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"), 1}},
         true,
         2});
    return all;
}

} // namespace

// The table does not change after the first call, so callers may keep pointers into it. The local
// static also lets several threads make that first call and still builds it once.
const std::vector<Script>& catalogue() {
    static const std::vector<Script> scripts = build();
    return scripts;
}

// Not part of catalogue(), so it is never drawn at random; the client starts it directly on a
// connection it is about to hold.
const Script& firstExchange() {
    static const Script first{"first exchange", {{get("/health"), health(), 1}}, false, 0};
    return first;
}

} // namespace soak
