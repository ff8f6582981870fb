#pragma once
// What an update check says: the message of the UpdatePackageError that
// `action` raises, "broken: " and the text of a damaged-archive error, or ""
// when the action passes.

#include <functional>
#include <string>

#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/zip_reader.hpp"

namespace update_test {

inline std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const mini_torvek::UpdatePackageError& e) {
        return e.what();
    } catch (const mini_torvek::ZipError& e) {
        return std::string("broken: ") + e.what();
    }
    return "";
}

}  // namespace update_test
