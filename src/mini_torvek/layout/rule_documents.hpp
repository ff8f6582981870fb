#pragma once
// What a screen calculator reads besides its explicit inputs: the rule files
// of one resource folder, parsed through the rule-file cache, and the
// execution rule values of the preparation. A small value, built by the
// caller (the pool compiler from the snapshot it compiles, a test from a
// folder of its own) and handed to every calculator it runs, so a calculator
// reads no process-wide setting and the same documents give the same records.
//
// Threads: immutable; any thread may read it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/rule_file_cache.hpp"

namespace mini_torvek {

class RuleDocuments {
public:
    // `values` is the object of execution rule values in force (null reads
    // as no values, the built-in set); it is kept alive with this value.
    // `install` is the program folder, where a user's active rule pack may
    // stand (empty: the resource folder's parent).
    explicit RuleDocuments(std::filesystem::path resources, std::shared_ptr<const nlohmann::json> values = nullptr,
                           std::filesystem::path install = {});

    // The read-only resource folder and its `ui-rules` files.
    const std::filesystem::path& resources() const { return resources_; }
    const std::filesystem::path& install() const { return install_; }
    std::filesystem::path ui_rule_path(std::string_view name) const;
    // The `ui-rules` file `name`, strictly parsed and kept by the cache.
    std::shared_ptr<const JsonRuleFile> ui_rule_file(std::string_view kind, std::string_view name,
                                                     std::size_t max_bytes, std::string_view what) const;

    // ---- execution rule values ----
    const nlohmann::json& values() const { return *values_; }
    // The stored value, or null when the key is absent.
    const nlohmann::json* find_value(std::string_view key) const;
    // A finite number (never a boolean); the fallback passes the same check.
    // Otherwise ExecutionRuleError naming the key.
    double number(std::string_view key, double fallback) const;
    // The named geometry "coordinates." + key, kept alive with the values;
    // ExecutionRuleError (MSG_NO_GEOMETRY and the full key) when absent.
    std::shared_ptr<const nlohmann::json> geometry(std::string_view key) const;

private:
    std::filesystem::path resources_;
    std::filesystem::path install_;
    std::shared_ptr<const nlohmann::json> values_;
};

}  // namespace mini_torvek
