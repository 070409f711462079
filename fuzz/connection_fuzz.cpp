// SPDX-License-Identifier: Apache-2.0
// A peer's bytes, in pieces of a size the input chooses, served by the real connection and the
// real router. Serving must end when the peer's stream ends, without a crash or a leak, and:
//   - every dispatched request gets exactly one answer and the answers come in order (each
//     answer carries the number its request got when it was dispatched); an answer that was
//     not dispatched (a refusal, 417) can only be the last; an interim 100 only comes before
//     the answer of a request that was dispatched;
//   - no byte of a body is ever read as a request, and nothing is taken from the peer beyond the
//     read buffer and the head budget.
//
// Byte 0 picks the piece size and the mode (and, when its high four bits are set, heads that
// reach the budget). In the raw mode the rest is what the peer sends. In
// the framed mode the rest describes requests that the harness writes out itself, each with its
// record number in "X-Rec" and a body that is framed correctly (or broken where it is framed),
// and that holds a request of its own marked "X-Rec: smuggled": the harness knows where each
// head starts, so it can tell a body byte read as a request from a head.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "io/stream.h"
#include "router/router.h"

#include "support/health_routes.h"
#include "input_cursor.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::size_t kReadBuffer = 4096;

class FuzzStream final : public io::Stream {
  public:
    FuzzStream(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}

    io::IoResult tryRead(std::span<char> into) override {
        std::size_t n = std::min<std::size_t>({input_.size(), into.size(), piece_});
        input_.copy(into.data(), n);
        input_.remove_prefix(n);
        taken += n;
        return {static_cast<ssize_t>(n), 0};
    }
    io::IoResult tryWrite(std::span<const char> from) override {
        written.append(from.data(), from.size());
        return {static_cast<ssize_t>(from.size()), 0};
    }
    bool waitReadable(std::coroutine_handle<>) override { return false; }
    bool waitWritable(std::coroutine_handle<>) override { return false; }
    void waitFor(std::chrono::milliseconds, std::coroutine_handle<> h) override { h.resume(); }
    void shutdownWrite() override {}
    std::string peerAddress() const override { return "192.0.2.1:1"; }

    std::string written;
    std::size_t taken = 0;

  private:
    std::string_view input_;
    std::size_t piece_;
};

// Numbers each dispatched request in its answer, then lets the real dispatcher answer it.
class Recorder final : public http::Handler {
  public:
    struct Call {
        bool head = false;
        std::string record; // the request's "X-Rec", "" when it has none
        std::size_t taken = 0;
    };

    Recorder(http::Handler& inner, const FuzzStream& stream) : inner_(inner), stream_(stream) {}

    io::Task<void> serve(http::ResponseWriter& w, const http::Request& r) override {
        Call call;
        call.head = r.method == "HEAD";
        call.record = r.fields.first("X-Rec").value_or("");
        call.taken = stream_.taken;
        calls.push_back(call);
        w.header().set("X-Seq", std::to_string(calls.size() - 1));
        co_await inner_.serve(w, r);
    }

    std::vector<Call> calls;

  private:
    http::Handler& inner_;
    const FuzzStream& stream_;
};

std::size_t headerEnd(std::string_view s, std::size_t from) {
    std::size_t end = s.find("\r\n\r\n", from);
    check(end != std::string_view::npos);
    return end + 4;
}

// Walks the answers: each dispatched request's in turn, then at most one that was not.
void checkAnswers(std::string_view out, const std::vector<Recorder::Call>& calls) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::size_t at = 0;
    std::size_t seq = 0;
    bool interim = false;
    while (at < out.size()) {
        std::string_view rest = out.substr(at);
        check(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "));
        if (rest.starts_with(kContinue)) {
            check(seq < calls.size() && !interim);
            interim = true;
            at += kContinue.size();
            continue;
        }
        std::size_t bodyAt = headerEnd(out, at);
        std::string_view head = out.substr(at, bodyAt - at);
        long length = -1;
        bool chunked = false;
        long number = -1;
        for (std::size_t line = head.find("\r\n") + 2; line + 2 < head.size();) {
            std::size_t eol = head.find("\r\n", line);
            std::string_view field = head.substr(line, eol - line);
            line = eol + 2;
            if (field.starts_with("Content-Length: ")) length = std::stol(std::string(field.substr(16)));
            if (field == "Transfer-Encoding: chunked") chunked = true;
            if (field.starts_with("X-Seq: ")) number = std::stol(std::string(field.substr(7)));
        }
        if (number < 0) {
            // Not dispatched: a raw refusal, whose body runs to the end, or a 417 of no body.
            check(seq == calls.size());
            check(length < 0 || static_cast<std::size_t>(length) == out.size() - bodyAt);
            return;
        }
        check(static_cast<std::size_t>(number) == seq && seq < calls.size());
        interim = false;
        if (calls[seq].head) {
            at = bodyAt;
        } else if (length >= 0) {
            check(bodyAt + static_cast<std::size_t>(length) <= out.size());
            at = bodyAt + static_cast<std::size_t>(length);
        } else if (chunked) {
            at = bodyAt;
            for (;;) {
                std::size_t eol = out.find("\r\n", at);
                check(eol != std::string_view::npos);
                std::size_t size = std::stoul(std::string(out.substr(at, eol - at)), nullptr, 16);
                at = eol + 2 + size + 2;
                check(at <= out.size());
                if (size == 0) break;
            }
        } else {
            at = out.size(); // an HTTP/1.0 body that runs to the end of the connection
        }
        ++seq;
    }
    check(seq == calls.size());
}

// --- The framed mode ---

struct Framed {
    std::string bytes;
    std::vector<std::size_t> starts; // where each record's head begins
};

constexpr std::string_view kSmuggled = "GET /health HTTP/1.1\r\nHost: s\r\nX-Rec: smuggled\r\n\r\n";

std::string chunked(std::string_view body, InputCursor& in, bool broken) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t size = std::min<std::size_t>(body.size() - at, 1 + in.byte() % 32);
        char line[32];
        std::snprintf(line, sizeof line, "%zx%s\r\n", size, (size & 1) ? ";e=1" : "");
        out += line;
        out.append(body.substr(at, size));
        at += size;
        // The data of a chunk must be followed by exactly CR LF: anything else fails the read
        // right there, before a byte after it is taken as chunk data.
        out += broken && at == body.size() ? "XX" : "\r\n";
    }
    out += (in.byte() & 1) ? "0\r\nT: 1\r\n\r\n" : "0\r\n\r\n";
    return out;
}

// `nearBudget` lets heads grow to the head budget: a megabyte each, so only a few inputs do.
Framed frame(InputCursor in, bool nearBudget) {
    static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "CONNECT"};
    static constexpr std::string_view kTargets[] = {
        "/health", "//health?q", "/a/../health", "*", "http://h/health", "/nothing", "/%2e%2e/x", "/health/"};
    Framed f;
    for (int record = 0; record < 16 && !in.empty(); ++record) {
        std::uint8_t a = in.byte();
        std::uint8_t b = in.byte();
        std::string_view method = kMethods[a % std::size(kMethods)];
        std::string_view target = kTargets[(a >> 3) % std::size(kTargets)];
        bool v10 = b & 1;
        std::string head = std::string(method) + " " + std::string(target) +
                           (v10 ? " HTTP/1.0" : " HTTP/1.1") +
                           "\r\nHost: x\r\nX-Rec: " + std::to_string(record) + "\r\n";
        if (b & 2) head += v10 ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        if (b & 4) head += "Expect: 100-continue\r\n";
        if (b & 8) {
            // A field of the peer's own bytes; with no line end in it, it cannot end the head.
            std::string_view raw = in.bytes(in.byte() % 24);
            std::string line(raw);
            std::replace(line.begin(), line.end(), '\r', ' ');
            std::replace(line.begin(), line.end(), '\n', ' ');
            head += line + "\r\n";
        }
        if (nearBudget && (b & 16) && f.bytes.size() < 2 * http::kHeadBudget) {
            // Around the head budget: the head may just fit or just not.
            std::size_t pad = http::kHeadBudget - head.size() - 16 + in.byte() % 32;
            head += "X-Pad: " + std::string(pad, 'p') + "\r\n";
        }
        std::string body;
        int bodyKind = (b >> 5) & 3;            // none, length, chunked, chunked and broken
        if (v10 && bodyKind >= 2) bodyKind = 1; // 1.0 ignores Transfer-Encoding
        if (bodyKind != 0) {
            std::string content = std::string(kSmuggled) + std::string(in.bytes(in.byte() % 48));
            if (bodyKind == 1) {
                head += "Content-Length: " + std::to_string(content.size()) + "\r\n";
                body = content;
            } else {
                head += "Transfer-Encoding: chunked\r\n";
                body = chunked(content, in, bodyKind == 3);
            }
        }
        if (method == "POST" && (a & 0x80)) body += "\r\n";
        f.starts.push_back(f.bytes.size());
        f.bytes += head + "\r\n" + body;
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const router::Router& routes = healthRoutes();
    static router::Dispatcher dispatcher(routes);
    if (size == 0) return 0;
    static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 64, 512, 4096};
    std::size_t piece = kPieces[data[0] & 7];
    bool framedMode = data[0] & 8;

    Framed framed;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (framedMode) {
        framed = frame({data + 1, size - 1}, (data[0] & 0xF0) == 0xF0);
        input = framed.bytes;
        // A head near the budget comes in pieces of the read buffer's size, or it takes a
        // million reads.
        if (input.size() > 65536) piece = kReadBuffer;
    }
    FuzzStream stream(input, piece);
    Recorder recorder(dispatcher, stream);
    io::Task<void> serving = http::serveConnection(stream, recorder);
    serving.start();
    check(serving.done());
    checkAnswers(stream.written, recorder.calls);
    if (!framedMode) return 0;

    // Every request seen began where a head was written, in order, and none before its head
    // had arrived whole: the read buffer is all the server may hold beyond it.
    std::size_t next = 0; // the record whose head would be read next
    for (const Recorder::Call& call : recorder.calls) {
        check(!call.record.empty() && call.record != "smuggled");
        std::size_t record = std::stoul(call.record);
        // After each request either the next one is read or the connection ends: none is skipped.
        check(record == next && record < framed.starts.size());
        std::size_t headEnd = framed.bytes.find("\r\n\r\n", framed.starts[record]) + 4;
        check(call.taken <= headEnd + kReadBuffer);
        next = record + 1;
    }
    // Whatever ended the connection, it read no further than one head budget past the head
    // that came next, and the read buffer's worth before that.
    std::size_t nextStart = next < framed.starts.size() ? framed.starts[next] : framed.bytes.size();
    check(stream.taken <= nextStart + kReadBuffer + http::kHeadBudget);
    return 0;
}
