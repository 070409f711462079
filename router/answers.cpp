// SPDX-License-Identifier: Apache-2.0
#include "router/answers.h"

#include <array>
#include <cstdint>

#include "http/body_reader.h"

namespace router {

namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kClose = "close";

constexpr int kStatusMovedPermanently = 301;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;

constexpr std::string_view kNotFoundContentType = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "404 page not found\n";

constexpr std::string_view kRedirectContentType = "text/html; charset=utf-8";
constexpr std::string_view kRedirectBodyOpen = "<a href=\"";
constexpr std::string_view kRedirectBodyClose = "\">Moved Permanently</a>.\n\n";

// The body the options responder throws away before it gives up and closes instead.
constexpr std::uint64_t kOptionsDiscardLimit = 4096;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Bytes that stand for themselves in a URL path: letters, digits, the unreserved marks and the
// sub-delimiters a path may carry unescaped. Everything else, "?" and "%" included, is escaped,
// so the redirect target cannot be read back as a different path or as carrying a query.
constexpr std::array<bool, 256> makeUrlPathChars() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : std::string_view("-._~$&+,/:;=@"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> kUrlPathChars = makeUrlPathChars();

void appendPercent(std::string& out, unsigned char byte, const char* hex) {
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0xF]);
}

// A field value carries no byte of 0x80 or above; the raw query is the only place one survives
// into the target, and it goes out percent-encoded.
std::string locationValue(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (char c : target) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            appendPercent(out, byte, kLowerHex);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string escapeUrlPath(std::string_view decodedPath) {
    std::string out;
    out.reserve(decodedPath.size());
    for (char c : decodedPath) {
        auto byte = static_cast<unsigned char>(c);
        if (kUrlPathChars[byte]) {
            out.push_back(c);
        } else {
            appendPercent(out, byte, kUpperHex);
        }
    }
    return out;
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
            break;
        }
    }
    return out;
}

void respondNotFound(http::ResponseWriter& writer, const http::Request&) {
    writer.header().set(kContentType, kNotFoundContentType);
    writer.header().set("X-Content-Type-Options", "nosniff");
    writer.setStatus(kStatusNotFound);
    writer.writeBody(kNotFoundBody);
}

void respondRedirect(http::ResponseWriter& writer, const http::Request& request,
                     std::string_view canonicalPath) {
    std::string target = escapeUrlPath(canonicalPath);
    if (!request.rawQuery.empty()) {
        target.push_back('?');
        target.append(request.rawQuery);
    }

    writer.header().set("Location", locationValue(target));
    bool get = request.method == "GET";
    if (get || request.method == "HEAD") writer.header().set(kContentType, kRedirectContentType);
    writer.setStatus(kStatusMovedPermanently);
    if (!get) return;

    std::string body;
    body.reserve(kRedirectBodyOpen.size() + target.size() + kRedirectBodyClose.size());
    body.append(kRedirectBodyOpen);
    body.append(escapeHtml(target));
    body.append(kRedirectBodyClose);
    writer.writeBody(body);
}

void respondStarTarget(http::ResponseWriter& writer, const http::Request& request) {
    // An HTTP/1.0 peer closes on its own; a later one must be told, since "*" outside OPTIONS
    // is most likely a protocol it does not speak with us (the HTTP/2 preface is one).
    if (request.version.atLeast11()) writer.header().set(kConnection, kClose);
    writer.setStatus(kStatusBadRequest);
}

io::Task<void> respondOptions(http::ResponseWriter& writer, const http::Request& request) {
    writer.header().set("Content-Length", "0");
    if (!request.hasBody() || request.body == nullptr) co_return;

    // One byte past the limit tells a body that is longer apart from one that ends right at it.
    // The Connection field alone makes the writer close after the answer.
    http::Discarded discarded = co_await request.body->discardWithin(kOptionsDiscardLimit + 1);
    if (discarded.overLimit) writer.header().set(kConnection, kClose);
}

} // namespace router
