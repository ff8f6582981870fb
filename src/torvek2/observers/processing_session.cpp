#include "torvek2/observers/processing_session.hpp"

#include <algorithm>
#include <stdexcept>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/ui_json.hpp"
#include "torvek2/observers/processing_input.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::processing {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

// The type index of System.Int32, the one field of the sheet id wrapper.
constexpr std::int64_t SHEET_ID_FIELD_TYPE = 136776;
// ECMA-335 type attributes: the layout bits, and sequential layout.
constexpr std::int64_t LAYOUT_MASK = 0x18;
constexpr std::int64_t SEQUENTIAL_LAYOUT = 0x08;

const json* declaration_named(const json& declarations, std::string_view name) {
    for (const json& row : mini_torvek::ui_rows(declarations, "types")) {
        if (mini_torvek::ui_text(row, "name") == name) return &row;
    }
    return nullptr;
}

}  // namespace

CurrentProcessingSession::CurrentProcessingSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                                   mini_torvek::ReadSources sources, CloseDecorator decorate)
    : QuestUIActionSession(pid, std::move(stop), std::move(factory), std::move(sources)), decorate_(std::move(decorate)) {}

CurrentProcessingSession::~CurrentProcessingSession() = default;

const json& CurrentProcessingSession::declarations() const {
    if (!merged_) {
        merged_ = std::make_unique<json>(merge_processing_declarations(
            QuestUIActionSession::declarations(), processing_declarations(sources().data_root), processing_current_sources(sources().data_root)));
    }
    return *merged_;
}

json CurrentProcessingSession::active_processing_panels(bool allow_empty) {
    static const std::vector<std::string> names(std::begin(PANEL_NAMES), std::end(PANEL_NAMES));
    json out = active_panels(names, "processing_ui_handle_declaration_changed", "ambiguous_current_processing_panel:");
    if (out.empty() && !allow_empty) throw MapReadPending("current_altering_facility_or_panel_ui_required");
    return out;
}

json CurrentProcessingSession::active_panels(const std::vector<std::string>& names, const char* handle_changed, const std::string& ambiguous) {
    std::set<std::pair<std::string, std::string>> wanted;
    for (const json& row : mini_torvek::ui_rows(declarations(), "types")) {
        const std::string name = mini_torvek::ui_text(row, "name");
        if (std::find(names.begin(), names.end(), name) != names.end()) wanted.emplace(name, mini_torvek::ui_text(row, "namespace"));
    }
    json out = json::object();
    for_each_active_instance({.singleton_pending = "current_presentation_singleton", .handle_changed = handle_changed},
                             [&](const std::pair<std::string, std::string>& identity, std::uint64_t panel) {
                                 if (!wanted.contains(identity)) return;
                                 if (out.contains(identity.first)) throw MapReadPending(ambiguous + identity.first);
                                 declared_fields(panel, identity.first);
                                 out[identity.first] = panel;
                             });
    return out;
}

std::int32_t CurrentProcessingSession::selected_recipe_id(std::uint64_t pointer) {
    const mini_torvek::DeclaredFields declared = declared_fields(pointer, std::string(DETAIL_PANEL));
    const json& declarations = processing_declarations(sources().data_root);
    const json* panel = declaration_named(declarations, DETAIL_PANEL);
    const json* wrapper = declaration_named(declarations, "AlteringSheetId");
    const auto field = declared.find("alteringSheetId");
    bool same = panel != nullptr && wrapper != nullptr && field != declared.end() && field->second.type_code == mini_torvek::TYPE_VALUETYPE &&
                field->second.offset >= 16;
    if (same) {
        const json& flags = mini_torvek::ui_member(*wrapper, "flags");
        const json& fields = mini_torvek::ui_rows(*wrapper, "fields");
        same = flags.is_number_integer() && (flags.get<std::int64_t>() & LAYOUT_MASK) == SEQUENTIAL_LAYOUT && fields.size() == 1 &&
               mini_torvek::ui_text(fields[0], "name") == "Id" && mini_torvek::ui_member(fields[0], "type_index") == SHEET_ID_FIELD_TYPE;
    }
    std::optional<std::size_t> position;
    if (same) {
        const json& fields = mini_torvek::ui_rows(*panel, "fields");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (mini_torvek::ui_text(fields[i], "name") == "alteringSheetId") position = i;
        }
    }
    if (!position) throw MemoryRefusal("current_altering_sheet_id_type_changed");
    const std::uint64_t record = field_type_record(reader().u64(pointer), *position);
    if (mini_torvek::ui_member(*wrapper, "definition_index") !=
        mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(*this), record)) {
        throw MapReadPending("current_altering_sheet_id_runtime_definition");
    }
    return static_cast<std::int32_t>(
        mini_torvek::little_endian(watch(pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(field->second.offset)), 4), 0, 4));
}

json CurrentProcessingSession::processing_model(std::uint64_t handle) {
    object_fields(handle, "MMMLUIHandle");
    const mini_torvek::FieldLayout* root = reader().layout(reader().u64(handle)).field("<ViewModelRoot>k__BackingField");
    const json& xelem = source_shape("XElem");
    const mini_torvek::FieldOffsets& xelem_fields = fields(mini_torvek::detail::class_of(reader(), base(), xelem), xelem);
    if (root == nullptr || root->type_code != mini_torvek::TYPE_VALUETYPE || xelem_fields != mini_torvek::FieldOffsets{{"Forest", 16}, {"Id", 24}}) {
        throw MemoryRefusal("current_processing_xelem_shape_changed");
    }
    const std::string bytes = watch(handle + static_cast<std::uint64_t>(root->offset), 12);
    const std::uint64_t forest = mini_torvek::little_endian(bytes, 0, 8);
    const auto id = static_cast<std::int32_t>(mini_torvek::little_endian(bytes, 8, 4));
    if (forest == 0) throw MapReadPending("current_processing_model_root");
    const json& source_map = processing_current_sources(sources().data_root);
    std::vector<std::string> names;
    for (const json& name : mini_torvek::ui_rows(source_map, "model_attributes")) {
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return mini_torvek::walk_model(*this, forest, id,
                                   {names, MODEL_BOUND, "current_processing_model_bound_exceeded", "processing_model_cross_forest_reference"});
}

json CurrentProcessingSession::processing_layout(std::uint64_t handle) {
    json layout = mini_torvek::TypedUiReads::processing_layout(handle, false);
    // The binding works on a copy: a failure leaves no half-bound candidate.
    json bound = layout;
    try {
        bind_runtime_callbacks(bound, handle);
        layout = std::move(bound);
    } catch (const std::exception& e) {
        layout["callback_missing"] = json::array({e.what()});
    }
    if (decorate_) layout = decorate_(*this, handle, PanelLayout{std::move(layout)}).record;
    return layout;
}

std::filesystem::path CurrentProcessingSession::client_folder() {
    const std::string& image = reader().image();
    const auto cut = image.find_last_of("\\/");
    return cut == std::string::npos ? std::filesystem::path(".") : std::filesystem::path(image.substr(0, cut));
}

std::string CurrentProcessingSession::current_table_revision() {
    return mini_torvek::verify_processing_sheet_revision(client_folder(),
                                                         mini_torvek::ui_rows(processing_recipe_bindings(sources().data_root), "client_revision_checks"));
}

std::string CurrentProcessingSession::current_mmml_revision() {
    return mini_torvek::verify_processing_sheet_revision(client_folder(), mini_torvek::ui_rows(processing_current_sources(sources().data_root), "mmml_checks"));
}

json CurrentProcessingSession::current_processing() {
    clear_guards();
    const std::string table = current_table_revision();
    const std::string mmml = current_mmml_revision();
    json panels = json::object();
    json missing = json::array();
    const json active = active_processing_panels(false);
    for (const auto& [name, address] : active.items()) {
        const auto pointer = address.get<std::uint64_t>();
        const std::string text = mini_torvek::hex_address(pointer);
        const mini_torvek::DeclaredFields declared = declared_fields(pointer, name);
        const std::uint64_t handle = declared_ref(pointer, declared, "handle");
        json row = {{"ui_type", name}, {"ui_pointer", text}, {"handle_pointer", handle}};
        try {
            row["layout"] = processing_layout(handle);
        } catch (const MapReadPending& e) {
            row["layout"] = json::object();
            row["layout_missing"] = json::array({e.what()});
        }
        row["layout"]["ui_pointer"] = text;
        if (name == DETAIL_PANEL) {
            try {
                row["altering_sheet_id"] = selected_recipe_id(pointer);
            } catch (const MapReadPending& e) {
                missing.push_back(e.what());
            }
            row["production_amount"] = declared_scalar(pointer, declared, "productionAmount", {mini_torvek::TYPE_I4});
        }
        try {
            row["model"] = processing_model(handle);
        } catch (const MapReadPending& e) {
            missing.push_back(e.what());
        }
        panels[name] = std::move(row);
    }
    if (!guards_unchanged()) throw MapReadPending("current_processing_ui_changed_during_read");
    json current = {{"source", CURRENT_SOURCE},
                    {"observed_at", base::iso_utc(sources().time().utc_now())},
                    {"metadata_sha256", mini_torvek::ui_member(processing_declarations(sources().data_root), "metadata_sha256")},
                    {"table_revision_sha256", table},
                    {"mmml_revision_sha256", mmml},
                    {"stable", true},
                    {"panels", std::move(panels)},
                    {"missing", std::move(missing)},
                    {"game_inputs", 0},
                    {"memory_writes", 0}};
    current["return_ui"] = processing_return_ui(sources().data_root, current);
    return current;
}

ProcessingSessionFactory processing_session_factory(CloseDecorator decorate, mini_torvek::ReadSources sources) {
    return [decorate = std::move(decorate), sources = std::move(sources)](std::uint32_t pid) {
        return std::make_unique<CurrentProcessingSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources, decorate);
    };
}

ProcessingPointerScene::ProcessingPointerScene(std::unique_ptr<CurrentProcessingSession> session) : session_(std::move(session)) {
    if (!session_) throw ValueRefusal("processing session required");
    pid_ = session_->reader().pid();
    started_at_ = session_->reader().started_at_text();
}

json ProcessingPointerScene::current_layout(const std::string& target_id) { return session_->current_layout(target_id); }
std::filesystem::path ProcessingPointerScene::data_root() const { return session_->sources().data_root; }

json ProcessingPointerScene::attach_current_geometry(json snapshot, const json& frame) {
    return session_->attach_current_geometry(std::move(snapshot), frame);
}

void ProcessingPointerScene::assert_stable() { session_->assert_stable(); }

quest_ui_actions::PointerGuard make_processing_input_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                           ProcessingSessionFactory sessions) {
    if (!sessions) throw ValueRefusal("processing sessions required");
    quest_ui_actions::PointerSessionFactory opened = [sessions = std::move(sessions)](std::uint32_t pid) {
        return std::unique_ptr<quest_ui_actions::PointerSceneSession>(std::make_unique<ProcessingPointerScene>(sessions(pid)));
    };
    quest_ui_actions::PointerSceneReader scene = [](quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
        auto* processing = dynamic_cast<ProcessingPointerScene*>(&session);
        if (processing == nullptr) throw ValueRefusal("current processing pointer request identity required");
        const std::filesystem::path& data_root = processing->session().sources().data_root;
        return processing_pointer_scene(
            data_root, [processing] { return ScreenRead{processing->session().current_processing()}; },
            [processing, &data_root](const json& scene, const json& candidate, const json& panel, const json& frame_now, const std::string& role) {
                return processing_pointer_view(data_root, *processing, scene, candidate, panel, frame_now, role);
            },
            binding, frame);
    };
    return quest_ui_actions::make_pointer_guard(std::move(frame_provider), std::move(opened), std::move(scene));
}

}  // namespace torvek2::processing
