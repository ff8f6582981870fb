#include "torvek2/observers/life_session.hpp"

#include <utility>

#include "base/clock.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/ui_json.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2 {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

constexpr const char* DETAIL_CLASS = "DetailCardUIInstance";
constexpr const char* LIFE_PANEL_NAMESPACE = "MM.Client.Presentation.UI.Instances.StageScene";
constexpr const char* LIFE_PANELS[] = {"CollectionBookUIInstance", "CollectionSubUIInstance", "CollectionUIInstance", "LivingSkillUIInstance",
                                       "DetailCardUIInstance"};
constexpr const char* REQUIRED_TYPES[] = {"DetailCardUIInstance", "GatherableSheetIdCardUIInfo", "FisheryCardUIInfo", "GatherableSheetId",
                                          "FisherySheetId"};

const json* declaration_named(const json& declarations, std::string_view name) {
    const json* found = nullptr;
    for (const json& row : mini_torvek::ui_rows(declarations, "types")) {
        if (mini_torvek::ui_text(row, "name") == name) found = &row;
    }
    return found;
}

bool is_life_panel(const std::string& name, const std::string& ns) {
    if (!ns.starts_with(LIFE_PANEL_NAMESPACE)) return false;
    for (const char* panel : LIFE_PANELS) {
        if (name == panel) return true;
    }
    return false;
}

std::filesystem::path client_folder_of(const std::string& image) {
    const auto cut = image.find_last_of("\\/");
    return cut == std::string::npos ? std::filesystem::path(".") : std::filesystem::path(image.substr(0, cut));
}

}  // namespace

const json& life_declarations(const std::filesystem::path& data_root) {
    const json& document = *root_document(data_root, LIFE_DECLARATIONS_FILE).document;
    for (const char* type : REQUIRED_TYPES) {
        if (declaration_named(document, type) == nullptr) throw MemoryRefusal("life_declarations_invalid");
    }
    return document;
}

const json& CurrentLifeSession::declarations() const {
    if (!merged_) {
        const json& base = CurrentUILayoutSession::declarations();
        const json& life = life_declarations(sources().data_root);
        if (mini_torvek::ui_text(base, "metadata_sha256") != mini_torvek::ui_text(life, "metadata_sha256")) {
            throw MemoryRefusal("Life metadata and current reader revisions differ");
        }
        json merged = life;
        json types = mini_torvek::ui_rows(base, "types");
        for (const json& row : mini_torvek::ui_rows(life, "types")) types.push_back(row);
        merged["types"] = std::move(types);
        merged_ = std::move(merged);
    }
    return *merged_;
}

std::optional<std::uint64_t> CurrentLifeSession::active_detail(bool allow_empty) {
    const json* detail = declaration_named(declarations(), DETAIL_CLASS);
    const std::string detail_ns = detail == nullptr ? std::string() : mini_torvek::ui_text(*detail, "namespace");
    panels_ = json::array();
    std::vector<std::uint64_t> cards;
    for_each_active_instance({.singleton_pending = "Current presentation singleton unavailable",
                              .handle_changed = "Current UI handle declaration changed"},
                             [&](const std::pair<std::string, std::string>& identity, std::uint64_t instance) {
                                 const auto& [name, ns] = identity;
                                 const bool card = detail != nullptr && name == DETAIL_CLASS && ns == detail_ns;
                                 // An open detail card is an open life panel whatever its namespace:
                                 // a caller proving that no panel is open must never miss it.
                                 if (card || is_life_panel(name, ns)) {
                                     panels_.push_back({{"type", name}, {"namespace", ns}, {"pointer", mini_torvek::hex_address(instance)}});
                                 }
                                 if (card) cards.push_back(instance);
                             });
    if (allow_empty && cards.empty()) return std::nullopt;
    if (cards.size() != 1) throw MapReadPending("Exact active DetailCardUIInstance count: " + std::to_string(cards.size()));
    return cards.front();
}

json CurrentLifeSession::current_life_detail() {
    clear_guards();
    return life_card(*active_detail(false), mini_torvek::ui_member(life_declarations(sources().data_root), "metadata_sha256"));
}

json CurrentLifeSession::current_life_identity() {
    const std::string revision = mini_torvek::verify_processing_sheet_revision(
        client_folder_of(reader().image()), mini_torvek::ui_rows(selection_bindings(sources().data_root), "client_revision_checks"));
    json detail = current_life_detail();
    detail["table_revision_sha256"] = revision;
    return detail;
}

json CurrentLifeSession::current_life_field() {
    clear_guards();
    active_detail(true);
    if (!guards_unchanged()) throw MapReadPending("Current life panels changed during empty-panel read");
    return {{"source", LIFE_FIELD_SOURCE},
            {"observed_at", base::iso_utc(sources().time().utc_now())},
            {"metadata_sha256", mini_torvek::ui_member(life_declarations(sources().data_root), "metadata_sha256")},
            {"stable", true},
            {"active_owned_panels", panels_},
            {"panels_absent_confirmed", panels_.empty()}};
}

}  // namespace torvek2
