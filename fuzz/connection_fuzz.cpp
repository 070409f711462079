// Arbitrary bytes from a peer, in pieces of a size the input chooses, served by the real router:
// serving must end (the peer's stream ends with the input) without a crash or a leak, and every
// answer must begin with a status line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "io/stream.h"
#include "router/router.h"

namespace {

void handleHealth(http::ResponseWriter& w, const http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.setStatus(200);
    w.writeBody(R"({"success":true})");
}

class FuzzStream final : public io::Stream {
public:
    FuzzStream(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}

    io::IoResult tryRead(std::span<char> into) override {
        std::size_t n = std::min<std::size_t>({input_.size(), into.size(), piece_});
        input_.copy(into.data(), n);
        input_.remove_prefix(n);
        return {static_cast<ssize_t>(n), 0};
    }
    io::IoResult tryWrite(std::span<const char> from) override {
        if (written.size() < 1 << 16) written.append(from.data(), std::min<std::size_t>(from.size(), 1 << 16));
        return {static_cast<ssize_t>(from.size()), 0};
    }
    bool waitReadable(std::coroutine_handle<>) override { return false; }
    bool waitWritable(std::coroutine_handle<>) override { return false; }
    void waitFor(std::chrono::milliseconds, std::coroutine_handle<> h) override { h.resume(); }
    void shutdownWrite() override {}
    std::string peerAddress() const override { return "192.0.2.1:1"; }

    std::string written;

private:
    std::string_view input_;
    std::size_t piece_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static router::Router* routes = [] {
        auto* r = new router::Router;
        r->handle("/health", handleHealth);
        r->freeze();
        return r;
    }();
    static router::Dispatcher dispatcher(*routes);
    if (size == 0) return 0;
    std::size_t piece = 1 + data[0] % 64;
    FuzzStream stream({reinterpret_cast<const char*>(data) + 1, size - 1}, piece);
    io::Task<void> serving = http::serveConnection(stream, dispatcher);
    serving.start();
    if (!serving.done()) __builtin_trap();
    if (!stream.written.empty() && stream.written.rfind("HTTP/1.", 0) != 0) __builtin_trap();
    return 0;
}
