#include "torvek2/ui/map_section.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

namespace torvek2 {

using nlohmann::json;

json to_json(const MapMarkerRecord& marker) {
    json out = mini_torvek::marker_json(marker.fields);
    if (!marker.fields.detail) return out;
    auto& members = out["detail"].get_ref<json::object_t&>();
    if (marker.builder) {
        const MapMarkerRecord::BuilderMembers& b = *marker.builder;
        members.insert_or_assign("moon_gate_id", b.moon_gate_id);
        members.insert_or_assign("facility_type_raw", b.facility_type_raw);
        if (b.identity) {
            members.insert_or_assign("quest_instance_id", b.identity->quest_instance_id);
            members.insert_or_assign("quest_world_prop_id", b.identity->quest_world_prop_id);
        } else {
            members.insert_or_assign("quest_identity_missing", b.identity_missing);
        }
    }
    members.insert_or_assign("quest_marker_scope", json(marker.quest_marker_scope));
    members.insert_or_assign("quest_autoplay", json(marker.quest_autoplay));
    return out;
}

namespace {

// The digest's style: ", " and ": " between items, non-ASCII text as it is.
const base::CanonicalStyle& digest_style() {
    static const base::CanonicalStyle style = [] {
        base::CanonicalStyle s;
        s.compact = false;
        s.ensure_ascii = false;
        return s;
    }();
    return style;
}

// Writes one value as the canonical writer writes its JSON form. The keys
// given to member() are plain ASCII names in key order.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void text(std::string_view value) { base::append_canonical_text(out_, value, digest_style()); }
    void text_or_null(const std::optional<std::string>& value) {
        if (value) {
            text(*value);
        } else {
            null();
        }
    }
    // A text the program writes itself (a name or an address): plain ASCII,
    // nothing in it to escape.
    void plain(std::string_view value) {
        out_ += '"';
        out_.append(value);
        out_ += '"';
    }
    void address(std::uint64_t value) { plain(mini_torvek::hex_address(value)); }
    void number(float value) { base::append_float(out_, static_cast<double>(value)); }
    template <class Whole>
    void whole(Whole value) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, r.ptr);
    }
    void flag(bool value) { out_ += value ? "true" : "false"; }
    void null() { out_ += "null"; }
    void pair(const std::pair<float, float>& value) {
        out_ += '[';
        number(value.first);
        out_ += ", ";
        number(value.second);
        out_ += ']';
    }
    void missing(const std::string& why) {
        out_ += '[';
        text(why);
        out_ += ']';
    }
    void texts(std::string_view a, std::string_view b) {
        out_ += '[';
        text(a);
        out_ += ", ";
        text(b);
        out_ += ']';
    }
    void wholes(const std::vector<std::uint32_t>& values) {
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_ += ", ";
            whole(values[i]);
        }
        out_ += ']';
    }

    // An object: open(), then member() before each value, then close().
    void open() {
        out_ += '{';
        first_[++depth_] = true;
    }
    void member(std::string_view key) {
        out_.append(first_[depth_] ? "\"" : ", \"");
        first_[depth_] = false;
        out_.append(key);
        out_.append("\": ");
    }
    void close() {
        out_ += '}';
        --depth_;
    }

private:
    std::string& out_;
    // Whether the object open at each depth (from 1) has no member yet; a
    // marker record is four objects deep (the marker, its detail, the
    // auto-play target and its builder identity).
    std::array<bool, 5> first_{};
    std::size_t depth_ = 0;
};

void write_scope(Writer& w, const map_dynamic_targets::MarkerScope& scope) {
    w.open();
    if (scope.missing) {
        w.member("available");
        w.flag(false);
        w.member("missing");
        w.missing(*scope.missing);
        w.close();
        return;
    }
    w.member("accept_time_carried");
    w.flag(false);
    w.member("action_scope");
    w.plain("quest_instance");
    w.member("available");
    w.flag(true);
    w.member("coordinate_semantics");
    w.plain("current_presentation_marker");
    w.member("field_layout_verified");
    w.flag(true);
    w.member("key_semantics_verified");
    w.flag(true);
    w.member("objective_index");
    w.whole(scope.objective_index);
    w.member("objective_index_parameter");
    w.flag(false);
    w.member("quest_instance_id");
    w.whole(scope.quest_instance_id);
    w.member("source");
    w.plain(map_dynamic_targets::SOURCE);
    w.member("source_hash");
    w.text(scope.source_hash);
    w.member("source_ref");
    w.plain(map_dynamic_targets::SOURCE_REF);
    w.member("spawned_target_position_verified");
    w.flag(false);
    w.member("step_index");
    w.whole(scope.step_index);
    w.close();
}

void write_autoplay(Writer& w, const map_quest_actions::AutoplayTarget& target) {
    w.open();
    w.member("action_scope");
    w.plain("quest_instance");
    if (target.missing) {
        w.member("available");
        w.flag(false);
        w.member("missing");
        w.missing(*target.missing);
        if (!target.failed) {
            w.member("objective_index_parameter");
            w.flag(false);
            if (target.target_type) {
                w.member("target_type");
                w.whole(*target.target_type);
            }
        }
        w.close();
        return;
    }
    w.member("available");
    w.flag(true);
    w.member("builder_identity");
    if (target.builder_identity) {
        w.open();
        w.member("quest_instance_id");
        w.whole(target.builder_identity->quest_instance_id);
        w.member("quest_world_prop_id");
        w.whole(target.builder_identity->quest_world_prop_id);
        w.close();
    } else {
        w.null();
    }
    w.member("event_pointer");
    w.address(target.event);
    w.member("event_type");
    w.plain(map_quest_actions::AUTOPLAY_EVENT);
    w.member("field_layout_verified");
    w.flag(true);
    w.member("game_inputs");
    w.whole(0);
    w.member("objective_index_parameter");
    w.flag(false);
    w.member("quest_instance_id");
    w.whole(target.quest_instance_id);
    w.member("source");
    w.plain(map_quest_actions::MOVE_TARGET_SOURCE);
    w.member("source_hash");
    w.text(target.source_hash);
    w.member("target_type");
    w.plain("Quest");
    w.close();
}

void write_detail(Writer& w, const MapMarkerRecord& marker) {
    const mini_torvek::MapMarkerFields::Detail& d = *marker.fields.detail;
    const mini_torvek::MapMarkerFields::Builder* built = d.builder ? &*d.builder : nullptr;
    const MapMarkerRecord::BuilderMembers* more = marker.builder ? &*marker.builder : nullptr;
    w.open();
    w.member("auto_move_enabled");
    w.flag(d.auto_move_enabled);
    w.member("base_pointer");
    w.address(d.base_pointer);
    if (built != nullptr) {
        w.member("battlefield_id");
        w.text_or_null(built->battlefield_id);
    }
    w.member("distance");
    w.whole(d.distance);
    if (built != nullptr) {
        w.member("dungeon_id");
        w.whole(built->dungeon_id);
    }
    w.member("event_type");
    if (d.event_type) {
        w.texts(d.event_type->first, d.event_type->second);
    } else {
        w.null();
    }
    if (more != nullptr) {
        w.member("facility_type_raw");
        w.whole(more->facility_type_raw);
    }
    w.member("label");
    w.text_or_null(d.label);
    w.member("location_type");
    w.whole(d.location_type);
    w.member("marker_id");
    w.text_or_null(d.marker_id);
    if (more != nullptr) {
        w.member("moon_gate_id");
        w.whole(more->moon_gate_id);
    }
    w.member("move_enabled");
    w.flag(d.move_enabled);
    w.member("move_event_approved");
    w.flag(d.move_event_approved);
    w.member("move_sheet_ids");
    w.wholes(d.move_sheet_ids);
    if (built != nullptr) {
        w.member("npc_id");
        w.whole(built->npc_id);
    }
    w.member("pointer");
    w.address(d.pointer);
    w.member("quest_autoplay");
    write_autoplay(w, marker.quest_autoplay);
    if (more != nullptr && !more->identity) {
        w.member("quest_identity_missing");
        w.text(more->identity_missing);
    }
    if (more != nullptr && more->identity) {
        w.member("quest_instance_id");
        w.whole(more->identity->quest_instance_id);
    }
    w.member("quest_marker_scope");
    write_scope(w, marker.quest_marker_scope);
    if (more != nullptr && more->identity) {
        w.member("quest_world_prop_id");
        w.whole(more->identity->quest_world_prop_id);
    }
    w.member("target_channel");
    if (built != nullptr) {
        w.whole(built->target_channel);
    } else {
        w.null();
    }
    w.member("title");
    w.text_or_null(d.title);
    w.member("world_position");
    if (built != nullptr) {
        w.pair(built->world_position);
    } else {
        w.null();
    }
    w.close();
}

}  // namespace

void append_digest_text(std::string& out, const MapMarkerRecord& marker) {
    Writer w(out);
    const mini_torvek::MapMarkerFields& m = marker.fields;
    w.open();
    w.member("canvas_position");
    w.pair(m.canvas_position);
    w.member("detail");
    if (m.detail) {
        write_detail(w, marker);
    } else {
        w.null();
    }
    w.member("key");
    w.address(m.key);
    w.member("map_position");
    w.pair(m.map_position);
    w.member("ratio_max");
    w.number(m.ratio_max);
    w.member("ratio_min");
    w.number(m.ratio_min);
    w.member("selected");
    w.flag(m.selected);
    w.close();
}

}  // namespace torvek2
