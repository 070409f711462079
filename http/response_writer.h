// SPDX-License-Identifier: Apache-2.0
#pragma once
// The response writer: what a responder sees of its response (header map, status, body), and
// the finish step that frames the response into the connection's output buffer.
//
// Body bytes are held in a 2048-byte response buffer until the head is composed, so a short
// body gets a Content-Length and leaves together with its head. A longer one is passed on in
// pieces, each its own chunk on HTTP/1.1. Nothing reaches the socket while the responder runs;
// the connection flushes the output buffer afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"
#include "http/request.h"
#include "io/task.h"

namespace io {
class OutputBuffer;
} // namespace io

namespace http {

// What the answer said, for the connection to decide how it goes on.
struct FinishOutcome {
    bool closeAfterReply = false; // the answer says the connection ends, or its body runs to the end
    bool bodyLimitHit = false;    // the unread request body was too large to discard first
    std::int64_t declaredLength = -1;
    std::int64_t bytesWritten = 0;
    int status = 0;
};

class ResponseWriter {
  public:
    static constexpr std::size_t kResponseBufferBytes = 2048;
    // An unread request body is discarded before the head is written only up to this size.
    static constexpr std::uint64_t kDiscardBeforeHead = 262144;

    ResponseWriter(const Request& request, io::OutputBuffer& out) : request_(request), out_(out) {}
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // --- for responders ---

    HeaderMap& header() { return header_; }
    // Records the status (once; later calls are ignored) and takes the declared length from a
    // valid "Content-Length" field of the map.
    void setStatus(int code);
    struct WriteResult {
        std::size_t bytes = 0;
        bool failed = false;
    };
    // Sets status 200 first if none was set. Never fails: bytes are buffered.
    WriteResult writeBody(std::string_view bytes);
    // The connection closes after this answer.
    void setCloseAfterReply() { close_ = true; }

    // --- for the connection ---

    // The finish step: status 200 if none was set, the unread request body discarded where that
    // is due, and the whole response framed into the output buffer. Waits only while discarding
    // a request body.
    io::Task<void> finish();
    // Complete once finish() is done.
    FinishOutcome outcome() const { return {close_, bodyLimitHit_, declared_, written_, status_}; }
    int status() const { return status_; }

  private:
    // Whether the body goes out in chunks: fixed once the status is, for a body that is passed on.
    bool chunked() const {
        return declared_ < 0 && request_.version.atLeast11() && request_.method != "HEAD";
    }
    // Appends `bytes` of the body to `to` as they go on the wire.
    template <typename Sink> void frameBody(Sink& to, std::string_view bytes) const;
    // The discard of the unread request body, then writeAnswer().
    io::Task<void> discardThenWrite();
    // Frames the head, then the body bytes passed on and the ones left in the buffer.
    void writeAnswer();

    const Request& request_;
    io::OutputBuffer& out_;
    HeaderMap header_;
    int status_ = 0;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    bool close_ = false;
    bool bodyLimitHit_ = false;
    bool addLength_ = false; // the server adds "Content-Length" for a body that fits the buffer
    // The handler's fields that framing acts on, once it is done with the map.
    std::optional<std::string_view> length_;
    std::optional<std::string_view> coding_;
    std::optional<std::string_view> connection_;
    // Body bytes passed on before the head could be written, framed as they will leave.
    std::string passedOn_;
    std::size_t buffered_ = 0;
    char buffer_[kResponseBufferBytes];
};

} // namespace http
