#include "torvek2/ui/quest_ui_actions.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/kept_values.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/records/target_candidate.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/bundled_digests.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/ui_layout_joins.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::quest_ui_actions {

using nlohmann::json;

namespace {

constexpr std::chrono::microseconds NEAR_CAPTURE{5'000'000};

// By engine root and document: the verified document, or the refusal it got
// (a changed document stays refused for the life of the process).
using Pins = std::variant<std::shared_ptr<const json>, std::string>;
base::KeptValues<std::pair<std::filesystem::path, std::string>, Pins> pins_by_root;

std::optional<base::WallTime> member_time(const json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    try {
        return stamp(it->get_ref<const std::string&>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Decodes one UTF-8 sequence at `i`; U+FFFD for a malformed one.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    return c;
}

// White space as text comparison treats it: the ASCII controls and spaces
// and the Unicode space separators and line breaks.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

json verified_pins(const std::filesystem::path& file, std::string_view sha256, std::string_view changed) {
    const std::string bytes = base::read_file(file);
    if (base::sha256_hex(bytes) != sha256) throw ValueRefusal(std::string(changed));
    return base::parse_strict(bytes);
}

const json& root_pins(const std::filesystem::path& data_root, std::string_view ref, std::string_view sha256, std::string_view changed) {
    const auto pins = pins_by_root.get({data_root, std::string(ref)}, [&]() -> Pins {
        try {
            return std::make_shared<const json>(verified_pins(paths::below(data_root, ref), sha256, changed));
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    });
    if (const auto* refused = std::get_if<std::string>(pins.get())) throw ValueRefusal(*refused);
    return *std::get<std::shared_ptr<const json>>(*pins);
}

const json& source_pins(const std::filesystem::path& data_root) {
    return root_pins(data_root, SOURCE_REF, BUNDLED_QUEST_UI_PINS_SHA256, MSG_PINS_CHANGED);
}


base::WallTime stamp(std::string_view text) {
    return read_time(text, {.zone_missing = MSG_TIMEZONE_REQUIRED, .unreadable = "Invalid isoformat string: ", .name_text = true});
}

bool fresh(const json& value, const json& frame) {
    const auto observed = member_time(value, "observed_at");
    const auto captured = member_time(frame, "captured_at");
    if (!observed || !captured) return false;
    // The one freshness window of every quest observation, measured from the capture.
    return evidence::within_window(*captured, *observed);
}

bool read_near_capture(const json& snapshot, const json& frame) {
    const auto read = member_time(snapshot, "captured_at");
    const auto captured = member_time(frame, "captured_at");
    if (!read || !captured) return false;
    const auto apart = std::chrono::duration_cast<std::chrono::microseconds>(*captured - *read);
    return apart >= -NEAR_CAPTURE && apart <= NEAR_CAPTURE;
}

std::string normal(const json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (!is_space(next_code_point(text, i))) out.append(text, start, i - start);
    }
    return out;
}

mini_torvek::NativeUiPins native_pins(const json& pins) {
    return {&value_of(pins, "native_source"), &value_of(value_of(pins, "source_version"), "game_assembly_sha256")};
}

std::unique_ptr<mini_torvek::NativeUnityUI> native_reader(mini_torvek::NativeUiSession& session, const json& pins,
                                                          const mini_torvek::UnityModuleLookup& lookup) {
    return std::make_unique<mini_torvek::NativeUnityUI>(session, lookup, native_pins(pins));
}

}  // namespace torvek2::quest_ui_actions

// ---- the pointer probe protocol ----

namespace torvek2::quest_ui_actions {

namespace {

[[noreturn]] void refuse(std::string_view text) { throw ValueRefusal(std::string(text)); }

bool whole_above(const json& value, std::int64_t floor) {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() > floor;
}
bool exactly_true(const json& record, std::string_view key) { return flag_is_true(record, key); }
bool nonempty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The member of the candidate, else of the snapshot.
const json& target_member(const json& candidate, const json& snapshot, std::string_view key) {
    if (const json* own = base::find_member(candidate, key)) return *own;
    return value_of(snapshot, key);
}

// Two positions hold the same numbers.
bool same_position(const json& a, const json& b) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_number() || !b[i].is_number() || a[i].get<double>() != b[i].get<double>()) return false;
    }
    return true;
}

// The sorted, duplicate-free union of texts from digest lists and single digests.
json hash_union(std::initializer_list<const json*> sources) {
    std::set<std::string> all;
    for (const json* source : sources) {
        if (source->is_string()) {
            if (!source->get_ref<const std::string&>().empty()) all.insert(source->get<std::string>());
        } else if (source->is_array()) {
            for (const json& item : *source) {
                if (item.is_string()) all.insert(item.get<std::string>());
            }
        }
    }
    return json(std::vector<std::string>(all.begin(), all.end()));
}

// A whole number as a JSON integer, any other as a float.
json number(double value) {
    if (std::nearbyint(value) == value && std::fabs(value) < 9.0e15) return static_cast<std::int64_t>(value);
    return value;
}

double client_height(const json& frame) {
    const json& viewport = value_of(frame, "viewport");
    if (viewport.is_object()) {
        if (const auto height = number_field(viewport, "height")) return *height;
    }
    const auto rect = four_numbers(value_of(frame, "physical_client_rect"));
    return rect ? (*rect)[3] - (*rect)[1] : 0.0;
}

const json& pointer_state_of(const json& candidate, const json& snapshot, const PointerRecordParts& parts) {
    const json& own = value_of(candidate, "pointer_state");
    if (own.is_object()) return own;
    return parts.pointer_state != nullptr ? *parts.pointer_state : value_of(snapshot, "pointer_state");
}

struct Action {
    std::string kind;
    json delta;  // null for a click
};

Action requested_action(const json& snapshot, const PointerRecordParts& parts) {
    const json& semantics = value_of(snapshot, "pointer_semantics");
    // A member of the semantics the caller holds apart stands for its own.
    const auto member = [&](std::string_view key) -> const json& {
        if (parts.semantic_member != nullptr && key == parts.semantic_key && semantics.is_object()) return *parts.semantic_member;
        return value_of(semantics, key);
    };
    const json& kind = member("action_kind");
    Action action{kind.is_null() ? std::string("pointer_click") : kind.is_string() ? kind.get<std::string>() : std::string(), nullptr};
    if (action.kind != "pointer_click" && action.kind != "pointer_scroll") refuse(MSG_UNSUPPORTED_ACTION);
    if (action.kind == "pointer_scroll") {
        const json& delta = member("delta");
        if (!delta.is_number_integer() || (delta.get<std::int64_t>() != 120 && delta.get<std::int64_t>() != -120)) {
            refuse(MSG_SINGLE_NOTCH);
        }
        action.delta = delta;
    }
    return action;
}

bool later(const json& after, const json& before) { return stamp(after.get<std::string>()) > stamp(before.get<std::string>()); }

json verify_probe(const json& candidate, const json& snapshot, const json& frame, const json& receipt, const json& state,
                  const std::string& scene, const Action& action) {
    const json& caches = value_of(state, "caches");
    if (caches.size() != 1) refuse(MSG_OWNER_AMBIGUOUS_AFTER);
    const json* context = object_field(value_of(receipt, "command"), "probe_context");
    if (context == nullptr) context = object_field(receipt, "target_binding");
    if (context == nullptr) refuse(MSG_PROBE_RECEIPT_MISSING);
    const json& ctx = *context;
    const json& epoch = value_of(value_of(frame, "input_owner"), "epoch");
    if (value_of(ctx, "scene_signature") != scene || value_of(ctx, "input_epoch") != epoch ||
        value_of(ctx, "window_signature") != value_of(frame, "window_signature")) {
        refuse(MSG_PROBE_TARGET_CHANGED);
    }
    if (!text_is(receipt, "status", "sent_unconfirmed") || !is_present(receipt, "operation_id") ||
        !value_of(receipt, "dispatch_finished_at").is_string()) {
        refuse(MSG_SENT_PROBE_REQUIRED);
    }
    const json& finished = receipt.at("dispatch_finished_at");
    if (!value_of(state, "observed_at").is_string() || !later(state.at("observed_at"), finished)) refuse(MSG_PREDATES_PROBE);
    const json* cache = nullptr;
    int owners = 0;
    for (const json& c : caches) {
        if (value_of(c, "handle") == value_of(ctx, "pointer_handle") && value_of(c, "cache_pointer") == value_of(ctx, "pointer_cache")) {
            cache = &c;
            ++owners;
        }
    }
    if (owners != 1) refuse(MSG_CACHE_OWNER_CHANGED);
    if (!same_position(value_of(*cache, "position"), value_of(ctx, "point_screen")) ||
        same_position(value_of(*cache, "position"), value_of(ctx, "before_position"))) {
        refuse(MSG_PROBE_POINT_UNSEEN);
    }
    const auto now = number_field(*cache, "update_time");
    const auto before = number_field(ctx, "before_update_time");
    if (value_of(ctx, "before_results_hash") == detail::cache_digest(*cache) || !now || !before || !(*now > *before)) {
        refuse(MSG_CACHE_NOT_ADVANCED);
    }
    const json& sent_action = value_of(ctx, "pointer_action");
    if ((sent_action.is_null() ? json("pointer_click") : sent_action) != action.kind || value_of(ctx, "scroll_delta") != action.delta) {
        refuse(MSG_PROBE_ACTION_CHANGED);
    }
    json verified = {{"confirmed", true},
                     {"probe_operation_id", receipt.at("operation_id")},
                     {"input_epoch", epoch},
                     {"probe_context", ctx},
                     {"source_refs", value_of(state, "source_hashes")},
                     {"observed_at", state.at("observed_at")}};
    if (action.kind == "pointer_scroll") {
        const json& proof = value_of(candidate, "scroll_receiver_proof");
        const bool gates = exactly_true(proof, "confirmed") && exactly_true(proof, "registered") && exactly_true(proof, "route_verified") &&
                           exactly_true(proof, "enabled") && exactly_true(proof, "raycast_verified") && has_text(proof, "source") &&
                           !is_blank(value_of(proof, "source_hashes")) && fresh(proof, frame) &&
                           is_present(proof, "frame_id") && value_of(proof, "frame_id") == value_of(frame, "frame_id") &&
                           value_of(proof, "window_signature") == value_of(frame, "window_signature") &&
                           value_of(proof, "target_native_game_object") == value_of(candidate, "target_native_game_object") &&
                           value_of(proof, "handler_pointer") == value_of(candidate, "handler_pointer") &&
                           value_of(proof, "delta") == action.delta && same_position(value_of(proof, "point_screen"), value_of(ctx, "point_screen")) &&
                           later(proof.at("observed_at"), finished);
        if (!gates) refuse(MSG_SCROLL_GATES);
        verified["source_refs"] = hash_union({&value_of(state, "source_hashes"), &proof.at("source_hashes")});
        verified["scroll_receiver_proof"] = proof;
    } else {
        if (!exactly_true(state, "target_semantics_verified")) refuse(MSG_TARGET_SEMANTICS);
        const json& finals = value_of(state, "final_targets");
        const json& own = value_of(candidate, "target_native_game_object");
        if (!finals.is_array() || std::find(finals.begin(), finals.end(), own) == finals.end()) refuse(MSG_NOT_FINAL_TARGET);
    }
    const json occlusion = {{"occluded", false},
                            {"basis", "current exact target raycast result"},
                            {"source", value_of(state, "source")},
                            {"observed_at", state.at("observed_at")},
                            {"frame_id", value_of(frame, "frame_id")},
                            {"window_signature", value_of(frame, "window_signature")},
                            {"session_id", value_of(frame, "session_id")},
                            {"character_id", value_of(frame, "character_id")},
                            {"source_revision", value_of(snapshot, "source_hash")},
                            {"window_id", value_of(snapshot, "window_id")},
                            {"target_ui_pointer", value_of(snapshot, "ui_pointer")},
                            {"target_rect_ui", value_of(candidate, "rect_ui")},
                            {"target_index", value_of(candidate, "index")},
                            {"pointer_verified", verified}};
    json out = {{"input_kind", action.kind},     {"point_client", value_of(ctx, "point")}, {"probe_context", ctx},
                {"pointer_verified", verified},   {"raycast_proof", verified},              {"occlusion", occlusion},
                {"occluded", false}};
    if (action.kind == "pointer_scroll") out["delta"] = action.delta;
    return out;
}

// `object` written in canonical form with `member` at `key` (in place of
// any member of that key), without copying either into a new object.
void append_with_member(std::string& text, const json& object, std::string_view key, const json& member) {
    text += '{';
    bool placed = false;
    bool first = true;
    const auto put = [&](std::string_view name, const json& value) {
        if (!first) text += ',';
        first = false;
        base::append_canonical(text, json(std::string(name)));
        text += ':';
        base::append_canonical(text, value);
    };
    for (const auto& [name, value] : object.get_ref<const json::object_t&>()) {
        if (!placed && key <= std::string_view(name)) {
            put(key, member);
            placed = true;
        }
        if (std::string_view(name) != key) put(name, value);
    }
    if (!placed) put(key, member);
    text += '}';
}

}  // namespace

namespace detail {

// True when the two values are written as the same canonical text: the same
// kind at every depth (1 and 1.0 are written differently), floats equal bit
// for bit (0.0 and -0.0 too), objects with the same keys.
bool same_canonical_value(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        // Read in place: the kinds were just seen to agree.
        case json::value_t::null: return true;
        case json::value_t::boolean: return *a.get_ptr<const json::boolean_t*>() == *b.get_ptr<const json::boolean_t*>();
        case json::value_t::number_integer: return *a.get_ptr<const json::number_integer_t*>() == *b.get_ptr<const json::number_integer_t*>();
        case json::value_t::number_unsigned: return *a.get_ptr<const json::number_unsigned_t*>() == *b.get_ptr<const json::number_unsigned_t*>();
        case json::value_t::string: return *a.get_ptr<const json::string_t*>() == *b.get_ptr<const json::string_t*>();
        case json::value_t::number_float:
            return std::bit_cast<std::uint64_t>(*a.get_ptr<const json::number_float_t*>()) ==
                   std::bit_cast<std::uint64_t>(*b.get_ptr<const json::number_float_t*>());
        case json::value_t::array: {
            const auto& x = a.get_ref<const json::array_t&>();
            const auto& y = b.get_ref<const json::array_t&>();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_canonical_value);
        }
        case json::value_t::object: {
            const auto& x = a.get_ref<const json::object_t&>();
            const auto& y = b.get_ref<const json::object_t&>();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& l, const auto& r) {
                       return l.first == r.first && same_canonical_value(l.second, r.second);
                   });
        }
        default: return a == b;
    }
}

std::string digest(const json& value) { return base::sha256_hex(base::dump_canonical(value)); }

std::string cache_digest(const json& cache) {
    // A repeated observation shows the same cache on every tick, and a probe
    // and its check ask for it again: the last digest of this thread is kept
    // with the record it was made from, and given again only when the record
    // would be written as the same text.
    struct Kept {
        json cache;
        std::string digest;
        bool valid = false;
    };
    thread_local Kept kept;
    if (kept.valid && same_canonical_value(kept.cache, cache)) return kept.digest;
    std::string made = digest(cache);
    kept.valid = false;
    kept.cache = cache;
    kept.digest = made;
    kept.valid = true;
    return made;
}

std::string producer_revision(const std::filesystem::path& data_root, const json& snapshot) { return producer_revision(data_root, snapshot, nullptr); }

std::string producer_revision(const std::filesystem::path& data_root, const json& snapshot, const json& delivery_policy) {
    if (!has_text(snapshot, "source_hash")) refuse(MSG_PAYLOAD_REVISION_MISSING);
    const json& payload = snapshot.at("source_hash");
    const json& group = value_of(value_of(value_of(snapshot, "details"), "delivery_group"), "source_hash");
    const json& pins = source_pins(data_root);
    // One step asks this several times over the same few values (a pointer
    // probe asks it for the scene and for the context): the last answer of
    // this thread is kept with what it was made from. The pins of a root
    // live as long as the process, so their address names them.
    struct Last {
        const json* pins = nullptr;
        json payload, delivery_policy, group;
        std::string revision;
    };
    thread_local Last last;
    if (last.pins == &pins && same_canonical_value(last.payload, payload) && same_canonical_value(last.delivery_policy, delivery_policy) &&
        same_canonical_value(last.group, group)) {
        return last.revision;
    }
    json record = {{"producer", PRODUCER},
                   {"ui_payload", payload},
                   {"unity_player_sha256", value_of(value_of(pins, "native_source"), "unity_player_sha256")},
                   {"delivery_policy", delivery_policy},
                   {"delivery_group_source", group}};
    if (const json* version = object_field(pins, "source_version")) {
        for (const auto& [key, value] : version->items()) record[key] = value;
    }
    std::string revision = digest(record);
    last = Last{&pins, payload, delivery_policy, group, revision};
    return revision;
}

json probe_receipt(const json& frame) {
    if (is_present(frame, "pointer_probe_receipt")) return frame.at("pointer_probe_receipt");
    const json& pending = value_of(frame, "pending_input");
    for (const json* rows : {&value_of(pending, "receipts"), &value_of(value_of(pending, "port_result"), "receipts"),
                             &value_of(value_of(pending, "input_receipt"), "receipts")}) {
        if (!rows->is_array() || rows->empty()) continue;
        for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
            if (text_is(value_of(*it, "command"), "kind", "pointer_probe") && text_is(*it, "status", "sent_unconfirmed")) return *it;
        }
        return nullptr;
    }
    return nullptr;
}

std::string pointer_scene(const std::filesystem::path& data_root, const json& candidate, const json& snapshot, const PointerRecordParts& parts) {
    const auto member = [&](std::string_view key) -> const json& { return target_member(candidate, snapshot, key); };
    for (const char* key : {"ui_pointer", "control_pointer", "root_object_pointer"}) {
        if (!whole_above(member(key), 0)) refuse(MSG_TARGET_IDENTITY_MISSING);
    }
    const json& button = member("button_pointer");
    const json& handler = member("handler_pointer");
    if ((button.is_null() && handler.is_null()) || (!button.is_null() && !whole_above(button, 0)) ||
        (!handler.is_null() && !whole_above(handler, 0))) {
        refuse(MSG_HANDLER_MISSING);
    }
    if (!whole_above(member("model_event_id"), -1)) refuse(MSG_CALLBACK_MISSING);
    if (!whole_above(member("window_id"), 0)) refuse(MSG_TARGET_IDENTITY_MISSING);
    if (!whole_above(member("index"), -1)) refuse(MSG_ORDINAL_MISSING);
    if (!whole_above(member("target_native_game_object"), 0)) refuse(MSG_TARGET_IDENTITY_MISSING);
    const json& rect = member("rect_client");
    if (!rect.is_array() || rect.size() != 4) refuse(MSG_RECTANGLE_MISSING);
    static const json no_details = json::object();
    const json* semantic = &no_details;
    // A semantic member held apart by the caller is written in its place.
    const json* held = nullptr;
    if (snapshot.is_object() && snapshot.contains("pointer_semantics")) {
        semantic = &snapshot.at("pointer_semantics");
        held = parts.semantic_member;
    } else if (const json& details = value_of(snapshot, "details"); !details.is_null()) {
        semantic = &details;
    }
    const std::string_view held_key = held != nullptr ? parts.semantic_key : std::string_view();
    const json revision = producer_revision(data_root, snapshot);
    // The digest of the record of these members, written in its canonical
    // form member by member (keys in sorted order) so that the semantic
    // state, which may hold a whole scroll observation, is not copied.
    const std::pair<const char*, const json*> record[] = {{"button_pointer", &button},
                                                          {"control_pointer", &member("control_pointer")},
                                                          {"event_kind", &member("event_kind")},
                                                          {"handler_pointer", &handler},
                                                          {"index", &member("index")},
                                                          {"model_event_id", &member("model_event_id")},
                                                          {"rect_client", &rect},
                                                          {"root_object_pointer", &member("root_object_pointer")},
                                                          {"semantic_state", semantic},
                                                          {"source_revision", &revision},
                                                          {"target_native_game_object", &member("target_native_game_object")},
                                                          {"ui_pointer", &member("ui_pointer")},
                                                          {"window_id", &member("window_id")},
                                                          {"window_kind", &member("window_kind")}};
    // The planner, the observer and the port each ask for the scene of the
    // same observation, and a repeated observation asks again on the next
    // tick: the last digest of this thread is kept with the values it was
    // made from, and given again only when every one of them would be
    // written as the same text.
    struct Kept {
        std::array<json, std::extent_v<decltype(record)>> values;
        std::string held_key;
        json held;
        std::string digest;
        bool valid = false;
    };
    thread_local Kept kept;
    static const json none;
    if (kept.valid && kept.held_key == held_key && same_canonical_value(kept.held, held != nullptr ? *held : none) &&
        std::equal(std::begin(record), std::end(record), kept.values.begin(),
                   [](const auto& member, const json& value) { return same_canonical_value(*member.second, value); })) {
        return kept.digest;
    }
    // One text per thread, kept between calls: a fresh text of a kilobyte
    // or more each time is an allocation large enough to make the allocator
    // sweep its small-block caches.
    thread_local std::string text;
    text.assign(1, '{');
    for (const auto& [key, value] : record) {
        if (text.size() > 1) text += ',';
        text += '"';
        text += key;
        text += "\":";
        if (value == semantic && held != nullptr && semantic->is_object()) {
            append_with_member(text, *semantic, held_key, *held);
        } else {
            base::append_canonical(text, *value);
        }
    }
    text += '}';
    std::string scene = base::sha256_hex(text);
    kept.valid = false;
    for (std::size_t i = 0; i < kept.values.size(); ++i) kept.values[i] = *record[i].second;
    kept.held_key = held_key;
    kept.held = held != nullptr ? *held : none;
    kept.digest = scene;
    kept.valid = true;
    return scene;
}

json effect(const json& owner, const json& node, const json& frame, std::string_view phase, const json& fields, const json& observed_at,
            const json& source_revision) {
    if (!nonempty_text(source_revision)) refuse(MSG_EFFECT_REVISION);
    json proof = {{"kind", "ui_state"}, {"phase", phase}, {"node_id", value_of(node, "id")}, {"quest_id", value_of(node, "quest_id")}};
    for (const char* key : {"instance_id", "accept_time", "step_id", "objective_index"}) {
        if (owner.is_object() && owner.contains(key)) proof[key] = owner.at(key);
    }
    proof["source"] = "current typed quest UI fields";
    proof["source_revision"] = source_revision;
    proof["observed_at"] = observed_at;
    proof["session_id"] = value_of(frame, "session_id");
    proof["character_id"] = value_of(frame, "character_id");
    proof["fields"] = fields;
    return proof;
}

json expected(const json& proof, const json& fields, const json& changed_fields) {
    json out = json::object();
    for (const char* key : {"kind", "phase", "node_id", "quest_id", "instance_id", "accept_time", "step_id", "objective_index", "source_revision"}) {
        if (proof.is_object() && proof.contains(key)) out[key] = proof.at(key);
    }
    out["fields"] = fields.is_null() ? json::object() : fields;
    out["changed_fields"] = changed_fields.is_null() ? json::object() : changed_fields;
    return out;
}

}  // namespace detail

json prepare_pointer_proposal(const std::filesystem::path& data_root, const json& candidate, const json& snapshot, const json& frame,
                              const PointerRecordParts& parts) {
    const Action action = requested_action(snapshot, parts);
    const json& proof = value_of(candidate, "native_geometry_proof");
    if (!exactly_true(proof, "confirmed") || !exactly_true(proof, "transform_verified") || !exactly_true(proof, "active_hierarchy_verified") ||
        !exactly_true(proof, "source_revision_verified") || !is_present(proof, "frame_id") ||
        value_of(proof, "frame_id") != value_of(frame, "frame_id") || !is_present(proof, "window_signature") ||
        value_of(proof, "window_signature") != value_of(frame, "window_signature")) {
        refuse(MSG_GEOMETRY_PROOF_MISSING);
    }
    const json& owner = value_of(frame, "input_owner");
    if (!exactly_true(owner, "continuous") || is_blank(value_of(owner, "epoch"))) refuse(MSG_OWNER_REQUIRED);
    if (!fresh(owner, frame)) refuse(MSG_OWNER_STALE);
    const json& state = pointer_state_of(candidate, snapshot, parts);
    if (!has_text(state, "source") || !fresh(state, frame)) refuse(MSG_POINTER_UNAVAILABLE);
    const json& caches = value_of(state, "caches");
    if (!caches.is_array() || caches.empty()) refuse(MSG_NO_POINTER);
    const std::string scene = detail::pointer_scene(data_root, candidate, snapshot, parts);
    const json& rect_json = target_member(candidate, snapshot, "rect_client");
    const auto rect = four_numbers(rect_json);
    if (!rect || std::min((*rect)[2], (*rect)[3]) < 4.0) refuse(MSG_NO_BOUNDED_POINT);
    const double height = client_height(frame);

    const json receipt = detail::probe_receipt(frame);
    if (!receipt.is_null()) return verify_probe(candidate, snapshot, frame, receipt, state, scene, action);

    const auto [left, top, width, height_px] = *rect;
    const std::array<std::array<double, 2>, 3> pixels = {{
        {mini_torvek::round_half_even(left + width / 2), mini_torvek::round_half_even(top + height_px / 2)},
        {std::ceil(left + 1), std::ceil(top + 1)},
        {std::floor(left + width - 2), std::floor(top + height_px - 2)},
    }};
    std::optional<std::array<double, 2>> point;
    for (const auto& [x, y] : pixels) {
        if (!(left < x && x < left + width && top < y && y < top + height_px)) continue;
        const json screen = {number(x), number(height - y)};
        if (std::any_of(caches.begin(), caches.end(), [&](const json& c) { return same_position(value_of(c, "position"), screen); })) continue;
        point = {x, y};
        break;
    }
    if (!point) refuse(MSG_NO_PROBE_PIXEL);
    if (caches.size() != 1) refuse(MSG_OWNER_AMBIGUOUS);
    const json& cache = caches[0];
    // Member by member and in key order (each is appended, unsearched): a
    // probe is prepared on every step of a pointer flow.
    json context = json::object();
    const auto target = [&](std::string_view key, std::string_view from) { put_member(context, key, target_member(candidate, snapshot, from)); };
    const bool scroll = action.kind == "pointer_scroll";
    json point_client = {number((*point)[0]), number((*point)[1])};
    put_member(context, "before_position", value_of(cache, "position"));
    put_member(context, "before_results_hash", detail::cache_digest(cache));
    put_member(context, "before_update_time", value_of(cache, "update_time"));
    for (const char* key : {"button_pointer", "control_pointer", "event_kind"}) target(key, key);
    put_member(context, "frame_id", value_of(frame, "frame_id"));
    target("handler_pointer", "handler_pointer");
    put_member(context, "input_epoch", value_of(owner, "epoch"));
    target("model_event_id", "model_event_id");
    put_member(context, "point", point_client);
    put_member(context, "point_screen", {number((*point)[0]), number(height - (*point)[1])});
    if (scroll) put_member(context, "pointer_action", action.kind);
    put_member(context, "pointer_cache", value_of(cache, "cache_pointer"));
    put_member(context, "pointer_handle", value_of(cache, "handle"));
    put_member(context, "rect_client", rect_json);
    target("root_object_pointer", "root_object_pointer");
    put_member(context, "scene_signature", scene);
    if (scroll) put_member(context, "scroll_delta", action.delta);
    put_member(context, "source_hashes",
               hash_union({&value_of(proof, "source_hashes"), &value_of(state, "source_hashes"), &value_of(snapshot, "source_hash")}));
    put_member(context, "source_revision", detail::producer_revision(data_root, snapshot));
    put_member(context, "target_id", value_of(snapshot, "target_id"));
    target("target_index", "index");
    target("target_native_game_object", "target_native_game_object");
    target("target_ui_pointer", "ui_pointer");
    put_member(context, "ui_type", value_of(snapshot, "ui_type"));
    for (const char* key : {"window_id", "window_kind"}) target(key, key);
    put_member(context, "window_signature", value_of(frame, "window_signature"));
    json out = json::object();
    put_member(out, "input_kind", "pointer_probe");
    put_member(out, "occluded", nullptr);
    put_member(out, "point_client", std::move(point_client));
    put_member(out, "pointer_probe_ready", true);
    put_member(out, "probe_context", std::move(context));
    return out;
}

json pointer_effect_contract(const json& pointer_result, const json& owner, const json& node, const json& frame, const json& observed_at) {
    const json& context = value_of(pointer_result, "probe_context");
    const json fields = {{"pointer_verified", true},
                         {"probe_target_signature", value_of(context, "scene_signature")},
                         {"probe_point", value_of(pointer_result, "point_client")}};
    const json proof = detail::effect(owner, node, frame, "pointer_probe", fields, observed_at, value_of(context, "source_revision"));
    const bool verified = text_is(pointer_result, "input_kind", "pointer_click") || text_is(pointer_result, "input_kind", "pointer_scroll");
    return {{"expected_effect", detail::expected(proof, fields, json::object())},
            {"effect_proofs", verified ? json::array({proof}) : json::array()}};
}

PointerGuard make_pointer_guard(PointerFrameProvider frame_provider, PointerSessionFactory session_factory, PointerSceneReader scene_reader) {
    if (!frame_provider) throw ValueRefusal("pointer guard sources required");
    if (!session_factory) session_factory = quest_ui_session_factory();
    return [frame_provider = std::move(frame_provider), session_factory = std::move(session_factory),
            scene_reader = std::move(scene_reader)](const json& binding, const InputContext& latest_context, std::string_view phase) {
        if (phase != "pointer_probe" && phase != "pointer_click" && phase != "pointer_scroll") refuse(MSG_UNSUPPORTED_PHASE);
        const std::optional<LatestFrame> latest = frame_provider();  // a private copy
        if (!latest) refuse(MSG_FRAME_UNAVAILABLE);
        const json& frame = latest->record;
        const std::uint32_t pid = latest_context.window.pid;
        if (latest->window_signature->is_null() || latest->window_signature != value_of(binding, "window_signature") ||
            !is_present(binding, "input_epoch") || latest->input_epoch != value_of(binding, "input_epoch")) {
            refuse(MSG_GUARD_OWNER_DIFFERS);
        }
        const json& frame_pid = latest->pid->is_null() ? *latest->window_pid : *latest->pid;
        const std::optional<json>& observed_start = latest_context.observed_process_started_at;
        if (pid == 0 || frame_pid != json(pid) || (observed_start && latest->process_started_at != *observed_start)) {
            refuse(MSG_PROCESS_CHANGED);
        }
        const std::unique_ptr<PointerSceneSession> session = session_factory(pid);
        if (!session) refuse(MSG_REUSED_PID);
        const json& started = latest->process_started_at;
        if (session->process_id() != pid || !started.is_string() ||
            stamp(session->process_started_at()) != stamp(started.get<std::string>())) {
            refuse(MSG_REUSED_PID);
        }
        // The bound candidate, where the scene holds it (no copy of the
        // scene's candidates is made to choose it).
        json read_candidate;
        const json* bound = &read_candidate;
        json snapshot;
        if (scene_reader) {
            PointerScene scene = scene_reader(*session, binding, frame);
            read_candidate = std::move(scene.candidate);
            snapshot = std::move(scene.snapshot);
        } else {
            const json& target = value_of(binding, "target_id");
            if (!target.is_string()) refuse(MSG_GUARD_TARGET_MISSING);
            snapshot = session->attach_current_geometry(session->current_layout(target.get<std::string>()), frame);
            const bool reward = target == "reward.confirm";
            int matches = 0;
            const auto choose = [&](const json& c) {
                if (value_of(c, "control_pointer") == value_of(binding, "control_pointer") &&
                    value_of(c, "root_object_pointer") == value_of(binding, "root_object_pointer") &&
                    value_of(c, "model_event_id") == value_of(binding, "model_event_id") &&
                    value_of(c, "index") == value_of(binding, "target_index")) {
                    bound = &c;
                    ++matches;
                }
            };
            if (!reward) {
                for (const json& c : array_or_empty(value_of(snapshot, "candidates"))) choose(c);
            } else if (is_present(snapshot, "reward_geometry")) {
                choose(snapshot.at("reward_geometry"));
            }
            if (matches != 1) refuse(MSG_GUARD_NOT_UNIQUE);
        }
        const json& candidate = *bound;
        const std::filesystem::path data_root = session->data_root();
        if (detail::pointer_scene(data_root, candidate, snapshot) != value_of(binding, "scene_signature")) refuse(MSG_SCENE_CHANGED);
        json verified;
        if (phase == "pointer_probe") {
            int owners = 0;
            bool same = false;
            for (const json& c : array_or_empty(value_of(value_of(snapshot, "pointer_state"), "caches"))) {
                if (value_of(c, "handle") == value_of(binding, "pointer_handle") && value_of(c, "cache_pointer") == value_of(binding, "pointer_cache")) {
                    ++owners;
                    same = value_of(binding, "before_results_hash") == detail::cache_digest(c);
                }
            }
            if (owners != 1 || !same) refuse(MSG_CACHE_CHANGED_BEFORE_MOVE);
        } else {
            const json proposal = prepare_pointer_proposal(data_root, candidate, snapshot, frame);
            if (!text_is(proposal, "input_kind", phase) || value_of(proposal, "probe_context") != binding) refuse(MSG_HIT_NOT_VERIFIED);
            verified = proposal.at("pointer_verified");
        }
        session->assert_stable();
        const json& state = value_of(snapshot, "pointer_state");
        SceneObservation confirmed;
        confirmed.confirmed = true;
        if (const json& epoch = value_of(binding, "input_epoch"); epoch.is_string()) confirmed.input_epoch = epoch.get<std::string>();
        confirmed.scene_signature = value_of(binding, "scene_signature");
        confirmed.source_refs = value_of(state, "source_hashes");
        if (const json& at = value_of(state, "observed_at"); at.is_string()) confirmed.observed_at = at.get<std::string>();
        if (phase != "pointer_probe") confirmed.pointer_verified = std::move(verified);
        return confirmed;
    };
}

}  // namespace torvek2::quest_ui_actions

// ---- the typed quest UI session ----

namespace torvek2::quest_ui_actions {

namespace {

constexpr const char* BUTTONS_NAMESPACE = "MM.Client.Framework.UICommon.Buttons";
constexpr std::uint8_t CODE_BOOLEAN = 2;
constexpr std::uint8_t CODE_I4 = 8;
constexpr std::uint8_t CODE_I8 = 10;
constexpr std::uint8_t CODE_R4 = 12;
constexpr std::uint8_t CODE_STRING = 14;
constexpr std::uint8_t CODE_VALUETYPE = 17;
constexpr std::uint8_t CODE_CLASS = 18;
constexpr std::uint8_t CODE_VAR = 19;
constexpr std::uint8_t CODE_GENERICINST = 21;
constexpr std::int64_t STATIC_FIELD = 0x10;

[[noreturn]] void value_refusal(std::string_view text) { throw MemoryRefusal(std::string(text)); }

// A member read as the address it holds: the whole number a reference
// member reads as; one of another kind (text, null, a Boolean) is refused
// by its name.
std::uint64_t address_member(const json& value, std::string_view member) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    value_refusal(std::string(MSG_REFERENCE_MEMBER) + std::string(member));
}

// A watched little-endian value: 4 bytes as signed 32-bit, 8 as 64-bit.
std::int64_t little(const std::string& bytes) {
    const int width = static_cast<int>(bytes.size());
    const std::uint64_t v = mini_torvek::little_endian(bytes, 0, width);
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

// The generic class name without its arity, and the arity.
std::pair<std::string, std::string> generic_name(const std::string& runtime_name) {
    const auto at = runtime_name.find('`');
    if (at == std::string::npos) return {runtime_name, ""};
    return {runtime_name.substr(0, at), runtime_name.substr(at + 1)};
}

// The live fields of a class that its shape names, by name.
std::map<std::string, const mini_torvek::FieldLayout*> shaped_fields(const mini_torvek::ClassLayout& layout, const json& shape) {
    std::map<std::string, const mini_torvek::FieldLayout*> live;
    for (const json& row : array_or_empty(value_of(shape, "fields"))) {
        const std::string name = value_text(value_of(row, "name"));
        if (const mini_torvek::FieldLayout* f = layout.field(name)) live[name] = f;
    }
    return live;
}

const json* shape_field_row(const json& shape, const std::string& name) {
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(f, "name", name)) return &f;
    }
    return nullptr;
}

int shape_code(const json& row) { return value_of(value_of(row, "type"), "type_code").is_number_integer() ? row["type"]["type_code"].get<int>() : -1; }

}  // namespace

const json& QuestUIActionSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    auto& known = known_shapes_[name];
    for (const auto& [space, row] : known) {
        if (space == ns) return *row;
    }
    const json& found = pinned_or_runtime_shape(name, ns);
    known.emplace_back(ns, &found);
    return found;
}

const json& QuestUIActionSession::pinned_or_runtime_shape(const std::string& name, const std::optional<std::string>& ns) {
    std::optional<std::string> wanted = ns;
    if (!wanted && (name == "ButtonControl" || name == "ButtonState")) wanted = BUTTONS_NAMESPACE;
    const json* found = nullptr;
    int count = 0;
    const json& pins = source_pins(sources().data_root);
    for (const json& row : array_or_empty(value_of(pins, "source_shapes"))) {
        if (!text_is(row, "name", name) || (wanted && !text_is(row, "namespace", *wanted))) continue;
        found = &row;
        ++count;
    }
    if (count > 1) value_refusal(std::string(MSG_SOURCE_TYPE_AMBIGUOUS) + name);
    if (count == 1) {
        const json* version = object_field(pins, "source_version");
        if (version == nullptr) value_refusal(MSG_SOURCE_VERSION_DIFFERS);
        for (const auto& [key, value] : version->items()) {
            if (value_of(plan(), key) != value) value_refusal(MSG_SOURCE_VERSION_DIFFERS);
        }
        return *found;
    }
    return CurrentUILayoutSession::source_shape(name, wanted);
}

void QuestUIActionSession::assert_stable() {
    if (!guards_unchanged()) throw mini_torvek::MapReadPending(std::string(MSG_QUEST_UI_CHANGED));
}

std::vector<std::uint64_t> QuestUIActionSession::value_array(std::uint64_t pointer, const std::string& element, std::uint64_t limit) {
    mini_torvek::Reader& r = reader();
    const std::uint64_t klass = r.u64(pointer);
    const auto [name, arity] = generic_name(r.class_name(klass).first);
    if ((name != "List" && name != "MMList" && name != "MMReadOnlyList") || arity != "1") value_refusal(MSG_VALUE_LIST_CLASS);
    const mini_torvek::FieldLayout* size = nullptr;
    const mini_torvek::FieldLayout* items = nullptr;
    const mini_torvek::FieldLayout* version = nullptr;
    std::uint64_t k = klass;
    for (int level = 0; level < 4 && k != 0 && size == nullptr; ++level, k = r.layout(k).parent_class) {
        const mini_torvek::ClassLayout& layout = r.layout(k);
        std::map<std::string, const mini_torvek::FieldLayout*> by_name;
        for (const auto& f : layout.fields) by_name[mini_torvek::strip_underscores(f.name)] = &f;
        for (const char* store : {"items", "array"}) {
            if (by_name.contains("size") && by_name.contains(store) && by_name.contains("version")) {
                size = by_name["size"];
                items = by_name[store];
                version = by_name["version"];
                break;
            }
        }
    }
    if (size == nullptr) value_refusal(MSG_VALUE_LIST_FIELDS);
    if (size->type_code != CODE_I4 || version->type_code != CODE_I4) value_refusal(MSG_VALUE_LIST_COUNT_TYPE);
    const std::int64_t count = little(watch(pointer + static_cast<std::uint64_t>(size->offset), 4));
    watch(pointer + static_cast<std::uint64_t>(version->offset), 4);
    if (count < 0 || static_cast<std::uint64_t>(count) > limit) value_refusal(MSG_VALUE_LIST_BOUND);
    const auto array = static_cast<std::uint64_t>(little(watch(pointer + static_cast<std::uint64_t>(items->offset), 8)));
    if (count == 0) return {};
    const json& shape = source_shape(element);
    const auto extent = memory().array(array, element + "[]", std::nullopt, ARRAY_LIMIT);
    fields(r.u64(r.u64(array) + 64), shape);
    const json& sizes = value_of(shape, "type_definition_size_raw");
    const std::int64_t instance = sizes.is_array() && !sizes.empty() && sizes[0].is_number_integer() ? sizes[0].get<std::int64_t>() : -1;
    if (static_cast<std::uint64_t>(count) > extent.length || static_cast<std::int64_t>(extent.element_size) != instance - 16) {
        value_refusal(MSG_VALUE_ARRAY_STRIDE);
    }
    watch(array + 24, 8);
    watch(array + 32, static_cast<std::size_t>(count) * extent.element_size);
    std::vector<std::uint64_t> out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(array + 32 + static_cast<std::uint64_t>(i) * extent.element_size);
    return out;
}

json QuestUIActionSession::inline_scalar(std::uint64_t address, const std::string& type_name, const std::string& field) {
    const json& shape = source_shape(type_name);
    const json* row = shape_field_row(shape, field);
    const std::int64_t offset = row != nullptr && value_of(*row, "offset").is_number_integer() ? row->at("offset").get<std::int64_t>() - 16 : -1;
    if (offset < 0) value_refusal(std::string(MSG_UNSUPPORTED_INLINE) + field);
    const std::uint64_t at = address + static_cast<std::uint64_t>(offset);
    switch (shape_code(*row)) {
        case CODE_BOOLEAN: {
            const auto b = static_cast<unsigned char>(watch(at, 1)[0]);
            if (b > 1) value_refusal(MSG_INVALID_INLINE_BOOLEAN);
            return b == 1;
        }
        case CODE_I4:
            return little(watch(at, 4));
        case CODE_I8:
            return little(watch(at, 8));
        case CODE_R4: {
            const auto bits = static_cast<std::uint32_t>(little(watch(at, 4)));
            float v = 0;
            std::memcpy(&v, &bits, 4);
            return v;
        }
        case CODE_STRING: {
            const auto text = static_cast<std::uint64_t>(little(watch(at, 8)));
            if (text == 0) return nullptr;
            return reader().string(text).value_or(std::string());
        }
        case CODE_CLASS:
            return static_cast<std::uint64_t>(little(watch(at, 8)));
        case CODE_VALUETYPE:
            if (type_name == "CommonItemData" && field == "Type") {
                const json& type = value_of(*row, "type");
                const json& enum_shape = source_shape("CommonItemDataType", std::string("Shared.Items"));
                const json& enum_fields = array_or_empty(value_of(enum_shape, "fields"));
                const bool sound = text_is(type, "name", "CommonItemDataType") && text_is(type, "namespace", "Shared.Items") &&
                                   value_of(type, "definition_index") == value_of(enum_shape, "type_index") && enum_fields.size() == 1 &&
                                   text_is(enum_fields[0], "name", "value__") && value_of(enum_fields[0], "offset") == 16 &&
                                   shape_code(enum_fields[0]) == CODE_I4;
                if (!sound) value_refusal(MSG_ITEM_ENUM_CHANGED);
                return little(watch(at, 4));
            }
            [[fallthrough]];
        default:
            value_refusal(std::string(MSG_UNSUPPORTED_INLINE) + field);
    }
}

mini_torvek::DeclaredFields QuestUIActionSession::closed_fields(std::uint64_t pointer, const std::string& name) {
    mini_torvek::Reader& r = reader();
    const json& shape = source_shape(name);
    const std::uint64_t klass = r.u64(pointer);
    if (r.class_name(klass) != std::make_pair(value_text(value_of(shape, "name")), value_text(value_of(shape, "namespace")))) {
        value_refusal(std::string(MSG_GENERIC_TYPE_CHANGED) + name);
    }
    const mini_torvek::ClassLayout& layout = r.layout(klass);
    mini_torvek::DeclaredFields out;
    for (const json& row : array_or_empty(value_of(shape, "fields"))) {
        const std::string field = value_text(value_of(row, "name"));
        const mini_torvek::FieldLayout* live = layout.field(field);
        const bool sound = live != nullptr && live->type_code == shape_code(row) && live->offset >= 16 && live->offset <= 2048;
        if (!sound) {
            const json& attrs = value_of(value_of(row, "type"), "attrs");
            if (attrs.is_number_integer() && (attrs.get<std::int64_t>() & STATIC_FIELD) != 0) continue;
            value_refusal(std::string(MSG_GENERIC_FIELD_CHANGED) + field);
        }
        out[field] = {live->offset, live->type_code, static_cast<std::size_t>(live - layout.fields.data())};
    }
    return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> QuestUIActionSession::reference_dictionary(std::uint64_t pointer, std::uint64_t limit) {
    const mini_torvek::DictionaryDescriptor d = reader().dictionary(pointer);
    // A dictionary that never held an entry has no entry array yet.
    if (!d.manual_dense && d.entries == 0 && d.count == 0 && d.used == 0) {
        watch(pointer + static_cast<std::uint64_t>(d.version_offset), 4);
        watch(pointer + static_cast<std::uint64_t>(d.count_offset), 4);
        return {};
    }
    if (d.manual_dense || d.count < 0 || d.count > d.used || static_cast<std::uint64_t>(d.used) > limit || !d.entry_layout || !d.stride) {
        value_refusal(MSG_CACHE_DICTIONARY_SHAPE);
    }
    watch(pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    watch(pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    const mini_torvek::FieldLayout* hash = d.entry_layout->field("hashCode");
    const mini_torvek::FieldLayout* key = d.entry_layout->field("key");
    const mini_torvek::FieldLayout* value = d.entry_layout->field("value");
    const auto reference = [](const mini_torvek::FieldLayout* f) {
        return f != nullptr && (f->type_code == CODE_CLASS || f->type_code == CODE_VAR || f->type_code == CODE_GENERICINST);
    };
    if (!reference(key) || !reference(value)) value_refusal(MSG_CACHE_DICTIONARY_REFERENCES);
    const std::int64_t stride = *d.stride;
    for (const mini_torvek::FieldLayout* f : {hash, key, value}) {
        if (f == nullptr || f->offset - 16 < 0 || f->offset - 16 + 8 > stride) value_refusal(MSG_CACHE_ENTRY_BOUNDS);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::int32_t i = 0; i < d.used; ++i) {
        const std::string entry = watch(d.entries + 32 + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(stride), static_cast<std::size_t>(stride));
        if (little(entry.substr(static_cast<std::size_t>(hash->offset - 16), 4)) < 0) continue;
        out.emplace_back(static_cast<std::uint64_t>(little(entry.substr(static_cast<std::size_t>(key->offset - 16), 8))),
                         static_cast<std::uint64_t>(little(entry.substr(static_cast<std::size_t>(value->offset - 16), 8))));
    }
    if (out.size() != static_cast<std::size_t>(d.count)) throw mini_torvek::MapReadPending(std::string(MSG_CACHE_DICTIONARY_CHANGED));
    return out;
}

std::vector<std::uint64_t> QuestUIActionSession::hashset_refs(std::uint64_t pointer, std::uint64_t limit) {
    mini_torvek::Reader& r = reader();
    const std::uint64_t klass = r.u64(pointer);
    if (r.class_name(klass) != std::make_pair(std::string("HashSet`1"), std::string("System.Collections.Generic"))) {
        value_refusal(MSG_BLOCKER_SET_TYPE);
    }
    std::map<std::string, const mini_torvek::FieldLayout*> live =
        shaped_fields(r.layout(klass), source_shape("HashSet`1", std::string("System.Collections.Generic")));
    for (const char* counter : {"_count", "_lastIndex", "_version"}) {
        if (!live.contains(counter) || live[counter]->type_code != CODE_I4) value_refusal(MSG_BLOCKER_COUNTER_TYPE);
    }
    const auto at = [&](const char* name) { return pointer + static_cast<std::uint64_t>(live.at(name)->offset); };
    const std::int64_t count = little(watch(at("_count"), 4));
    const std::int64_t last = little(watch(at("_lastIndex"), 4));
    watch(at("_version"), 4);
    if (count < 0 || count > last || static_cast<std::uint64_t>(last) > limit) value_refusal(MSG_BLOCKER_SET_BOUND);
    if (count == 0) return {};
    if (!live.contains("_slots")) value_refusal(MSG_BLOCKER_SLOT_TYPE);
    const auto slots = static_cast<std::uint64_t>(little(watch(at("_slots"), 8)));
    const auto extent = memory().array(slots, std::nullopt, std::nullopt, ARRAY_LIMIT);
    const mini_torvek::ClassLayout& slot = r.layout(r.u64(r.u64(slots) + 64));
    const mini_torvek::FieldLayout* hash = slot.field("hashCode");
    const mini_torvek::FieldLayout* next = slot.field("next");
    const mini_torvek::FieldLayout* value = slot.field("value");
    if (hash == nullptr || next == nullptr || value == nullptr || hash->type_code != CODE_I4 || next->type_code != CODE_I4 ||
        (value->type_code != CODE_CLASS && value->type_code != CODE_VAR)) {
        value_refusal(MSG_BLOCKER_SLOT_TYPE);
    }
    const std::int64_t stride = extent.element_size;
    if (static_cast<std::uint64_t>(last) > extent.length || hash->offset - 16 < 0 || hash->offset - 16 + 4 > stride ||
        value->offset - 16 < 0 || value->offset - 16 + 8 > stride) {
        value_refusal(MSG_BLOCKER_SLOT_BOUNDS);
    }
    std::vector<std::uint64_t> out;
    for (std::int64_t i = 0; i < last; ++i) {
        const std::string bytes = watch(slots + 32 + static_cast<std::uint64_t>(i * stride), static_cast<std::size_t>(stride));
        if (little(bytes.substr(static_cast<std::size_t>(hash->offset - 16), 4)) < 0) continue;
        out.push_back(static_cast<std::uint64_t>(little(bytes.substr(static_cast<std::size_t>(value->offset - 16), 8))));
    }
    if (out.size() != static_cast<std::size_t>(count) || std::find(out.begin(), out.end(), 0u) != out.end()) {
        throw mini_torvek::MapReadPending(std::string(MSG_BLOCKER_SET_CHANGED));
    }
    return out;
}

json QuestUIActionSession::current_items(std::uint64_t component) {
    const mini_torvek::DeclaredFields fields = declared_fields(component, "DeliverUIViewModelComponent");
    const json& constants = value_of(source_shape("CommonItemDataType", std::string("Shared.Items")), "enum_constants");
    const std::string domain_source = std::string(SOURCE_REF) + std::string(ITEM_DOMAIN_FRAGMENT);
    json items = json::array();
    std::set<std::uint64_t> seen;
    const std::vector<std::uint64_t> rows =
        value_array(declared_ref(component, fields, "myDeliverableItems"), "CommonItemData", DELIVERABLE_ITEM_LIMIT);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto at = [&](const char* name) { return inline_scalar(rows[i], "CommonItemData", name); };
        const json type = at("Type");
        const json item = at("ItemId");
        const json id_long = at("IdLong");
        const json sheet = at("SheetIdValue");
        const json count = at("Count");
        const json name = at("DisplayName");
        const json locked = at("IsLocked");
        const json preserved = at("IsPreserved");
        const json used = at("UsedByQuest");
        if (!count.is_number_integer() || !id_long.is_number_integer() || count.get<std::int64_t>() < 0 || address_member(item, "ItemId") == 0) {
            value_refusal(MSG_ITEM_IDENTITY_COUNT);
        }
        std::string type_name;
        int matches = 0;
        if (constants.is_object()) {
            for (const auto& [constant, number] : constants.items()) {
                if (number.is_number_integer() && type.is_number_integer() && number == type) {
                    type_name = constant;
                    ++matches;
                }
            }
        }
        if (matches != 1) value_refusal(MSG_ITEM_TYPE_UNKNOWN);
        if (!seen.insert(address_member(item, "ItemId")).second) value_refusal(MSG_ITEM_DUPLICATE);
        const auto domain = ITEM_DOMAINS.find(type_name);
        items.push_back({{"index", i},
                         {"item_type", type},
                         {"item_type_name", type_name},
                         {"table_domain", domain == ITEM_DOMAINS.end() ? json() : json(domain->second)},
                         {"domain_source", domain_source},
                         {"item_pointer", item},
                         {"item_id", std::to_string(id_long.get<std::int64_t>())},
                         {"sheet_id", sheet},
                         {"count", count},
                         {"name", name},
                         {"locked", locked},
                         {"preserved", preserved},
                         {"used_by_quest", used}});
    }
    return items;
}

std::vector<std::int32_t> QuestUIActionSession::allowed_sheets(std::uint64_t context) {
    mini_torvek::Reader& r = reader();
    const mini_torvek::DeclaredFields fields = declared_fields(context, "DeliverContext");
    const std::uint64_t set = declared_ref(context, fields, "allowedSheetIds");
    if (set == 0 || r.class_name(r.u64(set)) != std::make_pair(std::string("MMHashSet`1"), std::string("Silvervine.ManualMemory"))) {
        value_refusal(MSG_SHEET_COLLECTION);
    }
    // The set's own class, then at most three ancestors, down to the common base.
    const auto common = std::make_pair(std::string("CommonHashSet`1"), std::string("Silvervine.ManualMemory.Internal"));
    std::uint64_t base = 0;
    std::uint64_t level = r.u64(set);
    for (int depth = 0; depth < 4 && level != 0; ++depth, level = r.u64(level + 88)) {
        if (r.class_name(level) == common) {
            base = level;
            break;
        }
    }
    if (base == 0) value_refusal(MSG_SHEET_BASE);
    std::map<std::string, const mini_torvek::FieldLayout*> live = shaped_fields(r.layout(base), source_shape(common.first, common.second));
    for (const char* counter : {"count", "version"}) {
        if (!live.contains(counter) || live[counter]->type_code != CODE_I4) value_refusal(MSG_SHEET_COUNT_TYPE);
    }
    const auto at = [&](const char* name) { return set + static_cast<std::uint64_t>(live.at(name)->offset); };
    const std::int64_t count = little(watch(at("count"), 4));
    watch(at("version"), 4);
    if (count < 0 || static_cast<std::uint64_t>(count) > SHEET_SET_LIMIT) value_refusal(MSG_SHEET_BOUND);
    if (count == 0) return {};
    if (!live.contains("values")) value_refusal(MSG_SHEET_TRUNCATED);
    const auto values = static_cast<std::uint64_t>(little(watch(at("values"), 8)));
    if (values == 0 || memory().array(values, std::string("Int32[]"), 4, ARRAY_LIMIT).length < static_cast<std::uint64_t>(count)) {
        value_refusal(MSG_SHEET_TRUNCATED);
    }
    const std::string bytes = watch(values + 32, static_cast<std::size_t>(count) * 4);
    std::vector<std::int32_t> ids;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::int32_t>(little(bytes.substr(static_cast<std::size_t>(i) * 4, 4)));
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) value_refusal(MSG_SHEET_DUPLICATE);
        ids.push_back(id);
    }
    return ids;
}

json QuestUIActionSession::selected_items(std::uint64_t context, const json& items) {
    const mini_torvek::DeclaredFields fields = declared_fields(context, "DeliverContext");
    const std::uint64_t pointer = declared_ref(context, fields, "<ItemsToDeliver>k__BackingField");
    if (pointer == 0) value_refusal(MSG_SELECTION_KIND);
    const mini_torvek::DictionaryDescriptor d = reader().dictionary(pointer);
    if (d.manual_dense || d.count < 0 || static_cast<std::uint64_t>(d.count) > SELECTION_LIMIT) value_refusal(MSG_SELECTION_KIND);
    watch(pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    watch(pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    if (d.count == 0) return json::array();

    // Entries of (item reference, BaseItemIconMetadata value).
    if (!d.entry_layout || !d.stride) value_refusal(MSG_SELECTION_ENTRY_TYPES);
    std::map<std::string, const mini_torvek::FieldLayout*> entry;
    for (const mini_torvek::FieldLayout& f : d.entry_layout->fields) {
        std::string lower = f.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        entry[lower] = &f;
    }
    if (entry.size() != 4 || d.entry_layout->fields.size() != 4 || !entry.contains("key") || !entry.contains("next") ||
        !entry.contains("value") || !entry.contains("hashcode") || entry["key"]->type_code != CODE_CLASS ||
        entry["value"]->type_code != CODE_VALUETYPE) {
        value_refusal(MSG_SELECTION_ENTRY_TYPES);
    }
    const json& sizes = value_of(source_shape("BaseItemIconMetadata"), "type_definition_size_raw");
    const std::int64_t value_size = sizes.is_array() && !sizes.empty() && sizes[0].is_number_integer() ? sizes[0].get<std::int64_t>() - 16 : -1;
    const std::int64_t stride = *d.stride;
    const std::int64_t hash_at = entry["hashcode"]->offset - 16;
    const std::int64_t key_at = entry["key"]->offset - 16;
    const std::int64_t value_at = entry["value"]->offset - 16;
    if (hash_at < 0 || key_at < 0 || value_at < 0 || entry["next"]->offset - 16 < 0 || value_size < 0 || hash_at + 4 > stride ||
        key_at + 8 > stride || value_at + value_size > stride) {
        value_refusal(MSG_SELECTION_ENTRY_BOUNDS);
    }

    watch(d.entries + 24, 8);
    json out = json::array();
    std::set<std::uint64_t> seen;
    for (std::int32_t i = 0; i < d.used; ++i) {
        const std::uint64_t at = d.entries + 32 + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(stride);
        const std::string bytes = watch(at, static_cast<std::size_t>(stride));
        if (little(bytes.substr(static_cast<std::size_t>(hash_at), 4)) < 0) continue;
        const auto key = static_cast<std::uint64_t>(little(bytes.substr(static_cast<std::size_t>(key_at), 8)));
        const json* item = nullptr;
        for (const json& row : array_or_empty(items)) {
            if (value_of(row, "item_pointer") == key) item = &row;
        }
        if (item == nullptr || key == 0) throw mini_torvek::MapReadPending(std::string(MSG_SELECTION_NOT_OFFERED));
        const std::uint64_t value = at + static_cast<std::uint64_t>(value_at);
        const json count = inline_scalar(value, "BaseItemIconMetadata", "<Count>k__BackingField");
        const json name = inline_scalar(value, "BaseItemIconMetadata", "<DisplayName>k__BackingField");
        const json& available = value_of(*item, "count");
        if (!count.is_number_integer() || count.get<std::int64_t>() <= 0 || !available.is_number_integer() ||
            count.get<std::int64_t>() > available.get<std::int64_t>() || normal(name) != normal(value_of(*item, "name"))) {
            value_refusal(MSG_SELECTION_METADATA);
        }
        if (!seen.insert(key).second) throw mini_torvek::MapReadPending(std::string(MSG_SELECTION_CHANGED));
        out.push_back({{"item_id", value_of(*item, "item_id")},
                       {"item_pointer", key},
                       {"sheet_id", value_of(*item, "sheet_id")},
                       {"name", name},
                       {"count", count},
                       {"table_domain", value_of(*item, "table_domain")},
                       {"item_type", value_of(*item, "item_type")},
                       {"item_type_name", value_of(*item, "item_type_name")}});
    }
    if (out.size() != static_cast<std::size_t>(d.count)) throw mini_torvek::MapReadPending(std::string(MSG_SELECTION_CHANGED));
    return out;
}

json QuestUIActionSession::delivery_proof(const DeliveryWindowReader& read, std::string_view missing, std::uint64_t component) {
    // Only these two reads end as unconfirmed records instead of failing
    // the delivery read.
    const auto unconfirmed = [](const char* reason) { return json{{"confirmed", false}, {"reason", reason}}; };
    try {
        if (!read) throw ValueRefusal(std::string(missing));
        return read(*this, component).record;
    } catch (const mini_torvek::MemoryError& e) {
        return unconfirmed(e.what());
    } catch (const std::invalid_argument& e) {
        return unconfirmed(e.what());
    } catch (const std::out_of_range& e) {
        return unconfirmed(e.what());
    } catch (const std::runtime_error& e) {
        return unconfirmed(e.what());
    }
}

struct QuestUIActionSession::DeliveryKept {
    json items;
    json policy;
    json group;
};

std::shared_ptr<QuestUIActionSession::DeliveryKept> QuestUIActionSession::no_delivery_kept() {
    return std::make_shared<DeliveryKept>();
}

const json& QuestUIActionSession::delivery_items() const { return delivery_kept_->items; }
const json& QuestUIActionSession::delivery_policy() const { return delivery_kept_->policy; }
const json& QuestUIActionSession::delivery_group() const { return delivery_kept_->group; }

json QuestUIActionSession::delivery_contexts(std::uint64_t component, const mini_torvek::DeclaredFields& fields) {
    static const std::string CONTEXT = "DeliverContext";
    json items = current_items(component);
    json out = json::array();
    std::int64_t index = 0;
    for (const std::uint64_t context : refs(declared_ref(component, fields, "deliverContexts"), CONTEXT, REQUIREMENT_LIMIT)) {
        const mini_torvek::DeclaredFields row = declared_fields(context, CONTEXT);
        const json amount = declared_scalar(context, row, "TargetAmount", {mini_torvek::TYPE_I8, mini_torvek::TYPE_U8});
        if (!amount.is_number_integer() || amount.get<std::int64_t>() <= 0) value_refusal(MSG_REQUIREMENT_NOT_POSITIVE);
        json selected = selected_items(context, items);
        const std::vector<std::int32_t> allowed = allowed_sheets(context);
        std::int64_t total = 0;
        for (const json& pick : selected) {
            const json& sheet = value_of(pick, "sheet_id");
            if (!sheet.is_number_integer() || std::find(allowed.begin(), allowed.end(), sheet.get<std::int64_t>()) == allowed.end()) {
                value_refusal(MSG_SELECTED_NOT_ALLOWED);
            }
            total += required_integer(pick, "count");
        }
        out.push_back({{"index", index++},
                       {"target_amount", amount},
                       {"target_display_name", declared_scalar(context, row, "TargetDisplayName", {mini_torvek::TYPE_STRING})},
                       {"allowed_sheet_ids", allowed},
                       {"selected_items", std::move(selected)},
                       {"selected_amount", total},
                       {"allow_locked_item", declared_scalar(context, row, "allowLockedItem", {CODE_BOOLEAN})},
                       {"source", DELIVERY_CONTEXT_SOURCE}});
    }
    delivery_kept_->items = std::move(items);
    delivery_kept_->policy = delivery_proof(delivery_readers_.policy, MSG_POLICY_READER, component);
    delivery_kept_->group = delivery_proof(delivery_readers_.group, MSG_GROUP_READER, component);
    return out;
}

json QuestUIActionSession::current_model(std::uint64_t ui, const mini_torvek::DeclaredFields& fields) {
    json model = CurrentUILayoutSession::current_model(ui, fields);
    mini_torvek::Reader& r = reader();
    if (r.class_name(r.u64(ui)) != std::make_pair(std::string("DeliverUIInstance"), std::string(ui_layout_observer::NS))) return model;

    // The model forest of the delivery window again, through its watched root.
    const std::uint64_t view_model = declared_ref(ui, fields, "viewModel");
    const mini_torvek::DeclaredFields model_fields = declared_fields(view_model, "MMMLUIViewModel`2");
    const std::string root = watch(view_model + static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                                     model_fields.at("<ViewModelRoot>k__BackingField").offset)),
                                   16);
    const std::uint64_t forest = mini_torvek::little_endian(root, 0, 8);
    const auto id = static_cast<std::int32_t>(mini_torvek::little_endian(root, 8, 4));
    mini_torvek::XForestView view(*this, forest);
    // An element of this forest, or nothing.
    const auto element = [&](const json& value) -> std::optional<std::int32_t> {
        const auto id = integer_field(value, "element_id");
        if (!id || value_of(value, "forest") != forest) return std::nullopt;
        return static_cast<std::int32_t>(*id);
    };
    const auto data = element(value_of(view.attributes(id, {"uiData"}), "uiData"));
    if (!data) throw mini_torvek::MapReadPending(std::string(MSG_DELIVERY_UI_DATA));
    const json collections = view.attributes(*data, {"deliverableItems", "targetDeliverItems"});
    static const std::vector<std::string> ROW = {"uiData", "isEmpty", "onclick", "itemData", "isSelected", "displayName", "onLongPress"};
    static const std::vector<std::string> SLOT = {"isEmpty", "onclick", "itemData", "isSelected", "displayName", "onLongPress"};
    static const std::vector<std::string> ITEM = {"disabled", "isLocked", "countText", "displayName"};
    for (const char* name : {"deliverableItems", "targetDeliverItems"}) {
        const auto collection = element(value_of(collections, name));
        if (!collection) throw mini_torvek::MapReadPending(std::string(MSG_DELIVERY_COLLECTION) + name);
        json rows = json::array();
        std::int64_t index = 0;
        for (const std::int32_t child : view.children(*collection)) {
            json values = view.attributes(child, ROW);
            if (const auto slot = element(value_of(values, "uiData"))) values = view.attributes(*slot, SLOT);
            const auto item = element(value_of(values, "itemData"));
            rows.push_back({{"index", index++},
                            {"element_id", child},
                            {"values", values},
                            {"item_data", item ? view.attributes(*item, ITEM) : json::object()}});
        }
        model[name] = std::move(rows);
    }
    return model;
}

void QuestUIActionSession::verify_pointer_source(const std::map<std::string, std::int32_t>& fields) {
    const json& pins = source_pins(sources().data_root);
    const json* version = object_field(pins, "source_version");
    if (version == nullptr) value_refusal(MSG_POINTER_VERSION_DIFFERS);
    detail::verify_pointer_source(*this, *version, value_of(pins, "pointer_source"), fields);
}

void detail::verify_pointer_source(mini_torvek::MemorySession& session, const json& version, const json& pointer,
                                   const std::map<std::string, std::int32_t>& fields) {
    for (const auto& [key, value] : version.items()) {
        if (value_of(session.plan(), key) != value || value_of(pointer, key) != value) value_refusal(MSG_POINTER_VERSION_DIFFERS);
    }
    static const json none = json::object();
    const json& listed = value_of(pointer, "processor_offsets");
    const json& offsets = listed.is_object() ? listed : none;
    for (const auto& [name, offset] : offsets.items()) {
        const auto it = fields.find(name);
        if (it == fields.end() || offset != it->second) value_refusal(MSG_PROCESSOR_OFFSETS_DIFFER);
    }
    // Every pinned body proves its own digest before any live byte is read.
    std::vector<std::pair<const json*, std::string>> bodies;
    for (const json& method : array_or_empty(value_of(pointer, "methods"))) {
        std::string bytes;
        try {
            bytes = base::from_hex(value_text(value_of(method, "raw_hex")));
        } catch (const std::invalid_argument&) {
            value_refusal(MSG_POINTER_BODY_HASH);
        }
        if (bytes.empty() || base::sha256_hex(bytes) != value_text(value_of(method, "sha256"))) value_refusal(MSG_POINTER_BODY_HASH);
        bodies.emplace_back(&method, std::move(bytes));
    }
    for (const auto& [method, bytes] : bodies) {
        const json& rva = value_of(*method, "rva");
        if (!rva.is_number_unsigned() && !rva.is_number_integer()) value_refusal(std::string(MSG_POINTER_BODY_CHANGED) + value_text(value_of(*method, "name")));
        if (session.reader().read(session.base() + rva.get<std::uint64_t>(), bytes.size()) != bytes) {
            value_refusal(std::string(MSG_POINTER_BODY_CHANGED) + value_text(value_of(*method, "name")));
        }
    }
}

}  // namespace torvek2::quest_ui_actions

// ---- the UI system and the pointer state ----

namespace torvek2::quest_ui_actions {

namespace {

constexpr std::uint64_t FINAL_TARGET_LIMIT = 512;
constexpr std::uint64_t CACHED_TARGET_LIMIT = 512;
constexpr std::uint64_t STATIC_AREA = 184;

std::uint64_t field_at(std::uint64_t pointer, const mini_torvek::DeclaredFields& fields, const std::string& name) {
    const auto it = fields.find(name);
    if (it == fields.end()) throw mini_torvek::MemoryFieldMissing(name);
    return pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second.offset));
}

float f32_of(const std::string& bytes, std::size_t at) {
    const auto bits = static_cast<std::uint32_t>(mini_torvek::little_endian(bytes, at, 4));
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return v;
}

}  // namespace

std::uint64_t QuestUIActionSession::ui_system_root() {
    const json& shape = source_shape("UIAPI");
    const std::uint64_t klass = mini_torvek::detail::class_of(reader(), base(), shape);
    const mini_torvek::FieldOffsets& offsets = fields(klass, shape);
    const auto slot = offsets.find("<System>k__BackingField");
    if (slot == offsets.end()) throw mini_torvek::MemoryFieldMissing("<System>k__BackingField");
    const std::uint64_t statics = reader().u64(klass + STATIC_AREA);
    const auto root = static_cast<std::uint64_t>(little(watch(statics + static_cast<std::uint64_t>(slot->second), 8)));
    if (root == 0) throw mini_torvek::MapReadPending(std::string(MSG_QUEST_UI_OBJECT_MISSING) + "UISystem");
    typed_fields(root, "UISystem");
    return root;
}

json QuestUIActionSession::current_pointer_state() {
    const std::uint64_t root = ui_system_root();
    const auto event_system = address_member(field(root, "UISystem", "<EventSystem>k__BackingField"), "<EventSystem>k__BackingField");
    const auto processor = address_member(field(event_system, "UnityUIEventSystem", "pointerProcessor"), "pointerProcessor");
    if (processor == 0) throw mini_torvek::MapReadPending(std::string(MSG_QUEST_UI_OBJECT_MISSING) + "UIPointerProcessor");
    const mini_torvek::DeclaredFields processor_fields = closed_fields(processor, "UIPointerProcessor`2");
    std::map<std::string, std::int32_t> offsets;
    for (const auto& [name, f] : processor_fields) offsets[name] = f.offset;
    verify_pointer_source(offsets);

    mini_torvek::NativeUnityUI& native = native_ui();
    static const json none = json::object();
    const json& pins = source_pins(sources().data_root);
    const json& listed_cache = value_of(value_of(pins, "pointer_source"), "cache_offsets");
    const json& pinned_cache = listed_cache.is_object() ? listed_cache : none;
    const auto caches_at = static_cast<std::uint64_t>(little(watch(field_at(processor, processor_fields, "raycastCaches"), 8)));
    json caches = json::array();
    for (const auto& [handle, cache] : reference_dictionary(caches_at, DICTIONARY_LIMIT)) {
        const mini_torvek::DeclaredFields cache_fields = closed_fields(cache, "PointerRaycastCache");
        for (const auto& [name, offset] : pinned_cache.items()) {
            const auto it = cache_fields.find(name);
            if (it == cache_fields.end() || offset != it->second.offset) value_refusal(MSG_CACHE_OFFSETS_DIFFER);
        }
        const std::string position = watch(field_at(cache, cache_fields, "LastScreenPosition"), 8);
        const std::string time = watch(field_at(cache, cache_fields, "LastUpdateTime"), 4);
        const float x = f32_of(position, 0), y = f32_of(position, 4), t = f32_of(time, 0);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(t)) value_refusal(MSG_CACHE_NUMBERS_INVALID);
        const auto list = static_cast<std::uint64_t>(little(watch(field_at(cache, cache_fields, "CachedTargets"), 8)));
        json targets = json::array();
        for (const std::uint64_t target : refs(list, "GameObject", CACHED_TARGET_LIMIT)) targets.push_back(native.native_pointer(target, {"GameObject"}));
        caches.push_back({{"handle", handle},
                          {"cache_pointer", cache},
                          {"position", {x, y}},
                          {"update_time", t},
                          {"targets", targets}});
    }
    const auto set = static_cast<std::uint64_t>(little(watch(field_at(processor, processor_fields, "newTargets"), 8)));
    json finals = json::array();
    for (const std::uint64_t target : hashset_refs(set, FINAL_TARGET_LIMIT)) finals.push_back(native.native_pointer(target, {"GameObject"}));
    assert_stable();
    return {{"caches", caches},
            {"final_targets", finals},
            {"source", POINTER_STATE_SOURCE},
            {"final_target_source", FINAL_TARGET_SOURCE},
            {"source_hashes", {value_of(value_of(pins, "source_version"), "game_assembly_sha256"), value_of(value_of(pins, "source_version"), "metadata_sha256")}},
            {"observed_at", base::iso_utc(memory().sources().time().utc_now())},
            {"target_semantics_verified", true},
            {"game_inputs", 0}};
}

}  // namespace torvek2::quest_ui_actions

// ---- occlusion observation and the retained raycast ----

namespace torvek2::quest_ui_actions {

json QuestUIActionSession::current_pointer_raycast(std::uint64_t raycaster) {
    const auto data = address_member(field(raycaster, "UnityUIRaycaster", "dummyPointerEventData"), "dummyPointerEventData");
    const json& event_shape = source_shape("PointerEventData");
    const mini_torvek::FieldOffsets& event_fields = typed_fields(data, "PointerEventData");
    std::optional<std::int32_t> position_at;
    for (const json& row : array_or_empty(value_of(event_shape, "fields"))) {
        const std::string name = value_text(value_of(row, "name"));
        if (text_is(value_of(row, "type"), "name", "Vector2") &&
            (name == "<position>k__BackingField" || name == "m_Position" || name == "position") && event_fields.contains(name)) {
            position_at = event_fields.at(name);
            break;
        }
    }
    if (!position_at) throw mini_torvek::MemoryFieldMissing("PointerEventData position");
    const std::string position = watch(data + static_cast<std::uint64_t>(*position_at), 8);
    const float x = f32_of(position, 0), y = f32_of(position, 4);
    if (!std::isfinite(x) || !std::isfinite(y)) value_refusal(MSG_RAYCAST_POSITION_INVALID);
    const auto list = address_member(field(raycaster, "UnityUIRaycaster", "raycastResults"), "raycastResults");
    const json& result_shape = source_shape("RaycastResult");
    const json* screen = shape_field_row(result_shape, "screenPosition");
    if (screen == nullptr || !value_of(*screen, "offset").is_number_integer() || screen->at("offset").get<std::int64_t>() < 16) {
        throw mini_torvek::MemoryFieldMissing("screenPosition");
    }
    json results = json::array();
    for (const std::uint64_t at : value_array(list, "RaycastResult", VALUE_LIST_LIMIT)) {
        const std::string point = watch(at + static_cast<std::uint64_t>(screen->at("offset").get<std::int64_t>() - 16), 8);
        results.push_back({{"game_object", inline_scalar(at, "RaycastResult", "m_GameObject")},
                           {"depth", inline_scalar(at, "RaycastResult", "depth")},
                           {"sorting_layer", inline_scalar(at, "RaycastResult", "sortingLayer")},
                           {"sorting_order", inline_scalar(at, "RaycastResult", "sortingOrder")},
                           {"screen_position", {f32_of(point, 0), f32_of(point, 4)}}});
    }
    return {{"position", {x, y}},
            {"results", results},
            {"age_known", false},
            {"clearance_at_requested_point", false},
            {"source", RETAINED_RAYCAST_SOURCE}};
}

void QuestUIActionSession::raycast_blockers(std::uint64_t event_system, json& blockers) {
    const auto container = address_member(field(event_system, "UnityUIEventSystem", "raycastBlockHandleContainer"), "raycastBlockHandleContainer");
    const auto handles = address_member(field(container, "RaycastBlockHandleContainer", "handles"), "handles");
    for (const std::uint64_t handle : hashset_refs(handles, HASH_SET_LIMIT)) {
        const std::uint64_t klass = reader().u64(handle);
        const auto& [name, ns] = reader().class_name(klass);
        if (name != "RectRaycastBlockHandle") {
            blockers.push_back({{"type", name}, {"namespace", ns}, {"resolved", false}});
            continue;
        }
        const json* pinned = nullptr;
        int rows = 0;
        for (const json& row : array_or_empty(value_of(source_pins(sources().data_root), "source_shapes"))) {
            if (text_is(row, "name", name) && text_is(row, "namespace", ns)) {
                pinned = &row;
                ++rows;
            }
        }
        std::uint64_t resolved = 0;
        if (rows == 1) {
            try {
                resolved = mini_torvek::detail::class_of(reader(), base(), *pinned);
            } catch (const mini_torvek::MemoryError&) {
                resolved = 0;
            }
        }
        if (rows != 1 || resolved != klass) value_refusal(MSG_BLOCKER_DEFINITION);
        const mini_torvek::FieldOffsets& offsets = fields(klass, *pinned);
        const json* block = shape_field_row(*pinned, "<BlockRect>k__BackingField");
        if (block == nullptr || shape_code(*block) != CODE_VALUETYPE || !offsets.contains("<BlockRect>k__BackingField")) {
            value_refusal(MSG_BLOCK_RECT_TYPE);
        }
        const std::string bytes = watch(handle + static_cast<std::uint64_t>(offsets.at("<BlockRect>k__BackingField")), 16);
        json floats = json::array();
        for (std::size_t i = 0; i < 4; ++i) {
            const float v = f32_of(bytes, 4 * i);
            if (!std::isfinite(v)) value_refusal(MSG_BLOCK_RECT_INVALID);
            floats.push_back(v);
        }
        blockers.push_back({{"type", name},
                           {"namespace", ns},
                           {"source_type_index", value_of(*pinned, "type_index")},
                           {"rect", floats},
                           {"resolved", true},
                           {"coordinate_space", BLOCK_COORDINATES}});
    }
}

json QuestUIActionSession::current_raycast_blockers() {
    json blockers = json::array();
    raycast_blockers(address_member(field(ui_system_root(), "UISystem", "<EventSystem>k__BackingField"), "<EventSystem>k__BackingField"), blockers);
    assert_stable();
    return blockers;
}

json QuestUIActionSession::read_target_occlusion(const json& window_id, const json& rect_ui, const json& target_ui_pointer) {
    json record = {{"occluded", nullptr},
                   {"source", OCCLUSION_SOURCE},
                   {"window_id", window_id},
                   {"rect_ui", rect_ui},
                   {"target_ui_pointer", target_ui_pointer},
                   {"captured_at", base::iso_utc(memory().sources().time().utc_now())},
                   {"blockers", json::array()},
                   {"game_inputs", 0}};
    try {
        const auto rect = four_numbers(rect_ui);
        if (!rect || !((*rect)[2] > 0) || !((*rect)[3] > 0)) refuse(MSG_TARGET_RECT_REQUIRED);
        const std::uint64_t event_system = address_member(field(ui_system_root(), "UISystem", "<EventSystem>k__BackingField"), "<EventSystem>k__BackingField");
        raycast_blockers(event_system, record["blockers"]);
        const auto raycaster = address_member(field(event_system, "UnityUIEventSystem", "raycaster"), "raycaster");
        record["raycaster_present"] = raycaster != 0;
        if (raycaster != 0) record["last_pointer_raycast"] = current_pointer_raycast(raycaster);
        record["reason"] = OCCLUSION_COMPLETE;
        assert_stable();
    } catch (const mini_torvek::MemoryError& e) {
        record["reason"] = e.what();
    } catch (const std::invalid_argument& e) {
        record["reason"] = e.what();
    } catch (const std::out_of_range& e) {
        record["reason"] = e.what();
    } catch (const std::runtime_error& e) {
        record["reason"] = e.what();
    }
    return record;
}

}  // namespace torvek2::quest_ui_actions

// ---- delivery and reward joins ----

namespace torvek2::quest_ui_actions {

namespace {

constexpr std::string_view QUEST_COLLECTIONS = "current-root-typed-quest-collections";

std::optional<std::uint32_t> low32(const json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::nullopt;
}

bool whole_positive(const json& value) { return whole_above(value, 0); }

// Both present and equal as records compare them.
bool same_value(const json& a, const json& b) { return !a.is_null() && !b.is_null() && value_text(a) == value_text(b); }

std::string item_key_text(const detail::ItemKey& key) {
    return key.first.empty() ? std::to_string(key.second) : key.first + ":" + std::to_string(key.second);
}

// The node's typed NPC group operand, or null.
const json& group_operand(const json& node) {
    return value_of(value_of(value_of(value_of(node, "params"), "typed_operands"), "operands"), "npc_group_tag");
}

// One of the engine's group functions; a node naming a group cannot be
// joined without it.
template <class F>
const F& group_function(const F& f) {
    if (!f) refuse(MSG_GROUP_JOIN_UNAVAILABLE);
    return f;
}

bool known_domain(const json& value) {
    if (!value.is_string()) return false;
    for (const auto& [type, domain] : ITEM_DOMAINS) {
        if (domain == value.get_ref<const std::string&>()) return true;
    }
    return false;
}

}  // namespace

detail::DeliveryTargets detail::delivery_targets(const std::filesystem::path& data_root, const json& snapshot, const json& node, const json& owner,
                                                 const DeliveryServices& services) {
    const json& params = value_of(node, "params");
    DeliveryTargets out;
    if (!params.is_object() || !params.contains("typed_operands")) {
        for (const json& row : array_or_empty(value_of(params, "targets"))) {
            const json& data = value_of(row, "table_data");
            const auto sheet = low32(value_of(data, "raw_id"));
            if (!text_is(row, "kind", "item") || !sheet) continue;
            out.targets[{std::string(), *sheet}] = data;
        }
        if (out.targets.empty()) refuse(MSG_ITEM_IDENTITY_MISSING);
        return out;
    }
    const json& typed = params.at("typed_operands");
    if (!typed.is_object()) refuse(MSG_TYPED_OPERANDS_MISSING);
    const json& occurrence = owner.is_object() ? owner : value_of(node, "runtime_operation_binding");
    const json& scope = value_of(typed, "scope");
    bool sound = exactly_true(typed, "ready") && text_is(typed, "operation", "objective.deliver") && text_is(typed, "source", QUEST_COLLECTIONS) &&
                 fresh(typed, snapshot);
    const json* pinned_version = object_field(source_pins(data_root), "source_version");
    if (pinned_version == nullptr) sound = false;
    if (pinned_version != nullptr) {
        for (const auto& [key, value] : pinned_version->items()) sound = sound && value_of(value_of(typed, "source_version"), key) == value;
    }
    for (const char* key : {"quest_id", "step_id", "objective_index"}) sound = sound && value_of(scope, key) == value_of(node, key);
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index", "process_started_at"}) {
        sound = sound && same_value(value_of(scope, key), value_of(occurrence, key));
    }
    for (const char* key : {"session_id", "character_id"}) sound = sound && same_value(value_of(typed, key), value_of(occurrence, key));
    if (!sound) refuse(MSG_OPERAND_OCCURRENCE);

    const json& operands = value_of(typed, "operands");
    json npc = value_of(operands, "npc");
    std::optional<ui_layout_observer::DeliveryGroupRequest> group_request;
    if (is_blank(npc) && !group_operand(node).is_null()) {
        group_request = group_function(services.delivery_group_request)(snapshot, node);
        if (!group_request) {
            std::optional<ui_layout_observer::DeliveryGroupNpc> member = group_function(services.delivery_group_npc)(snapshot, node);
            npc = member ? std::move(member->operand) : json();
        }
    }
    const json& window_npc = value_of(value_of(snapshot, "details"), "target_npc_id");
    const std::uint32_t shown = low32(window_npc).value_or(0xFFFFFFFFu);
    if (!group_request &&
        (!text_is(npc, "table_domain", "NPCSheet") || !low32(value_of(npc, "id")) || *low32(value_of(npc, "id")) != shown)) {
        refuse(MSG_OPERAND_NPC);
    }
    const json& items = value_of(operands, "items");
    if (!items.is_array() || items.empty()) refuse(MSG_ITEM_OPERANDS_MISSING);
    for (const json& row : items) {
        const json& domain = value_of(row, "table_domain");
        const auto id = low32(value_of(row, "id"));
        const json& raw = value_of(row, "raw");
        const json& amount = value_of(row, "amount");
        const bool exact = known_domain(domain) && id && *id != 0 &&
                           text_is(row, "declared_type", "Shared.Symbols." + domain.get<std::string>() + "Id") &&
                           exactly_true(raw, "interpreted") && exactly_true(raw, "domain_mapping_verified") && value_of(raw, "table_domain") == domain &&
                           value_of(raw, "value") == value_of(row, "id") && text_is(amount, "declared_type", "System.Int32") &&
                           whole_positive(value_of(amount, "value")) && exactly_true(value_of(amount, "raw"), "interpreted") &&
                           value_of(value_of(amount, "raw"), "value") == value_of(amount, "value");
        if (!exact) refuse(MSG_ITEM_OPERAND_INEXACT);
        json& target = out.targets[{domain.get<std::string>(), *id}];
        if (target.is_null()) target = {{"amount", 0}, {"source_items", json::array()}};
        target["amount"] = target["amount"].get<std::int64_t>() + amount.at("value").get<std::int64_t>();
        target["source_items"].push_back(row);
    }
    out.typed = true;
    return out;
}

json delivery_reservations(const std::filesystem::path& data_root, const json& snapshot, const json& node) {
    return delivery_reservations(data_root, snapshot, node, nullptr);
}

json delivery_reservations(const std::filesystem::path& data_root, const json& snapshot, const json& node, const json& owner,
                           const DeliveryServices& services) {
    const json& details = value_of(snapshot, "details");
    const json& contexts = value_of(details, "delivery_contexts");
    const json& items = value_of(details, "deliverable_items");
    if (!exactly_true(details, "typed_selection_complete") || !contexts.is_array() || contexts.empty() || !items.is_array()) {
        refuse(MSG_SELECTION_MISSING);
    }
    const detail::DeliveryTargets join = detail::delivery_targets(data_root, snapshot, node, owner, services);
    json required_by_item = json::object();
    json selected_by_item = json::object();
    json rows = json::array();
    std::map<std::string, std::int64_t> stack_used;  // by item pointer text
    for (const json& slot : contexts) {
        std::set<std::uint32_t> allowed;
        for (const json& id : array_or_empty(value_of(slot, "allowed_sheet_ids"))) {
            if (const auto sheet = low32(id)) allowed.insert(*sheet);
        }
        std::vector<detail::ItemKey> candidates;
        for (const auto& entry : join.targets) {
            const detail::ItemKey& key = entry.first;
            if (!allowed.contains(key.second)) continue;
            if (join.typed) {
                const bool offered = std::any_of(items.begin(), items.end(), [&](const json& item) {
                    return text_is(item, "table_domain", key.first) && low32(value_of(item, "sheet_id")) == key.second;
                });
                if (!offered) continue;
            }
            candidates.push_back(key);
        }
        if (join.typed && candidates.size() == 1) {
            const detail::ItemKey& key = candidates[0];
            for (const json& item : items) {
                if (low32(value_of(item, "sheet_id")) == key.second && !text_is(item, "table_domain", key.first)) refuse(MSG_AMBIGUOUS_DOMAINS);
            }
        }
        if (candidates.size() != 1) refuse(MSG_REQUIREMENT_AMBIGUOUS);
        const detail::ItemKey key = candidates[0];
        const json& target = join.targets.at(key);
        const json& required = value_of(slot, "target_amount");
        if (!whole_positive(required)) refuse(MSG_REQUIRED_AMOUNT);
        if (!join.typed && normal(value_of(slot, "target_display_name")) != normal(value_of(target, "display_name"))) refuse(MSG_REQUIREMENT_NAME);
        const json& selected = value_of(slot, "selected_items");
        if (!selected.is_array()) refuse(MSG_SELECTED_DICTIONARY);
        std::int64_t total = 0;
        for (const json& row : selected) {
            const json* item = nullptr;
            int owners = 0;
            for (const json& candidate : items) {
                if (is_present(row, "item_pointer") && value_of(candidate, "item_pointer") == row.at("item_pointer")) {
                    item = &candidate;
                    ++owners;
                }
            }
            const bool belongs = low32(value_of(row, "sheet_id")) == key.second && whole_positive(value_of(row, "count")) && owners == 1 &&
                                 (join.typed ? text_is(row, "table_domain", key.first)
                                             : normal(value_of(row, "name")) == normal(value_of(target, "display_name")));
            if (!belongs) refuse(MSG_SELECTED_FOREIGN);
            if (low32(value_of(*item, "sheet_id")) != key.second || normal(value_of(*item, "name")) != normal(value_of(row, "name")) ||
                (join.typed && !text_is(*item, "table_domain", key.first))) {
                refuse(MSG_SELECTED_DIFFERS);
            }
            if (exactly_true(*item, "preserved") || (exactly_true(*item, "locked") && !exactly_true(slot, "allow_locked_item"))) {
                refuse(MSG_SELECTED_CONSTRAINT);
            }
            const std::int64_t count = row.at("count").get<std::int64_t>();
            std::int64_t& used = stack_used[value_text(item->at("item_pointer"))];
            used += count;
            const auto stack = number_field(*item, "count");
            if (!stack || static_cast<double>(used) > *stack) refuse(MSG_STACK_EXCEEDED);
            total += count;
        }
        const json& declared = value_of(slot, "selected_amount");
        if (!declared.is_number_integer() || declared.get<std::int64_t>() != total || total > required.get<std::int64_t>()) {
            refuse(MSG_SELECTED_AMOUNT);
        }
        const std::string text = item_key_text(key);
        required_by_item[text] = required_by_item.value(text, std::int64_t{0}) + required.get<std::int64_t>();
        selected_by_item[text] = selected_by_item.value(text, std::int64_t{0}) + total;
        rows.push_back({{"context_index", value_of(slot, "index")},
                        {"sheet_id", key.second},
                        {"table_domain", key.first.empty() ? json(nullptr) : json(key.first)},
                        {"required", required},
                        {"selected", total}});
    }
    if (join.typed) {
        json expected = json::object();
        for (const auto& [key, target] : join.targets) expected[item_key_text(key)] = target.at("amount");
        if (expected != required_by_item) refuse(MSG_TYPED_AMOUNTS_DIFFER);
    }
    const json* button = nullptr;
    int buttons = 0;
    for (const json& row : array_or_empty(value_of(value_of(details, "model"), "rows"))) {
        const json& values = value_of(row, "values");
        if (values.is_object() && values.contains("isDeliverButtonEnabled")) {
            button = &values;
            ++buttons;
        }
    }
    if (buttons != 1) refuse(MSG_BUTTON_MODEL);
    const json& clicked = value_of(*button, "deliverClicked");
    if (!button->at("isDeliverButtonEnabled").is_boolean() || !exactly_true(clicked, "event_present")) refuse(MSG_BUTTON_CALLBACK);
    return {{"required_by_item", required_by_item},
            {"selected_by_item", selected_by_item},
            {"contexts", rows},
            {"typed_objective_join", join.typed},
            {"enabled", button->at("isDeliverButtonEnabled")},
            {"label", value_of(*button, "deliverButtonText")},
            {"submit_event_id", value_of(clicked, "event_id")},
            {"selected_context", value_of(details, "selectedDeliverContextIndex")}};
}

json reward_ownership(const json& snapshot, const json& frame, const json& node) {
    const json& current = value_of(frame, "current_quest");
    const bool owned = exactly_true(current, "confirmed") && text_is(current, "source", QUEST_COLLECTIONS) && fresh(current, frame) &&
                       is_present(frame, "session_id") && value_of(current, "session_id") == frame.at("session_id") &&
                       is_present(frame, "process_started_at") && value_of(current, "process_started_at") == frame.at("process_started_at") &&
                       same_value(value_of(current, "character_id"), value_of(frame, "character_id")) &&
                       same_value(value_of(current, "quest_id"), value_of(node, "quest_id")) && is_present(current, "instance_id") &&
                       !is_blank(value_of(current, "accept_time"));
    if (!owned) refuse(MSG_REWARD_OWNER);
    const json& details = value_of(snapshot, "details");
    if (value_of(details, "reward_present") != json(false)) {
        const json& cleared = value_of(details, "cleared_quests");
        if (!cleared.is_array() || cleared.size() != 1 || !same_value(value_of(cleared[0], "quest_id"), current.at("quest_id")) ||
            !same_value(value_of(cleared[0], "instance_id"), current.at("instance_id"))) {
            refuse(MSG_REWARD_OCCURRENCE);
        }
    }
    json owner = json::object();
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "objective_index"}) {
        if (current.contains(key)) owner[key] = current.at(key);
    }
    return owner;
}

json detail::occlusion(const json& candidate, const json& snapshot, const json& frame) {
    const json& record = value_of(candidate, "occlusion");
    if (!record.is_object() || !value_of(record, "occluded").is_boolean()) refuse(MSG_OCCLUSION_UNAVAILABLE);
    bool bound = fresh(record, frame);
    for (const char* key : {"frame_id", "window_signature", "session_id", "character_id"}) {
        bound = bound && same_value(value_of(record, key), value_of(frame, key));
    }
    bound = bound && is_present(snapshot, "source_hash") && value_of(record, "source_revision") == snapshot.at("source_hash") &&
            value_of(record, "window_id") == value_of(snapshot, "window_id") &&
            value_of(record, "target_ui_pointer") == value_of(snapshot, "ui_pointer") &&
            value_of(record, "target_rect_ui") == value_of(candidate, "rect_ui") && value_of(record, "target_index") == value_of(candidate, "index");
    if (!bound) refuse(MSG_OCCLUSION_MISMATCH);
    if (record.at("occluded") == true) refuse(MSG_OCCLUDED);
    if (!text_is(record, "basis", RAYCAST_BASIS)) refuse(MSG_MODAL_BASIS);
    return record;
}

}  // namespace torvek2::quest_ui_actions

// ---- the reward binding ----

namespace torvek2::quest_ui_actions {

namespace {

// `missing` without the given texts.
void drop_texts(json& missing, std::initializer_list<std::string_view> texts) {
    json kept = json::array();
    for (const json& text : array_or_empty(missing)) {
        if (!text.is_string() || std::find(texts.begin(), texts.end(), text.get_ref<const std::string&>()) == texts.end()) kept.push_back(text);
    }
    missing = std::move(kept);
}

// The current-frame result of a binding before anything is bound.
json binding_base(const json& snapshot, const json& frame, const json& semantic) {
    const json& image = value_of(semantic, "frame");
    const double width = number_field(image, "width").value_or(0);
    const double height = number_field(image, "height").value_or(0);
    const auto physical = four_numbers(value_of(frame, "physical_client_rect"));
    const json origin = physical ? json::array({number((*physical)[0]), number((*physical)[1])}) : json::array({0, 0});
    json safe = json::array({0, 0, number(width), number(height)});
    if (const auto rect = four_numbers(value_of(value_of(frame, "current_context"), "safe_rect"))) {
        safe = json::array({number((*rect)[0]), number((*rect)[1]), number((*rect)[2] - (*rect)[0]), number((*rect)[3] - (*rect)[1])});
    }
    json missing = value_of(snapshot, "missing").is_array() ? snapshot.at("missing") : json::array();
    return {{"evidence_kind", "current-frame"},
            {"frame_id", value_of(frame, "frame_id")},
            {"observed_at", value_of(frame, "captured_at")},
            {"session_id", value_of(frame, "session_id")},
            {"window_signature", value_of(frame, "window_signature")},
            {"viewport", {{"width", number(width)}, {"height", number(height)}, {"origin", origin}}},
            {"layout_scale", nullptr},
            {"safe_rect", safe},
            {"source_hashes", json::array({value_of(snapshot, "source_hash")})},
            {"goal", json::object()},
            {"bindings", json::object()},
            {"missing", missing},
            {"current_action_binding", json::object()},
            {"layout_snapshot", snapshot},
            {"game_inputs", 0},
            {"effect_proofs", json::array()},
            {"selected_target_id", nullptr},
            {"proposal", nullptr}};
}

// The action binding of a bound target: the owner's members, the node, what
// joined them, when the control was observed and what the input should change.
json action_binding(const json& owner, const json& node, std::string_view source, const json& control, const json& snapshot,
                    const json& expected, std::string_view phase) {
    json action = owner;
    action["node_id"] = value_of(node, "id");
    action["source"] = source;
    const json& proof_time = value_of(value_of(control, "native_geometry_proof"), "observed_at");
    action["observed_at"] = proof_time.is_null() ? value_of(snapshot, "captured_at") : proof_time;
    action["expected_effect"] = expected;
    action["source_revision"] = value_of(expected, "source_revision");
    action["phase"] = phase;
    return action;
}

// The target builder's candidate for the bound target; a ready one carries
// the action binding and the expected effect.
void attach_proposal(json& result, const TargetBuilder& build_target, const std::string& target, const json& action, const json& expected) {
    if (!build_target) return;
    TargetCandidate proposal = build_target(target, value_of(result, "viewport"), result);
    if (proposal.ready) {
        (*proposal.record)["current_binding"] = action;
        (*proposal.record)["expected_effect"] = expected;
    }
    result["proposal"] = std::move(proposal.record);
}

void append_hashes(json& list, const json& hashes) {
    if (hashes.is_array() || hashes.is_object()) {
        for (const json& h : hashes) list.push_back(h);
    } else if (!hashes.is_null()) {
        list.push_back(hashes);
    }
}

}  // namespace

json bind_reward_action(const std::filesystem::path& data_root, const json& snapshot, const json& frame, const json& node, const json& semantic,
                        const TargetBuilder& build_target) {
    json result = binding_base(snapshot, frame, semantic);
    try {
        if (!read_near_capture(snapshot, frame)) refuse(MSG_REWARD_TIME);
        const json owner = reward_ownership(snapshot, frame, node);
        const json& details = value_of(snapshot, "details");
        const json& present = value_of(details, "reward_present");
        if (!present.is_boolean()) refuse(MSG_REWARD_PRESENCE);
        const json& cleared = array_or_empty(value_of(details, "cleared_quests"));
        json fields = {{"reward_visible", present}};
        if (present == true) {
            json ids = json::array();
            for (const json& row : cleared) ids.push_back(value_text(value_of(row, "instance_id")));
            fields["cleared_instance_ids"] = ids;
            fields["has_selective_reward"] = cleared.empty() ? json(nullptr) : value_of(cleared[0], "has_selective_reward");
        }
        const json proof =
            detail::effect(owner, node, frame, "reward", fields, value_of(snapshot, "captured_at"), detail::producer_revision(data_root, snapshot));
        result["effect_proofs"].push_back(proof);
        if (present == false) return result;

        if (value_of(fields, "has_selective_reward") != json(false)) refuse(MSG_SELECTIVE_REWARD);
        if (!exactly_true(details, "is_active") || !exactly_true(details, "is_show_state") || value_of(details, "parts_dirty") != json(false) ||
            value_of(details, "show_reserved") != json(false)) {
            refuse(MSG_REWARD_CHANGING);
        }
        const json* shown = nullptr;
        int shown_rows = 0;
        for (const json& row : array_or_empty(value_of(details, "button_controls"))) {
            if (exactly_true(row, "shown")) {
                shown = &row;
                ++shown_rows;
            }
        }
        static const json nothing;
        const json& confirm = shown != nullptr ? value_of(*shown, "confirmButton") : nothing;
        if (shown_rows != 1 || !exactly_true(confirm, "enabled") || !exactly_true(confirm, "interactable")) refuse(MSG_REWARD_CONFIRM);
        const json& geometry = value_of(snapshot, "reward_geometry");
        if (!geometry.is_object()) refuse(MSG_REWARD_GEOMETRY_MISSING);
        if (!is_present(geometry, "ui_pointer") || geometry.at("ui_pointer") != value_of(snapshot, "ui_pointer") ||
            !is_present(geometry, "frame_id") || geometry.at("frame_id") != value_of(frame, "frame_id") ||
            value_of(geometry, "window_signature") != value_of(frame, "window_signature") || !fresh(geometry, frame)) {
            refuse(MSG_REWARD_GEOMETRY_FOREIGN);
        }
        json candidate = geometry;
        json pointer;
        json contract;
        if (text_is(geometry, "rect_source", "current-native-output")) {
            pointer = prepare_pointer_proposal(data_root, candidate, snapshot, frame);
            for (const auto& [key, value] : pointer.items()) candidate[key] = value;
            contract = pointer_effect_contract(pointer, owner, node, frame, value_of(value_of(snapshot, "pointer_state"), "observed_at"));
            for (const json& p : array_or_empty(value_of(contract, "effect_proofs"))) result["effect_proofs"].push_back(p);
        } else {
            if (value_of(geometry, "active_children") != json::array({"Button_Action"})) refuse(MSG_REWARD_CHILDREN);
            detail::occlusion(candidate, snapshot, frame);
        }
        const json& title = cleared.empty() ? nothing : value_of(cleared[0], "title");
        if (!title.is_string() || title.get_ref<const std::string&>().empty()) refuse(MSG_REWARD_TITLE_MISSING);
        const json& caption = value_of(value_of(semantic, "facts"), "reward_title");
        if (caption.is_object() && normal(value_of(caption, "observed_text")) != normal(title)) refuse(MSG_REWARD_TITLE_DIFFERS);
        const bool probe = text_is(pointer, "input_kind", "pointer_probe");
        const json expected =
            probe ? value_of(contract, "expected_effect") : detail::expected(proof, {{"reward_visible", false}}, json::object());

        json binding = candidate;
        for (const auto& [key, value] : owner.items()) binding[key] = value;
        binding["frame_id"] = value_of(frame, "frame_id");
        binding["screen"] = "quest-reward";
        binding["label"] = REWARD_LABEL;
        for (const char* flag : {"source_bound", "layout_stable", "semantic_unique", "enabled", "current_identity_bound", "ownership_verified",
                                 "reward_title_confirmed"}) {
            binding[flag] = true;
        }
        binding["occluded"] = value_of(candidate, "occluded").is_boolean() ? candidate.at("occluded") : json(false);
        const json action = action_binding(owner, node, "current typed QuestClearEntry and actual reward control", geometry, snapshot, expected,
                                           probe ? "pointer_probe" : "reward.confirm");

        result["layout_scale"] = value_of(geometry, "scale");
        if (is_present(geometry, "safe_rect")) result["safe_rect"] = geometry.at("safe_rect");
        result["profile"] = value_of(geometry, "profile");
        append_hashes(result["source_hashes"], value_of(geometry, "source_hashes"));
        result["goal"] = {{"quest_id", value_of(owner, "quest_id")}};
        result["bindings"] = {{"reward.confirm", binding}};
        result["current_action_binding"] = action;
        result["selected_target_id"] = "reward.confirm";
        attach_proposal(result, build_target, "reward.confirm", action, expected);
    } catch (const std::invalid_argument& e) {
        result["bindings"] = json::object();
        result["current_action_binding"] = json::object();
        result["missing"].push_back(e.what());
    } catch (const std::out_of_range& e) {
        result["bindings"] = json::object();
        result["current_action_binding"] = json::object();
        result["missing"].push_back(e.what());
    }
    return result;
}

}  // namespace torvek2::quest_ui_actions

// ---- the delivery binding ----

namespace torvek2::quest_ui_actions {

namespace {

bool selection_before(const json& a, const json& b) {
    const auto key = [](const json& r) { return std::make_pair(value_text(value_of(r, "context_index")), value_text(value_of(r, "item_pointer"))); };
    return key(a) < key(b);
}

json sorted_rows(json rows) {
    std::vector<json> list(rows.begin(), rows.end());
    std::stable_sort(list.begin(), list.end(), selection_before);
    return json(list);
}

// The whole binding result of a refusal: no binding, the proofs so far.
void refused(json& result, std::string_view text) {
    result["bindings"] = json::object();
    result["current_action_binding"] = json::object();
    result["missing"].push_back(std::string(text));
}

}  // namespace

json detail::selection_instances(const json& contexts) {
    json rows = json::array();
    for (const json& slot : array_or_empty(contexts)) {
        for (const json& item : array_or_empty(value_of(slot, "selected_items"))) {
            rows.push_back({{"context_index", value_of(slot, "index")},
                            {"item_pointer", value_of(item, "item_pointer")},
                            {"table_domain", value_of(item, "table_domain")},
                            {"sheet_id", value_of(item, "sheet_id")},
                            {"count", value_of(item, "count")}});
        }
    }
    return sorted_rows(rows);
}

namespace {

// The delivery window's owner: a group request's accepted occurrence, or
// the occurrence joined to the window's NPC (the group's named member
// standing in for the node's NPC target); refused with what is missing.
json delivery_owner(const json& snapshot, const json& frame, const json& node, const DeliveryServices& services) {
    ui_layout_observer::DeliveryOwnership joined;
    std::optional<ui_layout_observer::DeliveryGroupRequest> group_request;
    std::optional<ui_layout_observer::DeliveryGroupNpc> group_npc;
    if (!group_operand(node).is_null()) {
        group_request = group_function(services.delivery_group_request)(snapshot, node);
        if (!group_request) group_npc = group_function(services.delivery_group_npc)(snapshot, node);
    }
    if (group_request) {
        joined = group_function(services.group_request_ownership)(snapshot, frame, node, group_request->target);
    } else if (group_npc) {
        json member = node;
        member["params"]["targets"] = json::array({{{"kind", "npc"}, {"table_data", group_npc->operand}}});
        joined = ui_layout_observer::delivery_ownership(snapshot, frame, member);
    } else {
        joined = ui_layout_observer::delivery_ownership(snapshot, frame, node);
    }
    if (!joined.missing.empty() || !joined.record.is_object()) {
        std::string text;
        for (const std::string& m : joined.missing) text += (text.empty() ? "" : "; ") + m;
        refuse(text);
    }
    return joined.record;
}

// The bag names each required item by its display name only, so the
// window's own name for it goes with the proof (null where the window
// gives one item two names).
json delivery_item_names(const json& details, const json& reservation) {
    json item_names = json::object();
    for (const json& item : array_or_empty(value_of(details, "deliverable_items"))) {
        const json& sheet = value_of(item, "sheet_id");
        if (!has_text(item, "name") || !sheet.is_number_integer()) continue;
        const json& domain = value_of(item, "table_domain");
        const std::string key = domain.is_string() && !domain.get_ref<const std::string&>().empty()
                                    ? domain.get<std::string>() + ":" + std::to_string(sheet.get<std::int64_t>())
                                    : std::to_string(sheet.get<std::int64_t>());
        if (!value_of(reservation, "required_by_item").contains(key)) continue;
        if (item_names.contains(key) && item_names[key] != item["name"]) item_names[key] = nullptr;
        else item_names[key] = item["name"];
    }
    return item_names;
}

// What the press does: its caption, the read fact naming it, the model
// callback it must carry, the effect it expects, and for an item row that
// row's event.
struct DeliveryPress {
    json label;
    std::string fact_name;
    json callback;
    json expected;
    json item_row_event;
};

// The submit button of a complete reservation.
DeliveryPress submit_press(const json& reservation, const json& proof) {
    if (value_of(reservation, "enabled") != json(true)) refuse(MSG_SUBMIT_DISABLED);
    DeliveryPress press;
    press.label = value_of(reservation, "label");
    press.fact_name = "delivery_submit_caption";
    press.expected = detail::expected(proof, {{"is_delivered", true}}, json::object());
    press.callback = value_of(reservation, "submit_event_id");
    return press;
}

// The stack to select and its context slot: the policy's default, else the
// one open context the window has selected and its one usable stack.
ui_layout_observer::DeliveryItemChoice stack_and_slot(const json& details, const json& reservation, bool policy,
                                                      const DeliveryServices& services) {
    if (policy) {
        if (!services.choose_default_item) refuse(MSG_POLICY_UNAVAILABLE);
        return services.choose_default_item(details, reservation);
    }
    json slot;
    int open = 0;
    for (const json& row : array_or_empty(value_of(reservation, "contexts"))) {
        if (required_integer(row, "selected") < required_integer(row, "required") &&
            value_of(row, "context_index") == value_of(details, "selectedDeliverContextIndex")) {
            slot = row;
            ++open;
        }
    }
    if (open != 1) refuse(MSG_SELECTED_CONTEXT);
    json stack;
    int stacks = 0;
    for (const json& item : array_or_empty(value_of(details, "deliverable_items"))) {
        const auto count = number_field(item, "count");
        if (low32(value_of(item, "sheet_id")) != low32(value_of(slot, "sheet_id")) ||
            (!value_of(slot, "table_domain").is_null() && value_of(item, "table_domain") != value_of(slot, "table_domain")) ||
            exactly_true(item, "locked") || exactly_true(item, "preserved") || !count || !(*count > 0)) {
            continue;
        }
        stack = item;
        ++stacks;
    }
    if (stacks != 1) refuse(MSG_STACK_AMBIGUOUS);
    return {stack, slot};
}

// The item row of the stack an incomplete reservation selects next, and the
// selection it expects.
DeliveryPress item_press(const json& details, const json& reservation, const json& proof, const json& selection, bool policy,
                         const DeliveryServices& services) {
    const auto [stack, slot] = stack_and_slot(details, reservation, policy, services);
    DeliveryPress press;
    press.label = value_of(stack, "name");
    press.fact_name = "delivery_item";
    const json* row = nullptr;
    int rows = 0;
    for (const json& r : array_or_empty(value_of(value_of(details, "model"), "deliverableItems"))) {
        if (is_present(r, "index") && r.at("index") == value_of(stack, "index") &&
            exactly_true(value_of(value_of(r, "values"), "onclick"), "event_present")) {
            row = &r;
            ++rows;
        }
    }
    if (rows != 1) refuse(MSG_ITEM_CALLBACK_MISSING);
    if (normal(value_of(value_of(*row, "item_data"), "displayName")) != normal(press.label)) refuse(MSG_ITEM_DESCRIPTOR);
    const json& onclick = value_of(value_of(*row, "values"), "onclick");
    if (!is_present(onclick, "event_id")) refuse(MSG_ITEM_CALLBACK_MISSING);
    press.callback = value_of(onclick, "event_id");
    press.item_row_event = press.callback;
    const std::int64_t room = required_integer(slot, "required") - required_integer(slot, "selected");
    const auto count = static_cast<std::int64_t>(number_field(stack, "count").value_or(0));
    json next;
    if (services.expected_selection) {
        next = services.expected_selection(details, stack, slot).rows;
    } else {
        next = selection;
        next.push_back({{"context_index", value_of(slot, "context_index")},
                        {"item_pointer", value_of(stack, "item_pointer")},
                        {"table_domain", value_of(stack, "table_domain")},
                        {"sheet_id", value_of(stack, "sheet_id")},
                        {"count", std::min(count, room)}});
        next = sorted_rows(next);
    }
    press.expected = detail::expected(proof, {{"selected_instances", next}}, {{"selected_by_item", value_of(reservation, "selected_by_item")}});
    return press;
}

// The layout's scale, checked against the frame and the screen.
double delivery_scale(const json& snapshot, const json& semantic) {
    const json& image = value_of(semantic, "frame");
    const auto scale = number_field(snapshot, "scale");
    const json& screen = value_of(snapshot, "screen_ui");
    const auto width = number_field(image, "width");
    const auto height = number_field(image, "height");
    if (!scale || !(*scale > 0) || !width || !height || !screen.is_array() || screen.size() != 2 || !screen[0].is_number() ||
        !screen[1].is_number() || std::fabs(screen[0].get<double>() * *scale - *width) > 2 ||
        std::fabs(screen[1].get<double>() * *scale - *height) > 2) {
        refuse(MSG_SCALE_VIEWPORT);
    }
    return *scale;
}

// The one layout candidate of the target's tags carrying the press's
// callback, holding its caption where the read saw one.
const json& delivery_candidate(const std::filesystem::path& data_root, const json& snapshot, const json& semantic, const std::string& target,
                               const DeliveryPress& press, double scale) {
    const std::shared_ptr<const json> map = current_ui_map(data_root);
    const json& tags = value_of(value_of(value_of(*map, "targets"), target), "runtime_layout_tags");
    const json* chosen = nullptr;
    int matches = 0;
    for (const json& c : array_or_empty(value_of(snapshot, "candidates"))) {
        const bool tagged = tags.is_array() && std::find(tags.begin(), tags.end(), value_of(c, "tag")) != tags.end();
        if (tagged && !press.callback.is_null() && value_of(c, "model_event_id") == press.callback) {
            chosen = &c;
            ++matches;
        }
    }
    if (matches != 1) refuse(MSG_CALLBACK_RECTANGLE);
    const json& fact = value_of(value_of(semantic, "facts"), press.fact_name);
    if (fact.is_object()) {
        if (normal(value_of(fact, "observed_text")) != normal(press.label)) refuse(MSG_CAPTION_DIFFERS);
        const auto box = four_numbers(value_of(fact, "box"));
        if (!box || !ui_layout_observer::candidate_holds(*chosen, scale, *box)) refuse(MSG_CAPTION_OUTSIDE);
    }
    return *chosen;
}

// The target's binding: the candidate joined to its owner, with what the
// join proved.
json delivery_binding(const json& candidate, const json& owner, const json& frame, const json& snapshot, const json& label, const json& reservation,
                      bool complete) {
    json binding = candidate;
    for (const auto& [key, value] : owner.items()) binding[key] = value;
    binding["frame_id"] = value_of(frame, "frame_id");
    binding["screen"] = "delivery";
    binding["label"] = label;
    binding["source_bound"] = true;
    binding["layout_stable"] = exactly_true(snapshot, "layout_stable");
    binding["semantic_unique"] = true;
    binding["enabled"] = true;
    binding["occluded"] = value_of(candidate, "occluded").is_boolean() ? candidate.at("occluded") : json(false);
    binding["current_identity_bound"] = true;
    binding["ownership_verified"] = true;
    binding["rect_source"] = is_present(candidate, "rect_source") ? candidate.at("rect_source") : json("current-mmml-output");
    binding["layout_source"] = value_of(snapshot, "source");
    binding["layout_revision"] = value_of(snapshot, "source_hash");
    binding["required_by_item"] = value_of(reservation, "required_by_item");
    binding["selected_by_item"] = value_of(reservation, "selected_by_item");
    binding["is_deliver_button_enabled"] = value_of(reservation, "enabled");
    binding["item_identity_verified"] = !complete;
    return binding;
}

}  // namespace

json bind_quest_ui_action(const std::filesystem::path& data_root, const json& snapshot, const json& frame, const json& node, const json& semantic,
                          const TargetBuilder& build_target,
                          const DeliveryServices& services) {
    if (text_is(node, "op", "reward.claim")) {
        // The reward read has its own capture identity checks.
        for (const char* key : {"frame_id", "captured_at", "character_id", "session_id", "window_signature"}) {
            if (is_blank(value_of(frame, key))) {
                json result = binding_base(snapshot, frame, semantic);
                refused(result, MSG_CAPTURE_IDENTITY);
                return result;
            }
        }
        return bind_reward_action(data_root, snapshot, frame, node, semantic, build_target);
    }
    json result = binding_base(snapshot, frame, semantic);
    try {
        for (const char* key : {"frame_id", "captured_at", "character_id", "session_id", "window_signature"}) {
            if (is_blank(value_of(frame, key))) refuse(MSG_CAPTURE_IDENTITY);
        }
        if (!read_near_capture(snapshot, frame)) refuse(MSG_CAPTURE_TIME);
        const json owner = delivery_owner(snapshot, frame, node, services);
        const json& current = value_of(frame, "current_quest");
        if (!fresh(current, frame)) refuse(MSG_OWNERSHIP_STALE);
        json occurrence = current;
        for (const auto& [key, value] : owner.items()) occurrence[key] = value;
        const json reservation = delivery_reservations(data_root, snapshot, node, occurrence, services);
        const json& details = value_of(snapshot, "details");
        const json& contexts = value_of(details, "delivery_contexts");
        const json selection = services.selection_instances ? services.selection_instances(contexts).rows : detail::selection_instances(contexts);
        const json item_names = delivery_item_names(details, reservation);
        const json fields = {{"required_by_item", value_of(reservation, "required_by_item")},
                             {"selected_by_item", value_of(reservation, "selected_by_item")},
                             {"item_names", item_names},
                             {"selected_context", value_of(reservation, "selected_context")},
                             {"selected_instances", selection},
                             {"is_delivered", value_of(details, "is_delivered")},
                             {"is_delivering", value_of(details, "is_delivering")}};
        const json proof = detail::effect(owner, node, frame, "delivery", fields, value_of(snapshot, "captured_at"), detail::producer_revision(data_root, snapshot));
        result["effect_proofs"].push_back(proof);
        const bool policy = details.is_object() && details.contains("delivery_policy");
        if (policy) {
            if (!services.verify_current_policy) refuse(MSG_POLICY_UNAVAILABLE);
            services.verify_current_policy(details);
        }
        const bool complete = value_of(reservation, "required_by_item") == value_of(reservation, "selected_by_item");
        const std::string target = complete ? "delivery.submit" : "delivery.item";
        if (value_of(details, "is_delivering") != json(false) || value_of(details, "is_delivered") != json(false)) refuse(MSG_DELIVERY_RUNNING);
        DeliveryPress press = complete ? submit_press(reservation, proof) : item_press(details, reservation, proof, selection, policy, services);

        const double scale = delivery_scale(snapshot, semantic);
        json candidate = delivery_candidate(data_root, snapshot, semantic, target, press, scale);
        bool probe = false;
        if (candidate.contains("native_geometry_proof")) {
            const json pointer = prepare_pointer_proposal(data_root, candidate, snapshot, frame);
            for (const auto& [key, value] : pointer.items()) candidate[key] = value;
            const json& state = value_of(candidate, "pointer_state").is_object() ? candidate.at("pointer_state") : value_of(snapshot, "pointer_state");
            const json contract = pointer_effect_contract(pointer, owner, node, frame, value_of(state, "observed_at"));
            for (const json& p : array_or_empty(value_of(contract, "effect_proofs"))) result["effect_proofs"].push_back(p);
            probe = text_is(pointer, "input_kind", "pointer_probe");
            if (probe) press.expected = value_of(contract, "expected_effect");
        } else {
            detail::occlusion(candidate, snapshot, frame);
        }
        if (!complete && value_of(candidate, "model_event_id") != press.item_row_event) refuse(MSG_ITEM_CALLBACK_CHANGED);

        const json binding = delivery_binding(candidate, owner, frame, snapshot, press.label, reservation, complete);
        const json action = action_binding(owner, node, "current typed delivery UI occurrence/item/layout join", candidate, snapshot, press.expected,
                                           probe ? "pointer_probe" : complete ? "delivery.submit" : "delivery.select");

        result["layout_scale"] = scale;
        append_hashes(result["source_hashes"], value_of(candidate, "source_hashes"));
        result["goal"] = {{"quest_id", value_of(owner, "quest_id")}, {"npc", value_of(owner, "npc")}};
        result["bindings"] = {{target, binding}};
        result["current_action_binding"] = action;
        result["selected_target_id"] = target;
        // What the layout read left open and this binding proved: the
        // window's owner joined to the accepted occurrence and its NPC, the
        // items linked to the objective's reservation, the target's raycast.
        drop_texts(result["missing"], {ui_layout_observer::MSG_NODE_OWNERSHIP, ui_layout_observer::MSG_DELIVERY_JOIN,
                                       ui_layout_observer::MSG_DELIVERY_ITEM_LINK, ui_layout_observer::MSG_OCCLUSION_OWNERSHIP});
        attach_proposal(result, build_target, target, action, press.expected);
    } catch (const std::invalid_argument& e) {
        refused(result, e.what());
    } catch (const std::out_of_range& e) {
        refused(result, e.what());
    }
    return result;
}

}  // namespace torvek2::quest_ui_actions

// ---- the production reader ----

namespace torvek2::quest_ui_actions {

namespace {

json reader_unavailable(std::string text) { return {{"evidence_kind", "unavailable"}, {"missing", json::array({std::move(text)})}, {"game_inputs", 0}}; }

}  // namespace

QuestUIActionReader::QuestUIActionReader(std::filesystem::path data_root, bool enabled, PointerSessionFactory session_factory,
                                         TargetBuilder build_target, DeliveryServices services)
    : data_root_(std::move(data_root)),
      enabled_(enabled), factory_(std::move(session_factory)), build_target_(std::move(build_target)), services_(std::move(services)) {
    if (enabled_ && !factory_) throw ValueRefusal("quest UI session factory required");
}

json QuestUIActionReader::read(const json& frame, const json& node, const json& semantic) const {
    if (!enabled_) return reader_unavailable(std::string(MSG_READING_DISABLED));
    std::string target;
    if (text_is(node, "op", "objective.deliver")) {
        target = "delivery.item";
    } else if (text_is(node, "op", "reward.claim")) {
        target = "reward.confirm";
    } else {
        return reader_unavailable(std::string(MSG_OPERATION_UNSUPPORTED) + value_text(value_of(node, "op")));
    }
    const json& window_pid = value_of(value_of(frame, "window"), "pid");
    const json& pid = is_present(value_of(frame, "window"), "pid") ? window_pid : value_of(frame, "pid");
    if (!whole_above(pid, 0) || pid.get<std::uint64_t>() > 0xFFFFFFFFull) return reader_unavailable(std::string(MSG_READ_BOUND_PID));
    json snapshot;
    try {
        const std::unique_ptr<PointerSceneSession> session = factory_(pid.get<std::uint32_t>());
        const json& started = value_of(frame, "process_started_at");
        if (!session || session->process_id() != pid.get<std::uint32_t>() || !started.is_string() ||
            stamp(session->process_started_at()) != stamp(started.get<std::string>())) {
            return reader_unavailable(std::string(MSG_OTHER_OCCURRENCE));
        }
        snapshot = session->current_layout(target);
        try {
            snapshot = session->attach_current_geometry(snapshot, frame);
        } catch (const mini_torvek::MemoryError& e) {
            snapshot["missing"].push_back(e.what());
        } catch (const std::invalid_argument& e) {
            snapshot["missing"].push_back(e.what());
        } catch (const std::out_of_range& e) {
            snapshot["missing"].push_back(e.what());
        } catch (const std::runtime_error& e) {
            snapshot["missing"].push_back(e.what());
        }
    } catch (const mini_torvek::MemoryError& e) {
        return reader_unavailable(e.what());
    } catch (const std::invalid_argument& e) {
        return reader_unavailable(e.what());
    } catch (const std::out_of_range& e) {
        return reader_unavailable(e.what());
    } catch (const std::runtime_error& e) {
        return reader_unavailable(e.what());
    }
    return bind(snapshot, frame, node, semantic);
}

json QuestUIActionReader::bind(const json& snapshot, const json& frame, const json& node, const json& semantic) const {
    return bind_quest_ui_action(data_root_, snapshot, frame, node, semantic, build_target_, services_);
}

}  // namespace torvek2::quest_ui_actions

// ---- the typed layout read with callbacks, occlusion and geometry ----

namespace torvek2::quest_ui_actions {

json QuestUIActionSession::current_reward() {
    clear_guards();
    const std::shared_ptr<const json> map = current_ui_map(sources().data_root);
    const json& evidence = value_of(value_of(value_of(*map, "targets"), "reward.confirm"), "evidence");
    const json source_hash = evidence.is_array() && !evidence.empty() ? value_of(evidence[0], "payload_sha256") : json();
    json snapshot = {{"target_id", "reward.confirm"},
                     {"ui_type", "QuestClearUIInstance"},
                     {"source_hash", source_hash},
                     {"memory_writes", 0},
                     {"game_inputs", 0}};

    const std::vector<std::uint64_t> instances = active_instances("QuestClearUIInstance", MSG_UI_SINGLETON);
    if (instances.empty()) {
        assert_stable();
        snapshot["details"] = {{"reward_present", false}};
        snapshot["source"] = REWARD_ABSENT_SOURCE;
        snapshot["captured_at"] = base::iso_utc(sources().time().utc_now());
        snapshot["layout_stable"] = true;
        snapshot["missing"] = json::array();
        return snapshot;
    }
    if (instances.size() > 1) throw mini_torvek::MapReadPending(std::string(MSG_REWARD_COUNT) + std::to_string(instances.size()));
    const std::uint64_t instance = instances.front();
    const mini_torvek::DeclaredFields instance_fields = declared_fields(instance, "QuestClearUIInstance");
    const std::uint64_t component = declared_ref(instance, instance_fields, "questClearUIComponent");
    const std::uint64_t ui = declared_ref(instance, instance_fields, "ui");
    const mini_torvek::DeclaredFields component_fields = declared_fields(component, "QuestClearUIComponent");
    if (declared_ref(component, component_fields, "ui") != ui) throw mini_torvek::MapReadPending(std::string(MSG_REWARD_ROOT));
    const mini_torvek::DeclaredFields ui_fields = declared_fields(ui, "TitledScrollUI");
    const auto flag = [&](std::uint64_t object, const mini_torvek::DeclaredFields& fields, const char* name) {
        return declared_scalar(object, fields, name, {mini_torvek::TYPE_BOOLEAN});
    };
    json details = {{"reward_present", true},
                    {"is_active", flag(component, component_fields, "isActive")},
                    {"is_modal_opened", flag(component, component_fields, "isModalOpened")},
                    {"show_reserved", flag(component, component_fields, "isShowReserved")},
                    {"stackable_group", flag(component, component_fields, "isStackableQuestGroup")},
                    {"is_show_state", flag(ui, ui_fields, "isShowState")},
                    {"parts_dirty", flag(ui, ui_fields, "isPartsDirty")}};

    const std::uint64_t state = declared_ref(component, component_fields, "uiActiveData");
    const mini_torvek::DeclaredFields state_fields = declared_fields(state, "QuestClearUIState");
    json cleared = json::array();
    for (const std::uint64_t entry : refs(declared_ref(state, state_fields, "ClearedQuests"), "QuestClearEntry", REWARD_LIST_LIMIT)) {
        const mini_torvek::DeclaredFields entry_fields = declared_fields(entry, "QuestClearEntry");
        const std::uint64_t info = declared_ref(entry, entry_fields, "ClearInfo");
        const mini_torvek::DeclaredFields info_fields = declared_fields(info, "QuestClearInfo");
        cleared.push_back({{"instance_id", inline_value(entry, "QuestClearEntry", "QuestInstanceId", "QuestInstanceId", "int64Value")},
                           {"quest_id", inline_value(entry, "QuestClearEntry", "QuestStaticDataId", "QuestStaticDataId", "id")},
                           {"title", declared_scalar(info, info_fields, "DisplayName", {mini_torvek::TYPE_STRING})},
                           {"has_selective_reward", flag(info, info_fields, "HasSelectiveReward")}});
    }
    details["cleared_quests"] = std::move(cleared);

    json buttons = json::array();
    const std::string control_name(REWARD_BUTTON_CONTROL);
    for (const std::uint64_t control :
         refs(declared_ref(ui, ui_fields, "partsControls"), "ITitledScrollUIPartsControl", REWARD_LIST_LIMIT)) {
        if (control == 0 || reader().class_name(reader().u64(control)) != std::make_pair(control_name, std::string(TITLED_SCROLL_NAMESPACE))) {
            continue;
        }
        const mini_torvek::DeclaredFields control_fields = declared_fields(control, control_name);
        json row = {{"shown", flag(control, control_fields, "isShowState")}};
        for (const char* name : {"confirmButton", "otherButton", "toggleButton"}) {
            const std::uint64_t button = declared_ref(control, control_fields, name);
            if (button == 0) throw mini_torvek::MapReadPending(std::string(MSG_QUEST_UI_OBJECT_MISSING) + "ButtonControl");
            row[name] = {{"enabled", field(button, "ButtonControl", "enabled")},
                         {"interactable", field(button, "ButtonControl", "interactable")},
                         {"root_object", field(button, "ButtonControl", "<RootObject>k__BackingField")},
                         {"control_pointer", button},
                         {"callback_pointer", field(button, "ButtonControl", "ButtonActionCallback")}};
        }
        buttons.push_back(std::move(row));
    }
    details["button_controls"] = std::move(buttons);
    assert_stable();
    snapshot["ui_pointer"] = instance;
    snapshot["details"] = std::move(details);
    snapshot["source"] = REWARD_SOURCE;
    snapshot["captured_at"] = base::iso_utc(sources().time().utc_now());
    snapshot["layout_stable"] = false;
    snapshot["missing"] = json::array({MSG_REWARD_PARENT_GEOMETRY, MSG_TARGET_RAYCAST});
    return snapshot;
}

json QuestUIActionSession::current_layout(const std::string& target_id) {
    if (target_id == "reward.confirm") return current_reward();
    json snapshot = CurrentUILayoutSession::current_layout(target_id);
    snapshot["ui_pointer"] = current_ui();
    // A binding that fails leaves the layout usable; its candidates stay
    // without callbacks and so can never be probed.
    std::optional<std::string> failure;
    try {
        bind_runtime_callbacks(snapshot, current_handle());
    } catch (const mini_torvek::MemoryValueError& e) {
        failure = e.what();
    } catch (const mini_torvek::MemoryRuntimeError& e) {
        failure = e.what();
    } catch (const mini_torvek::MemoryOsError& e) {
        failure = e.what();
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        failure = e.what();
    } catch (const std::out_of_range& e) {
        failure = e.what();
    }
    if (failure) snapshot["missing"].push_back(std::string(MSG_CALLBACK_BINDING) + *failure);
    if (target_id.starts_with("delivery.")) {
        json& details = snapshot["details"];
        details["deliverable_items"] = delivery_kept_->items;
        details["typed_selection_complete"] = true;
        details["delivery_policy"] = delivery_kept_->policy;
        details["delivery_group"] = delivery_kept_->group;
    }
    for (json& candidate : snapshot["candidates"]) {
        candidate["occlusion_observation"] = read_target_occlusion(snapshot["window_id"], value_of(candidate, "rect_ui"), snapshot["ui_pointer"]);
    }
    assert_stable();
    return snapshot;
}

json QuestUIActionSession::attach_current_geometry(json snapshot, const json& frame) {
    if (text_is(snapshot, "ui_type", "QuestClearUIInstance")) {
        // The confirm button of the one shown button row is the one candidate.
        const json* shown = nullptr;
        int rows = 0;
        for (const json& row : array_or_empty(value_of(value_of(snapshot, "details"), "button_controls"))) {
            if (value_of(row, "shown") == true) {
                shown = &row;
                ++rows;
            }
        }
        if (rows == 1) {
            const json& confirm = value_of(*shown, "confirmButton");
            const std::uint64_t button = address_member(value_of(confirm, "control_pointer"), "control_pointer");
            const std::uint64_t ui = address_member(value_of(snapshot, "ui_pointer"), "ui_pointer");
            json geometry = read_control_geometry(button, ui, frame);
            geometry["index"] = 0;
            geometry["window_id"] = ui;
            geometry["window_kind"] = "native-ui-root";
            geometry["model_event_id"] = value_of(confirm, "callback_pointer");
            geometry["event_kind"] = "native-button-delegate";
            geometry["button_pointer"] = button;
            snapshot["reward_geometry"] = std::move(geometry);
            snapshot["window_id"] = ui;
            snapshot["layout_stable"] = true;
        }
        json pointer = current_pointer_state();
        if (is_present(value_of(snapshot, "reward_geometry"), "target_native_game_object")) snapshot["reward_geometry"]["pointer_state"] = pointer;
        snapshot["pointer_state"] = std::move(pointer);
        assert_stable();
        return snapshot;
    }
    for (json& candidate : snapshot["candidates"]) {
        const json& button = value_of(candidate, "button_pointer");
        if (!button.is_number_unsigned() && !button.is_number_integer()) continue;
        candidate.update(read_control_geometry(address_member(button, "button_pointer"), address_member(value_of(snapshot, "ui_pointer"), "ui_pointer"), frame));
        candidate["window_id"] = value_of(snapshot, "window_id");
        candidate["window_kind"] = "mmml-window";
        candidate["event_kind"] = "mmml-event";
    }
    json pointer = current_pointer_state();
    for (json& candidate : snapshot["candidates"]) {
        if (is_present(candidate, "target_native_game_object")) candidate["pointer_state"] = pointer;
    }
    snapshot["pointer_state"] = std::move(pointer);
    assert_stable();
    return snapshot;
}

namespace {

// The typed quest UI session as the guard and the action reader see it.
class TypedPointerScene final : public PointerSceneSession {
public:
    TypedPointerScene(std::uint32_t pid, DeliveryReaders readers, const mini_torvek::ReaderFactory& factory, const mini_torvek::ReadSources& sources,
                      std::shared_ptr<mini_torvek::ReadPlans> plans)
        : session_(pid, std::stop_token{}, factory, sources), pid_(session_.reader().pid()),
          started_at_(session_.reader().started_at_text()) {
        session_.use_delivery_readers(std::move(readers));
        session_.plan_reads(std::move(plans));
    }
    std::uint32_t process_id() const override { return pid_; }
    std::string process_started_at() const override { return started_at_; }
    std::filesystem::path data_root() const override { return session_.sources().data_root; }
    json current_layout(const std::string& target_id) override { return session_.current_layout(target_id); }
    json attach_current_geometry(json snapshot, const json& frame) override {
        return session_.attach_current_geometry(std::move(snapshot), frame);
    }
    void assert_stable() override { session_.assert_stable(); }

private:
    QuestUIActionSession session_;
    std::uint32_t pid_;
    std::string started_at_;
};

}  // namespace

QuestUISessionView quest_ui_session(MapMemorySession& session) {
    if (auto* typed = dynamic_cast<QuestUIActionSession*>(&session)) return {nullptr, typed};
    QuestUISessionView out;
    out.view = std::make_unique<QuestUIActionSession>(session, mini_torvek::MemorySession::Join{});
    out.session = out.view.get();
    return out;
}

PointerSessionFactory quest_ui_session_factory(DeliveryReaders readers, mini_torvek::ReadSources sources) {
    // The sessions of one factory (the delivery read opens one a tick) learn
    // a process's classes once and read ahead, in one batch, what the
    // factory's last session read of it.
    mini_torvek::ReaderFactory factory = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api);
    auto plans = std::make_shared<mini_torvek::ReadPlans>();
    return [readers = std::move(readers), factory = std::move(factory), sources = std::move(sources),
            plans = std::move(plans)](std::uint32_t pid) -> std::unique_ptr<PointerSceneSession> {
        return std::make_unique<TypedPointerScene>(pid, readers, factory, sources, plans);
    };
}

}  // namespace torvek2::quest_ui_actions
