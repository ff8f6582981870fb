#pragma once
// Observation crops for reading text on the dungeon-side screens, added
// beside the rows a scene calculator produced. A crop is always derived from
// an existing control or parent rectangle, or from a fixed text allocation of
// the screen, in physical client pixels; never from a share of the window or
// from where text was last seen. Crops are observation-only: never enabled,
// never an input target.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Adds the rows "ocr.dungeon.<purpose>.<index>" for the scenes abyss.list,
// abyss.entry, goddess.list, goddess.entry, goddess.warning, vanguard.tab,
// vanguard.entry and main_menu; every given record stays as it is. Any
// other scene gets `records` back unchanged. `state` (the bundle's selector)
// does not influence the crops.
//
// `crops`, when given, keeps every crop made so that the next variant of the
// screen asking for the same crop (same scene, purpose, rectangle, source and
// assumptions) shares the record instead of building it again; one cache
// serves one canvas context only.
class DungeonOcrCrops;
RoleGeometries enrich_dungeon_ocr(const CanvasContext& context, std::string_view scene, const nlohmann::json& state,
                                  const RoleGeometries& records, DungeonOcrCrops* crops = nullptr);
// The rows enrich_dungeon_ocr adds, alone, in the order it adds them (none
// for another scene); a role `records` has is refused as it is there.
RoleGeometries dungeon_ocr_rows(const CanvasContext& context, std::string_view scene, const RoleGeometries& records,
                                DungeonOcrCrops* crops = nullptr);

class DungeonOcrCrops {
public:
    DungeonOcrCrops();
    ~DungeonOcrCrops();
    DungeonOcrCrops(const DungeonOcrCrops&) = delete;
    DungeonOcrCrops& operator=(const DungeonOcrCrops&) = delete;

    struct Made;  // a crop and what it was made from
    // The crop made for `key`, or null; `assumptions` must match too.
    const RoleGeometry* find(const std::string& key, const nlohmann::json& assumptions) const;
    void keep(std::string key, const nlohmann::json& assumptions, const RoleGeometry& crop);

private:
    std::unordered_map<std::string, std::unique_ptr<Made>> made_;
};

}  // namespace mini_torvek
