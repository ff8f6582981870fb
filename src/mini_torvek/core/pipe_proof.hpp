#pragma once
// The mutual proof of a shared key that precedes every message on the
// program's private pipes (the engine child's pipe, the elevated map
// reader's pipe). The side that opens speaks first: it sends a fresh
// 32-byte challenge; the other answers with its own challenge and an
// HMAC-SHA256 over its role label and both challenges; the first side checks
// it and answers with its own proof. Answers are compared in constant time,
// there is one attempt, and every pipe pairs its own labels, so a proof given
// on one kind of pipe never stands in for another kind's.

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace platform {
class PipeConnection;
}

namespace mini_torvek {

inline constexpr std::size_t PIPE_KEY_BYTES = 32;

// The peer failed to prove the key (or runs as another user); drop it.
class PipeAuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The two labels of one kind of pipe, and the words that begin its failure
// messages ("engine authentication").
struct PipeRoles {
    std::string_view first;   // the side that sends the first challenge
    std::string_view second;  // the side that answers it
    std::string_view what;
};

// `key` is the raw 32-byte key. Both throw PipeAuthError.
void prove_key_first(platform::PipeConnection& connection, std::string_view key, const PipeRoles& roles,
                     std::chrono::milliseconds timeout);
void prove_key_second(platform::PipeConnection& connection, std::string_view key, const PipeRoles& roles,
                      std::chrono::milliseconds timeout);

}  // namespace mini_torvek
