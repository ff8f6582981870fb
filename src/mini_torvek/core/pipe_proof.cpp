#include "mini_torvek/core/pipe_proof.hpp"

#include <optional>
#include <string>

#include "base/digest.hpp"
#include "platform/message_pipe.hpp"

namespace mini_torvek {

namespace {

constexpr std::size_t CHALLENGE_BYTES = 32;
constexpr std::size_t PROOF_BYTES = 32;

std::string failed(const PipeRoles& roles, std::string_view why) {
    return std::string(roles.what) + " failed: " + std::string(why);
}

std::string proof(std::string_view key, std::string_view role, std::string_view first_challenge,
                  std::string_view second_challenge) {
    std::string data;
    data.reserve(role.size() + 1 + first_challenge.size() + second_challenge.size());
    data.append(role);
    data.push_back('\0');
    data.append(first_challenge);
    data.append(second_challenge);
    const auto mac = base::hmac_sha256(key, data);
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string fresh_challenge() {
    const auto bytes = base::random_bytes(CHALLENGE_BYTES);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string receive_exact(platform::PipeConnection& connection, std::size_t size, const PipeRoles& roles,
                          std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw PipeAuthError(std::string(roles.what) + " timed out");
    std::optional<std::string> message;
    try {
        message = connection.receive(size, left);
    } catch (const platform::PipeError& ex) {
        throw PipeAuthError(failed(roles, ex.what()));
    }
    if (!message) throw PipeAuthError(failed(roles, "the peer closed the pipe"));
    if (message->size() != size) throw PipeAuthError(failed(roles, "malformed message"));
    return *message;
}

void send(platform::PipeConnection& connection, std::string_view data, const PipeRoles& roles) {
    try {
        connection.send(data);
    } catch (const platform::PipeError& ex) {
        throw PipeAuthError(failed(roles, ex.what()));
    }
}

void check_peer(platform::PipeConnection& connection, std::string_view key, const PipeRoles& roles) {
    if (key.size() != PIPE_KEY_BYTES) throw PipeAuthError(failed(roles, "bad key"));
    if (!connection.peer_is_same_user()) throw PipeAuthError(failed(roles, "the peer runs as another user"));
}

}  // namespace

void prove_key_first(platform::PipeConnection& connection, std::string_view key, const PipeRoles& roles,
                     std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    check_peer(connection, key, roles);
    const std::string mine = fresh_challenge();
    send(connection, mine, roles);
    const std::string answer = receive_exact(connection, CHALLENGE_BYTES + PROOF_BYTES, roles, end);
    const std::string theirs = answer.substr(0, CHALLENGE_BYTES);
    if (theirs == mine) throw PipeAuthError(failed(roles, "reflected challenge"));
    if (!base::constant_time_equal(answer.substr(CHALLENGE_BYTES), proof(key, roles.second, mine, theirs))) {
        throw PipeAuthError(failed(roles, "wrong key"));
    }
    send(connection, proof(key, roles.first, mine, theirs), roles);
}

void prove_key_second(platform::PipeConnection& connection, std::string_view key, const PipeRoles& roles,
                      std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    check_peer(connection, key, roles);
    const std::string theirs = receive_exact(connection, CHALLENGE_BYTES, roles, end);
    const std::string mine = fresh_challenge();
    send(connection, mine + proof(key, roles.second, theirs, mine), roles);
    const std::string answer = receive_exact(connection, PROOF_BYTES, roles, end);
    if (!base::constant_time_equal(answer, proof(key, roles.first, theirs, mine))) {
        throw PipeAuthError(failed(roles, "wrong key"));
    }
}

}  // namespace mini_torvek
