// SPDX-License-Identifier: Apache-2.0
#include "referee/server_reading.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>

#include "http/body_reader.h"
#include "http/connection.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/token.h"
#include "router/router.h"
#include "support/health_routes.h"
#include "support/test_io.h"

namespace referee {

namespace {

// Runs the server's connection code in memory and turns what it dispatched and wrote into a
// Reading. Recorder notes each request and stamps its index on the answer in this field;
// parseAnswers cuts the output into answers, and readingOf joins both by that index, taking an
// answer without one for a refusal. readWithServer does this up to three times: byte by byte for
// the heads, ends and keep-alive, in the given pieces to check that the split changes nothing, and
// once more with the handler reading the bodies.
constexpr std::string_view kSequenceField = "X-Referee-Seq";

struct Dispatched {
    Message message;
    // Stays false when reading failed, stopped at the limit or still waits for bytes.
    bool bodyEnded = false; // the recorder read the body to its end
};

// Notes each request that reaches the handler and numbers its answer, then lets the real
// dispatcher answer it. With `readBodies` it first reads the body, as far as the server would
// ever take it.
class Recorder final : public http::Handler {
  public:
    Recorder(http::Handler& inner, bool readBodies) : inner_(inner), readBodies_(readBodies) {}

    // The request is recorded before anything can suspend, so one whose body never arrives still
    // shows in calls, without an answer. The number is set before the inner handler runs, because
    // that handler writes the answer.
    io::Task<void> serve(http::ResponseWriter& w, const http::Request& r) override {
        Dispatched d;
        d.message.method = r.method;
        d.message.target = r.target;
        d.message.major = r.version.major;
        d.message.minor = r.version.minor;
        std::size_t index = calls.size();
        calls.push_back(d);
        w.header().set(kSequenceField, std::to_string(index));
        if (readBodies_ && r.body != nullptr) {
            // No body the server keeps the connection after is longer than this.
            constexpr std::size_t kLimit = http::ResponseWriter::kDiscardBeforeHead + 1;
            char buffer[4096];
            std::string body;
            // Bytes are appended before the checks, so a read that brings bytes along with the end
            // loses none. An empty read also stops the loop, which would otherwise spin.
            for (;;) {
                http::BodyRead got = co_await r.body->read(buffer);
                body.append(buffer, got.bytes);
                if (got.ended) calls[index].bodyEnded = true;
                if (got.ended || got.failed || got.bytes == 0 || body.size() > kLimit) break;
            }
            calls[index].message.body = std::move(body);
        }
        co_await inner_.serve(w, r);
    }

    std::vector<Dispatched> calls;

  private:
    http::Handler& inner_;
    bool readBodies_;
};

// Idle and Closed are runs that returned; Waiting is one still suspended when the input ran out.
enum class Stop { Idle, Closed, Waiting };

struct Answer {
    int status = 0;
    std::string statusLine;
    long sequence = -1; // the request it answers; -1: none was dispatched (a refusal)
    bool announcesKeep = false;
    std::size_t takenAtWrite = 0; // input bytes read when its first byte was written
};

struct Run {
    std::vector<Dispatched> calls;
    std::vector<Answer> answers; // without interim ones
    Stop stop = Stop::Waiting;
    std::string inconsistency;
};

// Finds the first field with exactly this name, case included. The search starts at the first
// CRLF, which skips the status line. In "Content-Length: 5" the colon is at 14 and the value
// starts at 16, after one space; a field with nothing after its colon counts as absent.
std::optional<std::string_view> fieldOf(std::string_view head, std::string_view name) {
    for (std::size_t line = head.find("\r\n"); line != std::string_view::npos && line + 2 < head.size();) {
        line += 2;
        std::size_t eol = head.find("\r\n", line);
        if (eol == std::string_view::npos) eol = head.size();
        std::string_view field = head.substr(line, eol - line);
        if (field.size() > name.size() + 1 && field.substr(0, name.size()) == name &&
            field[name.size()] == ':')
            return field.substr(name.size() + 2);
        line = eol;
    }
    return std::nullopt;
}

// Splits what the server wrote into its answers.
void parseAnswers(const testing_io::MemoryStream& stream, Run& run) {
    std::string_view out = stream.output;
    std::vector<std::size_t> writeEnds;
    std::size_t total = 0;
    for (std::size_t size : stream.writeSizes)
        writeEnds.push_back(total += size);
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t headEnd = out.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) {
            run.inconsistency = "an answer's head is cut short";
            return;
        }
        headEnd += 4;
        std::string_view head = out.substr(at, headEnd - at);
        Answer a;
        a.statusLine = std::string(head.substr(0, head.find("\r\n")));
        // "HTTP/1.1 200" is 12 characters long, with the status digits at 9 to 11.
        if (a.statusLine.size() < 12 || a.statusLine.compare(0, 5, "HTTP/") != 0) {
            run.inconsistency = "an answer without a status line: " + a.statusLine;
            return;
        }
        a.status = std::stoi(a.statusLine.substr(9, 3));
        // The write holding the answer's first byte is the first one to end beyond it. Writes of
        // 100, 20 and 80 bytes end at 100, 120 and 200, so an answer at 100 belongs to write 1;
        // lower_bound would pick write 0.
        std::size_t write = static_cast<std::size_t>(
            std::upper_bound(writeEnds.begin(), writeEnds.end(), at) - writeEnds.begin());
        a.takenAtWrite = stream.takenAtWrite[write];
        if (auto seq = fieldOf(head, kSequenceField)) a.sequence = std::stol(std::string(*seq));
        std::string_view connection = fieldOf(head, "Connection").value_or("");
        // HTTP/1.1 persists unless close is announced; other versions end unless keep-alive is.
        a.announcesKeep = a.statusLine.compare(0, 9, "HTTP/1.1 ") == 0
                              ? !http::hasToken(connection, "close")
                              : http::hasToken(connection, "keep-alive");
        // An answer to HEAD may carry a Content-Length with no body after it, and stepping over
        // that length would skip into the next answer. The lookup is why serve fills run.calls
        // before parsing.
        bool headRequest = a.sequence >= 0 && static_cast<std::size_t>(a.sequence) < run.calls.size() &&
                           run.calls[static_cast<std::size_t>(a.sequence)].message.method == "HEAD";
        std::optional<std::string_view> length = fieldOf(head, "Content-Length");
        at = headEnd;
        if (a.status >= 100 && a.status < 200) continue; // interim: 100 Continue
        run.answers.push_back(a);
        if (headRequest || a.status == 204 || a.status == 304) continue;
        if (length) {
            at += std::stoul(std::string(*length));
        } else if (fieldOf(head, "Transfer-Encoding") == "chunked") {
            for (;;) {
                std::size_t eol = out.find("\r\n", at);
                if (eol == std::string_view::npos) break;
                // The size is hexadecimal and a CRLF follows the data. For
                // "5\r\nhello\r\n0\r\n\r\n" the offset goes to 1 + 2 + 5 + 2 = 10, then to 11 + 2
                // + 0 + 2 = 15, past the empty line that closes the body.
                std::size_t size = std::stoul(std::string(out.substr(at, eol - at)), nullptr, 16);
                at = eol + 2 + size + 2;
                if (size == 0) break;
            }
        } else {
            at = out.size(); // runs to the end of the connection
        }
    }
}

Run serve(const std::vector<std::string>& pieces, bool readBodies) {
    // Built once and shared by all runs; stream, recorder and connection state are new for each.
    static router::Dispatcher dispatcher(healthRoutes());
    Run run;
    testing_io::MemoryStream stream;
    stream.input.assign(pieces.begin(), pieces.end());
    // The peer falls silent instead of closing, so a request short of its body stays waiting.
    stream.endAfterInput = false;
    Recorder recorder(dispatcher, readBodies);
    http::ConnectionState state;
    {
        // serveConnection waits on the stream whenever this returns Idle and calls it again once
        // the stream is readable; a silent peer never makes it readable again. A run that has
        // not returned waits for the peer inside a request.
        io::Task<http::Served> serving = http::serveUntilIdle(stream, recorder, state);
        serving.start();
        if (serving.done()) run.stop = serving.result() == http::Served::Idle ? Stop::Idle : Stop::Closed;
    }
    run.calls = recorder.calls;
    parseAnswers(stream, run);
    return run;
}

// The messages a run read, and what it refused.
Reading readingOf(const Run& run, std::string& inconsistency) {
    Reading reading;
    std::vector<const Answer*> answerOf(run.calls.size(), nullptr);
    for (std::size_t i = 0; i < run.answers.size(); ++i) {
        const Answer& a = run.answers[i];
        if (a.sequence < 0) {
            // Nothing after a refusal may be read as a request, so it has to be the last answer.
            if (i + 1 != run.answers.size()) inconsistency = "answers after a refusal";
            reading.refusal = a.statusLine;
            continue;
        }
        auto seq = static_cast<std::size_t>(a.sequence);
        if (seq >= run.calls.size() || answerOf[seq] != nullptr) {
            inconsistency = "an answer to no request, or a second one";
            continue;
        }
        answerOf[seq] = &a;
    }
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        Message m = run.calls[i].message;
        m.body.clear();
        // Anything read after this request proves that the connection was kept.
        bool later = i + 1 < run.calls.size() || reading.refusal;
        if (const Answer* a = answerOf[i]) {
            m.complete = true;
            // Exact when the input came one byte a piece. A longer piece may also carry bytes of
            // the next request, which this count would include.
            m.end = a->takenAtWrite;
            std::optional<bool> kept;
            if (later)
                kept = true;
            else if (run.stop == Stop::Idle)
                kept = true;
            else if (run.stop == Stop::Closed)
                kept = false;
            // If the last request was answered but the server has not returned, nothing shows yet
            // what becomes of the connection, so the answer's own announcement decides.
            m.keep = kept.value_or(a->announcesKeep);
            if (kept && *kept != a->announcesKeep)
                inconsistency = "the answer to #" + std::to_string(i) + " (" + a->statusLine +
                                ") says the connection " + (a->announcesKeep ? "stays" : "ends") +
                                ", and it " + (*kept ? "stays" : "ends");
        } else if (later || run.stop != Stop::Waiting) {
            // Only the last request may wait for its body, and only while the connection does.
            m.complete = true;
            inconsistency = "request #" + std::to_string(i) + " was never answered";
        }
        reading.messages.push_back(std::move(m));
    }
    return reading;
}

// Leaves out ends, which depend on the size of the pieces, and bodies, which are not filled in
// yet.
bool sameMessages(const Reading& a, const Reading& b) {
    if (a.messages.size() != b.messages.size() || a.refusal.has_value() != b.refusal.has_value())
        return false;
    if (a.refusal && *a.refusal != *b.refusal) return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        const Message& x = a.messages[i];
        const Message& y = b.messages[i];
        if (x.method != y.method || x.target != y.target || x.major != y.major || x.minor != y.minor ||
            x.complete != y.complete || x.keep != y.keep)
            return false;
    }
    return true;
}

} // namespace

ServerReading readWithServer(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    ServerReading result;
    std::vector<std::string> pieces = piecesOf(bytes, cuts);
    std::vector<std::string> bytewise = piecesOf(bytes, everyByte(bytes.size()));
    Run exactRun = serve(bytewise, false);
    result.inconsistency = exactRun.inconsistency;
    result.reading = readingOf(exactRun, result.inconsistency);
    // Pieces that are single bytes already would only repeat the first run.
    if (pieces != bytewise) {
        std::string ignored;
        Run splitRun = serve(pieces, false);
        Reading split = readingOf(splitRun, ignored);
        if (!sameMessages(result.reading, split) && result.inconsistency.empty())
            result.inconsistency = "read one way byte by byte:\n" + describe(result.reading) +
                                   "and another way in the given pieces:\n" + describe(split);
    }
    // A separate run, since a handler that reads the body can change when the server answers. Only
    // the recorded requests are used from it.
    Run bodyRun = serve(pieces, true);
    for (std::size_t i = 0; i < result.reading.messages.size(); ++i) {
        Message& m = result.reading.messages[i];
        if (!m.complete || !m.keep) continue;
        // Runs are matched by index, so method and target are compared before the body is taken
        // over. A body not read to its end here contradicts a message counted as complete and
        // kept.
        if (i >= bodyRun.calls.size() || !bodyRun.calls[i].bodyEnded ||
            bodyRun.calls[i].message.target != m.target || bodyRun.calls[i].message.method != m.method) {
            if (result.inconsistency.empty())
                result.inconsistency =
                    "request #" + std::to_string(i) + " is read differently when its body is read";
            continue;
        }
        m.body = bodyRun.calls[i].message.body;
    }
    return result;
}

} // namespace referee
