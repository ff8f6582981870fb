#pragma once
// Read-only game reference data shipped in the resource folder, and the views
// derived from it: gather and recipe groups in the reference's order, output
// options of a node, quick-button grouping, facility work names, encyclopedia
// rows with their detail text, and the dungeon choices per kind.
//
// Shares its name with torvek2/dev/catalog, the quest engine's developer view
// of its own pinned definitions; the two read different files.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

using OrderedJson = nlohmann::ordered_json;

// Processing recipes that the game's work list shows under another name.
struct AlteredName {
    const char* recipe_id;
    const char* work_name;
};
inline constexpr AlteredName ALTERED_RECIPE_NAMES[] = {
    {"medicine-light-ghost", "광휘의 결정(유령 반딧불이)"},
    {"medicine-fire", "불꽃의 결정(석양나비)"},
    {"medicine-ice", "얼음의 결정(흰얼음풍뎅이)"},
    {"medicine-lightning", "전기의 결정(낙엽나방)"},
    {"medicine-seal", "봉인의 결정(황혼잠자리)"},
    {"medicine-light-stag", "광휘의 결정(달무늬 사슴벌레)"},
};

// The order of the game's own dungeon menus.
inline constexpr const char* DEEP_MENU_ORDER[] = {"peaca_deep", "barri2_deep", "barri_deep",
                                                  "north_deep", "south_deep",  "math_deep",
                                                  "rabi_deep",  "ciar_deep",   "alby_deep"};
inline constexpr const char* DUNGEON_MENU_ORDER[] = {"runda", "fiodh",       "peaca",       "peron",
                                                     "barri2", "barri1",     "north_ruins", "south_ruins",
                                                     "math",  "rabi",        "ciar",        "alby"};

inline constexpr std::string_view OTHER_GROUP_NAME = "기타";

// "1시간 1분 1초", "1분", "0초".
std::string duration_text(long long seconds);

class Catalog {
public:
    // Reads the catalog files of `folder` at first use of each.
    explicit Catalog(std::filesystem::path folder);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // The parsed documents, shared read-only for the life of the object.
    const OrderedJson& gather_catalog() const;
    const OrderedJson& processing_catalog() const;
    const OrderedJson& action_paths() const;
    const OrderedJson& life_reference() const;
    const OrderedJson& processing_coordinates() const;  // the `recipes` object
    const OrderedJson& combat_catalog() const;
    const OrderedJson& abyss_catalog() const;

    // Array of groups (each a copy with its nodes in document order).
    OrderedJson gather_groups() const;
    // Processing group id to {name, recipes}, in order of first appearance.
    OrderedJson recipes_by_group() const;
    std::vector<std::string> gather_output_options(const OrderedJson& node) const;
    // Gather group name to the given names it yields, "기타" last; empty lists left out.
    std::vector<std::pair<std::string, std::vector<std::string>>> group_gatherable(
        const std::vector<std::string>& names) const;
    std::set<std::string> facility_recipe_names(const std::string& group) const;
    OrderedJson encyclopedia_rows() const;
    std::string encyclopedia_detail(const OrderedJson& row) const;
    // Kind to its array of choices; computed once.
    const OrderedJson& dungeon_options() const;

    // Name of the node or recipe with this id, when the catalog has one.
    std::optional<std::string> node_name(const std::string& id) const;
    std::optional<std::string> recipe_name(const std::string& id) const;
    // The processing recipes bearing this id, in catalog order (exactly one
    // is expected), each as plain JSON.
    std::vector<nlohmann::json> processing_recipe_rows(std::string_view id) const;

private:
    const OrderedJson& load(const char* file) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;  // guards documents_ and options_
    mutable std::vector<std::pair<std::string, std::unique_ptr<OrderedJson>>> documents_;
    mutable std::unique_ptr<OrderedJson> options_;
};

// The catalog of the program's resource folder, made at first use.
Catalog& shared_catalog();
// Points the shared catalog at another folder (the self-test and tests use
// this); a later call replaces it. Callers must not hold references across it.
void use_catalog_folder(const std::filesystem::path& folder);

}  // namespace mini_torvek
