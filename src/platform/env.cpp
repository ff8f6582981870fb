#include "platform/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform {

std::optional<std::string> get_env(std::string_view name) {
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
    const std::string key(name), val(value);
    if (::setenv(key.c_str(), val.c_str(), 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set " + key);
    }
}

void unset_env(std::string_view name) {
    const std::string key(name);
    ::unsetenv(key.c_str());
}

}  // namespace platform
