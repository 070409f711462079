// SPDX-License-Identifier: Apache-2.0
#include "http/response_writer.h"

#include <charconv>
#include <cstring>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/token.h"
#include "io/output_buffer.h"

namespace http {

std::int64_t ResponseWriter::parseLength(std::string_view value) {
    if (value.empty()) return -1;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 0) return -1;
    return n;
}

ResponseWriter::ResponseWriter(const Request& request, io::OutputBuffer& out)
    : request_(request), out_(out), headRequest_(request.method == "HEAD") {
    // The clear-text HTTP/2 preface is answered once and the connection ends.
    closeAfterReply_ = request.h2Preface;
}

void ResponseWriter::setStatus(int code) {
    if (status_ != 0) return;
    status_ = code;
    if (auto length = header_.get(kContentLengthField)) declared_ = parseLength(*length);
}

ResponseWriter::WriteResult ResponseWriter::writeBody(std::string_view bytes) {
    if (status_ == 0) setStatus(200);
    // Once the responder has begun its answer, the interim 100 answer is not sent.
    if (request_.body) request_.body->disarmContinue();
    const WriteResult accepted{bytes.size(), false};
    written_ += static_cast<std::int64_t>(bytes.size());
    // What does not fit in the response buffer is passed on in pieces of its size; a write
    // into an empty buffer that does not fit is passed on whole.
    while (bytes.size() > kResponseBufferBytes - buffered_) {
        if (buffered_ == 0) {
            passOn(bytes);
            return accepted;
        }
        std::size_t room = kResponseBufferBytes - buffered_;
        std::memcpy(buffer_ + buffered_, bytes.data(), room);
        buffered_ = kResponseBufferBytes;
        bytes.remove_prefix(room);
        std::size_t full = buffered_;
        buffered_ = 0;
        passOn({buffer_, full});
    }
    std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return accepted;
}

void ResponseWriter::passOn(std::string_view bytes) {
    if (!composed_) {
        // The head is composed now; it is written once the responder has returned and the
        // unread request body has been dealt with, so it is built from what is known here.
        composed_ = true;
        finishedAtCompose_ = handlerFinished_;
        firstBodyBytes_ = bytes.size();
        if (request_.body) request_.body->disarmContinue();
    }
    if (headWritten_) {
        appendBody(bytes);
        return;
    }
    if (!pending_) pending_ = std::make_unique<Pending>();
    pending_->bytes.append(bytes);
    pending_->sizes.push_back(bytes.size());
}

void ResponseWriter::appendBody(std::string_view bytes) {
    if (headRequest_) return;
    if (!chunking_) {
        out_.append(bytes);
        return;
    }
    if (bytes.empty()) return;
    char size[20];
    std::size_t n = formatHex(bytes.size(), size);
    out_.append({size, n});
    out_.append(kCrLf);
    out_.append(bytes);
    out_.append(kCrLf);
}

io::Task<void> ResponseWriter::finishAfterDiscard(std::size_t tail) {
    co_await discardUnreadBody();
    writeHead();
    finishBody(tail);
}

void ResponseWriter::finishBody(std::size_t tail) {
    if (tail > 0) appendBody({buffer_, tail});
    if (chunking_ && !headRequest_) out_.append(kLastChunk);
}

bool ResponseWriter::settleHead() {
    // The head is settled from the header map as it is now; each field is looked up once.
    snapConnection_ = header_.get(kConnectionField);
    snapHasLength_ = header_.has(kContentLengthField);
    snapHasEncoding_ = header_.has(kTransferEncodingField);
    addLength_ =
        finishedAtCompose_ && !snapHasLength_ && !snapHasEncoding_ && (!headRequest_ || firstBodyBytes_ > 0);
    if (addLength_) declared_ = static_cast<std::int64_t>(firstBodyBytes_);

    bool keepAliveWish = false;
    // The head reader sets the request's close flag whenever a Connection value holds "close", and
    // for framing that another peer may read otherwise; either outweighs a wish to keep alive.
    bool closeWish = request_.close;
    if (request_.version.is10() && !closeWish) {
        if (auto connection = request_.fields.first("Connection"))
            keepAliveWish = hasToken(*connection, "keep-alive");
    }
    if (keepAliveWish && (headRequest_ || declared_ >= 0)) {
        if (!snapConnection_) addedConnection_ = "keep-alive";
    } else if (!request_.version.atLeast11() || closeWish) {
        closeAfterReply_ = true;
    }
    if (snapConnection_ && *snapConnection_ == "close") closeAfterReply_ = true;
    BodyReader* body = request_.body;
    if (request_.expectContinue && body && !body->atEnd()) closeAfterReply_ = true;

    // Whether the peer will hear that the connection closes is settled before the body is read.
    return request_.hasBody() && !closeAfterReply_ && body;
}

io::Task<void> ResponseWriter::discardUnreadBody() {
    BodyReader* body = request_.body;
    bool tooLarge = false;
    if (body->framing() == BodyFraming::Length && body->remaining() >= kDiscardBeforeHead) {
        tooLarge = true;
    } else {
        BodyRead r = co_await body->discard(kDiscardBeforeHead + 1);
        if (r.failed)
            closeAfterReply_ = true;
        else if (!r.ended && r.bytes >= kDiscardBeforeHead + 1)
            tooLarge = true;
    }
    if (tooLarge) {
        bodyLimitHit_ = true;
        closeAfterReply_ = true;
        dropConnection();
        addedConnection_ = "close";
    }
}

void ResponseWriter::dropConnection() {
    if (!snapConnection_) return;
    header_.remove(kConnectionField);
    snapConnection_.reset();
}

namespace {

char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* putField(char* at, std::string_view name, std::string_view value) {
    at = put(at, name);
    *at++ = ':';
    *at++ = ' ';
    at = put(at, value);
    *at++ = '\r';
    *at++ = '\n';
    return at;
}

// Room for the status line and the fields the server adds, besides the handler's fields.
constexpr std::size_t kHeadOverhead = 256;

} // namespace

io::Task<void> ResponseWriter::finish() {
    handlerFinished_ = true;
    if (status_ == 0) setStatus(200);
    // The last pass-on: whatever the response buffer holds. It stays where it is until the
    // head has been written in front of it.
    std::size_t tail = buffered_;
    buffered_ = 0;
    if (!composed_) {
        composed_ = true;
        finishedAtCompose_ = true;
        firstBodyBytes_ = tail;
        if (request_.body) request_.body->disarmContinue();
    }
    if (!headWritten_) {
        // Only discarding an unread request body can wait: without one, no frame is needed.
        if (settleHead()) return finishAfterDiscard(tail);
        writeHead();
    }
    finishBody(tail);
    return io::Task<void>::finished();
}

void ResponseWriter::writeHead() {
    headWritten_ = true;

    // Body delimiting.
    if (headRequest_ || declared_ >= 0) {
        if (snapHasEncoding_) header_.remove(kTransferEncodingField);
    } else if (request_.version.atLeast11()) {
        chunking_ = true;
        if (snapHasLength_) header_.remove(kContentLengthField);
    } else {
        // The body runs to the end of the connection.
        closeAfterReply_ = true;
    }

    // Connection on close.
    if (closeAfterReply_ && !(snapConnection_ && hasToken(*snapConnection_, "close"))) {
        dropConnection();
        if (request_.version.atLeast11()) addedConnection_ = "close";
        // A connection that is about to close promises no keep-alive.
        else if (addedConnection_ == "keep-alive")
            addedConnection_ = {};
    }

    composeHead();

    if (pending_) {
        std::size_t offset = 0;
        for (std::size_t size : pending_->sizes) {
            appendBody(std::string_view(pending_->bytes).substr(offset, size));
            offset += size;
        }
        pending_.reset();
    }
}

void ResponseWriter::composeHead() {
    std::string_view reason = reasonPhrase(status_);
    char* start = out_.reserve(kHeadOverhead + reason.size() + header_.framedSize());
    char* at = put(start, request_.version.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
    at += formatDecimal(static_cast<std::uint64_t>(status_ < 0 ? 0 : status_), at);
    *at++ = ' ';
    at = put(at, reason);
    at = put(at, kCrLf);
    header_.forEachSorted([&at](const HeaderMap::Field& f) { at = putField(at, f.name, f.value); });
    at = putField(at, "Date", currentHttpDate());
    if (addLength_) {
        char digits[20];
        at = putField(at, "Content-Length", {digits, formatDecimal(firstBodyBytes_, digits)});
    }
    if (!addedConnection_.empty()) at = putField(at, "Connection", addedConnection_);
    if (chunking_) at = putField(at, "Transfer-Encoding", "chunked");
    at = put(at, kCrLf);
    auto size = static_cast<std::size_t>(at - start);
    out_.commit(size);
}

} // namespace http
