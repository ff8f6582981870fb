#pragma once
// A gathering node as a job names it: the catalog's identifier and name.
// The life port finds the node's catalog row (its group and list order) by
// these itself, and refuses a name that is not the row's.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

struct GatherNode {
    std::string id;
    std::string name;

    // The node a catalog row names (its "id" and "name", empty when absent).
    static GatherNode of(const nlohmann::json& row);
};

}  // namespace mini_torvek
