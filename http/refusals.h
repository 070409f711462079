// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fixed raw answers to refused request heads. They go to the socket as they are, outside
// the response writer: no Date, no Content-Length, always "HTTP/1.1" in the status line.

#include <string_view>

#include "http/head_parser.h"

namespace http {

// Builds each answer at compile time by joining adjacent string literals: a status line, the
// shared fields, then a short text body. With no Content-Length, the body ends where the
// connection does, so the sender must close after it. refusalFor picks the answer for a HeadError.
#define HEALTHD_REFUSAL_FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"

// Starts with the line end that closes the status line and ends with the empty line before the
// body.
inline constexpr std::string_view kRefusalFields = HEALTHD_REFUSAL_FIELDS;

// HeadError has no value for an oversized head, so refusalFor never returns this one; it must be
// named directly.
inline constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large" HEALTHD_REFUSAL_FIELDS "431 Request Header Fields Too Large";
inline constexpr std::string_view kMalformedHead = "HTTP/1.1 400 Bad Request" HEALTHD_REFUSAL_FIELDS "400 Bad Request";
inline constexpr std::string_view kUnsupportedTransferCoding =
    "HTTP/1.1 501 Not Implemented" HEALTHD_REFUSAL_FIELDS "Unsupported transfer encoding";
inline constexpr std::string_view kUnsupportedVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" HEALTHD_REFUSAL_FIELDS
    "505 HTTP Version Not Supported: unsupported protocol version";
inline constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header" HEALTHD_REFUSAL_FIELDS
    "400 Bad Request: missing required Host header";
inline constexpr std::string_view kMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header" HEALTHD_REFUSAL_FIELDS "400 Bad Request: malformed Host header";
inline constexpr std::string_view kInvalidHeaderName =
    "HTTP/1.1 400 Bad Request: invalid header name" HEALTHD_REFUSAL_FIELDS "400 Bad Request: invalid header name";

#undef HEALTHD_REFUSAL_FIELDS

inline std::string_view refusalFor(HeadError error) {
    switch (error) {
    case HeadError::Malformed: return kMalformedHead;
    case HeadError::UnsupportedTransferCoding: return kUnsupportedTransferCoding;
    case HeadError::UnsupportedVersion: return kUnsupportedVersion;
    case HeadError::MissingHost: return kMissingHost;
    case HeadError::MalformedHost: return kMalformedHost;
    case HeadError::InvalidHeaderName: return kInvalidHeaderName;
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new one is left out above.
    return kMalformedHead;
}

} // namespace http
