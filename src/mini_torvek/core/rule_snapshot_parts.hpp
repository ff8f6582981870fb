// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The members of a RuleSnapshot, for the code that merges rule documents
// into one (the store's rules manager) and for tests that need a snapshot of
// chosen values.

#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {

struct RuleSnapshot::Parts {
    std::string revision;
    std::string digest;
    nlohmann::json values = nlohmann::json::object();
    nlohmann::json routes = nlohmann::json::object();
    nlohmann::json coordinates = nlohmann::json::array();
    nlohmann::json fixed_targets = nlohmann::json::array();
};

}  // namespace mini_torvek
