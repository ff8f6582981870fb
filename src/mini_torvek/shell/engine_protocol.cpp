#include "mini_torvek/shell/engine_protocol.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "platform/message_pipe.hpp"

namespace mini_torvek {

namespace {

// Labels bind each proof to the side that gives it, so one side's answer can
// never be replayed as the other's.
constexpr std::string_view HOST_ROLE = "torvek-engine-auth/host";
constexpr std::string_view ENGINE_ROLE = "torvek-engine-auth/engine";
constexpr std::size_t CHALLENGE_BYTES = 32;
constexpr std::size_t PROOF_BYTES = 32;

std::string proof(std::string_view key, std::string_view role, std::string_view host_challenge,
                  std::string_view engine_challenge) {
    std::string data;
    data.reserve(role.size() + 1 + host_challenge.size() + engine_challenge.size());
    data.append(role);
    data.push_back('\0');
    data.append(host_challenge);
    data.append(engine_challenge);
    const auto mac = base::hmac_sha256(key, data);
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string fresh_challenge() {
    const auto bytes = base::random_bytes(CHALLENGE_BYTES);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string receive_exact(platform::PipeConnection& connection, std::size_t size,
                          std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw EngineAuthError("engine authentication timed out");
    std::optional<std::string> message;
    try {
        message = connection.receive(size, left);
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
    if (!message) throw EngineAuthError("engine authentication failed: the peer closed the pipe");
    if (message->size() != size) throw EngineAuthError("engine authentication failed: malformed message");
    return *message;
}

void check_peer(platform::PipeConnection& connection, std::string_view key) {
    if (key.size() != ENGINE_KEY_BYTES) throw EngineAuthError("engine authentication failed: bad key");
    if (!connection.peer_is_same_user()) {
        throw EngineAuthError("engine authentication failed: the peer runs as another user");
    }
}

// Both ends of the pipe are this program: messages are compact canonical
// JSON with non-ASCII characters as they are.
constexpr base::CanonicalStyle PIPE_STYLE{true, false, -1};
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
    const auto end = std::chrono::steady_clock::now() + timeout;
    check_peer(connection, key);
    const std::string host_challenge = fresh_challenge();
    try {
        connection.send(host_challenge);
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
    const std::string answer = receive_exact(connection, CHALLENGE_BYTES + PROOF_BYTES, end);
    const std::string engine_challenge = answer.substr(0, CHALLENGE_BYTES);
    if (engine_challenge == host_challenge) throw EngineAuthError("engine authentication failed: reflected challenge");
    const std::string expected = proof(key, ENGINE_ROLE, host_challenge, engine_challenge);
    if (!base::constant_time_equal(answer.substr(CHALLENGE_BYTES), expected)) {
        throw EngineAuthError("engine authentication failed: wrong key");
    }
    try {
        connection.send(proof(key, HOST_ROLE, host_challenge, engine_challenge));
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
}

void authenticate_as_engine(platform::PipeConnection& connection, std::string_view key,
                            std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    check_peer(connection, key);
    const std::string host_challenge = receive_exact(connection, CHALLENGE_BYTES, end);
    const std::string engine_challenge = fresh_challenge();
    try {
        connection.send(engine_challenge + proof(key, ENGINE_ROLE, host_challenge, engine_challenge));
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
    const std::string answer = receive_exact(connection, PROOF_BYTES, end);
    if (!base::constant_time_equal(answer, proof(key, HOST_ROLE, host_challenge, engine_challenge))) {
        throw EngineAuthError("engine authentication failed: wrong key");
    }
}

}  // namespace mini_torvek
