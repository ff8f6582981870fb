#include "mini_torvek/layout/source_quest_layouts.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {
constexpr std::size_t MAX_QUEST_RULE_BYTES = 256u * 1024u;
}  // namespace

RoleGeometries quest_geometry(const CanvasContext& context, const RuleDocuments& documents) {
    const auto file = documents.ui_rule_file("quest", "quest-geometry.json", MAX_QUEST_RULE_BYTES, "quest layout file");
    const RuleMembers rules(file->json(), "quest layout file");
    const std::optional<std::int64_t> schema = base::integer_value(rules.at("schema"));
    if (schema != 1) throw std::invalid_argument("퀘스트 UI 규칙 형식 오류");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const std::string& o = context.orientation();
    const double tracker_top = safe.top() + rules.section("tracker_top_ui").number(o) * s;
    const double tracker_width = rules.section("tracker_width_ui").number(o) * s;
    const std::vector<double> click = rules.numbers("first_click_ui", 4);
    const json meta = {{"source", rules.at("provenance")}, {"revision", rules.at("revision")}};

    RoleGeometries rows;
    rows.add("quest.first",
             common_record(context, Rect(safe.right() + click[0] * s, tracker_top + click[1] * s, click[2] * s, click[3] * s),
                           true, meta));
    rows.add("quest.first_title",
             common_record(context,
                           Rect(safe.right() - tracker_width, tracker_top, tracker_width - 8 * s,
                                rules.number("first_title_height_ui") * s),
                           false, meta));
    // The tracker never reaches further down than 400 units.
    rows.add("quest.tracker",
             common_record(context,
                           Rect(safe.right() - tracker_width, tracker_top, tracker_width,
                                std::min(400 * s, safe.bottom() - tracker_top)),
                           false, meta));
    rows.add("quest.dialogue", common_record(context, safe, false, meta));
    rows.add("quest.reward", common_record(context, safe, false, meta));
    return rows;
}

}  // namespace mini_torvek
