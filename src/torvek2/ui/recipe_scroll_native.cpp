#include "torvek2/ui/recipe_scroll_native.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::recipe_scroll_native {

using nlohmann::json;

json Penetration::to_json() const {
    return {{"handle_pointer", handle_pointer}, {"managed_game_object", managed_game_object}, {"is_penetrable", is_penetrable}, {"source", source}};
}

json select_scroll_route(const std::vector<ScrollHit>& hits, const std::set<std::uint64_t>& registered, std::uint64_t target,
                         const ChainOf& chain, const ActiveOf& active, const PenetrationOf& penetrable) {
    json trace = json::array();
    std::optional<std::vector<std::uint64_t>> previous;
    json selection;
    for (const ScrollHit& hit : hits) {
        if (previous && previous->size() > 1 &&
            std::find(previous->begin() + 1, previous->end(), hit.native_game_object) != previous->end()) {
            trace.push_back({{"target", hit.native_game_object}, {"skipped", SKIPPED_ANCESTOR}});
            continue;
        }
        previous = chain(hit.native_game_object);
        const bool is_active = active(hit.native_game_object);
        const auto receiver = std::find_if(previous->begin(), previous->end(), [&](std::uint64_t go) { return registered.count(go) > 0; });
        if (receiver != previous->end()) {
            // A foreign receiver is never passed over, and one notch may not move two lists.
            if (*receiver != target || !selection.is_null() || !is_active) return json();
            selection = {{"first_target", hit.native_game_object},
                         {"ancestor_prefix", std::vector<std::uint64_t>(previous->begin(), receiver + 1)},
                         {"prior_hits", trace}};
        }
        const std::optional<Penetration> penetration = is_active ? penetrable(hit.game_object) : std::nullopt;
        trace.push_back({{"target", hit.native_game_object}, {"active", is_active}, {"penetration", penetration ? penetration->to_json() : json()}});
        const bool passes = penetration && penetration->is_penetrable;
        if (is_active && !passes) break;
    }
    if (selection.is_null()) return json();
    selection["route_trace"] = std::move(trace);
    return selection;
}

}  // namespace torvek2::recipe_scroll_native

// ---- the native hierarchy ----

namespace torvek2::recipe_scroll_native {

namespace {

constexpr std::uint64_t ACTIVE_GETTER = 0xEF540, ACTIVE_GETTER_SIZE = 298;
constexpr std::uint64_t POSITION_GETTER = 0x8C3A0, POSITION_GETTER_SIZE = 329;
constexpr std::pair<std::uint64_t, std::size_t> TRANSFORM_BODIES[] = {{0x5469B0, 63}, {0x546750, 420}, {0x54C680, 422}};
constexpr std::uint64_t DIRTY_BIT_GLOBAL = 0x1A914A0;

[[noreturn]] void scroll_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }
[[noreturn]] void scroll_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }

}  // namespace

ScrollNativeHierarchy::ScrollNativeHierarchy(const std::filesystem::path& data_root, mini_torvek::NativeUnityUI& native, const json& source)
    : native_(native) {
    if (value_of(source, "unity_player_sha256") != value_of(quest_ui_actions::source_pins(data_root).at("native_source"), "unity_player_sha256")) {
        scroll_refuse(MSG_HIERARCHY_VERSIONS);
    }
    std::string code;
    try {
        code = base::from_hex(value_text(value_of(source, "raw_hex")));
    } catch (const std::invalid_argument&) {
        scroll_refuse(MSG_HIERARCHY_BUNDLED);
    }
    if (code.empty() || base::sha256_hex(code) != value_text(value_of(source, "sha256"))) scroll_refuse(MSG_HIERARCHY_BUNDLED);
    native_.pinned_entry("GameObject", "get_activeInHierarchy", ACTIVE_GETTER, ACTIVE_GETTER_SIZE);
    const json& rva = value_of(source, "rva");
    if (!rva.is_number_unsigned() && !rva.is_number_integer()) scroll_refuse(MSG_HIERARCHY_LOADED);
    const auto at = rva.get<std::uint64_t>();
    if (native_.file_bytes(at, code.size()) != code || native_.session().reader().read(native_.unity_base() + at, code.size()) != code) {
        scroll_refuse(MSG_HIERARCHY_LOADED);
    }
    native_.pinned_entry("Transform", "get_position_Injected", POSITION_GETTER, POSITION_GETTER_SIZE);
    for (const auto& [offset, size] : TRANSFORM_BODIES) native_.pin_body(offset, size, MSG_HIERARCHY_TRANSFORM);
    const auto word = [&](const char* key) {
        const json& v = value_of(source, key);
        if (!v.is_number_unsigned() && !v.is_number_integer()) scroll_pending(MSG_TYPE_RANGE);
        return static_cast<std::uint32_t>(mini_torvek::little_endian(native_.session().watch(native_.unity_base() + v.get<std::uint64_t>(), 4), 0, 4));
    };
    first_type_ = word("transform_type_base_rva");
    family_size_ = word("transform_type_width_rva");
    if (family_size_ < 1 || family_size_ > 65536) scroll_pending(MSG_TYPE_RANGE);
}

std::uint64_t ScrollNativeHierarchy::transform(std::uint64_t game_object) {
    mini_torvek::NativeUiSession& s = native_.session();
    const std::uint64_t array = native_.watch_u64(game_object + 48);
    const std::uint64_t count = mini_torvek::little_endian(s.watch(game_object + 64, 8), 0, 8);
    if (array == 0 || count < 1 || count > COMPONENT_LIMIT) scroll_pending(MSG_COMPONENTS);
    const std::string entries = s.watch(array, static_cast<std::size_t>(16 * count));
    std::uint64_t found = 0;
    int matches = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto type = static_cast<std::uint32_t>(mini_torvek::little_endian(entries, static_cast<std::size_t>(16 * i), 4));
        const std::uint64_t component = mini_torvek::little_endian(entries, static_cast<std::size_t>(16 * i + 8), 8);
        if (static_cast<std::uint32_t>(type - first_type_) < family_size_ && component != 0) {
            found = component;
            ++matches;
        }
    }
    if (matches != 1) scroll_pending(MSG_UNIQUE_TRANSFORM);
    if (native_.watch_u64(found + 48) != game_object) scroll_refuse(MSG_TRANSFORM_IDENTITY);
    return found;
}

std::vector<std::uint64_t> ScrollNativeHierarchy::chain(std::uint64_t game_object) {
    mini_torvek::NativeUiSession& s = native_.session();
    std::uint64_t current = transform(game_object);
    const std::int32_t bit = native_.watch_i32(native_.unity_base() + DIRTY_BIT_GLOBAL);
    if (bit < 0 || bit > 63) scroll_pending(MSG_DIRTY_BIT);
    std::vector<std::uint64_t> out;
    std::set<std::uint64_t> seen;
    std::optional<std::pair<std::uint64_t, std::int32_t>> expected;  // (hierarchy, parent index) of the child
    while (current != 0) {
        if (!seen.insert(current).second || seen.size() > TRANSFORM_LIMIT) scroll_refuse(MSG_ANCESTRY_BOUND);
        const std::uint64_t owner = native_.watch_u64(current + 48);
        if (owner == 0 || (expected && transform(owner) != current)) scroll_refuse(MSG_PARENT_TRANSFORM);
        const std::uint64_t hierarchy = native_.watch_u64(current + 56);
        const std::int32_t index = native_.watch_i32(current + 64);
        if (hierarchy == 0 || index < 0 || index > INDEX_LIMIT || (expected && *expected != std::make_pair(hierarchy, index))) {
            scroll_refuse(MSG_PARENT_HIERARCHY);
        }
        const std::uint64_t parents = native_.watch_u64(hierarchy + 32);
        const std::uint64_t masks = native_.watch_u64(hierarchy + 72);
        if (parents == 0 || masks == 0) scroll_pending(MSG_HIERARCHY_ARRAYS);
        const std::uint64_t mask = mini_torvek::little_endian(s.watch(masks + 8 * static_cast<std::uint64_t>(index), 8), 0, 8);
        if ((mask >> bit) & 1U) scroll_pending(MSG_ANCESTOR_DIRTY);
        const std::int32_t parent_index = native_.watch_i32(parents + 4 * static_cast<std::uint64_t>(index));
        const std::uint64_t parent = native_.watch_u64(current + 144);
        if ((parent != 0) != (parent_index >= 0)) scroll_refuse(MSG_PARENT_POINTER);
        out.push_back(owner);
        expected = std::make_pair(hierarchy, parent_index);
        current = parent;
    }
    return out;
}

}  // namespace torvek2::recipe_scroll_native
