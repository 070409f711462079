// SPDX-License-Identifier: Apache-2.0
// A decoded path and a raw query, routed by the real router and framed by the real writer. The
// canonical path must be a fixed point that the quick check agrees with; a path that is not
// canonical must be redirected, and the answer must say exactly where: a Location of plain
// URL bytes whose path decodes back to the canonical path and whose query is the request's,
// and for GET an HTML body whose link is that target with every special character escaped.
//
// Input: byte 0 picks the method, byte 1 the length of the query (taken from the end); the
// rest is the decoded path, any byte at all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "io/output_buffer.h"
#include "router/canonical_path.h"
#include "router/router.h"

#include "support/health_routes.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool isUrlPathByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a Location: only bytes that stand for themselves, and escapes in upper-case hex.
// Returns the decoded path.
std::string decodeLocationPath(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            check(i + 2 < path.size());
            int hi = upperHexValue(path[i + 1]);
            int lo = upperHexValue(path[i + 2]);
            check(hi >= 0 && lo >= 0);
            char decoded = static_cast<char>(hi * 16 + lo);
            // An escape stands only for a byte that had to be escaped.
            check(!isUrlPathByte(static_cast<unsigned char>(decoded)));
            out.push_back(decoded);
            i += 2;
            continue;
        }
        check(isUrlPathByte(c));
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// The link of the HTML body: no raw mark, every "&" one of the five entities. Returns the text.
std::string unescapeHtml(std::string_view href) {
    static constexpr std::string_view kEntities[][2] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
    std::string out;
    for (std::size_t i = 0; i < href.size();) {
        char c = href[i];
        check(c != '<' && c != '>' && c != '"' && c != '\'');
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        bool known = false;
        for (const auto& entity : kEntities) {
            if (href.substr(i).starts_with(entity[0])) {
                out.append(entity[1]);
                i += entity[0].size();
                known = true;
                break;
            }
        }
        check(known);
    }
    return out;
}

struct Answer {
    std::string statusLine;
    std::string location;
    bool hasLocation = false;
    bool hasContentType = false;
    std::string body;
};

// Splits the framed answer; the body is length-delimited or, when it outgrew the response
// buffer, chunked.
Answer parse(std::string_view wire, bool head) {
    Answer a;
    std::size_t end = wire.find("\r\n\r\n");
    check(end != std::string_view::npos);
    std::string_view block = wire.substr(0, end + 2);
    std::string_view rest = wire.substr(end + 4);
    std::size_t line = block.find("\r\n");
    a.statusLine = block.substr(0, line);
    block.remove_prefix(line + 2);
    long length = -1;
    bool chunked = false;
    while (!block.empty()) {
        line = block.find("\r\n");
        std::string_view field = block.substr(0, line);
        block.remove_prefix(line + 2);
        check(field.find('\r') == std::string_view::npos && field.find('\n') == std::string_view::npos);
        std::size_t colon = field.find(": ");
        check(colon != std::string_view::npos);
        std::string_view name = field.substr(0, colon);
        std::string_view value = field.substr(colon + 2);
        if (name == "Location") {
            check(!a.hasLocation);
            a.hasLocation = true;
            a.location = value;
        } else if (name == "Content-Type") {
            check(value == "text/html; charset=utf-8" || value == "text/plain; charset=utf-8" ||
                  value == "application/json");
            a.hasContentType = true;
        } else if (name == "Content-Length") {
            length = std::stol(std::string(value));
        } else if (name == "Transfer-Encoding") {
            check(value == "chunked");
            chunked = true;
        }
    }
    if (head) {
        check(rest.empty());
    } else if (chunked) {
        for (;;) {
            std::size_t eol = rest.find("\r\n");
            check(eol != std::string_view::npos);
            std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
            rest.remove_prefix(eol + 2);
            if (size == 0) {
                check(rest == "\r\n");
                break;
            }
            check(rest.size() >= size + 2 && rest.substr(size, 2) == "\r\n");
            a.body.append(rest.substr(0, size));
            rest.remove_prefix(size + 2);
        }
    } else {
        check(length >= 0 && static_cast<std::size_t>(length) == rest.size());
        a.body = rest;
    }
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const router::Router& routes = healthRoutes();
    if (size < 2) return 0;
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT", "get", "DELETE"};
    std::string_view method = kMethods[data[0] % std::size(kMethods)];
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t queryLength = std::min<std::size_t>(data[1], rest.size());
    std::string_view query = rest.substr(rest.size() - queryLength);
    std::string_view path = rest.substr(0, rest.size() - queryLength);
    // A raw query comes from the request line: no space, no control byte.
    for (char c : query) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return 0;
    }

    // The canonical form: rooted, a fixed point, free of empty and dot segments, and the quick
    // check says "canonical" exactly when the path is its own canonical form.
    std::string canonical = router::canonicalPath(path);
    check(!canonical.empty() && canonical.front() == '/');
    check(router::canonicalPath(canonical) == canonical);
    check(router::isCanonicalPath(canonical));
    check(router::isCanonicalPath(path) == (canonical == path));
    check(canonical.size() <= path.size() + 1);
    for (std::size_t at = 1; at < canonical.size();) {
        std::size_t slash = canonical.find('/', at);
        if (slash == std::string::npos) slash = canonical.size();
        std::string_view segment = std::string_view(canonical).substr(at, slash - at);
        check(segment != "." && segment != "..");
        check(!segment.empty() || slash == canonical.size());
        at = slash + 1;
    }
    if (!path.empty() && path.back() == '/') check(canonical.back() == '/');

    http::Request request;
    request.method = method;
    request.target = path == "*" ? std::string_view("/*") : path;
    request.path = path;
    request.rawQuery = query;
    request.host = "fuzz.example";
    io::OutputBuffer out;
    http::ResponseWriter writer(request, out);
    routes.serve(writer, request);
    io::Task<void> finishing = writer.finish();
    finishing.start();
    check(finishing.done());
    finishing.result();

    bool head = method == "HEAD";
    Answer answer = parse(out.pending(), head);
    bool redirected = method != "CONNECT" && canonical != path;
    check(answer.hasLocation == redirected);
    if (!redirected) {
        bool health = path == "/health";
        check(answer.statusLine == (health ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found"));
        return 0;
    }
    check(answer.statusLine == "HTTP/1.1 301 Moved Permanently");
    check(answer.hasContentType == (method == "GET" || head));

    // Every byte of the Location is printable ASCII; the path decodes back to the canonical
    // path, and the query follows as sent, its bytes of 0x80 and above escaped in lower case.
    for (char c : answer.location) {
        auto b = static_cast<unsigned char>(c);
        check(b > 0x20 && b < 0x7f);
    }
    std::string_view location = answer.location;
    std::size_t mark = location.find('?');
    check((mark != std::string_view::npos) == !query.empty());
    std::string_view locationPath = location.substr(0, mark);
    check(decodeLocationPath(locationPath) == canonical);
    std::string target(locationPath);
    if (!query.empty()) {
        // A raw query may hold "%" and escapes of its own, so it is not decoded: the Location
        // carries it byte for byte, except for the high bytes.
        std::string expected;
        for (char c : query) {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x80) {
                expected.push_back(c);
                continue;
            }
            expected.push_back('%');
            expected.push_back("0123456789abcdef"[b >> 4]);
            expected.push_back("0123456789abcdef"[b & 0xF]);
        }
        check(location.substr(mark + 1) == expected);
        target += "?";
        target += query;
    }

    if (method != "GET") {
        check(answer.body.empty());
        return 0;
    }
    constexpr std::string_view kOpen = "<a href=\"";
    constexpr std::string_view kClose = "\">Moved Permanently</a>.\n\n";
    std::string_view body = answer.body;
    check(body.starts_with(kOpen) && body.ends_with(kClose));
    std::string_view href = body.substr(kOpen.size(), body.size() - kOpen.size() - kClose.size());
    check(unescapeHtml(href) == target);
    return 0;
}
