#include "http/connection.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/head_parser.h"
#include "http/refusals.h"
#include "http/response_writer.h"
#include "http/token.h"
#include "http/wire.h"
#include "io/buffer_pool.h"
#include "logging/logger.h"

namespace http {

namespace {

enum class Ending : std::uint8_t {
    Keep,      // wait for the next request
    Silent,    // close at once, writing nothing more
    Immediate, // send what is pending, then close
    Complete,  // the same, with all the peer sent read: it has nothing more to send
    Graceful,  // send what is pending, shut down sending, wait, then close
};

// Head storage is lent from a per-thread pool while a connection has requests to read: a
// connection that waits between requests holds none, and a warm worker serves a request without
// allocating.
class StorageLease {
public:
    StorageLease() = default;
    ~StorageLease() { giveBack(); }
    StorageLease(const StorageLease&) = delete;
    StorageLease& operator=(const StorageLease&) = delete;

    // Takes a storage from the pool, unless one is held already.
    void take() {
        if (held_) return;
        held_ = true;
        if (!pool().empty()) {
            storage_ = std::move(pool().back());
            pool().pop_back();
        }
    }
    // Gives the storage back; a storage that grew for a huge head goes back to the heap instead.
    void giveBack() noexcept {
        if (!held_) return;
        held_ = false;
        if (storage_.capacity() <= kKeptCapacity && pool().size() < kKeptStorages) {
            storage_.clear();
            // A pool that cannot grow lets the storage go.
            try {
                pool().push_back(std::move(storage_));
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        std::string().swap(storage_);
    }
    // Gives back a storage that grew for a huge head as soon as its request is done.
    void trim() noexcept {
        if (storage_.capacity() > kKeptCapacity) giveBack();
    }
    // The same string whether held or not: a head reader keeps a reference to it.
    std::string& get() { return storage_; }
    static void releaseAll() noexcept {
        pool().clear();
        pool().shrink_to_fit();
    }

private:
    static constexpr std::size_t kKeptCapacity = 16384;
    static constexpr std::size_t kKeptStorages = 1024;
    static std::vector<std::string>& pool() {
        thread_local std::vector<std::string> storages;
        return storages;
    }
    std::string storage_;
    bool held_ = false;
};

std::string currentTrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
    std::string trace;
    for (int i = 0; i < n; ++i) {
        if (i > 0) trace += '\n';
        trace += names ? names.get()[i] : "?";
        if (trace.size() >= kTraceLimit) break;
    }
    if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
    return trace;
}

void logHandlerFailure(io::Stream& stream, std::string_view what) {
    logging::Logger::process().print(
        logging::format("http: panic serving %v: %v\n%s", {stream.peerAddress(), what, currentTrace()}));
}

// Called in a catch block: logs the handler's failure being handled.
void logCurrentHandlerFailure(io::Stream& stream) {
    try {
        throw;
    } catch (const std::exception& e) {
        logHandlerFailure(stream, e.what());
    } catch (...) {
        logHandlerFailure(stream, "unknown failure");
    }
}

// After the answer, what remains of the request body is read on and thrown away within a limit,
// or given up. Whether there is anything to read is known without reading.
bool bodyNeedsClosing(const Request& request, const BodyReader& body) {
    if (body.atEnd() || body.failed() || !request.hasBody()) return false;
    return !(request.close && body.framing() != BodyFraming::Chunked);
}

// Returns whether the body was given up.
io::Task<bool> closeBody(BodyReader& body) {
    if (body.framing() == BodyFraming::Length && body.remaining() > kDiscardAfterAnswer) co_return true;
    BodyRead r = co_await body.discard(kDiscardAfterAnswer);
    co_return r.bytes >= kDiscardAfterAnswer;
}

// What the connection does with the head reader's verdict on a finished head: Keep when the
// head was accepted; otherwise the refusal is queued and the ending says how the connection closes.
Ending headVerdict(Wire& wire, const HeadParser::Result& result, std::size_t budget) {
    if (result.status == HeadParser::Status::Done) return Ending::Keep;
    if (budget == 0) {
        wire.out().append(kHeadTooLarge);
        return Ending::Graceful;
    }
    wire.out().append(refusalFor(result.error));
    return Ending::Immediate;
}

// Reads the rest of a request head into `request`, once the bytes that were buffered have left it
// incomplete; `budget` is what the head may still take from the peer.
io::Task<Ending> readHead(Wire& wire, HeadParser& parser, Request& request, std::size_t budget) {
    HeadParser::Result result;
    for (;;) {
        // Once the budget is spent, the peer's stream counts as ended for this head.
        io::IoResult got = co_await wire.fill(budget);
        if (got.bytes > 0) {
            budget -= static_cast<std::size_t>(got.bytes);
            result = parser.feed(wire.buffered(), request);
            wire.consume(result.consumed);
            if (result.status != HeadParser::Status::Incomplete) break;
            continue;
        }
        if (got.failed()) co_return Ending::Silent;
        bool started = parser.endOfStream();
        if (budget == 0) {
            wire.out().append(kHeadTooLarge);
            co_return Ending::Graceful;
        }
        if (!started) co_return Ending::Silent;
        wire.out().append(kMalformedHead);
        co_return Ending::Immediate;
    }
    co_return headVerdict(wire, result, budget);
}

// What refusesExpectation does with a request that has an Expect field.
[[gnu::noinline]] bool judgeExpectation(std::string_view expect, Request& request, BodyReader& body,
                                        ResponseWriter& writer) {
    if (hasToken(expect, "100-continue")) {
        if (request.version.atLeast11() && request.hasBody()) {
            request.expectContinue = true;
            body.armContinue();
        }
        return false;
    }
    if (expect.empty()) return false;
    writer.header().set("Connection", "close");
    writer.setStatus(417);
    return true;
}

// An "Expect" value other than "100-continue" is refused with 417, which the caller finishes;
// "100-continue" arms the interim answer for a request that has a body. Only the first Expect
// value counts. Returns whether the request is refused. A request without the field, nearly
// every one, is told apart where this is called.
[[gnu::always_inline]] inline bool refusesExpectation(Request& request, BodyReader& body,
                                                      ResponseWriter& writer) {
    std::optional<std::string_view> expect = request.fields.first("Expect");
    return expect && judgeExpectation(*expect, request, body, writer);
}

// How the connection goes on once the answer has been framed and the body closed. Taken in
// whole by both ways of serving, where much of it folds away.
[[gnu::always_inline]] inline Ending endingAfterAnswer(Wire& wire, const Request& request,
                                                       const BodyReader& body, const ResponseWriter& writer,
                                                       bool givenUp) {
    FinishOutcome o = writer.outcome();
    bool lengthBroken = request.method != "HEAD" && o.declaredLength >= 0 && statusAllowsBody(o.status) &&
                        o.bytesWritten != o.declaredLength;
    // A body whose framing broke leaves no way to find the next request.
    if (o.closeAfterReply || lengthBroken || wire.firstWriteError() != 0 || givenUp || body.failed()) {
        if (o.bodyLimitHit || givenUp) return Ending::Graceful;
        // Unread body bytes, or a pipelined request already buffered: the peer did send more.
        bool allRead = (!request.hasBody() || body.atEnd()) && wire.buffered().empty();
        return allRead ? Ending::Complete : Ending::Immediate;
    }
    return Ending::Keep;
}

// Runs a task that does not wait (the finish step of a request without a body, or a handler
// that answers at once) to its end.
void runAtOnce(io::Task<void> task) {
    task.start();
    task.result();
}

// Answers a request that has no body, whose head was read whole and whose handler answers at
// once: nothing can wait, so its body reader and response writer live on this stack.
Ending answerAtOnce(Wire& wire, Handler& handler, bool& previousPost, Request& request) {
    previousPost = request.method == "POST";
    // A declared length of 0 is only ever framed as no body.
    BodyReader body(wire, BodyFraming::None, 0);
    request.body = &body;
    ResponseWriter writer(request, wire.out());
    if (refusesExpectation(request, body, writer)) {
        runAtOnce(writer.finish());
        return Ending::Immediate;
    }
    try {
        runAtOnce(handler.serve(writer, request));
    } catch (...) {
        logCurrentHandlerFailure(wire.stream());
        return Ending::Immediate;
    }
    runAtOnce(writer.finish());
    return endingAfterAnswer(wire, request, body, writer, false);
}

// Serves one request, from its head to the decision whether the connection carries another,
// once the bytes that were buffered have been fed to `parser` with `result`; `budget` is what
// the head may still take from the peer.
io::Task<Ending> serveRequest(Wire& wire, Handler& handler, bool& previousPost, HeadParser& parser,
                              Request& request, HeadParser::Result result, std::size_t budget) {
    Ending head = Ending::Keep;
    if (result.status == HeadParser::Status::Incomplete)
        head = co_await readHead(wire, parser, request, budget);
    else
        head = headVerdict(wire, result, budget);
    if (head != Ending::Keep) co_return head;
    previousPost = request.method == "POST";

    BodyReader body(wire, request.framing, request.declaredLength);
    request.body = &body;
    ResponseWriter writer(request, wire.out());

    if (refusesExpectation(request, body, writer)) {
        co_await writer.finish();
        if (bodyNeedsClosing(request, body)) co_await closeBody(body);
        co_return Ending::Immediate;
    }

    bool failed = false;
    try {
        co_await handler.serve(writer, request);
    } catch (...) {
        failed = true;
        logCurrentHandlerFailure(wire.stream());
    }
    if (failed) {
        // The failed response is dropped; answers already queued before it still leave. No
        // interim answer goes out for a request that is being abandoned.
        body.disarmContinue();
        if (bodyNeedsClosing(request, body)) co_await closeBody(body);
        co_return Ending::Immediate;
    }

    co_await writer.finish();
    bool givenUp = bodyNeedsClosing(request, body) && co_await closeBody(body);
    co_return endingAfterAnswer(wire, request, body, writer, givenUp);
}

// Where answering the requests that need no wait left the connection.
enum class Pause : std::uint8_t {
    Idle,   // at a request boundary with nothing buffered, and nothing more has come
    Closed, // the peer's stream ended, or a read failed, at a request boundary
    Serve,  // a request is served by waiting: its head is not whole, it has a body, or its
            // handler may wait; what was fed of its head is in the turn
    Flush,  // the answers wait for the peer to take them
    End,    // a request ends the connection: the turn says how
};

// What a turn of answering without waiting hands on to the coroutine that serves the connection.
struct Turn {
    HeadParser::Result result; // of the head a Serve pause stopped at
    std::size_t budget = 0;    // what that head may still take from the peer
    Ending ending = Ending::Keep;
};

// Everything that serves one connection for a run of requests. One storage, head reader and
// request serve every request of the run; the head reader fills every field of the request but
// the two the connection sets itself.
struct Run {
    explicit Run(io::Stream& stream) : wire(stream), parser(storage.get()) {}
    Wire wire;
    StorageLease storage;
    HeadParser parser;
    Request request;
};

// After an answer that keeps the connection: answers to pipelined requests may share a write,
// but none waits behind a read that could block. Returns whether the answers wait for the peer
// to take them.
[[gnu::always_inline]] inline bool answersWaitForThePeer(Wire& wire) {
    return (wire.buffered().empty() || wire.out().size() >= io::kBlockBytes) && !wire.tryFlush();
}

// Answers requests one after the other for as long as none of them needs to wait: each head
// buffered whole (or read whole at once), without a body, whose handler answers at once. A plain
// function, so that what it keeps between two requests stays out of the coroutine's frame.
[[gnu::noinline]] Pause answerWhatNeedsNoWait(Run& run, Handler& handler, ConnectionState& state,
                                              Turn& turn) {
    Wire& wire = run.wire;
    for (;;) {
        std::size_t spent = 0;
        if (wire.buffered().empty()) {
            // A request boundary with nothing buffered: the peer's next bytes start the next
            // request. Until they come the connection holds nothing but its socket.
            io::IoResult got = wire.tryFill(kHeadBudget);
            if (got.wouldBlock()) return Pause::Idle;
            if (got.bytes <= 0) return Pause::Closed;
            spent = static_cast<std::size_t>(got.bytes);
        }
        run.storage.take();
        run.parser.restart(state.previousPost ? kLineEndsAfterPost : 0);
        run.request.expectContinue = false;
        run.request.body = nullptr;
        // A head that is buffered whole is read without waiting.
        HeadParser::Result result;
        if (std::string_view in = wire.buffered(); !in.empty()) {
            result = run.parser.feed(in, run.request);
            wire.consume(result.consumed);
        }
        if (result.status != HeadParser::Status::Done || run.request.hasBody() ||
            !handler.answersAtOnce(run.request)) {
            turn.result = result;
            turn.budget = kHeadBudget - spent;
            return Pause::Serve;
        }
        Ending ending = answerAtOnce(wire, handler, state.previousPost, run.request);
        run.storage.trim();
        if (ending != Ending::Keep) {
            turn.ending = ending;
            return Pause::End;
        }
        if (answersWaitForThePeer(wire)) return Pause::Flush;
    }
}

} // namespace

io::Task<Served> serveUntilIdle(io::Stream& stream, Handler& handler, ConnectionState& state) {
    Run run(stream);
    Wire& wire = run.wire;
    for (;;) {
        Turn turn;
        Pause pause = answerWhatNeedsNoWait(run, handler, state, turn);
        if (pause == Pause::Idle) co_return Served::Idle;
        if (pause == Pause::Closed) co_return Served::Closed;
        if (pause == Pause::Serve) {
            turn.ending = co_await serveRequest(wire, handler, state.previousPost, run.parser, run.request,
                                                turn.result, turn.budget);
            run.storage.trim();
            if (turn.ending == Ending::Keep && answersWaitForThePeer(wire)) pause = Pause::Flush;
        }
        if (pause == Pause::Flush) {
            run.storage.giveBack();
            if (!co_await wire.flush()) co_return Served::Closed;
            continue;
        }
        if (turn.ending == Ending::Keep) continue;
        run.storage.giveBack();
        if (turn.ending == Ending::Silent) co_return Served::Closed;
        if (turn.ending == Ending::Complete) stream.endAfterWrites();
        co_await wire.flush();
        if (turn.ending == Ending::Graceful && wire.firstWriteError() == 0) {
            // The peer's time to read starts once the answer has left.
            co_await wire.sent();
            stream.shutdownWrite();
            co_await io::SleepFor{stream, kGracefulCloseWait};
        }
        co_return Served::Closed;
    }
}

io::Task<void> serveConnection(io::Stream& stream, Handler& handler) {
    ConnectionState state;
    while (co_await serveUntilIdle(stream, handler, state) == Served::Idle) co_await io::WaitReadable{stream};
}

void releaseHeadStorage() noexcept { StorageLease::releaseAll(); }

} // namespace http
