#pragma once
// The messages between the window host and its engine child, and the mutual
// proof of the per-child key that precedes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/pipe_proof.hpp"

namespace mini_torvek {

// The largest message either end sends or accepts.
inline constexpr std::size_t MAX_MESSAGE = 16'777'216;

// The pipe's name begins with this; 36 random hexadecimal digits follow.
inline constexpr std::string_view ENGINE_PIPE_STEM = "torvek-engine-";
inline constexpr std::size_t ENGINE_KEY_BYTES = PIPE_KEY_BYTES;

inline constexpr std::string_view MSG_ENCODED_TOO_LARGE = "엔진 응답 크기가 너무 큽니다.";
inline constexpr std::string_view MSG_DECODED_TOO_LARGE = "엔진 메시지 크기가 너무 큽니다.";
inline constexpr std::string_view MSG_NON_FINITE = "엔진 메시지에 NaN 또는 무한대 값이 있습니다.";

// UTF-8 JSON with non-ASCII characters as they are. Throws std::runtime_error
// for a non-finite number, text that is not UTF-8, or a result over MAX_MESSAGE.
std::string encode(const nlohmann::json& message);
// The same text as encode of {id, action, payload} and {id, result}, written
// without first building the message object around a possibly large value.
std::string encode_request(std::int64_t id, std::string_view action, const nlohmann::json& payload);
std::string encode_reply(const nlohmann::json& id, const nlohmann::json& result);
// encode_reply around a result already written as the pipe writes it (the
// engine's own text, taken as it is).
std::string encode_reply_text(const nlohmann::json& id, std::string_view result);
// The same reply in three parts for a caller that sends them as they lie:
// this head, the result's text, then REPLY_TEXT_TAIL.
std::string reply_text_head(const nlohmann::json& id, std::size_t result_size);
inline constexpr std::string_view REPLY_TEXT_TAIL = "}";

// Throws std::runtime_error for input over MAX_MESSAGE, a non-finite number
// or anything that is not one JSON document.
nlohmann::json decode(std::string_view data);

// The peer failed to prove the key (or is another user); drop the connection.
using EngineAuthError = PipeAuthError;

// Each side sends a fresh 32-byte challenge and answers the other's with
// HMAC-SHA256 over its own role, both challenges in a fixed order; answers are
// compared in constant time and there is one attempt. `key` is the raw key.
void authenticate_as_host(platform::PipeConnection& connection, std::string_view key,
                          std::chrono::milliseconds timeout);
void authenticate_as_engine(platform::PipeConnection& connection, std::string_view key,
                            std::chrono::milliseconds timeout);

}  // namespace mini_torvek
