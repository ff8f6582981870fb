#pragma once
// What an update check says: the message of the UpdatePackageError that
// `action` raises, or "" when it passes (any other error fails the test).

#include <functional>
#include <string>

#include "fixtures/error_text.hpp"
#include "mini_torvek/shell/update_format.hpp"

namespace update_test {

inline std::string refusal(const std::function<void()>& action) {
    return fixtures::error_text<mini_torvek::UpdatePackageError>(action, "");
}

}  // namespace update_test
