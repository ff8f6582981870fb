#include "mini_torvek/shell/engine_protocol.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/engine_api.hpp"
#include "platform/message_pipe.hpp"

namespace mini_torvek {

namespace {

// Labels bind each proof to the side that gives it, so one side's answer can
// never be replayed as the other's.
constexpr PipeRoles ENGINE_PIPE_ROLES{"torvek-engine-auth/host", "torvek-engine-auth/engine", "engine authentication"};

// Both ends of the pipe are this program: messages are compact canonical
// JSON with non-ASCII characters as they are.
// The engine writes its answers in the same style, so the child can forward
// them as they are.
constexpr base::CanonicalStyle PIPE_STYLE = ENGINE_TEXT_STYLE;
constexpr std::size_t MAX_DEPTH = 512;

void write(std::string& out, const nlohmann::json& value) {
    try {
        base::append_canonical(out, value, PIPE_STYLE);
    } catch (const base::NonFiniteJsonNumber&) {
        throw std::runtime_error(std::string(MSG_NON_FINITE));
    }
    if (out.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
}

}  // namespace

std::string encode(const nlohmann::json& message) {
    std::string text;
    text.reserve(256);
    write(text, message);
    return text;
}

std::string encode_request(std::int64_t id, std::string_view action, const nlohmann::json& payload) {
    // Written directly, in the key order of a sorted dump, so a large payload
    // is never copied into a request object first.
    std::string text = "{\"action\":";
    write(text, nlohmann::json(action));
    text += ",\"id\":";
    text += std::to_string(id);
    text += ",\"payload\":";
    if (payload.is_null()) {
        text += "{}";
    } else {
        write(text, payload);
    }
    text.push_back('}');
    if (text.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    return text;
}

std::string encode_reply(const nlohmann::json& id, const nlohmann::json& result) {
    std::string text = "{\"id\":";
    write(text, id);
    text += ",\"result\":";
    write(text, result);
    text.push_back('}');
    if (text.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    return text;
}

std::string encode_reply_text(const nlohmann::json& id, std::string_view result) {
    std::string text = reply_text_head(id, result.size());
    text.reserve(text.size() + result.size() + REPLY_TEXT_TAIL.size());
    text += result;
    text += REPLY_TEXT_TAIL;
    return text;
}

std::string reply_text_head(const nlohmann::json& id, std::size_t result_size) {
    std::string text = "{\"id\":";
    write(text, id);
    text += ",\"result\":";
    if (text.size() + result_size + REPLY_TEXT_TAIL.size() > MAX_MESSAGE) {
        throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    }
    return text;
}

nlohmann::json decode(std::string_view data) {
    if (data.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_DECODED_TOO_LARGE));
    try {
        return base::parse_strict(data, base::StrictJsonLimits{MAX_MESSAGE, MAX_DEPTH, false});
    } catch (const base::JsonError& ex) {
        throw std::runtime_error(std::string("invalid engine message: ") + ex.what());
    }
}

void authenticate_as_host(platform::PipeConnection& connection, std::string_view key,
                          std::chrono::milliseconds timeout) {
    prove_key_first(connection, key, ENGINE_PIPE_ROLES, timeout);
}

void authenticate_as_engine(platform::PipeConnection& connection, std::string_view key,
                            std::chrono::milliseconds timeout) {
    prove_key_second(connection, key, ENGINE_PIPE_ROLES, timeout);
}

}  // namespace mini_torvek
