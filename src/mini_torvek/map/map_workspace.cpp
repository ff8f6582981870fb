#include "mini_torvek/map/map_workspace.hpp"

#include <cmath>
#include <limits>

#include "base/digest.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/source_map_layouts.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_SEARCH = 200;
constexpr std::int64_t MAX_LIMIT = 1000;
constexpr int WORLD_MAP_TYPE = 1;

const json& field_of(const json& record, const char* key) {
    static const json null;
    if (!record.is_object()) return null;
    const auto it = record.find(key);
    return it == record.end() ? null : *it;
}

// An integer value (never a boolean or a fraction).
std::optional<std::int64_t> whole(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::string folded_text(const json& value) { return value.is_string() ? base::casefold(value.get<std::string>()) : ""; }

// Null, 0 and empty text are "not stated".
bool stated(const json& value) {
    if (value.is_null()) return false;
    if (value.is_number() && value == 0) return false;
    return !(value.is_string() && value.get<std::string>().empty());
}

}  // namespace

MapWorkspace::MapWorkspace() = default;

void MapWorkspace::reading(bool busy, std::string message, std::string error) {
    const std::lock_guard hold(lock_);
    busy_ = busy;
    message_ = std::move(message);
    error_ = std::move(error);
}

json MapWorkspace::snapshot() const {
    const std::lock_guard hold(lock_);
    return current_ ? *current_ : json();
}

void MapWorkspace::observe(const json& snapshot) {
    json copy = snapshot;
    const std::lock_guard hold(lock_);
    const bool ready = copy.is_object() && field_of(copy, "map_ready") == true;
    current_ = std::move(copy);
    token_ = base::random_hex(32);
    error_.clear();
    message_ = std::string(ready ? MSG_MAP_WORKSPACE_READ : MSG_MAP_WORKSPACE_CLOSED_MAP);
}

void MapWorkspace::clear() {
    const std::lock_guard hold(lock_);
    current_.reset();
    token_.clear();
    error_.clear();
    message_ = std::string(MSG_MAP_WORKSPACE_CLEARED);
}

json MapWorkspace::summary() const {
    const std::lock_guard hold(lock_);
    const json none;
    const json& s = current_ ? *current_ : none;
    std::size_t with_detail = 0;
    for (const json& marker : field_of(s, "markers")) {
        if (field_of(marker, "detail").is_object()) ++with_detail;
    }
    return {{"busy", busy_},
            {"message", message_},
            {"error", error_},
            {"selection_token", token_.empty() ? json(nullptr) : json(token_)},
            {"captured_at", field_of(s, "captured_at")},
            {"identity", field_of(s, "identity")},
            {"map_ready", field_of(s, "map_ready") == true},
            {"world_data_key", field_of(s, "world_data_key")},
            {"current_channel", field_of(s, "current_channel")},
            {"world_position", field_of(s, "world_position")},
            {"marker_count", with_detail}};
}

json MapWorkspace::query(const json& search, const json& offset, const json& limit) const {
    const auto from = whole(offset);
    const auto count = whole(limit);
    if (!search.is_string() || base::utf8_length(search.get<std::string>()) > MAX_SEARCH || !from || *from < 0 || !count ||
        *count < 1 || *count > MAX_LIMIT) {
        throw MiniError(MSG_MAP_QUERY);
    }
    const std::string needle = base::casefold(base::trim(search.get<std::string>()));
    const std::lock_guard hold(lock_);
    json rows = json::array();
    const json none;
    const json& markers = field_of(current_ ? *current_ : none, "markers");
    std::size_t index = 0;
    for (const json& marker : markers) {
        const std::size_t key = index++;
        const json& detail = field_of(marker, "detail");
        if (!detail.is_object()) continue;
        if (!needle.empty()) {
            const std::string haystack =
                folded_text(field_of(detail, "title")) + " " + folded_text(field_of(detail, "marker_id"));
            if (haystack.find(needle) == std::string::npos) continue;
        }
        rows.push_back({{"key", std::to_string(key)},
                        {"title", field_of(detail, "title")},
                        {"map_position", field_of(marker, "map_position")},
                        {"location_type", field_of(detail, "location_type")},
                        {"move_enabled", field_of(detail, "move_enabled")},
                        {"auto_move_enabled", field_of(detail, "auto_move_enabled")}});
    }
    json out = summary();
    out["total"] = rows.size();
    out["offset"] = *from;
    json page = json::array();
    for (std::int64_t i = *from; i < static_cast<std::int64_t>(rows.size()) && i < *from + *count; ++i) {
        page.push_back(rows[static_cast<std::size_t>(i)]);
    }
    out["rows"] = std::move(page);
    out["pose"] = field_of(current_ ? *current_ : none, "pose");
    return out;
}

MapWorkspace::Pick MapWorkspace::selected(const json& token, const json& marker_key, const json& map_point) const {
    const std::lock_guard hold(lock_);
    if (!current_ || token_.empty() || token != token_ || field_of(*current_, "map_ready") != true) {
        throw MiniError(MSG_MAP_REFRESH);
    }
    const json& s = *current_;
    const MapOwner owner = MapOwner::of(s);
    if (!map_point.is_null()) {
        const Point p = map_pair(map_point);
        const json& size = field_of(field_of(s, "pose"), "world_size");
        const double half = size.is_number() ? size.get<double>() / 2 : 0.0;
        if (!(std::abs(p.x) <= half && std::abs(p.y) <= half)) throw MiniError(MSG_MAP_POINT_RANGE);
        return {{{"method", "coordinate"},
                 {"world_data_key", field_of(s, "world_data_key")},
                 {"map_position", json::array({p.x, p.y})}},
                owner};
    }
    const json& markers = field_of(s, "markers");
    const json* chosen = nullptr;
    if (marker_key.is_string() && markers.is_array()) {
        const std::string& key = marker_key.get_ref<const std::string&>();
        const bool decimal = !key.empty() && key.size() < 10 &&
                             key.find_first_not_of("0123456789") == std::string::npos && (key == "0" || key[0] != '0');
        if (decimal && std::stoul(key) < markers.size()) chosen = &markers[std::stoul(key)];
    }
    if (!chosen || !field_of(*chosen, "detail").is_object()) throw MiniError(MSG_MAP_PICK_MARKER);
    if (field_of(field_of(s, "pose"), "map_type") == WORLD_MAP_TYPE) throw MiniError(MSG_MAP_PICK_REGION);
    const json& detail = (*chosen)["detail"];
    json goal = {{"world_data_key", field_of(s, "world_data_key")}, {"title", field_of(detail, "title")}};
    for (const char* key : {"npc_id", "dungeon_id", "battlefield_id", "marker_id", "world_position", "target_channel"}) {
        if (stated(field_of(detail, key))) goal[key] = detail[key];
    }
    return {{{"method", "spot"}, {"goal", goal}}, owner};
}

}  // namespace mini_torvek
