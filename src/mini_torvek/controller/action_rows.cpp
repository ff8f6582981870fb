#include "mini_torvek/controller/action_rows.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace mini_torvek {

void ActionRows::add(std::string name, ActionHandler handler) {
    const std::string key = name;
    if (!rows_.emplace(std::move(name), std::move(handler)).second) {
        throw std::logic_error("page action registered twice: " + key);
    }
}

const ActionHandler* ActionRows::find(std::string_view name) const {
    const auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> ActionRows::names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_) out.push_back(row.first);
    return out;
}

}  // namespace mini_torvek
