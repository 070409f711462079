// SPDX-License-Identifier: Apache-2.0
#pragma once
// The response writer: what a responder sees of its response (header map, status, body), and
// the finish step that frames the response into the connection's output buffer.
//
// Body bytes are held in a 2048-byte response buffer until the head is composed, so a short
// body gets a Content-Length and leaves together with its head. Nothing reaches the socket
// while the responder runs; the connection flushes the output buffer afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_reader.h"
#include "http/header_map.h"
#include "http/request.h"
#include "io/task.h"

namespace io {
class OutputBuffer;
} // namespace io

namespace http {

// What the connection learns from the finish step.
struct FinishOutcome {
    bool closeAfterReply = false;
    bool bodyLimitHit = false; // the unread request body was too large to discard
    std::int64_t declaredLength = -1;
    std::int64_t bytesWritten = 0;
    int status = 0;
};

class ResponseWriter {
  public:
    static constexpr std::size_t kResponseBufferBytes = 2048;
    // An unread request body is discarded before the head is written only up to this size.
    static constexpr std::uint64_t kDiscardBeforeHead = 262144;

    ResponseWriter(const Request& request, io::OutputBuffer& out);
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
    void setCloseAfterReply() { closeAfterReply_ = true; }

    // --- for the connection ---

    // The finish step: status 200 if none was set, the last body bytes passed on, the unread
    // request body discarded where that is due, and the whole response framed into the output
    // buffer. Waits only while discarding a request body.
    io::Task<void> finish();
    FinishOutcome outcome() const {
        FinishOutcome o;
        o.closeAfterReply = closeAfterReply_;
        o.bodyLimitHit = bodyLimitHit_;
        o.declaredLength = declared_;
        o.bytesWritten = written_;
        o.status = status_;
        return o;
    }
    int status() const { return status_; }

  private:
    // A valid non-negative decimal "Content-Length" value, or -1.
    static std::int64_t parseLength(std::string_view value);
    void passOn(std::string_view bytes);
    void appendBody(std::string_view bytes);
    // Settles what the head says before any unread request body is read; returns whether
    // that body is to be discarded before the head is written.
    bool settleHead();
    io::Task<void> discardUnreadBody();
    // The rest of finish() once the head is settled; `tail` bytes of the response buffer follow it.
    io::Task<void> finishAfterDiscard(std::size_t tail);
    void finishBody(std::size_t tail);
    void dropConnection();
    // Writes the head, then the body bytes passed on before it.
    void writeHead();
    // Frames the status line and header block into the output buffer.
    void composeHead();

    const Request& request_;
    io::OutputBuffer& out_;
    HeaderMap header_;
    int status_ = 0;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    std::size_t firstBodyBytes_ = 0;
    bool handlerFinished_ = false;
    bool finishedAtCompose_ = false;
    bool composed_ = false;
    bool headWritten_ = false;
    bool closeAfterReply_ = false;
    bool bodyLimitHit_ = false;
    bool chunking_ = false;
    bool headRequest_ = false;
    std::string_view addedConnection_; // the "Connection" value the server adds, if any
    // The handler's fields that decide the framing, as they were when the head was settled.
    std::optional<std::string_view> snapConnection_;
    bool snapHasLength_ = false;
    bool snapHasEncoding_ = false;
    bool addLength_ = false; // the server adds "Content-Length"
    // Body bytes passed on before the head could be written (only a body larger than the
    // response buffer), with the size of each pass-on: each becomes one chunk. Made only for
    // such a body, so that the writer of a short answer is quick to make and to end.
    struct Pending {
        std::string bytes;
        std::vector<std::size_t> sizes;
    };
    std::unique_ptr<Pending> pending_;
    std::size_t buffered_ = 0;
    char buffer_[kResponseBufferBytes];
};

} // namespace http
