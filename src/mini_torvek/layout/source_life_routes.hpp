#pragma once
// The life scene resolver: one named life-skill screen (a scene) and the
// explicit route state the caller holds become a whole batch of named
// rectangles (roles) in physical client pixels. It covers the crafting and
// processing screens (main tabs, facility and recipe lists with their scroll
// plans, collect-all, registration, remote facility travel and its
// town-movement question, the storage question, the processing result) and
// the gathering screens (profile tabs, categories, the living-skill node
// list with its scroll plan, the travel link of a node's detail card).
//
// Every rectangle follows the client's own layout rules: UI-unit constants
// multiplied once by the canvas scale and anchored to the safe area or to a
// parent. Nothing is captured, read from the game, sorted or sent; a scene
// whose inputs are missing fails with a named reason rather than falling
// back to fixed points. Rows are calculation candidates only: whether one
// may be clicked is decided by the prepared pool and the live guards.
//
// Route state: a JSON object supplied whole by the caller. Positions, sizes
// and offsets in it are physical client pixels; a rectangle (`safe_area`,
// `parent_rect`) is the array [left, top, width, height], the form
// rect_metadata writes. A positive scroll_y moves content up, a positive
// scroll_x moves it left.
//
// Failures: LayoutError (malformed input, geometry that does not fit) or its
// kind LifeGeometryUnavailable (a named input or branch is missing); no
// partial batch is ever returned. The resolver is a pure function and any
// thread may call it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class RulePack;
class GatherDetailSource;
struct ResultLayoutRules;

// Written into every returned row as metadata `revision`.
inline constexpr std::string_view LIFE_ROUTES_REVISION = "source-life-routes-20260929-native-wheel-clamp";

// A named input or branch that the scene's formula needs is missing. The
// message is the scene, ": missing " and the reasons joined by "; ".
class LifeGeometryUnavailable : public LayoutError {
public:
    LifeGeometryUnavailable(std::string scene, std::vector<std::string> missing_inputs);
    const std::string& scene() const { return scene_; }
    const std::vector<std::string>& missing_inputs() const { return missing_inputs_; }

private:
    std::string scene_;
    std::vector<std::string> missing_inputs_;
};

// A calculator record with the part of its rectangle inside its clip
// parents. In every row of the resolver `ocr_rect` equals `visible_rect`.
class LifeRouteGeometry : public RoleGeometry {
public:
    LifeRouteGeometry(Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                      nlohmann::json metadata, std::optional<Rect> visible_rect);
    const std::optional<Rect>& visible_rect() const { return visible_rect_; }
    bool operator==(const LifeRouteGeometry& other) const;

private:
    std::optional<Rect> visible_rect_;
};

// Role name to record, in the order the scene produced them.
using LifeRouteGeometries = std::vector<std::pair<std::string, LifeRouteGeometry>>;
const LifeRouteGeometry* find_life_role(const LifeRouteGeometries& rows, std::string_view role);

// `processing_rules` serves only the landscape collect-all button (the
// documents' default pack is loaded when none is given), `result_rules` only the
// processing result, `detail_source` only the computed gathering detail card
// (the documents' files when none is given).
LifeRouteGeometries resolve_life_scene(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                                       const nlohmann::json& state, const RulePack* processing_rules = nullptr,
                                       const ResultLayoutRules* result_rules = nullptr,
                                       const GatherDetailSource* detail_source = nullptr);

// The portrait top-info rule of the facility screen, which places its queue
// block and everything below it.
struct PortraitProgress {
    double top;     // physical top of the queue block
    double height;  // its physical height
    std::shared_ptr<const nlohmann::json> metadata;
};
PortraitProgress portrait_progress(const CanvasContext& context, const nlohmann::json& state, const Rect& safe,
                                   std::string_view scene);

}  // namespace mini_torvek
