#pragma once
// `Refusal`: how the quest engine refuses. A guard, a read or a check that
// cannot go on raises one with its English snake_case reason; the reason is
// a value that catchers decide on (`what()` holds the same text for the
// boundaries that write it out, and is never compared).
//
// Threads: values; any thread.

#include <stdexcept>
#include <string>
#include <string_view>

namespace torvek2 {

class Refusal : public std::runtime_error {
public:
    explicit Refusal(std::string reason) : std::runtime_error(reason), reason_(std::move(reason)) {}
    const std::string& reason() const noexcept { return reason_; }
    bool is(std::string_view reason) const noexcept { return reason_ == reason; }

private:
    std::string reason_;
};

// The refusal `e` is, if it is one.
inline const Refusal* refusal_of(const std::exception& e) noexcept { return dynamic_cast<const Refusal*>(&e); }

}  // namespace torvek2
