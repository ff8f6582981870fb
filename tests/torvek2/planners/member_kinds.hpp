#pragma once
// Members of the wrong kind, for the planners' tests: a planner that meets a
// member of another kind than the one it reads answers with one of its own
// named outcomes, never an exception that ends the tick and never the JSON
// library's message in place of a reason.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvek2::testing {

// One value of each JSON kind, a list and a record among them, and ABSENT.
inline const nlohmann::json ABSENT(nlohmann::json::value_t::discarded);
inline const std::vector<nlohmann::json>& values_of_every_kind() {
    static const std::vector<nlohmann::json> values = {ABSENT, nullptr, true, -3, 2.5, "text", nlohmann::json::array({"a", 1}),
                                                       nlohmann::json::object({{"a", 1}})};
    return values;
}

// `record` with the member at `pointer` (a JSON pointer) set to `value`,
// or without it for ABSENT; the members on the way are made records (or
// lists, for an index) when they are not.
inline void put_at(nlohmann::json& record, const std::string& pointer, const nlohmann::json& value) {
    nlohmann::json* at = &record;
    std::size_t start = 1;
    while (start <= pointer.size()) {
        const std::size_t end = pointer.find('/', start);
        const std::string key = pointer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos && value.is_discarded()) {
            if (at->is_object()) at->erase(key);
            if (at->is_array() && key.find_first_not_of("0123456789") == std::string::npos && std::stoul(key) < at->size()) {
                at->erase(std::stoul(key));
            }
            return;
        }
        if (at->is_array() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos) {
            const std::size_t index = std::stoul(key);
            while (at->size() <= index) at->push_back(nullptr);
            at = &(*at)[index];
        } else {
            if (!at->is_object()) *at = nlohmann::json::object();
            at = &(*at)[key];
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    *at = value;
}

// Whether anything in `value` carries the JSON library's own message.
inline bool names_library_message(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).find("[json.exception.") != std::string::npos;
}

}  // namespace torvek2::testing
