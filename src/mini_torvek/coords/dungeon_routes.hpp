#pragma once
// The named dungeon geometry of the fixed profiles (16:9 and the measured
// half window), read from the execution rules under "dungeon.routes." + name
// (or from a frame's prepared geometry when the frame carries it). Reads,
// never calculates. In every mapping read this way a key of the form
// digits-hyphen-digits ("1-2") is a (floor, zone) pair, at any depth.
//
// Named as observe/dungeon_routes, the screen readers over this geometry: one
// route set, two layers.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/calculated_target.hpp"

namespace mini_torvek {

class RuleSnapshot;

// A surveyed (floor, zone) of a dungeon.
struct ZoneKey {
    std::int64_t floor = 0;
    std::int64_t zone = 0;
    auto operator<=>(const ZoneKey&) const = default;
};

using RouteGeometryKey = std::variant<std::string, ZoneKey>;

// One value of the named geometry: a mapping, a list, or a plain value (a
// number or a list of numbers, such as a point or a region).
class RouteGeometry {
public:
    using Member = std::pair<RouteGeometryKey, RouteGeometry>;

    // Converts a rules value; "1-2" keys become ZoneKeys at any depth.
    static RouteGeometry from_json(const nlohmann::json& value);

    bool is_mapping() const { return kind_ == Kind::mapping; }
    bool is_list() const { return kind_ == Kind::list; }
    bool is_value() const { return kind_ == Kind::value; }

    // The plain value (null unless is_value()).
    const nlohmann::json& value() const;
    const std::vector<Member>& members() const { return members_; }
    const std::vector<RouteGeometry>& items() const { return items_; }
    const RouteGeometry* find(const RouteGeometryKey& key) const;
    const RouteGeometry* member(std::string_view key) const { return find(RouteGeometryKey(std::string(key))); }
    const RouteGeometry* zone(ZoneKey key) const { return find(RouteGeometryKey(key)); }

    // Four finite numbers / two finite numbers, else ExecutionRuleError.
    NormalizedRegion region() const;
    Point point() const;
    bool is_region() const;

private:
    enum class Kind { value, list, mapping };
    Kind kind_ = Kind::value;
    std::shared_ptr<const nlohmann::json> value_;
    std::vector<Member> members_;
    std::vector<RouteGeometry> items_;
};

namespace dungeon_routes {

// Every name this component publishes.
inline constexpr std::string_view NAMES[] = {
    "CHALLENGE_REGION",       "CHALLENGE_TEXT_REGION",   "DOUBLE_LOOT_REGION",      "DOUBLE_LOOT_TEXT_REGION",
    "MATCHING_TOGGLE_REGION", "FLOOR_ENTER_REGION",      "FREE_ENTRY_CONFIRM_REGION", "COMBAT_ENTER_REGION",
    "COMBAT_RETRY_REGION",    "COMBAT_EXIT_REGION",      "COMBAT_REVEAL_REGION",    "CHALLENGE_POINT",
    "FLOOR_ENTER_POINT",      "MATCHING_TOGGLE_POINT",   "MODE_POINTS",             "DIFFICULTY_POINTS",
    "ZONE_POINTS",            "MODE_REGIONS",            "DIFFICULTY_REGIONS",      "DEEP_DIFFICULTY_REGIONS",
    "ZONE_REGIONS",           "HALF_MODE_REGIONS",       "HALF_DIFFICULTIES",       "HALF_ZONE_REGIONS",
    "ABYSS_RESULT_SLOTS",     "HALF_RESULT_SLOTS",       "HALF_VANGUARD_RESULT_SLOTS", "HALF_RESULT_BODY_SLOTS",
    "HALF_VANGUARD_BODY_SLOTS", "footer_detection",      "footer_gaps",
};
bool is_route_name(std::string_view name);

// "1-2" -> (1, 2); anything else -> nothing.
std::optional<ZoneKey> zone_key(std::string_view text);

// The value at "coordinates.dungeon.routes." + name; a missing key raises the
// execution rules' geometry error. `frame_info`: a frame's info mapping.
RouteGeometry named_geometry(const RuleSnapshot& rules, std::string_view name, const nlohmann::json* frame_info = nullptr);

}  // namespace dungeon_routes
}  // namespace mini_torvek
