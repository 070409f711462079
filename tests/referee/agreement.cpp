// SPDX-License-Identifier: Apache-2.0
#include "referee/agreement.h"

#include "referee/llhttp_reading.h"
#include "referee/server_reading.h"

namespace referee {

// Compares how the server and llhttp read the same bytes and reports the first message on which
// they part. checkFraming obtains both readings and hands them to judge, which finds the first
// disagreement and asks whether it is an excused one. The byte offset where the disputed message
// starts links the steps: it selects the bytes shown to excuse and those printed by explain.
std::string_view kindName(Kind kind) {
    switch (kind) {
    case Kind::LineDiffers:
        return "request line read differently";
    case Kind::OnlyOursTakesHead:
        return "only the server takes the head";
    case Kind::OnlyTheirsTakesHead:
        return "only llhttp takes the head";
    case Kind::OnlyOursEndsBody:
        return "only the server ends the body";
    case Kind::OnlyTheirsEndsBody:
        return "only llhttp ends the body";
    case Kind::OnlyOursKeeps:
        return "only the server keeps the connection";
    case Kind::FramingDiffers:
        return "the message ends differently";
    }
    // Reached only by a value that has no case above. Without a default label, compilers can warn
    // when a new Kind is left out of the switch.
    return "?";
}

namespace {

std::string line(const Message& m) {
    return m.method + " " + quoted(m.target) + " HTTP/" + std::to_string(m.major) + "." +
           std::to_string(m.minor);
}

// What a side did after its last accepted head, when it accepted none at this index.
std::string without(const Reading& r) {
    return r.refusal ? "refused it (" + *r.refusal + ")" : "still reads it";
}

Disagreement make(Kind kind, std::size_t index, std::size_t start, std::string detail) {
    return Disagreement{kind, index, start, std::move(detail)};
}

} // namespace

// Walks both lists in step. The order of the checks matters, as each relies on those before it:
// past the null checks both heads exist, and by the last comparison both messages are complete and
// both sides keep the connection.
std::optional<Disagreement> firstDisagreement(const Reading& ours, const Reading& theirs) {
    // Offset of message i in the input. It moves only after both sides agreed on the previous end,
    // so it holds for either reading.
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        const Message* o = i < ours.messages.size() ? &ours.messages[i] : nullptr;
        const Message* t = i < theirs.messages.size() ? &theirs.messages[i] : nullptr;
        // Neither took a head here: whatever each made of the bytes, no request was framed.
        if (o == nullptr && t == nullptr) return std::nullopt;
        if (o != nullptr && t == nullptr)
            return make(Kind::OnlyOursTakesHead, i, start,
                        "server: " + line(*o) + "; llhttp " + without(theirs));
        if (o == nullptr)
            return make(Kind::OnlyTheirsTakesHead, i, start,
                        "llhttp: " + line(*t) + "; the server " + without(ours));
        if (o->method != t->method || o->target != t->target || o->major != t->major || o->minor != t->minor)
            return make(Kind::LineDiffers, i, start, "server: " + line(*o) + "; llhttp: " + line(*t));
        // Tested before anything about llhttp's body or end, so a difference there is not reported
        // once the server is done with the connection.
        if (o->complete && !o->keep) return std::nullopt; // the server reads nothing after it
        if (!o->complete) {
            // The server still reads the body. If llhttp refused it or reads on too, no side
            // has framed it yet.
            if (!t->complete) return std::nullopt;
            return make(Kind::OnlyTheirsEndsBody, i, start,
                        "llhttp ends it at " + std::to_string(t->end) + "; the server reads on");
        }
        // From here on the server has ended the message and keeps the connection, so it would take
        // the next bytes as a new request.
        if (!t->complete)
            return make(Kind::OnlyOursEndsBody, i, start,
                        "the server ends it at " + std::to_string(o->end) + " and reads on; llhttp " +
                            without(theirs));
        if (!t->keep)
            return make(Kind::OnlyOursKeeps, i, start,
                        "the server reads on after " + std::to_string(o->end) +
                            "; llhttp ends the connection");
        // The bodies are compared as well as the ends, because two readings can stop at the same
        // byte and still have decoded different content.
        if (o->end != t->end || o->body != t->body)
            return make(Kind::FramingDiffers, i, start,
                        "the server ends it at " + std::to_string(o->end) + " with a body of " +
                            std::to_string(o->body.size()) + " bytes; llhttp at " + std::to_string(t->end) +
                            " with " + std::to_string(t->body.size()));
        // If both end message 0 at byte 40, message 1 is reported as starting at byte 40.
        start = o->end;
    }
}

// The bytes must be the input both readings came from, since offsets taken from the readings index
// into them; substr throws if the start lies past their end.
Verdict judge(const std::string& bytes, const Reading& ours, const Reading& theirs) {
    Verdict v;
    v.ours = ours;
    v.theirs = theirs;
    v.disagreement = firstDisagreement(ours, theirs);
    // Only a disagreement is looked up. A server that refused nothing passes an empty refusal
    // text.
    if (v.disagreement)
        v.excusedBy = excuse(v.disagreement->kind, std::string_view(bytes).substr(v.disagreement->start),
                             ours.refusal.value_or(""));
    return v;
}

// Both sides get the input split at the same cuts. The server's inconsistency with itself is kept
// apart in fault, which can be set even when there is no disagreement, so a caller has to look at
// both.
Verdict checkFraming(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    ServerReading ours = readWithServer(bytes, cuts);
    Verdict v = judge(bytes, ours.reading, readWithLlhttp(piecesOf(bytes, cuts)));
    v.fault = ours.inconsistency;
    return v;
}

// Takes the input again because the verdict holds only offsets into it; pass the same bytes that
// were judged.
std::string Verdict::explain(const std::string& bytes) const {
    std::string out = "server:\n" + describe(ours) + "llhttp:\n" + describe(theirs);
    if (!fault.empty()) out += "the server is not consistent with itself: " + fault + "\n";
    if (disagreement) {
        out += "message #" + std::to_string(disagreement->message) + " (from byte " +
               std::to_string(disagreement->start) + " of " + std::to_string(bytes.size()) +
               "): " + std::string(kindName(disagreement->kind)) + ": " + disagreement->detail + "\n";
        out += "its bytes: " + quoted(std::string_view(bytes).substr(disagreement->start)) + "\n";
        out +=
            excusedBy ? "excused: " + std::string(excusedBy->name) + "\n" : "not a deliberate difference\n";
    }
    return out;
}

} // namespace referee
