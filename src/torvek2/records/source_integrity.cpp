#include "torvek2/records/refusal.hpp"
#include "torvek2/records/source_integrity.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"

namespace torvek2 {

nlohmann::json check_sources(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // The lock's order is the order of the checks.
    const nlohmann::ordered_json lock = base::parse_strict_ordered(base::read_file(root / SOURCE_LOCK_FILE));
    const auto revision_field = lock.find("revision");
    if (revision_field == lock.end() || !revision_field->is_string() || revision_field->get_ref<const std::string&>().empty()) {
        throw ValueRefusal("record_field_invalid:revision");
    }
    const std::string revision = revision_field->get<std::string>();
    const fs::path resolved_root = fs::weakly_canonical(root);
    std::size_t checked = 0;
    const auto files = lock.find("files");
    if (files == lock.end() || !files->is_object()) throw ValueRefusal("record_field_invalid:files");
    for (const auto& [relative, expected] : files->items()) {
        const fs::path resolved = fs::weakly_canonical(root / relative);
        const auto [end, _] = std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
        if (end != resolved_root.end()) throw ValueRefusal(std::string(MSG_RESOURCE_ESCAPES));
        if (!expected.is_string() || base::file_sha256(resolved) != expected.get<std::string>()) {
            throw ValueRefusal(std::string(MSG_SOURCE_CHANGED) + relative);
        }
        ++checked;
    }
    const auto fingerprint = lock.find("implementation_fingerprint");
    return {{"status", "passed"},
            {"files", checked},
            {"revision", revision},
            {"implementation_fingerprint",
             fingerprint == lock.end() ? nlohmann::json() : nlohmann::json::parse(fingerprint->dump())},
            {"meaning", SOURCE_CHECK_MEANING}};
}

}  // namespace torvek2
