#pragma once
// The page actions one controller serves: one row per action name, each
// registered by the object that answers it (the page controller's handlers,
// the operating queue's, the assistant's, …). A name is registered once, so
// two objects never answer the same action and the announced names are the
// served ones.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// One action's handler; it gets the checked payload read-only.
using ActionHandler = std::function<nlohmann::json(const nlohmann::json& payload)>;

class ActionRows {
public:
    // Adds the row; a name registered already is a programming fault
    // (std::logic_error naming it).
    void add(std::string name, ActionHandler handler);
    // The row of `name`, or null.
    const ActionHandler* find(std::string_view name) const;
    // The registered names, sorted.
    std::vector<std::string> names() const;

private:
    std::map<std::string, ActionHandler, std::less<>> rows_;
};

// A static table of an object's handlers: action name, member function.
template <class Owner>
using ActionTableOf = std::vector<std::pair<std::string_view, nlohmann::json (Owner::*)(const nlohmann::json&)>>;

// Registers every row of `table` as a handler on `owner`.
template <class Owner>
void add_rows(ActionRows& rows, Owner& owner, const ActionTableOf<Owner>& table) {
    for (const auto& row : table) {
        const auto handler = row.second;
        rows.add(std::string(row.first), [&owner, handler](const nlohmann::json& payload) { return (owner.*handler)(payload); });
    }
}

// The names of `table`, added to `names`.
template <class Owner>
void add_names(std::vector<std::string>& names, const ActionTableOf<Owner>& table) {
    for (const auto& row : table) names.emplace_back(row.first);
}

}  // namespace mini_torvek
