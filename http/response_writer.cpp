// SPDX-License-Identifier: Apache-2.0
#include "http/response_writer.h"

#include <charconv>
#include <cstring>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/token.h"
#include "io/output_buffer.h"

namespace http {

namespace {

// A valid non-negative decimal "Content-Length" value, or -1.
std::int64_t parseLength(std::string_view value) {
    if (value.empty()) return -1;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 0) return -1;
    return n;
}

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

void ResponseWriter::setStatus(int code) {
    if (status_ != 0) return;
    status_ = code;
    if (auto length = header_.get("Content-Length")) declared_ = parseLength(*length);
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
            frameBody(passedOn_, bytes);
            return accepted;
        }
        std::size_t room = kResponseBufferBytes - buffered_;
        std::memcpy(buffer_ + buffered_, bytes.data(), room);
        bytes.remove_prefix(room);
        buffered_ = 0;
        frameBody(passedOn_, {buffer_, kResponseBufferBytes});
    }
    std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return accepted;
}

template <typename Sink> void ResponseWriter::frameBody(Sink& to, std::string_view bytes) const {
    if (request_.method == "HEAD") return;
    if (!chunked()) {
        to.append(bytes);
        return;
    }
    if (bytes.empty()) return;
    char size[20];
    to.append(std::string_view(size, formatHex(bytes.size(), size)));
    to.append(kCrLf);
    to.append(bytes);
    to.append(kCrLf);
}

io::Task<void> ResponseWriter::finish() {
    if (status_ == 0) setStatus(200);
    if (request_.body) request_.body->disarmContinue();
    const bool head = request_.method == "HEAD";
    header_.forEach([this](const HeaderMap::Field& f) {
        if (equalsIgnoreCase(f.name, "Content-Length"))
            length_ = f.value;
        else if (equalsIgnoreCase(f.name, "Transfer-Encoding"))
            coding_ = f.value;
        else if (equalsIgnoreCase(f.name, "Connection"))
            connection_ = f.value;
    });
    // Nothing passed on: the whole body is in the buffer, and its size can lead it.
    addLength_ =
        written_ == static_cast<std::int64_t>(buffered_) && !length_ && !coding_ && (!head || buffered_ > 0);
    if (addLength_) declared_ = static_cast<std::int64_t>(buffered_);

    // The head reader leaves `close` unset on HTTP/1.0 only when the peer asked to keep the
    // connection; that takes a body whose end the peer can find without a close.
    bool keepsAlive = request_.version.atLeast11()
                          ? !request_.close
                          : request_.version.is10() && !request_.close && (head || declared_ >= 0);
    BodyReader* body = request_.body;
    if (!keepsAlive || (connection_ && *connection_ == "close") ||
        (request_.expectContinue && body && !body->atEnd()))
        close_ = true;
    // Whether the peer will hear that the connection closes is settled before the body is read.
    if (request_.hasBody() && !close_ && body) return discardThenWrite();
    writeAnswer();
    return io::Task<void>::finished();
}

io::Task<void> ResponseWriter::discardThenWrite() {
    BodyReader& body = *request_.body;
    // A declared length of kDiscardBeforeHead or more is too large without a byte read; other
    // bodies may take one byte more than that, and a chunked one that ends with that byte fits.
    bool tooLarge = body.declaredOver(kDiscardBeforeHead - 1);
    if (!tooLarge) {
        Discarded d = co_await body.discardWithin(kDiscardBeforeHead + 1);
        if (d.failed)
            close_ = true;
        else
            tooLarge = d.overLimit && !d.ended;
    }
    if (tooLarge) {
        bodyLimitHit_ = true;
        close_ = true;
    }
    writeAnswer();
}

void ResponseWriter::writeAnswer() {
    const bool chunks = chunked();
    const bool is11 = request_.version.atLeast11();
    // Only one way of delimiting the body goes out.
    std::optional<std::string_view> dropped[2];
    if (chunks)
        dropped[0] = length_;
    else if (declared_ >= 0 || request_.method == "HEAD")
        dropped[0] = coding_;

    // The handler's own "close" stands, unless a body too large to discard closes the connection;
    // any other Connection field it set gives way to the server's.
    std::string_view addedConnection;
    if (!close_) {
        if (!is11 && !connection_) addedConnection = "keep-alive";
    } else if (bodyLimitHit_ || !(connection_ && hasToken(*connection_, "close"))) {
        dropped[1] = connection_;
        // An HTTP/1.0 peer closes by default and is told only when its wish to keep the
        // connection is refused over a body too large to discard.
        if (is11 || bodyLimitHit_) addedConnection = "close";
    }

    std::string_view reason = reasonPhrase(status_);
    char* start = out_.reserve(kHeadOverhead + reason.size() + header_.framedSize());
    char* at = put(start, is11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    at += formatDecimal(static_cast<std::uint64_t>(status_ < 0 ? 0 : status_), at);
    *at++ = ' ';
    at = put(at, reason);
    at = put(at, kCrLf);
    // A dropped field is told by where its value lies: the map holds one field of a name.
    header_.forEachSorted([&at, &dropped](const HeaderMap::Field& f) {
        for (const std::optional<std::string_view>& d : dropped)
            if (d && d->data() == f.value.data()) return;
        at = putField(at, f.name, f.value);
    });
    // A date is always kHttpDateBytes long: copied as that many, not as a size read at run time.
    at = put(at, "Date: ");
    std::memcpy(at, currentHttpDate().data(), kHttpDateBytes);
    at = put(at + kHttpDateBytes, kCrLf);
    if (addLength_) {
        char digits[20];
        at = putField(at, "Content-Length", {digits, formatDecimal(buffered_, digits)});
    }
    if (!addedConnection.empty()) at = putField(at, "Connection", addedConnection);
    if (chunks) at = putField(at, "Transfer-Encoding", "chunked");
    at = put(at, kCrLf);
    out_.commit(static_cast<std::size_t>(at - start));

    out_.append(passedOn_);
    frameBody(out_, {buffer_, buffered_});
    if (chunks) out_.append(kLastChunk);
}

} // namespace http
