#pragma once
// The process environment.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

}  // namespace platform
