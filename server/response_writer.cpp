/*
 * Turns a responder's status, header and body writes into one framed HTTP response in the output
 * buffer. Body bytes gather in a fixed buffer and overflow through passOn() into pending_, because
 * the head must precede them and is not settled until the responder has returned. finish() then
 * drains the unread request body and writes the head, the pending pieces and the buffered tail, in
 * that order. The drain comes first because it may decide that the connection closes, which the
 * head has to announce.
 */
#include "server/response_writer.h"

#include <charconv>
#include <cstring>

#include "server/body_reader.h"
#include "server/framing.h"
#include "server/output_buffer.h"
#include "server/token.h"

namespace server {

namespace {

// A valid non-negative decimal "Content-Length" value, or -1.
std::int64_t parseLength(std::string_view value) {
    if (value.empty()) return -1;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars accepts a minus sign, hence the test for n < 0. "12a" fails because parsing stops
    // before the end.
    if (ec != std::errc() || end != value.data() + value.size() || n < 0) return -1;
    return n;
}

void appendField(OutputBuffer& out, std::string_view name, std::string_view value) {
    char* at = out.reserve(name.size() + value.size() + 4);
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = ':';
    *at++ = ' ';
    std::memcpy(at, value.data(), value.size());
    at += value.size();
    *at++ = '\r';
    *at++ = '\n';
    out.commit(name.size() + value.size() + 4);
}

} // namespace

ResponseWriter::ResponseWriter(Request& request, OutputBuffer& out)
    : request_(request), out_(out), headRequest_(request.method == "HEAD") {
    // The clear-text HTTP/2 preface is answered once and the connection ends.
    closeAfterReply_ = request.h2Preface;
}

// The first call wins; 0 stands for not yet set. The declared length is taken from the header as
// it is at this moment.
void ResponseWriter::setStatus(int code) {
    if (status_ != 0) return;
    status_ = code;
    if (auto length = header_.get("Content-Length")) declared_ = parseLength(*length);
}

// With 10 bytes of room left, a 25-byte write fills those 10, passes the full buffer on and keeps
// the other 15 if they fit. Bytes too many for an empty buffer bypass it. A write that exactly
// fills the room stays buffered.
ResponseWriter::WriteResult ResponseWriter::writeBody(std::string_view bytes) {
    if (status_ == 0) setStatus(200);
    // Once the responder has begun its answer, the interim 100 answer is not sent.
    if (request_.body) request_.body->disarmContinue();
    written_ += static_cast<std::int64_t>(bytes.size());
    std::size_t total = bytes.size();
    while (bytes.size() > kResponseBufferBytes - buffered_) {
        if (buffered_ == 0) {
            passOn(bytes);
            return {total, false};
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
    return {total, false};
}

void ResponseWriter::passOn(std::string_view bytes) {
    if (!composed_) {
        // The head is composed now; it is written once the responder has returned and the
        // unread request body has been dealt with, so it is built from what is known here.
        composed_ = true;
        // False while the responder still runs: more bytes may follow, so firstBodyBytes_ must not
        // become a Content-Length.
        finishedAtCompose_ = handlerFinished_;
        firstBodyBytes_ = bytes.size();
        if (request_.body) request_.body->disarmContinue();
    }
    if (headWritten_) {
        appendBody(bytes);
        return;
    }
    pending_.append(bytes);
    pendingSizes_.push_back(bytes.size());
}

void ResponseWriter::appendBody(std::string_view bytes) {
    if (headRequest_) return;
    if (!chunking_) {
        out_.append(bytes);
        return;
    }
    // A chunk of size zero would end the body early. Sixteen bytes go out as "10", CRLF, the
    // bytes, CRLF.
    if (bytes.empty()) return;
    char size[20];
    std::size_t n = formatHex(bytes.size(), size);
    out_.append({size, n});
    out_.append(kCrLf);
    out_.append(bytes);
    out_.append(kCrLf);
}

Task<void> ResponseWriter::finish() {
    handlerFinished_ = true;
    if (status_ == 0) setStatus(200);
    // The last pass-on: whatever the response buffer holds. It stays where it is until the
    // head has been written in front of it.
    std::size_t tail = buffered_;
    buffered_ = 0;
    // Nothing was passed on before, so the tail is the whole body and its size can serve as
    // Content-Length.
    if (!composed_) {
        composed_ = true;
        finishedAtCompose_ = true;
        firstBodyBytes_ = tail;
        if (request_.body) request_.body->disarmContinue();
    }
    if (!headWritten_) {
        co_await discardUnreadBody();
        writeHead();
    }
    if (tail > 0) appendBody({buffer_, tail});
    if (chunking_ && !headRequest_) out_.append(kLastChunk);
}

Task<void> ResponseWriter::discardUnreadBody() {
    // Whether the peer will hear that the connection closes is settled before the body is read.
    bool lengthDelimited = headRequest_ || declared_ >= 0 || (finishedAtCompose_ && willAddLength());
    bool keepAliveWish = false;
    bool closeWish = request_.close;
    if (auto connection = request_.fields.first("Connection")) {
        keepAliveWish = request_.version.is10() && hasToken(*connection, "keep-alive");
        closeWish = closeWish || hasToken(*connection, "close");
    }
    if (keepAliveWish && lengthDelimited) {
        if (!header_.has("Connection")) addedConnection_ = "keep-alive";
    } else if (!request_.version.atLeast11() || closeWish) {
        closeAfterReply_ = true;
    }
    if (auto connection = header_.get("Connection"); connection && *connection == "close")
        closeAfterReply_ = true;
    BodyReader* body = request_.body;
    // The peer may still be holding its body back, so waiting for it could stall; closing skips
    // the drain below.
    if (request_.expectContinue && body && !body->atEnd()) closeAfterReply_ = true;

    if (!request_.hasBody() || closeAfterReply_ || !body) co_return;
    bool tooLarge = false;
    if (body->framing() == BodyFraming::Length && body->remaining() >= kDiscardBeforeHead) {
        tooLarge = true;
    } else {
        BodyRead r = co_await body->discard(kDiscardBeforeHead + 1);
        if (r.failed) closeAfterReply_ = true;
        else if (!r.ended && r.bytes >= kDiscardBeforeHead + 1) tooLarge = true;
    }
    if (tooLarge) {
        bodyLimitHit_ = true;
        closeAfterReply_ = true;
        // The responder's own field gives way to the close. writeHead() alone would not add
        // "close" for a 1.0 peer.
        header_.remove("Connection");
        addedConnection_ = "close";
    }
}

// For a HEAD request with no bytes written, the size a GET would have is unknown, so no length is
// claimed. Other empty answers get 0.
bool ResponseWriter::willAddLength() const {
    return !header_.has("Content-Length") && !header_.has("Transfer-Encoding") &&
           (!headRequest_ || firstBodyBytes_ > 0);
}

void ResponseWriter::writeHead() {
    headWritten_ = true;
    bool addLength = finishedAtCompose_ && willAddLength();
    if (addLength) declared_ = static_cast<std::int64_t>(firstBodyBytes_);

    // Body delimiting.
    if (headRequest_ || declared_ >= 0) {
        header_.remove("Transfer-Encoding");
    } else if (request_.version.atLeast11()) {
        chunking_ = true;
        header_.remove("Content-Length");
    } else {
        // A peer below 1.1 is not sent chunks, so the end of the stream marks the end of the body.
        untilClose_ = true;
        closeAfterReply_ = true;
    }

    // Connection on close.
    auto connection = header_.get("Connection");
    if (closeAfterReply_ && !(connection && hasToken(*connection, "close"))) {
        header_.remove("Connection");
        if (request_.version.atLeast11()) addedConnection_ = "close";
        // A connection that is about to close promises no keep-alive.
        else if (addedConnection_ == "keep-alive") addedConnection_ = {};
    }

    std::string_view reason = reasonPhrase(status_);
    // Nine bytes of version, at most ten digits and a space take 20 of the 64; the reason is
    // appended separately and needs no room here.
    char line[64];
    std::size_t n = 0;
    std::string_view proto = request_.version.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ";
    std::memcpy(line, proto.data(), proto.size());
    n += proto.size();
    n += formatDecimal(static_cast<std::uint64_t>(status_ < 0 ? 0 : status_), line + n);
    line[n++] = ' ';
    out_.append({line, n});
    out_.append(reason);
    out_.append(kCrLf);

    header_.forEachSorted([this](const HeaderMap::Field& f) { appendField(out_, f.name, f.value); });
    appendField(out_, "Date", currentHttpDate());
    if (addLength) {
        char digits[20];
        appendField(out_, "Content-Length", {digits, formatDecimal(firstBodyBytes_, digits)});
    }
    if (!addedConnection_.empty()) appendField(out_, "Connection", addedConnection_);
    if (chunking_) appendField(out_, "Transfer-Encoding", "chunked");
    out_.append(kCrLf);

    std::size_t at = 0;
    // Pieces of 5 and 3 bytes are cut at offsets 0 and 5; with chunking each becomes its own
    // chunk.
    for (std::size_t size : pendingSizes_) {
        appendBody(std::string_view(pending_).substr(at, size));
        at += size;
    }
    pending_.clear();
    pendingSizes_.clear();
}

// Final only once finish() has completed, since the drain and the head can still change the close
// flag and the length. bytesWritten also counts bytes that a HEAD answer drops.
FinishOutcome ResponseWriter::outcome() const {
    FinishOutcome o;
    o.closeAfterReply = closeAfterReply_;
    o.bodyLimitHit = bodyLimitHit_;
    o.declaredLength = declared_;
    o.bytesWritten = written_;
    o.status = status_;
    return o;
}

} // namespace server
