#pragma once
// Members of a calculator's own rule file (a parsed JSON document of the
// resource folder). A member the file lacks, or one of a form no reviewed
// file can have, is a fault of the installation: std::runtime_error naming
// the file and the member, which stops a whole preparation. Checks whose
// failure only makes one scene unavailable stay with each calculator, which
// raises its own LayoutError.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class RuleMembers {
public:
    // `what` names the file in messages ("map rule file"); `section` is the
    // dotted path of `object` inside it ("" at the top).
    RuleMembers(const nlohmann::json& object, std::string what, std::string section = {});

    const nlohmann::json& object() const { return *object_; }
    const nlohmann::json& at(std::string_view key) const;
    // The member as a section of its own.
    RuleMembers section(std::string_view key) const;
    // A finite number, never a boolean.
    double number(std::string_view key) const;
    // Exactly `count` finite numbers.
    std::vector<double> numbers(std::string_view key, std::size_t count) const;
    std::string text(std::string_view key) const;
    // "section.key", the member's name in messages.
    std::string path(std::string_view key) const;

    [[noreturn]] void fault(std::string_view key, std::string_view requirement) const;

private:
    const nlohmann::json* object_;
    std::string what_;
    std::string section_;
};

}  // namespace mini_torvek
