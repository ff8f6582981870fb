#pragma once
// The OCR regions that the life-skill automation reads on the crafting,
// processing and gathering screens, prepared once per canvas as the single
// observation bundle `life.observation`. Each region is taken from the same
// formula as the actionable life scene it watches, evaluated for a
// representative state, so observation and input geometry never drift apart.
// Where a height depends on text unknown at preparation time, the region is
// a named envelope of its parent and its notes say so. Every region is
// observation-only.
//
// Execution rules read: life.observation.<role>.padding_ui (a number of UI
// units, not negative) for every role.
//
// The bundle is one calculation: any failing region fails it whole.

#include <string>
#include <vector>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class RulePack;
class GatherDetailSource;
struct ResultLayoutRules;

// What the regions need from the static catalogs; the caller reads them.
struct LifeObservationCatalog {
    std::vector<std::string> facility_ids;  // the processing catalogue's groups, in catalogue order
    std::string first_recipe_id;            // the first of the processing catalogue's recipes
    std::string first_recipe_facility;      // that recipe's group
    std::string first_node_id;              // the first node of the gathering catalogue's first group
};

// `processing_rules`, `result_rules` and `detail_source` default to the
// documents' files when not given.
RoleGeometries compile_life_observation(const CanvasContext& context, const RuleDocuments& documents,
                                        const LifeObservationCatalog& catalog,
                                        const RulePack* processing_rules = nullptr,
                                        const ResultLayoutRules* result_rules = nullptr,
                                        const GatherDetailSource* detail_source = nullptr);

}  // namespace mini_torvek
