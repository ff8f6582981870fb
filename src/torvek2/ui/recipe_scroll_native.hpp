#pragma once
// Which list a mouse-wheel notch reaches. The game routes a notch through
// its own retained raycast hits: a hit that is a strict ancestor of the
// previous hit is filtered out, the nearest registered scroll receiver up a
// hit's hierarchy takes the notch, and a hit that blocks the ray (active
// and not penetrable) stops the walk after its own dispatch.
// `select_scroll_route` replays that rule and names a route only when the
// notch is proven to reach the planner's own list and no other one; it
// never reads the game itself (the caller supplies the chains, active flags
// and penetration records from its typed session).
//
// Threads: pure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_ui_read.hpp"

namespace torvek2::recipe_scroll_native {

inline constexpr const char* SKIPPED_ANCESTOR = "strict_ancestor_of_previous";

// One retained raycast result, in the game's order.
struct ScrollHit {
    std::uint64_t native_game_object = 0;
    std::uint64_t game_object = 0;  // the managed reference of the same result
};

// Native GameObjects from one up to its root, child first.
using ChainOf = std::function<std::vector<std::uint64_t>(std::uint64_t native_game_object)>;
using ActiveOf = std::function<bool(std::uint64_t native_game_object)>;
// The game's raycast penetration record of a managed GameObject: its
// handle, the object it names, whether the ray passes on through it, and
// where that was read. A route trace writes it as the record
// {handle_pointer, managed_game_object, is_penetrable, source}.
struct Penetration {
    std::uint64_t handle_pointer = 0;
    std::uint64_t managed_game_object = 0;
    bool is_penetrable = false;
    std::string source;

    nlohmann::json to_json() const;
};
// The penetration record of a managed GameObject, or none when the game
// keeps none for it (which blocks the ray).
using PenetrationOf = std::function<std::optional<Penetration>(std::uint64_t managed_game_object)>;

inline constexpr std::string_view MSG_HIERARCHY_VERSIONS = "Scroll native hierarchy/geometry source versions differ";
inline constexpr std::string_view MSG_HIERARCHY_BUNDLED = "Scroll native hierarchy bundled source changed";
inline constexpr std::string_view MSG_HIERARCHY_LOADED = "Scroll native hierarchy loaded source changed";
inline constexpr std::string_view MSG_HIERARCHY_TRANSFORM = "Scroll native hierarchy Transform source changed";
inline constexpr std::string_view MSG_TYPE_RANGE = "Current Transform type range unavailable";
inline constexpr std::string_view MSG_COMPONENTS = "Current GameObject component array unavailable";
inline constexpr std::string_view MSG_UNIQUE_TRANSFORM = "Current unique native Transform component unavailable";
inline constexpr std::string_view MSG_TRANSFORM_IDENTITY = "Current native Transform/GameObject identity changed";
inline constexpr std::string_view MSG_DIRTY_BIT = "Current Transform dirty bit unavailable";
inline constexpr std::string_view MSG_ANCESTRY_BOUND = "Current scroll native ancestry exceeds bound";
inline constexpr std::string_view MSG_PARENT_TRANSFORM = "Current native parent Transform identity differs";
inline constexpr std::string_view MSG_PARENT_HIERARCHY = "Current native parent hierarchy/index differs";
inline constexpr std::string_view MSG_HIERARCHY_ARRAYS = "Current native hierarchy arrays unavailable";
inline constexpr std::string_view MSG_ANCESTOR_DIRTY = "Current native scroll ancestor dirty";
inline constexpr std::string_view MSG_PARENT_POINTER = "Current native parent pointer/index differs";

// The chain of native GameObjects from a hit up through its Transform
// parents, read from Unity's native objects (never by calling Unity) and
// checked at every step against the transform hierarchy's own parent
// indices. Bound to the session's native reader; every value goes through
// the session's guard list. Not-ready states are MapReadPending, changed
// code or impossible links MemoryValueError.
class ScrollNativeHierarchy {
public:
    static constexpr std::uint64_t COMPONENT_LIMIT = 512;
    static constexpr std::size_t TRANSFORM_LIMIT = 128;
    static constexpr std::int64_t INDEX_LIMIT = 100000;

    // `source`: the caller's hierarchy pin record (`unity_player_sha256`,
    // `raw_hex`, `sha256`, `rva`, `transform_type_base_rva`,
    // `transform_type_width_rva`), checked against the quest UI source pins
    // below `data_root` and the running code before anything is read.
    ScrollNativeHierarchy(const std::filesystem::path& data_root, mini_torvek::NativeUnityUI& native, const nlohmann::json& source);

    // The one native Transform component of a native GameObject.
    std::uint64_t transform(std::uint64_t game_object);
    // Native GameObjects from `game_object` up to its root, child first.
    std::vector<std::uint64_t> chain(std::uint64_t game_object);

private:
    mini_torvek::NativeUnityUI& native_;
    std::uint32_t first_type_ = 0;
    std::uint32_t family_size_ = 0;
};

// The route {first_target, ancestor_prefix, prior_hits, route_trace}, or
// null when the notch is not proven to reach exactly `target`. Trace rows
// are {target, skipped} for a filtered hit, else {target, active,
// penetration} (penetration null for an inactive hit).
nlohmann::json select_scroll_route(const std::vector<ScrollHit>& hits, const std::set<std::uint64_t>& registered,
                                   std::uint64_t target, const ChainOf& chain, const ActiveOf& active,
                                   const PenetrationOf& penetrable);

}  // namespace torvek2::recipe_scroll_native
