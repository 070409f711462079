// SPDX-License-Identifier: Apache-2.0
#include "referee/llhttp_reading.h"

#include <llhttp.h>

namespace referee {

namespace {

struct State {
    Reading reading;
    Message current; // the message whose head is being read, until its head is complete
    bool inHead = false;
};

State& stateOf(llhttp_t* parser) {
    return *static_cast<State*>(parser->data);
}

int onMessageBegin(llhttp_t* parser) {
    State& s = stateOf(parser);
    s.current = Message{};
    s.inHead = true;
    return 0;
}

int onUrl(llhttp_t* parser, const char* at, std::size_t length) {
    stateOf(parser).current.target.append(at, length);
    return 0;
}

int onHeadersComplete(llhttp_t* parser) {
    State& s = stateOf(parser);
    s.current.method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
    s.current.major = parser->http_major;
    s.current.minor = parser->http_minor;
    s.reading.messages.push_back(s.current);
    s.inHead = false;
    return 0;
}

int onBody(llhttp_t* parser, const char* at, std::size_t length) {
    stateOf(parser).reading.messages.back().body.append(at, length);
    return 0;
}

// The flags that decide keep-alive are cleared right after this callback, so they are read
// here; pausing makes llhttp_execute return where the message ends.
int onMessageComplete(llhttp_t* parser) {
    Message& m = stateOf(parser).reading.messages.back();
    m.complete = true;
    m.keep = llhttp_should_keep_alive(parser) != 0 && llhttp_get_upgrade(parser) == 0;
    return HPE_PAUSED;
}

llhttp_settings_t makeSettings() {
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_message_begin = onMessageBegin;
    settings.on_url = onUrl;
    settings.on_headers_complete = onHeadersComplete;
    settings.on_body = onBody;
    settings.on_message_complete = onMessageComplete;
    return settings;
}

} // namespace

Reading readWithLlhttp(const std::vector<std::string>& pieces) {
    static const llhttp_settings_t kSettings = makeSettings();
    State state;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &kSettings);
    parser.data = &state;
    std::size_t offset = 0; // of the piece being parsed, in the stream
    for (const std::string& piece : pieces) {
        const char* at = piece.data();
        const char* end = piece.data() + piece.size();
        while (at < end) {
            llhttp_errno_t error = llhttp_execute(&parser, at, static_cast<std::size_t>(end - at));
            if (error == HPE_OK) break;
            if (error == HPE_PAUSED || error == HPE_PAUSED_UPGRADE) {
                // Paused in the message-complete callback (or after it, for a tunnel): the
                // position is just past the message's last byte.
                const char* stop = llhttp_get_error_pos(&parser);
                Message& m = state.reading.messages.back();
                m.end = offset + static_cast<std::size_t>(stop - piece.data());
                // Nothing after a message that ends the connection is read as a request.
                if (!m.keep) return state.reading;
                llhttp_resume(&parser);
                at = stop;
                continue;
            }
            if (error == HPE_PAUSED_H2_UPGRADE) {
                // "PRI * HTTP/2.0" and its empty line: llhttp stops there and hands the
                // connection over to HTTP/2, so this head is its last.
                Message m = state.current;
                m.method = llhttp_method_name(static_cast<llhttp_method_t>(parser.method));
                m.major = parser.http_major;
                m.minor = parser.http_minor;
                m.complete = true;
                state.reading.messages.push_back(m);
                return state.reading;
            }
            state.reading.refusal =
                std::string(llhttp_errno_name(error)) + ": " + llhttp_get_error_reason(&parser);
            return state.reading;
        }
        offset += piece.size();
    }
    return state.reading;
}

} // namespace referee
