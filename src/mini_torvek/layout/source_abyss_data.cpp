#include "mini_torvek/layout/source_abyss_data.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"

namespace mini_torvek {
namespace {

constexpr std::size_t MAX_TABLE_BYTES = 65536;

[[noreturn]] void malformed(const std::string& why) {
    throw std::runtime_error("malformed Abyss difficulty table: " + why);
}

bool role_suffix(const std::string& s) {
    if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

AbyssDifficulties parse_table(const std::string& bytes) {
    if (bytes.size() > MAX_TABLE_BYTES) malformed("file too large");
    nlohmann::json doc;
    try {
        doc = base::parse_strict(bytes, base::StrictJsonLimits{MAX_TABLE_BYTES, 16, false});
    } catch (const base::JsonError& e) {
        malformed(e.what());
    }
    const nlohmann::json* rows = base::find_member(doc, "difficulties");
    if (!rows || !rows->is_array() || rows->empty()) malformed("difficulties must be a non-empty list");
    AbyssDifficulties table;
    for (const nlohmann::json& row : *rows) {
        const std::string role = base::text_member(row, "role");
        const std::string label = base::text_member(row, "label");
        if (!role_suffix(role)) malformed("every difficulty needs a lower-case role");
        if (label.empty()) malformed("every difficulty needs its caption");
        for (const auto& [known, _] : table.labels) {
            if (known == role) malformed("role repeated: " + role);
        }
        if (!table.keys.emplace(label, role).second) malformed("caption repeated: " + label);
        table.labels.emplace_back(role, label);
    }
    return table;
}

}  // namespace

std::shared_ptr<const AbyssDifficulties> abyss_difficulties(const RuleDocuments& rules) {
    return abyss_difficulties(rules.ui_rule_path("source-abyss-difficulties.json"));
}

std::shared_ptr<const AbyssDifficulties> abyss_difficulties(const std::filesystem::path& path) {
    return cached_rule_file<AbyssDifficulties>("abyss-difficulties", path, MAX_TABLE_BYTES, parse_table);
}

}  // namespace mini_torvek
