#include "torvek2/ui/ui_layout_observer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "torvek2/ui/ui_layout_joins.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::ui_layout_observer {

using nlohmann::json;

namespace {

constexpr std::string_view SAFE_RECT_FALLBACK = "client content bounds only; inset/occlusion unknown";
constexpr std::string_view OWNERSHIP_BASIS =
    "typed DeliverUIViewModelComponent IDs matched current accepted quest and exact graph NPC";
constexpr std::string_view DELIVERY_BINDING_SOURCE = "current typed delivery UI joined to current accepted quest";

json unavailable(const std::vector<std::string>& missing, const json* snapshot = nullptr) {
    json out = {{"evidence_kind", "unavailable"}, {"missing", missing}, {"game_inputs", 0}};
    if (snapshot != nullptr) out["layout_snapshot"] = *snapshot;
    return out;
}

// Both present and equal as texts.
bool same_text(const json& a, const json& b) { return !a.is_null() && !b.is_null() && value_text(a) == value_text(b); }

std::optional<double> finite(const json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

bool is_delivery(std::string_view target) { return target.starts_with("delivery."); }

void drop(json& missing, std::string_view text) {
    json kept = json::array();
    for (const json& m : missing) {
        if (!(m.is_string() && m.get_ref<const std::string&>() == text)) kept.push_back(m);
    }
    missing = std::move(kept);
}

// Failures of opening or reading a session that mean "not now" or "not this
// client": the memory reader's own, and the standard value and runtime ones.
template <class Body>
std::optional<std::string> read_failure(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const mini_torvek::MemoryOsError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryValueError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryRuntimeError& e) {
        return e.what();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The same, with lookup failures too (a missing field of a geometry read).
template <class Body>
std::optional<std::string> geometry_failure(Body&& body) {
    try {
        if (auto failure = read_failure(body)) return failure;
        return std::nullopt;
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// The NPC targets of a node that name a raw table id.
std::vector<json> npc_targets(const json& node) {
    const json& params = value_of(node, "params");
    const json* targets = &value_of(params, "targets");
    if (!targets->is_array()) targets = &value_of(value_of(params, "objective"), "targets");
    std::vector<json> out;
    if (!targets->is_array()) return out;
    for (const json& target : *targets) {
        if (text_is(target, "kind", "npc") && is_present(value_of(target, "table_data"), "raw_id")) out.push_back(target);
    }
    return out;
}

std::optional<std::uint32_t> low_32(const json& value) {
    if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

DeliveryOwnership refused(std::string_view text) { return {json(), {std::string(text)}}; }

}  // namespace

CurrentUILayoutSession::CurrentUILayoutSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                               mini_torvek::ReadSources sources, mini_torvek::UnityModuleLookup unity)
    : MapMemorySession(pid, std::move(stop), std::move(factory), std::move(sources)),
      TypedUiReads(static_cast<mini_torvek::MemorySession&>(*this), static_cast<mini_torvek::NativeUiSession&>(*this)),
      unity_(std::move(unity)) {
    try {
        ui_map_ = torvek2::current_ui_map(this->sources().data_root);
    } catch (...) {
        close();
        throw;
    }
}

CurrentUILayoutSession::CurrentUILayoutSession(CurrentUILayoutSession& from, Share)
    : MapMemorySession(from, Share{}),
      TypedUiReads(static_cast<mini_torvek::MemorySession&>(*this), static_cast<mini_torvek::NativeUiSession&>(*this)),
      ui_map_(from.ui_map_),
      unity_(from.unity_) {
    declared_cache_ = from.declared_cache_;
}

CurrentUILayoutSession::CurrentUILayoutSession(MapMemorySession& from, Join)
    : MapMemorySession(from, Join{}),
      TypedUiReads(static_cast<mini_torvek::MemorySession&>(*this), static_cast<mini_torvek::NativeUiSession&>(*this)) {
    if (auto* layout = dynamic_cast<CurrentUILayoutSession*>(&from)) {
        ui_map_ = layout->ui_map_;
        unity_ = layout->unity_;
        declared_cache_ = layout->declared_cache_;
        native_lender_ = layout;
    } else {
        ui_map_ = torvek2::current_ui_map(this->sources().data_root);
        unity_ = mini_torvek::unity_module;
    }
}

// The read-ahead, last of the members, keeps what the session read.
CurrentUILayoutSession::~CurrentUILayoutSession() = default;

void CurrentUILayoutSession::plan_reads(std::shared_ptr<mini_torvek::ReadPlans> plans) { read_ahead_.start(reader(), std::move(plans)); }

void CurrentUILayoutSession::assert_stable() {
    if (!guards_unchanged()) throw mini_torvek::MapReadPending(std::string(MSG_UI_CHANGED));
}

const json& CurrentUILayoutSession::declarations() const {
    static const json none = json::object();
    const json& declared = value_of(*ui_map_, "memory_declarations");
    return declared.is_object() ? declared : none;
}

const json& CurrentUILayoutSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    const json& shapes = value_of(*ui_map_, "runtime_type_shapes");
    for (const char* pin : {"metadata_sha256", "game_assembly_sha256"}) {
        const json& own = value_of(shapes, pin);
        if (!own.is_string() || own.get_ref<const std::string&>().empty() || own != value_of(plan(), pin)) {
            throw MemoryRefusal(std::string(MSG_SOURCE_VERSIONS_DIFFER));
        }
    }
    const json* found = nullptr;
    int count = 0;
    const json& classes = value_of(shapes, "classes");
    if (classes.is_array()) {
        for (const json& row : classes) {
            if (!text_is(row, "name", name) || (ns && !text_is(row, "namespace", *ns))) continue;
            found = &row;
            ++count;
        }
    }
    if (count != 1) throw MemoryRefusal(std::string(MSG_SOURCE_TYPE_ABSENT) + name);
    return *found;
}

const json& CurrentUILayoutSession::boolean_payloads() const {
    static const json none = json::object();
    const json& payloads = value_of(value_of(*ui_map_, "runtime_type_shapes"), "xvalue_boolean_payloads");
    return payloads.is_object() ? payloads : none;
}

mini_torvek::NativeUnityUI& CurrentUILayoutSession::native_ui() {
    if (native_lender_ != nullptr) return native_lender_->native_ui();
    if (!native_ui_) native_ui_ = quest_ui_actions::native_reader(*this, quest_ui_actions::source_pins(sources().data_root), unity_);
    return *native_ui_;
}

json LayoutSession::attach_current_geometry(json snapshot, const json& /*frame*/) { return snapshot; }

CurrentUILayoutReader::CurrentUILayoutReader(std::filesystem::path data_root, bool enabled, LayoutSessionFactory session_factory)
    : data_root_(std::move(data_root)), enabled_(enabled), factory_(std::move(session_factory)) {
    if (enabled_ && !factory_) throw ValueRefusal("layout session factory required");
}

LayoutSessionFactory layout_session_factory(mini_torvek::ReadSources sources) {
    return [sources = std::move(sources)](std::uint32_t pid) -> std::unique_ptr<LayoutSession> {
        return std::make_unique<CurrentUILayoutSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    };
}

json CurrentUILayoutReader::read(const json& frame, const json& node, const json& semantic) const {
    if (!enabled_) return unavailable({std::string(MSG_READ_DISABLED)});

    const json& op = value_of(node, "op");
    const auto target_it = op.is_string() ? TARGET_FOR_OP.find(op.get<std::string>()) : TARGET_FOR_OP.end();
    if (target_it == TARGET_FOR_OP.end()) {
        return unavailable({std::string(MSG_NO_SUPPLIER) + (op.is_string() ? op.get<std::string>() : op.dump())});
    }
    std::string target = target_it->second;
    const json& facts = value_of(semantic, "facts");
    if (target == "delivery.submit") {
        const json& reservation = value_of(facts, "delivery_reservation");
        const auto selected = finite(value_of(reservation, "selected"));
        const auto required = finite(value_of(reservation, "required"));
        if (selected && required && *selected < *required) target = "delivery.item";
    }

    std::optional<std::int64_t> pid = integer_field(value_of(frame, "window"), "pid");
    if (!pid) pid = integer_field(frame, "pid");
    if (!pid || *pid <= 0 || *pid > static_cast<std::int64_t>(UINT32_MAX)) return unavailable({std::string(MSG_BOUND_PID)});

    json snapshot;
    const auto failure = read_failure([&] {
        const std::unique_ptr<LayoutSession> session = factory_(static_cast<std::uint32_t>(*pid));
        snapshot = session->current_layout(target);
        if (!session->reads_geometry()) return;
        json geometry_frame = frame;
        geometry_frame["frame_id"] = is_present(frame, "frame_id") ? frame["frame_id"] : value_of(frame, "observation_id");
        json attached;
        if (const auto geometry = geometry_failure([&] { attached = session->attach_current_geometry(snapshot, geometry_frame); })) {
            snapshot["missing"].push_back(std::string(MSG_CONTROL_GEOMETRY) + *geometry);
        } else {
            snapshot = std::move(attached);
        }
    });
    if (failure) return unavailable({*failure});
    if (!snapshot["missing"].is_array()) snapshot["missing"] = json::array();

    const json& semantic_frame = value_of(semantic, "frame");
    const auto width = finite(value_of(semantic_frame, "width"));
    const auto height = finite(value_of(semantic_frame, "height"));
    const auto scale = finite(value_of(snapshot, "scale"));
    const json& screen_ui = value_of(snapshot, "screen_ui");
    const auto screen_w = screen_ui.is_array() && screen_ui.size() == 2 ? finite(screen_ui[0]) : std::nullopt;
    const auto screen_h = screen_ui.is_array() && screen_ui.size() == 2 ? finite(screen_ui[1]) : std::nullopt;
    if (!width || !height || !scale || !screen_w || !screen_h || std::fabs(*screen_w * *scale - *width) > 2 ||
        std::fabs(*screen_h * *scale - *height) > 2) {
        return unavailable({std::string(MSG_VIEWPORT_DIFFERS)}, &snapshot);
    }

    // The caption selects one laid-out rectangle; it never gives geometry.
    const auto fact_name = FACT_FOR_TARGET.find(target);
    const json& fact = value_of(facts, fact_name == FACT_FOR_TARGET.end() ? std::string_view() : std::string_view(fact_name->second));
    std::vector<const json*> matches;
    if (const auto box = four_numbers(value_of(fact, "box"))) {
        for (const json& candidate : array_or_empty(value_of(snapshot, "candidates"))) {
            if (candidate_holds(candidate, *scale, *box)) matches.push_back(&candidate);
        }
    }

    const json& window = value_of(frame, "window");
    const json& physical = value_of(frame, "physical_client_rect");
    const auto physical_at = [&](std::size_t i) -> double {
        if (physical.is_array() && physical.size() == 4) {
            if (const auto d = finite(physical[i])) return *d;
        }
        return 0;  // the default rectangle starts at the client's own origin
    };
    json origin = value_of(window, "origin");
    if (!origin.is_array()) {
        const auto left = finite(value_of(window, "client_left"));
        const auto top = finite(value_of(window, "client_top"));
        origin = json::array({left ? *left : physical_at(0), top ? *top : physical_at(1)});
    }
    json safe_rect = json::array({0, 0, *width, *height});
    const json& context = value_of(frame, "current_context");
    if (flag_is_true(context, "ok")) {
        if (const auto safe = four_numbers(value_of(context, "safe_rect"))) {
            safe_rect = json::array({(*safe)[0], (*safe)[1], (*safe)[2] - (*safe)[0], (*safe)[3] - (*safe)[1]});
        }
    }
    const auto context_source = text_field(context, "source");

    json missing = snapshot["missing"];
    json result = {
        {"evidence_kind", "current-frame"},
        {"frame_id", is_present(frame, "frame_id") ? frame["frame_id"] : value_of(frame, "observation_id")},
        {"observed_at", value_of(frame, "captured_at")},
        {"session_id", value_of(frame, "session_id")},
        {"window_signature", value_of(frame, "window_signature")},
        {"viewport", {{"width", *width}, {"height", *height}, {"origin", origin}}},
        {"layout_scale", *scale},
        {"safe_rect", safe_rect},
        {"safe_rect_source", context_source ? *context_source : std::string(SAFE_RECT_FALLBACK)},
        {"source_hashes", json::array({value_of(snapshot, "source_hash")})},
        {"bindings", json::object()},
        {"current_action_binding", json::object()},
        {"game_inputs", 0},
    };

    if (matches.size() == 1) {
        ModelDescriptor model = model_enabled(snapshot, target, value_of(fact, "observed_text"));
        for (auto& text : model.missing) missing.push_back(std::move(text));
        json binding = *matches.front();
        const std::shared_ptr<const json> map = current_ui_map(data_root_);
        binding["frame_id"] = result["frame_id"];
        binding["screen"] = value_of(value_of(value_of(*map, "targets"), target), "screen");
        binding["label"] = value_of(fact, "observed_text");
        binding["source_bound"] = true;
        binding["layout_stable"] = true;
        binding["semantic_unique"] = true;
        binding["enabled"] = model.enabled;
        binding["occluded"] = nullptr;
        binding["current_identity_bound"] = false;
        binding["descriptor"] = model.descriptor;
        binding["rect_source"] = "current-mmml-output";
        binding["layout_source"] = value_of(snapshot, "source");
        binding["layout_revision"] = value_of(snapshot, "source_hash");
        if (is_delivery(target)) {
            DeliveryOwnership ownership = delivery_ownership(snapshot, frame, node);
            for (auto& text : ownership.missing) missing.push_back(std::move(text));
            if (ownership.record.is_object()) {
                result["goal"] = {{"quest_id", ownership.record["quest_id"]}, {"npc", ownership.record["npc"]}};
                binding.update(ownership.record);
                binding["ownership_verified"] = true;
                binding["current_identity_bound"] = true;
                binding["is_deliver_button_enabled"] = model.enabled;
                json action = ownership.record;
                action["node_id"] = value_of(node, "id");
                action["source"] = DELIVERY_BINDING_SOURCE;
                action["observed_at"] = value_of(frame, "captured_at");
                result["current_action_binding"] = std::move(action);
                drop(missing, MSG_NODE_OWNERSHIP);
                drop(missing, MSG_DELIVERY_JOIN);
            }
        }
        result["bindings"][target] = std::move(binding);
    } else {
        missing.push_back(std::string(MSG_GLYPH_CANDIDATES) + std::to_string(matches.size()));
    }
    result["missing"] = std::move(missing);
    result["layout_snapshot"] = std::move(snapshot);
    return result;
}

bool candidate_holds(const json& candidate, double scale, const std::array<double, 4>& box) {
    const auto rect = four_numbers(value_of(candidate, "rect_ui"));
    if (!rect) return false;
    const double left = (*rect)[0] * scale, top = (*rect)[1] * scale;
    const double right = left + (*rect)[2] * scale, bottom = top + (*rect)[3] * scale;
    return left <= box[0] && top <= box[1] && right >= box[2] && bottom >= box[3];
}

ModelDescriptor model_enabled(const json& snapshot, std::string_view target_id, const json& label) {
    const char* enabled_key = nullptr;
    const char* text_key = nullptr;
    const char* event_key = nullptr;
    bool keyword_rows = false;
    if (target_id.starts_with("dialogue.")) {
        enabled_key = "isEnable", text_key = "displayName", event_key = "onClickEvent", keyword_rows = true;
    } else if (target_id == "delivery.submit") {
        enabled_key = "isDeliverButtonEnabled", text_key = "deliverButtonText", event_key = "deliverClicked";
    } else {
        return {json(), json(), {std::string(MSG_ITEM_DESCRIPTOR)}};
    }
    const std::optional<std::string> wanted = label.is_string() ? std::optional(quest_ui_actions::normal(label)) : std::nullopt;
    const json& rows = value_of(value_of(value_of(snapshot, "details"), "model"), "rows");
    const json* found = nullptr;
    int count = 0;
    for (const json& row : array_or_empty(rows)) {
        const json& values = value_of(row, "values");
        if (!values.is_object() || (keyword_rows && !values.contains("keywordId"))) continue;
        const json& text = value_of(values, text_key);
        if (!wanted || !text.is_string() || quest_ui_actions::normal(text) != *wanted || !values.contains(enabled_key)) continue;
        found = &values;
        ++count;
    }
    if (count != 1) return {json(), json(), {std::string(MSG_LABEL_AMBIGUOUS)}};
    const json& enabled = (*found)[enabled_key];
    if (!enabled.is_boolean()) return {json(), *found, {std::string(MSG_ENABLED_NOT_BOOLEAN)}};
    const json& event = value_of(*found, event_key);
    if (!(event.is_object() && value_of(event, "event_present") == true)) return {json(), *found, {std::string(MSG_EVENT_MISSING)}};
    return {enabled, *found, {}};
}

DeliveryOwnership delivery_ownership(const json& snapshot, const json& frame, const json& node) {
    const json& current = value_of(frame, "current_quest");
    if (!flag_is_true(current, "confirmed") || !text_is(current, "source", QUEST_SOURCE) || !is_present(current, "session_id") ||
        !is_present(current, "process_started_at") || current["session_id"] != value_of(frame, "session_id") ||
        current["process_started_at"] != value_of(frame, "process_started_at") ||
        !same_text(value_of(current, "character_id"), value_of(frame, "character_id"))) {
        return refused(MSG_QUEST_OBSERVATION);
    }
    if (!is_present(current, "observed_at") || !is_present(current, "accept_time")) return refused(MSG_QUEST_OCCURRENCE);

    const json& details = value_of(snapshot, "details");
    const std::pair<const json*, const json*> pairs[] = {
        {&value_of(details, "target_quest_instance_id"), &value_of(current, "instance_id")},
        {&value_of(current, "quest_id"), &value_of(node, "quest_id")},
        {&value_of(details, "targetStepId"), &value_of(current, "step_id")},
        {&value_of(details, "targetStepId"), &value_of(node, "step_id")},
        {&value_of(details, "targetObjectiveIndex"), &value_of(node, "objective_index")},
    };
    for (const auto& [ui, goal] : pairs) {
        if (!same_text(*ui, *goal)) return refused(MSG_GOAL_DIFFERS);
    }

    const std::vector<json> npcs = npc_targets(node);
    const auto ui_npc = low_32(value_of(details, "target_npc_id"));
    if (npcs.size() != 1 || !ui_npc || low_32(npcs.front()["table_data"]["raw_id"]) != ui_npc) return refused(MSG_NPC_DIFFERS);

    const json& proofs = value_of(frame, "quest_state_proofs");
    int owned = 0;
    for (const json& proof : array_or_empty(proofs)) {
        if (flag_is_true(proof, "confirmed") && text_is(proof, "state", "accepted") && text_is(proof, "source", QUEST_SOURCE) &&
            value_of(proof, "session_id") == current["session_id"] &&
            same_text(value_of(proof, "character_id"), value_of(current, "character_id")) &&
            same_text(value_of(proof, "quest_id"), value_of(current, "quest_id")) &&
            same_text(value_of(proof, "instance_id"), value_of(current, "instance_id")) &&
            same_text(value_of(proof, "accept_time"), current["accept_time"])) {
            ++owned;
        }
    }
    if (owned != 1) return refused(MSG_OCCURRENCE_PROOF);

    const json& npc = npcs.front();
    const json& display = value_of(value_of(npc, "table_data"), "display_name");
    const json identity = {{"table_domain", "NPCSheet"}, {"id", *ui_npc}};
    json record = {
        {"quest_id", current["quest_id"]},
        {"instance_id", value_of(current, "instance_id")},
        {"accept_time", current["accept_time"]},
        {"step_id", value_of(current, "step_id")},
        {"objective_index", details["targetObjectiveIndex"]},
        {"npc_id", details["target_npc_id"]},
        {"npc", display.is_string() && !display.get_ref<const std::string&>().empty() ? display : identity},
        {"npc_label", display.is_string() ? display : json()},
        {"npc_identity", identity},
        {"ownership_basis", OWNERSHIP_BASIS},
    };
    return {std::move(record), {}};
}

}  // namespace torvek2::ui_layout_observer

// ---- the keyword name map ----

namespace torvek2::ui_layout_observer {

namespace {

constexpr std::int64_t KEYWORD_MAP_LIMIT = 128;
constexpr std::uint64_t KEYWORD_ARRAY_LIMIT = 30000;
constexpr std::uint8_t KEYWORD_CODE_I4 = 8;
constexpr std::uint8_t KEYWORD_CODE_SZARRAY = 29;

[[noreturn]] void keyword_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

}  // namespace

std::vector<std::pair<std::int32_t, std::int32_t>> CurrentUILayoutSession::keyword_name_entries(std::uint64_t pointer) {
    mini_torvek::Reader& r = reader();
    std::uint64_t klass = r.u64(pointer);
    if (r.class_name(klass) != std::make_pair(std::string("MMDerivedDictionary`2"), std::string("Silvervine.ManualMemory"))) {
        keyword_refuse(MSG_KEYWORD_MAP_CLASS);
    }
    const mini_torvek::ClassLayout* common = nullptr;
    for (int level = 0; level < 4 && klass != 0; ++level) {
        const std::string name = r.class_name(klass).first;
        if (name != "MMReadOnlyDictionary`2" && name != "CommonDictionary`2" && name != "MMDerivedDictionary`2") keyword_refuse(MSG_KEYWORD_MAP_BASE);
        std::vector<std::string> names;
        for (const json& f : array_or_empty(value_of(source_shape(name), "fields"))) names.push_back(value_text(value_of(f, "name")));
        const mini_torvek::ClassLayout& layout = r.layout(klass);
        if (layout.field_names() != names) keyword_refuse(name == "CommonDictionary`2" ? MSG_KEYWORD_MAP_FIELDS : MSG_KEYWORD_MAP_BASE);
        if (name == "CommonDictionary`2") {
            common = &layout;
            break;
        }
        klass = layout.parent_class;
    }
    if (common == nullptr) keyword_refuse(MSG_KEYWORD_MAP_BASE);
    if (common->field_names() != std::vector<std::string>{"keys", "count", "values", "version", "hashTable"}) keyword_refuse(MSG_KEYWORD_MAP_FIELDS);
    const mini_torvek::FieldLayout& count_field = common->fields[1];
    const mini_torvek::FieldLayout& version_field = common->fields[3];
    if (count_field.type_code != KEYWORD_CODE_I4 || version_field.type_code != KEYWORD_CODE_I4) keyword_refuse(MSG_KEYWORD_MAP_COUNT_TYPE);
    const auto count = static_cast<std::int32_t>(mini_torvek::little_endian(watch(pointer + static_cast<std::uint64_t>(count_field.offset), 4), 0, 4));
    watch(pointer + static_cast<std::uint64_t>(version_field.offset), 4);
    if (count < 0 || count > KEYWORD_MAP_LIMIT) keyword_refuse(MSG_KEYWORD_MAP_BOUND);

    const auto column = [&](const mini_torvek::FieldLayout& field, const std::string& element, const std::string& ns) {
        if (field.type_code != KEYWORD_CODE_SZARRAY) keyword_refuse(MSG_KEYWORD_MAP_ARRAY_TYPE);
        const std::uint64_t array = mini_torvek::little_endian(watch(pointer + static_cast<std::uint64_t>(field.offset), 8), 0, 8);
        if (array == 0) keyword_refuse(MSG_KEYWORD_MAP_TRUNCATED);
        const std::uint64_t array_class = r.u64(array);
        const std::uint64_t length = mini_torvek::little_endian(watch(array + 24, 8), 0, 8);
        if (r.class_name(array_class).first != element + "[]" || r.layout(array_class).element_size != 4 || length > KEYWORD_ARRAY_LIMIT ||
            length < static_cast<std::uint64_t>(count)) {
            keyword_refuse(MSG_KEYWORD_MAP_TRUNCATED);
        }
        if (r.class_name(r.u64(array_class + 64)) != std::make_pair(element, ns)) keyword_refuse(MSG_KEYWORD_MAP_ELEMENT);
        std::vector<std::int32_t> out;
        if (count > 0) {
            const std::string bytes = watch(array + 32, 4 * static_cast<std::size_t>(count));
            for (std::int32_t i = 0; i < count; ++i) {
                out.push_back(static_cast<std::int32_t>(mini_torvek::little_endian(bytes, 4 * static_cast<std::size_t>(i), 4)));
            }
        }
        return out;
    };
    const std::vector<std::int32_t> keys = column(common->fields[0], "Int32", "System");
    const std::vector<std::int32_t> values = column(common->fields[2], "Name", "Silvervine.Namoo");
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], values[i]);
    return out;
}

}  // namespace torvek2::ui_layout_observer

// ---- the dialogue's own context ----

namespace torvek2::ui_layout_observer {

namespace {

constexpr std::uint64_t KEYWORD_ROW_LIMIT = 128;

const json* named_field(const json& shape, std::string_view name) {
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(f, "name", name)) return &f;
    }
    return nullptr;
}

std::int64_t shape_type_code(const json& field) {
    const json& code = value_of(value_of(field, "type"), "type_code");
    return code.is_number_integer() ? code.get<std::int64_t>() : -1;
}

}  // namespace

json CurrentUILayoutSession::enum_value(std::uint64_t pointer, const std::string& owner, const std::string& field_name,
                                        const std::string& enum_name) {
    const json& owner_shape = source_shape(owner);
    const mini_torvek::FieldOffsets& offsets = source_fields(pointer, owner);
    const json& enum_shape = source_shape(enum_name);
    const json* field = named_field(owner_shape, field_name);
    const json* value = named_field(enum_shape, "value__");
    const json& size = value_of(enum_shape, "type_definition_size_raw");
    const json& type_index = value_of(enum_shape, "type_index");
    const bool sound = field != nullptr && offsets.contains(field_name) && shape_type_code(*field) == mini_torvek::TYPE_VALUETYPE &&
                       type_index.is_number_integer() && value_of(value_of(*field, "type"), "definition_index") == type_index &&
                       value != nullptr && shape_type_code(*value) == mini_torvek::TYPE_I4 && value_of(*value, "offset") == 16 &&
                       size.is_array() && size.size() >= 2 && size[1] == 4 && value_of(*field, "index").is_number_integer() &&
                       value_of(*field, "index").get<std::int64_t>() >= 0;
    if (!sound) throw MemoryRefusal(std::string(MSG_DIALOGUE_ENUM_SHAPE));
    const std::uint64_t record = field_type_record(reader().u64(pointer), static_cast<std::size_t>(value_of(*field, "index").get<std::int64_t>()));
    if (mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(*this), record) != type_index.get<std::uint64_t>()) {
        throw MemoryRefusal(std::string(MSG_DIALOGUE_ENUM_DEFINITION));
    }
    const std::uint64_t at = pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(offsets.at(field_name)));
    const auto number = static_cast<std::int32_t>(mini_torvek::little_endian(watch(at, 4), 0, 4));
    std::string name;
    int count = 0;
    const json& constants = value_of(enum_shape, "enum_constants");
    if (constants.is_object()) {
        for (const auto& [constant, v] : constants.items()) {
            if (!v.is_number_integer() || v.get<std::int64_t>() != number) continue;
            name = constant;
            ++count;
        }
    }
    if (count != 1) throw MemoryRefusal(std::string(MSG_DIALOGUE_ENUM_UNKNOWN) + enum_name);
    return {{"value", number}, {"name", name}};
}

json CurrentUILayoutSession::dialogue_context(std::uint64_t component, std::uint64_t keyword_ui,
                                              const mini_torvek::DeclaredFields& keyword_ui_fields) {
    static const std::string COMPONENT = "DialogueInteractionUIComponent";
    const mini_torvek::DeclaredFields fields = declared_fields(component, COMPONENT);
    const std::uint64_t model = declared_ref(component, fields, "dialogueKeywordUIViewModel");
    if (model == 0 || model != declared_ref(keyword_ui, keyword_ui_fields, "viewModel")) {
        throw mini_torvek::MapReadPending(std::string(MSG_DIALOGUE_MODEL_DIFFERS));
    }
    const std::int64_t speaker = inline_value(component, COMPONENT, "currentSpeakerId", "NPCSheetId", "Id");
    json prompt = enum_value(component, COMPONENT, "promptType", "DialoguePromptType");
    json displaying = declared_scalar(component, fields, "isKeywordDisplaying", {mini_torvek::TYPE_BOOLEAN});
    json applied = declared_scalar(component, fields, "keywordsAppliedThisFrame", {mini_torvek::TYPE_BOOLEAN});

    static const std::string KEYWORD = "DialoguePromptSelectionKeyword";
    const std::uint64_t list = declared_ref(component, fields, "promptSelectionKeywords");
    json rows = json::array();
    std::int32_t index = 0;
    for (const std::uint64_t keyword : refs(list, KEYWORD, KEYWORD_ROW_LIMIT)) {
        const mini_torvek::DeclaredFields row = declared_fields(keyword, KEYWORD);
        rows.push_back({{"selection_index", index++},
                        {"type", enum_value(keyword, KEYWORD, "Type", "DialoguePromptSelectionType")},
                        {"text", declared_scalar(keyword, row, "Text", {mini_torvek::TYPE_STRING})},
                        {"enabled", declared_scalar(keyword, row, "IsEnable", {mini_torvek::TYPE_BOOLEAN})},
                        {"disabled_reason", declared_scalar(keyword, row, "DisabledReasonText", {mini_torvek::TYPE_STRING})}});
    }

    if (fields.contains("keywordNames")) {
        if (const std::uint64_t names = declared_ref(component, fields, "keywordNames"); names != 0) {
            std::map<std::int32_t, std::int32_t> by_index;
            for (const auto& [row_index, name_id] : keyword_name_entries(names)) {
                if (row_index < 0 || static_cast<std::size_t>(row_index) >= rows.size() || !by_index.emplace(row_index, name_id).second) {
                    throw mini_torvek::MapReadPending(std::string(MSG_KEYWORD_INDEX_STALE));
                }
            }
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto it = by_index.find(static_cast<std::int32_t>(i));
                std::optional<std::string> text;
                if (it != by_index.end()) text = name_text(it->second);
                rows[i]["keyword_id"] = text ? json(*text) : json();
            }
        }
    }

    return {{"source", DIALOGUE_CONTEXT_SOURCE},
            {"speaker_npc_id", speaker},
            {"prompt_type", std::move(prompt)},
            {"is_keyword_displaying", std::move(displaying)},
            {"keywords_applied_this_frame", std::move(applied)},
            {"keyword_rows", std::move(rows)},
            {"quest_binding", nullptr},
            {"quest_binding_gap", QUEST_BINDING_GAP}};
}

}  // namespace torvek2::ui_layout_observer

// ---- the layout read ----

namespace torvek2::ui_layout_observer {

namespace {

constexpr std::uint64_t WINDOW_ENTRY_LIMIT = 4096;
constexpr std::uint64_t DELIVERY_CONTEXT_LIMIT = 64;
constexpr std::uint64_t CLASS_PARENT_AT = 88;
constexpr std::string_view LAYOUT_SOURCE = "current typed MMML LayoutVM outputs; no VM execution";
constexpr std::string_view MODEL_SOURCE = "current typed UI viewModel XElem/XForest attributes";
constexpr std::string_view DELIVERY_CONTEXT_SOURCE = "current DeliverUIViewModelComponent.deliverContexts";

// The view model attributes a dialogue or delivery model walk reads.
const std::vector<std::string>& model_names() {
    static const std::vector<std::string> names = {"uiData",          "buttons",       "isEnable",       "keywordId",
                                                   "buttonDesc",      "displayName",   "onClickEvent",   "specialGroups",
                                                   "deliverClicked",  "generalButtons", "deliverButtonText",
                                                   "isDeliverButtonEnabled", "selectedDeliverContextIndex"};
    return names;
}

std::uint64_t offset_in(const mini_torvek::FieldOffsets& fields, const char* name) {
    const auto it = fields.find(name);
    if (it == fields.end()) throw mini_torvek::MemoryFieldMissing(name);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second));
}

float f32_at(const std::string& bytes, std::size_t at) {
    const auto bits = static_cast<std::uint32_t>(mini_torvek::little_endian(bytes, at, 4));
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return v;
}

std::string hex_address(std::uint64_t pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(pointer));
    return text;
}

}  // namespace

std::uint64_t CurrentUILayoutSession::watched_ref(std::uint64_t pointer, const mini_torvek::FieldOffsets& fields, const char* name) {
    return mini_torvek::little_endian(watch(pointer + offset_in(fields, name), 8), 0, 8);
}

bool CurrentUILayoutSession::watched_flag(std::uint64_t pointer, const mini_torvek::FieldOffsets& fields, const char* name) {
    return read_bool_watched(pointer + offset_in(fields, name));
}

void CurrentUILayoutSession::verify_source_range() {
    const json& range = value_of(*ui_map_, "current_mmml_source_range");
    const auto refused = [] { throw MemoryRefusal(std::string(MSG_SOURCE_RANGE_CHANGED)); };
    const auto relative = text_field(range, "relative_path");
    const auto offset = integer_field(range, "offset");
    const auto length = integer_field(range, "length");
    const auto digest = text_field(range, "raw_sha256");
    if (!relative || !offset || !length || !digest || *offset < 0 || *length <= 0) refused();
    // The range names a file of the client's own folder, never one outside it.
    const std::filesystem::path path(*relative);
    if (path.empty() || path.is_absolute() || path.has_root_name()) refused();
    for (const auto& part : path) {
        if (part == "..") refused();
    }
    const std::filesystem::path file = std::filesystem::path(reader().image()).parent_path() / path;
    std::ifstream in(file, std::ios::binary);
    if (!in) refused();
    in.seekg(*offset);
    std::string bytes(static_cast<std::size_t>(*length), '\0');
    in.read(bytes.data(), *length);
    if (!in || in.gcount() != *length || base::sha256_hex(bytes) != *digest) refused();
}

json CurrentUILayoutSession::current_model(std::uint64_t ui, const mini_torvek::DeclaredFields& fields) {
    current_ui_ = ui;
    const std::uint64_t model = declared_ref(ui, fields, "viewModel");
    const mini_torvek::DeclaredFields model_fields = declared_fields(model, "MMMLUIViewModel`2");
    const auto root_field = model_fields.find("<ViewModelRoot>k__BackingField");
    if (root_field == model_fields.end() || root_field->second.type_code != mini_torvek::TYPE_VALUETYPE) {
        throw MemoryRefusal(std::string(MSG_MODEL_ROOT_NOT_XELEM));
    }
    const json& xelem = source_shape("XElem");
    const mini_torvek::FieldOffsets& xelem_fields = CurrentUILayoutSession::fields(mini_torvek::detail::class_of(reader(), base(), xelem), xelem);
    if (xelem_fields != mini_torvek::FieldOffsets{{"Forest", 16}, {"Id", 24}}) throw MemoryRefusal(std::string(MSG_XELEM_CHANGED));
    const std::string root = watch(model + static_cast<std::uint64_t>(static_cast<std::int64_t>(root_field->second.offset)), 16);
    const std::uint64_t forest = mini_torvek::little_endian(root, 0, 8);
    const auto id = static_cast<std::int32_t>(mini_torvek::little_endian(root, 8, 4));
    if (forest == 0 || id < 0) throw mini_torvek::MapReadPending(std::string(MSG_MODEL_ROOT_UNAVAILABLE));

    mini_torvek::XForestView view(*this, forest);
    json root_values = view.attributes(id, {"uiData"});
    json rows;
    const json& data = value_of(root_values, "uiData");
    if (data.is_object() && data.contains("element_id")) {
        const std::int32_t child = data["element_id"].get<std::int32_t>();
        json child_values =
            view.attributes(child, {"deliverClicked", "deliverButtonText", "isDeliverButtonEnabled", "selectedDeliverContextIndex"});
        rows = json::array({{{"element_id", id}, {"values", std::move(root_values)}}, {{"element_id", child}, {"values", std::move(child_values)}}});
    } else {
        rows = view.selected_tree(id, model_names());
    }
    return {{"root_element_id", id}, {"rows", std::move(rows)}, {"source", MODEL_SOURCE}};
}

json CurrentUILayoutSession::delivery_contexts(std::uint64_t component, const mini_torvek::DeclaredFields& fields) {
    static const std::string CONTEXT = "DeliverContext";
    json out = json::array();
    std::int64_t index = 0;
    for (const std::uint64_t context : refs(declared_ref(component, fields, "deliverContexts"), CONTEXT, DELIVERY_CONTEXT_LIMIT)) {
        const mini_torvek::DeclaredFields row = declared_fields(context, CONTEXT);
        json amount = declared_scalar(context, row, "TargetAmount", {mini_torvek::TYPE_I8, mini_torvek::TYPE_U8});
        if (amount.is_number_integer() && amount.get<std::int64_t>() < 0) {
            throw MemoryRefusal(std::string(MSG_DELIVERY_AMOUNT_INVALID));
        }
        out.push_back({{"index", index++},
                       {"target_amount", std::move(amount)},
                       {"target_display_name", declared_scalar(context, row, "TargetDisplayName", {mini_torvek::TYPE_STRING})},
                       {"selected_item_ids", nullptr},
                       {"selected_amount", nullptr},
                       {"source", DELIVERY_CONTEXT_SOURCE}});
    }
    return out;
}

std::vector<std::uint64_t> CurrentUILayoutSession::active_instances(const std::string& name, std::string_view unavailable) {
    const std::string pending(unavailable);
    const auto wanted = std::make_pair(name, std::string(NS));
    std::vector<std::uint64_t> instances;
    for_each_active_instance({.singleton_pending = pending.c_str(),
                              .handle_changed = MSG_HANDLE_LAYOUT.data(),
                              .default_limit = 4096,
                              .watch_path = true,
                              .typed_handles = false},
                             [&](const std::pair<std::string, std::string>& identity, std::uint64_t object) {
                                 if (identity == wanted) instances.push_back(object);
                             });
    return instances;
}

json CurrentUILayoutSession::tagged_rectangles(std::uint64_t infos, std::uint64_t values, std::uint64_t count, const std::vector<std::string>& tags) {
    const json& positions = value_of(plan(), "layout_values");
    std::array<std::size_t, 4> slot{};
    const char* slot_names[] = {"left", "top", "width", "height"};
    for (std::size_t k = 0; k < 4; ++k) {
        const json& at = value_of(positions, slot_names[k]);
        if (!at.is_number_integer() || at.get<std::int64_t>() < 0 || at.get<std::int64_t>() > 7) {
            throw mini_torvek::MemoryFieldMissing(slot_names[k]);
        }
        slot[k] = at.get<std::size_t>();
    }
    json candidates = json::array();
    if (count == 0) return candidates;
    const std::string ids = reader().read(infos + 32, 8 * count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto tag = name_text(static_cast<std::int32_t>(mini_torvek::little_endian(ids, 8 * i, 4)));
        if (!tag || std::find(tags.begin(), tags.end(), *tag) == tags.end()) continue;
        const std::string info = watch(infos + 32 + 8 * i, 8);
        const std::string output = watch(values + 32 + 32 * i, 32);
        std::array<float, 4> rect{};
        for (std::size_t k = 0; k < 4; ++k) rect[k] = f32_at(output, 4 * slot[k]);
        if (!std::all_of(rect.begin(), rect.end(), [](float v) { return std::isfinite(v); }) || !(rect[2] > 0) || !(rect[3] > 0)) continue;
        const auto name = name_text(static_cast<std::int32_t>(mini_torvek::little_endian(info, 4, 4)));
        candidates.push_back({{"tag", *tag}, {"name", name ? json(*name) : json()}, {"rect_ui", {rect[0], rect[1], rect[2], rect[3]}}, {"index", i}});
    }
    return candidates;
}

void CurrentUILayoutSession::delivery_details(std::uint64_t controller, const mini_torvek::DeclaredFields& controller_fields, json& details) {
    const std::uint64_t view = declared_ref(controller, controller_fields, "viewModelComponent");
    static const std::string COMPONENT = "DeliverUIViewModelComponent";
    const mini_torvek::DeclaredFields view_fields = declared_fields(view, COMPONENT);
    details["component_pointer"] = hex_address(view);
    json identity = json::array();
    for (const char* name : {"targetNPCSheetId", "targetQuestInstanceId", "targetStepId", "targetObjectiveIndex", "selectedDeliverContextIndex"}) {
        const auto it = view_fields.find(name);
        if (it == view_fields.end()) throw mini_torvek::MemoryFieldMissing(name);
        identity.push_back({{"name", name}, {"offset", it->second.offset}, {"type_code", it->second.type_code}});
    }
    details["declared_current_identity_fields"] = std::move(identity);
    for (const char* name : {"targetStepId", "targetObjectiveIndex", "selectedDeliverContextIndex"}) {
        if (view_fields.at(name).type_code == mini_torvek::TYPE_I4) details[name] = declared_scalar(view, view_fields, name, {mini_torvek::TYPE_I4});
    }
    const auto delivering = view_fields.find("<IsDelivering>k__BackingField");
    if (delivering != view_fields.end() && delivering->second.type_code == mini_torvek::TYPE_BOOLEAN) {
        details["is_delivering"] = declared_scalar(view, view_fields, delivering->first, {mini_torvek::TYPE_BOOLEAN});
    }
    details["is_delivered"] = declared_scalar(controller, controller_fields, "isDelivered", {mini_torvek::TYPE_BOOLEAN});
    details["button_text"] = declared_scalar(view, view_fields, "buttonText", {mini_torvek::TYPE_STRING});
    details["delivery_contexts"] = delivery_contexts(view, view_fields);
    details["target_npc_id"] = inline_value(view, COMPONENT, "targetNPCSheetId", "NPCSheetId", "Id");
    details["target_quest_instance_id"] = inline_value(view, COMPONENT, "targetQuestInstanceId", "QuestInstanceId", "int64Value");
}

json CurrentUILayoutSession::current_layout(const std::string& target_id) {
    mini_torvek::Reader& r = reader();
    clear_guards();
    current_ui_ = current_handle_ = 0;
    ui_map_ = torvek2::current_ui_map(sources().data_root);

    const json& target = value_of(value_of(*ui_map_, "targets"), target_id);
    std::vector<std::string> tags;
    for (const json& tag : array_or_empty(value_of(target, "runtime_layout_tags"))) {
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
    }
    if (tags.empty()) throw mini_torvek::MapReadPending(std::string(MSG_NO_TYPED_SUPPLIER) + target_id);
    verify_source_range();

    const bool delivery = is_delivery(target_id);
    const std::string wanted = delivery ? "DeliverUIInstance" : "DialogueInteractionUIInstance";

    // The one active UI instance of the wanted class.
    const std::vector<std::uint64_t> instances = active_instances(wanted, MSG_PRESENTATION_UNAVAILABLE);
    if (instances.size() != 1) throw mini_torvek::MapReadPending(std::string(MSG_ACTIVE_UI_COUNT) + std::to_string(instances.size()));
    const std::uint64_t instance = instances.front();

    // The instance's own UI (the keyword UI of a dialogue), its controller
    // and the controller's MMML handle.
    const mini_torvek::DeclaredFields instance_fields = declared_fields(instance, wanted);
    std::uint64_t component = 0;
    std::uint64_t ui = instance;
    mini_torvek::DeclaredFields ui_fields = instance_fields;
    if (!delivery) {
        component = declared_ref(instance, instance_fields, "dialogueInteractionUIComponent");
        ui = declared_ref(instance, instance_fields, "dialogueKeywordUI");
        ui_fields = declared_fields(ui, "DialogueKeywordUI");
    }
    const std::uint64_t controller = declared_ref(ui, ui_fields, "controller");
    const mini_torvek::DeclaredFields controller_fields =
        declared_fields(controller, delivery ? "DeliverUIController" : "DialogueKeywordUIController");
    const mini_torvek::FieldOffsets& controller_base = fields(r.u64(r.u64(controller) + CLASS_PARENT_AT), schema("MMMLUIControllerBase"));
    const std::uint64_t handle = watched_ref(controller, controller_base, "handle");
    const mini_torvek::FieldOffsets& handle_fields = object_fields(handle, "MMMLUIHandle");
    if (!watched_flag(handle, handle_fields, "shouldActive")) throw mini_torvek::MapReadPending(std::string(MSG_HANDLE_INACTIVE));
    const std::int32_t id = window_id(handle);
    current_handle_ = handle;

    // Its window and the window's laid-out program.
    const std::uint64_t mmml = watched_ref(handle, handle_fields, "service");
    const mini_torvek::FieldOffsets& mmml_fields = object_fields(mmml, "MMMLService");
    std::vector<std::uint64_t> windows;
    for (const auto& [key, window] : dictionary_values(watched_ref(mmml, mmml_fields, "entryMap"), std::string("Int32"),
                                                       std::string("UnityMMMLWindow"), WINDOW_ENTRY_LIMIT)) {
        if (key == id) windows.push_back(window);
    }
    if (windows.size() != 1 || windows.front() == 0) throw mini_torvek::MapReadPending(std::string(MSG_WINDOW_UNAVAILABLE));
    const std::uint64_t window = windows.front();
    const mini_torvek::FieldOffsets& window_fields = object_fields(window, "UnityMMMLWindow");
    if (static_cast<std::int32_t>(mini_torvek::little_endian(watch(window + offset_in(window_fields, "windowId"), 4), 0, 4)) != id) {
        throw mini_torvek::MapReadPending(std::string(MSG_WINDOW_IDENTITY));
    }
    const mini_torvek::FieldOffsets& window_base = fields(r.u64(r.u64(window) + CLASS_PARENT_AT), schema("MMMLWindow"));
    const bool closing = watched_flag(window, window_base, "closing");
    const bool dirty = watched_flag(window, window_base, "needCheckLayoutDirty");
    if (closing || dirty) throw mini_torvek::MapReadPending(std::string(MSG_LAYOUT_CLOSING));
    const std::uint64_t context = watched_ref(window, window_base, "mainLayoutContext");
    const std::uint64_t vm = watched_ref(context, object_fields(context, "LayoutVMContext"), "VM");
    const mini_torvek::FieldOffsets& vm_fields = object_fields(vm, "LayoutVM");
    const std::uint64_t program = watched_ref(vm, vm_fields, "Program");
    const std::uint64_t values = watched_ref(vm, vm_fields, "values");
    const std::uint64_t infos = watched_ref(program, object_fields(program, "LayoutProgram"), "ElementBasicInfos");
    const json& limit = value_of(value_of(plan(), "limits"), "layout_elements");
    const std::uint64_t element_limit = limit.is_number_integer() ? limit.get<std::uint64_t>() : 0;
    const std::uint64_t count = array(infos, std::string("ElementBasicInfo[]"), 8, element_limit).length;
    const std::uint64_t value_count = array(values, std::string("Single[]"), 4, element_limit * 8 + 10000).length;
    if (count * 8 > value_count) throw MemoryRefusal(std::string(MSG_LAYOUT_TRUNCATED));

    // The target's laid-out rectangles; other tags are never watched.
    json candidates = tagged_rectangles(infos, values, count, tags);

    const std::uint64_t scale_at = mmml + offset_in(mmml_fields, "lastReferenceResolutionScale");
    const std::uint64_t screen_at = mmml + offset_in(mmml_fields, "global_ScreenSize");
    const float scale = f32_at(watch(scale_at, 4), 0);
    const std::string screen = watch(screen_at, 8);
    if (!(scale > 0)) throw MemoryRefusal(std::string(MSG_INVALID_SCALE));

    json details = {{"model", current_model(ui, ui_fields)}};
    json missing = json::array({MSG_NODE_OWNERSHIP, MSG_OCCLUSION_OWNERSHIP});
    if (delivery) {
        delivery_details(controller, controller_fields, details);
        missing.push_back(MSG_DELIVERY_JOIN);
        missing.push_back(MSG_DELIVERY_ITEM_LINK);
    } else {
        details["dialogue_context"] = dialogue_context(component, ui, ui_fields);
        missing.push_back(QUEST_BINDING_GAP);
        missing.push_back(SPEAKER_NOT_GIVER);
    }

    if (watched_ref(vm, vm_fields, "Program") != program || watched_ref(vm, vm_fields, "values") != values) {
        throw mini_torvek::MapReadPending(std::string(MSG_PROGRAM_CHANGED));
    }
    assert_stable();
    const json& evidence = value_of(target, "evidence");
    const json source_hash = evidence.is_array() && !evidence.empty() ? value_of(evidence[0], "payload_sha256") : json();
    return {{"target_id", target_id},
            {"ui_type", wanted},
            {"window_id", id},
            {"scale", scale},
            {"screen_ui", {f32_at(screen, 0), f32_at(screen, 4)}},
            {"candidates", std::move(candidates)},
            {"source_hash", source_hash},
            {"captured_at", base::iso_utc(sources().time().utc_now())},
            {"layout_stable", true},
            {"source", LAYOUT_SOURCE},
            {"source_range_verified", true},
            {"missing", std::move(missing)},
            {"details", std::move(details)},
            {"memory_writes", 0},
            {"game_inputs", 0}};
}

}  // namespace torvek2::ui_layout_observer
